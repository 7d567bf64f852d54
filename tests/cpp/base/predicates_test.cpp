#include "base/predicates.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>

namespace pr = tw::predicates;

namespace {

template <int N>
struct PredicateCase {
  double p[N];
  int sign;
};

#include "base/predicate_cases.inc"

int sgn(double v) { return (v > 0) - (v < 0); }

struct StageTally {
  std::array<int, 4> count{};
  void add(pr::Stage s) { ++count[static_cast<int>(s)]; }
};

}  // namespace

// Signs agree with exact rational arithmetic on near-degenerate inputs (points
// on a line, plane, circle or sphere, a few ulps off, at large offsets), also
// after exchanging two arguments; and every stage settles some case.
TEST(Predicates, SignsMatchExactOracleAndEveryStageIsReached) {
  StageTally t2, t3, tc, ts;
  pr::Stage st;
  for (const auto& c : ORIENT2D_CASES) {
    const double *a = c.p, *b = c.p + 2, *d = c.p + 4;
    ASSERT_EQ(sgn(pr::orient2d(a, b, d, st)), c.sign) << a[0] << " " << a[1];
    t2.add(st);
    EXPECT_EQ(sgn(pr::orient2d(b, a, d)), -c.sign);
    EXPECT_EQ(sgn(pr::orient2d(b, d, a)), c.sign);
  }
  for (const auto& c : ORIENT3D_CASES) {
    const double *a = c.p, *b = c.p + 3, *d = c.p + 6, *e = c.p + 9;
    ASSERT_EQ(sgn(pr::orient3d(a, b, d, e, st)), c.sign);
    t3.add(st);
    EXPECT_EQ(sgn(pr::orient3d(b, a, d, e)), -c.sign);
    EXPECT_EQ(sgn(pr::orient3d(a, b, e, d)), -c.sign);
  }
  for (const auto& c : INCIRCLE_CASES) {
    const double *a = c.p, *b = c.p + 2, *d = c.p + 4, *e = c.p + 6;
    ASSERT_EQ(sgn(pr::incircle(a, b, d, e, st)), c.sign);
    tc.add(st);
    EXPECT_EQ(sgn(pr::incircle(b, a, d, e)), -c.sign);
    EXPECT_EQ(sgn(pr::incircle(a, b, e, d)), -c.sign);
  }
  for (const auto& c : INSPHERE_CASES) {
    const double *a = c.p, *b = c.p + 3, *d = c.p + 6, *e = c.p + 9, *f = c.p + 12;
    ASSERT_EQ(sgn(pr::insphere(a, b, d, e, f, st)), c.sign) << "stage " << int(st) << " case " << (&c - INSPHERE_CASES);
    ts.add(st);
    EXPECT_EQ(sgn(pr::insphere(b, a, d, e, f)), -c.sign);
    EXPECT_EQ(sgn(pr::insphere(a, b, d, f, e)), -c.sign);
  }
  for (int s = 0; s < 4; ++s) {
    EXPECT_GT(t2.count[s], 0) << "orient2d stage " << s;
    EXPECT_GT(t3.count[s], 0) << "orient3d stage " << s;
    EXPECT_GT(tc.count[s], 0) << "incircle stage " << s;
    EXPECT_GT(ts.count[s], 0) << "insphere stage " << s;
  }
}

// The sign conventions documented in the header, with the plain evaluation's
// values where the fast stage settles.
TEST(Predicates, ConventionsAndValues) {
  const double o[2] = {0, 0}, x[2] = {1, 0}, y[2] = {0, 1}, in[2] = {0.25, 0.25},
               far[2] = {2, 2}, on[2] = {1, 1};
  EXPECT_EQ(pr::orient2d(o, x, y), 1.0);  // counter-clockwise: twice the area
  EXPECT_EQ(pr::orient2d(o, y, x), -1.0);
  EXPECT_GT(pr::incircle(o, x, y, in), 0.0);
  EXPECT_LT(pr::incircle(o, y, x, in), 0.0);
  EXPECT_LT(pr::incircle(o, x, y, far), 0.0);
  EXPECT_EQ(pr::incircle(o, x, y, on), 0.0);

  // orient3d(a,b,c,d) = det[a-d; b-d; c-d] = -det[b-a; c-a; d-a].
  const double a[3] = {0, 0, 0}, b[3] = {1, 0, 0}, c[3] = {0, 1, 0}, d[3] = {0, 0, 1};
  EXPECT_EQ(pr::orient3d(a, b, c, d), -1.0);
  EXPECT_EQ(pr::orient3d(a, c, b, d), 1.0);
  EXPECT_EQ(pr::orient3d(b, a, c, d), 1.0);
  EXPECT_EQ(pr::orient3d(a, b, d, c), 1.0);
  // insphere > 0 inside the sphere of a positively oriented (a, c, b, d).
  const double e_in[3] = {0.5, 0.5, 0.5}, e_on1[3] = {1, 1, 1}, e_on2[3] = {1, 1, 0},
               e_out[3] = {2, 2, 2};
  EXPECT_EQ(pr::insphere(a, b, c, d, e_in), -0.75);
  EXPECT_EQ(pr::insphere(a, b, c, d, e_on1), 0.0);
  EXPECT_EQ(pr::insphere(a, b, c, d, e_on2), 0.0);
  EXPECT_GT(pr::insphere(a, b, c, d, e_out), 0.0);
  EXPECT_EQ(pr::insphere(a, c, b, d, e_in), 0.75);
  EXPECT_EQ(pr::insphere(a, c, b, d, e_on1), 0.0);
  EXPECT_LT(pr::insphere(a, c, b, d, e_out), 0.0);

  // Exactly degenerate although the plain formula rounds to nonzero.
  const double p[2] = {0.1, 0.1}, q[2] = {0.3, 0.3}, r[2] = {0.7, 0.7};
  EXPECT_EQ(pr::orient2d(p, q, r), 0.0);
}

