#include "volume/delaunay3d.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/fail.hpp"
#include "volume/delaunay3d_fixtures.hpp"

using namespace d3test;

namespace {

Delaunay3D unit_tet_store() {
  const std::vector<Point> pts{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  return Delaunay3D(pts);
}

void expect_valid_delaunay(const Delaunay3D& d, const std::string& what) {
  const auto problem = d3::check_store(d);
  EXPECT_FALSE(problem.has_value()) << what << ": " << problem.value_or("");
  EXPECT_EQ(delaunay_violation(d), "") << what;
}

}  // namespace

// ---------------------------------------------------------------------------
// Slot operations and face comparisons

TEST(Delaunay3dStore, FreeTwiceThenReuse) {
  Delaunay3D d = unit_tet_store();
  ASSERT_EQ(d.tets.size(), 5u);
  d.free_tet(2);
  d.free_tet(2);
  EXPECT_EQ(d.free, std::vector<std::size_t>{2});
  EXPECT_EQ(std::count(d.deleted.begin(), d.deleted.end(), 1), 1);
  const d3::Tet t{{1, 2, 3, NONE}, {NONE, NONE, NONE, NONE}};
  EXPECT_EQ(d.alloc_tet(t), 2u);
  EXPECT_EQ(d.deleted[2], 0);
  EXPECT_TRUE(d.free.empty());

  // Freed, reused, freed again: on the stack once per freeing; a stale entry
  // (flag cleared by a direct edit) is skipped by the next alloc_tet.
  d.free_tet(2);
  EXPECT_EQ(d.alloc_tet(t), 2u);
  d.free_tet(2);
  d.free_tet(3);
  d.deleted[3] = 0;  // direct edit: slot 3 live again, entry now stale
  EXPECT_EQ(d.free, (std::vector<std::size_t>{2, 3}));
  EXPECT_EQ(d.alloc_tet(t), 2u);  // 3 popped and dropped, then 2
  EXPECT_EQ(d.alloc_tet(t), 5u);  // exhausted: appended, deleted not grown
  EXPECT_EQ(d.deleted.size(), 4u);
  EXPECT_TRUE(d.is_live(5));

  // Freeing a slot past the flags extends them and sets only that one.
  Delaunay3D e = unit_tet_store();
  e.free_tet(4);
  EXPECT_EQ(e.deleted, (std::vector<std::uint8_t>{0, 0, 0, 0, 1}));
  EXPECT_THROW(e.free_tet(99), tw::InternalFailure);
  EXPECT_THROW(e.free_tet(NONE), tw::InternalFailure);
}

TEST(Delaunay3dStore, IncidentListsFollowSlotOperations) {
  Delaunay3D d = unit_tet_store();
  d.build_vert_tets();
  ASSERT_EQ(d.vert_tets.size(), 4u);
  for (const auto& l : d.vert_tets) EXPECT_TRUE(std::is_sorted(l.begin(), l.end()));
  // Each vertex: the real tet and the three ghosts on its hull faces.
  for (const auto& l : d.vert_tets) EXPECT_EQ(l.size(), 4u);

  const std::size_t v = d.push_vertex({5, 5, 5});
  EXPECT_EQ(v, 4u);
  ASSERT_EQ(d.vert_tets.size(), 5u);
  EXPECT_TRUE(d.vert_tets[4].empty());
  const std::size_t g = d.alloc_tet({{0, 1, 4, NONE}, {NONE, NONE, NONE, NONE}});
  EXPECT_EQ(d.vert_tets[4], std::vector<std::uint32_t>{static_cast<std::uint32_t>(g)});
  EXPECT_EQ(d.vert_tets[0].back(), g);
  EXPECT_EQ(d.vert_tets[1].back(), g);
  d.free_tet(g);
  EXPECT_TRUE(d.vert_tets[4].empty());
  EXPECT_EQ(d.vert_tets[0].size(), 4u);
  // A corner id past the lists is a broken invariant.
  EXPECT_THROW(d.alloc_tet({{0, 1, 77, NONE}, {NONE, NONE, NONE, NONE}}), tw::InternalFailure);
}

TEST(Delaunay3dStore, ExtractTetsKeepsFirstOfEachVertexSet) {
  Delaunay3D d = unit_tet_store();
  EXPECT_EQ(d.extract_tets(), (std::vector<std::array<std::size_t, 4>>{{1, 2, 0, 3}}));
  d.alloc_tet({{0, 1, 2, 3}, {NONE, NONE, NONE, NONE}});  // same set, other order, higher slot
  d.alloc_tet({{3, 2, 1, 0}, {NONE, NONE, NONE, NONE}});
  d.alloc_tet({{0, 1, 4, 5}, {NONE, NONE, NONE, NONE}});  // ids need not be vertices here
  d.free_tet(0);
  EXPECT_EQ(d.extract_tets(), (std::vector<std::array<std::size_t, 4>>{{0, 1, 2, 3}, {0, 1, 4, 5}}));
  EXPECT_TRUE(Delaunay3D(std::vector<Point>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}).extract_tets().empty());
}

