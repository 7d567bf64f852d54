"""Welding, remapping, T-junction repair and per-solid finalization."""

import hashlib
import inspect
import math
import random
import subprocess
import sys
import textwrap
import threading

from collections import Counter

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import tarnwick_mesher as tm

NAN = float("nan")
INF = float("inf")


def raises_internal(fn, *args, **kwargs):
    """The call ends with the internal-failure exception (a BaseException that
    is not an Exception), never a crash or a silent result."""
    with pytest.raises(BaseException) as info:
        fn(*args, **kwargs)
    assert not isinstance(info.value, Exception), repr(info.value)
    return info.value


def on_x(*xs):
    return [[x, 0.0, 0.0] for x in xs]


# ---- welding -----------------------------------------------------------------

@pytest.mark.parametrize(
    "what, vertices, tol, remap",
    [
        ("coincident pair, default tol", on_x(1, 1), None, [0, 0]),
        ("scan order picks cell -1 first, not the nearest", on_x(0.9, -0.05, 0.43), 0.5, [0, 1, 1]),
        ("no chaining", on_x(0, 0.8e-3, 1.6e-3), 1e-3, [0, 0, 1]),
        ("tol 0 welds nothing", on_x(1, 1, 1), 0.0, [0, 1, 2]),
        ("NaN tol welds nothing", on_x(1, 1), NAN, [0, 1]),
        ("negative tol welds within |tol|", on_x(0.1, 0.35, 0.3), -0.3, [0, 0, 0]),
        ("negative tol, pair two unit cells apart", on_x(0.5, 2.6), -2.5, [0, 1]),
        ("NaN vertices are kept", [[NAN, 0, 0], [NAN, 0, 0], [0, 0, 0]], 1.0, [0, 1, 2]),
        ("infinite vertex, default tol", [[0, 0, 0], [5, 1, 2], [INF, 0, 0], [-3, 7, 1]], None, [0, 0, 1, 0]),
    ],
)
def test_weld_table(what, vertices, tol, remap):
    new, got = tm.merge_vertices_with_remap(vertices, tol)
    assert got == remap, what
    # Survivors keep their own coordinates, in input order.
    firsts = [vertices[got.index(k)] for k in range(len(new))]
    assert repr(new) == repr([[float(c) for c in p] for p in firsts])


def test_weld_none_tol_is_the_default_and_numpy_input_matches_lists():
    rng = random.Random(4)
    pts = [[rng.uniform(-1, 1) for _ in range(3)] for _ in range(200)]
    pts += [list(p) for p in pts[:50]]
    assert tm.merge_vertices_with_remap(pts) == tm.merge_vertices_with_remap(pts, None)
    assert tm.merge_vertices_with_remap(np.array(pts)) == tm.merge_vertices_with_remap(pts)
    tris = [[i, i + 1, i + 2] for i in range(0, 240, 3)]
    assert tm.merge_vertices(pts, tris) == tm.merge_vertices(pts, tris, None)
    assert tm.merge_vertices(np.array(pts), np.array(tris, dtype=np.int64)) == tm.merge_vertices(pts, tris)
    ranges = [(0, 100), (100, 250)]
    assert tm.merge_vertices_between_faces(pts, ranges) == tm.merge_vertices_between_faces(pts, ranges, None)


def test_weld_reads_every_array_layout_like_lists():
    """float64 (n, 3) C-contiguous arrays are read in place; other layouts and
    types are converted: all give the result of the same points as lists, and
    the array is left as it was."""
    rng = np.random.default_rng(7)
    base = rng.uniform(-1, 1, size=(300, 3))
    base = np.concatenate([base, base[:100] + 1e-9])
    as_list = base.tolist()
    tris = [[i, i + 1, i + 2] for i in range(0, 390, 3)]
    want = (tm.merge_vertices(as_list, tris), tm.merge_vertices_with_remap(as_list),
            tm.merge_vertices_between_faces(as_list, [(0, 200), (200, 400)]))
    wide = np.zeros((400, 4))
    wide[:, :3] = base
    unaligned = np.frombuffer(b"\0" + base.tobytes(), dtype=np.float64, offset=1, count=1200).reshape(400, 3)
    for arr in [base.copy(), np.asfortranarray(base), wide[:, :3], unaligned]:
        before = arr.copy()
        got = (tm.merge_vertices(arr, tris), tm.merge_vertices_with_remap(arr),
               tm.merge_vertices_between_faces(arr, [(0, 200), (200, 400)]))
        assert got == want
        assert np.array_equal(arr, before)
    empty = tm.merge_vertices(np.zeros((0, 3)), [])
    assert empty == ([], [])
    for bad in [np.zeros((5, 4)), np.zeros(6)]:
        with pytest.raises((TypeError, ValueError)):
            tm.merge_vertices(bad, [])


