#include "mesh3d/split.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>

#include "base/fail.hpp"
#include "surface_fixture.hpp"

using namespace tarnwick;
using namespace tarnwick::mesh3d;
using fixtures::volume;

namespace {

// A flat patch whose only free vertices are 3 and 8 (every other vertex lies
// on the open rim); the interior edge (3, 8) has length 2 and lies in the
// triangles (3, 8, 5) at index 0 and (8, 3, 6) at index 4. Vertex 7 is unused.
struct Patch {
  std::vector<Point3> v = {{-2, 1, 0}, {-2, -1, 0}, {2, -1, 0}, {-1, 0, 0}, {2, 1, 0},
                           {0, 1, 0},  {0, -1, 0},  {5, 5, 5},  {1, 0, 0}};
  std::vector<Tri> t = {{3, 8, 5}, {3, 5, 0}, {3, 0, 1}, {3, 1, 6},
                        {8, 3, 6}, {8, 6, 2}, {8, 2, 4}, {8, 4, 5}};
  std::vector<double> h = {1, 1, 1, 1.2, 1, 1, 1, 1, 1.6};
};

// Every directed side at most once and every undirected side exactly twice.
void expect_closed_and_oriented(const std::vector<Tri>& t) {
  std::map<std::pair<std::size_t, std::size_t>, int> directed;
  for (const Tri& x : t)
    for (int k = 0; k < 3; ++k) ++directed[{x[k], x[(k + 1) % 3]}];
  for (const auto& [e, n] : directed) {
    EXPECT_EQ(n, 1) << e.first << "->" << e.second;
    EXPECT_EQ(directed.count({e.second, e.first}), 1u) << e.first << "-" << e.second;
  }
}

}  // namespace

TEST(Mesh3dSplit, SplitsInteriorEdgeKeepingOrientation) {
  Patch p;
  split_long_edges_3d(p.v, p.t, p.h, 0, 1.4);
  // Slot 4 is refilled from the end, then slot 0; the four children follow.
  EXPECT_EQ(p.t, (std::vector<Tri>{{8, 2, 4}, {3, 5, 0}, {3, 0, 1}, {3, 1, 6}, {8, 4, 5}, {8, 6, 2},
                                   {3, 9, 5}, {9, 8, 5}, {8, 9, 6}, {9, 3, 6}}));
  ASSERT_EQ(p.v.size(), 10u);
  EXPECT_EQ(p.v[9], (Point3{0, 0, 0}));
  ASSERT_EQ(p.h.size(), 10u);
  EXPECT_EQ(p.h[9], 1.4);
}

TEST(Mesh3dSplit, LeavesMeshAlone) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::size_t locked_below = 0;
    double h3 = 1.2;          // target length at vertex 3
    Point3 p5 = {0, 1, 0};    // apex of the first triangle on (3, 8)
  };
  const std::vector<Case> cases = {
      {"short enough", 0, 1.3},                 // limit (1.3 + 1.6) / 2 * 1.4 = 2.03
      {"end locked by index", 4},               // 3 < 4
      {"end locked by index, high", 9},
      {"NaN target length", 0, nan},
      {"child would be a sliver", 0, 1.2, {0, 0.02, 0}},
      {"child quality just under 0.05", 0, 1.2, {0, 0.028, 0}},
      {"parent is flat", 0, 1.2, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Patch p;
    p.h[3] = c.h3;
    p.v[5] = c.p5;
    const Patch before = p;
    split_long_edges_3d(p.v, p.t, p.h, c.locked_below, 1.4);
    EXPECT_EQ(p.v, before.v);
    EXPECT_EQ(p.t, before.t);
    ASSERT_EQ(p.h.size(), before.h.size());
    for (std::size_t i = 0; i < p.h.size(); ++i)
      EXPECT_EQ(std::bit_cast<std::uint64_t>(p.h[i]), std::bit_cast<std::uint64_t>(before.h[i]));
  }
  // Just over the quality floor the same edge splits.
  {
    Patch p;
    p.v[5] = {0, 0.03, 0};
    split_long_edges_3d(p.v, p.t, p.h, 0, 1.4);
    EXPECT_EQ(p.v.size(), 10u);
  }
  // Open edges are never split, however long (every edge here is open).
  std::vector<Point3> v = {{0, 0, 0}, {10, 0, 0}, {0, 10, 0}};
  std::vector<Tri> t = {{0, 1, 2}};
  std::vector<double> h = {1, 1, 1};
  split_long_edges_3d(v, t, h, 0, 1.4);
  EXPECT_EQ(v.size(), 3u);
  EXPECT_EQ(t.size(), 1u);
}

