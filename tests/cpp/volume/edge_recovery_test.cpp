// Recovering a segment between two vertices as a mesh edge by flips.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "volume/boundary_recovery/edge_recovery.hpp"
#include "volume/boundary_recovery/flips.hpp"
#include "volume/boundary_recovery_fixtures.hpp"
#include "volume/mesh_fixtures.hpp"

using namespace brtest;

namespace {

using br::AcrossEdge;
using br::AcrossFace;
using br::AcrossVert;
using br::Boundary;
using br::Obstruction;
using br::Recovered;

// Segment 3-4 through the interior of edge (0, 1) of the shared face.
Delaunay3D through_edge(bool lists) {
  return closed_store({{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {1, 0, 1}, {1, 0, -1}},
                      {{0, 1, 2, 3}, {0, 2, 1, 4}}, lists);
}

// The same, plus an overlapping tet at 3 (slot 2) whose cone holds the
// segment 3-4 strictly inside: a face crossing wins over an edge crossing
// seen earlier.
Delaunay3D through_edge_then_face(bool lists) {
  return closed_store({{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {1, 0, 1}, {1, 0, -1},
                       {0, -1, -0.5}, {2, -1, -0.5}, {1, 1, -0.5}},
                      {{0, 1, 2, 3}, {0, 2, 1, 4}, {3, 5, 6, 7}}, lists);
}

// A column a = 0 (top) .. b = 1 (bottom) through vertex m = 2 on a triangle
// 3, 4, 5 around it; c = 6 sits off the axis below m. Edges (a, m) exists,
// (m, b) does not (a 2-3 flip through face (c, p_i, p_j) makes it).
Delaunay3D column(bool lists) {
  const std::vector<Point> pts{{0, 0, 2},     {0, 0, -2},     {0, 0, 0},      {1, 0, 0},
                               {-0.5, 0.8, 0}, {-0.5, -0.8, 0}, {0.1, 0.1, -1}};
  std::vector<Quad> tets;
  for (int i = 0; i < 3; ++i) {
    const std::size_t p = 3 + i, q = 3 + (i + 1) % 3;
    tets.push_back({0, 2, p, q});
    tets.push_back({2, p, q, 6});
    tets.push_back({6, p, q, 1});
  }
  return closed_store(pts, tets, lists);
}

// The same column with both halves (a, m) and (m, b) present.
Delaunay3D column_both_halves(bool lists) {
  const std::vector<Point> pts{{0, 0, 2},     {0, 0, -2},     {0, 0, 0},
                               {1, 0, 0},     {-0.5, 0.8, 0}, {-0.5, -0.8, 0}};
  std::vector<Quad> tets;
  for (int i = 0; i < 3; ++i) {
    const std::size_t p = 3 + i, q = 3 + (i + 1) % 3;
    tets.push_back({0, 2, p, q});
    tets.push_back({1, 2, p, q});
  }
  return closed_store(pts, tets, lists);
}

// The ring of n tets around edge (u, v) = (0, 1) on the z axis, apices 2 ..
// n+1 on the unit circle in z = 0, apex 2 at (1, 0, 0) and apex 2 + n/2 at
// (-1, 0, 0): the segment between those two lies in one plane with (u, v)
// and crosses it at the origin.
std::vector<Point> ring_points(std::size_t n) {
  // Exact small coordinates (zeros snapped, height a power of two) keep the
  // square ring's triangles exactly equal in weight.
  std::vector<Point> pts{{0, 0, -0.5}, {0, 0, 0.5}};
  auto snap = [](double x) { return std::fabs(x) < 1e-12 ? 0.0 : x; };
  for (std::size_t i = 0; i < n; ++i) {
    const double t = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n);
    pts.push_back({snap(std::cos(t)), snap(std::sin(t)), 0.0});
  }
  pts[2] = {1, 0, 0};
  pts[2 + n / 2] = {-1, 0, 0};
  return pts;
}
Delaunay3D ring_store(std::size_t n, bool lists = true) {
  std::vector<Quad> tets;
  for (std::size_t i = 0; i < n; ++i) tets.push_back({0, 1, 2 + i, 2 + (i + 1) % n});
  return closed_store(ring_points(n), tets, lists);
}

double orient(const Delaunay3D& d, std::size_t a, std::size_t b, std::size_t c, std::size_t e) {
  return p3::orient_3d(d.verts[a], d.verts[b], d.verts[c], d.verts[e]);
}

}  // namespace

TEST(EdgeRecoveryText, FieldListForm) {
  const std::vector<std::pair<Obstruction, std::string>> cases{
      {Recovered{}, "Recovered"},
      {Boundary{}, "Boundary"},
      {AcrossFace{12, {3, 7, 9}}, "AcrossFace { ti: 12, face: [3, 7, 9] }"},
      {AcrossEdge{4, 9}, "AcrossEdge { u: 4, v: 9 }"},
      {AcrossVert{5}, "AcrossVert { v: 5 }"},
  };
  for (const auto& [obs, text] : cases) EXPECT_EQ(br::to_string(obs), text);
}

TEST(EdgeRecoveryAcrossVert, ParameterBoundsAreStrict) {
  // a = 0 at the origin, b = 1 at (1, 0, 0); vertex 2 moves along the axis.
  struct Case {
    Point v;
    std::size_t id;
    bool across;
  };
  const std::vector<Case> cases{
      {{0.5, 0, 0}, 2, true},        {{2e-9, 0, 0}, 2, true},      {{1e-9, 0, 0}, 2, false},
      {{0.999999999, 0, 0}, 2, false}, {{0.9999999, 0, 0}, 2, true}, {{-0.5, 0, 0}, 2, false},
      {{1.5, 0, 0}, 2, false},       {{0.5, 0, 0}, 0, false},      {{0.5, 0, 0}, 1, false},
  };
  for (const auto& c : cases) {
    const std::vector<Point> verts{{0, 0, 0}, {1, 0, 0}, c.v};
    const Obstruction r = br::acrossvert_or_edge(verts, 0, 1, c.id);
    if (c.across)
      EXPECT_EQ(br::to_string(r), "AcrossVert { v: 2 }") << c.v[0];
    else
      EXPECT_EQ(br::to_string(r), "Boundary") << c.v[0] << " id " << c.id;
  }
  // A zero-length segment has no parameter.
  const std::vector<Point> same{{1, 1, 1}, {1, 1, 1}, {1, 1, 1}};
  EXPECT_EQ(br::to_string(br::acrossvert_or_edge(same, 0, 1, 2)), "Boundary");
}

TEST(EdgeRecoveryFinddirection, ObstructionsOnSmallConfigurations) {
  for (bool lists : {true, false}) {
    SCOPED_TRACE(lists ? "with incident lists" : "by slot scan");
    // An existing edge, from either end.
    const Delaunay3D bp = bipyramid(lists);
    EXPECT_EQ(br::to_string(br::finddirection(bp, 0, 3)), "Recovered");
    EXPECT_EQ(br::to_string(br::finddirection(bp, 3, 0)), "Recovered");

    // Through the interior of the shared face: the face is listed with a
    // positive orientation as seen from a.
    for (auto [a, b] : {std::pair<std::size_t, std::size_t>{3, 4}, {4, 3}}) {
      const Obstruction r = br::finddirection(bp, a, b);
      const auto* f = std::get_if<AcrossFace>(&r);
      ASSERT_NE(f, nullptr) << br::to_string(r);
      EXPECT_TRUE(bp.is_live(f->ti));
      EXPECT_NE(std::find(bp.tets[f->ti].v.begin(), bp.tets[f->ti].v.end(), a),
                bp.tets[f->ti].v.end());
      EXPECT_EQ(d3::face_key(f->face), (std::array<std::size_t, 3>{0, 1, 2}));
      EXPECT_GT(orient(bp, a, f->face[0], f->face[1], f->face[2]), 0.0);
    }

    // Through the interior of edge (0, 1): the edge comes in the cyclic order
    // of the face seen from a, so (u, v, 2) is positive from a.
    const Delaunay3D te = through_edge(lists);
    for (auto [a, b] : {std::pair<std::size_t, std::size_t>{3, 4}, {4, 3}}) {
      const Obstruction r = br::finddirection(te, a, b);
      const auto* e = std::get_if<AcrossEdge>(&r);
      ASSERT_NE(e, nullptr) << br::to_string(r);
      EXPECT_EQ(br::edge_key(e->u, e->v), br::edge_key(0, 1));
      EXPECT_GT(orient(te, a, e->u, e->v, 2), 0.0);
    }

    // A face crossing found later still wins over the edge crossing.
    const Delaunay3D tf = through_edge_then_face(lists);
    const Obstruction r = br::finddirection(tf, 3, 4);
    const auto* f = std::get_if<AcrossFace>(&r);
    ASSERT_NE(f, nullptr) << br::to_string(r);
    EXPECT_EQ(f->ti, 2u);
    EXPECT_EQ(d3::face_key(f->face), (std::array<std::size_t, 3>{5, 6, 7}));

    // Through a vertex strictly between the ends.
    EXPECT_EQ(br::to_string(br::finddirection(column(lists), 0, 1)), "AcrossVert { v: 2 }");
  }
}

TEST(EdgeRecoveryFinddirection, NothingAroundTheStartIsBoundary) {
  // Vertex 5 belongs to no tet: nothing around it points anywhere; an empty
  // store has no tets at all.
  for (bool lists : {true, false}) {
    Delaunay3D d = bipyramid(lists);
    d.verts.push_back({5, 5, 5});
    if (lists) d.vert_tets.emplace_back();
    EXPECT_EQ(br::to_string(br::finddirection(d, 5, 0)), "Boundary");
  }
  Delaunay3D empty;
  empty.verts = {{0, 0, 0}, {1, 0, 0}};
  EXPECT_EQ(br::to_string(br::finddirection(empty, 0, 1)), "Boundary");
}

TEST(EdgeRecoveryBudgeted, ExistingEdgeEmptyBudgetAndSameEnds) {
  Delaunay3D d = bipyramid();
  const Delaunay3D before = d;
  br::ProtectedSets none;
  std::uint32_t budget = 10;
  EXPECT_TRUE(br::recover_edge_by_flips_budgeted(d, 0, 3, none.edges, none.faces, budget));
  EXPECT_EQ(budget, 9u);
  budget = 0;
  EXPECT_FALSE(br::recover_edge_by_flips_budgeted(d, 0, 3, none.edges, none.faces, budget));
  EXPECT_EQ(budget, 0u);
  budget = 7;
  EXPECT_FALSE(br::recover_edge_by_flips_budgeted(d, 3, 3, none.edges, none.faces, budget));
  EXPECT_EQ(budget, 7u);
  EXPECT_TRUE(d3test::same_store(d, before));
}

TEST(EdgeRecoveryBudgeted, FlipsThroughAFaceAndAnEdge) {
  struct Case {
    const char* name;
    Delaunay3D (*make)(bool);
  };
  const std::vector<Case> cases{{"through face", [](bool l) { return bipyramid(l); }},
                                {"through edge", through_edge}};
  for (const auto& c : cases) {
    for (bool lists : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (lists ? " with lists" : " without lists"));
      Delaunay3D d = c.make(lists);
      const double vol = d3test::real_volume(d);
      br::ProtectedSets none;
      std::uint32_t budget = 256;
      EXPECT_TRUE(br::recover_edge_by_flips_budgeted(d, 3, 4, none.edges, none.faces, budget));
      EXPECT_TRUE(br::edge_exists_in_tets(d, 3, 4));
      EXPECT_LT(budget, 256u);
      expect_valid(d);
      EXPECT_NEAR(d3test::real_volume(d), vol, 1e-12);
    }
  }
}

