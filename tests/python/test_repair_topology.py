"""Topology cleanup, seam stitching, winding repair, volumes, edge-length
refinement and the parameter-space helpers, seen from Python."""
import math
import random

import numpy as np
import pytest

import tarnwick_mesher as tm

try:
    import trimesh
except ImportError:  # the cross-checks need it; everything else does not
    trimesh = None

needs_trimesh = pytest.mark.skipif(trimesh is None, reason="trimesh is not installed")

TETRA_V = [[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]]
TETRA = [[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]]  # closed, outward


def raises_internal(fn, *args):
    with pytest.raises(BaseException) as info:
        fn(*args)
    assert not isinstance(info.value, Exception), repr(info.value)


def box(lo, hi, base=0):
    """An outward-wound box: 8 vertices, 12 triangles (indices from `base`)."""
    v = [[hi[0] if k & 1 else lo[0], hi[1] if k & 2 else lo[1], hi[2] if k & 4 else lo[2]] for k in range(8)]
    quads = [(0, 2, 6, 4), (1, 5, 7, 3), (0, 4, 5, 1), (2, 3, 7, 6), (0, 1, 3, 2), (4, 6, 7, 5)]
    t = []
    for a, b, c, d in quads:
        t += [[base + a, base + c, base + b], [base + a, base + d, base + c]]
    return v, t


def signed_volume(v, tris):
    v = np.asarray(v, dtype=float)
    t = np.asarray(tris, dtype=np.int64).reshape(-1, 3)
    if len(t) == 0:
        return 0.0
    return float(np.einsum("ij,ij->i", v[t[:, 0]], np.cross(v[t[:, 1]], v[t[:, 2]])).sum() / 6)


def shuffled(tris, seed):
    rng = random.Random(seed)
    return [[a, c, b] if rng.random() < 0.5 else [a, b, c] for a, b, c in tris]


def consistent(tris):
    """Every directed side once, and its reverse once."""
    sides = {}
    for t in tris:
        for k in range(3):
            e = (t[k], t[(k + 1) % 3])
            sides[e] = sides.get(e, 0) + 1
    return all(n == 1 and sides.get((b, a)) == 1 for (a, b), n in sides.items())


# ---- census, holes, open edges, cleanup --------------------------------------

@pytest.mark.parametrize("tris, expect", [
    ([], ([], 0, 0)),
    ([[0, 1, 2]], ([0, 1, 2], 3, 3)),
    (TETRA, ([], 0, 6)),
    ([[0, 1, 2], [0, 1, 2]], ([], 0, 3)),
    (np.array([[0, 1, 2]], dtype=np.int64), ([0, 1, 2], 3, 3)),
])
def test_boundary_census(tris, expect):
    assert tm.boundary_census(tris) == expect


def test_fill_boundary_holes_cases():
    assert tm.fill_boundary_holes([], [[0, 1, 2]]) == [[0, 1, 2]]
    three = TETRA[:3]
    for verts in (TETRA_V, []):
        assert tm.fill_boundary_holes(verts, three) == three + [[1, 2, 3]]


def test_close_open_edges_cases():
    out = tm.close_open_edges(TETRA_V, TETRA[:3])
    assert out[:3] == TETRA[:3] and len(out) == 4
    assert sorted(out[3]) == [1, 2, 3]
    assert tm.boundary_census(out)[1] == 0
    assert tm.close_open_edges(TETRA_V, TETRA + [[2, 1, 0]]) == TETRA
    # A closable edge through a vertex past the list is an internal failure.
    raises_internal(tm.close_open_edges, TETRA_V, [[0, 2, 1], [0, 1, 7], [0, 7, 2]])


def test_cleanup_non_manifold_cases():
    t = [[0, 1, 2], [1, 0, 3], [0, 1, 4]]
    small = [[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, -1, 0], [0, 0, 0.5]]
    equal = [[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, -1, 0], [0, 0, 1]]
    assert tm.cleanup_non_manifold(small, t) == [[0, 1, 2], [1, 0, 3]]
    assert tm.cleanup_non_manifold(equal, t) == [[0, 1, 2], [1, 0, 3]]
    assert tm.cleanup_non_manifold([], []) == []
    assert tm.cleanup_non_manifold(TETRA_V, TETRA) == TETRA


