"""Fine and adaptive face meshing against the target size, with the wires
kept exactly as given (they are shared with the neighbouring faces)."""
import math
from collections import Counter

import pytest

import tarnwick_mesher as tm


def sample(a, b, n):
    return [[a[0] + (b[0] - a[0]) * i / n, a[1] + (b[1] - a[1]) * i / n] for i in range(n)] + [list(b)]


def wire(corners, pieces, first_id=0):
    """A closed wire through the corners, side k sampled by parameter in
    pieces[k] equal steps (as a CAD kernel samples a straight edge)."""
    return [tm.EdgeInput(first_id + k, sample(corners[k], corners[(k + 1) % len(corners)], pieces[k]), False)
            for k in range(len(corners))]


def identity_field(target, corners):
    # The field's box reaches past the face: wire vertices on the border of
    # the box count as seam vertices, whose edges the improvement passes
    # leave alone, and this test is about sizes, not seams.
    us = [c[0] for c in corners]
    vs = [c[1] for c in corners]
    return ("adaptive", dict(nu=2, nv=2, u_min=min(us) - 1, u_max=max(us) + 1, v_min=min(vs) - 1,
                             v_max=max(vs) + 1, target_h=[target] * 4, metric_e=[1.0] * 4,
                             metric_f=[0.0] * 4, metric_g=[1.0] * 4))


RIGHT = [(0, 0), (1, 0), (0, 1)]
SLANTED = [(0, 0), (1, 0.2), (0.3, 1)]
SQUARE = [(0, 0), (1, 0), (1, 1), (0, 1)]
ELL = [(0, 0), (1, 0), (1, 0.5), (0.5, 0.5), (0.5, 1), (0, 1)]
HOLE = [(0.3, 0.3), (0.3, 0.6), (0.6, 0.6), (0.6, 0.3)]
BAND = [(0, 0), (2 * math.pi, 0), (2 * math.pi, 0.3), (0, 0.3)]

# (name, outer corners, pieces per side, hole corners and pieces, target)
FACES = [
    ("right triangle, wires at the target", RIGHT, [13, 13, 18], None, 0.08),
    ("right triangle, coarse wires", RIGHT, [3, 3, 3], None, 0.08),
    ("right triangle, wires of 4", RIGHT, [4, 4, 4], None, 0.08),
    ("slanted triangle, wires at the target", SLANTED, [13, 14, 13], None, 0.08),
    ("slanted triangle, coarse wires", SLANTED, [3, 3, 3], None, 0.08),
    ("slanted triangle, wires of 6", SLANTED, [6, 6, 6], None, 0.08),
    ("unit square, wires at the target", SQUARE, [13] * 4, None, 0.08),
    ("unit square, coarse wires", SQUARE, [3] * 4, None, 0.08),
    ("unit square, sides of one segment", SQUARE, [1] * 4, None, 0.08),
    ("slanted triangle, sides of one segment", SLANTED, [1, 1, 1], None, 0.08),
    ("L, wires at the target", ELL, [13, 7, 7, 7, 7, 13], None, 0.08),
    ("L, coarse wires", ELL, [4, 2, 2, 2, 2, 4], None, 0.08),
    ("square with a hole, wires at the target", SQUARE, [13] * 4, (HOLE, [4] * 4), 0.08),
    ("square with a hole, coarse wires", SQUARE, [4] * 4, (HOLE, [1] * 4), 0.08),
    ("band 2 pi x 0.3", BAND, [31, 2, 31, 2], None, 0.1),
    ("band 1 x 0.3", [(0, 0), (1, 0), (1, 0.3), (0, 0.3)], [4, 2, 4, 2], None, 0.1),
    # Parameter ranges far from unit size, and far from the origin.
    ("square of 1e-4 at (5, -3)", [(5 + 1e-4 * x, -3 + 1e-4 * y) for x, y in SQUARE], [13] * 4, None, 8e-6),
    ("slanted triangle of 1000, coarse wires", [(1000 * x, 1000 * y) for x, y in SLANTED], [4, 4, 4], None, 80.0),
    ("L of 1000 at 1e6, wires at the target", [(1e6 + 1000 * x, 1000 * y) for x, y in ELL], [13, 7, 7, 7, 7, 13],
     None, 80.0),
]


