// Convex polyhedra cut by planes: the toolkit that replaces a tetrahedron a
// boundary triangle cuts by the pieces on either side of the triangle's plane,
// and splits a piece back into tetrahedra.
//
// Every operation is a pure function of its arguments apart from the crossing
// counters below (atomic, shared by all threads, never reset) and the snap
// tolerance, read from KORV_CLIP_SNAP once per process.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/types.hpp"

namespace tarnwick::volume::clip {

using Point = tw::Point3;
using Triangle = std::array<Point, 3>;

// Crossing points clip_side has created, in the whole process.
extern std::atomic<std::uint64_t> CROSSING_TOTAL;
// Crossing points whose distance m = min(t, 1 - t) from the nearer edge end
// is under 1e-3, 1e-6 and 1e-9 (each test on its own).
extern std::array<std::atomic<std::uint64_t>, 3> CROSSING_NEAR;
// The smallest m * 1e9 of any crossing point; UINT64_MAX until the first one.
extern std::atomic<std::uint64_t> CROSSING_MIN_T_E9;

// A convex polyhedron. Each face lists vertex indices of a planar polygon in
// cyclic order; faces are not consistently oriented and nothing here needs
// them to be.
struct ConvexCell {
  std::vector<Point> vertices;
  std::vector<std::vector<std::size_t>> faces;

  static ConvexCell from_tet(const Point& p0, const Point& p1, const Point& p2, const Point& p3);

  // Sum over the faces' fan triangles of the tetrahedra they make with the
  // vertex mean (absolute volumes).
  double volume() const;

  // The parts on the positive side (where (b - a) x (c - a) points) and on
  // the negative side of the plane of `tri`. Vertices within `eps` of the
  // plane (in orient_3d units) are snapped onto it; eps <= 0 or NaN snaps
  // nothing. A side with no vertex strictly on it is absent.
  std::pair<std::optional<ConvexCell>, std::optional<ConvexCell>> split_by_plane(
      const Triangle& tri, double eps) const;

  // The part where d >= 0 (keep_positive) or d <= 0, with a cap face through
  // the vertices on the plane and the new crossing points; absent when fewer
  // than 4 vertices or 4 faces remain. `d` holds one distance per vertex.
  std::optional<ConvexCell> clip_side(std::span<const double> d, bool keep_positive) const;

  // Appends the cell as positively oriented tetrahedra fanned from the vertex
  // whose worst fan tetrahedron has the largest smallest dihedral angle;
  // vertex ids are base + index into `vertices`.
  void tetrahedralise(std::size_t base, std::vector<tw::Tet>& out) const;
};

// The result of split_conserving: one or two cells (positive side first),
// and whether the split was refused (or the plane held the whole cell).
struct SplitResult {
  std::vector<ConvexCell> cells;
  bool rejected = false;
};

// Splits `cell` by the plane of `tri`, snapping vertices closer than
// snap_rel() times the cell's box diagonal, and keeps the cell whole when the
// two pieces' volumes miss the cell's by more than vol_tol relative.
SplitResult split_conserving(const ConvexCell& cell, const Triangle& tri, double vol_tol);

// `indices` (at least 3) in ascending angle about their mean, counter-
// clockwise about the normal spanned by the first point and the point that
// makes the longest cross product with it.
std::vector<std::size_t> order_planar_loop(std::span<const Point> points,
                                           std::span<const std::size_t> indices);

// Relative snap tolerance: KORV_CLIP_SNAP read on first use (default 1e-9),
// the same value for the rest of the process.
double snap_rel();

}  // namespace tarnwick::volume::clip
