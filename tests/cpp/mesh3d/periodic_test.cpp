#include "mesh3d/periodic.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>

#include "base/fail.hpp"
#include "surface_fixture.hpp"

using namespace tarnwick;
using namespace tarnwick::mesh3d;
using fixtures::Mesh;
using fixtures::Points;
using fixtures::Tris;

namespace {

const double kNan = std::numeric_limits<double>::quiet_NaN();
// Half the median edge of the octahedron below: sqrt(5825) / 2.
const double kHalfMedian = 0.5 * std::sqrt(5825.0);

// An octahedron, wound outward, on the near-equilateral triangle 0, 1, 5 (all
// three at distance 65 from the y axis) with the apexes 2 and 3 at y = +-40
// and its top vertex 4 at (65, 0, h), right above vertex 0: edge (0, 4) has
// length h, and the six edges from 2 and 3 to 0, 1 and 5 have length
// sqrt(5825), which is the median of the twelve edges. Merging 4 into 0
// leaves the double pyramid on 0, 1, 5, whose apexes sit low enough that no
// two of its faces turn more than 90 degrees against each other: a merge
// that keeps the surface sound.
Mesh octahedron(double h) {
  return {{{65, 0, 0}, {-33, 0, 56}, {0, 40, 0}, {0, -40, 0}, {65, 0, h}, {-33, 0, -56}},
          {{0, 2, 4}, {2, 1, 4}, {1, 3, 4}, {3, 0, 4}, {2, 0, 5}, {1, 2, 5}, {3, 1, 5}, {0, 3, 5}}};
}

// The octahedron after vertex 4 merged into vertex 0: the two triangles on
// the edge are gone, the others keep their corner slots, and the indices
// above 4 close up.
Mesh octahedron_collapsed() {
  return {{{65, 0, 0}, {-33, 0, 56}, {0, 40, 0}, {0, -40, 0}, {-33, 0, -56}},
          {{2, 1, 0}, {1, 3, 0}, {2, 0, 4}, {1, 2, 4}, {3, 1, 4}, {0, 3, 4}}};
}

// A closed "pillow": a square ring at z = 0, a flat top sheet at z = 1 with
// a short edge (a, b) = (4, 5), and a bottom cone. With p and q on the line
// x = 2 the top triangle (a, p, q) is a sliver around a alone.
Mesh pillow(double pq_x) {
  const double z = 1;
  Points v = {{0, 0, 0},     {4, 0, 0},     {4, 4, 0},    {0, 4, 0},      // ring 0..3
              {2.01, 2, z},  {2.11, 2, z},                                 // a = 4, b = 5
              {pq_x, 3, z},  {pq_x, 1, z},  {1, 2, z},    {3, 2, z},      // p, q, l, r = 6..9
              {2, 2, -1}};                                                 // s = 10
  const std::size_t a = 4, b = 5, p = 6, q = 7, l = 8, r = 9, s = 10;
  Tris t = {{a, p, q}, {q, p, l}, {a, b, p}, {a, q, b}, {b, r, p}, {b, q, r},
            {0, 1, q}, {1, r, q}, {1, 2, r}, {2, p, r}, {2, 3, p}, {3, l, p}, {3, 0, l}, {0, q, l},
            {1, 0, s}, {2, 1, s}, {3, 2, s}, {0, 3, s}};
  return {v, t};
}

// A pillow whose top sheet has the short edge (a, b) = (4, 5) and, around b,
// the triangle (b, L1, L2) whose edge L1-L2 runs between a and b: re-pointed
// to a it would turn over.
Mesh folded_pillow() {
  const double z = 1;
  Points v = {{0, 0, 0},    {4, 0, 0},    {4, 4, 0},   {0, 4, 0},   // ring 0..3
              {1.9, 2, z},  {2, 2, z},                              // a = 4, b = 5
              {1.8, 1.7, z}, {1.65, 1.4, z}, {3, 2, z}, {2, 3, z},   // L1..L4 = 6..9
              {1, 2, z},    {2, 2, -1}};                            // W = 10, s = 11
  const std::size_t a = 4, b = 5, l1 = 6, l2 = 7, l3 = 8, l4 = 9, w = 10, s = 11;
  Tris t = {{a, l1, b},   {a, b, l4},   {a, l4, w},   {a, w, l1},   {b, l1, l2}, {b, l2, l3}, {b, l3, l4},
            {0, 1, l2},   {1, l3, l2},  {1, 2, l3},   {2, l4, l3},  {2, 3, l4},  {3, w, l4},  {3, 0, w},
            {0, l2, l1},  {0, l1, w},   {1, 0, s},    {2, 1, s},    {3, 2, s},   {0, 3, s}};
  return {v, t};
}

// The expected result of merging b into a (a < b) and nothing else.
Mesh merged(const Mesh& m, std::size_t a, std::size_t b) {
  Mesh out;
  for (std::size_t i = 0; i < m.pts.size(); ++i)
    if (i != b) out.pts.push_back(m.pts[i]);
  for (Tri t : m.tris) {
    if (std::count(t.begin(), t.end(), a) && std::count(t.begin(), t.end(), b)) continue;
    for (auto& c : t) {
      if (c == b) c = a;
      if (c > b) --c;
    }
    out.tris.push_back(t);
  }
  return out;
}

// Torus of nu x nv quads split into two triangles each, wound consistently;
// positions jittered by a fixed pseudo-random sequence.
Mesh torus(std::size_t nu, std::size_t nv, double jitter, std::uint64_t seed) {
  Mesh m;
  std::uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  auto rnd = [&] {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(x >> 11) / 9007199254740992.0 - 0.5;
  };
  const double pi = 3.14159265358979323846;
  for (std::size_t i = 0; i < nu; ++i)
    for (std::size_t j = 0; j < nv; ++j) {
      const double u = 2 * pi * (static_cast<double>(i) + jitter * rnd()) / static_cast<double>(nu);
      const double w = 2 * pi * (static_cast<double>(j) + jitter * rnd()) / static_cast<double>(nv);
      m.pts.push_back({(3 + std::cos(w)) * std::cos(u), (3 + std::cos(w)) * std::sin(u), std::sin(w)});
    }
  for (std::size_t i = 0; i < nu; ++i)
    for (std::size_t j = 0; j < nv; ++j) {
      const std::size_t v00 = i * nv + j, v10 = (i + 1) % nu * nv + j;
      const std::size_t v01 = i * nv + (j + 1) % nv, v11 = (i + 1) % nu * nv + (j + 1) % nv;
      m.tris.push_back({v00, v10, v11});
      m.tris.push_back({v00, v11, v01});
    }
  return m;
}

// The octahedron with the short edge (0, 4) and its mirror image in the
// plane x = 65, which holds that edge: two closed surfaces that share it, so
// four triangles meet there and every other edge has two.
Mesh glued_octahedra() {
  Mesh m = octahedron(kHalfMedian);
  const std::size_t mirror[6] = {0, 6, 7, 8, 4, 9};
  for (std::size_t i : {1, 2, 3, 5}) m.pts.push_back({130 - m.pts[i][0], m.pts[i][1], m.pts[i][2]});
  const Tris first = m.tris;
  for (const Tri& t : first) m.tris.push_back({mirror[t[0]], mirror[t[2]], mirror[t[1]]});
  return m;
}

Mesh run(const Mesh& m, std::size_t passes, double ratio) {
  CollapsePeriodicInput in{m.pts, m.tris, passes, ratio};
  auto [v, t] = collapse_periodic_mesh_3d(in);
  return {std::move(v), std::move(t)};
}

void expect_same(const Mesh& got, const Mesh& want) {
  EXPECT_EQ(got.tris, want.tris);
  ASSERT_EQ(got.pts.size(), want.pts.size());
  for (std::size_t i = 0; i < got.pts.size(); ++i)
    for (int k = 0; k < 3; ++k) {
      if (std::isnan(want.pts[i][k]))
        EXPECT_TRUE(std::isnan(got.pts[i][k]));
      else
        EXPECT_EQ(got.pts[i][k], want.pts[i][k]) << "vertex " << i;
    }
}

Mesh with_extra_vertex(Mesh m) {
  m.pts.push_back({7, 7, 7});
  return m;
}

}  // namespace

