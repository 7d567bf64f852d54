// Evaluable curve descriptions and adaptive curve discretization.
//
// `Curve2` lives in a face's (u, v) parameter space (a pcurve), `Curve3` in
// 3-D model space. Both are closed sets of four kinds (line, circle, ellipse,
// B-spline) sharing one evaluator per kind. Axes and points are used exactly as
// given: nothing is normalised, so non-unit axes scale the curve.
//
// B-spline evaluation refuses (tw::InternalFailure) a degree or knot vector it
// cannot serve, and checks every pole, weight and knot index before reading,
// so a curve built from arbitrary input can never read out of bounds.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace tarnwick::curves {

template <std::size_t D>
struct Curve {
  using Point = std::array<double, D>;

  struct Line {
    Point origin;
    Point direction;
  };
  struct Circle {
    Point center;
    Point x_axis;
    Point y_axis;
    double radius;
  };
  struct Ellipse {
    Point center;
    Point x_axis;
    Point y_axis;
    double major_radius;
    double minor_radius;
  };
  struct BSpline {
    std::size_t degree = 0;
    std::vector<double> knots;
    std::vector<Point> poles;
    std::optional<std::vector<double>> weights;  // absent = non-rational
  };

  std::variant<Line, Circle, Ellipse, BSpline> kind;

  // The point at parameter t (angle in radians for circles and ellipses;
  // B-splines clamp t to their valid range).
  Point value(double t) const;
};

using Curve2 = Curve<2>;
using Curve3 = Curve<3>;

// Most parameters a discretization produces before it stops splitting.
inline constexpr std::size_t MAX_DISCRETIZATION_PARAMS = 100000;

// Index k of the knot span with knots[k] <= t < knots[k+1] among p .. m-p-2
// (the last span for t at or past the upper end, and for NaN).
std::size_t find_span(std::size_t p, std::span<const double> knots, double t);

// Refuses a degree that a knot vector of this length cannot serve (fewer than
// 2p + 2 knots), or an inverted or NaN valid range; returns [lo, hi]. The
// comparisons are arranged so that no size arithmetic can wrap, whatever the
// degree (a degree parsed from a huge float saturates to the largest size).
std::array<double, 2> checked_knot_range(std::size_t p, std::span<const double> knots);

// Adaptive parameters on [t0, t1] honouring a chordal tolerance and a turn
// angle tolerance (radians): starts with t0, ends with the last seed.
std::vector<double> discretize_curve3(const Curve3& curve, double t0, double t1, double tolerance,
                                      double angular_tolerance);

namespace detail {

// The blending factors of de Boor's recurrence for span k at parameter t, in
// the order the recurrence uses them (r = 1 .. p, and within r, j = p down to
// r): p (p + 1) / 2 values. The caller has validated the knot vector
// (checked_knot_range) and the span (find_span), so every knot index used here,
// k - p + 1 .. k + p, lies inside it. A knot difference below 1e-300 in
// magnitude (a repeated knot) gives 0.
inline void de_boor_alphas(double* alpha, std::size_t p, const double* knots, std::size_t k, double t) {
  for (std::size_t r = 1; r <= p; ++r) {
    for (std::size_t j = p; j >= r; --j) {
      const std::size_t i = k - p + j;
      const double den = knots[k + j + 1 - r] - knots[i];
      *alpha++ = (den < 0 ? -den : den) < 1e-300 ? 0.0 : (t - knots[i]) / den;
    }
  }
}

// Runs the recurrence d_j = (1 - alpha) d_{j-1} + alpha d_j on K-component
// homogeneous points d[0..p] with factors from de_boor_alphas; the curve point
// ends in d[p]. Surfaces reuse one set of factors for every row.
template <std::size_t K>
inline void de_boor_apply(std::array<double, K>* d, std::size_t p, const double* alpha) {
  for (std::size_t r = 1; r <= p; ++r) {
    for (std::size_t j = p; j >= r; --j) {
      const double a = *alpha++;
      const double b = 1.0 - a;
      for (std::size_t c = 0; c < K; ++c) d[j][c] = b * d[j - 1][c] + a * d[j][c];
    }
  }
}

// Factor count of a degree-p recurrence.
inline constexpr std::size_t de_boor_alpha_count(std::size_t p) { return p * (p + 1) / 2; }

// Clamp to [lo, hi]; NaN stays NaN.
inline double clamp_keep_nan(double t, double lo, double hi) {
  if (t < lo) return lo;
  if (t > hi) return hi;
  return t;
}

// The knot span of an already clamped parameter tc, for a knot vector that
// passed checked_knot_range (hi = its upper end). A NaN lands in the last span.
inline std::size_t span_in_range(std::size_t p, std::span<const double> knots, double tc, double hi) {
  const std::size_t m = knots.size();
  if (tc >= hi) return m - p - 2;
  std::size_t low = p;
  std::size_t high = m - p - 1;
  if (high - low < 2) return p;
  for (;;) {
    const std::size_t mid = (low + high) / 2;
    if (knots[mid] > tc) {
      high = mid;
      if (high - low < 2) return low;
    } else {
      low = mid;
      if (high - mid <= 1) return mid;
    }
  }
}

}  // namespace detail

extern template struct Curve<2>;
extern template struct Curve<3>;

}  // namespace tarnwick::curves
