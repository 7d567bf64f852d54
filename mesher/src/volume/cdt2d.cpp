#include "volume/cdt2d.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "base/fail.hpp"
#include "base/predicates.hpp"

namespace tarnwick::volume::cdt2d {

namespace {

inline bool same_edge(std::uint32_t p, std::uint32_t q, std::uint32_t x, std::uint32_t y) {
  return (p == x && q == y) || (p == y && q == x);
}

// The slot of `v` in triangle `w`, or 3 when `w` does not hold it.
inline std::size_t slot_of(const std::array<std::uint32_t, 3>& w, std::uint32_t v) {
  for (std::size_t k = 0; k < 3; ++k)
    if (w[k] == v) return k;
  return 3;
}

inline std::uint32_t narrow_id(std::size_t i) {
  TW_CHECK(i < NO_NEIGHBOUR, "cdt2d: vertex id does not fit in 32 bits: " + std::to_string(i));
  return static_cast<std::uint32_t>(i);
}

}  // namespace

double orient2d_sos(std::span<const Point2> pts, std::uint32_t a, std::uint32_t b,
                    std::uint32_t c) {
  const std::size_t n = pts.size();
  if (a >= n || b >= n || c >= n) [[unlikely]]
    fail("orient2d_sos: vertex id out of range (" + std::to_string(a) + "," + std::to_string(b) +
         "," + std::to_string(c) + ") with " + std::to_string(n) + " points");
  // Parity of the permutation that sorts (a, b, c).
  double sigma = a > b ? -1.0 : 1.0;
  if (std::max(a, b) > c) sigma = -sigma;
  if (c < std::min(a, b)) sigma = -sigma;
  std::array<std::uint32_t, 3> s{a, b, c};
  if (s[0] > s[1]) std::swap(s[0], s[1]);
  if (s[1] > s[2]) std::swap(s[1], s[2]);
  if (s[0] > s[1]) std::swap(s[0], s[1]);
  const Point2& p0 = pts[s[0]];
  const Point2& p1 = pts[s[1]];
  const Point2& p2 = pts[s[2]];
  const double o = predicates::orient2d(p0.data(), p1.data(), p2.data());
  if (o != 0.0) return sigma * o;  // a NaN is passed on as well
  // Exactly collinear: the leading terms of the determinant when the sorted
  // points are perturbed, x0 first, then y0, then x1.
  const double t1 = p1[1] - p2[1];
  if (t1 != 0.0) return sigma * t1;
  const double t2 = p2[0] - p1[0];
  if (t2 != 0.0) return sigma * t2;
  const double t3 = p2[1] - p0[1];
  if (t3 != 0.0) return sigma * t3;
  return -sigma;
}

std::optional<Mesh> Mesh::from_triangulation(std::span<const Point2> pts,
                                             std::span<const std::array<std::size_t, 3>> tris) {
  TW_CHECK(tris.size() < NO_NEIGHBOUR, "cdt2d: too many triangles");
  Mesh m;
  m.pts.assign(pts.begin(), pts.end());
  m.tris.reserve(tris.size());
  for (const auto& tri : tris) {
    for (std::size_t k = 0; k < 3; ++k) {
      checked_index(tri[k], pts.size(), "cdt2d triangle vertex");
      narrow_id(tri[k]);
    }
    const double o = predicates::orient2d(pts[tri[0]].data(), pts[tri[1]].data(), pts[tri[2]].data());
    if (o == 0.0) return std::nullopt;
    const auto i0 = static_cast<std::uint32_t>(tri[0]);
    const auto i1 = static_cast<std::uint32_t>(tri[1]);
    const auto i2 = static_cast<std::uint32_t>(tri[2]);
    if (o < 0.0) m.tris.push_back({i0, i2, i1});
    else m.tris.push_back({i0, i1, i2});  // positive, or NaN
  }
  m.adj.assign(m.tris.size(), {NO_NEIGHBOUR, NO_NEIGHBOUR, NO_NEIGHBOUR});
  m.dead.assign(m.tris.size(), false);
  m.star.assign(m.pts.size(), {});
  m.box.resize(m.tris.size());
  for (std::uint32_t t = 0; t < m.tris.size(); ++t) {
    for (const std::uint32_t v : m.tris[t]) m.star[v].push_back(t);
    m.update_box(t);
  }

  // Edge key -> (triangle, slot) of the first triangle met on it. Entries stay
  // after the partner links, so a third triangle on an edge finds the first
  // one already linked.
  HashMap<std::pair<std::uint32_t, std::uint32_t>, std::pair<std::uint32_t, std::uint32_t>> first;
  first.reserve(m.tris.size() * 3);
  for (std::uint32_t t = 0; t < m.tris.size(); ++t) {
    for (std::uint32_t i = 0; i < 3; ++i) {
      const std::uint32_t x = m.tris[t][(i + 1) % 3];
      const std::uint32_t y = m.tris[t][(i + 2) % 3];
      const auto [it, inserted] = first.try_emplace({std::min(x, y), std::max(x, y)}, t, i);
      if (inserted) continue;
      const auto [t2, i2] = it->second;
      if (m.adj[t][i] != NO_NEIGHBOUR || m.adj[t2][i2] != NO_NEIGHBOUR) return std::nullopt;
      m.adj[t][i] = t2;
      m.adj[t2][i2] = t;
    }
  }
  return m;
}

void Mesh::link(std::size_t t, std::size_t i, std::uint32_t n) {
  checked_index(t, adj.size(), "cdt2d link triangle");
  checked_index(i, 3, "cdt2d link slot");
  adj[t][i] = n;
  if (n == NO_NEIGHBOUR) return;
  checked_index(n, tris.size(), "cdt2d link neighbour");
  const std::uint32_t x = tris[t][(i + 1) % 3];
  const std::uint32_t y = tris[t][(i + 2) % 3];
  const auto& m = tris[n];
  const auto tt = static_cast<std::uint32_t>(t);
  if (same_edge(m[1], m[2], x, y)) adj[n][0] = tt;
  else if (same_edge(m[2], m[0], x, y)) adj[n][1] = tt;
  else if (same_edge(m[1], m[0], x, y)) adj[n][2] = tt;
}

void Mesh::update_box(std::size_t t) {
  const Point2 &q0 = pts[tris[t][0]], &q1 = pts[tris[t][1]], &q2 = pts[tris[t][2]];
  if (std::isnan(q0[0]) || std::isnan(q0[1]) || std::isnan(q1[0]) || std::isnan(q1[1]) ||
      std::isnan(q2[0]) || std::isnan(q2[1])) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    box[t] = {-inf, inf, -inf, inf};
    return;
  }
  box[t] = {std::min({q0[0], q1[0], q2[0]}), std::max({q0[0], q1[0], q2[0]}),
            std::min({q0[1], q1[1], q2[1]}), std::max({q0[1], q1[1], q2[1]})};
}