// NaN anywhere gives NaN, also in configurations that would otherwise go to
// the adaptive stages; infinite input never hangs or crashes.
TEST(Predicates, NanInNanOut) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (int pos = 0; pos < 5; ++pos) {
    for (int coord = 0; coord < 3; ++coord) {
      // Collinear / coplanar / cocircular / cospherical base configurations.
      double p2[4][2] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}};
      double p3[5][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {2, 2, 0}};
      double c2[4][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
      double s3[5][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {-1, 0, 0}, {0, -1, 0}};
      if (pos < 3 && coord < 2) {
        p2[pos][coord] = nan;
        EXPECT_TRUE(std::isnan(pr::orient2d(p2[0], p2[1], p2[2])));
      }
      if (pos < 4 && coord < 2) {
        c2[pos][coord] = nan;
        EXPECT_TRUE(std::isnan(pr::incircle(c2[0], c2[1], c2[2], c2[3])));
      }
      if (pos < 4) {
        p3[pos][coord] = nan;
        EXPECT_TRUE(std::isnan(pr::orient3d(p3[0], p3[1], p3[2], p3[3])));
      }
      s3[pos][coord] = nan;
      EXPECT_TRUE(std::isnan(pr::insphere(s3[0], s3[1], s3[2], s3[3], s3[4])));
    }
  }
  const double a[3] = {inf, 0, 0}, b[3] = {1, 0, 0}, c[3] = {0, 1, 0}, d[3] = {0, 0, 1},
               e[3] = {-inf, 1, 1};
  (void)pr::orient2d(a, b, c);
  (void)pr::incircle(a, b, c, e);
  (void)pr::orient3d(a, b, c, d);
  (void)pr::insphere(a, b, c, d, e);
}

// Random near-degenerate configurations: the sign never changes under the
// argument permutations that keep it (a consistency check of every stage
// against the others, since different orders round differently).
TEST(Predicates, PermutationConsistencyOnRandomNearDegenerateInputs) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int it = 0; it < 3000; ++it) {
    const double off = (it % 3 == 0) ? 0.0 : (it % 3 == 1 ? 1e5 : 3.3e9);
    // Three points near a line, four near a circle of radius 1 around off.
    double a[2] = {off + u(rng), off + u(rng)}, b[2] = {off + u(rng), off + u(rng)};
    const double t = u(rng) * 3;
    double c[2] = {a[0] + t * (b[0] - a[0]), a[1] + t * (b[1] - a[1])};
    const int s = sgn(pr::orient2d(a, b, c));
    ASSERT_EQ(sgn(pr::orient2d(b, c, a)), s);
    ASSERT_EQ(sgn(pr::orient2d(c, a, b)), s);
    ASSERT_EQ(sgn(pr::orient2d(a, c, b)), -s);
    double q[4][2];
    for (auto& p : q) {
      const double th = u(rng) * 3.14159;
      p[0] = off + std::cos(th);
      p[1] = off + std::sin(th);
    }
    const int ic = sgn(pr::incircle(q[0], q[1], q[2], q[3]));
    ASSERT_EQ(sgn(pr::incircle(q[1], q[2], q[0], q[3])), ic);
    ASSERT_EQ(sgn(pr::incircle(q[2], q[0], q[1], q[3])), ic);
    ASSERT_EQ(sgn(pr::incircle(q[1], q[0], q[2], q[3])), -ic);
    // incircle(a,b,c,d) = -incircle(a,b,d,c) ... and d's role moves.
    ASSERT_EQ(sgn(pr::incircle(q[0], q[1], q[3], q[2])), -ic);
    double s3[5][3];
    for (auto& p : s3) {
      const double th = u(rng) * 3.14159, ph = u(rng) * 1.5;
      p[0] = off + std::cos(th) * std::cos(ph);
      p[1] = off + std::sin(th) * std::cos(ph);
      p[2] = off + std::sin(ph);
    }
    const int is = sgn(pr::insphere(s3[0], s3[1], s3[2], s3[3], s3[4]));
    ASSERT_EQ(sgn(pr::insphere(s3[1], s3[2], s3[0], s3[3], s3[4])), is);
    ASSERT_EQ(sgn(pr::insphere(s3[0], s3[1], s3[2], s3[4], s3[3])), -is);
    ASSERT_EQ(sgn(pr::insphere(s3[4], s3[1], s3[2], s3[3], s3[0])), -is);
    const int o3 = sgn(pr::orient3d(s3[0], s3[1], s3[2], s3[3]));
    ASSERT_EQ(sgn(pr::orient3d(s3[1], s3[2], s3[0], s3[3])), o3);
    ASSERT_EQ(sgn(pr::orient3d(s3[3], s3[1], s3[2], s3[0])), -o3);
  }
}
