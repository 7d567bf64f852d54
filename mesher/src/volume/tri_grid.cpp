#include "volume/tri_grid.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/fail.hpp"
#include "base/nan.hpp"
#include "volume/predicates3d.hpp"

namespace tarnwick::volume {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();

// Visits lo..hi inclusive without stepping past hi (hi may be the largest value).
template <class F>
inline void for_inclusive(std::int64_t lo, std::int64_t hi, F f) {
  if (lo > hi) return;
  for (std::int64_t i = lo;; ++i) {
    f(i);
    if (i == hi) break;
  }
}

}  // namespace

BoundaryTriGrid::BoundaryTriGrid(std::span<const Triangle> triangles)
    : origin{INF, INF, INF},
      cell_size(INF),
      occupied_lo{I64_MAX, I64_MAX, I64_MAX},
      occupied_hi{I64_MIN, I64_MIN, I64_MIN} {
  TW_CHECK(triangles.size() <= std::numeric_limits<std::uint32_t>::max(),
           "boundary triangle grid: 2^32 or more triangles");
  Point bmin = {INF, INF, INF};
  Point bmax = {-INF, -INF, -INF};
  for (const Triangle& t : triangles) {
    for (const Point& p : t) {
      for (int k = 0; k < 3; ++k) {
        bmin[k] = nan::min_pass(bmin[k], p[k]);
        bmax[k] = nan::max_pass(bmax[k], p[k]);
      }
    }
  }
  const double ex = bmax[0] - bmin[0], ey = bmax[1] - bmin[1], ez = bmax[2] - bmin[2];
  const double diag = std::sqrt(ex * ex + ey * ey + ez * ez);
  cell_size = nan::max_pass(diag * 0.015625, 1e-12);
  origin = bmin;

  for (std::size_t i = 0; i < triangles.size(); ++i) {
    const Triangle& t = triangles[i];
    CellKey lo, hi;
    for (int k = 0; k < 3; ++k) {
      // NaN corners are passed over unless all three are NaN (index 0 then).
      const double mn = nan::min_pass(nan::min_pass(t[0][k], t[1][k]), t[2][k]);
      const double mx = nan::max_pass(nan::max_pass(t[0][k], t[1][k]), t[2][k]);
      lo[k] = cell_index(mn, k);
      hi[k] = cell_index(mx, k);
      occupied_lo[k] = std::min(occupied_lo[k], lo[k]);
      occupied_hi[k] = std::max(occupied_hi[k], hi[k]);
    }
    const auto number = static_cast<std::uint32_t>(i);
    for_inclusive(lo[0], hi[0], [&](std::int64_t ix) {
      for_inclusive(lo[1], hi[1], [&](std::int64_t iy) {
        for_inclusive(lo[2], hi[2], [&](std::int64_t iz) { cells[{ix, iy, iz}].push_back(number); });
      });
    });
  }
}

std::int64_t BoundaryTriGrid::cell_index(double c, int axis) const {
  return nan::sat_i64(std::floor((c - origin[axis]) / cell_size));
}

std::vector<std::uint32_t> BoundaryTriGrid::candidates(const TetPoints& tet) const {
  std::vector<std::uint32_t> out;
  if (cells.empty()) return out;
  CellKey lo, hi;
  for (int k = 0; k < 3; ++k) {
    double mn = INF, mx = -INF;
    for (const Point& p : tet) {
      mn = nan::min_pass(mn, p[k]);
      mx = nan::max_pass(mx, p[k]);
    }
    lo[k] = std::max(cell_index(mn, k), occupied_lo[k]);
    hi[k] = std::min(cell_index(mx, k), occupied_hi[k]);
    if (lo[k] > hi[k]) return out;
  }
  for_inclusive(lo[0], hi[0], [&](std::int64_t ix) {
    for_inclusive(lo[1], hi[1], [&](std::int64_t iy) {
      for_inclusive(lo[2], hi[2], [&](std::int64_t iz) {
        auto it = cells.find({ix, iy, iz});
        if (it != cells.end()) out.insert(out.end(), it->second.begin(), it->second.end());
      });
    });
  });
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::uint32_t> BoundaryTriGrid::overlapping(std::span<const Triangle> triangles,
                                                        const TetPoints& tet) const {
  std::vector<std::uint32_t> out = candidates(tet);
  std::erase_if(out, [&](std::uint32_t i) {
    const Triangle& t = triangles[checked_index(i, triangles.size(), "boundary triangle")];
    return !predicates3d::tri_tet_interiors_overlap(t, tet);
  });
  return out;
}

}  // namespace tarnwick::volume
