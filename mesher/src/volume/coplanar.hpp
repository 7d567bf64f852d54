// Coplanar-region recovery: makes a missing boundary segment (a, b) an edge
// of the tetrahedralization where it lies in a flat part of the boundary.
//
// Around the plane of the segment's facets the tetrahedralization's faces
// lying in that plane form two triangulations of one planar region: S_bot as
// the tets below the plane see it and S_top as the tets above see it, with
// flat tets (four vertices in the plane, each one a 2-D edge flip) filling
// the gap. The region is projected to 2-D, a flip sequence is found there
// that leads from S_bot through a triangulation holding (a, b) and every
// protected edge that must survive on to S_top, the sequence is checked on
// the global ids, and only then are the region's flat tets replaced by one
// new flat tet per flip. Every exit before that final commit leaves the
// tetrahedralization untouched.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <variant>

#include "base/hash.hpp"
#include "volume/boundary_recovery/queries.hpp"
#include "volume/delaunay3d.hpp"

namespace tarnwick::volume::coplanar {

using boundary_recovery::EdgeKey;
using boundary_recovery::EdgeSet;
using delaunay3d::Delaunay3D;

struct RegionOutcome {
  // The region was rebuilt and (a, b) is now an edge.
  struct Recovered {};
  // Nothing changed: region vertex v lies exactly inside the open required
  // segment (u, w), either (a, b) as passed or a protected region edge
  // (smaller id first). The caller splits the facets on (u, w) at v.
  struct Split {
    std::size_t v;
    std::size_t u;
    std::size_t w;
    bool operator==(const Split&) const = default;
  };
  // The method does not apply or failed; nothing changed (except after a
  // commit that did not produce the edge).
  struct NotApplicable {};

  std::variant<Recovered, Split, NotApplicable> value{NotApplicable{}};

  RegionOutcome() = default;
  RegionOutcome(Recovered r) : value(r) {}
  RegionOutcome(Split s) : value(s) {}
  RegionOutcome(NotApplicable n) : value(n) {}

  bool is_recovered() const { return std::holds_alternative<Recovered>(value); }
  bool is_not_applicable() const { return std::holds_alternative<NotApplicable>(value); }
  const Split* split() const { return std::get_if<Split>(&value); }
};

// The side of a face owner (tet t, face slot i): where v[i] of t lies
// against the anchor facet's plane.
enum class SideKind : std::uint8_t { Above = 0, Below = 1, Flat = 2, Hull = 3 };

// Largest region face count seen when the region growth checks its cap.
// Raised by fetch-max, never reset.
extern std::atomic<std::size_t> REGION_HIGH_WATER;

// The region face cap: KORV_COPL_REGION_CAP (default 4096; an explicit 0
// stays 0), read on first use and fixed for the rest of the process.
std::size_t region_cap();

// Tries to make (a, b) an edge of `dt` by rebuilding the flat region around
// it. `edge_faces` and `edges` are the caller's protected facets per edge
// (input order, windings kept) and protected edges. `failed_vertices` is the
// caller's negative cache for one segment-recovery run: a call with a or b in
// it answers NotApplicable at once, and most failures after the region was
// grown add the region's vertices to it.
RegionOutcome recover_segment_coplanar_region(
    Delaunay3D& dt, std::size_t a, std::size_t b,
    const tw::HashMap<EdgeKey, std::vector<std::array<std::size_t, 3>>>& edge_faces,
    const EdgeSet& edges, tw::HashSet<std::size_t>& failed_vertices);

}  // namespace tarnwick::volume::coplanar
