// Tetrahedron filters of the volume pipeline: which tetrahedra of a
// tetrahedralization of the convex hull form the solid (centroid inside test,
// hollow recovery), clean-ups (overlap removal, degenerate drop), the count of
// tetrahedra the boundary still cuts, the zero-volume audit, and meshing of a
// solid from its boundary vertices alone.
//
// Every inside decision is the three-ray parity test on a TriangleBvh over the
// boundary triangles. Lists above 1000 tetrahedra are processed on the worker
// pool; results are gathered in input order (or summed), so they never depend
// on the number of threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/types.hpp"
#include "volume/aabb_bvh.hpp"
#include "volume/types.hpp"

namespace tarnwick::volume {

struct BoundaryTriGrid;

using TrianglePoints = std::array<Point3, 3>;

// Above this many tetrahedra the per-tetrahedron filters run on the pool.
inline constexpr std::size_t PARALLEL_TETS = 1000;

// The triangles as three points each, in triangle order and vertex order.
// An id out of range of `points` is an internal failure.
std::vector<TrianglePoints> triangle_points(std::span<const Point3> points,
                                            std::span<const Tri> triangles);

// Centroid (mean of the four corners) of a tetrahedron whose ids are known to
// be in range.
inline Point3 tet_centroid(std::span<const Point3> points, const Tet& t) {
  const Point3& a = points[t[0]];
  const Point3& b = points[t[1]];
  const Point3& c = points[t[2]];
  const Point3& d = points[t[3]];
  return {(a[0] + b[0] + c[0] + d[0]) * 0.25, (a[1] + b[1] + c[1] + d[1]) * 0.25,
          (a[2] + b[2] + c[2] + d[2]) * 0.25};
}

// One flag per tetrahedron: 1 when its centroid is inside by ray parity on
// `bvh`.
std::vector<std::uint8_t> centroid_inside_flags(std::span<const Tet> tets,
                                                std::span<const Point3> points,
                                                const aabb_bvh::TriangleBvh& bvh);

// Flat tetrahedra (a height over their largest face below 1e-9 of their
// longest side) take the side their neighbours give them, where the
// centroid flags `inside` (one per raw tetrahedron) say otherwise: such a
// tetrahedron's centroid lies on the surface wherever the surface passes
// through it, and ray parity there says nothing. Across a face that is not a
// boundary triangle the neighbour lies on the same side, across a boundary
// triangle on the other; a face no other tetrahedron has faces the outside.
// A flat tetrahedron with at most one face on the surface takes the side
// that at least three of its neighbours give, none of them flat and all
// agreeing (a flat neighbour's flag is as doubtful as its own); any other
// keeps its flag. Returns how many flags changed.
std::size_t settle_flat_tets(std::span<const Tet> raw, std::span<const Point3> points,
                             std::span<const Tri> boundary_triangles, std::vector<std::uint8_t>& inside);

// The tetrahedra whose centroid is inside by ray parity on `bvh`, in input
// order (the centroid inside filter).
std::vector<Tet> keep_tets_with_inside_centroid(std::span<const Tet> tets,
                                                std::span<const Point3> points,
                                                const aabb_bvh::TriangleBvh& bvh);

// The same filter with a hierarchy built over `triangles` (ids into `points`).
std::vector<Tet> filter_tets_inside_boundary(std::span<const Tet> tets,
                                             std::span<const Point3> points,
                                             std::span<const Tri> triangles);

// Gives back raw tetrahedra next to the boundary that the centroid filter
// dropped although their centroid and every interior vertex are inside and
// one of their faces is a face of a kept tetrahedron. Appends them to `kept`
// in raw order and returns how many; nothing (the pass skipped) when no raw
// tetrahedron outside `kept` touches a boundary vertex. `centroid_inside`,
// when given (one flag per raw tetrahedron), holds what centroid_inside_flags
// found for them on `bvh`, so their centroids are not cast again.
std::optional<std::size_t> recover_hollow_tets(std::span<const Tet> raw, std::vector<Tet>& kept,
                                               std::size_t n_boundary,
                                               std::span<const Point3> points,
                                               const aabb_bvh::TriangleBvh& bvh,
                                               std::span<const std::uint8_t> centroid_inside = {});

// Of every pair of tetrahedra where one holds the other's centroid strictly
// inside, removes the larger (the lower position on a tie), keeping the order
// of the rest.
void remove_overlapping_tets(std::vector<Tet>& tets, std::span<const Point3> points);

// Keeps the tetrahedra with |volume| at least 1e-12 (NaN dropped); prints a
// line with `label` when it drops any. Smaller ones shut in by larger ones
// on all four faces are first dissolved into a retriangulation of their
// neighbours (see dissolve_flat_tets), so the mesh stays face to face. A
// smaller one that still shares a face with another tet, and each of its
// faces with one at most, stays too when it is positive and not flat to
// rounding (mesh_improve::within_rounding): dropping it would leave a hole
// its size in a mesh that meets face to face. Returns how many of the
// dropped tets shared a face with another tet: each such drop leaves that
// face used once where it was not, a flat hole inside the solid (a tet shut
// in on all four faces) or a dent in its surface (a tet on a surface
// triangle, whose other faces lie off the surface by its height).
std::size_t drop_degenerate_tets(std::vector<Tet>& tets, std::span<const Point3> points,
                                 std::string_view label);

// Whether an edge of the outer surface of `tets` (the faces that one
// tetrahedron holds) lies on more than two of its faces. A closed surface
// has each edge on two of its triangles, so a mesh that tiles it does too:
// more means tetrahedra that stand across the surface, which the volume
// does not show when they stand out as far as others stand in.
bool outer_edge_over_shared(std::span<const Tet> tets);

// The number of tetrahedra whose interior some triangle's interior overlaps.
// `grid`, when given, is one built on `triangles` (see BoundaryTriGrid::built_on)
// that the caller has already; else one is built here.
std::size_t count_tets_cut_by_boundary(std::span<const Tet> tets, std::span<const Point3> points,
                                       std::span<const TrianglePoints> triangles,
                                       const BoundaryTriGrid* grid = nullptr);

// With `enabled`, prints the counts of zero and tiny volumes among `tets` and
// of repeated positions among `points`, under `label`.
void zero_volume_audit(bool enabled, std::span<const Point3> points, std::span<const Tet> tets,
                       std::string_view label);

// A mesh of the solid from its boundary vertices alone: Delaunay, centroid
// filter, orientation, improvement, degenerate drop. All statistics zero.
// With `holes`, stores there how many shut-in tets the drop took (see
// drop_degenerate_tets): the mesh does not meet face to face when any did.
types::VolumeOutput mesh_boundary_only(const types::VolumeInputView& input, std::size_t* holes = nullptr);
// mesh_boundary_only in two steps: the tetrahedra of the boundary vertices
// that the centroid filter keeps, positively oriented (by ids into the
// boundary vertices), and their improvement and degenerate drop.
std::vector<Tet> boundary_only_tets(const types::VolumeInputView& input);
types::VolumeOutput finish_boundary_only(const types::VolumeInputView& input, std::vector<Tet> tets,
                                         std::size_t* holes = nullptr);

}  // namespace tarnwick::volume
