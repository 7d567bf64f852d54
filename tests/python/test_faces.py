import os
import subprocess
import sys
import textwrap

import pytest

import tarnwick_mesher as tm


def rect_edges(w=1.0, h=1.0, x0=0.0, y0=0.0):
    c = [[x0, y0], [x0 + w, y0], [x0 + w, y0 + h], [x0, y0 + h]]
    return [tm.EdgeInput(k, [c[k], c[(k + 1) % 4]], False) for k in range(4)]


def face(fid, mode="coarse", w=1.0, h=1.0, holes=()):
    return tm.FaceInput(fid, rect_edges(w, h), [list(hh) for hh in holes], True, mode)


def as_tuple(out):
    return (out.face_id, out.boundary_uv_vertices, out.interior_uv_vertices, out.triangles,
            out.num_boundary_vertices)


def test_single_face_and_batches_agree():
    faces = [face(k, ("fine", 0.4) if k % 2 else "coarse", w=1.0 + k % 3,
                  holes=[rect_edges(0.2, 0.2, 0.4, 0.4)] if k % 4 == 1 else ())
             for k in range(12)]
    single = [as_tuple(tm.mesh_face(f)) for f in faces]
    assert [as_tuple(o) for o in tm.mesh_faces_parallel(faces)] == single
    assert [as_tuple(o) for o in tm.mesh_faces_dag(faces)] == single
    assert [s[0] for s in single] == list(range(12))
    assert all(len(s[3]) >= 2 for s in single)


def test_empty_batches_and_the_same_object_twice():
    assert tm.mesh_faces_parallel([]) == []
    assert tm.mesh_faces_dag(()) == []
    f = face(7, ("fine", 0.25))
    a, b = tm.mesh_faces_parallel([f, f])
    assert as_tuple(a) == as_tuple(b) == as_tuple(tm.mesh_face(f))
    (c,) = tm.mesh_faces_dag([f])
    assert as_tuple(c) == as_tuple(a)


def test_failing_face_raises_value_error_with_display_text():
    bad = tm.FaceInput(3, [tm.EdgeInput(0, [[0.0, 0.0]], False)], [], True, "coarse")
    for call in (lambda: tm.mesh_face(bad), lambda: tm.mesh_faces_parallel([face(1), bad]),
                 lambda: tm.mesh_faces_dag([face(1), bad, face(2)])):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == "invalid input: boundary_edges[0] must have at least 2 uv_points, got 1"
    with pytest.raises(ValueError, match="^invalid input: target_edge_length must be positive, got -1.5$"):
        tm.mesh_face(face(1, ("fine", -1.5)))


def test_error_selection_of_the_two_drivers():
    # The batch reports the most expensive failing face, the priority-queue
    # driver the first failing face in input order.
    cheap_bad = tm.FaceInput(1, [tm.EdgeInput(0, [[0.0, 0.0]], False)], [], True, "coarse")
    costly_bad = tm.FaceInput(2, rect_edges() + [tm.EdgeInput(9, [[0.0, 0.0]], False)], [], True, "coarse")
    faces = [face(0), cheap_bad, costly_bad]
    with pytest.raises(ValueError, match=r"boundary_edges\[4\]"):
        tm.mesh_faces_parallel(faces)
    with pytest.raises(ValueError, match=r"boundary_edges\[0\]"):
        tm.mesh_faces_dag(faces)


def test_unknown_mode_meshes_coarse_and_leaves_the_object_alone():
    f = face(5, "medium")
    before = (f.face_id, f.mode, len(f.boundary_edges))
    out = tm.mesh_face(f)
    assert as_tuple(out) == as_tuple(tm.mesh_face(face(5, "coarse")))
    assert (f.face_id, f.mode, len(f.boundary_edges)) == before


def test_argument_types():
    for bad in ([face(1)], None, tm.EdgeInput(0, [[0.0, 0.0], [1.0, 0.0]])):
        with pytest.raises(TypeError, match="^argument 'input': "):
            tm.mesh_face(bad)
        with pytest.raises(TypeError, match="^argument 'input': "):
            tm.mesh_face(input=bad)
    with pytest.raises(TypeError, match="inputs"):
        tm.mesh_faces_parallel([face(1), "not a face"])
    with pytest.raises(TypeError):
        tm.mesh_faces_dag("abc")


SCRIPT = textwrap.dedent("""
    import sys, tarnwick_mesher as tm
    n = int(sys.argv[1])
    if n:
        tm.set_thread_count(n)
    def rect(w, h, x0=0.0, y0=0.0):
        c = [[x0, y0], [x0 + w, y0], [x0 + w, y0 + h], [x0, y0 + h]]
        return [tm.EdgeInput(k, [c[k], c[(k + 1) % 4]], False) for k in range(4)]
    faces = [tm.FaceInput(k, rect(1 + k % 5, 1 + k % 3), [rect(0.3, 0.3, 0.2, 0.2)] if k % 2 else [],
                          True, ("fine", 0.3 + 0.01 * k)) for k in range(16)]
    for fn in (tm.mesh_faces_parallel, tm.mesh_faces_dag):
        for o in fn(faces):
            print(o.face_id, o.num_boundary_vertices, o.triangles, o.interior_uv_vertices)
""")


def test_outputs_identical_across_thread_counts_and_runs():
    outs = set()
    for n in (1, 4, 0):
        r = subprocess.run([sys.executable, "-c", SCRIPT, str(n)], capture_output=True, text=True, check=True)
        outs.add(r.stdout)
    assert len(outs) == 1


def test_internal_failure_inside_a_pool_task_keeps_the_process_alive():
    # A face that fails in a worker does not take the pool down: the next
    # batch on the same pool still works.
    bad = tm.FaceInput(1, [tm.EdgeInput(0, [[0.0, 0.0]], False)], [], True, "coarse")
    for _ in range(3):
        with pytest.raises(ValueError):
            tm.mesh_faces_parallel([face(0), bad, face(2)])
    assert len(tm.mesh_faces_parallel([face(0), face(1)])) == 2


def test_internal_failures_in_many_faces_end_the_call_the_same_way_every_time():
    # Each face's size field holds fewer values than its grid has nodes, a
    # different number per face, so the failure names the face it came from.
    def short_field(k):
        n = 2 + k
        return ("adaptive", dict(nu=40, nv=40, u_min=0.0, u_max=1.0, v_min=0.0, v_max=1.0,
                                 target_h=[0.2] * n, metric_e=[1.0] * n, metric_f=[0.0] * n,
                                 metric_g=[1.0] * n))

    faces = [face(k, short_field(k)) for k in range(64)]
    # The batch meshes the most expensive faces first: all cost the same
    # here, so its first face in that order is the first in the input.
    for fn in (tm.mesh_faces_parallel, tm.mesh_faces_dag):
        for _ in range(10):
            with pytest.raises(BaseException, match=r"size field node out of range: \d+ >= 2$") as info:
                fn(faces)
            assert not isinstance(info.value, Exception)
