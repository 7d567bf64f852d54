// decimate_qem: quadric-error decimation of a 3-D triangle surface. The core
// edits the converted lists in place, and those same vectors become the
// result, with no further copy.
#include <Python.h>

#include <cstddef>
#include <vector>

#include "base/types.hpp"
#include "functions.hpp"
#include "mesh3d/qem.hpp"
#include "py/args.hpp"
#include "py/build.hpp"

namespace tarnwick::py {

namespace {

PyObject* decimate_qem(Args& a) {
  auto vertices = a.get<std::vector<Point3>>(0);
  auto triangles = a.get<std::vector<Tri>>(1);
  const double target_h = a.get<double>(2);
  const auto num_boundary = a.get<std::size_t>(3, 0);
  mesh3d::decimate_qem(vertices, triangles, target_h, num_boundary);
  GcPause pause;
  IndexInts ints(share_bound(max_index(triangles), 3 * triangles.size()));
  return tuple_of(to_py(vertices), index_rows(triangles, ints)).release();
}

}  // namespace

extern const FunctionDef decimate_qem_def = function<decimate_qem>(
    "decimate_qem(vertices, triangles, target_h, num_boundary=0)\n--\n\n"
    "Coarsen a triangle surface by quadric-error edge collapses.\n\n"
    "Works in passes (at most 50) until the sampled median edge length reaches\n"
    "target_h / 2, fewer than 201 triangles remain, or a pass collapses nothing.\n"
    "Vertices below num_boundary and vertices on open edges never move or merge.\n"
    "Returns (vertices, triangles); vertices no triangle uses are dropped.");

}  // namespace tarnwick::py
