// The process-wide work-stealing worker pool (oneTBB underneath). It is built
// once: explicitly by `init(n)` or lazily, with the default size, by the first
// parallel operation. All parallel work of the core goes through here.
//
// The pool survives fork(): a fork waits until no parallel operation is in
// flight, and parent and child go on with pools of the same size (the child
// with fresh threads). A child forked from inside parallel work runs its own
// parallel work on its calling thread.
//
// Every operation is deterministic in its results: maps and filters write
// into pre-sized outputs, so results are in input order at any thread count.
// An exception thrown by a task is rethrown in the caller after the join and
// leaves the pool usable. For the loops and maps it is the exception of the
// lowest index that throws, at any thread count and timing.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace tarnwick::pool {

// Builds the pool with n threads (0 = default size: the KORV_NUM_THREADS
// environment knob when it is a positive integer, else the logical processor
// count) and returns once every one of them has started. Returns the error
// text when the pool already exists; throws std::runtime_error carrying the
// system's reason when the threads cannot be started (the pool is then not
// built).
std::optional<std::string> init(std::size_t n);

// True once the pool exists.
bool initialized();

// The pool's thread count (builds the pool with the default size if needed).
std::size_t num_threads();

// The default size `init(0)` would pick.
std::size_t default_size();

namespace detail {
void run_for(std::size_t n, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& body);
void run_join(const std::function<void()>& a, const std::function<void()>& b);
struct GroupImpl;
}  // namespace detail

// f(begin, end) over consecutive chunks of [0, n) of about `grain` items.
template <class F>
void parallel_for_chunks(std::size_t n, std::size_t grain, F&& f) {
  if (n == 0) {
    // A parallel operation over no items is still a use of the pool: it
    // builds the pool with the default size like any other first use, so
    // that a later `init` is refused whatever the size of the earlier work.
    (void)num_threads();
    return;
  }
  detail::run_for(n, grain == 0 ? 1 : grain, [&](std::size_t b, std::size_t e) { f(b, e); });
}

// f(i) for every i in [0, n).
template <class F>
void parallel_for(std::size_t n, F&& f) {
  parallel_for_chunks(n, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) f(i);
  });
}

// out[i] = f(i), in input order.
template <class F>
auto parallel_map(std::size_t n, F&& f) -> std::vector<std::invoke_result_t<F&, std::size_t>> {
  using R = std::invoke_result_t<F&, std::size_t>;
  if constexpr (std::is_default_constructible_v<R>) {
    std::vector<R> out(n);
    parallel_for(n, [&](std::size_t i) { out[i] = f(i); });
    return out;
  } else {
    std::vector<std::optional<R>> tmp(n);
    parallel_for(n, [&](std::size_t i) { tmp[i].emplace(f(i)); });
    std::vector<R> out;
    out.reserve(n);
    for (auto& x : tmp) out.push_back(std::move(*x));
    return out;
  }
}

// The indices i in [0, n) with pred(i) true, in ascending order.
template <class F>
std::vector<std::size_t> parallel_filter(std::size_t n, F&& pred) {
  std::vector<unsigned char> keep(n, 0);
  parallel_for(n, [&](std::size_t i) { keep[i] = pred(i) ? 1 : 0; });
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < n; ++i)
    if (keep[i]) out.push_back(i);
  return out;
}

// Runs a and b, possibly in parallel, and returns when both have finished.
template <class A, class B>
void join(A&& a, B&& b) {
  detail::run_join([&] { a(); }, [&] { b(); });
}

// A scoped group of tasks. Tasks may spawn more tasks into the same group
// from inside running tasks; wait() returns when every task has finished and
// rethrows the first exception a task threw. The destructor waits too.
// Tasks run from outside the pool start when wait() is called.
class TaskGroup {
 public:
  TaskGroup();
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  void run(std::function<void()> task);
  void wait();

 private:
  std::unique_ptr<detail::GroupImpl> impl_;
};

}  // namespace tarnwick::pool

namespace tw = tarnwick;