def test_merge_reads_every_triangle_layout_like_lists():
    """int64 / uint64 (m, 3) C-contiguous triangle arrays are read in place;
    other layouts and types are converted: all give the result of the same
    triangles as lists, with the same errors, and the array is left as it was."""
    rng = np.random.default_rng(8)
    pts = rng.uniform(-1, 1, size=(60, 3))
    pts[30:] = pts[:30]
    tris = rng.integers(0, 60, size=(80, 3))
    want = tm.merge_vertices(pts, tris.tolist())
    wide = np.zeros((80, 5), dtype=np.int64)
    wide[:, 1:4] = tris
    for arr in [tris.astype(np.int64), tris.astype(np.uint64), tris.astype(np.int32), np.asfortranarray(tris),
                wide[:, 1:4]]:
        before = arr.copy()
        assert tm.merge_vertices(pts, arr) == want
        assert np.array_equal(arr, before)
    negative = tris.astype(np.int64)
    negative[40, 2] = -1
    with pytest.raises(OverflowError, match="triangles"):
        tm.merge_vertices(pts, negative)
    past_end = tris.astype(np.int64)
    past_end[40, 1] = 60
    assert "60 >= 60" in str(raises_internal(tm.merge_vertices, pts, past_end))
    raises_internal(tm.merge_vertices, pts, past_end.astype(np.uint64))


def brute_force_partition(pts, tol):
    """Connected groups of points closer than tol (the clouds below are
    separated so that this is unambiguous)."""
    n = len(pts)
    parent = list(range(n))

    def find(i):
        while parent[i] != i:
            parent[i] = parent[parent[i]]
            i = parent[i]
        return i

    for i in range(n):
        for j in range(i):
            d = pts[i] - pts[j]
            if (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2] < tol * tol:
                parent[find(i)] = find(j)
    return [find(i) for i in range(n)]


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_weld_partition_equals_brute_force_on_separated_clouds(seed):
    rng = np.random.default_rng(seed)
    tol = 1e-4 * (seed + 1)
    centres = rng.integers(-30, 30, size=(150, 3)) * (6 * tol) + rng.uniform(-1, 1, 3)
    centres = np.unique(centres, axis=0)
    pts = np.repeat(centres, 4, axis=0) + rng.uniform(-0.25 * tol, 0.25 * tol, size=(len(centres) * 4, 3))
    pts = pts[rng.permutation(len(pts))]
    _, remap = tm.merge_vertices_with_remap(pts, tol)
    groups = brute_force_partition(pts, tol)
    for i in range(len(pts)):
        for j in range(i):
            assert (remap[i] == remap[j]) == (groups[i] == groups[j])
    assert len(set(remap)) == len(centres)