def test_stitch_non_manifold_seams():
    v = [[0, 0, 0], [1, 0, 0], [0.5, 0.5, 0], [0.55, 0.4, 0], [0.5, -0.5, 0], [0.45, -0.4, 0]]
    t = [[0, 1, 2], [1, 0, 4], [0, 1, 3], [1, 0, 5]]
    out = tm.stitch_non_manifold_seams(v, t)
    assert out == [[0, 1, 3], [1, 0, 5], [1, 2, 3], [2, 0, 3], [0, 4, 5], [4, 1, 5]]
    assert tm.stitch_non_manifold_seams([], []) == []
    assert tm.stitch_non_manifold_seams([], [[0, 1, 2], [2, 1, 0]]) == [[0, 1, 2], [2, 1, 0]]


# ---- windings and volumes ----------------------------------------------------

def edge_uses(tris):
    uses = {}
    for t in tris:
        for a, b in ((t[0], t[1]), (t[1], t[2]), (t[2], t[0])):
            k = (min(a, b), max(a, b))
            uses[k] = uses.get(k, 0) + 1
    return uses


def test_stitch_examines_only_the_two_closest_pairs():
    # Edge (0, 1) carries four triangles with the opposite vertices 2, 4, 6
    # and 7. The two closest pairs, (6, 7) and (2, 7), are both within |AB|^2
    # and insert 7 into the triangle (1, 0, 2) only; the third pair (4, 7)
    # is within it too but is never examined, so 4 splits nothing.
    v = [[0, 1, 0], [2, 2, 0], [1, 0, 0], [2, 1, 0], [1.5, 1.5, 0], [0, 0, 0], [0, 1.5, 0], [0.5, 1, 0]]
    t = [[1, 0, 2], [1, 0, 4], [0, 1, 6], [0, 1, 7], [3, 7, 6]]
    assert tm.stitch_non_manifold_seams(v, t) == [
        [1, 0, 4], [0, 1, 6], [0, 1, 7], [3, 7, 6], [0, 2, 7], [2, 1, 7]]


def test_stitch_stops_after_three_splitting_passes():
    # Every pass splits and leaves new four-triangle edges behind; after the
    # third the list is returned as it stands, although (1, 3) and (1, 5)
    # still carry four triangles and a fourth pass would split again.
    v = [[2, 1, 0], [1, 1, 0], [1, 0, 0], [1.5, 1, 0], [0, 0, 0], [0.5, 0.5, 0], [0, 0.5, 0], [0.5, 1, 0]]
    t = [[1, 0, 6], [1, 0, 7], [0, 1, 2], [1, 0, 5], [0, 5, 2], [6, 1, 4], [1, 5, 3]]
    out = tm.stitch_non_manifold_seams(v, t)
    assert out == [[1, 0, 7], [1, 0, 5], [0, 5, 2], [1, 5, 3], [6, 1, 5], [1, 4, 5], [4, 6, 5], [1, 0, 3],
                   [0, 6, 3], [6, 1, 3], [1, 2, 3], [2, 0, 3]]
    assert sorted(k for k, n in edge_uses(out).items() if n == 4) == [(1, 3), (1, 5)]
    assert tm.stitch_non_manifold_seams(v, out) != out


def test_fix_normals_bfs_cube():
    v, t = box([0, 0, 0], [1, 1, 1])
    assert signed_volume(v, t) == pytest.approx(1.0)  # the helper's box is outward
    for seed in range(4):
        mixed = shuffled(t, seed)
        out = tm.fix_normals_bfs(v, {7: {3: mixed[:5], 1: mixed[5:]}})
        assert list(out) == [7] and sorted(out[7]) == [1, 3]
        for fid, lst in ((3, mixed[:5]), (1, mixed[5:])):
            for a, b in zip(lst, out[7][fid]):
                assert b == a or b == [a[0], a[2], a[1]]
        flat = out[7][1] + out[7][3]
        assert consistent(flat)
        assert signed_volume(v, flat) > 0
    inside_out = [[a, c, b] for a, b, c in t]
    out = tm.fix_normals_bfs(v, {0: {0: inside_out}})
    assert out[0][0] == t


