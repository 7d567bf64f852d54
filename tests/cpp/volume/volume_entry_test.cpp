// The volume meshing entry: input checks, the interior-point cap, the final
// orientation guard.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "env_guard.hpp"
#include "mesh_fixtures.hpp"
#include "volume/types.hpp"
#include "volume/volume.hpp"

namespace {

using tw::Point3;
using tw::Tri;
using tw::error::MesherError;
using tw::volume::mesh_volume_ref;
using tw::volume::types::VolumeInputView;
using tw::volume::types::VolumeOutput;
using tw_test::EnvGuard;

// Owns a boundary surface so a case can edit its vertices and triangles before meshing; view(L)
// pairs both with a target edge length in the form mesh_volume_ref takes.
struct Surface {
  std::vector<Point3> vertices;
  std::vector<Tri> triangles;
  VolumeInputView view(double L) const { return {vertices, triangles, L}; }
};

// Copies the axis-aligned cube from the origin to (side, side, side) into owned vectors, so
// callers can move corners, drop triangles or add fins.
Surface box(double side) {
  const auto m = tw_test::box_mesh({0, 0, 0}, {side, side, side});
  Surface s;
  s.vertices.assign(m.vertices.begin(), m.vertices.end());
  s.triangles.assign(m.triangles.begin(), m.triangles.end());
  return s;
}

// Every InvalidInput error renders through display() with this prefix before its message.
std::string invalid(const std::string& m) { return "invalid input: " + m; }

// Each case breaks more than one rule, so the message shows which check runs first: the vertex
// count, then the empty triangle list, then the edge length, then the index ranges.
TEST(VolumeEntry, InputChecksInOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Point3> three{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  const std::vector<Point3> five{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}};
  const std::vector<Tri> none;
  const std::vector<Tri> ok{{0, 1, 2}, {0, 2, 3}};
  // Triangle 2 points at index 7, but only indices 0 to 4 exist among the five vertices.
  const std::vector<Tri> bad7{{0, 1, 2}, {0, 2, 3}, {0, 1, 7}};
  // Both 9 and 7 are out of range, and the message must name 9, the first bad index in the
  // triangle's order.
  const std::vector<Tri> bad97{{0, 1, 2}, {0, 2, 3}, {0, 9, 7}};
  struct Case {
    const char* what;
    VolumeInputView in;
    std::string message;
  };
  const Case cases[] = {
      {"three vertices, no triangles", {three, none, 1.0},
       "boundary_vertices must have at least 4 vertices, got 3"},
      {"count wins over a bad length", {three, ok, -1.0},
       "boundary_vertices must have at least 4 vertices, got 3"},
      {"no triangles", {five, none, 1.0}, "boundary_triangles must not be empty"},
      {"zero length", {five, ok, 0.0}, "target_edge_length must be positive, got 0"},
      {"negative length", {five, ok, -1.5}, "target_edge_length must be positive, got -1.5"},
      {"NaN length", {five, ok, nan}, "target_edge_length must be positive, got NaN"},
      {"length wins over a bad index", {five, bad7, 0.0},
       "target_edge_length must be positive, got 0"},
      {"index 7 in triangle 2", {five, bad7, 1.0},
       "boundary_triangles[2] contains index 7 but there are only 5 vertices"},
      {"first bad id of the triangle", {five, bad97, 1.0},
       "boundary_triangles[2] contains index 9 but there are only 5 vertices"},
  };
  // Full messages are compared exactly here, numbers and NaN spelling included, unlike the prefix
  // match in the next test.
  for (const Case& c : cases) {
    const auto r = mesh_volume_ref(c.in);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind, MesherError::Kind::InvalidInput) << c.what;
    EXPECT_EQ(r.error().display(), invalid(c.message)) << c.what;
  }
}

