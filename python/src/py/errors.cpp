/*
 * Turns native failures into Python exceptions. The internal-failure type is built on first use
 * and cached in a process-wide global. Raising it first writes a report line to stderr and then
 * sets the exception with the message decoded as UTF-8. name_pending_error swaps a pending
 * TypeError or OverflowError for one that names the argument, keeping the old one as __cause__.
 * to_py_err turns a MesherError into a ValueError and throws Error.
 */
#include "py/errors.hpp"

#include <string>

#include "base/fmt.hpp"

namespace tarnwick::py {

namespace {

// Never released; internal_failure_type fills it on the first call and hands back the same object
// afterwards, so every raise uses one type that handlers can match.
PyObject* g_internal_failure = nullptr;  // created once, kept for the process

// Used when the message is empty, as with the "" that guarded passes from its catch-all handler.
constexpr std::string_view kGenericFailure = "internal failure in tarnwick_mesher (no details)";

void report(std::string_view message) {
  std::string line = "tarnwick_mesher: internal failure: ";
  line += message;
  tw::eprint(line);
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
  // The report is written before any Python call, so it still appears when creating the type or
  // decoding the text fails below.
  report(message);
  PyObject* type = internal_failure_type();
  if (type == nullptr) return;  // creating the type failed: its error is set
  // "replace" stops invalid UTF-8 in a message from failing the decode; PyErr_SetObject keeps its
  // own reference, so text is released afterwards.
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
  // Normalising makes value an exception instance, so %S prints its str and it can serve as
  // __cause__. For what "argument" and name "n" the new text reads "argument 'n': " followed by
  // the old text.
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

// If decoding the text fails, that error stays pending instead; throw_error runs either way.
void to_py_err(error::MesherError&& e) {
  std::string text = e.display();
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (s != nullptr) {
    PyErr_SetObject(PyExc_ValueError, s);
    Py_DECREF(s);
  }
  throw_error();
}

}  // namespace tarnwick::py
