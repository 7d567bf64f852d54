#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "base/fail.hpp"
#include "boundary_recovery_fixtures.hpp"
#include "volume/boundary_recovery/flips.hpp"

namespace {

using namespace brtest;

const br::FlipGuard kNoTarget{};

// Bipyramid points plus a segment 5-6 in the plane y = 0.3 that crosses the
// apex segment 3-4 at (0.3, 0.3, 0), and a triangle (5, 7, 8) in z = 0 that
// 3-4 pierces.
std::vector<Point> bipyramid_with_targets() {
  auto p = bipyramid_points();
  p.push_back({-0.5, 0.3, 0});
  p.push_back({1.1, 0.3, 0});
  p.push_back({0.3, -0.5, 0});
  p.push_back({1.0, 1.2, 0});
  return p;
}

TEST(ProtectedFlips, TwoToThreeAndBack) {
  for (bool lists : {true, false}) {
    SCOPED_TRACE(lists ? "lists built" : "slot scan");
    Delaunay3D d = bipyramid(lists);
    const double vol = real_volume(d);
    const auto three = br::flip_2_to_3(d, 0, 1, kNoTarget);
    ASSERT_TRUE(three.has_value());
    expect_valid(d);  // links both ways, positive orientation, incident lists
    EXPECT_EQ(real_tet_set(d), (std::vector<Quad>{{0, 1, 3, 4}, {0, 2, 3, 4}, {1, 2, 3, 4}}));
    EXPECT_NEAR(real_volume(d), vol, 1e-15);
    for (std::size_t s : *three) {
      // Each new tet meets the other two and two former outside neighbours (ghosts).
      int inner = 0, ghosts = 0;
      for (std::size_t n : d.tets[s].n) {
        if (n == (*three)[0] || n == (*three)[1] || n == (*three)[2]) ++inner;
        else if (d.tets[n].v[3] == NONE) ++ghosts;
      }
      EXPECT_EQ(inner, 2);
      EXPECT_EQ(ghosts, 2);
    }
    EXPECT_TRUE(br::edge_exists_in_tets(d, 3, 4));

    const auto two = br::flip_nm(d, 3, 4, kNoTarget);  // the ring of three
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(two->size(), 2u);
    expect_valid(d);
    EXPECT_EQ(real_tet_set(d), (std::vector<Quad>{{0, 1, 2, 3}, {0, 1, 2, 4}}));
    EXPECT_FALSE(br::edge_exists_in_tets(d, 3, 4));
    EXPECT_TRUE(br::face_exists_in_tets(d, 0, 1, 2));
  }
}

// Every refusal leaves the whole store byte for byte as it was.
TEST(ProtectedFlips, RefusalsLeaveTheStoreUnchanged) {
  const auto pts = bipyramid_with_targets();
  const Point mid{0.3, 0.3, 0.0};
  const Delaunay3D pyr = closed_store(pts, {{0, 1, 2, 3}, {0, 2, 1, 4}}, true, mid);
  expect_valid(pyr);
  ASSERT_TRUE(br::edge_crosses_constraint(pts, 3, 4, br::FlipGuard{2, {5, 7, 8}}));
  std::size_t ghost = NONE;
  for (std::size_t s = 0; s < pyr.tets.size(); ++s)
    if (pyr.tets[s].v[3] == NONE && pyr.tets[s].n[3] == 0) ghost = s;
  ASSERT_NE(ghost, NONE);

  const Delaunay3D r3 = closed_store(pts, {{0, 1, 3, 4}, {1, 2, 3, 4}, {2, 0, 3, 4}}, true, mid);
  expect_valid(r3);
  // A symmetric ring of three around 3-4: slots 0 and 2 have equal volumes.
  const std::vector<Point> sym_pts{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.25, 0.25, 1}, {0.25, 0.25, -1}};
  const Delaunay3D sym3 = closed_store(sym_pts, {{0, 1, 3, 4}, {1, 2, 3, 4}, {2, 0, 3, 4}});
  expect_valid(sym3);
  ASSERT_DOUBLE_EQ(br::flipvol_of(sym3, std::vector<std::size_t>{0}).volume,
                   br::flipvol_of(sym3, std::vector<std::size_t>{2}).volume);
  // The ring of three with an extra slot already holding face (0, 1, 2).
  Delaunay3D r3_face = r3;
  r3_face.tets.push_back(d3::Tet{{0, 2, 1, NONE}, {NONE, NONE, NONE, NONE}});
  r3_face.build_vert_tets();

