import math
import os
import subprocess
import sys
import threading
import time
import warnings

import pytest

import tarnwick_mesher as tm

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples")
sys.path.insert(0, os.path.abspath(EXAMPLES))
import block_with_hole as block  # noqa: E402


def square_face(fid, mode="coarse", edge_index=-1, pcurve=None):
    c = [[0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0]]
    wire = [(edge_index if k == 0 else -1, k, False, pcurve if k == 0 else None, [c[k], c[(k + 1) % 4]])
            for k in range(4)]
    return (fid, wire, [], True, mode, [], [])


def test_empty_scene_and_length_mismatch():
    assert tm.mesh_faces_scene([], [], [], 0.1, 0.1) == []
    # No faces: nothing is discretized, even a curve edge with a bad range.
    assert tm.mesh_faces_scene([("line", [0, 0, 0], [1, 0, 0], [], [])], [(0.0, math.inf)], [], 0.1, 0.1) == []
    edges = [("params", [0.0, 1.0], [], [], [])] * 2
    with pytest.raises(ValueError, match="^edges/ranges length mismatch$"):
        tm.mesh_faces_scene(edges, [(0.0, 1.0)] * 3, [], 0.1, 0.1)


def test_params_edge_is_used_unchanged_and_pcurves_follow_it():
    params = [0.0, 0.25, 0.5, 1.0]
    edges = [("params", params, [], [], [])]
    pc = ("line", [0.0, 0.0], [1.0, 0.0], [], [])
    (out,) = tm.mesh_faces_scene(edges, [(5.0, -5.0)], [square_face(0, edge_index=0, pcurve=pc)], 0.1, 0.1)
    assert out.boundary_uv_vertices[:4] == [[0.0, 0.0], [0.25, 0.0], [0.5, 0.0], [1.0, 0.0]]


def test_face_edge_without_shared_index_uses_its_own_points():
    pc = ("line", [0.0, 0.0], [2.0, 0.0], [], [])
    (out,) = tm.mesh_faces_scene([], [], [square_face(0, edge_index=-1, pcurve=pc)], 0.1, 0.1)
    assert out.boundary_uv_vertices == [[0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0]]
    with pytest.raises(ValueError, match="^unknown curve kind spline$"):
        tm.mesh_faces_scene([], [], [square_face(0, pcurve=("spline", [], [], [], []))], 0.1, 0.1)


def test_conversion_errors():
    with pytest.raises(ValueError, match="^unknown curve kind Line$"):
        tm.mesh_faces_scene([("Line", [0, 0, 0], [1, 0, 0], [], [])], [(0.0, 1.0)], [], 0.1, 0.1)
    with pytest.raises(TypeError, match="faces"):
        tm.mesh_faces_scene([], [], [list(square_face(0))], 0.1, 0.1)
    bad = square_face(0)
    bad = (bad[0], [bad[1][0][:4]] + bad[1][1:]) + bad[2:]
    with pytest.raises(ValueError, match="^expected tuple of length 5"):
        tm.mesh_faces_scene([], [], [bad], 0.1, 0.1)


def raises_internal(fn, *args):
    with pytest.raises(BaseException) as info:
        fn(*args)
    assert not isinstance(info.value, Exception), repr(info.value)


def test_pcurve_through_a_missing_shared_edge_is_an_internal_failure():
    pc = ("line", [0.0, 0.0], [1.0, 0.0], [], [])
    edges, ranges = [("params", [0.0, 1.0], [], [], [])], [(0.0, 1.0)]
    raises_internal(tm.mesh_faces_scene, edges, ranges, [square_face(0, edge_index=1, pcurve=pc)], 0.1, 0.1)
    # Without a pcurve the index is never read.
    (out,) = tm.mesh_faces_scene(edges, ranges, [square_face(0, edge_index=7)], 0.1, 0.1)
    assert out.boundary_uv_vertices == [[0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0]]


def test_unreadable_mode_warns_once_per_face_and_meshes_coarse():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = tm.mesh_faces_scene([], [], [square_face(0, mode=42), square_face(1)], 0.1, 0.1)
    assert len([w for w in caught if issubclass(w.category, UserWarning)]) == 1
    assert out[0].triangles == out[1].triangles
    assert out[0].interior_uv_vertices == []


def test_failing_face_error_and_lowest_index_wins():
    one_point = (0, [(-1, 0, False, None, [[0.0, 0.0]])], [], True, "coarse", [], [])
    faces = [square_face(0), one_point, (2, [], [], True, "coarse", [], [])]
    with pytest.raises(ValueError, match=r"^invalid input: boundary_edges\[0\] must have at least 2 uv_points, got 1$"):
        tm.mesh_faces_scene([], [], faces, 0.1, 0.1)


