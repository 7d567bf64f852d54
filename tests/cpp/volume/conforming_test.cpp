// The conforming carve: conforming recovery, parity flood fill, volume gate.
#include "volume/conforming.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "utils/winding.hpp"
#include "volume/delaunay3d.hpp"
#include "volume/mesh_fixtures.hpp"
#include "volume/predicates3d.hpp"

namespace {

namespace vol = tw::volume;
using tw::Point3;
using tw::Tet;
using tw::Tri;
using vol::types::VolumeInputView;
using vol::types::VolumeOutput;

// Sets an environment variable for the life of the guard.
struct EnvGuard {
  const char* name;
  EnvGuard(const char* n, const char* value) : name(n) { setenv(n, value, 1); }
  ~EnvGuard() { unsetenv(name); }
};

std::vector<Tri> tris_of(const tw_test::IndexedMesh& m) {
  std::vector<Tri> out;
  for (const auto& t : m.triangles) out.push_back({t[0], t[1], t[2]});
  return out;
}

struct Carved {
  std::optional<VolumeOutput> out;
  std::string err;
  std::vector<Point3> all;  // boundary vertices, then interior_vertices
};

Carved carve(const std::vector<Point3>& verts, const std::vector<Tri>& tris,
             const std::vector<Point3>& interior, double L) {
  std::vector<Point3> points = verts;
  points.insert(points.end(), interior.begin(), interior.end());
  testing::internal::CaptureStderr();
  auto out = vol::mesh_volume_conforming(VolumeInputView{verts, tris, L}, points, verts.size());
  Carved c{std::move(out), testing::internal::GetCapturedStderr(), verts};
  if (c.out) c.all.insert(c.all.end(), c.out->interior_vertices.begin(), c.out->interior_vertices.end());
  return c;
}

double mesh_volume(const Carved& c) {
  double s = 0.0;
  for (const Tet& t : c.out->tetrahedra)
    s += vol::predicates3d::orient_3d(c.all[t[0]], c.all[t[1]], c.all[t[2]], c.all[t[3]]) / 6.0;
  return s;
}

void expect_positive(const Carved& c) {
  for (const Tet& t : c.out->tetrahedra)
    EXPECT_GT(vol::predicates3d::orient_3d(c.all[t[0]], c.all[t[1]], c.all[t[2]], c.all[t[3]]), 0.0);
}

TEST(ConformingCarve, FewerThanFourPointsReturnsNothingSilently) {
  const std::vector<Point3> v = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  const Carved c = carve(v, {{0, 1, 2}, {0, 2, 1}}, {}, 1.0);
  EXPECT_FALSE(c.out.has_value());
  EXPECT_EQ(c.err, "");
}

// The unit cube (its faces on the convex hull) with interior points, in
// either winding: the carve fills exactly the cube. The interior points come
// back first among the added points, also one the tetrahedralization could
// not place (a repeat), which no tetrahedron uses.
TEST(ConformingCarve, CubeIsCarvedWhateverTheWinding) {
  const auto cube = tw_test::unit_cube();
  auto interior = tw_test::random_points(30, {0.1, 0.1, 0.1}, {0.9, 0.9, 0.9}, 5);
  interior.push_back(interior[7]);
  std::vector<Tri> reversed = tris_of(cube);
  for (Tri& t : reversed) std::swap(t[1], t[2]);
  const Carved a = carve(cube.vertices, tris_of(cube), interior, 10.0);
  const Carved b = carve(cube.vertices, reversed, interior, 10.0);
  for (const Carved* c : {&a, &b}) {
    ASSERT_TRUE(c->out.has_value()) << c->err;
    EXPECT_NEAR(mesh_volume(*c), 1.0, 1e-12);
    expect_positive(*c);
    const auto& s = c->out->boundary_recovery_stats;
    EXPECT_EQ(s.faces_recovered + s.faces_failed + s.tets_cut_by_boundary + s.failed_faces.size(), 0u);
    EXPECT_NE(c->err.find("    [vol] conforming: "), std::string::npos) << c->err;
    EXPECT_NE(c->err.find(" faces recovered, carved "), std::string::npos) << c->err;
    const auto& added = c->out->interior_vertices;
    ASSERT_GE(added.size(), interior.size());
    EXPECT_TRUE(std::equal(interior.begin(), interior.end(), added.begin()));
    std::size_t uses_of_38 = 0, uses_of_15 = 0;
    for (const Tet& t : c->out->tetrahedra) {
      uses_of_38 += std::count(t.begin(), t.end(), std::size_t{38});
      uses_of_15 += std::count(t.begin(), t.end(), std::size_t{15});
    }
    EXPECT_EQ(uses_of_38, 0u);  // the repeat of interior point 7 (id 8 + 7 = 15)
    EXPECT_GT(uses_of_15, 0u);
  }
  EXPECT_EQ(a.out->tetrahedra, b.out->tetrahedra);
  EXPECT_EQ(a.out->interior_vertices, b.out->interior_vertices);
}

// Points outside a non-convex boundary: the fill carries "outside" from the
// hull through the outside tetrahedra and flips at the boundary.
TEST(ConformingCarve, BumpySphereInsideABoxOfOutsidePoints) {
  const auto sphere = tw_test::bumpy_sphere(1, 0.15, 9);
  std::vector<Point3> extra = {{-3, -3, -3}, {3, -3, -3}, {-3, 3, -3}, {3, 3, -3},
                               {-3, -3, 3},  {3, -3, 3},  {-3, 3, 3},  {3, 3, 3},
                               {0.05, 0.02, -0.03}};
  const Carved c = carve(sphere.vertices, tris_of(sphere), extra, 10.0);
  ASSERT_TRUE(c.out.has_value()) << c.err;
  expect_positive(c);
  std::vector<Point3> v = sphere.vertices;
  const double enclosed = tw::utils::surface_enclosed_volume(v, tris_of(sphere));
  EXPECT_NEAR(mesh_volume(c), enclosed, 1e-9 * enclosed);
  // The unused hull corners are still listed as interior vertices.
  EXPECT_GE(c.out->interior_vertices.size(), extra.size());
}

// The carve from a store built beforehand (incident lists built or not)
// gives what the carve that builds the store itself gives, Steiner points
// included; a store of fewer than four points gives nothing.
TEST(ConformingCarve, KeptStoreCarvesLikeAFreshBuild) {
  const auto sphere = tw_test::bumpy_sphere(1, 0.15, 9);
  std::vector<Point3> prism;
  for (int i = 0; i < 3; ++i) prism.push_back({std::cos(2.0944 * i), std::sin(2.0944 * i), 0.0});
  for (int i = 0; i < 3; ++i) prism.push_back({std::cos(2.0944 * i + 0.5), std::sin(2.0944 * i + 0.5), 1.0});
  std::vector<Tri> prism_tris = {{0, 2, 1}, {3, 4, 5}};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t j = (i + 1) % 3;
    prism_tris.push_back({i, j, j + 3});
    prism_tris.push_back({i, j + 3, i + 3});
  }
  struct Case {
    std::vector<Point3> verts;
    std::vector<Tri> tris;
    std::vector<Point3> interior;
  };
  const std::vector<Case> cases = {
      {sphere.vertices, tris_of(sphere), tw_test::random_points(40, {-0.5, -0.5, -0.5}, {0.5, 0.5, 0.5}, 3)},
      {prism, prism_tris, {}}};
  for (const Case& k : cases) {
    std::vector<Point3> points = k.verts;
    points.insert(points.end(), k.interior.begin(), k.interior.end());
    const Carved fresh = carve(k.verts, k.tris, k.interior, 10.0);
    ASSERT_TRUE(fresh.out.has_value()) << fresh.err;
    for (bool lists : {false, true}) {
      vol::delaunay3d::Delaunay3D dt(points);
      if (lists) dt.build_vert_tets();
      testing::internal::CaptureStderr();
      const auto kept = vol::mesh_volume_conforming(VolumeInputView{k.verts, k.tris, 10.0}, std::move(dt),
                                                    k.verts.size());
      const std::string err = testing::internal::GetCapturedStderr();
      ASSERT_TRUE(kept.has_value()) << err;
      EXPECT_EQ(kept->tetrahedra, fresh.out->tetrahedra);
      EXPECT_EQ(kept->interior_vertices, fresh.out->interior_vertices);
    }
  }
  const std::vector<Point3> three = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  const std::vector<Tri> flat = {{0, 1, 2}, {0, 2, 1}};
  EXPECT_FALSE(vol::mesh_volume_conforming(VolumeInputView{three, flat, 1.0},
                                           vol::delaunay3d::Delaunay3D(three), 3)
                   .has_value());
}

