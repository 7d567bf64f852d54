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

using namespace tarnwick;
using namespace tarnwick::meshadapt;
using namespace tarnwick::meshadapt::driver;
using size_field::SizeField;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

SizeField uniform_field(double h, double e = 1.0, double f = 0.0, double g = 1.0) {
  SizeField s;
  s.nu = s.nv = 2;
  s.u_min = s.v_min = -10.0;
  s.u_max = s.v_max = 10.0;
  s.target_h.assign(4, h);
  s.metric_e.assign(4, e);
  s.metric_f.assign(4, f);
  s.metric_g.assign(4, g);
  return s;
}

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
    auto mesh = bds::BDSMesh::from_triangles({{0, 0}, c.p1, {-1, 2}}, {{0, 1, 2}});
    EXPECT_DOUBLE_EQ(edge_length_ratio(mesh, c.field, 0), c.expected) << c.what;
  }
  auto mesh = bds::BDSMesh::from_triangles({{0, 0}, {1, 0}, {0, 1}}, {{0, 1, 2}});
  EXPECT_THROW(edge_length_ratio(mesh, uniform_field(1.0), 3), InternalFailure);
}
