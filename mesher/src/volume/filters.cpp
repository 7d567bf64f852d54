#include "volume/filters.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/fail.hpp"
#include "base/fmt.hpp"
#include "base/hash.hpp"
#include "base/nan.hpp"
#include "base/pool.hpp"
#include "base/vec3.hpp"
#include "volume/conforming.hpp"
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

std::vector<std::uint8_t> centroid_inside_flags(std::span<const Tet> tets,
                                                std::span<const Point3> points,
                                                const aabb_bvh::TriangleBvh& bvh) {
  check_tet_ids(tets, points.size(), "tetrahedron vertex id");
  std::vector<std::uint8_t> inside(tets.size(), 0);
  auto flag = [&](std::size_t i) {
    inside[i] = aabb_bvh::inside_by_ray_parity(bvh, tet_centroid(points, tets[i])) ? 1 : 0;
  };
  if (tets.size() > PARALLEL_TETS) {
    tw::pool::parallel_for(tets.size(), flag);
  } else {
    for (std::size_t i = 0; i < tets.size(); ++i) flag(i);
  }
  return inside;
}

std::size_t settle_flat_tets(std::span<const Tet> raw, std::span<const Point3> points,
                             std::span<const Tri> boundary_triangles, std::vector<std::uint8_t>& inside) {
  check_tet_ids(raw, points.size(), "tetrahedron vertex id");
  TW_CHECK(inside.size() == raw.size(), "settle_flat_tets: one flag per tetrahedron");
  const std::vector<std::size_t> flat = filter_indices(raw.size(), [&](std::size_t i) {
    const Tet& t = raw[i];
    double longest2 = 0.0, area2 = 0.0;
    for (int x = 0; x < 4; ++x)
      for (int y = x + 1; y < 4; ++y) {
        const Point3 d = vec3::sub(points[t[y]], points[t[x]]);
        longest2 = std::max(longest2, vec3::dot(d, d));
      }
    for (const auto& f : sorted_faces(t)) {
      const Point3 n = vec3::cross(vec3::sub(points[f[1]], points[f[0]]), vec3::sub(points[f[2]], points[f[0]]));
      area2 = std::max(area2, vec3::dot(n, n));
    }
    // |orient| / |n| is the height over the largest face (NaN is not flat).
    const double o = std::fabs(orient_of(points, t));
    return o <= 1e-9 * std::sqrt(longest2) * std::sqrt(area2);
  });
  if (flat.empty()) return 0;

  // The tetrahedra on each face of a flat one (a third one makes the face
  // unusable: NONE marks no tetrahedron, MANY more than two).
  constexpr std::size_t NONE = static_cast<std::size_t>(-1), MANY = NONE - 1;
  tw::HashMap<FaceKey, std::array<std::size_t, 2>> on_face;
  on_face.reserve(flat.size() * 4);
  for (std::size_t i : flat)
    for (const FaceKey& f : sorted_faces(raw[i])) on_face.emplace(f, std::array<std::size_t, 2>{NONE, NONE});
  for (std::size_t i = 0; i < raw.size(); ++i)
    for (const FaceKey& f : sorted_faces(raw[i])) {
      const auto it = on_face.find(f);
      if (it == on_face.end()) continue;
      auto& s = it->second;
      if (s[0] == NONE) s[0] = i;
      else if (s[1] == NONE) s[1] = i;
      else s = {MANY, MANY};
    }
  tw::HashSet<FaceKey> boundary;
  for (const Tri& t : boundary_triangles) {
    const FaceKey f = sorted3(t[0], t[1], t[2]);
    if (on_face.contains(f)) boundary.insert(f);
  }

  std::vector<std::uint8_t> is_flat(raw.size(), 0);
  for (std::size_t i : flat) is_flat[i] = 1;
  std::size_t changed = 0;
  for (std::size_t i : flat) {
    int in_votes = 0, out_votes = 0, on_boundary = 0;
    for (const FaceKey& f : sorted_faces(raw[i])) {
      on_boundary += boundary.contains(f) ? 1 : 0;
      const auto& s = on_face.at(f);
      const std::size_t other = s[0] == i ? s[1] : s[0];
      // A face on more than two gives no answer, and then neither do the
      // others; a flat neighbour (its own flag as doubtful as this one's)
      // gives none either.
      if (s[0] == MANY) {
        in_votes = out_votes = 1;
        break;
      }
      if (other != NONE && is_flat[other] != 0) continue;
      const bool other_inside = other != NONE && inside[other] != 0;
      ((other_inside != boundary.contains(f)) ? in_votes : out_votes) += 1;
    }
    // Three sound answers at least, all one way, and at most one face on
    // the surface: a flat one with two lies in the surface's plane, where
    // each side of it is the surface's and neither answer holds.
    if ((in_votes != 0 && out_votes != 0) || in_votes + out_votes < 3 || on_boundary > 1) continue;
    const std::uint8_t side = in_votes != 0 ? 1 : 0;
    if (inside[i] != side) ++changed;
    inside[i] = side;
  }
  return changed;
}

