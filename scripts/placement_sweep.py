"""Tetrahedral meshes of test solids turned, scaled and placed far from the origin.

    PYTHONPATH=build/dev python scripts/placement_sweep.py [solids,lscan,occscan,occ,occadapt,occparts] [out.jsonl] [workers]

Each case builds a closed surface (a solid of tests/python/closed_solids.py,
a manifold3d boolean, or an OpenCascade solid of tests/python/test_cad_pipeline.py
meshed by examples/cad_pipeline.py), turns it by a seeded rotation, scales it
and moves it by a multiple of its size along a fixed slanted direction, then
fills it with mesh_volume at a fraction of its size and checks the result with
closed_solids.check_mesh. "solids": the solids under 14 placements at two
fractions; "lscan": the solids plain and turned at twelve fractions from 0.055
to 0.145; "occscan" and "occ": the OpenCascade solids at five fractions, or
under seven placements; "occadapt": the OpenCascade solids meshed in adaptive
mode, plain and turned, at unit scales from 1e-3 to 1e3; "occparts": parts
as engineers draw them (thin-walled shells, a tube, features far smaller
than the part, tangent joins, a loft and a sweep, near-coincident and
coplanar booleans, a hemisphere, a STEP round trip, a spring, a gear, a
flange with bolt holes, chamfers, a variable fillet, a shelled enclosure,
drafted sides, an ellipsoid, a sphere cut near its pole, a blunt cone, a
turned shaft, a twisted loft, a boss flush with its disc's rim, a bent
sheet, a half torus, a cross-drilled shaft, a T-pipe, countersunk and
counterbored holes, a hex nut, three fillets meeting at a corner, an
L-bracket with a rib, a shelled bottle, a dome with a hole at its pole, a
ball on a rod, a cone on a cone, a knurled knob from STEP, a flat wire coiled on a
helix, an ellipse swept along a B-spline, a chamfer meeting a fillet, a fillet
by a radius law, a drafted boss on a cylinder, a hole across a tube's wall,
crossed cylinders and their common part, a lemon and a football, a hole across
a cylinder's seam, pockets touching an edge or a hole at one corner, a block
with a void, a long bent sheet, a doubly periodic B-spline ring), in fine and adaptive
mode, plain and turned, at unit scales from 1e-3 to 1e3. One JSON line per case goes to the output file (status
"ok", "fault" with the faults found, "exception", "hang" or "crash"); the
faulty ones are printed at the end. A case runs in its own process with one
thread, at most 15 minutes.
"""

import json
import os
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))

CS = ["box", "icosphere", "capsule", "cylinder", "cone", "annulus", "thin_plate", "bumpy_box",
      "box_minus_cylinders", "union_of_boxes", "box_with_void", "nested_shells"]
M3 = ["rot_box_union", "rot_box_minus_cyl", "cyl_union", "sphere_minus_box", "thin_shell", "thin_box_shell",
      "hull_minus_cyl", "spheres_union", "smoothed_union", "level_set_blob"]
TRANS = [dict(rot=0, scale=1.0, off=0.0)]
TRANS += [dict(rot=r, scale=1.0, off=0.0) for r in (1, 2, 3)]
TRANS += [dict(rot=0, scale=s, off=0.0) for s in (1e-4, 1e-2, 1e2, 1e4)]
TRANS += [dict(rot=0, scale=1.0, off=k) for k in (1e3, 1e5, 1e6)]
TRANS += [dict(rot=4, scale=1e-4, off=1e5), dict(rot=5, scale=1e4, off=1e6), dict(rot=6, scale=1e-2, off=1e6),
          dict(rot=7, scale=1e2, off=1e3)]
OCC = ["box", "cylinder", "cone", "sphere", "torus", "box_with_holes", "filleted_box", "revolved_bspline",
       "loft", "bspline_prism", "elliptic_prism", "tee", "moved_tee", "mirrored_box_with_holes", "nurbs_converted"]


