#include "volume/filters.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include "base/fail.hpp"
#include "base/fmt.hpp"
#include "base/hash.hpp"
#include "base/nan.hpp"
#include "base/pool.hpp"
#include "volume/delaunay3d.hpp"
#include "volume/mesh_improve.hpp"
#include "volume/predicates3d.hpp"
#include "volume/tri_grid.hpp"
#include "volume/volume.hpp"

namespace tarnwick::volume {

namespace {

using predicates3d::orient_3d;
using FaceKey = std::array<std::size_t, 3>;

// Checks every id of every tetrahedron on the calling thread, before any
// parallel stage reads the points: the failure is the same at every thread
// count.
void check_tet_ids(std::span<const Tet> tets, std::size_t n_points, const char* what) {
  for (const Tet& t : tets)
    for (std::size_t v : t) tw::checked_index(v, n_points, what);
}

inline Tet sorted4(Tet t) {
  std::sort(t.begin(), t.end());
  return t;
}

inline FaceKey sorted3(std::size_t a, std::size_t b, std::size_t c) {
  if (a > b) std::swap(a, b);
  if (b > c) std::swap(b, c);
  if (a > b) std::swap(a, b);
  return {a, b, c};
}

// The faces opposite v[0], v[1], v[2], v[3], each sorted.
inline std::array<FaceKey, 4> sorted_faces(const Tet& t) {
  return {sorted3(t[1], t[2], t[3]), sorted3(t[0], t[2], t[3]), sorted3(t[0], t[1], t[3]),
          sorted3(t[0], t[1], t[2])};
}

inline double orient_of(std::span<const Point3> p, const Tet& t) {
  return orient_3d(p[t[0]], p[t[1]], p[t[2]], p[t[3]]);
}

// Indices i in [0, n) with pred(i), ascending; on the pool above the threshold.
template <class F>
std::vector<std::size_t> filter_indices(std::size_t n, F&& pred) {
  if (n > PARALLEL_TETS) return tw::pool::parallel_filter(n, pred);
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < n; ++i)
    if (pred(i)) out.push_back(i);
  return out;
}

// c strictly inside (q0, q1, q2, q3): the four sub-volumes all beyond 1e-10
// on the same side. A NaN fails both sides.
bool strictly_inside(const Point3& c, const Point3& q0, const Point3& q1, const Point3& q2,
                     const Point3& q3) {
  const double o[4] = {orient_3d(c, q1, q2, q3), orient_3d(q0, c, q2, q3),
                       orient_3d(q0, q1, c, q3), orient_3d(q0, q1, q2, c)};
  bool pos = true, neg = true;
  for (double x : o) {
    pos = pos && x > 1e-10;
    neg = neg && x < -1e-10;
  }
  return pos || neg;
}

using CellKey = std::array<std::int64_t, 3>;

// A set of sorted id arrays in one open-addressing table (linear probing),
// sized once for the number of keys it will hold. Reading it from many
// threads at once is safe. Ids are never NONE (they index the points), so an
// array of NONE marks an empty entry.
template <std::size_t N>
class FlatKeySet {
 public:
  using Key = std::array<std::size_t, N>;

  explicit FlatKeySet(std::size_t expected) {
    std::size_t cap = 16;
    while (cap / 2 < expected) cap *= 2;
    mask_ = cap - 1;
    Key empty;
    empty.fill(delaunay3d::NONE);
    table_.assign(cap, empty);
  }

  void insert(const Key& k) {
    std::size_t h = home(k);
    while (table_[h] != k) {
      if (table_[h][0] == delaunay3d::NONE) {
        table_[h] = k;
        return;
      }
      h = (h + 1) & mask_;
    }
  }

  bool contains(const Key& k) const {
    for (std::size_t h = home(k);; h = (h + 1) & mask_) {
      if (table_[h] == k) return true;
      if (table_[h][0] == delaunay3d::NONE) return false;
    }
  }

 private:
  std::size_t home(const Key& k) const {
    std::uint64_t h = 0x243f6a8885a308d3ull;
    for (std::size_t x : k) h = (h ^ static_cast<std::uint64_t>(x)) * 0x9e3779b97f4a7c15ull;
    return static_cast<std::size_t>(tw::mix64(h)) & mask_;
  }