def mesh(outer, pieces, hole, mode):
    holes = [wire(hole[0], hole[1], 10)] if hole else []
    edges = wire(outer, pieces)
    out = tm.mesh_face(tm.FaceInput(1, edges, holes, True, mode))
    segments = [(e.uv_points[i], e.uv_points[i + 1]) for w in [edges] + holes for e in w
                for i in range(len(e.uv_points) - 1)]
    return out, segments


def distance_to_segment(p, a, b):
    du, dv = b[0] - a[0], b[1] - a[1]
    t = min(1.0, max(0.0, ((p[0] - a[0]) * du + (p[1] - a[1]) * dv) / (du * du + dv * dv)))
    return math.hypot(p[0] - a[0] - t * du, p[1] - a[1] - t * dv)


def modes(target, corners):
    return [("fine", ("fine", target)), ("adaptive", identity_field(target, corners))]


@pytest.mark.parametrize("name, outer, pieces, hole, target", FACES, ids=[f[0] for f in FACES])
def test_coarse_faces_keep_the_wire(name, outer, pieces, hole, target):
    out, segments = mesh(outer, pieces, hole, "coarse")
    assert out.boundary_uv_vertices == [s[0] for s in segments]
    assert out.interior_uv_vertices == []


@pytest.mark.parametrize("name, outer, pieces, hole, target", FACES, ids=[f[0] for f in FACES])
def test_refinement_reaches_the_target_and_keeps_the_wire(name, outer, pieces, hole, target):
    for mode_name, mode in modes(target, outer):
        out, segments = mesh(outer, pieces, hole, mode)
        verts = out.boundary_uv_vertices + out.interior_uv_vertices
        nb = out.num_boundary_vertices
        assert out.boundary_uv_vertices == [s[0] for s in segments], mode_name
        used = {i for t in out.triangles for i in t}
        # No vertex but the wire's own points lies on a wire segment, or
        # within rounding of one.
        reach = 1e-9 * max(math.dist(a, b) for a, b in segments)
        for i in range(nb, len(verts)):
            near = min(distance_to_segment(verts[i], a, b) for a, b in segments)
            assert near > reach, (mode_name, i, verts[i])
        assert used >= set(range(nb)), mode_name  # every wire point is in the mesh
        # Edge lengths. Zero-area triangles (which the export still keeps
        # where rounding-collinear wire points meet; re-check without this
        # filter once it drops them) are left out.
        wire_keys = {}
        for a, b in segments:
            wire_keys[frozenset((verts.index(a), verts.index(b)))] = math.dist(a, b)
        longest_wire = max(wire_keys.values())
        for t in out.triangles:
            p = [verts[i] for i in t]
            sides = [math.dist(p[k], p[(k + 1) % 3]) for k in range(3)]
            twice_area = (p[1][0] - p[0][0]) * (p[2][1] - p[0][1]) - (p[1][1] - p[0][1]) * (p[2][0] - p[0][0])
            assert twice_area > -1e-15, (mode_name, t)
            if twice_area <= 2e-9 * max(sides) ** 2:
                continue
            for k in range(3):
                key = frozenset((t[k], t[(k + 1) % 3]))
                if key in wire_keys:
                    continue
                if longest_wire <= target:
                    assert sides[k] <= 1.5 * target, (mode_name, t, sides[k] / target)
                else:
                    assert sides[k] <= max(1.5 * target, longest_wire), (mode_name, t, sides[k] / target)


def test_refinement_does_not_stop_at_the_first_refused_point():
    # Each side in three pieces: rounding leaves the middle wire points a
    # hair off the sides, and the flat triangle of three of them used to win
    # the first round with a Steiner point on a wire point, which ended
    # refinement with 7 triangles and no interior vertex.
    for _, mode in modes(0.08, SLANTED):
        out, _ = mesh(SLANTED, [3, 3, 3], None, mode)
        assert len(out.interior_uv_vertices) > 50
        assert len(out.triangles) > 100


@pytest.mark.parametrize("outer", [SQUARE, SLANTED, ELL], ids=["square", "slanted triangle", "L"])
def test_sides_of_one_segment_still_refine(outer):
    # Straight sides discretized by their ends alone, twelve targets long:
    # the triangles on them can only get flatter, and used to offer nothing
    # once their circumcenters lay on or beyond their wire (the square and
    # the triangle stayed a fan of 4 and 3 triangles). Each now gets an apex
    # of 120 degrees over its side, and the face between them refines.
    for mode_name, mode in modes(0.08, outer):
        out, _ = mesh(outer, [1] * len(outer), None, mode)
        nb = out.num_boundary_vertices
        inner = [t for t in out.triangles if min(t) >= nb]
        assert len(inner) > 100, (mode_name, len(out.triangles))


