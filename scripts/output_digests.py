#!/usr/bin/env python3
"""SHA-256 digests of the module's outputs on fixed inputs, for showing that
a change to the code's structure leaves every output bit for bit the same.

Covers tetrahedral meshing of closed solids (mesh_volume), the surface repair
functions (welds, T-junction repair, bucket finalization, edge-length
refinement, non-manifold cleanup, hole filling, winding), the face mesher in
every mode (the cases of bench/face_digest.py and whole CAD solids through
the scene pipeline of examples/cad_pipeline.py) and the 3-D optimizers.
Each line is `<sha256 prefix> <case name>`; a digest covers the repr of the
whole result (floats in repr round-trip, so every bit of every coordinate).

Run:  python scripts/output_digests.py > before.txt          (unchanged build)
      python scripts/output_digests.py --check before.txt    (after the change)
      python scripts/output_digests.py --only volume,repair  (some groups)
"""
import argparse
import hashlib
import math
import os
import random
import sys
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
sys.path.insert(0, os.path.join(ROOT, "examples"))


def digest(obj):
    return hashlib.sha256(repr(obj).encode()).hexdigest()[:24]


def volume_output(out):
    return (list(out.interior_vertices), list(out.tetrahedra), out.num_tetrahedra,
            sorted(out.boundary_recovery_stats.items()))


def face_output(out):
    return (out.face_id, out.num_boundary_vertices, list(out.boundary_uv_vertices),
            list(out.interior_uv_vertices), list(out.triangles))


# ---------------------------------------------------------------------------
# Inputs

def wavy_grid(n, amp=0.1, seed=None):
    """An n x n grid over [0, 1]^2 lifted to a wavy height field, optionally
    with its inner nodes jittered in the plane."""
    u, v = np.meshgrid(np.linspace(0.0, 1.0, n + 1), np.linspace(0.0, 1.0, n + 1), indexing="ij")
    if seed is not None:
        rng = np.random.default_rng(seed)
        inner = (u > 0) & (u < 1) & (v > 0) & (v < 1)
        u = u + inner * rng.uniform(-0.3, 0.3, u.shape) / n
        v = v + inner * rng.uniform(-0.3, 0.3, v.shape) / n
    pts = np.stack([u.ravel(), v.ravel(), amp * np.sin(3.0 * u.ravel()) * np.cos(2.0 * v.ravel())], axis=1)
    idx = np.arange((n + 1) * (n + 1)).reshape(n + 1, n + 1)
    a, b, c, d = idx[:-1, :-1].ravel(), idx[1:, :-1].ravel(), idx[1:, 1:].ravel(), idx[:-1, 1:].ravel()
    tris = np.concatenate([np.stack([a, b, c], 1), np.stack([a, c, d], 1)])
    return pts, tris.astype(np.int64)


def uv_sphere(rings, segments, r=1.0):
    pts = [[0.0, 0.0, r]]
    for i in range(1, rings):
        th = math.pi * i / rings
        for j in range(segments):
            ph = 2 * math.pi * j / segments
            pts.append([r * math.sin(th) * math.cos(ph), r * math.sin(th) * math.sin(ph), r * math.cos(th)])
    pts.append([0.0, 0.0, -r])
    south = len(pts) - 1
    tris = []
    for j in range(segments):
        tris.append([0, 1 + j, 1 + (j + 1) % segments])
    for i in range(rings - 2):
        a0, b0 = 1 + i * segments, 1 + (i + 1) * segments
        for j in range(segments):
            k = (j + 1) % segments
            tris += [[a0 + j, b0 + j, b0 + k], [a0 + j, b0 + k, a0 + k]]
    last = 1 + (rings - 2) * segments
    for j in range(segments):
        tris.append([last + j, south, last + (j + 1) % segments])
    return np.array(pts), np.array(tris, dtype=np.int64)


def soup(pts, tris):
    """Every triangle with its own three corners."""
    v = np.ascontiguousarray(pts[tris.reshape(-1)])
    return v, np.arange(len(v), dtype=np.int64).reshape(-1, 3)


def weld_cloud(seed, n, tol):
    """Random points with pairs at and around the tolerance, coincident
    copies, points on cell borders and NaN/inf vertices."""
    from test_weld_digests import cloud
    return cloud(seed, n, tol)


