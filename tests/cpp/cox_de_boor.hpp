// Reference B-spline basis for the evaluator tests: the Cox-de Boor recursion
// N_{i,0} = [k_i <= t < k_{i+1}], raised one degree at a time over the whole
// knot vector. Written independently of the de Boor pyramid the library uses;
// valid for t strictly inside the knot range (half-open spans).
#pragma once

#include <cstddef>
#include <vector>

namespace test_support {

// All N_{i,p}(t), i = 0 .. m - p - 2.
inline std::vector<double> cox_de_boor_basis(std::size_t p, const std::vector<double>& k, double t) {
  const std::size_t m = k.size();
  std::vector<double> n(m - 1);
  for (std::size_t i = 0; i + 1 < m; ++i) n[i] = (k[i] <= t && t < k[i + 1]) ? 1.0 : 0.0;
  for (std::size_t d = 1; d <= p; ++d) {
    for (std::size_t i = 0; i + d + 1 < m; ++i) {
      double v = 0.0;
      if (k[i + d] != k[i]) v += (t - k[i]) / (k[i + d] - k[i]) * n[i];
      if (k[i + d + 1] != k[i + 1]) v += (k[i + d + 1] - t) / (k[i + d + 1] - k[i + 1]) * n[i + 1];
      n[i] = v;
    }
    n.pop_back();
  }
  return n;
}

}  // namespace test_support
