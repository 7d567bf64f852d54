// Records of the face triangulator: the flattened wires and settings of one
// face going in (CDTInput), the exported triangle mesh coming out (CDTOutput).
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/hash.hpp"
#include "base/types.hpp"
#include "size_field.hpp"

namespace tarnwick::cdt::types {

using Point = tw::Uv;  // a (u, v) point of the face's parameter space
using Segment = std::array<std::size_t, 2>;
using Triangle = tw::Tri;
using EdgeKey = tw::EdgeKey;  // (smaller, larger)

struct CDTInput {
  std::optional<double> target_edge_length;  // fine mode
  std::optional<double> min_angle_deg;       // fine and adaptive mode
  std::vector<Point> points;                 // outer wire, then each hole
  std::vector<Segment> segments;             // closed loops into `points`
  std::vector<Segment> wires;                // half-open ranges into `segments`; 0 = outer
  std::optional<size_field::SizeField> size_field;  // adaptive mode
};

struct CDTOutput {
  // Creation order: input points first, then crossing vertices, Steiner
  // points, split midpoints.
  std::vector<Point> vertices;
  // Counter-clockwise.
  std::vector<Triangle> triangles;
  // Number of input points; vertices below it are wire vertices.
  std::size_t num_boundary = 0;
  // The wire (constrained) edges of the triangulation as exported, as sorted
  // (smaller, larger) keys, kept up to date when a pass splits one. Their
  // endpoints must never move or vanish: the face has to keep matching its
  // neighbours along every wire edge, also where a wire vertex was made by
  // the triangulation (crossings, Steiner points that landed on a wire).
  std::vector<EdgeKey> wire_edges;

  // Wire vertices lying on the border of the field's box (within 1e-6 of its
  // extent): the vertices shared with the neighbouring faces across a
  // periodic seam or a box edge.
  tw::HashSet<std::size_t> seam_vertices(const size_field::SizeField& field) const;

  // The same vertices, each with the sides of the box it lies on (bit 0:
  // u_min, 1: u_max, 2: v_min, 3: v_max; a corner has two).
  tw::HashMap<std::size_t, std::uint8_t> seam_sides(const size_field::SizeField& field) const;

  // Removes repeated triangles, then triangles beyond the two largest on any
  // edge used three or more times.
  void sanitize();
};

// orient(p, q, r) = (q.u − p.u)·(r.v − p.v) − (q.v − p.v)·(r.u − p.u):
// twice the signed area, positive when p, q, r run counter-clockwise.
inline double orient(const Point& p, const Point& q, const Point& r) {
  return (q[0] - p[0]) * (r[1] - p[1]) - (q[1] - p[1]) * (r[0] - p[0]);
}

// ((a + b + c) / 3) per coordinate; with SSE2 both coordinates in one go
// (the same operations, each rounded alike).
inline Point centroid(const Point& a, const Point& b, const Point& c) {
#if defined(__SSE2__)
  const __m128d s = _mm_add_pd(_mm_add_pd(_mm_loadu_pd(a.data()), _mm_loadu_pd(b.data())), _mm_loadu_pd(c.data()));
  Point g;
  _mm_storeu_pd(g.data(), _mm_div_pd(s, _mm_set1_pd(3.0)));
  return g;
#else
  return {(a[0] + b[0] + c[0]) / 3.0, (a[1] + b[1] + c[1]) / 3.0};
#endif
}

inline Point midpoint(const Point& p, const Point& q) {
  return {(p[0] + q[0]) * 0.5, (p[1] + q[1]) * 0.5};
}

inline double euclidean_length(const Point& p, const Point& q) {
  const double du = q[0] - p[0], dv = q[1] - p[1];
  return std::sqrt(du * du + dv * dv);
}

// Length of p→q in the field's metric, E, F, G looked up at the midpoint:
// √(E·du² + 2·F·du·dv + G·dv²), 0 when the form is not positive (or NaN).
inline double metric_length(const size_field::SizeField& field, const Point& p, const Point& q) {
  const double du = q[0] - p[0], dv = q[1] - p[1];
  const Point m = midpoint(p, q);
  const double e = field.interp(field.metric_e, m[0], m[1]);
  const double f = field.interp(field.metric_f, m[0], m[1]);
  const double g = field.interp(field.metric_g, m[0], m[1]);
  const double q2 = e * (du * du) + 2.0 * f * du * dv + g * (dv * dv);
  return q2 > 0.0 ? std::sqrt(q2) : 0.0;
}

// Points closer than this to each other, or to a wire segment, are taken to
// be meant as one point (or a point on the segment) that rounding moved
// apart: 1e-9 of the larger extent of the box of the wire vertices (the
// first `num_boundary` vertices; NaN coordinates passed over); 0 when that
// box is empty or not finite.
double rounding_distance(const CDTOutput& out);
double rounding_distance(const std::vector<Point>& points, std::size_t count);

// Flags, one per vertex of `out`, set for the endpoints of `out.wire_edges`.
std::vector<std::uint8_t> wire_edge_vertex_flags(const CDTOutput& out);

// Every triangle corner must index `out.vertices`; the first that does not
// ends the call with tw::InternalFailure ("triangle vertex index").
void check_triangle_indices(const CDTOutput& out);

}  // namespace tarnwick::cdt::types
