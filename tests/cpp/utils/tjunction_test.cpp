#include "utils/tjunction.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <random>

#include "base/fail.hpp"
#include "utils/weld.hpp"

namespace tu = tarnwick::utils;
using tarnwick::Point3;
using tarnwick::Tri;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<std::size_t> iota_n(std::size_t n) {
  std::vector<std::size_t> v(n);
  std::iota(v.begin(), v.end(), std::size_t{0});
  return v;
}

double area(const std::vector<Point3>& v, const Tri& t) {
  const Point3 &a = v[t[0]], &b = v[t[1]], &c = v[t[2]];
  const double ux = b[0] - a[0], uy = b[1] - a[1], uz = b[2] - a[2];
  const double wx = c[0] - a[0], wy = c[1] - a[1], wz = c[2] - a[2];
  const double nx = uy * wz - uz * wy, ny = uz * wx - ux * wz, nz = ux * wy - uy * wx;
  return 0.5 * std::sqrt(nx * nx + ny * ny + nz * nz);
}

// Signed area in the xy plane (all fixtures are flat): the winding.
double signed_xy(const std::vector<Point3>& v, const Tri& t) {
  const Point3 &a = v[t[0]], &b = v[t[1]], &c = v[t[2]];
  return 0.5 * ((b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]));
}

// Two fans meeting along y = 0 between x0 and x0 + 1 with different
// vertices on the shared edge: every vertex of one side that the other side
// lacks is a T-junction. Appends to v and returns (upper, lower) triangles.
std::pair<std::vector<Tri>, std::vector<Tri>> two_fans(std::vector<Point3>& v, double x0,
                                                       const std::vector<double>& upper_xs,
                                                       const std::vector<double>& lower_xs) {
  std::map<double, std::size_t> on_edge;
  auto vertex_at = [&](double x) {
    auto it = on_edge.find(x);
    if (it != on_edge.end()) return it->second;
    v.push_back({x0 + x, 0.0, 0.0});
    on_edge[x] = v.size() - 1;
    return v.size() - 1;
  };
  const std::size_t top = v.size();
  v.push_back({x0 + 0.5, 1.0, 0.0});
  const std::size_t bottom = v.size();
  v.push_back({x0 + 0.5, -1.0, 0.0});
  std::vector<Tri> up, down;
  for (std::size_t k = 0; k + 1 < upper_xs.size(); ++k) up.push_back({vertex_at(upper_xs[k]), vertex_at(upper_xs[k + 1]), top});
  for (std::size_t k = 0; k + 1 < lower_xs.size(); ++k)
    down.push_back({vertex_at(lower_xs[k + 1]), vertex_at(lower_xs[k]), bottom});
  return {up, down};
}

// Every edge of a closed-up strip pair: edges on y = 0 must be used twice
// after the repair.
bool shared_edge_conforms(const std::vector<Point3>& v, const std::vector<Tri>& tris) {
  std::map<std::pair<std::size_t, std::size_t>, int> uses;
  for (const Tri& t : tris)
    for (int s = 0; s < 3; ++s) {
      std::size_t a = t[s], b = t[(s + 1) % 3];
      if (v[a][1] == 0.0 && v[b][1] == 0.0) ++uses[{std::min(a, b), std::max(a, b)}];
    }
  for (const auto& [k, n] : uses)
    if (n != 2) return false;
  return true;
}

}  // namespace

TEST(TJunctionTest, EmptyTriangleList) {
  const std::vector<Point3> v = {{0, 0, 0}};
  for (const auto& r : {tu::repair_t_junctions_tracked(v, {}, 1e-3), tu::repair_t_junctions_to_fixpoint(v, {}, 1e-3),
                        tu::repair_t_junctions_tracked({}, {}, 1e-3)}) {
    EXPECT_TRUE(r.triangles.empty());
    EXPECT_TRUE(r.parents.empty());
  }
}

