#include "volume/clip.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "base/fail.hpp"
#include "volume/predicates3d.hpp"

namespace {

namespace clip = tw::volume::clip;
using clip::ConvexCell;
using clip::Point;
using clip::Triangle;
using tw::volume::predicates3d::orient_3d;

const double NaN = std::numeric_limits<double>::quiet_NaN();

const Point O{0, 0, 0}, X{1, 0, 0}, Y{0, 1, 0}, Z{0, 0, 1};

double tet_volume(const Point& a, const Point& b, const Point& c, const Point& d) {
  return orient_3d(a, b, c, d) / 6.0;
}

// Axis-aligned unit cube as a cell: 8 corners, 6 quads.
ConvexCell cube_cell() {
  ConvexCell c;
  for (int i = 0; i < 8; ++i) c.vertices.push_back({double(i & 1), double((i >> 1) & 1), double(i >> 2)});
  c.faces = {{0, 1, 3, 2}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 3, 7, 5}};
  return c;
}

// The tetrahedra of a cell, checked positive; returns their summed volume.
double tetrahedralised_volume(const ConvexCell& c, std::size_t* count = nullptr) {
  std::vector<tw::Tet> tets;
  c.tetrahedralise(0, tets);
  double sum = 0.0;
  for (const auto& t : tets) {
    const double v = tet_volume(c.vertices[t[0]], c.vertices[t[1]], c.vertices[t[2]], c.vertices[t[3]]);
    EXPECT_GT(v, 0.0);
    sum += v;
  }
  if (count) *count = tets.size();
  return sum;
}

bool face_holds(const ConvexCell& c, const std::vector<std::size_t>& f, const Point& p) {
  for (std::size_t i : f)
    if (c.vertices[i] == p) return true;
  return false;
}

struct Counters {
  std::uint64_t total, near0, near1, near2, min_e9;
  static Counters now() {
    return {clip::CROSSING_TOTAL.load(), clip::CROSSING_NEAR[0].load(), clip::CROSSING_NEAR[1].load(),
            clip::CROSSING_NEAR[2].load(), clip::CROSSING_MIN_T_E9.load()};
  }
};

TEST(ConvexCell, FromTetKeepsOrderAndVolume) {
  const struct {
    Point a, b, c, d;
  } cases[] = {
      {O, X, Y, Z},                                           // positive
      {O, Y, X, Z},                                           // negative: volume is still positive
      {{1, 2, 3}, {4, 2.5, 3}, {1.5, 6, 3}, {2, 3, 9}},       // general
      {O, X, Y, {0.5, 0.5, 0}},                               // flat
  };
  for (const auto& t : cases) {
    const ConvexCell c = ConvexCell::from_tet(t.a, t.b, t.c, t.d);
    EXPECT_EQ(c.vertices, (std::vector<Point>{t.a, t.b, t.c, t.d}));
    EXPECT_EQ(c.faces, (std::vector<std::vector<std::size_t>>{{0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}}));
    EXPECT_NEAR(c.volume(), std::fabs(tet_volume(t.a, t.b, t.c, t.d)), 1e-12);
  }
  EXPECT_NEAR(cube_cell().volume(), 1.0, 1e-15);
}

TEST(ConvexCell, PlaneThroughAnEdgeAndAMidpointHalvesTheTet) {
  const ConvexCell c = ConvexCell::from_tet(O, X, Y, Z);
  const Point mid{0.5, 0.5, 0};
  const Counters before = Counters::now();
  auto [pos, neg] = c.split_by_plane({O, Z, mid}, 0.0);
  ASSERT_TRUE(pos && neg);
  // O and Z lie on the plane; only edge X-Y crosses, once for each side.
  EXPECT_EQ(Counters::now().total - before.total, 2u);
  for (const auto* piece : {&*pos, &*neg}) {
    EXPECT_EQ(piece->vertices.size(), 4u);
    EXPECT_NEAR(piece->volume(), 1.0 / 12.0, 1e-15);
    // The cap is the last face and holds both on-plane corners and the crossing.
    const auto& cap = piece->faces.back();
    EXPECT_EQ(cap.size(), 3u);
    for (const Point& p : {O, Z, mid}) EXPECT_TRUE(face_holds(*piece, cap, p));
    EXPECT_NEAR(tetrahedralised_volume(*piece), 1.0 / 12.0, 1e-15);
  }
  // orient_3d(O, Z, mid, Y) > 0: Y is on the positive side.
  EXPECT_TRUE(std::find(pos->vertices.begin(), pos->vertices.end(), Y) != pos->vertices.end());
  EXPECT_TRUE(std::find(neg->vertices.begin(), neg->vertices.end(), X) != neg->vertices.end());
}

