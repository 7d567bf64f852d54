// Tetrahedral mesh improvement: long-edge splits, 2-3 swaps, locks, the
// orientation fix and the volume filter.
#include "volume/mesh_improve.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "base/fail.hpp"
#include "env_guard.hpp"
#include "volume/delaunay3d.hpp"
#include "volume/mesh_fixtures.hpp"
#include "volume/predicates3d.hpp"

namespace {

namespace mi = tw::volume::mesh_improve;
using mi::Point;
using mi::Tet;
using tw::volume::predicates3d::orient_3d;

const double NaN = std::numeric_limits<double>::quiet_NaN();

struct Improved {
  std::vector<Point> points;
  std::vector<Tet> tets;
  std::string err;
};

Improved improve(std::vector<Point> points, std::vector<Tet> tets, double L, std::size_t n_boundary,
            std::size_t passes, const std::vector<bool>* mask = nullptr) {
  testing::internal::CaptureStderr();
  mi::improve_mesh(L, points, tets, n_boundary, passes, mask);
  Improved r{std::move(points), std::move(tets), testing::internal::GetCapturedStderr()};
  return r;
}

double signed_volume(const std::vector<Point>& p, const Tet& t) {
  return orient_3d(p[t[0]], p[t[1]], p[t[2]], p[t[3]]) / 6.0;
}

double total_volume(const std::vector<Point>& p, const std::vector<Tet>& tets) {
  double s = 0.0;
  for (const Tet& t : tets) s += std::fabs(signed_volume(p, t));
  return s;
}

std::array<std::size_t, 3> sorted_face(std::size_t a, std::size_t b, std::size_t c) {
  std::array<std::size_t, 3> f{a, b, c};
  std::sort(f.begin(), f.end());
  return f;
}

std::map<std::array<std::size_t, 3>, int> face_counts(const std::vector<Tet>& tets) {
  std::map<std::array<std::size_t, 3>, int> m;
  for (const Tet& t : tets) {
    ++m[sorted_face(t[1], t[2], t[3])];
    ++m[sorted_face(t[0], t[2], t[3])];
    ++m[sorted_face(t[0], t[1], t[3])];
    ++m[sorted_face(t[0], t[1], t[2])];
  }
  return m;
}

// Two tetrahedra on the face (0, 1, 2), an equilateral triangle in z = 0,
// with apexes 3 (above) and 4 (below) at height h over its centroid. The
// first listed tetrahedron carries apex `first_apex`.
std::pair<std::vector<Point>, std::vector<Tet>> flat_pair(double h, std::size_t first_apex) {
  const double s = std::sqrt(3.0);
  std::vector<Point> p = {{0, 0, 0}, {1, 0, 0}, {0.5, s / 2, 0}, {0.5, s / 6, h}, {0.5, s / 6, -h}};
  const Tet up = {0, 1, 2, 3}, down = {0, 2, 1, 4};
  if (first_apex == 3) return {p, {up, down}};
  return {p, {down, up}};
}

TEST(MeshImprove, NoPassesOnlyOrientsAndDropsFlatOnes) {
  std::vector<Point> p = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 1.2e-11}, {0, 0, NaN},
                          {2, 0, 0}, {3, 0, 0}, {2, 1, 0}, {2, 0, 3e-12}};
  const std::vector<Tet> in = {
      {0, 1, 2, 3},  // positive: unchanged
      {0, 2, 1, 3},  // negative: entries 2 and 3 exchanged
      {0, 1, 2, 4},  // volume 2e-12: kept
      {6, 8, 7, 9},  // volume -5e-13: flat to rounding, alone: dropped
      {0, 1, 2, 5},  // NaN volume: dropped
      {0, 1, 2, 2},  // zero volume: dropped
  };
  const Improved r = improve(p, in, 0.01, 0, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.points.size(), p.size());
  EXPECT_EQ(r.tets, (std::vector<Tet>{{0, 1, 2, 3}, {0, 2, 3, 1}, {0, 1, 2, 4}}));
}

