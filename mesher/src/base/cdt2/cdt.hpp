// 2-D constrained Delaunay triangulation with exact predicates.
//
// Vertices are identified by dense 32-bit handles in creation order: the
// first vertex created is 0, the next 1, and so on, whether it was inserted
// by the caller or created where two constraints cross. A handle therefore
// doubles as the vertex's index in `positions()`. Inserting a position equal
// to an existing vertex's creates nothing and returns that vertex's handle.
//
// The triangulation is kept over the convex hull of its vertices with a ghost
// (infinite) vertex closing the hull, not with a bounding super-triangle, so
// the inner faces are exactly the triangles of the hull. Unconstrained edges
// are constrained-Delaunay: no vertex visible from the interior of a face
// lies strictly inside its circumcircle (decided with the exact incircle
// test). Constraint edges are kept as edges and never flipped away; a point
// inserted exactly on a constraint edge splits it and both pieces stay
// constrained.
//
// Until three non-collinear vertices exist there are no faces; vertices and
// constraints given meanwhile are kept and take effect when the first face
// appears.
//
// Coordinates accepted: finite, |c| <= 2^201, and c == 0 or |c| >= 2^-142 for
// each coordinate (beyond that the exact predicates could overflow or
// underflow). Other points are refused, distinctly from duplicates.
//
// Capacity: at most 2^32 - 2 vertices (two handle values are reserved) and
// 2^32 / 3 triangle slots (32-bit corner indices: about 1.4 billion
// triangles, so about 700 million vertices); beyond that a call ends with
// tw::InternalFailure.
//
// Not thread-safe for concurrent mutation; distinct Cdt objects are
// independent. All results are deterministic: the same calls in the same
// order give the same triangulation, handles and face order.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <utility>
#include <vector>

#include "base/fail.hpp"
#include "base/hash.hpp"

namespace tarnwick::cdt2 {

using VertexHandle = std::uint32_t;
inline constexpr VertexHandle NO_VERTEX = 0xFFFFFFFFu;

enum class InsertStatus : std::uint8_t {
  inserted,   // a new vertex with the next handle
  duplicate,  // an existing vertex has exactly this position; `handle` is it
  nan,        // refused: a coordinate is NaN
  too_large,  // refused: a coordinate's magnitude is above 2^201 (or infinite)
  too_small,  // refused: a nonzero coordinate's magnitude is below 2^-142
};

struct InsertResult {
  InsertStatus status;
  VertexHandle handle;  // the vertex for inserted / duplicate; NO_VERTEX when refused

  bool ok() const { return status == InsertStatus::inserted || status == InsertStatus::duplicate; }
  bool refused() const { return !ok(); }
};

// An edge between two vertices, in the orientation the producer states.
struct Edge {
  VertexHandle a;
  VertexHandle b;
  friend bool operator==(const Edge&, const Edge&) = default;
};

using Face = std::array<VertexHandle, 3>;  // counter-clockwise

// The coordinate rules above: the largest magnitude, and the smallest
// nonzero one, that insertion takes.
inline constexpr double MAX_COORD = 0x1p201;
inline constexpr double MIN_COORD = 0x1p-142;

// Why insertion is refused, or ok: applies the coordinate rules above.
// Inline, for loops that test many points.
inline InsertStatus check_point(double u, double v) {
  if (std::isnan(u) || std::isnan(v)) return InsertStatus::nan;
  for (const double c : {u, v}) {
    const double m = std::fabs(c);
    if (m > MAX_COORD) return InsertStatus::too_large;
    if (m != 0.0 && m < MIN_COORD) return InsertStatus::too_small;
  }
  return InsertStatus::inserted;
}
// Whether check_point(u, v) is InsertStatus::inserted.
inline bool point_accepted(double u, double v) { return check_point(u, v) == InsertStatus::inserted; }

class Cdt {
 public:
  Cdt();

  // Room for this many vertices (and their triangles) without reallocation.
  void reserve(std::size_t vertices);

  // ---- vertices -----------------------------------------------------------

