#include "utils/weld.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>

#include "base/fail.hpp"

namespace tu = tarnwick::utils;
using tarnwick::Point3;
using tarnwick::Tri;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<std::size_t> iota_n(std::size_t n) {
  std::vector<std::size_t> v(n);
  std::iota(v.begin(), v.end(), std::size_t{0});
  return v;
}

std::vector<Point3> on_x(std::initializer_list<double> xs) {
  std::vector<Point3> v;
  for (double x : xs) v.push_back({x, 0.0, 0.0});
  return v;
}

// Straightforward quadratic statement of the grid weld: each vertex, in
// order, maps onto the first kept vertex j (d^2 < tol^2, allowed(i, j)) when
// kept vertices are ordered by the offset of their cell from i's cell (x, then
// y, then z, each -1, 0, +1) and then by keeping order.
std::int64_t ref_coord(double c, double inv) {
  double s = c * inv;
  std::int64_t k;
  if (std::isnan(s))
    k = 0;
  else if (s >= 9223372036854775808.0)
    k = INT64_MAX;
  else if (s <= -9223372036854775808.0)
    k = INT64_MIN;
  else
    k = static_cast<std::int64_t>(s);
  if (c < 0 || std::isnan(c)) k = static_cast<std::int64_t>(static_cast<std::uint64_t>(k) - 1);
  return k;
}

template <class Allowed>
std::vector<std::size_t> ref_weld(const std::vector<Point3>& v, double tol, Allowed allowed) {
  const double cell = 2 * tol;
  const double inv = cell > 0 ? 1 / cell : 1.0;
  const double limit = tol * tol;
  std::vector<std::size_t> rep(v.size());
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::size_t best = SIZE_MAX;
    int best_rank = 99;
    for (std::size_t j : kept) {
      if (!allowed(i, j)) continue;
      int rank = 0;
      bool near = true;
      for (int a = 0; a < 3; ++a) {
        std::uint64_t d = static_cast<std::uint64_t>(ref_coord(v[j][a], inv)) -
                          static_cast<std::uint64_t>(ref_coord(v[i][a], inv));
        int off = d == 0 ? 0 : d == 1 ? 1 : d == UINT64_MAX ? -1 : 9;
        if (off == 9) near = false;
        rank = rank * 3 + (off + 1);
      }
      if (!near) continue;
      const double dx = v[i][0] - v[j][0], dy = v[i][1] - v[j][1], dz = v[i][2] - v[j][2];
      if (!((dx * dx + dy * dy) + dz * dz < limit)) continue;
      if (rank < best_rank) {  // kept order breaks ties: first seen stays
        best_rank = rank;
        best = j;
      }
    }
    if (best == SIZE_MAX) {
      rep[i] = i;
      kept.push_back(i);
    } else {
      rep[i] = best;
    }
  }
  // compact
  std::vector<std::size_t> idx(v.size());
  std::size_t n = 0;
  for (std::size_t i = 0; i < v.size(); ++i) idx[i] = rep[i] == i ? n++ : idx[rep[i]];
  return idx;
}

std::vector<std::size_t> ref_boundary(const std::vector<Point3>& v, std::size_t nb) {
  std::size_t b = std::min(v.size(), nb);
  double mn[3] = {DBL_MAX, DBL_MAX, DBL_MAX}, mx[3] = {-DBL_MAX, -DBL_MAX, -DBL_MAX};
  for (std::size_t i = 0; i < b; ++i)
    for (int a = 0; a < 3; ++a) {
      if (v[i][a] < mn[a]) mn[a] = v[i][a];
      if (v[i][a] > mx[a]) mx[a] = v[i][a];
    }
  double ext = 0;
  for (int a = 0; a < 3; ++a)
    if (mx[a] - mn[a] > ext) ext = mx[a] - mn[a];
  const double limit = (1e-6 * ext) * (1e-6 * ext);
  std::vector<std::size_t> remap(v.size());
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < b; ++i) {
    std::size_t k = 0;
    for (; k < kept.size(); ++k) {
      const Point3& p = v[kept[k]];
      const double dx = v[i][0] - p[0], dy = v[i][1] - p[1], dz = v[i][2] - p[2];
      if ((dx * dx + dy * dy) + dz * dz < limit) break;
    }
    if (k == kept.size()) kept.push_back(i);
    remap[i] = k;
  }
  for (std::size_t i = b; i < v.size(); ++i) remap[i] = kept.size() + (i - b);
  return remap;
}

