"""Geometry tuples and the geometry batch functions."""

import math
import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import tarnwick_mesher as tm

PI = math.pi
FRAME = ([0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0])
UNIT_CIRCLE_3D = ("circle", [0, 0, 0], [1, 0, 0], [0, 1, 0], [1.0])


def plane():
    return ("plane", *FRAME, [], None)


def raises_internal(fn, *args, **kwargs):
    """The call ends with the internal-failure exception (a BaseException that
    is not an Exception), never a crash or a silent result."""
    with pytest.raises(BaseException) as info:
        fn(*args, **kwargs)
    assert not isinstance(info.value, Exception), repr(info.value)
    return info.value


def value_error_text(fn, *args):
    with pytest.raises(ValueError) as info:
        fn(*args)
    return str(info.value)


def pcurve(t, params=(0.0,)):
    return tm.eval_pcurves_batch([t], [list(params)])[0]


def curve3(t, rng=(0.0, 1.0), tol=1.0, ang=1.0):
    return tm.discretize_curves_batch([t], [rng], tol, ang)[0]


def surface_points(s, uvs):
    return tm.eval_surfaces_batch([s], [uvs])[0]


# ---------------------------------------------------------------- parsing


@pytest.mark.parametrize(
    "curve, text",
    [
        (("line", [0, 0, 0], [1, 0, 0], [], []), "expected 2 components"),
        (("circle", [0, 0], [1, 0], [0, 1, 0], [1.0]), "expected 2 components"),
        (("ellipse", [0, 0], [1], [0, 1], [2.0, 1.0]), "expected 2 components"),
        (("bspline", [3.0], [0] * 8, [0.0] * 7, []), "poles_flat length must be 2n"),
        (("Circle", [0, 0], [1, 0], [0, 1], [1.0]), "unknown curve kind Circle"),
        (("", [], [], [], []), "unknown curve kind "),
        (("line\x00", [0, 0], [1, 0], [], []), "unknown curve kind line\x00"),
        (("cercle\udcff", [], [], [], []), "unknown curve kind cercle\udcff"),
    ],
)
def test_curve2_parse_errors(curve, text):
    assert value_error_text(tm.eval_pcurves_batch, [curve], [[0.0]]) == text


@pytest.mark.parametrize(
    "curve, text",
    [
        (("line", [0, 0], [1, 0], [], []), "expected 3 components"),
        (("circle", [0, 0, 0], [1, 0, 0], [0, 1], [1.0]), "expected 3 components"),
        (("bspline", [1.0], [0, 0, 1, 1], [0.0] * 8, []), "poles_flat length must be 3n"),
        (("spline", [], [], [], []), "unknown curve kind spline"),
    ],
)
def test_curve3_parse_errors(curve, text):
    assert value_error_text(tm.discretize_curves_batch, [curve], [(0.0, 1.0)], 0.1, 0.1) == text


LINE3 = ("line", [0, 0, 0], [1, 0, 0], [], [])


@pytest.mark.parametrize(
    "surface, text",
    [
        (("plane", [0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 1], [], None), "expected 3 components"),
        (("Plane", *FRAME, [], None), "unknown surface kind Plane"),
        (("", *FRAME, [], None), "unknown surface kind "),
        (("bspline", [1, 1, 2, 2], [0, 0, 1, 1], [0, 0, 1, 1], [0.0] * 11, [], None), "poles_flat length must be 3n"),
        (("extrude", [0, 0, 1], [], [], [], [], None), "missing basis curve"),
        (("revolve", [0, 0, 0], [0, 0, 1], [], [], [], None), "missing basis curve"),
        # The basis is parsed before the surface's own slots.
        (("extrude", [0, 0], [], [], [], [], ("spline", [], [], [], [])), "unknown curve kind spline"),
        (("extrude", [0, 0], [], [], [], [], LINE3), "expected 3 components"),
        (("revolve", [0, 0, 0], [0, 1], [], [], [], LINE3), "expected 3 components"),
        (("revolve", [0, 0], [0, 0, 1], [], [], [], ("line", [0, 0], [1, 0], [], [])), "expected 3 components"),
    ],
)
def test_surface_parse_errors(surface, text):
    assert value_error_text(tm.eval_surfaces_batch, [surface], [[]]) == text
    assert value_error_text(tm.size_field_from_surface, surface, 0, 1, 0, 1, 2, 2, 16, 0.01) == text


