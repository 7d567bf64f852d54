#include "utils/seams.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "base/fail.hpp"
#include "utils/dedup.hpp"

namespace tarnwick::utils {
namespace {

using Key = EdgeKey;

inline bool degenerate(const Tri& t) { return t[0] == t[1] || t[1] == t[2] || t[0] == t[2]; }

inline double dot(const Point3& a, const Point3& b) { return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]; }
inline Point3 sub(const Point3& a, const Point3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

// Whether the projection of p into the plane of (p0, p1, p2) lies in the
// triangle, with a slack of 0.01 in barycentric weight; a degenerate triangle
// or a NaN weight contains nothing.
bool inside(const Point3& p, const Point3& p0, const Point3& p1, const Point3& p2) {
  const Point3 e1 = sub(p1, p0), e2 = sub(p2, p0), w = sub(p, p0);
  const double d00 = dot(e1, e1), d01 = dot(e1, e2), d11 = dot(e2, e2);
  const double d20 = dot(w, e1), d21 = dot(w, e2);
  const double inv = 1.0 / (d00 * d11 - d01 * d01);
  if (!std::isfinite(inv)) return false;
  const double s = inv * (d11 * d20 - d01 * d21);
  const double t = inv * (d00 * d21 - d01 * d20);
  return s >= -0.01 && t >= -0.01 && s + t <= 1.01;
}

// Edge key -> ascending list of the triangles with a side on it (a triangle
// with two sides on one key stands twice), stored flat with the keys ascending.
struct EdgeMap {
  std::vector<Key> keys;
  std::vector<std::size_t> offsets;  // keys.size() + 1
  std::vector<std::size_t> tris;
  std::vector<std::size_t> side_group;  // 3 per triangle: index into keys

  explicit EdgeMap(const std::vector<Tri>& list) {
    struct Entry {
      Key key;
      std::size_t side;  // triangle * 3 + slot
    };
    std::vector<Entry> e;
    e.reserve(list.size() * 3);
    for (std::size_t i = 0; i < list.size(); ++i) {
      const Tri& t = list[i];
      e.push_back({edge_key(t[0], t[1]), i * 3});
      e.push_back({edge_key(t[1], t[2]), i * 3 + 1});
      e.push_back({edge_key(t[0], t[2]), i * 3 + 2});
    }
    std::sort(e.begin(), e.end(), [](const Entry& x, const Entry& y) {
      return x.key != y.key ? x.key < y.key : x.side < y.side;
    });
    side_group.resize(e.size());
    tris.reserve(e.size());
    for (std::size_t i = 0; i < e.size(); ++i) {
      if (i == 0 || e[i].key != e[i - 1].key) {
        keys.push_back(e[i].key);
        offsets.push_back(i);
      }
      tris.push_back(e[i].side / 3);
      side_group[e[i].side] = keys.size() - 1;
    }
    offsets.push_back(e.size());
  }
  std::size_t size(std::size_t g) const { return offsets[g + 1] - offsets[g]; }
};

struct PairRecord {
  double d2;
  std::size_t ti, tj, oi, oj;
};

}  // namespace

std::vector<Tri> stitch_non_manifold_seams(const std::vector<Point3>& vertices,
                                           const std::vector<Tri>& triangles) {
  std::vector<Tri> work = triangles;
  auto P = [&](std::size_t v) -> const Point3& { return tw::at(vertices, v); };
  auto contains = [&](const Tri& t, std::size_t p) {
    return inside(P(p), P(t[0]), P(t[1]), P(t[2]));
  };

  std::vector<std::size_t> hood;
  std::vector<PairRecord> records;
  for (int pass = 1;; ++pass) {
    const EdgeMap em(work);
    bool any_candidate = false;
    for (std::size_t g = 0; g < em.keys.size() && !any_candidate; ++g) any_candidate = em.size(g) >= 3;
    if (!any_candidate) return work;

    // Ascending triangle index -> vertices to insert, in the order found.
    std::map<std::size_t, std::vector<std::size_t>> insertions;

    auto neighbourhood = [&](std::size_t t) {
      hood.clear();
      for (int k = 0; k < 3; ++k) {
        const std::size_t g = em.side_group[t * 3 + k];
        hood.insert(hood.end(), em.tris.begin() + em.offsets[g], em.tris.begin() + em.offsets[g + 1]);
      }
      std::sort(hood.begin(), hood.end());
      hood.erase(std::unique(hood.begin(), hood.end()), hood.end());
    };
    // The first triangle around `from` (other than `skip` and those having o
    // as a corner) that contains the point of o receives o.
    auto give = [&](std::size_t from, std::size_t skip, std::size_t o) {
      neighbourhood(from);
      for (std::size_t u : hood) {
        if (u == skip) continue;
        const Tri& tu = work[u];
        if (tu[0] == o || tu[1] == o || tu[2] == o) continue;
        if (contains(tu, o)) {
          insertions[u].push_back(o);
          return;
        }
      }
    };

    for (std::size_t g = 0; g < em.keys.size(); ++g) {
      if (em.size(g) != 4) continue;
      const auto [a, b] = em.keys[g];
      std::size_t side_t[4], side_o[4];
      std::size_t n_sides = 0;
      for (std::size_t e = em.offsets[g]; e < em.offsets[g + 1]; ++e) {
        const std::size_t t = em.tris[e];
        for (std::size_t c : work[t]) {
          if (c != a && c != b) {
            side_t[n_sides] = t;
            side_o[n_sides] = c;
            ++n_sides;
            break;
          }
        }
      }
      if (n_sides < 4) continue;

      records.clear();
      for (std::size_t i = 0; i < 4; ++i) {
        for (std::size_t j = i + 1; j < 4; ++j) {
          if (side_o[i] == side_o[j]) continue;
          const Point3 d = sub(P(side_o[i]), P(side_o[j]));
          records.push_back({dot(d, d), side_t[i], side_t[j], side_o[i], side_o[j]});
        }
      }
      if (records.empty()) continue;
      if (records.size() > 1) {
        for (const PairRecord& r : records)
          TW_CHECK(!std::isnan(r.d2), "stitch_non_manifold_seams: NaN distance between opposite vertices");
        std::stable_sort(records.begin(), records.end(),
                         [](const PairRecord& x, const PairRecord& y) { return x.d2 < y.d2; });
      }
      const double ab2 = [&] {
        const Point3 d = sub(P(a), P(b));
        return dot(d, d);
      }();
      for (std::size_t r = 0; r < std::min<std::size_t>(2, records.size()); ++r) {
        const PairRecord rec = records[r];
        if (rec.d2 > ab2) continue;
        give(rec.ti, rec.tj, rec.oj);
        give(rec.tj, rec.ti, rec.oi);
      }
    }
    if (insertions.empty()) return work;

    // A piece with a repeated corner contains no point (its inside test
    // divides by zero), so it is never split again, and it is dropped at the
    // end of the pass without touching which copy of any other triangle
    // survives; it is left out as soon as it is made.
    std::vector<Tri> pieces, next_w, w;
    for (const auto& [u, list] : insertions) {
      w.assign({work[u]});
      for (std::size_t p : list) {
        next_w.clear();
        for (const Tri& piece : w) {
          if (contains(piece, p)) {
            const Tri q[3] = {{piece[0], piece[1], p}, {piece[1], piece[2], p}, {piece[2], piece[0], p}};
            for (const Tri& x : q)
              if (!degenerate(x)) next_w.push_back(x);
          } else {
            next_w.push_back(piece);
          }
        }
        std::swap(w, next_w);
      }
      pieces.insert(pieces.end(), w.begin(), w.end());
    }

    std::vector<Tri> next;
    next.reserve(work.size() + pieces.size());
    auto it = insertions.begin();
    for (std::size_t i = 0; i < work.size(); ++i) {
      if (it != insertions.end() && it->first == i) {
        ++it;
        continue;
      }
      next.push_back(work[i]);
    }
    next.insert(next.end(), pieces.begin(), pieces.end());
    dedup_unordered_triangles(next);
    std::erase_if(next, degenerate);
    work = std::move(next);
    if (pass == 3) return work;
  }
}

}  // namespace tarnwick::utils
