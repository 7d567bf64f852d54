/*
 * Geometric queries and facet edits for placing Steiner points on a segment (a, b) of a Delaunay3D
 * tetrahedralization: crossings of the segment with tet faces or edges, edges that pass through an
 * endpoint, and feet of nearby vertices on the segment. Most queries share line_approach or the
 * plane-crossing parameter t along pa + t(pb - pa), and return nullopt when nothing qualifies.
 * Tolerances scale with squared lengths, so they do not depend on the model's units. The facet
 * edits keep the facet list matching the new vertex: split_incident_faces_on_edge splits the
 * facets on an edge, and planar_pair_on_edge decides whether flip_planar_pair may swap a shared
 * diagonal.
 */
#include "volume/boundary_recovery/steiner_placement.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "base/fail.hpp"
#include "base/fmt.hpp"
#include "base/knobs.hpp"
#include "base/types.hpp"
#include "base/vec3.hpp"
#include "volume/boundary_recovery/queries.hpp"
#include "volume/predicates3d.hpp"

namespace tarnwick::volume::boundary_recovery {

using delaunay3d::NONE;

namespace {

using vec3::sub;
using vec3::dot;
using vec3::cross;
using vec3::dist2;
// x + t * d
inline Point along(const Point& x, double t, const Point& d) {
  return {x[0] + t * d[0], x[1] + t * d[1], x[2] + t * d[2]};
}

inline const Point& vert(std::span<const Point> verts, std::size_t i) {
  return verts[tw::checked_index(i, verts.size(), "steiner placement: vertex")];
}

// A live tet without the ghost vertex.
inline bool live_real(const Delaunay3D& dt, std::size_t s) {
  if (!dt.is_live(s)) return false;
  for (std::size_t x : dt.tets[s].v)
    if (x == NONE) return false;
  return true;
}

}  // namespace

// Closest points of the lines pa + t d and pu + s e, from the 2x2 normal equations, with A = |d|^2
// passed in. Example: pa = 0, d = (2,0,0), A = 4, pu = (1,-1,1), pw = (1,1,1) gives C = 4, B = 0,
// D = 2, E = -2, den = 16, so t = 0.5 and s = 0.5, the points (1,0,0) and (1,0,1).
std::optional<LineApproach> line_approach(const Point& pa, const Point& d, double A, const Point& pu,
                                          const Point& pw) {
  const Point e = sub(pw, pu);
  const double C = dot(e, e);
  // The negated comparison also turns away a NaN length.
  if (!(C > 0.0)) return std::nullopt;
  const double B = dot(d, e);
  const Point r = sub(pu, pa);
  const double D = dot(d, r);
  const double E = dot(e, r);
  const double den = A * C - B * B;
  // den is |d|^2 |e|^2 sin^2 of the lines' angle, so this rejects lines within about 1e-6 radians
  // of parallel.
  if (!(den > 1e-12 * A * C)) return std::nullopt;
  return LineApproach{(C * D - B * E) / den, (B * D - A * E) / den, e};
}

// Where the line through pa and pb meets the plane of p, q, r, kept only strictly inside the
// segment. Whether the point lies within the triangle is not checked here.
std::optional<Point> face_segment_crossing_point(const Point& pa, const Point& pb, const Point& p,
                                                 const Point& q, const Point& r) {
  const Point d = sub(pb, pa);
  const Point n = cross(sub(q, p), sub(r, p));
  const double den = dot(n, d);
  if (std::fabs(den) < 1e-30) return std::nullopt;
  const double t = dot(n, sub(p, pa)) / den;
  if (t <= 1e-9) return std::nullopt;
  if (t < 0.999999999) return along(pa, t, d);
  return std::nullopt;
}

// The point on ab nearest the line uv, found from t = ((pu - pa) x e) . n / |n|^2. Neither the
// lines' distance nor the point's place along uv is checked. Only a t strictly inside the segment
// is returned.
std::optional<Point> edge_segment_crossing_point(std::span<const Point> verts, std::size_t a,
                                                 std::size_t b, std::size_t u, std::size_t v) {
  const Point& pa = vert(verts, a);
  const Point& pb = vert(verts, b);
  const Point& pu = vert(verts, u);
  const Point& pv = vert(verts, v);
  const Point d = sub(pb, pa);
  const Point e = sub(pv, pu);
  const Point n = cross(d, e);
  const double n2 = dot(n, n);
  auto head = [&] {
    return "    [esc DBG] (" + tw::fmt::num(a) + "," + tw::fmt::num(b) + ")x(" + tw::fmt::num(u) +
           "," + tw::fmt::num(v) + "): ";
  };
  if (n2 < 1e-30) {
    if (tw::knobs::flag(tw::knobs::name::ESC_DBG)) tw::eprint(head() + "PARALLEL n2=" + tw::fmt::sci(n2));
    return std::nullopt;
  }
  const double t = dot(cross(sub(pu, pa), e), n) / n2;
  if (1e-9 < t && t < 0.999999999) return along(pa, t, d);
  if (tw::knobs::flag(tw::knobs::name::ESC_DBG)) {
    // The debug line measures the endpoint nearer the computed t against the line uv, which shows
    // a near-miss at an endpoint.
    const Point& pe = t > 0.5 ? pb : pa;
    const double s = dot(sub(pe, pu), e) / dot(e, e);
    const double dist = std::sqrt(dist2(pe, along(pu, s, e)));
    tw::eprint(head() + "T-RANGE t=" + tw::fmt::sci(t) + " endpoint_dist_to_line=" +
               tw::fmt::sci(dist) + " s_on_edge=" + tw::fmt::fixed(s, 6));
  }
  return std::nullopt;
}

// Scans every live real tet and keeps the crossing with the smallest t, the one nearest a. A face
// shared by two tets is tested twice and gives the same t. tol trims crossings near either end.
std::optional<Point> first_segment_crossing_point_impl(const Delaunay3D& dt, std::size_t a,
                                                       std::size_t b, bool skip_endpoint_tets,
                                                       double tol) {
  const std::span<const Point> verts(dt.verts);
  const Point& pa = vert(verts, a);
  const Point& pb = vert(verts, b);
  if (dt.tets.empty()) return std::nullopt;
  const Point d = sub(pb, pa);
  double best = std::numeric_limits<double>::infinity();
  std::optional<Point> result;
  for (std::size_t s = 0; s < dt.tets.size(); ++s) {
    if (!live_real(dt, s)) continue;
    const auto& tv = dt.tets[s].v;
    if (skip_endpoint_tets) {
      bool touches = false;
      for (std::size_t x : tv) touches = touches || x == a || x == b;
      if (touches) continue;
    }
    for (int k = 0; k < 4; ++k) {
      const auto f = delaunay3d::canonical_face(tv, k);
      // A face holding an endpoint would meet the segment at t = 0 or 1.
      if (f[0] == a || f[1] == a || f[2] == a || f[0] == b || f[1] == b || f[2] == b) continue;
      const Point& p = vert(verts, f[0]);
      const Point& q = vert(verts, f[1]);
      const Point& r = vert(verts, f[2]);
      if (!segment_intersects_triangle(pa, pb, p, q, r)) continue;
      const Point n = cross(sub(q, p), sub(r, p));
      const double den = dot(n, d);
      // segment_intersects_triangle may accept a face lying in the segment's plane; its t is
      // undefined, so it is skipped.
      if (std::fabs(den) < 1e-30) continue;
      const double t = dot(n, sub(p, pa)) / den;
      if (!(tol < t && t < 1.0 - tol)) continue;
      if (t < best) {
        best = t;
        result = along(pa, t, d);
      }
    }
  }
  return result;
}

// Finds an unprotected edge whose interior, away from its ends by 1e-6 of its length, passes
// within 1e-12 of its length of a or of b. It reports the edge and the endpoint it holds.
std::optional<EdgeThroughEndpoint> edge_through_endpoint(const Delaunay3D& dt, std::size_t a,
                                                         std::size_t b,
                                                         const EdgeSet& protected_edges) {
  const std::span<const Point> verts(dt.verts);
  const Point& pa = vert(verts, a);
  const Point& pb = vert(verts, b);
  std::optional<EdgeThroughEndpoint> found;
  for_each_edge_avoiding(dt, a, b, [&](std::size_t u, std::size_t w) {
    if (protected_edges.contains(edge_key(u, w))) return false;
    const Point& pu = vert(verts, u);
    const Point e = sub(vert(verts, w), pu);
    const double e2 = dot(e, e);
    if (!(e2 > 0.0)) return false;
    const double tol = 1e-24 * e2;
    for (std::size_t x : {a, b}) {
      const Point& px = x == a ? pa : pb;
      const double sp = dot(sub(px, pu), e) / e2;
      if (1e-6 <= sp && sp <= 0.999999 && dist2(px, along(pu, sp, e)) <= tol) {
        found = EdgeThroughEndpoint{u, w, x};
        return true;
      }
    }
    return false;
  });
  return found;
}

// Among unprotected edges whose closest approach to ab lies in the middle 98% of both, and within
// 1e-12 |ab| of both, it keeps the one nearest a.
std::optional<Point> nearest_inplane_edge_crossing(const Delaunay3D& dt, std::size_t a,
                                                   std::size_t b,
                                                   const EdgeSet& protected_edges) {
  const std::span<const Point> verts(dt.verts);
  const Point& pa = vert(verts, a);
  const Point& pb = vert(verts, b);
  const Point d = sub(pb, pa);
  const double A = dot(d, d);
  if (!(A > 0.0) || dt.tets.empty()) return std::nullopt;
  const double thresh = 1e-24 * A;
  std::optional<Point> result;
  double best_t = 0.0;
  for_each_edge_avoiding(dt, a, b, [&](std::size_t u, std::size_t w) {
    if (protected_edges.contains(edge_key(u, w))) return false;
    const Point& pu = vert(verts, u);
    const auto ap = line_approach(pa, d, A, pu, vert(verts, w));
    if (!ap) return false;
    const double t = ap->t, sp = ap->s;
    if (!(0.01 <= t && t <= 0.99 && 0.01 <= sp && sp <= 0.99)) return false;
    // A candidate no nearer a than the best so far is skipped before the distance test.
    if (result && !(t < best_t)) return false;
    const Point on_seg = along(pa, t, d);
    if (dist2(on_seg, along(pu, sp, ap->e)) <= thresh) {
      result = on_seg;
      best_t = t;
    }
    return false;
  });
  return result;
}

// Projects every other vertex onto ab, kept where it lands in the middle 98%. Vertices on the line
// itself, within 1e-12 |ab|, are left out. Returns the foot of the closest vertex. The scan reads
// all of verts, whether or not a live tet uses them.
std::optional<Point> reference_point_on_segment(std::span<const Point> verts, std::size_t a,
                                                std::size_t b) {
  const Point& pa = vert(verts, a);
  const Point& pb = vert(verts, b);
  const Point d = sub(pb, pa);
  const double A = dot(d, d);
  if (!(A > 0.0)) return std::nullopt;
  std::optional<Point> result;
  double best = 0.0;
  for (std::size_t i = 0; i < verts.size(); ++i) {
    if (i == a || i == b) continue;
    const double t = dot(sub(verts[i], pa), d) / A;
    if (!(0.01 <= t && t <= 0.99)) continue;
    const Point foot = along(pa, t, d);
    const double dd = dist2(verts[i], foot);
    if (!(dd > 1e-24 * A)) continue;
    if (!result || dd < best) {
      result = foot;
      best = dd;
    }
  }
  return result;
}

// Each facet holding both a and b becomes (a, v, w) and (v, b, w), whatever its winding. For (a,
// b, c) and (b, a, d) this gives (a, v, c), (v, b, c), (a, v, d) and (v, b, d), and the second
// pair comes out reversed. Returns each distinct apex w once.
std::vector<std::size_t> split_incident_faces_on_edge(std::vector<std::array<std::size_t, 3>>& facets,
                                                      std::size_t a, std::size_t b, std::size_t v) {
  std::vector<std::array<std::size_t, 3>> out;
  out.reserve(facets.size() + 2);
  std::vector<std::size_t> ws;
  for (const auto& f : facets) {
    const bool has_a = f[0] == a || f[1] == a || f[2] == a;
    const bool has_b = f[0] == b || f[1] == b || f[2] == b;
    if (!has_a || !has_b) {
      out.push_back(f);
      continue;
    }
    std::optional<std::size_t> third;
    for (std::size_t x : f)
      if (x != a && x != b) {
        third = x;
        break;
      }
    // A facet whose apex is already v is dropped, and so is one with no third vertex.
    if (!third || *third == v) continue;
    const std::size_t w = *third;
    out.push_back({a, v, w});
    out.push_back({v, b, w});
    if (std::find(ws.begin(), ws.end(), w) == ws.end()) ws.push_back(w);
  }
  facets = std::move(out);
  return ws;
}

namespace {

// A point off the plane of (a, b, c), a corner's length along its normal.
// With it the plane's 2-D questions are exact 3-D ones: orient_3d(p, q,
// lift, r) gives the side of r from the line p q within the plane, and the
// sphere through a, b, c and lift meets the plane in the circle through a,
// b and c.
Point lifted(const Point& a, const Point& b, const Point& c) {
  // Collinear a, b, c give n = 0, so the lift lands on a; callers catch that with orient_3d == 0.
  const Point n = cross(sub(b, a), sub(c, a));
  return {a[0] + n[0], a[1] + n[1], a[2] + n[2]};
}

// A zero on either side counts as not opposite, so a point on the line never makes the pair
// convex.
bool opposite_signs(double x, double y) { return (x > 0.0 && y < 0.0) || (x < 0.0 && y > 0.0); }

}  // namespace

// True on an exact zero orientation. Otherwise each apex must lie within 1e-12 of its distance
// from a, plus a slack of 256 ulps of the largest coordinate, from the plane of a, b and the other
// apex.
bool in_one_plane(const Point& a, const Point& b, const Point& p, const Point& q) {
  const double o = predicates3d::orient_3d(a, b, p, q);
  if (o == 0.0) return true;
  double m = 0.0;
  for (const Point* x : {&a, &b, &p, &q})
    for (double c : *x) m = std::max(m, std::fabs(c));
  const double slack = 256.0 * std::numeric_limits<double>::epsilon() * m;
  const Point ab = sub(b, a);
  // |o| is twice the area of (a, b, x) times the other apex's height above
  // that triangle's plane.
  auto close = [&](const Point& x, const Point& y) {
    const Point n = cross(ab, sub(x, a));
    const double area2 = std::sqrt(dot(n, n));
    return std::fabs(o) <= area2 * (1e-12 * std::sqrt(dist2(a, y)) + slack);
  };
  return close(p, q) && close(q, p);
}

// Requires p and q on opposite sides of ab, with normals within about 1e-3 radians. The lines ab
// and pq must also pass within min(2^-22 m, 1e-6 times the widest pair distance) of each other,
// where m is the largest coordinate. 2^-22 m is twice single precision's epsilon at that
// magnitude.
bool in_one_plane_to_single_rounding(const Point& a, const Point& b, const Point& p, const Point& q) {
  double m = 0.0, d2 = 0.0;
  const std::array<const Point*, 4> x{&a, &b, &p, &q};
  for (std::size_t i = 0; i < 4; ++i) {
    for (double c : *x[i]) m = std::max(m, std::fabs(c));
    for (std::size_t j = i + 1; j < 4; ++j) d2 = std::max(d2, dist2(*x[i], *x[j]));
  }
  const Point ab = sub(b, a);
  // The facets' normals, both as (a, b, p) turns.
  const Point np = cross(ab, sub(p, a)), nq = cross(sub(q, a), ab);
  const Point turn = cross(np, nq);
  const double lp = std::sqrt(dot(np, np)), lq = std::sqrt(dot(nq, nq));
  if (!(lp > 0.0 && lq > 0.0 && dot(np, nq) > 0.0 && std::sqrt(dot(turn, turn)) <= 1e-3 * lp * lq)) return false;
  // The lines' distance is six times the volume over |ab x pq|.
  const Point n = cross(ab, sub(q, p));
  const double across = std::sqrt(dot(n, n));
  const double six_v = std::fabs(dot(n, sub(p, a)));
  const double bound = std::min(std::ldexp(m, -22), 1e-6 * std::sqrt(d2));
  return std::isfinite(six_v) && std::isfinite(across) && across > 0.0 && six_v <= bound * across;
}

// Needs exactly two facets on ab with distinct apexes. A third facet on the edge, or one without a
// third vertex, gives nullopt. convex holds when pq and ab cross strictly inside each other, in
// the plane.
std::optional<PlanarPair> planar_pair_on_edge(const std::vector<std::array<std::size_t, 3>>& facets,
                                              std::span<const Point> verts, std::size_t a, std::size_t b,
                                              bool single_rounding) {
  std::optional<PlanarPair> pair;
  std::size_t found = 0;
  for (std::size_t k = 0; k < facets.size(); ++k) {
    const auto& f = facets[k];
    const bool has_a = f[0] == a || f[1] == a || f[2] == a;
    const bool has_b = f[0] == b || f[1] == b || f[2] == b;
    if (!has_a || !has_b) continue;
    std::size_t w = NONE;
    for (std::size_t x : f)
      if (x != a && x != b) w = x;
    if (w == NONE) return std::nullopt;
    ++found;
    if (found > 2) return std::nullopt;
    if (found == 1) {
      pair = PlanarPair{k, NONE, w, NONE, false};
    } else {
      pair->j = k;
      pair->q = w;
    }
  }
  if (found != 2 || pair->p == pair->q) return std::nullopt;
  const Point& pa = vert(verts, a);
  const Point& pb = vert(verts, b);
  const Point& pp = vert(verts, pair->p);
  const Point& pq = vert(verts, pair->q);
  if (!(single_rounding ? in_one_plane_to_single_rounding(pa, pb, pp, pq) : in_one_plane(pa, pb, pp, pq)))
    return std::nullopt;
  const Point up = lifted(pa, pb, pp);
  // Collinear a, b, p leave no plane in which to test convexity.
  if (predicates3d::orient_3d(pa, pb, pp, up) == 0.0) return std::nullopt;
  pair->convex =
      opposite_signs(predicates3d::orient_3d(pp, pq, up, pa), predicates3d::orient_3d(pp, pq, up, pb)) &&
      opposite_signs(predicates3d::orient_3d(pa, pb, up, pp), predicates3d::orient_3d(pa, pb, up, pq));
  return pair;
}

// Both new facets take facet i's winding. With x = (0,0), y = (1,0), p = (0.5,1) and q = (0.5,-1),
// all three triangles (x, y, p), (x, q, p) and (q, y, p) turn counterclockwise. Facet j's own
// winding is overwritten.
void flip_planar_pair(std::vector<std::array<std::size_t, 3>>& facets, std::size_t a, std::size_t b,
                      const PlanarPair& pair) {
  auto& fi = facets[tw::checked_index(pair.i, facets.size(), "planar pair: facet")];
  auto& fj = facets[tw::checked_index(pair.j, facets.size(), "planar pair: facet")];
  // Facet i read from its edge (a, b) or (b, a) onwards: (x, y, p).
  std::size_t x = a, y = b;
  // When facet i runs b then a, swapping makes it read (x, y, p) in its own order.
  for (int k = 0; k < 3; ++k)
    if (fi[k] == b && fi[(k + 1) % 3] == a) std::swap(x, y);
  fi = {x, pair.q, pair.p};
  fj = {pair.q, y, pair.p};
}

// For q in the plane of a, b, p, it is true only strictly inside their circumcircle. The in_sphere
// sign follows the orientation of (a, b, p, up), so it is read against o. Collinear a, b, p give
// false.
bool in_planar_circle(const Point& a, const Point& b, const Point& p, const Point& q) {
  const Point up = lifted(a, b, p);
  const double o = predicates3d::orient_3d(a, b, p, up);
  if (o == 0.0) return false;
  const double in = predicates3d::in_sphere(a, b, p, up, q);
  return (o > 0.0 && in > 0.0) || (o < 0.0 && in < 0.0);
}

}  // namespace tarnwick::volume::boundary_recovery
