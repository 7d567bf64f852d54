// Every module function, declared once; each is defined in its family file
// (faces, geometry, scene, repair, adapt, volume, or module.cpp for the two
// served by the binding itself) and registered by the table in module.cpp.
#pragma once

#include "py/args.hpp"

namespace tarnwick::py {

// faces.cpp
extern const FunctionDef mesh_face_def;
// Registered by module.cpp's table right after mesh_face_def and before mesh_faces_dag_def,
// following the FaceOutput class.
extern const FunctionDef mesh_faces_parallel_def;
extern const FunctionDef mesh_faces_dag_def;

// volume.cpp
extern const FunctionDef mesh_volume_def;
// Registered apart from mesh_volume_def in module.cpp's table, between bbox_diagonal_def and
// tet_mesh_volume_def.
extern const FunctionDef find_solid_overlaps_def;

// adapt.cpp
extern const FunctionDef optimize_mesh_3d_def;
// The first four adapt entries are registered right after mesh_volume_def, and the meshadapt group
// follows them.
extern const FunctionDef decimate_qem_def;
extern const FunctionDef collapse_periodic_mesh_3d_def;
extern const FunctionDef meshadapt_face_def;
extern const FunctionDef meshadapt_faces_parallel_def;
extern const FunctionDef meshadapt_face_init_def;
extern const FunctionDef meshadapt_face_step_py_def;
// The chord-refine, chordal-offset and compact entries are registered near the end of the table,
// just before set_thread_count_def.
extern const FunctionDef chord_refine_edges_def;
extern const FunctionDef chord_refine_split_def;
extern const FunctionDef apply_chordal_offsets_def;
extern const FunctionDef compact_mesh_def;

// geometry.cpp
extern const FunctionDef eval_surfaces_batch_def;
// The geometry functions are not registered as a group: the table interleaves them with repair
// functions such as repair_t_junctions_to_fixpoint_def and boundary_census_def.
extern const FunctionDef size_field_from_surface_def;
extern const FunctionDef discretize_curves_batch_def;
extern const FunctionDef eval_pcurves_batch_def;

// scene.cpp
extern const FunctionDef mesh_faces_scene_def;

// repair.cpp
extern const FunctionDef remap_tris_def;
// Repair entries are spread across the table; remap_tris_def and remap_tris_many_def are
// registered just after meshadapt_face_step_py_def.
extern const FunctionDef remap_tris_many_def;
extern const FunctionDef finalize_surface_buckets_def;
extern const FunctionDef repair_t_junctions_to_fixpoint_def;
extern const FunctionDef boundary_census_def;
extern const FunctionDef interp_grid_bilinear_def;
extern const FunctionDef fill_missing_uvs_def;
extern const FunctionDef surface_enclosed_volume_def;
extern const FunctionDef tet_mesh_volume_def;
extern const FunctionDef collect_wire_uv_def;
extern const FunctionDef merge_vertices_with_remap_def;
extern const FunctionDef merge_vertices_between_faces_def;
extern const FunctionDef merge_vertices_def;
extern const FunctionDef fix_normals_bfs_def;
extern const FunctionDef fill_boundary_holes_def;
extern const FunctionDef close_open_edges_def;
extern const FunctionDef refine_surface_to_edge_length_def;
extern const FunctionDef refine_surface_to_edge_length_boundary_aware_def;
extern const FunctionDef repair_t_junctions_def;
extern const FunctionDef repair_t_junctions_tracked_def;
extern const FunctionDef merge_boundary_only_3d_def;
extern const FunctionDef cleanup_non_manifold_def;
extern const FunctionDef stitch_non_manifold_seams_def;
extern const FunctionDef add_multi_ring_pole_fan_def;

// module.cpp
extern const FunctionDef bbox_diagonal_def;
// set_thread_count_def is the last table entry; its own docstring requires calling it before any
// parallel meshing function.
extern const FunctionDef set_thread_count_def;

}  // namespace tarnwick::py
