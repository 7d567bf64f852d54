// The face map of the improvement passes: every (face, tetrahedron) of the
// live tetrahedra, ordered by face and then by tetrahedron.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <tuple>
#include <vector>

#include "volume/mesh_improve.hpp"

namespace {

namespace mi = tw::volume::mesh_improve;

using Entry = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;

std::vector<Entry> entries(const std::vector<mi::FaceRef>& map) {
  std::vector<Entry> out;
  for (const mi::FaceRef& r : map) out.emplace_back(r.face[0], r.face[1], r.face[2], r.tet);
  return out;
}

// What the map must hold, from the tetrahedra one by one.
std::vector<Entry> expected(const mi::TetMesh& m) {
  std::vector<Entry> out;
  for (std::size_t i = 0; i < m.tets.size(); ++i) {
    if (m.dead[i]) continue;
    const mi::Tet& t = m.tets[i];
    for (int k = 0; k < 4; ++k) {
      std::array<std::uint32_t, 3> f{};
      for (int j = 0, n = 0; j < 4; ++j)
        if (j != k) f[n++] = static_cast<std::uint32_t>(t[j]);
      std::sort(f.begin(), f.end());
      out.emplace_back(f[0], f[1], f[2], static_cast<std::uint32_t>(i));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

mi::TetMesh mesh(std::size_t n_points, std::vector<mi::Tet> tets, std::vector<std::uint8_t> dead) {
  mi::TetMesh m;
  m.points.assign(n_points, mi::Point{0.0, 0.0, 0.0});
  m.tets = std::move(tets);
  m.dead = std::move(dead);
  return m;
}

TEST(FaceMap, SortedByFaceThenTetrahedronOverTheLiveOnes) {
  // Corners in every order, faces shared by two and by three tetrahedra
  // (listed out of order), ids whose middle and largest decide the order
  // within one smallest, a dead tetrahedron among them and stale entries
  // left from an earlier map.
  mi::TetMesh m = mesh(9,
                       {{8, 3, 1, 5}, {1, 5, 3, 2}, {0, 7, 6, 4}, {3, 1, 5, 6}, {5, 1, 3, 0},
                        {2, 8, 1, 0}, {4, 6, 0, 8}, {7, 1, 2, 5}},
                       {0, 0, 0, 1, 0, 0, 0, 0});
  m.face_map.assign(3, mi::FaceRef{{0, 1, 2}, 99});
  m.rebuild_face_map();
  EXPECT_EQ(entries(m.face_map), expected(m));
  // Rebuilt after a tetrahedron dies and another is appended.
  m.dead[1] = 1;
  m.tets.push_back({6, 2, 0, 7});
  m.dead.push_back(0);
  m.rebuild_face_map();
  EXPECT_EQ(entries(m.face_map), expected(m));
}

TEST(FaceMap, EmptyWhenNoTetrahedronLives) {
  mi::TetMesh m = mesh(4, {{0, 1, 2, 3}}, {1});
  m.rebuild_face_map();
  EXPECT_TRUE(m.face_map.empty());
}

TEST(FaceMap, VertexIdBeyondThePointsIsRefused) {
  // Only the largest id of a face is out of range.
  mi::TetMesh m = mesh(4, {{0, 1, 2, 3}, {0, 1, 2, 4}}, {0, 0});
  EXPECT_ANY_THROW(m.rebuild_face_map());
}

}  // namespace
