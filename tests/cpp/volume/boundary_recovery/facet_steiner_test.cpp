#include "volume/boundary_recovery/facet_steiner.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "volume/boundary_recovery/queries.hpp"
#include "volume/boundary_recovery/segment_recovery.hpp"
#include "volume/boundary_recovery_fixtures.hpp"
#include "volume/mesh_fixtures.hpp"

namespace {

using brtest::closed_store;
using brtest::Delaunay3D;
using brtest::expect_valid;
using brtest::Point;
using Facet = std::array<std::size_t, 3>;
namespace br = tw::volume::boundary_recovery;

// Sets a knob for the life of one test.
struct Knob {
  const char* name;
  Knob(const char* n, const char* value) : name(n) { ::setenv(n, value, 1); }
  ~Knob() { ::unsetenv(name); }
};

// Triangle (0, 1, 2) in z = 0 whose centroid is vertex 3, with apices 4 above
// and 5 below: the facet can only appear split at vertex 3.
Delaunay3D centred_fan() {
  const std::vector<Point> pts{{0, 0, 0}, {3, 0, 0}, {0, 3, 0}, {1, 1, 0}, {1, 1, 1.5}, {1, 1, -1.5}};
  return closed_store(pts, {{0, 1, 3, 4}, {1, 2, 3, 4}, {2, 0, 3, 4}, {0, 1, 3, 5}, {1, 2, 3, 5}, {2, 0, 3, 5}});
}

// Triangle (0, 1, 2) in z = 0 with vertex 3 on the middle of its edge (0, 1):
// that edge can never appear.
Delaunay3D split_edge() {
  const std::vector<Point> pts{{0, 0, 0}, {2, 0, 0}, {1, 2, 0}, {1, 0, 0}, {1, 0.5, 1}, {1, 0.5, -1}};
  return closed_store(pts, {{0, 3, 2, 4}, {3, 1, 2, 4}, {0, 3, 2, 5}, {3, 1, 2, 5}});
}

TEST(FacetSteiner, FacetsAlreadyPresentChangeNothing) {
  Delaunay3D d = brtest::bipyramid();
  const Delaunay3D before = d;
  std::vector<Facet> facets{{1, 2, 3}, {0, 1, 2}, {0, 2, 4}, {2, 1, 0}};
  const auto input = facets;
  EXPECT_TRUE(br::recover_facets_with_steiner(d, facets));
  EXPECT_EQ(facets, input);
  EXPECT_TRUE(d3test::same_store(d, before));

  std::vector<Facet> none;
  EXPECT_TRUE(br::recover_facets_with_steiner(d, none));
  EXPECT_TRUE(none.empty());
}

TEST(FacetSteiner, CentroidSplitReplacesTheFacetByItsParts) {
  Delaunay3D d = centred_fan();
  // (0, 1, 2) comes first but its parts settle after (0, 1, 4), which was
  // queued before them.
  std::vector<Facet> facets{{0, 1, 2}, {0, 1, 4}};
  Knob dbg("KORV_CARVE_DBG", "");
  ::testing::internal::CaptureStderr();
  const bool ok = br::recover_facets_with_steiner(d, facets);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(ok);
  EXPECT_EQ(facets, (std::vector<Facet>{{0, 1, 4}, {0, 1, 3}, {1, 2, 3}, {2, 0, 3}}));
  EXPECT_EQ(d.verts.size(), 6u);  // the centroid was an existing vertex
  expect_valid(d);
}

TEST(FacetSteiner, MissingEdgePuntsAndKeepsTheFacet) {
  const struct {
    std::size_t padding;  // existing facets listed after the missing one
    const char* budget;
  } cases[] = {{0, "64"}, {99, "64"}, {1999, "500"}, {3999, "800"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.padding);
    Delaunay3D d = split_edge();
    std::vector<Facet> facets{{0, 1, 2}};
    facets.insert(facets.end(), k.padding, Facet{0, 3, 4});
    Knob dbg("KORV_CARVE_DBG", "1");
    ::testing::internal::CaptureStderr();
    const bool ok = br::recover_facets_with_steiner(d, facets);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, std::string("    [facet DBG] punt (0,1,2): edges=(false,true,true) splits=0/") +
                       k.budget + "\n");
    // Put back behind the others while they settle, then given up: it is
    // settled last, as it was.
    ASSERT_EQ(facets.size(), k.padding + 1);
    EXPECT_EQ(facets.back(), (Facet{0, 1, 2}));
    expect_valid(d);
  }
  // Without the knob the punt is silent.
  Delaunay3D d = split_edge();
  std::vector<Facet> facets{{0, 1, 2}};
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(br::recover_facets_with_steiner(d, facets));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// The boundary of a bumpy sphere in the Delaunay tetrahedralization of its
// vertices and a few interior points, with dozens to hundreds of facets
// missing: the store stays valid, and the answer is true exactly when nothing
// was given up and every settled facet exists.
TEST(FacetSteiner, ClosedSurfacesKeepTheStoreValid) {
  const struct {
    int levels;
    double bump;
    unsigned seed;
  } cases[] = {{2, 0.4, 1}, {3, 0.15, 2}, {3, 0.4, 3}};
  for (const auto& [levels, bump, seed] : cases) {
    SCOPED_TRACE(seed);
    const tw_test::IndexedMesh m = tw_test::bumpy_sphere(levels, bump, seed);
    std::vector<Point> pts = m.vertices;
    for (const auto& p : tw_test::random_points(30, {-0.5, -0.5, -0.5}, {0.5, 0.5, 0.5}, seed)) pts.push_back(p);
    Delaunay3D d(pts);
    d.build_vert_tets();
    std::vector<Facet> facets(m.triangles.begin(), m.triangles.end());
    Knob dbg("KORV_CARVE_DBG", "");
    ::testing::internal::CaptureStderr();
    const bool ok = br::recover_facets_with_steiner(d, facets);
    const std::string err = ::testing::internal::GetCapturedStderr();
    expect_valid(d);
    ASSERT_GE(facets.size(), m.triangles.size());
    EXPECT_EQ((facets.size() - m.triangles.size()) % 2, 0u);
    bool all_present = true;
    for (const Facet& f : facets) {
      for (std::size_t v : f) ASSERT_LT(v, d.verts.size());
      all_present = all_present && br::face_exists_in_tets(d, f[0], f[1], f[2]);
    }
    EXPECT_EQ(ok, err.empty() && all_present) << err;
  }
}

// Facets missing an edge that the fill of a facet queued after them brings:
// a part of a facet split at its centroid, whose edge to the new point a
// sibling part's fill makes (segments recovered first, as the pipeline
// does), and a facet of the surface itself whose segment was never
// recovered. Each is tried again once the others have moved on, and every
// facet ends up a face.
TEST(FacetSteiner, FacetsMissingAnEdgeWaitForTheFillsAfterThem) {
  const struct {
    int levels;
    double bump;
    std::size_t inner;  // random points inside
    unsigned seed;
    bool segments_first;
  } cases[] = {{1, 0.5, 30, 13, true}, {1, 0.4, 5, 13, false}, {1, 0.5, 10, 101, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.inner << " points, seed " << k.seed);
    const tw_test::IndexedMesh m = tw_test::bumpy_sphere(k.levels, k.bump, k.seed);
    std::vector<Point> pts = m.vertices;
    for (const auto& p : tw_test::random_points(k.inner, {-0.5, -0.5, -0.5}, {0.5, 0.5, 0.5}, k.seed))
      pts.push_back(p);
    Delaunay3D d(pts);
    d.build_vert_tets();
    std::vector<Facet> facets(m.triangles.begin(), m.triangles.end());
    if (k.segments_first) {
      ASSERT_TRUE(br::recover_segments_with_steiner(d, facets));
    }
    Knob dbg("KORV_CARVE_DBG", "1");
    ::testing::internal::CaptureStderr();
    const bool ok = br::recover_facets_with_steiner(d, facets);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(ok);
    if (k.segments_first) {
      EXPECT_GT(facets.size(), m.triangles.size());  // a facet was split
    }
    for (const Facet& f : facets) EXPECT_TRUE(br::face_exists_in_tets(d, f[0], f[1], f[2]));
    expect_valid(d);
  }
}

}  // namespace
