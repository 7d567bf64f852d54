#include "volume/sliver_removal.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "base/fail.hpp"
#include "volume/optimize.hpp"
#include "volume/predicates3d.hpp"

namespace tarnwick::volume::mesh_improve {

namespace {

using predicates3d::orient_3d;

// Tetrahedra whose smallest dihedral sine is below this (15 degrees) are
// worked on; the margin above the 10 degrees that count as bad leaves room
// for the operations to trade among neighbours.
constexpr double BAD_SINE = 0.25881904510252074;
// Rounds over the worst tetrahedra; each round visits every one once.
constexpr int MAX_ROUNDS = 8;
// The ring of an edge larger than this is not triangulated anew: such
// edges are rare and the tetrahedra around them seldom slivers.
constexpr std::size_t MAX_RING = 7;
// An operation must raise the local smallest sine by at least this much,
// so that every accepted one is real progress and the rounds end.
constexpr double MIN_GAIN = 1e-4;
// A move must gain more: small moves to and fro cost many evaluations and
// buy little.
constexpr double MIN_MOVE_GAIN = 5e-4;

inline bool holds(const Tet& t, std::size_t v) { return t[0] == v || t[1] == v || t[2] == v || t[3] == v; }

struct Plan {
  std::vector<std::size_t> remove;
  std::vector<Tet> add;
  double gain_to = -std::numeric_limits<double>::infinity();  // smallest sine of `add`
  bool edge = false;
};

double dot(const Point3& a, const Point3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// The unit direction of the point nearest the origin in the convex hull of
// `g` (at most four vectors), or nothing when that point is the origin (or
// too near it to give a direction).
std::optional<Point3> ascent_direction(const std::vector<Point3>& g) {
  const std::size_t k = g.size();
  if (k == 0) return std::nullopt;
  std::optional<Point3> best;
  double best_n2 = std::numeric_limits<double>::infinity();
  auto offer = [&](const Point3& c) {
    const double n2 = dot(c, c);
    if (n2 < best_n2) {
      best_n2 = n2;
      best = c;
    }
  };
  for (std::size_t i = 0; i < k; ++i) offer(g[i]);
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = i + 1; j < k; ++j) {
      const Point3 d{g[j][0] - g[i][0], g[j][1] - g[i][1], g[j][2] - g[i][2]};
      const double dd = dot(d, d);
      if (!(dd > 0.0)) continue;
      const double t = -dot(g[i], d) / dd;
      if (t > 0.0 && t < 1.0) offer({g[i][0] + t * d[0], g[i][1] + t * d[1], g[i][2] + t * d[2]});
    }
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = i + 1; j < k; ++j)
      for (std::size_t l = j + 1; l < k; ++l) {
        // The origin projected on the plane of the triangle, when inside it.
        const Point3 e1{g[j][0] - g[i][0], g[j][1] - g[i][1], g[j][2] - g[i][2]};
        const Point3 e2{g[l][0] - g[i][0], g[l][1] - g[i][1], g[l][2] - g[i][2]};
        const double a = dot(e1, e1), b = dot(e1, e2), c = dot(e2, e2);
        const double r1 = -dot(g[i], e1), r2 = -dot(g[i], e2);
        const double det = a * c - b * b;
        if (!(det > 1e-12 * a * c)) continue;
        const double s = (r1 * c - r2 * b) / det, t = (a * r2 - b * r1) / det;
        if (s > 0.0 && t > 0.0 && s + t < 1.0)
          offer({g[i][0] + s * e1[0] + t * e2[0], g[i][1] + s * e1[1] + t * e2[1], g[i][2] + s * e1[2] + t * e2[2]});
      }
  if (!best) return std::nullopt;
  // The nearest point c rises every active sine (g . c >= |c|^2) unless the
  // hull holds the origin, where no candidate passes.
  const Point3 c = *best;
  for (const Point3& x : g)
    if (!(dot(x, c) >= (1.0 - 1e-9) * best_n2)) return std::nullopt;
  const double n = std::sqrt(best_n2);
  if (!(n > 0.0) || !std::isfinite(n)) return std::nullopt;
  return Point3{c[0] / n, c[1] / n, c[2] / n};
}

class Work {
 public:
  Work(std::vector<Point3>& points, std::vector<Tet>& tets, const std::vector<std::uint8_t>& pinned,
       const std::vector<std::uint8_t>& locked)
      : p_(points), pinned_(pinned), locked_(locked) {
    vt_.resize(p_.size());
    touched_.assign(p_.size(), 0);
    tets_.reserve(tets.size() + tets.size() / 4);
    for (Tet t : tets) {
      const double o = orient_3d(p_[t[0]], p_[t[1]], p_[t[2]], p_[t[3]]);
      if (o < 0.0) std::swap(t[2], t[3]);
      push(t);
    }
    // Vertices that may not move: pinned ones, those on a face used by one
    // tetrahedron (the surface of the mesh), those of flat tetrahedra.
    fixed_.assign(p_.size(), 0);
    for (std::size_t v = 0; v < p_.size(); ++v) fixed_[v] = is_pinned(v) ? 1 : 0;
    // Faces as three ascending 32-bit ids (the last entry is the
    // tetrahedron, so that equal faces sort next to each other).
    TW_CHECK(p_.size() <= std::numeric_limits<std::uint32_t>::max(), "sliver removal: too many points");
    std::vector<std::array<std::uint32_t, 4>> faces;
    faces.reserve(4 * tets_.size());
    for (std::size_t i = 0; i < tets_.size(); ++i) {
      const Tet& t = tets_[i];
      if (!(q_[i] > 0.0))
        for (std::size_t v : t) fixed_[v] = 1;
      for (int k = 0; k < 4; ++k) {
        std::array<std::uint32_t, 4> f{static_cast<std::uint32_t>(t[(k + 1) % 4]),
                                       static_cast<std::uint32_t>(t[(k + 2) % 4]),
                                       static_cast<std::uint32_t>(t[(k + 3) % 4]), static_cast<std::uint32_t>(i)};
        std::sort(f.begin(), f.begin() + 3);
        faces.push_back(f);
      }
    }
    std::sort(faces.begin(), faces.end());
    auto same = [](const std::array<std::uint32_t, 4>& x, const std::array<std::uint32_t, 4>& y) {
      return x[0] == y[0] && x[1] == y[1] && x[2] == y[2];
    };
    for (std::size_t i = 0, j = 0; i < faces.size(); i = j) {
      while (j < faces.size() && same(faces[j], faces[i])) ++j;
      if (j - i != 2)
        for (int k = 0; k < 3; ++k) fixed_[faces[i][k]] = 1;
    }
  }

