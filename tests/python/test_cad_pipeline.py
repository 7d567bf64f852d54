"""Solids built with OpenCascade's own operations, flattened by the example
caller (examples/cad_pipeline.py) and meshed through the whole pipeline: scene,
lift, assembly, winding, census and volume, then tetrahedra."""

import functools
import hashlib
import math
import os
import subprocess
import sys
import tempfile
import textwrap

import numpy as np
import pytest

pytest.importorskip("OCP")

import tarnwick_mesher as tm  # noqa: E402

EXAMPLES = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "examples"))
sys.path.insert(0, EXAMPLES)
import cad_pipeline as cp  # noqa: E402
from closed_solids import check_mesh, share_below_10_degrees  # noqa: E402

from OCP.BRep import BRep_Tool  # noqa: E402
from OCP.BRepAdaptor import BRepAdaptor_Curve, BRepAdaptor_Curve2d, BRepAdaptor_Surface  # noqa: E402
from OCP.BRepAlgoAPI import BRepAlgoAPI_Common, BRepAlgoAPI_Cut, BRepAlgoAPI_Fuse  # noqa: E402
from OCP.BRepBuilderAPI import (BRepBuilderAPI_MakeEdge, BRepBuilderAPI_MakeFace,  # noqa: E402
                                BRepBuilderAPI_MakeWire, BRepBuilderAPI_NurbsConvert, BRepBuilderAPI_Transform)
from OCP.BRepFilletAPI import BRepFilletAPI_MakeFillet  # noqa: E402
from OCP.BRepOffsetAPI import BRepOffsetAPI_MakeOffsetShape, BRepOffsetAPI_ThruSections  # noqa: E402
from OCP.BRepPrimAPI import (BRepPrimAPI_MakeBox, BRepPrimAPI_MakeCone, BRepPrimAPI_MakeCylinder,  # noqa: E402
                             BRepPrimAPI_MakePrism, BRepPrimAPI_MakeRevol, BRepPrimAPI_MakeSphere,
                             BRepPrimAPI_MakeTorus)
from OCP.collections import HArray1_gp_Pnt  # noqa: E402
from OCP.GeomAPI import GeomAPI_Interpolate  # noqa: E402
from OCP.gp import gp_Ax1, gp_Ax2, gp_Circ, gp_Dir, gp_Elips, gp_Pnt, gp_Pnt2d, gp_Trsf, gp_Vec  # noqa: E402
from OCP.ShapeAnalysis import ShapeAnalysis_Surface  # noqa: E402
from OCP.TopAbs import TopAbs_EDGE, TopAbs_FACE, TopAbs_FORWARD  # noqa: E402
from OCP.TopExp import TopExp_Explorer  # noqa: E402
from OCP.TopLoc import TopLoc_Location  # noqa: E402
from OCP.TopoDS import TopoDS  # noqa: E402


# ---------------------------------------------------------------------------
# The solids

def _interpolate(points, periodic):
    arr = HArray1_gp_Pnt(1, len(points))
    for i, p in enumerate(points):
        arr.SetValue(i + 1, gp_Pnt(*p))
    it = GeomAPI_Interpolate(arr, periodic, 1e-7)
    it.Perform()
    return it.Curve()


def _face_of(*edges):
    wire = BRepBuilderAPI_MakeWire()
    for e in edges:
        wire.Add(e)
    return BRepBuilderAPI_MakeFace(wire.Wire(), True).Face()


def box():
    return BRepPrimAPI_MakeBox(gp_Pnt(-1.0, -0.5, 0.2), 2.0, 1.5, 1.0).Shape()


def cylinder():  # on a slanted axis
    return BRepPrimAPI_MakeCylinder(gp_Ax2(gp_Pnt(0.3, 0.1, 0.0), gp_Dir(0.2, 0.1, 1.0)), 0.8, 2.0).Shape()


def cone():  # with its apex
    return BRepPrimAPI_MakeCone(gp_Ax2(gp_Pnt(0, 0, 0), gp_Dir(0, 0, 1)), 1.0, 0.0, 2.0).Shape()


def sphere():
    return BRepPrimAPI_MakeSphere(gp_Pnt(0.5, -0.2, 0.1), 1.0).Shape()


def torus():
    return BRepPrimAPI_MakeTorus(gp_Ax2(gp_Pnt(0, 0, 0), gp_Dir(0, 0, 1)), 2.0, 0.5).Shape()


def box_with_holes():
    s = BRepPrimAPI_MakeBox(4.0, 3.0, 1.0).Shape()
    for x, y, r in ((1.0, 1.0, 0.4), (2.8, 1.2, 0.55), (1.9, 2.2, 0.3)):
        hole = BRepPrimAPI_MakeCylinder(gp_Ax2(gp_Pnt(x, y, -0.5), gp_Dir(0, 0, 1)), r, 2.0).Shape()
        s = BRepAlgoAPI_Cut(s, hole).Shape()
    return s


def filleted_box():  # cylinders along the edges, sphere patches at the corners
    b = BRepPrimAPI_MakeBox(2.0, 1.5, 1.0).Shape()
    f = BRepFilletAPI_MakeFillet(b)
    ex = TopExp_Explorer(b, TopAbs_EDGE)
    while ex.More():
        f.Add(0.2, TopoDS.Edge(ex.Current()))
        ex.Next()
    return f.Shape()


def revolved_bspline():  # a surface of revolution meeting its axis at both ends
    profile = _interpolate([(0, 0, 0), (0.8, 0, 0.3), (0.5, 0, 1.0), (1.0, 0, 1.6), (0, 0, 2.0)], False)
    face = _face_of(BRepBuilderAPI_MakeEdge(profile).Edge(),
                    BRepBuilderAPI_MakeEdge(gp_Pnt(0, 0, 2.0), gp_Pnt(0, 0, 0)).Edge())
    return BRepPrimAPI_MakeRevol(face, gp_Ax1(gp_Pnt(0, 0, 0), gp_Dir(0, 0, 1)), 2 * math.pi).Shape()


def loft():  # B-spline sides through a circle, an ellipse and a tilted circle
    ts = BRepOffsetAPI_ThruSections(True, False)
    for curve in (gp_Circ(gp_Ax2(gp_Pnt(0, 0, 0), gp_Dir(0, 0, 1)), 1.0),
                  gp_Elips(gp_Ax2(gp_Pnt(0.2, 0, 1.0), gp_Dir(0, 0, 1)), 1.2, 0.6),
                  gp_Circ(gp_Ax2(gp_Pnt(0, 0.1, 2.0), gp_Dir(0, 0.1, 1)), 0.7)):
        ts.AddWire(BRepBuilderAPI_MakeWire(BRepBuilderAPI_MakeEdge(curve).Edge()).Wire())
    ts.Build()
    return ts.Shape()


def bspline_prism():  # a surface of extrusion over a periodic B-spline
    base = _interpolate([(1.0, 0, 0), (0.5, 0.9, 0), (-0.6, 0.7, 0), (-1.0, -0.2, 0), (-0.2, -0.5, 0),
                         (0.6, -0.8, 0)], True)
    return BRepPrimAPI_MakePrism(_face_of(BRepBuilderAPI_MakeEdge(base).Edge()), gp_Vec(0.2, 0.1, 1.5)).Shape()


def elliptic_prism():
    base = gp_Elips(gp_Ax2(gp_Pnt(0, 0, 0), gp_Dir(0, 0, 1)), 1.5, 0.7)
    return BRepPrimAPI_MakePrism(_face_of(BRepBuilderAPI_MakeEdge(base).Edge()), gp_Vec(0, 0, 1.2)).Shape()


def tee():  # fused cylinders: B-spline intersection curves and pcurves
    a = BRepPrimAPI_MakeCylinder(gp_Ax2(gp_Pnt(-2, 0, 0), gp_Dir(1, 0, 0)), 0.6, 4.0).Shape()
    b = BRepPrimAPI_MakeCylinder(gp_Ax2(gp_Pnt(0, 0, 0), gp_Dir(0, 0, 1)), 0.4, 2.0).Shape()
    return BRepAlgoAPI_Fuse(a, b).Shape()


