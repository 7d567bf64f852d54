// Uniform grid over the triangles of a closed boundary surface, answering
// which triangles' interiors overlap the interior of a query tetrahedron.
//
// The grid files triangle numbers (positions in the list it was built from);
// queries are handed that list again, unchanged. Immutable once built, so any
// number of threads may query it at the same time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/hash.hpp"
#include "base/types.hpp"
#include "volume/predicates3d.hpp"

namespace tarnwick::volume {

struct BoundaryTriGrid {
  using Point = tw::Point3;
  using Triangle = std::array<Point, 3>;
  using TetPoints = std::array<Point, 4>;
  using CellKey = std::array<std::int64_t, 3>;

  // Cell (ix, iy, iz) -> ascending, duplicate-free triangle numbers; only
  // cells covered by some triangle's bounding box are present.
  tw::HashMap<CellKey, std::vector<std::uint32_t>> cells;
  Point origin;      // minimum corner of all triangle corners
  double cell_size;  // edge of the cubic cells
  // The smallest and largest cell index present, per axis. Queries clamp their
  // index ranges to these, so a far-away coordinate costs nothing.
  CellKey occupied_lo;
  CellKey occupied_hi;
  // The same filing as one flat array over the occupied index box, x fastest
  // (cell c's triangles are dense_ids[dense_start[c] .. dense_start[c + 1])),
  // when that box has at most DENSE_MAX_CELLS cells; empty otherwise. (The
  // cells are a 64th of the bounding box's diagonal, so the box spans at
  // most 65 cells per axis for finite corners.)
  static constexpr std::size_t DENSE_MAX_CELLS = std::size_t{1} << 22;
  std::array<std::size_t, 3> dense_dim{0, 0, 0};
  std::vector<std::uint32_t> dense_start;
  std::vector<std::uint32_t> dense_ids;
  // Per entry of dense_ids, which axes the cell is the first of the
  // triangle's cell range on: bit k set when the cell's index on axis k is
  // the triangle's lowest. A query reports a triangle only in the cell whose
  // index on every axis is the larger of the triangle's lowest and the
  // query's lowest, so each candidate is met once, without a sort to weed out
  // repeats.
  static constexpr std::uint8_t FIRST_X = 1, FIRST_Y = 2, FIRST_Z = 4;
  std::vector<std::uint8_t> dense_first;
  // Per triangle, with the flat array: its lowest and highest cell index on
  // each axis, counted from occupied_lo (x, y, z low, then x, y, z high). A
  // query whose box covers more cells than there are triangles tests these
  // ranges instead of walking its cells (a few large triangles, tetrahedra
  // many cells wide).
  std::vector<std::array<std::uint32_t, 6>> dense_range;

  // The overlap test's triangle side for each triangle of the list the grid
  // was built from (at `built_from`), used when a query is handed that list.
  std::vector<predicates3d::TriAxis> sides;
  const Triangle* built_from = nullptr;

  explicit BoundaryTriGrid(std::span<const Triangle> triangles);

  // Whether the grid was built from this very list (same place and length):
  // only then may it answer for it.
  bool built_on(std::span<const Triangle> triangles) const {
    return triangles.data() == built_from && triangles.size() == sides.size();
  }

  // Cell index of coordinate c on `axis` (saturating; NaN gives 0).
  std::int64_t cell_index(double c, int axis) const;

  // Ascending, duplicate-free numbers of the triangles filed in the cells that
  // the tetrahedron's bounding box covers.
  std::vector<std::uint32_t> candidates(const TetPoints& tet) const;

  // The same numbers, duplicate-free but in no promised order, appended to
  // `out`.
  void gather_candidates(const TetPoints& tet, std::vector<std::uint32_t>& out) const;

  // The candidates whose triangle (from `triangles`, the list the grid was
  // built from) has an interior overlapping the tetrahedron's, ascending.
  std::vector<std::uint32_t> overlapping(std::span<const Triangle> triangles,
                                         const TetPoints& tet) const;

  // Whether some candidate overlaps the tetrahedron (overlapping() is not
  // empty), stopping at the first found.
  bool any_overlapping(std::span<const Triangle> triangles, const TetPoints& tet) const;
};

}  // namespace tarnwick::volume
