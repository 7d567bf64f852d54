// Sliver removal: edge removal, face removal and point insertion raise the
// worst dihedral angle without moving a vertex, without changing the mesh's
// surface (its triangles change only by flips within one plane), and every
// tetrahedron stays positive.
#include "volume/sliver_removal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include "volume/delaunay3d.hpp"
#include "volume/mesh_fixtures.hpp"
#include "volume/optimize.hpp"
#include "volume/predicates3d.hpp"

namespace {

namespace mi = tw::volume::mesh_improve;
using tw::Point3;
using tw::Tet;
using tw::volume::optimize::min_dihedral_sine;
using tw::volume::predicates3d::orient_3d;
using Face = std::array<std::size_t, 3>;

Face sorted_face(std::size_t a, std::size_t b, std::size_t c) {
  Face f{a, b, c};
  std::sort(f.begin(), f.end());
  return f;
}

std::map<Face, int> face_uses(const std::vector<Tet>& tets) {
  std::map<Face, int> m;
  for (const Tet& t : tets)
    for (int k = 0; k < 4; ++k) ++m[sorted_face(t[(k + 1) % 4], t[(k + 2) % 4], t[(k + 3) % 4])];
  return m;
}

std::set<Face> outer_faces(const std::vector<Tet>& tets) {
  std::set<Face> out;
  for (const auto& [f, n] : face_uses(tets))
    if (n == 1) out.insert(f);
  return out;
}

double worst_sine(const std::vector<Point3>& p, const std::vector<Tet>& tets) {
  double w = std::numeric_limits<double>::infinity();
  for (const Tet& t : tets) w = std::min(w, min_dihedral_sine(p[t[0]], p[t[1]], p[t[2]], p[t[3]]));
  return w;
}

double volume(const std::vector<Point3>& p, const std::vector<Tet>& tets) {
  double v = 0.0;
  for (const Tet& t : tets) v += orient_3d(p[t[0]], p[t[1]], p[t[2]], p[t[3]]) / 6.0;
  return v;
}

struct Result {
  std::vector<Point3> points;
  std::vector<Tet> tets;
  mi::SliverCounts counts;
};

// Does q lie on one of the triangles (to within 1e-12 of their size)?
bool on_triangles(const Point3& q, const std::vector<Point3>& p, const std::set<Face>& faces) {
  for (const Face& f : faces) {
    const Point3 &a = p[f[0]], &b = p[f[1]], &c = p[f[2]];
    const Point3 u{b[0] - a[0], b[1] - a[1], b[2] - a[2]}, v{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const Point3 w{q[0] - a[0], q[1] - a[1], q[2] - a[2]};
    const Point3 n{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    const double nn = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
    const double size2 = std::max(u[0] * u[0] + u[1] * u[1] + u[2] * u[2], v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    const double off = n[0] * w[0] + n[1] * w[1] + n[2] * w[2];
    if (!(off * off <= 1e-24 * size2 * nn)) continue;
    // Barycentric coordinates in the triangle's plane.
    const double uu = u[0] * u[0] + u[1] * u[1] + u[2] * u[2], uv = u[0] * v[0] + u[1] * v[1] + u[2] * v[2];
    const double vv = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
    const double wu = w[0] * u[0] + w[1] * u[1] + w[2] * u[2], wv = w[0] * v[0] + w[1] * v[1] + w[2] * v[2];
    const double det = uu * vv - uv * uv;
    const double s = (wu * vv - wv * uv) / det, t = (wv * uu - wu * uv) / det;
    if (s >= -1e-12 && t >= -1e-12 && s + t <= 1.0 + 1e-12) return true;
  }
  return false;
}

double area(const std::vector<Point3>& p, const std::set<Face>& faces) {
  double total = 0.0;
  for (const Face& f : faces) {
    const Point3 &a = p[f[0]], &b = p[f[1]], &c = p[f[2]];
    const Point3 u{b[0] - a[0], b[1] - a[1], b[2] - a[2]}, v{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const Point3 n{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    total += 0.5 * std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
  }
  return total;
}

// Runs the stage and checks what must hold on every mesh: the points only
// appended (one per insertion), the tetrahedra positive and filling the same
// volume, meeting face to face, the surface (faces used once) covering the
// same ground (its triangles the same, or flipped within one plane: each new
// one's corners and centroid on the old surface, the same area), and the
// worst dihedral sine not lowered.
Result run_checked(const char* what, const std::vector<Point3>& points, const std::vector<Tet>& tets,
                   std::size_t max_tets = 0, const std::vector<std::uint8_t>* protect = nullptr) {
  Result r{points, tets, {}};
  if (max_tets == 0) max_tets = 10 * tets.size();
  r.counts = mi::remove_slivers(r.points, r.tets, max_tets, protect);
  EXPECT_LE(r.tets.size(), std::max(max_tets, tets.size())) << what;
  EXPECT_EQ(r.points.size(), points.size() + r.counts.insertions) << what;
  EXPECT_TRUE(std::equal(points.begin(), points.end(), r.points.begin())) << what;
  for (const Tet& t : r.tets) EXPECT_GT(orient_3d(r.points[t[0]], r.points[t[1]], r.points[t[2]], r.points[t[3]]), 0.0) << what;
  double v0 = 0.0;
  for (const Tet& t : tets) v0 += std::fabs(orient_3d(points[t[0]], points[t[1]], points[t[2]], points[t[3]])) / 6.0;
  EXPECT_NEAR(volume(r.points, r.tets), v0, 1e-12 * std::max(1.0, v0)) << what;
  for (const auto& [f, n] : face_uses(r.tets)) EXPECT_LE(n, 2) << what;
  const std::set<Face> before = outer_faces(tets), after = outer_faces(r.tets);
  EXPECT_NEAR(area(r.points, after), area(points, before), 1e-12 * area(points, before)) << what;
  for (const Face& f : after) {
    if (before.count(f)) continue;
    const Point3 &a = r.points[f[0]], &b = r.points[f[1]], &c = r.points[f[2]];
    const Point3 centroid{(a[0] + b[0] + c[0]) / 3, (a[1] + b[1] + c[1]) / 3, (a[2] + b[2] + c[2]) / 3};
    for (const Point3& q : {a, b, c, centroid}) EXPECT_TRUE(on_triangles(q, points, before)) << what;
  }
  EXPECT_GE(worst_sine(r.points, r.tets), worst_sine(points, tets)) << what;
  return r;
}

// Three tetrahedra around the edge from (0, 0, -h) to (0, 0, h) through a
// triangle of corners at radius 1: for a long edge the three are thin
// (smallest dihedral sine 0.17 at h = 6) and the two tetrahedra on the
// triangle far better (0.87), a 3-2 removal; for a short edge all are flat
// and the two worse (0.20 against 0.10). The triangle is the face the
// removal makes.
std::pair<std::vector<Point3>, std::vector<Tet>> three_around_an_edge(double h) {
  std::vector<Point3> p = {{0, 0, -h}, {0, 0, h}};
  for (int k = 0; k < 3; ++k) {
    const double a = 2.0 * 3.141592653589793 * k / 3.0;
    p.push_back({std::cos(a), std::sin(a), 0.0});
  }
  std::vector<Tet> t;
  for (std::size_t k = 0; k < 3; ++k) t.push_back({0, 1, 2 + k, 2 + (k + 1) % 3});
  for (Tet& x : t)
    if (orient_3d(p[x[0]], p[x[1]], p[x[2]], p[x[3]]) < 0.0) std::swap(x[2], x[3]);
  return {p, t};
}

// Turns the points about (1, 2, 3) by 0.7 radians (Rodrigues' formula), then
// shifts them by (10, 20, 30): a generic placement, where planes hold only
// to rounding.
void turn_and_move(std::vector<Point3>& p) {
  const double k[3] = {1 / std::sqrt(14.0), 2 / std::sqrt(14.0), 3 / std::sqrt(14.0)};
  const double cs = std::cos(0.7), sn = std::sin(0.7);
  for (Point3& q : p) {
    const double kq = k[0] * q[0] + k[1] * q[1] + k[2] * q[2];
    const Point3 kx{k[1] * q[2] - k[2] * q[1], k[2] * q[0] - k[0] * q[2], k[0] * q[1] - k[1] * q[0]};
    Point3 r;
    for (int i = 0; i < 3; ++i) r[i] = q[i] * cs + kx[i] * sn + k[i] * kq * (1 - cs) + 10.0 * (i + 1);
    q = r;
  }
}

TEST(SliverRemoval, EdgeRemovalTable) {
  struct Case {
    const char* what;
    double h;
    std::vector<std::uint8_t> protect;  // empty: nothing protected
    bool removed;
  };
  const Case cases[] = {
      {"long edge: the three slivers become two", 6.0, {}, true},
      {"short edge: the two would be worse", 0.05, {}, false},
      // A cut mesh: faces of three protected vertices stay.
      {"all corners protected: no such face goes", 6.0, {1, 1, 1, 1, 1}, false},
      {"one edge end unprotected: its faces may go", 6.0, {0, 1, 1, 1, 1}, true},
  };
  for (const Case& c : cases) {
    const auto [p, t] = three_around_an_edge(c.h);
    const Result r = run_checked(c.what, p, t, 0, c.protect.empty() ? nullptr : &c.protect);
    const bool removed = face_uses(r.tets).count(sorted_face(2, 3, 4)) == 1;
    EXPECT_EQ(removed, c.removed) << c.what;
    EXPECT_EQ(r.tets.size(), removed ? 2u : 3u) << c.what;
    EXPECT_EQ(r.counts.edge_removals, removed ? 1u : 0u) << c.what;
  }
}

// Two tetrahedra on a thin rhombus of the surface, split along its long
// diagonal, under one apex: each has a dihedral of 8 degrees, and taking the
// short diagonal instead doubles it. The flip is made where the rhombus is
// flat (exactly, or turned so that it is flat only to rounding) and nowhere
// else: lifting one corner off the plane makes the two triangles a fold of
// the surface.
TEST(SliverRemoval, SurfaceEdgeFlipsOnlyWithinOnePlane) {
  struct Case {
    const char* what;
    bool turned;
    double lift;  // of the corner w, off the plane
    bool protect;  // as for a cut mesh, whose surface may have cracks
    bool flipped;
  };
  const Case cases[] = {
      {"flat rhombus", false, 0.0, false, true},
      {"flat rhombus, turned to a generic angle and moved", true, 0.0, false, true},
      {"w lifted off the plane by 1e-3", false, 1e-3, false, false},
      {"w lifted off the plane by 1e-9, turned", true, 1e-9, false, false},
      {"flat rhombus of a cut mesh", false, 0.0, true, false},
  };
  for (const Case& c : cases) {
    std::vector<Point3> p = {{-1, 0, 0}, {1, 0, 0}, {0, -0.1, 0}, {0, 0.1, c.lift}, {0, 0, 1}};
    // Turned, the plane of a, b and z holds for w only to rounding.
    if (c.turned) turn_and_move(p);
    std::vector<Tet> t = {{0, 1, 2, 4}, {0, 1, 3, 4}};
    for (Tet& x : t)
      if (orient_3d(p[x[0]], p[x[1]], p[x[2]], p[x[3]]) < 0.0) std::swap(x[2], x[3]);
    const std::vector<std::uint8_t> none(p.size(), 0);
    const Result r = run_checked(c.what, p, t, 0, c.protect ? &none : nullptr);
    const auto outer = outer_faces(r.tets);
    EXPECT_EQ(outer.count(sorted_face(0, 2, 3)) == 1, c.flipped) << c.what;
    EXPECT_EQ(outer.count(sorted_face(0, 1, 2)) == 1, !c.flipped) << c.what;
    if (c.flipped) {
      EXPECT_GT(worst_sine(r.points, r.tets), 0.25) << c.what;
    }
  }
}

// A tetrahedron flat to rounding over a convex quadrilateral, as the carve
// leaves on a cylinder's side: the diagonal (a, c) on the surface, one face
// of it outer and the other under a tent; the inner diagonal (b, d) in a
// ring of eight tetrahedra, too many to triangulate anew, over a layer whose
// two tetrahedra next to the flat one are `depth` thick, too thin for a
// point over its centroid or off its surface face, or a point off the
// middle of (b, d) at a fixed share of its length. Only a point just off
// (b, d) below the plane, at a height the layer allows, splits it into two
// with height.
TEST(SliverRemoval, FlatTetOverAThinLayerIsSplitAway) {
  struct Case {
    const char* what;
    double depth;
    bool turned;
    double sag;  // of d below the plane: (b, d) lies under (a, c), by rounding
  };
  const Case cases[] = {
      {"layer a hundred-thousandth of the edge deep", 1e-5, false, 1e-15},
      {"layer a ten-millionth deep, turned and moved", 1e-7, true, 1e-13},
      {"layer a thousandth deep", 1e-3, false, 1e-15},
  };
  for (const Case& c : cases) {
    // a, c, b, d, the tent's apex, then the layer's apexes from c's side to a's.
    std::vector<Point3> p = {{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0.1, 1, -c.sag}, {0, 0.4, 0.5}};
    const double xs[6] = {0.5, 0.3, 0.1, -0.1, -0.3, -0.5}, zs[6] = {c.depth, 0.03, 0.05, 0.05, 0.03, c.depth};
    for (int i = 0; i < 6; ++i) p.push_back({xs[i], 0.0, -zs[i]});
    std::vector<Tet> t = {{0, 1, 2, 3}, {0, 1, 3, 4}, {2, 3, 1, 5}, {2, 3, 10, 0}};
    for (std::size_t i = 5; i < 10; ++i) t.push_back({2, 3, i, i + 1});
    if (c.turned) turn_and_move(p);
    for (Tet& x : t)
      if (orient_3d(p[x[0]], p[x[1]], p[x[2]], p[x[3]]) < 0.0) std::swap(x[2], x[3]);
    // Flat to rounding, but with a sign: d below the plane of a, c and b.
    ASSERT_LT(orient_3d(p[0], p[1], p[2], p[3]) * orient_3d(p[0], p[1], p[2], p[4]), 0.0) << c.what;
    ASSERT_LT(min_dihedral_sine(p[0], p[1], p[2], p[3]), 1e-12) << c.what;
    const Result r = run_checked(c.what, p, t);
    EXPECT_GT(worst_sine(r.points, r.tets), 1e-3 * c.depth) << c.what;
  }
}

// Delaunay tetrahedralizations of a box with random interior points, at unit
// size and as a CAD model in millimetres far from the origin: every check of
// run_checked holds, the worst tetrahedra get better (by flips and by
// inserted points), and a second run on the same input gives the same mesh.
TEST(SliverRemoval, RandomBoxMeshesStayValidAndImprove) {
  struct Case {
    const char* what;
    double scale;
    Point3 shift;
    unsigned seed;
  };
  const Case cases[] = {
      {"unit cube", 1.0, {0, 0, 0}, 3},
      {"unit cube, other points", 1.0, {0, 0, 0}, 11},
      {"millimetre box far from the origin", 1e-3, {250.0, -40.0, 3.5}, 5},
  };
  for (const Case& c : cases) {
    std::vector<Point3> p;
    for (int k = 0; k < 8; ++k) p.push_back({double(k & 1), double((k >> 1) & 1), double((k >> 2) & 1)});
    // Points on the sides too, so that the surface has vertices of its own.
    for (const auto& q : tw_test::random_points(6, {0.2, 0.2, 0.0}, {0.8, 0.8, 0.0}, c.seed)) p.push_back(q);
    for (const auto& q : tw_test::random_points(80, {0.05, 0.05, 0.05}, {0.95, 0.95, 0.95}, c.seed + 1))
      p.push_back(q);
    for (Point3& q : p)
      for (int k = 0; k < 3; ++k) q[k] = q[k] * c.scale + c.shift[k];
    tw::volume::delaunay3d::Delaunay3D d(p);
    std::vector<Tet> t;
    for (const auto& x : d.extract_tets()) {
      Tet y = {x[0], x[1], x[2], x[3]};
      if (orient_3d(p[y[0]], p[y[1]], p[y[2]], p[y[3]]) < 0.0) std::swap(y[2], y[3]);
      t.push_back(y);
    }
    const Result r = run_checked(c.what, p, t);
    EXPECT_GT(r.counts.edge_removals + r.counts.face_removals + r.counts.insertions, 0u) << c.what;
    EXPECT_GT(worst_sine(r.points, r.tets), worst_sine(p, t)) << c.what;
    // Some slivers are beyond any flip: points are inserted for them,
    // strictly inside the box, and each is used.
    EXPECT_GT(r.counts.insertions, 0u) << c.what;
    std::vector<std::size_t> uses(r.points.size(), 0);
    for (const Tet& x : r.tets)
      for (std::size_t v : x) ++uses[v];
    for (std::size_t i = p.size(); i < r.points.size(); ++i) {
      EXPECT_GT(uses[i], 0u) << c.what;
      for (int k = 0; k < 3; ++k) {
        EXPECT_GT(r.points[i][k], c.shift[k]) << c.what;
        EXPECT_LT(r.points[i][k], c.shift[k] + c.scale) << c.what;
      }
    }
    // Held to as many tetrahedra as it was given, it inserts only into the
    // room its flips make (a 3-2 flip frees one).
    const Result tight = run_checked(c.what, p, t, t.size());
    EXPECT_LE(tight.tets.size(), t.size()) << c.what;
    EXPECT_LE(tight.counts.insertions, r.counts.insertions) << c.what;
    EXPECT_GT(r.tets.size(), t.size()) << c.what;  // so the bound above binds
    const Result again = run_checked(c.what, p, t);
    EXPECT_EQ(again.points, r.points) << c.what;
    EXPECT_EQ(again.tets, r.tets) << c.what;
  }
}

}  // namespace
