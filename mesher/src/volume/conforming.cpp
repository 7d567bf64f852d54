#include "volume/conforming.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "base/fail.hpp"
#include "base/fmt.hpp"
#include "base/hash.hpp"
#include "base/knobs.hpp"
#include "base/predicates.hpp"
#include "utils/winding.hpp"
#include "volume/boundary_recovery/face_recovery.hpp"
#include "volume/boundary_recovery/facet_steiner.hpp"
#include "volume/boundary_recovery/lawson.hpp"
#include "volume/boundary_recovery/queries.hpp"
#include "volume/boundary_recovery/segment_recovery.hpp"
#include "volume/boundary_recovery/steiner_placement.hpp"
#include "volume/filters.hpp"
#include "volume/mesh_improve.hpp"
#include "volume/predicates3d.hpp"

namespace tarnwick::volume {

namespace {

using Clock = std::chrono::steady_clock;
using delaunay3d::NONE;
using predicates3d::orient_3d;
using FaceKey = std::array<std::size_t, 3>;

constexpr std::uint8_t OUTSIDE = 0;
constexpr std::uint8_t INSIDE = 1;
constexpr std::uint8_t UNREACHED = 255;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

inline FaceKey sorted3(std::size_t a, std::size_t b, std::size_t c) {
  if (a > b) std::swap(a, b);
  if (b > c) std::swap(b, c);
  if (a > b) std::swap(a, b);
  return {a, b, c};
}

bool is_ghost(const delaunay3d::Delaunay3D& dt, std::size_t s) { return dt.tets[s].v[3] == NONE; }

// The "[carve DBG]" census: how many boundary triples stand as a face of a
// real tetrahedron, and what lies across each such face.
struct Presence {
  std::size_t present = 0;
  std::size_t real_real = 0;
  std::size_t real_hull = 0;
};

Presence boundary_presence(const delaunay3d::Delaunay3D& dt, const tw::HashSet<FaceKey>& bset) {
  Presence out;
  for (const FaceKey& f : bset) {
    if (f[0] >= dt.vert_tets.size()) continue;
    for (std::uint32_t s : dt.vert_tets[f[0]]) {
      if (!dt.is_live(s) || is_ghost(dt, s)) continue;
      const auto& v = dt.tets[s].v;
      const int j = delaunay3d::detail::face_with_key(v, f);
      if (j < 0) continue;
      ++out.present;
      const std::size_t m = dt.tets[s].n[j];
      if (dt.is_live(m)) {
        if (is_ghost(dt, m)) ++out.real_hull;
        else ++out.real_real;
      }
      break;
    }
  }
  return out;
}


// The facets with the facets on each of their edges, for splitting edges at
// new vertices in time proportional to the facets an edge touches: a scan of
// the whole list per split made a round of refinement quadratic in the
// facets (hours on a surface of 10^5 triangles).
class FacetSplitter {
 public:
  explicit FacetSplitter(std::vector<Tri>& facets) : facets_(facets) {
    on_edge_.reserve(facets.size() * 3 / 2);
    for (std::size_t i = 0; i < facets.size(); ++i) add(i);
  }

  // Splits every facet holding the edge (a, b) at the new vertex m into two,
  // each keeping the facet's winding: the facet itself becomes the part at
  // its corner on the edge's first end in its winding, the other part goes
  // to the end of the list; facets are taken in list order.
  void split(std::size_t a, std::size_t b, std::size_t m) {
    const auto it = on_edge_.find(tw::edge_key(a, b));
    if (it == on_edge_.end()) return;
    std::vector<std::size_t> ids = it->second;
    std::sort(ids.begin(), ids.end());
    for (const std::size_t i : ids) {
      const Tri f = facets_[i];
      for (int k = 0; k < 3; ++k) {
        const std::size_t u = f[k], v = f[(k + 1) % 3], w = f[(k + 2) % 3];
        if ((u == a && v == b) || (u == b && v == a)) {
          remove(i);
          facets_[i] = {u, m, w};
          facets_.push_back({m, v, w});
          add(i);
          add(facets_.size() - 1);
          break;
        }
      }
    }
  }

 private:
  void add(std::size_t i) {
    const Tri& f = facets_[i];
    for (int k = 0; k < 3; ++k) on_edge_[tw::edge_key(f[k], f[(k + 1) % 3])].push_back(i);
  }
  void remove(std::size_t i) {
    const Tri& f = facets_[i];
    for (int k = 0; k < 3; ++k) {
      const auto it = on_edge_.find(tw::edge_key(f[k], f[(k + 1) % 3]));
      if (it != on_edge_.end()) std::erase(it->second, i);
    }
  }

  std::vector<Tri>& facets_;
  tw::HashMap<EdgeKey, std::vector<std::size_t>> on_edge_;
};

// The point off the plane of (a, b, c) along its normal, a corner away: with
// it the 3-D predicates answer the plane's 2-D questions exactly (orient_3d of
// (p, q, lift, r) is the side of r from the line pq; in_sphere with it, the
// circumcircle of abc, since the sphere meets the plane there).
Point3 lifted(const Point3& a, const Point3& b, const Point3& c) {
  const double ux = b[0] - a[0], uy = b[1] - a[1], uz = b[2] - a[2];
  const double vx = c[0] - a[0], vy = c[1] - a[1], vz = c[2] - a[2];
  return {a[0] + (uy * vz - uz * vy), a[1] + (uz * vx - ux * vz), a[2] + (ux * vy - uy * vx)};
}

// The two facets on each edge used exactly twice, as (edge, first, second).
tw::HashMap<EdgeKey, std::vector<std::size_t>> facets_on_edges(const std::vector<Tri>& facets) {
  tw::HashMap<EdgeKey, std::vector<std::size_t>> on_edge;
  for (std::size_t i = 0; i < facets.size(); ++i)
    for (int k = 0; k < 3; ++k) on_edge[tw::edge_key(facets[i][k], facets[i][(k + 1) % 3])].push_back(i);
  return on_edge;
}

// Facet i = (u, v, pf) and its neighbour j across (u, v), = (v, u, pg) in
// its own winding: their shared edge and apexes when both use the edge once
// each and lie in one plane.
struct PlanarPair {
  std::size_t u, v, pf, pg;
};
std::optional<PlanarPair> planar_pair(const std::vector<Tri>& facets, const std::vector<Point3>& pts,
                                      std::size_t i, int k, std::size_t j) {
  const Tri& f = facets[i];
  const std::size_t u = f[k], v = f[(k + 1) % 3], pf = f[(k + 2) % 3];
  std::size_t pg = NONE;
  for (std::size_t x : facets[j])
    if (x != u && x != v) pg = x;
  if (pg == NONE || pg == pf) return std::nullopt;
  if (orient_3d(tw::at(pts, u), tw::at(pts, v), tw::at(pts, pf), tw::at(pts, pg)) != 0.0) return std::nullopt;
  return PlanarPair{u, v, pf, pg};
}

// Replaces facets i and j by the two on the other diagonal (pf, pg), both in
// the winding the pair had.
void flip_pair(std::vector<Tri>& facets, std::size_t i, std::size_t j, const PlanarPair& p) {
  facets[i] = {p.u, p.pg, p.pf};
  facets[j] = {p.pg, p.v, p.pf};
}

void delaunay_flip_planar_facets(std::vector<Tri>& facets, const std::vector<Point3>& pts) {
  // Strict in-circle flips end (each raises the triangulation in the lifted
  // order); the cap only guards against a broken surface.
  for (std::size_t pass = 0; pass < 64; ++pass) {
    auto on_edge = facets_on_edges(facets);
    std::vector<std::uint8_t> touched(facets.size(), 0);
    std::size_t flips = 0;
    for (std::size_t i = 0; i < facets.size(); ++i)
      for (int k = 0; k < 3 && touched[i] == 0; ++k) {
        const Tri f = facets[i];
        const auto& users = on_edge[tw::edge_key(f[k], f[(k + 1) % 3])];
        if (users.size() != 2) continue;
        const std::size_t j = users[0] == i ? users[1] : users[0];
        if (touched[j] != 0) continue;
        const auto p = planar_pair(facets, pts, i, k, j);
        if (!p) continue;
        const Point3 &pu = tw::at(pts, p->u), &pv = tw::at(pts, p->v), &pf = tw::at(pts, p->pf),
                     &pg = tw::at(pts, p->pg);
        const Point3 up = lifted(pu, pv, pf);
        const double o = orient_3d(pu, pv, pf, up);
        if (o == 0.0) continue;
        const double in = predicates3d::in_sphere(pu, pv, pf, up, pg);
        if (!((o > 0.0 && in > 0.0) || (o < 0.0 && in < 0.0))) continue;
        // The quadrilateral must be convex: u and v on either side of pf-pg.
        const double su = orient_3d(pf, pg, up, pu), sv = orient_3d(pf, pg, up, pv);
        if (!((su > 0.0 && sv < 0.0) || (su < 0.0 && sv > 0.0))) continue;
        if (on_edge.contains(tw::edge_key(p->pf, p->pg))) continue;
        flip_pair(facets, i, j, *p);
        touched[i] = touched[j] = 1;
        ++flips;
      }
    if (flips == 0) return;
  }
}

void match_planar_diagonals(std::vector<Tri>& facets, const delaunay3d::Delaunay3D& dt) {
  using boundary_recovery::face_exists_in_tets;
  auto on_edge = facets_on_edges(facets);
  std::vector<std::uint8_t> touched(facets.size(), 0);
  for (std::size_t i = 0; i < facets.size(); ++i) {
    if (touched[i] != 0) continue;
    const Tri f = facets[i];
    if (face_exists_in_tets(dt, f[0], f[1], f[2])) continue;
    for (int k = 0; k < 3; ++k) {
      const auto& users = on_edge[tw::edge_key(f[k], f[(k + 1) % 3])];
      if (users.size() != 2) continue;
      const std::size_t j = users[0] == i ? users[1] : users[0];
      if (touched[j] != 0) continue;
      const auto p = planar_pair(facets, dt.verts, i, k, j);
      if (!p) continue;
      if (!face_exists_in_tets(dt, p->u, p->pg, p->pf) || !face_exists_in_tets(dt, p->pg, p->v, p->pf)) continue;
      flip_pair(facets, i, j, *p);
      touched[i] = touched[j] = 1;
      break;
    }
  }
}

}  // namespace

void sep_audit(std::string_view label, std::span<const Tri> facets) {
  if (!tw::knobs::flag(tw::knobs::name::SEP_AUDIT)) return;
  tw::HashMap<EdgeKey, std::uint32_t> uses;
  for (const Tri& f : facets) {
    ++uses[tw::edge_key(f[0], f[1])];
    ++uses[tw::edge_key(f[1], f[2])];
    ++uses[tw::edge_key(f[2], f[0])];
  }
  std::size_t border = 0, nonmanifold = 0;
  std::string examples;
  for (const auto& [e, n] : uses) {
    if (n == 2) continue;
    if (n == 1) ++border;
    else ++nonmanifold;
    if (examples.size() < 120)
      examples += "(" + tw::fmt::num(e.first) + "," + tw::fmt::num(e.second) + ")×" + tw::fmt::num(n) + " ";
  }
  if (border == 0 && nonmanifold == 0) examples = "CLOSED ✓";
  tw::eprint("    [SEP] " + std::string(label) + ": faces=" + tw::fmt::num(facets.size()) +
             " edges=" + tw::fmt::num(uses.size()) + " | border(×1)=" + tw::fmt::num(border) +
             " nonmanifold(×3+)=" + tw::fmt::num(nonmanifold) + " " + examples);
}

namespace {

// One flat tet's way out, when it has one (see dissolve_flat_tets).
struct Dissolution {
  std::vector<std::size_t> neighbours;  // tets replaced with it
  std::vector<Tet> replacement;
};

// The tets holding each face. A face held by three or more (a mesh that
// does not meet face to face there) keeps CROWDED as its second holder: no
// tet is across it, and no dissolution that needs it goes ahead.
using Holders = tw::HashMap<FaceKey, std::array<std::size_t, 2>>;
constexpr std::size_t CROWDED = NONE - 1;

// The longest ring around a diagonal that the edge removal takes on.
constexpr std::size_t MAX_RING = 10;

class FlatTet {
 public:
  FlatTet(std::size_t i, const std::vector<Tet>& tets, const Holders& holders, std::span<const Point3> pts,
          const std::vector<std::uint8_t>& flat, double min_volume)
      : i_(i), tets_(tets), holders_(holders), pts_(pts), flat_(flat), min_volume_(min_volume) {}