def test_fix_normals_bfs_box_in_box():
    vo, to = box([0, 0, 0], [4, 4, 4])
    vi, ti = box([1, 1, 1], [2, 2, 2], base=8)
    vs, ts = box([10, 0, 0], [11, 1, 1], base=16)
    v = vo + vi + vs
    for seed in range(4):
        out = tm.fix_normals_bfs(v, {1: {0: shuffled(to, seed), 1: shuffled(ti, seed + 9), 2: shuffled(ts, seed)}})
        assert signed_volume(v, out[1][0]) > 0
        assert signed_volume(v, out[1][1]) < 0
        assert signed_volume(v, out[1][2]) > 0
    out = tm.fix_normals_bfs(v, {1: {0: [], 5: []}, 2: {0: [], 4: to}})
    assert out == {1: {}, 2: {0: [], 4: to}}


def test_fix_normals_bfs_argument_forms():
    with pytest.raises(TypeError, match="triangles_by_solid_by_face"):
        tm.fix_normals_bfs(TETRA_V, [])
    with pytest.raises(TypeError):
        tm.fix_normals_bfs(TETRA_V, {0: [[0, 1, 2]]})
    with pytest.raises(OverflowError):
        tm.fix_normals_bfs(TETRA_V, {-1: {0: TETRA}})
    raises_internal(tm.fix_normals_bfs, TETRA_V, {0: {0: [[0, 1, 9]]}})


@pytest.mark.parametrize("boxes, expect", [
    ([([0, 0, 0], [2, 2, 2])], 8.0),
    ([([0, 0, 0], [2, 2, 2]), ([0.5, 0.5, 0.5], [1.5, 1.5, 1.5])], 7.0),
    ([([0, 0, 0], [1, 1, 1]), ([3, 0, 0], [4, 1, 1])], 2.0),
    ([([0, 0, 0], [2, 2, 2]), ([0, 0, 0], [2, 2, 2])], 16.0),
])
def test_surface_enclosed_volume_boxes(boxes, expect):
    v, t = [], []
    for lo, hi in boxes:
        bv, bt = box(lo, hi, base=len(v))
        v += bv
        t += bt
    for seed in range(3):
        assert tm.surface_enclosed_volume(v, shuffled(t, seed)) == pytest.approx(expect, rel=1e-12)


def test_volume_edges():
    assert tm.surface_enclosed_volume([], []) == 0.0
    none = tm.tet_mesh_volume(TETRA_V, [])
    assert none == 0.0 and math.copysign(1.0, none) == -1.0
    assert tm.tet_mesh_volume(TETRA_V, [[0, 1, 2, 3]]) == tm.tet_mesh_volume(TETRA_V, [[0, 2, 1, 3]])
    assert tm.tet_mesh_volume(TETRA_V, [[0, 1, 2, 3]]) == pytest.approx(1 / 6)
    raises_internal(tm.tet_mesh_volume, TETRA_V, [[0, 1, 2, 4]])
    raises_internal(tm.surface_enclosed_volume, TETRA_V, [[0, 1, 9]])


def trimesh_shapes():
    c = trimesh.creation
    return [
        c.box(extents=[1.0, 2.0, 3.0]),
        c.icosphere(subdivisions=3, radius=1.5),
        c.cylinder(radius=0.7, height=2.0, sections=40),
        c.capsule(height=1.0, radius=0.5),
        c.torus(major_radius=2.0, minor_radius=0.5),
        c.annulus(r_min=0.5, r_max=1.0, height=1.0),
    ]


@needs_trimesh
def test_enclosed_volume_matches_trimesh():
    for k, mesh in enumerate(trimesh_shapes()):
        assert mesh.is_watertight
        v = mesh.vertices.tolist()
        t = shuffled(mesh.faces.tolist(), k)
        assert tm.surface_enclosed_volume(v, t) == pytest.approx(abs(mesh.volume), rel=1e-9)
        # NumPy arrays in take the same path as lists.
        assert tm.surface_enclosed_volume(mesh.vertices, mesh.faces) == pytest.approx(abs(mesh.volume), rel=1e-9)
    # A hollow ball: an outer and an inner sphere in one list.
    outer = trimesh.creation.icosphere(subdivisions=3, radius=2.0)
    inner = trimesh.creation.icosphere(subdivisions=2, radius=1.0)
    v = np.vstack([outer.vertices, inner.vertices])
    t = np.vstack([outer.faces, inner.faces + len(outer.vertices)])
    assert tm.surface_enclosed_volume(v, t) == pytest.approx(outer.volume - inner.volume, rel=1e-9)


