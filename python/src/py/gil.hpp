// Releasing the interpreter lock around native work.
//
//   auto in = py::from_py<...>(...);                  // convert everything first
//   auto r = py::without_gil([&] { return core(in); });  // no Python object in here
//   return py::result(r);                             // build after re-acquiring
//
// The lock is taken back before anything leaves the native block, so an
// exception thrown there (an internal failure) is raised with the lock held.
//
// Taking the lock back is a plain call, never made from a destructor or from
// any frame that forbids exceptions: while the interpreter shuts down it ends
// a thread that asks for the lock by unwinding that thread's stack, and that
// unwinding must not meet a frame that turns it into std::terminate.
#pragma once

#include <Python.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace tarnwick::py {

// Blocks the calling thread until the process exits. For a thread that the
// interpreter, shutting down, refuses the lock for good.
[[noreturn]] void park_thread_for_good();

// Takes the interpreter lock back for `state` (saved by PyEval_SaveThread).
// Returns with the lock held; while the interpreter shuts down it never
// returns (see gil.cpp).
void take_lock_back(PyThreadState* state);

// Runs f() without the interpreter lock and returns its result; an exception
// from f() is rethrown once the lock is held again.
template <class F>
auto without_gil(F&& f) -> decltype(f()) {
  using R = decltype(f());
  PyThreadState* state = PyEval_SaveThread();
  std::exception_ptr failure;
  if constexpr (std::is_void_v<R>) {
    try {
      f();
    } catch (...) {
      failure = std::current_exception();
    }
    take_lock_back(state);
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<R> out;
    try {
      out.emplace(f());
    } catch (...) {
      failure = std::current_exception();
    }
    take_lock_back(state);
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
  }
}

}  // namespace tarnwick::py
