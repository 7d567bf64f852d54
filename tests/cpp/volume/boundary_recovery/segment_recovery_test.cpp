// Segment recovery with Steiner points, its caps and its reports.
#include <gtest/gtest.h>

#include <algorithm>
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
    bool again;              // a stall: run once more from the start
  };
  const Case cases[] = {
      {"no Steiner point allowed", {{"KORV_MAX_SPLITS", "0"}},
       "    [seg DBG] max_splits=0 hit; seg (0,1) len=2.00000 queue~5 flip_ok=0 already=0 midpoint=0 "
       "grazed=0 no_cross=0 splits=0",
       false},
      {"depth cap 0 stops the first missing segment", {{"KORV_MAX_DEPTH", "0"}},
       "    [seg DBG] segment (0,1) exceeded depth 0 \u2014 bail", true},
      {"queue cap 0", {{"KORV_MAX_QUEUE", "0"}},
       "    [seg DBG] divergence bail: queue 5 > cap 0 (initial segments 6, splits=0)", false},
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
    // The exit's report and the three summaries; after a stall, the second
    // run from the start ends the same way.
    ASSERT_EQ(lines.size(), c.again ? 9u : 4u) << c.what << "\n" << r.err;
    for (std::size_t at : c.again ? std::vector<std::size_t>{0, 5} : std::vector<std::size_t>{0}) {
      EXPECT_EQ(lines[at], c.first_line) << c.what;
      EXPECT_EQ(lines[at + 1].rfind("    [seg DBG] O(#tets) fallback fires: first_seg_crossing=", 0), 0u);
      EXPECT_EQ(lines[at + 2].rfind("    [seg DBG] budget: splits=0/", 0), 0u);
      EXPECT_EQ(lines[at + 3].rfind("    [seg DBG] no-cross fallbacks: inplane_edge found=0", 0), 0u);
    }
    if (c.again) {
      EXPECT_EQ(lines[4], "    [seg DBG] again from the start, restoring without flat tets");
    }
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

TEST(SegmentRecovery, SteinerPointOnAnEdgeOfAFlatStackKeepsTheLinks) {
  // A box, points on its faces and points around a corner, some outside it.
  // Recovering the box edges leaves two flat tets on the same four corners in
  // the face x = 0 (a path of flips across the flat region undone), and a
  // later Steiner point lands on an edge of that stack: the tets around the
  // edge hold each of its faces four times over.
  Knobs k{};
  const auto box = tw_test::box_mesh({0, 0, 0}, {1.3, 0.7, 0.9});
  std::vector<Point> pts = box.vertices;
  const std::vector<Point> around = {
      {0.054443861923125336, 0.4554241222013491, 0.3956682333808148},
      {0.45642355424506853, 0.003407532145448311, 0.11958421004756725},
      {-0.1780744164406965, -0.37628958086979414, -0.054205713286394175},
      {0.05466858142307984, -0.48142005992668174, 0.412231048912305},
      {0.2769204231248632, 0.1165125099349067, -0.3670552114128408},
      {0.14787468620795707, 0.23070397484293137, -0.053335346838115916},
      {-0.4929959751150531, 0.16474507515260284, -0.3513347353626249},
      {-0.19345185114048558, -0.2858770270324128, 0.44921334500073706},
      {0.06728016465982767, 0.40300211454525814, 0.3196320749970877},
      {-0.06315472310714698, -0.4840905995877917, -0.19021517320023762},
      {-0.18655791515587916, -0.40277629731438236, 0.429158710322151},
      {0.45101918885303427, -0.47868053628674534, 0.3773737207984832},
      {-0.17152260173563727, 0.09309065797786276, -0.33892085753753864},
      {-0.14538269868614406, 0.03064472213837932, 0.09404542016392714},
      {-0.4964810333227482, -0.09677802601115715, 0.29497204538724986},
      {-0.37951392556812635, 0.3051705266351893, -0.41990347476345313},
      {0.17187888875751223, -0.41531771932316564, 0.45003205911593314},
      {0.3329867462815268, -0.3211496088873549, -0.21461189882359483},
      {0.14315104698193815, 0.18611250085315123, 0.48609919947948477},
      {0.07622253428916437, 0.02553056647845031, -0.2163655525722742},
      {-0.317735719051076, 0.04510475755179022, -0.10987513529751347},
  };
  const std::vector<Point> on_faces = {
      {1.2, 0.0, 0.2}, {0.5, 0.4, 0.0}, {0.0, 0.6, 0.0},
      {0.9, 0.0, 0.0}, {0.0, 0.0, 0.5}, {0.0, 0.1, 0.2},
      {0.2, 0.0, 0.3}, {0.0, 0.2, 0.4}, {0.1, 0.3, 0.0},
      {0.3, 0.0, 0.5}, {0.5, 0.0, 0.0}, {1.1, 0.6, 0.0},
      {0.1, 0.0, 0.6}, {0.4, 0.2, 0.0}, {0.6, 0.0, 0.0},
      {0.0, 0.6, 0.2}, {0.0, 0.0, 0.8}, {0.0, 0.2, 0.5},
      {0.0, 0.5, 0.4}, {0.8, 0.6, 0.0},
  };
  pts.insert(pts.end(), around.begin(), around.end());
  pts.insert(pts.end(), on_faces.begin(), on_faces.end());
  Facets f(box.triangles.begin(), box.triangles.end());
  Delaunay3D d(pts);
  d.build_vert_tets();
  // Whether every segment comes back does not matter here; the links do.
  br::recover_segments_with_steiner(d, f);
  std::size_t stacked = 0;
  for (std::size_t s = 0; s < d.tets.size(); ++s) {
    if (!d.is_live(s)) continue;
    auto key = d.tets[s].v;
    std::sort(key.begin(), key.end());
    for (std::size_t u = s + 1; u < d.tets.size(); ++u) {
      if (!d.is_live(u)) continue;
      auto other = d.tets[u].v;
      std::sort(other.begin(), other.end());
      stacked += key == other;
    }
  }
  EXPECT_GT(stacked, 0u) << "the case should leave tets on the same four corners";
  // Every link leads to a live tet that holds the shared face and links back.
  for (std::size_t s = 0; s < d.tets.size(); ++s) {
    if (!d.is_live(s)) continue;
    for (int i = 0; i < 4; ++i) {
      const std::size_t u = d.tets[s].n[i];
      ASSERT_TRUE(u != NONE && d.is_live(u)) << "slot " << s << " face " << i;
      const auto key = d3::face_key(d3::canonical_face(d.tets[s].v, i));
      const int j = d3::detail::face_with_key(d.tets[u].v, key);
      ASSERT_GE(j, 0) << "slot " << s << " face " << i << ": neighbour " << u << " lacks the face";
      EXPECT_EQ(d.tets[u].n[j], s) << "slot " << s << " face " << i << ": neighbour " << u;
    }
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
  // eight get the detailed report, and the run ends on the no-progress cap,
  // twice: that stall runs the recovery once more from the start.
  std::size_t details = 0;
  for (std::size_t at = err1.find("UNPRODUCTIVE"); at != std::string::npos;
       at = err1.find("UNPRODUCTIVE", at + 1))
    ++details;
  EXPECT_EQ(details, 16u);
  EXPECT_NE(err1.find("    [seg DBG] again from the start, restoring without flat tets\n"), std::string::npos);
  EXPECT_TRUE(std::regex_search(err1, std::regex(R"(\n    \[seg DBG\] no-progress bail: \d+ unproductive > cap 32 )")))
      << err1;
  EXPECT_TRUE(std::regex_search(err1, std::regex(R"( midpoint=\d+ flip_ok=0 already=\d+ grazed=0 no_cross=[1-9]\d*\n)")))
      << err1;
}

// The queue starts with every segment. Where the first segments in queue
// order are missing and their Steiner points queue halves before many pops,
// the queue passes that start at once: the divergence cap counts the growth
// past it. The fixture: a bumpy sphere crowded by interior points with the
// ends of its missing segments numbered first, and a second sphere far off
// to take the segment count past 512.
TEST(SegmentRecovery, QueueCapCountsGrowthPastTheStart) {
  auto mesh = tw_test::bumpy_sphere(2, 0.15, 7);
  std::vector<Point> pts = mesh.vertices;
  const auto extra = tw_test::random_points(4000, {-0.84, -0.84, -0.84}, {0.84, 0.84, 0.84}, 3);
  pts.insert(pts.end(), extra.begin(), extra.end());
  Facets f(mesh.triangles.begin(), mesh.triangles.end());
  {
    Delaunay3D d0(pts);
    d0.build_vert_tets();
    std::vector<int> missing_at(pts.size(), 0);
    for (const auto& t : f)
      for (int e = 0; e < 3; ++e)
        if (!br::edge_exists_in_tets(d0, t[e], t[(e + 1) % 3])) {
          ++missing_at[t[e]];
          ++missing_at[t[(e + 1) % 3]];
        }
    std::vector<std::size_t> order(pts.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t x, std::size_t y) { return missing_at[x] > missing_at[y]; });
    std::vector<std::size_t> new_id(pts.size());
    std::vector<Point> renumbered(pts.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      new_id[order[i]] = i;
      renumbered[i] = pts[order[i]];
    }
    pts = renumbered;
    for (auto& t : f)
      for (auto& x : t) x = new_id[x];
  }
  const std::size_t shift = pts.size();
  for (const Point& p : mesh.vertices) pts.push_back({p[0] + 10.0, p[1], p[2]});
  for (const auto& t : mesh.triangles) f.push_back({t[0] + shift, t[1] + shift, t[2] + shift});
  const std::size_t n0 = f.size() * 3 / 2;
  ASSERT_GT(n0, 512u);
  const Facets orig = f;
  const std::string old_cap = std::to_string(n0);
  for (const bool old : {true, false}) {
    Knobs k = old ? Knobs{{"KORV_MAX_QUEUE", old_cap.c_str()}} : Knobs{};
    Delaunay3D d(pts);
    d.build_vert_tets();
    f = orig;
    const Result r = run_captured(d, f);
    // A cap of the segment count itself ends the call after two splits.
    EXPECT_EQ(r.ok, !old);
    if (!old) {
      EXPECT_TRUE(all_facet_edges_exist(d, f));
    }
  }
}

// Two facets of one plane meet on the long diagonal of a rhombus, which no
// empty sphere passes through, while the tetrahedra hold the short one: the
// facets take the short diagonal, and nothing in the store changes (so even
// a split cap of 0 lets the call succeed).
TEST(SegmentRecovery, PlanarFacetsTakeTheDiagonalTheTetrahedraHold) {
  Knobs k{{"KORV_MAX_SPLITS", "0"}};
  const std::vector<Point> pts = {{-1, 0, 0}, {0, -0.5, 0}, {1, 0, 0}, {0, 0.5, 0}, {0, 0, 1}, {0, 0, -1}};
  Delaunay3D d(pts);
  d.build_vert_tets();
  ASSERT_FALSE(br::edge_exists_in_tets(d, 0, 2));
  ASSERT_TRUE(br::edge_exists_in_tets(d, 1, 3));
  const Delaunay3D start = d;
  Facets f = {{0, 2, 3}, {2, 0, 1}};
  ASSERT_TRUE(br::recover_segments_with_steiner(d, f));
  EXPECT_EQ(f, (Facets{{0, 1, 3}, {1, 2, 3}}));
  EXPECT_TRUE(same_store(d, start));
}
