"""Tetrahedral meshes of test solids turned, scaled and placed far from the origin.

    PYTHONPATH=build/dev python scripts/placement_sweep.py [solids,lscan,occscan,occ,occadapt] [out.jsonl] [workers]

Each case builds a closed surface (a solid of tests/python/closed_solids.py,
a manifold3d boolean, or an OpenCascade solid of tests/python/test_cad_pipeline.py
meshed by examples/cad_pipeline.py), turns it by a seeded rotation, scales it
and moves it by a multiple of its size along a fixed slanted direction, then
fills it with mesh_volume at a fraction of its size and checks the result with
closed_solids.check_mesh. "solids": the solids under 14 placements at two
fractions; "lscan": the solids plain and turned at twelve fractions from 0.055
to 0.145; "occscan" and "occ": the OpenCascade solids at five fractions, or
under seven placements; "occadapt": the OpenCascade solids meshed in adaptive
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
M3 = ["rot_box_union", "rot_box_minus_cyl", "cyl_union", "sphere_minus_box", "thin_shell", "thin_box_shell"]
TRANS = [dict(rot=0, scale=1.0, off=0.0)]
TRANS += [dict(rot=r, scale=1.0, off=0.0) for r in (1, 2, 3)]
TRANS += [dict(rot=0, scale=s, off=0.0) for s in (1e-4, 1e-2, 1e2, 1e4)]
TRANS += [dict(rot=0, scale=1.0, off=k) for k in (1e3, 1e5, 1e6)]
TRANS += [dict(rot=4, scale=1e-4, off=1e5), dict(rot=5, scale=1e4, off=1e6), dict(rot=6, scale=1e-2, off=1e6),
          dict(rot=7, scale=1e2, off=1e3)]
OCC = ["box", "cylinder", "cone", "sphere", "torus", "box_with_holes", "filleted_box", "revolved_bspline",
       "loft", "bspline_prism", "elliptic_prism", "tee", "moved_tee", "mirrored_box_with_holes", "nurbs_converted"]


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
    raise KeyError(name)


def occ_surface(name, R, s, off, mode="fine"):
    os.chdir(os.path.join(ROOT, "tests", "python"))
    import test_cad_pipeline as cad
    from OCP.gp import gp_Trsf, gp_Vec, gp_Quaternion, gp_Mat
    from OCP.BRepBuilderAPI import BRepBuilderAPI_Transform
    shape = cad.SOLIDS[name]()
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
            b = Bnd_Box(); BRepBndLib.Add_s(cad.SOLIDS[name](), b)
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
