// The solid overlap check: converts the assembly, runs the pair tests with the
// interpreter lock held (the worker pool does the parallel part) and returns
// one tuple per overlapping pair.
#include <Python.h>

#include <cstddef>
#include <tuple>
#include <vector>

#include "base/types.hpp"
#include "functions.hpp"
#include "overlap.hpp"
#include "py/args.hpp"
#include "py/build.hpp"

namespace tarnwick::py {

namespace {

using OverlapRow = std::tuple<std::size_t, std::size_t, double, std::size_t, std::size_t, std::size_t,
                              double, double>;

PyObject* find_solid_overlaps(Args& a) {
  auto vertices = a.get<std::vector<Point3>>(0);
  auto solids = a.get<std::vector<overlap::Solid>>(1);
  auto shared = a.get<std::vector<std::size_t>>(2);
  auto depth_eps = a.get<double>(3);
  const std::vector<overlap::SolidOverlap> found =
      overlap::find_solid_overlaps(vertices, solids, shared, depth_eps);
  std::vector<OverlapRow> rows;
  rows.reserve(found.size());
  for (const overlap::SolidOverlap& o : found)
    rows.emplace_back(o.solid_a, o.solid_b, o.max_depth, o.inside_vertices, o.crossing_edges,
                      o.inside_faces, o.lens_area, o.exposure);
  return result(rows);
}

}  // namespace

extern const FunctionDef find_solid_overlaps_def = function<find_solid_overlaps>(
    "find_solid_overlaps(vertices, solids, shared_vertices, depth_eps)\n--\n\n"
    "Pairs of solids, each a closed triangle surface over the shared vertex list,\n"
    "whose volumes overlap deeper than depth_eps. solids holds (solid_id,\n"
    "triangles) tuples; vertices listed in shared_vertices (those on faces\n"
    "shared between solids) are not tested, so solids that only touch are not\n"
    "reported. Returns a list of (solid_a, solid_b, max_depth, inside_vertices,\n"
    "crossing_edges, inside_faces, lens_area, exposure) tuples sorted by\n"
    "solid_a, then solid_b, then deeper first.");

}  // namespace tarnwick::py
