"""OpenCascade solids through tarnwick_mesher: the caller a CAD-to-mesh tool is.

Reads solids with the OpenCascade kernel (the `OCP` bindings of the
cadquery-ocp packages), flattens each one into the module's plain forms and
drives the whole pipeline:

    faces, edges and pcurves of the B-rep  ->  serialized surfaces, curves, scene
    mesh_faces_scene -> eval_surfaces_batch -> finalize_surface_buckets
    -> fix_normals_bfs -> compact_mesh -> boundary_census, surface_enclosed_volume
    -> mesh_volume

Run as a script on a STEP file, or on the built-in demo solids:

    python examples/cad_pipeline.py [model.step] [--mode coarse|fine|adaptive]
        [--size H | --fraction F] [--volume] [--obj out.obj] [--vtk out.vtu]

The summary gives per solid the faces, triangles, open and non-manifold edges,
the enclosed volume against the kernel's exact volume (GProp) and the time of
each stage. --obj writes the closed surfaces; --vtk writes surfaces and
tetrahedra through meshio (installed separately).

Everything below the command line is importable: `Translator` turns one face
or edge into the module's tuples, `mesh_solid` runs the pipeline on one solid.
"""

import argparse
import math
import os
import sys
import time
from collections import Counter

import numpy as np

from OCP.BRep import BRep_Tool
from OCP.BRepAdaptor import BRepAdaptor_Curve, BRepAdaptor_Surface
from OCP.BRepGProp import BRepGProp
from OCP.BRepLib import BRepLib
from OCP.BRepTools import BRepTools, BRepTools_WireExplorer
from OCP.Bnd import Bnd_Box, Bnd_OBB
from OCP.BRepBndLib import BRepBndLib
from OCP.GProp import GProp_GProps
from OCP.Geom import (Geom_BezierCurve, Geom_BezierSurface, Geom_BSplineCurve, Geom_BSplineSurface, Geom_Circle,
                      Geom_ConicalSurface, Geom_CylindricalSurface, Geom_Ellipse, Geom_Line, Geom_Plane,
                      Geom_RectangularTrimmedSurface, Geom_SphericalSurface, Geom_SurfaceOfLinearExtrusion,
                      Geom_SurfaceOfRevolution, Geom_ToroidalSurface, Geom_TrimmedCurve)
from OCP.Geom2d import (Geom2d_BezierCurve, Geom2d_BSplineCurve, Geom2d_Circle, Geom2d_Ellipse, Geom2d_Line,
                        Geom2d_TrimmedCurve)
from OCP.Geom2dConvert import Geom2dConvert, Geom2dConvert_ApproxCurve
from OCP.GeomAbs import GeomAbs_C0, GeomAbs_C1, GeomAbs_C2
from OCP.GeomConvert import GeomConvert, GeomConvert_ApproxCurve, GeomConvert_ApproxSurface
from OCP.TopAbs import (TopAbs_EDGE, TopAbs_FACE, TopAbs_FORWARD, TopAbs_REVERSED, TopAbs_SOLID, TopAbs_VERTEX,
                        TopAbs_WIRE)
from OCP.ShapeUpgrade import ShapeUpgrade_ShapeDivideClosed
from OCP.TopExp import TopExp, TopExp_Explorer
from OCP.TopLoc import TopLoc_Location
from OCP.TopoDS import TopoDS, TopoDS_Iterator
from OCP.gp import gp_Pnt, gp_Trsf, gp_Vec
from OCP.collections import IndexedMap_TopoDS_Shape_TopTools_ShapeMapHasher as ShapeIndexMap

# Kinds the module has no form for are approximated by B-splines over the
# same parameter range, to this fraction of the solid's size.
APPROX_TOLERANCE = 1e-6


# ---------------------------------------------------------------------------
# Placement: a shape location is an affine map (a similarity in practice).
# Serialized frames, poles and curve axes are used by the module exactly as
# given (not normalised), so mapping points and vectors through the map moves
# a surface without changing its (u, v) parametrization, which the pcurves
# refer to. Only the revolution's axis must stay a unit vector.

class Placement:
    def __init__(self, loc=None):
        self.m = np.eye(3)
        self.t = np.zeros(3)
        if loc is not None and not loc.IsIdentity():
            tr = loc.Transformation()
            self.m = np.array([[tr.Value(i, j) for j in (1, 2, 3)] for i in (1, 2, 3)])
            self.t = np.array([tr.Value(i, 4) for i in (1, 2, 3)])
        self.det = float(np.linalg.det(self.m))

    def point(self, p):
        return (self.m @ np.asarray(p, dtype=float) + self.t).tolist()

    def vector(self, v):
        return (self.m @ np.asarray(v, dtype=float)).tolist()

    def points_flat(self, flat):
        pts = np.asarray(flat, dtype=float).reshape(-1, 3)
        return (pts @ self.m.T + self.t).ravel().tolist()


def _xyz(p):
    return [p.X(), p.Y(), p.Z()]


def _xy(p):
    return [p.X(), p.Y()]


def _flat_knots(nb, knot, mult):
    out = []
    for i in range(1, nb + 1):
        out.extend([knot(i)] * mult(i))
    return out


# ---------------------------------------------------------------------------
# Curves

def _bspline_curve(c, dim):
    if c.IsPeriodic():
        # The periodic knot layout is not the clamped one the module reads;
        # unperiodizing only inserts knots, so the parameter is unchanged.
        c = c.Copy()
        c.SetNotPeriodic()
    knots = _flat_knots(c.NbKnots(), c.Knot, c.Multiplicity)
    poles = []
    for i in range(1, c.NbPoles() + 1):
        poles.extend(_xyz(c.Pole(i)) if dim == 3 else _xy(c.Pole(i)))
    weights = [c.Weight(i) for i in range(1, c.NbPoles() + 1)] if c.IsRational() else []
    return ("bspline", [float(c.Degree())], knots, poles, weights)


def curve3_tuple(c, t0, t1, place, tol):
    """Serialized 3-D curve of a Geom_Curve, placed; exact for the kinds the
    module knows, else a B-spline fitted over [t0, t1] in the same parameter."""
    while isinstance(c, Geom_TrimmedCurve):
        c = c.BasisCurve()
    if isinstance(c, Geom_Line):
        ax = c.Position()
        return ("line", place.point(_xyz(ax.Location())), place.vector(_xyz(ax.Direction())), [], [])
    if isinstance(c, Geom_Circle):
        ax = c.Position()
        return ("circle", place.point(_xyz(ax.Location())), place.vector(_xyz(ax.XDirection())),
                place.vector(_xyz(ax.YDirection())), [c.Radius()])
    if isinstance(c, Geom_Ellipse):
        ax = c.Position()
        return ("ellipse", place.point(_xyz(ax.Location())), place.vector(_xyz(ax.XDirection())),
                place.vector(_xyz(ax.YDirection())), [c.MajorRadius(), c.MinorRadius()])
    if isinstance(c, Geom_BezierCurve):
        c = GeomConvert.CurveToBSplineCurve_s(c)  # exact, knots 0 and 1: same parameter
    if not isinstance(c, Geom_BSplineCurve):
        # Parabolas, hyperbolas, offset curves: fitted in their own parameter
        # (GeomConvert's exact conversions of conics reparametrize them).
        approx = GeomConvert_ApproxCurve(Geom_TrimmedCurve(c, t0, t1), tol, GeomAbs_C2, 200, 9)
        if not approx.HasResult():
            raise ValueError(f"cannot convert curve {type(c).__name__} to a B-spline")
        c = approx.Curve()
    kind, a, knots, poles, weights = _bspline_curve(c, 3)
    return (kind, a, knots, place.points_flat(poles), weights)


def curve2_tuple(c, t0, t1, tol):
    """Serialized pcurve of a Geom2d_Curve (parameter space: no placement)."""
    while isinstance(c, Geom2d_TrimmedCurve):
        c = c.BasisCurve()
    if isinstance(c, Geom2d_Line):
        ax = c.Position()
        return ("line", _xy(ax.Location()), _xy(ax.Direction()), [], [])
    if isinstance(c, Geom2d_Circle):
        ax = c.Position()
        return ("circle", _xy(ax.Location()), _xy(ax.XDirection()), _xy(ax.YDirection()), [c.Radius()])
    if isinstance(c, Geom2d_Ellipse):
        ax = c.Position()
        return ("ellipse", _xy(ax.Location()), _xy(ax.XDirection()), _xy(ax.YDirection()),
                [c.MajorRadius(), c.MinorRadius()])
    if isinstance(c, Geom2d_BezierCurve):
        c = Geom2dConvert.CurveToBSplineCurve_s(c)
    if not isinstance(c, Geom2d_BSplineCurve):
        approx = Geom2dConvert_ApproxCurve(Geom2d_TrimmedCurve(c, t0, t1), tol, GeomAbs_C2, 200, 9)
        if not approx.HasResult():
            raise ValueError(f"cannot convert pcurve {type(c).__name__} to a B-spline")
        c = approx.Curve()
    return _bspline_curve(c, 2)


# ---------------------------------------------------------------------------
# Surfaces

def _frame(place, ax3):
    return (place.point(_xyz(ax3.Location())), place.vector(_xyz(ax3.XDirection())),
            place.vector(_xyz(ax3.YDirection())), place.vector(_xyz(ax3.Direction())))


def _bspline_surface(s, place):
    if s.IsUPeriodic() or s.IsVPeriodic():
        s = s.Copy()
        if s.IsUPeriodic():
            s.SetUNotPeriodic()
        if s.IsVPeriodic():
            s.SetVNotPeriodic()
    nu, nv = s.NbUPoles(), s.NbVPoles()
    uk = _flat_knots(s.NbUKnots(), s.UKnot, s.UMultiplicity)
    vk = _flat_knots(s.NbVKnots(), s.VKnot, s.VMultiplicity)
    poles, weights = [], []
    rational = s.IsURational() or s.IsVRational()
    for i in range(1, nu + 1):  # u-major: pole (iu, iv) at iu * nv + iv
        for j in range(1, nv + 1):
            poles.extend(_xyz(s.Pole(i, j)))
            if rational:
                weights.append(s.Weight(i, j))
    return ("bspline", [float(s.UDegree()), float(s.VDegree()), float(nu), float(nv)], uk, vk,
            place.points_flat(poles), weights, None)