def box_assembly(n_solids):
    """Boxes on a lattice, each face a grid of its own density (T-junctions
    on every shared edge), one bucket per face with its own vertex copies."""
    import repair
    return repair.assembly(n_solids)


def open_mesh_with_holes():
    """A wavy grid with a few triangles taken out (holes), a repeated
    triangle and a flap making a non-manifold edge."""
    pts, tris = wavy_grid(24, seed=3)
    keep = np.ones(len(tris), bool)
    keep[[100, 101, 102, 340, 341, 700]] = False
    tris = tris[keep].tolist()
    tris.append(list(tris[10]))
    n = len(pts)
    pts = np.vstack([pts, [[0.5, 0.5, 0.3]]])
    a, b, _ = tris[500]
    tris.append([a, b, n])
    return pts, tris


# ---------------------------------------------------------------------------
# Groups

def group_volume(tm):
    import closed_solids as cs
    out = []
    for name, h in [("box", 1.5), ("icosphere", 1.0), ("cylinder", 1.0), ("annulus", 0.8),
                    ("box_minus_cylinders", 2.0), ("union_of_boxes", 1.0), ("box_with_void", 1.0),
                    ("nested_shells", 1.0), ("thin_plate", 0.5), ("bumpy_box", 0.5)]:
        v, t = cs.solid(name)
        out.append((f"mesh_volume {name} h={h}", lambda v=v, t=t, h=h:
                    volume_output(tm.mesh_volume(tm.VolumeInput(v, t, h)))))
    v, t = cs.solid("icosphere")
    # A larger point set (about 8 * 10^4 tets), and a vertex coordinate of
    # 1e-60 where the solid has 0: the Delaunay construction then cannot
    # trust its signs to be exact and takes its general road.
    out.append(("mesh_volume icosphere h=0.4", lambda: volume_output(tm.mesh_volume(tm.VolumeInput(v, t, 0.4)))))
    vt = v.copy()
    vt[tuple(np.argwhere(vt == 0.0)[0])] = 1e-60
    out.append(("mesh_volume icosphere h=0.5 tiny coordinate",
                lambda: volume_output(tm.mesh_volume(tm.VolumeInput(vt, t, 0.5)))))
    out.append(("tet_mesh_volume icosphere", lambda: tm.tet_mesh_volume(
        *(lambda o: (np.vstack([v, np.asarray(o.interior_vertices).reshape(-1, 3)]),
                     np.asarray(o.tetrahedra, dtype=np.int64).reshape(-1, 4)))(
            tm.mesh_volume(tm.VolumeInput(v, t, 1.0))))))
    return out


