// The 3-D surface optimizer: a thin wrapper that converts the arguments,
// checks that there is one target length per vertex, calls the core once with
// the interpreter lock held and builds new Python lists from the result.
#include <Python.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/types.hpp"
#include "functions.hpp"
#include "mesh3d/adjacency.hpp"
#include "mesh3d/optimize.hpp"
#include "py/args.hpp"
#include "py/build.hpp"

namespace tarnwick::py {

namespace {

PyObject* optimize_mesh_3d(Args& a) {
  mesh3d::Mesh3DOptInput in;
  in.vertices = a.get<std::vector<Point3>>(0);
  in.triangles = a.get<std::vector<Tri>>(1);
  in.target_h = a.get<std::vector<double>>(2);
  in.num_boundary_vertices = a.get<std::size_t>(3);
  in.passes = a.get<std::size_t>(4, 3);
  in.collapse_ratio = a.get<double>(5, 0.3);
  if (in.target_h.size() != in.vertices.size())
    raise(PyExc_ValueError, "target_h length (" + std::to_string(in.target_h.size()) +
                                ") must match vertices length (" + std::to_string(in.vertices.size()) + ")");
  const auto [vertices, triangles] = mesh3d::optimize_mesh_3d(in);
  return tuple_of(to_py(vertices), to_py(triangles)).release();
}

}  // namespace

extern const FunctionDef optimize_mesh_3d_def = function<optimize_mesh_3d>(
    "optimize_mesh_3d(vertices, triangles, target_h, num_boundary_vertices, passes=3, collapse_ratio=0.3)\n--\n\n"
    "Move a 3-D triangle surface towards the target edge length given per\n"
    "vertex (target_h). Each pass splits edges longer than 1.4 times the mean\n"
    "target length of their ends, collapses edges shorter than collapse_ratio\n"
    "times it, drops vertices no triangle uses, swaps diagonals that improve\n"
    "the worse of two triangles, and smooths the free vertices. Vertices with\n"
    "an index below num_boundary_vertices and vertices on open edges never move\n"
    "and are never merged away.\n"
    "\n"
    "Returns (vertices, triangles).");

}  // namespace tarnwick::py