def surface_tuple(s, place, uv_box, tol):
    """Serialized surface of a Geom_Surface, placed. uv_box (u0, u1, v0, v1)
    is the face's parameter box, over which kinds the module lacks are fitted."""
    while isinstance(s, Geom_RectangularTrimmedSurface):
        s = s.BasisSurface()
    if isinstance(s, Geom_Plane):
        return ("plane",) + _frame(place, s.Position()) + ([], None)
    if isinstance(s, Geom_CylindricalSurface):
        return ("cylinder",) + _frame(place, s.Position()) + ([s.Radius()], None)
    if isinstance(s, Geom_ConicalSurface):
        return ("cone",) + _frame(place, s.Position()) + ([s.RefRadius(), s.SemiAngle()], None)
    if isinstance(s, Geom_SphericalSurface):
        return ("sphere",) + _frame(place, s.Position()) + ([s.Radius()], None)
    if isinstance(s, Geom_ToroidalSurface):
        return ("torus",) + _frame(place, s.Position()) + ([s.MajorRadius(), s.MinorRadius()], None)
    u0, u1, v0, v1 = uv_box
    if isinstance(s, Geom_SurfaceOfLinearExtrusion):
        basis = curve3_tuple(s.BasisCurve(), u0, u1, place, tol)
        return ("extrude", place.vector(_xyz(s.Direction())), [], [], [], [], basis)
    if isinstance(s, Geom_SurfaceOfRevolution):
        ax = s.Axis()
        k = np.asarray(place.vector(_xyz(ax.Direction())))
        # A mirroring placement turns the rotation the other way about the
        # mirrored axis; the module's rotation needs a unit axis.
        k = (k / np.linalg.norm(k)) * (1.0 if place.det > 0 else -1.0)
        basis = curve3_tuple(s.BasisCurve(), v0, v1, place, tol)
        return ("revolve", place.point(_xyz(ax.Location())), k.tolist(), [], [], [], basis)
    if isinstance(s, Geom_BezierSurface):
        s = GeomConvert.SurfaceToBSplineSurface_s(s)  # exact, same parameters
    if not isinstance(s, Geom_BSplineSurface):
        # Offset surfaces and the like: fitted over the face's box in their
        # own parameters, so the pcurves still apply.
        s = _fitted_surface(s, uv_box, tol)
    return _bspline_surface(s, place)


def _fitted_surface(s, uv_box, tol):
    """A B-spline fitted to the surface s over uv_box to within tol. The fit
    is asked to be C1 and checked on a grid that takes in the box's border:
    where s has a crease (the offset of a surface that is only C1 along a
    knot line, as the kernel's shells make them), a C1 fit meets tol at its
    own samples and yet strays 1000 tolerances from s along the crease.
    Beyond 10 tolerances on the grid, a fit with C0 joins takes its place."""
    u0, u1, v0, v1 = uv_box
    grid = [(u, v) for u in np.linspace(u0, u1, 33) for v in np.linspace(v0, v1, 33)]
    fit = None
    for continuity in (GeomAbs_C1, GeomAbs_C0):
        approx = GeomConvert_ApproxSurface(Geom_RectangularTrimmedSurface(s, u0, u1, v0, v1), tol, continuity,
                                           continuity, 9, 9, 200, 0)
        if not approx.HasResult():
            continue
        fit = approx.Surface()
        if max(fit.Value(u, v).Distance(s.Value(u, v)) for u, v in grid) <= 10.0 * tol:
            break
    if fit is None:
        raise ValueError(f"cannot convert surface {type(s).__name__} to a B-spline")
    return fit


# ---------------------------------------------------------------------------
# Topology

def solids_of(shape):
    out = []
    ex = TopExp_Explorer(shape, TopAbs_SOLID)
    while ex.More():
        out.append(TopoDS.Solid(ex.Current()))
        ex.Next()
    return out


def read_step(path):
    from OCP.IFSelect import IFSelect_RetDone
    from OCP.STEPControl import STEPControl_Reader
    reader = STEPControl_Reader()
    if reader.ReadFile(str(path)) != IFSelect_RetDone:
        raise ValueError(f"cannot read STEP file {path}")
    reader.TransferRoots()
    return reader.OneShape()


def _finite(values):
    return tuple(x if x == x else math.inf for x in values)  # NaN would leave a sort's order to chance


def _face_box(face):
    """The face's bounding box (located, from its geometry alone), as a
    sort key."""
    box = Bnd_Box()
    BRepBndLib.Add_s(face, box, False)
    return () if box.IsVoid() else _finite(_xyz(box.CornerMin()) + _xyz(box.CornerMax()))


def _face_mass(face):
    """The face's area and centre of area, as a sort key."""
    props = GProp_GProps()
    BRepGProp.SurfaceProperties_s(face, props)
    c = props.CentreOfMass()
    return _finite([props.Mass(), c.X(), c.Y(), c.Z()])


def _shell_in_order(shell):
    """The shell rebuilt from the same faces, sorted (see in_fixed_order)."""
    from OCP.BRep import BRep_Builder
    from OCP.TopoDS import TopoDS_Shell
    faces = []
    it = TopoDS_Iterator(shell)  # locations and orientations composed down to the faces
    while it.More():
        faces.append(it.Value())
        it.Next()
    boxes = [_face_box(f) for f in faces]
    shared = {b for b, n in Counter(boxes).items() if n > 1}
    keys = [(b, _face_mass(f) if b in shared else ()) for b, f in zip(boxes, faces)]
    builder, out = BRep_Builder(), TopoDS_Shell()
    builder.MakeShell(out)
    for i in sorted(range(len(faces)), key=keys.__getitem__):
        builder.Add(out, faces[i])
    out.Closed(shell.Closed())
    return out


def in_fixed_order(solid):
    """The solid (or shell) rebuilt from the very same faces, each shell's
    faces sorted by where they lie: by bounding box, and where boxes are
    equal by area and centre of area (integrated, so only then); faces alike
    in all keep their order. Other shapes come back as they are.

    Some of the kernel's operations (offset shapes among them) list a
    solid's faces in an order that follows memory addresses, and so changes
    from run to run. Every stage after follows that order: the numbering of
    edges, the oriented box whose diagonal gives the target size (summed in
    it, so its last bit moves), and which face's copy of a shared point the
    merge keeps. The same part would mesh differently each time."""
    from OCP.BRep import BRep_Builder
    from OCP.TopAbs import TopAbs_SHELL
    from OCP.TopoDS import TopoDS_Solid
    if solid.ShapeType() == TopAbs_SHELL:
        return _shell_in_order(solid)
    if solid.ShapeType() != TopAbs_SOLID:
        return solid
    builder, out = BRep_Builder(), TopoDS_Solid()
    builder.MakeSolid(out)
    it = TopoDS_Iterator(solid)  # locations and orientations composed down to the shells
    while it.More():
        part = it.Value()
        builder.Add(out, _shell_in_order(part) if part.ShapeType() == TopAbs_SHELL else part)
        it.Next()
    return out


def exact_volume(shape):
    props = GProp_GProps()
    BRepGProp.VolumeProperties_s(shape, props)
    return props.Mass()


def size_of(shape):
    """The solid's size: the diagonal of its oriented bounding box (the same
    wherever the solid is placed)."""
    box = Bnd_OBB()
    BRepBndLib.AddOBB_s(shape, box, False, True, False)
    return 2.0 * math.sqrt(box.XHSize() ** 2 + box.YHSize() ** 2 + box.ZHSize() ** 2)


class FaceRecord:
    """One face as the pipeline needs it: the face as its solid holds it, its
    surface tuple, its wires (outer first) of edge uses (dicts: edge key, the
    edge as the forward face holds it, reversed, pcurve tuple and range, the
    kernel's pcurve, degenerate flag), whether its triangles turn over, its
    (u, v) box and whether it is planar."""

    def __init__(self, face, surface, wires, flip, uv_box, planar):
        self.face, self.surface, self.wires, self.flip, self.uv_box, self.planar = \
            face, surface, wires, flip, uv_box, planar
        # The factors (su, sv) by which build_scene multiplied the face's
        # (u, v) before handing it to the mesher (see coarse_uv_scales).
        self.uv_scale = (1.0, 1.0)


class Translator:
    """Flattens one solid: its unique edges and its faces."""

    def __init__(self, solid):
        solid = in_fixed_order(solid)
        self.solid = solid
        self.size = size_of(solid)
        self.tol = APPROX_TOLERANCE * self.size
        emap = ShapeIndexMap()
        TopExp.MapShapes_s(solid, TopAbs_EDGE, emap)
        self.edge_shapes = [TopoDS.Edge(emap.FindKey(i)) for i in range(1, emap.Extent() + 1)]
        self._emap = emap
        self.edge_curves = {}  # key -> (curve tuple, (t0, t1))
        self.max_tolerance = 0.0
        for k, e in enumerate(self.edge_shapes):
            self.max_tolerance = max(self.max_tolerance, BRep_Tool.Tolerance_s(e))
            if BRep_Tool.Degenerated_s(e):
                continue
            if not BRep_Tool.SameParameter_s(e):
                # The scene evaluates every pcurve at the 3-D curve's
                # parameters: have the kernel make them agree.
                BRepLib.SameParameter_s(e, max(BRep_Tool.Tolerance_s(e), 1e-7))
                if not BRep_Tool.SameParameter_s(e):
                    raise ValueError(f"edge {k} is not same-parameter: its pcurves do not follow its 3-D curve")
            loc = TopLoc_Location()
            c = BRep_Tool.Curve_s(e, loc, 0.0, 0.0)
            t0, t1 = BRep_Tool.Range_s(e)
            self.edge_curves[k] = (curve3_tuple(c, t0, t1, Placement(loc), self.tol), (t0, t1))
        self.faces = []
        ex = TopExp_Explorer(solid, TopAbs_FACE)
        while ex.More():
            self.faces.append(self._face(TopoDS.Face(ex.Current())))
            ex.Next()

    def edge_key(self, e):
        return self._emap.FindIndex(e) - 1

    def _face(self, face):
        fwd = TopoDS.Face(face.Oriented(TopAbs_FORWARD))
        loc = TopLoc_Location()
        geom = BRep_Tool.Surface_s(fwd, loc)
        place = Placement(loc)
        uv_box = BRepTools.UVBounds_s(fwd)
        surface = surface_tuple(geom, place, uv_box, self.tol)
        outer = BRepTools.OuterWire_s(fwd)
        wires = []
        it = TopoDS_Iterator(fwd)
        while it.More():
            w = it.Value()
            if w.ShapeType() == TopAbs_WIRE:
                uses = self._wire(TopoDS.Wire(w), fwd)
                if w.IsSame(outer):
                    wires.insert(0, uses)
                else:
                    wires.append(uses)
            it.Next()
        # Triangles come out counter-clockwise in (u, v), facing along
        # Su x Sv: turned over for a face reversed in its solid, and again
        # where the placement mirrors.
        flip = (face.Orientation() == TopAbs_REVERSED) != (place.det < 0)
        return FaceRecord(face, surface, wires, flip, uv_box, surface[0] == "plane")

    def _wire(self, wire, fwd):
        uses = []
        wx = BRepTools_WireExplorer(wire, fwd)
        while wx.More():
            e = TopoDS.Edge(wx.Current())
            pc = BRep_Tool.CurveOnSurface_s(e, fwd, 0.0, 0.0)
            if pc is None:
                raise ValueError("edge without a pcurve on its face")
            r = BRep_Tool.Range_s(e, fwd)
            # A pcurve of a kind the module lacks is fitted to a small
            # fraction of the face's parameter box.
            u0, u1, v0, v1 = BRepTools.UVBounds_s(fwd)
            uv_tol = 1e-9 * max(u1 - u0, v1 - v0, 1e-300)
            uses.append({"key": self.edge_key(e), "edge": e, "reversed": e.Orientation() == TopAbs_REVERSED,
                         "pcurve": curve2_tuple(pc, r[0], r[1], uv_tol), "range": r, "occ_pcurve": pc,
                         "degenerate": BRep_Tool.Degenerated_s(e)})
            wx.Next()
        return uses

    # -- points the kernel itself computes, for checks and edge subdivision --

    def edge_points(self, key, params):
        ad = BRepAdaptor_Curve(self.edge_shapes[key])
        return np.array([_xyz(ad.Value(t)) for t in params])