def occ_parts():
    """Builders of the "occparts" solids, by name."""
    from OCP.BRepAdaptor import BRepAdaptor_Curve, BRepAdaptor_Surface
    import math
    from OCP.BRepAlgoAPI import BRepAlgoAPI_Common, BRepAlgoAPI_Cut, BRepAlgoAPI_Fuse
    from OCP.BRepBuilderAPI import (BRepBuilderAPI_GTransform, BRepBuilderAPI_MakeEdge, BRepBuilderAPI_MakeFace,
                                    BRepBuilderAPI_MakePolygon, BRepBuilderAPI_MakeWire)
    from OCP.BRepFilletAPI import BRepFilletAPI_MakeChamfer, BRepFilletAPI_MakeFillet
    from OCP.BRepLib import BRepLib
    from OCP.BRepOffsetAPI import (BRepOffsetAPI_DraftAngle, BRepOffsetAPI_MakePipe, BRepOffsetAPI_MakePipeShell,
                                   BRepOffsetAPI_ThruSections)
    from OCP.BRepPrimAPI import (BRepPrimAPI_MakeBox, BRepPrimAPI_MakeCone, BRepPrimAPI_MakeCylinder,
                                 BRepPrimAPI_MakeHalfSpace, BRepPrimAPI_MakePrism, BRepPrimAPI_MakeRevol,
                                 BRepPrimAPI_MakeSphere, BRepPrimAPI_MakeTorus)
    from OCP.GC import GC_MakeArcOfCircle
    from OCP.Geom import Geom_CylindricalSurface
    from OCP.Geom2d import Geom2d_Line, Geom2d_TrimmedCurve
    from OCP.GeomAbs import GeomAbs_Circle, GeomAbs_Line
    from OCP.gp import (gp_Ax1, gp_Ax2, gp_Ax3, gp_Circ, gp_Dir, gp_Dir2d, gp_GTrsf, gp_Lin2d, gp_Pln, gp_Pnt,
                        gp_Pnt2d, gp_Vec)
    from OCP.TopAbs import TopAbs_EDGE, TopAbs_FACE
    from OCP.TopExp import TopExp_Explorer
    from OCP.TopoDS import TopoDS

    import test_cad_pipeline as cad

    def subshapes(s, kind, cast):
        out, ex = [], TopExp_Explorer(s, kind)
        while ex.More():
            out.append(cast(ex.Current()))
            ex.Next()
        return out

    hollowed = cad._hollowed  # the top face removed, walls `wall` thick

    def cyl(x, y, z, r, h, d=(0, 0, 1)):
        return BRepPrimAPI_MakeCylinder(gp_Ax2(gp_Pnt(x, y, z), gp_Dir(*d)), r, h).Shape()

    def thin_box():
        return hollowed(BRepPrimAPI_MakeBox(10.0, 8.0, 6.0).Shape(), 6.0, 0.3)

    def thin_cup():
        return hollowed(cyl(0, 0, 0, 4.0, 8.0), 8.0, 0.2)

    def tube():  # wall 3 % of the radius
        return BRepAlgoAPI_Cut(cyl(0, 0, 0, 3.0, 6.0), cyl(0, 0, -1, 2.91, 8.0)).Shape()

    def top_front_edge(b):  # the edge of a box at z = 4, y = 0
        for e in subshapes(b, TopAbs_EDGE, TopoDS.Edge):
            c = BRepAdaptor_Curve(e)
            p0, p1 = c.Value(c.FirstParameter()), c.Value(c.LastParameter())
            if max(abs(p0.Z() - 4), abs(p1.Z() - 4), abs(p0.Y()), abs(p1.Y())) < 1e-9:
                yield e

    def small_fillet():  # radius 0.01 on one edge of a 10 x 6 x 4 block
        b = BRepPrimAPI_MakeBox(10.0, 6.0, 4.0).Shape()
        mk = BRepFilletAPI_MakeFillet(b)
        for e in top_front_edge(b):
            mk.Add(0.01, e)
        return mk.Shape()

    def small_hole():  # radius 0.02 through a 10 x 6 x 4 block
        return BRepAlgoAPI_Cut(BRepPrimAPI_MakeBox(10.0, 6.0, 4.0).Shape(), cyl(3, 2, -1, 0.02, 6.0)).Shape()

    def slot():  # a box and two cylinders meeting it tangentially
        s = BRepAlgoAPI_Fuse(BRepPrimAPI_MakeBox(gp_Pnt(0, -1, 0), 6.0, 2.0, 1.0).Shape(), cyl(0, 0, 0, 1.0, 1.0)).Shape()
        return BRepAlgoAPI_Fuse(s, cyl(6, 0, 0, 1.0, 1.0)).Shape()

    def filleted_boss():  # a boss filleted into its plate, the plate's corners rounded
        s = BRepAlgoAPI_Fuse(BRepPrimAPI_MakeBox(gp_Pnt(-4, -3, 0), 8.0, 6.0, 1.0).Shape(), cyl(0, 0, 1, 1.2, 2.0)).Shape()
        mk = BRepFilletAPI_MakeFillet(s)
        for e in subshapes(s, TopAbs_EDGE, TopoDS.Edge):
            a = BRepAdaptor_Curve(e)
            if a.GetType() == GeomAbs_Circle and abs(a.Circle().Radius() - 1.2) < 1e-6 and abs(a.Value(0).Z() - 1) < 1e-6:
                mk.Add(0.4, e)
            elif a.GetType() == GeomAbs_Line and abs(a.Line().Direction().Z()) > 0.999 \
                    and abs(abs(a.Value(a.FirstParameter()).X()) - 4) < 1e-9:
                mk.Add(0.8, e)
        return mk.Shape()

    def circle_to_square():
        ts = BRepOffsetAPI_ThruSections(True, False)
        ts.AddWire(BRepBuilderAPI_MakeWire(BRepBuilderAPI_MakeEdge(
            gp_Circ(gp_Ax2(gp_Pnt(0, 0, 0), gp_Dir(0, 0, 1)), 1.5)).Edge()).Wire())
        poly = BRepBuilderAPI_MakePolygon()
        for x, y in ((1, 1), (-1, 1), (-1, -1), (1, -1)):
            poly.Add(gp_Pnt(x, y, 3.0))
        poly.Close()
        ts.AddWire(poly.Wire())
        ts.Build()
        return ts.Shape()

    def bent_pipe():  # a disc swept along an arc
        arc = GC_MakeArcOfCircle(gp_Pnt(0, 0, 0), gp_Pnt(3, 0, 2), gp_Pnt(6, 0, 0)).Value()
        p, v = gp_Pnt(), gp_Vec()
        arc.D1(arc.FirstParameter(), p, v)
        disc = BRepBuilderAPI_MakeFace(BRepBuilderAPI_MakeWire(BRepBuilderAPI_MakeEdge(
            gp_Circ(gp_Ax2(p, gp_Dir(v)), 0.5)).Edge()).Wire()).Face()
        spine = BRepBuilderAPI_MakeWire(BRepBuilderAPI_MakeEdge(arc).Edge()).Wire()
        return BRepOffsetAPI_MakePipe(spine, disc).Shape()

    def near_box_fuse():  # two boxes whose touching faces lie 1e-9 apart
        return BRepAlgoAPI_Fuse(BRepPrimAPI_MakeBox(gp_Pnt(0, 0, 0), 4.0, 3.0, 2.0).Shape(),
                                BRepPrimAPI_MakeBox(gp_Pnt(4.0 + 1e-9, 0.5, 0.0), 3.0, 2.0, 1.5).Shape()).Shape()

    def coplanar_cut():  # cylinders cut through a box, their caps in its faces
        s = BRepAlgoAPI_Cut(BRepPrimAPI_MakeBox(6.0, 4.0, 2.0).Shape(), cyl(6.0, 2.0, 0, 1.0, 2.0)).Shape()
        return BRepAlgoAPI_Cut(s, cyl(2.0, 2.0, 0, 0.8, 2.0)).Shape()

    def hemisphere():
        half = BRepPrimAPI_MakeHalfSpace(BRepBuilderAPI_MakeFace(gp_Pln(gp_Pnt(0, 0, 0), gp_Dir(0, 0, 1))).Face(),
                                         gp_Pnt(0, 0, -1)).Solid()
        return BRepAlgoAPI_Cut(BRepPrimAPI_MakeSphere(gp_Pnt(0, 0, 0), 2.0).Shape(), half).Shape()

    def thin_box_from_step():
        import test_cad_pipeline
        return test_cad_pipeline.step_round_trip(thin_box())

    def face_of_polygon(pts):
        poly = BRepBuilderAPI_MakePolygon()
        for p in pts:
            poly.Add(gp_Pnt(*p))
        poly.Close()
        return BRepBuilderAPI_MakeFace(poly.Wire()).Face()

    def spring():  # a round wire wound 4 turns on a helix of radius 3, pitch 2
        r, pitch, turns = 3.0, 2.0, 4.0
        surf = Geom_CylindricalSurface(gp_Ax3(gp_Pnt(0, 0, 0), gp_Dir(0, 0, 1)), r)
        line = gp_Lin2d(gp_Pnt2d(0, 0), gp_Dir2d(2 * math.pi, pitch))
        seg = Geom2d_TrimmedCurve(Geom2d_Line(line), 0.0, turns * math.hypot(2 * math.pi, pitch))
        e = BRepBuilderAPI_MakeEdge(seg, surf).Edge()
        BRepLib.BuildCurves3d_s(e)
        spine = BRepBuilderAPI_MakeWire(e).Wire()
        c = BRepAdaptor_Curve(e)
        p, v = gp_Pnt(), gp_Vec()
        c.D1(c.FirstParameter(), p, v)
        prof = BRepBuilderAPI_MakeWire(BRepBuilderAPI_MakeEdge(gp_Circ(gp_Ax2(p, gp_Dir(v)), 0.4)).Edge()).Wire()
        mk = BRepOffsetAPI_MakePipeShell(spine)
        mk.SetMode(gp_Dir(0, 0, 1))  # binormal mode keeps the profile upright
        mk.Add(prof)
        mk.Build()
        mk.MakeSolid()
        return mk.Shape()

    def gear():  # 24 trapezoid teeth on a disc of radius 5, 2 thick, a bore of radius 1.5
        n, r0, r1 = 24, 5.0, 5.8
        pts = []
        for i in range(n):
            a = 2 * math.pi * i / n
            da = 2 * math.pi / n
            for (rr, f) in ((r0, 0.0), (r1, 0.2), (r1, 0.45), (r0, 0.65)):
                pts.append((rr * math.cos(a + f * da), rr * math.sin(a + f * da), 0.0))
        prism = BRepPrimAPI_MakePrism(face_of_polygon(pts), gp_Vec(0, 0, 2.0)).Shape()
        return BRepAlgoAPI_Cut(prism, cyl(0, 0, -1, 1.5, 4.0)).Shape()

    def flange():  # a disc with a hub, a bore and 8 bolt holes
        s = BRepAlgoAPI_Fuse(cyl(0, 0, 0, 6.0, 1.0), cyl(0, 0, 0, 2.5, 4.0)).Shape()
        s = BRepAlgoAPI_Cut(s, cyl(0, 0, -1, 1.6, 6.0)).Shape()
        for i in range(8):
            a = 2 * math.pi * i / 8
            s = BRepAlgoAPI_Cut(s, cyl(4.5 * math.cos(a), 4.5 * math.sin(a), -1, 0.35, 3.0)).Shape()
        return s

    def chamfered_box():
        b = BRepPrimAPI_MakeBox(8.0, 5.0, 3.0).Shape()
        mk = BRepFilletAPI_MakeChamfer(b)
        for e in subshapes(b, TopAbs_EDGE, TopoDS.Edge):
            mk.Add(0.4, e)
        return mk.Shape()

    def variable_fillet():  # fillet radius growing from 0.2 to 1.0 along one edge
        b = BRepPrimAPI_MakeBox(10.0, 6.0, 4.0).Shape()
        mk = BRepFilletAPI_MakeFillet(b)
        for e in top_front_edge(b):
            mk.Add(0.2, 1.0, e)
        return mk.Shape()

    def shelled_filleted_box():  # an enclosure: rounded below and at its corners, open on top, walls 0.4 thick
        b = BRepPrimAPI_MakeBox(10.0, 8.0, 5.0).Shape()
        mk = BRepFilletAPI_MakeFillet(b)
        for e in subshapes(b, TopAbs_EDGE, TopoDS.Edge):
            c = BRepAdaptor_Curve(e)
            if min(c.Value(c.FirstParameter()).Z(), c.Value(c.LastParameter()).Z()) < 5.0 - 1e-9:
                mk.Add(1.0, e)
        return hollowed(mk.Shape(), 5.0, 0.4)

    def drafted_boss():  # a block whose side faces lean in 5 degrees
        b = BRepPrimAPI_MakeBox(gp_Pnt(-3, -2, 0), 6.0, 4.0, 3.0).Shape()
        dr = BRepOffsetAPI_DraftAngle(b)
        neutral = gp_Pln(gp_Pnt(0, 0, 0), gp_Dir(0, 0, 1))
        for f in subshapes(b, TopAbs_FACE, TopoDS.Face):
            a = BRepAdaptor_Surface(f)
            if abs(a.Plane().Axis().Direction().Z()) < 1e-9:
                dr.Add(f, gp_Dir(0, 0, 1), math.radians(5.0), neutral)
        dr.Build()
        return dr.Shape()

    def ellipsoid():  # semi-axes 4, 2, 1.2
        g = gp_GTrsf()
        g.SetValue(1, 1, 4.0); g.SetValue(2, 2, 2.0); g.SetValue(3, 3, 1.2)
        return BRepBuilderAPI_GTransform(BRepPrimAPI_MakeSphere(1.0).Shape(), g, True).Shape()

    def sphere_tiny_cap():  # a sphere of radius 2 cut 1e-3 below its pole
        half = BRepPrimAPI_MakeHalfSpace(BRepBuilderAPI_MakeFace(gp_Pln(gp_Pnt(0, 0, 1.999), gp_Dir(0, 0, 1))).Face(),
                                         gp_Pnt(0, 0, 3)).Solid()
        return BRepAlgoAPI_Cut(BRepPrimAPI_MakeSphere(gp_Pnt(0, 0, 0), 2.0).Shape(), half).Shape()

    def blunt_cone():  # a cone of radius 2, height 5, its apex cut off at radius 0.005
        return BRepPrimAPI_MakeCone(2.0, 0.005, 5.0).Shape()

    def turned_shaft():  # steps, two grooves and a chamfered end, revolved about z
        prof = [(0, 0), (1.0, 0), (1.2, 0.2), (1.2, 3.0), (1.5, 3.0), (1.5, 5.0), (1.3, 5.0), (1.3, 5.3),
                (1.5, 5.3), (1.5, 8.0), (0.9, 8.0), (0.9, 10.0), (0.75, 10.0), (0.75, 10.2), (0.9, 10.2),
                (0.9, 12.0), (0.0, 12.0)]
        f = face_of_polygon([(x, 0.0, z) for x, z in prof])
        return BRepPrimAPI_MakeRevol(f, gp_Ax1(gp_Pnt(0, 0, 0), gp_Dir(0, 0, 1)), 2 * math.pi).Shape()

    def twisted_loft():  # a rectangle turned 90 degrees over four sections
        ts = BRepOffsetAPI_ThruSections(True, False)
        for k in range(4):
            a = math.radians(30.0 * k)
            ca, sa = math.cos(a), math.sin(a)
            poly = BRepBuilderAPI_MakePolygon()
            for x, y in ((2, 1), (-2, 1), (-2, -1), (2, -1)):
                poly.Add(gp_Pnt(x * ca - y * sa, x * sa + y * ca, 2.0 * k))
            poly.Close()
            ts.AddWire(poly.Wire())
        ts.Build()
        return ts.Shape()

    def tangent_cylinders():  # a boss flush with the rim of its disc: their walls touch along a line
        return BRepAlgoAPI_Fuse(cyl(0, 0, 0, 2.0, 1.0), cyl(1.0, 0, 0, 1.0, 3.0)).Shape()

    def sheet_bend():  # a 0.2 thick sheet bent 90 degrees about a radius of 1
        t, r = 0.2, 1.0
        outer = BRepPrimAPI_MakeCylinder(gp_Ax2(gp_Pnt(0, 0, 0), gp_Dir(0, 1, 0)), r + t, 4.0, math.pi / 2).Shape()
        inner = BRepPrimAPI_MakeCylinder(gp_Ax2(gp_Pnt(0, -1, 0), gp_Dir(0, 1, 0)), r, 6.0, math.pi / 2).Shape()
        bend = BRepAlgoAPI_Cut(outer, inner).Shape()
        flat1 = BRepPrimAPI_MakeBox(gp_Pnt(r, 0, -5), t, 4.0, 5.0).Shape()
        flat2 = BRepPrimAPI_MakeBox(gp_Pnt(-5, 0, r), 5.0, 4.0, t).Shape()
        return BRepAlgoAPI_Fuse(BRepAlgoAPI_Fuse(bend, flat1).Shape(), flat2).Shape()

    def half_torus():  # a torus cut by a plane through its axis
        half = BRepPrimAPI_MakeHalfSpace(BRepBuilderAPI_MakeFace(gp_Pln(gp_Pnt(0, 0, 0), gp_Dir(0, 1, 0))).Face(),
                                         gp_Pnt(0, -1, 0)).Solid()
        return BRepAlgoAPI_Cut(BRepPrimAPI_MakeTorus(3.0, 1.0).Shape(), half).Shape()

    def cone(x, y, z, r1, r2, h):
        return BRepPrimAPI_MakeCone(gp_Ax2(gp_Pnt(x, y, z), gp_Dir(0, 0, 1)), r1, r2, h).Shape()

    def cut(a, *bs):
        for b in bs:
            a = BRepAlgoAPI_Cut(a, b).Shape()
        return a

    def fuse(a, *bs):
        for b in bs:
            a = BRepAlgoAPI_Fuse(a, b).Shape()
        return a

    interpolated = cad._interpolate

    def cross_drilled_shaft():  # a radial hole and an off-axis cross hole through a shaft of radius 2
        return cut(cyl(0, 0, 0, 2.0, 10.0), cyl(-3, 0, 3, 0.4, 6.0, (1, 0, 0)), cyl(0.8, -3, 7, 0.3, 6.0, (0, 1, 0)))

    def t_pipe():  # two tubes meeting at right angles: outer and inner intersection curves
        outer = fuse(cyl(-5, 0, 0, 2.0, 10.0, (1, 0, 0)), cyl(0, 0, 0, 1.5, 5.0))
        return cut(outer, cyl(-6, 0, 0, 1.7, 12.0, (1, 0, 0)), cyl(0, 0, 0, 1.2, 6.0))

    def countersunk_plate():  # a countersunk and a counterbored hole through a 10 x 6 x 2 plate
        sink = fuse(cyl(3, 3, -1, 0.5, 4.0), cone(3, 3, 1.5, 0.5, 1.0, 0.5))
        bore = fuse(cyl(7, 3, -1, 0.5, 4.0), cyl(7, 3, 1.2, 1.0, 1.0))
        return cut(BRepPrimAPI_MakeBox(10.0, 6.0, 2.0).Shape(), sink, bore)

    def hex_nut():  # 8 across flats, 4 thick, corners turned off at 30 degrees, the bore's ends chamfered
        rc = 4.0 / math.cos(math.pi / 6)
        hexagon = face_of_polygon([(rc * math.cos(math.pi / 3 * i), rc * math.sin(math.pi / 3 * i), 0.0)
                                   for i in range(6)])
        prism = BRepPrimAPI_MakePrism(hexagon, gp_Vec(0, 0, 4.0)).Shape()
        r0, rise = 3.8, 2.0 / math.tan(math.radians(30))
        nut = BRepAlgoAPI_Common(prism, fuse(cone(0, 0, 0, r0, r0 + rise, 2.0), cone(0, 0, 2.0, r0 + rise, r0, 2.0))).Shape()
        return cut(nut, fuse(cyl(0, 0, -1, 2.5, 6.0), cone(0, 0, -0.5, 3.3, 2.5, 0.8), cone(0, 0, 3.7, 2.5, 3.3, 0.8)))

    def corner_blend():  # three fillets meeting at one corner of a block
        b = BRepPrimAPI_MakeBox(6.0, 5.0, 4.0).Shape()
        mk = BRepFilletAPI_MakeFillet(b)
        for e in subshapes(b, TopAbs_EDGE, TopoDS.Edge):
            c = BRepAdaptor_Curve(e)
            ends = (c.Value(c.FirstParameter()), c.Value(c.LastParameter()))
            if any(p.Distance(gp_Pnt(6.0, 5.0, 4.0)) < 1e-9 for p in ends):
                mk.Add(1.0, e)
        return mk.Shape()

    def l_bracket():  # a 0.5 thick L, its bend filleted inside and out, a triangular rib, two holes in each leg
        prof = [(0, 0), (6, 0), (6, 0.5), (0.5, 0.5), (0.5, 5), (0, 5)]
        s = BRepPrimAPI_MakePrism(face_of_polygon([(x, 0.0, z) for x, z in prof]), gp_Vec(0, 4.0, 0)).Shape()
        rib = BRepPrimAPI_MakePrism(face_of_polygon([(0.5, 1.8, 0.5), (4.0, 1.8, 0.5), (0.5, 1.8, 4.0)]),
                                    gp_Vec(0, 0.4, 0)).Shape()
        s = fuse(s, rib)
        mk = BRepFilletAPI_MakeFillet(s)
        for e in subshapes(s, TopAbs_EDGE, TopoDS.Edge):
            c = BRepAdaptor_Curve(e)
            p0, p1 = c.Value(c.FirstParameter()), c.Value(c.LastParameter())
            if c.GetType() == GeomAbs_Line:
                for x, r in ((0.5, 0.3), (0.0, 0.8)):
                    if max(abs(p0.X() - x), abs(p0.Z() - x), abs(p1.X() - x), abs(p1.Z() - x)) < 1e-9:
                        mk.Add(r, e)
        holes = [cyl(4.5, 1.0, -1, 0.3, 3.0), cyl(4.5, 3.0, -1, 0.3, 3.0),
                 cyl(-1, 1.0, 3.5, 0.3, 3.0, (1, 0, 0)), cyl(-1, 3.0, 3.5, 0.3, 3.0, (1, 0, 0))]
        return cut(mk.Shape(), *holes)

    bottle = cad.bottle  # a spline body with shoulder and neck, revolved and shelled from its mouth, walls 0.15

    def dome_with_pole_hole():  # a hemispherical shell of radius 4, walls 0.3, a hole of radius 0.6 at its pole
        below = BRepPrimAPI_MakeBox(gp_Pnt(-5, -5, -5), 10.0, 10.0, 5.0).Shape()
        return cut(BRepPrimAPI_MakeSphere(gp_Pnt(0, 0, 0), 4.0).Shape(),
                   BRepPrimAPI_MakeSphere(gp_Pnt(0, 0, 0), 3.7).Shape(), below, cyl(0, 0, 0, 0.6, 5.0))

    def sphere_on_cylinder():  # a ball of radius 1.5 on a rod of radius 0.8: the joint runs on the sphere
        return fuse(cyl(0, 0, 0, 0.8, 5.0), BRepPrimAPI_MakeSphere(gp_Pnt(0, 0, 5.5), 1.5).Shape())

    def two_cones():  # a cone from its apex to radius 2, a blunt cone on its base
        return fuse(cone(0, 0, 0, 0.0, 2.0, 3.0), cone(0, 0, 3.0, 2.0, 0.5, 2.0))

    def knurled_knob():  # 40 ridges on one periodic B-spline side, a bore, read back from a STEP file
        import test_cad_pipeline
        n = 160
        ridge = [(3.0 + (0.15 if i % 4 in (1, 2) else 0.0), 2 * math.pi * i / n) for i in range(n)]
        rim = interpolated([(r * math.cos(a), r * math.sin(a), 0.0) for r, a in ridge], True)
        f = BRepBuilderAPI_MakeFace(BRepBuilderAPI_MakeWire(BRepBuilderAPI_MakeEdge(rim).Edge()).Wire()).Face()
        s = cut(BRepPrimAPI_MakePrism(f, gp_Vec(0, 0, 2.0)).Shape(), cyl(0, 0, -1, 1.0, 4.0))
        return test_cad_pipeline.step_round_trip(s)

    def perforated_plate():  # 8 x 7 holes of radius 0.3 in a 20 x 16 x 1 plate, cut in one boolean
        from OCP.collections import List_TopoDS_Shape
        args, tools = List_TopoDS_Shape(), List_TopoDS_Shape()
        args.Append(BRepPrimAPI_MakeBox(20.0, 16.0, 1.0).Shape())
        for i in range(8):
            for j in range(7):
                tools.Append(cyl(1.5 + 2.4 * i, 1.2 + 2.3 * j, -1, 0.3, 3.0))
        c = BRepAlgoAPI_Cut()
        c.SetArguments(args)
        c.SetTools(tools)
        c.Build()
        return c.Shape()

    def threaded_rod():  # a triangular thread swept along a helix of pitch 0.8, fused onto its core
        r, pitch, turns = 2.0, 0.8, 5.0
        surf = Geom_CylindricalSurface(gp_Ax3(gp_Pnt(0, 0, 0), gp_Dir(0, 0, 1)), r)
        seg = Geom2d_TrimmedCurve(Geom2d_Line(gp_Lin2d(gp_Pnt2d(0, 0), gp_Dir2d(2 * math.pi, pitch))), 0.0,
                                  turns * math.hypot(2 * math.pi, pitch))
        e = BRepBuilderAPI_MakeEdge(seg, surf).Edge()
        BRepLib.BuildCurves3d_s(e)
        poly = BRepBuilderAPI_MakePolygon()
        for x, z in ((r - 0.1, -0.3), (r + 0.45, 0.0), (r - 0.1, 0.3)):  # sunk 0.1 into the core
            poly.Add(gp_Pnt(x, 0, z))
        poly.Close()
        mk = BRepOffsetAPI_MakePipeShell(BRepBuilderAPI_MakeWire(e).Wire())
        mk.SetMode(gp_Dir(0, 0, 1))
        mk.Add(poly.Wire())
        mk.Build()
        mk.MakeSolid()
        return fuse(cyl(0, 0, -0.5, r, pitch * turns + 1.0), mk.Shape())

    def involute_gear():  # 18 involute teeth of module 1 (B-spline flanks), root fillets 0.25, a bore
        z, pressure = 18, math.radians(20)
        rp = z / 2
        rb, ra, rf = rp * math.cos(pressure), rp + 1.0, rp - 1.25
        half = math.pi / (2 * z) + math.tan(pressure) - pressure  # half a tooth's angle at the base circle

        def at(rr, a):
            return gp_Pnt(rr * math.cos(a), rr * math.sin(a), 0.0)

        flank = [(rb * math.sqrt(1 + t * t), t - math.atan(t))
                 for t in np.linspace(0.0, math.sqrt((ra / rb) ** 2 - 1), 9)]
        w = BRepBuilderAPI_MakeWire()
        for i in range(z):
            c, step = 2 * math.pi * i / z, 2 * math.pi / z
            right = [at(rr, c - half + a) for rr, a in flank]
            left = [at(rr, c + half - a) for rr, a in reversed(flank)]
            for e in (BRepBuilderAPI_MakeEdge(at(rf, c - half), right[0]).Edge(),
                      BRepBuilderAPI_MakeEdge(interpolated([(p.X(), p.Y(), 0) for p in right], False)).Edge(),
                      BRepBuilderAPI_MakeEdge(GC_MakeArcOfCircle(right[-1], at(ra, c), left[0]).Value()).Edge(),
                      BRepBuilderAPI_MakeEdge(interpolated([(p.X(), p.Y(), 0) for p in left], False)).Edge(),
                      BRepBuilderAPI_MakeEdge(left[-1], at(rf, c + half)).Edge(),
                      BRepBuilderAPI_MakeEdge(GC_MakeArcOfCircle(at(rf, c + half), at(rf, c + step / 2),
                                                                 at(rf, c + step - half)).Value()).Edge()):
                w.Add(e)
        s = BRepPrimAPI_MakePrism(BRepBuilderAPI_MakeFace(w.Wire()).Face(), gp_Vec(0, 0, 3.0)).Shape()
        mk = BRepFilletAPI_MakeFillet(s)
        for e in subshapes(s, TopAbs_EDGE, TopoDS.Edge):  # the vertical edges at the root circle
            c = BRepAdaptor_Curve(e)
            p, q = c.Value(c.FirstParameter()), c.Value(c.LastParameter())
            if c.GetType() == GeomAbs_Line and abs(p.X() - q.X()) < 1e-9 and abs(p.Y() - q.Y()) < 1e-9 \
                    and abs(math.hypot(p.X(), p.Y()) - rf) < 1e-6:
                mk.Add(0.25, e)
        return cut(mk.Shape(), cyl(0, 0, -1, 2.0, 5.0))

    def mould_cavity():  # a pocket whose walls draft 3 degrees, its floor edges filleted 0.5
        block = BRepPrimAPI_MakeBox(gp_Pnt(-6, -4, 0), 12.0, 8.0, 5.0).Shape()
        pocket = BRepPrimAPI_MakeBox(gp_Pnt(-4, -2.5, 1.5), 8.0, 5.0, 5.0).Shape()
        dr = BRepOffsetAPI_DraftAngle(pocket)
        for f in subshapes(pocket, TopAbs_FACE, TopoDS.Face):
            if abs(BRepAdaptor_Surface(f).Plane().Axis().Direction().Z()) < 1e-9:
                dr.Add(f, gp_Dir(0, 0, 1), math.radians(3.0), gp_Pln(gp_Pnt(0, 0, 5.0), gp_Dir(0, 0, 1)))
        dr.Build()
        s = cut(block, dr.Shape())
        mk = BRepFilletAPI_MakeFillet(s)
        for e in subshapes(s, TopAbs_EDGE, TopoDS.Edge):
            c = BRepAdaptor_Curve(e)
            if max(abs(c.Value(c.FirstParameter()).Z() - 1.5), abs(c.Value(c.LastParameter()).Z() - 1.5)) < 1e-7:
                mk.Add(0.5, e)
        return mk.Shape()

    def short_edge_block():  # a corner of a 10 x 6 x 3 block cut 7e-4 across (1e-4 of the part), a hole by it
        d = 7e-4
        s = BRepPrimAPI_MakePrism(face_of_polygon([(0, 0, 0), (10, 0, 0), (10, 6 - d, 0), (10 - d, 6, 0), (0, 6, 0)]),
                                  gp_Vec(0, 0, 3.0)).Shape()
        return cut(s, cyl(9.0, 5.0, -1, 0.6, 5.0))

    def face_fused_blocks():  # two blocks sharing part of a face, fused: the shared part goes inside
        return fuse(BRepPrimAPI_MakeBox(gp_Pnt(0, 0, 0), 4.0, 3.0, 2.0).Shape(),
                    BRepPrimAPI_MakeBox(gp_Pnt(4.0, 1.0, 0.5), 3.0, 3.0, 2.0).Shape())

    def step_in_metres():  # a holed block written to STEP in metres, read back in millimetres
        import tempfile
        from OCP.Interface import Interface_Static
        from OCP.STEPControl import STEPControl_AsIs, STEPControl_Writer
        shape = cut(BRepPrimAPI_MakeBox(40.0, 30.0, 10.0).Shape(), cyl(20, 15, -1, 6.0, 12.0))
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "part.step")
            Interface_Static.SetCVal_s("write.step.unit", "M")
            try:
                w = STEPControl_Writer()
                w.Transfer(shape, STEPControl_AsIs)
                w.Write(path)
            finally:
                Interface_Static.SetCVal_s("write.step.unit", "MM")
            return cad.cp.read_step(path)

    def iges_round_trip():  # a filleted, holed block through an IGES file, its faces sewn into a solid again
        import tempfile
        from OCP.BRepBuilderAPI import BRepBuilderAPI_MakeSolid, BRepBuilderAPI_Sewing
        from OCP.IGESControl import IGESControl_Reader, IGESControl_Writer
        from OCP.TopAbs import TopAbs_SHELL
        b = BRepPrimAPI_MakeBox(8.0, 5.0, 3.0).Shape()
        mk = BRepFilletAPI_MakeFillet(b)
        for e in subshapes(b, TopAbs_EDGE, TopoDS.Edge):
            mk.Add(0.5, e)
        shape = cut(mk.Shape(), cyl(4, 2.5, -1, 1.0, 5.0))
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "part.igs")
            w = IGESControl_Writer("MM", 1)
            w.AddShape(shape)
            w.ComputeModel()
            w.Write(path)
            r = IGESControl_Reader()
            r.ReadFile(path)
            r.TransferRoots()
            faces = r.OneShape()
        sew = BRepBuilderAPI_Sewing(1e-6)
        sew.Add(faces)
        sew.Perform()
        (shell,) = subshapes(sew.SewedShape(), TopAbs_SHELL, TopoDS.Shell)
        return BRepBuilderAPI_MakeSolid(shell).Shape()

    def shelled_loft():  # the B-spline loft of the test solids shelled 0.1 thick, open at its top
        from OCP.BRepOffsetAPI import BRepOffsetAPI_MakeThickSolid
        from OCP.collections import List_TopoDS_Shape
        from OCP.GeomAbs import GeomAbs_Plane
        s = cad.loft()
        planes = [f for f in subshapes(s, TopAbs_FACE, TopoDS.Face) if BRepAdaptor_Surface(f).GetType() == GeomAbs_Plane]
        top = List_TopoDS_Shape()
        top.Append(max(planes, key=lambda f: BRepAdaptor_Surface(f).Value(0, 0).Z()))
        mk = BRepOffsetAPI_MakeThickSolid()
        mk.MakeThickSolidByJoin(s, top, -0.1, 1e-6)
        return mk.Shape()

    def loft_to_point():  # B-spline sides from an ellipse through a circle to a vertex: a pole on no sphere
        from OCP.BRepBuilderAPI import BRepBuilderAPI_MakeVertex
        from OCP.gp import gp_Elips
        ts = BRepOffsetAPI_ThruSections(True, False)
        for curve in (gp_Elips(gp_Ax2(gp_Pnt(0, 0, 0), gp_Dir(0, 0, 1)), 2.0, 1.2),
                      gp_Circ(gp_Ax2(gp_Pnt(0.2, 0, 1.5), gp_Dir(0, 0, 1)), 1.3)):
            ts.AddWire(BRepBuilderAPI_MakeWire(BRepBuilderAPI_MakeEdge(curve).Edge()).Wire())
        ts.AddVertex(BRepBuilderAPI_MakeVertex(gp_Pnt(0.5, 0.3, 3.0)).Vertex())
        ts.Build()
        return ts.Shape()

    def thin_fin_block():  # a 100 x 60 x 20 block with a fin and a slot 1.2 wide (1 % of the part)
        s = fuse(BRepPrimAPI_MakeBox(100.0, 60.0, 20.0).Shape(), BRepPrimAPI_MakeBox(gp_Pnt(10, 20, 20), 80.0, 1.2, 15.0).Shape())
        return cut(s, BRepPrimAPI_MakeBox(gp_Pnt(10, 40, 5), 80.0, 1.2, 20.0).Shape())

    def slender_shaft():  # diameter 1, length 200, a collar halfway
        return fuse(cyl(0, 0, 0, 0.5, 200.0), cyl(0, 0, 100, 0.6, 20.0))

    def polygon_wire(pts):
        poly = BRepBuilderAPI_MakePolygon()
        for p in pts:
            poly.Add(gp_Pnt(*p))
        poly.Close()
        return poly.Wire()

    def helix_sweep(r, pitch, turns, profile):  # profile drawn in the plane y = 0 through (r, 0, 0)
        surf = Geom_CylindricalSurface(gp_Ax3(gp_Pnt(0, 0, 0), gp_Dir(0, 0, 1)), r)
        line = gp_Lin2d(gp_Pnt2d(0, 0), gp_Dir2d(2 * math.pi, pitch))
        e = BRepBuilderAPI_MakeEdge(Geom2d_TrimmedCurve(Geom2d_Line(line), 0.0, turns * math.hypot(2 * math.pi, pitch)),
                                    surf).Edge()
        BRepLib.BuildCurves3d_s(e)
        mk = BRepOffsetAPI_MakePipeShell(BRepBuilderAPI_MakeWire(e).Wire())
        mk.SetMode(gp_Dir(0, 0, 1))
        mk.Add(profile)
        mk.Build()
        mk.MakeSolid()
        return mk.Shape()

    def flat_coil():  # a 0.5 x 1.2 rectangular wire wound 3 turns on a helix of radius 4, pitch 1.6
        return helix_sweep(4.0, 1.6, 3.0, polygon_wire([(3.75, 0, -0.6), (4.25, 0, -0.6), (4.25, 0, 0.6),
                                                        (3.75, 0, 0.6)]))

    def ellipse_on_bspline_path():  # an ellipse 0.8 x 0.4 swept along a 3-D B-spline through six points
        from OCP.gp import gp_Elips
        c = cad._interpolate([(0, 0, 0), (3, 1, 1), (6, -1, 3), (9, 2, 4), (11, 4, 2), (13, 4, 0)], False)
        p, v = gp_Pnt(), gp_Vec()
        c.D1(c.FirstParameter(), p, v)
        prof = BRepBuilderAPI_MakeWire(BRepBuilderAPI_MakeEdge(gp_Elips(gp_Ax2(p, gp_Dir(v)), 0.8, 0.4)).Edge()).Wire()
        mk = BRepOffsetAPI_MakePipeShell(BRepBuilderAPI_MakeWire(BRepBuilderAPI_MakeEdge(c).Edge()).Wire())
        mk.SetMode(False)  # corrected Frenet
        mk.Add(prof)
        mk.Build()
        mk.MakeSolid()
        return mk.Shape()

    def box_edges(b, keep):  # each edge of b once, those whose end points pass keep
        out = []
        for e in subshapes(b, TopAbs_EDGE, TopoDS.Edge):
            c = BRepAdaptor_Curve(e)
            p0, p1 = c.Value(c.FirstParameter()), c.Value(c.LastParameter())
            if keep((p0.X(), p0.Y(), p0.Z()), (p1.X(), p1.Y(), p1.Z())) and not any(e.IsSame(f) for f in out):
                out.append(e)
        return out

    def chamfer_meets_fillet():  # a block's vertical edge at a corner filleted 1, then its top edges chamfered 0.6
        b = BRepPrimAPI_MakeBox(8.0, 6.0, 4.0).Shape()
        near = lambda p: math.dist(p, (8.0, 6.0, 4.0)) < 1e-9
        mk = BRepFilletAPI_MakeFillet(b)
        for e in box_edges(b, lambda p0, p1: (near(p0) or near(p1)) and abs(p0[2] - p1[2]) > 1):
            mk.Add(1.0, e)
        s = mk.Shape()
        ch = BRepFilletAPI_MakeChamfer(s)
        for e in box_edges(s, lambda p0, p1: abs(p0[2] - 4) < 1e-9 and abs(p1[2] - 4) < 1e-9):
            ch.Add(0.6, e)
        return ch.Shape()

    def radius_law_fillet():  # one edge filleted by a law: 0.3 at its ends, 0.6 at a third, 1.2 halfway
        from OCP.collections import Array1_gp_Pnt2d
        b = BRepPrimAPI_MakeBox(10.0, 6.0, 4.0).Shape()
        (e,) = box_edges(b, lambda p0, p1: max(abs(p0[2] - 4), abs(p1[2] - 4), abs(p0[1]), abs(p1[1])) < 1e-9)
        mk = BRepFilletAPI_MakeFillet(b)
        mk.Add(e)
        c = BRepAdaptor_Curve(e)
        t0, t1 = c.FirstParameter(), c.LastParameter()
        law = [(0.0, 0.3), (0.33, 0.6), (0.5, 1.2), (1.0, 0.3)]
        arr = Array1_gp_Pnt2d(1, len(law))
        for i, (f, r) in enumerate(law):
            arr.SetValue(i + 1, gp_Pnt2d(t0 + f * (t1 - t0), r))
        mk.SetRadius(arr, 1, 1)
        return mk.Shape()

    def drafted_boss_on_cylinder():  # a block boss, its sides drafted 6 degrees, rising from a cylinder's side
        boss = BRepPrimAPI_MakeBox(gp_Pnt(-2, -1.5, 3), 9.0, 3.0, 5.0).Shape()
        dr = BRepOffsetAPI_DraftAngle(boss)
        for f in subshapes(boss, TopAbs_FACE, TopoDS.Face):
            if abs(BRepAdaptor_Surface(f).Plane().Axis().Direction().X()) < 1e-9:
                dr.Add(f, gp_Dir(1, 0, 0), math.radians(6), gp_Pln(gp_Pnt(0, 0, 0), gp_Dir(1, 0, 0)))
        dr.Build()
        return fuse(cyl(0, 0, 0, 5.0, 12.0), dr.Shape())

    def saddle_hole_tube():  # a hole of radius 0.9 drilled across a tube's wall (radii 3 and 2.5), 1.4 off its axis
        return cut(cyl(0, 0, 0, 3.0, 10.0), cyl(0, 0, -1, 2.5, 12.0), cyl(-5, 1.4, 5, 0.9, 10.0, (1, 0, 0)))

    def steinmetz_cross():  # two cylinders of radius 2 crossing at right angles: their seams touch at points
        return fuse(cyl(-5, 0, 0, 2.0, 10.0, (1, 0, 0)), cyl(0, -5, 0, 2.0, 10.0, (0, 1, 0)))

    def steinmetz_solid():  # the common part of the same cylinders: four patches meeting at two points
        return BRepAlgoAPI_Common(cyl(-5, 0, 0, 2.0, 10.0, (1, 0, 0)), cyl(0, -5, 0, 2.0, 10.0, (0, 1, 0))).Shape()

    def lemon():  # an arc of radius 5 revolved about its chord: poles at both ends, on no sphere
        arc = GC_MakeArcOfCircle(gp_Pnt(0, 0, -4), gp_Pnt(2, 0, 0), gp_Pnt(0, 0, 4)).Value()
        w = BRepBuilderAPI_MakeWire(BRepBuilderAPI_MakeEdge(arc).Edge(),
                                    BRepBuilderAPI_MakeEdge(gp_Pnt(0, 0, 4), gp_Pnt(0, 0, -4)).Edge()).Wire()
        return BRepPrimAPI_MakeRevol(BRepBuilderAPI_MakeFace(w).Face(), gp_Ax1(gp_Pnt(0, 0, 0), gp_Dir(0, 0, 1))).Shape()

    def seam_hole_cylinder():  # a cylinder turned so its seam runs along +y, a radial hole of radius 1 across it
        body = BRepPrimAPI_MakeCylinder(gp_Ax2(gp_Pnt(0, 0, 0), gp_Dir(0, 0, 1), gp_Dir(0, 1, 0)), 3.0, 8.0).Shape()
        return cut(body, cyl(0, 0, 4, 1.0, 5.0, (0, 1, 0)))

    def frustum(top, bottom):  # a ruled solid between two closed polygons
        ts = BRepOffsetAPI_ThruSections(True, True)
        ts.AddWire(polygon_wire(top))
        ts.AddWire(polygon_wire(bottom))
        ts.Build()
        return ts.Shape()

    def touching_loops_plate():  # a drafted diamond pocket whose top corner lies on the plate's edge
        return cut(BRepPrimAPI_MakeBox(10.0, 6.0, 1.0).Shape(),
                   frustum([(10, 3, 1), (8, 4.2, 1), (6, 3, 1), (8, 1.8, 1)],
                           [(9.4, 3, 0.4), (8, 3.7, 0.4), (6.6, 3, 0.4), (8, 2.3, 0.4)]))

    def touching_hole_plate():  # a drafted square pocket whose top corner lies on a through hole's rim
        return cut(BRepPrimAPI_MakeBox(10.0, 6.0, 2.0).Shape(), cyl(4, 3, -1, 1.0, 4.0),
                   frustum([(5, 3, 2), (6.5, 4.5, 2), (8, 3, 2), (6.5, 1.5, 2)],
                           [(5.6, 3, 1), (6.5, 3.9, 1), (7.4, 3, 1), (6.5, 2.1, 1)]))

    def void_block():  # a block holding a spherical void of radius 1.5: two shells in one solid
        from OCP.BRepBuilderAPI import BRepBuilderAPI_MakeSolid
        from OCP.TopAbs import TopAbs_SHELL
        (outer,) = subshapes(BRepPrimAPI_MakeBox(gp_Pnt(-4, -3, -3), 8.0, 6.0, 6.0).Shape(), TopAbs_SHELL, TopoDS.Shell)
        (inner,) = subshapes(BRepPrimAPI_MakeSphere(gp_Pnt(0.5, 0, 0), 1.5).Shape(), TopAbs_SHELL, TopoDS.Shell)
        mk = BRepBuilderAPI_MakeSolid(outer)
        mk.Add(TopoDS.Shell(inner.Reversed()))
        s = mk.Solid()
        BRepLib.OrientClosedSolid_s(s)
        return s

    def sheet_metal():  # a plate 0.5 thick and 100 long, bent 90 degrees about an inner radius of 1, 20 wide
        t, r, w = 0.5, 1.0, 20.0
        bend = cut(BRepPrimAPI_MakeCylinder(gp_Ax2(gp_Pnt(0, 0, 0), gp_Dir(0, 1, 0)), r + t, w, math.pi / 2).Shape(),
                   BRepPrimAPI_MakeCylinder(gp_Ax2(gp_Pnt(0, -1, 0), gp_Dir(0, 1, 0)), r, w + 2, math.pi / 2).Shape())
        return fuse(bend, BRepPrimAPI_MakeBox(gp_Pnt(r, 0, -60), t, w, 60.0).Shape(),
                    BRepPrimAPI_MakeBox(gp_Pnt(-40, 0, r), 40.0, w, t).Shape())

    def football():  # half an ellipse (5 x 2.5) revolved about its major axis: poles at both ends
        from OCP.GC import GC_MakeArcOfEllipse
        from OCP.gp import gp_Elips
        el = gp_Elips(gp_Ax2(gp_Pnt(0, 0, 0), gp_Dir(0, 1, 0), gp_Dir(0, 0, 1)), 5.0, 2.5)
        w = BRepBuilderAPI_MakeWire(BRepBuilderAPI_MakeEdge(GC_MakeArcOfEllipse(el, 0.0, math.pi, True).Value()).Edge(),
                                    BRepBuilderAPI_MakeEdge(gp_Pnt(0, 0, -5), gp_Pnt(0, 0, 5)).Edge()).Wire()
        return BRepPrimAPI_MakeRevol(BRepBuilderAPI_MakeFace(w).Face(), gp_Ax1(gp_Pnt(0, 0, 0), gp_Dir(0, 0, 1))).Shape()

    def wavy_ring():  # one doubly periodic cubic B-spline face (12 x 8 poles): a wavy tube closed on itself
        from OCP.BRep import BRep_Builder
        from OCP.BRepBuilderAPI import BRepBuilderAPI_MakeSolid
        from OCP.collections import Array1_double, Array1_int, Array2_gp_Pnt
        from OCP.Geom import Geom_BSplineSurface
        from OCP.TopoDS import TopoDS_Shell
        nu, nv = 12, 8
        poles = Array2_gp_Pnt(1, nu, 1, nv)
        for i in range(nu):
            a = 2 * math.pi * i / nu
            ring = 5.0 + 0.6 * math.cos(3 * a)
            for j in range(nv):
                b = 2 * math.pi * j / nv
                r = 1.6 + 0.3 * math.sin(2 * b)
                poles.SetValue(i + 1, j + 1, gp_Pnt((ring + r * math.cos(b)) * math.cos(a),
                                                    (ring + r * math.cos(b)) * math.sin(a), r * math.sin(b)))

        def knots(n):
            k, m = Array1_double(1, n + 1), Array1_int(1, n + 1)
            for i in range(n + 1):
                k.SetValue(i + 1, float(i))
                m.SetValue(i + 1, 1)
            return k, m
        (uk, um), (vk, vm) = knots(nu), knots(nv)
        face = BRepBuilderAPI_MakeFace(Geom_BSplineSurface(poles, uk, vk, um, vm, 3, 3, True, True), 1e-7).Face()
        b, shell = BRep_Builder(), TopoDS_Shell()
        b.MakeShell(shell)
        b.Add(shell, face)
        s = BRepBuilderAPI_MakeSolid(shell).Solid()
        BRepLib.OrientClosedSolid_s(s)
        return s

    return {f.__name__: f for f in (thin_box, thin_cup, tube, small_fillet, small_hole, slot, filleted_boss,
                                    circle_to_square, bent_pipe, near_box_fuse, coplanar_cut, hemisphere,
                                    thin_box_from_step, spring, gear, flange, chamfered_box, variable_fillet,
                                    shelled_filleted_box, drafted_boss, ellipsoid, sphere_tiny_cap, blunt_cone,
                                    turned_shaft, twisted_loft, tangent_cylinders, sheet_bend, half_torus,
                                    cross_drilled_shaft, t_pipe, countersunk_plate, hex_nut, corner_blend,
                                    l_bracket, bottle, dome_with_pole_hole, sphere_on_cylinder, two_cones,
                                    knurled_knob, perforated_plate, threaded_rod, involute_gear, mould_cavity,
                                    short_edge_block, face_fused_blocks, step_in_metres, iges_round_trip,
                                    shelled_loft, loft_to_point, thin_fin_block, slender_shaft, flat_coil,
                                    ellipse_on_bspline_path, chamfer_meets_fillet, radius_law_fillet,
                                    drafted_boss_on_cylinder, saddle_hole_tube, steinmetz_cross, steinmetz_solid,
                                    lemon, seam_hole_cylinder, touching_loops_plate, touching_hole_plate,
                                    void_block, sheet_metal, football, wavy_ring)}


