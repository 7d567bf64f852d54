#include "cdt/triangulation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "base/predicates.hpp"
#include "cdt/refine.hpp"
#include "cdt/refine_reference.hpp"
#include "cdt/types.hpp"

namespace {

using tarnwick::cdt::refine::rate_triangle;
using tarnwick::cdt::refine::settings_of;
using tarnwick::cdt::refine::steiner_point;
using tarnwick::cdt::triangulation::CDT;
using tarnwick::cdt::types::CDTInput;
using tarnwick::cdt::types::CDTOutput;
using tarnwick::cdt::types::orient;
using tarnwick::cdt::types::Point;
namespace refine = tarnwick::cdt::refine;

const double NaN = std::numeric_limits<double>::quiet_NaN();

// One closed wire per list of points, in order.
CDTInput input_of(std::vector<std::vector<Point>> wires, std::optional<double> target = std::nullopt) {
  CDTInput in;
  for (const auto& w : wires) {
    const std::size_t off = in.points.size(), start = in.segments.size();
    for (std::size_t i = 0; i < w.size(); ++i) in.segments.push_back({off + i, off + (i + 1) % w.size()});
    in.points.insert(in.points.end(), w.begin(), w.end());
    in.wires.push_back({start, start + w.size()});
  }
  if (target) {
    in.target_edge_length = target;
    in.min_angle_deg = 20.0;
  }
  return in;
}

CDT built(const CDTInput& in) {
  CDT cdt = CDT::create(in);
  cdt.build(in);
  return cdt;
}

double area_of(const CDTOutput& o) {
  double a = 0;
  for (const auto& t : o.triangles) a += 0.5 * orient(o.vertices[t[0]], o.vertices[t[1]], o.vertices[t[2]]);
  return a;
}

const std::vector<Point> SQUARE{{0, 0}, {1, 0}, {1, 1}, {0, 1}};
const std::vector<Point> L_SHAPE{{0, 0}, {1, 0}, {1, 0.5}, {0.5, 0.5}, {0.5, 1}, {0, 1}};

TEST(CdtExport, WiresDecideTheKeptTriangles) {
  CDTInput in = input_of({L_SHAPE});
  CDTOutput with_wires = built(in).into_output(in);
  EXPECT_DOUBLE_EQ(area_of(with_wires), 0.75);
  EXPECT_EQ(with_wires.triangles.size(), 4u);
  in.wires.clear();  // no wires: the whole convex hull
  CDTOutput hull = built(in).into_output(in);
  EXPECT_DOUBLE_EQ(area_of(hull), 0.875);
  EXPECT_EQ(hull.num_boundary, 6u);
  // The wire edges are the constraints.
  const std::vector<tarnwick::EdgeKey> expected{{0, 1}, {0, 5}, {1, 2}, {2, 3}, {3, 4}, {4, 5}};
  EXPECT_EQ(hull.wire_edges, expected);
}

// The export's wire edges are every constraint edge of the triangulation
// once, as (smaller, larger) keys in ascending order: with constraints on
// the hull and inside it, split where wires cross, split again by Steiner
// points, and with all points on one line (no triangle at all).
TEST(CdtExport, WireEdgesAreTheConstraintEdges) {
  const std::vector<Point> bow{{0, 0}, {2, 1}, {2, 0}, {0, 1}};  // crosses itself
  const std::vector<Point> hole{{0.2, 0.2}, {0.2, 0.4}, {0.4, 0.4}, {0.4, 0.2}};
  const std::vector<Point> line{{0, 0}, {1, 1}, {3, 3}, {2, 2}};
  struct Case {
    const char* name;
    CDTInput in;
    bool refined;
  };
  const std::vector<Case> cases{
      {"L", input_of({L_SHAPE}), false},
      {"square with a hole, refined", input_of({SQUARE, hole}, 0.1), true},
      {"bow tie", input_of({bow}), false},
      {"bow tie, refined", input_of({bow}, 0.2), true},
      {"collinear", input_of({line}), false},
  };
  for (const Case& c : cases) {
    CDT cdt = built(c.in);
    if (c.refined) refine::refine(cdt, c.in);
    std::vector<tarnwick::EdgeKey> expected;
    for (const auto& e : cdt.raw().constrained_edges()) expected.push_back(tarnwick::edge_key(e.a, e.b));
    std::sort(expected.begin(), expected.end());
    ASSERT_FALSE(expected.empty()) << c.name;
    EXPECT_EQ(std::move(cdt).into_output(c.in).wire_edges, expected) << c.name;
  }
}

TEST(CdtExport, OrientationFixAndFlatTriangles) {
  CDTInput in;
  in.points = {{0, 0}, {1, 0}, {0, 1}};
  {
    CDT cdt = built(in);
    ASSERT_TRUE(cdt.move_vertex(2, {1, -1}));  // now clockwise
    CDTOutput o = std::move(cdt).into_output(in);
    ASSERT_EQ(o.triangles.size(), 1u);
    EXPECT_GT(orient(o.vertices[o.triangles[0][0]], o.vertices[o.triangles[0][1]], o.vertices[o.triangles[0][2]]), 0);
  }
  {
    CDT cdt = built(in);
    ASSERT_TRUE(cdt.move_vertex(2, {2, 0}));  // now flat
    EXPECT_TRUE(std::move(cdt).into_output(in).triangles.empty());
  }
}

TEST(CdtBuild, RefusedAndTinyPoints) {
  struct Case {
    const char* name;
    std::vector<Point> points;
    std::vector<Point> vertices;   // expected vertex positions
    std::vector<std::uint32_t> handles;
  };
  const double huge = 1e61;  // above 2^201
  const Case cases[] = {
      {"NaN later point merges into the first", {{0, 0}, {1, 0}, {NaN, 0.5}, {0, 1}},
       {{0, 0}, {1, 0}, {0, 1}}, {0, 1, 0, 2}},
      {"NaN first point becomes the origin", {{NaN, NaN}, {2, 1}, {1, 2}}, {{0, 0}, {2, 1}, {1, 2}}, {0, 1, 2}},
      {"huge point maps to the nearest earlier vertex", {{0, 0}, {3e60, 3e60}, {huge, huge}, {0, 1e60}},
       {{0, 0}, {3e60, 3e60}, {0, 1e60}}, {0, 1, 1, 2}},
      {"infinite point maps to the first vertex", {{0, 0}, {1, 0}, {std::numeric_limits<double>::infinity(), 0.5}, {0, 1}},
       {{0, 0}, {1, 0}, {0, 1}}, {0, 1, 0, 2}},
      {"tiny coordinates are flushed to zero", {{1e-50, 0}, {1, -1e-45}, {0, 1}},
       {{0, 0}, {1, 0}, {0, 1}}, {0, 1, 2}},
      {"repeated position is one vertex", {{0, 0}, {1, 0}, {0, 0}, {0, 1}}, {{0, 0}, {1, 0}, {0, 1}}, {0, 1, 0, 2}},
  };
  for (const Case& c : cases) {
    CDTInput in;
    in.points = c.points;
    CDT cdt = built(in);
    EXPECT_EQ(cdt.handles(), c.handles) << c.name;
    CDTOutput o = std::move(cdt).into_output(in);
    EXPECT_EQ(o.vertices, c.vertices) << c.name;
    EXPECT_EQ(o.num_boundary, c.points.size()) << c.name;
  }
}

// Many points go in as one batch in their own order, yet every handle is
// the one that insertion one by one in input order gives: a new position
// takes the next handle, a repeated one its first occurrence's, a NaN point
// the first vertex's. Long straight runs (a lattice taken row by row) are
// what the batch is for.
TEST(CdtBuild, BatchKeepsTheHandlesOfInputOrder) {
  std::mt19937_64 rng(5);
  CDTInput in;
  for (int k = 0; k < 3000; ++k) {
    if (k % 97 == 50) {
      in.points.push_back({NaN, 0.5});
    } else if (k % 7 == 6) {
      in.points.push_back(in.points[rng() % in.points.size()]);
    } else {
      in.points.push_back({static_cast<double>(k % 60), static_cast<double>(k / 60)});
    }
  }
  std::map<std::pair<double, double>, std::uint32_t> first;
  std::vector<std::uint32_t> want;
  std::vector<Point> positions;
  for (const Point& p : in.points) {
    if (std::isnan(p[0])) {
      want.push_back(0);
      continue;
    }
    const auto [it, fresh] = first.try_emplace({p[0], p[1]}, static_cast<std::uint32_t>(positions.size()));
    if (fresh) positions.push_back(p);
    want.push_back(it->second);
  }
  CDT cdt = built(in);
  EXPECT_EQ(cdt.handles(), want);
  const CDTOutput o = std::move(cdt).into_output(in);
  EXPECT_EQ(o.vertices, positions);
  EXPECT_FALSE(o.triangles.empty());
}

TEST(CdtBuild, ManyNaNPointsMapToTheFirstVertex) {
  CDTInput in;
  in.points = {{0, 0}, {1, 0}, {0, 1}};
  in.points.resize(200000, Point{NaN, NaN});
  CDT cdt = built(in);
  EXPECT_EQ(cdt.num_vertices(), 3u);
  EXPECT_EQ(cdt.handles().back(), 0u);
}

TEST(CdtBuild, SegmentIndexOutOfRangeIsInternalFailure) {
  CDTInput in = input_of({SQUARE});
  in.segments.push_back({0, 9});
  CDT cdt = CDT::create(in);
  EXPECT_THROW(cdt.build(in), tarnwick::InternalFailure);
}

TEST(SteinerPoint, Table) {
  tarnwick::size_field::SizeField identity, skew;
  for (auto* f : {&identity, &skew}) {
    f->nu = f->nv = 1;
    f->u_min = f->v_min = -10;
    f->u_max = f->v_max = 10;
    f->target_h = {1};
  }
  identity.metric_e = {1};
  identity.metric_f = {0};
  identity.metric_g = {1};
  // E = 4, F = 2, G = 5: r = 2, k = 1, s = 2; the frame is (2u, u + 2v).
  skew.metric_e = {4};
  skew.metric_f = {2};
  skew.metric_g = {5};
  const Point a{0, 0}, b{1, 0}, c{0, 1};
  EXPECT_EQ(steiner_point(a, b, c, nullptr), (Point{0.5, 0.5}));
  EXPECT_EQ(steiner_point(a, b, c, &identity), (Point{0.5, 0.5}));
  const Point p{0.3, 0.7}, q{1.9, 0.2}, r{0.4, 1.3};
  EXPECT_EQ(steiner_point(p, q, r, &identity), steiner_point(p, q, r, nullptr));
  // Mapped corners (0, 0), (2, 1), (0, 2): circumcenter (0.75, 1), mapped
  // back to (0.375, 0.3125).
  EXPECT_EQ(steiner_point(a, b, c, &skew), (Point{0.375, 0.3125}));
  // Collinear corners: the centroid.
  EXPECT_EQ(steiner_point({0, 0}, {1, 1}, {3, 3}, nullptr), (Point{4.0 / 3.0, 4.0 / 3.0}));
}

TEST(RateTriangle, Table) {
  CDTInput fine2 = input_of({SQUARE}, 2.0);
  CDTInput fine05 = input_of({SQUARE}, 0.5);
  const auto s2 = settings_of(fine2);
  const auto s05 = settings_of(fine05);
  // Right isoceles half of the unit square: not too long for 2, angles 45/45/90.
  EXPECT_FALSE(rate_triangle(s2, {0, 0}, {1, 0}, {1, 1}));
  // Too long for 0.5: score √2 / 0.5, Steiner point the hypotenuse's midpoint.
  auto o = rate_triangle(s05, {0, 0}, {1, 0}, {1, 1});
  ASSERT_TRUE(o);
  EXPECT_DOUBLE_EQ(o->score, std::sqrt(2.0) / 0.5);
  EXPECT_EQ(o->point, (Point{0.5, 0.5}));
  // Sharp but short: score longest / size, at most 1.
  auto sharp = rate_triangle(s2, {0.45, 0}, {0.55, 0}, {0.5, 0.9});
  ASSERT_TRUE(sharp);
  EXPECT_NEAR(sharp->score, std::hypot(0.05, 0.9) / 2.0, 1e-12);
  EXPECT_NEAR(sharp->point[1], 0.4486111111111111, 1e-12);
  // A sharp triangle whose circumcenter falls outside the box offers nothing.
  EXPECT_FALSE(rate_triangle(s2, {0, 0.9}, {1, 0.9}, {0.5, 0.95}));
  // A centroid outside the box: skipped.
  EXPECT_FALSE(rate_triangle(s05, {2, 2}, {3, 2}, {2, 3}));
}

// The rating compares coordinate sums and squared lengths against bounds
// worked out once; each bound must decide exactly as the centroid's division
// and the longest edge's square root do, also one ulp either side of it.
TEST(RateTriangle, CutsDecideAsDivisionAndRootDo) {
  struct Case {
    double lo, hi, h;
  };
  const double big = std::numeric_limits<double>::max();
  const Case cases[] = {
      {0.1, 0.7, 0.1},          {1.0 / 3.0, 2.0 / 3.0, 1.0 / 3.0},
      {-1e-300, 5e-301, 1e-150}, {-7.77e10, 3.3e12, 0.047192653648685294},
      {0.0, 0.0, 1e150},         {-0.3, -0.1, 1e200},
      {5.0, 1e6, big},           {-2.5e-10, 7e-12, 3e-9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lo << " " << c.hi << " " << c.h);
    CDTInput in = input_of({{{c.lo, c.lo}, {c.hi, c.lo}, {c.hi, c.hi}, {c.lo, c.hi}}}, c.h);
    const auto s = settings_of(in);
    ASSERT_TRUE(s.cuts);
    auto around = [](double x, auto&& check) {
      for (int i = 0; i < 4; ++i) x = std::nextafter(x, -INFINITY);
      for (int i = 0; i < 9; ++i, x = std::nextafter(x, INFINITY)) check(x);
    };
    for (const double x : {s.sum_u_lo, s.sum_u_hi, s.sum_v_lo, s.sum_v_hi, 3.0 * c.lo, 3.0 * c.hi}) {
      around(x, [&](double y) {
        EXPECT_EQ(y / 3.0 < s.u_lo, y < s.sum_u_lo) << y;
        EXPECT_EQ(y / 3.0 > s.u_hi, y > s.sum_u_hi) << y;
        EXPECT_EQ(y / 3.0 < s.v_lo, y < s.sum_v_lo) << y;
        EXPECT_EQ(y / 3.0 > s.v_hi, y > s.sum_v_hi) << y;
      });
    }
    for (const double m : {s.long_sq, c.h * c.h}) {
      if (!std::isfinite(m)) continue;
      around(m, [&](double y) { EXPECT_EQ(std::sqrt(y) > s.h, y > s.long_sq) << y; });
    }
    EXPECT_EQ(std::sqrt(INFINITY) > s.h, INFINITY > s.long_sq);
  }
}

// The guard keeps Steiner points off the wires: on a segment, within
// rounding of one (1e-9 of the box's extent, or 1e-6 of the segment's
// length) or in its lens (the segment seen under 160 degrees or more);
// points a little farther are free.
TEST(WireGuard, RefusesPointsOnAndNearTheWires) {
  // The unit square and a hole with a side from (0.25, 0.25) to (0.75, 0.5).
  const CDTInput in = input_of({SQUARE, {{0.25, 0.25}, {0.75, 0.5}, {0.5, 0.75}}}, 0.1);
  const auto s = settings_of(in);
  ASSERT_TRUE(s.wires);
  EXPECT_DOUBLE_EQ(s.wires->near(), 1e-9);
  struct Case {
    Point p;
    bool close;
  };
  // The lens of a unit side reaches tan(10°) / 2 = 0.08816 from its middle.
  const Case cases[] = {
      {{0, 0.25}, true},              // on the side u = 0
      {{1e-17, 0.25}, true},          // off it by rounding, inside
      {{-1e-17, 0.25}, true},         // and outside
      {{0.5, 1 - 2e-16}, true},       // one ulp-ish below the top side
      {{1 + 1e-12, 1 - 1e-12}, true}, // at a corner
      {{0.5, 0.088}, true},           // in the bottom side's lens
      {{0.5, 0.0885}, false},         // just beyond it
      {{0.02, 0.5}, true},            // in the lens of the side u = 0
      {{0.5, 0.5}, false},            // in the middle
      {{0.5, 0.375}, true},           // the middle of the hole's long side
      {{0.5 - 0.25 * 0.1, 0.375 + 0.5 * 0.1}, false},  // a tenth of its length off it
      {{0.05, 0.05}, false},          // near a corner, off both sides' lenses
      {{NaN, 0.5}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.p[0] << " " << c.p[1]);
    EXPECT_EQ(s.wires->close(c.p), c.close);
  }
  // Points exactly on a sloped side (by the exact orientation test) and a
  // few ulps off it are all refused.
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> t(0.05, 0.95), off(-8e-10, 8e-10);
  const Point a{0.5, 0.75}, b{0.25, 0.25};
  for (int i = 0; i < 200; ++i) {
    const double k = t(rng);
    const Point p{a[0] + (b[0] - a[0]) * k + off(rng), a[1] + (b[1] - a[1]) * k};
    EXPECT_TRUE(s.wires->close(p)) << p[0] << " " << p[1];
  }
}

// A triangle offers its circumcenter when that lies in the face and off the
// wires; a triangle that is too long offers the midpoint of its longest side
// instead, unless that side is a wire; a triangle outside the face offers
// nothing.
TEST(RateTriangle, PointsBeyondOrOnTheWires) {
  // An L-shaped face: its bay (0.5, 1) × (0.5, 1) is outside.
  const CDTInput in = input_of({L_SHAPE}, 0.2);
  const auto s = settings_of(in);
  // Right angle at (0.5, 0): the circumcenter (0.25, 0.25) is in the face.
  auto o = rate_triangle(s, {0, 0}, {0.5, 0}, {0.5, 0.5});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->point, (Point{0.25, 0.25}));
  // Obtuse at (0.25, 0.1) over the bottom wire side: the circumcenter lies
  // below the face; the longest side is that wire, so nothing is offered.
  EXPECT_FALSE(rate_triangle(s, {0, 0}, {0.5, 0}, {0.25, 0.1}, 0b001));
  // The same triangle without a wire side splits its longest side instead.
  o = rate_triangle(s, {0, 0}, {0.5, 0}, {0.25, 0.1}, 0);
  EXPECT_FALSE(o);  // the midpoint (0.25, 0) lies on the wire all the same
  o = rate_triangle(s, {0.1, 0.3}, {0.45, 0.3}, {0.3, 0.35}, 0);
  ASSERT_TRUE(o);  // circumcenter (0.275, 0.025) in the bottom side's lens; midpoint inside
  EXPECT_EQ(o->point, (Point{0.275, 0.3}));
  // A triangle in the bay offers nothing, whatever its shape.
  EXPECT_FALSE(rate_triangle(s, {0.6, 0.6}, {0.95, 0.6}, {0.6, 0.95}));
}

