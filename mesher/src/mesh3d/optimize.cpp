#include "mesh3d/optimize.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>

#include "base/fail.hpp"
#include "base/nan.hpp"
#include "base/vec3.hpp"
#include "mesh3d/split.hpp"

namespace tarnwick::mesh3d {

using vec3::distance;
using vec3::dot;
using vec3::normal;

namespace {

constexpr double kSplitFactor = 1.4;
constexpr std::size_t kMaxCollapseIterations = 30;
constexpr std::size_t kMaxSwapIterations = 5;
constexpr std::size_t kSmoothSweeps = 3;
constexpr double kMinQuality = 0.05;
constexpr double kMaxRingStretch = 1.5;
constexpr double kSwapGain = 1.01;

struct Mesh {
  std::vector<Point3> vertices;
  std::vector<Tri> triangles;
  std::vector<double> target_h;
};

struct Candidate {
  double length;
  std::size_t a, b;
};

// ---- collapse ------------------------------------------------------------

struct CollapseIteration {
  Mesh& mesh;
  const FlatAdjacency& adj;
  std::vector<char> touched;         // per vertex
  std::vector<char> removed;         // per triangle of the list the iteration began with
  std::vector<std::size_t> ring;     // L without S
  std::vector<std::size_t> shared;   // S

  // The link condition: a vertex joined to both a and b must be the third
  // corner of a triangle on the edge itself. Otherwise the merge would lay two
  // sides a-u on top of each other and the surface would no longer be a
  // manifold (on a closed surface: doubled sides around a pinched neck).
  // Untouched a and b still have every live triangle at them in their own
  // adjacency lists, so the corners read here are the current ones.
  std::vector<std::size_t> near_a, near_b, across;
  bool link_holds(std::size_t a, std::size_t b, std::size_t ring_from_a) {
    near_a.clear();
    near_b.clear();
    across.clear();
    auto corners_into = [&](std::vector<std::size_t>& out, std::size_t t) {
      for (std::size_t c : mesh.triangles[t])
        if (c != a && c != b) out.push_back(c);
    };
    for (std::size_t i = 0; i < ring.size(); ++i) corners_into(i < ring_from_a ? near_a : near_b, ring[i]);
    for (std::size_t t : shared) corners_into(across, t);
    std::sort(near_a.begin(), near_a.end());
    std::sort(across.begin(), across.end());
    for (std::size_t u : near_b)
      if (std::binary_search(near_a.begin(), near_a.end(), u) &&
          !std::binary_search(across.begin(), across.end(), u))
        return false;
    return true;
  }