def test_between_faces_and_boundary_only():
    quad = on_x(0, 5, 0, 5)
    assert tm.merge_vertices_between_faces(quad, []) == (quad, [0, 1, 2, 3])
    assert tm.merge_vertices_between_faces(quad, [(0, 2), (2, 4)])[1] == [0, 1, 0, 1]
    assert tm.merge_vertices_between_faces(on_x(0, 0), [(0, 2)])[1] == [0, 1]
    assert tm.merge_vertices_between_faces(on_x(0, 0, 0), [(0, 3), (1, 2)])[1] == [0, 0, 1]
    assert tm.merge_vertices_between_faces(quad, [(0, 2), (2, 99), (7, 9)])[1] == [0, 1, 0, 1]
    with pytest.raises(TypeError):
        tm.merge_vertices_between_faces(quad, [[0, 4]])
    v = [[0, 0, 0], [1, 0, 0], [1e-8, 0, 0], [0, 0, 0]]
    assert tm.merge_boundary_only_3d(v, 0) == (v, [0, 1, 2, 3])
    assert tm.merge_boundary_only_3d(v, 3)[1] == [0, 1, 0, 2]
    assert tm.merge_boundary_only_3d(v, 99) == ([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0]], [0, 1, 0, 0])
    assert tm.merge_boundary_only_3d(on_x(2, 2, 2), 3)[1] == [0, 1, 2]
    with pytest.raises(OverflowError):
        tm.merge_boundary_only_3d(v, -1)


# ---- remapping ---------------------------------------------------------------

def test_remap_drops_degenerates_dedups_and_flips():
    remap = [0, 1, 2, 0, 3]
    tris = [[0, 1, 2], [3, 1, 2], [2, 1, 0], [0, 3, 4], [1, 2, 4]]
    assert tm.remap_tris(tris, remap) == [[0, 1, 2], [0, 1, 2], [2, 1, 0], [1, 2, 3]]
    assert tm.remap_tris(tris, remap, True) == [[0, 1, 2], [1, 2, 3]]
    assert tm.remap_tris(tris, remap, dedup=True, flip=True) == [[0, 2, 1], [1, 3, 2]]
    assert tm.remap_tris_many([[[0, 1, 2]], [[1, 2, 0], [0, 1, 2]], []], remap, True) == [
        [[0, 1, 2]], [[1, 2, 0]], []]
    with pytest.raises(TypeError):
        tm.remap_tris(tris, remap, None)
    with pytest.raises(OverflowError):
        tm.remap_tris([[0, -1, 2]], remap)
    with pytest.raises(TypeError):
        tm.remap_tris("abc", remap)
    raises_internal(tm.remap_tris, [[0, 1, 5]], remap)
    raises_internal(tm.remap_tris_many, [[], [[0, 1, 9]]], remap)
    raises_internal(tm.merge_vertices, on_x(0, 1, 2), [[0, 1, 3]])


def test_signatures():
    assert str(inspect.signature(tm.repair_t_junctions)) == "(vertices, triangles, eps_rel=0.001)"
    assert str(inspect.signature(tm.repair_t_junctions_to_fixpoint)) == "(vertices, triangles, eps_rel)"
    assert str(inspect.signature(tm.finalize_surface_buckets)) == "(vertices, buckets, solids, merge_tol=None)"
    assert str(inspect.signature(tm.remap_tris)) == "(triangles, remap, dedup=False, flip=False)"


# ---- T-junction repair -------------------------------------------------------

FIVE_V = [[0, 0, 0], [1, 0, 0], [0.5, 0, 0], [0.5, 1, 0], [0.5, -1, 0]]
FIVE_T = [[0, 1, 3], [0, 4, 2], [2, 4, 1]]
FIVE_OUT = [[0, 2, 3], [2, 1, 3], [0, 4, 2], [2, 4, 1]]


def test_five_vertex_t_junction():
    assert tm.repair_t_junctions(FIVE_V, FIVE_T) == FIVE_OUT
    assert tm.repair_t_junctions_tracked(FIVE_V, FIVE_T) == (FIVE_OUT, [0, 0, 1, 2])
    assert tm.repair_t_junctions_to_fixpoint(FIVE_V, FIVE_T, 1e-3) == (FIVE_OUT, [0, 0, 1, 2])
    assert tm.repair_t_junctions_tracked(FIVE_V, []) == ([], [])
    # Too tight a tolerance, or the edge used twice: nothing splits.
    off = [list(p) for p in FIVE_V]
    off[2] = [0.5, 2e-3, 0]
    assert tm.repair_t_junctions_tracked(off, FIVE_T) == (FIVE_T, [0, 1, 2])
    with pytest.raises(TypeError):
        tm.repair_t_junctions(FIVE_V, FIVE_T, None)
    with pytest.raises(TypeError):
        tm.repair_t_junctions_to_fixpoint(FIVE_V, FIVE_T)
    raises_internal(tm.repair_t_junctions, FIVE_V, [[0, 1, 5]])
    raises_internal(tm.repair_t_junctions_to_fixpoint, FIVE_V, [[0, 1, 5]], 1e-3)


