#include "py/errors.hpp"

#include <unistd.h>

#include <string>

namespace tarnwick::py {

namespace {

PyObject* g_internal_failure = nullptr;  // created once, kept for the process

constexpr std::string_view kGenericFailure = "internal failure in tarnwick_mesher (no details)";

// One write so that the report is not interleaved with other threads' lines.
void report(std::string_view message) {
  std::string line = "tarnwick_mesher: internal failure: ";
  line += message;
  line += '\n';
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(2, p, left);
    if (w <= 0) break;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace

PyObject* internal_failure_type() {
  if (g_internal_failure == nullptr) {
    g_internal_failure = PyErr_NewExceptionWithDoc(
        "tarnwick_runtime.InternalFailure",
        "A broken internal invariant ended a tarnwick_mesher call. Derived from "
        "BaseException so that handlers written for Exception do not hide it.",
        PyExc_BaseException, nullptr);
  }
  return g_internal_failure;
}

void raise_internal_failure(std::string_view message) {
  if (message.empty()) message = kGenericFailure;
  report(message);
  PyObject* type = internal_failure_type();
  if (type == nullptr) return;  // creating the type failed: its error is set
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text == nullptr) return;
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

void name_pending_error(const char* what, const char* name) {
  PyObject* base = nullptr;
  if (PyErr_ExceptionMatches(PyExc_OverflowError))
    base = PyExc_OverflowError;
  else if (PyErr_ExceptionMatches(PyExc_TypeError))
    base = PyExc_TypeError;
  else
    return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  PyErr_Format(base, "%s '%s': %S", what, name, value != nullptr ? value : Py_None);
  if (value == nullptr) return;
  PyObject *ntype, *nvalue, *ntb;
  PyErr_Fetch(&ntype, &nvalue, &ntb);
  PyErr_NormalizeException(&ntype, &nvalue, &ntb);
  if (nvalue != nullptr)
    PyException_SetCause(nvalue, value);  // steals `value`
  else
    Py_DECREF(value);
  PyErr_Restore(ntype, nvalue, ntb);
}

}  // namespace tarnwick::py