// The knob-gated lines, in the order the steps print them.
TEST(ConformingCarve, TimingAndVolumeCheckLines) {
  const auto cube = tw_test::unit_cube();
  const auto interior = tw_test::random_points(30, {0.1, 0.1, 0.1}, {0.9, 0.9, 0.9}, 5);
  EnvGuard t("KORV_TIME_DBG", "1");
  EnvGuard v("KORV_VOLCHECK", "");
  const Carved c = carve(cube.vertices, tris_of(cube), interior, 10.0);
  ASSERT_TRUE(c.out.has_value());
  std::size_t at = 0;
  for (const char* piece : {"    [time] delaunay(38 pts)=", "s\n    [VOLCHECK] post-build  total=1.000000\n",
                            "    [VOLCHECK] post-segs   total=1.000000 (Δ=+0.000000)\n",
                            "    [time] recover_segments=", "s (ok=true)\n",
                            "    [VOLCHECK] post-facets total=1.000000 (Δ=+0.000000)\n",
                            "    [time] recover_facets=", "s (ok=true)\n", "    [time] carve=", "s -> ",
                            " tets\n    [vol] conforming: 12 faces recovered, carved "}) {
    const std::size_t next = c.err.find(piece, at);
    ASSERT_NE(next, std::string::npos) << piece << "\n" << c.err;
    at = next + std::string(piece).size();
  }
}

