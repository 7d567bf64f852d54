// Sliver removal: the closing stage of the tetrahedral mesh improvement.
//
// The long-edge splits of the improvement passes refine a mesh without
// regard to shape: halving an edge halves every tetrahedron around it, and
// next to a coarse boundary the halves are often slivers. This stage works
// on the worst tetrahedra (smallest dihedral angle below about 15 degrees)
// with the local operations of Klingner and Shewchuk's "Aggressive
// tetrahedral mesh improvement" (2007), each accepted only when it raises
// the smallest dihedral sine of the tetrahedra it replaces or moves:
//
// - edge removal: the n tetrahedra around an inner edge (n from 3 to 7)
//   are replaced by the 2(n - 2) tetrahedra of the best triangulation of
//   the ring of vertices around it, found by dynamic programming (for
//   n = 3 this is the 3-2 flip);
// - face removal: the two tetrahedra on an inner face are replaced by the
//   three around the edge joining their apexes (the 2-3 flip);
// - smoothing: a vertex that may move is moved along the gradient of its
//   worst dihedral sines (after Freitag and Ollivier-Gooch, 1997), to the
//   best of a few trial steps.
//
// Nothing on the mesh's surface changes: a face used by one tetrahedron is
// never removed, the operations replace tetrahedra only inside the union of
// the ones they remove, and a vertex on such a face, a pinned vertex, or a
// vertex of a flat tetrahedron never moves. Every tetrahedron made is
// positively oriented by the exact orientation sign. Deterministic: the
// worst tetrahedra are visited in order of quality, then index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/types.hpp"

namespace tarnwick::volume::mesh_improve {

struct SliverCounts {
  std::size_t edge_removals = 0;
  std::size_t face_removals = 0;
  std::size_t vertices_moved = 0;
};

// Improves `tets` over `points` in place; no point is added or removed.
// A vertex flagged in `pinned` never moves; no face of three vertices
// flagged in `locked` is removed (the rule of the 2-3 swaps). A vertex
// beyond either list counts as flagged. Tetrahedra may come in either
// orientation; they come back positively oriented, flat ones in their own
// order and untouched.
SliverCounts remove_slivers(std::vector<Point3>& points, std::vector<Tet>& tets,
                            const std::vector<std::uint8_t>& pinned, const std::vector<std::uint8_t>& locked);

}  // namespace tarnwick::volume::mesh_improve
