"""MeshAdapt face meshing (one face, a parallel batch, step by step), seen
from Python."""
import math
import subprocess
import sys
from collections import Counter

import numpy as np
import pytest

import tarnwick_mesher as tm

SQUARE = [[0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0]]
L_SHAPE = [[0.0, 0.0], [2.0, 0.0], [2.0, 1.0], [1.0, 1.0], [1.0, 2.0], [0.0, 2.0]]


def field(h, e=1.0, f=0.0, g=1.0, box=(-1.0, 3.0, -1.0, 3.0), **extra):
    u0, u1, v0, v1 = box
    return dict(nu=2, nv=2, u_min=u0, u_max=u1, v_min=v0, v_max=v1, target_h=[h] * 4,
                metric_e=[e] * 4, metric_f=[f] * 4, metric_g=[g] * 4, **extra)


SF = field(0.2)


def raises_internal(fn, *args):
    with pytest.raises(BaseException) as info:
        fn(*args)
    assert not isinstance(info.value, Exception), repr(info.value)


def signed_area(uv, t):
    (ax, ay), (bx, by), (cx, cy) = (uv[i] for i in t)
    return 0.5 * ((bx - ax) * (cy - ay) - (by - ay) * (cx - ax))


def check_mesh(uv, tris):
    """An oriented manifold over exactly the vertices it uses; returns its
    boundary edges as undirected keys."""
    assert all(len(p) == 2 for p in uv)
    used = {i for t in tris for i in t}
    assert used == set(range(len(uv)))
    directed = Counter((t[k], t[(k + 1) % 3]) for t in tris for k in range(3))
    assert max(directed.values()) == 1
    for t in tris:
        assert signed_area(uv, t) > 0.0
    return {tuple(sorted(e)) for e in directed if (e[1], e[0]) not in directed}


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda: tm.meshadapt_face(SQUARE, [1, 2]), ValueError, "size_field must be a dict"),
        (lambda: tm.meshadapt_face(SQUARE, None), ValueError, "size_field must be a dict"),
        # max_iterations converts before the size field is looked at.
        (lambda: tm.meshadapt_face(SQUARE, [1, 2], -1), OverflowError, "max_iterations"),
        (lambda: tm.meshadapt_face(SQUARE, SF, 2.0), TypeError, "max_iterations"),
        (lambda: tm.meshadapt_face([[0.0, 0.0, 0.0]], [1, 2]), ValueError, "expected a sequence of length 2"),
        (lambda: tm.meshadapt_face(SQUARE, dict(SF, target_h="abcd")), TypeError, None),
        (lambda: tm.meshadapt_face_init(SQUARE, 5), ValueError, "size_field must be a dict"),
        (lambda: tm.meshadapt_face_init("abc", SF), TypeError, "boundary_uv"),
        (lambda: tm.meshadapt_face_step_py(SQUARE, [[0, 1, 2]], (1,)), ValueError, "size_field must be a dict"),
        (lambda: tm.meshadapt_face_step_py(SQUARE, [[0, 1, 2]], (1,), -1), OverflowError, "max_iterations"),
        (lambda: tm.meshadapt_face_step_py(SQUARE, [[0, 1, -2]], (1,)), OverflowError, "triangles"),
        (lambda: tm.meshadapt_faces_parallel([(SQUARE, SF), (SQUARE, 5)]), ValueError,
         "each size_field must be a dict"),
        (lambda: tm.meshadapt_faces_parallel([(SQUARE, 5)], -1), OverflowError, "max_iterations"),
        (lambda: tm.meshadapt_faces_parallel([[SQUARE, SF]]), TypeError, "inputs"),
        (lambda: tm.meshadapt_faces_parallel([(SQUARE, SF, 1)]), ValueError,
         "expected tuple of length 2, but got tuple of length 3"),
    ],
)
def test_argument_errors(call, exc, text):
    with pytest.raises(exc, match=text):
        call()


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: tm.meshadapt_face(SQUARE, {"nv": 2}), "size field dict is missing required key 'nu'"),
        (lambda: tm.meshadapt_face_init(SQUARE, {}), "size field dict is missing required key 'nu'"),
        (lambda: tm.meshadapt_face_step_py(SQUARE, [[0, 1, 2]], {k: v for k, v in SF.items() if k != "metric_g"}),
         "size field dict is missing required key 'metric_g'"),
        (lambda: tm.meshadapt_faces_parallel([(SQUARE, SF), (SQUARE, {"nu": 2})]),
         "size field dict is missing required key 'nv'"),
    ],
)
def test_size_field_missing_required_key_is_an_internal_failure(call, text):
    with pytest.raises(BaseException) as info:
        call()
    assert not isinstance(info.value, Exception), repr(info.value)
    assert str(info.value) == text


def test_dict_subclass_is_a_size_field():
    class D(dict):
        pass

    assert tm.meshadapt_face(SQUARE, D(SF), 2) == tm.meshadapt_face(SQUARE, SF, 2)


