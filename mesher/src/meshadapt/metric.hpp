// Metric measures of MeshAdapt and its two vertex smoothers.
//
// Lengths and shapes are judged in the face's parameter-plane metric
// (E, F, G looked up bilinearly in the size field): the quadratic form of a
// displacement (du, dv) is Q = E du^2 + 2F du dv + G dv^2 and a length is
// sqrt(Q) (0 when Q is not positive, NaN included). The smoothers move one
// interior vertex of a BDSMesh and keep every face around it
// counter-clockwise; a refused move leaves the vertex exactly as it was.
#pragma once

#include <cstddef>
#include <span>

#include "base/types.hpp"
#include "meshadapt/bds.hpp"
#include "size_field.hpp"

namespace tarnwick::meshadapt::ops {

// Metric length of the segment from p0 to p0 + t (p1 - p0): composite
// Simpson's rule with 8 sub-intervals over [0, t], the metric taken at the
// nine nodes along the segment and the displacement being the whole p1 - p0.
double arc_length_simpson(const size_field::SizeField& field, Uv p0, Uv p1, double t);

// Shape quality of the triangle (a, b, c) in [0, 1]: 4 sqrt(3) times its
// metric area (parameter area times sqrt(det) of the metric at the centroid)
// over the sum of its squared metric side lengths (each taken at the side's
// midpoint), capped at 1. 1 for an equilateral triangle of a uniform metric,
// 0 for a collinear or collapsed one; the orientation does not matter.
// An index out of range is an internal failure.
double triangle_quality(std::span<const bds::BDSVertex> vertices, std::size_t a, std::size_t b,
                        std::size_t c, const size_field::SizeField& field);

// Plain Laplacian move of the interior vertex v to the mean of its
// neighbours (uv and all of xyz). Refused (false) for a boundary or detached
// vertex and when a face around v would lose its counter-clockwise turn.
bool smooth_vertex(bds::BDSMesh& mesh, std::size_t v);

// Half a step of the interior vertex v towards the mean of its neighbours
// weighted by their metric distance; xyz follows in x and y by the same
// displacement. Refused (false) for a boundary or detached vertex, when a
// face around v would fold, and unless the sum of squared metric distances
// to the neighbours strictly decreases.
bool smooth_vertex_metric(bds::BDSMesh& mesh, std::size_t v, const size_field::SizeField& field);

}  // namespace tarnwick::meshadapt::ops

namespace tw = tarnwick;
