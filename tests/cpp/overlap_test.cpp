#include "overlap.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "base/fail.hpp"
#include "volume/mesh_fixtures.hpp"

namespace {

using namespace tarnwick::overlap;
using tarnwick::Tri;

// An assembly: one vertex list, solids appended as closed boxes.
struct Assembly {
  std::vector<Point> vertices;
  std::vector<Solid> solids;

  // Adds the box [lo, hi] as solid `id` over 8 new vertices; returns the
  // index of its first vertex (box corner i is first + i, bit 0 = x high,
  // bit 1 = y high, bit 2 = z high).
  std::size_t box(std::size_t id, Point lo, Point hi) {
    const tw_test::IndexedMesh m = tw_test::box_mesh(lo, hi);
    const std::size_t first = vertices.size();
    vertices.insert(vertices.end(), m.vertices.begin(), m.vertices.end());
    std::vector<Tri> tris;
    for (const auto& t : m.triangles) tris.push_back({first + t[0], first + t[1], first + t[2]});
    solids.emplace_back(id, std::move(tris));
    return first;
  }

  std::vector<SolidOverlap> run(const std::vector<std::size_t>& shared, double eps) const {
    return find_solid_overlaps(vertices, solids, shared, eps);
  }
};

TEST(SolidOverlap, CornerOverlapOfTwoCubes) {
  // [0,1]^3 and [0.5,1.5]^3: one corner of each lies 0.5 deep in the other;
  // from each inside corner 3 box edges and 3 face diagonals leave the other
  // cube; the 6 triangles around each inside corner count a third of their area.
  Assembly as;
  as.box(10, {0, 0, 0}, {1, 1, 1});
  as.box(20, {0.5, 0.5, 0.5}, {1.5, 1.5, 1.5});
  const auto out = as.run({}, 1e-9);
  ASSERT_EQ(out.size(), 1u);
  const SolidOverlap& o = out[0];
  EXPECT_EQ(o.solid_a, 10u);
  EXPECT_EQ(o.solid_b, 20u);
  EXPECT_DOUBLE_EQ(o.max_depth, 0.5);
  EXPECT_EQ(o.inside_vertices, 2u);
  EXPECT_EQ(o.crossing_edges, 12u);
  EXPECT_EQ(o.inside_faces, 0u);
  EXPECT_NEAR(o.lens_area, 2.0, 1e-12);
  // Box around both: [0, 1.5]^3, surface 13.5.
  EXPECT_NEAR(o.exposure, 2.0 / 13.5, 1e-12);
}

TEST(SolidOverlap, ContactOnlyIsNotReported) {
  struct Case {
    const char* name;
    Point lo_b, hi_b;
    bool list_shared;  // the face vertices common to both boxes
  };
  // B shares A's face x = 1 (the same four vertices and two triangles), or is
  // a copy of A over its own vertices.
  const Case cases[] = {
      {"touching along a shared face", {1, 0, 0}, {2, 1, 1}, true},
      {"identical copy, nothing shared", {0, 0, 0}, {1, 1, 1}, false},
  };
  for (const Case& c : cases) {
    Assembly as;
    as.box(1, {0, 0, 0}, {1, 1, 1});
    const std::size_t b = as.box(2, c.lo_b, c.hi_b);
    std::vector<std::size_t> shared;
    if (c.list_shared) {
      // B's corners with x low are A's corners with x high: reuse A's vertices.
      for (std::size_t i : {0u, 2u, 4u, 6u}) {
        for (Tri& t : as.solids[1].second)
          for (std::size_t& v : t)
            if (v == b + i) v = i + 1;
      }
      shared = {7, 3, 1, 5, 3};  // any order, repeats allowed
    }
    EXPECT_TRUE(as.run(shared, 1e-9).empty()) << c.name;
  }
}

TEST(SolidOverlap, NestedSolidCountsOnlyTheInnerOne) {
  Assembly as;
  as.box(3, {0, 0, 0}, {3, 3, 3});
  as.box(4, {1, 1, 1}, {2, 2, 2});
  const auto out = as.run({}, 1e-9);
  ASSERT_EQ(out.size(), 1u);
  const SolidOverlap& o = out[0];
  EXPECT_EQ(o.inside_vertices, 8u);
  EXPECT_EQ(o.crossing_edges, 0u);  // both ends of every inner edge are inside
  EXPECT_EQ(o.inside_faces, 12u);
  EXPECT_DOUBLE_EQ(o.max_depth, 1.0);
  EXPECT_NEAR(o.lens_area, 6.0, 1e-12);
  EXPECT_NEAR(o.exposure, 6.0 / 54.0, 1e-12);

  // Direction by direction: nothing of the outer solid is inside the inner one.
  const std::vector<std::size_t> none;
  const Prepared outer = prepare(as.vertices, as.solids[0], none);
  const Prepared inner = prepare(as.vertices, as.solids[1], none);
  EXPECT_EQ(directional(outer, inner, as.vertices, 1e-9), DirectionalHits{});
  const DirectionalHits in = directional(inner, outer, as.vertices, 1e-9);
  EXPECT_EQ(in.inside_vertices, 8u);
  EXPECT_EQ(in.inside_faces, 12u);
  // Deeper than the tolerance, or nothing counts.
  EXPECT_EQ(directional(inner, outer, as.vertices, 1.0), DirectionalHits{});
}

// Solids that cross with no corner and no face centroid inside the other:
// only edges that pass through the other solid, both ends outside, witness
// the overlap. Touching the same way is still contact.
TEST(SolidOverlap, EdgeThroughTheOtherSolidWithBothEndsOutsideIsCounted) {
  struct Case {
    const char* what;
    Point lo1, hi1, lo2, hi2;
    double depth;  // 0: not reported
  };
  const Case cases[] = {
      // A bar through a cube: the bar's long edges run through the cube's middle.
      {"bar through cube", {0, 0, 0}, {1, 1, 1}, {-2, 0.4, 0.4}, {3, 0.6, 0.6}, 0.4},
      // Two bars crossed like a plus sign; the face diagonals of the flat one
      // pass through the middle of the other.
      {"plus sign", {-5, -0.5, 0}, {5, 0.5, 1}, {-0.5, -5, 0.1}, {0.5, 5, 0.9}, 0.5},
      // A thin bar through a narrow one, where no eighth of any edge is inside
      // the other bar: the middle of the stretch between two crossings is.
      {"off the eighths", {-5, -0.2, 0}, {5, 0.2, 1}, {0.3, -4.4, 0.2}, {0.4, 5.6, 0.8}, 0.2},
      {"plus sign touching", {-5, -0.5, 0}, {5, 0.5, 1}, {-0.5, -5, 1}, {0.5, 5, 2}, 0.0},
      {"bar along a face", {0, 0, 0}, {1, 1, 1}, {-2, 0.4, 1}, {3, 0.6, 1.2}, 0.0},
  };
  for (const Case& c : cases) {
    Assembly as;
    as.box(1, c.lo1, c.hi1);
    as.box(2, c.lo2, c.hi2);
    const std::vector<SolidOverlap> found = as.run({}, 1e-9);
    if (c.depth == 0.0) {
      EXPECT_TRUE(found.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(found.size(), 1u) << c.what;
    EXPECT_EQ(found[0].inside_vertices + found[0].inside_faces, 0u) << c.what;
    EXPECT_GT(found[0].crossing_edges, 0u) << c.what;
    EXPECT_NEAR(found[0].max_depth, c.depth, 1e-12) << c.what;
  }
}

TEST(SolidOverlap, LensAreaWeighsTrianglesByInsideCorners) {
  // One triangle tested against the cube [0,1]^3; its centroid stays outside,
  // so it adds k/3 of its area for k corners inside.
  Assembly as;
  as.box(1, {0, 0, 0}, {1, 1, 1});
  struct Case {
    Point p0, p1, p2;
    std::size_t inside;
    double area;
    double depth;
  };
  const Case cases[] = {
      // base 0.5 along x inside the cube, apex far above: area 0.5 * 0.5 * 4.5
      {{0.25, 0.5, 0.5}, {0.75, 0.5, 0.5}, {0.5, 0.5, 5.0}, 2, 1.125, 0.25},
      {{0.5, 0.5, 0.7}, {5.0, 0.5, 0.7}, {0.5, 0.5, 5.0}, 1, 0.5 * 4.5 * 4.3, 0.3},
      {{2.0, 0.5, 0.5}, {5.0, 0.5, 0.5}, {2.0, 0.5, 5.0}, 0, 0.5 * 3.0 * 4.5, 0.0},
  };
  for (const Case& c : cases) {
    std::vector<Point> verts = as.vertices;
    const std::size_t n = verts.size();
    verts.insert(verts.end(), {c.p0, c.p1, c.p2});
    const Solid tri{9, {Tri{n, n + 1, n + 2}}};
    const std::vector<std::size_t> none;
    const Prepared a = prepare(verts, tri, none);
    const Prepared cube = prepare(verts, as.solids[0], none);
    const DirectionalHits h = directional(a, cube, verts, 1e-9);
    EXPECT_EQ(h.inside_vertices, c.inside) << c.inside;
    EXPECT_EQ(h.inside_faces, 0u) << c.inside;
    EXPECT_NEAR(h.lens_area, c.area * double(c.inside) / 3.0, 1e-12) << c.inside;
    EXPECT_NEAR(h.max_depth, c.depth, 1e-12) << c.inside;
  }
}

TEST(SolidOverlap, PreparedSolidLeavesSharedVerticesOut) {
  std::vector<Point> verts(6, Point{0, 0, 0});
  for (std::size_t i = 0; i < verts.size(); ++i) verts[i] = {double(i), double(i * i), -double(i)};
  const Solid s{42, {Tri{4, 1, 2}, Tri{2, 1, 0}, Tri{4, 2, 5}}};
  const std::vector<std::size_t> shared = {1, 2};
  const Prepared p = prepare(verts, s, shared);
  EXPECT_EQ(p.solid_id, 42u);
  EXPECT_EQ(p.triangles, s.second);
  EXPECT_EQ(p.test_vertices, (std::vector<std::size_t>{0, 4, 5}));
  // (1, 2) has both ends shared and is left out.
  EXPECT_EQ(p.edges, (std::vector<tarnwick::EdgeKey>{{0, 1}, {0, 2}, {1, 4}, {2, 4}, {2, 5}, {4, 5}}));
  EXPECT_EQ(p.bbox_min, (Point{0, 0, -5}));
  EXPECT_EQ(p.bbox_max, (Point{5, 25, 0}));
}

TEST(SolidOverlap, CandidatePairsNeedBoxesWithinTheTolerance) {
  // With a negative tolerance a pair is only tested when the boxes overlap by
  // at least its size: by exactly 0.25 it is tested (and the 0.25-deep corner
  // counts), by 0.125 it is not.
  struct Case {
    double lo_b;
    bool reported;
  };
  for (const Case& c : {Case{0.75, true}, Case{0.875, false}}) {
    Assembly as;
    as.box(1, {0, 0, 0}, {1, 1, 1});
    as.box(2, {c.lo_b, c.lo_b, c.lo_b}, {c.lo_b + 1, c.lo_b + 1, c.lo_b + 1});
    EXPECT_EQ(as.run({}, -0.25).size(), c.reported ? 1u : 0u) << c.lo_b;
  }
}

TEST(SolidOverlap, ResultsSortByIdsThenDeeperFirst) {
  // Candidate order (0,1), (0,2), (1,2); ids 5, 2, 2.
  Assembly as;
  as.box(5, {0, 0, 0}, {4, 4, 4});
  as.box(2, {3.75, 3.75, 3.75}, {4.75, 4.75, 4.75});  // 0.25 into solid 0
  as.box(2, {3.5, 3.5, 3.5}, {5.5, 5.5, 5.5});        // 0.5 into solid 0, holds solid 1
  const auto out = as.run({}, 1e-9);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].solid_a, 2u);  // pair (1, 2)
  EXPECT_EQ(out[0].inside_vertices, 8u);
  EXPECT_EQ(out[1].solid_a, 5u);
  EXPECT_DOUBLE_EQ(out[1].max_depth, 0.5);
  EXPECT_EQ(out[2].solid_a, 5u);
  EXPECT_DOUBLE_EQ(out[2].max_depth, 0.25);
}

TEST(SolidOverlap, EqualKeysKeepCandidateOrder) {
  // Both pairs are (7, 9) at depth 0.5; the second has the larger lens.
  Assembly as;
  as.box(7, {0, 0, 0}, {1, 1, 1});
  as.box(9, {0.5, 0.5, 0.5}, {1.5, 1.5, 1.5});
  as.box(9, {-0.5, -0.5, -1.5}, {0.5, 0.5, 0.5});
  const auto out = as.run({}, 1e-9);
  ASSERT_EQ(out.size(), 2u);
  ASSERT_EQ(out[0].max_depth, out[1].max_depth);
  EXPECT_LT(out[0].lens_area, out[1].lens_area);
}

TEST(SolidOverlap, DegenerateInputs) {
  Assembly as;
  as.box(1, {0, 0, 0}, {1, 1, 1});
  as.box(2, {0.5, 0.5, 0.5}, {1.5, 1.5, 1.5});
  const std::vector<Point> no_points;
  EXPECT_TRUE(find_solid_overlaps(no_points, as.solids, {}, 0.0).empty());
  EXPECT_TRUE(find_solid_overlaps(as.vertices, std::span(as.solids).first(1), {}, 0.0).empty());

  // A solid without triangles pairs with nothing and leaves the others alone.
  Assembly with_empty = as;
  with_empty.solids.insert(with_empty.solids.begin() + 1, Solid{3, {}});
  EXPECT_EQ(with_empty.run({}, 1e-9), as.run({}, 1e-9));


  // A shared id beyond the vertices is merely never met.
  EXPECT_EQ(as.run({1000, 3}, 1e-9), as.run({3}, 1e-9));
}

TEST(SolidOverlap, TriangleIndexOutOfRangeIsAnInternalFailure) {
  Assembly as;
  as.box(1, {0, 0, 0}, {1, 1, 1});
  as.box(2, {0.5, 0.5, 0.5}, {1.5, 1.5, 1.5});
  as.solids[1].second[5][2] = as.vertices.size();
  EXPECT_THROW(as.run({}, 1e-9), tarnwick::InternalFailure);
  // Also in a solid whose box would separate it from every other one.
  as.solids[1].second[5][2] = 12;
  as.solids.push_back(Solid{3, {Tri{0, 1, 1u << 30}}});
  EXPECT_THROW(as.run({}, 1e-9), tarnwick::InternalFailure);
}

}  // namespace
