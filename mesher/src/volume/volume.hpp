// The volume meshing drivers and the tetrahedron volume measure they share
// with their stages.
#pragma once

#include <expected>
#include <optional>
#include <span>

#include "base/types.hpp"
#include "error.hpp"
#include "volume/types.hpp"

namespace tarnwick::volume {

// |signed volume| of the tetrahedron at ids t[0..3] of `points` (boundary
// vertices first, then every added point). An id out of range is an internal
// failure. Pure; safe to call from worker threads.
double tet_abs_volume(std::span<const Point3> points, const Tet& t);

// The one entry of tetrahedral volume meshing: checks the input (vertex and
// triangle counts, edge length, triangle ids, a cap on the interior point
// count read from KORV_MAX_INTERIOR_PTS), runs the Delaunay driver and
// refuses a result holding a tetrahedron that is not positively oriented.
std::expected<types::VolumeOutput, error::MesherError> mesh_volume_ref(
    const types::VolumeInputView& input);

// Fills a validated closed boundary surface with tetrahedra: lattice interior
// points, Delaunay tetrahedralization, face recovery, inside filters,
// improvement. Never fails; hands over to boundary-only meshing when there is
// nothing inside. Prints its "[vol]" progress lines on standard error.
types::VolumeOutput mesh_volume_delaunay(const types::VolumeInputView& input);

// The entry's last guard: the error for an output holding a tetrahedron that
// is not positively oriented (the first one in list order), or nothing.
std::optional<error::MesherError> orientation_refusal(const types::VolumeOutput& out,
                                                      std::span<const Point3> boundary_vertices);

}  // namespace tarnwick::volume

namespace tw = tarnwick;
