#include "volume/bcc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>

#include "base/fail.hpp"
#include "volume/mesh_fixtures.hpp"

namespace {

using namespace tarnwick::volume::bcc;
using tarnwick::volume::aabb_bvh::BIG;
using tarnwick::volume::aabb_bvh::TriangleBvh;
using tw_test::IndexedMesh;

void box_of(const IndexedMesh& m, Point& bmin, Point& bmax) {
  bmin = {BIG, BIG, BIG};
  bmax = {-BIG, -BIG, -BIG};
  for (const Point& v : m.vertices)
    for (int k = 0; k < 3; ++k) bmin[k] = std::min(bmin[k], v[k]), bmax[k] = std::max(bmax[k], v[k]);
}

// The candidate rule written the plain way: a dense byte per occupancy cell,
// every lattice point of the box visited. Only usable for small grids.
std::vector<Point> dense_candidates(const IndexedMesh& m, double h) {
  Point bmin, bmax;
  box_of(m, bmin, bmax);
  const double a = (h + h) / 1.7320508075688772, half = 0.5 * h, cell = 4 * a, g = half + cell;
  std::size_t n[3];
  for (int k = 0; k < 3; ++k) n[k] = std::size_t(std::ceil((bmax[k] - bmin[k]) / cell)) + 1;
  std::vector<unsigned char> grid(n[0] * n[1] * n[2], 0);
  for (const auto& t : m.triangles) {
    long lo[3], hi[3];
    for (int k = 0; k < 3; ++k) {
      double mn = std::min({m.vertices[t[0]][k], m.vertices[t[1]][k], m.vertices[t[2]][k]});
      double mx = std::max({m.vertices[t[0]][k], m.vertices[t[1]][k], m.vertices[t[2]][k]});
      lo[k] = long(std::max(std::floor((mn - g - bmin[k]) / cell), 0.0));
      hi[k] = std::min(long(std::ceil((mx + g - bmin[k]) / cell)), long(n[k]) - 1);
    }
    for (long i = lo[0]; i <= hi[0]; ++i)
      for (long j = lo[1]; j <= hi[1]; ++j)
        for (long k = lo[2]; k <= hi[2]; ++k) grid[(i * n[1] + j) * n[2] + k] = 1;
  }
  std::vector<Point> out;
  Point s1 = {bmin[0] + half, bmin[1] + half, bmin[2] + half};
  Point s2 = {s1[0] + 0.5 * a, s1[1] + 0.5 * a, s1[2] + 0.5 * a};
  Point e = {bmax[0] - half, bmax[1] - half, bmax[2] - half};
  for (const Point& s : {s1, s2})
    for (double x = s[0]; x <= e[0]; x += a)
      for (double y = s[1]; y <= e[1]; y += a)
        for (double z = s[2]; z <= e[2]; z += a) {
          std::size_t i = std::size_t((x - bmin[0]) / cell), j = std::size_t((y - bmin[1]) / cell),
                      k = std::size_t((z - bmin[2]) / cell);
          if (i < n[0] && j < n[1] && k < n[2] && grid[(i * n[1] + j) * n[2] + k]) out.push_back({x, y, z});
        }
  return out;
}

std::vector<Point> sparse_candidates(const IndexedMesh& m, double h) {
  Point bmin, bmax;
  box_of(m, bmin, bmax);
  return lattice_candidates(m.vertices, m.triangles, h, bmin, bmax).points;
}

// A square tube of side `side` from `from` to `to`, closed at both ends, cut
// into `segments` rings so that every triangle is small.
IndexedMesh tube(Point from, Point to, double side, int segments) {
  Point d = {to[0] - from[0], to[1] - from[1], to[2] - from[2]};
  double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  Point u = {d[0] / len, d[1] / len, d[2] / len};
  Point v = std::fabs(u[0]) < 0.9 ? Point{0, -u[2], u[1]} : Point{-u[2], 0, u[0]};
  double lv = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  for (double& c : v) c /= lv;
  Point w = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
  IndexedMesh m;
  const double cs[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
  for (int s = 0; s <= segments; ++s) {
    double t = double(s) / segments;
    for (const auto& c : cs) {
      Point p;
      for (int k = 0; k < 3; ++k) p[k] = from[k] + d[k] * t + (v[k] * c[0] + w[k] * c[1]) * side / 2;
      m.vertices.push_back(p);
    }
  }
  for (std::size_t s = 0; s < std::size_t(segments); ++s)
    for (std::size_t c = 0; c < 4; ++c) {
      std::size_t a = 4 * s + c, b = 4 * s + (c + 1) % 4, a2 = a + 4, b2 = b + 4;
      m.triangles.push_back({a, b, b2});
      m.triangles.push_back({a, b2, a2});
    }
  std::size_t last = 4 * std::size_t(segments);
  m.triangles.push_back({0, 2, 1});
  m.triangles.push_back({0, 3, 2});
  m.triangles.push_back({last, last + 1, last + 2});
  m.triangles.push_back({last, last + 2, last + 3});
  return m;
}

TEST(BccCandidates, SparseSweepEqualsDenseGrid) {
  struct Case {
    const char* name;
    IndexedMesh mesh;
    double h;
  };
  const Case cases[] = {
      {"unit cube", tw_test::unit_cube(), 0.1},
      {"offset box", tw_test::box_mesh({-3.2, 5.1, 100.7}, {-0.3, 6.9, 104.2}), 0.17},
      {"bumpy sphere", tw_test::bumpy_sphere(3, 0.2, 5, {1, -2, 3}, 2.0), 0.05},
      {"coarse sphere", tw_test::bumpy_sphere(1, 0.3, 6), 0.021},
      {"diagonal tube", tube({0, 0, 0}, {10, 9, 11}, 0.4, 60), 0.04},
      {"flat in z", tw_test::box_mesh({0, 0, 0}, {3, 3, 0.3}), 0.07},
      {"thinner than h", tw_test::box_mesh({0, 0, 0}, {3, 3, 0.05}), 0.07},
  };
  for (const Case& c : cases) {
    const auto dense = dense_candidates(c.mesh, c.h);
    const auto sparse = sparse_candidates(c.mesh, c.h);
    EXPECT_EQ(sparse.size(), dense.size()) << c.name;
    EXPECT_TRUE(sparse == dense) << c.name;
    if (std::string(c.name) != "thinner than h") {
      EXPECT_FALSE(dense.empty()) << c.name;
    }
  }
}

TEST(BccCandidates, LongThinDiagonalPartVisitsOnlyTheBand) {
  // A dense grid here would hold about 1.1e10 cells; the band around the tube
  // is a tiny fraction of that.
  IndexedMesh m = tube({0, 0, 0}, {500, 500, 500}, 0.1, 4000);
  const auto t0 = std::chrono::steady_clock::now();
  Point bmin, bmax;
  box_of(m, bmin, bmax);
  LatticeCandidates lat = lattice_candidates(m.vertices, m.triangles, 0.05, bmin, bmax);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GT(lat.nx * lat.ny * lat.nz, std::size_t(1e10));
  EXPECT_FALSE(lat.points.empty());
  EXPECT_LT(lat.points.size(), std::size_t(2e7));
  EXPECT_LT(secs, 30.0);
}

TEST(BccCandidates, InclusiveUpperBound) {
  // h chosen so that a = 1 exactly; the top lattice x equals bmax - h/2.
  const double h = 1.7320508075688772 / 2;
  const double half = 0.5 * h;
  double x4 = half;
  for (int i = 0; i < 4; ++i) x4 += 1.0;
  const double top = x4 + half;
  ASSERT_EQ(top - half, x4);
  IndexedMesh m = tw_test::box_mesh({0, 0, 0}, {top, top, top});
  const auto pts = sparse_candidates(m, h);
  bool found = false;
  for (const Point& p : pts) found = found || (p[0] == x4 && p[1] == x4 && p[2] == x4);
  EXPECT_TRUE(found);
  EXPECT_EQ(pts.size(), 5u * 5 * 5 + 4 * 4 * 4);
}

TEST(BccFilter, KeepRule) {
  IndexedMesh cube = tw_test::box_mesh({0, 0, 0}, {4, 4, 4});
  TriangleBvh bvh(cube.soup());
  const double thr = 0.5 * 0.5 * 0.25;  // h = 1
  std::vector<Point> c = {
      {0.25, 2, 2},          // exactly h/4 from the face x = 0: dropped
      {0.2500001, 2, 2},     // just beyond: kept
      {2, 2, 2},             // deep inside: kept
      {2, 2, 3.9},           // too close to z = 4: dropped
      {5, 2, 2},             // outside: dropped
  };
  filter_candidates(bvh, c, thr);
  EXPECT_EQ(c, (std::vector<Point>{{0.2500001, 2, 2}, {2, 2, 2}}));

  // One odd ray out of three is outside, however far from the surface.
  const std::vector<tarnwick::volume::aabb_bvh::Triangle> one_tri = {
      {Point{1, -1, -1}, Point{1, 2, -1}, Point{1, -1, 2}}};
  TriangleBvh open(one_tri);
  ASSERT_EQ(open.ray_intersection_count({0, 0, 0}, {1, 0.1234, 0.0567}), 1u);
  std::vector<Point> far = {{0, 0, 0}};
  filter_candidates(open, far, thr);
  EXPECT_TRUE(far.empty());
}

TEST(BccFilter, ParallelAndSequentialGiveTheSameOrder) {
  IndexedMesh m = tw_test::bumpy_sphere(3, 0.2, 4);
  TriangleBvh bvh(m.soup());
  auto pts = tw_test::random_points(PARALLEL_FILTER_MIN, {-1.2, -1.2, -1.2}, {1.2, 1.2, 1.2}, 8);
  std::vector<Point> seq(pts.begin(), pts.end() - 1);  // 1000: sequential
  std::vector<Point> par = pts;                         // 1001: parallel
  filter_candidates(bvh, seq, 0.001);
  filter_candidates(bvh, par, 0.001);
  ASSERT_GT(seq.size(), 100u);
  std::vector<Point> expect = seq;
  std::vector<Point> last = {pts.back()};
  filter_candidates(bvh, last, 0.001);
  expect.insert(expect.end(), last.begin(), last.end());
  EXPECT_EQ(par, expect);
}

TEST(Hilbert, KeysAndOrder) {
  const Point lo = {0, 0, 0}, hi = {1, 1, 1};
  EXPECT_EQ(hilbert_key({0, 0, 0}, lo, hi), 0u);
  const std::uint64_t T[8] = {0, 1, 3, 2, 7, 6, 4, 5};
  for (int o = 0; o < 8; ++o) {
    Point q = {(o & 4) ? 0.75 : 0.25, (o & 2) ? 0.75 : 0.25, (o & 1) ? 0.75 : 0.25};
    EXPECT_EQ(hilbert_key(q, lo, hi) >> 45, T[o]) << o;
  }
  EXPECT_LT(hilbert_key({1, 1, 1}, lo, hi), std::uint64_t(1) << 48);
  // The same cell of the 2^16 subdivision gives the same key; outside the box clamps.
  EXPECT_EQ(hilbert_key({0.3, 0.6, 0.1}, lo, hi), hilbert_key({0.3 + 1e-7, 0.6, 0.1 + 1e-7}, lo, hi));
  EXPECT_EQ(hilbert_key({-5, 2, 0.5}, lo, hi), hilbert_key({0, 1, 0.5}, lo, hi));
  // A flat axis puts every point at 0 on it.
  EXPECT_EQ(hilbert_key({0.3, 0.6, 7}, lo, {1, 1, 0}), hilbert_key({0.3, 0.6, 0}, lo, hi));

  auto pts = tw_test::random_points(500, lo, hi, 2);
  hilbert_sort_3d(pts, lo, hi);
  for (std::size_t i = 1; i < pts.size(); ++i)
    EXPECT_LE(hilbert_key(pts[i - 1], lo, hi), hilbert_key(pts[i], lo, hi));
}

// Replaces every seconds figure ("12.34s") by "<t>s" and records how many
// decimals each one had.
std::string blank_seconds(const std::string& s, std::vector<int>* decimals = nullptr) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i && j < s.size() && s[j] == '.') {
      std::size_t k = j + 1;
      while (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]))) ++k;
      if (k > j + 1 && k < s.size() && s[k] == 's') {
        out += "<t>s";
        if (decimals) decimals->push_back(int(k - j - 1));
        i = k + 1;
        continue;
      }
    }
    if (j > i) {
      out.append(s, i, j - i);
      i = j;
    } else {
      out += s[i++];
    }
  }
  return out;
}