  // Insert the point (u, v). `hint` (a vertex handle, or NO_VERTEX for the
  // most recently created vertex) is where point location starts; a nearby
  // vertex makes insertion fast, any valid handle is correct. An invalid hint
  // handle throws tw::InternalFailure.
  InsertResult insert(double u, double v, VertexHandle hint = NO_VERTEX);
  // As insert(), with point location starting at the face in slot `start`
  // (see for_each_face_slot; a face close to the point makes it fast, and a
  // slot that holds no inner face falls back to insert()).
  InsertResult insert_from_face(double u, double v, std::uint32_t start);

  // Insert many points, given as interleaved (u0, v0, u1, v1, ...). The
  // result for point i is what insert() would have returned had the points
  // been inserted one by one in input order (same handles; a repeated
  // position returns the first occurrence's handle), but the points are
  // inserted in a spatially coherent order, which is much faster for large
  // sets. The triangulation may differ from one-by-one insertion only in the
  // choice among equally valid (cocircular) configurations.
  std::vector<InsertResult> insert_batch(std::span<const double> uv);

  std::size_t vertex_count() const { return xy_.size() / 2; }
  std::array<double, 2> position(VertexHandle h) const {
    const std::size_t i = checked_index(h, vertex_count(), "cdt2 vertex handle");
    return {xy_[2 * i], xy_[2 * i + 1]};
  }
  // All positions, interleaved (u, v), in handle order.
  std::span<const double> positions() const { return xy_; }

  // Overwrite a vertex's position without changing the triangulation (used
  // by smoothing). The caller is responsible for the result staying a valid
  // triangulation; later insertions stay safe (no crash, no hang) but may
  // produce inverted faces where earlier moves inverted some. Returns false
  // and changes nothing when the position would be refused by insert() or
  // while there is no face yet (nothing to smooth).
  bool move_vertex(VertexHandle h, double u, double v);

  // ---- constraints ----------------------------------------------------------

  // Whether the segment a-b can be made a constraint without crossing an
  // existing constraint edge in its interior. Touching a constraint at a
  // vertex, or running along one, is no crossing. a == b gives true.
  bool can_add_constraint(VertexHandle a, VertexHandle b) const;

  // Make the segment a-b a constraint. Where it runs through other vertices
  // it is split there and every piece becomes a constraint edge. a == b and a
  // segment that is already constrained change nothing. When the segment
  // would cross a constraint edge (can_add_constraint is false) nothing is
  // changed and false is returned. The pieces, from a to b, are appended to
  // `pieces` when given.
  bool add_constraint(VertexHandle a, VertexHandle b, std::vector<Edge>* pieces = nullptr);

  // Make the segment a-b a constraint, creating a vertex (with the next
  // handle) at every crossing with an existing constraint edge, which is
  // split there; every piece of both is constrained. Crossing points are
  // rounded, so they snap: a crossing within a tiny distance (1e-10 of the
  // segments' length, plus a few ulps of the coordinates) of an end of the
  // crossed constraint routes the segment through that end, and a vertex
  // lying within that distance of the crossed constraint takes the
  // constraint through it; nearly concurrent crossings therefore merge
  // instead of cascading. The work is bounded: after 8 crossing events per
  // constraint edge crossed (plus 32) the rest of the segment is left
  // unconstrained (seen only with dozens of mutually crossing constraints
  // packed within ~1e-5 of each other); a constraint already present is
  // never lost. Returns the number
  // of vertices created. The pieces of a-b, from a to b, are appended to
  // `pieces` when given.
  std::size_t add_constraint_split_crossings(VertexHandle a, VertexHandle b,
                                             std::vector<Edge>* pieces = nullptr);

  // Whether a-b is an edge of the triangulation / a constraint edge.
  bool has_edge(VertexHandle a, VertexHandle b) const;
  bool is_constrained(VertexHandle a, VertexHandle b) const;

  // Every constraint edge once, as (smaller handle, larger handle), sorted.
  std::vector<Edge> constrained_edges() const;

  // ---- faces --------------------------------------------------------------