// A tet flat to rounding goes only where it touches the outer surface and
// its going leaves that surface manifold: shut in by four neighbours it stays
// (a hole there would break the mesh); with three, the two caps on either
// side of its diagonal would meet along it, four outer faces on one edge, so
// it stays too; with one neighbour left it is peeled.
TEST(MeshImprove, FlatToRoundingTetIsPeeledOnlyAtTheSurface) {
  // The sliver: a unit square with one corner raised 3e-12, volume 5e-13.
  const std::vector<Point> p = {{0, 0, 0}, {1, 0, 0}, {1, 1, 3e-12}, {0, 1, 0}, {0.5, 0.5, 1}, {0.5, 0.5, -1}};
  const Tet sliver = {0, 1, 2, 3};
  std::vector<Tet> shut = {sliver};
  for (int k = 0; k < 4; ++k) {
    Tet t = sliver;
    const std::size_t opposite = t[k];
    const double o = signed_volume(p, sliver);
    // The cap over the face opposite corner k takes the apex on the far side.
    t[k] = 4;
    const double up = signed_volume(p, t);
    t[k] = (up > 0.0) == (o > 0.0) ? 5 : 4;
    ASSERT_NE(t[k], opposite);
    shut.push_back(t);
  }
  auto is_sliver = [](Tet t) {
    std::sort(t.begin(), t.end());
    return t == Tet{0, 1, 2, 3};
  };
  const Improved closed = improve(p, shut, 10.0, 0, 0);
  ASSERT_EQ(closed.tets.size(), 5u);
  EXPECT_EQ(std::count_if(closed.tets.begin(), closed.tets.end(), is_sliver), 1);
  for (const Tet& t : closed.tets) EXPECT_GT(signed_volume(p, t), 0.0);
  const struct {
    std::size_t caps;
    std::size_t tets_after;
    int slivers_after;
  } cases[] = {{3, 4, 1}, {1, 1, 0}};
  for (const auto& c : cases) {
    const std::vector<Tet> some(shut.begin(), shut.begin() + 1 + static_cast<std::ptrdiff_t>(c.caps));
    const Improved open = improve(p, some, 10.0, 0, 0);
    EXPECT_EQ(open.tets.size(), c.tets_after) << c.caps << " caps";
    EXPECT_EQ(std::count_if(open.tets.begin(), open.tets.end(), is_sliver), c.slivers_after) << c.caps << " caps";
  }
}

TEST(MeshImprove, EmptyMeshPrintsOnePassLine) {
  const Improved r = improve({{0, 0, 0}}, {}, 1.0, 1, 10);
  EXPECT_EQ(r.err, "    [improve] pass 1/10: 0 splits, 0 swaps, 0 tets\n");
  EXPECT_TRUE(r.tets.empty());
  EXPECT_EQ(r.points.size(), 1u);
}

TEST(MeshImprove, OutOfRangeIdFailsAndLeavesTheCallerAlone) {
  std::vector<Point> p = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  std::vector<Tet> t = {{0, 1, 2, 3}, {0, 1, 2, 4}};
  const auto p0 = p;
  const auto t0 = t;
  EXPECT_THROW(mi::improve_mesh(0.1, p, t, 0, 10), tw::InternalFailure);
  EXPECT_EQ(p, p0);
  EXPECT_EQ(t, t0);
}

// Split order: longest first, then by the first and second vertex id. The
// midpoints take ids in that order.
TEST(MeshImprove, SplitsLongestFirstThenByIds) {
  // Edge (1,2) is the longest; (0,1) and (0,2) tie; so do (1,3) and (2,3).
  const std::vector<Point> p = {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {0.5, 0.5, 0.6}};
  const Improved r = improve(p, {{0, 1, 2, 3}}, 1.0, 0, 1);
  ASSERT_EQ(r.points.size(), 9u);
  auto mid = [&](std::size_t a, std::size_t b) {
    return Point{(p[a][0] + p[b][0]) * 0.5, (p[a][1] + p[b][1]) * 0.5, (p[a][2] + p[b][2]) * 0.5};
  };
  EXPECT_EQ(r.points[4], mid(1, 2));
  EXPECT_EQ(r.points[5], mid(0, 1));
  EXPECT_EQ(r.points[6], mid(0, 2));
  EXPECT_EQ(r.points[7], mid(1, 3));
  EXPECT_EQ(r.points[8], mid(2, 3));
  EXPECT_NEAR(total_volume(r.points, r.tets), std::fabs(signed_volume(p, {0, 1, 2, 3})), 1e-12);
  EXPECT_EQ(r.err.rfind("    [improve] pass 1/1: 5 splits, ", 0), 0u) << r.err;
}

