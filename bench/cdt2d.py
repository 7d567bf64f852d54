#!/usr/bin/env python3
"""Side-by-side timing of our 2-D (constrained) Delaunay triangulation against
Triangle (PyPI `triangle`), in one run:

  - Delaunay triangulation of 10^5 and 10^6 uniform random points;
  - CDT of a 10^4-vertex polygon with holes (outer wire + 8 holes).

Our side is the C++ driver bench/cpp/cdt2d_bench.cpp (built here with
-DTW_BUILD_BENCH=ON), timed in its own process on points already in memory;
Triangle is called through its Python module on the same points, so its time
also holds the wrapper's conversion of the arrays in and out. Our side is shown
twice: the triangulation alone, and the triangulation plus copying the vertex
and triangle lists out (the result Triangle returns); the ratio uses the second.
Times are the best of several runs; ratio = ours (build + export) / Triangle.
Run: .venv/bin/python bench/cdt2d.py
"""
import math
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from _common import ensure

ROOT = Path(__file__).resolve().parents[1]
BUILD = ROOT / "build" / "bench"


def build_driver():
    py = sys.executable
    subprocess.check_call(
        ["cmake", "-S", str(ROOT), "-B", str(BUILD), "-G", "Ninja", "-DTW_BUILD_MODULE=OFF",
         "-DTW_BUILD_BENCH=ON", f"-DPython_EXECUTABLE={py}", "-DCMAKE_BUILD_TYPE=Release"],
        stdout=subprocess.DEVNULL)
    subprocess.check_call(["cmake", "--build", str(BUILD), "--target", "cdt2d_bench"],
                          stdout=subprocess.DEVNULL)
    return BUILD / "cdt2d_bench"


def polygon_with_holes(n_total, rng):
    """An outer star-shaped wire and 8 holes, n_total vertices in all."""
    n_outer = n_total // 2
    n_hole = (n_total - n_outer) // 8
    pts, segs = [], []

    def loop(cx, cy, r, n, wobble):
        start = len(pts)
        for i in range(n):
            th = 2 * math.pi * i / n
            rr = r * (1 + wobble * math.sin(7 * th) + 0.02 * rng.random())
            pts.append((cx + rr * math.cos(th), cy + rr * math.sin(th)))
        for i in range(n):
            segs.append((start + i, start + (i + 1) % n))

    loop(0.0, 0.0, 100.0, n_outer, 0.15)
    for k in range(8):
        th = 2 * math.pi * k / 8
        loop(50 * math.cos(th), 50 * math.sin(th), 12.0, n_hole, 0.1)
    return np.array(pts, dtype=np.float64), np.array(segs, dtype=np.int64)


def time_triangle(data, flags, repeats):
    import triangle
    best = math.inf
    out = None
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = triangle.triangulate(data, flags)
        best = min(best, time.perf_counter() - t0)
    return best, len(out["triangles"])


def time_ours(driver, pts, segs, repeats):
    with tempfile.TemporaryDirectory() as tmp:
        pf = os.path.join(tmp, "p.f64")
        np.ascontiguousarray(pts, dtype=np.float64).tofile(pf)
        sf = "-"
        if segs is not None:
            sf = os.path.join(tmp, "s.i64")
            np.ascontiguousarray(segs, dtype=np.int64).tofile(sf)
        out = subprocess.check_output([str(driver), pf, sf, str(repeats)], text=True).split()
    return float(out[0]), float(out[1]), int(out[3])


def main():
    ensure("triangle", "triangle==20250106")
    driver = build_driver()
    rng = np.random.default_rng(12345)
    import random
    prng = random.Random(7)
    rows = []
    for n, reps in ((10**5, 5), (10**6, 3)):
        pts = rng.random((n, 2))
        build, ours, nf = time_ours(driver, pts, None, reps)
        theirs, tf = time_triangle({"vertices": pts}, "Q", reps)
        rows.append((f"Delaunay, {n} uniform points", build, ours, theirs, nf, tf))
    pts, segs = polygon_with_holes(10**4, prng)
    build, ours, nf = time_ours(driver, pts, segs, 40)
    theirs, tf = time_triangle({"vertices": pts, "segments": segs}, "pcQ", 40)
    rows.append((f"CDT, {len(pts)}-vertex polygon with 8 holes", build, ours, theirs, nf, tf))
    print(f"{'case':44} {'ours build':>11} {'+ export':>10} {'Triangle':>10} {'ratio':>7}   faces (ours/Triangle)")
    for name, build, ours, theirs, nf, tf in rows:
        print(f"{name:44} {build:11.4f} {ours:10.4f} {theirs:10.4f} {ours / theirs:7.2f}   {nf}/{tf}")
    print("times in seconds, best of the runs")
    print("ours build: the C++ triangulation alone, in process, the points already in memory")
    print("+ export:   the same plus copying the vertex and triangle lists out into flat arrays")
    print("Triangle:   one Python call of triangle.triangulate, including its conversion of the numpy arrays")
    print("            in and out, which ours does not have (its output copy is like our export)")
    print("ratio:      ours (build + export) / Triangle")


if __name__ == "__main__":
    main()