TEST(EdgeRecoveryBudgeted, ProtectedFaceAndEdgesAreKept) {
  // The shared face (0, 1, 2) and its edges are boundary: no flip may remove
  // them, so the segment 3-4 stays missing and nothing changes.
  Delaunay3D d = bipyramid();
  const Delaunay3D before = d;
  const std::vector<std::array<std::size_t, 3>> facets{{0, 1, 2}};
  const br::ProtectedSets ps = br::protected_sets_from_faces(facets);
  std::uint32_t budget = 256;
  EXPECT_FALSE(br::recover_edge_by_flips_budgeted(d, 3, 4, ps.edges, ps.faces, budget));
  EXPECT_TRUE(d3test::same_store(d, before));
}

TEST(EdgeRecoveryBudgeted, ThroughAVertex) {
  br::ProtectedSets none;
  for (bool lists : {true, false}) {
    SCOPED_TRACE(lists ? "with lists" : "without lists");
    // Both halves present: recovered although (a, b) is no edge; one unit.
    Delaunay3D halves = column_both_halves(lists);
    std::uint32_t budget = 256;
    EXPECT_TRUE(br::recover_edge_by_flips_budgeted(halves, 0, 1, none.edges, none.faces, budget));
    EXPECT_FALSE(br::edge_exists_in_tets(halves, 0, 1));
    EXPECT_EQ(budget, 255u);

    // The lower half needs a flip.
    Delaunay3D d = column(lists);
    budget = 256;
    EXPECT_TRUE(br::recover_edge_by_flips_budgeted(d, 0, 1, none.edges, none.faces, budget));
    EXPECT_TRUE(br::edge_exists_in_tets(d, 0, 2));
    EXPECT_TRUE(br::edge_exists_in_tets(d, 2, 1));
    expect_valid(d);

    // The budget runs out inside the recursion: the whole call fails.
    Delaunay3D e = column(lists);
    budget = 1;
    EXPECT_FALSE(br::recover_edge_by_flips_budgeted(e, 0, 1, none.edges, none.faces, budget));
    EXPECT_EQ(budget, 0u);
    EXPECT_FALSE(br::edge_exists_in_tets(e, 2, 1));
  }
}

