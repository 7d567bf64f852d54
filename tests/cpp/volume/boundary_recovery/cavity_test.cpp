#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "volume/boundary_recovery/cavity.hpp"
#include "volume/boundary_recovery/cavity_fixtures.hpp"
#include "volume/mesh_fixtures.hpp"

namespace {

using namespace cavtest;
namespace br = tw::volume::boundary_recovery;
using FaceSet = tw::HashSet<Face>;

std::string run_captured(const std::function<void()>& f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

// The edge ring around (3, 4) through the facet (0, 1, 2) is replaced by the
// two tets on the facet, linked to each other and to the ghosts around,
// whether or not the store keeps incident lists.
TEST(CavityRecovery, EdgeRingIsReplacedByTheFacetsTwoTets) {
  for (bool lists : {false, true}) {
    const auto pts = pierced_triangle_points(0.0, 0.0, 1.5);
    Delaunay3D d = hand_store(pts, edge_ring_tets(pts));
    if (lists) d.build_vert_tets();
    const double before = d3test::real_volume(d);
    ScopedKnob knob("KORV_CAVITY_DBG");
    bool ok = false;
    const std::string err = run_captured([&] { ok = br::recover_face_by_cavity(d, 2, 0, 1, {}); });
    EXPECT_TRUE(ok) << lists;
    EXPECT_EQ(err, "    [CAVITY] (2,0,1) seed=3 walls=0\n") << lists;
    EXPECT_EQ(d3::check_store(d), std::nullopt) << lists;
    EXPECT_TRUE(has_face(d, 0, 1, 2));
    EXPECT_EQ(d3test::live_real_count(d), 2u);
    EXPECT_NEAR(d3test::real_volume(d), before, 1e-12);
  }
}

TEST(CavityRecovery, EmptySeedRefusesAndLeavesTheStoreAlone) {
  auto pts = pierced_triangle_points(0.0, 0.0, 1.5);
  pts.push_back({0.0, 0.0, 5.0});  // a vertex no tet uses
  const std::vector<Quad> two = {{0, 1, 2, 3}, {1, 0, 2, 4}};
  for (bool lists : {false, true}) {
    Delaunay3D d = hand_store(pts, two);
    ASSERT_EQ(d3::check_store(d), std::nullopt);
    if (lists) d.build_vert_tets();
    const Delaunay3D before = d;
    ScopedKnob knob("KORV_CAVITY_DBG");
    bool ok = true;
    const std::string err = run_captured([&] { ok = br::recover_face_by_cavity(d, 0, 1, 5, {}); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, "    [CAVITY] (0,1,5) empty seed \u2014 bail\n");
    EXPECT_TRUE(d3test::same_store(d, before));
  }
}

// Protected faces between cavity tets: the tet on the far side of the facet
// centroid leaves; the cavity then cannot grow past the protected face, so
// the call refuses with the store unchanged. When the missing face is itself
// protected it is reported as a wall.
TEST(CavityRecovery, ProtectedFacesSplitTheSeedAndBlockGrowth) {
  struct Case {
    const char* what;
    FaceSet walls;
    std::string lines;
  } cases[] = {
      {"one wall",
       {d3::face_key({3, 4, 0})},
       "    [CAVITY] (0,1,2) seed=2 walls=1\n"
       "    [CAVITY] enl=0 cav=2 missing-required=[1, 3, 4] wall=false\n"},
      {"the missing face is a wall",
       {d3::face_key({3, 4, 0}), d3::face_key({3, 4, 1})},
       "    [CAVITY] (0,1,2) seed=2 walls=2\n"
       "    [CAVITY] enl=0 cav=2 missing-required=[1, 3, 4] wall=true\n"},
  };
  for (const Case& c : cases) {
    const auto pts = pierced_triangle_points(0.1, 0.05, 1.5);
    Delaunay3D d = hand_store(pts, edge_ring_tets(pts));
    d.build_vert_tets();
    const Delaunay3D before = d;
    ScopedKnob knob("KORV_CAVITY_DBG");
    bool ok = true;
    const std::string err = run_captured([&] { ok = br::recover_face_by_cavity(d, 0, 1, 2, c.walls); });
    EXPECT_FALSE(ok) << c.what;
    EXPECT_EQ(err, c.lines) << c.what;
    EXPECT_TRUE(d3test::same_store(d, before)) << c.what;
  }
}

// A large facet between two layers of k x k points cuts many tets. The cap
// is a quarter of the slots but at least 20: with 36 slots a seed of 17 is
// under it and the fill is tried; with 92 slots a seed of 43 is over it and
// the call refuses before any fill, changing nothing.
TEST(CavityRecovery, CavityBeyondTheCapIsRefused) {
  struct Case {
    int k;
    std::size_t slots;
    std::string head;
    bool refused_by_cap;
  } cases[] = {
      {2, 36, "    [CAVITY] (0,1,2) seed=17 walls=0\n    [CAVITY] ", false},
      {3, 92, "    [CAVITY] (0,1,2) seed=43 walls=0\n    [CAVITY] too big 43 \u2014 bail\n", true},
  };
  for (const Case& c : cases) {
    std::vector<Point> pts = {{-10, -10, 0}, {10, -10, 0}, {0, 12, 0}};
    for (int z : {-1, 1})
      for (int i = 0; i < c.k; ++i)
        for (int j = 0; j < c.k; ++j)
          pts.push_back({i + 0.01 * j + 0.001 * z, j + 0.013 * i, z + 0.007 * i * j});
    Delaunay3D d(pts);
    d.build_vert_tets();
    ASSERT_EQ(d.tets.size(), c.slots);
    const Delaunay3D before = d;
    ScopedKnob knob("KORV_CAVITY_DBG");
    bool ok = false;
    const std::string err = run_captured([&] { ok = br::recover_face_by_cavity(d, 0, 1, 2, {}); });
    EXPECT_EQ(err.substr(0, c.head.size()), c.head) << c.k;
    EXPECT_EQ(err.find("too big") != std::string::npos, c.refused_by_cap) << c.k;
    if (c.refused_by_cap) {
      EXPECT_EQ(err, c.head);
      EXPECT_FALSE(ok);
      EXPECT_TRUE(d3test::same_store(d, before));
    }
  }
}

// A facet along a line (its middle vertex on the segment of the other two)
// can never be a face: the cavity grows by one tet per round for all 50
// rounds, numbered from 0, and the call refuses with the store unchanged.
TEST(CavityRecovery, FiftyRoundsWithoutAFillRefuse) {
  std::vector<Point> pts = tw_test::random_points(40, {0, 0, 0}, {1, 1, 1}, 7);
  for (Point& p : pts)
    for (double& x : p) x = std::round(x * 1024.0) / 1024.0;  // exact midpoints
  pts.push_back({(pts[0][0] + pts[10][0]) / 2, (pts[0][1] + pts[10][1]) / 2, (pts[0][2] + pts[10][2]) / 2});
  Delaunay3D d(pts);
  d.build_vert_tets();
  ASSERT_GE(d.tets.size() / 4, 51u);  // the cap does not end it first
  const Delaunay3D before = d;
  ScopedKnob knob("KORV_CAVITY_DBG");
  bool ok = true;
  const std::string err = run_captured([&] { ok = br::recover_face_by_cavity(d, 0, 40, 10, {}); });
  EXPECT_FALSE(ok);
  EXPECT_TRUE(d3test::same_store(d, before));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 51);
  EXPECT_NE(err.find("    [CAVITY] enl=0 cav="), std::string::npos);
  EXPECT_NE(err.find("    [CAVITY] enl=49 cav="), std::string::npos);
  EXPECT_EQ(err.find("enl=50"), std::string::npos);
}

// The facet itself is never a wall, even when the protected set holds it.
TEST(CavityRecovery, TheFacetIsNeverAWall) {
  const auto pts = pierced_triangle_points(0.0, 0.0, 1.5);
  Delaunay3D d = hand_store(pts, edge_ring_tets(pts));
  EXPECT_TRUE(br::recover_face_by_cavity(d, 0, 1, 2, FaceSet{d3::face_key({0, 1, 2})}));
  EXPECT_EQ(d3::check_store(d), std::nullopt);
}

TEST(CavityRecovery, BlockedByProtectedFace) {
  const auto pts = pierced_triangle_points(0.0, 0.0, 1.5);
  const Delaunay3D d = hand_store(pts, edge_ring_tets(pts));
  // Slots 0 and 2 share the face (3, 4, 0).
  const tw::HashSet<std::size_t> cavity = {2};
  const Face facet = d3::face_key({0, 1, 2});
  EXPECT_TRUE(br::blocked_by_protected_face(d, facet, FaceSet{d3::face_key({0, 3, 4})}, cavity, 0));
  EXPECT_FALSE(br::blocked_by_protected_face(d, facet, FaceSet{}, cavity, 0));
  EXPECT_FALSE(br::blocked_by_protected_face(d, facet, FaceSet{d3::face_key({1, 3, 4})}, cavity, 0))
      << "protected face toward a slot outside the cavity";
  EXPECT_FALSE(br::blocked_by_protected_face(d, d3::face_key({0, 3, 4}), FaceSet{d3::face_key({0, 3, 4})},
                                             cavity, 0))
      << "the facet is no wall";
  EXPECT_THROW(br::blocked_by_protected_face(d, facet, FaceSet{}, cavity, 999), tw::InternalFailure);
}

TEST(CavityRecovery, OutOfRangeFacetVertexIsAnInternalFailure) {
  const auto pts = pierced_triangle_points(0.0, 0.0, 1.5);
  Delaunay3D d = hand_store(pts, edge_ring_tets(pts));
  EXPECT_THROW(br::recover_face_by_cavity(d, 0, 1, 5, {}), tw::InternalFailure);
}

}  // namespace
