"""The 3-D surface optimizer seen from Python: argument forms, the
per-vertex length check, and results on small surfaces."""
import copy

import numpy as np
import pytest

import tarnwick_mesher as tm

# A flat patch whose only free vertices, 4 and 6, are 0.1 apart inside an
# open rim; vertex 8 is unused.
PATCH_V = [[-2, 1, 0], [-2, -1, 0], [2, -1, 0], [2, 1, 0], [-0.05, 0, 0],
           [0, 1, 0], [0.05, 0, 0], [0, -1, 0], [9, 9, 9]]
PATCH_T = [[4, 6, 5], [4, 5, 0], [4, 0, 1], [4, 1, 7], [6, 4, 7], [6, 7, 2], [6, 2, 3], [6, 3, 5]]
PATCH_H = [2.0] * 9


def raises_internal(fn, *args, **kwargs):
    with pytest.raises(BaseException) as info:
        fn(*args, **kwargs)
    assert not isinstance(info.value, Exception), repr(info.value)


def test_short_edge_collapses_and_unused_vertices_go():
    v, t = tm.optimize_mesh_3d(PATCH_V, PATCH_T, PATCH_H, 0)
    assert v == [[-2.0, 1.0, 0.0], [-2.0, -1.0, 0.0], [2.0, -1.0, 0.0], [2.0, 1.0, 0.0],
                 [0.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, -1.0, 0.0]]
    assert t == [[4, 5, 0], [4, 0, 1], [4, 1, 6], [4, 6, 2], [4, 2, 3], [4, 3, 5]]
    # Array and tuple inputs give the same; the inputs are left alone.
    args = (copy.deepcopy(PATCH_V), copy.deepcopy(PATCH_T), list(PATCH_H))
    assert tm.optimize_mesh_3d(np.array(PATCH_V, dtype=float), np.array(PATCH_T), np.array(PATCH_H), 0) == (v, t)
    assert tm.optimize_mesh_3d(*args, 0) == (v, t)
    assert args == (PATCH_V, PATCH_T, PATCH_H)


def grid(n, h):
    """An open n x n grid of squares cut along one diagonal, z = 0."""
    v = [[float(i), float(j), 0.0] for j in range(n + 1) for i in range(n + 1)]
    t = []
    for j in range(n):
        for i in range(n):
            a = j * (n + 1) + i
            t += [[a, a + 1, a + n + 2], [a, a + n + 2, a + n + 1]]
    return v, t, [h] * len(v)


def test_defaults_and_keywords():
    # Every pass splits up to twenty of the interior edges, so each pass shows.
    v, t, h = grid(6, 0.3)
    base = tm.optimize_mesh_3d(v, t, h, 0)
    assert base == tm.optimize_mesh_3d(v, t, h, 0, 3, 0.3)
    assert base == tm.optimize_mesh_3d(vertices=v, triangles=t, target_h=h, num_boundary_vertices=0,
                                       collapse_ratio=0.3, passes=3)
    assert base != tm.optimize_mesh_3d(v, t, h, 0, 2)
    assert base != tm.optimize_mesh_3d(v, t, h, 0, 4)
    # The default ratio merges the patch's 0.1 edge; a ratio of 0.04 does not,
    # nor does 0, which only collapses zero-length edges.
    assert len(tm.optimize_mesh_3d(PATCH_V, PATCH_T, PATCH_H, 0)[0]) == 7
    for ratio in (0.04, 0.0):
        assert len(tm.optimize_mesh_3d(PATCH_V, PATCH_T, PATCH_H, 0, collapse_ratio=ratio)[0]) == 8
    # Locked vertices keep their coordinates.
    locked = tm.optimize_mesh_3d(PATCH_V, PATCH_T, PATCH_H, 5)
    assert locked[0][:5] == [[float(c) for c in p] for p in PATCH_V[:5]]


@pytest.mark.parametrize(
    "tris, passes",
    [
        ([[0, 1, 2], [0, 2, 3], [3, 2, 4]], 3),
        (PATCH_T, 0),
        ([[0, 1, 99]], 3),  # not looked at with fewer than 4 triangles
    ],
)
def test_too_little_to_do_returns_the_input(tris, passes):
    v, t = tm.optimize_mesh_3d(PATCH_V, tris, PATCH_H, 0, passes)
    assert v == [[float(c) for c in p] for p in PATCH_V]
    assert t == tris


@pytest.mark.parametrize("n_h, n_v", [(9, 10), (11, 10), (0, 3)])
def test_target_h_must_match_vertices(n_h, n_v):
    v = [[float(i), 0.0, 0.0] for i in range(n_v)]
    with pytest.raises(ValueError) as info:
        tm.optimize_mesh_3d(v, [[0, 1, 2]], [1.0] * n_h, 0)
    assert str(info.value) == f"target_h length ({n_h}) must match vertices length ({n_v})"


@pytest.mark.parametrize(
    "kwargs, error",
    [
        (dict(num_boundary_vertices=-1), OverflowError),
        (dict(passes=-1), OverflowError),
        (dict(passes=None), TypeError),
        (dict(collapse_ratio="0.3"), TypeError),
        (dict(target_h=[1.0, None]), TypeError),
    ],
)
def test_conversion_errors_come_before_the_length_check(kwargs, error):
    args = dict(vertices=PATCH_V, triangles=PATCH_T, target_h=[1.0], num_boundary_vertices=0)
    args.update(kwargs)
    with pytest.raises(error):
        tm.optimize_mesh_3d(**args)


def test_missing_or_extra_arguments():
    with pytest.raises(TypeError):
        tm.optimize_mesh_3d(PATCH_V, PATCH_T, PATCH_H)
    with pytest.raises(TypeError):
        tm.optimize_mesh_3d(PATCH_V, PATCH_T, PATCH_H, 0, 3, 0.3, 1)


def test_corner_out_of_range_is_an_internal_failure():
    raises_internal(tm.optimize_mesh_3d, PATCH_V, PATCH_T + [[4, 6, 9]], PATCH_H, 0)


def test_nan_coordinates_and_lengths_are_survived():
    nan = float("nan")
    v = [list(p) for p in PATCH_V]
    v[6] = [nan, 0.0, 0.0]
    h = list(PATCH_H)
    h[4] = nan
    out_v, out_t = tm.optimize_mesh_3d(v, PATCH_T, h, 0)
    assert all(0 <= c < len(out_v) for tri in out_t for c in tri)
    # The rim keeps its exact coordinates.
    for p in PATCH_V[:4]:
        assert [float(c) for c in p] in out_v
