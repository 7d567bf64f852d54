#include "mesh3d/optimize.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>

#include "base/fail.hpp"
#include "base/nan.hpp"
#include "base/vec3.hpp"
#include "mesh3d/eigen3.hpp"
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
// The most a collapse may turn a triangle that stays: 60 degrees.
constexpr double kCosMaxTurn = 0.5;
// Rounding room for a fold test: two faces of a box meet at a cosine of
// about zero, either side of it.
constexpr double kFoldSlack = 1e-9;

Point3 unit_normal(const Point3& p0, const Point3& p1, const Point3& p2) {
  Point3 n = normal(p0, p1, p2);
  const double len = std::sqrt(dot(n, n));
  for (double& x : n) x /= len;  // no area: NaN, which every fold test passes over
  return n;
}

// Whether a change that leaves the sharpest fold among some sides at
// `after` (the smallest cosine between the normals of a side's two
// triangles) keeps the surface from folding: no side may turn more than 90
// degrees, unless the same sides already turned as far (`before`). A NaN
// passes.
bool folds_no_further(double before, double after) {
  return !(after < nan::min_pass(before, 0.0) - kFoldSlack);
}

// The other triangle on the edge (x, y), when exactly two lie on it.
std::size_t other_on_edge(const FlatAdjacency& adj, std::size_t x, std::size_t y, std::size_t t) {
  const std::size_t e = adj.find(edge_key(x, y));
  if (e == SIZE_MAX) return SIZE_MAX;
  const std::span<const std::size_t> tris = adj.tris_on(e);
  if (tris.size() != 2) return SIZE_MAX;
  return tris[0] == t ? tris[1] : tris[1] == t ? tris[0] : SIZE_MAX;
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

  // A side at the centre c of a fan of triangles: the far end, whether the
  // triangle runs c -> other along it, and the triangle's place in the fan.
  struct SideAt {
    std::size_t other;
    bool outgoing;
    std::size_t in_fan;
  };
  std::vector<SideAt> sides_at;
  std::vector<std::pair<Tri, Point3>> fan;  // corners and unit normal

  // The smallest cosine between the normals of two triangles of the fan that
  // share a side at c (+inf when none do). Two triangles on the same three
  // corners are left out: they are what is left of a closed tetrahedron,
  // which the next collapse takes away.
  double sharpest_fold_at(std::size_t c) {
    sides_at.clear();
    for (std::size_t i = 0; i < fan.size(); ++i) {
      const Tri& t = fan[i].first;
      for (std::size_t k = 0; k < 3; ++k)
        if (t[k] == c) {
          sides_at.push_back({t[(k + 1) % 3], true, i});
          sides_at.push_back({t[(k + 2) % 3], false, i});
        }
    }
    std::sort(sides_at.begin(), sides_at.end(), [](const SideAt& x, const SideAt& y) {
      return x.other < y.other || (x.other == y.other && x.outgoing < y.outgoing);
    });
    auto sorted = [](Tri t) {
      std::sort(t.begin(), t.end());
      return t;
    };
    double sharpest = INFINITY;
    for (std::size_t i = 0; i + 1 < sides_at.size(); ++i) {
      const SideAt& x = sides_at[i];
      const SideAt& y = sides_at[i + 1];
      if (x.other != y.other || x.outgoing == y.outgoing) continue;
      if (sorted(fan[x.in_fan].first) == sorted(fan[y.in_fan].first)) continue;
      sharpest = nan::min_pass(sharpest, dot(fan[x.in_fan].second, fan[y.in_fan].second));
    }
    return sharpest;
  }

  // The live triangle across the side x -> y that has neither a nor b as a
  // corner, or SIZE_MAX. It is looked for among the triangles of both ends:
  // an end no collapse of this iteration has touched still lists all its
  // triangles; when both have been touched it may go unfound.
  std::size_t neighbour_across(std::size_t x, std::size_t y, std::size_t a, std::size_t b) const {
    for (std::size_t end : {x, y})
      for (std::size_t t : adj.tris_at(end)) {
        if (removed[t]) continue;
        const Tri& c = mesh.triangles[t];
        bool runs_y_x = false, has_a_or_b = false;
        for (std::size_t k = 0; k < 3; ++k) {
          runs_y_x = runs_y_x || (c[k] == y && c[(k + 1) % 3] == x);
          has_a_or_b = has_a_or_b || c[k] == a || c[k] == b;
        }
        if (runs_y_x && !has_a_or_b) return t;
      }
    return SIZE_MAX;
  }

  // Each triangle may turn only a little, yet two of them can still end up
  // folded onto each other: two that become neighbours where the triangles on
  // the edge go, two at a whose shared side now ends at a, or a moved one and
  // its neighbour beyond the ring. So after the merge no side at a, and no
  // side of a ring triangle away from a and b, may have its two triangles
  // turned more than 90 degrees against each other, unless the same sides
  // were already folded as sharply before (a thin wedge, a cone's tip): such
  // a crease may stay, but grow no sharper.
  bool keeps_folds(std::size_t a, std::size_t b, const Point3& mid) {
    const std::vector<Point3>& P = mesh.vertices;
    // Across the sides of the ring triangles away from a and b: the sharpest
    // fold with the merge done, or as it was.
    auto sharpest_beyond = [&](bool merged) {
      double fold = INFINITY;
      for (std::size_t t : ring) {
        const Tri& c = mesh.triangles[t];
        for (std::size_t k = 0; k < 3; ++k) {
          const std::size_t x = c[k], y = c[(k + 1) % 3];
          if (x == a || x == b || y == a || y == b) continue;
          const std::size_t o = neighbour_across(x, y, a, b);
          if (o == SIZE_MAX) continue;
          const Tri& d = mesh.triangles[o];
          Point3 q[3];
          for (std::size_t j = 0; j < 3; ++j) q[j] = merged && (c[j] == a || c[j] == b) ? mid : P[c[j]];
          fold = nan::min_pass(fold, dot(unit_normal(q[0], q[1], q[2]), unit_normal(P[d[0]], P[d[1]], P[d[2]])));
        }
      }
      return fold;
    };
    fan.clear();
    for (std::size_t t : ring) {
      Tri c = mesh.triangles[t];
      Point3 q[3];
      for (std::size_t j = 0; j < 3; ++j) {
        if (c[j] == b) c[j] = a;
        q[j] = c[j] == a ? mid : P[c[j]];
      }
      fan.push_back({c, unit_normal(q[0], q[1], q[2])});
    }
    const double after = nan::min_pass(sharpest_fold_at(a), sharpest_beyond(true));
    // The sides as they were only matter when the merge folds one.
    if (!(after < -kFoldSlack)) return true;
    fan.clear();
    for (const std::vector<std::size_t>* list : {&ring, &shared})
      for (std::size_t t : *list) {
        const Tri& c = mesh.triangles[t];
        fan.push_back({c, unit_normal(P[c[0]], P[c[1]], P[c[2]])});
      }
    const double before = nan::min_pass(nan::min_pass(sharpest_fold_at(a), sharpest_fold_at(b)), sharpest_beyond(false));
    return folds_no_further(before, after);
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
      const Point3 n_after = normal(after[0], after[1], after[2]);
      const double d = dot(normal(before[0], before[1], before[2]), n_after);
      if (d <= 0.0) return false;
      // The shape above puts a's position in b's place, which for a triangle
      // of b can already face the other way (on a narrow cone b's ring
      // reaches round past a): both shapes then agree and the fold goes
      // through. So the triangle as it stands is compared too, and it may
      // turn by at most 60 degrees, as in the decimation.
      const Tri& c = mesh.triangles[t];
      const Point3 n_now = normal(P[c[0]], P[c[1]], P[c[2]]);
      const double turn = dot(n_now, n_after);
      // The two lengths apart: their squares' product overflows on large coordinates.
      const double lengths = std::sqrt(dot(n_now, n_now)) * std::sqrt(dot(n_after, n_after));
      if (turn <= 0.0 || turn < kCosMaxTurn * lengths) return false;
      if (tri_quality_at(after[0], after[1], after[2]) < kMinQuality) return false;
      for (std::size_t k = 0; k < 3; ++k)
        if (r[k] != a && distance(mid, P[r[k]]) > kMaxRingStretch * h_new) return false;
    }

    if (!keeps_folds(a, b, mid)) return false;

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
                         std::vector<char>(mesh.triangles.size(), 0), {}, {}, {}, {}, {}, {}, {}};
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