// Clusters of points: centres on a coarse lattice (well apart), members
// scattered around each centre by `spread`.
std::vector<Point3> clustered_cloud(std::mt19937_64& rng, std::size_t n_clusters, std::size_t per, double spacing,
                                    double spread) {
  std::uniform_int_distribution<int> cell(-20, 20);
  std::uniform_real_distribution<double> jitter(-spread, spread);
  std::vector<Point3> centres;
  for (std::size_t c = 0; c < n_clusters; ++c)
    centres.push_back({cell(rng) * spacing, cell(rng) * spacing, cell(rng) * spacing});
  std::vector<Point3> v;
  for (std::size_t k = 0; k < per; ++k)
    for (const Point3& c : centres) v.push_back({c[0] + jitter(rng), c[1] + jitter(rng), c[2] + jitter(rng)});
  std::shuffle(v.begin(), v.end(), rng);
  return v;
}

}  // namespace

TEST(WeldTest, EmptyInputGivesEmptyResults) {
  std::vector<Point3> none;
  for (auto w : {tu::merge_vertices_with_remap(none, std::nullopt), tu::merge_vertices_with_remap(none, 1.0),
                 tu::merge_vertices_between_faces(none, {}, std::nullopt), tu::merge_boundary_only_3d(none, 5)}) {
    EXPECT_TRUE(w.vertices.empty());
    EXPECT_TRUE(w.remap.empty());
  }
}

