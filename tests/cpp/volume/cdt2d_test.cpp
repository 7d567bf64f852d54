// The 2-D flip mesh: construction, tie-broken orientation, single flips and
// logged edge recovery with its undo.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "base/cdt2/cdt.hpp"
#include "base/fail.hpp"
#include "volume/cdt2d.hpp"

namespace {

namespace c2 = tw::volume::cdt2d;
using c2::FlipLog;
using c2::Mesh;
using c2::NO_NEIGHBOUR;
using c2::Point2;
using Tri = std::array<std::size_t, 3>;

Mesh build(const std::vector<Point2>& pts, const std::vector<Tri>& tris) {
  auto m = Mesh::from_triangulation(pts, tris);
  EXPECT_TRUE(m.has_value());
  return m.value_or(Mesh{});
}

// Every triangle positive under the tie-broken orientation; every neighbour
// link mutual and across the same edge; no edge in more than two triangles.
std::string mesh_problem(const Mesh& m) {
  if (m.adj.size() != m.tris.size() || m.dead.size() != m.tris.size()) return "vector sizes differ";
  for (std::size_t t = 0; t < m.tris.size(); ++t) {
    const auto& w = m.tris[t];
    if (!(c2::orient2d_sos(m.pts, w[0], w[1], w[2]) > 0.0))
      return "triangle " + std::to_string(t) + " not counter-clockwise";
    for (std::size_t i = 0; i < 3; ++i) {
      const std::uint32_t x = w[(i + 1) % 3], y = w[(i + 2) % 3];
      const std::uint32_t n = m.adj[t][i];
      std::size_t holders = 0;
      for (std::size_t s = 0; s < m.tris.size(); ++s) {
        const auto& q = m.tris[s];
        const bool hx = std::find(q.begin(), q.end(), x) != q.end();
        const bool hy = std::find(q.begin(), q.end(), y) != q.end();
        holders += hx && hy;
      }
      if (holders > 2) return "edge held by more than two triangles";
      if (n == NO_NEIGHBOUR) {
        if (holders != 1) return "hull link on a shared edge of " + std::to_string(t);
        continue;
      }
      if (n >= m.tris.size()) return "neighbour out of range";
      const auto& q = m.tris[n];
      std::size_t back = 3;
      for (std::size_t j = 0; j < 3; ++j) {
        const std::uint32_t u = q[(j + 1) % 3], v = q[(j + 2) % 3];
        if ((u == x && v == y) || (u == y && v == x)) back = j;
      }
      if (back == 3) return "neighbour of " + std::to_string(t) + " lacks the edge";
      if (m.adj[n][back] != t) return "link of " + std::to_string(t) + " not mutual";
    }
  }
  return "";
}

bool same_pair(std::array<std::uint32_t, 2> x, std::uint32_t a, std::uint32_t b) {
  return (x[0] == a && x[1] == b) || (x[0] == b && x[1] == a);
}

// Flips, in a copy of `start`, each record's removed edge; true when every
// flip creates the recorded edge.
bool replay(Mesh& m, const std::vector<FlipLog>& log) {
  for (const FlipLog& rec : log) {
    bool done = false;
    for (std::size_t t = 0; t < m.tris.size() && !done; ++t)
      for (std::size_t i = 0; i < 3 && !done; ++i) {
        const auto& w = m.tris[t];
        if (!same_pair({w[(i + 1) % 3], w[(i + 2) % 3]}, rec.removed[0], rec.removed[1])) continue;
        const auto got = c2::flip(m, t, i);
        if (!got || !same_pair(got->created, rec.created[0], rec.created[1])) return false;
        done = true;
      }
    if (!done) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------

TEST(Cdt2dOrient, NeverZeroAndAlternatesWithPermutationParity) {
  struct Case {
    const char* what;
    std::vector<Point2> pts;
  };
  const std::vector<Case> cases = {
      {"general", {{0, 0}, {1, 0}, {0, 1}}},
      {"collinear", {{0, 0}, {1, 1}, {2, 2}}},
      {"collinear, middle first", {{1, 1}, {0, 0}, {2, 2}}},
      {"vertical line", {{0, 0}, {0, 3}, {0, 1}}},
      {"horizontal line", {{5, 2}, {1, 2}, {3, 2}}},
      {"two equal points", {{1, 1}, {1, 1}, {2, 5}}},
      {"all equal", {{1, 1}, {1, 1}, {1, 1}}},
  };
  const std::array<std::array<std::uint32_t, 3>, 6> perms = {
      {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}, {1, 0, 2}, {0, 2, 1}, {2, 1, 0}}};
  for (const Case& c : cases) {
    const double base = c2::orient2d_sos(c.pts, 0, 1, 2);
    ASSERT_NE(base, 0.0) << c.what;
    for (std::size_t k = 0; k < perms.size(); ++k) {
      const auto& p = perms[k];
      const double o = c2::orient2d_sos(c.pts, p[0], p[1], p[2]);
      ASSERT_NE(o, 0.0) << c.what;
      EXPECT_EQ(o > 0.0, k < 3 ? base > 0.0 : base < 0.0) << c.what << " permutation " << k;
    }
  }
  // Exact signs where the points are not collinear.
  const std::vector<Point2> p = {{0, 0}, {1, 0}, {0, 1}, {0.5, 0.5000000000000001}};
  EXPECT_GT(c2::orient2d_sos(p, 0, 1, 2), 0.0);
  EXPECT_LT(c2::orient2d_sos(p, 0, 2, 1), 0.0);
  EXPECT_LT(c2::orient2d_sos(p, 1, 2, 3), 0.0);
  EXPECT_THROW(c2::orient2d_sos(p, 0, 1, 4), tw::InternalFailure);
}

TEST(Cdt2dMesh, FromTriangulationOrientsLinksAndRefuses) {
  const std::vector<Point2> quad = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  {
    // A clockwise triangle is stored with its last two ids swapped.
    const Mesh m = build(quad, {{0, 1, 2}, {0, 3, 2}});
    EXPECT_EQ(m.tris[0], (std::array<std::uint32_t, 3>{0, 1, 2}));
    EXPECT_EQ(m.tris[1], (std::array<std::uint32_t, 3>{0, 2, 3}));
    EXPECT_EQ(m.adj[0], (std::array<std::uint32_t, 3>{NO_NEIGHBOUR, 1, NO_NEIGHBOUR}));
    EXPECT_EQ(m.adj[1], (std::array<std::uint32_t, 3>{NO_NEIGHBOUR, NO_NEIGHBOUR, 0}));
    EXPECT_EQ(m.dead, (std::vector<bool>{false, false}));
    EXPECT_EQ(mesh_problem(m), "");
  }
  // Refusals.
  const std::vector<Point2> line = {{0, 0}, {1, 1}, {2, 2}, {0, 1}};
  EXPECT_FALSE(Mesh::from_triangulation(line, std::vector<Tri>{{0, 3, 1}, {0, 1, 2}}));
  EXPECT_FALSE(Mesh::from_triangulation(quad, std::vector<Tri>{{0, 0, 1}}));
  const std::vector<Point2> fan = {{0, 0}, {1, 0}, {0.5, 1}, {0.5, -1}, {0.5, 2}};
  EXPECT_FALSE(Mesh::from_triangulation(fan, std::vector<Tri>{{0, 1, 2}, {0, 1, 3}, {0, 1, 4}}));
  // No triangles: the points alone.
  const auto empty = Mesh::from_triangulation(quad, std::vector<Tri>{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->pts.size(), 4u);
  EXPECT_TRUE(empty->tris.empty());
  EXPECT_FALSE(empty->has_edge(0, 1));
  // An index beyond the points is an internal failure.
  EXPECT_THROW(Mesh::from_triangulation(quad, std::vector<Tri>{{0, 1, 4}}), tw::InternalFailure);
}

// The unit square split by 0-2 and ringed by four outer triangles.
struct Ring {
  std::vector<Point2> pts = {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0.5, -1}, {2, 0.5}, {0.5, 2}, {-1, 0.5}};
  std::vector<Tri> tris = {{0, 1, 2}, {0, 2, 3}, {0, 4, 1}, {1, 5, 2}, {2, 6, 3}, {3, 7, 0}};
};

TEST(Cdt2dFlip, ConvexQuadrilateralSwapsItsDiagonal) {
  const Ring r;
  Mesh m = build(r.pts, r.tris);
  // Slot 1 of (0, 1, 2) faces the diagonal (2, 0).
  const auto rec = c2::flip(m, 0, 1);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->removed, (std::array<std::uint32_t, 2>{2, 0}));
  EXPECT_EQ(rec->created, (std::array<std::uint32_t, 2>{1, 3}));
  EXPECT_EQ(mesh_problem(m), "");
  EXPECT_TRUE(m.has_edge(1, 3));
  EXPECT_FALSE(m.has_edge(0, 2));
  const tw::HashSet<std::array<std::uint32_t, 3>> want = {{0, 1, 3}, {1, 2, 3}, {0, 1, 4},
                                                          {1, 2, 5}, {2, 3, 6}, {0, 3, 7}};
  EXPECT_EQ(m.triangles_sorted(), want);
  // Each outer triangle points back at the new triangle holding its edge.
  for (std::size_t outer = 2; outer < 6; ++outer) {
    std::size_t links = 0;
    for (std::uint32_t n : m.adj[outer])
      if (n == 0 || n == 1) ++links;
    EXPECT_EQ(links, 1u) << outer;
  }
  // Flipping back restores the diagonal; a hull edge does not flip.
  ASSERT_TRUE(c2::flip(m, 0, 2));
  EXPECT_TRUE(m.has_edge(0, 2));
  EXPECT_EQ(mesh_problem(m), "");
  const Mesh before = m;
  EXPECT_FALSE(c2::flip(m, 2, 0));  // (0, 4, 1): slot 0 faces the hull edge (4, 1)
  EXPECT_EQ(m.tris, before.tris);
  EXPECT_THROW(c2::flip(m, 6, 0), tw::InternalFailure);
  EXPECT_THROW(c2::flip(m, 0, 3), tw::InternalFailure);
  EXPECT_THROW(m.link(6, 0, 1), tw::InternalFailure);
  EXPECT_THROW(m.link(0, 0, 9), tw::InternalFailure);
}

TEST(Cdt2dFlip, NonConvexQuadrilateralIsRefusedUnchanged) {
  // Diagonal b-c = 0-1, apex a = 2 above it, apex d = 3 below.
  struct Case {
    const char* what;
    Point2 d;
    bool flips;
  };
  const std::vector<Case> cases = {
      {"convex", {1, -1}, true},
      {"reflex at b", {-1, -0.5}, false},
      {"reflex at c", {3, -0.5}, false},
      {"d far below, still convex", {1.9, -100}, true},
  };
  for (const Case& c : cases) {
    const std::vector<Point2> pts = {{0, 0}, {2, 0}, {1, 1}, c.d};
    Mesh m = build(pts, {{0, 1, 2}, {0, 3, 1}});
    const Mesh before = m;
    const auto rec = c2::flip(m, 0, 2);
    EXPECT_EQ(rec.has_value(), c.flips) << c.what;
    EXPECT_EQ(mesh_problem(m), "") << c.what;
    if (!c.flips) {
      EXPECT_EQ(m.tris, before.tris) << c.what;
      EXPECT_EQ(m.adj, before.adj) << c.what;
    }
  }
}

TEST(Cdt2dFlip, CollinearCornersAreDecidedByIdsAlone) {
  // b lies exactly on the segment a-d: whether the quadrilateral counts as
  // convex is decided by the symbolic tie-break, i.e. by the ids.
  const std::array<Point2, 4> geo = {{{1, 1}, {0, 0}, {2, 0}, {-1, -1}}};  // a, b, c, d
  std::array<std::size_t, 4> ids = {0, 1, 2, 3};
  std::size_t flipped = 0, refused = 0;
  do {
    std::vector<Point2> pts(4);
    for (std::size_t k = 0; k < 4; ++k) pts[ids[k]] = geo[k];
    const std::size_t a = ids[0], b = ids[1], c = ids[2], d = ids[3];
    Mesh m = build(pts, {{a, b, c}, {b, d, c}});
    std::size_t ta = 0, slot = 0;
    for (std::size_t t = 0; t < 2; ++t)
      for (std::size_t i = 0; i < 3; ++i)
        if (m.tris[t][i] == a) ta = t, slot = i;
    const Mesh before = m;
    const auto rec = c2::flip(m, ta, slot);
    // The same labels give the same answer again.
    Mesh again = before;
    EXPECT_EQ(c2::flip(again, ta, slot).has_value(), rec.has_value());
    EXPECT_EQ(mesh_problem(m), "");
    if (rec) {
      ++flipped;
      EXPECT_TRUE(same_pair(rec->created, static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(d)));
    } else {
      ++refused;
      EXPECT_EQ(m.tris, before.tris);
    }
  } while (std::next_permutation(ids.begin(), ids.end()));
  EXPECT_GT(flipped, 0u);
  EXPECT_GT(refused, 0u);
}

TEST(Cdt2dRecover, PresentEdgeAppendsNothing) {
  const Ring r;
  Mesh m = build(r.pts, r.tris);
  std::vector<FlipLog> log = {FlipLog{{7, 7}, {7, 7}}};
  EXPECT_TRUE(c2::recover_edge_logged(m, 0, 2, log));
  EXPECT_TRUE(c2::recover_edge_logged(m, 5, 1, log));
  EXPECT_EQ(log.size(), 1u);
  Mesh empty = *Mesh::from_triangulation(r.pts, std::vector<Tri>{});
  EXPECT_FALSE(c2::recover_edge_logged(empty, 0, 2, log));
  EXPECT_EQ(log.size(), 1u);
}

TEST(Cdt2dRecover, FanIsFlippedThroughAndUndoneInReverse) {
  // a = 0 at the left, b = 1 at the right, every edge from the bottom vertex
  // 2 to the top row 3..7 crosses a-b.
  std::vector<Point2> pts = {{0, 0}, {6, 0}, {3, -1}};
  for (int k = 1; k <= 5; ++k) pts.push_back({double(k), 1.0});
  std::vector<Tri> tris = {{0, 2, 3}, {2, 1, 7}};
  for (std::size_t k = 3; k < 7; ++k) tris.push_back({2, k + 1, k});
  Mesh m = build(pts, tris);
  const Mesh start = m;
  const auto start_set = m.triangles_sorted();
  std::vector<FlipLog> log;
  ASSERT_TRUE(c2::recover_edge_logged(m, 0, 1, log));
  EXPECT_TRUE(m.has_edge(0, 1));
  EXPECT_EQ(mesh_problem(m), "");
  EXPECT_GE(log.size(), 5u);
  // The records replay the same flips from the start, in order.
  Mesh re = start;
  EXPECT_TRUE(replay(re, log));
  EXPECT_EQ(re.triangles_sorted(), m.triangles_sorted());
  // Flipping the created edges back, newest first, restores the start.
  for (auto it = log.rbegin(); it != log.rend(); ++it) {
    bool done = false;
    for (std::size_t t = 0; t < m.tris.size() && !done; ++t)
      for (std::size_t i = 0; i < 3 && !done; ++i) {
        const auto& w = m.tris[t];
        if (!same_pair({w[(i + 1) % 3], w[(i + 2) % 3]}, it->created[0], it->created[1])) continue;
        const auto back = c2::flip(m, t, i);
        ASSERT_TRUE(back);
        EXPECT_TRUE(same_pair(back->created, it->removed[0], it->removed[1]));
        done = true;
      }
    ASSERT_TRUE(done);
  }
  EXPECT_EQ(m.triangles_sorted(), start_set);
}

TEST(Cdt2dRecover, SegmentLeavingTheDomainFailsAndRestores) {
  // A chevron: a-b runs below the reflex vertex 3, outside the region.
  const std::vector<Point2> pts = {{0, 0}, {4, 0}, {2, 2}, {2, 1}};
  Mesh m = build(pts, {{0, 3, 2}, {3, 1, 2}});
  std::vector<FlipLog> log = {FlipLog{{9, 9}, {9, 9}}};
  const Mesh before = m;
  EXPECT_FALSE(c2::recover_edge_logged(m, 0, 1, log));
  EXPECT_EQ(log.size(), 1u);
  EXPECT_EQ(m.tris, before.tris);
}

// Edge recovery by its plain rule: every round rescans all triangles for the
// edges crossing (a, b) and flips the first one that can be flipped; a
// failure undoes the flips newest first. The library keeps the crossing
// list between rounds instead and must flip exactly the same edges.
bool recover_by_rescanning(Mesh& m, std::uint32_t a, std::uint32_t b, std::vector<FlipLog>& log) {
  if (m.tris.empty()) return false;
  const std::size_t start = log.size();
  std::size_t budget = 0;
  bool first = true;
  for (;;) {
    if (m.has_edge(a, b)) return true;
    std::vector<std::pair<std::size_t, std::size_t>> crossing;
    for (std::size_t t = 0; t < m.tris.size(); ++t) {
      if (m.dead[t]) continue;
      for (std::size_t i = 0; i < 3; ++i) {
        const std::uint32_t u = m.tris[t][(i + 1) % 3], v = m.tris[t][(i + 2) % 3];
        if (u >= v || u == a || u == b || v == a || v == b) continue;
        if ((c2::orient2d_sos(m.pts, u, v, a) > 0.0) == (c2::orient2d_sos(m.pts, u, v, b) > 0.0)) continue;
        if ((c2::orient2d_sos(m.pts, a, b, u) > 0.0) == (c2::orient2d_sos(m.pts, a, b, v) > 0.0)) continue;
        crossing.emplace_back(t, i);
      }
    }
    if (crossing.empty()) break;
    if (first) budget = 8 * crossing.size() + 32, first = false;
    if (budget == 0) break;
    --budget;
    bool flipped = false;
    for (const auto& [t, i] : crossing)
      if (auto rec = c2::flip(m, t, i)) {
        log.push_back(*rec);
        flipped = true;
        break;
      }
    if (!flipped) break;
  }
  while (log.size() > start) {
    const FlipLog rec = log.back();
    log.pop_back();
    for (std::size_t t = 0; t < m.tris.size(); ++t) {
      const auto& w = m.tris[t];
      if (m.dead[t] || std::find(w.begin(), w.end(), rec.created[0]) == w.end() ||
          std::find(w.begin(), w.end(), rec.created[1]) == w.end())
        continue;
      std::size_t slot = 2;
      for (std::size_t i = 0; i < 2; ++i) {
        const std::uint32_t u = w[(i + 1) % 3], v = w[(i + 2) % 3];
        if ((u == rec.created[0] && v == rec.created[1]) || (u == rec.created[1] && v == rec.created[0])) slot = i;
      }
      (void)c2::flip(m, t, slot);
      break;
    }
  }
  return false;
}

bool same_log(const std::vector<FlipLog>& x, const std::vector<FlipLog>& y) {
  if (x.size() != y.size()) return false;
  for (std::size_t k = 0; k < x.size(); ++k)
    if (x[k].removed != y[k].removed || x[k].created != y[k].created) return false;
  return true;
}

// Random planar triangulations, some with holes cut out, and random wanted
// edges: a success leaves a valid mesh with the edge and a log that replays
// from the start; a failure restores the triangles and the log.
TEST(Cdt2dRecover, RandomTriangulationsRecoverOrRestore) {
  std::size_t successes = 0, failures_after_flips = 0;
  for (std::uint64_t seed = 1; seed <= 24; ++seed) {
    std::mt19937_64 rng(seed);
    const bool lattice = seed % 3 == 0;  // many exactly collinear triples
    const std::size_t n = 12 + seed % 20;
    tw::cdt2::Cdt cdt;
    std::vector<Point2> pts;
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::uniform_int_distribution<int> g(0, 6);
    while (pts.size() < n) {
      const Point2 p = lattice ? Point2{double(g(rng)), double(g(rng))} : Point2{u(rng), u(rng)};
      const auto res = cdt.insert(p[0], p[1]);
      if (res.status == tw::cdt2::InsertStatus::inserted) pts.push_back(p);
    }
    std::vector<Tri> tris;
    for (const auto& f : cdt.faces()) {
      // Holes: drop triangles whose centroid falls in a disc.
      const double cx = (pts[f[0]][0] + pts[f[1]][0] + pts[f[2]][0]) / 3.0;
      const double cy = (pts[f[0]][1] + pts[f[1]][1] + pts[f[2]][1]) / 3.0;
      const double s = lattice ? 6.0 : 1.0;
      if (seed % 2 == 0 && (cx - 0.5 * s) * (cx - 0.5 * s) + (cy - 0.5 * s) * (cy - 0.5 * s) < 0.04 * s * s)
        continue;
      tris.push_back({f[0], f[1], f[2]});
    }
    Mesh m = build(pts, tris);
    ASSERT_EQ(mesh_problem(m), "") << seed;
    std::vector<FlipLog> log;
    std::uniform_int_distribution<std::uint32_t> pick(0, static_cast<std::uint32_t>(n - 1));
    for (int q = 0; q < 12; ++q) {
      const std::uint32_t a = pick(rng), b = pick(rng);
      if (a == b) continue;
      const Mesh before = m;
      const std::size_t len = log.size();
      // Whether some crossing edge could be flipped right away (then a
      // failure has undone real flips).
      bool flippable = false;
      for (std::size_t t = 0; t < m.tris.size() && !flippable; ++t)
        for (std::size_t i = 0; i < 3 && !flippable; ++i) {
          const std::uint32_t x = m.tris[t][(i + 1) % 3], y = m.tris[t][(i + 2) % 3];
          if (x == a || x == b || y == a || y == b) continue;
          if ((c2::orient2d_sos(m.pts, x, y, a) > 0) == (c2::orient2d_sos(m.pts, x, y, b) > 0)) continue;
          if ((c2::orient2d_sos(m.pts, a, b, x) > 0) == (c2::orient2d_sos(m.pts, a, b, y) > 0)) continue;
          Mesh probe = m;
          flippable = c2::flip(probe, t, i).has_value();
        }
      Mesh plain = m;
      std::vector<FlipLog> plain_log = log;
      const bool plain_ok = recover_by_rescanning(plain, a, b, plain_log);
      const bool ok = c2::recover_edge_logged(m, a, b, log);
      ASSERT_EQ(mesh_problem(m), "") << seed << " " << a << "-" << b;
      EXPECT_EQ(ok, plain_ok) << seed << " " << a << "-" << b;
      EXPECT_EQ(m.tris, plain.tris) << seed << " " << a << "-" << b;
      EXPECT_EQ(m.adj, plain.adj) << seed << " " << a << "-" << b;
      EXPECT_TRUE(same_log(log, plain_log)) << seed << " " << a << "-" << b;
      if (ok) {
        ++successes;
        EXPECT_TRUE(m.has_edge(a, b));
        Mesh re = before;
        const std::vector<FlipLog> mine(log.begin() + static_cast<std::ptrdiff_t>(len), log.end());
        EXPECT_TRUE(replay(re, mine)) << seed;
        EXPECT_EQ(re.triangles_sorted(), m.triangles_sorted()) << seed;
      } else {
        failures_after_flips += flippable;
        EXPECT_EQ(log.size(), len) << seed;
        EXPECT_EQ(m.triangles_sorted(), before.triangles_sorted()) << seed << " " << a << "-" << b;
      }
    }
  }
  EXPECT_GT(successes, 50u);
  EXPECT_GT(failures_after_flips, 0u);
}

TEST(Cdt2dRecover, VertexStarsAndBoxesAnswerAsTheFullScan) {
  // A lattice (rows and columns of collinear points, so the tie-breaks are
  // exercised) with alternating diagonals. The same recoveries run on the
  // mesh and on a copy without its stars and boxes, which answers every query
  // by scanning the triangles: flips, logs and answers must agree, and the
  // stars and boxes must still describe the triangles afterwards.
  constexpr std::size_t K = 9;
  std::vector<Point2> pts;
  for (std::size_t y = 0; y < K; ++y)
    for (std::size_t x = 0; x < K; ++x) pts.push_back({double(x), double(y) * 0.5});
  std::vector<Tri> tris;
  for (std::size_t y = 0; y + 1 < K; ++y)
    for (std::size_t x = 0; x + 1 < K; ++x) {
      const std::size_t a = y * K + x, b = a + 1, c = a + K, d = c + 1;
      if ((x + y) % 2 == 0) tris.insert(tris.end(), {Tri{a, b, d}, Tri{a, d, c}});
      else tris.insert(tris.end(), {Tri{a, b, c}, Tri{b, d, c}});
    }
  Mesh m = build(pts, tris);
  ASSERT_TRUE(m.indexed());
  Mesh scan = m;
  scan.star.clear();
  scan.box.clear();
  ASSERT_FALSE(scan.indexed());
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::uint32_t> pick(0, K * K - 1);
  std::vector<FlipLog> log_m, log_s;
  std::size_t recovered = 0;
  for (int round = 0; round < 300; ++round) {
    const std::uint32_t a = pick(rng), b = pick(rng);
    ASSERT_EQ(m.has_edge(a, b), scan.has_edge(a, b)) << a << "-" << b;
    const bool got = c2::recover_edge_logged(m, a, b, log_m);
    ASSERT_EQ(got, c2::recover_edge_logged(scan, a, b, log_s)) << a << "-" << b;
    recovered += got && a != b;
    ASSERT_EQ(m.tris, scan.tris);
    ASSERT_EQ(m.adj, scan.adj);
    ASSERT_EQ(log_m.size(), log_s.size());
  }
  EXPECT_GT(recovered, 100u);
  EXPECT_GT(log_m.size(), 50u);
  for (std::size_t k = 0; k < log_m.size(); ++k) {
    EXPECT_EQ(log_m[k].removed, log_s[k].removed);
    EXPECT_EQ(log_m[k].created, log_s[k].created);
  }
  EXPECT_EQ(mesh_problem(m), "");
  ASSERT_TRUE(m.indexed());
  for (std::uint32_t v = 0; v < pts.size(); ++v) {
    std::vector<std::uint32_t> want;
    for (std::uint32_t t = 0; t < m.tris.size(); ++t)
      if (std::find(m.tris[t].begin(), m.tris[t].end(), v) != m.tris[t].end()) want.push_back(t);
    auto have = m.star[v];
    std::sort(have.begin(), have.end());
    EXPECT_EQ(have, want) << "star of " << v;
  }
  for (std::size_t t = 0; t < m.tris.size(); ++t) {
    const Point2 &p0 = pts[m.tris[t][0]], &p1 = pts[m.tris[t][1]], &p2 = pts[m.tris[t][2]];
    const std::array<double, 4> want = {std::min({p0[0], p1[0], p2[0]}), std::max({p0[0], p1[0], p2[0]}),
                                        std::min({p0[1], p1[1], p2[1]}), std::max({p0[1], p1[1], p2[1]})};
    EXPECT_EQ(m.box[t], want) << "box of " << t;
  }
}

}  // namespace
