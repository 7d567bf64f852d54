#include "mesh3d/qem.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "base/fail.hpp"
#include "surface_fixture.hpp"

using namespace tarnwick;
using namespace tarnwick::mesh3d;
using fixtures::Mesh;
using fixtures::Points;
using fixtures::Tris;

namespace {

// nx * ny vertices at spacing h in the plane z = 0, vertex (i, j) at j * nx + i;
// two triangles per cell, counter-clockwise seen from +z.
Mesh grid(std::size_t nx, std::size_t ny, double h = 1.0) {
  Mesh m;
  for (std::size_t j = 0; j < ny; ++j)
    for (std::size_t i = 0; i < nx; ++i) m.pts.push_back({static_cast<double>(i) * h, static_cast<double>(j) * h, 0.0});
  for (std::size_t j = 0; j + 1 < ny; ++j)
    for (std::size_t i = 0; i + 1 < nx; ++i) {
      const std::size_t v00 = j * nx + i, v10 = v00 + 1, v01 = v00 + nx, v11 = v01 + 1;
      m.tris.push_back({v00, v10, v11});
      m.tris.push_back({v00, v11, v01});
    }
  return m;
}

// Unit icosphere, outward wound: 20 * 4^level triangles.
Mesh icosphere(int level) {
  const double t = (1.0 + std::sqrt(5.0)) / 2.0;
  Mesh m;
  m.pts = {{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0}, {0, -1, t}, {0, 1, t},
           {0, -1, -t}, {0, 1, -t}, {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}};
  m.tris = {{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11}, {1, 5, 9}, {5, 11, 4},
            {11, 10, 2}, {10, 7, 6}, {7, 1, 8},  {3, 9, 4},  {3, 4, 2},   {3, 2, 6}, {3, 6, 8},
            {3, 8, 9},  {4, 9, 5},  {2, 4, 11},  {6, 2, 10}, {8, 6, 7},   {9, 8, 1}};
  auto unit = [](Point3 p) {
    const double r = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
    return Point3{p[0] / r, p[1] / r, p[2] / r};
  };
  for (Point3& p : m.pts) p = unit(p);
  for (int l = 0; l < level; ++l) {
    std::map<std::pair<std::size_t, std::size_t>, std::size_t> mid;
    auto midpoint = [&](std::size_t a, std::size_t b) {
      auto key = std::minmax(a, b);
      auto it = mid.find(key);
      if (it != mid.end()) return it->second;
      const Point3& p = m.pts[a];
      const Point3& q = m.pts[b];
      m.pts.push_back(unit({p[0] + q[0], p[1] + q[1], p[2] + q[2]}));
      mid.emplace(key, m.pts.size() - 1);
      return m.pts.size() - 1;
    };
    Tris next;
    for (const Tri& c : m.tris) {
      const std::size_t ab = midpoint(c[0], c[1]), bc = midpoint(c[1], c[2]), ca = midpoint(c[2], c[0]);
      next.push_back({c[0], ab, ca});
      next.push_back({c[1], bc, ab});
      next.push_back({c[2], ca, bc});
      next.push_back({ab, bc, ca});
    }
    m.tris = next;
  }
  return m;
}

// Surface of the cube [-1, 1]^3, each face an n x n grid, outward wound,
// vertices shared along the cube's edges.
Mesh cube(int n) {
  Mesh m;
  std::map<std::array<int, 3>, std::size_t> index;
  auto vertex = [&](std::array<int, 3> g) {
    auto [it, fresh] = index.emplace(g, m.pts.size());
    if (fresh) m.pts.push_back({2.0 * g[0] / n - 1.0, 2.0 * g[1] / n - 1.0, 2.0 * g[2] / n - 1.0});
    return it->second;
  };
  for (int axis = 0; axis < 3; ++axis)
    for (int side = 0; side < 2; ++side) {
      const int u = (axis + 1) % 3, v = (axis + 2) % 3;
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
          auto g = [&](int di, int dj) {
            std::array<int, 3> c{};
            c[axis] = side * n;
            c[u] = i + di;
            c[v] = j + dj;
            return vertex(c);
          };
          const std::size_t a = g(0, 0), b = g(1, 0), c = g(1, 1), d = g(0, 1);
          // (u, v, axis) is right-handed, so (a, b, c) faces +axis.
          if (side == 1) {
            m.tris.push_back({a, b, c});
            m.tris.push_back({a, c, d});
          } else {
            m.tris.push_back({a, c, b});
            m.tris.push_back({a, d, c});
          }
        }
    }
  return m;
}

