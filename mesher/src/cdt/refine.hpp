// Refinement and smoothing of a face's constrained triangulation before it is
// exported (fine and adaptive mode).
//
// `refine` inserts Steiner points one at a time: each round the triangle with
// the largest score (longest edge over local size) among those too long or
// too sharp, and whose Steiner point lies in the box of the input points, gets
// its Steiner point inserted. `smooth` then moves every vertex the
// triangulation added off the wires halfway towards the mean of its
// neighbours, a few times.
#pragma once

#include <cstddef>
#include <optional>

#include "cdt/triangulation.hpp"
#include "cdt/types.hpp"
#include "size_field.hpp"

namespace tarnwick::cdt::refine {

inline constexpr std::size_t MAX_REFINE_ROUNDS = 50000;

// Circumcenter of (a, b, c), in the field's metric (looked up at the
// centroid) when a field is given; the centroid for a degenerate triangle.
types::Point steiner_point(types::Point a, types::Point b, types::Point c,
                           const size_field::SizeField* size_field);

// What one triangle offers a refinement round: nothing, or a score and the
// Steiner point to insert. A triangle's offer depends only on its corners,
// the settings and the box, so it never changes while the triangle lives.
struct Settings {
  double h;          // target length (largest finite float without one)
  double min_angle;  // radians
  const size_field::SizeField* size_field;
  double u_lo, u_hi, v_lo, v_hi;  // box of the input points, NaN passed over
};
struct Offer {
  double score;
  types::Point point;
};
Settings settings_of(const types::CDTInput& input);
std::optional<Offer> rate_triangle(const Settings& s, types::Point a, types::Point b,
                                   types::Point c);

// Refinement by a priority queue of the triangles' offers: the best offer is
// taken each round, ties by the triangulation's triangle order, and only the
// triangles an insertion creates are rated anew. Stops when no triangle
// offers a point, when an insertion creates no vertex (the triangulation is
// then unchanged and every later round would repeat it), or after
// MAX_REFINE_ROUNDS rounds.
void refine(triangulation::CDT& cdt, const types::CDTInput& input);

// The same choices made by rating every triangle every round; kept as the
// reference the queue is tested against.
void refine_rescan(triangulation::CDT& cdt, const types::CDTInput& input);

// `iterations` rounds of moving every free vertex halfway towards the mean
// of its neighbours (all targets from the positions at the round's start).
// Input points' vertices and vertices on wire edges never move; a move that
// would leave an incident triangle without positive area is not made.
void smooth(triangulation::CDT& cdt, const types::CDTInput& input, std::size_t iterations);

}  // namespace tarnwick::cdt::refine
