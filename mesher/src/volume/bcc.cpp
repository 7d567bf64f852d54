#include "volume/bcc.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <string>
#include <tuple>
#include <utility>

#include "base/fail.hpp"
#include "base/fmt.hpp"
#include "base/knobs.hpp"
#include "base/nan.hpp"
#include "base/pool.hpp"

namespace tarnwick::volume::bcc {

namespace {

using aabb_bvh::BIG;
using aabb_bvh::TriangleBvh;

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Constants {
  double a, half, thr, cell, g;
};
Constants constants(double h) {
  Constants c;
  c.a = (h + h) / 1.7320508075688772;
  c.half = 0.5 * h;
  c.thr = (SURFACE_CLEARANCE * h) * (SURFACE_CLEARANCE * h);
  c.cell = 4.0 * c.a;
  c.g = c.half + c.cell;
  return c;
}

// Cells marked by one triangle: the cell box of its own box grown by g on every
// side, cut to the grid. Empty on an axis when lo > hi.
struct CellBox {
  std::array<std::size_t, 3> lo, hi;
};

// One axis of a lattice: its coordinates that fall into cells some triangle
// marks on this axis, grouped by cell. The coordinates advance by repeated
// addition of the lattice constant from the start, exactly as a full sweep
// of the box would produce them.
struct AxisLattice {
  std::vector<double> vals;
  std::vector<std::size_t> cells;  // cell of each group, ascending
  std::vector<std::size_t> begin;  // group g holds vals[begin[g], begin[g + 1])
};

// Sorted, merged intervals of cell indices.
using Intervals = std::vector<std::pair<std::size_t, std::size_t>>;

Intervals merged(Intervals iv) {
  std::sort(iv.begin(), iv.end());
  Intervals out;
  for (const auto& [lo, hi] : iv) {
    if (!out.empty() && lo <= out.back().second + 1) {
      out.back().second = std::max(out.back().second, hi);
    } else {
      out.emplace_back(lo, hi);
    }
  }
  return out;
}

// Walks start, start + a, (start + a) + a, ... while <= end. The walk stops
// when an addition no longer moves the coordinate (a step below half an ulp
// of the coordinates), where it would otherwise never reach the end.
template <class Visit>
void walk_axis(double start, double end, double a, Visit visit) {
  for (double v = start; v <= end;) {
    if (!visit(v)) return;
    const double next = v + a;
    if (!(next > v)) return;
    v = next;
  }
}

AxisLattice axis_lattice(double start, double end, double a, double base, double cell,
                         const Intervals& used) {
  AxisLattice ax;
  std::size_t u = 0;
  walk_axis(start, end, a, [&](double v) {
    const std::size_t c = nan::sat_usize((v - base) / cell);
    while (u < used.size() && used[u].second < c) ++u;
    if (u == used.size()) return false;  // cells only grow along the walk
    if (c >= used[u].first) {
      if (ax.cells.empty() || ax.cells.back() != c) {
        ax.cells.push_back(c);
        ax.begin.push_back(ax.vals.size());
      }
      ax.vals.push_back(v);
    }
    return true;
  });
  ax.begin.push_back(ax.vals.size());
  return ax;
}

// The marked columns of one x-slab of cells: for each marked (i, j), the y
// coordinates of cell j and the runs of z coordinates of its marked cells.
struct Slab {
  struct Column {
    std::size_t y_begin, y_end;  // into the y lattice's vals
    std::size_t r_begin, r_end;  // into z_runs
  };
  std::vector<Column> columns;
  std::vector<std::pair<std::size_t, std::size_t>> z_runs;  // into the z lattice's vals
  std::vector<std::array<std::size_t, 3>> entries;           // scratch: (j, k lo, k hi)
};

void build_slab(Slab& slab, const std::vector<CellBox>& boxes,
                const std::vector<std::size_t>& active, const AxisLattice& ys,
                const AxisLattice& zs) {
  slab.columns.clear();
  slab.z_runs.clear();
  slab.entries.clear();
  for (std::size_t t : active) {
    const CellBox& b = boxes[t];
    for (std::size_t j = b.lo[1];; ++j) {
      slab.entries.push_back({j, b.lo[2], b.hi[2]});
      if (j == b.hi[1]) break;
    }
  }
  std::sort(slab.entries.begin(), slab.entries.end());
  std::size_t yg = 0;
  const std::size_t n_y_groups = ys.cells.size();
  for (std::size_t e = 0; e < slab.entries.size();) {
    const std::size_t j = slab.entries[e][0];
    std::size_t f = e;
    while (f < slab.entries.size() && slab.entries[f][0] == j) ++f;
    while (yg < n_y_groups && ys.cells[yg] < j) ++yg;
    if (yg < n_y_groups && ys.cells[yg] == j) {
      Slab::Column col{ys.begin[yg], ys.begin[yg + 1], slab.z_runs.size(), 0};
      // Merge the k intervals of this column, then turn each into a run of z values.
      std::size_t k = e;
      while (k < f) {
        std::size_t lo = slab.entries[k][1], hi = slab.entries[k][2];
        ++k;
        while (k < f && slab.entries[k][1] <= hi + 1) {
          hi = std::max(hi, slab.entries[k][2]);
          ++k;
        }
        const auto g0 = std::lower_bound(zs.cells.begin(), zs.cells.end(), lo) - zs.cells.begin();
        const auto g1 = std::upper_bound(zs.cells.begin(), zs.cells.end(), hi) - zs.cells.begin();
        if (g0 < g1) slab.z_runs.emplace_back(zs.begin[g0], zs.begin[g1]);
      }
      col.r_end = slab.z_runs.size();
      if (col.r_end > col.r_begin) slab.columns.push_back(col);
    }
    e = f;
  }
}

// Hands every candidate of one lattice to `emit`, in generation order.
template <class Emit>
void collect_lattice(const Point& start, const Point& end, const Constants& c, const Point& bmin,
                     std::size_t nx, const std::vector<CellBox>& boxes,
                     const std::vector<std::size_t>& by_x, const Intervals& used_y,
                     const Intervals& used_z, Emit& emit) {
  if (boxes.empty()) return;
  const AxisLattice ys = axis_lattice(start[1], end[1], c.a, bmin[1], c.cell, used_y);
  const AxisLattice zs = axis_lattice(start[2], end[2], c.a, bmin[2], c.cell, used_z);
  if (ys.vals.empty() || zs.vals.empty()) return;
  std::size_t last_x_cell = 0;
  for (const CellBox& b : boxes) last_x_cell = std::max(last_x_cell, b.hi[0]);

  Slab slab;
  std::vector<std::size_t> active;
  std::size_t next = 0;  // into by_x (boxes ordered by their first x cell)
  bool have_slab = false;
  std::size_t slab_i = 0;
  walk_axis(start[0], end[0], c.a, [&](double x) {
    const std::size_t i = nan::sat_usize((x - bmin[0]) / c.cell);
    if (i > last_x_cell || i >= nx) return false;
    if (!have_slab || i != slab_i) {
      while (next < by_x.size() && boxes[by_x[next]].lo[0] <= i) active.push_back(by_x[next++]);
      std::erase_if(active, [&](std::size_t t) { return boxes[t].hi[0] < i; });
      build_slab(slab, boxes, active, ys, zs);
      have_slab = true;
      slab_i = i;
    }
    for (const Slab::Column& col : slab.columns) {
      for (std::size_t yi = col.y_begin; yi < col.y_end; ++yi) {
        const double y = ys.vals[yi];
        for (std::size_t r = col.r_begin; r < col.r_end; ++r) {
          const auto [zb, ze] = slab.z_runs[r];
          for (std::size_t zi = zb; zi < ze; ++zi) emit(Point{x, y, zs.vals[zi]});
        }
      }
    }
    return true;
  });
}

std::size_t grid_count(double extent, double cell, const char* axis) {
  const auto n = nan::checked_add(nan::sat_usize(std::ceil(extent / cell)), 1);
  if (!n) fail(std::string("bcc occupancy grid: too many cells along ") + axis);
  return *n;
}

// The occupancy grid, held sparsely: the cell box each triangle marks, those
// boxes ordered by their first x cell, and the cells marked on y and on z.
struct Occupancy {
  std::size_t nx = 0, ny = 0, nz = 0;
  std::vector<CellBox> boxes;
  std::vector<std::size_t> by_x;
  Intervals used_y, used_z;
};

Occupancy mark_occupancy(std::span<const Point> vertices, std::span<const tw::Tri> triangles,
                         const Constants& c, const Point& bmin, const Point& bmax) {
  Occupancy occ;
  occ.nx = grid_count(bmax[0] - bmin[0], c.cell, "x");
  occ.ny = grid_count(bmax[1] - bmin[1], c.cell, "y");
  occ.nz = grid_count(bmax[2] - bmin[2], c.cell, "z");
  // The same bound a dense grid of one byte per cell would need.
  nan::mul_or_fail(nan::mul_or_fail(occ.nx, occ.ny, "bcc occupancy grid"), occ.nz,
                   "bcc occupancy grid");
  const std::array<std::size_t, 3> n = {occ.nx, occ.ny, occ.nz};

  occ.boxes.reserve(triangles.size());
  for (const tw::Tri& t : triangles) {
    const Point& p0 = vertices[checked_index(t[0], vertices.size(), "bcc triangle vertex")];
    const Point& p1 = vertices[checked_index(t[1], vertices.size(), "bcc triangle vertex")];
    const Point& p2 = vertices[checked_index(t[2], vertices.size(), "bcc triangle vertex")];
    CellBox b;
    bool empty = false;
    for (int k = 0; k < 3; ++k) {
      const double tmin = nan::min_pass(nan::min_pass(p0[k], p1[k]), p2[k]);
      const double tmax = nan::max_pass(nan::max_pass(p0[k], p1[k]), p2[k]);
      b.lo[k] = nan::sat_usize(nan::max_pass(std::floor((tmin - c.g - bmin[k]) / c.cell), 0.0));
      b.hi[k] = std::min(nan::sat_usize(std::ceil((tmax + c.g - bmin[k]) / c.cell)), n[k] - 1);
      empty = empty || b.lo[k] > b.hi[k];
    }
    if (!empty) occ.boxes.push_back(b);
  }
  // Only the cells the boxes cover count, and on a fine surface most boxes
  // repeat one another (a cell spans several triangles): each slab sorts the
  // boxes it crosses, once each.
  std::sort(occ.boxes.begin(), occ.boxes.end(), [](const CellBox& s, const CellBox& t) {
    return std::tie(s.lo, s.hi) < std::tie(t.lo, t.hi);
  });
  occ.boxes.erase(std::unique(occ.boxes.begin(), occ.boxes.end(),
                              [](const CellBox& s, const CellBox& t) { return s.lo == t.lo && s.hi == t.hi; }),
                  occ.boxes.end());
  occ.by_x.resize(occ.boxes.size());
  for (std::size_t i = 0; i < occ.by_x.size(); ++i) occ.by_x[i] = i;
  std::sort(occ.by_x.begin(), occ.by_x.end(), [&](std::size_t s, std::size_t t) {
    return std::tie(occ.boxes[s].lo[0], s) < std::tie(occ.boxes[t].lo[0], t);
  });
  Intervals iy, iz;
  iy.reserve(occ.boxes.size());
  iz.reserve(occ.boxes.size());
  for (const CellBox& b : occ.boxes) {
    iy.emplace_back(b.lo[1], b.hi[1]);
    iz.emplace_back(b.lo[2], b.hi[2]);
  }
  occ.used_y = merged(std::move(iy));
  occ.used_z = merged(std::move(iz));
  return occ;
}

template <class Emit>
void collect_candidates(const Occupancy& occ, const Constants& c, const Point& bmin,
                        const Point& bmax, Emit& emit) {
  const Point start1 = {bmin[0] + c.half, bmin[1] + c.half, bmin[2] + c.half};
  const Point start2 = {start1[0] + 0.5 * c.a, start1[1] + 0.5 * c.a, start1[2] + 0.5 * c.a};
  const Point end = {bmax[0] - c.half, bmax[1] - c.half, bmax[2] - c.half};
  for (const Point& start : {start1, start2})
    collect_lattice(start, end, c, bmin, occ.nx, occ.boxes, occ.by_x, occ.used_y, occ.used_z, emit);
}

}  // namespace

LatticeCandidates lattice_candidates(std::span<const Point> vertices,
                                     std::span<const tw::Tri> triangles, double h,
                                     const Point& bmin, const Point& bmax) {
  const Constants c = constants(h);
  const Occupancy occ = mark_occupancy(vertices, triangles, c, bmin, bmax);
  LatticeCandidates out{{}, occ.nx, occ.ny, occ.nz};
  auto emit = [&out](const Point& p) { out.points.push_back(p); };
  collect_candidates(occ, c, bmin, bmax, emit);
  return out;
}

void filter_candidates(const TriangleBvh& bvh, std::vector<Point>& candidates, double thr) {
  auto keep = [&](const Point& p) {
    if (!aabb_bvh::inside_by_ray_parity(bvh, p)) return false;
    Point best = p;
    double best_d2 = BIG;
    bvh.nearest_recursive(0, p, best, best_d2);
    const double dx = p[0] - best[0], dy = p[1] - best[1], dz = p[2] - best[2];
    const double d2 = (dx * dx + dy * dy) + dz * dz;
    return d2 > thr;
  };
  std::size_t kept = 0;
  if (candidates.size() >= PARALLEL_FILTER_MIN) {
    const std::vector<std::size_t> idx =
        pool::parallel_filter(candidates.size(), [&](std::size_t i) { return keep(candidates[i]); });
    for (std::size_t i : idx) candidates[kept++] = candidates[i];
  } else {
    for (std::size_t i = 0; i < candidates.size(); ++i)
      if (keep(candidates[i])) candidates[kept++] = candidates[i];
  }
  candidates.resize(kept);
}

std::uint64_t hilbert_key(const Point& q, const Point& bmin, const Point& bmax) {
  static constexpr std::uint64_t T[8] = {0, 1, 3, 2, 7, 6, 4, 5};
  double X[3];
  for (int k = 0; k < 3; ++k) {
    const double inv = bmin[k] < bmax[k] ? 1.0 / (bmax[k] - bmin[k]) : 0.0;
    X[k] = nan::min_pass(1.0, nan::max_pass(0.0, (q[k] - bmin[k]) * inv));
  }
  std::uint64_t key = 0;
  for (int level = 0; level < 16; ++level) {
    const int bx = X[0] >= 0.5 ? 1 : 0;
    const int by = X[1] >= 0.5 ? 1 : 0;
    const int bz = X[2] >= 0.5 ? 1 : 0;
    const int o = 4 * bx + 2 * by + bz;
    key = key * 8 + T[o];
    const double xp = (X[0] - 0.5 * bx) * 2.0;
    const double yp = (X[1] - 0.5 * by) * 2.0;
    const double zp = (X[2] - 0.5 * bz) * 2.0;
    switch (o) {
      case 0:
      case 7:
        X[0] = zp, X[1] = xp, X[2] = yp;
        break;
      case 1:
      case 2:
        X[0] = yp, X[1] = zp, X[2] = xp;
        break;
      case 3:
      case 4:
        X[0] = 1.0 - xp, X[1] = 1.0 - yp, X[2] = zp;
        break;
      default:  // 5, 6
        X[0] = 1.0 - yp, X[1] = 1.0 - zp, X[2] = xp;
        break;
    }
  }
  return key;
}

void hilbert_sort_3d(std::span<Point> points, const Point& bmin, const Point& bmax) {
  // Ties in the key keep their input order, so the result is fully determined.
  std::vector<std::pair<std::uint64_t, std::size_t>> keyed(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) keyed[i] = {hilbert_key(points[i], bmin, bmax), i};
  std::sort(keyed.begin(), keyed.end());
  const std::vector<Point> copy(points.begin(), points.end());
  for (std::size_t i = 0; i < points.size(); ++i) points[i] = copy[keyed[i].second];
}

std::vector<Point> generate_bcc_interior_points(std::span<const Point> vertices,
                                                std::span<const tw::Tri> triangles, double h) {
  Point bmin = {BIG, BIG, BIG};
  Point bmax = {-BIG, -BIG, -BIG};
  for (const Point& v : vertices) {
    for (int k = 0; k < 3; ++k) {
      bmin[k] = nan::min_pass(bmin[k], v[k]);
      bmax[k] = nan::max_pass(bmax[k], v[k]);
    }
  }
  const bool timing = knobs::flag(knobs::name::TIME_DBG);
  auto t0 = Clock::now();

  std::vector<Point> interior;  // kept candidates, in candidate order
  std::size_t kept_count = 0;
  {
    TriangleBvh bvh;
    {
      std::vector<aabb_bvh::Triangle> corners;
      corners.reserve(triangles.size());
      for (const tw::Tri& t : triangles) {
        corners.push_back({vertices[checked_index(t[0], vertices.size(), "bcc triangle vertex")],
                           vertices[checked_index(t[1], vertices.size(), "bcc triangle vertex")],
                           vertices[checked_index(t[2], vertices.size(), "bcc triangle vertex")]});
      }
      bvh = TriangleBvh(corners);
    }
    if (timing) {
      eprint("    [bcc] bvh build=" + fmt::fixed(seconds_since(t0), 2) + "s");
      t0 = Clock::now();
    }

    const Constants c = constants(h);
    // The candidates are filtered block by block as the lattice walk makes
    // them, so what is held is the kept points plus one block. A triangle
    // marks every cell around its own bounding box, so a long slanted
    // triangle marks cells across the whole box of the surface: the
    // candidates then grow with the box's volume, not the solid's, and held
    // all at once they could outgrow memory while few of them are kept.
    std::vector<Point> block;
    std::size_t n_candidates = 0;
    double filter_secs = 0.0;
    auto flush = [&] {
      const auto tf = Clock::now();
      filter_candidates(bvh, block, c.thr);
      interior.insert(interior.end(), block.begin(), block.end());
      block.clear();
      filter_secs += seconds_since(tf);
    };
    auto emit = [&](const Point& p) {
      block.push_back(p);
      ++n_candidates;
      if (block.size() == CANDIDATE_BLOCK) flush();
    };
    {
      const Occupancy occ = mark_occupancy(vertices, triangles, c, bmin, bmax);
      if (timing) {
        eprint("    [bcc] occupancy mark=" + fmt::fixed(seconds_since(t0), 2) + "s (grid " +
               fmt::num(occ.nx) + "x" + fmt::num(occ.ny) + "x" + fmt::num(occ.nz) + ")");
        t0 = Clock::now();
      }
      collect_candidates(occ, c, bmin, bmax, emit);
      flush();
      block = std::vector<Point>();
      if (timing)
        eprint("    [bcc] lattice collect=" + fmt::fixed(seconds_since(t0) - filter_secs, 2) + "s");
    }
    eprint("    [bcc] " + fmt::num(n_candidates) + " candidates, " +
           fmt::num(triangles.size()) + " boundary tris, filtering...");
    kept_count = interior.size();
    eprint("    [bcc] filtered to " + fmt::num(kept_count) + " interior points in " +
           fmt::fixed(filter_secs, 1) + "s");
  }

  if (kept_count == 0) return {};
  if (interior.capacity() > 2 * interior.size()) interior.shrink_to_fit();
  if (interior.size() >= 2) hilbert_sort_3d(interior, bmin, bmax);
  return interior;
}

}  // namespace tarnwick::volume::bcc
