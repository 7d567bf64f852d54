#include "meshadapt/driver.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include "base/fail.hpp"
#include "meshadapt/bds.hpp"
#include "meshadapt/metric.hpp"
#include "field_fixture.hpp"

using namespace tarnwick;
using namespace tarnwick::meshadapt;
using namespace tarnwick::meshadapt::driver;
using size_field::SizeField;
using fixtures::uniform_field;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double signed_area(const std::vector<Uv>& uv, const Tri& t) {
  const Uv &a = uv.at(t[0]), &b = uv.at(t[1]), &c = uv.at(t[2]);
  return 0.5 * ((b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]));
}

// Counter-clockwise triangles with distinct corners, every index in range,
// every vertex used, each directed edge used once (an oriented manifold).
void expect_valid_mesh(const UvMesh& m, const char* what) {
  std::set<std::size_t> used;
  std::set<std::pair<std::size_t, std::size_t>> directed;
  for (const Tri& t : m.second) {
    for (int k = 0; k < 3; ++k) {
      ASSERT_LT(t[k], m.first.size()) << what;
      used.insert(t[k]);
      EXPECT_TRUE(directed.insert({t[k], t[(k + 1) % 3]}).second) << what << ": directed edge used twice";
    }
    EXPECT_GT(signed_area(m.first, t), 0.0) << what;
  }
  EXPECT_EQ(used.size(), m.first.size()) << what << ": unused vertex in the output";
}

double total_area(const UvMesh& m) {
  double a = 0.0;
  for (const Tri& t : m.second) a += signed_area(m.first, t);
  return a;
}

const std::vector<Uv> kSquare = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
const std::vector<Tri> kOneTriangle = {{0, 1, 2}};

}  // namespace

TEST(MeshAdaptDriver, InitialTriangulation) {
  struct Case {
    const char* what;
    std::vector<Uv> boundary;
    std::size_t vertices, triangles;
    double area;
  };
  const Case cases[] = {
      {"square", kSquare, 4, 2, 1.0},
      // The closing point repeats the first: one vertex for both, no closing side.
      {"closed square", {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}}, 4, 2, 1.0},
      {"L shape", {{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}}, 6, 4, 3.0},
      {"all on one line", {{0, 0}, {1, 0}, {2, 0}, {3, 0}}, 4, 0, 0.0},
      // A repeated point in the middle stands on its first vertex.
      {"repeated point", {{0, 0}, {1, 0}, {1, 0}, {1, 1}, {0, 1}}, 4, 2, 1.0},
      // (0, 2) hangs on a spike along the v axis: the triangle it makes with
      // the square lies outside by the even-odd rule.
      {"spike", {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 2}}, 5, 2, 1.0},
      // A refused point takes its predecessor's vertex; in the inside test its
      // sides never count as crossed.
      {"NaN point", {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {kNaN, 0.5}}, 4, 2, 1.0},
      {"NaN point on the right", {{0, 0}, {1, 0}, {kNaN, 0.5}, {1, 1}, {0, 1}}, 4, 0, 0.0},
  };
  for (const Case& c : cases) {
    const UvMesh m = build_initial_cdt(c.boundary);
    EXPECT_EQ(m.first.size(), c.vertices) << c.what;
    EXPECT_EQ(m.second.size(), c.triangles) << c.what;
    EXPECT_NEAR(total_area(m), c.area, 1e-12) << c.what;
    for (const Tri& t : m.second) EXPECT_GT(signed_area(m.first, t), 0.0) << c.what;
  }
}

TEST(MeshAdaptDriver, InitialTriangulationOfASelfCrossingBoundary) {
  // Sides 0-1 and 2-3 cross: the later one is left out (no vertex is made at
  // the crossing), and the even-odd rule keeps only the triangle inside the
  // lobe right of the crossing.
  const std::vector<Uv> bow = {{0, 0}, {3, 2}, {3, 0}, {0, 1}};
  const UvMesh m = build_initial_cdt(bow);
  EXPECT_EQ(m.first.size(), 4u);
  ASSERT_EQ(m.second.size(), 1u);
  Tri t = m.second[0];
  while (t[0] != 0) t = {t[1], t[2], t[0]};
  EXPECT_EQ(t, (Tri{0, 2, 1}));
}

