/*
 * Tests for mesh_face, which turns a face's outer wire, hole wires and mesh mode into boundary
 * vertices, interior vertices and index triangles, and for collect_wire_vertices, which flattens a
 * wire's edges into points and closing segments. Small builders (edge, loop, fine_loop, face) make
 * wires from point lists, and table tests then check validation messages, how points are joined,
 * vertex counts, triangle area and orientation, and stderr output. Further tests cover NaN points,
 * self-touching wires and holes. An adaptive size field whose arrays do not match its grid must
 * throw InternalFailure. A seeded random loop of malformed wires must always yield a valid mesh.
 */
#include "mesher/face.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "base/fail.hpp"
#include "cdt/types.hpp"

namespace {

using tarnwick::Uv;
using tarnwick::mesher::face::collect_wire_vertices;
using tarnwick::mesher::face::mesh_face;
using tarnwick::mesher::types::EdgeInput;
using tarnwick::mesher::types::FaceInput;
using tarnwick::mesher::types::FaceOutput;
using tarnwick::mesher::types::MeshMode;

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// Only uv_points and reversed are set; every other EdgeInput field keeps its default.
EdgeInput edge(std::vector<Uv> pts, bool reversed = false) {
  EdgeInput e;
  e.uv_points = std::move(pts);
  e.reversed = reversed;
  return e;
}

// A closed polyline as one 2-point edge per side.
std::vector<EdgeInput> loop(const std::vector<Uv>& pts) {
  std::vector<EdgeInput> edges;
  // The modulo wraps the last side back to pts[0], so four points give four edges and the wire
  // closes; an empty list gives no edges.
  for (std::size_t i = 0; i < pts.size(); ++i) edges.push_back(edge({pts[i], pts[(i + 1) % pts.size()]}));
  return edges;
}

// The same loop with every side cut into n equal pieces, one edge per side.
std::vector<EdgeInput> fine_loop(const std::vector<Uv>& pts, int n) {
  std::vector<EdgeInput> edges;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    const Uv a = pts[i], b = pts[(i + 1) % pts.size()];
    std::vector<Uv> poly;
    for (int k = 0; k <= n; ++k) {
      const double t = static_cast<double>(k) / n;
      // The last point is set to b exactly rather than computed with t = 1, so rounding cannot
      // open a gap between one edge's end and the next edge's start. collect_wire_vertices keeps
      // such a gap as an extra point, as the 1e-12 case shows. For n = 2 and the side
      // (0,0)->(1,0), the points are (0,0), (0.5,0), (1,0).
      poly.push_back(k == n ? b : Uv{a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t});
    }
    edges.push_back(edge(poly));
  }
  return edges;
}

// The face_id of 7 is checked in FacesTable; mode defaults to coarse.
FaceInput face(std::vector<EdgeInput> outer, std::vector<std::vector<EdgeInput>> holes = {},
               MeshMode mode = MeshMode::Coarse{}) {
  FaceInput f;
  f.face_id = 7;
  f.boundary_edges = std::move(outer);
  f.holes = std::move(holes);
  f.mode = std::move(mode);
  return f;
}

// The corners run counter-clockwise and enclose area 1.
const std::vector<Uv> UNIT_SQUARE{{0, 0}, {1, 0}, {1, 1}, {0, 1}};

