/*
 * Checks curve evaluation and parameter discretization in tw::curves. Lines, circles and ellipses
 * are compared with values worked by hand. B-splines of many degrees, plain and rational, are
 * compared with a Cox-de Boor reference evaluated on random clamped knot vectors. find_span is
 * checked against tables of spans. discretize_curve3 is checked for each curve kind, and malformed
 * splines or ranges must throw InternalFailure from both evaluation and discretization.
 */
#include "curves.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>

#include "base/fail.hpp"
#include "cox_de_boor.hpp"

namespace {

using tw::curves::Curve2;
using tw::curves::Curve3;
constexpr double PI = std::numbers::pi;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// Evaluates the spline as sum(N_i·w_i·P_i) / sum(N_i·w_i), with w_i = 1 when there are no weights.
// The basis has one entry per pole only when the knot count is poles + degree + 1, which
// random_bspline guarantees.
template <std::size_t D>
std::array<double, D> reference_point(const typename tw::curves::Curve<D>::BSpline& s, double t) {
  std::array<double, D> num{};
  double den = 0.0;
  const auto basis = test_support::cox_de_boor_basis(s.degree, s.knots, t);
  for (std::size_t i = 0; i < s.poles.size(); ++i) {
    const double w = s.weights ? (*s.weights)[i] : 1.0;
    const double n = basis[i] * w;
    for (std::size_t c = 0; c < D; ++c) num[c] += n * s.poles[i][c];
    den += n;
  }
  // Outside the half-open knot range every basis value is zero and den stays 0. Callers therefore
  // pass only t in [first knot, last knot), and tpick's half-open draw respects that.
  for (std::size_t c = 0; c < D; ++c) num[c] /= den;
  return num;
}

// Clamped knot vector of n poles and degree p with random interior knots,
// some of them repeated.
std::vector<double> random_clamped_knots(std::mt19937_64& rng, std::size_t n, std::size_t p) {
  // Takes n - p - 1 interior knots in [0, 1) and maps them onto [-1.5, 2.5). With p + 1 copies at
  // each end the total is n + p + 1. For example, n = p + 6 gives 5 interior knots.
  std::uniform_real_distribution<double> u01(0.0, 1.0);
  std::vector<double> interior(n - p - 1);
  for (auto& k : interior) k = u01(rng);
  std::sort(interior.begin(), interior.end());
  // The 2-D splines use n = p + 4, which gives exactly three interior knots, so they get the
  // double knot as well.
  if (interior.size() >= 3) interior[2] = interior[1];  // a double knot
  std::vector<double> knots(p + 1, -1.5);
  for (double k : interior) knots.push_back(-1.5 + 4.0 * k);
  knots.insert(knots.end(), p + 1, 2.5);
  return knots;
}

template <std::size_t D>
typename tw::curves::Curve<D>::BSpline random_bspline(std::mt19937_64& rng, std::size_t p, std::size_t n,
                                                       bool rational) {
  std::uniform_real_distribution<double> coord(-10.0, 10.0), weight(0.3, 3.0);
  typename tw::curves::Curve<D>::BSpline s;
  s.degree = p;
  s.knots = random_clamped_knots(rng, n, p);
  s.poles.resize(n);
  for (auto& pole : s.poles)
    for (auto& c : pole) c = coord(rng);
  if (rational) {
    s.weights.emplace(n);
    for (auto& w : *s.weights) w = weight(rng);
  }
  return s;
}

// Lines use origin + t·dir. Circles use center + r(cos t·x + sin t·y), and ellipses use two radii.
// For example, {1,0,0} + 3·(0·{2,0,0} + 1·{1,1,0}) = {4,3,0}.
TEST(Curves, AnalyticValuesUseAxesAsGiven) {
  // Non-unit, non-orthogonal axes scale and shear the curve.
  struct Case {
    Curve3 curve;
    double t;
    std::array<double, 3> expect;
  };
  const std::vector<Case> cases = {
      {{Curve3::Line{{1, 2, 3}, {0, 2, 0}}}, -1.5, {1, -1, 3}},
      {{Curve3::Circle{{1, 0, 0}, {2, 0, 0}, {1, 1, 0}, 3.0}}, PI / 2, {4, 3, 0}},
      {{Curve3::Circle{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, 1.0}}, 0.0, {1, 0, 0}},
      {{Curve3::Ellipse{{0, 0, 1}, {1, 0, 0}, {0, 0, 2}, 3.0, 0.5}}, PI, {-3, 0, 1 + 0.5 * std::sin(PI) * 2}},
  };
  for (const auto& c : cases) {
    const auto p = c.curve.value(c.t);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(p[i], c.expect[i], 1e-15) << "case t=" << c.t << " comp " << i;
  }
  const Curve2 l2{Curve2::Line{{0, 0}, {1, 0}}};
  EXPECT_EQ(l2.value(4.0), (std::array<double, 2>{4, 0}));
  const Curve2 e2{Curve2::Ellipse{{1, 1}, {1, 0}, {0, 1}, 2.0, 1.0}};
  const auto pe = e2.value(PI / 2);
  // cos(PI/2) is about 6e-17 and not zero, so x is compared within a tolerance while y is compared
  // exactly.
  EXPECT_NEAR(pe[0], 1.0, 1e-15);
  EXPECT_DOUBLE_EQ(pe[1], 2.0);
}

// Each expected span is the i with k[i] <= t < k[i+1]. Parameters below the range clamp to the
// first span, while the last knot, parameters above the range and NaN all clamp to the last
// non-empty span.
TEST(Curves, FindSpanTable) {
  const std::vector<double> k = {0, 0, 0, 0, 0.5, 1, 1, 1, 1};  // clamped cubic, spans 3..4
  struct Case {
    double t;
    std::size_t span;
  };
  for (const Case& c : std::vector<Case>{{0.0, 3}, {0.25, 3}, {0.5, 4}, {0.75, 4}, {1.0, 4}, {-3.0, 3}, {7.0, 4},
                                          {NaN, 4}}) {
    EXPECT_EQ(tw::curves::find_span(3, k, c.t), c.span) << "t=" << c.t;
  }
  // Knots 3 and 4 are equal, so span 3 is empty and is never returned. t = 0.299 lands in span 2,
  // and t = 0.3 lands in span 4.
  const std::vector<double> rep = {0, 0, 0, 0.3, 0.3, 0.6, 1, 1, 1};  // quadratic, double knot at 0.3
  for (const Case& c :
       std::vector<Case>{{0.1, 2}, {0.3, 4}, {0.299, 2}, {0.45, 4}, {0.6, 5}, {0.99, 5}, {1.0, 5}}) {
    const std::size_t s = tw::curves::find_span(2, rep, c.t);
    EXPECT_EQ(s, c.span) << "t=" << c.t;
  }
}

TEST(Curves, BSplineAgreesWithCoxDeBoor) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> tpick(-1.5, 2.5);
  // Degrees past 15 take the heap-buffer path.
  for (std::size_t p : {1, 2, 3, 4, 5, 16, 19}) {
    for (bool rational : {false, true}) {
      const auto s3 = random_bspline<3>(rng, p, p + 6, rational);
      const auto s2 = random_bspline<2>(rng, p, p + 4, rational);
      const Curve3 c3{s3};
      const Curve2 c2{s2};
      for (int it = 0; it < 200; ++it) {
        const double t = tpick(rng);
        const auto got3 = c3.value(t), ref3 = reference_point<3>(s3, t);
        for (int i = 0; i < 3; ++i) ASSERT_NEAR(got3[i], ref3[i], 1e-12) << "p=" << p << " t=" << t;
        const auto got2 = c2.value(t), ref2 = reference_point<2>(s2, t);
        for (int i = 0; i < 2; ++i) ASSERT_NEAR(got2[i], ref2[i], 1e-12) << "p=" << p << " t=" << t;
      }
    }
  }
}

