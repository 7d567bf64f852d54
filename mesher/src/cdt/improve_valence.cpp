// The valence swap pass: flips that bring vertex valences towards 6 (4 on
// a wire), see improve.hpp; the valence-equalizing flips of Botsch and
// Kobbelt ("A remeshing approach to multiresolution modeling", SGP 2004).
#include <cstdint>
#include <optional>
#include <vector>

#include "cdt/improve_flips.hpp"

namespace tarnwick::cdt::improve {

using namespace detail;

namespace {

// The valence flip test of swap_for_valence: the squared deviations of the
// four valences from their targets (4 on a wire, 6 elsewhere) shrink. With
// e(x) = valence(x) − target(x), the sum after the flip less the sum before
// is (−2·e(a) + 1) + (−2·e(b) + 1) + (2·e(c) + 1) + (2·e(d) + 1), term by
// term (also where two of the four are one vertex), so it shrinks exactly
template <class Valence>
inline bool valence_gain(const Valence& valence, std::size_t nb, std::size_t a, std::size_t b, std::size_t c,
                         std::size_t d) {
  auto excess = [&](std::size_t x) {
    return static_cast<std::int64_t>(valence(x)) - (x < nb ? 4 : 6);
  };
  return excess(a) + excess(b) - excess(c) - excess(d) > 2;
}

}  // namespace

namespace detail {

// The valence passes with one edge map per pass (see flip_passes_rebuilt).
void swap_for_valence_rebuilt(CDTOutput& output, const std::vector<std::uint8_t>& seam_f,
                              const LengthGuard& guard) {
  const std::size_t nb = output.num_boundary;
  flip_passes_rebuilt(output, 5, seam_f, true,
                      [&](std::size_t a, std::size_t b, std::size_t c, std::size_t d,
                          const std::vector<std::size_t>& valence) {
                        return valence_gain([&](std::size_t x) { return valence[x]; }, nb, a, b, c, d) &&
                               flip_keeps_shape(output, a, b, c, d) &&
                               !(guard.active() && guard.lengthens(output.vertices, a, b, c, d));
                      });
}

void swap_for_valence_on(CDTOutput& output, const std::vector<std::uint8_t>& seam_f, const LengthGuard& guard,
                         std::optional<Lists>& inc, Keep keep) {
  const std::size_t nb = output.num_boundary;
  const bool guarded = guard.active();
  // The length test reads positions only, which no flip moves: an edge it
  // refuses stays refused, as the passes after the first assume of every
  // test but the valences'.
  const bool done =
      flip_passes(output, inc, 5, seam_f, true, keep,
                  [&](std::size_t a, std::size_t b, std::size_t c, std::size_t d, const Incidence& lists) {
                    return valence_gain([&](std::size_t x) { return lists.valence(x); }, nb, a, b, c, d) &&
                           flip_keeps_shape(output, a, b, c, d) &&
                           !(guarded && guard.lengthens(output.vertices, a, b, c, d));
                  });
  if (!done) swap_for_valence_rebuilt(output, seam_f, guard);
}

}  // namespace detail

void swap_for_valence(CDTOutput& output, const SeamSet* seam, const size_field::SizeField* size_field,
                      std::optional<double> target_edge_length) {
  types::check_triangle_indices(output);
  std::optional<Lists> inc;
  swap_for_valence_on(output, seam_flags(seam, output.vertices.size()),
                      LengthGuard{size_field, target_edge_length}, inc, Keep::nothing);
}

}  // namespace tarnwick::cdt::improve
