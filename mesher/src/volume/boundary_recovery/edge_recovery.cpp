#include "volume/boundary_recovery/edge_recovery.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "base/fail.hpp"
#include "base/hash.hpp"
#include "base/nan.hpp"
#include "volume/boundary_recovery/flips.hpp"
#include "volume/predicates3d.hpp"

namespace tarnwick::volume::boundary_recovery {

using predicates3d::orient_3d;

std::atomic<std::uint32_t> FLIP_BUDGET_HIGH_WATER{0};

namespace {

// Iteration caps: the budget of 256 normally ends a recovery first.
constexpr int MAX_BUDGETED_ITERATIONS = 500;
constexpr int MAX_RING_ITERATIONS = 32;
// Rings larger than this are left alone: the triangulation programme is cubic.
constexpr std::size_t MAX_GENERAL_RING = 24;

const Point& pt(const std::vector<Point>& verts, std::size_t id) {
  return verts[tw::checked_index(id, verts.size(), "edge recovery: vertex")];
}

bool holds(const Tet& t, std::size_t x) {
  return t.v[0] == x || t.v[1] == x || t.v[2] == x || t.v[3] == x;
}

bool is_real(const Tet& t) {
  return t.v[0] != NONE && t.v[1] != NONE && t.v[2] != NONE && t.v[3] != NONE;
}

std::array<std::size_t, 3> sorted3(std::array<std::size_t, 3> f) { return delaunay3d::face_key(f); }

// The face of slot t whose vertex set is `face`, trying the faces opposite
// v[0] .. v[3] in turn; -1 when none.
int face_slot_of(const Tet& t, const std::array<std::size_t, 3>& face) {
  const auto key = sorted3(face);
  for (int i = 0; i < 4; ++i)
    if (sorted3(delaunay3d::canonical_face(t.v, i)) == key) return i;
  return -1;
}

FlipGuard segment_guard(std::size_t a, std::size_t b, const EdgeSet& pe, const FaceSet& pf) {
  FlipGuard g;
  g.kind = 1;
  g.ids = {a, b, NONE};
  g.protected_edges = &pe;
  g.protected_faces = &pf;
  return g;
}

// Looks along a->b from a, and from b when nothing around a points at b.
Obstruction look_both_ways(const Delaunay3D& dt, std::size_t a, std::size_t b) {
  Obstruction obs = finddirection(dt, a, b);
  if (std::holds_alternative<Boundary>(obs)) obs = finddirection(dt, b, a);
  return obs;
}

// The last resort when neither end sees the other: a single 2-3 or 3-2 flip
// that makes (a, b) appear.
bool one_flip_search(Delaunay3D& dt, std::size_t a, std::size_t b, const FaceSet& pf,
                     const FlipGuard& seg_guard) {
  const FlipGuard no_target;

  // 2-3: a tet t at a whose face opposite a is shared with a tet m whose apex
  // across it is b.
  const std::vector<std::size_t> around_a = tets_incident_to_vertex(dt, a);
  for (std::size_t t : around_a) {
    if (!dt.is_live(t) || holds(dt.tets[t], b)) continue;
    for (int i = 0; i < 4; ++i) {
      if (!dt.is_live(t)) break;
      const Tet& tt = dt.tets[t];
      const std::size_t m = tt.n[static_cast<std::size_t>(i)];
      if (m == NONE || !dt.is_live(m)) continue;
      const Tet& mt = dt.tets[m];
      if (!holds(mt, b) || holds(mt, a) || tt.v[static_cast<std::size_t>(i)] != a) continue;
      const auto sf = delaunay3d::shared_face_indices(tt.v, mt.v);
      if (!sf || mt.v[tw::checked_index(sf->second, 4, "shared face index")] != b) continue;
      if (flip23_destroys_protected(dt.tets, t, m, pf)) continue;
      if (flip_2_to_3(dt, t, m, no_target) && edge_exists_in_tets(dt, a, b)) return true;
    }
  }

  // 3-2: an edge (p, q) of a tet at a, held by exactly three tets whose other
  // corners are three, a and b among them.
  static constexpr std::array<std::array<int, 2>, 6> kEdges{
      {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}};
  const std::vector<std::size_t> around_a2 = tets_incident_to_vertex(dt, a);
  for (std::size_t t : around_a2) {
    for (const auto& e : kEdges) {
      if (!dt.is_live(t)) break;
      const std::size_t p = dt.tets[t].v[static_cast<std::size_t>(e[0])];
      const std::size_t q = dt.tets[t].v[static_cast<std::size_t>(e[1])];
      if (p == a || q == a) continue;
      const std::vector<std::size_t> ring = tets_sharing_edge(dt, p, q);
      if (ring.size() != 3) continue;
      std::vector<std::size_t> apices;
      for (std::size_t s : ring)
        for (std::size_t x : dt.tets[s].v)
          if (x != p && x != q && std::find(apices.begin(), apices.end(), x) == apices.end())
            apices.push_back(x);
      if (apices.size() != 3) continue;
      if (std::find(apices.begin(), apices.end(), a) == apices.end() ||
          std::find(apices.begin(), apices.end(), b) == apices.end())
        continue;
      if (ring_flip_destroys_protected(dt, p, q, seg_guard)) continue;
      const std::array<std::size_t, 3> three{ring[0], ring[1], ring[2]};
      if (flip_3_to_2(dt, three, p, q, no_target) && edge_exists_in_tets(dt, a, b)) return true;
    }
  }
  return false;
}

bool budgeted(Delaunay3D& dt, std::size_t a, std::size_t b, const EdgeSet& pe, const FaceSet& pf,
              std::uint32_t& budget) {
  if (a == b) return false;
  for (int iter = 0; iter < MAX_BUDGETED_ITERATIONS; ++iter) {
    if (budget == 0) return false;
    --budget;
    if (edge_exists_in_tets(dt, a, b)) return true;
    const FlipGuard guard = segment_guard(a, b, pe, pf);
    const Obstruction obs = look_both_ways(dt, a, b);

    if (std::holds_alternative<Recovered>(obs)) return true;

    if (const auto* f = std::get_if<AcrossFace>(&obs)) {
      const std::size_t ti = tw::checked_index(f->ti, dt.tets.size(), "edge recovery: slot");
      const int i = face_slot_of(dt.tets[ti], f->face);
      if (i >= 0) {
        const std::size_t m = dt.tets[ti].n[static_cast<std::size_t>(i)];
        if (m != NONE && dt.is_live(m) && is_real(dt.tets[m]) &&
            !flip23_destroys_protected(dt.tets, ti, m, pf) && flip_2_to_3(dt, ti, m, guard))
          continue;
      }
      bool flipped = false;
      for (int k = 0; k < 3 && !flipped; ++k) {
        const std::size_t p = f->face[static_cast<std::size_t>(k)];
        const std::size_t q = f->face[static_cast<std::size_t>((k + 1) % 3)];
        if (ring_flip_destroys_protected(dt, p, q, guard)) continue;
        flipped = flip_nm(dt, p, q, guard).has_value();
      }
      if (!flipped) return false;
      continue;
    }

    if (const auto* e = std::get_if<AcrossEdge>(&obs)) {
      if (ring_flip_destroys_protected(dt, e->u, e->v, guard)) return false;
      if (!flip_nm(dt, e->u, e->v, guard)) return false;
      continue;
    }

    if (const auto* w = std::get_if<AcrossVert>(&obs)) {
      const std::size_t v = w->v;
      if (edge_exists_in_tets(dt, a, v))
        return edge_exists_in_tets(dt, v, b) || budgeted(dt, v, b, pe, pf, budget);
      const bool first = budgeted(dt, a, v, pe, pf, budget);
      const bool second = edge_exists_in_tets(dt, v, b) || budgeted(dt, v, b, pe, pf, budget);
      return first && second;
    }

    return one_flip_search(dt, a, b, pf, guard);
  }
  return edge_exists_in_tets(dt, a, b);
}

// One outside face of a ring: the slot across it (or NONE) and its corners in
// the canonical order of the ring tet it belongs to.
struct RingOutside {
  std::size_t neighbour;
  std::array<std::size_t, 3> face;
};

}  // namespace

std::string to_string(const Obstruction& obs) {
  struct Visitor {
    std::string operator()(const Recovered&) const { return "Recovered"; }
    std::string operator()(const Boundary&) const { return "Boundary"; }
    std::string operator()(const AcrossFace& f) const {
      return "AcrossFace { ti: " + std::to_string(f.ti) + ", face: [" + std::to_string(f.face[0]) +
             ", " + std::to_string(f.face[1]) + ", " + std::to_string(f.face[2]) + "] }";
    }
    std::string operator()(const AcrossEdge& e) const {
      return "AcrossEdge { u: " + std::to_string(e.u) + ", v: " + std::to_string(e.v) + " }";
    }
    std::string operator()(const AcrossVert& w) const {
      return "AcrossVert { v: " + std::to_string(w.v) + " }";
    }
  };
  return std::visit(Visitor{}, obs);
}

void note_flip_budget_used(std::uint32_t budget_left) {
  const std::uint32_t used = budget_left >= FLIP_BUDGET_START ? 0 : FLIP_BUDGET_START - budget_left;
  std::uint32_t cur = FLIP_BUDGET_HIGH_WATER.load(std::memory_order_relaxed);
  while (used > cur &&
         !FLIP_BUDGET_HIGH_WATER.compare_exchange_weak(cur, used, std::memory_order_relaxed)) {
  }
}

Obstruction acrossvert_or_edge(const std::vector<Point>& verts, std::size_t a, std::size_t b,
                               std::size_t v) {
  if (v == a || v == b) return Boundary{};
  const Point& pa = pt(verts, a);
  const Point& pb = pt(verts, b);
  const Point& pv = pt(verts, v);
  const double dx = pb[0] - pa[0], dy = pb[1] - pa[1], dz = pb[2] - pa[2];
  const double len2 = dx * dx + dy * dy + dz * dz;
  if (len2 == 0.0) return Boundary{};
  const double t = ((pv[0] - pa[0]) * dx + (pv[1] - pa[1]) * dy + (pv[2] - pa[2]) * dz) / len2;
  if (t > 1e-9 && t < 0.999999999) return AcrossVert{v};
  return Boundary{};
}

Obstruction finddirection(const Delaunay3D& dt, std::size_t a, std::size_t b) {
  if (edge_exists_in_tets(dt, a, b)) return Recovered{};

  const bool built = !dt.vert_tets.empty();
  const std::vector<std::uint32_t>* list = nullptr;
  std::size_t count = dt.tets.size();
  if (built) {
    if (a >= dt.vert_tets.size() || dt.vert_tets[a].empty()) return Boundary{};
    list = &dt.vert_tets[a];
    count = list->size();
  }
  if (count == 0) return Boundary{};

  std::optional<AcrossEdge> edge;
  std::optional<AcrossVert> vert;
  for (std::size_t c = 0; c < count; ++c) {
    const std::size_t t = list ? static_cast<std::size_t>((*list)[c]) : c;
    if (!dt.is_live(t)) continue;
    const Tet& tt = dt.tets[t];
    if (!is_real(tt) || !holds(tt, a)) continue;
    std::array<std::size_t, 3> x{};
    int nx = 0;
    for (std::size_t id : tt.v) {
      if (id == a) continue;
      if (nx == 3) {
        nx = 4;
        break;
      }
      x[static_cast<std::size_t>(nx++)] = id;
    }
    if (nx != 3) continue;
    if (x[0] == b || x[1] == b || x[2] == b) return Recovered{};

    const Point& pa = pt(dt.verts, a);
    const double o = orient_3d(pa, pt(dt.verts, x[0]), pt(dt.verts, x[1]), pt(dt.verts, x[2]));
    if (o == 0.0) continue;
    const std::size_t f0 = x[0];
    const std::size_t s = o < 0.0 ? x[2] : x[1];
    const std::size_t tp = o < 0.0 ? x[1] : x[2];
    const Point& pb = pt(dt.verts, b);
    const double o1 = orient_3d(pa, pt(dt.verts, f0), pt(dt.verts, s), pb);
    const double o2 = orient_3d(pa, pt(dt.verts, s), pt(dt.verts, tp), pb);
    const double o3 = orient_3d(pa, pt(dt.verts, tp), pt(dt.verts, f0), pb);
    if (o1 < 0.0 || o2 < 0.0 || o3 < 0.0) continue;
    const bool z1 = o1 == 0.0, z2 = o2 == 0.0, z3 = o3 == 0.0;
    const int zeros = int(z1) + int(z2) + int(z3);
    if (zeros == 0) return AcrossFace{t, {f0, s, tp}};
    if (zeros == 1) {
      if (!edge) edge = z1 ? AcrossEdge{f0, s} : z2 ? AcrossEdge{s, tp} : AcrossEdge{tp, f0};
      continue;
    }
    if (vert) continue;
    const std::size_t along = (z1 && z2) ? s : (z2 && z3) ? tp : f0;
    const Obstruction r = acrossvert_or_edge(dt.verts, a, b, along);
    if (const auto* w = std::get_if<AcrossVert>(&r)) vert = *w;
  }
  if (edge) return *edge;
  if (vert) return *vert;
  return Boundary{};
}

bool recover_edge_by_flips_budgeted(Delaunay3D& dt, std::size_t a, std::size_t b,
                                    const EdgeSet& protected_edges,
                                    const FaceSet& protected_faces, std::uint32_t& budget) {
  return budgeted(dt, a, b, protected_edges, protected_faces, budget);
}

bool recover_segment_coplanar_ring(Delaunay3D& dt, std::size_t a, std::size_t b,
                                   const EdgeSet& protected_edges,
                                   const FaceSet& protected_faces) {
  for (int iter = 0; iter < MAX_RING_ITERATIONS; ++iter) {
    if (edge_exists_in_tets(dt, a, b)) return true;
    const Obstruction obs = look_both_ways(dt, a, b);
    const auto* e = std::get_if<AcrossEdge>(&obs);
    if (!e) return false;
    const std::size_t u = e->u, v = e->v;
    if (orient_3d(pt(dt.verts, a), pt(dt.verts, b), pt(dt.verts, u), pt(dt.verts, v)) != 0.0)
      return false;
    if (!segments_cross_interior(dt.verts, a, b, u, v)) return false;
    const FlipGuard guard = segment_guard(a, b, protected_edges, protected_faces);
    if (!edge_exists_in_tets(dt, u, v)) continue;
    if (!protected_edges.empty() && protected_edges.contains(edge_key(u, v))) return false;
    const auto ring = edge_ring_cycle(dt, u, v);
    if (!ring) return false;
    const std::size_t n = ring->size();
    if (n < 4) {
      if (ring_flip_destroys_protected(dt, u, v, guard)) return false;
      if (!flip_nm(dt, u, v, guard)) return false;
    } else if (n > MAX_GENERAL_RING) {
      return false;
    } else if (!flip_ring_general(dt, u, v, *ring, guard)) {
      return false;
    }
    if (edge_exists_in_tets(dt, u, v)) return false;
  }
  return edge_exists_in_tets(dt, a, b);
}

namespace {

using Triangle = std::array<std::size_t, 3>;

// The apex polygon of the ring of tetrahedra around the edge (u, v): A[i]
// is the apex of ring[i] that the next tetrahedron does not hold (NONE for
// the ghost vertex). Empty when the ring does not close into a simple
// polygon of its apices with at most two ghost corners.
std::optional<std::vector<std::size_t>> apex_polygon(const Delaunay3D& dt, std::size_t u, std::size_t v,
                                                     const std::vector<std::size_t>& ring) {
  const std::size_t n = ring.size();
  std::vector<std::size_t> A(n, NONE);
  std::vector<std::pair<std::size_t, std::size_t>> apices(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto pq = tet_ring_apices(dt.tets, ring[i], u, v);
    if (!pq) return std::nullopt;
    apices[i] = *pq;
    const Tet& next = dt.tets[tw::checked_index(ring[(i + 1) % n], dt.tets.size(), "ring slot")];
    if (holds(next, pq->first)) A[i] = pq->second;
    else if (holds(next, pq->second)) A[i] = pq->first;
    else return std::nullopt;
  }
  std::size_t ghosts = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t x = A[i], y = A[(i + 1) % n];
    const auto [p, q] = apices[i];
    if (!((x == p && y == q) || (x == q && y == p))) return std::nullopt;
    if (x == NONE) {
      ++ghosts;
      continue;
    }
    for (std::size_t j = i + 1; j < n; ++j)
      if (A[j] == x) return std::nullopt;
  }
  if (ghosts > 2) return std::nullopt;
  return A;
}

// The max-min triangulation of the apex polygon A (by dynamic programming
// over its sub-polygons A[i..j]): each triangle is weighed by how far u
// and v lie on either side of it (the smaller lifted orientation; a ghost
// triangle weighs nothing against the others), and its diagonals must be
// new edges crossing no constraint. Returns the triangles in emission
// order (the part (k, j) expanded before (i, k)); empty when no
// triangulation separates u from v.
std::optional<std::vector<Triangle>> max_min_triangles(const Delaunay3D& dt, std::size_t u, std::size_t v,
                                                       const std::vector<std::size_t>& A,
                                                       const FlipGuard& guard) {
  const std::size_t n = A.size();
  // cost[i][j] is the best smallest weight over the triangulations of the
  // sub-polygon A[i..j].
  constexpr double kNegInf = -std::numeric_limits<double>::infinity();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::vector<double> cost(n * n, kNegInf);
  std::vector<std::size_t> split(n * n, NONE);
  auto C = [&](std::size_t i, std::size_t j) -> double& { return cost[i * n + j]; };
  for (std::size_t i = 0; i + 1 < n; ++i) C(i, i + 1) = kInf;

  const Point& pu = pt(dt.verts, u);
  const Point& pv = pt(dt.verts, v);
  auto cross_sq = [](const Point& p, const Point& q, const Point& r) {
    const double ax = q[0] - p[0], ay = q[1] - p[1], az = q[2] - p[2];
    const double bx = r[0] - p[0], by = r[1] - p[1], bz = r[2] - p[2];
    const double cx = ay * bz - az * by, cy = az * bx - ax * bz, cz = ax * by - ay * bx;
    return cx * cx + cy * cy + cz * cz;
  };
  auto diagonal_ok = [&](std::size_t x, std::size_t y) {
    return x != NONE && y != NONE && !edge_exists_in_tets(dt, x, y) &&
           !edge_crosses_constraint(dt.verts, x, y, guard);
  };

  for (std::size_t gap = 2; gap < n; ++gap) {
    for (std::size_t i = 0; i + gap < n; ++i) {
      const std::size_t j = i + gap;
      double best = kNegInf;
      std::size_t best_k = NONE;
      for (std::size_t k = i + 1; k < j; ++k) {
        if (C(i, k) == kNegInf || C(k, j) == kNegInf) continue;
        const Triangle tri{A[i], A[k], A[j]};
        const int g = int(tri[0] == NONE) + int(tri[1] == NONE) + int(tri[2] == NONE);
        if (g >= 2) continue;
        double weight;
        if (g == 1) {
          std::array<std::size_t, 2> pq{};
          int m = 0;
          for (std::size_t x : tri)
            if (x != NONE) pq[static_cast<std::size_t>(m++)] = x;
          const Point& p = pt(dt.verts, pq[0]);
          const Point& q = pt(dt.verts, pq[1]);
          if (cross_sq(p, q, pu) == 0.0 || cross_sq(p, q, pv) == 0.0) continue;
          weight = kInf;
        } else {
          // A triangle in one plane with u or v would make a flat
          // tetrahedron, which fills nothing and leaves its faces without a
          // partner in the carve; a triangle with its corners on one line
          // is flat with every point.
          const Point& p0 = pt(dt.verts, tri[0]);
          const Point& p1 = pt(dt.verts, tri[1]);
          const Point& p2 = pt(dt.verts, tri[2]);
          if (orient_3d(p0, p1, p2, pu) == 0.0 || orient_3d(p0, p1, p2, pv) == 0.0) continue;
          const double ou = lifted_orient_sos(dt.verts, tri[0], tri[1], tri[2], u);
          const double ov = lifted_orient_sos(dt.verts, tri[0], tri[1], tri[2], v);
          if (!((ou > 0.0 && ov < 0.0) || (ou < 0.0 && ov > 0.0))) continue;
          weight = std::fabs(ov) < std::fabs(ou) ? std::fabs(ov) : std::fabs(ou);
        }
        if (k != i + 1 && !diagonal_ok(A[i], A[k])) continue;
        if (j != k + 1 && !diagonal_ok(A[k], A[j])) continue;
        const double value = tw::nan::min_pass(tw::nan::min_pass(C(i, k), C(k, j)), weight);
        if (value > best) {
          best = value;
          best_k = k;
        }
      }
      C(i, j) = best;
      split[i * n + j] = best_k;
    }
  }
  if (C(0, n - 1) == kNegInf) return std::nullopt;

  std::vector<Triangle> tris;
  tris.reserve(n - 2);
  std::vector<std::pair<std::size_t, std::size_t>> stack{{0, n - 1}};
  while (!stack.empty()) {
    const auto [i, j] = stack.back();
    stack.pop_back();
    if (j <= i + 1) continue;
    const std::size_t k = split[i * n + j];
    if (k == NONE) return std::nullopt;
    tris.push_back({A[i], A[k], A[j]});
    stack.emplace_back(i, k);
    stack.emplace_back(k, j);
  }
  return tris;
}

// The tetrahedra joining each triangle to u and to v, positively oriented
// (a ghost triangle gives the store's oriented hull tetrahedra), in the
// triangles' order, u's before v's.
std::vector<std::array<std::size_t, 4>> tets_over(const Delaunay3D& dt, std::size_t u, std::size_t v,
                                                  const std::vector<Triangle>& tris) {
  std::vector<std::array<std::size_t, 4>> cands;
  cands.reserve(2 * tris.size());
  for (const auto& tri : tris) {
    const bool ghost = tri[0] == NONE || tri[1] == NONE || tri[2] == NONE;
    for (std::size_t w : {u, v}) {
      if (ghost) {
        std::array<std::size_t, 2> pq{};
        int m = 0;
        for (std::size_t x : tri)
          if (x != NONE) pq[static_cast<std::size_t>(m++)] = x;
        cands.push_back(dt.oriented_hull_tet(pq[0], pq[1], w));
        continue;
      }
      const auto [x, y, z] = tri;
      const double o = orient_3d(pt(dt.verts, x), pt(dt.verts, y), pt(dt.verts, z), pt(dt.verts, w));
      const bool keep = o > 0.0 || std::isnan(o) ||
                        (o == 0.0 && lifted_orient_sos(dt.verts, x, y, z, w) >= 0.0);
      cands.push_back(keep ? std::array<std::size_t, 4>{x, y, z, w}
                           : std::array<std::size_t, 4>{y, x, z, w});
    }
  }
  return cands;
}

// The ring's faces that do not hold the edge (u, v) and do not face
// another tetrahedron of the ring, with what lies beyond each: where the
// new tetrahedra must be linked in.
std::vector<OutsideFace> ring_outside(const Delaunay3D& dt, std::size_t u, std::size_t v,
                                      const std::vector<std::size_t>& ring) {
  tw::HashSet<std::size_t> members(ring.begin(), ring.end());
  std::vector<OutsideFace> outside;
  for (std::size_t r : ring) {
    const Tet& t = dt.tets[tw::checked_index(r, dt.tets.size(), "ring slot")];
    for (int i = 0; i < 4; ++i) {
      const auto f = delaunay3d::canonical_face(t.v, i);
      const bool has_u = f[0] == u || f[1] == u || f[2] == u;
      const bool has_v = f[0] == v || f[1] == v || f[2] == v;
      if (has_u && has_v) continue;
      const std::size_t m = t.n[static_cast<std::size_t>(i)];
      if (m == NONE || !members.contains(m)) outside.push_back(OutsideFace{m, f});
    }
  }
  return outside;
}

// Replaces the ring by the candidate tetrahedra: frees the ring, stores
// the candidates, links them to one another and, across the outside
// faces, to the rest of the store.
void replace_ring(Delaunay3D& dt, const std::vector<std::size_t>& ring,
                  const std::vector<std::array<std::size_t, 4>>& cands,
                  const std::vector<OutsideFace>& outside) {
  const bool report = flipvol_enabled();
  FlipVolume before;
  if (report) before = flipvol_of(dt, ring);
  for (std::size_t r : ring) dt.free_tet(r);
  std::vector<std::size_t> fresh;
  fresh.reserve(cands.size());
  for (const auto& c : cands) fresh.push_back(dt.alloc_tet(Tet{c, {NONE, NONE, NONE, NONE}}));
  if (report) flipvol_report("flip_ring_general", before.touches_hull, dt, fresh, before.volume);
  for (std::size_t x = 0; x < fresh.size(); ++x) {
    for (std::size_t y = x + 1; y < fresh.size(); ++y) {
      const auto sf = delaunay3d::shared_face_indices(dt.tets[fresh[x]].v, dt.tets[fresh[y]].v);
      if (!sf) continue;
      dt.tets[fresh[x]].n[tw::checked_index(sf->first, 4, "shared face index")] = fresh[y];
      dt.tets[fresh[y]].n[tw::checked_index(sf->second, 4, "shared face index")] = fresh[x];
    }
  }
  relink_external(dt, fresh, outside);
}

}  // namespace

bool flip_ring_general(Delaunay3D& dt, std::size_t u, std::size_t v,
                       const std::vector<std::size_t>& ring, const FlipGuard& guard) {
  if (ring.size() < 3) return false;
  const auto A = apex_polygon(dt, u, v, ring);
  if (!A) return false;
  const auto tris = max_min_triangles(dt, u, v, *A, guard);
  if (!tris) return false;
  const auto cands = tets_over(dt, u, v, *tris);
  if (ring_flip_destroys_protected(dt, u, v, guard)) return false;
  const std::vector<OutsideFace> outside = ring_outside(dt, u, v, ring);
  const double old_volume = flipvol_of(dt, ring).volume;
  const double new_volume = flipvol_of_candidates(dt.verts, cands);
  if (!flipvol_guard_passes(old_volume, new_volume)) return false;
  replace_ring(dt, ring, cands, outside);
  return true;
}

}  // namespace tarnwick::volume::boundary_recovery