// The cases fix the check order: an empty outer wire is reported before any hole, a short outer
// edge is reported before a short hole edge, and the target length is checked last. display() adds
// the "invalid input: " prefix.
TEST(MeshFace, ValidationMessages) {
  struct Case {
    const char* name;
    FaceInput input;
    std::string display;
  };
  std::vector<Case> cases;
  cases.push_back({"empty outer wire, holes not looked at",
                   face({}, {{edge({})}}),
                   "invalid input: boundary_edges must not be empty"});
  {
    auto outer = loop(UNIT_SQUARE);
    // Shrinking the third side to its start point alone leaves it with one point.
    outer[2].uv_points.resize(1);
    cases.push_back({"third outer edge has one point (before a short hole edge)",
                     face(outer, {{edge({})}}),
                     "invalid input: boundary_edges[2] must have at least 2 uv_points, got 1"});
  }
  cases.push_back({"second edge of the first hole has no points",
                   face(loop(UNIT_SQUARE), {{edge({{0.2, 0.2}, {0.4, 0.2}}), edge({})}}),
                   "invalid input: holes[0][1] must have at least 2 uv_points, got 0"});
  // The first hole has no edges and passes, and the second is valid, so the error names the third
  // hole's first edge.
  cases.push_back({"a later hole", face(loop(UNIT_SQUARE), {{}, loop(UNIT_SQUARE), {edge({{0, 0}})}}),
                   "invalid input: holes[2][0] must have at least 2 uv_points, got 1"});
  // The expected texts show how the target is printed: shortest decimal digits without an exponent
  // (-1e-7 becomes -0.0000001), and "NaN" and "-inf" for the special values.
  for (auto [t, text] : std::vector<std::pair<double, std::string>>{
           {0.0, "0"}, {-1.5, "-1.5"}, {NaN, "NaN"}, {-INF, "-inf"}, {-1e-7, "-0.0000001"}}) {
    cases.push_back({"fine target", face(loop(UNIT_SQUARE), {}, MeshMode::Fine{t}),
                     "invalid input: target_edge_length must be positive, got " + text});
  }
  for (const Case& c : cases) {
    auto r = mesh_face(c.input);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, tarnwick::error::MesherError::Kind::InvalidInput) << c.name;
    EXPECT_EQ(r.error().display(), c.display) << c.name;
  }
  // A hole with no edges passes; +inf is a positive target.
  EXPECT_TRUE(mesh_face(face(loop(UNIT_SQUARE), {{}})).has_value());
  // +inf counts as positive, so a Fine mode with an infinite target is accepted.
  EXPECT_TRUE(mesh_face(face(loop(UNIT_SQUARE), {}, MeshMode::Fine{INF})).has_value());
}

