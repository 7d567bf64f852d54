/*
 * Tests for br::recover_face_by_cavity and br::blocked_by_protected_face on small hand-built
 * stores and on Delaunay stores built from points. A recovery test builds a store, may build
 * incident lists, and takes a copy. It then turns on the KORV_CAVITY_DBG knob for the scope and
 * runs the call inside run_captured. It checks the result, the exact debug lines, and either a
 * valid store that holds the facet or a store equal to the copy. The copy is always taken after
 * build_vert_tets, so any lists are part of what must stay unchanged when a call refuses.
 */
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

// Stderr capture starts before f runs and ends after it, so every debug line the cavity code
// prints while the knob is set comes back as one string that the tests compare in full or by
// prefix.
std::string run_captured(const std::function<void()>& f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

// The edge ring around (3, 4) through the facet (0, 1, 2) is replaced by the
// two tets on the facet, linked to each other and to the ghosts around,
// whether or not the store keeps incident lists.
TEST(CavityRecovery, EdgeRingIsReplacedByTheFacetsTwoTets) {
  // The call runs once on a store without incident lists and once with them, because it has to
  // leave the store valid in both forms.
  for (bool lists : {false, true}) {
    // The three base corners lie on the unit circle 120 degrees apart, so their centroid is the
    // origin. With no shift, the edge from (0, 0, 1.5) to (0, 0, -1.5) passes exactly through it.
    const auto pts = pierced_triangle_points(0.0, 0.0, 1.5);
    Delaunay3D d = hand_store(pts, edge_ring_tets(pts));
    if (lists) d.build_vert_tets();
    // The two tets on the facet, (0, 1, 2, 3) and (0, 1, 2, 4), fill the same double cone as the
    // three tets around the edge, so the real volume must match to 1e-12.
    const double before = d3test::real_volume(d);
    // An empty value is enough to turn the debug lines on, as the expected text below shows.
    ScopedKnob knob("KORV_CAVITY_DBG");
    bool ok = false;
    const std::string err = run_captured([&] { ok = br::recover_face_by_cavity(d, 2, 0, 1, {}); });
    EXPECT_TRUE(ok) << lists;
    // seed=3 means all three tets around the edge are cut by the facet, and walls=0 because the
    // protected set is empty.
    EXPECT_EQ(err, "    [CAVITY] (2,0,1) seed=3 walls=0\n") << lists;
    EXPECT_EQ(d3::check_store(d), std::nullopt) << lists;
    EXPECT_TRUE(has_face(d, 0, 1, 2));
    // Three tets around the edge become two on the facet.
    EXPECT_EQ(d3test::live_real_count(d), 2u);
    EXPECT_NEAR(d3test::real_volume(d), before, 1e-12);
  }
}

// Vertex 5 exists but no tet uses it, and the two tets already share face (0, 1, 2). Facet (0, 1,
// 5) therefore has no starting tets, and the call must return false with one line and an untouched
// store.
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
    // The message contains an em dash, so the expected text uses the same code point to match byte
    // for byte.
    EXPECT_EQ(err, "    [CAVITY] (0,1,5) empty seed \u2014 bail\n");
    EXPECT_TRUE(d3test::same_store(d, before));
  }
}

