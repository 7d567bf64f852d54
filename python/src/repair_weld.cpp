// Module functions of the weld / remap / T-junction family: welding, triangle
// remapping, T-junction repair and the fused per-solid finalization.
#include <Python.h>

#include <array>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "functions.hpp"
#include "py/args.hpp"
#include "py/gil.hpp"
#include "utils/tjunction.hpp"
#include "utils/weld.hpp"

namespace tarnwick::py {

namespace {

using Points = std::vector<Point3>;
using Tris = std::vector<Tri>;
using Indices = std::vector<std::size_t>;

// Pauses the cyclic garbage collector while a result is built. Every new
// list is tracked by the collector, and the millions of [x, y, z] and
// [i, j, k] lists of a large mesh would set off full passes over objects
// that cannot be garbage; the lock is held throughout, so no other Python
// code runs meanwhile.
class GcPause {
 public:
  GcPause() : was_enabled_(PyGC_Disable() == 1) {}
  ~GcPause() {
    if (was_enabled_) PyGC_Enable();
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  bool was_enabled_;
};

template <class... T>
PyObject* result_tuple(const T&... parts) {
  GcPause pause;
  return tuple_of(to_py(parts)...).release();
}

template <class T>
PyObject* result_list(const T& value) {
  GcPause pause;
  return result(value);
}

PyObject* weld_result(const utils::WeldResult& w) { return result_tuple(w.vertices, w.remap); }

PyObject* remap_tris(Args& a) {
  auto triangles = a.get<Tris>(0);
  auto remap = a.get<Indices>(1);
  const bool dedup = a.get<bool>(2, false);
  const bool flip = a.get<bool>(3, false);
  return result_list(utils::remap_tris(triangles, remap, dedup, flip));
}

PyObject* remap_tris_many(Args& a) {
  auto buckets = a.get<std::vector<Tris>>(0);
  auto remap = a.get<Indices>(1);
  const bool dedup = a.get<bool>(2, false);
  const bool flip = a.get<bool>(3, false);
  return result_list(utils::remap_tris_many(buckets, remap, dedup, flip));
}

PyObject* finalize_surface_buckets(Args& a) {
  auto vertices = a.get<Points>(0);
  auto buckets = a.get<std::vector<Tris>>(1);
  auto solids = a.get<std::vector<Indices>>(2);
  const auto merge_tol = a.get<std::optional<double>>(3, std::nullopt);
  auto out = without_gil([&] { return utils::finalize_surface_buckets(vertices, buckets, solids, merge_tol); });
  return result_tuple(out.vertices, out.solids);
}

PyObject* repair_t_junctions_to_fixpoint(Args& a) {
  auto vertices = a.get<Points>(0);
  auto triangles = a.get<Tris>(1);
  const double eps_rel = a.get<double>(2);
  auto out = without_gil([&] { return utils::repair_t_junctions_to_fixpoint(vertices, triangles, eps_rel); });
  return result_tuple(out.triangles, out.parents);
}

PyObject* merge_vertices_with_remap(Args& a) {
  auto vertices = a.get<Points>(0);
  const auto tol = a.get<std::optional<double>>(1, std::nullopt);
  return weld_result(utils::merge_vertices_with_remap(vertices, tol));
}

PyObject* merge_vertices_between_faces(Args& a) {
  auto vertices = a.get<Points>(0);
  auto face_ranges = a.get<std::vector<std::pair<std::size_t, std::size_t>>>(1);
  const auto tol = a.get<std::optional<double>>(2, std::nullopt);
  return weld_result(utils::merge_vertices_between_faces(vertices, face_ranges, tol));
}

PyObject* merge_vertices(Args& a) {
  auto vertices = a.get<Points>(0);
  auto triangles = a.get<Tris>(1);
  const auto tol = a.get<std::optional<double>>(2, std::nullopt);
  auto [v, t] = utils::merge_vertices(vertices, triangles, tol);
  return result_tuple(v, t);
}

PyObject* repair_t_junctions(Args& a) {
  auto vertices = a.get<Points>(0);
  auto triangles = a.get<Tris>(1);
  const double eps_rel = a.get<double>(2, 1e-3);
  return result_list(utils::repair_t_junctions(vertices, triangles, eps_rel));
}

PyObject* repair_t_junctions_tracked(Args& a) {
  auto vertices = a.get<Points>(0);
  auto triangles = a.get<Tris>(1);
  const double eps_rel = a.get<double>(2, 1e-3);
  auto out = utils::repair_t_junctions_tracked(vertices, triangles, eps_rel);
  return result_tuple(out.triangles, out.parents);
}

PyObject* merge_boundary_only_3d(Args& a) {
  auto vertices = a.get<Points>(0);
  const auto n_boundary = a.get<std::size_t>(1);
  return weld_result(utils::merge_boundary_only_3d(vertices, n_boundary));
}

}  // namespace

extern const FunctionDef remap_tris_def = function<remap_tris>(
    "remap_tris(triangles, remap, dedup=False, flip=False)\n--\n\n"
    "Rewrite triangle vertex indices through a remap table.\n\n"
    "Triangles whose remapped corners repeat are dropped; with dedup, later\n"
    "triangles over the same three vertices (any winding) are dropped too;\n"
    "flip reverses the winding of every emitted triangle.");

extern const FunctionDef remap_tris_many_def = function<remap_tris_many>(
    "remap_tris_many(buckets, remap, dedup=False, flip=False)\n--\n\n"
    "remap_tris over many triangle lists against one remap table.\n\n"
    "Returns one list per bucket, in bucket order; dedup works per bucket.");

extern const FunctionDef finalize_surface_buckets_def = function<finalize_surface_buckets>(
    "finalize_surface_buckets(vertices, buckets, solids, merge_tol=None)\n--\n\n"
    "Weld, remap, repair and re-bucket per-face triangle lists into solids.\n\n"
    "Welds all vertices, remaps and de-duplicates every bucket, repairs the\n"
    "T-junctions of each solid (the buckets listed in solids[s]) in parallel\n"
    "and returns (merged vertices, per-solid lists of triangle lists), entry\n"
    "[s][k] holding the triangles that come from bucket solids[s][k].\n"
    "Other Python threads run meanwhile.");

extern const FunctionDef repair_t_junctions_to_fixpoint_def = function<repair_t_junctions_to_fixpoint>(
    "repair_t_junctions_to_fixpoint(vertices, triangles, eps_rel)\n--\n\n"
    "Repeat T-junction repair until the triangle count stops changing.\n\n"
    "Returns (triangles, parents): parents[j] is the index of the input\n"
    "triangle that output triangle j descends from. Other Python threads run\n"
    "meanwhile.");

extern const FunctionDef merge_vertices_with_remap_def = function<merge_vertices_with_remap>(
    "merge_vertices_with_remap(vertices, tol=None)\n--\n\n"
    "Weld vertices closer than tol and return (new vertices, remap).\n\n"
    "Without tol, 1e-8 of the bounding-box diagonal (at least 1e-10) is used.\n"
    "remap[i] is the new index of input vertex i.");

extern const FunctionDef merge_vertices_between_faces_def = function<merge_vertices_between_faces>(
    "merge_vertices_between_faces(vertices, face_ranges, tol=None)\n--\n\n"
    "Weld vertices of different faces only and return (new vertices, remap).\n\n"
    "face_ranges holds (start, end) tuples naming each face's vertices.");

extern const FunctionDef merge_vertices_def = function<merge_vertices>(
    "merge_vertices(vertices, triangles, tol=None)\n--\n\n"
    "Weld vertices and remap triangles; returns (new vertices, new triangles).\n\n"
    "Triangles that become degenerate are dropped; repeated ones are kept.");

extern const FunctionDef repair_t_junctions_def = function<repair_t_junctions>(
    "repair_t_junctions(vertices, triangles, eps_rel=1e-3)\n--\n\n"
    "Split triangles at vertices lying inside their open edges (T-junctions).");

extern const FunctionDef repair_t_junctions_tracked_def = function<repair_t_junctions_tracked>(
    "repair_t_junctions_tracked(vertices, triangles, eps_rel=1e-3)\n--\n\n"
    "repair_t_junctions that also returns the parent input triangle of each\n"
    "output triangle: (triangles, parents).");

extern const FunctionDef merge_boundary_only_3d_def = function<merge_boundary_only_3d>(
    "merge_boundary_only_3d(vertices, n_boundary)\n--\n\n"
    "Weld only the first n_boundary vertices (within 1e-6 of their extent).\n\n"
    "The remaining vertices are appended unwelded; returns (new vertices, remap).");

}  // namespace tarnwick::py