def test_band_keeps_its_long_sides_as_given():
    # 32 wire points on each long side: Steiner points used to land exactly
    # on them (e.g. at (1.432895237591337, 0.0)) and split the wire on this
    # face only.
    for _, mode in modes(0.1, BAND):
        out, segments = mesh(BAND, [31, 2, 31, 2], None, mode)
        verts = out.boundary_uv_vertices + out.interior_uv_vertices
        wire_sides = Counter()
        for t in out.triangles:
            for k in range(3):
                a, b = verts[t[k]], verts[t[(k + 1) % 3]]
                if a[1] == b[1] and a[1] in (0.0, 0.3):
                    wire_sides[a[1]] += 1
        assert wire_sides == {0.0: 31, 0.3: 31}
        assert all(0.0 < p[1] < 0.3 for p in out.interior_uv_vertices)


# name, radius at v = 0 and at the far end, length, target (all times the
# scale), scale: cylinders and cones in (angle, length along the side), as a
# CAD kernel gives them, each in its own metric E = r(v)^2, G = 1.
OWN_METRIC_FACES = [
    ("cylinder of radius 50 mm", 50.0, 50.0, 30.0, 5.0, 1.0),
    ("unit cylinder at scale 1e-3", 1.0, 1.0, 0.3, 0.1, 1e-3),
    ("unit cylinder at scale 1000", 1.0, 1.0, 0.3, 0.1, 1000.0),
    ("cone from radius 1 to 3", 1.0, 3.0, 2.0, 0.2, 1.0),
    ("cone from radius 1 to 3 at scale 1000", 1.0, 3.0, 2.0, 0.2, 1000.0),
    ("cone from near its apex", 0.05, 2.0, 2.0, 0.2, 1.0),
]


@pytest.mark.parametrize("name,r0,r1,length,target,scale", OWN_METRIC_FACES, ids=[f[0] for f in OWN_METRIC_FACES])
def test_face_in_its_own_stretched_metric_gets_the_size_it_asks_for(name, r0, r1, length, target, scale):
    # The metric weighs the angle r^2 times the length: far from unit
    # radius the triangles of the right shape are needles in (u, v), and
    # refinement used to chase them to its round cap (some 100,000 triangles
    # for the unit cylinder at scale 1000).
    r0, r1, length, target = r0 * scale, r1 * scale, length * scale, target * scale
    box = (0.0, 2 * math.pi, 0.0, length)
    e0, e1 = r0 * r0, r1 * r1
    field = dict(nu=2, nv=2, u_min=box[0], u_max=box[1], v_min=box[2], v_max=box[3], target_h=[target] * 4,
                 metric_e=[e0, e0, e1, e1], metric_f=[0.0] * 4, metric_g=[1.0] * 4)
    # Wires at the target, sampled by parameter.
    around = [math.ceil(2 * math.pi * r / target) for r in (r0, r1)]
    side = math.ceil(length / target)
    outer = wire([box[0:3:2], box[1:3], box[1:4:2], (box[0], box[3])], [around[0], side, around[1], side])
    out = tm.mesh_face(tm.FaceInput(0, outer, [], True, ("adaptive", field)))
    verts = out.boundary_uv_vertices + out.interior_uv_vertices
    # The wire comes back bit for bit, however the face was meshed.
    assert {tuple(p) for p in out.boundary_uv_vertices} == {tuple(p) for e in outer for p in e.uv_points}

    def metric_length(p, q):
        e = e0 + (e1 - e0) * ((p[1] + q[1]) / 2) / length  # the field's own bilinear E
        return math.sqrt(e * (q[0] - p[0]) ** 2 + (q[1] - p[1]) ** 2)

    longest = max(metric_length(verts[t[k]], verts[t[(k + 1) % 3]]) for t in out.triangles for k in range(3))
    assert longest <= 1.5 * target, (name, longest / target)
    # The side's area over that of the equilateral triangle of the target
    # size; a refined mesh has its edges between about half the target and
    # the target, so some 2 to 3 times as many triangles.
    ideal = math.pi * (r0 + r1) * length / (math.sqrt(3) / 4 * target ** 2)
    assert ideal / 3 < len(out.triangles) < 4 * ideal, (name, len(out.triangles), ideal)


