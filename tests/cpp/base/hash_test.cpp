#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "base/hash.hpp"

namespace {

using tw::OpenTable;

// Hashes that put every key into a handful of home slots at the very end of
// the table (in both home modes), so that runs are long and wrap around the
// end of the array: the cases backward-shift deletion gets wrong first.
std::uint64_t clustered(std::uint64_t k) { return ~std::uint64_t{0} ^ (k % 4); }
std::uint64_t mixed(std::uint64_t k) { return tw::mix64(k); }

template <bool kHigh>
struct KeyTraits {
  static constexpr bool home_from_high_bits = kHigh;
  std::uint64_t (*hash_fn)(std::uint64_t);
  static std::uint64_t empty() { return ~std::uint64_t{0}; }
  static bool is_empty(std::uint64_t s) { return s == ~std::uint64_t{0}; }
  std::uint64_t hash(std::uint64_t s) const { return hash_fn(s); }
};

// Slots that hold only a reference (position + 1) into a list of keys.
struct RefTraits {
  static constexpr bool journal = true;
  const std::vector<std::uint64_t>* keys;
  std::uint64_t (*hash_fn)(std::uint64_t);
  static std::size_t empty() { return 0; }
  static bool is_empty(std::size_t s) { return s == 0; }
  std::uint64_t hash(std::size_t s) const { return hash_fn((*keys)[s - 1]); }
};

// Random insertions, deletions and look-ups against std::set, checking
// after every step that the table holds exactly the reference's keys and
// never fills past half.
template <class Table, class Key, class Find, class Insert, class Erase>
void run_against_set(Table& table, std::uint32_t seed, std::uint64_t key_range, Key key_of, Find find,
                     Insert insert, Erase erase) {
  std::mt19937_64 rng(seed);
  std::set<std::uint64_t> ref;
  for (int step = 0; step < 4000; ++step) {
    const std::uint64_t k = key_of(rng() % key_range);
    const int op = static_cast<int>(rng() % 3);
    if (op == 0) {
      EXPECT_EQ(insert(k), ref.insert(k).second) << "insert " << k << " at step " << step;
    } else if (op == 1) {
      EXPECT_EQ(erase(k), ref.erase(k) == 1) << "erase " << k << " at step " << step;
    }
    ASSERT_EQ(table.size(), ref.size());
    ASSERT_LE(2 * table.size(), table.capacity());
    if (step % 97 != 0) continue;
    for (std::uint64_t j = 0; j < key_range; ++j) {
      ASSERT_EQ(find(key_of(j)), ref.count(key_of(j)) == 1) << "key " << key_of(j) << " at step " << step;
    }
  }
}

template <bool kHigh>
void keys_in_slots(std::uint64_t (*hash_fn)(std::uint64_t), std::uint32_t seed, std::uint64_t key_range) {
  OpenTable<std::uint64_t, KeyTraits<kHigh>> table(0, KeyTraits<kHigh>{hash_fn});
  auto eq = [](std::uint64_t k) { return [k](std::uint64_t s) { return s == k; }; };
  run_against_set(
      table, seed, key_range, [](std::uint64_t j) { return j * 7 + 3; },
      [&](std::uint64_t k) { return table.contains(hash_fn(k), eq(k)); },
      [&](std::uint64_t k) { return table.insert(hash_fn(k), eq(k), [k] { return k; }).second; },
      [&](std::uint64_t k) { return table.erase(hash_fn(k), eq(k)); });
}

}  // namespace

TEST(OpenTable, InsertEraseFindMatchASetWithEveryHashAndHomeMode) {
  struct Case {
    const char* name;
    bool high;
    std::uint64_t (*hash_fn)(std::uint64_t);
    std::uint64_t key_range;  // small: the table stays small and is churned
  };
  const Case cases[] = {
      {"mixed, low bits", false, mixed, 300},  {"mixed, high bits", true, mixed, 300},
      {"clustered, low bits", false, clustered, 40}, {"clustered, high bits", true, clustered, 40},
      {"mixed, few keys", false, mixed, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
      if (c.high)
        keys_in_slots<true>(c.hash_fn, seed, c.key_range);
      else
        keys_in_slots<false>(c.hash_fn, seed, c.key_range);
    }
  }
}

