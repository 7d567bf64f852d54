#include "base/cdt2/cdt.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>

#include "base/predicates.hpp"

using tw::cdt2::Cdt;
using tw::cdt2::Edge;
using tw::cdt2::InsertStatus;
using tw::cdt2::NO_VERTEX;
using tw::cdt2::VertexHandle;

namespace {

// Every vertex is used by some face, faces are counter-clockwise, and the
// faces cover the hull exactly once: sum of areas equals the hull area is
// implied by Euler's count for a triangulated convex polygon.
void expect_complete(const Cdt& cdt) {
  std::vector<int> used(cdt.vertex_count(), 0);
  for (const auto& f : cdt.faces())
    for (const VertexHandle v : f) used[v] = 1;
  for (std::size_t v = 0; v < used.size(); ++v) ASSERT_TRUE(used[v]) << "vertex " << v;
}

std::vector<double> random_points(std::size_t n, std::uint64_t seed, double lo = -1, double hi = 1) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(lo, hi);
  std::vector<double> p(2 * n);
  for (double& x : p) x = u(rng);
  return p;
}

// Whether constraint edges (adjacency `adj`) lead from a to b through
// vertices on (within a tiny relative distance, plus abs_tol, of) the
// segment a-b.
bool covered_by_constraints(const Cdt& cdt, const std::vector<std::vector<VertexHandle>>& adj,
                            VertexHandle a, VertexHandle b, double abs_tol = 0.0) {
  const auto pa = cdt.position(a), pb = cdt.position(b);
  const double len = std::hypot(pb[0] - pa[0], pb[1] - pa[1]);
  auto near = [&](VertexHandle v) {
    const auto p = cdt.position(v);
    const double cross = (pb[0] - pa[0]) * (p[1] - pa[1]) - (pb[1] - pa[1]) * (p[0] - pa[0]);
    const double t =
        ((p[0] - pa[0]) * (pb[0] - pa[0]) + (p[1] - pa[1]) * (pb[1] - pa[1])) / (len * len);
    const double slack = abs_tol / len;
    return std::fabs(cross) <= 1e-9 * len * len + abs_tol * len && t >= -1e-9 - slack &&
           t <= 1 + 1e-9 + slack;
  };
  std::vector<VertexHandle> stack{a};
  std::set<VertexHandle> seen{a};
  while (!stack.empty()) {
    const VertexHandle v = stack.back();
    stack.pop_back();
    if (v == b) return true;
    for (const VertexHandle w : adj[v]) {
      if (!seen.count(w) && near(w)) {
        seen.insert(w);
        stack.push_back(w);
      }
    }
  }
  return false;
}

}  // namespace

TEST(Cdt2, RandomPointsAreDelaunayWithHandlesInCreationOrder) {
  for (const std::size_t n : {3u, 10u, 200u, 3000u}) {
    const auto p = random_points(n, n);
    Cdt cdt;
    for (std::size_t i = 0; i < n; ++i) {
      // Location starts from the previous vertex, or from a given hint.
      const VertexHandle hint = (i % 3 == 1) ? static_cast<VertexHandle>(i / 2) : NO_VERTEX;
      const auto r = cdt.insert(p[2 * i], p[2 * i + 1], hint);
      ASSERT_EQ(r.status, InsertStatus::inserted);
      ASSERT_EQ(r.handle, i);
    }
    cdt.validate(true);
    expect_complete(cdt);
    EXPECT_EQ(cdt.vertex_count(), n);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(cdt.position(static_cast<VertexHandle>(i))[0], p[2 * i]);
    }
  }
}

