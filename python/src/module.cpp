// Module definition: multi-phase initialization with one execution slot, the
// registration table, and the two functions the binding serves itself.
#include <Python.h>

#include <array>
#include <cfloat>
#include <cmath>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/pool.hpp"
#include "classes.hpp"
#include "functions.hpp"
#include "test_hooks.hpp"
#include "py/args.hpp"

namespace tarnwick::py {

namespace {

// ---- registration table ----------------------------------------------------

struct TableEntry {
  const char* class_name = nullptr;         // a class ...
  PyTypeObject* (*type)() = nullptr;        // ... and its process-wide type
  const FunctionDef* function = nullptr;    // or a function
};

constexpr TableEntry fn(const FunctionDef& def) { return TableEntry{nullptr, nullptr, &def}; }
constexpr TableEntry cls(const char* name, PyTypeObject* (*type)()) {
  return TableEntry{name, type, nullptr};
}

// The order of registration, which is also the order of `__all__`. Add a new
// entry at its place in this order.
const TableEntry kTable[] = {
    cls("EdgeInput", edge_input_type),
    cls("FaceInput", face_input_type),
    cls("FaceOutput", face_output_type),
    fn(mesh_face_def),
    fn(mesh_faces_parallel_def),
    fn(mesh_faces_dag_def),
    cls("VolumeInput", volume_input_type),
    cls("VolumeOutput", volume_output_type),
    fn(mesh_volume_def),
    fn(optimize_mesh_3d_def),
    fn(decimate_qem_def),
    fn(collapse_periodic_mesh_3d_def),
    fn(meshadapt_face_def),
    fn(meshadapt_faces_parallel_def),
    fn(meshadapt_face_init_def),
    fn(meshadapt_face_step_py_def),
    fn(remap_tris_def),
    fn(remap_tris_many_def),
    fn(finalize_surface_buckets_def),
    fn(eval_surfaces_batch_def),
    fn(repair_t_junctions_to_fixpoint_def),
    fn(size_field_from_surface_def),
    fn(boundary_census_def),
    fn(discretize_curves_batch_def),
    fn(eval_pcurves_batch_def),
    fn(mesh_faces_scene_def),
    fn(interp_grid_bilinear_def),
    fn(fill_missing_uvs_def),
    fn(bbox_diagonal_def),
    fn(surface_enclosed_volume_def),
    fn(find_solid_overlaps_def),
    fn(tet_mesh_volume_def),
    fn(collect_wire_uv_def),
    fn(merge_vertices_with_remap_def),
    fn(merge_vertices_between_faces_def),
    fn(merge_vertices_def),
    fn(fix_normals_bfs_def),
    fn(fill_boundary_holes_def),
    fn(close_open_edges_def),
    fn(refine_surface_to_edge_length_def),
    fn(refine_surface_to_edge_length_boundary_aware_def),
    fn(repair_t_junctions_def),
    fn(repair_t_junctions_tracked_def),
    fn(merge_boundary_only_3d_def),
    fn(cleanup_non_manifold_def),
    fn(stitch_non_manifold_seams_def),
    fn(add_multi_ring_pole_fan_def),
    fn(chord_refine_edges_def),
    fn(chord_refine_split_def),
    fn(apply_chordal_offsets_def),
    fn(compact_mesh_def),
    fn(set_thread_count_def),
};

// Method records must outlive the function objects made from them.
PyMethodDef g_methods[std::size(kTable)];

// Appends `name` to the module's __all__ (creating it) and sets the attribute.
void add_to_module(PyObject* module, PyObject* name, PyObject* value) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
    PyErr_Clear();
    all = Ref::checked(PyList_New(0));
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw_error();
  }
  if (!PyList_Check(all.get())) raise(PyExc_TypeError, "`__all__` must be a list");
  if (PyList_Append(all.get(), name) < 0) throw_error();
  if (PyObject_SetAttr(module, name, value) < 0) throw_error();
}

void add_function(PyObject* module, size_t slot, const FunctionDef& def) {
  parse_signature(def.doc, *def.signature);
  PyMethodDef& m = g_methods[slot];
  m.ml_name = def.signature->name.c_str();
  m.ml_meth = def.call;
  m.ml_flags = METH_FASTCALL | METH_KEYWORDS;
  m.ml_doc = def.doc;
  Ref module_name = Ref::checked(PyModule_GetNameObject(module));
  Ref func = Ref::checked(PyCMethod_New(&m, module, module_name.get(), nullptr));
  Ref name = Ref::checked(PyObject_GetAttrString(func.get(), "__name__"));
  if (!PyUnicode_Check(name.get())) raise(PyExc_TypeError, "function __name__ is not a str");
  add_to_module(module, name.get(), func.get());
}

