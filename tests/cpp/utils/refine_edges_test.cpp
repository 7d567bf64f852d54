#include "utils/refine_edges.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "base/fail.hpp"

using namespace tarnwick;
using namespace tarnwick::utils;

namespace {

std::size_t max_edge_use(const std::vector<Tri>& tris) {
  std::map<std::pair<std::size_t, std::size_t>, std::size_t> n;
  std::size_t m = 0;
  for (const Tri& t : tris)
    for (int k = 0; k < 3; ++k) {
      auto a = t[k], b = t[(k + 1) % 3];
      m = std::max(m, ++n[{std::min(a, b), std::max(a, b)}]);
    }
  return m;
}

}  // namespace

TEST(RefineEdges, WorkedExamples) {
  {
    const std::vector<Point3> v = {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}};
    const RefinedSurface r = refine_surface_to_edge_length(v, {{0, 1, 2}}, 1.5);
    EXPECT_EQ(r.vertices, (std::vector<Point3>{{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}));
    EXPECT_EQ(r.triangles, (std::vector<Tri>{{0, 3, 5}, {3, 1, 4}, {5, 4, 2}, {3, 4, 5}}));
    EXPECT_TRUE(r.face_ids.empty());
  }
  {
    const std::vector<Point3> v = {{0, 0, 0}, {2, 0, 0}, {2, 1, 0}};
    const RefinedSurface r = refine_surface_to_edge_length(v, {{0, 1, 2}}, 1.5);
    // The second pass finds the diagonal (3, 2) of length sqrt(2) < 1.5: done.
    EXPECT_EQ(r.vertices, (std::vector<Point3>{{0, 0, 0}, {2, 0, 0}, {2, 1, 0}, {1, 0, 0}, {1, 0.5, 0}}));
    EXPECT_EQ(r.triangles, (std::vector<Tri>{{0, 3, 4}, {3, 1, 2}, {3, 2, 4}}));
  }
}

TEST(RefineEdges, LimitsAndSpecialLengths) {
  const std::vector<Point3> v = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
  const std::vector<Tri> t = {{0, 1, 2}, {2, 1, 3}};
  // Nothing longer than the limit (an edge of exactly the limit included).
  for (double len : {1.5, std::sqrt(2.0), std::numeric_limits<double>::quiet_NaN()}) {
    const RefinedSurface r = refine_surface_to_edge_length(v, t, len);
    EXPECT_EQ(r.vertices, v);
    EXPECT_EQ(r.triangles, t);
  }
  // The shared diagonal gets one midpoint: 1 new vertex, no T-junction.
  const RefinedSurface d = refine_surface_to_edge_length(v, t, 1.2);
  EXPECT_EQ(d.vertices.size(), 5u);
  EXPECT_EQ(d.triangles.size(), 4u);
  EXPECT_EQ(max_edge_use(d.triangles), 2u);
  // A negative length acts as its absolute value.
  const RefinedSurface n = refine_surface_to_edge_length(v, t, -1.2);
  EXPECT_EQ(n.triangles, d.triangles);
  // Zero splits every edge of positive length in each of the 10 passes;
  // the zero-length edges of degenerate triangles never split, so [0, 0, 1]
  // and each of its pieces split on two edges only: 3 pieces per pass.
  const RefinedSurface z = refine_surface_to_edge_length(v, {{0, 1, 2}}, 0.0);
  EXPECT_EQ(z.triangles.size(), 1u << 20);
  const RefinedSurface deg = refine_surface_to_edge_length(v, {{0, 0, 1}}, 0.0);
  EXPECT_EQ(deg.triangles.size(), 59049u);
  // Indices are checked on the edges that are measured.
  EXPECT_THROW(refine_surface_to_edge_length(v, {{0, 1, 4}}, 1.0), tw::InternalFailure);
}

TEST(RefineEdges, GrowthCapFailsBeforeAllocating) {
  // 5.1 million copies of one triangle would become 20.4 million in one pass.
  const std::vector<Point3> v = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  const std::vector<Tri> t(MAX_REFINED_TRIANGLES / 4 + 100'000, Tri{0, 1, 2});
  try {
    refine_surface_to_edge_length(v, t, 0.1);
    FAIL() << "no exception";
  } catch (const SizeCapExceeded& e) {
    EXPECT_NE(std::string(e.what()).find("20000000"), std::string::npos) << e.what();
  }
  EXPECT_THROW(refine_surface_to_edge_length_boundary_aware(v, t, std::vector<std::size_t>(t.size()), 0.1, {}),
               std::bad_alloc);
}

TEST(RefineEdges, BoundaryAware) {
  const std::vector<Point3> v = {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {2, 2, 0}};
  const std::vector<Tri> t = {{0, 1, 2}, {2, 1, 3}};
  const std::vector<std::size_t> ids = {7, 9};
  // An empty boundary set refines like the plain function; ids follow the pieces.
  const RefinedSurface plain = refine_surface_to_edge_length(v, t, 1.5);
  const RefinedSurface aware = refine_surface_to_edge_length_boundary_aware(v, t, ids, 1.5, {});
  EXPECT_EQ(aware.vertices, plain.vertices);
  EXPECT_EQ(aware.triangles, plain.triangles);
  ASSERT_EQ(aware.face_ids.size(), aware.triangles.size());
  EXPECT_EQ(aware.face_ids, (std::vector<std::size_t>{7, 7, 7, 7, 9, 9, 9, 9}));

  // Every outer edge is boundary (given in either order, repeated): only the
  // diagonal (1, 2) splits, so both triangles become two.
  const std::vector<std::array<std::size_t, 2>> boundary = {{1, 0}, {0, 2}, {3, 1}, {2, 3}, {3, 2}};
  const RefinedSurface b = refine_surface_to_edge_length_boundary_aware(v, t, ids, 1.5, boundary);
  EXPECT_EQ(b.vertices.size(), 5u);
  EXPECT_EQ(b.triangles, (std::vector<Tri>{{1, 4, 0}, {4, 2, 0}, {2, 4, 3}, {4, 1, 3}}));
  EXPECT_EQ(b.face_ids, (std::vector<std::size_t>{7, 7, 9, 9}));

  // A triangle whose only long edges are boundary edges stays whole.
  const RefinedSurface whole =
      refine_surface_to_edge_length_boundary_aware(v, {{0, 1, 2}}, {7}, 1.5, {{0, 1}, {1, 2}, {2, 0}});
  EXPECT_EQ(whole.triangles, (std::vector<Tri>{{0, 1, 2}}));

  EXPECT_THROW(refine_surface_to_edge_length_boundary_aware(v, t, {1}, 1.5, {}), tw::InternalFailure);
}
