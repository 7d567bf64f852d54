// Test-only entry points, registered (outside __all__) only when the
// environment variable TARNWICK_MESHER_TEST_HOOKS is set at import. They let
// the Python tests build output objects from core records and look at the core
// records made from input objects before the functions that do so for real
// exist, and raise an internal failure on demand.
#include <Python.h>

#include <cstdlib>

#include "base/fail.hpp"
#include "classes.hpp"
#include "py/args.hpp"
#include "test_hooks.hpp"

namespace tarnwick::py {

namespace {

// Fields are read by position, in the order the doc signature lists them, and go through
// core_to_py, so a test can check output conversion without running the mesher.
PyObject* face_output(Args& a) {
  mesher::types::FaceOutput out;
  out.face_id = a.get<std::uint64_t>(0);
  out.interior_uv_vertices = a.get<std::vector<Uv>>(1);
  out.triangles = a.get<std::vector<Tri>>(2);
  out.num_boundary_vertices = a.get<size_t>(3);
  out.boundary_uv_vertices = a.get<std::vector<Uv>>(4);
  return core_to_py(std::move(out)).release();
}

PyObject* volume_output(Args& a) {
  volume::types::VolumeOutput out;
  out.interior_vertices = a.get<std::vector<Point3>>(0);
  out.tetrahedra = a.get<std::vector<Tet>>(1);
  // The five stats are, in order, edges recovered, faces recovered, edges failed, faces failed and
  // tets cut by the boundary.
  auto s = a.get<std::array<size_t, 5>>(2);
  auto& st = out.boundary_recovery_stats;
  st.edges_recovered = s[0];
  st.faces_recovered = s[1];
  st.edges_failed = s[2];
  st.faces_failed = s[3];
  st.tets_cut_by_boundary = s[4];
  // failed_faces is fixed to the single face (0, 1, 2), whatever the input, so tests always see a
  // list with one entry.
  st.failed_faces = {{0, 1, 2}};
  return volume_output_to_py(std::move(out)).release();
}

// A tuple tagged with the mode name. Adaptive mode flattens its size field into ten values after
// the tag, with the four parameter bounds as one list. Any mode that is neither fine nor adaptive
// is reported as coarse.
Ref mode_description(const mesher::types::MeshMode& m) {
  if (const auto* f = m.fine()) return tuple_of(to_py(std::string("fine")), to_py(f->target_edge_length));
  if (const auto* ad = m.adaptive()) {
    const auto& sf = ad->size_field;
    return tuple_of(to_py(std::string("adaptive")), to_py(sf.nu), to_py(sf.nv),
                    to_py(std::array<double, 4>{sf.u_min, sf.u_max, sf.v_min, sf.v_max}), to_py(sf.target_h),
                    to_py(sf.metric_e), to_py(sf.metric_f), to_py(sf.metric_g), to_py(sf.target_h1),
                    to_py(sf.target_h2), to_py(sf.curvature_angle));
  }
  return tuple_of(to_py(std::string("coarse")));
}

// Each edge becomes (edge_id, uv_points, reversed).
Ref edges_description(const std::vector<mesher::types::EdgeInput>& w) {
  return build_list(w.size(),
                    [&](size_t i) { return tuple_of(to_py(w[i].edge_id), to_py(w[i].uv_points), to_py(w[i].reversed)); });
}

// The tuple is (face_id, outer edges, one edge list per hole, is_planar, mode), and both
// conversion paths are described the same way.
Ref describe(const mesher::types::FaceInput& f) {
  return tuple_of(to_py(f.face_id), edges_description(f.boundary_edges),
                  build_list(f.holes.size(), [&](size_t h) { return edges_description(f.holes[h]); }),
                  to_py(f.is_planar), mode_description(f.mode));
}

// The core record of a FaceInput, both ways the functions build it.
PyObject* face_to_core_hook(Args& a) {
  // The first path borrows the face object and copies it into a core record. The second extracts a
  // FaceInputData and moves it, so tests can compare the two tuples for equality.
  auto borrowed = borrow_face_input(a.obj(0));
  Ref copied = describe(face_to_core(*borrowed));
  FaceInputData extracted = a.get<FaceInputData>(0);
  Ref moved = describe(face_into_core(std::move(extracted)));
  return tuple_of(std::move(copied), std::move(moved)).release();
}

PyObject* internal_failure(Args& a) {
  auto message = a.get<std::string>(0);
  // The condition is false, so the failure path of the check runs with the given message.
  TW_CHECK(false, message);
  return none();
}

PyObject* throw_bad_alloc(Args&) { throw std::bad_alloc(); }

PyObject* mesher_error(Args& a) {
  auto invalid = a.get<bool>(0);
  auto message = a.get<std::string>(1);
  // invalid selects invalid_input, and otherwise meshing_failed is used; to_py_err raises, so the
  // function has no return after it.
  to_py_err(invalid ? error::MesherError::invalid_input(message) : error::MesherError::meshing_failed(message));
}

template <class T>
PyObject* echo(Args& a) {
  // Argument 0 is the form name; the value at position 1 is converted as T and then built back
  // into a Python object by result.
  return result(a.get<T>(1));
}

// Converts `value` by one of the shared argument forms and builds it back.
PyObject* convert_hook(Args& a) {
  using S = std::size_t;
  // The form name selects the C++ type the value is converted through. For example, "triangle
  // list" round-trips the value through std::vector<Tri>. An unknown name raises KeyError carrying
  // the name.
  const std::string form = a.get<std::string>(0);
  if (form == "integer") return echo<S>(a);
  if (form == "signed") return echo<std::int64_t>(a);
  if (form == "number") return echo<double>(a);
  if (form == "boolean") return echo<bool>(a);
  if (form == "string") return echo<std::string>(a);
  if (form == "optional number") return echo<std::optional<double>>(a);
  if (form == "index list") return echo<std::vector<S>>(a);
  if (form == "signed list") return echo<std::vector<std::int64_t>>(a);
  if (form == "float list") return echo<std::vector<double>>(a);
  if (form == "flag list") return echo<std::vector<bool>>(a);
  if (form == "2-D point list") return echo<std::vector<Uv>>(a);
  if (form == "3-D point list") return echo<std::vector<Point3>>(a);
  if (form == "triangle list") return echo<std::vector<Tri>>(a);
  if (form == "tetrahedron list") return echo<std::vector<Tet>>(a);
  if (form == "edge-pair list") return echo<std::vector<std::array<S, 2>>>(a);
  if (form == "bucket list") return echo<std::vector<std::vector<Tri>>>(a);
  if (form == "range list") return echo<std::vector<std::pair<S, S>>>(a);
  if (form == "boundary row") return echo<std::vector<std::tuple<double, S>>>(a);
  if (form == "float lists") return echo<std::vector<std::vector<double>>>(a);
  raise(PyExc_KeyError, form);
}

// Each doc string begins with the Python signature, which add_test_hooks parses to get the name
// each function is registered under.
const FunctionDef kHooks[] = {
    function<convert_hook>("_convert(form, value)\n--\n\n"),
    function<face_output>("_face_output(face_id, interior_uv_vertices, triangles, num_boundary_vertices, "
                          "boundary_uv_vertices)\n--\n\n"),
    function<volume_output>("_volume_output(interior_vertices, tetrahedra, stats)\n--\n\n"),
    function<face_to_core_hook>("_face_to_core(face)\n--\n\n"),
    function<internal_failure>("_internal_failure(message)\n--\n\n"),
    function<throw_bad_alloc>("_bad_alloc()\n--\n\n"),
    function<mesher_error>("_mesher_error(invalid, message)\n--\n\n"),
};

// Static storage with one PyMethodDef per hook, because each function object made by PyCMethod_New
// keeps a pointer to its PyMethodDef.
PyMethodDef g_hook_methods[std::size(kHooks)];

}  // namespace

void add_test_hooks(PyObject* module) {
  const char* flag = std::getenv("TARNWICK_MESHER_TEST_HOOKS");
  // If the variable is unset or empty, no hooks are added to the module.
  if (flag == nullptr || *flag == '\0') return;
  Ref module_name = Ref::checked(PyModule_GetNameObject(module));
  for (size_t i = 0; i < std::size(kHooks); ++i) {
    // The signature must be parsed first, because ml_name points into the name string that parsing
    // stores in kHooks[i].signature.
    parse_signature(kHooks[i].doc, *kHooks[i].signature);
    PyMethodDef& m = g_hook_methods[i];
    m.ml_name = kHooks[i].signature->name.c_str();
    m.ml_meth = kHooks[i].call;
    m.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    m.ml_doc = kHooks[i].doc;
    // The module is bound as self and its name is given as __module__; each function is then set
    // as a plain module attribute.
    Ref func = Ref::checked(PyCMethod_New(&m, module, module_name.get(), nullptr));
    if (PyObject_SetAttrString(module, m.ml_name, func.get()) < 0) throw_error();
  }
}

}  // namespace tarnwick::py
