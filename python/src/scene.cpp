// The scene entry: shared edges and faces flattened into tuples, converted on
// the calling thread, then meshed on the worker pool without the interpreter
// lock.
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "classes.hpp"
#include "functions.hpp"
#include "geometry.hpp"
#include "mesher/scene.hpp"
#include "modes.hpp"
#include "py/args.hpp"
#include "py/gil.hpp"
#include "repair_capped.hpp"

namespace tarnwick::py {
namespace {

// A mode value kept alive (strong reference) until it is parsed.
struct ModeObject {
  // Held as a strong reference, so the mode object stays alive from argument conversion until
  // parse_mode reads it in mesh_faces_scene.
  Ref ref;
};

}  // namespace

// Specialising Converter lets the fifth element of a FaceTuple pass through argument conversion as
// a raw object, without being checked there.
template <>
struct Converter<ModeObject> {
  // Any object is accepted at this point; only parse_mode, called later on the calling thread,
  // decides whether it is a valid mode.
  static ModeObject convert(PyObject* o) { return ModeObject{Ref::borrow(o)}; }
};

namespace {

using UvList = std::vector<std::array<double, 2>>;
using FaceEdgeTuple = std::tuple<std::int64_t, std::uint64_t, bool, std::optional<CurveTuple>, UvList>;
using Wire = std::vector<FaceEdgeTuple>;
using FaceTuple = std::tuple<std::uint64_t, Wire, std::vector<Wire>, bool, ModeObject, std::vector<bool>,
                             std::vector<std::vector<bool>>>;

// A negative edge index means the edge is not shared. An index past the edge
// list is kept as it is: the scheduler refuses it when a pcurve reads through
// it, and never looks at it otherwise.
mesher::scene::SceneFaceEdge scene_face_edge(FaceEdgeTuple&& t) {
  mesher::scene::SceneFaceEdge fe;
  // These bindings are references into t, so moving uv_points below takes the list out of the
  // tuple; t is not read again afterwards.
  auto& [index, edge_id, reversed, pcurve, uv_points] = t;
  if (pcurve) fe.pcurve = or_raise(parse_curve2(*pcurve));
  // For example, -1 leaves edge_index at its default (unshared), while 4 becomes position 4 in the
  // edge list even if that list has only two edges.
  if (index >= 0) fe.edge_index = static_cast<std::size_t>(index);
  fe.edge_id = edge_id;
  fe.reversed = reversed;
  fe.uv_points = std::move(uv_points);
  return fe;
}

PyObject* mesh_faces_scene(Args& a) {
  auto edge_tuples = a.get<std::vector<CurveTuple>>(0);
  auto ranges = a.get<std::vector<std::pair<double, double>>>(1);
  auto face_tuples = a.get<std::vector<FaceTuple>>(2);
  const double tolerance = a.get<double>(3);
  const double angular_tolerance = a.get<double>(4);
  // Edges and ranges are paired by position: ranges[i] gives the parameter bounds of
  // edge_tuples[i], and they are read only for curve edges.
  if (edge_tuples.size() != ranges.size()) raise_value_error("edges/ranges length mismatch");

  std::vector<mesher::scene::SceneEdge> edges;
  edges.reserve(edge_tuples.size());
  for (std::size_t i = 0; i < edge_tuples.size(); ++i) {
    auto& t = edge_tuples[i];
    // A "params" edge moves its precomputed parameters out of the tuple's second element. Any
    // other kind is parsed as a 3-D curve, and a parse failure raises.
    if (std::get<0>(t) == "params") {
      edges.push_back({mesher::scene::SceneEdge::Params{std::move(std::get<1>(t))}});
    } else {
      edges.push_back({mesher::scene::SceneEdge::Curve{or_raise(parse_curve3(t)), ranges[i].first, ranges[i].second}});
    }
  }
  // The tuples have been partly moved from and are not read again, so clearing them destroys what
  // they still own before the long meshing run.
  edge_tuples.clear();

  std::vector<mesher::scene::SceneFace> faces;
  faces.reserve(face_tuples.size());
  for (auto& t : face_tuples) {
    auto& [face_id, outer, holes, is_planar, mode_obj, snaps, hole_snaps] = t;
    mesher::scene::SceneFace f;
    // Parsing reads a Python object, so it has to happen here, while the lock is held, and not
    // inside the lock-free run below.
    StoredMode stored = parse_mode(mode_obj.ref.get());
    f.mode = mode_from_parts(stored.name, stored.value, std::move(stored.size_field));
    f.boundary_edges.reserve(outer.size());
    for (auto& fe : outer) f.boundary_edges.push_back(scene_face_edge(std::move(fe)));
    f.holes.reserve(holes.size());
    for (auto& wire : holes) {
      std::vector<mesher::scene::SceneFaceEdge> converted;
      converted.reserve(wire.size());
      for (auto& fe : wire) converted.push_back(scene_face_edge(std::move(fe)));
      f.holes.push_back(std::move(converted));
    }
    // Snap flags are moved over as they are; nothing here checks their count against the number of
    // edges in a wire.
    f.snaps = std::move(snaps);
    f.hole_snaps = std::move(hole_snaps);
    f.face_id = face_id;
    f.is_planar = is_planar;
    faces.push_back(std::move(f));
  }
  face_tuples.clear();

  // The lambda captures edges and faces by reference and moves them into the scene mesher, so only
  // the converted C++ records are used while the lock is released.
  auto out = capped([&] {
    return without_gil([&] {
      return mesher::scene::mesh_faces_scene(std::move(edges), std::move(faces), tolerance, angular_tolerance);
    });
  });
  // to_py_err does not return, so the list below is built only from a successful result.
  if (!out) to_py_err(std::move(out.error()));
  // Conversion back to Python objects happens after without_gil returns, on the calling thread,
  // one face result at a time.
  return build_list(out->size(), [&](std::size_t k) { return core_to_py(std::move((*out)[k])); }).release();
}

}  // namespace

extern const FunctionDef mesh_faces_scene_def = function<mesh_faces_scene>(
    "mesh_faces_scene(edges, ranges, faces, tolerance, angular_tolerance)\n--\n\n"
    "True edge\xe2\x86\x92" "face DAG over an OCC-free scene: unique edges either\n"
    "discretize their 3-D curve (kind != \"params\") or carry precomputed\n"
    "parameters (kind == \"params\", stored in `a`); faces unblock via\n"
    "atomic counters the moment their last edge resolves, then evaluate\n"
    "their pcurves at the shared parameters and run the CDT. One\n"
    "crossing, GIL released, no edge/face barrier.");

}  // namespace tarnwick::py