TEST(Delaunay3dStore, FaceComparisonsAndHullOrientation) {
  using A4 = std::array<std::size_t, 4>;
  using P = std::pair<std::size_t, std::size_t>;
  EXPECT_EQ(d3::shared_face_indices(A4{0, 1, 2, 3}, A4{1, 2, 3, 4}), P(0, 3));
  EXPECT_FALSE(d3::shared_face_indices(A4{0, 1, 2, 3}, A4{4, 5, 6, 7}).has_value());
  EXPECT_EQ(d3::shared_face_indices(A4{1, 2, 3, NONE}, A4{2, 3, 9, NONE}), P(0, 2));
  EXPECT_TRUE(d3::faces_match({1, 2, 3}, {3, 1, 2}));
  EXPECT_FALSE(d3::faces_match({1, 1, 2}, {1, 2, 2}));

  Delaunay3D d = unit_tet_store();  // interior (0.25, 0.25, 0.25)
  // Interior on the positive side of (0, 2, 1)'s plane? orient((0,0,0),(0,1,0),(1,0,0), c) < 0.
  EXPECT_EQ(d.oriented_hull_tet(0, 1, 2), (A4{1, 0, 2, NONE}));
  EXPECT_EQ(d.oriented_hull_tet(0, 2, 1), (A4{0, 2, 1, NONE}));
  d.interior = {0.5, 0.5, 0.0};  // in the plane of (0, 1, 2)
  EXPECT_EQ(d.oriented_hull_tet(0, 1, 2), (A4{0, 1, 2, NONE}));
  EXPECT_EQ(d.oriented_hull_tet_pt(0, 1, 4, {1, 1, -1}), (A4{1, 0, 4, NONE}));  // id 4 = p
  EXPECT_THROW(d.oriented_hull_tet_pt(0, 1, 5, {1, 1, -1}), tw::InternalFailure);
  EXPECT_THROW(d.oriented_hull_tet(0, 1, 9), tw::InternalFailure);
}

TEST(Delaunay3dStore, ConflictTest) {
  Delaunay3D d = unit_tet_store();
  // Slot 0 is (1, 2, 0, 3), positively oriented.
  for (const Point& corner : d.verts) EXPECT_FALSE(d.tet_conflicts(0, corner)) << "on the sphere";
  EXPECT_TRUE(d.tet_conflicts(0, {0.5, 0.5, 0.5}));
  EXPECT_FALSE(d.tet_conflicts(0, {2, 2, 2}));
  // A ghost conflicts only with points strictly beyond its hull face.
  std::size_t below = NONE;  // the ghost over the face z = 0
  for (std::size_t s = 1; s < 5; ++s) {
    const auto& v = d.tets[s].v;
    if (d.verts[v[0]][2] == 0 && d.verts[v[1]][2] == 0 && d.verts[v[2]][2] == 0) below = s;
  }
  ASSERT_NE(below, NONE);
  EXPECT_TRUE(d.tet_conflicts(below, {0.2, 0.2, -1}));
  EXPECT_FALSE(d.tet_conflicts(below, {5, 5, 0}));
  EXPECT_FALSE(d.tet_conflicts(below, {0.2, 0.2, 0.5}));
  // A flat real tet conflicts with anything.
  d.alloc_tet({{0, 1, 2, d.push_vertex({0.3, 0.3, 0})}, {NONE, NONE, NONE, NONE}});
  EXPECT_TRUE(d.tet_conflicts(5, {100, 100, 100}));
  EXPECT_THROW(d.tet_conflicts(6, {0, 0, 0}), tw::InternalFailure);
}