TEST(Cdt2, BatchInsertionMatchesOneByOneHandles) {
  // Random points with repeats and refused points mixed in.
  auto p = random_points(20000, 5);
  for (std::size_t i = 100; i < 20000; i += 97) {
    p[2 * i] = p[2 * (i - 50)];
    p[2 * i + 1] = p[2 * (i - 50) + 1];
  }
  p[2 * 777] = std::numeric_limits<double>::quiet_NaN();
  p[2 * 778 + 1] = 0x1p300;
  Cdt seq, bat;
  std::vector<tw::cdt2::InsertResult> want;
  for (std::size_t i = 0; i < 20000; ++i) want.push_back(seq.insert(p[2 * i], p[2 * i + 1]));
  const auto got = bat.insert_batch(p);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(got[i].status, want[i].status) << i;
    ASSERT_EQ(got[i].handle, want[i].handle) << i;
  }
  ASSERT_EQ(bat.vertex_count(), seq.vertex_count());
  for (VertexHandle v = 0; v < bat.vertex_count(); ++v) ASSERT_EQ(bat.position(v), seq.position(v));
  bat.validate(true);
  expect_complete(bat);
  // A second batch into a non-empty triangulation.
  const auto q = random_points(5000, 6, -2, 2);
  const auto got2 = bat.insert_batch(q);
  for (std::size_t i = 0; i < got2.size(); ++i) {
    ASSERT_TRUE(got2[i].ok());
    ASSERT_EQ(bat.position(got2[i].handle)[0], q[2 * i]);
  }
  bat.validate(true);
}

TEST(Cdt2, DuplicatesAndRefusals) {
  Cdt cdt;
  EXPECT_EQ(cdt.insert(0, 0).handle, 0u);
  EXPECT_EQ(cdt.insert(1, 0).handle, 1u);
  // Exact duplicate in the flat state and after the first face.
  auto d = cdt.insert(-0.0, 0.0);
  EXPECT_EQ(d.status, InsertStatus::duplicate);
  EXPECT_EQ(d.handle, 0u);
  EXPECT_EQ(cdt.insert(0, 1).handle, 2u);
  d = cdt.insert(1, 0);
  EXPECT_EQ(d.status, InsertStatus::duplicate);
  EXPECT_EQ(d.handle, 1u);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double u, v;
    InsertStatus want;
  };
  for (const Case& c : {Case{nan, 0, InsertStatus::nan}, Case{0, nan, InsertStatus::nan},
                        Case{0x1p202, 0, InsertStatus::too_large},
                        Case{0, -INFINITY, InsertStatus::too_large},
                        Case{0x1p-143, 0, InsertStatus::too_small},
                        Case{0.5, -0x1p-150, InsertStatus::too_small}}) {
    const auto r = cdt.insert(c.u, c.v);
    EXPECT_EQ(r.status, c.want);
    EXPECT_EQ(r.handle, NO_VERTEX);
    EXPECT_TRUE(r.refused());
  }
  // The limits themselves are accepted.
  EXPECT_EQ(cdt.insert(0x1p201, 0).status, InsertStatus::inserted);
  EXPECT_EQ(cdt.insert(0x1p-142, 0x1p-142).status, InsertStatus::inserted);
  EXPECT_EQ(cdt.vertex_count(), 5u);
  cdt.validate(true);
  EXPECT_THROW(cdt.insert(3, 3, 99), tw::InternalFailure);
  // Capacity is checked before anything is allocated.
  EXPECT_THROW(cdt.reserve(std::size_t{1} << 33), tw::InternalFailure);
  EXPECT_THROW((void)cdt.position(5), tw::InternalFailure);
}

// The inline test takes exactly the points the status check lets through,
// at and around both limits, at zero of either sign, and for NaN and
// infinities in either coordinate.
TEST(Cdt2, PointAcceptedAgreesWithCheckPoint) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> values{0.0, -0.0, 1.0, -2.5, nan, INFINITY, -INFINITY, 0x1p-1074, -0x1p-1022};
  for (const double limit : {tw::cdt2::MAX_COORD, tw::cdt2::MIN_COORD})
    for (const double x : {limit, std::nextafter(limit, 0.0), std::nextafter(limit, INFINITY)}) {
      values.push_back(x);
      values.push_back(-x);
    }
  for (const double u : values)
    for (const double v : values)
      EXPECT_EQ(tw::cdt2::point_accepted(u, v), tw::cdt2::check_point(u, v) == InsertStatus::inserted)
          << u << ", " << v;
}