TEST(Mesh3dSplit, OnlyEdgesLongerThanTheLimitSplit) {
  // (3, 8) has length 2; with factor 1 and target lengths 2 its limit is
  // exactly 2, which is not longer.
  for (const auto& [h, split] : {std::pair{2.0, false}, std::pair{1.999, true}}) {
    Patch p;
    p.h[3] = p.h[8] = h;
    split_long_edges_3d(p.v, p.t, p.h, 0, 1.0);
    EXPECT_EQ(p.v.size(), split ? 10u : 9u) << h;
  }
}

TEST(Mesh3dSplit, PassesOverEdgeWithMoreThanTwoTriangles) {
  // Two opposite fins on (3, 8) give it four triangles; the shorter (3, 7) is
  // split instead, in the same call.
  Patch p;
  p.v[7] = {0, 0, 1.5};
  p.h[7] = 1.0;
  p.t.push_back({3, 8, 7});
  p.t.push_back({8, 3, 7});
  split_long_edges_3d(p.v, p.t, p.h, 0, 1.4);
  ASSERT_EQ(p.v.size(), 10u);
  EXPECT_EQ(p.v[9], (Point3{-0.5, 0, 0.75}));
  EXPECT_EQ(p.h[9], 1.1);
  std::size_t on_38 = 0;
  for (const Tri& x : p.t)
    for (int k = 0; k < 3; ++k)
      if (edge_key(x[k], x[(k + 1) % 3]) == EdgeKey{3, 8}) ++on_38;
  EXPECT_EQ(on_38, 4u);
  EXPECT_EQ(p.t.size(), 12u);
}

TEST(Mesh3dSplit, AtMostTwentySplitsLongestFirst) {
  // Octahedron: all twelve edges equally long, the smallest key is (0, 2).
  std::vector<Point3> v = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  std::vector<Tri> t = {{0, 2, 4}, {2, 1, 4}, {1, 3, 4}, {3, 0, 4},
                        {2, 0, 5}, {1, 2, 5}, {3, 1, 5}, {0, 3, 5}};
  std::vector<double> h(6, 0.01);
  const double vol = volume(v, t);
  split_long_edges_3d(v, t, h, 0, 1.4);
  EXPECT_EQ(v.size(), 26u);
  EXPECT_EQ(t.size(), 48u);
  EXPECT_EQ(h.size(), 26u);
  EXPECT_EQ(v[6], (Point3{0.5, 0.5, 0}));
  expect_closed_and_oriented(t);
  EXPECT_NEAR(volume(v, t), vol, 1e-12);
  // A second call goes on where the first stopped.
  split_long_edges_3d(v, t, h, 0, 1.4);
  EXPECT_EQ(v.size(), 46u);
}

TEST(Mesh3dSplit, BadInputFails) {
  Patch p;
  p.t.push_back({3, 8, 9});
  EXPECT_THROW(split_long_edges_3d(p.v, p.t, p.h, 0, 1.4), InternalFailure);
  Patch q;
  q.h.pop_back();
  EXPECT_THROW(split_long_edges_3d(q.v, q.t, q.h, 0, 1.4), InternalFailure);
}
