// Triangle sides grouped by undirected edge, for the passes that look at
// every edge of a triangle list: the same groups an edge map filled in
// triangle order would hold, built in linear time without hashing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cdt/types.hpp"

namespace tarnwick::cdt::sides {

// One entry per triangle side (t0, t1), (t1, t2), (t2, t0), keyed (smaller,
// larger). Groups are ascending by key; within a group the triangles are
// ascending (a triangle is listed twice when two of its sides share a key).
// Vertex and triangle indices are held in 32 bits.
struct SideGroups {
  std::vector<std::uint64_t> key;    // smaller << 32 | larger, one per group
  std::vector<std::uint32_t> start;  // group g holds entries start[g] .. start[g + 1]
  std::vector<std::uint64_t> entry;  // larger << 32 | triangle, in group order
  // Scratch kept between builds.
  std::vector<std::uint32_t> bucket;

  std::size_t size() const { return key.size(); }
  std::size_t count(std::size_t g) const { return start[g + 1] - start[g]; }
  std::size_t lo(std::size_t g) const { return static_cast<std::size_t>(key[g] >> 32); }
  std::size_t hi(std::size_t g) const { return static_cast<std::size_t>(key[g] & 0xFFFFFFFFu); }
  // The triangle of entry i.
  std::size_t tri(std::size_t i) const { return static_cast<std::size_t>(entry[i] & 0xFFFFFFFFu); }
};

// Every vertex index must be below `num_vertices` (checked by the caller).
void group_sides(const std::vector<types::Triangle>& tris, std::size_t num_vertices, SideGroups& out);

// A set of edge keys (open addressing, linear probing), cleared in time
// proportional to what was inserted since the last clear.
class EdgeSet {
 public:
  EdgeSet() { resize(64); }
  // True when the key was not in the set yet.
  bool insert(const types::EdgeKey& k) {
    if (2 * (used_.size() + 1) > slots_.size()) grow();
    std::size_t i = home(k);
    for (; slots_[i].first != EMPTY; i = (i + 1) & mask_)
      if (slots_[i] == k) return false;
    slots_[i] = k;
    used_.push_back(i);
    return true;
  }
  void clear() {
    for (std::size_t i : used_) slots_[i].first = EMPTY;
    used_.clear();
  }

 private:
  // Never a vertex index: vertices are counted in memory.
  static constexpr std::size_t EMPTY = ~std::size_t{0};
  std::size_t home(const types::EdgeKey& k) const {
    return static_cast<std::size_t>(tw::mix64(tw::mix64(k.first) ^ k.second)) & mask_;
  }
  void resize(std::size_t cap) {
    slots_.assign(cap, types::EdgeKey{EMPTY, 0});
    mask_ = cap - 1;
  }
  void grow() {
    std::vector<types::EdgeKey> keys;
    keys.reserve(used_.size());
    for (std::size_t i : used_) keys.push_back(slots_[i]);
    resize(2 * slots_.size());
    used_.clear();
    for (const auto& k : keys) insert(k);
  }
  std::vector<types::EdgeKey> slots_;
  std::vector<std::size_t> used_;
  std::size_t mask_ = 0;
};

}  // namespace tarnwick::cdt::sides
