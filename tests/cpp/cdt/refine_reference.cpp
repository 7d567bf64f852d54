/*
 * Refines a triangulation by rating every triangle each round and inserting the single best
 * offered point, until nothing is offered or the round limit is reached.
 */
#include "cdt/refine_reference.hpp"

#include <optional>
#include <set>

namespace tarnwick::cdt::refine {

void refine_rescan(triangulation::CDT& cdt, const types::CDTInput& input) {
  const Settings s = settings_of(input);
  // A NaN bound fails these comparisons too, so it ends refinement before any insertion.
  if (!(s.u_lo <= s.u_hi) || !(s.v_lo <= s.v_hi)) return;
  // Triangles whose point the triangulation already held: they offer
  // nothing for as long as they live (and, made again, the same point).
  std::set<triangulation::Corners> spent;
  for (std::size_t round = 0; round < MAX_REFINE_ROUNDS; ++round) {
    const auto tris = cdt.triangles();
    if (tris.empty()) return;
    std::optional<Offer> best;
    triangulation::Corners winner{};
    for (const auto& t : tris) {
      // Bit i is set when side t[i]–t[i+1] is a constraint, so 0b001 marks the side t[0]–t[1].
      unsigned wire_sides = 0;
      for (unsigned i = 0; i < 3; ++i)
        if (cdt.raw().is_constrained(t[i], t[(i + 1) % 3])) wire_sides |= 1u << i;
      const std::optional<Offer> offer =
          rate_triangle(s, cdt.position(t[0]), cdt.position(t[1]), cdt.position(t[2]), wire_sides);
      // The strict comparison lets an equal score never displace an earlier triangle, and an offer
      // scoring 0 or less never wins.
      if (!offer || !(offer->score > (best ? best->score : 0.0)) || spent.contains(t)) continue;
      best = offer;
      winner = t;
    }
    if (!best) return;
    const std::size_t before = cdt.num_vertices();
    const cdt2::InsertResult r = cdt.insert_point(best->point, winner[0]);
    // A failed insertion, or one that added no vertex, leaves the winner in place. Marking it
    // spent lets the next round pick the next best instead of choosing it again.
    if (r.status != cdt2::InsertStatus::inserted || cdt.num_vertices() == before) spent.insert(winner);
  }
}

}  // namespace tarnwick::cdt::refine