TEST(MeshAdaptDriver, RefusedFirstPointIsAnInternalFailure) {
  const SizeField sf = uniform_field(1.0);
  const std::vector<Uv> b = {{kNaN, 0}, {1, 0}, {1, 1}, {0, 1}};
  EXPECT_THROW(build_initial_cdt(b), InternalFailure);
  EXPECT_THROW(mesh_face_meshadapt(b, sf), InternalFailure);
  EXPECT_THROW(meshadapt_init(b, sf), InternalFailure);
}

TEST(MeshAdaptDriver, InitDropsVerticesNoTriangleUses) {
  const SizeField a = uniform_field(0.1);
  SizeField b = uniform_field(5.0, 3.0, 1.0, 2.0);
  const std::vector<Uv> spike = {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 2}};
  const UvMesh m = meshadapt_init(spike, a);
  EXPECT_EQ(m.first, (std::vector<Uv>{{0, 0}, {1, 0}, {1, 1}, {0, 1}}));
  ASSERT_EQ(m.second.size(), 2u);
  expect_valid_mesh(m, "spike");
  // The field plays no part.
  EXPECT_EQ(meshadapt_init(spike, b), m);
}

TEST(MeshAdaptDriver, DegenerateBoundaries) {
  const SizeField sf = uniform_field(0.1);
  for (const std::vector<Uv>& b : {std::vector<Uv>{}, std::vector<Uv>{{0, 0}}, std::vector<Uv>{{0, 0}, {1, 1}}}) {
    EXPECT_EQ(mesh_face_meshadapt(b, sf), UvMesh{});
    EXPECT_EQ(meshadapt_init(b, sf), UvMesh{});
  }
  // No triangle: the triangulation's vertices come back as they are.
  const std::vector<Uv> line = {{0, 0}, {1, 0}, {2, 0}};
  EXPECT_EQ(mesh_face_meshadapt(line, sf), (UvMesh{line, {}}));
  EXPECT_EQ(meshadapt_init(line, sf), (UvMesh{line, {}}));
  const StepResult r = meshadapt_face_step({}, {}, sf, MeshAdaptConfig{});
  EXPECT_TRUE(r.vertices.empty());
  EXPECT_TRUE(r.triangles.empty());
  EXPECT_FALSE(r.changed);
}

TEST(MeshAdaptDriver, StepRejectsTriangleIndexOutOfRange) {
  const SizeField sf = uniform_field(0.1);
  const std::vector<Uv> uv = {{0, 0}, {1, 0}, {0, 1}};
  EXPECT_THROW(meshadapt_face_step(uv, std::vector<Tri>{{0, 1, 3}}, sf, MeshAdaptConfig{}), InternalFailure);
}