TEST(TJunctionTest, FiveVertexExample) {
  const std::vector<Point3> v = {{0, 0, 0}, {1, 0, 0}, {0.5, 0, 0}, {0.5, 1, 0}, {0.5, -1, 0}};
  const std::vector<Tri> t = {{0, 1, 3}, {0, 4, 2}, {2, 4, 1}};
  const std::vector<Tri> want = {{0, 2, 3}, {2, 1, 3}, {0, 4, 2}, {2, 4, 1}};
  const std::vector<std::size_t> parents = {0, 0, 1, 2};
  const auto tracked = tu::repair_t_junctions_tracked(v, t, 1e-3);
  EXPECT_EQ(tracked.triangles, want);
  EXPECT_EQ(tracked.parents, parents);
  EXPECT_EQ(tu::repair_t_junctions(v, t, 1e-3), want);
  const auto fix = tu::repair_t_junctions_to_fixpoint(v, t, 1e-3);
  EXPECT_EQ(fix.triangles, want);
  EXPECT_EQ(fix.parents, parents);
  // Each split position: edge (t1, t2) and (t0, t2) of the long triangle.
  EXPECT_EQ(tu::repair_t_junctions(v, std::vector<Tri>{{3, 0, 1}, {0, 4, 2}, {2, 4, 1}}, 1e-3),
            (std::vector<Tri>{{0, 2, 3}, {2, 1, 3}, {0, 4, 2}, {2, 4, 1}}));
  EXPECT_EQ(tu::repair_t_junctions(v, std::vector<Tri>{{1, 3, 0}, {0, 4, 2}, {2, 4, 1}}, 1e-3),
            (std::vector<Tri>{{0, 2, 3}, {2, 1, 3}, {0, 4, 2}, {2, 4, 1}}));
}

TEST(TJunctionTest, CasesThatNeverSplit) {
  struct Case {
    const char* what;
    std::vector<Point3> v;
    std::vector<Tri> t;
    double eps;
  };
  // Long edge (0, 1) used once, candidate 2 joined to 0 by an edge.
  auto with_c = [](Point3 c) { return std::vector<Point3>{{0, 0, 0}, {1, 0, 0}, c, {0.5, 1, 0}, {0.5, -1, 0}}; };
  const std::vector<Tri> t = {{0, 1, 3}, {0, 4, 2}, {2, 4, 1}};
  const std::vector<Case> cases = {
      {"candidate at the start", with_c({1e-7, 0, 0}), t, 1e-3},
      {"candidate at the end", with_c({0.9999995, 0, 0}), t, 1e-3},
      {"candidate too far from the line", with_c({0.5, 2e-3, 0}), t, 1e-3},
      {"negative eps", with_c({0.5, 0, 0}), t, -1.0},
      {"NaN eps", with_c({0.5, 0, 0}), t, kNaN},
      {"NaN candidate", with_c({kNaN, 0, 0}), t, 1e-3},
      {"edge used twice", with_c({0.5, 0, 0}), {{0, 1, 3}, {1, 0, 4}, {0, 2, 4}}, 1e-3},
      {"edge shorter than 1e-15", {{0, 0, 0}, {1e-16, 0, 0}, {5e-17, 0, 0}, {0, 1, 0}, {0, -1, 0}}, t, 1e-3},
      {"NaN endpoint", {{kNaN, 0, 0}, {1, 0, 0}, {0.5, 0, 0}, {0.5, 1, 0}, {0.5, -1, 0}}, t, 1e-3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = tu::repair_t_junctions_to_fixpoint(c.v, c.t, c.eps);
    EXPECT_EQ(r.triangles, c.t);
    EXPECT_EQ(r.parents, iota_n(c.t.size()));
  }
}

TEST(TJunctionTest, ChosenThirdCornerKeepsTheTriangle) {
  // A flat triangle (0, 1, 2) with corner 2 on edge (0, 1): the edge is used
  // once and chooses 2, which is the triangle's own corner, so every pass
  // keeps it (and still counts).
  const std::vector<Point3> v = {{0, 0, 0}, {1, 0, 0}, {0.5, 0, 0}};
  const std::vector<Tri> t = {{0, 1, 2}};
  const auto r = tu::repair_t_junctions_tracked(v, t, 1e-3);
  EXPECT_EQ(r.triangles, t);
  EXPECT_EQ(r.parents, (std::vector<std::size_t>{0}));
  EXPECT_EQ(tu::repair_t_junctions_to_fixpoint(v, t, 1e-3).triangles, t);
}

TEST(TJunctionTest, FixpointRepairsNestedJunctionsAndKeepsAreaPerParent) {
  std::mt19937_64 rng(3);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::uniform_int_distribution<int> pick(1, 63);
    std::vector<double> up = {0.0, 1.0}, down = {0.0, 1.0};
    for (int k = 0; k < 1 + round % 9; ++k) up.push_back(pick(rng) / 64.0);
    for (int k = 0; k < round % 4; ++k) down.push_back(pick(rng) / 64.0);
    std::sort(up.begin(), up.end());
    up.erase(std::unique(up.begin(), up.end()), up.end());
    std::sort(down.begin(), down.end());
    down.erase(std::unique(down.begin(), down.end()), down.end());
    std::vector<Point3> v;
    auto [a, b] = two_fans(v, 0.0, up, down);
    std::vector<Tri> t = a;
    t.insert(t.end(), b.begin(), b.end());
    const auto r = tu::repair_t_junctions_to_fixpoint(v, t, 1e-3);
    EXPECT_TRUE(shared_edge_conforms(v, r.triangles));
    ASSERT_EQ(r.parents.size(), r.triangles.size());
    std::vector<double> got(t.size(), 0.0);
    for (std::size_t j = 0; j < r.triangles.size(); ++j) {
      ASSERT_LT(r.parents[j], t.size());
      got[r.parents[j]] += area(v, r.triangles[j]);
      // Pieces keep the winding of their parent.
      EXPECT_GT(signed_xy(v, r.triangles[j]) * signed_xy(v, t[r.parents[j]]), 0.0);
    }
    for (std::size_t i = 0; i < t.size(); ++i) EXPECT_NEAR(got[i], area(v, t[i]), 1e-12);
    // Parents are non-decreasing: pieces replace their triangle in place.
    EXPECT_TRUE(std::is_sorted(r.parents.begin(), r.parents.end()));
  }
}