  // Merges b into a at the edge midpoint when no remaining triangle around
  // them would fold, become a sliver, or get a side longer than 1.5 times the
  // new target length. All tests come before the first change.
  bool try_collapse(std::size_t a, std::size_t b) {
    if (touched[a] || touched[b]) return false;
    std::vector<Point3>& P = mesh.vertices;
    const double h_new = (mesh.target_h[a] + mesh.target_h[b]) * 0.5;
    const Point3 mid = {(P[a][0] + P[b][0]) * 0.5, (P[a][1] + P[b][1]) * 0.5,
                        (P[a][2] + P[b][2]) * 0.5};
    ring.clear();
    shared.clear();
    const std::span<const std::size_t> at_a = adj.tris_at(a);
    auto gather = [&](std::size_t t, bool from_b) {
      if (removed[t]) return;
      // A triangle at both a and b sits in both lists; take it once, from a's.
      if (from_b && std::binary_search(at_a.begin(), at_a.end(), t)) return;
      const Tri& c = mesh.triangles[t];
      const bool has_a = c[0] == a || c[1] == a || c[2] == a;
      const bool has_b = c[0] == b || c[1] == b || c[2] == b;
      (has_a && has_b ? shared : ring).push_back(t);
    };
    for (std::size_t t : at_a) gather(t, false);
    const std::size_t ring_from_a = ring.size();
    for (std::size_t t : adj.tris_at(b)) gather(t, true);
    if (!link_holds(a, b, ring_from_a)) return false;

    for (std::size_t t : ring) {
      Tri r = mesh.triangles[t];
      for (std::size_t& c : r)
        if (c == b) c = a;
      if (r[0] == r[1] || r[1] == r[2] || r[0] == r[2]) return false;
      Point3 before[3], after[3];
      for (std::size_t k = 0; k < 3; ++k) {
        before[k] = P[r[k]];
        after[k] = r[k] == a ? mid : P[r[k]];
      }
      const double d = dot(normal(before[0], before[1], before[2]), normal(after[0], after[1], after[2]));
      if (d <= 0.0) return false;
      if (tri_quality_at(after[0], after[1], after[2]) < kMinQuality) return false;
      for (std::size_t k = 0; k < 3; ++k)
        if (r[k] != a && distance(mid, P[r[k]]) > kMaxRingStretch * h_new) return false;
    }

    P[a] = mid;
    mesh.target_h[a] = h_new;
    for (std::size_t t : ring)
      for (std::size_t& c : mesh.triangles[t])
        if (c == b) c = a;
    for (std::size_t t : shared) removed[t] = 1;
    touched[a] = touched[b] = 1;
    return true;
  }
};

void collapse_phase(Mesh& mesh, std::size_t num_boundary_vertices, double collapse_ratio) {
  std::vector<Candidate> candidates;
  FlatAdjacency adj;
  for (std::size_t k = 0; k < kMaxCollapseIterations && mesh.triangles.size() >= 4; ++k) {
    rebuild_flat_adjacency(adj, mesh.vertices.size(), mesh.triangles);
    const std::vector<char> open = adj.open_vertices(mesh.vertices.size());
    auto locked = [&](std::size_t v) { return v < num_boundary_vertices || open[v] != 0; };

    candidates.clear();
    for (const auto& [a, b] : adj.keys) {
      if (locked(a) || locked(b)) continue;
      const double length = distance(mesh.vertices[a], mesh.vertices[b]);
      const double limit = ((mesh.target_h[a] + mesh.target_h[b]) * 0.5) * collapse_ratio;
      if (!(length > limit)) candidates.push_back({length, a, b});
    }
    if (candidates.empty()) return;
    // Shortest first; equal lengths by (a, b). NaN lengths go last, by (a, b),
    // so the comparison stays a strict weak order.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& x, const Candidate& y) {
      const std::uint64_t kx = nan::total_key_eq(x.length), ky = nan::total_key_eq(y.length);
      if (kx != ky) return kx < ky;
      if (x.a != y.a) return x.a < y.a;
      return x.b < y.b;
    });

    const std::size_t budget = std::max<std::size_t>(mesh.triangles.size() / 2, 100);
    CollapseIteration it{mesh, adj, std::vector<char>(mesh.vertices.size(), 0),
                         std::vector<char>(mesh.triangles.size(), 0), {}, {}, {}, {}, {}};
    std::size_t accepted = 0;
    for (const Candidate& c : candidates) {
      if (accepted >= budget) break;
      if (it.try_collapse(c.a, c.b)) ++accepted;
    }
    if (accepted == 0) return;

    std::size_t out = 0;
    for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
      const Tri& c = mesh.triangles[t];
      if (it.removed[t] || c[0] == c[1] || c[1] == c[2] || c[0] == c[2]) continue;
      mesh.triangles[out++] = c;
    }
    mesh.triangles.resize(out);
  }
}

// Drops vertices no triangle uses, keeping the order of the rest. Returns
// false (and changes nothing) when no triangle is left.
bool compact_vertices(Mesh& mesh) {
  if (mesh.triangles.empty()) return false;
  constexpr std::size_t kUnused = SIZE_MAX;
  std::vector<std::size_t> new_index(mesh.vertices.size(), kUnused);
  for (const Tri& t : mesh.triangles)
    for (std::size_t c : t) new_index[c] = 0;
  std::vector<Point3> vertices;
  std::vector<double> target_h;
  for (std::size_t v = 0; v < new_index.size(); ++v) {
    if (new_index[v] == kUnused) continue;
    new_index[v] = vertices.size();
    vertices.push_back(mesh.vertices[v]);
    target_h.push_back(mesh.target_h[v]);
  }
  for (Tri& t : mesh.triangles)
    for (std::size_t& c : t) c = new_index[c];
  mesh.vertices = std::move(vertices);
  mesh.target_h = std::move(target_h);
  return true;
}