bool has_directed_side(const Tri& t, std::size_t p, std::size_t q) {
  return (t[0] == p && t[1] == q) || (t[1] == p && t[2] == q) || (t[2] == p && t[0] == q);
}

// A swap replaces the quad's ridge by its other diagonal. It keeps the
// surface when both new triangles face within 30 degrees of the quad's own
// normal (the sum of the old triangles' area vectors, so that a sliver among
// them, whose normal says little, weighs little) and within 30 degrees of
// each other. A quad that is not convex would put one new triangle over the
// other, facing the wrong way; a quad folded over a crease (a box edge) or
// bent hard would be cut across, its new triangles bent against each other.
constexpr double kCosSwapTurn = 0.8660254037844387;  // cos 30 degrees

bool keeps_surface(const std::vector<Point3>& P, const Tri& x, const Tri& y, const Tri& x2, const Tri& y2) {
  auto unit = [](Point3 n, Point3& out) {
    const double len = std::sqrt(dot(n, n));
    if (!(len > 0.0)) return false;
    out = {n[0] / len, n[1] / len, n[2] / len};
    return true;
  };
  const Point3 nx = normal(P[x[0]], P[x[1]], P[x[2]]), ny = normal(P[y[0]], P[y[1]], P[y[2]]);
  Point3 quad, m1, m2;
  if (!unit({nx[0] + ny[0], nx[1] + ny[1], nx[2] + ny[2]}, quad)) return false;
  if (!unit(normal(P[x2[0]], P[x2[1]], P[x2[2]]), m1) || !unit(normal(P[y2[0]], P[y2[1]], P[y2[2]]), m2))
    return false;
  return dot(m1, quad) >= kCosSwapTurn && dot(m2, quad) >= kCosSwapTurn && dot(m1, m2) >= kCosSwapTurn;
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
  // The replacements (a, c, d) and (b, d, c) are wound like their neighbours
  // only when x runs from b to a and y from a to b; the other way round they
  // would turn inside out, however their normals happen to point on a
  // folded quad.
  if (!has_directed_side(x, b, a) || !has_directed_side(y, a, b)) return false;
  const std::vector<Point3>& P = mesh.vertices;
  const double q_old = nan::min_pass(tri_quality(P, x), tri_quality(P, y));
  const Tri x2 = {a, c, d}, y2 = {b, d, c};
  if (!(dot(normal(P[x[0]], P[x[1]], P[x[2]]), normal(P[a], P[c], P[d])) > 0.0)) return false;
  if (!(dot(normal(P[y[0]], P[y[1]], P[y[2]]), normal(P[b], P[d], P[c])) > 0.0)) return false;
  if (!keeps_surface(P, x, y, x2, y2)) return false;
  {
    // The new triangles must not fold over the quad's neighbours either:
    // across each side of the quad, the triangle that held it before and the
    // one that holds it after.
    const Point3 ux = unit_normal(P[x[0]], P[x[1]], P[x[2]]), uy = unit_normal(P[y[0]], P[y[1]], P[y[2]]);
    const Point3 ux2 = unit_normal(P[a], P[c], P[d]), uy2 = unit_normal(P[b], P[d], P[c]);
    struct QuadSide {
      std::size_t p, q, old_tri;
      const Point3 &was, &now;
    };
    const QuadSide sides[4] = {{a, c, t1, ux, ux2}, {c, b, t1, ux, uy2}, {b, d, t2, uy, uy2}, {d, a, t2, uy, ux2}};
    double before = dot(ux, uy), after = INFINITY;
    for (const QuadSide& side : sides) {
      const std::size_t o = other_on_edge(adj, side.p, side.q, side.old_tri);
      if (o == SIZE_MAX || o == t1 || o == t2) continue;
      const Tri& z = mesh.triangles[o];
      const Point3 uz = unit_normal(P[z[0]], P[z[1]], P[z[2]]);
      before = nan::min_pass(before, dot(side.was, uz));
      after = nan::min_pass(after, dot(side.now, uz));
    }
    if (!folds_no_further(before, after)) return false;
  }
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

// Below this share of the largest eigenvalue of a vertex's normal tensor, a
// direction counts as flat: about the spread of two equal fans of normals
// meeting at 35 degrees. Smooth surfaces sampled as coarsely as an
// icosphere of 162 vertices stay well under it; the faces of a box corner
// or edge are far above.
constexpr double kFlatShare = 0.1;
// A neighbour lies on a vertex's crease when its direction is within 20
// degrees of the crease line.
constexpr double kCosCreaseNeighbour = 0.9396926207859084;

// Solves the n x n system m * x = r (n <= 5) by Gaussian elimination with
// partial pivoting; false when a pivot is not clearly away from zero
// (relative to the matrix's largest entry) or not a number.
template <std::size_t N>
bool solve_small(std::array<std::array<double, N>, N> m, std::array<double, N> r, std::size_t n,
                 std::array<double, N>& x) {
  double scale = 0.0;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      const double a = std::fabs(m[i][j]);
      if (!(a <= scale)) scale = a;  // a NaN entry makes the scale NaN
    }
  if (!(scale > 0.0)) return false;
  for (std::size_t col = 0; col < n; ++col) {
    std::size_t pivot = col;
    for (std::size_t i = col + 1; i < n; ++i)
      if (std::fabs(m[i][col]) > std::fabs(m[pivot][col])) pivot = i;
    if (!(std::fabs(m[pivot][col]) > 1e-12 * scale)) return false;
    std::swap(m[pivot], m[col]);
    std::swap(r[pivot], r[col]);
    for (std::size_t i = col + 1; i < n; ++i) {
      const double f = m[i][col] / m[col][col];
      for (std::size_t j = col; j < n; ++j) m[i][j] -= f * m[col][j];
      r[i] -= f * r[col];
    }
  }
  for (std::size_t i = n; i-- > 0;) {
    double acc = r[i];
    for (std::size_t j = i + 1; j < n; ++j) acc -= m[i][j] * x[j];
    x[i] = acc / m[i][i];
  }
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(x[i])) return false;
  return true;
}

