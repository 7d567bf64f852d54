/*
 * Scans a volume output's tetrahedra in list order and reports the first whose signed volume is
 * zero, negative or NaN, reading each corner from the boundary list or the interior list.
 */
#include "volume/types.hpp"

#include "base/fail.hpp"
#include "volume/predicates3d.hpp"

namespace tarnwick::volume::types {

std::optional<std::pair<std::size_t, double>> VolumeOutput::first_non_positive_tet(
    std::span<const Point3> boundary_vertices) const {
  const std::size_t n = boundary_vertices.size();
  const auto point = [&](std::size_t id) -> const Point3& {
    if (id < n) return boundary_vertices[id];
    // With n = 5, id 7 reads interior_vertices[2]; an id past both lists fails the check.
    return interior_vertices[checked_index(id - n, interior_vertices.size(), "tet vertex id")];
  };
  for (std::size_t i = 0; i < tetrahedra.size(); ++i) {
    const Tet& t = tetrahedra[i];
    const double v =
        predicates3d::orient_3d(point(t[0]), point(t[1]), point(t[2]), point(t[3])) / 6.0;
    // An exactly flat tet reports volume 0, never -0.
    if (v == 0.0) return std::pair{i, 0.0};
    // The negated comparison also catches a NaN volume, which compares false both ways.
    if (!(v > 0.0)) return std::pair{i, v};
  }
  return std::nullopt;
}

}  // namespace tarnwick::volume::types