std::string run_capturing(const IndexedMesh& m, double h, std::vector<Point>& out) {
  testing::internal::CaptureStderr();
  out = generate_bcc_interior_points(m.vertices, m.triangles, h);
  return testing::internal::GetCapturedStderr();
}

TEST(BccGenerate, BandResultOrderAndLines) {
  unsetenv("KORV_TIME_DBG");
  // A cube many cells wide: the points form a band along the faces and the centre stays empty.
  IndexedMesh m = tw_test::box_mesh({0, 0, 0}, {10, 10, 10});
  const double h = 0.2;
  std::vector<Point> pts;
  const std::string err = run_capturing(m, h, pts);
  const std::size_t n_cand = sparse_candidates(m, h).size();
  EXPECT_EQ(blank_seconds(err),
            "    [bcc] " + std::to_string(n_cand) + " candidates, 12 boundary tris, filtering...\n"
            "    [bcc] filtered to " + std::to_string(pts.size()) + " interior points in <t>s\n");
  ASSERT_GT(pts.size(), 1000u);
  EXPECT_LE(pts.capacity(), 2 * pts.size());
  const double cell = 4 * (h + h) / 1.7320508075688772;
  for (const Point& p : pts) {
    double depth = std::min({p[0], p[1], p[2], 10 - p[0], 10 - p[1], 10 - p[2]});
    EXPECT_GT(depth, SURFACE_CLEARANCE * h);
    EXPECT_LT(depth, 4 * cell);
  }
  for (std::size_t i = 1; i < pts.size(); ++i)
    EXPECT_LE(hilbert_key(pts[i - 1], {0, 0, 0}, {10, 10, 10}), hilbert_key(pts[i], {0, 0, 0}, {10, 10, 10}));
  // Same output on a second run.
  std::vector<Point> again;
  run_capturing(m, h, again);
  EXPECT_EQ(again, pts);
}