def two_fans(x0, upper_xs, lower_xs, vertices):
    """Two fans meeting along y = 0 between x0 and x0 + 1, with different
    vertices on the shared edge (T-junctions). Appends to vertices."""
    on_edge = {}

    def at(x):
        if x not in on_edge:
            vertices.append([x0 + x, 0.0, 0.0])
            on_edge[x] = len(vertices) - 1
        return on_edge[x]

    top = len(vertices)
    vertices.append([x0 + 0.5, 1.0, 0.0])
    bottom = len(vertices)
    vertices.append([x0 + 0.5, -1.0, 0.0])
    up = [[at(a), at(b), top] for a, b in zip(upper_xs, upper_xs[1:])]
    down = [[at(b), at(a), bottom] for a, b in zip(lower_xs, lower_xs[1:])]
    return up, down


def area(v, t):
    a, b, c = (np.array(v[i], dtype=float) for i in t)
    return 0.5 * np.linalg.norm(np.cross(b - a, c - a))


@pytest.mark.parametrize("seed", range(5))
def test_area_per_parent_is_preserved(seed):
    rng = random.Random(seed)
    v = []
    up_xs = sorted({0.0, 1.0, *(rng.randint(1, 63) / 64 for _ in range(6))})
    down_xs = sorted({0.0, 1.0, *(rng.randint(1, 63) / 64 for _ in range(3))})
    up, down = two_fans(0.0, up_xs, down_xs, v)
    tris = up + down
    out, parents = tm.repair_t_junctions_to_fixpoint(v, tris, 1e-3)
    got = [0.0] * len(tris)
    for t, p in zip(out, parents):
        got[p] += area(v, t)
    assert got == pytest.approx([area(v, t) for t in tris], abs=1e-12)
    assert len(out) == len(tris) + len(set(up_xs) ^ set(down_xs))


# ---- per-solid finalization --------------------------------------------------

def lifted_assembly(n_solids, seed=0):
    """Solids of two face buckets each, every face holding its own copies of
    its vertices (as a face mesher's output lifted to 3-D)."""
    rng = random.Random(seed)
    vertices, buckets, solids = [], [], []
    for s in range(n_solids):
        local = []
        up_xs = sorted({0.0, 1.0, *(rng.randint(1, 31) / 32 for _ in range(s % 7))})
        down_xs = sorted({0.0, 1.0, *(rng.randint(1, 31) / 32 for _ in range(s % 3))})
        faces = two_fans(2.0 * s, up_xs, down_xs, local)
        ids = []
        for face in faces:
            own = {}
            bucket = []
            for t in face:
                row = []
                for i in t:
                    if i not in own:
                        vertices.append(local[i])
                        own[i] = len(vertices) - 1
                    row.append(own[i])
                bucket.append(row)
            ids.append(len(buckets))
            buckets.append(bucket)
        solids.append(ids if s % 4 else ids[::-1])
    return vertices, buckets, solids


def test_finalize_rebuckets_exactly():
    v, buckets, solids = lifted_assembly(30, seed=2)
    merged, per_solid = tm.finalize_surface_buckets(v, buckets, solids)
    assert (merged, per_solid) == tm.finalize_surface_buckets(np.array(v), buckets, solids, None)
    new_v, remap = tm.merge_vertices_with_remap(v)
    assert merged == new_v
    remapped = tm.remap_tris_many(buckets, remap, dedup=True)
    eps_rel = max(1e-8 * math.dist(np.min(v, axis=0), np.max(v, axis=0)), 1e-6)
    for s, slots in enumerate(solids):
        concat = [t for k in slots for t in remapped[k]]
        slot_of = [k for k, b in enumerate(slots) for _ in remapped[b]]
        assert len(per_solid[s]) == len(slots)
        if len(concat) <= 3:
            assert per_solid[s] == [remapped[b] for b in slots]
            continue
        out, parents = tm.repair_t_junctions_to_fixpoint(merged, concat, eps_rel)
        want = [[] for _ in slots]
        for t, p in zip(out, parents):
            want[slot_of[p]].append(t)
        assert per_solid[s] == want
        # Every piece lies in its parent's bucket: the same face's vertices.
        for k, b in enumerate(slots):
            assert sum(area(merged, t) for t in per_solid[s][k]) == pytest.approx(
                sum(area(merged, t) for t in remapped[b]), abs=1e-12)