// A split whose child would be positive but nearly flat is abandoned whole:
// the point list does not grow, and the next split takes the next free id.
TEST(MeshImprove, FlatSplitIsAbandonedAndFreesItsId) {
  const std::vector<Point> p = {
      {0, 0, 0}, {2, 0, 0}, {1, 0.9, 0}, {1, 0.3, 1e-17},     // flat, one long edge (0,1)
      {10, 0, 0}, {12, 0, 0}, {11, 0.9, 0}, {11, 0.3, 0.8}};  // as long: (4,5)
  const Improved r = improve(p, {{0, 1, 2, 3}, {4, 5, 6, 7}}, 1.0, 0, 1);
  ASSERT_EQ(r.points.size(), 9u);
  EXPECT_EQ(r.points[8], (Point{11, 0, 0}));
  // The nearly flat tetrahedron is not split; flat to rounding and alone, it
  // is dropped at the end. The other comes back as its two halves.
  ASSERT_EQ(r.tets.size(), 2u);
  for (const Tet& t : r.tets) EXPECT_GT(signed_volume(r.points, t), 0.0);
  EXPECT_EQ(r.err.rfind("    [improve] pass 1/1: 1 splits, ", 0), 0u) << r.err;
}

// 2-3 swaps of the flat pair: made when they raise the worse quality by more
// than 5 % and the first replacement is positive as written, never across a
// face of three locked vertices; the target length does not matter when no
// edge is long, and a NaN target splits nothing.
TEST(MeshImprove, TwoThreeSwapTable) {
  const std::vector<bool> mask_vertex_2 = {false, false, true};
  struct Case {
    const char* what;
    double h;
    std::size_t first_apex;
    std::size_t n_boundary;
    const std::vector<bool>* mask;
    double L;
    bool swapped;
  };
  const Case cases[] = {
      {"flat pair, improves", 0.1, 4, 0, nullptr, 100.0, true},
      {"NaN target still swaps", 0.1, 4, 0, nullptr, NaN, true},
      {"apexes in the other order: first candidate negative", 0.1, 3, 0, nullptr, 100.0, false},
      {"tall pair: the swap would lower the quality", 1.0, 4, 0, nullptr, 100.0, false},
      {"two of three face vertices locked", 0.1, 4, 2, nullptr, 100.0, true},
      {"all three face vertices locked", 0.1, 4, 3, nullptr, 100.0, false},
      {"third face vertex locked by the mask", 0.1, 4, 2, &mask_vertex_2, 100.0, false},
  };
  for (const Case& c : cases) {
    auto [p, t] = flat_pair(c.h, c.first_apex);
    const double v0 = total_volume(p, t);
    const Improved r = improve(p, t, c.L, c.n_boundary, 10, c.mask);
    EXPECT_EQ(r.points.size(), 5u) << c.what;
    EXPECT_NEAR(total_volume(r.points, r.tets), v0, 1e-15) << c.what;
    for (const Tet& x : r.tets) EXPECT_GT(signed_volume(r.points, x), 0.0) << c.what;
    if (c.swapped) {
      EXPECT_EQ(r.tets.size(), 3u) << c.what;
      EXPECT_EQ(face_counts(r.tets).count({0, 1, 2}), 0u) << c.what;
      EXPECT_EQ(r.err.rfind("    [improve] pass 1/10: 0 splits, 1 swaps, 3 tets\n", 0), 0u) << c.what;
    } else {
      EXPECT_EQ(r.tets, t) << c.what;
      EXPECT_EQ(r.err, "    [improve] pass 1/10: 0 splits, 0 swaps, 2 tets\n") << c.what;
    }
  }
}

// A long edge between two locked vertices is split and its midpoint is
// locked, so the passes never swap away the faces it forms with locked
// vertices; with one end unlocked, the midpoint is not locked and the same
// face is swapped.
TEST(MeshImprove, MidpointOfLockedEdgeIsLocked) {
  struct Case {
    const char* what;
    std::size_t A, B, C;  // ids of the two ends of the long edge and the third face vertex
    std::size_t n_boundary;
    bool face_kept;
  };
  const Case cases[] = {
      {"A, B and C locked", 0, 1, 2, 3, true},
      {"B unlocked: midpoint unlocked", 0, 2, 1, 2, false},
      {"C unlocked", 0, 1, 2, 2, false},
  };
  for (const Case& c : cases) {
    std::vector<Point> p(5);
    p[c.A] = {0, 0, 0};
    p[c.B] = {2, 0, 0};
    p[c.C] = {1, 1.2, 0};
    p[3] = {0.75, 0.35, 0.1};
    p[4] = {0.75, 0.35, -0.1};
    const std::vector<Tet> t = {{c.A, c.B, c.C, 3}, {c.A, c.C, c.B, 4}};
    const Improved r = improve(p, t, 1.3, c.n_boundary, 10);
    ASSERT_EQ(r.points.size(), 6u) << c.what;
    EXPECT_EQ(r.points[5], (Point{1, 0, 0})) << c.what;
    EXPECT_NEAR(total_volume(r.points, r.tets), total_volume(p, t), 1e-15) << c.what;
    // The passes' swaps keep the face; the closing sliver stage may flip
    // through it afterwards (an inner face, whatever its corners).
    const char* first_pass = c.face_kept ? "    [improve] pass 1/10: 1 splits, 0 swaps, 4 tets\n"
                                         : "    [improve] pass 1/10: 1 splits, 1 swaps, 5 tets\n";
    EXPECT_EQ(r.err.rfind(first_pass, 0), 0u) << c.what << "\n" << r.err;
  }
}