OCC_PARTS = ["thin_box", "thin_cup", "tube", "small_fillet", "small_hole", "slot", "filleted_boss", "circle_to_square",
             "bent_pipe", "near_box_fuse", "coplanar_cut", "hemisphere", "thin_box_from_step", "spring", "gear",
             "flange", "chamfered_box", "variable_fillet", "shelled_filleted_box", "drafted_boss", "ellipsoid",
             "sphere_tiny_cap", "blunt_cone", "turned_shaft", "twisted_loft", "tangent_cylinders", "sheet_bend",
             "half_torus", "cross_drilled_shaft", "t_pipe", "countersunk_plate", "hex_nut", "corner_blend",
             "l_bracket", "bottle", "dome_with_pole_hole", "sphere_on_cylinder", "two_cones", "knurled_knob",
             "perforated_plate", "threaded_rod", "involute_gear", "mould_cavity", "short_edge_block",
             "face_fused_blocks", "step_in_metres", "iges_round_trip", "shelled_loft", "loft_to_point", "thin_fin_block",
             "slender_shaft", "flat_coil", "ellipse_on_bspline_path", "chamfer_meets_fillet", "radius_law_fillet",
             "drafted_boss_on_cylinder", "saddle_hole_tube", "steinmetz_cross", "steinmetz_solid", "lemon",
             "seam_hole_cylinder", "touching_loops_plate", "touching_hole_plate", "void_block", "sheet_metal", "football",
             "wavy_ring"]