TEST(Curves, BSplineUnitWeightsClampingAndRepeatedKnots) {
  std::mt19937_64 rng(11);
  auto s = random_bspline<3>(rng, 3, 8, false);
  auto r = s;
  // All-one weights must reproduce the non-rational values. The tolerance is relative because
  // poles reach magnitude 10.
  r.weights.emplace(s.poles.size(), 1.0);
  const Curve3 plain{s}, rational{r};
  for (double t : {-1.5, -0.7, 0.0, 0.31, 1.9, 2.5}) {
    const auto a = plain.value(t), b = rational.value(t);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], 1e-13 * (1 + std::abs(a[i])));
  }
  // Outside the valid range the clamped end points come back; a clamped knot
  // vector interpolates its end poles.
  EXPECT_EQ(plain.value(-100.0), plain.value(-1.5));
  EXPECT_EQ(plain.value(100.0), plain.value(2.5));
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(plain.value(-100.0)[i], s.poles.front()[i], 1e-12);
    EXPECT_NEAR(plain.value(100.0)[i], s.poles.back()[i], 1e-12);
  }
  // A triple interior knot in a quadratic gives zero denominators: no NaN.
  Curve2::BSpline z;
  z.degree = 2;
  z.knots = {0, 0, 0, 0.5, 0.5, 0.5, 1, 1, 1};
  z.poles = {{0, 0}, {1, 1}, {2, 0}, {3, 1}, {4, 0}, {5, 1}};
  const Curve2 zc{z};
  for (double t : {0.0, 0.25, 0.5, 0.75, 1.0}) {
    const auto p = zc.value(t);
    EXPECT_TRUE(std::isfinite(p[0]) && std::isfinite(p[1])) << t;
  }
  // A NaN parameter propagates rather than failing.
  EXPECT_TRUE(std::isnan(zc.value(NaN)[0]));
}

