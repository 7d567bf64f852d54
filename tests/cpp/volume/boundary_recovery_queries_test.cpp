/*
 * Tests the boundary-recovery query layer: geometric predicates (segment/segment and
 * segment/triangle crossings, a symbolically perturbed lifted orientation, a flatness test), flip
 * guards that decide whether a flip may cut or destroy a protected segment or face, and tet
 * look-ups by edge, face and vertex. Most tests build small point sets inline. Others use the
 * brtest fixtures `bipyramid` and `closed_store`. The look-up tests run each store both with and
 * without its incident lists, and compare `SlotsAtVertex` against the slot scan. Volume tests
 * check the sums, the tolerance guard and the stderr report line that flip volume tracking
 * produces.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "base/fail.hpp"
#include "boundary_recovery_fixtures.hpp"
#include "volume/boundary_recovery/queries.hpp"

namespace {

using namespace brtest;

// Each case is true only when both segments meet at one point inside both. A shared endpoint, skew
// lines, collinear overlap, an endpoint resting on the other segment, or the same segment twice
// all count as no crossing.
TEST(RecoveryQueries, SegmentsCrossInterior) {
  // 0..3: convex quad in z = 0; 4: off the plane; 5, 6: on segment 0-1's line;
  // 7: a point of segment 0-2's interior; 8: reflex corner making 1-3 miss 0-8.
  const std::vector<Point> v{{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}, {1, 1, 1},
                             {1, 0, 0}, {3, 0, 0}, {1, 1, 0}, {0.5, 0.5, 0}};
  // a, b and c, d index `v` as the two segments; `why` labels a failing case.
  struct Case { std::size_t a, b, c, d; bool want; const char* why; };
  const Case cases[] = {
      {0, 2, 1, 3, true, "diagonals of a convex quad"},
      {1, 3, 0, 2, true, "same, swapped"},
      {0, 2, 0, 3, false, "shared endpoint"},
      {0, 2, 1, 4, false, "skew"},
      {0, 2, 7, 1, false, "an endpoint touches the other segment"},
      {0, 1, 5, 6, false, "collinear overlapping"},
      {1, 3, 0, 8, false, "coplanar, crossing the line beyond the segment"},
      {0, 2, 0, 2, false, "the same segment"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(br::segments_cross_interior(v, c.a, c.b, c.c, c.d), c.want) << c.why;
  // Id 99 is past the nine points, so the query fails instead of reading out of range.
  EXPECT_THROW(br::segments_cross_interior(v, 0, 2, 1, 99), tw::InternalFailure);
}

// The right triangle in z = 0 with legs of length 4; only its open interior counts, so edges and
// vertices are misses.
TEST(RecoveryQueries, SegmentIntersectsTriangle) {
  const Point a{0, 0, 0}, b{4, 0, 0}, c{0, 4, 0};
  struct Case { Point p, q; bool want; const char* why; };
  const Case cases[] = {
      {{1, 1, -1}, {1, 1, 1}, true, "through the open interior"},
      {{1, 1, 1}, {1, 1, -1}, true, "reversed"},
      {{0, 0, 2}, {2, 2, -2}, true, "slanted through the interior"},
      {{1, 1, 0}, {1, 1, 1}, false, "ends on the plane"},
      {{2, 0, -1}, {2, 0, 1}, false, "through an edge"},
      {{0, 0, -1}, {0, 0, 1}, false, "through a vertex"},
      {{5, 5, -1}, {5, 5, 1}, false, "misses"},
      {{1, 1, 1}, {1, 1, 2}, false, "one side"},
  };
  for (const auto& k : cases)
    EXPECT_EQ(br::segment_intersects_triangle(k.p, k.q, a, b, c), k.want) << k.why;
  // At a tiny scale each side orientation is ~1e-180 and their product
  // underflows to zero: the crossing must still be seen.
  const double s = 1e-60;
  // With s = 1e-60 each orientation is about s³ = 1e-180. A product of two is near 1e-360, below
  // the smallest positive double (about 4.9e-324), so a test on the sign of the product would see
  // zero.
  EXPECT_TRUE(br::segment_intersects_triangle({s, s, -s}, {s, s, s}, {0, 0, 0}, {4 * s, 0, 0},
                                              {0, 4 * s, 0}));
}

TEST(RecoveryQueries, EdgeCrossesConstraintAndEligibility) {
  // Triangle 0 1 2 in z = 0; 3 above and 4 below its interior; 5 a coplanar
  // point so that 0-5 crosses 1-2; 6 far to the side.
  const std::vector<Point> v{{0, 0, 0}, {4, 0, 0}, {0, 4, 0}, {1, 1, 1}, {1, 1, -1},
                             {3, 3, 0}, {9, 9, 9}};
  // In these guards the leading number is 1 with a two-id target (the third id NONE) and 2 with a
  // three-id target; `none` has no target.
  const br::FlipGuard none{};
  const br::FlipGuard seg{1, {1, 2, NONE}};
  const br::FlipGuard face{2, {0, 1, 2}};
  // Edge 0-5 runs from (0,0) to (3,3) and crosses segment 1-2 at (2,2), yet with no target nothing
  // counts as crossed.
  EXPECT_FALSE(br::edge_crosses_constraint(v, 0, 5, none));
  EXPECT_TRUE(br::edge_crosses_constraint(v, 0, 5, seg));
  // Edge 3-4 runs from z = 1 to z = -1 at (1,1), inside triangle 0-1-2.
  EXPECT_TRUE(br::edge_crosses_constraint(v, 3, 4, face));
  // An edge sharing a vertex with the target face never cuts it, however it lies.
  EXPECT_FALSE(br::edge_crosses_constraint(v, 0, 4, face));
  const br::FlipGuard face_through_0{2, {0, 6, 5}};
  // The target 0-6-5 shares vertex 0 with edge 0-3, so the edge is skipped whatever its position.
  EXPECT_FALSE(br::edge_crosses_constraint(v, 0, 3, face_through_0));

  using E = std::optional<br::EdgeKey>;
  using F = std::optional<std::array<std::size_t, 3>>;
  // `e` is a flip's new edge and `f` its new face, either possibly absent; `want` is true when the
  // flip is allowed under guard `g`.
  struct Case { br::FlipGuard g; E e; F f; bool want; const char* why; };
  const Case cases[] = {
      {none, br::EdgeKey{3, 4}, std::array<std::size_t, 3>{0, 1, 2}, true, "no target"},
      {seg, br::EdgeKey{0, 5}, std::nullopt, false, "new edge crosses the segment"},
      {seg, br::EdgeKey{3, 4}, std::nullopt, true, "new edge misses the segment"},
      {br::FlipGuard{1, {3, 4, NONE}}, std::nullopt, std::array<std::size_t, 3>{0, 1, 2}, false,
       "segment pierces the new face"},
      {br::FlipGuard{1, {3, 0, NONE}}, std::nullopt, std::array<std::size_t, 3>{0, 1, 2}, true,
       "segment ends on a face corner"},
      {seg, std::nullopt, std::array<std::size_t, 3>{0, 5, 3}, false,
       "an edge of the new face crosses the segment"},
      {br::FlipGuard{2, {3, 4, 6}}, std::nullopt, std::array<std::size_t, 3>{0, 1, 2}, true,
       "target face away from the new face's edges"},
      {br::FlipGuard{2, {0, 1, 2}}, std::nullopt, std::array<std::size_t, 3>{3, 4, 6}, false,
       "an edge of the new face pierces the target"},
      {br::FlipGuard{2, {0, 1, 2}}, std::nullopt, std::array<std::size_t, 3>{3, 4, 0}, false,
       "edge 3-4 pierces, the edges through 0 are skipped"},
      {br::FlipGuard{2, {0, 1, 2}}, std::nullopt, std::array<std::size_t, 3>{3, 0, 1}, true,
       "every edge touches the target"},
  };
  for (const auto& c : cases) EXPECT_EQ(br::check_flip_eligibility(v, c.e, c.f, c.g), c.want) << c.why;
}

// The two facets share edge 1-2, so they have 3 + 3 − 1 = 5 distinct edges.
TEST(RecoveryQueries, ProtectedSetsFromFaces) {
  const std::vector<std::array<std::size_t, 3>> facets{{0, 1, 2}, {2, 1, 3}};
  const auto ps = br::protected_sets_from_faces(facets);
  EXPECT_EQ(ps.edges.size(), 5u);
  EXPECT_EQ(ps.faces.size(), 2u);
  // Facet {2,1,3} is found as {1,2,3}, so face keys ignore vertex order.
  EXPECT_TRUE(ps.faces.contains({1, 2, 3}));
  const auto& shared = ps.edge_faces.at({1, 2});
  ASSERT_EQ(shared.size(), 2u);
  // Facets sharing an edge are listed in input order and keep their stored orientation.
  EXPECT_EQ(shared[0], (std::array<std::size_t, 3>{0, 1, 2}));
  EXPECT_EQ(shared[1], (std::array<std::size_t, 3>{2, 1, 3}));
  EXPECT_EQ(ps.edge_faces.at({1, 3}).size(), 1u);
}

// Every look-up answers the same with and without the incident lists, skips
// deleted slots, and answers false / empty for an unknown vertex.
TEST(RecoveryQueries, LookupsWithAndWithoutIncidentLists) {
  // Every look-up below runs once using the incident lists and once by scanning the tet slots.
  for (bool lists : {true, false}) {
    SCOPED_TRACE(lists ? "lists built" : "slot scan");
    Delaunay3D d = bipyramid(lists);
    expect_valid(d);
    EXPECT_TRUE(br::edge_exists_in_tets(d, 0, 1));
    EXPECT_TRUE(br::edge_exists_in_tets(d, 3, 0));
    EXPECT_FALSE(br::edge_exists_in_tets(d, 3, 4));
    // Id 77 is past the vertices; both argument orders answer false rather than failing.
    EXPECT_FALSE(br::edge_exists_in_tets(d, 0, 77));
    EXPECT_FALSE(br::edge_exists_in_tets(d, 77, 0));
    EXPECT_TRUE(br::face_exists_in_tets(d, 2, 1, 0));
    EXPECT_TRUE(br::face_exists_in_tets(d, 0, 1, 3));  // a hull face, also held by a ghost
    EXPECT_FALSE(br::face_exists_in_tets(d, 0, 3, 4));
    // The slot scan compares faces: no face repeats an id.
    if (!lists) {
      // A repeated id never matches a face, because faces are compared as three distinct ids.
      EXPECT_FALSE(br::face_exists_in_tets(d, 0, 0, 1));
    }
    // Edge 0-1 is held by the two real tets, slots 0 and 1.
    EXPECT_EQ(br::tets_sharing_edge(d, 0, 1).size(), 2u);  // ghosts are left out
    EXPECT_EQ(br::tets_sharing_edge(d, 0, 3).size(), 1u);
    EXPECT_EQ(br::tets_incident_to_vertex(d, 0).size(), 2u);
    EXPECT_EQ(br::tets_incident_to_vertex(d, 3).size(), 1u);
    EXPECT_TRUE(br::tets_incident_to_vertex(d, 77).empty());
    // Slot 1 holds 0 2 1 4; once deleted, vertex 4 has no tet.
    d.free_tet(1);
    EXPECT_TRUE(br::tets_incident_to_vertex(d, 4).empty());
    EXPECT_EQ(br::tets_sharing_edge(d, 0, 1), (std::vector<std::size_t>{0}));
    EXPECT_TRUE(br::edge_exists_in_tets(d, 0, 4));  // still held by the ghosts below
  }
  // A default-built store has no tets; look-ups answer false rather than failing.
  Delaunay3D empty;
  EXPECT_FALSE(br::edge_exists_in_tets(empty, 0, 1));
  EXPECT_FALSE(br::face_exists_in_tets(empty, 0, 1, 2));
}

// Checks every id pair and triple against a brute-force definition, both through the plain
// look-ups and through a `SlotsAtVertex` index.
TEST(RecoveryQueries, SlotsAtVertexAnswerAsTheSlotScan) {
  // Every pair and triple of ids (repeats and ids past the vertices included)
  // on a store with ghosts, a deleted slot and a tet with a repeated corner.
  const auto surf = tw_test::bumpy_sphere(1, 0.3, 5);
  std::vector<Point> pts = surf.vertices;
  for (const auto& p : tw_test::random_points(12, {-0.4, -0.4, -0.4}, {0.4, 0.4, 0.4}, 3))
    pts.push_back(p);
  Delaunay3D d(pts);
  // Without incident lists, the plain look-ups take the slot-scan path, which the asserts below
  // compare against.
  ASSERT_TRUE(d.vert_tets.empty());
  d.free_tet(3);
  // Copying corner 0 into corner 2 gives slot 5 a repeated vertex, a case both paths must treat
  // alike.
  d.tets[5].v[2] = d.tets[5].v[0];
  const br::SlotsAtVertex at(d);
  // The look-ups' own definition: some live slot holds every id (distinct
  // ids only for faces).
  auto live_slot_holding = [&](std::initializer_list<std::size_t> ids) {
    for (std::size_t s = 0; s < d.tets.size(); ++s) {
      const auto& v = d.tets[s].v;
      bool all = d.is_live(s);
      for (std::size_t x : ids) all = all && std::find(v.begin(), v.end(), x) != v.end();
      if (all) return true;
    }
    return false;
  };
  // The `+ 2` probes two ids past the last vertex.
  const std::size_t n = d.verts.size() + 2;
  for (std::size_t u = 0; u < n; ++u)
    for (std::size_t v = 0; v < n; ++v) {
      ASSERT_EQ(br::edge_exists_in_tets(d, u, v), live_slot_holding({u, v})) << u << " " << v;
      ASSERT_EQ(at.has_edge(d, u, v), br::edge_exists_in_tets(d, u, v)) << u << " " << v;
      for (std::size_t w = 0; w < n; ++w) {
        // Faces are checked against the brute-force definition only for distinct ids.
        // `SlotsAtVertex` is still compared with the scan on every triple.
        if (u != v && v != w && u != w) {
          ASSERT_EQ(br::face_exists_in_tets(d, u, v, w), live_slot_holding({u, v, w}))
              << u << " " << v << " " << w;
        }
        ASSERT_EQ(at.has_face(d, u, v, w), br::face_exists_in_tets(d, u, v, w))
            << u << " " << v << " " << w;
      }
    }
  // An index built on an empty store answers false.
  EXPECT_FALSE(br::SlotsAtVertex(Delaunay3D{}).has_face(Delaunay3D{}, 0, 1, 2));
}

// The apices come back in the tet's own slot order. For {5,7,2,9}, both (7,9) and (9,5) leave the
// other two ids in stored order, giving {5,2} and {7,2}.
TEST(RecoveryQueries, TetRingApices) {
  std::vector<d3::Tet> tets{{{5, 7, 2, 9}, {}}, {{5, 5, 2, 9}, {}}};
  EXPECT_EQ(br::tet_ring_apices(tets, 0, 7, 9), (std::pair<std::size_t, std::size_t>{5, 2}));
  EXPECT_EQ(br::tet_ring_apices(tets, 0, 9, 5), (std::pair<std::size_t, std::size_t>{7, 2}));
  EXPECT_FALSE(br::tet_ring_apices(tets, 0, 7, 8).has_value());  // 8 not held
  EXPECT_FALSE(br::tet_ring_apices(tets, 0, 7, 7).has_value());  // u == v
  // Tet {5,5,2,9} holds 5 twice, so the ring around 5-9 has no defined apices.
  EXPECT_FALSE(br::tet_ring_apices(tets, 1, 5, 9).has_value());  // u held twice
  // Slot 2 is past the two tets.
  EXPECT_THROW(br::tet_ring_apices(tets, 2, 7, 9), tw::InternalFailure);
}

// Points 0..3 lie in z = 0, so the exact orientation is zero, and the symbolic tie-break must
// still give a sign.
TEST(RecoveryQueries, LiftedOrientSosNeverZero) {
  const std::vector<Point> v{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}};
  const double o = br::lifted_orient_sos(v, 0, 1, 2, 3);  // coplanar
  EXPECT_NE(o, 0.0);
  // Swapping two points flips the symbolic sign too.
  EXPECT_EQ(br::lifted_orient_sos(v, 1, 0, 2, 3) > 0, o < 0);
  // Four points on one line leave the perturbation without a decision, which is reported as a
  // failure.
  EXPECT_THROW(br::lifted_orient_sos(v, 0, 4, 5, 6), tw::InternalFailure);  // all on one line
  EXPECT_THROW(br::lifted_orient_sos(v, 0, 1, 2, 7), tw::InternalFailure);  // out of range
}

// Slots 0 and 1 share face 0-1-2. A 2-3 flip across it removes the face, so it counts only when
// that face is protected.
TEST(RecoveryQueries, Flip23DestroysProtected) {
  const Delaunay3D d = bipyramid();
  br::FaceSet prot{{0, 1, 2}};
  EXPECT_TRUE(br::flip23_destroys_protected(d.tets, 0, 1, prot));
  EXPECT_FALSE(br::flip23_destroys_protected(d.tets, 0, 1, br::FaceSet{{0, 1, 3}}));
  EXPECT_FALSE(br::flip23_destroys_protected(d.tets, 0, 1, br::FaceSet{}));
  // Two ghosts share a face holding NONE; slot 0 and a ghost below share none.
  std::size_t g1 = NONE, g2 = NONE, g_below = NONE;
  // Slots from 2 on are the ghosts. Those holding vertex 4 lie below; g2 is the first later upper
  // ghost that shares a face with g1.
  for (std::size_t s = 2; s < d.tets.size(); ++s) {
    const auto& v = d.tets[s].v;
    const bool has4 = v[0] == 4 || v[1] == 4 || v[2] == 4;
    if (has4) g_below = s;
    else if (g1 == NONE) g1 = s;
    else if (g2 == NONE && d3::shared_face_indices(d.tets[g1].v, v)) g2 = s;
  }
  ASSERT_NE(g2, NONE);
  // Protected keys containing NONE must not match the ghost face shared by g1 and g2.
  br::FaceSet with_none{d3::face_key({0, 1, NONE}), d3::face_key({0, 2, NONE}),
                        d3::face_key({1, 2, NONE})};
  EXPECT_FALSE(br::flip23_destroys_protected(d.tets, g1, g2, with_none));
  // Slot 0 and the lower ghost share no face, so nothing can be destroyed.
  EXPECT_FALSE(br::flip23_destroys_protected(d.tets, 0, g_below, prot));
  EXPECT_THROW(br::flip23_destroys_protected(d.tets, 0, 999, prot), tw::InternalFailure);
}

TEST(RecoveryQueries, RingFlipDestroysProtected) {
  for (bool lists : {true, false}) {
    const Delaunay3D d = bipyramid(lists);
    br::EdgeSet edges;
    br::FaceSet faces;
    // The guard points at `edges` and `faces`, so the inserts below change what it protects.
    const br::FlipGuard g{0, {NONE, NONE, NONE}, &edges, &faces};
    EXPECT_FALSE(br::ring_flip_destroys_protected(d, 0, 1, g));
    edges.insert({3, 4});  // held by no tet
    // A protected edge that no tet holds makes the ring flip count as destructive.
    EXPECT_TRUE(br::ring_flip_destroys_protected(d, 4, 3, g));
    faces.insert({0, 1, 3});  // a face around edge (0, 1)
    EXPECT_TRUE(br::ring_flip_destroys_protected(d, 1, 0, g));
    EXPECT_FALSE(br::ring_flip_destroys_protected(d, 2, 4, g));
    // A default guard has no protected sets to consult.
    EXPECT_THROW(br::ring_flip_destroys_protected(d, 0, 1, br::FlipGuard{}), tw::InternalFailure);
  }
}

TEST(RecoveryQueries, FlipVolumeSums) {
  Delaunay3D d = bipyramid();
  // Each real tet has volume (1/3)·(1/2)·1 = 1/6, so the two together give 1/3.
  const double v0 = 1.0 / 3.0;  // base area 1/2, heights 1 and 1
  std::vector<std::size_t> ghost_only, real{0, 1};
  for (std::size_t s = 2; s < d.tets.size(); ++s) ghost_only.push_back(s);
  auto r = br::flipvol_of(d, real);
  EXPECT_NEAR(r.volume, v0, 1e-15);
  EXPECT_FALSE(r.touches_hull);
  // A ghost adds no volume but marks the set as touching the hull.
  r = br::flipvol_of(d, std::vector<std::size_t>{ghost_only[0]});
  EXPECT_EQ(r.volume, 0.0);
  EXPECT_TRUE(r.touches_hull);
  // The out-of-range slot adds nothing, leaving slot 0's 1/6.
  r = br::flipvol_of(d, std::vector<std::size_t>{0, 12345});  // out of range: skipped
  EXPECT_NEAR(r.volume, v0 / 2, 1e-15);
  d.free_tet(0);
  d.free_tet(ghost_only[0]);
  // Freed slots add no volume and no hull contact.
  r = br::flipvol_of(d, std::vector<std::size_t>{0, ghost_only[0]});
  EXPECT_EQ(r.volume, 0.0);
  EXPECT_FALSE(r.touches_hull);

  // The quads give 1/6 + 0 + 1/6 = 1/3; the quad with NONE adds nothing.
  const std::vector<Quad> quads{{0, 1, 2, 3}, {0, 1, 2, NONE}, {1, 0, 2, 4}};
  EXPECT_NEAR(br::flipvol_of_candidates(d.verts, quads), v0, 1e-15);
  EXPECT_THROW(br::flipvol_of_candidates(d.verts, std::vector<Quad>{{0, 1, 2, 50}}),
               tw::InternalFailure);
}

TEST(RecoveryQueries, FlipVolumeGuard) {
  struct Case { double old_v, new_v; bool want; };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The cases bracket the tolerance: between 9e-10 and 2e-9 relative to an old volume of 1, and
  // between 1e-12 and 2e-12 when the old volume is zero. A NaN on either side fails.
  const Case cases[] = {
      {1.0, 1.0 + 1e-10, true},  {1.0, 1.0 - 9e-10, true}, {1.0, 1.0 + 2e-9, false},
      {0.0, 1e-12, true},        {0.0, 2e-12, false},      {1e-3, 0.0, false},
      {nan, 1.0, false},         {1.0, nan, false},        {0.0, 0.0, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(br::flipvol_guard_passes(c.old_v, c.new_v), c.want) << c.old_v << " -> " << c.new_v;
}

TEST(RecoveryQueries, FlatToRounding) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A point computed in the plane of a slanted triangle: in it only to the
  // rounding of its coordinates.
  const Point a{0.1, 0.13, 0.31}, b{0.93, 0.21, 0.47}, c{0.37, 0.88, 0.59};
  // Maps (s, t) to a + s(b−a) + t(c−a) and scales the result by k. Such points are coplanar with
  // a, b, c only up to rounding.
  auto in_plane = [&](double s, double t, double k) {
    return Point{k * (a[0] + s * (b[0] - a[0]) + t * (c[0] - a[0])),
                 k * (a[1] + s * (b[1] - a[1]) + t * (c[1] - a[1])),
                 k * (a[2] + s * (b[2] - a[2]) + t * (c[2] - a[2]))};
  };
  auto scaled = [](const Point& p, double k) { return Point{k * p[0], k * p[1], k * p[2]}; };
  struct Case { std::array<Point, 4> p; bool want; const char* what; };
  const Case cases[] = {
      {{Point{0, 0, 0}, Point{1, 0, 0}, Point{0, 1, 0}, Point{0, 0, 1}}, false, "corner tet"},
      {{Point{0, 0, 0}, Point{1, 0, 0}, Point{0, 1, 0}, Point{0.5, 0.5, 1e-7}}, false, "thin sliver"},
      // A needle face (angle 1e-5) under an apex well off it.
      {{Point{0, 0, 0}, Point{1, 0, 0}, Point{1, 1e-5, 0}, Point{0.5, 0, 1}}, false, "needle face"},
      {{Point{0, 0, 0}, Point{1, 0, 0}, Point{0, 1, 0}, Point{0.3, 0.3, 0}}, true, "exactly flat"},
      {{a, b, c, in_plane(0.3, 0.4, 1.0)}, true, "point computed in the plane"},
      {{a, b, in_plane(0.6, 0.1, 1.0), in_plane(0.2, 0.7, 1.0)}, true, "two computed points"},
      {{scaled(a, 1e-4), scaled(b, 1e-4), scaled(c, 1e-4), in_plane(0.3, 0.4, 1e-4)}, true, "at 1e-4"},
      {{a, b, c, Point{nan, 0, 0}}, false, "NaN"},
  };
  // The second call reorders the four corners.
  for (const auto& k : cases) {
    EXPECT_EQ(br::flat_to_rounding(k.p[0], k.p[1], k.p[2], k.p[3]), k.want) << k.what;
    // Which corner comes first does not matter.
    EXPECT_EQ(br::flat_to_rounding(k.p[3], k.p[1], k.p[0], k.p[2]), k.want) << k.what;
  }
}

TEST(RecoveryQueries, FlipVolumeReportLine) {
  // A unit-volume tet reported against an old volume 1e-10 smaller / equal.
  Delaunay3D d = closed_store({{0, 0, 0}, {6, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{0, 1, 2, 3}});
  const std::vector<std::size_t> slots{0, 1};
  testing::internal::CaptureStderr();
  // The change is 1 − (1 − 1e-10) = 1e-10. It prints as +0.000000000 with nine decimals, yet the
  // line still appears because the change is not zero.
  br::flipvol_report("flip_2_to_3", false, d, slots, 1.0 - 1e-10);
  br::flipvol_report("flip_3_to_2", true, d, slots, 1.0);  // no change: silent
  // The change is 1 − 1.5 = −0.5.
  br::flipvol_report("flip_ring4", true, d, slots, 1.5);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "    [FLIPVOL] flip_2_to_3 \xCE\x94=+0.000000000 hull_old=false hull_new=true\n"
            "    [FLIPVOL] flip_ring4 \xCE\x94=-0.500000000 hull_old=true hull_new=true\n");
}

}  // namespace
