// Pins the face triangulator's complete output (every vertex bit, every
// triangle index, in order) on a set of faces, so that work on its speed can
// show that nothing it produces has changed. A digest that no longer matches
// means the output changed: find out why before updating the table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "mesher/face.hpp"
#include "face_fixtures.hpp"

namespace {

using tarnwick::Uv;
using tw_test::random_field;
using tw_test::star;
using tarnwick::mesher::types::EdgeInput;
using tarnwick::mesher::types::FaceInput;
using tarnwick::mesher::types::FaceOutput;
using tarnwick::mesher::types::MeshMode;

struct Digest {
  std::uint64_t h = 1469598103934665603ull;
  void mix(std::uint64_t x) {
    for (int k = 0; k < 8; ++k) {
      h ^= (x >> (8 * k)) & 0xFF;
      h *= 1099511628211ull;
    }
  }
  void mix(const FaceOutput& out) {
    mix(out.num_boundary_vertices);
    mix(out.boundary_uv_vertices.size());
    mix(out.interior_uv_vertices.size());
    mix(out.triangles.size());
    for (const auto* list : {&out.boundary_uv_vertices, &out.interior_uv_vertices})
      for (const Uv& p : *list)
        for (double c : p) {
          std::uint64_t b;
          std::memcpy(&b, &c, sizeof b);
          mix(b);
        }
    for (const auto& t : out.triangles)
      for (std::size_t x : t) mix(x);
  }
};

// A closed wire through `corners`, each side cut into pieces of at most `t`
// (one edge per side); t <= 0 keeps the sides whole.
std::vector<EdgeInput> wire(const std::vector<Uv>& corners, double t) {
  std::vector<EdgeInput> edges;
  for (std::size_t i = 0; i < corners.size(); ++i) {
    const Uv a = corners[i], b = corners[(i + 1) % corners.size()];
    const double len = std::hypot(b[0] - a[0], b[1] - a[1]);
    const int n = t > 0 ? std::max(1, static_cast<int>(std::ceil(len / t))) : 1;
    EdgeInput e;
    e.edge_id = i;
    for (int k = 0; k <= n; ++k)
      e.uv_points.push_back({a[0] + (b[0] - a[0]) * k / n, a[1] + (b[1] - a[1]) * k / n});
    edges.push_back(std::move(e));
  }
  return edges;
}

std::vector<Uv> rect(double x0, double y0, double x1, double y1, bool clockwise) {
  if (clockwise) return {{x0, y0}, {x0, y1}, {x1, y1}, {x1, y0}};
  return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

// Star-shaped faces with up to two holes; wires discretized to about the
// target (fine) or 0.1 (adaptive, coarse) or kept coarse (every third face).
FaceInput random_face(std::uint64_t seed, int mode) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> corners(6, 24), holes(0, 2), small(3, 8);
  std::uniform_real_distribution<double> target(0.04, 0.3);
  const double t = target(rng);
  const double step = seed % 3 == 0 ? 0.0 : (mode == 1 ? t : 0.1);
  FaceInput f;
  f.face_id = seed;
  f.boundary_edges = wire(star(rng, {0, 0}, 0.7, 1.0, corners(rng), false), step);
  const int nh = holes(rng);
  for (int h = 0; h < nh; ++h)
    f.holes.push_back(wire(star(rng, {h == 0 ? -0.25 : 0.25, 0.0}, 0.08, 0.2, small(rng), h == 1), step));
  if (mode == 1) f.mode = MeshMode::Fine{t};
  if (mode == 2) f.mode = MeshMode::Adaptive{random_field(rng, 0.08, 0.3)};
  return f;
}

std::uint64_t digest_of(const FaceInput& f) {
  auto out = tarnwick::mesher::face::mesh_face(f);
  EXPECT_TRUE(out.has_value());
  Digest d;
  if (out) d.mix(*out);
  return d.h;
}

struct Case {
  std::string name;
  FaceInput face;
  std::uint64_t digest;
};

FaceInput fine(std::vector<EdgeInput> outer, std::vector<std::vector<EdgeInput>> holes, double t) {
  FaceInput f;
  f.boundary_edges = std::move(outer);
  f.holes = std::move(holes);
  f.mode = MeshMode::Fine{t};
  return f;
}

TEST(FaceGolden, OutputsStayBitForBit) {
  std::vector<Case> cases;
  cases.push_back({"rectangle 7x1 at 0.5, whole sides", fine(wire(rect(0, 0, 7, 1, false), 0), {}, 0.5), 0x2efd504b999d2303ull});
  cases.push_back({"rectangle 7x1 at 0.5", fine(wire(rect(0, 0, 7, 1, false), 0.5), {}, 0.5), 0xf5a2fbbdb3681433ull});
  cases.push_back({"rectangle 4x2 at 0.3", fine(wire(rect(0, 0, 4, 2, false), 0.3), {}, 0.3), 0xeebe43587705f50full});
  cases.push_back({"rectangle 5x3, two holes, at 0.06",
                   fine(wire(rect(0, 0, 5, 3, false), 0.06),
                        {wire(rect(1, 1, 2, 2, true), 0.06), wire(rect(3, 0.5, 4.2, 2.5, true), 0.06)}, 0.06),
                   0x286e7e21faeffb51ull});
  // A figure-eight outer wire (its sides cross once) and a hole touching it.
  cases.push_back({"figure eight at 0.2",
                   fine(wire({{0, 0}, {2, 1}, {2, 0}, {0, 1}}, 0.2), {wire(rect(0.2, 0.3, 0.5, 0.7, true), 0.1)},
                        0.2),
                   0x8f216336ccc4d6b5ull});
  for (auto& c : cases) c.face.face_id = cases.size();
  const std::uint64_t per_mode[3] = {0x171a856a8c278ff0ull, 0x2beaa4041516b40eull, 0xc46bb0dc6377689dull};
  bool print = false;
  for (const Case& c : cases) {
    const std::uint64_t d = digest_of(c.face);
    EXPECT_EQ(d, c.digest) << c.name;
    print |= d != c.digest;
  }
  const char* names[3] = {"coarse", "fine", "adaptive"};
  std::uint64_t got[3];
  for (int mode = 0; mode < 3; ++mode) {
    Digest all;
    for (std::uint64_t seed = 1; seed <= 30; ++seed) all.mix(digest_of(random_face(seed, mode)));
    got[mode] = all.h;
    EXPECT_EQ(got[mode], per_mode[mode]) << "random faces, " << names[mode];
    print |= got[mode] != per_mode[mode];
  }
  if (print) {
    for (const Case& c : cases) std::printf("0x%016llxull  %s\n", static_cast<unsigned long long>(digest_of(c.face)), c.name.c_str());
    for (int mode = 0; mode < 3; ++mode) std::printf("0x%016llxull  random %s\n", static_cast<unsigned long long>(got[mode]), names[mode]);
  }
}

}  // namespace
