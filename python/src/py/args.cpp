/*
 * Parses a function's docstring signature line into a Signature once, then binds each call's
 * arguments into a fixed array of borrowed references, one slot per parameter. parse_signature
 * must have filled the Signature before any Args is built from it. Both Args constructors bind
 * positional arguments first and keywords after, so a keyword naming a slot already filled by
 * position is caught as a duplicate. Every failure sets a Python error worded like the
 * interpreter's own and throws through throw_error.
 */
#include "py/args.hpp"

#include <cstring>
#include <string_view>

namespace tarnwick::py {

namespace {

// Trims spaces only; tabs and newlines stay part of a parameter name.
std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// A malformed signature is reported as SystemError, with at most the first 80 characters of the
// docstring.
[[noreturn]] void bad_signature(const char* doc) {
  PyErr_Format(PyExc_SystemError, "malformed text signature in docstring: %.80s", doc);
  throw_error();
}

}  // namespace

void parse_signature(const char* doc, Signature& sig) {
  // Once ready, repeated calls are no-ops and the interned names are kept.
  if (sig.ready) return;
  std::string_view d(doc);
  size_t open = d.find('(');
  // For "f(a, b=1)\n--\n\nbody": open is 1, close is 8, so name is "f" and list is "a, b=1".
  size_t close = d.find(")\n--\n\n");
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) bad_signature(doc);
  Signature s;
  s.name = std::string(d.substr(0, open));
  std::string_view list = d.substr(open + 1, close - open - 1);
  // An empty list ("f()") gives zero parameters, and a trailing comma ("a,") ends the loop after
  // a; an empty item ("a,,b") is rejected below.
  while (!trim(list).empty()) {
    size_t comma = list.find(',');
    std::string_view param = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    size_t eq = param.find('=');
    std::string_view pname = trim(param.substr(0, eq));
    if (pname.empty()) bad_signature(doc);
    bool dflt = eq != std::string_view::npos;
    // A required parameter after a defaulted one is rejected, so required always equals the index
    // of the first default, which check_required relies on.
    if (!dflt && !s.has_default.empty() && s.has_default.back()) bad_signature(doc);
    s.params.emplace_back(pname);
    s.has_default.push_back(dflt);
    if (!dflt) ++s.required;
  }
  // values_ in Args has exactly kMaxParams slots.
  if (s.params.size() > kMaxParams) bad_signature(doc);
  for (const auto& p : s.params) {
    PyObject* name = PyUnicode_InternFromString(p.c_str());
    // Names interned so far are released and sig stays untouched and not ready, so the next call
    // parses again.
    if (name == nullptr) {
      for (PyObject* n : s.interned) Py_DECREF(n);
      throw_error();
    }
    s.interned.push_back(name);
  }
  s.ready = true;
  // sig is assigned only after every step has succeeded.
  sig = std::move(s);
}

void Args::check_positional(Py_ssize_t nargs) const {
  const size_t n = sig_.params.size();
  if (static_cast<size_t>(nargs) <= n) return;
  // With no defaults the message states one count ("takes 2 positional arguments"); otherwise it
  // states the range, for example "from 1 to 3".
  if (sig_.required == n)
    PyErr_Format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zd were given", sig_.name.c_str(), n,
                 n == 1 ? "" : "s", nargs);
  else
    PyErr_Format(PyExc_TypeError, "%s() takes from %zu to %zu positional arguments but %zd were given",
                 sig_.name.c_str(), sig_.required, n, nargs);
  throw_error();
}

void Args::bind_keyword(PyObject* key, PyObject* value) {
  const size_t n = sig_.params.size();
  size_t idx = n;
  // Identity against the interned names is tried first; string comparison below is the fallback
  // for equal strings that are different objects.
  for (size_t i = 0; i < n; ++i)
    if (sig_.interned[i] == key) {
      idx = i;
      break;
    }
  if (idx == n && PyUnicode_Check(key)) {
    for (size_t i = 0; i < n; ++i) {
      int c = PyUnicode_Compare(key, sig_.interned[i]);
      // PyUnicode_Compare signals failure as -1 with an error set, which must be told apart from
      // "less than".
      if (c == -1 && PyErr_Occurred()) throw_error();
      if (c == 0) {
        idx = i;
        break;
      }
    }
  }
  if (idx == n) {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", sig_.name.c_str(), key);
    throw_error();
  }
  // The slot was filled by position or by an earlier keyword.
  if (values_[idx] != nullptr) {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig_.name.c_str(),
                 sig_.params[idx].c_str());
    throw_error();
  }
  values_[idx] = value;
}

void Args::check_required() const {
  // Only the first `required` slots can be mandatory, since every default comes after them.
  for (size_t i = 0; i < sig_.required; ++i)
    if (values_[i] == nullptr) missing(i);
}

void Args::missing(size_t i) const {
  PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", sig_.name.c_str(),
               sig_.params[i].c_str(), i + 1);
  throw_error();
}

Args::Args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) : sig_(sig) {
  check_positional(nargs);
  // check_positional has already ensured nargs fits in values_.
  for (Py_ssize_t i = 0; i < nargs; ++i) values_[static_cast<size_t>(i)] = args[i];
  if (kwnames != nullptr) {
    Py_ssize_t nkw = PyTuple_Size(kwnames);
    // In the fast-call convention keyword values follow the positional ones in the same array, at
    // args[nargs + k].
    for (Py_ssize_t k = 0; k < nkw; ++k) bind_keyword(PyTuple_GetItem(kwnames, k), args[nargs + k]);
  }
  check_required();
}

Args::Args(const Signature& sig, PyObject* args, PyObject* kwargs) : sig_(sig) {
  // A null args tuple counts as zero positional arguments.
  Py_ssize_t nargs = args != nullptr ? PyTuple_Size(args) : 0;
  check_positional(nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) values_[static_cast<size_t>(i)] = PyTuple_GetItem(args, i);
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) bind_keyword(key, value);
  }
  check_required();
}

}  // namespace tarnwick::py
