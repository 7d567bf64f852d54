/*
 * Checks surface evaluation and the size-field sampler against independently computed
 * expectations. Analytic kinds are compared with closed-form points mapped through a frame.
 * B-spline surfaces from random_surface are compared with reference, a direct tensor-product
 * Cox–de Boor sum, and broken copies of one surface must raise tw::InternalFailure.
 * size_field_from_surface is checked on flat, curved and rescaled surfaces, for its grid layout
 * and range handling, and for refusing oversized grids; node reads all seven of its returned
 * arrays at one index.
 */
#include "surfaces.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>

#include "base/fail.hpp"
#include "cox_de_boor.hpp"

namespace {

using tw::curves::Curve3;
using tw::surfaces::Frame;
using tw::surfaces::Point3;
using tw::surfaces::Surface3;
constexpr double PI = std::numbers::pi;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Identity frame at the origin, so local and world coordinates coincide.
const Frame UNIT{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};

// Evaluates the surface without the code under test: each pole's weight times the product of its u
// and v basis values is summed, and the sum is divided by the total weight.
Point3 reference(const Surface3::BSpline& s, double u, double v) {
  // Pole counts follow from knots minus degree minus one in each direction.
  const std::size_t nu = s.u_knots.size() - s.u_degree - 1, nv = s.v_knots.size() - s.v_degree - 1;
  Point3 num{};
  double den = 0.0;
  const auto bu_all = test_support::cox_de_boor_basis(s.u_degree, s.u_knots, u);
  const auto bv_all = test_support::cox_de_boor_basis(s.v_degree, s.v_knots, v);
  for (std::size_t iu = 0; iu < nu; ++iu) {
    const double bu = bu_all[iu];
    // A zero u basis value removes a whole row of poles, so the inner loop is skipped.
    if (bu == 0.0) continue;
    for (std::size_t iv = 0; iv < nv; ++iv) {
      // Poles are stored u-major: row iu holds nv consecutive poles.
      const std::size_t i = iu * nv + iv;
      const double b = bu * bv_all[iv] * (s.weights ? (*s.weights)[i] : 1.0);
      for (int c = 0; c < 3; ++c) num[c] += b * s.poles[i][c];
      den += b;
    }
  }
  // For a non-rational surface the basis values sum to one, so this division leaves the point
  // unchanged.
  for (auto& c : num) c /= den;
  return num;
}

// Builds a clamped knot vector: p + 1 copies of lo, the interior knots, then p + 1 copies of hi.
// For n = 5 and p = 2 the interior must hold 2 knots, giving 3 + 2 + 3 = 8 = n + p + 1, which the
// expectation checks.
std::vector<double> clamped(std::size_t n, std::size_t p, std::vector<double> interior, double lo, double hi) {
  std::vector<double> k(p + 1, lo);
  k.insert(k.end(), interior.begin(), interior.end());
  k.insert(k.end(), p + 1, hi);
  EXPECT_EQ(k.size(), n + p + 1);
  return k;
}

Surface3::BSpline random_surface(std::mt19937_64& rng, std::size_t p, std::size_t q, bool rational) {
  std::uniform_real_distribution<double> coord(-5.0, 5.0), weight(0.4, 2.5), knot(0.0, 1.0);
  // These counts give two interior u knots and three interior v knots, enough for the repeated
  // knot below.
  const std::size_t nu = p + 3, nv = q + 4;
  auto interior = [&](std::size_t n) {
    std::vector<double> v(n);
    for (auto& x : v) x = knot(rng);
    std::sort(v.begin(), v.end());
    return v;
  };
  Surface3::BSpline s;
  s.u_degree = p;
  s.v_degree = q;
  s.u_knots = clamped(nu, p, interior(nu - p - 1), 0.0, 1.0);
  auto iv = interior(nv - q - 1);
  // The interior knots are already sorted, so copying iv[0] over iv[1] keeps the vector
  // non-decreasing.
  iv[1] = iv[0];  // a double knot
  s.v_knots = clamped(nv, q, iv, 0.0, 1.0);
  s.poles.resize(nu * nv);
  for (auto& pole : s.poles)
    for (auto& c : pole) c = coord(rng);
  if (rational) {
    s.weights.emplace(nu * nv);
    for (auto& w : *s.weights) w = weight(rng);
  }
  // The grid sizes are set apart from the pole array, which lets the bad-index test change them
  // independently.
  s.nu = nu;
  s.nv = nv;
  return s;
}

void expect_point(const Point3& got, const Point3& want, double tol, const std::string& what) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], tol) << what << " comp " << i;
}

