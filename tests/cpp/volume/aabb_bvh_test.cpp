#include "volume/aabb_bvh.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "base/fail.hpp"
#include "volume/mesh_fixtures.hpp"

namespace {

using namespace tarnwick::volume::aabb_bvh;
using tw_test::IndexedMesh;

// The same hierarchy as one leaf holding every triangle: every query then
// tests every triangle, which is the brute-force answer.
TriangleBvh flat(const std::vector<Triangle>& tris) {
  TriangleBvh b;
  b.tris = tris;
  b.nodes.push_back(BvhNode::make_leaf(0, tris.size(), {-BIG, -BIG, -BIG}, {BIG, BIG, BIG}));
  return b;
}

std::size_t naive_leaves(std::size_t n) { return n <= 8 ? 1 : naive_leaves(n / 2) + naive_leaves(n - n / 2); }

// Degenerate "triangles" sitting at one point each: only their centroids matter.
std::vector<Triangle> dots(const std::vector<Point>& centres) {
  std::vector<Triangle> out;
  for (const Point& c : centres) out.push_back({c, c, c});
  return out;
}

double centroid(const Triangle& t, int k) { return (t[0][k] + t[1][k] + t[2][k]) / 3.0; }

TEST(TriangleBvh, ShapeFollowsTheHalvingRule) {
  for (std::size_t n = 0; n < 3000; ++n) ASSERT_EQ(leaf_count(n), naive_leaves(n)) << n;
  struct Case {
    std::size_t n;
    std::vector<std::size_t> leaf_sizes;  // in pre-order
  };
  const Case cases[] = {{0, {0}}, {8, {8}}, {9, {4, 5}}, {17, {8, 4, 5}}};
  for (const Case& c : cases) {
    std::vector<Point> centres;
    for (std::size_t i = 0; i < c.n; ++i) centres.push_back({double(i), double(i % 5), double(i % 3)});
    TriangleBvh b(dots(centres));
    std::vector<std::size_t> sizes;
    for (const BvhNode& node : b.nodes)
      if (node.is_leaf()) sizes.push_back(node.leaf.count);
    EXPECT_EQ(sizes, c.leaf_sizes) << c.n;
    EXPECT_EQ(b.nodes.size(), 2 * c.leaf_sizes.size() - 1) << c.n;
    EXPECT_EQ(b.nodes.capacity(), b.nodes.size()) << "grew during the build, n=" << c.n;
  }
  // 17 triangles: root, leaf 8, internal, leaf 4, leaf 5 in pre-order.
  std::vector<Point> centres;
  for (int i = 0; i < 17; ++i) centres.push_back({double(i), 0, 0});
  TriangleBvh b(dots(centres));
  ASSERT_EQ(b.nodes.size(), 5u);
  EXPECT_FALSE(b.nodes[0].is_leaf());
  EXPECT_EQ(b.nodes[0].internal.left, 1u);
  EXPECT_EQ(b.nodes[0].internal.right, 2u);
  EXPECT_EQ(b.nodes[2].internal.left, 3u);
  EXPECT_EQ(b.nodes[2].internal.right, 4u);
  EXPECT_EQ(b.nodes[3].leaf.first, 8u);
  EXPECT_EQ(b.nodes[4].leaf.first, 12u);
  EXPECT_EQ(b.nodes[0].bbox_min, (Point{0, 0, 0}));
  EXPECT_EQ(b.nodes[0].bbox_max, (Point{16, 0, 0}));
}

TEST(TriangleBvh, EmptyNodeBoxAndEmptyQueries) {
  TriangleBvh b(std::vector<Triangle>{});
  ASSERT_EQ(b.nodes.size(), 1u);
  EXPECT_EQ(b.nodes[0].bbox_min, (Point{BIG, BIG, BIG}));
  EXPECT_EQ(b.nodes[0].bbox_max, (Point{-BIG, -BIG, -BIG}));
  EXPECT_EQ(b.ray_intersection_count({0, 0, 0}, {1, 0, 0}), 0u);
  EXPECT_FALSE(b.segment_crosses_boundary({0, 0, 0}, {1, 1, 1}));
  EXPECT_FALSE(inside_by_ray_parity(b, {0, 0, 0}));
  Point best = {7, 8, 9};
  double d2 = BIG;
  b.nearest_recursive(0, {0, 0, 0}, best, d2);
  EXPECT_EQ(best, (Point{7, 8, 9}));
  EXPECT_EQ(d2, BIG);
}

TEST(TriangleBvh, SplitAxisTiesAndPartition) {
  // Nine centres with a permuted order on each axis, so the split axis shows
  // in which four land in the first leaf.
  const int py[9] = {5, 2, 8, 0, 7, 3, 6, 1, 4};
  const int pz[9] = {3, 7, 1, 8, 0, 5, 2, 6, 4};
  struct Case {
    double x_scale;
    int axis;
  };
  // Equal extents split on x; dy = dz > dx splits on y.
  for (const Case c : {Case{1.0, 0}, Case{0.5, 1}}) {
    std::vector<Point> centres;
    for (int i = 0; i < 9; ++i) centres.push_back({i * c.x_scale, double(py[i]), double(pz[i])});
    TriangleBvh b(dots(centres));
    ASSERT_EQ(b.nodes.size(), 3u);
    const BvhNode& l = b.nodes[1];
    const BvhNode& r = b.nodes[2];
    double lmax = -BIG, rmin = BIG;
    for (std::size_t i = l.leaf.first; i < l.leaf.first + l.leaf.count; ++i)
      lmax = std::max(lmax, centroid(b.tris[i], c.axis));
    for (std::size_t i = r.leaf.first; i < r.leaf.first + r.leaf.count; ++i)
      rmin = std::min(rmin, centroid(b.tris[i], c.axis));
    EXPECT_EQ(l.leaf.count, 4u);
    EXPECT_LT(lmax, rmin) << "axis " << c.axis;
    EXPECT_EQ(lmax, 3.0 * (c.axis == 0 ? c.x_scale : 1.0));
  }
}

TEST(TriangleBvh, NanTrianglesNeverHitAndNeverBreakTheBuild) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<Triangle> tris = tw_test::unit_cube().soup();
  const std::vector<Triangle> clean = tris;
  for (int i = 0; i < 30; ++i)
    tris.push_back({Point{nan, 0.5, 0.5}, Point{0.5, nan, 0.5}, Point{double(i), 0.5, nan}});
  TriangleBvh b(tris), c(clean);
  for (const Point& p : tw_test::random_points(300, {-0.5, -0.5, -0.5}, {1.5, 1.5, 1.5}, 3)) {
    EXPECT_EQ(inside_by_ray_parity(b, p), inside_by_ray_parity(c, p));
    for (const Point& r : PARITY_RAYS)
      EXPECT_EQ(b.ray_intersection_count(p, r), c.ray_intersection_count(p, r));
  }
  // A NaN query point hits nothing and finds no nearer point.
  EXPECT_EQ(b.ray_intersection_count({nan, 0.5, 0.5}, {1, 0, 0}), 0u);
  Point best = {1, 2, 3};
  double d2 = BIG;
  b.nearest_recursive(0, {nan, 0, 0}, best, d2);
  EXPECT_EQ(d2, BIG);
}