  std::optional<Dissolution> run() {
    const Tet& f = tets_[i_];
    // A point off the plane along the normal of its largest face: with it
    // the plane's 2-D questions are 3-D orientations.
    int big = -1;
    double big_area = 0.0;
    for (int k = 0; k < 4; ++k) {
      const Point3 &a = P(f[(k + 1) % 4]), &b = P(f[(k + 2) % 4]), &c = P(f[(k + 3) % 4]);
      const Point3 n = lifted(a, b, c);
      const double dx = n[0] - a[0], dy = n[1] - a[1], dz = n[2] - a[2];
      const double area2 = dx * dx + dy * dy + dz * dz;
      if (area2 > big_area) {
        big_area = area2;
        big = k;
      }
    }
    if (big < 0) return std::nullopt;
    const Point3 &q0 = P(f[(big + 1) % 4]), &q1 = P(f[(big + 2) % 4]), &q2 = P(f[(big + 3) % 4]);
    up_ = lifted(q0, q1, q2);
    // The side of the plane each face looks to: that of the apex across it.
    std::array<int, 4> side{};
    std::array<std::size_t, 4> across{NONE, NONE, NONE, NONE};
    for (int k = 0; k < 4; ++k) {
      const FaceKey key = sorted3(f[(k + 1) % 4], f[(k + 2) % 4], f[(k + 3) % 4]);
      const std::size_t n = other_holder(key, i_);
      if (n == NONE || flat_[n] != 0) continue;
      const std::size_t apex = apex_of(n, key);
      if (apex == NONE) continue;
      const double o = orient_3d(q0, q1, q2, P(apex));
      side[k] = o > 0.0 ? 1 : (o < 0.0 ? -1 : 0);
      across[k] = n;
    }
    // Only a flat tet shut in by real tets on all four faces: one in a stack
    // on the boundary goes with the stack, the plane of its faces being the
    // boundary's.
    for (int k = 0; k < 4; ++k)
      if (across[k] == NONE || side[k] == 0) return std::nullopt;
    for (const int s : {1, -1}) {
      std::vector<int> ks;
      for (int k = 0; k < 4; ++k)
        if (side[k] == s) ks.push_back(k);
      if (ks.size() == 2) {
        // The faces opposite x and y share the diagonal (u, w) on this side:
        // removing that edge from the tets around it, the flat one among
        // them, leaves the other diagonal (x, y) that the far side uses.
        const std::size_t x = f[ks[0]], y = f[ks[1]];
        std::size_t u = NONE, w = NONE;
        for (std::size_t v : f)
          if (v != x && v != y) (u == NONE ? u : w) = v;
        if (!apart(u, w, x, y) || !apart(x, y, u, w)) continue;
        if (auto d = remove_edge(u, w, x, y)) return d;
      }
      if (ks.size() == 1) {
        // The face opposite d is a triangle (a, b, c) holding d strictly
        // inside: the tet across it splits at d.
        const std::size_t d = f[ks[0]], n = across[ks[0]];
        std::array<std::size_t, 3> abc{};
        int m = 0;
        for (std::size_t v : f)
          if (v != d) abc[m++] = v;
        const std::size_t e = apex_of(n, sorted3(abc[0], abc[1], abc[2]));
        const double s0 = orient_3d(P(abc[0]), P(abc[1]), up_, P(d));
        const double s1 = orient_3d(P(abc[1]), P(abc[2]), up_, P(d));
        const double s2 = orient_3d(P(abc[2]), P(abc[0]), up_, P(d));
        if (!((s0 > 0.0 && s1 > 0.0 && s2 > 0.0) || (s0 < 0.0 && s1 < 0.0 && s2 < 0.0))) continue;
        // The two tets form a double pyramid over (a, b, c) that splits
        // into three around (d, e) only where d and e lie on opposite sides
        // of (a, b, c) and the line through them crosses it inside: a flat
        // tet that is only nearly flat may lean past the triangle's edges.
        const double od = orient_3d(P(abc[0]), P(abc[1]), P(abc[2]), P(d));
        const double oe = orient_3d(P(abc[0]), P(abc[1]), P(abc[2]), P(e));
        if (oe == 0.0 || (od > 0.0 && oe > 0.0) || (od < 0.0 && oe < 0.0)) continue;
        const double r0 = orient_3d(P(abc[0]), P(abc[1]), P(d), P(e));
        const double r1 = orient_3d(P(abc[1]), P(abc[2]), P(d), P(e));
        const double r2 = orient_3d(P(abc[2]), P(abc[0]), P(d), P(e));
        if (!((r0 > 0.0 && r1 > 0.0 && r2 > 0.0) || (r0 < 0.0 && r1 < 0.0 && r2 < 0.0))) continue;
        const auto t1 = oriented({abc[0], abc[1], d, e}), t2 = oriented({abc[1], abc[2], d, e}),
                   t3 = oriented({abc[2], abc[0], d, e});
        if (!t1 || !t2 || !t3) continue;
        return Dissolution{{n}, {*t1, *t2, *t3}};
      }
    }
    return std::nullopt;
  }

 private:
  const Point3& P(std::size_t v) const {
    return pts_[tw::checked_index(v, pts_.size(), "dissolve_flat_tets: vertex")];
  }
  std::size_t other_holder(const FaceKey& key, std::size_t t) const {
    const auto it = holders_.find(key);
    if (it == holders_.end() || it->second[1] == CROWDED) return NONE;
    return it->second[0] == t ? it->second[1] : it->second[0];
  }
  std::size_t apex_of(std::size_t t, const FaceKey& key) const {
    for (std::size_t x : tets_[t])
      if (x != key[0] && x != key[1] && x != key[2]) return x;
    return NONE;
  }
  // Strictly on opposite sides of the line (p, q) in the plane?
  bool apart(std::size_t p, std::size_t q, std::size_t u, std::size_t w) const {
    const double su = orient_3d(P(p), P(q), up_, P(u)), sw = orient_3d(P(p), P(q), up_, P(w));
    return (su > 0.0 && sw < 0.0) || (su < 0.0 && sw > 0.0);
  }
  // The tet in positive order, unless it is flat itself.
  std::optional<Tet> oriented(Tet t) const {
    const double o = orient_3d(P(t[0]), P(t[1]), P(t[2]), P(t[3]));
    if (o == 0.0 || std::fabs(o) / 6.0 < min_volume_) return std::nullopt;
    if (o < 0.0) std::swap(t[2], t[3]);
    return t;
  }
  double volume(const Tet& t) const { return std::fabs(orient_3d(P(t[0]), P(t[1]), P(t[2]), P(t[3]))); }