// k disjoint regular tetrahedra of side 2 * sqrt(2), far apart.
Mesh tetrahedra(std::size_t k) {
  Mesh m;
  for (std::size_t i = 0; i < k; ++i) {
    const double x = 10.0 * static_cast<double>(i);
    const std::size_t o = m.pts.size();
    m.pts.insert(m.pts.end(), {{x + 1, 1, 1}, {x + 1, -1, -1}, {x - 1, 1, -1}, {x - 1, -1, 1}});
    m.tris.insert(m.tris.end(), {{o, o + 1, o + 2}, {o, o + 3, o + 1}, {o, o + 2, o + 3}, {o + 1, o + 3, o + 2}});
  }
  return m;
}

std::map<std::pair<std::size_t, std::size_t>, int> directed_sides(const Tris& tris) {
  std::map<std::pair<std::size_t, std::size_t>, int> d;
  for (const Tri& t : tris)
    for (int k = 0; k < 3; ++k) ++d[{t[k], t[(k + 1) % 3]}];
  return d;
}

// Every directed side once and its reverse once.
bool closed_and_consistent(const Tris& tris) {
  const auto d = directed_sides(tris);
  for (const auto& [e, n] : d) {
    if (n != 1) return false;
    auto it = d.find({e.second, e.first});
    if (it == d.end() || it->second != 1) return false;
  }
  return true;
}

// The mesh is well formed: corners in range, distinct, and every vertex used.
void expect_compact(const Mesh& m) {
  std::vector<char> used(m.pts.size(), 0);
  for (const Tri& t : m.tris) {
    for (std::size_t v : t) {
      ASSERT_LT(v, m.pts.size());
      used[v] = 1;
    }
    EXPECT_TRUE(t[0] != t[1] && t[1] != t[2] && t[0] != t[2]);
  }
  EXPECT_EQ(std::count(used.begin(), used.end(), 1), static_cast<long>(m.pts.size()));
}

Point3 normal(const Points& p, const Tri& t) {
  const Point3 &a = p[t[0]], &b = p[t[1]], &c = p[t[2]];
  const double ux = b[0] - a[0], uy = b[1] - a[1], uz = b[2] - a[2];
  const double vx = c[0] - a[0], vy = c[1] - a[1], vz = c[2] - a[2];
  return {uy * vz - uz * vy, uz * vx - ux * vz, ux * vy - uy * vx};
}

Mesh decimated(Mesh m, double target_h, std::size_t num_boundary = 0) {
  decimate_qem(m.pts, m.tris, target_h, num_boundary);
  return m;
}

}  // namespace

