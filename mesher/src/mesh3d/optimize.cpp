#include "mesh3d/optimize.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "base/fail.hpp"
#include "base/nan.hpp"
#include "mesh3d/split.hpp"

namespace tarnwick::mesh3d {

namespace {

constexpr double kSplitFactor = 1.4;
constexpr std::size_t kMaxCollapseIterations = 30;
constexpr std::size_t kMaxSwapIterations = 5;
constexpr std::size_t kSmoothSweeps = 3;
constexpr double kMinQuality = 0.05;
constexpr double kMaxRingStretch = 1.5;
constexpr double kSwapGain = 1.01;

Point3 sub(const Point3& a, const Point3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Point3 cross(const Point3& u, const Point3& v) {
  return {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
}
double dot(const Point3& u, const Point3& v) { return u[0] * v[0] + u[1] * v[1] + u[2] * v[2]; }
double dist(const Point3& a, const Point3& b) {
  const Point3 d = sub(a, b);
  return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
}
Point3 normal(const Point3& p0, const Point3& p1, const Point3& p2) {
  return cross(sub(p1, p0), sub(p2, p0));
}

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
  const Adjacency& adj;
  HashSet<std::size_t> touched;
  HashSet<std::size_t> removed;
  std::vector<std::size_t> ring;   // L without S
  std::vector<std::size_t> shared; // S

  // Merges b into a at the edge midpoint when no remaining triangle around
  // them would fold, become a sliver, or get a side longer than 1.5 times the
  // new target length. All tests come before the first change.
  bool try_collapse(std::size_t a, std::size_t b) {
    if (touched.contains(a) || touched.contains(b)) return false;
    std::vector<Point3>& P = mesh.vertices;
    const double h_new = (mesh.target_h[a] + mesh.target_h[b]) * 0.5;
    const Point3 mid = {(P[a][0] + P[b][0]) * 0.5, (P[a][1] + P[b][1]) * 0.5,
                        (P[a][2] + P[b][2]) * 0.5};
    ring.clear();
    shared.clear();
    auto gather = [&](std::size_t t, bool from_b) {
      if (removed.contains(t)) return;
      // A triangle at both a and b sits in both sets; take it once, from a's.
      if (from_b && adj.vert_tris[a].contains(t)) return;
      const Tri& c = mesh.triangles[t];
      const bool has_a = c[0] == a || c[1] == a || c[2] == a;
      const bool has_b = c[0] == b || c[1] == b || c[2] == b;
      (has_a && has_b ? shared : ring).push_back(t);
    };
    for (std::size_t t : adj.vert_tris[a]) gather(t, false);
    for (std::size_t t : adj.vert_tris[b]) gather(t, true);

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
        if (r[k] != a && dist(mid, P[r[k]]) > kMaxRingStretch * h_new) return false;
    }

    P[a] = mid;
    mesh.target_h[a] = h_new;
    for (std::size_t t : ring)
      for (std::size_t& c : mesh.triangles[t])
        if (c == b) c = a;
    removed.insert(shared.begin(), shared.end());
    touched.insert(a);
    touched.insert(b);
    return true;
  }
};

void collapse_phase(Mesh& mesh, std::size_t num_boundary_vertices, double collapse_ratio) {
  std::vector<Candidate> candidates;
  for (std::size_t k = 0; k < kMaxCollapseIterations && mesh.triangles.size() >= 4; ++k) {
    const Adjacency adj = build_adjacency(mesh.vertices.size(), mesh.triangles);
    const HashSet<std::size_t> open = find_boundary_verts(adj);
    auto locked = [&](std::size_t v) { return v < num_boundary_vertices || open.contains(v); };

    candidates.clear();
    for (const auto& [key, tris] : adj.edge_tris) {
      const auto [a, b] = key;
      if (locked(a) || locked(b)) continue;
      const double length = dist(mesh.vertices[a], mesh.vertices[b]);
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
    CollapseIteration it{mesh, adj, {}, {}, {}, {}};
    std::size_t accepted = 0;
    for (const Candidate& c : candidates) {
      if (accepted >= budget) break;
      if (it.try_collapse(c.a, c.b)) ++accepted;
    }
    if (accepted == 0) return;

    std::size_t out = 0;
    for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
      const Tri& c = mesh.triangles[t];
      if (it.removed.contains(t) || c[0] == c[1] || c[1] == c[2] || c[0] == c[2]) continue;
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

bool try_swap(Mesh& mesh, const Adjacency& adj, const HashSet<std::size_t>& open,
              std::size_t a, std::size_t b, const std::vector<std::size_t>& tris) {
  if (tris.size() != 2) return false;
  const std::size_t t1 = tris[0], t2 = tris[1];
  const Tri& x = mesh.triangles[t1];
  const Tri& y = mesh.triangles[t2];
  const std::size_t c = third_corner(x, a, b), d = third_corner(y, a, b);
  if (c == SIZE_MAX || d == SIZE_MAX || c == d) return false;
  if (open.contains(c) && open.contains(d)) return false;
  if (adj.edge_tris.contains(edge_key(c, d))) return false;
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
  std::vector<EdgeKey> keys;
  for (std::size_t k = 0; k < kMaxSwapIterations; ++k) {
    const Adjacency adj = build_adjacency(mesh.vertices.size(), mesh.triangles);
    const HashSet<std::size_t> open = find_boundary_verts(adj);
    keys.clear();
    for (const auto& [key, tris] : adj.edge_tris) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    bool swapped = false;
    for (const EdgeKey& key : keys)
      if (try_swap(mesh, adj, open, key.first, key.second, adj.edge_tris.at(key))) {
        swapped = true;
        break;
      }
    if (!swapped) return;
  }
}

// ---- smoothing -----------------------------------------------------------

void smooth_phase(Mesh& mesh, std::size_t num_boundary_vertices) {
  const std::size_t nv = mesh.vertices.size();
  const Adjacency adj = build_adjacency(nv, mesh.triangles);
  const HashSet<std::size_t> open = find_boundary_verts(adj);
  // Neighbour rings as sorted, duplicate-free rows: the mean is summed in
  // ascending neighbour index, so smoothed positions are the same on every run.
  std::vector<std::vector<std::size_t>> ring(nv);
  for (const Tri& t : mesh.triangles) {
    ring[t[0]].insert(ring[t[0]].end(), {t[1], t[2]});
    ring[t[1]].insert(ring[t[1]].end(), {t[0], t[2]});
    ring[t[2]].insert(ring[t[2]].end(), {t[0], t[1]});
  }
  for (auto& r : ring) {
    std::sort(r.begin(), r.end());
    r.erase(std::unique(r.begin(), r.end()), r.end());
  }
  // Incident triangles per vertex, in a fixed order (the outcome does not
  // depend on it: every one of them must keep its facing).
  std::vector<std::vector<std::size_t>> incident(nv);
  for (std::size_t v = 0; v < nv; ++v) {
    incident[v].assign(adj.vert_tris[v].begin(), adj.vert_tris[v].end());
    std::sort(incident[v].begin(), incident[v].end());
  }

  std::vector<Point3>& P = mesh.vertices;
  for (std::size_t sweep = 0; sweep < kSmoothSweeps; ++sweep) {
    for (std::size_t v = 0; v < nv; ++v) {
      if (v < num_boundary_vertices || open.contains(v) || ring[v].empty()) continue;
      Point3 sum = {0.0, 0.0, 0.0};
      for (std::size_t u : ring[v])
        for (std::size_t k = 0; k < 3; ++k) sum[k] += P[u][k];
      const double n = static_cast<double>(ring[v].size());
      const Point3 centre = {sum[0] / n, sum[1] / n, sum[2] / n};
      bool keeps_facing = true;
      for (std::size_t t : incident[v]) {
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