TEST(EdgeRecoveryBudgeted, CoplanarCrossingDefeatsPlainFlips) {
  // The segment crosses edge (0, 1) in its plane and that edge has a ring of
  // six: no plain flip removes it.
  Delaunay3D d = ring_store(6);
  const Delaunay3D before = d;
  br::ProtectedSets none;
  std::uint32_t budget = 256;
  EXPECT_FALSE(br::recover_edge_by_flips_budgeted(d, 2, 5, none.edges, none.faces, budget));
  EXPECT_TRUE(d3test::same_store(d, before));
}

TEST(EdgeRecoveryBudgeted, HighWaterOnlyRises) {
  br::note_flip_budget_used(250);
  EXPECT_GE(br::FLIP_BUDGET_HIGH_WATER.load(), 6u);
  const std::uint32_t now = br::FLIP_BUDGET_HIGH_WATER.load();
  br::note_flip_budget_used(256);
  EXPECT_EQ(br::FLIP_BUDGET_HIGH_WATER.load(), now);
}

TEST(EdgeRecoveryCoplanarRing, RebuildsRingsUntilTheSegmentAppears) {
  for (std::size_t n : {4u, 6u, 8u, 24u}) {
    for (bool lists : {true, false}) {
      SCOPED_TRACE("ring of " + std::to_string(n) + (lists ? " with lists" : " without lists"));
      Delaunay3D d = ring_store(n, lists);
      ASSERT_EQ(br::edge_ring_cycle(d, 0, 1).value_or(std::vector<std::size_t>{}).size(), n);
      const double vol = d3test::real_volume(d);
      br::ProtectedSets none;
      const std::size_t a = 2, b = 2 + n / 2;
      EXPECT_TRUE(br::recover_segment_coplanar_ring(d, a, b, none.edges, none.faces));
      EXPECT_TRUE(br::edge_exists_in_tets(d, a, b));
      EXPECT_FALSE(br::edge_exists_in_tets(d, 0, 1));
      expect_valid(d);
      EXPECT_NEAR(d3test::real_volume(d), vol, 1e-12);
    }
  }
}