TEST(InsideByRayParity, UnitCube) {
  TriangleBvh b(tw_test::unit_cube().soup());
  for (const Point& r : PARITY_RAYS) EXPECT_EQ(b.ray_intersection_count({0.5, 0.5, 0.5}, r), 1u);
  EXPECT_TRUE(inside_by_ray_parity(b, {0.5, 0.5, 0.5}));
  for (const Point& p : {Point{-0.5, 0.5, 0.5}, Point{1.5, 0.3, 0.4}, Point{0.5, 0.5, 2.0},
                         Point{-3.0, -0.2, -0.1}}) {
    for (const Point& r : PARITY_RAYS) {
      std::size_t c = b.ray_intersection_count(p, r);
      EXPECT_TRUE(c == 0 || c == 2) << c;
    }
    EXPECT_FALSE(inside_by_ray_parity(b, p));
  }
}

TEST(InsideByRayParity, GrazingRayIsOutvoted) {
  // The cube's face x = 1 is split along z = 0.5 as well as on its diagonals,
  // so the first fixed ray from p meets that face exactly on a shared edge and
  // counts both triangles there; the other two rays still see one crossing.
  IndexedMesh m = tw_test::unit_cube();
  std::vector<Triangle> tris;
  for (const Triangle& t : m.soup()) {
    bool on_x1 = t[0][0] == 1 && t[1][0] == 1 && t[2][0] == 1;
    if (!on_x1) tris.push_back(t);
  }
  const Point a = {1, 0, 0}, b = {1, 1, 0}, c = {1, 1, 0.5}, d = {1, 0, 0.5}, e = {1, 1, 1},
              f = {1, 0, 1};
  tris.push_back({a, b, c});
  tris.push_back({a, c, d});
  tris.push_back({d, c, e});
  tris.push_back({d, e, f});
  TriangleBvh bvh(tris);
  const Point p = {0.5, 0.4383, 0.5 - 0.5 * 0.0567};
  ASSERT_EQ(p[2] + 0.5 * 0.0567, 0.5);
  EXPECT_EQ(bvh.ray_intersection_count(p, PARITY_RAYS[0]), 2u);
  EXPECT_EQ(bvh.ray_intersection_count(p, PARITY_RAYS[1]), 1u);
  EXPECT_EQ(bvh.ray_intersection_count(p, PARITY_RAYS[2]), 1u);
  EXPECT_TRUE(inside_by_ray_parity(bvh, p));
}

