#include "volume/tri_grid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "base/fail.hpp"
#include "volume/mesh_fixtures.hpp"
#include "volume/predicates3d.hpp"

namespace {

using tarnwick::volume::BoundaryTriGrid;
using Point = BoundaryTriGrid::Point;
using Triangle = BoundaryTriGrid::Triangle;
using TetPoints = BoundaryTriGrid::TetPoints;
using Key = BoundaryTriGrid::CellKey;
using Numbers = std::vector<std::uint32_t>;

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// A triangle spanning x 0..48 and z 0..64 in the plane y = 0: its box has
// diagonal 80, so the cells are exactly 1.25 wide.
const Triangle FRAME = {Point{0, 0, 0}, Point{48, 0, 0}, Point{0, 0, 64}};

std::vector<std::uint32_t> filed_in(const BoundaryTriGrid& g, Key k) {
  auto it = g.cells.find(k);
  return it == g.cells.end() ? Numbers{} : it->second;
}

TEST(BoundaryTriGrid, CellBoundaryBelongsToTheCellAbove) {
  const Triangle small = {Point{2.5, 0, 2.5}, Point{3.0, 0, 2.5}, Point{2.5, 0, 3.75}};
  BoundaryTriGrid g(std::vector<Triangle>{FRAME, small});
  EXPECT_EQ(g.cell_size, 1.25);
  EXPECT_EQ(g.origin, (Point{0, 0, 0}));
  EXPECT_EQ(g.cell_index(3.75, 2), 3);
  EXPECT_EQ(g.cell_index(3.7499999, 2), 2);
  // z from 2.5 to 3.75: cells 2 and 3; x from 2.5 to 3.0: cell 2 only.
  EXPECT_EQ(filed_in(g, {2, 0, 2}), (Numbers{0, 1}));
  EXPECT_EQ(filed_in(g, {2, 0, 3}), (Numbers{0, 1}));
  EXPECT_EQ(filed_in(g, {2, 0, 4}), (Numbers{0}));
  EXPECT_EQ(filed_in(g, {3, 0, 2}), (Numbers{0}));
  // The frame is filed in every cell of its box, including those its
  // hypotenuse leaves out, and in the cells its far corners touch.
  EXPECT_EQ(filed_in(g, {38, 0, 51}), (Numbers{0}));
  EXPECT_EQ(g.cells.size(), 39u * 52u);
  EXPECT_EQ(g.occupied_lo, (Key{0, 0, 0}));
  EXPECT_EQ(g.occupied_hi, (Key{38, 0, 51}));
}

TEST(BoundaryTriGrid, DegenerateAndEmptyInput) {
  BoundaryTriGrid point(std::vector<Triangle>(3, Triangle{Point{1, 2, 3}, Point{1, 2, 3}, Point{1, 2, 3}}));
  EXPECT_EQ(point.cell_size, 1e-12);
  ASSERT_EQ(point.cells.size(), 1u);
  EXPECT_EQ(filed_in(point, {0, 0, 0}), (Numbers{0, 1, 2}));
  EXPECT_EQ(point.candidates({Point{0, 0, 0}, Point{2, 3, 4}, Point{1, 2, 3}, Point{1, 2, 3}}),
            (Numbers{0, 1, 2}));

  BoundaryTriGrid empty(std::vector<Triangle>{});
  EXPECT_TRUE(empty.cells.empty());
  EXPECT_EQ(empty.origin, (Point{INF, INF, INF}));
  EXPECT_EQ(empty.cell_size, INF);
  EXPECT_TRUE(empty.candidates({Point{0, 0, 0}, Point{1, 0, 0}, Point{0, 1, 0}, Point{0, 0, 1}}).empty());
  EXPECT_TRUE(empty.overlapping({}, {Point{0, 0, 0}, Point{1, 0, 0}, Point{0, 1, 0}, Point{0, 0, 1}}).empty());
}

TEST(BoundaryTriGrid, NanCoordinates) {
  // A triangle all NaN on y is filed under y index 0; partly NaN corners are passed over.
  const Triangle nan_y = {Point{1, NaN, 1}, Point{2, NaN, 1}, Point{1, NaN, 2}};
  const Triangle part = {Point{NaN, 0, 10}, Point{10, 0, NaN}, Point{10, 0, 10}};
  BoundaryTriGrid g(std::vector<Triangle>{FRAME, nan_y, part});
  EXPECT_EQ(g.cell_size, 1.25);
  EXPECT_EQ(filed_in(g, {0, 0, 0}), (Numbers{0, 1}));
  EXPECT_EQ(filed_in(g, {8, 0, 8}), (Numbers{0, 2}));
  // A query whose four y coordinates are NaN has no range on y.
  EXPECT_TRUE(g.candidates({Point{0, NaN, 0}, Point{1, NaN, 0}, Point{0, NaN, 1}, Point{9, NaN, 9}}).empty());
  // One NaN corner is passed over.
  EXPECT_EQ(g.candidates({Point{1, 0, 1}, Point{1.1, 0, 1}, Point{1, 0, 1.1}, Point{NaN, NaN, NaN}}),
            (Numbers{0, 1}));
}

TEST(BoundaryTriGrid, QueriesOutsideOrFarAwayMissQuickly) {
  BoundaryTriGrid g(std::vector<Triangle>{FRAME});
  EXPECT_TRUE(g.candidates({Point{-9, -9, -9}, Point{-8, -9, -9}, Point{-9, -8, -9}, Point{-9, -9, -8}}).empty());
  EXPECT_TRUE(g.candidates({Point{1e6, 0, 0}, Point{1e6 + 1, 0, 0}, Point{1e6, 1, 0}, Point{1e6, 0, 1}}).empty());
  // Corners at the far end of the double range saturate the indices; the
  // ranges are clamped to the occupied cells, so this is one pass over them.
  const auto t0 = std::chrono::steady_clock::now();
  const TetPoints huge = {Point{-1e308, -1e308, -1e308}, Point{1e308, -1e308, -1e308},
                          Point{-1e308, 1e308, -1e308}, Point{-1e308, -1e308, INF}};
  EXPECT_EQ(g.candidates(huge), (Numbers{0}));
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.0);
}