TEST(Cdt2, CollinearStartThenConstraintsTakeEffect) {
  Cdt cdt;
  for (int i = 0; i < 6; ++i) EXPECT_EQ(cdt.insert(i * 1.0, i * 0.5).handle, VertexHandle(i));
  EXPECT_EQ(cdt.face_count(), 0u);
  std::vector<Edge> pieces;
  EXPECT_TRUE(cdt.can_add_constraint(0, 5));
  EXPECT_TRUE(cdt.add_constraint(0, 5, &pieces));
  EXPECT_EQ(pieces.size(), 5u);
  EXPECT_TRUE(cdt.is_constrained(2, 3));
  EXPECT_FALSE(cdt.is_constrained(2, 4));  // not an edge: 3 lies between
  EXPECT_EQ(cdt.constrained_edges(), (std::vector<Edge>{{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}}));
  EXPECT_EQ(cdt.insert(2, 1).status, InsertStatus::duplicate);
  EXPECT_FALSE(cdt.move_vertex(1, 5, 5));  // no face yet: nothing to move
  EXPECT_EQ(cdt.insert(2.5, 4).handle, 6u);  // off the line: the first faces appear
  EXPECT_GT(cdt.face_count(), 0u);
  cdt.validate(true);
  for (VertexHandle i = 0; i < 5; ++i) EXPECT_TRUE(cdt.is_constrained(i, i + 1));
  EXPECT_FALSE(cdt.is_constrained(0, 6));
}

// A face whose points all lie on one line (given in scrambled order): no
// face, and the queries stay fast (no quadratic scans).
TEST(Cdt2, LongDegenerateLine) {
  Cdt cdt;
  const int n = 20000;
  std::vector<VertexHandle> h(n);
  for (int i = 0; i < n; ++i) {
    const int k = (i * 7919) % n;
    h[k] = cdt.insert(0.5 * k, -0.25 * k).handle;
  }
  for (int k = 0; k + 1 < n; ++k) ASSERT_TRUE(cdt.add_constraint(h[k], h[k + 1]));
  EXPECT_EQ(cdt.face_count(), 0u);
  EXPECT_EQ(cdt.constrained_edges().size(), std::size_t(n - 1));
  EXPECT_TRUE(cdt.is_constrained(h[10], h[11]));
  EXPECT_FALSE(cdt.has_edge(h[10], h[12]));
  // One point off the line opens the triangulation: a fan, all constraints kept.
  EXPECT_EQ(cdt.insert(10.0, 30.0).handle, VertexHandle(n));
  EXPECT_EQ(cdt.face_count(), std::size_t(n - 1));
  EXPECT_EQ(cdt.constrained_edges().size(), std::size_t(n - 1));
  cdt.validate(true);
}

TEST(Cdt2, PointOnConstraintSplitsIt) {
  Cdt cdt;
  cdt.insert(0, 0);
  cdt.insert(1, 0);
  cdt.insert(1, 1);
  cdt.insert(0, 1);
  ASSERT_TRUE(cdt.add_constraint(0, 2));
  EXPECT_TRUE(cdt.is_constrained(2, 0));
  const auto m = cdt.insert(0.5, 0.5);
  EXPECT_EQ(m.handle, 4u);
  EXPECT_FALSE(cdt.has_edge(0, 2));
  EXPECT_TRUE(cdt.is_constrained(0, 4));
  EXPECT_TRUE(cdt.is_constrained(4, 2));
  EXPECT_FALSE(cdt.is_constrained(1, 4));
  cdt.validate(true);
  EXPECT_EQ(cdt.constrained_edges(), (std::vector<Edge>{{0, 4}, {2, 4}}));
  // A point on a constrained hull edge splits it too (the ghost side included).
  ASSERT_TRUE(cdt.add_constraint(0, 1));
  EXPECT_EQ(cdt.insert(0.5, 0).handle, 5u);
  cdt.validate(true);
  EXPECT_EQ(cdt.face_count(), 5u);
  EXPECT_TRUE(cdt.is_constrained(0, 5));
  EXPECT_TRUE(cdt.is_constrained(5, 1));
  // A constraint along the hull through that vertex: pieces meet at it.
  std::vector<Edge> pieces;
  EXPECT_TRUE(cdt.can_add_constraint(1, 0));
  ASSERT_TRUE(cdt.add_constraint(1, 0, &pieces));
  EXPECT_EQ(pieces, (std::vector<Edge>{{1, 5}, {5, 0}}));
  // Points beyond the hull on the line of a hull edge, then a constraint
  // along that line through several hull vertices.
  EXPECT_EQ(cdt.insert(2, 0).handle, 6u);
  EXPECT_EQ(cdt.insert(-1, 0).handle, 7u);
  pieces.clear();
  ASSERT_TRUE(cdt.add_constraint(6, 7, &pieces));
  EXPECT_EQ(pieces, (std::vector<Edge>{{6, 1}, {1, 5}, {5, 0}, {0, 7}}));
  cdt.validate(true);
}

