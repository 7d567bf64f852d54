#include "volume/boundary_recovery/flips.hpp"

#include <string_view>

#include "base/fail.hpp"
#include "base/hash.hpp"
#include "volume/predicates3d.hpp"

namespace tarnwick::volume::boundary_recovery {

namespace p3 = volume::predicates3d;
using delaunay3d::canonical_face;
using delaunay3d::face_key;
using delaunay3d::detail::face_with_key;
using Quad = std::array<std::size_t, 4>;

namespace {

bool holds(const Tet& t, std::size_t x) {
  return t.v[0] == x || t.v[1] == x || t.v[2] == x || t.v[3] == x;
}

bool is_ghost(const Quad& v) {
  return v[0] == NONE || v[1] == NONE || v[2] == NONE || v[3] == NONE;
}

const Point& pt(const Delaunay3D& dt, std::size_t i) {
  return dt.verts[tw::checked_index(i, dt.verts.size(), "flip: vertex")];
}

double orient(const Delaunay3D& dt, std::size_t a, std::size_t b, std::size_t c, std::size_t d) {
  return p3::orient_3d(pt(dt, a), pt(dt, b), pt(dt, c), pt(dt, d));
}

// Which side of each face edge's plane through d and e the apex segment
// passes: the orientations of (fa fb d e), (fb fc d e), (fc fa d e).
std::array<double, 3> apex_orients(const Delaunay3D& dt, const std::array<std::size_t, 3>& f,
                                   std::size_t d, std::size_t e) {
  return {orient(dt, f[0], f[1], d, e), orient(dt, f[1], f[2], d, e), orient(dt, f[2], f[0], d, e)};
}

// Brings a real candidate to positive orientation by swapping its first two
// corners; false when it is flat (or its orientation is NaN).
bool orient_candidate(const Delaunay3D& dt, Quad& q) {
  const double o = orient(dt, q[0], q[1], q[2], q[3]);
  if (o < 0.0) std::swap(q[0], q[1]);
  return o > 0.0 || o < 0.0;
}

// The shared tail of every flip: eligibility, the flatness test when the
// guard asks for it, the volume guard, then the edit (free the old slots,
// allocate the new ones unlinked), the volume report and the links among the
// new slots. Nothing is touched before the checks pass. The outside links are
// left to the caller.
std::optional<std::vector<std::size_t>> commit(Delaunay3D& dt, const FlipGuard& guard,
                                               std::optional<EdgeKey> new_edge,
                                               std::optional<std::array<std::size_t, 3>> new_face,
                                               std::span<const std::size_t> removed,
                                               std::span<const Quad> candidates,
                                               std::string_view tag) {
  if (!check_flip_eligibility(dt.verts, new_edge, new_face, guard)) return std::nullopt;
  if (guard.refuse_flat)
    for (const Quad& q : candidates)
      if (!is_ghost(q) && flat_to_rounding(pt(dt, q[0]), pt(dt, q[1]), pt(dt, q[2]), pt(dt, q[3])))
        return std::nullopt;
  const FlipVolume old_vol = flipvol_of(dt, removed);
  const double new_vol = flipvol_of_candidates(dt.verts, candidates);
  if (!flipvol_guard_passes(old_vol.volume, new_vol)) return std::nullopt;
  const bool report = flipvol_enabled();
  const bool hull_old = old_vol.touches_hull;
  for (std::size_t t : removed) dt.free_tet(t);
  std::vector<std::size_t> out;
  out.reserve(candidates.size());
  for (const Quad& q : candidates) out.push_back(dt.alloc_tet(Tet{q, {NONE, NONE, NONE, NONE}}));
  if (report) flipvol_report(tag, hull_old, dt, out, old_vol.volume);
  for (std::size_t i = 0; i < out.size(); ++i)
    for (std::size_t j = i + 1; j < out.size(); ++j) {
      Tet& a = dt.tets[out[i]];
      Tet& b = dt.tets[out[j]];
      const auto shared = delaunay3d::shared_face_indices(a.v, b.v);
      if (!shared) continue;
      TW_CHECK(shared->first <= 3 && shared->second <= 3, "flip: face index above 3");
      a.n[shared->first] = out[j];
      b.n[shared->second] = out[i];
    }
  return out;
}

// The faces of `slot` other than face `skip`, with their neighbours.
void push_outside(const Tet& t, int skip, std::vector<OutsideFace>& records) {
  for (int k = 0; k < 4; ++k)
    if (k != skip) records.push_back({t.n[k], canonical_face(t.v, k)});
}

// A flat quadrilateral on the hull: the two old faces through (y, z) were
// closed by ghosts g1 and g2, adjacent across (y, z). Both give way to one
// ghost per new flat face (the open faces of the new slots through d and e), linked to its slot and, across each
// hull edge, to the other new ghost or to the ghost that bordered g1 or g2
// there. False (nothing changed) when g1 and g2 are not such a pair.
bool rebuild_hull_ghosts(Delaunay3D& dt, std::span<const std::size_t> fresh, std::size_t d,
                         std::size_t e, std::size_t g1, std::size_t g2) {
  if (g1 == g2 || dt.tets[g1].v[3] != NONE || dt.tets[g2].v[3] != NONE) return false;
  const auto& n1 = dt.tets[g1].n;
  if (n1[0] != g2 && n1[1] != g2 && n1[2] != g2) return false;
  // The new flat faces: the open faces through d and e (the face between the
  // new slots holds them too but is linked).
  std::vector<std::pair<std::size_t, int>> open;
  for (std::size_t s : fresh)
    for (int k = 0; k < 4; ++k) {
      const Tet& t = dt.tets[s];
      if (t.n[k] == NONE && t.v[k] != d && t.v[k] != e) open.emplace_back(s, k);
    }
  if (open.size() != 2) return false;
  std::vector<std::size_t> border;
  for (std::size_t g : {g1, g2})
    for (int i = 0; i < 3; ++i) {
      const std::size_t o = dt.tets[g].n[i];
      if (o == NONE || o == g1 || o == g2 || !dt.is_live(o)) continue;
      if (std::find(border.begin(), border.end(), o) == border.end()) border.push_back(o);
    }
  dt.free_tet(g1);
  dt.free_tet(g2);
  std::vector<std::size_t> ghosts;
  for (const auto& [s, k] : open) {
    const auto f = canonical_face(dt.tets[s].v, k);
    const std::size_t g = dt.alloc_tet(Tet{{f[0], f[1], f[2], NONE}, {NONE, NONE, NONE, s}});
    dt.tets[s].n[k] = g;
    ghosts.push_back(g);
  }
  border.insert(border.end(), ghosts.begin(), ghosts.end());
  for (std::size_t g : ghosts)
    for (int i = 0; i < 3; ++i) {
      if (dt.tets[g].n[i] != NONE) continue;
      const auto key = face_key(canonical_face(dt.tets[g].v, i));
      for (std::size_t o : border) {
        if (o == g) continue;
        const int kk = face_with_key(dt.tets[o].v, key);
        if (kk < 0) continue;
        dt.tets[g].n[i] = o;
        dt.tets[o].n[kk] = g;
        break;
      }
    }
  return true;
}

// Outside links of the 2-to-3 and 2-to-2 flips: each face goes to the first
// new slot holding it and the live neighbour points back. Returns, per
// record, whether a new slot took it.
std::vector<char> link_outside_first_match(Delaunay3D& dt, std::span<const std::size_t> fresh,
                                           std::span<const OutsideFace> records) {
  std::vector<char> matched(records.size(), 0);
  for (std::size_t r = 0; r < records.size(); ++r) {
    const OutsideFace& rec = records[r];
    if (rec.neighbour == NONE || !dt.is_live(rec.neighbour)) continue;
    const auto key = face_key(rec.face);
    for (std::size_t s : fresh) {
      const int k = face_with_key(dt.tets[s].v, key);
      if (k < 0) continue;
      dt.tets[s].n[k] = rec.neighbour;
      matched[r] = 1;
      const int kk = face_with_key(dt.tets[rec.neighbour].v, key);
      if (kk >= 0) dt.tets[rec.neighbour].n[kk] = s;
      break;
    }
  }
  return matched;
}

struct Pair {
  std::size_t i1, i2;  // face indices of the shared face in t1 and t2
  std::array<std::size_t, 3> face;
  std::size_t d, e;  // apices of t1 and t2
};

// Range checks, ghost refusal and the shared face of a 2-to-x flip.
std::optional<Pair> shared_pair(const Delaunay3D& dt, std::size_t t1, std::size_t t2) {
  const Tet& a = dt.tets[tw::checked_index(t1, dt.tets.size(), "flip: slot")];
  const Tet& b = dt.tets[tw::checked_index(t2, dt.tets.size(), "flip: slot")];
  if (is_ghost(a.v) || is_ghost(b.v)) return std::nullopt;
  const auto shared = delaunay3d::shared_face_indices(a.v, b.v);
  if (!shared) return std::nullopt;
  TW_CHECK(shared->first <= 3 && shared->second <= 3, "flip: face index above 3");
  const int i1 = static_cast<int>(shared->first);
  return Pair{shared->first, shared->second, canonical_face(a.v, i1), a.v[shared->first],
              b.v[shared->second]};
}

// The six outside faces of the pair (t1, t2), t1's first, with their
// neighbours.
std::vector<OutsideFace> pair_outside(const Delaunay3D& dt, std::size_t t1, std::size_t t2,
                                      const Pair& p) {
  std::vector<OutsideFace> records;
  records.reserve(6);
  push_outside(dt.tets[t1], static_cast<int>(p.i1), records);
  push_outside(dt.tets[t2], static_cast<int>(p.i2), records);
  return records;
}

}  // namespace

std::optional<std::array<std::size_t, 3>> flip_2_to_3(Delaunay3D& dt, std::size_t t1,
                                                      std::size_t t2, const FlipGuard& guard) {
  const auto p = shared_pair(dt, t1, t2);
  if (!p) return std::nullopt;
  const auto [fa, fb, fc] = p->face;
  const std::size_t d = p->d, e = p->e;
  if (edge_exists_in_tets(dt, d, e)) return std::nullopt;
  // The apex segment must cross the shared face strictly inside.
  const auto [o1, o2, o3] = apex_orients(dt, p->face, d, e);
  if (o1 == 0.0 || o2 == 0.0 || o3 == 0.0) return std::nullopt;
  if (!((o1 > 0 && o2 > 0 && o3 > 0) || (o1 < 0 && o2 < 0 && o3 < 0))) return std::nullopt;
  std::array<Quad, 3> cand{Quad{fa, fb, d, e}, Quad{fb, fc, d, e}, Quad{fc, fa, d, e}};
  for (Quad& q : cand)
    if (!orient_candidate(dt, q)) return std::nullopt;
  const auto records = pair_outside(dt, t1, t2, *p);
  const std::array<std::size_t, 2> removed{t1, t2};
  const auto fresh = commit(dt, guard, EdgeKey{d, e}, std::nullopt, removed, cand, "flip_2_to_3");
  if (!fresh) return std::nullopt;
  link_outside_first_match(dt, *fresh, records);
  return std::array<std::size_t, 3>{(*fresh)[0], (*fresh)[1], (*fresh)[2]};
}

std::optional<std::array<std::size_t, 2>> flip_2_to_2(Delaunay3D& dt, std::size_t t1,
                                                      std::size_t t2, const FlipGuard& guard) {
  const auto p = shared_pair(dt, t1, t2);
  if (!p) return std::nullopt;
  const auto [fa, fb, fc] = p->face;
  const std::size_t d = p->d, e = p->e;
  const auto [o1, o2, o3] = apex_orients(dt, p->face, d, e);
  const int zeros = (o1 == 0.0) + (o2 == 0.0) + (o3 == 0.0);
  if (zeros != 1) return std::nullopt;
  // The zero names the face edge (y, z) coplanar with d and e; x is the
  // face's third corner.
  std::size_t x, y, z;
  if (o1 == 0.0) {
    x = fc, y = fb, z = fa;
  } else if (o2 == 0.0) {
    x = fa, y = fc, z = fb;
  } else {
    x = fb, y = fa, z = fc;
  }
  if (edge_exists_in_tets(dt, d, e)) return std::nullopt;
  std::array<Quad, 2> cand{Quad{x, z, d, e}, Quad{x, y, d, e}};
  for (Quad& q : cand)
    if (!orient_candidate(dt, q)) return std::nullopt;
  const auto records = pair_outside(dt, t1, t2, *p);
  const std::array<std::size_t, 2> removed{t1, t2};
  const auto fresh = commit(dt, guard, EdgeKey{d, e}, std::array<std::size_t, 3>{x, d, e},
                            removed, cand, "flip_2_to_2");
  if (!fresh) return std::nullopt;
  const auto matched = link_outside_first_match(dt, *fresh, records);
  std::vector<std::size_t> across;  // what lay across the two old faces through (y, z)
  for (std::size_t r = 0; r < records.size(); ++r)
    if (!matched[r] && records[r].neighbour != NONE && dt.is_live(records[r].neighbour))
      across.push_back(records[r].neighbour);
  if (across.size() == 2 && rebuild_hull_ghosts(dt, *fresh, d, e, across[0], across[1]))
    return std::array<std::size_t, 2>{(*fresh)[0], (*fresh)[1]};
  // The tets across the two old faces through (y, z) still point at t1 or t2,
  // ids the new slots may now be using: cut those links.
  for (std::size_t r = 0; r < records.size(); ++r) {
    const OutsideFace& rec = records[r];
    if (matched[r] || rec.neighbour == NONE || !dt.is_live(rec.neighbour)) continue;
    Tet& nb = dt.tets[rec.neighbour];
    const int kk = face_with_key(nb.v, face_key(rec.face));
    if (kk >= 0 && (nb.n[kk] == t1 || nb.n[kk] == t2)) nb.n[kk] = NONE;
  }
  return std::array<std::size_t, 2>{(*fresh)[0], (*fresh)[1]};
}

std::optional<std::array<std::size_t, 2>> flip_3_to_2(Delaunay3D& dt,
                                                      const std::array<std::size_t, 3>& slots,
                                                      std::size_t u, std::size_t v,
                                                      const FlipGuard& guard) {
  for (std::size_t s : slots) tw::checked_index(s, dt.tets.size(), "flip_3_to_2: slot");
  for (std::size_t s : slots)
    if (is_ghost(dt.tets[s].v)) return std::nullopt;
  // A repeated slot is not a ring of three: freeing it twice while a third
  // ring tet stays would leave the new pair overlapping that tet whenever the
  // volumes happen to balance.
  if (slots[0] == slots[1] || slots[1] == slots[2] || slots[0] == slots[2]) return std::nullopt;
  std::array<std::size_t, 3> apex{};
  int n = 0;
  for (std::size_t s : slots)
    for (std::size_t x : dt.tets[s].v) {
      if (x == u || x == v) continue;
      bool seen = false;
      for (int i = 0; i < n; ++i) seen = seen || apex[i] == x;
      if (seen) continue;
      if (n == 3) return std::nullopt;  // a fourth apex
      apex[n++] = x;
    }
  if (n != 3) return std::nullopt;
  const auto [a, b, c] = apex;
  const double o1 = orient(dt, a, b, c, u);
  const double o2 = orient(dt, a, b, c, v);
  if (o1 == 0.0 || o2 == 0.0) return std::nullopt;
  if (!((o1 > 0 && !(o2 > 0)) || (!(o1 > 0) && o2 > 0))) return std::nullopt;
  if (face_exists_in_tets(dt, a, b, c)) return std::nullopt;
  std::array<Quad, 2> cand{Quad{a, b, c, u}, Quad{a, b, c, v}};
  if (o1 < 0.0) std::swap(cand[0][0], cand[0][1]);
  if (o2 < 0.0) std::swap(cand[1][0], cand[1][1]);
  std::vector<OutsideFace> records;
  auto in_slots = [&](std::size_t x) { return x == slots[0] || x == slots[1] || x == slots[2]; };
  for (std::size_t s : slots) {
    const Tet& t = dt.tets[s];
    for (int k = 0; k < 4; ++k)
      if (t.n[k] == NONE || !in_slots(t.n[k])) records.push_back({t.n[k], canonical_face(t.v, k)});
  }
  const auto fresh = commit(dt, guard, std::nullopt, std::array<std::size_t, 3>{a, b, c}, slots,
                            cand, "flip_3_to_2");
  if (!fresh) return std::nullopt;
  for (const OutsideFace& rec : records) {
    if (rec.neighbour == NONE || !dt.is_live(rec.neighbour)) continue;
    const auto key = face_key(rec.face);
    for (std::size_t s : *fresh) {
      const int k = face_with_key(dt.tets[s].v, key);
      if (k < 0) continue;
      dt.tets[s].n[k] = rec.neighbour;
      Tet& nb = dt.tets[rec.neighbour];
      for (int kk = 0; kk < 4; ++kk)
        if (in_slots(nb.n[kk]) && face_key(canonical_face(nb.v, kk)) == key) {
          nb.n[kk] = s;
          break;
        }
    }
  }
  return std::array<std::size_t, 2>{(*fresh)[0], (*fresh)[1]};
}

std::optional<std::vector<std::size_t>> edge_ring_cycle(const Delaunay3D& dt, std::size_t u,
                                                        std::size_t v) {
  std::size_t start = NONE;
  if (!dt.vert_tets.empty()) {
    if (u >= dt.vert_tets.size()) return std::nullopt;
    for (std::uint32_t s : dt.vert_tets[u])
      if (dt.is_live(s) && holds(dt.tets[s], v)) {
        start = s;
        break;
      }
  } else {
    for (std::size_t s = 0; s < dt.tets.size(); ++s)
      if (dt.is_live(s) && holds(dt.tets[s], u) && holds(dt.tets[s], v)) {
        start = s;
        break;
      }
  }
  if (start == NONE) return std::nullopt;
  const auto first = tet_ring_apices(dt.tets, start, u, v);
  if (!first) return std::nullopt;
  std::size_t prev = first->first;
  std::vector<std::size_t> ring{start};
  std::size_t cur = start;
  for (;;) {
    const auto ap = tet_ring_apices(dt.tets, cur, u, v);
    if (!ap) return std::nullopt;
    const std::size_t far = ap->first == prev ? ap->second : ap->first;
    prev = far;
    const Tet& t = dt.tets[cur];
    int exit_face = -1;
    for (int k = 0; k < 4 && exit_face < 0; ++k) {
      const auto f = canonical_face(t.v, k);
      auto in = [&](std::size_t x) { return f[0] == x || f[1] == x || f[2] == x; };
      if (in(u) && in(v) && in(far)) exit_face = k;
    }
    if (exit_face < 0) return std::nullopt;
    const std::size_t next = t.n[exit_face];
    if (!dt.is_live(next)) return std::nullopt;
    if (next == start) return ring;
    for (std::size_t r : ring)
      if (r == next) return std::nullopt;
    if (ring.size() > dt.tets.size()) return std::nullopt;
    ring.push_back(next);
    cur = next;
  }
}

void relink_external(Delaunay3D& dt, std::span<const std::size_t> new_slots,
                     std::span<const OutsideFace> records) {
  if (new_slots.empty() || records.empty()) return;
  for (const OutsideFace& rec : records) {
    const auto key = face_key(rec.face);
    std::size_t hit = NONE;
    for (std::size_t s : new_slots) {
      Tet& t = dt.tets[tw::checked_index(s, dt.tets.size(), "relink_external: slot")];
      const int k = face_with_key(t.v, key);
      if (k < 0) continue;
      t.n[k] = rec.neighbour;
      hit = s;
      break;
    }
    if (hit == NONE || rec.neighbour == NONE || !dt.is_live(rec.neighbour)) continue;
    Tet& nb = dt.tets[rec.neighbour];
    const int kk = face_with_key(nb.v, key);
    if (kk >= 0) nb.n[kk] = hit;
  }
}

namespace {

// The 4-to-4 flip around edge (u, v) with ring r0..r3 in cyclic order:
// r_i = {u, v, a_i, a_i+1}; the new edge is the diagonal a0-a2 (or a1-a3
// when a0 or a2 is the ghost vertex, i.e. (u, v) is a hull edge).
std::optional<std::vector<std::size_t>> flip_ring4(Delaunay3D& dt,
                                                   const std::vector<std::size_t>& ring,
                                                   std::size_t u, std::size_t v,
                                                   const FlipGuard& guard) {
  std::array<std::size_t, 4> a{};
  std::array<std::pair<std::size_t, std::size_t>, 4> apices{};
  for (int i = 0; i < 4; ++i) {
    const auto ap = tet_ring_apices(dt.tets, ring[i], u, v);
    if (!ap) return std::nullopt;
    apices[i] = *ap;
  }
  for (int i = 0; i < 4; ++i) {
    const Tet& next = dt.tets[ring[(i + 1) % 4]];
    const bool h1 = holds(next, apices[i].first), h2 = holds(next, apices[i].second);
    if (h1 == h2) return std::nullopt;  // neither, or both: not a ring of four
    a[i] = h1 ? apices[i].second : apices[i].first;
  }
  for (int i = 0; i < 4; ++i) {
    const auto [p, q] = apices[i];
    const std::size_t x = a[i], y = a[(i + 1) % 4];
    if (!((p == x && q == y) || (p == y && q == x))) return std::nullopt;
  }
  std::size_t X, Y, W1, W2;
  if (a[0] != NONE && a[2] != NONE) {
    X = a[0], Y = a[2], W1 = a[1], W2 = a[3];
  } else {
    if (a[1] == NONE || a[3] == NONE) return std::nullopt;
    X = a[1], Y = a[3], W1 = a[0], W2 = a[2];
  }
  if (X == Y || edge_exists_in_tets(dt, X, Y)) return std::nullopt;
  // The four new tets have the old ring's outer faces, so they fill it
  // exactly when each is positive in the order those faces give it. The
  // candidates below are put in positive order blindly, so check first: with
  // near-coplanar apexes an inverted one passes the volume guard and the new
  // tets overlap on one side and leave a gap on the other.
  if (W1 != NONE && W2 != NONE) {
    const double s = orient(dt, u, v, X, W1);
    const double want[4] = {-s, s, -s, s};
    const double got[4] = {orient(dt, X, W1, Y, u), orient(dt, X, W1, Y, v), orient(dt, X, Y, W2, u),
                           orient(dt, X, Y, W2, v)};
    for (int k = 0; k < 4; ++k)
      if (!((want[k] > 0.0 && got[k] > 0.0) || (want[k] < 0.0 && got[k] < 0.0))) return std::nullopt;
  } else if (const std::size_t W = W2 != NONE ? W2 : W1; W != NONE) {
    // An edge on the hull, W the real one of W1 and W2: the real tets
    // (u, v, X, W) and (u, v, W, Y) become (X, Y, W, u) and (X, Y, W, v),
    // which keep the old outer faces only with u on the side of (X, Y, W)
    // that the orientation of (u, v, X, W) names and v on the other. Nearly
    // flat ones put in positive order blindly would fold over their
    // neighbours.
    const double s = orient(dt, u, v, X, W);
    const double got_u = orient(dt, X, Y, W, u), got_v = orient(dt, X, Y, W, v);
    if (!((s > 0.0 && got_u > 0.0 && got_v < 0.0) || (s < 0.0 && got_u < 0.0 && got_v > 0.0)))
      return std::nullopt;
  }
  std::array<Quad, 4> cand{Quad{X, W1, Y, u}, Quad{X, W1, Y, v}, Quad{X, Y, W2, u},
                           Quad{X, Y, W2, v}};
  for (Quad& q : cand) {
    std::array<std::size_t, 4> real{};
    int n = 0;
    for (std::size_t x : q)
      if (x != NONE) real[n++] = x;
    if (n == 4) {
      if (!orient_candidate(dt, q)) return std::nullopt;
    } else if (n == 3) {
      // A hull tet over the three real corners; a degenerate (zero-area)
      // hull face refuses.
      const Point& pa = pt(dt, real[0]);
      const Point& pb = pt(dt, real[1]);
      const Point& pc = pt(dt, real[2]);
      const double ux = pb[0] - pa[0], uy = pb[1] - pa[1], uz = pb[2] - pa[2];
      const double wx = pc[0] - pa[0], wy = pc[1] - pa[1], wz = pc[2] - pa[2];
      const double cx = uy * wz - uz * wy, cy = uz * wx - ux * wz, cz = ux * wy - uy * wx;
      if (cx * cx + cy * cy + cz * cz == 0.0) return std::nullopt;
      q = dt.oriented_hull_tet(real[0], real[1], real[2]);
    } else {
      return std::nullopt;
    }
  }
  std::vector<OutsideFace> records;
  auto in_ring = [&](std::size_t x) {
    return x == ring[0] || x == ring[1] || x == ring[2] || x == ring[3];
  };
  for (std::size_t s : ring) {
    const Tet& t = dt.tets[s];
    for (int k = 0; k < 4; ++k) {
      const auto f = canonical_face(t.v, k);
      const bool has_u = f[0] == u || f[1] == u || f[2] == u;
      const bool has_v = f[0] == v || f[1] == v || f[2] == v;
      if (has_u && has_v) continue;
      if (t.n[k] != NONE && in_ring(t.n[k])) continue;
      records.push_back({t.n[k], f});
    }
  }
  const auto fresh = commit(dt, guard, EdgeKey{X, Y}, std::nullopt, ring, cand, "flip_ring4");
  if (!fresh) return std::nullopt;
  relink_external(dt, *fresh, records);
  return fresh;
}

}  // namespace

std::optional<std::vector<std::size_t>> flip_nm(Delaunay3D& dt, std::size_t u, std::size_t v,
                                                const FlipGuard& guard) {
  const auto ring = edge_ring_cycle(dt, u, v);
  if (!ring) return std::nullopt;
  if (ring->size() == 3) {
    for (std::size_t s : *ring)
      if (is_ghost(dt.tets[s].v)) return std::nullopt;
    const auto pair = flip_3_to_2(dt, {(*ring)[0], (*ring)[1], (*ring)[2]}, u, v, guard);
    if (!pair) return std::nullopt;
    return std::vector<std::size_t>{(*pair)[0], (*pair)[1]};
  }
  if (ring->size() == 4) return flip_ring4(dt, *ring, u, v, guard);
  return std::nullopt;
}

}  // namespace tarnwick::volume::boundary_recovery