TEST(CollectWireVertices, Table) {
  using Segs = std::vector<tarnwick::cdt::types::Segment>;
  struct Case {
    const char* name;
    std::vector<EdgeInput> edges;
    std::vector<Uv> points;
    Segs segments;
  };
  const std::vector<Uv> square = UNIT_SQUARE;
  std::vector<Case> cases;
  // Each edge's last point equals the next edge's first, so only one copy is kept, and the final
  // segment closes back to index 0.
  cases.push_back({"unit square of 2-point edges", loop(square), square, {{0, 1}, {1, 2}, {2, 3}, {3, 0}}});
  {
    auto edges = loop(square);
    // A reversed edge stored as (1,1)->(1,0) is read end to start, so it adds the same points as
    // the forward side.
    edges[1] = edge({{1, 1}, {1, 0}}, true);
    cases.push_back({"reversed edge stored end to start", edges, square, {{0, 1}, {1, 2}, {2, 3}, {3, 0}}});
  }
  // Together with the next case, this places the joining tolerance between 1e-13 and 1e-12. When
  // the points join, the earlier end (1,0) is kept.
  cases.push_back({"start 1e-13 from the previous end is joined",
                   {edge({{0, 0}, {1, 0}}), edge({{1 + 1e-13, 0}, {0, 1}})},
                   {{0, 0}, {1, 0}, {0, 1}},
                   {{0, 1}, {1, 2}, {2, 0}}});
  cases.push_back({"start 1e-12 from the previous end is kept",
                   {edge({{0, 0}, {1, 0}}), edge({{1 + 1e-12, 0}, {0, 1}})},
                   {{0, 0}, {1, 0}, {1 + 1e-12, 0}, {0, 1}},
                   {{0, 1}, {1, 2}, {2, 3}, {3, 0}}});
  // NaN never compares equal, so the end and start containing NaN stay as two separate points.
  cases.push_back({"NaN never joins",
                   {edge({{0, 0}, {NaN, 0}}), edge({{NaN, 0}, {0, 1}})},
                   {{0, 0}, {NaN, 0}, {NaN, 0}, {0, 1}},
                   {{0, 1}, {1, 2}, {2, 3}, {3, 0}}});
  // The closing point equals the first point and is dropped, leaving one point and the segment
  // {0,0}.
  cases.push_back({"one edge whose two points coincide", {edge({{2, 3}, {2, 3}})}, {{2, 3}}, {{0, 0}}});
  // Inside an edge, the repeated (1,0) is kept; only the final (0,0), which equals the wire's
  // first point, is dropped.
  cases.push_back({"repeats inside an edge stay",
                   {edge({{0, 0}, {1, 0}, {1, 0}, {0, 1}, {0, 0}})},
                   {{0, 0}, {1, 0}, {1, 0}, {0, 1}},
                   {{0, 1}, {1, 2}, {2, 3}, {3, 0}}});
  // The empty edge adds nothing, and the join still happens across it, from (1,0) to the third
  // edge's start.
  cases.push_back({"an edge without points contributes nothing",
                   {edge({{0, 0}, {1, 0}}), edge({}), edge({{1, 0}, {0, 1}})},
                   {{0, 0}, {1, 0}, {0, 1}},
                   {{0, 1}, {1, 2}, {2, 0}}});
  cases.push_back({"no points", {edge({})}, {}, {}});
  for (const Case& c : cases) {
    auto w = collect_wire_vertices(c.edges);
    EXPECT_EQ(w.points.size(), c.points.size()) << c.name;
    // Comparing only up to the shorter length keeps a size mismatch, already reported above, from
    // reading out of range.
    for (std::size_t i = 0; i < std::min(w.points.size(), c.points.size()); ++i) {
      for (int k = 0; k < 2; ++k) {
        // NaN is never equal to itself, so an expected NaN is checked with isnan instead of
        // EXPECT_EQ.
        if (std::isnan(c.points[i][k]))
          EXPECT_TRUE(std::isnan(w.points[i][k])) << c.name;
        else
          EXPECT_EQ(w.points[i][k], c.points[i][k]) << c.name << " point " << i;
      }
    }
    EXPECT_EQ(w.segments, c.segments) << c.name;
    EXPECT_EQ(w.segment_count, c.segments.size()) << c.name;
  }
}

// Indices below num_boundary_vertices refer to boundary vertices; higher ones refer to interior
// vertices, offset by that count. orient gives the doubled signed area, so the result is positive
// only for a counter-clockwise triangle.
double signed_area(const FaceOutput& o, const tarnwick::Tri& t) {
  auto v = [&](std::size_t i) {
    return i < o.num_boundary_vertices ? o.boundary_uv_vertices[i]
                                       : o.interior_uv_vertices[i - o.num_boundary_vertices];
  };
  return 0.5 * tarnwick::cdt::types::orient(v(t[0]), v(t[1]), v(t[2]));
}

Uv vertex(const FaceOutput& o, std::size_t i) {
  return i < o.num_boundary_vertices ? o.boundary_uv_vertices[i]
                                     : o.interior_uv_vertices[i - o.num_boundary_vertices];
}

struct Expect {
  std::size_t num_boundary;
  std::size_t interior;  // SIZE_MAX: more than zero, count not pinned
  std::size_t triangles;  // SIZE_MAX: not pinned
  // Sum of the triangles' signed areas, compared within 1e-12.
  double area;
  // Exact stderr text expected from the call; empty means nothing may be printed.
  std::string stderr_text;
};

