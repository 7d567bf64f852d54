// Replacing the tetrahedra that cross the boundary by their clipped inside
// pieces, and an audit that replays the clipping and reports what it costs.
//
// Each raw tetrahedron of the recovered tetrahedralization is kept (nothing
// of the boundary overlaps it and its centroid is inside), dropped (nothing
// overlaps, centroid outside) or clipped: cut by the planes of the boundary
// triangles that overlap it, with the pieces whose centre is inside split
// into tetrahedra again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/types.hpp"
#include "volume/aabb_bvh.hpp"
#include "volume/tri_grid.hpp"

namespace tarnwick::volume {

using TrianglePoints = std::array<Point3, 3>;

// What becomes of one raw tetrahedron.
struct Outcome {
  struct Keep {};
  struct Drop {};
  // Replace it by `tets`, whose ids index `points`.
  struct Clip {
    std::vector<Point3> points;
    std::vector<Tet> tets;
  };
  std::variant<Keep, Drop, Clip> value;
};

// The outcome for `tet` (ids into `points`); `grid` is built over
// `triangles`, `bvh` over the same boundary. `centroid_inside`, when given, is
// the ray parity answer for the tet's centroid on `bvh`, known beforehand.
// Touches nothing shared but the clipping counters; safe on worker threads.
Outcome clip_outcome(const Tet& tet, std::span<const Point3> points,
                     std::span<const TrianglePoints> triangles, const BoundaryTriGrid& grid,
                     const aabb_bvh::TriangleBvh& bvh,
                     std::optional<bool> centroid_inside = std::nullopt);

// The outcomes of the first raw tetrahedra, worked out ahead of the rebuild.
struct ClipOutcomes {
  // outcomes[i] is the outcome of raw[i], for i below outcomes.size().
  std::vector<Outcome> outcomes;
  // Some piece among them has a corner not bit-identical to any of the
  // points: the rebuild will append points.
  bool adds_points = false;
  double seconds = 0.0;  // spent working them out
};

// Works out the outcomes of `raw` in raw order, in stretches of growing
// length, as clip_filter would (same arguments). With `stop_when_adding` it
// stops after the first stretch that shows points will be added, so a caller
// that would discard a mesh with added points learns it before the rest of
// the list is cut. Changes nothing but the clipping counters. `grid`, when
// given, is one built on `triangles` (see BoundaryTriGrid::built_on); else
// one is built here.
ClipOutcomes clip_outcomes(std::span<const Tet> raw, std::span<const Point3> points,
                           std::span<const TrianglePoints> triangles, const aabb_bvh::TriangleBvh& bvh,
                           std::span<const std::uint8_t> raw_centroid_inside, bool stop_when_adding,
                           const BoundaryTriGrid* grid = nullptr);

// Rebuilds `kept` from every tetrahedron of `raw`, in raw order: kept ones
// unchanged, clipped ones as their pieces. Points of pieces not bit-identical
// to an existing point are appended to `points`. Returns one flag per point,
// true for the appended ones. Prints two lines. `raw_centroid_inside`, when
// not empty, holds one flag per raw tetrahedron: the ray parity answer for its
// centroid on `bvh` (centroid_inside_flags), which then is not cast again.
// `ahead`, from clip_outcomes on the same arguments, holds outcomes already
// worked out; only the rest are, on `grid` when given (as for clip_outcomes).
std::vector<bool> clip_filter(std::span<const Tet> raw, std::vector<Point3>& points,
                              std::vector<Tet>& kept, std::span<const TrianglePoints> triangles,
                              const aabb_bvh::TriangleBvh& bvh,
                              std::span<const Point3> boundary_vertices,
                              std::span<const Tri> boundary_triangles,
                              std::span<const std::uint8_t> raw_centroid_inside = {},
                              ClipOutcomes ahead = {}, const BoundaryTriGrid* grid = nullptr);

// Replays the clipping of `raw` without changing anything and prints eight
// lines: the inside / outside / cut census, the planes and cells the cutting
// needs, the crossing counters, and whether the clipped volume brackets the
// enclosed one.
void clip_audit(std::span<const Tet> raw, std::span<const Tet> kept,
                std::span<const Point3> points, std::span<const TrianglePoints> triangles,
                const aabb_bvh::TriangleBvh& bvh, std::span<const Point3> boundary_vertices,
                std::span<const Tri> boundary_triangles);

}  // namespace tarnwick::volume

namespace tw = tarnwick;
