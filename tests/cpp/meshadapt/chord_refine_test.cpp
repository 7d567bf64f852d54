/*
 * Tests chord-refinement helpers. chord_refine_edges lists each undirected edge once with its (u,
 * v) midpoint, optionally leaving out boundary edges. chord_refine_split subdivides triangles at
 * listed edges whose surface point lies too far off the chord. apply_chordal_offsets moves
 * vertices along normals, and compact_mesh drops unused vertices. The meshes are flat (lifted to z
 * = 0) and each surface point is a chord midpoint raised by h, so the split test comes down to
 * comparing h with the tolerance. Results are compared exactly, because every coordinate used is a
 * small integer or an exact half.
 */
#include "meshadapt/chord_refine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/fail.hpp"
#include "meshadapt/offsets.hpp"

using namespace tarnwick;
using namespace tarnwick::meshadapt::chord_refine;
using namespace tarnwick::meshadapt::offsets;

namespace {

// Used both as a height and as a tolerance to check that NaN never causes a split.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Half the cross product, positive for counter-clockwise triangles; kTriUv has area 0.5·4·4 = 8.
double signed_area(const std::vector<Uv>& uv, const Tri& t) {
  const Uv &a = uv.at(t[0]), &b = uv.at(t[1]), &c = uv.at(t[2]);
  return 0.5 * ((b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]));
}

// The 3-D copy of a flat (u, v) mesh, lying in z = 0.
std::vector<Point3> lift(const std::vector<Uv>& uv) {
  std::vector<Point3> out;
  for (const Uv& p : uv) out.push_back({p[0], p[1], 0.0});
  return out;
}

// The surface point of an edge: its chord midpoint raised by `h`.
Point3 raised_midpoint(const std::vector<Point3>& xyz, EdgePair k, double h) {
  const Point3 &a = xyz.at(k[0]), &b = xyz.at(k[1]);
  // Only z is raised, so on a flat mesh the point lies exactly h above the chord midpoint.
  return {(a[0] + b[0]) * 0.5, (a[1] + b[1]) * 0.5, (a[2] + b[2]) * 0.5 + h};
}

// A right triangle with legs of 4 and area 8, whose edge midpoints (2, 0), (2, 2) and (0, 2) are
// exact.
const std::vector<Uv> kTriUv = {{0, 0}, {4, 0}, {0, 4}};

}  // namespace

TEST(ChordRefineEdges, ListsEachEdgeOnceInOrderOfFirstSight) {
  const std::vector<Uv> uv = {{0, 0}, {2, 0}, {0, 2}, {2, 2}};
  // The second triangle runs over the shared edge as (2, 1).
  const EdgeList r = chord_refine_edges(uv, {{0, 1, 2}, {2, 1, 3}});
  // Keys are written smaller index first, in order of first sight. Triangle 0 gives (0, 1), (1,
  // 2), (0, 2); triangle 1's (2, 1) is already listed, then come (1, 3) and (3, 2) → (2, 3).
  EXPECT_EQ(r.keys, (std::vector<EdgePair>{{0, 1}, {1, 2}, {0, 2}, {1, 3}, {2, 3}}));
  EXPECT_EQ(r.midpoints, (std::vector<Uv>{{1, 0}, {1, 1}, {0, 1}, {2, 1}, {1, 2}}));
  // With a boundary count of 0, no edge is left out.
  EXPECT_EQ(chord_refine_edges_skip_boundary(uv, {{0, 1, 2}, {2, 1, 3}}, 0).keys, r.keys);
}

