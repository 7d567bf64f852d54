// Tetrahedron filters: centroid inside filter, hollow recovery, overlap
// removal, degenerate drop, the count of tetrahedra the boundary cuts, the
// zero-volume audit, and boundary-only meshing.
#include "volume/filters.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/fail.hpp"
#include "volume/aabb_bvh.hpp"
#include "volume/delaunay3d.hpp"
#include "volume/mesh_fixtures.hpp"
#include "volume/predicates3d.hpp"
#include "volume/tri_grid.hpp"

namespace {

namespace vol = tw::volume;
using tw::Point3;
using tw::Tet;
using tw::Tri;
using vol::predicates3d::orient_3d;

const double NaN = std::numeric_limits<double>::quiet_NaN();

double signed_volume(const std::vector<Point3>& p, const Tet& t) {
  return orient_3d(p[t[0]], p[t[1]], p[t[2]], p[t[3]]) / 6.0;
}

double total_volume(const std::vector<Point3>& p, const std::vector<Tet>& tets) {
  double s = 0.0;
  for (const Tet& t : tets) s += std::fabs(signed_volume(p, t));
  return s;
}

std::vector<Tri> tris_of(const tw_test::IndexedMesh& m) {
  std::vector<Tri> out;
  for (const auto& t : m.triangles) out.push_back({t[0], t[1], t[2]});
  return out;
}

std::vector<Tet> delaunay_tets(const std::vector<Point3>& p) {
  const auto raw = vol::delaunay3d::Delaunay3D(p).extract_tets();
  return {raw.begin(), raw.end()};
}

bool strictly_in_unit_cube(const Point3& c) {
  return c[0] > 0 && c[0] < 1 && c[1] > 0 && c[1] < 1 && c[2] > 0 && c[2] < 1;
}

// The unit cube's surface (ids 0..7) and, around it, random points inside and
// outside: the centroid filter keeps exactly the tetrahedra whose centroid is
// in the cube, in input order, below and above the parallel threshold.
TEST(TetFilters, CentroidFilterKeepsInsideTetsInOrder) {
  const auto cube = tw_test::unit_cube();
  for (std::size_t n_extra : {20u, 400u}) {
    std::vector<Point3> p = cube.vertices;
    for (const Point3& q : tw_test::random_points(n_extra, {-0.5, -0.5, -0.5}, {1.5, 1.5, 1.5}, 3))
      p.push_back(q);
    const auto tets = delaunay_tets(p);
    std::vector<Tet> expected;
    for (const Tet& t : tets)
      if (strictly_in_unit_cube(vol::tet_centroid(p, t))) expected.push_back(t);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(vol::filter_tets_inside_boundary(tets, p, tris_of(cube)), expected)
        << tets.size() << " tets";
    if (n_extra == 400u) {
      EXPECT_GT(tets.size(), vol::PARALLEL_TETS);
    }
  }
}

TEST(TetFilters, OutOfRangeIdsAreInternalFailures) {
  const auto cube = tw_test::unit_cube();
  const std::vector<Point3>& p = cube.vertices;
  const std::vector<Tet> bad_tet = {{0, 1, 2, 8}};
  EXPECT_THROW(vol::filter_tets_inside_boundary(bad_tet, p, tris_of(cube)), tw::InternalFailure);
  std::vector<Tri> bad_tris = tris_of(cube);
  bad_tris[3][1] = 99;
  EXPECT_THROW(vol::filter_tets_inside_boundary(std::vector<Tet>{{0, 1, 2, 4}}, p, bad_tris),
               tw::InternalFailure);
  std::vector<Tet> many(2000, Tet{0, 1, 2, 4});
  many[1500] = {0, 1, 2, 8};
  for (auto* f : {+[](std::vector<Tet>& t, const std::vector<Point3>& q) {
                    vol::remove_overlapping_tets(t, q);
                  },
                  +[](std::vector<Tet>& t, const std::vector<Point3>& q) {
                    vol::drop_degenerate_tets(t, q, "x");
                  }}) {
    std::vector<Tet> copy = many;
    EXPECT_THROW(f(copy, p), tw::InternalFailure);
  }
  EXPECT_THROW(vol::count_tets_cut_by_boundary(many, p, vol::triangle_points(p, tris_of(cube))),
               tw::InternalFailure);
}

// A flat tetrahedron in the plane z = 0 at the root of a fin: A-B is the
// fin's foot, C a corner of the top face beside the fin (the boundary
// triangle (A, B, C)), D under the fin across A-B. Its centroid lies on the
// top face, where ray parity can answer either way; the fin's tetrahedron
// above (A, B, D) and the block's two below (B, C, D) and (A, C, D) put it
// inside, and dropping it would leave their faces open. Rows: the flags of
// (flat, fin, below, below) going in and the flat one's flag coming out.
TEST(TetFilters, FlatTetsTakeTheSideOfTheirNeighbours) {
  const std::vector<Point3> p = {{0, 0, 0}, {2, 0, 0}, {1, 1, 0}, {1, -0.5, 0}, {1, -0.5, 1}, {1, 0, -1},
                                 {1, -0.5, 0.25}};
  const std::vector<Tri> top = {{0, 1, 2}};
  struct Case {
    const char* what;
    std::size_t d;                     // the flat one's fourth corner: 3, or 6 off the plane
    std::vector<std::uint8_t> flags;   // flat, fin, below, below
    std::vector<Tri> boundary;
    std::uint8_t result;
    std::size_t changed;
  };
  const std::vector<Case> cases = {
      {"neighbours inside, parity said outside", 3, {0, 1, 1, 1}, top, 1, 1},
      {"neighbours inside already agreed", 3, {1, 1, 1, 1}, top, 1, 0},
      {"everything around outside", 3, {1, 0, 0, 0}, {}, 0, 1},
      {"the top face's far side inside: they disagree", 3, {0, 1, 1, 1}, {}, 0, 0},
      {"the fin and the block disagree", 3, {0, 1, 0, 0}, top, 0, 0},
      {"not flat: its centroid decides", 6, {0, 1, 1, 1}, top, 0, 0},
  };
  for (const Case& c : cases) {
    const std::vector<Tet> raw = {{0, 1, 2, c.d}, {0, 1, c.d, 4}, {1, 2, c.d, 5}, {0, 2, c.d, 5}};
    std::vector<std::uint8_t> flags = c.flags;
    EXPECT_EQ(vol::settle_flat_tets(raw, p, c.boundary, flags), c.changed) << c.what;
    EXPECT_EQ(flags[0], c.result) << c.what;
    EXPECT_EQ(std::vector<std::uint8_t>(flags.begin() + 1, flags.end()),
              std::vector<std::uint8_t>(c.flags.begin() + 1, c.flags.end()))
        << c.what;
  }
  std::vector<std::uint8_t> short_flags(3, 0);
  EXPECT_THROW(vol::settle_flat_tets(std::vector<Tet>{{0, 1, 2, 3}, {0, 1, 3, 4}, {1, 2, 3, 5}, {0, 2, 3, 5}}, p,
                                     top, short_flags),
               tw::InternalFailure);
  std::vector<std::uint8_t> one(1, 0);
  EXPECT_THROW(vol::settle_flat_tets(std::vector<Tet>{{0, 1, 2, 9}}, p, top, one), tw::InternalFailure);
}

// Hollow recovery on hand-made lists over the unit cube (boundary ids 0..7).
TEST(TetFilters, HollowRecoveryTable) {
  const auto cube = tw_test::unit_cube();
  std::vector<Point3> p = cube.vertices;
  p.push_back({0.5, 0.5, 0.5});  // 8
  p.push_back({0.5, 0.5, 0.9});  // 9
  p.push_back({2, 2, 2});        // 10: outside
  p.push_back({0.6, 0.4, 0.5});  // 11
  const vol::aabb_bvh::TriangleBvh bvh(vol::triangle_points(p, tris_of(cube)));

  const Tet K = {0, 1, 8, 9};         // kept
  const Tet R1 = {0, 1, 8, 11};       // shares (0,1,8) with K: recovered
  const Tet R2 = {1, 8, 11, 3};       // shares a face only with R1: not recovered
  const Tet R3 = {0, 1, 8, 10};       // shares (0,1,8) with K, but vertex 10 is outside
  const Tet interior = {8, 9, 11, 9};  // no boundary vertex
  const Tet R4 = {0, 8, 9, 11};       // shares (0,8,9) with K: recovered

  struct Case {
    const char* what;
    std::vector<Tet> raw;
    std::vector<Tet> kept;
    std::optional<std::size_t> result;
    std::vector<Tet> kept_after;
  };
  const Case cases[] = {
      {"only interior-vertex tets dropped: skipped", {K, interior}, {K}, std::nullopt, {K}},
      {"recovers R1 only", {R2, K, R3, R1}, {K}, 1, {K, R1}},
      {"kept tets (any vertex order) are not recovered again", {R1, {9, 8, 1, 0}}, {K, R1}, std::nullopt,
       {K, R1}},
      {"pass runs and selects nothing", {R2, K}, {K}, 0, {K}},
      {"two recovered, in raw order", {R4, R2, R1}, {K}, 2, {K, R4, R1}},
  };
  for (const Case& c : cases) {
    std::vector<Tet> kept = c.kept;
    EXPECT_EQ(vol::recover_hollow_tets(c.raw, kept, 8, p, bvh), c.result) << c.what;
    EXPECT_EQ(kept, c.kept_after) << c.what;
    // Handed the centroids' answers, it recovers the same.
    kept = c.kept;
    EXPECT_EQ(vol::recover_hollow_tets(c.raw, kept, 8, p, bvh, vol::centroid_inside_flags(c.raw, p, bvh)), c.result)
        << c.what << " (centroid answers handed in)";
    EXPECT_EQ(kept, c.kept_after) << c.what << " (centroid answers handed in)";
  }
  // The answers handed in are the ones read: all outside, nothing comes back.
  const std::vector<Tet> raw = {R4, R2, R1};
  std::vector<Tet> kept = {K};
  EXPECT_EQ(vol::recover_hollow_tets(raw, kept, 8, p, bvh, std::vector<std::uint8_t>(3, 0)), 0u);
  EXPECT_EQ(kept, std::vector<Tet>{K});
  EXPECT_THROW(vol::recover_hollow_tets(raw, kept, 8, p, bvh, std::vector<std::uint8_t>(2, 1)), tw::InternalFailure);
}

// A regular tetrahedron of "size" s around centre c (its corners at distance
// s * sqrt(3) from c).
std::array<Point3, 4> regular(Point3 c, double s) {
  return {Point3{c[0] + s, c[1] + s, c[2] + s}, Point3{c[0] + s, c[1] - s, c[2] - s},
          Point3{c[0] - s, c[1] + s, c[2] - s}, Point3{c[0] - s, c[1] - s, c[2] + s}};
}

struct Soup {
  std::vector<Point3> points;
  std::vector<Tet> tets;
  void add(Point3 c, double s) {
    const std::size_t b = points.size();
    for (const Point3& q : regular(c, s)) points.push_back(q);
    tets.push_back({b, b + 1, b + 2, b + 3});
  }
};

TEST(TetFilters, OverlapRemovalTable) {
  struct Case {
    const char* what;
    std::vector<std::pair<Point3, double>> tets;
    std::vector<std::size_t> survivors;
  };
  const Case cases[] = {
      {"a single tet", {{{0, 0, 0}, 1.0}}, {0}},
      {"largest in the middle of two pairs", {{{-0.5, 0, 0}, 0.2}, {{0, 0, 0}, 2.0}, {{0.5, 0, 0}, 0.3}}, {0, 2}},
      {"first removed, then the second pair by its volumes",
       {{{0, 0, 0}, 2.0}, {{0.3, 0, 0}, 0.5}, {{0.35, 0, 0}, 0.2}}, {2}},
      {"equal volumes: the lower position goes", {{{0, 0, 0}, 1.0}, {{0.1, 0, 0}, 1.0}}, {1}},
      {"far apart: nothing goes", {{{0, 0, 0}, 1.0}, {{10, 0, 0}, 1.0}, {{0, 10, 0}, 0.5}}, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    Soup s;
    for (const auto& [centre, size] : c.tets) s.add(centre, size);
    std::vector<Tet> expected;
    for (std::size_t i : c.survivors) expected.push_back(s.tets[i]);
    std::vector<Tet> tets = s.tets;
    vol::remove_overlapping_tets(tets, s.points);
    EXPECT_EQ(tets, expected) << c.what;
  }
}

// A valid tetrahedralization has no overlapping pair; one tetrahedron added
// twice over it (a shifted copy) is found across cell borders.
TEST(TetFilters, OverlapRemovalOnADelaunayMesh) {
  std::vector<Point3> p = tw_test::random_points(300, {0, 0, 0}, {1, 1, 1}, 11);
  std::vector<Tet> tets = delaunay_tets(p);
  const std::vector<Tet> valid = tets;
  vol::remove_overlapping_tets(tets, p);
  EXPECT_EQ(tets, valid);

  // A big tetrahedron covering the whole mesh holds many centroids: it goes,
  // and the mesh stays.
  const std::size_t b = p.size();
  for (const Point3& q : regular({0.5, 0.5, 0.5}, 3.0)) p.push_back(q);
  tets.insert(tets.begin() + 5, Tet{b, b + 1, b + 2, b + 3});
  vol::remove_overlapping_tets(tets, p);
  EXPECT_EQ(tets, valid);
}

// A soup of many overlapping tetrahedra of sizes within a factor 1.5 of each
// other (so every overlapping pair lies in neighbouring cells): the removal
// matches a plain search over all pairs with the same greedy rule.
TEST(TetFilters, OverlapRemovalMatchesAllPairsOnASoup) {
  for (std::uint64_t seed : {3u, 8u}) {
    Soup s;
    std::uint64_t x = seed;
    auto uniform = [&]() {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      return static_cast<double>(x >> 11) * 0x1p-53;
    };
    for (int i = 0; i < 600; ++i)
      s.add({8.0 * uniform(), 8.0 * uniform(), 4.0 * uniform()}, 0.4 + 0.2 * uniform());
    const std::size_t n = s.tets.size();
    auto centroid = [&](const Tet& t) {
      Point3 c{};
      for (int d = 0; d < 3; ++d)
        c[d] = (((s.points[t[0]][d] + s.points[t[1]][d]) + s.points[t[2]][d]) + s.points[t[3]][d]) * 0.25;
      return c;
    };
    auto inside = [&](const Point3& c, const Tet& t) {
      const Point3 &q0 = s.points[t[0]], &q1 = s.points[t[1]], &q2 = s.points[t[2]], &q3 = s.points[t[3]];
      const double o[4] = {vol::predicates3d::orient_3d(c, q1, q2, q3), vol::predicates3d::orient_3d(q0, c, q2, q3),
                           vol::predicates3d::orient_3d(q0, q1, c, q3), vol::predicates3d::orient_3d(q0, q1, q2, c)};
      return std::all_of(o, o + 4, [](double v) { return v > 1e-10; }) ||
             std::all_of(o, o + 4, [](double v) { return v < -1e-10; });
    };
    std::vector<std::uint8_t> removed(n, 0);
    std::size_t pairs = 0;
    for (std::size_t a = 0; a < n; ++a)
      for (std::size_t b = a + 1; b < n; ++b) {
        if (!inside(centroid(s.tets[a]), s.tets[b]) && !inside(centroid(s.tets[b]), s.tets[a])) continue;
        ++pairs;
        if (removed[a] || removed[b]) continue;
        const double va = std::fabs(signed_volume(s.points, s.tets[a]));
        const double vb = std::fabs(signed_volume(s.points, s.tets[b]));
        removed[vb > va ? b : a] = 1;
      }
    ASSERT_GT(pairs, 100u) << "the soup should overlap a lot";
    std::vector<Tet> expected;
    for (std::size_t i = 0; i < n; ++i)
      if (!removed[i]) expected.push_back(s.tets[i]);
    std::vector<Tet> tets = s.tets;
    vol::remove_overlapping_tets(tets, s.points);
    EXPECT_EQ(tets, expected) << "seed " << seed;
  }
}

TEST(TetFilters, OverlapRemovalRefusesNaNEdgeLengths) {
  Soup s;
  s.add({0, 0, 0}, 1.0);
  s.add({5, 0, 0}, 1.0);
  s.points[5][1] = NaN;
  std::vector<Tet> tets = s.tets;
  EXPECT_THROW(vol::remove_overlapping_tets(tets, s.points), tw::InternalFailure);
}

TEST(TetFilters, DegenerateDropTable) {
  // 7 stands off the plane of (0, 1, 2) by less than the coordinates'
  // rounding (64 units in the last place of 1), 4 by far more.
  const std::vector<Point3> p = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 6e-12}, {0, 0, 5.94e-12},
                                 {0, 0, NaN}, {0, 0, -1}, {0.2, 0.2, 3e-15}};
  ASSERT_EQ(signed_volume(p, {0, 1, 2, 3}), 1e-12);
  ASSERT_EQ(signed_volume(p, {0, 1, 2, 4}), 9.9e-13);
  // joined: the dropped tets that shared a face with another tet, which is
  // then used once where it was not (a dent in the surface or a flat hole).
  struct Case {
    std::vector<Tet> in;
    std::vector<Tet> out;
    std::string line;
    std::size_t joined;
  };
  const Case cases[] = {
      {{{0, 1, 2, 3}, {0, 2, 1, 3}, {0, 1, 2, 6}}, {{0, 1, 2, 3}, {0, 2, 1, 3}, {0, 1, 2, 6}}, "", 0},
      {{{0, 1, 2, 4}, {0, 1, 2, 3}, {0, 1, 2, 5}, {0, 1, 2, 2}},
       {{0, 1, 2, 3}},
       "    [vol] lbl: dropped 3 degenerate tets (of 4)\n",
       3},
      // A flat tet on the face of a solid one: the solid one's face (0, 1, 2)
      // would become outer, off the flat tet's outer faces by its height.
      // Flat to rounding it goes; small but higher than rounding it stays,
      // as the improvement leaves it, unless it is inverted.
      {{{0, 2, 1, 6}, {0, 1, 2, 7}}, {{0, 2, 1, 6}}, "    [vol] lbl: dropped 1 degenerate tets (of 2)\n", 1},
      {{{0, 2, 1, 6}, {0, 1, 2, 4}}, {{0, 2, 1, 6}, {0, 1, 2, 4}}, "", 0},
      {{{0, 2, 1, 6}, {0, 2, 1, 4}}, {{0, 2, 1, 6}}, "    [vol] lbl: dropped 1 degenerate tets (of 2)\n", 1},
      {{{0, 1, 2, 4}}, {}, "    [vol] lbl: dropped 1 degenerate tets (of 1)\n", 0},
      {{}, {}, "", 0},
  };
  for (const Case& c : cases) {
    std::vector<Tet> tets = c.in;
    testing::internal::CaptureStderr();
    const std::size_t joined = vol::drop_degenerate_tets(tets, p, "lbl");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(tets, c.out);
    EXPECT_EQ(joined, c.joined);
  }
}

