"""Vertex welding against trimesh, and per-solid finalization at 1 and all threads.

    python bench/repair.py [--vertices N] [--solids S] [--repeat R]

1. `merge_vertices` on a triangle soup of N vertices (default 10^6: every
   triangle of a wavy grid surface with its own three corners, as a mesh read
   from STL arrives), given as Python lists and as NumPy arrays, next to
   trimesh's `Trimesh.merge_vertices` on the same soup. Times include argument
   conversion and building the Python results (lists of [x, y, z] and [i, j, k]
   lists, as the module returns them); trimesh works on NumPy arrays in place.
   Ratios are trimesh time / tarnwick time (above 1 = tarnwick faster).
2. `finalize_surface_buckets` on a synthetic assembly of S solids (default
   5,000): each solid a box whose six faces are meshed as grids of different
   densities, so that every shared edge carries T-junctions, every face holding
   its own copies of its vertices (one bucket per face). The worker pool can be
   sized once per process, so each thread count runs in its own child process
   (1 thread, then every logical processor); the results must be identical.
"""

import argparse
import hashlib
import json
import os
import subprocess
import sys
import time

from _common import best_of, ensure


def triangle_soup(n_vertices):
    import numpy as np

    n_tris = n_vertices // 3
    side = int((n_tris / 2) ** 0.5) + 2
    u, v = np.meshgrid(np.linspace(0.0, 1.0, side), np.linspace(0.0, 1.0, side), indexing="ij")
    grid = np.stack([u.ravel(), v.ravel(), 0.1 * np.sin(3.0 * u.ravel()) * np.cos(2.0 * v.ravel())], axis=1)
    idx = np.arange(side * side).reshape(side, side)
    a, b, c, d = idx[:-1, :-1].ravel(), idx[1:, :-1].ravel(), idx[1:, 1:].ravel(), idx[:-1, 1:].ravel()
    tris = np.concatenate([np.stack([a, b, c], 1), np.stack([a, c, d], 1)])[:n_tris]
    vertices = np.ascontiguousarray(grid[tris.reshape(-1)])
    faces = np.arange(len(vertices), dtype=np.int64).reshape(-1, 3)
    return vertices, faces


def best_of_fresh(fn, repeat):
    """(best wall time over `repeat` calls, result of the last call), each
    call's result released before the next call's clock starts: a time holds
    the call's conversion, work and result building, not the freeing of the
    previous result (which the trimesh line does not time either)."""
    best, out = float("inf"), None
    for _ in range(repeat):
        out = None
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def bench_merge(n_vertices, repeat):
    import numpy as np
    import trimesh

    import tarnwick_mesher as tm

    vertices, faces = triangle_soup(n_vertices)
    v_list, f_list = vertices.tolist(), faces.tolist()

    def run_trimesh():
        mesh = trimesh.Trimesh(vertices.copy(), faces.copy(), process=False)
        t0 = time.perf_counter()
        mesh.merge_vertices()
        return time.perf_counter() - t0, mesh

    t_trimesh, mesh = min((run_trimesh() for _ in range(repeat)), key=lambda r: r[0])
    t_numpy, out_numpy = best_of_fresh(lambda: tm.merge_vertices(vertices, faces), repeat)
    t_lists, out_lists = best_of_fresh(lambda: tm.merge_vertices(v_list, f_list), repeat)
    assert out_lists == out_numpy
    nv, nt = out_numpy
    print(f"merge_vertices: soup of {len(vertices):,} vertices, {len(faces):,} triangles")
    print(f"  welded to {len(nv):,} vertices, {len(nt):,} triangles (trimesh: {len(mesh.vertices):,}, "
          f"{len(mesh.faces):,})")
    print(f"  trimesh Trimesh.merge_vertices     {t_trimesh * 1e3:8.1f} ms")
    print(f"  tarnwick merge_vertices, NumPy in  {t_numpy * 1e3:8.1f} ms   x{t_trimesh / t_numpy:5.2f}")
    print(f"  tarnwick merge_vertices, lists in  {t_lists * 1e3:8.1f} ms   x{t_trimesh / t_lists:5.2f}")
    return {"trimesh": t_trimesh, "numpy": t_numpy, "lists": t_lists}