def _open_and_crowded(tris):
    uses = Counter(frozenset((t[k], t[(k + 1) % 3])) for t in tris for k in range(3))
    return sum(1 for n in uses.values() if n == 1), sum(1 for n in uses.values() if n > 2)


@pytest.mark.parametrize("scale", [1e-3, 1.0, 1000.0])
@pytest.mark.parametrize("mode", ["coarse", "fine", "adaptive", "cylinder metric"])
def test_flange_of_planes_and_cylinders_assembles_closed(mode, scale):
    # A ring between radii 1 and 2, 0.3 high, all times the scale: two
    # cylinders and two annuli sharing their circles, 32 pieces each. The
    # annuli are meshed in their plane's own coordinates, at the scale. The
    # cylinders are meshed in (angle, height / scale), their axis being the
    # scale long, with the same size as the annuli in (u, v); or, with the
    # cylinder metric, in (angle, height) as a CAD kernel gives them, in
    # their own metric (E = r^2, its field laid exactly on the face), 16
    # pieces around at target 0.2 x scale: far from unit scale the metric is
    # stretched a millionfold in (u, v). The faces mesh independently;
    # lifted and welded they must close, which they only do when no face
    # adds a vertex on a wire (or, in 3-D, within welding reach of one) that
    # the other lacks.
    metric = mode == "cylinder metric"
    n, height, target = (16, 0.3, 0.2) if metric else (32, 0.3, 0.1)
    faces, surfaces = [], []

    def circle(r, z_dir):
        pts = [[r * math.cos(2 * math.pi * k / n), r * math.sin(2 * math.pi * k / n)] for k in range(n)]
        pts = pts if z_dir > 0 else pts[::-1]
        return [tm.EdgeInput(0, pts + [pts[0]], False)]

    for r in (1.0, 2.0):
        if metric:
            surfaces.append(("cylinder", [0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1], [r * scale], None))
            box = (0.0, 2 * math.pi, 0.0, height * scale)
            field = dict(nu=2, nv=2, u_min=box[0], u_max=box[1], v_min=box[2], v_max=box[3],
                         target_h=[target * scale] * 4, metric_e=[(r * scale) ** 2] * 4, metric_f=[0.0] * 4,
                         metric_g=[1.0] * 4)
            faces.append((wire([box[0:3:2], box[1:3], box[1:4:2], (box[0], box[3])], [n, 2, n, 2]), [], box,
                          ("adaptive", field)))
            continue
        surfaces.append(("cylinder", [0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, scale], [r * scale], None))
        box = (0.0, 2 * math.pi, 0.0, height)
        faces.append((wire([(0, 0), (2 * math.pi, 0), (2 * math.pi, height), (0, height)], [n, 2, n, 2]), [],
                      box, target))
    for z in (0.0, height):
        surfaces.append(("plane", [0, 0, z * scale], [1, 0, 0], [0, 1, 0], [0, 0, 1], [], None))
        faces.append((circle(2.0 * scale, 1), [circle(1.0 * scale, -1)], (-2.0 * scale, 2.0 * scale) * 2,
                      target * scale))
    vertices, buckets = [], []
    for surface, (outer, holes, box, t) in zip(surfaces, faces):
        if isinstance(t, tuple):
            m = t
        elif mode == "coarse":
            m = "coarse"
        elif mode == "fine":
            m = ("fine", t)
        else:
            m = identity_field(t, [box[0:3:2], box[1:4:2]])
        out = tm.mesh_face(tm.FaceInput(len(buckets), outer, holes, True, m))
        if isinstance(t, tuple):
            # As many triangles as the metric asks for: the cylinder's area
            # over that of the equilateral triangle of the target size. The
            # wire segments are 2 and 4 times the target and the triangles on
            # them cannot be shorter, hence the margin; refining the needles
            # that the metric's shapes are in (u, v) used to give 100,000
            # triangles at scale 1000.
            r = surface[5][0]
            ideal = 2 * math.pi * r * height * scale / (math.sqrt(3) / 4 * (target * scale) ** 2)
            assert ideal / 3 < len(out.triangles) < 3.5 * ideal, (r, len(out.triangles), ideal)
        uv = out.boundary_uv_vertices + out.interior_uv_vertices
        pts = tm.eval_surfaces_batch([surface], [uv])[0]
        base = len(vertices)
        vertices += [list(p) for p in pts]
        buckets.append([[base + i for i in tri] for tri in out.triangles])
    for merge_tol in (None, 1e-9 * scale):
        _, [slots] = tm.finalize_surface_buckets(vertices, buckets, [list(range(4))], merge_tol)
        assert _open_and_crowded([t for b in slots for t in b]) == (0, 0), merge_tol