bool Mesh::has_edge(std::uint32_t u, std::uint32_t v) const {
  // A triangle holding both is one of u's.
  if (indexed()) {
    if (u >= star.size()) return false;
    for (const std::uint32_t t : star[u]) {
      const auto& w = tris[t];
      if (((w[0] == v) | (w[1] == v) | (w[2] == v)) && !dead[t]) return true;
    }
    return false;
  }
  // The corners are compared without branching; the dead flag is read only
  // for a triangle that holds both.
  for (std::size_t t = 0; t < tris.size(); ++t) {
    const auto& w = tris[t];
    const bool has_u = (w[0] == u) | (w[1] == u) | (w[2] == u);
    const bool has_v = (w[0] == v) | (w[1] == v) | (w[2] == v);
    if ((has_u & has_v) && !dead[t]) return true;
  }
  return false;
}

HashSet<std::array<std::uint32_t, 3>> Mesh::triangles_sorted() const {
  HashSet<std::array<std::uint32_t, 3>> out;
  out.reserve(tris.size());
  for (std::size_t t = 0; t < tris.size(); ++t) {
    if (dead[t]) continue;
    auto w = tris[t];
    std::sort(w.begin(), w.end());
    out.insert(w);
  }
  return out;
}

std::optional<FlipLog> flip(Mesh& mesh, std::size_t t, std::size_t i) {
  checked_index(t, mesh.adj.size(), "cdt2d flip triangle");
  checked_index(i, 3, "cdt2d flip slot");
  const std::uint32_t n = mesh.adj[t][i];
  if (n == NO_NEIGHBOUR) return std::nullopt;
  checked_index(n, mesh.tris.size(), "cdt2d flip neighbour");
  const auto tri_t = mesh.tris[t];
  const auto tri_n = mesh.tris[n];
  const std::uint32_t a = tri_t[i];
  const std::uint32_t b = tri_t[(i + 1) % 3];
  const std::uint32_t c = tri_t[(i + 2) % 3];
  std::uint32_t d = NO_NEIGHBOUR;
  for (const std::uint32_t w : tri_n)
    if (w != b && w != c) {
      d = w;
      break;
    }
  const std::size_t nb = slot_of(tri_n, b);
  const std::size_t nc = slot_of(tri_n, c);
  TW_CHECK(d != NO_NEIGHBOUR && nb < 3 && nc < 3,
           "cdt2d flip: neighbour " + std::to_string(n) + " does not share edge (" +
               std::to_string(b) + "," + std::to_string(c) + ") of triangle " + std::to_string(t));

  const std::span<const Point2> p = mesh.pts;
  const bool adb = orient2d_sos(p, a, d, b) > 0.0;
  const double o_adc = orient2d_sos(p, a, d, c);
  if ((orient2d_sos(p, b, c, a) > 0.0) == (orient2d_sos(p, b, c, d) > 0.0) ||
      adb == (o_adc > 0.0))
    return std::nullopt;

  const std::uint32_t across_ab = mesh.adj[t][(i + 2) % 3];
  const std::uint32_t across_ac = mesh.adj[t][(i + 1) % 3];
  const std::uint32_t across_db = mesh.adj[n][nc];
  const std::uint32_t across_dc = mesh.adj[n][nb];
  mesh.adj[t] = {NO_NEIGHBOUR, NO_NEIGHBOUR, NO_NEIGHBOUR};
  mesh.adj[n] = {NO_NEIGHBOUR, NO_NEIGHBOUR, NO_NEIGHBOUR};

  // Triangle (x, y, z) with the neighbours opposite x and y; `keep` false
  // swaps x and y (with their neighbours) to keep the winding positive.
  auto place = [&](std::size_t tri, bool keep, std::uint32_t x, std::uint32_t y, std::uint32_t z,
                   std::uint32_t opp_x, std::uint32_t opp_y) {
    if (!keep) {
      std::swap(x, y);
      std::swap(opp_x, opp_y);
    }
    mesh.tris[tri] = {x, y, z};
    mesh.link(tri, 0, opp_x);
    mesh.link(tri, 1, opp_y);
  };
  place(t, adb, a, d, b, across_db, across_ab);
  mesh.adj[t][2] = n;
  place(n, o_adc < 0.0, d, a, c, across_ac, across_dc);
  mesh.adj[n][2] = static_cast<std::uint32_t>(t);
  if (mesh.indexed()) {
    // t traded corner c for d, n traded b for a.
    auto move = [&](std::uint32_t tri, std::uint32_t from, std::uint32_t to) {
      auto& out = mesh.star[from];
      const auto at = std::find(out.begin(), out.end(), tri);
      TW_CHECK(at != out.end(), "cdt2d flip: vertex star misses a triangle");
      out.erase(at);
      mesh.star[to].push_back(tri);
    };
    move(static_cast<std::uint32_t>(t), c, d);
    move(n, b, a);
    mesh.update_box(t);
    mesh.update_box(n);
  }
  return FlipLog{{b, c}, {a, d}};
}

