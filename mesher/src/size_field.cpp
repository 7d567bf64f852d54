/*
 * Looks up values stored on a regular grid by bilinear blending. locate clamps (u, v) into the
 * grid and finds its four corner nodes and two weights. interp_at blends one per-node array with
 * them, and interp chains the two. edge_length_anisotropic locates an edge's midpoint once and
 * reads six arrays there. It then measures the edge in the metric along the principal direction
 * and its perpendicular, and divides each by its target size.
 */
#include "size_field.hpp"

#include <cmath>

#include "base/fail.hpp"
#include "base/nan.hpp"

namespace tarnwick::size_field {
namespace {

struct Axis {
  std::size_t i0, i1;
  double t;
};

// Grid coordinate along one axis, clamped to [0, n-1]; a NaN stays NaN (and
// selects node 0).
Axis locate_axis(double x, double lo, double hi, std::size_t n) {
  // With n = 0, n - 1 below would wrap around to the largest value.
  TW_CHECK(n >= 1, "size field has no nodes along an axis");
  const double last = static_cast<double>(n - 1);
  // For example, lo 0, hi 10, n 5 and x 3.7 give s = 1.48, i0 = 1, i1 = 2 and t = 0.48.
  double s = (x - lo) / (hi - lo) * last;
  if (s < 0.0) s = 0.0;
  if (s > last) s = last;
  std::size_t i0 = nan::sat_usize(s);
  if (i0 > n - 1) i0 = n - 1;
  // At the last node both indices coincide. For example, x = hi gives s = 4, i0 = i1 = 4 and t =
  // 0, so no node past the end is read.
  std::size_t i1 = i0 + 1 < n ? i0 + 1 : n - 1;
  return {i0, i1, s - static_cast<double>(i0)};
}

}  // namespace

SizeField::Spot SizeField::locate(double u, double v) const {
  const Axis a = locate_axis(u, u_min, u_max, nu);
  const Axis b = locate_axis(v, v_min, v_max, nv);
  const std::size_t row0 = nan::mul_or_fail(b.i0, nu, "size field index");
  const std::size_t row1 = nan::mul_or_fail(b.i1, nu, "size field index");
  // The largest of the four node indices is row1 + i1; when that sum does
  // not fit in a machine word the node lies past any array, and a wrapped
  // sum must not pass for a small index.
  if (!nan::checked_add(row1, a.i1)) fail("size field node out of range: index overflow");
  return {row0, row1, a.i0, a.i1, a.t, b.t};
}

double SizeField::interp_at(const Spot& s, std::span<const double> values) const {
  const std::size_t n = values.size();
  const double val00 = values[checked_index(s.row0 + s.i0, n, "size field node")];
  const double val10 = values[checked_index(s.row0 + s.i1, n, "size field node")];
  const double val01 = values[checked_index(s.row1 + s.i0, n, "size field node")];
  const double val11 = values[checked_index(s.row1 + s.i1, n, "size field node")];
  const double tu = s.tu, tv = s.tv;
  // With tu = 0.48 and tv = 0 this gives 0.52 * val00 + 0.48 * val10.
  return ((val10 * tu * (1.0 - tv) + val00 * (1.0 - tu) * (1.0 - tv)) + val01 * (1.0 - tu) * tv) +
         val11 * tu * tv;
}

double SizeField::interp(std::span<const double> values, double u, double v) const {
  return interp_at(locate(u, v), values);
}

std::optional<std::pair<double, double>> SizeField::edge_length_anisotropic(Uv a, Uv b) const {
  if (!target_h1 || !target_h2 || !curvature_angle) return std::nullopt;
  // The metric and sizes are sampled once, at the edge's midpoint.
  const double mu = (a[0] + b[0]) * 0.5, mv = (a[1] + b[1]) * 0.5;
  const double du = b[0] - a[0], dv = b[1] - a[1];
  const Spot spot = locate(mu, mv);
  const double e = interp_at(spot, metric_e);
  const double f = interp_at(spot, metric_f);
  const double g = interp_at(spot, metric_g);
  const double theta = interp_at(spot, *curvature_angle);
  const double h1 = interp_at(spot, *target_h1);
  const double h2 = interp_at(spot, *target_h2);
  const double c = std::cos(theta), s = std::sin(theta);
  // q1 and q2 are the squared metric lengths of the unit direction at angle theta and of its
  // perpendicular.
  const double q1 = e * c * c + 2.0 * f * c * s + g * s * s;
  const double q2 = e * s * s - 2.0 * f * s * c + g * c * c;
  const double l1 = q1 > 1e-30 ? std::fabs(du * (e * c + f * s) + dv * (f * c + g * s)) / std::sqrt(q1) : 0.0;
  const double l2 = q2 > 1e-30 ? std::fabs(du * (f * c - e * s) + dv * (g * c - f * s)) / std::sqrt(q2) : 0.0;
  // A zero, negative or NaN target is raised to 1e-30, so the division never divides by zero.
  auto floor_size = [](double h) { return std::isnan(h) ? 1e-30 : (h > 1e-30 ? h : 1e-30); };
  return std::pair{l1 / floor_size(h1), l2 / floor_size(h2)};
}

}  // namespace tarnwick::size_field
