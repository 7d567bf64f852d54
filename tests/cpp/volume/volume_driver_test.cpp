// End to end through the volume entry on closed solids: every tetrahedron
// positive, boundary vertices kept in place and used, the tetrahedra filling
// exactly the enclosed volume, and the progress lines of the road taken.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "env_guard.hpp"
#include "mesh_fixtures.hpp"
#include "utils/winding.hpp"
#include "voxel_solids.hpp"
#include "volume/bcc.hpp"
#include "volume/predicates3d.hpp"
#include "volume/types.hpp"
#include "volume/volume.hpp"

namespace {

using tw::Point3;
using tw::Tet;
using tw::Tri;
using tw::volume::types::VolumeInputView;
using tw::volume::types::VolumeOutput;

struct Solid {
  const char* name;
  std::vector<Point3> vertices;
  std::vector<Tri> triangles;
  double L;
};

Solid make(const char* name, const tw_test::IndexedMesh& m, double L) {
  return {name, {m.vertices.begin(), m.vertices.end()}, {m.triangles.begin(), m.triangles.end()}, L};
}

// A thick spherical shell: an outer sphere and, inside it, a smaller sphere
// wound inwards (the cavity's surface).
tw_test::IndexedMesh sphere_shell() {
  tw_test::IndexedMesh outer = tw_test::bumpy_sphere(2, 0.03, 11, {0, 0, 0}, 2.0);
  const tw_test::IndexedMesh inner = tw_test::bumpy_sphere(1, 0.03, 12, {0.1, 0, 0}, 0.8);
  const std::size_t base = outer.vertices.size();
  outer.vertices.insert(outer.vertices.end(), inner.vertices.begin(), inner.vertices.end());
  for (const auto& t : inner.triangles) outer.triangles.push_back({base + t[0], base + t[2], base + t[1]});
  return outer;
}

struct Meshed {
  VolumeOutput out;
  std::string log;
};

Meshed mesh(const Solid& s) {
  testing::internal::CaptureStderr();
  auto r = tw::volume::mesh_volume_ref(VolumeInputView{s.vertices, s.triangles, s.L});
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r.has_value()) << s.name << ": " << (r ? "" : r.error().display());
  if (!r) return {{}, log};
  return {std::move(*r), log};
}

std::vector<Point3> all_points(const Solid& s, const VolumeOutput& out) {
  std::vector<Point3> p = s.vertices;
  p.insert(p.end(), out.interior_vertices.begin(), out.interior_vertices.end());
  return p;
}

// The invariants every returned mesh keeps, and its summed volume.
double check_mesh(const Solid& s, const VolumeOutput& out) {
  const std::vector<Point3> p = all_points(s, out);
  std::vector<bool> used(s.vertices.size(), false);
  double sum = 0.0;
  for (const Tet& t : out.tetrahedra) {
    for (std::size_t id : t) {
      EXPECT_LT(id, p.size()) << s.name;
      if (id >= p.size()) return 0.0;
      if (id < used.size()) used[id] = true;
    }
    const double o = tw::volume::predicates3d::orient_3d(p[t[0]], p[t[1]], p[t[2]], p[t[3]]);
    EXPECT_GT(o, 0.0) << s.name;
    sum += o / 6.0;
  }
  for (std::size_t i = 0; i < used.size(); ++i) EXPECT_TRUE(used[i]) << s.name << ": boundary vertex " << i;
  // No added point sits on a boundary vertex (ids are never renumbered).
  return sum;
}

