#include "meshadapt/metric.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/fail.hpp"
#include "meshadapt/bds.hpp"
#include "field_fixture.hpp"

using namespace tarnwick;
using namespace tarnwick::meshadapt;
using size_field::SizeField;
using fixtures::uniform_field;

namespace {

// E = G = 1 + u over [0, 1] (linear in u, the same along v), F = 0.
SizeField growing_field() {
  SizeField s = uniform_field(1.0);
  s.u_min = s.v_min = 0.0;
  s.u_max = s.v_max = 1.0;
  s.metric_e = {1.0, 2.0, 1.0, 2.0};
  s.metric_g = s.metric_e;
  return s;
}

// A fan: vertex 0 at `centre`, vertices 1..n the ring in counter-clockwise
// order, triangles (0, i, i+1) closing back to 1.
bds::BDSMesh fan(Uv centre, const std::vector<Uv>& ring) {
  std::vector<Uv> uv{centre};
  uv.insert(uv.end(), ring.begin(), ring.end());
  std::vector<Tri> tris;
  const std::size_t n = ring.size();
  for (std::size_t i = 1; i <= n; ++i) tris.push_back({0, i, i % n + 1});
  return bds::BDSMesh::from_triangles(uv, tris);
}

std::vector<Uv> hexagon(double r) {
  std::vector<Uv> ring;
  for (int k = 0; k < 6; ++k) ring.push_back({r * std::cos(k * M_PI / 3.0), r * std::sin(k * M_PI / 3.0)});
  return ring;
}

// A ring with a notch at (0, -0.3): the plain mean of the ring, and the
// metric half step from (0, -0.6), both land above the notch and would turn
// the faces next to it clockwise.
const std::vector<Uv> kNotchedRing = {{-1, -1}, {1, -1}, {1, 1}, {0, -0.3}, {-1, 1}};

}  // namespace

TEST(MeshAdaptMetric, ArcLengthSimpson) {
  const SizeField id = uniform_field(1.0);
  const SizeField aniso = uniform_field(1.0, 4.0, 0.0, 9.0);
  const SizeField grow = growing_field();
  // Exact length of the first t of the segment (0, 0.5) -> (1, 0.5) when
  // E = 1 + u: the integral of sqrt(1 + s) over [0, t].
  auto grow_len = [](double t) { return 2.0 / 3.0 * (std::pow(1.0 + t, 1.5) - 1.0); };
  struct Case {
    const char* what;
    const SizeField* field;
    Uv p0, p1;
    double t, expected, tol;
  };
  const Case cases[] = {
      {"identity, whole", &id, {0, 0}, {3, 4}, 1.0, 5.0, 1e-12},
      {"identity, half", &id, {0, 0}, {3, 4}, 0.5, 2.5, 1e-12},
      {"identity, t = 0", &id, {1, 1}, {3, 4}, 0.0, 0.0, 0.0},
      {"constant anisotropic", &aniso, {0, 0}, {1, 1}, 1.0, std::sqrt(13.0), 1e-12},
      {"zero-length segment", &id, {2, 2}, {2, 2}, 1.0, 0.0, 0.0},
      {"growing metric, whole", &grow, {0, 0.5}, {1, 0.5}, 1.0, grow_len(1.0), 1e-6},
      // The first half of the segment, not half of its length: the metric is
      // smaller there.
      {"growing metric, first half", &grow, {0, 0.5}, {1, 0.5}, 0.5, grow_len(0.5), 1e-6},
      {"growing metric, backwards", &grow, {1, 0.5}, {0, 0.5}, 1.0, grow_len(1.0), 1e-6},
  };
  for (const Case& c : cases) {
    const double got = ops::arc_length_simpson(*c.field, c.p0, c.p1, c.t);
    EXPECT_NEAR(got, c.expected, c.tol) << c.what;
  }
  EXPECT_LT(ops::arc_length_simpson(grow, {0, 0.5}, {1, 0.5}, 0.5),
            0.5 * ops::arc_length_simpson(grow, {0, 0.5}, {1, 0.5}, 1.0) - 0.02);
}

