#include "meshadapt/ops.hpp"

#include <algorithm>
#include <cmath>

#include "base/fail.hpp"
#include "base/nan.hpp"
#include "base/predicates.hpp"
#include "meshadapt/metric.hpp"

namespace tarnwick::meshadapt::ops {

using bds::BDSHalfEdge;
using bds::BDSMesh;
using bds::NONE;
using bds::SmallVec;

namespace {

double uv_cross(const BDSMesh& m, std::size_t p, std::size_t q, std::size_t r) {
  const Uv &a = m.vertices[p].uv, &b = m.vertices[q].uv, &c = m.vertices[r].uv;
  return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
}

// Whether (a, b, c) fails to turn counter-clockwise, decided exactly: points
// that are collinear only up to rounding (the sides of a face given as many
// points, a vertex just put on an edge) get the floating cross product's
// sign wrong. A NaN coordinate decides nothing and is let through.
bool not_ccw(const Uv& a, const Uv& b, const Uv& c) {
  return predicates::orient2d(a.data(), b.data(), c.data()) <= 0.0;
}

// The corners of face f in face order, each checked against the vertex count.
Tri face_corners(const BDSMesh& m, std::size_t f) {
  const BDSHalfEdge& h0 = m.half_edge(m.face(f).he);
  const BDSHalfEdge& h1 = m.half_edge(h0.next);
  const BDSHalfEdge& h2 = m.half_edge(h1.next);
  const std::size_t n = m.vertices.size();
  return {tw::checked_index(h0.origin, n, "vertex index"),
          tw::checked_index(h1.origin, n, "vertex index"),
          tw::checked_index(h2.origin, n, "vertex index")};
}

// The edge around half-edge e and the two faces beside it:
// F1 = (a, b, c) holds e = a->b, F2 = (b, a, d) holds t = b->a.
struct Quad {
  std::size_t e, t;
  std::size_t a, b, c, d;
  std::size_t f1, f2;
  std::size_t bc, ca, ad, db;  // the four outer half-edges
};

Quad read_quad(const BDSMesh& m, std::size_t e) {
  Quad q{};
  const BDSHalfEdge& he = m.half_edge(e);
  q.e = e;
  q.t = he.twin;
  const BDSHalfEdge& tw_ = m.half_edge(q.t);
  const std::size_t n = m.vertices.size();
  q.bc = he.next;
  q.ca = he.prev;
  q.ad = tw_.next;
  q.db = tw_.prev;
  q.a = tw::checked_index(he.origin, n, "vertex index");
  q.b = tw::checked_index(m.half_edge(q.bc).origin, n, "vertex index");
  q.c = tw::checked_index(m.half_edge(q.ca).origin, n, "vertex index");
  q.d = tw::checked_index(m.half_edge(q.db).origin, n, "vertex index");
  (void)m.half_edge(q.ad);
  q.f1 = he.face;
  q.f2 = tw_.face;
  return q;
}

// Outer twins of b->c, c->a, a->d, d->b, each checked so that relinking
// them later cannot fail half-way.
std::array<std::size_t, 4> outer_twins(const BDSMesh& m, const Quad& q) {
  std::array<std::size_t, 4> out = {m.half_edge(q.bc).twin, m.half_edge(q.ca).twin,
                                    m.half_edge(q.ad).twin, m.half_edge(q.db).twin};
  for (std::size_t g : out)
    if (g != NONE) (void)m.half_edge(g);
  return out;
}

void check_face_halves(const BDSMesh& m, std::size_t f) {
  const BDSHalfEdge& h0 = m.half_edge(m.face(f).he);
  (void)m.half_edge(m.half_edge(h0.next).next);
}

void link_if(BDSMesh& m, std::size_t h, std::size_t g) {
  if (g != NONE) link_twins(m.half_edges, h, g);
}

}  // namespace

std::pair<std::size_t, std::array<std::size_t, 3>> add_triangle(BDSMesh& mesh, std::size_t a,
                                                                std::size_t b, std::size_t c) {
  const std::size_t nv = mesh.vertices.size();
  tw::checked_index(a, nv, "vertex index");
  tw::checked_index(b, nv, "vertex index");
  tw::checked_index(c, nv, "vertex index");
  const std::size_t h = mesh.half_edges.size();
  const std::size_t f = mesh.faces.size();
  mesh.half_edges.push_back({h, a, f, NONE, h + 1, h + 2});
  mesh.half_edges.push_back({h + 1, b, f, NONE, h + 2, h});
  mesh.half_edges.push_back({h + 2, c, f, NONE, h, h + 1});
  mesh.faces.push_back({f, h, false});
  if (mesh.vertices[a].he == NONE) mesh.vertices[a].he = h;
  if (mesh.vertices[b].he == NONE) mesh.vertices[b].he = h + 1;
  if (mesh.vertices[c].he == NONE) mesh.vertices[c].he = h + 2;
  return {f, {h, h + 1, h + 2}};
}

void soft_delete_face(BDSMesh& mesh, std::size_t f) {
  const std::size_t h0 = mesh.face(f).he;
  const std::size_t h1 = mesh.half_edge(h0).next;
  const std::size_t h2 = mesh.half_edge(h1).next;
  (void)mesh.half_edge(h2);
  mesh.faces[f].deleted = true;
  for (std::size_t h : {h0, h1, h2}) {
    const std::size_t g = mesh.half_edges[h].twin;
    if (g != NONE) tw::at(mesh.half_edges, g).twin = NONE;
    mesh.half_edges[h].twin = NONE;
  }
}

void link_twins(std::vector<BDSHalfEdge>& half_edges, std::size_t h, std::size_t g) {
  tw::checked_index(h, half_edges.size(), "half-edge index");
  tw::checked_index(g, half_edges.size(), "half-edge index");
  half_edges[h].twin = g;
  half_edges[g].twin = h;
}

void fix_vertex_he(BDSMesh& mesh, std::span<const std::size_t> vertices,
                   std::span<const std::size_t> half_edges) {
  if (vertices.empty() || half_edges.empty()) return;
  for (std::size_t h : half_edges) (void)mesh.half_edge(h);
  for (std::size_t v : vertices) tw::checked_index(v, mesh.vertices.size(), "vertex index");
  for (std::size_t v : vertices) {
    std::size_t last = NONE, last_free = NONE;
    for (std::size_t h : half_edges) {
      const BDSHalfEdge& he = mesh.half_edges[h];
      if (he.origin != v) continue;
      last = h;
      if (he.twin == NONE) last_free = h;
    }
    if (last_free != NONE)
      mesh.vertices[v].he = last_free;
    else if (last != NONE)
      mesh.vertices[v].he = last;
  }
}

std::optional<std::size_t> split_edge_metric(BDSMesh& mesh, std::size_t e,
                                             const size_field::SizeField& field) {
  if (mesh.half_edge(e).twin == NONE) return std::nullopt;
  const Quad q = read_quad(mesh, e);
  const Uv pa = mesh.vertices[q.a].uv, pb = mesh.vertices[q.b].uv;

  // The point of the edge at half its metric length from a, by bisection.
  const double len = arc_length_simpson(field, pa, pb, 1.0);
  double r = 0.5;
  if (!(len < 1e-30)) {
    double lo = 0.0, hi = 1.0;
    for (int i = 0; i < 20; ++i) {
      const double mid = (lo + hi) * 0.5;
      const double s = arc_length_simpson(field, pa, pb, mid);
      if (s < len * 0.5)
        lo = mid;
      else
        hi = mid;
    }
    r = (lo + hi) * 0.5;
  }

  if (q.f1 == NONE || q.f2 == NONE) return std::nullopt;
  check_face_halves(mesh, q.f1);
  check_face_halves(mesh, q.f2);
  const std::array<std::size_t, 4> outer = outer_twins(mesh, q);  // bc, ca, ad, db

  // The new point is rounded onto the edge: beside a sliver (an edge between
  // two points of one side of the face) it can land past the far corner, and
  // a piece would turn over. Such an edge stays as it is.
  const Uv pm = {pa[0] + r * (pb[0] - pa[0]), pa[1] + r * (pb[1] - pa[1])};
  {
    const Uv &pc = mesh.vertices[q.c].uv, &pd = mesh.vertices[q.d].uv;
    if (not_ccw(pa, pm, pc) || not_ccw(pm, pb, pc) || not_ccw(pb, pm, pd) || not_ccw(pm, pa, pd))
      return std::nullopt;
  }

  const std::size_t m = mesh.vertices.size();
  {
    const bds::BDSVertex& va = mesh.vertices[q.a];
    const bds::BDSVertex& vb = mesh.vertices[q.b];
    bds::BDSVertex vm;
    vm.id = m;
    vm.uv = pm;
    for (int k = 0; k < 3; ++k) vm.xyz[k] = va.xyz[k] + r * (vb.xyz[k] - va.xyz[k]);
    vm.he = NONE;
    vm.boundary = false;
    mesh.vertices.push_back(vm);
  }
  soft_delete_face(mesh, q.f1);
  soft_delete_face(mesh, q.f2);

  const auto [f0, t0] = add_triangle(mesh, q.a, m, q.c);  // a->m, m->c, c->a
  const auto [f1, t1] = add_triangle(mesh, m, q.b, q.c);  // m->b, b->c, c->m
  const auto [f2, t2] = add_triangle(mesh, q.b, m, q.d);  // b->m, m->d, d->b
  const auto [f3, t3] = add_triangle(mesh, m, q.a, q.d);  // m->a, a->d, d->m

  link_twins(mesh.half_edges, t0[0], t3[0]);
  link_twins(mesh.half_edges, t0[1], t1[2]);
  link_twins(mesh.half_edges, t1[0], t2[0]);
  link_twins(mesh.half_edges, t2[1], t3[2]);

  link_if(mesh, t0[2], outer[1]);
  link_if(mesh, t1[1], outer[0]);
  link_if(mesh, t2[2], outer[3]);
  link_if(mesh, t3[1], outer[2]);

  const std::size_t verts[5] = {q.a, q.b, q.c, q.d, m};
  const std::size_t hes[12] = {t0[0], t0[1], t0[2], t1[0], t1[1], t1[2],
                               t2[0], t2[1], t2[2], t3[0], t3[1], t3[2]};
  fix_vertex_he(mesh, verts, hes);
  return m;
}

bool collapse_edge(BDSMesh& mesh, std::size_t e, std::size_t v_rm) {
  const BDSHalfEdge& he = mesh.half_edge(e);
  const std::size_t t = he.twin;
  if (t == NONE) return false;
  const std::size_t a = he.origin;
  const std::size_t b = mesh.destination(e);
  if (v_rm != a && v_rm != b) return false;
  const std::size_t keep = v_rm == a ? b : a;
  tw::checked_index(keep, mesh.vertices.size(), "vertex index");
  if (mesh.vertex(v_rm).boundary) return false;

  const bds::Ring ring = mesh.vertex_faces(v_rm);
  if (ring.empty()) return false;

  const std::size_t f1 = he.face;
  const std::size_t f2 = mesh.half_edge(t).face;
  const Tri c1 = face_corners(mesh, f1);
  const Tri c2 = face_corners(mesh, f2);
  auto on_edge = [a, b](std::size_t x) { return x == a || x == b; };
  if (std::all_of(c1.begin(), c1.end(), on_edge) || std::all_of(c2.begin(), c2.end(), on_edge))
    return false;
  const std::size_t opp1 = *std::find_if_not(c1.begin(), c1.end(), on_edge);
  const std::size_t opp2 = *std::find_if_not(c2.begin(), c2.end(), on_edge);

  // Link condition: the endpoints may share no neighbour but the two
  // corners opposite the edge, or the collapse would pinch the surface.
  {
    const bds::Ring rm_nbrs = mesh.vertex_neighbors(v_rm);
    bds::Ring keep_nbrs = mesh.vertex_neighbors(keep);
    const bool sorted = keep_nbrs.size() > 16;
    if (sorted) std::sort(keep_nbrs.begin(), keep_nbrs.end());
    for (std::size_t n : rm_nbrs) {
      if (n == keep || n == opp1 || n == opp2) continue;
      const bool shared = sorted ? std::binary_search(keep_nbrs.begin(), keep_nbrs.end(), n)
                                 : keep_nbrs.contains(n);
      if (shared) return false;
    }
  }

  auto sub = [v_rm, keep](std::size_t x) { return x == v_rm ? keep : x; };

  // The surviving ring faces with v_rm replaced by keep: none may degenerate,
  // nearly vanish, or (summed over the ring) change the covered area.
  SmallVec<Tri, 8> new_faces;
  double sum_old = 0.0, sum_new = 0.0;
  for (std::size_t f : ring) {
    if (f == f1 || f == f2) continue;
    const Tri c = face_corners(mesh, f);
    const Tri s = {sub(c[0]), sub(c[1]), sub(c[2])};
    if (s[0] == s[1] || s[1] == s[2] || s[0] == s[2]) return false;
    const double old_area = std::abs(uv_cross(mesh, c[0], c[1], c[2]));
    const double new_area = std::abs(uv_cross(mesh, s[0], s[1], s[2]));
    if (new_area < 0.02 * old_area) return false;
    sum_old += old_area;
    sum_new += new_area;
    new_faces.push_back(s);
  }
  const double before = sum_old + std::abs(uv_cross(mesh, c1[0], c1[1], c1[2])) +
                        std::abs(uv_cross(mesh, c2[0], c2[1], c2[2]));
  if (std::abs(before - sum_new) > 1e-12 * (before + sum_new)) return false;

  // Twins across the border of the ring, as (x, y, g): the new half-edge
  // y->x takes g as its twin.
  struct Outer {
    std::size_t x, y, g;
  };
  SmallVec<Outer, 16> outer;
  for (std::size_t f : ring) {
    std::size_t h = mesh.face(f).he;
    for (int k = 0; k < 3; ++k) {
      const BDSHalfEdge& hh = mesh.half_edge(h);
      if (hh.twin != NONE) {
        const std::size_t gf = mesh.half_edge(hh.twin).face;
        if (!ring.contains(gf)) outer.push_back({sub(mesh.destination(h)), sub(hh.origin), hh.twin});
      }
      h = hh.next;
    }
  }

  // Every test is passed; from here on the mesh changes.
  for (std::size_t f : ring) soft_delete_face(mesh, f);
  mesh.vertices[v_rm].he = NONE;

  SmallVec<std::size_t, 24> new_hes;
  SmallVec<std::size_t, 16> touched;
  for (const Tri& s : new_faces) {
    const auto [f, hs] = add_triangle(mesh, s[0], s[1], s[2]);
    for (std::size_t h : hs) new_hes.push_back(h);
    for (std::size_t v : s) touched.push_back(v);
  }
  touched.push_back(keep);

  auto& H = mesh.half_edges;
  auto dest = [&H](std::size_t h) { return H[H[h].next].origin; };
  for (std::size_t i = 0; i < new_hes.size(); ++i) {
    const std::size_t h = new_hes[i];
    if (H[h].twin != NONE) continue;
    for (std::size_t j = i + 1; j < new_hes.size(); ++j) {
      const std::size_t g = new_hes[j];
      if (H[g].twin == NONE && H[g].origin == dest(h) && dest(g) == H[h].origin) {
        link_twins(H, h, g);
        break;
      }
    }
  }
  for (const Outer& o : outer) {
    for (std::size_t h : new_hes) {
      if (H[h].origin == o.y && dest(h) == o.x) {
        link_twins(H, h, o.g);
        break;
      }
    }
  }

  std::sort(touched.begin(), touched.end());
  const std::size_t n_touched =
      static_cast<std::size_t>(std::unique(touched.begin(), touched.end()) - touched.begin());
  fix_vertex_he(mesh, std::span<const std::size_t>(touched.data(), n_touched),
                std::span<const std::size_t>(new_hes.data(), new_hes.size()));
  return true;
}

bool swap_edge_with_sf(BDSMesh& mesh, std::size_t e, const size_field::SizeField& field) {
  if (mesh.half_edge(e).twin == NONE) return false;
  const Quad q = read_quad(mesh, e);
  if (q.f1 == NONE || q.f2 == NONE) return false;
  if (mesh.vertex_neighbors(q.c).contains(q.d)) return false;

  const auto& V = mesh.vertices;
  const Uv &ua = V[q.a].uv, &ub = V[q.b].uv, &uc = V[q.c].uv, &ud = V[q.d].uv;
  auto cross = [](double xu, double xv, double yu, double yv) { return xu * yv - xv * yu; };
  // c and d strictly on opposite sides of a-b, a and b of c-d.
  const double s_ab = cross(ub[0] - ua[0], ub[1] - ua[1], ud[0] - ua[0], ud[1] - ua[1]) *
                      cross(ub[0] - ua[0], ub[1] - ua[1], uc[0] - ua[0], uc[1] - ua[1]);
  if (s_ab >= 0.0) return false;
  const double s_cd = cross(ud[0] - uc[0], ud[1] - uc[1], ub[0] - uc[0], ub[1] - uc[1]) *
                      cross(ud[0] - uc[0], ud[1] - uc[1], ua[0] - uc[0], ua[1] - uc[1]);
  if (s_cd >= 0.0) return false;

  // Normals of the new faces (b, c, d) and (a, d, c) must not oppose.
  const Point3 &xa = V[q.a].xyz, &xb = V[q.b].xyz, &xc = V[q.c].xyz, &xd = V[q.d].xyz;
  auto sub3 = [](const Point3& p, const Point3& r) {
    return Point3{p[0] - r[0], p[1] - r[1], p[2] - r[2]};
  };
  auto cross3 = [](const Point3& x, const Point3& y) {
    return Point3{x[1] * y[2] - x[2] * y[1], x[2] * y[0] - x[0] * y[2], x[0] * y[1] - x[1] * y[0]};
  };
  const Point3 m1 = cross3(sub3(xc, xb), sub3(xd, xb));
  const Point3 m2 = cross3(sub3(xd, xa), sub3(xc, xa));
  if (m1[0] * m2[0] + m1[1] * m2[1] + m1[2] * m2[2] < 0.0) return false;

  const double q_old = tw::nan::min_pass(triangle_quality(V, q.a, q.b, q.c, field),
                                         triangle_quality(V, q.a, q.b, q.d, field));
  const double q_new = tw::nan::min_pass(triangle_quality(V, q.a, q.d, q.c, field),
                                         triangle_quality(V, q.b, q.c, q.d, field));
  if (!(q_new > q_old)) return false;

  check_face_halves(mesh, q.f1);
  check_face_halves(mesh, q.f2);
  const std::array<std::size_t, 4> outer = outer_twins(mesh, q);  // bc, ca, ad, db

  soft_delete_face(mesh, q.f1);
  soft_delete_face(mesh, q.f2);
  const auto [g0, t0] = add_triangle(mesh, q.a, q.d, q.c);  // a->d, d->c, c->a
  const auto [g1, t1] = add_triangle(mesh, q.b, q.c, q.d);  // b->c, c->d, d->b
  link_twins(mesh.half_edges, t0[1], t1[1]);
  link_if(mesh, t0[2], outer[1]);
  link_if(mesh, t0[0], outer[2]);
  link_if(mesh, t1[0], outer[0]);
  link_if(mesh, t1[2], outer[3]);

  const std::size_t verts[4] = {q.a, q.b, q.c, q.d};
  const std::size_t hes[6] = {t0[0], t0[1], t0[2], t1[0], t1[1], t1[2]};
  fix_vertex_he(mesh, verts, hes);
  return true;
}

}  // namespace tarnwick::meshadapt::ops
