/*
 * Four mesh-improvement entry points that each work on a CDTOutput in place. Each one first calls
 * types::check_triangle_indices on the output, then hands the work to a shared routine. Where a
 * seam set is given, it is turned into per-vertex flags sized to the current vertex count.
 * Splitting and collapsing need either a size field or a target edge length.
 */
#include "cdt/improve_reference.hpp"

#include "cdt/improve_collapse.hpp"
#include "cdt/improve_shared.hpp"

namespace tarnwick::cdt::improve {

using namespace detail;

namespace with_edge_map {

void swap_edges(CDTOutput& output, const SizeField* size_field, const SeamSet* seam,
                std::optional<double> target_edge_length) {
  types::check_triangle_indices(output);
  // The size field goes in twice here, once directly and once inside the LengthGuard;
  // swap_for_valence below gets it only through the guard.
  swap_edges_rebuilt(output, size_field, seam_flags(seam, output.vertices.size()),
                     LengthGuard{size_field, target_edge_length});
}

void swap_for_valence(CDTOutput& output, const SeamSet* seam, const size_field::SizeField* size_field,
                      std::optional<double> target_edge_length) {
  types::check_triangle_indices(output);
  swap_for_valence_rebuilt(output, seam_flags(seam, output.vertices.size()),
                           LengthGuard{size_field, target_edge_length});
}

void split_long_edges(CDTOutput& output, const SizeField* size_field,
                      std::optional<double> target_edge_length, const SeamSet* seam) {
  types::check_triangle_indices(output);
  // With neither a size field nor a target length, the output comes back unchanged, before
  // refuse_hopeless_target or any split runs.
  if (size_field == nullptr && !target_edge_length.has_value()) return;
  refuse_hopeless_target(output, size_field, target_edge_length);
  split_mapped(output, size_field, target_edge_length, seam_flags(seam, output.vertices.size()));
}

void collapse_short_edges(CDTOutput& output, const SizeField* size_field,
                          std::optional<double> target_edge_length) {
  types::check_triangle_indices(output);
  // Same early return as in split_long_edges: without a size field or target length, nothing is
  // collapsed.
  if (size_field == nullptr && !target_edge_length.has_value()) return;
  ShortEdgeCollapse<true>(output, size_field, target_edge_length, std::nullopt).run();
}

}  // namespace with_edge_map

}  // namespace tarnwick::cdt::improve
