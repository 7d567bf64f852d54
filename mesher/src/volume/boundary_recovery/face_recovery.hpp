// Making a boundary triangle (a, b, c) whose three edges are present a face
// of a Delaunay3D by flips alone, without adding points.
//
// - recover_face_by_diagonal_swap: optionally first recover_face_by_ring_flip
//   (remove mesh edges crossing a side of the triangle in its plane), then
//   2-2 swaps of flat tet pairs whose new diagonal is a side of the triangle.
// - recover_face_by_edge_flips: repeatedly removes, by edge-removal flips, the
//   mesh edges that pierce the triangle's interior.
//
// Every flip runs under a face guard for (a, b, c), so no flip cuts the
// triangle being recovered. A false result may follow committed flips (each
// is atomic; the mesh stays valid). A triangle with repeated ids is never
// recovered: the answer is false and the mesh is left alone.
#pragma once

#include <cstddef>

#include "volume/boundary_recovery/queries.hpp"

namespace tarnwick::volume::boundary_recovery {

// True when (a, b, c) is a face of a live tet on return.
bool recover_face_by_diagonal_swap(Delaunay3D& dt, std::size_t a, std::size_t b, std::size_t c,
                                   bool try_ring);

// The ring stage of recover_face_by_diagonal_swap: removes, in one pass, the
// mesh edges at a facet vertex that cross the opposite side in both
// interiors. True as soon as the face exists.
bool recover_face_by_ring_flip(Delaunay3D& dt, std::size_t a, std::size_t b, std::size_t c);

// True when (a, b, c) is a face on return; false at once when one of its
// three edges is missing.
bool recover_face_by_edge_flips(Delaunay3D& dt, std::size_t a, std::size_t b, std::size_t c);

}  // namespace tarnwick::volume::boundary_recovery
