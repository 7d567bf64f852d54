// Edge-length refinement of triangle surfaces: in up to 10 passes, every edge
// longer than the limit gets its midpoint as a new vertex and every triangle
// is split along its split edges by fixed patterns that keep its winding.
// Vertices are only appended; one midpoint serves every triangle on an edge,
// so the result stays conforming.
#pragma once

#include <array>
#include <cstddef>
#include <new>
#include <string>
#include <vector>

#include "base/fail.hpp"
#include "base/types.hpp"

namespace tarnwick::utils {

// A result would outgrow a documented size cap (see base/fail.hpp).
using SizeCapExceeded = tw::SizeCapExceeded;

// Refinement stops with SizeCapExceeded before a pass that would leave more
// triangles than this: ten passes can multiply the count by 4^10, and a
// result this large already takes a few GB once the caller holds it as lists.
inline constexpr std::size_t MAX_REFINED_TRIANGLES = 20'000'000;

struct RefinedSurface {
  std::vector<Point3> vertices;
  std::vector<Tri> triangles;
  std::vector<std::size_t> face_ids;  // boundary-aware variant only
};

// Splits until no edge is longer than max_edge_length (|max_edge_length| in
// effect; NaN splits nothing). An index past the vertex list met on a
// measured edge throws InternalFailure.
RefinedSurface refine_surface_to_edge_length(const std::vector<Point3>& vertices,
                                             const std::vector<Tri>& triangles, double max_edge_length);

// The same, but the edges of `boundary_edges` (pairs in either order, repeats
// allowed) are never split, and every piece inherits its triangle's face id.
// face_ids must have one entry per triangle (InternalFailure otherwise).
RefinedSurface refine_surface_to_edge_length_boundary_aware(
    const std::vector<Point3>& vertices, const std::vector<Tri>& triangles,
    const std::vector<std::size_t>& face_ids, double max_edge_length,
    const std::vector<std::array<std::size_t, 2>>& boundary_edges);

}  // namespace tarnwick::utils