TEST(Delaunay3dStore, PointLocation) {
  const auto pts = random_points(200, 11);
  Delaunay3D d(pts);
  ASSERT_FALSE(d3::check_store(d).has_value());
  // Strictly inside: that tet from any start.
  std::mt19937_64 rng(3);
  for (std::size_t s = 0; s < d.tets.size(); s += 37) {
    if (!d.is_live(s) || d.tets[s].v[3] == NONE) continue;
    const auto& v = d.tets[s].v;
    Point c{};
    for (int k = 0; k < 3; ++k)
      c[k] = (d.verts[v[0]][k] + d.verts[v[1]][k] + d.verts[v[2]][k] + d.verts[v[3]][k]) / 4;
    for (int start = 0; start < 5; ++start) {
      d.last = std::uniform_int_distribution<std::size_t>(0, d.tets.size() - 1)(rng);
      EXPECT_EQ(d.find_containing_tet(c), s);
    }
  }
  // Outside the hull: a ghost whose hull face sees the point.
  const Point far{3, -2, 0.5};
  const auto g = d.find_containing_tet(far);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(d.tets[*g].v[3], NONE);
  EXPECT_TRUE(d.tet_conflicts(*g, far));
  // At a vertex (on several shared faces at once): a real tet holding it.
  for (std::size_t k = 0; k < d.verts.size(); k += 13) {
    const auto at_vertex = d.find_containing_tet(d.verts[k]);
    ASSERT_TRUE(at_vertex.has_value());
    const auto& v = d.tets[*at_vertex].v;
    EXPECT_NE(v[3], NONE);
    EXPECT_TRUE(v[0] == k || v[1] == k || v[2] == k || v[3] == k);
  }
}

TEST(Delaunay3dStore, LocationFromDeletedHintAndThroughCycles) {
  Delaunay3D d(random_points(60, 5));
  // A deleted hint: the walk starts from the lowest live real slot instead
  // and still finds the tet that holds the point.
  const std::size_t hint = d.last;
  std::size_t target = NONE;
  for (std::size_t s = d.tets.size(); s-- > 0;)
    if (s != hint && d.is_live(s) && d.tets[s].v[3] != NONE) {
      target = s;
      break;
    }
  ASSERT_NE(target, NONE);
  Point q{};
  for (std::size_t v : d.tets[target].v)
    for (int k = 0; k < 3; ++k) q[k] += d.verts[v][k] / 4;
  d.deleted.resize(d.tets.size(), 0);
  d.deleted[hint] = 1;
  EXPECT_EQ(d.find_containing_tet(q), target);

  // A store whose links form a cycle for the walk: two real tets pointing at
  // each other across the faces the walk leaves by. The walk gives up and
  // the scans answer (the same result the step budget would give).
  Delaunay3D c;
  c.verts = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {10, 0, 0}, {11, 0, 0}, {10, 1, 0}, {10, 0, 1}};
  c.tets.push_back({{0, 1, 2, 3}, {1, 1, 1, 1}});
  c.tets.push_back({{4, 5, 6, 7}, {0, 0, 0, 0}});
  ASSERT_GT(p3::orient_3d(c.verts[0], c.verts[1], c.verts[2], c.verts[3]), 0);
  const Point inside1{10.1, 0.1, 0.1};
  c.last = 0;
  EXPECT_EQ(c.find_containing_tet(inside1), 1u);
  EXPECT_EQ(c.find_containing_tet({50, 50, 50}), std::nullopt);
}