@pytest.mark.parametrize(
    "dim, curve",
    [
        (2, ("circle", [0, 0], [1, 0], [0, 1], [])),
        (2, ("ellipse", [0, 0], [1, 0], [0, 1], [2.0])),
        (2, ("bspline", [], [0, 0, 1, 1], [0, 0, 1, 1], [])),
        (3, ("circle", [0, 0, 0], [1, 0, 0], [0, 1, 0], [])),
        (3, ("ellipse", [0, 0, 0], [1, 0, 0], [0, 1, 0], [1.0])),
        (3, ("bspline", [], [0, 0, 1, 1], [0.0] * 6, [])),
    ],
)
def test_short_curve_slots_end_the_call_as_internal_failures(dim, curve):
    # Radius and degree slots carry no length test of their own: a short one
    # breaks the tuple format. Parsing goes in list order, so it wins over a
    # later tuple's parse error, and nothing is evaluated.
    bad = ("nonsense", [], [], [], [])
    if dim == 2:
        raises_internal(tm.eval_pcurves_batch, [curve, bad], [[0.0], [0.0]])
    else:
        raises_internal(tm.discretize_curves_batch, [curve, bad], [(0.0, 1.0)] * 2, 0.1, 0.1)
        raises_internal(tm.eval_surfaces_batch, [("extrude", [0, 0, 1], [], [], [], [], curve)], [[]])
        raises_internal(tm.mesh_faces_scene, [curve], [(0.0, 1.0)], [], 0.1, 0.1)


@pytest.mark.parametrize(
    "surface",
    [
        ("cylinder", *FRAME, [], None),
        ("sphere", *FRAME, [], None),
        ("cone", *FRAME, [1.0], None),
        ("torus", *FRAME, [3.0], None),
        ("bspline", [3, 3, 4], [0] * 8, [0] * 8, [0.0] * 48, [], None),
    ],
)
def test_short_surface_slots_end_the_call_as_internal_failures(surface):
    raises_internal(tm.eval_surfaces_batch, [surface], [[]])
    raises_internal(tm.size_field_from_surface, surface, 0, 1, 0, 1, 2, 2, 16, 0.01)
    # The frame is tested before the radii are read.
    bad_frame = (surface[0], [0, 0], *surface[2:])
    if surface[0] != "bspline":
        assert value_error_text(tm.eval_surfaces_batch, [bad_frame], [[]]) == "expected 3 components"


def test_parse_reads_slots_as_documented():
    # A 2-D line; extra numbers of a radius slot are ignored.
    assert pcurve(("line", [0, 0], [1, 0], [], []), [0.0, 2.5]) == [[0.0, 0.0], [2.5, 0.0]]
    assert curve3(("circle", [0, 0, 0], [1, 0, 0], [0, 1, 0], [2.0, 99.0]), (0.0, 0.0))[0] == 0.0
    circle2 = pcurve(("circle", [1, 1], [1, 0], [0, 1], [2.0, 99.0]), [0.0])
    assert circle2 == [[3.0, 1.0]]
    # Eight numbers are four 2-D poles; degrees truncate and saturate at 0.
    knots = [0, 0, 0, 0.5, 1, 1, 1]
    poles = [0, 0, 1, 2, 3, 2, 4, 0]
    quad = pcurve(("bspline", [2.9], knots, poles, []), [0.0, 1.0])
    assert quad == [[0.0, 0.0], [4.0, 0.0]]
    step = pcurve(("bspline", [-1.0], [0, 1, 2, 3, 4], poles, []), [0.5, 1.5, 3.5])
    assert step == [[0.0, 0.0], [1.0, 2.0], [4.0, 0.0]]
    # A plane ignores e and basis; a surface B-spline ignores a fifth number of a.
    pl = ("plane", *FRAME, [7.0, 8.0], ("nonsense", [], [], [], []))
    assert surface_points(pl, [[2.0, 3.0]]).tolist() == [[2.0, 3.0, 0.0]]
    bs = ("bspline", [1, 1, 2, 2, 7], [0, 0, 1, 1], [0, 0, 1, 1], [0, 0, 0, 0, 1, 0, 1, 0, 0, 1, 1, 0], [], None)
    assert surface_points(bs, [[0.5, 0.25]]).tolist() == [[0.5, 0.25, 0.0]]
    # Any sequence of numbers is a slot, NumPy arrays included.
    np_line = ("line", np.array([1.0, 2.0]), (0, 1), [], np.zeros(0))
    assert pcurve(np_line, np.array([3.0])) == [[1.0, 5.0]]


