// Protected flips: the only edits of boundary recovery that change the
// connectivity of a Delaunay3D without adding points.
//
// Each flip replaces a few tets by others filling the same region, or refuses
// (returns none) with the store untouched: when the result would be
// degenerate, would recreate an existing edge or face, would cut the target of
// the caller's FlipGuard, or would change the filled volume beyond the flip
// volume guard. Protected edges and facets are the caller's business
// (flip23_destroys_protected / ring_flip_destroys_protected before the call).
//
// A committing flip frees the old slots and allocates the new ones through
// Delaunay3D::free_tet / alloc_tet (which keep `deleted`, `free` and the
// incident lists current), links the new tets among themselves and then to
// the tets outside.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "volume/boundary_recovery/queries.hpp"

namespace tarnwick::volume::boundary_recovery {

// A face of a removed tet that is not shared with another removed tet: the
// slot across it (possibly NONE) and its corners in face-numbering order.
struct OutsideFace {
  std::size_t neighbour = NONE;
  std::array<std::size_t, 3> face{};
};

// Two tets sharing a face -> three around the segment joining their apices.
std::optional<std::array<std::size_t, 3>> flip_2_to_3(Delaunay3D& dt, std::size_t t1,
                                                      std::size_t t2, const FlipGuard& guard);
// Edge (u, v) held by exactly the three given slots -> two tets on the face
// of their three apices.
std::optional<std::array<std::size_t, 2>> flip_3_to_2(Delaunay3D& dt,
                                                      const std::array<std::size_t, 3>& slots,
                                                      std::size_t u, std::size_t v,
                                                      const FlipGuard& guard);
// Swaps the diagonal of the flat quadrilateral formed by the shared face of t1
// and t2 and their apices (one edge of the face coplanar with both apices).
// Only the two tets on this side are rebuilt. When the quadrilateral lies on
// the hull, its two ghosts are replaced by ghosts over the two new flat faces,
// all linked, and the store stays whole. Inside the mesh the two new flat
// faces stay unlinked, and the tets across the two old flat faces lose their
// link to the removed slots (set to NONE) so that no walk can follow it into
// a reused slot.
std::optional<std::array<std::size_t, 2>> flip_2_to_2(Delaunay3D& dt, std::size_t t1,
                                                      std::size_t t2, const FlipGuard& guard);
// Removes edge (u, v) by rebuilding its ring: three tets by flip_3_to_2, four
// by the 4-to-4 flip; any other ring refuses. The new slots (two or four).
std::optional<std::vector<std::size_t>> flip_nm(Delaunay3D& dt, std::size_t u, std::size_t v,
                                                const FlipGuard& guard);
// The slots around edge (u, v) in cyclic order (ghosts included); none when
// the ring does not close.
std::optional<std::vector<std::size_t>> edge_ring_cycle(const Delaunay3D& dt, std::size_t u,
                                                        std::size_t v);
// Links each outside face to the first new slot holding it, both ways.
void relink_external(Delaunay3D& dt, std::span<const std::size_t> new_slots,
                     std::span<const OutsideFace> records);

}  // namespace tarnwick::volume::boundary_recovery