  // The tets around (u, w) from the flat one's face (x, u, w) round to its
  // face (y, u, w), and the ring polygon x, a1, ..., y of their far corners;
  // then a triangulation of that polygon whose every triangle separates u
  // from w gives the tets (u, t) and (w, t) that replace them.
  std::optional<Dissolution> remove_edge(std::size_t u, std::size_t w, std::size_t x, std::size_t y) {
    std::vector<std::size_t> ring{x};
    std::vector<std::size_t> around;
    std::size_t prev = x, cur = i_;
    while (prev != y) {
      if (around.size() >= MAX_RING) return std::nullopt;
      const FaceKey key = sorted3(prev, u, w);
      const std::size_t n = other_holder(key, cur);
      if (n == NONE || n == i_ || flat_[n] != 0) return std::nullopt;
      const std::size_t a = apex_of(n, key);
      if (a == NONE) return std::nullopt;
      around.push_back(n);
      ring.push_back(a);
      prev = a;
      cur = n;
    }
    if (other_holder(sorted3(y, u, w), cur) != i_) return std::nullopt;
    ring_ = std::move(ring);
    u_ = u;
    w_ = w;
    tris_.clear();
    if (!triangulate(0, ring_.size() - 1)) return std::nullopt;
    Dissolution d{around, {}};
    double old_volume = volume(tets_[i_]), new_volume = 0.0;
    for (std::size_t n : around) old_volume += volume(tets_[n]);
    for (const auto& t : tris_)
      for (std::size_t apex : {u, w}) {
        const auto tet = oriented({t[0], t[1], t[2], apex});
        if (!tet) return std::nullopt;
        new_volume += volume(*tet);
        d.replacement.push_back(*tet);
      }
    if (!(std::fabs(new_volume - old_volume) <= 1e-9 * old_volume)) return std::nullopt;
    return d;
  }
  // Triangulates the polygon ring_[i..j] (closed by the edge (i, j)), every
  // triangle strictly separating u from w; first one found, in a fixed order.
  bool triangulate(std::size_t i, std::size_t j) {
    if (j - i < 2) return true;
    for (std::size_t k = i + 1; k < j; ++k) {
      const Point3 &a = P(ring_[i]), &b = P(ring_[k]), &c = P(ring_[j]);
      const double ou = orient_3d(a, b, c, P(u_)), ow = orient_3d(a, b, c, P(w_));
      if (!((ou > 0.0 && ow < 0.0) || (ou < 0.0 && ow > 0.0))) continue;
      const std::size_t mark = tris_.size();
      tris_.push_back({ring_[i], ring_[k], ring_[j]});
      if (triangulate(i, k) && triangulate(k, j)) return true;
      tris_.resize(mark);
    }
    return false;
  }

  std::size_t i_;
  const std::vector<Tet>& tets_;
  const Holders& holders_;
  std::span<const Point3> pts_;
  const std::vector<std::uint8_t>& flat_;
  double min_volume_;
  Point3 up_{};
  std::vector<std::size_t> ring_;
  std::size_t u_ = NONE, w_ = NONE;
  std::vector<std::array<std::size_t, 3>> tris_;
};

}  // namespace

std::size_t dissolve_flat_tets(std::vector<Tet>& tets, std::span<const Point3> points, double min_volume) {
  for (const Tet& t : tets)
    for (std::size_t v : t) tw::checked_index(v, points.size(), "dissolve_flat_tets: vertex");
  auto is_flat = [&](const Tet& t) {
    const double o = orient_3d(points[t[0]], points[t[1]], points[t[2]], points[t[3]]);
    return o == 0.0 || std::fabs(o) / 6.0 < min_volume;
  };
  std::size_t total = 0;
  // Each round takes every flat tet that can go now and that no earlier one
  // of the round touched; one stacked on another waits for the next round.
  for (bool changed = true; changed;) {
    changed = false;
    std::vector<std::uint8_t> flat(tets.size(), 0);
    bool any = false;
    for (std::size_t i = 0; i < tets.size(); ++i) {
      flat[i] = is_flat(tets[i]) ? 1 : 0;
      any = any || flat[i] != 0;
    }
    if (!any) break;
    Holders holders;
    holders.reserve(tets.size() * 3);
    for (std::size_t i = 0; i < tets.size(); ++i)
      for (int k = 0; k < 4; ++k) {
        const Tet& t = tets[i];
        auto [it, fresh] = holders.try_emplace(sorted3(t[(k + 1) % 4], t[(k + 2) % 4], t[(k + 3) % 4]),
                                               std::array<std::size_t, 2>{i, NONE});
        if (!fresh) it->second[1] = it->second[1] == NONE ? i : CROWDED;
      }
    std::vector<std::uint8_t> gone(tets.size(), 0);
    std::vector<Tet> added;
    for (std::size_t i = 0; i < tets.size(); ++i) {
      if (flat[i] == 0 || gone[i] != 0) continue;
      const auto d = FlatTet(i, tets, holders, points, flat, min_volume).run();
      if (!d) continue;
      bool free = true;
      for (std::size_t n : d->neighbours) free = free && gone[n] == 0;
      if (!free) continue;
      gone[i] = 1;
      for (std::size_t n : d->neighbours) gone[n] = 1;
      added.insert(added.end(), d->replacement.begin(), d->replacement.end());
      ++total;
      changed = true;
    }
    if (!changed) break;
    std::size_t w = 0;
    for (std::size_t i = 0; i < tets.size(); ++i)
      if (gone[i] == 0) tets[w++] = tets[i];
    tets.resize(w);
    tets.insert(tets.end(), added.begin(), added.end());
  }
  return total;
}

namespace {

// The carve from a built store; `t0` is when the call began (before the
// build, when the call made it).
std::optional<types::VolumeOutput> carve_store(const types::VolumeInputView& input,
                                               delaunay3d::Delaunay3D dt, std::size_t n_boundary,
                                               Clock::time_point t0);

// The fill, the volume gate, improvement and output, once `facets` stand in
// `dt`. `strict`: the facets must separate inside from outside everywhere
// and the volume must match to rounding, not only to 1e-4.
std::optional<types::VolumeOutput> finish_carve(const types::VolumeInputView& input,
                                                delaunay3d::Delaunay3D dt, std::vector<Tri> facets,
                                                std::size_t n_boundary, Clock::time_point t0,
                                                bool time_dbg, bool strict);

// +1 when the facets wind outwards (the signed volume they enclose is
// positive), -1 when inwards.
int facet_winding(std::span<const Point3> points, std::span<const Tri> facets);

// Facets of one plane (to rounding) are one flat piece of the surface,
// which any triangulation of that piece describes as well. Where the
// tetrahedralization misses some of them but holds another triangulation of
// the piece on all of its corners (the faces its tets on the inner side
// present to the plane), the facets take that one instead: on a flat face
// of many needles whose corners are cocircular (a CAD cap, a disk of rim
// points), the tets' cut is decided by rounding, and recovering the facets'
// own cut costs thousands of Steiner points. Returns the number of pieces
// retriangulated.
std::size_t take_planar_sheets(const delaunay3d::Delaunay3D& dt, std::vector<Tri>& facets, int winding);

}  // namespace

std::optional<types::VolumeOutput> mesh_volume_conforming(const types::VolumeInputView& input,
                                                          std::span<const Point3> points,
                                                          std::size_t n_boundary) {
  if (points.size() < 4) return std::nullopt;
  const Clock::time_point t0 = Clock::now();
  return carve_store(input, delaunay3d::Delaunay3D(points), n_boundary, t0);
}

std::optional<types::VolumeOutput> mesh_volume_conforming(const types::VolumeInputView& input,
                                                          delaunay3d::Delaunay3D dt,
                                                          std::size_t n_boundary) {
  if (dt.verts.size() < 4) return std::nullopt;
  return carve_store(input, std::move(dt), n_boundary, Clock::now());
}

namespace {

// Makes every facet a face of `dt` by midpoint refinement (see
// mesh_volume_refined); false, with a line saying why, when it gives up.
// `rebuild`: the tetrahedralization is built anew after each round and the
// facets of each plane are first brought to their 2-D Delaunay
// triangulation; otherwise each midpoint is inserted on its own and the
// Delaunay property restored around it under the protection of the facets.
bool refine_facets(delaunay3d::Delaunay3D& dt, std::vector<Tri>& facets, std::size_t n_boundary,
                   bool rebuild, std::size_t& rounds) {
  using boundary_recovery::face_exists_in_tets;
  // Edges shorter than this are not split again: a facet still missing then
  // sits where the boundary comes too close to itself for midpoints to help.
  Point3 lo = dt.verts[0], hi = dt.verts[0];
  for (std::size_t i = 0; i < n_boundary && i < dt.verts.size(); ++i)
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], dt.verts[i][k]);
      hi[k] = std::max(hi[k], dt.verts[i][k]);
    }
  const double diag2 = (hi[0] - lo[0]) * (hi[0] - lo[0]) + (hi[1] - lo[1]) * (hi[1] - lo[1]) +
                       (hi[2] - lo[2]) * (hi[2] - lo[2]);
  const double min_len2 = 1e-12 * diag2;
  // Points the refinement may add before it gives up. Where it converges it
  // needs well under one per facet (box minus five cylinders: 1,801 for
  // 4,114 facets); where it diverges the missing facets grow by half or more
  // each round, and in the rebuilt mode each round costs a whole
  // tetrahedralization, so a larger budget only buys seconds before the same
  // fallback (16 per facet took up to 90 s on 10^4 facets).
  const std::size_t budget = std::max<std::size_t>(2 * facets.size(), 2048);
  const std::size_t n_start = dt.verts.size();
  const char* road = rebuild ? "    [vol] refined carve (rebuilt): " : "    [vol] refined carve: ";
  const int winding = facet_winding(dt.verts, facets);

  auto len2 = [&](std::size_t a, std::size_t b) {
    const Point3& p = tw::at(dt.verts, a);
    const Point3& q = tw::at(dt.verts, b);
    return (q[0] - p[0]) * (q[0] - p[0]) + (q[1] - p[1]) * (q[1] - p[1]) + (q[2] - p[2]) * (q[2] - p[2]);
  };

  for (rounds = 0;; ++rounds) {
    // Within a plane a Delaunay tetrahedralization holds the 2-D Delaunay
    // triangulation of the boundary points there.
    if (rebuild) delaunay_flip_planar_facets(facets, dt.verts);
    // Cocircular corners leave the tetrahedralization the choice of
    // diagonal: where it joins two coplanar facets the other way, the facet
    // list takes its diagonal. Refinement would meet the same choice again.
    match_planar_diagonals(facets, dt);
    take_planar_sheets(dt, facets, winding);
    // The facets still missing: split the longest edge of each.
    std::vector<boundary_recovery::EdgeKey> to_split;
    for (const Tri& f : facets) {
      if (face_exists_in_tets(dt, f[0], f[1], f[2])) continue;
      std::size_t a = f[0], b = f[1];
      double best = len2(a, b);
      for (const auto& [u, v] : {std::pair{f[1], f[2]}, std::pair{f[2], f[0]}}) {
        const double l = len2(u, v);
        if (l > best) {
          best = l;
          a = u;
          b = v;
        }
      }
      if (!(best > min_len2)) {
        tw::eprint(std::string(road) + "facet edges too short to split \u2014 fallback");
        return false;
      }
      to_split.push_back(tw::edge_key(a, b));
    }
    if (to_split.empty()) return true;
    std::sort(to_split.begin(), to_split.end());
    to_split.erase(std::unique(to_split.begin(), to_split.end()), to_split.end());
    if (dt.verts.size() - n_start + to_split.size() > budget) {
      tw::eprint(std::string(road) + "over " + tw::fmt::num(budget) + " points added \u2014 fallback");
      return false;
    }
    FacetSplitter splitter(facets);
    if (rebuild) {
      std::vector<Point3> pts = std::move(dt.verts);
      for (const auto& [a, b] : to_split) {
        const Point3 pa = tw::at(pts, a);
        const Point3 pb = tw::at(pts, b);
        pts.push_back({(pa[0] + pb[0]) * 0.5, (pa[1] + pb[1]) * 0.5, (pa[2] + pb[2]) * 0.5});
        splitter.split(a, b, pts.size() - 1);
      }
      dt = delaunay3d::Delaunay3D(pts);
      dt.build_vert_tets();
      continue;
    }
    boundary_recovery::ProtectedSets ps = boundary_recovery::protected_sets_from_faces(facets);
    for (const auto& [a, b] : to_split) {
      const Point3 pa = tw::at(dt.verts, a);
      const Point3 pb = tw::at(dt.verts, b);
      const Point3 mid{(pa[0] + pb[0]) * 0.5, (pa[1] + pb[1]) * 0.5, (pa[2] + pb[2]) * 0.5};
      const std::size_t before = dt.verts.size();
      const std::optional<std::size_t> m = dt.insert_steiner_local(mid);
      if (!m || *m < before) {
        tw::eprint(std::string(road) + "midpoint insertion failed \u2014 fallback");
        return false;
      }
      splitter.split(a, b, *m);
      if (!boundary_recovery::split_protected_sets(ps, a, b, *m))
        ps = boundary_recovery::protected_sets_from_faces(facets);
      boundary_recovery::FlipGuard guard;
      guard.protected_edges = &ps.edges;
      guard.protected_faces = &ps.faces;
      boundary_recovery::lawson_restore(dt, *m, guard);
    }
  }
}

}  // namespace