def test_converter_errors_come_first():
    with pytest.raises(TypeError):
        tm.eval_pcurves_batch([["line", [0, 0], [1, 0], [], []]], [[0.0]])  # a list, not a tuple
    with pytest.raises(ValueError, match="^expected tuple of length 5"):
        tm.eval_pcurves_batch([("line", [0, 0], [1, 0], [])], [[0.0]])
    with pytest.raises(TypeError):
        tm.eval_pcurves_batch([("line", "ab", [1, 0], [], [])], [[0.0]])
    with pytest.raises(TypeError):
        tm.eval_pcurves_batch([(3, [0, 0], [1, 0], [], [])], [[0.0]])
    with pytest.raises(ValueError, match="^expected tuple of length 7"):
        tm.eval_surfaces_batch([("plane", *FRAME, [])], [[]])
    with pytest.raises(ValueError, match="^expected a sequence of length 2"):
        tm.eval_surfaces_batch([plane()], [[[0.0, 1.0, 2.0]]])
    with pytest.raises(TypeError):
        tm.discretize_curves_batch([LINE3], [[0.0, 1.0]], 0.1, 0.1)  # range must be a tuple
    with pytest.raises(OverflowError):
        tm.size_field_from_surface(plane(), 0, 1, 0, 1, -1, 2, 16, 0.0)


# ---------------------------------------------------------------- batch rules


def test_empty_batches_and_length_checks():
    assert tm.eval_pcurves_batch([], []) == []
    assert tm.eval_surfaces_batch([], []) == []
    assert tm.discretize_curves_batch([], [], 0.1, 0.1) == []
    bad = ("nonsense", [], [], [], [])
    bad_s = ("nonsense", [], [], [], [], [], None)
    # The length test comes before parsing.
    assert value_error_text(tm.eval_pcurves_batch, [bad, bad], [[0.0]]) == "curves/params length mismatch"
    assert value_error_text(tm.eval_surfaces_batch, [bad_s], []) == "surfaces/uvs length mismatch"
    text = value_error_text(tm.discretize_curves_batch, [bad], [], 0.1, 0.1)
    assert text == "curves/ranges length mismatch"
    # An invalid tuple at the end fails the whole call before any evaluation:
    # the B-spline in front would end the call with an internal failure if it
    # were evaluated.
    broken = ("bspline", [2.0], [0, 0, 0, 1, 1], [0, 0, 1, 1, 2, 0], [])
    assert value_error_text(tm.eval_pcurves_batch, [broken, bad], [[0.5], [0.5]]) == "unknown curve kind nonsense"


def test_eval_surfaces_returns_fresh_c_ordered_arrays():
    s = ("cylinder", *FRAME, [2.0], None)
    uvs = [[0.0, 0.0], [PI / 2, 1.0], [PI, -1.0]]
    a, b, empty = tm.eval_surfaces_batch([s, s, s], [uvs, uvs, []])
    for arr in (a, b, empty):
        assert isinstance(arr, np.ndarray) and arr.dtype == np.float64
        assert arr.flags.c_contiguous and arr.flags.writeable and arr.flags.owndata
    assert a.shape == (3, 3) and empty.shape == (0, 3)
    assert not np.shares_memory(a, b)
    np.testing.assert_allclose(a, [[2, 0, 0], [0, 2, 1], [-2, 0, -1]], atol=1e-15)
    a[0, 0] = 99.0
    assert b[0, 0] == 2.0
    # NumPy input (the buffer fast path) gives the same points.
    np.testing.assert_array_equal(tm.eval_surfaces_batch([s], [np.array(uvs)])[0], b)