TEST(Refine, UnitSquare) {
  // Target 2: nothing is too long or too sharp.
  {
    CDTInput in = input_of({SQUARE}, 2.0);
    CDT cdt = built(in);
    refine::refine(cdt, in);
    EXPECT_EQ(cdt.num_vertices(), 4u);
  }
  // Target 0.5: points inside the square until no triangle whose Steiner
  // point lies in the square is too long or too sharp.
  CDTInput in = input_of({SQUARE}, 0.5);
  CDT cdt = built(in);
  refine::refine(cdt, in);
  EXPECT_GT(cdt.num_vertices(), 4u);
  for (std::size_t v = 4; v < cdt.num_vertices(); ++v) {
    const Point p = cdt.position(static_cast<std::uint32_t>(v));
    EXPECT_TRUE(p[0] >= 0 && p[0] <= 1 && p[1] >= 0 && p[1] <= 1);
  }
  const auto s = settings_of(in);
  for (const auto& t : cdt.get_triangle_positions()) EXPECT_FALSE(rate_triangle(s, t[0], t[1], t[2]));
}

// The queue and the rescan refine to the same mesh, and every Steiner point
// lies in an exported triangle.
void expect_same_and_every_steiner_point_used(CDT&& queue, CDT&& rescan, const CDTInput& in) {
  CDTOutput x = std::move(queue).into_output(in), y = std::move(rescan).into_output(in);
  EXPECT_EQ(x.vertices, y.vertices);
  EXPECT_EQ(x.triangles, y.triangles);
  std::vector<std::uint8_t> used(x.vertices.size(), 0);
  for (const auto& t : x.triangles)
    for (auto v : t) used[v] = 1;
  for (std::size_t v = x.num_boundary; v < x.vertices.size(); ++v) EXPECT_TRUE(used[v]) << v;
}