TEST(TJunctionTest, TrackedStopsAfterFivePasses) {
  // One long upper edge against 40 lower vertices: each pass splits every
  // open edge once, so 5 passes cannot finish; the fixpoint can.
  std::vector<double> down;
  for (int k = 0; k <= 40; ++k) down.push_back(k / 40.0);
  std::vector<Point3> v;
  auto [a, b] = two_fans(v, 0.0, {0.0, 1.0}, down);
  std::vector<Tri> t = a;
  t.insert(t.end(), b.begin(), b.end());
  const auto five = tu::repair_t_junctions_tracked(v, t, 1e-3);
  EXPECT_FALSE(shared_edge_conforms(v, five.triangles));
  EXPECT_EQ(five.triangles.size(), t.size() + 5);  // one split per pass on one open chain
  const auto fix = tu::repair_t_junctions_to_fixpoint(v, t, 1e-3);
  EXPECT_TRUE(shared_edge_conforms(v, fix.triangles));
  EXPECT_EQ(fix.triangles.size(), t.size() + 39);
}

// Repeated triangles (as unordered triples, the first copy not counted)
// and edges used by more than two triangles.
std::pair<std::size_t, std::size_t> repeats_and_crowded_edges(const std::vector<Tri>& tris) {
  std::map<std::array<std::size_t, 3>, int> seen;
  std::map<std::pair<std::size_t, std::size_t>, int> uses;
  std::size_t repeats = 0, crowded = 0;
  for (const Tri& t : tris) {
    std::array<std::size_t, 3> k{t[0], t[1], t[2]};
    std::sort(k.begin(), k.end());
    repeats += seen[k]++ > 0;
    for (int i = 0; i < 3; ++i) ++uses[std::minmax(t[i], t[(i + 1) % 3])];
  }
  for (const auto& [e, n] : uses) crowded += n > 2;
  return {repeats, crowded};
}