def occ_solid(name):
    import test_cad_pipeline as cad
    return cad.SOLIDS[name]() if name in cad.SOLIDS else occ_parts()[name]()


def cases(which):
    out = []
    if "solids" in which:
        for src, names in (("cs", CS), ("m3", M3)):
            for n in names:
                for tr in TRANS:
                    for frac in (0.1, 0.05):
                        out.append(dict(src=src, name=n, frac=frac, **tr))
    if "lscan" in which:
        fr = [0.055, 0.062, 0.068, 0.074, 0.081, 0.088, 0.095, 0.104, 0.113, 0.122, 0.133, 0.145]
        for src, names in (("cs", CS), ("m3", M3)):
            for n in names:
                for r in (0, 1):
                    for frac in fr:
                        out.append(dict(src=src, name=n, frac=frac, rot=r, scale=1.0, off=0.0))
    if "occscan" in which:
        for n in OCC:
            for r in (0, 2):
                for frac in (0.033, 0.045, 0.06, 0.08, 0.1):
                    out.append(dict(src="occ", name=n, frac=frac, rot=r, scale=1.0, off=0.0))
    if "occ" in which:
        OT = [dict(rot=0, scale=1.0, off=0.0), dict(rot=0, scale=1.0, off=1e3), dict(rot=0, scale=1.0, off=1e5),
              dict(rot=0, scale=1e-3, off=0.0), dict(rot=3, scale=1e-2, off=1e4),
              dict(rot=0, scale=1e3, off=1e5, occ_in_pts=1), dict(rot=5, scale=1e-3, off=1e6, occ_in_pts=1)]
        for n in OCC:
            for tr in OT:
                out.append(dict(src="occ", name=n, frac=0.05, **tr))
    if "occadapt" in which:
        for n in OCC:
            for r in (0, 2):
                for s in (1e-3, 1.0, 1e3):
                    out.append(dict(src="occ", name=n, frac=0.05, rot=r, scale=s, off=0.0, mode="adaptive"))
    if "occparts" in which:
        for n in OCC_PARTS:
            for mode in ("fine", "adaptive"):
                for r in (0, 2):
                    for s in (1e-3, 1.0, 1e3):
                        out.append(dict(src="occ", name=n, frac=0.05, rot=r, scale=s, off=0.0, mode=mode))
    return out