# ---------------------------------------------------------------------------
# The pipeline

GRID = 17  # size-field nodes per direction over a face's (u, v) box


def _face_sizes(tm, surface, uv_box, h, tolerance):
    """Curvature size-field arrays over the face's own (u, v) box: at most h,
    at least h/4, from the chordal tolerance and 24 elements per turn."""
    u0, u1, v0, v1 = uv_box
    return tm.size_field_from_surface(surface, u0, u1, v0, v1, GRID, GRID, 24.0, 0.25 * h, h, tolerance)


def _turn_limited(arrays, k_uv, tolerance):
    """The size field of a face curved more tightly than its smallest size
    allows, its metric stretched along u and along v so that an element
    turns by at most a quarter turn and sags by at most the tolerance (the
    size along a direction of normal curvature k at most _tight_size); None
    for every other face. A hole
    much narrower than the smallest size would otherwise take elements
    wider than itself: lifted, one spans most of the hole, its chord cuts
    across it and through the triangles of the other side. (A tighter limit
    costs shape: a hole of a two-hundredth of the part at a tenth of a
    radian per element gives 26 % of its tetrahedra below 10 degrees, at a
    quarter turn 0.1 %.)"""
    target_h = np.asarray(arrays[0], dtype=float)[:, None]
    stretch = np.fmax(1.0, target_h / _tight_size(k_uv, tolerance))  # NaN: no stretch
    if np.all(stretch == 1.0):
        return None
    e, f, g = (np.asarray(a, dtype=float) for a in arrays[1:4])
    su, sv = stretch[:, 0], stretch[:, 1]
    return (arrays[0], (e * su * su).tolist(), (f * su * sv).tolist(), (g * sv * sv).tolist()) + tuple(arrays[4:])


def _regular_at_poles(arrays, uv_box):
    """The size field of a face with a pole or apex, its metric kept from
    collapsing there. Lengths along the pole come near zero in the surface's
    own metric, so a metric triangle next to it spans a wide range of the
    parameter (folding over its neighbours once the pole's points become one
    point) or is refined towards the pole without end. Each direction's
    stretch is kept at least what gives 24 of the node's sizes across the
    face's range, but never above the largest stretch it has on the face.

    The sizes on the grid's rows (and columns) along a pole come from the
    next row in: the curvature there is taken from differences on a ring
    so narrow (the stencil kept within the face's box) that rounding swamps
    them, and comes out anything from the smallest size to the largest (an
    ellipsoid's poles got the smallest around most of their ring, and a
    crowd of points packed in next to them). A row lies along a pole where
    every node's stretch along it is below a hundredth of the next row's
    (its square, the metric term, below 1e-4 of it)."""
    u0, u1, v0, v1 = uv_box
    target_h, e, f, g = (np.asarray(a, dtype=float) for a in arrays[:4])
    if len(target_h) == GRID * GRID and len(e) == len(g) == len(target_h):
        sizes, e2, g2 = (x.reshape(GRID, GRID).copy() for x in (target_h, e, g))  # [v node, u node]
        for end, inner in ((0, 1), (GRID - 1, GRID - 2)):
            if np.all(e2[end] <= 1e-4 * e2[inner]):
                sizes[end] = sizes[inner]
            if np.all(g2[:, end] <= 1e-4 * g2[:, inner]):
                sizes[:, end] = sizes[:, inner]
        target_h = sizes.ravel()
        arrays = (target_h.tolist(),) + tuple(arrays[1:])
    fe = np.minimum((target_h * 24.0 / abs(u1 - u0)) ** 2, e.max())
    fg = np.minimum((target_h * 24.0 / abs(v1 - v0)) ** 2, g.max())
    return (arrays[0], np.maximum(e, fe).tolist(), arrays[2], np.maximum(g, fg).tolist()) + tuple(arrays[4:])


def _curvature_size(k, h, tolerance):
    """The element size for a normal curvature k: 24 elements per turn and a
    sagitta within the tolerance, kept within [h/4, h]. The floor gives way
    to the sagitta and to a quarter turn (see _tight_size): on a face
    curved more tightly than h/4 allows (a shaft far thinner than the part
    is long) the floor's elements would sag many tolerances and span most
    of the turn."""
    k = np.abs(k)
    with np.errstate(divide="ignore"):
        size = np.minimum(2.0 * math.pi / (24.0 * k), np.sqrt(8.0 * tolerance / k))
        size = np.clip(np.where(k > 1e-12, size, h), 0.25 * h, h)
        return np.where(k > 1e-12, np.minimum(size, _tight_size(k, tolerance)), size)


def _tight_size(k, tolerance):
    """The size along a direction of normal curvature k (not 0) below which
    the floor of the curvature sizes gives way: a quarter turn and the
    sagitta within the tolerance, yet never more than 48 elements a turn
    (a sagitta of 0.2 % of the radius), so that a tolerance far below the
    part's size (a millionth of it) does not ask for millions of
    elements."""
    k = np.abs(k)
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.maximum(np.minimum(np.sqrt(8.0 * tolerance / k), 0.5 * math.pi / k), 2.0 * math.pi / (48.0 * k))


# The face mesher splits an edge only once it is longer than 1.4 times the
# size field asks for (a sagitta 1.4 squared times the one its size was
# taken for), and a triangle can sag most inside it: on a surface whose
# principal curvatures k1 >= k2 bend the same way, an equilateral
# triangle's centroid sags (1 + k2 / k1) * 2/3 of what its sides' middles
# do at worst, 4/3 on a sphere, less than its sides on a cylinder, cone or
# extrusion. The curvature sizes of a face are therefore taken for a
# sagitta this many times below the tolerance, the per-face factor from the
# largest same-signed principal curvature ratio over its grid.
SIDE_MARGIN = 1.4 * 1.4


def _uv_steps(fr, h, tolerance):
    """The (u, v) lengths of a step along u, along v and along both
    diagonals (keyed (1, 0), (0, 1), (1, 1), (1, -1)), each the largest that
    keeps a 3-D edge of that direction within the curvature size of its own
    direction at every node of a grid over the face's box (the kernel's
    second derivatives give the normal curvature of a direction), for a
    sagitta of tolerance itself and for one of tolerance over the face's
    sag margin (see SIDE_MARGIN); the normal curvatures along u and along v
    at the grid's nodes, in the size field's order (0 at a pole); and the
    face's sag margin."""
    ad = BRepAdaptor_Surface(fr.face, False)
    u0, u1, v0, v1 = fr.uv_box
    k_uv = np.zeros((GRID * GRID, 2))
    samples = []  # (direction, normal curvature, 3-D length squared of a unit (u, v) step)
    ratio = 0.0  # largest k2 / k1 of principal curvatures bending the same way
    node = -1
    p, du, dv, duu, dvv, duv = gp_Pnt(), gp_Vec(), gp_Vec(), gp_Vec(), gp_Vec(), gp_Vec()
    for v in np.linspace(v0, v1, GRID):
        for u in np.linspace(u0, u1, GRID):
            node += 1
            ad.D2(u, v, p, du, dv, duu, dvv, duv)
            su, sv = np.array(_xyz(du)), np.array(_xyz(dv))
            n = np.cross(su, sv)
            if not np.linalg.norm(n) > 1e-12 * (np.dot(su, su) + np.dot(sv, sv)):
                continue  # a pole or apex: no direction is defined there
            n /= np.linalg.norm(n)
            ll, mm, nn = np.dot(_xyz(duu), n), np.dot(_xyz(duv), n), np.dot(_xyz(dvv), n)
            ee, ff, gg = np.dot(su, su), np.dot(su, sv), np.dot(sv, sv)
            det = ee * gg - ff * ff
            gauss = (ll * nn - mm * mm) / det
            mean = 0.5 * (ee * nn - 2.0 * ff * mm + gg * ll) / det
            if gauss > 0.0 and mean != 0.0:
                root = math.sqrt(max(0.0, mean * mean - gauss))
                ratio = max(ratio, (abs(mean) - root) / (abs(mean) + root))
            for a, b in ((1.0, 0.0), (0.0, 1.0), (1.0, 1.0), (1.0, -1.0)):
                d = a * su + b * sv
                stretch2 = float(np.dot(d, d))
                k = (a * a * ll + 2 * a * b * mm + b * b * nn) / stretch2
                if a * b == 0.0:
                    k_uv[node, 0 if b == 0.0 else 1] = k
                samples.append(((a, b), k, stretch2))
    margin = SIDE_MARGIN * max(1.0, (1.0 + min(ratio, 1.0)) * 2.0 / 3.0)

    def steps_for(sag):
        steps = {}
        for (a, b), k, stretch2 in samples:
            step = float(_curvature_size(k, h, sag)) * math.hypot(a, b) / math.sqrt(stretch2)
            steps[(a, b)] = min(steps.get((a, b), math.inf), step)
        return steps
    return steps_for(tolerance), steps_for(tolerance / margin), k_uv, margin


