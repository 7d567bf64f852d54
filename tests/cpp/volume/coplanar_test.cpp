// Coplanar-region recovery: a missing segment in a flat part of the boundary
// is recovered by replaying 2-D flips as a stack of flat tets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/cdt2/cdt.hpp"
#include "base/fail.hpp"
#include "volume/boundary_recovery_fixtures.hpp"
#include "volume/coplanar.hpp"

using namespace brtest;

namespace {

namespace cp = tw::volume::coplanar;
using cp::RegionOutcome;
using Facet = std::array<std::size_t, 3>;

// Sets an environment variable for the life of the object.
struct ScopedEnv {
  const char* name;
  ScopedEnv(const char* n, const char* value) : name(n) { ::setenv(n, value, 1); }
  ~ScopedEnv() { ::unsetenv(name); }
};

// Validity of a store that may hold flat tets: every live slot linked to a
// live neighbour across each face, mutually, so the slots holding a face pair
// up (a stack of flat tets over one quadrilateral puts a face in four slots);
// no real tet negatively oriented; incident lists equal to a rebuild.
std::string store_problem(const Delaunay3D& d) {
  tw::HashMap<std::array<std::size_t, 3>, int> holders;
  for (std::size_t s = 0; s < d.tets.size(); ++s) {
    if (!d.is_live(s)) continue;
    const auto& t = d.tets[s];
    const bool real = std::find(t.v.begin(), t.v.end(), NONE) == t.v.end();
    if (real && p3::orient_3d(d.verts[t.v[0]], d.verts[t.v[1]], d.verts[t.v[2]], d.verts[t.v[3]]) < 0)
      return "slot " + std::to_string(s) + " negatively oriented";
    for (int i = 0; i < 4; ++i) {
      const std::size_t n = t.n[i];
      if (n == NONE || !d.is_live(n)) return "slot " + std::to_string(s) + " has no live neighbour " + std::to_string(i);
      const auto key = d3::face_key(d3::canonical_face(t.v, i));
      const int j = d3::detail::face_with_key(d.tets[n].v, key);
      if (j < 0) return "neighbour of " + std::to_string(s) + " lacks the face";
      if (d.tets[n].n[j] != s) return "link of " + std::to_string(s) + " not mutual";
      ++holders[key];
    }
  }
  for (const auto& [k, c] : holders)
    if (c % 2 != 0) return "a face is held by " + std::to_string(c) + " slots";
  if (!d.vert_tets.empty()) {
    Delaunay3D copy = d;
    copy.build_vert_tets();
    if (copy.vert_tets.size() != d.vert_tets.size()) return "incident lists sized wrong";
    for (std::size_t v = 0; v < d.vert_tets.size(); ++v) {
      auto x = copy.vert_tets[v], y = d.vert_tets[v];
      std::sort(x.begin(), x.end());
      std::sort(y.begin(), y.end());
      if (x != y) return "incident list of " + std::to_string(v) + " is stale";
    }
  }
  return "";
}

// How many live slots hold the face with the corners of `f`.
std::size_t slots_holding(const Delaunay3D& d, const Facet& f) {
  const auto key = d3::face_key(f);
  std::size_t n = 0;
  for (std::size_t s = 0; s < d.tets.size(); ++s)
    if (d.is_live(s) && d3::detail::face_with_key(d.tets[s].v, key) >= 0) ++n;
  return n;
}

bool in_plane_z0(const Delaunay3D& d, const std::array<std::size_t, 4>& v) {
  for (std::size_t x : v)
    if (x == NONE || d.verts[x][2] != 0.0) return false;
  return true;
}

bool holds_both(const std::array<std::size_t, 4>& v, std::size_t x, std::size_t y) {
  return std::find(v.begin(), v.end(), x) != v.end() && std::find(v.begin(), v.end(), y) != v.end();
}

std::vector<std::size_t> live_flat_slots(const Delaunay3D& d) {
  std::vector<std::size_t> out;
  for (std::size_t s = 0; s < d.tets.size(); ++s)
    if (d.is_live(s) && in_plane_z0(d, d.tets[s].v)) out.push_back(s);
  return out;
}

// A flat region in z = 0 with tets above (apex `top`) over `top_tris`, tets
// below (apex `bottom`) under `bot_tris`, and the given flat tets between;
// either apex may be left out (the hull then lies on that side).
Delaunay3D layered(const std::vector<Point>& pts, const std::vector<Facet>& top_tris,
                   const std::vector<Facet>& bot_tris, const std::vector<Quad>& flats,
                   std::size_t top, std::size_t bottom) {
  std::vector<Quad> real;
  if (top != NONE)
    for (const auto& t : top_tris) real.push_back({t[0], t[1], t[2], top});
  if (bottom != NONE)
    for (const auto& t : bot_tris) real.push_back({t[0], t[1], t[2], bottom});
  real.insert(real.end(), flats.begin(), flats.end());
  return closed_store(pts, real);
}

// The unit square 0-1-2-3 split by 0-2, with apex 4 above and 5 below: the
// plane z = 0 holds no flat tet, and 1-3 is missing.
std::vector<Point> square_points() {
  return {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0.5, 0.5, 1}, {0.5, 0.5, -1}};
}
Delaunay3D square(bool above = true) {
  const std::vector<Facet> tris = {{0, 1, 2}, {0, 2, 3}};
  return layered(square_points(), tris, tris, {}, above ? 4 : NONE, 5);
}

