import inspect
import math

import numpy as np
import pytest

import tarnwick_mesher as tm

# The registration order of every module entry; the module registers the ones
# that exist so far, and they must appear in __all__ in this order.
TABLE_ORDER = [
    "EdgeInput", "FaceInput", "FaceOutput", "mesh_face", "mesh_faces_parallel", "mesh_faces_dag",
    "VolumeInput", "VolumeOutput", "mesh_volume", "optimize_mesh_3d", "decimate_qem",
    "collapse_periodic_mesh_3d", "meshadapt_face", "meshadapt_faces_parallel", "meshadapt_face_init",
    "meshadapt_face_step_py", "remap_tris", "remap_tris_many", "finalize_surface_buckets",
    "eval_surfaces_batch", "repair_t_junctions_to_fixpoint", "size_field_from_surface", "boundary_census",
    "discretize_curves_batch", "eval_pcurves_batch", "mesh_faces_scene", "interp_grid_bilinear",
    "fill_missing_uvs", "bbox_diagonal", "surface_enclosed_volume", "find_solid_overlaps", "tet_mesh_volume",
    "collect_wire_uv", "merge_vertices_with_remap", "merge_vertices_between_faces", "merge_vertices",
    "fix_normals_bfs", "fill_boundary_holes", "close_open_edges", "refine_surface_to_edge_length",
    "refine_surface_to_edge_length_boundary_aware", "repair_t_junctions", "repair_t_junctions_tracked",
    "merge_boundary_only_3d", "cleanup_non_manifold", "stitch_non_manifold_seams", "add_multi_ring_pole_fan",
    "chord_refine_edges", "chord_refine_split", "apply_chordal_offsets", "compact_mesh", "set_thread_count",
]


def test_module_docstring_is_empty_string():
    assert tm.__doc__ == ""


def test_all_lists_registered_names_in_table_order():
    registered = [n for n in TABLE_ORDER if hasattr(tm, n)]
    assert tm.__all__ == registered
    assert "bbox_diagonal" in tm.__all__
    assert len(set(tm.__all__)) == len(tm.__all__)


def test_functions_belong_to_the_module():
    for name in tm.__all__:
        obj = getattr(tm, name)
        if not isinstance(obj, type):
            assert obj.__module__ == "tarnwick_mesher"
            assert obj.__name__ == name


NAN = float("nan")


@pytest.mark.parametrize(
    "vertices, expected",
    [
        ([], 0.0),
        ([[0, 0, 0], [3, 4, 0]], 5.0),
        ([[1.5, -2.0, 7.0]], 0.0),
        ([[0, 0, NAN], [3, 4, 0], [0, 0, 12]], 13.0),  # NaN passed over
        # An axis without a single number keeps the box's inverted start
        # (largest double, its negative): its extent overflows.
        ([[NAN, 0, 0], [NAN, 3, 4]], math.inf),
        ([[NAN, NAN, NAN]], math.inf),
        ([[NAN, 0, 0], [1, 3, 4]], 5.0),
        (((0, 0, 0), (1, 2, 2)), 3.0),
        (np.array([[0.0, 0.0, 0.0], [3.0, 4.0, 0.0]]), 5.0),
        (np.array([[0, 0, 0], [3, 4, 0]], dtype=np.int32), 5.0),
        (np.array([[0, 0, 0], [3, 4, 0]], dtype=np.float32)[:, :], 5.0),
    ],
)
def test_bbox_diagonal(vertices, expected):
    got = tm.bbox_diagonal(vertices)
    assert type(got) is float
    assert got == expected


def test_bbox_diagonal_infinite_coordinate_gives_infinity():
    assert math.isinf(tm.bbox_diagonal([[0, 0, 0], [math.inf, 0, 0]]))


def run_fresh(code, stderr_check=None):
    """Runs `code` in a fresh interpreter (the pool is process-wide)."""
    import subprocess
    import sys

    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    if stderr_check is not None:
        assert stderr_check(proc.stderr), proc.stderr
    return proc.stdout.strip()


