// Collapse-only coarsening of periodic surface meshes: converts the
// arguments, calls the core once with the interpreter lock held and returns
// new lists.
#include <Python.h>

#include <cstddef>
#include <utility>
#include <vector>

#include "base/types.hpp"
#include "functions.hpp"
#include "mesh3d/periodic.hpp"
#include "py/args.hpp"

namespace tarnwick::py {

namespace {

PyObject* collapse_periodic_mesh_3d(Args& a) {
  mesh3d::CollapsePeriodicInput in;
  in.vertices = a.get<std::vector<Point3>>(0);
  in.triangles = a.get<std::vector<Tri>>(1);
  in.passes = a.get<std::size_t>(2, 3);
  in.collapse_ratio = a.get<double>(3, 0.7);
  return result(mesh3d::collapse_periodic_mesh_3d(in));
}

}  // namespace

extern const FunctionDef collapse_periodic_mesh_3d_def = function<collapse_periodic_mesh_3d>(
    "collapse_periodic_mesh_3d(vertices, triangles, passes=3, collapse_ratio=0.7)\n--\n\n"
    "Coarsen a closed triangle surface by edge collapses alone: each pass\n"
    "collapses, shortest first, the edges no longer than collapse_ratio times\n"
    "the median edge length, keeping one endpoint where it is. Border and\n"
    "non-manifold vertices stay; collapses that would change the edge's link,\n"
    "repeat a triangle, flip a normal or leave a sliver are refused.\n"
    "Returns (vertices, triangles) holding only the vertices still used.");

}  // namespace tarnwick::py