TEST(EdgeRecoveryCoplanarRing, RefusalsLeaveTheMeshAlone) {
  br::ProtectedSets none;
  {
    SCOPED_TRACE("ring of 25");
    Delaunay3D d = ring_store(25);
    const Delaunay3D before = d;
    EXPECT_FALSE(br::recover_segment_coplanar_ring(d, 2, 2 + 12, none.edges, none.faces));
    EXPECT_TRUE(d3test::same_store(d, before));
  }
  {
    SCOPED_TRACE("obstructing edge protected");
    Delaunay3D d = ring_store(6);
    const Delaunay3D before = d;
    const std::vector<std::array<std::size_t, 3>> facets{{0, 1, 2}};
    const br::ProtectedSets ps = br::protected_sets_from_faces(facets);
    EXPECT_FALSE(br::recover_segment_coplanar_ring(d, 2, 5, ps.edges, ps.faces));
    EXPECT_TRUE(d3test::same_store(d, before));
  }
  {
    SCOPED_TRACE("not coplanar");
    Delaunay3D d = bipyramid();
    const Delaunay3D before = d;
    EXPECT_FALSE(br::recover_segment_coplanar_ring(d, 3, 4, none.edges, none.faces));
    EXPECT_TRUE(d3test::same_store(d, before));
  }
  {
    SCOPED_TRACE("already an edge");
    Delaunay3D d = ring_store(6);
    EXPECT_TRUE(br::recover_segment_coplanar_ring(d, 2, 3, none.edges, none.faces));
  }
}