// A 2 x 1 grid 0..5 in z = 0 (row y = 0: 0, 1, 2; row y = 1: 3, 4, 5), seen
// from below split by 0-4 and 1-5 and from above by 1-3 and 2-4, with the two
// flat tets between; apex 6 above, 7 below.
std::vector<Point> grid_points() {
  return {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {0, 1, 0}, {1, 1, 0}, {2, 1, 0}, {1, 0.5, 1}, {1, 0.5, -1}};
}
Delaunay3D grid() {
  return layered(grid_points(), {{0, 1, 3}, {1, 4, 3}, {1, 2, 4}, {2, 5, 4}},
                 {{0, 1, 4}, {0, 4, 3}, {1, 2, 5}, {1, 5, 4}}, {{0, 1, 4, 3}, {1, 2, 5, 4}}, 6, 7);
}

struct Called {
  RegionOutcome outcome;
  std::string err;
};

Called run(Delaunay3D& d, std::size_t a, std::size_t b, const br::ProtectedSets& ps,
        tw::HashSet<std::size_t>& failed) {
  testing::internal::CaptureStderr();
  Called r{cp::recover_segment_coplanar_region(d, a, b, ps.edge_faces, ps.edges, failed), ""};
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

// ---------------------------------------------------------------------------

TEST(CoplanarRegion, SquareWithoutFlatTetsGetsAStackOfTwo) {
  ScopedEnv dbg("KORV_COPL_DBG", "");
  Delaunay3D d = square();
  ASSERT_EQ(store_problem(d), "");
  ASSERT_FALSE(br::edge_exists_in_tets(d, 1, 3));
  const auto ps = br::protected_sets_from_faces(std::vector<Facet>{{0, 1, 3}, {1, 2, 3}});
  tw::HashSet<std::size_t> failed;
  const std::size_t below_a = 2, below_b = 3;  // slots of (0,1,2,5), (0,2,3,5)
  const Called r = run(d, 1, 3, ps, failed);
  EXPECT_TRUE(r.outcome.is_recovered());
  EXPECT_EQ(r.err,
            "    [copl DBG] (1,3): COMMIT \u2014 region 2 faces / 0 flat / 4 verts; req=1 opt=0 "
            "|L1|=1 |L2|=1\n");
  EXPECT_TRUE(br::edge_exists_in_tets(d, 1, 3));
  EXPECT_EQ(store_problem(d), "");
  EXPECT_TRUE(failed.empty());
  EXPECT_GE(cp::REGION_HIGH_WATER.load(), 2u);
  // Two new flat tets: the first sits on the tets below (its n[2] and n[3],
  // across the faces its flip removed), the second under the tets above.
  const auto flats = live_flat_slots(d);
  ASSERT_EQ(flats.size(), 2u);
  std::size_t first = NONE, second = NONE;
  for (std::size_t s : flats) {
    const auto& n = d.tets[s].n;
    if ((n[2] == below_a && n[3] == below_b) || (n[2] == below_b && n[3] == below_a)) first = s;
    else second = s;
  }
  ASSERT_NE(first, NONE);
  ASSERT_NE(second, NONE);
  EXPECT_EQ(d.tets[second].n[2], first);
  EXPECT_EQ(d.tets[second].n[3], first);
  for (std::size_t above : {std::size_t{0}, std::size_t{1}})  // (0,1,2,4), (0,2,3,4)
    EXPECT_NE(std::find(d.tets[above].n.begin(), d.tets[above].n.end(), second), d.tets[above].n.end());
}

TEST(CoplanarRegion, HullRegionWorksLikeAnInteriorOne) {
  Delaunay3D d = square(/*above=*/false);
  ASSERT_EQ(store_problem(d), "");
  const auto ps = br::protected_sets_from_faces(std::vector<Facet>{{0, 1, 3}, {1, 2, 3}});
  tw::HashSet<std::size_t> failed;
  EXPECT_TRUE(run(d, 3, 1, ps, failed).outcome.is_recovered());
  EXPECT_TRUE(br::edge_exists_in_tets(d, 1, 3));
  EXPECT_EQ(store_problem(d), "");
  EXPECT_EQ(live_flat_slots(d).size(), 2u);
}

TEST(CoplanarRegion, FlatTetsAreReplacedByTheFlipStack) {
  ScopedEnv dbg("KORV_COPL_DBG", "");
  Delaunay3D d = grid();
  ASSERT_EQ(store_problem(d), "");
  ASSERT_FALSE(br::edge_exists_in_tets(d, 0, 5));
  // The boundary in the plane split along 0-5; (3, 5) runs through vertex 4
  // and is held by no tet, so it is dropped rather than forced in.
  const std::vector<Facet> facets = {{0, 1, 5}, {0, 5, 4}, {0, 4, 3}, {1, 2, 5}};
  auto ps = br::protected_sets_from_faces(facets);
  ps.edges.insert({3, 5});
  tw::HashSet<std::size_t> failed;
  const Called r = run(d, 0, 5, ps, failed);
  ASSERT_TRUE(r.outcome.is_recovered()) << r.err;
  EXPECT_NE(r.err.find("COMMIT \u2014 region 8 faces / 2 flat / 6 verts; req=1 opt=0 "), std::string::npos)
      << r.err;
  EXPECT_EQ(store_problem(d), "");
  EXPECT_TRUE(br::edge_exists_in_tets(d, 0, 5));
  EXPECT_FALSE(br::edge_exists_in_tets(d, 3, 5));
  // Every edge of both sheets is still an edge.
  for (const auto& [u, w] : std::vector<std::pair<std::size_t, std::size_t>>{
           {0, 4}, {1, 5}, {1, 3}, {2, 4}, {0, 1}, {4, 5}})
    EXPECT_TRUE(br::edge_exists_in_tets(d, u, w)) << u << "-" << w;

  // A second segment, 3-2, crosses 0-5, which is protected and now stands
  // only in flat tets (a commit could lose it), so 0-5 is required too: the
  // two cannot both be edges of one triangulation, and the call gives up
  // without caching or changing anything.
  ASSERT_FALSE(br::edge_exists_in_tets(d, 3, 2));
  auto ps2 = br::protected_sets_from_faces(std::vector<Facet>{{0, 1, 5}, {3, 2, 0}});
  const Delaunay3D before = d;
  for (std::size_t s = 0; s < d.tets.size(); ++s)
    if (d.is_live(s) && !in_plane_z0(d, d.tets[s].v)) {
      ASSERT_FALSE(holds_both(d.tets[s].v, 0, 5));
    }
  ScopedEnv dump("KORV_COPL_DUMP", "");
  const Called r2 = run(d, 3, 2, ps2, failed);
  EXPECT_TRUE(r2.outcome.is_not_applicable());
  EXPECT_NE(r2.err.find("    [copl DBG] (3,2): required constraint (3,2) not recoverable in 2-D \u2014 bail\n"
                        "    [copl DUMP] seg=(3,2)\n"
                        "    [copl DUMP] pts=[[0, 0], [1, 0], [2, 0], [0, 1], [1, 1], [2, 1]]\n"
                        "    [copl DUMP] tris=[["),
            std::string::npos)
      << r2.err;
  EXPECT_TRUE(failed.empty());
  EXPECT_TRUE(d3test::same_store(d, before));
}

TEST(CoplanarRegion, VertexOnTheSegmentAsksForASplit) {
  ScopedEnv dbg("KORV_COPL_DBG", "");
  struct Case {
    std::size_t a, b;
    cp::RegionOutcome::Split want;
  };
  for (const Case& c : std::vector<Case>{{3, 5, {4, 3, 5}}, {5, 3, {4, 5, 3}}, {0, 2, {1, 0, 2}}}) {
    Delaunay3D d = grid();
    const Delaunay3D before = d;
    const auto ps = br::protected_sets_from_faces(
        std::vector<Facet>{{c.a, c.b, c.a == 0 || c.b == 0 ? std::size_t{3} : std::size_t{0}}});
    tw::HashSet<std::size_t> failed;
    const Called r = run(d, c.a, c.b, ps, failed);
    ASSERT_NE(r.outcome.split(), nullptr) << c.a << "-" << c.b;
    EXPECT_EQ(*r.outcome.split(), c.want);
    EXPECT_EQ(r.err, "    [copl DBG] (" + std::to_string(c.a) + "," + std::to_string(c.b) + "): vertex " +
                         std::to_string(c.want.v) + " ON required segment (" + std::to_string(c.want.u) +
                         "," + std::to_string(c.want.w) + ") \u2014 split\n");
    EXPECT_TRUE(failed.empty());
    EXPECT_TRUE(d3test::same_store(d, before));
  }
}

TEST(CoplanarRegion, EntryRefusalsChangeAndCacheNothing) {
  ScopedEnv dbg("KORV_COPL_DBG", "");
  struct Case {
    const char* what;
    std::vector<Facet> facets;
    bool lists = true;
    std::vector<std::size_t> cached = {};
  };
  const std::vector<Case> cases = {
      {"no facet on the segment", {{0, 1, 2}}},
      {"facets in two planes", {{0, 1, 3}, {1, 3, 4}}},
      {"facet holding the ghost id", {{0, 1, 3}, {1, 3, NONE}}},
      {"incident lists not built", {{0, 1, 3}}, false},
      {"endpoint in the negative cache", {{0, 1, 3}}, true, {3}},
  };
  for (const Case& c : cases) {
    Delaunay3D d = square();
    if (!c.lists) d.vert_tets.clear();
    const Delaunay3D before = d;
    br::ProtectedSets ps = br::protected_sets_from_faces(c.facets);
    tw::HashSet<std::size_t> failed(c.cached.begin(), c.cached.end());
    const Called r = run(d, 1, 3, ps, failed);
    EXPECT_TRUE(r.outcome.is_not_applicable()) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_EQ(failed.size(), c.cached.size()) << c.what;
    EXPECT_TRUE(d3test::same_store(d, before)) << c.what;
  }
  // A facet whose vertex is not a vertex of the store is an internal failure.
  Delaunay3D d = square();
  const auto ps = br::protected_sets_from_faces(std::vector<Facet>{{1, 3, 99}});
  tw::HashSet<std::size_t> failed;
  EXPECT_THROW(cp::recover_segment_coplanar_region(d, 1, 3, ps.edge_faces, ps.edges, failed),
               tw::InternalFailure);
}

TEST(CoplanarRegion, FailuresAfterGrowthCacheTheRegion) {
  ScopedEnv dbg("KORV_COPL_DBG", "");
  {
    // Nothing of the store lies in the facet's plane x + y = 1 around 1 and 3:
    // an empty region, so nothing to cache.
    Delaunay3D d = square();
    const auto ps = br::protected_sets_from_faces(std::vector<Facet>{{1, 3, 4}});
    tw::HashSet<std::size_t> failed;
    const Called r = run(d, 1, 3, ps, failed);
    EXPECT_TRUE(r.outcome.is_not_applicable());
    EXPECT_EQ(r.err,
              "    [copl DBG] (1,3): bail \u2014 segment endpoints not in region (region: 0 faces, 0 "
              "flat, 0 verts)\n");
    EXPECT_TRUE(failed.empty());
  }
  {
    // A flat tet on the hull: the hull faces' only finite owner is flat, so
    // the side of the hull is unknown. The region's vertices are cached and
    // a later call touching them stops at once.
    Delaunay3D d = layered(square_points(), {}, {{0, 1, 2}, {0, 2, 3}}, {{0, 1, 2, 3}}, NONE, 5);
    ASSERT_EQ(store_problem(d), "");
    const Delaunay3D before = d;
    const auto ps = br::protected_sets_from_faces(std::vector<Facet>{{0, 1, 3}, {1, 2, 3}, {0, 1, 2}});
    tw::HashSet<std::size_t> failed;
    const Called r = run(d, 1, 3, ps, failed);
    EXPECT_TRUE(r.outcome.is_not_applicable());
    EXPECT_EQ(r.err,
              "    [copl DBG] (1,3): bail \u2014 hull side undetermined (region: 4 faces, 1 flat, 4 "
              "verts)\n");
    EXPECT_EQ(failed, (tw::HashSet<std::size_t>{0, 1, 2, 3}));
    EXPECT_TRUE(d3test::same_store(d, before));
    const Called again = run(d, 0, 1, ps, failed);
    EXPECT_TRUE(again.outcome.is_not_applicable());
    EXPECT_EQ(again.err, "");
  }
}

// The cap is read once per process, so it is tested in a fresh process.
TEST(CoplanarRegionDeathTest, RegionCapOfZeroBailsAtTheFirstPop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto body = [] {
    ::setenv("KORV_COPL_REGION_CAP", "0", 1);
    ::setenv("KORV_COPL_DBG", "1", 1);
    Delaunay3D d = square();
    const auto ps = br::protected_sets_from_faces(std::vector<Facet>{{0, 1, 3}, {1, 2, 3}});
    tw::HashSet<std::size_t> failed;
    const Called r = run(d, 1, 3, ps, failed);
    bool ok = r.outcome.is_not_applicable() &&
              r.err == "    [copl DBG] (1,3): region exceeds cap \u2014 bail\n" &&
              failed == tw::HashSet<std::size_t>{0, 1, 2, 3} && cp::region_cap() == 0;
    // Changing the variable later changes nothing in this process.
    ::setenv("KORV_COPL_REGION_CAP", "100", 1);
    ok = ok && cp::region_cap() == 0;
    // A region that stays empty ends with the endpoints bail instead.
    tw::HashSet<std::size_t> none;
    const auto off = br::protected_sets_from_faces(std::vector<Facet>{{1, 3, 4}});
    ok = ok && run(d, 1, 3, off, none).outcome.is_not_applicable() && none.empty();
    std::exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(body(), testing::ExitedWithCode(0), "");
}

// The round cap of a cylinder (n corners on a circle), the tets above and
// below meeting in one triangulation of it and the boundary's facets in
// another. The flips to a triangulation holding the missing facet edge (a, b)
// and on back to the tets' own one take some facets away and bring them back;
// stacked as flat tets, such a facet would stand in four slots, and a carve
// that tells inside from outside by crossing facets would cross it twice on
// one way up. The recovery then gives up and changes nothing.
TEST(CoplanarRegion, NoStackHoldsAFacetTwice) {
  struct Case {
    std::size_t n;
    std::vector<Facet> tets_side, facets;
    std::size_t a, b;
  };
  const std::vector<Case> cases = {
      {7, {{2, 4, 1}, {0, 4, 6}, {6, 4, 5}, {4, 0, 1}, {4, 2, 3}},
       {{0, 2, 6}, {2, 0, 1}, {5, 2, 3}, {2, 5, 6}, {5, 3, 4}}, 0, 2},
      {8, {{4, 1, 2}, {4, 0, 1}, {4, 2, 3}, {7, 5, 6}, {5, 0, 4}, {0, 5, 7}},
       {{6, 2, 5}, {5, 3, 4}, {2, 0, 1}, {5, 2, 3}, {6, 0, 2}, {0, 6, 7}}, 0, 2},
  };
  for (const Case& c : cases) {
    std::vector<Point> pts;
    for (std::size_t k = 0; k < c.n; ++k) {
      const double t = 2.0 * 3.14159265358979323846 * static_cast<double>(k) / static_cast<double>(c.n);
      pts.push_back({0.1875 * std::cos(t), 0.1875 * std::sin(t), 0.0});
    }
    pts.push_back({0.0, 0.0, 1.0});
    pts.push_back({0.0, 0.0, -1.0});
    Delaunay3D d = layered(pts, c.tets_side, c.tets_side, {}, c.n, c.n + 1);
    ASSERT_EQ(store_problem(d), "") << c.n;
    ASSERT_FALSE(br::edge_exists_in_tets(d, c.a, c.b)) << c.n;
    const auto ps = br::protected_sets_from_faces(c.facets);
    const Delaunay3D before = d;
    tw::HashSet<std::size_t> failed;
    ScopedEnv dbg("KORV_COPL_DBG", "");
    const Called r = run(d, c.a, c.b, ps, failed);
    EXPECT_TRUE(r.outcome.is_not_applicable()) << c.n;
    EXPECT_NE(r.err.find("bail \u2014 a flip brings back a boundary facet"), std::string::npos) << r.err;
    EXPECT_TRUE(d3test::same_store(d, before)) << c.n;
    for (const Facet& f : c.facets) EXPECT_LE(slots_holding(d, f), 2u) << c.n;
  }
}

// A box of random interior points whose square faces are split along the
// diagonal the tetrahedralization did not choose: every such facet edge is
// recovered between the hull and the tets inside.
TEST(CoplanarRegion, BoxFacesWithTheOtherDiagonal) {
  for (unsigned seed = 1; seed <= 4; ++seed) {
    auto pts = d3test::random_points(30, seed, 0.1, 0.9);
    for (int c = 0; c < 8; ++c) pts.push_back({double(c & 1), double((c >> 1) & 1), double((c >> 2) & 1)});
    Delaunay3D d(pts);
    d.build_vert_tets();
    const std::size_t o = 30;
    const int quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    std::vector<Facet> facets;
    for (const auto& q : quads) {
      // Split each face along whichever diagonal is not an edge yet.
      if (br::edge_exists_in_tets(d, o + q[0], o + q[2])) {
        facets.push_back({o + q[0], o + q[1], o + q[3]});
        facets.push_back({o + q[1], o + q[2], o + q[3]});
      } else {
        facets.push_back({o + q[0], o + q[1], o + q[2]});
        facets.push_back({o + q[0], o + q[2], o + q[3]});
      }
    }
    const auto ps = br::protected_sets_from_faces(facets);
    std::vector<br::EdgeKey> missing;
    for (const auto& e : ps.edges)
      if (!br::edge_exists_in_tets(d, e.first, e.second)) missing.push_back(e);
    std::sort(missing.begin(), missing.end());
    EXPECT_EQ(missing.size(), 6u) << seed;
    tw::HashSet<std::size_t> failed;
    for (const auto& [u, w] : missing) {
      const auto r = cp::recover_segment_coplanar_region(d, u, w, ps.edge_faces, ps.edges, failed);
      EXPECT_TRUE(r.is_recovered()) << seed << ": " << u << "-" << w;
      ASSERT_EQ(store_problem(d), "") << seed;
    }
    for (const auto& e : ps.edges) EXPECT_TRUE(br::edge_exists_in_tets(d, e.first, e.second)) << seed;
  }
}

// A planar point set triangulated one way and covered by tets above and
// below; boundary facets triangulating it other ways (a few random chords
// each round) have their missing edges recovered one after the other, so
// later rounds meet the flat stacks of earlier ones. Whatever the outcome the
// store stays valid; a split request changes nothing; and within a round no
// recovered (protected) edge is lost by a later commit.
TEST(CoplanarRegion, SuccessiveRecoveriesInOnePlane) {
  std::size_t recovered = 0, with_flats = 0;
  for (unsigned seed = 1; seed <= 12; ++seed) {
    std::mt19937_64 rng(seed);
    const bool lattice = seed % 4 == 0;  // collinear vertices: split requests
    std::uniform_real_distribution<double> u(0.05, 0.95);
    std::uniform_int_distribution<int> g(1, 5);
    tw::cdt2::Cdt sheet;
    std::vector<Point> pts;
    while (pts.size() < 16) {
      const double x = lattice ? g(rng) / 6.0 : u(rng), y = lattice ? g(rng) / 6.0 : u(rng);
      if (sheet.insert(x, y).status != tw::cdt2::InsertStatus::inserted) continue;
      pts.push_back({x, y, 0.0});
    }
    const std::size_t n = pts.size();
    pts.push_back({0.5, 0.5, 1.0});
    pts.push_back({0.5, 0.5, -1.0});
    std::vector<Facet> sheet_tris;
    for (const auto& f : sheet.faces()) sheet_tris.push_back({f[0], f[1], f[2]});
    Delaunay3D d = layered(pts, sheet_tris, sheet_tris, {}, n, n + 1);
    ASSERT_EQ(store_problem(d), "") << seed;
    std::uniform_int_distribution<std::uint32_t> pick(0, static_cast<std::uint32_t>(n - 1));
    for (int round = 0; round < 4; ++round) {
      tw::cdt2::Cdt boundary;
      for (std::size_t v = 0; v < n; ++v) boundary.insert(pts[v][0], pts[v][1]);
      for (int k = 0; k < 10; ++k) {
        const std::uint32_t x = pick(rng), y = pick(rng);
        if (x != y && boundary.can_add_constraint(x, y)) boundary.add_constraint(x, y);
      }
      ASSERT_EQ(boundary.vertex_count(), n);
      std::vector<Facet> facets;
      for (const auto& f : boundary.faces()) facets.push_back({f[0], f[1], f[2]});
      const auto ps = br::protected_sets_from_faces(facets);
      std::vector<br::EdgeKey> edges(ps.edges.begin(), ps.edges.end());
      std::sort(edges.begin(), edges.end());
      std::vector<br::EdgeKey> done;
      tw::HashSet<std::size_t> failed;
      for (const auto& [a, b] : edges) {
        if (br::edge_exists_in_tets(d, a, b)) continue;
        with_flats += !live_flat_slots(d).empty();
        const Delaunay3D before = d;
        const auto r = cp::recover_segment_coplanar_region(d, a, b, ps.edge_faces, ps.edges, failed);
        ASSERT_EQ(store_problem(d), "") << seed << ": " << a << "-" << b;
        if (r.is_recovered()) {
          ++recovered;
          done.push_back({a, b});
          EXPECT_TRUE(br::edge_exists_in_tets(d, a, b));
        } else if (r.split()) {
          EXPECT_TRUE(d3test::same_store(d, before));
        }
      }
      for (const auto& [a, b] : done)
        EXPECT_TRUE(br::edge_exists_in_tets(d, a, b)) << seed << ": " << a << "-" << b;
    }
  }
  EXPECT_GT(recovered, 10u);
  EXPECT_GT(with_flats, 5u);
}

}  // namespace
