#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "base/pool.hpp"

namespace pool = tw::pool;

TEST(Pool, MapAndFilterKeepInputOrder) {
  auto sq = pool::parallel_map(10000, [](std::size_t i) { return i * i; });
  ASSERT_EQ(sq.size(), 10000u);
  for (std::size_t i = 0; i < sq.size(); ++i) ASSERT_EQ(sq[i], i * i);
  auto odd = pool::parallel_filter(1001, [](std::size_t i) { return i % 2 == 1; });
  ASSERT_EQ(odd.size(), 500u);
  for (std::size_t k = 0; k < odd.size(); ++k) ASSERT_EQ(odd[k], 2 * k + 1);
  EXPECT_TRUE(pool::parallel_map(0, [](std::size_t i) { return i; }).empty());
}

TEST(Pool, ExceptionReachesCallerAndPoolStaysUsable) {
  EXPECT_THROW(pool::parallel_for(1000,
                                  [](std::size_t i) {
                                    if (i == 517) throw std::runtime_error("task failed");
                                  }),
               std::runtime_error);
  std::atomic<std::size_t> sum{0};
  pool::parallel_for(100, [&](std::size_t i) { sum += i; });
  EXPECT_EQ(sum.load(), 4950u);
}

TEST(Pool, TheLowestFailingIndexIsReportedWhateverFailsFirst) {
  // Every index from 300 on fails, the early ones slowly, so that the
  // workers meet later failures first.
  for (int round = 0; round < 20; ++round) {
    std::atomic<std::size_t> below{0};
    try {
      pool::parallel_for(5000, [&](std::size_t i) {
        if (i < 300) {
          volatile double x = 0;
          for (int k = 0; k < 20000; ++k) x = x + 1.0;
          ++below;
          return;
        }
        if (i < 310) {
          volatile double x = 0;
          for (int k = 0; k < 200000; ++k) x = x + 1.0;
        }
        throw std::runtime_error("index " + std::to_string(i));
      });
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "index 300");
    }
    // Every index below the failure ran.
    EXPECT_EQ(below.load(), 300u);
  }
  // Maps likewise.
  try {
    (void)pool::parallel_map(100000, [](std::size_t i) -> int {
      if (i % 7 == 3) throw std::out_of_range(std::to_string(i));
      return 0;
    });
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "3");
  }
}

TEST(Pool, JoinAndNestedSpawnInTaskGroup) {
  int a = 0, b = 0;
  pool::join([&] { a = 1; }, [&] { b = 2; });
  EXPECT_EQ(a + b, 3);

  std::atomic<int> count{0};
  pool::TaskGroup group;
  // Each task spawns two children until depth 6: 2^7 - 1 tasks in all.
  std::function<void(int)> spawn = [&](int depth) {
    ++count;
    if (depth < 6) {
      group.run([&, depth] { spawn(depth + 1); });
      group.run([&, depth] { spawn(depth + 1); });
    }
  };
  group.run([&] { spawn(0); });
  group.wait();
  EXPECT_EQ(count.load(), 127);

  pool::TaskGroup failing;
  failing.run([] { throw std::logic_error("inner"); });
  EXPECT_THROW(failing.wait(), std::logic_error);
}

TEST(Pool, SecondCreationIsRefused) {
  EXPECT_GE(pool::num_threads(), 1u);  // builds the pool lazily if needed
  auto err = pool::init(2);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err, "The global thread pool has already been initialized.");
}
