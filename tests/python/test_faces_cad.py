"""Faces as a CAD kernel hands them over: straight sides sampled by parameter
(origin + t * direction, so collinear only up to rounding), corners that differ
by one ulp between the sides that meet there, circular arcs, B-spline
boundaries and holes, at unit scales near and far from 1. In every mode the
mesh must stay inside the face: each wire segment carries exactly one
triangle, on the face's side; no triangle is flat; the areas add up to the
face's area."""
import math

import numpy as np
import pytest

import tarnwick_mesher as tm


def edge(points, reversed_=False):
    return tm.EdgeInput(0, [list(map(float, p)) for p in points], reversed_)


def line(a, b, n):
    """a + t * (b - a) at t = k / n: the way an edge's curve is sampled."""
    a, d = np.asarray(a, float), np.asarray(b, float) - np.asarray(a, float)
    return [tuple(a + (k / n) * d) for k in range(n + 1)]


def arc(c, r, a0, a1, n):
    return [(c[0] + r * math.cos(a0 + (a1 - a0) * k / n), c[1] + r * math.sin(a0 + (a1 - a0) * k / n))
            for k in range(n + 1)]


def bspline(ctrl, n, degree=3):
    """A clamped uniform B-spline through de Boor's recursion, sampled at n + 1
    parameters."""
    ctrl = np.asarray(ctrl, float)
    m = len(ctrl)
    inner = m - degree - 1
    knots = [0.0] * (degree + 1) + [(k + 1) / (inner + 1) for k in range(inner)] + [1.0] * (degree + 1)
    out = []
    for j in range(n + 1):
        t = j / n
        s = min(max(i for i in range(degree, m) if knots[i] <= t), m - 1)
        d = [ctrl[s - degree + i].copy() for i in range(degree + 1)]
        for r in range(1, degree + 1):
            for i in range(degree, r - 1, -1):
                k = s - degree + i
                den = knots[k + degree + 1 - r] - knots[k]
                alpha = 0.0 if den == 0 else (t - knots[k]) / den
                d[i] = (1 - alpha) * d[i - 1] + alpha * d[i]
        out.append(tuple(d[degree]))
    out[-1] = tuple(ctrl[-1])  # the curve ends at its last control point
    return out


def ulp_rectangle():
    """u in [0, pi/2], v in [0.4, 1]: the left side ends at v = 0.39999999999999997
    while the bottom side lies at v = 0.4 and is cut into 16 pieces."""
    u1 = math.pi / 2
    left = line((0.0, 1.0), (0.0, 0.4), 5)
    left[-1] = (0.0, 0.39999999999999997)  # the edge's end, one ulp below the bottom side
    bottom = line((0.0, 0.4), (u1, 0.4), 16)
    right = line((u1, 0.4), (u1, 1.0), 6)
    top = line((u1, 1.0), (0.0, 1.0), 9)
    return [left, bottom, right, top], []


def parallelogram():
    o, d, w = np.array([0.3, 0.1]), np.array([0.7, 1.3]), np.array([1.1, 0.0])
    return [line(o + w, o + w + d, 7), line(o + w + d, o + d, 3), line(o + d, o, 7), line(o, o + w, 3)], []


def slanted_holes():
    """A slanted quadrilateral with four holes: two slanted squares, a circle
    and a slanted triangle, every side sampled by parameter."""
    outer = [(0.1, 0.2), (3.3, 0.9), (2.9, 3.1), (-0.2, 2.6)]
    sides = [line(outer[i], outer[(i + 1) % 4], 9) for i in range(4)]

    def loop(corners, n):
        return [line(corners[i], corners[(i + 1) % len(corners)], n) for i in range(len(corners))][::-1]

    holes = [
        [list(reversed(s)) for s in loop([(0.6, 0.7), (1.2, 0.8), (1.1, 1.4), (0.5, 1.3)], 5)],
        [list(reversed(s)) for s in loop([(1.9, 1.9), (2.5, 2.1), (2.3, 2.6), (1.7, 2.4)], 4)],
        [arc((2.2, 1.2), 0.3, 0.0, -math.pi, 11), arc((2.2, 1.2), 0.3, math.pi, 0.0, 11)],
        [list(reversed(s)) for s in loop([(0.5, 1.9), (1.3, 2.2), (0.7, 2.5)], 6)],
    ]
    return sides, holes