// A flat closed surface (both sides of one square) encloses nothing: the
// carve always falls back.
// Schönhardt's twisted prism has no tetrahedralization without an added
// vertex: recovery adds Steiner points, the sub-triangles outnumber the input
// triangles in the "faces recovered" figure, and the carve still matches the
// enclosed volume exactly. The untwisted split (the other diagonals) needs none.
TEST(ConformingCarve, TwistedPrismNeedsSteinerPoints) {
  for (bool schoenhardt : {true, false})
    for (double twist : {0.3, 0.5, 0.8}) {
      std::vector<Point3> v;
      for (int i = 0; i < 3; ++i) v.push_back({std::cos(2.0944 * i), std::sin(2.0944 * i), 0.0});
      for (int i = 0; i < 3; ++i)
        v.push_back({std::cos(2.0944 * i + twist), std::sin(2.0944 * i + twist), 1.0});
      std::vector<Tri> t = {{0, 2, 1}, {3, 4, 5}};
      for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t j = (i + 1) % 3;
        if (schoenhardt) {
          t.push_back({i, j, j + 3});
          t.push_back({i, j + 3, i + 3});
        } else {
          t.push_back({i, j, i + 3});
          t.push_back({j, j + 3, i + 3});
        }
      }
      const Carved c = carve(v, t, {}, 10.0);
      const std::string what = std::string(schoenhardt ? "twisted" : "plain") + " " + std::to_string(twist);
      ASSERT_TRUE(c.out.has_value()) << what << "\n" << c.err;
      expect_positive(c);
      const double enclosed = tw::utils::surface_enclosed_volume(v, t);
      EXPECT_NEAR(mesh_volume(c), enclosed, 1e-4 * enclosed) << what;
      EXPECT_EQ(c.out->interior_vertices.empty(), !schoenhardt) << what;
      const std::size_t at = c.err.find("    [vol] conforming: ");
      ASSERT_NE(at, std::string::npos) << what;
      const std::size_t faces = std::stoul(c.err.substr(at + 22));
      if (schoenhardt) EXPECT_GT(faces, t.size()) << what;
      else EXPECT_EQ(faces, t.size()) << what;
    }
}

TEST(ConformingCarve, FlatBoundaryFallsBack) {
  const std::vector<Point3> v = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  const std::vector<Tri> t = {{0, 1, 2}, {0, 2, 3}, {0, 2, 1}, {0, 3, 2}};
  const Carved c = carve(v, t, {{0.5, 0.5, 0.5}}, 1.0);
  EXPECT_FALSE(c.out.has_value());
  EXPECT_NE(c.err.find("— fallback\n"), std::string::npos) << c.err;
}

// A cube with one triangle missing: the fill leaks through the hole, meets
// its own labels from the other side (parity conflicts), and the carve keeps
// tets on both sides of the hole's faces, which then face nothing: it falls
// back before the volume gate.
TEST(ConformingCarve, LeakyBoundaryFailsTheVolumeGate) {
  const auto cube = tw_test::unit_cube();
  auto t = tris_of(cube);
  t.pop_back();
  const auto interior = tw_test::random_points(30, {0.1, 0.1, 0.1}, {0.9, 0.9, 0.9}, 5);
  EnvGuard on("KORV_CARVE_DBG", "");
  const Carved c = carve(cube.vertices, t, interior, 10.0);
  EXPECT_FALSE(c.out.has_value());
  EXPECT_NE(c.err.find("    [carve DBG] parity conflicts="), std::string::npos) << c.err;
  EXPECT_NE(c.err.find(" unvisited=0 (surface separation defects)\n"), std::string::npos) << c.err;
  EXPECT_NE(c.err.find("    [carve DBG] live_real="), std::string::npos) << c.err;
  const std::size_t at = c.err.find("    [vol] conforming: carve does not meet face to face (");
  ASSERT_NE(at, std::string::npos) << c.err;
  EXPECT_NE(c.err.find(" — fallback\n", at), std::string::npos) << c.err;
}