std::optional<types::VolumeOutput> mesh_volume_refined(const types::VolumeInputView& input,
                                                       delaunay3d::Delaunay3D dt,
                                                       std::size_t n_boundary) {
  if (dt.verts.size() < 4) return std::nullopt;
  const Clock::time_point t0 = Clock::now();
  const bool time_dbg = tw::knobs::flag(tw::knobs::name::TIME_DBG);
  const std::vector<Tri> input_facets(input.boundary_triangles.begin(), input.boundary_triangles.end());
  for (const Tri& f : input_facets)
    for (std::size_t x : f) tw::checked_index(x, dt.verts.size(), "refined carve: facet vertex");
  const std::size_t n_start = dt.verts.size();
  // Inserting the midpoints one by one keeps the store and is cheap; where
  // it stalls (the mesh drifts from Delaunay near reflex edges, where the
  // facets stand guard), the store is built anew each round instead.
  for (const bool rebuild : {false, true}) {
    delaunay3d::Delaunay3D work = rebuild ? std::move(dt) : dt;
    work.build_vert_tets();
    std::vector<Tri> facets = input_facets;
    std::size_t rounds = 0;
    if (!refine_facets(work, facets, n_boundary, rebuild, rounds)) continue;
    tw::eprint(std::string(rebuild ? "    [vol] refined carve (rebuilt): " : "    [vol] refined carve: ") +
               tw::fmt::num(facets.size()) + " facets stand after " + tw::fmt::num(rounds) + " rounds, " +
               tw::fmt::num(work.verts.size() - n_start) + " points added in " +
               tw::fmt::fixed(seconds_since(t0), 1) + "s");
    if (auto out = finish_carve(input, std::move(work), std::move(facets), n_boundary, t0, time_dbg, true))
      return out;
    if (rebuild) return std::nullopt;
  }
  return std::nullopt;
}