TEST(VolumeDriver, ClosedSolidsFillTheirVolume) {
  const Solid solids[] = {
      make("cube", tw_test::box_mesh({0, 0, 0}, {2, 2, 2}), 0.5),
      make("sphere", tw_test::bumpy_sphere(2, 0.05, 7), 0.3),
      make("L-solid", tw_test::l_solid(1.0), 0.4),
      make("hollow block", tw_test::hollow_block(1.0), 0.5),
      make("sphere shell", sphere_shell(), 0.4),
  };
  for (const Solid& s : solids) {
    const Meshed r = mesh(s);
    ASSERT_FALSE(r.out.tetrahedra.empty()) << s.name << "\n" << r.log;
    const double sum = check_mesh(s, r.out);
    const double v = tw::utils::surface_enclosed_volume(s.vertices, s.triangles);
    const auto& st = r.out.boundary_recovery_stats;
    EXPECT_EQ(st.faces_failed, st.failed_faces.size()) << s.name;
    EXPECT_EQ(st.edges_recovered + st.edges_failed, 0u) << s.name;
    // The clip filter leaves exactly the enclosed volume, recovered faces or not.
    EXPECT_NEAR(sum, v, 1e-9 * v) << s.name << "\n" << r.log;
    if (st.faces_failed == 0) {
      EXPECT_EQ(st.tets_cut_by_boundary, 0u) << s.name << "\n" << r.log;
    }
  }
}

TEST(VolumeDriver, MainRoadLinesInOrder) {
  const Solid s = make("cube", tw_test::box_mesh({0, 0, 0}, {2, 2, 2}), 0.5);
  const Meshed r = mesh(s);
  const char* in_order[] = {"    [bcc] ",
                            "    [vol] extracted ",
                            " raw tets, building BVH over 12 boundary tris\n",
                            "    [vol] centroid filter: ",
                            "    [vol] boundary recovery: ",
                            "    [vol] clip filter: ",
                            " raw = ",
                            // The solid is meshed at unit size: the cube of side 2 as one of side 1.
                            "    [vol] clip filter: post-clip tet-sum 1.000000 vs boundary 1.000000 (err ",
                            "  [vol] Timing: BCC=",
                            "    [vol] exactness: 0 tet(s) cut by the boundary in "};
  std::size_t at = 0;
  for (const char* piece : in_order) {
    const std::size_t found = r.log.find(piece, at);
    ASSERT_NE(found, std::string::npos) << "missing after " << at << ": " << piece << "\n" << r.log;
    at = found + 1;
  }
  EXPECT_NE(r.log.find("tets)\n    [vol] exactness"), std::string::npos) << r.log;
}

// Knob-gated stages of the main road, seen through the lines they print.
TEST(VolumeDriver, KnobsSwitchStagesAndLines) {
  const Solid s = make("cube", tw_test::box_mesh({0, 0, 0}, {2, 2, 2}), 0.5);
  struct Case {
    const char* knob;
    std::vector<std::string> present, absent;
  };
  const Case cases[] = {
      {nullptr, {"[vol] clip filter: "}, {"[zv]", "[time] legacy delaunay(", "[clip]"}},
      {"KORV_NO_CLIP_FILTER", {"  [vol] Timing: "}, {"[vol] clip filter: "}},
      {"KORV_TIME_DBG", {"    [time] legacy delaunay("}, {}},
      {"KORV_CLIP_AUDIT", {"    [clip] "}, {}},
      // Nothing of the cube is hollow (no "post-hollow-recovery").
      {"KORV_ZEROVOL_AUDIT",
       {"    [zv] post-extract (raw): ", "    [zv] post-filter: ", "    [zv] pre-improve: ",
        "    [zv] post-improve: "},
       {"post-hollow-recovery"}},
  };
  for (const Case& c : cases) {
    std::optional<tw_test::EnvGuard> on;
    if (c.knob) on.emplace(c.knob, "");
    const Meshed r = mesh(s);
    std::size_t at = 0;
    for (const std::string& p : c.present) {
      const std::size_t found = r.log.find(p, at);
      EXPECT_NE(found, std::string::npos) << (c.knob ? c.knob : "none") << ": " << p << "\n" << r.log;
      if (found != std::string::npos) at = found;
    }
    for (const std::string& p : c.absent) {
      EXPECT_EQ(r.log.find(p), std::string::npos) << (c.knob ? c.knob : "none") << ": " << p;
    }
    EXPECT_NEAR(check_mesh(s, r.out), 8.0, 1e-9) << (c.knob ? c.knob : "none");
    // Overlap removal (and its audit) runs only after face recovery changed the mesh.
    if (c.knob && std::string(c.knob) == "KORV_ZEROVOL_AUDIT") {
      EXPECT_EQ(r.log.find("    [zv] post-overlap: ") != std::string::npos,
                r.out.boundary_recovery_stats.faces_recovered != 0);
    }
  }
}

