/*
 * Tests that BDSMesh::from_triangles builds a consistent half-edge mesh, and that its ring
 * queries, to_triangles and SmallVec give the expected results. Each test builds a mesh from a
 * small triangle list, often runs expect_valid, and then compares half-edge ids, vertex he values
 * and ring contents with orders worked out by hand. The tests rely on half-edge 3f + k being face
 * f's edge leaving its k-th corner, with next pointing to 3f + (k + 1) % 3. Ring queries sweep
 * around a vertex from its he. They are checked on closed fans, half fans, deleted faces, detached
 * vertices, bad indices and random non-manifold soups.
 */
#include "meshadapt/bds.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "base/fail.hpp"
#include "bds_check.hpp"

using namespace tarnwick;
using namespace tarnwick::meshadapt::bds;
using tarnwick::meshadapt::bds::testing::expect_valid;
using tarnwick::meshadapt::bds::testing::vec;
using V = std::vector<std::size_t>;

namespace {

// Centre 0 at the origin, ring vertices 1..n counter-clockwise on the unit
// circle, triangles (0, i, i+1); closed makes the last triangle wrap to 1.
struct Fan {
  std::vector<Uv> uv;
  std::vector<Tri> tris;
};
// For n = 4 open, the rim angles are 0°, 45°, …, 180°: five rim vertices 1..5 and four triangles;
// closed, there are four rim vertices at 0°, 90°, 180° and 270°.
Fan fan(std::size_t n, bool closed) {
  Fan f;
  f.uv.push_back({0.0, 0.0});
  const double span = closed ? 2.0 * std::numbers::pi : std::numbers::pi;
  // An open fan needs one more rim point than triangles, because its last triangle does not wrap.
  const std::size_t pts = closed ? n : n + 1;
  for (std::size_t i = 0; i < pts; ++i) {
    const double a = span * static_cast<double>(i) / static_cast<double>(n);
    f.uv.push_back({std::cos(a), std::sin(a)});
  }
  for (std::size_t i = 1; i <= n; ++i) {
    // Closed, i = n gives j = n % n + 1 = 1, so the last triangle closes the ring.
    const std::size_t j = closed ? (i % n) + 1 : i + 1;
    f.tris.push_back({0, i, j});
  }
  return f;
}

}  // namespace

TEST(BdsMesh, NoTrianglesLeavesEveryVertexDetached) {
  const std::vector<Uv> uv = {{0, 0}, {1, 0}, {0, 1}};
  const BDSMesh m = BDSMesh::from_triangles(uv, {});
  ASSERT_EQ(m.vertices.size(), 3u);
  EXPECT_TRUE(m.half_edges.empty());
  EXPECT_TRUE(m.faces.empty());
  for (std::size_t v = 0; v < 3; ++v) {
    EXPECT_EQ(m.vertices[v].he, NONE);
    EXPECT_FALSE(m.vertices[v].boundary);
    EXPECT_TRUE(m.vertex_half_edges(v).empty());
    EXPECT_TRUE(m.vertex_neighbors(v).empty());
    EXPECT_TRUE(m.vertex_faces(v).empty());
  }
  // to_triangles keeps only vertices that some triangle uses, so here both lists are empty.
  const auto [ouv, otris] = m.to_triangles();
  EXPECT_TRUE(ouv.empty());
  EXPECT_TRUE(otris.empty());
}

TEST(BdsMesh, OneTriangle) {
  const std::vector<Uv> uv = {{0, 0}, {1, 0}, {0, 1}};
  const BDSMesh m = BDSMesh::from_triangles(uv, std::vector<Tri>{{0, 1, 2}});
  expect_valid(m);
  for (std::size_t k = 0; k < 3; ++k) {
    const BDSHalfEdge& h = m.half_edges[k];
    EXPECT_EQ(h.origin, k);
    EXPECT_EQ(h.face, 0u);
    EXPECT_EQ(h.twin, NONE);
    EXPECT_EQ(h.next, (k + 1) % 3);
    EXPECT_EQ(h.prev, (k + 2) % 3);
    // Every vertex is boundary, because none of the three half-edges has a twin.
    EXPECT_TRUE(m.vertices[k].boundary);
    EXPECT_EQ(m.vertices[k].he, k);
    // from_triangles lifts each (u, v) point to z = 0.
    const Point3 xyz = {uv[k][0], uv[k][1], 0.0};
    EXPECT_EQ(m.vertices[k].xyz, xyz);
  }
  EXPECT_EQ(m.faces[0].he, 0u);
  EXPECT_FALSE(m.faces[0].deleted);
  EXPECT_EQ(vec(m.vertex_neighbors(0)), (V{1, 2}));
  EXPECT_EQ(vec(m.vertex_half_edges(0)), (V{0}));
  EXPECT_EQ(vec(m.vertex_faces(1)), (V{0}));
}