namespace {

// Rounds of segment and facet recovery after the first facet pass: enough
// for a thin wedge between folded facets to close (two or three as a rule),
// few enough to bound the cost where it never does.
constexpr int MAX_FACET_ROUNDS = 6;

std::optional<types::VolumeOutput> carve_store(const types::VolumeInputView& input,
                                               delaunay3d::Delaunay3D dt, std::size_t n_boundary,
                                               Clock::time_point t0) {
  const std::size_t n_points = dt.verts.size();
  const bool time_dbg = tw::knobs::flag(tw::knobs::name::TIME_DBG);
  auto since_t0 = [&] { return tw::fmt::fixed(seconds_since(t0), 1); };
  Clock::time_point step = t0;
  auto time_line = [&](const std::string& text) {
    tw::eprint("    [time] " + text);
    step = Clock::now();
  };

  dt.build_vert_tets();
  if (time_dbg)
    time_line("delaunay(" + tw::fmt::num(n_points) + " pts)=" + tw::fmt::fixed(seconds_since(step), 2) + "s");

  const bool volcheck = tw::knobs::flag(tw::knobs::name::VOLCHECK);
  double v0 = 0.0;
  if (volcheck) {
    v0 = live_real_volume(dt);
    tw::eprint("    [VOLCHECK] post-build  total=" + tw::fmt::fixed(v0, 6));
  }
  // The live volume after a stage and its drift from the built mesh.
  auto volcheck_line = [&](const char* stage) {
    if (!volcheck) return;
    const double v = live_real_volume(dt);
    tw::eprint(std::string("    [VOLCHECK] ") + stage + " total=" + tw::fmt::fixed(v, 6) + " (Δ=" +
               tw::fmt::plus_fixed(v - v0, 6) + ")");
  };

  std::vector<Tri> facets(input.boundary_triangles.begin(), input.boundary_triangles.end());
  sep_audit("input", facets);
  if (const std::size_t n = take_planar_sheets(dt, facets, facet_winding(dt.verts, facets));
      n != 0 && tw::knobs::flag(tw::knobs::name::CARVE_DBG))
    tw::eprint("    [carve DBG] " + tw::fmt::num(n) + " flat pieces take the tets' triangulation");

  // Steiner points where the segments cross the faces in their way suit
  // most surfaces; where they run into a cap, halving the segments instead
  // often converges (thin triangles of a face planar only to rounding, whose
  // crossings fall next to vertices), so that is tried from the same start.
  // That run also lets two facets of one plane to single-precision rounding
  // take the diagonal the tets hold: a surface kept in float coordinates has
  // such pairs, whose other diagonal no flip takes away and no halving of
  // their segment passes.
  std::optional<delaunay3d::Delaunay3D> start_dt(dt);
  const std::vector<Tri> start_facets = facets;
  bool segs_ok = boundary_recovery::recover_segments_with_steiner(dt, facets);
  if (!segs_ok) {
    dt = std::move(*start_dt);
    facets = start_facets;
    if (tw::knobs::flag(tw::knobs::name::CARVE_DBG))
      tw::eprint("    [carve DBG] segments did not fully conform; again with midpoint splits");
    segs_ok = boundary_recovery::recover_segments_with_steiner(dt, facets, true, true);
  }
  start_dt.reset();
  volcheck_line("post-segs  ");
  if (time_dbg)
    time_line("recover_segments=" + tw::fmt::fixed(seconds_since(step), 2) + "s (ok=" + tw::fmt::num(segs_ok) + ")");
  if (!segs_ok) {
    tw::eprint("    [vol] conforming: segments did not fully conform in " + since_t0() + "s — fallback");
    return std::nullopt;
  }

  bool facets_ok = boundary_recovery::recover_facets_with_steiner(dt, facets);
  // Splitting a facet at its centroid makes new segments to that point,
  // and the flips that restore the mesh around it may leave one missing:
  // segment recovery brings those back (Steiner points on them where flips
  // cannot), and the facets get another round. Where two facets meet at a
  // small dihedral angle (a needle triangle folded a few degrees against
  // its neighbour), the faces spanning the thin wedge between them pierce
  // the new segment again after each split, so this takes a few rounds.
  // A round that adds no point would repeat the last one and ends them.
  for (int round = 0; round < MAX_FACET_ROUNDS && !facets_ok; ++round) {
    const std::size_t n_verts = dt.verts.size();
    if (!boundary_recovery::recover_segments_with_steiner(dt, facets)) break;
    facets_ok = boundary_recovery::recover_facets_with_steiner(dt, facets);
    if (dt.verts.size() == n_verts) break;
  }
  sep_audit("post-recov", facets);
  volcheck_line("post-facets");
  if (time_dbg)
    time_line("recover_facets=" + tw::fmt::fixed(seconds_since(step), 2) + "s (ok=" + tw::fmt::num(facets_ok) + ")");
  if (!facets_ok)
    tw::eprint("    [vol] conforming: facets partial; carve+gate will arbitrate in " + since_t0() + "s");

  return finish_carve(input, std::move(dt), std::move(facets), n_boundary, t0, time_dbg, false);
}

// The tets a parity fill labels inside (or leaves unreached), each once,
// with the fill's counts for the checks and the debug lines: faces across
// which the labels disagree (`conflicts`), real tets the fill did not reach
// (`unvisited`), live real and hull tets, and real tets not inside.
struct CarveFill {
  std::vector<Tet> kept;
  std::size_t conflicts = 0, unvisited = 0, live_real = 0, hull = 0, outside = 0;
};

// The carve: a breadth-first fill from the hull whose label flips at every
// face of `bset` it crosses; the tets it does not label outside are kept.
CarveFill fill_by_parity(const delaunay3d::Delaunay3D& dt, const tw::HashSet<FaceKey>& bset) {
  CarveFill c;
  const std::size_t n_slots = dt.tets.size();
  std::vector<std::uint8_t> label(n_slots, UNREACHED);
  std::deque<std::size_t> queue;
  for (std::size_t s = 0; s < n_slots; ++s)
    if (dt.is_live(s) && is_ghost(dt, s)) {
      label[s] = OUTSIDE;
      queue.push_back(s);
    }
  while (!queue.empty()) {
    const std::size_t t = queue.front();
    queue.pop_front();
    const auto& tet = dt.tets[t];
    for (int k = 0; k < 4; ++k) {
      const std::size_t m = tet.n[k];
      if (m >= n_slots || dt.is_deleted(m)) continue;
      const auto f = delaunay3d::face_key({tet.v[(k + 1) % 4], tet.v[(k + 2) % 4], tet.v[(k + 3) % 4]});
      const std::uint8_t l = bset.contains(f) ? std::uint8_t(label[t] ^ 1) : label[t];
      if (label[m] == UNREACHED) {
        label[m] = l;
        queue.push_back(m);
      } else if (label[m] != l) {
        ++c.conflicts;
      }
    }
  }

  tw::HashSet<Tet> seen;
  for (std::size_t s = 0; s < n_slots; ++s) {
    if (!dt.is_live(s)) continue;
    if (is_ghost(dt, s)) {
      ++c.hull;
      continue;
    }
    ++c.live_real;
    if (label[s] != INSIDE) ++c.outside;
    if (label[s] == OUTSIDE) continue;
    if (label[s] == UNREACHED) ++c.unvisited;
    const auto& v = dt.tets[s].v;
    Tet key = {v[0], v[1], v[2], v[3]};
    std::sort(key.begin(), key.end());
    if (seen.insert(key).second) c.kept.push_back({v[0], v[1], v[2], v[3]});
  }
  return c;
}

// Turns every tet of `kept` positive and drops the flat ones (left by flat
// flips: they cannot be emitted), counting them into `flat`; returns the
// volume of the tets.
double orient_and_drop_flat(std::vector<Tet>& kept, const std::vector<Point3>& all, std::size_t& flat) {
  double carved = 0.0;
  std::erase_if(kept, [&](Tet& t) {
    const double o = orient_3d(tw::at(all, t[0]), tw::at(all, t[1]), tw::at(all, t[2]), tw::at(all, t[3]));
    if (o < 0.0) std::swap(t[2], t[3]);
    carved += std::fabs(o) / 6.0;
    if (o == 0.0) ++flat;
    return o == 0.0;
  });
  return carved;
}

// The plane of a triangle, for questions within it: side(p, q, r) is the
// side of r from the line p -> q, decided exactly on the points' projections
// onto the coordinate plane the triangle faces most; near(y) says whether y
// lies in the plane to rounding (the boundary's planes hold only to rounding
// where points were computed, such as midpoints of its edges).
class InPlane {
 public:
  InPlane(const Point3& a, const Point3& b, const Point3& c) : a_(a), b_(b), c_(c) {
    const double ux = b[0] - a[0], uy = b[1] - a[1], uz = b[2] - a[2];
    const double vx = c[0] - a[0], vy = c[1] - a[1], vz = c[2] - a[2];
    const std::array<double, 3> n{uy * vz - uz * vy, uz * vx - ux * vz, ux * vy - uy * vx};
    for (int k = 1; k < 3; ++k)
      if (std::fabs(n[k]) > std::fabs(n[drop_])) drop_ = k;
    double scale = 0.0;
    for (const Point3* p : {&a, &b, &c})
      for (double x : *p) scale = std::max(scale, std::fabs(x));
    for (const auto& [p, q] : {std::pair{&a, &b}, std::pair{&b, &c}, std::pair{&c, &a}})
      scale = std::max(scale, std::sqrt(dist2_of(*p, *q)));
    // orient_3d(a, b, c, y) is the distance of y from the plane times |n|.
    near_bound_ = 1e-12 * scale * std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    ok_ = std::isfinite(near_bound_) && side(a, b, c) != 0;
  }
  bool ok() const { return ok_; }
  bool near(const Point3& y) const { return std::fabs(orient_3d(a_, b_, c_, y)) <= near_bound_; }
  int side(const Point3& p, const Point3& q, const Point3& r) const {
    const int i = drop_ == 0 ? 1 : 0, j = drop_ == 2 ? 1 : 2;
    const double pp[2] = {p[i], p[j]}, qq[2] = {q[i], q[j]}, rr[2] = {r[i], r[j]};
    const double o = tw::predicates::orient2d(pp, qq, rr);
    return o > 0.0 ? 1 : (o < 0.0 ? -1 : 0);
  }
  // Whether the points `pts` all lie on the closed side of the line (p, q)
  // away from r (r strictly off the line).
  bool all_beyond(const Point3& p, const Point3& q, const Point3& r, std::span<const Point3> pts) const {
    const int inner = side(p, q, r);
    for (const Point3& x : pts)
      if (side(p, q, x) == inner) return false;
    return true;
  }
  // Whether the open triangle (a, b, c) and the closed convex polygon `poly`
  // (two or three points) share a point: no line through an edge of either
  // parts them (a triangle and a segment or triangle in one plane that meet
  // nowhere have such a line).
  bool meets_inside(const std::array<Point3, 3>& t, std::span<const Point3> poly) const {
    for (int k = 0; k < 3; ++k)
      if (all_beyond(t[k], t[(k + 1) % 3], t[(k + 2) % 3], poly)) return false;
    const std::size_t n = poly.size();
    for (std::size_t k = 0; k < n; ++k) {
      const Point3 &p = poly[k], &q = poly[(k + 1) % n];
      int pos = 0, neg = 0;
      for (const Point3& x : t) {
        const int sx = side(p, q, x);
        pos += sx > 0;
        neg += sx < 0;
      }
      if (pos == 0 || neg == 0) {
        // All of t on one closed side of the line: they are parted when
        // the polygon is a segment on that line or a triangle on its other
        // side.
        if (n == 2) return false;
        const int inner = side(p, q, poly[(k + 2) % n]);
        if ((inner > 0 && pos == 0) || (inner < 0 && neg == 0)) return false;
      }
    }
    return true;
  }