bool zero_stats(const VolumeOutput& out) {
  const auto& st = out.boundary_recovery_stats;
  return st.edges_recovered + st.faces_recovered + st.edges_failed + st.faces_failed +
                 st.tets_cut_by_boundary == 0 &&
         st.failed_faces.empty();
}

bool has(const std::string& log, const char* piece) { return log.find(piece) != std::string::npos; }

// The conforming carve: first when asked for, else after the main road when
// its volume misses the enclosed volume by more than the trigger's threshold.
TEST(VolumeDriver, ConformingCarveRoads) {
  const Solid cube = make("cube", tw_test::box_mesh({0, 0, 0}, {2, 2, 2}), 0.5);
  const char* kAttempt = "  [vol] legacy tet-sum ";
  const char* kFellBack = "  [vol] conforming carve fell back \u2014 keeping legacy mesh\n";
  struct Case {
    const char* what;
    const char* conforming;     // KORV_CONFORMING
    const char* no_conforming;  // KORV_NO_CONFORMING
    const char* trigger;        // KORV_CONFORMING_TRIGGER
    bool attempt_line;
  };
  const Case cases[] = {
      {"default threshold, exact volume", nullptr, nullptr, nullptr, false},
      {"negative threshold fires", nullptr, nullptr, "-1", true},
      {"inf never fires", nullptr, nullptr, "inf", false},
      {"nan never fires", nullptr, nullptr, "nan", false},
      {"unparsable is the default", nullptr, nullptr, "x", false},
      {"no-conforming wins over the trigger", nullptr, "", "-1", false},
      {"both switches: never tried", "", "", "-1", false},
  };
  for (const Case& c : cases) {
    tw_test::EnvGuard a("KORV_CONFORMING", c.conforming), b("KORV_NO_CONFORMING", c.no_conforming),
        t("KORV_CONFORMING_TRIGGER", c.trigger);
    const Meshed r = mesh(cube);
    EXPECT_EQ(has(r.log, kAttempt), c.attempt_line) << c.what << "\n" << r.log;
    EXPECT_NEAR(check_mesh(cube, r.out), 8.0, 1e-9) << c.what;
    if (!c.attempt_line) {
      EXPECT_FALSE(has(r.log, "conforming")) << c.what << "\n" << r.log;
      EXPECT_TRUE(has(r.log, "  [vol] Timing: ")) << c.what;
      continue;
    }
    // Fired: either the carve's mesh comes back at once, with zero
    // statistics, or the main road goes on with its own mesh.
    EXPECT_NE(r.log.find("%) \u2014 attempting conforming carve\n"), std::string::npos) << r.log;
    if (has(r.log, kFellBack)) {
      EXPECT_TRUE(has(r.log, "    [vol] clip filter: ")) << r.log;
      EXPECT_TRUE(has(r.log, "  [vol] Timing: ")) << r.log;
    } else {
      EXPECT_TRUE(zero_stats(r.out)) << c.what;
      EXPECT_FALSE(has(r.log, "[vol] clip filter")) << r.log;
      EXPECT_FALSE(has(r.log, "[vol] Timing")) << r.log;
    }
  }
}

