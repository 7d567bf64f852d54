#include "base/pool.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/knobs.hpp"

// How the pool stays usable across fork().
//
// oneTBB keeps process-wide scheduler state (its worker threads and their
// bookkeeping) that a forked child inherits without the threads: a child
// forked while that state is live can hang in its next parallel call or even
// at exit. The scheduler can only be stopped (tbb::finalize, which joins the
// workers) when no thread other than the caller holds a reference to it, and
// every thread that ever entered an arena holds one until it exits.
//
// So the threads of the process never enter the scheduler themselves: an
// outermost parallel operation is handed to a "door" thread owned by the pool,
// which enters the arena, runs the operation with the workers and hands back
// the result or the exception; the caller waits. Work that starts inside the
// pool (nested loops, tasks spawning tasks) runs directly. Before a fork, the
// pool waits until no outermost operation is in flight, stops its door
// threads, drops its arena and stops the scheduler; parent and child then build
// a fresh arena, with the same thread count, on their next parallel call.
//
// When the scheduler cannot be stopped (the fork comes from inside pool work,
// or another library in the process holds the scheduler), the child never
// touches oneTBB again and runs every parallel operation on its calling
// thread: same results, as every operation is deterministic at any thread
// count.

namespace tarnwick::pool {
namespace {

// ---- per-thread marks --------------------------------------------------------

// The thread runs pool work: a door thread, or a worker inside a task of ours.
// Parallel operations started here run directly in the arena.
thread_local bool t_inside = false;
// Outermost operations (and task groups) the thread has in flight.
thread_local int t_outer = 0;

struct InsideScope {
  bool was = t_inside;
  InsideScope() { t_inside = true; }
  ~InsideScope() { t_inside = was; }
  InsideScope(const InsideScope&) = delete;
  InsideScope& operator=(const InsideScope&) = delete;
};

// ---- process-wide state (guarded by g_mutex) -----------------------------------

std::mutex g_mutex;
// Signalled when the last operation in flight ends and when a fork is over.
// Heap-allocated so that a forked child can start with a fresh one: waiters
// of the parent do not exist there.
std::condition_variable* g_changed = new std::condition_variable;
std::atomic<std::size_t> g_size{0};           // thread count; 0 until the pool is built
tbb::task_arena* g_arena = nullptr;           // built on demand, dropped before a fork
tbb::global_control* g_parallelism = nullptr;  // oneTBB's worker limit, set to the pool size
std::size_t g_in_flight = 0;                  // outermost operations and task groups
bool g_forking = false;
bool g_scheduler_stopped = false;             // by the last fork's preparation
std::atomic<bool> g_serial{false};            // a child that must not touch oneTBB
bool g_fork_handlers = false;

// ---- door threads --------------------------------------------------------------

struct Job {
  tbb::task_arena* arena;
  const std::function<void()>* work;
  std::exception_ptr failure;
  bool done = false;
};

struct Doors {
  std::mutex m;
  std::condition_variable work, done;
  std::deque<Job*> queue;
  std::size_t idle = 0;
  bool closing = false;
  std::vector<std::thread> threads;
};

Doors* g_doors = new Doors;  // never destroyed: its threads may outlive static destruction

void door_loop(Doors& d) {
  t_inside = true;
  std::unique_lock<std::mutex> lock(d.m);
  for (;;) {
    ++d.idle;
    d.work.wait(lock, [&] { return d.closing || !d.queue.empty(); });
    --d.idle;
    if (d.queue.empty()) return;  // closing
    Job* job = d.queue.front();
    d.queue.pop_front();
    lock.unlock();
    try {
      job->arena->execute(*job->work);
    } catch (...) {
      job->failure = std::current_exception();
    }
    lock.lock();
    job->done = true;
    d.done.notify_all();
  }
}

// Runs `work` in `arena` on a door thread and waits for it; rethrows what it threw.
void hand_over(tbb::task_arena* arena, const std::function<void()>& work) {
  Job job{arena, &work, nullptr, false};
  Doors& d = *g_doors;
  {
    std::unique_lock<std::mutex> lock(d.m);
    d.queue.push_back(&job);
    if (d.queue.size() > d.idle) {
      try {
        d.threads.emplace_back(door_loop, std::ref(d));
      } catch (...) {
        d.queue.erase(std::find(d.queue.begin(), d.queue.end(), &job));
        throw;
      }
    } else {
      d.work.notify_one();
    }
    d.done.wait(lock, [&] { return job.done; });
  }
  if (job.failure) std::rethrow_exception(job.failure);
}

// Stops and joins every door thread (none has a job).
void close_doors() {
  Doors& d = *g_doors;
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(d.m);
    d.closing = true;
    threads.swap(d.threads);
  }
  d.work.notify_all();
  for (std::thread& t : threads) t.join();
  std::lock_guard<std::mutex> lock(d.m);
  d.closing = false;
}

// ---- building ------------------------------------------------------------------

void before_fork();
void after_fork_in_parent();
void after_fork_in_child();

// Builds the arena for g_size threads (g_mutex held).
void build_arena() {
  const std::size_t n = g_size.load(std::memory_order_relaxed);
  // The scheduler's own limit is set to the pool's size, both ways. Above the
  // core count oneTBB would otherwise run no more workers than cores. Below
  // it, the limit is what bounds the worker threads oneTBB starts: its
  // thread server launches a new thread whenever the demand it counts
  // exceeds the threads it finds asleep, and that count can briefly run
  // ahead of one arena's slots (work ending while new work arrives), which
  // left a pool of 3 with 5 threads after a few thousand small calls.
  if (g_parallelism == nullptr)
    g_parallelism = new tbb::global_control(tbb::global_control::max_allowed_parallelism, n);
  // Not initialized here: initializing enters the scheduler from the calling
  // thread, which would then hold it until it exits. The first door thread
  // to run work initializes it.
  g_arena = new tbb::task_arena(static_cast<int>(n));
  if (!g_fork_handlers) {
    g_fork_handlers = true;
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
  }
}

// Builds the pool with n threads (g_mutex held, no pool yet).
void build(std::size_t n) {
  g_size.store(n, std::memory_order_release);
  build_arena();
}

// An outermost operation in flight: blocks while a fork is being prepared,
// builds the pool or its arena when needed, and is counted until it ends so
// that a fork waits for it.
class Outer {
 public:
  Outer() {
    std::unique_lock<std::mutex> lock(g_mutex);
    g_changed->wait(lock, [] { return !g_forking; });
    if (g_size.load(std::memory_order_relaxed) == 0) build(default_size());
    if (g_arena == nullptr) build_arena();
    arena_ = g_arena;
    ++g_in_flight;
    ++t_outer;
  }
  ~Outer() {
    std::lock_guard<std::mutex> lock(g_mutex);
    --t_outer;
    if (--g_in_flight == 0) g_changed->notify_all();
  }
  Outer(const Outer&) = delete;
  Outer& operator=(const Outer&) = delete;
  tbb::task_arena* arena() const { return arena_; }

