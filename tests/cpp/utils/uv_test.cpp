#include "utils/uv.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/fail.hpp"

using namespace tarnwick;
using namespace tarnwick::utils;

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();
}

TEST(FillMissingUvs, FillsFromNeighbours) {
  const FilledUvs a = fill_missing_uvs({{0, 1, 2}}, {{0, 0}, {kNaN, kNaN}, {2, 0}}, 3);
  EXPECT_EQ(a.uvs, (std::vector<Uv>{{0, 0}, {1, 0}, {2, 0}}));
  EXPECT_EQ(a.filled_indices, (std::vector<std::size_t>{1}));

  // Padding: vertex 3 has no Uv and gets the mean over its triangles (each
  // neighbour once per triangle); truncation drops entries past n_verts.
  const FilledUvs b = fill_missing_uvs({{0, 1, 3}, {1, 2, 3}}, {{0, 0}, {2, 0}, {2, 2}}, 4);
  EXPECT_EQ(b.uvs[3], (Uv{(0.0 + 2 + 2 + 2) / 4, (0.0 + 0 + 0 + 2) / 4}));
  EXPECT_EQ(b.filled_indices, (std::vector<std::size_t>{3}));
  const FilledUvs c = fill_missing_uvs({}, {{0, 0}, {2, 0}, {2, 2}}, 2);
  EXPECT_EQ(c.uvs, (std::vector<Uv>{{0, 0}, {2, 0}}));
  EXPECT_TRUE(c.filled_indices.empty());
}

TEST(FillMissingUvs, MissingNeighboursDoNotFeedEachOther) {
  // 1 and 2 are missing and share a triangle with 0 only; 4 has only missing
  // neighbours; 3 is (NaN, 5) and isolated, so it stays as it was.
  const std::vector<Uv> uvs = {{4, 6}, {kNaN, 0}, {0, kNaN}, {kNaN, 5}, {kNaN, kNaN}};
  const FilledUvs r = fill_missing_uvs({{0, 1, 2}, {1, 2, 4}, {7, 9, 1}}, uvs, 5);
  EXPECT_EQ(r.uvs[1], (Uv{4, 6}));
  EXPECT_EQ(r.uvs[2], (Uv{4, 6}));
  EXPECT_TRUE(std::isnan(r.uvs[3][0]));
  EXPECT_EQ(r.uvs[3][1], 5.0);
  EXPECT_TRUE(std::isnan(r.uvs[4][0]) && std::isnan(r.uvs[4][1]));
  EXPECT_EQ(r.filled_indices, (std::vector<std::size_t>{1, 2}));
}

TEST(FillMissingUvs, HugeCountRefusedBeforeAllocating) {
  EXPECT_THROW(fill_missing_uvs({}, {}, std::numeric_limits<std::size_t>::max()), SizeCapExceeded);
  EXPECT_THROW(fill_missing_uvs({}, {}, MAX_UV_VERTS + 1), std::bad_alloc);
}

TEST(PoleFan, ShortRowAddsOnlyThePole) {
  for (std::size_t n : {0, 1}) {
    std::vector<Uv> uv = {{9, 9}};
    std::vector<Tri> tris = {{0, 0, 0}};
    std::vector<std::pair<double, std::size_t>> row(n, {0.5, 0});
    add_multi_ring_pole_fan(uv, tris, row, 1.0, 3.0, -1.0, 1.0, true);
    EXPECT_EQ(uv, (std::vector<Uv>{{9, 9}, {2, -1}}));
    EXPECT_EQ(tris.size(), 1u);
  }
}

TEST(PoleFan, ThreeEntryRow) {
  const std::vector<std::pair<double, std::size_t>> row = {{0.0, 100}, {0.5, 101}, {1.0, 102}};
  std::vector<Uv> up = {{0, 0}}, down = {{0, 0}};
  std::vector<Tri> tu, td;
  add_multi_ring_pole_fan(up, tu, row, 0.0, 1.0, 1.0, 0.0, true);
  add_multi_ring_pole_fan(down, td, row, 0.0, 1.0, 1.0, 0.0, false);
  ASSERT_EQ(up.size(), 8u);
  EXPECT_EQ(up[1], (Uv{0.0, 1.0 + 0.33 * -1.0}));
  EXPECT_EQ(up[4], (Uv{0.0, 1.0 + 0.67 * -1.0}));
  EXPECT_EQ(up[7], (Uv{0.5, 1.0}));
  EXPECT_EQ(up, down);
  ASSERT_EQ(tu.size(), 10u);
  // r1 = 1, r2 = 4, p = 7.
  const std::vector<Tri> expect_up = {{7, 1, 2},   {7, 2, 3},   {1, 4, 5},     {1, 5, 2},   {2, 5, 6},
                                      {2, 6, 3},   {4, 100, 101}, {4, 101, 5}, {5, 101, 102}, {5, 102, 6}};
  EXPECT_EQ(tu, expect_up);
  ASSERT_EQ(td.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) {
    // The same triangle with the opposite winding.
    const Tri& a = tu[i];
    const Tri& b = td[i];
    const bool reversed = (b == Tri{a[0], a[2], a[1]}) || (b == Tri{a[1], a[0], a[2]}) || (b == Tri{a[2], a[1], a[0]});
    EXPECT_TRUE(reversed) << i;
  }
}

