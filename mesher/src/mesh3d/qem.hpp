// Quadric-error decimation (Garland & Heckbert): coarsens a 3-D triangle
// surface by edge collapses taken in order of increasing quadric error, in
// passes, until the sampled edge lengths reach half the target length.
#pragma once

#include <cstddef>
#include <vector>

#include "base/types.hpp"

namespace tarnwick::mesh3d {

// Decimates the mesh in place. Each pass (at most 50) first samples edge
// lengths and stops once their median reaches 0.5 * target_h, or when fewer
// than 201 triangles are left (fewer than 4: nothing is looked at). Vertices
// below `num_boundary` and vertices on open edges never move or merge. A
// collapse that would fold a triangle, or pinch a manifold surface (a vertex
// joined to both ends that is not across the edge, or a merged vertex left
// with fewer than three triangles), is refused. A productive pass ends by
// dropping degenerate triangles and the free vertices no triangle uses (the
// rest keep their order; vertices below `num_boundary` always stay, so they
// keep their indices); a pass that collapses nothing ends the call.
// Candidates of equal cost are taken by ascending (a, b).
// A corner that is not a vertex index ends the call with InternalFailure.
void decimate_qem(std::vector<Point3>& vertices, std::vector<Tri>& triangles, double target_h,
                  std::size_t num_boundary);

}  // namespace tarnwick::mesh3d