  struct Case {
    const Delaunay3D* store;
    std::function<bool(Delaunay3D&)> flip;  // true when the flip committed
    const char* why;
  };
  const Case cases[] = {
      {&pyr, [](Delaunay3D& d) { return br::flip_2_to_3(d, 0, 1, br::FlipGuard{1, {5, 6}}).has_value(); },
       "new edge crosses the target segment"},
      {&pyr, [](Delaunay3D& d) { return br::flip_2_to_3(d, 0, 1, br::FlipGuard{2, {5, 7, 8}}).has_value(); },
       "new edge pierces the target face"},
      {&pyr, [&](Delaunay3D& d) { return br::flip_2_to_3(d, 0, ghost, kNoTarget).has_value(); },
       "a ghost"},
      {&pyr, [](Delaunay3D& d) { return br::flip_2_to_2(d, 0, 1, kNoTarget).has_value(); },
       "2-to-2 without a coplanar edge"},
      {&r3, [](Delaunay3D& d) { return br::flip_2_to_3(d, 0, 1, kNoTarget).has_value(); },
       "apex edge 0-2 already exists"},
      {&r3, [](Delaunay3D& d) { return br::flip_nm(d, 3, 4, br::FlipGuard{1, {5, 6}}).has_value(); },
       "the new face is crossed by the target segment"},
      {&r3_face, [](Delaunay3D& d) { return br::flip_3_to_2(d, {0, 1, 2}, 3, 4, kNoTarget).has_value(); },
       "face (0, 1, 2) already exists"},
      {&r3, [](Delaunay3D& d) { return br::flip_3_to_2(d, {0, 1, 3}, 3, 4, kNoTarget).has_value(); },
       "a ghost among the three"},
      {&sym3, [](Delaunay3D& d) { return br::flip_3_to_2(d, {0, 0, 1}, 3, 4, kNoTarget).has_value(); },
       "a slot given twice (its volume equals the left-out third's)"},
      {&r3, [](Delaunay3D& d) { return br::flip_nm(d, 0, 1, kNoTarget).has_value(); },
       "hull edge with a ring of three holding ghosts"},
      {&r3, [](Delaunay3D& d) { return br::flip_nm(d, 0, 9, kNoTarget).has_value(); },
       "no such edge"},
  };
  for (const auto& c : cases) {
    Delaunay3D d = *c.store;
    EXPECT_FALSE(c.flip(d)) << c.why;
    EXPECT_TRUE(d3test::same_store(d, *c.store)) << c.why;
  }
  // With no target the same flips go through.
  Delaunay3D d = pyr;
  EXPECT_TRUE(br::flip_2_to_3(d, 0, 1, kNoTarget).has_value());
  d = r3;
  EXPECT_TRUE(br::flip_nm(d, 3, 4, kNoTarget).has_value());
  EXPECT_THROW(br::flip_2_to_3(d, 0, 999, kNoTarget), tw::InternalFailure);
  EXPECT_THROW(br::flip_3_to_2(d, {0, 1, 999}, 3, 4, kNoTarget), tw::InternalFailure);
}

