/*
 * Turns the loose Python mode values into StoredMode and reads size-field dicts. parse_mode tries
 * a str first, then a (str, number) tuple, then ("adaptive", dict) through parse_size_field;
 * anything else gets a UserWarning from warn_mode_fallback, described by quoted_name or
 * double_repr, and becomes coarse. Exceptions raised along the way are cleared by
 * clear_exception_or_throw so that the face still falls back, while non-Exception errors escape as
 * py::Error. Dict keys are interned once and cached in function-local statics, and every path
 * calls the Python API, so the interpreter lock must be held.
 */
#include "modes.hpp"

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "base/fail.hpp"
#include "py/convert.hpp"

namespace tarnwick::py {

namespace {

// The order of this array matches the indices 0..9 that parse_size_field passes to `required`.
constexpr std::array<const char*, 10> kRequiredKeys = {"nu",       "nv",       "u_min",    "u_max",   "v_min",
                                                       "v_max",    "target_h", "metric_e", "metric_f", "metric_g"};
constexpr std::array<const char*, 3> kOptionalKeys = {"target_h1", "target_h2", "curvature_angle"};

// Interned key strings, created once per process under the interpreter lock.
PyObject* key_object(const char* key) {
  // Thirteen slots, one per required or optional key; a slot is matched by pointer identity, so
  // callers must pass the array entries themselves, not equal text from elsewhere.
  static std::array<PyObject*, 13> cache{};
  static std::array<const char*, 13> names{};
  for (size_t i = 0; i < cache.size(); ++i) {
    if (names[i] == key) return cache[i];
    if (names[i] == nullptr) {
      PyObject* s = PyUnicode_InternFromString(key);
      if (s == nullptr) throw_error();
      cache[i] = s;
      // The interned strings are never released; they live for the rest of the process.
      names[i] = key;
      return s;
    }
  }
  PyObject* s = PyUnicode_InternFromString(key);  // not reached with the fixed key set
  if (s == nullptr) throw_error();
  return s;
}

// A strong reference to dict[key], or an empty Ref when absent.
Ref lookup(PyObject* dict, const char* key) {
  PyObject* v = PyDict_GetItemWithError(dict, key_object(key));
  // A null result with no error set means the key is absent; a lookup error is thrown.
  if (v == nullptr && PyErr_Occurred()) throw_error();
  return Ref::borrow(v);
}

bool is_printable(Py_UCS4 c) {
  // ASCII takes a fast path (0x20 through 0x7e); other characters ask str.isprintable.
  if (c < 0x80) return c >= 0x20 && c < 0x7f;
  Ref ch = Ref::checked(PyUnicode_FromOrdinal(static_cast<int>(c)));
  Ref r = Ref::checked(PyObject_CallMethod(ch.get(), "isprintable", nullptr));
  return r.get() == Py_True;
}

// Standard UTF-8 encoding: U+00E9 (0xE9) gives 0xC0|3 = 0xC3 and 0x80|0x29 = 0xA9.
void append_utf8(std::string& out, Py_UCS4 c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// repr(repr(value)); a repr that raises is described by the type's name.
std::string double_repr(PyObject* value) {
  Ref r = Ref::steal(PyObject_Repr(value));
  if (!r) {
    clear_exception_or_throw();
    // The fallback text carries its own single quotes, so it reads like a real repr of a repr.
    return "'<" + type_name(value) + " object with a failing repr>'";
  }
  // The second repr quotes the first as a string literal: the value 3 gives "3", then "'3'".
  Ref rr = Ref::steal(PyObject_Repr(r.get()));
  if (!rr) {
    clear_exception_or_throw();
    return "'<" + type_name(value) + " object with a failing repr>'";
  }
  return utf8(rr.get());
}

StoredMode coarse() { return StoredMode{}; }

}  // namespace

void clear_exception_or_throw() {
  // Only Exception subclasses are cleared; KeyboardInterrupt and SystemExit stay pending and are
  // thrown.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_error();
  PyErr_Clear();
}

std::string quoted_name(PyObject* str) {
  Py_ssize_t n = PyUnicode_GetLength(str);
  if (n < 0) throw_error();
  Py_UCS4* chars = PyUnicode_AsUCS4Copy(str);
  if (chars == nullptr) throw_error();
  std::string out = "\"";
  // is_printable can throw, so the UCS4 copy is freed on the error path as well as on success.
  try {
    for (Py_ssize_t i = 0; i < n; ++i) {
      const Py_UCS4 c = chars[i];
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case 0: out += "\\0"; break;
        default:
          if (is_printable(c)) {
            append_utf8(out, c);
          } else {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
            out += buf;
          }
      }
    }
  } catch (...) {
    PyMem_Free(chars);
    throw;
  }
  PyMem_Free(chars);
  out += '"';
  return out;
}

void warn_mode_fallback(std::string_view description) {
  std::string message = "tarnwick-mesher: unrecognized mesh mode (";
  message += description;
  message += "), falling back to \"coarse\"";
  // A message with an embedded NUL would be cut short by c_str, so no warning is issued for it.
  if (message.find('\0') != std::string::npos) return;
  if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) < 0) {
    // A warning turned into an error must not stop the face from meshing as
    // coarse; an interrupt is not ours to swallow.
    clear_exception_or_throw();
  }
}

