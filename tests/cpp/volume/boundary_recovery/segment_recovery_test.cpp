// Segment recovery with Steiner points, its caps and its reports.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
// g++ 12 reports a spurious maybe-uninitialized inside libstdc++'s regex
// matcher; the patterns here only check report lines.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "base/fail.hpp"
#include "volume/boundary_recovery/queries.hpp"
#include "volume/boundary_recovery/segment_recovery.hpp"
#include "volume/boundary_recovery_fixtures.hpp"
#include "volume/delaunay3d_fixtures.hpp"
#include "volume/mesh_fixtures.hpp"

using namespace d3test;
namespace br = tw::volume::boundary_recovery;

namespace {

using Facets = std::vector<std::array<std::size_t, 3>>;

// Sets the listed variables for the life of the object, and clears every
// knob the driver reads when it ends (and when it starts).
class Knobs {
 public:
  using Vars = std::vector<std::pair<const char*, const char*>>;
  explicit Knobs(const Vars& vars) {
    clear();
    for (const auto& [k, v] : vars) setenv(k, v, 1);
  }
  Knobs(std::initializer_list<std::pair<const char*, const char*>> vars) : Knobs(Vars(vars)) {}
  Knobs(const Knobs&) = delete;
  Knobs& operator=(const Knobs&) = delete;
  ~Knobs() { clear(); }

 private:
  static void clear() {
    for (const char* k : {"KORV_SEG_DBG", "KORV_MAX_SPLITS", "KORV_MAX_UNPRODUCTIVE", "KORV_MAX_DEPTH",
                          "KORV_MAX_WORK", "KORV_HEARTBEAT", "KORV_MAX_QUEUE", "KORV_CARVE_DBG",
                          "KORV_TRACE_EVERY", "KORV_NO_COPL_REGION", "KORV_VOLCHECK", "KORV_SEG_PROF",
                          "KORV_SEG_WALK"})
      unsetenv(k);
  }
};

struct Result {
  bool ok;
  std::string err;
};
Result run_captured(Delaunay3D& d, Facets& f) {
  testing::internal::CaptureStderr();
  const bool ok = br::recover_segments_with_steiner(d, f);
  return {ok, testing::internal::GetCapturedStderr()};
}

using brtest::lines_of;

// Two facets crossing each other: triangle 3-4-5 in z = 0 around the origin,
// and triangle 0-1-2 whose edges 0-1 and 0-2 pierce its interior (0-1 at the
// origin). 0-1 is not a Delaunay edge, and no flip may remove the protected
// triangle in its way.
Delaunay3D pierced_store(Facets& facets) {
  const std::vector<Point> pts = {{0, 0, 1},          {0, 0, -1},          {0.1, 0.05, -1},
                                  {0, 0.5, 0},        {-0.433, -0.25, 0},  {0.433, -0.25, 0}};
  facets = {{3, 4, 5}, {0, 1, 2}};
  Delaunay3D d(pts);
  d.build_vert_tets();
  return d;
}

bool all_facet_edges_exist(const Delaunay3D& d, const Facets& facets) {
  for (const auto& f : facets)
    for (int k = 0; k < 3; ++k)
      if (!br::edge_exists_in_tets(d, f[k], f[(k + 1) % 3])) return false;
  return true;
}

double area(const Delaunay3D& d, const std::array<std::size_t, 3>& f) {
  const Point &p = d.verts[f[0]], &q = d.verts[f[1]], &r = d.verts[f[2]];
  const double ux = q[0] - p[0], uy = q[1] - p[1], uz = q[2] - p[2];
  const double vx = r[0] - p[0], vy = r[1] - p[1], vz = r[2] - p[2];
  const double cx = uy * vz - uz * vy, cy = uz * vx - ux * vz, cz = ux * vy - uy * vx;
  return 0.5 * std::sqrt(cx * cx + cy * cy + cz * cz);
}

// Every added vertex lies on one of the original segments.
void expect_added_on_segments(const Delaunay3D& d, std::size_t n_orig, const Facets& orig) {
  for (std::size_t v = n_orig; v < d.verts.size(); ++v) {
    bool on = false;
    for (const auto& f : orig)
      for (int k = 0; k < 3 && !on; ++k) {
        const Point &a = d.verts[f[k]], &b = d.verts[f[(k + 1) % 3]], &p = d.verts[v];
        const double dx = b[0] - a[0], dy = b[1] - a[1], dz = b[2] - a[2];
        const double l2 = dx * dx + dy * dy + dz * dz;
        const double t = ((p[0] - a[0]) * dx + (p[1] - a[1]) * dy + (p[2] - a[2]) * dz) / l2;
        const double fx = p[0] - a[0] - t * dx, fy = p[1] - a[1] - t * dy, fz = p[2] - a[2] - t * dz;
        on = t > 0 && t < 1 && fx * fx + fy * fy + fz * fz <= 1e-18 * l2;
      }
    EXPECT_TRUE(on) << "vertex " << v << " is on no segment";
  }
}

}  // namespace