TEST(Surfaces, AnalyticKindsOnAShearedFrame) {
  // A frame with non-unit, non-orthogonal axes: the local coordinates map
  // through it unchanged, nothing is normalised.
  const Frame f{{1, 2, 3}, {2, 0, 0}, {1, 1, 0}, {0, 0, 3}};
  // The frame's origin plus a, b and c times its three axes, written out: (1, 2, 3) + a(2, 0, 0) +
  // b(1, 1, 0) + c(0, 0, 3).
  auto map = [&](double a, double b, double c) {
    return Point3{1 + 2 * a + b, 2 + b, 3 + 3 * c};
  };
  const double u = 0.7, v = -0.4;
  struct Case {
    std::string name;
    Surface3 s;
    Point3 want;
  };
  std::vector<Case> cases;
  cases.push_back({"plane", {Surface3::Plane{f}}, map(u, v, 0)});
  cases.push_back({"cylinder", {Surface3::Cylinder{f, 2.0}}, map(2 * std::cos(u), 2 * std::sin(u), v)});
  // The cone's radius grows by sin(0.3) per unit of v, while its height grows by cos(0.3).
  const double r = 1.5 + v * std::sin(0.3);
  cases.push_back({"cone", {Surface3::Cone{f, 1.5, 0.3}}, map(r * std::cos(u), r * std::sin(u), v * std::cos(0.3))});
  cases.push_back({"sphere",
                   {Surface3::Sphere{f, 2.0}},
                   map(2 * std::cos(v) * std::cos(u), 2 * std::cos(v) * std::sin(u), 2 * std::sin(v))});
  const double ring = 3 + 0.5 * std::cos(v);
  cases.push_back(
      {"torus", {Surface3::Torus{f, 3.0, 0.5}}, map(ring * std::cos(u), ring * std::sin(u), 0.5 * std::sin(v))});
  for (const auto& c : cases) expect_point(c.s.value(u, v), c.want, 1e-14, c.name);
}

TEST(Surfaces, ExtrusionAndRevolution) {
  const Surface3 ext{Surface3::Extrude{std::make_unique<Curve3>(Curve3{Curve3::Line{{0, 0, 0}, {1, 0, 0}}}),
                                       {0, 0, 2}}};
  // The line at t = 3 is (3, 0, 0), and half the direction (0, 0, 2) adds (0, 0, 1). The tolerance
  // of zero requires an exact result.
  expect_point(ext.value(3.0, 0.5), {3, 0, 1}, 0, "extrude");
  // Revolving the point (1, 0, 5) about the z axis by a quarter turn.
  const Surface3 rev{Surface3::Revolve{
      std::make_unique<Curve3>(Curve3{Curve3::Line{{1, 0, 0}, {0, 0, 1}}}), {0, 0, 0}, {0, 0, 1}}};
  expect_point(rev.value(PI / 2, 5.0), {0, 1, 5}, 1e-15, "revolve");
  expect_point(rev.value(PI, 5.0), {-1, 0, 5}, 1e-15, "revolve");
  // An axis away from the origin.
  const Surface3 rev2{Surface3::Revolve{
      std::make_unique<Curve3>(Curve3{Curve3::Line{{3, 1, 0}, {0, 0, 1}}}), {2, 1, 0}, {0, 0, 1}}};
  // The profile point (3, 1, 0) lies 1 from the axis through (2, 1, 0) along +x. A quarter turn
  // about z moves that offset to +y, giving (2, 2, 0).
  expect_point(rev2.value(PI / 2, 0.0), {2, 2, 0}, 1e-15, "revolve off-axis");
  // values keeps the order of its inputs, and an empty input gives an empty output.
  EXPECT_TRUE(rev.values({}).empty());
  const std::vector<std::array<double, 2>> uvs = {{0, 0}, {PI / 2, 1}};
  const auto pts = rev.values(uvs);
  ASSERT_EQ(pts.size(), 2u);
  expect_point(pts[1], {0, 1, 1}, 1e-15, "values order");
}

