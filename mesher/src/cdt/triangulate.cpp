#include "cdt/triangulate.hpp"

#include "cdt/improve.hpp"
#include "cdt/refine.hpp"
#include "cdt/triangulation.hpp"

namespace tarnwick::cdt {

types::CDTOutput triangulate(const types::CDTInput& input) {
  triangulation::CDT cdt = triangulation::CDT::create(input);
  cdt.build(input);
  if (input.target_edge_length || input.min_angle_deg || input.size_field) {
    refine::refine(cdt, input);
    refine::smooth(cdt, input, 5);
  }
  types::CDTOutput out = std::move(cdt).into_output(input);
  if (input.size_field) {
    const size_field::SizeField& field = *input.size_field;
    const improve::SeamSet seam = out.seam_vertices(field);
    improve::swap_edges(out, &field, &seam);
    improve::swap_for_valence(out, &seam);
    improve::split_long_edges(out, &field, input.target_edge_length, &seam);
    improve::collapse_short_edges(out, &field, input.target_edge_length);
  } else {
    improve::swap_edges(out, nullptr, nullptr);
    improve::swap_for_valence(out, nullptr);
    if (input.target_edge_length) {
      improve::split_long_edges(out, nullptr, input.target_edge_length, nullptr);
      improve::collapse_short_edges(out, nullptr, input.target_edge_length);
    }
  }
  out.sanitize();
  return out;
}

}  // namespace tarnwick::cdt