def test_finalize_drops_a_face_triangle_that_welds_onto_its_mirror_image():
    # A closed tetrahedron, plus a sliver and its mirror image made of other
    # copies of three points (as two sides of a seam fanning out to a pole
    # lift onto each other): both slivers go, the repeat of a tetrahedron
    # face with the same winding is dropped as before, and the surface
    # stays closed.
    v = [[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1], [0.2, 0.2, 0.0], [0.6, 0.2, 0.0],
         [0.2, 0.2, 1e-12], [0.6, 0.2, 1e-12], [1e-12, 0, 0]]
    tet = [[0, 2, 1], [0, 1, 3], [1, 2, 3], [0, 3, 2]]
    bucket = tet + [[8, 5, 4], [0, 6, 7], [1, 2, 3]]
    merged, per_solid = tm.finalize_surface_buckets(v, [bucket], [[0]], 1e-9)
    assert len(merged) == 6  # the slivers' points stay in the vertex list
    assert per_solid == [[tet]]


def test_finalize_small_solids_repeats_and_bad_bucket_index():
    v = FIVE_V + [[0.5, 0, 0]]
    buckets = [[[0, 1, 3]], [[0, 4, 5], [5, 4, 1], [4, 1, 2]], [[0, 1, 4]]]
    merged, per_solid = tm.finalize_surface_buckets(v, buckets, [[0, 1], [0, 1, 1], []])
    assert merged == [[float(c) for c in p] for p in FIVE_V]
    assert per_solid == [
        [[[0, 1, 3]], [[0, 4, 2], [2, 4, 1]]],  # 3 triangles: remapped, de-duplicated, not repaired
        # Bucket 1 twice uses (0, 2) and (2, 1) twice already: splitting
        # (0, 1, 3) there would give them a third triangle, so it stays whole.
        [[[0, 1, 3]], [[0, 4, 2], [2, 4, 1]], [[0, 4, 2], [2, 4, 1]]],
        [],
    ]

    raises_internal(tm.finalize_surface_buckets, v, buckets, [[0], [3]])
    raises_internal(tm.finalize_surface_buckets, v, [[[0, 1, 6]]], [])
    # With many bad buckets, the first one in order is the one reported,
    # whichever of them fails first on the workers.
    many = [[[0, 1, 2]]] * 37 + [[[0, 1, 1000 + k]] for k in range(37, 400)]
    with pytest.raises(BaseException, match="1037") as info:
        tm.finalize_surface_buckets(v, many, [])
    assert not isinstance(info.value, Exception)
    # Likewise a bucket index past the end in many solids: the first solid's,
    # every time, although the solids before it take long to repair and the
    # workers meet the later ones first.
    fan_v = []
    up, down = two_fans(0.0, [k / 4096 for k in range(4097)], [0.0, 1.0], fan_v)
    bad_solids = [[0, 1]] * 8 + [[0, 1000 + k] for k in range(8, 400)]
    for _ in range(3):
        with pytest.raises(BaseException, match="bucket index out of range: 1008 >= 2"):
            tm.finalize_surface_buckets(fan_v, [up, down], bad_solids)
    # The interpreter is in order afterwards (the lock was taken back before
    # the exception was raised): threads still run and calls still work.
    box = []
    th = threading.Thread(target=lambda: box.append(tm.finalize_surface_buckets(v, buckets, [[0, 1]])))
    th.start()
    th.join()
    assert box[0][1] == [per_solid[0]]


