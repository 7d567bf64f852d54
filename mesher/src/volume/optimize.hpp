// Shape measure of a tetrahedron, shared by the mesh improver.
#pragma once

#include "base/types.hpp"

namespace tarnwick::volume::optimize {

// |volume| over the volume of the regular tetrahedron whose edge is the RMS
// edge length, clamped to [0, 1]. Orientation is ignored: a mirrored tet
// scores as well as the original. Degenerate (tiny) tets score 0.
double tet_quality(const Point3& a, const Point3& b, const Point3& c, const Point3& d);

// The smallest sine of the six dihedral angles of (a, b, c, d), signed by the
// orientation: positive for a positively oriented tetrahedron (up to 1 for
// the best shapes), negative for an inverted one, 0 for a flat one or one
// with a degenerate face. Small values mark both very small and very large
// dihedral angles (slivers, caps, needles and wedges alike). The sign is the
// exact orientation sign; the magnitude is plain floating point.
double min_dihedral_sine(const Point3& a, const Point3& b, const Point3& c, const Point3& d);

}  // namespace tarnwick::volume::optimize

namespace tw = tarnwick;