// A 2×2 grid on the unit square has four nodes, so each array holds four values.
size_field::SizeField default_size_field() {
  size_field::SizeField f;
  f.nu = 2;
  f.nv = 2;
  f.u_min = 0.0;
  f.u_max = 1.0;
  f.v_min = 0.0;
  f.v_max = 1.0;
  f.target_h = {1.0, 1.0, 1.0, 1.0};
  f.metric_e = {1.0, 1.0, 1.0, 1.0};
  f.metric_f = {0.0, 0.0, 0.0, 0.0};
  f.metric_g = {1.0, 1.0, 1.0, 1.0};
  return f;
}

size_field::SizeField parse_size_field(PyObject* dict) {
  std::array<Ref, kRequiredKeys.size()> values;
  size_field::SizeField f;
  auto required = [&](size_t k) -> PyObject* {
    values[k] = lookup(dict, kRequiredKeys[k]);
    // The ten keys are part of the call's contract, not a value to judge:
    // a dict without one ends the call as a broken invariant, which no
    // handler for ordinary errors (nor the mode fallback) swallows.
    if (!values[k]) tw::fail(std::string("size field dict is missing required key '") + kRequiredKeys[k] + "'");
    return values[k].get();
  };
  // A value that does not convert throws py::Error from from_py, and no later key is read.
  f.nu = from_py<size_t>(required(0));
  f.nv = from_py<size_t>(required(1));
  f.u_min = from_py<double>(required(2));
  f.u_max = from_py<double>(required(3));
  f.v_min = from_py<double>(required(4));
  f.v_max = from_py<double>(required(5));
  f.target_h = from_py<std::vector<double>>(required(6));
  f.metric_e = from_py<std::vector<double>>(required(7));
  f.metric_f = from_py<std::vector<double>>(required(8));
  f.metric_g = from_py<std::vector<double>>(required(9));

  // Pointers to the three optional fields, in kOptionalKeys order.
  std::array<std::optional<std::vector<double>>*, 3> optional = {&f.target_h1, &f.target_h2, &f.curvature_angle};
  for (size_t k = 0; k < kOptionalKeys.size(); ++k) {
    Ref v;
    try {
      v = lookup(dict, kOptionalKeys[k]);
      // An absent value, or one that is a str, leaves the field absent without an error.
      if (!v || PyUnicode_Check(v.get())) continue;
      *optional[k] = from_py<std::vector<double>>(v.get());
    } catch (const Error&) {
      clear_exception_or_throw();
      // Resetting the field after a failed conversion makes sure no partial value survives.
      optional[k]->reset();
    }
  }
  return f;
}

StoredMode parse_mode(PyObject* value) {
  // Any str is kept without a warning; an unknown name becomes coarse later in mode_from_parts.
  if (PyUnicode_Check(value)) {
    StoredMode m;
    m.name = utf8(value);
    return m;
  }
  if (PyTuple_Check(value) && PyTuple_Size(value) == 2 && PyUnicode_Check(PyTuple_GetItem(value, 0))) {
    Ref first = Ref::borrow(PyTuple_GetItem(value, 0));
    Ref second = Ref::borrow(PyTuple_GetItem(value, 1));
    std::string name = utf8(first.get());
    // Anything PyFloat_AsDouble accepts counts as a number: ("fine", 2) stores value 2.0.
    double number = PyFloat_AsDouble(second.get());
    if (!(number == -1.0 && PyErr_Occurred())) {
      StoredMode m;
      m.name = std::move(name);
      m.value = number;
      return m;
    }
    clear_exception_or_throw();
    // Only ("adaptive", dict) is read as a size field. Conversion errors fall through to the
    // warning, but a missing-key tw::fail is not a py::Error and escapes.
    if (name == "adaptive" && PyDict_Check(second.get())) {
      try {
        StoredMode m;
        m.name = std::move(name);
        m.size_field = parse_size_field(second.get());
        return m;
      } catch (const Error&) {
        clear_exception_or_throw();
      }
    }
    // The description quotes only the tuple's name, followed by an ellipsis.
    warn_mode_fallback("tuple (" + quoted_name(first.get()) + ", ...)");
    return coarse();
  }
  warn_mode_fallback(double_repr(value));
  return coarse();
}

mesher::types::MeshMode mode_from_parts(const std::string& name, std::optional<double> value,
                                        std::optional<size_field::SizeField> size_field) {
  using mesher::types::MeshMode;
  // A "fine" mode without a number uses 1.0.
  if (name == "fine") return MeshMode(MeshMode::Fine{value.value_or(1.0)});
  if (name == "adaptive") {
    if (size_field) return MeshMode(MeshMode::Adaptive{std::move(*size_field)});
    // An "adaptive" mode with no field gets the unit field from default_size_field.
    return MeshMode(MeshMode::Adaptive{default_size_field()});
  }
  return MeshMode(MeshMode::Coarse{});
}

}  // namespace tarnwick::py
