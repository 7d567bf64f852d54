#!/usr/bin/env python3
"""Face meshing benchmark, in one run:

  - fine-mode meshing of single faces at about 10^3, 10^4, 10^5 and 10^6
    output triangles, against Triangle (PyPI `triangle`, switches -pq20
    -a<area> -Y: smallest angle 20 degrees, largest area that of the
    equilateral triangle of side `target`, no points added on the boundary).
    The faces: a 4 x 3 rectangle with two rectangular holes and a round one,
    as it is and turned by 17 and 45 degrees (slanted sides sampled by
    parameter, origin + s * direction, as a CAD kernel gives them), and a
    disc whose radius waves seven times around it, with four round holes.
    Both tools get the same wires, discretized to the target length. Each
    tool meshes each case in a child process of its own, which reports its
    best time (of up to 50 runs within 2 s; one run at 10^6), the growth of
    its peak resident memory over the call (what it took beyond the input:
    getrusage sees the C and C++ heaps, which tracemalloc does not) and the
    mesh's smallest angle, triangles with an angle below 1 degree and share
    of edges longer than 1.4 x target.
    Printed per case: time per output triangle (us), both ratios ours /
    Triangle (time per triangle: targets at most 4 at 10^3 and 10^4 and at
    most 2 at 10^5 and 10^6; memory: target at most 2), and per face the
    growth exponent of each tool's time from 10^4 to 10^6 triangles (target
    at most 1.15);
  - `mesh_faces_parallel` on 1,000 mixed faces at 1, 2, 4 and all threads,
    each thread count in its own process (the pool is set once per process):
    time and speed-up over one thread (the target is at least 0.7 x threads);
    then the smallest angle over all their triangles and how many have an
    angle below 1 degree.

Run: .venv/bin/python bench/face.py [--min-exp 3] [--max-exp 6] [--faces turned0,wavy]
                                    [--skip-batch]
     .venv/bin/python bench/face.py --faces turned17 --max-exp 5 --dump face.txt
        (writes that face for profiling: bench/cpp/face_bench -f face.txt)
"""
import argparse
import json
import math
import os
import subprocess
import sys
import time

import numpy as np

from _common import ensure

HERE = os.path.dirname(os.path.abspath(__file__))


def discretize(corners, t):
    """Closed polyline through `corners`, each side cut into pieces of at most t.
    Returns one list of points per side (each side's first and last corner)."""
    sides = []
    n = len(corners)
    for i in range(n):
        a, b = corners[i], corners[(i + 1) % n]
        k = max(1, math.ceil(math.hypot(b[0] - a[0], b[1] - a[1]) / t - 1e-9))
        sides.append([[a[0] + (b[0] - a[0]) * j / k, a[1] + (b[1] - a[1]) * j / k]
                      for j in range(k + 1)])
    return sides


def circle(cx, cy, r, t, clockwise):
    k = max(8, math.ceil(2 * math.pi * r / t))
    pts = [(cx + r * math.cos(2 * math.pi * j / k), cy + r * math.sin(2 * math.pi * j / k))
           for j in range(k)]
    return pts[::-1] if clockwise else pts


def polygon_with_holes(t):
    """A 4 x 3 outer rectangle with two square holes and one round hole.
    Returns (outer corners, [hole corner loops]) with every wire given as a
    list of polygon corners; round holes come already discretized to t."""
    outer = [(0.0, 0.0), (4.0, 0.0), (4.0, 3.0), (0.0, 3.0)]
    holes = [
        [(0.6, 0.6), (0.6, 1.4), (1.4, 1.4), (1.4, 0.6)],  # clockwise
        [(2.2, 1.6), (2.2, 2.5), (3.4, 2.5), (3.4, 1.6)],
        circle(2.6, 0.9, 0.45, t, True),
    ]
    return outer, holes


AREA = 4.0 * 3.0 - 0.8 * 0.8 - 1.2 * 0.9 - math.pi * 0.45 ** 2
EQUILATERAL = math.sqrt(3.0) / 4.0


