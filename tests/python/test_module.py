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
        ([[NAN, 0, 0], [NAN, 3, 4]], 5.0),  # an all-NaN axis has no extent
        ([[NAN, NAN, NAN]], 0.0),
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


def run_fresh(code):
    """Runs `code` in a fresh interpreter (the pool is process-wide)."""
    import subprocess
    import sys

    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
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
