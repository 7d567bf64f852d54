// Shared fixtures of the tetrahedral-store tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "volume/delaunay3d.hpp"

namespace d3test {

namespace d3 = tw::volume::delaunay3d;
namespace p3 = tw::volume::predicates3d;
using d3::Delaunay3D;
using d3::NONE;
using d3::Point;

// Draws x, y and z of each point in turn from one generator seeded with seed, so equal arguments
// always give equal points; n = 0 gives an empty vector.
inline std::vector<Point> random_points(std::size_t n, std::uint64_t seed, double lo = 0.0, double hi = 1.0) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(lo, hi);
  std::vector<Point> pts(n);
  for (auto& p : pts) p = {u(rng), u(rng), u(rng)};
  return pts;
}

// The whole observable state of a store, for byte-identity checks.
inline bool same_store(const Delaunay3D& x, const Delaunay3D& y) {
  // Compares sizes, then raw bytes, so the bit patterns of doubles count (0.0 and -0.0 differ);
  // two empty containers are equal without touching data().
  auto bytes_eq = [](const auto& a, const auto& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0);
  };
  // vert_tets holds one vector per vertex, so it is compared by value; interior is compared
  // bytewise like the arrays.
  if (!bytes_eq(x.verts, y.verts) || !bytes_eq(x.tets, y.tets) || !bytes_eq(x.free, y.free) ||
      !bytes_eq(x.deleted, y.deleted) || x.vert_tets != y.vert_tets || x.last != y.last ||
      std::memcmp(&x.interior, &y.interior, sizeof x.interior) != 0)
    return false;
  return true;
}

// Every live real tet's circumsphere is empty of every vertex that the store
// uses (exact in_sphere), i.e. the tetrahedralization is globally Delaunay.
inline std::string delaunay_violation(const Delaunay3D& d) {
  // Only vertices held by some live slot are tested, so duplicates and skipped points that got no
  // tet never count as violations.
  std::vector<char> used(d.verts.size(), 0);
  for (std::size_t s = 0; s < d.tets.size(); ++s)
    if (d.is_live(s))
      for (std::size_t v : d.tets[s].v)
        if (v != NONE) used[v] = 1;
  for (std::size_t s = 0; s < d.tets.size(); ++s) {
    // Ghost slots, whose fourth corner is NONE, have no circumsphere and are skipped.
    if (!d.is_live(s) || d.tets[s].v[3] == NONE) continue;
    const auto& v = d.tets[s].v;
    for (std::size_t k = 0; k < d.verts.size(); ++k) {
      if (!used[k]) continue;
      // Only a strictly positive result is a violation, so points exactly on the sphere pass; the
      // first hit in slot-then-vertex order is reported, and an empty string means none.
      if (p3::in_sphere(d.verts[v[0]], d.verts[v[1]], d.verts[v[2]], d.verts[v[3]], d.verts[k]) > 0.0)
        return "vertex " + std::to_string(k) + " inside the sphere of slot " + std::to_string(s);
    }
  }
  return "";
}

inline std::size_t live_real_count(const Delaunay3D& d) {
  std::size_t n = 0;
  for (std::size_t s = 0; s < d.tets.size(); ++s)
    if (d.is_live(s) && d.tets[s].v[3] != NONE) ++n;
  return n;
}

inline double real_volume(const Delaunay3D& d) {
  double v = 0.0;
  for (std::size_t s = 0; s < d.tets.size(); ++s) {
    if (!d.is_live(s) || d.tets[s].v[3] == NONE) continue;
    const auto& t = d.tets[s].v;
    // orient_3d is six times the signed volume, so positively oriented tets add positive volume.
    v += p3::orient_3d(d.verts[t[0]], d.verts[t[1]], d.verts[t[2]], d.verts[t[3]]) / 6.0;
  }
  return v;
}

// Sets every link of every live slot by brute-force face matching; used to
// build hand-made configurations.
inline void relink_all(Delaunay3D& d) {
  // Brute force over all slot pairs: face i is the three corners other than corner i, matched by
  // face_key; if several slots match, the last one scanned wins.
  for (std::size_t s = 0; s < d.tets.size(); ++s) {
    if (!d.is_live(s)) continue;
    for (int i = 0; i < 4; ++i) {
      std::array<std::size_t, 3> f{};
      int k = 0;
      for (int j = 0; j < 4; ++j)
        if (j != i) f[k++] = d.tets[s].v[j];
      const auto key = d3::face_key(f);
      // Reset first so a face with no match ends at NONE, not at a stale link.
      d.tets[s].n[i] = NONE;
      for (std::size_t u = 0; u < d.tets.size(); ++u) {
        if (u == s || !d.is_live(u)) continue;
        for (int j = 0; j < 4; ++j) {
          std::array<std::size_t, 3> g{};
          int m = 0;
          for (int q = 0; q < 4; ++q)
            if (q != j) g[m++] = d.tets[u].v[q];
          if (d3::face_key(g) == key) d.tets[s].n[i] = u;
        }
      }
    }
  }
}

}  // namespace d3test