TEST(MeshAdaptMetric, TriangleQuality) {
  const SizeField id = uniform_field(1.0);
  const SizeField stretched = uniform_field(1.0, 100.0, 0.0, 1.0);
  const SizeField singular = uniform_field(1.0, 1.0, 1.0, 1.0);  // E G - F^2 = 0
  const SizeField indefinite = uniform_field(1.0, 1.0, 2.0, 1.0);  // E G - F^2 < 0
  // Centre node much heavier than the rest: the metric at the centroid of a
  // big triangle exceeds the one at its side midpoints, so the uncapped
  // ratio goes past 1.
  SizeField peaked = uniform_field(1.0);
  peaked.nu = peaked.nv = 3;
  peaked.u_min = peaked.v_min = 0.0;
  peaked.u_max = peaked.v_max = 2.0;
  peaked.target_h.assign(9, 1.0);
  peaked.metric_e.assign(9, 1.0);
  peaked.metric_f.assign(9, 0.0);
  peaked.metric_e[4] = 100.0;
  peaked.metric_g = peaked.metric_e;

  const double h = std::sqrt(3.0) / 2.0;
  struct Case {
    const char* what;
    const SizeField* field;
    std::vector<Uv> pts;  // a, b, c
    double expected, tol;
  };
  const Case cases[] = {
      {"equilateral", &id, {{0, 0}, {1, 0}, {0.5, h}}, 1.0, 1e-12},
      {"equilateral, clockwise", &id, {{0, 0}, {0.5, h}, {1, 0}}, 1.0, 1e-12},
      {"right isosceles", &id, {{0, 0}, {1, 0}, {0, 1}}, std::sqrt(3.0) / 2.0, 1e-12},
      {"collinear", &id, {{0, 0}, {1, 0}, {2, 0}}, 0.0, 0.0},
      {"all corners equal", &id, {{1, 1}, {1, 1}, {1, 1}}, 0.0, 0.0},
      {"singular metric", &singular, {{0, 0}, {1, 0}, {0.5, h}}, 0.0, 0.0},
      {"indefinite metric", &indefinite, {{0, 0}, {1, 0}, {0.5, h}}, 0.0, 0.0},
      // A NaN corner makes the ratio NaN, which counts as perfect.
      {"NaN corner", &id, {{0, 0}, {1, 0}, {std::nan(""), h}}, 1.0, 0.0},
      // Equilateral in the metric: u is ten times longer than v.
      {"equilateral in a stretched metric", &stretched, {{0, 0}, {0.1, 0}, {0.05, h}}, 1.0, 1e-12},
      {"equilateral in uv, stretched metric", &stretched, {{0, 0}, {1, 0}, {0.5, h}}, 0.5 * h * 10.0 * 4.0 * std::sqrt(3.0) / (100.0 + 2.0 * 25.75), 1e-12},
      {"capped at 1", &peaked, {{0, 0}, {2, 0}, {1, 2}}, 1.0, 0.0},
  };
  for (const Case& c : cases) {
    auto mesh = bds::BDSMesh::from_triangles(c.pts, {});
    const double q = ops::triangle_quality(mesh.vertices, 0, 1, 2, c.field[0]);
    EXPECT_NEAR(q, c.expected, c.tol) << c.what;
    EXPECT_GE(q, 0.0) << c.what;
    EXPECT_LE(q, 1.0) << c.what;
  }
}

TEST(MeshAdaptMetric, TriangleQualityIndexOutOfRange) {
  const SizeField id = uniform_field(1.0);
  const std::vector<Uv> pts = {{0, 0}, {1, 0}, {0, 1}};
  auto mesh = bds::BDSMesh::from_triangles(pts, {});
  EXPECT_THROW(ops::triangle_quality(mesh.vertices, 0, 1, 3, id), InternalFailure);
  EXPECT_THROW(ops::triangle_quality(mesh.vertices, 7, 1, 2, id), InternalFailure);
}