// The height above v's tangent plane (normal n, in-plane axes t1, t2) at
// the in-plane offset (x, y), from the surface through v and its neighbours
// fitted by least squares as z = a x^2 + b xy + c y^2 + d x + e y (without
// the linear terms when fewer than five neighbours). Zero when no fit holds.
double fitted_height(const std::vector<Point3>& P, std::size_t v, std::span<const std::size_t> ring,
                     const Point3& n, const Point3& t1, const Point3& t2, double x, double y) {
  const std::size_t terms = ring.size() >= 5 ? 5 : ring.size() >= 3 ? 3 : 0;
  if (terms == 0) return 0.0;
  // Lengths are measured in a unit of the ring's size: the normal equations
  // mix the first to fourth powers of a length, and their singularity test
  // compares those entries, so in the caller's unit the same ring would fit
  // at one scale and not at another. The unit is a power of two, so taking
  // it rounds nothing.
  double reach = 0.0;
  for (std::size_t q : ring)
    for (std::size_t k = 0; k < 3; ++k) reach = nan::max_pass(reach, std::fabs(P[q][k] - P[v][k]));
  int unit = 0;
  if (reach > 0.0 && std::isfinite(reach)) std::frexp(reach, &unit);
  std::array<std::array<double, 5>, 5> m{};
  std::array<double, 5> r{}, coef{};
  for (std::size_t q : ring) {
    const Point3 e = vec3::sub(P[q], P[v]);
    const double u = std::ldexp(dot(e, t1), -unit), w = std::ldexp(dot(e, t2), -unit);
    const double z = std::ldexp(dot(e, n), -unit);
    const std::array<double, 5> basis = {u * u, u * w, w * w, u, w};
    for (std::size_t i = 0; i < terms; ++i) {
      for (std::size_t j = 0; j < terms; ++j) m[i][j] += basis[i] * basis[j];
      r[i] += basis[i] * z;
    }
  }
  if (!solve_small<5>(m, r, terms, coef)) return 0.0;
  const double xu = std::ldexp(x, -unit), yu = std::ldexp(y, -unit);
  const std::array<double, 5> at = {xu * xu, xu * yu, yu * yu, xu, yu};
  double z = 0.0;
  for (std::size_t i = 0; i < terms; ++i) z += coef[i] * at[i];
  z = std::ldexp(z, unit);
  // A fit that bends further than the move is long is not trusted.
  return std::fabs(z) <= std::sqrt(x * x + y * y) ? z : 0.0;
}