// Input that has no inside to fill is refused before any point is generated;
// what only repeats or turns round a closed surface still meshes.
TEST(VolumeEntry, SurfacesWithoutAnInsideAreRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    Surface s;
    std::string message;  // empty: meshed
  };
  std::vector<Case> cases;
  // Each case starts from a fresh box of side 2, so the edits never pile up; an empty message
  // means the edited surface must still mesh.
  auto add = [&](const char* what, auto edit, std::string message) {
    Surface s = box(2.0);
    edit(s);
    cases.push_back({what, std::move(s), std::move(message)});
  };
  add("NaN corner", [&](Surface& s) { s.vertices[6][1] = nan; },
      "boundary_vertices[6] is not a finite point: (0, NaN, 2)");
  add("infinite corner", [&](Surface& s) { s.vertices[1][0] = -inf; },
      "boundary_vertices[1] is not a finite point: (-inf, 0, 0)");
  // Dropping one triangle of the box leaves its three edges with only one triangle each; the
  // vertex pair after "between vertices " is left free by the prefix match.
  add("one triangle missing", [](Surface& s) { s.triangles.pop_back(); },
      "boundary_triangles do not form a closed surface: 3 open and 0 non-manifold edges (every "
      "edge must be shared by exactly two triangles; the first is between vertices ");
  // The fin on triangle 0's first edge gives that edge a third triangle, and its two new edges
  // have only one triangle each: 2 open, 1 non-manifold.
  add("a third triangle on an edge", [](Surface& s) {
        s.vertices.push_back({1, 1, 1});
        s.triangles.push_back({s.triangles[0][0], s.triangles[0][1], 8});
      },
      "boundary_triangles do not form a closed surface: 2 open and 1 non-manifold edges");
  // Box corner 7 is (2, 2, 2): pulled through the faces at x = 0 the
  // surface folds through itself; pushed into the box it only dents it.
  add("folded through itself", [](Surface& s) { s.vertices[7] = {-1, 1, 1}; },
      "boundary_triangles cross each other: ");
  // Corner 7 moved inside the box leaves every face apart from the others, so this surface is
  // expected to mesh.
  add("dented", [](Surface& s) { s.vertices[7] = {0.6, 1, 1}; }, "");
  // Face 3 appears a second time with its winding reversed; the case expects meshing all the same.
  add("triangle repeated, reversed", [](Surface& s) {
        const Tri t = s.triangles[3];
        s.triangles.push_back({t[2], t[1], t[0]});
      },
      "");
  // With 12 triangles this makes 36 vertices, and no two triangles share an index, yet the case
  // expects meshing.
  add("corners repeated", [](Surface& s) {
        // Every triangle on its own copies of its corners.
        std::vector<Point3> v;
        for (Tri& t : s.triangles)
          for (std::size_t& id : t) {
            v.push_back(s.vertices[id]);
            id = v.size() - 1;
          }
        s.vertices = v;
      },
      "");
  add("corners repeated one ulp apart", [](Surface& s) {
        std::vector<Point3> v;
        for (std::size_t i = 0; i < s.triangles.size(); ++i)
          for (std::size_t& id : s.triangles[i]) {
            Point3 p = s.vertices[id];
            // Box coordinates are 0 or 2, both below 3.0, so each coordinate of an odd triangle's
            // copies rises by one ulp and its corners no longer coincide exactly with the even
            // triangles' copies.
            if (i % 2 == 1)
              for (double& c : p) c = std::nextafter(c, 3.0);
            v.push_back(p);
            id = v.size() - 1;
          }
        s.vertices = v;
      },
      "");
  // Swapping corners 1 and 2 reverses every triangle; the whole surface turned inside out is still
  // expected to mesh.
  add("inside out", [](Surface& s) {
        for (Tri& t : s.triangles) std::swap(t[1], t[2]);
      },
      "");
  {
    // Two squares over the same four corners, diagonals crossed: closed, flat.
    Surface s;
    // All four corners lie in z = 0 and each of the six edges is shared by exactly two triangles,
    // so only the enclosed-volume check can refuse this surface.
    s.vertices = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    s.triangles = {{0, 1, 2}, {0, 2, 3}, {0, 3, 1}, {1, 3, 2}};
    cases.push_back({"flat pillow", s, "boundary_triangles enclose no volume (enclosed volume "});
  }
  // Stderr is captured only to keep progress lines out of the test output; every case uses L =
  // 0.7.
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    const auto r = mesh_volume_ref(c.s.view(0.7));
    testing::internal::GetCapturedStderr();
    if (c.message.empty()) {
      ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().display();
      EXPECT_FALSE(r->tetrahedra.empty()) << c.what;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind, MesherError::Kind::InvalidInput) << c.what;
    // rfind(prefix, 0) == 0 is a starts-with test, so counts and vertex ids after the prefix are
    // not pinned.
    EXPECT_EQ(r.error().display().rfind(invalid(c.message), 0), 0u) << c.what << ": " << r.error().display();
  }
}

