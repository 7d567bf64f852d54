#!/usr/bin/env python3
"""Face meshing benchmark, in one run:

  - fine-mode meshing of a polygon with holes at about 10^3, 10^4, 10^5 and
    10^6 output triangles, against Triangle (PyPI `triangle`, switches
    -pq20 -a<area> -Y: smallest angle 20 degrees, largest area that of the
    equilateral triangle of side `target`, no points added on the boundary).
    Both get the same wires, discretized to the target length. Printed per
    size and tool: time, triangle count, smallest angle, number of
    triangles with an angle below 1 degree, share of edges longer than
    1.4 x target; and the ratio of times per output triangle (ours /
    Triangle; the target is at most 2);
  - `mesh_faces_parallel` on 1,000 mixed faces at 1, 2, 4 and all threads,
    each thread count in its own process (the pool is set once per process):
    time and speed-up over one thread (the target is at least 0.7 x threads);
    then the smallest angle over all their triangles and how many have an
    angle below 1 degree.

Run: .venv/bin/python bench/face.py [--max-exp 6] [--skip-batch]
"""
import argparse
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


def triangle_input(t):
    """The same wires as `face_input`, as a planar straight-line graph."""
    outer, holes = polygon_with_holes(t)
    verts, segs, hole_pts = [], [], []
    for k, corners in enumerate([outer] + holes):
        loop = [p for side in discretize(corners, t) for p in side[:-1]]
        start = len(verts)
        verts.extend(loop)
        segs.extend([start + i, start + (i + 1) % len(loop)] for i in range(len(loop)))
        if k > 0:
            xs = [p[0] for p in corners]
            ys = [p[1] for p in corners]
            hole_pts.append([(min(xs) + max(xs)) / 2, (min(ys) + max(ys)) / 2])
    return dict(vertices=np.array(verts, float), segments=np.array(segs, np.int32),
                holes=np.array(hole_pts, float))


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


def best_time(f, budget):
    """Best of up to 5 runs, stopping once `budget` seconds are spent."""
    best, spent, out = float("inf"), 0.0, None
    for _ in range(5):
        t0 = time.perf_counter()
        out = f()
        dt = time.perf_counter() - t0
        best = min(best, dt)
        spent += dt
        if spent > budget:
            break
    return best, out


def single_faces(max_exp):
    import triangle

    import tarnwick_mesher as tm

    print("fine-mode polygon with holes (4 x 3 rectangle, 3 holes), "
          "ours = mesh_face, Triangle = -pq20 -a<area> -Y")
    head = (f"{'target':>9} {'tool':>8} {'time s':>9} {'tris':>9} {'min angle':>9} {'<1 deg':>7} "
            f"{'>1.4t':>7} {'ratio/tri':>9}")
    print(head)
    print("-" * len(head))
    for exp in range(3, max_exp + 1):
        t = target_for(10 ** exp)
        face = face_input(tm, t)
        ours_time, out = best_time(lambda: tm.mesh_face(face), 2.0)
        verts = list(out.boundary_uv_vertices) + list(out.interior_uv_vertices)
        ours = stats(verts, out.triangles, t)
        pslg = triangle_input(t)
        switches = f"pq20a{EQUILATERAL * t * t:.15f}YQ"
        tri_time, res = best_time(lambda: triangle.triangulate(pslg, switches), 2.0)
        theirs = stats(res["vertices"], res["triangles"], t)
        ratio = (ours_time / max(ours[0], 1)) / (tri_time / max(theirs[0], 1))
        print(f"{t:9.5f} {'ours':>8} {ours_time:9.4f} {ours[0]:9d} {ours[1]:9.4f} {ours[2]:7d} "
              f"{ours[3]:7.2%} {ratio:9.2f}")
        print(f"{'':9} {'Triangle':>8} {tri_time:9.4f} {theirs[0]:9d} {theirs[1]:9.4f} {theirs[2]:7d} "
              f"{theirs[3]:7.2%}")
        if ours[3] > 0.1:
            print(f"{'':9} note: ours stops short of the target here (refinement ends after "
                  "50,000 rounds), so its time covers fewer triangles")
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
    ap.add_argument("--max-exp", type=int, default=6)
    ap.add_argument("--skip-batch", action="store_true")
    args = ap.parse_args()
    ensure("triangle", "triangle==20250106")
    single_faces(args.max_exp)
    if not args.skip_batch:
        batch()


if __name__ == "__main__":
    main()