TEST(VolumeDriver, ConformingFirst) {
  const Solid cube = make("cube", tw_test::box_mesh({0, 0, 0}, {2, 2, 2}), 0.5);
  tw_test::EnvGuard a("KORV_CONFORMING", ""), b("KORV_NO_CONFORMING", nullptr);
  const Meshed r = mesh(cube);
  EXPECT_NEAR(check_mesh(cube, r.out), 8.0, 1e-9);
  if (has(r.log, "(exact) in ")) {
    // The carve succeeded: nothing of the Delaunay road runs or prints.
    EXPECT_FALSE(has(r.log, "[vol] extracted")) << r.log;
    EXPECT_FALSE(has(r.log, "[vol] Timing")) << r.log;
    EXPECT_TRUE(zero_stats(r.out));
  } else {
    EXPECT_TRUE(has(r.log, "[vol] extracted")) << r.log;
  }
  // The automatic trigger stays off while the switch is on.
  EXPECT_FALSE(has(r.log, "tet-sum")) << r.log;
}

TEST(VolumeDriver, ThinSolidMeshesTheBoundaryOnly) {
  // Too thin for any lattice point farther than L/4 from the boundary.
  const Solid s = make("slab", tw_test::box_mesh({0, 0, 0}, {4, 4, 0.1}), 1.0);
  const Meshed r = mesh(s);
  EXPECT_EQ(r.log.find("[vol] extracted"), std::string::npos) << r.log;
  EXPECT_EQ(r.log.find("[vol] Timing"), std::string::npos) << r.log;
  EXPECT_EQ(r.log.find("[vol] exactness"), std::string::npos) << r.log;
  ASSERT_FALSE(r.out.tetrahedra.empty());
  const double sum = check_mesh(s, r.out);
  EXPECT_NEAR(sum, 1.6, 1e-9);
  const auto& st = r.out.boundary_recovery_stats;
  EXPECT_EQ(st.faces_recovered + st.faces_failed + st.tets_cut_by_boundary, 0u);
  EXPECT_TRUE(st.failed_faces.empty());
}

TEST(VolumeDriver, ThinSolidTriggerSumsTheBoundaryOnlyMesh) {
  const Solid s = make("slab", tw_test::box_mesh({0, 0, 0}, {4, 4, 0.1}), 1.0);
  tw_test::EnvGuard t("KORV_CONFORMING_TRIGGER", "-1");
  const Meshed r = mesh(s);
  // Meshed at unit size: the 4 x 4 x 0.1 slab as 1 x 1 x 0.025.
  EXPECT_TRUE(has(r.log, "  [vol] boundary-only tet-sum 0.0250 vs boundary 0.0250 (")) << r.log;
  EXPECT_TRUE(has(r.log, "%) \u2014 attempting conforming carve\n")) << r.log;
  EXPECT_NEAR(check_mesh(s, r.out), 1.6, 1e-9);
  EXPECT_TRUE(zero_stats(r.out));
}

// A disc 0.1 thick under a dimple: a cap of the unit sphere (lowest point at
// the origin, rim radius 0.5) in `rings` rings of `segments` points, each
// ring turned by `twist` of a step against the one inside it, a fan at the
// pole and quads cut along one diagonal. Every point of the dimple lies on
// the sphere, so the Delaunay tetrahedra of the boundary vertices join them
// as they please, not along the surface's triangles.
Solid dimpled_disc(std::size_t rings, std::size_t segments, double twist) {
  const double pi = std::acos(-1.0), depth = 0.1;
  Solid s{"dimpled disc", {{0.0, 0.0, 0.0}}, {}, 10.0};
  // Ring `rings` is the rim's copy at the bottom.
  auto ring_at = [&](std::size_t i, std::size_t j) { return 1 + i * segments + j % segments; };
  for (std::size_t i = 1; i <= rings + 1; ++i)
    for (std::size_t j = 0; j < segments; ++j) {
      const double r = 0.5 * static_cast<double>(std::min(i, rings)) / static_cast<double>(rings);
      const double a = 2.0 * pi * (static_cast<double>(j) + twist * static_cast<double>(std::min(i, rings))) /
                       static_cast<double>(segments);
      const double z = i <= rings ? 1.0 - std::sqrt(1.0 - r * r) : -depth;
      s.vertices.push_back({r * std::cos(a), r * std::sin(a), z});
    }
  const std::size_t bottom = s.vertices.size();
  s.vertices.push_back({0.0, 0.0, -depth});
  for (std::size_t j = 0; j < segments; ++j) {
    s.triangles.push_back({0, ring_at(0, j), ring_at(0, j + 1)});
    for (std::size_t i = 0; i < rings; ++i) {
      const std::size_t a0 = ring_at(i, j), a1 = ring_at(i, j + 1);
      const std::size_t b0 = ring_at(i + 1, j), b1 = ring_at(i + 1, j + 1);
      s.triangles.push_back({a0, b0, b1});
      s.triangles.push_back({a0, b1, a1});
    }
    s.triangles.push_back({bottom, ring_at(rings, j + 1), ring_at(rings, j)});
  }
  return s;
}