TEST(Surfaces, BSplineAgreesWithCoxDeBoor) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> t01(0.0, 1.0);
  // Degrees past 15 in either direction take the heap-buffer path.
  const std::vector<std::pair<std::size_t, std::size_t>> degrees = {{1, 1}, {1, 2}, {2, 3}, {3, 3}, {4, 1},
                                                                    {3, 17}, {16, 2}, {17, 16}};
  for (auto [p, q] : degrees) {
    for (bool rational : {false, true}) {
      const auto s = random_surface(rng, p, q, rational);
      const Surface3 surf{s};
      for (int it = 0; it < 100; ++it) {
        const double u = t01(rng), v = t01(rng);
        const Point3 got = surf.value(u, v), want = reference(s, u, v);
        for (int c = 0; c < 3; ++c)
          ASSERT_NEAR(got[c], want[c], 1e-12) << "p=" << p << " q=" << q << " rational=" << rational;
      }
    }
  }
}

TEST(Surfaces, BSplineClampsAndRefusesBadIndices) {
  std::mt19937_64 rng(5);
  auto s = random_surface(rng, 2, 2, false);
  const Surface3 ok{s};
  // Parameters outside the knot range are clamped to its ends, so (-3, 7) evaluates like (0, 1).
  EXPECT_EQ(ok.value(-3.0, 7.0), ok.value(0.0, 1.0));
  // Corner of a clamped surface is its corner pole.
  expect_point(ok.value(0.0, 0.0), s.poles.front(), 1e-12, "corner");
  expect_point(ok.value(1.0, 1.0), s.poles.back(), 1e-12, "corner");

  auto huge_stride = s;  // (ku - p) * nv must not wrap into a valid index
  huge_stride.nv = std::numeric_limits<std::size_t>::max();
  auto wrap_stride = s;  // 2^63 * 2 wraps to 0 when computed naively
  wrap_stride.nv = std::size_t{1} << 63;
  auto few_poles = s;
  few_poles.poles.resize(s.poles.size() - 1);
  auto few_weights = s;
  // Three weights for a 5 × 6 grid of poles.
  few_weights.weights = std::vector<double>(3, 1.0);
  auto saturated = s;
  // A degree this large makes degree + 1 wrap to zero.
  saturated.v_degree = std::numeric_limits<std::size_t>::max();
  auto inverted = s;
  inverted.u_knots[2] = 2.0;  // u_knots[p] > u_knots[m - p - 1]
  auto nan_knot = s;
  nan_knot.v_knots.back() = NaN;
  nan_knot.v_knots[nan_knot.v_knots.size() - 3] = NaN;
  // Each corrupted copy must be refused at its own evaluation, not produce a point from
  // out-of-range data.
  for (const auto* bad : {&huge_stride, &few_poles, &few_weights, &saturated, &inverted, &nan_knot}) {
    EXPECT_THROW(Surface3{*bad}.value(1.0, 1.0), tw::InternalFailure);
  }
  EXPECT_THROW(Surface3{wrap_stride}.value(0.99, 0.0), tw::InternalFailure);
}

// The arrays of one size field, for compact assertions.
struct Node {
  double target_h, e, f, g, h1, h2, angle;
};
// at() bounds-checks each read, so a short array fails the test instead of reading past its end.
Node node(const tw::surfaces::SizeFieldArrays& a, std::size_t k) {
  return {a.target_h.at(k), a.e.at(k), a.f.at(k), a.g.at(k), a.h1.at(k), a.h2.at(k), a.angle.at(k)};
}