std::vector<Tet> keep_tets_with_inside_centroid(std::span<const Tet> tets,
                                                std::span<const Point3> points,
                                                const aabb_bvh::TriangleBvh& bvh) {
  const std::vector<std::uint8_t> inside = centroid_inside_flags(tets, points, bvh);
  std::vector<Tet> out;
  for (std::size_t i = 0; i < tets.size(); ++i)
    if (inside[i] != 0) out.push_back(tets[i]);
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
                                               const aabb_bvh::TriangleBvh& bvh,
                                               std::span<const std::uint8_t> centroid_inside) {
  check_tet_ids(raw, points.size(), "tetrahedron vertex id");
  TW_CHECK(centroid_inside.empty() || centroid_inside.size() == raw.size(),
           "recover_hollow_tets: one centroid flag per tetrahedron");
  tw::FlatKeySet<4> kept_tets(kept.size());
  for (const Tet& t : kept) kept_tets.insert(sorted4(t));

  auto touches_boundary = [&](const Tet& t) {
    return t[0] < n_boundary || t[1] < n_boundary || t[2] < n_boundary || t[3] < n_boundary;
  };
  const bool work = std::any_of(raw.begin(), raw.end(), [&](const Tet& t) {
    return !kept_tets.contains(sorted4(t)) && touches_boundary(t);
  });
  if (!work) return std::nullopt;

  // The candidates with every interior vertex and the centroid inside; the
  // set is only read while the tasks run. A vertex is shared by many
  // candidates: its answer is cast once and kept (0 not yet cast, 1 outside,
  // 2 inside; a task that finds it uncast casts it itself, to the same answer).
  std::vector<std::atomic<std::uint8_t>> vertex_inside(points.size());
  auto vertex_in = [&](std::size_t v) {
    std::uint8_t s = vertex_inside[v].load(std::memory_order_relaxed);
    if (s == 0) {
      s = aabb_bvh::inside_by_ray_parity(bvh, points[v]) ? 2 : 1;
      vertex_inside[v].store(s, std::memory_order_relaxed);
    }
    return s == 2;
  };
  const auto inside = tw::pool::parallel_filter(raw.size(), [&](std::size_t i) {
    const Tet& t = raw[i];
    if (kept_tets.contains(sorted4(t))) return false;
    if (!touches_boundary(t)) return false;
    for (std::size_t v : t)
      if (v >= n_boundary && !vertex_in(v)) return false;
    if (!centroid_inside.empty()) return centroid_inside[i] != 0;
    return aabb_bvh::inside_by_ray_parity(bvh, tet_centroid(points, t));
  });
  // Of those, the ones with a face of a kept tetrahedron: the candidates'
  // faces are few, so the kept tetrahedra's faces are looked up among them.
  tw::FlatKeySet<3> wanted(4 * inside.size());
  for (std::size_t i : inside)
    for (const FaceKey& f : sorted_faces(raw[i])) wanted.insert(f);
  tw::FlatKeySet<3> met(4 * inside.size());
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

namespace {

using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;

// Every pair a < b whose centroid cells are the same or neighbours, with
// a's centroid in b or b's in a: one task per occupied cell, testing its
// tets against those of the 27 cells around it.
template <class KeyOf, class In>
Pairs overlapping_pairs_by_cells(const std::vector<Point3>& centroid, KeyOf&& key_of, In&& centroid_in) {
  const std::size_t n = centroid.size();
  tw::HashMap<CellKey, std::vector<std::size_t>> cells;
  for (std::size_t i = 0; i < n; ++i) cells[key_of(centroid[i])].push_back(i);
  std::vector<const std::pair<const CellKey, std::vector<std::size_t>>*> entries;
  entries.reserve(cells.size());
  for (const auto& kv : cells) entries.push_back(&kv);
  // The map and the arrays are only read by the tasks.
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
  Pairs pairs;
  for (auto& f : per_cell) pairs.insert(pairs.end(), f.begin(), f.end());
  return pairs;
}

// The same pairs (up to repeats and order) through a dense grid of centroids
// whose cells are half as wide: each tet b looks only at the centroids in the
// grid cells its box overlaps, since a centroid strictly inside b lies in b's
// box, and keeps those whose centroid cells are neighbours of its own.
// Nothing when a centroid is not finite, the grid would be too large for the
// tets or the cells are not positive and finite (the caller then pairs by
// cells).
template <class KeyOf, class In>
std::optional<Pairs> overlapping_pairs_by_grid(const std::vector<Point3>& centroid,
                                               const std::vector<std::array<double, 6>>& box,
                                               KeyOf&& key_of, double inv, In&& centroid_in) {
  const std::size_t n = centroid.size();
  const double inv_fine = 2.0 * inv;
  if (!(std::isfinite(inv_fine) && inv_fine > 0.0)) return std::nullopt;
  // Grid keys are monotone in the coordinate, so the centroids inside a
  // closed box have keys within those of the box's corners.
  auto fine = [&](double x) { return tw::nan::sat_i64(std::floor(x * inv_fine)); };
  auto finite = [](const Point3& c) { return std::isfinite(c[0]) && std::isfinite(c[1]) && std::isfinite(c[2]); };
  std::array<std::int64_t, 3> lo{}, hi{};
  for (std::size_t i = 0; i < n; ++i) {
    if (!finite(centroid[i])) return std::nullopt;
    for (int k = 0; k < 3; ++k) {
      const std::int64_t g = fine(centroid[i][k]);
      lo[k] = i > 0 ? std::min(lo[k], g) : g;
      hi[k] = i > 0 ? std::max(hi[k], g) : g;
    }
  }
  // Dimensions, refused beyond a few cells per tet (and before any overflow).
  const std::size_t limit = 8 * n + 4096;
  std::array<std::size_t, 3> dim{};
  std::size_t cells = 1;
  for (int k = 0; k < 3; ++k) {
    const std::uint64_t span = static_cast<std::uint64_t>(hi[k]) - static_cast<std::uint64_t>(lo[k]);
    if (span >= limit) return std::nullopt;
    dim[k] = static_cast<std::size_t>(span) + 1;
    if (dim[k] > limit / cells) return std::nullopt;
    cells *= dim[k];
  }
  auto cell_of = [&](const Point3& c) {
    return (static_cast<std::size_t>(fine(c[2]) - lo[2]) * dim[1] +
            static_cast<std::size_t>(fine(c[1]) - lo[1])) * dim[0] +
           static_cast<std::size_t>(fine(c[0]) - lo[0]);
  };
  std::vector<std::size_t> start(cells + 1, 0);
  for (std::size_t i = 0; i < n; ++i) ++start[cell_of(centroid[i]) + 1];
  for (std::size_t c = 0; c < cells; ++c) start[c + 1] += start[c];
  std::vector<std::size_t> members(start[cells]);
  {
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < n; ++i) members[fill[cell_of(centroid[i])]++] = i;
  }
  std::vector<CellKey> coarse(n);
  for (std::size_t i = 0; i < n; ++i) coarse[i] = key_of(centroid[i]);
  auto neighbours = [&](std::size_t a, std::size_t b) {
    for (int k = 0; k < 3; ++k) {
      const std::uint64_t x = static_cast<std::uint64_t>(coarse[a][k]);
      const std::uint64_t y = static_cast<std::uint64_t>(coarse[b][k]);
      if ((coarse[a][k] >= coarse[b][k] ? x - y : y - x) > 1) return false;
    }
    return true;
  };
  // The box's key range on one axis, clipped to the grid; empty when the box
  // misses the grid.
  auto range = [&](double b_lo, double b_hi, int k, std::size_t& from, std::size_t& to) {
    const std::int64_t f = std::max(fine(b_lo), lo[k]);
    const std::int64_t t = std::min(fine(b_hi), hi[k]);
    if (f > t) return false;
    from = static_cast<std::size_t>(f - lo[k]);
    to = static_cast<std::size_t>(t - lo[k]);
    return true;
  };
  // A tet a pairs with b only when its coarse key is within one of b's on
  // every axis, and a coarse key k covers the fine keys 2k and 2k + 1
  // (doubling the scale doubles the product exactly): the box's range is
  // also clipped to the fine keys of b's coarse neighbours, so that a long
  // box costs at most six cells per axis. Keys too large to double are left
  // unclipped.
  auto near_b = [&](std::size_t b, int k, std::size_t& from, std::size_t& to) {
    constexpr std::int64_t SAFE = std::int64_t{1} << 61;
    const std::int64_t cb = coarse[b][k];
    if (cb <= -SAFE || cb >= SAFE) return true;
    const std::int64_t f = std::max(2 * cb - 2, lo[k] + static_cast<std::int64_t>(from));
    const std::int64_t t = std::min(2 * cb + 3, lo[k] + static_cast<std::int64_t>(to));
    if (f > t) return false;
    from = static_cast<std::size_t>(f - lo[k]);
    to = static_cast<std::size_t>(t - lo[k]);
    return true;
  };
  constexpr std::size_t CHUNK = 1024;
  auto per_chunk = tw::pool::parallel_map((n + CHUNK - 1) / CHUNK, [&](std::size_t chunk) {
    Pairs found;
    const std::size_t end = std::min(n, (chunk + 1) * CHUNK);
    for (std::size_t b = chunk * CHUNK; b < end; ++b) {
      const auto& bx = box[b];
      std::size_t x0, x1, y0, y1, z0, z1;
      if (!range(bx[0], bx[3], 0, x0, x1) || !range(bx[1], bx[4], 1, y0, y1) ||
          !range(bx[2], bx[5], 2, z0, z1))
        continue;
      if (!near_b(b, 0, x0, x1) || !near_b(b, 1, y0, y1) || !near_b(b, 2, z0, z1)) continue;
      for (std::size_t z = z0; z <= z1; ++z)
        for (std::size_t y = y0; y <= y1; ++y)
          for (std::size_t x = x0; x <= x1; ++x) {
            const std::size_t c = (z * dim[1] + y) * dim[0] + x;
            for (std::size_t m = start[c]; m < start[c + 1]; ++m) {
              const std::size_t a = members[m];
              if (a == b || !neighbours(a, b) || !centroid_in(a, b)) continue;
              found.emplace_back(std::min(a, b), std::max(a, b));
            }
          }
    }
    return found;
  });
  Pairs pairs;
  for (auto& f : per_chunk) pairs.insert(pairs.end(), f.begin(), f.end());
  return pairs;
}

}  // namespace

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
  // The pairs looked at are those whose centroids lie in the same or
  // neighbouring cells (each axis key differing by at most one).
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  if (auto by_grid = overlapping_pairs_by_grid(centroid, box, key_of, inv, centroid_in)) {
    pairs = std::move(*by_grid);
  } else {
    pairs = overlapping_pairs_by_cells(centroid, key_of, centroid_in);
  }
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

