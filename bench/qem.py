"""Quadric-error decimation against fast-simplification.

    python bench/qem.py [--scale S] [--repeat R]

On a few closed surfaces built with NumPy (an icosphere, a torus and a bumpy
sphere; S scales their triangle counts, default 1), `decimate_qem` runs with
a target edge length of four times the surface's median side, which stops it
near a quarter of the triangles; fast-simplification's `simplify` is then asked
for the same share of triangles. For each surface the script prints both
times (tarnwick's includes converting the NumPy input and building the result
lists; fast-simplification works on NumPy arrays), the ratio
fast-simplification time / tarnwick time (above 1 = tarnwick faster), the
output triangle counts and two quality figures of the output: the smallest
angle and the share of triangles whose quality
2 * sqrt(3) * |(B - A) x (C - A)| / (|AB|^2 + |BC|^2 + |CA|^2) is below 0.3,
the largest and the mean distance of the output vertices from the exact
surface (radial for the bumpy sphere), and the number of directed sides not matched by exactly
one reverse side (0 for a closed, manifold, consistently oriented output).
"""

import argparse
import math

from _common import best_of, ensure


def icosphere(level):
    import numpy as np

    t = (1.0 + 5.0**0.5) / 2.0
    v = np.array(
        [[-1, t, 0], [1, t, 0], [-1, -t, 0], [1, -t, 0], [0, -1, t], [0, 1, t],
         [0, -1, -t], [0, 1, -t], [t, 0, -1], [t, 0, 1], [-t, 0, -1], [-t, 0, 1]], dtype=float)
    f = np.array(
        [[0, 11, 5], [0, 5, 1], [0, 1, 7], [0, 7, 10], [0, 10, 11], [1, 5, 9], [5, 11, 4], [11, 10, 2],
         [10, 7, 6], [7, 1, 8], [3, 9, 4], [3, 4, 2], [3, 2, 6], [3, 6, 8], [3, 8, 9], [4, 9, 5],
         [2, 4, 11], [6, 2, 10], [8, 6, 7], [9, 8, 1]], dtype=np.int64)
    v /= np.linalg.norm(v, axis=1)[:, None]
    for _ in range(level):
        edges = np.sort(np.concatenate([f[:, [0, 1]], f[:, [1, 2]], f[:, [2, 0]]]), axis=1)
        uniq, inv = np.unique(edges, axis=0, return_inverse=True)
        inv = inv.reshape(-1)
        mid = v[uniq[:, 0]] + v[uniq[:, 1]]
        mid /= np.linalg.norm(mid, axis=1)[:, None]
        base = len(v)
        v = np.concatenate([v, mid])
        m = len(f)
        ab, bc, ca = inv[:m] + base, inv[m:2 * m] + base, inv[2 * m:] + base
        f = np.concatenate([
            np.stack([f[:, 0], ab, ca], 1), np.stack([f[:, 1], bc, ab], 1),
            np.stack([f[:, 2], ca, bc], 1), np.stack([ab, bc, ca], 1)])
    return v, f


def torus(n_major, n_minor, big=1.0, small=0.35):
    import numpy as np

    i, j = np.meshgrid(np.arange(n_major), np.arange(n_minor), indexing="ij")
    u, w = 2 * np.pi * i.ravel() / n_major, 2 * np.pi * j.ravel() / n_minor
    v = np.stack([(big + small * np.cos(w)) * np.cos(u), (big + small * np.cos(w)) * np.sin(u), small * np.sin(w)], 1)
    a = (i * n_minor + j).ravel()
    b = (((i + 1) % n_major) * n_minor + j).ravel()
    c = (((i + 1) % n_major) * n_minor + (j + 1) % n_minor).ravel()
    d = (i * n_minor + (j + 1) % n_minor).ravel()
    f = np.concatenate([np.stack([a, b, c], 1), np.stack([a, c, d], 1)]).astype(np.int64)
    return v, f


def bumpy(level):
    import numpy as np

    v, f = icosphere(level)
    x, y, z = v.T
    r = 1.0 + 0.08 * np.sin(7 * x) * np.sin(6 * y) * np.sin(5 * z)
    return v * r[:, None], f