def face_grid(n, corner, du, dv):
    """Vertices and triangles of an n x n grid over the parallelogram
    corner + s*du + t*dv (counter-clockwise seen along du x dv)."""
    import numpy as np

    s, t = np.meshgrid(np.linspace(0.0, 1.0, n + 1), np.linspace(0.0, 1.0, n + 1), indexing="ij")
    pts = corner + s.reshape(-1, 1) * du + t.reshape(-1, 1) * dv
    idx = np.arange((n + 1) * (n + 1)).reshape(n + 1, n + 1)
    a, b, c, d = idx[:-1, :-1].ravel(), idx[1:, :-1].ravel(), idx[1:, 1:].ravel(), idx[:-1, 1:].ravel()
    tris = np.concatenate([np.stack([a, b, c], 1), np.stack([a, c, d], 1)])
    return pts, tris


def assembly(n_solids):
    """Boxes on a lattice, six faces each meshed at its own density."""
    import numpy as np

    e = np.eye(3)
    # (corner, du, dv) of the six faces of the unit cube, outward normals.
    sides = [
        (np.zeros(3), e[1], e[0]), (e[2], e[0], e[1]),
        (np.zeros(3), e[0], e[2]), (e[1], e[2], e[0]),
        (np.zeros(3), e[2], e[1]), (e[0], e[1], e[2]),
    ]
    densities = [4, 5, 6, 7, 8, 9]
    templates = {}
    vertices, buckets, solids = [], [], []
    n_v = 0
    side = int(round(n_solids ** (1 / 3))) + 1
    for s in range(n_solids):
        offset = 2.0 * np.array([s % side, (s // side) % side, s // (side * side)], dtype=float)
        ids = []
        for f, (corner, du, dv) in enumerate(sides):
            n = densities[(s + 2 * f) % len(densities)]
            key = (f, n)
            if key not in templates:
                templates[key] = face_grid(n, corner, du, dv)
            pts, tris = templates[key]
            vertices.append(pts + offset)
            ids.append(len(buckets))
            buckets.append(tris + n_v)
            n_v += len(pts)
        solids.append(ids)
    return np.concatenate(vertices), buckets, solids


def child(threads, n_solids, repeat):
    import tarnwick_mesher as tm

    tm.set_thread_count(threads)
    vertices, buckets, solids = assembly(n_solids)
    t, out = best_of(lambda: tm.finalize_surface_buckets(vertices, buckets, solids), repeat)
    merged, per_solid = out
    n_in = sum(len(b) for b in buckets)
    n_out = sum(len(b) for solid in per_solid for b in solid)
    digest = hashlib.sha256(repr(out).encode()).hexdigest()
    print(json.dumps({"threads": threads, "time": t, "vertices_in": len(vertices), "vertices_out": len(merged),
                      "tris_in": n_in, "tris_out": n_out, "digest": digest}))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vertices", type=int, default=1_000_000)
    ap.add_argument("--solids", type=int, default=5000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--child", type=int, default=0, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args.child, args.solids, args.repeat)
        return
    ensure("numpy", "numpy==2.4.6")
    ensure("trimesh", "trimesh==5.2.5")
    bench_merge(args.vertices, args.repeat)

    counts = [1]
    if (os.cpu_count() or 1) > 1:
        counts.append(os.cpu_count())
    rows = []
    for n in counts:
        run = subprocess.run([sys.executable, __file__, "--child", str(n), "--solids", str(args.solids),
                              "--repeat", str(args.repeat)], capture_output=True, text=True, check=True)
        rows.append(json.loads(run.stdout.strip().splitlines()[-1]))
    r0 = rows[0]
    print(f"finalize_surface_buckets: {args.solids:,} solids, {r0['vertices_in']:,} vertices "
          f"({r0['vertices_out']:,} welded), {r0['tris_in']:,} triangles in, {r0['tris_out']:,} out")
    for r in rows:
        print(f"  {r['threads']:3d} thread(s)  {r['time'] * 1e3:8.1f} ms   x{r0['time'] / r['time']:5.2f}")
    print(f"  results identical at every thread count: {len({r['digest'] for r in rows}) == 1}")


if __name__ == "__main__":
    main()
