/*
 * Finds which pairs of solids in an assembly share volume and scores each pair.
 * find_solid_overlaps calls prepare once per solid to build its triangle tree, box, and lists of
 * unshared corners and edges. Pairs whose boxes are more than depth_eps apart are dropped, and the
 * rest run on the worker pool. Each pair calls directional both ways: it tests A's corners, sample
 * points along A's edges, and A's triangle centroids against B's surface. A point counts when a
 * ray-parity test puts it inside B and its distance to B's surface exceeds depth_eps.
 */
#include "overlap.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include "base/fail.hpp"
#include "base/nan.hpp"
#include "base/pool.hpp"
#include "base/vec3.hpp"

namespace tarnwick::overlap {

namespace {

using volume::aabb_bvh::BIG;
using volume::aabb_bvh::inside_by_ray_parity;
using volume::aabb_bvh::TriangleBvh;

using vec3::sub;
inline double norm(const Point& a) { return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); }

inline const Point& point(std::span<const Point> vertices, std::size_t v) {
  return vertices[checked_index(v, vertices.size(), "overlap vertex")];
}

// Distance from p to the nearest point of the surface (0 for an empty surface).
double depth(const TriangleBvh& bvh, const Point& p) {
  Point best = p;
  double best_d2 = BIG;
  bvh.nearest_recursive(0, p, best, best_d2);
  return norm(sub(p, best));
}

// Depth of p when p is inside and deeper than eps.
inline std::optional<double> penetration(const TriangleBvh& bvh, const Point& p, double eps) {
  // Distance alone cannot tell the two sides apart, so a point outside B is rejected first,
  // however far it lies from the surface.
  if (!inside_by_ray_parity(bvh, p)) return std::nullopt;
  const double d = depth(bvh, p);
  // A point inside but within eps of the surface counts as touching, which keeps solids that only
  // touch out of the report.
  if (d > eps) return d;
  return std::nullopt;
}

// Parameters t in (0, 1), ascending, at which the segment a + t (b - a)
// meets the surface's triangles (Moller-Trumbore; a segment in a triangle's
// plane, grazing it, does not meet it). Boxes the segment's box misses are
// not entered.
std::vector<double> surface_hits(const TriangleBvh& bvh, const Point& a, const Point& b) {
  std::vector<double> hits;
  // With no nodes there is no triangle to meet, and the box walk is not started.
  if (bvh.nodes.empty()) return hits;
  const Point d = sub(b, a);
  Point lo, hi;
  for (int k = 0; k < 3; ++k) {
    lo[k] = std::min(a[k], b[k]);
    hi[k] = std::max(a[k], b[k]);
  }
  bvh.for_each_in_box(lo, hi, [&](const auto& tr) {
    const Point e1 = sub(tr[1], tr[0]);
    const Point e2 = sub(tr[2], tr[0]);
    const Point p = vec3::cross(d, e2);
    const double det = vec3::dot(e1, p);
    // Relative to the three lengths, so that the test reads alike at every scale.
    const double size = norm(d) * norm(e1) * norm(e2);
    // The negated comparison also rejects a NaN determinant. With a segment and both triangle
    // edges of length 1, the threshold is 1e-12.
    if (!(std::fabs(det) > 1e-12 * size)) return;
    const Point s = sub(a, tr[0]);
    const double u = vec3::dot(s, p) / det;
    // u and v are barycentric coordinates of the plane meeting; outside the unit triangle the line
    // misses this triangle.
    if (!(u >= 0.0 && u <= 1.0)) return;
    const Point q = vec3::cross(s, e1);
    const double v = vec3::dot(d, q) / det;
    if (!(v >= 0.0 && u + v <= 1.0)) return;
    const double t = vec3::dot(e2, q) / det;
    // The strict bounds leave out meetings exactly at the segment's ends.
    if (t > 0.0 && t < 1.0) hits.push_back(t);
  });
  // Ascending order lets the caller treat consecutive hits as the bounds of stretches.
  std::sort(hits.begin(), hits.end());
  return hits;
}

// Does one box start more than eps beyond the other's end on some axis?
bool boxes_separated(const Prepared& a, const Prepared& b, double eps) {
  for (int k = 0; k < 3; ++k) {
    // The eps margin keeps boxes that overlap, touch or lie within eps of each other as
    // candidates.
    if (b.bbox_min[k] > a.bbox_max[k] + eps || a.bbox_min[k] > b.bbox_max[k] + eps) return true;
  }
  return false;
}

}  // namespace