// The cube's surface against tetrahedra of its own Delaunay filling (they
// only touch it), against one poking out through a side, and against
// both many times over (the parallel path).
TEST(TetFilters, CountOfTetsCutByTheBoundary) {
  const auto cube = tw_test::unit_cube();
  std::vector<Point3> p = cube.vertices;
  p.push_back({0.5, 0.5, 0.5});  // 8
  p.push_back({0.5, 0.5, 1.5});  // 9: outside, above the top side
  p.push_back({0.4, 0.6, 0.7});  // 10
  const auto tris = vol::triangle_points(p, tris_of(cube));
  const auto filling = delaunay_tets({p.begin(), p.begin() + 9});
  EXPECT_EQ(vol::count_tets_cut_by_boundary(filling, p, tris), 0u);
  const Tet poking = {8, 10, 2, 9};
  EXPECT_EQ(vol::count_tets_cut_by_boundary(std::vector<Tet>{poking}, p, tris), 1u);
  std::vector<Tet> many;
  for (int i = 0; i < 700; ++i) {
    many.push_back(filling[i % filling.size()]);
    many.push_back(poking);
  }
  EXPECT_EQ(vol::count_tets_cut_by_boundary(many, p, tris), 700u);
  EXPECT_EQ(vol::count_tets_cut_by_boundary({}, p, tris), 0u);
  EXPECT_EQ(vol::count_tets_cut_by_boundary(many, p, {}), 0u);
  // On a grid the caller built over the same list; one over another list is refused.
  const vol::BoundaryTriGrid grid(tris);
  EXPECT_EQ(vol::count_tets_cut_by_boundary(many, p, tris, &grid), 700u);
  EXPECT_EQ(vol::count_tets_cut_by_boundary(filling, p, tris, &grid), 0u);
  const auto copy = tris;
  EXPECT_THROW(vol::count_tets_cut_by_boundary(many, p, copy, &grid), tw::InternalFailure);
}