def quality(v, f):
    """(smallest angle in degrees, share of triangles with quality below 0.3)."""
    import numpy as np

    v = np.asarray(v, dtype=float)
    f = np.asarray(f, dtype=np.int64).reshape(-1, 3)
    a, b, c = v[f[:, 0]], v[f[:, 1]], v[f[:, 2]]
    ab, bc, ca = b - a, c - b, a - c
    s = (ab * ab).sum(1) + (bc * bc).sum(1) + (ca * ca).sum(1)
    area2 = np.linalg.norm(np.cross(ab, -ca), axis=1)
    q = np.where(s < 1e-30, 0.0, 3.4641016151377544 * area2 / np.where(s < 1e-30, 1.0, s))

    def angle(p, r):
        cos = (p * r).sum(1) / np.maximum(np.linalg.norm(p, axis=1) * np.linalg.norm(r, axis=1), 1e-300)
        return np.degrees(np.arccos(np.clip(cos, -1.0, 1.0)))

    angles = np.concatenate([angle(ab, -ca), angle(bc, -ab), angle(ca, -bc)])
    return float(angles.min()), float((q < 0.3).mean())


def bad_sides(f):
    """Directed sides that are not matched by exactly one reverse side: 0 for a closed,
    manifold, consistently oriented surface."""
    import numpy as np

    f = np.asarray(f, dtype=np.int64).reshape(-1, 3)
    d = np.concatenate([f[:, [0, 1]], f[:, [1, 2]], f[:, [2, 0]]])
    fwd, fwd_n = np.unique(d, axis=0, return_counts=True)
    rev = {tuple(e): n for e, n in zip(fwd[:, ::-1].tolist(), fwd_n.tolist())}
    return int(sum(1 for e, n in zip(fwd.tolist(), fwd_n.tolist()) if n != 1 or rev.get(tuple(e)) != 1))


def median_side(v, f):
    import numpy as np

    a, b, c = v[f[:, 0]], v[f[:, 1]], v[f[:, 2]]
    return float(np.median(np.concatenate([np.linalg.norm(b - a, axis=1), np.linalg.norm(c - b, axis=1),
                                           np.linalg.norm(a - c, axis=1)])))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--scale", type=int, default=1, help="triangle counts times 4**(scale-1)")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    ensure("fast_simplification", "fast-simplification==0.2.0")
    import fast_simplification
    import numpy as np

    import tarnwick_mesher as tm

    k = max(args.scale, 1) - 1
    # Distances of the output vertices from the exact surface: (largest, mean).
    spread = lambda d: (float(d.max()), float(d.mean()))
    sphere_off = lambda w: spread(np.abs(np.linalg.norm(np.asarray(w), axis=1) - 1.0))

    def torus_off(w):
        w = np.asarray(w)
        ring = np.hypot(w[:, 0], w[:, 1]) - 1.0
        return spread(np.abs(np.hypot(ring, w[:, 2]) - 0.35))

    def bumpy_off(w):
        # Radial distance from the bumpy surface, which is a radius function of the direction.
        w = np.asarray(w)
        r = np.linalg.norm(w, axis=1)
        x, y, z = (w / r[:, None]).T
        return spread(np.abs(r - (1.0 + 0.08 * np.sin(7 * x) * np.sin(6 * y) * np.sin(5 * z))))

    surfaces = [
        ("icosphere", icosphere(6 + k), sphere_off),
        ("torus", torus(400 * 2**k, 140 * 2**k), torus_off),
        ("bumpy sphere", bumpy(6 + k), bumpy_off),
    ]
    print(f"{'surface':<13} {'in':>8} {'tarnwick':>9} {'fast-simp':>9} {'t tw':>8} {'t fs':>8} {'ratio':>6}"
          f"  {'min angle tw/fs':>16}  {'q<0.3 tw/fs':>14}  {'off max tw/fs':>17}  {'off mean tw/fs':>17}  {'bad sides tw/fs':>15}")
    for name, (v, f), off in surfaces:
        target_h = 4.0 * median_side(v, f)
        t_tw, (v_tw, f_tw) = best_of(lambda: tm.decimate_qem(v, f, target_h), args.repeat)
        reduction = 1.0 - len(f_tw) / len(f)
        t_fs, (v_fs, f_fs) = best_of(
            lambda: fast_simplification.simplify(v.astype(np.float64), f.astype(np.int64), target_reduction=reduction),
            args.repeat)
        a_tw, q_tw = quality(v_tw, f_tw)
        a_fs, q_fs = quality(v_fs, f_fs)
        (max_tw, mean_tw), (max_fs, mean_fs) = off(v_tw), off(v_fs)
        offs = f"{max_tw:8.2e}/{max_fs:8.2e}  {mean_tw:8.2e}/{mean_fs:8.2e}"
        sides = f"{bad_sides(f_tw)}/{bad_sides(f_fs)}"
        print(f"{name:<13} {len(f):>8,} {len(f_tw):>9,} {len(f_fs):>9,} {t_tw:8.3f} {t_fs:8.3f} {t_fs / t_tw:6.2f}"
              f"  {a_tw:7.2f}/{a_fs:7.2f}  {q_tw:6.3f}/{q_fs:6.3f}  {offs:>36}  {sides:>15}")


if __name__ == "__main__":
    main()
