#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <variant>
#include <vector>

#include "volume/boundary_recovery/cavity_fill.hpp"
#include "volume/boundary_recovery/cavity_fixtures.hpp"

namespace {

using namespace cavtest;
namespace br = tw::volume::boundary_recovery;
using br::CavityTets;
using br::MissingFace;
using br::ShellFace;

// The shell of `cavity` as the re-tetrahedralization builds it.
std::vector<ShellFace> shell_of(const Delaunay3D& d, const std::vector<std::size_t>& cavity) {
  std::vector<ShellFace> shell;
  for (std::size_t s : cavity)
    for (int i = 0; i < 4; ++i) {
      const std::size_t nb = d.tets[s].n[static_cast<std::size_t>(i)];
      if (nb != NONE && std::find(cavity.begin(), cavity.end(), nb) != cavity.end()) continue;
      shell.push_back({nb, d3::canonical_face(d.tets[s].v, i)});
    }
  return shell;
}

std::vector<Quad> old_tets(const Delaunay3D& d, const std::vector<std::size_t>& cavity) {
  std::vector<Quad> out;
  for (std::size_t s : cavity) out.push_back(d.tets[s].v);
  return out;
}

bool tets_have_face(const std::vector<Quad>& tets, Face f) {
  for (const Quad& t : tets)
    for (int k = 0; k < 4; ++k)
      if (d3::face_key(d3::canonical_face(t, k)) == d3::face_key(f)) return true;
  return false;
}

TEST(CavityFill, PointInAnyTetCountsTheClosedTetAndSkipsFlatOnes) {
  const std::vector<Point> pts = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Quad> positive = {{0, 1, 2, 3}};
  const std::vector<Quad> negative = {{1, 0, 2, 3}};
  const std::vector<Quad> flat = {{0, 1, 2, 4}};
  struct Case {
    const char* what;
    const std::vector<Quad>* quads;
    Point q;
    bool inside;
  } cases[] = {
      {"interior", &positive, {0.1, 0.1, 0.1}, true},
      {"interior of a negatively oriented quad", &negative, {0.1, 0.1, 0.1}, true},
      {"on a face", &positive, {0.2, 0.2, 0.0}, true},
      {"on an edge", &positive, {0.5, 0.0, 0.0}, true},
      {"at a corner", &positive, {0.0, 0.0, 1.0}, true},
      {"just outside a face", &positive, {0.2, 0.2, -1e-12}, false},
      {"beyond the slanted face", &positive, {0.4, 0.4, 0.4}, false},
      {"in the plane of a flat quad", &flat, {0.5, 0.5, 0.0}, false},
      {"NaN query", &positive, {nan, 0.1, 0.1}, false},
      {"no quads", nullptr, {0.1, 0.1, 0.1}, false},
  };
  for (const Case& c : cases) {
    const std::vector<Quad> none;
    EXPECT_EQ(br::point_in_any_tet(pts, c.quads ? *c.quads : none, c.q), c.inside) << c.what;
  }
  // A flat quad earlier in the list does not hide a later one that holds q.
  EXPECT_TRUE(br::point_in_any_tet(pts, std::vector<Quad>{{0, 1, 2, 4}, {0, 1, 2, 3}}, {0.1, 0.1, 0.1}));
  EXPECT_THROW(br::point_in_any_tet(pts, std::vector<Quad>{{0, 1, 2, 9}}, {0, 0, 0}),
               tw::InternalFailure);
}

// The edge ring around (3, 4) replaced by the two tets on the facet (0, 1, 2),
// which the cavity's own vertices form by themselves.
TEST(CavityFill, LinksAsThePairLoop) {
  // The pair loop the links are defined by: every i < j, k, m in order.
  auto pair_loop = [](const std::vector<Quad>& tets) {
    std::vector<Quad> nbr(tets.size(), Quad{NONE, NONE, NONE, NONE});
    for (std::size_t i = 0; i < tets.size(); ++i)
      for (std::size_t j = i + 1; j < tets.size(); ++j)
        for (int k = 0; k < 4; ++k)
          for (int m = 0; m < 4; ++m)
            if (d3::face_key(d3::canonical_face(tets[i], k)) ==
                d3::face_key(d3::canonical_face(tets[j], m))) {
              nbr[i][static_cast<std::size_t>(k)] = j;
              nbr[j][static_cast<std::size_t>(m)] = i;
            }
    return nbr;
  };
  // A fan of tets around one edge, three tets on one face (the last link
  // wins), a tet listed twice and tets with a repeated corner.
  const std::vector<Quad> tets{{0, 1, 2, 3}, {0, 1, 3, 4}, {0, 1, 4, 5}, {0, 1, 5, 2},
                               {0, 1, 2, 6}, {1, 0, 2, 7}, {0, 1, 3, 4}, {8, 8, 9, 10},
                               {8, 9, 10, 11}, {9, 8, 8, 10}, {2, 3, 1, 12}};
  EXPECT_EQ(br::link_new_tets(tets), pair_loop(tets));
  // Random quadruples over few ids share many faces, some several times.
  std::uint64_t x = 7;
  for (int round = 0; round < 50; ++round) {
    std::vector<Quad> r(2 + static_cast<std::size_t>(round % 23));
    for (Quad& q : r)
      for (std::size_t& v : q) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        v = (x >> 33) % 7;
      }
    ASSERT_EQ(br::link_new_tets(r), pair_loop(r)) << "round " << round;
  }
  EXPECT_TRUE(br::link_new_tets({}).empty());
}