// A long edge is not split next to a vertex that none of its tetrahedra
// holds (the place has its vertex already); its own apexes near the midpoint
// do not stop it.
TEST(MeshImprove, NoSplitNextToAnUnrelatedVertex) {
  // Two flat tetrahedra on the edge (0, 1) of length 2; with L = 1.3 it is
  // the only edge longer than 1.4 L, and its midpoint is (1, 0, 0).
  const std::vector<Point> pair_points = {{0, 0, 0}, {2, 0, 0}, {1, 1.2, 0}, {0.75, 0.35, 0.1}, {0.75, 0.35, -0.1}};
  const std::vector<Tet> pair = {{0, 1, 2, 3}, {0, 2, 1, 4}};
  struct Case {
    const char* what;
    Point near;  // corner of a small separate tetrahedron
    bool split;
  };
  const Case cases[] = {
      {"unrelated vertex 0.3 from the midpoint", {1, -0.3, 0}, false},
      {"unrelated vertex 0.6 from the midpoint", {1, -0.6, 0}, false},
      {"unrelated vertex 1.0 from the midpoint", {1, -1.0, 0}, true},
  };
  for (const Case& c : cases) {
    std::vector<Point> p = pair_points;
    std::vector<Tet> t = pair;
    const Point& q = c.near;
    p.insert(p.end(), {q, {q[0] + 0.3, q[1], q[2]}, {q[0], q[1] - 0.3, q[2]}, {q[0], q[1], q[2] - 0.3}});
    t.push_back({5, 7, 6, 8});
    const Improved r = improve(p, t, 1.3, 0, 10);
    EXPECT_EQ(r.points.size(), c.split ? 10u : 9u) << c.what << "\n" << r.err;
    EXPECT_NEAR(total_volume(r.points, r.tets), total_volume(p, t), 1e-15) << c.what;
  }
}