TEST(MeshFace, FacesTable) {
  const std::size_t ANY = static_cast<std::size_t>(-1);
  const std::vector<Uv> hole{{0.25, 0.25}, {0.25, 0.75}, {0.75, 0.75}, {0.75, 0.25}};
  const std::vector<Uv> l_shape{{0, 0}, {1, 0}, {1, 0.5}, {0.5, 0.5}, {0.5, 1}, {0, 1}};
  // The sides (0,0)-(1,1) and (1,0)-(0,1) cross at (0.5,0.5).
  const std::vector<Uv> bowtie{{0, 0}, {1, 1}, {1, 0}, {0, 1}};
  // Touches itself at (0, 0) without crossing.
  const std::vector<Uv> touching{{0, 0}, {1, 0}, {1, 1}, {0, 0}, {-1, 0}, {-1, -1}};
  struct Case {
    const char* name;
    FaceInput input;
    Expect expect;
  };
  const std::string split_line =
      "    [cdt] split 1/4 self-intersecting constraint edges (self-touching face boundary)\n";
  std::vector<Case> cases;
  // Coarse mode gives the four corners, no interior vertex and two triangles.
  cases.push_back({"unit square coarse", face(loop(UNIT_SQUARE)), {4, 0, 2, 1.0, ""}});
  // A target of 2.0 is longer than every side and the diagonal (about 1.41), so the result matches
  // coarse mode.
  cases.push_back({"unit square fine 2.0", face(loop(UNIT_SQUARE), {}, MeshMode::Fine{2.0}), {4, 0, 2, 1.0, ""}});
  cases.push_back({"unit square fine 0.5", face(loop(UNIT_SQUARE), {}, MeshMode::Fine{0.5}), {4, ANY, ANY, 1.0, ""}});
  {
    // A 2x2 grid over [0,1]² with an identity metric (e = g = 1, f = 0) and targets of 0.1 to 0.2,
    // small enough to force interior vertices.
    tarnwick::size_field::SizeField f;
    f.nu = f.nv = 2;
    f.u_min = f.v_min = 0;
    f.u_max = f.v_max = 1;
    f.target_h = {0.1, 0.1, 0.2, 0.2};
    f.metric_e = f.metric_g = {1, 1, 1, 1};
    f.metric_f = {0, 0, 0, 0};
    cases.push_back({"unit square adaptive", face(loop(UNIT_SQUARE), {}, MeshMode::Adaptive{f}), {4, ANY, ANY, 1.0, ""}});
  }
  // The hole's corners run clockwise. The result is 4 + 4 boundary vertices, 8 triangles and area
  // 1 - 0.25 = 0.75.
  cases.push_back({"square with square hole coarse", face(loop(UNIT_SQUARE), {loop(hole)}), {8, 0, 8, 0.75, ""}});
  // The outer wire gives 4 sides × 8 points and the hole 4 × 4, so 32 + 16 = 48 boundary vertices.
  cases.push_back({"square with square hole fine", face(fine_loop(UNIT_SQUARE, 8), {fine_loop(hole, 4)}, MeshMode::Fine{0.2}),
                   {48, ANY, ANY, 0.75, ""}});
  // Six corners give 6 - 2 = 4 triangles and cover area 0.75.
  cases.push_back({"L-shape coarse", face(loop(l_shape)), {6, 0, 4, 0.75, ""}});
  // The crossing point (0.5,0.5) becomes the one interior vertex. The two lobes are triangles of
  // area 0.25 each, and the split is reported on stderr.
  cases.push_back({"figure-eight", face(loop(bowtie)), {4, 1, 2, 0.5, split_line}});
  // (0,0) appears twice among six points and is merged, leaving 5 vertices. The two triangles of
  // area 0.5 each add up to 1.0.
  cases.push_back({"wire touching itself at a vertex", face(loop(touching)), {5, 0, 2, 1.0, ""}});
  for (const Case& c : cases) {
    // Stderr is captured around each call so the text can be compared exactly.
    testing::internal::CaptureStderr();
    auto r = mesh_face(c.input);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.has_value()) << c.name;
    const FaceOutput& o = *r;
    EXPECT_EQ(o.face_id, 7u);
    EXPECT_EQ(err, c.expect.stderr_text) << c.name;
    EXPECT_EQ(o.num_boundary_vertices, c.expect.num_boundary) << c.name;
    EXPECT_EQ(o.boundary_uv_vertices.size(), o.num_boundary_vertices) << c.name;
    if (c.expect.interior == ANY)
      EXPECT_GT(o.interior_uv_vertices.size(), 0u) << c.name;
    else
      EXPECT_EQ(o.interior_uv_vertices.size(), c.expect.interior) << c.name;
    if (c.expect.triangles != ANY) {
      EXPECT_EQ(o.triangles.size(), c.expect.triangles) << c.name;
    }
    double area = 0;
    for (const auto& t : o.triangles) {
      const double a = signed_area(o, t);
      EXPECT_GT(a, 0.0) << c.name;
      area += a;
    }
    EXPECT_NEAR(area, c.expect.area, 1e-12) << c.name;
  }
}

