#include "cdt/sides.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {

using tarnwick::cdt::types::Triangle;
namespace sides = tarnwick::cdt::sides;

// Dealing as plainly as it reads: each triangle's corners sorted, its sides
// (s0, s1) and (s0, s2) appended to bucket s0 and (s1, s2) to bucket s1, in
// triangle order; entries as deal_sides' word makes them.
std::vector<std::vector<std::uint64_t>> dealt_plainly(const std::vector<Triangle>& tris, std::size_t nv) {
  std::vector<std::vector<std::uint64_t>> bucket(nv);
  const auto word = [](std::size_t end, std::size_t opposite, std::size_t t) {
    return (static_cast<std::uint64_t>(end) << 40) | (static_cast<std::uint64_t>(opposite) << 20) | t;
  };
  for (std::size_t i = 0; i < tris.size(); ++i) {
    std::array<std::size_t, 3> s = tris[i];
    std::sort(s.begin(), s.end());
    bucket[s[0]].push_back(word(s[1], s[2], i));
    bucket[s[0]].push_back(word(s[2], s[1], i));
    bucket[s[1]].push_back(word(s[2], s[0], i));
  }
  return bucket;
}

// deal_sides (its bucket counts taken without sorting the corners) gives
// the plain dealing: on triangles with repeated corners in every position,
// and on soups over few vertices, where most triangles share corners and
// every corner order comes up.
TEST(DealSides, AsPlainlyWithRepeatedCornersAndEveryOrder) {
  std::vector<std::vector<Triangle>> lists{
      {{0, 0, 1}, {0, 1, 0}, {1, 0, 0}, {1, 1, 0}, {1, 0, 1}, {0, 1, 1}, {2, 2, 2}},
      {{3, 1, 2}, {3, 2, 1}, {1, 3, 2}, {2, 3, 1}, {1, 2, 3}, {2, 1, 3}},
      {{4, 4, 0}, {0, 4, 4}, {4, 0, 4}, {0, 0, 0}, {4, 4, 4}},
  };
  std::mt19937_64 rng(5);
  for (std::size_t nv : {2u, 3u, 6u, 50u}) {
    std::uniform_int_distribution<std::size_t> pick(0, nv - 1);
    std::vector<Triangle> soup;
    for (int t = 0; t < 500; ++t) soup.push_back({pick(rng), pick(rng), pick(rng)});
    lists.push_back(soup);
  }
  for (std::size_t k = 0; k < lists.size(); ++k) {
    const auto& tris = lists[k];
    std::size_t nv = 0;
    for (const Triangle& t : tris) nv = std::max({nv, t[0] + 1, t[1] + 1, t[2] + 1});
    std::vector<std::uint32_t> end;
    std::vector<std::uint64_t> entry;
    sides::deal_sides(tris, nv, end, entry, [](std::size_t e, std::size_t o, std::size_t t) {
      return (static_cast<std::uint64_t>(e) << 40) | (static_cast<std::uint64_t>(o) << 20) | t;
    });
    const auto plain = dealt_plainly(tris, nv);
    ASSERT_EQ(end.size(), nv + 1) << "list " << k;
    ASSERT_EQ(entry.size(), 3 * tris.size()) << "list " << k;
    std::size_t lo = 0;
    for (std::size_t v = 0; v < nv; ++v) {
      const std::vector<std::uint64_t> got(entry.begin() + static_cast<std::ptrdiff_t>(lo),
                                           entry.begin() + static_cast<std::ptrdiff_t>(end[v]));
      EXPECT_EQ(got, plain[v]) << "list " << k << ", bucket " << v;
      lo = end[v];
    }
  }
}

// sorted_corners on every corner order, ties and indices near the top of
// the range (the middle corner comes from a sum that wraps around).
TEST(SortedCorners, EveryOrderAndTie) {
  const std::size_t top = std::numeric_limits<std::size_t>::max();
  for (const std::array<std::size_t, 3>& s : std::vector<std::array<std::size_t, 3>>{
           {1, 2, 3}, {0, 0, 1}, {0, 1, 1}, {5, 5, 5}, {0, top - 1, top}, {top, top, top}, {7, top, top}}) {
    std::array<std::size_t, 3> t = s;
    do {
      EXPECT_EQ(sides::sorted_corners(Triangle{t[0], t[1], t[2]}), s);
    } while (std::next_permutation(t.begin(), t.end()));
  }
}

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