# Fine mode's one (u, v) length suits a face whose parameters measure 3-D
# length alike. Where they do not, the one length that fits the more
# stretched direction samples the other one many times finer than it needs:
# needle triangles, and a mesh that grows with the ratio. A face whose step
# along u or along v could be more than this many times the one length is
# meshed by its size field instead, as in adaptive mode. So is a face whose
# two parameters are of different kinds (an angle against a length, as on a
# cylinder or a cone): their ratio follows the model's unit (a part drawn in
# millimetres and given in metres is a thousand times more uneven), and
# however even it comes out in one unit, it is not in another, so such a
# face goes by its field in every unit (see _measures_alike). So does a face
# with a pole or apex, whatever its steps away from it: towards the pole a
# step along it shrinks to nothing in 3-D, and the one length's triangles,
# as wide along the pole as across, lift to needles fanning into it (on a
# sphere 7 % of its triangles below 10 degrees, on a cone 12 %).
FINE_SPREAD = 2.0

# A curved face whose triangles' chords sag by s inside it takes about
# (2/3) s times its area off the solid's volume where it bulges out of the
# solid, and adds as much where it bends into it (a bore): a tube's outer
# side and bore nearly cancel. With the chordal tolerance at h/100 the
# balance is nothing on most parts, but a shaft two hundred times longer
# than thick has a target length ten times its diameter, a tolerance of a
# fifth of its radius, and came out a prism of a few sides 12 % short of
# its volume. The default tolerance is therefore at most the solid's volume
# over this many times the balance of its curved area (bulging less
# bending in): together the faces cost the solid well under 1 % of its
# volume (the sizes keep the sagitta within the tolerance over the sag
# margin, see SIDE_MARGIN).
VOLUME_TOLERANCE_SHARE = 50.0


def _bulging_share(fr, n=5):
    """The share of the face that bulges out of its solid less the share
    that bends into it, from the sign of the mean curvature against the
    outward normal at n x n points over its (u, v) box."""
    ad = BRepAdaptor_Surface(fr.face, False)
    u0, u1, v0, v1 = fr.uv_box
    p, du, dv, duu, dvv, duv = gp_Pnt(), gp_Vec(), gp_Vec(), gp_Vec(), gp_Vec(), gp_Vec()
    total, count = 0.0, 0
    for v in np.linspace(v0, v1, n):
        for u in np.linspace(u0, u1, n):
            ad.D2(u, v, p, du, dv, duu, dvv, duv)
            su, sv = np.array(_xyz(du)), np.array(_xyz(dv))
            normal = np.cross(su, sv) * (-1.0 if fr.flip else 1.0)  # outward
            ee, ff, gg = np.dot(su, su), np.dot(su, sv), np.dot(sv, sv)
            if not np.linalg.norm(normal) > 1e-12 * (ee + gg):
                continue  # a pole or apex
            # The mean curvature's numerator: negative where the face bends
            # away from its outward normal, bulging out of the solid.
            mean = (ee * np.dot(_xyz(dvv), normal) - 2.0 * ff * np.dot(_xyz(duv), normal)
                    + gg * np.dot(_xyz(duu), normal))
            if math.isfinite(mean):
                total += -float(np.sign(mean))
                count += 1
    return total / count if count else 0.0


def default_tolerance(tr, h):
    """The chordal tolerance for a target length h: h/100, and at most the
    solid's volume over VOLUME_TOLERANCE_SHARE times the balance of its
    curved area (see _bulging_share)."""
    balance = 0.0
    for fr in tr.faces:
        if not fr.planar:
            props = GProp_GProps()
            BRepGProp.SurfaceProperties_s(fr.face, props)
            balance += abs(props.Mass()) * _bulging_share(fr)
    balance = abs(balance)
    bound = abs(exact_volume(tr.solid)) / (VOLUME_TOLERANCE_SHARE * balance) if balance > 0.0 else math.inf
    # (A solid the kernel gives no volume keeps h/100.)
    return min(h / 100.0, bound) if math.isfinite(bound) and bound > 0.0 else h / 100.0


def _measures_alike(fr):
    """Whether a change of the model's unit scales the face's two parameters
    alike (both lengths, as on a plane, or both free of the unit, as a
    sphere's angles or a B-spline's knots), so that how evenly they measure
    3-D length is the same in every unit. The kernel gives the map a
    scaling induces on a surface's parameters."""
    scaling = gp_Trsf()
    scaling.SetScale(gp_Pnt(0.0, 0.0, 0.0), 2.0)
    m = BRep_Tool.Surface_s(fr.face).ParametricTransformation(scaling)
    return abs(m.Value(1, 2)) + abs(m.Value(2, 1)) == 0.0 and m.Value(1, 1) == m.Value(2, 2)


def _subdivided(params, pieces):
    """The parameters with piece i cut into pieces[i] equal parts."""
    out = [params[0]]
    for i, n in enumerate(np.maximum(pieces, 1).astype(int)):
        out.extend(params[i] + (params[i + 1] - params[i]) * j / n for j in range(1, n))
        out.append(params[i + 1])
    return out


def _within_tolerance(tr, key, params, tolerance, rounds=4):
    """The edge's parameters cut finer wherever the curve strays from a
    piece's chord by more than the tolerance, measured at the piece's
    quarters and middle. The edges come cut with their middles within it;
    where the curve's speed changes along a piece (a B-spline through a
    knob's ridges) it strays farther elsewhere, half as much again. A
    piece is cut by the square root of its excess (a sagitta falls with
    the square of the length), and again where its parts still stray."""
    params = [float(x) for x in params]
    for _ in range(rounds):
        t = np.asarray(params)
        if len(t) < 2:
            break
        pts = tr.edge_points(key, t)
        a, ab = pts[:-1], np.diff(pts, axis=0)
        chord = np.linalg.norm(ab, axis=1)
        stray = np.zeros(len(chord))
        for f in (0.25, 0.5, 0.75):
            q = tr.edge_points(key, t[:-1] + f * np.diff(t)) - a
            with np.errstate(invalid="ignore", divide="ignore"):
                off = np.where(chord > 0.0, np.linalg.norm(np.cross(q, ab), axis=1) / chord,
                               np.linalg.norm(q, axis=1))
            stray = np.fmax(stray, off)
        # (At most 8 parts a round: a tolerance far below the curve's size
        # asks for many rounds, not for millions of parts at once.)
        pieces = np.minimum(np.ceil(np.sqrt(stray / tolerance) - 1e-9), 8.0)
        if not np.any(pieces > 1):
            break
        params = _subdivided(params, pieces)
    return params


def _edge_params(tm, tr, keys, tolerance, angular_tolerance, h, uses):
    """Parameters of each curve edge for fine and adaptive mode: within the
    chordal and angular tolerances, no piece longer than h in 3-D, and as
    fine as each face that uses the edge asks: a face meshed at one (u, v)
    length (a float) no longer than that along its pcurve, a face meshed by
    its size field ((arrays, uv box)) than the field at the piece's middle.
    The cut is taken within the chordal tolerance as _within_tolerance
    measures it."""
    curves = [tr.edge_curves[k][0] for k in keys]
    ranges = [tr.edge_curves[k][1] for k in keys]
    out = {}
    for k, params in zip(keys, tm.discretize_curves_batch(curves, ranges, tolerance, angular_tolerance)):
        params = _within_tolerance(tr, k, params, tolerance)
        t = np.asarray(params)
        pts = tr.edge_points(k, params)
        chord = np.linalg.norm(np.diff(pts, axis=0), axis=1)
        pieces = np.ceil(chord / h)
        for pcurve, fsize in uses.get(k, ()):
            if isinstance(fsize, float):
                uv = np.array([_xy(pcurve.Value(x)) for x in t])
                pieces = np.maximum(pieces, np.ceil(np.linalg.norm(np.diff(uv, axis=0), axis=1) / fsize))
            else:
                arrays, (u0, u1, v0, v1) = fsize
                mid = [_xy(pcurve.Value(x)) for x in 0.5 * (t[1:] + t[:-1])]
                local = np.asarray(tm.interp_grid_bilinear(mid, arrays[0], GRID, u0, u1, v0, v1))
                pieces = np.maximum(pieces, np.ceil(chord / local))
        out[k] = _subdivided(params, pieces)
    return out


def unfolded(tr, key, params):
    """The edge's parameters without the inner ones at which the points
    through them turn back (by more than 120 degrees). Where two fillets
    meet tangentially the kernel's intersection curve can run on past the
    corner and come back to it, a fold far wider than the edge's tolerance;
    both faces then mesh the sliver between the fold's two runs, and the
    surface gets a pair of triangles on the same three points, back to
    back, enclosing nothing."""
    params = list(params)
    while len(params) > 2:
        p = tr.edge_points(key, params)
        d = np.diff(p, axis=0)
        n = np.linalg.norm(d, axis=1)
        turn = np.einsum("ij,ij->i", d[:-1], d[1:]) < -0.5 * n[:-1] * n[1:]
        if not turn.any():
            break
        del params[int(np.argmax(turn)) + 1]
    return params


def touching_corners(tr):
    """The corners of each face's wires at points of its (u, v) that its
    wires pass more than once: a hole touching the outer rim, a wire
    touching itself. A list of (face record, corners) for the faces having
    any, a corner being (the point's number in the face, its (u, v), the
    edge use ending there, the one leaving); corners next to a pole are left
    out."""
    vmap = ShapeIndexMap()
    TopExp.MapShapes_s(tr.solid, TopAbs_VERTEX, vmap)
    out = []
    for fr in tr.faces:
        # One vertex on a seam lies at both of its sides, a period apart; the
        # pcurves of two edges meet at a vertex to within far less.
        u0, u1, v0, v1 = fr.uv_box
        near = 1e-6 * max(u1 - u0, v1 - v0)
        corners, points, passes = [], {}, {}  # points: per vertex, its points' (number, (u, v))
        for w in fr.wires:
            for j, u_in in enumerate(w):
                u_out = w[(j + 1) % len(w)]
                if u_in["degenerate"] or u_out["degenerate"]:
                    continue
                vertex = vmap.FindIndex(TopExp.LastVertex_s(u_in["edge"], True))
                at = _xy(u_out["occ_pcurve"].Value(u_out["range"][1 if u_out["reversed"] else 0]))
                known = points.setdefault(vertex, [])
                point = next((k for k, q in known if math.dist(q, at) <= near), None)
                if point is None:
                    point = len(passes)
                    known.append((point, at))
                passes[point] = passes.get(point, 0) + 1
                corners.append((point, at, u_in, u_out))
        touching = [c for c in corners if passes[c[0]] > 1]
        if touching:
            out.append((fr, touching))
    return out


