/*
 * Builds triangle adjacency in two forms: a hashed Adjacency mapping each vertex to its triangles
 * and each edge key to its triangle list, and a FlatAdjacency whose arrays are refilled in place
 * by counting sorts. The flat form buckets every triangle side by its smaller endpoint and sorts
 * each bucket by the larger one. It then records each distinct edge key with the start of its run
 * in edge_tris, so find only searches one vertex's keys. Edges used by a single side mark boundary
 * (open) vertices, and tri_quality scores triangle shape.
 */
#include "mesh3d/adjacency.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "base/fail.hpp"
#include "base/nan.hpp"
#include "base/vec3.hpp"

namespace tarnwick::mesh3d {

using vec3::cross;
using vec3::dot;
using vec3::sub;

Adjacency build_adjacency(std::size_t num_vertices, std::span<const Tri> triangles) {
  Adjacency adj;
  adj.vert_tris.resize(num_vertices);
  adj.edge_tris.reserve(nan::mul_or_fail(triangles.size(), 3, "edge table"));
  for (std::size_t t = 0; t < triangles.size(); ++t) {
    const Tri& c = triangles[t];
    for (std::size_t k = 0; k < 3; ++k)
      adj.vert_tris[checked_index(c[k], num_vertices, "triangle corner")].insert(t);
    for (std::size_t k = 0; k < 3; ++k)
      adj.edge_tris[edge_key(c[k], c[(k + 1) % 3])].push_back(t);
  }
  return adj;
}

FlatAdjacency build_flat_adjacency(std::size_t num_vertices, std::span<const Tri> triangles) {
  FlatAdjacency adj;
  rebuild_flat_adjacency(adj, num_vertices, triangles);
  return adj;
}

void rebuild_flat_adjacency(FlatAdjacency& adj, std::size_t num_vertices, std::span<const Tri> triangles,
                            bool with_vertices) {
  const std::size_t m = triangles.size();
  const std::size_t num_sides = nan::mul_or_fail(m, 3, "edge table");
  // Keeps num_vertices + 1, used for the prefix arrays below, from wrapping.
  TW_CHECK(num_vertices < SIZE_MAX, "vertex count out of range");
  // Every corner is validated before any array is indexed by it, so later indexing by c[k] stays
  // in range.
  for (const Tri& c : triangles)
    for (std::size_t k = 0; k < 3; ++k) checked_index(c[k], num_vertices, "triangle corner");
  std::vector<std::size_t>& count = adj.count;

  // Vertex -> triangles, by counting; a repeated corner lists its triangle once.
  adj.vert_start.clear();
  adj.vert_tris.clear();
  if (with_vertices) {
    auto corners = [](const Tri& c, auto&& f) {
      f(c[0]);
      if (c[1] != c[0]) f(c[1]);
      if (c[2] != c[0] && c[2] != c[1]) f(c[2]);
    };
    // Counting sort: each corner adds 1 at v + 1, and the prefix sum makes vert_start[v] the start
    // of v's list. Triangles (0,1,2) and (1,2,3) over 4 vertices give counts 0,1,2,2,1 and starts
    // 0,1,3,5,6.
    adj.vert_start.assign(num_vertices + 1, 0);
    for (const Tri& c : triangles) corners(c, [&](std::size_t v) { ++adj.vert_start[v + 1]; });
    for (std::size_t v = 0; v < num_vertices; ++v) adj.vert_start[v + 1] += adj.vert_start[v];
    adj.vert_tris.resize(adj.vert_start[num_vertices]);
    // count becomes one write cursor per vertex. It is reused for the side buckets, so it must be
    // reassigned there.
    count.assign(adj.vert_start.begin(), adj.vert_start.end() - 1);
    for (std::size_t t = 0; t < m; ++t)
      corners(triangles[t], [&](std::size_t v) { adj.vert_tris[count[v]++] = t; });
  }

  // Sides bucketed by their smaller end (triangle order kept within a
  // bucket), then each bucket sorted by the larger end with a stable
  // insertion sort: buckets hold a handful of sides.
  count.assign(num_vertices + 1, 0);
  for (const Tri& c : triangles)
    for (std::size_t k = 0; k < 3; ++k) ++count[std::min(c[k], c[(k + 1) % 3]) + 1];
  for (std::size_t v = 0; v < num_vertices; ++v) count[v + 1] += count[v];
  adj.sides.resize(num_sides);
  for (std::size_t t = 0; t < m; ++t)
    for (std::size_t k = 0; k < 3; ++k) {
      const EdgeKey e = edge_key(triangles[t][k], triangles[t][(k + 1) % 3]);
      // Each side is stored as {larger end, triangle}, and the cursor of the smaller end advances.
      adj.sides[count[e.first]++] = {e.second, t};
    }
  // count[v] is now the end of bucket v (and the start of bucket v + 1).
  adj.keys.clear();
  adj.edge_start.clear();
  adj.key_start.resize(num_vertices + 1);
  adj.edge_tris.resize(num_sides);
  std::size_t begin = 0;
  for (std::size_t v = 0; v < num_vertices; ++v) {
    const std::size_t end = count[v];
    adj.key_start[v] = adj.keys.size();
    // Over 32 sides the stable sort avoids quadratic cost; both branches keep triangle order
    // within equal keys.
    if (end - begin > 32) {
      // A high-degree vertex (a fan centre): insertion sort would be quadratic.
      std::stable_sort(adj.sides.begin() + begin, adj.sides.begin() + end,
                       [](const auto& x, const auto& y) { return x[0] < y[0]; });
    } else {
      for (std::size_t i = begin + 1; i < end; ++i) {
        const std::array<std::size_t, 2> x = adj.sides[i];
        std::size_t j = i;
        for (; j > begin && adj.sides[j - 1][0] > x[0]; --j) adj.sides[j] = adj.sides[j - 1];
        adj.sides[j] = x;
      }
    }
    for (std::size_t i = begin; i < end; ++i) {
      // A new key begins at a bucket's first side or where the larger end changes. Its edge_start
      // is where its triangles begin in edge_tris.
      if (i == begin || adj.sides[i][0] != adj.sides[i - 1][0]) {
        adj.keys.push_back({v, adj.sides[i][0]});
        adj.edge_start.push_back(i);
      }
      adj.edge_tris[i] = adj.sides[i][1];
    }
    begin = end;
  }
  // The closing entry lets edge_start[e + 1] - edge_start[e] give the side count of every key,
  // including the last.
  adj.edge_start.push_back(num_sides);
  adj.key_start[num_vertices] = adj.keys.size();
}

std::size_t FlatAdjacency::find(EdgeKey key) const {
  // Search only the keys that start at key.first: a handful.
  const bool in_range = !key_start.empty() && key.first < key_start.size() - 1;
  const auto first = keys.begin() + static_cast<std::ptrdiff_t>(in_range ? key_start[key.first] : 0);
  const auto last = in_range ? keys.begin() + static_cast<std::ptrdiff_t>(key_start[key.first + 1]) : keys.end();
  auto it = std::lower_bound(first, last, key);
  // SIZE_MAX means the edge is absent.
  return it != last && *it == key ? static_cast<std::size_t>(it - keys.begin()) : SIZE_MAX;
}

std::vector<char> FlatAdjacency::open_vertices(std::size_t num_vertices) const {
  std::vector<char> open(num_vertices, 0);
  for (std::size_t e = 0; e < keys.size(); ++e)
    if (edge_start[e + 1] - edge_start[e] == 1) open[keys[e].first] = open[keys[e].second] = 1;
  return open;
}

HashSet<std::size_t> find_boundary_verts(const Adjacency& adjacency) {
  HashSet<std::size_t> out;
  for (const auto& [key, tris] : adjacency.edge_tris) {
    if (tris.size() != 1) continue;
    out.insert(key.first);
    out.insert(key.second);
  }
  return out;
}

double tri_quality(std::span<const Point3> vertices, const Tri& triangle) {
  return tri_quality_at(vertices[checked_index(triangle[0], vertices.size(), "triangle corner")],
                        vertices[checked_index(triangle[1], vertices.size(), "triangle corner")],
                        vertices[checked_index(triangle[2], vertices.size(), "triangle corner")]);
}

double tri_quality_at(const Point3& a, const Point3& b, const Point3& c) {
  const Point3 ab = sub(b, a), bc = sub(c, b), ac = sub(c, a);
  const double s = dot(ab, ab) + dot(bc, bc) + dot(ac, ac);
  // Edges whose squared lengths sum below 1e-30 score 0 instead of dividing by almost nothing.
  if (s < 1e-30) return 0.0;
  const Point3 n = cross(ab, ac);
  // 2√3·|ab × ac| / sum of squared edge lengths. An equilateral triangle of side L gives
  // 2√3·(√3/2)L² / 3L² = 1, and collinear corners give 0.
  return 3.4641016151377544 * std::sqrt(dot(n, n)) / s;
}

}  // namespace tarnwick::mesh3d
