// The conforming carve: the second road from a closed boundary surface to a
// tetrahedral mesh.
//
// The boundary is first made conforming (every boundary edge and face becomes
// an edge and a union of faces of a Delaunay tetrahedralization of all points,
// with Steiner points where needed); then the inside is carved by one flood
// fill from the convex hull that flips between outside and inside at every
// boundary face it crosses. The carved mesh is accepted only when its volume
// matches the volume the boundary encloses to 1e-4 relative; it is then
// improved and cleared of degenerate tetrahedra.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/types.hpp"
#include "volume/boundary_recovery/queries.hpp"
#include "volume/delaunay3d.hpp"
#include "volume/types.hpp"

namespace tarnwick::volume {

// `points` are the boundary vertices (ids below n_boundary, equal to the
// input's) followed by the interior points. Nothing means: fall back to the
// other road. Runs on the calling thread.
std::optional<types::VolumeOutput> mesh_volume_conforming(const types::VolumeInputView& input,
                                                          std::span<const Point3> points,
                                                          std::size_t n_boundary);

// The same carve from `dt`, the Delaunay tetrahedralization of those points
// as its constructor leaves it (incident lists may be built or not); a store
// kept from an earlier build spares building it again.
std::optional<types::VolumeOutput> mesh_volume_conforming(const types::VolumeInputView& input,
                                                          delaunay3d::Delaunay3D dt,
                                                          std::size_t n_boundary);

// The carve with the boundary made to stand by refinement instead: two
// coplanar boundary triangles that the tetrahedralization joins by the other
// diagonal take that diagonal; every boundary triangle still missing has its
// longest edge split at the midpoint, in every triangle holding that edge,
// with the point inserted and the Delaunay property restored around it, until
// every triangle is a face. The outer faces of the result then tile the input
// surface exactly. `dt` is the Delaunay tetrahedralization of `points` as
// above. Nothing when the refinement stalls (a point budget) or the carve
// does not meet face to face or misses the enclosed volume.
std::optional<types::VolumeOutput> mesh_volume_refined(const types::VolumeInputView& input,
                                                       delaunay3d::Delaunay3D dt,
                                                       std::size_t n_boundary);

// Removes flat tetrahedra (four corners in one plane, exactly) that real
// ones shut in on all four faces, where a local retriangulation keeps the
// mesh face to face: a flat tet whose two faces on one side belong to two real tets with
// one apex (a pyramid over its quadrilateral) takes that pyramid's other
// diagonal, the one its faces on the other side use; one whose single face on
// one side (a triangle holding its fourth corner strictly inside) belongs to
// a real tet splits that tet at the corner. The flat tet goes, its neighbours
// are replaced, and the region they cover stays the same. Flat tets stacked
// on each other go one by one; where the retriangulation would need a face
// that three or more tets hold, nothing is across it and the flat tet stays.
// Returns how many went; `tets` may be in any
// orientation and keeps its order for the tets it does not touch. With
// `min_volume` above zero a tet whose volume is below it counts as flat too
// (nearly coplanar corners, as lattice points give after rounding), and no
// tet that replaces one is that small.
std::size_t dissolve_flat_tets(std::vector<Tet>& tets, std::span<const Point3> points,
                               double min_volume = 0.0);

// Splits every edge (a, b) of `tets` that runs through a vertex w to
// rounding (w within 1e-12 of the edge's length of its line, strictly
// between its ends) at w: the tets holding a, b and w go, the others around
// the edge are cut into (a, w, ..) and (w, b, ..), only where every half is
// positive and the outer faces stay but for the split (an outer face on the
// edge is cut in two at w). Returns the number of edges split.
std::size_t split_edges_through_vertices(std::vector<Tet>& tets, std::span<const Point3> points);

// Merges every vertex that `tets` use and that lies within 1e-8 of the
// points' box diagonal of another (two recovery points a rounding apart)
// into that other: the later of two added vertices, never one of the first
// `n_boundary`. The tets on the edge between them go, the others take the
// kept vertex, only where each stays positive and the outer faces stay but
// for the merge. A merged vertex leaves `points` and the later ones move
// down, the tets renumbered with them. Returns the number merged.
std::size_t merge_coincident_vertices(std::vector<Tet>& tets, std::vector<Point3>& points, std::size_t n_boundary);

// Whether carved tetrahedra (positive, the `flat` flat ones among them
// already dropped) meet face to face within the boundary `facets`: no face
// is held by three or more, and every face held by one is a facet or, when
// flat tets were dropped, lies within the facets of its plane (where a flat
// tet in the boundary's plane left the other diagonal). Says why on stderr
// when not.
bool carve_meets_face_to_face(std::span<const Tet> tets, std::span<const Point3> points,
                              std::span<const Tri> facets, std::size_t flat);

// Sum over the real tetrahedra, in slot order, of their absolute volumes.
using boundary_recovery::live_real_volume;

// With KORV_SEP_AUDIT set, prints how many facets use each edge: edges used
// once (border), twice (fine) or more (nonmanifold), with a few examples.
void sep_audit(std::string_view label, std::span<const Tri> facets);

}  // namespace tarnwick::volume
