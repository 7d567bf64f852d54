// The face-improvement passes in their plain form, as measures for the
// passes of cdt/improve.hpp: only the tests use them.
#pragma once

#include <optional>

#include "cdt/improve.hpp"

namespace tarnwick::cdt::improve {

// The swap passes and the splits with a map from every edge to its
// triangles (the swap passes rebuild it for every pass), and the collapses
// with a set of edges: what the passes of cdt/improve.hpp do, step by step.
// The first three are the fallbacks those passes take where their faster
// bookkeeping cannot vouch for the same result (edges used by three or more
// triangles, overlapping triangles, triangles with a repeated corner), here
// run on every mesh so that the tests can hold the passes to them.
namespace with_edge_map {
void swap_edges(types::CDTOutput& output, const size_field::SizeField* size_field, const SeamSet* seam,
                std::optional<double> target_edge_length = std::nullopt);
void swap_for_valence(types::CDTOutput& output, const SeamSet* seam,
                      const size_field::SizeField* size_field = nullptr,
                      std::optional<double> target_edge_length = std::nullopt);
void split_long_edges(types::CDTOutput& output, const size_field::SizeField* size_field,
                      std::optional<double> target_edge_length, const SeamSet* seam);
// Candidates taken once per edge with a set of seen edges, then sorted by
// a comparison sort; every candidate examined in full.
void collapse_short_edges(types::CDTOutput& output, const size_field::SizeField* size_field,
                          std::optional<double> target_edge_length);
}  // namespace with_edge_map

}  // namespace tarnwick::cdt::improve