// ---- swap ----------------------------------------------------------------

std::size_t third_corner(const Tri& t, std::size_t a, std::size_t b) {
  for (std::size_t c : t)
    if (c != a && c != b) return c;
  return SIZE_MAX;
}

bool try_swap(Mesh& mesh, const FlatAdjacency& adj, const std::vector<char>& open, std::size_t e) {
  const auto [a, b] = adj.keys[e];
  const std::span<const std::size_t> tris = adj.tris_on(e);
  if (tris.size() != 2) return false;
  const std::size_t t1 = tris[0], t2 = tris[1];
  const Tri& x = mesh.triangles[t1];
  const Tri& y = mesh.triangles[t2];
  const std::size_t c = third_corner(x, a, b), d = third_corner(y, a, b);
  if (c == SIZE_MAX || d == SIZE_MAX || c == d) return false;
  if (open[c] && open[d]) return false;
  if (adj.find(edge_key(c, d)) != SIZE_MAX) return false;
  const std::vector<Point3>& P = mesh.vertices;
  const double q_old = nan::min_pass(tri_quality(P, x), tri_quality(P, y));
  const Tri x2 = {a, c, d}, y2 = {b, d, c};
  if (!(dot(normal(P[x[0]], P[x[1]], P[x[2]]), normal(P[a], P[c], P[d])) > 0.0)) return false;
  if (!(dot(normal(P[y[0]], P[y[1]], P[y[2]]), normal(P[b], P[d], P[c])) > 0.0)) return false;
  const double q_new = nan::min_pass(tri_quality(P, x2), tri_quality(P, y2));
  if (!(q_new > kSwapGain * q_old)) return false;
  mesh.triangles[t1] = x2;
  mesh.triangles[t2] = y2;
  return true;
}

void swap_phase(Mesh& mesh) {
  FlatAdjacency adj;
  // The last swap: the edge (a, b) it removed, the diagonal (c, d) it laid in
  // and the two triangles it rewrote in place.
  bool resume = false;
  EdgeKey removed{}, added{};
  std::size_t t1 = 0, t2 = 0;
  for (std::size_t k = 0; k < kMaxSwapIterations; ++k) {
    // Keys come sorted ascending, so they are tried by a, then b.
    rebuild_flat_adjacency(adj, mesh.vertices.size(), mesh.triangles, false);
    const std::vector<char> open = adj.open_vertices(mesh.vertices.size());
    // Every edge before the last swapped one refused. Such an edge refuses
    // again unless the swap changed what its test reads: one of its
    // triangles, or whether its own diagonal exists. (Between distinct ends a
    // swap keeps every other edge's side count, so no vertex opens or closes.)
    auto may_differ = [&](std::size_t e) {
      const std::span<const std::size_t> tris = adj.tris_on(e);
      if (tris.size() != 2) return false;
      if (tris[0] == t1 || tris[0] == t2 || tris[1] == t1 || tris[1] == t2) return true;
      const auto [a, b] = adj.keys[e];
      const std::size_t c = third_corner(mesh.triangles[tris[0]], a, b);
      const std::size_t d = third_corner(mesh.triangles[tris[1]], a, b);
      if (c == SIZE_MAX || d == SIZE_MAX || c == d) return false;
      const EdgeKey diagonal = edge_key(c, d);
      return diagonal == removed || diagonal == added;
    };
    bool swapped = false;
    std::size_t e = 0;
    for (; e < adj.keys.size(); ++e) {
      if (resume && adj.keys[e] < removed && !may_differ(e)) continue;
      if (try_swap(mesh, adj, open, e)) {
        swapped = true;
        break;
      }
    }
    if (!swapped) return;
    const std::span<const std::size_t> tris = adj.tris_on(e);
    t1 = tris[0];
    t2 = tris[1];
    removed = adj.keys[e];
    added = edge_key(mesh.triangles[t1][1], mesh.triangles[t1][2]);
    resume = removed.first != removed.second;
  }
}

