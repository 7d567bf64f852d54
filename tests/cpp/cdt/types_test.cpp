#include "cdt/types.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <vector>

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

namespace {

// sanitize as plainly as it reads: repeats (by sorted corners) after their
// first occurrence go, then up to five rounds in which every edge held by
// three or more triangle sides keeps its two largest (by doubled area,
// ties in triangle order, NaN last) and loses the rest.
std::vector<Triangle> sanitized_plainly(std::vector<Triangle> tris, const std::vector<Point>& v) {
  std::set<std::array<std::size_t, 3>> met;
  std::vector<Triangle> firsts;
  for (const Triangle& t : tris) {
    std::array<std::size_t, 3> s = t;
    std::sort(s.begin(), s.end());
    if (met.insert(s).second) firsts.push_back(t);
  }
  tris = firsts;
  for (int pass = 0; pass < 5 && !tris.empty(); ++pass) {
    std::map<std::pair<std::size_t, std::size_t>, std::vector<std::size_t>> on_edge;
    for (std::size_t t = 0; t < tris.size(); ++t)
      for (int s = 0; s < 3; ++s) {
        const std::size_t x = tris[t][s], y = tris[t][(s + 1) % 3];
        on_edge[{std::min(x, y), std::max(x, y)}].push_back(t);
      }
    std::vector<bool> gone(tris.size(), false);
    bool any = false;
    for (const auto& [edge, list] : on_edge) {
      if (list.size() < 3) continue;
      std::vector<std::pair<double, std::size_t>> ranked;
      for (std::size_t t : list) {
        const Point &a = v[tris[t][0]], &b = v[tris[t][1]], &c = v[tris[t][2]];
        ranked.push_back({std::fabs((b[0] - a[0]) * (c[1] - a[1]) - (c[0] - a[0]) * (b[1] - a[1])), t});
      }
      std::stable_sort(ranked.begin(), ranked.end(), [](const auto& x, const auto& y) {
        if (std::isnan(x.first)) return false;
        return std::isnan(y.first) || x.first > y.first;
      });
      for (std::size_t r = 2; r < ranked.size(); ++r) gone[ranked[r].second] = any = true;
    }
    if (!any) break;
    std::vector<Triangle> kept;
    for (std::size_t t = 0; t < tris.size(); ++t)
      if (!gone[t]) kept.push_back(tris[t]);
    tris = kept;
  }
  return tris;
}

// sanitize skips its cleaning when a sweep over the sides finds nothing to
// remove: on clean meshes and on meshes with one fault of each kind (in
// every corner order, at vertices of any rank), and on random triangle
// soups, it gives what the plain reading gives.
TEST(Sanitize, AsPlainlyOnCleanAndFaultyMeshes) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> jitter(-0.2, 0.2);
  // A grid of k x k points, two triangles per cell, with shuffled vertex
  // numbers and corner rotations.
  const std::size_t k = 9, nv = k * k;
  std::vector<std::size_t> label(nv);
  for (std::size_t i = 0; i < nv; ++i) label[i] = i;
  std::shuffle(label.begin(), label.end(), rng);
  CDTOutput grid;
  grid.vertices.resize(nv);
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = 0; j < k; ++j)
      grid.vertices[label[i * k + j]] = {i + jitter(rng), j + jitter(rng)};
  for (std::size_t i = 0; i + 1 < k; ++i)
    for (std::size_t j = 0; j + 1 < k; ++j) {
      const std::size_t a = label[i * k + j], b = label[(i + 1) * k + j], c = label[(i + 1) * k + j + 1],
                        d = label[i * k + j + 1];
      grid.triangles.push_back({a, b, c});
      grid.triangles.push_back({c, d, a});
    }
  for (std::size_t t = 0; t < grid.triangles.size(); t += 3)
    std::rotate(grid.triangles[t].begin(), grid.triangles[t].begin() + 1, grid.triangles[t].end());
  // One triangle alone too: a repeat there adds no third side to any edge.
  CDTOutput lone = grid;
  lone.triangles.resize(1);
  std::vector<CDTOutput> meshes{grid, lone};
  std::uniform_int_distribution<std::size_t> any_vertex(0, nv - 1);
  for (const CDTOutput* base : {&lone, &grid})
    for (std::size_t i = 0; i < base->triangles.size(); ++i)
      for (int turn = 0; turn < 3; ++turn) {
        Triangle t = base->triangles[i];
        std::rotate(t.begin(), t.begin() + turn, t.end());
        // Vertex 0 is the smallest: a third triangle on an edge through it
        // has that edge as the side off its smallest corner.
        for (const Triangle& extra : std::vector<Triangle>{
                 {t[1], t[0], t[2]},           // a repeat, turned over
                 {t[0], t[1], 0},              // a third side on an edge (or a repeat)
                 {t[0], t[1], any_vertex(rng)},
                 {t[0], t[0], any_vertex(rng)},  // a repeated corner
             }) {
          CDTOutput m = *base;
          m.triangles.insert(m.triangles.begin() + static_cast<std::ptrdiff_t>(i * 7 % m.triangles.size()), extra);
          meshes.push_back(m);
        }
      }
  for (std::size_t nv_soup : {4u, 7u, 30u}) {
    std::uniform_int_distribution<std::size_t> pick(0, nv_soup - 1);
    CDTOutput soup;
    for (std::size_t v = 0; v < nv_soup; ++v) soup.vertices.push_back({jitter(rng), jitter(rng)});
    for (int t = 0; t < 40; ++t) soup.triangles.push_back({pick(rng), pick(rng), pick(rng)});
    meshes.push_back(soup);
  }
  for (std::size_t i = 0; i < meshes.size(); ++i) {
    CDTOutput m = meshes[i];
    m.sanitize();
    EXPECT_EQ(m.triangles, sanitized_plainly(meshes[i].triangles, meshes[i].vertices)) << "mesh " << i;
  }
}

}  // namespace
