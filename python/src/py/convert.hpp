// Python -> native value conversions shared by every constructor, property
// and module function. `from_py<T>(obj)` converts a borrowed object or throws
// py::Error with the standard exception set:
//
//   unsigned integers  int or __index__ objects; OverflowError when negative or
//                      too large; TypeError for a float
//   signed integers    the same, negatives allowed
//   double             anything float() accepts (float, int, __float__, __index__)
//   bool               Python bool or NumPy bool only; an int is a TypeError
//   std::string        str and subclasses
//   std::vector<T>     any sequence except str; each item by T's rule
//   std::array<T, N>   any sequence (not str) of exactly N items, else
//                      ValueError "expected a sequence of length N (got M)"
//   std::pair / tuple  (declared tuples; for [a, b] rows use std::array)
//                      real tuples only (TypeError otherwise) of exactly the
//                      declared length, else ValueError "expected tuple of
//                      length N, but got tuple of length M"
//   std::optional<T>   None -> empty, otherwise T's rule
//   PyObject*          the object itself, borrowed (left unconverted)
//
// Each item is held by a strong reference while it is converted, since a
// conversion may run Python code that mutates the container. Vectors of
// numbers and of fixed-size number rows first try the buffer protocol
// (C-contiguous NumPy arrays and friends); anything the fast path cannot take
// as-is (other dtypes, shapes, negative indices, ...) goes the sequence way,
// so values and errors are the same either way.
//
// New conversions: specialize `Converter<T>` with `static T convert(PyObject*)`.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "py/refs.hpp"

namespace tarnwick::py {

template <class T, class Enable = void>
struct Converter;

template <class T>
T from_py(PyObject* o) {
  return Converter<T>::convert(o);
}

// ---- scalars ---------------------------------------------------------------

std::uint64_t to_u64(PyObject* o);
std::int64_t to_i64(PyObject* o);
double to_f64(PyObject* o);
bool to_bool(PyObject* o);

template <class T>
inline constexpr bool is_int_v = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class T>
struct Converter<T, std::enable_if_t<is_int_v<T> && std::is_unsigned_v<T>>> {
  static T convert(PyObject* o) {
    std::uint64_t v = to_u64(o);
    if constexpr (sizeof(T) < sizeof(std::uint64_t)) {
      if (v > std::numeric_limits<T>::max()) raise(PyExc_OverflowError, "int too big to convert");
    }
    return static_cast<T>(v);
  }
};

template <class T>
struct Converter<T, std::enable_if_t<is_int_v<T> && std::is_signed_v<T>>> {
  static T convert(PyObject* o) {
    std::int64_t v = to_i64(o);
    if constexpr (sizeof(T) < sizeof(std::int64_t)) {
      if (v > std::numeric_limits<T>::max() || v < std::numeric_limits<T>::min())
        raise(PyExc_OverflowError, "int too big to convert");
    }
    return static_cast<T>(v);
  }
};

template <>
struct Converter<double> {
  static double convert(PyObject* o) { return to_f64(o); }
};

template <>
struct Converter<bool> {
  static bool convert(PyObject* o) { return to_bool(o); }
};

template <>
struct Converter<std::string> {
  static std::string convert(PyObject* o) { return utf8(o); }
};

template <>
struct Converter<PyObject*> {
  static PyObject* convert(PyObject* o) { return o; }
};

template <class T>
struct Converter<std::optional<T>> {
  static std::optional<T> convert(PyObject* o) {
    if (o == Py_None) return std::nullopt;
    return from_py<T>(o);
  }
};

// ---- sequences -------------------------------------------------------------

// Refuses str and non-sequences with TypeError; returns the length (for lists
// and tuples, subclasses included, the length of their storage, whatever
// their __len__ says).
Py_ssize_t sequence_length(PyObject* o);
[[noreturn]] void raise_length(Py_ssize_t expected, Py_ssize_t got);
// Capacity to reserve for `n` claimed items: a custom __len__ can claim any
// size, so only lists and tuples (whose `n` is their storage's) are trusted
// beyond a modest cap.
size_t reserve_hint(PyObject* seq, Py_ssize_t n);

// Strong reference to item i, or an empty Ref when the sequence has ended
// before its announced length (a list that shrank while converted, or a
// __getitem__ that raises IndexError early), as iteration would see it.
Ref next_item(PyObject* seq, Py_ssize_t i);

// Calls f(item) for each item (strong reference held during the call), in
// order, up to the announced length or the sequence's actual end.
template <class F>
void for_each_item(PyObject* seq, Py_ssize_t n, F&& f) {
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = next_item(seq, i);
    if (!item) break;
    f(item.get());
  }
}

