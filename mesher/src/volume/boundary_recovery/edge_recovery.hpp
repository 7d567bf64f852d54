// Making a required segment (a, b) between two existing vertices an edge of a
// Delaunay3D by flips alone, without adding points.
//
// - finddirection: what the segment a->b runs into first among the tets
//   around a (nothing, a face interior, an edge interior, a vertex lying on
//   it, or nothing usable). Its answer drives every step here and the
//   Steiner placement of segment recovery.
// - recover_edge_by_flips_budgeted: removes obstructions one flip at a time
//   under a budget shared with the caller, recursing into both halves when
//   the segment runs through a vertex.
// - recover_segment_coplanar_ring: the case plain flips cannot do, an
//   obstructing edge lying in one plane with the segment and crossing it; the
//   whole ring around that edge is rebuilt (flip_ring_general) along an exact
//   max-min triangulation of its apex polygon.
//
// Everything edits the caller's mesh in place on the caller's thread. A false
// result may follow committed flips: every flip is atomic, so the mesh stays
// valid, only the segment is still missing.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "volume/boundary_recovery/queries.hpp"

namespace tarnwick::volume::boundary_recovery {

// What the segment a->b meets first around a.
struct Recovered {
  bool operator==(const Recovered&) const = default;
};
// a->b leaves tet `ti` (which holds a) through the interior of its face
// opposite a; orient_3d(a, face[0], face[1], face[2]) > 0.
struct AcrossFace {
  std::size_t ti;
  std::array<std::size_t, 3> face;
  bool operator==(const AcrossFace&) const = default;
};
// a->b passes through the interior of edge (u, v), given in the cyclic order
// of the face it bounds.
struct AcrossEdge {
  std::size_t u;
  std::size_t v;
  bool operator==(const AcrossEdge&) const = default;
};
// a->b passes through vertex v, strictly between a and b.
struct AcrossVert {
  std::size_t v;
  bool operator==(const AcrossVert&) const = default;
};
// No tet around a points towards b (callers try again from b).
struct Boundary {
  bool operator==(const Boundary&) const = default;
};

using Obstruction = std::variant<Recovered, AcrossFace, AcrossEdge, AcrossVert, Boundary>;

// "AcrossFace { ti: 12, face: [3, 7, 9] }", "Recovered", ...
std::string to_string(const Obstruction& obs);

// The largest number of budget units one budgeted recovery has used (callers
// raise it after each recovery started with a budget of FLIP_BUDGET_START).
// Process-wide, never reset.
extern std::atomic<std::uint32_t> FLIP_BUDGET_HIGH_WATER;
inline constexpr std::uint32_t FLIP_BUDGET_START = 256;
// Raises FLIP_BUDGET_HIGH_WATER to FLIP_BUDGET_START - budget_left when that
// is larger.
void note_flip_budget_used(std::uint32_t budget_left);

Obstruction finddirection(const Delaunay3D& dt, std::size_t a, std::size_t b);

// AcrossVert{v} when v lies strictly inside the parameter range of segment
// ab (1e-9 < t < 0.999999999), else Boundary. The distance of v from the line
// is the caller's business.
Obstruction acrossvert_or_edge(const std::vector<Point>& verts, std::size_t a, std::size_t b,
                               std::size_t v);

// True when (a, b) ends as an edge, or as the two edges (a, v), (v, b) through
// a vertex v lying on it. Each iteration, recursive ones included, takes one
// unit of `budget`; an empty budget ends the call with false.
bool recover_edge_by_flips_budgeted(Delaunay3D& dt, std::size_t a, std::size_t b,
                                    const EdgeSet& protected_edges,
                                    const FaceSet& protected_faces, std::uint32_t& budget);

// True when (a, b) is an edge at the end.
bool recover_segment_coplanar_ring(Delaunay3D& dt, std::size_t a, std::size_t b,
                                   const EdgeSet& protected_edges,
                                   const FaceSet& protected_faces);

// Replaces the ring of tets around edge (u, v) (`ring`, in cyclic order) by
// two tets per triangle of the best max-min triangulation of the ring's apex
// polygon, one with u and one with v; edge (u, v) is gone afterwards. All or
// nothing: false leaves the mesh untouched.
bool flip_ring_general(Delaunay3D& dt, std::size_t u, std::size_t v,
                       const std::vector<std::size_t>& ring, const FlipGuard& guard);

}  // namespace tarnwick::volume::boundary_recovery
