/*
 * Builds fresh NumPy arrays of shape (rows, cols) by calling numpy.empty with a dtype name. The
 * native data is then copied in through a writable C-contiguous buffer view. NumPy is imported on
 * the first call only.
 */
#include "py/numpy.hpp"

#include <cstring>

#include "base/fail.hpp"

namespace tarnwick::py {

namespace {

// Holds the strong reference returned by PyObject_GetAttrString and is never released; a failed
// import throws through Ref::checked.
PyObject* g_numpy_empty = nullptr;  // numpy.empty, kept for the process

PyObject* numpy_empty() {
  if (g_numpy_empty == nullptr) {
    Ref numpy = Ref::checked(PyImport_ImportModule("numpy"));
    g_numpy_empty = PyObject_GetAttrString(numpy.get(), "empty");
    if (g_numpy_empty == nullptr) throw_error();
  }
  return g_numpy_empty;
}

Ref make_array(const void* data, size_t rows, size_t cols, const char* dtype, size_t itemsize) {
  Ref array = Ref::checked(PyObject_CallFunction(numpy_empty(), "(nn)s", static_cast<Py_ssize_t>(rows),
                                                 static_cast<Py_ssize_t>(cols), dtype));
  Py_buffer view;
  if (PyObject_GetBuffer(array.get(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) throw_error();
  // With zero rows or columns the copy is skipped, so the null pointer passed for an empty vector
  // is never read.
  const size_t bytes = rows * cols * itemsize;
  const bool fits = static_cast<size_t>(view.len) == bytes;
  if (fits && bytes > 0) std::memcpy(view.buf, data, bytes);
  // The view is released before the size check, so a failing TW_CHECK does not leave it held.
  PyBuffer_Release(&view);
  TW_CHECK(fits, "numpy.empty returned an array of unexpected size");
  return array;
}

}  // namespace

Ref numpy_f64(const double* data, size_t rows, size_t cols) {
  return make_array(data, rows, cols, "float64", sizeof(double));
}

Ref numpy_i64(const std::int64_t* data, size_t rows, size_t cols) {
  return make_array(data, rows, cols, "int64", sizeof(std::int64_t));
}

}  // namespace tarnwick::py