def test_junction_snaps():
    def face(gap, snaps):
        wire = [(-1, 0, False, None, [[0.0, 0.0], [1.0, 0.0]]),
                (-1, 1, False, None, [[1.0 + gap, 0.0], [0.5, 1.0]]),
                (-1, 2, False, None, [[0.5, 1.0], [0.0, 0.0]])]
        return (0, wire, [], True, "coarse", snaps, [])
    closed, = tm.mesh_faces_scene([], [], [face(0.0005, [False, True, False])], 0.1, 0.1)
    assert closed.boundary_uv_vertices[:3] == [[0.0, 0.0], [1.0, 0.0], [0.5, 1.0]]
    kept, = tm.mesh_faces_scene([], [], [face(0.002, [False, True, False])], 0.1, 0.1)
    assert [1.002, 0.0] in kept.boundary_uv_vertices
    wrong_len, = tm.mesh_faces_scene([], [], [face(0.0005, [True])], 0.1, 0.1)
    assert [1.0005, 0.0] in wrong_len.boundary_uv_vertices
    # A one-edge wire has no junction of its own to snap.
    loop = [(-1, 0, False, None, [[0.0, 0.0], [1.0, 0.0], [0.5, 1.0], [0.0005, 0.0]])]
    one, = tm.mesh_faces_scene([], [], [(0, loop, [], True, "coarse", [True], [])], 0.1, 0.1)
    assert one.boundary_uv_vertices[0] == [0.0, 0.0]


def test_hole_snaps_reach_only_the_holes_they_name():
    outer = [(-1, k, False, None, [c, d]) for k, (c, d) in
             enumerate([([0.0, 0.0], [10.0, 0.0]), ([10.0, 0.0], [10.0, 10.0]),
                        ([10.0, 10.0], [0.0, 10.0]), ([0.0, 10.0], [0.0, 0.0])])]

    def hole(x):
        return [(-1, 10, False, None, [[x, 2.0], [x + 1.0, 2.0]]),
                (-1, 11, False, None, [[x + 1.0005, 2.0], [x + 0.5, 3.0]]),
                (-1, 12, False, None, [[x + 0.5, 3.0], [x, 2.0]])]

    flags = [False, True, False]
    face = (0, outer, [hole(1.0), hole(4.0), hole(7.0)], True, "coarse", [], [flags, flags])
    out, = tm.mesh_faces_scene([], [], [face], 0.1, 0.1)
    gaps = [p for p in out.boundary_uv_vertices if p[1] == 2.0 and round(p[0] % 1.0, 6) == 0.0005]
    assert gaps == [[8.0005, 2.0]]


def test_empty_flagged_edge_is_an_internal_failure():
    wire = [(-1, 0, False, None, [[0.0, 0.0], [1.0, 0.0]]),
            (-1, 1, False, None, []),
            (-1, 2, False, None, [[0.5, 1.0], [0.0, 0.0]])]
    for snaps in ([False, True, False], [False, False, True]):
        raises_internal(tm.mesh_faces_scene, [], [], [(0, wire, [], True, "coarse", snaps, [])], 0.1, 0.1)
    # Unflagged, the empty edge is left to face validation.
    with pytest.raises(ValueError, match=r"^invalid input: "):
        tm.mesh_faces_scene([], [], [(0, wire, [], True, "coarse", [True, False, False], [])], 0.1, 0.1)


def test_curve_edges_take_both_tolerances_in_order_and_always_run():
    circle = ("circle", [0, 0, 0], [1, 0, 0], [0, 1, 0], [1.0])
    pc = ("line", [0.0, 0.0], [2 / math.pi, 0.0], [], [])
    for tol, ang in ((1.0, 0.1), (0.1, 1.0)):
        (out,) = tm.mesh_faces_scene([circle], [(0.0, math.pi / 2)], [square_face(0, edge_index=0, pcurve=pc)],
                                     tol, ang)
        (ts,) = tm.discretize_curves_batch([circle], [(0.0, math.pi / 2)], tol, ang)
        bottom = [p for p in out.boundary_uv_vertices if p[1] == 0.0]
        assert len(bottom) == len(ts) == (9 if ang == 0.1 else 3)
        for p, t in zip(bottom, ts):
            assert p[0] == pytest.approx(t * 2 / math.pi, abs=1e-15)
    # A curve edge is discretized even when no face reads it, but not when
    # there is no face at all.
    assert tm.mesh_faces_scene([circle], [(0.0, math.inf)], [], 0.1, 0.1) == []
    raises_internal(tm.mesh_faces_scene, [circle], [(0.0, math.inf)], [square_face(0)], 0.1, 0.1)



def test_internal_failures_in_many_tasks_end_the_call_the_same_way_every_time():
    # Edges 0 to 4 discretize, edge 5 has an infinite range and every later
    # one a range too long to discretize: the lowest failing edge is
    # reported, although the pool may run the later ones first. A face whose
    # task fails comes before any edge.
    circle = ("circle", [0, 0, 0], [1, 0, 0], [0, 1, 0], [1.0])
    ranges = [(0.0, 1.0)] * 5 + [(0.0, math.inf)] + [(0.0, 1e12)] * 58
    for _ in range(10):
        with pytest.raises(BaseException, match="range is infinite$") as info:
            tm.mesh_faces_scene([circle] * 64, ranges, [square_face(0)], 0.1, 0.1)
        assert not isinstance(info.value, Exception)
    empty_flagged = [(-1, 0, False, None, []), (-1, 1, False, None, [[0.0, 0.0], [1.0, 0.0]]),
                     (-1, 2, False, None, [[1.0, 0.0], [0.0, 0.0]])]
    bad_face = (1, empty_flagged, [], True, "coarse", [False, True, False], [])
    with pytest.raises(BaseException, match="snapped scene edge 0 has no points$") as info:
        tm.mesh_faces_scene([circle] * 64, ranges, [square_face(0), bad_face], 0.1, 0.1)
    assert not isinstance(info.value, Exception)

