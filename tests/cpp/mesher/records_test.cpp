#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "base/fail.hpp"
#include "error.hpp"
#include "mesher/types.hpp"
#include "size_field.hpp"
#include "utils/dedup.hpp"

using tw::size_field::SizeField;

namespace {
SizeField unit_field() {
  SizeField f;
  f.nu = 2;
  f.nv = 2;
  f.u_min = 0;
  f.u_max = 1;
  f.v_min = 0;
  f.v_max = 1;
  f.target_h = {1, 2, 3, 4};
  f.metric_e = {1, 1, 1, 1};
  f.metric_f = {0, 0, 0, 0};
  f.metric_g = {1, 1, 1, 1};
  return f;
}
}  // namespace

TEST(SizeField, BilinearLookupClampsToTheBox) {
  SizeField f = unit_field();
  EXPECT_EQ(f.interp(f.target_h, 0.5, 0.5), 2.5);
  EXPECT_EQ(f.interp(f.target_h, 1, 1), 4);
  EXPECT_EQ(f.interp(f.target_h, -5, 0), 1);
  EXPECT_EQ(f.interp(f.target_h, 2, 0), 2);
  EXPECT_TRUE(std::isnan(f.interp(f.target_h, NAN, 0)));

  SizeField one = unit_field();
  one.nu = 1;
  one.target_h = {5, 7};
  EXPECT_EQ(one.interp(one.target_h, 0.9, 1.0), 7);
}

TEST(SizeField, ShortArrayCornerPastTheEnd) {
  SizeField f;
  f.nu = 3;
  f.nv = 1;
  f.u_min = 0;
  f.u_max = 2;
  f.v_min = 0;
  f.v_max = 1;
  std::vector<double> h = {1, 2};  // one value short of nu*nv
  EXPECT_EQ(f.interp(h, 0.5, 0), 1.5);
  EXPECT_THROW(f.interp(h, 1.5, 0), tw::InternalFailure);
  f.nv = SIZE_MAX;  // row arithmetic that overflows is refused the same way
  f.v_max = 1e300;
  EXPECT_THROW(f.interp(h, 0, 1e300), tw::InternalFailure);
  // A row start that fits in a machine word plus a column that does not:
  // node (2^62, 3) of a (2^62 + 1) x 4 grid lies at 2^64 + 3, far past any
  // array, and must not wrap around to index 3.
  f.nu = (std::size_t{1} << 62) + 1;
  f.nv = 4;
  f.u_max = 1;
  f.v_max = 1;
  const std::vector<double> eight = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_THROW(f.interp(eight, 1, 1), tw::InternalFailure);
}

TEST(SizeField, AnisotropicEdgeLength) {
  SizeField f = unit_field();
  EXPECT_FALSE(f.edge_length_anisotropic({0, 0}, {3, 4}).has_value());
  f.target_h1 = std::vector<double>{1, 1, 1, 1};
  f.target_h2 = std::vector<double>{1, 1, 1, 1};
  EXPECT_FALSE(f.edge_length_anisotropic({0, 0}, {3, 4}).has_value());
  f.curvature_angle = std::vector<double>{0, 0, 0, 0};
  auto l = f.edge_length_anisotropic({0, 0}, {3, 4});
  ASSERT_TRUE(l);
  EXPECT_DOUBLE_EQ(l->first, 3);
  EXPECT_DOUBLE_EQ(l->second, 4);
  f.curvature_angle = std::vector<double>(4, std::numbers::pi / 2);
  l = f.edge_length_anisotropic({0, 0}, {3, 4});
  EXPECT_NEAR(l->first, 4, 1e-12);
  EXPECT_NEAR(l->second, 3, 1e-12);
  f.curvature_angle = std::vector<double>{0, 0, 0, 0};
  f.target_h1 = std::vector<double>{0, 0, 0, 0};
  f.target_h2 = std::vector<double>(4, NAN);
  l = f.edge_length_anisotropic({0, 0}, {3, 4});
  EXPECT_DOUBLE_EQ(l->first, 3e30);
  EXPECT_DOUBLE_EQ(l->second, 4e30);
}

