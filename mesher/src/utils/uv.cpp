/*
 * Patches and builds (u, v) data for face meshes from plain arrays, with no state shared between
 * calls. fill_missing_uvs copies the input UVs into a list of fixed length and gives each missing
 * slot the mean of its triangle neighbours, read only from the input. add_multi_ring_pole_fan
 * appends its new vertices first and then triangles that address them by offsets taken from the
 * list's length before the append. interp_grid_bilinear maps each query to clamped grid
 * coordinates and blends four corner values, each fetched through an overflow-checked position.
 * collect_wire_uv chains edge polylines into one point list.
 */
#include "utils/uv.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "base/fail.hpp"

namespace tarnwick::utils {
namespace {

inline bool missing(const Uv& uv) { return std::isnan(uv[0]) || std::isnan(uv[1]); }

// Whole part of a clamped grid coordinate: NaN gives 0, and values past the
// range of a machine word saturate instead of converting undefinedly.
inline std::size_t grid_index(double f) {
  // Written as !(f > 0.0) so that NaN, negatives and zero all give 0.
  if (!(f > 0.0)) return 0;
  // This literal is 2^64; converting a double at or above it to std::size_t is undefined.
  if (f >= 18446744073709551616.0) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(f);
}

// i + j * n, or a failure when that position cannot exist in a grid list.
inline std::size_t grid_position(std::size_t i, std::size_t j, std::size_t n, std::size_t size) {
  std::size_t row = 0, pos = 0;
  TW_CHECK(!__builtin_mul_overflow(j, n, &row) && !__builtin_add_overflow(i, row, &pos),
           "interp_grid_bilinear: grid position overflows");
  return tw::checked_index(pos, size, "interp_grid_bilinear: grid position");
}

}  // namespace

FilledUvs fill_missing_uvs(const std::vector<Tri>& triangles, const std::vector<Uv>& uvs, std::size_t n_verts) {
  if (n_verts > MAX_UV_VERTS)
    throw SizeCapExceeded("fill_missing_uvs: n_verts (" + std::to_string(n_verts) +
                          ") is more than the limit of " + std::to_string(MAX_UV_VERTS));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  FilledUvs out;
  out.uvs.assign(n_verts, Uv{nan, nan});
  // A longer input list is cut at n_verts; a shorter one leaves the tail NaN, so those slots count
  // as missing.
  const std::size_t n_copy = std::min(n_verts, uvs.size());
  std::copy(uvs.begin(), uvs.begin() + static_cast<std::ptrdiff_t>(n_copy), out.uvs.begin());

  std::vector<std::uint8_t> is_missing(n_verts, 0);
  bool any = false;
  for (std::size_t i = 0; i < n_verts; ++i)
    if (missing(out.uvs[i])) {
      is_missing[i] = 1;
      any = true;
    }
  if (!any) return out;

  struct Sum {
    double u = 0.0, v = 0.0;
    std::size_t count = 0;
  };
  std::vector<Sum> sums(n_verts);
  for (const Tri& t : triangles) {
    for (std::size_t m : t) {
      if (m >= n_verts || !is_missing[m]) continue;
      for (std::size_t w : t) {
        // Neighbours are read from the input, not from out.uvs, so values filled in this call
        // never feed another fill. A corner listed twice counts twice. For example, triangle [m,
        // a, b] with a at (0, 0) and b at (1, 0) adds count 2 and gives m the value (0.5, 0).
        if (w >= uvs.size() || missing(uvs[w])) continue;
        sums[m].u += uvs[w][0];
        sums[m].v += uvs[w][1];
        ++sums[m].count;
      }
    }
  }
  for (std::size_t m = 0; m < n_verts; ++m) {
    // A missing vertex with no usable neighbour stays NaN and is not listed.
    if (!is_missing[m] || sums[m].count == 0) continue;
    const double c = static_cast<double>(sums[m].count);
    out.uvs[m] = {sums[m].u / c, sums[m].v / c};
    out.filled_indices.push_back(m);
  }
  return out;
}

void add_multi_ring_pole_fan(std::vector<Uv>& verts_uv, std::vector<Tri>& tris,
                             const std::vector<std::pair<double, std::size_t>>& boundary_row, double u0,
                             double u1, double v_pole, double v_boundary, bool pole_at_top) {
  const std::size_t n = boundary_row.size();
  const Uv pole{(u0 + u1) * 0.5, v_pole};
  if (n < 2) {
    verts_uv.push_back(pole);
    return;
  }
  const double dv = v_boundary - v_pole;
  // Index bases of the new vertices: for a list of 10 and n = 4, ring 1 is 10..13, ring 2 is
  // 14..17 and the pole is 18.
  const std::size_t r1 = verts_uv.size(), r2 = r1 + n, p = r1 + 2 * n;
  verts_uv.reserve(verts_uv.size() + 2 * n + 1);
  for (const auto& e : boundary_row) verts_uv.push_back({e.first, v_pole + 0.33 * dv});
  for (const auto& e : boundary_row) verts_uv.push_back({e.first, v_pole + 0.67 * dv});
  verts_uv.push_back(pole);

  // n - 1 fan triangles plus two strips of 2(n - 1) each.
  tris.reserve(tris.size() + 5 * (n - 1));
  for (std::size_t i = 0; i + 1 < n; ++i) {
    // With the pole at the bottom, the second and third corners swap, which reverses the winding.
    if (pole_at_top)
      tris.push_back({p, r1 + i, r1 + i + 1});
    else
      tris.push_back({p, r1 + i + 1, r1 + i});
  }
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (pole_at_top) {
      tris.push_back({r1 + i, r2 + i, r2 + i + 1});
      tris.push_back({r1 + i, r2 + i + 1, r1 + i + 1});
    } else {
      tris.push_back({r1 + i, r2 + i + 1, r2 + i});
      tris.push_back({r1 + i, r1 + i + 1, r2 + i + 1});
    }
  }
  for (std::size_t i = 0; i + 1 < n; ++i) {
    // The outer strip joins the caller's existing vertices named in the row, not new ones.
    const std::size_t b = boundary_row[i].second, b1 = boundary_row[i + 1].second;
    if (pole_at_top) {
      tris.push_back({r2 + i, b, b1});
      tris.push_back({r2 + i, b1, r2 + i + 1});
    } else {
      tris.push_back({r2 + i, b1, b});
      tris.push_back({r2 + i, r2 + i + 1, b1});
    }
  }
}