TEST(ConformingCarve, LiveRealVolumeAndSepAudit) {
  const auto cube = tw_test::unit_cube();
  vol::delaunay3d::Delaunay3D d(cube.vertices);
  EXPECT_NEAR(vol::live_real_volume(d), 1.0, 1e-15);

  std::vector<Tri> open = tris_of(cube);
  open.pop_back();
  testing::internal::CaptureStderr();
  vol::sep_audit("off", open);
  {
    EnvGuard on("KORV_SEP_AUDIT", "");
    vol::sep_audit("closed", tris_of(cube));
    vol::sep_audit("open", open);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string closed = "    [SEP] closed: faces=12 edges=18 | border(×1)=0 nonmanifold(×3+)=0 CLOSED ✓\n";
  ASSERT_EQ(err.substr(0, closed.size()), closed);
  const std::string open_line = err.substr(closed.size());
  EXPECT_EQ(open_line.rfind("    [SEP] open: faces=11 edges=18 | border(×1)=3 nonmanifold(×3+)=0 (", 0), 0u)
      << open_line;
  EXPECT_EQ(std::count(open_line.begin(), open_line.end(), '('), 3 + 2);  // 3 examples + the two labels
}

}  // namespace

namespace {

Carved refined(const std::vector<Point3>& verts, const std::vector<Tri>& tris,
               const std::vector<Point3>& interior, double L) {
  std::vector<Point3> points = verts;
  points.insert(points.end(), interior.begin(), interior.end());
  testing::internal::CaptureStderr();
  auto out = vol::mesh_volume_refined(VolumeInputView{verts, tris, L}, vol::delaunay3d::Delaunay3D(points),
                                      verts.size());
  Carved c{std::move(out), testing::internal::GetCapturedStderr(), verts};
  if (c.out) c.all.insert(c.all.end(), c.out->interior_vertices.begin(), c.out->interior_vertices.end());
  return c;
}

double tri_area(const Point3& a, const Point3& b, const Point3& c) {
  const double ux = b[0] - a[0], uy = b[1] - a[1], uz = b[2] - a[2];
  const double vx = c[0] - a[0], vy = c[1] - a[1], vz = c[2] - a[2];
  const double x = uy * vz - uz * vy, y = uz * vx - ux * vz, z = ux * vy - uy * vx;
  return 0.5 * std::sqrt(x * x + y * y + z * z);
}

// Every face used by at most two tets, the faces used once closing up (each
// of their edges used by two of them) and covering the boundary's area.
void expect_conforming(const Carved& c, const std::vector<Tri>& boundary, const std::string& what) {
  std::map<std::array<std::size_t, 3>, int> uses;
  for (const Tet& t : c.out->tetrahedra)
    for (int k = 0; k < 4; ++k) {
      std::array<std::size_t, 3> f = {t[(k + 1) % 4], t[(k + 2) % 4], t[(k + 3) % 4]};
      std::sort(f.begin(), f.end());
      ++uses[f];
    }
  double outer_area = 0.0;
  std::map<std::pair<std::size_t, std::size_t>, int> edge_uses;
  for (const auto& [f, n] : uses) {
    EXPECT_LE(n, 2) << what;
    if (n != 1) continue;
    outer_area += tri_area(c.all[f[0]], c.all[f[1]], c.all[f[2]]);
    ++edge_uses[{f[0], f[1]}];
    ++edge_uses[{f[1], f[2]}];
    ++edge_uses[{f[0], f[2]}];
  }
  for (const auto& [e, n] : edge_uses) EXPECT_EQ(n, 2) << what << ": outer edge " << e.first << "," << e.second;
  double area = 0.0;
  for (const Tri& t : boundary) area += tri_area(c.all[t[0]], c.all[t[1]], c.all[t[2]]);
  EXPECT_NEAR(outer_area, area, 1e-9 * area) << what;
}

}  // namespace