TEST(Curves, BSplineRefusesWhatItCannotServe) {
  Curve3::BSpline base;
  base.degree = 2;
  base.knots = {0, 0, 0, 1, 1, 1};
  base.poles = {{0, 0, 0}, {1, 1, 0}, {2, 0, 0}};
  EXPECT_NO_THROW(Curve3{base}.value(0.5));

  // For degree 2, m = 2p + 1 is 5 knots, one fewer than the six that three poles need.
  auto short_knots = base;  // m = 2p + 1
  short_knots.knots = {0, 0, 0, 1, 1};
  auto inverted = base;
  inverted.knots = {0, 0, 1, 0, 1, 1};
  auto nan_knot = base;
  nan_knot.knots = {0, 0, NaN, 1, 1, 1};
  auto saturated = base;  // a degree parsed from a huge float
  // With degrees near SIZE_MAX, any sum such as p + 1 or 2p wraps around. These inputs must be
  // refused rather than indexed.
  saturated.degree = std::numeric_limits<std::size_t>::max();
  auto half = base;
  half.degree = std::numeric_limits<std::size_t>::max() / 2;
  auto few_poles = base;
  // After pop_back there are two poles, while six knots of degree 2 need three. In the next case
  // there are two weights for three poles.
  few_poles.poles.pop_back();
  auto few_weights = base;
  few_weights.weights = std::vector<double>{1.0, 1.0};
  for (const auto* s : {&short_knots, &inverted, &nan_knot, &saturated, &half, &few_poles, &few_weights}) {
    EXPECT_THROW(Curve3{*s}.value(0.5), tw::InternalFailure);
    EXPECT_THROW(tw::curves::discretize_curve3(Curve3{*s}, 0.0, 1.0, 0.1, 0.1), tw::InternalFailure);
  }
  EXPECT_THROW(tw::curves::find_span(std::numeric_limits<std::size_t>::max(), base.knots, 0.5),
               tw::InternalFailure);

  // Fewer poles than the knots call for: spans that need no missing pole still evaluate.
  Curve3::BSpline partial;
  partial.degree = 1;
  partial.knots = {0, 0, 1, 2, 2};
  partial.poles = {{0, 0, 0}, {1, 0, 0}};
  EXPECT_EQ(Curve3{partial}.value(0.5), (std::array<double, 3>{0.5, 0, 0}));
  EXPECT_THROW(Curve3{partial}.value(1.5), tw::InternalFailure);
}

TEST(Discretize, LineIsAlwaysItsTwoEnds) {
  const Curve3 line{Curve3::Line{{0, 0, 0}, {1, 2, 3}}};
  // The output is the two ends even with zero tolerances, with reversed or equal ends, and with a
  // range of 1e9.
  for (auto [t0, t1] : std::vector<std::pair<double, double>>{{0, 1}, {2, 2}, {5, -1}, {0, 1e9}}) {
    EXPECT_EQ(tw::curves::discretize_curve3(line, t0, t1, 0.0, 0.0), (std::vector<double>{t0, t1}));
  }
}

TEST(Discretize, UnitCircleHalvesEachQuarterThreeTimes) {
  const Curve3 circle{Curve3::Circle{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, 1.0}};
  // Each pair makes one of the two tolerances the binding one. Both give 32 equal steps of π/16,
  // which is four quarters each split into 8.
  for (auto [tol, ang] : std::vector<std::pair<double, double>>{{1.0, 0.1}, {0.01, 10.0}}) {
    const auto ts = tw::curves::discretize_curve3(circle, 0.0, 2 * PI, tol, ang);
    ASSERT_EQ(ts.size(), 33u) << tol;
    for (std::size_t i = 0; i < ts.size(); ++i) EXPECT_NEAR(ts[i], i * PI / 16, 1e-12);
    // Scaling by four and dividing by four are exact in binary floating point, so this is exactly
    // 2π. The last parameter must be t1 itself, not a sum of steps.
    EXPECT_EQ(ts.back(), (4.0 * (2 * PI)) / 4.0 + 0.0);
  }
  // Reversed and empty ranges are one unsplit interval.
  EXPECT_EQ(tw::curves::discretize_curve3(circle, 1.0, 0.0, 0.0, 0.0), (std::vector<double>{1.0, 0.0}));
  EXPECT_EQ(tw::curves::discretize_curve3(circle, 0.7, 0.7, 0.0, 0.0), (std::vector<double>{0.7, 0.7}));
}