  // Number of inner (finite) triangles.
  std::size_t face_count() const { return finite_faces_; }

  // Calls f(a, b, c) for every inner triangle, counter-clockwise, in the
  // triangulation's face order (its storage order: deterministic, changed by
  // every mutation).
  template <class F>
  void for_each_face(F&& f) const {
    for (const Tri& r : tris_) {
      const VertexHandle a = r.v[0], b = r.v[1], c = r.v[2];
      if (a >= GHOST_OR_DEAD || b >= GHOST_OR_DEAD || c >= GHOST_OR_DEAD) continue;
      f(a, b, c);
    }
  }
  // Calls f(a, b, c, edges) for every inner triangle, as for_each_face; bit
  // i of edges is set when the edge facing corner i (the one between the
  // other two corners) is a constraint.
  template <class F>
  void for_each_face_constraints(F&& f) const {
    for (const Tri& r : tris_) {
      const VertexHandle a = r.v[0], b = r.v[1], c = r.v[2];
      if (a >= GHOST_OR_DEAD || b >= GHOST_OR_DEAD || c >= GHOST_OR_DEAD) continue;
      f(a, b, c, unsigned{r.c[0] != 0} | unsigned{r.c[1] != 0} << 1 | unsigned{r.c[2] != 0} << 2);
    }
  }
  // The inner triangles in the same order.
  std::vector<Face> faces() const;