TEST(BoundaryTriGrid, OverlapDropsTouchingTriangles) {
  const TetPoints tet = {Point{0, 0, 0}, Point{1, 0, 0}, Point{0, 1, 0}, Point{0, 0, 1}};
  const std::vector<Triangle> tris = {
      {Point{0, 0, 0}, Point{1, 0, 0}, Point{0, 1, 0}},          // its own face
      {Point{0, 0, 0}, Point{1, 0, 0}, Point{0.5, -1, 0.5}},     // shares an edge, outside
      {Point{0, 0, 1}, Point{-1, -1, 2}, Point{-1, 0, 2}},       // shares a vertex, outside
      {Point{0.1, 0.1, -1}, Point{0.2, 0.1, 2}, Point{0.1, 0.2, 2}},  // pierces the interior
      {Point{0.1, 0.1, 0.1}, Point{0.2, 0.1, 0.1}, Point{0.1, 0.2, 0.1}},  // wholly inside
      {Point{5, 5, 5}, Point{6, 5, 5}, Point{5, 6, 5}},          // far away
  };
  BoundaryTriGrid g(tris);
  const Numbers cand = g.candidates(tet);
  EXPECT_EQ(cand, (Numbers{0, 1, 2, 3, 4}));
  EXPECT_EQ(g.overlapping(tris, tet), (Numbers{3, 4}));
  // Candidates that are not indices of the list handed in are internal failures.
  EXPECT_THROW(g.overlapping(std::span(tris).first(2), tet), tw::InternalFailure);
  EXPECT_THROW(g.any_overlapping(std::span(tris).first(2), tet), tw::InternalFailure);
}

TEST(BoundaryTriGrid, OverlapTestsTheTrianglesOfTheListHandedIn) {
  // The grid keeps each triangle's side of the overlap test for the list it
  // was built from; a query handed another list (here a copy with the
  // first triangle swapped for a large one in the plane x + 2y + 3z = 3.5,
  // beyond the tetrahedron along its own normal only; the filing unchanged)
  // must test that list's triangles.
  const TetPoints tet = {Point{0, 0, 0}, Point{1, 0, 0}, Point{0, 1, 0}, Point{0, 0, 1}};
  const std::vector<Triangle> tris = {
      {Point{0.1, 0.1, 0.2}, Point{0.6, 0.1, 0.2}, Point{0.1, 0.6, 0.2}},  // pierces the interior
      {Point{0.1, 0.1, -1}, Point{0.2, 0.1, 2}, Point{0.1, 0.2, 2}},        // pierces the interior
  };
  BoundaryTriGrid g(tris);
  EXPECT_EQ(g.overlapping(tris, tet), (Numbers{0, 1}));
  const std::vector<Triangle> same = tris;
  EXPECT_EQ(g.overlapping(same, tet), (Numbers{0, 1}));
  std::vector<Triangle> moved = tris;
  moved[0] = {Point{-20, -20, 63.5 / 3}, Point{40, -20, 3.5 / 3}, Point{-20, 40, -56.5 / 3}};
  EXPECT_EQ(g.overlapping(moved, tet), (Numbers{1}));
  EXPECT_TRUE(g.any_overlapping(moved, tet));
  moved[1] = moved[0];
  EXPECT_TRUE(g.overlapping(moved, tet).empty());
  EXPECT_FALSE(g.any_overlapping(moved, tet));
  EXPECT_TRUE(g.any_overlapping(tris, tet));
}

