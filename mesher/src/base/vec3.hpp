// Small 3-D vector helpers shared by the surface and volume code. Each keeps
// one fixed order of operations, so every caller gets bit-identical results.
#pragma once

#include <cmath>

#include "base/types.hpp"

namespace tarnwick::vec3 {

inline Point3 sub(const Point3& a, const Point3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

inline Point3 cross(const Point3& u, const Point3& v) {
  return {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
}

inline double dot(const Point3& u, const Point3& v) { return u[0] * v[0] + u[1] * v[1] + u[2] * v[2]; }

// Squared distance, summed x, y, z from the left.
inline double dist2(const Point3& a, const Point3& b) {
  const Point3 d = sub(a, b);
  return dot(d, d);
}

inline double distance(const Point3& a, const Point3& b) { return std::sqrt(dist2(a, b)); }

// (p1 - p0) x (p2 - p0): twice the area, along the normal of a triangle wound
// p0, p1, p2.
inline Point3 normal(const Point3& p0, const Point3& p1, const Point3& p2) {
  return cross(sub(p1, p0), sub(p2, p0));
}

}  // namespace tarnwick::vec3
