// Face recovery of the Delaunay volume path: makes every boundary triangle a
// face of the tetrahedralization, by a diagonal swap and then by cavity
// re-tetrahedralization, and reports what stayed missing.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "volume/delaunay3d.hpp"

namespace tarnwick::volume::boundary_recovery {

struct RecoverFacesResult {
  // Triangles missing when their turn came and recovered.
  std::size_t recovered = 0;
  // Triangles missing when their turn came and still missing; when recovery
  // was not attempted, the number of missing triangles.
  std::size_t failed = 0;
  // The triangles counted in `failed`, in input order and input winding.
  std::vector<std::array<std::size_t, 3>> failed_faces;
};

// Recovers the boundary triangles `faces` in `dt`. Nothing is attempted (and
// `dt` is left as it is) when more than 20 and more than a tenth of the
// triangles are missing, or at least 10 and more than half of them: such a
// tetrahedralization is too far from the boundary for local repairs to pay.
RecoverFacesResult recover_faces(delaunay3d::Delaunay3D& dt,
                                 std::span<const std::array<std::size_t, 3>> faces);

}  // namespace tarnwick::volume::boundary_recovery