@needs_trimesh
def test_fix_normals_bfs_matches_trimesh_orientation():
    for k, mesh in enumerate(trimesh_shapes()):
        mixed = shuffled(mesh.faces.tolist(), 100 + k)
        out = tm.fix_normals_bfs(mesh.vertices, {0: {0: mixed}})
        fixed = trimesh.Trimesh(mesh.vertices, out[0][0], process=False)
        assert fixed.is_winding_consistent
        assert fixed.volume > 0
        assert fixed.volume == pytest.approx(abs(mesh.volume), rel=1e-9)
    # Hollow ball with both shells shuffled: outer out, inner in.
    outer = trimesh.creation.icosphere(subdivisions=2, radius=2.0)
    inner = trimesh.creation.icosphere(subdivisions=2, radius=1.0)
    inner.apply_translation([0.2, -0.1, 0.05])
    v = np.vstack([outer.vertices, inner.vertices])
    n = len(outer.vertices)
    out = tm.fix_normals_bfs(v, {3: {0: shuffled(outer.faces.tolist(), 1),
                                     1: shuffled((inner.faces + n).tolist(), 2)}})
    o = trimesh.Trimesh(v, out[3][0], process=False)
    i = trimesh.Trimesh(v, out[3][1], process=False)
    assert o.is_winding_consistent and i.is_winding_consistent
    assert o.volume > 0 and i.volume < 0


# ---- edge-length refinement --------------------------------------------------

def test_refine_worked_examples():
    v, t = tm.refine_surface_to_edge_length([[0, 0, 0], [2, 0, 0], [0, 2, 0]], [[0, 1, 2]], 1.5)
    assert v[3:] == [[1, 0, 0], [1, 1, 0], [0, 1, 0]]
    assert t == [[0, 3, 5], [3, 1, 4], [5, 4, 2], [3, 4, 5]]
    v, t = tm.refine_surface_to_edge_length([[0, 0, 0], [2, 0, 0], [2, 1, 0]], [[0, 1, 2]], 1.5)
    assert v[3:] == [[1, 0, 0], [1, 0.5, 0]]
    assert t == [[0, 3, 4], [3, 1, 2], [3, 2, 4]]
    # Nothing long: the input comes back.
    assert tm.refine_surface_to_edge_length(TETRA_V, TETRA, 2.0) == (TETRA_V, TETRA)
    assert tm.refine_surface_to_edge_length(TETRA_V, TETRA, float("nan")) == (TETRA_V, TETRA)


def test_refine_boundary_aware():
    v = [[0, 0, 0], [2, 0, 0], [0, 2, 0], [2, 2, 0]]
    t = [[0, 1, 2], [2, 1, 3]]
    plain = tm.refine_surface_to_edge_length(v, t, 1.5)
    v2, t2, ids = tm.refine_surface_to_edge_length_boundary_aware(v, t, [7, 9], 1.5, [])
    assert (v2, t2) == plain and ids == [7] * 4 + [9] * 4
    # Pairs in either order and repeated name one edge.
    a = tm.refine_surface_to_edge_length_boundary_aware(v, t, [7, 9], 1.5, [[2, 1], [1, 2], (1, 2)])
    b = tm.refine_surface_to_edge_length_boundary_aware(v, t, [7, 9], 1.5, [[1, 2]])
    assert a == b
    assert [1.0, 1.0, 0.0] in plain[0] and [1.0, 1.0, 0.0] not in a[0]
    with pytest.raises(ValueError) as info:
        tm.refine_surface_to_edge_length_boundary_aware(v, t + [[0, 1, 3]], [7, 9], 1.5, [])
    assert str(info.value) == "face_ids length (2) must match triangles length (3)"


def test_refine_growth_is_capped():
    # A zero limit splits every edge in every pass: 5.4 million triangles
    # would become 21.6 million in the first pass, past the documented cap.
    v, t = box([0, 0, 0], [1, 1, 1])
    many = np.tile(np.array(t, dtype=np.int64), (450_000, 1))
    with pytest.raises(MemoryError, match="limit of 20000000"):
        tm.refine_surface_to_edge_length(v, many, 0.0)
    with pytest.raises(MemoryError, match="limit of 20000000"):
        tm.refine_surface_to_edge_length_boundary_aware(v, many, np.zeros(len(many), dtype=np.int64), 0.0, [])