// Inputs the stop tests or the candidate rules leave exactly as they came.
TEST(QemDecimate, UnchangedInputs) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Mesh sphere_plus = icosphere(2);  // 320 triangles
  sphere_plus.pts.push_back({5, 5, 5});  // used by no triangle
  Mesh strip = grid(130, 2);  // 258 triangles, every vertex on the open boundary
  strip.tris.push_back({3, 3, 4});
  struct Case {
    const char* name;
    Mesh mesh;
    double target_h;
    std::size_t num_boundary;
  };
  const Case cases[] = {
      // Fewer than 4 triangles are not even read: the bad corner goes unnoticed.
      {"three triangles", {grid(3, 2).pts, {{0, 1, 4}, {0, 4, 3}, {1, 2, 99}}}, 1e9, 0},
      {"three triangles, NaN target", {grid(3, 2).pts, {{0, 1, 4}, {0, 4, 3}, {1, 2, 5}}}, nan, 0},
      {"200 triangles", grid(11, 11), 1e9, 0},
      {"median equals half the target", grid(15, 15), 2.0, 0},
      {"median above half the target", grid(15, 15), 1.5, 0},
      {"zero target", icosphere(2), 0.0, 0},
      {"negative target", icosphere(2), -1.0, 0},
      {"every vertex locked", sphere_plus, 1e9, sphere_plus.pts.size()},
      {"every vertex on an open edge", strip, 1e9, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Mesh out = decimated(c.mesh, c.target_h, c.num_boundary);
    EXPECT_EQ(out.pts, c.mesh.pts);
    EXPECT_EQ(out.tris, c.mesh.tris);
  }
}

