/*
 * Converts Python objects to native integers, doubles and bools, turning each Python error into a
 * thrown Error. It also gives the sequence helpers that container conversions use: a length that
 * trusts list and tuple storage, item access that signals the end with an empty Ref, a capped
 * reserve size and an exact tuple-shape check. BufferView exports a C-contiguous buffer and, where
 * its format is one native-order scalar code, sorts the elements into signed, unsigned, float or
 * bool, leaving any other buffer unclassified.
 */
#include "py/convert.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tarnwick::py {

namespace {

// NumPy's bool scalar type, remembered once seen (NumPy 1 names it "bool_",
// NumPy 2 "bool"; both live in module "numpy").
PyObject* g_numpy_bool = nullptr;

// The first type whose __module__ is "numpy" and whose name is "bool_" or "bool" is stored with a
// reference held for the process; from then on only identity with it is checked. Lookup errors are
// cleared and count as not a NumPy bool.
bool is_numpy_bool(PyObject* o) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(o));
  if (g_numpy_bool != nullptr) return type == g_numpy_bool;
  Ref module = Ref::steal(PyObject_GetAttrString(type, "__module__"));
  if (!module || !PyUnicode_Check(module.get())) {
    PyErr_Clear();
    return false;
  }
  if (PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0) return false;
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(o)));
  if (!name) {
    PyErr_Clear();
    return false;
  }
  if (PyUnicode_CompareWithASCIIString(name.get(), "bool_") != 0 &&
      PyUnicode_CompareWithASCIIString(name.get(), "bool") != 0)
    return false;
  Py_INCREF(type);
  g_numpy_bool = type;
  return true;
}

}  // namespace

// Ints convert directly, and other objects must pass through __index__, so floats are rejected.
// The all-ones result is a valid value (2^64 - 1), so failure is detected only by checking
// PyErr_Occurred as well; negative ints fail with the error PyLong_AsUnsignedLongLong sets.
std::uint64_t to_u64(PyObject* o) {
  if (PyLong_Check(o)) {
    unsigned long long v = PyLong_AsUnsignedLongLong(o);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_error();
    return v;
  }
  Ref index = Ref::checked(PyNumber_Index(o));
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_error();
  return v;
}

std::int64_t to_i64(PyObject* o) {
  Ref index = Ref::checked(PyNumber_Index(o));
  long long v = PyLong_AsLongLong(index.get());
  // -1 is also a valid value, so the error indicator decides.
  if (v == -1 && PyErr_Occurred()) throw_error();
  return v;
}

double to_f64(PyObject* o) {
  double v = PyFloat_AsDouble(o);
  // As with the integers, -1.0 means failure only when an error is set.
  if (v == -1.0 && PyErr_Occurred()) throw_error();
  return v;
}

// Only True, False and NumPy bools are accepted; the ints 0 and 1 raise TypeError.
bool to_bool(PyObject* o) {
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  if (is_numpy_bool(o)) {
    int t = PyObject_IsTrue(o);
    if (t < 0) throw_error();
    return t != 0;
  }
  raise(PyExc_TypeError, "'" + type_name(o) + "' object is not a bool");
}

Py_ssize_t sequence_length(PyObject* o) {
  // A str passes PySequence_Check but is refused here.
  if (PyUnicode_Check(o)) raise(PyExc_TypeError, "a str is not read as a list");
  if (!PySequence_Check(o)) raise(PyExc_TypeError, "'" + type_name(o) + "' object is not a sequence");
  // Items of lists and tuples (subclasses too) are read from their storage,
  // so their length is the storage's: a subclass whose __len__ claims more
  // would have the conversion reserve for items that are not there, one that
  // claims fewer would have it drop items.
  if (PyList_Check(o)) return PyList_Size(o);
  if (PyTuple_Check(o)) return PyTuple_Size(o);
  Py_ssize_t n = PySequence_Size(o);
  if (n < 0) throw_error();
  return n;
}

Ref next_item(PyObject* seq, Py_ssize_t i) {
  if (PyList_Check(seq)) {
    // The bound is checked on each call because converting earlier items can run Python code that
    // shrinks the list; an empty Ref marks the end.
    if (i >= PyList_Size(seq)) return Ref();
    return Ref::checked(Py_XNewRef(PyList_GetItem(seq, i)));
  }
  if (PyTuple_Check(seq)) return Ref::checked(Py_XNewRef(PyTuple_GetItem(seq, i)));
  PyObject* item = PySequence_GetItem(seq, i);
  if (item == nullptr) {
    // For other sequences, IndexError means the end and yields an empty Ref; any other error
    // propagates.
    if (!PyErr_ExceptionMatches(PyExc_IndexError)) throw_error();
    PyErr_Clear();
  }
  return Ref::steal(item);
}

void raise_length(Py_ssize_t expected, Py_ssize_t got) {
  PyErr_Format(PyExc_ValueError, "expected a sequence of length %zd (got %zd)", expected, got);
  throw_error();
}

// Lengths of lists and tuples come from their storage and are trusted; any other sequence gets at
// most 65536 (1 << 16) slots reserved up front, however large a length it claims.
size_t reserve_hint(PyObject* seq, Py_ssize_t n) {
  if (n <= 0) return 0;
  if (PyList_Check(seq) || PyTuple_Check(seq)) return static_cast<size_t>(n);
  return std::min<size_t>(static_cast<size_t>(n), size_t{1} << 16);
}

void check_tuple(PyObject* o, Py_ssize_t n) {
  // PyTuple_Check also admits tuple subclasses; the length must match exactly.
  if (!PyTuple_Check(o)) raise(PyExc_TypeError, "'" + type_name(o) + "' object is not a tuple");
  Py_ssize_t got = PyTuple_Size(o);
  if (got != n) {
    PyErr_Format(PyExc_ValueError, "expected tuple of length %zd, but got tuple of length %zd", n, got);
    throw_error();
  }
}

BufferView::BufferView(PyObject* o) {
  // Objects without the buffer protocol leave held_ false and kind_ unset.
  if (!PyObject_CheckBuffer(o)) return;
  if (PyObject_GetBuffer(o, &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
    // Not exportable as a C-contiguous buffer: take the sequence way.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_error();
    PyErr_Clear();
    return;
  }
  held_ = true;
  // A zero-dimensional buffer stays held but unclassified.
  if (view_.shape == nullptr || view_.ndim < 1) return;
  const char* f = view_.format != nullptr ? view_.format : "B";
  // Byte-order prefixes that still mean native little-endian data.
  if (*f == '@' || *f == '=' || *f == '|') ++f;
  else if (*f == '<') {
    // '<' is explicit little-endian, which matches native data only on a little-endian host.
    if constexpr (std::endian::native != std::endian::little) return;
    ++f;
  }
  // Only single-code formats are classified: "<d" reaches 'd' and becomes Float, while "2i" is
  // left unclassified.
  if (f[0] == '\0' || f[1] != '\0') return;
  switch (f[0]) {
    case 'b': case 'h': case 'i': case 'l': case 'q': case 'n': kind_ = Kind::Signed; break;
    case 'B': case 'H': case 'I': case 'L': case 'Q': case 'N': kind_ = Kind::Unsigned; break;
    case 'f': case 'd': kind_ = Kind::Float; break;
    case '?': kind_ = Kind::Bool; break;
    default: return;
  }
}

BufferView::~BufferView() {
  // The release is skipped while the interpreter is ending.
  if (held_ && !interpreter_ending()) PyBuffer_Release(&view_);
}

}  // namespace tarnwick::py
