// Where a Steiner point goes on a segment, and the facet split that follows it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/fail.hpp"
#include "volume/boundary_recovery/queries.hpp"
#include "volume/boundary_recovery/steiner_placement.hpp"
#include "volume/delaunay3d_fixtures.hpp"
#include "volume/predicates3d.hpp"

using namespace d3test;
namespace br = tw::volume::boundary_recovery;

namespace {

using Facets = std::vector<std::array<std::size_t, 3>>;

// A store holding exactly the listed tets (unlinked): the placement scans
// read only the slots' corners.
Delaunay3D store_of(std::vector<Point> verts, const std::vector<std::array<std::size_t, 4>>& tets) {
  Delaunay3D d;
  d.verts = std::move(verts);
  for (const auto& v : tets) d.tets.push_back(d3::Tet{v, {NONE, NONE, NONE, NONE}});
  return d;
}

template <class F>
std::string stderr_with(const char* var, F&& f) {
  setenv(var, "", 1);  // an empty value switches it on too
  testing::internal::CaptureStderr();
  f();
  std::string out = testing::internal::GetCapturedStderr();
  unsetenv(var);
  return out;
}

void expect_point(const std::optional<Point>& got, const Point& want, const std::string& what) {
  ASSERT_TRUE(got.has_value()) << what;
  for (int k = 0; k < 3; ++k) EXPECT_DOUBLE_EQ((*got)[k], want[k]) << what << " coord " << k;
}

}  // namespace

TEST(SteinerPlacementFace, PlaneCrossingInsideTheSegment) {
  const Point pa{0, 0, 0}, pb{0, 0, 4};
  struct Case {
    const char* what;
    Point p, q, r;
    std::optional<double> z;  // expected crossing height
  };
  const Case cases[] = {
      {"through the triangle", {-1, -1, 1}, {1, -1, 1}, {0, 1, 1}, 1.0},
      // Only the plane counts, not the triangle.
      {"plane crossing beside the triangle", {5, 5, 3}, {6, 5, 3}, {5, 6, 3}, 3.0},
      {"tilted plane", {-1, 0, 1}, {1, 0, 3}, {0, 1, 2}, 2.0},
      {"parallel to the plane", {0, 0, 1}, {1, 0, 1}, {0, 0, 2}, std::nullopt},
      {"plane through a", {-1, -1, 0}, {1, -1, 0}, {0, 1, 0}, std::nullopt},
      {"plane through b", {-1, -1, 4}, {1, -1, 4}, {0, 1, 4}, std::nullopt},
      {"plane beyond b", {-1, -1, 5}, {1, -1, 5}, {0, 1, 5}, std::nullopt},
      {"plane behind a", {-1, -1, -1}, {1, -1, -1}, {0, 1, -1}, std::nullopt},
      // The window 1e-9 < t < 0.999999999 is open at both ends.
      {"t = 1e-9 exactly", {-1, -1, 4 * 1e-9}, {1, -1, 4 * 1e-9}, {0, 1, 4 * 1e-9}, std::nullopt},
      {"t = 2e-9", {-1, -1, 4 * 2e-9}, {1, -1, 4 * 2e-9}, {0, 1, 4 * 2e-9}, 4 * 2e-9},
      {"t = 0.999999999 exactly", {-1, -1, 4 * 0.999999999}, {1, -1, 4 * 0.999999999},
       {0, 1, 4 * 0.999999999}, std::nullopt},
      {"t = 0.999999998", {-1, -1, 4 * 0.999999998}, {1, -1, 4 * 0.999999998},
       {0, 1, 4 * 0.999999998}, 4 * 0.999999998},
  };
  for (const Case& c : cases) {
    const auto got = br::face_segment_crossing_point(pa, pb, c.p, c.q, c.r);
    if (c.z) expect_point(got, {0, 0, *c.z}, c.what);
    else EXPECT_FALSE(got.has_value()) << c.what;
  }
}

