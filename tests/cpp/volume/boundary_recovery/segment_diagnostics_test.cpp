// The segment driver's reports and the measures behind them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
// g++ 12 reports a spurious maybe-uninitialized inside libstdc++'s regex
// matcher; the patterns here only check report lines.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#include <string>
#include <vector>

#include "base/fail.hpp"
#include "volume/boundary_recovery/queries.hpp"
#include "volume/boundary_recovery/segment_diagnostics.hpp"
#include "volume/boundary_recovery_fixtures.hpp"
#include "volume/delaunay3d_fixtures.hpp"

using namespace d3test;
namespace br = tw::volume::boundary_recovery;

namespace {

using Facets = std::vector<std::array<std::size_t, 3>>;

using brtest::lines_of;

template <class F>
std::string stderr_of(F&& f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

// Triangle 3-4-5 in z = 0 around the origin, pierced there by 0-1, which is
// not a Delaunay edge.
Delaunay3D pierced() {
  Delaunay3D d(std::vector<Point>{{0, 0, 1}, {0, 0, -1}, {0.1, 0.05, -1}, {0, 0.5, 0},
                                  {-0.433, -0.25, 0}, {0.433, -0.25, 0}});
  d.build_vert_tets();
  return d;
}

}  // namespace

TEST(SegmentReports, QuantileSummary) {
  EXPECT_EQ(br::quantile_summary({}), "n/a");
  EXPECT_EQ(br::quantile_summary({2.5}), "min=2.500e0 p1=2.500e0 p50=2.500e0 max=2.500e0");
  std::vector<double> v;
  for (int i = 100; i >= 0; --i) v.push_back(i * 0.5);  // s[k] = k / 2 once sorted
  EXPECT_EQ(br::quantile_summary(v), "min=0.000e0 p1=5.000e-1 p50=2.500e1 max=5.000e1");
  EXPECT_EQ(br::quantile_summary({3, 1, 2, 4}), "min=1.000e0 p1=1.000e0 p50=2.000e0 max=4.000e0");
  EXPECT_THROW(br::quantile_summary({1.0, std::nan(""), 2.0}), tw::InternalFailure);
}

TEST(SegmentReports, VolumeOfLiveRealTets) {
  Delaunay3D d(std::vector<Point>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}});
  EXPECT_NEAR(br::live_real_volume(d), 0.5, 1e-15);
  for (std::size_t s = 0; s < d.tets.size(); ++s) d.free_tet(s);
  EXPECT_EQ(br::live_real_volume(d), 0.0);
}

TEST(SegmentReports, MissingInQueue) {
  const Delaunay3D d = pierced();
  const br::SegmentQueue q = {{0, 1, 0}, {3, 4, 2}, {0, 1, 5}, {1, 2, 0}};
  EXPECT_EQ(br::count_missing_in_queue(d, q), 2u);
  EXPECT_EQ(br::count_missing_in_queue(d, {}), 0u);
}

TEST(SegmentReports, Census) {
  // 0-2 passes through vertex 1; 3-4 is pierced by nothing but misses no edge.
  Delaunay3D on_line(std::vector<Point>{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {1, 1, 0}, {1, -1, 0.5},
                                        {1, 0.2, -1}});
  on_line.build_vert_tets();
  ASSERT_FALSE(br::edge_exists_in_tets(on_line, 0, 2));
  const std::string a = stderr_of([&] { br::report_census(on_line, {{0, 2}, {0, 1}, {1, 2}}); });
  EXPECT_EQ(a, "    [seg DBG] segments=3 missing=1 | vertex_on=1 face_cross=0 edge_cross=0 none=0\n");
  const std::string b = stderr_of([&] { br::report_census(pierced(), {{0, 1}, {3, 4}, {0, 1}}); });
  EXPECT_EQ(b, "    [seg DBG] segments=3 missing=2 | vertex_on=0 face_cross=2 edge_cross=0 none=0\n");
}