std::size_t drop_degenerate_tets(std::vector<Tet>& tets, std::span<const Point3> points,
                                 std::string_view label) {
  check_tet_ids(tets, points.size(), "tetrahedron vertex id");
  // The improver keeps nearly flat tets (lattice points coplanar but for
  // rounding) where they hold the mesh together face to face; dropping one
  // shut in by others would leave a flat hole. Those a local
  // retriangulation of their neighbours can take go that way first.
  dissolve_flat_tets(tets, points, 1e-12);
  const std::size_t before = tets.size();
  auto small = [&](const Tet& t) { return !(std::fabs(orient_of(points, t) / 6.0) >= 1e-12); };  // NaN too
  std::vector<std::uint8_t> keep(before, 1);
  // The faces' holders, counted only when a tet is small.
  std::size_t shut_in = 0;
  if (std::any_of(tets.begin(), tets.end(), small)) {
    tw::HashMap<FaceKey, std::uint32_t> holders;
    holders.reserve(tets.size() * 3);
    for (const Tet& t : tets)
      for (const auto& f : sorted_faces(t)) ++holders[f];
    const std::vector<Point3> owned(points.begin(), points.end());
    const double round_h = mesh_improve::rounding_height(owned);
    for (std::size_t i = 0; i < before; ++i) {
      const Tet& t = tets[i];
      if (!small(t)) continue;
      // A small tet that shares a face with another one, each of its faces
      // with one at most, is a piece of a mesh that meets face to face
      // there: dropping it would leave that face used once, inside the
      // solid a hole its size, on its surface a dent (its surface triangle
      // goes and its other faces, off the surface by its height, take its
      // place). It stays when its sign is more than rounding: a corner
      // stands off the opposite face's plane by more than the coordinates'
      // rounding, the test the improvement's sliver stage leaves such tets
      // by (a solid whose surface is sampled far more finely than its size
      // holds many: four points of a finely sampled cylinder span one).
      // Only a flat tet that holds the mesh together is a hole when it goes.
      bool joined = false, crowded = false;
      for (const auto& f : sorted_faces(t)) {
        const std::uint32_t n = holders[f];
        joined = joined || n == 2;
        crowded = crowded || n > 2;
      }
      const double o = orient_of(points, t);
      const Point3 &a = points[t[0]], &b = points[t[1]], &c = points[t[2]], &d = points[t[3]];
      if (joined && !crowded && o > 0.0 && !mesh_improve::within_rounding(a, b, c, d, o, round_h)) continue;
      keep[i] = 0;
      if (joined || crowded) ++shut_in;
    }
  }
  std::size_t w = 0;
  for (std::size_t i = 0; i < before; ++i)
    if (keep[i] != 0) tets[w++] = tets[i];
  tets.resize(w);
  if (w < before)
    tw::eprint("    [vol] " + std::string(label) + ": dropped " + tw::fmt::num(before - w) +
               " degenerate tets (of " + tw::fmt::num(before) + ")");
  return shut_in;
}

