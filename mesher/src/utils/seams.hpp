// Stitching of overlapping seams: after welding, two independently meshed
// strips that overlap along a face boundary leave chains of edges carried by
// four triangles. For each such edge the two closest pairs of opposite
// vertices (closer than the edge is long) insert each other's vertex into a
// triangle around them that contains it, so that the strips come to share
// vertices. At most three passes.
//
// Fixed orders: candidate edges are taken in ascending key order, a
// triangle's neighbourhood is scanned in ascending triangle index, and split
// pieces are appended in ascending index of the triangle they replace.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "base/types.hpp"

namespace tarnwick::utils {

// Returns a new triangle list over the same vertices. Coordinates are read
// only around four-triangle edges; an index past `vertices` there, or a NaN
// distance that has to be ranked, throws InternalFailure.
std::vector<Tri> stitch_non_manifold_seams(const std::vector<Point3>& vertices,
                                           const std::vector<Tri>& triangles);

}  // namespace tarnwick::utils
