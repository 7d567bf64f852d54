// Module functions: declaration, argument binding and the entry trampoline.
//
// How to add a module function
// ----------------------------
// 1. Write it in its family file (python/src/faces.cpp, geometry.cpp,
//    scene.cpp, repair.cpp, adapt.cpp, volume.cpp), in namespace tarnwick::py:
//
//      namespace {
//      PyObject* remap_tris(Args& a) {
//        auto tris = a.get<std::vector<std::array<size_t, 3>>>(0);
//        auto remap = a.get<std::vector<size_t>>(1);
//        bool dedup = a.get<bool>(2, false);     // default when omitted
//        bool flip = a.get<bool>(3, false);
//        auto out = utils::remap_tris(tris, remap, dedup, flip);
//        return result(out);                     // list of [i, j, k]
//      }
//      }  // namespace
//
//      extern const FunctionDef remap_tris_def = function<remap_tris>(
//          "remap_tris(triangles, remap, dedup=False, flip=False)\n--\n\n"
//          "Remap triangle vertex indices through a table.");
//
//    The docstring's first line is the signature: it names the function, and
//    its parameters (in order, `name` or `name=default`) drive the binder, so
//    a.get<T>(i) is the i-th parameter. Parameters without a default are
//    required; every parameter may be passed by position or by keyword. The
//    default values shown are for introspection; the code supplies the same
//    value in a.get<T>(i, value).
// 2. Declare `extern const FunctionDef <name>_def;` in python/src/functions.hpp
//    (all module functions are declared there already) and add one line
//    `fn(<name>_def),` to the registration table in python/src/module.cpp, at
//    its place in the table order.
//
// Inside the body:
//   - a.get<T>(i) converts with the shared rules (py/convert.hpp); TypeError
//     and OverflowError name the argument. a.obj(i) is the raw borrowed object
//     (nullptr when omitted). Convert arguments in signature order.
//   - Signal a Python error by setting it and throwing py::Error (py::raise).
//   - Core internal failures (tw::InternalFailure) and std::bad_alloc may just
//     propagate: the trampoline maps them.
//   - Release the interpreter lock only around core work on converted values
//     (py/gil.hpp); build results afterwards (py/build.hpp, py/numpy.hpp).
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "py/build.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/refs.hpp"

namespace tarnwick::py {

inline constexpr size_t kMaxParams = 16;

// The parameters of one signature, parsed once per process from the
// docstring's first line.
struct Signature {
  std::string name;                   // function or class name
  std::vector<std::string> params;    // parameter names, in order
  std::vector<bool> has_default;      // per parameter
  std::vector<PyObject*> interned;    // interned parameter names (process-wide)
  size_t required = 0;                // parameters before the first default
  bool ready = false;
};

// Parses "name(a, b=1)\n--\n\n..." into `sig` (once). Throws py::Error.
void parse_signature(const char* doc, Signature& sig);

// Bound arguments of one call: borrowed references (nullptr when omitted),
// valid for the call.
class Args {
 public:
  // Fast-call convention (positional array + keyword names tuple).
  Args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
  // Classic convention (constructors: args tuple + kwargs dict or NULL).
  Args(const Signature& sig, PyObject* args, PyObject* kwargs);

  size_t size() const { return sig_.params.size(); }
  PyObject* obj(size_t i) const { return values_[i]; }
  bool given(size_t i) const { return values_[i] != nullptr; }
  const char* name(size_t i) const { return sig_.params[i].c_str(); }

  template <class T>
  T get(size_t i) const {
    PyObject* o = values_[i];
    if (o == nullptr) missing(i);
    try {
      return from_py<T>(o);
    } catch (const Error&) {
      name_pending_error("argument", name(i));
      throw;
    }
  }
  template <class T>
  T get(size_t i, T dflt) const {
    if (values_[i] == nullptr) return dflt;
    return get<T>(i);
  }

 private:
  [[noreturn]] void missing(size_t i) const;
  void bind_keyword(PyObject* key, PyObject* value);
  void check_positional(Py_ssize_t nargs) const;
  void check_required() const;

  const Signature& sig_;
  std::array<PyObject*, kMaxParams> values_{};
};

using Impl = PyObject* (*)(Args&);

// Everything the module needs to register one function.
struct FunctionDef {
  const char* doc;        // "name(params)\n--\n\nbody"
  PyCFunction call;       // the fast-call trampoline
  Signature* signature;   // parsed at registration
};

// The trampoline of one function: binds the arguments and runs the body
// behind the error mapping.
template <Impl F>
struct Entry {
  static inline Signature signature;
  static PyObject* call(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
      Args a(signature, args, nargs, kwnames);
      return F(a);
    });
  }
};

template <Impl F>
constexpr FunctionDef function(const char* doc) {
  return FunctionDef{doc, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&Entry<F>::call)),
                     &Entry<F>::signature};
}

// Naming for property setters: converts `value` for property `name`.
template <class T>
T property_value(PyObject* value, const char* name) {
  try {
    return from_py<T>(value);
  } catch (const Error&) {
    name_pending_error("property", name);
    throw;
  }
}

}  // namespace tarnwick::py
