// Vertex welding and triangle remapping.
//
// Per-face meshes lifted to 3-D hold every vertex of a shared edge or seam
// once per face. The welds below map such near-duplicates onto one survivor
// (never moving or averaging a vertex: survivors keep their own coordinates)
// and return the compacted vertex list with a remap (remap[i] = index in the
// compacted list of the survivor that input vertex i was mapped onto). The
// remaps rewrite triangle lists through such a remap, drop triangles that
// became degenerate and optionally drop repeated ones.
//
// Everything borrows its inputs and returns new lists; the results never
// depend on a hash seed or on anything but the input.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/types.hpp"

namespace tarnwick::utils {

struct WeldResult {
  std::vector<Point3> vertices;
  std::vector<std::size_t> remap;
};

// max(1e-8 * bounding-box diagonal, 1e-10); NaN coordinates are ignored in
// the box, a NaN product gives 1e-10. An empty list gives 1e-10.
double default_weld_tolerance(std::span<const Point3> vertices);

// Welds every pair closer than tol (default: default_weld_tolerance) on a
// hash grid of cells of size 2 * tol. Vertices are visited in input order;
// each one is mapped onto the first already-kept vertex within tol met when
// scanning the 27 cells around it (x outermost, then y, then z, each -1, 0,
// +1; within a cell in the order the vertices were kept), or kept. Welded
// vertices are no candidates, so welding does not chain. A tol that is zero
// or NaN welds nothing; a negative tol welds within its absolute value on
// cells of size 1. A vertex with a NaN coordinate is always kept.
WeldResult merge_vertices_with_remap(std::span<const Point3> vertices, std::optional<double> tol);

// merge_vertices_with_remap followed by remap_tris(triangles, remap): the
// welded vertices and the remapped triangles (degenerate ones dropped,
// repeated ones kept).
std::pair<std::vector<Point3>, std::vector<Tri>> merge_vertices(std::span<const Point3> vertices,
                                                                std::span<const Tri> triangles,
                                                                std::optional<double> tol);

// The weld above, but two vertices weld only when they carry different face
// tags. Face range f = (start, end) tags the vertices start <= i < min(end, n)
// with f (later ranges overwrite earlier ones); untagged vertices carry a tag
// of their own, so two untagged vertices never weld either.
WeldResult merge_vertices_between_faces(std::span<const Point3> vertices,
                                        std::span<const std::pair<std::size_t, std::size_t>> face_ranges,
                                        std::optional<double> tol);

// Welds only the leading min(n, n_boundary) vertices, within 1e-6 times their
// largest axis extent: each boundary vertex maps onto the earliest kept one
// closer than that, or is kept. The remaining vertices are appended unwelded.
WeldResult merge_boundary_only_3d(std::span<const Point3> vertices, std::size_t n_boundary);

// Rewrites triangles through remap. A triangle whose remapped corners repeat
// is dropped; with dedup, a later triangle over the same three vertices (any
// winding) is dropped too; flip emits (ra, rc, rb). An index at or past the
// end of remap is an internal failure.
std::vector<Tri> remap_tris(std::span<const Tri> triangles, std::span<const std::size_t> remap, bool dedup,
                            bool flip);

// remap_tris on every bucket with the same remap and flags (each bucket
// de-duplicated on its own), in bucket order.
std::vector<std::vector<Tri>> remap_tris_many(std::span<const std::vector<Tri>> buckets,
                                              std::span<const std::size_t> remap, bool dedup, bool flip);

}  // namespace tarnwick::utils
