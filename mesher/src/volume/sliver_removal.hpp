// Sliver removal: the closing stage of the tetrahedral mesh improvement.
//
// The long-edge splits of the improvement passes refine a mesh without
// regard to shape: halving an edge halves every tetrahedron around it, and
// next to a coarse boundary the halves are often slivers. This stage works
// on the worst tetrahedra (smallest dihedral angle below about 15 degrees,
// and with flips alone up to 30 degrees next to what it changed)
// with local operations after Klingner and Shewchuk's "Aggressive
// tetrahedral mesh improvement" (2007), each accepted only when it raises
// the smallest dihedral sine of the tetrahedra it replaces:
//
// - edge removal: the n tetrahedra around an inner edge (n from 3 to 7)
//   are replaced by the 2(n - 2) tetrahedra of the best triangulation of
//   the ring of vertices around it, found by dynamic programming (for
//   n = 3 this is the 3-2 flip); an edge of the surface between two
//   triangles of one plane is removed the same way over its open ring of
//   n + 1 vertices (2(n - 1) tetrahedra), the two triangles taking the
//   other diagonal of their quadrilateral;
// - face removal: the two tetrahedra on an inner face are replaced by the
//   three around the edge joining their apexes (the 2-3 flip);
// - insertion: when no flip helps, a new point is placed in the bad
//   tetrahedron's neighbourhood (its circumcentre when that lies in the
//   mesh, as in Delaunay refinement, its centroid, its edges' midpoints, or
//   off its faces on the surface), with the cavity grown from the
//   tetrahedron holding it (or from the bad one) by taking, step by step,
//   the tetrahedron beyond the face that would make the worst new
//   tetrahedron (never across a face of the mesh's surface); the best
//   cavity met is cleared and filled by the tetrahedra joining the point to
//   its faces, the point first nudged up the gradient of the worst new
//   dihedral sines; for a tetrahedron flat to rounding that none of these
//   mends, a point a little off the midpoint of one of its edges, across
//   its plane, splitting every tetrahedron around that edge in two.
//
// No existing vertex moves and the surface of the mesh (its faces used by
// one tetrahedron) covers the same ground: the operations replace
// tetrahedra only inside the union of the ones they remove, a new point is
// appended strictly inside that union, and the surface's triangles change
// only by flips within one plane (to within 1e-12 of their size). Inner
// faces are all fair game, those whose three corners lie on the surface
// too: a tetrahedron with four corners on a curved surface (spanning two
// of its triangles, or reaching across a thin part) is the commonest sliver
// of a solid meshed from CAD faces, and only flips through such faces, or
// a point beyond them, take it away. Every tetrahedron made is positively
// oriented by the exact orientation sign. Deterministic: the worst
// tetrahedron is worked on first (ties by index), through a work queue
// that holds only the bad tetrahedra and those made or reshaped near them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/types.hpp"

namespace tarnwick::volume::mesh_improve {

struct SliverCounts {
  std::size_t edge_removals = 0;
  std::size_t face_removals = 0;
  std::size_t insertions = 0;
};

// Improves `tets` over `points` in place. Points are only appended (never
// moved or removed). No point is inserted that would take the number of
// tetrahedra beyond `max_tets`, nor, for a tetrahedron that is not flat to
// rounding, once they number `max_tets` or more. Tetrahedra may come in
// either orientation; they come back positively oriented, flat ones in
// their own order and untouched.
// With `protect` given (one flag per input point; ids beyond it count as
// flagged), no face of three flagged vertices is flipped or cleared, and no
// surface edge is flipped: for meshes whose surface may have cracks inside
// the solid, where faces used once are not all the solid's boundary.
SliverCounts remove_slivers(std::vector<Point3>& points, std::vector<Tet>& tets, std::size_t max_tets,
                            const std::vector<std::uint8_t>* protect = nullptr);

}  // namespace tarnwick::volume::mesh_improve
