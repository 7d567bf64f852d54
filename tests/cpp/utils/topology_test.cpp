#include "utils/topology.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>

#include "base/fail.hpp"
#include "utils/refine_edges.hpp"

using namespace tarnwick;
using namespace tarnwick::utils;

namespace {

// Closed, outward-wound tetrahedron on vertices 0..3.
const std::vector<Tri> kTetra = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};
const std::vector<Point3> kTetraPts = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};

// Every directed side occurs once and its reverse once: closed and consistently wound.
bool closed_and_consistent(const std::vector<Tri>& tris) {
  std::map<std::pair<std::size_t, std::size_t>, int> directed;
  for (const Tri& t : tris)
    for (int k = 0; k < 3; ++k) ++directed[{t[k], t[(k + 1) % 3]}];
  for (const auto& [e, n] : directed) {
    if (n != 1) return false;
    auto it = directed.find({e.second, e.first});
    if (it == directed.end() || it->second != 1) return false;
  }
  return true;
}

}  // namespace

TEST(BoundaryCensus, Table) {
  struct Case {
    std::vector<Tri> tris;
    std::vector<std::size_t> verts;
    std::size_t open, edges;
  };
  const Case cases[] = {
      {{}, {}, 0, 0},
      {{{0, 1, 2}}, {0, 1, 2}, 3, 3},
      {kTetra, {}, 0, 6},
      {{{0, 1, 2}, {0, 1, 2}}, {}, 0, 3},
      // Degenerate: the key (5, 5) is counted once and so is open; (5, 9) twice.
      {{{5, 5, 9}}, {5}, 1, 2},
  };
  for (const Case& c : cases) {
    const BoundaryCensus r = boundary_census(c.tris);
    EXPECT_EQ(r.boundary_vertices, c.verts);
    EXPECT_EQ(r.n_boundary_edges, c.open);
    EXPECT_EQ(r.n_edges, c.edges);
  }
}

TEST(FillBoundaryHoles, SingleTriangleUnchanged) {
  const std::vector<Tri> t = {{0, 1, 2}};
  EXPECT_EQ(fill_boundary_holes({}, t), t);
}

TEST(FillBoundaryHoles, TetraMissingFaceGetsConsistentFace) {
  const std::vector<Tri> three(kTetra.begin(), kTetra.begin() + 3);
  for (const auto& verts : {kTetraPts, std::vector<Point3>{}}) {
    std::vector<Tri> expect = three;
    expect.push_back({1, 2, 3});
    EXPECT_EQ(fill_boundary_holes(verts, three), expect);
  }
}

TEST(FillBoundaryHoles, PolygonalHoleClosesConsistently) {
  // A refined tetrahedron with the fan around one vertex removed leaves one
  // polygonal hole; the fans must close it with the surface's own winding.
  const RefinedSurface r = refine_surface_to_edge_length(kTetraPts, kTetra, 0.3);
  ASSERT_TRUE(closed_and_consistent(r.triangles));
  std::vector<Tri> holed;
  std::size_t removed = 0;
  for (const Tri& t : r.triangles) {
    if (t[0] == 0 || t[1] == 0 || t[2] == 0) {
      ++removed;
      continue;
    }
    holed.push_back(t);
  }
  ASSERT_GE(removed, 3u);
  const std::vector<Tri> filled = fill_boundary_holes(r.vertices, holed);
  EXPECT_TRUE(std::equal(holed.begin(), holed.end(), filled.begin()));
  EXPECT_TRUE(closed_and_consistent(filled));
  EXPECT_EQ(boundary_census(filled).n_boundary_edges, 0u);
}

TEST(CloseOpenEdges, TetraMissingFace) {
  const std::vector<Tri> three(kTetra.begin(), kTetra.begin() + 3);
  const std::vector<Tri> out = close_open_edges(kTetraPts, three);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_TRUE(std::equal(three.begin(), three.end(), out.begin()));
  // Open edges go in ascending key order: (1, 2) first, closed by candidate 3.
  EXPECT_EQ(out[3], (Tri{1, 2, 3}));
  EXPECT_EQ(boundary_census(out).n_boundary_edges, 0u);
}

