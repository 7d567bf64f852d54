#include "volume/optimize.hpp"

#include <cmath>
#include <limits>

#include "volume/predicates3d.hpp"

namespace tarnwick::volume::optimize {

namespace {
double squared_distance(const Point3& p, const Point3& q) {
  const double dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
  return dx * dx + dy * dy + dz * dz;
}
}  // namespace

double tet_quality(const Point3& a, const Point3& b, const Point3& c, const Point3& d) {
  const double v6 = predicates3d::orient_3d(a, b, c, d);
  const double s = squared_distance(a, b) + squared_distance(a, c) + squared_distance(a, d) +
                   squared_distance(b, c) + squared_distance(b, d) + squared_distance(c, d);
  const double l_rms = std::sqrt(s / 6.0);
  if (l_rms < 1e-15) return 0.0;
  // 6*sqrt(2): the regular tetrahedron of edge l has volume l^3 / (6*sqrt(2)).
  const double v_ref = l_rms * l_rms * l_rms / 8.485281374238571;
  if (v_ref < 1e-30) return 0.0;
  const double q = std::abs(v6 / 6.0) / v_ref;
  if (std::isnan(q)) return 1.0;
  return q < 1.0 ? q : 1.0;
}

double min_dihedral_sine(const Point3& a, const Point3& b, const Point3& c, const Point3& d) {
  auto sub = [](const Point3& x, const Point3& y) { return Point3{x[0] - y[0], x[1] - y[1], x[2] - y[2]}; };
  auto norm2 = [](const Point3& x) { return x[0] * x[0] + x[1] * x[1] + x[2] * x[2]; };
  // Six times the signed volume in plain floating point; the exact sign is
  // asked for only when the value is within rounding of zero (the bound is
  // generous: 1e-10 of the product of the edge lengths from a).
  double v6;
  {
    const Point3 u = sub(b, a), v = sub(c, a), w = sub(d, a);
    v6 = u[0] * (v[1] * w[2] - v[2] * w[1]) + u[1] * (v[2] * w[0] - v[0] * w[2]) +
         u[2] * (v[0] * w[1] - v[1] * w[0]);
    if (!(v6 * v6 > 1e-20 * (norm2(u) * norm2(v) * norm2(w)))) v6 = predicates3d::orient_3d(a, b, c, d);
  }
  if (!(v6 != 0.0)) return 0.0;  // flat, or NaN
  const Point3* p[4] = {&a, &b, &c, &d};
  // Four times the squared area of the face opposite each corner.
  double n2[4];
  for (int k = 0; k < 4; ++k) {
    const Point3 u = sub(*p[(k + 2) % 4], *p[(k + 1) % 4]);
    const Point3 v = sub(*p[(k + 3) % 4], *p[(k + 1) % 4]);
    n2[k] = norm2({u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]});
    if (!(n2[k] > 0.0)) return 0.0;
  }
  // The dihedral angle at edge (i, j) lies between the faces opposite the
  // other two corners k and l: sin = 6 V |e_ij| / (4 A_k A_l). Compared
  // squared, one root at the end.
  static constexpr int EDGES[6][4] = {{0, 1, 2, 3}, {0, 2, 1, 3}, {0, 3, 1, 2},
                                      {1, 2, 0, 3}, {1, 3, 0, 2}, {2, 3, 0, 1}};
  double worst2 = std::numeric_limits<double>::infinity();
  for (const auto& e : EDGES) {
    const double r = squared_distance(*p[e[0]], *p[e[1]]) / n2[e[2]] / n2[e[3]];
    if (r < worst2) worst2 = r;
  }
  const double worst = std::abs(v6) * std::sqrt(worst2);
  if (std::isnan(worst)) return 0.0;
  return v6 > 0.0 ? worst : -worst;
}

}  // namespace tarnwick::volume::optimize
