// Sliver removal: edge removal, face removal and point insertion raise the
// worst dihedral angle without moving a vertex, without touching the mesh's
// surface, and every tetrahedron stays positive.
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

// Runs the stage and checks what must hold on every mesh: the points only
// appended (one per insertion), the tetrahedra positive and filling the same
// volume, meeting face to face, the surface (faces used once) the same faces
// at the same places, and the worst dihedral sine not lowered.
Result run_checked(const char* what, const std::vector<Point3>& points, const std::vector<Tet>& tets,
                   std::size_t max_tets = 0) {
  Result r{points, tets, {}};
  if (max_tets == 0) max_tets = 10 * tets.size();
  r.counts = mi::remove_slivers(r.points, r.tets, max_tets);
  EXPECT_LE(r.tets.size(), std::max(max_tets, tets.size())) << what;
  EXPECT_EQ(r.points.size(), points.size() + r.counts.insertions) << what;
  EXPECT_TRUE(std::equal(points.begin(), points.end(), r.points.begin())) << what;
  for (const Tet& t : r.tets) EXPECT_GT(orient_3d(r.points[t[0]], r.points[t[1]], r.points[t[2]], r.points[t[3]]), 0.0) << what;
  double v0 = 0.0;
  for (const Tet& t : tets) v0 += std::fabs(orient_3d(points[t[0]], points[t[1]], points[t[2]], points[t[3]])) / 6.0;
  EXPECT_NEAR(volume(r.points, r.tets), v0, 1e-12 * std::max(1.0, v0)) << what;
  for (const auto& [f, n] : face_uses(r.tets)) EXPECT_LE(n, 2) << what;
  EXPECT_EQ(outer_faces(r.tets), outer_faces(tets)) << what;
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

TEST(SliverRemoval, EdgeRemovalTable) {
  struct Case {
    const char* what;
    double h;
    bool removed;
  };
  const Case cases[] = {
      {"long edge: the three slivers become two", 6.0, true},
      {"short edge: the two would be worse", 0.05, false},
  };
  for (const Case& c : cases) {
    const auto [p, t] = three_around_an_edge(c.h);
    const Result r = run_checked(c.what, p, t);
    const bool removed = face_uses(r.tets).count(sorted_face(2, 3, 4)) == 1;
    EXPECT_EQ(removed, c.removed) << c.what;
    EXPECT_EQ(r.tets.size(), removed ? 2u : 3u) << c.what;
    EXPECT_EQ(r.counts.edge_removals, removed ? 1u : 0u) << c.what;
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
