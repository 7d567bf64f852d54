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

  built_from = triangles.data();
  sides.reserve(triangles.size());
  for (const Triangle& t : triangles) sides.push_back(predicates3d::tri_axis(t));
  std::vector<CellKey> lowest(triangles.size()), highest(triangles.size());
  for (std::size_t i = 0; i < triangles.size(); ++i) {
    const Triangle& t = triangles[i];
    CellKey& lo = lowest[i];
    CellKey& hi = highest[i];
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

  if (cells.empty()) return;
  std::size_t total = 1;
  for (int k = 0; k < 3; ++k) {
    const std::uint64_t span =
        static_cast<std::uint64_t>(occupied_hi[k]) - static_cast<std::uint64_t>(occupied_lo[k]);
    if (span >= DENSE_MAX_CELLS) return;
    dense_dim[k] = static_cast<std::size_t>(span) + 1;
    if (dense_dim[k] > DENSE_MAX_CELLS / total) {
      dense_dim = {0, 0, 0};
      return;
    }
    total *= dense_dim[k];
  }
  std::size_t filed = 0;
  for (const auto& [key, list] : cells) filed += list.size();
  if (filed > std::numeric_limits<std::uint32_t>::max()) {
    dense_dim = {0, 0, 0};
    return;
  }
  auto flat = [&](const CellKey& key) {
    return (static_cast<std::size_t>(key[2] - occupied_lo[2]) * dense_dim[1] +
            static_cast<std::size_t>(key[1] - occupied_lo[1])) * dense_dim[0] +
           static_cast<std::size_t>(key[0] - occupied_lo[0]);
  };
  dense_range.resize(triangles.size());
  for (std::size_t i = 0; i < triangles.size(); ++i)
    for (int k = 0; k < 3; ++k) {
      dense_range[i][k] = static_cast<std::uint32_t>(lowest[i][k] - occupied_lo[k]);
      dense_range[i][k + 3] = static_cast<std::uint32_t>(highest[i][k] - occupied_lo[k]);
    }
  dense_start.assign(total + 1, 0);
  for (const auto& [key, list] : cells) dense_start[flat(key) + 1] = static_cast<std::uint32_t>(list.size());
  for (std::size_t c = 0; c < total; ++c) dense_start[c + 1] += dense_start[c];
  dense_ids.resize(filed);
  dense_first.resize(filed);
  for (const auto& [key, list] : cells) {
    std::size_t at = dense_start[flat(key)];
    for (std::uint32_t id : list) {
      const CellKey& lo = lowest[id];
      dense_ids[at] = id;
      dense_first[at] = static_cast<std::uint8_t>((key[0] == lo[0] ? FIRST_X : 0) | (key[1] == lo[1] ? FIRST_Y : 0) |
                                                  (key[2] == lo[2] ? FIRST_Z : 0));
      ++at;
    }
  }
}

std::int64_t BoundaryTriGrid::cell_index(double c, int axis) const {
  return nan::sat_i64(std::floor((c - origin[axis]) / cell_size));
}

