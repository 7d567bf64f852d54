"""Closed solids as a user builds them (trimesh.creation, manifold3d), and a
checker that a tetrahedral mesh of one is a valid conforming mesh.

Shared by the volume tests and bench/volume.py."""
import numpy as np


def _tm(mesh):
    return np.asarray(mesh.vertices, dtype=float), np.asarray(mesh.faces, dtype=np.int64)


def _mf(manifold):
    m = manifold.to_mesh()
    return np.asarray(m.vert_properties[:, :3], dtype=float), np.asarray(m.tri_verts, dtype=np.int64)


def _bumpy_box(n=8, amp=1e-7):
    """A 4 x 4 x 2 box whose top is a grid of n x n cells with every inner node
    lifted by a tiny amount: neighbouring triangles are nearly but not exactly
    coplanar, as a CAD face sampled on a slightly wavy surface gives them."""
    import trimesh

    top = trimesh.creation.box(extents=(4.0, 4.0, 2.0))
    top = top.subdivide().subdivide().subdivide()
    v = np.array(top.vertices, dtype=float)
    rng = np.random.default_rng(7)
    on_top = np.isclose(v[:, 2], 1.0)
    inner = on_top & (np.abs(v[:, 0]) < 2.0 - 1e-9) & (np.abs(v[:, 1]) < 2.0 - 1e-9)
    v[inner, 2] += amp * rng.uniform(-1.0, 1.0, inner.sum())
    return v, np.asarray(top.faces, dtype=np.int64)


def _turned(v):
    """v turned about a generic axis and moved off the origin, as a solid
    placed in an assembly comes: its planar faces then stay planar only to
    rounding."""
    cx, sx, cy, sy, cz, sz = np.cos(0.3), np.sin(0.3), np.cos(0.7), np.sin(0.7), np.cos(1.1), np.sin(1.1)
    rx = np.array([[1, 0, 0], [0, cx, -sx], [0, sx, cx]])
    ry = np.array([[cy, 0, sy], [0, 1, 0], [-sy, 0, cy]])
    rz = np.array([[cz, -sz, 0], [sz, cz, 0], [0, 0, 1]])
    return v @ (rz @ ry @ rx).T + np.array([0.1, 0.2, 0.3])


def _spun(v, seed):
    """v turned by the rotation of a unit quaternion drawn from a generator
    with the given seed: an orientation no one chose, as a part in an
    assembly has."""
    q = np.random.default_rng(seed).normal(size=4)
    w, x, y, z = q / np.linalg.norm(q)
    r = np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                  [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                  [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])
    return v @ r.T