def test_merge_tol_drives_weld_and_repair_tolerance():
    v = [[0, 0, 0], [1, 0, 0], [0.5, 1, 0], [0, 0, 0], [1, 0, 0], [0.5, 5e-4, 0], [0.5, -1, 0],
         [1.0 + 4e-4, 0, 0], [1.5, 1, 0]]
    buckets = [[[0, 1, 2], [1, 8, 2]], [[3, 6, 5], [5, 6, 4], [7, 6, 4]]]
    merged, [[b0, b1]] = tm.finalize_surface_buckets(v, buckets, [[0, 1]], 1e-3)
    assert len(merged) == 6
    assert (b0, b1) == ([[0, 3, 2], [3, 1, 2], [1, 5, 2]], [[0, 4, 3], [3, 4, 1]])
    merged, [[b0, _]] = tm.finalize_surface_buckets(v, buckets, [[0, 1]])
    assert len(merged) == 7 and b0 == [[0, 1, 2], [1, 6, 2]]
    merged, [[b0, b1]] = tm.finalize_surface_buckets(v, buckets, [[0, 1]], -1.0)
    assert len(merged) == 5 and (b0, b1) == ([[0, 1, 2], [1, 4, 2]], [[0, 3, 1]])


def cube_of_separate_faces(n):
    """A unit cube whose six faces each bring their own copies of their
    corners, as faces meshed one by one do. The top face also has n - 1
    points along its edge with the side y = 0, fanned to its corner (0, 1,
    1), so that side's triangle over the edge has T-junctions all along it."""
    v, buckets = [], []

    def face(points, tris):
        base = len(v)
        v.extend(points)
        buckets.append([[base + a, base + b, base + c] for a, b, c in tris])

    corners = [[x, y, z] for z in (0, 1) for y in (0, 1) for x in (0, 1)]  # index x + 2y + 4z
    for quad in ([0, 2, 3, 1], [0, 1, 5, 4], [1, 3, 7, 5], [3, 2, 6, 7], [2, 0, 4, 6]):  # outward
        face([corners[k] for k in quad], [[0, 1, 2], [0, 2, 3]])
    edge = [[i / n, 0.0, 1.0] for i in range(n + 1)]
    face(edge + [[1.0, 1.0, 1.0], [0.0, 1.0, 1.0]],
         [[i, i + 1, n + 2] for i in range(n)] + [[n, n + 1, n + 2]])
    return v, buckets


@pytest.mark.parametrize("scale", [1e-3, 1.0, 1e3, 1e6])
def test_finalize_closes_separately_meshed_faces_at_any_unit(scale):
    # The side's triangle splits into slivers at the top face's points. The
    # repair's tolerance is the weld distance (by default 1e-8 of the box's
    # diagonal): taken as a share of each edge's length, it grew with the
    # unit, and at a size of a million the slivers counted as flat and the
    # T-junctions stayed open (5 open edges).
    v, buckets = cube_of_separate_faces(32)
    v = [[c * scale for c in p] for p in v]
    merged, [slots] = tm.finalize_surface_buckets(v, buckets, [list(range(len(buckets)))])
    tris = [t for b in slots for t in b]
    assert len(merged) == 8 + 31
    assert tm.boundary_census(tris)[1] == 0
    assert repeats_and_crowded_edges(tris) == (0, 0)
    assert tm.surface_enclosed_volume(merged, tris) == pytest.approx(scale**3, rel=1e-12)


def repeats_and_crowded_edges(tris):
    """Repeated triangles (as vertex sets, the first copy not counted) and
    edges used by more than two triangles."""
    seen = Counter(frozenset(t) for t in tris)
    uses = Counter(frozenset(e) for t in tris for e in ((t[0], t[1]), (t[1], t[2]), (t[2], t[0])))
    return sum(n - 1 for n in seen.values()), sum(1 for n in uses.values() if n > 2)


def is_flat(v, t):
    """Zero area at the scale of the triangle's longest side."""
    longest = max(math.dist(v[t[i]], v[t[(i + 1) % 3]]) for i in range(3))
    return len(set(t)) < 3 or area(v, t) <= 1e-9 * longest * longest