// With the knob unset the 20M cap applies: h = 2 * 0.02 / sqrt(3) is about 0.0231, h^3 is about
// 1.232e-5, and 2 * 1000 / h^3 is about 162.4M points.
TEST(VolumeEntry, CapMessageForAFineCube) {
  EnvGuard cap("KORV_MAX_INTERIOR_PTS", nullptr);
  const Surface s = box(10.0);
  const auto r = mesh_volume_ref(s.view(0.02));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            invalid("target_edge_length 0.02 implies ~162.4M interior points for this solid "
                    "(enclosed volume 1.000e3) \u2014 beyond the 20M-point cap; the mesh would "
                    "be infeasible to build. Use a coarser target (>= ~0.1 for ~1M points) or "
                    "raise KORV_MAX_INTERIOR_PTS to override."));
}

// A cap of 0 would refuse this cube, yet the reported error is index 8 among 8 vertices, so the
// index check comes before the point estimate.
TEST(VolumeEntry, IndexCheckRunsBeforeTheCap) {
  EnvGuard cap("KORV_MAX_INTERIOR_PTS", "0");
  Surface s = box(1.0);
  s.triangles.back()[1] = 8;
  const auto r = mesh_volume_ref(s.view(0.5));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            invalid("boundary_triangles[11] contains index 8 but there are only 8 vertices"));
}

// Unit cube at L = 0.5: estimate = 2 / (1/sqrt(3))^3 = 10.39... points.
TEST(VolumeEntry, CapKnobValues) {
  const Surface s = box(1.0);
  // h = 2L / sqrt(3) = 0.57735 for L = 0.5, so the estimate 2 * volume / h^3 = 2 / 0.19245 is
  // about 10.39 points.
  const double h = 2.0 * 0.5 / 1.7320508075688772;
  const double estimate = 2.0 * 1.0 / (h * h * h);
  char exact[64], below[64];
  std::snprintf(exact, sizeof exact, "%.17g", estimate);
  std::snprintf(below, sizeof below, "%.17g", std::nextafter(estimate, 0.0));
  struct Case {
    const char* value;
    bool accepted;
  };
  // A cap equal to the estimate passes and one a single ulp below it fails, so the comparison is
  // inclusive; "abc", "inf", "NaN" and " 5" all lead to meshing here.
  const Case cases[] = {
      {nullptr, true}, {exact, true},  {below, false}, {"5", false},  {"0", false},
      {"-1", false},   {"abc", true},  {"inf", true},  {"NaN", true}, {" 5", true},
  };
  for (const Case& c : cases) {
    EnvGuard cap("KORV_MAX_INTERIOR_PTS", c.value);
    const auto r = mesh_volume_ref(s.view(0.5));
    EXPECT_EQ(r.has_value(), c.accepted) << (c.value ? c.value : "(unset)");
    // About 10.39 points print as "~0.0M" in millions.
    if (!r.has_value()) {
      EXPECT_EQ(r.error().display().rfind("invalid input: target_edge_length 0.5 implies ~0.0M", 0), 0u)
          << r.error().display();
    }
  }
}

TEST(VolumeEntry, OrientationRefusalNamesTheFirstBadTet) {
  const std::vector<Point3> boundary{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  VolumeOutput out;
  // On the unit corner points, {0, 1, 2, 3} has signed volume +1/6, so 100 copies of it raise no
  // refusal.
  out.tetrahedra.assign(100, tw::Tet{0, 1, 2, 3});
  EXPECT_FALSE(tw::volume::orientation_refusal(out, boundary).has_value());
  // Tet 5 repeats a corner (volume 0) and tet 7 swaps two corners (volume -1/6); the error must
  // name tet 5, the lower index, and treat zero as not positive.
  out.tetrahedra[5] = {0, 1, 2, 2};
  out.tetrahedra[7] = {0, 2, 1, 3};
  const auto e = tw::volume::orientation_refusal(out, boundary);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind, MesherError::Kind::MeshingFailed);
  EXPECT_EQ(e->display(),
            "meshing failed: tet 5 of 100 is not positively oriented (signed volume 0e0). Every "
            "tet this mesher emits must have positive signed volume: consumers read tet face "
            "normals off a fixed face table that only points outward for positively oriented "
            "tets, so an inverted tet is read inside out and fails silently. This is a mesher bug");
  // With tet 5 restored, the next bad tet, 7, is reported with -1/6 printed to 17 significant
  // digits.
  out.tetrahedra[5] = {0, 1, 2, 3};
  EXPECT_NE(tw::volume::orientation_refusal(out, boundary)->display().find(
                "tet 7 of 100 is not positively oriented (signed volume -1.6666666666666666e-1)"),
            std::string::npos);
}

}  // namespace
