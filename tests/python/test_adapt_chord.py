"""Chord refinement of face meshes, chordal offsets and mesh compaction, seen
from Python."""
import math

import numpy as np
import pytest

import tarnwick_mesher as tm

SQUARE_UV = [[0.0, 0.0], [2.0, 0.0], [0.0, 2.0], [2.0, 2.0]]
SQUARE = [[0, 1, 2], [2, 1, 3]]


def raises_internal(fn, *args):
    with pytest.raises(BaseException) as info:
        fn(*args)
    assert not isinstance(info.value, Exception), repr(info.value)


def paraboloid(uv):
    u, v = uv
    return [u, v, u * u + v * v]


def signed_area(uv, t):
    (ax, ay), (bx, by), (cx, cy) = (uv[i] for i in t)
    return 0.5 * ((bx - ax) * (cy - ay) - (by - ay) * (cx - ax))


def test_edges_in_order_of_first_sight_with_midpoints():
    keys, mids = tm.chord_refine_edges(SQUARE_UV, SQUARE)
    assert keys == [[0, 1], [1, 2], [0, 2], [1, 3], [2, 3]]
    assert mids == [[1.0, 0.0], [1.0, 1.0], [0.0, 1.0], [2.0, 1.0], [1.0, 2.0]]
    assert tm.chord_refine_edges(SQUARE_UV, SQUARE, 0) == (keys, mids)
    assert tm.chord_refine_edges(verts_uv=np.array(SQUARE_UV), tris=np.array(SQUARE), n_boundary_verts=0) == (keys, mids)


@pytest.mark.parametrize(
    "n_boundary, keys",
    [
        (2, [[1, 2], [0, 2], [1, 3], [2, 3]]),
        (3, [[1, 3], [2, 3]]),
        (4, []),
        (2**64 - 1, []),
    ],
)
def test_edges_between_boundary_vertices_are_left_out(n_boundary, keys):
    assert tm.chord_refine_edges(SQUARE_UV, SQUARE, n_boundary)[0] == keys


def test_refinement_dialogue_meets_the_tolerance():
    """Edges, surface evaluation and splits, repeated until nothing splits:
    afterwards every chord lies within the tolerance of the surface, and the
    mesh still covers the square with counter-clockwise triangles."""
    uv, tris = SQUARE_UV, SQUARE
    xyz = [paraboloid(p) for p in uv]
    tol = 0.01
    for _ in range(30):
        keys, mids = tm.chord_refine_edges(uv, tris)
        surface = [paraboloid(m) for m in mids]
        new_uv, new_xyz, new_tris = tm.chord_refine_split(uv, xyz, tris, keys, surface, tol)
        if len(new_uv) == len(uv):
            assert (new_uv, new_xyz, new_tris) == (uv, xyz, tris)
            break
        uv, xyz, tris = new_uv, new_xyz, new_tris
    else:
        pytest.fail("refinement did not settle")
    assert len(uv) > 4
    assert all(signed_area(uv, t) > 0 for t in tris)
    assert math.isclose(sum(signed_area(uv, t) for t in tris), 4.0)
    for a, b in tm.chord_refine_edges(uv, tris)[0]:
        chord_mid = [(p + q) / 2 for p, q in zip(xyz[a], xyz[b])]
        on_surface = paraboloid([(p + q) / 2 for p, q in zip(uv[a], uv[b])])
        assert math.dist(chord_mid, on_surface) <= tol
    # Each split edge got its surface point as the new vertex.
    assert all(p == paraboloid(q) for p, q in zip(xyz, uv))


