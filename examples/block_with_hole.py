"""A block with a cylindrical through-hole, described the way a CAD caller
flattens a solid for tarnwick_mesher, and meshed into a closed surface.

The model: the box [0, W] x [0, D] x [0, H] minus the cylinder of radius R
around the vertical axis through (CX, CY). Seven faces: six planes (top and
bottom carry the hole as an inner wire) and the cylinder, whose parameter
rectangle [0, 2pi] x [0, H] is closed by the seam line used twice.

Run as a script to mesh it and print a summary:

    python examples/block_with_hole.py [--mode coarse|fine|adaptive] [--obj out.obj]
"""

import argparse
import math
import sys
import time

W, D, H = 4.0, 3.0, 2.0
CX, CY, R = 2.0, 1.5, 0.75
TWO_PI = 2.0 * math.pi


def analytic_volume():
    return W * D * H - math.pi * R * R * H


def _sub(a, b):
    return [a[0] - b[0], a[1] - b[1], a[2] - b[2]]


def _dot(a, b):
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]


def _norm(v):
    n = math.sqrt(_dot(v, v))
    return [v[0] / n, v[1] / n, v[2] / n]


class Plane:
    def __init__(self, origin, x_dir, y_dir):
        self.o, self.x, self.y = origin, x_dir, y_dir
        z = [x_dir[1] * y_dir[2] - x_dir[2] * y_dir[1], x_dir[2] * y_dir[0] - x_dir[0] * y_dir[2],
             x_dir[0] * y_dir[1] - x_dir[1] * y_dir[0]]
        self.z = z

    def tuple(self):
        return ("plane", self.o, self.x, self.y, self.z, [], None)

    def uv(self, p):
        d = _sub(p, self.o)
        return [_dot(d, self.x), _dot(d, self.y)]

    def duv(self, v):
        return [_dot(v, self.x), _dot(v, self.y)]

    def pcurve(self, curve):
        kind, a, b, c, d = curve
        if kind == "line":
            return ("line", self.uv(a), self.duv(b), [], [])
        if kind == "circle":
            return ("circle", self.uv(a), self.duv(b), self.duv(c), d)
        raise ValueError(kind)


