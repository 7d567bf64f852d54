// Cavity re-tetrahedralization: makes one missing facet a face of a
// Delaunay3D by replacing the tets it cuts (the cavity) with a fill in which
// the facet and the cavity's shell appear.
//
// The cavity starts as the tets the facet cuts or whose wedge or corner cone
// at a facet edge or corner holds the facet's centroid, loses tets that a
// protected face separates from the rest, and grows by one tet per round while
// the fill lacks a required face. The store changes only in the final commit;
// every refusal leaves it exactly as it was.
#pragma once

#include <array>
#include <cstddef>

#include "base/hash.hpp"
#include "volume/delaunay3d.hpp"

namespace tarnwick::volume::boundary_recovery {

// Makes (a, b, c) a face of `dt`. Faces in `protected_faces` (sorted triples)
// are never swallowed by the cavity; the facet itself is not protected even
// when the set holds it. True when, after a commit, the facet is a face.
// `memo`, when given, keeps the slow in-sphere answers of the cavity fills for
// the caller's next facets (their cavities share points); the result is the
// same with or without it.
bool recover_face_by_cavity(delaunay3d::Delaunay3D& dt, std::size_t a, std::size_t b,
                            std::size_t c, const tw::HashSet<std::array<std::size_t, 3>>& protected_faces,
                            delaunay3d::InSphereMemo* memo = nullptr);

// True when adding slot t to `cavity` would put a protected face inside it:
// some face of t other than the facet (key sorted ascending), without NONE,
// is protected while t's neighbour across it is in the cavity.
bool blocked_by_protected_face(const delaunay3d::Delaunay3D& dt,
                               const std::array<std::size_t, 3>& facet_key,
                               const tw::HashSet<std::array<std::size_t, 3>>& protected_faces,
                               const tw::HashSet<std::size_t>& cavity, std::size_t t);

}  // namespace tarnwick::volume::boundary_recovery
