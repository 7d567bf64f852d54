"""decimate_qem seen from Python: argument forms, results and failures."""
import math

import numpy as np
import pytest

import tarnwick_mesher as tm


def raises_internal(fn, *args):
    with pytest.raises(BaseException) as info:
        fn(*args)
    assert not isinstance(info.value, Exception), repr(info.value)


def grid(n, h=1.0):
    """n x n vertices at spacing h in the plane z = 0, counter-clockwise from +z."""
    v = [[i * h, j * h, 0.0] for j in range(n) for i in range(n)]
    t = []
    for j in range(n - 1):
        for i in range(n - 1):
            a = j * n + i
            t += [[a, a + 1, a + n + 1], [a, a + n + 1, a + n]]
    return v, t


def uv_sphere(rings=24, segments=48):
    """A closed unit sphere: two poles and rings x segments in between."""
    v = [[0.0, 0.0, 1.0]]
    for r in range(1, rings):
        th = math.pi * r / rings
        for s in range(segments):
            ph = 2 * math.pi * s / segments
            v.append([math.sin(th) * math.cos(ph), math.sin(th) * math.sin(ph), math.cos(th)])
    v.append([0.0, 0.0, -1.0])
    south = len(v) - 1
    t = []
    ring = lambda r, s: 1 + (r - 1) * segments + s % segments
    for s in range(segments):
        t.append([0, ring(1, s), ring(1, s + 1)])
        t.append([south, ring(rings - 1, s + 1), ring(rings - 1, s)])
    for r in range(1, rings - 1):
        for s in range(segments):
            a, b, c, d = ring(r, s), ring(r, s + 1), ring(r + 1, s + 1), ring(r + 1, s)
            t += [[a, d, c], [a, c, b]]
    return v, t


def test_signature_and_defaults():
    v, t = grid(15)
    with pytest.raises(TypeError):
        tm.decimate_qem(v, t)  # target_h is required
    base = tm.decimate_qem(v, t, 3.0)
    assert tm.decimate_qem(v, t, 3.0, 0) == base
    assert tm.decimate_qem(vertices=v, triangles=t, target_h=3.0, num_boundary=0) == base


def test_result_is_lists_of_lists_and_input_is_not_changed():
    v, t = uv_sphere()
    v_copy, t_copy = [list(p) for p in v], [list(c) for c in t]
    out = tm.decimate_qem(v, t, 0.5)
    assert isinstance(out, tuple) and len(out) == 2
    verts, tris = out
    assert isinstance(verts, list) and all(isinstance(p, list) and len(p) == 3 for p in verts)
    assert all(isinstance(c, list) and len(c) == 3 and all(type(i) is int for i in c) for c in tris)
    assert v == v_copy and t == t_copy
    assert 0 < len(tris) < len(t) // 2
    used = sorted({i for c in tris for i in c})
    assert used == list(range(len(verts)))
    for p in verts:
        assert abs(math.sqrt(sum(x * x for x in p)) - 1.0) < 0.05


def test_numpy_inputs_give_the_same_result():
    v, t = uv_sphere()
    assert tm.decimate_qem(np.array(v), np.array(t, dtype=np.int64), 0.5) == tm.decimate_qem(v, t, 0.5)


@pytest.mark.parametrize(
    "mesh, target_h, num_boundary",
    [
        (([[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0, 1, 2]] * 3), 10.0, 0),  # fewer than 4 triangles
        (grid(11), 100.0, 0),  # 200 triangles
        (grid(15), 2.0, 0),  # median side 1 = half the target
        (grid(15), -1.0, 0),
        (uv_sphere(), 100.0, 10**9),  # every vertex locked
    ],
)
def test_unchanged(mesh, target_h, num_boundary):
    v, t = mesh
    out_v, out_t = tm.decimate_qem(v, t, target_h, num_boundary)
    assert out_v == [[float(x) for x in p] for p in v]
    assert out_t == t


def test_locked_prefix_and_open_border_stay():
    v, t = uv_sphere()
    # The first vertices (the north pole and its ring) are locked.
    out_v, out_t = tm.decimate_qem(v, t, 0.8, 49)
    assert out_v[:49] == v[:49]
    g, gt = grid(20)
    out_v, _ = tm.decimate_qem(g, gt, 100.0)
    border = [p for p in g if p[0] in (0, 19) or p[1] in (0, 19)]
    assert all(p in out_v for p in border)
    assert len(out_v) < len(g)


def test_bad_input():
    v, t = uv_sphere()
    bad = [list(c) for c in t]
    bad[5][2] = len(v)
    raises_internal(tm.decimate_qem, v, bad, 0.5)
    with pytest.raises(OverflowError):
        tm.decimate_qem(v, t, 0.5, -1)
    with pytest.raises(OverflowError):
        tm.decimate_qem(v, [[0, 1, -2]] * 300, 0.5)
    with pytest.raises(TypeError):
        tm.decimate_qem(v, t, "0.5")
    with pytest.raises(TypeError):
        tm.decimate_qem(v, t, None)
