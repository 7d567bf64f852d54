/*
 * Finds and repairs open and over-shared edges in indexed triangle lists. Every routine starts
 * from count_edges, a sorted list of distinct edge keys with how many triangle sides carry each,
 * and compares triangles as sorted corner triples so winding and corner order are ignored.
 * fill_boundary_holes follows the open sides around each hole and fans triangles across it.
 * close_open_edges adds triangles over pairs of open edges that meet at a shared neighbour.
 * cleanup_non_manifold, in up to five passes, drops repeats and the smallest-area extra triangles
 * on edges with more than two sides, refills holes each pass, then finishes with close_open_edges.
 */
#include "utils/topology.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <utility>

#include "base/fail.hpp"
#include "base/hash.hpp"
#include "utils/dedup.hpp"

namespace tarnwick::utils {
namespace {

using Key = EdgeKey;

// Three compare-swaps sort the corners ascending. For example, (7,5,2) becomes (5,7,2), then
// (5,2,7), then (2,5,7), so any ordering of one corner set gives the same set key.
inline Tri sorted_triple(const Tri& t) {
  Tri s = t;
  if (s[0] > s[1]) std::swap(s[0], s[1]);
  if (s[1] > s[2]) std::swap(s[1], s[2]);
  if (s[0] > s[1]) std::swap(s[0], s[1]);
  return s;
}

using TripleSet = HashSet<Tri>;

// Every distinct edge key of a triangle list with the number of sides that
// carry it, keys ascending. Built by sorting, so look-ups are binary searches
// and walks over the keys have one fixed order.
struct EdgeCounts {
  std::vector<Key> keys;
  std::vector<std::size_t> counts;

  // Binary search works because keys is sorted and unique; a key carried by no side counts as 0.
  std::size_t count(const Key& k) const {
    auto it = std::lower_bound(keys.begin(), keys.end(), k);
    if (it == keys.end() || *it != k) return 0;
    return counts[static_cast<std::size_t>(it - keys.begin())];
  }
};

// Each triangle adds three side keys. After sorting, equal keys are adjacent, so each run gives
// one key and its count. Two triangles sharing an edge give that key a count of 2, and an empty
// list gives no keys.
EdgeCounts count_edges(const std::vector<Tri>& tris) {
  std::vector<Key> all;
  all.reserve(tris.size() * 3);
  for (const Tri& t : tris) {
    all.push_back(edge_key(t[0], t[1]));
    all.push_back(edge_key(t[1], t[2]));
    all.push_back(edge_key(t[2], t[0]));
  }
  std::sort(all.begin(), all.end());
  EdgeCounts ec;
  for (std::size_t i = 0; i < all.size();) {
    std::size_t j = i + 1;
    while (j < all.size() && all[j] == all[i]) ++j;
    ec.keys.push_back(all[i]);
    ec.counts.push_back(j - i);
    i = j;
  }
  return ec;
}

// Lists of vertices keyed by a vertex, stored flat: `owners` ascending and
// unique, the list of owners[i] in items[offsets[i] .. offsets[i + 1]).
struct VertexLists {
  std::vector<std::size_t> owners;
  std::vector<std::size_t> offsets;
  std::vector<std::size_t> items;

  // Builds from (owner, item) pairs; each owner's items keep the pair order.
  static VertexLists from_pairs(std::vector<std::pair<std::size_t, std::size_t>> pairs) {
    // A stable sort is needed so that items with the same owner keep the order the pairs came in.
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    VertexLists vl;
    vl.items.reserve(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (i == 0 || pairs[i].first != pairs[i - 1].first) {
        vl.owners.push_back(pairs[i].first);
        vl.offsets.push_back(i);
      }
      vl.items.push_back(pairs[i].second);
    }
    // This closing offset lets offsets[i + 1] bound the last owner's list. With no pairs, offsets
    // is just {0}.
    vl.offsets.push_back(pairs.size());
    return vl;
  }

