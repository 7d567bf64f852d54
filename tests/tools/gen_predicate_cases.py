#!/usr/bin/env python3
"""Generate the exact-sign case table for the predicate tests.

Every case is a near-degenerate configuration (points on or next to a line,
plane, circle or sphere, perturbed by a few ulps, at small and large offsets);
its expected sign is computed with exact rational arithmetic (fractions).
Writes tests/cpp/base/predicate_cases.inc. Deterministic (fixed seed).
"""
import math
import random
from fractions import Fraction as F
from pathlib import Path

rng = random.Random(20261214)


def ulp_step(x, k):
    for _ in range(abs(k)):
        x = math.nextafter(x, math.inf if k > 0 else -math.inf)
    return x


def sign(v):
    return (v > 0) - (v < 0)


def det(m):
    n = len(m)
    if n == 1:
        return m[0][0]
    if n == 2:
        return m[0][0] * m[1][1] - m[0][1] * m[1][0]
    total = F(0)
    for j in range(n):
        if m[0][j] == 0:
            continue
        minor = [row[:j] + row[j + 1:] for row in m[1:]]
        total += (-1) ** j * m[0][j] * det(minor)
    return total


def orient2d(a, b, c):
    a, b, c = ([F(v) for v in p] for p in (a, b, c))
    return sign(det([[a[0] - c[0], a[1] - c[1]], [b[0] - c[0], b[1] - c[1]]]))


def orient3d(a, b, c, d):
    a, b, c, d = ([F(v) for v in p] for p in (a, b, c, d))
    return sign(det([[p[i] - d[i] for i in range(3)] for p in (a, b, c)]))


def incircle(a, b, c, d):
    a, b, c, d = ([F(v) for v in p] for p in (a, b, c, d))
    rows = []
    for p in (a, b, c):
        dx, dy = p[0] - d[0], p[1] - d[1]
        rows.append([dx, dy, dx * dx + dy * dy])
    return sign(det(rows))


def insphere(a, b, c, d, e):
    a, b, c, d, e = ([F(v) for v in p] for p in (a, b, c, d, e))
    rows = []
    for p in (a, b, c, d):
        dx, dy, dz = p[0] - e[0], p[1] - e[1], p[2] - e[2]
        rows.append([dx, dy, dz, dx * dx + dy * dy + dz * dz])
    return sign(det(rows))


def perturb(p, spread):
    # Zero coordinates stay: a step from zero gives a subnormal number, whose
    # products underflow, outside the predicates' exactness domain.
    return [ulp_step(v, rng.randint(-spread, spread)) if v != 0 else v for v in p]


def offsets():
    return [0.0, 1.0, 1e3, 2.0 ** 30 + 0.1, 1e6 + 0.3, -7.25e7, 1e-3]


cases = {"orient2d": [], "orient3d": [], "incircle": [], "insphere": []}

# --- orient2d: points on a line ------------------------------------------
for off in offsets():
    for _ in range(40):
        a = [rng.uniform(-1, 1) + off, rng.uniform(-1, 1) + off]
        b = [rng.uniform(-1, 1) + off, rng.uniform(-1, 1) + off]
        t = rng.choice([0.5, 2.0, -1.0, rng.uniform(-3, 3), 1.0 / 3.0])
        c = [a[0] + t * (b[0] - a[0]), a[1] + t * (b[1] - a[1])]
        c = perturb(c, rng.choice([0, 0, 1, 2]))
        cases["orient2d"].append((a, b, c))
# the classic grid next to the diagonal y = x
for i in range(16):
    for j in range(0, 16, 3):
        a = [ulp_step(0.5, i), ulp_step(0.5, j)]
        cases["orient2d"].append((a, [12.0, 12.0], [24.0, 24.0]))
# exactly collinear with rounded differences
for _ in range(30):
    base = rng.uniform(-1e6, 1e6)
    a = [base, base * 0.5]
    b = [base + 3.0, base * 0.5 + 1.5]
    c = [base + 6.0, base * 0.5 + 3.0]
    cases["orient2d"].append((a, b, perturb(c, rng.choice([0, 1]))))

# --- orient3d: points on a plane -------------------------------------------
for off in offsets():
    for _ in range(40):
        al, be, ga = rng.uniform(-2, 2), rng.uniform(-2, 2), rng.uniform(-1, 1)
        pts = []
        for _k in range(4):
            x, y = rng.uniform(-1, 1) + off, rng.uniform(-1, 1) + off
            pts.append([x, y, al * (x - off) + be * (y - off) + ga + off])
        pts[3] = perturb(pts[3], rng.choice([0, 0, 1, 2]))
        cases["orient3d"].append(tuple(pts))
for _ in range(30):
    # exactly coplanar lattice points at a large offset
    off = rng.choice([2.0 ** 40, 1e9 + 0.5, 3.0])
    pts = []
    for _k in range(4):
        x, y = rng.randint(-50, 50), rng.randint(-50, 50)
        pts.append([x + off, y + off, 2 * x - 3 * y + off])
    if rng.random() < 0.5:
        pts[3] = perturb(pts[3], 1)
    cases["orient3d"].append(tuple(pts))

