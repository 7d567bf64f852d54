// Improvement passes over an exported face mesh, in parameter space: diagonal
// flips for quality and for valence, midpoint splits of long edges, merges of
// short edges. All work in place on a CDTOutput; none moves an existing vertex
// and vertex indices never shift.
//
// Lengths are Euclidean in (u, v) unless a size field is given; then they are
// measured in its metric (E, F, G looked up at the edge's midpoint) and
// compared with its target size at that midpoint.
#pragma once

#include <cstddef>
#include <optional>

#include "base/hash.hpp"
#include "cdt/types.hpp"
#include "size_field.hpp"

namespace tarnwick::cdt::improve {

// Seam vertices with the sides of the size field's box they lie on
// (`CDTOutput::seam_sides`). A pass leaves alone the edges whose two ends lie
// on one side of the box: splitting such an edge would put a vertex on the
// seam that the face across it does not have. Every other edge at a seam
// vertex is free, so the inside is improved right up to the border.
using SeamSet = tw::HashMap<std::size_t, std::uint8_t>;

// Guards of split_long_edges. Positive finite sizes are split until no
// edge is left above the ratio: every split halves an edge, and a split that
// would leave a child nearly flat is not made. Only sizes that ask for
// splits without end are cut short, after MAX_EDGE_SPLITS splits in all: an
// infinite ratio (a zero target length, or a length that overflows), a size
// field with a target size at some node that is zero, negative, NaN or
// infinite (next to a zero node the looked-up sizes fall towards zero, with
// ratios huge but finite), and a mesh without a rounding distance (fewer
// than two distinct wire vertices, or a coordinate that is not finite),
// where splits that close in on a point are never refused.
//
// A mesh that would pass MAX_SPLIT_TRIANGLES triangles (one that size
// already takes a few GB once a caller holds it as lists; the 3-D edge
// refinement keeps the same ceiling) is refused with tw::SizeCapExceeded
// ("face meshing would grow past the limit of 20000000 triangles"), never
// handed back unfinished: before any split, when the face's area at the
// target length needs more triangles than that, and otherwise at the split
// that would pass it.
inline constexpr std::size_t MAX_EDGE_SPLITS = 50000;
inline constexpr std::size_t MAX_SPLIT_TRIANGLES = 20'000'000;

// Shape quality in [0, 1]: 4·√3·area / (sum of squared edge lengths); 1 for
// an equilateral triangle, 0 for a flat one. Metric lengths with a field.
double triangle_quality_metric(const size_field::SizeField* size_field, types::Point a,
                               types::Point b, types::Point c);

// At most 10 passes of flips that raise the smaller quality of the two
// triangles on an edge by more than 1 %. Edges along a side of the seam
// set's box, and edges whose opposite vertices are both wire vertices, are
// kept; with a size field or a target length, a flip that makes an edge
// longer than both the edge it takes away and the target is not made (as
// in swap_for_valence).
void swap_edges(types::CDTOutput& output, const size_field::SizeField* size_field,
                const SeamSet* seam, std::optional<double> target_edge_length = std::nullopt);

// At most 5 passes of flips that bring vertex valences towards 6 (4 on a
// wire); a flip that would make a triangle with an angle below 1e-3 degrees
// is not made, nor, with a size field or a target length, one that makes an
// edge longer than both the edge it takes away and the target (ratios to
// the field's local size with a field).
void swap_for_valence(types::CDTOutput& output, const SeamSet* seam,
                      const size_field::SizeField* size_field = nullptr,
                      std::optional<double> target_edge_length = std::nullopt);

// Splits, one at a time, the interior edge with the largest length/target
// ratio above 1.4 at its midpoint, until none is left or a guard above
// stops it. A split is not made (the edge is passed over until its
// triangles change) when a child triangle would be flat, get a new angle
// below 1e-3 degrees (at the midpoint, or a part of the angle opposite the
// edge), or have its new vertex within rounding distance
// (`types::rounding_distance`) of one of its sides, or, without a size
// field, when one of the edge's triangles lies on a boundary side above 2.8
// times the target, which no splitting of its other sides can bring below
// 1.4 times.
void split_long_edges(types::CDTOutput& output, const size_field::SizeField* size_field,
                      std::optional<double> target_edge_length, const SeamSet* seam);

// Merges the endpoints of edges shorter than 0.7 of the target (0.3 of the
// local size with a field), shortest first, in sweeps until a sweep merges
// nothing; a merge is refused when it would fold, flatten (an angle below
// 1e-3 degrees) or duplicate a triangle or make an edge too long, and,
// without a field, when it would leave a moved triangle with an angle below
// 10 degrees and sharper than before. Wire vertices and the vertices on
// wire edges never go.
void collapse_short_edges(types::CDTOutput& output, const size_field::SizeField* size_field,
                          std::optional<double> target_edge_length);

// The four passes in order, as the face pipeline runs them: swap_edges
// (size field, seam set, target length), swap_for_valence (seam set, size
// field, target length), and, when there is a
// size field or a target length, split_long_edges (size field, target
// length, seam set) and collapse_short_edges (size field, target length).
// The same result as those calls one after the other; the bookkeeping that
// one pass leaves serves the next.
void improve_all(types::CDTOutput& output, const size_field::SizeField* size_field,
                 std::optional<double> target_edge_length, const SeamSet* seam);

}  // namespace tarnwick::cdt::improve
