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
  // Bucket the sides by their smaller endpoint, then sort each bucket.
  auto& bucket = out.bucket;
  auto& entry = out.entry;
  deal_sides(tris, num_vertices, bucket, entry, [](std::size_t end, std::size_t, std::size_t t) {
    return (static_cast<std::uint64_t>(end) << 32) | t;
  });
  const std::size_t n = entry.size();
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