  std::vector<Key> table_;
  std::size_t mask_ = 0;
};

}  // namespace

std::vector<TrianglePoints> triangle_points(std::span<const Point3> points,
                                            std::span<const Tri> triangles) {
  std::vector<TrianglePoints> out;
  out.reserve(triangles.size());
  for (const Tri& t : triangles)
    out.push_back({points[tw::checked_index(t[0], points.size(), "triangle vertex id")],
                   points[tw::checked_index(t[1], points.size(), "triangle vertex id")],
                   points[tw::checked_index(t[2], points.size(), "triangle vertex id")]});
  return out;
}

std::vector<Tet> keep_tets_with_inside_centroid(std::span<const Tet> tets,
                                                std::span<const Point3> points,
                                                const aabb_bvh::TriangleBvh& bvh) {
  check_tet_ids(tets, points.size(), "tetrahedron vertex id");
  const auto keep = filter_indices(tets.size(), [&](std::size_t i) {
    return aabb_bvh::inside_by_ray_parity(bvh, tet_centroid(points, tets[i]));
  });
  std::vector<Tet> out;
  out.reserve(keep.size());
  for (std::size_t i : keep) out.push_back(tets[i]);
  return out;
}

std::vector<Tet> filter_tets_inside_boundary(std::span<const Tet> tets,
                                             std::span<const Point3> points,
                                             std::span<const Tri> triangles) {
  const auto tris = triangle_points(points, triangles);
  const aabb_bvh::TriangleBvh bvh(tris);
  return keep_tets_with_inside_centroid(tets, points, bvh);
}

std::optional<std::size_t> recover_hollow_tets(std::span<const Tet> raw, std::vector<Tet>& kept,
                                               std::size_t n_boundary,
                                               std::span<const Point3> points,
                                               const aabb_bvh::TriangleBvh& bvh) {
  check_tet_ids(raw, points.size(), "tetrahedron vertex id");
  FlatKeySet<4> kept_tets(kept.size());
  for (const Tet& t : kept) kept_tets.insert(sorted4(t));

  auto touches_boundary = [&](const Tet& t) {
    return t[0] < n_boundary || t[1] < n_boundary || t[2] < n_boundary || t[3] < n_boundary;
  };
  const bool work = std::any_of(raw.begin(), raw.end(), [&](const Tet& t) {
    return !kept_tets.contains(sorted4(t)) && touches_boundary(t);
  });
  if (!work) return std::nullopt;

  // The candidates with every interior vertex and the centroid inside; the
  // set is only read while the tasks run.
  const auto inside = tw::pool::parallel_filter(raw.size(), [&](std::size_t i) {
    const Tet& t = raw[i];
    if (kept_tets.contains(sorted4(t))) return false;
    if (!touches_boundary(t)) return false;
    for (std::size_t v : t)
      if (v >= n_boundary && !aabb_bvh::inside_by_ray_parity(bvh, points[v])) return false;
    return aabb_bvh::inside_by_ray_parity(bvh, tet_centroid(points, t));
  });
  // Of those, the ones with a face of a kept tetrahedron: the candidates'
  // faces are few, so the kept tetrahedra's faces are looked up among them.
  FlatKeySet<3> wanted(4 * inside.size());
  for (std::size_t i : inside)
    for (const FaceKey& f : sorted_faces(raw[i])) wanted.insert(f);
  FlatKeySet<3> met(4 * inside.size());
  for (const Tet& t : kept)
    for (const FaceKey& f : sorted_faces(t))
      if (wanted.contains(f)) met.insert(f);
  std::vector<std::size_t> selected;
  for (std::size_t i : inside) {
    const auto faces = sorted_faces(raw[i]);
    if (std::any_of(faces.begin(), faces.end(), [&](const FaceKey& f) { return met.contains(f); }))
      selected.push_back(i);
  }
  kept.reserve(kept.size() + selected.size());
  for (std::size_t i : selected) kept.push_back(raw[i]);
  return selected.size();
}