def build_scene(mode="coarse", line_size=None):
    """Returns (surfaces, edges, ranges, faces) in the module's serialized forms.

    With `line_size`, the straight edges come as ready parameter lists spaced
    at most `line_size` apart (as a caller does for a target edge length);
    otherwise every edge is a 3-D curve that the scene discretizes.
    """
    v = [[0, 0, 0], [W, 0, 0], [W, D, 0], [0, D, 0], [0, 0, H], [W, 0, H], [W, D, H], [0, D, H]]
    v = [[float(c) for c in p] for p in v]
    edges, ranges = [], []

    curves = []  # the 3-D curve of every edge, for the pcurves

    def line(a, b):
        d = _sub(v[b], v[a])
        length = math.sqrt(_dot(d, d))
        curve = ("line", v[a], _norm(d), [], [])
        curves.append(curve)
        if line_size:
            n = max(1, math.ceil(length / line_size))
            edges.append(("params", [length * k / n for k in range(n + 1)], [], [], []))
        else:
            edges.append(curve)
        ranges.append((0.0, length))
        return len(edges) - 1

    # Block edges: bottom loop, top loop, verticals.
    e = [line(0, 1), line(1, 2), line(2, 3), line(3, 0), line(4, 5), line(5, 6), line(6, 7), line(7, 4),
         line(0, 4), line(1, 5), line(2, 6), line(3, 7)]
    for z in (0.0, H):  # the hole's bottom and top circles
        edges.append(("circle", [CX, CY, z], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [R]))
        curves.append(edges[-1])
        ranges.append((0.0, TWO_PI))
    e_bot_circle, e_top_circle = len(edges) - 2, len(edges) - 1
    edges.append(("line", [CX + R, CY, 0.0], [0.0, 0.0, 1.0], [], []))  # the cylinder's seam
    curves.append(edges[-1])
    ranges.append((0.0, H))
    e_seam = len(edges) - 1

    surfaces, faces = [], []

    def plane_face(plane, wire, holes=()):
        surfaces.append(plane.tuple())
        outer = [(i, i, rev, plane.pcurve(curves[i]), []) for i, rev in wire]
        inner = [[(i, i, rev, plane.pcurve(curves[i]), []) for i, rev in hole] for hole in holes]
        faces.append((len(faces), outer, inner, True, mode, [False] * len(outer), [[False] * len(h) for h in inner]))

    plane_face(Plane([0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]),
               [(e[0], False), (e[1], False), (e[2], False), (e[3], False)], [[(e_bot_circle, False)]])
    plane_face(Plane([0.0, 0.0, H], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]),
               [(e[4], False), (e[5], False), (e[6], False), (e[7], False)], [[(e_top_circle, False)]])
    plane_face(Plane([0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 0.0, 1.0]),
               [(e[0], False), (e[9], False), (e[4], True), (e[8], True)])
    plane_face(Plane([W, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]),
               [(e[1], False), (e[10], False), (e[5], True), (e[9], True)])
    plane_face(Plane([0.0, D, 0.0], [1.0, 0.0, 0.0], [0.0, 0.0, 1.0]),
               [(e[2], False), (e[11], False), (e[6], True), (e[10], True)])
    plane_face(Plane([0.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]),
               [(e[3], False), (e[8], False), (e[7], True), (e[11], True)])

    # The cylinder: u is the angle, v the height. Its wire walks the bottom
    # circle, up the seam at u = 2pi, back along the top circle, and down the
    # seam at u = 0.
    surfaces.append(("cylinder", [CX, CY, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0], [R], None))
    wire = [
        (e_bot_circle, e_bot_circle, False, ("line", [0.0, 0.0], [1.0, 0.0], [], []), []),
        (e_seam, e_seam, False, ("line", [TWO_PI, 0.0], [0.0, 1.0], [], []), []),
        (e_top_circle, e_top_circle, True, ("line", [0.0, H], [1.0, 0.0], [], []), []),
        (e_seam, e_seam, True, ("line", [0.0, 0.0], [0.0, 1.0], [], []), []),
    ]
    faces.append((len(faces), wire, [], False, mode, [False] * 4, []))
    return surfaces, edges, ranges, faces


def lift(tm, surfaces, outputs):
    """3-D points of each face mesh, as NumPy (n, 3) arrays, in face order."""
    uvs = [list(o.boundary_uv_vertices) + list(o.interior_uv_vertices) for o in outputs]
    return tm.eval_surfaces_batch(surfaces, uvs)


def adaptive_faces(tm, surfaces, faces, min_h, max_h):
    """Gives each face an adaptive mode with a curvature size field of its surface."""
    out = []
    for surf, f in zip(surfaces, faces):
        uvs = []
        for wire in [f[1]] + list(f[2]):
            for fe in wire:
                pc = fe[3]
                for t in (0.0, 1.0):
                    uvs.append(tm.eval_pcurves_batch([pc], [[t]])[0][0])
        if surf[0] == "cylinder":
            u0, u1, v0, v1 = 0.0, TWO_PI, 0.0, H
        else:
            us = [p[0] for p in uvs]
            vs = [p[1] for p in uvs]
            u0, u1, v0, v1 = min(us), max(us), min(vs), max(vs)
        nu = nv = 9
        arrays = tm.size_field_from_surface(surf, u0, u1, v0, v1, nu, nv, 24.0, min_h, max_h, None)
        target_h, e, fcoef, g, h1, h2, ang = arrays
        field = {"nu": nu, "nv": nv, "u_min": u0, "u_max": u1, "v_min": v0, "v_max": v1,
                 "target_h": target_h, "metric_e": e, "metric_f": fcoef, "metric_g": g}
        out.append((f[0], f[1], f[2], f[3], ("adaptive", field), f[5], f[6]))
    return out


def assemble(tm, verts, buckets, merge_tol=1e-9):
    """Welds the lifted face meshes into one closed solid: (vertices, per-face
    triangle lists)."""
    merged, per_solid = tm.finalize_surface_buckets(verts, buckets, [list(range(len(buckets)))], merge_tol)
    return merged, per_solid[0]