def solid(name):
    """(vertices, triangles) of the named test solid; "turned_<name>" is that
    solid turned and moved (see _turned), "spun<seed>_<name>" that solid
    turned by a seeded random rotation (see _spun), "hundredth_<name>" and
    "tenthousandfold_<name>" that solid scaled by 1e-2 and 1e4."""
    import trimesh.creation as tc

    if name.startswith("turned_"):
        v, t = solid(name[len("turned_") :])
        return _turned(v), t
    if name.startswith("hundredth_"):
        v, t = solid(name[len("hundredth_") :])
        return v * 1e-2, t
    if name.startswith("tenthousandfold_"):
        v, t = solid(name[len("tenthousandfold_") :])
        return v * 1e4, t
    if name.startswith("spun"):
        seed, rest = name[len("spun") :].split("_", 1)
        v, t = solid(rest)
        return _spun(v, int(seed)), t

    if name == "box":
        return _tm(tc.box(extents=(10.0, 10.0, 10.0)))
    if name == "icosphere":
        return _tm(tc.icosphere(subdivisions=3, radius=5.0))
    if name == "capsule":
        return _tm(tc.capsule(height=6.0, radius=2.0, count=[24, 24]))
    if name == "cylinder":
        return _tm(tc.cylinder(radius=4.0, height=10.0, sections=48))
    if name == "cone":
        return _tm(tc.cone(radius=1.0, height=2.0, sections=48))
    if name == "annulus":
        return _tm(tc.annulus(r_min=2.0, r_max=5.0, height=4.0, sections=48))
    if name == "thin_plate":
        return _tm(tc.box(extents=(10.0, 10.0, 0.1)))
    if name == "bumpy_box":
        return _bumpy_box()

    import manifold3d as m3

    if name == "box_minus_cylinders":
        body = m3.Manifold.cube([20.0, 20.0, 10.0])
        for x, y in ((5, 5), (15, 5), (5, 15), (15, 15), (10, 10)):
            body = body - m3.Manifold.cylinder(14.0, 2.0, 2.0, 24).translate([x, y, -2.0])
        return _mf(body)
    if name == "union_of_boxes":
        body = m3.Manifold.cube([6.0, 4.0, 3.0])
        for dx, dy, dz in ((3.0, 2.0, 1.0), (-2.0, 1.5, 0.5), (1.0, -2.5, 1.5)):
            body = body + m3.Manifold.cube([5.0, 4.0, 3.0]).translate([dx, dy, dz])
        return _mf(body)
    if name == "box_with_void":
        return _mf(m3.Manifold.cube([8.0, 8.0, 8.0], True) - m3.Manifold.cube([4.0, 4.0, 4.0], True))
    if name == "sphere_minus_box":
        # A corner of a turned box cut from a sphere: planar faces meeting a
        # faceted sphere along slanted seams.
        return _mf(m3.Manifold.sphere(5.0, 48) - m3.Manifold.cube([5.0, 5.0, 5.0]).rotate([10.0, 20.0, 5.0]))
    if name == "cylinder_union":
        # Three cylinders crossing at slants: long needle triangles along
        # the seams.
        body = m3.Manifold.cylinder(10.0, 2.0, 2.0, 40, True)
        body = body + m3.Manifold.cylinder(10.0, 1.5, 1.5, 40, True).rotate([90.0, 0.0, 0.0])
        return _mf(body + m3.Manifold.cylinder(8.0, 1.2, 1.2, 40, True).rotate([0.0, 70.0, 20.0]).translate([0.5, 0.3, 0.0]))
    if name == "cylinder_union_in_one":
        # The same three cylinders joined in one expression: manifold3d
        # then cuts the seams differently.
        a = m3.Manifold.cylinder(10.0, 2.0, 2.0, 40, True)
        b = m3.Manifold.cylinder(10.0, 1.5, 1.5, 40, True).rotate([90.0, 0.0, 0.0])
        c = m3.Manifold.cylinder(8.0, 1.2, 1.2, 40, True).rotate([0.0, 70.0, 20.0]).translate([0.5, 0.3, 0.0])
        return _mf(a + b + c)
    if name == "thin_box_shell":
        # Walls a twenty-fifth of the box thick: no lattice point fits in.
        return _mf(m3.Manifold.cube([10.0, 8.0, 6.0], True) - m3.Manifold.cube([9.6, 7.6, 5.6], True))
    if name == "nested_shells":
        shell = m3.Manifold.cube([8.0, 8.0, 8.0], True) - m3.Manifold.cube([5.0, 5.0, 5.0], True)
        return _mf(shell + m3.Manifold.sphere(1.5, 24))
    raise KeyError(name)


def _enclosed_volume(v, t):
    # About the solid's own corner: products of coordinates far from the
    # origin would cancel to nothing.
    p = v[t] - v.min(axis=0)
    return abs(np.einsum("ij,ij->i", p[:, 0], np.cross(p[:, 1], p[:, 2])).sum()) / 6.0


def _area(p):
    return 0.5 * np.linalg.norm(np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0]), axis=1)


def _dist_to_triangles(q, tri):
    """Distance from each point of q to the nearest triangle of tri (m x 3 x 3),
    by brute force over the triangles whose boxes come near the point."""
    out = np.full(len(q), np.inf)
    lo = tri.min(axis=1)
    hi = tri.max(axis=1)
    pad = 1e-6 * np.linalg.norm(hi.max(axis=0) - lo.min(axis=0))
    for s in range(0, len(q), 512):
        qs = q[s : s + 512]
        near = np.all((qs[:, None, :] >= lo[None] - pad) & (qs[:, None, :] <= hi[None] + pad), axis=2)
        for i, row in enumerate(near):
            ids = np.nonzero(row)[0]
            if len(ids):
                out[s + i] = _point_tri_dist(qs[i], tri[ids]).min()
    return out


def _point_tri_dist(p, tri):
    """Distance from p to each triangle (Ericson's closest-point regions)."""
    a, b, c = tri[:, 0], tri[:, 1], tri[:, 2]
    ab, ac, ap = b - a, c - a, p - a
    d1, d2 = np.einsum("ij,ij->i", ab, ap), np.einsum("ij,ij->i", ac, ap)
    bp = p - b
    d3, d4 = np.einsum("ij,ij->i", ab, bp), np.einsum("ij,ij->i", ac, bp)
    cp = p - c
    d5, d6 = np.einsum("ij,ij->i", ab, cp), np.einsum("ij,ij->i", ac, cp)
    va = d3 * d6 - d5 * d4
    vb = d5 * d2 - d1 * d6
    vc = d1 * d4 - d3 * d2
    with np.errstate(divide="ignore", invalid="ignore"):
        den = va + vb + vc
        v = np.where(den != 0, vb / den, 0.0)
        w = np.where(den != 0, vc / den, 0.0)
        closest = a + ab * v[:, None] + ac * w[:, None]
        # Edge and vertex regions.
        t_ab = np.clip(d1 / np.where(d1 - d3 != 0, d1 - d3, 1), 0, 1)
        t_ac = np.clip(d2 / np.where(d2 - d6 != 0, d2 - d6, 1), 0, 1)
        t_bc = np.clip((d4 - d3) / np.where((d4 - d3) + (d5 - d6) != 0, (d4 - d3) + (d5 - d6), 1), 0, 1)
    cands = np.stack(
        [
            np.linalg.norm(p - closest, axis=1),
            np.linalg.norm(p - (a + ab * t_ab[:, None]), axis=1),
            np.linalg.norm(p - (a + ac * t_ac[:, None]), axis=1),
            np.linalg.norm(p - (b + (c - b) * t_bc[:, None]), axis=1),
        ]
    )
    inside = (va >= 0) & (vb >= 0) & (vc >= 0)
    return np.where(inside, cands[0], cands[1:].min(axis=0))