def _angle(a, b):  # of the direction from a to b
    return math.atan2(b[1] - a[1], b[0] - a[0])


def _turn(a, b):  # from direction a to direction b, in (-pi, pi]
    d = math.remainder(b - a, 2.0 * math.pi)
    return math.pi if d == -math.pi else d


def _end_piece(params, use, at_start):
    """The piece of an edge's parameter list where a use of the edge starts
    (at_start) or ends: its index, the parameter at that end of the use and
    the one at the piece's other end."""
    if at_start != use["reversed"]:  # the edge's first piece
        return 0, params[0], params[1]
    return len(params) - 2, params[-1], params[-2]


def separate_touching_wires(faces, params, rounds=16):
    """Refines the edge parameter lists (params, by edge key, in place) so
    that the chords of wires touching at a point of a face keep apart;
    faces are touching_corners' list. Returns the keys of the edges refined.

    Two curves leaving a common point of a face's boundary tangentially (a
    hole touching the outer rim from inside) enclose a cusp: the face
    between them narrows to nothing. Their first chords leave the point at
    angles to the common tangent that grow with each curve's curvature and
    piece length, so a flatter curve cut into longer pieces has its chord
    come out on the far side of the other curve's chord: the wires'
    polygons cross. Tangent circles cut into equally many pieces from the
    point even put the inner circle's first point on the outer's first
    chord (the inner one is the outer shrunk about the point), whatever
    their radii.

    In (u, v) each pass of a wire through the point leaves a wedge outside
    the face (from the chord in round to the chord out, the face being on
    the left); the wedges of two passes must lie apart. Where they overlap,
    or leave a gap smaller than the angle between a chord and its curve,
    the piece whose chord cuts into the face (its curve lies on the chord's
    outer side) is halved, and so on until the gap is clear or `rounds`
    passes are done."""
    refined = set()
    for _ in range(rounds):
        splits = set()
        for _, corners in faces:
            passes = []
            for point, at, u_in, u_out in corners:
                # Each chord at the point: the piece it is (edge key, index),
                # its direction, and the turn from it to its curve (through
                # the piece's middle).
                chords = []
                for use, at_start in ((u_in, False), (u_out, True)):
                    i, t_at, t_far = _end_piece(params[use["key"]], use, at_start)
                    pc = use["occ_pcurve"]
                    a = _angle(at, _xy(pc.Value(t_far)))
                    chords.append(((use["key"], i), a, _turn(a, _angle(at, _xy(pc.Value(0.5 * (t_at + t_far)))))))
                passes.append((point, *chords))
            for x, (x_point, _, x_out) in enumerate(passes):
                for y, (y_point, y_in, _) in enumerate(passes):
                    if x == y or x_point != y_point:
                        continue
                    # From one pass's chord out to the other's chord in: the
                    # gap between their wedges, negative where they overlap.
                    gap = _turn(x_out[1], y_in[1])
                    # A chord out cuts into the face when its curve turns
                    # clockwise from it, a chord in when counter-clockwise.
                    cutting = [c for c, cuts in ((x_out, x_out[2] < 0.0), (y_in, y_in[2] > 0.0)) if cuts]
                    if cutting and -0.5 * math.pi < gap < max(abs(c[2]) for c in cutting):
                        splits.update(c[0] for c in cutting)
        if not splits:
            break
        for key, i in sorted(splits, reverse=True):
            t = params[key]
            t.insert(i + 1, 0.5 * (t[i] + t[i + 1]))
            refined.add(key)
    return refined


def _closed_wire_points(tm, use, params, uv_box):
    """The (u, v) points of a wire's only edge, closed, where the face mesher
    would not close it: its pcurve at the edge's parameters, the last point
    made the first; None where nothing needs closing. Consecutive edges of a
    wire get their junctions snapped; a wire of one edge (a hole's rim) has
    none, and its pcurve can end a rounding away from its start (a circle at
    2 pi, a B-spline the kernel fitted). The face mesher joins a wire's end
    to its start only within 1e-12 in (u, v), an absolute figure: a rim of
    radius 4e3, or a fitted one on a part in metres, misses it, keeps both
    ends as a boundary edge of next to no length, and refinement packs points
    against that edge. Ends further apart than a rounding of the face's box
    are left apart."""
    (pts,) = tm.eval_pcurves_batch([use["pcurve"]], [params[use["key"]]])
    if len(pts) < 3:
        return None
    (a, b), (c, d) = pts[0], pts[-1]
    u0, u1, v0, v1 = uv_box
    if (abs(c - a) < 1e-12 and abs(d - b) < 1e-12) or not math.hypot(c - a, d - b) <= 1e-9 * max(u1 - u0, v1 - v0):
        return None
    return [list(p) for p in pts[:-1]] + [[a, b]]


def coarse_uv_scales(tm, tr, n=5):
    """Per face, the factors (su, sv) by which coarse mode multiplies the
    face's u and v before the mesher sees them: the surface's mean 3-D
    length per unit u (per unit v) over the face's (u, v) box, times one
    plus the angle by which the surface turns along u (along v) across
    the box.

    Coarse mode puts no point inside a face: the mesher joins the wire
    points by a Delaunay triangulation in the (u, v) it is given. On a
    cylinder u is an angle and v a length in the model's unit, so in raw
    (u, v) the choice between joining around the axis and joining along
    it followed the unit: drawn in millimetres a hole's points joined
    around by chords cutting deep into the solid (or crossing each other),
    the same part a millionth the size along it. The 3-D lengths make the choice the same at every
    unit; the turning angle then stretches the direction in which a chord
    falls off the surface (its sag grows with the angle its ends' normals
    make), so the triangles run along the straighter direction, as along
    a cylinder's rulings, which lie on it. (Divided back, a point can
    differ from its pcurve's by a rounding, far inside the weld's reach.)
    Planar faces keep (1, 1): their parameters are lengths already and
    they do not turn."""
    scales, jobs = [(1.0, 1.0)] * len(tr.faces), []
    for fi, fr in enumerate(tr.faces):
        if fr.planar:
            continue
        u0, u1, v0, v1 = fr.uv_box
        du, dv = 1e-4 * (u1 - u0), 1e-4 * (v1 - v0)
        if not (du > 0.0 and dv > 0.0 and math.isfinite(du) and math.isfinite(dv)):
            continue
        uv = []
        for i in range(n):
            for j in range(n):
                u, v = u0 + (u1 - u0) * (i + 0.5) / n, v0 + (v1 - v0) * (j + 0.5) / n
                uv += [[u, v], [u + du, v], [u - du, v], [u, v + dv], [u, v - dv]]
        jobs.append((fi, du, dv, uv))
    if not jobs:
        return scales
    points = tm.eval_surfaces_batch([tr.faces[fi].surface for fi, *_ in jobs], [uv for *_, uv in jobs])
    for (fi, du, dv, _), p in zip(jobs, points):
        u0, u1, v0, v1 = tr.faces[fi].uv_box
        p = np.asarray(p, dtype=float).reshape(-1, 5, 3)
        su, sv = (p[:, 1] - p[:, 2]) / (2.0 * du), (p[:, 3] - p[:, 4]) / (2.0 * dv)
        suu, svv = (p[:, 1] + p[:, 2] - 2.0 * p[:, 0]) / du ** 2, (p[:, 3] + p[:, 4] - 2.0 * p[:, 0]) / dv ** 2
        normal = np.cross(su, sv)
        lu, lv, ln = (np.linalg.norm(x, axis=1) for x in (su, sv, normal))
        ok = (lu > 0.0) & (lv > 0.0) & (ln > 0.0)  # not at a pole
        if not ok.any():
            continue
        normal = normal[ok] / ln[ok, None]
        # Normal curvature along u times the length per unit u: the angle
        # turned per unit u (likewise v).
        turn_u = np.abs(np.einsum("ij,ij->i", suu[ok], normal)) / lu[ok]
        turn_v = np.abs(np.einsum("ij,ij->i", svv[ok], normal)) / lv[ok]
        factors = (lu[ok].mean() * (1.0 + turn_u.mean() * (u1 - u0)),
                   lv[ok].mean() * (1.0 + turn_v.mean() * (v1 - v0)))
        if all(math.isfinite(x) and x > 0.0 for x in factors):
            scales[fi] = tuple(float(x) for x in factors)
    return scales