def test_analytic_surface_table():
    # Frame axes are used as given: a non-unit x axis scales.
    frame = ([1, 2, 3], [2, 0, 0], [0, 1, 0], [0, 0, 1])
    u, v = 0.3, -0.7
    cases = [
        (("plane", *frame, [], None), [1 + 2 * u, 2 + v, 3]),
        (("cylinder", *frame, [2.0], None), [1 + 4 * math.cos(u), 2 + 2 * math.sin(u), 3 + v]),
        (
            ("cone", *frame, [1.0, 0.2], None),
            [
                1 + 2 * (1 + v * math.sin(0.2)) * math.cos(u),
                2 + (1 + v * math.sin(0.2)) * math.sin(u),
                3 + v * math.cos(0.2),
            ],
        ),
        (
            ("sphere", *frame, [2.0], None),
            [1 + 4 * math.cos(v) * math.cos(u), 2 + 2 * math.cos(v) * math.sin(u), 3 + 2 * math.sin(v)],
        ),
        (
            ("torus", *frame, [3.0, 1.0], None),
            [1 + 2 * (3 + math.cos(v)) * math.cos(u), 2 + (3 + math.cos(v)) * math.sin(u), 3 + math.sin(v)],
        ),
        (("extrude", [0, 0, 2], [], [], [], [], ("line", [1, 0, 0], [0, 1, 0], [], [])), [1, u, 2 * v]),
        (
            ("revolve", [0, 0, 0], [0, 0, 1], [], [], [], ("line", [1, 0, 0], [0, 0, 1], [], [])),
            [math.cos(u), math.sin(u), v],
        ),
    ]
    got = tm.eval_surfaces_batch([c[0] for c in cases], [[[u, v]]] * len(cases))
    for (s, want), pts in zip(cases, got):
        np.testing.assert_allclose(pts[0], want, atol=1e-14, err_msg=s[0])


# ---------------------------------------------------------------- B-splines


def homogeneous_bspline(knots, degree, poles, weights):
    from scipy.interpolate import BSpline

    poles = np.asarray(poles, dtype=float)
    w = np.ones(len(poles)) if weights is None else np.asarray(weights, dtype=float)
    num = BSpline(np.asarray(knots, float), poles * w[:, None], degree)
    den = BSpline(np.asarray(knots, float), w, degree)
    return lambda t: num(t) / den(t)[:, None]


def clamped_knots(rng, n, p, lo, hi, double_knot=True):
    interior = np.sort(rng.uniform(lo, hi, n - p - 1))
    if double_knot and len(interior) >= 3:
        interior[2] = interior[1]
    return [lo] * (p + 1) + interior.tolist() + [hi] * (p + 1)


@pytest.mark.parametrize("degree", [1, 2, 3, 5])
@pytest.mark.parametrize("rational", [False, True])
def test_bspline_curves_agree_with_scipy(degree, rational):
    pytest.importorskip("scipy")
    rng = np.random.default_rng(degree * 10 + rational)
    n = degree + 6
    knots = clamped_knots(rng, n, degree, -1.0, 2.0)
    weights = rng.uniform(0.3, 3.0, n).tolist() if rational else None
    ts = rng.uniform(-1.0, 2.0, 500)
    for dim, fn in ((2, tm.eval_pcurves_batch), (3, None)):
        poles = rng.uniform(-10, 10, (n, dim))
        t = ("bspline", [float(degree)], knots, poles.ravel().tolist(), weights or [])
        ref = homogeneous_bspline(knots, degree, poles, weights)(ts)
        if dim == 2:
            got = np.array(fn([t], [ts.tolist()])[0])
        else:
            # 3-D curves are evaluated as the basis of an extrusion at v = 0.
            ext = ("extrude", [0, 0, 0], [], [], [], [], t)
            got = tm.eval_surfaces_batch([ext], [np.column_stack([ts, np.zeros_like(ts)])])[0]
        np.testing.assert_allclose(got, ref, rtol=0, atol=1e-12)


def test_rational_bspline_with_unit_weights_and_clamping():
    knots = [0, 0, 0, 0, 0.5, 1, 1, 1, 1]
    poles = [0, 0, 1, 2, 2, 3, 3, 1, 4, 0]
    plain = ("bspline", [3.0], knots, poles, [])
    unit = ("bspline", [3.0], knots, poles, [1.0] * 5)
    ts = [-0.5, 0.0, 0.1, 0.37, 0.5, 0.77, 1.0, 1.5]
    a, b = tm.eval_pcurves_batch([plain, unit], [ts, ts])
    np.testing.assert_allclose(a, b, rtol=0, atol=1e-14)
    # Outside [knots[p], knots[m-p-1]] the clamped end points come back.
    assert a[0] == a[1] == [0.0, 0.0]
    assert a[-1] == a[-2] == [4.0, 0.0]


