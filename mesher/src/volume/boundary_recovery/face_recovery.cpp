#include "volume/boundary_recovery/face_recovery.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/fail.hpp"
#include "base/hash.hpp"
#include "base/nan.hpp"
#include "volume/boundary_recovery/flips.hpp"

namespace tarnwick::volume::boundary_recovery {

namespace {

// Edge-removal rounds of recover_face_by_edge_flips, and the size beyond
// which its local search gives way to a scan of every slot.
constexpr int MAX_EDGE_FLIP_ITERATIONS = 200;
constexpr std::size_t MAX_FLOOD = 50000;

const Point& pt(const std::vector<Point>& verts, std::size_t id) {
  return verts[tw::checked_index(id, verts.size(), "face recovery: vertex")];
}

bool holds(const Tet& t, std::size_t x) {
  return t.v[0] == x || t.v[1] == x || t.v[2] == x || t.v[3] == x;
}

bool is_real(const Tet& t) {
  return t.v[0] != NONE && t.v[1] != NONE && t.v[2] != NONE && t.v[3] != NONE;
}

bool distinct(std::size_t a, std::size_t b, std::size_t c) { return a != b && b != c && a != c; }

FlipGuard facet_guard(std::size_t a, std::size_t b, std::size_t c) {
  FlipGuard g;
  g.kind = 2;
  g.ids = {a, b, c};
  return g;
}

// The live slots from the incident lists of the given vertices, or every slot
// when the lists are not built; ascending, without repeats.
std::vector<std::size_t> slots_around(const Delaunay3D& dt, std::initializer_list<std::size_t> vs) {
  std::vector<std::size_t> out;
  if (dt.vert_tets.empty()) {
    out.resize(dt.tets.size());
    for (std::size_t s = 0; s < out.size(); ++s) out[s] = s;
    return out;
  }
  for (std::size_t x : vs)
    if (x < dt.vert_tets.size())
      for (std::uint32_t s : dt.vert_tets[x]) out.push_back(s);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// For each of ws, the vertices (below verts.size()) that share a live tet
// with it, ascending. Without incident lists one scan of the slots serves all
// three.
std::array<std::vector<std::size_t>, 3> vertices_next_to(const Delaunay3D& dt,
                                                         const std::array<std::size_t, 3>& ws) {
  std::array<std::vector<std::size_t>, 3> out;
  auto take = [&](std::size_t s, std::size_t i) {
    const std::size_t w = ws[i];
    if (!dt.is_live(s) || !holds(dt.tets[s], w)) return;
    for (std::size_t x : dt.tets[s].v)
      if (x != w && x < dt.verts.size()) out[i].push_back(x);
  };
  if (dt.vert_tets.empty()) {
    for (std::size_t s = 0; s < dt.tets.size(); ++s)
      for (std::size_t i = 0; i < 3; ++i) take(s, i);
  } else {
    for (std::size_t i = 0; i < 3; ++i)
      if (ws[i] < dt.vert_tets.size())
        for (std::uint32_t s : dt.vert_tets[ws[i]]) take(s, i);
  }
  // A small store's lists are sorted by marking the ids met and reading the
  // marks in id order; a large one's by sorting.
  const std::size_t n = dt.verts.size();
  if (n <= 256) {
    std::array<std::uint8_t, 256> seen{};
    for (auto& list : out) {
      if (list.size() < 32) {
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
        continue;
      }
      for (const std::size_t x : list) seen[x] = 1;
      list.clear();
      for (std::size_t x = 0; x < n; ++x)
        if (seen[x] != 0) {
          list.push_back(x);
          seen[x] = 0;
        }
    }
    return out;
  }
  for (auto& list : out) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  return out;
}

Box tet_box(const std::vector<Point>& verts, const Tet& t) {
  Box b{pt(verts, t.v[0]), pt(verts, t.v[0])};
  for (int i = 1; i < 4; ++i) {
    const Point& p = pt(verts, t.v[static_cast<std::size_t>(i)]);
    for (int k = 0; k < 3; ++k) {
      b.lo[k] = std::min(b.lo[k], p[k]);
      b.hi[k] = std::max(b.hi[k], p[k]);
    }
  }
  return b;
}

// The slots whose edges may pierce triangle (a, b, c): a flood fill from the
// tets at its corners through neighbours whose box meets the triangle's
// widened box and that reach its plane (ghosts whose hull face's box meets
// it). Every slot when the lists are not built or the fill grows past
// MAX_FLOOD.
std::vector<std::size_t> slots_near_triangle(const Delaunay3D& dt, std::size_t a, std::size_t b,
                                             std::size_t c) {
  std::vector<std::size_t> all;
  auto everything = [&] {
    all.resize(dt.tets.size());
    for (std::size_t s = 0; s < all.size(); ++s) all[s] = s;
    return all;
  };
  if (dt.vert_tets.empty()) return everything();

  const Point& pa = pt(dt.verts, a);
  const Point& pb = pt(dt.verts, b);
  const Point& pc = pt(dt.verts, c);
  Box box{};
  for (int k = 0; k < 3; ++k) {
    const double lo = tw::nan::min_pass(tw::nan::min_pass(pa[k], pb[k]), pc[k]);
    const double hi = tw::nan::max_pass(tw::nan::max_pass(pa[k], pb[k]), pc[k]);
    const double pad = 1e-6 * tw::nan::max_pass(hi - lo, 1e-12);
    box.lo[k] = lo - pad;
    box.hi[k] = hi + pad;
  }

  // A tet with every corner strictly on one side of the triangle's plane
  // holds no edge through it. The box alone lets through most of the tets
  // near a long needle on a slanted face (its box is wide in every axis),
  // and the fill then gave up for the whole store.
  auto off_plane = [&](const Tet& t) {
    int pos = 0, neg = 0;
    for (std::size_t v : t.v) {
      const double o = predicates3d::orient_3d(pa, pb, pc, pt(dt.verts, v));
      pos += o > 0.0;
      neg += o < 0.0;
    }
    return pos == 4 || neg == 4;
  };
  // A ghost passes where its hull face's box meets the triangle's: passing
  // them all, the fill ran round the whole hull.
  auto ghost_meets = [&](const Tet& t) {
    Box g{};
    bool first = true;
    for (std::size_t v : t.v) {
      if (v == NONE) continue;
      const Point& p = pt(dt.verts, v);
      for (int k = 0; k < 3; ++k) {
        g.lo[k] = first ? p[k] : std::min(g.lo[k], p[k]);
        g.hi[k] = first ? p[k] : std::max(g.hi[k], p[k]);
      }
      first = false;
    }
    return first || boxes_meet(g, box);
  };
  tw::HashSet<std::size_t> visited;
  std::vector<std::size_t> stack;
  for (std::size_t x : {a, b, c}) {
    if (x >= dt.vert_tets.size()) continue;
    for (std::uint32_t s : dt.vert_tets[x])
      if (dt.is_live(s) && visited.insert(s).second) stack.push_back(s);
  }
  std::vector<std::size_t> out;
  while (!stack.empty()) {
    const std::size_t s = stack.back();
    stack.pop_back();
    out.push_back(s);
    if (out.size() > MAX_FLOOD) return everything();
    for (std::size_t m : dt.tets[s].n) {
      if (m == NONE || !dt.is_live(m) || visited.contains(m)) continue;
      const Tet& mt = dt.tets[m];
      if (is_real(mt) ? !boxes_meet(tet_box(dt.verts, mt), box) || off_plane(mt) : !ghost_meets(mt)) continue;
      visited.insert(m);
      stack.push_back(m);
    }
  }
  return out;
}

}  // namespace

bool recover_face_by_ring_flip(Delaunay3D& dt, std::size_t a, std::size_t b, std::size_t c) {
  if (!distinct(a, b, c)) return false;
  std::vector<EdgeKey> crossing;
  const std::array<std::array<std::size_t, 3>, 3> sides{{{a, b, c}, {b, a, c}, {c, a, b}}};
  const auto next_to = vertices_next_to(dt, {a, b, c});
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& [w, p, q] = sides[i];
    for (std::size_t x : next_to[i]) {
      if (x == a || x == b || x == c) continue;
      if (segments_cross_interior(dt.verts, p, q, w, x)) crossing.push_back(edge_key(w, x));
    }
  }
  std::sort(crossing.begin(), crossing.end());
  crossing.erase(std::unique(crossing.begin(), crossing.end()), crossing.end());

