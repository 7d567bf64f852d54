"""Collapse-only coarsening of periodic (closed) surface meshes."""

import math

import numpy as np
import pytest

import tarnwick_mesher as tm

H = 0.5 * math.sqrt(5825.0)

# Octahedron wound outward on the triangle 0, 1, 5 (all at distance 65 from
# the y axis), apexes 2 and 3 at y = +-40, top vertex 4 right above vertex 0:
# edge (0, 4) is 0.5 x the median edge length sqrt(5825). Merging 4 into 0
# leaves a double pyramid whose faces turn less than 90 degrees against
# each other, so the collapse is one to take.
OCTA_V = [[65.0, 0.0, 0.0], [-33.0, 0.0, 56.0], [0.0, 40.0, 0.0], [0.0, -40.0, 0.0], [65.0, 0.0, H],
          [-33.0, 0.0, -56.0]]
OCTA_T = [[0, 2, 4], [2, 1, 4], [1, 3, 4], [3, 0, 4], [2, 0, 5], [1, 2, 5], [3, 1, 5], [0, 3, 5]]
# Vertex 4 merged into 0; triangles keep their corner slots; 5 becomes 4.
COLLAPSED_V = [OCTA_V[i] for i in (0, 1, 2, 3, 5)]
COLLAPSED_T = [[2, 1, 0], [1, 3, 0], [2, 0, 4], [1, 2, 4], [3, 1, 4], [0, 3, 4]]


def raises_internal(fn, *args, **kwargs):
    """The call ends with the internal-failure exception (a BaseException that
    is not an Exception), never a crash or a silent result."""
    with pytest.raises(BaseException) as info:
        fn(*args, **kwargs)
    assert not isinstance(info.value, Exception), repr(info.value)


def torus(nu, nv, seed):
    rng = np.random.default_rng(seed)
    verts = []
    for i in range(nu):
        for j in range(nv):
            u = 2 * math.pi * (i + 0.4 * (rng.random() - 0.5)) / nu
            w = 2 * math.pi * (j + 0.4 * (rng.random() - 0.5)) / nv
            verts.append([(3 + math.cos(w)) * math.cos(u), (3 + math.cos(w)) * math.sin(u), math.sin(w)])
    tris = []
    for i in range(nu):
        for j in range(nv):
            v00, v10 = i * nv + j, (i + 1) % nu * nv + j
            v01, v11 = i * nv + (j + 1) % nv, (i + 1) % nu * nv + (j + 1) % nv
            tris += [[v00, v10, v11], [v00, v11, v01]]
    return verts, tris


@pytest.mark.parametrize("args, kwargs, expect", [
    ((OCTA_V, OCTA_T), {}, (COLLAPSED_V, COLLAPSED_T)),  # 0.7 x sqrt(5825) takes the short edge
    ((OCTA_V, OCTA_T, 1, 0.5), {}, (COLLAPSED_V, COLLAPSED_T)),  # at the threshold exactly
    ((OCTA_V, OCTA_T), {"collapse_ratio": 0.49}, (OCTA_V, OCTA_T)),
    ((OCTA_V, OCTA_T), {"passes": 0}, (OCTA_V, OCTA_T)),
    ((OCTA_V + [[9.0, 9.0, 9.0]], OCTA_T, 3, 0.3), {}, (OCTA_V + [[9.0, 9.0, 9.0]], OCTA_T)),
    ((OCTA_V, OCTA_T[:3]), {}, (OCTA_V, OCTA_T[:3])),
    ((np.array(OCTA_V), np.array(OCTA_T, dtype=np.int64), np.uint8(3), np.float32(0.7)), {},
     (COLLAPSED_V, COLLAPSED_T)),
    ((), {"vertices": OCTA_V, "triangles": OCTA_T, "collapse_ratio": 0.5, "passes": 1},
     (COLLAPSED_V, COLLAPSED_T)),
])
def test_collapse_results(args, kwargs, expect):
    out = tm.collapse_periodic_mesh_3d(*args, **kwargs)
    assert type(out) is tuple and len(out) == 2
    verts, tris = out
    assert type(verts) is list and all(type(p) is list and all(type(x) is float for x in p) for p in verts)
    assert type(tris) is list and all(type(t) is list and all(type(i) is int for i in t) for t in tris)
    assert (verts, tris) == expect


def test_defaults_are_three_passes_and_ratio_0_7():
    v, t = torus(24, 12, 5)
    default = tm.collapse_periodic_mesh_3d(v, t)
    assert default == tm.collapse_periodic_mesh_3d(v, t, 3, 0.7)
    assert default != tm.collapse_periodic_mesh_3d(v, t, 2, 0.7)
    assert default != tm.collapse_periodic_mesh_3d(v, t, 3, 0.65)
    assert len(default[1]) < len(t)


def test_arguments_are_not_changed():
    v = [list(p) for p in OCTA_V]
    t = [list(x) for x in OCTA_T]
    tm.collapse_periodic_mesh_3d(v, t)
    assert v == OCTA_V and t == OCTA_T


@pytest.mark.parametrize("args, error", [
    ((OCTA_V, OCTA_T, -1), OverflowError),
    ((OCTA_V, OCTA_T, 2**64), OverflowError),
    ((OCTA_V, OCTA_T, 1.0), TypeError),
    ((OCTA_V, OCTA_T, None), TypeError),
    ((OCTA_V, OCTA_T, 3, None), TypeError),
    ((OCTA_V, OCTA_T, 3, "0.7"), TypeError),
    ((OCTA_V, [[0, 1, -2]] + OCTA_T), OverflowError),
    ((OCTA_V, [[0, 1]] + OCTA_T), ValueError),
    ((OCTA_V[:5] + [[0.0, 0.0]], OCTA_T), ValueError),
    ((OCTA_V, "abc"), TypeError),
    ((OCTA_V,), TypeError),
])
def test_bad_arguments(args, error):
    with pytest.raises(error):
        tm.collapse_periodic_mesh_3d(*args)


def test_out_of_range_corner_is_internal_failure():
    raises_internal(tm.collapse_periodic_mesh_3d, OCTA_V, OCTA_T + [[0, 5, 6]])
    # Fewer than four triangles return unread.
    assert tm.collapse_periodic_mesh_3d(OCTA_V, [[0, 1, 99]]) == (OCTA_V, [[0, 1, 99]])