TEST(BccGenerate, LongSlantedTrianglesAreFilteredBlockwise) {
  // A diagonal tube of one ring: each of its long triangles marks the cells
  // around its own box, which spans the whole box of the surface, so every
  // lattice point of that box is a candidate while only the few inside the
  // thin tube are kept. The candidates run over several filter blocks; the
  // kept points and the printed counts are those of filtering them at once.
  unsetenv("KORV_TIME_DBG");
  const IndexedMesh m = tube({0, 0, 0}, {3, 3, 3}, 0.3, 1);
  const double h = 0.06;
  Point bmin, bmax;
  box_of(m, bmin, bmax);
  std::vector<Point> expected = sparse_candidates(m, h);
  const std::size_t n_cand = expected.size();
  ASSERT_GT(n_cand, 3 * CANDIDATE_BLOCK);
  filter_candidates(TriangleBvh(m.soup()), expected, (SURFACE_CLEARANCE * h) * (SURFACE_CLEARANCE * h));
  hilbert_sort_3d(expected, bmin, bmax);
  ASSERT_FALSE(expected.empty());
  ASSERT_LT(expected.size(), n_cand / 50);

  std::vector<Point> pts;
  const std::string err = run_capturing(m, h, pts);
  EXPECT_EQ(pts, expected);
  EXPECT_EQ(blank_seconds(err),
            "    [bcc] " + std::to_string(n_cand) + " candidates, 12 boundary tris, filtering...\n"
            "    [bcc] filtered to " + std::to_string(expected.size()) + " interior points in <t>s\n");
}