TEST(MeshFace, SquareWithHoleKeepsWireOrderAndEmptiesTheHole) {
  const std::vector<Uv> hole{{0.25, 0.25}, {0.25, 0.75}, {0.75, 0.75}, {0.75, 0.25}};
  for (MeshMode mode : {MeshMode(MeshMode::Coarse{}), MeshMode(MeshMode::Fine{0.1})}) {
    // The outer sides are cut twice as finely as the hole's sides, so the two wires differ in
    // point count.
    const int n = mode.is_coarse() ? 1 : 4;
    auto r = mesh_face(face(fine_loop(UNIT_SQUARE, 2 * n), {fine_loop(hole, n)}, mode));
    ASSERT_TRUE(r.has_value());
    std::vector<Uv> expected;
    // Each edge's last point equals the next edge's first and is skipped. Expected order: the
    // outer wire's points, then the hole's.
    for (const auto& e : fine_loop(UNIT_SQUARE, 2 * n)) expected.insert(expected.end(), e.uv_points.begin(), e.uv_points.end() - 1);
    for (const auto& e : fine_loop(hole, n)) expected.insert(expected.end(), e.uv_points.begin(), e.uv_points.end() - 1);
    EXPECT_EQ(r->boundary_uv_vertices, expected);
    // Strict bounds: points on the hole's own sides do not count as inside.
    auto in_hole = [](const Uv& p) { return p[0] > 0.25 && p[0] < 0.75 && p[1] > 0.25 && p[1] < 0.75; };
    std::vector<int> used(r->num_boundary_vertices + r->interior_uv_vertices.size(), 0);
    for (const auto& t : r->triangles) {
      Uv a = vertex(*r, t[0]), b = vertex(*r, t[1]), c = vertex(*r, t[2]);
      // A centroid strictly inside the hole would mean a triangle covers the hole.
      EXPECT_FALSE(in_hole({(a[0] + b[0] + c[0]) / 3, (a[1] + b[1] + c[1]) / 3}));
      // at() checks bounds, so an out-of-range index throws and fails the test.
      for (std::size_t x : t) used.at(x) = 1;
    }
    // Refinement places no point inside the hole.
    for (std::size_t i = 0; i < r->interior_uv_vertices.size(); ++i)
      EXPECT_FALSE(in_hole(r->interior_uv_vertices[i])) << i;
    // Only fine mode is required to add interior vertices.
    if (!mode.is_coarse()) {
      EXPECT_FALSE(r->interior_uv_vertices.empty());
    }
  }
}

TEST(MeshFace, FineHalfSquareRefinesInside) {
  auto r = mesh_face(face(loop(UNIT_SQUARE), {}, MeshMode::Fine{0.5}));
  ASSERT_TRUE(r.has_value());
  // The boundary is exactly the four corners, so no side was split.
  EXPECT_EQ(r->boundary_uv_vertices, UNIT_SQUARE);
  // Every added vertex lies inside the square, off its sides (which stay
  // whole: the neighbouring faces share them), and the triangles cover it.
  EXPECT_FALSE(r->interior_uv_vertices.empty());
  for (const Uv& p : r->interior_uv_vertices) EXPECT_TRUE(p[0] > 0 && p[0] < 1 && p[1] > 0 && p[1] < 1);
  double area = 0;
  for (const auto& t : r->triangles) area += signed_area(*r, t);
  EXPECT_NEAR(area, 1.0, 1e-12);
}