  // Slot of `v` in owners, or owners.size() when v owns no list.
  std::size_t slot(std::size_t v) const {
    auto it = std::lower_bound(owners.begin(), owners.end(), v);
    if (it == owners.end() || *it != v) return owners.size();
    return static_cast<std::size_t>(it - owners.begin());
  }
};

// Four times the squared area: the squared length of (B - A) x (C - A); zero
// when a corner index lies past the vertex list.
double area_key(const std::vector<Point3>& v, const Tri& t) {
  const std::size_t n = v.size();
  if (t[0] >= n || t[1] >= n || t[2] >= n) return 0.0;
  const Point3& a = v[t[0]];
  const Point3& b = v[t[1]];
  const Point3& c = v[t[2]];
  const double ux = b[0] - a[0], uy = b[1] - a[1], uz = b[2] - a[2];
  const double wx = c[0] - a[0], wy = c[1] - a[1], wz = c[2] - a[2];
  const double nx = uy * wz - uz * wy;
  const double ny = uz * wx - ux * wz;
  const double nz = ux * wy - uy * wx;
  return (nx * nx + ny * ny) + nz * nz;
}

}  // namespace

// Only keys carried by exactly one side count as boundary. A key with three sides is neither
// boundary nor excluded from n_edges, which counts every distinct key.
BoundaryCensus boundary_census(const std::vector<Tri>& triangles) {
  const EdgeCounts ec = count_edges(triangles);
  BoundaryCensus out;
  out.n_edges = ec.keys.size();
  for (std::size_t i = 0; i < ec.keys.size(); ++i) {
    if (ec.counts[i] != 1) continue;
    ++out.n_boundary_edges;
    out.boundary_vertices.push_back(ec.keys[i].first);
    out.boundary_vertices.push_back(ec.keys[i].second);
  }
  std::sort(out.boundary_vertices.begin(), out.boundary_vertices.end());
  out.boundary_vertices.erase(
      std::unique(out.boundary_vertices.begin(), out.boundary_vertices.end()),
      out.boundary_vertices.end());
  return out;
}

std::vector<Tri> fill_boundary_holes(const std::vector<Point3>& /*vertices*/,
                                     const std::vector<Tri>& triangles) {
  std::vector<Tri> result = triangles;
  const EdgeCounts ec = count_edges(triangles);
  // With no open key there is nothing to fill, so the input comes back unchanged.
  if (std::find(ec.counts.begin(), ec.counts.end(), std::size_t{1}) == ec.counts.end())
    return result;

  // Successors run against the winding: an open side a->b makes a a successor of b.
  std::vector<std::pair<std::size_t, std::size_t>> succ_pairs;
  for (const Tri& t : triangles) {
    for (int k = 0; k < 3; ++k) {
      const std::size_t a = t[k], b = t[(k + 1) % 3];
      // For example, if triangle (1,2,3) has side 1->2 open, the pair (2,1) is recorded. A walk
      // then steps 2->1, the reverse of the carrying side, so fan triangles use the open side in
      // the opposite direction.
      if (ec.count(edge_key(a, b)) == 1) succ_pairs.emplace_back(b, a);
    }
  }
  const VertexLists succ = VertexLists::from_pairs(std::move(succ_pairs));

  // Every open key is carried by exactly one side, so every directed pair
  // occurs once in the successor lists. A pair is taken only as the first
  // unused entry of its list, hence the used pairs of a vertex are always a
  // prefix of its list and a cursor per vertex records them.
  std::vector<std::size_t> cursor(succ.owners.size(), 0);
  auto list_size = [&](std::size_t slot) { return succ.offsets[slot + 1] - succ.offsets[slot]; };
  auto entry = [&](std::size_t slot, std::size_t i) { return succ.items[succ.offsets[slot] + i]; };

  TripleSet existing;
  existing.reserve(triangles.size() * 2);
  for (const Tri& t : triangles) existing.insert(sorted_triple(t));

  std::vector<std::size_t> walk;
  // Each owner is a possible walk start. Starts are taken in ascending vertex order and each list
  // in pair order, which fixes which loop a shared vertex joins.
  for (std::size_t s_slot = 0; s_slot < succ.owners.size(); ++s_slot) {
    const std::size_t s = succ.owners[s_slot];
    while (cursor[s_slot] < list_size(s_slot)) {
      const std::size_t n = entry(s_slot, cursor[s_slot]);
      ++cursor[s_slot];
      walk.assign({s, n});
      std::size_t cur = n;
      for (;;) {
        const std::size_t cs = succ.slot(cur);
        // The walk ends at a vertex with no unused successor, which leaves an open chain or a dead
        // end, or when the next step would return to s.
        if (cs == succ.owners.size() || cursor[cs] == list_size(cs)) break;
        const std::size_t c = entry(cs, cursor[cs]);
        if (c == s) break;  // the closing pair stays unused
        ++cursor[cs];
        walk.push_back(c);
        cur = c;
      }
      // The walk is fanned from its start. For example, walk [0,4,5,6] gives (0,4,5) and (0,5,6).
      // Walks of fewer than three vertices add nothing.
      for (std::size_t i = 1; i + 1 < walk.size(); ++i) {
        const Tri f{walk[0], walk[i], walk[i + 1]};
        // A fan triangle whose corner set already exists, in the input or from an earlier fan, is
        // skipped.
        if (existing.insert(sorted_triple(f)).second) result.push_back(f);
      }
    }
  }
  return result;
}

std::vector<Tri> close_open_edges(const std::vector<Point3>& vertices,
                                  const std::vector<Tri>& triangles) {
  std::vector<Tri> result = triangles;
  // pass starts at 1, so the check below allows at most 10 passes.
  for (int pass = 1;; ++pass) {
    const EdgeCounts ec = count_edges(result);
    std::vector<Key> open;
    for (std::size_t i = 0; i < ec.keys.size(); ++i)
      if (ec.counts[i] == 1) open.push_back(ec.keys[i]);
    if (open.empty()) break;

    std::vector<std::pair<std::size_t, std::size_t>> adj_pairs;
    adj_pairs.reserve(open.size() * 2);
    for (const Key& k : open) {
      adj_pairs.emplace_back(k.first, k.second);
      adj_pairs.emplace_back(k.second, k.first);
    }
    VertexLists adj = VertexLists::from_pairs(std::move(adj_pairs));
    // Neighbour sets: each list ascending and without repeats.
    {
      // The rebuilt lists must be ascending and unique because std::set_intersection needs sorted
      // ranges.
      std::vector<std::size_t> items, offsets{0};
      items.reserve(adj.items.size());
      for (std::size_t s = 0; s < adj.owners.size(); ++s) {
        const std::size_t lo = items.size();
        items.insert(items.end(), adj.items.begin() + adj.offsets[s],
                     adj.items.begin() + adj.offsets[s + 1]);
        std::sort(items.begin() + lo, items.end());
        items.erase(std::unique(items.begin() + lo, items.end()), items.end());
        offsets.push_back(items.size());
      }
      adj.items = std::move(items);
      adj.offsets = std::move(offsets);
    }

    TripleSet existing;
    existing.reserve(result.size() * 2);
    for (const Tri& t : result) existing.insert(sorted_triple(t));

    bool appended = false;
    std::vector<std::size_t> cands;
    for (const Key& k : open) {
      const std::size_t a = k.first, b = k.second;
      // Both slots exist because a and b are endpoints of an open key and so own adjacency lists.
      const std::size_t sa = adj.slot(a), sb = adj.slot(b);
      cands.clear();
      std::set_intersection(adj.items.begin() + adj.offsets[sa], adj.items.begin() + adj.offsets[sa + 1],
                            adj.items.begin() + adj.offsets[sb], adj.items.begin() + adj.offsets[sb + 1],
                            std::back_inserter(cands));
      // A candidate must be a third vertex, joined to both a and b by open edges.
      std::erase_if(cands, [&](std::size_t c) { return c == a || c == b; });
      if (cands.empty()) continue;

      const Point3& pa = tw::at(vertices, a);
      const Point3& pb = tw::at(vertices, b);
      const double mx = (pa[0] + pb[0]) * 0.5;
      const double my = (pa[1] + pb[1]) * 0.5;
      const double mz = (pa[2] + pb[2]) * 0.5;
      // The candidate closest to AB's midpoint wins. Since cands is ascending and the test is
      // strict, ties go to the lower index. If every distance is NaN, cands[0] stays.
      std::size_t best = cands[0];
      double best_d = DBL_MAX;
      for (std::size_t c : cands) {
        const Point3& pc = tw::at(vertices, c);
        const double dy = pc[1] - my, dx = pc[0] - mx, dz = pc[2] - mz;
        double d = dy * dy + dx * dx;
        d = d + dz * dz;
        if (d < best_d) {
          best_d = d;
          best = c;
        }
      }
      const Tri t{a, b, best};
      const Tri key = sorted_triple(t);
      if (existing.count(key)) continue;
      // ec holds the counts from the start of the pass. A new side that already carries two or
      // more triangles would exceed two, so that triangle is skipped.
      if (ec.count(edge_key(a, best)) > 1 || ec.count(edge_key(b, best)) > 1) continue;
      existing.insert(key);
      result.push_back(t);
      appended = true;
    }
    // Passes stop once one adds nothing, or after ten passes.
    if (!appended || pass >= 10) break;
  }
  dedup_unordered_triangles(result);
  return result;
}

// Passes repeat while they still remove something; at most five run before close_open_edges.
std::vector<Tri> cleanup_non_manifold(const std::vector<Point3>& vertices,
                                      const std::vector<Tri>& triangles) {
  std::vector<Tri> result = triangles;
  struct Side {
    Key key;
    std::size_t pos;
  };
  std::vector<Side> sides;
  std::vector<std::pair<double, std::size_t>> ranked;
  std::vector<std::size_t> removal;
  for (int pass = 0; pass < 5; ++pass) {
    const std::size_t before = result.size();
    dedup_unordered_triangles(result);
    // Repeats are detected only through the size change, and that change alone is enough to force
    // another pass.
    const bool removed_repeats = result.size() != before;

    sides.clear();
    sides.reserve(result.size() * 3);
    for (std::size_t p = 0; p < result.size(); ++p) {
      const Tri& t = result[p];
      sides.push_back({edge_key(t[0], t[1]), p});
      sides.push_back({edge_key(t[1], t[2]), p});
      sides.push_back({edge_key(t[0], t[2]), p});
    }
    // Sorting by key then position groups each edge's sides, and within a group puts them in list
    // order.
    std::sort(sides.begin(), sides.end(), [](const Side& x, const Side& y) {
      return x.key != y.key ? x.key < y.key : x.pos < y.pos;
    });

    removal.clear();
    for (std::size_t i = 0; i < sides.size();) {
      std::size_t j = i + 1;
      while (j < sides.size() && sides[j].key == sides[i].key) ++j;
      // Only the two largest-area triangles on the edge are kept. For example, areas 9, 4, 4, 1 at
      // positions 7, 2, 5, 3 rank as (9,7), (4,2), (4,5), (1,3), so positions 5 and 3 are removed;
      // equal areas keep the earlier position.
      if (j - i > 2) {
        ranked.clear();
        for (std::size_t e = i; e < j; ++e) {
          // Larger area first; a NaN key ranks below every number so the
          // order stays a strict weak order.
          const double ak = area_key(vertices, result[sides[e].pos]);
          ranked.emplace_back(std::isnan(ak) ? -1.0 : ak, sides[e].pos);
        }
        std::sort(ranked.begin(), ranked.end(), [](const auto& x, const auto& y) {
          return x.first != y.first ? x.first > y.first : x.second < y.second;
        });
        for (std::size_t e = 2; e < ranked.size(); ++e) removal.push_back(ranked[e].second);
      }
      i = j;
    }
    // One triangle can lose on several edges, so positions are de-duplicated before the
    // cursor-based compaction below.
    std::sort(removal.begin(), removal.end());
    removal.erase(std::unique(removal.begin(), removal.end()), removal.end());
    // The loop ends when a pass finds neither extra triangles nor repeats.
    if (removal.empty() && !removed_repeats) break;

    if (!removal.empty()) {
      // Removal is sorted, so one cursor r skips removed positions while the kept triangles move
      // down in their original order.
      std::size_t out = 0, r = 0;
      for (std::size_t p = 0; p < result.size(); ++p) {
        if (r < removal.size() && removal[r] == p) {
          ++r;
          continue;
        }
        result[out++] = result[p];
      }
      result.resize(out);
    }
    // Removing triangles opens edges, so holes are refilled in every pass that changed something.
    // The next pass checks whether the fill created new over-shared edges.
    result = fill_boundary_holes(vertices, result);
  }
  // Edges still open after the passes get one last chance to close through shared open neighbours.
  return close_open_edges(vertices, result);
}

}  // namespace tarnwick::utils
