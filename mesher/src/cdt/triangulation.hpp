// The face's constrained Delaunay triangulation: the wire points inserted in
// input order (so vertex i is input point i while positions are distinct),
// the wire segments as constraints (split where they cross), and the export
// of the triangles inside the outer wire and outside every hole.
//
// Triangle order: every triangle is presented by its counter-clockwise
// corners rotated so that the smallest handle comes first, and triangles are
// listed in ascending order of that triple. The order depends only on the
// triangulation itself, never on how it stores its faces, so refinement can
// keep its candidates in a priority queue with the same tie order as a full
// scan.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/cdt2/cdt.hpp"
#include "base/hash.hpp"
#include "cdt/types.hpp"

namespace tarnwick::cdt::triangulation {

using Handle = cdt2::VertexHandle;
using Corners = std::array<Handle, 3>;  // counter-clockwise, smallest first

// Rotates counter-clockwise corners so that the smallest handle comes first.
inline Corners canonical(Handle a, Handle b, Handle c) {
  if (b < a && b < c) return {b, c, a};
  if (c < a && c < b) return {c, a, b};
  return {a, b, c};
}

// cdt2::point_accepted(p[0], p[1]) with both coordinates tested at once
// and no branch (neither NaN, above MAX_COORD in magnitude, or nonzero
// below MIN_COORD), for loops that test many positions.
inline bool point_accepted(const types::Point& p) {
#if defined(__SSE2__)
  const __m128d x = _mm_loadu_pd(p.data());
  const __m128d m = _mm_andnot_pd(_mm_set1_pd(-0.0), x);
  const __m128d bad = _mm_or_pd(
      _mm_or_pd(_mm_cmpunord_pd(x, x), _mm_cmpgt_pd(m, _mm_set1_pd(cdt2::MAX_COORD))),
      _mm_and_pd(_mm_cmpneq_pd(m, _mm_setzero_pd()), _mm_cmplt_pd(m, _mm_set1_pd(cdt2::MIN_COORD))));
  return _mm_movemask_pd(bad) == 0;
#else
  return cdt2::point_accepted(p[0], p[1]);
#endif
}

// canonical by masks, for sweeps over all faces: which corner is the
// smallest follows no pattern there, so branches on it would mispredict
// every few faces. The same rotation in every case.
inline Corners canonical_masked(Handle a, Handle b, Handle c) {
  const Handle mb = Handle{0} - static_cast<Handle>((b < a) & (b < c));
  const Handle mc = Handle{0} - static_cast<Handle>((c < a) & (c < b));
  const Handle ma = ~(mb | mc);
  return {(a & ma) | (b & mb) | (c & mc), (b & ma) | (c & mb) | (a & mc), (c & ma) | (a & mb) | (b & mc)};
}

// Crossing-number test of one polygon: g is inside when an odd number of
// edges (q[j], q[i]) straddle its height ((g.v < q[j].v) != (g.v < q[i].v),
// exactly these strict comparisons, so a vertex at g's height counts on one
// side only and a NaN comparison is false) and cross to the right of it
// (x = (q[j].u − q[i].u)·((g.v − q[i].v)/(q[j].v − q[i].v)) + q[i].u > g.u).
// The parity does not depend on the order in which edges are tested, so the
// edges are kept in horizontal bands of v: a query tests only the edges of
// its band, which comprise every edge that can straddle its height (the band
// of a value is monotone in it). Edges that can never toggle (NaN
// coordinates make x NaN; a flat edge straddles nothing) are left out.
// Polygons whose v-range is not finite, or whose edges would fill the bands
// too often, are tested edge by edge.
//
// A band keeps, with each of its edges, the edge's v-range (it straddles
// g's height exactly when lower <= g.v < upper) and its u-range widened by
// more than the rounding of x: g left of that range is crossed to its
// right, g right of it is not, and only in between is x computed.
//
// A query outside the polygon's box needs no edge at all: beyond its v-range
// no edge straddles g's height, right of it (by more than the rounding of
// x) no crossing lies right of g, and left of it every straddling edge
// crosses right of g, which for a closed polygon is an even number of
// edges. So for a polygon with finite coordinates the answer there is
// outside.
class CrossingTest {
 public:
  explicit CrossingTest(std::vector<types::Point> q);
  std::size_t size() const { return q_.size(); }
  bool banded() const { return indexed_; }
  bool inside(const types::Point& g) const;
  const std::vector<types::Point>& points() const { return q_; }
  // The plain loop over every edge, for reference.
  static bool inside_plain(const types::Point& g, const std::vector<types::Point>& q);

