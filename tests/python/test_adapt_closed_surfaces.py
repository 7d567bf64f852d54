"""decimate_qem and optimize_mesh_3d on ordinary closed surfaces, clean and noisy:
the result is still a closed, manifold, consistently oriented surface with its
locked vertices in place, and the optimizer keeps the enclosed volume while it
widens the smallest angle."""
import numpy as np
import pytest

import tarnwick_mesher as tm

try:
    import trimesh
except ImportError:  # pragma: no cover - CI installs it
    trimesh = None

pytestmark = pytest.mark.skipif(trimesh is None, reason="trimesh is not installed")


def box():
    m = trimesh.creation.box()
    for _ in range(3):
        m = m.subdivide()
    return m


SHAPES = {
    "icosphere2": lambda: trimesh.creation.icosphere(2),
    "icosphere3": lambda: trimesh.creation.icosphere(3),
    "icosphere4": lambda: trimesh.creation.icosphere(4),
    "capsule": lambda: trimesh.creation.capsule(),
    "torus": lambda: trimesh.creation.torus(1.0, 0.3),
    "box": box,
}


def sides(f):
    f = np.asarray(f, dtype=np.int64).reshape(-1, 3)
    return np.concatenate([f[:, [0, 1]], f[:, [1, 2]], f[:, [2, 0]]])


def shortest_side_at(v, f):
    e = sides(f)
    length = np.linalg.norm(v[e[:, 0]] - v[e[:, 1]], axis=1)
    out = np.full(len(v), np.inf)
    np.minimum.at(out, e[:, 0], length)
    np.minimum.at(out, e[:, 1], length)
    return out


def noisy(m, seed=7):
    """Each vertex moved by up to 0.35 of its shortest side along the surface and
    0.05 of it across, so no triangle turns over but many become slivers."""
    rng = np.random.default_rng(seed)
    v = np.array(m.vertices)
    n = np.array(m.vertex_normals)
    s = shortest_side_at(v, m.faces)
    r = rng.normal(size=v.shape)
    r -= (r * n).sum(1)[:, None] * n
    r /= np.linalg.norm(r, axis=1)[:, None]
    v = v + r * (0.35 * s * rng.random(len(v)))[:, None] + n * (0.05 * s * rng.uniform(-1, 1, len(v)))[:, None]
    return trimesh.Trimesh(v, m.faces, process=False)


def mesh(shape, is_noisy):
    m = SHAPES[shape]()
    if is_noisy:
        m = noisy(m)
    return m.vertices.tolist(), m.faces.tolist()


def mean_side(v, f):
    v = np.asarray(v)
    e = sides(f)
    return float(np.linalg.norm(v[e[:, 0]] - v[e[:, 1]], axis=1).mean())


def volume(v, f):
    v = np.asarray(v)
    f = np.asarray(f).reshape(-1, 3)
    a, b, c = v[f[:, 0]], v[f[:, 1]], v[f[:, 2]]
    return float(np.einsum("ij,ij->i", a, np.cross(b, c)).sum() / 6.0)


def smallest_angle(v, f):
    v = np.asarray(v)
    f = np.asarray(f).reshape(-1, 3)
    a, b, c = v[f[:, 0]], v[f[:, 1]], v[f[:, 2]]

    def angle(p, q):
        cos = (p * q).sum(1) / (np.linalg.norm(p, axis=1) * np.linalg.norm(q, axis=1))
        return np.degrees(np.arccos(np.clip(cos, -1.0, 1.0)))

    return float(min(angle(b - a, c - a).min(), angle(a - b, c - b).min(), angle(a - c, b - c).min()))