TEST(SegmentRecovery, NothingMissingChangesNothing) {
  Knobs k{};
  // A tetrahedron's four faces: every segment is an edge from the start.
  const std::vector<Point> pts = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  const Facets tet_faces = {{0, 2, 1}, {0, 1, 3}, {1, 2, 3}, {0, 3, 2}};
  for (const Facets& given : {Facets{}, tet_faces}) {
    Delaunay3D d(pts);
    d.build_vert_tets();
    const Delaunay3D before = d;
    Facets f = given;
    const Result r = run_captured(d, f);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.err, "") << "silent without switches";
    EXPECT_TRUE(same_store(d, before));
    EXPECT_EQ(f, given);
  }
}

TEST(SegmentRecovery, EmptyFacetListCensus) {
  Knobs k{{"KORV_SEG_DBG", ""}};
  Delaunay3D d(std::vector<Point>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
  Facets f;
  const Result r = run_captured(d, f);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.err,
            "    [seg DBG] segments=0 missing=0 | vertex_on=0 face_cross=0 edge_cross=0 none=0\n"
            "    [seg DBG] input quality: all-seg n/a\n"
            "    [seg DBG] input quality: missing  n/a\n"
            "    [seg DBG] input quality: tri min-angle(deg) n/a | tris=0 under-1deg=0 under-5deg=0\n");
}

TEST(SegmentRecovery, PiercingSegmentGetsASteinerPoint) {
  Knobs k{};
  Facets f;
  Delaunay3D d = pierced_store(f);
  ASSERT_FALSE(br::edge_exists_in_tets(d, 0, 1));
  const Facets orig = f;
  const std::size_t nv = d.verts.size();
  const Result r = run_captured(d, f);
  ASSERT_TRUE(r.ok);
  ASSERT_GT(d.verts.size(), nv);
  // The crossing with the protected triangle is the origin.
  EXPECT_EQ(d.verts[nv], (Point{0, 0, 0}));
  EXPECT_TRUE(all_facet_edges_exist(d, f));
  expect_added_on_segments(d, nv, orig);
  EXPECT_FALSE(d3::check_store(d).has_value()) << d3::check_store(d).value_or("");
  // The untouched facet stays first; the pierced one is now in pieces.
  EXPECT_EQ(f.front(), (std::array<std::size_t, 3>{3, 4, 5}));
  double a0 = 0, a1 = 0;
  for (std::size_t i = 1; i < f.size(); ++i) a1 += area(d, f[i]);
  a0 = area(d, orig[1]);
  EXPECT_NEAR(a1, a0, 1e-12);
}