// Protected faces between cavity tets: the tet on the far side of the facet
// centroid leaves; the cavity then cannot grow past the protected face, so
// the call refuses with the store unchanged. When the missing face is itself
// protected it is reported as a wall.
TEST(CavityRecovery, ProtectedFacesSplitTheSeedAndBlockGrowth) {
  // what labels a failing case, walls is the protected set passed to the call, and lines is the
  // full expected stderr.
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
  // Face (3, 4, 0) is shared by slots 0 and 2 of the ring. Protecting it splits the seed, and the
  // cavity stops at 2 tets with face (1, 3, 4) still required. In the second case that face is
  // protected too, so the line reports wall=true.
  for (const Case& c : cases) {
    // The shift (0.1, 0.05) moves the edge off the triangle's centroid, which the header comment
    // needs for one seed tet to fall on the far side.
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
  // k is the side of each point grid, slots is the tet slot count the triangulation must have,
  // head is the expected start of stderr, and refused_by_cap says whether the size cap must end
  // the call.
  struct Case {
    int k;
    std::size_t slots;
    std::string head;
    bool refused_by_cap;
  } cases[] = {
      {2, 36, "    [CAVITY] (0,1,2) seed=17 walls=0\n    [CAVITY] ", false},
      {3, 92, "    [CAVITY] (0,1,2) seed=43 walls=0\n    [CAVITY] too big 43 \u2014 bail\n", true},
  };
  // Worked numbers for the cap: 36 slots give 36/4 = 9, raised to 20, and the seed of 17 is below
  // it. 92 slots give 92/4 = 23, and the seed of 43 is above it.
  for (const Case& c : cases) {
    // The large triangle (0, 1, 2) lies in z = 0 and surrounds two layers of k x k points at z =
    // -1 and z = 1. Small offsets scaled by i, j and z keep the grid from being exactly regular,
    // which gives 11 points for k = 2 and 21 for k = 3.
    std::vector<Point> pts = {{-10, -10, 0}, {10, -10, 0}, {0, 12, 0}};
    for (int z : {-1, 1})
      for (int i = 0; i < c.k; ++i)
        for (int j = 0; j < c.k; ++j)
          pts.push_back({i + 0.01 * j + 0.001 * z, j + 0.013 * i, z + 0.007 * i * j});
    Delaunay3D d(pts);
    d.build_vert_tets();
    // Pinning the slot count pins the cap. If the triangulation came out differently, the seed and
    // cap numbers in the cases would no longer apply.
    ASSERT_EQ(d.tets.size(), c.slots);
    const Delaunay3D before = d;
    ScopedKnob knob("KORV_CAVITY_DBG");
    bool ok = false;
    const std::string err = run_captured([&] { ok = br::recover_face_by_cavity(d, 0, 1, 2, {}); });
    // For the case under the cap, only the prefix is checked, since the lines after it depend on
    // how the fill goes. The result of that call is not checked either.
    EXPECT_EQ(err.substr(0, c.head.size()), c.head) << c.k;
    EXPECT_EQ(err.find("too big") != std::string::npos, c.refused_by_cap) << c.k;
    // When the cap refuses, nothing may follow the bail line, and the store must equal the copy.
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
  // Forty random points lie in the unit cube with seed 7. Rounding each coordinate to a multiple
  // of 1/1024 keeps halves exact in double, so the appended vertex 40 lies exactly on the segment
  // from vertex 0 to vertex 10.
  std::vector<Point> pts = tw_test::random_points(40, {0, 0, 0}, {1, 1, 1}, 7);
  for (Point& p : pts)
    for (double& x : p) x = std::round(x * 1024.0) / 1024.0;  // exact midpoints
  pts.push_back({(pts[0][0] + pts[10][0]) / 2, (pts[0][1] + pts[10][1]) / 2, (pts[0][2] + pts[10][2]) / 2});
  Delaunay3D d(pts);
  d.build_vert_tets();
  // The cap is a quarter of the slots, and the cavity reaches 51 tets after 50 rounds of one tet
  // each. At least 51 therefore keeps the cap from refusing before the round limit does.
  ASSERT_GE(d.tets.size() / 4, 51u);  // the cap does not end it first
  const Delaunay3D before = d;
  ScopedKnob knob("KORV_CAVITY_DBG");
  bool ok = true;
  const std::string err = run_captured([&] { ok = br::recover_face_by_cavity(d, 0, 40, 10, {}); });
  EXPECT_FALSE(ok);
  EXPECT_TRUE(d3test::same_store(d, before));
  // 51 lines are one header line plus one line for each round, enl=0 through enl=49.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 51);
  EXPECT_NE(err.find("    [CAVITY] enl=0 cav="), std::string::npos);
  EXPECT_NE(err.find("    [CAVITY] enl=49 cav="), std::string::npos);
  // No line for round 50 shows the limit is exactly 50 rounds.
  EXPECT_EQ(err.find("enl=50"), std::string::npos);
}

// The facet itself is never a wall, even when the protected set holds it.
TEST(CavityRecovery, TheFacetIsNeverAWall) {
  // Protecting the facet's own key must not block the fill that recovers it. No knob is set here,
  // so nothing is captured.
  const auto pts = pierced_triangle_points(0.0, 0.0, 1.5);
  Delaunay3D d = hand_store(pts, edge_ring_tets(pts));
  EXPECT_TRUE(br::recover_face_by_cavity(d, 0, 1, 2, FaceSet{d3::face_key({0, 1, 2})}));
  EXPECT_EQ(d3::check_store(d), std::nullopt);
}

// Arguments are the store, the facet, the protected set, the cavity's slots and the slot under
// test. Slot 0 is tested against a cavity of slot 2.
TEST(CavityRecovery, BlockedByProtectedFace) {
  const auto pts = pierced_triangle_points(0.0, 0.0, 1.5);
  const Delaunay3D d = hand_store(pts, edge_ring_tets(pts));
  // Slots 0 and 2 share the face (3, 4, 0).
  const tw::HashSet<std::size_t> cavity = {2};
  const Face facet = d3::face_key({0, 1, 2});
  // Slots 0 and 2 share face (0, 3, 4), so protecting it blocks them. face_key is given the
  // corners in a different order than the fixture comment uses.
  EXPECT_TRUE(br::blocked_by_protected_face(d, facet, FaceSet{d3::face_key({0, 3, 4})}, cavity, 0));
  EXPECT_FALSE(br::blocked_by_protected_face(d, facet, FaceSet{}, cavity, 0));
  // Face (1, 3, 4) lies between slot 0 and slot 1, and slot 1 is outside the cavity, so it does
  // not block.
  EXPECT_FALSE(br::blocked_by_protected_face(d, facet, FaceSet{d3::face_key({1, 3, 4})}, cavity, 0))
      << "protected face toward a slot outside the cavity";
  EXPECT_FALSE(br::blocked_by_protected_face(d, d3::face_key({0, 3, 4}), FaceSet{d3::face_key({0, 3, 4})},
                                             cavity, 0))
      << "the facet is no wall";
  // A slot index past the end of the store throws rather than returning false.
  EXPECT_THROW(br::blocked_by_protected_face(d, facet, FaceSet{}, cavity, 999), tw::InternalFailure);
}

// The store has only vertices 0 to 4, so vertex 5 is out of range. This differs from the
// empty-seed test, where vertex 5 exists but no tet uses it.
TEST(CavityRecovery, OutOfRangeFacetVertexIsAnInternalFailure) {
  const auto pts = pierced_triangle_points(0.0, 0.0, 1.5);
  Delaunay3D d = hand_store(pts, edge_ring_tets(pts));
  EXPECT_THROW(br::recover_face_by_cavity(d, 0, 1, 5, {}), tw::InternalFailure);
}

// Recorded from a CAD surface of revolution (a B-spline profile meeting the
// axis at both ends) during facet recovery: the tets at the facet's corners
// and across it, with their neighbours, in hexadecimal to the last bit. The
// fill of the cavity this facet opens has the cavity's volume but leaves a
// shell face out; linked in, it left a neighbour pointing at a tet without
// the face between them. Such a fill is refused and the store stays valid.
TEST(CavityRecovery, AFillThatMissesAShellFaceIsRefused) {
  // Hexadecimal floating literals fix every coordinate exactly, so the orientation predicates see
  // the same inputs on every run.
  const std::vector<Point> pts = {
      {0x0p+0, 0x0p+0, 0x0p+0}, {-0x1.feef40e3240f8p-7, -0x1.95a1908106422p-4, -0x1.8daa6b2eff163p-8},
      {0x1.8a11e6689ee0bp-6, -0x1.7c472fbd5ad22p-4, -0x1.8387ea68a0668p-8}, {-0x1.00a5bf76cef3p-5, -0x1.4964c2cd48bffp-4, -0x1.6a8b4dc086568p-8},
      {0x1.4c49a95e3e5c5p-4, -0x1.105f5e2d45a43p-5, -0x1.6e51ccb7bbe0fp-8}, {-0x1.e4fa74165aa75p-5, -0x1.d879baddcd652p-5, -0x1.601f9c5bbcc2p-8},
      {-0x1.5cc11f57322e5p-4, 0x1.992bfa5081e3ep-7, -0x1.69d92a43a1299p-8}, {-0x1.0179c7507a2bp-5, 0x1.2573060180bdcp-4, -0x1.52dfcf837e0bap-8},
      {-0x1.56be5b0f1a4bcp-4, 0x1.8f257d049ac9bp-6, -0x1.6ce33783a23c7p-8}, {-0x1.62e7f9f3d6033p-5, -0x1.45ecc39a01296p-4, -0x1.76286baa58e4cp-8},
      {0x1.61b70660192f7p-5, 0x1.22404563e112ap-4, -0x1.611527d77cbbbp-8}, {-0x1.bd88359a32ff9p-5, -0x1.4b62faba3895cp-5, -0x1.30c303051777cp-8},
      {-0x1.4ac9ce23fab57p-5, -0x1.17fa567ea1cc8p-5, -0x1.f39d33ce2f8d8p-9}, {-0x1.22278cbb650bcp-4, -0x1.c869e1cb08525p-6, -0x1.4c4850b8a37bbp-8},
      {-0x1.296450dd38b9bp-10, -0x1.de6ad5901537ap-5, -0x1.0f01fb3094117p-8}, {-0x1.e637b2947b8a2p-6, -0x1.6e1230718a8b9p-5, -0x1.f96f05642d3ccp-9},
      {-0x1.e2dbdfcfc0b0cp-6, -0x1.c021dfd70174p-4, -0x1.a78567222b9fep-8}, {-0x1.6f35ccd72c689p-5, -0x1.4a5dbd3a77ccp-6, -0x1.d5a5cd8b5653p-9},
      {0x1.62004244dcf98p-6, -0x1.21463164f1dcdp-4, -0x1.450c8983ed39ap-8}, {0x1.bf0a2c63354e4p-5, -0x1.b3855fa0ac2d5p-5, -0x1.4c7e82de54483p-8},
      {-0x1.a91ce6266051ap-5, -0x1.f2cd2053e8dfdp-4, -0x1.c01017a76a008p-8}, {0x1.28d8629caebc7p-9, -0x1.827e04672e811p-4, -0x1.7fcf113f8ae66p-8},
      {-0x1.5546d2ec0e432p-5, -0x1.6851c16f45d05p-5, -0x1.171619747e51ap-8}, {0x1.1274e7ec331cbp-5, -0x1.192d6cd3d93d9p-10, -0x1.4f5a722f0cf96p-9},
      {-0x1.f4d9becf7983fp-8, -0x1.06e6ec1c3f615p-4, -0x1.25c4b59de6fb1p-8}, {-0x1.74b11c6483b5fp-6, -0x1.ba47b2533a34cp-4, -0x1.a2482d398ae52p-8},
      {-0x1.3cbb07cc98f58p-5, -0x1.5e4f9be9b18dbp-6, -0x1.ac90d2ed3db5p-9}, {-0x1.0a97895c56789p-5, -0x1.93c3891bbe98ap-4, -0x1.956727dca44d8p-8},
      {-0x1.484726e0b3cedp-5, 0x1.725ee2909c301p-9, -0x1.8a516b87c70b5p-9}, {0x1.79ddfffea11a5p-6, -0x1.00472048c0235p-5, -0x1.7ef31f10b0326p-9},
      {-0x1.f5c60718581bep-7, -0x1.0d1722637cd42p-5, -0x1.67cbf72adc1cp-9}, {-0x1.1c1e8c701efa4p-5, -0x1.5a6133dc0ee05p-5, -0x1.00c9254882d5fp-8},
      {-0x1.868cd8adc6797p-5, -0x1.9057f59ca89f5p-4, -0x1.9f4afd7f9bcb8p-8}, {0x1.9e6f5c85ec852p-5, 0x1.32705d2ca75c4p-4, -0x1.7566fce95801cp-8},
      {-0x1.e7c6b6a51e53dp-9, -0x1.93aec4a4208a1p-5, -0x1.d7cdc53ac800ep-9}, {-0x1.30dac1a73c06cp-5, -0x1.7589d3759e34fp-7, -0x1.7f6c52d32dc2fp-9},
      {0x1.33407cd2e6166p-5, -0x1.8c3c1ec9cec7bp-7, -0x1.83abe6dbcc9a4p-9}, {0x1.d0a0004009aacp-6, 0x1.82837577fbd4fp-7, -0x1.35b143774eecep-9},
      {-0x1.62129e21be649p-7, -0x1.1f78820daa27fp-5, -0x1.6c062646fe668p-9}, {0x1.5fd9c2e967884p-6, 0x1.1348ced7e20aep-6, -0x1.158d1146b83efp-9},
      {-0x1.df41a8a4698a8p-7, -0x1.bb28d2f0fbe79p-5, -0x1.05ffc12a99499p-8}, {0x1.4e9231e6587dap-4, -0x1.33a6325c7a4f8p-5, -0x1.7450c51704e9ep-8},
      {-0x1.e7db7e03a0877p-6, -0x1.531f211a2dfdbp-5, -0x1.e479dafba120dp-9}, {-0x1.e6c6dcc1223fp-5, -0x1.27e922be55fe3p-4, -0x1.7db4425f3560cp-8},
      {-0x1.090dc85b90424p-5, 0x1.86b1aef0a9f05p-6, -0x1.8a7f616c90bc8p-9}, {0x1.0b9d905c28e2p-5, 0x1.3c708c5f25838p-6, -0x1.76ea2639c6f4cp-9},
      {-0x1.2bec690bfadedp-4, -0x1.ec72f9b4ed104p-5, -0x1.80adf651f5ed3p-8}, {0x1.4920c7a29a06dp-4, -0x1.64bd66cdefe44p-5, -0x1.783a6d0827b32p-8},
      {0x1.f0cd804621acbp-6, -0x1.ea1233c36251ap-7, -0x1.51fa703a0f386p-9}, {-0x1.2705e595d550dp-4, -0x1.267b6feaa6165p-4, 0x1.3e158df602d0ep-5},
      {-0x1.3a06152a87cf8p-6, -0x1.feffd035d9735p-4, 0x1.778f274634c56p-4}, {-0x1.3a06152a87cf8p-6, -0x1.37dc3e7dcae58p-6, 0x1.778f274634c56p-4},
      {0x1.1405b60122d24p-5, -0x1.267b6feaa6165p-4, 0x1.3e158df602d0ep-5}, {-0x1.b0226b041438dp-7, -0x1.154f9d2fea7d1p-5, -0x1.31384b12919f9p-9},
      {-0x1.5d12943dcc773p-6, -0x1.409150efc4238p-5, -0x1.700203b99977fp-9}, {-0x1.63edaa16bfc3fp-8, -0x1.75a95a7727d2ap-5, -0x1.a188211ecf6fbp-9},
      {-0x1.0f5de05ec5f0ap-7, -0x1.420924c26840ap-5, -0x1.308fe2b52f1cbp-9}, {-0x1.44f6fd872d2e8p-7, -0x1.2c7d259a20758p-5, -0x1.634d6452360d5p-9},
      {-0x1.493e2971fe004p-5, -0x1.0e4b64e168fc4p-5, -0x1.a648c80021261p-9}, {-0x1.7c452a7a5786p-10, -0x1.335a3a1d7610bp-4, -0x1.3ccb62e72474cp-8},
      {-0x1.2f0c8229907bep-5, -0x1.9247036aadfaep-4, -0x1.8a102ef3bcebcp-8}, {-0x1.bb2244dc552b4p-6, -0x1.9897ac834ce75p-4, -0x1.88266e419685bp-8},
      {-0x1.495a939d3208ap-5, -0x1.d876186b1b931p-4, -0x1.adaba4df6d34ap-8}, {-0x1.79f7d53327a47p-6, -0x1.a78f9fb96a998p-5, -0x1.d98486f8c2a0ap-9},
      {-0x1.ad49075fa49e8p-5, -0x1.c5d8235566df8p-4, -0x1.a4b02343dd413p-8}, {-0x1.6c62deffc2b6cp-6, -0x1.1885aeda4ee9p-4, -0x1.2b869db6980c8p-8},
      {-0x1.e11230a6d608p-6, -0x1.f3e00a46c8df4p-5, -0x1.1a176554f6fb2p-8}, {-0x1.5ff2a665d2d7bp-5, -0x1.df158e8645f41p-4, -0x1.ab476007048ccp-8},
      {-0x1.a372fc02785afp-7, -0x1.608adc0a34efcp-5, -0x1.9fa6ea6d5644cp-9}, {-0x1.4fb5cd75f39f8p-6, -0x1.743206b15c184p-5, -0x1.b3b3d2e2ef04p-9},
      {-0x1.08ed557dece3ep-5, -0x1.1ad30faaa7efbp-4, -0x1.300632e9a1879p-8}, {-0x1.dc1a7880a2ce4p-7, -0x1.78912cfb6b59ap-5, -0x1.b8911ec9113cp-9},
      {-0x1.64dfce466538p-6, -0x1.42bc2570403fep-4, -0x1.4407d56e9ae87p-8},
  };
  // These tets are listed as recorded. hand_store expects each one positively oriented and closes
  // every face used once with a ghost.
  const std::vector<Quad> tets = {
      {1, 9, 27, 3}, {20, 60, 67, 32}, {57, 56, 68, 55}, {51, 38, 53, 0}, {3, 50, 52, 49}, {20, 49, 67, 60},
      {3, 9, 32, 66}, {54, 9, 66, 49}, {27, 43, 9, 1}, {32, 60, 3, 20}, {27, 61, 16, 3}, {9, 32, 43, 27},
      {24, 18, 14, 21}, {3, 9, 5, 6}, {42, 49, 54, 51}, {0, 38, 30, 48}, {15, 0, 30, 42}, {6, 4, 3, 8},
      {53, 51, 71, 68}, {22, 3, 24, 40}, {26, 42, 0, 12}, {24, 22, 40, 14}, {9, 3, 5, 22}, {22, 5, 11, 24},
      {3, 5, 22, 24}, {38, 30, 53, 0}, {61, 65, 40, 3}, {9, 3, 22, 15}, {21, 9, 3, 47}, {49, 15, 54, 9},
      {22, 3, 40, 15}, {40, 31, 22, 15}, {42, 40, 15, 34}, {61, 40, 65, 24}, {42, 40, 34, 38}, {35, 26, 38, 30},
      {26, 42, 38, 30}, {38, 34, 42, 26}, {19, 3, 5, 4}, {3, 5, 24, 18}, {42, 40, 38, 30}, {42, 15, 40, 30},
      {50, 3, 27, 49}, {50, 27, 61, 16}, {35, 30, 0, 26}, {50, 49, 51, 52}, {71, 49, 52, 51}, {24, 21, 3, 18},
      {3, 24, 1, 21}, {9, 21, 43, 47}, {43, 9, 1, 21}, {1, 9, 3, 21}, {5, 18, 3, 19}, {3, 9, 6, 8},
      {5, 11, 24, 18}, {9, 3, 47, 41}, {23, 30, 48, 37}, {6, 3, 4, 10}, {5, 13, 18, 19}, {21, 3, 18, 19},
      {26, 35, 38, 29}, {2, 21, 18, 19}, {23, 48, 30, 45}, {9, 43, 6, 8}, {29, 38, 0, 48}, {37, 23, 44, 45},
      {23, 30, 44, 45}, {30, 48, 38, 45}, {30, 35, 39, 37}, {21, 19, 2, 4}, {9, 3, 41, 4}, {3, 19, 21, 4},
      {3, 21, 41, 4}, {3, 21, 47, 41}, {21, 47, 41, 4}, {9, 46, 5, 6}, {4, 41, 9, 8}, {3, 15, 9, 30},
      {35, 0, 30, 39}, {44, 35, 30, 37}, {5, 3, 6, 10}, {25, 16, 24, 1}, {3, 4, 9, 8}, {39, 35, 44, 37},
      {48, 23, 36, 45}, {48, 30, 39, 37}, {0, 48, 30, 39}, {28, 0, 35, 39}, {4, 8, 6, 10}, {30, 23, 44, 37},
      {23, 48, 0, 39}, {23, 48, 39, 37}, {29, 35, 38, 45}, {29, 38, 48, 45}, {30, 35, 44, 45}, {35, 36, 44, 45},
      {30, 38, 35, 45}, {5, 6, 7, 10}, {5, 19, 4, 10}, {4, 3, 5, 10}, {9, 41, 47, 33}, {53, 51, 54, 49},
      {15, 54, 9, 30}, {53, 51, 68, 56}, {56, 38, 57, 53}, {63, 49, 70, 20}, {51, 53, 71, 49}, {70, 66, 63, 3},
      {26, 30, 0, 42}, {51, 53, 54, 0}, {15, 0, 54, 30}, {0, 53, 54, 30}, {0, 15, 54, 42}, {3, 69, 30, 66},
      {53, 68, 38, 57}, {20, 70, 63, 3}, {49, 71, 52, 65}, {49, 53, 65, 63}, {51, 0, 56, 38}, {38, 56, 51, 53},
      {38, 56, 57, 0}, {38, 40, 71, 69}, {57, 40, 68, 38}, {0, 51, 58, 54}, {24, 21, 59, 1}, {9, 27, 3, 32},
      {62, 49, 27, 60}, {49, 27, 60, 3}, {60, 49, 3, 20}, {27, 60, 3, 32}, {40, 15, 3, 30}, {30, 53, 69, 38},
      {50, 27, 62, 49}, {1, 3, 16, 24}, {24, 16, 25, 40}, {50, 61, 27, 52}, {3, 50, 27, 52}, {3, 61, 16, 40},
      {25, 27, 16, 1}, {1, 27, 16, 3}, {16, 61, 25, 40}, {24, 3, 16, 40}, {32, 60, 62, 27}, {40, 71, 65, 68},
      {53, 54, 63, 49}, {71, 40, 65, 3}, {66, 63, 69, 54}, {3, 49, 65, 63}, {3, 49, 63, 20}, {5, 9, 22, 43},
      {66, 70, 63, 54}, {52, 3, 65, 27}, {52, 65, 72, 27}, {69, 38, 53, 71}, {52, 49, 65, 3}, {3, 61, 65, 27},
      {53, 3, 65, 63}, {63, 66, 69, 3}, {3, 9, 66, 30}, {9, 54, 66, 30}, {38, 3, 30, 40}, {69, 3, 30, 38},
      {22, 15, 31, 9}, {63, 3, 71, 53}, {53, 3, 71, 65}, {56, 57, 68, 53}, {71, 51, 56, 68}, {26, 17, 0, 35},
      {66, 54, 69, 30}, {3, 40, 69, 63}, {3, 38, 69, 40}, {53, 69, 63, 54}, {49, 63, 70, 54}, {66, 70, 9, 32},
      {70, 66, 3, 32}, {20, 70, 3, 32}, {20, 70, 32, 64}, {40, 63, 71, 69}, {63, 40, 71, 3}, {38, 53, 71, 68},
      {68, 40, 71, 38}, {69, 53, 63, 71}, {53, 65, 71, 49}, {53, 30, 69, 54}, {65, 61, 72, 27},
  };
  // Protected faces are stored by face_key, so the order of the corners listed below does not
  // matter.
  FaceSet walls;
  for (const Face& w : std::vector<Face>{
      {5, 12, 46}, {63, 66, 69}, {20, 63, 70}, {20, 32, 70}, {0, 12, 58}, {40, 61, 72},
      {65, 68, 72}, {61, 65, 72}, {31, 42, 43}, {16, 25, 40}, {16, 27, 61}, {9, 30, 66},
      {22, 31, 43}, {27, 61, 65}, {3, 38, 71}, {3, 27, 65}, {27, 60, 62}, {3, 27, 60},
      {3, 30, 69}, {3, 20, 60}, {40, 68, 72}, {16, 40, 61}, {30, 66, 69}, {14, 34, 59},
      {3, 63, 69}, {38, 68, 71}, {38, 40, 68}, {63, 66, 70}, {20, 32, 64}, {14, 21, 59},
      {60, 62, 67}, {3, 65, 71}, {32, 66, 70}, {9, 32, 66}, {3, 20, 63}, {20, 60, 67},
      {0, 14, 34}, {24, 34, 55}, {0, 34, 55}, {40, 56, 57}, {0, 56, 57}, {0, 55, 56},
      {38, 40, 57}, {0, 38, 57}, {3, 38, 53}, {0, 38, 53}, {0, 30, 53}, {9, 30, 54},
      {0, 30, 54}, {9, 15, 54}, {0, 15, 54}, {0, 15, 42}, {0, 31, 42}, {0, 22, 31},
      {65, 68, 71}, {0, 17, 26}, {12, 46, 58},
       })
    walls.insert(d3::face_key(w));
  // check_store is not applied, because the hull ghosts of this non-convex piece fail it.
  // links_hold checks only the links between real tets.
  Delaunay3D d = hand_store(pts, tets);
  // The piece is not convex, so its hull ghosts fail the full store check;
  // the links between its real tets are what the fill would break.
  auto links_hold = [](const Delaunay3D& st) {
    // For every live real tet, each neighbour must be a live slot. A real neighbour must also hold
    // the same face and point back to this tet. Slots whose fourth vertex is NONE are skipped as
    // ghosts, and links into them are not checked in return.
    for (std::size_t s = 0; s < st.tets.size(); ++s) {
      if (!st.is_live(s) || st.tets[s].v[3] == d3::NONE) continue;
      for (int i = 0; i < 4; ++i) {
        const std::size_t n = st.tets[s].n[i];
        if (n == d3::NONE || !st.is_live(n)) return false;
        if (st.tets[n].v[3] == d3::NONE) continue;
        // A negative index means the neighbour lacks the shared face, which is the broken link a
        // fill that misses a shell face would leave.
        const int j = d3::detail::face_with_key(st.tets[n].v, d3::face_key(d3::canonical_face(st.tets[s].v, i)));
        if (j < 0 || st.tets[n].n[j] != s) return false;
      }
    }
    return true;
  };
  ASSERT_TRUE(links_hold(d));
  const Delaunay3D before = d;
  ScopedKnob knob("KORV_CAVITY_DBG");
  bool ok = true;
  // The facet (53, 3, 30) is recovered against the recorded walls.
  const std::string err = run_captured([&] { ok = br::recover_face_by_cavity(d, 53, 3, 30, walls); });
  // Printing the whole of err on failure shows which step ended the call if the expected message
  // is absent.
  EXPECT_NE(err.find("fill does not close the shell"), std::string::npos) << err;
  EXPECT_FALSE(ok);
  // After the refusal the links must still hold, and the store must equal the copy taken before
  // the call.
  EXPECT_TRUE(links_hold(d));
  EXPECT_TRUE(d3test::same_store(d, before));
}

}  // namespace
