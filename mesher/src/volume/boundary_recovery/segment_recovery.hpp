// Segment recovery with Steiner points: makes every edge of the boundary
// facets an edge of the tetrahedralization, by budgeted flips, the coplanar
// ring and region rebuilds, the other diagonal of two facets of one plane
// (to rounding) where the tets hold it, splits at vertices already on a
// segment, and finally Steiner points placed on the segment (each followed
// by Lawson restoration around the new vertex).
//
// Every split of a segment also splits the facets that hold it, so `facets`
// comes back describing the same surface with the added vertices (unoriented:
// one of the two facets on a split edge comes back with reversed winding).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <vector>

#include "volume/delaunay3d.hpp"

namespace tarnwick::volume::boundary_recovery {

// Process-wide statistics, never reset; only the debug summaries read them.
// Crossing scans run with the endpoint tets skipped.
extern std::atomic<std::size_t> FALLBACK_FSCP;
// Crossing scans rerun with the endpoint tets included.
extern std::atomic<std::size_t> FALLBACK_FSCP_INCL;
// finddirection answering Boundary at the start of a Steiner step.
extern std::atomic<std::size_t> FINDDIR_BOUNDARY;

// True when every edge of the final facet list is an edge of a live tet; false
// on any cap (KORV_MAX_SPLITS, KORV_MAX_UNPRODUCTIVE, KORV_MAX_DEPTH,
// KORV_MAX_WORK, KORV_MAX_QUEUE) or a failed insertion. A Steiner point goes
// where the segment crosses the face in its way, or with `at_midpoints` at the
// segment's midpoint. With `rounded_diagonals`, two facets of one plane only
// to single-precision rounding take their other diagonal where the tets hold
// it (see in_one_plane_to_single_rounding): that moves the surface by that
// rounding, so it is kept for a run that follows one that gave up. Where the
// recovery ends on the no-progress or the depth cap, it is run once more
// from the same start with a restoration that makes no tet flat to
// rounding. The edits of the last run stay in `dt` and `facets` on every
// path.
bool recover_segments_with_steiner(delaunay3d::Delaunay3D& dt,
                                   std::vector<std::array<std::size_t, 3>>& facets,
                                   bool at_midpoints = false, bool rounded_diagonals = false);

}  // namespace tarnwick::volume::boundary_recovery
