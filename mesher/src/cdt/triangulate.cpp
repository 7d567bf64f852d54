#include "cdt/triangulate.hpp"

#include <cmath>
#include <optional>

#include "base/nan.hpp"
#include "cdt/improve.hpp"
#include "cdt/refine.hpp"
#include "cdt/triangulation.hpp"

namespace tarnwick::cdt {

namespace {

types::CDTOutput triangulate_as_given(const types::CDTInput& input) {
  // The triangulation is gone before the passes on the output start, so
  // that they take its memory instead of fresh pages.
  types::CDTOutput out = [&] {
    triangulation::CDT cdt = triangulation::CDT::create(input);
    cdt.build(input);
    if (input.target_edge_length || input.min_angle_deg || input.size_field) {
      refine::refine(cdt, input);
      refine::smooth(cdt, input, 5);
    }
    return std::move(cdt).into_output(input);
  }();
  if (input.size_field) {
    const size_field::SizeField& field = *input.size_field;
    const improve::SeamSet seam = out.seam_sides(field);
    improve::improve_all(out, &field, input.target_edge_length, &seam);
  } else {
    improve::improve_all(out, nullptr, input.target_edge_length, nullptr);
  }
  out.sanitize();
  return out;
}

// Whether x times the power of two f comes back as x when divided by it (no
// overflow, no bits lost below the normal range); a value that is not finite
// stays what it is.
bool scales_exactly(double x, double f) { return !std::isfinite(x) || (x * f) / f == x; }

// The power of two by which u is multiplied so that the size field's metric
// weighs u and v alike (E·du² against G·dv²), to within a factor of √2 in
// length where it is constant; none where it does already, without a field,
// where E or G is not positive at one of its samples on the face, or where the scaled
// face or field would not come back bit for bit.
std::optional<double> u_stretch(const types::CDTInput& input) {
  if (!input.size_field || input.points.empty()) return std::nullopt;
  const size_field::SizeField& field = *input.size_field;
  // A field too short for its grid is left to refinement to report.
  const std::size_t nodes = tw::nan::sat_mul(field.nu, field.nv);
  if (nodes == 0 || field.metric_e.size() < nodes || field.metric_f.size() < nodes || field.metric_g.size() < nodes)
    return std::nullopt;
  double u_lo = INFINITY, u_hi = -INFINITY, v_lo = INFINITY, v_hi = -INFINITY;
  for (const types::Point& p : input.points) {
    if (!std::isfinite(p[0]) || !std::isfinite(p[1])) continue;
    u_lo = std::fmin(u_lo, p[0]);
    u_hi = std::fmax(u_hi, p[0]);
    v_lo = std::fmin(v_lo, p[1]);
    v_hi = std::fmax(v_hi, p[1]);
  }
  if (!(u_lo <= u_hi) || !(v_lo <= v_hi)) return std::nullopt;
  // The mean of log2(E / G) at the centres of a 5 x 5 lattice of cells on
  // the face's box: where the metric varies (a cone from near its apex to
  // its base, a sphere from pole to pole) the stretch suits the bulk of the
  // face, not its border, where a pole or an apex may lie.
  double sum = 0.0;
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j) {
      const double u = u_lo + (u_hi - u_lo) * ((i + 0.5) / 5.0), v = v_lo + (v_hi - v_lo) * ((j + 0.5) / 5.0);
      const double e = field.interp(field.metric_e, u, v);
      const double g = field.interp(field.metric_g, u, v);
      const double l = std::log2(e / g);
      if (!(e > 0.0) || !(g > 0.0) || !std::isfinite(l)) return std::nullopt;
      sum += l;
    }
  const double k = std::round(0.5 * (sum / 25.0));
  if (k == 0.0 || !(std::fabs(k) <= 200.0)) return std::nullopt;
  const double f = std::ldexp(1.0, static_cast<int>(k));
  for (const types::Point& p : input.points)
    if (!scales_exactly(p[0], f)) return std::nullopt;
  if (!scales_exactly(field.u_min, f) || !scales_exactly(field.u_max, f)) return std::nullopt;
  for (const double x : field.metric_e)
    if (!scales_exactly(x, 1.0 / (f * f))) return std::nullopt;
  for (const double x : field.metric_f)
    if (!scales_exactly(x, 1.0 / f)) return std::nullopt;
  return f;
}

}  // namespace

types::CDTOutput triangulate(const types::CDTInput& input) {
  // Delaunay insertion, circumcenters and the angle tests work with
  // Euclidean distances in (u, v). Where the metric weighs u far more or far
  // less than v (a cylinder of radius 1000 meshed in angle against height),
  // the triangles that are right in the metric are needles there, and
  // refinement would chase them to its round cap. The face is then meshed
  // with u multiplied by a power of two that makes the metric nearly
  // isotropic; the field is carried along (its box and E, F divided to
  // match), so every metric length and look-up is the same bit for bit, and
  // u is divided back at the end, exactly.
  const std::optional<double> stretch = u_stretch(input);
  if (!stretch) return triangulate_as_given(input);
  const double f = *stretch;
  types::CDTInput scaled = input;
  for (types::Point& p : scaled.points) p[0] *= f;
  size_field::SizeField& field = *scaled.size_field;
  field.u_min *= f;
  field.u_max *= f;
  for (double& x : field.metric_e) x /= f * f;
  for (double& x : field.metric_f) x /= f;
  types::CDTOutput out = triangulate_as_given(scaled);
  for (types::Point& p : out.vertices) p[0] /= f;
  return out;
}

}  // namespace tarnwick::cdt