  SliverCounts run() {
    SliverCounts counts;
    for (int round = 0; round < MAX_ROUNDS; ++round) {
      std::vector<std::pair<double, std::size_t>> bad;
      for (std::size_t i = 0; i < tets_.size(); ++i)
        if (!dead_[i] && q_[i] > 0.0 && q_[i] < BAD_SINE) bad.push_back({q_[i], i});
      // Qualities here are finite and positive: a total order.
      std::sort(bad.begin(), bad.end());
      std::size_t changed = 0;
      for (const auto& [q0, t] : bad) {
        if (dead_[t] || !(q_[t] < BAD_SINE)) continue;
        // A tetrahedron that no operation improved is tried again only once
        // something near it has changed.
        if (tried_[t] != 0) {
          bool news = false;
          for (std::size_t v : tets_[t]) news = news || touched_[v] > tried_[t];
          if (!news) continue;
        }
        std::optional<Plan> best;
        auto consider = [&](std::optional<Plan> plan) {
          if (plan && (!best || plan->gain_to > best->gain_to)) best = std::move(plan);
        };
        const Tet tv = tets_[t];
        static constexpr int EDGES[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
        for (const auto& e : EDGES) consider(edge_removal(tv[e[0]], tv[e[1]]));
        for (int k = 0; k < 4; ++k) consider(face_removal(t, k));
        ++clock_;
        if (best) {
          commit(*best);
          ++(best->edge ? counts.edge_removals : counts.face_removals);
          ++changed;
          continue;
        }
        bool moved = false;
        for (std::size_t v : tv)
          if (smooth(v)) {
            ++counts.vertices_moved;
            moved = true;
          }
        if (moved) ++changed;
        else tried_[t] = clock_;
      }
      if (changed == 0) break;
    }
    return counts;
  }

  std::vector<Tet> take_tets() {
    std::vector<Tet> out;
    out.reserve(tets_.size());
    for (std::size_t i = 0; i < tets_.size(); ++i)
      if (!dead_[i]) out.push_back(tets_[i]);
    return out;
  }

 private:
  bool is_pinned(std::size_t v) const { return v >= pinned_.size() || pinned_[v] != 0; }
  bool is_locked(std::size_t v) const { return v >= locked_.size() || locked_[v] != 0; }

  double quality(const Tet& t) const {
    return optimize::min_dihedral_sine(p_[t[0]], p_[t[1]], p_[t[2]], p_[t[3]]);
  }

  void push(const Tet& t) {
    const std::size_t i = tets_.size();
    TW_CHECK(i < std::numeric_limits<std::uint32_t>::max(), "sliver removal: too many tetrahedra");
    tets_.push_back(t);
    dead_.push_back(0);
    tried_.push_back(0);
    q_.push_back(quality(t));
    for (std::size_t v : t) {
      vt_[tw::checked_index(v, vt_.size(), "sliver removal: vertex id")].push_back(static_cast<std::uint32_t>(i));
      touched_[v] = clock_;
    }
  }

  // The live tetrahedra at v (stale entries are dropped on the way).
  const std::vector<std::uint32_t>& around(std::size_t v) {
    auto& list = vt_[v];
    std::erase_if(list, [&](std::uint32_t t) { return dead_[t] != 0; });
    return list;
  }

  bool face_protected(std::size_t x, std::size_t y, std::size_t z) const {
    return is_locked(x) && is_locked(y) && is_locked(z);
  }

  // Replaces the tetrahedra around the inner edge (a, b) by the best
  // triangulation of its ring.
  std::optional<Plan> edge_removal(std::size_t a, std::size_t b) {
    std::vector<std::size_t> ring_tets;
    for (std::uint32_t t : around(a))
      if (holds(tets_[t], b)) ring_tets.push_back(t);
    const std::size_t n = ring_tets.size();
    if (n < 3 || n > MAX_RING) return std::nullopt;
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    double old_min = std::numeric_limits<double>::infinity();
    for (std::size_t t : ring_tets) {
      if (!(q_[t] > 0.0)) return std::nullopt;
      old_min = std::min(old_min, q_[t]);
      std::size_t o[2], k = 0;
      for (std::size_t v : tets_[t])
        if (v != a && v != b) o[k++] = v;
      pairs.push_back({o[0], o[1]});
    }
    // The ring must be one closed cycle: every face (a, b, r) shared by two
    // of the tetrahedra, so that the edge lies inside the mesh.
    std::vector<std::size_t> ring = {pairs[0].first, pairs[0].second};
    std::vector<std::uint8_t> used(n, 0);
    used[0] = 1;
    while (ring.size() < n) {
      const std::size_t last = ring.back();
      std::size_t found = n, next = 0;
      for (std::size_t i = 0; i < n; ++i) {
        if (used[i]) continue;
        if (pairs[i].first == last || pairs[i].second == last) {
          if (found != n) return std::nullopt;  // branches: not a simple ring
          found = i;
          next = pairs[i].first == last ? pairs[i].second : pairs[i].first;
        }
      }
      if (found == n) return std::nullopt;
      if (std::find(ring.begin(), ring.end(), next) != ring.end()) return std::nullopt;
      used[found] = 1;
      ring.push_back(next);
    }
    {
      std::size_t last = n;
      for (std::size_t i = 0; i < n; ++i)
        if (!used[i]) last = i;
      if (last == n) return std::nullopt;
      const auto [u, w] = pairs[last];
      if (!((u == ring.back() && w == ring[0]) || (w == ring.back() && u == ring[0]))) return std::nullopt;
    }
    for (std::size_t r : ring)
      if (face_protected(a, b, r)) return std::nullopt;
    // Wound so that (a, b, r0, r1) is positive: the ring runs counter-
    // clockwise seen from b, and a triangle (ri, rj, rk), i < j < k, has b
    // on its positive side.
    if (!(orient_3d(p_[a], p_[b], p_[ring[0]], p_[ring[1]]) > 0.0)) std::swap(a, b);

    // best[i][j]: the largest smallest sine over triangulations of the
    // polygon ring[i..j]; choice[i][j]: the apex of the triangle on (i, j).
    double best[MAX_RING][MAX_RING];
    std::size_t choice[MAX_RING][MAX_RING];
    const double inf = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i + 1 < n; ++i) best[i][i + 1] = inf;
    for (std::size_t span = 2; span < n; ++span)
      for (std::size_t i = 0; i + span < n; ++i) {
        const std::size_t j = i + span;
        best[i][j] = -inf;
        choice[i][j] = i + 1;
        for (std::size_t k = i + 1; k < j; ++k) {
          double v = std::min(best[i][k], best[k][j]);
          if (!(v > old_min)) continue;
          // The second tetrahedron only matters when the first leaves room.
          const double qa = quality({ring[i], ring[j], ring[k], a});
          v = std::min(v, qa);
          if (!(v > old_min && v > best[i][j])) continue;
          v = std::min(v, quality({ring[i], ring[k], ring[j], b}));
          if (v > best[i][j]) {
            best[i][j] = v;
            choice[i][j] = k;
          }
        }
      }
    if (!(best[0][n - 1] > old_min + MIN_GAIN)) return std::nullopt;
    Plan plan;
    plan.edge = true;
    plan.remove = ring_tets;
    plan.gain_to = best[0][n - 1];
    std::vector<std::pair<std::size_t, std::size_t>> stack = {{0, n - 1}};
    while (!stack.empty()) {
      const auto [i, j] = stack.back();
      stack.pop_back();
      if (j < i + 2) continue;
      const std::size_t k = choice[i][j];
      plan.add.push_back({ring[i], ring[k], ring[j], b});
      plan.add.push_back({ring[i], ring[j], ring[k], a});
      stack.push_back({i, k});
      stack.push_back({k, j});
    }
    return plan;
  }

