// Closed surfaces of unions of unit cubes (L-shapes, solids with cavities),
// outward-facing, with shared corners welded. Used by the volume mesher tests.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <set>
#include <vector>

#include "mesh_fixtures.hpp"

namespace tw_test {

using Voxel = std::array<int, 3>;

// The boundary of the union of the cubes [v, v + 1] * side: one quad (two
// triangles) per cube face that no other cube covers, outward by the
// right-hand rule. An inner cavity comes out as a surface facing into it.
inline IndexedMesh voxel_surface(const std::set<Voxel>& cubes, double side = 1.0) {
  IndexedMesh m;
  std::map<Voxel, std::size_t> ids;
  auto vid = [&](Voxel c) {
    auto [it, added] = ids.emplace(c, m.vertices.size());
    if (added) m.vertices.push_back({c[0] * side, c[1] * side, c[2] * side});
    return it->second;
  };
  for (const Voxel& v : cubes) {
    for (int axis = 0; axis < 3; ++axis) {
      for (int dir : {-1, 1}) {
        Voxel nb = v;
        nb[axis] += dir;
        if (cubes.count(nb)) continue;
        const int u = (axis + 1) % 3, w = (axis + 2) % 3;
        Voxel base = v;
        if (dir > 0) base[axis] += 1;
        Voxel c[4] = {base, base, base, base};
        c[1][u] += 1;
        c[2][u] += 1;
        c[2][w] += 1;
        c[3][w] += 1;
        // (u, w) is counter-clockwise seen from +axis.
        std::size_t q[4] = {vid(c[0]), vid(c[1]), vid(c[2]), vid(c[3])};
        if (dir < 0) std::swap(q[1], q[3]);
        m.triangles.push_back({q[0], q[1], q[2]});
        m.triangles.push_back({q[0], q[2], q[3]});
      }
    }
  }
  return m;
}

// An L-shaped solid: a 2 x 2 x 1 slab with one corner cube removed, stacked
// twice (non-convex, enclosed volume 6 * side^3).
inline IndexedMesh l_solid(double side = 1.0) {
  std::set<Voxel> cubes;
  for (int z = 0; z < 2; ++z)
    for (Voxel v : {Voxel{0, 0, z}, Voxel{1, 0, z}, Voxel{0, 1, z}}) cubes.insert(v);
  return voxel_surface(cubes, side);
}

// A 3 x 3 x 3 block with its centre cube hollow: outer and inner surface,
// enclosed volume 26 * side^3.
inline IndexedMesh hollow_block(double side = 1.0) {
  std::set<Voxel> cubes;
  for (int x = 0; x < 3; ++x)
    for (int y = 0; y < 3; ++y)
      for (int z = 0; z < 3; ++z)
        if (!(x == 1 && y == 1 && z == 1)) cubes.insert({x, y, z});
  return voxel_surface(cubes, side);
}

}  // namespace tw_test