TEST(SizeFieldArrays, PlaneIsFlatEverywhere) {
  const Surface3 plane{Surface3::Plane{UNIT}};
  for (std::optional<double> max_h : {std::optional<double>{}, std::optional<double>{0.25}}) {
    // A 4 × 3 grid over u in [0, 2] and v in [-1, 1] yields 12 nodes; the run is repeated with and
    // without max_h.
    const auto a = tw::surfaces::size_field_from_surface(plane, 0, 2, -1, 1, 4, 3, 16, 0.01, max_h, std::nullopt);
    ASSERT_EQ(a.target_h.size(), 12u);
    for (std::size_t k = 0; k < 12; ++k) {
      const Node n = node(a, k);
      EXPECT_EQ(n.f, 0.0);
      EXPECT_EQ(n.angle, 0.0);
      EXPECT_NEAR(n.e, 1.0, 1e-9);
      EXPECT_NEAR(n.g, 1.0, 1e-9);
      // With no curvature, every size falls back to 1e6, or to max_h when one is given.
      const double flat = max_h ? *max_h : 1e6;
      EXPECT_EQ(n.target_h, flat);
      EXPECT_EQ(n.h1, flat);
      EXPECT_EQ(n.h2, flat);
    }
  }
  // min_h above the default flat size wins without max_h; max_h comes last.
  auto a = tw::surfaces::size_field_from_surface(plane, 0, 1, 0, 1, 2, 2, 16, 2e6, std::nullopt, std::nullopt);
  EXPECT_EQ(a.target_h, std::vector<double>(4, 2e6));
  a = tw::surfaces::size_field_from_surface(plane, 0, 1, 0, 1, 2, 2, 16, 2e6, 5.0, std::nullopt);
  EXPECT_EQ(a.target_h, std::vector<double>(4, 5.0));
}

TEST(SizeFieldArrays, SphereAndCylinderCurvatureSizes) {
  const Surface3 sphere{Surface3::Sphere{UNIT, 1.0}};
  auto a = tw::surfaces::size_field_from_surface(sphere, 0, PI, -0.8, 0.8, 5, 4, 16, 1e-6, std::nullopt, std::nullopt);
  // The 16 means 16 segments per full turn: on a unit sphere, 2π/16 ≈ 0.393.
  for (double h : a.target_h) EXPECT_NEAR(h, 2 * PI / 16, 1e-4);
  a = tw::surfaces::size_field_from_surface(sphere, 0, PI, -0.8, 0.8, 5, 4, 16, 1e-6, std::nullopt, 0.001);
  // The last argument caps the size at sqrt(8 R tol) = sqrt(0.008) ≈ 0.089 for R = 1 and tol =
  // 0.001. That is the chord whose sagitta on radius R is tol, and it is smaller than 2π/16, so it
  // wins.
  for (double h : a.target_h) EXPECT_NEAR(h, std::sqrt(0.008), 1e-4);

  const double R = 2.0;
  const Surface3 cyl{Surface3::Cylinder{UNIT, R}};
  a = tw::surfaces::size_field_from_surface(cyl, 0, 2 * PI, 0, 3, 6, 3, 16, 1e-6, 10.0, std::nullopt);
  // For R = 2 this equals 2πR/16 = π/4. The e term is R² because u sweeps the circle at speed R.
  const double curved = 2 * PI / (16 / R);
  for (std::size_t k = 0; k < a.target_h.size(); ++k) {
    const Node n = node(a, k);
    EXPECT_NEAR(n.target_h, curved, 1e-4);
    // The test does not fix which principal size is the curved one. It only requires that the
    // other one, along the straight rulings, be max_h.
    const bool first_curved = std::abs(n.h1 - curved) < 1e-4;
    EXPECT_NEAR(first_curved ? n.h2 : n.h1, 10.0, 1e-9) << k;
    EXPECT_NEAR(n.e, R * R, 1e-6);
    EXPECT_NEAR(n.g, 1.0, 1e-9);
  }
}