  const FlipGuard guard = facet_guard(a, b, c);
  for (const auto& [s, u] : crossing) {
    if (!edge_exists_in_tets(dt, s, u)) continue;
    if (flip_nm(dt, s, u, guard) && face_exists_in_tets(dt, a, b, c)) return true;
  }
  return false;
}

bool recover_face_by_diagonal_swap(Delaunay3D& dt, std::size_t a, std::size_t b, std::size_t c,
                                   bool try_ring) {
  if (!distinct(a, b, c)) return false;
  if (face_exists_in_tets(dt, a, b, c)) return true;
  if (try_ring && recover_face_by_ring_flip(dt, a, b, c)) return true;

  // Flat pairs (t, m) whose apices are two facet corners and whose shared
  // face holds the third: swapping their diagonal creates the facet.
  // A record: the new diagonal (ascending), the shared face (ascending), t, m.
  std::vector<std::array<std::size_t, 7>> records;
  const std::array<std::size_t, 3> facet{a, b, c};
  for (std::size_t t : slots_around(dt, {a, b, c})) {
    if (!dt.is_live(t) || !is_real(dt.tets[t])) continue;
    // A record's t holds its apex and the third corner on the shared face:
    // two facet corners at least.
    if (int{holds(dt.tets[t], a)} + int{holds(dt.tets[t], b)} + int{holds(dt.tets[t], c)} < 2)
      continue;
    for (int i = 0; i < 4; ++i) {
      const Tet& tt = dt.tets[t];
      // The apex of t is known before m is read and the shared face looked
      // for; most pairs fail on it.
      const auto in_facet = [&](std::size_t x) { return x == a || x == b || x == c; };
      const std::size_t p = tt.v[static_cast<std::size_t>(i)];
      if (!in_facet(p)) continue;
      const std::size_t m = tt.n[static_cast<std::size_t>(i)];
      if (m == NONE || m <= t || !dt.is_live(m) || !is_real(dt.tets[m])) continue;
      const Tet& mt = dt.tets[m];
      const auto sf = delaunay3d::shared_face_indices(tt.v, mt.v);
      if (!sf) continue;
      const std::size_t q = mt.v[tw::checked_index(sf->second, 4, "shared face index")];
      if (!in_facet(q) || p == q) continue;
      const auto face = delaunay3d::canonical_face(tt.v, i);
      std::size_t x = NONE;
      for (std::size_t f : facet)
        if (f != p && f != q) {
          x = f;
          break;
        }
      if (x != face[0] && x != face[1] && x != face[2]) continue;
      const auto key = delaunay3d::face_key(face);
      records.push_back({std::min(p, q), std::max(p, q), key[0], key[1], key[2], t, m});
    }
  }
  if (records.empty()) return false;
  std::stable_sort(records.begin(), records.end());
  records.erase(std::unique(records.begin(), records.end()), records.end());

  const FlipGuard guard = facet_guard(a, b, c);
  for (const auto& r : records) {
    const std::size_t t = r[5], m = r[6];
    if (!dt.is_live(t) || !dt.is_live(m)) continue;
    if (flip_2_to_2(dt, t, m, guard) && face_exists_in_tets(dt, a, b, c)) return true;
  }
  return false;
}

bool recover_face_by_edge_flips(Delaunay3D& dt, std::size_t a, std::size_t b, std::size_t c) {
  if (!distinct(a, b, c)) return false;
  if (face_exists_in_tets(dt, a, b, c)) return true;
  if (!edge_exists_in_tets(dt, a, b) || !edge_exists_in_tets(dt, b, c) ||
      !edge_exists_in_tets(dt, c, a))
    return false;

  static constexpr std::array<std::array<int, 2>, 6> kEdges{
      {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}};
  const FlipGuard guard = facet_guard(a, b, c);
  for (int iter = 1;; ++iter) {
    if (face_exists_in_tets(dt, a, b, c)) return true;
    const Point pa = pt(dt.verts, a), pb = pt(dt.verts, b), pc = pt(dt.verts, c);

    std::vector<EdgeKey> piercing;
    for (std::size_t s : slots_near_triangle(dt, a, b, c)) {
      if (!dt.is_live(s) || !is_real(dt.tets[s])) continue;
      const Tet& t = dt.tets[s];
      for (const auto& e : kEdges) {
        const std::size_t p = t.v[static_cast<std::size_t>(e[0])];
        const std::size_t q = t.v[static_cast<std::size_t>(e[1])];
        if (p == a || p == b || p == c || q == a || q == b || q == c) continue;
        if (segment_intersects_triangle(pt(dt.verts, p), pt(dt.verts, q), pa, pb, pc))
          piercing.push_back(edge_key(p, q));
      }
    }
    if (piercing.empty()) return false;
    std::sort(piercing.begin(), piercing.end());
    piercing.erase(std::unique(piercing.begin(), piercing.end()), piercing.end());

    bool removed = false;
    for (const auto& [p, q] : piercing) {
      if (!edge_exists_in_tets(dt, p, q)) continue;
      if (flip_nm(dt, p, q, guard)) {
        removed = true;
        break;
      }
    }
    if (!removed) return false;
    if (iter == MAX_EDGE_FLIP_ITERATIONS) return face_exists_in_tets(dt, a, b, c);
  }
}

}  // namespace tarnwick::volume::boundary_recovery
