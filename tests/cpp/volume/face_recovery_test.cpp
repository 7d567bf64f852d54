// Recovering a boundary triangle as a mesh face by flips.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "volume/boundary_recovery/edge_recovery.hpp"
#include "volume/boundary_recovery/face_recovery.hpp"
#include "volume/boundary_recovery/flips.hpp"
#include "volume/boundary_recovery_fixtures.hpp"
#include "volume/mesh_fixtures.hpp"

using namespace brtest;

namespace {

// A rhombus d = 0, e = 1 (long diagonal) and y = 2, z = 3 (short diagonal,
// the mesh's) in the plane z = 0, with x = 4 above and w = 5 below. The facet
// (x, d, e) needs the long diagonal: a 2-2 swap of the pair above makes it.
Delaunay3D rhombus(bool lists) {
  return closed_store({{-1, 0, 0}, {1, 0, 0}, {0, -0.5, 0}, {0, 0.5, 0}, {0, 0, 1}, {0, 0, -1}},
                      {{4, 2, 3, 0}, {4, 2, 3, 1}, {5, 2, 3, 0}, {5, 2, 3, 1}}, lists);
}

// Three tets around the vertical edge u = 0, v = 1 with apices 2, 3, 4 in
// z = 0: the facet (2, 3, 4) is pierced by (u, v) at the origin.
Delaunay3D pierced(bool lists) {
  return closed_store({{0, 0, -0.5}, {0, 0, 0.5}, {1, 0, 0}, {-0.5, 0.8, 0}, {-0.5, -0.8, 0}},
                      {{0, 1, 2, 3}, {0, 1, 3, 4}, {0, 1, 4, 2}}, lists);
}

// Four tets around the vertical edge u = 0, v = 1 with the square 2, 3, 4, 5
// in z = 0. The facet (u, 2, 4) lies in the plane of (u, v); its side (2, 4)
// crosses (u, v) at the origin.
Delaunay3D square_ring(bool lists) {
  return closed_store(
      {{0, 0, -0.5}, {0, 0, 0.5}, {1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {0, -1, 0}},
      {{0, 1, 2, 3}, {0, 1, 3, 4}, {0, 1, 4, 5}, {0, 1, 5, 2}}, lists);
}

}  // namespace

TEST(FaceRecovery, ExistingFacetNeedsNoFlip) {
  for (bool lists : {true, false}) {
    Delaunay3D d = bipyramid(lists);
    const Delaunay3D before = d;
    EXPECT_TRUE(br::recover_face_by_diagonal_swap(d, 0, 1, 2, false));
    EXPECT_TRUE(br::recover_face_by_diagonal_swap(d, 2, 1, 3, true));
    EXPECT_TRUE(br::recover_face_by_edge_flips(d, 1, 0, 4));
    EXPECT_TRUE(d3test::same_store(d, before));
  }
}

TEST(FaceRecovery, RepeatedIdsAreNeverRecovered) {
  // With incident lists a look-up of (a, a, b) would find any tet holding the
  // edge (a, b); such a facet is refused before any look-up or flip.
  Delaunay3D d = bipyramid();
  const Delaunay3D before = d;
  EXPECT_FALSE(br::recover_face_by_diagonal_swap(d, 0, 0, 1, true));
  EXPECT_FALSE(br::recover_face_by_ring_flip(d, 3, 0, 3));
  EXPECT_FALSE(br::recover_face_by_edge_flips(d, 1, 0, 1));
  EXPECT_TRUE(d3test::same_store(d, before));
}

TEST(FaceRecoveryDiagonalSwap, FlatPairFoundWhicheverCornerComesFirst) {
  for (bool lists : {true, false}) {
    for (const auto& f : std::vector<std::array<std::size_t, 3>>{{4, 0, 1}, {0, 1, 4}, {1, 4, 0}}) {
      SCOPED_TRACE(std::to_string(f[0]) + "," + std::to_string(f[1]) + "," + std::to_string(f[2]) +
                   (lists ? " with lists" : " without lists"));
      Delaunay3D d = rhombus(lists);
      ASSERT_FALSE(br::face_exists_in_tets(d, f[0], f[1], f[2]));
      EXPECT_TRUE(br::recover_face_by_diagonal_swap(d, f[0], f[1], f[2], false));
      EXPECT_TRUE(br::face_exists_in_tets(d, f[0], f[1], f[2]));
      EXPECT_TRUE(br::edge_exists_in_tets(d, 0, 1));
    }
  }
}

TEST(FaceRecoveryDiagonalSwap, NoFlatPairNoChange) {
  // The facet (2, 3, 4) of the pierced ring: no pair of tets there is flat,
  // so the swap stage finds nothing and leaves the mesh as it was.
  Delaunay3D d = pierced(true);
  const Delaunay3D before = d;
  EXPECT_FALSE(br::recover_face_by_diagonal_swap(d, 2, 3, 4, false));
  EXPECT_TRUE(d3test::same_store(d, before));
}

TEST(FaceRecoveryDiagonalSwap, CoplanarCrossingWithAndWithoutRingStage) {
  for (bool try_ring : {false, true}) {
    for (bool lists : {true, false}) {
      SCOPED_TRACE(std::string(try_ring ? "ring" : "swap only") + (lists ? " with lists" : ""));
      Delaunay3D d = square_ring(lists);
      const double vol = d3test::real_volume(d);
      EXPECT_TRUE(br::recover_face_by_diagonal_swap(d, 0, 2, 4, try_ring));
      EXPECT_TRUE(br::face_exists_in_tets(d, 0, 2, 4));
      EXPECT_NEAR(d3test::real_volume(d), vol, 1e-12);
    }
  }
}

TEST(FaceRecoveryRingFlip, RemovesTheCrossingEdge) {
  for (bool lists : {true, false}) {
    Delaunay3D d = square_ring(lists);
    const bool done = br::recover_face_by_ring_flip(d, 0, 2, 4);
    // (0, 1) crossed the side (2, 4) in both interiors: it is gone either way.
    EXPECT_FALSE(br::edge_exists_in_tets(d, 0, 1));
    EXPECT_EQ(done, br::face_exists_in_tets(d, 0, 2, 4));
    expect_valid(d);
  }
}

TEST(FaceRecoveryEdgeFlips, PiercingEdgeRemoved) {
  for (bool lists : {true, false}) {
    Delaunay3D d = pierced(lists);
    const double vol = d3test::real_volume(d);
    EXPECT_TRUE(br::recover_face_by_edge_flips(d, 2, 3, 4));
    EXPECT_TRUE(br::face_exists_in_tets(d, 2, 3, 4));
    EXPECT_FALSE(br::edge_exists_in_tets(d, 0, 1));
    expect_valid(d);
    EXPECT_NEAR(d3test::real_volume(d), vol, 1e-12);
  }
}

TEST(FaceRecoveryEdgeFlips, MissingSideRefusesUntouched) {
  // Side (2, 4) is crossed by (u, v) rather than present.
  Delaunay3D d = square_ring(true);
  const Delaunay3D before = d;
  EXPECT_FALSE(br::recover_face_by_edge_flips(d, 0, 2, 4));
  EXPECT_TRUE(d3test::same_store(d, before));
}

TEST(FaceRecoveryEdgeFlips, RandomFacetsKeepTheMeshValid) {
  // Triangles whose three edges exist but whose face does not, in a random
  // Delaunay mesh: every call leaves a valid mesh of the same volume, and a
  // success leaves the face in place.
  auto pts = d3test::random_points(80, 3);
  for (int c = 0; c < 8; ++c) pts.push_back({double(c & 1), double((c >> 1) & 1), double((c >> 2) & 1)});
  for (bool lists : {true, false}) {
    Delaunay3D d(pts);
    if (lists) d.build_vert_tets();
    const double vol = d3test::real_volume(d);
    std::mt19937_64 rng(5);
    std::uniform_int_distribution<std::size_t> pick(0, pts.size() - 1);
    int tried = 0, recovered = 0;
    for (int k = 0; k < 20000 && tried < 40; ++k) {
      const std::size_t a = pick(rng), b = pick(rng), c = pick(rng);
      if (a == b || b == c || a == c) continue;
      if (!br::edge_exists_in_tets(d, a, b) || !br::edge_exists_in_tets(d, b, c) ||
          !br::edge_exists_in_tets(d, c, a) || br::face_exists_in_tets(d, a, b, c))
        continue;
      ++tried;
      const bool ok = br::recover_face_by_edge_flips(d, a, b, c);
      EXPECT_EQ(ok, br::face_exists_in_tets(d, a, b, c));
      const auto problem = d3::check_store(d);
      ASSERT_FALSE(problem.has_value()) << a << "," << b << "," << c << ": " << *problem;
      if (ok) ++recovered;
      br::recover_face_by_diagonal_swap(d, a, b, c, true);
      ASSERT_FALSE(d3::check_store(d).has_value());
    }
    EXPECT_GT(tried, 10);
    EXPECT_NEAR(d3test::real_volume(d), vol, 1e-9);
    EXPECT_GT(recovered, 0);
  }
}

TEST(FaceRecoveryClosedSurface, FacetsOfABumpySphere) {
  // After the edges of a bumpy sphere are recovered by flips, its missing
  // facets whose edges are all present go through the swap stage (with the
  // ring step) and then the edge flips: each answer matches the mesh, and the
  // mesh stays valid.
  auto [surf, d] = bumpy_sphere_store();
  const double vol = d3test::real_volume(d);
  const br::ProtectedSets ps = br::protected_sets_from_faces(surf.triangles);
  std::vector<br::EdgeKey> edges(ps.edges.begin(), ps.edges.end());
  std::sort(edges.begin(), edges.end());
  for (const auto& [a, b] : edges) {
    std::uint32_t budget = 256;
    br::recover_edge_by_flips_budgeted(d, a, b, ps.edges, ps.faces, budget);
  }
  std::size_t tried = 0, recovered = 0;
  for (const auto& f : surf.triangles) {
    const auto [a, b, c] = f;
    if (br::face_exists_in_tets(d, a, b, c) || !br::edge_exists_in_tets(d, a, b) ||
        !br::edge_exists_in_tets(d, b, c) || !br::edge_exists_in_tets(d, c, a))
      continue;
    ++tried;
    bool ok = br::recover_face_by_diagonal_swap(d, a, b, c, true);
    EXPECT_EQ(ok, br::face_exists_in_tets(d, a, b, c));
    if (!ok) ok = br::recover_face_by_edge_flips(d, a, b, c);
    EXPECT_EQ(ok, br::face_exists_in_tets(d, a, b, c));
    if (ok) ++recovered;
    const auto problem = d3::check_store(d);
    ASSERT_FALSE(problem.has_value()) << a << "," << b << "," << c << ": " << *problem;
  }
  ASSERT_GT(tried, 0u);
  EXPECT_GT(recovered, 0u);
  EXPECT_NEAR(d3test::real_volume(d), vol, 1e-9);
}

TEST(FaceRecoveryEdgeFlips, WalksPastAnUnremovableFirstEdge) {
  // Facets of random Delaunay meshes pierced by several edges where the first
  // piercing edge (in sorted order) cannot be removed but a later one can:
  // the call removes the later one instead of giving up.
  int found = 0;
  for (std::uint64_t seed = 1; seed <= 6 && found < 3; ++seed) {
    auto pts = d3test::random_points(50, seed);
    Delaunay3D d(pts);
    d.build_vert_tets();
    for (std::size_t a = 0; a < pts.size() && found < 3; ++a) {
      for (std::size_t b = a + 1; b < pts.size() && found < 3; ++b) {
        if (!br::edge_exists_in_tets(d, a, b)) continue;
        for (std::size_t c = b + 1; c < pts.size() && found < 3; ++c) {
          if (!br::edge_exists_in_tets(d, b, c) || !br::edge_exists_in_tets(d, a, c) ||
              br::face_exists_in_tets(d, a, b, c))
            continue;
          std::vector<br::EdgeKey> piercing;
          for (std::size_t s = 0; s < d.tets.size(); ++s) {
            if (!d.is_live(s) || d.tets[s].v[3] == NONE) continue;
            const auto& v = d.tets[s].v;
            for (int i = 0; i < 4; ++i)
              for (int j = i + 1; j < 4; ++j) {
                const std::size_t p = v[i], q = v[j];
                if (p == a || p == b || p == c || q == a || q == b || q == c) continue;
                if (br::segment_intersects_triangle(d.verts[p], d.verts[q], d.verts[a], d.verts[b],
                                                    d.verts[c]))
                  piercing.push_back(br::edge_key(p, q));
              }
          }
          std::sort(piercing.begin(), piercing.end());
          piercing.erase(std::unique(piercing.begin(), piercing.end()), piercing.end());
          if (piercing.size() < 2) continue;
          br::FlipGuard facet;
          facet.kind = 2;
          facet.ids = {a, b, c};
          Delaunay3D probe = d;
          if (br::flip_nm(probe, piercing[0].first, piercing[0].second, facet)) continue;
          bool later = false;
          for (std::size_t k = 1; k < piercing.size() && !later; ++k) {
            Delaunay3D p2 = d;
            later = br::flip_nm(p2, piercing[k].first, piercing[k].second, facet).has_value();
          }
          if (!later) continue;
          ++found;
          Delaunay3D work = d;
          br::recover_face_by_edge_flips(work, a, b, c);
          EXPECT_FALSE(d3test::same_store(work, d)) << a << "," << b << "," << c;
          EXPECT_FALSE(d3::check_store(work).has_value());
        }
      }
    }
  }
  EXPECT_GT(found, 0);
}
