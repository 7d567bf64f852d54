/*
 * Cuts convex cells by planes and splits them back into tetrahedra. split_by_plane takes one
 * orient_3d value per vertex against the triangle's plane and snaps small ones to zero. It then
 * hands the whole cell to one side, or calls clip_side once per side. clip_side walks each face's
 * edges, keeps the vertices on its side and adds one shared point per crossed edge. It gathers
 * on-plane points into a cap face that order_planar_loop puts in order. split_conserving sizes the
 * snap tolerance and refuses splits that lose volume, and each new crossing point updates the
 * process-wide atomic counters.
 */
#include "volume/clip.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "base/fail.hpp"
#include "base/knobs.hpp"
#include "base/nan.hpp"
#include "base/vec3.hpp"
#include "volume/predicates3d.hpp"

namespace tarnwick::volume::clip {

// Written only by count_crossing with relaxed ordering, so each counter's total is exact but
// implies no ordering with other memory.
std::atomic<std::uint64_t> CROSSING_TOTAL{0};
std::array<std::atomic<std::uint64_t>, 3> CROSSING_NEAR{};
// Starting at the largest value lets the first crossing always lower it.
std::atomic<std::uint64_t> CROSSING_MIN_T_E9{std::numeric_limits<std::uint64_t>::max()};

namespace {

using predicates3d::orient_3d;

// Marks an old vertex not yet copied into the output cell, or an edge whose crossing point has not
// been made yet.
constexpr std::size_t NO_INDEX = std::numeric_limits<std::size_t>::max();
constexpr double INF = std::numeric_limits<double>::infinity();

using vec3::sub;
using vec3::cross;
using vec3::dot;

// Vertex `i` of a cell; faces of cells built here never point outside.
inline const Point& vertex(const std::vector<Point>& vertices, std::size_t i) {
  return vertices[checked_index(i, vertices.size(), "clip: face vertex")];
}

// Linear scan; the vectors searched here are cap lists and single faces, so they stay short.
bool contains(const std::vector<std::size_t>& v, std::size_t x) {
  for (std::size_t y : v)
    if (y == x) return true;
  return false;
}

// An empty list divides 0.0 by 0.0 and gives NaN coordinates.
Point mean_of(const std::vector<Point>& pts) {
  Point c{0.0, 0.0, 0.0};
  for (const Point& p : pts)
    for (int k = 0; k < 3; ++k) c[k] += p[k];
  const double n = static_cast<double>(pts.size());
  for (int k = 0; k < 3; ++k) c[k] /= n;
  return c;
}

// The smallest angle between the planes of two faces of the tetrahedron, in
// [0, pi/2]; 0 when some face has a zero normal. A NaN angle is passed over
// (NaN only when every angle is NaN).
double dihedral_quality(const Point& q0, const Point& q1, const Point& q2, const Point& q3) {
  // Faces opposite q0, q1, q2, q3, wound alike, so the normals are all
  // outward or all inward.
  const Point* f[4][3] = {{&q1, &q2, &q3}, {&q0, &q3, &q2}, {&q0, &q1, &q3}, {&q0, &q2, &q1}};
  // Unit normals of the four faces, filled in the order of f.
  Point n[4];
  for (int k = 0; k < 4; ++k) {
    const Point& a = *f[k][0];
    n[k] = cross(sub(*f[k][1], a), sub(*f[k][2], a));
    const double len2 = dot(n[k], n[k]);
    // A zero normal means a flat face, so the quality is 0 at once and any fan containing this
    // tetrahedron scores 0.
    if (len2 == 0.0) return 0.0;
    const double len = std::sqrt(len2);
    for (int j = 0; j < 3; ++j) n[k][j] /= len;
  }
  double q = std::numeric_limits<double>::quiet_NaN();
  for (int i = 0; i < 4; ++i) {
    for (int j = i + 1; j < 4; ++j) {
      const double x = std::clamp(dot(n[i], n[j]), -1.0, 1.0);
      // With all normals pointing the same way, the interior dihedral angle is pi minus the angle
      // between normals. For a regular tetrahedron dot = -1/3, acos gives about 1.9106 and theta
      // is about 1.2310 (70.5 degrees).
      const double theta = std::numbers::pi - std::acos(x);
      // Folding to min(theta, pi - theta) keeps the angle in [0, pi/2]; the regular tetrahedron's
      // 1.2310 stays as it is.
      const double acute = std::isnan(theta) ? theta : std::min(theta, std::numbers::pi - theta);
      q = nan::min_pass(q, acute);
    }
  }
  return q;
}

// m is how close t lies to an edge end. For t = 0.9999, m is about 1e-4, the minimum candidate is
// about 1e5, and only CROSSING_NEAR[0] is bumped.
void count_crossing(double t) {
  CROSSING_TOTAL.fetch_add(1, std::memory_order_relaxed);
  double m = std::min(t, 1.0 - t);
  // NaN or negative m is counted as a crossing right at the end.
  if (std::isnan(m) || m < 0.0) m = 0.0;
  const std::uint64_t e9 = nan::sat_u64(m * 1e9);
  std::uint64_t cur = CROSSING_MIN_T_E9.load(std::memory_order_relaxed);
  // On failure compare_exchange_weak reloads cur, so the loop ends once the stored minimum is no
  // larger than e9 or the swap succeeds; spurious failures just retry.
  while (e9 < cur && !CROSSING_MIN_T_E9.compare_exchange_weak(cur, e9, std::memory_order_relaxed)) {
  }
  // The thresholds nest, so a crossing under 1e-9 bumps all three counters.
  if (m < 1e-3) CROSSING_NEAR[0].fetch_add(1, std::memory_order_relaxed);
  if (m < 1e-6) CROSSING_NEAR[1].fetch_add(1, std::memory_order_relaxed);
  if (m < 1e-9) CROSSING_NEAR[2].fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

ConvexCell ConvexCell::from_tet(const Point& p0, const Point& p1, const Point& p2, const Point& p3) {
  ConvexCell c;
  c.vertices = {p0, p1, p2, p3};
  // Every triple of the four vertices, in no common winding.
  c.faces = {{0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}};
  return c;
}

// Fans each face from f[0] and pairs every fan triangle with the vertex mean c; for a convex cell
// c lies inside, so these tetrahedra tile it whatever each face's winding.
double ConvexCell::volume() const {
  const Point c = mean_of(vertices);
  double sum = 0.0;
  for (const auto& f : faces) {
    // Faces of fewer than 3 vertices enclose nothing and add no volume.
    if (f.size() < 3) continue;
    const Point& p0 = vertex(vertices, f[0]);
    for (std::size_t i = 2; i < f.size(); ++i)
      sum += std::fabs(orient_3d(c, p0, vertex(vertices, f[i - 1]), vertex(vertices, f[i]))) / 6.0;
  }
  return sum;
}

std::pair<std::optional<ConvexCell>, std::optional<ConvexCell>> ConvexCell::split_by_plane(
    const Triangle& tri, double eps) const {
  std::vector<double> d(vertices.size());
  bool pos = false, neg = false;
  for (std::size_t i = 0; i < vertices.size(); ++i) {
    double di = orient_3d(tri[0], tri[1], tri[2], vertices[i]);
    // Snapped values become exactly 0, so those vertices count as on the plane and are kept by
    // both sides in clip_side.
    if (eps > 0.0 && std::fabs(di) <= eps) di = 0.0;
    d[i] = di;
    pos = pos || di > 0.0;
    neg = neg || di < 0.0;
  }
  // Every vertex lies on the plane, so neither side gets a piece; split_conserving then keeps the
  // cell whole and flags it rejected.
  if (!pos && !neg) return {std::nullopt, std::nullopt};
  // No vertex is strictly negative, so the whole cell is the positive piece, copied unchanged.
  if (!neg) return {*this, std::nullopt};
  if (!pos) return {std::nullopt, *this};
  // Each call can still return nullopt when its piece collapses below 4 vertices or 4 faces.
  return {clip_side(d, true), clip_side(d, false)};
}

std::optional<ConvexCell> ConvexCell::clip_side(std::span<const double> d, bool keep_positive) const {
  TW_CHECK(d.size() == vertices.size(), "clip_side: one distance per vertex needed");
  // Zero-distance vertices pass both tests, so on-plane vertices end up in both pieces.
  auto kept = [&](std::size_t i) { return keep_positive ? d[i] >= 0.0 : d[i] <= 0.0; };

  ConvexCell out;
  std::vector<std::size_t> cap;
  // renumber maps an old index to its new one, so a vertex shared by several faces is copied only
  // once.
  std::vector<std::size_t> renumber(vertices.size(), NO_INDEX);
  // Crossing points by edge (smaller old index, larger old index). A cell has
  // few edges, so a flat list searched in order is the cheapest map.
  std::vector<std::pair<EdgeKey, std::size_t>> crossings;
  std::vector<std::size_t> loop;

  for (const auto& f : faces) {
    const std::size_t k = f.size();
    if (k == 0) continue;
    loop.clear();
    for (std::size_t i = 0; i < k; ++i) {
      const std::size_t a = checked_index(f[i], vertices.size(), "clip: face vertex");
      const std::size_t b = checked_index(f[(i + 1) % k], vertices.size(), "clip: face vertex");
      if (kept(a)) {
        if (renumber[a] == NO_INDEX) {
          renumber[a] = out.vertices.size();
          out.vertices.push_back(vertices[a]);
        }
        loop.push_back(renumber[a]);
        // On-plane vertices join the cap face as well as this face.
        if (d[a] == 0.0 && !contains(cap, renumber[a])) cap.push_back(renumber[a]);
      }
      // Only strictly opposite signs cross; an edge ending at a zero vertex makes no new point
      // because that vertex is kept itself.
      const bool crosses = (d[a] > 0.0 && d[b] < 0.0) || (d[a] < 0.0 && d[b] > 0.0);
      if (!crosses) continue;
      // The key orders the two ends, so the two faces sharing an edge, which walk it in opposite
      // directions, find the same crossing point.
      const EdgeKey key = edge_key(a, b);
      std::size_t x = NO_INDEX;
      for (const auto& [e, idx] : crossings)
        if (e == key) {
          x = idx;
          break;
        }
      if (x == NO_INDEX) {
        // Linear interpolation to where the signed value reaches zero. With d[a] = 2 and d[b] =
        // -6, t = 2/8 = 0.25, a quarter of the way from a to b; opposite signs keep the
        // denominator nonzero.
        const double t = d[a] / (d[a] - d[b]);
        const Point& pa = vertices[a];
        const Point& pb = vertices[b];
        x = out.vertices.size();
        out.vertices.push_back({pa[0] + t * (pb[0] - pa[0]), pa[1] + t * (pb[1] - pa[1]),
                                pa[2] + t * (pb[2] - pa[2])});
        crossings.push_back({key, x});
        count_crossing(t);
      }
      // The crossing goes after a, so it sits between a and b in the face's cyclic order.
      loop.push_back(x);
      if (!contains(cap, x)) cap.push_back(x);
    }
    // A face left with fewer than 2 entries lies outside the kept side and is dropped.
    if (loop.size() < 2) continue;
    // Removes adjacent repeats, then a repeat wrapping from last to first, so each polygon vertex
    // appears once.
    loop.erase(std::unique(loop.begin(), loop.end()), loop.end());
    if (loop.size() > 1 && loop.back() == loop.front()) loop.pop_back();
    if (loop.size() >= 3) out.faces.push_back(loop);
  }
  // Cap indices are in discovery order across faces, so order_planar_loop sorts them around their
  // mean before they form a face.
  if (cap.size() >= 3) out.faces.push_back(order_planar_loop(out.vertices, cap));
  // Fewer than 4 vertices or 4 faces cannot bound a volume, so the piece is absent.
  if (out.vertices.size() < 4 || out.faces.size() < 4) return std::nullopt;
  return out;
}

void ConvexCell::tetrahedralise(std::size_t base, std::vector<tw::Tet>& out) const {
  for (const auto& f : faces)
    for (std::size_t i : f) checked_index(i, vertices.size(), "clip: face vertex");

  // Each vertex is scored by its worst fan tetrahedron. Only a strictly larger score wins, so ties
  // keep the lower index, and apex stays 0 if no vertex forms a non-flat tetrahedron.
  std::size_t apex = 0;
  double best = -INF;
  for (std::size_t v = 0; v < vertices.size(); ++v) {
    const Point& pv = vertices[v];
    double score = INF;
    bool taken = false;
    for (const auto& f : faces) {
      // Faces through v would give flat tetrahedra, and the emission loop skips them too.
      if (f.size() < 3 || contains(f, v)) continue;
      const Point& p0 = vertices[f[0]];
      // These are the same fan triangles (f[0], f[i], f[i+1]) that the emission loop below
      // produces.
      for (std::size_t i = 1; i + 1 < f.size(); ++i) {
        const Point& p1 = vertices[f[i]];
        const Point& p2 = vertices[f[i + 1]];
        // Flat fan tetrahedra are not emitted, so they do not count toward the score.
        if (orient_3d(pv, p0, p1, p2) / 6.0 == 0.0) continue;
        taken = true;
        score = nan::min_pass(score, dihedral_quality(pv, p0, p1, p2));
      }
    }
    if (taken && score > best) {
      best = score;
      apex = v;
    }
  }

  if (vertices.empty()) return;
  const Point& pa = vertices[apex];
  for (const auto& f : faces) {
    if (f.size() < 3 || contains(f, apex)) continue;
    const Point& p0 = vertices[f[0]];
    for (std::size_t i = 2; i < f.size(); ++i) {
      const double o = orient_3d(pa, p0, vertices[f[i - 1]], vertices[f[i]]);
      if (o / 6.0 == 0.0) continue;
      // Swapping the last two vertices flips the sign of orient_3d, so each emitted tetrahedron
      // has a positive value in its listed order.
      if (o < 0.0)
        out.push_back({base + apex, base + f[0], base + f[i], base + f[i - 1]});
      else
        out.push_back({base + apex, base + f[0], base + f[i - 1], base + f[i]});
    }
  }
}

std::vector<std::size_t> order_planar_loop(std::span<const Point> points,
                                           std::span<const std::size_t> indices) {
  TW_CHECK(indices.size() >= 3, "order_planar_loop: fewer than 3 points");
  for (std::size_t i : indices) checked_index(i, points.size(), "order_planar_loop: point");

  // c is the mean of the chosen points, the centre the angles are measured around.
  Point c{0.0, 0.0, 0.0};
  for (std::size_t i : indices)
    for (int k = 0; k < 3; ++k) c[k] += points[i][k];
  for (int k = 0; k < 3; ++k) c[k] /= static_cast<double>(indices.size());

  // u runs from the mean to the first point and sets the zero angle, since atan2(0, |u|^2) = 0.
  const Point u = sub(points[indices[0]], c);
  Point n = cross(u, sub(points[indices[1]], c));
  double n2 = dot(n, n);
  // A zero or NaN first normal is reset to zero, so any later positive cross product replaces it.
  if (!(n2 > 0.0)) {
    n = {0.0, 0.0, 0.0};
    n2 = 0.0;
  }
  // Keeping the longest cross product with u avoids taking a normal from a point nearly in line
  // with u.
  for (std::size_t k = 2; k < indices.size(); ++k) {
    const Point m = cross(u, sub(points[indices[k]], c));
    const double m2 = dot(m, m);
    if (m2 > n2) {
      n = m;
      n2 = m2;
    }
  }
  // w = n x u lies in the plane at right angles to u, so (u, w) is an in-plane frame. For points
  // (1,0,0), (0,1,0), (-1,0,0), (0,-1,0): u = x, n = z, w = y; the angles are 0, pi/2, pi, -pi/2,
  // and the order starts at (0,-1,0).
  const Point w = cross(n, u);

  std::vector<std::pair<double, std::size_t>> keyed;
  keyed.reserve(indices.size());
  for (std::size_t i : indices) {
    const Point r = sub(points[i], c);
    keyed.push_back({std::atan2(dot(w, r), dot(u, r)), i});
  }
  // Stable insertion sort on "strictly smaller angle": a NaN angle is never
  // smaller nor larger than anything, and this loop stays well defined where
  // a library sort would need a strict weak order. Cap loops are short.
  for (std::size_t i = 1; i < keyed.size(); ++i) {
    auto item = keyed[i];
    std::size_t j = i;
    while (j > 0 && item.first < keyed[j - 1].first) {
      keyed[j] = keyed[j - 1];
      --j;
    }
    keyed[j] = item;
  }
  std::vector<std::size_t> out;
  out.reserve(keyed.size());
  for (const auto& [angle, i] : keyed) out.push_back(i);
  return out;
}

double snap_rel() {
  // A function-local static is set once, even under concurrent first calls, and is then fixed for
  // the process.
  static const double V = tw::knobs::float_or(tw::knobs::name::CLIP_SNAP, 1e-9);
  return V;
}

SplitResult split_conserving(const ConvexCell& cell, const Triangle& tri, double vol_tol) {
  const double V = cell.volume();

  // nrm is not normalised; its length scales eps so the threshold matches orient_3d's units for
  // this triangle.
  const Point nrm = cross(sub(tri[1], tri[0]), sub(tri[2], tri[0]));
  double diag2 = 0.0;
  for (int k = 0; k < 3; ++k) {
    double lo = INF, hi = -INF;
    for (const Point& p : cell.vertices) {
      lo = nan::min_pass(lo, p[k]);
      hi = nan::max_pass(hi, p[k]);
    }
    // lo > hi happens when there are no vertices or every coordinate on this axis is NaN; such an
    // axis adds nothing to the diagonal.
    if (lo <= hi) diag2 += (hi - lo) * (hi - lo);
  }
  // Taking orient_3d as |nrm| times the distance, a vertex is snapped when it lies within about
  // snap_rel() times the box diagonal of the plane. For diagonal 2 and snap 1e-9, that is 2e-9.
  const double eps = std::sqrt(dot(nrm, nrm)) * snap_rel() * std::sqrt(diag2);

  auto [P, N] = cell.split_by_plane(tri, eps);
  // The plane holds the whole cell, so the cell is returned whole and flagged rejected.
  if (!P && !N) return {{cell}, true};
  const double VP = P ? P->volume() : 0.0;
  const double VN = N ? N->volume() : 0.0;
  // When only one side exists, its copy has volume V and passes. For V = 1 and vol_tol = 1e-9,
  // pieces of 0.4 and 0.6000000005 differ by 5e-10 and are accepted.
  if (V > 0.0 && std::fabs(VP + VN - V) > vol_tol * V) return {{cell}, true};
  SplitResult r;
  if (P) r.cells.push_back(std::move(*P));
  if (N) r.cells.push_back(std::move(*N));
  return r;
}

}  // namespace tarnwick::volume::clip
