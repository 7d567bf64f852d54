#include "meshadapt/ops.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "base/fail.hpp"
#include "bds_check.hpp"
#include "field_fixture.hpp"
#include "meshadapt/metric.hpp"

using namespace tarnwick;
using namespace tarnwick::meshadapt;
using namespace tarnwick::meshadapt::ops;
using bds::BDSMesh;
using bds::NONE;
using bds::testing::corners;
using bds::testing::expect_valid;
using bds::testing::image;
using bds::testing::uv_cross;
using bds::testing::vec;
using fixtures::uniform_field;
using V = std::vector<std::size_t>;

namespace {

// The identity metric and unit target size over the box [lo, hi] x [lo, hi].
size_field::SizeField identity_field_over(double lo, double hi) {
  size_field::SizeField s = uniform_field(1.0);
  s.u_min = s.v_min = lo;
  s.u_max = s.v_max = hi;
  return s;
}

BDSMesh mesh_of(const std::vector<Uv>& uv, const std::vector<Tri>& tris) {
  return BDSMesh::from_triangles(uv, tris);
}

// The half-edge origin -> destination; fails the test when there is none in
// a live face.
std::size_t find_he(const BDSMesh& m, std::size_t from, std::size_t to) {
  for (const auto& h : m.half_edges)
    if (h.origin == from && m.destination(h.id) == to && !m.faces[h.face].deleted) return h.id;
  ADD_FAILURE() << "no half-edge " << from << "->" << to;
  return NONE;
}

// Live twinless half-edges; an interior edit keeps their number.
std::size_t open_half_edges(const BDSMesh& m) {
  std::size_t n = 0;
  for (const auto& h : m.half_edges) n += !m.faces[h.face].deleted && h.twin == NONE;
  return n;
}

double live_area(const BDSMesh& m) {
  double s = 0.0;
  for (const auto& f : m.faces) {
    if (f.deleted) continue;
    const Tri c = corners(m, f.id);
    s += uv_cross(m, c[0], c[1], c[2]);
  }
  return s;
}

// a = (-1, 0), b = (1, 0) with c above and d below: F1 = (a, b, c) holds the
// half-edge 0 = a->b, F2 = (b, a, d) its twin.
BDSMesh kite(Uv c = {0, 0.3}, Uv d = {0, -0.3}) {
  return mesh_of({{-1, 0}, {1, 0}, c, d}, {{0, 1, 2}, {1, 0, 3}});
}

// Unit square (0,0) (1,0) (1,1) (0,1) cut by its diagonal 0-2; half-edge 2
// is 2->0, its twin 3 is 0->2.
BDSMesh square() { return mesh_of({{0, 0}, {1, 0}, {1, 1}, {0, 1}}, {{0, 1, 2}, {0, 2, 3}}); }

// Regular hexagon fan around the interior vertex 0.
BDSMesh hexagon_fan() {
  std::vector<Uv> uv = {{0, 0}};
  std::vector<Tri> tris;
  for (int i = 0; i < 6; ++i) {
    const double a = M_PI / 3.0 * i;
    uv.push_back({std::cos(a), std::sin(a)});
    tris.push_back({0, std::size_t(i + 1), std::size_t((i + 1) % 6 + 1)});
  }
  return mesh_of(uv, tris);
}

// A jittered n x n grid of points cut into triangles along alternating
// diagonals; every inner vertex is interior.
BDSMesh jittered_grid(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> jit(-0.2, 0.2);
  std::vector<Uv> uv;
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = 0; i < n; ++i) {
      const bool inner = i > 0 && j > 0 && i + 1 < n && j + 1 < n;
      uv.push_back({double(i) + (inner ? jit(rng) : 0.0), double(j) + (inner ? jit(rng) : 0.0)});
    }
  std::vector<Tri> tris;
  for (std::size_t j = 0; j + 1 < n; ++j)
    for (std::size_t i = 0; i + 1 < n; ++i) {
      const std::size_t p = j * n + i, q = p + 1, r = p + n + 1, s = p + n;
      if ((i + j) % 2 == 0) {
        tris.push_back({p, q, r});
        tris.push_back({p, r, s});
      } else {
        tris.push_back({p, q, s});
        tris.push_back({q, r, s});
      }
    }
  return mesh_of(uv, tris);
}

}  // namespace