// Rows of plain numbers in a plain list or tuple, the common form of point
// and index rows, are read without the generic protocol: exact floats and
// ints convert without running any Python code, so the items can be read as
// borrowed references. Anything else (other item or row types, a value the
// conversion refuses) returns false, and the row is converted the generic
// way from the start, with its usual errors.
template <class T, size_t N>
bool plain_row(PyObject* o, std::array<T, N>& out) {
  constexpr bool kFloat = std::is_same_v<T, double>;
  constexpr bool kIndex = std::is_integral_v<T> && std::is_unsigned_v<T> && sizeof(T) == sizeof(std::uint64_t);
  if constexpr (!kFloat && !kIndex) {
    return false;
  } else {
    const bool list = PyList_CheckExact(o);
    if (!list && !PyTuple_CheckExact(o)) return false;
    if ((list ? PyList_Size(o) : PyTuple_Size(o)) != static_cast<Py_ssize_t>(N)) return false;
    for (size_t i = 0; i < N; ++i) {
      const auto at = static_cast<Py_ssize_t>(i);
      PyObject* item = list ? PyList_GetItem(o, at) : PyTuple_GetItem(o, at);
      if constexpr (kFloat) {
        if (!PyFloat_CheckExact(item)) return false;
        out[i] = PyFloat_AsDouble(item);
      } else {
        if (!PyLong_CheckExact(item)) return false;
        const unsigned long long v = PyLong_AsUnsignedLongLong(item);
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
          PyErr_Clear();
          return false;
        }
        out[i] = static_cast<T>(v);
      }
    }
    return true;
  }
}

template <class T, size_t N>
struct Converter<std::array<T, N>> {
  static std::array<T, N> convert(PyObject* o) {
    std::array<T, N> row{};
    if (plain_row(o, row)) return row;
    Py_ssize_t n = sequence_length(o);
    if (n != static_cast<Py_ssize_t>(N)) raise_length(static_cast<Py_ssize_t>(N), n);
    std::array<T, N> out{};
    for (size_t i = 0; i < N; ++i) {
      // A row that ends early (a list shrunk by code an earlier item's
      // conversion ran, a __getitem__ that stops before its __len__) has
      // the wrong length like any other short row.
      Ref item = next_item(o, static_cast<Py_ssize_t>(i));
      if (!item) raise_length(static_cast<Py_ssize_t>(N), PyList_Check(o) ? PyList_Size(o) : static_cast<Py_ssize_t>(i));
      out[i] = from_py<T>(item.get());
    }
    return out;
  }
};

// ---- buffer fast path ------------------------------------------------------

// Element kinds the fast path reads; anything else falls back.
enum class Kind { None, Signed, Unsigned, Float, Bool };

// A C-contiguous buffer view of `o`, if it offers one with a plain numeric
// format; released on destruction.
class BufferView {
 public:
  explicit BufferView(PyObject* o);
  ~BufferView();
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;

  bool ok() const { return kind_ != Kind::None; }
  int ndim() const { return view_.ndim; }
  Py_ssize_t shape(int d) const { return view_.shape[d]; }
  Kind kind() const { return kind_; }
  size_t itemsize() const { return static_cast<size_t>(view_.itemsize); }
  // Sanity of the exported layout: item size and total length agree.
  bool consistent(size_t count) const { return static_cast<size_t>(view_.len) == count * itemsize(); }
  const char* data() const { return static_cast<const char*>(view_.buf); }

 private:
  Py_buffer view_{};
  bool held_ = false;
  Kind kind_ = Kind::None;
};

// One byte of a NumPy bool array.
struct BoolByte {
  std::uint8_t v;
};