// A triangle whose Steiner point the triangulation already holds (or that
// offers none) does not end refinement: the next best triangle has its
// turn, so that refinement goes on while any triangle of the face is too
// long. The triangle (0, 0), (1, 0.2), (0.3, 1) with its sides in three
// pieces: rounding puts the middle wire points a hair off the sides, and a
// flat triangle of three of them, whose Steiner point is a wire point, used
// to win the first round and stop refinement there.
TEST(Refine, AFruitlessTriangleHandsOnToTheNext) {
  const std::vector<Point> corners{{0, 0}, {1, 0.2}, {0.3, 1}};
  std::vector<Point> wire;
  for (std::size_t k = 0; k < 3; ++k)
    for (int i = 0; i < 3; ++i) {
      const Point a = corners[k], b = corners[(k + 1) % 3];
      wire.push_back({a[0] + (b[0] - a[0]) * i / 3, a[1] + (b[1] - a[1]) * i / 3});
    }
  const CDTInput in = input_of({wire}, 0.08);
  CDT queue = built(in);
  CDT rescan = built(in);
  refine::refine(queue, in);
  refine::refine_rescan(rescan, in);
  EXPECT_GT(queue.num_vertices(), 100u);
  const auto s = settings_of(in);
  std::size_t long_ones = 0;
  for (const auto& t : queue.triangles()) {
    const Point a = queue.position(t[0]), b = queue.position(t[1]), c = queue.position(t[2]);
    unsigned sides = 0;
    for (unsigned i = 0; i < 3; ++i)
      if (queue.raw().is_constrained(t[i], t[(i + 1) % 3])) sides |= 1u << i;
    EXPECT_FALSE(rate_triangle(s, a, b, c, sides));
    long_ones += std::max({std::hypot(b[0] - a[0], b[1] - a[1]), std::hypot(c[0] - b[0], c[1] - b[1]),
                           std::hypot(a[0] - c[0], a[1] - c[1])}) > 0.08 * 1.5;
  }
  // Only the triangles along the wires (sides of 0.34 and more) stay long.
  EXPECT_LT(long_ones, 40u);
  expect_same_and_every_steiner_point_used(std::move(queue), std::move(rescan), in);
}

