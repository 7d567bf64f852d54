#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "volume/boundary_recovery/legacy.hpp"
#include "volume/boundary_recovery/cavity_fixtures.hpp"
#include "volume/mesh_fixtures.hpp"

namespace {

using namespace cavtest;
namespace br = tw::volume::boundary_recovery;

std::string run_captured(const std::function<void()>& f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// The distinct faces of the live real tets, sorted.
std::vector<Face> faces_of(const Delaunay3D& d) {
  std::vector<Face> out;
  for (std::size_t s = 0; s < d.tets.size(); ++s)
    if (d.is_live(s) && d.tets[s].v[3] != NONE)
      for (int k = 0; k < 4; ++k) out.push_back(d3::face_key(d3::canonical_face(d.tets[s].v, k)));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

TEST(RecoverFaces, NoTrianglesReportsZeroOfZero) {
  const auto pts = pierced_triangle_points(0.0, 0.0, 1.5);
  Delaunay3D d = hand_store(pts, edge_ring_tets(pts));
  const Delaunay3D before = d;
  ScopedKnob knob("KORV_TIME_DBG");
  br::RecoverFacesResult r;
  const std::string err = run_captured([&] { r = br::recover_faces(d, {}); });
  EXPECT_EQ(err, "    [time] legacy recover_faces: 0 of 0 boundary faces missing\n");
  EXPECT_EQ(r.recovered, 0u);
  EXPECT_EQ(r.failed, 0u);
  EXPECT_TRUE(r.failed_faces.empty());
  EXPECT_TRUE(d3test::same_store(d, before));
}

// The give-up rule: more than 20 missing and more than a tenth of all, or
// at least 10 missing and more than half of all. The missing triangles are collinear triples of vertices, which no recovery can
// make faces; an attempted recovery shows as one cavity seed line per missing
// triangle, a given-up one as none. Either way every missing triangle is
// reported, in input order and winding.
TEST(RecoverFaces, GivesUpOnlyWhenManyAndATenthOrMostAreMissing) {
  // Coordinates on a 1/1024 grid, so that midpoints are exact.
  std::vector<Point> pts = tw_test::random_points(40, {0, 0, 0}, {1, 1, 1}, 7);
  for (Point& p : pts)
    for (double& x : p) x = std::round(x * 1024.0) / 1024.0;
  std::vector<Face> collinear;
  for (std::size_t i = 0; i < 25; ++i) {
    const Point& p = pts[i];
    const Point& q = pts[i + 10];
    pts.push_back({(p[0] + q[0]) / 2, (p[1] + q[1]) / 2, (p[2] + q[2]) / 2});
    collinear.push_back({i, pts.size() - 1, i + 10});
  }
  Delaunay3D d(pts);
  d.build_vert_tets();
  const std::vector<Face> present = faces_of(d);
  ASSERT_GE(present.size(), 250u);
  struct Case {
    std::size_t missing, total;
    bool attempted;
  } cases[] = {{20, 50, true},  {21, 210, true}, {21, 209, false}, {25, 240, false},
               {25, 250, true}, {10, 20, true},  {11, 20, false},  {10, 12, false}, {9, 12, true}};
  for (const Case& c : cases) {
    std::vector<Face> faces;
    std::vector<Face> expected_failed;
    for (std::size_t i = 0; i < c.total; ++i) {
      // Every other triangle, and the last ones all when more than half are.
      const std::size_t left = c.missing - expected_failed.size();
      if (left > 0 && (i % 2 == 1 || c.total - i <= left)) {
        faces.push_back(collinear[expected_failed.size()]);
        expected_failed.push_back(faces.back());
      } else {
        const Face& f = present[i];
        faces.push_back({f[2], f[0], f[1]});
      }
    }
    ASSERT_EQ(expected_failed.size(), c.missing);
    Delaunay3D work = d;
    ScopedKnob cav("KORV_CAVITY_DBG");
    ScopedKnob time("KORV_TIME_DBG");
    br::RecoverFacesResult r;
    const std::string err = run_captured([&] { r = br::recover_faces(work, faces); });
    const std::string head = "    [time] legacy recover_faces: " + std::to_string(c.missing) + " of " +
                             std::to_string(c.total) + " boundary faces missing\n";
    EXPECT_EQ(err.substr(0, head.size()), head) << c.missing << "/" << c.total;
    EXPECT_EQ(count_of(err, " seed"), c.attempted ? c.missing : 0u) << c.missing << "/" << c.total;
    EXPECT_EQ(r.recovered, 0u);
    EXPECT_EQ(r.failed, c.missing);
    EXPECT_EQ(r.failed_faces, expected_failed);
    if (!c.attempted) {
      EXPECT_TRUE(d3test::same_store(work, d));
    }
    EXPECT_EQ(d3::check_store(work), std::nullopt);
  }
}

// A missing triangle listed twice: recovered once and then found present, or
// failed twice.
TEST(RecoverFaces, RepeatedTrianglesAreTriedAtEachTurn) {
  const auto pts = pierced_triangle_points(0.0, 0.0, 1.5);
  Delaunay3D d = hand_store(pts, edge_ring_tets(pts));
  d.build_vert_tets();
  {
    Delaunay3D work = d;
    const std::vector<Face> faces = {{0, 1, 2}, {2, 1, 0}};
    const auto r = br::recover_faces(work, faces);
    EXPECT_EQ(r.recovered, 1u);
    EXPECT_EQ(r.failed, 0u);
    EXPECT_TRUE(has_face(work, 0, 1, 2));
    EXPECT_EQ(d3::check_store(work), std::nullopt);
  }
  {
    // Vertex 5 is in no tet, so (0, 1, 5) can never be a face.
    auto more = pts;
    more.push_back({0.0, 0.0, 5.0});
    Delaunay3D work = hand_store(more, {{0, 1, 2, 3}, {1, 0, 2, 4}});
    work.build_vert_tets();
    const std::vector<Face> faces = {{5, 0, 1}, {5, 0, 1}};
    const auto r = br::recover_faces(work, faces);
    EXPECT_EQ(r.recovered, 0u);
    EXPECT_EQ(r.failed, 2u);
    EXPECT_EQ(r.failed_faces, faces);
  }
}

// Every boundary triangle is protected: recovering (0, 1, 2) would destroy
// the boundary triangle (3, 4, 0), so the cavity keeps out of it and the
// facet stays missing.
TEST(RecoverFaces, OtherBoundaryTrianglesAreNotSwallowed) {
  const auto pts = pierced_triangle_points(0.0, 0.0, 1.5);
  Delaunay3D d = hand_store(pts, edge_ring_tets(pts));
  d.build_vert_tets();
  const std::vector<Face> faces = {{0, 1, 2}, {3, 4, 0}};
  const auto r = br::recover_faces(d, faces);
  EXPECT_EQ(r.recovered, 0u);
  EXPECT_EQ(r.failed, 1u);
  EXPECT_EQ(r.failed_faces, (std::vector<Face>{{0, 1, 2}}));
  EXPECT_TRUE(has_face(d, 3, 4, 0));
  EXPECT_EQ(d3::check_store(d), std::nullopt);
}

// Closed surfaces with extra points: whatever is recovered, the store stays
// valid, every triangle not reported failed is a face, and the result is the
// same on every run, with every link in place (the box's faces come back by
// diagonal swaps of flat pairs on the hull, which must rebuild the ghosts
// over the swapped faces). Points scattered through and around a sphere leave
// faces that only a grown cavity recovers; all of those must come back.
TEST(RecoverFaces, ClosedSurfacesKeepTheStoreValid) {
  struct Case {
    const char* what;
    tw_test::IndexedMesh mesh;
    std::size_t extra;
    double spread;  // extra points fill this fraction of the bounding box, centred; 0: the box [-1, 1]^3
    unsigned seed;
    bool all_recovered;
  };
  std::vector<Case> cases;
  for (unsigned seed = 1; seed <= 4; ++seed)
    cases.push_back({"bumpy sphere", tw_test::bumpy_sphere(2, 0.3, seed), 30, 0.4, seed, false});
  cases.push_back({"smooth sphere", tw_test::bumpy_sphere(2, 0.0, 1), 40, 0.4, 11, false});
  cases.push_back({"box", tw_test::box_mesh({0, 0, 0}, {2, 1, 1}), 20, 0.4, 11, false});
  cases.push_back({"sphere in a cloud", tw_test::bumpy_sphere(2, 0.1, 1), 30, 0.0, 1, true});
  cases.push_back({"sphere in a denser cloud", tw_test::bumpy_sphere(2, 0.1, 1), 60, 0.0, 1, true});
  for (const Case& c : cases) {
    std::vector<Point> pts = c.mesh.vertices;
    Point lo{1e9, 1e9, 1e9}, hi{-1e9, -1e9, -1e9};
    for (const Point& p : pts)
      for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], p[k]), hi[k] = std::max(hi[k], p[k]);
    Point ilo{}, ihi{};
    for (int k = 0; k < 3; ++k) {
      const double m = c.spread > 0 ? 0.5 * (lo[k] + hi[k]) : 0.0;
      const double h = c.spread > 0 ? 0.5 * c.spread * (hi[k] - lo[k]) : 1.0;
      ilo[k] = m - h;
      ihi[k] = m + h;
    }
    const auto in = tw_test::random_points(c.extra, ilo, ihi, c.seed);
    pts.insert(pts.end(), in.begin(), in.end());
    Delaunay3D d(pts);
    d.build_vert_tets();
    Delaunay3D again = d;
    br::RecoverFacesResult r;
    const std::string err = [&] {
      ScopedKnob knob("KORV_CAVITY_DBG");
      return run_captured([&] { r = br::recover_faces(d, c.mesh.triangles); });
    }();
    const auto r2 = br::recover_faces(again, c.mesh.triangles);
    EXPECT_TRUE(d3test::same_store(d, again)) << c.what;
    EXPECT_EQ(r.failed_faces, r2.failed_faces) << c.what;
    EXPECT_EQ(d3::check_store(d), std::nullopt) << c.what;
    EXPECT_EQ(r.failed, r.failed_faces.size()) << c.what;
    if (c.all_recovered) {
      EXPECT_NE(err.find("enl="), std::string::npos) << c.what << ": no cavity had to grow";
      EXPECT_GT(r.recovered, 0u) << c.what;
      EXPECT_EQ(r.failed, 0u) << c.what;
    }
    for (const Face& f : c.mesh.triangles) {
      const bool failed = std::find(r.failed_faces.begin(), r.failed_faces.end(), f) != r.failed_faces.end();
      EXPECT_EQ(has_face(d, f[0], f[1], f[2]), !failed) << c.what;
    }
  }
}

}  // namespace