 private:
  static double dist2_of(const Point3& p, const Point3& q) {
    const double dx = q[0] - p[0], dy = q[1] - p[1], dz = q[2] - p[2];
    return dx * dx + dy * dy + dz * dz;
  }
  Point3 a_, b_, c_;
  int drop_ = 0;
  double near_bound_ = 0.0;
  bool ok_ = false;
};

int facet_winding(std::span<const Point3> points, std::span<const Tri> facets) {
  double six_v = 0.0;
  for (const Tri& f : facets) {
    const std::size_t n = points.size();
    const Point3& a = points[tw::checked_index(f[0], n, "facet winding: vertex")];
    const Point3& b = points[tw::checked_index(f[1], n, "facet winding: vertex")];
    const Point3& c = points[tw::checked_index(f[2], n, "facet winding: vertex")];
    six_v += a[0] * (b[1] * c[2] - b[2] * c[1]) + a[1] * (b[2] * c[0] - b[0] * c[2]) +
             a[2] * (b[0] * c[1] - b[1] * c[0]);
  }
  return six_v < 0.0 ? -1 : 1;
}

std::size_t take_planar_sheets(const delaunay3d::Delaunay3D& dt, std::vector<Tri>& facets, int winding) {
  using boundary_recovery::face_exists_in_tets;
  const std::vector<Point3>& pts = dt.verts;
  const std::size_t nf = facets.size();
  if (nf == 0 || dt.vert_tets.size() < pts.size()) return 0;
  for (const Tri& f : facets)
    for (std::size_t x : f) tw::checked_index(x, pts.size(), "planar sheets: facet vertex");
  // The pieces: facets joined across edges whose two facets lie in one plane.
  std::vector<std::size_t> parent(nf);
  for (std::size_t i = 0; i < nf; ++i) parent[i] = i;
  auto root = [&](std::size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  };
  {
    const auto on_edge = facets_on_edges(facets);
    for (const auto& [e, users] : on_edge) {
      if (users.size() != 2) continue;
      std::size_t p = NONE, q = NONE;
      for (std::size_t x : facets[users[0]])
        if (x != e.first && x != e.second) p = x;
      for (std::size_t x : facets[users[1]])
        if (x != e.first && x != e.second) q = x;
      if (p == NONE || q == NONE || p == q) continue;
      if (!boundary_recovery::in_one_plane(pts[e.first], pts[e.second], pts[p], pts[q])) continue;
      const std::size_t ri = root(users[0]), rj = root(users[1]);
      if (ri != rj) parent[std::max(ri, rj)] = std::min(ri, rj);
    }
  }
  // Pieces in order of their first facet.
  tw::HashMap<std::size_t, std::size_t> piece_of_root;
  std::vector<std::vector<std::size_t>> pieces;
  for (std::size_t i = 0; i < nf; ++i) {
    const auto [it, fresh] = piece_of_root.try_emplace(root(i), pieces.size());
    if (fresh) pieces.emplace_back();
    pieces[it->second].push_back(i);
  }

  auto P = [&](std::size_t v) -> const Point3& { return pts[v]; };
  std::vector<std::uint8_t> gone(nf, 0);
  std::vector<Tri> added;
  std::size_t taken = 0;
  for (const std::vector<std::size_t>& piece : pieces) {
    if (piece.size() < 2) continue;
    bool missing = false;
    for (std::size_t i : piece) {
      const Tri& f = facets[i];
      if (!face_exists_in_tets(dt, f[0], f[1], f[2])) {
        missing = true;
        break;
      }
    }
    if (!missing) continue;
    // The plane of the largest facet; every corner must lie in it.
    std::size_t anchor = piece[0];
    double best = -1.0;
    for (std::size_t i : piece) {
      const Tri& f = facets[i];
      const Point3 n = lifted(P(f[0]), P(f[1]), P(f[2]));
      const Point3& a = P(f[0]);
      const double a2 = (n[0] - a[0]) * (n[0] - a[0]) + (n[1] - a[1]) * (n[1] - a[1]) + (n[2] - a[2]) * (n[2] - a[2]);
      if (a2 > best) {
        best = a2;
        anchor = i;
      }
    }
    const Tri& fa = facets[anchor];
    const Point3 &q0 = P(fa[0]), &q1 = P(fa[1]), &q2 = P(fa[2]);
    const InPlane plane(q0, q1, q2);
    if (!plane.ok()) continue;
    std::vector<std::size_t> verts;
    for (std::size_t i : piece) verts.insert(verts.end(), facets[i].begin(), facets[i].end());
    std::sort(verts.begin(), verts.end());
    verts.erase(std::unique(verts.begin(), verts.end()), verts.end());
    bool flat = true;
    for (std::size_t v : verts) flat = flat && plane.near(P(v));
    if (!flat) continue;
    // All facets turn one way in the plane; their border, as directed
    // edges, is what the other triangulation must have.
    const int turn = plane.side(q0, q1, q2);
    bool one_way = true;
    tw::HashMap<EdgeKey, int> border;
    for (std::size_t i : piece) {
      const Tri& f = facets[i];
      one_way = one_way && plane.side(P(f[0]), P(f[1]), P(f[2])) == turn;
      for (int k = 0; k < 3; ++k) border[tw::edge_key(f[k], f[(k + 1) % 3])] += f[k] < f[(k + 1) % 3] ? 1 : -1;
    }
    if (!one_way) continue;
    std::erase_if(border, [](const auto& kv) { return kv.second == 0; });
    // The inner side: facets wind outwards by `winding`.
    const Point3 n = lifted(q0, q1, q2);
    const Point3 inward{q0[0] - winding * (n[0] - q0[0]), q0[1] - winding * (n[1] - q0[1]),
                        q0[2] - winding * (n[2] - q0[2])};
    const double inner_o = orient_3d(q0, q1, q2, inward);
    if (inner_o == 0.0 || !std::isfinite(inner_o)) continue;
    const bool inner_positive = inner_o > 0.0;
    // The faces on the piece's corners whose tet on the inner side has its
    // fourth corner off the plane.
    auto in_piece = [&](std::size_t v) { return std::binary_search(verts.begin(), verts.end(), v); };
    tw::HashSet<FaceKey> seen;
    std::vector<Tri> sheet;
    bool sound = true;
    for (std::size_t v : verts) {
      for (const std::uint32_t s : dt.vert_tets[v]) {
        if (!dt.is_live(s) || is_ghost(dt, s)) continue;
        const auto& tv = dt.tets[s].v;
        for (int k = 0; k < 4; ++k) {
          const std::size_t w = tv[k];
          if (in_piece(w)) continue;
          const std::size_t x = tv[(k + 1) % 4], y = tv[(k + 2) % 4], z = tv[(k + 3) % 4];
          if (!in_piece(x) || !in_piece(y) || !in_piece(z)) continue;
          if (plane.near(P(w))) {
            // A corner of another piece, or a point, on the plane: the
            // tets there are no sheet over this piece.
            sound = false;
            continue;
          }
          const double o = orient_3d(q0, q1, q2, P(w));
          if ((o > 0.0) != inner_positive || o == 0.0) continue;
          if (!seen.insert(sorted3(x, y, z)).second) continue;
          const int t = plane.side(P(x), P(y), P(z));
          if (t == 0) sound = false;
          sheet.push_back(t == turn ? Tri{x, y, z} : Tri{x, z, y});
        }
      }
    }
    if (!sound || sheet.empty()) continue;
    // Turning one way with the same border, the sheet covers the piece
    // exactly once.
    tw::HashMap<EdgeKey, int> sheet_border;
    for (const Tri& f : sheet)
      for (int k = 0; k < 3; ++k)
        sheet_border[tw::edge_key(f[k], f[(k + 1) % 3])] += f[k] < f[(k + 1) % 3] ? 1 : -1;
    std::erase_if(sheet_border, [](const auto& kv) { return kv.second == 0; });
    if (sheet_border != border) continue;
    // Every corner of the piece stays a corner of the surface, as callers
    // find the input's vertices on the mesh's boundary.
    std::vector<std::size_t> used;
    for (const Tri& f : sheet) used.insert(used.end(), f.begin(), f.end());
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    if (used != verts) continue;
    for (std::size_t i : piece) gone[i] = 1;
    std::sort(sheet.begin(), sheet.end());
    added.insert(added.end(), sheet.begin(), sheet.end());
    ++taken;
  }
  if (taken == 0) return 0;
  std::size_t w = 0;
  for (std::size_t i = 0; i < nf; ++i)
    if (gone[i] == 0) facets[w++] = facets[i];
  facets.resize(w);
  facets.insert(facets.end(), added.begin(), added.end());
  return taken;
}

// The boundary facets by vertex and by edge.
struct FacetIndex {
  tw::HashMap<std::size_t, std::vector<FaceKey>> at_vertex;
  tw::HashMap<EdgeKey, std::vector<FaceKey>> on_edge;
};

// Whether the triangle f lies within the boundary facets of its plane. The
// facets that reach into it are gathered from its corners on, from each to
// its neighbours across edges; f lies within them when there is one and no
// border edge of their union (an edge only one of them has) passes through
// its inside, seen along the plane's normal. A face left where a flat tet in the boundary's plane was
// dropped is such a triangle (the other diagonal of two facets, a facet
// split at a point, or the reverse); one merely in that plane, beside the
// facets, is not.
bool within_coplanar_facets(const FaceKey& f, const std::vector<Point3>& all, const FacetIndex& index) {
  const std::array<Point3, 3> t{tw::at(all, f[0]), tw::at(all, f[1]), tw::at(all, f[2])};
  const InPlane plane(t[0], t[1], t[2]);
  if (!plane.ok()) return false;
  std::vector<FaceKey> facets;
  tw::HashSet<FaceKey> seen;
  // A facet in f's plane, of some area, reaching into f.
  auto consider = [&](const FaceKey& g) {
    if (!seen.insert(g).second) return;
    const std::array<Point3, 3> pg{tw::at(all, g[0]), tw::at(all, g[1]), tw::at(all, g[2])};
    for (const Point3& y : pg)
      if (!plane.near(y)) return;
    if (plane.side(pg[0], pg[1], pg[2]) == 0 || !plane.meets_inside(t, pg)) return;
    facets.push_back(g);
  };
  for (std::size_t x : f)
    if (const auto it = index.at_vertex.find(x); it != index.at_vertex.end())
      for (const FaceKey& g : it->second) consider(g);
  for (std::size_t i = 0; i < facets.size(); ++i) {
    const FaceKey g = facets[i];
    for (int k = 0; k < 3; ++k)
      if (const auto it = index.on_edge.find(tw::edge_key(g[k], g[(k + 1) % 3])); it != index.on_edge.end())
        for (const FaceKey& h : it->second) consider(h);
  }
  if (facets.empty()) return false;
  tw::HashMap<EdgeKey, std::uint32_t> edge_uses;
  for (const FaceKey& g : facets)
    for (int k = 0; k < 3; ++k) ++edge_uses[tw::edge_key(g[k], g[(k + 1) % 3])];
  for (const auto& [e, n] : edge_uses) {
    if (n != 1) continue;
    const std::array<Point3, 2> seg{tw::at(all, e.first), tw::at(all, e.second)};
    if (plane.meets_inside(t, seg)) return false;
  }
  return true;
}

// Whether the carve, `flat` flat tets dropped, still meets face to face:
// every face used by one tet is a boundary facet (of `bset`) or, with flat
// tets dropped, lies within the facets of its plane; none is used by three
// or more. Says why on stderr when not.
bool meets_face_to_face(std::span<const Tet> kept, const std::vector<Point3>& all,
                        const tw::HashSet<FaceKey>& bset, std::size_t flat) {
  tw::HashMap<FaceKey, std::uint32_t> uses;
  uses.reserve(kept.size() * 3);
  for (const Tet& t : kept)
    for (int k = 0; k < 4; ++k) ++uses[sorted3(t[(k + 1) % 4], t[(k + 2) % 4], t[(k + 3) % 4])];
  // A flat tet lying in the plane of the boundary leaves its other
  // diagonal there: faces within the boundary facets of their plane are
  // boundary too.
  FacetIndex index;
  if (flat != 0)
    for (const FaceKey& f : bset)
      for (int k = 0; k < 3; ++k) {
        index.at_vertex[f[k]].push_back(f);
        index.on_edge[tw::edge_key(f[k], f[(k + 1) % 3])].push_back(f);
      }
  std::size_t open = 0, crowded = 0;
  for (const auto& [f, n] : uses) {
    if (n > 2) ++crowded;
    else if (n == 1 && !bset.contains(f) && (flat == 0 || !within_coplanar_facets(f, all, index))) ++open;
  }
  if (open != 0 || crowded != 0) {
    tw::eprint("    [vol] conforming: carve does not meet face to face (" + tw::fmt::num(open) +
               " inner faces used once, " + tw::fmt::num(crowded) + " used thrice; " + tw::fmt::num(flat) +
               " flat tets) \u2014 fallback");
    return false;
  }
  return true;
}

}  // namespace

