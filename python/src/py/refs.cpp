/*
 * Holds the shutdown flag and the helpers that set a Python exception and throw Error, plus the
 * readers for type names and str text.
 */
#include "py/refs.hpp"

#include <string>

namespace tarnwick::py {

std::atomic<bool> g_interpreter_ending{false};

void raise(PyObject* type, std::string_view message) {
  PyErr_SetString(type, std::string(message).c_str());
  throw_error();
}

std::string type_name(PyObject* o) {
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(o)));
  // A failed name lookup is cleared and replaced by "object", so it never overwrites the exception
  // that the caller is about to raise with this name.
  if (!name) {
    PyErr_Clear();
    return "object";
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(name.get(), &n);
  if (s == nullptr) {
    PyErr_Clear();
    return "object";
  }
  return std::string(s, static_cast<size_t>(n));
}

std::string utf8(PyObject* o) {
  if (!PyUnicode_Check(o)) raise(PyExc_TypeError, "'" + type_name(o) + "' object is not a str");
  Ref bytes = Ref::checked(PyUnicode_AsEncodedString(o, "utf-8", "surrogatepass"));
  char* data = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &n) < 0) throw_error();
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace tarnwick::py