  // Faces by storage slot, for callers that follow faces across insertions:
  // a face keeps its slot until a mutation destroys it, and a slot freed by
  // one face may be reused by another.
  using FaceSlot = std::uint32_t;
  // Calls f(slot, a, b, c) for every inner triangle, as for_each_face.
  template <class F>
  void for_each_face_slot(F&& f) const {
    const std::size_t n = tris_.size();
    for (std::size_t t = 0; t < n; ++t) {
      const VertexHandle a = tris_[t].v[0], b = tris_[t].v[1], c = tris_[t].v[2];
      if (a >= GHOST_OR_DEAD || b >= GHOST_OR_DEAD || c >= GHOST_OR_DEAD) continue;
      f(static_cast<FaceSlot>(t), a, b, c);
    }
  }
  // Calls f(slot, a, b, c) for every inner triangle that has v as a corner
  // (counter-clockwise, as stored), turning around v. Nothing for a vertex
  // in no face.
  template <class F>
  void for_each_face_around(VertexHandle v, F&& f) const {
    checked_index(v, vertex_count(), "cdt2 vertex handle");
    const std::uint32_t start = vcorner_[v];
    if (!two_d_ || start == NO_CORNER) return;
    std::uint32_t c = start;
    std::size_t guard = 0;
    do {
      const Tri& r = tris_[c / 3];
      const VertexHandle a = r.v[0], b = r.v[1], d = r.v[2];
      if (a < GHOST_OR_DEAD && b < GHOST_OR_DEAD && d < GHOST_OR_DEAD) f(static_cast<FaceSlot>(c / 3), a, b, d);
      // Face (v, x, y) with v at corner c: the face across (y, v) follows.
      const std::uint32_t n = (c % 3 == 2) ? c - 2 : c + 1;
      const std::uint32_t m = tn(n);
      c = (m % 3 == 2) ? m - 2 : m + 1;
      TW_CHECK(++guard <= ncorners(), "cdt2: broken vertex star");
    } while (c != start);
  }
  // Calls f(slot, a, b, c) for every inner triangle the last point insertion
  // made, as stored: when it made no flip, these are all the triangles
  // around the new vertex (the same as for_each_face_around gives, in
  // another order), found without walking around it.
  template <class F>
  void for_each_face_made(F&& f) const {
    for (const std::uint32_t t : new_tris_) {
      const VertexHandle a = tris_[t].v[0], b = tris_[t].v[1], c = tris_[t].v[2];
      if (a < GHOST_OR_DEAD && b < GHOST_OR_DEAD && c < GHOST_OR_DEAD) f(static_cast<FaceSlot>(t), a, b, c);
    }
  }
  // Walking from face to face by slot: slots run below slot_count(); a slot
  // holds an inner triangle (face_in_slot), or a hull (ghost) triangle, or
  // nothing. For slot t of an inner triangle, corners_in_slot(t) are its
  // corners as stored (counter-clockwise), slot_across(t, i) the slot of the
  // triangle across the edge facing corner i (a ghost one where that edge
  // is on the hull; a number not below slot_count() if the edge had no
  // triangle across) and constrained_in_slot(t, i) whether that edge is a
  // constraint. The slot asked about must be below slot_count().
  std::size_t slot_count() const { return tris_.size(); }
  bool face_in_slot(FaceSlot t) const { return is_finite(t); }
  Face corners_in_slot(FaceSlot t) const { return {tris_[t].v[0], tris_[t].v[1], tris_[t].v[2]}; }
  FaceSlot slot_across(FaceSlot t, int i) const { return tris_[t].n[i] / 3; }
  bool constrained_in_slot(FaceSlot t, int i) const { return tris_[t].c[i] != 0; }
  // Whether slot t holds the inner triangle with counter-clockwise corners
  // (a, b, c), in any rotation.
  bool slot_holds(FaceSlot t, VertexHandle a, VertexHandle b, VertexHandle c) const {
    if (t >= tris_.size()) return false;
    const VertexHandle x = tris_[t].v[0], y = tris_[t].v[1], z = tris_[t].v[2];
    return (x == a && y == b && z == c) || (x == b && y == c && z == a) || (x == c && y == a && z == b);
  }
  // Hints for the cache, ahead of inserting a point near the face in slot
  // t: the records of the faces next to it; then (best asked for once those
  // are in) the positions of their corners across from it and the records
  // of their own neighbours, which a cavity reaching past them reads. They
  // change nothing; a slot out of range is ignored.
  void prefetch_neighbours(FaceSlot t) const {
    if (t >= tris_.size()) return;
    for (std::uint32_t i = 0; i < 3; ++i)
      if (tris_[t].n[i] < ncorners()) __builtin_prefetch(&tris_[tris_[t].n[i] / 3]);
  }
  void prefetch_far_corners(FaceSlot t) const {
    if (t >= tris_.size()) return;
    for (std::uint32_t i = 0; i < 3; ++i) {
      const std::uint32_t nc = tris_[t].n[i];
      if (nc >= ncorners()) continue;
      const Tri& r = tris_[nc / 3];
      const VertexHandle w = r.v[nc % 3];
      if (w < GHOST_OR_DEAD) __builtin_prefetch(pt(w));
      for (std::uint32_t j = 0; j < 3; ++j)
        if (r.n[j] < ncorners()) __builtin_prefetch(&tris_[r.n[j] / 3]);
    }
  }
  // Whether the triangulation has the inner triangle with counter-clockwise
  // corners (a, b, c).
  bool has_face(VertexHandle a, VertexHandle b, VertexHandle c) const;
  // Edge flips made so far. A point insertion that made no flip replaced a
  // set of faces by the fan of new faces around the new vertex.
  std::uint64_t flip_count() const { return flips_made_; }

  // Checks the internal invariants (links, constraint flags on both sides,
  // vertex corners, face count; with `geometry` also counter-clockwise faces,
  // a convex hull and the constrained Delaunay property of unconstrained
  // edges); throws tw::InternalFailure describing the first violation.
  void validate(bool geometry = true) const;