// ---------------------------------------------------------------------------
// Construction

TEST(Delaunay3dBuild, FewerThanFourPoints) {
  for (std::size_t n = 0; n < 4; ++n) {
    const auto pts = random_points(n, 1);
    Delaunay3D d(pts);
    EXPECT_EQ(d.verts, pts);
    EXPECT_TRUE(d.tets.empty() && d.free.empty() && d.deleted.empty() && d.vert_tets.empty());
    EXPECT_EQ(d.interior, (Point{0, 0, 0}));
    EXPECT_EQ(d.last, 0u);
    EXPECT_TRUE(d.extract_tets().empty());
  }
}

TEST(Delaunay3dBuild, FourPointExample) {
  Delaunay3D d = unit_tet_store();
  ASSERT_EQ(d.tets.size(), 5u);
  EXPECT_EQ(d.tets[0].v, (std::array<std::size_t, 4>{1, 2, 0, 3}));
  EXPECT_EQ(d.tets[0].n, (std::array<std::size_t, 4>{1, 2, 3, 4}));
  for (std::size_t k = 1; k < 5; ++k) {
    EXPECT_EQ(d.tets[k].v[3], NONE);
    EXPECT_EQ(d.tets[k].n[3], 0u);
  }
  EXPECT_EQ(d.interior, (Point{0.25, 0.25, 0.25}));
  EXPECT_EQ(d.extract_tets(), (std::vector<std::array<std::size_t, 4>>{{1, 2, 0, 3}}));
  EXPECT_FALSE(d3::check_store(d).has_value());
}

TEST(Delaunay3dBuild, RandomSetsAreDelaunayValidAndDeterministic) {
  for (std::size_t n : {5u, 12u, 40u, 150u, 400u}) {
    for (std::uint64_t seed : {1u, 2u, 3u}) {
      const auto pts = random_points(n, seed * 1000 + n, -1.0, 1.0);
      Delaunay3D d(pts);
      const std::string what = "n=" + std::to_string(n) + " seed=" + std::to_string(seed);
      expect_valid_delaunay(d, what);
      // Every (distinct) point is in some tet.
      std::vector<char> used(n, 0);
      for (const auto& t : d.extract_tets())
        for (std::size_t v : t) used[v] = 1;
      EXPECT_EQ(std::count(used.begin(), used.end(), 1), static_cast<long>(n)) << what;
      Delaunay3D again(pts);
      EXPECT_TRUE(same_store(d, again)) << what;
    }
  }
}

TEST(Delaunay3dBuild, DegenerateFamiliesAreValid) {
  struct Family {
    std::string name;
    std::vector<Point> pts;
  };
  std::vector<Family> fams;
  {
    Family f{"grid 6x5x4", {}};
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 5; ++j)
        for (int k = 0; k < 4; ++k) f.pts.push_back({double(i), double(j), double(k)});
    fams.push_back(f);
  }
  {
    Family f{"integer points on spheres r^2 = 25 and 50", {}};
    for (int x = -8; x <= 8; ++x)
      for (int y = -8; y <= 8; ++y)
        for (int z = -8; z <= 8; ++z)
          if (x * x + y * y + z * z == 25 || x * x + y * y + z * z == 50)
            f.pts.push_back({double(x), double(y), double(z)});
    fams.push_back(f);
  }
  {
    Family f{"box surface with lattice points inside", {}};
    for (int i = 0; i <= 4; ++i)
      for (int j = 0; j <= 4; ++j)
        for (int k = 0; k <= 4; ++k) {
          const bool surface = i == 0 || i == 4 || j == 0 || j == 4 || k == 0 || k == 4;
          const bool lattice = (i % 2 == 1) && (j % 2 == 1) && (k % 2 == 1);
          if (surface || lattice) f.pts.push_back({0.5 * i, 0.5 * j, 0.5 * k});
        }
    fams.push_back(f);
  }
  {
    Family f{"three parallel planes of random points", {}};
    auto r = random_points(90, 77);
    for (std::size_t k = 0; k < r.size(); ++k) f.pts.push_back({r[k][0], r[k][1], double(k % 3)});
    fams.push_back(f);
  }
  {
    Family f{"cube corners with a coplanar grid on every face", {}};
    for (int i = 0; i <= 3; ++i)
      for (int j = 0; j <= 3; ++j) {
        const double a = i / 3.0, b = j / 3.0;
        for (const Point& p : std::initializer_list<Point>{{a, b, 0}, {a, b, 1}, {a, 0, b}, {a, 1, b}, {0, a, b}, {1, a, b}})
          f.pts.push_back(p);
      }
    fams.push_back(f);
  }
  for (const Family& f : fams) {
    Delaunay3D d(f.pts);
    expect_valid_delaunay(d, f.name);
    Delaunay3D again(f.pts);
    EXPECT_TRUE(same_store(d, again)) << f.name;
    EXPECT_GT(live_real_count(d), 0u) << f.name;
  }
}