def test_set_thread_count_returns_none_then_refuses_a_second_call():
    out = run_fresh(
        "import tarnwick_mesher as tm\n"
        "print(tm.set_thread_count(4))\n"
        "try:\n"
        "    tm.set_thread_count(2)\n"
        "except RuntimeError as e:\n"
        "    print(type(e).__name__, e)\n"
    )
    assert out.splitlines() == ["None", "RuntimeError The global thread pool has already been initialized."]


def test_set_thread_count_negative_is_overflow_and_leaves_pool_unbuilt():
    out = run_fresh(
        "import tarnwick_mesher as tm\n"
        "try:\n"
        "    tm.set_thread_count(-1)\n"
        "except OverflowError as e:\n"
        "    print('OverflowError', 'n' in str(e))\n"
        "for bad in (2.0, '3', None):\n"
        "    try:\n"
        "        tm.set_thread_count(bad)\n"
        "    except TypeError as e:\n"
        "        print('TypeError', \"'n'\" in str(e))\n"
        "print(tm.set_thread_count(n=1))\n"
    )
    assert out.splitlines() == ["OverflowError True"] + ["TypeError True"] * 3 + ["None"]


def test_set_thread_count_after_parallel_work_is_refused():
    out = run_fresh(
        "import tarnwick_mesher as tm\n"
        "tm.eval_pcurves_batch([('line', [0, 0], [1, 0], [], [])], [[0.0, 1.0]])\n"
        "try:\n"
        "    tm.set_thread_count(4)\n"
        "except RuntimeError as e:\n"
        "    print(e)\n"
    )
    assert out == "The global thread pool has already been initialized."


@pytest.mark.parametrize("call, builds_pool", [
    # A parallel map over an empty list is still the first parallel operation.
    ("tm.eval_pcurves_batch([], [])", True),
    ("tm.eval_surfaces_batch([], [])", True),
    ("tm.discretize_curves_batch([], [], 0.1, 0.1)", True),
    ("tm.size_field_from_surface(('plane', [0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1], [], None), 0, 1, 0, 1, 3, 3, 16, 0.01)", False),
    ("tm.meshadapt_faces_parallel([])", True),
    ("tm.finalize_surface_buckets([], [], [])", True),
    # Fewer than two faces are meshed on the calling thread without the pool.
    ("tm.mesh_faces_parallel([])", False),
    ("tm.mesh_faces_dag([])", False),
])
def test_parallel_work_on_empty_input_builds_the_pool(call, builds_pool):
    out = run_fresh(
        "import tarnwick_mesher as tm\n"
        f"{call}\n"
        "try:\n"
        "    tm.set_thread_count(3)\n"
        "    print('built now')\n"
        "except RuntimeError as e:\n"
        "    print(e)\n"
    )
    assert out == ("The global thread pool has already been initialized." if builds_pool else "built now")


def test_set_thread_count_zero_builds_the_default_pool():
    out = run_fresh(
        "import tarnwick_mesher as tm\n"
        "print(tm.set_thread_count(0))\n"
        "try:\n"
        "    tm.set_thread_count(0)\n"
        "except RuntimeError as e:\n"
        "    print(e)\n"
    )
    assert out.splitlines() == ["None", "The global thread pool has already been initialized."]