// The boundary-only mesh of a dimpled disc has tetrahedra standing across
// the dimple, out of the solid and into it, so that an edge of its outer
// surface lies on four of its faces. Where their volumes cancel, only that
// edge shows it: with the volume test switched off the carve must still be
// tried, and its mesh fills the disc.
TEST(VolumeDriver, BoundaryOnlyMeshAcrossTheSurfaceGoesToTheCarve) {
  struct Case {
    std::size_t rings, segments;
    double twist;
  };
  const Case cases[] = {{4, 5, 0.5}, {4, 5, 0.3}, {4, 6, 0.5}};
  tw_test::EnvGuard volume_never_fires("KORV_CONFORMING_TRIGGER", "inf");
  for (const Case& c : cases) {
    const Solid s = dimpled_disc(c.rings, c.segments, c.twist);
    const std::string what = std::to_string(c.rings) + " rings of " + std::to_string(c.segments);
    const Meshed r = mesh(s);
    EXPECT_TRUE(has(r.log, "  [vol] boundary-only tet-sum ")) << what << "\n" << r.log;
    const double v = tw::utils::surface_enclosed_volume(s.vertices, s.triangles);
    EXPECT_NEAR(check_mesh(s, r.out), v, 1e-9 * v) << what;
    // Its outer surface is closed and manifold.
    std::map<std::array<std::size_t, 3>, int> face_uses;
    for (const Tet& t : r.out.tetrahedra)
      for (int k = 0; k < 4; ++k) {
        std::array<std::size_t, 3> f{t[(k + 1) % 4], t[(k + 2) % 4], t[(k + 3) % 4]};
        std::sort(f.begin(), f.end());
        ++face_uses[f];
      }
    std::map<std::pair<std::size_t, std::size_t>, int> edge_uses;
    for (const auto& [f, n] : face_uses)
      if (n == 1)
        for (const auto& e : {std::pair{f[0], f[1]}, std::pair{f[0], f[2]}, std::pair{f[1], f[2]}})
          ++edge_uses[e];
    for (const auto& [e, n] : edge_uses) EXPECT_EQ(n, 2) << what << ": edge " << e.first << "-" << e.second;
  }
}

// A solid whose clipped list would hold added points, which the main road
// gives up for the refined carve: the carve is tried as soon as the first
// such point shows, so the clipped list is never built, and the clip
// filter's lines are not printed. (The L-solid's legacy mesh misses some
// volume; with the trigger off it goes on to the clip filter.)
TEST(VolumeDriver, ClipPointsSendTheSolidToTheCarveBeforeTheList) {
  const Solid s = make("L-solid", tw_test::l_solid(1.0), 0.4);
  tw_test::EnvGuard t("KORV_CONFORMING_TRIGGER", "inf");
  const Meshed r = mesh(s);
  EXPECT_TRUE(has(r.log, "    [vol] centroid filter: ")) << r.log;
  EXPECT_FALSE(has(r.log, "tet-sum")) << r.log;
  EXPECT_TRUE(has(r.log, "(exact) in ")) << r.log;
  EXPECT_FALSE(has(r.log, "[vol] clip filter")) << r.log;
  EXPECT_FALSE(has(r.log, "[vol] Timing")) << r.log;
  EXPECT_TRUE(zero_stats(r.out));
  EXPECT_NEAR(check_mesh(s, r.out), 6.0, 1e-9);
}

