// Overlap check for an assembly of solids meshed as closed triangle surfaces
// over one shared vertex list: which pairs of solids share volume, and how
// badly (deepest intrusion, counts of vertices, edges and faces of one solid
// inside the other, and the surface area inside the other, the lens area).
//
// Solids that only touch are not reported. Vertices on faces shared between
// solids (given by the caller) are left out of the tests, since a shared
// face's triangles coincide exactly; the shared faces still belong to the
// surfaces tested against, because the inside test needs each surface closed.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "base/types.hpp"
#include "volume/aabb_bvh.hpp"

namespace tarnwick::overlap {

using Point = tw::Point3;

// One solid of the input: the caller's id and its full closed boundary.
using Solid = std::pair<std::size_t, std::vector<Tri>>;

// One reported pair of overlapping solids.
struct SolidOverlap {
  std::size_t solid_a = 0;          // id of the pair's solid that comes first in the input
  std::size_t solid_b = 0;          // id of the later one
  double max_depth = 0.0;           // deepest penetration over both directions
  std::size_t inside_vertices = 0;  // summed over both directions
  std::size_t crossing_edges = 0;
  std::size_t inside_faces = 0;
  double lens_area = 0.0;           // summed over both directions
  double exposure = 0.0;            // lens_area / area of the box around all solids (0 if that is 0)

  bool operator==(const SolidOverlap&) const = default;
};

// One solid made ready for the pair tests; built once, shared by all its pairs.
struct Prepared {
  volume::aabb_bvh::TriangleBvh bvh;
  std::vector<Tri> triangles;             // the input triples, in input order
  std::vector<std::size_t> test_vertices; // corners not on shared faces, ascending, unique
  std::vector<EdgeKey> edges;             // (min, max) with an unshared end, ascending, unique
  std::size_t solid_id = 0;
  Point bbox_min = {volume::aabb_bvh::BIG, volume::aabb_bvh::BIG, volume::aabb_bvh::BIG};
  Point bbox_max = {-volume::aabb_bvh::BIG, -volume::aabb_bvh::BIG, -volume::aabb_bvh::BIG};
};

// What one solid A has inside another solid B.
struct DirectionalHits {
  double max_depth = 0.0;
  std::size_t inside_vertices = 0;
  std::size_t crossing_edges = 0;
  std::size_t inside_faces = 0;
  double lens_area = 0.0;

  bool operator==(const DirectionalHits&) const = default;
};

// Prepares one solid. `shared_sorted` is ascending without repeats. A
// triangle index at or beyond vertices.size() is an internal failure.
Prepared prepare(std::span<const Point> vertices, const Solid& solid,
                 std::span<const std::size_t> shared_sorted);

// A's test vertices, edges and faces against B's surface; only B's tree is read.
DirectionalHits directional(const Prepared& a, const Prepared& b, std::span<const Point> vertices,
                            double depth_eps);

// The overlapping pairs, sorted by solid_a, then solid_b ascending, then
// max_depth descending (IEEE total order); ties keep candidate-pair order.
// The pair tests run on the worker pool; the result does not depend on the
// thread count.
std::vector<SolidOverlap> find_solid_overlaps(std::span<const Point> vertices,
                                              std::span<const Solid> solids,
                                              std::span<const std::size_t> shared_vertices,
                                              double depth_eps);

}  // namespace tarnwick::overlap