// The refined carve needs no segment recovery: the twisted prism, which has
// no tetrahedralization without added points, and a non-convex bumpy sphere
// among outside points both come out conforming, with their exact volume.
TEST(RefinedCarve, ConformsWhereTheBoundaryIsMissing) {
  for (double twist : {0.3, 0.8}) {
    std::vector<Point3> v;
    for (int i = 0; i < 3; ++i) v.push_back({std::cos(2.0944 * i), std::sin(2.0944 * i), 0.0});
    for (int i = 0; i < 3; ++i) v.push_back({std::cos(2.0944 * i + twist), std::sin(2.0944 * i + twist), 1.0});
    std::vector<Tri> t = {{0, 2, 1}, {3, 4, 5}};
    for (std::size_t i = 0; i < 3; ++i) {
      const std::size_t j = (i + 1) % 3;
      t.push_back({i, j, j + 3});
      t.push_back({i, j + 3, i + 3});
    }
    const Carved c = refined(v, t, {}, 10.0);
    const std::string what = "twisted prism " + std::to_string(twist);
    ASSERT_TRUE(c.out.has_value()) << what << "\n" << c.err;
    expect_positive(c);
    expect_conforming(c, t, what);
    const double enclosed = tw::utils::surface_enclosed_volume(v, t);
    EXPECT_NEAR(mesh_volume(c), enclosed, 1e-12 * enclosed) << what;
    EXPECT_NE(c.err.find("    [vol] refined carve: "), std::string::npos) << c.err;
  }
  const auto sphere = tw_test::bumpy_sphere(1, 0.15, 9);
  const std::vector<Point3> extra = {{-3, -3, -3}, {3, -3, -3}, {-3, 3, -3}, {3, 3, -3}, {-3, -3, 3},
                                     {3, -3, 3},   {-3, 3, 3},  {3, 3, 3},   {0.05, 0.02, -0.03}};
  const Carved c = refined(sphere.vertices, tris_of(sphere), extra, 10.0);
  ASSERT_TRUE(c.out.has_value()) << c.err;
  expect_positive(c);
  expect_conforming(c, tris_of(sphere), "bumpy sphere");
  const double enclosed = tw::utils::surface_enclosed_volume(sphere.vertices, tris_of(sphere));
  EXPECT_NEAR(mesh_volume(c), enclosed, 1e-12 * enclosed);
}

// A boundary with a hole cannot be made to stand: the carve leaks and the
// refined road falls back instead of returning a mesh with open faces.
TEST(RefinedCarve, LeakyBoundaryFallsBack) {
  const auto cube = tw_test::unit_cube();
  auto t = tris_of(cube);
  t.pop_back();
  const auto interior = tw_test::random_points(30, {0.1, 0.1, 0.1}, {0.9, 0.9, 0.9}, 5);
  const Carved c = refined(cube.vertices, t, interior, 10.0);
  EXPECT_FALSE(c.out.has_value());
  EXPECT_NE(c.err.find("— fallback\n"), std::string::npos) << c.err;
}

namespace {

std::map<std::array<std::size_t, 3>, int> face_uses(const std::vector<Tet>& tets) {
  std::map<std::array<std::size_t, 3>, int> uses;
  for (const Tet& t : tets)
    for (int k = 0; k < 4; ++k) {
      std::array<std::size_t, 3> f{t[(k + 1) % 4], t[(k + 2) % 4], t[(k + 3) % 4]};
      std::sort(f.begin(), f.end());
      ++uses[f];
    }
  return uses;
}

}  // namespace

