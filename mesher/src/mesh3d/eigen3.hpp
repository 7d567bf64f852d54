// Eigen-decomposition of the small symmetric matrices the surface tools
// build (a vertex's normal tensor, an edge's summed quadric).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>

#include "base/nan.hpp"
#include "base/types.hpp"

namespace tarnwick::mesh3d {

// Eigen-decomposition of a symmetric 3x3 matrix by cyclic Jacobi rotations:
// values descending, vectors[k] the unit vector of values[k]. A fixed sweep
// cap and a fixed rotation order keep it deterministic.
struct Eigen3 {
  std::array<double, 3> values;
  std::array<Point3, 3> vectors;
};

inline Eigen3 symmetric_eigen(std::array<std::array<double, 3>, 3> m) {
  std::array<std::array<double, 3>, 3> v = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  for (int sweep = 0; sweep < 16; ++sweep) {
    const double off = m[0][1] * m[0][1] + m[0][2] * m[0][2] + m[1][2] * m[1][2];
    const double diag = m[0][0] * m[0][0] + m[1][1] * m[1][1] + m[2][2] * m[2][2];
    if (!(off > 1e-30 * diag)) break;  // also ends on NaN
    for (int p = 0; p < 2; ++p)
      for (int q = p + 1; q < 3; ++q) {
        if (m[p][q] == 0.0) continue;
        const double theta = (m[q][q] - m[p][p]) / (2.0 * m[p][q]);
        const double t = (theta >= 0.0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
        for (int k = 0; k < 3; ++k) {  // m = m * R
          const double mkp = m[k][p], mkq = m[k][q];
          m[k][p] = c * mkp - s * mkq;
          m[k][q] = s * mkp + c * mkq;
        }
        for (int k = 0; k < 3; ++k) {  // m = R^T * m
          const double mpk = m[p][k], mqk = m[q][k];
          m[p][k] = c * mpk - s * mqk;
          m[q][k] = s * mpk + c * mqk;
        }
        for (int k = 0; k < 3; ++k) {  // columns of v are the vectors
          const double vkp = v[k][p], vkq = v[k][q];
          v[k][p] = c * vkp - s * vkq;
          v[k][q] = s * vkp + c * vkq;
        }
      }
  }
  std::array<int, 3> order = {0, 1, 2};
  std::sort(order.begin(), order.end(), [&](int x, int y) {
    return nan::total_key_eq(m[x][x]) > nan::total_key_eq(m[y][y]) ||
           (nan::total_key_eq(m[x][x]) == nan::total_key_eq(m[y][y]) && x < y);
  });
  Eigen3 e;
  for (int k = 0; k < 3; ++k) {
    e.values[k] = m[order[k]][order[k]];
    e.vectors[k] = {v[0][order[k]], v[1][order[k]], v[2][order[k]]};
  }
  return e;
}

}  // namespace tarnwick::mesh3d
