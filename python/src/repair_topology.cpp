// Topology cleanup, seam stitching, winding repair, volumes, edge-length
// refinement and the parameter-space helpers: thin wrappers that convert the
// arguments, call the core once with the interpreter lock held and build new
// Python objects from the result.
#include <Python.h>

#include <array>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/types.hpp"
#include "functions.hpp"
#include "py/args.hpp"
#include "py/build.hpp"
#include "repair_capped.hpp"
#include "utils/refine_edges.hpp"
#include "utils/seams.hpp"
#include "utils/topology.hpp"
#include "utils/uv.hpp"
#include "utils/winding.hpp"

namespace tarnwick::py {

namespace {

using Points = std::vector<Point3>;
using Tris = std::vector<Tri>;
using Uvs = std::vector<Uv>;

// Like every wrapper here, it converts all its arguments before the core is called, so any Python
// code a conversion runs has finished by then. It returns the 3-tuple (boundary vertices, boundary
// edge count, edge count).
PyObject* boundary_census(Args& a) {
  auto tris = a.get<Tris>(0);
  const utils::BoundaryCensus c = utils::boundary_census(tris);
  return tuple_of(to_py(c.boundary_vertices), to_py(c.n_boundary_edges), to_py(c.n_edges)).release();
}

PyObject* interp_grid_bilinear(Args& a) {
  auto uvs = a.get<Uvs>(0);
  auto grid = a.get<std::vector<double>>(1);
  auto grid_n = a.get<std::size_t>(2);
  // Each initialiser in one declaration is sequenced, so u0, u1, v0 and v1 are converted in
  // argument order and the first failing one is reported.
  const double u0 = a.get<double>(3), u1 = a.get<double>(4), v0 = a.get<double>(5), v1 = a.get<double>(6);
  return result(utils::interp_grid_bilinear(uvs, grid, grid_n, u0, u1, v0, v1));
}

PyObject* fill_missing_uvs(Args& a) {
  auto tris = a.get<Tris>(0);
  auto uvs = a.get<Uvs>(1);
  auto n_verts = a.get<std::size_t>(2);
  // capped turns a SizeCapExceeded from the core into MemoryError; the tuple is built only when
  // the core returns.
  utils::FilledUvs r = capped([&] { return utils::fill_missing_uvs(tris, uvs, n_verts); });
  return tuple_of(to_py(r.uvs), to_py(r.filled_indices)).release();
}

PyObject* surface_enclosed_volume(Args& a) {
  auto vertices = a.get<Points>(0);
  auto tris = a.get<Tris>(1);
  return result(utils::surface_enclosed_volume(vertices, tris));
}

PyObject* tet_mesh_volume(Args& a) {
  auto vertices = a.get<Points>(0);
  auto tets = a.get<std::vector<Tet>>(1);
  return result(utils::tet_mesh_volume(vertices, tets));
}

// A flag list by the shared item rules. (std::vector<bool> has no element
// references, which the array fast path of the vector conversion needs.)
std::vector<bool> flag_list(Args& a, std::size_t i) {
  // The flags are read item by item with from_py<bool>, so only Python or NumPy bools are
  // accepted; an int flag is a TypeError.
  PyObject* o = a.obj(i);
  std::vector<bool> out;
  try {
    const Py_ssize_t n = sequence_length(o);
    // reserve_hint limits the reservation when a custom __len__ claims a huge size.
    out.reserve(reserve_hint(o, n));
    for_each_item(o, n, [&](PyObject* item) { out.push_back(from_py<bool>(item)); });
  } catch (const Error&) {
    // The TypeError or OverflowError is given the argument's name; rethrowing keeps Error going to
    // the entry point, with the exception still set.
    name_pending_error("argument", a.name(i));
    throw;
  }
  return out;
}

PyObject* collect_wire_uv(Args& a) {
  auto edges = a.get<std::vector<Uvs>>(0);
  auto reversed = flag_list(a, 1);
  return result(utils::collect_wire_uv(edges, reversed));
}

// The items of a dict as a new list of (key, value) tuples, so that Python
// code run by a conversion cannot invalidate the walk.
Ref dict_items(PyObject* dict) { return Ref::checked(PyDict_Items(dict)); }

PyObject* fix_normals_bfs(Args& a) {
  auto vertices = a.get<Points>(0);
  PyObject* outer = a.obj(1);
  // PyDict_Check also accepts dict subclasses; anything else is a TypeError that names the
  // argument.
  if (!PyDict_Check(outer))
    raise(PyExc_TypeError, std::string("argument '") + a.name(1) + "': expected a dict, got " + type_name(outer));
  utils::SolidFaceTriangles in;
  // The walk uses a new list of (key, value) tuples owned here, so conversions that run Python
  // code and change the dict cannot upset the loop.
  Ref solids = dict_items(outer);
  for (Py_ssize_t i = 0; i < PyList_Size(solids.get()); ++i) {
    // Each item is a 2-tuple made by PyDict_Items, so the borrowed key and value stay alive while
    // the list does. A key that does not convert to std::size_t, such as a negative int, raises
    // OverflowError without the argument's name.
    PyObject* item = PyList_GetItem(solids.get(), i);  // borrowed from the list we own
    const auto solid = from_py<std::size_t>(PyTuple_GetItem(item, 0));
    PyObject* inner = PyTuple_GetItem(item, 1);
    // The TypeError names the solid id it was found under, for example "... for solid 3, got
    // list".
    if (!PyDict_Check(inner))
      raise(PyExc_TypeError, "expected a dict of face id to triangles for solid " + std::to_string(solid) +
                                 ", got " + type_name(inner));
    utils::FaceTriangles faces;
    Ref face_items = dict_items(inner);
    for (Py_ssize_t j = 0; j < PyList_Size(face_items.get()); ++j) {
      PyObject* fi = PyList_GetItem(face_items.get(), j);
      const auto face = from_py<std::size_t>(PyTuple_GetItem(fi, 0));
      // The triangles of each face go through the Tris conversion, so a NumPy array takes the
      // buffer fast path.
      faces[face] = from_py<Tris>(PyTuple_GetItem(fi, 1));
    }
    in[solid] = std::move(faces);
  }

  // The core receives the whole nested map at once; the result maps are walked in key order to
  // build the new dicts.
  const utils::SolidFaceTriangles out = utils::fix_normals_bfs(vertices, in);

  // Both levels list their ids in ascending order.
  Ref result_dict = Ref::checked(PyDict_New());
  for (const auto& [solid, faces] : out) {
    Ref inner = Ref::checked(PyDict_New());
    for (const auto& [face, list] : faces) {
      Ref key = to_py(face);
      Ref value = to_py(list);
      // PyDict_SetItem takes its own references to key and value, so the local Refs release theirs
      // at the end of each pass. On failure, inner and result_dict are released as the stack
      // unwinds.
      if (PyDict_SetItem(inner.get(), key.get(), value.get()) < 0) throw_error();
    }
    Ref key = to_py(solid);
    if (PyDict_SetItem(result_dict.get(), key.get(), inner.get()) < 0) throw_error();
  }
  // Ownership of the new dict passes to the caller.
  return result_dict.release();
}

PyObject* fill_boundary_holes(Args& a) {
  auto vertices = a.get<Points>(0);
  auto tris = a.get<Tris>(1);
  return result(utils::fill_boundary_holes(vertices, tris));
}

PyObject* close_open_edges(Args& a) {
  auto vertices = a.get<Points>(0);
  auto tris = a.get<Tris>(1);
  return result(utils::close_open_edges(vertices, tris));
}

PyObject* refine_surface_to_edge_length(Args& a) {
  auto vertices = a.get<Points>(0);
  auto tris = a.get<Tris>(1);
  // A Python int is accepted as well, since the double rule takes anything float() accepts.
  const double max_edge_length = a.get<double>(2);
  utils::RefinedSurface r =
      capped([&] { return utils::refine_surface_to_edge_length(vertices, tris, max_edge_length); });
  return tuple_of(to_py(r.vertices), to_py(r.triangles)).release();
}

PyObject* refine_surface_to_edge_length_boundary_aware(Args& a) {
  auto vertices = a.get<Points>(0);
  auto tris = a.get<Tris>(1);
  auto face_ids = a.get<std::vector<std::size_t>>(2);
  const double max_edge_length = a.get<double>(3);
  // An (m, 2) NumPy integer array takes the buffer fast path. Negative entries fall back to the
  // sequence path and raise OverflowError there.
  auto boundary = a.get<std::vector<std::array<std::size_t, 2>>>(4);
  // Checked after every argument is converted and before the core runs: 4 face ids for 3 triangles
  // raises "face_ids length (4) must match triangles length (3)".
  if (face_ids.size() != tris.size())
    raise(PyExc_ValueError, "face_ids length (" + std::to_string(face_ids.size()) +
                                ") must match triangles length (" + std::to_string(tris.size()) + ")");
  utils::RefinedSurface r = capped([&] {
    return utils::refine_surface_to_edge_length_boundary_aware(vertices, tris, face_ids, max_edge_length, boundary);
  });
  return tuple_of(to_py(r.vertices), to_py(r.triangles), to_py(r.face_ids)).release();
}

PyObject* cleanup_non_manifold(Args& a) {
  auto vertices = a.get<Points>(0);
  auto tris = a.get<Tris>(1);
  return result(utils::cleanup_non_manifold(vertices, tris));
}

PyObject* stitch_non_manifold_seams(Args& a) {
  auto vertices = a.get<Points>(0);
  auto tris = a.get<Tris>(1);
  return result(utils::stitch_non_manifold_seams(vertices, tris));
}

PyObject* add_multi_ring_pole_fan(Args& a) {
  auto verts_uv = a.get<Uvs>(0);
  auto tris = a.get<Tris>(1);
  // Each entry must be a real tuple (v, index); a list [v, index] is a TypeError under the tuple
  // rule.
  auto row = a.get<std::vector<std::pair<double, std::size_t>>>(2);
  const double u0 = a.get<double>(3), u1 = a.get<double>(4);
  const double v_pole = a.get<double>(5), v_boundary = a.get<double>(6);
  // Only a bool is accepted here; passing 1 raises TypeError.
  const bool pole_at_top = a.get<bool>(7);
  // The core changes the converted vectors in place. The Python objects that were passed in stay
  // as they were, and the result is built from the changed vectors.
  utils::add_multi_ring_pole_fan(verts_uv, tris, row, u0, u1, v_pole, v_boundary, pole_at_top);
  return tuple_of(to_py(verts_uv), to_py(tris)).release();
}

}  // namespace

// extern gives these namespace-scope const objects external linkage, which they would otherwise
// lack. The docstring's first line followed by "--" and a blank line is the form the interpreter
// reads as the call signature.
extern const FunctionDef boundary_census_def = function<boundary_census>(
    "boundary_census(triangles)\n--\n\n"
    "Count the open edges of a triangle list (edges used by exactly one\n"
    "triangle side) and list their vertices.\n"
    "\n"
    "Returns (boundary_vertex_indices, n_boundary_edges, n_edges).");

extern const FunctionDef interp_grid_bilinear_def = function<interp_grid_bilinear>(
    "interp_grid_bilinear(uvs, h_grid, grid_n, u0, u1, v0, v1)\n--\n\n"
    "Sample a grid_n x grid_n grid of values spanning [u0, u1] x [v0, v1]\n"
    "bilinearly at each (u, v) point; points outside are clamped to the grid.");

extern const FunctionDef fill_missing_uvs_def = function<fill_missing_uvs>(
    "fill_missing_uvs(triangles, uvs, n_verts)\n--\n\n"
    "Give every vertex whose UV is missing (NaN) the mean UV of its triangle\n"
    "neighbours. Returns (uvs, filled_indices).");

extern const FunctionDef surface_enclosed_volume_def = function<surface_enclosed_volume>(
    "surface_enclosed_volume(vertices, triangles)\n--\n\n"
    "Volume enclosed by a triangle surface, whatever its winding; shells inside\n"
    "other shells are subtracted.");

extern const FunctionDef tet_mesh_volume_def = function<tet_mesh_volume>(
    "tet_mesh_volume(vertices, tetrahedra)\n--\n\n"
    "Sum of the absolute volumes of the tetrahedra.");

extern const FunctionDef collect_wire_uv_def = function<collect_wire_uv>(
    "collect_wire_uv(edges, reversed)\n--\n\n"
    "Chain the (u, v) polylines of a wire's edges, each read reversed where its\n"
    "flag is set, into one polyline without repeated shared endpoints.");

extern const FunctionDef fix_normals_bfs_def = function<fix_normals_bfs>(
    "fix_normals_bfs(vertices, triangles_by_solid_by_face)\n--\n\n"
    "Orient the triangles of each solid consistently per shell: outer shells\n"
    "outward, shells nested in another shell inward. Returns a new dict of the\n"
    "same shape {solid id: {face id: triangles}}.");

extern const FunctionDef fill_boundary_holes_def = function<fill_boundary_holes>(
    "fill_boundary_holes(vertices, triangles)\n--\n\n"
    "Close the loops of open edges with fans of triangles wound like the\n"
    "surface around them.");

extern const FunctionDef close_open_edges_def = function<close_open_edges>(
    "close_open_edges(vertices, triangles)\n--\n\n"
    "Close open edges greedily with triangles to a nearby common open\n"
    "neighbour, then remove repeated triangles.");

extern const FunctionDef refine_surface_to_edge_length_def = function<refine_surface_to_edge_length>(
    "refine_surface_to_edge_length(vertices, triangles, max_edge_length)\n--\n\n"
    "Split edges longer than max_edge_length at their midpoints (up to ten\n"
    "passes). Returns (vertices, triangles).");

// The signature line is split over two literals; they join into one string, so the "--" marker
// still follows it.
extern const FunctionDef refine_surface_to_edge_length_boundary_aware_def =
    function<refine_surface_to_edge_length_boundary_aware>(
        "refine_surface_to_edge_length_boundary_aware(vertices, triangles, face_ids, max_edge_length, "
        "boundary_edges)\n--\n\n"
        "Refine like refine_surface_to_edge_length, but never split the given\n"
        "boundary edges; every piece keeps its triangle's face id.\n"
        "Returns (vertices, triangles, face_ids).");

extern const FunctionDef cleanup_non_manifold_def = function<cleanup_non_manifold>(
    "cleanup_non_manifold(vertices, triangles)\n--\n\n"
    "Remove repeated triangles and the smallest triangles beyond two on an\n"
    "edge, fill the holes left behind, and close open edges.");

extern const FunctionDef stitch_non_manifold_seams_def = function<stitch_non_manifold_seams>(
    "stitch_non_manifold_seams(vertices, triangles)\n--\n\n"
    "Make overlapping seam strips share vertices by splitting the triangles\n"
    "around edges that carry four triangles.");

extern const FunctionDef add_multi_ring_pole_fan_def = function<add_multi_ring_pole_fan>(
    "add_multi_ring_pole_fan(verts_uv, tris, boundary_row, u0, u1, v_pole, v_boundary, pole_at_top)\n--\n\n"
    "Close the region between a row of boundary vertices and a pole with two\n"
    "rings, a pole fan and two strips. Returns new (verts_uv, tris) lists.");

}  // namespace tarnwick::py