def check_mesh(vertices, triangles, out):
    """The faults of a tetrahedral mesh of the closed surface (vertices,
    triangles), as a dict of counts; all zero for a valid conforming mesh.
    The checks against the input surface and its volume run only when the
    mesh itself has no fault."""
    from scipy.spatial import cKDTree

    v = np.asarray(vertices, dtype=float)
    t = np.asarray(triangles, dtype=np.int64)
    pts = np.vstack([v, np.asarray(out.interior_vertices, dtype=float).reshape(-1, 3)])
    tets = np.asarray(out.tetrahedra, dtype=np.int64).reshape(-1, 4)
    diag = float(np.linalg.norm(v.max(axis=0) - v.min(axis=0)))
    faults = {}
    p = pts[tets]
    vol = np.einsum("ij,ij->i", p[:, 1] - p[:, 0], np.cross(p[:, 2] - p[:, 0], p[:, 3] - p[:, 0])) / 6.0
    faults["non_positive_tets"] = int((vol <= 0).sum())
    faults["coincident_vertex_pairs"] = len(cKDTree(pts).query_pairs(1e-9 * diag))
    # Faces with outward winding: face k omits vertex k.
    fidx = np.array([[1, 2, 3], [0, 3, 2], [0, 1, 3], [0, 2, 1]])
    faces = tets[:, fidx].reshape(-1, 3)
    key = np.sort(faces, axis=1)
    _, inv, cnt = np.unique(key, axis=0, return_inverse=True, return_counts=True)
    inv = inv.reshape(-1)
    faults["faces_in_3_or_more_tets"] = int((cnt > 2).sum())
    outer = faces[cnt[inv] == 1]
    # Closed and manifold: every directed outer edge once, met by its reverse.
    e = np.concatenate([outer[:, [0, 1]], outer[:, [1, 2]], outer[:, [2, 0]]])
    ue, ecnt = np.unique(e, axis=0, return_counts=True)
    faults["outer_edges_repeated"] = int((ecnt > 1).sum())
    rev = {tuple(x) for x in ue.tolist()}
    faults["outer_edges_unmatched"] = sum((b, a) not in rev for a, b in ue.tolist())
    # On the input surface, with its area: costly, and only telling once the
    # mesh is closed and conforming.
    if any(faults.values()):
        return faults
    tri = v[t]
    op = pts[outer]
    q = np.vstack([op.reshape(-1, 3), op.mean(axis=1)])
    faults["outer_points_off_surface"] = int((_dist_to_triangles(q, tri) > 1e-7 * diag).sum())
    area_in = _area(tri).sum()
    faults["outer_area_mismatch"] = int(abs(_area(op).sum() - area_in) > 1e-7 * area_in)
    enclosed = _enclosed_volume(v, t)
    faults["volume_mismatch"] = int(abs(vol.sum() - enclosed) > 1e-7 * enclosed)
    return faults


def smallest_dihedrals(points, tets):
    """Each tet's smallest dihedral angle, in degrees."""
    p = points[tets]
    # Normals of the four faces (face k omits corner k), all outward or all
    # inward: the dihedral angle at the edge two faces share is pi minus the
    # angle of their normals, whatever the tets' orientation.
    normals = []
    for a, b, c in ((1, 2, 3), (0, 3, 2), (0, 1, 3), (0, 2, 1)):
        n = np.cross(p[:, b] - p[:, a], p[:, c] - p[:, a])
        normals.append(n / np.linalg.norm(n, axis=1, keepdims=True))
    worst = np.full(len(tets), np.pi)
    for i in range(4):
        for j in range(i + 1, 4):
            cos = np.clip(np.einsum("ij,ij->i", normals[i], normals[j]), -1.0, 1.0)
            worst = np.minimum(worst, np.pi - np.arccos(cos))
    return np.degrees(worst)


def share_below_10_degrees(points, tets):
    """Share (0 to 1) of the tets whose smallest dihedral angle is below 10 degrees."""
    return float((smallest_dihedrals(points, tets) < 10.0).mean())