@pytest.mark.parametrize("rational", [False, True])
def test_bspline_surfaces_agree_with_scipy(rational):
    pytest.importorskip("scipy")
    from scipy.interpolate import BSpline

    rng = np.random.default_rng(42 + rational)
    p, q, nu, nv = 3, 2, 7, 6
    uk = clamped_knots(rng, nu, p, 0.0, 1.0)
    vk = clamped_knots(rng, nv, q, -2.0, 3.0)
    poles = rng.uniform(-5, 5, (nu, nv, 3))
    w = rng.uniform(0.4, 2.5, (nu, nv)) if rational else np.ones((nu, nv))
    s = (
        "bspline",
        [p, q, nu, nv],
        uk,
        vk,
        poles.ravel().tolist(),
        w.ravel().tolist() if rational else [],
        None,
    )
    us = rng.uniform(0.0, 1.0, 400)
    vs = rng.uniform(-2.0, 3.0, 400)
    bu = BSpline.design_matrix(us, np.array(uk), p).toarray()
    bv = BSpline.design_matrix(vs, np.array(vk), q).toarray()
    num = np.einsum("ia,ib,abc->ic", bu, bv, poles * w[:, :, None])
    den = np.einsum("ia,ib,ab->i", bu, bv, w)
    got = surface_points(s, np.column_stack([us, vs]))
    np.testing.assert_allclose(got, num / den[:, None], rtol=0, atol=1e-12)


def test_broken_bsplines_end_the_call_cleanly():
    knots = [0, 0, 0, 1, 1]  # m = 2p + 1 for degree 2
    raises_internal(tm.eval_pcurves_batch, [("bspline", [2.0], knots, [0, 0, 1, 1, 2, 0], [])], [[0.5]])
    # A degree that saturates to the largest machine integer, and one past it.
    for deg in (1e30, 2.0**64, float("inf"), 2.0**63):
        t = ("bspline", [deg], [0, 0, 1, 1], [0, 0, 1, 1], [])
        raises_internal(tm.eval_pcurves_batch, [t], [[0.5]])
        t3 = ("bspline", [deg], [0, 0, 1, 1], [0, 0, 0, 1, 1, 1], [])
        raises_internal(tm.discretize_curves_batch, [t3], [(0.0, 1.0)], 0.1, 0.1)
    # A surface whose row stride would wrap the pole index.
    for nv in (2.0**63, 1e300):
        s = ("bspline", [1, 1, 2, nv], [0, 0, 1, 1], [0, 0, 1, 1], [0.0] * 12, [], None)
        raises_internal(tm.eval_surfaces_batch, [s], [[[0.9, 0.5]]])
    # Too few weights for the span asked for.
    t = ("bspline", [1.0], [0, 0, 1, 2, 2], [0, 0, 1, 0, 2, 0], [1.0, 1.0])
    assert pcurve(t, [0.5]) == [[0.5, 0.0]]
    raises_internal(tm.eval_pcurves_batch, [t], [[1.5]])
    # The module is still usable afterwards.
    assert pcurve(("line", [0, 0], [1, 1], [], []), [2.0]) == [[2.0, 2.0]]


# ---------------------------------------------------------------- discretization


def test_discretize_table():
    line = ("line", [0, 0, 0], [1, 2, 3], [], [])
    ranges = [(0.0, 1.0), (2.0, 2.0), (5.0, -1.0)]
    assert tm.discretize_curves_batch([line] * 3, ranges, 0.0, 0.0) == [[0.0, 1.0], [2.0, 2.0], [5.0, -1.0]]
    fine, reversed_, empty = tm.discretize_curves_batch(
        [UNIT_CIRCLE_3D] * 3, [(0.0, 2 * PI), (1.0, 0.0), (0.5, 0.5)], 1.0, 0.1
    )
    assert len(fine) == 33
    np.testing.assert_allclose(fine, np.arange(33) * PI / 16, rtol=0, atol=1e-12)
    assert reversed_ == [1.0, 0.0] and empty == [0.5, 0.5]
    assert tm.discretize_curves_batch([UNIT_CIRCLE_3D], [(0.0, 2 * PI)], 0.01, 10.0)[0] == fine
    capped = tm.discretize_curves_batch([UNIT_CIRCLE_3D], [(0.0, 2 * PI)], 0.0, 0.0)[0]
    assert len(capped) >= 100000 and capped[-1] == 2 * PI
    cubic = ("bspline", [3.0], [0, 0, 0, 0, 0.5, 1, 1, 1, 1], [0, 0, 0, 1, 1, 0, 2, 1, 0, 3, 0, 0, 4, 0, 0], [])
    assert curve3(cubic, (0.0, 1.0), 1e9, 10.0) == [0.0, 0.5, 1.0]