def test_split_leaves_its_arguments_alone_and_returns_new_lists():
    uv = [[0.0, 0.0], [4.0, 0.0], [0.0, 4.0]]
    xyz = [[0.0, 0.0, 0.0], [4.0, 0.0, 0.0], [0.0, 4.0, 0.0]]
    tris = [[0, 1, 2]]
    keys = [[0, 1], [1, 2], [0, 2]]
    surface = [[2.0, 0.0, 1.0], [2.0, 2.0, 1.0], [0.0, 2.0, 1.0]]
    out_uv, out_xyz, out_tris = tm.chord_refine_split(uv, xyz, tris, keys, surface, 0.5)
    assert uv == [[0.0, 0.0], [4.0, 0.0], [0.0, 4.0]] and tris == [[0, 1, 2]]
    assert out_uv == uv + [[2.0, 0.0], [2.0, 2.0], [0.0, 2.0]]
    assert out_xyz == xyz + surface
    assert out_tris == [[0, 3, 5], [3, 1, 4], [5, 4, 2], [3, 4, 5]]
    # Unsplit: equal values, new objects.
    same = tm.chord_refine_split(uv, xyz, tris, keys, surface, 1.0)
    assert same == (uv, xyz, tris) and same[0] is not uv and same[2][0] is not tris[0]


@pytest.mark.parametrize(
    "keys, surface",
    [
        ([[0, 3]], [[0, 0, 9]]),  # key past the 3-D points
        ([[0, 1], [1, 2]], [[2, 0, 9]]),  # fewer surface points than keys
        ([[0, 1]], []),
    ],
)
def test_split_bad_keys_are_internal_failures(keys, surface):
    uv = [[0, 0], [4, 0], [0, 4]]
    xyz = [[0, 0, 0], [4, 0, 0], [0, 4, 0]]
    raises_internal(tm.chord_refine_split, uv, xyz, [[0, 1, 2]], keys, surface, -1.0)


@pytest.mark.parametrize(
    "fn, args",
    [
        (tm.chord_refine_edges, (SQUARE_UV, [[0, 1, 2], [0, 1, 4]])),
        (tm.chord_refine_edges, (SQUARE_UV, [[0, 1, 7]], 2)),
        (tm.compact_mesh, ([[0, 0, 0]] * 3, [[0, 1, 3]])),
    ],
)
def test_triangle_index_past_the_points_is_an_internal_failure(fn, args):
    raises_internal(fn, *args)


@pytest.mark.parametrize(
    "fn, args, exc, name",
    [
        (tm.chord_refine_edges, (SQUARE_UV, [[0, -1, 2]]), OverflowError, "tris"),
        (tm.chord_refine_edges, (SQUARE_UV, SQUARE, -1), OverflowError, "n_boundary_verts"),
        (tm.chord_refine_edges, ([[0, 0, 0]], SQUARE), ValueError, "^expected a sequence of length 2"),
        (tm.chord_refine_split, ([], [], [], [[0, 1, 2]], [], 0.1), ValueError, "^expected a sequence of length 2"),
        (tm.chord_refine_split, ([], [], [], [(0, 1.5)], [], 0.1), TypeError, "edge_keys"),
        (tm.chord_refine_split, ([], [], [], [], [], None), TypeError, "chord_tol"),
        (tm.apply_chordal_offsets, ([], ["x"], []), TypeError, "offsets"),
        (tm.compact_mesh, ([], "abc"), TypeError, "triangles"),
    ],
)
def test_conversion_errors(fn, args, exc, name):
    with pytest.raises(exc, match=name):
        fn(*args)


def test_chordal_offsets():
    verts = [[float(i), 0.0, 0.0] for i in range(10)]
    out = tm.apply_chordal_offsets(verts, [2.0, 0.0, -1.0, math.nan], np.tile([0.0, 0.5, 1.0], (6, 1)))
    assert out == [[0.0, 1.0, 2.0]] + verts[1:]
    assert out is not verts and verts[0] == [0.0, 0.0, 0.0]


def test_compact_mesh():
    verts = np.arange(30, dtype=float).reshape(10, 3)
    v, t = tm.compact_mesh(verts, np.array([[7, 2, 9]]))
    assert v == [verts[2].tolist(), verts[7].tolist(), verts[9].tolist()]
    assert t == [[1, 0, 2]]
    assert tm.compact_mesh(verts, []) == ([], [])
