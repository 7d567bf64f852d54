#include "volume/predicates3d.hpp"

#include <limits>
#include <string>
#include <vector>

#include "base/fail.hpp"
#include "base/predicates.hpp"
#include "base/vec3.hpp"

namespace tarnwick::volume::predicates3d {

namespace detail {

double in_sphere_slow(const Point& a, const Point& b, const Point& c, const Point& d,
                      const Point& e) {
  return -tw::predicates::insphere(a.data(), b.data(), c.data(), d.data(), e.data());
}

}  // namespace detail

double orient_3d_sos(const Point& a, std::size_t ia, const Point& b, std::size_t ib,
                     const Point& c, std::size_t ic, const Point& d, std::size_t id) {
  const double o = orient_3d(a, b, c, d);
  if (o != 0.0 || std::isnan(o)) return o;

  // Order the four by id; the parity of the exchanges tells whether the
  // perturbed determinant of the sorted order has the argument order's sign.
  const Point* pts[4] = {&a, &b, &c, &d};
  std::size_t ids[4] = {ia, ib, ic, id};
  int swaps = 0;
  for (int pass = 3; pass >= 1; --pass) {
    bool any = false;
    for (int k = 0; k < pass; ++k) {
      if (ids[k] > ids[k + 1]) {
        std::swap(ids[k], ids[k + 1]);
        std::swap(pts[k], pts[k + 1]);
        ++swaps;
        any = true;
      }
    }
    if (!any) break;
  }
  const bool odd = (swaps & 1) != 0;

  // The leading terms of the perturbation: the 2-D orientations of the
  // triangles left after dropping one point, in the three axis projections.
  static constexpr int PROJ[3][2] = {{0, 1}, {0, 2}, {1, 2}};
  static constexpr int TRIPLES[4][3] = {{1, 2, 3}, {0, 2, 3}, {0, 1, 3}, {0, 1, 2}};
  static constexpr double SIGN_EVEN[4] = {-1.0, 1.0, -1.0, 1.0};
  for (const auto& pr : PROJ) {
    for (int term = 0; term < 4; ++term) {
      double q[3][2];
      for (int k = 0; k < 3; ++k) {
        const Point& s = *pts[TRIPLES[term][k]];
        q[k][0] = s[pr[0]];
        q[k][1] = s[pr[1]];
      }
      const double t = tw::predicates::orient2d(q[0], q[1], q[2]);
      if (std::isnan(t)) return t;
      if (t != 0.0) {
        const double sign = odd ? -SIGN_EVEN[term] : SIGN_EVEN[term];
        return sign * t;
      }
    }
  }
  tw::fail("orient_3d_sos: all projections degenerate => duplicate vertex (ids " +
           std::to_string(ia) + "," + std::to_string(ib) + "," + std::to_string(ic) + "," +
           std::to_string(id) + ")");
}

namespace {

using vec3::sub;
using vec3::cross;
using vec3::dot;

}  // namespace

bool tri_tet_interiors_overlap(const std::array<Point, 3>& tri, const std::array<Point, 4>& tet) {
  // The tolerance, found when first needed: an axis on which the two do not
  // overlap at all separates them whatever the (positive) tolerance, and
  // most pairs asked are told apart so.
  double tol = 0.0;
  auto tolerance = [&]() {
    if (tol > 0.0) return tol;
    double m = 0.0;
    auto widen = [&m](const Point& p) {
      for (double x : p) {
        const double ax = std::fabs(x);
        if (ax > m) m = ax;  // NaN never compares greater
      }
    };
    for (const Point& p : tri) widen(p);
    for (const Point& p : tet) widen(p);
    tol = m > 0.0 ? 1e-12 * m : 1e-12;
    return tol;
  };

  // True when n separates the two (beyond the tolerance). The axes are tried
  // in a fixed order, each formed only when the ones before it separate
  // nothing: the triangle's normal, the tet's four face normals, then the
  // cross products of the triangle's edges with the tet's edges.
  constexpr double INF = std::numeric_limits<double>::infinity();
  auto separates = [&](const Point& n) {
    const double len2 = dot(n, n);
    if (len2 <= 0.0) return false;  // parallel edges or a degenerate face: no axis
    const double inv = 1.0 / std::sqrt(len2);
    double tri_min = INF, tri_max = -INF, tet_min = INF, tet_max = -INF;
    for (const Point& p : tri) {
      const double s = dot(p, n) * inv;
      if (s < tri_min) tri_min = s;
      if (s > tri_max) tri_max = s;
    }
    for (const Point& p : tet) {
      const double s = dot(p, n) * inv;
      if (s < tet_min) tet_min = s;
      if (s > tet_max) tet_max = s;
    }
    // tri_min + tol is at least tri_min unless tri_min is -inf (an infinite
    // tolerance then makes it NaN); likewise tet_min.
    if ((tet_max <= tri_min && tri_min > -INF) || (tri_max <= tet_min && tet_min > -INF)) return true;
    return tet_max <= tri_min + tolerance() || tri_max <= tet_min + tolerance();
  };

  const Point e0 = sub(tri[1], tri[0]);
  const Point e1 = sub(tri[2], tri[1]);
  const Point e2 = sub(tri[0], tri[2]);
  if (separates(cross(e0, sub(tri[2], tri[0])))) return false;
  if (separates(cross(sub(tet[1], tet[0]), sub(tet[2], tet[0])))) return false;
  if (separates(cross(sub(tet[1], tet[0]), sub(tet[3], tet[0])))) return false;
  if (separates(cross(sub(tet[2], tet[0]), sub(tet[3], tet[0])))) return false;
  if (separates(cross(sub(tet[2], tet[1]), sub(tet[3], tet[1])))) return false;
  static constexpr int EDGES[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
  for (const auto& e : EDGES) {
    const Point dir = sub(tet[e[1]], tet[e[0]]);
    if (separates(cross(e0, dir)) || separates(cross(e1, dir)) || separates(cross(e2, dir)))
      return false;
  }
  return true;
}

}  // namespace tarnwick::volume::predicates3d
