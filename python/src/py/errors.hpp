// Error mapping at the door between the interpreter and native code.
//
// Every entry point (module function, constructor, property, module exec)
// runs its body through `guarded`, so no C++ exception ever crosses into the
// interpreter:
//   py::Error             -> the Python exception already set
//   tw::InternalFailure   -> the internal-failure exception (report on stderr)
//   std::bad_alloc        -> MemoryError
//   anything else         -> the internal-failure exception
// Core errors that are values (MesherError) become ValueError through
// `to_py_err`.
#pragma once

#include <Python.h>
#include <cxxabi.h>

#include <exception>
#include <new>
#include <string_view>

#include "base/fail.hpp"
#include "error.hpp"
#include "py/gil.hpp"
#include "py/refs.hpp"

namespace tarnwick::py {

// The internal-failure exception type: derived from BaseException so that
// `except Exception` does not swallow a broken invariant; created once per
// process and deliberately not an attribute of the module.
PyObject* internal_failure_type();

// Writes the failure report to stderr and sets the internal-failure
// exception carrying `message` (a generic text when it is empty).
void raise_internal_failure(std::string_view message);

// Re-raises a pending TypeError or OverflowError with "<what> '<name>': "
// in front of its message (the original becomes __cause__), so conversion
// errors say which argument or property they are about. Other exceptions
// (ValueError with its exact texts, MemoryError, ...) pass unchanged.
void name_pending_error(const char* what, const char* name);

// Raises ValueError whose text is the error's display text ("invalid input:
// ..." / "meshing failed: ...") and throws py::Error.
[[noreturn]] void to_py_err(error::MesherError&& e);

// Maps any exception leaving `body` to a Python exception and returns
// `on_error` in that case.
//
// The one unwinding that is not an exception is the interpreter ending this
// thread during shutdown (pthread_exit from inside a Python call made in
// `body`, when the call let another thread run and then asked for the lock
// back). It can be neither turned into a Python error nor passed on through
// this frame, so the thread parks here.
template <class R, class F>
R guarded(R on_error, F&& body) noexcept {
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    park_thread_for_good();
  } catch (const Error&) {
    if (!PyErr_Occurred()) raise_internal_failure("error signalled without a Python exception");
  } catch (const tw::InternalFailure& e) {
    raise_internal_failure(e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_internal_failure(e.what());
  } catch (...) {
    raise_internal_failure("");
  }
  return on_error;
}

}  // namespace tarnwick::py