TEST(TJunctionTest, LargeToleranceSplitsNoRunaway) {
  // Under a large eps_rel vertices far off an edge qualify, and these
  // overlapping, partly degenerate triangles used to feed edges used by
  // three or more triangles that split again in every pass (the list grew
  // about elevenfold per outer pass, up to the cap on triangles). Flat
  // triangles now stay whole and no piece may repeat a triangle or crowd an
  // edge, so the repair settles at once.
  const std::vector<Point3> v = {{0, 0, 1e-4}, {0, 0, 0},   {1, 0, 0},     {2, 1, 0},   {0.5, 1, 0},
                                 {1, 0, 0},    {0.5, 0, 0}, {1.5, 0.5, 0.5}, {1.5, 0, 0}, {0, 1, 0.5},
                                 {1.5, 1, 1e-4}, {0.5, 1, 0.5}, {0, 1, 0}};
  const std::vector<Tri> t = {{12, 3, 10}, {8, 2, 2}, {3, 11, 7}, {3, 0, 8}, {0, 11, 10},
                              {4, 10, 9},  {8, 4, 4}, {2, 9, 4},  {4, 4, 0}};
  const auto before = repeats_and_crowded_edges(t);
  for (const auto& out : {tu::repair_t_junctions_tracked(v, t, 0.5), tu::repair_t_junctions_to_fixpoint(v, t, 0.5)}) {
    EXPECT_LT(out.triangles.size(), 2 * t.size());
    const auto after = repeats_and_crowded_edges(out.triangles);
    EXPECT_EQ(after.first, 0u);
    EXPECT_LE(after.second, before.second);
  }
}

// A zero-area triangle over a straight run of wire vertices (0 to 4,
// evenly spaced) and two triangles on its ends: the flat triangle used to
// be split at every vertex of the run, again and again, into 117 repeats
// of its pieces with one edge used by 118 triangles. It stays whole.
TEST(TJunctionTest, FlatTriangleIsLeftWhole) {
  const std::vector<Point3> v = {{2.0915964209675844, 1.0524391593137876, 1.0},
                                 {1.9889564569953613, 1.1693397097353793, 1.0},
                                 {1.8863164930231382, 1.2862402601569707, 1.0},
                                 {1.783676529050915, 1.4031408105785623, 1.0},
                                 {1.6810365650786918, 1.5200413610001537, 1.0},
                                 {2.0910551064818277, 1.0990283687767652, 1.216569970376841},
                                 {1.8389937975811483, 1.3700593224181188, 1.1409551579228008}};
  const std::vector<Tri> t = {{4, 2, 0}, {5, 0, 1}, {6, 2, 3}};
  const auto out = tu::repair_t_junctions_to_fixpoint(v, t, 1.5e-6);
  EXPECT_EQ(out.triangles, t);
  EXPECT_EQ(out.parents, (std::vector<std::size_t>{0, 1, 2}));
  // A proper triangle over part of the run, (0, 3, 7), is still split at
  // the run's vertices 1 and 2, and only the proper one.
  std::vector<Point3> w = v;
  w.push_back({1.9, 1.3, 0.6});
  std::vector<Tri> with = t;
  with.push_back({0, 3, 7});
  const auto fixed = tu::repair_t_junctions_to_fixpoint(w, with, 1.5e-6);
  const auto counts = repeats_and_crowded_edges(fixed.triangles);
  EXPECT_EQ(counts.first, 0u);
  EXPECT_EQ(counts.second, 0u);
  EXPECT_EQ(std::count(fixed.triangles.begin(), fixed.triangles.end(), Tri{4, 2, 0}), 1);
  EXPECT_EQ(fixed.triangles.size(), with.size() + 2);
}

