#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

namespace {

// Parallel work of every kind the pool offers; true when all of it gave the
// right result.
bool pool_works() {
  auto sq = pool::parallel_map(20000, [](std::size_t i) { return i * i; });
  bool ok = sq.size() == 20000;
  for (std::size_t i = 0; ok && i < sq.size(); ++i) ok = sq[i] == i * i;
  int a = 0, b = 0;
  pool::join([&] { a = 1; }, [&] { b = 2; });
  std::atomic<int> count{0};
  {
    pool::TaskGroup group;
    std::function<void(int)> spawn = [&](int depth) {
      ++count;
      if (depth < 5) {
        group.run([&, depth] { spawn(depth + 1); });
        group.run([&, depth] { spawn(depth + 1); });
      }
    };
    group.run([&] { spawn(0); });
    group.wait();
  }
  try {
    pool::parallel_for(1000, [](std::size_t i) {
      if (i >= 700) throw std::out_of_range(std::to_string(i));
    });
    ok = false;
  } catch (const std::out_of_range& e) {
    ok = ok && std::string(e.what()) == "700";
  }
  return ok && a + b == 3 && count.load() == 63;
}

// The number of distinct threads that ran 200 items of about a millisecond.
std::size_t threads_used() {
  std::mutex m;
  std::vector<std::thread::id> ids;
  pool::parallel_for(200, [&](std::size_t) {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1)) {
    }
    std::lock_guard<std::mutex> lock(m);
    if (std::find(ids.begin(), ids.end(), std::this_thread::get_id()) == ids.end())
      ids.push_back(std::this_thread::get_id());
  });
  return ids.size();
}

// Forks a child that runs pool_works() and exits with its verdict (when
// `parallel`, also whether its pool runs work on more than one thread);
// returns the child's exit code, or -1 when it did not end within the time
// limit (the child is killed then).
int fork_and_check(std::size_t parent_threads, bool parallel) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (!pool_works() || pool::num_threads() != parent_threads) _exit(3);
    _exit(parallel && parent_threads > 1 && threads_used() < 2 ? 4 : 0);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST(Pool, ForkWhileAnotherThreadRunsParallelWork) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's allocator takes no lock around fork() in this
  // toolchain: a child forked while the busy thread below is inside malloc
  // inherits its lock held and hangs in its own first allocation (seen: the
  // child waiting in the sanitizer's size-class allocator). The plain build
  // runs this test; the fork from inside pool work below runs here too.
  GTEST_SKIP() << "the sanitizer's allocator is not fork-safe with other threads allocating";
#endif
  const std::size_t threads = pool::num_threads();
  std::atomic<bool> stop{false};
  std::atomic<bool> busy_ok{true};
  std::thread busy([&] {
    while (!stop.load()) busy_ok = busy_ok && pool_works();
  });
  std::vector<int> codes;
  for (int k = 0; k < 4; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + 2 * k));
    // A fresh pool in the child: its parallel work runs on several threads.
    codes.push_back(fork_and_check(threads, true));
  }
  stop = true;
  busy.join();
  EXPECT_EQ(codes, std::vector<int>(4, 0));
  EXPECT_TRUE(busy_ok.load());
  EXPECT_TRUE(pool_works());  // the parent's pool after the forks
}

TEST(Pool, ForkFromInsidePoolWorkLeavesAWorkingChild) {
  // The pool cannot wait for work of the forking thread itself; the child
  // then runs its parallel work on its one thread, with the same results.
  const std::size_t threads = pool::num_threads();
  std::atomic<int> code{-2};
  pool::parallel_for(4, [&](std::size_t i) {
    if (i == 2) code = fork_and_check(threads, false);
  });
  EXPECT_EQ(code.load(), 0);
  pool::TaskGroup group;
  group.run([&] { code = fork_and_check(threads, false); });
  group.wait();
  EXPECT_EQ(code.load(), 0);
  EXPECT_TRUE(pool_works());
}