 private:
  std::size_t band(double v) const;
  template <class F>
  void for_each_edge(F&& f) const;

  std::vector<types::Point> q_;
  bool boxed_ = false;
  double u_lo_ = 0.0, u_hi_ = 0.0, v_lo_ = 0.0, v_hi_ = 0.0;  // u widened by a margin
  bool indexed_ = false;
  double v0_ = 0.0, scale_ = 0.0;
  std::size_t bands_ = 0;
  struct BandEdge {
    double v_lower, v_upper;  // g.v in [v_lower, v_upper) straddles
    double u_left, u_right;   // x > g.u when g.u < u_left; x < g.u when g.u > u_right
    std::uint32_t i;          // the edge (q[i - 1], q[i])
  };
  std::vector<std::uint32_t> start_;
  std::vector<BandEdge> edges_;
};

// The wires of the input as polygons of their segments' first points: the
// face as the export sees it. A wire with no segment gives no polygon.
std::vector<CrossingTest> wire_polygons(const types::CDTInput& input);

// The face's region: inside the first polygon (the outer wire) and outside
// every later one (the holes), each decided by its crossing test. An outer
// polygon of fewer than three points holds nothing; such a hole takes
// nothing away.
//
// For many queries a grid of cells over the outer polygon's box answers
// most of them without any edge. A cell is clear when the cell widened by
// 1/128 of a cell on every side meets no edge's closed box (its u-range
// widened by the crossing test's margin) of any polygon that counts: there
// every edge is either beside g's height or clear of g to one side, so each
// crossing is decided as exact arithmetic decides it, and the exact crossing
// parity of a closed polygon does not change within a region that touches
// none of its edges. A row's run of clear cells is one such region (the
// widened cells overlap), so one query at a cell of the run answers for all
// of it. The widening covers the rounding of the cell a query is put in.
// Only polygons with finite coordinates get cells: an edge with a NaN
// coordinate never toggles, which leaves the rest an open chain whose
// parity does change away from its edges.
class Region {
 public:
  explicit Region(std::vector<CrossingTest> polygons) : polygons_(std::move(polygons)) {}
  // Lays about `cells` cells (at most twice as many) over the outer
  // polygon's box; none when a polygon that counts has a coordinate that is
  // not finite, the box is flat, or the edges' boxes would cover too many
  // cells.
  void add_cells(std::size_t cells);
  bool gridded() const { return !cells_.empty(); }
  bool contains(const types::Point& g) const {
    if (!cells_.empty()) {
      const double s = (g[0] - u0_) * su_, t = (g[1] - v0_) * sv_;
      if (s >= 0.0 && s < static_cast<double>(cols_) && t >= 0.0 && t < static_cast<double>(rows_)) {
        const std::uint8_t c = cells_[static_cast<std::size_t>(t) * cols_ + static_cast<std::size_t>(s)];
        if (c != NEAR) return c != 0;
      }
    }
    return contains_by_edges(g);
  }
  // The answer without the cells.
  bool contains_by_edges(const types::Point& g) const;