TEST(WeldTest, ToleranceTable) {
  struct Case {
    const char* what;
    std::vector<Point3> v;
    std::optional<double> tol;
    std::vector<std::size_t> remap;
    std::size_t n_out;
  };
  const std::vector<Case> cases = {
      {"coincident pair, default tol", on_x({1, 1}), std::nullopt, {0, 0}, 1},
      {"tol 0 welds nothing", on_x({1, 1, 1}), 0.0, {0, 1, 2}, 3},
      {"NaN tol welds nothing", on_x({1, 1}), kNaN, {0, 1}, 2},
      {"tol that squares to zero", on_x({1, 1}), 1e-200, {0, 1}, 2},
      {"scan order, not nearest", on_x({0.9, -0.05, 0.43}), 0.5, {0, 1, 1}, 2},
      {"no chaining", on_x({0, 0.8e-3, 1.6e-3}), 1e-3, {0, 0, 1}, 2},
      {"negative tol welds within |tol|", on_x({0.1, 0.35, 0.3}), -0.3, {0, 0, 0}, 1},
      {"negative tol beyond one cell", on_x({0.5, 2.6}), -2.5, {0, 1}, 2},
      {"negative tol, neighbour cells", on_x({0.5, 1.7}), -2.5, {0, 0}, 1},
      {"NaN vertices are kept", {{kNaN, 0, 0}, {kNaN, 0, 0}, {0, 0, 0}}, 1.0, {0, 1, 2}, 3},
      {"infinite vertex, default tol",
       {{0, 0, 0}, {5, 1, 2}, {kInf, 0, 0}, {-3, 7, 1}},
       std::nullopt,
       {0, 0, 1, 0},
       2},
      {"-0.0 sits in cell 0, scanned after cell -1", on_x({0.9, -0.0, 0.45}), 0.5, {0, 1, 0}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const tu::WeldResult w = tu::merge_vertices_with_remap(c.v, c.tol);
    EXPECT_EQ(w.remap, c.remap);
    ASSERT_EQ(w.vertices.size(), c.n_out);
    // Survivors keep their own coordinates, in input order.
    std::size_t next = 0;
    for (std::size_t i = 0; i < c.v.size(); ++i) {
      if (w.remap[i] != next) continue;
      for (int a = 0; a < 3; ++a)
        EXPECT_TRUE(w.vertices[next][a] == c.v[i][a] || (std::isnan(w.vertices[next][a]) && std::isnan(c.v[i][a])));
      ++next;
    }
    EXPECT_EQ(next, c.n_out);
  }
}

TEST(WeldTest, SaturatedAndWrappedCellsStaySound) {
  // Cell coordinates far beyond the 64-bit range clamp (and, just below the
  // lowest cell, wrap); coincident vertices still share their cell.
  const std::vector<Point3> v = {{-1e308, 1e308, 0}, {-1e308, 1e308, 0}, {1e308, -1e308, 5}, {-1e308, 1e308, 0}};
  const tu::WeldResult w = tu::merge_vertices_with_remap(v, 1e-150);
  EXPECT_EQ(w.remap, (std::vector<std::size_t>{0, 0, 1, 0}));
  const tu::WeldResult n = tu::merge_vertices_with_remap(v, -1e-150);
  EXPECT_EQ(n.remap, (std::vector<std::size_t>{0, 0, 1, 0}));
  EXPECT_EQ(tu::merge_vertices_with_remap(v, std::nullopt).remap.size(), 4u);
}

TEST(WeldTest, GridWeldMatchesQuadraticStatement) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 56; ++round) {
    SCOPED_TRACE(round);
    // Dense clouds where many pairs are near, across cell borders and signs.
    std::uniform_real_distribution<double> u(-3.0, 3.0);
    std::vector<Point3> v(300);
    for (auto& p : v) p = {u(rng), u(rng), round % 4 == 0 ? 0.0 : u(rng)};
    for (int k = 0; k < 30; ++k) v[rng() % v.size()] = v[rng() % v.size()];  // exact duplicates
    if (round % 5 == 0) v[rng() % v.size()][1] = kNaN;
    const double tol = std::vector<double>{0.3, 0.05, 0.7, -0.4, -1.6, -0.05, -0.13}[round % 7];
    const auto all = [](std::size_t, std::size_t) { return true; };
    const std::vector<std::size_t> want = ref_weld(v, tol, all);
    const tu::WeldResult w = tu::merge_vertices_with_remap(v, tol);
    EXPECT_EQ(w.remap, want);
    // The fused weld-and-remap gives the same vertices and triangles.
    std::vector<Tri> tris;
    for (std::size_t i = 0; i + 2 < v.size(); i += 2) tris.push_back({i, i + 1, i + 2});
    const auto [mv, mt] = tu::merge_vertices(v, tris, tol);
    EXPECT_EQ(mt, tu::remap_tris(tris, want, false, false));
    ASSERT_EQ(mv.size(), w.vertices.size());
    for (std::size_t k = 0; k < mv.size(); ++k)
      for (int a = 0; a < 3; ++a)
        EXPECT_TRUE(mv[k][a] == w.vertices[k][a] || (std::isnan(mv[k][a]) && std::isnan(w.vertices[k][a])));

    std::vector<std::pair<std::size_t, std::size_t>> ranges = {{0, 70}, {50, 160}, {200, 260}, {230, 400}};
    std::vector<std::size_t> tag(v.size(), SIZE_MAX);
    for (std::size_t f = 0; f < ranges.size(); ++f)
      for (std::size_t i = ranges[f].first; i < std::min(ranges[f].second, v.size()); ++i) tag[i] = f;
    EXPECT_EQ(tu::merge_vertices_between_faces(v, ranges, tol).remap,
              ref_weld(v, tol, [&](std::size_t i, std::size_t j) { return tag[i] != tag[j]; }));
  }
}