// Every path that accepts no collapse hands back the input exactly, vertices
// no triangle uses included.
TEST(CollapsePeriodic, UnchangedTable) {
  Mesh three = {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {5, 5, 5}}, {{0, 1, 2}, {0, 2, 99}, {1, 0, 3}}};
  Mesh tetra = {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 0.01}}, {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}}};
  Mesh fin = octahedron(kHalfMedian);  // a third triangle on the short edge
  fin.pts.push_back({3, 3, 3});
  fin.tris.push_back({0, 4, 6});
  Mesh open = octahedron(kHalfMedian);  // vertex 0 on the border
  open.tris.pop_back();
  // The unit octahedron with its top vertex 4 moved to (1, 0, 0.5 sqrt(2)),
  // half the median edge away from vertex 0.
  Mesh regular_octahedron = octahedron(0.0);
  regular_octahedron.pts = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {1, 0, 0.5 * std::sqrt(2.0)}, {0, 0, -1}};
  Mesh fan = {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {0, -1, 0}, {0.001, 0.001, 0}},
              {{5, 1, 2}, {5, 2, 3}, {5, 3, 4}, {5, 4, 1}}};
  struct Case {
    std::string name;
    Mesh mesh;
    std::size_t passes;
    double ratio;
  };
  const std::vector<Case> cases = {
      {"three triangles, bad index unread", three, 3, 0.7},
      {"no passes", with_extra_vertex(octahedron(0.01)), 0, 0.7},
      {"closed tetrahedron", with_extra_vertex(tetra), 3, 0.7},
      {"threshold just below the short edge", with_extra_vertex(octahedron(kHalfMedian)), 3, 0.49},
      {"ratio 0 and no coincident vertices", with_extra_vertex(octahedron(0.01)), 3, 0.0},
      {"non-manifold edge locks its ends", fin, 3, 0.7},
      {"edge of four triangles locks its ends", glued_octahedra(), 3, 0.5},
      {"border vertex locked", with_extra_vertex(open), 3, 0.7},
      {"every edge touches the border", fan, 3, 5.0},
      {"sliver around the kept vertex", pillow(2.0), 1, 0.2},
      // |n| / L^2 = 0.019 for the triangle (a, p, q)
      {"near-sliver around the kept vertex", pillow(1.972), 1, 0.2},
      {"re-pointed triangle would turn over", folded_pillow(), 1, 0.1},
      // Each re-pointed triangle turns by 27 degrees only, but the top goes
      // flat and meets the lower faces at 125 degrees where they met at 71.
      {"flattened top folds against the lower faces", regular_octahedron, 3, 0.7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same(run(c.mesh, c.passes, c.ratio), c.mesh);
  }
}