TEST(SteinerPlacementEdge, ClosestApproachStrictlyInside) {
  // Segment 0-1 along x; edges 2-3 cross it at x = 0.25, x = 0 (at a) and
  // miss it by running parallel; 6-7 passes over it at height 1.
  const std::vector<Point> verts = {{0, 0, 0}, {1, 0, 0}, {0.25, -1, 0}, {0.25, 1, 0},
                                    {0, -1, 0},  {0, 1, 0}, {0.5, -1, 1},  {0.5, 1, 1},
                                    {0, 1, 0},   {1, 1, 0}};
  expect_point(br::edge_segment_crossing_point(verts, 0, 1, 2, 3), {0.25, 0, 0}, "crossing");
  // A skew edge still gives the closest point on the segment.
  expect_point(br::edge_segment_crossing_point(verts, 0, 1, 6, 7), {0.5, 0, 0}, "skew");
  // The exchanged call measures from the other end, same point.
  expect_point(br::edge_segment_crossing_point(verts, 1, 0, 2, 3), {0.25, 0, 0}, "exchanged");
  EXPECT_FALSE(br::edge_segment_crossing_point(verts, 0, 1, 4, 5).has_value()) << "through a";
  EXPECT_FALSE(br::edge_segment_crossing_point(verts, 0, 1, 8, 9).has_value()) << "parallel";
  // The window 1e-9 < t < 0.999999999 is open at both ends.
  for (const auto& [x, inside] : {std::pair{1e-9, false}, std::pair{2e-9, true},
                                  std::pair{0.999999999, false}, std::pair{0.999999998, true}}) {
    const std::vector<Point> w = {{0, 0, 0}, {1, 0, 0}, {x, -1, 1}, {x, 1, 1}};
    EXPECT_EQ(br::edge_segment_crossing_point(w, 0, 1, 2, 3).has_value(), inside) << "x=" << x;
  }
  EXPECT_THROW(br::edge_segment_crossing_point(verts, 0, 1, 2, 10), tw::InternalFailure);
}

TEST(SteinerPlacementEdge, DebugLinesExplainEveryMiss) {
  const std::vector<Point> verts = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {0, -1, 0}, {0, 1, 0}};
  const std::string parallel =
      stderr_with("KORV_ESC_DBG", [&] { br::edge_segment_crossing_point(verts, 0, 1, 2, 3); });
  EXPECT_EQ(parallel, "    [esc DBG] (0,1)x(2,3): PARALLEL n2=0e0\n");
  // Through a: t = 0, nearer end a, which lies on the edge at s = 0.5.
  const std::string range =
      stderr_with("KORV_ESC_DBG", [&] { br::edge_segment_crossing_point(verts, 0, 1, 4, 5); });
  EXPECT_EQ(range,
            "    [esc DBG] (0,1)x(4,5): T-RANGE t=0e0 endpoint_dist_to_line=0e0 s_on_edge=0.500000\n");
  // Without the switch a miss is silent.
  unsetenv("KORV_ESC_DBG");
  testing::internal::CaptureStderr();
  br::edge_segment_crossing_point(verts, 0, 1, 4, 5);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(SteinerPlacementScan, NearestCrossingWins) {
  // a = 0 below, b = 1 above; horizontal triangles around the segment's line
  // at z = 3, 2 and 1, held in that slot order by flat tets that repeat a
  // corner (so only the triangle itself can be crossed), then a ghost.
  std::vector<Point> v = {{0, 0, 0}, {0, 0, 4}};
  auto tri = [&](double z) {
    v.push_back({-1, -1, z});
    v.push_back({1, -1, z});
    v.push_back({0, 1, z});
    return v.size() - 3;
  };
  const std::size_t t3 = tri(3), t2 = tri(2), t1 = tri(1);
  Delaunay3D d = store_of(v, {{t3, t3 + 1, t3 + 2, t3 + 2},
                              {t2, t2 + 1, t2 + 2, t2 + 2},
                              {t1, t1 + 1, t1 + 2, t1 + 2},
                              {t1, t1 + 1, t1 + 2, NONE}});
  auto at = [](double z) { return Point{0, 0, z}; };
  expect_point(br::first_segment_crossing_point_impl(d, 0, 1, true, 1e-9), at(1), "nearest to a");
  expect_point(br::first_segment_crossing_point_impl(d, 1, 0, true, 1e-9), at(3), "nearest to b");
  // A tolerance of 0.3 keeps only crossings with 0.3 < t < 0.7.
  expect_point(br::first_segment_crossing_point_impl(d, 0, 1, true, 0.3), at(2), "tolerance");
  EXPECT_FALSE(br::first_segment_crossing_point_impl(d, 0, 1, true, 0.5).has_value());
  // Deleted slots are not looked at.
  d.deleted = {0, 0, 1};
  expect_point(br::first_segment_crossing_point_impl(d, 0, 1, true, 1e-9), at(2), "deleted");
  d.deleted = {1, 1, 1};
  EXPECT_FALSE(br::first_segment_crossing_point_impl(d, 0, 1, false, 1e-9).has_value())
      << "a ghost's face is not a crossing";
  EXPECT_FALSE(br::first_segment_crossing_point_impl(store_of(v, {}), 0, 1, false, 1e-9).has_value())
      << "no slots";
  EXPECT_THROW(br::first_segment_crossing_point_impl(Delaunay3D{}, 0, 1, false, 1e-9),
               tw::InternalFailure);
}

