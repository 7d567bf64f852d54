// The MeshAdapt face mesher: triangulate a face's boundary polygon in its
// (u, v) parameter plane, then adapt the triangles to a size field by
// repeated steps of edge splits, swaps, collapses and vertex smoothing on a
// half-edge mesh, improve the triangles that stay poor, and read the mesh
// back as plain lists.
//
// Nothing here reports an error: degenerate input gives a smaller result
// (fewer than 3 boundary points give an empty mesh). A broken limit (a
// triangle index out of range, a size-field array shorter than its grid, a
// boundary whose first point the triangulation refuses) ends the call with
// tw::InternalFailure.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "base/types.hpp"
#include "meshadapt/bds.hpp"
#include "size_field.hpp"

namespace tarnwick::meshadapt::driver {

struct MeshAdaptConfig {
  std::size_t max_iterations = 10;  // cap on adaptation steps
  double collapse_ratio = 0.7;      // interior edges with a length ratio below it collapse
  double split_ratio = 1.4;         // interior edges with a length ratio above it split
};

// A parameter-plane mesh: vertices and counter-clockwise triangles over them.
using UvMesh = std::pair<std::vector<Uv>, std::vector<Tri>>;

// One face to mesh: its boundary polygon (closed implicitly) and its field.
using FaceJob = std::pair<std::vector<Uv>, size_field::SizeField>;

// Adapts the triangulated boundary polygon to the field (the default
// settings when none are given). The result holds the vertices that live
// triangles use, in ascending order of their working index.
UvMesh mesh_face_meshadapt(std::span<const Uv> boundary, const size_field::SizeField& field,
                           const std::optional<MeshAdaptConfig>& config = std::nullopt);
UvMesh mesh_face_meshadapt_with_config(std::span<const Uv> boundary, const size_field::SizeField& field,
                                       const MeshAdaptConfig& config);

// mesh_face_meshadapt for every face, on the worker pool; result i is face i's.
std::vector<UvMesh> mesh_faces_meshadapt_parallel(std::span<const FaceJob> faces,
                                                  const std::optional<MeshAdaptConfig>& config = std::nullopt);

// The initial triangulation of the boundary polygon, read back through the
// working mesh without any adaptation. The field plays no part.
UvMesh meshadapt_init(std::span<const Uv> boundary, const size_field::SizeField& field);

// One adaptation step on the given mesh (only the two ratios of the config
// are read). `changed` is true when an edge was split, collapsed or swapped;
// smoothing alone does not count.
struct StepResult {
  std::vector<Uv> vertices;
  std::vector<Tri> triangles;
  bool changed = false;
};
StepResult meshadapt_face_step(std::span<const Uv> vertices, std::span<const Tri> triangles,
                               const size_field::SizeField& field, const MeshAdaptConfig& config);

// The constrained Delaunay triangulation of the boundary polygon (its sides
// as constraints, a side that would cross an earlier one left out), keeping
// the triangles whose centroid lies inside the polygon by the even-odd rule.
// The vertices are the accepted distinct boundary points in input order.
UvMesh build_initial_cdt(std::span<const Uv> boundary);

// Adapts the working mesh in place: up to max_iterations steps, a final
// sweep when every step changed the mesh, then clean-up rounds for poor
// triangles. Steps that go on changing the mesh without bringing it closer
// to the field (a mesh seen before, or five steps in a row without the mean
// out-of-range excess of the edge length ratios falling by 1 %) end the
// steps as the cap does, final sweep included, so any cap returns.
void meshadapt(bds::BDSMesh& mesh, const size_field::SizeField& field, const MeshAdaptConfig& config);

// One step: split, smooth, swap, smooth, collapse, smooth, swap, smooth.
bool meshadapt_step(bds::BDSMesh& mesh, const size_field::SizeField& field, const MeshAdaptConfig& config);

// Scratch shared by the passes of one call: a byte per half-edge, set once
// the half-edge or its twin is listed as a candidate.
using PassFlags = std::vector<unsigned char>;

bool split_pass(bds::BDSMesh& mesh, const size_field::SizeField& field, PassFlags& flags, double split_ratio);
bool collapse_pass(bds::BDSMesh& mesh, const size_field::SizeField& field, PassFlags& flags, double threshold);
bool swap_pass(bds::BDSMesh& mesh, const size_field::SizeField& field, PassFlags& flags);

// Metric length of the edge of half-edge e over the field's target size:
// about 1 for an edge as long as the field asks. With the principal sizes
// present it is the larger of the two directional ratios.
double edge_length_ratio(const bds::BDSMesh& mesh, const size_field::SizeField& field, std::size_t e);

}  // namespace tarnwick::meshadapt::driver

namespace tw = tarnwick;
