// Connectivity repair of triangle surfaces given as plain arrays: the census of
// open edges, removal of triangles beyond the second on an edge, hole filling by
// fans along boundary loops, and greedy closing of open edges.
//
// An edge is *open* when exactly one triangle side carries its key (min, max);
// every side of every triangle is counted, degenerate and repeated ones too.
//
// Fixed orders: wherever a list of open edges or of candidate vertices is walked,
// it is walked in ascending order (edge keys lexicographically by (min, max),
// vertices by index), so every function gives the same output on every run.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "base/types.hpp"

namespace tarnwick::utils {

struct BoundaryCensus {
  std::vector<std::size_t> boundary_vertices;  // ascending, without repeats
  std::size_t n_boundary_edges = 0;            // keys used exactly once
  std::size_t n_edges = 0;                     // distinct keys, degenerate (a, a) included
};

// Counts open edges and lists their vertices. Reads no coordinates; any index is accepted.
BoundaryCensus boundary_census(const std::vector<Tri>& triangles);

// Walks the loops of open edges against the winding of the triangles that own
// them and closes each with a fan from the loop's first vertex, skipping fan
// triangles that repeat an existing unordered triangle. Returns the input
// followed by the fan triangles. `vertices` is never read.
std::vector<Tri> fill_boundary_holes(const std::vector<Point3>& vertices,
                                     const std::vector<Tri>& triangles);

// Up to 10 passes: each open edge (a, b) gets the triangle [a, b, c] to the
// common open neighbour c nearest to the edge's midpoint, unless that triangle
// exists or (a, c) / (b, c) is already shared. Repeated unordered triangles are
// removed at the end. Open edges are taken in ascending key order and
// candidates in ascending index order. Reads the coordinates of closable edges
// and their candidates; an index past `vertices` there throws InternalFailure.
std::vector<Tri> close_open_edges(const std::vector<Point3>& vertices,
                                  const std::vector<Tri>& triangles);

// Up to 5 passes of: drop repeated unordered triangles, keep on every edge with
// more than two triangles the two with the largest area (earlier position on
// ties), fill holes. Finishes with close_open_edges.
std::vector<Tri> cleanup_non_manifold(const std::vector<Point3>& vertices,
                                      const std::vector<Tri>& triangles);

}  // namespace tarnwick::utils
