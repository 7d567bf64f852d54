// Finishing touches on a 3-D surface mesh: pushing vertices out along their
// normals by chordal offsets, and extracting the vertices a triangle list uses.
#pragma once

#include <cstddef>
#include <vector>

#include "base/types.hpp"

namespace tarnwick::meshadapt::offsets {

// A copy of `verts_3d` in which vertex i, for i below the shortest of the
// three lengths, is moved by offsets[i] * normals[i] when offsets[i] > 0
// (zero, negative and NaN offsets leave it where it is).
std::vector<Point3> apply_chordal_offsets(const std::vector<Point3>& verts_3d, const std::vector<double>& offsets,
                                          const std::vector<Point3>& normals);

struct CompactMesh {
  std::vector<Point3> vertices;  // the used vertices in ascending old index
  std::vector<Tri> triangles;    // the input triangles renumbered into `vertices`
};

// Keeps only the vertices some triangle uses. An index at or beyond the
// number of vertices throws InternalFailure.
CompactMesh compact_mesh(const std::vector<Point3>& vertices, const std::vector<Tri>& triangles);

}  // namespace tarnwick::meshadapt::offsets
