/*
 * Implements the module's five Python classes over native data. Each instance is laid out as the
 * object header, a `Data` record and an int borrow flag. Constructors convert every argument
 * before allocating and then construct `Data` in place. Getters take a `ReadHold` while they build
 * fresh Python objects, and setters convert first and store only while nobody holds the data; the
 * `mode` setter keeps a `WriteHold` for its whole parse. Type objects are created on first request
 * and cached in globals. `borrow_*`, the converters and the `*_to_core` / `*_to_py` functions pass
 * the data to and from module functions.
 */
#include "classes.hpp"

#include <new>
#include <optional>

#include "py/args.hpp"
#include "py/build.hpp"
#include "py/errors.hpp"
#include "py/numpy.hpp"

namespace tarnwick::py {

namespace {

using mesher::types::EdgeInput;
using mesher::types::FaceOutput;

// Native contents of a Python VolumeOutput: flat arrays handed out as NumPy
// arrays on request, and the recovery statistics in a fixed order.
struct VolumeOutputData {
  std::vector<Point3> interior_vertices;
  std::vector<Tet> tetrahedra;
  // Key/count pairs in the order `volume_output_to_py` writes them; the stats getter inserts them
  // into its dict in this same order.
  std::vector<std::pair<std::string, std::size_t>> stats;
};

// Instance layout: the object header, the native data, and the borrow flag
// (number of readers currently holding the data, or kWriting).
template <class Data>
struct Object {
  // The header comes first, so a `PyObject*` of one of these types can be reinterpreted as
  // `Object<Data>*`.
  PyObject_HEAD
  Data data;
  // 0 when free, a positive count of current readers, or `kWriting` (-1) while a setter holds the
  // data.
  int readers;
};

// Performs no type check. Getset slots are only installed on the matching type; `borrow_as` and
// the converters check the type first.
template <class Data>
Object<Data>* as(PyObject* o) {
  return reinterpret_cast<Object<Data>*>(o);
}

// A null type means creating the type failed with an exception already set. The slot allocator
// returns raw memory, so `Data` must be placement-constructed before `dealloc` can destroy it.
template <class Data>
Ref new_object(PyTypeObject* type, Data&& data) {
  if (type == nullptr) throw_error();
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* o = alloc(type, 0);
  if (o == nullptr) throw_error();
  Object<Data>* obj = as<Data>(o);
  new (&obj->data) Data(std::move(data));
  // The flag starts free; nothing has borrowed the new object yet.
  obj->readers = 0;
  return Ref::steal(o);
}

template <class Data>
void dealloc(PyObject* o) {
  // Read before freeing, because `o` is invalid after `free_fn`. The instance's reference to its
  // heap type is dropped last.
  PyTypeObject* type = Py_TYPE(o);
  as<Data>(o)->data.~Data();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(o);
  Py_DECREF(type);
}

// A reader's hold on an object's data while Python objects are built from it
// (building can run arbitrary Python code through the garbage collector).
template <class Data>
struct ReadHold {
  explicit ReadHold(Object<Data>* o) : obj(o) {
    // Readers may stack, but a setter holding `kWriting` makes the read raise. The destructor
    // undoes exactly one increment.
    check_readable(obj->readers);
    ++obj->readers;
  }
  ~ReadHold() { --obj->readers; }
  ReadHold(const ReadHold&) = delete;
  ReadHold& operator=(const ReadHold&) = delete;
  Object<Data>* obj;
};

// Replaces a stored value with an already converted one. The conversion ran
// before anything was touched, so code it ran never saw a half-written object.
template <class Data, class T>
void store(Object<Data>* obj, T& field, T&& value) {
  // A nonzero flag covers both live readers and a writer (-1). For example, an assignment made
  // from code run while a getter builds its list raises instead of freeing the vector being read.
  if (obj->readers != 0) raise(PyExc_RuntimeError, "Already borrowed");
  field = std::move(value);
}

// A setter's exclusive hold on an object's data for the whole of its work,
// Python code it runs included: reads meanwhile raise "Already mutably
// borrowed", other writes "Already borrowed".
template <class Data>
struct WriteHold {
  explicit WriteHold(Object<Data>* o) : obj(o) {
    // Entered only from a free flag, which is why the destructor can reset it to 0
    // unconditionally.
    if (obj->readers != 0) raise(PyExc_RuntimeError, "Already borrowed");
    obj->readers = kWriting;
  }
  ~WriteHold() { obj->readers = 0; }
  WriteHold(const WriteHold&) = delete;
  WriteHold& operator=(const WriteHold&) = delete;
  Object<Data>* obj;
};

// CPython passes a null value to a setter for `del obj.attr`. Returning -1 with AttributeError set
// refuses the deletion.
int no_deleter() {
  PyErr_SetString(PyExc_AttributeError, "property has no deleter");
  return -1;
}

// Getter / setter of a plain field converted by the shared rules.
template <class Data, class T, T Data::*M>
PyObject* get_field(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&] {
    // The hold spans the whole `to_py` build, so a setter run from that Python code cannot replace
    // the field mid-read.
    ReadHold<Data> hold(as<Data>(self));
    return to_py(hold.obj->data.*M).release();
  });
}