def run(c):
    env = dict(os.environ, TW_THREADS="1")
    try:
        p = subprocess.run([sys.executable, os.path.abspath(__file__), "--case", json.dumps(c)], env=env,
                           capture_output=True, text=True, timeout=900)
    except subprocess.TimeoutExpired:
        return dict(c, status="hang")
    lines = [line for line in p.stdout.splitlines() if line.startswith("{")]
    if p.returncode != 0 or not lines:
        return dict(c, status=f"crash rc={p.returncode}", err=p.stderr[-400:])
    return json.loads(lines[-1])


def rot(seed):
    if seed == 0:
        return np.eye(3)
    rng = np.random.default_rng(seed)
    q = rng.normal(size=4); q /= np.linalg.norm(q)
    w, x, y, z = q
    return np.array([[1-2*(y*y+z*z), 2*(x*y-z*w), 2*(x*z+y*w)],
                     [2*(x*y+z*w), 1-2*(x*x+z*z), 2*(y*z-x*w)],
                     [2*(x*z-y*w), 2*(y*z+x*w), 1-2*(x*x+y*y)]])


# Sweep names of manifold3d solids the test solids already hold.
SHARED = {"cyl_union": "cylinder_union_in_one", "sphere_minus_box": "sphere_minus_box",
          "thin_box_shell": "thin_box_shell"}