// A sliver hole whose circumcenter is an input point: the sliver is outside
// the face and offers nothing, and the face around it refines as usual, its
// Steiner points all in the face.
TEST(Refine, NoSteinerPointsInHolesOrBays) {
  const Point a{0, 0}, b{2, 0}, c{1, 0.2};
  const Point w = steiner_point(a, b, c, nullptr);
  struct Case {
    const char* name;
    CDTInput in;
  };
  const std::vector<Case> cases{
      {"sliver hole", input_of({{{-4, -4}, {4, -4}, {4, 4}, {-4, 4}}, {a, b, c}, {w, {w[0] + 0.5, w[1]}, {w[0], w[1] + 0.3}}},
                               1.0)},
      {"square with a hole", input_of({SQUARE, {{0.2, 0.2}, {0.2, 0.6}, {0.6, 0.6}, {0.6, 0.2}}}, 0.1)},
      {"L", input_of({L_SHAPE}, 0.1)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CDT queue = built(k.in);
    CDT rescan = built(k.in);
    refine::refine(queue, k.in);
    refine::refine_rescan(rescan, k.in);
    EXPECT_GT(queue.num_vertices(), k.in.points.size() + 10);
    expect_same_and_every_steiner_point_used(std::move(queue), std::move(rescan), k.in);
  }
}

// After refinement and smoothing, on faces sampled as a CAD kernel samples
// them (at unit size and far from it), in fine mode and in adaptive mode
// with the identity metric: with wire segments no longer than the target no
// interior edge is longer than 1.5 times the target; with coarser wires
// none is longer than the longest wire segment (or 1.5 times the target).
// Flat triangles (rounding-collinear wire points) are left out.
TEST(Refine, InteriorEdgesStayWithinTheTargetOrTheWire) {
  struct Case {
    const char* name;
    std::vector<Point> corners;
    int pieces;
  };
  const std::vector<Point> slanted{{0, 0}, {1, 0.2}, {0.3, 1}};
  const std::vector<Case> cases{
      {"slanted, 3 pieces", slanted, 3}, {"slanted, 4 pieces", slanted, 4}, {"slanted, 13 pieces", slanted, 13},
      {"square, 3 pieces", SQUARE, 3},   {"square, 13 pieces", SQUARE, 13}, {"L, 4 pieces", L_SHAPE, 4},
  };
  for (const double scale : {1.0, 7.0, 1000.0, 1e-3}) {
    for (const Case& c : cases) {
      for (const bool adaptive : {false, true}) {
        SCOPED_TRACE(testing::Message() << c.name << " at " << scale << (adaptive ? ", adaptive" : ", fine"));
        std::vector<Point> wire;
        for (std::size_t k = 0; k < c.corners.size(); ++k) {
          const Point a = c.corners[k], b = c.corners[(k + 1) % c.corners.size()];
          for (int i = 0; i < c.pieces; ++i)
            wire.push_back({scale * (a[0] + (b[0] - a[0]) * i / c.pieces), scale * (a[1] + (b[1] - a[1]) * i / c.pieces)});
        }
        const double target = 0.08 * scale;
        CDTInput in = input_of({wire}, target);
        if (adaptive) {
          tarnwick::size_field::SizeField f;
          f.nu = f.nv = 2;
          f.u_min = f.v_min = -scale;
          f.u_max = f.v_max = 2 * scale;
          f.target_h.assign(4, target);
          f.metric_e.assign(4, 1.0);
          f.metric_f.assign(4, 0.0);
          f.metric_g.assign(4, 1.0);
          in.size_field = f;
          in.target_edge_length.reset();
        }
        double longest_wire = 0;
        for (const auto& sg : in.segments)
          longest_wire = std::max(longest_wire, std::hypot(in.points[sg[1]][0] - in.points[sg[0]][0],
                                                           in.points[sg[1]][1] - in.points[sg[0]][1]));
        const double bound = longest_wire <= target ? 1.5 * target : std::max(1.5 * target, longest_wire);
        CDT cdt = built(in);
        refine::refine(cdt, in);
        refine::smooth(cdt, in, 5);
        const CDTOutput o = std::move(cdt).into_output(in);
        std::set<tarnwick::EdgeKey> wires(o.wire_edges.begin(), o.wire_edges.end());
        double worst = 0;
        for (const auto& t : o.triangles) {
          const Point p[3] = {o.vertices[t[0]], o.vertices[t[1]], o.vertices[t[2]]};
          double longest = 0;
          for (int k = 0; k < 3; ++k) longest = std::max(longest, std::hypot(p[(k + 1) % 3][0] - p[k][0], p[(k + 1) % 3][1] - p[k][1]));
          if (orient(p[0], p[1], p[2]) <= 2e-9 * longest * longest) continue;
          for (int k = 0; k < 3; ++k)
            if (!wires.count(tarnwick::edge_key(t[k], t[(k + 1) % 3])))
              worst = std::max(worst, std::hypot(p[(k + 1) % 3][0] - p[k][0], p[(k + 1) % 3][1] - p[k][1]));
        }
        EXPECT_LE(worst, bound) << worst / target;
        EXPECT_GT(o.vertices.size(), o.num_boundary);
      }
    }
  }
}

TEST(Smooth, WireVerticesStayAndFreeVerticesMoveHalfway) {
  // The figure-eight's crossing vertex lies on two wire edges: it stays.
  {
    CDTInput in = input_of({{{0, 0}, {1, 1}, {1, 0}, {0, 1}}}, 0.3);
    testing::internal::CaptureStderr();
    CDT cdt = built(in);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(cdt.position(4), (Point{0.5, 0.5}));
    refine::refine(cdt, in);
    refine::smooth(cdt, in, 5);
    EXPECT_EQ(cdt.position(4), (Point{0.5, 0.5}));
  }
  // One iteration on the refined square: every free vertex moves halfway to
  // the mean of its neighbours unless that would fold a triangle.
  CDTInput in = input_of({{{0, 0}, {1.3, 0.1}, {1.1, 0.9}, {0.2, 1.2}}}, 0.3);
  CDT cdt = built(in);
  refine::refine(cdt, in);
  const auto adj = cdt.vertex_adjacency();
  const auto fixed = cdt.wire_edge_vertex_flags();
  std::vector<Point> before;
  for (std::size_t v = 0; v < cdt.num_vertices(); ++v) before.push_back(cdt.position(static_cast<std::uint32_t>(v)));
  refine::smooth(cdt, in, 1);
  std::size_t moved = 0;
  for (std::size_t v = 0; v < cdt.num_vertices(); ++v) {
    const Point now = cdt.position(static_cast<std::uint32_t>(v));
    if (v < 4 || fixed[v]) {
      EXPECT_EQ(now, before[v]);
      continue;
    }
    double su = 0, sv = 0;
    for (auto w : adj[v]) {
      su += before[w][0];
      sv += before[w][1];
    }
    const double k = static_cast<double>(adj[v].size());
    const Point target{before[v][0] + (su / k - before[v][0]) * 0.5, before[v][1] + (sv / k - before[v][1]) * 0.5};
    EXPECT_TRUE(now == target || now == before[v]);
    moved += now == target && now != before[v];
  }
  EXPECT_GT(moved, 0u);
  for (const auto& t : cdt.get_triangle_positions()) EXPECT_GT(orient(t[0], t[1], t[2]), 0.0);
}

}  // namespace

