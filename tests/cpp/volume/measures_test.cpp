// Tetrahedron measures and the output's orientation check.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "base/fail.hpp"
#include "volume/optimize.hpp"
#include "volume/predicates3d.hpp"
#include "volume/types.hpp"
#include "volume/volume.hpp"

namespace {

using tw::Point3;
using tw::Tet;
using tw::volume::optimize::tet_quality;
using tw::volume::types::VolumeOutput;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A regular tetrahedron (alternate corners of a cube), positively oriented.
const Point3 kR0{1, 1, 1}, kR1{1, -1, -1}, kR2{-1, 1, -1}, kR3{-1, -1, 1};

TEST(TetQuality, Table) {
  struct Case {
    const char* what;
    Point3 a, b, c, d;
    double want;
  };
  const Case cases[] = {
      {"regular", kR0, kR1, kR2, kR3, 1.0},
      {"regular mirrored", kR0, kR2, kR1, kR3, 1.0},
      {"four equal points", {2, 3, 4}, {2, 3, 4}, {2, 3, 4}, {2, 3, 4}, 0.0},
      {"coplanar distinct", {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, 0.0},
      {"all edges below 1e-15", {0, 0, 0}, {1e-16, 0, 0}, {0, 1e-16, 0}, {0, 0, 1e-16}, 0.0},
      // Right-corner tet: V = 1/6, S = 3 + 3*2 = 9, L_rms = sqrt(1.5).
      {"unit corner", {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1},
       (1.0 / 6.0) / (std::pow(1.5, 1.5) / 8.485281374238571)},
      {"NaN coordinate scores 1", {kNaN, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, 1.0},
  };
  for (const Case& c : cases) {
    const double q = tet_quality(c.a, c.b, c.c, c.d);
    EXPECT_NEAR(q, c.want, 1e-12) << c.what;
    EXPECT_LE(q, 1.0) << c.what;
    EXPECT_GE(q, 0.0) << c.what;
  }
}

TEST(TetQuality, RegularNeverAboveOneUnderScaleAndShift) {
  for (double s : {1e-6, 0.37, 1.0, 3.3, 1e5})
    for (double shift : {0.0, 0.1, 1e3}) {
      auto m = [&](const Point3& p) { return Point3{p[0] * s + shift, p[1] * s - shift, p[2] * s}; };
      const double q = tet_quality(m(kR0), m(kR1), m(kR2), m(kR3));
      EXPECT_LE(q, 1.0);
      EXPECT_NEAR(q, 1.0, 1e-9) << s << " " << shift;
    }
}

// The smallest dihedral sine, signed by the exact orientation: the regular
// tetrahedron's dihedral angle is acos(1/3) everywhere; the unit corner's
// smallest is 54.7 degrees (at its slanted edges) and its largest 90; a
// sliver's four corners near one plane give a small sine; either winding
// gives the same value with the orientation's sign; flat, degenerate and NaN
// input give 0. Scale and distance from the origin do not change it.
TEST(MinDihedralSine, Table) {
  using tw::volume::optimize::min_dihedral_sine;
  using tw::volume::predicates3d::orient_3d;
  const double regular = std::sqrt(8.0 / 9.0);  // sin(acos(1/3))
  struct Case {
    const char* what;
    Point3 a, b, c, d;
    double lo, hi;  // the magnitude's range
  };
  const Case cases[] = {
      {"regular", kR0, kR1, kR2, kR3, regular - 1e-12, regular + 1e-12},
      {"unit corner", {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, std::sqrt(2.0 / 3.0) - 1e-12,
       std::sqrt(2.0 / 3.0) + 1e-12},
      // A square's diagonals 1e-3 apart: dihedral angles near 0 and 180.
      {"sliver", {0, 0, 0}, {1, 1, 0}, {1, 0, 1e-3}, {0, 1, 1e-3}, 1e-4, 3e-3},
      {"coplanar distinct", {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, 0.0, 0.0},
      {"two equal corners", {0, 0, 0}, {0, 0, 0}, {0, 1, 0}, {0, 0, 1}, 0.0, 0.0},
      {"NaN coordinate", {kNaN, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, 0.0, 0.0},
  };
  for (const Case& c : cases)
    for (const bool mirrored : {false, true}) {
      const Point3& b = mirrored ? c.c : c.b;
      const Point3& cc = mirrored ? c.b : c.c;
      const double q = min_dihedral_sine(c.a, b, cc, c.d);
      const double o = orient_3d(c.a, b, cc, c.d);
      EXPECT_GE(std::abs(q), c.lo) << c.what;
      EXPECT_LE(std::abs(q), c.hi) << c.what;
      if (q != 0.0) {
        EXPECT_EQ(q > 0.0, o > 0.0) << c.what << (mirrored ? " mirrored" : "");
      }
    }
  for (double s : {1e-6, 1.0, 1e5})
    for (double shift : {0.0, 1e3}) {
      auto m = [&](const Point3& p) { return Point3{p[0] * s + shift, p[1] * s - shift, p[2] * s}; };
      EXPECT_NEAR(std::abs(min_dihedral_sine(m(kR0), m(kR1), m(kR2), m(kR3))), regular, 1e-6) << s << " " << shift;
    }
}

// General, exactly coplanar (lattice and slanted planes, one-ulp shifts),
// near-coplanar, far-off and NaN quadruples, asked in each of these orders
// of their corners.
struct Quadruple {
  const char* what;
  Point3 a, b, c, d;
};
const double kUp = std::nextafter(1.0, 2.0);
const Quadruple kQuadruples[] = {
    {"regular", kR0, kR1, kR2, kR3},
    {"lattice plane", {0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}},
    {"slanted plane", {0, 0, 0}, {1, 0, 0.3}, {0, 1, 0.7}, {1, 1, 1.0}},
    {"one ulp off a plane", {0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {1, 1, kUp}},
    {"midpoint of an edge", {0.1, 0.2, 0.3}, {0.7, 0.9, 0.4}, {0.4, 0.55, 0.35}, {0.3, 0.8, 0.1}},
    {"sliver", {0, 0, 0}, {1, 1, 0}, {1, 0, 1e-9}, {0, 1, 1e-9}},
    {"far from the origin", {1e6, 1e6, 1e6}, {1e6 + 1, 1e6, 1e6 + 0.25}, {1e6, 1e6 + 1, 1e6 + 0.5},
     {1e6 + 1, 1e6 + 1, 1e6 + 0.75}},
    {"NaN coordinate", {kNaN, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
};
constexpr int kOrders[6][4] = {{0, 1, 2, 3}, {1, 0, 2, 3}, {2, 3, 0, 1}, {3, 1, 0, 2}, {0, 2, 3, 1}, {1, 3, 2, 0}};

// The orientation's plain first stage: where it settles, its value is the
// exact predicate's, bit for bit; where it does not, the predicate's answer
// is within the slack of its bound.
TEST(PlainOrient3d, AgreesWithTheExactPredicate) {
  using tw::volume::optimize::ORIENT_SLACK;
  using tw::volume::optimize::plain_orient_3d;
  using tw::volume::predicates3d::orient_3d;
  for (const Quadruple& c : kQuadruples)
    for (const auto& o : kOrders) {
      const Point3* q[4] = {&c.a, &c.b, &c.c, &c.d};
      const Point3 &a = *q[o[0]], &b = *q[o[1]], &cc = *q[o[2]], &d = *q[o[3]];
      double value = 0.0, bound = 0.0;
      const double exact = orient_3d(a, b, cc, d);
      if (plain_orient_3d(a, b, cc, d, value, bound)) {
        if (std::isnan(exact)) EXPECT_TRUE(std::isnan(value)) << c.what;
        else EXPECT_EQ(value, exact) << c.what;
      } else {
        EXPECT_LE(std::fabs(exact), ORIENT_SLACK * bound) << c.what;
      }
    }
}

// A Shape gives plain_volume's value and trust, and sine_with_volume's sine
// for any volume, bit for bit: the improvement's choices hang on both.
TEST(TetShape, MatchesPlainVolumeAndSine) {
  using tw::volume::optimize::plain_volume;
  using tw::volume::optimize::Shape;
  using tw::volume::optimize::sine_with_volume;
  using tw::volume::predicates3d::orient_3d;
  auto same = [](double x, double y) { return (std::isnan(x) && std::isnan(y)) || x == y; };
  for (const Quadruple& c : kQuadruples)
    for (const auto& o : kOrders) {
      const Point3* q[4] = {&c.a, &c.b, &c.c, &c.d};
      const Point3 &a = *q[o[0]], &b = *q[o[1]], &cc = *q[o[2]], &d = *q[o[3]];
      bool trusted = false;
      const double v6 = plain_volume(a, b, cc, d, trusted);
      const Shape s(a, b, cc, d);
      EXPECT_TRUE(same(s.v6, v6)) << c.what;
      EXPECT_EQ(s.trusted, trusted) << c.what;
      for (const double v : {v6, -v6, orient_3d(a, b, cc, d), 0.0, 1e-300, kNaN})
        EXPECT_TRUE(same(s.sine(v), sine_with_volume(a, b, cc, d, v))) << c.what << " at volume " << v;
    }
}

TEST(TetAbsVolume, EitherOrientationAndRangeCheck) {
  const std::vector<Point3> pts{{0, 0, 0}, {2, 0, 0}, {0, 3, 0}, {0, 0, 4}, {9, 9, 9}};
  EXPECT_DOUBLE_EQ(tw::volume::tet_abs_volume(pts, Tet{0, 1, 2, 3}), 4.0);
  EXPECT_DOUBLE_EQ(tw::volume::tet_abs_volume(pts, Tet{0, 2, 1, 3}), 4.0);
  EXPECT_EQ(tw::volume::tet_abs_volume(pts, Tet{0, 1, 2, 0}), 0.0);
  EXPECT_THROW(tw::volume::tet_abs_volume(pts, Tet{0, 1, 2, 5}), tw::InternalFailure);
  EXPECT_THROW(tw::volume::tet_abs_volume(pts, Tet{99, 1, 2, 3}), tw::InternalFailure);
}

// Boundary: the unit corner (ids 0..3); interior vertices: id 4 = (1,1,1),
// id 5 = a point on the plane of ids 1,2,3 (x+y+z = 1).
struct OrientationCase {
  const char* what;
  std::vector<Tet> tets;
  bool reported;
  std::size_t position;
  double volume;  // NaN: expect NaN
};

TEST(FirstNonPositiveTet, Table) {
  const std::vector<Point3> boundary{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  const Tet good{0, 1, 2, 3};        // +1/6
  const Tet flipped{0, 2, 1, 3};     // -1/6
  const Tet flat{1, 2, 3, 5};        // 0
  const OrientationCase cases[] = {
      {"empty", {}, false, 0, 0},
      {"all positive", {good, good}, false, 0, 0},
      {"zero volume at 1", {good, flat, flipped}, true, 1, 0.0},
      {"negative first of two bad", {good, good, flipped, flat}, true, 2, -1.0 / 6.0},
      {"NaN volume", {good, Tet{0, 1, 2, 6}}, true, 1, kNaN},
  };
  VolumeOutput out;
  out.interior_vertices = {{1, 1, 1}, {0.25, 0.25, 0.5}, {kNaN, 0, 0}};
  for (const OrientationCase& c : cases) {
    out.tetrahedra = c.tets;
    const auto r = out.first_non_positive_tet(boundary);
    ASSERT_EQ(r.has_value(), c.reported) << c.what;
    if (!r) continue;
    EXPECT_EQ(r->first, c.position) << c.what;
    if (std::isnan(c.volume))
      EXPECT_TRUE(std::isnan(r->second)) << c.what;
    else
      EXPECT_DOUBLE_EQ(r->second, c.volume) << c.what;
    if (c.volume == 0.0) {
      EXPECT_FALSE(std::signbit(r->second)) << c.what << ": -0 reported";
    }
  }
}

TEST(FirstNonPositiveTet, InteriorIdsResolveAfterBoundary) {
  const std::vector<Point3> boundary{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  VolumeOutput out;
  out.interior_vertices = {{1, 1, 1}};
  // (1,2,3) seen from (1,1,1) (id 4) vs from the origin (id 0): opposite sides.
  out.tetrahedra = {{1, 2, 3, 4}, {1, 2, 3, 0}};
  const auto r = out.first_non_positive_tet(boundary);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, 1u);
  EXPECT_DOUBLE_EQ(r->second, -1.0 / 6.0);
  // An id past both lists is a broken invariant, not a wrong answer.
  out.tetrahedra = {{0, 1, 2, 5}};
  EXPECT_THROW(out.first_non_positive_tet(boundary), tw::InternalFailure);
}

}  // namespace