TEST(SegmentReports, InputQuality) {
  Delaunay3D d(std::vector<Point>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
  d.build_vert_tets();
  // A right triangle (smallest angle 45 degrees) and a facet with two
  // coincident corners (smallest angle 0).
  const std::string out = stderr_of([&] { br::report_input_quality(d, {{0, 1, 2}, {0, 1, 1}}); });
  EXPECT_EQ(out,
            "    [seg DBG] input quality: all-seg min=0.000e0 p1=0.000e0 p50=1.000e0 max=1.414e0\n"
            "    [seg DBG] input quality: missing  n/a\n"
            "    [seg DBG] input quality: tri min-angle(deg) min=0.000e0 p1=0.000e0 p50=0.000e0 "
            "max=4.500e1 | tris=2 under-1deg=1 under-5deg=1\n");
  // Lengths of missing segments are listed once per facet that uses them:
  // here 0-1 twice and 0-2, which also pierces the triangle 3-4-5.
  const Delaunay3D p = pierced();
  const std::string miss =
      stderr_of([&] { br::report_input_quality(p, {{0, 1, 2}, {1, 0, 5}}); });
  EXPECT_EQ(lines_of(miss)[1], "    [seg DBG] input quality: missing  min=2.000e0 p1=2.000e0 p50=2.000e0 max=2.003e0");
  EXPECT_THROW(br::report_input_quality(d, {{0, 1, 7}}), tw::InternalFailure);
}

TEST(SegmentReports, UnproductiveStep) {
  const Delaunay3D d = pierced();
  const br::EdgeSet prot = {{3, 4}, {4, 5}, {3, 5}};
  unsetenv("KORV_SEG_WALK");
  const auto plain = lines_of(stderr_of([&] { br::report_unproductive(d, 0, 1, 3, true, prot); }));
  setenv("KORV_SEG_WALK", "", 1);
  const auto walk = lines_of(stderr_of([&] { br::report_unproductive(d, 1, 0, 7, false, {}); }));
  unsetenv("KORV_SEG_WALK");

  // Header, three nearest vertices, three nearest edges, two obstructing faces.
  ASSERT_EQ(plain.size(), 9u);
  EXPECT_TRUE(std::regex_match(
      plain[0], std::regex(R"(    \[seg DBG\] UNPRODUCTIVE \(0,1\) len=2\.0000 grazed=true depth=3 )"
                           R"(obs\(a->b\)=AcrossFace \{ ti: \d+, face: \[3, 5, 4\] \} )"
                           R"(obs\(b->a\)=AcrossFace \{ ti: \d+, face: \[3, 4, 5\] \} )"
                           R"(pa=\[0, 0, 1\] pb=\[0, 0, -1\])")))
      << plain[0];
  // 4 and 5 lie a little nearer to the segment than 3.
  EXPECT_EQ(plain[1], "    [seg DBG]   near-vert 4 dist=5.000e-1 t=0.500 (rel 2.500e-1)");
  EXPECT_EQ(plain[3], "    [seg DBG]   near-vert 3 dist=5.000e-1 t=0.500 (rel 2.500e-1)");
  EXPECT_EQ(plain[4],
            "    [seg DBG]   xedge (3,4) dist2=6.250e-2 (thresh 4.000e-24) t=0.500 s=0.500 protected=true");
  EXPECT_EQ(plain[7],
            "    [seg DBG]   obs-face [3, 5, 4] edges=(0.866,0.866,0.866) oa=-6.495e-1 ob=+6.495e-1 "
            "vol(ti)=+6.495e-1 vol(nb)=+6.495e-1 apexes=(0, 1)");
  EXPECT_EQ(plain[8].rfind("    [seg DBG]   obs-face [3, 4, 5] ", 0), 0u) << plain[8];

  ASSERT_EQ(walk.size(), 10u);
  EXPECT_TRUE(walk[4].find("protected=false") != std::string::npos) << walk[4];
  const std::string& w = walk[7];
  EXPECT_EQ(w.rfind("    [seg WALK] (1,0): t=0.06:", 0), 0u) << w;
  EXPECT_EQ(std::count(w.begin(), w.end(), ':'), 16) << "fifteen samples";
  EXPECT_NE(w.find(" t=0.94:"), std::string::npos) << w;
  // At the middle the sample lies on the shared face: one orientation is 0.
  EXPECT_TRUE(std::regex_search(w, std::regex(R"( t=0\.50:\d+\(z1,v6\.5e-1\) )"))) << w;
}
