"""Tetrahedral volume meshing against TetGen.

    python bench/volume.py [--repeat R] [--skip-1e6] [--cad]

Meshes, in one run and single-threaded, the closed solids of the volume
validity test (built with trimesh.creation and manifold3d at the same target
edge lengths) and icospheres whose meshes hold about 10^4, 10^5 and 10^6
tetrahedra, with our mesh_volume and with TetGen (PyPI `tetgen`, switches
pq1.5/10a<L^3/8.485>: quality bound 1.5, smallest dihedral 10 degrees, volume
bound that of a regular tetrahedron of edge L). For each solid it prints the
time (best of R calls), the tet count, the share of tets whose smallest
dihedral angle is below 10 degrees, the smallest dihedral angle, the share of our tets below 10 degrees that stand on a
needle triangle of the surface (a face no other tet uses whose smallest
angle is below 10 degrees), and whether
our mesh conforms (the cheap checks of the validity test: positive tets, no
coincident vertices, inner faces shared by two tets, closed manifold outer
faces). Ratios: time ours / TetGen and count ours / TetGen.

With --cad it also meshes the OpenCascade solids of the CAD pipeline test
(boxes with holes, fillets, tori, revolved and lofted B-splines, a tee read
back from STEP, ...): the closed surfaces the scene pipeline makes of them in
fine mode at 1/20 of their size, each filled at that same target length.

Our stderr progress lines are sent to /dev/null for the run.
"""

import argparse
import os
import sys
import time

from _common import ensure

os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))

SOLIDS = [
    ("box", 1.5),
    ("icosphere", 1.0),
    ("capsule", 0.8),
    ("cylinder", 1.0),
    ("annulus", 0.8),
    ("box_minus_cylinders", 2.0),
    ("union_of_boxes", 1.0),
    ("box_with_void", 1.0),
    ("nested_shells", 1.0),
    ("thin_plate", 0.5),
    ("bumpy_box", 0.5),
]


FACES = [(1, 2, 3), (0, 3, 2), (0, 1, 3), (0, 2, 1)]


def dihedral_stats(points, tets):
    """(share of tets with smallest dihedral below 10 degrees, smallest dihedral in degrees)."""
    from closed_solids import smallest_dihedrals

    deg = smallest_dihedrals(points, tets)
    return float((deg < 10.0).mean() * 100.0), float(deg.min())


def needle_share(points, tets):
    """Share of the tets below 10 degrees that stand on the surface (have a face
    no other tet uses) on a triangle whose smallest angle is below 10 degrees:
    such a tet keeps a small dihedral angle whatever is done inside, and the
    improvement leaves the surface's triangles as they are (or halves them)."""
    import numpy as np

    from closed_solids import smallest_dihedrals

    bad = smallest_dihedrals(points, tets) < 10.0
    if not bad.any():
        return 0.0
    f = np.sort(tets[:, FACES].reshape(-1, 3), axis=1)
    _, inv, cnt = np.unique(f, axis=0, return_inverse=True, return_counts=True)
    outer = (cnt[inv.reshape(-1)] == 1).reshape(-1, 4)
    q = points[f.reshape(-1, 4, 3)]
    small = np.full(outer.shape, 180.0)
    for k in range(3):
        u = q[:, :, (k + 1) % 3] - q[:, :, k]
        w = q[:, :, (k + 2) % 3] - q[:, :, k]
        with np.errstate(invalid="ignore", divide="ignore"):
            cos = np.einsum("ijk,ijk->ij", u, w) / np.linalg.norm(u, axis=2) / np.linalg.norm(w, axis=2)
        small = np.minimum(small, np.degrees(np.arccos(np.clip(cos, -1.0, 1.0))))
    on_needle = (outer & (small < 10.0)).any(axis=1)
    return float((on_needle & bad).sum() / bad.sum() * 100.0)


def cheap_conforming(points, tets):
    import numpy as np
    from scipy.spatial import cKDTree

    p = points[tets]
    vol = np.einsum("ij,ij->i", p[:, 1] - p[:, 0], np.cross(p[:, 2] - p[:, 0], p[:, 3] - p[:, 0]))
    if (vol <= 0).any():
        return False
    diag = float(np.linalg.norm(points.max(axis=0) - points.min(axis=0)))
    if cKDTree(points).query_pairs(1e-9 * diag):
        return False
    faces = tets[:, FACES].reshape(-1, 3)
    _, inv, cnt = np.unique(np.sort(faces, axis=1), axis=0, return_inverse=True, return_counts=True)
    if (cnt > 2).any():
        return False
    outer = faces[cnt[inv.reshape(-1)] == 1]
    e = np.concatenate([outer[:, [0, 1]], outer[:, [1, 2]], outer[:, [2, 0]]])
    ue, ecnt = np.unique(e, axis=0, return_counts=True)
    if (ecnt > 1).any():
        return False
    have = {tuple(x) for x in ue.tolist()}
    return all((b, a) in have for a, b in ue.tolist())


