#include "mesh3d/split.hpp"

#include <algorithm>
#include <cmath>
#include <span>

#include "base/fail.hpp"
#include "base/vec3.hpp"
#include "mesh3d/adjacency.hpp"

namespace tarnwick::mesh3d {

using vec3::distance;
using vec3::dot;
using vec3::normal;

namespace {

constexpr std::size_t kMaxSplits = 20;
constexpr double kMinChildQuality = 0.05;

struct Candidate {
  double length;
  std::size_t a, b;
  std::size_t edge;  // index in the adjacency
};

bool has_directed_side(const Tri& t, std::size_t p, std::size_t q) {
  return (t[0] == p && t[1] == q) || (t[1] == p && t[2] == q) || (t[2] == p && t[0] == q);
}

// Splits (a, b) when every triangle on it (one or two) gives two children
// that face the parent's way and are not slivers; all tests come before the
// first change, so a refusal leaves the lists as they were. `on_edge` lists
// the triangles with a side (a, b), ascending, as the current adjacency has them.
bool try_split(std::vector<Point3>& vertices, std::vector<Tri>& triangles,
               std::vector<double>& target_h, std::size_t a, std::size_t b,
               std::span<const std::size_t> on_edge) {
  std::size_t incident[2];
  std::size_t count = 0;
  for (std::size_t t : on_edge) {
    if (count > 0 && incident[count - 1] == t) continue;
    if (count == 2) return false;
    incident[count++] = t;
  }
  if (count == 0) return false;

  const std::size_t m = vertices.size();
  const Point3 pa = vertices[a], pb = vertices[b];
  const Point3 mid = {(pa[0] + pb[0]) * 0.5, (pa[1] + pb[1]) * 0.5, (pa[2] + pb[2]) * 0.5};
  Tri children[4];
  for (std::size_t i = 0; i < count; ++i) {
    const Tri& t = triangles[incident[i]];
    const bool forward = has_directed_side(t, a, b);
    const std::size_t p = forward ? a : b, q = forward ? b : a;
    std::size_t c = t[2];
    for (std::size_t k = 0; k < 3; ++k)
      if (t[k] != a && t[k] != b) {
        c = t[k];
        break;
      }
    const Point3& pp = vertices[p];
    const Point3& pq = vertices[q];
    const Point3& pc = vertices[c];
    const Point3 n0 = normal(pp, pq, pc);
    const Point3 n1 = normal(pp, mid, pc);
    const Point3 n2 = normal(mid, pq, pc);
    if (dot(n0, n1) <= 0.0 || dot(n0, n2) <= 0.0) return false;
    if (tri_quality_at(pp, mid, pc) < kMinChildQuality) return false;
    if (tri_quality_at(mid, pq, pc) < kMinChildQuality) return false;
    children[2 * i] = {p, m, c};
    children[2 * i + 1] = {m, q, c};
  }

  vertices.push_back(mid);
  target_h.push_back((target_h[a] + target_h[b]) * 0.5);
  // Highest slot first, so filling a slot from the end never moves the other
  // incident triangle.
  for (std::size_t i = count; i-- > 0;) {
    const std::size_t slot = incident[i];
    if (slot != triangles.size() - 1) triangles[slot] = triangles.back();
    triangles.pop_back();
  }
  triangles.insert(triangles.end(), children, children + 2 * count);
  return true;
}

}  // namespace

void split_long_edges_3d(std::vector<Point3>& vertices, std::vector<Tri>& triangles,
                         std::vector<double>& target_h, std::size_t num_boundary_vertices,
                         double factor) {
  TW_CHECK(target_h.size() == vertices.size(), "target_h must hold one length per vertex");
  // Longest first, equal lengths by (a, b). Lengths here are never NaN
  // (they passed a > test) and the keys are distinct, so this is a strict
  // total order.
  auto after = [](const Candidate& x, const Candidate& y) {
    if (x.length != y.length) return x.length < y.length;
    if (x.a != y.a) return x.a > y.a;
    return x.b > y.b;
  };
  auto is_candidate = [&](std::size_t a, std::size_t b, double& length) {
    length = distance(vertices[a], vertices[b]);
    const double limit = ((target_h[a] + target_h[b]) * 0.5) * factor;
    return length > limit;
  };

  // One adjacency build for the whole call. A split only rewrites the slots
  // of the triangles on its edge, the slots it refills them from and the
  // slots it appends; call every corner of such a slot (before or after)
  // dirty. An edge with a clean end has only untouched triangles, with their
  // old indices, and a clean vertex keeps its open flag, so the first build
  // still describes every such edge. Positions never change here, so a
  // candidate between clean ends keeps its length, and one that refused to
  // split refuses again. Edges at dirty vertices are worked out afresh from
  // the triangles around them before each split.
  const std::size_t nv0 = vertices.size();
  FlatAdjacency adj;
  rebuild_flat_adjacency(adj, nv0, triangles, false);
  const std::vector<char> open0 = adj.open_vertices(nv0);
  std::vector<Candidate> heap;
  for (std::size_t e = 0; e < adj.keys.size(); ++e) {
    const auto [a, b] = adj.keys[e];
    if (a < num_boundary_vertices || open0[a] || b < num_boundary_vertices || open0[b]) continue;
    double length;
    if (is_candidate(a, b, length)) heap.push_back({length, a, b, e});
  }
  if (heap.empty()) return;
  // The vertex lists too, now that something may split: the same triangles
  // give the same edge numbering.
  rebuild_flat_adjacency(adj, nv0, triangles);
  std::make_heap(heap.begin(), heap.end(), after);
  auto heap_end = heap.end();

  std::vector<char> dirty(nv0, 0), changed(triangles.size(), 0);
  std::vector<std::size_t> dirty_list, changed_list;
  std::vector<std::size_t> near;                                  // live triangles at dirty vertices
  std::vector<std::pair<EdgeKey, std::size_t>> sides;             // their sides at dirty vertices
  std::vector<std::size_t> local_start, local_tris;              // per local edge: its triangles
  std::vector<char> open_now;
  std::vector<Candidate> local;                                   // .edge indexes local_start

  for (std::size_t k = 0; k < kMaxSplits; ++k) {
    // Edges at dirty vertices, from the current triangles.
    local.clear();
    local_start.clear();
    local_tris.clear();
    if (!dirty_list.empty()) {
      near.clear();
      for (std::size_t v : dirty_list) {
        if (v >= nv0) continue;
        for (std::size_t t : adj.tris_at(v))
          if (!changed[t]) near.push_back(t);
      }
      for (std::size_t t : changed_list)
        if (t < triangles.size()) near.push_back(t);
      std::sort(near.begin(), near.end());
      near.erase(std::unique(near.begin(), near.end()), near.end());
      sides.clear();
      for (std::size_t t : near)
        for (std::size_t j = 0; j < 3; ++j) {
          const EdgeKey key = edge_key(triangles[t][j], triangles[t][(j + 1) % 3]);
          if (dirty[key.first] || dirty[key.second]) sides.push_back({key, t});
        }
      std::stable_sort(sides.begin(), sides.end(),
                       [](const auto& x, const auto& y) { return x.first < y.first; });
      for (std::size_t v : dirty_list) open_now[v] = 0;
      for (std::size_t i = 0; i < sides.size(); ++i) {
        if (i == 0 || sides[i].first != sides[i - 1].first) local_start.push_back(i);
        local_tris.push_back(sides[i].second);
      }
      local_start.push_back(sides.size());
      for (std::size_t e = 0; e + 1 < local_start.size(); ++e)
        if (local_start[e + 1] - local_start[e] == 1) {
          const EdgeKey key = sides[local_start[e]].first;
          if (dirty[key.first]) open_now[key.first] = 1;
          if (dirty[key.second]) open_now[key.second] = 1;
        }
      auto locked = [&](std::size_t v) {
        return v < num_boundary_vertices || (dirty[v] ? open_now[v] != 0 : open0[v] != 0);
      };
      for (std::size_t e = 0; e + 1 < local_start.size(); ++e) {
        const auto [a, b] = sides[local_start[e]].first;
        if (locked(a) || locked(b)) continue;
        double length;
        if (is_candidate(a, b, length)) local.push_back({length, a, b, e});
      }
      std::sort(local.begin(), local.end(), [&](const Candidate& x, const Candidate& y) { return after(y, x); });
    }

    // Both lists in the one order, the local one and the clean rest of the
    // first build's; a clean candidate that refuses leaves for good.
    bool split = false;
    std::size_t next_local = 0;
    std::span<const std::size_t> on_edge;
    while (!split) {
      while (heap_end != heap.begin() && (dirty[heap.front().a] || dirty[heap.front().b])) {
        std::pop_heap(heap.begin(), heap_end, after);
        --heap_end;
      }
      const bool have_heap = heap_end != heap.begin();
      const bool have_local = next_local < local.size();
      if (!have_heap && !have_local) break;
      if (have_local && (!have_heap || after(heap.front(), local[next_local]))) {
        const Candidate& c = local[next_local++];
        on_edge = {local_tris.data() + local_start[c.edge], local_start[c.edge + 1] - local_start[c.edge]};
        split = try_split(vertices, triangles, target_h, c.a, c.b, on_edge);
      } else {
        const Candidate c = heap.front();
        on_edge = adj.tris_on(c.edge);
        split = try_split(vertices, triangles, target_h, c.a, c.b, on_edge);
        if (!split) {
          std::pop_heap(heap.begin(), heap_end, after);
          --heap_end;
        }
      }
    }
    if (!split) return;

    // Mark what the split rewrote: the slots of the split triangles (now
    // refilled from the end, or dropped) and the tail from the first slot it
    // vacated on, where its children went.
    std::size_t incident[2];
    std::size_t count = 0;
    for (std::size_t t : on_edge)
      if (count == 0 || incident[count - 1] != t) incident[count++] = t;
    const std::size_t n1 = triangles.size();
    const std::size_t n0 = n1 - count;
    if (changed.size() < n1) changed.resize(n1, 0);
    if (dirty.size() < vertices.size()) {
      dirty.resize(vertices.size(), 0);
      open_now.resize(vertices.size(), 0);
    }
    auto mark = [&](std::size_t t) {
      if (!changed[t]) {
        changed[t] = 1;
        changed_list.push_back(t);
      }
      if (t >= n1) return;
      for (std::size_t c : triangles[t])
        if (!dirty[c]) {
          dirty[c] = 1;
          dirty_list.push_back(c);
        }
    };
    for (std::size_t i = 0; i < count; ++i) mark(incident[i]);
    for (std::size_t t = n0 - count; t < n1; ++t) mark(t);
  }
}

}  // namespace tarnwick::mesh3d
