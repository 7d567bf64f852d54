#!/usr/bin/env python3
"""Digests of `mesh_face` outputs on a varied set of faces, for showing that
work on the face mesher's speed leaves every output bit for bit unchanged.

Each line is `<sha256 prefix> <case name>`; the digest covers
num_boundary_vertices, every coordinate's bits of both vertex lists and every
triangle index, in order.

Run:  .venv/bin/python bench/face_digest.py [--big] [--random N] > before.txt   (unchanged build)
      .venv/bin/python bench/face_digest.py [--big] [--random N] --check before.txt
"""
import argparse
import hashlib
import math
import os
import random
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import face as bench  # noqa: E402


def digest(out):
    h = hashlib.sha256()
    h.update(struct.pack("<q", out.num_boundary_vertices))
    for lst in (out.boundary_uv_vertices, out.interior_uv_vertices):
        h.update(struct.pack("<q", len(lst)))
        for p in lst:
            h.update(struct.pack("<dd", p[0], p[1]))
    h.update(struct.pack("<q", len(out.triangles)))
    for t in out.triangles:
        h.update(struct.pack("<qqq", *t))
    return h.hexdigest()[:24]


def wire(tm, corners, t):
    """One edge per side, each cut into pieces of at most t (t <= 0: whole)."""
    edges = []
    n = len(corners)
    for i in range(n):
        a, b = corners[i], corners[(i + 1) % n]
        k = 1 if t <= 0 else max(1, math.ceil(math.hypot(b[0] - a[0], b[1] - a[1]) / t - 1e-9))
        pts = [[a[0] + (b[0] - a[0]) * j / k, a[1] + (b[1] - a[1]) * j / k] for j in range(k + 1)]
        edges.append(tm.EdgeInput(i, pts, False))
    return edges


def star(rng, cx, cy, r_lo, r_hi, k, clockwise=False):
    pts = []
    for i in range(k):
        a = 2 * math.pi * (i + 0.5 + rng.uniform(-0.3, 0.3)) / k
        r = rng.uniform(r_lo, r_hi)
        pts.append((cx + r * math.cos(a), cy + r * math.sin(a)))
    return pts[::-1] if clockwise else pts


def field(nu, nv, box, h, e=1.0, f=0.0, g=1.0, rng=None):
    u0, u1, v0, v1 = box
    n = nu * nv

    def arr(x, spread):
        if rng is None:
            return [x] * n
        return [x * (1 + rng.uniform(-spread, spread)) for _ in range(n)]

    return dict(nu=nu, nv=nv, u_min=u0, u_max=u1, v_min=v0, v_max=v1,
                target_h=arr(h, 0.6), metric_e=arr(e, 0.5),
                metric_f=[f + (rng.uniform(-0.2, 0.2) if rng else 0.0) for _ in range(n)],
                metric_g=arr(g, 0.5))


def cases(tm, big):
    out = []
    exps = [2, 3, 4, 5] + ([6] if big else [])
    for e in exps:
        t = bench.target_for(10 ** e)
        out.append((f"bench polygon fine 10^{e}", bench.face_input(tm, t)))
    t = bench.target_for(10 ** 3)
    out.append(("bench polygon coarse", bench.face_input(tm, t, mode="coarse")))
    out.append(("bench polygon fine, whole-ish wires",
                bench.face_input(tm, 0.5, mode=("fine", bench.target_for(3000)))))
    out.append(("bench polygon adaptive uniform",
                bench.face_input(tm, 0.1, mode=("adaptive", field(5, 4, (0, 4, 0, 3), 0.1)))))
    rng = random.Random(7)
    out.append(("bench polygon adaptive varied",
                bench.face_input(tm, 0.08, mode=("adaptive", field(6, 5, (-0.1, 4.1, -0.1, 3.1), 0.08, rng=rng)))))
    out.append(("bench polygon adaptive sheared",
                bench.face_input(tm, 0.1, mode=("adaptive", field(4, 4, (0, 4, 0, 3), 0.1, e=2.0, f=0.7, g=0.8)))))
    # Concave (L and comb) outer wires.
    L = [(0, 0), (3, 0), (3, 1), (1, 1), (1, 3), (0, 3)]
    out.append(("L fine 0.05", tm.FaceInput(1, wire(tm, L, 0.05), [], True, ("fine", 0.05))))
    out.append(("L fine 0.05 whole sides", tm.FaceInput(1, wire(tm, L, 0), [], True, ("fine", 0.05))))
    comb = [(0, 0), (5, 0), (5, 2)]
    for k in range(5, 0, -1):
        comb += [(k - 0.2, 2), (k - 0.2, 0.5), (k - 0.8, 0.5), (k - 0.8, 2)]
    comb += [(0, 2)]
    out.append(("comb fine 0.04", tm.FaceInput(2, wire(tm, comb, 0.04), [], True, ("fine", 0.04))))
    # Random stars with holes, every mode.
    for seed in range(12):
        rng = random.Random(seed)
        t = rng.uniform(0.02, 0.2)
        step = 0 if seed % 4 == 0 else t
        holes = [wire(tm, star(rng, -0.25 + 0.5 * h, 0.0, 0.08, 0.2, rng.randint(3, 9), h == 0), step)
                 for h in range(rng.randint(0, 2))]
        outer = wire(tm, star(rng, 0, 0, 0.6, 1.0, rng.randint(5, 30)), step)
        modes = [("fine", t), "coarse",
                 ("adaptive", field(5, 5, (-1.05, 1.05, -1.05, 1.05), t, rng=rng))]
        for m in modes:
            name = m if isinstance(m, str) else m[0]
            out.append((f"star {seed} {name}", tm.FaceInput(seed, outer, holes, True, m)))
    # Near-degenerate inputs.
    out.append(("thin sliver 1 x 1e-4", tm.FaceInput(3, wire(tm, [(0, 0), (1, 0), (1, 1e-4), (0, 1e-4)], 0.01), [], True, ("fine", 0.01))))
    out.append(("thin sliver whole", tm.FaceInput(3, wire(tm, [(0, 0), (1, 0), (1, 1e-6), (0, 1e-6)], 0), [], True, ("fine", 0.05))))
    out.append(("far offset square", tm.FaceInput(4, wire(tm, [(1e6, 1e6), (1e6 + 1, 1e6), (1e6 + 1, 1e6 + 1), (1e6, 1e6 + 1)], 0.05), [], True, ("fine", 0.05))))
    out.append(("tiny square", tm.FaceInput(4, wire(tm, [(0, 0), (1e-9, 0), (1e-9, 1e-9), (0, 1e-9)], 1e-10), [], True, ("fine", 1e-10))))
    out.append(("figure eight", tm.FaceInput(5, wire(tm, [(0, 0), (2, 1), (2, 0), (0, 1)], 0.05), [wire(tm, [(0.2, 0.3), (0.2, 0.7), (0.5, 0.7), (0.5, 0.3)], 0.05)], True, ("fine", 0.05))))
    out.append(("near collinear", tm.FaceInput(6, wire(tm, [(0, 0), (0.5, 1e-12), (1, 0), (1, 1), (0, 1)], 0), [], True, ("fine", 0.1))))
    out.append(("hole touching outer", tm.FaceInput(7, wire(tm, [(0, 0), (2, 0), (2, 2), (0, 2)], 0.1), [wire(tm, [(0, 0.5), (0, 1.5), (1, 1.5), (1, 0.5)], 0.1)], True, ("fine", 0.1))))
    out.append(("cocircular grid", tm.FaceInput(8, wire(tm, [(0, 0), (1, 0), (1, 1), (0, 1)], 0.125), [], True, ("fine", 0.125))))
    out.append(("min-angle only (big target)", tm.FaceInput(9, wire(tm, star(random.Random(99), 0, 0, 0.3, 1.0, 40), 0), [], True, ("fine", 100.0))))
    # A face that needs more than the round cap.
    out.append(("round cap", tm.FaceInput(10, wire(tm, [(0, 0), (10, 0), (10, 10), (0, 10)], 0.5), [], True, ("fine", 0.02))))
    return out


