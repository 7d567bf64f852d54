#include "volume/boundary_recovery/queries.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/fail.hpp"
#include "base/fmt.hpp"
#include "base/knobs.hpp"
#include "base/nan.hpp"
#include "volume/predicates3d.hpp"

namespace tarnwick::volume::boundary_recovery {

namespace p3 = volume::predicates3d;
using delaunay3d::canonical_face;
using delaunay3d::face_key;

namespace {

bool holds(const Tet& t, std::size_t x) {
  return t.v[0] == x || t.v[1] == x || t.v[2] == x || t.v[3] == x;
}

bool is_ghost(const Tet& t) {
  return t.v[0] == NONE || t.v[1] == NONE || t.v[2] == NONE || t.v[3] == NONE;
}

// Calls f(slot) for every live candidate of vertex x until f returns true:
// x's incident list when the lists are built (nothing when x lies beyond
// them), otherwise every slot in slot order. Out-of-range and deleted
// candidates are passed over. Returns whether f stopped the walk.
template <class F>
bool any_live_candidate(const Delaunay3D& dt, std::size_t x, F&& f) {
  if (!dt.vert_tets.empty()) {
    if (x >= dt.vert_tets.size()) return false;
    for (std::uint32_t s : dt.vert_tets[x])
      if (dt.is_live(s) && f(static_cast<std::size_t>(s))) return true;
    return false;
  }
  for (std::size_t s = 0; s < dt.tets.size(); ++s)
    if (dt.is_live(s) && f(s)) return true;
  return false;
}

// Some live slot holds x, y and z (z = x for an edge): the slot scan of
// any_live_candidate for a store without incident lists, with the corners
// compared before the liveness test (a deleted slot keeps its corners, and
// most slots fail on them). Most slots do not hold x: they are passed over
// after its four comparisons; the others compare y and z without branching,
// and the liveness is read only on a match.
bool any_live_slot_holding(const Delaunay3D& dt, std::size_t x, std::size_t y, std::size_t z) {
  for (std::size_t s = 0; s < dt.tets.size(); ++s) {
    const auto& v = dt.tets[s].v;
    if (!((v[0] == x) | (v[1] == x) | (v[2] == x) | (v[3] == x))) continue;
    const bool hy = (v[0] == y) | (v[1] == y) | (v[2] == y) | (v[3] == y);
    const bool hz = (v[0] == z) | (v[1] == z) | (v[2] == z) | (v[3] == z);
    if ((hy & hz) && dt.is_live(s)) return true;
  }
  return false;
}

const Point& pt(const std::vector<Point>& verts, std::size_t i) {
  return verts[tw::checked_index(i, verts.size(), "boundary recovery: vertex")];
}

}  // namespace

bool flat_to_rounding(const Point& a, const Point& b, const Point& c, const Point& d) {
  const double o = std::fabs(p3::orient_3d(a, b, c, d));
  const std::array<const Point*, 4> q{&a, &b, &c, &d};
  auto len = [](const Point& x, const Point& y) {
    const double dx = x[0] - y[0], dy = x[1] - y[1], dz = x[2] - y[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
  };
  for (int k = 0; k < 4; ++k) {
    const Point& x = *q[k];
    const double edges = len(x, *q[(k + 1) % 4]) * len(x, *q[(k + 2) % 4]) * len(x, *q[(k + 3) % 4]);
    if (o <= 1e-10 * edges) return true;
  }
  return false;
}

double live_real_volume(const Delaunay3D& dt) {
  double sum = 0.0;
  for (std::size_t s = 0; s < dt.tets.size(); ++s) {
    const Tet& t = dt.tets[s];
    if (!dt.is_live(s) || is_ghost(t)) continue;
    sum += std::fabs(predicates3d::orient_3d(pt(dt.verts, t.v[0]), pt(dt.verts, t.v[1]),
                                             pt(dt.verts, t.v[2]), pt(dt.verts, t.v[3]))) /
           6.0;
  }
  return sum;
}

bool edge_exists_in_tets(const Delaunay3D& dt, std::size_t u, std::size_t v) {
  if (dt.vert_tets.empty()) return any_live_slot_holding(dt, u, v, u);
  return any_live_candidate(dt, u, [&](std::size_t s) { return holds(dt.tets[s], v); });
}

bool face_exists_in_tets(const Delaunay3D& dt, std::size_t a, std::size_t b, std::size_t c) {
  if (!dt.vert_tets.empty())
    return any_live_candidate(dt, a, [&](std::size_t s) {
      const Tet& t = dt.tets[s];
      return holds(t, b) && holds(t, c);
    });
  // Three distinct ids form a face of a tet exactly when the tet holds all
  // three; only a repeated id needs the faces themselves compared.
  if (a != b && b != c && a != c) return any_live_slot_holding(dt, a, b, c);
  const FaceKey key = face_key({a, b, c});
  return any_live_candidate(dt, a, [&](std::size_t s) {
    for (int k = 0; k < 4; ++k)
      if (face_key(canonical_face(dt.tets[s].v, k)) == key) return true;
    return false;
  });
}

SlotsAtVertex::SlotsAtVertex(const Delaunay3D& dt) {
  const std::size_t n = dt.verts.size();
  start_.assign(n + 1, 0);
  for (std::size_t s = 0; s < dt.tets.size(); ++s)
    if (dt.is_live(s))
      for (std::size_t x : dt.tets[s].v)
        if (x < n) ++start_[x + 1];
  for (std::size_t x = 0; x < n; ++x) start_[x + 1] += start_[x];
  slots_.resize(start_[n]);
  std::vector<std::size_t> fill(start_.begin(), start_.end() - 1);
  for (std::size_t s = 0; s < dt.tets.size(); ++s)
    if (dt.is_live(s))
      for (std::size_t x : dt.tets[s].v)
        if (x < n) slots_[fill[x]++] = s;
}

std::span<const std::size_t> SlotsAtVertex::slots_of(std::size_t x) const {
  return std::span<const std::size_t>(slots_).subspan(start_[x], start_[x + 1] - start_[x]);
}

bool SlotsAtVertex::has_edge(const Delaunay3D& dt, std::size_t u, std::size_t v) const {
  if (u + 1 >= start_.size()) return edge_exists_in_tets(dt, u, v);
  for (std::size_t s : slots_of(u))
    if (holds(dt.tets[s], v)) return true;
  return false;
}

bool SlotsAtVertex::has_face(const Delaunay3D& dt, std::size_t a, std::size_t b,
                             std::size_t c) const {
  // A tet holding three distinct ids has them as one of its faces, whatever
  // its fourth corner; a repeated id needs the faces compared.
  if (a + 1 >= start_.size() || a == b || b == c || a == c)
    return face_exists_in_tets(dt, a, b, c);
  for (std::size_t s : slots_of(a))
    if (holds(dt.tets[s], b) && holds(dt.tets[s], c)) return true;
  return false;
}

std::vector<std::size_t> tets_sharing_edge(const Delaunay3D& dt, std::size_t u, std::size_t v) {
  std::vector<std::size_t> out;
  const bool built = !dt.vert_tets.empty();
  any_live_candidate(dt, u, [&](std::size_t s) {
    const Tet& t = dt.tets[s];
    if (!is_ghost(t) && holds(t, v) && (built || holds(t, u))) out.push_back(s);
    return false;
  });
  return out;
}

std::vector<std::size_t> tets_incident_to_vertex(const Delaunay3D& dt, std::size_t v) {
  std::vector<std::size_t> out;
  const bool built = !dt.vert_tets.empty();
  any_live_candidate(dt, v, [&](std::size_t s) {
    const Tet& t = dt.tets[s];
    if (!is_ghost(t) && (built || holds(t, v))) out.push_back(s);
    return false;
  });
  return out;
}

std::optional<std::pair<std::size_t, std::size_t>> tet_ring_apices(const std::vector<Tet>& tets,
                                                                    std::size_t t, std::size_t u,
                                                                    std::size_t v) {
  const Tet& tet = tets[tw::checked_index(t, tets.size(), "tet_ring_apices: slot")];
  if (!holds(tet, u) || !holds(tet, v)) return std::nullopt;
  std::array<std::size_t, 4> other{};
  int n = 0;
  for (std::size_t x : tet.v)
    if (x != u && x != v) other[n++] = x;
  if (n != 2) return std::nullopt;
  return std::pair{other[0], other[1]};
}

double lifted_orient_sos(const std::vector<Point>& verts, std::size_t a, std::size_t b,
                         std::size_t c, std::size_t d) {
  return p3::orient_3d_sos(pt(verts, a), a, pt(verts, b), b, pt(verts, c), c, pt(verts, d), d);
}

bool segments_cross_interior(const std::vector<Point>& verts, std::size_t a, std::size_t b,
                             std::size_t c, std::size_t d) {
  const Point& pa = pt(verts, a);
  const Point& pb = pt(verts, b);
  const Point& pc = pt(verts, c);
  const Point& pd = pt(verts, d);
  if (a == c || a == d || b == c || b == d) return false;
  // Only coplanar segments can cross; a NaN is not zero either.
  if (p3::orient_3d(pa, pb, pc, pd) != 0.0) return false;
  // A point off the common plane, along the normal of abc, turns the 2-D side
  // tests into exact 3-D orientations. With a, b, c collinear the normal is
  // zero, e = a, and every orientation below is zero: no crossing.
  const double ux = pb[0] - pa[0], uy = pb[1] - pa[1], uz = pb[2] - pa[2];
  const double wx = pc[0] - pa[0], wy = pc[1] - pa[1], wz = pc[2] - pa[2];
  const Point e{pa[0] + (uy * wz - uz * wy), pa[1] + (uz * wx - ux * wz),
                pa[2] + (ux * wy - uy * wx)};
  const double o1 = p3::orient_3d(pa, pb, pc, e);
  const double o2 = p3::orient_3d(pa, pb, pd, e);
  if (o1 == 0.0 || o2 == 0.0 || (o1 > 0.0) == (o2 > 0.0)) return false;
  const double o3 = p3::orient_3d(pc, pd, pa, e);
  const double o4 = p3::orient_3d(pc, pd, pb, e);
  if (o3 == 0.0 || o4 == 0.0) return false;
  return (o3 > 0.0) != (o4 > 0.0);
}

bool segment_intersects_triangle(const Point& p, const Point& q, const Point& a, const Point& b,
                                 const Point& c) {
  const double op = p3::orient_3d(a, b, c, p);
  const double oq = p3::orient_3d(a, b, c, q);
  // p and q strictly on opposite sides of the plane, judged by the signs:
  // the product of two tiny exact values may underflow to zero. A NaN goes
  // on to the edge tests.
  if (!std::isnan(op) && !std::isnan(oq) && !std::isnan(op * oq)) {
    const bool opposite = (op > 0.0 && oq < 0.0) || (op < 0.0 && oq > 0.0);
    if (!opposite) return false;
  }
  const double s1 = p3::orient_3d(p, q, a, b);
  const double s2 = p3::orient_3d(p, q, b, c);
  const double s3 = p3::orient_3d(p, q, c, a);
  if (s1 == 0.0 || s2 == 0.0 || s3 == 0.0) return false;
  return (s1 > 0.0 && s2 > 0.0 && s3 > 0.0) || (s1 < 0.0 && s2 < 0.0 && s3 < 0.0);
}

bool edge_crosses_constraint(const std::vector<Point>& verts, std::size_t u, std::size_t v,
                             const FlipGuard& guard) {
  if (guard.kind == 1) return segments_cross_interior(verts, u, v, guard.ids[0], guard.ids[1]);
  if (guard.kind == 2) {
    const auto& g = guard.ids;
    if (u == g[0] || u == g[1] || u == g[2] || v == g[0] || v == g[1] || v == g[2]) return false;
    return segment_intersects_triangle(pt(verts, u), pt(verts, v), pt(verts, g[0]),
                                       pt(verts, g[1]), pt(verts, g[2]));
  }
  return false;
}

bool check_flip_eligibility(const std::vector<Point>& verts, std::optional<EdgeKey> new_edge,
                            std::optional<std::array<std::size_t, 3>> new_face,
                            const FlipGuard& guard) {
  if (guard.kind == 0) return true;
  if (new_edge && edge_crosses_constraint(verts, new_edge->first, new_edge->second, guard))
    return false;
  if (new_face) {
    const auto& f = *new_face;
    const auto& g = guard.ids;
    if (guard.kind == 2) {
      for (int i = 0; i < 3; ++i) {
        const std::size_t x = f[i], y = f[(i + 1) % 3];
        const bool touches = x == g[0] || x == g[1] || x == g[2] || y == g[0] || y == g[1] ||
                             y == g[2];
        if (touches) continue;
        if (segment_intersects_triangle(pt(verts, x), pt(verts, y), pt(verts, g[0]),
                                        pt(verts, g[1]), pt(verts, g[2])))
          return false;
      }
    } else if (guard.kind == 1) {
      const std::size_t s = g[0], t = g[1];
      const bool touches = s == f[0] || s == f[1] || s == f[2] || t == f[0] || t == f[1] ||
                           t == f[2];
      if (!touches && segment_intersects_triangle(pt(verts, s), pt(verts, t), pt(verts, f[0]),
                                                  pt(verts, f[1]), pt(verts, f[2])))
        return false;
      for (int i = 0; i < 3; ++i)
        if (segments_cross_interior(verts, f[i], f[(i + 1) % 3], s, t)) return false;
    }
  }
  return true;
}

ProtectedSets protected_sets_from_faces(std::span<const std::array<std::size_t, 3>> facets) {
  ProtectedSets ps;
  for (const auto& f : facets) {
    for (int i = 0; i < 3; ++i) {
      const EdgeKey e = edge_key(f[i], f[(i + 1) % 3]);
      ps.edges.insert(e);
      ps.edge_faces[e].push_back(f);
    }
    ps.faces.insert(face_key(f));
  }
  return ps;
}

bool split_protected_sets(ProtectedSets& ps, std::size_t a, std::size_t b, std::size_t m) {
  const EdgeKey ab = edge_key(a, b);
  const auto it = ps.edge_faces.find(ab);
  if (it == ps.edge_faces.end()) return true;  // no facet holds both a and b
  // Every facet holding a and b lists itself once under (a, b) unless it
  // repeats a corner, in facet order; the split replaces each by
  // (a, m, w), (m, b, w) in its place, w its third corner.
  const std::vector<std::array<std::size_t, 3>> on_ab = std::move(it->second);
  std::vector<std::size_t> thirds;
  thirds.reserve(on_ab.size());
  for (const auto& f : on_ab) {
    if (f[0] == f[1] || f[1] == f[2] || f[0] == f[2] || f[0] == m || f[1] == m || f[2] == m) {
      it->second = on_ab;
      return false;
    }
    thirds.push_back(f[0] != a && f[0] != b ? f[0] : f[1] != a && f[1] != b ? f[1] : f[2]);
  }
  ps.edge_faces.erase(it);
  ps.edges.erase(ab);
  for (const auto& f : on_ab) ps.faces.erase(face_key(f));

  // The old facets' other edges: each keeps its list, with the replaced
  // facet's half standing where the facet stood.
  auto holds_both = [&](const std::array<std::size_t, 3>& f) {
    return (f[0] == a || f[1] == a || f[2] == a) && (f[0] == b || f[1] == b || f[2] == b);
  };
  std::vector<std::size_t> distinct;
  for (std::size_t w : thirds)
    if (std::find(distinct.begin(), distinct.end(), w) == distinct.end()) distinct.push_back(w);
  for (std::size_t w : distinct) {
    for (auto& f : ps.edge_faces[edge_key(a, w)])
      if (holds_both(f)) f = {a, m, w};
    for (auto& f : ps.edge_faces[edge_key(b, w)])
      if (holds_both(f)) f = {m, b, w};
  }

  // The new edges through m list only new facets, in facet order.
  auto& am = ps.edge_faces[edge_key(a, m)];
  auto& mb = ps.edge_faces[edge_key(m, b)];
  ps.edges.insert(edge_key(a, m));
  ps.edges.insert(edge_key(m, b));
  for (std::size_t w : thirds) {
    const std::array<std::size_t, 3> n1{a, m, w}, n2{m, b, w};
    am.push_back(n1);
    mb.push_back(n2);
    auto& mw = ps.edge_faces[edge_key(m, w)];
    mw.push_back(n1);
    mw.push_back(n2);
    ps.edges.insert(edge_key(m, w));
    ps.faces.insert(face_key(n1));
    ps.faces.insert(face_key(n2));
  }
  return true;
}

bool flip_protected_sets(ProtectedSets& ps, std::span<const std::array<std::size_t, 3>> facets, std::size_t a,
                         std::size_t b, std::size_t p, std::size_t q) {
  const EdgeKey ab = edge_key(a, b), pq = edge_key(p, q);
  const FaceKey gone_p = face_key({a, b, p}), gone_q = face_key({a, b, q});
  const FaceKey new_a = face_key({p, q, a}), new_b = face_key({p, q, b});
  // The five edges whose facets changed, and their lists rebuilt in facet
  // order as the full build makes them.
  const std::array<EdgeKey, 5> touched{pq, edge_key(a, p), edge_key(p, b), edge_key(b, q), edge_key(q, a)};
  std::array<std::vector<std::array<std::size_t, 3>>, 5> lists;
  std::size_t seen_a = 0, seen_b = 0;
  for (const auto& f : facets) {
    if (f[0] == f[1] || f[1] == f[2] || f[0] == f[2]) return false;
    const FaceKey k = face_key(f);
    if (k == gone_p || k == gone_q) return false;
    seen_a += k == new_a ? 1 : 0;
    seen_b += k == new_b ? 1 : 0;
    for (int i = 0; i < 3; ++i) {
      const EdgeKey e = edge_key(f[i], f[(i + 1) % 3]);
      if (e == ab) return false;
      for (std::size_t t = 0; t < touched.size(); ++t)
        if (e == touched[t]) lists[t].push_back(f);
    }
  }
  if (seen_a != 1 || seen_b != 1) return false;
  ps.edges.erase(ab);
  ps.edge_faces.erase(ab);
  ps.faces.erase(gone_p);
  ps.faces.erase(gone_q);
  ps.faces.insert(new_a);
  ps.faces.insert(new_b);
  for (std::size_t t = 0; t < touched.size(); ++t) {
    ps.edges.insert(touched[t]);
    ps.edge_faces[touched[t]] = std::move(lists[t]);
  }
  return true;
}

bool flip23_destroys_protected(const std::vector<Tet>& tets, std::size_t t1, std::size_t t2,
                               const FaceSet& protected_faces) {
  const Tet& a = tets[tw::checked_index(t1, tets.size(), "flip23_destroys_protected: slot")];
  const Tet& b = tets[tw::checked_index(t2, tets.size(), "flip23_destroys_protected: slot")];
  const auto shared = delaunay3d::shared_face_indices(a.v, b.v);
  if (!shared) return false;
  TW_CHECK(shared->first <= 3, "flip23_destroys_protected: face index above 3");
  const auto face = canonical_face(a.v, static_cast<int>(shared->first));
  if (face[0] == NONE || face[1] == NONE || face[2] == NONE) return false;
  if (protected_faces.empty()) return false;
  return protected_faces.contains(face_key(face));
}

bool ring_flip_destroys_protected(const Delaunay3D& dt, std::size_t u, std::size_t v,
                                  const FlipGuard& guard) {
  TW_CHECK(guard.protected_edges != nullptr && guard.protected_faces != nullptr,
           "ring_flip_destroys_protected: guard without protected sets");
  const EdgeSet& edges = *guard.protected_edges;
  const FaceSet& faces = *guard.protected_faces;
  if (u != NONE && v != NONE && !edges.empty() && edges.contains(edge_key(u, v))) return true;
  // Only a protected face can answer yes below (a cavity's local mesh has none).
  if (faces.empty()) return false;
  return any_live_candidate(dt, u, [&](std::size_t s) {
    const Tet& t = dt.tets[s];
    if (!holds(t, u) || !holds(t, v)) return false;
    for (int k = 0; k < 4; ++k) {
      const auto f = canonical_face(t.v, k);
      const bool has_u = f[0] == u || f[1] == u || f[2] == u;
      const bool has_v = f[0] == v || f[1] == v || f[2] == v;
      if (!has_u || !has_v || f[0] == NONE || f[1] == NONE || f[2] == NONE) continue;
      if (faces.contains(face_key(f))) return true;
    }
    return false;
  });
}

FlipVolume flipvol_of(const Delaunay3D& dt, std::span<const std::size_t> slots) {
  FlipVolume out;
  for (std::size_t s : slots) {
    if (!dt.is_live(s)) continue;
    const Tet& t = dt.tets[s];
    if (is_ghost(t)) {
      out.touches_hull = true;
      continue;
    }
    out.volume += std::fabs(p3::orient_3d(pt(dt.verts, t.v[0]), pt(dt.verts, t.v[1]),
                                          pt(dt.verts, t.v[2]), pt(dt.verts, t.v[3]))) /
                  6.0;
  }
  return out;
}

double flipvol_of_candidates(const std::vector<Point>& verts,
                             std::span<const std::array<std::size_t, 4>> quads) {
  double sum = 0.0;
  for (const auto& q : quads) {
    if (q[0] == NONE || q[1] == NONE || q[2] == NONE || q[3] == NONE) continue;
    sum += std::fabs(p3::orient_3d(pt(verts, q[0]), pt(verts, q[1]), pt(verts, q[2]),
                                   pt(verts, q[3]))) /
           6.0;
  }
  return sum;
}

bool flipvol_guard_passes(double old_volume, double new_volume) {
  const double tol = tw::nan::max_pass(
      FLIPVOL_REL_TOL * tw::nan::max_pass(old_volume, new_volume), FLIPVOL_ABS_TOL);
  return std::fabs(new_volume - old_volume) <= tol;
}

void flipvol_report(std::string_view tag, bool hull_old, const Delaunay3D& dt,
                    std::span<const std::size_t> new_slots, double old_volume) {
  const FlipVolume now = flipvol_of(dt, new_slots);
  const double d = now.volume - old_volume;
  if (!(std::fabs(d) > FLIPVOL_ABS_TOL)) return;
  std::string line = "    [FLIPVOL] ";
  line += tag;
  line += " \xCE\x94=";
  line += tw::fmt::plus_fixed(d, 9);
  line += hull_old ? " hull_old=true" : " hull_old=false";
  line += now.touches_hull ? " hull_new=true" : " hull_new=false";
  tw::eprint(line);
}

bool flipvol_enabled() {
  static const bool ON = tw::knobs::flag(tw::knobs::name::FLIPVOL);
  return ON;
}

}  // namespace tarnwick::volume::boundary_recovery