TEST(BdsMesh, TwoTrianglesShareOneTwinPair) {
  const std::vector<Uv> uv = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  const BDSMesh m = BDSMesh::from_triangles(uv, std::vector<Tri>{{0, 1, 2}, {0, 2, 3}});
  expect_valid(m);
  // 2->0 is half-edge 2, 0->2 is half-edge 3.
  EXPECT_EQ(m.half_edges[2].twin, 3u);
  EXPECT_EQ(m.half_edges[3].twin, 2u);
  // The four outer sides are the only twinless half-edges.
  for (std::size_t h : {0, 1, 4, 5}) EXPECT_EQ(m.half_edges[h].twin, NONE) << h;
  for (std::size_t v = 0; v < 4; ++v) EXPECT_TRUE(m.vertices[v].boundary) << v;
  // A boundary vertex's he is the last twinless half-edge leaving it, so its
  // forward sweep alone lists the whole ring counter-clockwise.
  EXPECT_EQ(m.vertices[0].he, 0u);
  EXPECT_EQ(m.vertices[2].he, 4u);
  EXPECT_EQ(vec(m.vertex_neighbors(0)), (V{1, 2, 3}));
  // Vertex 0 leaves through half-edge 0 (0→1, face 0) and half-edge 3 (0→2, face 1). Its two
  // half-edges give three neighbours, because the last face adds its far corner 3.
  EXPECT_EQ(vec(m.vertex_half_edges(0)), (V{0, 3}));
  EXPECT_EQ(vec(m.vertex_faces(0)), (V{0, 1}));
  // Vertex 2 starts at half-edge 4 (2→3, face 1) and sweeps into face 0: 3, 0, then 1.
  EXPECT_EQ(vec(m.vertex_neighbors(2)), (V{3, 0, 1}));
}

TEST(BdsMesh, ToTrianglesDropsUnusedPointsAndKeepsOrder) {
  // Points 0 and 3 are used by no triangle.
  const std::vector<Uv> uv = {{9, 9}, {0, 0}, {1, 0}, {8, 8}, {0, 1}, {1, 1}};
  const std::vector<Tri> tris = {{1, 2, 5}, {1, 5, 4}};
  const BDSMesh m = BDSMesh::from_triangles(uv, tris);
  EXPECT_EQ(m.vertices[0].he, NONE);
  EXPECT_EQ(m.vertices[3].he, NONE);
  const auto [ouv, otris] = m.to_triangles();
  // Used vertices are renumbered by ascending old index: 1→0, 2→1, 4→2, 5→3. So (1, 2, 5) becomes
  // (0, 1, 3).
  EXPECT_EQ(ouv, (std::vector<Uv>{{0, 0}, {1, 0}, {0, 1}, {1, 1}}));
  EXPECT_EQ(otris, (std::vector<Tri>{{0, 1, 3}, {0, 3, 2}}));
}

TEST(BdsMesh, ToTrianglesSkipsDeletedFacesAndTheirOnlyVertices) {
  const std::vector<Uv> uv = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  BDSMesh m = BDSMesh::from_triangles(uv, std::vector<Tri>{{0, 1, 2}, {0, 2, 3}});
  // With face 0 deleted, vertex 1 is in no live face, so it drops out. Vertices 0, 2 and 3 become
  // 0, 1 and 2.
  m.faces[0].deleted = true;
  const auto [ouv, otris] = m.to_triangles();
  EXPECT_EQ(ouv, (std::vector<Uv>{{0, 0}, {1, 1}, {0, 1}}));
  EXPECT_EQ(otris, (std::vector<Tri>{{0, 1, 2}}));
}

// Rings larger than eight entries exercise the spill out of inline storage.
class BdsClosedFan : public ::testing::TestWithParam<std::size_t> {};

