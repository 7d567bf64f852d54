/*
 * Splits a triangle surface's long edges at their midpoints, pass by pass, for the two public
 * refinement entry points. Each pass of refine walks the triangles in order and records every edge
 * once in an EdgeTable keyed by its sorted endpoints. Only an edge met for the first time is
 * measured, and every later side on that edge reuses the decision of the first side. The
 * boundary-aware entry point builds a second EdgeTable over its boundary pairs so that those edges
 * are never measured, and it passes face ids so that each piece keeps its triangle's id.
 */
#include "utils/refine_edges.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/fail.hpp"
#include "base/hash.hpp"

namespace tarnwick::utils {
namespace {

// Marks a side of `mid` that gets no midpoint.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// A set of edge keys (lo, hi). Each slot holds a reference (plus one; 0 =
// empty) that `key_of` turns back into the key, so a slot is one machine
// word. Only probed and inserted into, never iterated, so its layout never
// reaches a result.
template <class KeyOf>
class EdgeTable {
 public:
  EdgeTable(std::size_t expected, KeyOf key_of)
      // Sized for the expected keys, but never far beyond what a few thousand
      // keys need up front: repeated edges are common and the table grows.
      : table_(std::min<std::size_t>(expected, 1u << 20), Traits{key_of}) {}

  // The reference stored for (lo, hi), inserting `ref` when the key is new;
  // second is true when it was inserted now.
  std::pair<std::size_t, bool> insert(std::size_t lo, std::size_t hi, std::size_t ref) {
    // The slot stores ref + 1 so that 0 stays the empty marker, and the returned reference
    // subtracts it again: ref 0 is stored as 1 and read back as 0.
    const auto [pos, fresh] = table_.insert(hash(lo, hi), matches(lo, hi), [ref] { return ref + 1; });
    return {table_[pos] - 1, fresh};
  }

  bool contains(std::size_t lo, std::size_t hi) const {
    return table_.contains(hash(lo, hi), matches(lo, hi));
  }