bool carve_meets_face_to_face(std::span<const Tet> tets, std::span<const Point3> points,
                              std::span<const Tri> facets, std::size_t flat) {
  for (const Tet& t : tets)
    for (std::size_t v : t) tw::checked_index(v, points.size(), "carve check: tet vertex");
  tw::HashSet<FaceKey> bset;
  for (const Tri& f : facets) {
    for (std::size_t v : f) tw::checked_index(v, points.size(), "carve check: facet vertex");
    bset.insert(sorted3(f[0], f[1], f[2]));
  }
  return meets_face_to_face(tets, std::vector<Point3>(points.begin(), points.end()), bset, flat);
}

namespace {

bool holds_vertex(const Tet& t, std::size_t x) { return t[0] == x || t[1] == x || t[2] == x || t[3] == x; }

// The faces of a set of tets used once within it, sorted.
std::vector<FaceKey> once_used_faces(std::span<const Tet> set) {
  std::vector<FaceKey> all;
  for (const Tet& t : set)
    for (int k = 0; k < 4; ++k) all.push_back(sorted3(t[(k + 1) % 4], t[(k + 2) % 4], t[(k + 3) % 4]));
  std::sort(all.begin(), all.end());
  std::vector<FaceKey> once;
  for (std::size_t i = 0; i < all.size();) {
    std::size_t j = i;
    while (j < all.size() && all[j] == all[i]) ++j;
    if (j - i == 1) once.push_back(all[i]);
    i = j;
  }
  return once;
}

// Drops the tets at the indices `gone` and appends `added`.
void replace_tets(std::vector<Tet>& tets, std::span<const std::size_t> gone, std::span<const Tet> added) {
  std::vector<std::uint8_t> mark(tets.size(), 0);
  for (std::size_t i : gone) mark[i] = 1;
  std::size_t keep = 0;
  for (std::size_t i = 0; i < tets.size(); ++i)
    if (mark[i] == 0) tets[keep++] = tets[i];
  tets.resize(keep);
  tets.insert(tets.end(), added.begin(), added.end());
}

}  // namespace

// Splits, in the tets `tets`, every edge that runs through a vertex to
// rounding at that vertex. Points put on one segment by separate splits lie
// on its line only to rounding, and with exact signs a flip may join the
// two outer ones past the one between: the tets holding all three are
// positive by the exact sign alone, read as flat or inverted to any volume
// formula a caller uses, and no flip reaches them (every face they have is
// as flat). The tets around the edge (a, b) through w are replaced by the
// halves of the proper ones, (a, w, ..) and (w, b, ..), the ones holding w
// dropping out; only where every half is positive and the replacement has
// the same outer faces as the tets it replaces. Returns the number of edges
// split.
std::size_t split_edges_through_vertices(std::vector<Tet>& tets, std::span<const Point3> pts) {
  auto P = [&](std::size_t v) -> const Point3& {
    return pts[tw::checked_index(v, pts.size(), "edge split: vertex")];
  };
  std::size_t splits = 0;
  for (int round = 0; round < 8; ++round) {
    std::vector<std::array<std::size_t, 3>> found;
    for (const Tet& t : tets)
      for (int k = 0; k < 4; ++k) {
        const std::size_t x[3] = {t[(k + 1) % 4], t[(k + 2) % 4], t[(k + 3) % 4]};
        for (int m = 0; m < 3; ++m) {
          const std::size_t w = x[m], a = x[(m + 1) % 3], b = x[(m + 2) % 3];
          const Point3 &pa = P(a), &pb = P(b), &pw = P(w);
          const double dx = pb[0] - pa[0], dy = pb[1] - pa[1], dz = pb[2] - pa[2];
          const double l2 = (dx * dx + dy * dy) + dz * dz;
          if (!(l2 > 0.0)) continue;
          const double s = ((pw[0] - pa[0]) * dx + (pw[1] - pa[1]) * dy + (pw[2] - pa[2]) * dz) / l2;
          if (!(1e-6 < s && s < 1.0 - 1e-6)) continue;
          const double qx = pw[0] - (pa[0] + s * dx), qy = pw[1] - (pa[1] + s * dy), qz = pw[2] - (pa[2] + s * dz);
          if ((qx * qx + qy * qy) + qz * qz <= 1e-24 * l2) found.push_back({std::min(a, b), std::max(a, b), w});
        }
      }
    if (found.empty()) break;
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    std::size_t now = 0;
    for (const auto& [a, b, w] : found) {
      std::vector<std::size_t> ring;
      for (std::size_t i = 0; i < tets.size(); ++i)
        if (holds_vertex(tets[i], a) && holds_vertex(tets[i], b)) ring.push_back(i);
      if (ring.empty()) continue;
      std::vector<Tet> old, halves;
      bool ok = true;
      for (std::size_t i : ring) {
        const Tet& t = tets[i];
        old.push_back(t);
        if (holds_vertex(t, w)) continue;
        for (std::size_t end : {a, b}) {
          Tet half = t;
          for (std::size_t& x : half)
            if (x == end) x = w;
          ok = ok && orient_3d(P(half[0]), P(half[1]), P(half[2]), P(half[3])) > 0.0;
          halves.push_back(half);
        }
      }
      if (!ok || halves.empty()) continue;
      // The outer faces must stay but for the split itself: one on the
      // edge is cut in two at w (an edge of the mesh's boundary through w),
      // and the flat (a, b, w) goes.
      std::vector<FaceKey> expected;
      for (const FaceKey& f : once_used_faces(old)) {
        const bool ab = (f[0] == a || f[1] == a || f[2] == a) && (f[0] == b || f[1] == b || f[2] == b);
        if (!ab) {
          expected.push_back(f);
          continue;
        }
        const std::size_t z = f[0] != a && f[0] != b ? f[0] : (f[1] != a && f[1] != b ? f[1] : f[2]);
        if (z == w) continue;
        expected.push_back(sorted3(a, w, z));
        expected.push_back(sorted3(w, b, z));
      }
      std::sort(expected.begin(), expected.end());
      if (expected != once_used_faces(halves)) continue;
      replace_tets(tets, ring, halves);
      ++now;
    }
    splits += now;
    if (now == 0) break;
  }
  return splits;
}