def moved_tee():  # the same tee under a shape location (rotation and translation)
    rot, move = gp_Trsf(), gp_Trsf()
    rot.SetRotation(gp_Ax1(gp_Pnt(0, 0, 0), gp_Dir(1, 1, 0.3)), 0.7)
    move.SetTranslation(gp_Vec(5, -3, 2))
    return tee().Moved(TopLoc_Location(move.Multiplied(rot)))


def _mirrored(shape):  # a mirroring location turns every face over
    m = gp_Trsf()
    m.SetMirror(gp_Ax2(gp_Pnt(0, 0, 0), gp_Dir(1, 0.2, 0)))
    return shape.Moved(TopLoc_Location(m))


def mirrored_box_with_holes():
    return _mirrored(box_with_holes())


def mirrored_revolved_bspline():  # the mirror turns the revolution the other way
    return _mirrored(revolved_bspline())


def step_round_trip(shape):
    """The shape written to a STEP file and read back, as a caller's file gives it."""
    from OCP.STEPControl import STEPControl_AsIs, STEPControl_Writer
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "part.step")
        writer = STEPControl_Writer()
        writer.Transfer(shape, STEPControl_AsIs)
        writer.Write(path)
        return cp.read_step(path)


def moved_tee_from_step():  # the located tee through a STEP file and back
    return step_round_trip(moved_tee())


def nurbs_converted():  # planes and a cylinder rewritten wholly as B-splines
    s = BRepPrimAPI_MakeBox(3.0, 2.0, 1.0).Shape()
    s = BRepAlgoAPI_Cut(s, BRepPrimAPI_MakeCylinder(gp_Ax2(gp_Pnt(1.5, 1.0, -0.5), gp_Dir(0, 0, 1)), 0.5,
                                                    2.0).Shape()).Shape()
    return BRepBuilderAPI_NurbsConvert(s, True).Shape()


def offset_loft():  # offset surfaces, which the caller fits with B-splines
    off = BRepOffsetAPI_MakeOffsetShape()
    off.PerformByJoin(loft(), 0.15, 1e-6)
    return off.Shape()


SOLIDS = {f.__name__: f for f in (box, cylinder, cone, sphere, torus, box_with_holes, filleted_box,
                                  revolved_bspline, loft, bspline_prism, elliptic_prism, tee, moved_tee,
                                  moved_tee_from_step, mirrored_box_with_holes, mirrored_revolved_bspline,
                                  nurbs_converted, offset_loft)}
MODES = ("coarse", "fine", "adaptive")


@functools.lru_cache(maxsize=None)
def solid(name):
    (s,) = cp.solids_of((SOLIDS.get(name) or PARTS[name])())
    return s


@functools.lru_cache(maxsize=None)
def meshed(name, mode):
    # The target is 1/20 of the solid's size (its oriented box's diagonal).
    return cp.mesh_solid(tm, solid(name), mode, fraction=1 / 20)


# ---------------------------------------------------------------------------
# What is wrong where a case fails today, in the module and not in the caller.

CONFORMING = "tetrahedra do not join face to face: inner faces belong to one tetrahedron only"

# Every solid's surface closes in every mode today; a case that fails
# because of a known fault of the module is listed here with what is wrong.
SURFACE_FAULTS = {}

# Coarse mode puts no point inside a face. On the offset loft the two halves
# of a thin blend tube then both span the same chord between wire points they
# share, and the surface touches itself along it: nothing the module can know
# or mend.
NOT_MESHABLE = {("offset_loft", "coarse")}


def _case(name, mode):
    reasons = SURFACE_FAULTS.get((name, mode))
    marks = [pytest.mark.xfail(reason="; ".join(reasons), strict=False)] if reasons else []
    return pytest.param(name, mode, marks=marks, id=f"{name}-{mode}")


# ---------------------------------------------------------------------------
# The caller's translation reproduces the kernel's geometry

def _curve_points(curve, params):
    # A 3-D curve evaluates through an extrusion by a zero vector: P(t, 0) = C(t).
    (pts,) = tm.eval_surfaces_batch([("extrude", [0.0, 0.0, 0.0], [], [], [], [], curve)], [[[t, 0.0] for t in params]])
    return pts


def _xyz(p):
    return [p.X(), p.Y(), p.Z()]


def test_the_solids_cover_every_kind():
    surfaces, curves, pcurves, fitted = set(), set(), set(), set()
    for name in SOLIDS:
        tr = cp.Translator(solid(name))
        curves |= {c[0] for c, _ in tr.edge_curves.values()}
        for fr in tr.faces:
            surfaces.add(fr.surface[0])
            if fr.surface[6] is not None:
                curves.add(fr.surface[6][0])
            pcurves |= {use["pcurve"][0] for w in fr.wires for use in w}
            fitted.add(type(cp.BRep_Tool.Surface_s(fr.face)).__name__)
    assert surfaces == {"plane", "cylinder", "cone", "sphere", "torus", "bspline", "extrude", "revolve"}
    assert curves == pcurves == {"line", "circle", "ellipse", "bspline"}
    assert "Geom_OffsetSurface" in fitted  # a kind the module has no form for


@pytest.mark.parametrize("name", list(SOLIDS))
def test_translation_reproduces_the_kernel_geometry(name):
    tr = cp.Translator(solid(name))
    # Exact kinds agree to rounding; fitted ones (offset surfaces) to their fit.
    tol = 1e-9 * tr.size if name != "offset_loft" else 1e-4 * tr.size
    for k, (curve, (t0, t1)) in tr.edge_curves.items():
        params = np.linspace(t0, t1, 9)
        ad = BRepAdaptor_Curve(tr.edge_shapes[k])
        want = np.array([_xyz(ad.Value(t)) for t in params])
        assert np.abs(_curve_points(curve, params) - want).max() <= tol, (k, curve[0])
    for fi, fr in enumerate(tr.faces):
        u0, u1, v0, v1 = fr.uv_box
        uv = [[u, v] for u in np.linspace(u0, u1, 7) for v in np.linspace(v0, v1, 7)]
        ad = BRepAdaptor_Surface(fr.face, False)
        want = np.array([_xyz(ad.Value(u, v)) for u, v in uv])
        (got,) = tm.eval_surfaces_batch([fr.surface], [uv])
        assert np.abs(got - want).max() <= tol, (fi, fr.surface[0])
        area, forward = [], TopoDS.Face(fr.face.Oriented(TopAbs_FORWARD))
        for w in fr.wires:
            # Each wire runs edge to edge in (u, v): every pcurve ends where the next starts.
            ends, loop = [], []
            for use in w:
                t0, t1 = use["range"]
                params = list(np.linspace(t0, t1, 9))
                ad2 = BRepAdaptor_Curve2d(use["edge"], forward)
                want2 = np.array([[ad2.Value(t).X(), ad2.Value(t).Y()] for t in params])
                (got2,) = tm.eval_pcurves_batch([use["pcurve"]], [params])
                assert np.abs(np.array(got2) - want2).max() <= 1e-9 * (1 + np.abs(want2).max()), (fi, use["key"])
                pts = want2[::-1] if use["reversed"] else want2
                ends.append((pts[0], pts[-1]))
                loop.extend(pts[:-1])
            for (_, end), (start, _) in zip(ends, ends[1:] + ends[:1]):
                assert np.linalg.norm(end - start) <= 1e-6 * (1 + np.abs(end).max()), fi
            p = np.array(loop)
            area.append(0.5 * np.sum(p[:, 0] * np.roll(p[:, 1], -1) - np.roll(p[:, 0], -1) * p[:, 1]))
        # Seen from the face's own side: the outer wire counter-clockwise, holes clockwise.
        assert area[0] > 0 and all(a < 0 for a in area[1:]), (fi, area)


# ---------------------------------------------------------------------------
# Closed surfaces with the kernel's volume