TEST(SegmentRecovery, CapsEndTheCall) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> knobs;
    const char* first_line;  // the exit's own report under KORV_CARVE_DBG
  };
  const Case cases[] = {
      {"no Steiner point allowed", {{"KORV_MAX_SPLITS", "0"}},
       "    [seg DBG] max_splits=0 hit; seg (0,1) len=2.00000 queue~5 flip_ok=0 already=0 midpoint=0 "
       "grazed=0 no_cross=0 splits=0"},
      {"depth cap 0 stops the first missing segment", {{"KORV_MAX_DEPTH", "0"}},
       "    [seg DBG] segment (0,1) exceeded depth 0 \u2014 bail"},
      {"queue cap 0", {{"KORV_MAX_QUEUE", "0"}},
       "    [seg DBG] divergence bail: queue 5 > cap 0 (initial segments 6, splits=0)"},
  };
  for (const Case& c : cases) {
    auto vars = c.knobs;
    vars.push_back({"KORV_CARVE_DBG", "1"});
    Knobs k(vars);
    Facets f;
    Delaunay3D d = pierced_store(f);
    const Facets orig = f;
    const std::size_t nv = d.verts.size();
    const Result r = run_captured(d, f);
    EXPECT_FALSE(r.ok) << c.what;
    const auto lines = lines_of(r.err);
    EXPECT_EQ(d.verts.size(), nv) << c.what;
    EXPECT_EQ(f, orig) << c.what;
    ASSERT_EQ(lines.size(), 4u) << c.what << "\n" << r.err;
    EXPECT_EQ(lines[0], c.first_line) << c.what;
    EXPECT_EQ(lines[1].rfind("    [seg DBG] O(#tets) fallback fires: first_seg_crossing=", 0), 0u);
    EXPECT_EQ(lines[2].rfind("    [seg DBG] budget: splits=0/", 0), 0u);
    EXPECT_EQ(lines[3].rfind("    [seg DBG] no-cross fallbacks: inplane_edge found=0", 0), 0u);
  }
}

TEST(SegmentRecovery, WorkCapCountsEveryProbe) {
  // The first pierced segment costs 32 probes (coplanar ring) + 1 (Steiner
  // search) + 1 split, times the slot count: the next pop stops on a cap one
  // below that, and passes a cap of exactly that.
  const std::string work = [] {
    Facets f;
    return std::to_string(34 * pierced_store(f).tets.size());
  }();
  for (const bool below : {true, false}) {
    Facets f;
    Delaunay3D d = pierced_store(f);
    const std::size_t t0 = d.tets.size();
    const std::string cap = std::to_string(34 * t0 - (below ? 1 : 0));
    Knobs k{{"KORV_MAX_WORK", cap.c_str()}, {"KORV_CARVE_DBG", ""}};
    const Result r = run_captured(d, f);
    const std::string bail = "    [seg DBG] work bail: " + work + " tet-visits > cap " + cap +
                             " (splits=1 probes=33 tets=" + std::to_string(t0) + ")\n";
    EXPECT_EQ(r.err.find(bail) != std::string::npos, below) << r.err;
    if (below) {
      EXPECT_FALSE(r.ok);
    }
  }
}

