#include "cdt/score_queue.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace {

struct TestItem {
  std::uint64_t score_bits, id;
  std::uint64_t key() const { return id; }
};

// Items come out best first (highest score, then highest key), with stale
// ones dropped wherever the queue meets them: checked against an ordered set
// of the live items over a long run of the kind refinement makes (each step
// takes the best out and adds a few lower scores, now and then a higher one
// or an exact tie, and items go stale at random), long enough for buckets
// to span many blocks and for scores to spread over every digit level.
TEST(ScoreQueue, BestFirstWithStaleItemsDropped) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  tarnwick::cdt::ScoreQueue<TestItem> queue;
  std::set<std::pair<std::uint64_t, std::uint64_t>> live;  // (score bits, id)
  std::vector<std::uint64_t> bits_of;
  std::vector<char> stale;
  auto add = [&](double score) {
    const std::uint64_t id = bits_of.size();
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(score);
    bits_of.push_back(bits);
    stale.push_back(0);
    queue.put({bits, id});
    live.insert({bits, id});
  };
  for (int i = 0; i < 5000; ++i) add(1e6 * unit(rng) + 1e-3);
  auto is_stale = [&](const TestItem& x) { return stale[x.id] != 0; };
  std::size_t taken = 0;
  for (;;) {
    const TestItem* top = queue.top_or_null(is_stale);
    if (top == nullptr) break;
    if (is_stale(*top)) {
      queue.pop();
      continue;
    }
    ASSERT_FALSE(live.empty());
    ASSERT_EQ(std::make_pair(top->score_bits, top->id), *live.rbegin());
    const double score = std::bit_cast<double>(top->score_bits);
    live.erase(std::prev(live.end()));
    queue.pop();
    ++taken;
    if (bits_of.size() < 200000) {
      for (int k = 0; k < 3; ++k) {
        const double u = unit(rng);
        if (u < 0.05) add(score * (1.0 + unit(rng)));          // above the last taken out
        else if (u < 0.15) add(score);                          // a tie on the score
        else if (u < 0.25) add(std::nextafter(score, 0.0));     // just below
        else add(score * (0.2 + 0.8 * unit(rng)) + 1e-300);     // lower
      }
    }
    if (unit(rng) < 0.4) {
      const std::uint64_t id = static_cast<std::uint64_t>(unit(rng) * static_cast<double>(bits_of.size()));
      if (id < bits_of.size() && !stale[id]) {
        stale[id] = 1;
        live.erase({bits_of[id], id});
      }
    }
  }
  EXPECT_TRUE(live.empty());
  EXPECT_TRUE(queue.empty());
  EXPECT_GT(taken, 100000u);
}

}  // namespace
