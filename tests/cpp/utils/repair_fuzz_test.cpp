// Random small inputs with out-of-range indices, repeated and degenerate
// triangles, NaN and infinite coordinates: every repair function either
// returns or throws one of its documented failures, never reads out of
// bounds (the sanitizer build runs this too).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "base/fail.hpp"
#include "utils/refine_edges.hpp"
#include "utils/seams.hpp"
#include "utils/topology.hpp"
#include "utils/uv.hpp"
#include "utils/winding.hpp"

using namespace tarnwick;
using namespace tarnwick::utils;

namespace {

// Runs f and swallows only tw::InternalFailure and SizeCapExceeded; any other exception leaves the
// lambda and fails the test.
template <class F>
void survives(F&& f) {
  try {
    f();
  } catch (const tw::InternalFailure&) {
  } catch (const SizeCapExceeded&) {
  }
}

}  // namespace

TEST(RepairFuzz, NoCrashOnRandomInput) {
  // A fixed seed gives the same 300 inputs on every run, so a failing case can be reproduced.
  std::mt19937_64 rng(2024);
  const double specials[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(), 0.0, 1e300};
  for (int iter = 0; iter < 300; ++iter) {
    // Between 0 and 8 vertices; zero vertices makes every triangle index out of range.
    const std::size_t nv = rng() % 9;
    std::vector<Point3> v(nv);
    std::vector<Uv> uv(nv);
    for (std::size_t i = 0; i < nv; ++i) {
      // About one coordinate in ten is a special value; the rest are multiples of 0.5 in [0, 2],
      // so coincident vertices and flat triangles are common.
      for (double& c : v[i]) c = (rng() % 10 == 0) ? specials[rng() % 5] : static_cast<double>(rng() % 5) * 0.5;
      for (double& c : uv[i]) c = (rng() % 6 == 0) ? specials[rng() % 5] : static_cast<double>(rng() % 5) * 0.5;
    }
    // Indices mostly inside the vertex list, sometimes past it.
    auto idx = [&] { return rng() % 12 == 0 ? rng() % 20 : rng() % std::max<std::size_t>(nv, 1); };
    // Up to 13 triangles, built from idx(), so repeated corners and indices up to 19 appear.
    std::vector<Tri> t(rng() % 14);
    for (Tri& x : t) x = {idx(), idx(), idx()};
    std::vector<Tet> tets(rng() % 4);
    for (Tet& x : tets) x = {idx(), idx(), idx(), idx()};

    survives([&] { boundary_census(t); });
    survives([&] { fill_boundary_holes(v, t); });
    survives([&] { close_open_edges(v, t); });
    survives([&] { cleanup_non_manifold(v, t); });
    survives([&] { stitch_non_manifold_seams(v, t); });
    survives([&] { surface_enclosed_volume(v, t); });
    survives([&] { tet_mesh_volume(v, tets); });
    SolidFaceTriangles nested;
    // Triangle i goes to nested[i % 2][i % 3]; for example, triangle 5 goes to [1][2].
    for (std::size_t i = 0; i < t.size(); ++i) nested[i % 2][i % 3].push_back(t[i]);
    survives([&] { fix_normals_bfs(v, nested); });
    // Lengths that keep the refinement small (zero is covered elsewhere).
    double len = (rng() % 4 == 0) ? specials[rng() % 5] : 0.3 * static_cast<double>(1 + rng() % 3);
    // A drawn zero becomes -0.45, which refinement treats as 0.45, so no case splits every edge on
    // every pass.
    if (len == 0.0) len = -0.45;
    survives([&] { refine_surface_to_edge_length(v, t, len); });
    std::vector<std::size_t> ids(t.size(), 1);
    // The boundary list holds (0, 1) plus one random pair that may point past the vertices.
    survives([&] { refine_surface_to_edge_length_boundary_aware(v, t, ids, len, {{0, 1}, {idx(), idx()}}); });
    survives([&] { fill_missing_uvs(t, uv, rng() % 12); });
    // The grid length and the count passed beside it are drawn separately, so they often disagree.
    std::vector<double> grid(rng() % 10, 1.0);
    survives([&] { interp_grid_bilinear(uv, grid, rng() % 4, 0.0, 1.0, 0.0, (rng() % 2) ? 1.0 : 0.0); });
    std::vector<std::vector<Uv>> edges = {uv, uv};
    survives([&] { collect_wire_uv(edges, {true, false}); });
    std::vector<Uv> uv2 = uv;
    std::vector<Tri> t2 = t;
    std::vector<std::pair<double, std::size_t>> row;
    // Each row entry pairs a vertex's u with an index that may lie past the vertex list.
    for (std::size_t i = 0; i < nv; ++i) row.emplace_back(uv[i][0], idx());
    survives([&] { add_multi_ring_pole_fan(uv2, t2, row, 0.0, 1.0, 0.0, 1.0, rng() % 2); });
  }
}
