// Small hand-made tetrahedralizations for the boundary-recovery tests.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "delaunay3d_fixtures.hpp"
#include "mesh_fixtures.hpp"
#include "volume/boundary_recovery/queries.hpp"

namespace brtest {

namespace br = tw::volume::boundary_recovery;
namespace d3 = tw::volume::delaunay3d;
namespace p3 = tw::volume::predicates3d;
using d3::Delaunay3D;
using d3::NONE;
using d3::Point;
using Quad = std::array<std::size_t, 4>;
using d3test::real_volume;

// A store holding the given real tets (each brought to positive orientation)
// closed by one ghost per unshared face, all linked; `interior` is the
// centroid of the points unless given; the union of the tets must be
// star-shaped around it.
inline Delaunay3D closed_store(const std::vector<Point>& pts, const std::vector<Quad>& real,
                               bool build_lists = true, std::optional<Point> interior = {}) {
  Delaunay3D d;
  d.verts = pts;
  for (Quad q : real) {
    if (p3::orient_3d(pts[q[0]], pts[q[1]], pts[q[2]], pts[q[3]]) < 0) std::swap(q[0], q[1]);
    d.tets.push_back(d3::Tet{q, {NONE, NONE, NONE, NONE}});
  }
  const std::size_t n_real = d.tets.size();
  for (std::size_t s = 0; s < n_real; ++s)
    for (int k = 0; k < 4; ++k) {
      const auto key = d3::face_key(d3::canonical_face(d.tets[s].v, k));
      bool shared = false;
      for (std::size_t u = 0; u < n_real; ++u)
        if (u != s && d3::detail::face_with_key(d.tets[u].v, key) >= 0) shared = true;
      if (!shared) {
        const auto f = d3::canonical_face(d.tets[s].v, k);
        d.tets.push_back(d3::Tet{{f[0], f[1], f[2], NONE}, {NONE, NONE, NONE, NONE}});
      }
    }
  Point c{0, 0, 0};
  for (const auto& p : pts)
    for (int i = 0; i < 3; ++i) c[i] += p[i] / static_cast<double>(pts.size());
  d.interior = interior ? *interior : c;
  d3test::relink_all(d);
  if (build_lists) d.build_vert_tets();
  return d;
}

// A bumpy sphere and the Delaunay mesh, with incident lists, of its vertices
// and 40 interior points: a closed surface whose edges and facets are partly
// missing from the mesh.
struct SphereStore {
  tw_test::IndexedMesh surf;
  Delaunay3D d;
};
inline SphereStore bumpy_sphere_store() {
  auto surf = tw_test::bumpy_sphere(2, 0.6, 3);
  std::vector<Point> pts = surf.vertices;
  for (const auto& p : tw_test::random_points(40, {-0.4, -0.4, -0.4}, {0.4, 0.4, 0.4}, 9))
    pts.push_back(p);
  Delaunay3D d(pts);
  d.build_vert_tets();
  return {std::move(surf), std::move(d)};
}

// Two tets sharing face (0, 1, 2) with apices 3 above and 4 below; the segment
// 3-4 crosses the face's interior.
inline std::vector<Point> bipyramid_points() {
  return {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.3, 0.3, 1}, {0.3, 0.3, -1}};
}
inline Delaunay3D bipyramid(bool build_lists = true) {
  return closed_store(bipyramid_points(), {{0, 1, 2, 3}, {0, 2, 1, 4}}, build_lists);
}

inline void expect_valid(const Delaunay3D& d) {
  const auto problem = d3::check_store(d);
  EXPECT_FALSE(problem.has_value()) << *problem;
}

// The live real tets as sorted quadruples, sorted: the shape of the mesh
// independent of slot numbering.
inline std::vector<Quad> real_tet_set(const Delaunay3D& d) {
  std::vector<Quad> out;
  for (std::size_t s = 0; s < d.tets.size(); ++s) {
    if (!d.is_live(s)) continue;
    Quad q = d.tets[s].v;
    if (q[0] == NONE || q[1] == NONE || q[2] == NONE || q[3] == NONE) continue;
    std::sort(q.begin(), q.end());
    out.push_back(q);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The lines of a captured report, without their line ends.
inline std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t j = s.find('\n', i);
    out.push_back(s.substr(i, j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return out;
}

}  // namespace brtest
