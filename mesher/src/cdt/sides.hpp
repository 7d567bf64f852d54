// Triangle sides grouped by undirected edge, for the passes that look at
// every edge of a triangle list: the same groups an edge map filled in
// triangle order would hold, built in linear time without hashing.
#pragma once

#include <cstddef>
#include <vector>

#include "cdt/types.hpp"

namespace tarnwick::cdt::sides {

// One entry per triangle side (t0, t1), (t1, t2), (t2, t0), keyed (smaller,
// larger). Groups are ascending by key; within a group the triangles are
// ascending (a triangle is listed twice when two of its sides share a key).
struct SideGroups {
  std::vector<types::EdgeKey> keys;  // one per group
  std::vector<std::size_t> start;    // group g is tri[start[g] .. start[g + 1])
  std::vector<std::size_t> tri;

  std::size_t size() const { return keys.size(); }
  std::size_t count(std::size_t g) const { return start[g + 1] - start[g]; }
};

// Every vertex index must be below `num_vertices` (checked by the caller).
void group_sides(const std::vector<types::Triangle>& tris, std::size_t num_vertices, SideGroups& out);

}  // namespace tarnwick::cdt::sides