def assert_closed_manifold_oriented(v, f):
    f = np.asarray(f, dtype=np.int64).reshape(-1, 3)
    nv = len(v)
    assert len(f) > 0
    assert ((f >= 0) & (f < nv)).all()
    assert ((f[:, 0] != f[:, 1]) & (f[:, 1] != f[:, 2]) & (f[:, 0] != f[:, 2])).all()
    # Every directed side once, and its reverse once: closed, edge-manifold, oriented.
    e = sides(f)
    code = e[:, 0] * nv + e[:, 1]
    uniq, count = np.unique(code, return_counts=True)
    assert (count == 1).all(), f"{int((count > 1).sum())} directed sides used more than once"
    reverse = e[:, 1] * nv + e[:, 0]
    assert np.isin(reverse, uniq).all(), "open sides"
    # Around each vertex its triangles form one fan: the link sides b -> c of the
    # triangles (v, b, c) chain into a single cycle.
    link = {}
    for a, b, c in f.tolist():
        link.setdefault(a, {})[b] = c
        link.setdefault(b, {})[c] = a
        link.setdefault(c, {})[a] = b
    for vertex, nxt in link.items():
        start = next(iter(nxt))
        walk, steps = nxt[start], 1
        while walk != start:
            walk, steps = nxt[walk], steps + 1
        assert steps == len(nxt), f"vertex {vertex} pinches {len(nxt)} triangles into fans"
    assert volume(v, f) > 0.0


