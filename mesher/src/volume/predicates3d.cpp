#include "volume/predicates3d.hpp"

#include <algorithm>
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

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr int TET_EDGES[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};

// Largest |coordinate| of the points, at least m; NaN never compares greater.
template <std::size_t N>
double widen(double m, const std::array<Point, N>& points) {
  for (const Point& p : points) {
    for (double x : p) {
      const double ax = std::fabs(x);
      if (ax > m) m = ax;
    }
  }
  return m;
}

// Smallest and largest of dot(p, n) * inv over the points.
template <std::size_t N>
void extent(const std::array<Point, N>& points, const Point& n, double inv, double& lo, double& hi) {
  lo = INF;
  hi = -INF;
  for (const Point& p : points) {
    const double s = dot(p, n) * inv;
    if (s < lo) lo = s;
    if (s > hi) hi = s;
  }
}

}  // namespace

TetAxes tet_axes(const std::array<Point, 4>& tet) {
  TetAxes a;
  a.tet = tet;
  a.face = {cross(sub(tet[1], tet[0]), sub(tet[2], tet[0])), cross(sub(tet[1], tet[0]), sub(tet[3], tet[0])),
            cross(sub(tet[2], tet[0]), sub(tet[3], tet[0])), cross(sub(tet[2], tet[1]), sub(tet[3], tet[1]))};
  for (int k = 0; k < 4; ++k) {
    const double len2 = dot(a.face[k], a.face[k]);
    a.face_usable[k] = !(len2 <= 0.0);  // parallel edges or a degenerate face: no axis
    if (!a.face_usable[k]) continue;
    a.face_inv[k] = 1.0 / std::sqrt(len2);
    extent(tet, a.face[k], a.face_inv[k], a.face_lo[k], a.face_hi[k]);
  }
  for (int e = 0; e < 6; ++e) a.edge[e] = sub(tet[TET_EDGES[e][1]], tet[TET_EDGES[e][0]]);
  a.largest = widen(0.0, tet);
  return a;
}

namespace {

// The overlap test, with the tetrahedron's face normals and edges taken from
// `axes` when given, else formed as they are needed (a single pair then costs
// no more than the axes it tries). Both ways compute every value with the
// same operations, so they answer alike.
template <bool PREPARED>
bool overlap_impl(const std::array<Point, 3>& tri, const std::array<Point, 4>& tet, const TriAxis* side,
                  const TetAxes* axes) {
  // The tolerance, found when first needed: an axis on which the two do not
  // overlap at all separates them whatever the (positive) tolerance, and
  // most pairs asked are told apart so.
  double tol = 0.0;
  auto tolerance = [&]() {
    if (tol > 0.0) return tol;
    const double m = PREPARED ? std::max(side->largest, axes->largest) : widen(widen(0.0, tet), tri);
    tol = m > 0.0 ? 1e-12 * m : 1e-12;
    return tol;
  };

  // True when the extents separate the two (beyond the tolerance). The axes
  // are tried in a fixed order, each formed only when the ones before it
  // separate nothing: the triangle's normal, the tet's four face normals,
  // then the cross products of the triangle's edges with the tet's edges.
  auto apart = [&](double tri_min, double tri_max, double tet_min, double tet_max) {
    // tri_min + tol is at least tri_min unless tri_min is -inf (an infinite
    // tolerance then makes it NaN); likewise tet_min.
    if ((tet_max <= tri_min && tri_min > -INF) || (tri_max <= tet_min && tet_min > -INF)) return true;
    return tet_max <= tri_min + tolerance() || tri_max <= tet_min + tolerance();
  };
  auto separates = [&](const Point& n) {
    const double len2 = dot(n, n);
    if (len2 <= 0.0) return false;  // parallel edges or a degenerate face: no axis
    const double inv = 1.0 / std::sqrt(len2);
    double tri_min, tri_max, tet_min, tet_max;
    extent(tri, n, inv, tri_min, tri_max);
    extent(tet, n, inv, tet_min, tet_max);
    return apart(tri_min, tri_max, tet_min, tet_max);
  };

  const Point e0 = sub(tri[1], tri[0]);
  const Point e1 = sub(tri[2], tri[1]);
  const Point e2 = sub(tri[0], tri[2]);
  if constexpr (PREPARED) {
    if (side->usable) {
      double tet_min, tet_max;
      extent(tet, side->normal, side->inv, tet_min, tet_max);
      if (apart(side->lo, side->hi, tet_min, tet_max)) return false;
    }
    for (int k = 0; k < 4; ++k) {
      if (!axes->face_usable[k]) continue;
      double tri_min, tri_max;
      extent(tri, axes->face[k], axes->face_inv[k], tri_min, tri_max);
      if (apart(tri_min, tri_max, axes->face_lo[k], axes->face_hi[k])) return false;
    }
  } else {
    if (separates(cross(e0, sub(tri[2], tri[0])))) return false;
    if (separates(cross(sub(tet[1], tet[0]), sub(tet[2], tet[0])))) return false;
    if (separates(cross(sub(tet[1], tet[0]), sub(tet[3], tet[0])))) return false;
    if (separates(cross(sub(tet[2], tet[0]), sub(tet[3], tet[0])))) return false;
    if (separates(cross(sub(tet[2], tet[1]), sub(tet[3], tet[1])))) return false;
  }
  for (int e = 0; e < 6; ++e) {
    const Point dir = PREPARED ? axes->edge[e] : sub(tet[TET_EDGES[e][1]], tet[TET_EDGES[e][0]]);
    if (separates(cross(e0, dir)) || separates(cross(e1, dir)) || separates(cross(e2, dir))) return false;
  }
  return true;
}

}  // namespace

bool tri_tet_interiors_overlap(const std::array<Point, 3>& tri, const std::array<Point, 4>& tet) {
  return overlap_impl<false>(tri, tet, nullptr, nullptr);
}

TriAxis tri_axis(const std::array<Point, 3>& tri) {
  TriAxis a;
  a.normal = cross(sub(tri[1], tri[0]), sub(tri[2], tri[0]));
  const double len2 = dot(a.normal, a.normal);
  a.usable = !(len2 <= 0.0);
  if (a.usable) {
    a.inv = 1.0 / std::sqrt(len2);
    extent(tri, a.normal, a.inv, a.lo, a.hi);
  }
  a.largest = widen(0.0, tri);
  return a;
}

bool tri_tet_interiors_overlap_with(const std::array<Point, 3>& tri, const TriAxis& side, const TetAxes& axes) {
  return overlap_impl<true>(tri, axes.tet, &side, &axes);
}

}  // namespace tarnwick::volume::predicates3d
