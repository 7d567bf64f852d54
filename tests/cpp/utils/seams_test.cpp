#include "utils/seams.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "base/fail.hpp"

using namespace tarnwick;
using namespace tarnwick::utils;

namespace {

// Two strips meeting along edge (0, 1) = (0,0)-(1,0): strip A owns [0, 1, 2]
// above and [1, 0, 4] below; strip B overlaps it with [0, 1, 3] above and
// [1, 0, 5] below, whose far corners lie inside A's triangles.
const std::vector<Point3> kSeamPts = {{0, 0, 0},     {1, 0, 0},      {0.5, 0.5, 0},
                                     {0.55, 0.4, 0}, {0.5, -0.5, 0}, {0.45, -0.4, 0}};
const std::vector<Tri> kSeam = {{0, 1, 2}, {1, 0, 4}, {0, 1, 3}, {1, 0, 5}};

std::size_t max_edge_use(const std::vector<Tri>& tris) {
  std::map<std::pair<std::size_t, std::size_t>, std::size_t> n;
  std::size_t m = 0;
  for (const Tri& t : tris)
    for (int k = 0; k < 3; ++k) {
      auto a = t[k], b = t[(k + 1) % 3];
      m = std::max(m, ++n[{std::min(a, b), std::max(a, b)}]);
    }
  return m;
}

double signed_area_z(const std::vector<Point3>& v, const Tri& t) {
  const Point3 &a = v[t[0]], &b = v[t[1]], &c = v[t[2]];
  return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
}

}  // namespace

TEST(StitchSeams, UnchangedWithoutFourTriangleEdges) {
  EXPECT_TRUE(stitch_non_manifold_seams({}, {}).empty());
  // At most two triangles per edge: returned as is, repeats and degenerate
  // triangles included, and no coordinate is read.
  const std::vector<Tri> manifold = {{0, 1, 2}, {2, 1, 0}, {3, 3, 4}};
  EXPECT_EQ(stitch_non_manifold_seams({}, manifold), manifold);
  // Three and five triangles on an edge are left alone.
  const std::vector<Tri> three = {{0, 1, 2}, {1, 0, 3}, {0, 1, 4}};
  EXPECT_EQ(stitch_non_manifold_seams({}, three), three);
  const std::vector<Tri> five = {{0, 1, 2}, {1, 0, 3}, {0, 1, 4}, {1, 0, 5}, {0, 1, 6}};
  EXPECT_EQ(stitch_non_manifold_seams({}, five), five);
}

TEST(StitchSeams, OverlappingStripsShareVertices) {
  const std::vector<Tri> out = stitch_non_manifold_seams(kSeamPts, kSeam);
  // A's triangles take B's far corners and split in three; the pieces that
  // repeat B's triangles go; the unsplit triangles come first.
  const std::vector<Tri> expect = {{0, 1, 3}, {1, 0, 5}, {1, 2, 3}, {2, 0, 3}, {0, 4, 5}, {4, 1, 5}};
  EXPECT_EQ(out, expect);
  EXPECT_EQ(max_edge_use(out), 2u);
  // Every input triangle is counter-clockwise, and pieces keep the winding
  // of the triangle they replace.
  for (const Tri& t : kSeam) ASSERT_GT(signed_area_z(kSeamPts, t), 0);
  for (const Tri& t : out) EXPECT_GT(signed_area_z(kSeamPts, t), 0);
}

TEST(StitchSeams, FarOppositeVerticesInsertNothing) {
  // The same layout, but the edge is short compared with the distances
  // between opposite vertices.
  std::vector<Point3> v = kSeamPts;
  for (auto& p : v) p[1] *= 100.0;
  EXPECT_EQ(stitch_non_manifold_seams(v, kSeam), kSeam);
}

TEST(StitchSeams, RepeatedTrianglesPairOnlyWithOthers) {
  // The edge's four entries are two triangles each listed twice: pairs form
  // only across different opposite vertices; the vertices lie in no other
  // triangle, so the list comes back as it was.
  const std::vector<Tri> t = {{0, 1, 2}, {0, 1, 2}, {1, 0, 4}, {1, 0, 4}};
  EXPECT_EQ(stitch_non_manifold_seams(kSeamPts, t), t);
}

TEST(StitchSeams, BadInputFailsCleanly) {
  std::vector<Tri> t = kSeam;
  t[3] = {1, 0, 9};  // past the vertex list, on a four-triangle edge
  EXPECT_THROW(stitch_non_manifold_seams(kSeamPts, t), tw::InternalFailure);
  std::vector<Point3> v = kSeamPts;
  v[3][0] = std::numeric_limits<double>::quiet_NaN();  // NaN distances must be ranked
  EXPECT_THROW(stitch_non_manifold_seams(v, kSeam), tw::InternalFailure);
}