TEST(TriangleBvh, RayEdgeCases) {
  TriangleBvh b(tw_test::unit_cube().soup());
  // From a point on the face x = 0 along +x: that face is at t = 0 and does not count.
  EXPECT_EQ(b.ray_intersection_count({0, 0.3, 0.6}, {1, 0, 0}), 1u);
  // A ray running in the triangle's own plane is parallel to it: never a hit.
  Triangle t = {Point{0, 0, 0}, Point{1, 0, 0}, Point{0, 1, 0}};
  TriangleBvh one(std::vector<Triangle>{t});
  EXPECT_EQ(one.ray_intersection_count({-1, 0.2, 0}, {1, 0, 0}), 0u);
  EXPECT_EQ(one.ray_intersection_count({0.2, 0.2, -1}, {0, 0, 1}), 1u);
  EXPECT_EQ(one.ray_intersection_count({0.2, 0.2, 1}, {0, 0, 1}), 0u);  // behind the origin
  EXPECT_EQ(one.ray_intersection_count({0.2, 0.2, 0}, {0, 0, 1}), 0u);  // on the triangle
  // Corners and edges are inclusive.
  EXPECT_EQ(one.ray_intersection_count({-1, -1, -1}, {1, 1, 1}), 1u);
  EXPECT_EQ(one.ray_intersection_count({0.5, 0.5, -1}, {0, 0, 1}), 1u);
  // Zero-area triangles are never hit.
  TriangleBvh deg(std::vector<Triangle>{{Point{0, 0, 0}, Point{1, 0, 0}, Point{2, 0, 0}}});
  EXPECT_EQ(deg.ray_intersection_count({1, 0, -1}, {0, 0, 1}), 0u);
}

TEST(TriangleBvh, SegmentCrossing) {
  TriangleBvh b(tw_test::unit_cube().soup());
  EXPECT_FALSE(b.segment_crosses_boundary({0.5, 0.5, 0.5}, {0.5, 0.5, 0.5}));
  EXPECT_FALSE(b.segment_crosses_boundary({0.5, 0.5, 0.5}, {0.5, 0.5, 0.5 + 1e-15}));
  EXPECT_TRUE(b.segment_crosses_boundary({0.5, 0.5, 0.5}, {2.0, 0.6, 0.4}));
  EXPECT_TRUE(b.segment_crosses_boundary({-1.0, 0.5, 0.5}, {0.5, 0.5, 0.5}));
  EXPECT_FALSE(b.segment_crosses_boundary({0.2, 0.2, 0.2}, {0.8, 0.7, 0.6}));
  EXPECT_FALSE(b.segment_crosses_boundary({-1.0, 0.5, 0.5}, {-2.0, 0.4, 0.5}));
  // Through the whole cube: two crossings, even.
  EXPECT_FALSE(b.segment_crosses_boundary({-1.0, 0.5, 0.5}, {2.0, 0.5, 0.5}));
  // Starting on the surface: that hit sits at t = 0, within 1e-6 of the end.
  EXPECT_FALSE(b.segment_crosses_boundary({0.0, 0.5, 0.5}, {0.5, 0.5, 0.5}));
  // The jitter is absolute: a segment of 0.5 ending on the face x = 1 is tilted
  // so that two of the three rays meet that face before their end.
  EXPECT_TRUE(b.segment_crosses_boundary({0.5, 0.5, 0.5}, {1.0, 0.5, 0.5}));
}

