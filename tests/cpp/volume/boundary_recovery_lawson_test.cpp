#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/fail.hpp"
#include "boundary_recovery_fixtures.hpp"
#include "mesh_fixtures.hpp"
#include "volume/boundary_recovery/lawson.hpp"
#include "volume/boundary_recovery/steiner_placement.hpp"

namespace {

using namespace brtest;

struct DbgEnv {
  DbgEnv() { setenv("KORV_LAWSON_DBG", "", 1); }
  ~DbgEnv() { unsetenv("KORV_LAWSON_DBG"); }
};

// A Delaunay store of random points with one more point placed by Steiner
// insertion (which does not restore the Delaunay property).
struct Inserted {
  Delaunay3D d;
  std::size_t m;
};
Inserted with_steiner(std::uint64_t seed, const Point& p) {
  Delaunay3D d(d3test::random_points(60, seed));
  d.build_vert_tets();
  const auto m = d.insert_steiner_local(p);
  EXPECT_TRUE(m.has_value());
  return {std::move(d), m.value_or(0)};
}

TEST(LawsonRestore, RestoresDelaunayAfterInsertion) {
  const br::EdgeSet no_edges;
  const br::FaceSet no_faces;
  const br::FlipGuard guard{0, {NONE, NONE, NONE}, &no_edges, &no_faces};
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(0.2, 0.8);
  std::size_t total = 0;
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    auto [d, m] = with_steiner(seed, {u(rng), u(rng), u(rng)});
    const double vol = real_volume(d);
    for (bool lists : {true, false}) {
      Delaunay3D run = d;
      if (!lists) run.vert_tets.clear();
      const std::size_t flips = br::lawson_restore(run, m, guard);
      total += flips;
      expect_valid(run);
      EXPECT_EQ(d3test::delaunay_violation(run), "") << "seed " << seed;
      EXPECT_NEAR(real_volume(run), vol, 1e-12);
      // The same call on the same store flips the same way.
      Delaunay3D again = d;
      if (!lists) again.vert_tets.clear();
      EXPECT_EQ(br::lawson_restore(again, m, guard), flips);
      EXPECT_TRUE(d3test::same_store(again, run));
    }
  }
  EXPECT_GT(total, 0u);
}

// A vertex inserted next to the hull: the link faces on the hull (ghosts
// across) are left alone, the one inside is repaired.
TEST(LawsonRestore, HullLinkFacesAreSkipped) {
  const br::EdgeSet no_edges;
  const br::FaceSet no_faces;
  const br::FlipGuard guard{0, {NONE, NONE, NONE}, &no_edges, &no_faces};
  for (bool lists : {true, false}) {
    Delaunay3D d = bipyramid(lists);
    // Inside the upper tet, close to the shared face: the lower apex 4 falls
    // inside the sphere of the new tet on that face.
    const auto m = d.insert_steiner_local({0.3, 0.3, 0.05});
    ASSERT_TRUE(m.has_value());
    ASSERT_NE(d3test::delaunay_violation(d), "");
    const std::size_t flips = br::lawson_restore(d, *m, guard);
    EXPECT_GE(flips, 1u);
    expect_valid(d);
    EXPECT_EQ(d3test::delaunay_violation(d), "");
  }
}

