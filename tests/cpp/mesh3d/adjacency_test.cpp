/*
 * Checks the mesh3d adjacency builders. The hashed Adjacency maps each vertex to a set of
 * triangles and each EdgeKey to the triangles having it as a side, in triangle order. Boundary
 * vertices are computed from that map. A table of small meshes fixes the exact contents, and
 * out-of-range corners must throw InternalFailure. tri_quality is checked on shapes whose value is
 * known, in several corner orders. FlatAdjacency, built fresh or rebuilt into one reused object,
 * must match the hashed form key by key.
 */
#include "mesh3d/adjacency.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "base/fail.hpp"

using namespace tarnwick;
using namespace tarnwick::mesh3d;

namespace {

// The edge map as an ordered map, so whole tables compare in one expectation.
std::map<EdgeKey, std::vector<std::size_t>> edges_of(const Adjacency& a) {
  // Copying the unordered edge map into a std::map sorts it by key. This lets the whole table be
  // compared with one expectation and gives the order expect_same walks in.
  return {a.edge_tris.begin(), a.edge_tris.end()};
}
std::set<std::size_t> sorted(const HashSet<std::size_t>& s) { return {s.begin(), s.end()}; }

}  // namespace

// Edge keys are written smaller vertex first. A triangle index appears once per side it
// contributes. Every vertex on an edge listed for a single triangle counts as boundary, so a
// closed tetrahedron has none.
TEST(Mesh3dAdjacency, Tables) {
  struct Case {
    const char* name;
    std::size_t nv;
    std::vector<Tri> tris;
    std::map<EdgeKey, std::vector<std::size_t>> edges;
    std::set<std::size_t> boundary;
  };
  const std::vector<Case> cases = {
      {"empty", 4, {}, {}, {}},
      {"single", 3, {{0, 1, 2}}, {{{0, 1}, {0}}, {{1, 2}, {0}}, {{0, 2}, {0}}}, {0, 1, 2}},
      {"closed tetrahedron",
       4,
       {{0, 2, 1}, {0, 1, 3}, {1, 2, 3}, {0, 3, 2}},
       {{{0, 1}, {0, 1}}, {{0, 2}, {0, 3}}, {{1, 2}, {0, 2}}, {{0, 3}, {1, 3}},
        {{1, 3}, {1, 2}}, {{2, 3}, {2, 3}}},
       {}},
      {"fin of three",
       5,
       {{0, 1, 2}, {1, 0, 3}, {0, 1, 4}},
       {{{0, 1}, {0, 1, 2}}, {{1, 2}, {0}}, {{0, 2}, {0}}, {{0, 3}, {1}}, {{1, 3}, {1}},
        {{1, 4}, {2}}, {{0, 4}, {2}}},
       {0, 1, 2, 3, 4}},
      // Repeated corner: listed twice under (5, 7); the lone (5, 5) key makes 5
      // a boundary vertex, 7 is not one.
      {"repeated corner", 8, {{5, 5, 7}}, {{{5, 5}, {0}}, {{5, 7}, {0, 0}}}, {5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Adjacency a = build_adjacency(c.nv, c.tris);
    ASSERT_EQ(a.vert_tris.size(), c.nv);
    for (std::size_t v = 0; v < c.nv; ++v) {
      std::set<std::size_t> want;
      for (std::size_t t = 0; t < c.tris.size(); ++t)
        if (std::ranges::find(c.tris[t], v) != c.tris[t].end()) want.insert(t);
      EXPECT_EQ(sorted(a.vert_tris[v]), want) << "vertex " << v;
    }
    EXPECT_EQ(edges_of(a), c.edges);
    EXPECT_EQ(sorted(find_boundary_verts(a)), c.boundary);
  }
}

TEST(Mesh3dAdjacency, CornerOutOfRangeFails) {
  const std::vector<Tri> bad = {{0, 1, 2}, {0, 2, 3}};
  EXPECT_THROW(build_adjacency(3, bad), InternalFailure);
  // With size_t max as a corner, index arithmetic could wrap, but the call must still throw.
  const std::vector<Tri> huge = {{0, 1, std::numeric_limits<std::size_t>::max()}};
  EXPECT_THROW(build_adjacency(3, huge), InternalFailure);
}

TEST(Mesh3dTriQuality, Values) {
  // The expected values fit q = 2√3·|cross| / s, where s is the sum of squared side lengths. An
  // equilateral triangle of side 1 gives 2√3·(√3/2)/3 = 1.
  const double h = std::sqrt(3.0) / 2.0;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<Point3> p;
    double want;  // NaN: expect NaN
  };
  const std::vector<Case> cases = {
      {"equilateral", {{0, 0, 0}, {1, 0, 0}, {0.5, h, 0}}, 1.0},
      {"equilateral tilted, scaled", {{0, 0, 0}, {0, 1e3, 0}, {0, 500, 1e3 * h}}, 1.0},
      {"coincident", {{1, 2, 3}, {1, 2, 3}, {1, 2, 3}}, 0.0},
      {"tiny (s below threshold)", {{0, 0, 0}, {1e-16, 0, 0}, {0, 1e-16, 0}}, 0.0},
      {"collinear", {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, 0.0},
      // right isosceles: |cross| = 1, s = 1 + 2 + 1 = 4
      {"right isosceles", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, 3.4641016151377544 / 4.0},
      {"nan coordinate", {{0, 0, 0}, {1, nan, 0}, {0, 1, 0}}, nan},
  };
  // The orders include reversed windings, and the quality must not depend on the order.
  const std::vector<Tri> orders = {{0, 1, 2}, {1, 2, 0}, {2, 1, 0}, {0, 2, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Tri& t : orders) {
      const double q = tri_quality(c.p, t);
      if (std::isnan(c.want))
        EXPECT_TRUE(std::isnan(q));
      else
        EXPECT_NEAR(q, c.want, 1e-12);
    }
  }
  // A small scale that keeps s above the threshold still measures shape only.
  EXPECT_NEAR(tri_quality(std::vector<Point3>{{0, 0, 0}, {1e-6, 0, 0}, {0.5e-6, h * 1e-6, 0}}, {0, 1, 2}),
              1.0, 1e-9);
}

TEST(Mesh3dTriQuality, CornerOutOfRangeFails) {
  const std::vector<Point3> p = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  EXPECT_THROW(tri_quality(p, {0, 1, 3}), InternalFailure);
  EXPECT_THROW(tri_quality(p, {std::numeric_limits<std::size_t>::max(), 1, 2}), InternalFailure);
}

namespace {

// The flat adjacency must hold exactly what the hashed one holds.
void expect_same(const Adjacency& h, const FlatAdjacency& f, std::size_t nv) {
  const auto edges = edges_of(h);
  ASSERT_EQ(f.keys.size(), edges.size());
  std::size_t e = 0;
  for (const auto& [key, tris] : edges) {
    EXPECT_EQ(f.keys[e], key);
    const auto got = f.tris_on(e);
    EXPECT_EQ(std::vector<std::size_t>(got.begin(), got.end()), tris) << key.first << "-" << key.second;
    EXPECT_EQ(f.find(key), e);
    ++e;
  }
  // {nv, nv} names no vertex at all, and SIZE_MAX checks that no lookup arithmetic wraps.
  EXPECT_EQ(f.find({nv, nv}), SIZE_MAX);
  EXPECT_EQ(f.find({SIZE_MAX, SIZE_MAX}), SIZE_MAX);
  // Pairs of real vertices that share no side are not found either.
  for (std::size_t u = 0; u < nv; ++u)
    for (std::size_t w = u; w < nv; ++w)
      if (!edges.contains({u, w})) {
        EXPECT_EQ(f.find({u, w}), SIZE_MAX) << u << "-" << w;
      }
  for (std::size_t v = 0; v < nv; ++v) {
    const auto got = f.tris_at(v);
    EXPECT_EQ(std::set<std::size_t>(got.begin(), got.end()), sorted(h.vert_tris[v]));
    EXPECT_TRUE(std::ranges::is_sorted(got));
    // The set is equal and the lengths are equal, so tris_at holds no triangle twice. This holds
    // even for a triangle such as {5, 5, 7} that has a repeated corner.
    EXPECT_EQ(got.size(), h.vert_tris[v].size());
  }
  const std::vector<char> open = f.open_vertices(nv);
  const std::set<std::size_t> want = sorted(find_boundary_verts(h));
  for (std::size_t v = 0; v < nv; ++v) EXPECT_EQ(open[v] != 0, want.contains(v)) << v;
}

}  // namespace

TEST(Mesh3dAdjacency, FlatFormAgrees) {
  std::mt19937_64 rng(5);
  std::vector<std::pair<std::size_t, std::vector<Tri>>> meshes = {
      {4, {}},
      {3, {{0, 1, 2}}},
      {8, {{5, 5, 7}, {7, 5, 5}, {7, 7, 7}}},
      {5, {{0, 1, 2}, {1, 0, 3}, {0, 1, 4}}},
  };
  // A fan of 100 triangles: one vertex with a long side list.
  std::vector<Tri> fan;
  // 37 and 101 are coprime, so i·37 mod 101 takes each value 1..100 once. The second corners run
  // over 2..101, and vertex 102 is unused.
  for (std::size_t i = 1; i <= 100; ++i) fan.push_back({0, (i * 37) % 101 + 1, (i * 37 + 1) % 101 + 1});
  meshes.push_back({103, fan});
  for (int r = 0; r < 50; ++r) {
    // Random soups have 1 to 9 vertices and 0 to 29 triangles. Repeated corners and repeated
    // triangles are common.
    const std::size_t nv = 1 + rng() % 9;
    std::vector<Tri> t(rng() % 30);
    for (Tri& x : t) x = {rng() % nv, rng() % nv, rng() % nv};
    meshes.push_back({nv, t});
  }
  // One object is reused across meshes of different sizes, so each rebuild must replace everything
  // the previous mesh left behind.
  FlatAdjacency reused;
  for (const auto& [nv, tris] : meshes) {
    const Adjacency h = build_adjacency(nv, tris);
    expect_same(h, build_flat_adjacency(nv, tris), nv);
    rebuild_flat_adjacency(reused, nv, tris);
    expect_same(h, reused, nv);
    // Passing false skips the per-vertex table, but the edge keys are still built in full.
    rebuild_flat_adjacency(reused, nv, tris, false);
    EXPECT_TRUE(reused.vert_tris.empty());
    EXPECT_EQ(reused.keys.size(), h.edge_tris.size());
  }
  EXPECT_THROW(build_flat_adjacency(3, std::vector<Tri>{{0, 1, 2}, {0, 2, 3}}), InternalFailure);
}