template <class Data, class T, T Data::*M>
int set_field(PyObject* self, PyObject* value, void* closure) {
  if (value == nullptr) return no_deleter();
  return guarded<int>(-1, [&] {
    // The closure carries the property name that `rw` stored. The value is converted before the
    // object is touched, so a failed conversion leaves the field unchanged.
    T v = property_value<T>(value, static_cast<const char*>(closure));
    Object<Data>* obj = as<Data>(self);
    store(obj, obj->data.*M, std::move(v));
    return 0;
  });
}

template <class Data, class T, T Data::*M>
constexpr PyGetSetDef rw(const char* name) {
  // The name is passed as closure so `set_field` can name the property; no docstring is set.
  return PyGetSetDef{name, &get_field<Data, T, M>, &set_field<Data, T, M>, nullptr, const_cast<char*>(name)};
}

template <class Data, class T, T Data::*M>
constexpr PyGetSetDef ro(const char* name, const char* doc = nullptr) {
  // With no setter, assigning to the property raises AttributeError from CPython itself.
  return PyGetSetDef{name, &get_field<Data, T, M>, nullptr, doc, nullptr};
}

// The classes are immutable, like built-in types: an instance's native data
// exists only because our own constructor (or a module function) built it,
// and a type whose __new__ could be replaced from Python would let
// object.__new__ hand out instances whose data was never constructed.
constexpr unsigned int kClassFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;

// Creates a type once per process from its definition.
PyTypeObject* make_type(PyTypeObject*& cache, PyType_Spec& def) {
  // If `PyType_FromSpec` fails, the cache stays null with the exception set, and the next call
  // tries again.
  if (cache == nullptr) cache = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&def));
  return cache;
}

// A constructor: binds (args, kwargs) against the signature in the class
// docstring and builds the object from fully converted data.
template <class Data, Data (*Read)(Args&)>
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs, const char* doc, Signature& sig) {
  return guarded<PyObject*>(nullptr, [&] {
    // `sig` is a function-local static of each `*_new`, so one Signature serves every call for
    // that class. `Data` is fully read before `new_object`, so a bad argument allocates nothing.
    parse_signature(doc, sig);
    Args a(sig, args, kwargs);
    Data data = Read(a);
    return new_object(type, std::move(data)).release();
  });
}

// ---- EdgeInput -------------------------------------------------------------

constexpr const char* kEdgeInputDoc =
    "EdgeInput(edge_id, uv_points, reversed=False)\n--\n\n"
    "A boundary edge with its UV polyline.";

EdgeInput read_edge_input(Args& a) {
  EdgeInput e;
  e.edge_id = a.get<std::uint64_t>(0);
  e.uv_points = a.get<std::vector<Uv>>(1);
  // Positions follow the docstring signature: 0 `edge_id`, 1 `uv_points`, 2 `reversed` (default
  // false).
  e.reversed = a.get<bool>(2, false);
  return e;
}

PyObject* edge_input_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static Signature sig;
  return construct<EdgeInput, read_edge_input>(type, args, kwargs, kEdgeInputDoc, sig);
}