TEST(MeshAdaptMetric, PlainSmoothingMovesToNeighbourMean) {
  auto mesh = fan({0.3, -0.2}, hexagon(1.0));
  for (std::size_t i = 1; i <= 6; ++i) mesh.vertices[i].xyz[2] = static_cast<double>(i);
  mesh.vertices[0].xyz[2] = -5.0;
  ASSERT_TRUE(ops::smooth_vertex(mesh, 0));
  EXPECT_NEAR(mesh.vertices[0].uv[0], 0.0, 1e-15);
  EXPECT_NEAR(mesh.vertices[0].uv[1], 0.0, 1e-15);
  // All three of xyz go to the neighbours' mean, z included.
  EXPECT_NEAR(mesh.vertices[0].xyz[0], 0.0, 1e-15);
  EXPECT_NEAR(mesh.vertices[0].xyz[1], 0.0, 1e-15);
  EXPECT_DOUBLE_EQ(mesh.vertices[0].xyz[2], 3.5);
}

TEST(MeshAdaptMetric, MetricSmoothingTakesHalfAStep) {
  // Identity metric: the weights are the Euclidean distances to the
  // neighbours.
  const SizeField id = uniform_field(1.0);
  const Uv p{0.3, -0.2};
  const std::vector<Uv> ring = hexagon(1.0);
  auto mesh = fan(p, ring);
  mesh.vertices[0].xyz = {10.0, 20.0, 30.0};
  double w = 0.0, tu = 0.0, tv = 0.0;
  for (const Uv& q : ring) {
    const double d = std::hypot(q[0] - p[0], q[1] - p[1]);
    w += d;
    tu += d * q[0];
    tv += d * q[1];
  }
  const double du = (tu / w - p[0]) * 0.5, dv = (tv / w - p[1]) * 0.5;
  ASSERT_TRUE(ops::smooth_vertex_metric(mesh, 0, id));
  EXPECT_NEAR(mesh.vertices[0].uv[0], p[0] + du, 1e-14);
  EXPECT_NEAR(mesh.vertices[0].uv[1], p[1] + dv, 1e-14);
  // xyz follows the uv displacement in x and y; z stays.
  EXPECT_NEAR(mesh.vertices[0].xyz[0], 10.0 + du, 1e-13);
  EXPECT_NEAR(mesh.vertices[0].xyz[1], 20.0 + dv, 1e-13);
  EXPECT_EQ(mesh.vertices[0].xyz[2], 30.0);
}

TEST(MeshAdaptMetric, MetricSmoothingFollowsTheMetric) {
  // A metric ten times longer along u than v pulls the vertex mostly along u
  // (the far neighbours along u weigh more), not only towards the plain mean.
  const SizeField stretched = uniform_field(1.0, 100.0, 0.0, 1.0);
  auto mesh = fan({0.4, 0.4}, hexagon(1.0));
  ASSERT_TRUE(ops::smooth_vertex_metric(mesh, 0, stretched));
  const Uv moved = mesh.vertices[0].uv;
  EXPECT_LT(moved[0], 0.4);
  // The energy it minimises went down.
  auto energy = [&](Uv p) {
    double e = 0.0;
    for (const Uv& q : hexagon(1.0)) {
      const double du = q[0] - p[0], dv = q[1] - p[1];
      e += 100.0 * du * du + dv * dv;
    }
    return e;
  };
  EXPECT_LT(energy(moved), energy({0.4, 0.4}));
}

TEST(MeshAdaptMetric, RefusalsLeaveTheVertexUntouched) {
  const SizeField id = uniform_field(1.0);
  struct Case {
    const char* what;
    Uv centre;
    std::vector<Uv> ring;
    std::size_t v;
    bool plain_moves;  // what smooth_vertex does (the metric move refuses in every case)
  };
  const Case cases[] = {
      // Both targets lie above the notch: a face would turn clockwise.
      {"fold", {0, -0.6}, kNotchedRing, 0, false},
      // At the weighted mean already: the energy cannot strictly drop, while
      // the plain move (to the same place) has nothing to refuse.
      {"already at the mean", {0, 0}, hexagon(1.0), 0, true},
      {"boundary vertex", {0, 0}, hexagon(1.0), 2, false},
  };
  for (const Case& c : cases) {
    for (int metric = 0; metric < 2; ++metric) {
      auto mesh = fan(c.centre, c.ring);
      for (auto& vx : mesh.vertices) vx.xyz = {vx.uv[0] + 1.0, vx.uv[1] - 2.0, 7.0};
      const auto before = mesh.vertices[c.v];
      const bool moved = metric ? ops::smooth_vertex_metric(mesh, c.v, id) : ops::smooth_vertex(mesh, c.v);
      const auto after = mesh.vertices[c.v];
      if (!metric && c.plain_moves) {
        EXPECT_TRUE(moved) << c.what;
        continue;
      }
      EXPECT_FALSE(moved) << c.what << (metric ? " (metric)" : " (plain)");
      EXPECT_EQ(after.uv, before.uv) << c.what;
      EXPECT_EQ(after.xyz, before.xyz) << c.what;
    }
  }
}