@pytest.mark.parametrize("name, mode", [_case(n, m) for n in SOLIDS for m in MODES if (n, m) not in NOT_MESHABLE])
def test_solid_surface_closes(name, mode):
    r = meshed(name, mode)
    exact = abs(cp.exact_volume(solid(name)))
    assert r["triangles"] and all(len(set(t)) == 3 for t in r["triangles"])
    assert (r["open_edges"], r["nonmanifold_edges"]) == (0, 0)
    # The caller's windings (face orientation, mirroring) already face outward.
    assert r["turned"] == 0
    if mode == "coarse":
        # Only the wires' points: flat triangles across curved faces.
        assert 0.3 * exact < r["volume"] < 1.01 * exact
    else:
        assert r["volume"] == pytest.approx(exact, rel=0.01)
        # No two triangles cross (around a pole, say): the volume mesher
        # refuses such a surface, so a coarse fill tells.
        tm.mesh_volume(tm.VolumeInput(r["vertices"], r["triangles"], 20.0 * r["target"]))


def _z_cylinder(r, h, at=(0.0, 0.0, 0.0), axis=(0, 0, 1), seam=None):
    frame = gp_Ax2(gp_Pnt(*at), gp_Dir(*axis), gp_Dir(*seam)) if seam else gp_Ax2(gp_Pnt(*at), gp_Dir(*axis))
    return BRepPrimAPI_MakeCylinder(frame, r, h).Shape()


def seam_hole_cylinder():  # a radial hole of radius 1 centred on the body's seam
    return BRepAlgoAPI_Cut(_z_cylinder(3.0, 8.0, seam=(0, 1, 0)),
                           _z_cylinder(1.0, 5.0, (0.0, 0.0, 4.0), (0, 1, 0))).Shape()


def saddle_hole_tube():  # a hole drilled across a tube's wall (radii 3 / 2.5), off its axis
    tube = BRepAlgoAPI_Cut(_z_cylinder(3.0, 10.0), _z_cylinder(2.5, 12.0, (0.0, 0.0, -1.0))).Shape()
    return BRepAlgoAPI_Cut(tube, _z_cylinder(0.9, 10.0, (-5.0, 1.4, 5.0), (1, 0, 0))).Shape()


def steinmetz_solid():  # two crossing cylinders' common part: four patches meeting at two points
    return BRepAlgoAPI_Common(_z_cylinder(2.0, 10.0, (-5.0, 0.0, 0.0), (1, 0, 0)),
                              _z_cylinder(2.0, 10.0, (0.0, -5.0, 0.0), (0, 1, 0))).Shape()


# Coarse mode joins a curved face's wire points by a Delaunay triangulation
# in (u, v). On a cylinder u is an angle and v a length, so in raw (u, v)
# the choice followed the model's unit: in millimetres the holes' points
# joined around the axis by chords cutting most of the body away (the seam
# hole kept 27 % of its volume, the tube 44 %, with triangles crossing) and
# the Steinmetz patches' triangles folded over (87 edges shared by four
# triangles); in micrometres all came out right, joined along the rulings.
@pytest.mark.parametrize("build", [seam_hole_cylinder, saddle_hole_tube, steinmetz_solid])
@pytest.mark.parametrize("scale", [1.0, 1e-6])
def test_coarse_surface_does_not_depend_on_the_unit(build, scale):
    trsf = gp_Trsf()
    trsf.SetScale(gp_Pnt(0.0, 0.0, 0.0), scale)
    (s,) = cp.solids_of(BRepBuilderAPI_Transform(build(), trsf, True).Shape())
    r = cp.mesh_solid(tm, s, "coarse", fraction=1 / 20)
    assert (r["open_edges"], r["nonmanifold_edges"], r["turned"]) == (0, 0, 0)
    # Chords along a cylinder's rulings lie on it: only the curved wires' own
    # chords cut anything off.
    assert r["volume"] == pytest.approx(abs(cp.exact_volume(s)), rel=0.01)
    # No two triangles cross.
    tm.mesh_volume(tm.VolumeInput(r["vertices"], r["triangles"], 20.0 * r["target"]))


def _smallest_corner_angles(verts, tris):  # degrees, per triangle, as lifted
    p = np.asarray(verts, dtype=float)[np.asarray(tris, dtype=np.int64)]
    out = np.full(len(p), 180.0)
    for k in range(3):
        e1, e2 = p[:, (k + 1) % 3] - p[:, k], p[:, (k + 2) % 3] - p[:, k]
        c = np.einsum("ij,ij->i", e1, e2) / (np.linalg.norm(e1, axis=1) * np.linalg.norm(e2, axis=1))
        out = np.minimum(out, np.degrees(np.arccos(np.clip(c, -1.0, 1.0))))
    return out


# Needle triangles: a corner below 10 degrees in 3-D, at most 1 % of the
# surface's triangles. A tetrahedron standing on a needle is flat unless its
# fourth corner lies nearly in the needle's plane, and the volume mesher
# keeps the surface as it is. They came where the (u, v) metric changes
# fast: fanning into a pole or apex, where one (u, v) length made triangles
# as wide along the pole as across it (a sphere 7 %, a cone and an
# ellipsoid 12 %), and where the size field's metric, sampled on a grid,
# shaped triangles that lifted thin (the ellipsoid 7 % in adaptive mode,
# packed around its poles; a revolved B-spline 6 %).
@pytest.mark.parametrize("name, mode", [(n, m) for n in ("sphere", "ellipsoid", "torus", "cone", "revolved_bspline",
                                                         "loft", "nurbs_converted") for m in ("fine", "adaptive")])
def test_few_needle_triangles(name, mode):
    if name in SOLIDS:
        r = meshed(name, mode)
    else:
        (s,) = cp.solids_of(PARTS[name]())
        r = cp.mesh_solid(tm, s, mode, fraction=1 / 20)
    needles = _smallest_corner_angles(r["vertices"], r["triangles"]) < 10.0
    assert needles.mean() <= 0.01, (int(needles.sum()), len(needles))


def _worst_sag(name, mode):
    """The largest distance, over the curved faces' triangles, from a side's
    middle or a triangle's centroid to the face's own surface, and the
    tolerance the mesh was made for. Each point is projected onto the
    kernel's surface from the (u, v) its triangle's corners average to."""
    tr = cp.Translator(solid(name))
    h = tr.size / 20
    surfaces, edges, ranges, faces, tol, ang = cp.build_scene(tm, tr, mode, h)
    outputs = tm.mesh_faces_scene(edges, ranges, faces, tol, ang)
    uvs = [list(o.boundary_uv_vertices) + list(o.interior_uv_vertices) for o in outputs]
    worst = 0.0
    for o, uv, p, fr in zip(outputs, uvs, tm.eval_surfaces_batch(surfaces, uvs), tr.faces):
        if fr.planar:
            continue
        tris = np.asarray(cp.unfold_lifted(fr, uv, p, o.triangles), dtype=np.int64).reshape(-1, 3)
        points, params = np.asarray(p, dtype=float), np.asarray(uv, dtype=float)
        surface = ShapeAnalysis_Surface(BRep_Tool.Surface_s(fr.face))
        for t in tris:
            for corners in ((t[0], t[1]), (t[1], t[2]), (t[2], t[0]), tuple(t)):
                q, guess = points[list(corners)].mean(axis=0), params[list(corners)].mean(axis=0)
                surface.NextValueOfUV(gp_Pnt2d(*guess), gp_Pnt(*q), 1e-9 * h, -1.0)
                worst = max(worst, surface.Gap())
    return worst, tol


# A face's triangles keep within the chordal tolerance of its surface (a
# little over it allowed: only the sides' middles and the centroids are
# measured, and the curvature is sampled on a grid). Fine mode used to come
# out up to 2.2 times over (a cylinder, a tee), a sphere 1.36 times in both
# modes: the curvature sizes were taken for a sagitta equal to the
# tolerance, which the mesher's longest sides and the middles of their
# triangles exceed.
#
# On a shaft far thinner than the target length the curvature sizes were
# held at a quarter of the target whatever the tolerance: the shaft's
# elements sagged 1.4 tolerances. Along the rims of a ridged knob the
# edges' pieces kept their middles within the tolerance and strayed 1.4
# times as far between.
@pytest.mark.parametrize("mode", ["fine", "adaptive"])
@pytest.mark.parametrize("name", ["sphere", "cylinder", "cone", "torus", "elliptic_prism", "tee", "loft",
                                  "nurbs_converted", "slender_shaft", "ridged_knob"])