TEST(ConvexCell, OneSidedAndDegeneratePlanes) {
  const ConvexCell tet = ConvexCell::from_tet(O, X, Y, Z);
  const ConvexCell flat = ConvexCell::from_tet(O, X, Y, {1, 1, 0});
  const Triangle floor{O, X, Y};       // z = 0, normal +z
  const Triangle floor_down{O, Y, X};  // z = 0, normal -z
  const Triangle above{Point{0, 0, 2}, Point{1, 0, 2}, Point{0, 1, 2}};
  const Triangle zero_normal{O, X, {2, 0, 0}};
  const struct {
    const char* name;
    const ConvexCell* cell;
    Triangle tri;
    std::size_t cells;
    bool rejected;
  } cases[] = {
      {"touches at the face z=0, tet above", &tet, floor, 1, false},
      {"touches at one corner", &tet, Triangle{Point{0, 0, 1}, Point{1, 0, 1}, Point{0, 1, 1}}, 1, false},
      {"same plane, normal reversed", &tet, floor_down, 1, false},
      {"plane wholly above", &tet, above, 1, false},
      {"flat cell lying in the plane", &flat, floor, 1, true},
      {"plane of a zero-normal triangle", &tet, zero_normal, 1, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const Counters before = Counters::now();
    const clip::SplitResult r = clip::split_conserving(*k.cell, k.tri, 1e-9);
    EXPECT_EQ(r.cells.size(), k.cells);
    EXPECT_EQ(r.rejected, k.rejected);
    EXPECT_EQ(r.cells[0].vertices, k.cell->vertices);
    EXPECT_EQ(r.cells[0].faces, k.cell->faces);
    EXPECT_EQ(Counters::now().total, before.total);
  }
  // Which side the one-sided copy lands on follows the normal.
  auto [p1, n1] = tet.split_by_plane(floor, 0.0);
  EXPECT_TRUE(p1 && !n1);
  auto [p2, n2] = tet.split_by_plane(floor_down, 0.0);
  EXPECT_TRUE(!p2 && n2);
}

TEST(ConvexCell, VolumeCheckRefusesAndKeepsTheCellWhole) {
  const ConvexCell tet = ConvexCell::from_tet(O, X, Y, Z);
  const Triangle mid_plane{Point{0, 0, 0.5}, Point{1, 0, 0.5}, Point{0, 1, 0.5}};
  const clip::SplitResult ok = clip::split_conserving(tet, mid_plane, 1e-9);
  ASSERT_EQ(ok.cells.size(), 2u);
  EXPECT_FALSE(ok.rejected);
  EXPECT_NEAR(ok.cells[0].volume(), 1.0 / 48.0, 1e-15);  // the tip above z = 0.5
  EXPECT_NEAR(ok.cells[0].volume() + ok.cells[1].volume(), 1.0 / 6.0, 1e-15);
  // A tolerance no sum can meet refuses the split.
  const clip::SplitResult refused = clip::split_conserving(tet, mid_plane, -1.0);
  ASSERT_EQ(refused.cells.size(), 1u);
  EXPECT_TRUE(refused.rejected);
  EXPECT_EQ(refused.cells[0].vertices, tet.vertices);
  // A cell of no volume has nothing to conserve: its pieces are accepted.
  const ConvexCell flat = ConvexCell::from_tet(O, X, Y, {1, 1, 0});
  const Triangle x_half{Point{0.5, 0, 0}, Point{0.5, 1, 0}, Point{0.5, 0, 1}};
  const clip::SplitResult flat_split = clip::split_conserving(flat, x_half, -1.0);
  EXPECT_EQ(flat_split.cells.size(), 2u);
  EXPECT_FALSE(flat_split.rejected);
}

TEST(ConvexCell, DefaultSnapSwallowsASliver) {
  // Box diagonal 1; the plane passes 1e-10 below the apex.
  const double a = 1.0 / std::sqrt(3.0);
  const ConvexCell tet = ConvexCell::from_tet(O, {a, 0, 0}, {0, a, 0}, {0, 0, a});
  const double z = a - 1e-10;
  const Triangle near_apex{Point{0, 0, z}, Point{1, 0, z}, Point{0, 1, z}};
  const Counters before = Counters::now();
  const clip::SplitResult r = clip::split_conserving(tet, near_apex, 1e-9);
  if (clip::snap_rel() != 1e-9) GTEST_SKIP() << "KORV_CLIP_SNAP is set in this process";
  ASSERT_EQ(r.cells.size(), 1u);
  EXPECT_FALSE(r.rejected);
  EXPECT_EQ(r.cells[0].vertices, tet.vertices);
  EXPECT_EQ(Counters::now().total, before.total);
  // Without snapping the same plane cuts a sliver off the apex.
  auto [pos, neg] = tet.split_by_plane(near_apex, 0.0);
  ASSERT_TRUE(pos && neg);
  EXPECT_LT(pos->volume(), 1e-25);
}

// The tolerance is read once per process, so each setting is checked in a
// fresh copy of the test binary.
TEST(ConvexCellDeathTest, SnapToleranceReadOncePerProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const double a = 1.0 / std::sqrt(3.0);
  const ConvexCell tet = ConvexCell::from_tet(O, {a, 0, 0}, {0, a, 0}, {0, 0, a});
  const double z = a - 1e-10;
  const Triangle near_apex{Point{0, 0, z}, Point{1, 0, z}, Point{0, 1, z}};
  const struct {
    const char* value;  // nullptr: unset
    double snap;
    std::size_t cells;
  } cases[] = {
      {nullptr, 1e-9, 1}, {"0", 0.0, 2},   {"-1", -1.0, 2}, {"nan", NaN, 2},
      {"abc", 1e-9, 1},   {" 1e-6", 1e-9, 1}, {"1e-12", 1e-12, 2}, {"1e-6", 1e-6, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.value ? k.value : "(unset)");
    auto body = [&] {
      if (k.value)
        ::setenv("KORV_CLIP_SNAP", k.value, 1);
      else
        ::unsetenv("KORV_CLIP_SNAP");
      const std::size_t cells = clip::split_conserving(tet, near_apex, 1e-9).cells.size();
      // A later change of the variable is not seen.
      ::setenv("KORV_CLIP_SNAP", "0.5", 1);
      const double s = clip::snap_rel();
      const bool same = std::isnan(k.snap) ? std::isnan(s) : s == k.snap;
      std::exit(same && cells == k.cells ? 0 : 1);
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
  }
}

TEST(ConvexCell, ClipSideNumbersVerticesInTheOrderMet) {
  // Corner 0 below the plane, the rest above: three crossings, each made once
  // although every edge belongs to two faces.
  const ConvexCell tet = ConvexCell::from_tet(O, X, Y, Z);
  const std::vector<double> d{-1.0, 1.0, 1.0, 1.0};
  const Counters before = Counters::now();
  const auto up = tet.clip_side(d, true);
  ASSERT_TRUE(up);
  EXPECT_EQ(Counters::now().total - before.total, 3u);
  const Point x01{0.5, 0, 0}, x02{0, 0.5, 0}, x03{0, 0, 0.5};
  EXPECT_EQ(up->vertices, (std::vector<Point>{x01, X, Y, x02, Z, x03}));
  ASSERT_EQ(up->faces.size(), 5u);
  EXPECT_EQ(up->faces[0], (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(up->faces[1], (std::vector<std::size_t>{0, 1, 4, 5}));
  EXPECT_EQ(up->faces[2], (std::vector<std::size_t>{3, 2, 4, 5}));
  EXPECT_EQ(up->faces[3], (std::vector<std::size_t>{1, 2, 4}));
  std::vector<std::size_t> cap = up->faces[4];
  std::sort(cap.begin(), cap.end());
  EXPECT_EQ(cap, (std::vector<std::size_t>{0, 3, 5}));
  EXPECT_NEAR(up->volume(), 1.0 / 6.0 - 1.0 / 48.0, 1e-15);

  // The other side keeps only corner 0 and the three crossings: a tetrahedron
  // of four faces (three cut faces and the cap).
  const auto down = tet.clip_side(d, false);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->vertices.size(), 4u);
  EXPECT_EQ(down->faces.size(), 4u);
  EXPECT_NEAR(down->volume(), 1.0 / 48.0, 1e-15);

  // A NaN distance is kept by neither side; too little is left for a cell.
  EXPECT_FALSE(tet.clip_side(std::vector<double>{NaN, 1.0, 1.0, -1.0}, false));
  EXPECT_THROW(tet.clip_side(std::vector<double>{1.0, -1.0}, true), tw::InternalFailure);
}

TEST(ConvexCell, CrossingCountersRecordHowNearTheEdgeEnds) {
  const ConvexCell tet = ConvexCell::from_tet(O, X, Y, Z);
  const struct {
    double below, above;  // d of corner 0, and of corners 1..3
    std::uint64_t near0, near1, near2;
  } cases[] = {
      {-1.0, 1.0, 0, 0, 0},         // t = 0.5
      {-1e-7, 1.0, 3, 3, 0},        // t ~ 1e-7 at each of three edges
      {-1.0, 1e-10, 3, 3, 3},       // t ~ 1 - 1e-10 from corner 0's side
  };
  for (const auto& k : cases) {
    const Counters before = Counters::now();
    ASSERT_TRUE(tet.clip_side(std::vector<double>{k.below, k.above, k.above, k.above}, true));
    const Counters after = Counters::now();
    EXPECT_EQ(after.total - before.total, 3u);
    EXPECT_EQ(after.near0 - before.near0, k.near0);
    EXPECT_EQ(after.near1 - before.near1, k.near1);
    EXPECT_EQ(after.near2 - before.near2, k.near2);
    EXPECT_LE(after.min_e9, before.min_e9);
    EXPECT_LE(after.min_e9, 500000000u);
  }
  EXPECT_LE(clip::CROSSING_MIN_T_E9.load(), 1u);  // the 1e-10 crossing
}

TEST(ConvexCell, TetrahedraliseEmitsPositiveTetsFromOneApex) {
  // A tet cell gives itself back, positively oriented, either way round.
  for (const auto& c : {ConvexCell::from_tet(O, X, Y, Z), ConvexCell::from_tet(O, Y, X, Z)}) {
    std::vector<tw::Tet> out;
    c.tetrahedralise(7, out);
    ASSERT_EQ(out.size(), 1u);
    std::array<std::size_t, 4> ids = out[0];
    const Point* p[4];
    for (int k = 0; k < 4; ++k) {
      ASSERT_GE(ids[k], 7u);
      p[k] = &c.vertices[ids[k] - 7];
    }
    EXPECT_GT(tet_volume(*p[0], *p[1], *p[2], *p[3]), 0.0);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::array<std::size_t, 4>{7, 8, 9, 10}));
  }
  // A cube: the three faces away from the apex give two tetrahedra each.
  const ConvexCell cube = cube_cell();
  std::vector<tw::Tet> out;
  cube.tetrahedralise(0, out);
  ASSERT_EQ(out.size(), 6u);
  for (const auto& t : out) EXPECT_EQ(t[0], out[0][0]);
  EXPECT_NEAR(tetrahedralised_volume(cube), 1.0, 1e-15);
  // A face index beyond the vertices is an internal failure, not a wild read.
  ConvexCell broken = cube;
  broken.faces[3][2] = 99;
  EXPECT_THROW(broken.tetrahedralise(0, out), tw::InternalFailure);
  EXPECT_THROW((void)broken.volume(), tw::InternalFailure);
}

TEST(ConvexCell, OrderPlanarLoopRunsCounterClockwise) {
  // A square in z = 1 given out of order; the normal is fixed by the first
  // point and the point giving the longest cross product.
  const std::vector<Point> pts{{9, 9, 9}, {1, 1, 1}, {-1, -1, 1}, {1, -1, 1}, {-1, 1, 1}};
  const std::vector<std::size_t> idx{1, 2, 3, 4};
  const auto loop = clip::order_planar_loop(pts, idx);
  // n = u x (p3 - c) = -z: counter-clockwise about -z, starting at angle -pi/2.
  EXPECT_EQ(loop, (std::vector<std::size_t>{4, 1, 3, 2}));
  // Consecutive entries are square sides, never the diagonal.
  for (std::size_t i = 0; i < 4; ++i) {
    const Point& a = pts[loop[i]];
    const Point& b = pts[loop[(i + 1) % 4]];
    EXPECT_EQ(std::fabs(a[0] - b[0]) + std::fabs(a[1] - b[1]), 2.0);
  }
  // NaN coordinates give some order of the same indices, never a crash.
  const std::vector<Point> bad{{NaN, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, NaN, 1}};
  auto b = clip::order_planar_loop(bad, std::vector<std::size_t>{3, 0, 2, 1});
  std::sort(b.begin(), b.end());
  EXPECT_EQ(b, (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_THROW(clip::order_planar_loop(pts, std::vector<std::size_t>{1, 2, 7}), tw::InternalFailure);
}

// Repeated cuts of random tetrahedra by random planes: the pieces always add
// up to the cell, and every piece splits into positive tetrahedra that fill it.
TEST(ConvexCell, RandomCutsConserveVolume) {
  std::mt19937_64 rng(20261215);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  auto rp = [&] { return Point{u(rng), u(rng), u(rng)}; };
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<ConvexCell> cells{ConvexCell::from_tet(rp(), rp(), rp(), rp())};
    const double V0 = cells[0].volume();
    for (int plane = 0; plane < 3; ++plane) {
      const Triangle tri{rp(), rp(), rp()};
      std::vector<ConvexCell> next;
      for (const auto& c : cells) {
        const clip::SplitResult r = clip::split_conserving(c, tri, 1e-9);
        for (const auto& piece : r.cells) next.push_back(piece);
      }
      cells = std::move(next);
    }
    double sum = 0.0, tsum = 0.0;
    for (const auto& c : cells) {
      for (const auto& f : c.faces) EXPECT_GE(f.size(), 3u);
      sum += c.volume();
      tsum += tetrahedralised_volume(c);
    }
    EXPECT_NEAR(sum, V0, 1e-9 * V0 * 8);
    EXPECT_NEAR(tsum, V0, 1e-9 * V0 * 8);
  }
}

}  // namespace
