// A target size and a Riemannian metric sampled on a regular nu x nv grid over
// a box of the parameter space; node (i, j) is stored at index j*nu + i.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/types.hpp"

namespace tarnwick::size_field {

struct SizeField {
  std::size_t nu = 0;
  std::size_t nv = 0;
  double u_min = 0.0;
  double u_max = 0.0;
  double v_min = 0.0;
  double v_max = 0.0;
  std::vector<double> target_h;
  std::vector<double> metric_e;
  std::vector<double> metric_f;
  std::vector<double> metric_g;
  std::optional<std::vector<double>> target_h1;
  std::optional<std::vector<double>> target_h2;
  std::optional<std::vector<double>> curvature_angle;

  // Bilinear look-up of one per-node array at (u, v), with grid coordinates
  // clamped to the box. A corner node past the end of `values` is an
  // internal failure; nothing beyond the four corner nodes is read.
  double interp(std::span<const double> values, double u, double v) const;

  // Where (u, v) falls in the grid: the rows and columns of its four corner
  // nodes and the weights of the second of each. Callers that read several
  // arrays at one point locate it once and look each array up with
  // `interp_at`; the result is bit for bit that of `interp`.
  struct Spot {
    std::size_t row0, row1, i0, i1;
    double tu, tv;
  };
  Spot locate(double u, double v) const;
  double interp_at(const Spot& s, std::span<const double> values) const;

  // The edge a->b measured along the two principal directions, each divided by
  // the target size along it; absent unless target_h1, target_h2 and
  // curvature_angle are all present.
  std::optional<std::pair<double, double>> edge_length_anisotropic(Uv a, Uv b) const;

  SizeField clone() const { return *this; }
};

}  // namespace tarnwick::size_field

namespace tw = tarnwick;