def disk_with_slot():
    """A disk sampled by angle in two half arcs, with a slot-shaped hole
    (two half circles and two straight sides), far from the origin."""
    c = (1021.3, -7.7)
    outer = [arc(c, 0.37, 0.0, math.pi, 23), arc(c, 0.37, math.pi, 2 * math.pi, 23)]
    a, b, r = (c[0] - 0.1, c[1]), (c[0] + 0.1, c[1]), 0.06
    hole = [line((a[0], a[1] + r), (b[0], b[1] + r), 5), arc(b, r, math.pi / 2, -math.pi / 2, 9),
            line((b[0], b[1] - r), (a[0], a[1] - r), 5), arc(a, r, -math.pi / 2, -3 * math.pi / 2, 9)]
    return outer, [hole]


def bspline_patch():
    """A patch with a B-spline top side and a B-spline hole, at the scale of
    millimetres given in metres."""
    s = 1e-3
    bottom = line((0.0, 0.0), (4 * s, 0.0), 12)
    right = line((4 * s, 0.0), (4 * s, 2 * s), 7)
    top = bspline([(4 * s, 2 * s), (3 * s, 3.1 * s), (2 * s, 1.4 * s), (1 * s, 2.9 * s), (0.0, 2 * s)], 40)
    left = line((0.0, 2 * s), (0.0, 0.0), 7)
    ring = bspline([(1.5 * s, 0.6 * s), (1.0 * s, 1.0 * s), (1.6 * s, 1.5 * s), (2.6 * s, 1.3 * s),
                    (2.9 * s, 0.7 * s), (1.5 * s, 0.6 * s)], 30)
    return [bottom, right, top, left], [[list(reversed(ring))]]


def star_with_holes():
    """A star of 400 points with eight circular holes of 40 points."""
    n = 400
    outer = [(math.cos(2 * math.pi * i / n) * (1 + 0.3 * math.cos(20 * math.pi * i / n)),
              math.sin(2 * math.pi * i / n) * (1 + 0.3 * math.cos(20 * math.pi * i / n))) for i in range(n)]
    holes = []
    for k in range(8):
        c = (0.55 * math.cos(2 * math.pi * k / 8), 0.55 * math.sin(2 * math.pi * k / 8))
        holes.append([arc(c, 0.1, 0.0, -2 * math.pi, 40)])
    return [outer + [outer[0]]], holes


def dense_star():
    """A 15-pointed star whose sides are cut 300 times finer than the target
    (the edges discretized for a tighter tolerance than the face's): few
    interior points, each fanning out to many wire points."""
    radii = [0.7083017360642393, 0.76879367209668, 0.7089726214457747, 0.8167166189060265, 0.9863716757644126,
             0.719370695406365, 0.9866476155210668, 0.8023401724424948, 0.8752146121375518, 0.9467604424539731,
             0.7289481012692217, 0.8041224545477003, 0.7004404517480227, 0.7464853907063483, 0.8571536528015208]
    c = [(r * math.cos(2 * math.pi * k / 15), r * math.sin(2 * math.pi * k / 15)) for k, r in enumerate(radii)]
    step = DENSE_TARGET / 300
    return [line(c[i], c[(i + 1) % 15], max(1, math.ceil(math.dist(c[i], c[(i + 1) % 15]) / step)))
            for i in range(15)], []


DENSE_TARGET = 0.1775231995645072


def long_sides():
    """A 7 x 1 rectangle given by its corners only."""
    return [line((0, 0), (7, 0), 1), line((7, 0), (7, 1), 1), line((7, 1), (0, 1), 1), line((0, 1), (0, 0), 1)], []


FACES = {
    "ulp rectangle": (ulp_rectangle, 0.1),
    "parallelogram": (parallelogram, 0.12),
    "slanted with holes": (slanted_holes, 0.15),
    "disk with slot": (disk_with_slot, 0.03),
    "b-spline patch": (bspline_patch, 2.5e-4),
    "star with holes": (star_with_holes, 0.02),
    "long sides": (long_sides, 0.5),
    "dense star": (dense_star, DENSE_TARGET),
}


def collect(edges):
    """The wire's points as the mesher collects them (joins within 1e-12)."""
    q = []
    for pts in edges:
        for k, p in enumerate(pts):
            if k == 0 and q and abs(p[0] - q[-1][0]) < 1e-12 and abs(p[1] - q[-1][1]) < 1e-12:
                continue
            q.append(tuple(p))
    if len(q) >= 2 and abs(q[-1][0] - q[0][0]) < 1e-12 and abs(q[-1][1] - q[0][1]) < 1e-12:
        q.pop()
    return q