TEST(Delaunay3dBuild, DuplicatesAndCoplanarSets) {
  // A duplicate later in insertion order gets no tet but keeps its id.
  auto pts = random_points(30, 9);
  pts.push_back(pts[17]);
  Delaunay3D d(pts);
  expect_valid_delaunay(d, "with duplicate");
  bool dup_used = false, orig_used = false;
  for (const auto& t : d.extract_tets())
    for (std::size_t v : t) {
      dup_used |= v == 30;
      orig_used |= v == 17;
    }
  EXPECT_NE(dup_used, orig_used) << "exactly one of the two equal points is in the mesh";

  // All in one plane: one flat tet, nothing else inserted.
  std::vector<Point> flat;
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j) flat.push_back({double(i), double(j), 2.0});
  Delaunay3D f(flat);
  EXPECT_EQ(live_real_count(f), 1u);
  ASSERT_EQ(f.extract_tets().size(), 1u);
  const auto t = f.extract_tets()[0];
  EXPECT_EQ(p3::orient_3d(flat[t[0]], flat[t[1]], flat[t[2]], flat[t[3]]), 0.0);
}

TEST(Delaunay3dBuild, MortonOrder) {
  // The box minimum gets key 0 and comes first; equal keys keep index order;
  // a degenerate axis contributes nothing.
  const std::vector<Point> pts{{1, 1, 5}, {0, 0, 5}, {1, 0, 5}, {0, 1, 5}, {0, 0, 5}, {0.5, 0.5, 5}};
  EXPECT_EQ(d3::morton_order(pts), (std::vector<std::size_t>{1, 4, 5, 2, 3, 0}));
  const std::vector<Point> axis{{0, 0, 0}, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}};
  // x is bit 0, y bit 1, z bit 2 of each group: (1,0,0) < (0,1,0) < (0,0,1).
  EXPECT_EQ(d3::morton_order(axis), (std::vector<std::size_t>{0, 2, 3, 1}));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(d3::morton_order(std::vector<Point>{{1, 1, 1}, {nan, nan, nan}, {0, 0, 0}}),
            (std::vector<std::size_t>{1, 2, 0}));

  // A large set (sorted another way than a small one) of copies of the 64
  // points of a 4x4x4 lattice, every lattice point present: it must follow
  // the lattice's own order, copies of one point in ascending index order.
  std::vector<Point> lattice;
  for (int z = 0; z < 4; ++z)
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) lattice.push_back({double(x), double(y), double(z) * 0.5});
  const auto lattice_order = d3::morton_order(lattice);
  std::vector<std::size_t> rank(lattice.size());
  for (std::size_t k = 0; k < lattice_order.size(); ++k) rank[lattice_order[k]] = k;
  std::vector<Point> copies;
  std::vector<std::size_t> which;
  for (std::size_t k = 0; k < 3000; ++k) {
    const std::size_t w = k < 64 ? 63 - k : (k * 37 + k / 7) % 64;
    copies.push_back(lattice[w]);
    which.push_back(w);
  }
  const auto order = d3::morton_order(copies);
  ASSERT_EQ(order.size(), copies.size());
  for (std::size_t k = 1; k < order.size(); ++k) {
    const std::size_t ra = rank[which[order[k - 1]]], rb = rank[which[order[k]]];
    ASSERT_TRUE(ra < rb || (ra == rb && order[k - 1] < order[k])) << "position " << k;
  }
}