// Growth past the interior-point cap (never below a million points beyond
// the boundary) is refused as an allocation failure, before the split that
// would pass it; a raised cap lets the same split through.
TEST(MeshImprove, GrowthPastTheCapIsRefused) {
  // One tetrahedron with a long edge, and a million points nothing uses
  // (far away, so they crowd no midpoint).
  std::vector<Point> p = {{0, 0, 0}, {10, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  p.resize(4 + 1'000'000, Point{100, 100, 100});
  const std::vector<Tet> t = {{0, 1, 2, 3}};
  {
    tw_test::EnvGuard cap("KORV_MAX_INTERIOR_PTS", "1");
    std::vector<Point> points = p;
    std::vector<Tet> tets = t;
    testing::internal::CaptureStderr();
    EXPECT_THROW(mi::improve_mesh(1.0, points, tets, 0, 10), std::bad_alloc);
    testing::internal::GetCapturedStderr();
  }
  {
    tw_test::EnvGuard cap("KORV_MAX_INTERIOR_PTS", "2e6");
    const Improved r = improve(p, t, 1.0, 0, 10);
    EXPECT_GT(r.points.size(), p.size());
    EXPECT_NEAR(total_volume(r.points, r.tets), total_volume(p, t), 1e-12);
  }
}

// Fewer than one tetrahedron in 10,000 changed: the pass line is followed by
// the converged line and the improvement ends.
TEST(MeshImprove, ConvergedLineEndsThePasses) {
  std::vector<Point> p;
  std::vector<Tet> t;
  auto add = [&](Point o) {
    const std::size_t b = p.size();
    p.push_back({o[0], o[1], o[2]});
    p.push_back({o[0] + 0.5, o[1], o[2]});
    p.push_back({o[0] + 0.25, o[1] + 0.45, o[2]});
    p.push_back({o[0] + 0.25, o[1] + 0.15, o[2] + 0.4});
    t.push_back({b, b + 1, b + 2, b + 3});
  };
  for (int i = 0; i < 10001; ++i) add({2.0 * i, 0, 0});
  const std::size_t b = p.size();  // one long edge
  for (const Point& q : std::vector<Point>{{-10, 0, 0}, {-8, 0, 0}, {-9, 0.9, 0}, {-9, 0.3, 0.8}})
    p.push_back(q);
  t.push_back({b, b + 1, b + 2, b + 3});
  const Improved r = improve(p, t, 1.0, 0, 10);
  EXPECT_EQ(r.err,
            "    [improve] pass 1/10: 1 splits, 0 swaps, 10003 tets\n"
            "    [improve] converged (< 0.01% tets modified)\n");
  EXPECT_EQ(r.tets.size(), 10003u);
}

// A Delaunay tetrahedralization of the unit cube with interior points: the
// improved mesh fills the same volume, every face is shared by at most two
// tetrahedra, the faces used once all lie on the cube's sides, the corners
// never move, and every tetrahedron is positive.
TEST(MeshImprove, CubeMeshStaysAValidFilling) {
  std::vector<Point> p;
  for (int c = 0; c < 8; ++c) p.push_back({double(c & 1), double((c >> 1) & 1), double((c >> 2) & 1)});
  for (const Point& q : tw_test::random_points(40, {0.1, 0.1, 0.1}, {0.9, 0.9, 0.9}, 7)) p.push_back(q);
  tw::volume::delaunay3d::Delaunay3D d(p);
  std::vector<Tet> t;
  for (const auto& x : d.extract_tets()) t.push_back({x[0], x[1], x[2], x[3]});
  ASSERT_GT(t.size(), 40u);
  const Improved r = improve(p, t, 0.3, 8, 10);
  EXPECT_GT(r.points.size(), p.size());
  EXPECT_TRUE(std::equal(p.begin(), p.end(), r.points.begin()));
  EXPECT_NEAR(total_volume(r.points, r.tets), 1.0, 1e-12);
  for (const Tet& x : r.tets) EXPECT_GT(signed_volume(r.points, x), 1e-12);
  for (const auto& [f, n] : face_counts(r.tets)) {
    ASSERT_LE(n, 2);
    if (n == 2) continue;
    bool on_side = false;
    for (int k = 0; k < 3; ++k)
      for (double s : {0.0, 1.0})
        on_side |= r.points[f[0]][k] == s && r.points[f[1]][k] == s && r.points[f[2]][k] == s;
    EXPECT_TRUE(on_side) << f[0] << " " << f[1] << " " << f[2];
  }
  EXPECT_NE(r.err.find("    [improve] pass 1/10: "), std::string::npos);
}

// The ring around an edge from its tetrahedra's corner pairs, in any
// order of the pairs and of each pair: a closed cycle starts at the first
// pair's first vertex and walks each vertex's first pair not yet taken; an
// open chain starts at its smaller end. Branches, a vertex on three pairs,
// two separate cycles, a chain with a cycle beside it and more pairs than
// the limit give no ring.
TEST(RingAroundEdge, Table) {
  using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;
  struct Case {
    const char* what;
    Pairs pairs;
    bool ok;
    std::vector<std::size_t> ring;
  };
  const std::vector<Case> cases = {
      {"closed triangle", {{4, 5}, {5, 6}, {6, 4}}, true, {4, 5, 6}},
      {"closed, pairs shuffled and turned", {{9, 7}, {3, 9}, {8, 3}, {7, 8}}, true, {9, 7, 8, 3}},
      {"closed, first pair's first vertex starts", {{5, 2}, {2, 9}, {9, 5}}, true, {5, 2, 9}},
      {"open chain from its smaller end", {{7, 3}, {3, 8}, {8, 1}}, true, {1, 8, 3, 7}},
      {"open chain of one pair", {{6, 2}}, true, {2, 6}},
      {"branch", {{1, 2}, {2, 3}, {2, 4}}, false, {}},
      {"three ends", {{1, 2}, {3, 4}, {5, 6}}, false, {}},
      {"two separate cycles", {{1, 2}, {2, 3}, {3, 1}, {4, 5}, {5, 6}, {6, 4}}, false, {}},
      {"chain beside a cycle", {{1, 2}, {3, 4}, {4, 5}, {5, 3}}, false, {}},
      {"more pairs than the limit", {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 0}}, false, {}},
      {"no pairs", {}, false, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::size_t> ring = {99};
    EXPECT_EQ(mi::ring_around_edge<7>(c.pairs, ring), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(ring, c.ring) << c.what;
    }
  }
}

}  // namespace
