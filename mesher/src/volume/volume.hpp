// The volume meshing drivers and the tetrahedron volume measure they share
// with their stages.
#pragma once

#include <span>

#include "base/types.hpp"

namespace tarnwick::volume {

// |signed volume| of the tetrahedron at ids t[0..3] of `points` (boundary
// vertices first, then every added point). An id out of range is an internal
// failure. Pure; safe to call from worker threads.
double tet_abs_volume(std::span<const Point3> points, const Tet& t);

}  // namespace tarnwick::volume

namespace tw = tarnwick;
