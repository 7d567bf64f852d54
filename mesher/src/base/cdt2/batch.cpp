// Batch insertion in a spatially coherent order: a biased randomized
// insertion order (rounds of doubling size, each in Hilbert-curve order), so
// that each point is located by a short walk from the previous one while the
// rounds keep the triangulation well shaped as it grows. The new vertices
// are renumbered afterwards so that handles follow the input order.
#include <algorithm>
#include <bit>
#include <cmath>

#include "base/cdt2/cdt.hpp"

namespace tarnwick::cdt2 {

namespace {

// Index of cell (x, y) along the Hilbert curve over a 2^16 x 2^16 grid.
std::uint32_t hilbert_index(std::uint32_t x, std::uint32_t y) {
  std::uint32_t d = 0;
  for (std::uint32_t s = 1u << 15; s > 0; s >>= 1) {
    const std::uint32_t rx = (x & s) ? 1 : 0;
    const std::uint32_t ry = (y & s) ? 1 : 0;
    d += s * s * ((3 * rx) ^ ry);
    if (ry == 0) {
      if (rx == 1) {
        x = 65535u - x;
        y = 65535u - y;
      }
      std::swap(x, y);
    }
  }
  return d;
}

// Stable LSD radix sort of (key, value) pairs by 32-bit key (the high half):
// 16-bit digits for large inputs, 8-bit ones for small (cheaper counts).
void radix_sort(std::vector<std::uint64_t>& items, std::vector<std::uint64_t>& tmp) {
  tmp.resize(items.size());
  const int bits = items.size() >= (1u << 17) ? 16 : 8;
  const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
  std::vector<std::size_t> count((std::size_t{1} << bits) + 1);
  for (int shift = 32; shift < 64; shift += bits) {
    std::fill(count.begin(), count.end(), 0);
    for (const std::uint64_t it : items) ++count[((it >> shift) & mask) + 1];
    for (std::size_t i = 1; i < count.size(); ++i) count[i] += count[i - 1];
    for (const std::uint64_t it : items) tmp[count[(it >> shift) & mask]++] = it;
    items.swap(tmp);
  }
}

}  // namespace

std::vector<InsertResult> Cdt::insert_batch(std::span<const double> uv) {
  TW_CHECK(uv.size() % 2 == 0, "cdt2 insert_batch: odd number of coordinates");
  const std::size_t n = uv.size() / 2;
  std::vector<InsertResult> results(n, InsertResult{InsertStatus::nan, NO_VERTEX});
  std::size_t i = 0;
  // Until the first face exists, one by one (rarely more than three points).
  for (; i < n && !two_d_; ++i) results[i] = insert(uv[2 * i], uv[2 * i + 1]);
  if (i == n) return results;

  // First pass (sequential over the input): refusals and the bounding box.
  std::vector<std::uint64_t> items;
  items.reserve(n - i);
  double lo_u = INFINITY, lo_v = INFINITY, hi_u = -INFINITY, hi_v = -INFINITY;
  for (std::size_t j = i; j < n; ++j) {
    const double u = uv[2 * j], v = uv[2 * j + 1];
    const InsertStatus st = check_point(u, v);
    if (st != InsertStatus::inserted) {
      results[j] = {st, NO_VERTEX};
      continue;
    }
    items.push_back(j);
    lo_u = std::min(lo_u, u);
    hi_u = std::max(hi_u, u);
    lo_v = std::min(lo_v, v);
    hi_v = std::max(hi_v, v);
  }
  const std::size_t m = items.size();
  if (m == 0) return results;
  const std::size_t base = vertex_count();
  TW_CHECK(m <= 0xFFFFFFFEu - base, "cdt2: more than 2^32 vertices");
  reserve(base + m);

  // Biased randomized insertion order: each point draws a round from a
  // geometric distribution (half of them in the last round, a quarter in the
  // one before, ...; about 512 in the first), and within a round the points
  // follow the Hilbert curve. Sort key: round in the top 5 bits, Hilbert
  // index below.
  int rounds = 0;
  while (rounds < 24 && (m >> rounds) > 512) ++rounds;
  const double su = hi_u > lo_u ? 65535.0 / (hi_u - lo_u) : 0.0;
  const double sv = hi_v > lo_v ? 65535.0 / (hi_v - lo_v) : 0.0;
  auto cell = [](double t) {
    if (!(t > 0)) return std::uint32_t{0};
    if (t >= 65535.0) return std::uint32_t{65535};
    return static_cast<std::uint32_t>(t);
  };
  for (std::uint64_t& it : items) {
    const std::size_t j = it;
    const std::uint32_t h =
        hilbert_index(cell((uv[2 * j] - lo_u) * su), cell((uv[2 * j + 1] - lo_v) * sv));
    std::uint64_t z = j * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 29)) * 0xBF58476D1CE4E5B9ull;
    z ^= z >> 32;
    const int level = std::min(static_cast<int>(std::countr_zero(z | (1ull << 40))), rounds);
    const std::uint32_t round = static_cast<std::uint32_t>(rounds - level);
    const std::uint32_t key = (round << 27) | (h >> 5);
    it = (static_cast<std::uint64_t>(key) << 32) | j;
  }
  std::vector<std::uint64_t> tmp;
  radix_sort(items, tmp);
  // Gather the coordinates in insertion order so the insertion loop streams.
  std::vector<double> ordered(2 * m);
  for (std::size_t k = 0; k < m; ++k) {
    const std::size_t j = static_cast<std::uint32_t>(items[k]);
    ordered[2 * k] = uv[2 * j];
    ordered[2 * k + 1] = uv[2 * j + 1];
  }
  for (std::size_t k = 0; k < m; ++k) {
    const std::size_t j = static_cast<std::uint32_t>(items[k]);
    results[j] = insert(ordered[2 * k], ordered[2 * k + 1]);
  }

  // Renumber the new vertices by the first input point that names them.
  const std::size_t added = vertex_count() - base;
  if (added == 0) return results;
  std::vector<VertexHandle> perm(added, NO_VERTEX);
  VertexHandle next = static_cast<VertexHandle>(base);
  for (std::size_t j = i; j < n; ++j) {
    InsertResult& res = results[j];
    if (!res.ok() || res.handle < base) continue;
    VertexHandle& to = perm[res.handle - base];
    if (to == NO_VERTEX) {
      to = next++;
      res = {InsertStatus::inserted, to};
    } else {
      res = {InsertStatus::duplicate, to};
    }
  }
  TW_CHECK(next == vertex_count(), "cdt2 insert_batch: renumbering lost a vertex");
  std::vector<double> xy(2 * added);
  std::vector<std::uint32_t> vc(added);
  for (std::size_t h = 0; h < added; ++h) {
    const std::size_t to = perm[h] - base;
    xy[2 * to] = xy_[2 * (base + h)];
    xy[2 * to + 1] = xy_[2 * (base + h) + 1];
    vc[to] = vcorner_[base + h];
  }
  std::copy(xy.begin(), xy.end(), xy_.begin() + 2 * static_cast<std::ptrdiff_t>(base));
  std::copy(vc.begin(), vc.end(), vcorner_.begin() + static_cast<std::ptrdiff_t>(base));
  for (Tri& r : tris_) {
    for (VertexHandle& v : r.v) {
      if (v >= base && v < GHOST_OR_DEAD) v = perm[v - base];
    }
  }
  if (last_ != NO_VERTEX && last_ >= base) last_ = perm[last_ - base];
  return results;
}

}  // namespace tarnwick::cdt2
