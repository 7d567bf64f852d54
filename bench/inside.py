"""Inside test: three-ray parity over our triangle hierarchy vs trimesh's `contains`.

Classifies 10^6 random points against a closed torus of 10^5 triangles, both
ways, in one run, and prints the times, the ratio and how often the answers
agree (with each other and with the exact torus inequality away from the
surface). Installs trimesh and rtree into the running interpreter when they
are missing, and builds the C++ driver in build/bench.

    .venv/bin/python bench/inside.py [--points N]
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from _common import ensure

ROOT = Path(__file__).resolve().parent.parent


def build_driver() -> Path:
    build = ROOT / "build" / "bench"
    subprocess.check_call(
        ["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja", "-DTW_BUILD_MODULE=OFF",
         "-DTW_BUILD_BENCH=ON", "-DCMAKE_BUILD_TYPE=Release", f"-DPython_EXECUTABLE={sys.executable}"],
        stdout=subprocess.DEVNULL)
    subprocess.check_call(["cmake", "--build", str(build), "--target", "inside_parity"],
                          stdout=subprocess.DEVNULL)
    return build / "inside_parity"


def torus(n_major: int, n_minor: int, big_r: float = 1.0, small_r: float = 0.35):
    """Closed torus: n_major * n_minor * 2 triangles, outward winding."""
    u = np.arange(n_major) * (2 * np.pi / n_major)
    v = np.arange(n_minor) * (2 * np.pi / n_minor)
    uu, vv = np.meshgrid(u, v, indexing="ij")
    x = (big_r + small_r * np.cos(vv)) * np.cos(uu)
    y = (big_r + small_r * np.cos(vv)) * np.sin(uu)
    z = small_r * np.sin(vv)
    verts = np.stack([x, y, z], axis=-1).reshape(-1, 3)
    i, j = np.meshgrid(np.arange(n_major), np.arange(n_minor), indexing="ij")
    a = i * n_minor + j
    b = ((i + 1) % n_major) * n_minor + j
    c = ((i + 1) % n_major) * n_minor + (j + 1) % n_minor
    d = i * n_minor + (j + 1) % n_minor
    faces = np.concatenate([np.stack([a, b, c], -1).reshape(-1, 3), np.stack([a, c, d], -1).reshape(-1, 3)])
    return verts, faces


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--points", type=int, default=1_000_000)
    # trimesh's ray engine holds every ray-box candidate pair at once (about
    # 3 GB per 5000 points on this mesh), so it is fed in chunks.
    ap.add_argument("--chunk", type=int, default=5000)
    args = ap.parse_args()

    ensure("trimesh", "trimesh==5.2.5")
    ensure("rtree", "rtree==1.4.1")
    import trimesh  # noqa: E402

    driver = build_driver()
    big_r, small_r = 1.0, 0.35
    verts, faces = torus(250, 200, big_r, small_r)
    rng = np.random.default_rng(12345)
    lo = np.array([-1.45, -1.45, -0.45])
    hi = -lo
    pts = rng.uniform(lo, hi, size=(args.points, 3))
    print(f"mesh: {len(faces)} triangles (torus R={big_r} r={small_r}); points: {len(pts)}")

    with tempfile.TemporaryDirectory() as tmp:
        tri_path, pt_path, out_path = (os.path.join(tmp, n) for n in ("tris.bin", "pts.bin", "out.bin"))
        np.ascontiguousarray(verts[faces].reshape(-1, 9), dtype=np.float64).tofile(tri_path)
        np.ascontiguousarray(pts, dtype=np.float64).tofile(pt_path)
        t0 = time.perf_counter()
        res = subprocess.run([str(driver), tri_path, pt_path, out_path], check=True, capture_output=True,
                             text=True)
        ours_wall = time.perf_counter() - t0
        fields = dict(kv.split("=") for kv in res.stdout.split())
        ours = np.fromfile(out_path, dtype=np.uint8).astype(bool)

    build_s, seq_s, pool_s = (float(fields[k]) for k in ("build_s", "seq_s", "pool_s"))
    threads = int(fields["threads"])

    mesh = trimesh.Trimesh(vertices=verts, faces=faces, process=False)
    t0 = time.perf_counter()
    theirs = np.concatenate([np.asarray(mesh.contains(pts[i:i + args.chunk]), dtype=bool)
                             for i in range(0, len(pts), args.chunk)])
    trimesh_s = time.perf_counter() - t0

    # Exact torus inequality, judged only away from the faceted surface.
    rho = np.hypot(pts[:, 0], pts[:, 1])
    f = np.hypot(rho - big_r, pts[:, 2])
    clear = np.abs(f - small_r) > 2e-3
    exact = f < small_r

    print(f"ours   : build {build_s:.3f}s, classify {seq_s:.3f}s on 1 thread, "
          f"{pool_s:.3f}s on {threads} threads (driver wall {ours_wall:.2f}s incl. I/O)")
    print(f"trimesh {trimesh.__version__}: contains {trimesh_s:.3f}s in chunks of {args.chunk} "
          f"(ray engine: {type(mesh.ray).__module__})")
    print(f"ratio trimesh/ours: {trimesh_s / (build_s + seq_s):.1f}x (1 thread, build included), "
          f"{trimesh_s / (build_s + pool_s):.1f}x ({threads} threads)")
    print(f"inside: ours {ours.sum()}, trimesh {theirs.sum()}; answers agree on "
          f"{(ours == theirs).mean() * 100:.4f}% of points ({(ours != theirs).sum()} differ)")
    print(f"vs exact torus away from the surface ({clear.sum()} points): ours "
          f"{(ours[clear] == exact[clear]).mean() * 100:.4f}%, trimesh {(theirs[clear] == exact[clear]).mean() * 100:.4f}%")


if __name__ == "__main__":
    main()
