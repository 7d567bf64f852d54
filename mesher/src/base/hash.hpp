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

}  // namespace tarnwick

namespace tw = tarnwick;
