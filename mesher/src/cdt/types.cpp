#include "cdt/types.hpp"

#include <algorithm>
#include <cmath>

#include "base/fail.hpp"
#include "utils/dedup.hpp"

namespace tarnwick::cdt::types {

tw::HashSet<std::size_t> CDTOutput::seam_vertices(const size_field::SizeField& field) const {
  const double tol_u = (field.u_max - field.u_min) * 1e-6;
  const double tol_v = (field.v_max - field.v_min) * 1e-6;
  tw::HashSet<std::size_t> seam;
  // Merged input points (repeated positions, refused points) can leave fewer
  // vertices than input points; only the vertices that exist are looked at.
  const std::size_t n = std::min(num_boundary, vertices.size());
  for (std::size_t i = 0; i < n; ++i) {
    const double u = vertices[i][0], v = vertices[i][1];
    if (std::fabs(u - field.u_min) < tol_u || std::fabs(u - field.u_max) < tol_u ||
        std::fabs(v - field.v_min) < tol_v || std::fabs(v - field.v_max) < tol_v)
      seam.insert(i);
  }
  return seam;
}

void CDTOutput::sanitize() {
  utils::dedup_unordered_triangles(triangles);
  struct Side {
    std::size_t a, b, t;
  };
  struct Ranked {
    double k;
    std::size_t t;
  };
  std::vector<Side> sides;
  std::vector<Ranked> ranked;
  std::vector<std::uint8_t> marked;
  for (int pass = 0; pass < 5; ++pass) {
    if (triangles.empty()) return;
    for (const Triangle& tr : triangles)
      for (std::size_t x : tr) tw::checked_index(x, vertices.size(), "triangle vertex index");
    sides.clear();
    for (std::size_t t = 0; t < triangles.size(); ++t) {
      const Triangle& tr = triangles[t];
      sides.push_back({std::min(tr[0], tr[1]), std::max(tr[0], tr[1]), t});
      sides.push_back({std::min(tr[1], tr[2]), std::max(tr[1], tr[2]), t});
      sides.push_back({std::min(tr[0], tr[2]), std::max(tr[0], tr[2]), t});
    }
    std::sort(sides.begin(), sides.end(), [](const Side& x, const Side& y) {
      if (x.a != y.a) return x.a < y.a;
      if (x.b != y.b) return x.b < y.b;
      return x.t < y.t;
    });
    marked.assign(triangles.size(), 0);
    bool any = false;
    for (std::size_t i = 0; i < sides.size();) {
      std::size_t j = i + 1;
      while (j < sides.size() && sides[j].a == sides[i].a && sides[j].b == sides[i].b) ++j;
      if (j - i >= 3) {
        ranked.clear();
        for (std::size_t s = i; s < j; ++s) {
          const Triangle& tr = triangles[sides[s].t];
          const Point& a = vertices[tr[0]];
          const Point& b = vertices[tr[1]];
          const Point& c = vertices[tr[2]];
          const double k =
              std::fabs((b[0] - a[0]) * (c[1] - a[1]) - (c[0] - a[0]) * (b[1] - a[1]));
          ranked.push_back({k, sides[s].t});
        }
        // Largest doubled area first, ties in triangle order. A NaN area
        // ranks after every number (a total order; NaN triangles are the
        // first to go).
        std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& x, const Ranked& y) {
          if (std::isnan(x.k)) return false;
          if (std::isnan(y.k)) return true;
          return x.k > y.k;
        });
        for (std::size_t r = 2; r < ranked.size(); ++r) {
          marked[ranked[r].t] = 1;
          any = true;
        }
      }
      i = j;
    }
    if (!any) return;
    std::size_t w = 0;
    for (std::size_t t = 0; t < triangles.size(); ++t)
      if (!marked[t]) triangles[w++] = triangles[t];
    triangles.resize(w);
  }
}

std::vector<std::uint8_t> wire_edge_vertex_flags(const CDTOutput& out) {
  std::vector<std::uint8_t> flags(out.vertices.size(), 0);
  for (const EdgeKey& k : out.wire_edges) {
    flags[tw::checked_index(k.first, flags.size(), "wire edge vertex")] = 1;
    flags[tw::checked_index(k.second, flags.size(), "wire edge vertex")] = 1;
  }
  return flags;
}

}  // namespace tarnwick::cdt::types
