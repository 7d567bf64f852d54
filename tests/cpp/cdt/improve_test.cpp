#include "cdt/improve.hpp"
#include "cdt/improve_reference.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <numbers>
#include <numeric>
#include <optional>
#include <set>
#include <random>
#include <string>

#include "base/fail.hpp"
#include "cdt/improve_shared.hpp"
#include "cdt/types.hpp"

namespace {

using tarnwick::cdt::types::CDTOutput;
using tarnwick::cdt::types::Point;
using tarnwick::cdt::types::Triangle;
namespace improve = tarnwick::cdt::improve;
using tarnwick::size_field::SizeField;

const double NaN = std::numeric_limits<double>::quiet_NaN();

// A field with one node: every look-up returns exactly the node's values.
SizeField constant_field(double h, double e = 1.0, double f = 0.0, double g = 1.0) {
  SizeField s;
  s.nu = s.nv = 1;
  s.u_min = -100;
  s.u_max = 100;
  s.v_min = -100;
  s.v_max = 100;
  s.target_h = {h};
  s.metric_e = {e};
  s.metric_f = {f};
  s.metric_g = {g};
  return s;
}

CDTOutput mesh(std::vector<Point> v, std::vector<Triangle> t, std::size_t nb) {
  CDTOutput o;
  o.vertices = std::move(v);
  o.triangles = std::move(t);
  o.num_boundary = nb;
  return o;
}

void expect_all_ccw(const CDTOutput& o) {
  for (const Triangle& t : o.triangles)
    EXPECT_GT(tarnwick::cdt::types::orient(o.vertices[t[0]], o.vertices[t[1]], o.vertices[t[2]]), 0.0);
}

// The smallest angle of a triangle, in degrees.
double smallest_angle_deg(const Point& a, const Point& b, const Point& c) {
  auto angle = [](const Point& x, const Point& p, const Point& q) {
    const double ux = p[0] - x[0], uy = p[1] - x[1], vx = q[0] - x[0], vy = q[1] - x[1];
    return std::atan2(std::fabs(ux * vy - uy * vx), ux * vx + uy * vy) * 180.0 / std::numbers::pi;
  };
  return std::min({angle(a, b, c), angle(b, c, a), angle(c, a, b)});
}

// No triangle of `o` that `before` does not hold has an angle below 1e-3
// degrees.
void expect_no_flat_triangle(const CDTOutput& o, const CDTOutput* before = nullptr) {
  std::set<std::array<std::size_t, 3>> old;
  if (before != nullptr)
    for (Triangle t : before->triangles) {
      std::sort(t.begin(), t.end());
      old.insert(t);
    }
  for (const Triangle& t : o.triangles) {
    Triangle k = t;
    std::sort(k.begin(), k.end());
    if (old.count(k)) continue;
    EXPECT_GE(smallest_angle_deg(o.vertices[t[0]], o.vertices[t[1]], o.vertices[t[2]]), 1e-3)
        << t[0] << " " << t[1] << " " << t[2];
  }
}

TEST(TriangleQuality, Table) {
  const double h = std::sqrt(3.0) / 2.0;
  const SizeField identity = constant_field(1.0);
  const SizeField stretched = constant_field(1.0, 4.0, 0.0, 1.0);  // u lengths doubled
  struct Case {
    const char* name;
    const SizeField* field;
    Point a, b, c;
    double expected;
    double tol;
  };
  const Case cases[] = {
      {"equilateral", nullptr, {0, 0}, {1, 0}, {0.5, h}, 1.0, 1e-15},
      {"collinear", nullptr, {0, 0}, {1, 1}, {2, 2}, 0.0, 0.0},
      {"tiny below 1e-30", nullptr, {0, 0}, {1e-16, 0}, {0, 1e-16}, 0.0, 0.0},
      {"right isoceles", nullptr, {0, 0}, {1, 0}, {0, 1}, 6.928203230275509 * 0.5 / 4.0, 1e-15},
      // Halving u under a metric that doubles u lengths gives back the
      // equilateral triangle.
      {"stretched equilateral", &stretched, {0, 0}, {0.5, 0}, {0.25, h}, 1.0, 1e-15},
      {"nan corner", nullptr, {0, 0}, {1, 0}, {NaN, 1}, NaN, 0.0},
  };
  for (const Case& c : cases) {
    const double q = improve::triangle_quality_metric(c.field, c.a, c.b, c.c);
    if (std::isnan(c.expected))
      EXPECT_TRUE(std::isnan(q)) << c.name;
    else
      EXPECT_NEAR(q, c.expected, c.tol) << c.name;
  }
  // With the identity metric the metric quality is the Euclidean one, also
  // for any order of the corners.
  const Point a{0.1, 0.2}, b{1.3, -0.4}, c{0.7, 0.9};
  EXPECT_EQ(improve::triangle_quality_metric(&identity, a, b, c),
            improve::triangle_quality_metric(nullptr, a, b, c));
  EXPECT_NEAR(improve::triangle_quality_metric(nullptr, c, a, b),
              improve::triangle_quality_metric(nullptr, a, b, c), 1e-15);
}

// A rhombus split along its long diagonal (0, 1): vertex 2 above, 3 below.
// `first_runs_forward` puts the triangle that runs 0 -> 1 first.
CDTOutput rhombus(bool first_runs_forward, std::size_t nb, double half_height = 1.0) {
  std::vector<Point> v{{-2, 0}, {2, 0}, {0, half_height}, {0, -half_height}};
  std::vector<Triangle> t;
  if (first_runs_forward)
    t = {{0, 1, 2}, {1, 0, 3}};
  else
    t = {{1, 0, 3}, {0, 1, 2}};
  return mesh(v, t, nb);
}

TEST(SwapEdges, FlipRulesTable) {
  struct Case {
    const char* name;
    bool first_runs_forward;
    std::size_t nb;
    bool seam_on_0;
    bool flips;
  };
  const Case cases[] = {
      {"first triangle runs b->a: flipped", false, 0, false, true},
      {"first triangle runs a->b: never flipped", true, 0, false, false},
      {"both opposite vertices are wire vertices", false, 4, false, false},
      {"one opposite vertex is a wire vertex", false, 3, false, true},
      {"edge along a side of the seam box", false, 0, true, false},
  };
  for (const Case& c : cases) {
    CDTOutput o = rhombus(c.first_runs_forward, c.nb);
    const auto before = o.triangles;
    improve::SeamSet seam;
    if (c.seam_on_0) seam = {{0, 1}, {1, 1}};
    improve::swap_edges(o, nullptr, &seam);
    EXPECT_EQ(o.triangles != before, c.flips) << c.name;
    if (c.flips) {
      // (c, d, a) into the first triangle's slot, (d, c, b) into the second's.
      EXPECT_EQ(o.triangles[0], (Triangle{3, 2, 0})) << c.name;
      EXPECT_EQ(o.triangles[1], (Triangle{2, 3, 1})) << c.name;
    }
    expect_all_ccw(o);
  }
  // An empty seam set excludes nothing; an empty mesh stays empty.
  CDTOutput o = rhombus(false, 0);
  improve::SeamSet empty;
  improve::swap_edges(o, nullptr, &empty);
  EXPECT_EQ(o.triangles[0], (Triangle{3, 2, 0}));
  CDTOutput none = mesh({{0, 0}}, {}, 1);
  improve::swap_edges(none, nullptr, nullptr);
  improve::swap_for_valence(none, nullptr);
  EXPECT_TRUE(none.triangles.empty());
}

// Ratio of the new minimum quality to the old one for the rhombus of the
// given half height (flip of the horizontal diagonal).
double flip_gain(double hh) {
  const Point a{-2, 0}, b{2, 0}, c{0, -hh}, d{0, hh};
  const double old_q = std::min(improve::triangle_quality_metric(nullptr, a, b, c),
                                improve::triangle_quality_metric(nullptr, a, b, d));
  const double new_q = std::min(improve::triangle_quality_metric(nullptr, c, d, a),
                                improve::triangle_quality_metric(nullptr, d, c, b));
  return new_q / old_q;
}

TEST(SwapEdges, FlipsOnlyAboveOnePercentGain) {
  // The gain falls as the rhombus fattens; find heights just either side of
  // a 1 % gain by bisection.
  double lo = 1.0, hi = 3.0;  // gain(lo) > 1.01 > gain(hi)
  ASSERT_GT(flip_gain(lo), 1.01);
  ASSERT_LT(flip_gain(hi), 1.01);
  for (int i = 0; i < 200 && std::nextafter(lo, hi) != hi; ++i) {
    const double mid = 0.5 * (lo + hi);
    (flip_gain(mid) > 1.01 ? lo : hi) = mid;
  }
  struct Case {
    double hh;
    bool flips;
  };
  for (const Case& c : {Case{lo, true}, Case{hi, false}, Case{1.0, true}, Case{2.0, false}}) {
    CDTOutput o = rhombus(false, 0, c.hh);
    const auto before = o.triangles;
    improve::swap_edges(o, nullptr, nullptr);
    EXPECT_EQ(o.triangles != before, c.flips) << "half height " << c.hh;
  }
}

// At the 1 % threshold, to the last bit, the pass decides as the edge-map
// form does, over quadrilaterals of many shapes, sizes and places: the far
// corner of the upper triangle is moved up its vertical line to the pair of
// adjacent heights where the edge-map form starts to refuse the flip.
TEST(SwapEdges, ThresholdSameAsWithEdgeMap) {
  struct Case {
    double scale, offset;
    double cu, cv;  // the lower corner
    double du;      // the upper corner's line
  };
  const Case cases[] = {
      {1.0, 0.0, 0.0, -1.0, 0.0},     {1.0, 0.0, 0.7, -0.4, -0.9},  {1e-12, 0.0, -1.1, -0.8, 0.3},
      {1e12, 0.0, 0.2, -1.7, 1.2},    {1.0, 1e6, 0.4, -0.9, -0.2},  {1e-3, 12345.678, -0.6, -1.3, 0.8},
      {1.0, 0.0, 0.1, -0.05, 0.0},    {1.0, 0.0, 1.9, -0.3, -1.5},  {3e-7, -2e-3, 0.0, -2.5, 0.4},
      {1e100, 0.0, -0.3, -1.0, 0.5},  {1e-100, 0.0, 0.5, -0.7, -0.5},
  };
  int thresholds = 0;
  for (const Case& k : cases) {
    auto quad = [&](double dv) {
      const double s = k.scale, o = k.offset;
      return mesh({{o - 2 * s, o}, {o + 2 * s, o}, {o + k.du * s, o + dv * s}, {o + k.cu * s, o + k.cv * s}},
                  {{1, 0, 3}, {0, 1, 2}}, 0);
    };
    auto flips = [&](double dv, bool mapped) {
      CDTOutput o = quad(dv);
      const auto before = o.triangles;
      if (mapped)
        improve::with_edge_map::swap_edges(o, nullptr, nullptr);
      else
        improve::swap_edges(o, nullptr, nullptr);
      return o.triangles != before;
    };
    // A flat upper triangle gains by the flip, a tall one does not.
    double lo = 0.02, hi = 20.0;
    if (!flips(lo, true) || flips(hi, true)) continue;
    for (int i = 0; i < 200 && std::nextafter(lo, hi) != hi; ++i) {
      const double mid = 0.5 * (lo + hi);
      (flips(mid, true) ? lo : hi) = mid;
    }
    ++thresholds;
    for (const double dv : {lo, hi, std::nextafter(lo, 0.0), std::nextafter(hi, 30.0)})
      EXPECT_EQ(flips(dv, false), flips(dv, true)) << "scale " << k.scale << ", height " << dv;
    EXPECT_TRUE(flips(lo, false)) << "scale " << k.scale;
    EXPECT_FALSE(flips(hi, false)) << "scale " << k.scale;
  }
  EXPECT_GE(thresholds, 8);
}

TEST(SwapForValence, TargetsTable) {
  struct Case {
    const char* name;
    bool first_runs_forward;
    std::size_t nb;
    bool flips;
  };
  const Case cases[] = {
      // Valences 2, 2, 1, 1 against 6: sums 82 before and after.
      {"equal sums do not flip", false, 0, false},
      // 0 and 1 are wire vertices (ideal 4): 58 before, 50 after.
      {"wire vertices count as ideal at 4", false, 2, true},
      {"first triangle runs a->b", true, 2, false},
      {"both opposite vertices are wire", false, 4, false},
  };
  for (const Case& c : cases) {
    CDTOutput o = rhombus(c.first_runs_forward, c.nb);
    const auto before = o.triangles;
    improve::swap_for_valence(o, nullptr);
    EXPECT_EQ(o.triangles != before, c.flips) << c.name;
    expect_all_ccw(o);
  }
}

// A quality flip that swaps in a longer diagonal: (−2, 0)–(2, 0), 4 long, out,
// (−4, −2)–(0, 0.5), 4.72 long, in (the smaller quality rises from 0.283 to
// 0.301). Refused when that is longer than the target too.
TEST(SwapEdges, LengthGuardTable) {
  struct Case {
    const char* name;
    std::optional<double> target;
    bool flips;
  };
  const Case cases[] = {
      {"no target: no guard", std::nullopt, true},
      {"longer than both: refused", 4.6, false},
      {"longer, but within the target", 5.0, true},
  };
  for (const Case& c : cases) {
    for (const bool with_map : {false, true}) {
      CDTOutput o = mesh({{-2, 0}, {2, 0}, {0, 0.5}, {-4, -2}}, {{1, 0, 3}, {0, 1, 2}}, 0);
      const auto before = o.triangles;
      if (with_map)
        improve::with_edge_map::swap_edges(o, nullptr, nullptr, c.target);
      else
        improve::swap_edges(o, nullptr, nullptr, c.target);
      EXPECT_EQ(o.triangles != before, c.flips) << c.name << (with_map ? ", with the edge map" : "");
      expect_all_ccw(o);
    }
  }
}

// A valence flip that would swap in an edge longer than both the edge it
// takes away and the target is refused: next to a coarse wire it would leave
// an edge that no later split brings down. The rhombus's diagonals: the one
// taken away 4 long, the one swapped in 2 * half_height.
TEST(SwapForValence, LengthGuardTable) {
  struct Case {
    const char* name;
    double half_height;
    std::optional<double> target;
    std::optional<double> field_h;  // a field of this size (identity metric, or metric_e below)
    double metric_e;
    bool flips;
  };
  const Case cases[] = {
      {"no target: no guard", 3.0, std::nullopt, std::nullopt, 1.0, true},
      {"longer than both: refused", 3.0, 5.0, std::nullopt, 1.0, false},
      {"longer, but within the target", 3.0, 7.0, std::nullopt, 1.0, true},
      {"above the target, but shorter than the edge taken away", 1.5, 2.0, std::nullopt, 1.0, true},
      {"field: longer than both in its metric", 3.0, std::nullopt, 5.0, 1.0, false},
      {"field: within its size", 3.0, std::nullopt, 7.0, 1.0, true},
      // Metric lengths: the old diagonal 4 * 2 = 8 against the new one's 6.
      {"field: shorter than the edge taken away in the metric", 3.0, std::nullopt, 5.0, 4.0, true},
  };
  for (const Case& c : cases) {
    for (const bool with_map : {false, true}) {
      CDTOutput o = rhombus(false, 2, c.half_height);
      const auto before = o.triangles;
      const SizeField field = constant_field(c.field_h.value_or(1.0), c.metric_e);
      const SizeField* f = c.field_h ? &field : nullptr;
      if (with_map)
        improve::with_edge_map::swap_for_valence(o, nullptr, f, c.target);
      else
        improve::swap_for_valence(o, nullptr, f, c.target);
      EXPECT_EQ(o.triangles != before, c.flips) << c.name << (with_map ? ", with the edge map" : "");
      expect_all_ccw(o);
    }
  }
}

// A jittered grid of nx x ny cells, each cut along a random diagonal, with
// its vertices and triangles numbered at random and the corners of each
// triangle rotated at random (counter-clockwise). `overlap` extra triangles
// join the ends of a cell's other diagonal to a vertex two cells away, so
// that a flip can meet an edge already in use; `repeats` triangles are
// listed twice (edges used three and four times).
CDTOutput random_grid(std::mt19937_64& rng, int nx, int ny, int overlap, int repeats, double shake = 0.3) {
  std::uniform_real_distribution<double> jitter(-shake, shake);
  const int nv = (nx + 1) * (ny + 1);
  std::vector<std::size_t> id(nv);
  std::iota(id.begin(), id.end(), 0);
  std::shuffle(id.begin(), id.end(), rng);
  CDTOutput o;
  o.vertices.resize(nv);
  for (int j = 0; j <= ny; ++j)
    for (int i = 0; i <= nx; ++i) o.vertices[id[j * (nx + 1) + i]] = {i + jitter(rng), j + jitter(rng)};
  auto at = [&](int i, int j) { return id[j * (nx + 1) + i]; };
  auto add = [&](std::size_t a, std::size_t b, std::size_t c) {
    if (tarnwick::cdt::types::orient(o.vertices[a], o.vertices[b], o.vertices[c]) < 0) std::swap(b, c);
    Triangle t{a, b, c};
    std::rotate(t.begin(), t.begin() + rng() % 3, t.end());
    o.triangles.push_back(t);
  };
  for (int j = 0; j < ny; ++j)
    for (int i = 0; i < nx; ++i) {
      if (rng() % 2) {
        add(at(i, j), at(i + 1, j), at(i + 1, j + 1));
        add(at(i, j), at(i + 1, j + 1), at(i, j + 1));
      } else {
        add(at(i, j), at(i + 1, j), at(i, j + 1));
        add(at(i + 1, j), at(i + 1, j + 1), at(i, j + 1));
      }
    }
  for (int k = 0; k < overlap; ++k) {
    const int i = static_cast<int>(rng() % (nx - 2)), j = static_cast<int>(rng() % (ny - 2));
    add(at(i + 1, j), at(i, j + 1), at(i + 2, j + 2));
  }
  for (int k = 0; k < repeats; ++k) o.triangles.push_back(o.triangles[rng() % o.triangles.size()]);
  std::shuffle(o.triangles.begin(), o.triangles.end(), rng);
  o.num_boundary = rng() % (nv / 3);
  return o;
}

// The swap passes give exactly what they give with the edge map rebuilt for
// every pass: on plain meshes, on meshes whose flips run into edges already
// in use, and on meshes with edges used three or more times; with and
// without a size field and a seam set.
TEST(SwapPasses, SameAsRebuiltEdgeMap) {
  std::mt19937_64 rng(11);
  // A 3 x 3 field over the grids with an uneven metric.
  SizeField field = constant_field(1.0);
  field.nu = field.nv = 3;
  field.u_min = field.v_min = -1;
  field.u_max = field.v_max = 16;
  std::uniform_real_distribution<double> eg(0.5, 2.0), ff(-0.2, 0.2);
  field.target_h.assign(9, 1.0);
  field.metric_e.clear();
  field.metric_f.clear();
  field.metric_g.clear();
  for (int k = 0; k < 9; ++k) {
    field.metric_e.push_back(eg(rng));
    field.metric_f.push_back(ff(rng));
    field.metric_g.push_back(eg(rng));
  }
  int changed = 0;
  for (int seed = 0; seed < 300; ++seed) {
    const int kind = seed % 3;
    CDTOutput o = random_grid(rng, 4 + static_cast<int>(rng() % 12), 4 + static_cast<int>(rng() % 12),
                              kind == 1 ? 1 + static_cast<int>(rng() % 6) : 0, kind == 2 ? 1 : 0);
    improve::SeamSet seam;
    if (seed % 4 == 3)
      for (int s = 0; s < 5; ++s) seam.emplace(rng() % o.vertices.size(), 1 << (rng() % 4));
    const SizeField* f = seed % 5 == 4 ? &field : nullptr;
    CDTOutput a = o, b = o;
    // Some with the length guard, at a target about the grid's spacing.
    const std::optional<double> target = seed % 3 == 1 ? std::optional<double>(1.1) : std::nullopt;
    improve::swap_edges(a, f, &seam, target);
    improve::with_edge_map::swap_edges(b, f, &seam, target);
    ASSERT_EQ(a.triangles, b.triangles) << "swap_edges, seed " << seed;
    improve::swap_for_valence(a, &seam, f, target);
    improve::with_edge_map::swap_for_valence(b, &seam, f, target);
    ASSERT_EQ(a.triangles, b.triangles) << "swap_for_valence, seed " << seed;
    changed += a.triangles != o.triangles;
  }
  EXPECT_GT(changed, 200);
}

// The same around vertices with many neighbours after them: wheels of two
// rings around vertex 0, whose spokes and chords give it and the inner ring
// from 6 to over 16 sides each toward larger vertices, the sizes at which
// the sides are sorted in different ways.
TEST(SwapPasses, SameAsRebuiltEdgeMapAroundManyNeighbours) {
  std::mt19937_64 rng(29);
  std::uniform_real_distribution<double> jitter(-0.25, 0.25);
  int changed = 0;
  for (int k = 3; k <= 22; ++k)
    for (int rep = 0; rep < 6; ++rep) {
      // 0 at the centre, 1..k the inner ring, k+1..2k the outer one.
      std::vector<Point> v{{jitter(rng), jitter(rng)}};
      for (int ring = 1; ring <= 2; ++ring)
        for (int i = 0; i < k; ++i) {
          const double a = 2.0 * M_PI * (i + 0.5 * (ring - 1) + 0.3 * jitter(rng)) / k;
          const double r = ring * (1.0 + jitter(rng));
          v.push_back({r * std::cos(a), r * std::sin(a)});
        }
      std::vector<Triangle> t;
      for (int i = 0; i < k; ++i) {
        const std::size_t a = 1 + i, b = 1 + (i + 1) % k, oa = 1 + k + i, ob = 1 + k + (i + 1) % k;
        t.push_back({0, a, b});
        t.push_back({a, oa, b});
        t.push_back({b, oa, ob});
      }
      CDTOutput o = mesh(v, t, rep % 2 == 0 ? 0 : 1 + static_cast<std::size_t>(k));
      // Jitter may fold a triangle; such wheels are skipped.
      bool ccw = true;
      for (const Triangle& x : o.triangles)
        ccw = ccw && tarnwick::cdt::types::orient(o.vertices[x[0]], o.vertices[x[1]], o.vertices[x[2]]) > 0.0;
      if (!ccw) continue;
      CDTOutput a = o, b = o;
      improve::swap_edges(a, nullptr, nullptr);
      improve::with_edge_map::swap_edges(b, nullptr, nullptr);
      ASSERT_EQ(a.triangles, b.triangles) << "swap_edges, k " << k << ", rep " << rep;
      improve::swap_for_valence(a, nullptr);
      improve::with_edge_map::swap_for_valence(b, nullptr);
      ASSERT_EQ(a.triangles, b.triangles) << "swap_for_valence, k " << k << ", rep " << rep;
      changed += a.triangles != o.triangles;
    }
  EXPECT_GT(changed, 40);
}

// Splitting gives exactly what it gives with an edge map, on the same kinds
// of meshes (repeated triangles make edges lose every triangle at once while
// queued), with some sides as wire edges.
TEST(SplitLongEdges, SameAsWithEdgeMap) {
  std::mt19937_64 rng(5);
  const SizeField field = constant_field(0.5, 1.5, 0.3, 0.8);
  std::size_t splits = 0;
  for (int seed = 0; seed < 150; ++seed) {
    const int kind = seed % 3;
    CDTOutput o = random_grid(rng, 3 + static_cast<int>(rng() % 8), 3 + static_cast<int>(rng() % 8),
                              kind == 1 ? 1 + static_cast<int>(rng() % 4) : 0, kind == 2 ? 2 : 0);
    for (const Triangle& t : o.triangles)
      if (rng() % 8 == 0) o.wire_edges.push_back(tarnwick::edge_key(t[0], t[1]));
    std::sort(o.wire_edges.begin(), o.wire_edges.end());
    o.wire_edges.erase(std::unique(o.wire_edges.begin(), o.wire_edges.end()), o.wire_edges.end());
    // Some wire edges handed in twice: they come back once, whether or not
    // anything is split.
    if (seed % 7 >= 5) {
      for (std::size_t k = 0, n = o.wire_edges.size(); k < n; k += 3) o.wire_edges.push_back(o.wire_edges[k]);
      std::sort(o.wire_edges.begin(), o.wire_edges.end());
    }
    // Wire edges handed in out of order come back sorted once anything is
    // split, whether or not a wire edge was.
    if (seed % 2 == 1) std::reverse(o.wire_edges.begin(), o.wire_edges.end());
    improve::SeamSet seam;
    if (seed % 4 == 3)
      for (int s = 0; s < 3; ++s) seam.emplace(rng() % o.vertices.size(), 1 << (rng() % 4));
    const SizeField* f = seed % 5 == 4 ? &field : nullptr;
    // Now and then a target no edge exceeds: nothing is split.
    const double target = seed % 11 == 10 ? 100.0 : 0.3 + 0.1 * static_cast<double>(rng() % 5);
    CDTOutput a = o, b = o;
    improve::split_long_edges(a, f, target, &seam);
    improve::with_edge_map::split_long_edges(b, f, target, &seam);
    ASSERT_EQ(a.vertices, b.vertices) << "seed " << seed;
    ASSERT_EQ(a.triangles, b.triangles) << "seed " << seed;
    ASSERT_EQ(a.wire_edges, b.wire_edges) << "seed " << seed;
    splits += a.vertices.size() - o.vertices.size();
  }
  EXPECT_GT(splits, 1000u);
}

// The four passes run as one give what the passes run one by one with an
// edge map give.
TEST(ImprovePasses, AllInOneSameAsOneByOne) {
  std::mt19937_64 rng(23);
  const SizeField field = constant_field(0.6, 1.2, -0.1, 0.9);
  for (int seed = 0; seed < 120; ++seed) {
    const int kind = seed % 3;
    CDTOutput o = random_grid(rng, 3 + static_cast<int>(rng() % 10), 3 + static_cast<int>(rng() % 10),
                              kind == 1 ? 1 + static_cast<int>(rng() % 4) : 0, kind == 2 ? 1 : 0);
    const SizeField* f = seed % 4 == 1 ? &field : nullptr;
    improve::SeamSet seam;
    if (f != nullptr)
      for (int s = 0; s < 3; ++s) seam.emplace(rng() % o.vertices.size(), 1 << (rng() % 4));
    const std::optional<double> target =
        seed % 4 == 2 ? std::nullopt : std::optional<double>(0.4 + 0.1 * static_cast<double>(rng() % 6));
    CDTOutput a = o, b = o;
    improve::improve_all(a, f, target, f != nullptr ? &seam : nullptr);
    improve::with_edge_map::swap_edges(b, f, f != nullptr ? &seam : nullptr, target);
    improve::with_edge_map::swap_for_valence(b, f != nullptr ? &seam : nullptr, f, target);
    if (f != nullptr || target) {
      improve::with_edge_map::split_long_edges(b, f, target, f != nullptr ? &seam : nullptr);
      improve::collapse_short_edges(b, f, target);
    }
    ASSERT_EQ(a.vertices, b.vertices) << "seed " << seed;
    ASSERT_EQ(a.triangles, b.triangles) << "seed " << seed;
    ASSERT_EQ(a.wire_edges, b.wire_edges) << "seed " << seed;
  }
}

// Collapses o with both forms, which must agree; the number of triangles
// the merges removed.
std::size_t collapsed_alike(const CDTOutput& o, const SizeField* f, double target, std::uint64_t seed) {
  CDTOutput a = o, b = o;
  improve::collapse_short_edges(a, f, target);
  improve::with_edge_map::collapse_short_edges(b, f, target);
  EXPECT_EQ(a.triangles, b.triangles) << "seed " << seed;
  return o.triangles.size() - a.triangles.size();
}

// Collapsing gives what it gives with its candidates taken through a set of
// seen edges, also where many edges are equally long (an unshaken grid).
TEST(CollapseShortEdges, SameAsWithEdgeSet) {
  std::mt19937_64 rng(31);
  const SizeField field = constant_field(1.8, 0.9, 0.05, 1.1);
  std::size_t merged = 0;
  for (int seed = 0; seed < 60; ++seed) {
    const double shake = seed % 3 == 0 ? 0.0 : 0.2;
    CDTOutput o = random_grid(rng, 12 + static_cast<int>(rng() % 14), 12 + static_cast<int>(rng() % 14), 0, 0, shake);
    o.num_boundary = rng() % 8;
    const SizeField* f = seed % 4 == 1 ? &field : nullptr;
    const double target = 1.5 + 0.1 * static_cast<double>(rng() % 5);
    merged += collapsed_alike(o, f, target, seed);
  }
  EXPECT_GT(merged, 1000u);
}

// The same where equal lengths come in short runs: a grid whose columns and
// rows each have their own spacing, so the sides of one column or row are
// equally long and the runs are interleaved in triangle order.
TEST(CollapseShortEdges, SameAsWithEdgeSetShortRunsOfEqualLengths) {
  std::mt19937_64 rng(37);
  std::uniform_real_distribution<double> spacing(0.5, 1.5);
  std::size_t merged = 0;
  for (int seed = 0; seed < 200; ++seed) {
    const int nx = 2 + static_cast<int>(rng() % 6), ny = 2 + static_cast<int>(rng() % 6);
    CDTOutput o = random_grid(rng, nx, ny, 0, 0, 0.0);
    std::vector<double> xs{0.0}, ys{0.0};
    for (int i = 0; i < nx; ++i) xs.push_back(xs.back() + spacing(rng));
    for (int j = 0; j < ny; ++j) ys.push_back(ys.back() + spacing(rng));
    for (Point& v : o.vertices) v = {xs[static_cast<std::size_t>(v[0])], ys[static_cast<std::size_t>(v[1])]};
    o.num_boundary = rng() % 3;
    const double target = 1.6 + 0.2 * static_cast<double>(rng() % 4);
    merged += collapsed_alike(o, nullptr, target, seed);
  }
  EXPECT_GT(merged, 500u);
}

// The same where few vertices may go, so that a sweep merges little and
// the next one takes its candidates from the last ones and the edges
// around the kept vertices; on an unshaken grid these meet equally long
// ones, which must keep the order of their first sides. The listed seeds
// give grids where that order decides a merge; the others, shaken or not,
// with and without a field, run through the same paths at random.
TEST(CollapseShortEdges, SameAsWithEdgeSetFewMergesPerSweep) {
  const SizeField field = constant_field(1.8, 0.9, 0.05, 1.1);
  std::size_t merged = 0;
  auto check = [&](std::uint64_t seed, bool shaken, const SizeField* f) {
    std::mt19937_64 rng(seed);
    const int nx = 4 + static_cast<int>(rng() % 12), ny = 4 + static_cast<int>(rng() % 12);
    CDTOutput o = random_grid(rng, nx, ny, 0, 0, shaken ? 0.1 : 0.0);
    o.num_boundary = o.vertices.size() * (rng() % 10) / 10;
    const double target = 1.45 + 0.05 * static_cast<double>(rng() % 16);
    merged += collapsed_alike(o, f, target, seed);
  };
  for (std::uint64_t seed : {8110, 21332, 22967, 38530}) check(seed, false, nullptr);
  for (std::uint64_t seed = 0; seed < 200; ++seed) check(seed, seed % 3 == 0, seed % 4 == 1 ? &field : nullptr);
  EXPECT_GT(merged, 1000u);
}

// Two triangles on the edge (0, 1) of the given length.
CDTOutput kite(double len) {
  return mesh({{0, 0}, {len, 0}, {len / 2, 0.5}, {len / 2, -0.5}}, {{0, 1, 2}, {1, 0, 3}}, 0);
}

TEST(SplitLongEdges, RatioAndChildrenTable) {
  struct Case {
    const char* name;
    double len, target;
    bool seam;
    std::size_t splits;
  };
  const double above = std::nextafter(1.4, 2.0);
  const Case cases[] = {
      {"ratio exactly 1.4", 1.4, 1.0, false, 0},
      {"ratio just above 1.4", above, 1.0, false, 1},
      {"edge along a side of the seam box", 3.0, 1.0, true, 0},
  };
  for (const Case& c : cases) {
    CDTOutput o = kite(c.len);
    improve::SeamSet seam;
    if (c.seam) seam = {{0, 4}, {1, 4}};
    improve::split_long_edges(o, nullptr, c.target, &seam);
    EXPECT_EQ(o.vertices.size(), 4 + c.splits) << c.name;
    EXPECT_EQ(o.triangles.size(), 2 + 2 * c.splits) << c.name;
    expect_all_ccw(o);
  }
  // One split: the midpoint is appended, each parent is replaced by two
  // children wound like it, appended in order.
  CDTOutput o = kite(above);
  improve::split_long_edges(o, nullptr, 1.0, nullptr);
  ASSERT_EQ(o.vertices.size(), 5u);
  EXPECT_EQ(o.vertices[4], (Point{above / 2, 0}));
  const std::vector<Triangle> expected{{0, 4, 2}, {4, 1, 2}, {0, 3, 4}, {4, 3, 1}};
  EXPECT_EQ(o.triangles, expected);
  // No size field and no target: nothing to measure against.
  CDTOutput n = kite(10.0);
  improve::split_long_edges(n, nullptr, std::nullopt, nullptr);
  EXPECT_EQ(n.triangles.size(), 2u);
}

TEST(SplitLongEdges, EdgeOfOneTriangleIsNeverSplit) {
  CDTOutput o = mesh({{0, 0}, {10, 0}, {5, 1}}, {{0, 1, 2}}, 0);
  improve::split_long_edges(o, nullptr, 0.1, nullptr);
  EXPECT_EQ(o.vertices.size(), 3u);
  EXPECT_EQ(o.triangles.size(), 1u);
}

TEST(SplitLongEdges, WireEdgeFarAboveTargetEnds) {
  // A 3 x 1 rectangle in two triangles: its sides are wire edges used by one
  // triangle. Above 2.8 times the target (0.3, 0.05: the long sides), the
  // triangle on such a side keeps one of its other sides above 1.4 times
  // however often they are split; splitting the diagonal would only push new
  // vertices towards the long sides, halving their distance each time, so it
  // is not split. Below (1.2: sides 2.5 and 0.83 times, the diagonal 2.6
  // times) the splits settle as usual.
  struct Case {
    double target;
    std::size_t vertices;
  };
  for (const Case c : {Case{0.3, 4}, Case{0.05, 4}, Case{1.2, 5}}) {
    SCOPED_TRACE(c.target);
    CDTOutput o = mesh({{0, 0}, {3, 0}, {3, 1}, {0, 1}}, {{0, 1, 2}, {0, 2, 3}}, 4);
    improve::split_long_edges(o, nullptr, c.target, nullptr);
    EXPECT_EQ(o.vertices.size(), c.vertices);
    expect_all_ccw(o);
    double area = 0;
    for (const Triangle& t : o.triangles)
      area += tarnwick::cdt::types::orient(o.vertices[t[0]], o.vertices[t[1]], o.vertices[t[2]]);
    EXPECT_NEAR(area, 6.0, 1e-9);
  }
  // A split whose midpoint would fall within rounding distance (1e-9 of the
  // wires' extent, here 2e-9) of a side of its triangles is not made: the
  // edge from the apex (0.3, 2e-9) of a sliver on the wire side (0, 0)-(2, 0)
  // to (2, 0) would get its midpoint 1e-9 above that side. The other long
  // edge, to (1, 1), is split.
  {
    CDTOutput o = mesh({{0, 0}, {2, 0}, {1, 1}, {0.3, 2e-9}}, {{0, 1, 3}, {0, 3, 2}, {3, 1, 2}}, 3);
    improve::split_long_edges(o, nullptr, 0.75, nullptr);
    EXPECT_GT(o.vertices.size(), 4u);
    for (std::size_t v = 4; v < o.vertices.size(); ++v) EXPECT_GE(o.vertices[v][1], 2e-9) << v;
    expect_all_ccw(o);
  }
  // A zero target size makes every ratio infinite.
  CDTOutput o = kite(1.0);
  const SizeField zero = constant_field(0.0);
  improve::split_long_edges(o, &zero, std::nullopt, nullptr);
  EXPECT_LE(o.vertices.size(), 4 + improve::MAX_EDGE_SPLITS);
  expect_all_ccw(o);
}

// A fan from the centre of the unit square to its sides, each cut into k.
CDTOutput square_fan(int k) {
  std::vector<Point> v;
  for (int side = 0; side < 4; ++side)
    for (int i = 0; i < k; ++i) {
      const double s = static_cast<double>(i) / k;
      const Point p[4] = {{s, 0}, {1, s}, {1 - s, 1}, {0, 1 - s}};
      v.push_back(p[side]);
    }
  const std::size_t n = v.size();
  v.push_back({0.5, 0.5});
  std::vector<Triangle> t;
  for (std::size_t i = 0; i < n; ++i) t.push_back({n, i, (i + 1) % n});
  return mesh(v, t, n);
}

// With a finite target the splits go on until no edge between two
// triangles is longer than 1.4 times it, however many that takes (here far
// more than MAX_EDGE_SPLITS); both forms agree.
TEST(SplitLongEdges, FineTargetRunsUntilNoEdgeIsTooLong) {
  const double target = 1.0 / 80;
  const CDTOutput o = square_fan(64);
  CDTOutput a = o, b = o;
  improve::split_long_edges(a, nullptr, target, nullptr);
  EXPECT_GT(a.vertices.size(), o.vertices.size() + improve::MAX_EDGE_SPLITS);
  std::map<tarnwick::EdgeKey, int> uses;
  for (const Triangle& t : a.triangles)
    for (int i = 0; i < 3; ++i) ++uses[tarnwick::edge_key(t[i], t[(i + 1) % 3])];
  for (const auto& [k, n] : uses) {
    if (n < 2) continue;
    ASSERT_LE(tarnwick::cdt::types::euclidean_length(a.vertices[k.first], a.vertices[k.second]), 1.4 * target)
        << k.first << " " << k.second;
  }
  expect_all_ccw(a);
  improve::with_edge_map::split_long_edges(b, nullptr, target, nullptr);
  EXPECT_EQ(a.vertices, b.vertices);
  EXPECT_EQ(a.triangles, b.triangles);
}

// Splitting that never settles stops after MAX_EDGE_SPLITS splits, in both
// forms: infinite ratios (a zero target size or target length; the grid's
// inner cells are split, the triangles on its sides stay as those sides
// are infinitely long), and sizes that fall to zero along the line v = 3.3,
// which no midpoint of this grid ever hits, so that every ratio is finite.
TEST(SplitLongEdges, EndlessSplittingStopsAfterMaxEdgeSplits) {
  const SizeField zero = constant_field(0.0);
  SizeField line;
  line.nu = 2;
  line.nv = 3;
  line.u_min = -1;
  line.u_max = 7;
  line.v_min = 0;
  line.v_max = 6.6;
  line.target_h = {1, 1, 0, 0, 1, 1};
  line.metric_e = line.metric_g = std::vector<double>(6, 1.0);
  line.metric_f = std::vector<double>(6, 0.0);
  struct Case {
    const char* name;
    const SizeField* field;
    std::optional<double> target;
  };
  const Case cases[] = {{"zero size", &zero, std::nullopt},
                        {"zero target length", nullptr, 0.0},
                        {"size falling to zero along a line", &line, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(3);
    const CDTOutput o = random_grid(rng, 6, 6, 0, 0, 0.0);
    CDTOutput a = o, b = o;
    improve::split_long_edges(a, c.field, c.target, nullptr);
    EXPECT_EQ(a.vertices.size(), o.vertices.size() + improve::MAX_EDGE_SPLITS);
    expect_all_ccw(a);
    improve::with_edge_map::split_long_edges(b, c.field, c.target, nullptr);
    EXPECT_EQ(a.triangles, b.triangles);
  }
}

// A shaken grid whose triangles overlap where its cells fold over:
// splitting closes in on points there and ends where a new vertex would
// come within rounding distance of a side, or a child would get an angle
// below 1e-3 degrees. Without a rounding distance (no wire vertices to
// measure it by) only the angle ends it, still long before the
// MAX_EDGE_SPLITS splits that stop the pass there.
TEST(SplitLongEdges, WithoutRoundingDistanceStopsAfterMaxEdgeSplits) {
  std::mt19937_64 rng(0);
  rng.discard(2);
  CDTOutput o = random_grid(rng, 2, 4, 0, 0, 0.35);
  o.num_boundary = o.vertices.size();
  CDTOutput a = o;
  improve::split_long_edges(a, nullptr, 0.15, nullptr);
  EXPECT_LT(a.vertices.size(), o.vertices.size() + 5000);
  o.num_boundary = 0;
  CDTOutput b = o;
  improve::split_long_edges(b, nullptr, 0.15, nullptr);
  EXPECT_LT(b.vertices.size(), o.vertices.size() + 5000);
  expect_no_flat_triangle(b, &o);
}

// A target that asks for more triangles than MAX_SPLIT_TRIANGLES is refused
// before a split is made (nothing is allocated for it, the mesh is left as
// it is), by both ways through the pass; a zero target is left to the split
// guard instead.
TEST(SplitLongEdges, TargetPastTheTriangleLimitIsRefusedUpFront) {
  std::mt19937_64 rng(3);
  const CDTOutput o = random_grid(rng, 6, 6, 0, 0, 0.0);
  for (const bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "with edge map" : "by vertex lists");
    CDTOutput a = o;
    try {
      if (mapped)
        improve::with_edge_map::split_long_edges(a, nullptr, 1e-4, nullptr);
      else
        improve::split_long_edges(a, nullptr, 1e-4, nullptr);
      ADD_FAILURE() << "no refusal";
    } catch (const tarnwick::SizeCapExceeded& e) {
      EXPECT_STREQ(e.what(), "face meshing would grow past the limit of 20000000 triangles");
    }
    EXPECT_EQ(a.triangles, o.triangles);
    EXPECT_EQ(a.vertices.size(), o.vertices.size());
  }
  CDTOutput full = o;
  EXPECT_THROW(improve::improve_all(full, nullptr, 1e-4, nullptr), tarnwick::SizeCapExceeded);
}

TEST(SplitLongEdges, SplitWireEdgeStaysWire) {
  CDTOutput o = kite(3.0);
  o.wire_edges = {{0, 1}};
  improve::split_long_edges(o, nullptr, 2.0, nullptr);
  ASSERT_EQ(o.vertices.size(), 5u);
  const std::vector<tarnwick::EdgeKey> expected{{0, 4}, {1, 4}};
  EXPECT_EQ(o.wire_edges, expected);
}

// Interior vertices p = 4 and q = 5 joined by a short edge; q's other
// neighbours D = 0, E = 1, B = 2, A = 3 are wire vertices. The first
// directed pair met is (4, 5): q merges into p.
CDTOutput collapse_fixture(Point p, Point a, Point e = {1, 0}) {
  std::vector<Point> v{{0, -1}, e, {-0.5, 1}, a, p, {0, 0}};
  std::vector<Triangle> t{{4, 5, 3}, {5, 4, 0}, {5, 0, 1}, {5, 1, 2}, {5, 2, 3}};
  return mesh(v, t, 4);
}

TEST(CollapseShortEdges, RefusalTable) {
  const SizeField f12 = constant_field(12.0);
  const SizeField f20 = constant_field(20.0);
  struct Case {
    const char* name;
    CDTOutput mesh;
    const SizeField* field;
    std::optional<double> target;
    bool collapses;
  };
  auto with_extra = [](CDTOutput o, Triangle t) {
    o.triangles.push_back(t);
    return o;
  };
  auto with_wire = [](CDTOutput o, tarnwick::EdgeKey k) {
    o.wire_edges.push_back(k);
    return o;
  };
  std::vector<Case> cases;
  cases.push_back({"accepted", collapse_fixture({-1, 0}, {-0.9, 0.5}), nullptr, 2.0, true});
  cases.push_back({"would invert", collapse_fixture({-1, 0}, {-0.5, 0.2}), nullptr, 2.0, false});
  cases.push_back({"would be flat", collapse_fixture({-1, 0}, {-0.75, 0.5}), nullptr, 2.0, false});
  // (5, 2, 3), smallest angle 28 degrees, would become (4, 2, 3) with 7.
  cases.push_back({"would be a needle", collapse_fixture({-1, 0}, {-0.8, 0.56}), nullptr, 2.0, false});
  // With a field the angles are its metric's: here the same.
  cases.push_back({"needle with a field", collapse_fixture({-1, 0}, {-0.8, 0.56}), &f12, std::nullopt, false});
  // In a metric that stretches u 4:1, (5, 2, 3) with 12 degrees would
  // become (4, 2, 3) with 4, the sharpest around q; such a metric's angles
  // are not weighed.
  const SizeField stretched = constant_field(20.0, 16.0);
  cases.push_back({"needle in a stretched metric", collapse_fixture({-1, 0}, {-0.7, 0.7}), &stretched,
                   std::nullopt, true});
  cases.push_back({"would duplicate a triangle",
                   with_extra(collapse_fixture({-1, 0}, {-0.9, 0.5}), {4, 0, 1}), nullptr, 2.0,
                   false});
  // q's triangle (5, 0, 1) twice: both would become (4, 0, 1).
  cases.push_back({"moved triangles would coincide",
                   with_extra(collapse_fixture({-1, 0}, {-0.9, 0.5}), {5, 0, 1}), nullptr, 2.0,
                   false});
  cases.push_back(
      {"edge above 1.5 T", collapse_fixture({-1, 0}, {-0.9, 0.5}, {1.5, 0}), nullptr, 1.5, false});
  cases.push_back(
      {"edge below 1.5 T", collapse_fixture({-1, 0}, {-0.9, 0.5}, {1.5, 0}), nullptr, 2.0, true});
  cases.push_back({"no field, no target", collapse_fixture({-1, 0}, {-0.9, 0.5}), nullptr,
                   std::nullopt, false});
  cases.push_back({"area ratio 2.6", collapse_fixture({-3, 0}, {-2, 0.9}), &f12, std::nullopt, true});
  cases.push_back(
      {"area ratio above 3", collapse_fixture({-5, 0}, {-3, 0.9}), &f20, std::nullopt, false});
  cases.push_back(
      {"area not tested without a field", collapse_fixture({-5, 0}, {-3, 0.9}), nullptr, 8.0, true});
  {
    CDTOutput wire_p = collapse_fixture({-1, 0}, {-0.9, 0.5});
    wire_p.num_boundary = 5;
    cases.push_back({"wire endpoint", wire_p, nullptr, 2.0, false});
  }
  cases.push_back({"endpoint on a wire edge",
                   with_wire(collapse_fixture({-1, 0}, {-0.9, 0.5}), {0, 5}), nullptr, 2.0, false});
  for (Case& c : cases) {
    CDTOutput o = c.mesh;
    improve::collapse_short_edges(o, c.field, c.target);
    EXPECT_EQ(o.vertices, c.mesh.vertices) << c.name;
    if (c.collapses) {
      // R = the two triangles on (4, 5) go; 5 is replaced by 4 in the rest.
      std::vector<Triangle> expected{{4, 0, 1}, {4, 1, 2}, {4, 2, 3}};
      EXPECT_EQ(o.triangles, expected) << c.name;
      expect_all_ccw(o);
    } else {
      EXPECT_EQ(o.triangles, c.mesh.triangles) << c.name;
    }
  }
}

// Whether a merge that moves a triangle from its old corners to new ones
// makes it a needle (an angle below 10 degrees) or a sharper one than it
// was.
TEST(CollapseShortEdges, SharpensTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::array<Point, 3> was, now;
    bool sharpens;
  };
  const std::array<Point, 3> equilateral{Point{0, 0}, Point{1, 0}, Point{0.5, 0.8660254037844386}};
  const std::array<Point, 3> needle5{Point{0, 0}, Point{1, 0}, Point{0.5, 0.0437}};    // 5 degrees at the base
  const std::array<Point, 3> needle8{Point{0, 0}, Point{1, 0}, Point{0.5, 0.0703}};    // 8 degrees
  const std::array<Point, 3> blunt11{Point{0, 0}, Point{1, 0}, Point{0.5, 0.0972}};    // 11 degrees
  const Case cases[] = {
      {"stays blunt", equilateral, blunt11, false},
      {"becomes a needle", equilateral, needle8, true},
      {"a needle gets sharper", needle8, needle5, true},
      {"a needle gets blunter", needle5, needle8, false},
      {"a needle stays as sharp", needle8, needle8, false},
      {"a needle gets blunt", needle5, blunt11, false},
      {"NaN corner", equilateral, {Point{0, 0}, Point{1, 0}, Point{nan, 0.01}}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(improve::detail::sharpens(c.was[0], c.was[1], c.was[2], c.now[0], c.now[1], c.now[2]), c.sharpens)
        << c.name;
}

// The smallest angle's sine squared from the three side lengths (the
// triangle as a metric sees it) against the same from the corners, in any
// order of the sides; a needle keeps its digits, and sides that close no
// triangle give 0.
TEST(CollapseShortEdges, SmallestSineOfSidesTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto side = [](const Point& p, const Point& q) { return std::hypot(q[0] - p[0], q[1] - p[1]); };
  const std::array<Point, 3> triangles[] = {
      {Point{0, 0}, Point{1, 0}, Point{0.5, 0.8660254037844386}},
      {Point{0, 0}, Point{1, 0}, Point{0, 1}},
      {Point{0, 0}, Point{1, 0}, Point{0.5, 0.0437}},
      {Point{0, 0}, Point{3, 0}, Point{2.9, 0.2}},
  };
  for (const auto& t : triangles) {
    const double a = side(t[0], t[1]), b = side(t[1], t[2]), c = side(t[2], t[0]);
    const double expected = improve::detail::smallest_sine_squared(t[0], t[1], t[2]);
    for (const auto& [x, y, z] : {std::array{a, b, c}, std::array{b, c, a}, std::array{c, b, a}, std::array{a, c, b}})
      EXPECT_NEAR(improve::detail::smallest_sine_squared_of_sides(x, y, z), expected, 1e-14) << x << " " << y << " " << z;
  }
  struct Case {
    const char* name;
    double a, b, c, sine_squared;
  };
  const Case cases[] = {
      // Sides 1, 1 and 2·sin(θ/2) with θ = 1e-7: sin²θ = 1e-14 to 1e-14 of
      // itself; the plain form of Heron's formula keeps no digit of it.
      {"needle", 1.0, 1.0, 2.0 * std::sin(0.5e-7), std::pow(std::sin(1e-7), 2)},
      {"flat", 1.0, 2.0, 3.0, 0.0},
      {"sides that close nothing", 1.0, 2.0, 4.0, 0.0},
      {"a side of zero", 1.0, 1.0, 0.0, 0.0},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(improve::detail::smallest_sine_squared_of_sides(c.a, c.b, c.c), c.sine_squared, 1e-12 * c.sine_squared)
        << c.name;
  EXPECT_TRUE(std::isnan(improve::detail::smallest_sine_squared_of_sides(1.0, nan, 1.0)));
}

TEST(CollapseShortEdges, SameAsWithEdgeSetWithNanCorner) {
  // A corner of a moved triangle without a position: its orientation and
  // side lengths are NaN, and the merge is judged as the reference judges it.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const Point a : {Point{nan, 0.5}, Point{-0.9, nan}}) {
    CDTOutput o = collapse_fixture({-1, 0}, a);
    collapsed_alike(o, nullptr, 2.0, 0);
  }
}

TEST(CollapseShortEdges, LengthExactlyAtLimitIsNoCandidate) {
  // |pq| = 1; find T with 0.7·T == 1 exactly.
  double t = 1.0 / 0.7;
  while (0.7 * t > 1.0) t = std::nextafter(t, 0.0);
  while (0.7 * t < 1.0) t = std::nextafter(t, 2.0);
  ASSERT_EQ(0.7 * t, 1.0);
  CDTOutput at = collapse_fixture({-1, 0}, {-0.9, 0.5});
  improve::collapse_short_edges(at, nullptr, t);
  EXPECT_EQ(at.triangles.size(), 5u);
  CDTOutput above = collapse_fixture({-1, 0}, {-0.9, 0.5});
  improve::collapse_short_edges(above, nullptr, std::nextafter(t, 2.0));
  EXPECT_EQ(above.triangles.size(), 3u);
}

TEST(CollapseShortEdges, MergedVertexIsNeverUsedAgainInTheSweep) {
  // A strip of interior vertices 3..7 along v = 0, 0.1 apart, between wire
  // vertices above and below: collapses chain through survivors only.
  std::vector<Point> v{{-1, 1}, {-1, -1}, {1.5, 1}, {0, 0}, {0.1, 0}, {0.2, 0}, {0.3, 0}, {0.4, 0},
                       {1.5, -1}};
  std::vector<Triangle> t{{0, 1, 3}, {0, 3, 4}, {0, 4, 5}, {0, 5, 6}, {0, 6, 7}, {0, 7, 2},
                          {1, 4, 3}, {1, 5, 4}, {1, 6, 5}, {1, 7, 6}, {1, 8, 7}, {8, 2, 7}};
  CDTOutput o = mesh(v, t, 3);
  improve::collapse_short_edges(o, nullptr, 1.2);
  expect_all_ccw(o);
  std::vector<int> used(o.vertices.size(), 0);
  for (const Triangle& tr : o.triangles)
    for (std::size_t x : tr) used[x] = 1;
  // Sweep 1 merges 6 into 5 and 4 into 3 (then skips (4, 5) and (6, 7):
  // their merged vertex is gone); sweep 2 merges 5 into 3; merging the last
  // pair would stretch an edge to 2 beyond 1.5·T.
  EXPECT_EQ(used, (std::vector<int>{1, 1, 1, 1, 0, 0, 0, 1, 1}));
  double area = 0;
  for (const Triangle& tr : o.triangles)
    area += tarnwick::cdt::types::orient(o.vertices[tr[0]], o.vertices[tr[1]], o.vertices[tr[2]]);
  double before = 0;
  for (const Triangle& tr : t)
    before += tarnwick::cdt::types::orient(o.vertices[tr[0]], o.vertices[tr[1]], o.vertices[tr[2]]);
  EXPECT_NEAR(area, before, 1e-12);
}

TEST(ImprovePasses, IndexOutOfRangeIsInternalFailure) {
  CDTOutput o = mesh({{0, 0}, {1, 0}}, {{0, 1, 2}}, 0);
  EXPECT_THROW(improve::swap_edges(o, nullptr, nullptr), tarnwick::InternalFailure);
  EXPECT_THROW(improve::swap_for_valence(o, nullptr), tarnwick::InternalFailure);
  EXPECT_THROW(improve::split_long_edges(o, nullptr, 1.0, nullptr), tarnwick::InternalFailure);
  EXPECT_THROW(improve::collapse_short_edges(o, nullptr, 1.0), tarnwick::InternalFailure);
}

}  // namespace