TEST(OpenTable, ReferenceSlotsAndClearByJournal) {
  for (auto hash_fn : {mixed, clustered}) {
    std::vector<std::uint64_t> keys;
    OpenTable<std::size_t, RefTraits> table(0, RefTraits{&keys, hash_fn});
    auto eq = [&keys](std::uint64_t k) { return [&keys, k](std::size_t s) { return keys[s - 1] == k; }; };
    auto insert = [&](std::uint64_t k) {
      const auto [pos, fresh] = table.insert(hash_fn(k), eq(k), [&] {
        keys.push_back(k);
        return keys.size();
      });
      EXPECT_EQ(keys[table[pos] - 1], k);
      return fresh;
    };
    auto find = [&](std::uint64_t k) { return table.contains(hash_fn(k), eq(k)); };
    auto erase = [&](std::uint64_t k) { return table.erase(hash_fn(k), eq(k)); };
    run_against_set(table, 11, 200, [](std::uint64_t j) { return j; }, find, insert, erase);
    // Cleared through the journal (positions written since the last clear
    // or growth), also after deletions moved slots around.
    table.clear();
    EXPECT_EQ(table.size(), 0u);
    for (std::uint64_t j = 0; j < 200; ++j) EXPECT_FALSE(find(j)) << j;
    table.for_each([](std::size_t) { ADD_FAILURE() << "a slot is left after clear"; });
    for (std::uint64_t j = 0; j < 500; ++j) EXPECT_TRUE(insert(j + 1000));
    for (std::uint64_t j = 0; j < 500; ++j) EXPECT_FALSE(insert(j + 1000));
    EXPECT_EQ(table.size(), 500u);
  }
}

TEST(OpenTable, MemoryComesWithTheFirstKeyAndGrowsByDoubling) {
  OpenTable<std::uint64_t, KeyTraits<false>> table(0, KeyTraits<false>{mixed});
  auto eq = [](std::uint64_t k) { return [k](std::uint64_t s) { return s == k; }; };
  EXPECT_EQ(table.capacity(), 0u);
  EXPECT_FALSE(table.contains(mixed(5), eq(5)));
  EXPECT_FALSE(table.erase(mixed(5), eq(5)));
  std::vector<std::size_t> capacities;
  for (std::uint64_t k = 0; k < 100; ++k) {
    table.insert(mixed(k), eq(k), [k] { return k; });
    if (capacities.empty() || capacities.back() != table.capacity()) capacities.push_back(table.capacity());
  }
  EXPECT_EQ(capacities, (std::vector<std::size_t>{16, 32, 64, 128, 256}));
  // Sized for what is expected: no growth up to that many keys.
  OpenTable<std::uint64_t, KeyTraits<false>> sized(100, KeyTraits<false>{mixed});
  EXPECT_EQ(sized.capacity(), 256u);
  for (std::uint64_t k = 0; k < 100; ++k) sized.insert_new(mixed(k), k);
  EXPECT_EQ(sized.capacity(), 256u);
  EXPECT_TRUE(sized.full() == (2 * 101 > 256));
  // Rebuilt from the owner's own list of keys: the old slots are dropped.
  sized.rebuild_from(300, [](auto&& put) {
    for (std::uint64_t k = 50; k < 300; ++k) put(mixed(k), k);
  });
  EXPECT_EQ(sized.size(), 250u);
  EXPECT_EQ(sized.capacity(), 1024u);
  for (std::uint64_t k = 0; k < 300; ++k) EXPECT_EQ(sized.contains(mixed(k), eq(k)), k >= 50) << k;
}

TEST(OpenTable, FlatKeySetHoldsIdArrays) {
  tw::FlatKeySet<3> set(4);
  const std::array<std::size_t, 3> in[] = {{0, 1, 2}, {2, 1, 0}, {0, 0, 0}, {7, 8, 9}, {1, 2, 3}, {5, 5, 5}};
  for (const auto& k : in) set.insert(k);  // more than expected: it grows
  for (const auto& k : in) EXPECT_TRUE(set.contains(k));
  EXPECT_FALSE(set.contains({0, 1, 3}));
  EXPECT_FALSE(set.contains({2, 0, 1}));
}