Prepared prepare(std::span<const Point> vertices, const Solid& solid,
                 std::span<const std::size_t> shared_sorted) {
  Prepared out;
  const std::vector<Tri>& tris = solid.second;
  // The binary search relies on shared_sorted being ascending without repeats.
  auto shared = [&](std::size_t v) {
    return std::binary_search(shared_sorted.begin(), shared_sorted.end(), v);
  };
  std::vector<volume::aabb_bvh::Triangle> soup;
  soup.reserve(tris.size());
  out.test_vertices.reserve(3 * tris.size());
  out.edges.reserve(3 * tris.size());
  for (const Tri& t : tris) {
    volume::aabb_bvh::Triangle corners;
    for (int c = 0; c < 3; ++c) {
      const std::size_t v = t[c];
      const Point& p = point(vertices, v);
      corners[c] = p;
      for (int k = 0; k < 3; ++k) {
        out.bbox_min[k] = nan::min_pass(out.bbox_min[k], p[k]);
        out.bbox_max[k] = nan::max_pass(out.bbox_max[k], p[k]);
      }
      // A corner is pushed once per triangle that uses it; the repeats are removed after the loop.
      if (!shared(v)) out.test_vertices.push_back(v);
    }
    for (int e = 0; e < 3; ++e) {
      const std::size_t a = t[e];
      const std::size_t b = t[(e + 1) % 3];
      // An edge is tested unless both of its ends are shared. For example, edge (3, 7) with only 3
      // shared is kept.
      if (!(shared(a) && shared(b))) out.edges.push_back(edge_key(a, b));
    }
    soup.push_back(corners);
  }
  // Neighbouring triangles share corners, and each edge of a closed surface appears in two
  // triangles, so both lists are deduplicated.
  std::sort(out.test_vertices.begin(), out.test_vertices.end());
  out.test_vertices.erase(std::unique(out.test_vertices.begin(), out.test_vertices.end()),
                          out.test_vertices.end());
  std::sort(out.edges.begin(), out.edges.end());
  out.edges.erase(std::unique(out.edges.begin(), out.edges.end()), out.edges.end());
  // The tree holds every triangle, including those on shared faces.
  out.bvh = TriangleBvh(soup);
  out.triangles = tris;
  out.solid_id = solid.first;
  return out;
}

DirectionalHits directional(const Prepared& a, const Prepared& b, std::span<const Point> vertices,
                            double depth_eps) {
  DirectionalHits h;
  const TriangleBvh& bvh = b.bvh;

  std::vector<std::size_t> inside_vertices;
  for (const std::size_t v : a.test_vertices) {
    if (const auto d = penetration(bvh, point(vertices, v), depth_eps)) {
      h.max_depth = nan::max_pass(h.max_depth, *d);
      ++h.inside_vertices;
      inside_vertices.push_back(v);
    }
  }
  // Already ascending (test_vertices is), kept sorted for the face phase's binary search.
  std::sort(inside_vertices.begin(), inside_vertices.end());

  for (const EdgeKey& e : a.edges) {
    const Point& pa = point(vertices, e.first);
    const Point& pb = point(vertices, e.second);
    auto at = [&](double t) -> Point {
      return {pa[0] + t * (pb[0] - pa[0]), pa[1] + t * (pb[1] - pa[1]), pa[2] + t * (pb[2] - pa[2])};
    };
    double edge_depth = 0.0;
    if (!bvh.segment_crosses_boundary(pa, pb)) {
      // Both ends on one side of B. The edge may still pass through B (two
      // solids crossed like a plus sign have no corner inside the other):
      // between two of its meetings with B's surface it is then inside, and
      // the middle of that stretch is tested with the eighths.
      const std::vector<double> hits = surface_hits(bvh, pa, pb);
      // With no meeting and both ends on one side, the whole edge is outside B. It is skipped
      // without the eighth samples and is not counted.
      if (hits.empty()) continue;
      double from = 0.0;
      // n hits split the edge into n + 1 stretches. For example, hits {0.2, 0.6} give midpoints
      // 0.1, 0.4 and 0.8.
      for (std::size_t i = 0; i <= hits.size(); ++i) {
        const double to = i < hits.size() ? hits[i] : 1.0;
        if (const auto d = penetration(bvh, at(0.5 * (from + to)), depth_eps))
          edge_depth = nan::max_pass(edge_depth, *d);
        from = to;
      }
    }
    // The seven inner samples at t = 1/8 to 7/8 run for every edge that reaches here; the ends are
    // left to the vertex test.
    for (int s = 1; s <= 7; ++s) {
      if (const auto d = penetration(bvh, at(s / 8.0), depth_eps)) edge_depth = nan::max_pass(edge_depth, *d);
    }
    // An edge is counted once, however many of its samples are inside; only its deepest sample
    // raises max_depth.
    if (edge_depth > 0.0) {
      h.max_depth = nan::max_pass(h.max_depth, edge_depth);
      ++h.crossing_edges;
    }
  }

  for (const Tri& t : a.triangles) {
    const Point& pa = point(vertices, t[0]);
    const Point& pb = point(vertices, t[1]);
    const Point& pc = point(vertices, t[2]);
    std::size_t k = 0;
    // k counts the corners already found inside B. Shared corners are never in that list, so they
    // never add to k.
    for (const std::size_t v : t)
      k += std::binary_search(inside_vertices.begin(), inside_vertices.end(), v) ? 1 : 0;
    const Point centroid = {(pa[0] + pb[0] + pc[0]) / 3.0, (pa[1] + pb[1] + pc[1]) / 3.0,
                            (pa[2] + pb[2] + pc[2]) / 3.0};
    double w;
    if (const auto d = penetration(bvh, centroid, depth_eps)) {
      h.max_depth = nan::max_pass(h.max_depth, *d);
      ++h.inside_faces;
      w = 1.0;
    } else {
      // When the centroid is outside, the area is weighted by the share of corners inside. Two
      // inside corners count 2/3 of the area, and none skips the triangle.
      if (k == 0) continue;
      w = static_cast<double>(k) / 3.0;
    }
    const Point ab = sub(pb, pa);
    const Point ac = sub(pc, pa);
    const Point n = {ab[1] * ac[2] - ab[2] * ac[1], ab[2] * ac[0] - ab[0] * ac[2],
                     ab[0] * ac[1] - ab[1] * ac[0]};
    // Half the length of the cross product of two sides is the triangle's area.
    h.lens_area += 0.5 * norm(n) * w;
  }
  return h;
}

