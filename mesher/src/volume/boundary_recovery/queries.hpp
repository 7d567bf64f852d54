// The small questions boundary recovery asks of a Delaunay3D, and the guards
// every edit of it goes through.
//
// - Look-ups: is (u, v) an edge, is (a, b, c) a face, which tets hold a vertex
//   or an edge, the two other corners of a tet around an edge. With the
//   per-vertex incident lists built they cost one list; without, a scan of all
//   slots in slot order.
// - Exact crossing tests between segments and triangles (orient_3d signs).
// - ProtectedSets: the boundary edges and facets no flip may destroy.
// - FlipGuard: what the current flip must not cut (a target segment or face).
// - The flip volume guard: a flip may proceed only when its new tets fill the
//   volume of the old ones, |new - old| <= max(1e-9 * max(old, new), 1e-12);
//   with KORV_FLIPVOL set (read once per process) every committed flip whose
//   volume moved by more than 1e-12 prints a "[FLIPVOL]" line.
//
// Everything here only reads the mesh and runs on the caller's thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/hash.hpp"
#include "volume/delaunay3d.hpp"

namespace tarnwick::volume::boundary_recovery {

using delaunay3d::Delaunay3D;
using delaunay3d::NONE;
using delaunay3d::Point;
using delaunay3d::Tet;

// An edge as (min, max) and a face as its sorted triple.
using EdgeKey = std::pair<std::size_t, std::size_t>;
using FaceKey = std::array<std::size_t, 3>;
using EdgeSet = tw::HashSet<EdgeKey>;
using FaceSet = tw::HashSet<FaceKey>;

inline EdgeKey edge_key(std::size_t a, std::size_t b) { return a < b ? EdgeKey{a, b} : EdgeKey{b, a}; }

// An axis-aligned box, and whether two closed boxes meet (a NaN bound
// meets nothing).
struct Box {
  Point lo;
  Point hi;
};
inline bool boxes_meet(const Box& x, const Box& y) {
  for (int d = 0; d < 3; ++d)
    if (!(x.lo[d] <= y.hi[d] && x.hi[d] >= y.lo[d])) return false;
  return true;
}

// The boundary edges and facets recovery must keep. Fixed-seed containers:
// their iteration order is the same on every run.
struct ProtectedSets {
  EdgeSet edges;  // every edge of every facet
  FaceSet faces;  // every facet, sorted
  // For each edge, the facets using it in input order, each with its own
  // winding.
  tw::HashMap<EdgeKey, std::vector<std::array<std::size_t, 3>>> edge_faces;
};

// What a flip must not cut. kind 0: nothing; 1: the segment (ids[0], ids[1]);
// 2: the face (ids[0], ids[1], ids[2]). The protected-set pointers are read only
// by ring_flip_destroys_protected and Lawson restoration, which need both.
// With `refuse_flat` a flip also refuses when one of its new tets would be
// flat to rounding (flat_to_rounding).
struct FlipGuard {
  int kind = 0;
  std::array<std::size_t, 3> ids{NONE, NONE, NONE};
  const EdgeSet* protected_edges = nullptr;
  const FaceSet* protected_faces = nullptr;
  bool refuse_flat = false;
};

// Whether the tet (a, b, c, d) is flat but for rounding: at some corner,
// |orient_3d| is at most 1e-10 of the product of the three edge lengths
// there (the sine-like measure of its solid angle). Points that lie in one
// plane up to the rounding of their coordinates (Steiner points placed where
// segments cross one face's plane) make such tets, whose orientation, and
// any in-sphere question about them, is decided by that rounding. A NaN
// coordinate gives false.
bool flat_to_rounding(const Point& a, const Point& b, const Point& c, const Point& d);

// --- look-ups ---

// Summed |volume| of the live tets without the ghost vertex, in slot order.
double live_real_volume(const Delaunay3D& dt);

// Some live tet (ghosts included) holds both u and v.
bool edge_exists_in_tets(const Delaunay3D& dt, std::size_t u, std::size_t v);
// Some live tet (ghosts included) has a face with vertex set {a, b, c}.
bool face_exists_in_tets(const Delaunay3D& dt, std::size_t a, std::size_t b, std::size_t c);
// The live slots at each vertex of a store without incident lists, taken at
// one moment: an edge or face look-up then walks one vertex's slots instead
// of every slot. While the store is not edited it answers exactly as
// edge_exists_in_tets and face_exists_in_tets do (ids it does not cover, and
// faces with a repeated id, are passed on to them).
class SlotsAtVertex {
 public:
  explicit SlotsAtVertex(const Delaunay3D& dt);
  bool has_edge(const Delaunay3D& dt, std::size_t u, std::size_t v) const;
  bool has_face(const Delaunay3D& dt, std::size_t a, std::size_t b, std::size_t c) const;