void BoundaryTriGrid::gather_candidates(const TetPoints& tet, std::vector<std::uint32_t>& out) const {
  if (cells.empty()) return;
  CellKey lo, hi;
  for (int k = 0; k < 3; ++k) {
    double mn = INF, mx = -INF;
    for (const Point& p : tet) {
      mn = nan::min_pass(mn, p[k]);
      mx = nan::max_pass(mx, p[k]);
    }
    lo[k] = std::max(cell_index(mn, k), occupied_lo[k]);
    hi[k] = std::min(cell_index(mx, k), occupied_hi[k]);
    if (lo[k] > hi[k]) return;
  }
  if (!dense_start.empty()) {
    // The ranges are clamped to the occupied box, which the flat array spans.
    // A row of cells along x is one stretch of the flat array. A triangle is
    // taken in the one cell of the range where, on every axis, the cell is
    // the query's first or the triangle's first. The rows' entries bound the
    // count, so the list grows once.
    auto row_of = [&](std::int64_t iy, std::int64_t iz) {
      return (static_cast<std::size_t>(iz - occupied_lo[2]) * dense_dim[1] +
              static_cast<std::size_t>(iy - occupied_lo[1])) * dense_dim[0];
    };
    std::size_t cells_in = 1;
    for (int k = 0; k < 3; ++k) cells_in *= static_cast<std::size_t>(hi[k] - lo[k]) + 1;
    if (2 * cells_in > dense_range.size()) {
      // Few triangles for the cells to walk: a triangle is filed in some
      // cell of the range exactly when its own range meets it on every axis.
      std::array<std::uint32_t, 6> q;
      for (int k = 0; k < 3; ++k) {
        q[k] = static_cast<std::uint32_t>(lo[k] - occupied_lo[k]);
        q[k + 3] = static_cast<std::uint32_t>(hi[k] - occupied_lo[k]);
      }
      for (std::size_t i = 0; i < dense_range.size(); ++i) {
        const auto& r = dense_range[i];
        if (r[0] <= q[3] && q[0] <= r[3] && r[1] <= q[4] && q[1] <= r[4] && r[2] <= q[5] && q[2] <= r[5])
          out.push_back(static_cast<std::uint32_t>(i));
      }
      return;
    }
    std::size_t bound = 0;
    for_inclusive(lo[2], hi[2], [&](std::int64_t iz) {
      for_inclusive(lo[1], hi[1], [&](std::int64_t iy) {
        const std::size_t row = row_of(iy, iz);
        bound += dense_start[row + static_cast<std::size_t>(hi[0] - occupied_lo[0]) + 1] -
                 dense_start[row + static_cast<std::size_t>(lo[0] - occupied_lo[0])];
      });
    });
    out.reserve(out.size() + bound);
    for_inclusive(lo[2], hi[2], [&](std::int64_t iz) {
      const std::uint8_t need_z = iz == lo[2] ? 0 : FIRST_Z;
      for_inclusive(lo[1], hi[1], [&](std::int64_t iy) {
        const std::uint8_t need_yz = need_z | (iy == lo[1] ? 0 : FIRST_Y);
        const std::size_t row = row_of(iy, iz);
        const std::size_t c0 = row + static_cast<std::size_t>(lo[0] - occupied_lo[0]);
        const std::size_t c1 = row + static_cast<std::size_t>(hi[0] - occupied_lo[0]);
        for (std::size_t c = c0; c <= c1; ++c) {
          const std::uint8_t need = need_yz | (c == c0 ? 0 : FIRST_X);
          const std::size_t end = dense_start[c + 1];
          for (std::size_t e = dense_start[c]; e < end; ++e)
            if ((dense_first[e] & need) == need) out.push_back(dense_ids[e]);
        }
      });
    });
    return;
  }
  const std::size_t first = out.size();
  for_inclusive(lo[0], hi[0], [&](std::int64_t ix) {
    for_inclusive(lo[1], hi[1], [&](std::int64_t iy) {
      for_inclusive(lo[2], hi[2], [&](std::int64_t iz) {
        auto it = cells.find({ix, iy, iz});
        if (it != cells.end()) out.insert(out.end(), it->second.begin(), it->second.end());
      });
    });
  });
  const auto begin = out.begin() + static_cast<std::ptrdiff_t>(first);
  std::sort(begin, out.end());
  out.erase(std::unique(begin, out.end()), out.end());
}

std::vector<std::uint32_t> BoundaryTriGrid::candidates(const TetPoints& tet) const {
  std::vector<std::uint32_t> out;
  gather_candidates(tet, out);
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

// Checks the numbers in `out` against `triangles`, refusing the smallest past
// its end, then calls `keep` with the lookup of a triangle's side of the
// overlap test: the grid's kept sides when `triangles` is the list the grid was
// built from, else sides formed anew from `triangles`.
template <class Keep>
void test_candidates(const BoundaryTriGrid& g, std::span<const BoundaryTriGrid::Triangle> triangles,
                     std::vector<std::uint32_t>& out, Keep&& keep) {
  std::uint32_t largest = 0;
  for (std::uint32_t i : out) largest = std::max(largest, i);
  if (!out.empty() && largest >= triangles.size()) {
    // A list other than the grid's: refuse the smallest number past it.
    std::sort(out.begin(), out.end());
    for (std::uint32_t i : out) checked_index(i, triangles.size(), "boundary triangle");
  }
  if (triangles.data() == g.built_from && triangles.size() == g.sides.size()) {
    keep([&](std::uint32_t i) -> const predicates3d::TriAxis& { return g.sides[i]; });
  } else {
    keep([&](std::uint32_t i) { return predicates3d::tri_axis(triangles[i]); });
  }
}

}  // namespace

std::vector<std::uint32_t> BoundaryTriGrid::overlapping(std::span<const Triangle> triangles,
                                                        const TetPoints& tet) const {
  std::vector<std::uint32_t> out;
  gather_candidates(tet, out);
  if (out.empty()) return out;
  // The test is asked of every candidate whatever their order; only the few
  // that pass are sorted. The tetrahedron's axes are shared by all of them.
  const predicates3d::TetAxes axes = predicates3d::tet_axes(tet);
  test_candidates(*this, triangles, out, [&](auto&& side_of) {
    std::erase_if(out, [&](std::uint32_t i) {
      return !predicates3d::tri_tet_interiors_overlap_with(triangles[i], side_of(i), axes);
    });
  });
  std::sort(out.begin(), out.end());
  return out;
}

bool BoundaryTriGrid::any_overlapping(std::span<const Triangle> triangles, const TetPoints& tet) const {
  std::vector<std::uint32_t> out;
  gather_candidates(tet, out);
  if (out.empty()) return false;
  const predicates3d::TetAxes axes = predicates3d::tet_axes(tet);
  bool any = false;
  test_candidates(*this, triangles, out, [&](auto&& side_of) {
    any = std::any_of(out.begin(), out.end(), [&](std::uint32_t i) {
      return predicates3d::tri_tet_interiors_overlap_with(triangles[i], side_of(i), axes);
    });
  });
  return any;
}

}  // namespace tarnwick::volume