def signed_area(q, origin=None):
    """Shoelace area, taken about `origin` (the first point by default): far
    from the origin of the plane the products would cancel away the digits."""
    o = q[0] if origin is None else origin
    x = np.array([p[0] - o[0] for p in q])
    y = np.array([p[1] - o[1] for p in q])
    return 0.5 * float(np.sum(x * np.roll(y, -1) - np.roll(x, -1) * y))


def uniform_field(points, h, n=3):
    us = [p[0] for p in points]
    vs = [p[1] for p in points]
    pad = 0.01 * max(max(us) - min(us), max(vs) - min(vs))
    return dict(nu=n, nv=n, u_min=min(us) - pad, u_max=max(us) + pad, v_min=min(vs) - pad, v_max=max(vs) + pad,
                target_h=[h] * n * n, metric_e=[1.0] * n * n, metric_f=[0.0] * n * n, metric_g=[1.0] * n * n)


def smallest_angles(p):
    """Smallest angle of each triangle (rows of three corner positions), in degrees."""
    out = np.full(len(p), 180.0)
    for i in range(3):
        a, b, c = p[:, i], p[:, (i + 1) % 3], p[:, (i + 2) % 3]
        u, v = b - a, c - a
        cross = np.abs(u[:, 0] * v[:, 1] - u[:, 1] * v[:, 0])
        out = np.minimum(out, np.degrees(np.arctan2(cross, (u * v).sum(1))))
    return out


def check_inside(out, wires, expect_count=None):
    verts = np.array(list(out.boundary_uv_vertices) + list(out.interior_uv_vertices), float).reshape(-1, 2)
    tris = np.array(out.triangles, np.int64).reshape(-1, 3)
    n = sum(len(w) for w in wires)
    assert out.num_boundary_vertices == n
    assert len(tris) > 0
    p = verts[tris]
    orient = (p[:, 1, 0] - p[:, 0, 0]) * (p[:, 2, 1] - p[:, 0, 1]) - (p[:, 1, 1] - p[:, 0, 1]) * (p[:, 2, 0] - p[:, 0, 0])
    assert (orient > 0).all(), "every triangle counter-clockwise with a nonzero area"
    angles = smallest_angles(p)
    assert angles.min() >= 1e-3, f"{(angles < 1e-3).sum()} triangles with an angle below 1e-3 degrees"

    # Directed sides of all triangles: each wire segment must be the side of
    # exactly one triangle, running along the wire where the face lies on
    # its left (the outer wire counter-clockwise, holes clockwise).
    sides = {}
    for t in tris.tolist():
        for k in range(3):
            key = (t[k], t[(k + 1) % 3])
            sides[key] = sides.get(key, 0) + 1
    used = {v for t in tris.tolist() for v in t}
    extra = np.array(sorted(v for v in used if v >= n), np.int64)

    def pieces(a, b):
        """The segment a-b, or its pieces between the added vertices that lie on
        it (within rounding)."""
        if (a, b) in sides or (b, a) in sides or len(extra) == 0:
            return [(a, b)]
        d = verts[b] - verts[a]
        w = verts[extra] - verts[a]
        s = (w @ d) / (d @ d)
        off = np.abs(w[:, 0] * d[1] - w[:, 1] * d[0]) / math.sqrt(d @ d)
        on = (s > 0) & (s < 1) & (off <= 1e-9 * math.sqrt(d @ d))
        chain = [a] + [int(v) for v in extra[on][np.argsort(s[on])]] + [b]
        return list(zip(chain[:-1], chain[1:]))

    start = 0
    for w, q in enumerate(wires):
        ccw = signed_area(q) > 0
        face_left = ccw if w == 0 else not ccw
        for i in range(len(q)):
            a, b = start + i, start + (i + 1) % len(q)
            if not face_left:
                a, b = b, a
            for x, y in pieces(a, b):
                assert sides.get((x, y), 0) == 1 and sides.get((y, x), 0) == 0, f"wire {w} segment {i}"
        start += len(q)

    area = abs(signed_area(wires[0])) - sum(abs(signed_area(h)) for h in wires[1:])
    assert math.isclose(float(orient.sum()) * 0.5, area, rel_tol=1e-9)
    if expect_count is not None:
        assert len(tris) == expect_count