TEST(CavityFill, EdgeRingCavityBecomesTheTwoTetsOnTheFacet) {
  const auto pts = pierced_triangle_points(0.0, 0.0, 1.5);
  const Delaunay3D d = hand_store(pts, edge_ring_tets(pts));
  ASSERT_EQ(d3::check_store(d), std::nullopt);
  const std::vector<std::size_t> cavity = {0, 1, 2};
  const auto fill = br::delaunize_cavity(d, 0, 1, 2, cavity, shell_of(d, cavity));
  ASSERT_TRUE(std::holds_alternative<CavityTets>(fill));
  const auto& tets = std::get<CavityTets>(fill).tets;
  ASSERT_EQ(tets.size(), 2u);
  EXPECT_TRUE(tets_have_face(tets, {0, 1, 2}));
  for (const Quad& t : tets)
    EXPECT_GT(p3::orient_3d(pts[t[0]], pts[t[1]], pts[t[2]], pts[t[3]]), 0.0);
  EXPECT_NEAR(abs_volume(pts, tets), abs_volume(pts, old_tets(d, cavity)), 1e-12);
}

// Growing cavities filled one after another with the previous build at hand
// answer as fills built from scratch, whether the vertex list repeats (the
// store is copied) or changes (it is built and kept).
TEST(CavityFill, ReusedLocalBuildAnswersAsAFreshOne) {
  const auto pts = pierced_triangle_points(0.0, 0.0, 0.3);
  const Delaunay3D d = hand_store(pts, edge_ring_tets(pts));
  auto same = [](const br::CavityFill& x, const br::CavityFill& y) {
    if (x.index() != y.index()) return false;
    if (const auto* t = std::get_if<CavityTets>(&x)) return t->tets == std::get<CavityTets>(y).tets;
    return std::get<MissingFace>(x).face == std::get<MissingFace>(y).face;
  };
  struct Step {
    std::vector<std::size_t> cavity;
    Face facet;
  };
  const std::vector<Step> steps = {{{0, 1}, {3, 4, 1}}, {{0, 1}, {3, 4, 1}}, {{0, 1, 2}, {0, 1, 2}},
                                   {{0, 1, 2}, {3, 4, 0}}, {{1, 2}, {3, 4, 2}}, {{0, 1, 2}, {0, 1, 2}}};
  br::LocalBuild reuse;
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const Step& st = steps[k];
    const auto shell = shell_of(d, st.cavity);
    const auto fresh = br::delaunize_cavity(d, st.facet[0], st.facet[1], st.facet[2], st.cavity, shell);
    const auto again =
        br::delaunize_cavity(d, st.facet[0], st.facet[1], st.facet[2], st.cavity, shell, &reuse);
    EXPECT_TRUE(same(fresh, again)) << "step " << k;
    EXPECT_FALSE(reuse.to_global.empty()) << "step " << k;
    EXPECT_EQ(reuse.store.verts.size(), reuse.to_global.size()) << "step " << k;
  }
}