std::size_t merge_coincident_vertices(std::vector<Tet>& tets, std::vector<Point3>& points, std::size_t n_boundary) {
  const std::size_t n = points.size();
  for (const Tet& t : tets)
    for (std::size_t v : t) tw::checked_index(v, n, "vertex merge: tet vertex");
  if (n == 0 || tets.empty()) return 0;
  Point3 lo = points[0], hi = points[0];
  for (const Point3& p : points)
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], p[k]);
      hi[k] = std::max(hi[k], p[k]);
    }
  const double diag2 = (hi[0] - lo[0]) * (hi[0] - lo[0]) + (hi[1] - lo[1]) * (hi[1] - lo[1]) +
                       (hi[2] - lo[2]) * (hi[2] - lo[2]);
  if (!std::isfinite(diag2) || !(diag2 > 0.0)) return 0;
  const double tol2 = 1e-16 * diag2;
  const double tol = std::sqrt(tol2);
  // The vertices the tets use, by x: pairs closer than the tolerance.
  std::vector<std::uint8_t> used(n, 0);
  for (const Tet& t : tets)
    for (std::size_t v : t) used[v] = 1;
  std::vector<std::size_t> order;
  for (std::size_t v = 0; v < n; ++v)
    if (used[v] != 0) order.push_back(v);
  std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    return points[x][0] < points[y][0] || (points[x][0] == points[y][0] && x < y);
  });
  std::vector<std::pair<std::size_t, std::size_t>> pairs;  // (kept, merged)
  for (std::size_t i = 0; i < order.size(); ++i)
    for (std::size_t j = i + 1; j < order.size() && points[order[j]][0] - points[order[i]][0] <= tol; ++j) {
      const Point3 &p = points[order[i]], &q = points[order[j]];
      const double d2 = (p[0] - q[0]) * (p[0] - q[0]) + (p[1] - q[1]) * (p[1] - q[1]) + (p[2] - q[2]) * (p[2] - q[2]);
      if (!(d2 <= tol2)) continue;
      const std::size_t a = std::min(order[i], order[j]), b = std::max(order[i], order[j]);
      // The boundary's own vertices stay; of two added ones the later goes.
      if (b >= n_boundary) pairs.emplace_back(a, b);
    }
  std::sort(pairs.begin(), pairs.end());
  std::vector<std::uint8_t> merged(n, 0);
  std::size_t count = 0;
  for (const auto& [k, v] : pairs) {
    if (merged[k] != 0 || merged[v] != 0) continue;
    std::vector<std::size_t> star;
    for (std::size_t i = 0; i < tets.size(); ++i)
      if (holds_vertex(tets[i], v)) star.push_back(i);
    std::vector<Tet> old, moved;
    bool ok = true;
    for (std::size_t i : star) {
      old.push_back(tets[i]);
      if (holds_vertex(tets[i], k)) continue;  // the tets on the edge (k, v) go
      Tet t = tets[i];
      for (std::size_t& x : t)
        if (x == v) x = k;
      ok = ok && orient_3d(points[t[0]], points[t[1]], points[t[2]], points[t[3]]) > 0.0;
      moved.push_back(t);
    }
    if (!ok || moved.empty()) continue;
    // The outer faces stay but for v turning into k; faces on the edge
    // (k, v) close up.
    std::vector<FaceKey> expected;
    for (FaceKey f : once_used_faces(old)) {
      if ((f[0] == k || f[1] == k || f[2] == k) && (f[0] == v || f[1] == v || f[2] == v)) continue;
      for (std::size_t& x : f)
        if (x == v) x = k;
      expected.push_back(sorted3(f[0], f[1], f[2]));
    }
    std::sort(expected.begin(), expected.end());
    if (expected != once_used_faces(moved)) continue;
    replace_tets(tets, star, moved);
    merged[v] = 1;
    ++count;
  }
  if (count == 0) return 0;
  // The merged vertices leave the list; the later ones move down.
  std::vector<std::size_t> to(n, NONE);
  std::size_t w = 0;
  for (std::size_t v = 0; v < n; ++v) {
    if (merged[v] != 0) continue;
    to[v] = w;
    points[w++] = points[v];
  }
  points.resize(w);
  for (Tet& t : tets)
    for (std::size_t& x : t) {
      x = to[x];
      TW_CHECK(x != NONE, "vertex merge: a tet kept a merged vertex");
    }
  return count;
}

namespace {

// The carved mesh improved, without the tets improvement leaves flat, and
// with the points after the first `n_boundary` as the interior vertices.
types::VolumeOutput improved_output(const types::VolumeInputView& input, std::vector<Point3> all,
                                    std::vector<Tet> kept, std::size_t n_boundary) {
  mesh_improve::improve_mesh(input.target_edge_length, all, kept, n_boundary, 10);
  // A tet that is positive by the exact sign alone, far below any volume the
  // target length makes (four recovery points nearly on one line), reads as
  // flat or inverted to a caller's own volume formula: where its neighbours
  // can take its place face to face it goes.
  {
    // The solid is at unit size here: a target length beyond it makes no
    // tet larger.
    const double h = std::min(input.target_edge_length, 1.0);
    dissolve_flat_tets(kept, all, 1e-12 * (h * h * h));
  }
  if (const std::size_t n = split_edges_through_vertices(kept, all); n != 0 && tw::knobs::flag(tw::knobs::name::CARVE_DBG))
    tw::eprint("    [carve DBG] split " + tw::fmt::num(n) + " edges through a vertex");
  if (const std::size_t n = merge_coincident_vertices(kept, all, n_boundary); n != 0 && tw::knobs::flag(tw::knobs::name::CARVE_DBG))
    tw::eprint("    [carve DBG] merged " + tw::fmt::num(n) + " vertices a rounding apart");
  // Every tet here is a piece of one valid tetrahedralization: a tiny one is
  // still positive, and dropping it would open a hole its size whose faces
  // are used once. Only flat tets (left by flat flips) go.
  {
    const std::size_t before = kept.size();
    std::erase_if(kept, [&](const Tet& t) {
      return !(orient_3d(tw::at(all, t[0]), tw::at(all, t[1]), tw::at(all, t[2]), tw::at(all, t[3])) > 0.0);
    });
    if (kept.size() != before)
      tw::eprint("    [vol] conforming: dropped " + tw::fmt::num(before - kept.size()) + " flat tets (of " +
                 tw::fmt::num(before) + ")");
  }

  types::VolumeOutput out;
  const std::size_t nb = std::min(n_boundary, all.size());
  all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(nb));
  if (all.empty()) std::vector<Point3>().swap(all);
  else if (all.capacity() > 2 * all.size()) all.shrink_to_fit();
  out.interior_vertices = std::move(all);
  out.tetrahedra = std::move(kept);
  return out;
}

std::optional<types::VolumeOutput> finish_carve(const types::VolumeInputView& input,
                                                delaunay3d::Delaunay3D dt, std::vector<Tri> facets,
                                                std::size_t n_boundary, Clock::time_point t0,
                                                bool time_dbg, bool strict) {
  auto since_t0 = [&] { return tw::fmt::fixed(seconds_since(t0), 1); };
  Clock::time_point step = Clock::now();
  auto time_line = [&](const std::string& text) {
    tw::eprint("    [time] " + text);
    step = Clock::now();
  };
  tw::HashSet<FaceKey> bset;
  bset.reserve(facets.size());
  for (const Tri& f : facets) bset.insert(sorted3(f[0], f[1], f[2]));
  CarveFill fill = fill_by_parity(dt, bset);
  std::vector<Tet>& kept = fill.kept;
  const std::size_t conflicts = fill.conflicts, unvisited = fill.unvisited;

  if (tw::knobs::flag(tw::knobs::name::CARVE_DBG) && (conflicts != 0 || unvisited != 0))
    tw::eprint("    [carve DBG] parity conflicts=" + tw::fmt::num(conflicts) + " unvisited=" +
               tw::fmt::num(unvisited) + " (surface separation defects)");
  if (tw::knobs::flag(tw::knobs::name::CARVE_DBG)) {
    const Presence pr = boundary_presence(dt, bset);
    tw::eprint("    [carve DBG] live_real=" + tw::fmt::num(fill.live_real) +
               " hull=" + tw::fmt::num(fill.hull) + " outside=" + tw::fmt::num(fill.outside) +
               " inside=" + tw::fmt::num(kept.size()) + " | bset=" + tw::fmt::num(bset.size()) +
               " present=" + tw::fmt::num(pr.present) + " (real|real=" + tw::fmt::num(pr.real_real) +
               " real|hull=" + tw::fmt::num(pr.real_hull) + ")");
  }
  if (time_dbg)
    time_line("carve=" + tw::fmt::fixed(seconds_since(step), 2) + "s -> " + tw::fmt::num(kept.size()) + " tets");
  if (kept.empty()) {
    tw::eprint("    [vol] conforming: carve produced no tets — fallback");
    return std::nullopt;
  }
  if (strict && (conflicts != 0 || unvisited != 0)) {
    tw::eprint("    [vol] conforming: the boundary faces do not separate inside from outside — fallback");
    return std::nullopt;
  }

  const std::size_t n_facets = facets.size();
  std::vector<Point3> all = std::move(dt.verts);
  dt = delaunay3d::Delaunay3D();
  std::vector<Tri>().swap(facets);

  // A flat tet between real ones gives way to a retriangulation of its
  // neighbours where one keeps the mesh face to face.
  const std::size_t dissolved = dissolve_flat_tets(kept, all);
  if (dissolved != 0 && tw::knobs::flag(tw::knobs::name::CARVE_DBG))
    tw::eprint("    [carve DBG] dissolved " + tw::fmt::num(dissolved) + " flat tets");

  // Flat tets (left by flat flips) cannot be emitted. Without them the
  // carve must still meet face to face.
  std::size_t flat = 0;
  const double carved = orient_and_drop_flat(kept, all, flat);
  if (!meets_face_to_face(kept, all, bset, flat)) return std::nullopt;
  const double enclosed = utils::surface_enclosed_volume(
      std::vector<Point3>(input.boundary_vertices.begin(), input.boundary_vertices.end()),
      std::vector<Tri>(input.boundary_triangles.begin(), input.boundary_triangles.end()));
  if (!(enclosed > 0.0) || !(std::fabs(carved - enclosed) <= (strict ? 1e-9 : 1e-4) * enclosed)) {
    tw::eprint("    [vol] conforming: carved vol " + tw::fmt::fixed(carved, 4) + " != boundary vol " +
               tw::fmt::fixed(enclosed, 4) + " — fallback");
    return std::nullopt;
  }
  tw::eprint("    [vol] conforming: " + tw::fmt::num(n_facets) + " faces recovered, carved " +
             tw::fmt::num(kept.size()) + " tets, vol " + tw::fmt::fixed(carved, 4) + " (exact) in " +
             since_t0() + "s");
  return improved_output(input, std::move(all), std::move(kept), n_boundary);
}

}  // namespace

}  // namespace tarnwick::volume