 private:
  std::span<const std::size_t> slots_of(std::size_t x) const;
  std::vector<std::size_t> start_;  // vertex x's slots: slots_[start_[x] .. start_[x + 1])
  std::vector<std::size_t> slots_;
};
// The live real tets holding both u and v, in candidate order.
std::vector<std::size_t> tets_sharing_edge(const Delaunay3D& dt, std::size_t u, std::size_t v);
// The live real tets holding v, in candidate order.
std::vector<std::size_t> tets_incident_to_vertex(const Delaunay3D& dt, std::size_t v);
// The two corners of slot t other than u and v, in slot order; none when t
// does not hold both or the count is not two (u == v, repeated ids).
std::optional<std::pair<std::size_t, std::size_t>> tet_ring_apices(const std::vector<Tet>& tets,
                                                                    std::size_t t, std::size_t u,
                                                                    std::size_t v);
// orient_3d with the symbolic id tie-break: never zero for distinct points.
double lifted_orient_sos(const std::vector<Point>& verts, std::size_t a, std::size_t b,
                         std::size_t c, std::size_t d);

// --- exact crossing tests ---

// Segments ab and cd are coplanar and cross at a point interior to both.
bool segments_cross_interior(const std::vector<Point>& verts, std::size_t a, std::size_t b,
                             std::size_t c, std::size_t d);
// Segment pq passes through the open interior of triangle abc.
bool segment_intersects_triangle(const Point& p, const Point& q, const Point& a, const Point& b,
                                 const Point& c);
// The prospective edge (u, v) cuts the guard's target.
bool edge_crosses_constraint(const std::vector<Point>& verts, std::size_t u, std::size_t v,
                             const FlipGuard& guard);

// --- protection ---

ProtectedSets protected_sets_from_faces(std::span<const std::array<std::size_t, 3>> facets);
// Brings `ps` from the facets before to the facets after
// split_incident_faces_on_edge(facets, a, b, m) for a vertex m that no facet
// used before: the sets and every per-edge list come out as
// protected_sets_from_faces of the new facets would build them, at the cost
// of the facets on (a, b) instead of all of them. False, with `ps` untouched,
// when a facet on (a, b) repeats a corner; the caller then rebuilds.
bool split_protected_sets(ProtectedSets& ps, std::size_t a, std::size_t b, std::size_t m);
// Brings `ps` from the facets before to `facets`, the list after two facets
// (a, b, p) and (b, a, q) were replaced by two on the diagonal (p, q) (see
// flip_planar_pair): the result is what protected_sets_from_faces(facets)
// builds, at the cost of one pass over the list without hashing. False,
// with `ps` untouched, when a facet repeats a corner, (a, b) is still used
// or a facet of the pair is listed twice; the caller then rebuilds.
bool flip_protected_sets(ProtectedSets& ps, std::span<const std::array<std::size_t, 3>> facets, std::size_t a,
                         std::size_t b, std::size_t p, std::size_t q);
// The face shared by slots t1 and t2 is a protected facet.
bool flip23_destroys_protected(const std::vector<Tet>& tets, std::size_t t1, std::size_t t2,
                               const FaceSet& protected_faces);
// Removing edge (u, v) would destroy a protected edge or a protected facet
// lying on one of the faces around it.
bool ring_flip_destroys_protected(const Delaunay3D& dt, std::size_t u, std::size_t v,
                                  const FlipGuard& guard);
// A flip creating this edge and face may proceed under the guard.
bool check_flip_eligibility(const std::vector<Point>& verts, std::optional<EdgeKey> new_edge,
                            std::optional<std::array<std::size_t, 3>> new_face,
                            const FlipGuard& guard);

// --- volume ---

struct FlipVolume {
  double volume = 0.0;
  bool touches_hull = false;  // one of the slots is a live ghost
};

inline constexpr double FLIPVOL_REL_TOL = 1e-9;
inline constexpr double FLIPVOL_ABS_TOL = 1e-12;

// The real volume of the listed slots (out-of-range and deleted ones skipped).
FlipVolume flipvol_of(const Delaunay3D& dt, std::span<const std::size_t> slots);
// The volume of prospective tets; those holding NONE add nothing.
double flipvol_of_candidates(const std::vector<Point>& verts,
                             std::span<const std::array<std::size_t, 4>> quads);
// The flip volume guard: true when the new tets fill the old volume within
// max(1e-9 * max(old, new), 1e-12). A NaN anywhere in the difference refuses.
bool flipvol_guard_passes(double old_volume, double new_volume);
// Prints the "[FLIPVOL]" line when the new slots' volume differs from
// old_volume by more than 1e-12.
void flipvol_report(std::string_view tag, bool hull_old, const Delaunay3D& dt,
                    std::span<const std::size_t> new_slots, double old_volume);
// Whether KORV_FLIPVOL is set; read on first use, then fixed for the process.
bool flipvol_enabled();

}  // namespace tarnwick::volume::boundary_recovery