TEST(Delaunay3dBuild, NonFinitePointsAreSkipped) {
  auto pts = random_points(40, 21);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  pts.insert(pts.begin() + 5, Point{nan, 0.5, 0.5});
  Delaunay3D d(pts);
  EXPECT_FALSE(d3::check_store(d).has_value());
  for (const auto& t : d.extract_tets())
    for (std::size_t v : t) EXPECT_NE(v, 5u);
  // An infinite coordinate is garbage in; it must not crash.
  pts.push_back({0.5, inf, 0.5});
  try {
    Delaunay3D e(pts);
  } catch (const tw::InternalFailure&) {
  }
}

TEST(Delaunay3dBuild, NearlyCosphericalIntegerPointsStayDelaunay) {
  // Integer points on the sphere of centre (1, 0, 0) and radius^2 26, and one
  // point 2^-60 inside it next to (0, 3, 4): its differences to the others
  // round to integers without being integers, so the conflict test must not
  // take the plain evaluation for exact.
  std::vector<Point> pts;
  for (int x = -5; x <= 7; ++x)
    for (int y = -5; y <= 5; ++y)
      for (int z = -5; z <= 5; ++z)
        if ((x - 1) * (x - 1) + y * y + z * z == 26 && x != 0) pts.push_back({double(x), double(y), double(z)});
  pts.push_back({0x1p-60, 3, 4});
  const Delaunay3D d(pts);
  expect_valid_delaunay(d, "nearly cospherical");
}

// The initial tetrahedron chosen pair by pair: the first pair at the largest
// squared distance, the point farthest from its line, the point farthest from
// the plane of the three; the reference point is their centroid.
Point initial_centroid_by_plain_search(const std::vector<Point>& P) {
  const std::size_t n = P.size();
  auto d2 = [&](std::size_t i, std::size_t j) {
    const double dx = P[i][0] - P[j][0], dy = P[i][1] - P[j][1], dz = P[i][2] - P[j][2];
    return (dx * dx + dy * dy) + dz * dz;
  };
  std::size_t a = 0, b = 1;
  double best = 0.0;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j)
      if (const double v = d2(i, j); v > best) {
        best = v;
        a = i;
        b = j;
      }
  auto sub = [](const Point& x, const Point& y) { return Point{x[0] - y[0], x[1] - y[1], x[2] - y[2]}; };
  auto cross = [](const Point& u, const Point& v) {
    return Point{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
  };
  auto norm2 = [](const Point& u) { return (u[0] * u[0] + u[1] * u[1]) + u[2] * u[2]; };
  const Point ab = sub(P[b], P[a]);
  const double ab2 = norm2(ab);
  std::size_t c = 0;
  best = 0.0;
  for (std::size_t i = 0; i < n; ++i)
    if (i != a && i != b)
      if (const double v = norm2(cross(sub(P[i], P[a]), ab)) / ab2; v > best) {
        best = v;
        c = i;
      }
  const Point nrm = cross(ab, sub(P[c], P[a]));
  std::size_t d = 0;
  best = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i == a || i == b || i == c) continue;
    const Point q = sub(P[i], P[a]);
    if (const double v = std::fabs(q[0] * nrm[0] + q[1] * nrm[1] + q[2] * nrm[2]); v > best) {
      best = v;
      d = i;
    }
  }
  Point ctr;
  for (int k = 0; k < 3; ++k) ctr[k] = (((P[a][k] + P[b][k]) + P[c][k]) + P[d][k]) * 0.25;
  return ctr;
}

