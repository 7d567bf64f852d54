// Fresh NumPy arrays filled from native data, without NumPy headers: the
// array is made by calling numpy.empty and filled through the buffer
// protocol. NumPy is imported once per process and numpy.empty cached.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "py/refs.hpp"

namespace tarnwick::py {

// A new C-contiguous float64 array of shape (rows, cols) holding `data`
// (row-major, rows * cols values).
Ref numpy_f64(const double* data, size_t rows, size_t cols);
// A new C-contiguous int64 array of shape (rows, cols).
Ref numpy_i64(const std::int64_t* data, size_t rows, size_t cols);

// (n, 3) float64 array of points.
inline Ref numpy_points(const std::vector<std::array<double, 3>>& pts) {
  static_assert(sizeof(std::array<double, 3>) == 3 * sizeof(double));
  return numpy_f64(pts.empty() ? nullptr : pts.front().data(), pts.size(), 3);
}

// (m, N) int64 array of index rows (each index converted to int64).
template <class I, size_t N>
Ref numpy_index_rows(const std::vector<std::array<I, N>>& rows) {
  if constexpr (sizeof(I) == sizeof(std::int64_t) && sizeof(std::array<I, N>) == N * sizeof(I)) {
    return numpy_i64(rows.empty() ? nullptr : reinterpret_cast<const std::int64_t*>(rows.front().data()),
                     rows.size(), N);
  } else {
    std::vector<std::int64_t> flat;
    flat.reserve(rows.size() * N);
    for (const auto& r : rows)
      for (I v : r) flat.push_back(static_cast<std::int64_t>(v));
    return numpy_i64(flat.data(), rows.size(), N);
  }
}

}  // namespace tarnwick::py