// ---------------------------------------------------------------- primitives

TEST(MeshAdaptPrimitives, AddTriangleAppendsAndFillsOnlyMissingHe) {
  BDSMesh m = mesh_of({{0, 0}, {1, 0}, {0, 1}, {1, 1}}, {{0, 1, 2}});
  const auto [f, h] = add_triangle(m, 1, 3, 2);
  EXPECT_EQ(f, 1u);
  EXPECT_EQ(h, (std::array<std::size_t, 3>{3, 4, 5}));
  EXPECT_EQ(m.faces[1].he, 3u);
  EXPECT_EQ(m.half_edges[4].origin, 3u);
  EXPECT_EQ(m.half_edges[4].next, 5u);
  EXPECT_EQ(m.half_edges[4].prev, 3u);
  for (std::size_t k = 3; k < 6; ++k) EXPECT_EQ(m.half_edges[k].twin, NONE);
  EXPECT_EQ(m.vertices[1].he, 1u);  // already set: unchanged
  EXPECT_EQ(m.vertices[3].he, 4u);  // was none
}

TEST(MeshAdaptPrimitives, SoftDeleteUnlinksBothSides) {
  BDSMesh m = square();
  soft_delete_face(m, 1);
  EXPECT_TRUE(m.faces[1].deleted);
  EXPECT_EQ(m.half_edges[2].twin, NONE);
  EXPECT_EQ(m.half_edges[3].twin, NONE);
  EXPECT_EQ(m.vertices[3].he, 5u);  // corners' he untouched
  EXPECT_EQ(m.faces[1].he, 3u);
  EXPECT_EQ(m.half_edges[3].next, 4u);
}

TEST(MeshAdaptPrimitives, FixVertexHePrefersTheLastTwinlessHalfEdge) {
  // Three faces of the fan around 0; 0's outgoing half-edges are 0, 3, 6, of
  // which 0 (0->1) is twinless and 3, 6 have twins.
  BDSMesh m = mesh_of({{0, 0}, {1, 0}, {1, 1}, {0, 1}, {-1, 1}}, {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}});
  struct Case {
    V verts, hes;
    std::size_t want0;
  };
  const Case cases[] = {
      {{0}, {3, 6}, 6},     // only twinned ones: the last
      {{0}, {0, 3, 6}, 0},  // a twinless one wins over later twinned ones
      {{0}, {6, 0, 3}, 0},
      {{0}, {1, 2}, 9},     // none leaves 0: unchanged
      {{}, {3}, 9},         // empty vertex list: nothing
      {{0}, {}, 9},         // empty half-edge list: nothing
  };
  for (const Case& c : cases) {
    m.vertices[0].he = 9;
    fix_vertex_he(m, c.verts, c.hes);
    EXPECT_EQ(m.vertices[0].he, c.want0);
  }
  m.vertices[0].he = 9;
  m.vertices[3].he = 9;
  fix_vertex_he(m, V{3, 0}, V{8, 7, 6, 5});  // 3 leaves by 7 (twinless) and 5
  EXPECT_EQ(m.vertices[0].he, 6u);
  EXPECT_EQ(m.vertices[3].he, 7u);  // 7 = 3->4 is twinless

  // Two triangles meeting only at 0: both of its half-edges are twinless,
  // and the later one in the list wins.
  BDSMesh bowtie = mesh_of({{0, 0}, {1, 0}, {1, 1}, {-1, 0}, {-1, -1}}, {{0, 1, 2}, {0, 3, 4}});
  fix_vertex_he(bowtie, V{0}, V{0, 3});
  EXPECT_EQ(bowtie.vertices[0].he, 3u);
  fix_vertex_he(bowtie, V{0}, V{3, 0});
  EXPECT_EQ(bowtie.vertices[0].he, 0u);
}