TEST(CollapsePeriodic, CollapseTable) {
  Mesh degenerate = octahedron(kHalfMedian);
  degenerate.tris.push_back({2, 2, 1});  // dropped by the rebuild
  Mesh fat = pillow(1.5);
  Mesh just_fat = pillow(1.968);  // |n| / L^2 = 0.021 for (a, p, q)
  struct Case {
    std::string name;
    Mesh mesh;
    std::size_t passes;
    double ratio;
    Mesh want;
  };
  const std::vector<Case> cases = {
      // 0.5 x sqrt(5825) is exactly the short edge's length: at the threshold
      // is still a candidate.
      {"edge at the threshold", with_extra_vertex(octahedron(kHalfMedian)), 1, 0.5, octahedron_collapsed()},
      {"later passes find nothing more", octahedron(kHalfMedian), 3, 0.5, octahedron_collapsed()},
      {"degenerate triangle dropped", degenerate, 1, 0.5, octahedron_collapsed()},
      {"ratio 0 takes coincident vertices", octahedron(0.0), 3, 0.0, octahedron_collapsed()},
      {"removed vertex's triangles re-pointed", fat, 1, 0.2, merged(fat, 4, 5)},
      {"kept vertex's triangle just over the shape floor", just_fat, 1, 0.2, merged(just_fat, 4, 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same(run(c.mesh, c.passes, c.ratio), c.want);
  }
}

// A NaN ratio gives a NaN threshold, which stops nothing: every edge is tried.
TEST(CollapsePeriodic, NanRatioTriesEveryEdge) {
  const Mesh m = octahedron(1.6 * kHalfMedian);  // above 0.7 x the median
  EXPECT_EQ(run(m, 1, 0.7).tris, m.tris);
  EXPECT_LT(run(m, 1, kNan).tris.size(), m.tris.size());
}

// Two closed two-sided triangles: each collapse removes both triangles on its
// edge, so nothing is left, and the vertex list comes back as it was.
TEST(CollapsePeriodic, NothingLeft) {
  Mesh m = {{{0, 0, 0}, {1, 0, 0}, {0, 2, 0}, {5, 0, 0}, {6, 0, 0}, {5, 2, 0}},
            {{0, 1, 2}, {1, 0, 2}, {3, 4, 5}, {4, 3, 5}}};
  const Mesh got = run(m, 3, 0.7);
  EXPECT_TRUE(got.tris.empty());
  expect_same({got.pts, m.tris}, m);
}

TEST(CollapsePeriodic, BadCornerFails) {
  for (std::size_t bad : {std::size_t{6}, std::numeric_limits<std::size_t>::max()}) {
    Mesh m = octahedron(kHalfMedian);
    m.tris[5][1] = bad;
    EXPECT_THROW(run(m, 1, 0.7), InternalFailure) << bad;
  }
}

// A NaN position must not upset the sorts or the tests; whatever is kept is
// an input position in input order.
TEST(CollapsePeriodic, NanPositionIsSafe) {
  for (std::size_t k = 0; k < 6; ++k) {
    Mesh m = octahedron(kHalfMedian);
    m.pts[k][k % 3] = kNan;
    for (double ratio : {0.7, kNan}) {
      const Mesh got = run(m, 3, ratio);
      EXPECT_LE(got.pts.size(), m.pts.size());
      for (const Tri& t : got.tris)
        for (std::size_t c : t) EXPECT_LT(c, got.pts.size());
    }
  }
}

// On a closed torus the collapses keep the surface closed, manifold,
// consistently wound and of the same genus, create no repeated triangle and
// keep the surviving vertices where they were, in their order.
TEST(CollapsePeriodic, TorusStaysSoundSurface) {
  for (std::uint64_t seed : {1u, 2u, 3u})
    for (double jitter : {0.0, 0.4})
      for (double ratio : {0.7, 1.0, 1.5}) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed << " jitter " << jitter << " ratio " << ratio);
        const Mesh in = torus(24, 12, jitter, seed);
        const Mesh out = run(in, 3, ratio);
        if (ratio >= 1.0) {
          EXPECT_LT(out.tris.size(), in.tris.size() * 3 / 4);
        }

        std::map<std::pair<std::size_t, std::size_t>, int> directed;
        std::set<Tri> seen;
        for (const Tri& t : out.tris) {
          Tri s = t;
          std::sort(s.begin(), s.end());
          EXPECT_TRUE(seen.insert(s).second);
          for (int k = 0; k < 3; ++k) ++directed[{t[k], t[(k + 1) % 3]}];
        }
        for (const auto& [e, n] : directed) {
          EXPECT_EQ(n, 1);
          EXPECT_EQ(directed.count({e.second, e.first}), 1u);
        }
        const std::size_t edges = directed.size() / 2;
        EXPECT_EQ(out.pts.size() + out.tris.size(), edges);  // Euler characteristic 0

        std::size_t j = 0;  // output positions are a subsequence of the input's
        for (const Point3& p : out.pts) {
          while (j < in.pts.size() && in.pts[j] != p) ++j;
          ASSERT_LT(j, in.pts.size());
          ++j;
        }
        expect_same(run(in, 3, ratio), out);
      }
}

// Scaling by a power of two is exact, so the result must be the same mesh
// scaled, down to the bit, in any unit. At 2^130 the product of two squared
// triangle normals in the turn test overflowed to infinity and every
// collapse was refused.
TEST(CollapsePeriodic, ResultDoesNotDependOnTheUnit) {
  const Mesh in = torus(24, 12, 0.4, 2);
  const Mesh want = run(in, 3, 1.0);
  ASSERT_LT(want.tris.size(), in.tris.size());
  for (double scale : {std::ldexp(1.0, -20), std::ldexp(1.0, 20), std::ldexp(1.0, 130)}) {
    SCOPED_TRACE(::testing::Message() << "scale " << scale);
    Mesh scaled = in;
    for (Point3& p : scaled.pts)
      for (double& c : p) c *= scale;
    Mesh got = run(scaled, 3, 1.0);
    for (Point3& p : got.pts)
      for (double& c : p) c /= scale;
    expect_same(got, want);
  }
}