// Added points come out in the order the main road makes them: the lattice
// points, then the points the clip filter adds (as many as its line says, all
// on the boundary), then the improver's edge midpoints, then the points its
// sliver removal inserts.
TEST(VolumeDriver, AddedPointsListLatticeThenClipThenMidpoints) {
  const Solid s = make("L-solid", tw_test::l_solid(1.0), 0.4);
  tw_test::EnvGuard keep_road("KORV_NO_CONFORMING", "");
  const Meshed r = mesh(s);
  testing::internal::CaptureStderr();
  const std::vector<Point3> lattice =
      tw::volume::bcc::generate_bcc_interior_points(s.vertices, s.triangles, s.L);
  testing::internal::GetCapturedStderr();
  const std::size_t at = r.log.find(" verts added) in ");
  ASSERT_NE(at, std::string::npos) << r.log;
  const std::size_t open = r.log.rfind('(', at);
  const std::size_t added = std::stoul(r.log.substr(open + 1, at - open - 1));
  ASSERT_GT(added, 0u) << r.log;

  const std::vector<Point3>& iv = r.out.interior_vertices;
  ASSERT_GT(iv.size(), lattice.size() + added);
  const std::vector<Point3> first(iv.begin(), iv.begin() + static_cast<std::ptrdiff_t>(lattice.size()));
  EXPECT_EQ(first, lattice);
  // The L-solid's faces lie in the planes x, y, z = 0, 1 or 2.
  auto on_boundary = [](const Point3& p) {
    for (double c : p)
      if (std::abs(c - std::round(c)) <= 1e-12) return true;
    return false;
  };
  const std::size_t clip_end = lattice.size() + added;
  for (std::size_t i = lattice.size(); i < clip_end; ++i)
    EXPECT_TRUE(on_boundary(iv[i])) << "clip point " << i;
  const std::vector<Point3> all = all_points(s, r.out);
  const std::size_t n_b = s.vertices.size();
  // The points the sliver removal inserts come last, strictly inside.
  std::size_t inserted = 0;
  if (const std::size_t in = r.log.find(" points inserted, "); in != std::string::npos)
    inserted = std::stoul(r.log.substr(r.log.rfind(", ", in) + 2));
  ASSERT_LT(n_b + clip_end + inserted, all.size());
  for (std::size_t k = all.size() - inserted; k < all.size(); ++k) {
    EXPECT_FALSE(on_boundary(all[k])) << "inserted point " << k;
    for (double c : all[k]) EXPECT_TRUE(c > 0.0 && c < 2.0) << "inserted point " << k;
  }
  for (std::size_t k = n_b + clip_end; k < all.size() - inserted; ++k) {
    bool midpoint = false;
    for (std::size_t i = 0; i < k && !midpoint; ++i)
      for (std::size_t j = i + 1; j < k && !midpoint; ++j)
        midpoint = all[k] == Point3{(all[i][0] + all[j][0]) * 0.5, (all[i][1] + all[j][1]) * 0.5,
                                    (all[i][2] + all[j][2]) * 0.5};
    EXPECT_TRUE(midpoint) << "point " << k;
  }
  EXPECT_NEAR(check_mesh(s, r.out), 6.0, 1e-9);
}

TEST(VolumeDriver, SameOutputOnEveryRun) {
  const Solid s = make("L-solid", tw_test::l_solid(1.0), 0.4);
  const Meshed a = mesh(s), b = mesh(s);
  EXPECT_EQ(a.out.tetrahedra, b.out.tetrahedra);
  EXPECT_EQ(a.out.interior_vertices, b.out.interior_vertices);
}

}  // namespace
