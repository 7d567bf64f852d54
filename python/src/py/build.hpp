// Native -> Python result builders. `to_py(value)` returns a new reference
// (py::Ref) or throws py::Error:
//
//   double -> float; integers -> int; bool -> bool; std::string -> str
//   std::vector<T> and std::array<T, N> -> list (points and index rows become
//   [x, y, z] / [i, j, k] lists); std::pair / std::tuple -> tuple;
//   std::optional<T> -> None or T; py::Ref -> itself.
//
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

inline Ref to_py(Ref&& r) { return std::move(r); }
inline Ref to_py(double v) { return Ref::checked(PyFloat_FromDouble(v)); }
inline Ref to_py(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
inline Ref to_py(const std::string& s) {
  return Ref::checked(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
Ref to_py(T v) {
  if constexpr (std::is_unsigned_v<T>)
    return Ref::checked(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v)));
  else
    return Ref::checked(PyLong_FromLongLong(static_cast<long long>(v)));
}

template <class T>
Ref to_py(const std::optional<T>& v);
template <class T, size_t N>
Ref to_py(const std::array<T, N>& a);
template <class T>
Ref to_py(const std::vector<T>& v);
template <class... Ts>
Ref to_py(const std::tuple<Ts...>& t);
template <class A, class B>
Ref to_py(const std::pair<A, B>& p);
template <class... Ts>
Ref to_py(std::tuple<Ts...>&& t);

// A new list of `n` items, item i = to_py(f(i)).
template <class F>
Ref build_list(size_t n, F&& f) {
  Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(n)));
  for (size_t i = 0; i < n; ++i) {
    Ref item = to_py(f(i));
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());  // steals
  }
  return list;
}

template <class T>
Ref to_py(const std::optional<T>& v) {
  if (!v) return Ref::borrow(Py_None);
  return to_py(*v);
}

template <class T, size_t N>
Ref to_py(const std::array<T, N>& a) {
  return build_list(N, [&](size_t i) -> const T& { return a[i]; });
}

template <class T>
Ref to_py(const std::vector<T>& v) {
  if constexpr (std::is_same_v<T, bool>)
    return build_list(v.size(), [&](size_t i) { return static_cast<bool>(v[i]); });
  else
    return build_list(v.size(), [&](size_t i) -> const T& { return v[i]; });
}

template <class... Ts>
Ref to_py(const std::tuple<Ts...>& t) {
  return std::apply(
      [](const auto&... items) {
        Ref refs[] = {to_py(items)...};
        Ref tuple = Ref::checked(PyTuple_New(sizeof...(Ts)));
        for (size_t i = 0; i < sizeof...(Ts); ++i)
          PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), refs[i].release());
        return tuple;
      },
      t);
}

template <class... Ts>
Ref to_py(std::tuple<Ts...>&& t) {
  return std::apply(
      [](auto&&... items) {
        Ref refs[] = {to_py(std::move(items))...};
        Ref tuple = Ref::checked(PyTuple_New(sizeof...(Ts)));
        for (size_t i = 0; i < sizeof...(Ts); ++i)
          PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), refs[i].release());
        return tuple;
      },
      std::move(t));
}

template <class A, class B>
Ref to_py(const std::pair<A, B>& p) {
  return to_py(std::tuple<const A&, const B&>(p.first, p.second));
}

// A tuple of the given results, in order: tuple_of(to_py(a), to_py(b), ...).
template <class... R>
Ref tuple_of(R&&... items) {
  Ref refs[] = {std::forward<R>(items)...};
  Ref tuple = Ref::checked(PyTuple_New(sizeof...(R)));
  for (size_t i = 0; i < sizeof...(R); ++i)
    PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), refs[i].release());
  return tuple;
}

// Result of a module function: builds the object and hands the reference to
// the interpreter.
template <class T>
PyObject* result(T&& value) {
  return to_py(std::forward<T>(value)).release();
}

inline PyObject* none() { return Py_NewRef(Py_None); }

}  // namespace tarnwick::py