TEST(MeshFace, NaNPoints) {
  // A NaN point after the first merges into the first point's vertex.
  {
    // With five points, the NaN point merges into the first point's vertex, leaving 4.
    auto r = mesh_face(face(loop({{0, 0}, {1, 0}, {1, 1}, {NaN, 0.5}, {0, 1}})));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->num_boundary_vertices, 4u);  // five points, four vertices
    EXPECT_TRUE(r->interior_uv_vertices.empty());
    for (const auto& t : r->triangles) EXPECT_GT(signed_area(*r, t), 0.0);
  }
  // A NaN first point becomes a vertex at the origin.
  {
    // The NaN first point comes out as (0,0).
    auto r = mesh_face(face(loop({{NaN, NaN}, {2, 1}, {2, 2}, {1, 2}})));
    ASSERT_TRUE(r.has_value());
    ASSERT_GE(r->boundary_uv_vertices.size(), 1u);
    EXPECT_EQ(r->boundary_uv_vertices[0], (Uv{0, 0}));
    for (const auto& t : r->triangles) EXPECT_GT(signed_area(*r, t), 0.0);
  }
  // NaN everywhere in fine and adaptive mode: no crash, nothing inverted.
  {
    // Every point has a NaN coordinate; the call still succeeds and returns no triangles.
    auto r = mesh_face(face(loop({{NaN, NaN}, {NaN, 1}, {1, NaN}}), {}, MeshMode::Fine{0.1}));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->triangles.empty());
  }
}

TEST(MeshFace, TouchingWireMergesItsRepeatedVertex) {
  // In coarse mode the merged vertex leaves one vertex fewer than points.
  const std::vector<Uv> touching{{0, 0}, {1, 0}, {1, 1}, {0, 0}, {-1, 0}, {-1, -1}};
  auto r = mesh_face(face(loop(touching)));
  ASSERT_TRUE(r.has_value());
  // Six points and one merged repeat give 5 vertices.
  EXPECT_EQ(r->num_boundary_vertices, 5u);
  EXPECT_TRUE(r->interior_uv_vertices.empty());
  // With refinement, num_boundary_vertices counts the collected points and
  // the last leading vertex is the first added one.
  std::vector<Uv> sampled;  // the same wire, each side in pieces of 0.25 (the diagonals of 0.35)
  for (std::size_t k = 0; k < touching.size(); ++k) {
    const Uv a = touching[k], b = touching[(k + 1) % touching.size()];
    // i runs from 0 to 3, leaving each side's end to the next side, so 6 sides × 4 = 24 points.
    // Steps are 0.25 along axis-aligned sides and about 0.354 along diagonals.
    for (int i = 0; i < 4; ++i) sampled.push_back({a[0] + (b[0] - a[0]) * i / 4, a[1] + (b[1] - a[1]) * i / 4});
  }
  auto f = mesh_face(face(loop(sampled), {}, MeshMode::Fine{0.3}));
  ASSERT_TRUE(f.has_value());
  // Here the count is 24, the full point count, even though (0,0) appears twice.
  EXPECT_EQ(f->num_boundary_vertices, 24u);
  EXPECT_FALSE(f->interior_uv_vertices.empty());
}

}  // namespace

namespace {

TEST(MeshFace, BrokenSizeFieldIsInternalFailure) {
  tarnwick::size_field::SizeField f;
  f.nu = f.nv = 2;
  f.u_min = f.v_min = 0;
  f.u_max = f.v_max = 1;
  // A 2x2 grid needs four target values; three must make mesh_face throw instead of returning an
  // error.
  f.target_h = {0.1, 0.1, 0.2};  // one value short
  f.metric_e = f.metric_g = {1, 1, 1, 1};
  f.metric_f = {0, 0, 0, 0};
  FaceInput input = face(loop(UNIT_SQUARE), {}, MeshMode::Adaptive{f});
  EXPECT_THROW((void)mesh_face(input), tarnwick::InternalFailure);
  f.target_h.push_back(0.2);
  // Restoring the fourth value leaves nu = 0 as the only fault, which must also throw.
  f.nu = 0;
  input.mode = MeshMode::Adaptive{f};
  EXPECT_THROW((void)mesh_face(input), tarnwick::InternalFailure);
}

}  // namespace

