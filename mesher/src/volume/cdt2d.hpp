// A small planar triangle mesh with explicit adjacency, edited only by edge
// flips, for replaying a flat region of a tetrahedralization in 2-D.
//
// The coplanar-region recovery projects a flat region into the plane, builds
// one of these meshes per side of it, recovers wanted edges by flips and then
// turns every recorded flip into one flat tetrahedron. So the mesh favours
// exact, reproducible answers over speed: every query answers as a linear
// scan over the triangle slots would (vertex stars and triangle boxes only
// narrow the scan) and every orientation is exact, with ties broken
// symbolically by vertex id so that no flip decision ever sees a zero.
//
// Conventions:
// - tris[t] is counter-clockwise after construction and after every flip.
// - adj[t][i] is the triangle across the edge opposite slot i of t, that is
//   the edge (tris[t][i+1 mod 3], tris[t][i+2 mod 3]); NO_NEIGHBOUR = hull edge.
// - Slots are never added or removed after construction; `dead` is all false
//   and only read (every scan skips dead slots).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/hash.hpp"

namespace tarnwick::volume::cdt2d {

using Point2 = std::array<double, 2>;

inline constexpr std::uint32_t NO_NEIGHBOUR = 0xFFFFFFFFu;

// One flip: the diagonal b-c that disappeared and the diagonal a-d that took
// its place in the strictly convex quadrilateral a, b, d, c.
struct FlipLog {
  std::array<std::uint32_t, 2> removed;
  std::array<std::uint32_t, 2> created;
};

struct Mesh {
  std::vector<Point2> pts;
  std::vector<std::array<std::uint32_t, 3>> tris;
  std::vector<std::array<std::uint32_t, 3>> adj;
  std::vector<bool> dead;
  // Kept by from_triangulation and flip for the queries' sake, not part of
  // the mesh's state: the triangles at each vertex (any order) and each
  // triangle's box (x_lo, x_hi, y_lo, y_hi; the whole plane when a corner has
  // a NaN coordinate). A mesh without them (sizes not matching) is scanned.
  std::vector<std::vector<std::uint32_t>> star;
  std::vector<std::array<double, 4>> box;

  // Copies the points, stores every triangle counter-clockwise and links
  // neighbours through shared edges. None for an exactly degenerate triangle
  // or an edge held by three or more triangles; an index beyond the points is
  // an internal failure.
  static std::optional<Mesh> from_triangulation(std::span<const Point2> pts,
                                                std::span<const std::array<std::size_t, 3>> tris);

  // adj[t][i] = n and, when n is a triangle, n's slot facing the same edge
  // back to t (left alone when n has no such edge).
  void link(std::size_t t, std::size_t i, std::uint32_t n);

  // Whether some live triangle has both u and v among its corners.
  bool has_edge(std::uint32_t u, std::uint32_t v) const;

  // Whether the star and the boxes describe the triangles.
  bool indexed() const { return star.size() == pts.size() && box.size() == tris.size(); }
  // Refreshes triangle t's box.
  void update_box(std::size_t t);

  // The live triangles, each as its ids sorted ascending (for equality tests).
  HashSet<std::array<std::uint32_t, 3>> triangles_sorted() const;
};

// Sign of the orientation of pts[a], pts[b], pts[c] (> 0 counter-clockwise),
// exact, with an exact zero broken symbolically by the vertex ids; never zero
// for finite coordinates. An id beyond the points is an internal failure.
double orient2d_sos(std::span<const Point2> pts, std::uint32_t a, std::uint32_t b,
                    std::uint32_t c);

// Flips the edge opposite slot i of triangle t when the quadrilateral of t
// and its neighbour there is strictly convex (tie-broken signs); none, with
// the mesh unchanged, for a hull edge or a quadrilateral that is not.
std::optional<FlipLog> flip(Mesh& mesh, std::size_t t, std::size_t i);

// Makes (a, b) an edge of the mesh by flipping crossing edges, appending one
// record per flip to `log`. False, with the mesh's triangles and `log` as
// they were on entry, when no edge crosses (a, b), no crossing edge can be
// flipped or the pass budget runs out.
bool recover_edge_logged(Mesh& mesh, std::uint32_t a, std::uint32_t b, std::vector<FlipLog>& log);

}  // namespace tarnwick::volume::cdt2d