TEST(TJunctionTest, IndexPastTheVerticesIsAnInternalFailure) {
  const std::vector<Point3> v = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  EXPECT_THROW(tu::repair_t_junctions_tracked(v, std::vector<Tri>{{0, 1, 3}}, 1e-3), tarnwick::InternalFailure);
  EXPECT_THROW(tu::repair_t_junctions(v, std::vector<Tri>{{0, 1, 2}, {9, 1, 2}}, 1e-3), tarnwick::InternalFailure);
  EXPECT_THROW(tu::repair_t_junctions_to_fixpoint({}, std::vector<Tri>{{0, 0, 0}}, 1e-3), tarnwick::InternalFailure);
}

namespace {

// Solids made of two face buckets each (a fan pair with T-junctions along
// their shared edge), every vertex duplicated per face as a face mesher
// would lift it, plus small and odd solids.
struct Assembly {
  std::vector<Point3> v;
  std::vector<std::vector<Tri>> buckets;
  std::vector<std::vector<std::size_t>> solids;
};

Assembly random_assembly(std::mt19937_64& rng, int n_solids) {
  Assembly as;
  std::uniform_int_distribution<int> pick(1, 31);
  for (int s = 0; s < n_solids; ++s) {
    std::vector<double> up = {0.0, 1.0}, down = {0.0, 1.0};
    for (int k = 0; k < s % 7; ++k) up.push_back(pick(rng) / 32.0);
    for (int k = 0; k < s % 3; ++k) down.push_back(pick(rng) / 32.0);
    std::sort(up.begin(), up.end());
    up.erase(std::unique(up.begin(), up.end()), up.end());
    std::sort(down.begin(), down.end());
    down.erase(std::unique(down.begin(), down.end()), down.end());
    std::vector<Point3> local;
    auto [a, b] = two_fans(local, 2.0 * s, up, down);
    // Lift each face separately: its own copies of the vertices it uses.
    std::vector<std::size_t> ids;
    for (const auto* face : {&a, &b}) {
      std::map<std::size_t, std::size_t> own;
      std::vector<Tri> bucket;
      for (const Tri& t : *face) {
        Tri g;
        for (int k = 0; k < 3; ++k) {
          auto it = own.find(t[k]);
          if (it == own.end()) {
            as.v.push_back(local[t[k]]);
            it = own.emplace(t[k], as.v.size() - 1).first;
          }
          g[k] = it->second;
        }
        bucket.push_back(g);
      }
      if (s % 5 == 0 && !bucket.empty()) bucket.push_back({bucket[0][1], bucket[0][2], bucket[0][0]});  // repeat
      ids.push_back(as.buckets.size());
      as.buckets.push_back(bucket);
    }
    as.solids.push_back(s % 11 == 3 ? std::vector<std::size_t>{ids[1], ids[0]} : ids);
  }
  as.solids.push_back({});
  return as;
}

}  // namespace

TEST(FinalizeTest, MatchesFixpointPerSolidAndRebucketsExactly) {
  std::mt19937_64 rng(17);
  const Assembly as = random_assembly(rng, 60);
  const auto fin = tu::finalize_surface_buckets(as.v, as.buckets, as.solids, std::nullopt);
  // The same steps spelled out one by one.
  const auto w = tu::merge_vertices_with_remap(as.v, std::nullopt);
  EXPECT_EQ(fin.vertices, w.vertices);
  const auto remapped = tu::remap_tris_many(as.buckets, w.remap, true, false);
  const double eps_rel = std::max(tu::default_weld_tolerance(as.v), 1e-6);
  ASSERT_GT(eps_rel, 1e-6);  // the default tolerance of a 120-unit assembly
  ASSERT_EQ(fin.solids.size(), as.solids.size());
  for (std::size_t s = 0; s < as.solids.size(); ++s) {
    SCOPED_TRACE(s);
    std::vector<Tri> concat;
    std::vector<std::size_t> slot;
    for (std::size_t k = 0; k < as.solids[s].size(); ++k)
      for (const Tri& t : remapped[as.solids[s][k]]) {
        concat.push_back(t);
        slot.push_back(k);
      }
    std::vector<std::vector<Tri>> want(as.solids[s].size());
    if (concat.size() <= 3) {
      for (std::size_t k = 0; k < as.solids[s].size(); ++k) want[k] = remapped[as.solids[s][k]];
    } else {
      const auto r = tu::repair_t_junctions_to_fixpoint(w.vertices, concat, eps_rel);
      for (std::size_t j = 0; j < r.triangles.size(); ++j) want[slot[r.parents[j]]].push_back(r.triangles[j]);
      std::vector<Tri> all;
      for (const auto& b : want) all.insert(all.end(), b.begin(), b.end());
      EXPECT_TRUE(shared_edge_conforms(w.vertices, all));
    }
    EXPECT_EQ(fin.solids[s], want);
  }
}

