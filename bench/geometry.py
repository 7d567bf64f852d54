"""Geometry batch evaluation against scipy's B-spline evaluation.

    python bench/geometry.py [--points N] [--repeat R]

Times `eval_surfaces_batch` (bicubic B-spline surface) and `eval_pcurves_batch`
(cubic 2-D B-spline curve) on N parameter points (default 10^6), next to
scipy.interpolate.NdBSpline and BSpline on the same spline and points, in one
run. The worker pool can be sized once per process, so each thread count runs
in its own child process (1 thread, then every logical processor).

Each function is timed on two batch shapes: the whole point set as one item
(an item's points are evaluated in order by one task, so the thread count
cannot help) and the same points split into 64 items (one task per item).
Times include argument conversion and building the Python results: an (n, 3)
NumPy array per surface, and nested [u, v] lists for pcurves, as the module
returns them. scipy returns NumPy arrays and evaluates on one thread.
Ratios are scipy time / tarnwick time (above 1 = tarnwick faster).
"""

import argparse
import json
import os
import subprocess
import sys
import time

from _common import best_of, ensure


def clamped_knots(rng, n, p):
    import numpy as np

    interior = np.sort(rng.uniform(0.0, 1.0, n - p - 1))
    return np.concatenate([np.zeros(p + 1), interior, np.ones(p + 1)])


def child(threads, n_points, repeat):
    import numpy as np
    from scipy.interpolate import BSpline, NdBSpline

    import tarnwick_mesher as tm

    tm.set_thread_count(threads)
    rng = np.random.default_rng(2024)
    items = 64

    # Bicubic surface, 20 x 20 poles.
    p = q = 3
    nu = nv = 20
    uk, vk = clamped_knots(rng, nu, p), clamped_knots(rng, nv, q)
    poles = rng.uniform(-1.0, 1.0, (nu, nv, 3))
    surface = ("bspline", [p, q, nu, nv], uk.tolist(), vk.tolist(), poles.ravel().tolist(), [], None)
    uvs = rng.uniform(0.0, 1.0, (n_points, 2))
    split_uvs = np.array_split(uvs, items)

    # Cubic 2-D pcurve, 50 poles.
    n = 50
    ck = clamped_knots(rng, n, 3)
    cpoles = rng.uniform(-1.0, 1.0, (n, 2))
    pcurve = ("bspline", [3.0], ck.tolist(), cpoles.ravel().tolist(), [])
    ts = rng.uniform(0.0, 1.0, n_points)
    split_ts = np.array_split(ts, items)

    res = {}
    nd = NdBSpline((uk, vk), poles, (p, q))
    res["scipy_surface"], ref_s = best_of(lambda: nd(uvs), repeat)
    bs = BSpline(ck, cpoles, 3)
    res["scipy_pcurve"], ref_c = best_of(lambda: bs(ts), repeat)

    res["tw_surface_1item"], got_s = best_of(lambda: tm.eval_surfaces_batch([surface], [uvs]), repeat)
    res["tw_surface_64items"], _ = best_of(lambda: tm.eval_surfaces_batch([surface] * items, split_uvs), repeat)
    res["tw_pcurve_1item"], got_c = best_of(lambda: tm.eval_pcurves_batch([pcurve], [ts]), repeat)
    res["tw_pcurve_64items"], _ = best_of(lambda: tm.eval_pcurves_batch([pcurve] * items, split_ts), repeat)

    # The same call on a line: no B-spline work, so this is what converting
    # the parameters and building the nested [u, v] lists cost by themselves.
    line = ("line", [0.0, 0.0], [1.0, 1.0], [], [])
    res["tw_pcurve_overhead"], _ = best_of(lambda: tm.eval_pcurves_batch([line], [ts]), repeat)

    res["max_diff_surface"] = float(np.max(np.abs(got_s[0] - ref_s)))
    res["max_diff_pcurve"] = float(np.max(np.abs(np.asarray(got_c[0]) - ref_c)))
    print(json.dumps(res))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--points", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--child", type=int, default=None, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child is not None:
        child(args.child, args.points, args.repeat)
        return

    ensure("numpy", "numpy==2.4.6")
    ensure("scipy", "scipy==1.17.1")
    all_threads = os.cpu_count() or 1
    rows = {}
    for threads in sorted({1, all_threads}):
        out = subprocess.run(
            [sys.executable, __file__, "--child", str(threads), "--points", str(args.points), "--repeat", str(args.repeat)],
            check=True,
            capture_output=True,
            text=True,
        )
        rows[threads] = json.loads(out.stdout.strip().splitlines()[-1])

    print(f"{args.points} parameter points, best of {args.repeat}; ratio = scipy / tarnwick (>1: tarnwick faster)")
    print(f"{'case':<34}{'threads':>8}{'tarnwick s':>12}{'scipy s':>10}{'ratio':>8}")
    for threads, r in rows.items():
        for fn, ref in (("surface", "scipy_surface"), ("pcurve", "scipy_pcurve")):
            for shape in ("1item", "64items"):
                tw = r[f"tw_{fn}_{shape}"]
                name = f"eval_{fn}s_batch ({shape.replace('items', ' items').replace('1item', '1 item')})"
                print(f"{name:<34}{threads:>8}{tw:>12.4f}{r[ref]:>10.4f}{r[ref] / tw:>8.2f}")
    for threads, r in rows.items():
        print(f"eval_pcurves_batch on a line (conversion + result lists only), {threads} threads: "
              f"{r['tw_pcurve_overhead']:.4f} s")
    r = rows[max(rows)]
    print(f"max |tarnwick - scipy|: surface {r['max_diff_surface']:.2e}, pcurve {r['max_diff_pcurve']:.2e}")


if __name__ == "__main__":
    main()