// Restricts the move d of vertex v to the surface around it, judged by the
// tensor of its triangles' unit normals weighted by their angle at v: on a
// smooth patch (one dominant normal) the move keeps to the tangent plane and
// is then carried back onto the surface fitted through v's neighbours (a
// move in the plane alone would lift the vertex off a curved surface, and
// many such moves add up); on a crease (two dominant normals) it keeps to the
// crease line; at a corner, or with no usable normal, the vertex stays.
// Returns false when it stays.
bool keep_to_surface(const Mesh& mesh, std::span<const std::size_t> tris_at_v, std::span<const std::size_t> ring,
                     std::size_t v, Point3& d) {
  const std::vector<Point3>& P = mesh.vertices;
  std::array<std::array<double, 3>, 3> tensor{};
  double total = 0.0;
  for (std::size_t t : tris_at_v) {
    const Tri& c = mesh.triangles[t];
    const Point3 n = normal(P[c[0]], P[c[1]], P[c[2]]);
    const double len = std::sqrt(dot(n, n));
    if (!(len > 0.0)) continue;
    const Point3 u = {n[0] / len, n[1] / len, n[2] / len};
    for (std::size_t k = 0; k < 3; ++k) {
      if (c[k] != v) continue;
      const Point3 e1 = vec3::sub(P[c[(k + 1) % 3]], P[v]), e2 = vec3::sub(P[c[(k + 2) % 3]], P[v]);
      const Point3 x = vec3::cross(e1, e2);
      const double w = std::atan2(std::sqrt(dot(x, x)), dot(e1, e2));
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) tensor[i][j] += w * u[i] * u[j];
      total += w;
    }
  }
  if (!(total > 0.0)) return false;
  const Eigen3 e = symmetric_eigen(tensor);
  if (!(e.values[0] > 0.0)) return false;
  if (e.values[1] <= kFlatShare * e.values[0]) {
    const Point3& n = e.vectors[0];
    const Point3& t1 = e.vectors[1];
    const Point3& t2 = e.vectors[2];
    const double x = dot(d, t1), y = dot(d, t2);
    const double z = fitted_height(P, v, ring, n, t1, t2, x, y);
    for (int k = 0; k < 3; ++k) d[k] = x * t1[k] + y * t2[k] + z * n[k];
    return true;
  }
  if (e.values[2] <= kFlatShare * e.values[0]) {
    // Along a crease the neighbours off the crease pull the vertex along it
    // for no good reason (the faces on either side are sampled as they
    // are); only the nearest neighbour ahead and behind along the crease
    // count, and the vertex moves to their mean, kept to the line.
    const Point3& line = e.vectors[2];
    double ahead = 0.0, behind = 0.0;
    bool have_ahead = false, have_behind = false;
    for (std::size_t q : ring) {
      const Point3 r = vec3::sub(P[q], P[v]);
      const double along = dot(r, line);
      if (!(along * along >= kCosCreaseNeighbour * kCosCreaseNeighbour * dot(r, r))) continue;
      if (along > 0.0 && (!have_ahead || along < ahead)) {
        ahead = along;
        have_ahead = true;
      } else if (along < 0.0 && (!have_behind || along > behind)) {
        behind = along;
        have_behind = true;
      }
    }
    if (!have_ahead || !have_behind) return false;
    const double along = (ahead + behind) * 0.5;
    for (int k = 0; k < 3; ++k) d[k] = along * line[k];
    return true;
  }
  return false;
}

