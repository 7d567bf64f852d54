// Random small boundary surfaces on every road (the conforming carve asked
// for first or forced by the trigger, the Delaunay road with the clip filter
// on or off): duplicated and coincident vertices, degenerate and repeated
// triangles, open and non-manifold surfaces, flipped windings, points on a
// coarse integer grid (coplanar and cospherical sets), NaN and infinite
// coordinates. Every call either returns an output whose tetrahedra index
// existing points, or fails with an error result or an internal failure;
// nothing reads out of bounds (the sanitizer build runs this too). The
// overlap check gets the same kind of input.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/fail.hpp"
#include "env_guard.hpp"
#include "mesh_fixtures.hpp"
#include "overlap.hpp"
#include "volume/types.hpp"
#include "volume/volume.hpp"

namespace {

using tw::Point3;
using tw::Tri;

struct Surface {
  std::vector<Point3> v;
  std::vector<Tri> t;
};

Surface from(const tw_test::IndexedMesh& m) {
  Surface s;
  s.v.assign(m.vertices.begin(), m.vertices.end());
  s.t.assign(m.triangles.begin(), m.triangles.end());
  return s;
}

Surface base_shape(std::mt19937_64& rng) {
  switch (rng() % 5) {
    case 0:
      return from(tw_test::unit_cube());
    case 1:
      return from(tw_test::bumpy_sphere(1, 0.1, static_cast<unsigned>(rng() % 1000)));
    case 2: {
      // Two boxes in one surface: apart, touching along a face, or overlapping.
      Surface s = from(tw_test::unit_cube());
      const double dx = static_cast<double>(rng() % 3) * 0.5 + 0.5;
      const Surface o = from(tw_test::box_mesh({dx, 0, 0}, {dx + 1, 1, 1}));
      const std::size_t base = s.v.size();
      s.v.insert(s.v.end(), o.v.begin(), o.v.end());
      for (Tri t : o.t) s.t.push_back({t[0] + base, t[1] + base, t[2] + base});
      return s;
    }
    case 3:
      return {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}}};
    default: {
      // Random points on a 3x3x3 grid with random triangles among them.
      Surface s;
      const std::size_t n = 4 + rng() % 6;
      for (std::size_t i = 0; i < n; ++i)
        s.v.push_back({static_cast<double>(rng() % 3), static_cast<double>(rng() % 3),
                       static_cast<double>(rng() % 3)});
      const std::size_t m = 1 + rng() % 10;
      for (std::size_t i = 0; i < m; ++i) s.t.push_back({rng() % n, rng() % n, rng() % n});
      return s;
    }
  }
}

void mutate(std::mt19937_64& rng, Surface& s) {
  const double specials[] = {std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(), 1e300};
  const std::size_t n = s.v.size();
  switch (rng() % 9) {
    case 0:  // duplicate a vertex and move some of its uses to the copy
      s.v.push_back(s.v[rng() % n]);
      for (Tri& t : s.t)
        if (rng() % 3 == 0) t[rng() % 3] = n;
      break;
    case 1:  // make two vertices coincide
      s.v[rng() % n] = s.v[rng() % n];
      break;
    case 2:  // a triangle with a repeated corner, and a repeated triangle
      s.t.push_back({s.t[0][0], s.t[0][1], s.t[0][1]});
      s.t.push_back(s.t[rng() % s.t.size()]);
      break;
    case 3:  // open the surface
      if (s.t.size() > 1) s.t.erase(s.t.begin() + static_cast<std::ptrdiff_t>(rng() % s.t.size()));
      break;
    case 4:  // a fin on an existing edge: a non-manifold edge
      s.v.push_back({0.5, 0.5, 3.0});
      s.t.push_back({s.t[0][0], s.t[0][1], n});
      break;
    case 5:  // flip one triangle, or all of them
      if (rng() % 2) {
        std::swap(s.t[0][1], s.t[0][2]);
      } else {
        for (Tri& t : s.t) std::swap(t[1], t[2]);
      }
      break;
    case 6:  // a special coordinate
      s.v[rng() % n][rng() % 3] = specials[rng() % 4];
      break;
    case 7:  // a small jitter
      for (Point3& p : s.v)
        for (double& c : p) c += static_cast<double>(static_cast<int>(rng() % 21) - 10) * 1e-4;
      break;
    default:
      break;
  }
}

}  // namespace

TEST(VolumeFuzz, NoCrashOnRandomSurfaces) {
  std::mt19937_64 rng(7);
  const double lengths[] = {0.35, 0.5, 0.8, 2.0};
  for (int iter = 0; iter < 40; ++iter) {
    Surface s = base_shape(rng);
    mutate(rng, s);
    if (rng() % 3 == 0) mutate(rng, s);
    const double L = lengths[rng() % 4];
    // The carve asked for first, or tried on any volume mismatch, or left to
    // the trigger's default; the clip filter on or off.
    const unsigned road = static_cast<unsigned>(rng() % 3);
    tw_test::EnvGuard conforming("KORV_CONFORMING", road == 0 ? "1" : nullptr);
    tw_test::EnvGuard trigger("KORV_CONFORMING_TRIGGER", road == 1 ? "0" : nullptr);
    tw_test::EnvGuard no_clip("KORV_NO_CLIP_FILTER", rng() % 4 == 0 ? "1" : nullptr);
    SCOPED_TRACE("iteration " + std::to_string(iter));
    const tw::volume::types::VolumeInputView in{s.v, s.t, L};
    try {
      const auto out = tw::volume::mesh_volume_ref(in);
      if (!out) continue;
      const std::size_t n_points = s.v.size() + out->interior_vertices.size();
      for (const auto& tet : out->tetrahedra)
        for (const std::size_t id : tet) ASSERT_LT(id, n_points);
    } catch (const tw::InternalFailure&) {
    }
  }
}

TEST(VolumeFuzz, OverlapNoCrashOnRandomAssemblies) {
  std::mt19937_64 rng(11);
  const double eps[] = {0.0, 1e-9, -1.0, std::numeric_limits<double>::quiet_NaN(), 1e300};
  for (int iter = 0; iter < 200; ++iter) {
    std::vector<Point3> v;
    std::vector<tw::overlap::Solid> solids;
    const std::size_t k = rng() % 4;
    for (std::size_t s = 0; s < k; ++s) {
      Surface sh = base_shape(rng);
      mutate(rng, sh);
      const std::size_t base = v.size();
      for (Point3 p : sh.v) v.push_back({p[0] + 0.3 * double(s), p[1], p[2]});
      std::vector<Tri> tris;
      for (Tri t : sh.t) tris.push_back({t[0] + base, t[1] + base, t[2] + base});
      if (rng() % 8 == 0) tris.push_back({v.size() + rng() % 3, base, base});  // past the vertices
      if (rng() % 8 == 0) tris.clear();
      solids.emplace_back(rng() % 3, std::move(tris));
    }
    std::vector<std::size_t> shared;
    for (std::size_t i = rng() % 6; i > 0; --i) shared.push_back(rng() % (v.size() + 2));
    SCOPED_TRACE("iteration " + std::to_string(iter));
    try {
      const auto found = tw::overlap::find_solid_overlaps(v, solids, shared, eps[rng() % 5]);
      for (const auto& o : found) ASSERT_LE(o.solid_a, 2u);
    } catch (const tw::InternalFailure&) {
    }
  }
}