TEST(MeshAdaptDriver, EdgeLengthRatio) {
  SizeField aniso = uniform_field(0.5);
  aniso.target_h1.emplace(4, 0.5);
  aniso.target_h2.emplace(4, 0.25);
  aniso.curvature_angle.emplace(4, 0.0);
  SizeField aniso_nan = aniso;
  aniso_nan.metric_e.assign(4, kNaN);  // only the first direction reads E
  const double dmax = std::numeric_limits<double>::max();
  struct Case {
    const char* what;
    SizeField field;
    Uv p1;  // the edge runs from (0, 0)
    double expected;
  };
  const Case cases[] = {
      {"identity metric", uniform_field(0.5), {3, 4}, 10.0},
      {"stretched metric", uniform_field(0.5, 4.0, 0.0, 1.0), {1, 0}, 4.0},
      {"shear", uniform_field(1.0, 1.0, 0.5, 1.0), {1, 1}, std::sqrt(3.0)},
      {"indefinite metric", uniform_field(1.0, -1.0, 0.0, -1.0), {1, 1}, 0.0},
      {"zero target", uniform_field(0.0), {1, 0}, dmax},
      {"tiny target", uniform_field(1e-30), {1, 0}, dmax},
      {"NaN target", uniform_field(kNaN), {1, 0}, dmax},
      // Principal sizes present: the larger directional ratio, whatever
      // target_h holds.
      {"principal sizes, along u", aniso, {1, 0}, 2.0},
      {"principal sizes, along v", aniso, {0, 1}, 4.0},
      {"principal sizes, one NaN", aniso_nan, {1, 0}, 0.0},
  };
  for (const Case& c : cases) {
    const std::vector<Uv> pts = {{0, 0}, c.p1, {-1, 2}};
    auto mesh = bds::BDSMesh::from_triangles(pts, kOneTriangle);
    EXPECT_DOUBLE_EQ(edge_length_ratio(mesh, c.field, 0), c.expected) << c.what;
  }
  const std::vector<Uv> pts = {{0, 0}, {1, 0}, {0, 1}};
  auto mesh = bds::BDSMesh::from_triangles(pts, kOneTriangle);
  EXPECT_THROW(edge_length_ratio(mesh, uniform_field(1.0), 3), InternalFailure);
}

namespace {

// Undirected edges used by one triangle only.
std::set<std::pair<std::size_t, std::size_t>> boundary_edges(const UvMesh& m) {
  std::map<std::pair<std::size_t, std::size_t>, int> uses;
  for (const Tri& t : m.second)
    for (int k = 0; k < 3; ++k) ++uses[{std::min(t[k], t[(k + 1) % 3]), std::max(t[k], t[(k + 1) % 3])}];
  std::set<std::pair<std::size_t, std::size_t>> out;
  for (const auto& [e, n] : uses)
    if (n == 1) out.insert(e);
  return out;
}

// A regular hexagon of radius r around an interior vertex 0 at `centre`.
UvMesh hexagon_fan(double r, Uv centre = {0, 0}) {
  UvMesh m;
  m.first.push_back(centre);
  for (int k = 0; k < 6; ++k) m.first.push_back({r * std::cos(k * M_PI / 3.0), r * std::sin(k * M_PI / 3.0)});
  for (std::size_t i = 1; i <= 6; ++i) m.second.push_back({0, i, i % 6 + 1});
  return m;
}

}  // namespace

TEST(MeshAdaptDriver, SquareMeshedToATargetSize) {
  // The unit square with its sides sampled at the target size, as a caller
  // hands in a discretized outer wire.
  const double h = 0.1;
  std::vector<Uv> boundary;
  for (const auto& [from, to] : {std::pair<Uv, Uv>{{0, 0}, {1, 0}}, {{1, 0}, {1, 1}}, {{1, 1}, {0, 1}}, {{0, 1}, {0, 0}}})
    for (int k = 0; k < 10; ++k)
      boundary.push_back({from[0] + (to[0] - from[0]) * k / 10.0, from[1] + (to[1] - from[1]) * k / 10.0});
  const SizeField sf = uniform_field(h);
  const UvMesh m = mesh_face_meshadapt(boundary, sf);
  expect_valid_mesh(m, "square");
  // The boundary points stay first and in order; boundary edges are never split.
  ASSERT_GE(m.first.size(), boundary.size());
  EXPECT_EQ(std::vector<Uv>(m.first.begin(), m.first.begin() + 40), boundary);
  std::set<std::pair<std::size_t, std::size_t>> sides;
  for (std::size_t i = 0; i < 40; ++i) sides.insert({std::min(i, (i + 1) % 40), std::max(i, (i + 1) % 40)});
  const auto outer = boundary_edges(m);
  EXPECT_EQ(outer, sides);
  EXPECT_NEAR(total_area(m), 1.0, 1e-12);
  EXPECT_GT(m.first.size(), 100u);
  for (const Uv& p : m.first) {
    EXPECT_GE(p[0], 0.0);
    EXPECT_LE(p[0], 1.0);
    EXPECT_GE(p[1], 0.0);
    EXPECT_LE(p[1], 1.0);
  }
  // Every interior edge ends up about as long as asked: between the final
  // collapse threshold and a little over the split ratio (a corner's
  // diagonal, whose split point would sit too close to the corner, stays).
  for (const Tri& t : m.second)
    for (int k = 0; k < 3; ++k) {
      const std::size_t a = t[k], b = t[(k + 1) % 3];
      if (outer.count({std::min(a, b), std::max(a, b)})) continue;
      const double ratio = std::hypot(m.first[b][0] - m.first[a][0], m.first[b][1] - m.first[a][1]) / h;
      EXPECT_GE(ratio, 0.45);
      EXPECT_LE(ratio, 1.5);
    }
  // The same input gives the same mesh.
  EXPECT_EQ(mesh_face_meshadapt(boundary, sf), m);
}