// Sine of the smallest angle of a triangle: twice its area over the product
// of its two longer sides (the smallest angle is at most 60 degrees, where
// the sine still grows with the angle). 0 for a triangle with a vanishing side.
double smallest_angle_sine(const Point3& a, const Point3& b, const Point3& c) {
  double l[3] = {distance(b, c), distance(c, a), distance(a, b)};
  std::sort(l, l + 3, [](double x, double y) { return nan::less_total(x, y); });
  const Point3 n = normal(a, b, c);
  const double twice_area = std::sqrt(dot(n, n));
  if (!(l[1] > 0.0)) return 0.0;
  return twice_area / (l[1] * l[2]);
}

// Moving v turns its triangles against each other and against their
// neighbours beyond v's ring; near a crease a move that keeps every
// triangle facing its way can still lay one over the face across the crease.
// `now` is scratch space for the unit normals of v's triangles after the
// move. The sides as they were are only looked at when the move folds one.
bool smoothing_keeps_folds(const Mesh& mesh, const FlatAdjacency& adj, std::size_t v, const Point3& target,
                           std::vector<Point3>& now) {
  const std::vector<Point3>& P = mesh.vertices;
  const std::span<const std::size_t> fan = adj.tris_at(v);
  auto normal_of = [&](std::size_t t, bool moved) {
    const Tri& c = mesh.triangles[t];
    Point3 q[3];
    for (std::size_t k = 0; k < 3; ++k) q[k] = moved && c[k] == v ? target : P[c[k]];
    return unit_normal(q[0], q[1], q[2]);
  };
  now.clear();
  for (std::size_t t : fan) now.push_back(normal_of(t, true));
  // Over the sides of v's triangles: the sharpest fold with v moved, or as it was.
  auto sharpest = [&](bool moved) {
    double fold = INFINITY;
    for (std::size_t i = 0; i < fan.size(); ++i) {
      const Tri& c = mesh.triangles[fan[i]];
      const Point3 ni = moved ? now[i] : normal_of(fan[i], false);
      for (std::size_t k = 0; k < 3; ++k) {
        const std::size_t o = other_on_edge(adj, c[k], c[(k + 1) % 3], fan[i]);
        if (o == SIZE_MAX) continue;
        const auto at_v = std::lower_bound(fan.begin(), fan.end(), o);
        if (at_v != fan.end() && *at_v == o) {  // a side at v: both triangles move
          const std::size_t j = static_cast<std::size_t>(at_v - fan.begin());
          if (j < i) continue;  // taken from the other side
          fold = nan::min_pass(fold, dot(ni, moved ? now[j] : normal_of(o, false)));
        } else {
          fold = nan::min_pass(fold, dot(ni, normal_of(o, false)));
        }
      }
    }
    return fold;
  };
  const double after = sharpest(true);
  return !(after < -kFoldSlack) || folds_no_further(sharpest(false), after);
}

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

  // Plain neighbour averaging pulls every vertex of a curved surface inwards
  // (a sphere shrinks by a fair share of its volume per pass), so the move
  // towards the neighbours' mean is kept to the surface first.
  std::vector<Point3>& P = mesh.vertices;
  std::vector<Point3> now;
  for (std::size_t sweep = 0; sweep < kSmoothSweeps; ++sweep) {
    for (std::size_t v = 0; v < nv; ++v) {
      const std::size_t r0 = ring_start[v], r1 = ring_start[v + 1];
      if (v < num_boundary_vertices || open[v] || r0 == r1) continue;
      Point3 sum = {0.0, 0.0, 0.0};
      for (std::size_t i = r0; i < r1; ++i)
        for (std::size_t k = 0; k < 3; ++k) sum[k] += P[ring[i]][k];
      const double n = static_cast<double>(r1 - r0);
      Point3 d = {sum[0] / n - P[v][0], sum[1] / n - P[v][1], sum[2] / n - P[v][2]};
      if (!keep_to_surface(mesh, adj.tris_at(v), {ring.data() + r0, r1 - r0}, v, d)) continue;
      const Point3 target = {P[v][0] + d[0], P[v][1] + d[1], P[v][2] + d[2]};
      // The move must keep every triangle at v facing its way and must not
      // sharpen the smallest angle among them: the mean of the neighbours is
      // only a guess at a better place, and on a mesh that is already good
      // (or along a feature) it can be a worse one.
      bool keeps_facing = true;
      double sine_before = 1.0, sine_after = 1.0;
      for (std::size_t t : adj.tris_at(v)) {
        const Tri& c = mesh.triangles[t];
        Point3 before[3], after[3];
        for (std::size_t k = 0; k < 3; ++k) {
          before[k] = P[c[k]];
          after[k] = c[k] == v ? target : P[c[k]];
        }
        if (dot(normal(before[0], before[1], before[2]), normal(after[0], after[1], after[2])) <= 0.0) {
          keeps_facing = false;
          break;
        }
        sine_before = nan::min_keep(sine_before, smallest_angle_sine(before[0], before[1], before[2]));
        sine_after = nan::min_keep(sine_after, smallest_angle_sine(after[0], after[1], after[2]));
      }
      if (keeps_facing && sine_after >= sine_before && smoothing_keeps_folds(mesh, adj, v, target, now))
        P[v] = target;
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