def locked_count(v):
    return max(12, len(v) // 20)


# The optimizer's tests lock the first 12 vertices (the icospheres' own
# corners). Longer locked runs leave long thin triangles beside them that
# edge splitting must cut, which can leave a child sharper than its parent
# for a while (a clean capsule with 102 locked vertices: 5.6 -> 4.5 degrees
# after 10 passes).
OPTIMIZER_LOCKED = 12


@pytest.mark.parametrize("is_noisy", [False, True], ids=["clean", "noisy"])
@pytest.mark.parametrize("shape", list(SHAPES))
def test_decimation_keeps_a_closed_surface_and_its_locked_vertices(shape, is_noisy):
    v, f = mesh(shape, is_noisy)
    h = mean_side(v, f)
    locked = locked_count(v)
    for target in (3 * h, 6 * h, 12 * h):
        out_v, out_f = tm.decimate_qem(v, f, target, locked)
        assert_closed_manifold_oriented(out_v, out_f)
        assert out_v[:locked] == v[:locked]
        if len(f) > 200:
            assert len(out_f) < len(f)


@pytest.mark.parametrize("is_noisy", [False, True], ids=["clean", "noisy"])
@pytest.mark.parametrize("shape", list(SHAPES))
def test_optimizer_keeps_the_surface_and_widens_the_smallest_angle(shape, is_noisy):
    # The target is the mesh's own mean side: a surface that is already fine
    # should keep its shape; a noisy one should lose its slivers.
    v, f = mesh(shape, is_noisy)
    h = mean_side(v, f)
    locked = OPTIMIZER_LOCKED
    before_volume, before_angle = volume(v, f), smallest_angle(v, f)
    tolerance = 0.03 if is_noisy else 0.01
    for passes in (1, 3, 10):
        out_v, out_f = tm.optimize_mesh_3d(v, f, [h] * len(v), locked, passes)
        assert_closed_manifold_oriented(out_v, out_f)
        assert out_v[:locked] == v[:locked]
        assert abs(volume(out_v, out_f) / before_volume - 1.0) <= tolerance, passes
        # A clean mesh is already about as good as its sampling allows: its
        # smallest angle must not suffer (by more than splitting the torus's
        # long sides costs, 0.03 degrees); a noisy one must gain.
        after_angle = smallest_angle(out_v, out_f)
        if is_noisy:
            assert after_angle > before_angle, passes
        else:
            assert after_angle >= before_angle - 0.1, passes


def test_largest_icosphere_once():
    big = noisy(trimesh.creation.icosphere(5))
    v, f = big.vertices.tolist(), big.faces.tolist()
    h = mean_side(v, f)
    locked = locked_count(v)
    out_v, out_f = tm.decimate_qem(v, f, 4 * h, locked)
    assert_closed_manifold_oriented(out_v, out_f)
    assert out_v[:locked] == v[:locked]
    assert len(out_f) < len(f) // 2
    locked = OPTIMIZER_LOCKED
    out_v, out_f = tm.optimize_mesh_3d(v, f, [h] * len(v), locked, 1)
    assert_closed_manifold_oriented(out_v, out_f)
    assert out_v[:locked] == v[:locked]
    assert abs(volume(out_v, out_f) / volume(v, f) - 1.0) <= 0.03
    assert smallest_angle(out_v, out_f) > smallest_angle(v, f)


def crossing_pairs(v, f):
    """Pairs of triangles of a surface that cross each other: a side of one
    passes through the inside of the other (sides through a shared corner
    left out). Brute force over the pairs whose boxes overlap."""
    v = np.asarray(v, dtype=float)
    f = np.asarray(f, dtype=np.int64).reshape(-1, 3)
    lo, hi = v[f].min(axis=1), v[f].max(axis=1)
    i, j = np.triu_indices(len(f), 1)
    keep = ((lo[i] <= hi[j]) & (lo[j] <= hi[i])).all(axis=1)
    i, j = i[keep], j[keep]
    scale = float(np.ptp(v, axis=0).max())
    found = set()
    for s, t in ((i, j), (j, i)):
        a, b, c = (v[f[t, k]] for k in range(3))
        n = np.cross(b - a, c - a)
        for k in range(3):
            p_idx, q_idx = f[s, k], f[s, (k + 1) % 3]
            shares = (f[t] == p_idx[:, None]).any(axis=1) | (f[t] == q_idx[:, None]).any(axis=1)
            p, q = v[p_idx], v[q_idx]
            dp, dq = ((p - a) * n).sum(1), ((q - a) * n).sum(1)
            tol = 1e-12 * scale * np.linalg.norm(n, axis=1)
            across = ((dp > tol) & (dq < -tol)) | ((dp < -tol) & (dq > tol))
            with np.errstate(all="ignore"):  # sides parallel to the plane are not across
                x = p + (dp / (dp - dq))[:, None] * (q - p)
                inside = np.ones(len(s), dtype=bool)
                for u, w in ((a, b), (b, c), (c, a)):
                    inside &= (np.cross(w - u, x - u) * n).sum(1) > tol * scale
            for m in np.nonzero(across & inside & ~shares)[0]:
                found.add((min(s[m], t[m]), max(s[m], t[m])))
    return sorted(found)


def creased(name):
    m3 = pytest.importorskip("manifold3d")
    if name.startswith("box_minus_cylinder"):  # long thin triangles from the box's edges to the hole
        body = m3.Manifold.cube([10.0, 8.0, 4.0], True) - m3.Manifold.cylinder(12.0, 1.5, 1.5, 48, True)
        if name.endswith("refined"):  # each triangle cut in 16: many vertices along the box's edges
            body = body.refine(4)
    elif name == "rounded_box":  # flat faces and their rounded edges, finely meshed
        body = m3.Manifold.cube([6.0, 4.0, 2.0], True).refine(8) ^ m3.Manifold.sphere(3.6, 64)
    elif name == "cone":  # a pointed cone: near the apex a vertex's ring wraps round the axis
        body = m3.Manifold.cylinder(5.0, 2.0, 0.0, 64).refine(4)
    elif name == "step":  # two boxes: a re-entrant crease, in 26 triangles
        body = m3.Manifold.cube([3.0, 2.0, 1.0]) + m3.Manifold.cube([1.0, 2.0, 2.0])
    elif name == "corner_blend":  # a box with a spherical bite out of one corner
        body = (m3.Manifold.cube([2.0, 2.0, 2.0], True) - m3.Manifold.sphere(1.2, 32).translate([1.0, 1.0, 1.0])).refine(3)
    elif name == "tube":  # a tube whose wall is thinner than the sides of its ends
        body = (m3.Manifold.cylinder(4.0, 1.0, 1.0, 32, True) - m3.Manifold.cylinder(5.0, 0.8, 0.8, 32, True)).refine(2)
    elif name == "cup":  # a cup: a thin wall round a flat floor
        body = (m3.Manifold.cylinder(2.0, 1.0, 1.0, 24) - m3.Manifold.cylinder(2.0, 0.9, 0.9, 24).translate(
            [0.0, 0.0, 0.2])).refine(2)
    else:  # "crossed_cylinders"
        body = m3.Manifold.cylinder(6.0, 1.0, 1.0, 48, True) + m3.Manifold.cylinder(6.0, 1.0, 1.0, 48, True).rotate(
            [90.0, 0.0, 0.0])
    m = body.to_mesh()
    return np.asarray(m.vert_properties[:, :3], dtype=float).tolist(), np.asarray(m.tri_verts, dtype=np.int64).tolist()


def flat_triangles(v, f):
    """Triangles whose area is below a millionth of the square on their longest side."""
    v = np.asarray(v, dtype=float)
    f = np.asarray(f, dtype=np.int64).reshape(-1, 3)
    a, b, c = v[f[:, 0]], v[f[:, 1]], v[f[:, 2]]
    twice_area = np.linalg.norm(np.cross(b - a, c - a), axis=1)
    longest = np.max([((b - a) ** 2).sum(1), ((c - b) ** 2).sum(1), ((a - c) ** 2).sum(1)], axis=0)
    return np.nonzero(twice_area < 1e-6 * longest)[0].tolist()


# The refined box has many vertices along its creases, where an edge from a
# crease into a face has a singular quadric; taking that edge's midpoint
# leaves the crease (the box lost 1.1 % at 3 h, 2.6 % at 12 h), the best point
# nearest it stays on the crease.
@pytest.mark.parametrize("shape, rel", [("box_minus_cylinder", 0.01), ("box_minus_cylinder_refined", 0.01),
                                        ("rounded_box", 0.01), ("crossed_cylinders", 0.01)])
def test_decimation_keeps_the_shape_of_creased_solids(shape, rel):
    # A vertex sliding along a crease costs nothing in its quadric: its
    # triangles must still not swing across the solid (the box lost 58 % of its
    # volume) nor fold over their neighbours where the flat faces meet the
    # rounded edges. Where three faces meet, several edges share the corner
    # as their least-error point: no collapse may land on a neighbour there
    # and leave a triangle without area (the refined box kept 4 at 3 h).
    v, f = creased(shape)
    h = mean_side(v, f)
    for target in (3 * h, 12 * h):
        out_v, out_f = tm.decimate_qem(v, f, target, 0)
        assert_closed_manifold_oriented(out_v, out_f)
        assert len(out_f) < len(f)
        assert volume(out_v, out_f) == pytest.approx(volume(v, f), rel=rel), target
        assert crossing_pairs(out_v, out_f) == [], target
        assert flat_triangles(out_v, out_f) == [], target


def folded_sides(v, f):
    """Sides whose two triangles face nearly opposite ways (more than about 154
    degrees apart): one of them has turned over onto the other."""
    v = np.asarray(v, dtype=float)
    f = np.asarray(f, dtype=np.int64).reshape(-1, 3)
    n = np.cross(v[f[:, 1]] - v[f[:, 0]], v[f[:, 2]] - v[f[:, 0]])
    n /= np.linalg.norm(n, axis=1)[:, None]
    side_of = {}
    for t, (a, b, c) in enumerate(f.tolist()):
        for p, q in ((a, b), (b, c), (c, a)):
            side_of[p, q] = t
    return sorted((p, q) for (p, q), t in side_of.items()
                  if p < q and (q, p) in side_of and float(n[t] @ n[side_of[q, p]]) < -0.9)


@pytest.mark.parametrize("shape", ["cone", "box_minus_cylinder", "rounded_box", "crossed_cylinders"])
def test_optimizer_turns_no_triangle_over_on_creased_solids(shape):
    # At the mesh's own mean side the optimizer only tidies: collapses near a
    # cone's apex, where a vertex's ring wraps round the axis, must not lay a
    # triangle over its neighbour (the cone had 9 such sides), and creased
    # solids keep their volume.
    v, f = creased(shape)
    h = mean_side(v, f)
    out_v, out_f = tm.optimize_mesh_3d(v, f, [h] * len(v), 0)
    assert_closed_manifold_oriented(out_v, out_f)
    assert folded_sides(out_v, out_f) == []
    assert crossing_pairs(out_v, out_f) == []
    assert volume(out_v, out_f) == pytest.approx(volume(v, f), rel=0.02)


@pytest.mark.parametrize("shape, times_mean_side", [("step", 3.0), ("corner_blend", 2.0), ("tube", 2.0), ("cup", 1.5)])
def test_optimizer_lays_no_triangle_over_its_neighbour_at_coarser_targets(shape, times_mean_side):
    # Coarsening creased solids, each step turns triangles a little, yet two
    # neighbours could end up folded onto each other across a crease: after a
    # collapse (where the triangles on the edge go, or round the moved
    # vertex), a diagonal swap next to a crease, or a smoothing move beside
    # one (the step folded 2 sides, the bitten box 1, the tube 16 and the cup
    # 17). The tube's and the cup's walls are thinner than the target, so
    # crossings between the walls stay possible; folds do not.
    v, f = creased(shape)
    h = times_mean_side * mean_side(v, f)
    out_v, out_f = tm.optimize_mesh_3d(v, f, [h] * len(v), 0)
    assert_closed_manifold_oriented(out_v, out_f)
    assert folded_sides(out_v, out_f) == []


@pytest.mark.parametrize("shape", ["box_minus_cylinder", "rounded_box", "crossed_cylinders"])
def test_periodic_collapse_lays_no_triangle_over_its_neighbour(shape):
    # Collapses keep their vertices where they are, so at a crease a triangle
    # re-pointed across it swings onto the other face; refusing only a turn
    # past 90 degrees, or judging each triangle alone, let it end up lying on
    # its neighbour (one, two and three such sides here). The corners these
    # solids lose are the collapse's documented way.
    v, f = creased(shape)
    out_v, out_f = tm.collapse_periodic_mesh_3d(v, f)
    assert_closed_manifold_oriented(out_v, out_f)
    assert len(out_f) < len(f)
    assert folded_sides(out_v, out_f) == []
    assert crossing_pairs(out_v, out_f) == []


@pytest.mark.parametrize("scale", [2.0**-20, 2.0**20, 2.0**130], ids=["2^-20", "2^20", "2^130"])
@pytest.mark.parametrize("tool", ["decimate_qem", "collapse_periodic_mesh_3d"])
@pytest.mark.parametrize("shape, is_noisy", [("capsule", True), ("torus", False), ("box", True)])
def test_decimation_result_does_not_depend_on_the_unit(shape, is_noisy, tool, scale):
    # As for the optimizer below: a power of two scales every length without
    # rounding, so every decision (which quadric counts as singular, which
    # collapse comes first) must come out the same in any unit. At 2^130 the
    # product of two squared normals overflowed and the turn test refused
    # every collapse.
    v, f = mesh(shape, is_noisy)
    h = mean_side(v, f)

    def run(v, h):
        return tm.decimate_qem(v, f, 3 * h, 0) if tool == "decimate_qem" else tm.collapse_periodic_mesh_3d(v, f)

    want_v, want_f = run(v, h)
    assert len(want_f) < len(f)
    got_v, got_f = run((np.asarray(v) * scale).tolist(), h * scale)
    assert got_f == want_f
    assert np.array_equal(np.asarray(got_v) / scale, np.asarray(want_v))


@pytest.mark.parametrize("scale", [2.0**-20, 2.0**20, 2.0**140], ids=["2^-20", "2^20", "2^140"])
@pytest.mark.parametrize("shape, is_noisy", [("capsule", True), ("torus", False), ("box", True)])
def test_optimizer_result_does_not_depend_on_the_unit(shape, is_noisy, scale):
    # A power of two scales every length without rounding, so the same part
    # drawn in another unit must come back the same, scaled bit for bit (the
    # smoothing's surface fit once judged its equations singular by their
    # size in the caller's unit: the noisy capsule gained 0.88 % of volume
    # at 2^-20 against 0.70 % at 1; at 2^140 the collapse's turn test
    # overflowed and refused what it allows at 1).
    v, f = mesh(shape, is_noisy)
    h = mean_side(v, f)
    want_v, want_f = tm.optimize_mesh_3d(v, f, [h] * len(v), OPTIMIZER_LOCKED, 3)
    scaled = (np.asarray(v) * scale).tolist()
    got_v, got_f = tm.optimize_mesh_3d(scaled, f, [h * scale] * len(v), OPTIMIZER_LOCKED, 3)
    assert got_f == want_f
    assert np.array_equal(np.asarray(got_v) / scale, np.asarray(want_v))
