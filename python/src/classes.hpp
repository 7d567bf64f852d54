// The five classes of the module and their conversions to and from the core
// records. Each class is a final heap type (type name "builtins.<Name>", no
// instance dict, no weak references) created once per process; instances
// hold native data only, never references to Python objects.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/types.hpp"
#include "mesher/types.hpp"
#include "modes.hpp"
#include "py/convert.hpp"
#include "py/refs.hpp"
#include "volume/types.hpp"

namespace tarnwick::py {

// Process-wide type objects (borrowed; NULL with an exception set when the
// type could not be created).
PyTypeObject* edge_input_type();
PyTypeObject* face_input_type();
PyTypeObject* face_output_type();
PyTypeObject* volume_input_type();
PyTypeObject* volume_output_type();

// Native contents of a Python FaceInput: a copy of every edge and the stored
// mode (name, value, size field).
struct FaceInputData {
  std::uint64_t face_id = 0;
  std::vector<mesher::types::EdgeInput> boundary_edges;
  std::vector<std::vector<mesher::types::EdgeInput>> holes;
  bool is_planar = true;
  StoredMode mode;
};

// Native contents of a Python VolumeInput.
struct VolumeInputData {
  std::vector<Point3> boundary_vertices;
  std::vector<Tri> boundary_triangles;
  double target_edge_length = 0.0;
};

// An object's borrow flag: the number of readers holding its data, or
// kWriting while a setter that runs Python code before it stores (the `mode`
// setter, whose parse can call warning hooks, reprs and conversions) has it.
inline constexpr int kWriting = -1;

// Raises RuntimeError "Already mutably borrowed" when a setter holds `flag`.
void check_readable(int flag);

// Shared (read) borrow of an input object's data for the length of a call:
// while it is held, property setters on that object raise RuntimeError
// "Already borrowed".
template <class Data>
class Borrowed {
 public:
  Borrowed(PyObject* owner, const Data& d, int& flag) : owner_(Ref::borrow(owner)), data_(&d), flag_(&flag) {
    check_readable(*flag_);
    ++*flag_;
  }
  ~Borrowed() { --*flag_; }
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;
  const Data& operator*() const { return *data_; }
  const Data* operator->() const { return data_; }

 private:
  Ref owner_;  // keeps the object alive while its data is lent out
  const Data* data_;
  int* flag_;
};

// Borrows a FaceInput / VolumeInput object's data; TypeError when `o` is not
// an instance of the class.
Borrowed<FaceInputData> borrow_face_input(PyObject* o);
Borrowed<VolumeInputData> borrow_volume_input(PyObject* o);

// Core records from the stored face: `face_to_core` copies (the object stays
// as it is); `face_into_core` moves out of an extracted copy.
mesher::types::EdgeInput edge_to_core(const mesher::types::EdgeInput& e);
mesher::types::FaceInput face_to_core(const FaceInputData& f);
mesher::types::FaceInput face_into_core(FaceInputData&& f);

// A new Python FaceOutput / VolumeOutput taking over the core result.
Ref core_to_py(mesher::types::FaceOutput&& out);
Ref volume_output_to_py(volume::types::VolumeOutput&& out);

// Extraction: a list item or argument that must be an EdgeInput / FaceInput
// is copied in full (the object itself is never kept).
template <>
struct Converter<mesher::types::EdgeInput> {
  static mesher::types::EdgeInput convert(PyObject* o);
};
template <>
struct Converter<FaceInputData> {
  static FaceInputData convert(PyObject* o);
};

}  // namespace tarnwick::py
