// Moves a 3-D triangle surface towards a per-vertex target edge length: each
// pass splits long edges, collapses short ones, drops unused vertices, swaps
// diagonals that raise the worse of two triangles' quality, and smooths the
// free vertices. Locked vertices (index below num_boundary_vertices, or on an
// open edge) never move and are never merged away. Swaps and smoothing keep
// the surface where it is: a swap must leave both new triangles wound like
// their neighbours and facing with the quad (no crease is cut across), and a
// smoothed vertex moves along the surface fitted through its neighbours (along
// a crease line on a crease; not at all at a corner) and only when that does
// not sharpen the smallest angle at it. No collapse, swap or smoothing move
// may leave two neighbouring triangles turned more than 90 degrees against
// each other where they were not already turned as far.
#pragma once

#include <utility>
#include <vector>

#include "base/types.hpp"
#include "mesh3d/adjacency.hpp"

namespace tarnwick::mesh3d {

// Returns (vertices, triangles). With fewer than 4 triangles or no passes the
// input comes back as it is. A corner index out of range, or a target_h list
// of another length than the vertex list, throws InternalFailure.
std::pair<std::vector<Point3>, std::vector<Tri>> optimize_mesh_3d(const Mesh3DOptInput& input);

}  // namespace tarnwick::mesh3d
