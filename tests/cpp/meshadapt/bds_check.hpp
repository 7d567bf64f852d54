// Structural checks of a half-edge mesh shared by the mesh and operator tests.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "meshadapt/bds.hpp"

namespace tarnwick::meshadapt::bds::testing {

// Twice the signed area of (a, b, c) in (u, v), positive when the corners run counter-clockwise;
// for (0, 0), (1, 0), (0, 1) it is 1·1 − 0·0 = 1.
inline double uv_cross(const BDSMesh& m, std::size_t a, std::size_t b, std::size_t c) {
  const Uv &p = m.vertices[a].uv, &q = m.vertices[b].uv, &r = m.vertices[c].uv;
  return (q[0] - p[0]) * (r[1] - p[1]) - (q[1] - p[1]) * (r[0] - p[0]);
}

// Corners in the order of the face's half-edge loop (he, next, prev), so uv_cross on them tests
// the face's own winding.
inline Tri corners(const BDSMesh& m, std::size_t f) {
  const std::size_t h = m.faces[f].he;
  return {m.half_edges[h].origin, m.half_edges[m.half_edges[h].next].origin,
          m.half_edges[m.half_edges[h].prev].origin};
}

// Every structural invariant of the mesh; with `ccw`, also that every live
// face is counter-clockwise in (u, v).
inline void expect_valid(const BDSMesh& m, bool ccw = true) {
  const std::size_t nv = m.vertices.size(), nh = m.half_edges.size(), nf = m.faces.size();
  for (std::size_t v = 0; v < nv; ++v) {
    EXPECT_EQ(m.vertices[v].id, v);
    const std::size_t h = m.vertices[v].he;
    // A detached vertex has no half-edge to check, so nothing else about it is tested.
    if (h == NONE) continue;
    // ASSERT rather than EXPECT: the lines after it index with h, so an out-of-range value must
    // stop this check first.
    ASSERT_LT(h, nh) << "vertex " << v;
    EXPECT_EQ(m.half_edges[h].origin, v) << "vertex " << v;
    ASSERT_LT(m.half_edges[h].face, nf);
    EXPECT_FALSE(m.faces[m.half_edges[h].face].deleted) << "vertex " << v << " he in dead face";
  }
  for (std::size_t h = 0; h < nh; ++h) {
    const BDSHalfEdge& e = m.half_edges[h];
    EXPECT_EQ(e.id, h);
    ASSERT_LT(e.next, nh);
    ASSERT_LT(e.prev, nh);
    ASSERT_LT(e.face, nf);
    ASSERT_LT(e.origin, nv);
    EXPECT_EQ(m.half_edges[e.next].prev, h);
    EXPECT_EQ(m.half_edges[e.prev].next, h);
    // Three next steps lead back to h, so every face loop, live or deleted, is a triangle.
    EXPECT_EQ(m.half_edges[m.half_edges[e.next].next].next, h);
    EXPECT_EQ(m.half_edges[e.next].face, e.face);
    // A twinless half-edge is a boundary side, and it has nothing more to match.
    if (e.twin == NONE) continue;
    ASSERT_LT(e.twin, nh);
    const BDSHalfEdge& t = m.half_edges[e.twin];
    EXPECT_EQ(t.twin, h) << "half-edge " << h;
    // The twin runs the other way: it starts where e ends and ends where e starts.
    EXPECT_EQ(t.origin, m.half_edges[e.next].origin) << "half-edge " << h;
    EXPECT_EQ(m.half_edges[t.next].origin, e.origin) << "half-edge " << h;
    EXPECT_FALSE(m.faces[e.face].deleted) << "half-edge " << h << " of a dead face has a twin";
  }
  for (std::size_t f = 0; f < nf; ++f) {
    EXPECT_EQ(m.faces[f].id, f);
    ASSERT_LT(m.faces[f].he, nh);
    EXPECT_EQ(m.half_edges[m.faces[f].he].face, f);
    // Deleted faces still need a consistent id and half-edge, but only live faces are held to
    // counter-clockwise order.
    if (ccw && !m.faces[f].deleted) {
      const Tri c = corners(m, f);
      EXPECT_GT(uv_cross(m, c[0], c[1], c[2]), 0.0) << "face " << f;
    }
  }
}

// A byte image of the whole mesh, for "left exactly as it was" checks.
inline std::vector<unsigned char> image(const BDSMesh& m) {
  // Vertex and face fields are put one by one, with each bool as a 0 or 1 byte; half-edges are put
  // as whole objects.
  std::vector<unsigned char> out;
  auto put = [&out](const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    out.insert(out.end(), b, b + n);
  };
  for (const BDSVertex& v : m.vertices) {
    put(&v.id, sizeof v.id);
    put(v.uv.data(), sizeof v.uv);
    put(v.xyz.data(), sizeof v.xyz);
    put(&v.he, sizeof v.he);
    const unsigned char b = v.boundary ? 1 : 0;
    put(&b, 1);
  }
  for (const BDSHalfEdge& h : m.half_edges) put(&h, sizeof h);
  for (const BDSFace& f : m.faces) {
    put(&f.id, sizeof f.id);
    put(&f.he, sizeof f.he);
    const unsigned char b = f.deleted ? 1 : 0;
    put(&b, 1);
  }
  // The three counts close the image.
  const std::size_t sizes[3] = {m.vertices.size(), m.half_edges.size(), m.faces.size()};
  put(sizes, sizeof sizes);
  return out;
}

// Copies a Ring into a std::vector so EXPECT_EQ can compare it with V literals and print it on
// failure.
inline std::vector<std::size_t> vec(const Ring& r) { return {r.begin(), r.end()}; }

}  // namespace tarnwick::meshadapt::bds::testing
