#include "volume/predicates3d.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "base/fail.hpp"
#include "base/predicates.hpp"

namespace p3 = tw::volume::predicates3d;
using p3::Point;

namespace {
const Point O{0, 0, 0}, X{1, 0, 0}, Y{0, 1, 0}, Z{0, 0, 1};
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

TEST(Predicates3d, OrientUnitTetAndPermutations) {
  EXPECT_EQ(p3::orient_3d(O, X, Y, Z), 1.0);
  // Every exchange of two arguments negates the sign.
  EXPECT_LT(p3::orient_3d(X, O, Y, Z), 0.0);
  EXPECT_LT(p3::orient_3d(O, Y, X, Z), 0.0);
  EXPECT_LT(p3::orient_3d(O, X, Z, Y), 0.0);
  EXPECT_LT(p3::orient_3d(Z, X, Y, O), 0.0);
  EXPECT_GT(p3::orient_3d(Y, O, X, Z), 0.0);  // two exchanges
  EXPECT_TRUE(std::isnan(p3::orient_3d(O, X, Y, {NaN, 0, 0})));
}

TEST(Predicates3d, OrientExactOnCoplanarPointsWhereRoundingLies) {
  // Integer points on the slanted plane z = 3x + 7y: coordinates and
  // differences are exact, but the products exceed 53 bits, so the plain
  // formula rounds to nonzero values. The exact answer is 0 every time.
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<long long> u(0, 1LL << 26);
  auto pt = [&] {
    const double x = double(u(rng)), y = double(u(rng));
    return Point{x, y, 3 * x + 7 * y};
  };
  int plain_nonzero = 0;
  for (int k = 0; k < 500; ++k) {
    const Point a = pt(), b = pt(), c = pt(), d = pt();
    EXPECT_EQ(p3::orient_3d(a, b, c, d), 0.0);
    const double plain = (b[0] - a[0]) * ((c[1] - a[1]) * (d[2] - a[2]) - (c[2] - a[2]) * (d[1] - a[1])) -
                         (b[1] - a[1]) * ((c[0] - a[0]) * (d[2] - a[2]) - (c[2] - a[2]) * (d[0] - a[0])) +
                         (b[2] - a[2]) * ((c[0] - a[0]) * (d[1] - a[1]) - (c[1] - a[1]) * (d[0] - a[0]));
    if (plain != 0.0) ++plain_nonzero;
  }
  EXPECT_GT(plain_nonzero, 0) << "the fixture must exercise rounding";
}

TEST(Predicates3d, InSphereValuesAndSigns) {
  EXPECT_EQ(p3::in_sphere(O, X, Y, Z, {0.5, 0.5, 0.5}), 0.75);
  EXPECT_EQ(p3::in_sphere(O, X, Y, Z, {1, 1, 1}), 0.0);
  EXPECT_EQ(p3::in_sphere(O, X, Y, Z, {1, 1, 0}), 0.0);
  EXPECT_LT(p3::in_sphere(O, X, Y, Z, {2, 2, 2}), 0.0);
  // Negatively oriented: all signs reverse.
  EXPECT_LT(p3::in_sphere(O, Y, X, Z, {0.5, 0.5, 0.5}), 0.0);
  EXPECT_EQ(p3::in_sphere(O, Y, X, Z, {1, 1, 1}), 0.0);
  EXPECT_GT(p3::in_sphere(O, Y, X, Z, {2, 2, 2}), 0.0);
  EXPECT_TRUE(std::isnan(p3::in_sphere(O, X, Y, Z, {NaN, 0, 0})));
}

TEST(Predicates3d, ValuesAreTheNegatedAdaptivePredicates) {
  // Random points and cospherical / coplanar lattice points (where the
  // adaptive stages answer): bit-identical to the negated raw predicates.
  std::mt19937_64 rng(99);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::uniform_int_distribution<int> g(-3, 3);
  for (int k = 0; k < 20000; ++k) {
    Point q[5];
    for (auto& p : q) p = k % 2 ? Point{u(rng), u(rng), u(rng)} : Point{double(g(rng)), double(g(rng)), 0.5 * g(rng)};
    const double o = p3::orient_3d(q[0], q[1], q[2], q[3]);
    const double ref_o = -tw::predicates::orient3d(q[0].data(), q[1].data(), q[2].data(), q[3].data());
    const double s = p3::in_sphere(q[0], q[1], q[2], q[3], q[4]);
    const double ref_s = -tw::predicates::insphere(q[0].data(), q[1].data(), q[2].data(), q[3].data(), q[4].data());
    ASSERT_EQ(std::memcmp(&o, &ref_o, sizeof o), 0) << k;
    ASSERT_EQ(std::memcmp(&s, &ref_s, sizeof s), 0) << k;
  }
}

TEST(Predicates3d, InSphereSignMatchesOnLatticesAndReals) {
  // Cospherical lattice points (sign permutations of (a, b, c) about a
  // shifted centre, so the plain filter cannot decide), small-integer points
  // up to the exact-evaluation limit of 512 and beyond it, half-integer and
  // random real points: the sign always that of the adaptive predicate.
  std::mt19937_64 rng(5);
  std::uniform_int_distribution<int> coord(0, 5), shift(-260, 260), wide(-700, 700), pick(0, 3);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  auto sign = [](double x) { return (x > 0.0) - (x < 0.0); };
  int zeros = 0;
  for (int k = 0; k < 40000; ++k) {
    Point q[5];
    const int kind = pick(rng);
    const double cx = shift(rng), cy = shift(rng), cz = shift(rng);
    const double a = coord(rng), b = coord(rng), c = coord(rng);
    for (auto& p : q) {
      if (kind == 0) {
        const double sx = rng() & 1 ? 1.0 : -1.0, sy = rng() & 1 ? 1.0 : -1.0, sz = rng() & 1 ? 1.0 : -1.0;
        p = Point{cx + sx * a, cy + sy * b, cz + sz * c};
      } else if (kind == 1) {
        p = Point{double(wide(rng)), double(wide(rng)), double(wide(rng))};
      } else if (kind == 2) {
        p = Point{cx + 0.5 * coord(rng), cy + 0.5 * coord(rng), cz + 0.5 * coord(rng)};
      } else {
        p = Point{u(rng), u(rng), u(rng)};
      }
    }
    const double ref = -tw::predicates::insphere(q[0].data(), q[1].data(), q[2].data(), q[3].data(), q[4].data());
    ASSERT_EQ(sign(p3::in_sphere_sign(q[0], q[1], q[2], q[3], q[4])), sign(ref)) << k;
    if (ref == 0.0) ++zeros;
  }
  EXPECT_GT(zeros, 1000) << "the fixture must exercise cospherical points";
  EXPECT_TRUE(std::isnan(p3::in_sphere_sign(O, X, Y, Z, {NaN, 0, 0})));
}

TEST(Predicates3d, InSphereSignExactWhenDifferencesRoundToSmallIntegers) {
  // a, b, c, d lie on the sphere of centre (1, 0, 0) through (0, 3, 4); e is
  // that last point moved 2^-60 toward the centre, so it lies strictly inside.
  // Every difference to e rounds to a small integer although none but the
  // y and z ones is exact: the plain evaluation gives exactly 0, which must
  // not be taken for the exact value.
  const Point a{2, 5, 0}, b{6, 1, 0}, c{2, 0, 5}, d{-4, 0, 1};
  ASSERT_GT(p3::orient_3d(a, b, c, d), 0.0);
  const Point e{0x1p-60, 3, 4};
  EXPECT_GT(p3::in_sphere(a, b, c, d, e), 0.0);
  EXPECT_GT(p3::in_sphere_sign(a, b, c, d, e), 0.0);
  const Point e_out{-0x1p-60, 3, 4};
  EXPECT_LT(p3::in_sphere(a, b, c, d, e_out), 0.0);
  EXPECT_LT(p3::in_sphere_sign(a, b, c, d, e_out), 0.0);
}

TEST(Predicates3d, OrientSosParityTableAndFailure) {
  EXPECT_EQ(p3::orient_3d_sos(O, 0, X, 1, Y, 2, {1, 1, 0}, 3), 1.0);
  EXPECT_EQ(p3::orient_3d_sos(X, 1, O, 0, Y, 2, {1, 1, 0}, 3), -1.0);
  // Non-degenerate: equals orient_3d.
  EXPECT_EQ(p3::orient_3d_sos(O, 5, X, 2, Y, 9, Z, 1), p3::orient_3d(O, X, Y, Z));
  // Exchanging any two pairs negates; only the order of the ids matters.
  const Point W{1, 1, 0};
  const double base = p3::orient_3d_sos(O, 10, X, 20, Y, 30, W, 40);
  EXPECT_EQ(p3::orient_3d_sos(O, 10, Y, 30, X, 20, W, 40), -base);
  EXPECT_EQ(p3::orient_3d_sos(W, 40, X, 20, Y, 30, O, 10), -base);
  EXPECT_EQ(p3::orient_3d_sos(O, 0, X, 1, Y, 2, W, 3), base);
  // Coplanar in a vertical plane: the (x, y) projection is a line, decided later.
  const double v = p3::orient_3d_sos(O, 0, X, 1, Z, 2, {1, 0, 1}, 3);
  EXPECT_NE(v, 0.0);
  EXPECT_EQ(p3::orient_3d_sos(X, 1, O, 0, Z, 2, {1, 0, 1}, 3), -v);
  EXPECT_TRUE(std::isnan(p3::orient_3d_sos(O, 0, X, 1, Y, 2, {NaN, 1, 0}, 3)));

  // Collinear points fail with the exact text, ids in argument order.
  try {
    p3::orient_3d_sos(O, 7, X, 3, {2, 0, 0}, 9, {3, 0, 0}, 4);
    FAIL() << "expected an internal failure";
  } catch (const tw::InternalFailure& e) {
    EXPECT_EQ(std::string(e.what()),
              "orient_3d_sos: all projections degenerate => duplicate vertex (ids 7,3,9,4)");
  }
  // Coincident points lie on one line too.
  EXPECT_THROW(p3::orient_3d_sos(O, 0, O, 1, X, 2, {2, 0, 0}, 3), tw::InternalFailure);
}

TEST(Predicates3d, TriTetInteriorsOverlap) {
  const std::array<Point, 4> tet{O, X, Y, Z};
  struct Case {
    const char* what;
    std::array<Point, 3> tri;
    bool overlap;
  };
  const Case cases[] = {
      {"shares a face", {O, X, Y}, false},
      {"outside, shares an edge", {O, X, Point{0.5, -1, 0.2}}, false},
      {"outside, shares a vertex", {O, Point{-1, 0, 0.1}, Point{0, -1, 0.1}}, false},
      {"crosses the interior", {Point{-1, 0.2, 0.2}, Point{2, 0.2, 0.2}, Point{0.2, 2, 0.1}}, true},
      {"wholly inside", {Point{0.1, 0.1, 0.1}, Point{0.2, 0.1, 0.1}, Point{0.1, 0.2, 0.1}}, true},
      {"plane cuts the tet, triangle beside it",
       {Point{2, 2, 0.2}, Point{3, 2, 0.2}, Point{2, 3, 0.2}}, false},
      {"lies in a face plane", {Point{0.1, 0.1, 0}, Point{0.3, 0.1, 0}, Point{0.1, 0.3, 0}}, false},
      {"segment piercing the tet",
       {Point{0.2, 0.2, -1}, Point{0.2, 0.2, 2}, Point{0.2, 0.2, 0.5}}, true},
      {"NaN coordinate", {Point{0.1, 0.1, 0.1}, Point{0.2, 0.1, NaN}, Point{0.1, 0.2, 0.1}}, false},
      // Overlapping on every axis, by less than the tolerance (1e-12 of the
      // largest coordinate) across the face z = 0, then by more.
      {"inside a face by less than the tolerance",
       {Point{0.1, 0.1, 1e-13}, Point{0.3, 0.1, 1e-13}, Point{0.1, 0.3, 1e-13}}, false},
      {"inside a face by more than the tolerance",
       {Point{0.1, 0.1, 1e-11}, Point{0.3, 0.1, 1e-11}, Point{0.1, 0.3, 1e-11}}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(p3::tri_tet_interiors_overlap(c.tri, tet), c.overlap) << c.what;
  const Point q{0.3, 0.3, 0.3};
  EXPECT_TRUE(p3::tri_tet_interiors_overlap({q, q, q}, {q, q, q, q})) << "every axis skipped";
}

TEST(Predicates3d, TriTetOverlapWithAxesWorkedOutOnce) {
  // One tetrahedron's axes, worked out once and used for many triangles,
  // answer as the plain test does, including tetrahedra whose face normals
  // vanish (flat, on a line, a repeated corner) or are NaN.
  const double INF = std::numeric_limits<double>::infinity();
  const struct {
    const char* what;
    std::array<Point, 4> tet;
  } tets[] = {
      {"regular", {O, X, Y, Z}},
      {"flat", {O, X, Y, Point{0.5, 0.5, 0}}},
      {"on a line", {O, X, Point{0.5, 0, 0}, Point{-0.5, 0, 0}}},
      {"repeated corner", {O, X, Y, Y}},
      {"NaN corner", {O, X, Y, Point{0, NaN, 1}}},
      {"infinite corner", {O, X, Y, Point{0, 0, INF}}},
  };
  // Corners on a half-unit lattice, so that many triangles are flat, touch
  // or lie in a face plane of the tetrahedra.
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> step(-3, 3);
  std::vector<std::array<Point, 3>> tris(400);
  for (auto& t : tris)
    for (Point& p : t)
      for (double& x : p) x = 0.5 * step(rng);
  for (const auto& c : tets) {
    const p3::TetAxes axes = p3::tet_axes(c.tet);
    std::size_t overlapping = 0;
    for (const auto& t : tris) {
      const bool plain = p3::tri_tet_interiors_overlap(t, c.tet);
      ASSERT_EQ(p3::tri_tet_interiors_overlap_with(t, p3::tri_axis(t), axes), plain) << c.what;
      overlapping += plain;
    }
    if (std::string(c.what) == "regular") {
      EXPECT_GT(overlapping, 0u);
    }
  }
}