TEST(MeshAdaptPrimitives, OutOfRangeIndicesFailBeforeAnyChange) {
  BDSMesh m = square();
  const auto before = image(m);
  EXPECT_THROW(add_triangle(m, 0, 1, 4), InternalFailure);
  EXPECT_THROW(add_triangle(m, NONE, 1, 2), InternalFailure);
  EXPECT_THROW(soft_delete_face(m, 2), InternalFailure);
  EXPECT_THROW(link_twins(m.half_edges, 0, 6), InternalFailure);
  EXPECT_THROW(fix_vertex_he(m, V{4}, V{0}), InternalFailure);
  EXPECT_THROW(fix_vertex_he(m, V{0}, V{0, 6}), InternalFailure);
  const auto field = uniform_field(1.0);
  EXPECT_THROW((void)split_edge_metric(m, 6, field), InternalFailure);
  EXPECT_THROW((void)collapse_edge(m, NONE, 0), InternalFailure);
  EXPECT_THROW((void)swap_edge_with_sf(m, 6, field), InternalFailure);
  EXPECT_EQ(image(m), before);
}

// ------------------------------------------------------------------- refusals

// Every operator refuses a boundary half-edge and a half-edge of a deleted
// face, and leaves the mesh byte for byte as it was.
TEST(MeshAdaptOps, RefuseTwinlessHalfEdgesWithoutChange) {
  const auto field = uniform_field(1.0);
  BDSMesh m = kite();
  ASSERT_TRUE(split_edge_metric(m, 0, field).has_value());  // faces 0, 1 now deleted
  for (std::size_t e : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{8}}) {
    ASSERT_EQ(m.half_edges[e].twin, NONE);
    const auto before = image(m);
    EXPECT_FALSE(split_edge_metric(m, e, field).has_value()) << e;
    EXPECT_FALSE(collapse_edge(m, e, m.half_edges[e].origin)) << e;
    EXPECT_FALSE(swap_edge_with_sf(m, e, field)) << e;
    EXPECT_EQ(image(m), before) << e;
  }
}

TEST(MeshAdaptOps, CollapseRefusals) {
  // Interior vertex 0 with ring 1..5; x = vertex 3.
  auto ring = [](Uv x) {
    return mesh_of({{0, 0}, {1, 0}, {0.5, 0.6}, x, {-1, -0.5}, {0.5, -1}},
                   {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}, {0, 4, 5}, {0, 5, 1}});
  };
  struct Case {
    const char* what;
    BDSMesh mesh;
    std::size_t e, v_rm;
  };
  // The valence-4 vertex 0 of (1,0) (0,1) (-1,0) (0,-1), with an extra face
  // (1, 5, 3) joining 1 and 3 outside its ring.
  BDSMesh linked = mesh_of({{0, 0}, {1, 0}, {0, 1}, {-1, 0}, {0, -1}, {0, 3}},
                           {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}, {0, 4, 1}, {1, 5, 3}});
  BDSMesh fan = hexagon_fan();
  // Vertex 0 sits 1e-9 inside the side (1, 2) of its ring, so its ring faces
  // (0, 1, 2) and (0, 2, 3) are slivers. Merged into 3, which lies 1e-10
  // beyond the line of that side, the first sliver turns over with a tiny
  // area that still passes the 2% floor, so only the area balance sees the
  // fold (the summed areas change by about 1e-11 relative).
  auto sliver_ring = [](double keep_u) {
    return mesh_of({{1 - 1e-9, 0}, {1, -1}, {1, 1}, {keep_u, 3}, {-2, 2}, {-2, -2}},
                   {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}, {0, 4, 5}, {0, 5, 1}});
  };
  BDSMesh tiny_fold = sliver_ring(1 + 1e-10);
  Case cases[] = {
      {"endpoints share a neighbour besides the opposite corners", linked, 0, 0},
      {"a ring face would keep under 2% of its area", ring({-0.01, 1.2}), 0, 0},
      {"a ring face would fold over its neighbours", ring({0.2, 1.2}), 0, 0},
      {"a sliver would fold by a tiny area", tiny_fold, find_he(tiny_fold, 0, 3), 0},
      {"the vertex to remove is on the boundary", fan, find_he(fan, 0, 1), 1},
      {"the vertex to remove is not an endpoint", fan, find_he(fan, 0, 1), 2},
  };
  for (Case& c : cases) {
    const auto before = image(c.mesh);
    EXPECT_FALSE(collapse_edge(c.mesh, c.e, c.v_rm)) << c.what;
    EXPECT_EQ(image(c.mesh), before) << c.what;
  }
  // Just above the 2% floor the same ring collapses.
  BDSMesh ok = ring({-0.03, 1.2});
  EXPECT_TRUE(collapse_edge(ok, 0, 0));
  expect_valid(ok);
  // With 3 just inside that line the slivers stay the right way round.
  BDSMesh no_fold = sliver_ring(1 - 1e-10);
  EXPECT_TRUE(collapse_edge(no_fold, find_he(no_fold, 0, 3), 0));
  expect_valid(no_fold);
  // Without the extra face the linked vertex collapses too.
  BDSMesh unlinked = mesh_of({{0, 0}, {1, 0}, {0, 1}, {-1, 0}, {0, -1}},
                             {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}, {0, 4, 1}});
  EXPECT_TRUE(collapse_edge(unlinked, 0, 0));
  expect_valid(unlinked);
}