def target_for(n_tris):
    return math.sqrt(AREA / (EQUILATERAL * n_tris))


def face_input(tm, t, fid=0, mode=None):
    outer, holes = polygon_with_holes(t)

    def edges(corners):
        return [tm.EdgeInput(k, side, False) for k, side in enumerate(discretize(corners, t))]

    return tm.FaceInput(fid, edges(outer), [edges(h) for h in holes], True,
                        mode if mode is not None else ("fine", t))


def smallest_angles(verts, tris):
    """Smallest angle of every triangle, in degrees."""
    verts = np.asarray(verts, float).reshape(-1, 2)
    tris = np.asarray(tris, np.int64).reshape(-1, 3)
    p = verts[tris]
    out = np.full(len(tris), 180.0)
    for i in range(3):
        a, b, c = p[:, i], p[:, (i + 1) % 3], p[:, (i + 2) % 3]
        u, v = b - a, c - a
        cross = np.abs(u[:, 0] * v[:, 1] - u[:, 1] * v[:, 0])
        out = np.minimum(out, np.degrees(np.arctan2(cross, (u * v).sum(1))))
    return out


def stats(verts, tris, t):
    """(triangle count, smallest angle in degrees, triangles with an angle
    below 1 degree, share of edges > 1.4 t)."""
    verts = np.asarray(verts, float)
    tris = np.asarray(tris, np.int64).reshape(-1, 3)
    if len(tris) == 0:
        return 0, float("nan"), 0, float("nan")
    angles = smallest_angles(verts, tris)
    e = np.concatenate([tris[:, [0, 1]], tris[:, [1, 2]], tris[:, [2, 0]]])
    e = np.unique(np.sort(e, axis=1), axis=0)
    lengths = np.linalg.norm(verts[e[:, 0]] - verts[e[:, 1]], axis=1)
    return len(tris), float(np.min(angles)), int((angles < 1.0).sum()), float(np.mean(lengths > 1.4 * t))


# The faces of the single-face runs. Each is (outer corners, hole corner
# loops) as functions of the target length t; straight sides are cut into
# pieces of at most t by `discretize`, curved wires come already sampled.

def turned(points, deg):
    c, s = math.cos(math.radians(deg)), math.sin(math.radians(deg))
    return [(c * x - s * y, s * x + c * y) for x, y in points]


def turned_polygon(deg):
    def wires(t):
        outer, holes = polygon_with_holes(t)
        return turned(outer, deg), [turned(h, deg) for h in holes]
    return wires


def wavy_radius(theta):
    return 1.5 * (1.0 + 0.12 * math.sin(7.0 * theta))


WAVY_CENTRE = (2.0, 1.5)
WAVY_HOLES = [(2.0 + 0.85 * math.cos(a), 1.5 + 0.85 * math.sin(a), r)
              for a, r in ((0.4, 0.25), (2.0, 0.3), (3.5, 0.2), (5.0, 0.28))]


def wavy_disc(t):
    """The outer wire sampled at equal steps of its angle parameter (so its
    segments are unequal, as a CAD edge's sampling by parameter gives them),
    with about one point per t of its length; clockwise circular holes."""
    cx, cy = WAVY_CENTRE
    length = 0.0
    dense = 20000
    for j in range(dense):
        a0, a1 = 2 * math.pi * j / dense, 2 * math.pi * (j + 1) / dense
        length += math.dist((wavy_radius(a0) * math.cos(a0), wavy_radius(a0) * math.sin(a0)),
                            (wavy_radius(a1) * math.cos(a1), wavy_radius(a1) * math.sin(a1)))
    k = max(16, math.ceil(length / t))
    outer = [(cx + wavy_radius(a) * math.cos(a), cy + wavy_radius(a) * math.sin(a))
             for a in (2 * math.pi * j / k for j in range(k))]
    return outer, [circle(x, y, r, t, True) for x, y, r in WAVY_HOLES]


def wavy_area():
    """Exact: half the integral of r^2 over the turn, less the holes."""
    return math.pi * 1.5 ** 2 * (1.0 + 0.12 ** 2 / 2.0) - sum(math.pi * r * r for _, _, r in WAVY_HOLES)


