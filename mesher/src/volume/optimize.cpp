/*
 * Computes the two tetrahedron shape measures declared in optimize.hpp: tet_quality compares the
 * absolute volume with that of a regular tetrahedron of the RMS edge length, and min_dihedral_sine
 * forwards to the inline dihedral_sine.
 */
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
  // For a regular tetrahedron of edge 1, l_rms is 1 and v_ref is 1/8.485 ≈ 0.1179, its own volume,
  // so q is 1.
  const double q = std::abs(v6 / 6.0) / v_ref;
  // A NaN ratio scores 1 rather than 0, and the clamp keeps every other score at most 1.
  if (std::isnan(q)) return 1.0;
  return q < 1.0 ? q : 1.0;
}

double min_dihedral_sine(const Point3& a, const Point3& b, const Point3& c, const Point3& d) {
  return dihedral_sine(a, b, c, d);
}

}  // namespace tarnwick::volume::optimize
