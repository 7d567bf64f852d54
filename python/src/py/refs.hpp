// Owned references and the C++ side of a pending Python error.
//
// Binding code signals "a Python exception is set" by throwing `py::Error`;
// the entry trampoline (errors.hpp) turns it back into a NULL return. That
// keeps converters and builders free of return-code plumbing while no C++
// exception ever reaches the interpreter.
#pragma once

#include <Python.h>

#include <atomic>
#include <string>
#include <string_view>
#include <utility>

namespace tarnwick::py {

// Thrown after a Python exception has been set.
struct Error {};

// Set once the main interpreter begins to shut down (from an atexit hook the
// module registers, which runs before the interpreter starts refusing threads
// the lock). From then on a thread that asks for the lock back may be ended
// by the interpreter from inside that call: its stack unwinds without the
// lock, and the references its frames own must be left alone, not released,
// since releasing one touches interpreter state that the finalizing thread
// owns. So once shutdown has begun, the binding's scoped owners (Ref and the
// other caches and holds) leave their Python objects as they are: a leak in
// a process that is ending.
extern std::atomic<bool> g_interpreter_ending;
inline bool interpreter_ending() { return g_interpreter_ending.load(std::memory_order_acquire); }

[[noreturn]] inline void throw_error() { throw Error{}; }

// Sets `type` with `message` and throws Error.
[[noreturn]] void raise(PyObject* type, std::string_view message);

// An owned (strong) reference; releases it when it goes out of scope.
class Ref {
 public:
  Ref() = default;
  // Takes over a new reference; throws Error when `p` is NULL (the call that
  // produced it has set the exception).
  static Ref checked(PyObject* p) {
    if (p == nullptr) throw_error();
    return Ref(p);
  }
  // Takes over a new reference that may be NULL.
  static Ref steal(PyObject* p) { return Ref(p); }
  // Adds a reference to a borrowed object.
  static Ref borrow(PyObject* p) {
    Py_XINCREF(p);
    return Ref(p);
  }

  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      PyObject* old = std::exchange(p_, std::exchange(o.p_, nullptr));
      Py_XDECREF(old);
    }
    return *this;
  }
  ~Ref() {
    if (p_ != nullptr && !interpreter_ending()) Py_DECREF(p_);
  }

  PyObject* get() const { return p_; }
  // Hands the reference to the caller (for returning it to the interpreter).
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

// The type name of `o` as the interpreter prints it ("int", "list", ...).
std::string type_name(PyObject* o);

// UTF-8 text of a str object; lone surrogates are kept (surrogatepass) so the
// text round-trips. Throws Error if `o` is not a str.
std::string utf8(PyObject* o);

}  // namespace tarnwick::py