TEST(MeshAdaptDriver, NothingToAdapt) {
  // A target larger than the square: no edge is long enough to split, the
  // diagonal joins two boundary vertices, and its swap gains nothing.
  EXPECT_EQ(mesh_face_meshadapt(kSquare, uniform_field(5.0)), build_initial_cdt(kSquare));
  // No step at all: only the clean-up of poor triangles, and there are none.
  MeshAdaptConfig none;
  none.max_iterations = 0;
  EXPECT_EQ(mesh_face_meshadapt(kSquare, uniform_field(0.05), none), build_initial_cdt(kSquare));
}

TEST(MeshAdaptDriver, StepThresholdsAreStrict) {
  // A quad whose diagonal (0, 0)-(7, 0) is its only interior edge (swapping
  // it would make two obtuse triangles), and a
  // hexagon fan whose spokes have length 7 (the ring is its boundary).
  const UvMesh quad{{{0, 0}, {7, 0}, {3.5, 6}, {3.5, -6}}, {{0, 1, 2}, {1, 0, 3}}};
  const UvMesh fan = hexagon_fan(7.0);
  struct Case {
    const char* what;
    const UvMesh* mesh;
    double h;
    bool changed;
    std::size_t triangles;
  };
  const Case cases[] = {
      {"ratio exactly at the split ratio", &quad, 5.0, false, 2},
      {"ratio just above the split ratio", &quad, 4.99, true, 4},
      {"ratio exactly at the collapse ratio", &fan, 10.0, false, 6},
      {"ratio just below the collapse ratio", &fan, 10.01, true, 4},
  };
  for (const Case& c : cases) {
    const StepResult r = meshadapt_face_step(c.mesh->first, c.mesh->second, uniform_field(c.h), MeshAdaptConfig{});
    EXPECT_EQ(r.changed, c.changed) << c.what;
    EXPECT_EQ(r.triangles.size(), c.triangles) << c.what;
    expect_valid_mesh({r.vertices, r.triangles}, c.what);
  }
  // Only the two ratios of the settings are read by a step.
  MeshAdaptConfig capped;
  capped.max_iterations = 0;
  const StepResult a = meshadapt_face_step(quad.first, quad.second, uniform_field(4.99), capped);
  EXPECT_TRUE(a.changed);
  EXPECT_EQ(a.triangles.size(), 4u);
}

TEST(MeshAdaptDriver, SmoothingAloneIsNoChange) {
  // An off-centre interior vertex in a fan of target-length spokes: the step
  // moves it but splits, collapses and swaps nothing.
  const UvMesh fan = hexagon_fan(1.0, {0.05, 0.03});
  const StepResult r = meshadapt_face_step(fan.first, fan.second, uniform_field(1.0), MeshAdaptConfig{});
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(r.triangles, fan.second);
  EXPECT_NE(r.vertices[0], fan.first[0]);
  EXPECT_LT(std::hypot(r.vertices[0][0], r.vertices[0][1]), std::hypot(0.05, 0.03));
}