def test_triangles_keep_within_the_chordal_tolerance(name, mode):
    worst, tol = _worst_sag(name, mode)
    assert worst <= 1.2 * tol, worst / tol


# ---------------------------------------------------------------------------
# The same part meshes the same every time

def surface_digests(shape):
    """Digests of the surface of each mode, every bit of every coordinate."""
    (s,) = cp.solids_of(shape)
    out = []
    for mode in MODES:
        r = cp.mesh_solid(tm, s, mode, fraction=1 / 6)
        out.append(hashlib.sha256(repr((r["vertices"], r["triangles"])).encode()).hexdigest()[:24])
    return out


SURFACE_DIGESTS_SCRIPT = textwrap.dedent(
    """
    import sys
    import tarnwick_mesher as tm
    tm.set_thread_count(int(sys.argv[1]))
    sys.path.insert(0, sys.argv[2])
    import test_cad_pipeline as t
    print(*t.surface_digests(t.offset_loft()))
    """
)


def test_same_part_gives_the_same_surface():
    """The kernel's offset shape lists its faces in an order that follows
    memory addresses: each build of the offset loft, in this process or
    another, holds them differently. The surface must not follow that
    order, nor the number of worker threads."""
    first = surface_digests(offset_loft())
    assert surface_digests(offset_loft()) == first
    # Another process, on one worker thread where this one runs the pool's
    # default number.
    here = os.path.dirname(os.path.abspath(__file__))
    run = subprocess.run([sys.executable, "-c", SURFACE_DIGESTS_SCRIPT, "1", here], capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split()[-len(MODES):] == first


def _faces_reversed(shape):
    """The same solid with its faces listed last to first."""
    from OCP.BRep import BRep_Builder
    from OCP.TopoDS import TopoDS_Shell, TopoDS_Solid
    faces = []
    ex = TopExp_Explorer(shape, TopAbs_FACE)
    while ex.More():
        faces.append(ex.Current())
        ex.Next()
    b, shell, out = BRep_Builder(), TopoDS_Shell(), TopoDS_Solid()
    b.MakeShell(shell)
    for f in reversed(faces):
        b.Add(shell, f)
    shell.Closed(True)
    b.MakeSolid(out)
    b.Add(out, shell)
    return out


@pytest.mark.parametrize("name", ["box_with_holes", "filleted_box", "tee"])
def test_face_order_does_not_show(name):
    """A file or a kernel operation may list the same faces in any order."""
    assert surface_digests(_faces_reversed(solid(name))) == surface_digests(solid(name))


def _hollowed(s, top_z, wall):  # the planar top face at height top_z removed, walls `wall` thick
    from OCP.BRepOffsetAPI import BRepOffsetAPI_MakeThickSolid
    from OCP.collections import List_TopoDS_Shape
    from OCP.GeomAbs import GeomAbs_Plane
    from OCP.TopAbs import TopAbs_FACE
    ex = TopExp_Explorer(s, TopAbs_FACE)
    while ex.More():
        f = TopoDS.Face(ex.Current())
        a = BRepAdaptor_Surface(f)
        if a.GetType() == GeomAbs_Plane and abs(a.Plane().Location().Z() - top_z) < 1e-9 \
                and abs(a.Plane().Axis().Direction().Z()) > 0.999:
            top = List_TopoDS_Shape()
            top.Append(f)
            mk = BRepOffsetAPI_MakeThickSolid()
            mk.MakeThickSolidByJoin(s, top, -wall, 1e-6)
            mk.Build()
            return mk.Shape()
        ex.Next()
    raise AssertionError(f"no planar face at height {top_z}")


def thin_cup():  # a cylinder of radius 4 hollowed from its top, walls 0.2 thick
    return _hollowed(BRepPrimAPI_MakeCylinder(gp_Ax2(gp_Pnt(0, 0, 0), gp_Dir(0, 0, 1)), 4.0, 8.0).Shape(), 8.0, 0.2)


def shelled_filleted_box():  # an enclosure rounded below and at its corners, open on top, walls 0.4 thick
    b = BRepPrimAPI_MakeBox(10.0, 8.0, 5.0).Shape()
    f = BRepFilletAPI_MakeFillet(b)
    ex = TopExp_Explorer(b, TopAbs_EDGE)
    while ex.More():
        e = TopoDS.Edge(ex.Current())
        c = BRepAdaptor_Curve(e)
        if min(c.Value(c.FirstParameter()).Z(), c.Value(c.LastParameter()).Z()) < 5.0 - 1e-9:
            f.Add(1.0, e)
        ex.Next()
    return _hollowed(f.Shape(), 5.0, 0.4)


def block_with_small_hole():  # a hole of a two-hundredth of the part, far below the target size
    s = BRepPrimAPI_MakeBox(10.0, 6.0, 4.0).Shape()
    return BRepAlgoAPI_Cut(s, BRepPrimAPI_MakeCylinder(gp_Ax2(gp_Pnt(3, 2, -1), gp_Dir(0, 0, 1)), 0.02, 6.0).Shape()).Shape()


def blunt_cone():  # a cone whose apex is cut off at a four-hundredth of its base radius
    return BRepPrimAPI_MakeCone(2.0, 0.005, 5.0).Shape()


def ellipsoid():  # a unit sphere stretched to semi-axes 4, 2 and 1.2: one B-spline face with two poles
    from OCP.BRepBuilderAPI import BRepBuilderAPI_GTransform
    from OCP.gp import gp_GTrsf
    g = gp_GTrsf()
    for i, a in enumerate((4.0, 2.0, 1.2)):
        g.SetValue(i + 1, i + 1, a)
    return BRepBuilderAPI_GTransform(BRepPrimAPI_MakeSphere(1.0).Shape(), g, True).Shape()


def flush_boss():  # a boss on a disc, its wall touching the disc's rim along a line
    return BRepAlgoAPI_Fuse(BRepPrimAPI_MakeCylinder(gp_Ax2(gp_Pnt(0, 0, 0), gp_Dir(0, 0, 1)), 2.0, 1.0).Shape(),
                            BRepPrimAPI_MakeCylinder(gp_Ax2(gp_Pnt(1, 0, 0), gp_Dir(0, 0, 1)), 1.0, 3.0).Shape()).Shape()


def bottle():  # a spline body revolved about z, shelled from its mouth: its offset edges are fitted B-splines
    from OCP.BRepPrimAPI import BRepPrimAPI_MakeRevol
    side = BRepBuilderAPI_MakeEdge(_interpolate([(2.0, 0, 0), (2.2, 0, 1.0), (2.1, 0, 4.0), (1.6, 0, 5.5),
                                                 (0.8, 0, 6.3), (0.7, 0, 7.5)], False)).Edge()
    profile = _face_of(BRepBuilderAPI_MakeEdge(gp_Pnt(0, 0, 0), gp_Pnt(2.0, 0, 0)).Edge(), side,
                       BRepBuilderAPI_MakeEdge(gp_Pnt(0.7, 0, 7.5), gp_Pnt(0, 0, 7.5)).Edge(),
                       BRepBuilderAPI_MakeEdge(gp_Pnt(0, 0, 7.5), gp_Pnt(0, 0, 0)).Edge())
    body = BRepPrimAPI_MakeRevol(profile, gp_Ax1(gp_Pnt(0, 0, 0), gp_Dir(0, 0, 1)), 2 * math.pi).Shape()
    return _hollowed(body, 7.5, 0.15)


def slender_shaft():  # a shaft two hundred times longer than thick: the target length is ten times its diameter
    return BRepPrimAPI_MakeCylinder(gp_Ax2(gp_Pnt(0, 0, 0), gp_Dir(0, 0, 1)), 0.5, 200.0).Shape()


def plate_with_small_holes():  # six holes of radius 0.3 through a 12 x 8 x 1 plate
    s = BRepPrimAPI_MakeBox(12.0, 8.0, 1.0).Shape()
    for i in range(3):
        for j in range(2):
            s = BRepAlgoAPI_Cut(s, BRepPrimAPI_MakeCylinder(gp_Ax2(gp_Pnt(2.0 + 4.0 * i, 2.0 + 4.0 * j, -1.0),
                                                                   gp_Dir(0, 0, 1)), 0.3, 3.0).Shape()).Shape()
    return s


def ridged_knob():  # 32 ridges on one periodic B-spline side: the curve's speed changes fast along its rims
    n = 128
    rim = _interpolate([((3.0 + (0.15 if i % 4 in (1, 2) else 0.0)) * math.cos(2 * math.pi * i / n),
                         (3.0 + (0.15 if i % 4 in (1, 2) else 0.0)) * math.sin(2 * math.pi * i / n), 0.0)
                        for i in range(n)], True)
    return BRepPrimAPI_MakePrism(_face_of(BRepBuilderAPI_MakeEdge(rim).Edge()), gp_Vec(0, 0, 0.3)).Shape()


PARTS = {f.__name__: f for f in (block_with_small_hole, blunt_cone, ellipsoid, slender_shaft, plate_with_small_holes,
                                 ridged_knob)}


# The same part in millimetres, metres or micrometres. A cylinder's u is an
# angle and its v a length, so their ratio follows the unit, and one (u, v)
# length for the whole face sampled the side a thousand times more finely
# one way than the other (a million triangles for a plain cylinder). A
# hole much narrower than the smallest size took elements wider than
# itself: lifted, they cut across the hole and through each other, which
# the volume mesher refused (at one unit and not at another, as rounding
# fell). Along the narrow end of a blunt cone thin triangles lifted onto
# the tight bend faced into the solid and crossed their neighbours. Around
# an ellipsoid's poles, its metric terms in metres fell under the face
# mesher's fixed floors and points piled up there closer than the merge
# tolerance, which welded them across triangles. A shaft two hundred times
# longer than thick, at a target ten times its diameter and a tolerance of
# a fifth of its radius, came out a prism of a few sides 12 % short of its
# volume. The mesh must follow the part's size, not its unit.
@pytest.mark.parametrize("name, mode", [("cylinder", "fine"), ("cone", "fine"), ("tee", "fine"),
                                        ("block_with_small_hole", "fine"), ("block_with_small_hole", "adaptive"),
                                        ("blunt_cone", "fine"), ("blunt_cone", "adaptive"),
                                        ("ellipsoid", "adaptive"), ("slender_shaft", "fine"),
                                        ("slender_shaft", "adaptive")])
def test_surface_does_not_depend_on_the_unit(name, mode):
    small_feature = name not in SOLIDS
    counts = []
    for scale in (1e-3, 1.0, 1e3):
        trsf = gp_Trsf()
        trsf.SetScale(gp_Pnt(0.0, 0.0, 0.0), scale)
        build = SOLIDS.get(name) or PARTS[name]
        (s,) = cp.solids_of(BRepBuilderAPI_Transform(build(), trsf, True).Shape())
        r = cp.mesh_solid(tm, s, mode, fraction=1 / 20)
        assert (r["open_edges"], r["nonmanifold_edges"], r["turned"]) == (0, 0, 0)
        assert r["volume"] == pytest.approx(cp.exact_volume(s), rel=0.01)
        if small_feature:
            # No two triangles cross: a coarse fill tells.
            tm.mesh_volume(tm.VolumeInput(r["vertices"], r["triangles"], 20.0 * r["target"]))
        counts.append(len(r["triangles"]))
    assert max(counts) <= 4 * min(counts), counts


# The kernel's tolerances stop at its own floor (1e-7) however small the
# part: on one a few millionths across, a weld as wide as twice that reached
# across half a target length and merged rows of points of neighbouring
# faces (a sphere kept 366 of its 16146 triangles, 74 sides open).
# A test for poles against a fixed floor called every grid point of a
# B-spline face that small a pole, and its sizes had nothing to go by.
@pytest.mark.parametrize("name", ["sphere", "tee", "box_with_holes", "loft", "filleted_box", "nurbs_converted"])
def test_part_a_few_millionths_across_closes(name):
    trsf = gp_Trsf()
    trsf.SetScale(gp_Pnt(0.0, 0.0, 0.0), 1e-6)
    (s,) = cp.solids_of(BRepBuilderAPI_Transform(SOLIDS[name](), trsf, True).Shape())
    r = cp.mesh_solid(tm, s, "fine", fraction=1 / 20)
    assert (r["open_edges"], r["nonmanifold_edges"], r["turned"]) == (0, 0, 0)
    assert r["volume"] == pytest.approx(cp.exact_volume(s), rel=0.01)


# Fine mode chose per face between one (u, v) length and the size field by
# how evenly the face's parameters measure length, comparing a hole's angle
# step with its length step: in one unit the holes took one length, in
# others their fields, and a plate with small holes had 1.6 times as many
# triangles in metres or micrometres as in millimetres, a filleted box
# three times. The same part gives the same mesh, up to its scale, in every
# unit.
@pytest.mark.parametrize("name, mode", [("plate_with_small_holes", "fine"), ("filleted_box", "fine")])
def test_choice_of_face_meshing_does_not_depend_on_the_unit(name, mode):
    counts = []
    for scale in (1e-3, 1.0, 1e3):
        trsf = gp_Trsf()
        trsf.SetScale(gp_Pnt(0.0, 0.0, 0.0), scale)
        (s,) = cp.solids_of(BRepBuilderAPI_Transform((SOLIDS.get(name) or PARTS[name])(), trsf, True).Shape())
        counts.append(len(cp.mesh_solid(tm, s, mode, fraction=1 / 20)["triangles"]))
    assert max(counts) <= 1.1 * min(counts), counts


# The curvature sizes follow the chordal tolerance down: a tolerance of
# nothing hung the face mesher on sizes of nothing, a NaN went through.
@pytest.mark.parametrize("tolerance", [0.0, -1e-3, math.nan, math.inf])
def test_tolerance_that_is_not_a_positive_number_is_refused(tolerance):
    with pytest.raises(ValueError, match="tolerance"):
        cp.mesh_solid(tm, solid("cylinder"), "fine", tolerance=tolerance)


# A wire of one closed edge (a hole's rim) has no junction to snap: its
# pcurve must end where it starts. The shell's fitted rim around the bottle's
# mouth ends 1e-13 of the part's size off its start, which in millimetres
# stays under the face mesher's absolute join in (u, v) and in metres does
# not: the rim kept both ends as a boundary edge of next to no length, the
# mouth's mesh packed points against it, and the volume mesher, left with
# needles there, gave tetrahedra that did not join face to face.
@pytest.mark.parametrize("scale", [1.0, 1e3, 1e6])
def test_wire_of_one_edge_closes(scale):
    trsf = gp_Trsf()
    trsf.SetScale(gp_Pnt(0.0, 0.0, 0.0), scale)
    (s,) = cp.solids_of(BRepBuilderAPI_Transform(bottle(), trsf, True).Shape())
    tr = cp.Translator(s)
    h = tr.size / 20
    _, edges, ranges, faces, tol, ang = cp.build_scene(tm, tr, "fine", h)
    for fr, o in zip(tr.faces, tm.mesh_faces_scene(edges, ranges, faces, tol, ang)):
        uv = np.asarray(o.boundary_uv_vertices, dtype=float).reshape(-1, 2)
        u0, u1, v0, v1 = fr.uv_box
        gaps = np.linalg.norm(uv[:, None, :] - uv[None, :, :], axis=2)
        np.fill_diagonal(gaps, np.inf)
        assert gaps.min() > 1e-6 * max(u1 - u0, v1 - v0)


def unit_sphere():
    return BRepPrimAPI_MakeSphere(1.0).Shape()


def _ellipsoid_normal(p, axes=(1.0, 1.0, 1.0)):
    return p / np.square(axes)


def _blunt_cone_normal(p):  # the side leans in by (2 - 0.005) / 5; the caps at z = 0 and 5
    slope = (2.0 - 0.005) / 5.0
    side = np.column_stack([p[:, :2] / np.linalg.norm(p[:, :2], axis=1)[:, None], np.full(len(p), slope)])
    cap = np.zeros_like(p)
    cap[:, 2] = np.where(p[:, 2] > 2.5, 1.0, -1.0)
    on_cap = (np.abs(p[:, 2]) < 1e-9) | (np.abs(p[:, 2] - 5.0) < 1e-9)
    return np.where(on_cap[:, None], cap, side)


# Every triangle faces the way the solid's surface does where it lies. A
# thin triangle lifted across a tight bend can face into the solid without
# crossing a neighbour by more than rounding, which the volume mesher's
# check then lets through (a unit sphere at a twelfth of its size had one).
@pytest.mark.parametrize("build, mode, fraction, outward", [
    (unit_sphere, "adaptive", 1 / 12, _ellipsoid_normal),
    (ellipsoid, "adaptive", 1 / 20, lambda p: _ellipsoid_normal(p, (4.0, 2.0, 1.2))),
    (blunt_cone, "fine", 1 / 20, _blunt_cone_normal), (blunt_cone, "adaptive", 1 / 12, _blunt_cone_normal)])
def test_triangles_face_outward(build, mode, fraction, outward):
    (s,) = cp.solids_of(build())
    r = cp.mesh_solid(tm, s, mode, fraction=fraction)
    v, t = np.asarray(r["vertices"]), np.asarray(r["triangles"])
    normals = np.cross(v[t[:, 1]] - v[t[:, 0]], v[t[:, 2]] - v[t[:, 0]])
    inward = np.nonzero(np.einsum("ij,ij->i", normals, outward(v[t].mean(axis=1))) <= 0.0)[0]
    assert len(inward) == 0, v[t[inward[:5]]].tolist()


def bent_pipe():  # a disc swept along an arc
    from OCP.BRepOffsetAPI import BRepOffsetAPI_MakePipe
    from OCP.GC import GC_MakeArcOfCircle
    arc = GC_MakeArcOfCircle(gp_Pnt(0, 0, 0), gp_Pnt(3, 0, 2), gp_Pnt(6, 0, 0)).Value()
    start, tangent = gp_Pnt(), gp_Vec()
    arc.D1(arc.FirstParameter(), start, tangent)
    disc = _face_of(BRepBuilderAPI_MakeEdge(gp_Circ(gp_Ax2(start, gp_Dir(tangent)), 0.5)).Edge())
    return BRepOffsetAPI_MakePipe(BRepBuilderAPI_MakeWire(BRepBuilderAPI_MakeEdge(arc).Edge()).Wire(), disc).Shape()


# Parts filled with tetrahedra. The small hole in millimetres given as
# metres' thousandfold: its elements around are kept to a quarter turn, and
# no tighter, since the long thin triangles a tighter limit makes along the
# hole stand under flat tetrahedra. The bent pipe in fine mode: its side's
# (u, v) steps differ 2.7 times, and at one (u, v) length its triangles
# were as long and thin, 6 % of the tetrahedra on them below 10 degrees.
# The ellipsoid, with needles fanning into its poles: 3 to 5 %. The shelled
# box is too thin for any point inside: its tetrahedra are those of its
# surface's vertices, which on each rounded inner corner lie on one sphere;
# in fine mode they once stood across the surface there, as far out of it
# as into it, and ten edges of the outer surface came out on four faces.
@pytest.mark.parametrize("build, scale, mode", [(block_with_small_hole, 1e3, "fine"),
                                                (block_with_small_hole, 1e3, "adaptive"), (bent_pipe, 1.0, "fine"),
                                                (ellipsoid, 1.0, "fine"), (ellipsoid, 1.0, "adaptive"),
                                                (shelled_filleted_box, 1.0, "fine")])
def test_tetrahedra_of_parts(build, scale, mode):
    trsf = gp_Trsf()
    trsf.SetScale(gp_Pnt(0.0, 0.0, 0.0), scale)
    (s,) = cp.solids_of(BRepBuilderAPI_Transform(build(), trsf, True).Shape())
    r = cp.mesh_solid(tm, s, mode, fraction=1 / 20)
    out = tm.mesh_volume(tm.VolumeInput(r["vertices"], r["triangles"], r["target"]))
    points = np.vstack([np.asarray(r["vertices"]), np.asarray(out.interior_vertices, dtype=float).reshape(-1, 3)])
    tets = np.asarray(out.tetrahedra, dtype=np.int64).reshape(-1, 4)
    a, b, c, d = (points[tets[:, i]] for i in range(4))
    assert np.all(np.einsum("ij,ij->i", np.cross(b - a, c - a), d - a) > 0)
    _assert_conforming(r, points, tets)
    assert share_below_10_degrees(points, tets) <= 0.02


def test_fin_root_keeps_its_flat_tetrahedron():
    """A block with a thin fin on top and a slot beside it, turned off the axes.
    The top face's points on both sides of the fin's foot lie in one plane,
    and the Delaunay mesh holds a flat tetrahedron across the foot whose
    centroid lies on the top face: dropped by its centroid, the fin's
    tetrahedra and the block's no longer met face to face there."""
    from OCP.gp import gp_Mat, gp_Quaternion
    s = BRepPrimAPI_MakeBox(100.0, 60.0, 20.0).Shape()
    s = BRepAlgoAPI_Fuse(s, BRepPrimAPI_MakeBox(gp_Pnt(10, 20, 20), 80.0, 1.2, 15.0).Shape()).Shape()
    s = BRepAlgoAPI_Cut(s, BRepPrimAPI_MakeBox(gp_Pnt(10, 40, 5), 80.0, 1.2, 20.0).Shape()).Shape()
    w, x, y, z = (lambda q: q / np.linalg.norm(q))(np.random.default_rng(2).normal(size=4))
    turn = np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                     [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                     [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])
    trsf = gp_Trsf()
    trsf.SetRotation(gp_Quaternion(gp_Mat(*turn.reshape(-1).tolist())))
    (solid,) = cp.solids_of(BRepBuilderAPI_Transform(s, trsf, True).Shape())
    r = cp.mesh_solid(tm, solid, "adaptive", fraction=1 / 20)
    v, t = np.asarray(r["vertices"]), np.asarray(r["triangles"])
    out = tm.mesh_volume(tm.VolumeInput(r["vertices"], r["triangles"], 0.05 * np.linalg.norm(v.max(0) - v.min(0))))
    assert not {k: n for k, n in check_mesh(v, t, out).items() if n}


# ---------------------------------------------------------------------------
# Tetrahedra, from the fine surfaces. The offset loft is left out: its
# volume mesh alone takes about ten seconds on two cores.

VOLUME_SOLIDS = tuple(n for n in SOLIDS if n != "offset_loft")
CONFORMS = ("box", "cylinder", "box_with_holes", "bspline_prism", "elliptic_prism", "tee", "mirrored_box_with_holes",
            "nurbs_converted", "loft", "moved_tee", "sphere", "cone", "filleted_box", "revolved_bspline",
            "mirrored_revolved_bspline", "moved_tee_from_step", "torus")


@functools.lru_cache(maxsize=None)
def volume_mesh(name):
    r = meshed(name, "fine")
    if (r["open_edges"], r["nonmanifold_edges"]) != (0, 0):
        pytest.xfail("; ".join(SURFACE_FAULTS.get((name, "fine"), ("the surface does not close",))))
    out = tm.mesh_volume(tm.VolumeInput(r["vertices"], r["triangles"], r["target"]))
    points = np.vstack([np.asarray(r["vertices"]), np.asarray(out.interior_vertices, dtype=float).reshape(-1, 3)])
    return r, points, np.asarray(out.tetrahedra, dtype=np.int64).reshape(-1, 4)


@pytest.mark.parametrize("name", VOLUME_SOLIDS)
def test_tetrahedra_are_positive_and_fill_the_solid(name):
    r, points, tets = volume_mesh(name)
    a, b, c, d = (points[tets[:, i]] for i in range(4))
    six_v = np.einsum("ij,ij->i", np.cross(b - a, c - a), d - a)
    assert len(tets) > 0 and np.all(six_v > 0)
    assert six_v.sum() / 6 == pytest.approx(r["volume"], rel=1e-6)


def _keys(rows, n):
    """Each sorted row of vertex indices below n as one integer."""
    rows = np.sort(rows, axis=1)
    key = np.zeros(len(rows), dtype=np.int64)
    for col in rows.T:
        key = key * n + col
    return key


@pytest.mark.parametrize("name", [pytest.param(n, marks=[] if n in CONFORMS else
                                               [pytest.mark.xfail(reason=CONFORMING, strict=False)])
                                  for n in VOLUME_SOLIDS])
def test_tetrahedra_conform(name):
    r, points, tets = volume_mesh(name)
    _assert_conforming(r, points, tets)


def _assert_conforming(r, points, tets):
    n = len(points)
    faces = np.concatenate([tets[:, [1, 2, 3]], tets[:, [0, 2, 3]], tets[:, [0, 1, 3]], tets[:, [0, 1, 2]]])
    keys, first, uses = np.unique(_keys(faces, n), return_index=True, return_counts=True)
    assert uses.max() <= 2
    # The faces of one tetrahedron only are the boundary: a closed manifold surface.
    outer = faces[first[uses == 1]]
    _, edge_uses = np.unique(_keys(np.concatenate([outer[:, [0, 1]], outer[:, [1, 2]], outer[:, [0, 2]]]), n),
                             return_counts=True)
    assert np.all(edge_uses == 2)
    # ... with the input surface's area: a flat hole inside adds its faces,
    # a tet peeled off the surface replaces a face by its other ones.
    def area(p):
        return 0.5 * np.linalg.norm(np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0]), axis=1).sum()

    surface = area(np.asarray(r["vertices"], dtype=float)[np.asarray(r["triangles"])])
    assert area(points[outer]) == pytest.approx(surface, rel=1e-7)