 private:
  tbb::task_arena* arena_ = nullptr;
};

// Runs `work` (which uses oneTBB) inside the pool's arena: directly on a pool
// thread, else through a door thread.
void in_arena(const std::function<void()>& work) {
  if (t_inside) {
    work();
    return;
  }
  Outer outer;
  hand_over(outer.arena(), work);
}

bool serial() { return g_serial.load(std::memory_order_acquire); }

// ---- fork ------------------------------------------------------------------------

void before_fork() {
  g_mutex.lock();  // held across the fork; released by the after-fork handlers
  g_scheduler_stopped = false;
  if (serial()) return;  // cut off from oneTBB already, and so are its children
  if (g_arena != nullptr) {
    // Work of this very thread is in flight: it cannot be waited for.
    if (t_inside || t_outer > 0) return;
    g_forking = true;
    {
      std::unique_lock<std::mutex> lock(g_mutex, std::adopt_lock);
      g_changed->wait(lock, [] { return g_in_flight == 0; });
      lock.release();
    }
    close_doors();
    delete g_arena;
    g_arena = nullptr;
  }
  delete g_parallelism;
  g_parallelism = nullptr;
  // Joins the workers; refused while anything else in the process still
  // holds the scheduler.
  tbb::task_scheduler_handle handle{tbb::attach{}};
  g_scheduler_stopped = tbb::finalize(handle, std::nothrow);
}

void after_fork_in_parent() {
  g_forking = false;
  g_changed->notify_all();
  g_mutex.unlock();
}

void after_fork_in_child() {
  // Only the forking thread exists here: whatever other threads were waiting
  // for or counting is gone with them.
  g_changed = new std::condition_variable;
  g_forking = false;
  g_in_flight = 0;
  t_outer = 0;
  if (!g_scheduler_stopped) {
    g_serial.store(true, std::memory_order_release);
  } else {
    g_doors = new Doors;
  }
  g_mutex.unlock();
}

// ---- starting n threads ------------------------------------------------------------

std::string start_failure(std::size_t n, int err) {
  return "cannot start " + std::to_string(n) + " worker threads: " + std::strerror(err);
}

// The number of threads the system lets this process have at most, as far as
// its limits say.
std::size_t thread_limit() {
  std::size_t limit = static_cast<std::size_t>(INT_MAX);
  rlimit r{};
  if (getrlimit(RLIMIT_NPROC, &r) == 0 && r.rlim_cur != RLIM_INFINITY)
    limit = std::min<std::size_t>(limit, static_cast<std::size_t>(r.rlim_cur));
  std::ifstream f("/proc/sys/kernel/threads-max");
  unsigned long long m = 0;
  if (f >> m && m > 0) limit = std::min<std::size_t>(limit, static_cast<std::size_t>(m));
  return limit;
}

// Starts n threads with the workers' stack size, all alive at once, and ends
// them again: the scheduler starts its workers where no error can reach the
// caller, so the system is asked first. Throws the system's reason.
void probe_thread_start(std::size_t n) {
  if (n > thread_limit()) throw std::runtime_error(start_failure(n, EAGAIN));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  const std::size_t stack = tbb::global_control::active_value(tbb::global_control::thread_stack_size);
  if (stack > 0) pthread_attr_setstacksize(&attr, stack);
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  struct Shared {
    std::mutex* m;
    std::condition_variable* cv;
    bool* release;
  } shared{&m, &cv, &release};
  auto body = [](void* p) -> void* {
    auto* s = static_cast<Shared*>(p);
    std::unique_lock<std::mutex> lock(*s->m);
    s->cv->wait(lock, [s] { return *s->release; });
    return nullptr;
  };
  std::vector<pthread_t> started;
  started.reserve(n);
  int err = 0;
  for (std::size_t i = 0; i < n; ++i) {
    pthread_t t;
    err = pthread_create(&t, &attr, body, &shared);
    if (err != 0) break;
    started.push_back(t);
  }
  pthread_attr_destroy(&attr);
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  for (pthread_t t : started) pthread_join(t, nullptr);
  if (err != 0) throw std::runtime_error(start_failure(n, err));
}

// Returns once n distinct threads run in the arena at the same time: every
// worker has started. Throws when they do not come within the time limit.
void wait_for_workers(std::size_t n) {
  constexpr auto kLimit = std::chrono::seconds(30);
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  std::mutex m;
  std::vector<std::thread::id> seen;
  std::atomic<std::size_t> arrived{0};
  in_arena([&] {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, n, 1),
        [&](const tbb::blocked_range<std::size_t>&) {
          {
            std::lock_guard<std::mutex> lock(m);
            const auto id = std::this_thread::get_id();
            if (std::find(seen.begin(), seen.end(), id) != seen.end()) return;
            seen.push_back(id);
          }
          arrived.fetch_add(1);
          // Hold this thread here so that the others have to come.
          while (arrived.load() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        },
        tbb::simple_partitioner());
  });
  if (arrived.load() < n)
    throw std::runtime_error("only " + std::to_string(arrived.load()) + " of " + std::to_string(n) +
                             " worker threads started within 30 s");
}

}  // namespace