void remove_overlapping_tets(std::vector<Tet>& tets, std::span<const Point3> points) {
  const std::size_t n = tets.size();
  if (n < 2) return;
  check_tet_ids(tets, points.size(), "tetrahedron vertex id");

  std::vector<Point3> centroid(n);
  std::vector<double> volume(n);
  for (std::size_t i = 0; i < n; ++i) {
    centroid[i] = tet_centroid(points, tets[i]);
    volume[i] = tet_abs_volume(points, tets[i]);
  }

  // Cell size: twice the median longest edge of a sample of the first 200.
  std::vector<double> longest;
  const std::size_t sample = std::min<std::size_t>(200, n);
  longest.reserve(sample);
  for (std::size_t i = 0; i < sample; ++i) {
    const Tet& t = tets[i];
    double m = 0.0;
    bool first = true;
    for (int a = 0; a < 4; ++a)
      for (int b = a + 1; b < 4; ++b) {
        const Point3& p = points[t[a]];
        const Point3& q = points[t[b]];
        const double dx = q[0] - p[0], dy = q[1] - p[1], dz = q[2] - p[2];
        const double len = std::sqrt(dx * dx + dy * dy + dz * dz);
        m = first ? len : tw::nan::max_keep(m, len);
        first = false;
      }
    TW_CHECK(!std::isnan(m), "remove_overlapping_tets: NaN edge length among the sampled tetrahedra");
    longest.push_back(m);
  }
  std::sort(longest.begin(), longest.end());
  const double cell = 2.0 * longest[longest.size() / 2];
  const double inv = 1.0 / cell;

  auto key_of = [&](const Point3& c) {
    return CellKey{tw::nan::sat_i64(std::floor(c[0] * inv)), tw::nan::sat_i64(std::floor(c[1] * inv)),
                   tw::nan::sat_i64(std::floor(c[2] * inv))};
  };
  tw::HashMap<CellKey, std::vector<std::size_t>> cells;
  for (std::size_t i = 0; i < n; ++i) cells[key_of(centroid[i])].push_back(i);
  std::vector<const std::pair<const CellKey, std::vector<std::size_t>>*> entries;
  entries.reserve(cells.size());
  for (const auto& kv : cells) entries.push_back(&kv);

  // A point strictly inside a tet lies inside its box, and the orientation
  // signs are exact, so a centroid off the box needs no orientation at all.
  std::vector<std::array<double, 6>> box(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Tet& t = tets[i];
    auto& b = box[i];
    for (int k = 0; k < 3; ++k) {
      b[k] = std::min(std::min(points[t[0]][k], points[t[1]][k]), std::min(points[t[2]][k], points[t[3]][k]));
      b[k + 3] = std::max(std::max(points[t[0]][k], points[t[1]][k]), std::max(points[t[2]][k], points[t[3]][k]));
    }
  }
  auto centroid_in = [&](std::size_t c_of, std::size_t tet) {
    const Point3& c = centroid[c_of];
    const auto& b = box[tet];
    if (c[0] < b[0] || c[1] < b[1] || c[2] < b[2] || c[0] > b[3] || c[1] > b[4] || c[2] > b[5]) return false;
    const Tet& t = tets[tet];
    return strictly_inside(c, points[t[0]], points[t[1]], points[t[2]], points[t[3]]);
  };
  // One task per occupied cell; the map and the arrays are only read.
  auto per_cell = tw::pool::parallel_map(entries.size(), [&](std::size_t e) {
    std::vector<std::pair<std::size_t, std::size_t>> found;
    const CellKey& k = entries[e]->first;
    const std::vector<std::size_t>& own = entries[e]->second;
    for (std::int64_t dx = -1; dx <= 1; ++dx)
      for (std::int64_t dy = -1; dy <= 1; ++dy)
        for (std::int64_t dz = -1; dz <= 1; ++dz) {
          CellKey nk;
          // A neighbour key beyond the integer range names no cell.
          if (__builtin_add_overflow(k[0], dx, &nk[0]) || __builtin_add_overflow(k[1], dy, &nk[1]) ||
              __builtin_add_overflow(k[2], dz, &nk[2]))
            continue;
          const auto it = cells.find(nk);
          if (it == cells.end()) continue;
          for (std::size_t a : own)
            for (std::size_t b : it->second)
              if (a < b && (centroid_in(a, b) || centroid_in(b, a))) found.emplace_back(a, b);
        }
    return found;
  });
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (auto& f : per_cell) pairs.insert(pairs.end(), f.begin(), f.end());
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());

  std::vector<std::uint8_t> removed(n, 0);
  for (const auto& [a, b] : pairs) {
    if (removed[a] || removed[b]) continue;
    // The larger goes; a tie or a NaN volume removes the lower position.
    removed[volume[b] > volume[a] && !std::isnan(volume[a]) ? b : a] = 1;
  }
  std::size_t w = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (!removed[i]) tets[w++] = tets[i];
  tets.resize(w);
}