// The pass stops on the median against half the target, strictly below it
// goes on; a NaN target never stops it there.
TEST(QemDecimate, MedianThreshold) {
  const Mesh g = grid(15, 15);  // sampled median side length exactly 1
  for (double target : {2.0 * (1 + 1e-12), std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(target);
    const Mesh out = decimated(g, target);
    EXPECT_LT(out.tris.size(), g.tris.size());
    expect_compact(out);
  }
}

// With a single free edge the result is known exactly: the lower index stays,
// at the midpoint (a planar patch has no unique optimum), the higher index
// goes, the edge's two triangles go, and later vertices move down by one.
TEST(QemDecimate, SingleCandidateCollapse) {
  const Mesh g = grid(15, 15);
  const std::size_t nv = g.pts.size();
  // Interior vertices p = (7, 7) and q = (8, 7) become the last two.
  const std::size_t p = 7 * 15 + 7, q = p + 1;
  std::vector<std::size_t> perm(nv);  // old -> new
  std::size_t next = 0;
  for (std::size_t v = 0; v < nv; ++v)
    if (v != p && v != q) perm[v] = next++;
  perm[p] = nv - 2;
  perm[q] = nv - 1;
  Mesh in;
  in.pts.resize(nv);
  for (std::size_t v = 0; v < nv; ++v) in.pts[perm[v]] = g.pts[v];
  for (const Tri& t : g.tris) in.tris.push_back({perm[t[0]], perm[t[1]], perm[t[2]]});

  Mesh want;
  want.pts.assign(in.pts.begin(), in.pts.end() - 1);
  want.pts[nv - 2] = {7.5, 7.0, 0.0};
  const std::size_t a = nv - 2, b = nv - 1;
  for (Tri t : in.tris) {
    const bool has_a = std::find(t.begin(), t.end(), a) != t.end();
    const bool has_b = std::find(t.begin(), t.end(), b) != t.end();
    if (has_a && has_b) continue;
    for (std::size_t& v : t)
      if (v == b) v = a;
    want.tris.push_back(t);
  }
  ASSERT_EQ(want.tris.size(), in.tris.size() - 2);

  const Mesh out = decimated(in, 100.0, nv - 2);
  EXPECT_EQ(out.pts, want.pts);
  EXPECT_EQ(out.tris, want.tris);
}

// On a cube every plane is a face plane: within a face the summed quadric is
// singular (midpoint), along an edge too, and at a corner three planes pin
// the solution to the corner itself. One pass (the second stops on the
// median) keeps the surface exactly, corners included.
TEST(QemDecimate, CubeKeepsItsShapeThroughAPass) {
  const Mesh in = cube(8);  // 768 triangles, sides 0.25
  const Mesh out = decimated(in, 0.9);
  expect_compact(out);
  EXPECT_LE(out.tris.size(), in.tris.size() / 2 + 2);
  EXPECT_TRUE(closed_and_consistent(out.tris));
  std::size_t corners = 0;
  for (const Point3& p : out.pts) {
    int on_face = 0, at_corner = 0;
    for (double c : p) {
      EXPECT_LE(std::fabs(c), 1.0 + 1e-12);
      on_face += std::fabs(std::fabs(c) - 1.0) < 1e-12;
      at_corner += std::fabs(c) == 1.0;
    }
    EXPECT_GE(on_face, 1);
    corners += at_corner == 3;
  }
  EXPECT_EQ(corners, 8u);
  // Each triangle still faces outward: its normal points along the axis of a face it lies in.
  for (const Tri& t : out.tris) {
    const Point3 n = normal(out.pts, t);
    Point3 c{};
    for (std::size_t v : t)
      for (int k = 0; k < 3; ++k) c[k] += out.pts[v][k] / 3.0;
    EXPECT_GT(n[0] * c[0] + n[1] * c[1] + n[2] * c[2], 0.0);
  }
}

// The same cube turned to a slant and decimated until the count stops it.
// Within a face and along an edge the summed quadric is singular only up to
// rounding there; the point must still be a minimizer near the edge (on the
// face, on the edge line), not one that rounding pushes along the crease and
// off the solid, nor the edge midpoint that cuts a crease.
TEST(QemDecimate, TurnedCubeKeepsItsShape) {
  struct Turn {
    double ax, ay, az;
  };
  for (const Turn& turn :
       {Turn{0.0, 0.0, 0.0}, Turn{0.3, 0.7, 0.2}, Turn{1.1, 0.2, 2.5}, Turn{0.05, 0.01, 0.0}}) {
    SCOPED_TRACE(testing::Message() << "turn " << turn.ax << " " << turn.ay << " " << turn.az);
    // Rotation R = Rz * Ry * Rx; rows of R map cube coordinates to the turned ones.
    const double ca = std::cos(turn.ax), sa = std::sin(turn.ax);
    const double cb = std::cos(turn.ay), sb = std::sin(turn.ay);
    const double cc = std::cos(turn.az), sc = std::sin(turn.az);
    const double r[3][3] = {{cc * cb, cc * sb * sa - sc * ca, cc * sb * ca + sc * sa},
                            {sc * cb, sc * sb * sa + cc * ca, sc * sb * ca - cc * sa},
                            {-sb, cb * sa, cb * ca}};
    Mesh in = cube(8);  // 768 triangles, sides 0.25
    for (Point3& p : in.pts) {
      const Point3 q = p;
      for (int i = 0; i < 3; ++i) p[i] = r[i][0] * q[0] + r[i][1] * q[1] + r[i][2] * q[2];
    }
    const Mesh out = decimated(in, 1.2);
    expect_compact(out);
    EXPECT_LT(out.tris.size(), in.tris.size() / 3);
    EXPECT_TRUE(closed_and_consistent(out.tris));
    for (const Point3& p : out.pts) {
      Point3 q{};  // back in cube coordinates: R^T p
      for (int i = 0; i < 3; ++i) q[i] = r[0][i] * p[0] + r[1][i] * p[1] + r[2][i] * p[2];
      const double outside = std::max({std::fabs(q[0]), std::fabs(q[1]), std::fabs(q[2])}) - 1.0;
      EXPECT_NEAR(outside, 0.0, 1e-12) << q[0] << " " << q[1] << " " << q[2];
    }
  }
}

// Scaling by a power of two is exact, so the decimated mesh must be the same
// mesh scaled, down to the bit. At 2^150 the product of two squared triangle
// normals in the turn test overflowed to infinity and every collapse was
// refused.
TEST(QemDecimate, ResultDoesNotDependOnTheUnit) {
  const Mesh want = decimated(icosphere(3), 0.4);
  ASSERT_LT(want.tris.size(), icosphere(3).tris.size());
  for (double scale : {std::ldexp(1.0, -20), std::ldexp(1.0, 20), std::ldexp(1.0, 150)}) {
    SCOPED_TRACE(testing::Message() << "scale " << scale);
    Mesh in = icosphere(3);
    for (Point3& p : in.pts)
      for (double& c : p) c *= scale;
    Mesh got = decimated(in, 0.4 * scale);
    EXPECT_EQ(got.tris, want.tris);
    ASSERT_EQ(got.pts.size(), want.pts.size());
    for (std::size_t i = 0; i < got.pts.size(); ++i)
      for (int k = 0; k < 3; ++k) EXPECT_EQ(got.pts[i][k] / scale, want.pts[i][k]) << "vertex " << i;
  }
}

// A curved closed surface: the quadric solve keeps the vertices near the
// sphere, the run repeats exactly, and it stops by one of its tests.
TEST(QemDecimate, SphereStaysNearTheSurface) {
  const Mesh in = icosphere(4);  // 5120 triangles, sides about 0.06
  const double target = 0.4;
  const Mesh out = decimated(in, target);
  expect_compact(out);
  EXPECT_LT(out.tris.size(), in.tris.size() / 4);
  EXPECT_TRUE(closed_and_consistent(out.tris));
  for (const Point3& p : out.pts) {
    const double r = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
    EXPECT_NEAR(r, 1.0, 0.02);
  }
  const Mesh again = decimated(in, target);
  EXPECT_EQ(again.pts, out.pts);
  EXPECT_EQ(again.tris, out.tris);
  // Stopped because the sampled sides reached half the target (or too few triangles remain).
  std::vector<double> len;
  for (const Tri& t : out.tris)
    for (int k = 0; k < 3; ++k) {
      const Point3 &a = out.pts[t[k]], &b = out.pts[t[(k + 1) % 3]];
      len.push_back(std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]));
    }
  std::sort(len.begin(), len.end());
  EXPECT_TRUE(out.tris.size() < 201 || len[len.size() / 2] >= 0.5 * target * 0.9);
}

