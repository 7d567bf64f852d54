// Cavity Delaunay fill: re-tetrahedralizes one cavity of a Delaunay3D so that
// a missing facet and every face of the cavity's shell appear.
//
// The cavity's vertices are tetrahedralized alone in a fresh local store; the
// shell faces and the facet are recovered there by flips; the local tets that
// lie inside the old cavity are handed back in global ids. The caller's store
// is only read. When a required face cannot be made, the answer names it, so
// that the caller can grow the cavity across it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "volume/delaunay3d.hpp"

namespace tarnwick::volume::boundary_recovery {

// One face of a cavity's shell: a face of a cavity tet whose neighbour lies
// outside the cavity.
struct ShellFace {
  std::size_t outside;               // slot across the face, NONE when there is none
  std::array<std::size_t, 3> face;   // in the cavity tet's outward (canonical) order
};

// The fill succeeded: the new tets in global ids, positively oriented unless flat.
struct CavityTets {
  std::vector<std::array<std::size_t, 4>> tets;
};

// The fill failed: the first required face the new tets lack, in its shell
// (or facet) vertex order.
struct MissingFace {
  std::array<std::size_t, 3> face;
};

using CavityFill = std::variant<CavityTets, MissingFace>;

// The last local tetrahedralization a fill built, before any recovery,
// with the global ids of its vertices in local order. A cavity that grows by
// a tet whose corners it already has keeps its vertex list, and the
// construction depends on nothing else, so the next fill copies the store
// instead of building it again.
//
// The fills on one store also share their recovery work. What the flip tools
// do for one missing required face depends only on the face and on the slots
// they find, so each such turn is remembered by the store it started from
// and the face: a later fill that reaches the same store and misses the same
// face takes the slots the turn left instead of flipping again. Stores are
// named by the turns that led to them from the built one (0).
struct LocalBuild {
  std::vector<std::size_t> to_global;
  delaunay3d::Delaunay3D store;
  // Where the builds keep their slow in-sphere answers (none when null): the
  // next cavity holds most of this one's points.
  delaunay3d::InSphereMemo* in_sphere = nullptr;

  // The slots, free list and deletion flags of one store the turns reached.
  struct Slots {
    std::vector<delaunay3d::Tet> tets;
    std::vector<std::size_t> free;
    std::vector<std::uint8_t> deleted;
  };
  struct Turn {
    std::size_t from;                         // the store the turn started from
    std::array<std::size_t, 3> face;          // the missing face, in local ids
    std::size_t to;                           // the store it left: reached[to - 1]
    std::vector<std::uint32_t> budgets_left;  // of its edge recoveries, in order
  };
  std::vector<Turn> turns;
  std::vector<Slots> reached;
  std::size_t remembered_bytes = 0;  // of the slots, free lists and flags in `reached`
};

// Fills the cavity `cavity` (slot ids, ascending) of `dt`, whose shell is
// `shell`, so that (a, b, c) becomes a face. `dt` is not modified. `reuse`,
// when given, holds the previous fill's build for a cavity of the same `dt`
// and is updated to this one's.
CavityFill delaunize_cavity(const delaunay3d::Delaunay3D& dt, std::size_t a, std::size_t b,
                            std::size_t c, std::span<const std::size_t> cavity,
                            std::span<const ShellFace> shell, LocalBuild* reuse = nullptr);

// True when q lies in the closed tetrahedron of at least one quadruple (ids
// into `points`); flat quadruples hold nothing.
bool point_in_any_tet(std::span<const delaunay3d::Point> points,
                      std::span<const std::array<std::size_t, 4>> quads,
                      const delaunay3d::Point& q);

// Neighbour links among tets (vertex quadruples): for every pair i < j and
// faces k of i, m of j (the face opposite corner k, m) holding the same ids,
// result[i][k] = j and result[j][m] = i, applied in pair order (i, then j,
// then k, then m). NONE where no tet shares the face.
std::vector<std::array<std::size_t, 4>> link_new_tets(
    std::span<const std::array<std::size_t, 4>> tets);

// The average of a tet's four corners, summed in vertex order.
delaunay3d::Point tet_centroid(const delaunay3d::Point& p0, const delaunay3d::Point& p1,
                               const delaunay3d::Point& p2, const delaunay3d::Point& p3);

}  // namespace tarnwick::volume::boundary_recovery