void drop_degenerate_tets(std::vector<Tet>& tets, std::span<const Point3> points,
                          std::string_view label) {
  check_tet_ids(tets, points.size(), "tetrahedron vertex id");
  const std::size_t before = tets.size();
  std::size_t w = 0;
  for (std::size_t i = 0; i < before; ++i)
    if (std::fabs(orient_of(points, tets[i]) / 6.0) >= 1e-12) tets[w++] = tets[i];  // NaN dropped
  tets.resize(w);
  if (w < before)
    tw::eprint("    [vol] " + std::string(label) + ": dropped " + tw::fmt::num(before - w) +
               " degenerate tets (of " + tw::fmt::num(before) + ")");
}

std::size_t count_tets_cut_by_boundary(std::span<const Tet> tets, std::span<const Point3> points,
                                       std::span<const TrianglePoints> triangles) {
  if (tets.empty() || triangles.empty()) return 0;
  check_tet_ids(tets, points.size(), "tetrahedron vertex id");
  const BoundaryTriGrid grid(triangles);
  auto cut = [&](std::size_t i) {
    const Tet& t = tets[i];
    const BoundaryTriGrid::TetPoints tp = {points[t[0]], points[t[1]], points[t[2]], points[t[3]]};
    for (std::uint32_t id : grid.candidates(tp))
      if (predicates3d::tri_tet_interiors_overlap(
              triangles[tw::checked_index(id, triangles.size(), "triangle id")], tp))
        return true;
    return false;
  };
  return filter_indices(tets.size(), cut).size();
}

void zero_volume_audit(bool enabled, std::span<const Point3> points, std::span<const Tet> tets,
                       std::string_view label) {
  if (!enabled) return;
  check_tet_ids(tets, points.size(), "tetrahedron vertex id");
  std::size_t zero = 0, tiny = 0;
  for (const Tet& t : tets) {
    const double v = orient_of(points, t) / 6.0;
    if (v == 0.0) ++zero;
    else if (std::fabs(v) < 1e-12) ++tiny;
  }
  tw::HashMap<std::array<std::uint64_t, 3>, std::size_t> seen;
  seen.reserve(points.size());
  for (const Point3& p : points)
    ++seen[{std::bit_cast<std::uint64_t>(p[0]), std::bit_cast<std::uint64_t>(p[1]),
            std::bit_cast<std::uint64_t>(p[2])}];
  std::size_t dup = 0;
  for (const auto& kv : seen) dup += kv.second - 1;
  tw::eprint("    [zv] " + std::string(label) + ": " + tw::fmt::num(tets.size()) +
             " tets, zero-vol=" + tw::fmt::num(zero) + ", sub-1e-12=" + tw::fmt::num(tiny) +
             ", dup-verts=" + tw::fmt::num(dup) + "/" + tw::fmt::num(points.size()));
}

types::VolumeOutput mesh_boundary_only(const types::VolumeInputView& input) {
  types::VolumeOutput out;
  const std::span<const Point3> bv = input.boundary_vertices;
  if (bv.size() < 4) return out;

  std::vector<Tet> tets;
  {
    const delaunay3d::Delaunay3D d(bv);
    const auto raw = d.extract_tets();
    std::vector<Tet> all(raw.begin(), raw.end());
    tets = filter_tets_inside_boundary(all, bv, input.boundary_triangles);
  }
  for (Tet& t : tets)
    if (orient_of(bv, t) / 6.0 < 0.0) std::swap(t[2], t[3]);

  std::vector<Point3> points(bv.begin(), bv.end());
  mesh_improve::improve_mesh(input.target_edge_length, points, tets, bv.size(), 10);
  drop_degenerate_tets(tets, points, "boundary-only");

  out.interior_vertices.assign(points.begin() + static_cast<std::ptrdiff_t>(bv.size()), points.end());
  out.tetrahedra = std::move(tets);
  return out;
}

}  // namespace tarnwick::volume