TEST(FinalizeTest, SmallSolidsRepeatsAndUnlistedBuckets) {
  // Buckets 0 and 1 form the five-vertex T-junction (3 triangles in all);
  // vertex 5 duplicates vertex 2 and bucket 1 repeats a triangle.
  const std::vector<Point3> v = {{0, 0, 0}, {1, 0, 0}, {0.5, 0, 0}, {0.5, 1, 0}, {0.5, -1, 0}, {0.5, 0, 0}};
  const std::vector<std::vector<Tri>> buckets = {{{0, 1, 3}}, {{0, 4, 5}, {5, 4, 1}, {4, 1, 2}}, {{0, 1, 4}}};
  // Solid 0: the two buckets hold 3 distinct triangles after de-duplication:
  // no repair. Solid 1 lists bucket 1 twice: 5 triangles, repaired, the
  // split pieces of (0, 1, 3) land in slot 0. Bucket 2 is in no solid.
  const auto fin = tu::finalize_surface_buckets(v, buckets, std::vector<std::vector<std::size_t>>{{0, 1}, {0, 1, 1}, {}},
                                                std::nullopt);
  EXPECT_EQ(fin.vertices.size(), 5u);
  ASSERT_EQ(fin.solids.size(), 3u);
  EXPECT_EQ(fin.solids[0], (std::vector<std::vector<Tri>>{{{0, 1, 3}}, {{0, 4, 2}, {2, 4, 1}}}));
  // Only (0, 1) is used once with a vertex on it; but the repeated bucket
  // uses (0, 2) and (2, 1) twice already, and the pieces of (0, 1, 3) would
  // make them edges of three triangles: the repair leaves it whole.
  EXPECT_EQ(fin.solids[1], (std::vector<std::vector<Tri>>{
                               {{0, 1, 3}}, {{0, 4, 2}, {2, 4, 1}}, {{0, 4, 2}, {2, 4, 1}}}));
  EXPECT_TRUE(fin.solids[2].empty());
}