std::vector<double> interp_grid_bilinear(const std::vector<Uv>& uvs, const std::vector<double>& h_grid,
                                         std::size_t grid_n, double u0, double u1, double v0, double v1) {
  std::vector<double> out;
  if (uvs.empty()) return out;
  // Checked only after the empty test, so no query points with grid_n 0 returns an empty list.
  TW_CHECK(grid_n >= 1, "interp_grid_bilinear: grid_n must be at least 1");
  const std::size_t last = grid_n - 1;
  const double g = static_cast<double>(last);
  auto clamp = [g](double f) { return f < 0.0 ? 0.0 : (f > g ? g : f); };  // NaN stays NaN
  out.reserve(uvs.size());
  for (const Uv& q : uvs) {
    // Example: grid_n 5, so g = 4, with u0 = 0, u1 = 2 and u = 0.75 gives fu = 1.5, i = 1 and tx =
    // 0.5. A NaN coordinate gives index 0 and a NaN sample.
    const double fu = clamp(((q[0] - u0) / (u1 - u0)) * g);
    const double fv = clamp(((q[1] - v0) / (v1 - v0)) * g);
    const std::size_t i = grid_index(fu), j = grid_index(fv);
    // At the last column i1 equals i, and tx is 0 there because fu never exceeds g.
    const std::size_t i1 = i < last ? i + 1 : last;  // min(i + 1, last) without overflow
    const std::size_t j1 = j < last ? j + 1 : last;
    const double h00 = h_grid[grid_position(i, j, grid_n, h_grid.size())];
    const double h10 = h_grid[grid_position(i1, j, grid_n, h_grid.size())];
    const double h01 = h_grid[grid_position(i, j1, grid_n, h_grid.size())];
    const double h11 = h_grid[grid_position(i1, j1, grid_n, h_grid.size())];
    const double tx = fu - static_cast<double>(i);
    const double ty = fv - static_cast<double>(j);
    out.push_back(h00 * (1.0 - tx) * (1.0 - ty) + h10 * tx * (1.0 - ty) + h01 * (1.0 - tx) * ty +
                  h11 * tx * ty);
  }
  return out;
}

std::vector<Uv> collect_wire_uv(const std::vector<std::vector<Uv>>& edges, const std::vector<bool>& reversed) {
  std::vector<Uv> out;
  auto repeats = [](const Uv& a, const Uv& b) {
    return std::fabs(a[0] - b[0]) < 1e-12 && std::fabs(a[1] - b[1]) < 1e-12;
  };
  // Entries beyond the shorter of the two lists are ignored.
  const std::size_t n = std::min(edges.size(), reversed.size());
  for (std::size_t e = 0; e < n; ++e) {
    const std::vector<Uv>& pts = edges[e];
    for (std::size_t k = 0; k < pts.size(); ++k) {
      const Uv& p = reversed[e] ? pts[pts.size() - 1 - k] : pts[k];
      if (k == 0 && !out.empty() && repeats(p, out.back())) continue;
      out.push_back(p);
    }
  }
  // Drops the closing point of a loop that returns to its start, but keeps a single point.
  if (out.size() > 1 && repeats(out.back(), out.front())) out.pop_back();
  return out;
}

}  // namespace tarnwick::utils