namespace {

// Flips the first live triangle holding edge (r, s) across it, ignoring the
// answer; nothing when no triangle holds the edge.
void flip_back(Mesh& mesh, std::uint32_t r, std::uint32_t s) {
  for (std::size_t t = 0; t < mesh.tris.size(); ++t) {
    if (mesh.dead[t]) continue;
    const auto& w = mesh.tris[t];
    if (slot_of(w, r) == 3 || slot_of(w, s) == 3) continue;
    std::size_t slot = 2;
    if (same_edge(w[1], w[2], r, s)) slot = 0;
    else if (same_edge(w[2], w[0], r, s)) slot = 1;
    (void)flip(mesh, t, slot);
    return;
  }
}

}  // namespace

bool recover_edge_logged(Mesh& mesh, std::uint32_t a, std::uint32_t b, std::vector<FlipLog>& log) {
  if (mesh.tris.empty()) return false;
  const std::size_t start_len = log.size();
  const std::span<const Point2> p = mesh.pts;
  checked_index(a, p.size(), "cdt2d segment end");
  checked_index(b, p.size(), "cdt2d segment end");
  const double x_lo = std::min(p[a][0], p[b][0]), x_hi = std::max(p[a][0], p[b][0]);
  const double y_lo = std::min(p[a][1], p[b][1]), y_hi = std::max(p[a][1], p[b][1]);
  // The edges of triangle t that cross (a, b), as (t, slot), ascending. A
  // triangle wholly on one side of the segment's box holds no such edge: a
  // crossing under the symbolic perturbation is a touching of the closed
  // segments, which needs their boxes to meet.
  auto crossings_of = [&](std::size_t t, std::vector<std::pair<std::size_t, std::size_t>>& out) {
    if (mesh.dead[t]) return;
    const Point2 &q0 = p[mesh.tris[t][0]], &q1 = p[mesh.tris[t][1]], &q2 = p[mesh.tris[t][2]];
    if ((q0[0] < x_lo && q1[0] < x_lo && q2[0] < x_lo) || (q0[0] > x_hi && q1[0] > x_hi && q2[0] > x_hi) ||
        (q0[1] < y_lo && q1[1] < y_lo && q2[1] < y_lo) || (q0[1] > y_hi && q1[1] > y_hi && q2[1] > y_hi))
      return;
    for (std::size_t i = 0; i < 3; ++i) {
      const std::uint32_t u = mesh.tris[t][(i + 1) % 3];
      const std::uint32_t v = mesh.tris[t][(i + 2) % 3];
      // An interior edge runs from the smaller to the larger id in exactly
      // one of its two triangles, so it is examined once.
      if (u >= v || u == a || u == b || v == a || v == b) continue;
      if ((orient2d_sos(p, u, v, a) > 0.0) == (orient2d_sos(p, u, v, b) > 0.0)) continue;
      if ((orient2d_sos(p, a, b, u) > 0.0) == (orient2d_sos(p, a, b, v) > 0.0)) continue;
      out.emplace_back(t, i);
    }
  };
  auto holds_ab = [&](std::size_t t) {
    const auto& w = mesh.tris[t];
    return !mesh.dead[t] && slot_of(w, a) < 3 && slot_of(w, b) < 3;
  };
  // One walk over the triangles both looks for (a, b) and lists the
  // crossing edges, which are needed only when (a, b) is missing. With the
  // star and the boxes at hand, (a, b) is looked for among a's triangles
  // and the walk reads only the boxes of the others.
  bool ok = false;
  std::vector<std::pair<std::size_t, std::size_t>> crossing, fresh;
  if (mesh.indexed()) {
    ok = mesh.has_edge(a, b);
    for (std::size_t t = 0; t < mesh.box.size() && !ok; ++t) {
      const auto& bx = mesh.box[t];
      if (bx[1] < x_lo || bx[0] > x_hi || bx[3] < y_lo || bx[2] > y_hi) continue;
      crossings_of(t, crossing);
    }
  } else {
    for (std::size_t t = 0; t < mesh.tris.size() && !ok; ++t) {
      if (holds_ab(t)) ok = true;
      else crossings_of(t, crossing);
    }
  }
  if (!ok) {
    // Every round flips the first flippable crossing edge in triangle order.
    // A flip rewrites only its two triangles, so the crossing list is kept
    // by redoing their entries, and (a, b) can only appear in one of them.
    std::size_t budget = 8 * crossing.size() + 32;
    while (!crossing.empty() && budget != 0) {
      --budget;
      std::size_t t0 = 0, n0 = 0;
      bool flipped = false;
      for (const auto& [t, i] : crossing) {
        const std::uint32_t n = mesh.adj[t][i];
        if (auto rec = flip(mesh, t, i)) {
          log.push_back(*rec);
          t0 = t;
          n0 = n;
          flipped = true;
          break;
        }
      }
      if (!flipped) break;
      if (holds_ab(t0) || holds_ab(n0)) {
        ok = true;
        break;
      }
      std::erase_if(crossing, [&](const auto& e) { return e.first == t0 || e.first == n0; });
      fresh.clear();
      crossings_of(std::min(t0, n0), fresh);
      crossings_of(std::max(t0, n0), fresh);
      const auto mid = crossing.insert(crossing.end(), fresh.begin(), fresh.end());
      std::inplace_merge(crossing.begin(), mid, crossing.end());
    }
  }
  if (ok) return true;
  // Undo this call's flips, newest first: flipping a created diagonal back in
  // its (still strictly convex) quadrilateral restores the removed one.
  while (log.size() > start_len) {
    const FlipLog rec = log.back();
    log.pop_back();
    flip_back(mesh, rec.created[0], rec.created[1]);
  }
  return false;
}

}  // namespace tarnwick::volume::cdt2d
