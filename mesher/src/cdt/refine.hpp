// Refinement and smoothing of a face's constrained triangulation before it is
// exported (fine and adaptive mode).
//
// `refine` inserts Steiner points one at a time: each round the triangle of
// the face with the largest score (longest edge over local size) among those
// too long or too sharp, and that offers a point in the face and off the
// wires (see rate_triangle), gets that point inserted. The wires themselves
// are never split: the neighbouring faces mesh them as given. `smooth` then moves every vertex the
// triangulation added off the wires halfway towards the mean of its
// neighbours, a few times.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "cdt/triangulation.hpp"
#include "cdt/types.hpp"
#include "size_field.hpp"

namespace tarnwick::cdt::refine {

inline constexpr std::size_t MAX_REFINE_ROUNDS = 50000;

// Circumcenter of (a, b, c), in the field's metric (looked up at the
// centroid) when a field is given; the centroid for a degenerate triangle,
// judged for a face of size `unit` (its coordinates' extent).
types::Point steiner_point(types::Point a, types::Point b, types::Point c,
                           const size_field::SizeField* size_field, double unit = 1.0);

// What one triangle offers a refinement round: nothing, or a score and the
// Steiner point to insert. A triangle's offer depends only on its corners,
// which of its sides are wire segments, the settings and the face, so it
// never changes while the triangle lives.

// The input's wire segments, for keeping Steiner points off them. A wire is
// what a face shares with its neighbours, which mesh it on their own: a
// point on it (or so close that assembly in 3-D takes it for a point on it)
// would split the wire on this face only and leave a crack along it.
class WireGuard {
 public:
  WireGuard(const types::CDTInput& input, double u_lo, double u_hi, double v_lo, double v_hi);
  // Whether p lies on a wire segment or its ends, or within rounding of one
  // (closer than near() or than 1e-6 of the segment's length, the distance
  // at which T-junction repair takes a vertex for one on that edge), or in
  // the segment's lens (the segment seen under 160 degrees or more from p,
  // in the size field's metric at p when the input has a field): a vertex
  // there would start slivers along the wire that refinement, which may not
  // split the wire, could only make thinner. The lens is looked for within
  // the reach of its Euclidean form (0.0885 of the segment's length).
  // Borrows the input's size field, which must outlive the guard.
  bool close(types::Point p) const;
  double near() const { return near_; }

 private:
  std::vector<types::Point> pts_;
  std::vector<types::Segment> segs_;
  std::vector<double> band_;                  // per segment: the distance that counts as on it
  std::vector<std::array<double, 4>> boxes_;  // per segment: u_lo, u_hi, v_lo, v_hi, widened by its reach
  double near_ = 0.0;
  const size_field::SizeField* field_ = nullptr;
  double u0_ = 0.0, v0_ = 0.0, inv_ = 0.0;
  std::size_t nu_ = 0, nv_ = 0;
  std::vector<std::uint32_t> start_, items_;  // cell -> segments whose band meets it
};

struct Settings {
  double h;          // target length (largest finite float without one)
  double min_angle;  // radians
  const size_field::SizeField* size_field;
  double u_lo, u_hi, v_lo, v_hi;  // box of the input points, NaN passed over
  std::shared_ptr<const WireGuard> wires;  // absent: no wire to keep off
  // The face: inside the outer wire and outside every hole (absent: the
  // input has no wires, and every point is in).
  std::shared_ptr<const triangulation::Region> region;
  // Below this cosine an angle is certainly wider than min_angle, whatever
  // the rounding of the angles' computation (0: not used).
  double wide_cos = 0.0;
  // The same tests as comparisons without a division or a square root, for
  // rating many triangles: the centroid (u0 + u1 + u2) / 3 is in [u_lo,
  // u_hi] exactly when the sum is in [sum_u_lo, sum_u_hi] (likewise v), and
  // without a size field the longest edge's length exceeds h exactly when
  // its square exceeds long_sq. Set only where settings_of could establish
  // them (`cuts`; otherwise the tests divide and take the root).
  bool cuts = false;
  double sum_u_lo = 0.0, sum_u_hi = 0.0, sum_v_lo = 0.0, sum_v_hi = 0.0;
  double long_sq = 0.0;
};
struct Offer {
  double score;
  types::Point point;
};
// Only triangles of the face (centroid inside it, as the export decides)
// offer a point, and the point must lie in the box and in the face, off
// every wire (WireGuard::close). With a size field the circumcenter is the
// metric's (steiner_point), or the plain one where the metric's lies outside
// the triangle's circumcircle in (u, v) and the metric is not far from
// isotropic there. When the circumcenter is no such point
// (it lies beyond a wire, on one or in its lens), a triangle that is too
// long offers instead the midpoint of its longest side when that side is no
// wire segment and the midpoint qualifies; when that side is a wire
// segment, the apex of a 120-degree triangle over it, if its own apex is
// clearly sharper and that point qualifies; otherwise nothing. Bit i of
// wire_sides marks side i (ab, bc, ca) as a wire segment.
Settings settings_of(const types::CDTInput& input);
std::optional<Offer> rate_triangle(const Settings& s, types::Point a, types::Point b, types::Point c,
                                   unsigned wire_sides = 0);

// Refinement by a priority queue of the triangles' offers: the best offer is
// taken each round, ties by the triangulation's triangle order, and only the
// triangles an insertion creates are rated anew. An offer whose point the
// triangulation already holds (or refuses) is dropped and the round passes
// on to the next best: refinement goes on while any triangle of the face is
// too long or too sharp and offers a point, or until MAX_REFINE_ROUNDS
// rounds.
void refine(triangulation::CDT& cdt, const types::CDTInput& input);

// How wide refine's queue items and smooth's list entries are: compact
// where the triangulation's handles leave room for it (refine and smooth
// take this), or the plain form whatever the vertex count. Both give the
// same result; the plain one is reached on small faces only by asking.
enum class Width : std::uint8_t { narrow_when_fits, wide };

// refine with its queue in the given width.
void refine_in(triangulation::CDT& cdt, const types::CDTInput& input, Width width);

// `iterations` rounds of moving every free vertex halfway towards the mean
// of its neighbours (all targets from the positions at the round's start).
// Input points' vertices and vertices on wire edges never move; a move that
// would leave an incident triangle without positive area, or with an angle
// below 1e-3 degrees, is not made.
void smooth(triangulation::CDT& cdt, const types::CDTInput& input, std::size_t iterations);

// smooth with its lists in the given width.
void smooth_in(triangulation::CDT& cdt, std::size_t iterations, Width width);

}  // namespace tarnwick::cdt::refine