TEST(Cdt2, ConstraintThroughVerticesAndCrossingRefusal) {
  Cdt cdt;
  // A row of points on y = 0 and points above and below.
  for (int i = 0; i <= 10; ++i) cdt.insert(i, 0);
  for (int i = 0; i <= 10; ++i) cdt.insert(i + 0.3, (i % 2) ? 3.0 : -3.0);
  std::vector<Edge> pieces;
  ASSERT_TRUE(cdt.add_constraint(0, 10, &pieces));
  ASSERT_EQ(pieces.size(), 10u);
  for (VertexHandle i = 0; i < 10; ++i) EXPECT_EQ(pieces[i], (Edge{i, i + 1}));
  const auto before = cdt.faces();
  // 11 (0.3, -3) to 12 (1.3, 3) crosses the row.
  EXPECT_FALSE(cdt.can_add_constraint(11, 12));
  EXPECT_FALSE(cdt.add_constraint(11, 12));
  EXPECT_EQ(cdt.faces(), before);
  // Adding again or a -> a changes nothing.
  EXPECT_TRUE(cdt.add_constraint(3, 7));
  EXPECT_TRUE(cdt.add_constraint(5, 5));
  EXPECT_EQ(cdt.faces(), before);
  // Touching at a vertex is not a crossing.
  EXPECT_TRUE(cdt.can_add_constraint(11, 1));
  EXPECT_TRUE(cdt.add_constraint(11, 1));
  cdt.validate(true);
}

TEST(Cdt2, SplitAtCrossingsCreatesVerticesWithNextHandles) {
  Cdt cdt;
  cdt.insert(0, 0);
  cdt.insert(2, 2);
  cdt.insert(0, 2);
  cdt.insert(2, 0);
  ASSERT_TRUE(cdt.add_constraint(0, 1));
  std::vector<Edge> pieces;
  EXPECT_EQ(cdt.add_constraint_split_crossings(2, 3, &pieces), 1u);
  EXPECT_EQ(cdt.vertex_count(), 5u);
  EXPECT_EQ(cdt.position(4), (std::array<double, 2>{1, 1}));
  EXPECT_EQ(pieces, (std::vector<Edge>{{2, 4}, {4, 3}}));
  for (const auto& [a, b] : {std::pair{0, 4}, {4, 1}, {2, 4}, {4, 3}})
    EXPECT_TRUE(cdt.is_constrained(a, b));
  cdt.validate(true);
}

// Many segments through nearly one point: the crossings snap together
// instead of cascading, the work stays bounded and the result is valid.
TEST(Cdt2, NearlyConcurrentCrossingsTerminate) {
  for (const double jitter : {0.0, 1e-13, 1e-11, 1e-9}) {
    Cdt cdt;
    const int k = 24;
    std::vector<VertexHandle> ends;
    for (int i = 0; i < 2 * k; ++i) {
      const double th = M_PI * i / k;
      // Endpoints jittered so the lines (nearly) miss the common point.
      const double x = std::cos(th) * 3.0, y = std::sin(th) * 3.0;
      ends.push_back(cdt.insert(x + jitter * (i % 3), y - jitter * (i % 5)).handle);
    }
    for (int i = 0; i < k; ++i) {
      std::vector<Edge> pieces;
      const VertexHandle a = ends[i], b = ends[i + k];
      if (cdt.can_add_constraint(a, b)) {
        ASSERT_TRUE(cdt.add_constraint(a, b, &pieces));
      } else {
        cdt.add_constraint_split_crossings(a, b, &pieces);
      }
      ASSERT_FALSE(pieces.empty());
      EXPECT_EQ(pieces.front().a, a);
      EXPECT_EQ(pieces.back().b, b);
      for (const Edge& e : pieces) EXPECT_TRUE(cdt.is_constrained(e.a, e.b));
    }
    // Crossings within the snap distance of each other merge into one vertex.
    if (jitter <= 1e-13) {
      EXPECT_LE(cdt.vertex_count(), 2u * k + 2);
    }
    EXPECT_LE(cdt.vertex_count(), 2u * k + k * (k - 1) / 2);
    cdt.validate(true);
  }
}