TEST(WeldTest, SmallNegativeToleranceStaysFastAndExact) {
  // A negative tol scans unit cells; with |tol| far below 1 a dense cloud
  // would pile every vertex into a few of them. 200k points in a unit cube
  // at tol -1e-6 must not cost 200k^2 distance tests.
  std::mt19937_64 rng(21);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<Point3> cloud(200000);
  for (auto& p : cloud) p = {u(rng), u(rng), u(rng)};
  for (std::size_t k = 0; k < 1000; ++k) cloud[cloud.size() - 1 - k] = cloud[k];
  const tu::WeldResult w = tu::merge_vertices_with_remap(cloud, -1e-6);
  EXPECT_EQ(w.vertices.size(), cloud.size() - 1000);
  for (std::size_t k = 0; k < 1000; ++k) EXPECT_EQ(w.remap[cloud.size() - 1 - k], w.remap[k]);
  std::vector<std::pair<std::size_t, std::size_t>> halves = {{0, 100000}, {100000, 200000}};
  EXPECT_EQ(tu::merge_vertices_between_faces(cloud, halves, -1e-6).vertices.size(), cloud.size() - 1000);
  // Far from the origin the unit cells are used as they are, still exact.
  std::vector<Point3> far = on_x({1e20, 1e20, 2e20});
  far.push_back({1e20, 0.05, 0});
  const auto all = [](std::size_t, std::size_t) { return true; };
  EXPECT_EQ(tu::merge_vertices_with_remap(far, -0.1).remap, ref_weld(far, -0.1, all));
}

TEST(WeldTest, PartitionEqualsBruteForceOnSeparatedClouds) {
  // Clusters far apart relative to tol, each of diameter well below tol:
  // whatever the scan order, every cluster becomes exactly one vertex.
  std::mt19937_64 rng(11);
  for (int round = 0; round < 5; ++round) {
    const double tol = 1e-3;
    std::vector<Point3> v = clustered_cloud(rng, 400, 5, 10 * tol, 0.2 * tol);
    const tu::WeldResult w = tu::merge_vertices_with_remap(v, tol);
    for (std::size_t i = 0; i < v.size(); ++i)
      for (std::size_t j = 0; j < i; ++j) {
        const double dx = v[i][0] - v[j][0], dy = v[i][1] - v[j][1], dz = v[i][2] - v[j][2];
        const bool same = (dx * dx + dy * dy) + dz * dz < tol * tol;
        ASSERT_EQ(same, w.remap[i] == w.remap[j]) << i << " " << j;
      }
  }
}