// ---- smoothing -----------------------------------------------------------

void smooth_phase(Mesh& mesh, std::size_t num_boundary_vertices) {
  const std::size_t nv = mesh.vertices.size();
  const FlatAdjacency adj = build_flat_adjacency(nv, mesh.triangles);
  const std::vector<char> open = adj.open_vertices(nv);
  // Neighbour rings as sorted, duplicate-free rows: the mean is summed in
  // ascending neighbour index, so smoothed positions are the same on every run.
  std::vector<std::size_t> ring_start(nv + 1, 0);
  std::vector<std::size_t> ring;
  for (std::size_t v = 0; v < nv; ++v) {
    const std::size_t begin = ring.size();
    for (std::size_t t : adj.tris_at(v)) {
      const Tri& c = mesh.triangles[t];
      // The other two corners of each corner equal to v (a repeated corner
      // can make v its own neighbour).
      for (std::size_t k = 0; k < 3; ++k)
        if (c[k] == v) {
          ring.push_back(c[(k + 1) % 3]);
          ring.push_back(c[(k + 2) % 3]);
        }
    }
    std::sort(ring.begin() + begin, ring.end());
    ring.erase(std::unique(ring.begin() + begin, ring.end()), ring.end());
    ring_start[v + 1] = ring.size();
  }

  std::vector<Point3>& P = mesh.vertices;
  for (std::size_t sweep = 0; sweep < kSmoothSweeps; ++sweep) {
    for (std::size_t v = 0; v < nv; ++v) {
      const std::size_t r0 = ring_start[v], r1 = ring_start[v + 1];
      if (v < num_boundary_vertices || open[v] || r0 == r1) continue;
      Point3 sum = {0.0, 0.0, 0.0};
      for (std::size_t i = r0; i < r1; ++i)
        for (std::size_t k = 0; k < 3; ++k) sum[k] += P[ring[i]][k];
      const double n = static_cast<double>(r1 - r0);
      const Point3 centre = {sum[0] / n, sum[1] / n, sum[2] / n};
      bool keeps_facing = true;
      for (std::size_t t : adj.tris_at(v)) {
        const Tri& c = mesh.triangles[t];
        Point3 before[3], after[3];
        for (std::size_t k = 0; k < 3; ++k) {
          before[k] = P[c[k]];
          after[k] = c[k] == v ? centre : P[c[k]];
        }
        if (dot(normal(before[0], before[1], before[2]), normal(after[0], after[1], after[2])) <= 0.0) {
          keeps_facing = false;
          break;
        }
      }
      if (keeps_facing) P[v] = centre;
    }
  }
}

}  // namespace

std::pair<std::vector<Point3>, std::vector<Tri>> optimize_mesh_3d(const Mesh3DOptInput& input) {
  Mesh mesh{input.vertices, input.triangles, input.target_h};
  auto result = [&] { return std::pair{std::move(mesh.vertices), std::move(mesh.triangles)}; };
  if (mesh.triangles.size() < 4 || input.passes == 0) return result();
  TW_CHECK(mesh.target_h.size() == mesh.vertices.size(), "target_h must hold one length per vertex");

  for (std::size_t pass = 0; pass < input.passes && mesh.triangles.size() >= 4; ++pass) {
    split_long_edges_3d(mesh.vertices, mesh.triangles, mesh.target_h, input.num_boundary_vertices,
                        kSplitFactor);
    collapse_phase(mesh, input.num_boundary_vertices, input.collapse_ratio);
    if (!compact_vertices(mesh)) return result();
    if (mesh.triangles.size() < 4) return result();
    swap_phase(mesh);
    smooth_phase(mesh, input.num_boundary_vertices);
  }
  return result();
}

}  // namespace tarnwick::mesh3d
