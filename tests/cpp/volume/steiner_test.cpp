// Local edits of the tetrahedral store: face split, edge splits, Steiner insertion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <unistd.h>

#include "base/fail.hpp"
#include "volume/delaunay3d.hpp"
#include "volume/delaunay3d_fixtures.hpp"

using namespace d3test;

namespace {

// Random interior points plus the eight corners: the hull is the unit cube.
Delaunay3D cube_store(std::size_t n, std::uint64_t seed) {
  auto pts = random_points(n, seed, 0.05, 0.95);
  for (int c = 0; c < 8; ++c) pts.push_back({double(c & 1), double((c >> 1) & 1), double((c >> 2) & 1)});
  return Delaunay3D(pts);
}

void expect_valid(const Delaunay3D& d, const std::string& what) {
  const auto problem = d3::check_store(d);
  EXPECT_FALSE(problem.has_value()) << what << ": " << problem.value_or("");
}

std::size_t count_holding(const Delaunay3D& d, std::size_t v) {
  std::size_t n = 0;
  for (std::size_t s = 0; s < d.tets.size(); ++s)
    if (d.is_live(s))
      for (std::size_t x : d.tets[s].v) n += x == v;
  return n;
}

bool holds(const std::array<std::size_t, 4>& v, std::size_t id) {
  return std::find(v.begin(), v.end(), id) != v.end();
}

Point lerp(const Point& a, const Point& b, double t) {
  return {a[0] + t * (b[0] - a[0]), a[1] + t * (b[1] - a[1]), a[2] + t * (b[2] - a[2])};
}

Point centroid3(const Point& a, const Point& b, const Point& c) {
  return {(a[0] + b[0] + c[0]) / 3, (a[1] + b[1] + c[1]) / 3, (a[2] + b[2] + c[2]) / 3};
}

// A live real slot whose face 3 is shared with another real tet.
std::size_t interior_face_slot(const Delaunay3D& d) {
  for (std::size_t s = 0; s < d.tets.size(); ++s)
    if (d.is_live(s) && d.tets[s].v[3] != NONE && d.tets[d.tets[s].n[3]].v[3] != NONE) return s;
  return NONE;
}

// A live real slot whose edge (v[0], v[1]) is interior (no ghost around it).
std::size_t interior_edge_slot(const Delaunay3D& d) {
  for (std::size_t s = 0; s < d.tets.size(); ++s) {
    if (!d.is_live(s) || d.tets[s].v[3] == NONE) continue;
    const std::size_t a = d.tets[s].v[0], b = d.tets[s].v[1];
    bool hull = false;
    for (std::size_t u = 0; u < d.tets.size(); ++u)
      if (d.is_live(u) && d.tets[u].v[3] == NONE && holds(d.tets[u].v, a) && holds(d.tets[u].v, b)) hull = true;
    if (!hull) return s;
  }
  return NONE;
}

// Captures standard error around f with the variable set (or unset).
template <class F>
std::string stderr_of(const char* var, bool set, F&& f) {
  if (set) setenv(var, "1", 1);
  else unsetenv(var);
  testing::internal::CaptureStderr();
  f();
  std::string out = testing::internal::GetCapturedStderr();
  unsetenv(var);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Face split

TEST(Delaunay3dFaceSplit, InteriorFaceBecomesSixTets) {
  for (bool lists : {false, true}) {
    Delaunay3D d = cube_store(40, 3);
    if (lists) d.build_vert_tets();
    const std::size_t s = interior_face_slot(d);
    ASSERT_NE(s, NONE);
    const auto f = d3::canonical_face(d.tets[s].v, 3);
    const std::size_t nv = d.verts.size(), live = live_real_count(d);
    const auto r = d.split_face_on_constraint(f[0], f[1], f[2],
                                              centroid3(d.verts[f[0]], d.verts[f[1]], d.verts[f[2]]));
    ASSERT_EQ(r, nv);
    EXPECT_EQ(d.verts.size(), nv + 1);
    EXPECT_EQ(live_real_count(d), live + 4);
    EXPECT_EQ(count_holding(d, nv), 6u);
    expect_valid(d, lists ? "with lists" : "without lists");
    EXPECT_NEAR(real_volume(d), 1.0, 1e-12);
  }
}

TEST(Delaunay3dFaceSplit, HullFaceGetsThreeRealAndThreeGhostTets) {
  Delaunay3D d = cube_store(40, 4);
  std::size_t g = NONE;
  for (std::size_t s = 0; s < d.tets.size() && g == NONE; ++s)
    if (d.is_live(s) && d.tets[s].v[3] == NONE) g = s;
  const auto v = d.tets[g].v;
  const std::size_t nv = d.verts.size();
  // On the hull face itself (the cube face is planar), so the hull is unchanged.
  const auto r = d.split_face_on_constraint(v[0], v[2], v[1], centroid3(d.verts[v[0]], d.verts[v[1]], d.verts[v[2]]));
  ASSERT_EQ(r, nv);
  std::size_t real = 0, ghost = 0;
  for (std::size_t s = 0; s < d.tets.size(); ++s) {
    if (!d.is_live(s) || !holds(d.tets[s].v, nv)) continue;
    (d.tets[s].v[3] == NONE ? ghost : real) += 1;
    if (d.tets[s].v[3] == NONE) {
      EXPECT_LE(p3::orient_3d(d.verts[d.tets[s].v[0]], d.verts[d.tets[s].v[1]], d.verts[d.tets[s].v[2]], d.interior), 0.0);
    }
  }
  EXPECT_EQ(real, 3u);
  EXPECT_EQ(ghost, 3u);
  expect_valid(d, "hull face split");
}

TEST(Delaunay3dFaceSplit, RefusalsLeaveTheStoreUntouched) {
  Delaunay3D d = cube_store(30, 5);
  d.build_vert_tets();
  const Delaunay3D before = d;
  const std::size_t s = interior_face_slot(d);
  const auto f = d3::canonical_face(d.tets[s].v, 3);
  const Point c = centroid3(d.verts[f[0]], d.verts[f[1]], d.verts[f[2]]);
  EXPECT_FALSE(d.split_face_on_constraint(f[0], f[0], f[2], c));
  EXPECT_FALSE(d.split_face_on_constraint(f[0], f[1], f[1], c));
  EXPECT_TRUE(same_store(d, before));
  // A face no live tet owns.
  std::size_t far = NONE;  // a vertex sharing no tet with f[0], f[1]
  for (std::size_t v = 0; v < d.verts.size() && far == NONE; ++v) {
    bool shared = false;
    for (std::size_t t = 0; t < d.tets.size(); ++t)
      if (d.is_live(t) && holds(d.tets[t].v, v) && holds(d.tets[t].v, f[0]) && holds(d.tets[t].v, f[1])) shared = true;
    if (!shared && v != f[0] && v != f[1]) far = v;
  }
  ASSERT_NE(far, NONE);
  EXPECT_FALSE(d.split_face_on_constraint(f[0], f[1], far, c));
  EXPECT_TRUE(same_store(d, before));

  // A point in the face's plane but beyond one of its edges: some child
  // would be inverted, so the split is refused.
  const Point beyond = lerp(c, lerp(d.verts[f[0]], d.verts[f[1]], 0.5), 3.0);
  EXPECT_FALSE(d.split_face_on_constraint(f[0], f[1], f[2], beyond));
  EXPECT_TRUE(same_store(d, before));

  // A hull face of the cube with p on the line through two of its vertices.
  for (std::size_t g = 0; g < d.tets.size(); ++g) {
    if (!d.is_live(g) || d.tets[g].v[3] != NONE) continue;
    const auto v = d.tets[g].v;
    const Point p = lerp(d.verts[v[0]], d.verts[v[1]], 2.0);  // exact on the cube's edges
    EXPECT_FALSE(d.split_face_on_constraint(v[0], v[1], v[2], p));
    break;
  }
  EXPECT_TRUE(same_store(d, before));
}

// ---------------------------------------------------------------------------
// Edge split at an existing vertex

TEST(Delaunay3dEdgeSplit, InteriorAndHullEdgesAtAFreeVertex) {
  for (bool hull_edge : {false, true}) {
    Delaunay3D d = cube_store(50, 6);
    d.build_vert_tets();
    std::size_t a, b;
    if (hull_edge) {
      // The cube edge from (0,0,0) to (1,0,0).
      a = d.verts.size() - 8;
      b = a + 1;
    } else {
      const std::size_t s = interior_edge_slot(d);
      ASSERT_NE(s, NONE);
      a = d.tets[s].v[0];
      b = d.tets[s].v[1];
    }
    std::size_t ring = 0;
    for (std::size_t s = 0; s < d.tets.size(); ++s)
      ring += d.is_live(s) && holds(d.tets[s].v, a) && holds(d.tets[s].v, b);
    ASSERT_GT(ring, 0u);  // a side of a square face is an edge of any triangulation of it
    const std::size_t w = d.push_vertex(lerp(d.verts[a], d.verts[b], 0.375));
    const std::string out = stderr_of("KORV_SEV_DBG", true, [&] { EXPECT_TRUE(d.split_edge_at_vertex(a, b, w)); });
    EXPECT_EQ(out, "") << "successful splits print nothing";
    EXPECT_EQ(count_holding(d, w), 2 * ring);
    for (std::size_t s = 0; s < d.tets.size(); ++s)
      EXPECT_FALSE(d.is_live(s) && holds(d.tets[s].v, a) && holds(d.tets[s].v, b));
    expect_valid(d, hull_edge ? "hull edge" : "interior edge");
    EXPECT_NEAR(real_volume(d), 1.0, 1e-12);
  }
}

TEST(Delaunay3dEdgeSplit, FlatTetsBetweenRingTetsAreRemovedAndBridged) {
  Delaunay3D d = cube_store(60, 7);
  d.build_vert_tets();
  const std::size_t s2 = interior_edge_slot(d);
  ASSERT_NE(s2, NONE);
  const auto t2 = d.tets[s2].v;  // (a, b, y, q) in positive order
  const std::size_t a = t2[0], b = t2[1], y = t2[2], q = t2[3];
  const std::size_t w = d.push_vertex(lerp(d.verts[a], d.verts[b], 0.5));
  // Split tet (a, b, y, q) at w and keep the two flat tets (a, b, w, y) and
  // (a, b, w, q) between the halves and the ring: the state boundary recovery
  // leaves when a segment endpoint lands inside a mesh edge.
  d.free_tet(s2);
  d.alloc_tet({{a, w, y, q}, {NONE, NONE, NONE, NONE}});
  d.alloc_tet({{w, b, y, q}, {NONE, NONE, NONE, NONE}});
  d.alloc_tet({{a, b, w, y}, {NONE, NONE, NONE, NONE}});
  d.alloc_tet({{a, b, w, q}, {NONE, NONE, NONE, NONE}});
  relink_all(d);
  ASSERT_TRUE(d3::check_store(d).has_value()) << "flat tets make the store invalid";

  const std::string out = stderr_of("KORV_SEV_DBG", true, [&] { EXPECT_TRUE(d.split_edge_at_vertex(a, b, w)); });
  EXPECT_EQ(out, "");
  expect_valid(d, "after removing the flat tets");
  EXPECT_NEAR(real_volume(d), 1.0, 1e-12);
  for (std::size_t s = 0; s < d.tets.size(); ++s)
    EXPECT_FALSE(d.is_live(s) && holds(d.tets[s].v, a) && holds(d.tets[s].v, b));
}

TEST(Delaunay3dEdgeSplit, BailsLeaveTheStoreUntouchedAndExplainThemselves) {
  const std::string head = "    [sev DBG] split_edge_at_vertex(";
  // w on the line beyond an end, no tet holds w: the on-edge test is not
  // made; the halves at w would be inverted, so the planning refuses
  // silently.
  {
    Delaunay3D d = cube_store(30, 8);
    const std::size_t s = interior_edge_slot(d);
    const std::size_t a = d.tets[s].v[0], b = d.tets[s].v[1];
    for (double t : {1.25, -0.5}) {
      const std::size_t w = d.push_vertex(lerp(d.verts[a], d.verts[b], t));
      const Delaunay3D before = d;
      EXPECT_EQ(stderr_of("KORV_SEV_DBG", true, [&] { EXPECT_FALSE(d.split_edge_at_vertex(a, b, w)); }), "");
      EXPECT_TRUE(same_store(d, before));
    }
    // Slightly off the line in the middle of the edge (a vertex in no tet):
    // every half is still positive, so the edge is split at w.
    {
      Delaunay3D e = d;
      Point m = lerp(e.verts[a], e.verts[b], 0.5);
      m[0] += 1e-9;
      const std::size_t w = e.push_vertex(m);
      EXPECT_EQ(stderr_of("KORV_SEV_DBG", true, [&] { EXPECT_TRUE(e.split_edge_at_vertex(a, b, w)); }), "");
      expect_valid(e, "split slightly off the line");
    }
    const std::size_t w = d.push_vertex(lerp(d.verts[a], d.verts[b], 0.5));
    const Delaunay3D before = d;
    EXPECT_FALSE(d.split_edge_at_vertex(a, a, w));
    EXPECT_FALSE(d.split_edge_at_vertex(a, b, a));
    EXPECT_TRUE(same_store(d, before));
  }
  // A flat tet holds w, but w lies beyond the edge's end: the on-edge test
  // refuses before anything is planned.
  {
    Delaunay3D d;
    d.verts = {{0, 0, 0}, {2, 0, 0}, {3, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    d.tets.push_back({{0, 1, 2, 3}, {NONE, NONE, NONE, NONE}});
    d.tets.push_back({{0, 1, 3, 4}, {NONE, NONE, NONE, NONE}});
    const Delaunay3D before = d;
    EXPECT_EQ(stderr_of("KORV_SEV_DBG", true, [&] { EXPECT_FALSE(d.split_edge_at_vertex(0, 1, 2)); }),
              head + "0,1;2): bail \u2014 w not on the open edge within tolerance\n");
    EXPECT_TRUE(same_store(d, before));
  }
  // Tiny hand-made stores for the ring bails.
  {
    Delaunay3D d;
    d.verts = {{0, 0, 0}, {2, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    d.tets.push_back({{0, 1, 2, 3}, {NONE, NONE, NONE, NONE}});
    const Delaunay3D before = d;
    EXPECT_EQ(stderr_of("KORV_SEV_DBG", true, [&] { EXPECT_FALSE(d.split_edge_at_vertex(0, 1, 2)); }),
              head + "0,1;2): bail \u2014 entire ring is degenerate\n");
    EXPECT_TRUE(same_store(d, before));
    d.tets[0].v = {0, 1, 2, NONE};
    EXPECT_EQ(stderr_of("KORV_SEV_DBG", true, [&] { EXPECT_FALSE(d.split_edge_at_vertex(0, 1, 2)); }),
              head + "0,1;2): bail \u2014 hull tet contains w\n");
    // No ring at all: silent, even with the switch on.
    EXPECT_EQ(stderr_of("KORV_SEV_DBG", true, [&] { EXPECT_FALSE(d.split_edge_at_vertex(0, 3, 2)); }), "");
  }
}

// ---------------------------------------------------------------------------
// Steiner insertion

TEST(Delaunay3dSteiner, InsideATetSplitsItIntoFour) {
  Delaunay3D d = cube_store(40, 9);
  const std::size_t s = interior_face_slot(d);
  const auto v = d.tets[s].v;
  Point c{};
  for (int k = 0; k < 3; ++k) c[k] = (d.verts[v[0]][k] + d.verts[v[1]][k] + d.verts[v[2]][k] + d.verts[v[3]][k]) / 4;
  ASSERT_EQ(d.find_containing_tet(c), s);
  const std::size_t nv = d.verts.size();
  const auto old_n = d.tets[s].n;
  EXPECT_EQ(d.insert_steiner_local(c), nv);
  // The child for face 0 reuses the old slot and keeps face 0's neighbour.
  EXPECT_TRUE(holds(d.tets[s].v, nv));
  EXPECT_FALSE(holds(d.tets[s].v, v[0]));
  EXPECT_TRUE(holds(d.tets[s].n, old_n[0]));
  EXPECT_EQ(count_holding(d, nv), 4u);
  expect_valid(d, "1-to-4");
}

TEST(Delaunay3dSteiner, VertexEdgeAndOutsideCases) {
  Delaunay3D d = cube_store(40, 10);
  d.build_vert_tets();
  Delaunay3D before = d;
  // Exactly at a vertex: that vertex, nothing changed, nothing printed.
  EXPECT_EQ(stderr_of("KORV_INS_DBG", true, [&] { EXPECT_EQ(d.insert_steiner_local(d.verts[7]), 7u); }), "");
  EXPECT_TRUE(same_store(d, before));

  // On an interior edge: k tets around it become 2k.
  const std::size_t s = interior_edge_slot(d);
  const std::size_t a = d.tets[s].v[0], b = d.tets[s].v[1];
  std::size_t ring = 0;
  for (std::size_t t = 0; t < d.tets.size(); ++t) ring += d.is_live(t) && holds(d.tets[t].v, a) && holds(d.tets[t].v, b);
  std::size_t nv = d.verts.size();
  EXPECT_EQ(d.insert_steiner_local(lerp(d.verts[a], d.verts[b], 0.5)), nv);
  EXPECT_EQ(count_holding(d, nv), 2 * ring);
  expect_valid(d, "interior edge");

  // On a hull edge of the cube (exact midpoint): ghosts around it split too.
  const std::size_t c0 = d.verts.size() - 9;  // corner (0,0,0); one Steiner vertex was appended
  ASSERT_EQ(d.verts[c0], (Point{0, 0, 0}));
  nv = d.verts.size();
  EXPECT_EQ(d.insert_steiner_local({0.5, 0, 0}), nv);
  bool ghost = false;
  for (std::size_t t = 0; t < d.tets.size(); ++t)
    ghost |= d.is_live(t) && d.tets[t].v[3] == NONE && holds(d.tets[t].v, nv);
  EXPECT_TRUE(ghost);
  expect_valid(d, "hull edge");
  EXPECT_NEAR(real_volume(d), 1.0, 1e-12);

  // Outside the hull, below the middle of a bottom triangle: the hull face is split.
  std::size_t g = NONE;
  for (std::size_t t = 0; t < d.tets.size() && g == NONE; ++t) {
    if (!d.is_live(t) || d.tets[t].v[3] != NONE) continue;
    const auto& v = d.tets[t].v;
    if (d.verts[v[0]][2] == 0 && d.verts[v[1]][2] == 0 && d.verts[v[2]][2] == 0) g = t;
  }
  ASSERT_NE(g, NONE);
  Point below = centroid3(d.verts[d.tets[g].v[0]], d.verts[d.tets[g].v[1]], d.verts[d.tets[g].v[2]]);
  below[2] = -1e-3;
  nv = d.verts.size();
  const auto located = d.find_containing_tet(below);
  ASSERT_TRUE(located && d.tets[*located].v[3] == NONE);
  ASSERT_EQ(*located, g);
  EXPECT_EQ(d.insert_steiner_local(below), nv);
  expect_valid(d, "outside the hull");
  EXPECT_GT(real_volume(d), 1.0);
}

TEST(Delaunay3dSteiner, InvertedChildrenAreRefusedNotReordered) {
  Delaunay3D d = cube_store(30, 11);
  const Delaunay3D before = d;
  const std::size_t s = interior_face_slot(d);
  // A 1-to-4 split asked for a point outside the tet.
  EXPECT_FALSE(d.classify_and_split(s, {1, 1, 1, 1}, 0.0, {5, 5, 5}));
  EXPECT_TRUE(same_store(d, before));
  // Edge split at a point on the edge's line beyond an endpoint: children
  // would be inverted; the snap answers with the nearer endpoint instead.
  const std::size_t e = interior_edge_slot(d);
  const std::size_t a = d.tets[e].v[0], b = d.tets[e].v[1];
  EXPECT_EQ(d.split_edge_on_constraint(a, b, lerp(d.verts[a], d.verts[b], 1.5)), b);
  EXPECT_EQ(d.split_edge_on_constraint(a, b, lerp(d.verts[a], d.verts[b], -0.5)), a);
  EXPECT_TRUE(same_store(d, before));
  // Snap rules on their own: an equal pair, and no ring.
  EXPECT_EQ(d.split_edge_on_constraint(a, a, d.verts[a]), std::nullopt);
  // Classification by zero count: three zeros name the vertex, four refuse.
  EXPECT_EQ(d.classify_and_split(s, {1, 0, 0, 0}, 0.0, d.verts[d.tets[s].v[0]]), d.tets[s].v[0]);
  EXPECT_EQ(d.classify_and_split(s, {0, 0, 0, 0}, 0.0, d.verts[0]), std::nullopt);
  EXPECT_THROW(d.classify_and_split(d.tets.size(), {1, 1, 1, 1}, 0.0, {0, 0, 0}), tw::InternalFailure);
  EXPECT_TRUE(same_store(d, before));
}

TEST(Delaunay3dSteiner, FlatLocatedTetSearchesItsNeighbours) {
  // The flat tets (a, b, w, y) and (a, b, w, q) of a half-split tet; a point
  // in the plane of (a, b, y), inside that face, located in the flat tet: the
  // breadth-first search finds a real tet that holds it and splits there.
  // Lattice coordinates keep w and p exactly where they are meant to be.
  std::vector<Point> pts;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k) pts.push_back({double(i), double(j), double(k)});
  Delaunay3D d(pts);
  const std::size_t s2 = interior_edge_slot(d);
  ASSERT_NE(s2, NONE);
  const auto t2 = d.tets[s2].v;
  const std::size_t a = t2[0], b = t2[1], y = t2[2], q = t2[3];
  const std::size_t w = d.push_vertex(lerp(d.verts[a], d.verts[b], 0.5));
  d.free_tet(s2);
  d.alloc_tet({{a, w, y, q}, {NONE, NONE, NONE, NONE}});
  d.alloc_tet({{w, b, y, q}, {NONE, NONE, NONE, NONE}});
  const std::size_t flat = d.alloc_tet({{a, b, w, y}, {NONE, NONE, NONE, NONE}});
  d.alloc_tet({{a, b, w, q}, {NONE, NONE, NONE, NONE}});
  relink_all(d);
  ASSERT_EQ(p3::orient_3d(d.verts[a], d.verts[b], d.verts[w], d.verts[y]), 0.0);
  const Point p = lerp(lerp(d.verts[a], d.verts[b], 0.25), d.verts[y], 0.25);
  d.last = flat;
  ASSERT_EQ(d.find_containing_tet(p), flat);
  const std::size_t nv = d.verts.size();
  const std::string out = stderr_of("KORV_INS_DBG", true, [&] { EXPECT_EQ(d.insert_steiner_local(p), nv); });
  EXPECT_EQ(out, "");
  EXPECT_GT(count_holding(d, nv), 0u);
}

TEST(Delaunay3dSteiner, NonFinitePointsAreRefused) {
  // With NaN orientations the planning would keep every child and commit
  // tets of no defined orientation; such points are refused instead.
  Delaunay3D d = cube_store(40, 15);
  d.build_vert_tets();
  const Delaunay3D before = d;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::size_t s = interior_face_slot(d);
  const auto f = d3::canonical_face(d.tets[s].v, 3);
  for (const Point& p : {Point{nan, 0.5, 0.5}, Point{0.5, nan, nan}, Point{inf, 0.5, 0.5}, Point{0.5, 0.5, -inf}}) {
    EXPECT_FALSE(d.insert_steiner_local(p));
    EXPECT_FALSE(d.split_face_on_constraint(f[0], f[1], f[2], p));
    EXPECT_FALSE(d.split_edge_on_constraint(f[0], f[1], p));
    EXPECT_FALSE(d.classify_and_split(s, {1, 1, 1, 1}, 0.0, p));
  }
  EXPECT_TRUE(same_store(d, before));
  EXPECT_EQ(stderr_of("KORV_INS_DBG", true, [&] { EXPECT_FALSE(d.insert_steiner_local({nan, 1, 2})); }),
            "    [ins DBG] find_containing_tet failed for [NaN, 1, 2]\n");
}

TEST(Delaunay3dSteiner, RefusalMessages) {
  // No slot at all: location fails.
  Delaunay3D d(std::vector<Point>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
  EXPECT_EQ(stderr_of("KORV_INS_DBG", true, [&] { EXPECT_FALSE(d.insert_steiner_local({1, 2.5, 0.1})); }),
            "    [ins DBG] find_containing_tet failed for [1, 2.5, 0.1]\n");
  EXPECT_EQ(stderr_of("KORV_INS_DBG", false, [&] { EXPECT_FALSE(d.insert_steiner_local({1, 2.5, 0.1})); }), "");

  // Outside the hull on the line of a hull edge, where no split of the hull
  // face the walk ends at can take it (it would need an inverted or flat
  // child): the point becomes a new hull vertex over the cube face it sees,
  // in silence.
  Delaunay3D c = cube_store(20, 12);
  const Point p{2, 0, 0};
  const auto g = c.find_containing_tet(p);
  ASSERT_TRUE(g && c.tets[*g].v[3] == NONE);
  const auto v = c.tets[*g].v;
  Delaunay3D split_only = c;
  EXPECT_FALSE(split_only.split_face_on_constraint(v[0], v[2], v[1], p));
  const std::size_t nv = c.verts.size();
  const std::string out = stderr_of("KORV_INS_DBG", true, [&] { EXPECT_EQ(c.insert_steiner_local(p), nv); });
  EXPECT_EQ(out, "");
  expect_valid(c, "hull extended at a point on the line of a hull edge");
  // The cube and the pyramid from p over its face x = 1.
  EXPECT_NEAR(real_volume(c), 1.0 + 1.0 / 3.0, 1e-12);
}

TEST(Delaunay3dSteiner, PointsOutsideTheCubeAddTheConeOverTheFacesTheySee) {
  // Beyond one face, in the plane of a face (the walk may leave through a
  // face the point does not see), and beyond a corner (three faces): each
  // point is a new vertex and the volume grows by the cone from it over the
  // cube faces it sees.
  struct Case {
    Point p;
    double added;
  };
  for (const Case& c : {Case{{0.5, 0.5, 3}, 2.0 / 3.0}, Case{{2, 0.5, 0}, 1.0 / 3.0},
                        Case{{0.5, 0, -1}, 1.0 / 3.0}, Case{{2, 2, 2}, 1.0}}) {
    for (std::size_t last : {std::size_t{0}, std::size_t{7}, std::size_t{40}}) {
      Delaunay3D d = cube_store(20, 16);
      d.build_vert_tets();
      d.last = last;
      const std::size_t nv = d.verts.size();
      EXPECT_EQ(d.insert_steiner_local(c.p), nv);
      expect_valid(d, "cone from " + std::to_string(c.p[0]) + "," + std::to_string(c.p[1]) + "," +
                          std::to_string(c.p[2]));
      EXPECT_NEAR(real_volume(d), 1.0 + c.added, 1e-12);
    }
  }
}

TEST(Delaunay3dSteiner, PointJustOutsideANearlyFlatHullBecomesAHullVertex) {
  // A square roof over a pyramid: the roof is two hull faces meeting at a
  // diagonal, and the only tets under them are the two halves of the
  // pyramid. A point a hair above the diagonal (as a point computed on a
  // segment along a roof that is planar but for rounding comes out) lies
  // outside the hull where no face split can take it: the split of either
  // roof face would need a flat child through the diagonal. The faces it
  // sees each get a tet with it, and the roof's rim new hull faces.
  for (const double hair : {1e-12, 1e-300, 0.25}) {
    std::vector<Point> pts{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0.5, 0.5, -1}};
    Delaunay3D d(pts);
    d.build_vert_tets();
    const double before = real_volume(d);
    const Point p{0.5, 0.5, hair};
    const auto g = d.find_containing_tet(p);
    ASSERT_TRUE(g && d.tets[*g].v[3] == NONE);
    const auto v = d.tets[*g].v;
    Delaunay3D split_only = d;
    EXPECT_FALSE(split_only.split_face_on_constraint(v[0], v[2], v[1], p));
    const std::size_t nv = d.verts.size();
    EXPECT_EQ(d.insert_steiner_local(p), nv) << hair;
    expect_valid(d, "roof at " + std::to_string(hair));
    // Two tets over the roof faces, and the vertex on the hull: the four
    // rim edges with p.
    std::size_t real = 0, ghosts = 0;
    for (std::size_t s = 0; s < d.tets.size(); ++s) {
      if (!d.is_live(s) || !holds(d.tets[s].v, nv)) continue;
      (d.tets[s].v[3] == NONE ? ghosts : real) += 1;
      if (d.tets[s].v[3] != NONE) {
        const auto& t = d.tets[s].v;
        EXPECT_GT(p3::orient_3d(d.verts[t[0]], d.verts[t[1]], d.verts[t[2]], d.verts[t[3]]), 0.0);
      }
    }
    EXPECT_EQ(real, 2u);
    EXPECT_EQ(ghosts, 4u);
    EXPECT_NEAR(real_volume(d), before + hair / 3.0, 1e-12);
    // The incident lists follow.
    for (std::size_t s : d.vert_tets[nv]) EXPECT_TRUE(d.is_live(s) && holds(d.tets[s].v, nv));
    EXPECT_EQ(d.vert_tets[nv].size(), 6u);
  }
}

TEST(Delaunay3dSteiner, ManyRandomInsertionsKeepTheStoreValid) {
  Delaunay3D d = cube_store(100, 13);
  d.build_vert_tets();
  const auto pts = random_points(10000, 14, 0.0, 1.0);
  std::size_t inserted = 0, refused = 0;
  for (std::size_t k = 0; k < pts.size(); ++k) {
    const std::size_t nv = d.verts.size();
    const auto r = d.insert_steiner_local(pts[k]);
    if (r && *r == nv) ++inserted;
    else if (!r) ++refused;
    if (k % 2500 == 2499) expect_valid(d, "after " + std::to_string(k + 1) + " insertions");
  }
  EXPECT_GT(inserted, 9900u);
  expect_valid(d, "at the end");
  EXPECT_NEAR(real_volume(d), 1.0, 1e-9);
}

// ---------------------------------------------------------------------------
// Stacked flat tets

namespace {

// Two flat tets on the same four corners (a, b, c, d), all in the plane
// z = 0, with the quad cut by the diagonal a-b: the upper tets (a, b, c, u)
// and (a, b, d, u) lie against the first copy, the lower tets (a, b, c, l)
// and (a, b, d, l) against the second, and the two copies hold each other
// across (a, c, d) and (b, c, d). Recovery leaves such a stack when it
// undoes a path of flips across a flat region; faces (a, b, c) and (a, b, d)
// are held by four live tets each.
enum : std::size_t { kA, kB, kC, kD, kU, kL };
Delaunay3D flat_stack_store() {
  Delaunay3D d;
  d.verts = {{0, 0, 0}, {2, 0, 0}, {0.5, 1, 0}, {1.5, -1, 0}, {1, 0, 1}, {1, 0, -1}};
  d.interior = {1, 0, 0};
  auto add = [&](std::array<std::size_t, 4> v) {
    if (p3::orient_3d(d.verts[v[0]], d.verts[v[1]], d.verts[v[2]], d.verts[v[3]]) < 0) std::swap(v[0], v[1]);
    d.tets.push_back({v, {NONE, NONE, NONE, NONE}});
    return d.tets.size() - 1;
  };
  const std::size_t upper_c = add({kA, kB, kC, kU}), upper_d = add({kA, kB, kD, kU});
  const std::size_t lower_c = add({kA, kB, kC, kL}), lower_d = add({kA, kB, kD, kL});
  const std::size_t first = add({kA, kB, kC, kD}), second = add({kC, kD, kA, kB});
  for (std::size_t apex : {kU, kL})
    for (auto [x, y] : {std::pair{kA, kC}, {kC, kB}, {kB, kD}, {kD, kA}})
      d.tets.push_back({d.oriented_hull_tet(x, y, apex), {NONE, NONE, NONE, NONE}});
  relink_all(d);
  // The faces held by more than two tets, linked as the stack lies.
  auto link = [&](std::size_t s, std::array<std::size_t, 3> f, std::size_t t) {
    const auto key = d3::face_key(f);
    d.tets[s].n[d3::detail::face_with_key(d.tets[s].v, key)] = t;
    d.tets[t].n[d3::detail::face_with_key(d.tets[t].v, key)] = s;
  };
  link(first, {kA, kB, kC}, upper_c);
  link(first, {kA, kB, kD}, upper_d);
  link(second, {kA, kB, kC}, lower_c);
  link(second, {kA, kB, kD}, lower_d);
  link(first, {kA, kC, kD}, second);
  link(first, {kB, kC, kD}, second);
  d.build_vert_tets();
  return d;
}

// Every link of a live tet leads to a live tet that holds the shared face and
// links back across it (the store may hold a face more than twice here).
std::string link_problem(const Delaunay3D& d) {
  for (std::size_t s = 0; s < d.tets.size(); ++s) {
    if (!d.is_live(s)) continue;
    for (int i = 0; i < 4; ++i) {
      const std::size_t u = d.tets[s].n[i];
      const std::string at = "slot " + std::to_string(s) + " face " + std::to_string(i);
      if (u == NONE || !d.is_live(u)) return at + ": no live neighbour";
      const auto key = d3::face_key(d3::canonical_face(d.tets[s].v, i));
      const int j = d3::detail::face_with_key(d.tets[u].v, key);
      if (j < 0) return at + ": neighbour " + std::to_string(u) + " lacks the face";
      if (d.tets[u].n[j] != s) return at + ": neighbour " + std::to_string(u) + " links elsewhere";
    }
  }
  return "";
}

// A real tet above the stack (a corner with z > 0) linked to one below it (a
// corner with z < 0): the stack no longer lies between them.
std::string link_across_stack(const Delaunay3D& d) {
  auto side = [&](std::size_t s) {
    const auto& v = d.tets[s].v;
    if (v[3] == NONE) return 0;
    for (std::size_t x : v)
      if (d.verts[x][2] != 0) return d.verts[x][2] > 0 ? 1 : -1;
    return 0;
  };
  for (std::size_t s = 0; s < d.tets.size(); ++s)
    if (d.is_live(s))
      for (std::size_t u : d.tets[s].n)
        if (u != NONE && side(s) * side(u) < 0) return "slot " + std::to_string(s) + " links to " + std::to_string(u);
  return "";
}

}  // namespace

TEST(Delaunay3dSteiner, SplitsThroughStackedFlatTetsKeepEveryLinkOnItsFace) {
  struct Case {
    const char* what;
    Point p;
    std::size_t new_tets;  // the tets around p afterwards
    std::size_t flat_new;  // of them, cut from the two flat copies
  };
  const Case cases[] = {
      // On the shared edge a-b: all six tets around it are halved.
      {"edge split", {0.5, 0, 0}, 12, 4},
      // Inside face (a, b, c): its four holders each become three.
      {"face split", {0.75, 0.25, 0}, 12, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Delaunay3D d = flat_stack_store();
    ASSERT_EQ(link_problem(d), "");
    ASSERT_EQ(link_across_stack(d), "");
    const std::size_t np = d.verts.size();
    ASSERT_EQ(d.insert_steiner_local(c.p), np);
    EXPECT_EQ(link_problem(d), "");
    EXPECT_EQ(link_across_stack(d), "");
    std::size_t around = 0, flat = 0;
    for (std::size_t s = 0; s < d.tets.size(); ++s) {
      if (!d.is_live(s) || !holds(d.tets[s].v, np)) continue;
      ++around;
      const auto& v = d.tets[s].v;
      if (v[3] != NONE && p3::orient_3d(d.verts[v[0]], d.verts[v[1]], d.verts[v[2]], d.verts[v[3]]) == 0.0) ++flat;
    }
    EXPECT_EQ(around, c.new_tets);
    EXPECT_EQ(flat, c.flat_new);
  }
}

namespace {

// Two linked real tets whose far corners lie strictly on one side of their
// shared face: one folds over the other.
std::string fold(const Delaunay3D& d) {
  for (std::size_t s = 0; s < d.tets.size(); ++s) {
    if (!d.is_live(s) || d.tets[s].v[3] == NONE) continue;
    const auto& v = d.tets[s].v;
    for (int k = 0; k < 4; ++k) {
      const std::size_t u = d.tets[s].n[k];
      if (u == NONE || !d.is_live(u) || d.tets[u].v[3] == NONE) continue;
      const auto f = d3::canonical_face(v, k);
      std::size_t apex = NONE;
      for (std::size_t x : d.tets[u].v)
        if (x != f[0] && x != f[1] && x != f[2]) apex = x;
      if (apex == NONE) continue;
      const double here = p3::orient_3d(d.verts[f[0]], d.verts[f[1]], d.verts[f[2]], d.verts[v[k]]);
      const double there = p3::orient_3d(d.verts[f[0]], d.verts[f[1]], d.verts[f[2]], d.verts[apex]);
      if ((here > 0.0 && there > 0.0) || (here < 0.0 && there < 0.0))
        return "slot " + std::to_string(s) + " folds over " + std::to_string(u);
    }
  }
  return "";
}

}  // namespace

TEST(Delaunay3dSteiner, PointsAHairOffTheStackNeverFoldItsFlatTets) {
  // A point a rounding error off the plane of the flat tets, within the
  // tolerance of edge a-b or face (a, b, c): cutting a flat tet there makes
  // children of opposite signs, one of which would fold over its neighbours
  // once put in positive order. The point goes where its exact signs put it.
  const struct {
    const char* what;
    Point p;
  } cases[] = {
      {"above edge a-b", {1, 0, 1e-13}},
      {"below edge a-b", {1, 0, -1e-13}},
      {"above face (a, b, c)", {0.75, 0.25, 1e-13}},
      {"below face (a, b, c)", {0.75, 0.25, -1e-13}},
      {"above, near edge a-b", {1, 0.01, 1e-15}},
  };
  for (const auto& [what, p] : cases) {
    SCOPED_TRACE(what);
    Delaunay3D d = flat_stack_store();
    ASSERT_EQ(fold(d), "");
    const std::size_t np = d.verts.size();
    ASSERT_EQ(d.insert_steiner_local(p), np);
    EXPECT_EQ(fold(d), "");
    EXPECT_EQ(link_problem(d), "");
    for (std::size_t s = 0; s < d.tets.size(); ++s) {
      const auto& v = d.tets[s].v;
      if (!d.is_live(s) || v[3] == NONE || !holds(v, np)) continue;
      EXPECT_GT(p3::orient_3d(d.verts[v[0]], d.verts[v[1]], d.verts[v[2]], d.verts[v[3]]), 0.0) << s;
    }
  }
}

TEST(Delaunay3dSteiner, DebugLinesReachStandardErrorAtOnce) {
  // An embedding program may give the C stream `stderr` a buffer; the debug
  // lines are still written whole to descriptor 2 the moment they are made,
  // like every other diagnostic line, and never wait in that buffer.
  Delaunay3D d(std::vector<Point>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
  char path[] = "/tmp/tw_steiner_stderr_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::fflush(stderr);
  const int saved = dup(2);
  dup2(fd, 2);
  static char buffer[1 << 12];
  std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
  setenv("KORV_INS_DBG", "1", 1);
  EXPECT_FALSE(d.insert_steiner_local({1, 2.5, 0.1}));
  unsetenv("KORV_INS_DBG");
  std::string seen(256, '\0');
  const ssize_t got = pread(fd, seen.data(), seen.size(), 0);
  std::fflush(stderr);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  dup2(saved, 2);
  close(saved);
  close(fd);
  unlink(path);
  seen.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  EXPECT_EQ(seen, "    [ins DBG] find_containing_tet failed for [1, 2.5, 0.1]\n");
}