def orient(tm, verts, face_tris):
    """Consistent outward winding; returns one flat triangle list."""
    fixed = tm.fix_normals_bfs(verts, {0: {k: tris for k, tris in enumerate(face_tris)}})
    return [t for k in sorted(fixed[0]) for t in fixed[0][k]]


def edge_census(tm, tris):
    """(open edges, non-manifold edges) of a triangle list."""
    _, n_open, _ = tm.boundary_census(tris)
    uses = {}
    for t in tris:
        for k in range(3):
            e = (min(t[k], t[(k + 1) % 3]), max(t[k], t[(k + 1) % 3]))
            uses[e] = uses.get(e, 0) + 1
    return n_open, sum(1 for n in uses.values() if n > 2)


def mesh_solid(tm, mode="fine", size=0.2, tolerance=1e-3, angular_tolerance=0.1):
    """The whole flow; returns a dict of results and stage timings."""
    times = {}
    t = time.perf_counter()
    if mode == "coarse":
        surfaces, edges, ranges, faces = build_scene("coarse")
    else:
        surfaces, edges, ranges, faces = build_scene(("fine", size), line_size=size)
    if mode == "adaptive":
        faces = adaptive_faces(tm, surfaces, faces, size * 0.25, size)
    outputs = tm.mesh_faces_scene(edges, ranges, faces, tolerance, angular_tolerance)
    times["mesh faces"] = time.perf_counter() - t

    t = time.perf_counter()
    points = lift(tm, surfaces, outputs)
    times["lift"] = time.perf_counter() - t

    t = time.perf_counter()
    verts, offset, buckets = [], 0, []
    for o, p in zip(outputs, points):
        verts.extend(p.tolist())
        buckets.append([[a + offset, b + offset, c + offset] for a, b, c in o.triangles])
        offset += len(p)
    verts, face_tris = assemble(tm, verts, buckets)
    times["assemble"] = time.perf_counter() - t

    t = time.perf_counter()
    tris = orient(tm, verts, face_tris)
    times["orient"] = time.perf_counter() - t

    t = time.perf_counter()
    n_open, n_nonmanifold = edge_census(tm, tris)
    volume = tm.surface_enclosed_volume(verts, tris)
    times["check"] = time.perf_counter() - t
    return {"faces": len(outputs), "vertices": verts, "triangles": tris, "open_edges": n_open,
            "nonmanifold_edges": n_nonmanifold, "volume": volume, "times": times}


def main(argv=None):
    import tarnwick_mesher as tm

    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--mode", choices=["coarse", "fine", "adaptive"], default="fine")
    ap.add_argument("--size", type=float, default=0.1, help="target edge length (fine and adaptive mode)")
    ap.add_argument("--obj", help="write the closed surface mesh to this Wavefront OBJ file")
    args = ap.parse_args(argv)

    r = mesh_solid(tm, args.mode, args.size)
    exact = analytic_volume()
    rel = abs(r["volume"] - exact) / exact
    print(f"block with a cylindrical through-hole, {args.mode} mode")
    print(f"  faces:              {r['faces']}")
    print(f"  vertices:           {len(r['vertices'])}")
    print(f"  triangles:          {len(r['triangles'])}")
    print(f"  open edges:         {r['open_edges']}")
    print(f"  non-manifold edges: {r['nonmanifold_edges']}")
    print(f"  enclosed volume:    {r['volume']:.6f} (analytic {exact:.6f}, relative error {rel:.2e})")
    for stage, secs in r["times"].items():
        print(f"  time {stage + ':':13s}{secs * 1e3:9.2f} ms")
    if args.obj:
        with open(args.obj, "w") as fh:
            for p in r["vertices"]:
                fh.write(f"v {p[0]!r} {p[1]!r} {p[2]!r}\n")
            for a, b, c in r["triangles"]:
                fh.write(f"f {a + 1} {b + 1} {c + 1}\n")
        print(f"  wrote {args.obj}")
    ok = r["open_edges"] == 0 and r["nonmanifold_edges"] == 0 and rel <= 1e-3
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
