#include "mesh3d/adjacency.hpp"

#include <cmath>

#include "base/fail.hpp"
#include "base/nan.hpp"

namespace tarnwick::mesh3d {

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
  const double ab[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
  const double bc[3] = {c[0] - b[0], c[1] - b[1], c[2] - b[2]};
  const double ac[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
  const double s = (ab[0] * ab[0] + ab[1] * ab[1] + ab[2] * ab[2]) +
                   (bc[0] * bc[0] + bc[1] * bc[1] + bc[2] * bc[2]) +
                   (ac[0] * ac[0] + ac[1] * ac[1] + ac[2] * ac[2]);
  if (s < 1e-30) return 0.0;
  const double cx = ab[1] * ac[2] - ab[2] * ac[1];
  const double cy = ab[2] * ac[0] - ab[0] * ac[2];
  const double cz = ab[0] * ac[1] - ab[1] * ac[0];
  return 3.4641016151377544 * std::sqrt(cx * cx + cy * cy + cz * cz) / s;
}

}  // namespace tarnwick::mesh3d