std::vector<SolidOverlap> find_solid_overlaps(std::span<const Point> vertices,
                                              std::span<const Solid> solids,
                                              std::span<const std::size_t> shared_vertices,
                                              double depth_eps) {
  // With fewer than two solids there is no pair to test.
  if (vertices.empty() || solids.size() < 2) return {};

  // The caller's list is copied, sorted and deduplicated to meet prepare's precondition.
  std::vector<std::size_t> shared(shared_vertices.begin(), shared_vertices.end());
  std::sort(shared.begin(), shared.end());
  shared.erase(std::unique(shared.begin(), shared.end()), shared.end());

  std::vector<Prepared> prepared;
  prepared.reserve(solids.size());
  for (const Solid& s : solids) prepared.push_back(prepare(vertices, s, shared));

  Point lo = {BIG, BIG, BIG};
  Point hi = {-BIG, -BIG, -BIG};
  for (const Prepared& p : prepared) {
    for (int k = 0; k < 3; ++k) {
      lo[k] = nan::min_pass(lo[k], p.bbox_min[k]);
      hi[k] = nan::max_pass(hi[k], p.bbox_max[k]);
    }
  }
  const double dx = hi[0] - lo[0];
  const double dy = hi[1] - lo[1];
  const double dz = hi[2] - lo[2];
  // The surface area of the box around all solids is the denominator for exposure. For example, a
  // 1 x 2 x 3 box gives 2 * (2 + 3 + 6) = 22.
  const double area = 2.0 * (dx * dy + dx * dz + dy * dz);

  std::vector<std::pair<std::size_t, std::size_t>> candidates;
  // Taking only j > i visits each unordered pair once, with solid_a coming from the earlier solid.
  for (std::size_t i = 0; i < prepared.size(); ++i)
    for (std::size_t j = i + 1; j < prepared.size(); ++j)
      if (!boxes_separated(prepared[i], prepared[j], depth_eps)) candidates.emplace_back(i, j);

  const std::vector<std::optional<SolidOverlap>> tested =
      pool::parallel_map(candidates.size(), [&](std::size_t c) -> std::optional<SolidOverlap> {
        const auto [i, j] = candidates[c];
        const DirectionalHits h1 = directional(prepared[i], prepared[j], vertices, depth_eps);
        // Both directions are needed: A can have nothing inside B while B reaches into A.
        const DirectionalHits h2 = directional(prepared[j], prepared[i], vertices, depth_eps);
        SolidOverlap o;
        o.inside_vertices = h1.inside_vertices + h2.inside_vertices;
        o.crossing_edges = h1.crossing_edges + h2.crossing_edges;
        o.inside_faces = h1.inside_faces + h2.inside_faces;
        // max_depth and lens_area are raised only alongside a count, so a pair with all counts at
        // zero has nothing else to report.
        if (o.inside_vertices == 0 && o.crossing_edges == 0 && o.inside_faces == 0) return std::nullopt;
        o.solid_a = prepared[i].solid_id;
        o.solid_b = prepared[j].solid_id;
        o.max_depth = nan::max_pass(h1.max_depth, h2.max_depth);
        o.lens_area = h1.lens_area + h2.lens_area;
        o.exposure = area > 0.0 ? o.lens_area / area : 0.0;
        return o;
      });

  std::vector<SolidOverlap> out;
  for (const auto& o : tested)
    if (o) out.push_back(*o);
  // Descending depth as a descending total-order key: no NaN can break the order.
  std::stable_sort(out.begin(), out.end(), [](const SolidOverlap& x, const SolidOverlap& y) {
    if (x.solid_a != y.solid_a) return x.solid_a < y.solid_a;
    if (x.solid_b != y.solid_b) return x.solid_b < y.solid_b;
    return nan::total_key(x.max_depth) > nan::total_key(y.max_depth);
  });
  return out;
}

}  // namespace tarnwick::overlap