TEST(BccGenerate, TimingLinesAndEmptyResults) {
  setenv("KORV_TIME_DBG", "1", 1);
  std::vector<Point> pts;
  // Thinner than h on z: no lattice at all, both always-printed lines still show.
  const std::string err = run_capturing(tw_test::box_mesh({0, 0, 0}, {3, 3, 0.05}), 0.07, pts);
  unsetenv("KORV_TIME_DBG");
  EXPECT_TRUE(pts.empty());
  EXPECT_EQ(pts.capacity(), 0u);
  // Timings vary: compare with every seconds figure blanked out.
  std::vector<int> decimals;
  EXPECT_EQ(blank_seconds(err, &decimals),
            "    [bcc] bvh build=<t>s\n"
            "    [bcc] occupancy mark=<t>s (grid 11x11x2)\n"
            "    [bcc] lattice collect=<t>s\n"
            "    [bcc] 0 candidates, 12 boundary tris, filtering...\n"
            "    [bcc] filtered to 0 interior points in <t>s\n");
  EXPECT_EQ(decimals, (std::vector<int>{2, 2, 2, 1}));

  // No triangles: nothing marked, nothing kept.
  IndexedMesh none;
  none.vertices = {{0, 0, 0}, {1, 1, 1}};
  EXPECT_EQ(blank_seconds(run_capturing(none, 0.1, pts)),
            "    [bcc] 0 candidates, 0 boundary tris, filtering...\n"
            "    [bcc] filtered to 0 interior points in <t>s\n");
  EXPECT_TRUE(pts.empty());
}