def test_triangle_index_past_the_points_is_an_internal_failure():
    raises_internal(tm.meshadapt_face_step_py, SQUARE, [[0, 1, 4]], SF)


def test_refused_first_boundary_point_is_an_internal_failure():
    # No vertex stands for a first point the triangulation refuses; a later
    # refused point stands on its predecessor's vertex.
    bad_first = [[math.nan, 0.0]] + SQUARE[1:]
    for fn in (tm.meshadapt_face, tm.meshadapt_face_init):
        raises_internal(fn, bad_first, SF)
    raises_internal(tm.meshadapt_faces_parallel, [(SQUARE, SF), (bad_first, SF)])
    uv, tris = tm.meshadapt_face_init(SQUARE + [[math.nan, 0.5]], SF)
    assert uv == SQUARE and len(tris) == 2


def test_short_size_field_array_is_an_internal_failure():
    raises_internal(tm.meshadapt_face, SQUARE, dict(SF, metric_g=[1.0]))


def test_square_meshed_to_a_size_field():
    h = 0.1
    uv, tris = tm.meshadapt_face(SQUARE, field(h))
    assert type(uv) is list and type(tris) is list
    boundary = check_mesh(uv, tris)
    # The boundary points come first, in order, and their sides are never split.
    assert uv[:4] == SQUARE
    assert boundary == {(0, 1), (1, 2), (2, 3), (0, 3)}
    assert all(-1e-12 <= u <= 1 + 1e-12 and -1e-12 <= v <= 1 + 1e-12 for u, v in uv)
    assert sum(signed_area(uv, t) for t in tris) == pytest.approx(1.0, abs=1e-12)
    # Inside, edges come out about as long as the field asks.
    inner = [e for t in tris for e in ((t[0], t[1]), (t[1], t[2]), (t[2], t[0]))
             if tuple(sorted(e)) not in boundary]
    lengths = sorted(math.dist(uv[a], uv[b]) for a, b in inner)
    median = lengths[len(lengths) // 2]
    assert 0.5 * h < median < 1.5 * h
    assert len(tris) > 50


def test_anisotropic_metric_stretches_the_triangles():
    # Lengths along u count four times: edges come out shorter along u.
    uv, tris = tm.meshadapt_face(SQUARE, field(0.2, e=16.0))
    iso_uv, iso_tris = tm.meshadapt_face(SQUARE, field(0.2))
    check_mesh(uv, tris)
    assert len(tris) > 2 * len(iso_tris)


def test_big_target_keeps_the_initial_triangulation():
    uv, tris = tm.meshadapt_face(SQUARE, field(5.0))
    assert uv == SQUARE
    assert len(tris) == 2
    check_mesh(uv, tris)


def test_degenerate_boundaries():
    assert tm.meshadapt_face([], SF) == ([], [])
    assert tm.meshadapt_face([[0.0, 0.0], [1.0, 1.0]], SF) == ([], [])
    line = [[0.0, 0.0], [1.0, 0.0], [2.0, 0.0]]
    assert tm.meshadapt_face(line, SF) == (line, [])
    assert tm.meshadapt_face_init(line, SF) == (line, [])
    assert tm.meshadapt_face_step_py([], [], SF) == ([], [], False)


# A planar CAD face a thousandth of a unit across: its long sides come as
# points whose v agrees only to the last bit, so neighbouring side points
# are collinear up to rounding.
ROUNDED_SIDES = [
    [0.0007, 0.0004949747468305831], [0.0006999999999999999, -2.168404344971009e-19],
    [0.0007, -0.0004949747468305835], [0.001275, -0.0004949747468305834], [0.00185, -0.0004949747468305835],
    [0.0024250000000000005, -0.0004949747468305835], [0.0030000000000000005, -0.0004949747468305836],
    [0.0035750000000000005, -0.0004949747468305837], [0.004150000000000001, -0.0004949747468305837],
    [0.004725000000000001, -0.0004949747468305838], [0.005300000000000001, -0.0004949747468305838],
    [0.005300000000000002, -9.215718466126788e-19], [0.005300000000000002, 0.0004949747468305824],
    [0.004725000000000001, 0.0004949747468305826], [0.004150000000000001, 0.0004949747468305827],
    [0.0035750000000000005, 0.0004949747468305827], [0.0030000000000000005, 0.0004949747468305829],
    [0.0024250000000000005, 0.000494974746830583], [0.00185, 0.000494974746830583],
    [0.001275, 0.0004949747468305831]]


@pytest.mark.parametrize("h", [2e-4, 5e-4])
def test_sides_collinear_up_to_rounding_keep_every_triangle_turning_one_way(h):
    # A point put on an edge between two points of one side lands, rounded,
    # past the sliver's far corner: its pieces turned over (62 of 360).
    from fractions import Fraction

    def twice_area(p, q, r):
        return (q[0] - p[0]) * (r[1] - p[1]) - (q[1] - p[1]) * (r[0] - p[0])

    uv, tris = tm.meshadapt_face(ROUNDED_SIDES, field(h, box=(0.0, 0.006, -0.001, 0.001)))
    check_mesh(uv, tris)
    # Every side point stays a corner (a sliver dropped at the start took
    # two of them out of the mesh).
    assert uv[:len(ROUNDED_SIDES)] == ROUNDED_SIDES
    exact = [[Fraction(x) for x in p] for p in uv]
    assert all(twice_area(*(exact[i] for i in t)) > 0 for t in tris)
    # Together they cover the face once: their areas add up to the polygon's.
    ring = [[Fraction(x) for x in p] for p in ROUNDED_SIDES]
    polygon = sum(twice_area([0, 0], p, q) for p, q in zip(ring, ring[1:] + ring[:1]))
    assert sum(twice_area(*(exact[i] for i in t)) for t in tris) == polygon


def test_numpy_boundary_gives_the_same_mesh():
    assert tm.meshadapt_face(np.array(L_SHAPE), SF, 3) == tm.meshadapt_face(L_SHAPE, SF, 3)


def test_init_ignores_the_field_and_step_ignores_max_iterations():
    init = tm.meshadapt_face_init(L_SHAPE, SF)
    assert init == tm.meshadapt_face_init(L_SHAPE, field(3.0, e=2.0, f=0.5))
    uv, tris = init
    assert uv == L_SHAPE
    check_mesh(uv, tris)
    assert tm.meshadapt_face_step_py(uv, tris, SF, 1) == tm.meshadapt_face_step_py(uv, tris, SF, 50)


def square_wire(n):
    """The unit square's sides, each cut into n pieces."""
    corners = SQUARE + SQUARE[:1]
    return [[a[0] + (b[0] - a[0]) * k / n, a[1] + (b[1] - a[1]) * k / n]
            for a, b in zip(corners, corners[1:]) for k in range(n)]


def test_stepwise_meshing_settles():
    sf = field(0.1)
    uv, tris = tm.meshadapt_face_init(square_wire(10), sf)
    for _ in range(50):
        uv, tris, changed = tm.meshadapt_face_step_py(uv, tris, sf)
        check_mesh(uv, tris)
        if not changed:
            break
    else:
        pytest.fail("stepping did not settle")
    assert uv[:40] == square_wire(10)
    assert sum(signed_area(uv, t) for t in tris) == pytest.approx(1.0, abs=1e-12)
    assert len(tris) > 150


def test_adaptation_that_cannot_settle_stops_as_at_the_cap():
    # The unit square by its four corners under a uniform size 0.05: splits
    # and collapses trade edges back and forth for as long as they are let
    # (with the plain cap the call below would never return). The run ends
    # once its steps stop bringing the mesh closer to the field, with the
    # final sweep that the cap would bring, so from that step on every cap
    # gives the same mesh.
    sf = field(0.05)
    endless = tm.meshadapt_face(SQUARE, sf, 2**64 - 1)
    check_mesh(*endless)
    assert sum(signed_area(endless[0], t) for t in endless[1]) == pytest.approx(1.0, abs=1e-12)
    assert len(endless[1]) > 600
    assert tm.meshadapt_face(SQUARE, sf, 500) == endless
    assert tm.meshadapt_faces_parallel([(SQUARE, sf)] * 2, 2**64 - 1) == [endless, endless]
    assert any(tm.meshadapt_face(SQUARE, sf, cap) == endless for cap in range(15, 40))


def test_parallel_results_in_input_order():
    faces = [(SQUARE, field(0.3)), (L_SHAPE, SF), ([[0.0, 0.0], [1.0, 1.0]], SF),
             ([[0.0, 0.0], [2.0, 0.0], [1.0, 1.5]], field(0.25, e=4.0)), (SQUARE, field(5.0))]
    out = tm.meshadapt_faces_parallel(faces, 4)
    assert type(out) is list and len(out) == len(faces)
    for (b, sf), got in zip(faces, out):
        assert type(got) is tuple
        assert got == tm.meshadapt_face(b, sf, 4)
    assert tm.meshadapt_faces_parallel([]) == []


SCRIPT = """
import hashlib, sys
import tarnwick_mesher as tm
tm.set_thread_count(int(sys.argv[1]))
sf = dict(nu=3, nv=3, u_min=0.0, u_max=2.0, v_min=0.0, v_max=2.0, target_h=[0.3, 0.2, 0.1] * 3,
          metric_e=[1.0] * 9, metric_f=[0.0] * 9, metric_g=[1.0, 2.0, 3.0] * 3)
faces = [([[0, 0], [2 + k * 0.1, 0], [2, 2], [0, 2 - k * 0.05]], sf) for k in range(12)]
print(hashlib.sha256(repr(tm.meshadapt_faces_parallel(faces)).encode()).hexdigest())
"""


def test_same_results_at_any_thread_count():
    digests = {subprocess.run([sys.executable, "-c", SCRIPT, str(n)], capture_output=True, text=True,
                              check=True, timeout=300).stdout for n in (1, 4)}
    assert len(digests) == 1