TEST(CloseOpenEdges, RepeatRemovedWithoutOpenEdge) {
  std::vector<Tri> t = kTetra;
  t.push_back({2, 1, 0});
  EXPECT_EQ(close_open_edges(kTetraPts, t), kTetra);
}

TEST(CloseOpenEdges, NearestCandidateFirstOnTies) {
  // Edge (0, 1) is open; 2, 3 and 4 are joined to both 0 and 1 by open edges.
  // 3 and 4 are equally near the midpoint (1, 0, 0), 2 is far: 3 wins.
  const std::vector<Point3> v = {{0, 0, 0}, {2, 0, 0}, {1, 5, 0}, {1, 1, 0}, {1, -1, 0}};
  const std::vector<Tri> t = {{1, 0, 4}, {0, 3, 2}, {3, 1, 2}};
  const std::vector<Tri> out = close_open_edges(v, t);
  ASSERT_GE(out.size(), 4u);
  EXPECT_EQ(out[3], (Tri{0, 1, 3}));
}

TEST(CloseOpenEdges, ClosableEdgePastVertexListFails) {
  // The tetrahedron's three faces with corner 3 renamed 7, past the list.
  const std::vector<Tri> t = {{0, 2, 1}, {0, 1, 7}, {0, 7, 2}};
  EXPECT_THROW(close_open_edges(kTetraPts, t), tw::InternalFailure);
  // Without a candidate nothing is read, so no failure.
  const std::vector<Tri> no_candidate = {{0, 1, 2}, {1, 0, 3}};
  EXPECT_EQ(close_open_edges({}, no_candidate), no_candidate);
}

TEST(CleanupNonManifold, ClosedManifoldUnchanged) {
  const RefinedSurface r = refine_surface_to_edge_length(kTetraPts, kTetra, 0.5);
  EXPECT_EQ(cleanup_non_manifold(r.vertices, r.triangles), r.triangles);
  EXPECT_TRUE(cleanup_non_manifold({}, {}).empty());
}

TEST(CleanupNonManifold, SmallestOfThirdTriangleGoes) {
  const std::vector<Tri> t = {{0, 1, 2}, {1, 0, 3}, {0, 1, 4}};
  const std::vector<Tri> expect = {{0, 1, 2}, {1, 0, 3}};
  const std::vector<Point3> small4 = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 0.5}};
  EXPECT_EQ(cleanup_non_manifold(small4, t), expect);
  const std::vector<Point3> equal = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}};
  EXPECT_EQ(cleanup_non_manifold(equal, t), expect);
  // Out-of-range corners give an area key of 0 and no failure of their own;
  // NaN keys must not break the ranking.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Point3> nans = {{0, 0, 0}, {1, 0, 0}, {nan, 1, 0}, {0, -1, 0}, {0, 0, nan}};
  EXPECT_EQ(cleanup_non_manifold(nans, t).size(), 2u);
}

TEST(CleanupNonManifold, RepeatsAndFinsRemovedHoleClosed) {
  // Tetrahedron with one face missing, a repeated face and a fin on edge (0, 1).
  std::vector<Point3> v = kTetraPts;
  v.push_back({0.1, -0.01, 0.01});
  std::vector<Tri> t(kTetra.begin(), kTetra.begin() + 3);
  t.push_back({2, 0, 1});
  t.push_back({0, 1, 4});
  const std::vector<Tri> out = cleanup_non_manifold(v, t);
  EXPECT_EQ(boundary_census(out).n_boundary_edges, 0u);
  EXPECT_EQ(out.size(), 4u);
  EXPECT_TRUE(closed_and_consistent(out));
}