TEST(TetFilters, ZeroVolumeAudit) {
  const std::vector<Point3> p = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 1e-13},
                                 {1, 0, 0}, {1, 0, 0}, {0, 0, NaN}, {-0.0, 0, 0}};
  const std::vector<Tet> tets = {{0, 1, 2, 3}, {0, 1, 2, 4}, {0, 1, 2, 5}, {0, 1, 2, 7}, {0, 2, 1, 4}};
  testing::internal::CaptureStderr();
  vol::zero_volume_audit(false, p, tets, "off");
  vol::zero_volume_audit(true, p, tets, "post-filter");
  // -0.0 and 0.0 differ in their bits, so vertex 8 is not a repeat of vertex 0.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "    [zv] post-filter: 5 tets, zero-vol=1, sub-1e-12=2, dup-verts=2/9\n");
}

TEST(TetFilters, BoundaryOnlyMeshing) {
  using vol::types::VolumeInputView;
  // Fewer than four vertices: an empty mesh.
  {
    const std::vector<Point3> v = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    const std::vector<Tri> t = {{0, 1, 2}, {0, 2, 1}};
    const auto out = vol::mesh_boundary_only(VolumeInputView{v, t, 1.0});
    EXPECT_TRUE(out.tetrahedra.empty());
    EXPECT_TRUE(out.interior_vertices.empty());
  }
  // One positive tetrahedron with its four faces as the boundary.
  const std::vector<Point3> v = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  const std::vector<Tri> t = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};
  {
    testing::internal::CaptureStderr();
    const auto out = vol::mesh_boundary_only(VolumeInputView{v, t, 10.0});
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(out.tetrahedra.size(), 1u);
    EXPECT_GT(signed_volume(v, out.tetrahedra[0]), 0.0);
    Tet sorted = out.tetrahedra[0];
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (Tet{0, 1, 2, 3}));
    EXPECT_TRUE(out.interior_vertices.empty());
  }
  // A short target length splits the edges; the pieces fill the same volume.
  for (const auto& [verts, tris, volume] :
       {std::tuple{v, t, 1.0 / 6.0},
        std::tuple{tw_test::unit_cube().vertices, tris_of(tw_test::unit_cube()), 1.0}}) {
    testing::internal::CaptureStderr();
    const auto out = vol::mesh_boundary_only(VolumeInputView{verts, tris, 0.4});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(out.interior_vertices.empty());
    std::vector<Point3> all = verts;
    all.insert(all.end(), out.interior_vertices.begin(), out.interior_vertices.end());
    for (const Tet& x : out.tetrahedra) EXPECT_GT(signed_volume(all, x), 1e-12);
    EXPECT_NEAR(total_volume(all, out.tetrahedra), volume, 1e-12);
    const auto& s = out.boundary_recovery_stats;
    EXPECT_EQ(s.faces_recovered + s.faces_failed + s.tets_cut_by_boundary + s.failed_faces.size(), 0u);
    EXPECT_NE(err.find("    [improve] pass 1/10: "), std::string::npos) << err;
  }
}

}  // namespace