// A curved patch gives the same sizes, in its own length, whatever the unit:
// a part a million times smaller used to fall under fixed floors on its
// normal and metric terms and came out flat (every size the largest).
TEST(SizeFieldArrays, CurvatureSizesFollowThePartNotTheUnit) {
  // These three u poles form a quadratic Bézier curve whose x runs from -1 to 1 while z follows
  // x². min_h, max_h and the tolerance all scale with the part.
  auto parabolic = [](double scale) {  // z = x^2 over x in [-1, 1], y in [0, 2], its poles scaled
    Surface3::BSpline bs;
    bs.u_degree = 2;
    bs.v_degree = 1;
    bs.u_knots = {0, 0, 0, 1, 1, 1};
    bs.v_knots = {0, 0, 1, 1};
    for (Point3 p : std::vector<Point3>{{-1, 0, 1}, {-1, 2, 1}, {0, 0, -1}, {0, 2, -1}, {1, 0, 1}, {1, 2, 1}})
      bs.poles.push_back({p[0] * scale, p[1] * scale, p[2] * scale});
    bs.nu = 3;
    bs.nv = 2;
    return Surface3{bs};
  };
  auto field = [&](double scale) {
    return tw::surfaces::size_field_from_surface(parabolic(scale), 0, 1, 0, 1, 5, 3, 24, 0.01 * scale, scale,
                                                 1e-3 * scale);
  };
  const auto unit = field(1.0);
  // Node index 2 is i = 2, j = 0, at u = 0.5, where x = 0 and the curvature radius is 0.5.
  ASSERT_LT(unit.target_h[2], 0.5);  // the crease at x = 0 is curved, sized below max_h
  for (double scale : {1e-6, 1e-3, 1e3, 1e6}) {
    const auto a = field(scale);
    ASSERT_EQ(a.target_h.size(), unit.target_h.size());
    for (std::size_t k = 0; k < a.target_h.size(); ++k) {
      EXPECT_NEAR(a.target_h[k] / scale, unit.target_h[k], 1e-6) << scale << " node " << k;
      EXPECT_NEAR(a.h1[k] / scale, unit.h1[k], 1e-6) << scale << " node " << k;
      EXPECT_NEAR(a.h2[k] / scale, unit.h2[k], 1e-6) << scale << " node " << k;
      // The first principal direction as a line: its angle counts modulo a half turn.
      EXPECT_NEAR(std::remainder(a.angle[k] - unit.angle[k], PI), 0.0, 1e-6) << scale << " node " << k;
    }
  }
}