TEST(MeshAdaptOps, SwapRefusals) {
  const auto field = uniform_field(1.0);
  struct Case {
    const char* what;
    BDSMesh mesh;
    std::size_t e;
  };
  BDSMesh joined = mesh_of({{-1, 0}, {1, 0}, {0, 0.3}, {0, -0.3}, {3, 0}},
                           {{0, 1, 2}, {1, 0, 3}, {3, 4, 2}});
  BDSMesh folded = kite();
  folded.vertices[3].xyz = {2, 0.3, 0};  // uv stays convex, xyz folds
  Case cases[] = {
      {"both diagonals equally good", square(), 2},
      {"c and d on the same side of a-b", kite({0, 0.3}, {1.5, 0.1}), 0},
      {"a and b on the same side of c-d", kite({0, 0.3}, {2, -0.1}), 0},
      {"b on the line c-d", kite({0, 0.3}, {2, -0.3}), 0},
      {"c on the edge a-b", kite({0, 0}, {0, -0.3}), 0},
      {"c and d already joined", joined, 0},
      {"the new faces' normals oppose", folded, 0},
  };
  for (Case& c : cases) {
    const auto before = image(c.mesh);
    EXPECT_FALSE(swap_edge_with_sf(c.mesh, c.e, field)) << c.what;
    EXPECT_EQ(image(c.mesh), before) << c.what;
  }
}

// ----------------------------------------------------------------- successes

TEST(MeshAdaptOps, SplitInUniformMetricLandsOnTheMidpoint) {
  struct Case {
    double e, f, g;
    double tol;
  };
  // A zero metric has zero length: exactly the midpoint.
  for (const Case& c : {Case{1, 0, 1, std::ldexp(1.0, -20)}, Case{4, 1, 2, std::ldexp(1.0, -20)},
                        Case{0, 0, 0, 0.0}}) {
    BDSMesh m = kite();
    m.vertices[0].xyz = {-1, 0, 2};
    m.vertices[1].xyz = {1, 0, 4};
    const auto r = split_edge_metric(m, 0, uniform_field(1.0, c.e, c.f, c.g));
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(*r, 4u);
    const auto& v = m.vertices[4];
    EXPECT_LE(std::abs(v.uv[0] - 0.0), c.tol);
    EXPECT_EQ(v.uv[1], 0.0);
    EXPECT_LE(std::abs(v.xyz[2] - 3.0), 2 * c.tol);  // xyz moves with uv
    EXPECT_NEAR(v.xyz[0], v.uv[0], 1e-15);
  }
}

TEST(MeshAdaptOps, SplitFindsTheMetricMidpoint) {
  // E grows from 1 at u = 0 to 9 at u = 1, so half the metric length of a
  // -> b lies well right of the parametric midpoint.
  size_field::SizeField s = identity_field_over(0.0, 1.0);
  s.metric_e = {1, 9, 1, 9};
  BDSMesh m = mesh_of({{0, 0.5}, {1, 0.5}, {0.5, 1}, {0.5, 0}}, {{0, 1, 2}, {1, 0, 3}});
  const auto r = split_edge_metric(m, 0, s);
  ASSERT_TRUE(r.has_value());
  const double t = m.vertices[*r].uv[0];
  EXPECT_GT(t, 0.55);
  const double whole = arc_length_simpson(s, {0, 0.5}, {1, 0.5}, 1.0);
  EXPECT_NEAR(arc_length_simpson(s, {0, 0.5}, {1, 0.5}, t), 0.5 * whole, 1e-5 * whole);
  expect_valid(m);
}

