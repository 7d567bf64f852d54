// Helpers for assembling and patching meshes in a face's (u, v) parameter
// space: filling missing UVs from neighbours, closing a pole with rings and a
// fan, sampling a square grid bilinearly, and chaining a wire's edge polylines.
#pragma once

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

#include "base/types.hpp"

#include "utils/refine_edges.hpp"  // SizeCapExceeded

namespace tarnwick::utils {

// fill_missing_uvs refuses (SizeCapExceeded) to build a UV list longer than this.
inline constexpr std::size_t MAX_UV_VERTS = 20'000'000;

struct FilledUvs {
  std::vector<Uv> uvs;                      // exactly n_verts entries
  std::vector<std::size_t> filled_indices;  // ascending
};

// A UV is missing when either component is NaN. Each missing vertex below
// n_verts gets the mean of the usable input UVs of the corners of its
// triangles (one contribution per triangle); neighbours are never taken from
// values filled in the same call.
FilledUvs fill_missing_uvs(const std::vector<Tri>& triangles, const std::vector<Uv>& uvs, std::size_t n_verts);

// Appends two rings of row-many vertices at 0.33 and 0.67 of the way from
// v_pole to v_boundary, then the pole vertex, and the triangles of the pole
// fan and of the two strips (ring 1 - ring 2, ring 2 - boundary row). A row
// shorter than 2 adds only the pole vertex. Row entries are (u, vertex index).
void add_multi_ring_pole_fan(std::vector<Uv>& verts_uv, std::vector<Tri>& tris,
                             const std::vector<std::pair<double, std::size_t>>& boundary_row, double u0,
                             double u1, double v_pole, double v_boundary, bool pole_at_top);

// Bilinear samples of a grid_n x grid_n grid (value of column i, row j at
// i + j * grid_n) spanning [u0, u1] x [v0, v1], query points clamped to it.
// grid_n 0 with a query point, or a corner position past the grid, throws
// InternalFailure.
std::vector<double> interp_grid_bilinear(const std::vector<Uv>& uvs, const std::vector<double>& h_grid,
                                         std::size_t grid_n, double u0, double u1, double v0, double v1);

// Concatenates the first min(edges, flags) edge polylines, each reversed when
// its flag is set, dropping an edge's first point when it repeats the last
// one within 1e-12 in u and v, and the closing point when it repeats the first.
std::vector<Uv> collect_wire_uv(const std::vector<std::vector<Uv>>& edges, const std::vector<bool>& reversed);

}  // namespace tarnwick::utils
