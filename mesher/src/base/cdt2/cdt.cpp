// Incremental constrained Delaunay triangulation: Bowyer-Watson insertion
// (the cavity of faces whose circumcircle holds the new point, grown across
// unconstrained edges only, re-triangulated as a fan; checked and replaced by
// a split plus Lawson flips where it would not be a star) located by a
// stochastic visibility walk, a ghost vertex closing the hull, constraint
// insertion by re-triangulating the two pseudo-polygons on either side of
// the segment (by flipping the crossed edges away where the crossed region
// is no simple polygon), and Lawson flips where a constraint is lifted.
#include "base/cdt2/cdt.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "base/predicates.hpp"

namespace tarnwick::cdt2 {

namespace {

namespace pr = tarnwick::predicates;

inline std::uint32_t next3(std::uint32_t c) { return (c % 3 == 2) ? c - 2 : c + 1; }
inline std::uint32_t prev3(std::uint32_t c) { return (c % 3 == 0) ? c + 2 : c - 1; }

// Corner indices are 32-bit: 3 * slots must stay below the sentinel values.
constexpr std::size_t MAX_CORNERS = 0xFFFFFFF0u;
constexpr std::size_t MAX_VERTICES = 0xFFFFFFFEu;  // handles below GHOST and DEAD

std::uint64_t pos_key_bits(double x) {
  if (x == 0.0) x = 0.0;  // -0 and +0 are the same position
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

}  // namespace

Cdt::Cdt() = default;

void Cdt::reserve(std::size_t vertices) {
  const std::size_t tris = 2 * vertices + 8;
  TW_CHECK(vertices <= MAX_VERTICES && 3 * tris <= MAX_CORNERS,
           "cdt2: reserve beyond the triangulation's capacity");
  xy_.reserve(2 * vertices);
  vcorner_.reserve(vertices);
  tris_.reserve(tris);
}

// ---------------------------------------------------------------------------
// Storage helpers.

VertexHandle Cdt::new_vertex(double u, double v) {
  const std::size_t n = vertex_count();
  TW_CHECK(n < MAX_VERTICES, "cdt2: more than 2^32 vertices");
  xy_.push_back(u);
  xy_.push_back(v);
  vcorner_.push_back(NO_CORNER);
  return static_cast<VertexHandle>(n);
}

// alloc_tri, set_tri and conflict are inlined: they run for every face an
// insertion touches.
[[gnu::always_inline]] inline std::uint32_t Cdt::alloc_tri() {
  if (!free_.empty()) {
    const std::uint32_t t = free_.back();
    free_.pop_back();
    return t;
  }
  const std::size_t k = ncorners();
  TW_CHECK(k + 3 <= MAX_CORNERS, "cdt2: more triangles than 32-bit corner indices can address");
  tris_.emplace_back();
  return static_cast<std::uint32_t>(k / 3);
}

[[gnu::always_inline]] inline void Cdt::set_tri(std::uint32_t t, VertexHandle a, VertexHandle b,
                                                VertexHandle c) {
  const std::uint32_t k = 3 * t;
  Tri& r = tris_[t];
  r.v[0] = a;
  r.v[1] = b;
  r.v[2] = c;
  if (a != GHOST && b != GHOST && c != GHOST) ++finite_faces_;
  if (a != GHOST) vcorner_[a] = k;
  if (b != GHOST) vcorner_[b] = k + 1;
  if (c != GHOST) vcorner_[c] = k + 2;
}

void Cdt::kill_tri(std::uint32_t t) {
  if (is_finite(t)) --finite_faces_;
  Tri& r = tris_[t];
  r.v[0] = DEAD;
  r.v[1] = DEAD;
  r.v[2] = DEAD;
  free_.push_back(t);
}

void Cdt::link(std::uint32_t c1, std::uint32_t c2) {
  tn(c1) = c2;
  tn(c2) = c1;
}

std::uint32_t Cdt::next_epoch() {
  if (++epoch_ == 0) {
    for (Tri& r : tris_) r.mark = 0;
    epoch_ = 1;
  }
  return epoch_;
}

double Cdt::orient(VertexHandle a, VertexHandle b, VertexHandle c) const {
  return pr::orient2d(pt(a), pt(b), pt(c));
}

// ---------------------------------------------------------------------------
// The first face.

void Cdt::make_first_face(VertexHandle a, VertexHandle b, VertexHandle c) {
  if (orient(a, b, c) < 0) std::swap(b, c);
  const std::uint32_t t = alloc_tri(), g0 = alloc_tri(), g1 = alloc_tri(), g2 = alloc_tri();
  set_tri(t, a, b, c);
  set_tri(g0, c, b, GHOST);  // across the edge (b, c) facing a
  set_tri(g1, a, c, GHOST);  // across (c, a) facing b
  set_tri(g2, b, a, GHOST);  // across (a, b) facing c
  link(3 * t, 3 * g0 + 2);
  link(3 * t + 1, 3 * g1 + 2);
  link(3 * t + 2, 3 * g2 + 2);
  // Ghost-ghost links: the edges (x, GHOST) around the hull.
  link(3 * g0, 3 * g2 + 1);      // (b, G) in g0 and (G, b) in g2
  link(3 * g0 + 1, 3 * g1);      // (G, c) in g0 and (c, G) in g1
  link(3 * g1 + 1, 3 * g2);      // (G, a) in g1 and (a, G) in g2
  two_d_ = true;
}

// ---------------------------------------------------------------------------
// Point location.

bool Cdt::ghost_conflict(VertexHandle a, VertexHandle b, const double* p) const {
  // The ghost face over the hull edge a->b covers the open half-plane left of
  // it and the open segment itself.
  const double o = pr::orient2d(pt(a), pt(b), p);
  if (o > 0) return true;
  if (o < 0 || std::isnan(o)) return false;
  const double* pa = pt(a);
  const double* pb = pt(b);
  const int ax = (pa[0] != pb[0]) ? 0 : 1;
  const double lo = std::min(pa[ax], pb[ax]), hi = std::max(pa[ax], pb[ax]);
  return p[ax] > lo && p[ax] < hi;
}

[[gnu::always_inline]] inline bool Cdt::conflict(std::uint32_t t, const double* p) const {
  const Tri& r = tris_[t];
  const VertexHandle a = r.v[0], b = r.v[1], c = r.v[2];
  if (c == GHOST) return ghost_conflict(a, b, p);
  if (a == GHOST) return ghost_conflict(b, c, p);
  if (b == GHOST) return ghost_conflict(c, a, p);
  return pr::incircle(pt(a), pt(b), pt(c), p) > 0;
}

Cdt::Location Cdt::locate(const double* p, std::uint32_t start_corner) {
  std::uint32_t t = start_corner / 3;
  if (!is_finite(t)) {
    // Step off a ghost face onto the real face across its hull edge.
    const std::uint32_t k = 3 * t;
    const std::uint32_t g = tv(k) == GHOST ? k : (tv(k + 1) == GHOST ? k + 1 : k + 2);
    t = tn(g) / 3;
  }
  const std::size_t max_steps = 4 * (ncorners() / 3) + 64;
  std::uint32_t entry = 3;  // the edge we came in through (p is strictly inside of it)
  for (std::size_t steps = 0; steps < max_steps; ++steps) {
    const std::uint32_t k = 3 * t;
    // Random start edge: the stochastic walk terminates on any triangulation.
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 7;
    rng_ ^= rng_ << 17;
    const std::uint32_t r = static_cast<std::uint32_t>(rng_ % 3);
    // i mod 3 for i < 5, without dividing.
    static constexpr std::uint8_t MOD3[5] = {0, 1, 2, 0, 1};
    const Tri& face = tris_[t];
    double o[3];
    bool moved = false;
    for (std::uint32_t j = 0; j < 3; ++j) {
      const std::uint32_t i = MOD3[r + j];
      if (i == entry) {
        o[i] = 1.0;
        continue;
      }
      const VertexHandle a = face.v[MOD3[i + 1]], b = face.v[MOD3[i + 2]];
      o[i] = pr::orient2d(pt(a), pt(b), p);
      if (o[i] < 0) {
        const std::uint32_t nc = face.n[i];
        const std::uint32_t nt = nc / 3;
        if (!is_finite(nt)) return {Location::outside, 3 * nt};
        t = nt;
        entry = nc % 3;
        moved = true;
        break;
      }
    }
    if (moved) continue;
    int zeros = 0;
    std::uint32_t zi = 0, nzi = 0;
    for (std::uint32_t i = 0; i < 3; ++i) {
      if (o[i] == 0) {
        ++zeros;
        zi = i;
      } else {
        nzi = i;
      }
    }
    if (zeros == 0) return {Location::face, k};
    if (zeros == 1) return {Location::edge, k + zi};
    if (zeros == 2) {
      const VertexHandle v = tris_[t].v[nzi];
      if (pt(v)[0] == p[0] && pt(v)[1] == p[1]) return {Location::vertex, k + nzi};
      return {Location::edge, k + zi};
    }
    return {Location::face, k};  // a flat face (only after moved vertices)
  }
  return locate_by_scan(p);
}

Cdt::Location Cdt::locate_by_scan(const double* p) {
  const std::uint32_t nt = static_cast<std::uint32_t>(ncorners() / 3);
  for (std::uint32_t t = 0; t < nt; ++t) {
    if (!is_finite(t)) continue;
    const std::uint32_t k = 3 * t;
    double o[3];
    bool inside = true;
    for (std::uint32_t i = 0; i < 3 && inside; ++i) {
      o[i] = pr::orient2d(pt(tv(k + (i + 1) % 3)), pt(tv(k + (i + 2) % 3)), p);
      inside = o[i] >= 0;
    }
    if (!inside) continue;
    for (std::uint32_t i = 0; i < 3; ++i) {
      const VertexHandle v = tv(k + i);
      if (pt(v)[0] == p[0] && pt(v)[1] == p[1]) return {Location::vertex, k + i};
    }
    for (std::uint32_t i = 0; i < 3; ++i)
      if (o[i] == 0) return {Location::edge, k + i};
    return {Location::face, k};
  }
  for (std::uint32_t t = 0; t < nt; ++t) {
    if (tv(3 * t) == DEAD || is_finite(t)) continue;
    if (conflict(t, p)) return {Location::outside, 3 * t};
  }
  fail("cdt2: point location failed (faces inverted by moved vertices)");
}

// ---------------------------------------------------------------------------
// Bowyer-Watson insertion.

// Gathers the cavity of p from the seed faces: every face reachable across
// unconstrained edges whose circumcircle (for a ghost face: outer half-plane)
// holds p. Fills cavity_ and boundary_.
// Flattened: the conflict test is the hot part and must stay inline.
[[gnu::flatten]] void Cdt::gather_cavity(const double* p, const std::uint32_t* seeds, int nseeds,
                                         bool seeds_only) {
  const std::uint32_t ep = next_epoch();
  // Each face taken from the stack adds at most three entries to each list,
  // so room for three more is made before it (and for the seeds first).
  auto room = [](auto& buf, std::size_t n, std::size_t& cap) {
    if (n + 3 > buf.size()) buf.resize(std::max<std::size_t>(2 * buf.size(), n + 16));
    cap = buf.size();
    return buf.data();
  };
  std::size_t ncav = 0, nst = 0, nbd = 0, capcav, capst, capbd;
  std::uint32_t* cav = room(cavity_, 0, capcav);
  std::uint32_t* st = room(stack_, 0, capst);
  BoundaryEdge* bd = room(boundary_, 0, capbd);
  bool has_constraint = false;
  Tri* const tr = tris_.data();
  for (int s = 0; s < nseeds; ++s) {
    if (ncav + 3 > capcav) cav = room(cavity_, ncav, capcav);
    if (nst + 3 > capst) st = room(stack_, nst, capst);
    tr[seeds[s]].mark = ep;
    cav[ncav++] = seeds[s];
    st[nst++] = seeds[s];
  }
  while (nst != 0) {
    const std::uint32_t t = st[--nst];
    if (ncav + 3 > capcav) cav = room(cavity_, ncav, capcav);
    if (nst + 3 > capst) st = room(stack_, nst, capst);
    if (nbd + 3 > capbd) bd = room(boundary_, nbd, capbd);
    const Tri& r = tr[t];
    const std::uint32_t nc0 = r.n[0], nc1 = r.n[1], nc2 = r.n[2];
    const std::uint32_t t0 = nc0 / 3, t1 = nc1 / 3, t2 = nc2 / 3;
    // The three neighbours are fetched together rather than one after the
    // other, each behind a hard-to-predict conflict test, and so are the
    // positions of their corners across the shared edges (the others are
    // t's own corners).
    __builtin_prefetch(tr + t0);
    __builtin_prefetch(tr + t1);
    __builtin_prefetch(tr + t2);
    const VertexHandle w0 = tr[t0].v[nc0 - 3 * t0], w1 = tr[t1].v[nc1 - 3 * t1],
                       w2 = tr[t2].v[nc2 - 3 * t2];
    if (w0 < GHOST_OR_DEAD) __builtin_prefetch(pt(w0));
    if (w1 < GHOST_OR_DEAD) __builtin_prefetch(pt(w1));
    if (w2 < GHOST_OR_DEAD) __builtin_prefetch(pt(w2));
    // The neighbour across the edge (a, b) facing corner i of t, i = 0, 1, 2
    // in turn: into the cavity when its circumcircle holds p (and the edge
    // is no constraint), otherwise the edge bounds the cavity.
    const VertexHandle v0 = r.v[0], v1 = r.v[1], v2 = r.v[2];
    auto side = [&](std::uint32_t nc, std::uint32_t nt, std::uint8_t con, VertexHandle a,
                    VertexHandle b) {
      if (tr[nt].mark == ep) return;
      if (!con && !seeds_only && conflict(nt, p)) {
        tr[nt].mark = ep;
        cav[ncav++] = nt;
        st[nst++] = nt;
        return;
      }
      bd[nbd++] = {a, b, nc, con};
      has_constraint |= con != 0;
    };
    side(nc0, t0, r.c[0], v1, v2);
    side(nc1, t1, r.c[1], v2, v0);
    side(nc2, t2, r.c[2], v0, v1);
  }
  ncavity_ = ncav;
  nboundary_ = nbd;
  cavity_has_constraint_ = has_constraint;
}

// Whether the fan from p over boundary_ is a valid triangulation: no
// boundary edge leads back into the cavity (which happens where the cavity
// wraps around the end of a constraint), no vertex is pinched (starts two
// boundary edges) or enclosed, and every real boundary edge sees p strictly
// on its left.
bool Cdt::cavity_is_star(const double* p) {
  if (++vepoch_ == 0) {
    std::fill(vmark_.begin(), vmark_.end(), 0);
    vepoch_ = 1;
  }
  for (std::size_t i = 0; i < nboundary_; ++i) {
    const BoundaryEdge& e = boundary_[i];
    if (tmark(e.outer / 3) == epoch_) return false;
    const std::uint32_t slot = e.a + 1u;  // the ghost (0xFFFFFFFF) maps to slot 0
    if (vmark_[slot] == vepoch_) return false;
    vmark_[slot] = vepoch_;
    if (e.a != GHOST && e.b != GHOST && !(pr::orient2d(pt(e.a), pt(e.b), p) > 0)) return false;
  }
  // No vertex strictly inside the cavity (it would be lost).
  for (std::size_t k = 0; k < ncavity_; ++k) {
    const std::uint32_t t = cavity_[k];
    for (std::uint32_t i = 0; i < 3; ++i)
      if (vmark_[tris_[t].v[i] + 1u] != vepoch_) return false;
  }
  return true;
}

// Replaces the cavity by the fan of faces (pv, a, b) over its boundary edges.
// `split_a`/`split_b`: the endpoints of a constraint edge that pv splits
// (NO_VERTEX otherwise); the new edges from pv to them become constraints.
void Cdt::fill_cavity(VertexHandle pv, VertexHandle split_a, VertexHandle split_b) {
  const std::size_t nb = nboundary_, nc = ncavity_;
  new_tris_.resize(nb);
  std::uint32_t* const made = new_tris_.data();
  // The cavity's slots first, in gathering order, then fresh ones; the
  // cavity's slots left over are freed.
  const std::size_t reused = std::min(nb, nc);
  for (std::size_t i = 0; i < reused; ++i) {
    const std::uint32_t t = cavity_[i];
    if (is_finite(t)) --finite_faces_;
    made[i] = t;
  }
  for (std::size_t i = reused; i < nb; ++i) made[i] = alloc_tri();
  for (std::size_t i = nb; i < nc; ++i) kill_tri(cavity_[i]);
  Tri* const tr = tris_.data();
  for (std::size_t i = 0; i < nb; ++i) {
    const BoundaryEdge& e = boundary_[i];
    const std::uint32_t t = made[i];
    Tri& r = tr[t];
    // As set_tri(t, pv, e.a, e.b), with pv's corner set once after the loop
    // (to the last face, as the last of set_tri's writes would).
    r.v[0] = pv;
    r.v[1] = e.a;
    r.v[2] = e.b;
    if (e.a != GHOST && e.b != GHOST) ++finite_faces_;
    if (e.a != GHOST) vcorner_[e.a] = 3 * t + 1;
    if (e.b != GHOST) vcorner_[e.b] = 3 * t + 2;
    r.n[0] = e.outer;
    tn(e.outer) = 3 * t;
    r.c[0] = e.constrained;
    r.c[1] = 0;
    r.c[2] = 0;
    vscratch_[e.a + 1u] = t;  // the fan face whose boundary edge starts at e.a
  }
  if (nb != 0) vcorner_[pv] = 3 * made[nb - 1];
  for (std::size_t i = 0; i < nb; ++i) {
    const std::uint32_t t = made[i];
    // Edge (b, pv) faces corner 1; its twin is edge (pv, b) of the face u
    // starting at b, facing u's corner 2.
    const std::uint32_t u = vscratch_[boundary_[i].b + 1u];
    tr[t].n[1] = 3 * u + 2;
    tr[u].n[2] = 3 * t + 1;
  }
  if (split_a != NO_VERTEX) {
    for (std::size_t i = 0; i < nb; ++i) {
      const BoundaryEdge& e = boundary_[i];
      const std::uint32_t t = made[i];
      if (e.a == split_a || e.a == split_b) tc(3 * t + 2) = 1;  // edge (pv, a)
      if (e.b == split_a || e.b == split_b) tc(3 * t + 1) = 1;  // edge (b, pv)
    }
  }
}

void Cdt::ensure_vertex_scratch() {
  const std::size_t need = vertex_count() + 2;
  if (vscratch_.size() < need) {
    const std::size_t cap = std::max(need, vscratch_.size() * 2);
    vscratch_.resize(cap, 0);
    vmark_.resize(cap, 0);
  }
}

// Inserts the (already created) vertex pv located at loc.
void Cdt::insert_located(VertexHandle pv, const Location& loc) {
  const double* p = pt(pv);
  std::uint32_t seeds[2];
  int nseeds = 1;
  VertexHandle sa = NO_VERTEX, sb = NO_VERTEX;
  seeds[0] = loc.corner / 3;
  if (loc.kind == Location::edge) {
    seeds[1] = tn(loc.corner) / 3;
    nseeds = 2;
    if (tc(loc.corner)) {
      sa = tv(next3(loc.corner));
      sb = tv(prev3(loc.corner));
    }
  }
  ensure_vertex_scratch();
  gather_cavity(p, seeds, nseeds, false);
  // The cavity of a constrained triangulation is a star around p as long as
  // it is grown only across unconstrained edges; check it anyway wherever a
  // constraint bounds it (cheap, and it guards the structure), and always
  // after moved vertices may have inverted faces.
  if ((moved_ || cavity_has_constraint_) && !cavity_is_star(p)) {
    // Split just the located face(s), then restore the constrained Delaunay
    // property around p by Lawson flips (which check convexity).
    gather_cavity(p, seeds, nseeds, true);
    fill_cavity(pv, sa, sb);
    flips_.clear();
    for (const std::uint32_t t : new_tris_) flips_.push_back(3 * t);
    legalize(flips_);
    return;
  }
  fill_cavity(pv, sa, sb);
}

InsertResult Cdt::insert(double u, double v, VertexHandle hint) {
  const InsertStatus st = check_point(u, v);
  if (st != InsertStatus::inserted) return {st, NO_VERTEX};
  if (hint != NO_VERTEX) checked_index(hint, vertex_count(), "cdt2 hint handle");
  if (!two_d_) return insert_degenerate(u, v);
  VertexHandle from = hint != NO_VERTEX ? hint : last_;
  if (from == NO_VERTEX || vcorner_[from] == NO_CORNER) from = any_vertex_in_mesh();
  return insert_from_corner(u, v, vcorner_[from]);
}

InsertResult Cdt::insert_from_face(double u, double v, FaceSlot start) {
  const std::size_t k = 3 * static_cast<std::size_t>(start);
  if (!two_d_ || k + 2 >= ncorners() || !is_finite(start)) return insert(u, v);
  const InsertStatus st = check_point(u, v);
  if (st != InsertStatus::inserted) return {st, NO_VERTEX};
  return insert_from_corner(u, v, static_cast<std::uint32_t>(k));
}

InsertResult Cdt::insert_from_corner(double u, double v, std::uint32_t start_corner) {
  const double p[2] = {u, v};
  const Location loc = locate(p, start_corner);
  if (loc.kind == Location::vertex) return {InsertStatus::duplicate, tv(loc.corner)};
  const VertexHandle pv = new_vertex(u, v);
  insert_located(pv, loc);
  last_ = pv;
  return {InsertStatus::inserted, pv};
}

VertexHandle Cdt::any_vertex_in_mesh() const {
  for (std::size_t k = 0; k < ncorners(); ++k)
    if (tv(k) < GHOST_OR_DEAD) return tv(k);
  fail("cdt2: no face to start point location from");
}

// ---------------------------------------------------------------------------
// Before the first face: all vertices on one line (or fewer than two).

InsertResult Cdt::insert_degenerate(double u, double v) {
  const auto key = std::make_pair(pos_key_bits(u), pos_key_bits(v));
  const auto it = flat_index_.find(key);
  if (it != flat_index_.end()) return {InsertStatus::duplicate, it->second};
  const VertexHandle pv = new_vertex(u, v);
  flat_index_.emplace(key, pv);
  last_ = pv;
  if (pv < 2) return {InsertStatus::inserted, pv};
  // Vertices 0 and 1 are distinct; the first vertex off their line opens the
  // triangulation.
  if (orient(0, 1, pv) == 0) return {InsertStatus::inserted, pv};
  // The others (all on the line through 0 and 1) in their order along the
  // line, so that each is found by a short walk from the one before.
  std::vector<VertexHandle> along(pv);
  for (VertexHandle i = 0; i < pv; ++i) along[i] = i;
  const int ax = std::fabs(pt(1)[0] - pt(0)[0]) >= std::fabs(pt(1)[1] - pt(0)[1]) ? 0 : 1;
  std::sort(along.begin(), along.end(),
            [&](VertexHandle x, VertexHandle y) { return pt(x)[ax] < pt(y)[ax]; });
  flat_index_.clear();
  make_first_face(0, 1, pv);
  ensure_vertex_scratch();
  VertexHandle prev = 0;
  for (const VertexHandle w : along) {
    if (w <= 1) continue;
    const Location loc = locate(pt(w), vcorner_[prev]);
    TW_CHECK(loc.kind != Location::vertex, "cdt2: repeated vertex in the flat state");
    insert_located(w, loc);
    prev = w;
  }
  std::vector<Edge> pending;
  pending.swap(pending_);
  for (const Edge& e : pending) add_constraint(e.a, e.b);
  last_ = pv;
  return {InsertStatus::inserted, pv};
}

// Ranks of the vertices along their common line (flat state): sorted by the
// coordinate in which the line through vertices 0 and 1 varies most, which
// orders collinear points exactly and without ties.
std::vector<std::uint32_t> Cdt::flat_ranks() const {
  const std::size_t n = vertex_count();
  std::vector<std::uint32_t> order(n), rank(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  if (n >= 2) {
    const int ax = std::fabs(pt(1)[0] - pt(0)[0]) >= std::fabs(pt(1)[1] - pt(0)[1]) ? 0 : 1;
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t x, std::uint32_t y) { return pt(x)[ax] < pt(y)[ax]; });
  }
  for (std::size_t i = 0; i < n; ++i) rank[order[i]] = static_cast<std::uint32_t>(i);
  return rank;
}

// Vertices from a to b along their common line (flat state), both included.
std::vector<VertexHandle> Cdt::flat_path(VertexHandle a, VertexHandle b) const {
  const std::vector<std::uint32_t> rank = flat_ranks();
  std::vector<VertexHandle> by_rank(rank.size());
  for (std::size_t v = 0; v < rank.size(); ++v) by_rank[rank[v]] = static_cast<VertexHandle>(v);
  std::vector<VertexHandle> out;
  if (rank[a] <= rank[b]) {
    for (std::uint32_t r = rank[a]; r <= rank[b]; ++r) out.push_back(by_rank[r]);
  } else {
    for (std::uint32_t r = rank[a] + 1; r-- > rank[b];) out.push_back(by_rank[r]);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Edges and constraints.

std::uint32_t Cdt::find_edge(VertexHandle a, VertexHandle b) const {
  if (a >= vertex_count() || b >= vertex_count() || a == b || !two_d_) return NO_CORNER;
  const std::uint32_t start = vcorner_[a];
  if (start == NO_CORNER) return NO_CORNER;
  std::uint32_t c = start;
  std::size_t guard = 0;
  do {
    // Face (a, x, y) with a at corner c: the edge a->x faces corner prev3(c).
    if (tv(next3(c)) == b) return prev3(c);
    c = next3(tn(next3(c)));
    TW_CHECK(++guard <= ncorners(), "cdt2: broken vertex star");
  } while (c != start);
  return NO_CORNER;
}

bool Cdt::has_face(VertexHandle a, VertexHandle b, VertexHandle c) const {
  if (c >= vertex_count()) return false;
  const std::uint32_t k = find_edge(a, b);
  return k != NO_CORNER && tv(k) == c;
}

bool Cdt::has_edge(VertexHandle a, VertexHandle b) const {
  checked_index(a, vertex_count(), "cdt2 vertex handle");
  checked_index(b, vertex_count(), "cdt2 vertex handle");
  if (!two_d_) {
    if (a == b) return false;
    const std::vector<std::uint32_t> rank = flat_ranks();
    return rank[a] + 1 == rank[b] || rank[b] + 1 == rank[a];
  }
  return find_edge(a, b) != NO_CORNER;
}

bool Cdt::is_constrained(VertexHandle a, VertexHandle b) const {
  checked_index(a, vertex_count(), "cdt2 vertex handle");
  checked_index(b, vertex_count(), "cdt2 vertex handle");
  if (!two_d_) {
    const std::vector<std::uint32_t> rank = flat_ranks();
    const std::uint32_t lo = std::min(rank[a], rank[b]), hi = std::max(rank[a], rank[b]);
    if (a == b || hi != lo + 1) return false;
    // Covered by a pending constraint c-d.
    for (const Edge& e : pending_) {
      if (std::min(rank[e.a], rank[e.b]) <= lo && std::max(rank[e.a], rank[e.b]) >= hi) return true;
    }
    return false;
  }
  const std::uint32_t c = find_edge(a, b);
  return c != NO_CORNER && tc(c);
}

void Cdt::set_constrained(std::uint32_t c, std::uint8_t on) {
  tc(c) = on;
  tc(tn(c)) = on;
}

// Walks along the segment a->b from a. Stops at the first of: b reached
// through an existing edge (at_edge), a vertex exactly on the open segment
// (at_vertex), b reached after crossing edges (reach), or, when
// stop_at_constraint, a crossed constraint edge (cross; its corner in
// `corner`). The crossed edges before the stop are in crossings_ as corners
// whose edge runs from the right side (tv(next3(c))) to the left side
// (tv(prev3(c))) of the segment.
Cdt::SegmentStop Cdt::walk_segment(VertexHandle a, VertexHandle b, bool stop_at_constraint,
                                   std::vector<std::uint32_t>& crossings) const {
  crossings.clear();
  const double* pa = pt(a);
  const double* pb = pt(b);
  const std::uint32_t start = vcorner_[a];
  std::uint32_t c = start;
  std::size_t guard = 0;
  std::uint32_t first = NO_CORNER;
  do {
    const VertexHandle x = tv(next3(c)), y = tv(prev3(c));
    if (x == b) return {SegmentStop::at_edge, b, prev3(c)};
    // Every neighbour x of a is the second corner of exactly one face of its
    // star (for a hull neighbour that face may be a ghost face).
    if (x != GHOST) {
      const double ox = pr::orient2d(pa, pb, pt(x));
      if (ox == 0) {
        const double* px = pt(x);
        const double dot = (px[0] - pa[0]) * (pb[0] - pa[0]) + (px[1] - pa[1]) * (pb[1] - pa[1]);
        if (dot > 0) return {SegmentStop::at_vertex, x, prev3(c)};
      } else if (ox < 0 && y != GHOST) {
        const double oy = pr::orient2d(pa, pb, pt(y));
        if (oy > 0) first = c;
      }
    }
    if (first != NO_CORNER) break;
    c = next3(tn(next3(c)));
    if (++guard > ncorners()) return {SegmentStop::failed, NO_VERTEX, NO_CORNER};
  } while (c != start);
  if (first == NO_CORNER) return {SegmentStop::failed, NO_VERTEX, NO_CORNER};

  std::uint32_t cc = first;  // crossing corner: edge (right, left) faces it
  for (std::size_t steps = 0; steps <= ncorners(); ++steps) {
    if (stop_at_constraint && tc(cc)) return {SegmentStop::cross, NO_VERTEX, cc};
    crossings.push_back(cc);
    const std::uint32_t nc = tn(cc);
    const VertexHandle w = tv(nc);
    if (w == b) return {SegmentStop::reach, b, NO_CORNER};
    if (w == GHOST) return {SegmentStop::failed, NO_VERTEX, NO_CORNER};
    const double ow = pr::orient2d(pa, pb, pt(w));
    if (ow == 0) return {SegmentStop::at_vertex, w, NO_CORNER};
    // Face (w, left, right) from corner nc: exit over (w, left) when w is on
    // the right, over (right, w) when w is on the left.
    cc = ow < 0 ? prev3(nc) : next3(nc);
  }
  return {SegmentStop::failed, NO_VERTEX, NO_CORNER};
}

bool Cdt::can_add_constraint(VertexHandle a, VertexHandle b) const {
  checked_index(a, vertex_count(), "cdt2 vertex handle");
  checked_index(b, vertex_count(), "cdt2 vertex handle");
  if (a == b || !two_d_) return true;
  if (find_edge(a, b) != NO_CORNER) return true;  // the common case, no predicate needed
  std::vector<std::uint32_t> crossings;
  VertexHandle cur = a;
  for (std::size_t guard = 0; cur != b; ++guard) {
    if (guard > vertex_count()) return false;
    const SegmentStop s = walk_segment(cur, b, true, crossings);
    if (s.kind == SegmentStop::cross || s.kind == SegmentStop::failed) return false;
    cur = s.vertex;
  }
  return true;
}

bool Cdt::add_constraint(VertexHandle a, VertexHandle b, std::vector<Edge>* pieces) {
  checked_index(a, vertex_count(), "cdt2 vertex handle");
  checked_index(b, vertex_count(), "cdt2 vertex handle");
  if (a == b) return true;
  if (!two_d_) {
    pending_.push_back({a, b});
    if (pieces) {
      const std::vector<VertexHandle> path = flat_path(a, b);
      for (std::size_t k = 0; k + 1 < path.size(); ++k) pieces->push_back({path[k], path[k + 1]});
    }
    return true;
  }
  if (const std::uint32_t c = find_edge(a, b); c != NO_CORNER) {
    set_constrained(c, 1);
    if (pieces) pieces->push_back({a, b});
    return true;
  }
  if (!can_add_constraint(a, b)) return false;
  VertexHandle cur = a;
  while (cur != b) {
    const SegmentStop s = walk_segment(cur, b, false, crossings_);
    TW_CHECK(s.kind != SegmentStop::failed && s.kind != SegmentStop::cross,
             "cdt2: constraint walk failed");
    constrain_piece(cur, s);
    if (pieces) pieces->push_back({cur, s.vertex});
    cur = s.vertex;
  }
  return true;
}

// Makes cur -> s.vertex a constraint edge, re-triangulating the crossed
// edges in crossings_ when there are any.
void Cdt::constrain_piece(VertexHandle cur, const SegmentStop& s) {
  if (crossings_.empty()) {
    const std::uint32_t c = s.corner != NO_CORNER ? s.corner : find_edge(cur, s.vertex);
    TW_CHECK(c != NO_CORNER, "cdt2: constraint edge missing");
    set_constrained(c, 1);
    return;
  }
  retriangulate_crossed(cur, s.vertex);
}

// Removes the faces crossed by the segment s -> e (crossings_) and fills the
// two pseudo-polygons on either side with constrained Delaunay faces; the
// new edge s-e is constrained.
void Cdt::retriangulate_crossed(VertexHandle s, VertexHandle e) {
  left_.clear();
  right_.clear();
  region_.clear();
  region_.push_back(crossings_.front() / 3);
  for (const std::uint32_t c : crossings_) {
    const VertexHandle r = tv(next3(c)), l = tv(prev3(c));
    if (right_.empty() || right_.back() != r) right_.push_back(r);
    if (left_.empty() || left_.back() != l) left_.push_back(l);
    region_.push_back(tn(c) / 3);
  }
  // A vertex met twice on one side lies inside the crossed region (possible
  // where the segment crosses two spokes of a vertex of degree three): the
  // region is no simple polygon, so take the general route.
  ensure_vertex_scratch();
  if (++vepoch_ == 0) {
    std::fill(vmark_.begin(), vmark_.end(), 0);
    vepoch_ = 1;
  }
  for (const std::vector<VertexHandle>* chain : {&left_, &right_}) {
    for (const VertexHandle v : *chain) {
      if (vmark_[v + 1u] == vepoch_) {
        insert_segment_by_flips(s, e);
        return;
      }
      vmark_[v + 1u] = vepoch_;
    }
  }
  // Boundary edges of the region, keyed by their direction inside it.
  const std::uint32_t ep = next_epoch();
  for (const std::uint32_t t : region_) tmark(t) = ep;
  edge_map_.clear();
  for (const std::uint32_t t : region_) {
    for (std::uint32_t i = 0; i < 3; ++i) {
      const std::uint32_t k = 3 * t + i;
      if (tmark(tn(k) / 3) == ep) continue;
      edge_map_.push_back({dir_key(tv(next3(k)), tv(prev3(k))), tn(k), tc(k)});
    }
  }
  for (const std::uint32_t t : region_) {
    if (is_finite(t)) --finite_faces_;
  }
  // Fill: left side over s->e with the left chain, right side over e->s with
  // the right chain reversed.
  new_faces_.clear();
  triangulate_pseudo_polygon(s, e, left_);
  std::reverse(right_.begin(), right_.end());
  triangulate_pseudo_polygon(e, s, right_);
  TW_CHECK(new_faces_.size() == region_.size(), "cdt2: pseudo-polygon face count");
  // Write the faces into the region's slots and link them.
  std::sort(edge_map_.begin(), edge_map_.end(),
            [](const EdgeLink& x, const EdgeLink& y) { return x.key < y.key; });
  inner_.clear();
  for (std::size_t i = 0; i < new_faces_.size(); ++i) {
    const std::uint32_t t = region_[i];
    const Face& f = new_faces_[i];
    set_tri(t, f[0], f[1], f[2]);
    for (std::uint32_t j = 0; j < 3; ++j) {
      const std::uint32_t k = 3 * t + j;
      const std::uint64_t key = dir_key(f[(j + 1) % 3], f[(j + 2) % 3]);
      const auto it = std::lower_bound(
          edge_map_.begin(), edge_map_.end(), key,
          [](const EdgeLink& x, std::uint64_t kk) { return x.key < kk; });
      if (it != edge_map_.end() && it->key == key) {
        link(k, it->outer);
        tc(k) = it->constrained;
      } else {
        tc(k) = 0;
        inner_.push_back({key, k, 0});
      }
    }
  }
  std::sort(inner_.begin(), inner_.end(),
            [](const EdgeLink& x, const EdgeLink& y) { return x.key < y.key; });
  for (const EdgeLink& l : inner_) {
    const std::uint64_t rev = (l.key << 32) | (l.key >> 32);
    const auto it = std::lower_bound(
        inner_.begin(), inner_.end(), rev,
        [](const EdgeLink& x, std::uint64_t kk) { return x.key < kk; });
    TW_CHECK(it != inner_.end() && it->key == rev, "cdt2: unmatched edge in re-triangulation");
    tn(l.outer) = it->outer;
  }
  const std::uint32_t c = find_edge(s, e);
  TW_CHECK(c != NO_CORNER, "cdt2: constraint edge missing after re-triangulation");
  set_constrained(c, 1);
}

// Makes s-e an edge by flipping the edges that cross it (crossings_), each
// when its quadrilateral is convex (one always is), then restores the
// constrained Delaunay property around the new edges by Lawson flips; s-e
// is constrained.
void Cdt::insert_segment_by_flips(VertexHandle s, VertexHandle e) {
  edge_queue_.clear();
  for (const std::uint32_t c : crossings_) edge_queue_.push_back({tv(next3(c)), tv(prev3(c))});
  std::vector<Edge> made;
  const double* ps = pt(s);
  const double* pe = pt(e);
  const std::size_t n = edge_queue_.size();
  const std::size_t cap = 64 + 8 * n * n + 8 * n;
  std::size_t head = 0;
  for (std::size_t guard = 0; head < edge_queue_.size(); ++guard) {
    TW_CHECK(guard <= cap, "cdt2: constraint insertion by flips did not converge");
    const Edge uv = edge_queue_[head++];
    const std::uint32_t c = find_edge(uv.a, uv.b);
    TW_CHECK(c != NO_CORNER, "cdt2: crossed edge missing during constraint insertion");
    const VertexHandle p = tv(c), a = tv(next3(c)), b = tv(prev3(c)), w = tv(tn(c));
    if (!(orient(p, a, w) > 0) || !(orient(w, b, p) > 0)) {
      edge_queue_.push_back(uv);  // not convex yet: later
      continue;
    }
    flip(c);
    const double op = pr::orient2d(ps, pe, pt(p)), ow = pr::orient2d(ps, pe, pt(w));
    const bool crosses = p != s && p != e && w != s && w != e &&
                         ((op < 0 && ow > 0) || (op > 0 && ow < 0)) && [&] {
                           const double os = orient(p, w, s), oe = orient(p, w, e);
                           return (os < 0 && oe > 0) || (os > 0 && oe < 0);
                         }();
    if (crosses) {
      edge_queue_.push_back({p, w});
    } else {
      made.push_back({p, w});
    }
  }
  const std::uint32_t c = find_edge(s, e);
  TW_CHECK(c != NO_CORNER, "cdt2: constraint edge missing after flips");
  set_constrained(c, 1);
  flips_.clear();
  for (const Edge& uv : made) {
    const std::uint32_t k = find_edge(uv.a, uv.b);
    if (k != NO_CORNER) flips_.push_back(k);
  }
  legalize(flips_);
}

// Constrained Delaunay triangulation of the pseudo-polygon e0, chain..., e1
// whose chain lies left of e0->e1: the chain vertex c whose circle through
// e0, e1 holds no other chain vertex makes the face (e0, e1, c); recurse on
// both sides (with an explicit stack).
void Cdt::triangulate_pseudo_polygon(VertexHandle e0, VertexHandle e1,
                                     const std::vector<VertexHandle>& chain) {
  jobs_.clear();
  jobs_.push_back({e0, e1, 0, static_cast<std::uint32_t>(chain.size())});
  while (!jobs_.empty()) {
    const auto job = jobs_.back();
    jobs_.pop_back();
    if (job.lo >= job.hi) continue;
    std::uint32_t ci = job.lo;
    for (std::uint32_t k = job.lo + 1; k < job.hi; ++k) {
      if (pr::incircle(pt(job.a), pt(job.b), pt(chain[ci]), pt(chain[k])) > 0) ci = k;
    }
    new_faces_.push_back({job.a, job.b, chain[ci]});
    jobs_.push_back({job.a, chain[ci], job.lo, ci});
    jobs_.push_back({chain[ci], job.b, ci + 1, job.hi});
  }
}

// ---------------------------------------------------------------------------
// Flips.

// Flips the edge facing corner c: faces (p, a, b) and (w, b, a) become
// (p, a, w) and (w, b, p).
void Cdt::flip(std::uint32_t c) {
  ++flips_made_;
  const std::uint32_t c0 = c, c1 = next3(c), c2 = prev3(c);
  const std::uint32_t d0 = tn(c), d1 = next3(d0), d2 = prev3(d0);
  const VertexHandle p = tv(c0), a = tv(c1), b = tv(c2), w = tv(d0);
  const std::uint32_t n1 = tn(c1), m1 = tn(d1);
  const std::uint8_t f1 = tc(c1), g1 = tc(d1);
  tv(c2) = w;
  tv(d2) = p;
  link(c0, m1);
  tc(c0) = g1;
  link(d0, n1);
  tc(d0) = f1;
  link(c1, d1);
  tc(c1) = 0;
  tc(d1) = 0;
  vcorner_[p] = c0;
  vcorner_[a] = c1;
  vcorner_[b] = d1;
  vcorner_[w] = d0;
}

// Lawson flips from the edges facing the given corners until every
// unconstrained edge reached is locally Delaunay.
void Cdt::legalize(std::vector<std::uint32_t>& work) {
  std::size_t budget = 16 * ncorners() + 64;
  while (!work.empty() && budget-- > 0) {
    const std::uint32_t c = work.back();
    work.pop_back();
    if (tc(c)) continue;
    const std::uint32_t t = c / 3, nc = tn(c), nt = nc / 3;
    if (!is_finite(t) || !is_finite(nt)) continue;
    const VertexHandle p = tv(c), a = tv(next3(c)), b = tv(prev3(c)), w = tv(nc);
    if (!(pr::incircle(pt(p), pt(a), pt(b), pt(w)) > 0)) continue;
    if (!(orient(p, a, w) > 0) || !(orient(w, b, p) > 0)) continue;
    flip(c);
    work.push_back(c);           // (a, w)
    work.push_back(prev3(c));    // (p, a)
    work.push_back(nc);          // (b, p)
    work.push_back(prev3(nc));   // (w, b)
  }
}

// ---------------------------------------------------------------------------
// Constraints split at crossings.

std::size_t Cdt::add_constraint_split_crossings(VertexHandle a, VertexHandle b,
                                                std::vector<Edge>* pieces) {
  checked_index(a, vertex_count(), "cdt2 vertex handle");
  checked_index(b, vertex_count(), "cdt2 vertex handle");
  if (a == b) return 0;
  if (!two_d_) {
    add_constraint(a, b, pieces);
    return 0;
  }
  // Crossing events, shared with the nested reroutes: a few per constraint
  // edge the segment crosses now (a crossing normally takes one, snapping a
  // few more).
  std::size_t crossed = 0;
  VertexHandle cur = a;
  for (std::size_t guard = 0; cur != b && guard <= vertex_count(); ++guard) {
    const SegmentStop s = walk_segment(cur, b, false, crossings_);
    if (s.kind == SegmentStop::failed) break;
    for (const std::uint32_t c : crossings_) crossed += tc(c);
    cur = s.vertex;
  }
  split_budget_ = 8 * crossed + 32;
  return split_segment(a, b, pieces, nullptr);
}

// Makes the connections of the constraint edge x-y through v (which lies on
// that edge up to rounding) constraints, then lifts x-y, restoring the
// constrained Delaunay property by flips. x-y stays when either connection
// could not be completed, so the constraint is never lost. Returns the
// number of vertices created.
std::size_t Cdt::reroute_through(VertexHandle x, VertexHandle y, VertexHandle v) {
  std::size_t created = 0;
  bool complete = false;
  // The connections touch x-y only at its ends, so they never cross it.
  created += split_segment(x, v, nullptr, &complete);
  if (complete) created += split_segment(v, y, nullptr, &complete);
  if (!complete) return created;
  const std::uint32_t c = find_edge(x, y);
  if (c != NO_CORNER) {
    set_constrained(c, 0);
    flips_.clear();
    flips_.push_back(c);
    legalize(flips_);
  }
  return created;
}

std::size_t Cdt::split_segment(VertexHandle a, VertexHandle b, std::vector<Edge>* pieces,
                               bool* complete) {
  std::size_t created = 0;
  std::vector<VertexHandle> targets{b};
  VertexHandle cur = a;
  // Every iteration constrains a piece (moving cur forward) or spends one
  // unit of the crossing budget.
  const std::size_t max_iterations = 2 * (split_budget_ + vertex_count()) + 64;
  for (std::size_t it = 0; !targets.empty() && it < max_iterations; ++it) {
    const VertexHandle t = targets.back();
    if (cur == t) {
      targets.pop_back();
      continue;
    }
    const SegmentStop s = walk_segment(cur, t, true, crossings_);
    if (s.kind == SegmentStop::failed) break;
    if (s.kind != SegmentStop::cross) {
      constrain_piece(cur, s);
      if (pieces) pieces->push_back({cur, s.vertex});
      cur = s.vertex;
      continue;
    }
    if (split_budget_ == 0) break;
    --split_budget_;
    // The crossing point q on the crossed constraint x-y (the unconstrained
    // edges crossed before it are dealt with when the piece up to q is made).
    const std::uint32_t cc = s.corner;
    const VertexHandle x = tv(next3(cc)), y = tv(prev3(cc));
    const double* px = pt(x);
    const double* py = pt(y);
    const double* pc = pt(cur);
    const double* ptt = pt(t);
    // Parametrized along the shorter of the two segments, whose length
    // bounds the position error.
    double q[2];
    const double lxy2 = (py[0] - px[0]) * (py[0] - px[0]) + (py[1] - px[1]) * (py[1] - px[1]);
    const double lct2 = (ptt[0] - pc[0]) * (ptt[0] - pc[0]) + (ptt[1] - pc[1]) * (ptt[1] - pc[1]);
    if (lxy2 <= lct2) {
      const double ox = orient(cur, t, x), oy = orient(cur, t, y);
      const double f = std::clamp(ox / (ox - oy), 0.0, 1.0);
      q[0] = px[0] + f * (py[0] - px[0]);
      q[1] = px[1] + f * (py[1] - px[1]);
    } else {
      const double oc = orient(x, y, cur), ot = orient(x, y, t);
      const double f = std::clamp(oc / (oc - ot), 0.0, 1.0);
      q[0] = pc[0] + f * (ptt[0] - pc[0]);
      q[1] = pc[1] + f * (ptt[1] - pc[1]);
    }
    const double scale =
        std::max({std::fabs(px[0]), std::fabs(px[1]), std::fabs(py[0]), std::fabs(py[1]),
                  std::fabs(pc[0]), std::fabs(pc[1]), std::fabs(ptt[0]), std::fabs(ptt[1])});
    const double lxy = std::hypot(py[0] - px[0], py[1] - px[1]);
    const double len = std::max(std::hypot(ptt[0] - pc[0], ptt[1] - pc[1]), lxy);
    const double tol = SNAP_RELATIVE * len + 64.0 * 0x1p-53 * scale;

    // 1. At an end of the crossed constraint: route through that end.
    const double dx = std::hypot(px[0] - q[0], px[1] - q[1]);
    const double dy = std::hypot(py[0] - q[0], py[1] - q[1]);
    if (dx <= tol || dy <= tol) {
      targets.push_back(dx <= dy ? x : y);
      continue;
    }
    // 2. An apex of a face on the crossed edge lying (nearly) on that edge
    // (cur itself, or a vertex just past the edge): reroute the crossed
    // constraint through it. The apex must not already be joined to x or y
    // by a constraint, so every reroute adds a constraint edge on each side
    // (no reroute can undo another).
    VertexHandle apex = NO_VERTEX;
    std::uint32_t apex_corner = NO_CORNER;
    double best = tol;
    for (const std::uint32_t ac : {cc, tn(cc)}) {
      const VertexHandle w = tv(ac);
      if (w == GHOST || tc(next3(ac)) || tc(prev3(ac))) continue;
      const double* pw = pt(w);
      const double along = (pw[0] - px[0]) * (py[0] - px[0]) + (pw[1] - px[1]) * (py[1] - px[1]);
      if (!(along > 0 && along < lxy * lxy)) continue;
      const double dist = std::fabs(orient(x, y, w)) / lxy;
      if (dist <= best) {
        best = dist;
        apex = w;
        apex_corner = ac;
      }
    }
    if (apex != NO_VERTEX) {
      // The apex's face holds the edges apex-x and apex-y.
      set_constrained(next3(apex_corner), 1);
      set_constrained(prev3(apex_corner), 1);
      set_constrained(cc, 0);
      flips_.clear();
      flips_.push_back(cc);
      legalize(flips_);
      continue;
    }
    // 3. A new vertex at q splitting the crossed edge.
    if (check_point(q[0], q[1]) != InsertStatus::inserted) break;
    VertexHandle qv = insert_on_edge(q, cc);
    if (qv != NO_VERTEX) {
      ++created;
      targets.push_back(qv);
      continue;
    }
    // 4. No valid fan around q from the crossed edge (its faces are
    // slivers): insert q as a plain point (or find the vertex already
    // there) and take the crossed constraint through it, so that no
    // crossing near q is met again.
    const std::size_t before = vertex_count();
    const InsertResult r = insert(q[0], q[1], cur);
    if (!r.ok()) break;
    qv = r.handle;
    if (vertex_count() != before) ++created;
    if (qv != x && qv != y) created += reroute_through(x, y, qv);
    if (qv != cur) targets.push_back(qv);
  }
  if (complete) *complete = targets.empty();
  return created;
}

// Inserts q as a new vertex splitting the constraint edge facing corner c
// (q lies on that edge up to rounding). Returns NO_VERTEX, changing nothing,
// when the fan from q would not be a valid triangulation.
VertexHandle Cdt::insert_on_edge(const double* q, std::uint32_t c) {
  const VertexHandle sa = tv(next3(c)), sb = tv(prev3(c));
  const std::uint32_t seeds[2] = {c / 3, tn(c) / 3};
  ensure_vertex_scratch();
  gather_cavity(q, seeds, 2, false);
  if (!cavity_is_star(q)) {
    gather_cavity(q, seeds, 2, true);
    if (!cavity_is_star(q)) return NO_VERTEX;
  }
  // Position equal to an existing vertex of the cavity: refuse (the caller
  // then takes that vertex).
  for (std::size_t i = 0; i < nboundary_; ++i) {
    const BoundaryEdge& e = boundary_[i];
    if (e.a != GHOST && pt(e.a)[0] == q[0] && pt(e.a)[1] == q[1]) return NO_VERTEX;
  }
  const VertexHandle qv = new_vertex(q[0], q[1]);
  ensure_vertex_scratch();
  fill_cavity(qv, sa, sb);
  // q lies on the split edge only up to rounding, so the constraint now
  // bends (very slightly) at q and vertices near q may see past where the
  // straight edge hid them: restore the constrained Delaunay property by
  // Lawson flips over every edge of the fan (local checks suffice).
  flips_.clear();
  for (const std::uint32_t t : new_tris_) {
    flips_.push_back(3 * t);
    flips_.push_back(3 * t + 1);
    flips_.push_back(3 * t + 2);
  }
  legalize(flips_);
  last_ = qv;
  return qv;
}

// ---------------------------------------------------------------------------
// Vertices moved in place.

bool Cdt::move_vertex(VertexHandle h, double u, double v) {
  const std::size_t i = checked_index(h, vertex_count(), "cdt2 vertex handle");
  if (!two_d_ || check_point(u, v) != InsertStatus::inserted) return false;
  xy_[2 * i] = u;
  xy_[2 * i + 1] = v;
  moved_ = true;
  return true;
}

// ---------------------------------------------------------------------------
// Queries.

std::vector<Face> Cdt::faces() const {
  std::vector<Face> out;
  out.reserve(finite_faces_);
  for_each_face([&](VertexHandle a, VertexHandle b, VertexHandle c) { out.push_back({a, b, c}); });
  return out;
}

std::vector<Edge> Cdt::constrained_edges() const {
  std::vector<Edge> out;
  if (!two_d_) {
    // Mark the covered steps between consecutive ranks (difference array).
    const std::vector<std::uint32_t> rank = flat_ranks();
    const std::size_t n = rank.size();
    std::vector<VertexHandle> by_rank(n);
    for (std::size_t v = 0; v < n; ++v) by_rank[rank[v]] = static_cast<VertexHandle>(v);
    std::vector<std::int64_t> cover(n + 1, 0);
    for (const Edge& e : pending_) {
      const std::uint32_t lo = std::min(rank[e.a], rank[e.b]), hi = std::max(rank[e.a], rank[e.b]);
      if (lo == hi) continue;
      ++cover[lo];
      --cover[hi];
    }
    std::int64_t c = 0;
    for (std::size_t r = 0; r + 1 < n; ++r) {
      c += cover[r];
      if (c > 0) {
        const VertexHandle x = by_rank[r], y = by_rank[r + 1];
        out.push_back({std::min(x, y), std::max(x, y)});
      }
    }
    std::sort(out.begin(), out.end(),
              [](const Edge& x, const Edge& y) { return x.a != y.a ? x.a < y.a : x.b < y.b; });
    return out;
  }
  for (std::size_t k = 0; k < ncorners(); ++k) {
    if (!tc(k) || tv(k - k % 3) == DEAD) continue;
    const VertexHandle a = tv(next3(static_cast<std::uint32_t>(k)));
    const VertexHandle b = tv(prev3(static_cast<std::uint32_t>(k)));
    if (a < b) out.push_back({a, b});
  }
  std::sort(out.begin(), out.end(),
            [](const Edge& x, const Edge& y) { return x.a != y.a ? x.a < y.a : x.b < y.b; });
  return out;
}

void Cdt::validate(bool geometry) const {
  if (!two_d_) return;
  const std::size_t nt = ncorners() / 3;
  std::size_t finite = 0;
  for (std::uint32_t t = 0; t < nt; ++t) {
    if (tv(3 * t) == DEAD) continue;
    if (is_finite(t)) ++finite;
    for (std::uint32_t i = 0; i < 3; ++i) {
      const std::uint32_t k = 3 * t + i;
      const std::uint32_t nk = tn(k);
      TW_CHECK(nk < ncorners() && tv(nk - nk % 3) != DEAD, "cdt2 validate: dead neighbour");
      TW_CHECK(tn(nk) == k, "cdt2 validate: asymmetric link");
      TW_CHECK(tv(next3(k)) == tv(prev3(nk)) && tv(prev3(k)) == tv(next3(nk)),
               "cdt2 validate: neighbour does not share the edge");
      TW_CHECK(tc(k) == tc(nk), "cdt2 validate: constraint flag on one side only");
      if (tv(k) != GHOST) {
        const std::uint32_t vc = vcorner_[tv(k)];
        TW_CHECK(vc < ncorners() && tv(vc) == tv(k), "cdt2 validate: stale vertex corner");
      }
    }
    if (!geometry) continue;
    if (is_finite(t)) {
      TW_CHECK(orient(tv(3 * t), tv(3 * t + 1), tv(3 * t + 2)) > 0,
               "cdt2 validate: face not counter-clockwise");
      for (std::uint32_t i = 0; i < 3; ++i) {
        const std::uint32_t k = 3 * t + i;
        if (tc(k)) continue;
        const std::uint32_t nk = tn(k);
        if (!is_finite(nk / 3)) continue;
        TW_CHECK(!(pr::incircle(pt(tv(3 * t)), pt(tv(3 * t + 1)), pt(tv(3 * t + 2)),
                                pt(tv(nk))) > 0),
                 "cdt2 validate: unconstrained edge not locally Delaunay");
      }
    } else {
      // Ghost faces: the hull is convex (no real vertex strictly outside).
      const std::uint32_t k = 3 * t;
      const std::uint32_t g = tv(k) == GHOST ? k : (tv(k + 1) == GHOST ? k + 1 : k + 2);
      const VertexHandle a = tv(next3(g)), b = tv(prev3(g));
      TW_CHECK(a != GHOST && b != GHOST, "cdt2 validate: two ghost corners");
      const VertexHandle w = tv(tn(g));
      TW_CHECK(orient(a, b, w) < 0, "cdt2 validate: hull face on the wrong side");
    }
  }
  TW_CHECK(finite == finite_faces_, "cdt2 validate: face count");
  for (VertexHandle v = 0; v < vertex_count(); ++v)
    TW_CHECK(vcorner_[v] != NO_CORNER, "cdt2 validate: vertex not in the triangulation");
}

}  // namespace tarnwick::cdt2
