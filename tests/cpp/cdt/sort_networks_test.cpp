#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>

#include "cdt/sides.hpp"

namespace {

namespace sides = tarnwick::cdt::sides;

// A compare-exchange network sorts every input when it sorts every input of
// zeros and ones; random inputs with repeats check the values travel whole.
template <std::size_t N, class Sort>
void check_network(Sort sort) {
  for (unsigned bits = 0; bits < (1u << N); ++bits) {
    std::uint32_t w[N];
    for (std::size_t i = 0; i < N; ++i) w[i] = (bits >> i) & 1u;
    std::uint32_t want[N];
    std::copy(w, w + N, want);
    std::sort(want, want + N);
    sort(w);
    EXPECT_TRUE(std::equal(w, w + N, want)) << "zero-one input " << bits;
  }
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::uint32_t w[N];
    for (auto& x : w) x = rng() % 5 == 0 ? 0xFFFFFFFFu : rng() % 9;
    std::uint32_t want[N];
    std::copy(w, w + N, want);
    std::sort(want, want + N);
    sort(w);
    ASSERT_TRUE(std::equal(w, w + N, want)) << "round " << round;
  }
}

TEST(SortNetworks, SixAndEightSortEveryInput) {
  check_network<6>([](std::uint32_t (&w)[6]) { sides::sort6(w); });
  check_network<8>([](std::uint32_t (&w)[8]) { sides::sort8(w); });
}

}  // namespace