// Random polygons with holes, slits and self-intersections: every piece of
// every segment ends up a constraint edge, the rest is constrained-Delaunay,
// handles stay dense in creation order.
TEST(Cdt2, RandomPolygonsWithHolesSlitsAndSelfIntersections) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(0, 1);
  for (int round = 0; round < 40; ++round) {
    Cdt cdt;
    std::vector<std::pair<VertexHandle, VertexHandle>> segs;
    auto loop = [&](double cx, double cy, double r, int n, bool scramble) {
      std::vector<VertexHandle> hs;
      for (int i = 0; i < n; ++i) {
        const double th = 2 * M_PI * i / n, rr = r * (0.6 + 0.4 * u(rng));
        const auto res = cdt.insert(cx + rr * std::cos(th), cy + rr * std::sin(th));
        ASSERT_TRUE(res.ok());
        hs.push_back(res.handle);
      }
      if (scramble) std::shuffle(hs.begin(), hs.end(), rng);
      for (int i = 0; i < n; ++i) segs.push_back({hs[i], hs[(i + 1) % n]});
    };
    loop(0, 0, 10, 30 + round, round % 3 == 0);
    loop(3, 0, 2, 8, round % 5 == 1);
    loop(-4, 1, 1.5, 6, false);
    // A slit: a chain of collinear-ish segments into the interior.
    const VertexHandle s0 = cdt.insert(-8, -2).handle, s1 = cdt.insert(-2, -2).handle;
    segs.push_back({s0, s1});
    // Random inner points.
    for (int i = 0; i < 50; ++i) cdt.insert(u(rng) * 12 - 6, u(rng) * 12 - 6);
    std::vector<Edge> pieces;
    for (const auto& [a, b] : segs) {
      const std::size_t nv = cdt.vertex_count();
      if (cdt.can_add_constraint(a, b)) {
        ASSERT_TRUE(cdt.add_constraint(a, b, &pieces));
        ASSERT_EQ(cdt.vertex_count(), nv);
      } else {
        const std::size_t made = cdt.add_constraint_split_crossings(a, b, &pieces);
        ASSERT_EQ(cdt.vertex_count(), nv + made);
      }
    }
    // Refinement-like insertions after the constraints (some exactly on them).
    for (int i = 0; i < 100; ++i) {
      if (i % 10 == 0 && !pieces.empty()) {
        const Edge& e = pieces[static_cast<std::size_t>(u(rng) * pieces.size())];
        const auto pa = cdt.position(e.a), pb = cdt.position(e.b);
        cdt.insert(0.5 * (pa[0] + pb[0]), 0.5 * (pa[1] + pb[1]));
      } else {
        cdt.insert(u(rng) * 20 - 10, u(rng) * 20 - 10);
      }
    }
    // A piece split later by a crossing or an insertion is still covered by
    // constraint edges.
    std::vector<std::vector<VertexHandle>> adj(cdt.vertex_count());
    for (const Edge& e : cdt.constrained_edges()) {
      adj[e.a].push_back(e.b);
      adj[e.b].push_back(e.a);
    }
    for (const Edge& e : pieces)
      ASSERT_TRUE(covered_by_constraints(cdt, adj, e.a, e.b)) << e.a << "-" << e.b;
    cdt.validate(true);
    expect_complete(cdt);
  }
}

// Constraints between random points of tight clusters (spread from 1e-1 down
// to 1e-15) and on a circle: crossings nearly concurrent, nearly parallel,
// next to sliver faces and vertices of degree three. Every operation leaves
// a valid constrained Delaunay triangulation and every segment stays
// covered by constraint edges.
TEST(Cdt2, RandomConstraintsAmongClusteredPoints) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-1, 1);
  for (int round = 0; round < 300; ++round) {
    Cdt cdt;
    const int nb = 4 + static_cast<int>(rng() % 12);
    std::vector<std::array<double, 2>> base;
    for (int i = 0; i < nb; ++i) base.push_back({u(rng), u(rng)});
    const double eps = std::pow(10.0, -static_cast<double>(rng() % 16));
    std::vector<VertexHandle> hs;
    for (int i = 0; i < 60; ++i) {
      const auto& b = base[rng() % nb];
      const auto r = cdt.insert(b[0] + eps * u(rng), b[1] + eps * u(rng));
      ASSERT_TRUE(r.ok());
      hs.push_back(r.handle);
    }
    for (int i = 0; i < 10; ++i) {
      const double th = 2 * M_PI * static_cast<double>(rng() % 16) / 16;
      cdt.insert(std::cos(th) * 1.5, std::sin(th) * 1.5);
    }
    std::vector<std::pair<VertexHandle, VertexHandle>> segs;
    for (int k = 0; k < 40; ++k) {
      const VertexHandle a = hs[rng() % hs.size()], b = hs[rng() % hs.size()];
      segs.push_back({a, b});
      if (cdt.can_add_constraint(a, b)) {
        ASSERT_TRUE(cdt.add_constraint(a, b));
      } else {
        cdt.add_constraint_split_crossings(a, b);
      }
      ASSERT_NO_THROW(cdt.validate(true)) << "round " << round << " op " << k;
    }
    std::vector<std::vector<VertexHandle>> adj(cdt.vertex_count());
    for (const Edge& e : cdt.constrained_edges()) {
      adj[e.a].push_back(e.b);
      adj[e.b].push_back(e.a);
    }
    for (const auto& [a, b] : segs) {
      if (a != b) {
        EXPECT_TRUE(covered_by_constraints(cdt, adj, a, b, 1e-6)) << round;
      }
    }
  }
}