TEST(WeldTest, BetweenFacesTable) {
  const std::vector<Point3> quad = on_x({0, 5, 0, 5});
  using R = std::vector<std::pair<std::size_t, std::size_t>>;
  EXPECT_EQ(tu::merge_vertices_between_faces(quad, R{}, std::nullopt).remap, (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(tu::merge_vertices_between_faces(quad, R{{0, 2}, {2, 4}}, std::nullopt).remap,
            (std::vector<std::size_t>{0, 1, 0, 1}));
  // Two coincident vertices inside one range both stay.
  EXPECT_EQ(tu::merge_vertices_between_faces(on_x({0, 0}), R{{0, 2}}, std::nullopt).remap,
            (std::vector<std::size_t>{0, 1}));
  // The end is cut at the vertex count; a range starting past it tags nothing.
  EXPECT_EQ(tu::merge_vertices_between_faces(quad, R{{0, 2}, {2, 99}, {7, 9}}, std::nullopt).remap,
            (std::vector<std::size_t>{0, 1, 0, 1}));
  // (0, 3) then (1, 2): vertex 1 carries tag 1, so it welds onto vertex 0;
  // vertex 2 (tag 0) has no kept vertex of another face left to weld onto.
  EXPECT_EQ(tu::merge_vertices_between_faces(on_x({0, 0, 0}), R{{0, 3}, {1, 2}}, std::nullopt).remap,
            (std::vector<std::size_t>{0, 0, 1}));
  // An untagged vertex welds onto a tagged one; two untagged ones never weld.
  EXPECT_EQ(tu::merge_vertices_between_faces(on_x({0, 0, 0}), R{{0, 1}}, std::nullopt).remap,
            (std::vector<std::size_t>{0, 0, 0}));
  EXPECT_EQ(tu::merge_vertices_between_faces(on_x({0, 0, 0}), R{{2, 3}}, std::nullopt).remap,
            (std::vector<std::size_t>{0, 1, 0}));
  // A zero tol welds nothing across faces either.
  EXPECT_EQ(tu::merge_vertices_between_faces(quad, R{{0, 2}, {2, 4}}, 0.0).remap,
            (std::vector<std::size_t>{0, 1, 2, 3}));
}

TEST(WeldTest, ManyOverlappingRangesStayFast) {
  // 100k ranges all covering 100k coincident vertices: neither tagging nor
  // the scan past the vertices of the same face may cost vertices x ranges
  // or vertices^2. The last range wins, so nothing welds.
  const std::size_t n = 100000;
  std::vector<Point3> v(n, Point3{1, 2, 3});
  std::vector<std::pair<std::size_t, std::size_t>> ranges(n, {0, n});
  const tu::WeldResult w = tu::merge_vertices_between_faces(v, ranges, 0.5);
  EXPECT_EQ(w.remap[n - 1], n - 1);
  // Alternating faces over a cloud of duplicates: each vertex of face 1
  // welds onto the first vertex (face 0).
  std::vector<std::pair<std::size_t, std::size_t>> alt;
  for (std::size_t i = 0; i < 1000; ++i) alt.push_back({i, i + 1});
  std::vector<Point3> dup(1000, Point3{0, 0, 0});
  const tu::WeldResult a = tu::merge_vertices_between_faces(dup, alt, 0.1);
  EXPECT_EQ(a.vertices.size(), 1u);
}

TEST(WeldTest, BoundaryOnlyTable) {
  const std::vector<Point3> v = {{0, 0, 0}, {1, 0, 0}, {1e-8, 0, 0}, {0, 0, 0}};
  EXPECT_EQ(tu::merge_boundary_only_3d(v, 0).remap, iota_n(4));
  EXPECT_EQ(tu::merge_boundary_only_3d(v, 1).remap, iota_n(4));
  EXPECT_EQ(tu::merge_boundary_only_3d(v, 1).vertices, v);
  // Boundary 0..2 welds within 1e-6 of the extent 1; vertex 3 (interior)
  // stays separate although it coincides with vertex 0.
  EXPECT_EQ(tu::merge_boundary_only_3d(v, 3).remap, (std::vector<std::size_t>{0, 1, 0, 2}));
  // n_boundary beyond the count: every vertex is a boundary vertex.
  const tu::WeldResult all = tu::merge_boundary_only_3d(v, 99);
  EXPECT_EQ(all.remap, (std::vector<std::size_t>{0, 1, 0, 0}));
  EXPECT_EQ(all.vertices, (std::vector<Point3>{{0, 0, 0}, {1, 0, 0}}));
  // All boundary vertices coincide: extent 0, nothing welds.
  EXPECT_EQ(tu::merge_boundary_only_3d(on_x({2, 2, 2}), 3).remap, iota_n(3));
  // The earliest kept vertex within reach wins, not the nearest.
  EXPECT_EQ(tu::merge_boundary_only_3d(on_x({0, 1.5e-6, 1, 0.9e-6}), 4).remap,
            (std::vector<std::size_t>{0, 1, 2, 0}));
  // NaN and infinite boundary vertices never weld.
  const std::vector<Point3> odd = {{kNaN, 0, 0}, {kNaN, 0, 0}, {0, 0, 0}, {kInf, 0, 0}, {0, 0, 0}, {3, 0, 0}};
  EXPECT_EQ(tu::merge_boundary_only_3d(odd, 6).remap, ref_boundary(odd, 6));
  EXPECT_EQ(tu::merge_boundary_only_3d(odd, 6).remap, (std::vector<std::size_t>{0, 1, 2, 3, 2, 2}));
}

TEST(WeldTest, ExactlyOneToleranceApartStaysApart) {
  // The weld distance is exclusive: a pair whose squared distance equals the
  // squared tolerance exactly stays apart, and the same pair one ulp closer
  // on every axis welds. Dyadic offsets make the squares exact: (2, 3, 6) and
  // (2, 2, 1) steps are 7 and 3 steps long.
  enum Weld { kAll, kBetweenFaces, kBoundary };
  constexpr double s = 0x1p-12;
  const Point3 p{12.5, -3.25, 40.0};
  const Point3 q{12.5 + 2 * s, -3.25 + 3 * s, 40.0 + 6 * s};
  const double r = 1e-6 * 2.0;  // the boundary weld's reach for an extent of 2
  struct Case {
    const char* name;
    Weld weld;
    double tol;  // the reach (its absolute value for a negative tol)
    Point3 a, b;
  };
  const Case cases[] = {
      {"grid, at most two cells per axis", kAll, 7 * s, p, q},
      {"grid, three cells on x (unit cells)", kAll, -0.75, {0.75, 0.25, -0.5}, {1.25, 0.75, -0.25}},
      {"fine grid of a small negative tol", kAll, -7 * s, p, q},
      {"between faces", kBetweenFaces, 7 * s, p, q},
      {"between faces, fine grid", kBetweenFaces, -7 * s, q, p},
      {"boundary only", kBoundary, r, {0, 0, 0}, {r, 0, 0}},
  };
  auto d2 = [](const Point3& x, const Point3& y) {
    const double dx = x[0] - y[0], dy = x[1] - y[1], dz = x[2] - y[2];
    return (dx * dx + dy * dy) + dz * dz;
  };
  auto weld = [](const Case& c, const Point3& b) {
    const std::vector<Point3> v = {c.a, b, {c.a[0] + 2.0, c.a[1], c.a[2]}};
    switch (c.weld) {
      case kAll:
        return tu::merge_vertices_with_remap(v, c.tol).remap;
      case kBetweenFaces:
        return tu::merge_vertices_between_faces(v, std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}, {1, 3}},
                                                c.tol)
            .remap;
      case kBoundary:
        return tu::merge_boundary_only_3d(v, 3).remap;
    }
    return std::vector<std::size_t>{};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Point3 closer = c.b;
    for (int k = 0; k < 3; ++k) closer[k] = std::nextafter(c.b[k], c.a[k]);
    const double limit = c.tol * c.tol;
    ASSERT_EQ(d2(c.a, c.b), limit);
    ASSERT_LT(d2(c.a, closer), limit);
    EXPECT_EQ(weld(c, c.b), (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(weld(c, closer), (std::vector<std::size_t>{0, 0, 1}));
  }
}

TEST(WeldTest, BoundaryGridMatchesQuadraticScan) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    const double scale = std::vector<double>{1.0, 1e-9, 1e7, 3.0}[round % 4];
    const double offset = std::vector<double>{0.0, 1e5, -7.0, 1e12}[round % 4];
    std::uniform_real_distribution<double> u(0.0, scale);
    std::uniform_real_distribution<double> near(-2e-6 * scale, 2e-6 * scale);
    std::vector<Point3> v;
    for (int k = 0; k < 200; ++k) {
      if (!v.empty() && rng() % 3 == 0) {
        const Point3& q = v[rng() % v.size()];
        v.push_back({q[0] + near(rng), q[1] + near(rng), q[2] + near(rng)});
      } else {
        v.push_back({offset + u(rng), offset + u(rng), offset + u(rng)});
      }
    }
    const std::size_t nb = 150 + round;
    EXPECT_EQ(tu::merge_boundary_only_3d(v, nb).remap, ref_boundary(v, nb));
  }
  // Infinite extent: every pair whose squared distance stays finite welds.
  const std::vector<Point3> inf = {{1, 0, 0}, {kInf, 0, 0}, {1e150, 0, 0}, {-1e150, 0, 0}, {1e200, 0, 0}, {2, 3, 4}};
  EXPECT_EQ(tu::merge_boundary_only_3d(inf, 6).remap, ref_boundary(inf, 6));
}