// A cavity grown one tet at a time through a jittered lattice, the way the
// re-tetrahedralization grows it, filled with the previous fill's build at
// hand: every answer is that of a fill from scratch, and a cavity that keeps
// its vertex list takes the turns remembered from the fill before it
// instead of flipping again.
TEST(CavityFill, RememberedTurnsAnswerAsFreshFills) {
  std::vector<Point> pts;
  std::uint64_t x = 12345;
  auto jitter = [&x] {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    return (static_cast<double>(x >> 11) / 9007199254740992.0 - 0.5) * 0.3;
  };
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j)
      for (int k = 0; k < 5; ++k) pts.push_back({i + jitter(), j + jitter(), k + jitter()});
  const Delaunay3D d(pts);
  // A slanted facet across the lattice, between three of its points.
  const std::size_t a = 0, b = 4 * 25 + 1 * 5 + 1, c = 1 * 25 + 4 * 5 + 3;
  ASSERT_FALSE(has_face(d, a, b, c));

  // The live real tets at a, then their real neighbours, breadth first.
  std::vector<std::size_t> order;
  std::vector<char> seen(d.tets.size(), 0);
  auto real = [&](std::size_t s) {
    return s != NONE && d.is_live(s) && d.tets[s].v[3] != NONE && d.tets[s].v[0] != NONE &&
           d.tets[s].v[1] != NONE && d.tets[s].v[2] != NONE;
  };
  for (std::size_t s = 0; s < d.tets.size(); ++s)
    if (real(s) && std::ranges::find(d.tets[s].v, a) != d.tets[s].v.end()) {
      seen[s] = 1;
      order.push_back(s);
    }
  for (std::size_t i = 0; i < order.size() && order.size() < 60; ++i)
    for (std::size_t nb : d.tets[order[i]].n)
      if (real(nb) && seen[nb] == 0) {
        seen[nb] = 1;
        order.push_back(nb);
      }

  auto same = [](const br::CavityFill& p, const br::CavityFill& q) {
    if (p.index() != q.index()) return false;
    if (const auto* t = std::get_if<CavityTets>(&p)) return t->tets == std::get<CavityTets>(q).tets;
    return std::get<MissingFace>(p).face == std::get<MissingFace>(q).face;
  };
  br::LocalBuild reuse;
  int replays = 0;
  for (std::size_t n = 1; n <= order.size(); ++n) {
    std::vector<std::size_t> cavity(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n));
    std::sort(cavity.begin(), cavity.end());
    const auto shell = shell_of(d, cavity);
    const auto list_before = reuse.to_global;
    const std::size_t turns_before = reuse.turns.size();
    const auto fresh = br::delaunize_cavity(d, a, b, c, cavity, shell);
    const auto again = br::delaunize_cavity(d, a, b, c, cavity, shell, &reuse);
    ASSERT_TRUE(same(fresh, again)) << "cavity of " << n;
    if (reuse.to_global == list_before && turns_before > 0 && reuse.turns.size() == turns_before)
      ++replays;
    // The same cavity once more: all from the remembered turns.
    const std::size_t turns_after = reuse.turns.size();
    ASSERT_TRUE(same(fresh, br::delaunize_cavity(d, a, b, c, cavity, shell, &reuse))) << n;
    EXPECT_EQ(reuse.turns.size(), turns_after) << "cavity of " << n;
  }
  EXPECT_GT(replays, 0);
}