TEST(FinalizeTest, MergeTolDrivesWeldAndRepairTolerance) {
  // The upper face's edge (0, 1) against the lower face, whose middle vertex
  // sits 5e-4 off the line: a T-junction for eps_rel 1e-3, not for 1e-6.
  // Vertex 7 lies 4e-4 beyond vertex 1.
  const std::vector<Point3> v = {{0, 0, 0},   {1, 0, 0},  {0.5, 1, 0},         {0, 0, 0}, {1, 0, 0},
                                 {0.5, 5e-4, 0}, {0.5, -1, 0}, {1.0 + 4e-4, 0, 0}, {1.5, 1, 0}};
  const std::vector<std::vector<Tri>> buckets = {{{0, 1, 2}, {1, 8, 2}}, {{3, 6, 5}, {5, 6, 4}, {7, 6, 4}}};
  const std::vector<std::vector<std::size_t>> solids = {{0, 1}};
  using Buckets = std::vector<std::vector<Tri>>;
  // 1e-3: vertex 7 welds onto 1 (so (7, 6, 4) degenerates) and (0, 1) splits.
  const auto loose = tu::finalize_surface_buckets(v, buckets, solids, 1e-3);
  EXPECT_EQ(loose.vertices.size(), 6u);
  EXPECT_EQ(loose.solids[0], (Buckets{{{0, 3, 2}, {3, 1, 2}, {1, 5, 2}}, {{0, 4, 3}, {3, 4, 1}}}));
  // Absent: default tolerance 2.5e-8, eps_rel 1e-6: nothing splits.
  const auto none = tu::finalize_surface_buckets(v, buckets, solids, std::nullopt);
  EXPECT_EQ(none.vertices.size(), 7u);
  EXPECT_EQ(none.solids[0][0], (std::vector<Tri>{{0, 1, 2}, {1, 6, 2}}));
  // -1 welds within 1 on unit cells; 3 triangles remain, so no repair.
  const auto neg = tu::finalize_surface_buckets(v, buckets, solids, -1.0);
  EXPECT_EQ(neg.vertices.size(), 5u);
  EXPECT_EQ(neg.solids[0], (Buckets{{{0, 1, 2}, {1, 4, 2}}, {{0, 3, 1}}}));
  // NaN welds nothing and repairs at 1e-6.
  const auto nan_tol = tu::finalize_surface_buckets(v, buckets, solids, kNaN);
  EXPECT_EQ(nan_tol.vertices.size(), v.size());
  EXPECT_EQ(nan_tol.solids[0], buckets);
}

TEST(FinalizeTest, LargeToleranceSettlesInEverySolid) {
  // Under eps_rel 0.5 (merge_tol 0.5 on a model some 200 units across) this
  // solid's seven triangles used to split without end, to 1,076,791, and
  // nineteen such solids together passed the cap on triangles. Flat
  // triangles stay whole and no piece repeats a triangle or crowds an edge,
  // so every solid settles with a handful of triangles.
  const std::vector<Point3> base = {{0, 50, 50},  {200, 100, 50}, {150, 50, 0}, {0, 0, 50},  {200, 100, 0},
                                    {0, 100, 50}, {50, 100, 50},  {150, 0, 50}, {200, 50, 0}, {0, 100, 0}};
  const std::vector<Tri> tris = {{8, 2, 1}, {6, 8, 7}, {7, 8, 9}, {0, 7, 4}, {0, 6, 8}, {0, 7, 3}, {9, 5, 1}};
  std::vector<Point3> v;
  std::vector<std::vector<Tri>> buckets;
  std::vector<std::vector<std::size_t>> solids;
  for (std::size_t s = 0; s < 19; ++s) {
    std::vector<Tri> b;
    for (const Tri& t : tris) b.push_back({t[0] + v.size(), t[1] + v.size(), t[2] + v.size()});
    for (const Point3& p : base) v.push_back({p[0], p[1] + 1000.0 * static_cast<double>(s), p[2]});
    buckets.push_back(std::move(b));
    solids.push_back({s});
  }
  const auto all = tu::finalize_surface_buckets(v, buckets, solids, 0.5);
  ASSERT_EQ(all.solids.size(), 19u);
  for (const auto& solid : all.solids) {
    ASSERT_EQ(solid.size(), 1u);
    EXPECT_LT(solid[0].size(), 2 * tris.size());
    EXPECT_EQ(repeats_and_crowded_edges(solid[0]).first, 0u);
    EXPECT_EQ(solid[0].size(), all.solids[0][0].size());
  }
}

TEST(FinalizeTest, BadIndicesAreInternalFailures) {
  const std::vector<Point3> v = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  const std::vector<std::vector<Tri>> buckets = {{{0, 1, 2}}};
  EXPECT_THROW(tu::finalize_surface_buckets(v, buckets, std::vector<std::vector<std::size_t>>{{0}, {1}}, std::nullopt),
               tarnwick::InternalFailure);
  EXPECT_THROW(tu::finalize_surface_buckets(v, std::vector<std::vector<Tri>>{{{0, 1, 3}}},
                                            std::vector<std::vector<std::size_t>>{}, std::nullopt),
               tarnwick::InternalFailure);
}
