// The four passes in the order the face pipeline runs them, handing on
// what one leaves to the next. The passes themselves: improve_swap.cpp,
// improve_valence.cpp, improve_split.cpp, improve_collapse.cpp.
#include "cdt/improve.hpp"

#include <optional>
#include <vector>

#include "cdt/improve_shared.hpp"

namespace tarnwick::cdt::improve {

using namespace detail;

void improve_all(CDTOutput& output, const SizeField* size_field, std::optional<double> target_edge_length,
                 const SeamSet* seam) {
  types::check_triangle_indices(output);
  const std::vector<std::uint8_t> seam_f = seam_flags(seam, output.vertices.size());
  // The lists that one pass leaves hold for the next one's start.
  std::optional<Lists> lists;
  const bool splits = size_field != nullptr || target_edge_length.has_value();
  swap_edges_on(output, size_field, seam_f, LengthGuard{size_field, target_edge_length}, lists,
                Keep::pairs_in_order);
  swap_for_valence_on(output, seam_f, LengthGuard{size_field, target_edge_length}, lists,
                      splits ? Keep::pairs_any_order : Keep::nothing);
  if (!splits) return;
  // Splitting by vertex lists leaves them, and the triangle numbers they
  // use, to the merges.
  refuse_hopeless_target(output, size_field, target_edge_length);
  std::optional<SplitHandOver> around;
  if (!split_incident(output, size_field, target_edge_length, seam_f, lists, &around))
    split_mapped(output, size_field, target_edge_length, seam_f);
  // Indices checked above; splitting makes only valid ones.
  collapse_impl(output, size_field, target_edge_length, std::move(around));
}

}  // namespace tarnwick::cdt::improve
