#include "mesh3d/split.hpp"

#include <algorithm>
#include <cmath>
#include <span>

#include "base/fail.hpp"
#include "base/vec3.hpp"
#include "mesh3d/adjacency.hpp"

namespace tarnwick::mesh3d {

using vec3::distance;
using vec3::dot;
using vec3::normal;

namespace {

constexpr std::size_t kMaxSplits = 20;
constexpr double kMinChildQuality = 0.05;

struct Candidate {
  double length;
  std::size_t a, b;
  std::size_t edge;  // index in the adjacency
};

bool has_directed_side(const Tri& t, std::size_t p, std::size_t q) {
  return (t[0] == p && t[1] == q) || (t[1] == p && t[2] == q) || (t[2] == p && t[0] == q);
}

// Splits (a, b) when every triangle on it (one or two) gives two children
// that face the parent's way and are not slivers; all tests come before the
// first change, so a refusal leaves the lists as they were. `on_edge` lists
// the triangles with a side (a, b), ascending, as the current adjacency has them.
bool try_split(std::vector<Point3>& vertices, std::vector<Tri>& triangles,
               std::vector<double>& target_h, std::size_t a, std::size_t b,
               std::span<const std::size_t> on_edge) {
  std::size_t incident[2];
  std::size_t count = 0;
  for (std::size_t t : on_edge) {
    if (count > 0 && incident[count - 1] == t) continue;
    if (count == 2) return false;
    incident[count++] = t;
  }
  if (count == 0) return false;

  const std::size_t m = vertices.size();
  const Point3 pa = vertices[a], pb = vertices[b];
  const Point3 mid = {(pa[0] + pb[0]) * 0.5, (pa[1] + pb[1]) * 0.5, (pa[2] + pb[2]) * 0.5};
  Tri children[4];
  for (std::size_t i = 0; i < count; ++i) {
    const Tri& t = triangles[incident[i]];
    const bool forward = has_directed_side(t, a, b);
    const std::size_t p = forward ? a : b, q = forward ? b : a;
    std::size_t c = t[2];
    for (std::size_t k = 0; k < 3; ++k)
      if (t[k] != a && t[k] != b) {
        c = t[k];
        break;
      }
    const Point3& pp = vertices[p];
    const Point3& pq = vertices[q];
    const Point3& pc = vertices[c];
    const Point3 n0 = normal(pp, pq, pc);
    const Point3 n1 = normal(pp, mid, pc);
    const Point3 n2 = normal(mid, pq, pc);
    if (dot(n0, n1) <= 0.0 || dot(n0, n2) <= 0.0) return false;
    if (tri_quality_at(pp, mid, pc) < kMinChildQuality) return false;
    if (tri_quality_at(mid, pq, pc) < kMinChildQuality) return false;
    children[2 * i] = {p, m, c};
    children[2 * i + 1] = {m, q, c};
  }

  vertices.push_back(mid);
  target_h.push_back((target_h[a] + target_h[b]) * 0.5);
  // Highest slot first, so filling a slot from the end never moves the other
  // incident triangle.
  for (std::size_t i = count; i-- > 0;) {
    const std::size_t slot = incident[i];
    if (slot != triangles.size() - 1) triangles[slot] = triangles.back();
    triangles.pop_back();
  }
  triangles.insert(triangles.end(), children, children + 2 * count);
  return true;
}

}  // namespace

void split_long_edges_3d(std::vector<Point3>& vertices, std::vector<Tri>& triangles,
                         std::vector<double>& target_h, std::size_t num_boundary_vertices,
                         double factor) {
  TW_CHECK(target_h.size() == vertices.size(), "target_h must hold one length per vertex");
  std::vector<Candidate> candidates;
  FlatAdjacency adj;
  for (std::size_t k = 0; k < kMaxSplits; ++k) {
    rebuild_flat_adjacency(adj, vertices.size(), triangles, false);
    const std::vector<char> open = adj.open_vertices(vertices.size());
    auto locked = [&](std::size_t v) { return v < num_boundary_vertices || open[v] != 0; };

    // Longest first, equal lengths by (a, b). Lengths here are never NaN
    // (they passed a > test) and the keys are distinct, so this is a strict
    // total order. Usually the first candidate splits: find it in the scan
    // itself, and only when it refuses take the rest off a heap in this order.
    auto after = [](const Candidate& x, const Candidate& y) {
      if (x.length != y.length) return x.length < y.length;
      if (x.a != y.a) return x.a > y.a;
      return x.b > y.b;
    };
    auto each_candidate = [&](auto&& f) {
      for (std::size_t e = 0; e < adj.keys.size(); ++e) {
        const auto [a, b] = adj.keys[e];
        if (locked(a) || locked(b)) continue;
        const double length = distance(vertices[a], vertices[b]);
        const double limit = ((target_h[a] + target_h[b]) * 0.5) * factor;
        if (length > limit) f(Candidate{length, a, b, e});
      }
    };
    bool any = false;
    Candidate best{};
    each_candidate([&](const Candidate& c) {
      if (!any || after(best, c)) best = c;
      any = true;
    });
    if (!any) return;
    bool split = try_split(vertices, triangles, target_h, best.a, best.b, adj.tris_on(best.edge));
    if (!split) {
      candidates.clear();
      each_candidate([&](const Candidate& c) {
        if (c.edge != best.edge) candidates.push_back(c);
      });
      std::make_heap(candidates.begin(), candidates.end(), after);
      for (auto end = candidates.end(); end != candidates.begin() && !split; --end) {
        std::pop_heap(candidates.begin(), end, after);
        const Candidate& c = *(end - 1);
        split = try_split(vertices, triangles, target_h, c.a, c.b, adj.tris_on(c.edge));
      }
    }
    if (!split) return;
  }
}

}  // namespace tarnwick::mesh3d
