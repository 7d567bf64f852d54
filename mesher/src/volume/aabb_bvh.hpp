// Bounding-volume hierarchy of axis-aligned boxes over the triangles of a
// closed boundary surface, and the three-ray parity inside test built on it.
//
// The hierarchy is built once and is immutable afterwards: every query reads
// it through a shared reference and keeps its own state on the stack, so any
// number of threads may query one hierarchy at the same time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/fail.hpp"
#include "base/types.hpp"

namespace tarnwick::volume::aabb_bvh {

using Point = tw::Point3;
using Triangle = std::array<Point, 3>;

// The largest finite double: the start value of box folds and of nearest searches.
inline constexpr double BIG = 1.7976931348623157e308;

struct BvhLeaf {
  std::size_t first;  // index of the leaf's first triangle in TriangleBvh::tris
  std::size_t count;  // number of its triangles (0 to 8)
};

struct BvhInternal {
  std::size_t left;   // node index of the left child
  std::size_t right;  // node index of the right child
};

// A node: Leaf (tag 0) or Internal (tag 1), both with the componentwise
// minimum and maximum over the vertices of the node's triangles.
struct BvhNode {
  enum class Tag : std::uint8_t { Leaf = 0, Internal = 1 };
  Tag tag;
  union {
    BvhLeaf leaf;
    BvhInternal internal;
  };
  Point bbox_min;
  Point bbox_max;

  static BvhNode make_leaf(std::size_t first, std::size_t count, const Point& bmin,
                           const Point& bmax) {
    BvhNode n{};
    n.tag = Tag::Leaf;
    n.leaf = {first, count};
    n.bbox_min = bmin;
    n.bbox_max = bmax;
    return n;
  }
  static BvhNode make_internal(std::size_t left, std::size_t right, const Point& bmin,
                               const Point& bmax) {
    BvhNode n{};
    n.tag = Tag::Internal;
    n.internal = {left, right};
    n.bbox_min = bmin;
    n.bbox_max = bmax;
    return n;
  }
  bool is_leaf() const { return tag == Tag::Leaf; }
};

// Leaves of a hierarchy over n triangles: 1 for n <= 8, else L(n/2) + L(n - n/2).
std::size_t leaf_count(std::size_t n);

// Builds the subtree for tris[start, start + count), appending its nodes in
// pre-order; permutes that range of `tris` so every leaf covers a contiguous
// run. Returns the index of the subtree's root node.
std::size_t build_recursive(std::vector<BvhNode>& nodes, std::vector<Triangle>& tris,
                            std::size_t start, std::size_t count);

struct TriangleBvh {
  std::vector<BvhNode> nodes;  // node 0 is the root; parents precede children
  std::vector<Triangle> tris;  // own copy of the input, permuted by the build

  TriangleBvh() = default;
  explicit TriangleBvh(std::span<const Triangle> input);

  // Number of triangles hit by the ray origin + t*dir at t > 1e-14.
  std::size_t ray_intersection_count(const Point& origin, const Point& dir) const;

  // Majority of three slightly jittered rays from a towards b, each counting
  // hits strictly inside (1e-6, 0.999999) of its parameter range.
  bool segment_crosses_boundary(const Point& a, const Point& b) const;

  // Calls visit(triangle) for every triangle in a leaf whose box meets the
  // closed box [lo, hi]; boxes apart from it are not entered.
  template <class Visit>
  void for_each_in_box(const Point& lo, const Point& hi, Visit&& visit) const {
    if (nodes.empty()) return;
    std::vector<std::size_t> stack{0};
    while (!stack.empty()) {
      const std::size_t at = stack.back();
      stack.pop_back();
      TW_CHECK(at < nodes.size(), "bvh node index out of range");
      const BvhNode& node = nodes[at];
      bool apart = false;
      for (int k = 0; k < 3; ++k) apart = apart || node.bbox_min[k] > hi[k] || node.bbox_max[k] < lo[k];
      if (apart) continue;
      if (!node.is_leaf()) {
        stack.push_back(node.internal.left);
        stack.push_back(node.internal.right);
        continue;
      }
      const std::size_t first = node.leaf.first, count = node.leaf.count;
      TW_CHECK(first <= tris.size() && count <= tris.size() - first, "bvh leaf range outside the triangles");
      for (std::size_t i = first; i < first + count; ++i) visit(tris[i]);
    }
  }

  // Branch-and-bound search below `node`: lowers best_d2 and moves best_point
  // to the closest surface point whenever one strictly closer is found.
  void nearest_recursive(std::size_t node, const Point& q, Point& best_point,
                         double& best_d2) const;
};

// Closest point of triangle (a, b, c) to q (Voronoi-region method).
Point closest_point_on_triangle(const Point& q, const Point& a, const Point& b, const Point& c);

// p is inside when at least two of three fixed rays cross the surface an odd
// number of times.
bool inside_by_ray_parity(const TriangleBvh& bvh, const Point& p);

inline constexpr std::array<Point, 3> PARITY_RAYS = {{
    {1.0, 0.1234, 0.0567},
    {0.0432, 1.0, 0.0891},
    {0.0678, 0.0345, 1.0},
}};

}  // namespace tarnwick::volume::aabb_bvh
