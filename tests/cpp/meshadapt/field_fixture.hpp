// Size fields shared by the metric and driver tests.
#pragma once

#include "size_field.hpp"

namespace tarnwick::meshadapt::fixtures {

// Target size `h` and metric (E, F, G) everywhere over a box that holds every
// test point.
inline size_field::SizeField uniform_field(double h, double e = 1.0, double f = 0.0, double g = 1.0) {
  size_field::SizeField s;
  s.nu = s.nv = 2;
  s.u_min = s.v_min = -10.0;
  s.u_max = s.v_max = 10.0;
  s.target_h.assign(4, h);
  s.metric_e.assign(4, e);
  s.metric_f.assign(4, f);
  s.metric_g.assign(4, g);
  return s;
}

}  // namespace tarnwick::meshadapt::fixtures