# The call signature of every function and constructor. A name not registered
# yet is skipped; once registered it must match.
SIGNATURES = {
    "EdgeInput": "EdgeInput(edge_id, uv_points, reversed=False)",
    "FaceInput": "FaceInput(face_id, boundary_edges, holes=..., is_planar=True, mode=None)",
    "VolumeInput": "VolumeInput(boundary_vertices, boundary_triangles, target_edge_length)",
    "mesh_face": "mesh_face(input)",
    "mesh_faces_parallel": "mesh_faces_parallel(inputs)",
    "mesh_faces_dag": "mesh_faces_dag(inputs)",
    "mesh_volume": "mesh_volume(input)",
    "optimize_mesh_3d": "optimize_mesh_3d(vertices, triangles, target_h, num_boundary_vertices, passes=3, collapse_ratio=0.3)",
    "decimate_qem": "decimate_qem(vertices, triangles, target_h, num_boundary=0)",
    "collapse_periodic_mesh_3d": "collapse_periodic_mesh_3d(vertices, triangles, passes=3, collapse_ratio=0.7)",
    "meshadapt_face": "meshadapt_face(boundary_uv, size_field, max_iterations=10)",
    "meshadapt_faces_parallel": "meshadapt_faces_parallel(inputs, max_iterations=10)",
    "meshadapt_face_init": "meshadapt_face_init(boundary_uv, size_field)",
    "meshadapt_face_step_py": "meshadapt_face_step_py(vertices_uv, triangles, size_field, max_iterations=10)",
    "remap_tris": "remap_tris(triangles, remap, dedup=False, flip=False)",
    "remap_tris_many": "remap_tris_many(buckets, remap, dedup=False, flip=False)",
    "finalize_surface_buckets": "finalize_surface_buckets(vertices, buckets, solids, merge_tol=None)",
    "eval_surfaces_batch": "eval_surfaces_batch(surfaces, uvs)",
    "repair_t_junctions_to_fixpoint": "repair_t_junctions_to_fixpoint(vertices, triangles, eps_rel)",
    "size_field_from_surface": "size_field_from_surface(surface, u0, u1, v0, v1, nu, nv, elements_per_2pi, min_h, max_h=None, chordal_tolerance=None)",
    "boundary_census": "boundary_census(triangles)",
    "discretize_curves_batch": "discretize_curves_batch(curves, ranges, tolerance, angular_tolerance)",
    "eval_pcurves_batch": "eval_pcurves_batch(curves, params)",
    "mesh_faces_scene": "mesh_faces_scene(edges, ranges, faces, tolerance, angular_tolerance)",
    "interp_grid_bilinear": "interp_grid_bilinear(uvs, h_grid, grid_n, u0, u1, v0, v1)",
    "fill_missing_uvs": "fill_missing_uvs(triangles, uvs, n_verts)",
    "bbox_diagonal": "bbox_diagonal(vertices)",
    "surface_enclosed_volume": "surface_enclosed_volume(vertices, triangles)",
    "find_solid_overlaps": "find_solid_overlaps(vertices, solids, shared_vertices, depth_eps)",
    "tet_mesh_volume": "tet_mesh_volume(vertices, tetrahedra)",
    "collect_wire_uv": "collect_wire_uv(edges, reversed)",
    "merge_vertices_with_remap": "merge_vertices_with_remap(vertices, tol=None)",
    "merge_vertices_between_faces": "merge_vertices_between_faces(vertices, face_ranges, tol=None)",
    "merge_vertices": "merge_vertices(vertices, triangles, tol=None)",
    "fix_normals_bfs": "fix_normals_bfs(vertices, triangles_by_solid_by_face)",
    "fill_boundary_holes": "fill_boundary_holes(vertices, triangles)",
    "close_open_edges": "close_open_edges(vertices, triangles)",
    "refine_surface_to_edge_length": "refine_surface_to_edge_length(vertices, triangles, max_edge_length)",
    "refine_surface_to_edge_length_boundary_aware": "refine_surface_to_edge_length_boundary_aware(vertices, triangles, face_ids, max_edge_length, boundary_edges)",
    "repair_t_junctions": "repair_t_junctions(vertices, triangles, eps_rel=1e-3)",
    "repair_t_junctions_tracked": "repair_t_junctions_tracked(vertices, triangles, eps_rel=1e-3)",
    "merge_boundary_only_3d": "merge_boundary_only_3d(vertices, n_boundary)",
    "cleanup_non_manifold": "cleanup_non_manifold(vertices, triangles)",
    "stitch_non_manifold_seams": "stitch_non_manifold_seams(vertices, triangles)",
    "add_multi_ring_pole_fan": "add_multi_ring_pole_fan(verts_uv, tris, boundary_row, u0, u1, v_pole, v_boundary, pole_at_top)",
    "chord_refine_edges": "chord_refine_edges(verts_uv, tris, n_boundary_verts=0)",
    "chord_refine_split": "chord_refine_split(verts_uv, verts_3d, tris, edge_keys, midpoint_xyz, chord_tol)",
    "apply_chordal_offsets": "apply_chordal_offsets(verts_3d, offsets, normals)",
    "compact_mesh": "compact_mesh(vertices, triangles)",
    "set_thread_count": "set_thread_count(n)",
}