// A non-convex cavity: two of the three ring tets. The local tetrahedralization
// of their vertices also holds the third tet, which lies outside the cavity
// (behind two shell faces) and must not come back.
TEST(CavityFill, TetsOutsideANonConvexCavityAreNotKept) {
  const auto pts = pierced_triangle_points(0.0, 0.0, 0.3);
  const Delaunay3D d = hand_store(pts, edge_ring_tets(pts));
  const std::vector<std::size_t> cavity = {0, 1};  // around (3, 4): faces 0-1 and 1-2 of the triangle
  const auto fill = br::delaunize_cavity(d, 3, 4, 1, cavity, shell_of(d, cavity));
  ASSERT_TRUE(std::holds_alternative<CavityTets>(fill));
  const auto& tets = std::get<CavityTets>(fill).tets;
  ASSERT_EQ(tets.size(), 2u);
  for (const Quad& t : tets) {
    auto k = t;
    std::sort(k.begin(), k.end());
    EXPECT_NE(k, (Quad{0, 2, 3, 4})) << "the ring tet outside the cavity came back";
  }
  EXPECT_NEAR(abs_volume(pts, tets), abs_volume(pts, old_tets(d, cavity)), 1e-12);
}

TEST(CavityFill, FailuresNameTheFirstMissingRequiredFace) {
  const auto pts = pierced_triangle_points(0.0, 0.0, 1.5);
  const Delaunay3D d = hand_store(pts, edge_ring_tets(pts));
  const std::vector<std::size_t> ring = {0, 1, 2};
  const auto shell = shell_of(d, ring);
  // Faces with a repeated vertex can never appear.
  auto with_extra = [&](Face f) {
    auto s = shell;
    s.push_back({NONE, f});
    return s;
  };
  auto twice_then_impossible = shell;
  twice_then_impossible.push_back(shell.front());
  twice_then_impossible.push_back({NONE, {1, 4, 4}});
  twice_then_impossible.push_back({NONE, {3, 3, 0}});
  struct Case {
    const char* what;
    Face facet;
    std::vector<std::size_t> cavity;
    std::vector<ShellFace> shell;
    Face answer;
  } cases[] = {
      {"empty cavity", {0, 1, 2}, {}, {}, {0, 1, 2}},
      {"impossible facet, shell present", {0, 0, 2}, ring, shell, {0, 0, 2}},
      {"impossible shell face and facet: the shell face", {0, 0, 2}, ring, with_extra({4, 1, 1}), {4, 1, 1}},
      {"impossible shell face, possible facet", {0, 1, 2}, ring, with_extra({4, 1, 1}), {4, 1, 1}},
      {"a repeated shell face is there; the first impossible one after it", {0, 1, 2}, ring, twice_then_impossible,
       {1, 4, 4}},
  };
  for (const Case& c : cases) {
    const auto fill = br::delaunize_cavity(d, c.facet[0], c.facet[1], c.facet[2], c.cavity, c.shell);
    ASSERT_TRUE(std::holds_alternative<MissingFace>(fill)) << c.what;
    EXPECT_EQ(std::get<MissingFace>(fill).face, c.answer) << c.what;
  }
}

TEST(CavityFill, OutOfRangeIdsAreInternalFailures) {
  const auto pts = pierced_triangle_points(0.0, 0.0, 1.5);
  const Delaunay3D d = hand_store(pts, edge_ring_tets(pts));
  const std::vector<std::size_t> bad_slot = {0, 99};
  EXPECT_THROW(br::delaunize_cavity(d, 0, 1, 2, bad_slot, {}), tw::InternalFailure);
  const std::vector<std::size_t> ring = {0, 1, 2};
  EXPECT_THROW(br::delaunize_cavity(d, 0, 1, 77, ring, {}), tw::InternalFailure);
}

}  // namespace