@pytest.mark.parametrize("mode", ["coarse", "fine", "adaptive"])
@pytest.mark.parametrize("name", list(FACES))
def test_cad_faces_stay_inside_their_wires(name, mode):
    make, t = FACES[name]
    outer, holes = make()
    wires = [collect(outer)] + [collect(h) for h in holes]
    if mode == "coarse":
        m = "coarse"
    elif mode == "fine":
        m = ("fine", t)
    else:
        m = ("adaptive", uniform_field(wires[0], t))
    face = tm.FaceInput(7, [edge(e) for e in outer], [[edge(e) for e in h] for h in holes], False, m)
    out = tm.mesh_face(face)
    # A simple polygon of n points with k holes: n + 2k - 2 triangles when no
    # point is added.
    n = sum(len(w) for w in wires)
    check_inside(out, wires, n + 2 * len(holes) - 2 if mode == "coarse" else None)


def _scaled_mesh(name, mode, scale):
    """The triangle count of face `name` with every point and length scaled."""
    make, t = FACES[name]
    outer, holes = make()

    def sc(e):
        return [[p[0] * scale, p[1] * scale] for p in e]
    outer, holes = [sc(e) for e in outer], [[sc(e) for e in h] for h in holes]
    m = ("fine", t * scale) if mode == "fine" else ("adaptive", uniform_field(collect(outer), t * scale))
    out = tm.mesh_face(tm.FaceInput(7, [edge(e) for e in outer], [[edge(e) for e in h] for h in holes], False, m))
    return len(out.triangles)


# The same face drawn smaller gives about the same mesh. A face a few
# millionths across (a part in metres, a detail in micrometres) had every
# triangle taken for degenerate against a fixed area: refinement put in
# centroids, which mend nothing, until its point budget ran out (thirteen
# thousand triangles for a rectangle of two hundred and sixty).
@pytest.mark.parametrize("scale", [1e-3, 1e-6, 1e-9])
@pytest.mark.parametrize("mode", ["fine", "adaptive"])
@pytest.mark.parametrize("name", ["ulp rectangle", "parallelogram", "slanted with holes", "disk with slot",
                                  "b-spline patch"])
def test_mesh_does_not_depend_on_the_unit(name, mode, scale):
    unit = _scaled_mesh(name, mode, 1.0)
    assert 0.8 * unit <= _scaled_mesh(name, mode, scale) <= 1.25 * unit


def test_self_crossing_touching_and_outside_holes_keep_their_rule():
    """A figure-eight outer wire (sides crossing once) keeps both lobes; a
    bow-tie touching itself at a vertex keeps both lobes; a hole lying outside
    the outer wire takes nothing away; a pentagram (even-odd) leaves its
    centre out."""
    def mesh(outer, holes=()):
        out = tm.mesh_face(tm.FaceInput(0, [edge(outer)], [[edge(h)] for h in holes], False, "coarse"))
        v = np.array(list(out.boundary_uv_vertices) + list(out.interior_uv_vertices), float).reshape(-1, 2)
        t = np.array(out.triangles, np.int64).reshape(-1, 3)
        p = v[t]
        return p, 0.5 * float(((p[:, 1, 0] - p[:, 0, 0]) * (p[:, 2, 1] - p[:, 0, 1])
                               - (p[:, 1, 1] - p[:, 0, 1]) * (p[:, 2, 0] - p[:, 0, 0])).sum())

    _, a = mesh([(0, 0), (2, 1), (2, 0), (0, 1), (0, 0)])
    assert math.isclose(a, 1.0)  # two triangles of area 1/2 meeting at the crossing
    _, a = mesh([(0, 0), (1, 0.5), (2, 0), (2, 1), (1, 0.5), (0, 1), (0, 0)])
    assert math.isclose(a, 1.0)
    _, a = mesh([(0, 0), (1, 0), (1, 1), (0, 1), (0, 0)], [[(3, 3), (3, 4), (4, 4), (4, 3), (3, 3)]])
    assert math.isclose(a, 1.0)
    star = [(math.cos(math.pi / 2 + 4 * math.pi * k / 5), math.sin(math.pi / 2 + 4 * math.pi * k / 5)) for k in range(6)]
    p, a = mesh(star)
    g = p.mean(axis=1)
    assert not (np.hypot(g[:, 0], g[:, 1]) < 0.3).any(), "the pentagon in the middle is crossed twice: outside"
    assert a > 0.5