  // Replaces tetrahedron t and its neighbour across the face opposite its
  // corner k by the three tetrahedra around the edge joining the apexes.
  std::optional<Plan> face_removal(std::size_t t, int k) {
    const Tet tv = tets_[t];
    const std::size_t a1 = tv[k];
    const std::size_t x = tv[(k + 1) % 4], y = tv[(k + 2) % 4], z = tv[(k + 3) % 4];
    if (face_protected(x, y, z)) return std::nullopt;
    std::size_t other = tets_.size(), count = 0;
    for (std::uint32_t u : around(x))
      if (u != t && holds(tets_[u], y) && holds(tets_[u], z)) {
        other = u;
        ++count;
      }
    if (count != 1) return std::nullopt;
    std::size_t a2 = a1;
    for (std::size_t v : tets_[other])
      if (v != x && v != y && v != z) a2 = v;
    if (a2 == a1 || !(q_[t] > 0.0) || !(q_[other] > 0.0)) return std::nullopt;
    const double old_min = std::min(q_[t], q_[other]);
    Plan plan;
    plan.remove = {t, other};
    plan.add = {{x, y, a1, a2}, {y, z, a1, a2}, {z, x, a1, a2}};
    // The edge (a1, a2) must pass through the face: the three are positive
    // in one winding or the other.
    if (!(orient_3d(p_[x], p_[y], p_[a1], p_[a2]) > 0.0))
      for (Tet& r : plan.add) std::swap(r[2], r[3]);
    double q_new = std::numeric_limits<double>::infinity();
    for (const Tet& r : plan.add) q_new = std::min(q_new, quality(r));
    if (!(q_new > old_min + MIN_GAIN)) return std::nullopt;
    plan.gain_to = q_new;
    return plan;
  }

