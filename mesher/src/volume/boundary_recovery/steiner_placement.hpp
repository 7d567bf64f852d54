// Where to put a Steiner point on a boundary segment (a, b) that flips could
// not recover, and how to keep the facet list in step when the segment is
// split.
//
// Every parameter t along the segment runs from a (t = 0) to b (t = 1). All
// functions only read the tetrahedralization; split_incident_faces_on_edge
// rewrites the facet list. A vertex id beyond the coordinate list is an
// internal failure.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "volume/boundary_recovery/queries.hpp"
#include "volume/delaunay3d.hpp"

namespace tarnwick::volume::boundary_recovery {

// Calls f(u, w) once for every distinct edge of the live tets without the
// ghost vertex that holds neither a nor b, in slot order and, within a tet, in
// the order 01 02 03 12 13 23 of its corners. f returns true to end the scan;
// the result says whether it did.
template <class F>
bool for_each_edge_avoiding(const Delaunay3D& dt, std::size_t a, std::size_t b, F&& f) {
  constexpr int kEdgeSlots[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
  tw::HashSet<EdgeKey> seen;
  for (std::size_t s = 0; s < dt.tets.size(); ++s) {
    if (!dt.is_live(s)) continue;
    const auto tv = dt.tets[s].v;
    if (tv[0] == NONE || tv[1] == NONE || tv[2] == NONE || tv[3] == NONE) continue;
    for (const auto& es : kEdgeSlots) {
      const std::size_t u = tv[es[0]], w = tv[es[1]];
      if (u == a || u == b || w == a || w == b) continue;
      if (!seen.insert(edge_key(u, w)).second) continue;
      if (f(u, w)) return true;
    }
  }
  return false;
}

// The closest approach of the line pa + t d (A = |d|^2) and the line
// pu + s e through pu and pw: the two parameters and e. None for a
// zero-length edge or lines too near parallel (A C - B^2 <= 1e-12 A C).
struct LineApproach {
  double t;
  double s;
  Point e;
};
std::optional<LineApproach> line_approach(const Point& pa, const Point& d, double A, const Point& pu,
                                          const Point& pw);

// Where segment pa-pb meets the plane of face (p, q, r), strictly inside the
// segment (1e-9 < t < 0.999999999); whether it lies inside the triangle is not
// tested. None for a segment parallel to the plane.
std::optional<Point> face_segment_crossing_point(const Point& pa, const Point& pb, const Point& p,
                                                 const Point& q, const Point& r);

// The point of segment (a, b) closest to the line of edge (u, v), when it lies
// strictly inside the segment (1e-9 < t < 0.999999999). With KORV_ESC_DBG
// set, a miss reports why (parallel lines, or the parameter out of range).
std::optional<Point> edge_segment_crossing_point(std::span<const Point> verts, std::size_t a,
                                                 std::size_t b, std::size_t u, std::size_t v);

// O(#tets) scan: of every face (of a live real tet, the face free of a and b)
// that segment (a, b) passes through, the crossing nearest to a with
// tol < t < 1 - tol. With `skip_endpoint_tets`, tets holding a or b are not
// looked at. Ties go to the first in slot and face order.
std::optional<Point> first_segment_crossing_point_impl(const Delaunay3D& dt, std::size_t a,
                                                       std::size_t b, bool skip_endpoint_tets,
                                                       double tol);

// A mesh edge (u, w), not protected and free of a and b, that runs through
// the endpoint e (a tried before b).
struct EdgeThroughEndpoint {
  std::size_t u;
  std::size_t w;
  std::size_t e;
};
std::optional<EdgeThroughEndpoint> edge_through_endpoint(const Delaunay3D& dt, std::size_t a,
                                                         std::size_t b,
                                                         const EdgeSet& protected_edges);

// The crossing nearest to a of segment (a, b) with an unprotected mesh edge
// that cuts it (both parameters within [0.01, 0.99], closest approach within
// 1e-24 |b - a|^2).
std::optional<Point> nearest_inplane_edge_crossing(const Delaunay3D& dt, std::size_t a,
                                                   std::size_t b,
                                                   const EdgeSet& protected_edges);

// The projection onto segment (a, b) of the nearest vertex lying off it whose
// projection parameter is within [0.01, 0.99].
std::optional<Point> reference_point_on_segment(std::span<const Point> verts, std::size_t a,
                                                std::size_t b);

// Splits every facet holding both a and b into (a, v, w) and (v, b, w), w its
// first other vertex; facets made of a and b alone, or of a, b and v, are
// dropped. Returns the third vertices w, each once, in order of first
// occurrence. The halves follow the (a, b) order of the call, not the facet's
// own winding.
std::vector<std::size_t> split_incident_faces_on_edge(std::vector<std::array<std::size_t, 3>>& facets,
                                                      std::size_t a, std::size_t b, std::size_t v);

// Whether the triangles (a, b, p) and (b, a, q) lie in one plane: exactly,
// or with each apex within rounding of the other triangle's plane (1e-12 of
// that apex's distance from a, plus 256 ulps of the largest coordinate). A facet
// split at Steiner points leaves pieces whose corners were rounded onto its
// edges; their planes differ by that rounding, magnified where the pieces
// are thin, and they must still count as one plane, or the split facet can
// only be cut into ever thinner fans from its corners.
bool in_one_plane(const Point& a, const Point& b, const Point& p, const Point& q);

// Whether the facets (a, b, p) and (b, a, q) are one plane as well as
// single-precision coordinates hold it: their planes turn by at most 1e-3
// radians, and their two triangulations of (a, p, b, q) lie apart (the
// lines a b and p q pass each other) by at most 2^-22 of the four points'
// largest coordinate and 1e-6 of their longest distance apart. A surface
// written in single precision (many mesh formats and boolean kernels keep
// float coordinates) keeps the facets of a planar face within a few such
// roundings of one plane, and in_one_plane is far tighter than that. The
// turn keeps a real bend from passing however close to it the pieces of a
// split facet come (near a corner they can be as small as one likes); the
// bound on the distance keeps large pieces of gently curved surfaces from
// passing, and its second part where the coordinates are large beside the
// pieces (far from the origin). On a hull of float points cut by a cylinder
// the planar pairs turn by at most 1.2e-4 and lie 1.7 roundings apart, the
// nearest bend turns by 0.033.
bool in_one_plane_to_single_rounding(const Point& a, const Point& b, const Point& p, const Point& q);

// Two facets of one plane that share the edge (a, b): facet i holds a, b and
// p, facet j holds b, a and q, and no other facet holds (a, b). `convex`
// when a and b lie strictly on either side of the line p q and p and q on
// either side of a b, so that the pair can trade (a, b) for (p, q).
struct PlanarPair {
  std::size_t i;
  std::size_t j;
  std::size_t p;
  std::size_t q;
  bool convex;
};
// With `single_rounding` the plane is judged by in_one_plane_to_single_rounding
// instead of in_one_plane.
std::optional<PlanarPair> planar_pair_on_edge(const std::vector<std::array<std::size_t, 3>>& facets,
                                              std::span<const Point> verts, std::size_t a, std::size_t b,
                                              bool single_rounding = false);

// Replaces the pair's two facets by the two on the diagonal (p, q), wound as
// facet i was: the same piece of the plane, cut the other way.
void flip_planar_pair(std::vector<std::array<std::size_t, 3>>& facets, std::size_t a, std::size_t b,
                      const PlanarPair& pair);

// Whether q lies strictly inside the circle through a, b and p, which lie in
// one plane with q.
bool in_planar_circle(const Point& a, const Point& b, const Point& p, const Point& q);

}  // namespace tarnwick::volume::boundary_recovery
