#include "cdt/triangulate.hpp"

#include "cdt/improve.hpp"
#include "cdt/refine.hpp"
#include "cdt/triangulation.hpp"

namespace tarnwick::cdt {

types::CDTOutput triangulate(const types::CDTInput& input) {
  // The triangulation is gone before the passes on the output start, so
  // that they take its memory instead of fresh pages.
  types::CDTOutput out = [&] {
    triangulation::CDT cdt = triangulation::CDT::create(input);
    cdt.build(input);
    if (input.target_edge_length || input.min_angle_deg || input.size_field) {
      refine::refine(cdt, input);
      refine::smooth(cdt, input, 5);
    }
    return std::move(cdt).into_output(input);
  }();
  if (input.size_field) {
    const size_field::SizeField& field = *input.size_field;
    const improve::SeamSet seam = out.seam_sides(field);
    improve::improve_all(out, &field, input.target_edge_length, &seam);
  } else {
    improve::improve_all(out, nullptr, input.target_edge_length, nullptr);
  }
  out.sanitize();
  return out;
}

}  // namespace tarnwick::cdt