def build_scene(tm, tr, mode, h, tolerance=None, angular_tolerance=0.35):
    """The scene of one solid: (surfaces, edges, ranges, faces, tolerance,
    angular_tolerance). h is the target edge length in 3-D, tolerance the
    chordal deviation allowed (default_tolerance by default).

    Coarse mode hands the edges to the scene as curves (discretized to the
    tolerances) and puts no point inside a face; a curved face's wire
    points go in as (u su, v sv) (coarse_uv_scales, stored on the face
    record as uv_scale: divide the mesher's (u, v) by it). Fine and adaptive mode
    start from each face's curvature sizes over its own (u, v) box (at most
    h, at least h/4): fine mode gives the face one length in (u, v) that
    keeps every 3-D edge within them (unless its parameters are too uneven
    for one length or it has a pole, see FINE_SPREAD), adaptive mode the
    size field itself, on a face curved more tightly than h/4 allows
    stretched so that no element turns by more than a quarter turn (see
    _turn_limited).
    Their edges come as ready parameter lists that follow the same sizes."""
    if mode not in ("coarse", "fine", "adaptive"):
        raise ValueError(f"unknown mode {mode}")
    tolerance = tolerance if tolerance is not None else default_tolerance(tr, h)
    if not (math.isfinite(tolerance) and tolerance > 0.0):
        # The curvature sizes follow the tolerance down to nothing.
        raise ValueError(f"tolerance must be a positive number, not {tolerance}")
    keys = sorted(tr.edge_curves)
    index = {k: i for i, k in enumerate(keys)}
    ranges = [tr.edge_curves[k][1] for k in keys]
    surfaces, face_modes, uv_steps, uses = [], [], [], {}
    for fr in tr.faces:
        surfaces.append(fr.surface)
        if mode == "coarse":
            face_modes.append("coarse")
            uv_steps.append(None)
            continue
        # Fine mode's one (u, v) length: the largest step that keeps every
        # direction within its curvature size.
        # Whether one length suits the face is judged on the sizes for the
        # tolerance itself: the margined ones meet the h/4 floor sooner,
        # more so the smaller the tolerance against h, and the choice would
        # follow the model's unit (see FINE_SPREAD).
        plain, steps, k_uv, margin = _uv_steps(fr, h, tolerance)
        step = min(steps.values())
        poled = any(u["degenerate"] for w in fr.wires for u in w)
        by_field = (mode == "adaptive" or poled or not _measures_alike(fr)
                    or max(plain[(1.0, 0.0)], plain[(0.0, 1.0)]) > FINE_SPREAD * min(plain.values()))
        arrays = _face_sizes(tm, fr.surface, fr.uv_box, h, tolerance / margin)
        if by_field and poled:
            arrays = _regular_at_poles(arrays, fr.uv_box)
        elif by_field:
            # (At a pole the curvature around grows without bound: there
            # _regular_at_poles sets the metric.)
            arrays = _turn_limited(arrays, k_uv, tolerance / margin) or arrays
        uv_steps.append(None if by_field else step)
        for w in fr.wires:
            for u in w:
                if not u["degenerate"]:
                    uses.setdefault(u["key"], []).append(
                        (u["occ_pcurve"], (arrays, fr.uv_box) if by_field else float(step)))
        if not by_field:
            face_modes.append(("fine", step))
        else:
            u0, u1, v0, v1 = fr.uv_box
            # The face mesher reads the field as lengths over sizes, and a
            # power of two scales both exactly: given in units near the
            # target length, the field's smallest metric terms (along a pole,
            # on a part drawn in millimetres and given in metres) stay clear of
            # the mesher's fixed floors, so the mesh follows the part's size
            # and not its unit.
            unit = math.ldexp(1.0, -round(math.log2(h)))
            face_modes.append(("adaptive", {"nu": GRID, "nv": GRID, "u_min": u0, "u_max": u1, "v_min": v0,
                                            "v_max": v1, "target_h": [x * unit for x in arrays[0]],
                                            "metric_e": [x * unit * unit for x in arrays[1]],
                                            "metric_f": [x * unit * unit for x in arrays[2]],
                                            "metric_g": [x * unit * unit for x in arrays[3]]}))
    touching = touching_corners(tr)
    if mode == "coarse":
        edges = [tr.edge_curves[k][0] for k in keys]
        # The module cuts each curve edge on its own, as discretize_curves_batch
        # does; the edges at points where a face's wires touch are cut here
        # instead when their chords must be kept apart.
        near = sorted({u["key"] for _, corners in touching for c in corners for u in c[2:]})
        if near:
            cut = tm.discretize_curves_batch([tr.edge_curves[k][0] for k in near],
                                             [tr.edge_curves[k][1] for k in near], tolerance, angular_tolerance)
            params = {k: list(c) for k, c in zip(near, cut)}
            for k in separate_touching_wires(touching, params):
                edges[index[k]] = ("params", params[k], [], [], [])
        scales = coarse_uv_scales(tm, tr)
        if any(sc != (1.0, 1.0) for sc in scales):
            # The scaled faces take their wire points ready made, at the
            # same edge parameters as the scene gives every other face
            # sharing the edges.
            todo = [k for k in keys if edges[index[k]][0] != "params"]
            cut = tm.discretize_curves_batch([edges[index[k]] for k in todo], [ranges[index[k]] for k in todo],
                                             tolerance, angular_tolerance)
            params = {k: edges[index[k]][1] for k in keys} | {k: list(c) for k, c in zip(todo, cut)}
    else:
        scales = [(1.0, 1.0)] * len(tr.faces)
        params = _edge_params(tm, tr, keys, tolerance, angular_tolerance, h, uses)
        separate_touching_wires(touching, params)
        for k in keys:
            params[k] = unfolded(tr, k, params[k])
        edges = [("params", params[k], [], [], []) for k in keys]
    faces = []
    for fi, fr in enumerate(tr.faces):
        fr.uv_scale = su, sv = scales[fi]
        if (su, sv) != (1.0, 1.0):
            uses_ = [u for w in fr.wires for u in w if not u["degenerate"]]
            ready = dict(zip((id(u) for u in uses_),
                             tm.eval_pcurves_batch([u["pcurve"] for u in uses_], [params[u["key"]] for u in uses_])))
        wires = []
        for w in fr.wires:
            wire = []
            for u in w:
                if u["degenerate"]:
                    # A pole or apex: no 3-D curve to share; its own (u, v)
                    # points along the pcurve, as finely as the face is meshed:
                    # at its one step, or, meshed by its size field, as the
                    # metric next to the pole asks (see _regular_at_poles),
                    # 24 across the face's range. (The fine step is a length
                    # along the surface, not one of the pole's parameter.)
                    t0, t1 = u["range"]
                    p0, p1 = u["occ_pcurve"].Value(t0), u["occ_pcurve"].Value(t1)
                    if mode == "coarse":
                        n = 1
                    elif uv_steps[fi] is not None:
                        n = max(1, math.ceil(math.hypot(p1.X() - p0.X(), p1.Y() - p0.Y()) / uv_steps[fi]))
                    else:
                        bu0, bu1, bv0, bv1 = tr.faces[fi].uv_box
                        share = sum(abs(b - a) / abs(r1 - r0) for a, b, r0, r1 in
                                    ((p0.X(), p1.X(), bu0, bu1), (p0.Y(), p1.Y(), bv0, bv1)) if r1 != r0)
                        n = max(1, math.ceil(24.0 * share - 1e-9))
                    pts = [_xy(u["occ_pcurve"].Value(t0 + (t1 - t0) * j / n)) for j in range(n + 1)]
                    wire.append((-1, u["key"], u["reversed"], None, [[x * su, y * sv] for x, y in pts]))
                elif mode != "coarse" and len(w) == 1 and (pts := _closed_wire_points(tm, u, params, fr.uv_box)):
                    wire.append((-1, u["key"], u["reversed"], None, pts))
                elif (su, sv) != (1.0, 1.0):
                    wire.append((-1, u["key"], u["reversed"], None, [[x * su, y * sv] for x, y in ready[id(u)]]))
                else:
                    wire.append((index[u["key"]], u["key"], u["reversed"], u["pcurve"], []))
            wires.append(wire)
        outer, holes = wires[0], wires[1:]
        faces.append((fi, outer, holes, fr.planar, face_modes[fi], [True] * len(outer),
                      [[True] * len(w) for w in holes]))
    return surfaces, edges, ranges, faces, tolerance, angular_tolerance


def spans_itself(tr):
    """Whether every face has a wire edge that is neither a seam nor a pole:
    otherwise (a sphere, a torus) the face's wire lies on seams and points,
    and a mesh of its wire points alone, as coarse mode makes, is flat."""
    for fr in tr.faces:
        keys = [u["key"] for w in fr.wires for u in w if not u["degenerate"]]
        if all(keys.count(k) > 1 for k in keys):
            return False
    return True


def divide_closed_faces(solid):
    """The solid with every face that closes on itself cut into three pieces
    along each closed direction (ShapeUpgrade_ShapeDivideClosed)."""
    div = ShapeUpgrade_ShapeDivideClosed(solid)
    div.SetNbSplitPoints(2)
    div.Perform()
    return solids_of(div.Result())[0]


def edge_counts(tris):
    """(open edges, non-manifold edges) of a triangle list."""
    t = np.asarray(tris, dtype=np.int64).reshape(-1, 3)
    if len(t) == 0:
        return 0, 0
    e = np.sort(np.concatenate([t[:, [0, 1]], t[:, [1, 2]], t[:, [2, 0]]]), axis=1)
    _, counts = np.unique(e, axis=0, return_counts=True)
    return int(np.sum(counts == 1)), int(np.sum(counts > 2))


def pole_points(fr):
    """The 3-D points of a face's poles and apexes: its degenerate edges."""
    return [_xyz(BRep_Tool.Pnt_s(TopExp.FirstVertex_s(u["edge"]))) for w in fr.wires for u in w if u["degenerate"]]


# A lifted triangle whose normal is further than this (a cosine) from the
# surface's normal at its (u, v) centroid stands across the surface or
# faces into the solid: see unfold_lifted.
STANDING_COSINE = 0.2


def unfold_lifted(fr, uv, points, tris):
    """The triangles of a curved face with those that lifting stood up or
    turned over laid back, by exchanging an edge with a neighbour.

    A triangle meshed in (u, v) faces along Su x Sv there; lifted, it keeps
    that way while the surface turns across it by less than its width allows.
    A thin one across a tight bend (along the narrow end of a cone, in the
    second ring around a pole, where a step in u is a sliver of 3-D length)
    lifts to a chord that the bend's sagitta puts edge-on to the surface or
    on the wrong side: it faces into the solid and may cross its neighbours.
    Each triangle (a, b, c) whose normal is further than STANDING_COSINE
    from the surface's gives an edge to the neighbour (b, a, d) across it:
    the pair becomes (a, d, c), (d, b, c) when both lie within it at their
    (u, v) centroids and c, d share no edge yet. tris are the face's own
    triangles, counter-clockwise in (u, v), indices into uv and points;
    returns them unchanged (the same list) when none stands."""
    if fr.planar or len(tris) == 0:
        return tris
    uv = np.asarray(uv, dtype=float)
    pts = np.asarray(points, dtype=float)
    ad = BRepAdaptor_Surface(fr.face, False)
    p, du, dv = gp_Pnt(), gp_Vec(), gp_Vec()

    def cosine(t):  # of the triangle's normal and the surface's; 1 for a point-like triangle
        a, b, c = pts[list(t)]
        n = np.cross(b - a, c - a)
        u, v = uv[list(t)].mean(axis=0)
        ad.D1(float(u), float(v), p, du, dv)
        s = np.cross(_xyz(du), _xyz(dv))
        ln, ls = float(np.linalg.norm(n)), float(np.linalg.norm(s))
        return float(np.dot(n, s)) / (ln * ls) if ln > 0.0 and ls > 0.0 else 1.0

    candidates = [i for i, t in enumerate(tris) if cosine(t) < STANDING_COSINE]
    if not candidates:
        return tris
    tris = [[int(x) for x in t] for t in tris]
    by_edge = {}
    for i, t in enumerate(tris):
        for k in range(3):
            by_edge[(t[k], t[(k + 1) % 3])] = i
    for _ in range(4):  # a flip can leave its neighbour to be flipped next
        left = []
        for i in candidates:
            t = tris[i]
            if cosine(t) >= STANDING_COSINE:
                continue
            for k in range(3):
                x, y, z = t[k], t[(k + 1) % 3], t[(k + 2) % 3]
                j = by_edge.get((y, x))
                if j is None:
                    continue  # a boundary edge of the face stays
                d = next(w for w in tris[j] if w not in (x, y))
                if (z, d) in by_edge or (d, z) in by_edge:
                    continue
                t1, t2 = [x, d, z], [d, y, z]
                if cosine(t1) < STANDING_COSINE or cosine(t2) < STANDING_COSINE:
                    continue
                for q in (i, j):
                    for m in range(3):
                        del by_edge[(tris[q][m], tris[q][(m + 1) % 3])]
                tris[i], tris[j] = t1, t2
                for q in (i, j):
                    for m in range(3):
                        by_edge[(tris[q][m], tris[q][(m + 1) % 3])] = q
                break
            else:
                left.append(i)
        if len(left) == len(candidates):
            break
        candidates = left
    return tris