TEST(MeshAdaptDriver, ParallelResultsInInputOrder) {
  const std::vector<Uv> l_shape = {{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}};
  std::vector<FaceJob> jobs;
  jobs.emplace_back(kSquare, uniform_field(0.2));
  jobs.emplace_back(l_shape, uniform_field(0.3, 4.0, 0.0, 1.0));
  jobs.emplace_back(std::vector<Uv>{{0, 0}, {1, 1}}, uniform_field(0.2));
  jobs.emplace_back(kSquare, uniform_field(5.0));
  MeshAdaptConfig cfg;
  cfg.max_iterations = 3;
  const std::vector<UvMesh> out = mesh_faces_meshadapt_parallel(jobs, cfg);
  ASSERT_EQ(out.size(), jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i)
    EXPECT_EQ(out[i], mesh_face_meshadapt(jobs[i].first, jobs[i].second, cfg)) << i;
  // Without settings the defaults apply.
  EXPECT_EQ(mesh_faces_meshadapt_parallel(jobs)[1], mesh_face_meshadapt(l_shape, jobs[1].second));
  EXPECT_TRUE(mesh_faces_meshadapt_parallel({}).empty());
}

TEST(MeshAdaptDriver, CleanupSwapsPoorTrianglesEvenWithoutSteps) {
  // A thin rhombus: the Delaunay diagonal is the short one, (0)-(2), but in a
  // metric that stretches u eighty times its two triangles are poor and the
  // long diagonal (1)-(3) makes far better ones.
  const std::vector<Uv> rhombus = {{0, 0}, {0.1, -1}, {0.2, 0}, {0.1, 1}};
  const SizeField stretched = uniform_field(100.0, 6400.0, 0.0, 1.0);
  const UvMesh initial = build_initial_cdt(rhombus);
  ASSERT_EQ(boundary_edges(initial).size(), 4u);
  auto uses_edge = [](const UvMesh& m, std::size_t a, std::size_t b) {
    for (const Tri& t : m.second)
      for (int k = 0; k < 3; ++k)
        if (std::min(t[k], t[(k + 1) % 3]) == a && std::max(t[k], t[(k + 1) % 3]) == b) return true;
    return false;
  };
  ASSERT_TRUE(uses_edge(initial, 0, 2));
  MeshAdaptConfig none;
  none.max_iterations = 0;
  const UvMesh m = mesh_face_meshadapt(rhombus, stretched, none);
  expect_valid_mesh(m, "rhombus");
  EXPECT_EQ(m.first, rhombus);
  EXPECT_TRUE(uses_edge(m, 1, 3));
  EXPECT_FALSE(uses_edge(m, 0, 2));
  // In the identity metric the short diagonal is the better one: nothing moves.
  EXPECT_EQ(mesh_face_meshadapt(rhombus, uniform_field(100.0), none), initial);
}

TEST(MeshAdaptDriver, FinalSweepOnlyAfterEveryPermittedStepChanged) {
  // Two separate pieces in the unit field. A kite whose diagonal (ratio 2)
  // is split by the first step, after which nothing is left to do, so the
  // first step changes the mesh and any later one does not; and a hexagon
  // fan whose spokes are too short for the final sweep's fixed threshold of
  // 0.45 but not for the configured collapse ratio of 0.1, so only a final
  // sweep removes the fan's centre (its six triangles become four).
  auto fan_triangles = [](double spoke, std::size_t max_iterations) {
    UvMesh m = hexagon_fan(spoke);
    const std::size_t kite = m.first.size();
    for (const Uv& p : std::vector<Uv>{{4, 0}, {6, 0}, {5, 1}, {5, -1}}) m.first.push_back(p);
    m.second.push_back({kite, kite + 1, kite + 2});
    m.second.push_back({kite + 1, kite, kite + 3});
    bds::BDSMesh mesh = bds::BDSMesh::from_triangles(m.first, m.second);
    MeshAdaptConfig cfg;
    cfg.max_iterations = max_iterations;
    cfg.collapse_ratio = 0.1;
    driver::meshadapt(mesh, uniform_field(1.0), cfg);
    const auto [uv, tris] = mesh.to_triangles();
    expect_valid_mesh({uv, tris}, "fan and kite");
    std::size_t n = 0;
    for (const Tri& t : tris) n += uv[t[0]][0] < 1.0;
    return n;
  };
  struct Case {
    const char* what;
    double spoke;
    std::size_t max_iterations, fan_triangles;
  };
  const Case cases[] = {
      {"no step at all", 0.3, 0, 6},
      {"the only permitted step changed: final sweep", 0.3, 1, 4},
      {"just under the final threshold", 0.44, 1, 4},
      {"just over the final threshold", 0.46, 1, 6},
      {"the second step changed nothing: no final sweep", 0.3, 2, 6},
  };
  for (const Case& c : cases) EXPECT_EQ(fan_triangles(c.spoke, c.max_iterations), c.fan_triangles) << c.what;
}

