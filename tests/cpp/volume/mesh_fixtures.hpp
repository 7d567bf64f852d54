// Small closed triangle surfaces shared by the spatial-search tests.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <map>
#include <random>
#include <utility>
#include <vector>

namespace tw_test {

using Point = std::array<double, 3>;
using Tri = std::array<Point, 3>;
using Idx = std::array<std::size_t, 3>;

// Holds a surface as one shared vertex list plus triangles that index into it, so triangles that
// share a corner reuse the same point.
struct IndexedMesh {
  std::vector<Point> vertices;
  std::vector<Idx> triangles;

  // Builds a separate copy of the three corner points for each triangle, in order; every index in
  // triangles must be below vertices.size().
  std::vector<Tri> soup() const {
    std::vector<Tri> out;
    out.reserve(triangles.size());
    for (const Idx& t : triangles) out.push_back({vertices[t[0]], vertices[t[1]], vertices[t[2]]});
    return out;
  }
};

// Axis-aligned box [lo, hi]^3 split into 12 outward-facing triangles.
inline IndexedMesh box_mesh(Point lo, Point hi) {
  IndexedMesh m;
  // Bits 0, 1 and 2 of i pick hi or lo for x, y and z; for example, i = 5 (binary 101) gives (hi
  // x, lo y, hi z).
  for (int i = 0; i < 8; ++i)
    m.vertices.push_back({(i & 1) ? hi[0] : lo[0], (i & 2) ? hi[1] : lo[1], (i & 4) ? hi[2] : lo[2]});
  // Faces as quads (outward by the right-hand rule), each split on a diagonal.
  const int quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                           {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  // Each quad (a, b, c, d) becomes (a, b, c) and (a, c, d), which share the diagonal a–c and keep
  // the quad's winding.
  for (const auto& q : quads) {
    m.triangles.push_back({std::size_t(q[0]), std::size_t(q[1]), std::size_t(q[2])});
    m.triangles.push_back({std::size_t(q[0]), std::size_t(q[2]), std::size_t(q[3])});
  }
  return m;
}

inline IndexedMesh unit_cube() { return box_mesh({0, 0, 0}, {1, 1, 1}); }

// Icosphere with `levels` subdivisions, every vertex pushed to a random radius
// in [1 - bump, 1 + bump] around `centre`: a closed, star-shaped surface.
inline IndexedMesh bumpy_sphere(int levels, double bump, unsigned seed, Point centre = {0, 0, 0},
                                double scale = 1.0) {
  // t is the golden ratio; the twelve points (±1, ±t, 0) and their cyclic shifts are the corners
  // of a regular icosahedron with the twenty faces below.
  const double t = (1.0 + std::sqrt(5.0)) / 2.0;
  std::vector<Point> v = {{-1, t, 0}, {1, t, 0},  {-1, -t, 0}, {1, -t, 0},
                          {0, -1, t}, {0, 1, t},  {0, -1, -t}, {0, 1, -t},
                          {t, 0, -1}, {t, 0, 1},  {-t, 0, -1}, {-t, 0, 1}};
  std::vector<Idx> f = {{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11},
                        {1, 5, 9},  {5, 11, 4}, {11, 10, 2}, {10, 7, 6}, {7, 1, 8},
                        {3, 9, 4},  {3, 4, 2},  {3, 2, 6},   {3, 6, 8},  {3, 8, 9},
                        {4, 9, 5},  {2, 4, 11}, {6, 2, 10},  {8, 6, 7},  {9, 8, 1}};
  auto norm = [](Point p) {
    double l = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
    return Point{p[0] / l, p[1] / l, p[2] / l};
  };
  // The base corners are scaled to unit length first, so every level's midpoints lie on the unit
  // sphere.
  for (auto& p : v) p = norm(p);
  for (int l = 0; l < levels; ++l) {
    // The map is keyed by the sorted vertex pair, so two triangles sharing an edge get one
    // midpoint and the surface stays closed. With levels = 1 this gives 42 vertices and 80
    // triangles.
    std::map<std::pair<std::size_t, std::size_t>, std::size_t> mid;
    auto midpoint = [&](std::size_t a, std::size_t b) {
      auto key = std::minmax(a, b);
      auto it = mid.find(key);
      if (it != mid.end()) return it->second;
      v.push_back(norm({(v[a][0] + v[b][0]) / 2, (v[a][1] + v[b][1]) / 2, (v[a][2] + v[b][2]) / 2}));
      mid[key] = v.size() - 1;
      return v.size() - 1;
    };
    // Each triangle splits into three corner triangles and a middle one, all in the parent's
    // winding.
    std::vector<Idx> g;
    for (const Idx& tri : f) {
      std::size_t ab = midpoint(tri[0], tri[1]), bc = midpoint(tri[1], tri[2]),
                  ca = midpoint(tri[2], tri[0]);
      g.push_back({tri[0], ab, ca});
      g.push_back({tri[1], bc, ab});
      g.push_back({tri[2], ca, bc});
      g.push_back({ab, bc, ca});
    }
    f = std::move(g);
  }
  // One radius is drawn per vertex, in vertex order, so the same seed gives the same mesh; a bump
  // below 1 keeps every radius positive.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> r(1.0 - bump, 1.0 + bump);
  IndexedMesh m;
  for (const Point& p : v) {
    double s = r(rng) * scale;
    m.vertices.push_back({centre[0] + p[0] * s, centre[1] + p[1] * s, centre[2] + p[2] * s});
  }
  m.triangles = std::move(f);
  return m;
}

// Coordinates are drawn in x, y, z order for each point, each uniform between lo[k] and hi[k]; the
// same seed gives the same points.
inline std::vector<Point> random_points(std::size_t n, Point lo, Point hi, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::vector<Point> out(n);
  for (auto& p : out)
    for (int k = 0; k < 3; ++k) p[k] = std::uniform_real_distribution<double>(lo[k], hi[k])(rng);
  return out;
}

}  // namespace tw_test