 private:
  std::vector<CrossingTest> polygons_;
  // Cells, row by row: 0 outside, 1 inside, NEAR near an edge (ask the
  // polygons).
  static constexpr std::uint8_t NEAR = 2;
  double u0_ = 0.0, v0_ = 0.0, su_ = 0.0, sv_ = 0.0;
  std::size_t cols_ = 0, rows_ = 0;
  std::vector<std::uint8_t> cells_;
};

// Which faces of a triangulation lie in the face (one flag per face, 1 when
// kept). The wire segments (`wire_edges`, sorted keys) cut the faces into
// regions that reach each other without crossing one, and each region is
// kept or dropped whole: dropped when it reaches the triangulation's hull
// (outside every wire), otherwise as `region` answers at the centroids of
// its faces whose sides lie farther from the centroid than the rounding of
// numbers of size `scale` (by its fattest face when it has none). Where
// those answers differ (only where the triangulation gave up a wire
// segment's constraint) each face of the region is decided by its own
// centroid. `faces` are counter-clockwise in exact arithmetic, as the
// triangulation holds them; every corner must index `at`.
std::vector<std::uint8_t> keep_regions(const std::vector<types::Triangle>& faces,
                                       const std::vector<types::EdgeKey>& wire_edges,
                                       const std::vector<types::Point>& at, const Region& region, double scale);
// The same for every face of a triangulation, by its storage slot (one flag
// per slot below tri.slot_count(), 0 where a slot holds no face), its wire
// segments its constraint edges; the same decisions as keep_regions on its
// faces in the triangle order (see sorted_faces) with those edges.
std::vector<std::uint8_t> keep_regions(const cdt2::Cdt& tri, const std::vector<types::Point>& at,
                                       const Region& region, double scale);

class CDT {
 public:
  // An empty triangulation with room for the input's points.
  static CDT create(const types::CDTInput& input);

  // Inserts the points (a refused point maps to the nearest earlier vertex,
  // or to a vertex at the origin when it is the first) and the constraints.
  // Prints one "[cdt]" line when wire segments had to be split at crossings.
  void build(const types::CDTInput& input);

  // The mesh: every vertex in handle order, the triangles inside the outer
  // wire and outside every hole (by keep_regions), counter-clockwise.
  types::CDTOutput into_output(const types::CDTInput& input) &&;

  // Corner positions of every triangle, in triangle order.
  std::vector<std::array<types::Point, 3>> get_triangle_positions() const;
  // The vertices of the input points.
  tw::HashSet<Handle> boundary_handles() const;
  // For every vertex (indexed by handle) its neighbours over triangle edges,
  // ascending, without repeats; empty for a vertex in no triangle.
  std::vector<std::vector<Handle>> vertex_adjacency() const;

  // Triangles in triangle order.
  std::vector<Corners> triangles() const;
  // Flags per vertex: endpoint of a constraint (wire) edge.
  std::vector<std::uint8_t> wire_edge_vertex_flags() const;

  std::size_t num_vertices() const { return tri_.vertex_count(); }
  // Room for this many vertices (and their triangles) in all.
  void reserve(std::size_t vertices) { tri_.reserve(vertices); }
  types::Point position(Handle h) const { return tri_.position(h); }
  const std::vector<Handle>& handles() const { return handles_; }

  // Plain point insertion (refinement).
  cdt2::InsertResult insert_point(types::Point p, Handle hint = cdt2::NO_VERTEX) {
    return tri_.insert(p[0], p[1], hint);
  }
  // The same, searching from the face in a slot of the triangulation.
  cdt2::InsertResult insert_point_from_face(types::Point p, cdt2::Cdt::FaceSlot start) {
    return tri_.insert_from_face(p[0], p[1], start);
  }
  // Overwrites a vertex's position in place (smoothing).
  bool move_vertex(Handle h, types::Point p) { return tri_.move_vertex(h, p[0], p[1]); }

  const cdt2::Cdt& raw() const { return tri_; }

 private:
  cdt2::Cdt tri_;
  std::vector<Handle> handles_;
};

}  // namespace tarnwick::cdt::triangulation