def _fill_and_check(r, target_fraction):
    """Fills the closed surface r (as mesh_solid gives it) at target_fraction of
    its box's diagonal, the target a caller takes from the surface it holds,
    and checks that every tetrahedron is positive and that they conform."""
    assert (r["open_edges"], r["nonmanifold_edges"]) == (0, 0)
    v = np.asarray(r["vertices"], dtype=float)
    target = target_fraction * np.linalg.norm(v.max(axis=0) - v.min(axis=0))
    out = tm.mesh_volume(tm.VolumeInput(r["vertices"], r["triangles"], target))
    points = np.vstack([v, np.asarray(out.interior_vertices, dtype=float).reshape(-1, 3)])
    tets = np.asarray(out.tetrahedra, dtype=np.int64).reshape(-1, 4)
    a, b, c, d = (points[tets[:, i]] for i in range(4))
    assert np.all(np.einsum("ij,ij->i", np.cross(b - a, c - a), d - a) > 0)
    _assert_conforming(r, points, tets)


# Surfaces of needle triangles (coarse mode's chords across curved faces,
# corners of a degree and less) at targets that leave them much coarser or
# finer than the surface: splitting their segments cuts the needles into
# pieces that must be recut along their short diagonals, or the splits never
# end and the mesh is left cut apart at the boundary. On the coarse loft a
# facet split at its centroid has parts that lack their edge to the new
# point until a later part's fill brings it; given up in queue order, they
# leave the mesh cut apart the same way.
@pytest.mark.parametrize("name, mode, fraction", [("tee", "coarse", 1.0), ("moved_tee", "coarse", 0.5),
                                                  ("revolved_bspline", "fine", 0.5), ("loft", "coarse", 1.0)])
