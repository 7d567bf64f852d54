"""Tetrahedral meshes of the CAD test's OpenCascade solids, every surface mode.

    PYTHONPATH=build/dev python scripts/cad_volume_sweep.py [--modes coarse,adaptive,fine] [--sizes 1,0.5]

For each solid of tests/python/test_cad_pipeline.py (the offset loft left out,
as there) and each surface mode, the scene pipeline of examples/cad_pipeline.py
meshes its faces at 1/20 of its size; mesh_volume then fills that closed
surface at that target length times each of --sizes. Each line gives the time,
the tetrahedra, the share below 10 degrees and the faults found by
tests/python/closed_solids.check_mesh (positive tets, no coincident points,
inner faces on two tets, a closed manifold outer surface on the input with its
area, the enclosed volume): "{}" when the mesh is valid and conforming. A
surface that mesh_volume refuses (one that crosses itself) is reported as such.
"""

import argparse
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--modes", default="coarse,adaptive,fine")
    ap.add_argument("--sizes", default="1,0.5", help="factors of the surface's target length")
    args = ap.parse_args()

    import numpy as np
    import tarnwick_mesher as tm

    os.chdir(os.path.join(ROOT, "tests", "python"))
    import test_cad_pipeline as cad
    from closed_solids import check_mesh, share_below_10_degrees

    valid = total = 0
    for mode in args.modes.split(","):
        for name in cad.VOLUME_SOLIDS:
            if (name, mode) in cad.NOT_MESHABLE:
                continue
            r = cad.cp.mesh_solid(tm, cad.solid(name), mode, fraction=1 / 20)
            if (r["open_edges"], r["nonmanifold_edges"]) != (0, 0):
                print(f"{mode:8} {name:28} surface not closed", flush=True)
                continue
            for factor in (float(f) for f in args.sizes.split(",")):
                t0 = time.perf_counter()
                try:
                    out = tm.mesh_volume(tm.VolumeInput(r["vertices"], r["triangles"], r["target"] * factor))
                except ValueError as e:
                    print(f"{mode:8} {name:28} refused: {str(e)[:90]}", flush=True)
                    break
                secs = time.perf_counter() - t0
                points = np.vstack([np.asarray(r["vertices"], dtype=float),
                                    np.asarray(out.interior_vertices, dtype=float).reshape(-1, 3)])
                tets = np.asarray(out.tetrahedra, dtype=np.int64).reshape(-1, 4)
                faults = {k: v for k, v in check_mesh(r["vertices"], r["triangles"], out).items() if v}
                total += 1
                valid += not faults
                print(f"{mode:8} {name:28} L x {factor:<4g} {secs:6.2f} s {len(tets):8} tets "
                      f"{share_below_10_degrees(points, tets) * 100:6.2f} % below 10 deg  {faults}", flush=True)
    print(f"{valid} of {total} valid and conforming")


if __name__ == "__main__":
    main()