// Brute force: a triangle is a candidate when its cell range meets the
// tetrahedron's on every axis; it overlaps when the overlap test says so.
Numbers brute_candidates(const BoundaryTriGrid& g, const std::vector<Triangle>& tris, const TetPoints& tet) {
  Numbers out;
  for (std::size_t i = 0; i < tris.size(); ++i) {
    bool meets = true;
    for (int k = 0; k < 3; ++k) {
      double tlo = std::min({tris[i][0][k], tris[i][1][k], tris[i][2][k]});
      double thi = std::max({tris[i][0][k], tris[i][1][k], tris[i][2][k]});
      double qlo = std::min({tet[0][k], tet[1][k], tet[2][k], tet[3][k]});
      double qhi = std::max({tet[0][k], tet[1][k], tet[2][k], tet[3][k]});
      meets = meets && g.cell_index(tlo, k) <= g.cell_index(qhi, k) &&
              g.cell_index(qlo, k) <= g.cell_index(thi, k);
    }
    if (meets) out.push_back(std::uint32_t(i));
  }
  return out;
}

std::vector<TetPoints> random_tets(std::size_t n, double size, unsigned seed) {
  auto centres = tw_test::random_points(n, {-1.3, -1.3, -1.3}, {1.3, 1.3, 1.3}, seed);
  auto offs = tw_test::random_points(4 * n, {-size, -size, -size}, {size, size, size}, seed + 100);
  std::vector<TetPoints> out;
  for (std::size_t i = 0; i < n; ++i) {
    TetPoints t;
    for (int v = 0; v < 4; ++v)
      for (int k = 0; k < 3; ++k) t[v][k] = centres[i][k] + offs[4 * i + v][k];
    out.push_back(t);
  }
  return out;
}

TEST(BoundaryTriGrid, EqualsBruteForceOnRandomClosedMeshes) {
  for (unsigned seed = 1; seed <= 3; ++seed) {
    const std::vector<Triangle> tris = tw_test::bumpy_sphere(int(seed) + 1, 0.25, seed).soup();
    BoundaryTriGrid g(tris);
    std::size_t hits = 0;
    for (const TetPoints& tet : random_tets(300, 0.05 * seed, seed)) {
      const Numbers cand = g.candidates(tet);
      ASSERT_EQ(cand, brute_candidates(g, tris, tet));
      Numbers over;
      for (std::size_t i = 0; i < tris.size(); ++i)
        if (tarnwick::volume::predicates3d::tri_tet_interiors_overlap(tris[i], tet)) over.push_back(std::uint32_t(i));
      ASSERT_EQ(g.overlapping(tris, tet), over);
      ASSERT_EQ(g.any_overlapping(tris, tet), !over.empty());
      hits += over.size();
    }
    EXPECT_GT(hits, 0u) << seed;
  }
}

TEST(BoundaryTriGrid, TrianglesOverManyCellsAreMetOncePerQuery) {
  // The first triangle's box, 36 x 9 x 72, has diagonal 81: cells are W =
  // 81/64 wide. A slanted triangle over cells 3..12 on x, 0..6 on y and 2..11
  // on z, and one lying on the cell boundaries x = y = 4W.
  constexpr double W = 81.0 / 64.0, B = 4 * W;
  const std::vector<Triangle> tris = {
      {Point{0, 0, 0}, Point{36, 0, 0}, Point{0, 9, 72}},
      {Point{5.0, 0.0, 3.0}, Point{15.5, 8.5, 7.0}, Point{9.0, 4.0, 14.5}},
      {Point{B, B, 5.0}, Point{B, B, 12.5}, Point{B, B + 1e-9, 8.0}},
  };
  BoundaryTriGrid g(tris);
  ASSERT_EQ(g.cell_size, W);
  ASSERT_FALSE(g.dense_start.empty());
  auto box = [](Point lo, Point hi) { return TetPoints{lo, Point{hi[0], lo[1], lo[2]}, Point{lo[0], hi[1], lo[2]}, hi}; };
  const struct {
    const char* what;
    TetPoints tet;
  } cases[] = {
      {"covers all three ranges", box({-1, -1, -1}, {50, 20, 70})},
      {"starts inside the slanted one's range on every axis", box({10, 5, 9}, {11, 6, 10})},
      {"starts inside on x only", box({10, -3, -3}, {11, 0.5, 4})},
      {"starts in the slanted one's last cell on each axis", box({15.3, 8.0, 14.0}, {20, 12, 16})},
      {"lowest corner on the boundary x = y = 4W", box({B, B, 6}, {B + 0.5, B + 0.5, 7})},
      {"highest corner on the boundary x = y = 4W", box({4, 4, 6}, {B, B, 7})},
      {"just below the boundary x = y = 4W", box({3, 3, 6}, {B - 0.01, B - 0.01, 7})},
      {"one cell, inside every range", box({6.3, 1.3, 6.3}, {6.4, 1.4, 6.4})},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(g.candidates(c.tet), brute_candidates(g, tris, c.tet)) << c.what;
    Numbers unordered;
    g.gather_candidates(c.tet, unordered);
    std::sort(unordered.begin(), unordered.end());
    EXPECT_EQ(unordered, brute_candidates(g, tris, c.tet)) << c.what;
    Numbers over;
    for (std::size_t i = 0; i < tris.size(); ++i)
      if (tarnwick::volume::predicates3d::tri_tet_interiors_overlap(tris[i], c.tet)) over.push_back(std::uint32_t(i));
    EXPECT_EQ(g.overlapping(tris, c.tet), over) << c.what;
  }
}

