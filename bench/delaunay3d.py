"""3-D Delaunay construction against TetGen and scipy (Qhull).

    python bench/delaunay3d.py [--repeat R] [--skip-1e6] [--build-dir DIR]

Times, single-threaded and in one run, the tetrahedralization of
  - 10^5 uniform random points in the unit cube,
  - 10^6 uniform random points in the unit cube,
  - the 100 x 100 x 100 integer grid (a heavily degenerate input),
with our Delaunay3D construction (the C++ driver bench/cpp/delaunay3d_bench,
built here with -DTW_BUILD_BENCH=ON, never installed), TetGen (PyPI `tetgen`,
point-set mode: no facets, no quality refinement) and scipy.spatial.Delaunay.

Our time is the construction alone, measured inside the driver. TetGen's and
scipy's are the wall time of their Python calls, which include copying the
arrays in and out (small next to the construction). Each figure is the best
of R runs. Ratios: ours / TetGen (at most 1.0 = we are at least as fast) and
scipy / ours (how many times faster than scipy).
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

from _common import best_of, ensure

os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def build_driver(build_dir):
    subprocess.check_call(
        ["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja", "-DTW_BUILD_MODULE=OFF",
         "-DTW_BUILD_TESTS=OFF", "-DTW_BUILD_BENCH=ON", "-DCMAKE_BUILD_TYPE=Release",
         f"-DPython_EXECUTABLE={sys.executable}"],
        stdout=subprocess.DEVNULL)
    subprocess.check_call(["cmake", "--build", build_dir, "--target", "delaunay3d_bench"],
                          stdout=subprocess.DEVNULL)
    return os.path.join(build_dir, "delaunay3d_bench")


def run_ours(driver, points, repeat, tmpdir):
    path = os.path.join(tmpdir, "points.bin")
    points.astype("<f8").tofile(path)
    env = dict(os.environ)
    libdir = os.path.join(sys.prefix, "lib")  # the oneTBB runtime of the tbb wheel
    env["LD_LIBRARY_PATH"] = libdir + (":" + env["LD_LIBRARY_PATH"] if env.get("LD_LIBRARY_PATH") else "")
    out = subprocess.check_output([driver, path, str(repeat)], env=env, text=True).split()
    return float(out[0]), int(out[1])


def run_tetgen(points, repeat):
    import numpy as np
    import tetgen

    def once():
        # Point-set mode: the single face is ignored without the PLC switch.
        tg = tetgen.TetGen(points, np.array([[0, 1, 2]], dtype=np.int32))
        return tg.tetrahedralize(plc=False, quality=False, nofacewritten=True)

    t, out = best_of(once, repeat)
    return t, len(out[1])


def run_scipy(points, repeat):
    from scipy.spatial import Delaunay

    t, tri = best_of(lambda: Delaunay(points), repeat)
    return t, len(tri.simplices)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--skip-1e6", action="store_true", help="leave out the 10^6 random case")
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build", "bench"))
    args = ap.parse_args()

    ensure("numpy", "numpy==2.4.6")
    ensure("scipy", "scipy==1.17.1")
    ensure("tetgen", "tetgen==0.8.4")
    import numpy as np

    driver = build_driver(args.build_dir)
    rng = np.random.default_rng(20240601)
    g = np.arange(100, dtype=np.float64)
    gx, gy, gz = np.meshgrid(g, g, g, indexing="ij")
    cases = [("uniform 1e5", rng.random((100_000, 3)))]
    if not args.skip_1e6:
        cases.append(("uniform 1e6", rng.random((1_000_000, 3))))
    cases.append(("grid 100^3", np.stack([gx.ravel(), gy.ravel(), gz.ravel()], axis=1)))

    print(f"{'case':<12} {'points':>8} {'ours s':>8} {'tetgen s':>9} {'scipy s':>8} "
          f"{'ours/tetgen':>11} {'scipy/ours':>10}   tets (ours, tetgen, scipy)")
    with tempfile.TemporaryDirectory() as tmpdir:
        for name, pts in cases:
            pts = np.ascontiguousarray(pts)
            t_ours, n_ours = run_ours(driver, pts, args.repeat, tmpdir)
            t_tg, n_tg = run_tetgen(pts, args.repeat)
            t_sp, n_sp = run_scipy(pts, args.repeat)
            print(f"{name:<12} {len(pts):>8} {t_ours:>8.3f} {t_tg:>9.3f} {t_sp:>8.3f} "
                  f"{t_ours / t_tg:>11.2f} {t_sp / t_ours:>10.1f}   {n_ours}, {n_tg}, {n_sp}",
                  flush=True)


if __name__ == "__main__":
    main()