def group_repair(tm):
    out = []
    for seed, n, tol in [(1, 3000, 1e-2), (2, 3000, 0.1), (3, 2000, -0.05), (4, 2000, -0.7), (5, 3000, 1e-9)]:
        pts = weld_cloud(seed, n, tol)
        tris = np.random.default_rng(seed).integers(0, len(pts), size=(len(pts) // 2, 3))
        ranges = [(0, len(pts) // 3), (len(pts) // 3, len(pts) // 2), (len(pts) // 2, len(pts))]
        out += [
            (f"merge_vertices cloud {seed}", lambda p=pts, t=tris, tol=tol: tm.merge_vertices(p, t, tol)),
            (f"merge_vertices_with_remap cloud {seed}", lambda p=pts, tol=tol: tm.merge_vertices_with_remap(p, tol)),
            (f"merge_vertices_between_faces cloud {seed}",
             lambda p=pts, r=ranges, tol=tol: tm.merge_vertices_between_faces(p, r, tol)),
            (f"merge_boundary_only_3d cloud {seed}", lambda p=pts: tm.merge_boundary_only_3d(p, len(p) // 2)),
        ]
    sv, st = soup(*wavy_grid(150))
    out.append(("merge_vertices soup 135k", lambda: tm.merge_vertices(sv, st)))
    out.append(("merge_vertices_with_remap soup", lambda: tm.merge_vertices_with_remap(sv)))
    rv, rt = wavy_grid(40, seed=1)
    remap = np.random.default_rng(9).integers(0, 300, size=len(rv))
    for dedup in (False, True):
        for flip in (False, True):
            out.append((f"remap_tris dedup={dedup} flip={flip}",
                        lambda d=dedup, f=flip: tm.remap_tris(rt, remap, d, f)))
    out.append(("remap_tris_many dedup", lambda: tm.remap_tris_many([rt[:500], rt[500:]], remap, True, False)))

    for n_solids in (1, 8, 60):
        verts, buckets, solids = box_assembly(n_solids)
        out.append((f"finalize_surface_buckets boxes {n_solids}",
                    lambda v=verts, b=buckets, s=solids: tm.finalize_surface_buckets(v, b, s)))
        out.append((f"finalize_surface_buckets boxes {n_solids} tol",
                    lambda v=verts, b=buckets, s=solids: tm.finalize_surface_buckets(v, b, s, 1e-6)))
    verts, buckets, solids = box_assembly(8)
    welded = tm.merge_vertices(verts, np.concatenate(buckets))
    for eps in (1e-3, 1e-6, 0.2):
        out.append((f"repair_t_junctions boxes eps={eps}", lambda w=welded, e=eps: tm.repair_t_junctions(*w, e)))
        out.append((f"repair_t_junctions_tracked boxes eps={eps}",
                    lambda w=welded, e=eps: tm.repair_t_junctions_tracked(*w, e)))
        out.append((f"repair_t_junctions_to_fixpoint boxes eps={eps}",
                    lambda w=welded, e=eps: tm.repair_t_junctions_to_fixpoint(*w, e)))

    gv, gt = wavy_grid(30, seed=2)
    for h in (0.05, 0.02, 0.011):
        out.append((f"refine_surface_to_edge_length grid h={h}",
                    lambda h=h: tm.refine_surface_to_edge_length(gv, gt, h)))
    face_ids = [i % 7 for i in range(len(gt))]
    border = [[i, i + 1] for i in range(30)] + [[31 * k, 31 * (k + 1)] for k in range(30)]
    out.append(("refine_surface_to_edge_length_boundary_aware grid",
                lambda: tm.refine_surface_to_edge_length_boundary_aware(gv, gt, face_ids, 0.02, border)))
    sp, st2 = uv_sphere(12, 24)
    out.append(("refine_surface_to_edge_length sphere", lambda: tm.refine_surface_to_edge_length(sp, st2, 0.1)))

    hv, ht = open_mesh_with_holes()
    out.append(("cleanup_non_manifold grid", lambda: tm.cleanup_non_manifold(hv, ht)))
    out.append(("stitch_non_manifold_seams grid", lambda: tm.stitch_non_manifold_seams(hv, ht)))
    out.append(("fill_boundary_holes grid", lambda: tm.fill_boundary_holes(hv, ht)))
    out.append(("close_open_edges grid", lambda: tm.close_open_edges(hv, ht)))
    out.append(("compact_mesh grid", lambda: tm.compact_mesh(hv, ht)))
    out.append(("boundary_census grid", lambda: tm.boundary_census(ht)))
    # A sphere with every other band turned over, split into faces.
    flipped = [list(t) if (i // 48) % 2 == 0 else [t[0], t[2], t[1]] for i, t in enumerate(st2.tolist())]
    by_face = {0: {k: flipped[k * 40:(k + 1) * 40] for k in range((len(flipped) + 39) // 40)}}
    out.append(("fix_normals_bfs sphere", lambda: tm.fix_normals_bfs(sp, by_face)))
    return out


def group_faces(tm):
    import face_digest
    out = []
    for name, face in face_digest.cases(tm, False) + face_digest.random_cases(tm, 40):
        out.append((f"mesh_face {name}", lambda f=face: face_output(tm.mesh_face(f))))
    faces = [f for _, f in face_digest.cases(tm, False)[:12]]
    out.append(("mesh_faces_parallel 12", lambda: [face_output(o) for o in tm.mesh_faces_parallel(faces)]))
    return out


def group_cad(tm):
    try:
        import OCP  # noqa: F401
    except ImportError:
        return [("cad (no OCP)", lambda: None)]
    import cad_pipeline as cp
    from OCP.BRepPrimAPI import BRepPrimAPI_MakeTorus
    from OCP.gp import gp_Ax2, gp_Dir, gp_Pnt
    shapes = dict(cp.demo_solids())
    shapes["torus"] = BRepPrimAPI_MakeTorus(gp_Ax2(gp_Pnt(0, 0, 0), gp_Dir(0, 0, 1)), 2.0, 0.5).Shape()
    out = []
    for name, shape in shapes.items():
        (solid,) = cp.solids_of(shape)
        for mode in ("coarse", "fine", "adaptive"):
            def run(solid=solid, mode=mode):
                r = cp.mesh_solid(tm, solid, mode, fraction=1 / 12, volume_mesh=(mode == "fine"))
                keys = ["vertices", "triangles", "open_edges", "nonmanifold_edges", "turned"]
                res = [r[k] for k in keys]
                if mode == "fine":
                    res += [r["interior_vertices"].tolist(), r["tetrahedra"].tolist()]
                return res
            out.append((f"cad {name} {mode}", run))
    return out


def group_optimize(tm):
    out = []
    gv, gt = wavy_grid(30, seed=5)
    sv, stt = uv_sphere(24, 48)
    for h in (0.05, 0.12):
        out.append((f"decimate_qem grid h={h}", lambda h=h: tm.decimate_qem(gv, gt, h)))
        out.append((f"decimate_qem grid h={h} locked", lambda h=h: tm.decimate_qem(gv, gt, h, 31)))
        out.append((f"optimize_mesh_3d grid h={h}", lambda h=h: tm.optimize_mesh_3d(
            gv, gt, [h * (1 + 0.5 * x) for x in gv[:, 0]], 120)))
    out.append(("decimate_qem sphere", lambda: tm.decimate_qem(sv, stt, 0.3)))
    out.append(("optimize_mesh_3d sphere", lambda: tm.optimize_mesh_3d(sv, stt, [0.2] * len(sv), 0, 3, 0.3)))
    out.append(("collapse_periodic_mesh_3d sphere", lambda: tm.collapse_periodic_mesh_3d(sv, stt)))
    out.append(("collapse_periodic_mesh_3d grid", lambda: tm.collapse_periodic_mesh_3d(gv, gt, 2, 0.5)))
    rng = random.Random(3)
    sf = dict(nu=4, nv=4, u_min=-0.1, u_max=1.1, v_min=-0.1, v_max=1.1,
              target_h=[0.05 * (1 + rng.uniform(-0.5, 0.5)) for _ in range(16)],
              metric_e=[1.0] * 16, metric_f=[0.0] * 16, metric_g=[1.0] * 16)
    square = [[i / 20, 0.0] for i in range(20)] + [[1.0, i / 20] for i in range(20)] + \
             [[1 - i / 20, 1.0] for i in range(20)] + [[0.0, 1 - i / 20] for i in range(20)]
    out.append(("meshadapt_face square", lambda: tm.meshadapt_face(square, sf)))
    return out


GROUPS = {"volume": group_volume, "repair": group_repair, "faces": group_faces, "cad": group_cad,
          "optimize": group_optimize}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--check", help="file with the expected lines")
    ap.add_argument("--only", help="comma-separated groups (" + ", ".join(GROUPS) + ")")
    ap.add_argument("--threads", type=int, default=0, help="worker threads (default: the module's default)")
    args = ap.parse_args()
    import tarnwick_mesher as tm

    if args.threads:
        tm.set_thread_count(args.threads)
    names = args.only.split(",") if args.only else list(GROUPS)
    lines = []
    t0 = time.perf_counter()
    devnull = os.open(os.devnull, os.O_WRONLY)
    for g in names:
        tg = time.perf_counter()
        for name, fn in GROUPS[g](tm):
            # Progress lines on standard error are not outputs.
            saved = os.dup(2)
            os.dup2(devnull, 2)
            try:
                result = fn()
            except Exception as e:  # an error is an output too
                result = ("raised", type(e).__name__, str(e))
            finally:
                os.dup2(saved, 2)
                os.close(saved)
            raised = f" [raised {result[1]}]" if isinstance(result, tuple) and result[:1] == ("raised",) else ""
            lines.append(f"{digest(result)} {g}: {name}{raised}")
        print(f"# {g}: {time.perf_counter() - tg:.1f} s", file=sys.stderr)
    if not args.check:
        print("\n".join(lines))
        print(f"# {time.perf_counter() - t0:.1f} s", file=sys.stderr)
        return
    import face_digest
    sys.exit(face_digest.check(args.check, lines, t0, keep=lambda ln: ln.split(" ", 2)[1].rstrip(":") in names))

if __name__ == "__main__":
    main()
