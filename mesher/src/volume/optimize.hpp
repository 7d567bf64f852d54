// Shape measure of a tetrahedron, shared by the mesh improver.
#pragma once

#include "base/types.hpp"

namespace tarnwick::volume::optimize {

// |volume| over the volume of the regular tetrahedron whose edge is the RMS
// edge length, clamped to [0, 1]. Orientation is ignored: a mirrored tet
// scores as well as the original. Degenerate (tiny) tets score 0.
double tet_quality(const Point3& a, const Point3& b, const Point3& c, const Point3& d);

}  // namespace tarnwick::volume::optimize

namespace tw = tarnwick;
