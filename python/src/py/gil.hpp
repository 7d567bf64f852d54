// Releasing the interpreter lock around native work.
//
//   auto in = py::from_py<...>(...);          // convert everything first
//   Result r;
//   { py::Unlocked unlocked; r = core(in); }   // no Python object in here
//   return py::result(r);                      // build after re-acquiring
//
// The lock is taken back in the destructor, so an exception leaving the
// native block (an internal failure) is raised with the lock held.
#pragma once

#include <Python.h>

namespace tarnwick::py {

class Unlocked {
 public:
  Unlocked() : state_(PyEval_SaveThread()) {}
  ~Unlocked() { PyEval_RestoreThread(state_); }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

 private:
  PyThreadState* state_;
};

// Runs f() without the interpreter lock and returns its result.
template <class F>
auto without_gil(F&& f) -> decltype(f()) {
  Unlocked unlocked;
  return f();
}

}  // namespace tarnwick::py