// A flat tet between real ones (as coplanar recovery leaves them where
// lattice points share a plane with boundary points) goes, and its
// neighbours are retriangulated so that the mesh still meets face to face
// over the same region: the diagonal on one side is removed from the ring of
// tets around it (with one apex that is a pyramid), or the one tet across a
// triangle holding the fourth corner splits there. The mesh keeps its outer
// faces. A flat tet with a face on the outside stays.
TEST(SplitEdgesThroughVertices, CutsTheTetsAroundAnEdgeThatRunsThroughAVertex) {
  // The edge (0, 1) along x with vertex 2 on it but for rounding, and two
  // tets on the edge: the flat one (0, 1, 2, 3) of three points of the line,
  // and a proper one (0, 1, 3, 4). Their faces (0, 1, 2) and (0, 1, 4) are
  // outer faces, as where the edge lies in the boundary.
  struct Case {
    const char* name;
    Point3 w;
    std::size_t splits;
  };
  for (const Case& c : {Case{"a rounding off the line", {1, 1e-17, 3e-17}, 1},
                        Case{"on the line", {1, 0, 0}, 1},
                        Case{"clearly off the line", {1, 1e-9, 0}, 0},
                        Case{"on the line past the end", {4, 0, 0}, 0}}) {
    const std::vector<Point3> pts = {{0, 0, 0}, {3, 0, 0}, c.w, {1, 1, 1}, {1, 1, -1}};
    Tet proper = {0, 1, 3, 4};
    if (vol::predicates3d::orient_3d(pts[0], pts[1], pts[3], pts[4]) < 0.0) std::swap(proper[2], proper[3]);
    const std::vector<Tet> before = {{0, 1, 2, 3}, proper};
    std::vector<Tet> tets = before;
    EXPECT_EQ(vol::split_edges_through_vertices(tets, pts), c.splits) << c.name;
    if (c.splits == 0) {
      EXPECT_EQ(tets, before) << c.name;
      continue;
    }
    // The proper tet's halves at vertex 2, each positive, and nothing else.
    ASSERT_EQ(tets.size(), 2u) << c.name;
    double volume = 0.0;
    for (const Tet& t : tets) {
      EXPECT_EQ(std::count(t.begin(), t.end(), 2u), 1) << c.name;
      EXPECT_FALSE(std::count(t.begin(), t.end(), 0u) && std::count(t.begin(), t.end(), 1u)) << c.name;
      const double o = vol::predicates3d::orient_3d(pts[t[0]], pts[t[1]], pts[t[2]], pts[t[3]]);
      EXPECT_GT(o, 0.0) << c.name;
      volume += o;
    }
    EXPECT_NEAR(volume, vol::predicates3d::orient_3d(pts[proper[0]], pts[proper[1]], pts[proper[2]], pts[proper[3]]),
                1e-12)
        << c.name;
  }
}

TEST(MergeCoincidentVertices, AnAddedVertexARoundingFromAnotherJoinsIt) {
  // Two tets on the triangle (0, 1, 2), their edge (0, 1) split at vertex 5
  // next to corner 1: four tets. Merging 5 into 1 gives back the two.
  struct Case {
    const char* name;
    double gap;               // of vertex 5 from corner 1, along the edge
    std::size_t n_boundary;   // vertices that must stay
    std::size_t merged;
  };
  for (const Case& c : {Case{"a rounding apart", 1e-12, 5, 1}, Case{"apart", 1e-6, 5, 0},
                        Case{"both on the boundary", 1e-12, 6, 0}}) {
    std::vector<Point3> pts = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.2, 0.2, 1}, {0.2, 0.2, -1}, {1 - c.gap, 0, 0}};
    const std::vector<Tet> before = {{0, 5, 2, 3}, {5, 1, 2, 3}, {0, 2, 5, 4}, {5, 2, 1, 4}};
    for (const Tet& t : before) ASSERT_GT(vol::predicates3d::orient_3d(pts[t[0]], pts[t[1]], pts[t[2]], pts[t[3]]), 0.0);
    std::vector<Tet> tets = before;
    EXPECT_EQ(vol::merge_coincident_vertices(tets, pts, c.n_boundary), c.merged) << c.name;
    if (c.merged == 0) {
      EXPECT_EQ(tets, before) << c.name;
      EXPECT_EQ(pts.size(), 6u) << c.name;
      continue;
    }
    EXPECT_EQ(pts.size(), 5u) << c.name;
    std::vector<Tet> sorted = tets;
    for (Tet& t : sorted) std::sort(t.begin(), t.end());
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<Tet>{{0, 1, 2, 3}, {0, 1, 2, 4}})) << c.name;
    for (const Tet& t : tets) EXPECT_GT(vol::predicates3d::orient_3d(pts[t[0]], pts[t[1]], pts[t[2]], pts[t[3]]), 0.0);
  }
}

