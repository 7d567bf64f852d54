#include "cdt/types.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "utils/dedup.hpp"

namespace {

using tarnwick::cdt::types::CDTOutput;
using tarnwick::cdt::types::Point;
using tarnwick::cdt::types::Triangle;

const double NaN = std::numeric_limits<double>::quiet_NaN();

// Edge (0, 1) from (0, 0) to (2, 0); triangle i is (0, 1, 2 + i) with its
// third corner at height h[i] (doubled area 2·|h|).
CDTOutput fan_on_one_edge(std::vector<double> heights) {
  CDTOutput o;
  o.vertices = {{0, 0}, {2, 0}};
  for (std::size_t i = 0; i < heights.size(); ++i) {
    o.vertices.push_back({static_cast<double>(i) * 0.1, heights[i]});
    o.triangles.push_back({0, 1, 2 + i});
  }
  return o;
}

TEST(Sanitize, Table) {
  struct Case {
    const char* name;
    CDTOutput mesh;
    std::vector<Triangle> expected;
  };
  std::vector<Case> cases;
  cases.push_back({"areas 4, 2, 4: the smallest goes", fan_on_one_edge({2, 1, -2}), {{0, 1, 2}, {0, 1, 4}}});
  cases.push_back({"areas 3, 3, 3: the last goes", fan_on_one_edge({1.5, 1.5, -1.5}), {{0, 1, 2}, {0, 1, 3}}});
  {
    // A NaN area ranks below every number.
    CDTOutput m = fan_on_one_edge({1, 1, 2});
    m.vertices[2] = {NaN, NaN};
    cases.push_back({"NaN area goes first", m, {{0, 1, 3}, {0, 1, 4}}});
  }
  cases.push_back({"four on one edge keep the two largest", fan_on_one_edge({1, 3, -2, 0.5}),
                   {{0, 1, 3}, {0, 1, 4}}});
  {
    CDTOutput m = fan_on_one_edge({1, -1});
    m.triangles.push_back({1, 0, 2});  // same unordered triangle as the first
    m.triangles.push_back({2, 1, 0});
    cases.push_back({"repeated triangles go first, whatever their orientation", m,
                     {{0, 1, 2}, {0, 1, 3}}});
  }
  {
    CDTOutput m = fan_on_one_edge({1});
    m.triangles.push_back({2, 0, 1});  // the same triangle again; no edge has three
    cases.push_back({"a repeat alone goes", m, {{0, 1, 2}}});
  }
  cases.push_back({"two per edge: nothing", fan_on_one_edge({1, -1}), {{0, 1, 2}, {0, 1, 3}}});
  cases.push_back({"empty", CDTOutput{}, {}});
  for (Case& c : cases) {
    c.mesh.sanitize();
    EXPECT_EQ(c.mesh.triangles, c.expected) << c.name;
  }
}

TEST(SeamVertices, BorderOfTheFieldBox) {
  tarnwick::size_field::SizeField f;
  f.nu = f.nv = 1;
  f.u_min = 0;
  f.u_max = 2;
  f.v_min = 0;
  f.v_max = 1;
  f.target_h = f.metric_e = f.metric_f = f.metric_g = {1.0};
  CDTOutput o;
  o.vertices = {
      {0.5, 1e-7},      // 0: within 1e-6 of v_min
      {0.5, 0.5},       // 1: inside
      {2 - 1.9e-6, 0.5},  // 2: within 2e-6 of u_max
      {0.5, 1 - 2e-6},  // 3: twice the tolerance away
      {NaN, 0.5},       // 4: NaN never
      {0, 0},           // 5: beyond num_boundary
  };
  o.num_boundary = 5;
  const auto seam = o.seam_vertices(f);
  EXPECT_EQ(seam, (tarnwick::HashSet<std::size_t>{0, 2}));
  // Fewer vertices than input points (merged repeats): only existing
  // vertices are read.
  o.num_boundary = 40;
  EXPECT_EQ(o.seam_vertices(f), (tarnwick::HashSet<std::size_t>{0, 2, 5}));
}

}  // namespace

namespace {

// Repeats removed by sanitize are exactly those of the shared
// dedup_unordered_triangles (first occurrence kept, with its own corner
// order): sanitizing a list and its deduplicated copy gives the same mesh.
// Few vertices and many triangles make repeats in every orientation and
// vertices that are the smallest corner of very many triangles.
TEST(Sanitize, RepeatsGoAsInTheSharedDeduplication) {
  std::mt19937_64 rng(7);
  for (std::size_t nv : {5u, 12u, 40u}) {
    std::uniform_int_distribution<std::size_t> pick(0, nv - 1);
    std::uniform_real_distribution<double> coord(-1.0, 1.0);
    CDTOutput a;
    for (std::size_t v = 0; v < nv; ++v) a.vertices.push_back({coord(rng), coord(rng)});
    for (int t = 0; t < 3000; ++t) a.triangles.push_back({pick(rng), pick(rng), pick(rng)});
    CDTOutput b = a;
    tarnwick::utils::dedup_unordered_triangles(b.triangles);
    ASSERT_LT(b.triangles.size(), a.triangles.size());
    a.sanitize();
    b.sanitize();
    EXPECT_EQ(a.triangles, b.triangles) << nv << " vertices";
  }
}

}  // namespace