TEST(BccGenerate, SingleKeptPoint) {
  // A box of side 2 with h = 1: each lattice has a single point. The first
  // one's, (h/2, h/2, h/2), lies nearer a face than the clearance; the
  // second one's, half a lattice constant further in, is kept.
  const double h = 1.0;
  const double second = 0.5 + 0.5 * ((h + h) / 1.7320508075688772);
  ASSERT_GT(std::min(second, 2.0 - second), SURFACE_CLEARANCE * h);
  ASSERT_LT(0.5, SURFACE_CLEARANCE * h);
  IndexedMesh m = tw_test::box_mesh({0, 0, 0}, {2, 2, 2});
  std::vector<Point> pts;
  run_capturing(m, h, pts);
  ASSERT_EQ(pts.size(), 1u);
  EXPECT_EQ(pts[0], (Point{second, second, second}));
}

TEST(BccGenerate, BadInputFailsCleanly) {
  IndexedMesh m = tw_test::unit_cube();
  m.triangles.push_back({0, 1, 8});
  std::vector<Point> pts;
  testing::internal::CaptureStderr();
  EXPECT_THROW(generate_bcc_interior_points(m.vertices, m.triangles, 0.1), tw::InternalFailure);
  // A grid whose cell count does not fit a word.
  EXPECT_THROW(generate_bcc_interior_points(tw_test::unit_cube().vertices,
                                            tw_test::unit_cube().triangles, 1e-200),
               tw::InternalFailure);
  testing::internal::GetCapturedStderr();
}

TEST(BccGenerate, FarFromTheOriginWithAVanishingStep) {
  // At 1e17 a lattice step of about 1.15 is below half an ulp: the coordinate
  // stops moving. The walk ends there instead of running forever.
  IndexedMesh m = tw_test::box_mesh({1e17, 0, 0}, {1e17 + 64, 8, 8});
  std::vector<Point> pts;
  run_capturing(m, 1.0, pts);
  for (const Point& p : pts) EXPECT_EQ(p[0], 1e17);
}

}  // namespace