TEST(DissolveFlatTets, RetriangulatesAroundAFlatTet) {
  // The unit square in z = 0: diagonal (0, 1) above, (2, 3) below.
  const std::vector<Point3> quad = {{0, 0, 0},      {1, 1, 0},      {1, 0, 0},     {0, 1, 0},
                                    {0.5, 0.5, -1}, {0.8, 0.3, 1},  {0.3, 0.8, 1}, {0.5, 0.5, 1}};
  // A triangle in z = 0 with corner 3 inside it.
  const std::vector<Point3> tri = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.25, 0.25, 0}, {0.3, 0.3, -1}, {0.3, 0.3, 1}};
  const Tet below_a = {2, 3, 4, 0}, below_b = {2, 3, 1, 4};
  // The same, nearly flat as lattice points after rounding: the square's
  // corner 1 a hair above the plane, the triangle's inner corner a hair
  // below it (each on the side that keeps the tets apart).
  std::vector<Point3> quad_bent = quad, tri_bent = tri;
  quad_bent[1][2] = 1e-14;
  tri_bent[3][2] = -1e-14;
  // The inner corner a hair below, but outside the triangle's edge (0, 1)
  // when seen from above: no split of the tet above puts it inside.
  std::vector<Point3> tri_outside = tri;
  tri_outside[3] = {0.5, -1e-9, -1e-14};
  // A second apex over the triangle, for a tet that overlaps the one above.
  std::vector<Point3> tri_twice = tri;
  tri_twice.push_back({0.3, 0.3, 2});
  const struct {
    const char* name;
    const std::vector<Point3>& points;
    std::vector<Tet> tets;
    std::size_t dissolved;
    double min_volume = 0.0;
  } cases[] = {
      // Three tets around the diagonal above, a pyramid below.
      {"ring of three", quad, {{0, 1, 2, 3}, {0, 1, 5, 2}, {0, 1, 6, 5}, {0, 1, 3, 6}, below_a, below_b}, 1},
      // A pyramid on both sides.
      {"pyramid", quad, {{0, 1, 2, 3}, {0, 1, 7, 2}, {0, 1, 3, 7}, below_a, below_b}, 1},
      // The triangle's side: one tet above, three below around corner 3.
      {"one to three", tri, {{0, 1, 2, 3}, {0, 1, 2, 5}, {1, 0, 3, 4}, {2, 1, 3, 4}, {0, 2, 3, 4}}, 1},
      // Nothing above the square: the flat tet lies on the outside, where
      // it goes with the other flat tets of its plane.
      {"open side", quad, {{0, 1, 2, 3}, below_a, below_b}, 0},
      // Nearly flat ones count as flat under a volume floor.
      {"ring of three, nearly flat", quad_bent,
       {{0, 1, 2, 3}, {0, 1, 5, 2}, {0, 1, 6, 5}, {0, 1, 3, 6}, below_a, below_b}, 1, 1e-12},
      {"one to three, nearly flat", tri_bent, {{0, 1, 2, 3}, {0, 1, 2, 5}, {1, 0, 3, 4}, {2, 1, 3, 4}, {0, 2, 3, 4}},
       1, 1e-12},
      {"nearly flat but not below the floor", quad_bent,
       {{0, 1, 2, 3}, {0, 1, 5, 2}, {0, 1, 6, 5}, {0, 1, 3, 6}, below_a, below_b}, 0, 1e-16},
      {"corner outside the triangle", tri_outside,
       {{0, 1, 2, 3}, {0, 1, 2, 5}, {1, 0, 3, 4}, {2, 1, 3, 4}, {0, 2, 3, 4}}, 0, 1e-12},
      // The face (0, 1, 2) on three tets: no tet is across it, whichever
      // of the two above comes last.
      {"a face on three tets", tri_twice,
       {{0, 1, 2, 3}, {0, 1, 2, 5}, {1, 0, 3, 4}, {2, 1, 3, 4}, {0, 2, 3, 4}, {0, 1, 2, 6}}, 0},
      {"a face on three tets, listed the other way", tri_twice,
       {{0, 1, 2, 3}, {0, 1, 2, 6}, {1, 0, 3, 4}, {2, 1, 3, 4}, {0, 2, 3, 4}, {0, 1, 2, 5}}, 0},
  };
  for (const auto& c : cases) {
    std::vector<Tet> tets = c.tets;
    const auto before = face_uses(tets);
    double volume_before = 0.0;
    for (const Tet& t : tets)
      volume_before += std::fabs(vol::predicates3d::orient_3d(c.points[t[0]], c.points[t[1]], c.points[t[2]], c.points[t[3]]));
    EXPECT_EQ(vol::dissolve_flat_tets(tets, c.points, c.min_volume), c.dissolved) << c.name;
    if (c.dissolved == 0) {
      EXPECT_EQ(tets, c.tets) << c.name;
      continue;
    }
    double volume_after = 0.0;
    for (const Tet& t : tets) {
      const double o = vol::predicates3d::orient_3d(c.points[t[0]], c.points[t[1]], c.points[t[2]], c.points[t[3]]);
      EXPECT_GT(o, 0.0) << c.name;
      volume_after += o;
    }
    EXPECT_NEAR(volume_after, volume_before, 1e-12) << c.name;
    // The same outer faces; every inner face on two tets.
    const auto after = face_uses(tets);
    for (const auto& [f, n] : after) EXPECT_LE(n, 2) << c.name;
    std::vector<std::array<std::size_t, 3>> outer_before, outer_after;
    for (const auto& [f, n] : before)
      if (n == 1) outer_before.push_back(f);
    for (const auto& [f, n] : after)
      if (n == 1) outer_after.push_back(f);
    EXPECT_EQ(outer_after, outer_before) << c.name;
  }
}