def test_tetrahedra_conform_on_needle_surfaces(name, mode, fraction):
    r = meshed(name, mode)
    out = tm.mesh_volume(tm.VolumeInput(r["vertices"], r["triangles"], r["target"] * fraction))
    points = np.vstack([np.asarray(r["vertices"]), np.asarray(out.interior_vertices, dtype=float).reshape(-1, 3)])
    tets = np.asarray(out.tetrahedra, dtype=np.int64).reshape(-1, 4)
    a, b, c, d = (points[tets[:, i]] for i in range(4))
    assert np.all(np.einsum("ij,ij->i", np.cross(b - a, c - a), d - a) > 0)
    _assert_conforming(r, points, tets)


# Models far from unit size. In metres (a thousandth): the fine surface
# splits one of two triangles on a seam segment at a point a rounding off
# it, and the other triangle is left whole until a flat tet on the three
# points of that segment holds the two sides together; its volume's sign is
# rounding. The adaptive cone's apex was sampled by a length along the
# surface taken as an angle (36,000 points there), with points a kernel
# tolerance apart that the assembly then merged. The cylinder a hundredth
# of its size: fine mode's one parameter step then samples the side a
# hundred times more finely around than along, and the flat caps are fans
# of needles from a few inner points to hundreds of rim points on one
# circle (in their plane only to rounding, on the slanted axis), which the
# tetrahedra cut their own way; recovering the caps' cut took thousands of
# Steiner points and gave up, leaving the clipped mesh with its crossing
# points doubled. The fine surfaces are kept as they were made with every
# face at its one (u, v) length, uneven ones too (see FINE_SPREAD): their
# needles are what the tetrahedra must conform to.
# The thin cup at unit scale: its walls (0.2 against a target of 0.45) hold
# no lattice point, and all of its 29,000 segments are needles' edges;
# segment recovery needs 69,500 probes, past a cap that did not grow with the
# segments, and the mesh of the boundary alone stayed, its outer faces
# doubled.
@pytest.mark.parametrize("name, scale, mode, surface_fraction, target_fraction",
                         [("revolved_bspline", 1e-3, "fine", 1 / 20, 1 / 20),
                          ("cone", 1e-3, "adaptive", 1 / 20, 1 / 20),
                          ("cylinder", 1e-2, "fine", 0.3, 0.2),
                          ("thin_cup", 1.0, "fine", 1 / 20, 1 / 20)])