TEST(MeshAdaptDriver, CollapsePassTakesTheShortestEdgeAndRemovesItsFreeEnd) {
  // A unit hexagon fan whose centre is pulled 0.3 towards ring vertex 3: the
  // spokes to 3, to 2 and 4, to 1 and 5 and to 6 are ever longer, and every
  // one is short enough for the threshold. The shortest goes first and takes
  // the centre with it (the spoke to 3 is listed through its half-edge that
  // leaves the ring vertex, so the removed end is its destination); that
  // replaces every face of the fan, so nothing else is tried.
  UvMesh fan = hexagon_fan(1.0, {0.3 * std::cos(2 * M_PI / 3), 0.3 * std::sin(2 * M_PI / 3)});
  bds::BDSMesh mesh = bds::BDSMesh::from_triangles(fan.first, fan.second);
  PassFlags flags;
  EXPECT_TRUE(collapse_pass(mesh, uniform_field(1.0), flags, 10.0));
  const auto [uv, tris] = mesh.to_triangles();
  expect_valid_mesh({uv, tris}, "fan");
  EXPECT_EQ(uv, std::vector<Uv>(fan.first.begin() + 1, fan.first.end()));
  ASSERT_EQ(tris.size(), 4u);
  for (const Tri& t : tris) EXPECT_TRUE(t[0] == 2 || t[1] == 2 || t[2] == 2);  // ring vertex 3
}

namespace {

// The equilateral triangle (0, 0), (1, 0), (1/2, sqrt(3)/2) cut into three by
// an interior vertex 0 at `centre`. Every spoke's swap is refused (the
// corners across it are already joined by a side), so the clean-up rounds
// can only move the centre.
UvMesh triangle_fan(Uv centre) {
  return {{centre, {0, 0}, {1, 0}, {0.5, std::sqrt(3.0) / 2.0}}, {{1, 2, 0}, {2, 3, 0}, {3, 1, 0}}};
}

// The centre after adapting with no step at all: only the clean-up.
Uv cleaned_centre(Uv centre, const SizeField& field) {
  const UvMesh fan = triangle_fan(centre);
  bds::BDSMesh mesh = bds::BDSMesh::from_triangles(fan.first, fan.second);
  MeshAdaptConfig none;
  none.max_iterations = 0;
  driver::meshadapt(mesh, field, none);
  EXPECT_EQ(mesh.faces.size(), 3u);  // no swap
  return mesh.vertices[0].uv;
}

}  // namespace

TEST(MeshAdaptDriver, CleanupTreatsTrianglesBelowQualityOneFifth) {
  // The centre close above the side (0, 0)-(1, 0) makes the face on that
  // side thin; the other two are fine. Just under quality 0.2 the clean-up
  // moves the centre, just over it there is nothing to clean.
  const SizeField id = uniform_field(1.0);
  for (const auto& [height, poor] : {std::pair{0.085, true}, std::pair{0.09, false}}) {
    const UvMesh fan = triangle_fan({0.5, height});
    const auto mesh = bds::BDSMesh::from_triangles(fan.first, fan.second);
    ASSERT_EQ(ops::triangle_quality(mesh.vertices, 1, 2, 0, id) < 0.2, poor) << height;
    ASSERT_GT(ops::triangle_quality(mesh.vertices, 2, 3, 0, id), 0.2);
    ASSERT_GT(ops::triangle_quality(mesh.vertices, 3, 1, 0, id), 0.2);
    const Uv after = cleaned_centre({0.5, height}, id);
    if (poor)
      EXPECT_GT(after[1], height);
    else
      EXPECT_EQ(after, (Uv{0.5, height}));
  }
}

