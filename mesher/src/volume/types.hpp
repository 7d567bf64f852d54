// The records of one volume-meshing call: the borrowed boundary surface that
// goes in, and the tetrahedra, added points and recovery statistics that come
// out.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/types.hpp"

namespace tarnwick::volume::types {

// Borrowed for the length of one call; owns nothing. Positions in
// `boundary_vertices` are the vertex ids used throughout the pipeline.
struct VolumeInputView {
  std::span<const Point3> boundary_vertices;
  std::span<const Tri> boundary_triangles;
  double target_edge_length = 0.0;
};

// What the boundary recovery achieved in one call.
struct BoundaryRecoveryStats {
  std::size_t edges_recovered = 0;
  std::size_t faces_recovered = 0;
  std::size_t edges_failed = 0;
  std::size_t faces_failed = 0;
  std::size_t tets_cut_by_boundary = 0;
  std::vector<Tri> failed_faces;
};

// Owns its lists. A vertex id below the boundary vertex count n names that
// boundary vertex; an id i >= n names interior_vertices[i - n].
struct VolumeOutput {
  std::vector<Point3> interior_vertices;
  std::vector<Tet> tetrahedra;
  BoundaryRecoveryStats boundary_recovery_stats;

  // The first tetrahedron, in list order, whose signed volume is not greater
  // than zero (NaN included), as (position, signed volume); nothing when all
  // are positively oriented. `boundary_vertices` must be the list the output
  // was built on; an id beyond both lists is an internal failure.
  std::optional<std::pair<std::size_t, double>> first_non_positive_tet(
      std::span<const Point3> boundary_vertices) const;
};

}  // namespace tarnwick::volume::types

namespace tw = tarnwick;