// Converts one buffer element the way the sequence path would; false when it
// would not convert the same way there (the caller then falls back).
template <class T, class Src>
inline bool convert_element(Src v, T& out) {
  if constexpr (std::is_same_v<Src, BoolByte>) {
    if constexpr (std::is_same_v<T, bool>) {
      out = v.v != 0;
      return true;
    } else {
      return false;
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    return false;
  } else if constexpr (std::is_same_v<T, double>) {
    out = static_cast<double>(v);
    return true;
  } else if constexpr (std::is_floating_point_v<Src>) {
    return false;  // a float where an integer is expected: TypeError on the sequence path
  } else if constexpr (std::is_unsigned_v<T>) {
    if constexpr (std::is_signed_v<Src>) {
      if (v < 0) return false;
    }
    if (static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(v);
    return true;
  } else {
    if constexpr (std::is_unsigned_v<Src>) {
      if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
    } else {
      if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return false;
    }
    out = static_cast<T>(v);
    return true;
  }
}

template <class Src, class T>
bool convert_all(const char* p, size_t count, T* out) {
  for (size_t i = 0; i < count; ++i) {
    Src v;
    __builtin_memcpy(&v, p + i * sizeof(Src), sizeof(Src));
    if (!convert_element(v, out[i])) return false;
  }
  return true;
}

// Converts `count` elements of the buffer, dispatching once on its element type.
template <class T>
bool convert_buffer(const BufferView& b, size_t count, T* out) {
  const char* p = b.data();
  switch (b.kind()) {
    case Kind::Float:
      if (b.itemsize() == 8) return convert_all<double>(p, count, out);
      if (b.itemsize() == 4) return convert_all<float>(p, count, out);
      return false;
    case Kind::Signed:
      switch (b.itemsize()) {
        case 1: return convert_all<std::int8_t>(p, count, out);
        case 2: return convert_all<std::int16_t>(p, count, out);
        case 4: return convert_all<std::int32_t>(p, count, out);
        case 8: return convert_all<std::int64_t>(p, count, out);
      }
      return false;
    case Kind::Unsigned:
      switch (b.itemsize()) {
        case 1: return convert_all<std::uint8_t>(p, count, out);
        case 2: return convert_all<std::uint16_t>(p, count, out);
        case 4: return convert_all<std::uint32_t>(p, count, out);
        case 8: return convert_all<std::uint64_t>(p, count, out);
      }
      return false;
    case Kind::Bool:
      if (b.itemsize() == 1) return convert_all<BoolByte>(p, count, out);
      return false;
    default:
      return false;
  }
}

template <class T>
inline constexpr bool is_buffer_scalar_v = std::is_same_v<T, double> || std::is_same_v<T, bool> || is_int_v<T>;

template <class T>
struct buffer_row : std::false_type {};
template <class T, size_t N>
struct buffer_row<std::array<T, N>> : std::bool_constant<is_buffer_scalar_v<T>> {};

// Fast path for vector<scalar> (1-D buffers) and vector<array<scalar, N>>
// (2-D buffers of N columns). Returns false to fall back.
template <class T>
bool from_buffer(PyObject* o, std::vector<T>& out) {
  BufferView b(o);
  if (!b.ok()) return false;
  if constexpr (is_buffer_scalar_v<T>) {
    if (b.ndim() != 1 || !b.consistent(static_cast<size_t>(b.shape(0)))) return false;
    const size_t n = static_cast<size_t>(b.shape(0));
    if constexpr (std::is_same_v<T, bool>) {
      // std::vector<bool> packs its bits: read the bool bytes one by one.
      if (b.kind() != Kind::Bool || b.itemsize() != 1) return false;
      out.assign(n, false);
      for (size_t i = 0; i < n; ++i) out[i] = b.data()[i] != 0;
      return true;
    } else {
      out.resize(n);
      return convert_buffer(b, n, out.data());
    }
  } else {
    using Item = typename T::value_type;
    constexpr size_t N = std::tuple_size_v<T>;
    static_assert(sizeof(T) == N * sizeof(Item), "rows must be packed");
    if (b.ndim() != 2 || b.shape(1) != static_cast<Py_ssize_t>(N)) return false;
    if (!b.consistent(static_cast<size_t>(b.shape(0)) * N)) return false;
    out.resize(static_cast<size_t>(b.shape(0)));
    return convert_buffer(b, out.size() * N, out.empty() ? static_cast<Item*>(nullptr) : out.front().data());
  }
}

template <class T>
struct Converter<std::vector<T>> {
  static std::vector<T> convert(PyObject* o) {
    Py_ssize_t n = sequence_length(o);
    std::vector<T> out;
    if constexpr (is_buffer_scalar_v<T> || buffer_row<T>::value) {
      if (from_buffer(o, out)) return out;
      out.clear();
    }
    out.reserve(reserve_hint(o, n));
    for_each_item(o, n, [&](PyObject* item) { out.push_back(from_py<T>(item)); });
    return out;
  }
};

// ---- declared tuples -------------------------------------------------------

// Checks that `o` is a real tuple of length n (TypeError / ValueError).
void check_tuple(PyObject* o, Py_ssize_t n);

template <class... Ts>
struct Converter<std::tuple<Ts...>> {
  static std::tuple<Ts...> convert(PyObject* o) {
    check_tuple(o, sizeof...(Ts));
    return read(o, std::index_sequence_for<Ts...>{});
  }
  template <size_t... I>
  static std::tuple<Ts...> read(PyObject* o, std::index_sequence<I...>) {
    // Braced initialisation converts the items left to right.
    return std::tuple<Ts...>{item<Ts>(o, I)...};
  }
  template <class T>
  static T item(PyObject* o, size_t i) {
    Ref it = Ref::borrow(PyTuple_GetItem(o, static_cast<Py_ssize_t>(i)));
    if (!it) throw_error();
    return from_py<T>(it.get());
  }
};

template <class A, class B>
struct Converter<std::pair<A, B>> {
  static std::pair<A, B> convert(PyObject* o) {
    auto [a, b] = Converter<std::tuple<A, B>>::convert(o);
    return {std::move(a), std::move(b)};
  }
};

}  // namespace tarnwick::py
