#include "meshadapt/chord_refine.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "base/fail.hpp"

namespace tarnwick::meshadapt::chord_refine {

namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

Uv uv_midpoint(const Uv& a, const Uv& b) { return {(a[0] + b[0]) * 0.5, (a[1] + b[1]) * 0.5}; }

// Edges hung on their smaller end: head[lo] starts a chain through `next` of
// entries whose larger end is other[e]. A vertex meets few edges, so a walk
// along its chain is shorter than hashing the pair, and the chains need no
// hash at all.
struct EdgeChains {
  std::vector<std::size_t> head;
  std::vector<std::size_t> next;
  std::vector<std::size_t> other;

  explicit EdgeChains(std::size_t n_vertices) : head(n_vertices, kNone) {}

  // The newest entry (lo, hi), or kNone. `lo` must be below head.size().
  std::size_t find(std::size_t lo, std::size_t hi) const {
    for (std::size_t e = head[lo]; e != kNone; e = next[e])
      if (other[e] == hi) return e;
    return kNone;
  }
  void add(std::size_t lo, std::size_t hi) {
    other.push_back(hi);
    next.push_back(head[lo]);
    head[lo] = other.size() - 1;
  }
};

}  // namespace

EdgeList chord_refine_edges_inner(const std::vector<Uv>& verts_uv, const std::vector<Tri>& tris,
                                  std::size_t n_boundary) {
  const std::size_t n = verts_uv.size();
  EdgeList out;
  EdgeChains seen(n);
  for (const Tri& t : tris) {
    for (int k = 0; k < 3; ++k) {
      const std::size_t a = t[k], b = t[(k + 1) % 3];
      const std::size_t lo = a < b ? a : b, hi = a < b ? b : a;
      // An edge between two boundary vertices is never listed, seen or not.
      if (hi < n_boundary) continue;
      // Every other edge is listed on first sight, so its ends must be real
      // vertices; checking before the look-up changes nothing for an edge seen
      // before (it passed this check then).
      checked_index(hi, n, "triangle vertex");
      if (seen.find(lo, hi) != kNone) continue;
      seen.add(lo, hi);
      out.keys.push_back({lo, hi});
      out.midpoints.push_back(uv_midpoint(verts_uv[a], verts_uv[b]));
    }
  }
  return out;
}

EdgeList chord_refine_edges(const std::vector<Uv>& verts_uv, const std::vector<Tri>& tris) {
  return chord_refine_edges_inner(verts_uv, tris, 0);
}

EdgeList chord_refine_edges_skip_boundary(const std::vector<Uv>& verts_uv, const std::vector<Tri>& tris,
                                          std::size_t n_boundary) {
  return chord_refine_edges_inner(verts_uv, tris, n_boundary);
}

SplitMesh chord_refine_split(const std::vector<Uv>& verts_uv, const std::vector<Point3>& verts_3d,
                             const std::vector<Tri>& tris, const std::vector<EdgePair>& edge_keys,
                             const std::vector<Point3>& surface_points, double chord_tol) {
  const std::size_t n_uv = verts_uv.size(), n_3d = verts_3d.size();
  TW_CHECK(surface_points.size() >= edge_keys.size(),
           "fewer surface points (" + std::to_string(surface_points.size()) + ") than edge keys (" +
               std::to_string(edge_keys.size()) + ")");

  SplitMesh out;
  out.verts_uv = verts_uv;
  out.verts_3d = verts_3d;

  // Split edges by their key as written. Only a key with a <= b can match a
  // triangle edge, which is looked up as (min, max); the others still add
  // their vertex. Chains hold the newest entry first, so a key listed twice
  // resolves to its later vertex.
  EdgeChains split(n_uv);
  std::vector<std::size_t> split_vertex;
  for (std::size_t k = 0; k < edge_keys.size(); ++k) {
    const std::size_t a = checked_index(edge_keys[k][0], n_3d, "edge key vertex");
    const std::size_t b = checked_index(edge_keys[k][1], n_3d, "edge key vertex");
    const Point3& pa = verts_3d[a];
    const Point3& pb = verts_3d[b];
    const Point3& s = surface_points[k];
    const double dx = s[0] - (pa[0] + pb[0]) * 0.5;
    const double dy = s[1] - (pa[1] + pb[1]) * 0.5;
    const double dz = s[2] - (pa[2] + pb[2]) * 0.5;
    const double dist = std::sqrt(dx * dx + dy * dy + dz * dz);
    if (!(dist > chord_tol)) continue;  // NaN never splits
    checked_index(a, n_uv, "split edge vertex");
    checked_index(b, n_uv, "split edge vertex");
    out.verts_uv.push_back(uv_midpoint(verts_uv[a], verts_uv[b]));
    out.verts_3d.push_back(s);
    if (a <= b) {
      split.add(a, b);
      split_vertex.push_back(out.verts_uv.size() - 1);
    }
  }
  if (out.verts_uv.size() == n_uv) {
    out.triangles = tris;
    return out;
  }

  auto new_vertex = [&](std::size_t p, std::size_t q) -> std::size_t {
    const std::size_t lo = p < q ? p : q, hi = p < q ? q : p;
    if (lo >= n_uv) return kNone;  // no split edge reaches past the points
    const std::size_t e = split.find(lo, hi);
    return e == kNone ? kNone : split_vertex[e];
  };

  out.triangles.reserve(tris.size());
  for (const Tri& t : tris) {
    const std::size_t a = t[0], b = t[1], c = t[2];
    const std::size_t ab = new_vertex(a, b), bc = new_vertex(b, c), ca = new_vertex(c, a);
    const int mask = (ab != kNone ? 1 : 0) | (bc != kNone ? 2 : 0) | (ca != kNone ? 4 : 0);
    auto& o = out.triangles;
    switch (mask) {
      case 0:
        o.push_back({a, b, c});
        break;
      case 1:  // (a, b)
        o.push_back({a, ab, c});
        o.push_back({ab, b, c});
        break;
      case 2:  // (b, c)
        o.push_back({b, bc, a});
        o.push_back({bc, c, a});
        break;
      case 4:  // (c, a)
        o.push_back({c, ca, b});
        o.push_back({ca, a, b});
        break;
      case 3:  // (a, b) and (b, c)
        o.push_back({a, ab, c});
        o.push_back({ab, b, bc});
        o.push_back({ab, bc, c});
        break;
      case 6:  // (b, c) and (c, a)
        o.push_back({a, b, bc});
        o.push_back({a, bc, ca});
        o.push_back({ca, bc, c});
        break;
      case 5:  // (a, b) and (c, a)
        o.push_back({a, ab, ca});
        o.push_back({ab, b, c});
        o.push_back({ab, c, ca});
        break;
      default:  // all three
        o.push_back({a, ab, ca});
        o.push_back({ab, b, bc});
        o.push_back({ca, bc, c});
        o.push_back({ab, bc, ca});
        break;
    }
  }
  return out;
}

}  // namespace tarnwick::meshadapt::chord_refine
