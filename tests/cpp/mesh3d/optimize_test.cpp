#include "mesh3d/optimize.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "base/fail.hpp"
#include "surface_fixture.hpp"

using namespace tarnwick;
using namespace tarnwick::mesh3d;
using fixtures::volume;

namespace {

// A flat patch with the two free vertices 4 and 6 (0.1 apart) inside an open
// rim; vertex 8 is unused.
Mesh3DOptInput patch(double h = 2.0) {
  Mesh3DOptInput in;
  in.vertices = {{-2, 1, 0}, {-2, -1, 0}, {2, -1, 0},  {2, 1, 0}, {-0.05, 0, 0},
                 {0, 1, 0},  {0.05, 0, 0}, {0, -1, 0}, {9, 9, 9}};
  in.triangles = {{4, 6, 5}, {4, 5, 0}, {4, 0, 1}, {4, 1, 7},
                  {6, 4, 7}, {6, 7, 2}, {6, 2, 3}, {6, 3, 5}};
  in.target_h.assign(in.vertices.size(), h);
  return in;
}

// A closed "pillow": an n x n grid of parallelograms on top (z = 1 inside)
// and a copy below (z = -1 inside) sharing the rim. Each top cell is cut
// along its long diagonal, so swapping it raises the quality.
Mesh3DOptInput pillow(std::size_t n) {
  Mesh3DOptInput in;
  std::map<std::pair<std::size_t, std::size_t>, std::size_t> top, bottom;
  auto vertex = [&](std::size_t i, std::size_t j, bool lower) {
    const bool rim = i == 0 || j == 0 || i == n || j == n;
    auto& ids = (lower && !rim) ? bottom : top;
    auto [it, fresh] = ids.try_emplace({i, j}, in.vertices.size());
    if (fresh)
      in.vertices.push_back({double(i) + 0.8 * double(j), double(j), rim ? 0.0 : (lower ? -1.0 : 1.0)});
    return it->second;
  };
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = 0; i < n; ++i) {
      for (bool lower : {false, true}) {
        const std::size_t a = vertex(i, j, lower), b = vertex(i + 1, j, lower),
                          c = vertex(i + 1, j + 1, lower), d = vertex(i, j + 1, lower);
        // The long diagonal a-c, except in the two corner cells where it
        // would join two rim vertices (top and bottom would coincide there).
        const bool corner = (i == n - 1 && j == 0) || (i == 0 && j == n - 1);
        std::array<Tri, 2> cell = corner ? std::array<Tri, 2>{Tri{a, b, d}, Tri{b, c, d}}
                                         : std::array<Tri, 2>{Tri{a, b, c}, Tri{a, c, d}};
        for (Tri x : cell) {
          if (lower) std::swap(x[1], x[2]);
          in.triangles.push_back(x);
        }
      }
    }
  in.target_h.assign(in.vertices.size(), 1.0);
  return in;
}

// Indices in range, distinct corners, every directed side at most once.
void expect_valid(const std::vector<Point3>& v, const std::vector<Tri>& t) {
  std::set<std::pair<std::size_t, std::size_t>> directed;
  for (const Tri& x : t) {
    for (std::size_t c : x) ASSERT_LT(c, v.size());
    EXPECT_TRUE(x[0] != x[1] && x[1] != x[2] && x[0] != x[2]);
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(directed.insert({x[k], x[(k + 1) % 3]}).second);
  }
}

// Edge keys of `b` that `a` does not have.
std::size_t new_edges(const std::vector<Tri>& a, const std::vector<Tri>& b) {
  std::set<EdgeKey> old;
  for (const Tri& x : a)
    for (int k = 0; k < 3; ++k) old.insert(edge_key(x[k], x[(k + 1) % 3]));
  std::set<EdgeKey> fresh;
  for (const Tri& x : b)
    for (int k = 0; k < 3; ++k)
      if (!old.contains(edge_key(x[k], x[(k + 1) % 3]))) fresh.insert(edge_key(x[k], x[(k + 1) % 3]));
  return fresh.size();
}

}  // namespace