 private:
  // Triangle storage: triangle t has corners 3t, 3t+1, 3t+2. tv(3t+i) is the
  // vertex at corner i (counter-clockwise); tn(3t+i) is the corner of the
  // neighbouring triangle opposite the edge facing corner i, that is the edge
  // (tv(3t+i+1), tv(3t+i+2)); tc(3t+i) says whether that edge is a
  // constraint. A ghost triangle has GHOST at one corner (its edge between
  // the two real corners is a hull edge, the outside on its left); a free
  // slot has DEAD at every corner.
  static constexpr VertexHandle GHOST = 0xFFFFFFFFu;
  static constexpr VertexHandle DEAD = 0xFFFFFFFEu;
  static constexpr VertexHandle GHOST_OR_DEAD = DEAD;  // v >= this: not a real vertex
  static constexpr std::uint32_t NO_CORNER = 0xFFFFFFFFu;
  // One record per triangle slot, so that walking from a face to its
  // neighbours touches one cache line per face: v[i] is the vertex at
  // corner 3t+i, n[i] the neighbour corner across the edge facing it, c[i]
  // whether that edge is a constraint, mark the slot's visit epoch.
  struct alignas(32) Tri {
    VertexHandle v[3] = {DEAD, DEAD, DEAD};
    std::uint32_t n[3] = {NO_CORNER, NO_CORNER, NO_CORNER};
    std::uint32_t mark = 0;
    std::uint8_t c[3] = {0, 0, 0};
  };
  static_assert(sizeof(Tri) == 32);
  std::size_t ncorners() const { return 3 * tris_.size(); }
  VertexHandle& tv(std::uint32_t c) { return tris_[c / 3].v[c % 3]; }
  VertexHandle tv(std::uint32_t c) const { return tris_[c / 3].v[c % 3]; }
  std::uint32_t& tn(std::uint32_t c) { return tris_[c / 3].n[c % 3]; }
  std::uint32_t tn(std::uint32_t c) const { return tris_[c / 3].n[c % 3]; }
  std::uint8_t& tc(std::uint32_t c) { return tris_[c / 3].c[c % 3]; }
  std::uint8_t tc(std::uint32_t c) const { return tris_[c / 3].c[c % 3]; }
  std::uint32_t& tmark(std::uint32_t t) { return tris_[t].mark; }
  // Crossings closer than this fraction of the segment length to an existing
  // vertex use that vertex.
  static constexpr double SNAP_RELATIVE = 1e-10;

  struct Location {
    enum Kind : std::uint8_t { face, edge, vertex, outside } kind;
    std::uint32_t corner;  // face: a corner of it; edge: the corner facing it;
                           // vertex: the vertex's corner; outside: a corner of the ghost face
  };
  struct SegmentStop {
    enum Kind : std::uint8_t { at_edge, at_vertex, reach, cross, failed } kind;
    VertexHandle vertex;   // where the walk stopped (edge / vertex / reach)
    std::uint32_t corner;  // edge / vertex without crossings: the corner facing the
                           // edge to it; cross: the corner facing the crossed constraint
  };
  struct BoundaryEdge {
    VertexHandle a, b;     // the edge as seen from inside the cavity
    std::uint32_t outer;   // the corner across it
    std::uint8_t constrained;
  };
  struct EdgeLink {
    std::uint64_t key;     // (from << 32) | to
    std::uint32_t outer;
    std::uint8_t constrained;
  };
  struct PolyJob {
    VertexHandle a, b;
    std::uint32_t lo, hi;
  };

  const double* pt(VertexHandle v) const { return &xy_[2 * static_cast<std::size_t>(v)]; }
  bool is_finite(std::uint32_t t) const {
    const Tri& r = tris_[t];
    return r.v[0] < GHOST_OR_DEAD && r.v[1] < GHOST_OR_DEAD && r.v[2] < GHOST_OR_DEAD;
  }
  static std::uint64_t dir_key(VertexHandle a, VertexHandle b) {
    return (static_cast<std::uint64_t>(a) << 32) | b;
  }

