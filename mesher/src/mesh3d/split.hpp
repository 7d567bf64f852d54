// Long-edge splitting of an indexed 3-D triangle surface: the first phase of
// every optimizer pass. Splits, at its midpoint, the longest edge longer than
// `factor` times the mean target length of its ends whose split keeps every
// child facing its parent's way with quality at least 0.05; one split per
// adjacency build, at most 20 per call. Edges at a locked vertex (index below
// num_boundary_vertices, or on an open edge) are never split.
#pragma once

#include <cstddef>
#include <vector>

#include "base/types.hpp"

namespace tarnwick::mesh3d {

// `target_h` holds one length per vertex and grows with `vertices`. A corner
// index out of range (or a target_h list of another length) throws
// InternalFailure.
void split_long_edges_3d(std::vector<Point3>& vertices, std::vector<Tri>& triangles,
                         std::vector<double>& target_h, std::size_t num_boundary_vertices,
                         double factor);

}  // namespace tarnwick::mesh3d