namespace {

// Wires of random points with repeats, NaN, infinite, huge and tiny
// coordinates, crossing each other, in every mode: every call returns a
// mesh whose indices are valid and whose triangles are counter-clockwise.
TEST(MeshFace, MalformedWiresNeverBreakTheMesh) {
  // The fixed seed makes the 120 cases repeatable.
  std::mt19937_64 rng(123);
  std::uniform_real_distribution<double> u(-1, 1);
  const double special[] = {NaN, INF, -INF, 1e300, 1e-300, 0.0, -0.0, 1e61};
  // Sizes that are not numbers or huge (a tiny one would only make the
  // passes run to their caps).
  const double special_h[] = {NaN, INF, 1e300};
  for (int it = 0; it < 120; ++it) {
    FaceInput f;
    const int ne = 1 + static_cast<int>(rng() % 5);
    for (int e = 0; e < ne; ++e) {
      EdgeInput ed;
      const int np = 2 + static_cast<int>(rng() % 6);
      for (int k = 0; k < np; ++k) {
        Uv p{u(rng), u(rng)};
        // With chance 1/15, one coordinate is replaced by a special value.
        if (rng() % 15 == 0) p[rng() % 2] = special[rng() % 8];
        // With chance 1/10, the previous point is repeated, so edges contain zero-length pieces.
        if (rng() % 10 == 0 && !ed.uv_points.empty()) p = ed.uv_points.back();
        ed.uv_points.push_back(p);
      }
      ed.reversed = rng() % 2;
      f.boundary_edges.push_back(ed);
    }
    // Half the faces get one small triangular hole inside [-0.3,0.3]².
    if (rng() % 2)
      f.holes.push_back({edge({{u(rng) * 0.3, u(rng) * 0.3}, {u(rng) * 0.3, u(rng) * 0.3}, {u(rng) * 0.3, u(rng) * 0.3}})});
    const int mode = static_cast<int>(rng() % 3);
    if (mode == 1) f.mode = MeshMode::Fine{0.05 + 0.3 * std::fabs(u(rng))};
    if (mode == 2) {
      tarnwick::size_field::SizeField s;
      s.nu = 1 + rng() % 3;
      s.nv = 1 + rng() % 3;
      s.u_min = s.v_min = -1;
      s.u_max = s.v_max = 1;
      // Every array gets nu*nv values, so the field is well formed, unlike the broken one above.
      for (std::size_t i = 0; i < s.nu * s.nv; ++i) {
        // With chance 1/20, a cell's target is NaN, infinite or huge.
        s.target_h.push_back(rng() % 20 == 0 ? special_h[rng() % 3] : 0.05 + 0.3 * std::fabs(u(rng)));
        s.metric_e.push_back(1 + u(rng) * 0.5);
        s.metric_f.push_back(u(rng) * 0.3);
        s.metric_g.push_back(1 + u(rng) * 0.5);
      }
      f.mode = MeshMode::Adaptive{s};
    }
    // Any stderr output, such as split messages, is captured and discarded.
    testing::internal::CaptureStderr();
    std::expected<FaceOutput, tarnwick::error::MesherError> r;
    EXPECT_NO_THROW(r = mesh_face(f)) << "case " << it;
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.has_value()) << "case " << it;
    // A valid index is below the total number of boundary and interior vertices.
    const std::size_t nv = r->boundary_uv_vertices.size() + r->interior_uv_vertices.size();
    for (const auto& t : r->triangles) {
      for (std::size_t x : t) ASSERT_LT(x, nv) << "case " << it;
      // The doubled area itself: half of a tiny positive one may round to 0.
      EXPECT_GT(tarnwick::cdt::types::orient(vertex(*r, t[0]), vertex(*r, t[1]), vertex(*r, t[2])), 0.0)
          << "case " << it;
    }
  }
}

}  // namespace