def test_tetrahedra_conform_at_small_scale(name, scale, mode, surface_fraction, target_fraction, monkeypatch):
    monkeypatch.setattr(cp, "FINE_SPREAD", math.inf)
    trsf = gp_Trsf()
    trsf.SetScale(gp_Pnt(0.0, 0.0, 0.0), scale)
    build = thin_cup if name == "thin_cup" else SOLIDS[name]
    (s,) = cp.solids_of(BRepBuilderAPI_Transform(build(), trsf, True).Shape())
    r = cp.mesh_solid(tm, s, mode, fraction=surface_fraction)
    _fill_and_check(r, target_fraction)


# Parts turned off the axes, filled at a target of a twentieth of their box.
# The turned ellipsoid's adaptive surface has needle triangles folded a few
# degrees against their neighbours: a facet split at its centroid there
# leaves its new segments pierced by the faces spanning the thin wedge
# between the two sheets, again after each round of segment recovery, and
# when the rounds stopped too early the mesh of the boundary alone stayed,
# its outer faces doubled (11,600 coincident points). At a fifth of the box
# the same surface has 1,655 of its 19,023 segments missing, and their
# recovery needs 2,274 splits: a work cap of 4 probes per segment ended it
# short, though within its split cap, and 56 outer edges came out doubled.
# The boss flush with its disc's rim, turned and in metres: the caps of the
# disc are rings whose inner circle touches the outer one, both cut into 64
# pieces from the touching point, which put the inner circle's first point
# on the outer's first chord; rounding then turned the flat triangle there
# over and the volume mesher refused the surface (triangles crossing). Under
# another turn the same befell it in millimetres.
TURNED_ELLIPSOID = (0.07449520394891201, -0.20598548088715685, -0.16276489009038164, -0.9620436771821551)
TURNED_BOSS = (0.6100061839757498, -0.7638575467969289, 0.12496471778007319, -0.16969950802187994)