TEST(EdgeRecoveryRingGeneral, EqualWeightsTakeTheSmallerSplit) {
  // A square ring: both diagonals give the same max-min weight, so the split
  // at the second apex wins and the new diagonal joins apices 1 and 3 of the
  // ring's apex cycle.
  Delaunay3D d = ring_store(4);
  const auto ring = br::edge_ring_cycle(d, 0, 1);
  ASSERT_TRUE(ring && ring->size() == 4);
  // Apex cycle as the rebuild sees it: A[i] is the apex of ring[i] that
  // ring[i+1] does not hold.
  std::vector<std::size_t> A;
  for (std::size_t i = 0; i < 4; ++i) {
    const auto pq = br::tet_ring_apices(d.tets, (*ring)[i], 0, 1);
    const auto& next = d.tets[(*ring)[(i + 1) % 4]].v;
    const bool next_has_first = std::find(next.begin(), next.end(), pq->first) != next.end();
    A.push_back(next_has_first ? pq->second : pq->first);
  }
  br::ProtectedSets none;
  br::FlipGuard no_target;
  no_target.protected_edges = &none.edges;
  no_target.protected_faces = &none.faces;
  ASSERT_TRUE(br::flip_ring_general(d, 0, 1, *ring, no_target));
  EXPECT_TRUE(br::edge_exists_in_tets(d, A[1], A[3]));
  EXPECT_FALSE(br::edge_exists_in_tets(d, A[0], A[2]));
  EXPECT_EQ(d3test::live_real_count(d), 4u);
  expect_valid(d);
}

TEST(EdgeRecoveryRingGeneral, MalformedRingsChangeNothing) {
  Delaunay3D d = ring_store(4);
  const auto ring = br::edge_ring_cycle(d, 0, 1);
  ASSERT_TRUE(ring && ring->size() == 4);
  const Delaunay3D before = d;
  const br::FlipGuard no_target;
  // The ring walked twice repeats every apex; a ring with a slot that does
  // not hold the edge has no apices.
  std::vector<std::size_t> twice = *ring;
  twice.insert(twice.end(), ring->begin(), ring->end());
  EXPECT_FALSE(br::flip_ring_general(d, 0, 1, twice, no_target));
  std::vector<std::size_t> wrong = *ring;
  wrong[2] = d.tets.size() - 1;  // a ghost away from the edge
  EXPECT_FALSE(br::flip_ring_general(d, 0, 1, wrong, no_target));
  EXPECT_TRUE(d3test::same_store(d, before));
}

