#include "meshadapt/bds.hpp"

#include "base/fail.hpp"
#include "base/hash.hpp"
#include "base/nan.hpp"

namespace tarnwick::meshadapt::bds {

namespace {

// A triangle list in which one directed edge belongs to several triangles
// leaves the twin relation one-sided, and a sweep can then cycle without ever
// coming back to its start. On a sound mesh a sweep visits each half-edge at
// most once, so more steps than half-edges means it would never end.
[[noreturn]] void ring_does_not_close(std::size_t v) {
  tw::fail("vertex ring does not close around vertex " + std::to_string(v) +
           " (a directed edge is used by more than one triangle)");
}

}  // namespace

const BDSVertex& BDSMesh::vertex(std::size_t v) const {
  return vertices[tw::checked_index(v, vertices.size(), "vertex index")];
}
const BDSHalfEdge& BDSMesh::half_edge(std::size_t h) const {
  return half_edges[tw::checked_index(h, half_edges.size(), "half-edge index")];
}
const BDSFace& BDSMesh::face(std::size_t f) const {
  return faces[tw::checked_index(f, faces.size(), "face index")];
}
std::size_t BDSMesh::destination(std::size_t h) const {
  return half_edge(half_edge(h).next).origin;
}

BDSMesh BDSMesh::from_triangles(std::span<const Uv> uv, std::span<const Tri> triangles) {
  BDSMesh m;
  const std::size_t np = uv.size();
  const std::size_t nt = triangles.size();
  const std::size_t nh = tw::nan::mul_or_fail(nt, 3, "half-edge count");

  m.vertices.resize(np);
  for (std::size_t i = 0; i < np; ++i) {
    BDSVertex& v = m.vertices[i];
    v.id = i;
    v.uv = uv[i];
    v.xyz = {uv[i][0], uv[i][1], 0.0};
  }
  m.half_edges.reserve(nh);
  m.faces.reserve(nt);

  // (origin, destination) -> half-edge; only looked up, never iterated.
  tw::HashMap<std::pair<std::size_t, std::size_t>, std::size_t> edge_of;
  edge_of.reserve(nh);

  for (std::size_t f = 0; f < nt; ++f) {
    const Tri& t = triangles[f];
    for (std::size_t k = 0; k < 3; ++k)
      TW_CHECK(t[k] < np, "triangle vertex index out of bounds");
    const std::size_t e = 3 * f;
    m.half_edges.push_back({e, t[0], f, NONE, e + 1, e + 2});
    m.half_edges.push_back({e + 1, t[1], f, NONE, e + 2, e});
    m.half_edges.push_back({e + 2, t[2], f, NONE, e, e + 1});
    // A directed edge used again maps to its last triangle.
    edge_of[{t[0], t[1]}] = e;
    edge_of[{t[1], t[2]}] = e + 1;
    edge_of[{t[2], t[0]}] = e + 2;
    for (std::size_t k = 0; k < 3; ++k)
      if (m.vertices[t[k]].he == NONE) m.vertices[t[k]].he = e + k;
    m.faces.push_back({f, e, false});
  }

  for (std::size_t h = 0; h < nh; ++h) {
    if (m.half_edges[h].twin != NONE) continue;
    const std::size_t a = m.half_edges[h].origin;
    const std::size_t b = m.half_edges[m.half_edges[h].next].origin;
    auto it = edge_of.find({b, a});
    if (it == edge_of.end()) continue;
    const std::size_t g = it->second;
    m.half_edges[h].twin = g;
    m.half_edges[g].twin = h;
  }

  // The last twinless half-edge leaving a boundary vertex becomes its he, so
  // that its forward sweep alone covers the whole ring.
  for (std::size_t h = 0; h < nh; ++h) {
    const BDSHalfEdge& he = m.half_edges[h];
    if (he.twin != NONE) continue;
    const std::size_t a = he.origin;
    const std::size_t b = m.half_edges[he.next].origin;
    m.vertices[a].boundary = true;
    m.vertices[b].boundary = true;
    m.vertices[a].he = h;
  }
  return m;
}

std::pair<std::vector<Uv>, std::vector<Tri>> BDSMesh::to_triangles() const {
  std::vector<Tri> tris;
  std::vector<std::size_t> renum(vertices.size(), NONE);
  for (const BDSFace& f : faces) {
    if (f.deleted) continue;
    const BDSHalfEdge& h0 = half_edge(f.he);
    const BDSHalfEdge& h1 = half_edge(h0.next);
    const BDSHalfEdge& h2 = half_edge(h1.next);
    const Tri t = {h0.origin, h1.origin, h2.origin};
    for (std::size_t c : t) renum[tw::checked_index(c, vertices.size(), "vertex index")] = 0;
    tris.push_back(t);
  }
  std::vector<Uv> uv;
  for (std::size_t i = 0; i < vertices.size(); ++i) {
    if (renum[i] == NONE) continue;
    renum[i] = uv.size();
    uv.push_back(vertices[i].uv);
  }
  for (Tri& t : tris)
    for (std::size_t& c : t) c = renum[c];
  return {std::move(uv), std::move(tris)};
}

namespace {

// Visits the half-edges leaving v in ring order: from v's own half-edge
// around through prev/twin until the walk comes back or meets the open
// boundary; at an open end, `open_end` gets the incoming boundary half-edge,
// and the walk continues from the start the other way round (twin/next).
template <class Visit, class OpenEnd>
void walk_ring(const BDSMesh& m, std::size_t v, Visit&& visit, OpenEnd&& open_end) {
  const std::size_t start = m.vertex(v).he;
  if (start == NONE) return;
  const std::size_t limit = m.half_edges.size();
  std::size_t steps = 0;

  std::size_t cur = start;
  for (;;) {
    if (++steps > limit) ring_does_not_close(v);
    visit(cur);
    const std::size_t p = m.half_edge(cur).prev;
    const std::size_t g = m.half_edge(p).twin;
    if (g == NONE) {
      open_end(p);
      break;
    }
    if (g == start) return;
    cur = g;
  }

  std::size_t g = m.half_edge(start).twin;
  if (g == NONE) return;
  cur = m.half_edge(g).next;
  for (;;) {
    if (++steps > limit) ring_does_not_close(v);
    visit(cur);
    g = m.half_edge(cur).twin;
    if (g == NONE) return;
    cur = m.half_edge(g).next;
    if (cur == start) return;
  }
}

}  // namespace

Ring BDSMesh::vertex_half_edges(std::size_t v) const {
  Ring out;
  walk_ring(*this, v, [&](std::size_t h) { out.push_back(h); }, [](std::size_t) {});
  return out;
}

Ring BDSMesh::vertex_neighbors(std::size_t v) const {
  Ring out;
  walk_ring(
      *this, v, [&](std::size_t h) { out.push_back(destination(h)); },
      [&](std::size_t p) {
        // The far end of the incoming boundary edge; it can coincide with an
        // entry already listed only on a degenerate ring.
        const std::size_t o = half_edge(p).origin;
        if (!out.contains(o)) out.push_back(o);
      });
  return out;
}

Ring BDSMesh::vertex_faces(std::size_t v) const {
  Ring out;
  for (std::size_t h : vertex_half_edges(v)) {
    const std::size_t f = half_edge(h).face;
    if (f == NONE || face(f).deleted || out.contains(f)) continue;
    out.push_back(f);
  }
  return out;
}

}  // namespace tarnwick::meshadapt::bds