def m3solid(name):
    if name in SHARED:
        from closed_solids import solid
        return solid(SHARED[name])
    import manifold3d as m3
    def mf(m):
        mm = m.to_mesh()
        return np.asarray(mm.vert_properties[:, :3], float), np.asarray(mm.tri_verts, np.int64)
    if name == "rot_box_union":
        a = m3.Manifold.cube([6.0, 4.0, 3.0], True)
        b = m3.Manifold.cube([5.0, 3.0, 4.0], True).rotate([20.0, 35.0, 10.0]).translate([2.0, 1.0, 0.5])
        c = m3.Manifold.cube([3.0, 6.0, 2.0], True).rotate([-15.0, 5.0, 40.0]).translate([-1.5, 0.5, 1.0])
        return mf(a + b + c)
    if name == "rot_box_minus_cyl":
        a = m3.Manifold.cube([10.0, 8.0, 4.0], True).rotate([10.0, 20.0, 30.0])
        for (x, y, ang) in ((-2.0, 0.0, 15.0), (2.5, 1.0, -25.0)):
            a = a - m3.Manifold.cylinder(12.0, 1.3, 1.3, 32, True).rotate([ang, 10.0, 0.0]).translate([x, y, 0.0])
        return mf(a)
    if name == "thin_shell":
        return mf(m3.Manifold.sphere(5.0, 48) - m3.Manifold.sphere(4.8, 48))
    if name == "hull_minus_cyl":  # the hull of 60 scattered points, a slanted cylinder cut through it
        pts = np.random.default_rng(5).normal(size=(60, 3)) * [3.0, 2.0, 1.5]
        hull = m3.Manifold.hull_points(pts.tolist())
        return mf(hull - m3.Manifold.cylinder(10.0, 0.5, 0.5, 48, True).rotate([30.0, 40.0, 0.0]))
    if name == "spheres_union":  # twelve overlapping balls
        rng = np.random.default_rng(3)
        m = m3.Manifold.sphere(1.0, 32)
        for _ in range(11):
            m = m + m3.Manifold.sphere(float(rng.uniform(0.5, 1.0)), 32).translate(rng.uniform(-1.5, 1.5, 3).tolist())
        return mf(m)
    if name == "smoothed_union":  # a plate and a post, smoothed and refined
        a = m3.Manifold.cube([4.0, 4.0, 1.0], True) + m3.Manifold.cylinder(3.0, 1.0, 1.0, 32, False)
        return mf(a.smooth_out(50.0, 1.0).refine(3))
    if name == "level_set_blob":  # a wavy ellipsoid from a level set
        import math
        def f(x, y, z):
            return 1.0 - (x * x / 4 + y * y + z * z) + 0.3 * math.sin(3 * x) * math.sin(3 * y)
        return mf(m3.Manifold.level_set(f, [-3.0, -2.0, -2.0, 3.0, 2.0, 2.0], 0.15, 0.0))
    raise KeyError(name)


