#include "cdt/sides.hpp"

#include <algorithm>
#include <utility>

namespace tarnwick::cdt::sides {

void group_sides(const std::vector<types::Triangle>& tris, std::size_t num_vertices, SideGroups& out) {
  // Bucket the sides by their smaller endpoint (a counting sort, stable, so
  // each bucket is in triangle order), then order each bucket by the larger
  // endpoint with a stable sort.
  std::vector<std::size_t> bucket(num_vertices + 1, 0);
  for (const types::Triangle& t : tris) {
    ++bucket[std::min(t[0], t[1]) + 1];
    ++bucket[std::min(t[1], t[2]) + 1];
    ++bucket[std::min(t[2], t[0]) + 1];
  }
  for (std::size_t v = 0; v < num_vertices; ++v) bucket[v + 1] += bucket[v];
  const std::size_t n = 3 * tris.size();
  std::vector<std::pair<std::size_t, std::size_t>> entry(n);  // (larger endpoint, triangle)
  {
    std::vector<std::size_t> fill(bucket.begin(), bucket.end() - 1);
    for (std::size_t i = 0; i < tris.size(); ++i) {
      const types::Triangle& t = tris[i];
      for (int k = 0; k < 3; ++k) {
        const std::size_t x = t[k], y = t[(k + 1) % 3];
        entry[fill[std::min(x, y)]++] = {std::max(x, y), i};
      }
    }
  }
  auto by_larger = [](const std::pair<std::size_t, std::size_t>& p, const std::pair<std::size_t, std::size_t>& q) {
    return p.first < q.first;
  };
  out.keys.clear();
  out.start.clear();
  out.tri.resize(n);
  for (std::size_t a = 0; a < num_vertices; ++a) {
    const std::size_t lo = bucket[a], hi = bucket[a + 1];
    if (lo == hi) continue;
    if (hi - lo <= 24) {
      for (std::size_t i = lo + 1; i < hi; ++i) {
        const auto e = entry[i];
        std::size_t j = i;
        for (; j > lo && entry[j - 1].first > e.first; --j) entry[j] = entry[j - 1];
        entry[j] = e;
      }
    } else {
      std::stable_sort(entry.begin() + lo, entry.begin() + hi, by_larger);
    }
    for (std::size_t i = lo; i < hi; ++i) {
      if (i == lo || entry[i].first != entry[i - 1].first) {
        out.keys.push_back({a, entry[i].first});
        out.start.push_back(i);
      }
      out.tri[i] = entry[i].second;
    }
  }
  out.start.push_back(n);
}

}  // namespace tarnwick::cdt::sides
