// The priority-queue face driver: faces go into one shared max-heap keyed by
// estimated cost, and one worker task per pool thread pops and meshes faces
// until the heap is empty. Results come back in input order.
#pragma once

#include <cstddef>
#include <expected>
#include <vector>

#include "error.hpp"
#include "mesher/types.hpp"

namespace tarnwick::mesher::dag {

// Total (u, v) point count over every edge of the face, times 10 when the face
// is refined (fine or adaptive mode).
double estimate_cost(const types::FaceInput& face);

struct PrioritizedFace {
  std::size_t index;
  double cost;
};

using FacesResult = std::expected<std::vector<types::FaceOutput>, error::MesherError>;

struct MeshDag {
  std::vector<types::FaceInput> faces;
  std::vector<double> costs;
  FacesResult execute() const;
};

FacesResult mesh_faces_dag(std::vector<types::FaceInput> faces);

}  // namespace tarnwick::mesher::dag
