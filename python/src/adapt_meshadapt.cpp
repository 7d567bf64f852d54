// MeshAdapt face meshing: one face, a parallel batch, or an initial mesh
// followed by single adaptation steps. Thin wrappers that convert the
// arguments, parse the size-field dicts, call the core once with the
// interpreter lock held and build new Python objects from the result.
#include <Python.h>

#include <cstddef>
#include <utility>
#include <vector>

#include "base/types.hpp"
#include "functions.hpp"
#include "meshadapt/driver.hpp"
#include "modes.hpp"
#include "py/args.hpp"
#include "py/build.hpp"

namespace tarnwick::py {

namespace {

namespace md = meshadapt::driver;

using Uvs = std::vector<Uv>;
using Tris = std::vector<Tri>;

// The settings every wrapper passes: the caller's step cap with the fixed
// collapse and split ratios.
md::MeshAdaptConfig config_for(std::size_t max_iterations) {
  return md::MeshAdaptConfig{max_iterations, 0.7, 1.4};
}

// A tuple member left unconverted, held by a strong reference: Python code
// run by a later conversion may drop the tuple from its list.
struct HeldObject {
  Ref obj;
};

// The size field of argument i, after the other arguments have converted.
size_field::SizeField size_field_arg(Args& a, std::size_t i) {
  PyObject* o = a.obj(i);
  if (!PyDict_Check(o)) raise(PyExc_ValueError, "size_field must be a dict");
  return parse_size_field(o);
}

Ref mesh_tuple(const Uvs& uv, const Tris& tris) { return tuple_of(to_py(uv), to_py(tris)); }

PyObject* meshadapt_face(Args& a) {
  auto boundary = a.get<Uvs>(0);
  const auto max_iterations = a.get<std::size_t>(2, 10);
  const size_field::SizeField field = size_field_arg(a, 1);
  const md::UvMesh out = md::mesh_face_meshadapt(boundary, field, config_for(max_iterations));
  return mesh_tuple(out.first, out.second).release();
}

PyObject* meshadapt_faces_parallel(Args& a);

PyObject* meshadapt_face_init(Args& a) {
  auto boundary = a.get<Uvs>(0);
  const size_field::SizeField field = size_field_arg(a, 1);
  const md::UvMesh out = md::meshadapt_init(boundary, field);
  return mesh_tuple(out.first, out.second).release();
}

PyObject* meshadapt_face_step_py(Args& a) {
  auto vertices = a.get<Uvs>(0);
  auto triangles = a.get<Tris>(1);
  const auto max_iterations = a.get<std::size_t>(3, 10);
  const size_field::SizeField field = size_field_arg(a, 2);
  const md::StepResult out = md::meshadapt_face_step(vertices, triangles, field, config_for(max_iterations));
  return tuple_of(to_py(out.vertices), to_py(out.triangles), to_py(out.changed)).release();
}

}  // namespace

template <>
struct Converter<HeldObject> {
  static HeldObject convert(PyObject* o) { return {Ref::borrow(o)}; }
};

namespace {

PyObject* meshadapt_faces_parallel(Args& a) {
  auto inputs = a.get<std::vector<std::pair<Uvs, HeldObject>>>(0);
  const auto max_iterations = a.get<std::size_t>(1, 10);
  // Every face is parsed before any is meshed, so that the pool's workers
  // never touch a Python object and a bad item meshes nothing.
  std::vector<md::FaceJob> faces;
  faces.reserve(inputs.size());
  for (auto& [boundary, sf] : inputs) {
    if (!PyDict_Check(sf.obj.get())) raise(PyExc_ValueError, "each size_field must be a dict");
    size_field::SizeField field = parse_size_field(sf.obj.get());
    faces.emplace_back(std::move(boundary), std::move(field));
  }
  const std::vector<md::UvMesh> out = md::mesh_faces_meshadapt_parallel(faces, config_for(max_iterations));
  return build_list(out.size(), [&](std::size_t i) { return mesh_tuple(out[i].first, out[i].second); })
      .release();
}

}  // namespace

extern const FunctionDef meshadapt_face_def = function<meshadapt_face>(
    "meshadapt_face(boundary_uv, size_field, max_iterations=10)\n--\n\n"
    "Mesh a face in its (u, v) parameter space by MeshAdapt: triangulate the\n"
    "boundary polygon (closed from its last point back to the first), then\n"
    "adapt the triangles to the size field by at most max_iterations steps of\n"
    "edge splits, collapses, swaps and smoothing.\n"
    "\n"
    "Returns (vertices_uv, triangles), counter-clockwise in (u, v).");

extern const FunctionDef meshadapt_faces_parallel_def = function<meshadapt_faces_parallel>(
    "meshadapt_faces_parallel(inputs, max_iterations=10)\n--\n\n"
    "meshadapt_face for every (boundary_uv, size_field) tuple of inputs, in\n"
    "parallel on the worker pool. Returns one (vertices_uv, triangles) tuple\n"
    "per input, in input order.");

extern const FunctionDef meshadapt_face_init_def = function<meshadapt_face_init>(
    "meshadapt_face_init(boundary_uv, size_field)\n--\n\n"
    "The initial triangulation of the boundary polygon, before any adaptation\n"
    "(the size field does not change it). Returns (vertices_uv, triangles),\n"
    "ready for meshadapt_face_step_py.");

extern const FunctionDef meshadapt_face_step_py_def = function<meshadapt_face_step_py>(
    "meshadapt_face_step_py(vertices_uv, triangles, size_field, max_iterations=10)\n--\n\n"
    "One MeshAdapt step (splits, swaps, collapses and smoothing) on the given\n"
    "mesh; max_iterations has no effect on a single step.\n"
    "\n"
    "Returns (vertices_uv, triangles, changed), where changed is True when an\n"
    "edge was split, collapsed or swapped.");

}  // namespace tarnwick::py
