// Two small operations on triangle lists shared by the face triangulator and
// the surface repair functions.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include "base/hash.hpp"
#include "base/types.hpp"

namespace tarnwick::utils {

// Removes repeated unordered triangles (same sorted index triple, whatever the
// orientation) in place; the first occurrence survives with its own vertex
// order and kept triangles keep their relative order. Degenerate triangles
// are not special.
template <class TriT>
void dedup_unordered_triangles(std::vector<TriT>& tris) {
  HashSet<std::array<std::size_t, 3>> seen;
  seen.reserve(tris.size());
  std::size_t w = 0;
  for (std::size_t r = 0; r < tris.size(); ++r) {
    std::array<std::size_t, 3> k{static_cast<std::size_t>(tris[r][0]), static_cast<std::size_t>(tris[r][1]),
                                 static_cast<std::size_t>(tris[r][2])};
    std::sort(k.begin(), k.end());
    if (seen.insert(k).second) {
      if (w != r) tris[w] = tris[r];
      ++w;
    }
  }
  tris.resize(w);
}

// The edge keys whose count is exactly 1 (open edges), as (min, max), in the
// map's own iteration order.
template <class Map>
std::vector<EdgeKey> open_edge_keys(const Map& counts) {
  std::vector<EdgeKey> out;
  for (const auto& [key, count] : counts)
    if (count == 1) out.push_back(edge_key(key.first, key.second));
  return out;
}

}  // namespace tarnwick::utils