# ---- parameter-space helpers -------------------------------------------------

def test_fill_missing_uvs():
    nan = float("nan")
    uvs, filled = tm.fill_missing_uvs([[0, 1, 2]], [(0, 0), (nan, nan), (2, 0)], 3)
    assert uvs == [[0, 0], [1, 0], [2, 0]] and filled == [1]
    uvs, filled = tm.fill_missing_uvs([], [(0, 0), (1, 1)], 1)
    assert uvs == [[0, 0]] and filled == []
    uvs, filled = tm.fill_missing_uvs([[0, 1, 2]], [(nan, 5.0)], 3)
    assert math.isnan(uvs[0][0]) and uvs[0][1] == 5.0 and filled == []
    with pytest.raises(MemoryError, match="n_verts"):
        tm.fill_missing_uvs([], [], 2**64 - 1)


def test_add_multi_ring_pole_fan():
    verts, tris = [[0.0, 0.0]], [[0, 0, 0]]
    row = [(0.0, 100), (0.5, 101), (1.0, 102)]
    v_up, t_up = tm.add_multi_ring_pole_fan(verts, tris, row, 0.0, 1.0, 1.0, 0.0, True)
    v_dn, t_dn = tm.add_multi_ring_pole_fan(verts, tris, row, 0.0, 1.0, 1.0, 0.0, False)
    assert verts == [[0.0, 0.0]] and tris == [[0, 0, 0]]  # inputs untouched
    assert len(v_up) == 1 + 7 and len(t_up) == 1 + 10
    assert v_up[7] == [0.5, 1.0] and v_up == v_dn
    assert t_up[1:4] == [[7, 1, 2], [7, 2, 3], [1, 4, 5]]
    for a, b in zip(t_up[1:], t_dn[1:]):
        assert sorted(a) == sorted(b) and a != b  # same triangle, opposite winding
        assert b in ([a[0], a[2], a[1]], [a[1], a[0], a[2]], [a[2], a[1], a[0]])
    assert tm.add_multi_ring_pole_fan([], [], [(0.3, 4)], 1.0, 3.0, -1.0, 0.0, False) == ([[2.0, -1.0]], [])
    with pytest.raises(TypeError):
        tm.add_multi_ring_pole_fan([], [], [[0.0, 1], [1.0, 2]], 0.0, 1.0, 0.0, 1.0, True)


def test_interp_grid_bilinear():
    g = [i + 10.0 * j for j in range(3) for i in range(3)]
    out = tm.interp_grid_bilinear([(0, 0), (2, 4), (1, 2), (-5, 9)], g, 3, 0, 2, 0, 4)
    assert out[:2] == [g[0], g[8]]
    assert out[2] == pytest.approx(11.0) and out[3] == 20.0
    assert tm.interp_grid_bilinear([(0.3, 7)], [4.5], 1, 0, 1, 0, 1) == [4.5]
    raises_internal(tm.interp_grid_bilinear, [(0.5, 0.5)], [1.0], 0, 0, 1, 0, 1)
    raises_internal(tm.interp_grid_bilinear, [(0.5, 0.5)], [1.0, 2.0], 2, 0, 1, 0, 1)
    raises_internal(tm.interp_grid_bilinear, [(1, 1)], [1.0], 2**64 - 1, 0, 1, 0, 1)


def test_collect_wire_uv():
    fwd = [[(0, 0), (1, 0)], [(1, 0), (1, 1)]]
    assert tm.collect_wire_uv(fwd, [False, False]) == [[0, 0], [1, 0], [1, 1]]
    assert tm.collect_wire_uv([fwd[0], [(1, 1), (1, 0)]], [False, True]) == [[0, 0], [1, 0], [1, 1]]
    closed = fwd + [[(1, 1), (0, 0)]]
    assert tm.collect_wire_uv(closed, [False, False, False]) == [[0, 0], [1, 0], [1, 1]]
    assert tm.collect_wire_uv(closed, [False, False]) == [[0, 0], [1, 0], [1, 1]]
    assert tm.collect_wire_uv(closed, np.array([False, False, False])) == [[0, 0], [1, 0], [1, 1]]
    with pytest.raises(TypeError, match="reversed"):
        tm.collect_wire_uv(fwd, [0, 1])