TEST(RemapTest, DropsDegenerateDedupsAndFlips) {
  const std::vector<std::size_t> remap = {0, 1, 2, 0, 3};
  const std::vector<Tri> tris = {{0, 1, 2}, {3, 1, 2}, {2, 1, 0}, {0, 3, 4}, {1, 2, 4}};
  // (3,1,2) remaps onto (0,1,2): kept without dedup; (0,3,4) is degenerate.
  EXPECT_EQ(tu::remap_tris(tris, remap, false, false),
            (std::vector<Tri>{{0, 1, 2}, {0, 1, 2}, {2, 1, 0}, {1, 2, 3}}));
  EXPECT_EQ(tu::remap_tris(tris, remap, true, false), (std::vector<Tri>{{0, 1, 2}, {1, 2, 3}}));
  EXPECT_EQ(tu::remap_tris(tris, remap, true, true), (std::vector<Tri>{{0, 2, 1}, {1, 3, 2}}));
  // Each bucket has its own dedup set.
  const std::vector<std::vector<Tri>> buckets = {{{0, 1, 2}, {2, 1, 0}}, {{1, 2, 0}}, {}};
  EXPECT_EQ(tu::remap_tris_many(buckets, remap, true, false),
            (std::vector<std::vector<Tri>>{{{0, 1, 2}}, {{1, 2, 0}}, {}}));
  // Remap values are taken as given, however large.
  const std::vector<std::size_t> big = {SIZE_MAX, SIZE_MAX - 1, 7};
  EXPECT_EQ(tu::remap_tris(std::vector<Tri>{{0, 1, 2}, {2, 0, 1}}, big, true, false),
            (std::vector<Tri>{{SIZE_MAX, SIZE_MAX - 1, 7}}));
}