TEST(Delaunay3dBuild, LargeInputsStartFromTheFarthestPair) {
  // Large inputs find the initial pair through a pruned search; it must be
  // the pair the plain search over all pairs finds, ties included, so the
  // initial tetrahedron (seen through the reference point) is the same.
  std::vector<std::pair<std::string, std::vector<Point>>> sets;
  sets.push_back({"random 6000", random_points(6000, 4242)});
  {
    // Points on a sphere: many pairs close to the diameter.
    std::mt19937_64 rng(7);
    std::normal_distribution<double> g(0.0, 1.0);
    std::vector<Point> s(5000);
    for (Point& p : s) {
      const double x = g(rng), y = g(rng), z = g(rng), r = std::sqrt(x * x + y * y + z * z);
      p = {x / r, y / r, z / r};
    }
    sets.push_back({"sphere 5000", s});
  }
  {
    // A lattice: the four long diagonals tie, and so do their copies.
    std::vector<Point> g;
    for (int i = 0; i < 18; ++i)
      for (int j = 0; j < 17; ++j)
        for (int k = 0; k < 16; ++k) g.push_back({double(k), double(j), double(i)});
    for (int k = 0; k < 30; ++k) g.push_back(g[g.size() - 1 - static_cast<std::size_t>(k * 7)]);
    sets.push_back({"lattice with duplicates", g});
  }
  {
    auto r = random_points(4500, 99, -3.0, 3.0);
    r[0] = {std::numeric_limits<double>::quiet_NaN(), 0, 0};
    r[17] = {1, std::numeric_limits<double>::quiet_NaN(), 2};
    sets.push_back({"random with NaN points", r});
  }
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    // Just above the plain-search size: symmetric sets (every distance from
    // a point to its mirror image ties with others) and small integer
    // clouds full of equal distances.
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> small(-6, 6);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<Point> m;
    for (int k = 0; k < 600; ++k) {
      const Point p = seed % 2 ? Point{u(rng), u(rng), u(rng)}
                               : Point{double(small(rng)), double(small(rng)), double(small(rng))};
      m.push_back(p);
      m.push_back({-p[0], -p[1], -p[2]});
    }
    sets.push_back({"mirrored " + std::to_string(seed), m});
  }
  {
    // Tiny coordinates (some squared differences underflow) and huge ones.
    auto r = random_points(3000, 5);
    for (Point& p : r)
      for (double& x : p) x = std::ldexp(x, -400);
    r[7] = {0, 0, 0};
    for (std::size_t k = 0; k + 1 < 200; k += 2) r[k + 1] = {std::nextafter(r[k][0], 1.0), r[k][1], r[k][2]};
    sets.push_back({"tiny", r});
    auto big = random_points(3000, 6);
    for (Point& p : big)
      for (double& x : p) x = std::ldexp(x, 480);
    sets.push_back({"huge", big});
    // All points equal but one.
    std::vector<Point> same(2000, Point{0.25, 0.5, 0.75});
    same[1500] = {0.25, 0.5, 1.75};
    sets.push_back({"coincident but one", same});
  }
  for (const auto& [name, pts] : sets) {
    const Delaunay3D d(pts);
    const Point want = initial_centroid_by_plain_search(pts);
    EXPECT_EQ(std::memcmp(&d.interior, &want, sizeof want), 0)
        << name << ": " << d.interior[0] << " " << d.interior[1] << " " << d.interior[2] << " vs "
        << want[0] << " " << want[1] << " " << want[2];
    // (The orientations of the tiny and huge sets under- and overflow, so
    // only their initial pair is checked.)
    if (name.find("NaN") == std::string::npos && name != "coincident but one" && name != "tiny" &&
        name != "huge") {
      const auto problem = d3::check_store(d);
      EXPECT_FALSE(problem.has_value()) << name << ": " << problem.value_or("");
    }
  }
}

