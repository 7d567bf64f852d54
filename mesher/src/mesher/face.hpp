// Meshing of one face given in its (u, v) parameter space: checks the input,
// flattens the outer wire and the holes into points with closed-loop
// constraint segments, picks the triangulator's settings from the face's mode
// and packs the triangulator's result.
#pragma once

#include <cstddef>
#include <expected>
#include <vector>

#include "cdt/types.hpp"
#include "error.hpp"
#include "mesher/types.hpp"

namespace tarnwick::mesher::face {

// One wire flattened: its points (an edge's start is dropped when it repeats
// the previous edge's end, the wire's closing repeat is dropped once), the
// segments (i, i + 1) closing the loop, and their count.
struct CollectedWire {
  std::vector<tw::Uv> points;
  std::vector<cdt::types::Segment> segments;
  std::size_t segment_count = 0;
};

CollectedWire collect_wire_vertices(const std::vector<types::EdgeInput>& edges);

// The face's mesh, or InvalidInput for an empty outer wire, an edge with
// fewer than 2 points, or a fine target length that is not positive.
std::expected<types::FaceOutput, error::MesherError> mesh_face(const types::FaceInput& input);

}  // namespace tarnwick::mesher::face
