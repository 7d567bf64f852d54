// Lawson restoration around a freshly inserted vertex.
//
// After a Steiner vertex m is placed in the store, the tets around it are
// usually no longer locally Delaunay. lawson_restore queues the link faces of
// m (the faces opposite m in the tets holding it), tests each against the tet
// on its far side with the exact in-sphere predicate and removes a violation
// by a 2-to-3 flip, or by removing an edge of the link face with flip_nm. It
// never flips a protected facet or removes a protected edge (or an edge of a
// protected facet), and it is bounded by a flip cap, a pop cap and 64 passes,
// so it always ends, possibly leaving some link faces non-Delaunay. With
// KORV_LAWSON_DBG set, the number of those is printed at the end.
#pragma once

#include <cstddef>
#include <deque>
#include <span>
#include <vector>

#include "volume/boundary_recovery/queries.hpp"

namespace tarnwick::volume::boundary_recovery {

// Restores the Delaunay property around vertex m as far as the guard's
// protected sets (both required) and the caps allow. Returns the number of
// flips performed.
std::size_t lawson_restore(Delaunay3D& dt, std::size_t m, const FlipGuard& guard);

// The slots that may hold m: its incident list sorted ascending when the
// lists are built (empty for m beyond them), otherwise every slot id. May hold
// deleted, ghost or stale ids.
std::vector<std::size_t> incident_candidates(const Delaunay3D& dt, std::size_t m);

// Appends the sorted link face (the three corners other than m) of each
// given slot that is live, real and holds m.
void push_new_link_faces(const Delaunay3D& dt, std::span<const std::size_t> slots, std::size_t m,
                         std::deque<FaceKey>& queue);

}  // namespace tarnwick::volume::boundary_recovery
