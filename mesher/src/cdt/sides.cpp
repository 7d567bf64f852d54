#include "cdt/sides.hpp"

#include <algorithm>

#include "base/fail.hpp"

namespace tarnwick::cdt::sides {

void group_sides(const std::vector<types::Triangle>& tris, std::size_t num_vertices, SideGroups& out) {
  // Entries pack (larger endpoint, triangle) into one word, so that sorting
  // a bucket by the word orders it by the larger endpoint, ties in triangle
  // order.
  TW_CHECK(num_vertices < (std::size_t{1} << 32) && 3 * tris.size() < (std::size_t{1} << 32),
           "triangle list too large to group its sides");
  // Bucket the sides by their smaller endpoint (a counting sort, stable, so
  // each bucket is in triangle order), then sort each bucket.
  auto& bucket = out.bucket;
  bucket.assign(num_vertices + 1, 0);
  for (const types::Triangle& t : tris) {
    ++bucket[std::min(t[0], t[1]) + 1];
    ++bucket[std::min(t[1], t[2]) + 1];
    ++bucket[std::min(t[2], t[0]) + 1];
  }
  for (std::size_t v = 0; v < num_vertices; ++v) bucket[v + 1] += bucket[v];
  const std::size_t n = 3 * tris.size();
  auto& entry = out.entry;
  entry.resize(n);
  for (std::size_t i = 0; i < tris.size(); ++i) {
    const types::Triangle& t = tris[i];
    for (int k = 0; k < 3; ++k) {
      const std::size_t x = t[k], y = t[(k + 1) % 3];
      const std::size_t lo = std::min(x, y), hi = std::max(x, y);
      entry[bucket[lo]++] = (static_cast<std::uint64_t>(hi) << 32) | i;
    }
  }
  // The fill moved every bucket start to the next one's.
  out.key.clear();
  out.start.clear();
  out.key.reserve(n);
  out.start.reserve(n + 1);
  std::size_t lo = 0;
  for (std::size_t a = 0; a < num_vertices; ++a) {
    const std::size_t hi = bucket[a];
    if (lo == hi) continue;
    sort_run(entry, lo, hi);
    const std::uint64_t row = static_cast<std::uint64_t>(a) << 32;
    std::uint64_t prev = ~std::uint64_t{0};
    for (std::size_t i = lo; i < hi; ++i) {
      const std::uint64_t b = entry[i] >> 32;
      if (b != prev) {
        out.key.push_back(row | b);
        out.start.push_back(static_cast<std::uint32_t>(i));
        prev = b;
      }
    }
    lo = hi;
  }
  out.start.push_back(static_cast<std::uint32_t>(n));
}

}  // namespace tarnwick::cdt::sides