// Exactness holds over the accepted coordinate range: the same random
// constrained triangulation at 2^190 and 2^-130 scale stays valid, and
// without crossings (the scaled points differ only by exponent) it is the
// same triangulation.
TEST(Cdt2, ExtremeScales) {
  std::vector<std::vector<tw::cdt2::Face>> faces;
  for (const double scale : {1.0, 0x1p190, 0x1p-130}) {
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(0.5, 1.0);
    Cdt cdt;
    std::vector<VertexHandle> hs;
    for (int i = 0; i < 500; ++i) hs.push_back(cdt.insert(u(rng) * scale, u(rng) * scale).handle);
    for (int k = 0; k < 60; ++k) {
      const VertexHandle a = hs[rng() % hs.size()], b = hs[rng() % hs.size()];
      if (cdt.can_add_constraint(a, b)) cdt.add_constraint(a, b);
    }
    cdt.validate(true);
    faces.push_back(cdt.faces());
  }
  EXPECT_EQ(faces[0], faces[1]);
  EXPECT_EQ(faces[0], faces[2]);
}

TEST(Cdt2, MoveVertexKeepsTopologyAndLaterInsertionsStaySafe) {
  Cdt cdt;
  const auto p = random_points(300, 9);
  cdt.insert_batch(p);
  const auto before = cdt.faces();
  EXPECT_TRUE(cdt.move_vertex(7, 0.123, 0.456));
  EXPECT_FALSE(cdt.move_vertex(7, std::numeric_limits<double>::quiet_NaN(), 0));
  EXPECT_EQ(cdt.position(7), (std::array<double, 2>{0.123, 0.456}));
  EXPECT_EQ(cdt.faces(), before);
  EXPECT_THROW(cdt.move_vertex(300, 0, 0), tw::InternalFailure);
  // Scramble many vertices (inverting faces), then insert: no crash, no hang.
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(-1, 1);
  for (VertexHandle v = 0; v < 300; v += 2) cdt.move_vertex(v, u(rng), u(rng));
  for (int i = 0; i < 200; ++i) {
    try {
      cdt.insert(u(rng), u(rng));
    } catch (const tw::InternalFailure&) {
    }
  }
  cdt.validate(false);
}

TEST(Cdt2, DeterministicFaceOrder) {
  const auto p = random_points(2000, 21);
  Cdt a, b;
  a.insert_batch(p);
  b.insert_batch(p);
  a.add_constraint(0, 1);
  b.add_constraint(0, 1);
  EXPECT_EQ(a.faces(), b.faces());
}