// A closed tetrahedron has no collapse that leaves a surface: merging an edge
// would leave two coincident triangles, and the next merge nothing at all.
// Disjoint tetrahedra therefore come back whole, however far the target is.
TEST(QemDecimate, ClosedTetrahedraStayWhole) {
  for (std::size_t k : {std::size_t{60}, std::size_t{150}}) {
    SCOPED_TRACE(k);
    const Mesh in = tetrahedra(k);
    const Mesh out = decimated(in, 1e9);
    EXPECT_EQ(out.pts, in.pts);
    EXPECT_EQ(out.tris, in.tris);
  }
}

// Vertices of valence three (a triangle split at its centroid) sit between
// two neighbours whose edge must not collapse: the merge would lay two
// sides on top of each other and leave the centre on two coincident
// triangles, which a later collapse removes with it. With the centres
// locked (moved to the front of the list), and one locked vertex that no
// triangle uses, the sphere stays closed and oriented, and every locked
// vertex keeps its index and position.
TEST(QemDecimate, LinkConditionKeepsTheSurfaceAndLockedVertices) {
  Mesh base = icosphere(3);
  Tris tris;
  std::vector<Point3> centres;
  for (std::size_t t = 0; t < base.tris.size(); ++t) {
    const Tri c = base.tris[t];
    if (t % 7 != 3) {
      tris.push_back(c);
      continue;
    }
    Point3 m{};
    for (std::size_t v : c)
      for (int k = 0; k < 3; ++k) m[k] += base.pts[v][k] / 3.0;
    const std::size_t ci = base.pts.size() + centres.size();
    centres.push_back(m);
    tris.push_back({c[0], c[1], ci});
    tris.push_back({c[1], c[2], ci});
    tris.push_back({c[2], c[0], ci});
  }
  // Locked first: an unused vertex, then the centres; then the sphere.
  const std::size_t locked = centres.size() + 1;
  Mesh in;
  in.pts.push_back({5.0, 5.0, 5.0});
  in.pts.insert(in.pts.end(), centres.begin(), centres.end());
  in.pts.insert(in.pts.end(), base.pts.begin(), base.pts.end());
  const std::size_t nb = base.pts.size();
  for (Tri t : tris) {
    for (std::size_t& v : t) v = v < nb ? v + locked : v - nb + 1;
    in.tris.push_back(t);
  }
  for (double target : {0.3, 0.6, 2.0}) {
    SCOPED_TRACE(target);
    const Mesh out = decimated(in, target, locked);
    EXPECT_LT(out.tris.size(), in.tris.size());
    EXPECT_TRUE(closed_and_consistent(out.tris));
    ASSERT_GE(out.pts.size(), locked);
    for (std::size_t v = 0; v < locked; ++v) EXPECT_EQ(out.pts[v], in.pts[v]);
  }
}