TEST(BoundaryTriGrid, WalkedCellsAndTestedRangesFindTheSameTriangles) {
  // A query either walks its cells or, when the list is short for the cells
  // it covers, tests each triangle's range: the same long triangles with
  // and without 30000 small ones packed near one corner of the first's box
  // (box and cells unchanged) take the two ways for the same queries.
  constexpr double W = 81.0 / 64.0, B = 4 * W;
  const std::vector<Triangle> few = {
      {Point{0, 0, 0}, Point{36, 0, 0}, Point{0, 9, 72}},
      {Point{5.0, 0.0, 3.0}, Point{15.5, 8.5, 7.0}, Point{9.0, 4.0, 14.5}},
      {Point{B, B, 5.0}, Point{B, B, 12.5}, Point{B, B + 1e-9, 8.0}},
  };
  std::vector<Triangle> many = few;
  for (int i = 0; i < 30000; ++i) {
    const double d = 1e-5 * i;
    many.push_back({Point{30 + d, 7, 60}, Point{30.5 + d, 7, 60}, Point{30 + d, 7.5, 60.5}});
  }
  auto box = [](Point lo, Point hi) { return TetPoints{lo, Point{hi[0], lo[1], lo[2]}, Point{lo[0], hi[1], lo[2]}, hi}; };
  const struct {
    const char* what;
    TetPoints tet;
  } cases[] = {
      {"covers every range", box({-1, -1, -1}, {50, 20, 70})},
      {"covers the small ones' cells only", box({29.9, 6.9, 59.9}, {31, 7.6, 60.6})},
      {"starts inside the slanted one's range", box({10, 5, 9}, {14, 8, 12})},
      {"ends in the slanted one's first cell on every axis", box({1, -1, 0}, {4.5, 0.5, 3})},
      {"starts in the slanted one's last cell on every axis", box({15.3, 8.0, 14.0}, {20, 12, 16})},
      {"on the boundary x = y = 4W", box({B, B, 6}, {B + 3, B + 3, 9})},
      {"one cell", box({6.3, 1.3, 6.3}, {6.4, 1.4, 6.4})},
  };
  for (const std::vector<Triangle>* tris : std::array<const std::vector<Triangle>*, 2>{&few, &many}) {
    BoundaryTriGrid g(*tris);
    ASSERT_EQ(g.cell_size, W);
    ASSERT_FALSE(g.dense_start.empty());
    for (const auto& c : cases) {
      const Numbers brute = brute_candidates(g, *tris, c.tet);
      EXPECT_EQ(g.candidates(c.tet), brute) << c.what << ", " << tris->size() << " triangles";
      Numbers over;
      for (std::uint32_t i : brute)
        if (tarnwick::volume::predicates3d::tri_tet_interiors_overlap((*tris)[i], c.tet)) over.push_back(i);
      EXPECT_EQ(g.overlapping(*tris, c.tet), over) << c.what << ", " << tris->size() << " triangles";
      EXPECT_EQ(g.any_overlapping(*tris, c.tet), !over.empty()) << c.what;
    }
  }
}

TEST(BoundaryTriGrid, ConcurrentQueriesEqualSequential) {
  const std::vector<Triangle> tris = tw_test::bumpy_sphere(4, 0.2, 7).soup();
  BoundaryTriGrid g(tris);
  const auto tets = random_tets(1500, 0.1, 21);
  auto run = [&] {
    std::vector<Numbers> out;
    for (const TetPoints& t : tets) out.push_back(g.overlapping(tris, t));
    return out;
  };
  const auto seq = run();
  std::vector<std::vector<Numbers>> par(8);
  std::vector<std::thread> threads;
  for (auto& p : par) threads.emplace_back([&] { p = run(); });
  for (auto& t : threads) t.join();
  for (const auto& p : par) EXPECT_EQ(p, seq);
}

}  // namespace