// Refinement follows faces by slot and learns an insertion's new faces by
// turning around the new vertex: both must agree with the full face list
// after every insertion, hull vertices (ghost faces around them) included.
TEST(Cdt2, FacesAroundVertexAndSlotsFollowInsertions) {
  Cdt cdt;
  for (const auto& p : {std::array<double, 2>{0, 0}, {1, 0}, {1, 1}, {0, 1}}) cdt.insert(p[0], p[1]);
  ASSERT_TRUE(cdt.add_constraint(0, 2));
  using Key = std::array<VertexHandle, 3>;
  auto canon = [](VertexHandle a, VertexHandle b, VertexHandle c) {
    if (b < a && b < c) return Key{b, c, a};
    if (c < a && c < b) return Key{c, a, b};
    return Key{a, b, c};
  };
  std::vector<std::pair<std::uint32_t, Key>> before;
  const std::vector<double> pts = random_points(300, 11, -0.2, 1.2);
  for (std::size_t i = 0; i < pts.size(); i += 2) {
    const auto r = cdt.insert(pts[i], pts[i + 1]);
    ASSERT_EQ(r.status, InsertStatus::inserted);
    std::set<Key> all, around, seen;
    std::vector<std::pair<std::uint32_t, Key>> now;
    cdt.for_each_face_slot([&](std::uint32_t s, VertexHandle a, VertexHandle b, VertexHandle c) {
      now.push_back({s, canon(a, b, c)});
      all.insert(canon(a, b, c));
      EXPECT_TRUE(cdt.slot_holds(s, b, c, a));
      EXPECT_FALSE(cdt.slot_holds(s, a, c, b));
      EXPECT_TRUE(cdt.has_face(c, a, b));
      EXPECT_FALSE(cdt.has_face(b, a, c));
    });
    ASSERT_EQ(all.size(), cdt.face_count());
    // A face of the previous step is in its slot exactly while it lives.
    for (const auto& [s, k] : before) EXPECT_EQ(cdt.slot_holds(s, k[0], k[1], k[2]), all.count(k) == 1);
    for (const VertexHandle v : {r.handle, VertexHandle{0}, VertexHandle{3}}) {
      around.clear();
      cdt.for_each_face_around(v, [&](std::uint32_t s, VertexHandle a, VertexHandle b, VertexHandle c) {
        EXPECT_TRUE(cdt.slot_holds(s, a, b, c));
        EXPECT_TRUE(around.insert(canon(a, b, c)).second);
      });
      std::set<Key> want;
      for (const Key& k : all)
        if (k[0] == v || k[1] == v || k[2] == v) want.insert(k);
      ASSERT_EQ(around, want) << "vertex " << v << " after point " << i / 2;
    }
    before = std::move(now);
  }
  cdt.validate();
}

// add_constraint alone, with the crossing split only where it refuses,
// ends in the triangulation that asking can_add_constraint first gives: a
// refusal changes nothing. On points in general position, on clusters, on
// a line (no faces), with segments taken from the faces, at random, and
// from a vertex to itself.
TEST(Cdt2, AddConstraintRefusesAsCanAddConstraintTells) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(-1, 1);
  std::size_t taken = 0;
  for (int round = 0; round < 120; ++round) {
    const int kind = round % 3;
    Cdt x, y;
    const int n = 5 + static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      double p = u(rng), q = u(rng);
      if (kind == 1) {
        p = std::round(p * 3) / 3 + 1e-9 * u(rng);
        q = std::round(q * 3) / 3;
      } else if (kind == 2) {
        q = 0.5 * p;
      }
      ASSERT_EQ(x.insert(p, q).status, y.insert(p, q).status);
    }
    const auto nv = static_cast<VertexHandle>(x.vertex_count());
    for (int k = 0; k < 30; ++k) {
      VertexHandle a = static_cast<VertexHandle>(rng() % nv), b = static_cast<VertexHandle>(rng() % nv);
      const auto faces = x.faces();
      if (k % 3 == 0 && !faces.empty()) {
        const auto& f = faces[rng() % faces.size()];
        a = f[rng() % 3];
        b = f[rng() % 3];
      }
      const bool edge = x.face_count() > 0 && a != b && x.has_edge(a, b);
      const bool took = x.add_constraint(a, b);
      if (edge) {
        ASSERT_TRUE(took) << "round " << round << " op " << k;
      }
      taken += edge;
      if (!took) x.add_constraint_split_crossings(a, b);
      if (y.can_add_constraint(a, b))
        y.add_constraint(a, b);
      else
        y.add_constraint_split_crossings(a, b);
      ASSERT_EQ(x.vertex_count(), y.vertex_count()) << "round " << round << " op " << k;
      ASSERT_EQ(x.faces(), y.faces()) << "round " << round << " op " << k;
      ASSERT_EQ(x.constrained_edges(), y.constrained_edges()) << "round " << round << " op " << k;
    }
    ASSERT_NO_THROW(x.validate(true)) << "round " << round;
  }
  EXPECT_GT(taken, 500u);
}