TEST(LawsonRestore, NothingToDo) {
  const br::EdgeSet no_edges;
  const br::FaceSet no_faces;
  const br::FlipGuard guard{0, {NONE, NONE, NONE}, &no_edges, &no_faces};
  DbgEnv dbg;
  // An already Delaunay neighbourhood; a vertex in no tet; a vertex beyond
  // the incident lists.
  Delaunay3D d(d3test::random_points(40, 9));
  d.build_vert_tets();
  const Delaunay3D before = d;
  testing::internal::CaptureStderr();
  EXPECT_EQ(br::lawson_restore(d, 7, guard), 0u);
  d.verts.push_back({5, 5, 5});
  d.vert_tets.emplace_back();
  EXPECT_EQ(br::lawson_restore(d, 40, guard), 0u);
  EXPECT_EQ(br::lawson_restore(d, 12345, guard), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  d.verts.pop_back();
  d.vert_tets.pop_back();
  EXPECT_TRUE(d3test::same_store(d, before));
  EXPECT_THROW(br::lawson_restore(d, 7, br::FlipGuard{}), tw::InternalFailure);
}

// With every face of the store protected no repair may happen: the
// violations stay and the debug line counts them.
TEST(LawsonRestore, ProtectedFacesAreNeverFlipped) {
  auto [d, m] = with_steiner(3, {0.5, 0.5, 0.5});
  br::FaceSet all_faces;
  br::EdgeSet no_edges;
  for (std::size_t s = 0; s < d.tets.size(); ++s) {
    if (!d.is_live(s) || d.tets[s].v[3] == NONE) continue;
    for (int k = 0; k < 4; ++k) all_faces.insert(d3::face_key(d3::canonical_face(d.tets[s].v, k)));
  }
  const br::FlipGuard guard{0, {NONE, NONE, NONE}, &no_edges, &all_faces};
  const Delaunay3D before = d;
  ASSERT_NE(d3test::delaunay_violation(d), "");
  DbgEnv dbg;
  testing::internal::CaptureStderr();
  EXPECT_EQ(br::lawson_restore(d, m, guard), 0u);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(d3test::same_store(d, before));
  const std::string head = "    [lawson DBG] m=" + std::to_string(m) + ": ";
  ASSERT_EQ(err.rfind(head, 0), 0u) << err;
  EXPECT_NE(err.find(" link faces still non-Delaunay after 0 flips\n"), std::string::npos) << err;
  EXPECT_EQ(err.find(head + "0 "), std::string::npos) << err;
}

// Only the edges of the link faces protected: 2-to-3 flips still run, the
// ring flips that would remove a protected edge do not, and no protected
// edge disappears.
TEST(LawsonRestore, ProtectedEdgesSurvive) {
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    auto [d, m] = with_steiner(seed, {0.45, 0.5, 0.55});
    br::EdgeSet edges;
    const br::FaceSet no_faces;
    for (std::size_t s : br::tets_incident_to_vertex(d, m))
      for (std::size_t a : d.tets[s].v)
        for (std::size_t b : d.tets[s].v)
          if (a != m && b != m && a < b) edges.insert({a, b});
    const br::FlipGuard guard{0, {NONE, NONE, NONE}, &edges, &no_faces};
    br::lawson_restore(d, m, guard);
    expect_valid(d);
    for (const auto& [a, b] : edges) EXPECT_TRUE(br::edge_exists_in_tets(d, a, b)) << a << "-" << b;
  }
}

// Delaunay stores of closed surfaces' vertices with points inserted inside:
// the boundary edges and facets present before stay present through every
// restoration, and the store stays valid.
TEST(LawsonRestore, KeepsTheRecoveredBoundaryOfClosedSurfaces) {
  for (unsigned seed : {1u, 2u, 3u}) {
    const auto surf = tw_test::bumpy_sphere(2, 0.15, seed);
    Delaunay3D d(surf.vertices);
    d.build_vert_tets();
    const br::ProtectedSets ps = br::protected_sets_from_faces(surf.triangles);
    std::vector<br::FaceKey> faces;
    std::vector<br::EdgeKey> edges;
    for (const auto& f : ps.faces)
      if (br::face_exists_in_tets(d, f[0], f[1], f[2])) faces.push_back(f);
    for (const auto& e : ps.edges)
      if (br::edge_exists_in_tets(d, e.first, e.second)) edges.push_back(e);
    ASSERT_GT(faces.size(), ps.faces.size() / 2);
    const br::FlipGuard guard{0, {NONE, NONE, NONE}, &ps.edges, &ps.faces};
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-0.5, 0.5);
    std::size_t flips = 0;
    for (int k = 0; k < 25; ++k) {
      const auto m = d.insert_steiner_local({u(rng), u(rng), u(rng)});
      ASSERT_TRUE(m.has_value());
      flips += br::lawson_restore(d, *m, guard);
      const auto problem = d3::check_store(d);
      ASSERT_FALSE(problem.has_value()) << *problem;
    }
    EXPECT_GT(flips, 0u);
    for (const auto& f : faces) EXPECT_TRUE(br::face_exists_in_tets(d, f[0], f[1], f[2]));
    for (const auto& e : edges) EXPECT_TRUE(br::edge_exists_in_tets(d, e.first, e.second));
  }
}

Point unit(const Point& x) {
  const double l = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
  return {x[0] / l, x[1] / l, x[2] / l};
}

