// Chord refinement of face meshes and the chordal-offset helpers: thin
// wrappers that convert the arguments, call the core once with the
// interpreter lock held and build new Python objects from the result.
#include <Python.h>

#include <array>
#include <cstddef>
#include <vector>

#include "base/types.hpp"
#include "functions.hpp"
#include "meshadapt/chord_refine.hpp"
#include "meshadapt/offsets.hpp"
#include "py/args.hpp"
#include "py/build.hpp"

namespace tarnwick::py {

namespace {

namespace cr = meshadapt::chord_refine;
namespace off = meshadapt::offsets;

using Points = std::vector<Point3>;
using Uvs = std::vector<Uv>;
using Tris = std::vector<Tri>;

// [[i, j, ...], ...] with the ints of repeated indices shared.
template <std::size_t N>
Ref rows(const std::vector<std::array<std::size_t, N>>& r) {
  // The shared-int table is bounded by both the largest index in r and the N * r.size() cells it
  // can fill; 10 triangles whose largest index is 7 give 30 cells over at most 8 distinct values.
  IndexInts ints(share_bound(max_index(r), N * r.size()));
  return index_rows(r, ints);
}

PyObject* chord_refine_edges(Args& a) {
  auto verts_uv = a.get<Uvs>(0);
  auto tris = a.get<Tris>(1);
  // The third argument defaults to 0, which picks the plain edge listing; any other count routes
  // to the variant that drops edges lying wholly among the first n_boundary vertices.
  const auto n_boundary = a.get<std::size_t>(2, 0);
  const cr::EdgeList r = n_boundary == 0 ? cr::chord_refine_edges(verts_uv, tris)
                                         : cr::chord_refine_edges_skip_boundary(verts_uv, tris, n_boundary);
  // The pause is taken only when the key count reaches kGcPauseItems, and it lives until the
  // function returns, so it spans building every row and midpoint object.
  GcPause pause(r.keys.size() >= kGcPauseItems);
  // release() hands the tuple's owned reference to the caller, as the function table expects a new
  // reference.
  return tuple_of(rows(r.keys), to_py(r.midpoints)).release();
}

PyObject* chord_refine_split(Args& a) {
  auto verts_uv = a.get<Uvs>(0);
  auto verts_3d = a.get<Points>(1);
  auto tris = a.get<Tris>(2);
  auto edge_keys = a.get<std::vector<cr::EdgePair>>(3);
  auto midpoint_xyz = a.get<Points>(4);
  const double chord_tol = a.get<double>(5);
  // The edge keys and midpoint points arrive as two separate lists; they are paired by position,
  // so each list must keep the order chord_refine_edges returned.
  const cr::SplitMesh r = cr::chord_refine_split(verts_uv, verts_3d, tris, edge_keys, midpoint_xyz, chord_tol);
  // The threshold counts uv vertices plus triangles; the 3-D point list is the same length as the
  // uv list, so it is left out of the sum.
  GcPause pause(r.verts_uv.size() + r.triangles.size() >= kGcPauseItems);
  return tuple_of(to_py(r.verts_uv), to_py(r.verts_3d), rows(r.triangles)).release();
}

PyObject* apply_chordal_offsets(Args& a) {
  auto verts_3d = a.get<Points>(0);
  auto offsets = a.get<std::vector<double>>(1);
  auto normals = a.get<Points>(2);
  // No GcPause here: the single vertex list goes straight to result() for conversion.
  return result(off::apply_chordal_offsets(verts_3d, offsets, normals));
}

PyObject* compact_mesh(Args& a) {
  auto vertices = a.get<Points>(0);
  auto triangles = a.get<Tris>(1);
  const off::CompactMesh r = off::compact_mesh(vertices, triangles);
  // The pause size counts both returned lists, matching what is about to be built.
  GcPause pause(r.vertices.size() + r.triangles.size() >= kGcPauseItems);
  return tuple_of(to_py(r.vertices), rows(r.triangles)).release();
}

}  // namespace

// The "name(args)\n--\n\n" head is CPython's text-signature form, which becomes the callable's
// signature for introspection, while the rest stays the docstring.
extern const FunctionDef chord_refine_edges_def = function<chord_refine_edges>(
    "chord_refine_edges(verts_uv, tris, n_boundary_verts=0)\n--\n\n"
    "List every distinct edge of a (u, v) face mesh once, as [min, max], in\n"
    "order of first appearance, with its (u, v) midpoint. Edges whose two\n"
    "vertices both have an index below n_boundary_verts are left out.\n"
    "\n"
    "Returns (edge_keys, midpoints_uv). Evaluate the surface at the midpoints\n"
    "and pass the points to chord_refine_split in the same order.");

extern const FunctionDef chord_refine_split_def = function<chord_refine_split>(
    "chord_refine_split(verts_uv, verts_3d, tris, edge_keys, midpoint_xyz, chord_tol)\n--\n\n"
    "Split every edge whose surface point (midpoint_xyz, one per edge key) lies\n"
    "farther than chord_tol from the midpoint of its straight 3-D chord, and\n"
    "subdivide the triangles around the split edges, keeping their orientation.\n"
    "\n"
    "Returns (verts_uv, verts_3d, tris): the inputs with one new vertex per\n"
    "split edge appended to both point lists.");

extern const FunctionDef apply_chordal_offsets_def = function<apply_chordal_offsets>(
    "apply_chordal_offsets(verts_3d, offsets, normals)\n--\n\n"
    "Move each vertex by offsets[i] * normals[i] where the offset is positive;\n"
    "vertices past the shortest of the three lists stay where they are.\n"
    "Returns the new vertex list.");

extern const FunctionDef compact_mesh_def = function<compact_mesh>(
    "compact_mesh(vertices, triangles)\n--\n\n"
    "Keep only the vertices the triangles use, in their original order, and\n"
    "renumber the triangles. Returns (vertices, triangles).");

}  // namespace tarnwick::py