  VertexHandle new_vertex(double u, double v);
  std::uint32_t alloc_tri();
  void set_tri(std::uint32_t t, VertexHandle a, VertexHandle b, VertexHandle c);
  void kill_tri(std::uint32_t t);
  void link(std::uint32_t c1, std::uint32_t c2);
  std::uint32_t next_epoch();
  void ensure_vertex_scratch();
  double orient(VertexHandle a, VertexHandle b, VertexHandle c) const;
  void make_first_face(VertexHandle a, VertexHandle b, VertexHandle c);
  bool ghost_conflict(VertexHandle a, VertexHandle b, const double* p) const;
  bool conflict(std::uint32_t t, const double* p) const;
  Location locate(const double* p, std::uint32_t start_corner);
  Location locate_by_scan(const double* p);
  void gather_cavity(const double* p, const std::uint32_t* seeds, int nseeds, bool seeds_only);
  bool cavity_is_star(const double* p);
  void fill_cavity(VertexHandle pv, VertexHandle split_a, VertexHandle split_b);
  void insert_located(VertexHandle pv, const Location& loc);
  InsertResult insert_from_corner(double u, double v, std::uint32_t start_corner);
  VertexHandle any_vertex_in_mesh() const;
  InsertResult insert_degenerate(double u, double v);
  std::vector<std::uint32_t> flat_ranks() const;
  std::vector<VertexHandle> flat_path(VertexHandle a, VertexHandle b) const;
  std::uint32_t find_edge(VertexHandle a, VertexHandle b) const;
  void set_constrained(std::uint32_t c, std::uint8_t on);
  SegmentStop walk_segment(VertexHandle a, VertexHandle b, bool stop_at_constraint,
                           std::vector<std::uint32_t>& crossings) const;
  void constrain_piece(VertexHandle cur, const SegmentStop& s);
  void retriangulate_crossed(VertexHandle s, VertexHandle e);
  void insert_segment_by_flips(VertexHandle s, VertexHandle e);
  void triangulate_pseudo_polygon(VertexHandle e0, VertexHandle e1,
                                  const std::vector<VertexHandle>& chain);
  void flip(std::uint32_t c);
  void legalize(std::vector<std::uint32_t>& work);
  VertexHandle insert_on_edge(const double* q, std::uint32_t c);
  std::size_t split_segment(VertexHandle a, VertexHandle b, std::vector<Edge>* pieces,
                            bool* complete);
  std::size_t reroute_through(VertexHandle x, VertexHandle y, VertexHandle v);

  std::vector<double> xy_;              // vertex positions, interleaved
  std::vector<std::uint32_t> vcorner_;  // per vertex: some corner holding it
  std::vector<Tri> tris_;
  std::vector<std::uint32_t> free_;     // free triangle slots
  std::size_t finite_faces_ = 0;

  // Before the first face: exact-position index and pending constraints.
  bool two_d_ = false;
  std::vector<Edge> pending_;
  HashMap<std::pair<std::uint64_t, std::uint64_t>, VertexHandle> flat_index_;

  VertexHandle last_ = NO_VERTEX;
  std::uint64_t rng_ = 0x9e3779b97f4a7c15ull;
  bool moved_ = false;

  // Scratch kept between calls to avoid reallocating.
  std::vector<std::uint32_t> vmark_;     // per vertex slot (+1, ghost at 0): epoch
  std::vector<std::uint32_t> vscratch_;  // per vertex slot (+1, ghost at 0)
  std::uint32_t epoch_ = 0;   // for Tri::mark (the current cavity has the latest)
  std::uint32_t vepoch_ = 0;  // for vmark_
  // The cavity being gathered: its faces (the first ncavity_ of cavity_)
  // and boundary edges (the first nboundary_ of boundary_). These and
  // stack_ are buffers whose size is their room, so that gathering writes
  // through plain pointers held in registers.
  std::vector<std::uint32_t> stack_;
  std::vector<std::uint32_t> cavity_;
  std::vector<BoundaryEdge> boundary_;
  std::size_t ncavity_ = 0, nboundary_ = 0;
  std::vector<std::uint32_t> new_tris_;
  std::vector<std::uint32_t> crossings_;
  std::vector<VertexHandle> left_, right_;
  std::vector<std::uint32_t> region_;
  std::vector<EdgeLink> edge_map_, inner_;
  std::vector<Face> new_faces_;
  std::vector<PolyJob> jobs_;
  std::vector<std::uint32_t> flips_;
  std::vector<Edge> edge_queue_;
  bool cavity_has_constraint_ = false;
  std::uint64_t flips_made_ = 0;
  std::size_t split_budget_ = 0;
};

}  // namespace tarnwick::cdt2

namespace tw = tarnwick;