  void commit(const Plan& plan) {
    for (std::size_t t : plan.remove) dead_[t] = 1;
    for (const Tet& t : plan.add) push(t);
  }

  // The smallest sine over v's tetrahedra with v at `at`; -inf as soon as
  // one of them would not beat `need` (the caller wants only better places;
  // the worst tetrahedra come first in `ts`, so a bad place is found out
  // early).
  double worst_at(std::size_t v, const Point3& at, const std::vector<std::uint32_t>& ts, double need) {
    const Point3 saved = p_[v];
    p_[v] = at;
    double w = std::numeric_limits<double>::infinity();
    for (std::uint32_t t : ts) {
      const double q = quality(tets_[t]);
      if (!(q > need)) {
        w = -std::numeric_limits<double>::infinity();
        break;
      }
      w = std::min(w, q);
    }
    p_[v] = saved;
    return w;
  }

  // Moves v to raise the smallest dihedral sine of its tetrahedra; true when
  // it moved.
  bool smooth(std::size_t v) {
    if (fixed_[v]) return false;
    std::vector<std::uint32_t> ts = around(v);
    if (ts.empty()) return false;
    bool moved = false;
    for (int iter = 0; iter < 3; ++iter) {
      // Worst first (qualities are finite here; ties by index).
      std::sort(ts.begin(), ts.end(), [&](std::uint32_t x, std::uint32_t y) {
        return q_[x] != q_[y] ? q_[x] < q_[y] : x < y;
      });
      double f0 = std::numeric_limits<double>::infinity();
      for (std::uint32_t t : ts) f0 = std::min(f0, q_[t]);
      if (!(f0 > 0.0)) return moved;
      // Typical length here: the mean length of the edges at v.
      double len = 0.0;
      std::size_t n_len = 0;
      Point3 centroid{0, 0, 0};
      for (std::uint32_t t : ts)
        for (std::size_t u : tets_[t]) {
          if (u == v) continue;
          const double dx = p_[u][0] - p_[v][0], dy = p_[u][1] - p_[v][1], dz = p_[u][2] - p_[v][2];
          len += std::sqrt(dx * dx + dy * dy + dz * dz);
          for (int c = 0; c < 3; ++c) centroid[c] += p_[u][c];
          ++n_len;
        }
      len /= static_cast<double>(n_len);
      for (double& c : centroid) c /= static_cast<double>(n_len);
      if (!(len > 0.0)) return moved;
      // Gradients of the active sines (within 1e-3 of the worst; the four
      // worst at most), by central differences.
      const double h = 1e-6 * len;
      const Point3 at = p_[v];
      std::vector<Point3> grads;
      for (std::uint32_t t : ts) {
        if (!(q_[t] < f0 + 1e-3) || grads.size() == 4) break;  // worst first
        Point3 g{};
        for (int c = 0; c < 3; ++c) {
          p_[v][c] = at[c] + h;
          const double up = quality(tets_[t]);
          p_[v][c] = at[c] - h;
          const double down = quality(tets_[t]);
          p_[v][c] = at[c];
          g[c] = (up - down) / (2.0 * h);
        }
        if (std::isfinite(g[0]) && std::isfinite(g[1]) && std::isfinite(g[2])) grads.push_back(g);
      }
      std::vector<Point3> trials;
      // The steepest ascent of the smallest active sine is the point of the
      // convex hull of their gradients nearest the origin (Freitag and
      // Ollivier-Gooch); when the hull holds the origin no direction raises
      // them all.
      auto along = [&](const Point3& dir) {
        for (double step = 0.2 * len; step > 1e-3 * len; step *= 0.5)
          trials.push_back({at[0] + step * dir[0], at[1] + step * dir[1], at[2] + step * dir[2]});
      };
      if (const std::optional<Point3> dir = ascent_direction(grads)) along(*dir);
      trials.push_back(centroid);
      trials.push_back({0.5 * (at[0] + centroid[0]), 0.5 * (at[1] + centroid[1]), 0.5 * (at[2] + centroid[2])});
      double best = f0 + MIN_MOVE_GAIN;
      std::optional<Point3> best_at;
      for (const Point3& cand : trials) {
        const double w = worst_at(v, cand, ts, best);
        if (w > best) {
          best = w;
          best_at = cand;
        }
      }
      if (!best_at) return moved;
      p_[v] = *best_at;
      for (std::uint32_t t : ts) {
        q_[t] = quality(tets_[t]);
        for (std::size_t u : tets_[t]) touched_[u] = clock_;
      }
      moved = true;
    }
    return moved;
  }

  std::vector<Point3>& p_;
  const std::vector<std::uint8_t>& pinned_;
  const std::vector<std::uint8_t>& locked_;
  std::vector<Tet> tets_;
  std::vector<std::uint8_t> dead_;
  std::vector<double> q_;
  std::vector<std::vector<std::uint32_t>> vt_;
  std::vector<std::uint8_t> fixed_;
  // Change stamps: the clock ticks once per tetrahedron visited; touched_
  // holds, per vertex, when its tetrahedra last changed (made, or reshaped
  // by a move), tried_ per tetrahedron when every operation last failed on
  // it (0: never).
  std::uint64_t clock_ = 0;
  std::vector<std::uint64_t> touched_;
  std::vector<std::uint64_t> tried_;
};

}  // namespace

SliverCounts remove_slivers(std::vector<Point3>& points, std::vector<Tet>& tets,
                            const std::vector<std::uint8_t>& pinned, const std::vector<std::uint8_t>& locked) {
  Work w(points, tets, pinned, locked);
  const SliverCounts counts = w.run();
  tets = w.take_tets();
  return counts;
}

}  // namespace tarnwick::volume::mesh_improve
