// Mesh modes and size-field dicts: the loose Python forms a caller gives and
// what they become.
//
// A mode value is parsed where it is handed over (FaceInput, scene faces)
// into a StoredMode, and turned into a MeshMode each time a face goes to the
// core.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>

#include "mesher/types.hpp"
#include "py/refs.hpp"
#include "size_field.hpp"

namespace tarnwick::py {

struct StoredMode {
  std::string name = "coarse";  // kept as given, any text
  std::optional<double> value;
  std::optional<size_field::SizeField> size_field;
};

// Accepted forms, first fit wins: a str; a 2-tuple (str, number); the 2-tuple
// ("adaptive", size-field dict). Anything else warns once and is coarse.
// Throws tw::InternalFailure for a size-field dict lacking a required key,
// and py::Error only when the warning machinery raises something that is not
// an Exception (KeyboardInterrupt).
StoredMode parse_mode(PyObject* value);

// The core mode of a stored mode: "fine" (value or 1.0), "adaptive" (the
// field or the default one), anything else coarse.
mesher::types::MeshMode mode_from_parts(const std::string& name, std::optional<double> value,
                                        std::optional<size_field::SizeField> size_field);

// Issues the "unrecognized mesh mode" UserWarning for `description`.
void warn_mode_fallback(std::string_view description);

// A unit field of size 1.0 on the unit square with the identity metric.
size_field::SizeField default_size_field();

// Reads a size-field dict (the caller has checked that it is a dict).
// Throws tw::InternalFailure "size field dict is missing required key
// '<key>'" when one of the ten required keys is absent, and py::Error with
// the conversion error of the first required value that does not convert.
// Optional arrays that do not read are left absent.
size_field::SizeField parse_size_field(PyObject* dict);

// The Python string-literal form used in the warning: double quotes, with
// \" \\ \t \r \n \0 and \u{hex} for other non-printable characters.
std::string quoted_name(PyObject* str);

// Clears a pending Exception; anything else (KeyboardInterrupt, SystemExit)
// is re-thrown as py::Error.
void clear_exception_or_throw();

}  // namespace tarnwick::py
