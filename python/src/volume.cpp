// Volume meshing: lends the VolumeInput's own vectors to the core (no copy),
// holds the interpreter lock while the core runs (the worker pool never
// touches Python objects) and moves the result into a new VolumeOutput.
#include <Python.h>

#include <span>

#include "classes.hpp"
#include "functions.hpp"
#include "py/args.hpp"
#include "repair_capped.hpp"
#include "volume/volume.hpp"

namespace tarnwick::py {
namespace {

PyObject* mesh_volume(Args& a) {
  PyObject* obj = a.obj(0);
  auto borrowed = [&] {
    try {
      return borrow_volume_input(obj);
    } catch (const Error&) {
      name_pending_error("argument", a.name(0));
      throw;
    }
  };
  auto input = borrowed();
  const volume::types::VolumeInputView view{
      std::span<const Point3>(input->boundary_vertices),
      std::span<const Tri>(input->boundary_triangles), input->target_edge_length};
  // A mesh that would outgrow the interior-point cap is refused as MemoryError.
  auto out = capped([&] { return volume::mesh_volume_ref(view); });
  if (!out) to_py_err(std::move(out.error()));
  return volume_output_to_py(std::move(*out)).release();
}

}  // namespace

extern const FunctionDef mesh_volume_def = function<mesh_volume>(
    "mesh_volume(input)\n--\n\n"
    "Fills the closed boundary surface of a VolumeInput with positively\n"
    "oriented tetrahedra of about its target edge length. Boundary vertices\n"
    "keep their ids; the returned VolumeOutput lists the added points as\n"
    "interior_vertices (ids from len(boundary_vertices) on). Raises\n"
    "ValueError on invalid input.");

}  // namespace tarnwick::py
