#include "meshadapt/offsets.hpp"

#include <algorithm>
#include <limits>

#include "base/fail.hpp"

namespace tarnwick::meshadapt::offsets {

std::vector<Point3> apply_chordal_offsets(const std::vector<Point3>& verts_3d, const std::vector<double>& offsets,
                                          const std::vector<Point3>& normals) {
  std::vector<Point3> out = verts_3d;
  const std::size_t n = std::min({verts_3d.size(), offsets.size(), normals.size()});
  for (std::size_t i = 0; i < n; ++i) {
    const double d = offsets[i];
    if (!(d > 0.0)) continue;  // zero, negative and NaN offsets stay put
    for (int k = 0; k < 3; ++k) out[i][k] += d * normals[i][k];
  }
  return out;
}

CompactMesh compact_mesh(const std::vector<Point3>& vertices, const std::vector<Tri>& triangles) {
  constexpr std::size_t kUnused = std::numeric_limits<std::size_t>::max();
  const std::size_t n = vertices.size();
  // New numbers follow the old ones, so marking the used vertices and
  // counting them in index order gives the ascending renumbering directly.
  std::vector<std::size_t> renumber(n, kUnused);
  for (const Tri& t : triangles)
    for (std::size_t v : t) renumber[checked_index(v, n, "triangle vertex")] = 0;

  CompactMesh out;
  std::size_t used = 0;
  for (std::size_t v = 0; v < n; ++v)
    if (renumber[v] != kUnused) ++used;
  out.vertices.reserve(used);
  for (std::size_t v = 0; v < n; ++v) {
    if (renumber[v] == kUnused) continue;
    renumber[v] = out.vertices.size();
    out.vertices.push_back(vertices[v]);
  }
  out.triangles.reserve(triangles.size());
  for (const Tri& t : triangles) out.triangles.push_back({renumber[t[0]], renumber[t[1]], renumber[t[2]]});
  return out;
}

}  // namespace tarnwick::meshadapt::offsets