TEST(MeshAdaptOps, SplitOfAnIsolatedQuadMakesFourFacesAroundAValence4Vertex) {
  BDSMesh m = kite();
  const std::size_t nv = m.vertices.size(), nh = m.half_edges.size(), nf = m.faces.size();
  const auto r = split_edge_metric(m, 0, uniform_field(1.0));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(m.vertices.size(), nv + 1);
  EXPECT_EQ(m.half_edges.size(), nh + 12);
  EXPECT_EQ(m.faces.size(), nf + 4);
  EXPECT_TRUE(m.faces[0].deleted);
  EXPECT_TRUE(m.faces[1].deleted);
  expect_valid(m);
  const std::size_t v = *r;
  EXPECT_FALSE(m.vertices[v].boundary);
  EXPECT_EQ(m.vertex_neighbors(v).size(), 4u);
  EXPECT_EQ(m.vertex_faces(v).size(), 4u);
  // The outer edges were boundary and stay so.
  for (auto [x, y] : {std::pair{1, 2}, std::pair{2, 0}, std::pair{0, 3}, std::pair{3, 1}})
    EXPECT_EQ(m.half_edges[find_he(m, x, y)].twin, NONE);
  EXPECT_EQ(open_half_edges(m), 4u);
  const auto [uv, tris] = m.to_triangles();
  EXPECT_EQ(tris, (std::vector<Tri>{{0, 4, 2}, {4, 1, 2}, {1, 4, 3}, {4, 0, 3}}));
}

TEST(MeshAdaptOps, CollapseOfAValence6VertexLeavesAFanOfFour) {
  BDSMesh m = hexagon_fan();
  const std::size_t nf = m.faces.size();
  const Uv keep_uv = m.vertices[1].uv;
  ASSERT_TRUE(collapse_edge(m, find_he(m, 0, 1), 0));
  EXPECT_EQ(m.faces.size(), nf + 4);
  for (std::size_t f = 0; f < nf; ++f) EXPECT_TRUE(m.faces[f].deleted);
  EXPECT_EQ(m.vertices[0].he, NONE);
  EXPECT_EQ(m.vertices[1].uv, keep_uv);
  EXPECT_FALSE(m.vertices[0].boundary);
  EXPECT_TRUE(m.vertex_faces(0).empty());
  EXPECT_TRUE(m.vertex_neighbors(0).empty());
  expect_valid(m);
  EXPECT_EQ(vec(m.vertex_faces(1)).size(), 4u);
  const auto [uv, tris] = m.to_triangles();
  EXPECT_EQ(uv.size(), 6u);
  EXPECT_EQ(uv[0], keep_uv);
  // Each surviving face keeps its corner order with 0 replaced by 1.
  EXPECT_EQ(tris, (std::vector<Tri>{{0, 1, 2}, {0, 2, 3}, {0, 3, 4}, {0, 4, 5}}));
}

TEST(MeshAdaptOps, CollapseHandsTheOuterTwinsOver) {
  // Vertices 6 and 7 are inner vertices of a 5 x 5 grid, so every edge of
  // the ring of 6 has an outer twin.
  BDSMesh m = jittered_grid(5, 3);
  const std::size_t open = open_half_edges(m);
  const double area = live_area(m);
  // Collapse 6 (interior) onto 7 (interior).
  ASSERT_TRUE(collapse_edge(m, find_he(m, 6, 7), 6));
  expect_valid(m);
  EXPECT_EQ(open_half_edges(m), open);
  EXPECT_NEAR(live_area(m), area, 1e-12);
  for (std::size_t v = 0; v < m.vertices.size(); ++v)
    if (v != 6) {
      EXPECT_NE(m.vertices[v].he, NONE) << v;
    }
}

TEST(MeshAdaptOps, SwapOfAThinKite) {
  BDSMesh m = kite();
  ASSERT_TRUE(swap_edge_with_sf(m, 0, uniform_field(1.0)));
  EXPECT_EQ(m.faces.size(), 4u);
  EXPECT_EQ(m.half_edges.size(), 12u);
  expect_valid(m);
  const auto [uv, tris] = m.to_triangles();
  EXPECT_EQ(tris, (std::vector<Tri>{{0, 3, 2}, {1, 2, 3}}));
  EXPECT_EQ(m.half_edges[find_he(m, 3, 2)].twin, find_he(m, 2, 3));
  EXPECT_EQ(open_half_edges(m), 4u);
}