@pytest.mark.parametrize("kind_params", [[1.0], [2.0, 1.0]])
def test_discretize_refuses_unbounded_conic_ranges(kind_params):
    kind = "circle" if len(kind_params) == 1 else "ellipse"
    c = (kind, [0, 0, 0], [1, 0, 0], [0, 1, 0], kind_params)
    for rng in ((0.0, math.inf), (0.0, 1e18), (-1e300, 1e300)):
        raises_internal(tm.discretize_curves_batch, [c], [rng], 0.1, 0.1)
    assert len(curve3(c, (0.0, 1000.0), 10.0, 10.0)) == 638  # one seed interval per started quarter turn


# ---------------------------------------------------------------- size fields


def test_size_field_table():
    empty = tm.size_field_from_surface(plane(), 0, 1, 0, 1, 0, 5, 16, 0.0)
    assert empty == ([],) * 7
    flat = tm.size_field_from_surface(plane(), 0, 2, -1, 1, 4, 3, 16, 0.01, 0.25)
    assert isinstance(flat, tuple) and len(flat) == 7 and all(len(a) == 12 for a in flat)
    target_h, e, f, g, h1, h2, angle = flat
    assert target_h == h1 == h2 == [0.25] * 12
    assert f == [0.0] * 12 and angle == [0.0] * 12
    np.testing.assert_allclose(e, 1.0, atol=1e-9)
    np.testing.assert_allclose(g, 1.0, atol=1e-9)
    no_max = tm.size_field_from_surface(plane(), 0, 1, 0, 1, 2, 2, 16, 0.0)
    assert no_max == tm.size_field_from_surface(plane(), 0, 1, 0, 1, 2, 2, 16, 0.0, max_h=None)
    assert no_max[0] == [1e6] * 4
    assert tm.size_field_from_surface(plane(), 0, 1, 0, 1, 2, 2, 16, 2e6)[0] == [2e6] * 4

    sphere = ("sphere", *FRAME, [1.0], None)
    th = tm.size_field_from_surface(sphere, 0, PI, -0.8, 0.8, 5, 4, 16, 1e-6)[0]
    np.testing.assert_allclose(th, 2 * PI / 16, atol=1e-4)
    th = tm.size_field_from_surface(sphere, 0, PI, -0.8, 0.8, 5, 4, 16, 1e-6, chordal_tolerance=0.001)[0]
    np.testing.assert_allclose(th, math.sqrt(0.008), atol=1e-4)

    cyl = ("cylinder", *FRAME, [2.0], None)
    th, e, f, g, h1, h2, angle = tm.size_field_from_surface(cyl, 0, 2 * PI, 0, 3, 6, 3, 16, 1e-6, 10.0)
    curved = 2 * PI / (16 * 0.5)
    np.testing.assert_allclose(th, curved, atol=1e-4)
    for a, b in zip(h1, h2):
        assert sorted([a, b])[0] == pytest.approx(curved, abs=1e-4) and max(a, b) == 10.0
    # One column along u lies at u0.
    one = tm.size_field_from_surface(cyl, 0.25, 2.0, 0, 3, 1, 2, 16, 1e-6, 10.0)
    assert len(one[0]) == 2


def test_size_field_refusals():
    bs = ("bspline", [1, 1, 2, 2], [0, 0, 1, 1], [0, 0, 1, 1], [0, 0, 0, 0, 1, 0, 1, 0, 0, 1, 1, 0], [], None)
    raises_internal(tm.size_field_from_surface, bs, 0.5, 0.5, 0, 1, 3, 3, 16, 0.0)
    # An analytic surface samples the single u instead.
    assert len(tm.size_field_from_surface(plane(), 0.5, 0.5, 0, 1, 3, 3, 16, 0.0)[0]) == 9
    # Grids whose arrays could not be addressed are refused before allocating.
    raises_internal(tm.size_field_from_surface, plane(), 0, 1, 0, 1, 2**32, 2**32, 16, 0.0)
    raises_internal(tm.size_field_from_surface, plane(), 0, 1, 0, 1, 2**62, 1, 16, 0.0)


# ---------------------------------------------------------------- lock and threads