// ---- shutdown watch ----------------------------------------------------------

PyObject* note_interpreter_ending(PyObject*, PyObject*) {
  g_interpreter_ending.store(true, std::memory_order_release);
  return Py_NewRef(Py_None);
}

PyMethodDef g_ending_hook = {"_note_interpreter_ending", note_interpreter_ending, METH_NOARGS, nullptr};

// Registers the hook that tells the binding the main interpreter is shutting
// down (see `interpreter_ending`). atexit hooks run before the interpreter
// starts refusing the lock to other threads. A new main interpreter in the
// same process (an embedder finalizing and initializing again) executes the
// module anew and starts with the flag clear.
void watch_for_shutdown() {
  if (PyInterpreterState_GetID(PyInterpreterState_Get()) != 0) return;
  g_interpreter_ending.store(false, std::memory_order_release);
  Ref atexit = Ref::checked(PyImport_ImportModule("atexit"));
  Ref hook = Ref::checked(PyCFunction_New(&g_ending_hook, nullptr));
  Ref done = Ref::checked(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
}

void module_body(PyObject* module) {
  watch_for_shutdown();
  for (size_t i = 0; i < std::size(kTable); ++i) {
    const TableEntry& e = kTable[i];
    if (e.function != nullptr) {
      add_function(module, i, *e.function);
    } else {
      PyTypeObject* type = e.type();
      if (type == nullptr) throw_error();
      Ref name = Ref::checked(PyUnicode_FromString(e.class_name));
      add_to_module(module, name.get(), reinterpret_cast<PyObject*>(type));
    }
  }
  add_test_hooks(module);
}

int module_exec(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to a module", type_name(module).c_str());
    return -1;
  }
  return guarded<int>(-1, [&] {
    module_body(module);
    return 0;
  });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "tarnwick_mesher", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

// ---- bbox_diagonal ---------------------------------------------------------

PyObject* bbox_diagonal(Args& a) {
  auto vertices = a.get<std::vector<std::array<double, 3>>>(0);
  if (vertices.empty()) return result(0.0);
  // The box starts inverted at the largest finite double and takes a value
  // only when it is strictly beyond the bound, so a NaN coordinate never
  // moves it. An axis on which no coordinate is a number keeps its inverted
  // start, whose extent overflows to -inf: such a set has no finite
  // diagonal, and the result says so (inf) rather than passing the axis over.
  std::array<double, 3> lo{DBL_MAX, DBL_MAX, DBL_MAX};
  std::array<double, 3> hi{-DBL_MAX, -DBL_MAX, -DBL_MAX};
  for (const auto& p : vertices)
    for (int k = 0; k < 3; ++k) {
      const double c = p[k];
      if (c < lo[k]) lo[k] = c;
      if (c > hi[k]) hi[k] = c;
    }
  double d2 = 0.0;
  for (int k = 0; k < 3; ++k) {
    const double e = hi[k] - lo[k];
    d2 = d2 + e * e;
  }
  return result(std::sqrt(d2));
}

// ---- set_thread_count ------------------------------------------------------

PyObject* set_thread_count(Args& a) {
  auto n = a.get<size_t>(0);
  std::optional<std::string> err;
  try {
    err = tw::pool::init(n);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const tw::InternalFailure&) {
    throw;
  } catch (const std::exception& e) {
    // Starting the worker threads failed: the system's reason, as a RuntimeError.
    raise(PyExc_RuntimeError, e.what());
  }
  if (err) raise(PyExc_RuntimeError, *err);
  return none();
}

}  // namespace

extern const FunctionDef set_thread_count_def = function<set_thread_count>(
    "set_thread_count(n)\n--\n\n"
    "Set the number of threads used for parallel meshing.\n"
    "\n"
    "Must be called before any parallel meshing function.\n"
    "Raises RuntimeError if the thread pool has already been initialised.");

extern const FunctionDef bbox_diagonal_def = function<bbox_diagonal>(
    "bbox_diagonal(vertices)\n--\n\n"
    "Compute the bounding-box diagonal of a list of 3D vertices.");

}  // namespace tarnwick::py

PyMODINIT_FUNC PyInit_tarnwick_mesher(void) { return PyModuleDef_Init(&tarnwick::py::module_def); }