TEST(ChordRefineEdges, BoundaryEdgesLeftOut) {
  const std::vector<Uv> uv(6, Uv{0, 0});
  struct Case {
    std::size_t n_boundary;
    std::vector<Tri> tris;
    std::vector<EdgePair> keys;
  };
  // An edge is left out when both its ends are below n_boundary. With 2, triangle (1, 0, 4) loses
  // (0, 1) but keeps (0, 4) and (4, 1) → (1, 4).
  const Case cases[] = {
      {3, {{0, 1, 5}}, {{1, 5}, {0, 5}}},
      {2, {{0, 1, 5}, {1, 0, 4}}, {{1, 5}, {0, 5}, {0, 4}, {1, 4}}},
      {6, {{0, 1, 5}}, {}},
      // A boundary count past the points: such edges are never read, so
      // their indices need not be real vertices.
      {100, {{50, 60, 70}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n_boundary);
    EXPECT_EQ(chord_refine_edges_skip_boundary(uv, c.tris, c.n_boundary).keys, c.keys);
  }
}

TEST(ChordRefineEdges, IndexPastThePointsOnAListedEdgeThrows) {
  const std::vector<Uv> uv(3, Uv{0, 0});
  // (0, 1, 3) lists edge (1, 3), and index 3 is past the three points.
  EXPECT_THROW(chord_refine_edges(uv, {{0, 1, 2}, {0, 1, 3}}), InternalFailure);
  EXPECT_THROW(chord_refine_edges(uv, {{0, std::numeric_limits<std::size_t>::max(), 2}}), InternalFailure);
  // (0, 1) is left out as a boundary edge, but (1, 7) is listed, and its index 7 throws.
  EXPECT_THROW(chord_refine_edges_skip_boundary(uv, {{0, 1, 7}}, 2), InternalFailure);
  EXPECT_THROW(chord_refine_edges({}, {{0, 0, 0}}), InternalFailure);
  // No points and no triangles is valid and gives no edges.
  EXPECT_TRUE(chord_refine_edges({}, {}).keys.empty());
}

TEST(ChordRefineSplit, ToleranceIsStrictAndNaNNeverSplits) {
  const std::vector<Point3> xyz = lift(kTriUv);
  struct Case {
    double h, tol;
    bool splits;
  };
  // A split needs h strictly above tol: 0.5 against 0.5 keeps the triangle, and 0 against 0 does
  // too. A NaN height or tolerance never splits, while an infinite height does.
  const Case cases[] = {
      {0.5, 0.5, false}, {0.5, 0.49, true}, {0.0, -1.0, true}, {0.0, 0.0, false},
      {0.5, kNaN, false}, {kNaN, -1.0, false}, {INFINITY, 1e300, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.h) + " " + std::to_string(c.tol));
    const SplitMesh r = chord_refine_split(kTriUv, xyz, {{0, 1, 2}}, {{0, 1}}, {raised_midpoint(xyz, {0, 1}, c.h)},
                                           c.tol);
    // One split adds the midpoint vertex and turns the triangle into two.
    EXPECT_EQ(r.verts_uv.size(), c.splits ? 4u : 3u);
    EXPECT_EQ(r.verts_3d.size(), r.verts_uv.size());
    EXPECT_EQ(r.triangles.size(), c.splits ? 2u : 1u);
  }
}

TEST(ChordRefineSplit, NoSplitReturnsTheInputs) {
  const std::vector<Uv> uv = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
  const std::vector<Point3> xyz = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0.5}};
  // Triangles naming vertices past the points are copied as they are.
  const std::vector<Tri> tris = {{0, 1, 2}, {2, 1, 3}, {9, 8, 7}};
  // Surface point (0.5, 0.5, 0) is the exact chord midpoint of (1, 0, 0)–(0, 1, 0), so h = 0 does
  // not exceed 0.1.
  const SplitMesh r = chord_refine_split(uv, xyz, tris, {{1, 2}}, {{0.5, 0.5, 0.0}}, 0.1);
  EXPECT_EQ(r.verts_uv, uv);
  EXPECT_EQ(r.verts_3d, xyz);
  EXPECT_EQ(r.triangles, tris);
}

