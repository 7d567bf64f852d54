/*
 * Turns one face's outer wire and holes into a constrained triangulation input and converts the
 * triangulator's output into a FaceOutput. mesh_face validates first, then flattens each wire
 * through collect_wire_vertices, shifting hole segments past the points already gathered. It sets
 * the triangulator's options from the mode, then splits the returned vertices into the leading
 * boundary ones and the interior rest.
 */
#include "mesher/face.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "base/fmt.hpp"
#include "cdt/triangulate.hpp"

namespace tarnwick::mesher::face {

namespace {

// Joins an edge's start to the previous end (and the wire's end to its
// start): both coordinate differences strictly below 1e-12; NaN never joins.
bool joins(const tw::Uv& a, const tw::Uv& b) {
  return std::fabs(a[0] - b[0]) < 1e-12 && std::fabs(a[1] - b[1]) < 1e-12;
}

// Returns the first problem found, checking the outer wire, then its edges, then hole edges, then
// the fine target; a hole wire with no edges passes.
std::optional<error::MesherError> validate(const types::FaceInput& input) {
  using error::MesherError;
  if (input.boundary_edges.empty())
    return MesherError::invalid_input("boundary_edges must not be empty");
  for (std::size_t i = 0; i < input.boundary_edges.size(); ++i) {
    const std::size_t n = input.boundary_edges[i].uv_points.size();
    if (n < 2)
      return MesherError::invalid_input("boundary_edges[" + fmt::num(i) +
                                        "] must have at least 2 uv_points, got " + fmt::num(n));
  }
  for (std::size_t h = 0; h < input.holes.size(); ++h) {
    for (std::size_t j = 0; j < input.holes[h].size(); ++j) {
      const std::size_t n = input.holes[h][j].uv_points.size();
      if (n < 2)
        return MesherError::invalid_input("holes[" + fmt::num(h) + "][" + fmt::num(j) +
                                          "] must have at least 2 uv_points, got " + fmt::num(n));
    }
  }
  if (const auto* fine = input.mode.fine()) {
    const double t = fine->target_edge_length;
    // Written as !(t > 0) so that NaN is rejected along with zero and negative lengths.
    if (!(t > 0.0))
      return MesherError::invalid_input("target_edge_length must be positive, got " + fmt::num(t));
  }
  return std::nullopt;
}

}  // namespace

// For example, edges (0,0)->(1,0), (1,0)->(1,1) and (1,1)->(0,0) give points (0,0), (1,0), (1,1)
// once the shared starts and the closing repeat are dropped, and segments (0,1), (1,2), (2,0). A
// wire that shrinks to one point gets the single segment (0,0), and an empty edge list gives
// nothing.
CollectedWire collect_wire_vertices(const std::vector<types::EdgeInput>& edges) {
  CollectedWire w;
  auto& q = w.points;
  for (const types::EdgeInput& e : edges) {
    const auto& pts = e.uv_points;
    const std::size_t n = pts.size();
    for (std::size_t k = 0; k < n; ++k) {
      const tw::Uv& p = e.reversed ? pts[n - 1 - k] : pts[k];
      // Only an edge's first point in traversal order is compared, so repeated points inside an
      // edge stay.
      if (k == 0 && !q.empty() && joins(p, q.back())) continue;
      q.push_back(p);
    }
  }
  if (q.size() >= 2 && joins(q.back(), q.front())) q.pop_back();
  const std::size_t n = q.size();
  w.segments.reserve(n);
  for (std::size_t i = 0; i + 1 < n; ++i) w.segments.push_back({i, i + 1});
  if (n > 0) w.segments.push_back({n - 1, 0});
  w.segment_count = n;
  return w;
}

std::expected<types::FaceOutput, error::MesherError> mesh_face(const types::FaceInput& input) {
  if (auto err = validate(input)) return std::unexpected(std::move(*err));

  cdt::types::CDTInput cin;
  {
    CollectedWire outer = collect_wire_vertices(input.boundary_edges);
    cin.points = std::move(outer.points);
    cin.segments = std::move(outer.segments);
    cin.wires.push_back({0, outer.segment_count});
  }
  for (const auto& hole : input.holes) {
    CollectedWire h = collect_wire_vertices(hole);
    // offset and start are read before this hole's points and segments are appended, so its local
    // indices map into the combined arrays and its wire range covers only its own segments.
    const std::size_t offset = cin.points.size();
    const std::size_t start = cin.segments.size();
    for (const auto& s : h.segments) cin.segments.push_back({s[0] + offset, s[1] + offset});
    cin.points.insert(cin.points.end(), h.points.begin(), h.points.end());
    cin.wires.push_back({start, start + h.segment_count});
  }
  // Coarse mode sets neither branch and leaves these fields of cin as default-constructed.
  if (const auto* fine = input.mode.fine()) {
    cin.target_edge_length = fine->target_edge_length;
    cin.min_angle_deg = 20.0;
  } else if (const auto* adaptive = input.mode.adaptive()) {
    cin.min_angle_deg = 20.0;
    cin.size_field = adaptive->size_field.clone();
  }

  cdt::types::CDTOutput out = cdt::triangulate(cin);

  types::FaceOutput result;
  result.face_id = input.face_id;
  // The min keeps the boundary count within the vertices actually returned.
  const std::size_t nb = std::min(out.num_boundary, out.vertices.size());
  result.boundary_uv_vertices.assign(out.vertices.begin(), out.vertices.begin() + nb);
  out.vertices.erase(out.vertices.begin(), out.vertices.begin() + static_cast<std::ptrdiff_t>(nb));
  result.interior_uv_vertices = std::move(out.vertices);
  result.triangles = std::move(out.triangles);
  result.num_boundary_vertices = nb;
  return result;
}

}  // namespace tarnwick::mesher::face