PyGetSetDef edge_input_props[] = {
    rw<EdgeInput, std::uint64_t, &EdgeInput::edge_id>("edge_id"),
    rw<EdgeInput, std::vector<Uv>, &EdgeInput::uv_points>("uv_points"),
    rw<EdgeInput, bool, &EdgeInput::reversed>("reversed"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// No `tp_init` is installed: all construction happens in `tp_new` via `construct`.
PyType_Slot edge_input_slots[] = {
    {Py_tp_doc, const_cast<char*>(kEdgeInputDoc)},
    {Py_tp_new, reinterpret_cast<void*>(edge_input_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<EdgeInput>)},
    {Py_tp_getset, edge_input_props},
    {0, nullptr},
};

// The instance size includes the native data and the flag; the item size is 0 because the objects
// are not variable-sized.
PyType_Spec edge_input_def = {"builtins.EdgeInput", sizeof(Object<EdgeInput>), 0, kClassFlags,
                               edge_input_slots};

PyTypeObject* g_edge_input = nullptr;

// ---- FaceInput -------------------------------------------------------------

constexpr const char* kFaceInputDoc =
    "FaceInput(face_id, boundary_edges, holes=..., is_planar=True, mode=None)\n--\n\n"
    "Input for meshing a single face.\n"
    "\n"
    "`mode` accepts:\n"
    "  - `\"coarse\"` \u2014 minimal triangles, no refinement\n"
    "  - `(\"fine\", 2.0)` \u2014 refine to target edge length";

using Wire = std::vector<EdgeInput>;

FaceInputData read_face_input(Args& a) {
  FaceInputData f;
  f.face_id = a.get<std::uint64_t>(0);
  f.boundary_edges = a.get<Wire>(1);
  f.holes = a.get<std::vector<Wire>>(2, {});
  f.is_planar = a.get<bool>(3, true);
  PyObject* mode = a.obj(4);
  // An omitted or None `mode` keeps the default `StoredMode`. The property setter, by contrast,
  // passes None to `parse_mode`.
  if (mode != nullptr && mode != Py_None) f.mode = parse_mode(mode);
  return f;
}

PyObject* face_input_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static Signature sig;
  return construct<FaceInputData, read_face_input>(type, args, kwargs, kFaceInputDoc, sig);
}

// A new EdgeInput holding a copy, so editing an edge obtained from a getter never changes the
// face's stored edges.
Ref edge_object(const EdgeInput& e) { return new_object(edge_input_type(), EdgeInput(e)); }

PyObject* face_get_boundary_edges(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&] {
    ReadHold<FaceInputData> hold(as<FaceInputData>(self));
    const Wire& w = hold.obj->data.boundary_edges;
    // Builds a fresh list of fresh edge objects on every access. The setter is the generic
    // `set_field`, which converts each item through `Converter<EdgeInput>`.
    return build_list(w.size(), [&](size_t i) { return edge_object(w[i]); }).release();
  });
}

PyObject* face_get_holes(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&] {
    ReadHold<FaceInputData> hold(as<FaceInputData>(self));
    const auto& holes = hold.obj->data.holes;
    // A list per hole, each holding new EdgeInput copies, all built under the one read hold.
    return build_list(holes.size(), [&](size_t h) {
             const Wire& w = holes[h];
             return build_list(w.size(), [&](size_t i) { return edge_object(w[i]); });
           })
        .release();
  });
}

PyObject* face_get_mode(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&] {
    ReadHold<FaceInputData> hold(as<FaceInputData>(self));
    const StoredMode& m = hold.obj->data.mode;
    // Maps the stored name back to the accepted input forms. For example, a stored fine mode with
    // value 2.0 reads as ("fine", 2.0), one with no value reads as ("fine", 1.0), and any other
    // name reads as "coarse". The size field is not exposed.
    if (m.name == "adaptive") return to_py(std::string("adaptive")).release();
    if (m.name == "fine") return tuple_of(to_py(std::string("fine")), to_py(m.value.value_or(1.0))).release();
    return to_py(std::string("coarse")).release();
  });
}

int face_set_mode(PyObject* self, PyObject* value, void*) {
  if (value == nullptr) return no_deleter();
  return guarded<int>(-1, [&] {
    // The face is held for writing while the value is parsed, so warning
    // hooks and other code the parse runs cannot read or change it halfway.
    WriteHold<FaceInputData> hold(as<FaceInputData>(self));
    // None is a value of no accepted form here: it warns and stores coarse.
    hold.obj->data.mode = parse_mode(value);
    // The hold is released when the lambda returns or raises, so a failed parse still frees the
    // flag.
    return 0;
  });
}