TEST(Delaunay3dBuild, ScaledCopyBuildsTheSameSlots) {
  // Scaling by a power of two changes no sign and no comparison of the
  // construction, so the slots must come out identical. Beyond 1e50 the
  // construction cannot assume positively oriented tets and takes its general
  // path, while the unscaled points take the fast one: this pins the two
  // paths to each other, degenerate inputs included.
  std::vector<std::pair<std::string, std::vector<Point>>> sets;
  sets.push_back({"random 3000", random_points(3000, 31)});
  sets.push_back({"random 6000 (pruned initial search)", random_points(6000, 32)});
  {
    std::vector<Point> g;
    for (int i = 0; i < 9; ++i)
      for (int j = 0; j < 8; ++j)
        for (int k = 0; k < 7; ++k) g.push_back({double(i), double(j), double(k)});
    for (int k = 0; k < 40; ++k) g.push_back(g[static_cast<std::size_t>(k * 11)]);  // duplicates
    sets.push_back({"grid with duplicates", g});
  }
  {
    std::vector<Point> s;
    for (int x = -8; x <= 8; ++x)
      for (int y = -8; y <= 8; ++y)
        for (int z = -8; z <= 8; ++z)
          if (x * x + y * y + z * z == 50 || x * x + y * y + z * z == 9) s.push_back({double(x), double(y), double(z)});
    sets.push_back({"integer points on two spheres", s});
  }
  {
    auto r = random_points(500, 33);
    for (std::size_t k = 0; k < r.size(); ++k) r[k][2] = double(k % 4);
    sets.push_back({"four planes", r});
  }
  const double scale = std::ldexp(1.0, 170);
  for (const auto& [name, pts] : sets) {
    std::vector<Point> big = pts;
    for (Point& p : big)
      for (double& x : p) x *= scale;
    const Delaunay3D d(pts), e(big);
    ASSERT_EQ(d.tets.size(), e.tets.size()) << name;
    EXPECT_EQ(std::memcmp(d.tets.data(), e.tets.data(), d.tets.size() * sizeof(d.tets[0])), 0) << name;
    EXPECT_EQ(d.free, e.free) << name;
    EXPECT_EQ(d.deleted, e.deleted) << name;
    EXPECT_EQ(d.last, e.last) << name;
    EXPECT_GT(live_real_count(d), 0u) << name;
  }
}

TEST(Delaunay3dBuild, InSphereMemoLeavesEveryStoreAsBuiltWithoutIt) {
  // Lattice points placed by repeated addition of an inexact step, as the
  // interior lattice places them: many five-point sets lie on one sphere or
  // nearly, so the builds need the exact test, and builds of overlapping sets
  // (a cavity growing, its points in another order) ask it the same questions
  // with the points in other argument orders. One memo serves them all.
  std::vector<Point> grid;
  double x = 0.3;
  for (int i = 0; i < 6; ++i, x += 0.1) {
    double y = -0.7;
    for (int j = 0; j < 5; ++j, y += 0.1) {
      double z = 1.1;
      for (int k = 0; k < 5; ++k, z += 0.1) grid.push_back({x, y, z});
    }
  }
  std::vector<std::pair<std::string, std::vector<Point>>> sets;
  sets.push_back({"lattice", grid});
  sets.push_back({"lattice, reversed", std::vector<Point>(grid.rbegin(), grid.rend())});
  sets.push_back({"lattice less its first 17 points", std::vector<Point>(grid.begin() + 17, grid.end())});
  {
    std::vector<Point> more = grid;
    for (std::size_t k = 0; k < grid.size(); k += 7)
      more.push_back({grid[k][0] + 0.05, grid[k][1] + 0.05, grid[k][2] + 0.05});
    sets.push_back({"lattice with cell centres", more});
  }
  d3::InSphereMemo memo;
  for (int round = 0; round < 2; ++round)
    for (const auto& [name, pts] : sets) {
      const Delaunay3D plain(pts), memoized(pts, &memo);
      EXPECT_TRUE(same_store(plain, memoized)) << name << ", round " << round;
      expect_valid_delaunay(memoized, name);
    }
  EXPECT_GT(memo.answers_kept(), 0u);
}