def random_cases(tm, count):
    """Random star faces with up to three holes: fine mode by length,
    adaptive mode, and fine mode driven mostly by the smallest angle; every
    fifth with whole sides, every seventh on a coarse grid (repeated
    heights, cocircular points)."""
    out = []
    for seed in range(count):
        rng = random.Random(1000 + seed)
        t = rng.uniform(0.01, 0.2)
        step = 0 if seed % 5 == 0 else t * rng.choice([0.5, 1.0, 2.0])
        k = rng.randint(3, 40)
        outer = star(rng, 0, 0, rng.uniform(0.2, 0.7), 1.0, k)
        if seed % 7 == 3:
            outer = [(round(x * 8) / 8, round(y * 8) / 8) for x, y in outer]
            outer = [p for i, p in enumerate(outer) if p != outer[i - 1]]
            if len(outer) < 3:
                continue
        holes = [wire(tm, star(rng, rng.uniform(-0.3, 0.3), rng.uniform(-0.3, 0.3), 0.03, 0.15,
                               rng.randint(3, 10), h % 2 == 0), step)
                 for h in range(rng.randint(0, 3))]
        m = seed % 3
        if m == 0:
            mode = ("fine", t)
        elif m == 1:
            mode = ("adaptive", field(rng.randint(2, 6), rng.randint(2, 6), (-1.05, 1.05, -1.05, 1.05), t, rng=rng))
        else:
            mode = ("fine", rng.uniform(0.3, 3.0))
        out.append((f"random {seed}", tm.FaceInput(seed, wire(tm, outer, step), holes, True, mode)))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--check", help="file with the expected lines")
    ap.add_argument("--big", action="store_true", help="also the 10^6 bench polygon")
    ap.add_argument("--random", type=int, default=0, metavar="N", help="also N random faces")
    args = ap.parse_args()
    import tarnwick_mesher as tm

    lines = []
    t0 = time.perf_counter()
    for name, face in cases(tm, args.big) + random_cases(tm, args.random):
        lines.append(f"{digest(tm.mesh_face(face))} {name}")
    if not args.check:
        print("\n".join(lines))
        print(f"# {time.perf_counter() - t0:.2f} s", file=sys.stderr)
        return
    sys.exit(check(args.check, lines, t0))


def check(path, lines, t0, keep=lambda line: True):
    """Compares `lines` with the expected lines in the file at `path` (those
    `keep` accepts), prints the differences and a summary; 1 on a
    difference, else 0."""
    want = [ln.rstrip("\n") for ln in open(path) if ln.strip() and not ln.startswith("#") and keep(ln)]
    bad = [(w, g) for w, g in zip(want, lines) if w != g]
    if len(want) != len(lines):
        bad.append((f"{len(want)} lines", f"{len(lines)} lines"))
    for w, g in bad:
        print(f"DIFF want {w}\n     got  {g}")
    print(f"{len(lines) - len(bad)}/{len(lines)} identical ({time.perf_counter() - t0:.2f} s)")
    return 1 if bad else 0

if __name__ == "__main__":
    main()
