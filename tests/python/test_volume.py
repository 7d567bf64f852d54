"""Volume meshing seen from Python: argument and input errors, the result's
arrays and statistics, and the input object left as it was."""
import numpy as np
import pytest

import tarnwick_mesher as tm

pytestmark = pytest.mark.skipif(not hasattr(tm, "mesh_volume"), reason="mesh_volume not registered")

STAT_KEYS = {"edges_recovered", "faces_recovered", "edges_failed", "faces_failed", "tets_cut_by_boundary"}


def box(lo, hi):
    """An outward-wound box: 8 vertices, 12 triangles."""
    v = [[hi[0] if k & 1 else lo[0], hi[1] if k & 2 else lo[1], hi[2] if k & 4 else lo[2]] for k in range(8)]
    quads = [(0, 2, 3, 1), (4, 5, 7, 6), (0, 1, 5, 4), (2, 6, 7, 3), (0, 4, 6, 2), (1, 3, 7, 5)]
    t = []
    for a, b, c, d in quads:
        t += [[a, b, c], [a, c, d]]
    return v, t


def signed_volumes(points, tets):
    p = points[tets]
    return np.einsum("ij,ij->i", p[:, 1] - p[:, 0], np.cross(p[:, 2] - p[:, 0], p[:, 3] - p[:, 0])) / 6.0


@pytest.mark.parametrize("arg", [None, [[0, 0, 0]], "VolumeInput"])
def test_non_input_argument_is_a_type_error_naming_it(arg):
    with pytest.raises(TypeError, match="input"):
        tm.mesh_volume(arg)


CUBE_V, CUBE_T = box([0, 0, 0], [2, 2, 2])


@pytest.mark.parametrize(
    "vertices, triangles, length, message",
    [
        (CUBE_V[:3], [], 1.0, "boundary_vertices must have at least 4 vertices, got 3"),
        (CUBE_V[:4], [], 1.0, "boundary_triangles must not be empty"),
        (CUBE_V, CUBE_T, 0.0, "target_edge_length must be positive, got 0"),
        (CUBE_V, CUBE_T, -1.5, "target_edge_length must be positive, got -1.5"),
        (CUBE_V, CUBE_T, float("nan"), "target_edge_length must be positive, got NaN"),
        (CUBE_V[:5], [[0, 1, 2], [0, 2, 3], [0, 1, 7]], 1.0,
         "boundary_triangles[2] contains index 7 but there are only 5 vertices"),
    ],
)
def test_invalid_input_is_a_value_error_with_the_exact_text(vertices, triangles, length, message):
    inp = tm.VolumeInput(vertices, triangles, length)
    with pytest.raises(ValueError) as info:
        tm.mesh_volume(inp)
    assert str(info.value) == "invalid input: " + message
    assert inp.boundary_vertices == [[float(x) for x in p] for p in vertices]
    assert inp.boundary_triangles == triangles
    assert inp.target_edge_length == length or length != length


def test_interior_point_cap_refuses_a_fine_target():
    v, t = box([0, 0, 0], [10, 10, 10])
    with pytest.raises(ValueError, match=r"^invalid input: target_edge_length 0.02 implies ~162.4M interior points"):
        tm.mesh_volume(tm.VolumeInput(v, t, 0.02))


def test_cube_fills_with_positive_tetrahedra(capfd):
    inp = tm.VolumeInput(CUBE_V, CUBE_T, 0.5)
    before = (inp.boundary_vertices, inp.boundary_triangles, inp.target_edge_length)
    out = tm.mesh_volume(input=inp)
    err = capfd.readouterr().err
    assert "[vol] exactness: 0 tet(s) cut by the boundary" in err
    tets = out.tetrahedra
    assert tets.dtype == np.int64 and tets.ndim == 2 and tets.shape[1] == 4 and len(tets) == out.num_tetrahedra
    points = np.vstack([np.array(CUBE_V, dtype=float), out.interior_vertices.reshape(-1, 3)])
    assert tets.min() >= 0 and tets.max() < len(points)
    assert set(range(8)) <= set(tets.ravel().tolist())
    vols = signed_volumes(points, tets)
    assert (vols > 0).all()
    assert abs(vols.sum() - 8.0) < 1e-9
    stats = out.boundary_recovery_stats
    assert set(stats) == STAT_KEYS and all(type(x) is int for x in stats.values())
    assert stats["edges_recovered"] == 0 and stats["edges_failed"] == 0
    # The input object is only read, and can be meshed again to the same result.
    assert (inp.boundary_vertices, inp.boundary_triangles, inp.target_edge_length) == before
    again = tm.mesh_volume(inp)
    assert np.array_equal(again.tetrahedra, tets)
    assert np.array_equal(again.interior_vertices, out.interior_vertices)