def occ_surface(name, R, s, off, mode="fine"):
    os.chdir(os.path.join(ROOT, "tests", "python"))
    import test_cad_pipeline as cad
    from OCP.gp import gp_Trsf, gp_Vec, gp_Quaternion, gp_Mat
    from OCP.BRepBuilderAPI import BRepBuilderAPI_Transform
    shape = occ_solid(name)
    tr = gp_Trsf()
    m = gp_Mat(*[float(x) for x in R.reshape(-1)])
    tr.SetRotation(gp_Quaternion(m))
    tr2 = gp_Trsf(); tr2.SetScale(cad.gp_Pnt(0, 0, 0), s)
    tr3 = gp_Trsf(); tr3.SetTranslation(gp_Vec(*[float(x) for x in off]))
    full = tr3.Multiplied(tr2.Multiplied(tr))
    shape = BRepBuilderAPI_Transform(shape, full, True).Shape()
    (sol,) = cad.cp.solids_of(shape)
    r = cad.cp.mesh_solid(tm, sol, mode, fraction=1 / 20)
    if (r["open_edges"], r["nonmanifold_edges"]) != (0, 0):
        return None, None
    return np.asarray(r["vertices"], float), np.asarray(r["triangles"], np.int64)


def run_case(c):
    src, name = c["src"], c["name"]
    R = rot(c["rot"]); s = c["scale"]; k = c["off"]; frac = c["frac"]
    d = np.array([1.0, 0.6180339887, 0.4142135623]); d /= np.linalg.norm(d)
    res = dict(c)
    t0 = time.perf_counter()
    if src == "occ":
        os.chdir(os.path.join(ROOT, "tests", "python"))
        import test_cad_pipeline as cad
        # size: from untransformed surface bbox
        v0, t0_ = occ_surface(name, np.eye(3), 1.0, np.zeros(3)) if c.get("occ_in_pts") else (None, None)
        if c.get("occ_in_pts"):
            size = float(np.linalg.norm(v0.max(0) - v0.min(0)))
            off = k * size * s * d
            v = (v0 @ R.T) * s + off
            t = t0_
        else:
            from OCP.Bnd import Bnd_Box
            from OCP.BRepBndLib import BRepBndLib
            b = Bnd_Box(); BRepBndLib.Add_s(occ_solid(name), b)
            p0, p1 = b.CornerMin(), b.CornerMax()
            size = float(np.linalg.norm([p1.X() - p0.X(), p1.Y() - p0.Y(), p1.Z() - p0.Z()]))
            off = k * size * s * d
            v, t = occ_surface(name, R, s, off, c.get("mode", "fine"))
            if v is None:
                res["status"] = "surface_not_closed"; print(json.dumps(res)); return
    else:
        if src == "cs":
            v, t = cs_solid(name)
        else:
            v, t = m3solid(name)
        size = float(np.linalg.norm(v.max(0) - v.min(0)))
        v = (v @ R.T) * s + k * size * s * d
    size_now = float(np.linalg.norm(v.max(0) - v.min(0)))
    L = size_now * frac
    res["L"] = L
    try:
        out = tm.mesh_volume(tm.VolumeInput(v.tolist(), t.tolist(), L))
    except Exception as e:
        res["status"] = "exception"; res["err"] = f"{type(e).__name__}: {e}"[:300]
        print(json.dumps(res)); return
    res["secs"] = time.perf_counter() - t0
    # Check on the coordinates as returned; only the enclosed volume (a sum of
    # products of absolute coordinates) is taken about the solid's corner.
    import closed_solids as csm
    o = v.min(axis=0)
    orig = csm._enclosed_volume
    csm._enclosed_volume = lambda vv, tt: orig(vv - o, tt)
    faults = {kk: vv for kk, vv in check_mesh(v, t, out).items() if vv}
    vl = v - o
    iv = np.asarray(out.interior_vertices, float).reshape(-1, 3) - o
    pts = np.vstack([vl, iv])
    tets = np.asarray(out.tetrahedra, np.int64).reshape(-1, 4)
    res["tets"] = int(len(tets))
    res["below10"] = share_below_10_degrees(pts, tets) if len(tets) else None
    res["faults"] = faults
    res["status"] = "ok" if not faults else "fault"
    print(json.dumps(res))




def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--case":
        global tm, cs_solid, check_mesh, share_below_10_degrees
        import tarnwick_mesher as tm
        from closed_solids import check_mesh, share_below_10_degrees, solid as cs_solid
        tm.set_thread_count(1)
        run_case(json.loads(sys.argv[2]))
        return
    which = (sys.argv[1] if len(sys.argv) > 1 else "solids").split(",")
    outf = sys.argv[2] if len(sys.argv) > 2 else "placement_sweep.jsonl"
    workers = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    faulty = []
    with open(outf, "w") as f, ThreadPoolExecutor(workers) as ex:
        for r in ex.map(run, cases(which)):
            f.write(json.dumps(r) + "\n")
            f.flush()
            if r.get("status") != "ok":
                faulty.append(r)
    for r in faulty:
        print(json.dumps(r))
    print(f"{len(faulty)} faulty")


if __name__ == "__main__":
    main()