// The `mode` entry gets no closure because `face_set_mode` ignores it.
PyGetSetDef face_input_props[] = {
    rw<FaceInputData, std::uint64_t, &FaceInputData::face_id>("face_id"),
    {"boundary_edges", face_get_boundary_edges, &set_field<FaceInputData, Wire, &FaceInputData::boundary_edges>,
     nullptr, const_cast<char*>("boundary_edges")},
    {"holes", face_get_holes, &set_field<FaceInputData, std::vector<Wire>, &FaceInputData::holes>, nullptr,
     const_cast<char*>("holes")},
    rw<FaceInputData, bool, &FaceInputData::is_planar>("is_planar"),
    {"mode", face_get_mode, face_set_mode, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot face_input_slots[] = {
    {Py_tp_doc, const_cast<char*>(kFaceInputDoc)},
    {Py_tp_new, reinterpret_cast<void*>(face_input_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<FaceInputData>)},
    {Py_tp_getset, face_input_props},
    {0, nullptr},
};

PyType_Spec face_input_def = {"builtins.FaceInput", sizeof(Object<FaceInputData>), 0, kClassFlags,
                               face_input_slots};

PyTypeObject* g_face_input = nullptr;

// ---- FaceOutput ------------------------------------------------------------

// [[i, j, k], ...] with one int object per vertex index shared by every row
// that names it: a vertex is a corner of about six triangles, so this saves
// most of the int objects of a large face.
PyObject* get_triangle_rows(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&] {
    // The GC pause applies only from `kGcPauseItems` triangles up. `ints` supplies the int objects
    // that `index_rows` places in the rows.
    ReadHold<FaceOutput> hold(as<FaceOutput>(self));
    const std::vector<Tri>& tris = hold.obj->data.triangles;
    GcPause pause(tris.size() >= kGcPauseItems);
    IndexInts ints(share_bound(max_index(tris), 3 * tris.size()));
    return index_rows(tris, ints).release();
  });
}

// Every property is read-only; `triangles` uses the shared-int row getter instead of the generic
// `to_py`.
PyGetSetDef face_output_props[] = {
    ro<FaceOutput, std::uint64_t, &FaceOutput::face_id>("face_id"),
    ro<FaceOutput, std::vector<Uv>, &FaceOutput::interior_uv_vertices>("interior_uv_vertices"),
    {"triangles", &get_triangle_rows, nullptr, nullptr, nullptr},
    ro<FaceOutput, std::size_t, &FaceOutput::num_boundary_vertices>("num_boundary_vertices"),
    ro<FaceOutput, std::vector<Uv>, &FaceOutput::boundary_uv_vertices>(
        "boundary_uv_vertices", "Boundary UVs the CDT used (indices 0..num_boundary_vertices)."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// No `tp_new` slot is set and the spec adds `DISALLOW_INSTANTIATION`, so calling `FaceOutput` from
// Python raises TypeError; instances come only from `core_to_py`.
PyType_Slot face_output_slots[] = {
    {Py_tp_doc, const_cast<char*>("Output from meshing a single face.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<FaceOutput>)},
    {Py_tp_getset, face_output_props},
    {0, nullptr},
};

PyType_Spec face_output_def = {"builtins.FaceOutput", sizeof(Object<FaceOutput>), 0,
                                kClassFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION, face_output_slots};

PyTypeObject* g_face_output = nullptr;

// ---- VolumeInput -----------------------------------------------------------

constexpr const char* kVolumeInputDoc =
    "VolumeInput(boundary_vertices, boundary_triangles, target_edge_length)\n--\n\n"
    "Input for volume (tetrahedral) meshing.";

VolumeInputData read_volume_input(Args& a) {
  VolumeInputData v;
  v.boundary_vertices = a.get<std::vector<Point3>>(0);
  v.boundary_triangles = a.get<std::vector<Tri>>(1);
  // 0 `boundary_vertices`, 1 `boundary_triangles`, 2 `target_edge_length`, with no defaults.
  v.target_edge_length = a.get<double>(2);
  return v;
}

PyObject* volume_input_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static Signature sig;
  return construct<VolumeInputData, read_volume_input>(type, args, kwargs, kVolumeInputDoc, sig);
}

PyGetSetDef volume_input_props[] = {
    rw<VolumeInputData, std::vector<Point3>, &VolumeInputData::boundary_vertices>("boundary_vertices"),
    rw<VolumeInputData, std::vector<Tri>, &VolumeInputData::boundary_triangles>("boundary_triangles"),
    rw<VolumeInputData, double, &VolumeInputData::target_edge_length>("target_edge_length"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot volume_input_slots[] = {
    {Py_tp_doc, const_cast<char*>(kVolumeInputDoc)},
    {Py_tp_new, reinterpret_cast<void*>(volume_input_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<VolumeInputData>)},
    {Py_tp_getset, volume_input_props},
    {0, nullptr},
};

PyType_Spec volume_input_def = {"builtins.VolumeInput", sizeof(Object<VolumeInputData>), 0, kClassFlags,
                                 volume_input_slots};

PyTypeObject* g_volume_input = nullptr;

// ---- VolumeOutput ----------------------------------------------------------

PyObject* volume_get_stats(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&] {
    ReadHold<VolumeOutputData> hold(as<VolumeOutputData>(self));
    // If an insertion fails, the exception propagates and the dict Ref releases the partly filled
    // dict.
    Ref dict = Ref::checked(PyDict_New());
    for (const auto& [key, count] : hold.obj->data.stats) {
      Ref v = to_py(count);
      if (PyDict_SetItemString(dict.get(), key.c_str(), v.get()) < 0) throw_error();
    }
    return dict.release();
  });
}

PyObject* volume_get_interior(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&] {
    ReadHold<VolumeOutputData> hold(as<VolumeOutputData>(self));
    // Builds a new array each read, under the hold, from the stored vector.
    return numpy_points(hold.obj->data.interior_vertices).release();
  });
}

PyObject* volume_get_tets(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&] {
    ReadHold<VolumeOutputData> hold(as<VolumeOutputData>(self));
    return numpy_index_rows(hold.obj->data.tetrahedra).release();
  });
}

