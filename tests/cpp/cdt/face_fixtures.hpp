// Random faces shared by the face triangulator's property and golden tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <random>
#include <vector>

#include "base/types.hpp"
#include "size_field.hpp"

namespace tw_test {

// A star-shaped polygon around `c`: k corners at jittered, increasing angles
// (gaps below 60 degrees) and radii in [r_lo, r_hi].
inline std::vector<tarnwick::Uv> star(std::mt19937_64& rng, tarnwick::Uv c, double r_lo, double r_hi, int k,
                                      bool clockwise) {
  std::uniform_real_distribution<double> jitter(-0.3, 0.3), radius(r_lo, r_hi);
  std::vector<tarnwick::Uv> pts;
  for (int i = 0; i < k; ++i) {
    const double a = 2 * std::numbers::pi * (i + 0.5 + jitter(rng)) / k;
    const double r = radius(rng);
    pts.push_back({c[0] + r * std::cos(a), c[1] + r * std::sin(a)});
  }
  if (clockwise) std::reverse(pts.begin(), pts.end());
  return pts;
}

// A 5 x 4 size field over [-1.1, 1.1]^2 with target sizes in [h_lo, h_hi]
// and a random positive-definite metric.
inline tarnwick::size_field::SizeField random_field(std::mt19937_64& rng, double h_lo, double h_hi) {
  tarnwick::size_field::SizeField f;
  f.nu = 5;
  f.nv = 4;
  f.u_min = -1.1;
  f.u_max = 1.1;
  f.v_min = -1.1;
  f.v_max = 1.1;
  std::uniform_real_distribution<double> h(h_lo, h_hi), eg(0.6, 1.8), ff(-0.2, 0.2);
  for (std::size_t i = 0; i < f.nu * f.nv; ++i) {
    f.target_h.push_back(h(rng));
    f.metric_e.push_back(eg(rng));
    f.metric_g.push_back(eg(rng));
    f.metric_f.push_back(ff(rng));
  }
  return f;
}

}  // namespace tw_test