def big_surface_batch(n_surfaces=8, n_points=200_000):
    rng = np.random.default_rng(0)
    p = q = 5
    nu = nv = 12
    uk = clamped_knots(rng, nu, p, 0.0, 1.0, double_knot=False)
    vk = clamped_knots(rng, nv, q, 0.0, 1.0, double_knot=False)
    s = ("bspline", [p, q, nu, nv], uk, vk, rng.uniform(-1, 1, nu * nv * 3).tolist(), [], None)
    uvs = rng.uniform(0, 1, (n_points, 2))
    return [s] * n_surfaces, [uvs] * n_surfaces


def high_degree_curve(dim, degree=12, n=30):
    rng = np.random.default_rng(dim)
    knots = clamped_knots(rng, n, degree, 0.0, 1.0, double_knot=False)
    return ("bspline", [float(degree)], knots, rng.uniform(-1, 1, n * dim).tolist(), [])


def test_batches_release_the_interpreter_lock():
    surfaces, uvs = big_surface_batch()
    curve3 = high_degree_curve(3)
    curve2 = high_degree_curve(2, degree=24, n=50)
    params = [np.linspace(0, 1, 20_000)] * 16
    big = ("torus", *FRAME, [3.0, 1.0], None)
    calls = [
        lambda: tm.eval_surfaces_batch(surfaces, uvs),
        lambda: tm.discretize_curves_batch([curve3] * 16, [(0.0, 1.0)] * 16, 0.0, 0.0),
        lambda: tm.eval_pcurves_batch([curve2] * 16, params),
        lambda: tm.size_field_from_surface(big, 0, 2 * PI, 0, 2 * PI, 700, 700, 16, 0.0),
    ]
    for call in calls:
        progress = []
        inside = threading.Event()
        stop = threading.Event()

        def worker():
            while not stop.is_set():
                if inside.is_set():
                    progress.append(1)
                time.sleep(0.0005)

        th = threading.Thread(target=worker)
        th.start()
        time.sleep(0.01)
        inside.set()
        t0 = time.perf_counter()
        call()
        elapsed = time.perf_counter() - t0
        inside.clear()
        stop.set()
        th.join()
        # A thread that only ran at the switch points around the call would
        # manage a handful of steps; one that runs during the core work keeps
        # stepping every half millisecond.
        assert elapsed > 0.05, f"batch too short to tell ({elapsed:.3f}s)"
        assert len(progress) >= 20, (len(progress), elapsed)


DETERMINISM_SCRIPT = textwrap.dedent(
    """
    import hashlib, math, pickle, sys
    import numpy as np
    import tarnwick_mesher as tm
    tm.set_thread_count(int(sys.argv[1]))
    rng = np.random.default_rng(1)
    p, n = 3, 40
    knots = [0.0] * 4 + np.sort(rng.uniform(0, 1, n - 4)).tolist() + [1.0] * 4
    curves3 = []
    for i in range(64):
        poles = rng.uniform(-1, 1, n * 3).tolist()
        curves3.append(("bspline", [3.0], knots, poles, rng.uniform(0.5, 2, n).tolist() if i % 2 else []))
        curves3.append(("circle", [0, 0, i], [1, 0, 0], [0, 1, 0], [1.0 + i]))
    ranges = [(0.0, 1.0), (0.0, 2 * math.pi)] * 64
    curves2 = [("ellipse", [i, 0], [1, 0], [0, 1], [2.0, 1.0]) for i in range(64)]
    params = [rng.uniform(-3, 3, 500).tolist() for _ in range(64)]
    frame = ([0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1])
    surfaces = [("torus", *frame, [3.0, 1.0 + i / 64], None) for i in range(64)]
    uvs = [rng.uniform(0, 6, (300, 2)) for _ in range(64)]
    out = (
        tm.discretize_curves_batch(curves3, ranges, 1e-4, 0.05),
        tm.eval_pcurves_batch(curves2, params),
        [a.tobytes() for a in tm.eval_surfaces_batch(surfaces, uvs)],
        tm.size_field_from_surface(surfaces[3], 0, 6, 0, 6, 30, 20, 16, 0.0, 1.0, 0.01),
    )
    print(hashlib.sha256(pickle.dumps(out)).hexdigest())
    """
)


def test_results_identical_at_every_thread_count():
    digests = set()
    for n in (1, 2, os.cpu_count() or 4):
        run = subprocess.run(
            [sys.executable, "-c", DETERMINISM_SCRIPT, str(n)], capture_output=True, text=True, timeout=300
        )
        assert run.returncode == 0, run.stderr
        digests.add(run.stdout.strip())
    assert len(digests) == 1