PyObject* volume_get_num_tets(PyObject* self, void*) {
  // Takes no hold: the size is read before `to_py` creates any Python object, and VolumeOutput has
  // no setters.
  return guarded<PyObject*>(nullptr, [&] { return to_py(as<VolumeOutputData>(self)->data.tetrahedra.size()).release(); });
}

PyGetSetDef volume_output_props[] = {
    {"boundary_recovery_stats", volume_get_stats, nullptr, nullptr, nullptr},
    {"interior_vertices", volume_get_interior, nullptr,
     "Interior (Steiner) vertices as an (n, 3) float64 numpy array.\n"
     "\n"
     "Arrays rather than lists: nested Python lists of a large tetrahedral mesh cost about ten\n"
     "times the memory of a flat array, and a list property converted the whole mesh again on\n"
     "every access. Each read returns a fresh copy.",
     nullptr},
    {"tetrahedra", volume_get_tets, nullptr, "Tetrahedra as an (m, 4) int64 numpy array of vertex indices.", nullptr},
    {"num_tetrahedra", volume_get_num_tets, nullptr, "Tet count without materializing the connectivity array.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot volume_output_slots[] = {
    {Py_tp_doc, const_cast<char*>("Output from volume meshing.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<VolumeOutputData>)},
    {Py_tp_getset, volume_output_props},
    {0, nullptr},
};

// As with FaceOutput, Python code cannot instantiate this class; only `volume_output_to_py`
// creates instances.
PyType_Spec volume_output_def = {"builtins.VolumeOutput", sizeof(Object<VolumeOutputData>), 0,
                                  kClassFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION, volume_output_slots};

PyTypeObject* g_volume_output = nullptr;

template <class Data>
Borrowed<Data> borrow_as(PyObject* o, PyTypeObject* type, const char* class_name) {
  if (type == nullptr) throw_error();
  if (!PyObject_TypeCheck(o, type)) raise(PyExc_TypeError, "'" + type_name(o) + "' object is not a " + class_name);
  Object<Data>* obj = as<Data>(o);
  return Borrowed<Data>(o, obj->data, obj->readers);
}

}  // namespace

void check_readable(int flag) {
  // Any number of readers is acceptable; only a setter's `kWriting` blocks a read.
  if (flag == kWriting) raise(PyExc_RuntimeError, "Already mutably borrowed");
}

// Each accessor creates its type on its first call and returns the cached pointer afterwards.
PyTypeObject* edge_input_type() { return make_type(g_edge_input, edge_input_def); }
PyTypeObject* face_input_type() { return make_type(g_face_input, face_input_def); }
PyTypeObject* face_output_type() { return make_type(g_face_output, face_output_def); }
PyTypeObject* volume_input_type() { return make_type(g_volume_input, volume_input_def); }
PyTypeObject* volume_output_type() { return make_type(g_volume_output, volume_output_def); }

Borrowed<FaceInputData> borrow_face_input(PyObject* o) {
  return borrow_as<FaceInputData>(o, face_input_type(), "FaceInput");
}

Borrowed<VolumeInputData> borrow_volume_input(PyObject* o) {
  return borrow_as<VolumeInputData>(o, volume_input_type(), "VolumeInput");
}

EdgeInput Converter<EdgeInput>::convert(PyObject* o) {
  PyTypeObject* type = edge_input_type();
  if (type == nullptr) throw_error();
  if (!PyObject_TypeCheck(o, type)) raise(PyExc_TypeError, "'" + type_name(o) + "' object is not an EdgeInput");
  Object<EdgeInput>* obj = as<EdgeInput>(o);
  // The read hold lasts only for the copy: the returned EdgeInput is independent, and the object
  // is not kept.
  ReadHold<EdgeInput> hold(obj);
  return obj->data;
}

FaceInputData Converter<FaceInputData>::convert(PyObject* o) {
  // The copy is made while the borrow is held; the borrow ends when `face` goes out of scope after
  // the return value is built.
  Borrowed<FaceInputData> face = borrow_face_input(o);
  return *face;
}

// The stored edge already has the core type, so conversion is a plain copy.
EdgeInput edge_to_core(const EdgeInput& e) { return e; }

mesher::types::FaceInput face_to_core(const FaceInputData& f) {
  mesher::types::FaceInput out;
  out.face_id = f.face_id;
  out.boundary_edges.reserve(f.boundary_edges.size());
  for (const auto& e : f.boundary_edges) out.boundary_edges.push_back(edge_to_core(e));
  out.holes.reserve(f.holes.size());
  for (const auto& hole : f.holes) {
    auto& h = out.holes.emplace_back();
    h.reserve(hole.size());
    for (const auto& e : hole) h.push_back(edge_to_core(e));
  }
  out.is_planar = f.is_planar;
  // The mode is rebuilt from its stored parts, with the size field copied, so the object's own
  // mode stays usable.
  out.mode = mode_from_parts(f.mode.name, f.mode.value, f.mode.size_field);
  return out;
}

// Moves the edges, holes and size field out of `f`; afterwards `f` holds moved-from containers and
// is not meant to be used.
mesher::types::FaceInput face_into_core(FaceInputData&& f) {
  mesher::types::FaceInput out;
  out.face_id = f.face_id;
  out.boundary_edges = std::move(f.boundary_edges);
  out.holes = std::move(f.holes);
  out.is_planar = f.is_planar;
  out.mode = mode_from_parts(f.mode.name, f.mode.value, std::move(f.mode.size_field));
  return out;
}

Ref core_to_py(FaceOutput&& out) { return new_object(face_output_type(), std::move(out)); }

Ref volume_output_to_py(volume::types::VolumeOutput&& out) {
  // `s` refers to stats that are never moved, so reading it after the vector moves below is valid.
  const auto& s = out.boundary_recovery_stats;
  VolumeOutputData d;
  d.interior_vertices = std::move(out.interior_vertices);
  d.tetrahedra = std::move(out.tetrahedra);
  // Fixes the key order the `boundary_recovery_stats` dict shows.
  d.stats = {{"edges_recovered", s.edges_recovered},
             {"faces_recovered", s.faces_recovered},
             {"edges_failed", s.edges_failed},
             {"faces_failed", s.faces_failed},
             {"tets_cut_by_boundary", s.tets_cut_by_boundary}};
  return new_object(volume_output_type(), std::move(d));
}

}  // namespace tarnwick::py