namespace {

TEST(CrossingTest, BandsGiveTheSameAnswerAsEveryEdge) {
  using tarnwick::cdt::triangulation::CrossingTest;
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> corners(3, 300);
  int banded = 0;
  for (int poly = 0; poly < 200; ++poly) {
    const int n = corners(rng);
    std::vector<Point> q;
    for (int i = 0; i < n; ++i) {
      // Coarse values on a grid, so that heights repeat exactly.
      q.push_back({std::round(unit(rng) * 8) / 8, std::round(unit(rng) * 8) / 8});
    }
    if (poly % 2 == 0)  // star-shaped: few edges per band
      std::sort(q.begin(), q.end(), [](const Point& a, const Point& b) {
        return std::atan2(a[1], a[0]) < std::atan2(b[1], b[0]);
      });
    if (poly % 10 == 1) q[n / 2] = {NaN, 0.25};
    if (poly % 10 == 2) q[n / 3] = {0.5, NaN};
    if (poly % 10 == 3) q[0] = {std::numeric_limits<double>::infinity(), 0.5};
    const CrossingTest test(q);
    banded += test.banded();
    for (int k = 0; k < 300; ++k) {
      Point g{unit(rng) * 1.2, unit(rng) * 1.2};
      if (k % 3 == 0) g[1] = q[k % n][1];  // exactly at a vertex's height
      if (k == 7) g[1] = NaN;
      ASSERT_EQ(test.inside(g), CrossingTest::inside_plain(g, q)) << "polygon " << poly << " query " << k;
    }
    // Queries on an edge's crossing at their height, a rounding step to
    // either side of it, and at its ends' u.
    for (int k = 0; k < 100; ++k) {
      const Point& p = q[k % n];
      const Point& r = q[(k + 1) % n];
      if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(r[0]) || !std::isfinite(r[1]) ||
          p[1] == r[1])
        continue;
      const double v = p[1] + (r[1] - p[1]) * (k % 2 == 0 ? 0.375 : 1.0 / 3.0);
      const double x = (p[0] - r[0]) * ((v - r[1]) / (p[1] - r[1])) + r[0];
      for (const double u : {x, std::nextafter(x, -INFINITY), std::nextafter(x, INFINITY), p[0], r[0]}) {
        const Point g{u, v};
        ASSERT_EQ(test.inside(g), CrossingTest::inside_plain(g, q)) << "polygon " << poly << " edge query " << k;
      }
    }
    // Queries at and just beyond the edges of the polygon's box, where the
    // box alone answers.
    double lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
    for (const Point& p : q)
      for (int d = 0; d < 2; ++d) {
        if (!std::isfinite(p[d])) continue;
        lo[d] = std::min(lo[d], p[d]);
        hi[d] = std::max(hi[d], p[d]);
      }
    for (int k = 0; k < 200; ++k) {
      const Point& p = q[k % n];
      const double side[4] = {std::nextafter(lo[0], -INFINITY), std::nextafter(hi[0], INFINITY), lo[0], hi[0]};
      const double height[4] = {std::nextafter(lo[1], -INFINITY), std::nextafter(hi[1], INFINITY), lo[1], hi[1]};
      for (const Point& g : {Point{side[k % 4], p[1]}, Point{p[0], height[k % 4]}, Point{side[k % 4], height[(k / 4) % 4]},
                             Point{-INFINITY, p[1]}, Point{INFINITY, p[1]}})
        ASSERT_EQ(test.inside(g), CrossingTest::inside_plain(g, q)) << "polygon " << poly << " box query " << k;
    }
  }
  EXPECT_GT(banded, 50);
}

}  // namespace