TEST(ProtectedFlips, ThreeToTwoNeedsExactlyThreeApices) {
  // Four tets around edge 4-5 (an octahedron): any three hold four apices.
  const std::vector<Point> p{{1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  const Delaunay3D oct = closed_store(p, {{0, 1, 4, 5}, {1, 2, 4, 5}, {2, 3, 4, 5}, {3, 0, 4, 5}});
  expect_valid(oct);
  Delaunay3D d = oct;
  EXPECT_FALSE(br::flip_3_to_2(d, {0, 1, 2}, 4, 5, kNoTarget).has_value());
  EXPECT_TRUE(d3test::same_store(d, oct));
  ASSERT_EQ(oct.tets[0].v, (Quad{1, 0, 4, 5}));
  // The ring of four: 4-to-4 onto a diagonal of the square. The walk starts
  // at slot 0 (stored as 1 0 4 5) and leaves it across (0, 4, 5), so the ring's
  // first apex is 1 and the diagonal 1-3.
  const auto four = br::flip_nm(d, 4, 5, kNoTarget);
  ASSERT_TRUE(four.has_value());
  EXPECT_EQ(four->size(), 4u);
  expect_valid(d);
  EXPECT_EQ(real_tet_set(d),
            (std::vector<Quad>{{0, 1, 3, 4}, {0, 1, 3, 5}, {1, 2, 3, 4}, {1, 2, 3, 5}}));
  EXPECT_NEAR(real_volume(d), real_volume(oct), 1e-15);
}

TEST(ProtectedFlips, RingOfFiveRefuses) {
  std::vector<Point> p;
  std::vector<Quad> tets;
  for (int i = 0; i < 5; ++i)
    p.push_back({std::cos(2 * M_PI * i / 5), std::sin(2 * M_PI * i / 5), 0.0});
  p.push_back({0, 0, 1});
  p.push_back({0, 0, -1});
  for (std::size_t i = 0; i < 5; ++i) tets.push_back({i, (i + 1) % 5, 5, 6});
  const Delaunay3D ring5 = closed_store(p, tets);
  expect_valid(ring5);
  Delaunay3D d = ring5;
  const auto ring = br::edge_ring_cycle(d, 5, 6);
  ASSERT_TRUE(ring.has_value());
  EXPECT_EQ(ring->size(), 5u);
  EXPECT_FALSE(br::flip_nm(d, 5, 6, kNoTarget).has_value());
  EXPECT_TRUE(d3test::same_store(d, ring5));
}

// A hull edge whose ring of four holds two ghosts: the flip takes the
// diagonal avoiding the ghost vertex and leaves two hull tets.
TEST(ProtectedFlips, HullRingOfFour) {
  // Square pyramid: base 0 (0,0,0), 1 (2,0,0), 2 (2,2,0), 3 (0,2,0), apex 4;
  // the base is split along the hull edge 0-2.
  const std::vector<Point> p{{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}, {1, 1, 1}};
  const Delaunay3D pyr = closed_store(p, {{0, 1, 2, 4}, {0, 2, 3, 4}});
  expect_valid(pyr);
  Delaunay3D d = pyr;
  const auto ring = br::edge_ring_cycle(d, 0, 2);
  ASSERT_TRUE(ring.has_value());
  EXPECT_EQ(ring->size(), 4u);
  const auto fresh = br::flip_nm(d, 0, 2, kNoTarget);
  ASSERT_TRUE(fresh.has_value());
  expect_valid(d);
  EXPECT_EQ(real_tet_set(d), (std::vector<Quad>{{0, 1, 3, 4}, {1, 2, 3, 4}}));
  int ghosts = 0;
  for (std::size_t s : *fresh)
    if (d.tets[s].v[3] == NONE) {
      ++ghosts;
      EXPECT_EQ(d.tets[s].v, d.oriented_hull_tet(d.tets[s].v[0], d.tets[s].v[1], d.tets[s].v[2]));
    }
  EXPECT_EQ(ghosts, 2);
  EXPECT_TRUE(br::edge_exists_in_tets(d, 1, 3));
  EXPECT_FALSE(br::edge_exists_in_tets(d, 0, 2));

  // A bent base: the new diagonal would change the filled volume.
  auto bent = p;
  bent[1][2] = 0.3;
  const Delaunay3D bpyr = closed_store(bent, {{0, 1, 2, 4}, {0, 2, 3, 4}});
  expect_valid(bpyr);
  d = bpyr;
  EXPECT_FALSE(br::flip_nm(d, 0, 2, kNoTarget).has_value());
  EXPECT_TRUE(d3test::same_store(d, bpyr));

  // Nearly flat: corners 0 and 2 a hair below the plane of 1 and 3, the apex
  // a smaller hair above it, over the old diagonal. Both 0 and 2 lie below
  // the plane of (1, 3, 4), so the new tets would lie on one side of their
  // shared face, one folded over the other; their volumes are too small for
  // the volume guard to tell.
  const std::vector<Point> low{{0, 0, -1e-14}, {2, 0, 0}, {2, 2, -1e-14}, {0, 2, 0}, {1.5, 1.5, 1e-15}};
  ASSERT_GT(p3::orient_3d(low[1], low[3], low[4], low[0]) * p3::orient_3d(low[1], low[3], low[4], low[2]), 0.0);
  const Delaunay3D lpyr = closed_store(low, {{0, 1, 2, 4}, {0, 2, 3, 4}});
  // Asked with the edge's ends the other way round, the same answers.
  for (const auto& [u, v] : {std::pair<std::size_t, std::size_t>{0, 2}, {2, 0}}) {
    d = lpyr;
    EXPECT_FALSE(br::flip_nm(d, u, v, kNoTarget).has_value());
    EXPECT_TRUE(d3test::same_store(d, lpyr));
    d = pyr;
    EXPECT_TRUE(br::flip_nm(d, u, v, kNoTarget).has_value());
    expect_valid(d);
  }
}

// A flat quadrilateral (0, 1, d, e) in the plane y = -z: the apex segment
// d-e passes through the edge 0-1 of the shared face.
TEST(ProtectedFlips, TwoToTwoSwapsTheFlatDiagonal) {
  const std::vector<Point> p{{0, 0, 0}, {2, 0, 0}, {1, 2, 0}, {1, -1, 1}, {1, 1, -1}};
  const Point mid{1, 2.0 / 3.0, 0};
  const Delaunay3D flat = closed_store(p, {{0, 1, 2, 3}, {0, 2, 1, 4}}, true, mid);
  expect_valid(flat);
  Delaunay3D d = flat;
  EXPECT_FALSE(br::flip_2_to_3(d, 0, 1, kNoTarget).has_value());
  EXPECT_TRUE(d3test::same_store(d, flat));
  // A target segment crossing the new diagonal 3-4 inside the plane refuses.
  // (The segment 0-1 is an edge of the old quad: the new diagonal crosses it.)
  EXPECT_FALSE(br::flip_2_to_2(d, 0, 1, br::FlipGuard{1, {0, 1}}).has_value());
  EXPECT_TRUE(d3test::same_store(d, flat));

  const double vol = real_volume(d);
  const auto two = br::flip_2_to_2(d, 0, 1, kNoTarget);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(real_tet_set(d), (std::vector<Quad>{{0, 2, 3, 4}, {1, 2, 3, 4}}));
  EXPECT_NEAR(real_volume(d), vol, 1e-15);
  const auto& t1 = d.tets[(*two)[0]];
  const auto& t2 = d.tets[(*two)[1]];
  for (const auto* t : {&t1, &t2})
    EXPECT_GT(p3::orient_3d(p[t->v[0]], p[t->v[1]], p[t->v[2]], p[t->v[3]]), 0.0);
  // The flat quadrilateral lies on the hull: its two old ghosts give way to
  // ghosts over the new faces (0, 3, 4) and (1, 3, 4), every link is mutual.
  expect_valid(d);
  for (const auto* t : {&t1, &t2}) {
    int to_ghost = 0;
    for (int k = 0; k < 4; ++k) {
      ASSERT_NE(t->n[k], NONE);
      const auto key = d3::face_key(d3::canonical_face(t->v, k));
      const auto& nb = d.tets[t->n[k]];
      const int kk = d3::detail::face_with_key(nb.v, key);
      ASSERT_GE(kk, 0);
      EXPECT_EQ(d.tets[nb.n[kk]].v, t->v);
      to_ghost += nb.v[3] == NONE;
    }
    EXPECT_EQ(to_ghost, 3);
  }
  std::vector<std::array<std::size_t, 3>> hull;
  for (std::size_t s = 0; s < d.tets.size(); ++s)
    if (d.is_live(s) && d.tets[s].v[3] == NONE)
      hull.push_back(d3::face_key({d.tets[s].v[0], d.tets[s].v[1], d.tets[s].v[2]}));
  std::sort(hull.begin(), hull.end());
  EXPECT_EQ(hull, (std::vector<std::array<std::size_t, 3>>{
                      {0, 2, 3}, {0, 2, 4}, {0, 3, 4}, {1, 2, 3}, {1, 2, 4}, {1, 3, 4}}));

  // A hull face (0, 2, 3) whose links an earlier edit cut gets no second
  // ghost: only the two new flat faces are closed.
  Delaunay3D cut = flat;
  for (std::size_t s = 0; s < cut.tets.size(); ++s)
    for (int k = 0; k < 4; ++k)
      if (d3::face_key(d3::canonical_face(cut.tets[s].v, k)) == std::array<std::size_t, 3>{0, 2, 3})
        cut.tets[s].n[k] = NONE;
  ASSERT_TRUE(br::flip_2_to_2(cut, 0, 1, kNoTarget).has_value());
  std::vector<std::array<std::size_t, 3>> cut_hull;
  for (std::size_t s = 0; s < cut.tets.size(); ++s)
    if (cut.is_live(s) && cut.tets[s].v[3] == NONE)
      cut_hull.push_back(d3::face_key({cut.tets[s].v[0], cut.tets[s].v[1], cut.tets[s].v[2]}));
  std::sort(cut_hull.begin(), cut_hull.end());
  EXPECT_EQ(cut_hull, hull);
}

// Random Delaunay stores: every committed flip keeps the store valid and the
// volume, every refusal keeps the store byte for byte, and the look-ups agree
// with and without the incident lists afterwards.
TEST(ProtectedFlips, RandomFlipsKeepTheStoreValid) {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    Delaunay3D d(d3test::random_points(40, seed));
    d.build_vert_tets();
    const double vol = real_volume(d);
    std::mt19937_64 rng(seed * 77);
    int committed = 0;
    for (int it = 0; it < 300; ++it) {
      std::vector<std::size_t> live;
      for (std::size_t s = 0; s < d.tets.size(); ++s)
        if (d.is_live(s)) live.push_back(s);
      const std::size_t t = live[rng() % live.size()];
      const int k = static_cast<int>(rng() % 4);
      const Delaunay3D before = d;
      bool done = false;
      if (it % 2 == 0) {
        const std::size_t nb = d.tets[t].n[k];
        done = br::flip_2_to_3(d, t, nb, kNoTarget).has_value();
      } else {
        const std::size_t u = d.tets[t].v[k], v = d.tets[t].v[(k + 1) % 4];
        if (u == NONE || v == NONE) continue;
        done = br::flip_nm(d, u, v, kNoTarget).has_value();
      }
      if (!done) {
        ASSERT_TRUE(d3test::same_store(d, before)) << "seed " << seed << " step " << it;
        continue;
      }
      ++committed;
      const auto problem = d3::check_store(d);
      ASSERT_FALSE(problem.has_value()) << *problem << " seed " << seed << " step " << it;
      ASSERT_NEAR(real_volume(d), vol, 1e-12);
      Delaunay3D scan = d;
      scan.vert_tets.clear();
      for (std::size_t q = 0; q < 20; ++q) {
        const std::size_t a = rng() % d.verts.size(), b = rng() % d.verts.size(),
                          c = rng() % d.verts.size();
        ASSERT_EQ(br::edge_exists_in_tets(d, a, b), br::edge_exists_in_tets(scan, a, b));
        if (a != b && b != c && a != c) {
          ASSERT_EQ(br::face_exists_in_tets(d, a, b, c), br::face_exists_in_tets(scan, a, b, c));
        }
      }
    }
    EXPECT_GT(committed, 20) << "seed " << seed;
  }
}

}  // namespace
