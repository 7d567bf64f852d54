// T-junction repair and per-solid finalization.
//
// After welding, a vertex C of one face can sit inside an edge (A, B) of a
// triangle of the neighbouring face: the edge is then used by one triangle
// only. Repair splits the triangle carrying (A, B) at C. It never creates,
// moves or removes vertices; it only replaces triangles by pieces over
// existing vertices, which keep the winding of the triangle they replace.
//
// All orders are ascending edge keys and ascending vertex indices, so the
// results depend on nothing but the input.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "base/types.hpp"
#include "utils/refine_edges.hpp"  // SizeCapExceeded

namespace tarnwick::utils {

// A repair stops with SizeCapExceeded before a rebuild that would leave more
// triangles than the larger of this and four times the triangles it was
// given; finalize_surface_buckets counts all its solids together against
// the larger of this and four times their triangles before repair.
// Splitting only at existing vertices keeps a sound repair far below that,
// but with a large eps_rel the pieces of repeated or overlapping triangles
// can be split again and again, and up to 60 passes that each may double
// the list would exhaust memory long before they end.
inline constexpr std::size_t MAX_REPAIRED_TRIANGLES = 20'000'000;

// Triangles with, for each of them, the index of the input triangle it
// descends from (the pieces of a split triangle share their parent).
struct TrackedTriangles {
  std::vector<Tri> triangles;
  std::vector<std::size_t> parents;
};

// Up to 5 passes. Each pass examines, in ascending key order, every edge not
// used by exactly two triangles: among the vertices joined to either endpoint
// by an edge (ascending), the first C with 1e-6 < t < 0.999999 along AB and
// within eps_rel * |AB| of the line splits that edge. Then every triangle is
// split at the first of its edges (t0,t1), (t1,t2), (t0,t2) that has a split
// vertex, unless that would make the surface worse: a flat triangle (its
// corner within eps_rel of its longest side's length of that side's line,
// or a repeated corner) and a triangle with a flat piece stay whole, and so
// does one whose pieces would give an edge a third triangle (taking the
// triangles in list order), which also keeps every piece from repeating a
// triangle. Zero-area triangles are thus left as they are, never split and
// never dropped. A triangle index at or past the end of vertices is an
// internal failure.
TrackedTriangles repair_t_junctions_tracked(std::span<const Point3> vertices, std::span<const Tri> triangles,
                                            double eps_rel);

// repair_t_junctions_tracked without the parents.
std::vector<Tri> repair_t_junctions(std::span<const Point3> vertices, std::span<const Tri> triangles,
                                    double eps_rel);

// repair_t_junctions_tracked repeated (at most 12 times) until a call leaves
// the triangle count unchanged; parents refer to the input triangles.
TrackedTriangles repair_t_junctions_to_fixpoint(std::span<const Point3> vertices, std::span<const Tri> triangles,
                                                double eps_rel);

struct FinalizedSurfaces {
  std::vector<Point3> vertices;
  // solids[s][k]: the triangles of solid s that come from bucket solids[s][k].
  std::vector<std::vector<std::vector<Tri>>> solids;
};

// Welds all vertices (merge_vertices_with_remap with merge_tol), remaps and
// de-duplicates every bucket, then, per solid in parallel on the worker pool,
// concatenates the solid's buckets, repairs T-junctions to the fixpoint (not
// for 3 triangles or fewer) and hands every triangle back to the bucket slot
// of the triangle it descends from. The repair counts a vertex as on an edge
// (and a triangle as flat) within the weld distance (max(merge_tol, 0), NaN
// giving 0, or the default weld tolerance when merge_tol is absent), or
// within 1e-6 of the edge's length where that is more. A bucket index at or past the
// end of buckets, or a triangle index at or past the end of vertices, is an
// internal failure.
FinalizedSurfaces finalize_surface_buckets(std::span<const Point3> vertices,
                                           std::span<const std::vector<Tri>> buckets,
                                           std::span<const std::vector<std::size_t>> solids,
                                           std::optional<double> merge_tol);

}  // namespace tarnwick::utils