TEST(SteinerPlacementScan, SkippingTheEndpointStars) {
  // Two tets on the triangle (2, 3, 4) at z = 1: one with a as apex, one with
  // b. Every tet touches an endpoint; the crossing face itself does not.
  const std::vector<Point> v = {{0, 0, 0}, {0, 0, 2}, {-1, -1, 1}, {1, -1, 1}, {0, 1, 1}};
  const Delaunay3D d = store_of(v, {{0, 2, 3, 4}, {1, 2, 4, 3}});
  EXPECT_FALSE(br::first_segment_crossing_point_impl(d, 0, 1, true, 1e-9).has_value());
  expect_point(br::first_segment_crossing_point_impl(d, 0, 1, false, 1e-9), {0, 0, 1}, "included");
}

TEST(SteinerPlacementEdgeThroughEndpoint, InclusiveWindowAndProtection) {
  // Edge 2-3 runs along x from 0 to 1; the endpoint a = 0 sits on it at
  // parameter s; b = 1 far away.
  struct Case {
    double s;
    bool found;
  };
  const Case cases[] = {{0.5, true}, {1e-6, true}, {0.999999, true}, {9e-7, false}, {0.9999995, false}};
  for (const Case& c : cases) {
    const Delaunay3D d = store_of({{c.s, 0, 0}, {0, 5, 5}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
                                  {{2, 3, 4, 1}});
    const auto h = br::edge_through_endpoint(d, 0, 1, {});
    ASSERT_EQ(h.has_value(), c.found) << "s=" << c.s;
    if (c.found) {
      EXPECT_EQ(h->u, 2u);
      EXPECT_EQ(h->w, 3u);
      EXPECT_EQ(h->e, 0u);
    }
  }
  // Endpoint a lies 1e-6 off the line: outside the distance tolerance.
  const Delaunay3D off = store_of({{0.5, 1e-6, 0}, {0, 5, 5}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
                                  {{2, 3, 4, 1}});
  EXPECT_FALSE(br::edge_through_endpoint(off, 0, 1, {}).has_value());
  // b is tried after a; the edge's ends are reported by slot position.
  const Delaunay3D via_b = store_of({{0, 5, 5}, {0.5, 0, 0}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
                                    {{0, 3, 2, 4}});
  const auto hb = br::edge_through_endpoint(via_b, 0, 1, {});
  ASSERT_TRUE(hb.has_value());
  EXPECT_EQ(hb->u, 3u);
  EXPECT_EQ(hb->w, 2u);
  EXPECT_EQ(hb->e, 1u);
  // A protected edge is never offered.
  const Delaunay3D d = store_of({{0.5, 0, 0}, {0, 5, 5}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
                                {{2, 3, 4, 1}});
  EXPECT_FALSE(br::edge_through_endpoint(d, 0, 1, {{2, 3}}).has_value());
}

TEST(SteinerPlacementInplane, EdgeCuttingTheSegmentNearestToA) {
  // Segment 0-1 along x from 0 to 1; cutting edges at x = 0.6 (slot 0) and
  // x = 0.3 (slot 1); the nearer one to a wins whatever the slot order.
  const std::vector<Point> v = {{0, 0, 0},   {1, 0, 0},   {0.6, -1, 0}, {0.6, 1, 0}, {0.3, -1, 0},
                                {0.3, 1, 0}, {0.5, 0, 9}, {0.8, 0.5, 0}};
  const Delaunay3D d = store_of(v, {{2, 3, 6, 6}, {4, 5, 6, 6}});
  expect_point(br::nearest_inplane_edge_crossing(d, 0, 1, {}), {0.3, 0, 0}, "nearest");
  expect_point(br::nearest_inplane_edge_crossing(d, 0, 1, {{4, 5}}), {0.6, 0, 0}, "protected skipped");
  // Measured from b, the other one is nearer.
  expect_point(br::nearest_inplane_edge_crossing(d, 1, 0, {}), {0.6, 0, 0}, "from b");

  struct Case {
    const char* what;
    Point u, w;
    bool found;
  };
  const Case cases[] = {
      {"cuts at the middle", {0.5, -1, 0}, {0.5, 1, 0}, true},
      {"cuts the segment at t = 0.005", {0.005, -1, 0}, {0.005, 1, 0}, false},
      {"ends on the segment (s = 1)", {0.5, -1, 0}, {0.5, 0, 0}, false},
      {"passes 1e-3 above it", {0.5, -1, 1e-3}, {0.5, 1, 1e-3}, false},
      {"runs along it", {0.2, 0, 0}, {0.7, 0, 0}, false},
  };
  for (const Case& c : cases) {
    const Delaunay3D one = store_of({{0, 0, 0}, {1, 0, 0}, c.u, c.w, {0.5, 0, 9}}, {{2, 3, 4, 4}});
    EXPECT_EQ(br::nearest_inplane_edge_crossing(one, 0, 1, {}).has_value(), c.found) << c.what;
  }
  EXPECT_FALSE(br::nearest_inplane_edge_crossing(store_of(v, {}), 0, 1, {}).has_value()) << "no slots";
}

TEST(SteinerPlacementReference, ProjectionOfNearestOffSegmentVertex) {
  struct Case {
    const char* what;
    std::vector<Point> others;
    std::optional<Point> want;
  };
  const Case cases[] = {
      {"nearest of two", {{0.3, 0.5, 0}, {0.7, 0, 0.2}}, Point{0.7, 0, 0}},
      {"first of equal distances", {{0.4, 0.2, 0}, {0.6, 0, 0.2}}, Point{0.4, 0, 0}},
      {"vertex on the segment passed over", {{0.5, 0, 0}, {0.25, 1, 0}}, Point{0.25, 0, 0}},
      {"all on the segment", {{0.5, 0, 0}, {0.2, 0, 0}}, std::nullopt},
      {"outside the 1%..99% window", {{-0.5, 0.1, 0}, {0.995, 0.1, 0}, {2, 0, 0}}, std::nullopt},
      {"window starts at 1 %", {{0.01, 1, 0}, {0.5, 2, 0}}, Point{0.01, 0, 0}},
      {"window ends at 99 %", {{0.99, 1, 0}, {0.5, 2, 0}}, Point{0.99, 0, 0}},
  };
  for (const Case& c : cases) {
    std::vector<Point> v = {{0, 0, 0}, {1, 0, 0}};
    v.insert(v.end(), c.others.begin(), c.others.end());
    const auto got = br::reference_point_on_segment(v, 0, 1);
    if (c.want) expect_point(got, *c.want, c.what);
    else EXPECT_FALSE(got.has_value()) << c.what;
  }
  const std::vector<Point> same = {{1, 1, 1}, {1, 1, 1}, {1, 2, 1}};
  EXPECT_FALSE(br::reference_point_on_segment(same, 0, 1).has_value()) << "zero-length segment";
  EXPECT_THROW(br::reference_point_on_segment(same, 0, 3), tw::InternalFailure);
}

TEST(SteinerPlacementSplitFacets, RewritesEveryFacetOnTheSegment) {
  struct Case {
    const char* what;
    Facets in;
    std::size_t a, b, v;
    Facets out;
    std::vector<std::size_t> ws;
  };
  const Case cases[] = {
      {"no facet on the segment", {{0, 2, 3}, {3, 2, 1}}, 0, 1, 9, {{0, 2, 3}, {3, 2, 1}}, {}},
      {"two facets, both windings",
       {{0, 1, 2}, {5, 6, 7}, {1, 0, 3}},
       0, 1, 9,
       {{0, 9, 2}, {9, 1, 2}, {5, 6, 7}, {0, 9, 3}, {9, 1, 3}},
       {2, 3}},
      {"the split follows the call's order", {{0, 1, 2}}, 1, 0, 9, {{1, 9, 2}, {9, 0, 2}}, {2}},
      {"flat facet through v dropped", {{0, 1, 9}, {2, 0, 1}}, 0, 1, 9, {{0, 9, 2}, {9, 1, 2}}, {2}},
      {"degenerate facet of a and b dropped", {{0, 1, 1}, {4, 4, 4}}, 0, 1, 9, {{4, 4, 4}}, {}},
      {"shared third vertex listed once", {{0, 1, 2}, {1, 0, 2}}, 0, 1, 9,
       {{0, 9, 2}, {9, 1, 2}, {0, 9, 2}, {9, 1, 2}}, {2}},
  };
  for (const Case& c : cases) {
    Facets f = c.in;
    const auto ws = br::split_incident_faces_on_edge(f, c.a, c.b, c.v);
    EXPECT_EQ(f, c.out) << c.what;
    EXPECT_EQ(ws, c.ws) << c.what;
  }
}

// The protected sets kept up to date across a run of splits at fresh
// vertices equal the sets rebuilt from the split facets: the same edges and
// faces, and every per-edge list in the same order. Facets repeat, share
// edges three ways, run both windings and repeat corners.
TEST(SplitProtectedSets, MatchesARebuildAfterEverySplit) {
  auto same = [](const br::ProtectedSets& x, const br::ProtectedSets& y) {
    if (x.edges != y.edges || x.faces != y.faces || x.edge_faces.size() != y.edge_faces.size())
      return false;
    for (const auto& [e, list] : x.edge_faces) {
      const auto it = y.edge_faces.find(e);
      if (it == y.edge_faces.end() || it->second != list) return false;
    }
    return true;
  };
  std::mt19937 rng(7);
  std::size_t refused = 0, applied = 0;
  for (int round = 0; round < 200; ++round) {
    const std::size_t n = 4 + rng() % 6;
    Facets facets;
    for (std::size_t k = 0, nf = 3 + rng() % 12; k < nf; ++k) {
      std::array<std::size_t, 3> f{rng() % n, rng() % n, rng() % n};
      if (rng() % 8 != 0)
        while (f[1] == f[0] || f[2] == f[0] || f[2] == f[1]) f = {rng() % n, rng() % n, rng() % n};
      facets.push_back(f);
      if (rng() % 5 == 0) facets.push_back(rng() % 2 ? f : std::array<std::size_t, 3>{f[0], f[2], f[1]});
    }
    br::ProtectedSets ps = br::protected_sets_from_faces(facets);
    std::size_t next = n;
    for (int step = 0; step < 12 && !facets.empty(); ++step) {
      const auto& f = facets[rng() % facets.size()];
      const int k = static_cast<int>(rng() % 3);
      const std::size_t a = f[k], b = f[(k + 1) % 3];
      if (a == b) continue;
      const std::size_t m = next++;
      const br::ProtectedSets before = ps;
      Facets split = facets;
      br::split_incident_faces_on_edge(split, a, b, m);
      if (br::split_protected_sets(ps, a, b, m)) {
        ++applied;
        ASSERT_TRUE(same(ps, br::protected_sets_from_faces(split))) << "round " << round << " step " << step;
      } else {
        ++refused;
        ASSERT_TRUE(same(ps, before)) << "round " << round << " step " << step;
        ps = br::protected_sets_from_faces(split);
      }
      facets = std::move(split);
    }
  }
  // Both roads ran.
  EXPECT_GT(applied, 0u);
  EXPECT_GT(refused, 0u);
}

// Two facets on (a, b) in one plane: found with their apexes, and whether
// the quadrilateral is convex; anything else is no pair. The plane is
// slanted (z = x + 2y) and the corners are multiples of 2^-10 at two scales,
// so the points lie in it exactly.
TEST(PlanarPairOnEdge, CoplanarConvexAndOtherwise) {
  auto on_plane = [](double x, double y, double s) { return Point{x * s, y * s, (x + 2 * y) * s}; };
  struct Case {
    const char* what;
    double apex_q_x, apex_q_y, lift;  // the corner q, and how far it is lifted off the plane
    Facets facets;
    bool found, convex;
  };
  // a = 0, b = 1 on the x axis of the plane, p = 2 above it; q = 3 below it
  // (or beside it), lifted off the plane by `lift`.
  const Case cases[] = {
      {"rhombus", 0.5, -0.25, 0.0, {{0, 1, 2}, {1, 0, 3}}, true, true},
      {"dart: q beyond b's side", 1.5, -0.125, 0.0, {{0, 1, 2}, {1, 0, 3}}, true, false},
      {"bent off the plane", 0.5, -0.25, 1.0 / 1024, {{0, 1, 2}, {1, 0, 3}}, false, false},
      {"three facets on the edge", 0.5, -0.25, 0.0, {{0, 1, 2}, {1, 0, 3}, {0, 1, 4}}, false, false},
      {"one facet on the edge", 0.5, -0.25, 0.0, {{0, 1, 2}, {1, 3, 2}}, false, false},
      {"same apex twice", 0.5, -0.25, 0.0, {{0, 1, 2}, {1, 0, 2}}, false, false},
  };
  for (double s : {1.0 / 1024, 65536.0}) {
    for (const Case& c : cases) {
      std::vector<Point> v = {on_plane(0, 0, s), on_plane(1, 0, s), on_plane(0.5, 0.25, s),
                              on_plane(c.apex_q_x, c.apex_q_y, s), on_plane(0.5, 0.5, s)};
      v[3][2] += c.lift * s;
      const auto pair = br::planar_pair_on_edge(c.facets, v, 0, 1);
      ASSERT_EQ(pair.has_value(), c.found) << c.what << " at scale " << s;
      if (!pair) continue;
      EXPECT_EQ(pair->p, 2u) << c.what;
      EXPECT_EQ(pair->q, 3u) << c.what;
      EXPECT_EQ(pair->convex, c.convex) << c.what << " at scale " << s;
    }
  }
}

// A needle facet (a 0.6-degree corner at a) of a slanted plane, cut at
// points rounded onto two of its edges, as segment splits cut it: the two
// pieces on the cut (s, w) lie in one plane only up to that rounding, and
// count as one plane at every scale and offset; a bend across the cut of
// 1e-9 of the facet's size (or 1e-12 of its offset from the origin, where
// the coordinates' own rounding is coarser than that) does not.
TEST(PlanarPairOnEdge, PiecesOfARoundedSplitFacetAreOnePlane) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(0.05, 0.95);
  std::size_t rounded_off = 0;
  for (double scale : {1e-3, 1.0, 1e4})
    for (double offset : {0.0, 1e5}) {
      auto at = [&](double x, double y) {
        return Point{offset + scale * (0.8 * x + 0.1 * y), offset + scale * (0.3 * x - 0.7 * y),
                     offset + scale * (0.4 * x + 0.6 * y)};
      };
      const Point a = at(0, 0), b = at(1, 0), w = at(1, 0.0105);
      auto on = [](const Point& p, const Point& q, double t) {
        return Point{p[0] + t * (q[0] - p[0]), p[1] + t * (q[1] - p[1]), p[2] + t * (q[2] - p[2])};
      };
      for (int k = 0; k < 50; ++k) {
        // s splits (a, b), t splits (a, w): the pieces (t, s, w) and (s, b, w)
        // share the cut (s, w).
        const Point s = on(a, b, u(rng)), t = on(a, w, u(rng));
        const std::vector<Point> v = {s, w, t, b};
        if (tw::volume::predicates3d::orient_3d(s, w, t, b) != 0.0) ++rounded_off;
        EXPECT_TRUE(br::in_one_plane(s, w, t, b)) << "scale " << scale << " offset " << offset;
        const auto pair = br::planar_pair_on_edge(Facets{{0, 1, 2}, {1, 0, 3}}, v, 0, 1);
        EXPECT_TRUE(pair.has_value()) << "scale " << scale << " offset " << offset;
        Point bent = b;
        bent[2] += std::max(1e-9 * scale, 1e-12 * offset);
        EXPECT_FALSE(br::in_one_plane(s, w, t, bent)) << "scale " << scale << " offset " << offset;
      }
    }
  EXPECT_GT(rounded_off, 0u) << "the cuts should leave most pieces off one exact plane";
}

// Four corners of a slanted planar quad, each rounded to single precision as
// a float mesh file keeps it, then scaled, turned or moved out in double:
// one plane to single rounding at every placement (the tight test passes few
// of them), while a bend of 1e-5 of the quad's size does not pass, nor one of
// 1e-5 far from the origin, where 2^-22 of the coordinates is far more than
// that. The pair test follows the plane test it is given.
TEST(PlanarPairOnEdge, SingleRoundingPassesFloatPiecesAndNoBend) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  struct Placement {
    double scale, offset;
    bool turned;
  };
  const Placement placements[] = {{1e-6, 0.0, false}, {1.0, 0.0, false}, {1e3, 0.0, true},
                                  {1e6, 0.0, true},   {1.0, 1e5, false}};
  std::size_t tight = 0, total = 0;
  for (const Placement& pl : placements) {
    auto place = [&](const Point& x) {
      // A quarter turn about (1, 1, 1) / sqrt(3), in double.
      const double c = 1.0 / 3.0, r = 1.0 / std::sqrt(3.0);
      const Point y = pl.turned ? Point{c * (x[0] + x[1] + x[2]) + r * (x[2] - x[1]),
                                        c * (x[0] + x[1] + x[2]) + r * (x[0] - x[2]),
                                        c * (x[0] + x[1] + x[2]) + r * (x[1] - x[0])}
                                : x;
      return Point{y[0] * pl.scale + pl.offset, y[1] * pl.scale + pl.offset, y[2] * pl.scale + pl.offset};
    };
    for (int k = 0; k < 200; ++k) {
      // z = 0.3 x - 0.7 y + 2 on a quad about (3, -2), the corners' (x, y)
      // spread so that a b and p q cross; each coordinate rounded to float.
      auto corner = [&](double x, double y) {
        return Point{static_cast<float>(x), static_cast<float>(y), static_cast<float>(0.3 * x - 0.7 * y + 2.0)};
      };
      const double cx = 3.0 + u(rng), cy = -2.0 + u(rng);
      const Point a = corner(cx - 1.0, cy + 0.2 * u(rng)), b = corner(cx + 1.0, cy + 0.2 * u(rng));
      const Point p = corner(cx + 0.2 * u(rng), cy + 0.5), q = corner(cx + 0.2 * u(rng), cy - 0.5);
      std::vector<Point> v = {place(a), place(b), place(p), place(q)};
      ++total;
      if (br::in_one_plane(v[0], v[1], v[2], v[3])) ++tight;
      EXPECT_TRUE(br::in_one_plane_to_single_rounding(v[0], v[1], v[2], v[3]))
          << "scale " << pl.scale << " offset " << pl.offset << " turned " << pl.turned;
      const Facets pair{{0, 1, 2}, {1, 0, 3}};
      EXPECT_TRUE(br::planar_pair_on_edge(pair, v, 0, 1, true).has_value());
      // Bent across (a, b) by 1e-5 of the quad's size (about 2), along the
      // plane's normal direction as placed.
      Point bent = q;
      bent[2] += 2e-5;
      v[3] = place(bent);
      EXPECT_FALSE(br::in_one_plane_to_single_rounding(v[0], v[1], v[2], v[3]))
          << "scale " << pl.scale << " offset " << pl.offset << " turned " << pl.turned;
      EXPECT_FALSE(br::planar_pair_on_edge(pair, v, 0, 1, true).has_value());
    }
  }
  EXPECT_LT(tight, total / 2) << "rounding to float should leave most quads off one plane for the tight test";
  // Crossing diagonals of a square pass; parallel lines, corners at one
  // place or a NaN never do.
  const Point o{0, 0, 0}, x1{1, 0, 0}, y1{0, 1, 0}, xy{1, 1, 0};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(br::in_one_plane_to_single_rounding(o, xy, x1, y1));
  EXPECT_FALSE(br::in_one_plane_to_single_rounding(o, x1, y1, xy));
  EXPECT_FALSE(br::in_one_plane_to_single_rounding(o, o, o, o));
  EXPECT_FALSE(br::in_one_plane_to_single_rounding(o, xy, x1, Point{nan, 1, 0}));
  // A unit square bent by 1e-4 across its diagonal: the planes turn little,
  // but the two triangulations lie far more than a rounding apart.
  EXPECT_FALSE(br::in_one_plane_to_single_rounding(o, xy, x1, Point{0, 1, 1e-4}));
  // Pieces of a split facet on either side of a 7.5-degree crease, their
  // apexes as near the crease as one likes: the lines a b and p q pass a
  // hair apart, but the planes turn.
  const double turn = 7.5 * 3.14159265358979323846 / 180.0;
  for (double r : {1e-3, 1e-9, 1e-15}) {
    EXPECT_FALSE(br::in_one_plane_to_single_rounding(o, x1, Point{0.5, r, 0},
                                                    Point{0.5, -r * std::cos(turn), r * std::sin(turn)}))
        << "apexes " << r << " off the crease";
  }
}

// The flip keeps facet i's winding on both new facets, from either winding
// of the pair, and the in-plane circle test is strict.
TEST(PlanarPairOnEdge, FlipKeepsTheWindingAndTheCircleTestIsStrict) {
  const std::vector<Point> v = {{0, 0, 0}, {2, 0, 0}, {1, 1, 0}, {1, -1, 0}, {1, -0.5, 0}};
  for (const bool reversed : {false, true}) {
    Facets f = reversed ? Facets{{1, 0, 2}, {0, 1, 3}} : Facets{{0, 1, 2}, {1, 0, 3}};
    const auto pair = br::planar_pair_on_edge(f, v, 0, 1);
    ASSERT_TRUE(pair && pair->convex);
    br::flip_planar_pair(f, 0, 1, *pair);
    const Facets want = reversed ? Facets{{1, 3, 2}, {3, 0, 2}} : Facets{{0, 3, 2}, {3, 1, 2}};
    EXPECT_EQ(f, want) << (reversed ? "b to a" : "a to b");
  }
  // The circle through 0, 1 and 2 has centre (1, 0) and radius 1: 3 lies on
  // it, 4 inside; a far point outside.
  EXPECT_FALSE(br::in_planar_circle(v[0], v[1], v[2], v[3]));
  EXPECT_TRUE(br::in_planar_circle(v[0], v[1], v[2], v[4]));
  EXPECT_FALSE(br::in_planar_circle(v[0], v[1], v[2], Point{1, -3, 0}));
  EXPECT_TRUE(br::in_planar_circle(v[1], v[0], v[2], v[4])) << "either winding";
}

// The protected sets brought up to date across a run of planar flips equal
// the sets rebuilt from the flipped facets (edge lists in facet order too);
// a list that repeats a facet of the pair is refused and left as it was.
TEST(FlipProtectedSets, MatchesARebuildAfterEveryFlip) {
  auto same = [](const br::ProtectedSets& x, const br::ProtectedSets& y) {
    if (x.edges != y.edges || x.faces != y.faces || x.edge_faces.size() != y.edge_faces.size()) return false;
    for (const auto& [e, list] : x.edge_faces) {
      const auto it = y.edge_faces.find(e);
      if (it == y.edge_faces.end() || it->second != list) return false;
    }
    return true;
  };
  // A 5 x 5 grid of the plane z = 0 cut into triangles along alternating
  // diagonals, with jittered corners so that most quadrilaterals are convex
  // and none cocircular.
  std::mt19937 rng(11);
  std::vector<Point> v;
  for (int j = 0; j < 5; ++j)
    for (int i = 0; i < 5; ++i) v.push_back({i + (rng() % 64) / 256.0, j + (rng() % 64) / 256.0, 0.0});
  Facets facets;
  for (std::size_t j = 0; j < 4; ++j)
    for (std::size_t i = 0; i < 4; ++i) {
      const std::size_t c = 5 * j + i;
      if ((i + j) % 2 == 0) {
        facets.push_back({c, c + 1, c + 6});
        facets.push_back({c, c + 6, c + 5});
      } else {
        facets.push_back({c, c + 1, c + 5});
        facets.push_back({c + 1, c + 6, c + 5});
      }
    }
  br::ProtectedSets ps = br::protected_sets_from_faces(facets);
  std::size_t flips = 0;
  for (int step = 0; step < 60; ++step) {
    const auto& f = facets[rng() % facets.size()];
    const int k = static_cast<int>(rng() % 3);
    const std::size_t a = f[k], b = f[(k + 1) % 3];
    const auto pair = br::planar_pair_on_edge(facets, v, a, b);
    if (!pair || !pair->convex || ps.edges.contains(br::edge_key(pair->p, pair->q))) continue;
    br::flip_planar_pair(facets, a, b, *pair);
    ASSERT_TRUE(br::flip_protected_sets(ps, facets, a, b, pair->p, pair->q)) << "step " << step;
    ASSERT_TRUE(same(ps, br::protected_sets_from_faces(facets))) << "step " << step;
    ++flips;
  }
  EXPECT_GT(flips, 10u);

  // A copy of a new facet elsewhere in the list: refused, nothing changed.
  Facets twice = {{0, 1, 2}, {1, 0, 6}, {2, 0, 6}};
  br::ProtectedSets before = br::protected_sets_from_faces(twice);
  const auto pair = br::planar_pair_on_edge(twice, v, 0, 1);
  ASSERT_TRUE(pair.has_value());
  br::flip_planar_pair(twice, 0, 1, *pair);
  br::ProtectedSets kept = before;
  EXPECT_FALSE(br::flip_protected_sets(kept, twice, 0, 1, pair->p, pair->q));
  EXPECT_TRUE(same(kept, before));
}