TEST(SegmentRecovery, SingleSegmentQueueCapZeroDoesNotBail) {
  Knobs k{{"KORV_MAX_QUEUE", "0"}};
  Delaunay3D d(std::vector<Point>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
  d.build_vert_tets();
  Facets f = {{0, 1, 1}};  // two segments: (0, 1) and (1, 1)
  EXPECT_FALSE(run_captured(d, f).ok);
  Facets one = {{2, 2, 2}};  // a single (degenerate) segment
  EXPECT_TRUE(run_captured(d, one).ok);
}

TEST(SegmentRecovery, FacetVertexOutOfRangeIsAnInternalFailure) {
  Knobs k{};
  Delaunay3D d(std::vector<Point>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
  Facets f = {{0, 1, 4}};
  EXPECT_THROW(br::recover_segments_with_steiner(d, f), tw::InternalFailure);
  EXPECT_EQ(f, (Facets{{0, 1, 4}}));
}

TEST(SegmentRecovery, ClosedSurfacesWithInteriorPoints) {
  Knobs k{};
  struct Case {
    const char* what;
    tw_test::IndexedMesh mesh;
    std::size_t interior;
    double r;
  };
  const Case cases[] = {
      {"bumpy sphere", tw_test::bumpy_sphere(2, 0.15, 7), 400, 0.84},
      {"flat-sided box", tw_test::box_mesh({0, 0, 0}, {2, 1, 1}), 150, 0.0},
  };
  for (const Case& c : cases) {
    std::vector<Point> pts = c.mesh.vertices;
    // Interior points crowding the surface, so that many boundary edges are
    // not Delaunay edges.
    const auto extra = c.r > 0 ? tw_test::random_points(c.interior, {-c.r, -c.r, -c.r}, {c.r, c.r, c.r}, 3)
                               : tw_test::random_points(c.interior, {0.02, 0.02, 0.02}, {1.98, 0.98, 0.98}, 3);
    pts.insert(pts.end(), extra.begin(), extra.end());
    Facets f(c.mesh.triangles.begin(), c.mesh.triangles.end());
    const Facets orig = f;
    const std::size_t nv = pts.size();
    Delaunay3D d(pts);
    d.build_vert_tets();
    std::size_t missing = 0;
    for (const auto& t : orig)
      for (int e = 0; e < 3; ++e) missing += !br::edge_exists_in_tets(d, t[e], t[(e + 1) % 3]);
    const Delaunay3D start = d;
    ASSERT_TRUE(br::recover_segments_with_steiner(d, f)) << c.what;
    EXPECT_GT(missing, 0u) << c.what << ": the case should exercise recovery";
    EXPECT_TRUE(all_facet_edges_exist(d, f)) << c.what;
    EXPECT_FALSE(d3::check_store(d).has_value()) << c.what << ": " << d3::check_store(d).value_or("");
    expect_added_on_segments(d, nv, orig);
    double a0 = 0, a1 = 0;
    for (const auto& t : orig) a0 += area(d, t);
    for (const auto& t : f) a1 += area(d, t);
    EXPECT_NEAR(a1, a0, 1e-9 * a0) << c.what << ": the refined facets cover the same surface";
    // The same input gives the same edits.
    Delaunay3D again = start;
    Facets g = orig;
    ASSERT_TRUE(br::recover_segments_with_steiner(again, g));
    EXPECT_TRUE(same_store(again, d)) << c.what;
    EXPECT_EQ(g, f) << c.what;
  }
}

TEST(SegmentRecovery, HeartbeatPeriod) {
  // A tetrahedron's faces: six segments, each popped once and already there.
  struct Case {
    const char* value;
    std::size_t beats;
  };
  const Case cases[] = {{"1", 6}, {"+2", 3}, {"0", 0}, {"2x", 0}, {"-3", 0}, {"+", 0}, {"", 0}};
  for (const Case& c : cases) {
    Knobs k{{"KORV_HEARTBEAT", c.value}, {"KORV_CARVE_DBG", ""}, {"KORV_SEG_PROF", ""}};
    Delaunay3D d(std::vector<Point>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
    d.build_vert_tets();
    Facets f = {{0, 2, 1}, {0, 1, 3}, {1, 2, 3}, {0, 3, 2}};
    const Result r = run_captured(d, f);
    EXPECT_TRUE(r.ok);
    const auto lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), c.beats + 4) << c.value << "\n" << r.err;
    if (c.beats == 6) {
      EXPECT_EQ(lines[0],
                "    [seg BEAT] iter=1 queue=5 splits=0 probes=0 flip_ok=0 already=0 copl_ok=0 seg=(0,1)");
    }
    if (c.beats == 3) {
      EXPECT_EQ(lines[2],
                "    [seg BEAT] iter=6 queue=0 splits=0 probes=0 flip_ok=0 already=5 copl_ok=0 seg=(2,3)");
    }
    // The exit: three summaries, then the timings.
    EXPECT_EQ(lines[c.beats + 2].rfind("    [seg DBG] no-cross fallbacks: inplane_edge found=0 (insert ok=0) "
                                       "none=0 | refpt found=0 (insert ok=0) | midpoint=0 flip_ok=0 "
                                       "already=6 grazed=0 no_cross=0", 0),
              0u);
    EXPECT_TRUE(std::regex_match(
        lines[c.beats + 3],
        std::regex(R"(    \[seg PROF\] splits=0 flips=\d+\.\d\ds crossing\(finddir\)=\d+\.\d\ds )"
                   R"(fallback\(O#tets\)=\d+\.\d\ds insert=\d+\.\d\ds split_faces=\d+\.\d\ds )"
                   R"(protected_sets=\d+\.\d\ds lawson=\d+\.\d\ds children=\d+\.\d\ds)")))
        << lines[c.beats + 3];
  }
}

TEST(SegmentRecovery, TraceAndVolumeChecks) {
  // Every split is traced; no step changes the meshed volume, so the volume
  // checks stay silent.
  Knobs k{{"KORV_TRACE_EVERY", "1"}, {"KORV_CARVE_DBG", ""}, {"KORV_VOLCHECK", ""}};
  Facets f;
  Delaunay3D d = pierced_store(f);
  const Result r = run_captured(d, f);
  EXPECT_TRUE(r.ok);
  const auto lines = lines_of(r.err);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(    \[seg TRACE\] splits=1 queue=\d+ missing-in-queue=\d+ seg=\(0,1\) len=2\.00e0 depth=0)")))
      << r.err;
  EXPECT_EQ(r.err.find("VOLCHECK"), std::string::npos) << r.err;
}

TEST(SegmentRecovery, EndpointOnAnObstructingEdgeSplitsIt) {
  // Vertex 5 sits in the middle of hull edge 0-1 of the bipyramid but belongs
  // to no tet; segment 2-5, the first one popped that is missing, runs into
  // that edge, whose interior holds 5.
  Knobs k{{"KORV_CARVE_DBG", ""}};
  std::vector<Point> pts = brtest::bipyramid_points();
  pts.push_back({0.5, 0, 0});
  Delaunay3D d = brtest::closed_store(pts, {{0, 1, 2, 3}, {0, 2, 1, 4}});
  Facets f = {{5, 3, 2}};
  const Result r = run_captured(d, f);
  EXPECT_TRUE(r.ok) << r.err;
  EXPECT_TRUE(std::regex_search(
      r.err, std::regex(R"(    \[voe DBG\] \(2,5\): endpoint 5 ON edge \((0,1|1,0)\) t=0\.5000 -> split OK\n)")))
      << r.err;
  EXPECT_EQ(d.verts.size(), pts.size()) << "no Steiner point";
  EXPECT_EQ(f, (Facets{{5, 3, 2}}));
  EXPECT_TRUE(all_facet_edges_exist(d, f));
  EXPECT_FALSE(d3::check_store(d).has_value()) << d3::check_store(d).value_or("");
}

TEST(SegmentRecovery, ReportsNeverChangeTheEdits) {
  // Vertex 4 repeats vertex 0 and so belongs to no tet: its segments cross
  // nothing, every Steiner step on them is unproductive and the run ends on a
  // cap. With every report switched on the run makes the same edits and
  // returns the same answer as a silent one.
  const std::vector<Point> pts = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1},
                                  {0, 0, 0}, {0.3, 0.3, 0.3}};
  const Facets given = {{4, 1, 2}, {0, 1, 3}};
  auto run = [&](const Knobs::Vars& vars) {
    Knobs k(vars);
    Delaunay3D d(pts);
    d.build_vert_tets();
    Facets f = given;
    const Result r = run_captured(d, f);
    return std::tuple(r.ok, std::move(d), std::move(f), r.err);
  };
  const auto [ok0, d0, f0, err0] = run({});
  const auto [ok1, d1, f1, err1] =
      run({{"KORV_CARVE_DBG", ""}, {"KORV_SEG_DBG", ""}, {"KORV_SEG_WALK", ""}, {"KORV_VOLCHECK", ""},
           {"KORV_SEG_PROF", ""}, {"KORV_ESC_DBG", ""}});
  EXPECT_FALSE(ok0);
  EXPECT_EQ(ok1, ok0);
  EXPECT_TRUE(same_store(d0, d1));
  EXPECT_EQ(f0, f1);
  EXPECT_EQ(err0, "");
  EXPECT_NE(err1.find("    [seg DBG] UNPRODUCTIVE (1,4) "), std::string::npos) << err1;
  EXPECT_NE(err1.find("    [seg DBG] no-cross fallback (1,4): inplane_edge=none insert=None\n"),
            std::string::npos)
      << err1;
  // The unproductive steps are all counted as having no crossing; the first
  // eight get the detailed report, and the run ends on the no-progress cap.
  std::size_t details = 0;
  for (std::size_t at = err1.find("UNPRODUCTIVE"); at != std::string::npos;
       at = err1.find("UNPRODUCTIVE", at + 1))
    ++details;
  EXPECT_EQ(details, 8u);
  EXPECT_TRUE(std::regex_search(err1, std::regex(R"(\n    \[seg DBG\] no-progress bail: \d+ unproductive > cap 32 )")))
      << err1;
  EXPECT_TRUE(std::regex_search(err1, std::regex(R"( midpoint=\d+ flip_ok=0 already=\d+ grazed=0 no_cross=[1-9]\d*\n)")))
      << err1;
}