FACES = {
    "turned0": ("4 x 3 rectangle, 3 holes", turned_polygon(0.0), AREA),
    "turned17": ("the same turned by 17 deg", turned_polygon(17.0), AREA),
    "turned45": ("the same turned by 45 deg", turned_polygon(45.0), AREA),
    "wavy": ("wavy disc, 4 round holes", wavy_disc, None),
}


def face_target(name, n_tris):
    area = FACES[name][2]
    if area is None:
        area = wavy_area()
    return math.sqrt(area / (EQUILATERAL * n_tris))


def wire_sides(corners, t):
    """A straight-sided wire (few corners) is cut into sides of pieces of at
    most t; an already sampled curve is split into four edges."""
    if len(corners) > 12:
        q = len(corners)
        cuts = [q * k // 4 for k in range(5)]
        return [[corners[j % q] for j in range(cuts[k], cuts[k + 1] + 1)] for k in range(4)]
    return discretize(corners, t)


def named_face_input(tm, name, t):
    outer, holes = FACES[name][1](t)

    def edges(corners):
        return [tm.EdgeInput(k, [list(p) for p in side], False)
                for k, side in enumerate(wire_sides(corners, t))]

    return tm.FaceInput(0, edges(outer), [edges(h) for h in holes], True, ("fine", t))


def dump_face(name, n_tris, path):
    """Writes the face for bench/cpp/face_bench -f (see read_face there)."""
    t = face_target(name, n_tris)
    outer, holes = FACES[name][1](t)
    with open(path, "w") as f:
        f.write(f"{t!r}\n")
        for corners in [outer] + holes:
            f.write("wire\n")
            for side in wire_sides(corners, t):
                f.write(f"edge {len(side)}\n")
                f.writelines(f"{float(u)!r} {float(v)!r}\n" for u, v in side)


def named_triangle_input(name, t):
    """The same wires as `named_face_input`, as a planar straight-line graph;
    every hole is convex, so the mean of its corners lies inside it."""
    outer, holes = FACES[name][1](t)
    verts, segs, hole_pts = [], [], []
    for k, corners in enumerate([outer] + holes):
        loop = [p for side in wire_sides(corners, t) for p in side[:-1]]
        start = len(verts)
        verts.extend(loop)
        segs.extend([start + i, start + (i + 1) % len(loop)] for i in range(len(loop)))
        if k > 0:
            hole_pts.append([sum(p[0] for p in corners) / len(corners),
                             sum(p[1] for p in corners) / len(corners)])
    return dict(vertices=np.array(verts, float), segments=np.array(segs, np.int32),
                holes=np.array(hole_pts, float))


CASE_SCRIPT = r"""
import gc, json, resource, sys, time
sys.path.insert(0, {here!r})
import face as bench
name, n_tris, tool, budget = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
t = bench.face_target(name, n_tris)
if tool == "ours":
    import tarnwick_mesher as tm
    arg = bench.named_face_input(tm, name, t)
    run = lambda: tm.mesh_face(arg)
    mesh = lambda out: (list(out.boundary_uv_vertices) + list(out.interior_uv_vertices), out.triangles)
else:
    import triangle
    arg = bench.named_triangle_input(name, t)
    switches = f"pq20a{{bench.EQUILATERAL * t * t:.15f}}YQ"
    run = lambda: triangle.triangulate(arg, switches)
    mesh = lambda out: (out["vertices"], out["triangles"])
gc.collect()
# The peak so far (the imports, the input's making) is set back to what is
# resident now, so that the peak after the call is the call's own (Linux;
# elsewhere the growth shows only where the call passes the earlier peak).
try:
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
except OSError:
    pass
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
res = dict(target=t)
try:
    # Best of up to 50 runs within the budget: on a machine shared with other
    # work a handful of runs can all land on busy moments.
    best, spent, out = float("inf"), 0.0, None
    for k in range(50):
        out = None  # the previous output is gone before the next call
        t0 = time.perf_counter()
        out = run()
        dt = time.perf_counter() - t0
        if k == 0:
            res["extra_mb"] = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024.0
        best, spent = min(best, dt), spent + dt
        if spent > budget:
            break
    res["time"] = best
    n, smallest, below, long_share = bench.stats(*mesh(out), t)
    res.update(tris=n, min_angle=smallest, below1=below, long=long_share)
except Exception as e:
    res["error"] = f"{{type(e).__name__}}: {{e}}"
print(json.dumps(res))
"""


def run_case(name, n_tris, tool, budget):
    """The case meshed in a child process of its own (see CASE_SCRIPT)."""
    script = CASE_SCRIPT.format(here=HERE)
    res = subprocess.run([sys.executable, "-c", script, name, str(n_tris), tool, str(budget)],
                         capture_output=True, text=True)
    if res.returncode != 0 or not res.stdout.strip():
        tail = (res.stderr.strip().splitlines() or ["no output"])[-1]
        return dict(error=f"exit {res.returncode}: {tail}")
    return json.loads(res.stdout.strip().splitlines()[-1])


def single_faces(names, min_exp, max_exp):
    print("fine-mode single faces, ours = mesh_face, Triangle = -pq20 -a<area> -Y; "
          f"{os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f} at the start")
    print("us/tri: time per output triangle; extra MB: growth of the peak resident memory "
          "over the call; ratios ours / Triangle (targets: time <= 4 at 10^3, 10^4, "
          "<= 2 at 10^5, 10^6; memory <= 2)")
    head = (f"{'face':>9} {'n':>5} {'tool':>8} {'time s':>8} {'tris':>8} {'us/tri':>7} {'extra MB':>8} "
            f"{'min ang':>7} {'<1 deg':>6} {'>1.4t':>6} {'t ratio':>7} {'m ratio':>7}")
    print(head)
    print("-" * len(head))
    growth = []
    for name in names:
        per_tool = {"ours": {}, "Triangle": {}}
        for exp in range(min_exp, max_exp + 1):
            budget = 2.0 if exp < 6 else 0.0  # 10^6: one run each
            res = {tool: run_case(name, 10 ** exp, tool, budget) for tool in ("ours", "Triangle")}
            ok = all("error" not in r for r in res.values())
            for tool in ("ours", "Triangle"):
                r = res[tool]
                label = f"{name:>9} {'10^' + str(exp):>5} {tool:>8}"
                if "error" in r:
                    print(f"{label} failed: {r['error']}")
                    continue
                per_tool[tool][exp] = (r["time"], r["tris"])
                ratios = ""
                if tool == "ours" and ok:
                    theirs = res["Triangle"]
                    tr = (r["time"] / max(r["tris"], 1)) / (theirs["time"] / max(theirs["tris"], 1))
                    # Below a few MB the growth is mostly the allocators' own
                    # granularity: no ratio.
                    mr = (f"{r['extra_mb'] / theirs['extra_mb']:7.2f}" if theirs["extra_mb"] >= 4.0
                          else f"{'-':>7}")
                    ratios = f" {tr:7.2f} {mr}"
                print(f"{label} {r['time']:8.4f} {r['tris']:8d} {1e6 * r['time'] / max(r['tris'], 1):7.3f} "
                      f"{r['extra_mb']:8.1f} {r['min_angle']:7.3f} {r['below1']:6d} {r['long']:6.2%}{ratios}")
            sys.stdout.flush()
        for tool, runs in per_tool.items():
            if 4 in runs and 6 in runs:
                (t4, n4), (t6, n6) = runs[4], runs[6]
                growth.append((name, tool, math.log(t6 / t4) / math.log(n6 / n4)))
    if growth:
        print()
        print("growth of the time from 10^4 to 10^6 triangles, as n^k (target k <= 1.15); "
              f"load average {os.getloadavg()[0]:.1f} at the end")
        for name, tool, k in growth:
            print(f"{name:>9} {tool:>8} k = {k:.2f}")
    sys.stdout.flush()


BATCH_SCRIPT = r"""
import sys, time
sys.path.insert(0, {here!r})
import face as bench
import tarnwick_mesher as tm
n = int(sys.argv[1])
tm.set_thread_count(n)
faces = bench.mixed_faces(tm)
best = float("inf")
for _ in range(3):
    t0 = time.perf_counter()
    out = tm.mesh_faces_parallel(faces)
    best = min(best, time.perf_counter() - t0)
print(best, sum(len(o.triangles) for o in out))
"""


def mixed_faces(tm, count=1000):
    """Rectangles of several sizes and aspect ratios, a third with a hole,
    in fine mode (targets giving about 50 to 1,500 triangles) and a few
    coarse ones."""
    faces = []
    for k in range(count):
        w = 1.0 + (k * 7 % 11) * 0.3
        h = 0.5 + (k * 5 % 7) * 0.25
        t = 0.06 + (k * 3 % 13) * 0.02
        corners = [(0.0, 0.0), (w, 0.0), (w, h), (0.0, h)]
        holes = []
        if k % 3 == 1:
            s = min(w, h) / 3
            holes.append([(w / 2 - s / 2, h / 2 - s / 2), (w / 2 - s / 2, h / 2 + s / 2),
                          (w / 2 + s / 2, h / 2 + s / 2), (w / 2 + s / 2, h / 2 - s / 2)])
        mode = "coarse" if k % 10 == 9 else ("fine", t)

        def edges(c):
            return [tm.EdgeInput(j, side, False) for j, side in enumerate(discretize(c, t))]

        faces.append(tm.FaceInput(k, edges(corners), [edges(hh) for hh in holes], True, mode))
    return faces


def batch():
    script = BATCH_SCRIPT.format(here=HERE)
    counts = sorted({1, 2, 4, os.cpu_count() or 1})
    print()
    print("mesh_faces_parallel on 1,000 mixed faces (best of 3, one process per thread count; "
          f"{os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f} before the run)")
    head = f"{'threads':>7} {'time s':>9} {'speed-up':>9} {'/threads':>9} {'tris':>9}"
    print(head)
    print("-" * len(head))
    base = None
    for n in counts:
        res = subprocess.run([sys.executable, "-c", script, str(n)], capture_output=True,
                             text=True, check=True)
        secs, tris = res.stdout.split()
        secs = float(secs)
        base = base or secs
        print(f"{n:7d} {secs:9.4f} {base / secs:9.2f} {base / secs / n:9.2f} {int(tris):9d}")
        sys.stdout.flush()
    import tarnwick_mesher as tm
    smallest, below = 180.0, 0
    for out in tm.mesh_faces_parallel(mixed_faces(tm)):
        if len(out.triangles):
            a = smallest_angles(list(out.boundary_uv_vertices) + list(out.interior_uv_vertices), out.triangles)
            smallest, below = min(smallest, float(a.min())), below + int((a < 1.0).sum())
    print(f"smallest angle over the batch {smallest:.4f} degrees, {below} triangles with an angle below 1 degree")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--min-exp", type=int, default=3)
    ap.add_argument("--max-exp", type=int, default=6)
    ap.add_argument("--faces", default=",".join(FACES), help="comma-separated, of: " + ", ".join(FACES))
    ap.add_argument("--skip-batch", action="store_true")
    ap.add_argument("--dump", metavar="FILE",
                    help="only write the first face of --faces at 10^(--max-exp) triangles to FILE, "
                         "for bench/cpp/face_bench -f FILE")
    args = ap.parse_args()
    if args.dump:
        dump_face(args.faces.split(",")[0], 10 ** args.max_exp, args.dump)
        return
    ensure("triangle", "triangle==20250106")
    names = [f for f in args.faces.split(",") if f]
    for f in names:
        if f not in FACES:
            sys.exit(f"unknown face {f!r}; known: {', '.join(FACES)}")
    single_faces(names, args.min_exp, args.max_exp)
    if not args.skip_batch:
        batch()


if __name__ == "__main__":
    main()