def test_face_reading_one_curve_edge_twice_meshes_with_matching_points():
    # Bottom and top of the square both read the one shared line edge.
    edges, ranges = [("line", [0, 0, 0], [1, 0, 0], [], [])], [(0.0, 1.0)]
    bottom = (0, 0, False, ("line", [0.0, 0.0], [1.0, 0.0], [], []), [])
    right = (-1, 1, False, None, [[1.0, 0.0], [1.0, 1.0]])
    top = (0, 2, True, ("line", [0.0, 1.0], [1.0, 0.0], [], []), [])
    left = (-1, 3, False, None, [[0.0, 1.0], [0.0, 0.0]])
    faces = [(k, [bottom, right, top, left], [], True, "coarse", [], []) for k in range(2)]
    outs = tm.mesh_faces_scene(edges, ranges, faces, 0.1, 0.1)
    for o in outs:
        assert sorted(o.boundary_uv_vertices) == [[0.0, 0.0], [0.0, 1.0], [1.0, 0.0], [1.0, 1.0]]
        assert len(o.triangles) == 2


def key(p):
    return tuple(round(c, 9) + 0.0 for c in p)


@pytest.mark.parametrize("mode", ["coarse", ("fine", 0.3)])
def test_block_with_hole_meshes_every_face_and_shared_edges_match(mode):
    surfaces, edges, ranges, faces = block.build_scene(mode)
    outputs = tm.mesh_faces_scene(edges, ranges, faces, 1e-3, 0.1)
    assert [o.face_id for o in outputs] == list(range(len(faces)))
    assert all(len(o.triangles) > 0 for o in outputs)
    # Every face's lifted wire vertices hold every point of each shared edge
    # it uses, evaluated at the edge's one discretization: neighbouring faces
    # meet at coincident 3-D points.
    params = tm.discretize_curves_batch(edges, ranges, 1e-3, 0.1)
    lifted = block.lift(tm, surfaces, outputs)
    for f, o, pts in zip(faces, outputs, lifted):
        wire_points = {key(p) for p in pts[:o.num_boundary_vertices].tolist()}
        used = {fe[0] for wire in [f[1]] + list(f[2]) for fe in wire}
        for e in used:
            kind, a, b, c, d = edges[e]
            pts3 = curve_points(edges[e], params[e])
            assert {key(p) for p in pts3} <= wire_points, (f[0], e)


def curve_points(edge, ts):
    import math
    kind, a, b, c, d = edge
    if kind == "line":
        return [[a[k] + t * b[k] for k in range(3)] for t in ts]
    return [[a[k] + d[0] * (math.cos(t) * b[k] + math.sin(t) * c[k]) for k in range(3)] for t in ts]


RUNS = """
import sys, os
sys.path.insert(0, {examples!r})
import tarnwick_mesher as tm, block_with_hole as block
n = int(sys.argv[1])
if n:
    tm.set_thread_count(n)
digest = []
for mode, runs in (("coarse", 100), (("fine", 0.4), 3)):
    surfaces, edges, ranges, faces = block.build_scene(mode)
    first = None
    for _ in range(runs):
        out = [(o.face_id, o.boundary_uv_vertices, o.interior_uv_vertices, o.triangles)
               for o in tm.mesh_faces_scene(edges, ranges, faces, 1e-3, 0.1)]
        if first is None:
            first = out
        assert out == first
    digest.append(first)
first = digest
print(hash(repr(first)))
"""


def test_identical_results_over_runs_and_thread_counts():
    script = RUNS.format(examples=os.path.abspath(EXAMPLES))
    seen = set()
    for n in (1, 3, 8):
        r = subprocess.run([sys.executable, "-c", script, str(n)], capture_output=True, text=True, env={
            **os.environ, "PYTHONHASHSEED": "0"})
        assert r.returncode == 0, r.stderr
        seen.add(r.stdout)
    assert len(seen) == 1


def test_lock_is_released_while_the_scene_meshes():
    # Fine enough to take several times the 20 ms asked for below on eight
    # threads.
    surfaces, edges, ranges, faces = block.build_scene(("fine", 0.025))
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    th = threading.Thread(target=ticker)
    th.start()
    try:
        t0 = time.perf_counter()
        tm.mesh_faces_scene(edges, ranges, faces, 1e-3, 0.1)
        t1 = time.perf_counter()
    finally:
        stop.set()
        th.join()
    during = [t for t in ticks if t0 < t < t1]
    assert t1 - t0 > 0.02, "scene too small to observe"
    assert len(during) >= 3
