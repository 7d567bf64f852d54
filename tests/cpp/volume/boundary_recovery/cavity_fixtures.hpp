// Hand-made tetrahedral stores for the cavity tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/fail.hpp"
#include "volume/delaunay3d.hpp"
#include "volume/boundary_recovery_fixtures.hpp"
#include "volume/delaunay3d_fixtures.hpp"
#include "volume/env_guard.hpp"

namespace cavtest {

namespace d3 = tw::volume::delaunay3d;
namespace p3 = tw::volume::predicates3d;
using d3::Delaunay3D;
using d3::NONE;
using d3::Point;
using Quad = std::array<std::size_t, 4>;
using Face = std::array<std::size_t, 3>;

// A store holding exactly `real` (each positively oriented), closed by a
// ghost on every face used once, all links set by face matching.
inline Delaunay3D hand_store(const std::vector<Point>& pts, const std::vector<Quad>& real) {
  return brtest::closed_store(pts, real, /*build_lists=*/false);
}

inline bool has_face(const Delaunay3D& d, std::size_t a, std::size_t b, std::size_t c) {
  const Face key = d3::face_key({a, b, c});
  for (std::size_t s = 0; s < d.tets.size(); ++s)
    if (d.is_live(s))
      for (int k = 0; k < 4; ++k)
        if (d3::face_key(d3::canonical_face(d.tets[s].v, k)) == key) return true;
  return false;
}

inline double abs_volume(const std::vector<Point>& pts, const std::vector<Quad>& tets) {
  double v = 0.0;
  for (const Quad& t : tets) v += std::fabs(p3::orient_3d(pts[t[0]], pts[t[1]], pts[t[2]], pts[t[3]])) / 6.0;
  return v;
}

// Sets an environment knob for the life of a scope.
struct ScopedKnob : tw_test::EnvGuard {
  explicit ScopedKnob(const char* n, const char* value = "") : EnvGuard(n, value) {}
};

// The three-tets-around-an-edge configuration: triangle (0, 1, 2) in z = 0
// pierced by the edge (3, 4) from p above to q below, and the three tets
// around that edge (the facet (0, 1, 2) is not a face). `shift` moves the
// edge off the triangle's centroid.
inline std::vector<Point> pierced_triangle_points(double shift_x = 0.0, double shift_y = 0.0,
                                                  double height = 1.0) {
  return {{1.0, 0.0, 0.0},
          {-0.5, 0.8660254037844386, 0.0},
          {-0.5, -0.8660254037844386, 0.0},
          {shift_x, shift_y, height},
          {shift_x, shift_y, -height}};
}

// The three tets around edge (3, 4), positively oriented.
inline std::vector<Quad> edge_ring_tets(const std::vector<Point>& pts) {
  std::vector<Quad> tets = {{3, 4, 0, 1}, {3, 4, 1, 2}, {3, 4, 2, 0}};
  for (Quad& t : tets)
    if (p3::orient_3d(pts[t[0]], pts[t[1]], pts[t[2]], pts[t[3]]) < 0) std::swap(t[0], t[1]);
  return tets;
}

}  // namespace cavtest
