// Chord refinement of a face mesh, run as a dialogue with the caller:
// chord_refine_edges lists the mesh's distinct edges with their (u, v)
// midpoints, the caller evaluates the surface there, and chord_refine_split
// splits every edge whose surface point strays farther than the tolerance
// from the straight chord's midpoint, subdividing the triangles around it.
// The surface itself is never evaluated here.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "base/types.hpp"

namespace tarnwick::meshadapt::chord_refine {

// A vertex pair as the caller writes it; listed keys are (smaller, larger).
using EdgePair = std::array<std::size_t, 2>;

struct EdgeList {
  std::vector<EdgePair> keys;  // distinct edges as (min, max), in order of first sight
  std::vector<Uv> midpoints;   // the (u, v) midpoint of each key, same position
};

struct SplitMesh {
  std::vector<Uv> verts_uv;      // input points, then one per split edge
  std::vector<Point3> verts_3d;  // input points, then each split edge's surface point
  std::vector<Tri> triangles;
};

// Every distinct edge of `tris` once, in order of first sight (triangles in
// order, each contributing (a, b), (b, c), (c, a)), leaving out the edges
// whose two ends are both below n_boundary. An index at or beyond the number
// of points on a listed edge throws InternalFailure.
EdgeList chord_refine_edges_inner(const std::vector<Uv>& verts_uv, const std::vector<Tri>& tris,
                                  std::size_t n_boundary);

// All edges (no boundary vertices).
EdgeList chord_refine_edges(const std::vector<Uv>& verts_uv, const std::vector<Tri>& tris);

// Without the edges between two of the first n_boundary vertices.
EdgeList chord_refine_edges_skip_boundary(const std::vector<Uv>& verts_uv, const std::vector<Tri>& tris,
                                          std::size_t n_boundary);

// Splits each key (a, b) whose surface point lies strictly farther than
// chord_tol from the 3-D chord midpoint (a NaN distance or tolerance never
// splits): the new vertex takes the (u, v) midpoint and the surface point.
// Each triangle is replaced by pieces keeping its orientation, according to
// which of its edges, looked up as (min, max), were split; a key written as
// (larger, smaller) therefore still adds its vertex but no triangle uses it,
// and of a key listed twice the later vertex is used. Throws InternalFailure
// for a key index at or beyond the 3-D point count, fewer surface points than
// keys, or a split key index at or beyond the (u, v) point count.
SplitMesh chord_refine_split(const std::vector<Uv>& verts_uv, const std::vector<Point3>& verts_3d,
                             const std::vector<Tri>& tris, const std::vector<EdgePair>& edge_keys,
                             const std::vector<Point3>& surface_points, double chord_tol);

}  // namespace tarnwick::meshadapt::chord_refine
