// Native -> Python result builders. `to_py(value)` returns a new reference
// (py::Ref) or throws py::Error:
//
//   double -> float; integers -> int; bool -> bool; std::string -> str
//   std::vector<T> and std::array<T, N> -> list (points and index rows become
//   [x, y, z] / [i, j, k] lists); std::pair / std::tuple -> tuple;
//   std::optional<T> -> None or T; py::Ref -> itself.
//
// New result types: specialize `Builder<T>` with `static Ref build(const T&)`.
// Build results only after the core work has succeeded, with the interpreter
// lock held.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "py/refs.hpp"

namespace tarnwick::py {

template <class T, class Enable = void>
struct Builder;

template <class T>
Ref to_py(const T& value) {
  return Builder<T>::build(value);
}
inline Ref to_py(Ref&& r) { return std::move(r); }

template <>
struct Builder<double> {
  static Ref build(double v) { return Ref::checked(PyFloat_FromDouble(v)); }
};
template <>
struct Builder<bool> {
  static Ref build(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
};
template <>
struct Builder<std::string> {
  static Ref build(const std::string& s) {
    return Ref::checked(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
  }
};
template <class T>
struct Builder<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Ref build(T v) {
    if constexpr (std::is_unsigned_v<T>)
      return Ref::checked(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v)));
    else
      return Ref::checked(PyLong_FromLongLong(static_cast<long long>(v)));
  }
};

// Keeps the cyclic garbage collector off while a large result is built: every
// row is a new tracked container, and the collections that a million of them
// trigger on the way cost several times the building itself. Collection is
// only postponed until the list is complete.
class GcPause {
 public:
  // `active` false makes a pause that does nothing, for results too small to
  // be worth it.
  explicit GcPause(bool active = true) : was_enabled_(active ? PyGC_Disable() : 0) {}
  ~GcPause() {
    if (was_enabled_ && !interpreter_ending()) PyGC_Enable();
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  int was_enabled_;
};

// With the interpreter's default thresholds a collection comes every few
// hundred new containers (700 in CPython 3.11): rows of a few hundred
// already meet one, and one collection over rows that live on costs more
// than all the row building around it.
inline constexpr size_t kGcPauseItems = 256;

// A new list of `n` items, item i = to_py(f(i)).
template <class F>
Ref build_list(size_t n, F&& f) {
  GcPause pause(n >= kGcPauseItems);
  Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(n)));
  for (size_t i = 0; i < n; ++i) {
    Ref item = to_py(f(i));
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());  // steals
  }
  return list;
}

template <class T>
struct Builder<std::optional<T>> {
  static Ref build(const std::optional<T>& v) {
    if (!v) return Ref::borrow(Py_None);
    return to_py(*v);
  }
};

template <class T, size_t N>
struct Builder<std::array<T, N>> {
  static Ref build(const std::array<T, N>& a) {
    return build_list(N, [&](size_t i) -> const T& { return a[i]; });
  }
};

template <class T>
struct Builder<std::vector<T>> {
  static Ref build(const std::vector<T>& v) {
    if constexpr (std::is_same_v<T, bool>)
      return build_list(v.size(), [&](size_t i) { return static_cast<bool>(v[i]); });
    else
      return build_list(v.size(), [&](size_t i) -> const T& { return v[i]; });
  }
};

// A tuple of already built items, in order: tuple_of(to_py(a), to_py(b)).
template <class... R>
Ref tuple_of(R&&... items) {
  Ref refs[] = {std::forward<R>(items)...};
  Ref tuple = Ref::checked(PyTuple_New(sizeof...(R)));
  for (size_t i = 0; i < sizeof...(R); ++i)
    PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), refs[i].release());  // steals
  return tuple;
}

template <class... Ts>
struct Builder<std::tuple<Ts...>> {
  static Ref build(const std::tuple<Ts...>& t) {
    return std::apply([](const auto&... items) { return tuple_of(to_py(items)...); }, t);
  }
};

template <class A, class B>
struct Builder<std::pair<A, B>> {
  static Ref build(const std::pair<A, B>& p) { return tuple_of(to_py(p.first), to_py(p.second)); }
};

// Result of a module function: builds the object and hands the reference to
// the interpreter.
template <class T>
PyObject* result(const T& value) {
  return to_py(value).release();
}
inline PyObject* result(Ref&& r) { return r.release(); }

inline PyObject* none() { return Py_NewRef(Py_None); }

// Python ints for indices, made once per distinct value below `bound` and
// shared by every place the value occurs (ints are immutable, so the
// sharing cannot be seen). A mesh names each vertex in about six
// triangles: this saves most of the int objects of a triangle list.
class IndexInts {
 public:
  explicit IndexInts(size_t bound) : cache_(bound, nullptr) {}
  ~IndexInts() {
    if (interpreter_ending()) return;
    for (PyObject* o : cache_) Py_XDECREF(o);
  }
  IndexInts(const IndexInts&) = delete;
  IndexInts& operator=(const IndexInts&) = delete;

  // A new reference to the int v.
  PyObject* get(size_t v) {
    if (v < cache_.size()) {
      PyObject*& o = cache_[v];
      if (o == nullptr) o = Ref::checked(PyLong_FromSize_t(v)).release();
      return Py_NewRef(o);
    }
    return Ref::checked(PyLong_FromSize_t(v)).release();
  }

 private:
  std::vector<PyObject*> cache_;
};

// The bound for an IndexInts over `count` index values whose largest is
// `max_value`: shared ints only pay when values repeat.
inline size_t share_bound(size_t max_value, size_t count) { return max_value < 2 * count ? max_value + 1 : 0; }

// The largest index in `rows` (0 when there is none).
template <size_t N>
size_t max_index(const std::vector<std::array<size_t, N>>& rows) {
  size_t m = 0;
  for (const auto& r : rows)
    for (size_t x : r) m = x > m ? x : m;
  return m;
}

// [[i, j, ...], ...]: rows of indices with their ints shared through `ints`.
template <size_t N>
Ref index_rows(const std::vector<std::array<size_t, N>>& rows, IndexInts& ints) {
  Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(rows.size())));
  for (size_t i = 0; i < rows.size(); ++i) {
    Ref row = Ref::checked(PyList_New(static_cast<Py_ssize_t>(N)));
    for (size_t k = 0; k < N; ++k) PyList_SetItem(row.get(), static_cast<Py_ssize_t>(k), ints.get(rows[i][k]));
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), row.release());
  }
  return list;
}

}  // namespace tarnwick::py