TEST(Mesh3dOptimize, SmallOrNoPassesComeBackAsGiven) {
  struct Case {
    const char* name;
    std::vector<Tri> tris;
    std::size_t passes;
  };
  const std::vector<Case> cases = {
      {"three triangles", {{0, 1, 2}, {0, 2, 3}, {3, 2, 4}}, 3},
      {"no passes", {{0, 1, 2}, {0, 2, 3}, {3, 2, 4}, {1, 4, 2}}, 0},
      // Not looked at, so not checked either.
      {"out of range, too few", {{0, 1, 99}}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mesh3DOptInput in;
    in.vertices = {{0, 0, 0}, {1e-3, 0, 0}, {0, 1e-3, 0}, {1, 1, 1}, {7, 7, 7}, {8, 8, 8}};
    in.target_h.assign(in.vertices.size(), 1.0);
    in.triangles = c.tris;
    in.passes = c.passes;
    const auto [v, t] = optimize_mesh_3d(in);
    EXPECT_EQ(v, in.vertices);
    EXPECT_EQ(t, in.triangles);
  }
}

TEST(Mesh3dOptimize, CollapsesShortEdgeAndCompacts) {
  const auto [v, t] = optimize_mesh_3d(patch());
  // 6 merged into 4 at the midpoint; 6 and the unused 8 dropped, 7 moves to 6.
  EXPECT_EQ(v, (std::vector<Point3>{{-2, 1, 0}, {-2, -1, 0}, {2, -1, 0}, {2, 1, 0}, {0, 0, 0},
                                    {0, 1, 0}, {0, -1, 0}}));
  EXPECT_EQ(t, (std::vector<Tri>{{4, 5, 0}, {4, 0, 1}, {4, 1, 6}, {4, 6, 2}, {4, 2, 3}, {4, 3, 5}}));
}

TEST(Mesh3dOptimize, RefusedCollapses) {
  struct Case {
    const char* name;
    double h;
    std::map<std::size_t, Point3> moved;
  };
  const std::vector<Case> cases = {
      // |M - P(0)| = sqrt(5) > 1.5 * 1.4
      {"ring side too long", 1.4, {}},
      // (4, 5, 0) nearly flat once 4 sits at the midpoint
      {"sliver", 2.5, {{0, {-0.02, 3, 0}}}},
      // its quality just under 0.05 (0.0492)
      {"near-sliver", 2.5, {{0, {-0.2, 3, 0}}}},
      // (4, 1, 7) turns over when 4 moves from (-0.5, 0) to (0, 0)
      {"fold", 4.0, {{4, {-0.5, 0, 0}}, {6, {0.5, 0, 0}}, {7, {-0.25, -0.1, 0}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mesh3DOptInput in = patch(c.h);
    for (const auto& [i, p] : c.moved) in.vertices[i] = p;
    in.passes = 1;
    const auto [v, t] = optimize_mesh_3d(in);
    EXPECT_EQ(v.size(), 8u);  // only the unused vertex is gone
    EXPECT_EQ(t.size(), 8u);
  }
}

TEST(Mesh3dOptimize, CollapseLimitIsInclusive) {
  // Free vertices 4 and 6 exactly 1 apart, target length 2: with ratio 0.5
  // the limit is exactly the edge's length, which still makes a candidate.
  for (const auto& [ratio, collapsed] : {std::pair{0.5, true}, std::pair{0.4999999, false}}) {
    Mesh3DOptInput in = patch(2.0);
    in.vertices[4] = {-0.5, 0, 0};
    in.vertices[6] = {0.5, 0, 0};
    in.collapse_ratio = ratio;
    in.passes = 1;
    const auto [v, t] = optimize_mesh_3d(in);
    EXPECT_EQ(v.size(), collapsed ? 7u : 8u) << ratio;
  }
}

TEST(Mesh3dOptimize, CollapseJustOverTheQualityFloor) {
  // The near-sliver of RefusedCollapses with quality 0.0516: accepted.
  Mesh3DOptInput in = patch(2.5);
  in.vertices[0] = {-0.21, 3, 0};
  in.passes = 1;
  const auto [v, t] = optimize_mesh_3d(in);
  EXPECT_EQ(v.size(), 7u);
  EXPECT_EQ(t.size(), 6u);
}

TEST(Mesh3dOptimize, ClosedTetrahedronCollapsesAway) {
  Mesh3DOptInput in;
  in.vertices = {{1, 1, 1}, {1, -1, -1}, {-1, 1, -1}, {-1, -1, 1}};
  in.triangles = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};
  in.target_h.assign(4, 20.0);
  const auto [v, t] = optimize_mesh_3d(in);
  EXPECT_TRUE(t.empty());
  // (0, 1) merged first, then (2, 3), the only edge left with two untouched ends.
  EXPECT_EQ(v, (std::vector<Point3>{{1, 0, 0}, {1, -1, -1}, {-1, 0, 0}, {-1, -1, 1}}));
}

TEST(Mesh3dOptimize, LockedVerticesStay) {
  // Vertex 4 locked by index: no collapse, only 6 is smoothed.
  Mesh3DOptInput in = patch();
  in.num_boundary_vertices = 5;
  const auto [v, t] = optimize_mesh_3d(in);
  ASSERT_EQ(v.size(), 8u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(v[i], in.vertices[i]);
  EXPECT_NE(v[6], in.vertices[6]);
  EXPECT_EQ(t, std::vector<Tri>(in.triangles.begin(), in.triangles.end()));
}

TEST(Mesh3dOptimize, SmoothingMovesToTheRingMeanUnlessTheSmallestAngleSharpens) {
  // With target length 0.2 nothing splits, collapses or swaps in the patch;
  // its free vertices 4 and 6 are neighbours. The patch is flat, so keeping
  // to the surface changes no move: the first sweep moves 4 to the mean of
  // its ring and then 6 to the mean of its ring, which already holds the new
  // 4, and both moves widen the smallest angle at the vertex. In the next
  // sweeps the mean would narrow the smallest angle at 4 (its sine from
  // 0.637 to 0.601), so 4 stays, and 6's ring no longer changes.
  Mesh3DOptInput in = patch(0.2);
  in.passes = 1;
  std::vector<Point3> p = in.vertices;
  const std::vector<std::size_t> ring4 = {0, 1, 5, 6, 7}, ring6 = {2, 3, 4, 5, 7};
  auto mean = [&](const std::vector<std::size_t>& ring) {
    Point3 m = {0, 0, 0};
    for (std::size_t u : ring)
      for (int k = 0; k < 3; ++k) m[k] += p[u][k] / 5.0;
    return m;
  };
  p[4] = mean(ring4);
  p[6] = mean(ring6);
  const auto [v, t] = optimize_mesh_3d(in);
  ASSERT_EQ(t, in.triangles);
  for (std::size_t i : {4u, 6u})
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(v[i][k], p[i][k], 1e-12) << i;
  EXPECT_GT(std::fabs(mean(ring4)[0] - p[4][0]), 1e-3);  // the refused move was a real one
}

TEST(Mesh3dOptimize, LockCountAppliesToCompactedIndices) {
  // The patch with its unused vertex moved to the front: after the first
  // compaction everything moves down by one, and the lock count then covers
  // the free vertex at (-0.05, 0, 0) as well.
  Mesh3DOptInput base = patch(0.2);  // no collapse, no split in the first pass
  base.passes = 1;
  Mesh3DOptInput in = base;
  in.vertices.insert(in.vertices.begin(), in.vertices.back());
  in.vertices.pop_back();
  for (Tri& t : in.triangles)
    for (std::size_t& c : t) ++c;
  for (std::size_t locked : {4u, 5u}) {
    SCOPED_TRACE(locked);
    in.num_boundary_vertices = locked;
    const auto [v, t] = optimize_mesh_3d(in);
    ASSERT_EQ(v.size(), 8u);
    EXPECT_EQ(t, base.triangles);
    EXPECT_EQ(v[4] == base.vertices[4], locked == 5);
  }
}

TEST(Mesh3dOptimize, SwapNeedsLowerTriangleRunningBackwards) {
  // A rhombus on top of a pyramid: the diagonal (0, 1) is the long one.
  auto make = [](bool backwards) {
    Mesh3DOptInput in;
    in.vertices = {{-2, 0, 0}, {2, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, -1}};
    if (backwards)
      in.triangles = {{1, 0, 3}, {0, 1, 2}};
    else
      in.triangles = {{0, 1, 2}, {1, 0, 3}};
    in.triangles.insert(in.triangles.end(), {{3, 0, 4}, {1, 3, 4}, {2, 1, 4}, {0, 2, 4}});
    in.target_h.assign(5, 1.0);
    in.num_boundary_vertices = 5;  // nothing moves, splits or merges
    in.passes = 1;
    return in;
  };
  {
    const Mesh3DOptInput in = make(true);
    const auto [v, t] = optimize_mesh_3d(in);
    EXPECT_EQ(v, in.vertices);
    EXPECT_EQ(t[0], (Tri{0, 3, 2}));
    EXPECT_EQ(t[1], (Tri{1, 2, 3}));
    expect_valid(v, t);
    EXPECT_NEAR(volume(v, t), volume(in.vertices, in.triangles), 1e-12);
  }
  {
    const Mesh3DOptInput in = make(false);
    const auto [v, t] = optimize_mesh_3d(in);
    EXPECT_EQ(t[0], in.triangles[0]);
    EXPECT_EQ(t[1], in.triangles[1]);
  }
  // Opened up (no pyramid below), c and d are open-edge vertices: no swap.
  Mesh3DOptInput open;
  open.vertices = {{-2, 0, 0}, {2, 0, 0}, {0, 1, 0}, {0, -1, 0},
                   {-2, 0, 5}, {2, 0, 5}, {0, 1, 5}, {0, -1, 5}};
  open.triangles = {{1, 0, 3}, {0, 1, 2}, {5, 4, 7}, {4, 5, 6}};
  open.target_h.assign(8, 1.0);
  const auto [v, t] = optimize_mesh_3d(open);
  EXPECT_EQ(v, open.vertices);
  EXPECT_EQ(t, open.triangles);
}

TEST(Mesh3dOptimize, SwapNeedsOnePercentGainAndOneClosedCorner) {
  // The rhombus of SwapNeedsLowerTriangleRunningBackwards with half-width w:
  // the swap raises the smaller quality by the factor (6w^2 + 2) / (2w^2 + 6).
  auto swapped = [](double w, bool open_c) {
    Mesh3DOptInput in;
    in.vertices = {{-w, 0, 0}, {w, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, -1}};
    in.triangles = {{1, 0, 3}, {0, 1, 2}, {3, 0, 4}, {1, 3, 4}, {0, 2, 4}};
    // Without (2, 1, 4) the corner 2 is on an open edge; 3 is not.
    if (!open_c) in.triangles.push_back({2, 1, 4});
    in.target_h.assign(5, 1.0);
    in.num_boundary_vertices = 5;
    in.passes = 1;
    const auto [v, t] = optimize_mesh_3d(in);
    return t[0] == Tri{0, 3, 2} && t[1] == Tri{1, 2, 3};
  };
  EXPECT_FALSE(swapped(1.005, false));  // 0.5 % better
  EXPECT_TRUE(swapped(1.015, false));   // 1.5 % better
  EXPECT_TRUE(swapped(2.0, true));      // only one of the new diagonal's ends is open
}

// A swap keeps the surface: the edge (0, 1) between two triangles that meet
// along it at angle `between` (their normals turn by 180 - between degrees)
// is swapped on a gentle bend, but not across a box-like crease, although
// there too both new triangles face the old ones' way and the smaller
// quality rises. A quad folded so far over that the other winding passes
// those tests would turn both new triangles inside out: also refused.
TEST(Mesh3dOptimize, SwapKeepsTheSurfaceAndItsWinding) {
  auto swapped = [](const Mesh3DOptInput& in) {
    const auto [v, t] = optimize_mesh_3d(in);
    expect_valid(v, t);
    return t != in.triangles;
  };
  auto bent = [](double between) {
    const double pi = 3.141592653589793;
    Mesh3DOptInput in;
    const Point3 c = {0, 1, 0}, d = {0, std::cos(between * pi / 180), std::sin(between * pi / 180)};
    in.vertices = {{-1, 0, 0}, {1, 0, 0}, d, c, {0, -(c[1] + d[1]) * 0.8, -(c[2] + d[2]) * 0.8}};
    in.triangles = {{1, 0, 3}, {0, 1, 2}, {3, 0, 4}, {1, 3, 4}, {2, 1, 4}, {0, 2, 4}};
    in.target_h.assign(5, 1.0);
    in.num_boundary_vertices = 5;
    in.passes = 1;
    return in;
  };
  EXPECT_TRUE(swapped(bent(150.0)));
  EXPECT_FALSE(swapped(bent(90.0)));
  EXPECT_FALSE(swapped(bent(120.0)));

  Mesh3DOptInput folded;
  folded.vertices = {{-1, 0, 0}, {1, 0, 0}, {0.3, 0.4, 1.8}, {-1.7, 0, 1}, {0, 0, -1.5}};
  // The lower triangle runs from a to b: (a, c, d) and (b, d, c) would be
  // wound against their neighbours, yet each faces within 90 degrees of the
  // triangle it replaces and the smaller quality rises by half.
  folded.triangles = {{0, 1, 2}, {1, 0, 3}, {3, 0, 4}, {1, 3, 4}, {2, 1, 4}, {0, 2, 4}};
  folded.target_h.assign(5, 1.0);
  folded.num_boundary_vertices = 5;
  folded.passes = 1;
  EXPECT_FALSE(swapped(folded));
}

TEST(Mesh3dOptimize, AtMostFiveSwapsPerPass) {
  Mesh3DOptInput in = pillow(4);
  expect_valid(in.vertices, in.triangles);
  in.num_boundary_vertices = in.vertices.size();
  in.passes = 1;
  // Each swap trades one diagonal for a new one.
  const auto one = optimize_mesh_3d(in);
  EXPECT_EQ(one.first, in.vertices);
  EXPECT_EQ(one.second.size(), in.triangles.size());
  EXPECT_GT(new_edges(in.triangles, one.second), 0u);
  EXPECT_LE(new_edges(in.triangles, one.second), 5u);
  expect_valid(one.first, one.second);
  in.passes = 2;
  const auto two = optimize_mesh_3d(in);
  EXPECT_GT(new_edges(in.triangles, two.second), 5u);
  EXPECT_LE(new_edges(in.triangles, two.second), 10u);
  expect_valid(two.first, two.second);
}

TEST(Mesh3dOptimize, ClosedSurfaceDeterministic) {
  Mesh3DOptInput in = pillow(6);
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> h(0.3, 1.5);
  for (double& x : in.target_h) x = h(rng);
  const auto a = optimize_mesh_3d(in);
  const auto b = optimize_mesh_3d(in);
  EXPECT_EQ(a, b);
  EXPECT_NE(a.second.size(), in.triangles.size());
  // Collapses keep to the link condition, so the surface stays closed and
  // manifold: every side once in each direction, no triangle twice.
  expect_valid(a.first, a.second);
  std::map<EdgeKey, int> uses;
  std::set<std::array<std::size_t, 3>> sorted_tris;
  for (const Tri& x : a.second) {
    for (int k = 0; k < 3; ++k) ++uses[edge_key(x[k], x[(k + 1) % 3])];
    std::array<std::size_t, 3> s = x;
    std::sort(s.begin(), s.end());
    EXPECT_TRUE(sorted_tris.insert(s).second);
  }
  for (const auto& [e, n] : uses) EXPECT_EQ(n, 2) << e.first << "-" << e.second;
}

TEST(Mesh3dOptimize, CollapseKeepsToTheLinkCondition) {
  // Coarse targets on pillows of several sizes and thicknesses: without the
  // link test, collapses across the thin rim lay sides on top of each other.
  for (std::size_t n : {3u, 4u, 6u})
    for (double thickness : {1.0, 0.2, 0.05})
      for (double h : {0.6, 1.0, 2.0}) {
        SCOPED_TRACE(testing::Message() << "n " << n << " thickness " << thickness << " h " << h);
        Mesh3DOptInput in = pillow(n);
        for (Point3& p : in.vertices) p[2] *= thickness;
        in.target_h.assign(in.vertices.size(), h);
        const auto [v, t] = optimize_mesh_3d(in);
        std::map<EdgeKey, int> uses;
        for (const Tri& x : t)
          for (int k = 0; k < 3; ++k) ++uses[edge_key(x[k], x[(k + 1) % 3])];
        for (const auto& [e, count] : uses) EXPECT_EQ(count, 2) << e.first << "-" << e.second;
      }
}

TEST(Mesh3dOptimize, OpenRimAndLockedVerticesKeepTheirCoordinates) {
  // A jittered open grid with fine target lengths on one side and coarse on
  // the other, so every phase has work.
  const std::size_t n = 8;
  Mesh3DOptInput in;
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> jitter(-0.2, 0.2);
  for (std::size_t j = 0; j <= n; ++j)
    for (std::size_t i = 0; i <= n; ++i) {
      const bool rim = i == 0 || j == 0 || i == n || j == n;
      in.vertices.push_back({double(i) + (rim ? 0 : jitter(rng)), double(j) + (rim ? 0 : jitter(rng)),
                             0.1 * std::sin(double(i + 2 * j))});
      in.target_h.push_back(i < n / 2 ? 0.4 : 3.0);
    }
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t a = j * (n + 1) + i, b = a + 1, c = a + n + 2, d = a + n + 1;
      in.triangles.push_back({a, b, c});
      in.triangles.push_back({a, c, d});
    }
  in.num_boundary_vertices = 3;
  std::set<std::array<double, 3>> rim;
  for (std::size_t j = 0; j <= n; ++j)
    for (std::size_t i = 0; i <= n; ++i)
      if (i == 0 || j == 0 || i == n || j == n) rim.insert(in.vertices[j * (n + 1) + i]);
  const auto [v, t] = optimize_mesh_3d(in);
  expect_valid(v, t);
  EXPECT_NE(v.size(), in.vertices.size());
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(v[i], in.vertices[i]);
  std::map<std::pair<std::size_t, std::size_t>, int> uses;
  for (const Tri& x : t)
    for (int k = 0; k < 3; ++k) ++uses[edge_key(x[k], x[(k + 1) % 3])];
  std::set<std::array<double, 3>> rim_after;
  for (const auto& [e, c] : uses)
    if (c == 1) {
      rim_after.insert(v[e.first]);
      rim_after.insert(v[e.second]);
    }
  EXPECT_EQ(rim_after, rim);
}

TEST(Mesh3dOptimize, BadInputFailsOrIsSurvived) {
  {
    Mesh3DOptInput in = patch();
    in.triangles.push_back({4, 6, 99});
    EXPECT_THROW(optimize_mesh_3d(in), InternalFailure);
  }
  {
    Mesh3DOptInput in = patch();
    in.target_h.pop_back();
    EXPECT_THROW(optimize_mesh_3d(in), InternalFailure);
  }
  // Random small meshes with NaN and infinite coordinates and target lengths,
  // repeated corners and duplicate triangles: the call returns a mesh whose
  // indices are in range.
  std::mt19937_64 rng(11);
  const double special[] = {std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity(), 0.0, -1.0};
  for (int round = 0; round < 300; ++round) {
    Mesh3DOptInput in;
    const std::size_t nv = 3 + rng() % 8;
    std::uniform_real_distribution<double> u(-1, 1);
    for (std::size_t i = 0; i < nv; ++i) {
      Point3 p = {u(rng), u(rng), u(rng)};
      if (rng() % 10 == 0) p[rng() % 3] = special[rng() % 4];
      in.vertices.push_back(p);
      in.target_h.push_back(rng() % 10 == 0 ? special[rng() % 4] : 0.2 + u(rng) + 1);
    }
    const std::size_t nt = 4 + rng() % 12;
    for (std::size_t i = 0; i < nt; ++i) in.triangles.push_back({rng() % nv, rng() % nv, rng() % nv});
    in.num_boundary_vertices = rng() % 4;
    in.passes = 1 + rng() % 3;
    in.collapse_ratio = rng() % 5 == 0 ? special[rng() % 4] : 0.3;
    const auto [v, t] = optimize_mesh_3d(in);
    for (const Tri& x : t)
      for (std::size_t c : x) ASSERT_LT(c, v.size());
  }
}