 private:
  static std::uint64_t hash(std::size_t lo, std::size_t hi) {
    return mix64(mix64(lo) ^ (hi + 0x9e3779b97f4a7c15ULL));
  }
  auto matches(std::size_t lo, std::size_t hi) const {
    return [this, lo, hi](std::size_t s) {
      const auto k = table_.traits().key_of(s - 1);
      return k.first == lo && k.second == hi;
    };
  }
  struct Traits {
    KeyOf key_of;
    static std::size_t empty() { return 0; }
    static bool is_empty(std::size_t s) { return s == 0; }
    // Rebuilds a slot's hash from its stored reference alone, so it must match insert's hash(lo,
    // hi) or grown tables lose keys.
    std::uint64_t hash(std::size_t s) const {
      const auto k = key_of(s - 1);
      return EdgeTable::hash(k.first, k.second);
    }
  };
  OpenTable<std::size_t, Traits> table_;
};

using Key = EdgeKey;

// Points into the caller's boundary list, which must outlive the set; reference i turns back into
// pair i as a sorted key.
struct BoundaryKeyOf {
  const std::vector<std::array<std::size_t, 2>>* pairs;
  Key operator()(std::size_t i) const { return edge_key((*pairs)[i][0], (*pairs)[i][1]); }
};
using BoundarySet = EdgeTable<BoundaryKeyOf>;

RefinedSurface refine(const std::vector<Point3>& vertices, const std::vector<Tri>& triangles,
                      const std::vector<std::size_t>* face_ids, double max_edge_length,
                      const BoundarySet* boundary) {
  RefinedSurface out;
  out.vertices = vertices;
  out.triangles = triangles;
  if (face_ids) out.face_ids = *face_ids;
  // Squared lengths are compared, so the limit's sign is irrelevant, and a NaN limit makes every
  // `d2 > limit` false.
  const double limit = max_edge_length * max_edge_length;

  std::vector<std::size_t> mid;  // per triangle side: new vertex or kNone
  std::vector<Tri> next_tris;
  std::vector<std::size_t> next_ids;
  for (int pass = 0; pass < 10; ++pass) {
    const std::vector<Tri>& tris = out.triangles;
    const std::size_t nv = out.vertices.size();
    // Seen edges, each stored as the first side (triangle * 3 + slot) that met it.
    auto side_key = [&tris](std::size_t side) {
      return edge_key(tris[side / 3][side % 3], tris[side / 3][(side % 3 + 1) % 3]);
    };
    EdgeTable<decltype(side_key)> seen(tris.size() * 3, side_key);
    mid.assign(tris.size() * 3, kNone);
    std::vector<Point3> midpoints;
    std::size_t next_count = 0;
    for (std::size_t t = 0; t < tris.size(); ++t) {
      std::size_t pieces = 1;
      for (std::size_t k = 0; k < 3; ++k) {
        const std::size_t a = tris[t][k], b = tris[t][(k + 1) % 3];
        const std::size_t lo = std::min(a, b), hi = std::max(a, b);
        // `first` is this very side when the edge is fresh, so the copy below keeps its own
        // decision. Otherwise it takes the first side's: side 4 meeting an edge first seen as side
        // 1 gets mid[1].
        const auto [first, fresh] = seen.insert(lo, hi, t * 3 + k);
        if (fresh && !(boundary && boundary->contains(lo, hi))) {
          const Point3& p = tw::at(out.vertices, a);
          const Point3& q = tw::at(out.vertices, b);
          const double dx = q[0] - p[0], dy = q[1] - p[1], dz = q[2] - p[2];
          const double d2 = (dx * dx + dy * dy) + dz * dz;
          if (d2 > limit) {
            // This index matches the position the midpoint will have once midpoints are appended
            // after the nv existing vertices.
            mid[t * 3 + k] = nv + midpoints.size();
            midpoints.push_back({(p[0] + q[0]) * 0.5, (p[1] + q[1]) * 0.5, (p[2] + q[2]) * 0.5});
          }
        }
        mid[t * 3 + k] = mid[first];
        // One piece plus one per split side matches the output of the switch below: 1, 2, 3 or 4
        // triangles.
        if (mid[first] != kNone) ++pieces;
      }
      next_count += pieces;
    }
    if (midpoints.empty()) break;
    // Checked before any vertex is appended or any triangle is built.
    if (next_count > MAX_REFINED_TRIANGLES)
      throw SizeCapExceeded("edge-length refinement would produce " + std::to_string(next_count) +
                            " triangles, more than the limit of " + std::to_string(MAX_REFINED_TRIANGLES));

    // New vertex indices follow the order in which their edges were first met.
    out.vertices.insert(out.vertices.end(), midpoints.begin(), midpoints.end());

    next_tris.clear();
    next_tris.reserve(std::max(next_count, tris.size() * 2));
    if (face_ids) {
      next_ids.clear();
      next_ids.reserve(std::max(next_count, tris.size() * 2));
    }
    for (std::size_t t = 0; t < tris.size(); ++t) {
      const std::size_t t0 = tris[t][0], t1 = tris[t][1], t2 = tris[t][2];
      const std::size_t m01 = mid[t * 3], m12 = mid[t * 3 + 1], m20 = mid[t * 3 + 2];
      const std::size_t before = next_tris.size();
      // Bit 1 is side t0-t1, bit 2 is side t1-t2, bit 4 is side t2-t0. Every case lists corners in
      // the parent's cyclic order, so winding is kept. For example, pattern 3 splits t0-t1 and
      // t1-t2 into three triangles.
      const int pattern = (m01 != kNone ? 1 : 0) | (m12 != kNone ? 2 : 0) | (m20 != kNone ? 4 : 0);
      switch (pattern) {
        case 0: next_tris.push_back({t0, t1, t2}); break;
        case 1: next_tris.insert(next_tris.end(), {{t0, m01, t2}, {m01, t1, t2}}); break;
        case 2: next_tris.insert(next_tris.end(), {{t1, m12, t0}, {m12, t2, t0}}); break;
        case 4: next_tris.insert(next_tris.end(), {{t2, m20, t1}, {m20, t0, t1}}); break;
        case 3: next_tris.insert(next_tris.end(), {{t0, m01, t2}, {m01, t1, m12}, {m01, m12, t2}}); break;
        case 5: next_tris.insert(next_tris.end(), {{t0, m01, m20}, {m01, t1, t2}, {m01, t2, m20}}); break;
        case 6: next_tris.insert(next_tris.end(), {{t0, t1, m12}, {t0, m12, m20}, {m12, t2, m20}}); break;
        // Pattern 7: all three sides split into three corner triangles and a centre one.
        default:
          next_tris.insert(next_tris.end(), {{t0, m01, m20}, {m01, t1, m12}, {m20, m12, t2}, {m01, m12, m20}});
          break;
      }
      // Repeats the parent's id once per piece just appended.
      if (face_ids) next_ids.insert(next_ids.end(), next_tris.size() - before, out.face_ids[t]);
    }
    // The swap leaves the old list in next_tris, whose buffer the next pass clears and reuses.
    std::swap(out.triangles, next_tris);
    if (face_ids) std::swap(out.face_ids, next_ids);
  }
  return out;
}

}  // namespace

RefinedSurface refine_surface_to_edge_length(const std::vector<Point3>& vertices,
                                             const std::vector<Tri>& triangles, double max_edge_length) {
  return refine(vertices, triangles, nullptr, max_edge_length, nullptr);
}

RefinedSurface refine_surface_to_edge_length_boundary_aware(
    const std::vector<Point3>& vertices, const std::vector<Tri>& triangles,
    const std::vector<std::size_t>& face_ids, double max_edge_length,
    const std::vector<std::array<std::size_t, 2>>& boundary_edges) {
  TW_CHECK(face_ids.size() == triangles.size(), "face_ids length must match triangles length");
  BoundarySet boundary(boundary_edges.size(), BoundaryKeyOf{&boundary_edges});
  for (std::size_t i = 0; i < boundary_edges.size(); ++i) {
    const Key k = edge_key(boundary_edges[i][0], boundary_edges[i][1]);
    // A repeated pair keeps its first reference, so repeats and reversed pairs are harmless.
    boundary.insert(k.first, k.second, i);
  }
  // An empty boundary list passes null, so no lookups happen.
  return refine(vertices, triangles, &face_ids, max_edge_length, boundary_edges.empty() ? nullptr : &boundary);
}

}  // namespace tarnwick::utils