namespace {

// The triangle order is ascending corner triples, also where one vertex is
// the smallest corner of very many faces (the centre of a quarter disc,
// whose Delaunay triangulation is the fan from it) and after refinement has
// mixed old and new handles.
TEST(Triangulation, TrianglesAscendByCornerTriples) {
  std::vector<Point> ring{{0.0, 0.0}};
  for (int i = 0; i < 400; ++i) {
    const double a = 1.5707963267948966 * i / 399;
    ring.push_back({std::cos(a), std::sin(a)});
  }
  for (std::optional<double> target : {std::optional<double>{}, std::optional<double>{0.1}}) {
    const CDTInput in = input_of({ring}, target);
    CDT cdt = CDT::create(in);
    cdt.build(in);
    if (target) refine::refine(cdt, in);
    std::vector<tarnwick::cdt::triangulation::Corners> plain;
    cdt.raw().for_each_face([&](auto a, auto b, auto c) {
      plain.push_back(tarnwick::cdt::triangulation::canonical(a, b, c));
    });
    std::sort(plain.begin(), plain.end());
    EXPECT_EQ(cdt.triangles(), plain);
    EXPECT_GT(plain.size(), 390u);
  }
}

}  // namespace

namespace {

// The region's cells answer as the polygons' edges do, for outer wires and
// holes that touch or cross themselves and each other, repeat vertices, run
// along cell borders, reach outside the outer wire, or hold a NaN (no cells
// then). Queried on a lattice finer than the cells, offset so that queries
// fall on cell borders and on the outlines too.
TEST(Region, CellsGiveTheSameAnswerAsEveryEdge) {
  using tarnwick::cdt::triangulation::CrossingTest;
  using tarnwick::cdt::triangulation::Region;
  using Outline = std::vector<Point>;
  const Outline square{{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  const Outline eight{{0, 0}, {0.5, 0.5}, {1, 0}, {1, 1}, {0.5, 0.5}, {0, 1}};  // touches itself
  const Outline bow_tie{{0, 0}, {1, 1}, {1, 0}, {0, 1}};                        // crosses itself
  // a square with a hole joined through a slit (the wire runs back along
  // itself), repeated vertices and flat runs
  const Outline slit{{0, 0}, {1, 0}, {1, 0}, {1, 1}, {0.5, 1}, {0.5, 0.75}, {0.25, 0.75}, {0.25, 0.25},
                     {0.75, 0.25}, {0.75, 0.75}, {0.5, 0.75}, {0.5, 1}, {0, 1}};
  const Outline sliver{{0, 0}, {1, 1e-9}, {1, 2e-9}, {0.3, 0.9}};
  Outline star;  // 40 points around the centre, traversed twice
  for (int turn = 0; turn < 2; ++turn)
    for (int i = 0; i < 40; ++i) {
      const double a = 6.283185307179586 * i / 40, r = (i % 2 == 0 ? 0.5 : 0.2) * (turn + 1) / 2;
      star.push_back({0.5 + r * std::cos(a), 0.5 + r * std::sin(a)});
    }
  const Outline hole_on_border{{0, 0.25}, {0.5, 0.25}, {0.5, 0.5}, {0, 0.5}};  // shares the outer wire's side
  const Outline hole_outside{{0.75, 0.75}, {1.5, 0.75}, {1.5, 1.5}, {0.75, 1.5}};
  const Outline hole_with_nan{{0.2, 0.2}, {0.4, NaN}, {0.4, 0.4}, {0.2, 0.4}};
  const Outline two_points{{0.1, 0.1}, {0.9, 0.9}};
  const std::vector<std::vector<Outline>> regions{
      {square},       {eight},          {bow_tie},
      {slit},         {sliver},         {star},
      {square, star}, {square, hole_on_border, hole_outside}, {star, bow_tie, eight},
      {square, hole_with_nan},          {square, two_points, slit},
      {two_points, square},
  };
  int gridded = 0;
  for (std::size_t r = 0; r < regions.size(); ++r) {
    for (const std::size_t cells : {16u, 4096u, 1u << 16}) {
      std::vector<CrossingTest> polygons;
      for (const Outline& o : regions[r]) polygons.emplace_back(o);
      Region region(std::move(polygons));
      region.add_cells(cells);
      gridded += region.gridded();
      for (int i = -8; i <= 200; ++i)
        for (int j = -8; j <= 200; ++j) {
          const Point g{i / 128.0 + (j % 3) * 1e-17, j / 128.0};
          bool want = regions[r][0].size() >= 3 && CrossingTest::inside_plain(g, regions[r][0]);
          for (std::size_t h = 1; h < regions[r].size(); ++h)
            if (regions[r][h].size() >= 3 && CrossingTest::inside_plain(g, regions[r][h])) want = false;
          ASSERT_EQ(region.contains(g), want) << "region " << r << " cells " << cells << " at " << i << " " << j;
        }
    }
  }
  EXPECT_GT(gridded, 25);
}

}  // namespace

namespace {

// Far from the origin a narrow outline spans only a few representable
// coordinates, and the cells are narrower than the spacing of the numbers:
// a cell's middle then rounds into another cell, which must not decide the
// answer of the cells around it. Every representable point of the box and
// a little around it is asked.
TEST(Region, CellsNarrowerThanTheNumbersAnswerAsTheEdges) {
  using tarnwick::cdt::triangulation::CrossingTest;
  using tarnwick::cdt::triangulation::Region;
  const double base = 1e6, ulp = std::nextafter(base, 2e6) - base;
  auto at = [&](double i, double j) { return Point{base + i * ulp, base + j * ulp}; };
  const std::vector<std::vector<Point>> outlines{
      {at(0, 0), at(6, 0), at(6, 6), at(3, 2), at(0, 6)},
      {at(0, 0), at(7, 1), at(2, 7), at(5, 3), at(1, 5)},
  };
  int gridded = 0;
  for (const auto& outer : outlines)
    for (const std::size_t cells : {64u, 4096u, 1u << 16}) {
      std::vector<CrossingTest> polygons;
      polygons.emplace_back(outer);
      Region region(std::move(polygons));
      region.add_cells(cells);
      gridded += region.gridded();
      for (int i = -2; i <= 9; ++i)
        for (int j = -2; j <= 9; ++j) {
          const Point g = at(i, j);
          ASSERT_EQ(region.contains(g), CrossingTest::inside_plain(g, outer)) << cells << " at " << i << " " << j;
        }
    }
  EXPECT_GT(gridded, 0);
}

}  // namespace

namespace {

// The masked rotation is the plain one for every triple of small, large and
// equal handles (equal ones are never a face's, but must not matter).
TEST(CanonicalCorners, MaskedAsPlain) {
  using tarnwick::cdt::triangulation::Handle;
  const Handle values[] = {0, 1, 2, 3, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF};
  for (Handle a : values)
    for (Handle b : values)
      for (Handle c : values)
        EXPECT_EQ(tarnwick::cdt::triangulation::canonical_masked(a, b, c),
                  tarnwick::cdt::triangulation::canonical(a, b, c))
            << a << " " << b << " " << c;
}

}  // namespace

namespace {

// The two-lane test of a position takes what the triangulation takes: every
// pair from coordinates at and around its limits, zeros of both signs,
// subnormals, infinities and NaNs.
TEST(PointAccepted, BothLanesAsTheTriangulation) {
  const double big = tarnwick::cdt2::MAX_COORD, tiny = tarnwick::cdt2::MIN_COORD;
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> values{0.0, 1.0, 1e300, std::numeric_limits<double>::denorm_min(), 1e-310, inf, nan,
                             big, std::nextafter(big, inf), std::nextafter(big, 0.0),
                             tiny, std::nextafter(tiny, 0.0), std::nextafter(tiny, inf)};
  for (std::size_t i = 0, n = values.size(); i < n; ++i) values.push_back(-values[i]);
  for (double u : values)
    for (double v : values)
      EXPECT_EQ(tarnwick::cdt::triangulation::point_accepted(Point{u, v}), tarnwick::cdt2::point_accepted(u, v))
          << u << " " << v;
}

}  // namespace

namespace {

using tarnwick::cdt::triangulation::CrossingTest;
using tarnwick::cdt::triangulation::keep_regions;
using tarnwick::cdt::triangulation::Region;

// Two unit squares side by side, each as two faces; the wire is the left
// square. Faces 0 and 1 are the left square, 2 and 3 the right one.
struct TwoSquares {
  std::vector<Point> at{{0, 0}, {1, 0}, {1, 1}, {0, 1}, {2, 0}, {2, 1}};
  std::vector<tarnwick::Tri> faces{{0, 1, 2}, {0, 2, 3}, {1, 4, 5}, {1, 5, 2}};
  Region region{std::vector<CrossingTest>{CrossingTest({{0, 0}, {1, 0}, {1, 1}, {0, 1}})}};
};

TEST(KeepRegions, RegionsFollowTheWireSegments) {
  TwoSquares s;
  using Keys = std::vector<tarnwick::EdgeKey>;
  struct Case {
    const char* name;
    Keys wire_edges;
    std::vector<std::uint8_t> keep;
  };
  const Case cases[] = {
      // The right square reaches the hull over sides that are no wire
      // segment: outside, whatever its centroids say.
      {"wire constrained", {{0, 1}, {0, 3}, {1, 2}, {2, 3}}, {1, 1, 0, 0}},
      // The shared side left without its constraint (or every side) joins
      // both squares into one region whose faces disagree: each face is
      // then decided by its own centroid.
      {"shared side lost", {{0, 1}, {0, 3}, {2, 3}}, {1, 1, 0, 0}},
      {"no segments", {}, {1, 1, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keep_regions(s.faces, c.wire_edges, s.at, s.region, 2.0), c.keep);
  }
}

// A sliver between the wire and the hull (the bottom side runs through
// (0.5, 1e-17), just inside the square's box) goes with its region, which
// reaches the hull: dropped. Closed off by a wire segment along the hull
// it is a region of its own with no face fat enough to trust, and its
// fattest face's centroid decides.
TEST(KeepRegions, SliversFollowTheirRegion) {
  const std::vector<Point> at{{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0.5, 1e-17}};
  const std::vector<tarnwick::Tri> faces{{0, 4, 3}, {4, 1, 2}, {4, 2, 3}, {0, 1, 4}};
  const Region region{std::vector<CrossingTest>{CrossingTest({{0, 0}, {0.5, 1e-17}, {1, 0}, {1, 1}, {0, 1}})}};
  const std::vector<tarnwick::EdgeKey> wire{{0, 3}, {0, 4}, {1, 2}, {1, 4}, {2, 3}};
  EXPECT_EQ(keep_regions(faces, wire, at, region, 1.0), (std::vector<std::uint8_t>{1, 1, 1, 0}));
  std::vector<tarnwick::EdgeKey> closed = wire;
  closed.push_back({0, 1});
  std::sort(closed.begin(), closed.end());
  const Region both{std::vector<CrossingTest>{CrossingTest({{0, 0}, {1, 0}, {0.5, 1e-17}}),
                                              CrossingTest({{0, 0}, {0.5, 1e-17}, {1, 0}, {1, 1}, {0, 1}})}};
  // Outer wire: the sliver itself; its one face decides although it is far
  // too thin to trust.
  EXPECT_EQ(keep_regions(faces, closed, at, both, 1.0), (std::vector<std::uint8_t>{0, 0, 0, 1}));
}

// On a triangulation's own faces (flags by storage slot) the decisions are
// those on its face list in the triangle order with its constraint edges as
// the wire segments: a face with holes, refined; a wire crossing itself
// (split at the crossing, with a hole that crosses the outer wire); a
// sliver hole. Each with the region's cells and without, and also with the
// wires' polygons shifted off the segments (so that faces of one region
// disagree, and each decides for itself) and with a scale so large that no
// face votes (each region's fattest face decides).
TEST(KeepRegions, ByTriangulationSlotsAsByFaceList) {
  using tarnwick::cdt::triangulation::wire_polygons;
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> jitter(-0.05, 0.05);
  std::vector<Point> wavy;
  for (int i = 0; i < 90; ++i) {
    const double a = 2 * M_PI * i / 90, r = 1.0 + 0.2 * std::sin(5 * a) + jitter(rng);
    wavy.push_back({0.3 + r * std::cos(a), -0.7 + r * std::sin(a)});
  }
  const Point a{0, 0}, b{2, 0}, c{1, 0.2};
  const Point w = steiner_point(a, b, c, nullptr);
  struct Case {
    const char* name;
    CDTInput in;
    bool refined;
  };
  const std::vector<Case> cases{
      {"wavy with holes",
       input_of({wavy, {{0.0, -0.9}, {0.0, -0.5}, {0.4, -0.5}, {0.4, -0.9}}, {{0.6, -0.4}, {0.5, -0.3}, {0.7, -0.3}}},
                0.05),
       true},
      {"bow tie and a hole across it",
       input_of({{{0, 0}, {2, 1}, {2, 0}, {0, 1}}, {{1.5, 0.2}, {1.5, 0.8}, {2.5, 0.8}, {2.5, 0.2}}}), false},
      {"sliver hole",
       input_of({{{-4, -4}, {4, -4}, {4, 4}, {-4, 4}}, {a, b, c}, {w, {w[0] + 0.5, w[1]}, {w[0], w[1] + 0.3}}}, 1.0),
       true},
  };
  for (const Case& k : cases) {
    CDT cdt = built(k.in);
    if (k.refined) refine::refine(cdt, k.in);
    const tarnwick::cdt2::Cdt& tri = cdt.raw();
    std::vector<Point> at;
    for (std::size_t h = 0; h < cdt.num_vertices(); ++h) at.push_back(cdt.position(static_cast<std::uint32_t>(h)));
    std::vector<tarnwick::Tri> faces;
    for (const auto& t : cdt.triangles()) faces.push_back({t[0], t[1], t[2]});
    std::vector<tarnwick::EdgeKey> wires;
    for (const tarnwick::cdt2::Edge& e : tri.constrained_edges()) wires.push_back({e.a, e.b});
    for (const int variant : {0, 1, 2, 3, 4, 5}) {
      const bool cells = variant % 2 != 0, shifted = variant / 2 == 1;
      const double scale = variant / 2 == 2 ? 1e9 : 4.0;
      SCOPED_TRACE(std::string(k.name) + " variant " + std::to_string(variant));
      CDTInput polygons = k.in;
      if (shifted)
        for (Point& p : polygons.points) p = {p[0] + 0.07, p[1] + 0.03};
      Region region(wire_polygons(polygons));
      if (cells) region.add_cells(faces.size() / 2);
      const std::vector<std::uint8_t> listed = keep_regions(faces, wires, at, region, scale);
      const std::vector<std::uint8_t> by_slot = keep_regions(tri, at, region, scale);
      ASSERT_EQ(by_slot.size(), tri.slot_count());
      std::map<tarnwick::Tri, std::uint8_t> slot_keep;
      for (std::uint32_t t = 0; t < tri.slot_count(); ++t) {
        if (!tri.face_in_slot(t)) {
          EXPECT_EQ(by_slot[t], 0);
          continue;
        }
        const auto f = tarnwick::cdt::triangulation::canonical(tri.corners_in_slot(t)[0], tri.corners_in_slot(t)[1],
                                                               tri.corners_in_slot(t)[2]);
        slot_keep[{f[0], f[1], f[2]}] = by_slot[t];
      }
      ASSERT_EQ(slot_keep.size(), faces.size());
      std::size_t kept = 0;
      for (std::size_t i = 0; i < faces.size(); ++i) {
        EXPECT_EQ(slot_keep[faces[i]], listed[i]) << "face " << i;
        kept += listed[i];
      }
      EXPECT_GT(kept, 0u);
      EXPECT_LT(kept, faces.size());
    }
  }
}

}  // namespace