# A flip in 3-D is made only where the two triangles it takes away, and
# the two it makes, fold against each other by less than this (a cosine,
# about 25 degrees): see flip_in_3d.
FLIP_FOLD_COSINE = 0.9


def _smallest_angles(p):
    """The smallest corner angle (degrees) of each triangle of p, (n, 3, 3);
    0 for a triangle with a side of no length."""
    out = np.full(len(p), 180.0)
    for k in range(3):
        e1, e2 = p[:, (k + 1) % 3] - p[:, k], p[:, (k + 2) % 3] - p[:, k]
        den = np.linalg.norm(e1, axis=1) * np.linalg.norm(e2, axis=1)
        with np.errstate(invalid="ignore", divide="ignore"):
            c = np.where(den > 0.0, np.einsum("ij,ij->i", e1, e2) / den, 1.0)
        out = np.minimum(out, np.degrees(np.arccos(np.clip(c, -1.0, 1.0))))
    return out


def surface_edges(points, faces):
    """The edges of the triangle lists `faces` (indices into points), as the
    set of keys lo * len(points) + hi (see flip_in_3d)."""
    n_v = len(points)
    out = set()
    for tris in faces:
        t = np.asarray(tris, dtype=np.int64).reshape(-1, 3)
        lo, hi = np.minimum(t, np.roll(t, -1, axis=1)), np.maximum(t, np.roll(t, -1, axis=1))
        out.update((lo * n_v + hi).ravel().tolist())
    return out


def flip_in_3d(points, tris, taken=None, passes=16, gap=math.inf):
    """The triangles of a curved face with their edges flipped towards the
    largest smallest angle as the lifted triangles measure it (Lawson's
    max-min angle flips, judged in 3-D).

    The face mesher shapes its triangles in (u, v), at best in the surface's
    metric sampled on a coarse grid and taken at an edge's middle. Where the
    metric changes fast across a cell (in the rings around a pole, where a
    step along the pole shrinks to nothing, and along tight bends of a
    B-spline face) a triangle well shaped by it lifts to a needle, and the
    tetrahedra standing on it are flat. Each pass flips, among the edges
    two triangles of the face share (a wire between two faces borders one
    triangle of each and stays; a seam, where the face meets itself, is an
    edge like any other once its two sides are one), those whose pair
    (a, b, c), (b, a, d) becomes (a, d, c), (d, b, c) with a larger smallest
    angle, best first and each triangle at most once: when c and d share no
    edge yet, no triangle of either pair is flat, both new triangles face
    the pair's way (the quad is convex) and both pairs are nearly flat
    (FLIP_FOLD_COSINE), so that the new chord lies as close to the surface
    as the old one. (Across a tight bend, where the pairs fold more, a flip
    could take a chord through the solid or across a neighbouring face.)
    points are the surface's points, tris the face's triangles (indices
    into points), taken the set of edges of the whole surface
    (surface_edges), to which the new edges are added: an edge is made only
    where no face has one, nor had one before a flip, which keeps a chord of
    this face off the edges of the others. A flip is made only where the new
    chord passes within gap of the old one: on a face stretched along a
    tight bend (a thin shaft), where the pairs fold by less than the limit
    and yet a run of flips lets a chord span a wide angle, the new chords
    would sag many tolerances inside the surface. Returns the triangles
    unchanged (the same object) when nothing flips."""
    t = np.asarray(tris, dtype=np.int64).reshape(-1, 3)
    pts = np.asarray(points, dtype=float).reshape(-1, 3)
    if len(t) < 2 or not np.all(np.isfinite(pts)):
        return tris
    n_v = len(pts)
    if taken is None:
        taken = surface_edges(pts, [t])
    changed = False

    def normals(q):
        return np.cross(q[..., 1, :] - q[..., 0, :], q[..., 2, :] - q[..., 0, :])

    for _ in range(passes):
        # Half-edge k of triangle k // 3 runs from a[k] to b[k]; its twin
        # runs back, in the neighbouring triangle.
        a, b = t.ravel(), t[:, [1, 2, 0]].ravel()
        key = a * n_v + b
        order = np.argsort(key, kind="stable")
        twin_key = b * n_v + a
        twin = order[np.clip(np.searchsorted(key[order], twin_key), 0, len(key) - 1)]
        he = np.nonzero((key[twin] == twin_key) & (a < b))[0]
        if len(he) == 0:
            break
        i, j = he // 3, twin[he] // 3
        ea, eb = a[he], b[he]
        c, d = t[i, (he % 3 + 2) % 3], t[j, (twin[he] % 3 + 2) % 3]
        old = np.stack([pts[t[i]], pts[t[j]]], axis=1)  # (m, 2, 3, 3)
        new = np.stack([pts[np.stack([ea, d, c], axis=1)], pts[np.stack([d, eb, c], axis=1)]], axis=1)
        n_old, n_new = normals(old), normals(new)
        l_old, l_new = np.linalg.norm(n_old, axis=2), np.linalg.norm(n_new, axis=2)
        span = np.max(np.linalg.norm(old[:, :, 1:] - old[:, :, :1], axis=3), axis=(1, 2))
        tiny = (1e-12 * span * span)[:, None]
        ok = (c != d) & (i != j) & np.all(l_old > tiny, axis=1) & np.all(l_new > tiny, axis=1)
        with np.errstate(invalid="ignore", divide="ignore"):
            u_old, u_new = n_old / l_old[..., None], n_new / l_new[..., None]
        axis = u_old[:, 0] + u_old[:, 1]
        fold_old = np.einsum("ij,ij->i", u_old[:, 0], u_old[:, 1])
        fold_new = np.einsum("ij,ij->i", u_new[:, 0], u_new[:, 1])
        ok &= (np.einsum("ij,ij->i", u_new[:, 0], axis) > 0.0) & (np.einsum("ij,ij->i", u_new[:, 1], axis) > 0.0)
        ok &= (fold_old >= FLIP_FOLD_COSINE) & (fold_new >= FLIP_FOLD_COSINE)
        if math.isfinite(gap):
            # The distance between the lines through a, b and through c, d.
            cross = np.cross(pts[eb] - pts[ea], pts[d] - pts[c])
            lines = np.abs(np.einsum("ij,ij->i", cross, pts[c] - pts[ea]))
            ok &= lines <= gap * np.linalg.norm(cross, axis=1)
        gain = (np.minimum(_smallest_angles(new[:, 0]), _smallest_angles(new[:, 1])) -
                np.minimum(_smallest_angles(old[:, 0]), _smallest_angles(old[:, 1])))
        cand = np.nonzero(ok & (gain > 1e-3))[0]
        if len(cand) == 0:
            break
        used = np.zeros(len(t), dtype=bool)
        for m in cand[np.argsort(-gain[cand], kind="stable")].tolist():
            ti, tj, cm, dm = int(i[m]), int(j[m]), int(c[m]), int(d[m])
            cd = min(cm, dm) * n_v + max(cm, dm)
            if used[ti] or used[tj] or cd in taken:
                continue
            used[ti] = used[tj] = True
            taken.add(cd)
            t[ti] = (ea[m], dm, cm)
            t[tj] = (dm, eb[m], cm)
            changed = True
    return t.tolist() if changed else tris


def unfold_poles(verts, tris, poles):
    """The triangles of a face with its fans around the poles made to turn
    one way.

    A face is meshed in (u, v), where a pole is a row of points that lifting
    makes one: a triangle whose pole corner lies in (u, v) to one side of its
    other two corners can then face against its neighbours, and the fan folds
    over itself (triangles cross). Each folded fan triangle gives its edge to
    the pole up to a neighbour of the fan: the pair (P, a, b), (P, b, c)
    becomes (P, a, c), (a, b, c) when both new triangles face the fan's way
    (the sum of its triangles' normals, the pole's axis). Returns the new
    triangle list (the one given when nothing is folded)."""
    if not poles:
        return tris
    v = np.asarray(verts, dtype=float)
    tris = [list(t) for t in tris]
    by_vertex = {}
    for i, t in enumerate(tris):
        for x in t:
            by_vertex.setdefault(x, []).append(i)

    def normal(a, b, c):
        return np.cross(v[b] - v[a], v[c] - v[a])

    for q in poles:
        pole = int(np.argmin(np.einsum("ij,ij->i", v - q, v - q)))
        for _ in range(64):  # each flip takes a vertex off the fan: a few do
            fan = []
            for i in by_vertex.get(pole, []):
                t = tris[i]
                k = t.index(pole)
                fan.append((i, t[(k + 1) % 3], t[(k + 2) % 3]))
            axis = sum((normal(pole, a, b) for _, a, b in fan), np.zeros(3))
            folded = [(i, a, b) for i, a, b in fan if np.dot(normal(pole, a, b), axis) <= 0.0]
            if not folded:
                break
            nxt = {a: (i, b) for i, a, b in fan}  # fan triangle (P, a, b) by its a, and by its b
            prv = {b: (i, a) for i, a, b in fan}

            def flips(i, a, b):
                # P-b with the next fan triangle (P, b, c), or P-a with the one
                # before, (P, z, a): each as the pair ((i1, x, y), (i2, z)) of
                # (P, x, y), (P, y, z), which become (P, x, z), (x, y, z).
                if b in nxt:
                    yield (i, a, b), nxt[b]
                if a in prv:
                    j, z = prv[a]
                    yield (j, z, a), (i, b)

            done = False
            for (i1, x, y), (i2, z) in (f for i, a, b in folded for f in flips(i, a, b)):
                if z == x or np.dot(normal(pole, x, z), axis) <= 0.0 or np.dot(normal(x, y, z), axis) <= 0.0:
                    continue
                if any(z in tris[j] for j in by_vertex[x]):
                    continue  # x and z already share an edge
                for j in (i1, i2):
                    for w in tris[j]:
                        by_vertex[w].remove(j)
                tris[i1], tris[i2] = [pole, x, z], [x, y, z]
                for j in (i1, i2):
                    for w in tris[j]:
                        by_vertex[w].append(j)
                done = True
                break
            if not done:
                break
    return tris