std::size_t default_size() {
  std::uint64_t env = knobs::unsigned_or(knobs::name::NUM_THREADS, 0, 4096);
  if (env > 0) return static_cast<std::size_t>(env);
  unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : hw;
}

std::optional<std::string> init(std::size_t n) {
  {
    std::unique_lock<std::mutex> lock(g_mutex);
    g_changed->wait(lock, [] { return !g_forking; });
    if (g_size.load(std::memory_order_relaxed) != 0)
      return std::string("The global thread pool has already been initialized.");
    if (n == 0) n = default_size();
    if (!serial()) probe_thread_start(n);
    build(n);
  }
  if (!serial()) wait_for_workers(n);
  return std::nullopt;
}

bool initialized() { return g_size.load(std::memory_order_acquire) != 0; }

std::size_t num_threads() {
  std::size_t n = g_size.load(std::memory_order_acquire);
  if (n != 0) return n;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_size.load(std::memory_order_relaxed) == 0) build(default_size());
  return g_size.load(std::memory_order_relaxed);
}

namespace detail {

void run_for(std::size_t n, std::size_t grain,
             const std::function<void(std::size_t, std::size_t)>& body) {
  if (serial()) {
    // Chunks in order: the first failure is that of the lowest index.
    for (std::size_t b = 0; b < n;) {
      const std::size_t e = n - b > grain ? b + grain : n;
      body(b, e);
      b = e;
    }
    return;
  }
  // The failure reported is that of the lowest chunk that fails, whatever
  // the workers meet first, so that the same input always ends the same
  // way. Chunks are disjoint and a chunk's items run in order, so that is
  // the failure of the lowest failing item. A chunk past the lowest failure
  // so far cannot change the answer and is passed over; every chunk below
  // it still runs.
  std::atomic<std::size_t> failed_at{n};
  std::exception_ptr failure;
  std::mutex failure_mutex;
  in_arena([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain), [&](const tbb::blocked_range<std::size_t>& r) {
      if (r.begin() > failed_at.load(std::memory_order_relaxed)) return;
      InsideScope inside;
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
  if (serial()) {
    a();
    b();
    return;
  }
  in_arena([&] {
    tbb::parallel_invoke(
        [&] {
          InsideScope inside;
          a();
        },
        [&] {
          InsideScope inside;
          b();
        });
  });
}

struct GroupImpl {
  // A group made outside the pool is work in flight until it is destroyed
  // (first member: released last).
  std::optional<Outer> outer;
  std::optional<tbb::task_group> group;
  // Tasks run from outside the pool, started by wait() in one hand-over; in
  // a process that runs parallel work on the calling thread, every task.
  std::deque<std::function<void()>> pending;
};

}  // namespace detail

namespace {

std::function<void()> inside(std::function<void()> task) {
  return [task = std::move(task)] {
    InsideScope scope;
    task();
  };
}

}  // namespace

TaskGroup::TaskGroup() : impl_(std::make_unique<detail::GroupImpl>()) {
  if (serial()) {
    (void)num_threads();
    return;
  }
  if (!t_inside) impl_->outer.emplace();
  impl_->group.emplace();
}

TaskGroup::~TaskGroup() {
  try {
    wait();
  } catch (...) {
  }
}

void TaskGroup::run(std::function<void()> task) {
  if (t_inside && impl_->group && !serial()) {
    impl_->group->run(inside(std::move(task)));
  } else {
    impl_->pending.push_back(std::move(task));
  }
}

void TaskGroup::wait() {
  detail::GroupImpl& g = *impl_;
  if (serial() || !g.group) {
    // Also a group that lived across a fork into a child that runs work on
    // the calling thread: its tasks had not been handed over yet.
    while (!g.pending.empty()) {
      std::function<void()> task = std::move(g.pending.front());
      g.pending.pop_front();
      try {
        task();
      } catch (...) {
        g.pending.clear();
        throw;
      }
    }
    return;
  }
  if (t_inside) {
    g.group->wait();
    return;
  }
  std::deque<std::function<void()>> pending;
  pending.swap(g.pending);
  hand_over(g.outer->arena(), [&] {
    for (auto& task : pending) g.group->run(inside(std::move(task)));
    g.group->wait();
  });
}

}  // namespace tarnwick::pool
