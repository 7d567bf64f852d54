// What the 3-D surface optimizers share: vertex-to-triangle and
// edge-to-triangle adjacency of an indexed triangle mesh, its open-edge
// vertices, a triangle shape measure, and the optimizer's input record.
// An adjacency is a snapshot: built from the current lists, never updated.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "base/hash.hpp"
#include "base/types.hpp"

namespace tarnwick::mesh3d {

struct Adjacency {
  // One set per vertex (also for unused vertices): the triangles with that corner.
  std::vector<HashSet<std::size_t>> vert_tris;
  // Edge key (min, max) -> triangles having that side, ascending; a triangle
  // is listed once per side with the key, so (a, a, b) appears twice under (a, b).
  HashMap<EdgeKey, std::vector<std::size_t>> edge_tris;
};

// The same adjacency in flat arrays, for loops that rebuild it often: the
// incident triangles of vertex v are vert_tris[vert_start[v] .. vert_start[v + 1])
// (ascending), and edge e has the key keys[e] (keys ascending) and the
// triangles edge_tris[edge_start[e] .. edge_start[e + 1]) (ascending, listed
// once per side with that key, as in Adjacency).
struct FlatAdjacency {
  std::vector<std::size_t> vert_start;
  std::vector<std::size_t> vert_tris;
  std::vector<EdgeKey> keys;
  // The keys with first end v are keys[key_start[v] .. key_start[v + 1]).
  std::vector<std::size_t> key_start;
  std::vector<std::size_t> edge_start;
  std::vector<std::size_t> edge_tris;

  std::span<const std::size_t> tris_at(std::size_t v) const {
    return {vert_tris.data() + vert_start[v], vert_start[v + 1] - vert_start[v]};
  }
  std::span<const std::size_t> tris_on(std::size_t e) const {
    return {edge_tris.data() + edge_start[e], edge_start[e + 1] - edge_start[e]};
  }
  // Index of the edge with this key, or SIZE_MAX.
  std::size_t find(EdgeKey key) const;
  // One flag per vertex: an end of an edge that has exactly one triangle side.
  std::vector<char> open_vertices(std::size_t num_vertices) const;

  // Scratch space kept between rebuilds.
  std::vector<std::size_t> count;
  std::vector<std::array<std::size_t, 2>> sides;
};

// A corner index >= num_vertices throws InternalFailure.
FlatAdjacency build_flat_adjacency(std::size_t num_vertices, std::span<const Tri> triangles);
// The same, reusing the storage of `adj`; without `with_vertices` the vertex
// lists are left empty (for callers that only walk edges).
void rebuild_flat_adjacency(FlatAdjacency& adj, std::size_t num_vertices, std::span<const Tri> triangles,
                            bool with_vertices = true);

// Input of optimize_mesh_3d. Vertices below num_boundary_vertices are locked:
// never moved, never merged away, and no edge at them is split.
struct Mesh3DOptInput {
  std::vector<Point3> vertices;
  std::vector<Tri> triangles;
  std::vector<double> target_h;  // target edge length per vertex
  std::size_t num_boundary_vertices = 0;
  std::size_t passes = 3;
  double collapse_ratio = 0.3;
};

// A corner index >= num_vertices throws InternalFailure.
Adjacency build_adjacency(std::size_t num_vertices, std::span<const Tri> triangles);

// Both ends of every edge used by exactly one triangle side.
HashSet<std::size_t> find_boundary_verts(const Adjacency& adjacency);

// 2*sqrt(3)*|AB x AC| / (|AB|^2 + |BC|^2 + |CA|^2): 1 for an equilateral
// triangle, towards 0 as it flattens, 0 when all sides vanish, NaN for a NaN
// coordinate. A corner index out of range throws InternalFailure.
double tri_quality(std::span<const Point3> vertices, const Tri& triangle);

// The same measure for three positions (for triangles not yet in a list).
double tri_quality_at(const Point3& a, const Point3& b, const Point3& c);

}  // namespace tarnwick::mesh3d
