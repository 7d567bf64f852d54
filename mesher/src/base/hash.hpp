// Hash maps and sets with one fixed, platform-independent hash, so that
// iteration order is the same on every run. One place to swap the container.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tarnwick {

inline std::uint64_t mix64(std::uint64_t x) {
  // splitmix64 finalizer
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

struct Hash {
  template <class T>
    requires std::is_integral_v<T> || std::is_enum_v<T>
  std::size_t operator()(T x) const noexcept {
    return static_cast<std::size_t>(mix64(static_cast<std::uint64_t>(x)));
  }
  template <class A, class B>
  std::size_t operator()(const std::pair<A, B>& p) const noexcept {
    std::uint64_t h = mix64(static_cast<std::uint64_t>((*this)(p.first)));
    return static_cast<std::size_t>(mix64(h ^ static_cast<std::uint64_t>((*this)(p.second))));
  }
  template <class T, std::size_t N>
  std::size_t operator()(const std::array<T, N>& a) const noexcept {
    std::uint64_t h = 0x243f6a8885a308d3ull;
    for (const T& x : a) h = mix64(h ^ static_cast<std::uint64_t>((*this)(x)));
    return static_cast<std::size_t>(h);
  }
};

template <class K, class V>
using HashMap = std::unordered_map<K, V, Hash>;
template <class K>
using HashSet = std::unordered_set<K, Hash>;

// A set of fixed-length id arrays in one open-addressing table (linear
// probing), sized once for the number of keys it will hold, for hot
// membership tests where a node per key would cost too much. Reading it from
// many threads at once is safe. The ids must not be the largest size_t (an
// array of those marks an empty entry).
template <std::size_t N>
class FlatKeySet {
 public:
  using Key = std::array<std::size_t, N>;
  static constexpr std::size_t EMPTY = static_cast<std::size_t>(-1);

  explicit FlatKeySet(std::size_t expected) {
    std::size_t cap = 16;
    while (cap / 2 < expected) cap *= 2;
    mask_ = cap - 1;
    Key empty;
    empty.fill(EMPTY);
    table_.assign(cap, empty);
  }

  void insert(const Key& k) {
    std::size_t h = home(k);
    while (!same(table_[h], k)) {
      if (table_[h][0] == EMPTY) {
        table_[h] = k;
        return;
      }
      h = (h + 1) & mask_;
    }
  }

  bool contains(const Key& k) const {
    for (std::size_t h = home(k);; h = (h + 1) & mask_) {
      if (same(table_[h], k)) return true;
      if (table_[h][0] == EMPTY) return false;
    }
  }

 private:
  // Element by element: the compiler would otherwise call memcmp for each probe.
  static bool same(const Key& x, const Key& y) {
    bool eq = true;
    for (std::size_t i = 0; i < N; ++i) eq &= x[i] == y[i];
    return eq;
  }

  std::size_t home(const Key& k) const {
    std::uint64_t h = 0x243f6a8885a308d3ull;
    for (std::size_t x : k) h = (h ^ static_cast<std::uint64_t>(x)) * 0x9e3779b97f4a7c15ull;
    return static_cast<std::size_t>(mix64(h)) & mask_;
  }

  std::vector<Key> table_;
  std::size_t mask_ = 0;
};

}  // namespace tarnwick

namespace tw = tarnwick;
