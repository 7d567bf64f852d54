// The batch face driver: meshes faces on the pool's parallel map, most
// expensive first, and returns the outputs in input order.
#pragma once

#include <span>

#include "mesher/dag.hpp"

namespace tarnwick::mesher::batch {

// Every face is meshed even when some fail; the error returned is that of the
// failing face with the largest cost (the earliest in the input among equal
// costs).
dag::FacesResult mesh_faces_parallel(std::span<const types::FaceInput> faces);

}  // namespace tarnwick::mesher::batch
