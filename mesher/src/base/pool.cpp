#include "base/pool.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

#include "base/knobs.hpp"

namespace tarnwick::pool {
namespace {

std::mutex g_mutex;
std::atomic<tbb::task_arena*> g_arena{nullptr};

tbb::task_arena& arena() {
  tbb::task_arena* a = g_arena.load(std::memory_order_acquire);
  if (a) return *a;
  std::lock_guard<std::mutex> lock(g_mutex);
  a = g_arena.load(std::memory_order_relaxed);
  if (!a) {
    a = new tbb::task_arena(static_cast<int>(default_size()));
    a->initialize();
    g_arena.store(a, std::memory_order_release);
  }
  return *a;
}

}  // namespace

std::size_t default_size() {
  std::uint64_t env = knobs::unsigned_or("KORV_NUM_THREADS", 0, 4096);
  if (env > 0) return static_cast<std::size_t>(env);
  unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : hw;
}

std::optional<std::string> init(std::size_t n) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_arena.load(std::memory_order_relaxed))
    return std::string("The global thread pool has already been initialized.");
  if (n == 0) n = default_size();
  if (n > 4096) n = 4096;
  auto* a = new tbb::task_arena(static_cast<int>(n));
  a->initialize();
  g_arena.store(a, std::memory_order_release);
  return std::nullopt;
}

bool initialized() { return g_arena.load(std::memory_order_acquire) != nullptr; }

std::size_t num_threads() { return static_cast<std::size_t>(arena().max_concurrency()); }

namespace detail {

void run_for(std::size_t n, std::size_t grain,
             const std::function<void(std::size_t, std::size_t)>& body) {
  // The failure reported is that of the lowest chunk that fails, whatever
  // the workers meet first, so that the same input always ends the same
  // way. Chunks are disjoint and a chunk's items run in order, so that is
  // the failure of the lowest failing item. A chunk past the lowest failure
  // so far cannot change the answer and is passed over; every chunk below
  // it still runs.
  std::atomic<std::size_t> failed_at{n};
  std::exception_ptr failure;
  std::mutex failure_mutex;
  arena().execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain), [&](const tbb::blocked_range<std::size_t>& r) {
      if (r.begin() > failed_at.load(std::memory_order_relaxed)) return;
      try {
        body(r.begin(), r.end());
      } catch (...) {
        std::lock_guard<std::mutex> lock(failure_mutex);
        if (r.begin() < failed_at.load(std::memory_order_relaxed)) {
          failed_at.store(r.begin(), std::memory_order_relaxed);
          failure = std::current_exception();
        }
      }
    });
  });
  if (failure) std::rethrow_exception(failure);
}

void run_join(const std::function<void()>& a, const std::function<void()>& b) {
  arena().execute([&] { tbb::parallel_invoke(a, b); });
}

struct GroupImpl {
  tbb::task_group group;
};

}  // namespace detail

TaskGroup::TaskGroup() : impl_(std::make_unique<detail::GroupImpl>()) { (void)arena(); }

TaskGroup::~TaskGroup() {
  try {
    wait();
  } catch (...) {
  }
}

void TaskGroup::run(std::function<void()> task) {
  arena().execute([&] { impl_->group.run(std::move(task)); });
}

void TaskGroup::wait() {
  arena().execute([&] { impl_->group.wait(); });
}

}  // namespace tarnwick::pool