def expected_signature(text):
    """inspect.Signature of a signature string, parsed the way Python would."""
    name, params = text.split("(", 1)
    namespace = {}
    exec(f"def {name}({params}: pass", {}, namespace)
    return inspect.signature(namespace[name])


def test_every_function_and_constructor_has_its_text_signature():
    assert set(SIGNATURES) | {"FaceOutput", "VolumeOutput"} == set(TABLE_ORDER)
    for name in tm.__all__:
        if name in ("FaceOutput", "VolumeOutput"):
            continue
        obj = getattr(tm, name)
        text = SIGNATURES[name]
        assert obj.__text_signature__ == "(" + text.split("(", 1)[1], name
        sig = inspect.signature(obj)
        assert sig == expected_signature(text), name
        assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())


FUNCTION_DOCS = {
    "bbox_diagonal": "Compute the bounding-box diagonal of a list of 3D vertices.",
    "set_thread_count": "Set the number of threads used for parallel meshing.\n\n"
    "Must be called before any parallel meshing function.\n"
    "Raises RuntimeError if the thread pool has already been initialised.",
}


def test_function_docstrings():
    for name, doc in FUNCTION_DOCS.items():
        assert getattr(tm, name).__doc__ == doc


def test_argument_binding_errors():
    with pytest.raises(TypeError, match=r"^bbox_diagonal\(\) missing required argument 'vertices'"):
        tm.bbox_diagonal()
    with pytest.raises(TypeError, match="unexpected keyword argument 'points'"):
        tm.bbox_diagonal(points=[])
    with pytest.raises(TypeError, match="multiple values for argument 'vertices'"):
        tm.bbox_diagonal([], vertices=[])
    with pytest.raises(TypeError, match="takes 1 positional argument but 2 were given"):
        tm.bbox_diagonal([], [])
    assert tm.bbox_diagonal(vertices=[[0, 0, 0], [0, 0, 2]]) == 2.0


def test_internal_failure_is_not_an_exception_reports_and_the_interpreter_goes_on():
    out = run_fresh(
        "import tarnwick_mesher as tm\n"
        "try:\n"
        "    try:\n"
        "        tm._internal_failure('index 7 out of range')\n"
        "    except Exception:\n"
        "        print('caught by except Exception')\n"
        "except BaseException as e:\n"
        "    t = type(e)\n"
        "    print(t.__name__, issubclass(t, Exception), t.__bases__ == (BaseException,), str(e))\n"
        "    print(hasattr(tm, t.__name__))\n"
        "try:\n"
        "    tm._internal_failure('again')\n"
        "except BaseException as e2:\n"
        "    print(type(e2) is t)\n"
        "try:\n"
        "    tm._bad_alloc()\n"
        "except MemoryError:\n"
        "    print('MemoryError')\n"
        "print(tm.bbox_diagonal([[0, 0, 0], [3, 4, 0]]))\n",
        stderr_check=lambda err: "index 7 out of range" in err and "again" in err,
    )
    assert out.splitlines() == [
        "InternalFailure False True index 7 out of range", "False", "True", "MemoryError", "5.0"]


def test_core_error_becomes_value_error_with_its_display_text():
    with pytest.raises(ValueError) as info:
        tm._mesher_error(True, "face has no boundary edges")
    assert info.value.args == ("invalid input: face has no boundary edges",)
    with pytest.raises(ValueError) as info:
        tm._mesher_error(False, "face was not processed by any worker")
    assert info.value.args == ("meshing failed: face was not processed by any worker",)