bool outer_edge_over_shared(std::span<const Tet> tets) {
  std::vector<FaceKey> faces;
  faces.reserve(4 * tets.size());
  for (const Tet& t : tets)
    for (const FaceKey& f : sorted_faces(t)) faces.push_back(f);
  std::sort(faces.begin(), faces.end());
  std::vector<std::pair<std::size_t, std::size_t>> edges;
  for (std::size_t i = 0, j = 0; i < faces.size(); i = j) {
    while (j < faces.size() && faces[j] == faces[i]) ++j;
    if (j - i != 1) continue;
    const FaceKey& f = faces[i];
    edges.insert(edges.end(), {{f[0], f[1]}, {f[0], f[2]}, {f[1], f[2]}});
  }
  std::sort(edges.begin(), edges.end());
  for (std::size_t i = 0; i + 2 < edges.size(); ++i)
    if (edges[i] == edges[i + 2]) return true;
  return false;
}

std::size_t count_tets_cut_by_boundary(std::span<const Tet> tets, std::span<const Point3> points,
                                       std::span<const TrianglePoints> triangles,
                                       const BoundaryTriGrid* grid) {
  if (tets.empty() || triangles.empty()) return 0;
  check_tet_ids(tets, points.size(), "tetrahedron vertex id");
  TW_CHECK(grid == nullptr || grid->built_on(triangles), "count_tets_cut_by_boundary: grid of other triangles");
  std::optional<BoundaryTriGrid> own;
  if (grid == nullptr) grid = &own.emplace(triangles);
  auto cut = [&](std::size_t i) {
    const Tet& t = tets[i];
    const BoundaryTriGrid::TetPoints tp = {points[t[0]], points[t[1]], points[t[2]], points[t[3]]};
    return grid->any_overlapping(triangles, tp);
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

std::vector<Tet> boundary_only_tets(const types::VolumeInputView& input) {
  const std::span<const Point3> bv = input.boundary_vertices;
  if (bv.size() < 4) return {};
  std::vector<Tet> tets;
  {
    const delaunay3d::Delaunay3D d(bv);
    const auto raw = d.extract_tets();
    std::vector<Tet> all(raw.begin(), raw.end());
    tets = filter_tets_inside_boundary(all, bv, input.boundary_triangles);
  }
  for (Tet& t : tets)
    if (orient_of(bv, t) / 6.0 < 0.0) std::swap(t[2], t[3]);
  return tets;
}

types::VolumeOutput finish_boundary_only(const types::VolumeInputView& input, std::vector<Tet> tets,
                                         std::size_t* holes) {
  types::VolumeOutput out;
  const std::span<const Point3> bv = input.boundary_vertices;
  if (bv.size() < 4) return out;
  std::vector<Point3> points(bv.begin(), bv.end());
  mesh_improve::improve_mesh(input.target_edge_length, points, tets, bv.size(), 10);
  const std::size_t shut_in = drop_degenerate_tets(tets, points, "boundary-only");
  if (holes != nullptr) *holes = shut_in;

  out.interior_vertices.assign(points.begin() + static_cast<std::ptrdiff_t>(bv.size()), points.end());
  out.tetrahedra = std::move(tets);
  return out;
}

types::VolumeOutput mesh_boundary_only(const types::VolumeInputView& input, std::size_t* holes) {
  return finish_boundary_only(input, boundary_only_tets(input), holes);
}

}  // namespace tarnwick::volume