TEST(SizeField, AnisotropicEdgeLengthAtSkewedMetricAndAngle) {
  // Skewed metrics (F != 0) at angles off the axes, where the cross terms of
  // the rotated metric count. Expected values from numpy, by rotating the
  // metric M = [[E, F], [F, G]] with R = [[cos, -sin], [sin, cos]]:
  // |d^T M R| / sqrt(diag(R^T M R)) / (h1, h2), d = b - a.
  struct Case {
    double e, f, g, theta, h1, h2;
    tw::Uv a, b;
    double l1, l2;
  };
  const Case cases[] = {
      {4.0, 1.5, 2.25, 0.4, 0.5, 2.0, {0.1, 0.2}, {0.7, -0.3}, 1.305902951013469, 0.35415482668387077},
      {2.5e5, -3.1e4, 9e3, 2.3, 3.0, 0.75, {0.125, 0.4}, {0.1375, 0.4215}, 1.5509945594637047, 6.782777813909349},
      {1.0, 0.6, 1.0, -1.1, 1.0, 1.0, {0.25, 0.75}, {0.9, 0.1}, 0.487270160526199, 0.09336503865366992},
      {0.0144, 0.0107, 0.0121, 3.0, 0.02, 0.05, {0.3, 0.3}, {0.31, 0.36}, 0.3098289252503783, 0.1520945714234929},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "E " << c.e << " F " << c.f << " G " << c.g << " theta " << c.theta);
    SizeField f = unit_field();
    f.metric_e.assign(4, c.e);
    f.metric_f.assign(4, c.f);
    f.metric_g.assign(4, c.g);
    f.curvature_angle = std::vector<double>(4, c.theta);
    f.target_h1 = std::vector<double>(4, c.h1);
    f.target_h2 = std::vector<double>(4, c.h2);
    const auto l = f.edge_length_anisotropic(c.a, c.b);
    ASSERT_TRUE(l);
    EXPECT_NEAR(l->first, c.l1, 1e-12 * c.l1);
    EXPECT_NEAR(l->second, c.l2, 1e-12 * c.l2);
  }
}

TEST(MesherError, DisplayTexts) {
  using tw::error::MesherError;
  EXPECT_EQ(MesherError::invalid_input("x").display(), "invalid input: x");
  EXPECT_EQ(MesherError::meshing_failed("face was not processed by any worker").display(),
            "meshing failed: face was not processed by any worker");
}

TEST(Dedup, UnorderedTrianglesAndOpenEdges) {
  std::vector<tw::Tri> t = {{0, 1, 2}, {2, 1, 0}, {1, 2, 0}, {0, 1, 3}};
  tw::utils::dedup_unordered_triangles(t);
  EXPECT_EQ(t, (std::vector<tw::Tri>{{0, 1, 2}, {0, 1, 3}}));
  std::vector<tw::Tri> d = {{4, 4, 5}, {4, 4, 5}};
  tw::utils::dedup_unordered_triangles(d);
  EXPECT_EQ(d, (std::vector<tw::Tri>{{4, 4, 5}}));
  std::vector<tw::Tri> e;
  tw::utils::dedup_unordered_triangles(e);
  EXPECT_TRUE(e.empty());

  // A triangle and its mirror image go together, whichever corner each
  // starts at; repeats of one winding and triangles without a winding stay.
  struct FoldCase {
    const char* name;
    std::vector<tw::Tri> in, out;
  };
  const FoldCase folds[] = {
      {"mirror pair", {{0, 1, 2}, {5, 6, 7}, {2, 1, 0}}, {{5, 6, 7}}},
      {"mirror pair, rotated", {{3, 1, 2}, {1, 3, 2}, {2, 3, 1}}, {}},
      {"one winding repeated", {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}}, {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}}},
      {"repeated index", {{4, 4, 5}, {5, 4, 4}, {0, 1, 2}}, {{4, 4, 5}, {5, 4, 4}, {0, 1, 2}}},
      {"sharing two corners only", {{0, 1, 2}, {1, 0, 3}}, {{0, 1, 2}, {1, 0, 3}}},
  };
  for (const FoldCase& c : folds) {
    std::vector<tw::Tri> f = c.in;
    tw::utils::drop_folded_pairs(f);
    EXPECT_EQ(f, c.out) << c.name;
  }

  auto counts_of = [](const std::vector<tw::Tri>& tris) {
    tw::HashMap<tw::EdgeKey, std::size_t> c;
    for (auto& x : tris)
      for (int k = 0; k < 3; ++k) ++c[tw::edge_key(x[k], x[(k + 1) % 3])];
    return c;
  };
  auto open = tw::utils::open_edge_keys(counts_of({{0, 1, 2}}));
  std::sort(open.begin(), open.end());
  EXPECT_EQ(open, (std::vector<tw::EdgeKey>{{0, 1}, {0, 2}, {1, 2}}));
  EXPECT_TRUE(tw::utils::open_edge_keys(counts_of({{0, 1, 2}, {0, 3, 1}, {1, 3, 2}, {0, 2, 3}})).empty());
}