def test_large_tolerance_settles_without_runaway():
    # An eps_rel of 0.5 (and in finalization a weld distance of 0.5) lets
    # vertices well off an edge qualify. The pieces of these
    # overlapping triangles used to split again in every pass, about
    # elevenfold per outer pass, until the cap on triangles. Flat triangles
    # stay whole and no piece may repeat a triangle or crowd an edge, so the
    # repair settles at once.
    v = [[0, 0, 0.01], [0, 0, 0], [100, 0, 0], [200, 100, 0], [50, 100, 0], [100, 0, 0], [50, 0, 0],
         [150, 50, 50], [150, 0, 0], [0, 100, 50], [150, 100, 0.01], [50, 100, 50], [0, 100, 0]]
    t = [[12, 3, 10], [3, 11, 7], [3, 0, 8], [0, 11, 10], [4, 10, 9], [2, 9, 4]]
    _, before = repeats_and_crowded_edges(t)
    for out in (tm.repair_t_junctions_to_fixpoint(v, t, 0.5)[0], tm.repair_t_junctions_tracked(v, t, 0.5)[0],
                *tm.finalize_surface_buckets(v, [t], [[0]], 0.5)[1][0]):
        assert len(out) < 2 * len(t)
        repeats, crowded = repeats_and_crowded_edges(out)
        assert repeats == 0 and crowded <= before


# A zero-area triangle over a straight wire run (vertices 0 to 4, evenly
# spaced, collinear up to rounding) and two triangles on its ends.
FLAT_V = [[2.0915964209675844, 1.0524391593137876, 1.0], [1.9889564569953613, 1.1693397097353793, 1.0],
          [1.8863164930231382, 1.2862402601569707, 1.0], [1.783676529050915, 1.4031408105785623, 1.0],
          [1.6810365650786918, 1.5200413610001537, 1.0],
          [2.0910551064818277, 1.0990283687767652, 1.216569970376841],
          [1.8389937975811483, 1.3700593224181188, 1.1409551579228008]]
FLAT_T = [[4, 2, 0], [5, 0, 1], [6, 2, 3]]


def test_flat_triangle_is_left_whole():
    # It used to be split at every vertex of the run into 123 triangles, 117
    # of them repeats, one edge used by 118 triangles; inside finalization the
    # solid gained six crowded edges. The flat triangle now stays as it is.
    out, parents = tm.repair_t_junctions_to_fixpoint(FLAT_V, FLAT_T, 1.5e-6)
    assert (out, parents) == (FLAT_T, [0, 1, 2])
    assert repeats_and_crowded_edges(out) == (0, 0)
    _, [[b0, b1]] = tm.finalize_surface_buckets(FLAT_V, [FLAT_T, [[0, 4, 6]]], [[0, 1]])
    assert repeats_and_crowded_edges(b0 + b1) == (0, 0)
    assert sum(is_flat(FLAT_V, t) for t in b0 + b1) == 1