// The unit normal of the plane of (a, b, c).
Point unit_normal(const Point& a, const Point& b, const Point& c) {
  const double ux = b[0] - a[0], uy = b[1] - a[1], uz = b[2] - a[2];
  const double vx = c[0] - a[0], vy = c[1] - a[1], vz = c[2] - a[2];
  return unit({uy * vz - uz * vy, uz * vx - ux * vz, ux * vy - uy * vx});
}

std::size_t flat_tets(const Delaunay3D& d) {
  std::size_t n = 0;
  for (std::size_t s = 0; s < d.tets.size(); ++s) {
    if (!d.is_live(s)) continue;
    const auto& v = d.tets[s].v;
    if (v[0] == NONE || v[1] == NONE || v[2] == NONE || v[3] == NONE) continue;
    n += br::flat_to_rounding(d.verts[v[0]], d.verts[v[1]], d.verts[v[2]], d.verts[v[3]]);
  }
  return n;
}

// Segments crossing one plane at the corners of a square grid in it: each
// crossing point is computed, so it lies in the plane only to rounding, and
// the four corners of a grid square lie on one circle only to rounding. The
// in-sphere tests among them are decided by that rounding, and restoration
// as the tests lead stacks tets flat to rounding in the plane, which a
// segment crossing the plane there can never pass. With the guard's
// refuse_flat it makes none, and the store stays valid.
TEST(LawsonRestore, RefusingFlatTetsMakesNone) {
  const Point a{0.1, 0.13, 0.31}, b{0.93, 0.21, 0.47}, c{0.37, 0.88, 0.59};
  const Point n = unit_normal(a, b, c);
  const Point e1 = unit({b[0] - a[0], b[1] - a[1], b[2] - a[2]});
  const Point e2{n[1] * e1[2] - n[2] * e1[1], n[2] * e1[0] - n[0] * e1[2], n[0] * e1[1] - n[1] * e1[0]};
  const br::EdgeSet no_edges;
  const br::FaceSet no_faces;
  for (const bool refuse : {false, true}) {
    Delaunay3D d(d3test::random_points(30, 11, -0.5, 1.5));
    d.build_vert_tets();
    br::FlipGuard guard{0, {NONE, NONE, NONE}, &no_edges, &no_faces};
    guard.refuse_flat = refuse;
    std::size_t flips = 0, made_flat = 0;
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 6; ++j) {
        const double u = 0.1 * i, v = 0.1 * j;
        const Point on{a[0] + u * e1[0] + v * e2[0], a[1] + u * e1[1] + v * e2[1], a[2] + u * e1[2] + v * e2[2]};
        const Point p{on[0] + 0.3 * n[0] + 0.05, on[1] + 0.3 * n[1], on[2] + 0.3 * n[2]};
        const Point q{on[0] - 0.2 * n[0] - 0.02, on[1] - 0.2 * n[1], on[2] - 0.2 * n[2] + 0.01};
        const auto x = br::face_segment_crossing_point(p, q, a, b, c);
        ASSERT_TRUE(x.has_value());
        const auto m = d.insert_steiner_local(*x);
        ASSERT_TRUE(m.has_value());
        const std::size_t before = flat_tets(d);
        flips += br::lawson_restore(d, *m, guard);
        const std::size_t after = flat_tets(d);
        if (after > before) made_flat += after - before;
        expect_valid(d);
      }
    EXPECT_GT(flips, 0u);
    if (refuse) {
      EXPECT_EQ(made_flat, 0u);
    } else {
      EXPECT_GT(made_flat, 0u) << "the fixture no longer shows flat tets stacked by restoration";
    }
  }
}

TEST(LawsonRestore, IncidentCandidates) {
  Delaunay3D d = bipyramid();
  d.vert_tets[0] = {7, 2, 5};
  EXPECT_EQ(br::incident_candidates(d, 0), (std::vector<std::size_t>{2, 5, 7}));
  EXPECT_TRUE(br::incident_candidates(d, 99).empty());
  d.vert_tets.clear();
  EXPECT_EQ(br::incident_candidates(d, 99).size(), d.tets.size());
  std::deque<br::FaceKey> q;
  br::push_new_link_faces(d, std::vector<std::size_t>{0, 1, 2, 500}, 3, q);
  ASSERT_EQ(q.size(), 1u);  // slot 1 lacks 3, slot 2 is a ghost, 500 is out of range
  EXPECT_EQ(q[0], (br::FaceKey{0, 1, 2}));
}

}  // namespace