TEST(EdgeRecoveryRingGeneral, NoFlatTetrahedraWhenUIsInTheApexPlane) {
  // The ring of six around (0, 1), one of them at the centre of the apex
  // hexagon in z = 0 and the other below it: every triangle of the apex
  // polygon lies in one plane with the centre, so any rebuild would hold
  // flat tets on its side. It must refuse, whichever end is the centre (the
  // symbolic tie-break then puts the centre on either side of the plane).
  std::vector<Quad> tets;
  for (std::size_t i = 0; i < 6; ++i) tets.push_back({0, 1, 2 + i, 2 + (i + 1) % 6});
  br::ProtectedSets none;
  br::FlipGuard no_target;
  no_target.protected_edges = &none.edges;
  no_target.protected_faces = &none.faces;
  for (const std::size_t centre : {0u, 1u}) {
    for (bool lists : {true, false}) {
      SCOPED_TRACE("centre " + std::to_string(centre) + (lists ? " with lists" : " without lists"));
      std::vector<Point> pts = ring_points(6);
      pts[centre] = {0, 0, 0};
      pts[1 - centre] = {0, 0, -0.5};
      Delaunay3D d = closed_store(pts, tets, lists);
      const auto ring = br::edge_ring_cycle(d, 0, 1);
      ASSERT_TRUE(ring && ring->size() == 6);
      const Delaunay3D before = d;
      EXPECT_FALSE(br::flip_ring_general(d, 0, 1, *ring, no_target));
      EXPECT_TRUE(d3test::same_store(d, before));
    }
  }
}

TEST(EdgeRecoveryRingGeneral, ThreeGhostApicesFail) {
  // A hand-made ring of six ghost slots around edge (0, 1) whose apex cycle
  // is NONE, 2, NONE, 3, NONE, 4: not a mesh, and the rebuild must refuse it
  // untouched.
  Delaunay3D d;
  d.verts = {{0, 0, -1}, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}, {-1, 0, 0}};
  const std::vector<std::array<std::size_t, 4>> quads{
      {0, 1, 2, NONE}, {0, 1, NONE, 2}, {0, 1, 3, NONE}, {0, 1, NONE, 3}, {0, 1, 4, NONE},
      {0, 1, NONE, 4}};
  std::vector<std::size_t> ring;
  for (const auto& q : quads) {
    ring.push_back(d.tets.size());
    d.tets.push_back(d3::Tet{q, {NONE, NONE, NONE, NONE}});
  }
  const Delaunay3D before = d;
  const br::FlipGuard no_target;
  EXPECT_FALSE(br::flip_ring_general(d, 0, 1, ring, no_target));
  EXPECT_TRUE(d3test::same_store(d, before));
}

TEST(EdgeRecoveryBudgeted, RandomSegmentsKeepTheMeshValid) {
  // Segments between random vertex pairs of a random Delaunay mesh: every
  // call leaves a valid mesh of the same volume, and a success leaves the
  // edge in place (random points have no vertex on a segment).
  auto pts = d3test::random_points(60, 7);
  for (int c = 0; c < 8; ++c) pts.push_back({double(c & 1), double((c >> 1) & 1), double((c >> 2) & 1)});
  Delaunay3D d(pts);
  d.build_vert_tets();
  const double vol = d3test::real_volume(d);
  br::ProtectedSets none;
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<std::size_t> pick(0, pts.size() - 1);
  int recovered = 0;
  for (int k = 0; k < 60; ++k) {
    const std::size_t a = pick(rng), b = pick(rng);
    if (a == b) continue;
    std::uint32_t budget = 256;
    const bool ok = br::recover_edge_by_flips_budgeted(d, a, b, none.edges, none.faces, budget);
    if (ok) {
      ++recovered;
      EXPECT_TRUE(br::edge_exists_in_tets(d, a, b)) << a << "-" << b;
    }
    br::recover_segment_coplanar_ring(d, a, b, none.edges, none.faces);
    const auto problem = d3::check_store(d);
    ASSERT_FALSE(problem.has_value()) << "after " << a << "-" << b << ": " << *problem;
  }
  EXPECT_GT(recovered, 10);
  EXPECT_NEAR(d3test::real_volume(d), vol, 1e-9);
}

