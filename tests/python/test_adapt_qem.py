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


def ellipsoid_cap(shift, spokes=67):
    """A cap of the ellipsoid with semi-axes 40, 25, 15 around an off-axis point,
    sampled on two rings of `spokes` points about it (centre first, inner ring,
    outer ring: 201 triangles), tilted and moved far from the origin."""
    def point(r, phi):
        u, w = 8.0 + r * math.cos(phi), -5.0 + r * math.sin(phi)
        return [u, w, 15.0 * math.sqrt(1.0 - (u / 40.0) ** 2 - (w / 25.0) ** 2)]

    p = [point(0.0, 0.0)] + [point(r, 2 * math.pi * j / spokes) for r in (6.0, 13.0) for j in range(spokes)]
    c, s = math.cos(0.7), math.sin(0.7)
    v = (np.array(p) @ np.array([[1, 0, 0], [0, c, -s], [0, s, c]]).T + np.array(shift)).tolist()
    ring = lambda k, j: 1 + (k - 1) * spokes + j % spokes
    t = [[0, ring(1, j), ring(1, j + 1)] for j in range(spokes)]
    for j in range(spokes):
        t += [[ring(1, j), ring(2, j), ring(2, j + 1)], [ring(1, j), ring(2, j + 1), ring(1, j + 1)]]
    return v, t, lambda j: ring(1, j)


def collapse_error(v, t, a, b):
    """The least summed squared distance to the planes of the triangles at a and
    at b (a triangle at both counts twice), and the point that has it."""
    p = np.array(v)
    rows = [c for c in t if a in c] + [c for c in t if b in c]
    n = np.array([np.cross(p[c[1]] - p[c[0]], p[c[2]] - p[c[0]]) for c in rows])
    n /= np.linalg.norm(n, axis=1)[:, None]
    d = -np.einsum("ij,ij->i", n, p[[c[0] for c in rows]])
    x = np.linalg.lstsq(n, -d, rcond=None)[0]
    return float(np.sum((n @ x + d) ** 2)), x


@pytest.mark.parametrize("shift, first", [((120.0, -45.0, 30.0), 0), ((-80.0, 35.0, 210.0), 12)])
def test_the_least_error_collapse_is_the_one_taken(shift, first):
    v, t, inner = ellipsoid_cap(shift)
    # Three neighbours on the inner ring stay free, the rest is locked: they
    # go last so that num_boundary covers everything else. Their two edges
    # share the middle vertex, so the pass takes one of them, leaves 199
    # triangles and the next pass stops at the count.
    free = [inner(first), inner(first + 1), inner(first + 2)]
    order = [i for i in range(len(v)) if i not in free] + free
    new = {old: k for k, old in enumerate(order)}
    v = [v[i] for i in order]
    t = [[new[i] for i in c] for c in t]
    lock = len(v) - 3
    edges = [(lock, lock + 1), (lock + 1, lock + 2)]
    errors = [collapse_error(v, t, a, b) for a, b in edges]
    cost = [e for e, _ in errors]
    # Both errors are clearly above rounding and apart, so only the ranking decides.
    assert min(cost) > 1e-6 and max(cost) > 1.2 * min(cost)
    k = int(np.argmin(cost))
    a, b = edges[k]
    want_v = [list(p) for p in v]
    want_v[a] = errors[k][1].tolist()
    del want_v[b]
    down = lambda i: a if i == b else i - (i > b)
    want_t = [[down(i) for i in c] for c in t if not (a in c and b in c)]

    out_v, out_t = tm.decimate_qem(v, t, 1000.0, lock)
    assert out_t == want_t
    assert out_v[:a] + out_v[a + 1:] == want_v[:a] + want_v[a + 1:]
    # The point solves a 3x3 system with a condition number near 1e4: a few
    # 1e-10 of difference between two sound solvers at coordinates up to 200.
    np.testing.assert_allclose(out_v[a], want_v[a], rtol=0, atol=1e-7)


def box(nx, ny, nz, turn):
    """The surface of the box [0, 1]^3 as an nx x ny x nz grid of cells, outward
    wound, turned by rotations about x, y and z (radians); also the rotation."""
    key, v, t = {}, [], []

    def vid(g):
        if g not in key:
            key[g] = len(v)
            v.append([g[0] / nx, g[1] / ny, g[2] / nz])
        return key[g]

    n = (nx, ny, nz)
    for axis in range(3):
        u, w = (axis + 1) % 3, (axis + 2) % 3
        for side in (0, n[axis]):
            for i in range(n[u]):
                for j in range(n[w]):
                    def corner(di, dj):
                        g = [0, 0, 0]
                        g[axis], g[u], g[w] = side, i + di, j + dj
                        return vid(tuple(g))

                    q = [corner(0, 0), corner(1, 0), corner(1, 1), corner(0, 1)]
                    if side == 0:
                        q.reverse()
                    t += [[q[0], q[1], q[2]], [q[0], q[2], q[3]]]
    rot = np.eye(3)
    for k, a in enumerate(turn):
        c, s = math.cos(a), math.sin(a)
        m = np.eye(3)
        i, j = [(1, 2), (2, 0), (0, 1)][k]
        m[i, i], m[i, j], m[j, i], m[j, j] = c, -s, s, c
        rot = m @ rot
    return (np.array(v) @ rot.T).tolist(), t, rot


@pytest.mark.parametrize("cells", [(8, 8, 8), (12, 6, 4), (10, 10, 3)])
@pytest.mark.parametrize("turn", [(0.0, 0.0, 0.0), (0.3, 0.7, 0.2), (1.1, 0.2, 2.5), (0.05, 0.01, 0.0)])
def test_a_box_keeps_its_faces_edges_and_corners(cells, turn):
    # Flat faces and straight creases leave the summed quadrics singular up
    # to rounding; a collapse must still land on the box, neither pushed
    # along a crease past the box by rounding nor cutting a crease at an
    # edge midpoint.
    v, t, rot = box(*cells, turn)
    out_v, out_t = tm.decimate_qem(v, t, 0.6)
    assert 0 < len(out_t) < len(t) // 2
    q = np.array(out_v) @ rot  # back to box coordinates
    gap = np.minimum(np.abs(q), np.abs(q - 1.0)).min(axis=1)  # distance to the nearest face plane
    assert gap.max() < 1e-12
    assert (q > -1e-12).all() and (q < 1 + 1e-12).all()
    corners = {tuple(p) for p in np.round(q, 9).tolist() if all(c in (0.0, 1.0) for c in p)}
    assert len(corners) == 8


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
