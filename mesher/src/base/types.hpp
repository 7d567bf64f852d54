// Plain geometric value types shared by every room of the core.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace tarnwick {

using Uv = std::array<double, 2>;       // a (u, v) parameter-space point
using Point3 = std::array<double, 3>;   // (x, y, z)
using Tri = std::array<std::size_t, 3>; // vertex indices of a triangle
using Tet = std::array<std::size_t, 4>; // vertex indices of a tetrahedron
using EdgeKey = std::pair<std::size_t, std::size_t>;  // unordered pair stored as (min, max)

inline EdgeKey edge_key(std::size_t a, std::size_t b) {
  return a < b ? EdgeKey{a, b} : EdgeKey{b, a};
}

}  // namespace tarnwick

namespace tw = tarnwick;