TEST(TriangleBvh, NearestPoint) {
  TriangleBvh b(tw_test::unit_cube().soup());
  auto nearest = [&](Point q) {
    Point best = q;
    double d2 = BIG;
    b.nearest_recursive(0, q, best, d2);
    return std::pair{best, d2};
  };
  auto [on, d_on] = nearest({1.0, 0.25, 0.75});
  EXPECT_EQ(d_on, 0.0);
  EXPECT_EQ(on, (Point{1.0, 0.25, 0.75}));
  auto [corner, d_corner] = nearest({2, 3, -1});
  EXPECT_EQ(corner, (Point{1, 1, 0}));
  EXPECT_EQ(d_corner, 1.0 + 4.0 + 1.0);
  auto [inner, d_inner] = nearest({0.5, 0.5, 0.9});
  EXPECT_NEAR(d_inner, 0.01, 1e-15);
  EXPECT_NEAR(inner[2], 1.0, 1e-15);
  // Strict improvement only: a start distance equal to the true one keeps the start point.
  Point keep = {42, 42, 42};
  double d2 = 1.0;
  b.nearest_recursive(0, {2, 0.5, 0.5}, keep, d2);
  EXPECT_EQ(keep, (Point{42, 42, 42}));
  EXPECT_EQ(d2, 1.0);
}

TEST(TriangleBvh, BadNodeIndexIsAnInternalFailure) {
  TriangleBvh b(tw_test::unit_cube().soup());
  Point best = {0, 0, 0};
  double d2 = BIG;
  EXPECT_THROW(b.nearest_recursive(99, {0, 0, 0}, best, d2), tw::InternalFailure);
  TriangleBvh broken = b;
  broken.nodes[0] = BvhNode::make_leaf(10, 5, {-BIG, -BIG, -BIG}, {BIG, BIG, BIG});
  EXPECT_THROW(broken.ray_intersection_count({0, 0, 0}, {1, 0, 0}), tw::InternalFailure);
  // A child past the nodes, met by a ray and by a nearest-point query.
  TriangleBvh dangling = b;
  ASSERT_FALSE(dangling.nodes[0].is_leaf());
  dangling.nodes[0].internal.right = dangling.nodes.size();
  EXPECT_THROW(dangling.ray_intersection_count({0.5, 0.5, 0.5}, {1, 0, 0}), tw::InternalFailure);
  EXPECT_THROW(dangling.nearest_recursive(0, {0.5, 0.5, 0.5}, best, d2), tw::InternalFailure);
  std::vector<BvhNode> nodes;
  std::vector<Triangle> tris(5);
  EXPECT_THROW(build_recursive(nodes, tris, 2, 9), tw::InternalFailure);
}

struct Answers {
  std::vector<std::size_t> counts;
  std::vector<bool> inside, crosses;
  std::vector<double> d2;
  bool operator==(const Answers&) const = default;
};

Answers answer_all(const TriangleBvh& b, const std::vector<Point>& pts) {
  Answers a;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    const Point& p = pts[i];
    for (const Point& r : PARITY_RAYS) a.counts.push_back(b.ray_intersection_count(p, r));
    a.inside.push_back(inside_by_ray_parity(b, p));
    a.crosses.push_back(b.segment_crosses_boundary(p, pts[(i * 7 + 3) % pts.size()]));
    Point best = p;
    double d2 = BIG;
    b.nearest_recursive(0, p, best, d2);
    a.d2.push_back(d2);
  }
  return a;
}

TEST(TriangleBvh, EqualsBruteForceOnRandomClosedMeshes) {
  for (unsigned seed = 1; seed <= 4; ++seed) {
    IndexedMesh m = tw_test::bumpy_sphere(int(seed % 3) + 2, 0.2, seed);
    const std::vector<Triangle> tris = m.soup();
    TriangleBvh tree(tris);
    const TriangleBvh brute = flat(tris);
    const auto pts = tw_test::random_points(400, {-1.4, -1.4, -1.4}, {1.4, 1.4, 1.4}, seed);
    const Answers a = answer_all(tree, pts);
    EXPECT_EQ(a, answer_all(brute, pts)) << "seed " << seed;
    // Star-shaped around the origin: points well inside or well outside are known.
    EXPECT_TRUE(inside_by_ray_parity(tree, {0.01, 0.02, -0.03}));
    EXPECT_FALSE(inside_by_ray_parity(tree, {1.3, 1.3, 1.3}));
  }
}

TEST(TriangleBvh, ConcurrentQueriesEqualSequential) {
  IndexedMesh m = tw_test::bumpy_sphere(4, 0.15, 9);
  TriangleBvh tree(m.soup());
  const auto pts = tw_test::random_points(2000, {-1.3, -1.3, -1.3}, {1.3, 1.3, 1.3}, 11);
  const Answers seq = answer_all(tree, pts);
  std::vector<Answers> par(8);
  std::vector<std::thread> threads;
  for (auto& out : par) threads.emplace_back([&] { out = answer_all(tree, pts); });
  for (auto& t : threads) t.join();
  for (const Answers& a : par) EXPECT_EQ(a, seq);
}

}  // namespace