TEST(EdgeRecoveryClosedSurface, BoundaryEdgesRecoveredAndKept) {
  // The edges of a bumpy sphere in the Delaunay mesh of its vertices and some
  // interior points: recovering them one by one never removes a protected
  // edge or facet that is already there, and the mesh stays valid.
  auto [surf, d] = bumpy_sphere_store();
  const double vol = d3test::real_volume(d);
  const br::ProtectedSets ps = br::protected_sets_from_faces(surf.triangles);
  std::vector<br::EdgeKey> edges(ps.edges.begin(), ps.edges.end());
  std::sort(edges.begin(), edges.end());
  std::vector<std::array<std::size_t, 3>> faces(ps.faces.begin(), ps.faces.end());
  std::sort(faces.begin(), faces.end());

  auto present_edges = [&] {
    std::vector<br::EdgeKey> out;
    for (const auto& e : edges)
      if (br::edge_exists_in_tets(d, e.first, e.second)) out.push_back(e);
    return out;
  };
  auto present_faces = [&] {
    std::vector<std::array<std::size_t, 3>> out;
    for (const auto& f : faces)
      if (br::face_exists_in_tets(d, f[0], f[1], f[2])) out.push_back(f);
    return out;
  };
  const std::size_t missing_at_start = edges.size() - present_edges().size();
  ASSERT_GT(missing_at_start, 0u);

  std::size_t recovered = 0;
  for (const auto& [a, b] : edges) {
    if (br::edge_exists_in_tets(d, a, b)) continue;
    const auto edges_before = present_edges();
    const auto faces_before = present_faces();
    std::uint32_t budget = br::FLIP_BUDGET_START;
    bool ok = br::recover_edge_by_flips_budgeted(d, a, b, ps.edges, ps.faces, budget);
    br::note_flip_budget_used(budget);
    if (!ok) ok = br::recover_segment_coplanar_ring(d, a, b, ps.edges, ps.faces);
    if (ok) ++recovered;
    EXPECT_EQ(ok, br::edge_exists_in_tets(d, a, b)) << a << "-" << b;
    for (const auto& e : edges_before)
      ASSERT_TRUE(br::edge_exists_in_tets(d, e.first, e.second))
          << "recovering " << a << "-" << b << " removed " << e.first << "-" << e.second;
    for (const auto& f : faces_before)
      ASSERT_TRUE(br::face_exists_in_tets(d, f[0], f[1], f[2]))
          << "recovering " << a << "-" << b << " removed a facet";
    const auto problem = d3::check_store(d);
    ASSERT_FALSE(problem.has_value()) << "after " << a << "-" << b << ": " << *problem;
  }
  EXPECT_NEAR(d3test::real_volume(d), vol, 1e-9);
  EXPECT_GE(br::FLIP_BUDGET_HIGH_WATER.load(), 1u);
  // Flips alone recover most of them here (72 of 92 at the time of writing).
  EXPECT_GT(2 * recovered, missing_at_start);
}

TEST(EdgeRecoveryRingGeneral, RebuildsOfRandomRingsKeepTheMeshValid) {
  // Every edge of a random Delaunay mesh whose ring has 4 to 24 tets, hull
  // edges (rings with ghost slots) included: the rebuild either refuses
  // untouched or removes the edge and leaves a valid mesh of the same volume.
  auto pts = d3test::random_points(40, 21);
  for (bool lists : {true, false}) {
    SCOPED_TRACE(lists ? "with lists" : "without lists");
    Delaunay3D d(pts);
    if (lists) d.build_vert_tets();
    const double vol = d3test::real_volume(d);
    br::ProtectedSets none;
    br::FlipGuard guard;
    guard.protected_edges = &none.edges;
    guard.protected_faces = &none.faces;
    int rebuilt = 0;
    for (std::size_t u = 0; u < pts.size(); ++u) {
      for (std::size_t v = u + 1; v < pts.size(); ++v) {
        if (!br::edge_exists_in_tets(d, u, v)) continue;
        const auto ring = br::edge_ring_cycle(d, u, v);
        if (!ring || ring->size() < 4 || ring->size() > 24) continue;
        const Delaunay3D before = d;
        if (!br::flip_ring_general(d, u, v, *ring, guard)) {
          ASSERT_TRUE(d3test::same_store(d, before)) << u << "-" << v;
          continue;
        }
        ++rebuilt;
        EXPECT_FALSE(br::edge_exists_in_tets(d, u, v));
        const auto problem = d3::check_store(d);
        ASSERT_FALSE(problem.has_value()) << u << "-" << v << ": " << *problem;
      }
    }
    EXPECT_GT(rebuilt, 20);
    EXPECT_NEAR(d3test::real_volume(d), vol, 1e-9);
  }
}