TEST(RemapTest, IndexPastTheRemapIsAnInternalFailure) {
  const std::vector<std::size_t> remap = {0, 1, 2};
  EXPECT_THROW(tu::remap_tris(std::vector<Tri>{{0, 1, 3}}, remap, false, false), tarnwick::InternalFailure);
  EXPECT_THROW(tu::remap_tris_many(std::vector<std::vector<Tri>>{{}, {{SIZE_MAX, 0, 1}}}, remap, true, false),
               tarnwick::InternalFailure);
  const std::vector<Point3> v = on_x({0, 1, 2});
  EXPECT_THROW(tu::merge_vertices(v, std::vector<Tri>{{0, 1, 3}}, std::nullopt), tarnwick::InternalFailure);
  EXPECT_THROW(tu::merge_vertices({}, std::vector<Tri>{{0, 0, 0}}, std::nullopt), tarnwick::InternalFailure);
}

TEST(RemapTest, MergeVerticesKeepsRepeatsDropsDegenerates) {
  const std::vector<Point3> v = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 0, 0}};
  const auto [nv, nt] = tu::merge_vertices(v, std::vector<Tri>{{0, 1, 2}, {0, 3, 2}, {1, 3, 2}}, std::nullopt);
  EXPECT_EQ(nv.size(), 3u);
  EXPECT_EQ(nt, (std::vector<Tri>{{0, 1, 2}, {0, 1, 2}}));
}