def circle(centre, radius, pieces, first_id, stretch=1):
    """A hole's wire: a circle run clockwise in `pieces` chords, its u
    divided by `stretch`."""
    pts = [[(centre[0] + radius * math.cos(-2 * math.pi * i / pieces)) / stretch,
            centre[1] + radius * math.sin(-2 * math.pi * i / pieces)] for i in range(pieces)]
    return [tm.EdgeInput(first_id, pts + [pts[0]], False)]


def smallest_angle(p):  # degrees
    out = 180.0
    for k in range(3):
        a, b, c = p[k], p[(k + 1) % 3], p[(k + 2) % 3]
        u, v = (b[0] - a[0], b[1] - a[1]), (c[0] - a[0], c[1] - a[1])
        out = min(out, abs(math.degrees(math.atan2(u[0] * v[1] - u[1] * v[0], u[0] * v[0] + u[1] * v[1]))))
    return out


# Holes whose wires the curvature divides far finer than the target: the
# merges of short edges left a few vertices fanned out to the holes' short
# chords, in triangles down to a tenth of a degree.
SMALL_HOLES = [
    (0.3, 16, 1.0, [(5, 3)]),
    (0.02, 16, 0.6, [(5, 3)]),
    (0.3, 32, 1.0, [(5, 3)]),
    (0.3, 16, 1.28, [(2, 2), (7, 4)]),
]


@pytest.mark.parametrize("radius, pieces, target, holes", SMALL_HOLES)
def test_fine_faces_make_no_needles_round_small_holes(radius, pieces, target, holes):
    outer = wire([(0, 0), (10, 0), (10, 6), (0, 6)], [math.ceil(10 / target), math.ceil(6 / target)] * 2)
    wires = [circle(c, radius, pieces, 10 + k) for k, c in enumerate(holes)]
    out = tm.mesh_face(tm.FaceInput(1, outer, wires, True, ("fine", target)))
    verts = out.boundary_uv_vertices + out.interior_uv_vertices
    nb = out.num_boundary_vertices
    # Triangles of wire points alone are the wires' own to shape.
    worst = min(smallest_angle([verts[i] for i in t]) for t in out.triangles if max(t) >= nb)
    assert worst >= 10.0


# The same plates meshed by a size field, in (u, v) as given and with u
# drawn at half its length in the metric (E = 4): the plate and its holes
# are the same in the metric, where the angles are taken.
@pytest.mark.parametrize("stretch", [1, 2])
@pytest.mark.parametrize("radius, pieces, target, holes", SMALL_HOLES)
def test_adaptive_faces_make_no_needles_round_small_holes(radius, pieces, target, holes, stretch):
    outer = wire([(0, 0), (10 / stretch, 0), (10 / stretch, 6), (0, 6)], [math.ceil(10 / target), math.ceil(6 / target)] * 2)
    wires = [circle(c, radius, pieces, 10 + k, stretch) for k, c in enumerate(holes)]
    field = dict(nu=2, nv=2, u_min=-1, u_max=10 / stretch + 1, v_min=-1, v_max=7, target_h=[target] * 4,
                 metric_e=[stretch * stretch] * 4, metric_f=[0.0] * 4, metric_g=[1.0] * 4)
    out = tm.mesh_face(tm.FaceInput(1, outer, wires, True, ("adaptive", field)))
    verts = [(u * stretch, v) for u, v in out.boundary_uv_vertices + out.interior_uv_vertices]
    nb = out.num_boundary_vertices
    # Triangles of wire points alone are the wires' own to shape.
    worst = min(smallest_angle([verts[i] for i in t]) for t in out.triangles if max(t) >= nb)
    assert worst >= 10.0
