// Local edits of Delaunay3D: the face split, the edge splits (at a new point
// and at an existing vertex), the 1-to-4 split and Steiner-point insertion.
//
// Every edit plans all new tets and makes every test first; the store changes
// only after all tests passed, so a refusal leaves it exactly as it was. A
// planned child whose orientation comes out negative is refused rather than
// re-ordered: re-ordering would make an inverted tet that overlaps its
// neighbours look valid.
#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/fail.hpp"
#include "base/fmt.hpp"
#include "base/knobs.hpp"
#include "volume/delaunay3d.hpp"

namespace tarnwick::volume::delaunay3d {

using predicates3d::orient_3d;

namespace {

// ---- diagnostics helpers ---------------------------------------------------

template <std::size_t N>
std::string list_str(const std::array<double, N>& v) {
  std::string s = "[";
  for (std::size_t k = 0; k < N; ++k) {
    if (k) s += ", ";
    s += tw::fmt::num(v[k]);
  }
  return s + "]";
}

std::string ids_str(const std::array<std::size_t, 3>& v) {
  std::string s = "[";
  for (std::size_t k = 0; k < 3; ++k) {
    if (k) s.append(", ");
    s.append(std::to_string(v[k]));
  }
  s.push_back(']');
  return s;
}

// ---- geometry helpers ------------------------------------------------------

inline bool holds(const std::array<std::size_t, 4>& v, std::size_t id) {
  return v[0] == id || v[1] == id || v[2] == id || v[3] == id;
}

inline int position_of(const std::array<std::size_t, 4>& v, std::size_t id) {
  for (int i = 0; i < 4; ++i)
    if (v[i] == id) return i;
  return -1;
}

inline bool has_none(const std::array<std::size_t, 4>& v) {
  return v[0] == NONE || v[1] == NONE || v[2] == NONE || v[3] == NONE;
}

using detail::face_with_key;

// A new vertex must have finite coordinates: with a NaN or an infinity every
// orientation involving it is NaN, which the planning reads as "keep", and the
// split would commit tets of no defined orientation around it.
inline bool finite_point(const Point& p) {
  return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

inline double cross_norm2(const Point& a, const Point& b, const Point& c) {
  const double ux = b[0] - a[0], uy = b[1] - a[1], uz = b[2] - a[2];
  const double vx = c[0] - a[0], vy = c[1] - a[1], vz = c[2] - a[2];
  const double x = uy * vz - uz * vy, y = uz * vx - ux * vz, z = ux * vy - uy * vx;
  return (x * x + y * y) + z * z;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared pieces

namespace {

// Position of a vertex id while a split is planned: np (the vertex count)
// stands for the point about to be appended.
struct Positions {
  const std::vector<Point>& verts;
  const Point& p;
  const Point& operator()(std::size_t id) const {
    if (id == verts.size()) return p;
    return verts[tw::checked_index(id, verts.size(), "split: vertex")];
  }
};

// Orientation quadruple of p against the real tet t.
std::array<double, 4> quadruple(const Delaunay3D& d, const Tet& t, const Point& p) {
  const std::size_t nv = d.verts.size();
  const Point& a = d.verts[tw::checked_index(t.v[0], nv, "steiner: vertex")];
  const Point& b = d.verts[tw::checked_index(t.v[1], nv, "steiner: vertex")];
  const Point& c = d.verts[tw::checked_index(t.v[2], nv, "steiner: vertex")];
  const Point& e = d.verts[tw::checked_index(t.v[3], nv, "steiner: vertex")];
  return {orient_3d(p, b, c, e), orient_3d(a, p, c, e), orient_3d(a, b, p, e), orient_3d(a, b, c, p)};
}

double tet_volume6(const Delaunay3D& d, const Tet& t) {
  const std::size_t nv = d.verts.size();
  return orient_3d(d.verts[tw::checked_index(t.v[0], nv, "steiner: vertex")],
                   d.verts[tw::checked_index(t.v[1], nv, "steiner: vertex")],
                   d.verts[tw::checked_index(t.v[2], nv, "steiner: vertex")],
                   d.verts[tw::checked_index(t.v[3], nv, "steiner: vertex")]);
}


enum class Plan { Ok, Refuse };

// Settles the corner order of one planned child. A real child is its parent
// with one corner replaced by the new vertex, listed in the order whose
// parent orientation is `parent_sign` (orient_3d of the parent's corners in
// that order). The child's orientation is the parent's times the new
// vertex's barycentric coordinate for the replaced corner, so a child of the
// opposite sign means the new vertex lies beyond the face the child keeps:
// the child would be inverted and overlap its neighbour, and the split is
// refused. A child of the parent's sign is put into positive order by
// exchanging its first two entries when needed. A flat parent (sign exactly
// 0) takes only flat children: the new vertex lies in its plane. Off that
// plane, by however little, the children of a flat tet cut at an edge have
// opposite signs (their volumes add up to the parent's zero), and those of
// one cut at a face mostly do too; ordering them blindly would fold one over
// its neighbours. Such a split is refused, and the caller places the point
// by exact signs instead. A ghost child gets the hull orientation.
Plan settle_child(const Delaunay3D& d, const Positions& pos, std::array<std::size_t, 4>& tet,
                  double parent_sign, const Point& p) {
  if (!has_none(tet)) {
    const double oc = orient_3d(pos(tet[0]), pos(tet[1]), pos(tet[2]), pos(tet[3]));
    if (parent_sign == 0.0) {
      if (oc != 0.0) return Plan::Refuse;
    } else {
      if (oc == 0.0) return Plan::Refuse;
      if ((oc < 0.0 && parent_sign > 0.0) || (oc > 0.0 && parent_sign < 0.0)) return Plan::Refuse;
    }
    if (oc < 0.0) std::swap(tet[0], tet[1]);
    return Plan::Ok;
  }
  std::array<std::size_t, 3> ids{};
  int k = 0;
  for (std::size_t id : tet) {
    if (id == NONE) continue;
    if (k == 3) return Plan::Refuse;
    ids[k++] = id;
  }
  if (k != 3) return Plan::Refuse;
  if (cross_norm2(pos(ids[0]), pos(ids[1]), pos(ids[2])) == 0.0) return Plan::Refuse;
  tet = d.oriented_hull_tet_pt(ids[0], ids[1], ids[2], p);
  return Plan::Ok;
}

// Orientation of four ids in the given order (0 when one is NONE: ghosts
// have no sign of their own).
double order_sign(const Positions& pos, std::size_t a, std::size_t b, std::size_t c, std::size_t x) {
  if (a == NONE || b == NONE || c == NONE || x == NONE) return 0.0;
  return orient_3d(pos(a), pos(b), pos(c), pos(x));
}

// Candidate slots around vertex a: its incident list when built, else all.
std::vector<std::size_t> slots_around(const Delaunay3D& d, std::size_t a) {
  std::vector<std::size_t> out;
  if (!d.vert_tets.empty()) {
    if (a < d.vert_tets.size()) out.assign(d.vert_tets[a].begin(), d.vert_tets[a].end());
  } else {
    out.resize(d.tets.size());
    for (std::size_t s = 0; s < out.size(); ++s) out[s] = s;
  }
  return out;
}

}  // namespace

void Delaunay3D::link_new_slots(std::span<const std::size_t> slots, std::span<const Child> children,
                                std::span<const Replaced> replaced, std::span<const std::size_t> parent) {
  TW_CHECK(parent.size() == slots.size(), "link_new_slots: one parent per new slot");
  for (std::size_t h : parent) tw::checked_index(h, replaced.size(), "link_new_slots: parent");
  using Key = std::array<std::size_t, 3>;
  auto key_of = [&](std::size_t ns, int j) {
    Key f{};
    int k = 0;
    for (int i = 0; i < 4; ++i)
      if (i != j) f[k++] = tets[ns].v[i];
    return face_key(f);
  };
  std::vector<std::array<Key, 4>> keys(slots.size());
  for (std::size_t k = 0; k < slots.size(); ++k)
    for (int j = 0; j < 4; ++j) keys[k][j] = key_of(slots[k], j);
  // How many new faces carry each key: the keys, sorted, counted by range.
  std::vector<Key> all_keys;
  all_keys.reserve(4 * keys.size());
  for (const auto& ks : keys) all_keys.insert(all_keys.end(), ks.begin(), ks.end());
  std::sort(all_keys.begin(), all_keys.end());
  auto holders = [&](const Key& key) {
    const auto [lo, hi] = std::equal_range(all_keys.begin(), all_keys.end(), key);
    return static_cast<std::size_t>(hi - lo);
  };

  // A face that at most two new tets hold pairs them.
  struct Open {
    Key key;
    std::size_t slot;
    std::size_t face;
  };
  std::vector<Open> open;
  open.reserve(slots.size() * 2);
  std::vector<std::array<bool, 4>> crowded(slots.size(), {false, false, false, false});
  for (std::size_t k = 0; k < slots.size(); ++k) {
    const std::size_t ns = slots[k];
    for (int j = 0; j < 4; ++j) {
      const Key& key = keys[k][j];
      if (holders(key) > 2) {
        crowded[k][j] = true;
        continue;
      }
      bool found = false;
      for (std::size_t m = 0; m < open.size(); ++m) {
        if (detail::same_key(open[m].key, key)) {
          tets[ns].n[j] = open[m].slot;
          tets[open[m].slot].n[open[m].face] = ns;
          open[m] = open.back();
          open.pop_back();
          found = true;
          break;
        }
      }
      if (!found) open.push_back({key, ns, static_cast<std::size_t>(j)});
    }
  }

  // A face that more new tets hold (the children of replaced tets with the
  // same corners) is paired as the replaced tets were: with the sibling cut
  // from the same tet, else with the child of the replaced tet that lay
  // across the face it was cut from.
  auto replaced_index = [&](std::size_t slot) {
    for (std::size_t h = 0; h < replaced.size(); ++h)
      if (replaced[h].slot == slot) return h;
    return NONE;
  };
  auto open_holder = [&](std::size_t h, std::size_t skip, const Key& key) -> std::pair<std::size_t, int> {
    for (std::size_t k2 = 0; k2 < slots.size(); ++k2) {
      if (k2 == skip || parent[k2] != h) continue;
      for (int j2 = 0; j2 < 4; ++j2)
        if (crowded[k2][j2] && tets[slots[k2]].n[j2] == NONE && detail::same_key(keys[k2][j2], key))
          return {k2, j2};
    }
    return {NONE, -1};
  };
  for (std::size_t k = 0; k < slots.size(); ++k) {
    const std::size_t ns = slots[k];
    const Tet& from = replaced[parent[k]].tet;
    for (int j = 0; j < 4; ++j) {
      if (!crowded[k][j] || tets[ns].n[j] != NONE) continue;
      const Key& key = keys[k][j];
      auto partner = open_holder(parent[k], k, key);
      if (partner.first == NONE) {
        // The face of the replaced tet this one comes from: the new corner
        // back in place of the corner it took over.
        std::size_t added = NONE, dropped = NONE;
        for (std::size_t x : tets[ns].v)
          if (!holds(from.v, x)) added = x;
        for (std::size_t x : from.v)
          if (!holds(tets[ns].v, x)) dropped = x;
        Key f = key;
        for (std::size_t& x : f)
          if (x == added) x = dropped;
        const int fi = face_with_key(from.v, face_key(f));
        const std::size_t h = fi < 0 ? NONE : replaced_index(from.n[fi]);
        if (h != NONE) partner = open_holder(h, k, key);
      }
      if (partner.first == NONE) continue;
      tets[ns].n[j] = slots[partner.first];
      tets[slots[partner.first]].n[partner.second] = ns;
    }
  }

  // Outer faces. A replaced neighbour is gone (its slot may already hold a
  // new tet); the face towards it was paired above.
  const std::size_t count = std::min(slots.size(), children.size());
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t nb = children[k].outer_neighbour;
    if (nb == NONE || !is_live(nb) || replaced_index(nb) != NONE) continue;
    const std::size_t ns = slots[k];
    const auto key = face_key(children[k].outer_face);
    const int j = face_with_key(tets[ns].v, key);
    if (j < 0) continue;
    tets[ns].n[j] = nb;
    const int j2 = face_with_key(tets[nb].v, key);
    if (j2 >= 0) tets[nb].n[j2] = ns;
  }
}

// ---------------------------------------------------------------------------
// Face split

std::optional<std::size_t> Delaunay3D::split_face_on_constraint(std::size_t a, std::size_t b,
                                                                std::size_t c, const Point& p) {
  if (a == c || a == b || b == c || !finite_point(p)) return std::nullopt;

  struct Owner {
    std::size_t slot;
    std::size_t x;
  };
  std::vector<Owner> owners;
  for (std::size_t s : slots_around(*this, a)) {
    if (!is_live(s)) continue;
    const auto& v = tets[s].v;
    if (!holds(v, a) || !holds(v, b) || !holds(v, c)) continue;
    int fourth = -1;
    for (int i = 0; i < 4; ++i)
      if (v[i] != a && v[i] != b && v[i] != c) {
        fourth = i;
        break;
      }
    if (fourth < 0) continue;
    owners.push_back({s, v[fourth]});
  }
  if (owners.empty()) return std::nullopt;

  const std::size_t np = verts.size();
  const Positions pos{verts, p};
  std::vector<Child> children;
  children.reserve(owners.size() * 3);
  for (const Owner& ow : owners) {
    const Tet& t = tets[ow.slot];
    const std::size_t x = ow.x;
    // (a, b, np, x), (b, c, np, x), (c, a, np, x) replace c, a, b in the
    // parent order (a, b, c, x) or its cyclic shifts: one reference sign.
    const double sign = order_sign(pos, a, b, c, x);
    const std::size_t nbr_a = t.n[position_of(t.v, a)];
    const std::size_t nbr_b = t.n[position_of(t.v, b)];
    const std::size_t nbr_c = t.n[position_of(t.v, c)];
    Child planned[3] = {{{a, b, np, x}, {a, b, x}, nbr_c},
                        {{b, c, np, x}, {b, c, x}, nbr_a},
                        {{c, a, np, x}, {c, a, x}, nbr_b}};
    for (Child& ch : planned) {
      if (settle_child(*this, pos, ch.tet, sign, p) != Plan::Ok) return std::nullopt;
      children.push_back(ch);
    }
  }

  std::vector<Replaced> replaced;
  std::vector<std::size_t> parent;
  replaced.reserve(owners.size());
  parent.reserve(children.size());
  for (std::size_t o = 0; o < owners.size(); ++o) {
    replaced.push_back({owners[o].slot, tets[owners[o].slot]});
    parent.insert(parent.end(), 3, o);
  }
  const std::size_t id = push_vertex(p);
  for (const Owner& ow : owners) free_tet(ow.slot);
  std::vector<std::size_t> slots;
  slots.reserve(children.size());
  for (const Child& ch : children) slots.push_back(alloc_tet(Tet{ch.tet, {NONE, NONE, NONE, NONE}}));
  link_new_slots(slots, children, replaced, parent);
  return id;
}

// ---------------------------------------------------------------------------
// Edge split at an existing vertex

bool Delaunay3D::split_edge_at_vertex(std::size_t a, std::size_t b, std::size_t w) {
  if (w == b || a == b || w == a) return false;

  std::vector<std::size_t> ring;
  for (std::size_t s : slots_around(*this, a)) {
    if (!is_live(s)) continue;
    const auto& v = tets[s].v;
    if (holds(v, a) && holds(v, b)) ring.push_back(s);
  }
  if (ring.empty()) return false;

  std::vector<std::size_t> flat_ring, split_ring;
  for (std::size_t s : ring) (holds(tets[s].v, w) ? flat_ring : split_ring).push_back(s);

  const bool dbg = tw::knobs::flag(tw::knobs::name::SEV_DBG);
  auto bail = [&](const std::string& why) {
    if (dbg)
      tw::eprint("    [sev DBG] split_edge_at_vertex(" + std::to_string(a) + "," + std::to_string(b) +
                  ";" + std::to_string(w) + "): bail \u2014 " + why);
    return false;
  };

  for (std::size_t s : flat_ring)
    if (has_none(tets[s].v)) return bail("hull tet contains w");

  // Flat tets holding w are only dropped when w really lies inside the edge.
  // Without them the caller's own test stands (a w that no child can be
  // built around positively is refused by the planning below).
  if (!flat_ring.empty()) {
    const std::size_t nv = verts.size();
    const Point& A = verts[tw::checked_index(a, nv, "split_edge_at_vertex: vertex")];
    const Point& B = verts[tw::checked_index(b, nv, "split_edge_at_vertex: vertex")];
    const Point& W = verts[tw::checked_index(w, nv, "split_edge_at_vertex: vertex")];
    const double dx = B[0] - A[0], dy = B[1] - A[1], dz = B[2] - A[2];
    const double l2 = (dx * dx + dy * dy) + dz * dz;
    const double tau =
        l2 > 0.0 ? ((W[0] - A[0]) * dx + (W[1] - A[1]) * dy + (W[2] - A[2]) * dz) / l2 : -1.0;
    bool on_edge = tau > 0.0 && tau < 1.0;
    if (on_edge) {
      const double qx = W[0] - (A[0] + tau * dx), qy = W[1] - (A[1] + tau * dy),
                   qz = W[2] - (A[2] + tau * dz);
      on_edge = (qx * qx + qy * qy) + qz * qz <= 1e-24 * l2;
    }
    if (!on_edge) return bail("w not on the open edge within tolerance");
  }
  if (split_ring.empty()) return bail("entire ring is degenerate");

  auto in_flat = [&](std::size_t s) {
    return std::find(flat_ring.begin(), flat_ring.end(), s) != flat_ring.end();
  };

  // Faces of the removed flat tets that border the rest of the mesh.
  using Key = std::array<std::size_t, 3>;
  std::vector<std::pair<Key, std::vector<std::size_t>>> patches;
  for (std::size_t s : flat_ring) {
    const Tet& t = tets[s];
    for (int i = 0; i < 4; ++i) {
      const auto f = canonical_face(t.v, i);
      if ((f[0] == a || f[1] == a || f[2] == a) && (f[0] == b || f[1] == b || f[2] == b)) continue;
      const std::size_t nb = t.n[i];
      if (nb != NONE && in_flat(nb)) continue;
      const Key key = face_key(f);
      auto it = std::find_if(patches.begin(), patches.end(), [&](const auto& e) { return e.first == key; });
      if (it == patches.end()) patches.push_back({key, {nb}});
      else it->second.push_back(nb);
    }
  }
  std::sort(patches.begin(), patches.end());

  const Positions pos{verts, verts[w]};  // no new point: ids are all existing
  std::vector<Child> children;
  children.reserve(split_ring.size() * 2);
  for (std::size_t s : split_ring) {
    const Tet& t = tets[s];
    std::size_t others[2];
    int k = 0;
    bool ok = true;
    for (std::size_t id : t.v) {
      if (id == a || id == b) continue;
      if (k == 2) {
        ok = false;
        break;
      }
      others[k++] = id;
    }
    if (!ok || k != 2) return false;
    const std::size_t c = others[0], d = others[1];
    const int ia = position_of(t.v, a), ib = position_of(t.v, b);
    const double sign = order_sign(pos, a, b, c, d);
    Child ca{{w, b, c, d}, {b, c, d}, t.n[ia]};
    Child cb{{a, w, c, d}, {a, c, d}, t.n[ib]};
    if (settle_child(*this, pos, ca.tet, sign, verts[w]) != Plan::Ok) return false;
    if (settle_child(*this, pos, cb.tet, sign, verts[w]) != Plan::Ok) return false;
    children.push_back(ca);
    children.push_back(cb);
  }

  auto child_holds = [](const Child& ch, const Key& f) {
    return holds(ch.tet, f[0]) && holds(ch.tet, f[1]) && holds(ch.tet, f[2]);
  };
  for (const auto& [f, nbrs] : patches) {
    if (nbrs.size() == 1) {
      std::size_t owners = 0;
      for (const Child& ch : children)
        if (child_holds(ch, f)) ++owners;
      if (owners != 1)
        return bail("patch face " + ids_str(f) + " owned by " + std::to_string(owners) + " children");
    } else if (nbrs.size() == 2) {
      for (std::size_t nb : nbrs)
        if (nb == NONE || !is_live(nb) || in_flat(nb)) return bail("paired patch with unusable neighbour");
    } else {
      return bail("patch face " + ids_str(f) + " with " + std::to_string(nbrs.size()) + " neighbours");
    }
  }

  std::vector<Replaced> replaced;
  std::vector<std::size_t> parent;
  replaced.reserve(ring.size());
  parent.reserve(children.size());
  for (std::size_t s : flat_ring) replaced.push_back({s, tets[s]});
  for (std::size_t s : split_ring) {
    parent.insert(parent.end(), 2, replaced.size());
    replaced.push_back({s, tets[s]});
  }
  for (std::size_t s : flat_ring) free_tet(s);
  for (std::size_t s : split_ring) free_tet(s);
  std::vector<std::size_t> slots;
  slots.reserve(children.size());
  for (const Child& ch : children) slots.push_back(alloc_tet(Tet{ch.tet, {NONE, NONE, NONE, NONE}}));
  link_new_slots(slots, children, replaced, parent);

  for (const auto& [f, nbrs] : patches) {
    if (nbrs.size() == 1) {
      const std::size_t nb = nbrs[0];
      std::size_t ns = NONE;
      for (std::size_t k = 0; k < children.size(); ++k)
        if (child_holds(children[k], f)) {
          ns = slots[k];
          break;
        }
      if (ns == NONE) continue;
      const int j = face_with_key(tets[ns].v, f);
      if (j < 0) continue;
      tets[ns].n[j] = nb;
      if (nb != NONE && is_live(nb)) {
        const int j2 = face_with_key(tets[nb].v, f);
        if (j2 >= 0) tets[nb].n[j2] = ns;
      }
    } else {
      const std::size_t t0 = nbrs[0], t1 = nbrs[1];
      const int j = face_with_key(tets[t0].v, f);
      const int j2 = face_with_key(tets[t1].v, f);
      if (j >= 0 && j2 >= 0) {
        tets[t0].n[j] = t1;
        tets[t1].n[j2] = t0;
      }
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Steiner insertion

std::optional<std::size_t> Delaunay3D::split_1_to_4(std::size_t t, const Point& p) {
  const Tet old = tets[t];
  if (has_none(old.v) || !finite_point(p)) return std::nullopt;
  const std::size_t np = verts.size();
  const Positions pos{verts, p};
  std::array<Child, 4> children;
  for (int i = 0; i < 4; ++i) {
    auto tet = old.v;
    tet[i] = np;
    const double oc = orient_3d(pos(tet[0]), pos(tet[1]), pos(tet[2]), pos(tet[3]));
    // The parent is positive: a child that is not lies beyond a face of it.
    if (oc < 0.0 || oc == 0.0) return std::nullopt;
    children[i] = Child{tet, canonical_face(old.v, i), old.n[i]};
  }
  const std::size_t id = push_vertex(p);
  free_tet(t);
  std::array<std::size_t, 4> slots;
  for (int i = 0; i < 4; ++i) slots[i] = alloc_tet(Tet{children[i].tet, {NONE, NONE, NONE, NONE}});
  const Replaced replaced[1] = {{t, old}};
  const std::size_t parent[4] = {0, 0, 0, 0};
  link_new_slots(slots, children, replaced, parent);
  return id;
}

std::optional<std::size_t> Delaunay3D::split_edge_on_constraint(std::size_t ea, std::size_t eb,
                                                                const Point& p) {
  auto snap = [&]() -> std::optional<std::size_t> {
    const std::size_t nv = verts.size();
    const Point& A = verts[tw::checked_index(ea, nv, "split_edge_on_constraint: vertex")];
    const Point& B = verts[tw::checked_index(eb, nv, "split_edge_on_constraint: vertex")];
    const double dx = B[0] - A[0], dy = B[1] - A[1], dz = B[2] - A[2];
    const double l2 = (dx * dx + dy * dy) + dz * dz;
    if (l2 <= 0.0) return std::nullopt;
    const double tau = ((p[0] - A[0]) * dx + (p[1] - A[1]) * dy + (p[2] - A[2]) * dz) / l2;
    if (tau <= 1e-6) return ea;
    if (tau >= 0.999999) return eb;
    return std::nullopt;
  };
  if (!finite_point(p)) return std::nullopt;
  if (ea == eb) return snap();

  std::vector<std::size_t> ring;
  for (std::size_t s : slots_around(*this, ea)) {
    if (!is_live(s)) continue;
    const auto& v = tets[s].v;
    if (holds(v, ea) && holds(v, eb)) ring.push_back(s);
  }
  if (ring.empty()) return snap();

  const std::size_t np = verts.size();
  const Positions pos{verts, p};
  std::vector<Child> children;
  children.reserve(ring.size() * 2);
  for (std::size_t s : ring) {
    const Tet& t = tets[s];
    std::size_t others[2];
    int k = 0;
    bool ok = true;
    for (std::size_t id : t.v) {
      if (id == ea || id == eb) continue;
      if (k == 2) {
        ok = false;
        break;
      }
      others[k++] = id;
    }
    if (!ok || k != 2) return snap();
    const double sign = order_sign(pos, ea, eb, others[0], others[1]);
    const int ia = position_of(t.v, ea), ib = position_of(t.v, eb);
    Child ca{{np, eb, others[0], others[1]}, {eb, others[0], others[1]}, t.n[ia]};
    Child cb{{ea, np, others[0], others[1]}, {ea, others[0], others[1]}, t.n[ib]};
    if (settle_child(*this, pos, ca.tet, sign, p) != Plan::Ok) return snap();
    if (settle_child(*this, pos, cb.tet, sign, p) != Plan::Ok) return snap();
    children.push_back(ca);
    children.push_back(cb);
  }

  std::vector<Replaced> replaced;
  std::vector<std::size_t> parent;
  replaced.reserve(ring.size());
  parent.reserve(children.size());
  for (std::size_t s : ring) {
    parent.insert(parent.end(), 2, replaced.size());
    replaced.push_back({s, tets[s]});
  }
  const std::size_t id = push_vertex(p);
  for (std::size_t s : ring) free_tet(s);
  std::vector<std::size_t> slots;
  slots.reserve(children.size());
  for (const Child& ch : children) slots.push_back(alloc_tet(Tet{ch.tet, {NONE, NONE, NONE, NONE}}));
  link_new_slots(slots, children, replaced, parent);
  return id;
}

std::optional<std::size_t> Delaunay3D::classify_and_split(std::size_t t, const std::array<double, 4>& o,
                                                          double tol, const Point& p) {
  tw::checked_index(t, tets.size(), "classify_and_split: slot");
  if (auto r = classify_and_split_within(t, o, tol, p)) return r;
  // A point within the tolerance of a face or an edge but not exactly on it
  // makes some tet around that face or edge fold over when split there, and
  // the split is refused. Placed by the exact signs instead (strictly inside:
  // a 1-to-4 split; exactly on a face or edge: that split) it always fits.
  bool differs = false;
  for (double x : o) differs = differs || (tol >= std::fabs(x) && x != 0.0);
  if (!differs) return std::nullopt;
  return classify_and_split_within(t, o, 0.0, p);
}

std::optional<std::size_t> Delaunay3D::classify_and_split_within(std::size_t t, const std::array<double, 4>& o,
                                                                 double tol, const Point& p) {
  int zeros[4];
  int nz = 0;
  for (int i = 0; i < 4; ++i)
    if (tol >= std::fabs(o[i])) zeros[nz++] = i;
  const Tet& tt = tets[t];
  switch (nz) {
    case 0:
      return split_1_to_4(t, p);
    case 1: {
      const auto f = canonical_face(tt.v, zeros[0]);
      if (f[0] == NONE || f[1] == NONE || f[2] == NONE) return std::nullopt;
      return split_face_on_constraint(f[0], f[1], f[2], p);
    }
    case 2: {
      std::size_t e[2];
      int k = 0;
      for (int i = 0; i < 4; ++i)
        if (i != zeros[0] && i != zeros[1]) e[k++] = tt.v[i];
      if (e[0] == NONE || e[1] == NONE) return std::nullopt;
      return split_edge_on_constraint(e[0], e[1], p);
    }
    case 3: {
      int m = 0;
      while (m == zeros[0] || m == zeros[1] || m == zeros[2]) ++m;
      if (tt.v[m] == NONE) return std::nullopt;
      return tt.v[m];
    }
    default:
      return std::nullopt;
  }
}

namespace {

// Adds p, lying outside the hull, as a new hull vertex: a patch of hull
// faces p sees (strictly, by the exact sign) each become a tet with p, and
// the rim of that patch a ring of new hull faces through p. A point on a
// segment that runs along a nearly planar stretch of the hull lands outside
// it by rounding, often beyond faces whose tets are too flat for a face
// split to take it; the cone over the faces it sees always does. Nothing
// else changes, so the edges and faces recovered so far stay. The patch
// starts at `start`, a hull tet the walk towards p ended in (or one of its
// neighbours on the hull, when p lies in its face's plane). All or nothing:
// no edit unless the patch is a disc bounded by one simple ring of edges.
std::optional<std::size_t> extend_hull(Delaunay3D& d, std::size_t start, const Point& p) {
  const std::size_t nt = d.tets.size();
  const std::size_t nv = d.verts.size();
  auto ghost = [&](std::size_t s) { return s < nt && d.is_live(s) && d.tets[s].v[3] == NONE; };
  auto sees = [&](std::size_t s) {
    const Tet& g = d.tets[s];
    return orient_3d(d.verts[tw::checked_index(g.v[0], nv, "extend_hull: vertex")],
                     d.verts[tw::checked_index(g.v[1], nv, "extend_hull: vertex")],
                     d.verts[tw::checked_index(g.v[2], nv, "extend_hull: vertex")], p) > 0.0;
  };
  if (!ghost(start)) return std::nullopt;
  if (!sees(start)) {
    // p lies in the plane of the face the walk left by (or the walk met
    // rounding): a hull face nearby that p does see starts the patch.
    std::vector<std::size_t> near{start};
    std::set<std::size_t> met{start};
    std::size_t found = NONE;
    for (std::size_t k = 0; k < near.size() && k < 64 && found == NONE; ++k)
      for (std::size_t h : d.tets[near[k]].n)
        if (ghost(h) && met.insert(h).second) {
          if (sees(h)) {
            found = h;
            break;
          }
          near.push_back(h);
        }
    if (found == NONE) return std::nullopt;
    start = found;
  }
  // The hull faces p sees, connected through their edges and grown as a
  // disc: a face joins when it shares one rim edge and its third corner is
  // off the rim, or shares two rim edges. Where the hull is planar but for
  // rounding, which faces p sees is decided by that rounding and their
  // union may pinch at a vertex or enclose a face p does not see; the cone
  // is built over the disc, whose rim faces then stand at the rounding's
  // angle to the faces p sees beyond it.
  std::vector<std::size_t> seen{start};
  std::set<std::size_t> in_seen{start};
  std::map<std::pair<std::size_t, std::size_t>, int> edge_uses;
  std::map<std::size_t, int> rim_degree;
  auto edges_of = [&](std::size_t s) {
    const Tet& g = d.tets[s];
    std::array<std::pair<std::size_t, std::size_t>, 3> e;
    for (int i = 0; i < 3; ++i) e[i] = std::minmax(g.v[i], g.v[(i + 1) % 3]);
    return e;
  };
  auto join = [&](std::size_t s) {
    for (const auto& e : edges_of(s)) {
      const int delta = edge_uses[e]++ == 0 ? 1 : -1;
      rim_degree[e.first] += delta;
      rim_degree[e.second] += delta;
    }
  };
  join(start);
  for (bool grew = true; grew;) {
    grew = false;
    for (std::size_t k = 0; k < seen.size(); ++k) {
      for (int i = 0; i < 3; ++i) {
        const std::size_t h = d.tets[seen[k]].n[i];
        if (!ghost(h) || in_seen.contains(h) || !sees(h)) continue;
        const auto es = edges_of(h);
        int shared = 0, on = -1;
        for (int j = 0; j < 3; ++j) {
          const auto it = edge_uses.find(es[j]);
          if (it != edge_uses.end() && it->second == 1) {
            ++shared;
            on = j;
          }
        }
        if (shared == 1) {
          // The corner of h off its shared edge: edge j runs from v[j] to
          // v[j + 1].
          const std::size_t apex = d.tets[h].v[(on + 2) % 3];
          if (rim_degree[apex] != 0) continue;
        } else if (shared != 2) {
          continue;
        }
        in_seen.insert(h);
        seen.push_back(h);
        join(h);
        grew = true;
      }
    }
  }
  // Plan: one tet per seen face, one new hull face per rim edge. A real
  // child is the ghost with p in place of the vertex at infinity (positive:
  // p lies strictly beyond the face); a rim child is the real child's face
  // through p and the rim edge, which faces away from it like the ghost's
  // face did, closed by the vertex at infinity.
  const std::size_t np = nv;
  std::vector<Child> children;
  std::vector<std::size_t> parent;
  std::vector<Replaced> replaced;
  std::map<std::size_t, int> rim_uses;
  for (std::size_t s : seen) {
    const Tet& g = d.tets[s];
    const std::size_t h = replaced.size();
    replaced.push_back({s, g});
    const std::array<std::size_t, 4> real{g.v[0], g.v[1], g.v[2], np};
    children.push_back({real, {g.v[0], g.v[1], g.v[2]}, g.n[3]});
    parent.push_back(h);
    for (int i = 0; i < 3; ++i) {
      if (in_seen.contains(g.n[i])) continue;
      const auto f = canonical_face(real, i);
      std::array<std::size_t, 3> outer{};
      int m = 0;
      for (int j = 0; j < 4; ++j)
        if (j != i) outer[m++] = g.v[j];
      children.push_back({{f[0], f[1], f[2], NONE}, outer, g.n[i]});
      parent.push_back(h);
      for (std::size_t x : f)
        if (x != np) ++rim_uses[x];
    }
  }
  // One simple ring: every rim vertex on two rim edges, and the edges
  // joined into one loop (their count equals the count of rim vertices and
  // the walk along them visits each).
  std::size_t rim_edges = 0;
  for (const auto& [x, n] : rim_uses) {
    if (n != 2) return std::nullopt;
    rim_edges += 1;
  }
  if (rim_edges < 3 || children.size() - seen.size() != rim_edges) return std::nullopt;
  {
    std::map<std::size_t, std::vector<std::size_t>> next;
    for (std::size_t k = 0; k < children.size(); ++k) {
      if (children[k].tet[3] != NONE) continue;
      std::size_t e[2];
      int m = 0;
      for (int j = 0; j < 3; ++j)
        if (children[k].tet[j] != np) e[m++] = children[k].tet[j];
      if (m != 2) return std::nullopt;
      next[e[0]].push_back(e[1]);
      next[e[1]].push_back(e[0]);
    }
    std::size_t prev = NONE, cur = next.begin()->first, steps = 0;
    do {
      const auto& nb = next[cur];
      const std::size_t go = nb[0] != prev ? nb[0] : nb[1];
      prev = cur;
      cur = go;
      ++steps;
    } while (cur != next.begin()->first && steps <= rim_edges);
    if (steps != rim_edges) return std::nullopt;
  }
  for (const Child& ch : children)
    if (ch.tet[3] != NONE && !(orient_3d(d.verts[ch.tet[0]], d.verts[ch.tet[1]], d.verts[ch.tet[2]], p) > 0.0))
      return std::nullopt;

  const std::size_t id = d.push_vertex(p);
  for (std::size_t s : seen) d.free_tet(s);
  std::vector<std::size_t> slots;
  slots.reserve(children.size());
  for (const Child& ch : children) slots.push_back(d.alloc_tet(Tet{ch.tet, {NONE, NONE, NONE, NONE}}));
  d.link_new_slots(slots, children, replaced, parent);
  return id;
}

}  // namespace

std::optional<std::size_t> Delaunay3D::insert_steiner_local(const Point& p) {
  const bool dbg = tw::knobs::flag(tw::knobs::name::INS_DBG);
  auto say = [&](const std::string& msg) {
    if (dbg) tw::eprint("    [ins DBG] " + msg);
  };
  // Messages are built only for a refusal.
  auto refused = [&](const std::optional<std::size_t>& r, auto&& message) {
    if (!r && dbg) say(message());
    return r;
  };
  const std::size_t nt = tets.size();
  const Point pp = p;  // p may alias a vertex; the store may grow

  // A point with a NaN or infinite coordinate cannot be located (the walk
  // would hand back a ghost without testing it).
  const auto located = finite_point(pp) ? find_containing_tet(pp) : std::nullopt;
  if (!located || *located >= nt || is_deleted(*located)) {
    say("find_containing_tet failed for " + list_str(pp));
    return std::nullopt;
  }
  const std::size_t t = *located;
  const Tet tt = tets[t];
  if (tt.v[3] == NONE) {
    if (tt.v[0] == NONE || tt.v[1] == NONE || tt.v[2] == NONE) {
      say("hull tet without finite face");
      return std::nullopt;
    }
    // Strictly beyond the hull face: the cone over the hull faces p sees
    // keeps the hull convex where a split of this face alone would leave
    // its visible neighbours under the new faces. In the face's plane (p on
    // the hull), or where no such cone can be built, the face split.
    std::optional<std::size_t> r;
    if (tet_conflicts(t, pp)) r = extend_hull(*this, t, pp);
    if (!r) r = split_face_on_constraint(tt.v[0], tt.v[2], tt.v[1], pp);
    if (!r) r = extend_hull(*this, t, pp);
    return refused(r, [&] {
      return "hull-redirect split_face_on_constraint(" + ids_str({tt.v[0], tt.v[2], tt.v[1]}) +
             ") failed at " + list_str(pp);
    });
  }

  const double vol = tet_volume6(*this, tt);
  if (vol == 0.0) {
    // The located tet is flat: search its surroundings for a tet that holds p.
    std::set<std::size_t> visited{t};
    std::deque<std::size_t> queue;
    auto expand = [&](std::size_t s) {
      for (std::size_t u : tets[s].n)
        if (u != NONE && u < nt && !is_deleted(u) && visited.insert(u).second) queue.push_back(u);
    };
    expand(t);
    std::size_t examined = 0;
    while (!queue.empty()) {
      const std::size_t s = queue.front();
      queue.pop_front();
      if (examined >= 64) break;
      ++examined;
      const Tet& ts = tets[s];
      if (ts.v[3] == NONE) {
        expand(s);
        continue;
      }
      const double vs = tet_volume6(*this, ts);
      if (vs == 0.0 || std::isnan(vs)) {
        expand(s);
        continue;
      }
      const auto oc = quadruple(*this, ts, pp);
      const double tol_s = std::fabs(vs) * 1e-9;
      if (oc[0] >= -tol_s && oc[1] >= -tol_s && oc[2] >= -tol_s && oc[3] >= -tol_s)
        return refused(classify_and_split(s, oc, tol_s, pp),
                       [&] { return "degenerate-located: neighbour classify failed oc=" + list_str(oc); });
      expand(s);
    }
    for (std::size_t s = 0; s < nt; ++s) {
      if (is_deleted(s) || tets[s].v[3] == NONE) continue;
      const double vs = tet_volume6(*this, tets[s]);
      if (vs == 0.0) continue;
      const auto oc = quadruple(*this, tets[s], pp);
      const double tol_s = std::fabs(vs) * 1e-9;
      if (oc[0] >= -tol_s && oc[1] >= -tol_s && oc[2] >= -tol_s && oc[3] >= -tol_s)
        return refused(classify_and_split(s, oc, tol_s, pp),
                       [&] { return "degenerate-trap full-scan: classify failed oc=" + list_str(oc); });
    }
    if (dbg) {
      std::size_t hull = 0, degen = 0, fat = 0;
      double best_rel = -std::numeric_limits<double>::infinity();
      for (std::size_t s : visited) {
        if (s >= nt || is_deleted(s)) continue;
        if (tets[s].v[3] == NONE) {
          ++hull;
          continue;
        }
        const double vs = tet_volume6(*this, tets[s]);
        if (vs == 0.0) {
          ++degen;
          continue;
        }
        ++fat;
        const auto oc = quadruple(*this, tets[s], pp);
        double mn = std::numeric_limits<double>::quiet_NaN();
        for (double x : oc)
          if (!std::isnan(x) && (std::isnan(mn) || x < mn)) mn = x;
        const double rel = mn / std::fabs(vs);
        if (!std::isnan(rel) && rel > best_rel) best_rel = rel;
      }
      say("located tet degenerate (vol=0), no containing neighbour: patch hull=" + std::to_string(hull) +
          " degen=" + std::to_string(degen) + " fat=" + std::to_string(fat) + " best_rel=" +
          tw::fmt::sci(best_rel) + " point=" + list_str(pp));
    }
    return std::nullopt;
  }

  const double tol = std::fabs(vol) * 1e-9;
  const auto o = quadruple(*this, tt, pp);
  if (o[0] < -tol || o[1] < -tol || o[2] < -tol || o[3] < -tol) {
    // Outside the located tet beyond the tolerance: one step across the most
    // negative face.
    for (double x : o) TW_CHECK(!std::isnan(x), "insert_steiner_local: NaN orientation");
    int k = 0;
    for (int i = 1; i < 4; ++i)
      if (o[i] < o[k]) k = i;
    const std::size_t nb = tt.n[k];
    // Beyond a hull face: p lies outside the hull.
    if (nb != NONE && nb < nt && !is_deleted(nb) && tets[nb].v[3] == NONE)
      if (auto r = extend_hull(*this, nb, pp)) return r;
    if (nb == NONE || nb >= nt || is_deleted(nb) || tets[nb].v[3] == NONE) {
      say("outside located tet, neighbour unusable (o=" + list_str(o) + " tol=" + tw::fmt::sci(tol) + ")");
      return std::nullopt;
    }
    const auto o2 = quadruple(*this, tets[nb], pp);
    const double tolb = std::fabs(tet_volume6(*this, tets[nb])) * 1e-9;
    if (o2[0] < -tolb || o2[1] < -tolb || o2[2] < -tolb || o2[3] < -tolb) {
      say("retry neighbour still outside (o2=" + list_str(o2) + " tolb=" + tw::fmt::sci(tolb) + ")");
      return std::nullopt;
    }
    return refused(classify_and_split(nb, o2, tolb, pp), [&] {
      return "classify_and_split (retry) failed o2=" + list_str(o2) + " tolb=" + tw::fmt::sci(tolb);
    });
  }
  return refused(classify_and_split(t, o, tol, pp),
                 [&] { return "classify_and_split failed o=" + list_str(o) + " tol=" + tw::fmt::sci(tol); });
}

}  // namespace tarnwick::volume::delaunay3d
