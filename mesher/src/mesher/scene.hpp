// The scene scheduler: meshes faces that share 3-D edges in one call. Every
// shared edge is worked out once (a curve edge is discretized by one task, a
// parameter edge needs no work) and each face starts the moment the last curve
// edge it reads through a pcurve is ready, so neighbouring faces get matching
// boundary points without a barrier between the edge and face phases.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "curves.hpp"
#include "mesher/dag.hpp"
#include "mesher/types.hpp"

namespace tarnwick::mesher::scene {

struct SceneEdge {
  struct Params {
    std::vector<double> params;
  };
  struct Curve {
    curves::Curve3 curve;
    double t0;
    double t1;
  };
  std::variant<Params, Curve> value;
};

struct SceneFaceEdge {
  std::optional<std::size_t> edge_index;
  std::uint64_t edge_id = 0;
  bool reversed = false;
  std::optional<curves::Curve2> pcurve;
  std::vector<Uv> uv_points;
};

struct SceneFace {
  std::uint64_t face_id = 0;
  std::vector<SceneFaceEdge> boundary_edges;
  std::vector<std::vector<SceneFaceEdge>> holes;
  bool is_planar = false;
  types::MeshMode mode;
  std::vector<bool> snaps;
  std::vector<std::vector<bool>> hole_snaps;
};

// One write-once parameter list per edge; `nullopt` until resolved.
using ParamCells = std::vector<std::optional<std::vector<double>>>;

dag::FacesResult mesh_faces_scene(std::vector<SceneEdge> edges, std::vector<SceneFace> faces, double tolerance,
                                  double angular_tolerance);

types::EdgeInput resolve_edge(const SceneFaceEdge& face_edge, const ParamCells& cells);

// Snaps each flagged edge's start onto the previous edge's end when the gap is
// at most 0.001 times the larger of the two chords.
void apply_junction_snaps(std::vector<types::EdgeInput>& edges, const std::vector<bool>& snaps);

}  // namespace tarnwick::mesher::scene
