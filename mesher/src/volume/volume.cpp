#include "volume/volume.hpp"

#include <cmath>

#include "base/fail.hpp"
#include "volume/predicates3d.hpp"

namespace tarnwick::volume {

double tet_abs_volume(std::span<const Point3> points, const Tet& t) {
  const std::size_t n = points.size();
  const Point3& a = points[checked_index(t[0], n, "tet vertex id")];
  const Point3& b = points[checked_index(t[1], n, "tet vertex id")];
  const Point3& c = points[checked_index(t[2], n, "tet vertex id")];
  const Point3& d = points[checked_index(t[3], n, "tet vertex id")];
  return std::abs(predicates3d::orient_3d(a, b, c, d)) / 6.0;
}

}  // namespace tarnwick::volume