TEST(MeshAdaptDriver, CleanupStopsAfterFiveRounds) {
  // In a metric that shrinks u a hundred times all three faces stay poor
  // while the centre creeps up, and each metric move still gains, so only
  // the round cap ends the clean-up: five rounds, each smoothing the centre
  // once for every poor face it is a corner of.
  const SizeField stretched = uniform_field(1.0, 1e-4, 0.0, 1.0);
  const Uv start = {0.3, 0.2};
  const UvMesh fan = triangle_fan(start);
  bds::BDSMesh replay = bds::BDSMesh::from_triangles(fan.first, fan.second);
  for (int round = 0; round < 5; ++round)
    for (const Tri& t : fan.second) {
      ASSERT_LT(ops::triangle_quality(replay.vertices, t[0], t[1], t[2], stretched), 0.2);
      ASSERT_TRUE(ops::smooth_vertex_metric(replay, 0, stretched));
    }
  const Uv five_rounds = replay.vertices[0].uv;
  EXPECT_EQ(cleaned_centre(start, stretched), five_rounds);
  // A sixth round would still have moved it.
  ASSERT_LT(ops::triangle_quality(replay.vertices, 1, 2, 0, stretched), 0.2);
  EXPECT_TRUE(ops::smooth_vertex_metric(replay, 0, stretched));
  EXPECT_NE(replay.vertices[0].uv, five_rounds);
}

TEST(MeshAdaptDriver, CleanupMakesOnlyMetricMoves) {
  // In a metric that stretches u a hundred times the centre straight above
  // the middle of the bottom side sits where a metric move gains nothing,
  // while the plain move to the corners' mean would be allowed. The clean-up
  // has no plain fallback, so the centre stays although its faces are poor.
  const SizeField stretched = uniform_field(1.0, 1e4, 0.0, 1.0);
  const Uv start = {0.5, 0.1};
  const UvMesh fan = triangle_fan(start);
  const bds::BDSMesh mesh = bds::BDSMesh::from_triangles(fan.first, fan.second);
  ASSERT_LT(ops::triangle_quality(mesh.vertices, 1, 2, 0, stretched), 0.2);
  bds::BDSMesh metric_move = mesh, plain_move = mesh;
  ASSERT_FALSE(ops::smooth_vertex_metric(metric_move, 0, stretched));
  ASSERT_TRUE(ops::smooth_vertex(plain_move, 0));
  ASSERT_NE(plain_move.vertices[0].uv, start);
  EXPECT_EQ(cleaned_centre(start, stretched), start);
}

TEST(MeshAdaptDriver, SmoothingSweepsGoUpTheVertexIndices) {
  // Two neighbouring hexagon fans of the unit triangular lattice whose
  // centres 0 and 1 sit off their lattice points: a step in the unit field
  // splits, swaps and collapses nothing and only smooths, four sweeps, each
  // moving 0 before 1.
  const double s = std::sqrt(3.0) / 2.0;
  const std::vector<Uv> uv = {{0.1, 0.05}, {1.08, -0.06}, {2, 0},  {1.5, s},   {0.5, s},
                              {-0.5, s},   {-1, 0},       {-0.5, -s}, {0.5, -s}, {1.5, -s}};
  const std::vector<Tri> tris = {{1, 2, 3}, {1, 3, 4}, {0, 1, 4}, {0, 4, 5}, {0, 5, 6},
                                 {0, 6, 7}, {0, 7, 8}, {0, 8, 1}, {1, 8, 9}, {1, 9, 2}};
  const SizeField field = uniform_field(1.0);
  const StepResult r = meshadapt_face_step(uv, tris, field, MeshAdaptConfig{});
  ASSERT_FALSE(r.changed);
  ASSERT_EQ(r.triangles, tris);
  auto replay = [&](std::vector<std::size_t> order) {
    bds::BDSMesh m = bds::BDSMesh::from_triangles(uv, tris);
    for (int sweep = 0; sweep < 4; ++sweep)
      for (std::size_t v : order)
        if (!ops::smooth_vertex_metric(m, v, field)) ops::smooth_vertex(m, v);
    return std::vector<Uv>{m.vertices[0].uv, m.vertices[1].uv};
  };
  const std::vector<Uv> moved = {r.vertices[0], r.vertices[1]};
  EXPECT_EQ(moved, replay({0, 1}));
  EXPECT_NE(moved, replay({1, 0}));
}