# --- incircle: points on a circle ------------------------------------------
for off in offsets():
    for _ in range(40):
        cx, cy, r = off + rng.uniform(-1, 1), off + rng.uniform(-1, 1), rng.uniform(0.1, 2)
        pts = []
        for _k in range(4):
            th = rng.uniform(0, 2 * math.pi)
            pts.append([cx + r * math.cos(th), cy + r * math.sin(th)])
        pts[3] = perturb(pts[3], rng.choice([0, 0, 1, 3]))
        cases["incircle"].append(tuple(pts))
pyth = [(5, 0), (3, 4), (0, 5), (-4, 3), (-5, 0), (-3, -4), (4, -3), (0, -5)]
for _ in range(40):
    off = rng.choice([0.0, 1e8 + 0.5, 2.0 ** 35, -123456.75])
    sel = rng.sample(pyth, 4)
    s = rng.choice([1.0, 0.125, 3.0])
    pts = [[off + s * x, off + s * y] for x, y in sel]
    if rng.random() < 0.5:
        pts[3] = perturb(pts[3], rng.choice([1, 2]))
    cases["incircle"].append(tuple(pts))

# --- insphere: points on a sphere ------------------------------------------
for off in offsets():
    for _ in range(30):
        c = [off + rng.uniform(-1, 1) for _ in range(3)]
        r = rng.uniform(0.1, 2)
        pts = []
        for _k in range(5):
            u, v = rng.uniform(-1, 1), rng.uniform(0, 2 * math.pi)
            s = math.sqrt(1 - u * u)
            pts.append([c[0] + r * s * math.cos(v), c[1] + r * s * math.sin(v), c[2] + r * u])
        pts[4] = perturb(pts[4], rng.choice([0, 0, 1, 3]))
        cases["insphere"].append(tuple(pts))
sph = [(3, 0, 0), (0, 3, 0), (0, 0, 3), (2, 2, 1), (1, 2, 2), (2, 1, 2), (-2, 2, 1), (2, -1, -2),
       (-3, 0, 0), (0, -3, 0), (1, -2, 2), (-1, -2, -2)]
for _ in range(40):
    off = rng.choice([0.0, 1e7 + 0.25, 2.0 ** 33, -98765.5])
    sel = rng.sample(sph, 5)
    pts = [[off + x, off + y, off + z] for x, y, z in sel]
    if orient3d(*pts[:4]) == 0:
        continue
    if rng.random() < 0.5:
        pts[4] = perturb(pts[4], rng.choice([1, 2]))
    cases["insphere"].append(tuple(pts))

# --- exact degeneracies whose coordinate differences round ----------------
# Mixed magnitudes make the differences inexact, so only the exact stage can
# tell zero from nonzero.
def mixed():
    return rng.choice([1.0, -1.0]) * rng.uniform(1, 2) * 2.0 ** rng.randint(-30, 30)


for _ in range(25):
    pts = []
    for _k in range(4):
        x, y = mixed(), mixed()
        pts.append([x, y, 2.0 * x])  # all on the plane z = 2x
    if rng.random() < 0.5:
        pts[3] = perturb(pts[3], 1)
    cases["orient3d"].append(tuple(pts))
for _ in range(25):
    x, y = mixed(), mixed()
    pts = [[x, y], [-y, x], [-x, -y], [y, -x], [x, -y], [-x, y]]  # on x² + y² = r²
    sel = rng.sample(pts, 4)
    if orient2d(*sel[:3]) == 0:
        continue
    if rng.random() < 0.5:
        sel[3] = perturb(sel[3], 1)
    cases["incircle"].append(tuple(sel))
for _ in range(25):
    x, y, z = mixed(), mixed(), mixed()
    pts = [[x, y, z], [y, z, x], [z, x, y], [-x, y, z], [x, -y, z], [x, y, -z], [-y, z, -x]]
    sel = rng.sample(pts, 5)
    if orient3d(*sel[:4]) == 0:
        continue
    if rng.random() < 0.5:
        sel[4] = perturb(sel[4], 1)
    cases["insphere"].append(tuple(sel))

oracle = {"orient2d": orient2d, "orient3d": orient3d, "incircle": incircle, "insphere": insphere}

out = []
out.append("// Generated by tests/tools/gen_predicate_cases.py: near-degenerate inputs")
out.append("// with their exact signs (rational arithmetic). Do not edit by hand.")
for name, rows in cases.items():
    width = {"orient2d": 6, "orient3d": 12, "incircle": 8, "insphere": 15}[name]
    out.append(f"inline constexpr PredicateCase<{width}> {name.upper()}_CASES[] = {{")
    for pts in rows:
        flat = [v for p in pts for v in p]
        assert len(flat) == width
        s = oracle[name](*pts)
        out.append("    {{" + ", ".join(float(v).hex() for v in flat) + f"}}, {s}}},")
    out.append("};")
dest = Path(__file__).resolve().parents[1] / "cpp" / "base" / "predicate_cases.inc"
dest.write_text("\n".join(out) + "\n")
print("wrote", dest, {k: len(v) for k, v in cases.items()})