def mesh_solid(tm, solid, mode="fine", size=None, fraction=1 / 20, tolerance=None, volume_mesh=False, tr=None):
    """The whole flow for one solid. size is the target edge length; by
    default `fraction` of the solid's size (size_of). tolerance is the
    chordal deviation allowed (default size/100, less on a part thin against
    it, see default_tolerance). Coarse mode first divides a
    solid having faces that its wires alone cannot span (spans_itself).
    Returns a dict of results and stage timings (seconds)."""
    times = {}
    t = time.perf_counter()
    if tr is None:
        tr = Translator(solid)
    if mode == "coarse" and not spans_itself(tr):
        tr = Translator(divide_closed_faces(solid))
    h = size if size is not None else fraction * tr.size
    surfaces, edges, ranges, faces, tol, ang = build_scene(tm, tr, mode, h, tolerance)
    times["translate"] = time.perf_counter() - t

    t = time.perf_counter()
    outputs = tm.mesh_faces_scene(edges, ranges, faces, tol, ang)
    times["mesh faces"] = time.perf_counter() - t

    t = time.perf_counter()
    uvs = [[[x / fr.uv_scale[0], y / fr.uv_scale[1]] for x, y in
            list(o.boundary_uv_vertices) + list(o.interior_uv_vertices)] for o, fr in zip(outputs, tr.faces)]
    points = tm.eval_surfaces_batch(surfaces, uvs)
    times["lift"] = time.perf_counter() - t

    t = time.perf_counter()
    verts, buckets, offset = [], [], 0
    for o, uv, p, fr in zip(outputs, uvs, points, tr.faces):
        face_tris = unfold_lifted(fr, uv, p, o.triangles) if mode != "coarse" else o.triangles
        # Refinement leaves points where no triangle of the face is (inside
        # its holes, outside concave sides, packed against a pole): only the
        # used ones go to the merge, where a run of unused ones closer than
        # its tolerance would weld used points of the face together.
        ft = np.asarray(face_tris, dtype=np.int64).reshape(-1, 3)
        used, ft = np.unique(ft, return_inverse=True)
        ft = ft.reshape(-1, 3) + offset
        verts.extend(np.asarray(p, dtype=float)[used].tolist())
        buckets.append([[a, c, b] if fr.flip else [a, b, c] for a, b, c in ft.tolist()])
        offset += len(used)
    # Neighbouring faces lift a shared edge through different surfaces: the
    # points agree to within the kernel's edge tolerances. The kernel keeps
    # none below its own floor (1e-7), whatever the part's size: on a part a
    # few millionths across that is a good share of the target length, and a
    # weld that far merged whole rows of points across the faces. A gap
    # wider than the chordal tolerance is not a rounding of the same edge:
    # the weld reaches no further.
    merge_tol = max(1e-8 * tr.size, min(2.0 * tr.max_tolerance, tol))
    verts, per_solid = tm.finalize_surface_buckets(verts, buckets, [list(range(len(buckets)))], merge_tol)
    face_tris = per_solid[0]
    times["assemble"] = time.perf_counter() - t

    t = time.perf_counter()
    fixed = tm.fix_normals_bfs(verts, {0: {k: tris for k, tris in enumerate(face_tris)}})
    # The windings were already set from the faces' orientations: count the
    # triangles fix_normals_bfs still had to turn over (none on a closed solid).
    turned = sum(1 for k, tris in enumerate(face_tris) for a, b in zip(tris, fixed[0][k]) if list(a) != list(b))
    if mode != "coarse":
        for k, fr in enumerate(tr.faces):
            if poles := pole_points(fr):
                fixed[0][k] = unfold_poles(verts, fixed[0][k], poles)
        taken = surface_edges(verts, fixed[0].values())
        # A flipped chord may come no more than half the tolerance off the
        # chord it replaces.
        for k, fr in enumerate(tr.faces):
            if not fr.planar:
                fixed[0][k] = flip_in_3d(verts, fixed[0][k], taken, gap=0.5 * tol)
    tris = [tri for k in sorted(fixed[0]) for tri in fixed[0][k]]
    times["orient"] = time.perf_counter() - t

    t = time.perf_counter()
    # Refinement leaves points where no triangle of the face is (inside its
    # holes, outside concave sides): only the used ones go on.
    verts, tris = tm.compact_mesh(verts, tris)
    times["compact"] = time.perf_counter() - t

    t = time.perf_counter()
    _, n_open, _ = tm.boundary_census(tris)
    _, n_nonmanifold = edge_counts(tris)
    volume = tm.surface_enclosed_volume(verts, tris)
    times["check"] = time.perf_counter() - t

    result = {"faces": len(outputs), "vertices": verts, "triangles": tris, "open_edges": n_open,
              "nonmanifold_edges": n_nonmanifold, "volume": volume, "turned": turned,
              "target": h, "times": times, "translator": tr}
    if volume_mesh:
        t = time.perf_counter()
        out = tm.mesh_volume(tm.VolumeInput(verts, tris, h))
        times["mesh volume"] = time.perf_counter() - t
        result["interior_vertices"] = np.asarray(out.interior_vertices, dtype=float).reshape(-1, 3)
        result["tetrahedra"] = np.asarray(out.tetrahedra, dtype=np.int64).reshape(-1, 4)
    return result


# ---------------------------------------------------------------------------
# Files

def write_obj(path, verts, tris):
    with open(path, "w") as fh:
        for p in verts:
            fh.write(f"v {p[0]!r} {p[1]!r} {p[2]!r}\n")
        for a, b, c in tris:
            fh.write(f"f {a + 1} {b + 1} {c + 1}\n")


def write_vtk(path, verts, tris, interior=None, tets=None):
    import meshio  # optional: only this writer needs it
    points = np.asarray(verts, dtype=float)
    cells = [("triangle", np.asarray(tris, dtype=np.int64).reshape(-1, 3))]
    if tets is not None and len(tets):
        points = np.vstack([points, interior])
        cells.append(("tetra", tets))
    meshio.write(path, meshio.Mesh(points, cells))


# ---------------------------------------------------------------------------
# Demo solids, built with the kernel's own operations

def demo_solids():
    from OCP.BRepAlgoAPI import BRepAlgoAPI_Cut
    from OCP.BRepPrimAPI import BRepPrimAPI_MakeBox, BRepPrimAPI_MakeCylinder, BRepPrimAPI_MakeSphere
    from OCP.gp import gp_Ax2, gp_Dir, gp_Pnt
    box = BRepPrimAPI_MakeBox(4.0, 3.0, 2.0).Shape()
    hole = BRepPrimAPI_MakeCylinder(gp_Ax2(gp_Pnt(2.0, 1.5, -1.0), gp_Dir(0, 0, 1)), 0.75, 4.0).Shape()
    return {"block with hole": BRepAlgoAPI_Cut(box, hole).Shape(),
            "sphere": BRepPrimAPI_MakeSphere(1.0).Shape()}


def main(argv=None):
    import tarnwick_mesher as tm

    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("step", nargs="?", help="STEP file (default: two demo solids)")
    ap.add_argument("--mode", choices=["coarse", "fine", "adaptive"], default="fine")
    ap.add_argument("--size", type=float, help="target edge length (fine and adaptive mode)")
    ap.add_argument("--fraction", type=float, default=1 / 20,
                    help="target edge length as a fraction of each solid's size, the diagonal of its oriented "
                         "bounding box (default 1/20)")
    ap.add_argument("--volume", action="store_true", help="fill each solid with tetrahedra (mesh_volume)")
    ap.add_argument("--obj", help="write the closed surfaces to this Wavefront OBJ file")
    ap.add_argument("--vtk", help="write surfaces (and tetrahedra) to this file through meshio (.vtu, .vtk)")
    args = ap.parse_args(argv)

    shapes = {os.path.basename(args.step): read_step(args.step)} if args.step else demo_solids()
    solids = [(f"{name} #{k}" if len(solids_of(shape)) > 1 else name, s)
              for name, shape in shapes.items() for k, s in enumerate(solids_of(shape))]
    all_v, all_t, all_i, all_tets, ok = [], [], [], [], True
    for name, solid in solids:
        r = mesh_solid(tm, solid, args.mode, args.size, args.fraction, volume_mesh=args.volume)
        exact = exact_volume(solid)
        rel = abs(r["volume"] - exact) / abs(exact)
        print(f"{name}: {args.mode} mode, target {r['target']:.4g}")
        print(f"  faces:              {r['faces']}")
        print(f"  vertices:           {len(r['vertices'])}")
        print(f"  triangles:          {len(r['triangles'])}")
        print(f"  open edges:         {r['open_edges']}")
        print(f"  non-manifold edges: {r['nonmanifold_edges']}")
        print(f"  turned over:        {r['turned']} (triangles fix_normals_bfs reversed)")
        print(f"  enclosed volume:    {r['volume']:.6g} (kernel {exact:.6g}, relative error {rel:.2e})")
        if args.volume:
            print(f"  tetrahedra:         {len(r['tetrahedra'])} ({len(r['interior_vertices'])} interior vertices)")
        for stage, secs in r["times"].items():
            print(f"  time {stage + ':':13s}{secs * 1e3:9.2f} ms")
        ok = ok and r["open_edges"] == 0 and r["nonmanifold_edges"] == 0
        base = sum(len(v) for v in all_v)
        all_v.append(r["vertices"])
        all_t.extend([a + base, b + base, c + base] for a, b, c in r["triangles"])
        if args.volume:
            all_i.append(r["interior_vertices"])
            all_tets.append((r["tetrahedra"], len(r["vertices"])))
    verts = [p for v in all_v for p in v]
    if args.obj:
        write_obj(args.obj, verts, all_t)
        print(f"wrote {args.obj}")
    if args.vtk:
        interior, tets = None, None
        if args.volume:
            # Each solid's tetrahedra index its own boundary vertices, then its
            # interior ones; all interior points go after all boundary points.
            n_boundary = len(verts)
            interior = np.vstack(all_i) if all_i else np.zeros((0, 3))
            parts, vbase, ibase = [], 0, n_boundary
            for (tt, nb), iv in zip(all_tets, all_i):
                parts.append(np.where(tt < nb, tt + vbase, tt - nb + ibase))
                vbase += nb
                ibase += len(iv)
            tets = np.vstack(parts) if parts else None
        write_vtk(args.vtk, verts, all_t, interior, tets)
        print(f"wrote {args.vtk}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