def random_surface(draw):
    """Vertices on a small lattice (so rows and columns give zero-area
    triangles), a few of them doubled a hair apart (needles), and distinct
    triangles of three distinct vertices, none making an edge used by more
    than two triangles."""
    n = draw(st.integers(3, 5))
    v = [[i / n, j / n, 0.0] for j in range(n + 1) for i in range(n + 1)]
    for k in draw(st.lists(st.integers(0, len(v) - 1), max_size=4, unique=True)):
        v.append([v[k][0] + 1e-9, v[k][1], 0.0])
    for k in draw(st.lists(st.integers(0, len(v) - 1), max_size=3, unique=True)):
        v.append([v[k][0], v[k][1], 0.3])  # lifted copies: the surface folds
    idx = st.integers(0, len(v) - 1)
    tris, seen, uses = [], set(), Counter()
    for t in draw(st.lists(st.tuples(idx, idx, idx), min_size=4, max_size=40)):
        edges = [frozenset(e) for e in ((t[0], t[1]), (t[1], t[2]), (t[2], t[0]))]
        if len(set(t)) < 3 or frozenset(t) in seen or any(uses[e] >= 2 for e in edges):
            continue
        seen.add(frozenset(t))
        uses.update(edges)
        tris.append(list(t))
    return v, tris


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.data(), st.sampled_from([1e-6, 1e-3, 0.1]))
def test_repair_never_makes_a_surface_worse(data, eps_rel):
    v, tris = random_surface(data.draw)
    flat_before = sum(is_flat(v, t) for t in tris)
    out, parents = tm.repair_t_junctions_to_fixpoint(v, tris, eps_rel)
    assert repeats_and_crowded_edges(out) == (0, 0)
    assert sum(is_flat(v, t) for t in out) <= flat_before
    # The pieces of every triangle cover it (the split vertices lie on its
    # sides up to eps_rel).
    got = [0.0] * len(tris)
    for t, p in zip(out, parents):
        got[p] += area(v, t)
    if eps_rel < 1e-5:
        assert got == pytest.approx([area(v, t) for t in tris], abs=1e-6)
    # Finalization of the same triangles, dealt into three buckets of one
    # solid, repairs alike.
    buckets = [tris[k::3] for k in range(3)]
    merged, [slots] = tm.finalize_surface_buckets(v, buckets, [[0, 1, 2]], 1e-12)
    assert len(merged) == len(v)
    done = [t for b in slots for t in b]
    assert repeats_and_crowded_edges(done) == (0, 0)
    assert sum(is_flat(v, t) for t in done) <= flat_before


THREADS_SCRIPT = textwrap.dedent("""
    import hashlib, sys
    sys.path[:0] = [{path!r}]
    import tarnwick_mesher as tm
    from test_repair_weld import lifted_assembly
    tm.set_thread_count(int(sys.argv[1]))
    v, buckets, solids = lifted_assembly(400, seed=9)
    out = tm.finalize_surface_buckets(v, buckets, solids)
    print(hashlib.sha256(repr(out).encode()).hexdigest())
""")


def test_finalize_is_identical_at_every_thread_count():
    import os
    script = THREADS_SCRIPT.format(path=os.path.dirname(os.path.abspath(__file__)))
    digests = set()
    for n in (1, 2, 8):
        run = subprocess.run([sys.executable, "-c", script, str(n)], capture_output=True, text=True, timeout=120)
        assert run.returncode == 0, run.stderr
        digests.add(run.stdout.strip())
    assert len(digests) == 1


def busy_grid_mesh(n):
    """A flat n x n grid of quads plus one long edge against 100 lower
    vertices: the fixpoint runs its full 60 passes over the whole mesh."""
    v = [[i / n, 2 + j / n, 0.0] for j in range(n + 1) for i in range(n + 1)]
    tris = []
    for j in range(n):
        for i in range(n):
            a = j * (n + 1) + i
            tris += [[a, a + 1, a + n + 2], [a, a + n + 2, a + n + 1]]
    up, down = two_fans(0.0, [0.0, 1.0], [k / 100 for k in range(101)], v)
    return v, tris + up + down


@pytest.mark.parametrize("released", ["finalize_surface_buckets", "repair_t_junctions_to_fixpoint"])
def test_lock_is_released_around_the_core_work(released):
    v, tris = busy_grid_mesh(160)
    calls = {
        "finalize_surface_buckets": lambda: tm.finalize_surface_buckets(v, [tris], [[0]], 0.0),
        "repair_t_junctions_to_fixpoint": lambda: tm.repair_t_junctions_to_fixpoint(v, tris, 1e-6),
        "repair_t_junctions_tracked": lambda: tm.repair_t_junctions_tracked(v, tris, 1e-6),
    }
    counter = [0]
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            counter[0] += 1

    def progress_during(call):
        c0 = counter[0]
        call()
        return counter[0] - c0

    # The spinning thread only runs while the caller gives the lock up: a
    # function that holds it lets it in at most for a switch interval or two
    # around the call, one that releases it for the whole core work.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(0.0005)
    th = threading.Thread(target=spin)
    th.start()
    try:
        held = min(progress_during(calls["repair_t_junctions_tracked"]) for _ in range(3))
        free = progress_during(calls[released])
    finally:
        stop.set()
        th.join()
        sys.setswitchinterval(interval)
    assert free > 5 * held + 10000, (held, free)