def square_field(h):
    # The field's box is the square's own: every wire vertex is a seam vertex.
    return dict(nu=2, nv=2, u_min=0.0, u_max=1.0, v_min=0.0, v_max=1.0, target_h=[h] * 4,
                metric_e=[1.0] * 4, metric_f=[0.0] * 4, metric_g=[1.0] * 4)


def test_adaptive_mode_reaches_a_fine_uniform_field():
    """h = 0.002 on the unit square (sides cut at h, as the field's curve
    discretization gives them) needs far more than the 50,000 splits that
    once stopped the pass: no shared edge is left above 1.4 h, the ratio at
    which an edge is split."""
    h = 0.002
    n = round(1 / h)
    sides = [line((0, 0), (1, 0), n), line((1, 0), (1, 1), n), line((1, 1), (0, 1), n), line((0, 1), (0, 0), n)]
    out = tm.mesh_face(tm.FaceInput(0, [edge(s) for s in sides], [], False, ("adaptive", square_field(h))))
    verts = np.array(list(out.boundary_uv_vertices) + list(out.interior_uv_vertices), float).reshape(-1, 2)
    tris = np.array(out.triangles, np.int64).reshape(-1, 3)
    e = np.sort(np.concatenate([tris[:, [0, 1]], tris[:, [1, 2]], tris[:, [2, 0]]]), axis=1)
    keys, counts = np.unique(e[:, 0] * len(verts) + e[:, 1], return_counts=True)
    shared = keys[counts == 2]
    lengths = np.linalg.norm(verts[shared // len(verts)] - verts[shared % len(verts)], axis=1)
    assert lengths.max() <= 1.4 * h * (1 + 1e-12)
    assert len(tris) > 400_000


@pytest.mark.parametrize("make", [
    lambda: tm.mesh_face(tm.FaceInput(0, [edge(line((0, 0), (1, 0), 1)), edge(line((1, 0), (1, 1), 1)),
                                          edge(line((1, 1), (0, 0), 1))], [], False, ("fine", 1e-4))),
    lambda: tm.mesh_faces_parallel([tm.FaceInput(0, [edge([(0, 0), (1, 0), (1, 1), (0, 1), (0, 0)])], [], False,
                                                 ("fine", 3e-5))]),
    lambda: tm.mesh_faces_dag([tm.FaceInput(0, [edge([(0, 0), (1, 0), (1, 1), (0, 1), (0, 0)])], [], False,
                                            ("fine", 3e-5))]),
    lambda: tm.mesh_faces_scene([], [], [(0, [(-1, k, False, None, [c, d]) for k, (c, d) in enumerate(
        [([0.0, 0.0], [1.0, 0.0]), ([1.0, 0.0], [1.0, 1.0]), ([1.0, 1.0], [0.0, 1.0]), ([0.0, 1.0], [0.0, 0.0])])],
        [], True, ("fine", 3e-5), [], [])], 0.1, 0.1),
])
def test_fine_mode_past_the_memory_limit_raises_memory_error(make):
    """The target asks for more than 20,000,000 triangles: refused before the
    splits allocate anything, never returned cut short."""
    with pytest.raises(MemoryError, match="face meshing would grow past the limit of 20000000 triangles"):
        make()


def test_benchmark_faces_have_no_flat_triangle():
    """The faces of bench/face.py: its polygon with holes at about 10^4 and
    10^5 triangles, and its 1,000 mixed faces."""
    import importlib.util
    import os
    import sys

    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench")
    sys.path.insert(0, here)
    try:
        spec = importlib.util.spec_from_file_location("bench_face", os.path.join(here, "face.py"))
        bench = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(bench)
    finally:
        sys.path.remove(here)
    faces = [bench.face_input(tm, bench.target_for(n)) for n in (10 ** 4, 10 ** 5)] + bench.mixed_faces(tm)
    for out in tm.mesh_faces_parallel(faces):
        verts = np.array(list(out.boundary_uv_vertices) + list(out.interior_uv_vertices), float).reshape(-1, 2)
        p = verts[np.array(out.triangles, np.int64).reshape(-1, 3)]
        assert smallest_angles(p).min() >= 1e-3