TEST(MeshAdaptOps, SwapLetsAVanishingNormalThrough) {
  // Only normals that point apart refuse: with d's xyz on c's, the new face
  // (b, c, d) has a zero normal, and the swap of the thin kite goes ahead.
  BDSMesh m = kite();
  m.vertices[3].xyz = m.vertices[2].xyz;
  EXPECT_TRUE(swap_edge_with_sf(m, 0, uniform_field(1.0)));
  expect_valid(m);
}

// Random runs of all three operators on a grid: refusals change nothing,
// successes keep every invariant, the covered area and the boundary.
TEST(MeshAdaptOps, RandomRunsKeepTheMeshSound) {
  const auto field = identity_field_over(-1.0, 8.0);
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    BDSMesh m = jittered_grid(7, seed);
    const double area = live_area(m);
    const std::size_t open = open_half_edges(m);
    std::mt19937_64 rng(seed * 77);
    std::size_t done[3] = {0, 0, 0};
    for (int step = 0; step < 600; ++step) {
      const std::size_t e = rng() % m.half_edges.size();
      const int op = static_cast<int>(rng() % 3);
      const auto before = image(m);
      bool ok = false;
      if (op == 0) {
        ok = split_edge_metric(m, e, field).has_value();
      } else if (op == 1) {
        const std::size_t v = rng() % 2 ? m.half_edges[e].origin : m.destination(e);
        ok = collapse_edge(m, e, v);
      } else {
        ok = swap_edge_with_sf(m, e, field);
      }
      if (!ok) {
        ASSERT_EQ(image(m), before) << "seed " << seed << " step " << step << " op " << op;
        continue;
      }
      ++done[op];
      expect_valid(m);
      ASSERT_FALSE(::testing::Test::HasFailure()) << "seed " << seed << " step " << step << " op " << op;
      ASSERT_EQ(open_half_edges(m), open) << "seed " << seed << " step " << step << " op " << op;
      ASSERT_NEAR(live_area(m), area, 1e-9);
      for (std::size_t v = 0; v < m.vertices.size(); ++v) (void)m.vertex_faces(v);
    }
    EXPECT_GT(done[0], 0u);
    EXPECT_GT(done[1], 0u);
    EXPECT_GT(done[2], 0u);
  }
}

// Triangle soups (repeated corners, directed edges used twice, faces of
// either turn) reach the operators through the step-wise entry point. They
// may refuse, succeed or end with an internal failure, but never crash or
// hang; a refusal still changes nothing.
TEST(MeshAdaptOps, SoupsNeverCrash) {
  const auto field = identity_field_over(-1.0, 6.0);
  std::mt19937_64 rng(11);
  std::size_t failed = 0, changed = 0;
  for (int round = 0; round < 300; ++round) {
    const std::size_t np = 3 + rng() % 5;
    std::vector<Uv> uv(np);
    for (Uv& p : uv) p = {double(rng() % 5), double(rng() % 5)};
    std::vector<Tri> tris(1 + rng() % 10);
    for (Tri& t : tris)
      for (std::size_t& c : t) c = rng() % np;
    BDSMesh m = BDSMesh::from_triangles(uv, tris);
    for (int step = 0; step < 20; ++step) {
      const std::size_t e = rng() % m.half_edges.size();
      const auto before = image(m);
      try {
        bool ok = false;
        switch (rng() % 3) {
          case 0: ok = split_edge_metric(m, e, field).has_value(); break;
          case 1: ok = collapse_edge(m, e, rng() % 2 ? m.half_edges[e].origin : m.destination(e)); break;
          default: ok = swap_edge_with_sf(m, e, field); break;
        }
        if (!ok) {
          ASSERT_EQ(image(m), before);
        } else {
          ++changed;
        }
      } catch (const InternalFailure&) {
        // Failures too come before the first change.
        ASSERT_EQ(image(m), before);
        ++failed;
        break;
      }
    }
  }
  // The soups do reach both outcomes.
  EXPECT_GT(changed, 0u);
  EXPECT_GT(failed, 0u);
}