TEST(InterpGridBilinear, Values) {
  // 3 x 3 grid of h = i + 10 j over [0, 2] x [0, 4].
  std::vector<double> g;
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 3; ++i) g.push_back(i + 10.0 * j);
  const std::vector<Uv> q = {{0, 0}, {2, 4}, {1, 2}, {0.5, 1}, {-5, 9}, {kNaN, 1}};
  const std::vector<double> r = interp_grid_bilinear(q, g, 3, 0, 2, 0, 4);
  ASSERT_EQ(r.size(), q.size());
  EXPECT_EQ(r[0], g[0]);
  EXPECT_EQ(r[1], g[8]);
  EXPECT_DOUBLE_EQ(r[2], 11.0);
  EXPECT_DOUBLE_EQ(r[3], 5.5);
  EXPECT_EQ(r[4], 20.0);  // clamped to the border
  EXPECT_TRUE(std::isnan(r[5]));
  // grid_n 1: grid[0] for every finite point.
  EXPECT_EQ(interp_grid_bilinear({{0.3, 7}, {-1, 1}}, {4.5}, 1, 0, 1, 0, 1), (std::vector<double>{4.5, 4.5}));
  EXPECT_TRUE(interp_grid_bilinear({}, {}, 0, 0, 1, 0, 1).empty());
}

TEST(InterpGridBilinear, BadGridsFailCleanly) {
  EXPECT_THROW(interp_grid_bilinear({{0.5, 0.5}}, {1.0}, 0, 0, 1, 0, 1), tw::InternalFailure);
  EXPECT_THROW(interp_grid_bilinear({{0.5, 0.5}}, {1.0, 2.0, 3.0}, 2, 0, 1, 0, 1), tw::InternalFailure);
  // Positions that would wrap around a machine word must not read anything.
  const std::size_t huge = std::size_t{1} << 63;
  EXPECT_THROW(interp_grid_bilinear({{0.5, 0.5}}, {1.0}, huge, 0, 1, 0, 1), tw::InternalFailure);
  EXPECT_THROW(interp_grid_bilinear({{1, 1}}, {1.0}, std::numeric_limits<std::size_t>::max(), 0, 1, 0, 1),
               tw::InternalFailure);
}

TEST(CollectWireUv, Table) {
  struct Case {
    std::vector<std::vector<Uv>> edges;
    std::vector<bool> rev;
    std::vector<Uv> expect;
  };
  const Case cases[] = {
      {{{{0, 0}, {1, 0}}, {{1, 0}, {1, 1}}}, {false, false}, {{0, 0}, {1, 0}, {1, 1}}},
      {{{{0, 0}, {1, 0}}, {{1, 1}, {1, 0}}}, {false, true}, {{0, 0}, {1, 0}, {1, 1}}},
      // Closed wire: the repeated first point is removed at the end.
      {{{{0, 0}, {1, 0}}, {{1, 0}, {1, 1}}, {{1, 1}, {0, 0}}}, {false, false, false}, {{0, 0}, {1, 0}, {1, 1}}},
      // More edges than flags: only the first two are used.
      {{{{0, 0}, {1, 0}}, {{1, 0}, {1, 1}}, {{5, 5}}}, {false, false}, {{0, 0}, {1, 0}, {1, 1}}},
      // Points inside an edge are never compared; near but not within 1e-12 stays.
      {{{{0, 0}, {0, 0}}, {{1e-11, 0}, {2, 0}}, {}}, {false, false, true}, {{0, 0}, {0, 0}, {1e-11, 0}, {2, 0}}},
      {{}, {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(collect_wire_uv(c.edges, c.rev), c.expect);
  // A NaN difference is not small: the point stays.
  const std::vector<Uv> r = collect_wire_uv({{{0, 0}, {kNaN, 1}}, {{kNaN, 1}, {3, 3}}}, {false, false});
  EXPECT_EQ(r.size(), 4u);
}