def run_ours(v, t, target, repeat):
    import numpy as np
    import tarnwick_mesher as tm

    inp = tm.VolumeInput(v.tolist(), t.tolist(), target)
    best, out = float("inf"), None
    saved = os.dup(2)
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(devnull, 2)
        for _ in range(repeat):
            t0 = time.perf_counter()
            out = tm.mesh_volume(inp)
            best = min(best, time.perf_counter() - t0)
    finally:
        os.dup2(saved, 2)
        os.close(devnull)
        os.close(saved)
    points = np.vstack([v, np.asarray(out.interior_vertices, dtype=float).reshape(-1, 3)])
    return best, points, np.asarray(out.tetrahedra, dtype=np.int64)


def run_tetgen(v, t, target, repeat):
    import numpy as np
    import tetgen

    vol = target**3 / 8.485
    best, out = float("inf"), None
    saved = os.dup(1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        sys.stdout.flush()
        os.dup2(devnull, 1)  # TetGen reports on standard output
        for _ in range(repeat):
            tg = tetgen.TetGen(v, t.astype(np.int32))
            t0 = time.perf_counter()
            out = tg.tetrahedralize(switches=f"pq1.5/10a{vol:.6g}")
            best = min(best, time.perf_counter() - t0)
    finally:
        os.dup2(saved, 1)
        os.close(devnull)
        os.close(saved)
    return best, np.asarray(out[0], dtype=float), np.asarray(out[1], dtype=np.int64)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--skip-1e6", action="store_true", help="leave out the sphere of about 10^6 tets")
    ap.add_argument("--cad", action="store_true", help="add the OpenCascade solids of the CAD pipeline test")
    args = ap.parse_args()

    ensure("numpy", "numpy==2.4.6")
    ensure("scipy", "scipy==1.17.1")
    ensure("trimesh", "trimesh==5.2.5")
    ensure("manifold3d", "manifold3d==3.5.4")
    ensure("tetgen", "tetgen==0.8.4")
    import tarnwick_mesher as tm
    import trimesh.creation as tc
    from closed_solids import solid

    tm.set_thread_count(1)
    cases = [(name, solid(name), target) for name, target in SOLIDS]
    # Spheres of radius 1 at about 10^4, 10^5 and 10^6 tets (about 8.5 tets
    # per L^3 of volume).
    # The surface is subdivided to about the target length.
    sphere_targets = [(1e4, 0.153, 3), (1e5, 0.071, 4)] + ([] if args.skip_1e6 else [(1e6, 0.033, 5)])
    for n, target, subdivisions in sphere_targets:
        m = tc.icosphere(subdivisions=subdivisions, radius=1.0)
        cases.append((f"sphere ~{n:.0e}", (m.vertices.astype(float), m.faces.astype("int64")), target))
    if args.cad:
        import numpy as np

        ensure("OCP", "cadquery-ocp-novtk==8.0.1.1.0")
        import test_cad_pipeline as cad

        for name in cad.VOLUME_SOLIDS:
            r = cad.meshed(name, "fine")
            cases.append((f"cad {name}", (np.asarray(r["vertices"], dtype=float),
                                          np.asarray(r["triangles"], dtype=np.int64)), r["target"]))

    hdr = (f"{'solid':<30} {'L':>7} | {'ours s':>7} {'tets':>8} {'<10deg %':>8} {'needle %':>8} {'min deg':>7} {'conf':>4} | "
           f"{'tetgen s':>8} {'tets':>8} {'<10deg %':>8} {'min deg':>7} | {'time x':>6} {'tets x':>6}")
    print(hdr)
    print("-" * len(hdr))
    for name, (v, t), target in cases:
        t_o, p_o, k_o = run_ours(v, t, target, args.repeat)
        s_o, m_o = dihedral_stats(p_o, k_o)
        ok = cheap_conforming(p_o, k_o)
        ours = (f"{name:<30} {target:>7.4g} | {t_o:>7.3f} {len(k_o):>8} {s_o:>8.2f} {needle_share(p_o, k_o):>8.1f} "
                f"{m_o:>7.2f} {'yes' if ok else 'NO':>4} | ")
        try:
            t_g, p_g, k_g = run_tetgen(v, t, target, args.repeat)
        except RuntimeError as e:  # the peer gives up on some CAD surfaces; the row still shows ours
            print(ours + f"tetgen failed: {str(e).strip().splitlines()[0]}", flush=True)
            continue
        s_g, m_g = dihedral_stats(p_g, k_g)
        print(ours + f"{t_g:>8.3f} {len(k_g):>8} {s_g:>8.2f} {m_g:>7.2f} | {t_o / t_g:>6.2f} {len(k_o) / len(k_g):>6.2f}",
              flush=True)


if __name__ == "__main__":
    main()