// Every combination of split edges of one counter-clockwise triangle: the
// pieces in their fixed order, each counter-clockwise, covering the parent.
TEST(ChordRefineSplit, SubdividesByTheSplitEdges) {
  const std::vector<Point3> xyz = lift(kTriUv);
  struct Case {
    std::vector<EdgePair> keys;  // split in this order: new vertices 3, 4, 5
    std::vector<Tri> tris;
  };
  // A single split joins the new vertex to the opposite corner. For (0, 1), vertex 3 = (2, 0)
  // gives (0, 3, 2) and (3, 1, 2). With all three edges split, the middle piece (4, 5, 3) joins
  // the three midpoints.
  const Case cases[] = {
      {{{0, 1}}, {{0, 3, 2}, {3, 1, 2}}},
      {{{1, 2}}, {{1, 3, 0}, {3, 2, 0}}},
      {{{0, 2}}, {{2, 3, 1}, {3, 0, 1}}},
      {{{0, 1}, {1, 2}}, {{0, 3, 2}, {3, 1, 4}, {3, 4, 2}}},
      {{{1, 2}, {0, 2}}, {{0, 1, 3}, {0, 3, 4}, {4, 3, 2}}},
      {{{0, 1}, {0, 2}}, {{0, 3, 4}, {3, 1, 2}, {3, 2, 4}}},
      {{{0, 2}, {0, 1}, {1, 2}}, {{0, 4, 3}, {4, 1, 5}, {3, 5, 2}, {4, 5, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tris.size());
    std::vector<Point3> surface;
    for (EdgePair k : c.keys) surface.push_back(raised_midpoint(xyz, k, 1.0));
    // Every raised height is 1.0, which is above the tolerance of 0.5, so every listed key splits.
    const SplitMesh r = chord_refine_split(kTriUv, xyz, {{0, 1, 2}}, c.keys, surface, 0.5);
    EXPECT_EQ(r.triangles, c.tris);
    // ASSERT before the loop, because the loop reads entries 3 + i.
    ASSERT_EQ(r.verts_uv.size(), 3 + c.keys.size());
    ASSERT_EQ(r.verts_3d.size(), 3 + c.keys.size());
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      const Uv &a = kTriUv[c.keys[i][0]], &b = kTriUv[c.keys[i][1]];
      EXPECT_EQ(r.verts_uv[3 + i], (Uv{(a[0] + b[0]) / 2, (a[1] + b[1]) / 2}));
      EXPECT_EQ(r.verts_3d[3 + i], surface[i]);
    }
    double area = 0;
    for (const Tri& t : r.triangles) {
      EXPECT_GT(signed_area(r.verts_uv, t), 0.0);
      area += signed_area(r.verts_uv, t);
    }
    // The areas sum exactly to the parent's 8, because every corner has integer coordinates.
    EXPECT_EQ(area, 8.0);
  }
}

TEST(ChordRefineSplit, SharedEdgeSplitOnceForBothTriangles) {
  const std::vector<Uv> uv = {{0, 0}, {2, 0}, {0, 2}, {2, 2}};
  const std::vector<Point3> xyz = lift(uv);
  const std::vector<Tri> tris = {{0, 1, 2}, {2, 1, 3}};
  const EdgeList edges = chord_refine_edges(uv, tris);
  std::vector<Point3> surface;
  // Only (1, 2) is raised above the 0.1 tolerance. The other keys sit at height 0 and stay
  // unsplit.
  for (EdgePair k : edges.keys) surface.push_back(raised_midpoint(xyz, k, k == EdgePair{1, 2} ? 1.0 : 0.0));
  const SplitMesh r = chord_refine_split(uv, xyz, tris, edges.keys, surface, 0.1);
  EXPECT_EQ(r.verts_uv.size(), 5u);
  EXPECT_EQ(r.verts_uv[4], (Uv{1, 1}));
  EXPECT_EQ(r.verts_3d[4], (Point3{1, 1, 1}));
  // Both triangles use the one new vertex 4 on their shared edge, whichever way each runs over it.
  EXPECT_EQ(r.triangles, (std::vector<Tri>{{1, 4, 0}, {4, 2, 0}, {2, 4, 3}, {4, 1, 3}}));
}

TEST(ChordRefineSplit, ReversedAndRepeatedKeys) {
  const std::vector<Point3> xyz = lift(kTriUv);
  const Point3 up = raised_midpoint(xyz, {0, 1}, 1.0);
  // (1, 0) is written larger first: its vertex is added, no triangle uses it.
  const SplitMesh reversed = chord_refine_split(kTriUv, xyz, {{0, 1, 2}}, {{1, 0}}, {up}, 0.5);
  EXPECT_EQ(reversed.verts_uv.size(), 4u);
  EXPECT_EQ(reversed.verts_uv[3], (Uv{2, 0}));
  EXPECT_EQ(reversed.triangles, (std::vector<Tri>{{0, 1, 2}}));
  // A key listed twice adds two vertices; the triangles use the later one.
  const Point3 higher = raised_midpoint(xyz, {0, 1}, 2.0);
  const SplitMesh twice = chord_refine_split(kTriUv, xyz, {{0, 1, 2}}, {{0, 1}, {0, 1}}, {up, higher}, 0.5);
  EXPECT_EQ(twice.verts_3d, (std::vector<Point3>{xyz[0], xyz[1], xyz[2], up, higher}));
  // Vertex 3 (up) is added but left unused; both pieces use vertex 4 (higher).
  EXPECT_EQ(twice.triangles, (std::vector<Tri>{{0, 4, 2}, {4, 1, 2}}));
}

TEST(ChordRefineSplit, BadKeysAndShortSurfaceListThrow) {
  const std::vector<Point3> xyz = lift(kTriUv);
  const Point3 up = raised_midpoint(xyz, {0, 1}, 1.0);
  const std::size_t big = std::numeric_limits<std::size_t>::max();
  // Index 3 is past the three points.
  EXPECT_THROW(chord_refine_split(kTriUv, xyz, {{0, 1, 2}}, {{0, 3}}, {up}, 0.5), InternalFailure);
  EXPECT_THROW(chord_refine_split(kTriUv, xyz, {{0, 1, 2}}, {{big, 0}}, {up}, 0.5), InternalFailure);
  // There are two keys but only one surface point.
  EXPECT_THROW(chord_refine_split(kTriUv, xyz, {{0, 1, 2}}, {{0, 1}, {1, 2}}, {up}, 0.5), InternalFailure);
  // A key with no surface point throws; the tolerance of −1 would split any edge that was read.
  EXPECT_THROW(chord_refine_split(kTriUv, xyz, {{0, 1, 2}}, {{0, 1}}, {}, -1.0), InternalFailure);

  // A fourth 3-D point without a (u, v) point: a key reaching it may stay
  // unsplit, but splitting it needs its (u, v) point.
  std::vector<Point3> xyz4 = xyz;
  xyz4.push_back({9, 9, 9});
  const Point3 mid13 = raised_midpoint(xyz4, {1, 3}, 0.0);
  // h = 0 is not above 0.5, so the key is never split and the missing (u, v) point is never read.
  EXPECT_EQ(chord_refine_split(kTriUv, xyz4, {{0, 1, 2}}, {{1, 3}}, {mid13}, 0.5).verts_uv.size(), 3u);
  EXPECT_THROW(chord_refine_split(kTriUv, xyz4, {{0, 1, 2}}, {{1, 3}}, {mid13}, -1.0), InternalFailure);

  // Surplus surface points are ignored.
  EXPECT_EQ(chord_refine_split(kTriUv, xyz, {{0, 1, 2}}, {{0, 1}}, {up, up, up}, 0.5).verts_uv.size(), 4u);
}

TEST(ChordRefineSplit, TrianglesPastThePointsPassThrough) {
  const std::vector<Point3> xyz = lift(kTriUv);
  const SplitMesh r = chord_refine_split(kTriUv, xyz, {{0, 1, 2}, {0, 1, 99}, {99, 100, 0}}, {{0, 1}},
                                         {raised_midpoint(xyz, {0, 1}, 1.0)}, 0.5);
  // (0, 1, 99) shares the split edge (0, 1) and is cut like the first triangle, keeping 99 as its
  // far corner. (99, 100, 0) has no split edge and is copied as it is.
  EXPECT_EQ(r.triangles, (std::vector<Tri>{{0, 3, 2}, {3, 1, 2}, {0, 3, 99}, {3, 1, 99}, {99, 100, 0}}));
}

TEST(ChordalOffsets, MovesOnlyPositiveOffsetsWithinTheShortestList) {
  std::vector<Point3> verts;
  for (int i = 0; i < 10; ++i) verts.push_back({double(i), 0, 0});
  const std::vector<double> offsets = {2.0, 0.0, -1.0, kNaN};
  std::vector<Point3> normals(6, Point3{0, 0, 1});
  normals[0] = {0, 0.5, 1};
  std::vector<Point3> expected = verts;
  // Vertex 0 moves by 2·(0, 0.5, 1) = (0, 1, 2); the normal is used at its given length.
  expected[0] = {0, 1, 2};
  // Vertex 1 (offset 0), vertex 2 (−1) and vertex 3 (NaN) stay put, and so do vertices 4 to 9,
  // which have no offset.
  EXPECT_EQ(apply_chordal_offsets(verts, offsets, normals), expected);

  // The shortest list decides: with 2 normals only vertices 0 and 1 can move.
  EXPECT_EQ(apply_chordal_offsets(verts, {1, 1, 1}, {{1, 0, 0}, {1, 0, 0}})[2], verts[2]);
  // (1, 0, 0) + 1·(1, 0, 0) = (2, 0, 0).
  EXPECT_EQ(apply_chordal_offsets(verts, {1, 1, 1}, {{1, 0, 0}, {1, 0, 0}})[1], (Point3{2, 0, 0}));
  EXPECT_TRUE(apply_chordal_offsets({}, {1}, {{1, 0, 0}}).empty());
}

TEST(CompactMesh, KeepsUsedVerticesInAscendingOrder) {
  std::vector<Point3> verts;
  for (int i = 0; i < 10; ++i) verts.push_back({double(i), 0, 0});
  const CompactMesh r = compact_mesh(verts, {{7, 2, 9}, {9, 2, 7}});
  // The used vertices 2, 7 and 9 become 0, 1 and 2, so (7, 2, 9) becomes (1, 0, 2).
  EXPECT_EQ(r.vertices, (std::vector<Point3>{verts[2], verts[7], verts[9]}));
  EXPECT_EQ(r.triangles, (std::vector<Tri>{{1, 0, 2}, {2, 0, 1}}));

  const CompactMesh empty = compact_mesh(verts, {});
  EXPECT_TRUE(empty.vertices.empty());
  EXPECT_TRUE(empty.triangles.empty());

  // Index 10 is past the ten vertices, even though the first triangle is valid.
  EXPECT_THROW(compact_mesh(verts, {{0, 1, 2}, {0, 1, 10}}), InternalFailure);
  EXPECT_THROW(compact_mesh({}, {{0, 0, 0}}), InternalFailure);
}