// A zero tolerance can never be met, so splitting goes on until the count reaches
// MAX_DISCRETIZATION_PARAMS. It may overshoot by less than 100, and the output stays ascending and
// still ends at t1.
TEST(Discretize, ZeroToleranceStopsAtTheCap) {
  const Curve3 circle{Curve3::Circle{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, 1.0}};
  const auto ts = tw::curves::discretize_curve3(circle, 0.0, 2 * PI, 0.0, 0.0);
  EXPECT_GE(ts.size(), tw::curves::MAX_DISCRETIZATION_PARAMS);
  EXPECT_LT(ts.size(), tw::curves::MAX_DISCRETIZATION_PARAMS + 100);
  EXPECT_EQ(ts.back(), 2 * PI);
  EXPECT_TRUE(std::is_sorted(ts.begin(), ts.end()));
}

TEST(Discretize, BSplineSeedsAreInteriorKnots) {
  Curve3::BSpline s;
  s.degree = 3;
  s.knots = {0, 0, 0, 0, 0.5, 1, 1, 1, 1};
  s.poles = {{0, 0, 0}, {1, 1, 0}, {2, 1, 0}, {3, 0, 0}, {4, 0, 0}};
  // Loose tolerances accept every seed interval as it is.
  EXPECT_EQ(tw::curves::discretize_curve3(Curve3{s}, 0.0, 1.0, 1e9, 10.0), (std::vector<double>{0, 0.5, 1}));
  // Knots within 1e-12 of t0, t1 or the previous seed are not seeds.
  s.knots = {0, 0, 0, 0, 5e-13, 0.5, 0.5 + 5e-13, 1 - 5e-13, 1, 1, 1, 1};
  // Twelve knots of degree 3 need eight poles. Later, resize(5) restores the count for the
  // nine-knot vector.
  s.poles.resize(8, {4, 0, 0});
  EXPECT_EQ(tw::curves::discretize_curve3(Curve3{s}, 0.0, 1.0, 1e9, 10.0), (std::vector<double>{0, 0.5, 1}));
  // Reversed range: one interval, not split.
  EXPECT_EQ(tw::curves::discretize_curve3(Curve3{s}, 1.0, 0.0, 0.0, 0.0), (std::vector<double>{1.0, 0.0}));
  // A fine tolerance refines within the seeds and stays ascending.
  s.knots = {0, 0, 0, 0, 0.5, 1, 1, 1, 1};
  s.poles.resize(5);
  const auto fine = tw::curves::discretize_curve3(Curve3{s}, 0.0, 1.0, 1e-4, 0.05);
  EXPECT_GT(fine.size(), 10u);
  EXPECT_TRUE(std::is_sorted(fine.begin(), fine.end()));
  // Refinement adds parameters between the seeds but keeps the seed 0.5 exactly.
  EXPECT_NE(std::find(fine.begin(), fine.end(), 0.5), fine.end());
}

TEST(Discretize, RefusesRangesAndKnotVectorsItCannotSeed) {
  const Curve3 circle{Curve3::Circle{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, 1.0}};
  const Curve3 ellipse{Curve3::Ellipse{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, 2.0, 1.0}};
  for (const Curve3* c : {&circle, &ellipse}) {
    EXPECT_THROW(tw::curves::discretize_curve3(*c, 0.0, INF, 0.1, 0.1), tw::InternalFailure);
    // Finite but would need ~6e17 seeds.
    EXPECT_THROW(tw::curves::discretize_curve3(*c, 0.0, 1e18, 0.1, 0.1), tw::InternalFailure);
    // Just inside the seed cap still works.
    EXPECT_NO_THROW(tw::curves::discretize_curve3(*c, 0.0, 1000.0, 10.0, 10.0));
    // A NaN range is one interval.
    EXPECT_EQ(tw::curves::discretize_curve3(*c, 0.0, NaN, 0.1, 0.1).size(), 2u);
  }
  // Knot vectors shorter than 2p, and an empty one of degree 0, are refused without wrapping.
  Curve3::BSpline s;
  // Five knots is fewer than 2p = 6 for degree 3.
  s.degree = 3;
  s.knots = {0, 0, 0, 1, 1};
  s.poles = {{0, 0, 0}, {1, 0, 0}};
  EXPECT_THROW(tw::curves::discretize_curve3(Curve3{s}, 0.0, 1.0, 0.1, 0.1), tw::InternalFailure);
  s.degree = 0;
  s.knots.clear();
  EXPECT_THROW(tw::curves::discretize_curve3(Curve3{s}, 0.0, 1.0, 0.1, 0.1), tw::InternalFailure);
}

}  // namespace