// Steps that keep changing the mesh without bringing it closer to the field
// end the adaptation as the step cap would, final sweep included. An L-shaped
// face under a coarse field that grows along u swaps its four triangles back
// and forth for ever: the third step brings back the first step's mesh, so
// any cap from 3 up gives what the cap 3 gives. The unit square under a
// uniform size 0.05 never repeats itself exactly (smoothing moves it), but
// after its first growth the share of edges out of range stops falling;
// there the run ends within a few dozen steps whatever the cap.
TEST(MeshAdaptDriver, EndlessAdaptationStopsWhenItStalls) {
  auto run = [](const std::vector<Uv>& boundary, const SizeField& field, std::size_t cap) {
    MeshAdaptConfig cfg;
    cfg.max_iterations = cap;
    return mesh_face_meshadapt(boundary, field, cfg);
  };
  SizeField grows;
  grows.nu = grows.nv = 3;
  grows.u_min = grows.v_min = 0.0;
  grows.u_max = grows.v_max = 1.0;
  grows.target_h = {0.4, 0.4 * (1 + 1.0 / 3), 0.4 * (1 + 2.0 / 3), 0.4, 0.4 * (1 + 1.0 / 3),
                    0.4 * (1 + 2.0 / 3), 0.4, 0.4 * (1 + 1.0 / 3), 0.4 * (1 + 2.0 / 3)};
  grows.metric_e.assign(9, 1.0);
  grows.metric_f.assign(9, 0.0);
  grows.metric_g.assign(9, 1.0);
  const std::vector<Uv> ell = {{0, 0}, {1, 0}, {1, 0.4}, {0.4, 0.4}, {0.4, 1}, {0, 1}};
  {
    // The cycle itself, step by step.
    const UvMesh init = meshadapt_init(ell, grows);
    const StepResult s1 = meshadapt_face_step(init.first, init.second, grows, MeshAdaptConfig{});
    const StepResult s2 = meshadapt_face_step(s1.vertices, s1.triangles, grows, MeshAdaptConfig{});
    const StepResult s3 = meshadapt_face_step(s2.vertices, s2.triangles, grows, MeshAdaptConfig{});
    EXPECT_TRUE(s1.changed && s2.changed && s3.changed);
    EXPECT_NE(s2.triangles, s1.triangles);
    EXPECT_EQ(s3.vertices, s1.vertices);
    EXPECT_EQ(s3.triangles, s1.triangles);
  }
  const UvMesh three = run(ell, grows, 3);
  expect_valid_mesh(three, "L");
  for (std::size_t cap : {std::size_t{4}, std::size_t{50}, std::numeric_limits<std::size_t>::max()})
    EXPECT_EQ(run(ell, grows, cap), three) << cap;

  const SizeField fine = uniform_field(0.05);
  const UvMesh endless = run(kSquare, fine, std::numeric_limits<std::size_t>::max());
  expect_valid_mesh(endless, "square");
  EXPECT_NEAR(total_area(endless), 1.0, 1e-12);
  EXPECT_GT(endless.second.size(), 600u);
  EXPECT_EQ(run(kSquare, fine, 1000), endless);
}