TEST_P(BdsClosedFan, InteriorRingIsCounterClockwiseFromHe) {
  const std::size_t n = GetParam();
  const Fan f = fan(n, true);
  const BDSMesh m = BDSMesh::from_triangles(f.uv, f.tris);
  expect_valid(m);
  EXPECT_FALSE(m.vertices[0].boundary);
  EXPECT_EQ(m.vertices[0].he, 0u);  // first half-edge created at the centre
  V hes, nbrs, faces;
  for (std::size_t i = 0; i < n; ++i) {
    // The centre's half-edge in face i is that face's first half-edge, 3i.
    hes.push_back(3 * i);
    nbrs.push_back(i + 1);
    faces.push_back(i);
  }
  EXPECT_EQ(vec(m.vertex_half_edges(0)), hes);
  EXPECT_EQ(vec(m.vertex_neighbors(0)), nbrs);
  EXPECT_EQ(vec(m.vertex_faces(0)), faces);
  // Rim vertices are boundary, because the outer rim sides have no twins.
  for (std::size_t i = 1; i <= n; ++i) EXPECT_TRUE(m.vertices[i].boundary) << i;
  // A rim vertex: next rim vertex, the centre, the previous rim vertex.
  EXPECT_EQ(vec(m.vertex_neighbors(2)), (V{3, 0, 1}));
  const auto [ouv, otris] = m.to_triangles();
  // Every vertex is used and kept in order, so the round trip gives back the inputs exactly.
  EXPECT_EQ(ouv, f.uv);
  EXPECT_EQ(otris, f.tris);
}

// A ring of n = 8 fills eight inline entries exactly, while 9 and 13 spill past them.
INSTANTIATE_TEST_SUITE_P(Valences, BdsClosedFan, ::testing::Values(3, 6, 8, 9, 13));

TEST(BdsMesh, BoundaryVertexWithInteriorHeSweepsBothWays) {
  // Half fan: centre 0 with rim 1..5 over the upper half plane; tris 0..3.
  const Fan f = fan(4, false);
  BDSMesh m = BDSMesh::from_triangles(f.uv, f.tris);
  expect_valid(m);
  EXPECT_TRUE(m.vertices[0].boundary);
  // The centre's last twinless outgoing half-edge is 0->1 (half-edge 0).
  EXPECT_EQ(m.vertices[0].he, 0u);
  EXPECT_EQ(vec(m.vertex_neighbors(0)), (V{1, 2, 3, 4, 5}));
  // Put its he on the interior half-edge 0->3 (face 2), as operators may.
  m.vertices[0].he = 6;
  // The forward sweep goes 6 (face 2), 9 (face 3, 0→4) and stops at the twinless 5→0. The sweep
  // then goes back from 6 through 3 (face 1) and 0 (face 0).
  EXPECT_EQ(vec(m.vertex_half_edges(0)), (V{6, 9, 3, 0}));
  EXPECT_EQ(vec(m.vertex_neighbors(0)), (V{3, 4, 5, 2, 1}));
  EXPECT_EQ(vec(m.vertex_faces(0)), (V{2, 3, 1, 0}));
}

TEST(BdsMesh, RingQueriesOfADetachedVertexAreEmpty) {
  const Fan f = fan(6, true);
  BDSMesh m = BDSMesh::from_triangles(f.uv, f.tris);
  // With he set to NONE, the vertex counts as detached, whatever the half-edges still say.
  m.vertices[0].he = NONE;
  EXPECT_TRUE(m.vertex_half_edges(0).empty());
  EXPECT_TRUE(m.vertex_neighbors(0).empty());
  EXPECT_TRUE(m.vertex_faces(0).empty());
}

TEST(BdsMesh, VertexFacesSkipsDeletedFaces) {
  const Fan f = fan(6, true);
  BDSMesh m = BDSMesh::from_triangles(f.uv, f.tris);
  m.faces[2].deleted = true;
  // Face 2 is left out and the other faces keep their sweep order.
  EXPECT_EQ(vec(m.vertex_faces(0)), (V{0, 1, 3, 4, 5}));
}