TEST(SizeFieldArrays, GridShapesAndRanges) {
  // The v axis has length 3, so every node's g term is 3² = 9.
  const Surface3 plane{Surface3::Plane{{{0, 0, 0}, {1, 0, 0}, {0, 3, 0}, {0, 0, 1}}}};
  // nu = 0 or nv = 0: seven empty arrays.
  for (auto [nu, nv] : std::vector<std::pair<std::size_t, std::size_t>>{{0, 5}, {5, 0}, {0, 0}}) {
    const auto a = tw::surfaces::size_field_from_surface(plane, 0, 1, 0, 1, nu, nv, 16, 0, std::nullopt, std::nullopt);
    EXPECT_TRUE(a.target_h.empty() && a.e.empty() && a.f.empty() && a.g.empty() && a.h1.empty() && a.h2.empty() &&
                a.angle.empty());
  }
  // Node (i, j) at j * nu + i: g reflects the v axis length, identical for all nodes,
  // and the node count is nu * nv.
  auto a = tw::surfaces::size_field_from_surface(plane, 0, 1, 0, 1, 3, 2, 16, 0, std::nullopt, std::nullopt);
  EXPECT_EQ(a.g.size(), 6u);
  for (double g : a.g) EXPECT_NEAR(g, 9.0, 1e-8);

  // A quadratic patch whose u speed varies, so e differs from node to node; its
  // clamped stencil stays inside the ranges.
  Surface3::BSpline bs;
  bs.u_degree = 2;
  bs.v_degree = 1;
  bs.u_knots = {0, 0, 0, 1, 1, 1};
  bs.v_knots = {0, 0, 1, 1};
  // Poles in u-major order. The middle row sits at x = 0.2, off the midpoint, so the u speed
  // changes along u.
  bs.poles = {{0, 0, 0}, {0, 1, 0}, {0.2, 0, 0}, {0.2, 1, 0}, {1, 0, 0.5}, {1, 1, 0.5}};
  bs.nu = 3;
  bs.nv = 2;
  const Surface3 patch{bs};
  // A reversed u range (1 to 0) is accepted.
  EXPECT_NO_THROW(tw::surfaces::size_field_from_surface(patch, 1, 0, 0, 1, 3, 3, 16, 0, 1.0, std::nullopt));
  // Reversed range gives the same field read backwards along u.
  const auto fwd = tw::surfaces::size_field_from_surface(patch, 0, 1, 0, 1, 3, 1, 16, 0, 1.0, std::nullopt);
  const auto rev = tw::surfaces::size_field_from_surface(patch, 1, 0, 0, 1, 3, 1, 16, 0, 1.0, std::nullopt);
  EXPECT_NE(fwd.e[0], fwd.e[2]);
  for (std::size_t i = 0; i < 3; ++i) {
    // Exact equality: reversing the range samples the same parameters in the opposite order.
    EXPECT_EQ(fwd.e[i], rev.e[2 - i]);
    EXPECT_EQ(fwd.target_h[i], rev.target_h[2 - i]);
  }
  // A zero-width range on a clamped kind is refused; on an analytic one it samples that line.
  EXPECT_THROW(tw::surfaces::size_field_from_surface(patch, 0.5, 0.5, 0, 1, 3, 3, 16, 0, 1.0, std::nullopt),
               tw::InternalFailure);
  // A NaN in a range bound is refused, just like a zero-width range.
  EXPECT_THROW(tw::surfaces::size_field_from_surface(patch, 0, 1, NaN, 1, 3, 3, 16, 0, 1.0, std::nullopt),
               tw::InternalFailure);
  EXPECT_EQ(tw::surfaces::size_field_from_surface(plane, 0.5, 0.5, 0, 1, 3, 3, 16, 0, 1.0, std::nullopt).e.size(), 9u);
  const Surface3 ext{Surface3::Extrude{std::make_unique<Curve3>(Curve3{Curve3::Line{{0, 0, 0}, {1, 0, 0}}}),
                                       {0, 0, 1}}};
  // The extrusion is refused even for a u range 1e-9 wide, not only one of exactly zero width.
  EXPECT_THROW(tw::surfaces::size_field_from_surface(ext, 0, 1e-9, 0, 1, 2, 2, 16, 0, 1.0, std::nullopt),
               tw::InternalFailure);
}

TEST(SizeFieldArrays, RefusesGridsTooLargeToAllocate) {
  const Surface3 plane{Surface3::Plane{UNIT}};
  // 2^32 × 2^32 = 2^64 wraps to zero in size_t. The second call does not wrap but is far too large
  // to allocate. Both must raise tw::InternalFailure.
  const std::size_t big = std::size_t{1} << 32;
  EXPECT_THROW(tw::surfaces::size_field_from_surface(plane, 0, 1, 0, 1, big, big, 16, 0, std::nullopt, std::nullopt),
               tw::InternalFailure);
  EXPECT_THROW(tw::surfaces::size_field_from_surface(plane, 0, 1, 0, 1, std::size_t{1} << 60, 1, 16, 0, std::nullopt,
                                                     std::nullopt),
               tw::InternalFailure);
}

}  // namespace
