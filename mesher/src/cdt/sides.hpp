// Triangle sides grouped by undirected edge, for the passes that look at
// every edge of a triangle list: the same groups an edge map filled in
// triangle order would hold, built in linear time without hashing.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/hash.hpp"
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

// The corners of t, ascending: the smallest and largest by minimum and
// maximum, the middle one as what the sum leaves. That fares better than
// three exchanges on branches both where which corner is the smallest
// follows no pattern and where it does (the export puts it first).
inline std::array<std::size_t, 3> sorted_corners(const types::Triangle& t) {
  const std::size_t a = t[0], b = t[1], c = t[2];
  const std::size_t lo = std::min(std::min(a, b), c), hi = std::max(std::max(a, b), c);
  return {lo, a + b + c - lo - hi, hi};  // modulo 2^64: exact
}

// With its corners sorted, s0 <= s1 <= s2, a triangle has two sides whose
// smaller end is s0 and one whose smaller end is s1. Adds those to
// count[s0 + 1] and count[s1 + 1] without sorting: each corner adds how
// many of the others come after it, ties going to the earlier corner (tied
// corners are equal, so either would do). Every address is then known as
// soon as the corners are read, instead of after a sort; the counts of
// neighbouring triangles, which share corners, follow each other closely.
template <class Count>
inline void count_smaller_ends(const types::Triangle& t, Count* count) {
  const std::size_t a = t[0], b = t[1], c = t[2];
  count[a + 1] += static_cast<Count>(unsigned{a <= b} + unsigned{a <= c});
  count[b + 1] += static_cast<Count>(unsigned{b < a} + unsigned{b <= c});
  count[c + 1] += static_cast<Count>(unsigned{c < a} + unsigned{c < b});
}

// Deals every triangle's three sides into buckets by their smaller end:
// with its corners sorted, s0 <= s1 <= s2, a triangle has the sides (s0, s1)
// and (s0, s2) in bucket s0 and (s1, s2) in bucket s1. Each side's entry is
// word(larger end, opposite corner, triangle). Afterwards bucket v holds
// entry[end[v - 1] .. end[v]) (from 0 for v = 0), in triangle order. Every
// index must be below `nv`, and 3 * tris.size() below 2^32.
template <class Word>
void deal_sides(const std::vector<types::Triangle>& tris, std::size_t nv, std::vector<std::uint32_t>& end,
                std::vector<std::uint64_t>& entry, Word&& word) {
  end.assign(nv + 1, 0);
  for (const types::Triangle& t : tris) count_smaller_ends(t, end.data());
  for (std::size_t v = 0; v < nv; ++v) end[v + 1] += end[v];
  entry.resize(3 * tris.size());
  for (std::size_t i = 0; i < tris.size(); ++i) {
    const auto c = sorted_corners(tris[i]);
    const std::size_t at = end[c[0]];
    end[c[0]] += 2;
    entry[at] = word(c[1], c[2], i);
    entry[at + 1] = word(c[2], c[1], i);
    entry[end[c[1]]++] = word(c[2], c[0], i);
  }
  // The fill moved every bucket start to the next one's.
}

// Sorts entry[lo .. hi) ascending: by insertion while the run is short (a
// bucket of sides, or the triangles, around one vertex usually is).
template <class T>
void sort_run(std::vector<T>& entry, std::size_t lo, std::size_t hi) {
  if (hi - lo > 24) {
    std::sort(entry.begin() + static_cast<std::ptrdiff_t>(lo), entry.begin() + static_cast<std::ptrdiff_t>(hi));
    return;
  }
  for (std::size_t i = lo + 1; i < hi; ++i) {
    const T e = entry[i];
    std::size_t j = i;
    for (; j > lo && e < entry[j - 1]; --j) entry[j] = entry[j - 1];
    entry[j] = e;
  }
}

// Puts the smaller of w[i] and w[j] into w[i] without branching on them:
// the step of the fixed sorting networks below.
template <class T, std::size_t N>
inline void order_pair(T (&w)[N], std::size_t i, std::size_t j) {
  const T a = w[i], b = w[j];
  const bool swap = b < a;
  w[i] = swap ? b : a;
  w[j] = swap ? a : b;
}

// Sorts eight values ascending by a fixed network of compare-exchanges
// that does not branch on the values: the short runs (sides or triangles
// around one vertex) are padded to eight with the largest value and sorted
// without the mispredictions an insertion sort makes on them.
template <class T>
inline void sort8(T (&w)[8]) {
  const auto order = [&w](std::size_t i, std::size_t j) { order_pair(w, i, j); };
  order(0, 2), order(1, 3), order(4, 6), order(5, 7);
  order(0, 4), order(1, 5), order(2, 6), order(3, 7);
  order(0, 1), order(2, 3), order(4, 5), order(6, 7);
  order(2, 4), order(3, 5);
  order(1, 4), order(3, 6);
  order(1, 2), order(3, 4), order(5, 6);
}

// Sorts six values the same way, by twelve compare-exchanges (for the
// neighbours of a vertex with at most six triangles).
template <class T>
inline void sort6(T (&w)[6]) {
  const auto order = [&w](std::size_t i, std::size_t j) { order_pair(w, i, j); };
  order(0, 5), order(1, 3), order(2, 4);
  order(1, 2), order(3, 4);
  order(0, 3), order(2, 5);
  order(0, 1), order(2, 3), order(4, 5);
  order(1, 2), order(3, 4);
}

// Every vertex index must be below `num_vertices` (checked by the caller).
void group_sides(const std::vector<types::Triangle>& tris, std::size_t num_vertices, SideGroups& out);

// A set of edge keys, cleared in time proportional to what was inserted
// since the last clear.
class EdgeSet {
 public:
  // True when the key was not in the set yet.
  bool insert(const types::EdgeKey& k) {
    const auto same = [&k](const types::EdgeKey& s) { return s == k; };
    return table_.insert(hash(k), same, [&k] { return k; }).second;
  }
  void clear() { table_.clear(); }

 private:
  static std::uint64_t hash(const types::EdgeKey& k) { return tw::mix64(tw::mix64(k.first) ^ k.second); }
  struct Traits {
    static constexpr bool journal = true;
    static constexpr std::size_t min_capacity = 64;
    // Never a vertex index: vertices are counted in memory.
    static types::EdgeKey empty() { return {~std::size_t{0}, 0}; }
    static bool is_empty(const types::EdgeKey& k) { return k.first == ~std::size_t{0}; }
    static std::uint64_t hash(const types::EdgeKey& k) { return EdgeSet::hash(k); }
  };
  tw::OpenTable<types::EdgeKey, Traits> table_{32};
};

}  // namespace tarnwick::cdt::sides
