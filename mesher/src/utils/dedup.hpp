// Two small operations on triangle lists shared by the face triangulator and
// the surface repair functions.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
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

// Removes every triangle whose vertex set also occurs in the list with the
// opposite winding, in place; kept triangles keep their order. A triangle and
// its mirror image cover the same place facing both ways (where two sides of
// a periodic seam both fan out to a pole point, they lift onto one another):
// on the boundary of a solid they cancel, and keeping either one leaves its
// sides open or used three times. Triangles with a repeated index have no
// winding and are kept.
template <class TriT>
void drop_folded_pairs(std::vector<TriT>& tris) {
  auto key = [](const TriT& t, bool& even) {
    const std::size_t a = static_cast<std::size_t>(t[0]), b = static_cast<std::size_t>(t[1]),
                      c = static_cast<std::size_t>(t[2]);
    // Rotated to start at its smallest index, the triangle runs in ascending
    // order (even) or not.
    if (a < b && a < c) {
      even = b < c;
    } else if (b < c) {
      even = c < a;
    } else {
      even = a < b;
    }
    std::array<std::size_t, 3> k{a, b, c};
    std::sort(k.begin(), k.end());
    return k;
  };
  HashMap<std::array<std::size_t, 3>, std::uint8_t> windings;
  windings.reserve(tris.size());
  for (const TriT& t : tris) {
    if (t[0] == t[1] || t[1] == t[2] || t[0] == t[2]) continue;
    bool even = false;
    const auto k = key(t, even);
    windings[k] |= even ? 1 : 2;
  }
  std::size_t w = 0;
  for (std::size_t r = 0; r < tris.size(); ++r) {
    const TriT& t = tris[r];
    if (!(t[0] == t[1] || t[1] == t[2] || t[0] == t[2])) {
      bool even = false;
      if (windings[key(t, even)] == 3) continue;
    }
    if (w != r) tris[w] = tris[r];
    ++w;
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