TEST(MeshAdaptMetric, DetachedAndMissingVertices) {
  const SizeField id = uniform_field(1.0);
  // Vertex 3 is used by no triangle: it has no outgoing half-edge.
  const std::vector<Uv> pts = {{0, 0}, {1, 0}, {0, 1}, {0.2, 0.2}};
  const std::vector<Tri> tris = {{0, 1, 2}};
  auto mesh = bds::BDSMesh::from_triangles(pts, tris);
  EXPECT_FALSE(ops::smooth_vertex(mesh, 3));
  EXPECT_FALSE(ops::smooth_vertex_metric(mesh, 3, id));
  EXPECT_EQ(mesh.vertices[3].uv, (Uv{0.2, 0.2}));
  EXPECT_THROW(ops::smooth_vertex(mesh, 4), InternalFailure);
  EXPECT_THROW(ops::smooth_vertex_metric(mesh, 99, id), InternalFailure);
}

TEST(MeshAdaptMetric, ReadsTheMetricExactlyAsTheFieldLookUp) {
  // The measures read E, F and G through one shared grid location; the
  // values must be bit for bit those of SizeField::interp, on and off the
  // box, so that a segment's length does not depend on how it is measured.
  SizeField s;
  s.nu = 4;
  s.nv = 3;
  s.u_min = -0.5;
  s.u_max = 1.25;
  s.v_min = 0.25;
  s.v_max = 2.0;
  s.target_h.assign(12, 1.0);
  for (int i = 0; i < 12; ++i) {
    s.metric_e.push_back(1.0 + 0.37 * ((i * 5) % 7));
    s.metric_f.push_back(0.11 * ((i * 3) % 5) - 0.2);
    s.metric_g.push_back(0.5 + 0.29 * ((i * 7) % 11));
  }
  const std::vector<std::pair<Uv, Uv>> segments = {
      {{0.1, 0.3}, {0.9, 1.7}}, {{-2.0, 0.5}, {3.0, 2.5}}, {{0.3337, 1.1}, {0.3337, 1.9}}, {{1.25, 2.0}, {-0.5, 0.25}}};
  for (const auto& [p0, p1] : segments) {
    for (const double t : {1.0, 0.5, 0.3}) {
      const double du = p1[0] - p0[0], dv = p1[1] - p0[1], h = t * 0.125;
      auto value = [&](double x) {
        const double u = p0[0] + x * du, v = p0[1] + x * dv;
        const double e = s.interp(s.metric_e, u, v), f = s.interp(s.metric_f, u, v), g = s.interp(s.metric_g, u, v);
        const double q = e * du * du + 2.0 * f * du * dv + g * dv * dv;
        return q > 0.0 ? std::sqrt(q) : 0.0;
      };
      double sum = value(t) + value(0.0);
      for (int k = 1; k <= 7; ++k) sum += value(k * h) * (k % 2 ? 4.0 : 2.0);
      EXPECT_EQ(ops::arc_length_simpson(s, p0, p1, t), h * sum / 3.0);
    }
  }
  // An array shorter than the grid is an internal failure, as in the field.
  SizeField short_g = s;
  short_g.metric_g.resize(5);
  EXPECT_THROW(ops::arc_length_simpson(short_g, {0, 0.3}, {1, 1.9}, 1.0), InternalFailure);
}
