#pragma once

// Stable least-significant-digit radix sort by a 64-bit key, for long lists
// whose order must not depend on the sort (equal keys keep their order).

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tarnwick {

// Sorts v stably by key(record), 11 bits a pass; `buf` is scratch of any
// size. The counts of every digit are taken in one sweep, and a digit that
// every key shares moves nothing and is skipped.
template <class Rec, class Key>
void radix_sort_stable(std::vector<Rec>& v, std::vector<Rec>& buf, Key&& key) {
  constexpr unsigned kDigitBits = 11;
  constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
  constexpr unsigned kDigits = (64 + kDigitBits - 1) / kDigitBits;
  const std::size_t n = v.size();
  if (n == 0) return;
  auto digit = [&](const Rec& r, unsigned d) {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(key(r)) >> (d * kDigitBits)) & (kBuckets - 1));
  };
  std::vector<std::size_t> count(kDigits * kBuckets, 0);
  for (const Rec& r : v)
    for (unsigned d = 0; d < kDigits; ++d) ++count[d * kBuckets + digit(r, d)];
  buf.resize(n);
  for (unsigned d = 0; d < kDigits; ++d) {
    std::size_t* c = count.data() + d * kBuckets;
    if (c[digit(v[0], d)] == n) continue;
    std::size_t sum = 0;
    for (std::size_t k = 0; k < kBuckets; ++k) sum += std::exchange(c[k], sum);
    for (const Rec& r : v) buf[c[digit(r, d)]++] = r;
    v.swap(buf);
  }
}

}  // namespace tarnwick