// With flat tets dropped, a face held by one tet passes as boundary only
// where it lies within the boundary facets of its plane: the other diagonal
// of two facets, or one big face over a fan of small facets, some of which
// touch none of its corners. A face in that plane but beside the facets is
// an open face of the mesh even though it shares corners with them. Turned
// and moved, the planes hold only to rounding and the answers stay.
TEST(CarveMeetsFaceToFace, FacesInTheBoundaryPlaneMustLieWithinItsFacets) {
  // A square pyramid: base corners 0-3 in z = 0, apex 4; point 5 in the
  // base's plane beside edge 0-3, point 6 above it.
  const std::vector<Point3> pyramid = {{0, 0, 0}, {1, 0, 0},   {1, 1, 0},     {0, 1, 0},
                                       {0.5, 0.5, 1}, {-1, 0.5, 0}, {-0.5, 0.5, 1}};
  const std::vector<Tri> pyramid_facets = {{0, 2, 1}, {0, 3, 2}, {0, 1, 4}, {1, 2, 4}, {2, 3, 4}, {3, 0, 4}};
  std::vector<Tri> with_lean_to = pyramid_facets;
  for (const Tri& f : std::vector<Tri>{{0, 3, 6}, {0, 6, 5}, {3, 5, 6}}) with_lean_to.push_back(f);
  // A triangle (0, 1, 2) in z = 0 tiled by seven facets around three inner
  // points 4, 5, 6, under an apex 3; the middle facet (4, 6, 5) touches no
  // corner of the triangle.
  const std::vector<Point3> fan = {{0, 0, 0},     {3, 0, 0},     {0, 3, 0},    {1, 1, 2},
                                   {0.5, 1.2, 0}, {1.2, 0.5, 0}, {1.1, 1.1, 0}};
  const std::vector<Tri> fan_facets = {{0, 5, 1}, {1, 6, 2}, {2, 4, 0}, {0, 4, 5}, {1, 5, 6}, {2, 6, 4}, {4, 6, 5},
                                       {0, 1, 3}, {1, 2, 3}, {2, 0, 3}};
  std::vector<Tri> fan_with_gap = fan_facets;
  fan_with_gap.erase(fan_with_gap.begin() + 6);  // a hole under the big face
  const struct {
    const char* name;
    const std::vector<Point3>& points;
    std::vector<Tet> tets;
    const std::vector<Tri>& facets;
    bool meets;
  } cases[] = {
      {"other diagonal", pyramid, {{0, 1, 3, 4}, {1, 2, 3, 4}}, pyramid_facets, true},
      {"face beside the facets", pyramid, {{0, 1, 3, 4}, {1, 2, 3, 4}, {0, 3, 5, 6}}, with_lean_to, false},
      {"one face over a fan", fan, {{0, 1, 2, 3}}, fan_facets, true},
      {"one face over a fan with a hole", fan, {{0, 1, 2, 3}}, fan_with_gap, false},
  };
  // A turn by 0.7 about the axis (1, 2, 2) / 3 and a move away from the origin.
  auto turned = [](const std::vector<Point3>& pts) {
    const double ax = 1.0 / 3, ay = 2.0 / 3, az = 2.0 / 3, co = std::cos(0.7), si = std::sin(0.7);
    std::vector<Point3> out;
    for (const Point3& p : pts) {
      const double d = ax * p[0] + ay * p[1] + az * p[2];
      const Point3 cr{ay * p[2] - az * p[1], az * p[0] - ax * p[2], ax * p[1] - ay * p[0]};
      Point3 q;
      for (int k = 0; k < 3; ++k) q[k] = p[k] * co + cr[k] * si + (k == 0 ? ax : k == 1 ? ay : az) * d * (1 - co);
      out.push_back({q[0] + 12.3, q[1] - 4.56, q[2] + 7.89});
    }
    return out;
  };
  for (const bool turn : {false, true})
    for (const auto& c : cases) {
      const std::vector<Point3> points = turn ? turned(c.points) : c.points;
      std::vector<Tet> tets = c.tets;
      for (Tet& t : tets)
        if (vol::predicates3d::orient_3d(points[t[0]], points[t[1]], points[t[2]], points[t[3]]) < 0.0)
          std::swap(t[2], t[3]);
      testing::internal::CaptureStderr();
      EXPECT_EQ(vol::carve_meets_face_to_face(tets, points, c.facets, 1), c.meets)
          << c.name << (turn ? ", turned" : "");
      testing::internal::GetCapturedStderr();
    }
}
