// Triangle-mesh helpers shared by the surface pass tests.
#pragma once

#include <vector>

#include "base/types.hpp"

namespace tarnwick::mesh3d::fixtures {

using Points = std::vector<Point3>;
using Tris = std::vector<Tri>;

struct Mesh {
  Points pts;
  Tris tris;
};

// Signed volume of a closed surface (divergence theorem).
inline double volume(const Points& v, const Tris& t) {
  double s = 0;
  for (const Tri& x : t) {
    const Point3 &a = v[x[0]], &b = v[x[1]], &c = v[x[2]];
    s += a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) +
         a[2] * (b[0] * c[1] - b[1] * c[0]);
  }
  return s / 6;
}

}  // namespace tarnwick::mesh3d::fixtures