// Compaction after a productive pass drops the free vertices no triangle
// uses and the triangles with a repeated corner.
TEST(QemDecimate, CompactionDropsUnusedAndDegenerate) {
  Mesh in = grid(15, 15);
  in.pts.insert(in.pts.begin(), {-9, -9, 0});  // vertex 0, unused
  for (Tri& t : in.tris)
    for (std::size_t& v : t) ++v;
  in.tris.push_back({2, 2, 3});  // a repeated corner, along the open border
  const Mesh out = decimated(in, 1e9);
  expect_compact(out);
  EXPECT_LT(out.pts.size(), in.pts.size() - 1);
  // The border of the grid is open, so it stays in place; vertex 1 (grid
  // corner (0, 0)) is now vertex 0.
  EXPECT_EQ(out.pts[0], (Point3{0, 0, 0}));
  for (const Point3& p : out.pts) EXPECT_EQ(p[2], 0.0);
  // Planar collapses that pass the fold test keep every triangle facing +z.
  for (const Tri& t : out.tris) EXPECT_GT(normal(out.pts, t)[2], 0.0);
}

// Two triangles sharing the side (a, a) make (a, a) a free edge whose
// collapse removes every triangle at a, opening the sphere there.
TEST(QemDecimate, RepeatedCornerSideRemovesItsStar) {
  Mesh in = icosphere(2);
  const std::size_t a = 0, b = 11, c = 5;  // a vertex and two of its neighbours
  in.tris.push_back({a, a, b});
  in.tris.push_back({a, a, c});
  const Mesh out = decimated(in, 1e9);
  expect_compact(out);
  const auto d = directed_sides(out.tris);
  std::size_t open = 0;
  for (const auto& [e, n] : d) open += d.find({e.second, e.first}) == d.end();
  EXPECT_GT(open, 0u);
  const Mesh plain = decimated(icosphere(2), 1e9);
  EXPECT_TRUE(closed_and_consistent(plain.tris));
}

// A corner past the vertex list ends the call, wherever it sits, and the
// caller's lists are not touched.
TEST(QemDecimate, BadCornerIsAnInternalFailure) {
  for (std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{300}}) {
    SCOPED_TRACE(at);
    Mesh in = icosphere(2);
    in.tris[at][1] = in.pts.size();
    Mesh copy = in;
    EXPECT_THROW(decimate_qem(copy.pts, copy.tris, 1e9, 0), InternalFailure);
    EXPECT_EQ(copy.pts, in.pts);
    EXPECT_EQ(copy.tris, in.tris);
  }
}

// Non-finite coordinates travel through without breaking the bookkeeping.
TEST(QemDecimate, NanCoordinatesDoNotBreakTheMesh) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t v : {std::size_t{0}, std::size_t{40}}) {
    SCOPED_TRACE(v);
    Mesh in = icosphere(3);
    in.pts[v][1] = nan;
    const Mesh out = decimated(in, 1.0);
    expect_compact(out);
    EXPECT_LT(out.tris.size(), in.tris.size());
  }
}
