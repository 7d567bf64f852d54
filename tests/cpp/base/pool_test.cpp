#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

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
