// The face triangulator: constrained Delaunay triangulation of a face's wire
// points with the wires as constraints, refined and smoothed in fine and
// adaptive mode, exported (triangles inside the outer wire and outside every
// hole, counter-clockwise), improved and sanitized.
#pragma once

#include "cdt/types.hpp"

namespace tarnwick::cdt {

// Never fails: a point the triangulation refuses is mapped to an earlier
// vertex. May print one "[cdt]" line when wire edges cross.
types::CDTOutput triangulate(const types::CDTInput& input);

}  // namespace tarnwick::cdt