TEST(BdsMesh, OutOfRangeIndicesAreInternalFailures) {
  const std::vector<Uv> uv = {{0, 0}, {1, 0}, {0, 1}};
  // Each bad triangle comes after a valid one, and NONE is checked like any other out-of-range
  // index.
  for (const Tri& t : {Tri{3, 1, 2}, Tri{0, 3, 2}, Tri{0, 1, 3}, Tri{0, 1, NONE}}) {
    try {
      (void)BDSMesh::from_triangles(uv, std::vector<Tri>{{0, 1, 2}, t});
      ADD_FAILURE() << "accepted " << t[0] << " " << t[1] << " " << t[2];
    } catch (const InternalFailure& e) {
      EXPECT_STREQ(e.what(), "triangle vertex index out of bounds");
    }
  }
  const BDSMesh m = BDSMesh::from_triangles(uv, std::vector<Tri>{{0, 1, 2}});
  for (std::size_t v : {std::size_t{3}, NONE}) {
    // Ring queries check the vertex index too: both 3 and NONE are past the three vertices.
    EXPECT_THROW((void)m.vertex_half_edges(v), InternalFailure);
    EXPECT_THROW((void)m.vertex_neighbors(v), InternalFailure);
    EXPECT_THROW((void)m.vertex_faces(v), InternalFailure);
  }
}

TEST(BdsMesh, RepeatedCornersAreAccepted) {
  const std::vector<Uv> uv = {{0, 0}, {1, 0}};
  const BDSMesh m = BDSMesh::from_triangles(uv, std::vector<Tri>{{0, 0, 1}});
  EXPECT_EQ(m.faces.size(), 1u);
  (void)m.vertex_neighbors(0);
  const auto [ouv, otris] = m.to_triangles();
  // The degenerate triangle comes back as it was given.
  EXPECT_EQ(otris, (std::vector<Tri>{{0, 0, 1}}));
}

// Triangle soups with directed edges used several times leave one-sided
// twins; every ring query must still end, with a result or an internal
// failure, never loop.
TEST(BdsMesh, RingQueriesEndOnNonManifoldSoups) {
  // A fixed seed makes the 400 soups the same on every run, so the final failure count is
  // repeatable.
  std::mt19937_64 rng(7);
  std::size_t failures = 0;
  for (int round = 0; round < 400; ++round) {
    // There are 3 to 6 points and 1 to 8 triangles, with each corner drawn independently. Repeated
    // corners and reused directed edges are therefore common.
    const std::size_t np = 3 + rng() % 4;
    const std::size_t nt = 1 + rng() % 8;
    std::vector<Uv> uv(np);
    // The positions are arbitrary; only the connectivity is under test.
    for (std::size_t i = 0; i < np; ++i) uv[i] = {double(i), double(i * i % 5)};
    std::vector<Tri> tris(nt);
    for (Tri& t : tris)
      for (std::size_t& c : t) c = rng() % np;
    const BDSMesh m = BDSMesh::from_triangles(uv, tris);
    for (std::size_t v = 0; v < np; ++v) {
      try {
        const Ring h = m.vertex_half_edges(v);
        EXPECT_LE(h.size(), m.half_edges.size());
        const Ring n = m.vertex_neighbors(v);
        // A neighbour ring may hold one entry more than the half-edges, as for a boundary vertex
        // (two half-edges, three neighbours).
        EXPECT_LE(n.size(), m.half_edges.size() + 1);
        (void)m.vertex_faces(v);
      } catch (const InternalFailure&) {
        ++failures;
      }
    }
  }
  // Some of these soups do make a sweep cycle.
  EXPECT_GT(failures, 0u);
}

TEST(BdsSmallVec, KeepsOrderAcrossTheSpill) {
  SmallVec<std::size_t, 8> s;
  for (std::size_t i = 0; i < 20; ++i) {
    // The ninth push passes the inline capacity of 8, and after each push every earlier element is
    // checked.
    s.push_back(i * 3);
    ASSERT_EQ(s.size(), i + 1);
    for (std::size_t j = 0; j <= i; ++j) ASSERT_EQ(s[j], j * 3);
  }
  // 57 = 19·3 is the last value pushed; 58 is not a multiple of 3.
  EXPECT_TRUE(s.contains(57));
  EXPECT_FALSE(s.contains(58));
  // The copy is taken while s holds its elements past the spill; clearing s afterwards must leave
  // the copy whole.
  SmallVec<std::size_t, 8> copy = s;
  s.clear();
  EXPECT_TRUE(s.empty());
  s.push_back(5);
  EXPECT_EQ(s[0], 5u);
  EXPECT_EQ(copy.size(), 20u);
  EXPECT_EQ(copy.back(), 57u);
}
