// Collapse-only coarsening of a triangle surface on a periodic surface.
//
// No vertex is moved, split, swapped or smoothed: each pass measures every
// edge, takes a length threshold of `collapse_ratio` times the median edge
// length, and collapses the edges at or below it from the shortest up. A
// collapse of (u, v) keeps u's representative where it is, re-points the
// triangles of v's representative to it and deletes the triangles that held
// both. Boundary and non-manifold vertices never take part. A collapse is
// refused when it would change the link of the edge, put two triangles on the
// same three vertices, turn a triangle by more than 60 degrees, fold two
// neighbouring triangles more than 90 degrees against each other (unless
// they already were as sharply) or leave a sliver. Edges of equal length are
// tried in ascending order of their (min, max) key.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "base/types.hpp"

namespace tarnwick::mesh3d {

struct CollapsePeriodicInput {
  std::vector<Point3> vertices;
  std::vector<Tri> triangles;   // corner order gives the orientation
  std::size_t passes = 3;       // the most passes run
  double collapse_ratio = 0.7;  // threshold = collapse_ratio * median edge length
};

// Returns fresh (vertices, triangles). Output vertices are input positions in
// their input relative order; after a pass that collapses anything, only the
// vertices some triangle uses remain. Fewer than four triangles or no passes
// return the input unchanged (unchecked); otherwise a corner that is not a
// vertex index throws tw::InternalFailure.
std::pair<std::vector<Point3>, std::vector<Tri>> collapse_periodic_mesh_3d(const CollapsePeriodicInput& input);

}  // namespace tarnwick::mesh3d
