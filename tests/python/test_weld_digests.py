"""Weld results pinned by digest: random clouds with pairs at and around the
tolerance, coincident copies, clusters spanning cells and NaN/inf vertices.
A faster weld or result builder must give exactly these results."""

import hashlib

import numpy as np
import pytest

import tarnwick_mesher as tm


def cloud(seed, n, tol):
    rng = np.random.default_rng(seed)
    base = rng.uniform(-1.0, 1.0, size=(n, 3))
    # Pairs just inside, at and just outside the tolerance, in random directions.
    d = rng.normal(size=(n, 3))
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    scale = rng.choice([0.5, 1.0 - 1e-12, 1.0, 1.0 + 1e-12, 1.5], size=(n, 1)) * abs(tol)
    near = base + d * scale
    # Exact copies, and points snapped to the cell lattice (on cell borders).
    copies = base[rng.integers(0, n, size=n // 2)]
    snapped = np.round(base / (2 * abs(tol))) * (2 * abs(tol))
    pts = np.concatenate([base, near, copies, snapped])
    pts = pts[rng.permutation(len(pts))]
    pts[rng.integers(0, len(pts), size=3)] = [np.nan, np.inf, -np.inf]
    return np.ascontiguousarray(pts)


def digest(obj):
    return hashlib.sha256(repr(obj).encode()).hexdigest()[:16]


CASES = [
    # seed, n, tol
    (1, 3000, 1e-2),
    (2, 3000, 0.1),
    (3, 2000, -0.05),
    (4, 2000, -0.7),
    (5, 3000, 1e-9),
]

EXPECTED = {1: {'between_faces': '3869ec0915814358',
     'boundary_only': '41294d3a6f01dada',
     'merge': 'f19d57fdcef53f7c',
     'merge_lists': 'f19d57fdcef53f7c',
     'with_remap': '6b318038dddd724d',
     'with_remap_default': '1aeddb64b06ab510'},
 2: {'between_faces': '30e996584ff65da0',
     'boundary_only': '9452b7bf7592b85e',
     'merge': '1a3dc486433298b7',
     'merge_lists': '1a3dc486433298b7',
     'with_remap': '5f8179955b73fb17',
     'with_remap_default': 'fd331ae7207da427'},
 3: {'between_faces': 'd7cfac33259696a8',
     'boundary_only': '36ab8e19aa63e0c8',
     'merge': '3dc20b9b5f3bcf48',
     'merge_lists': '3dc20b9b5f3bcf48',
     'with_remap': '324a356d72950ac2',
     'with_remap_default': 'f6a7392114fb6b05'},
 4: {'between_faces': '1a99d122d9f7c87f',
     'boundary_only': 'dcd958f91633186d',
     'merge': '30225f45e5fb13a5',
     'merge_lists': '30225f45e5fb13a5',
     'with_remap': '98492fc916d7954e',
     'with_remap_default': 'b529fbe059748e97'},
 5: {'between_faces': 'ca69fea3b471f671',
     'boundary_only': '5de098df3115e3ca',
     'merge': '4dceb911dfb798de',
     'merge_lists': '4dceb911dfb798de',
     'with_remap': '5a81b63c5b8c18c5',
     'with_remap_default': '499cabb1d007e5e2'}}


@pytest.mark.parametrize("seed, n, tol", CASES)
def test_weld_results_are_pinned(seed, n, tol):
    pts = cloud(seed, n, tol)
    m = len(pts)
    tris = np.arange(m - m % 3, dtype=np.int64).reshape(-1, 3)
    ranges = [(s, s + 7) for s in range(0, m, 5)]
    got = {
        "with_remap": digest(tm.merge_vertices_with_remap(pts, tol)),
        "with_remap_default": digest(tm.merge_vertices_with_remap(pts)),
        "merge": digest(tm.merge_vertices(pts, tris, tol)),
        "merge_lists": digest(tm.merge_vertices(pts.tolist(), tris.tolist(), tol)),
        "between_faces": digest(tm.merge_vertices_between_faces(pts, ranges, tol)),
        "boundary_only": digest(tm.merge_boundary_only_3d(pts, m // 2)),
    }
    assert got == EXPECTED[seed]