@pytest.mark.parametrize("build, quaternion, scale, mode, target_fraction",
                         [(ellipsoid, TURNED_ELLIPSOID, 1.0, "adaptive", 1 / 20),
                          (ellipsoid, TURNED_ELLIPSOID, 1.0, "adaptive", 1 / 5),
                          (flush_boss, TURNED_ELLIPSOID, 1e-3, "fine", 1 / 20),
                          (flush_boss, TURNED_ELLIPSOID, 1e-3, "adaptive", 1 / 20),
                          (flush_boss, TURNED_ELLIPSOID, 1e-3, "coarse", 1 / 20),
                          (flush_boss, TURNED_BOSS, 1.0, "fine", 1 / 20)])
def test_tetrahedra_conform_on_turned_parts(build, quaternion, scale, mode, target_fraction):
    from OCP.gp import gp_Mat, gp_Quaternion
    w, x, y, z = quaternion
    trsf = gp_Trsf()
    trsf.SetRotation(gp_Quaternion(gp_Mat(1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w),
                                          2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w),
                                          2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y))))
    scaling = gp_Trsf()
    scaling.SetScale(gp_Pnt(0.0, 0.0, 0.0), scale)
    (s,) = cp.solids_of(BRepBuilderAPI_Transform(build(), scaling.Multiplied(trsf), True).Shape())
    r = cp.mesh_solid(tm, s, mode, fraction=1 / 20)
    _fill_and_check(r, target_fraction)


# Share of tetrahedra whose smallest dihedral angle is below 10 degrees, at
# most (TetGen's pq1.5/10a on the same surfaces: 0.2-3.9 %). The bad ones
# stand mostly on needle triangles of the surface (a 3-degree corner makes
# a flat tetrahedron unless its fourth corner lies nearly in the triangle's
# plane), which the volume mesh keeps as they are: the cone's, fanning into
# its apex, left 1.7 %.
SMALL_ANGLE_SHARE = {}


@pytest.mark.parametrize("name", VOLUME_SOLIDS)
def test_tetrahedra_have_few_small_dihedral_angles(name):
    _, points, tets = volume_mesh(name)
    share = share_below_10_degrees(points, tets) * 100.0
    assert share <= SMALL_ANGLE_SHARE.get(name, 2.0)


# ---------------------------------------------------------------------------
# The example program on a STEP file

def test_example_reads_step_and_writes_obj(tmp_path):
    from OCP.IFSelect import IFSelect_RetDone
    from OCP.STEPControl import STEPControl_AsIs, STEPControl_Writer
    step, obj = tmp_path / "block.step", tmp_path / "block.obj"
    writer = STEPControl_Writer()
    writer.Transfer(box_with_holes(), STEPControl_AsIs)
    assert writer.Write(str(step)) == IFSelect_RetDone
    read = cp.solids_of(cp.read_step(step))
    assert len(read) == 1
    assert cp.exact_volume(read[0]) == pytest.approx(cp.exact_volume(solid("box_with_holes")), rel=1e-6)

    out = subprocess.run([sys.executable, os.path.join(EXAMPLES, "cad_pipeline.py"), str(step), "--mode", "fine",
                          "--obj", str(obj)], capture_output=True, text=True)
    assert out.returncode == 0, out.stdout + out.stderr
    assert "open edges:         0" in out.stdout and "non-manifold edges: 0" in out.stdout
    rel = float(out.stdout.split("relative error ")[1].split(")")[0])
    assert rel < 0.01
    lines = obj.read_text().splitlines()
    n_v = sum(1 for line in lines if line.startswith("v "))
    tris = [list(map(int, line.split()[1:])) for line in lines if line.startswith("f ")]
    assert tris and all(1 <= i <= n_v for t in tris for i in t)


# ---------------------------------------------------------------------------
# Fitted surfaces follow the kernel's up to the face's border

def shelled_loft():  # the loft shelled 0.1 inward, open at its top: offset faces with a crease at a seam
    from OCP.BRepOffsetAPI import BRepOffsetAPI_MakeThickSolid
    from OCP.collections import List_TopoDS_Shape
    from OCP.GeomAbs import GeomAbs_Plane
    s = loft()
    planes, ex = [], TopExp_Explorer(s, TopAbs_FACE)
    while ex.More():
        f = TopoDS.Face(ex.Current())
        if BRepAdaptor_Surface(f).GetType() == GeomAbs_Plane:
            planes.append(f)
        ex.Next()
    top = List_TopoDS_Shape()
    top.Append(max(planes, key=lambda f: BRepAdaptor_Surface(f).Value(0, 0).Z()))
    mk = BRepOffsetAPI_MakeThickSolid()
    mk.MakeThickSolidByJoin(s, top, -0.1, 1e-6)
    return mk.Shape()


def test_fitted_offset_surfaces_follow_the_kernel_at_a_crease():
    # The shell's offset faces are only C0 along the loft's seam: a C1 fit
    # strayed 4e-3 from them there (1e-3 of the part, four times the edges'
    # tolerance), and the neighbouring faces' points did not weld.
    (s,) = cp.solids_of(shelled_loft())
    tr = cp.Translator(s)
    for fr in tr.faces:
        u0, u1, v0, v1 = fr.uv_box
        uv = [[u, v] for u in np.linspace(u0, u1, 21) for v in np.linspace(v0, v1, 21)]
        ad = BRepAdaptor_Surface(fr.face, False)
        want = np.array([_xyz(ad.Value(u, v)) for u, v in uv])
        (got,) = tm.eval_surfaces_batch([fr.surface], [uv])
        assert np.abs(got - want).max() <= 1e-4 * tr.size, fr.surface[0]
    r = cp.mesh_solid(tm, s, "fine", fraction=1 / 20, tr=tr)
    assert (r["open_edges"], r["nonmanifold_edges"]) == (0, 0)


# ---------------------------------------------------------------------------
# Edges the kernel folds back on themselves

def mould_cavity():  # a pocket whose walls draft 3 degrees, its floor edges filleted 0.5
    from OCP.BRepOffsetAPI import BRepOffsetAPI_DraftAngle
    from OCP.gp import gp_Pln
    block = BRepPrimAPI_MakeBox(gp_Pnt(-6, -4, 0), 12.0, 8.0, 5.0).Shape()
    pocket = BRepPrimAPI_MakeBox(gp_Pnt(-4, -2.5, 1.5), 8.0, 5.0, 5.0).Shape()
    draft = BRepOffsetAPI_DraftAngle(pocket)
    ex = TopExp_Explorer(pocket, TopAbs_FACE)
    while ex.More():
        f = TopoDS.Face(ex.Current())
        if abs(BRepAdaptor_Surface(f).Plane().Axis().Direction().Z()) < 1e-9:
            draft.Add(f, gp_Dir(0, 0, 1), math.radians(3.0), gp_Pln(gp_Pnt(0, 0, 5.0), gp_Dir(0, 0, 1)))
        ex.Next()
    draft.Build()
    s = BRepAlgoAPI_Cut(block, draft.Shape()).Shape()
    fillet = BRepFilletAPI_MakeFillet(s)
    ex = TopExp_Explorer(s, TopAbs_EDGE)
    while ex.More():
        e = TopoDS.Edge(ex.Current())
        c = BRepAdaptor_Curve(e)
        if max(abs(c.Value(c.FirstParameter()).Z() - 1.5), abs(c.Value(c.LastParameter()).Z() - 1.5)) < 1e-7:
            fillet.Add(0.5, e)
        ex.Next()
    return fillet.Shape()


@pytest.mark.parametrize("mode", ["fine", "adaptive"])
def test_folded_edge_leaves_no_triangles_back_to_back(mode):
    # Where the floor fillets meet the kernel's intersection curve runs past
    # the pocket's corner and back, 6e-3 against a tolerance of 8e-5: both
    # fillets meshed the sliver between its runs, two triangles on the same
    # three points enclosing nothing, and the volume mesher refused the
    # surface.
    (s,) = cp.solids_of(mould_cavity())
    r = cp.mesh_solid(tm, s, mode, fraction=1 / 20)
    assert (r["open_edges"], r["nonmanifold_edges"]) == (0, 0)
    corners = [tuple(sorted(t)) for t in r["triangles"]]
    assert len(set(corners)) == len(corners)
    tm.mesh_volume(tm.VolumeInput(r["vertices"], r["triangles"], r["target"]))
