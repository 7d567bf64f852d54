#include "volume/aabb_bvh.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/fail.hpp"
#include "base/nan.hpp"
#include "base/vec3.hpp"

namespace tarnwick::volume::aabb_bvh {

namespace {

constexpr std::size_t LEAF_MAX = 8;

// checked_index("bvh node") with its passing case inlined: it runs for every
// node a ray or a nearest-point query visits.
[[gnu::always_inline]] inline std::size_t node_index(std::size_t i, std::size_t n) {
  if (i >= n) [[unlikely]]
    checked_index(i, n, "bvh node");
  return i;
}

using vec3::sub;
using vec3::dot;
using vec3::cross;

// Depth-first stack of node indices: 64 entries inline, the heap beyond that.
class NodeStack {
 public:
  void push(std::size_t v) {
    if (n_ < inline_.size()) {
      inline_[n_++] = v;
    } else {
      spill_.push_back(v);
    }
  }
  std::size_t pop() {
    if (!spill_.empty()) {
      std::size_t v = spill_.back();
      spill_.pop_back();
      return v;
    }
    return inline_[--n_];
  }
  bool empty() const { return n_ == 0; }

 private:
  std::array<std::size_t, 64> inline_;
  std::size_t n_ = 0;
  std::vector<std::size_t> spill_;
};

// Slab test: does the ray o + t*d, t >= 0 (inv = componentwise 1/d) enter the box?
// A NaN from 0*inf (origin on a slab plane of a direction with a zero
// component) is passed over, as is every other NaN. With a finite origin and
// a finite, nonzero inverse on every axis no product can be NaN (box
// coordinates are never NaN), and the plain comparisons give the same answer
// faster; `NoNan` selects that form.
template <bool NoNan>
inline bool slab_enters(const BvhNode& n, const Point& o, const Point& inv) {
  double tmin = 0.0;
  double tmax = 0.0;
  for (int k = 0; k < 3; ++k) {
    const double t1 = (n.bbox_min[k] - o[k]) * inv[k];
    const double t2 = (n.bbox_max[k] - o[k]) * inv[k];
    if constexpr (NoNan) {
      const double lo = t2 < t1 ? t2 : t1;
      const double hi = t2 < t1 ? t1 : t2;
      tmin = lo > tmin ? lo : tmin;
      tmax = k == 0 ? hi : (hi < tmax ? hi : tmax);
    } else {
      const double lo = nan::min_pass(t1, t2);
      const double hi = nan::max_pass(t1, t2);
      tmin = nan::max_pass(tmin, lo);
      tmax = k == 0 ? hi : nan::min_pass(tmax, hi);
    }
  }
  return tmax >= tmin;
}

// Möller–Trumbore; edges and corners are inclusive. On a hit writes the ray parameter.
inline bool ray_hits_triangle(const Triangle& tr, const Point& o, const Point& d, double& t) {
  const Point e1 = sub(tr[1], tr[0]);
  const Point e2 = sub(tr[2], tr[0]);
  const Point pvec = cross(d, e2);
  const double det = dot(e1, pvec);
  if (std::fabs(det) < 1e-14) return false;
  const double inv_det = 1.0 / det;
  const Point tvec = sub(o, tr[0]);
  const double u = dot(tvec, pvec) * inv_det;
  if (!(u >= 0.0 && u <= 1.0)) return false;
  const Point qvec = cross(tvec, e1);
  const double v = dot(d, qvec) * inv_det;
  if (v < 0.0 || u + v > 1.0) return false;
  t = dot(e2, qvec) * inv_det;
  return true;
}

// Counts the triangles whose hit parameter satisfies keep(t), right child first.
template <bool NoNan, class Keep>
std::size_t count_ray_hits_impl(const TriangleBvh& bvh, const Point& o, const Point& d,
                                const Point& inv, Keep keep) {
  const std::size_t n_nodes = bvh.nodes.size();
  const std::size_t n_tris = bvh.tris.size();
  std::size_t hits = 0;
  NodeStack stack;
  stack.push(0);
  while (!stack.empty()) {
    const BvhNode& node = bvh.nodes[node_index(stack.pop(), n_nodes)];
    if (!slab_enters<NoNan>(node, o, inv)) continue;
    if (node.is_leaf()) {
      const std::size_t first = node.leaf.first;
      const std::size_t count = node.leaf.count;
      TW_CHECK(first <= n_tris && count <= n_tris - first, "bvh leaf range outside the triangles");
      for (std::size_t i = first; i < first + count; ++i) {
        double t;
        if (ray_hits_triangle(bvh.tris[i], o, d, t) && keep(t)) ++hits;
      }
    } else {
      stack.push(node.internal.left);
      stack.push(node.internal.right);
    }
  }
  return hits;
}

template <class Keep>
std::size_t count_ray_hits(const TriangleBvh& bvh, const Point& o, const Point& d, Keep keep) {
  const Point inv = {1.0 / d[0], 1.0 / d[1], 1.0 / d[2]};
  bool plain = true;
  for (int k = 0; k < 3; ++k)
    plain = plain && std::isfinite(o[k]) && std::isfinite(inv[k]) && inv[k] != 0.0;
  return plain ? count_ray_hits_impl<true>(bvh, o, d, inv, keep)
               : count_ray_hits_impl<false>(bvh, o, d, inv, keep);
}

// Squared distance from q to a node's box (infinite for the empty box).
inline double box_d2(const BvhNode& n, const Point& q) {
  double s = 0.0;
  for (int k = 0; k < 3; ++k) {
    double d = 0.0;
    if (n.bbox_min[k] > q[k]) {
      d = n.bbox_min[k] - q[k];
    } else if (q[k] > n.bbox_max[k]) {
      d = q[k] - n.bbox_max[k];
    }
    s += d * d;
  }
  return s;
}

// Centroid coordinate on one axis as a total-order key: NaN sorts last, so
// it never comes before another centroid and the selection stays well defined.
inline std::uint64_t centroid_key(const Triangle& t, int axis) {
  return nan::total_key((t[0][axis] + t[1][axis] + t[2][axis]) / 3.0);
}

}  // namespace

std::size_t leaf_count(std::size_t n) {
  // L(n) and L(n + 1) together: both halves of n and of n + 1 are m or m + 1
  // with m = n / 2, so one pair per level suffices.
  struct Pair {
    std::size_t at_n, at_n1;
  };
  auto pair_of = [](auto& self, std::size_t k) -> Pair {
    if (k < LEAF_MAX) return {1, 1};
    if (k == LEAF_MAX) return {1, 2};
    const Pair h = self(self, k / 2);
    if (k % 2 == 0) return {2 * h.at_n, h.at_n + h.at_n1};
    return {h.at_n + h.at_n1, 2 * h.at_n1};
  };
  return pair_of(pair_of, n).at_n;
}

namespace {

// One build: each triangle's box (its corners' smallest and largest
// coordinates, NaN passed over), and the triangles' order as the splits
// leave it, by their place in the input; the triangles themselves move once,
// at the end.
struct Builder {
  const std::vector<Triangle>& tris;
  std::vector<std::array<Point, 2>> box;
  std::vector<std::size_t> order;
  std::vector<std::pair<std::uint64_t, std::size_t>> keyed;  // scratch of a split
  std::vector<std::size_t> moved;                            // scratch of a split

  explicit Builder(const std::vector<Triangle>& t) : tris(t), box(t.size()), order(t.size()) {
    for (std::size_t i = 0; i < t.size(); ++i) {
      order[i] = i;
      for (int k = 0; k < 3; ++k) {
        box[i][0][k] = nan::min_pass(nan::min_pass(t[i][0][k], t[i][1][k]), t[i][2][k]);
        box[i][1][k] = nan::max_pass(nan::max_pass(t[i][0][k], t[i][1][k]), t[i][2][k]);
      }
    }
  }

  std::size_t node(std::vector<BvhNode>& nodes, std::size_t start, std::size_t count) {
    // The smallest and largest of the corners' coordinates, as from the
    // corners one by one (NaN passed over either way; a zero may differ in
    // sign, which no comparison with the box tells).
    Point bmin = {BIG, BIG, BIG};
    Point bmax = {-BIG, -BIG, -BIG};
    const std::size_t end = start < tris.size() ? start + std::min(count, tris.size() - start) : start;
    for (std::size_t i = start; i < end; ++i) {
      const auto& b = box[order[i]];
      for (int k = 0; k < 3; ++k) {
        bmin[k] = nan::min_pass(bmin[k], b[0][k]);
        bmax[k] = nan::max_pass(bmax[k], b[1][k]);
      }
    }
    if (count <= LEAF_MAX) {
      nodes.push_back(BvhNode::make_leaf(start, count, bmin, bmax));
      return nodes.size() - 1;
    }
    TW_CHECK(start <= tris.size() && count <= tris.size() - start,
             "bvh split range outside the triangles");
    const double dx = bmax[0] - bmin[0];
    const double dy = bmax[1] - bmin[1];
    const double dz = bmax[2] - bmin[2];
    const int axis = (dx >= dy && dx >= dz) ? 0 : (dy >= dz ? 1 : 2);
    const std::size_t half = count / 2;
    // The selection runs on each triangle's key, found once, instead of on
    // the triangles: it compares and moves the same way (it sees nothing but
    // the comparisons), so the range ends up in the same order.
    keyed.resize(count);
    for (std::size_t i = 0; i < count; ++i) keyed[i] = {centroid_key(tris[order[start + i]], axis), i};
    std::nth_element(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(half), keyed.end(),
                     [](const auto& s, const auto& t) { return s.first < t.first; });
    moved.resize(count);
    for (std::size_t i = 0; i < count; ++i) moved[i] = order[start + keyed[i].second];
    std::copy(moved.begin(), moved.end(), order.begin() + static_cast<std::ptrdiff_t>(start));
    const std::size_t self = nodes.size();
    nodes.push_back(BvhNode::make_internal(0, 0, bmin, bmax));
    const std::size_t left = node(nodes, start, half);
    const std::size_t right = node(nodes, start + half, count - half);
    nodes[self].internal = {left, right};
    return self;
  }
};

}  // namespace

std::size_t build_recursive(std::vector<BvhNode>& nodes, std::vector<Triangle>& tris,
                            std::size_t start, std::size_t count) {
  Builder b(tris);
  const std::size_t root = b.node(nodes, start, count);
  std::vector<Triangle> placed(tris.size());
  for (std::size_t i = 0; i < tris.size(); ++i) placed[i] = tris[b.order[i]];
  tris.swap(placed);
  return root;
}

TriangleBvh::TriangleBvh(std::span<const Triangle> input) : tris(input.begin(), input.end()) {
  nodes.reserve(2 * leaf_count(tris.size()) - 1);
  build_recursive(nodes, tris, 0, tris.size());
}

std::size_t TriangleBvh::ray_intersection_count(const Point& origin, const Point& dir) const {
  return count_ray_hits(*this, origin, dir, [](double t) { return t > 1e-14; });
}

bool TriangleBvh::segment_crosses_boundary(const Point& a, const Point& b) const {
  const Point d = sub(b, a);
  if (dot(d, d) < 1e-28) return false;
  static constexpr std::array<Point, 3> JITTER = {{
      {0.00013, 0.00017, 0.00011},
      {-0.00019, 0.00013, -0.00017},
      {0.00011, -0.00023, 0.00019},
  }};
  int odd = 0;
  for (const Point& j : JITTER) {
    const Point dj = {d[0] + j[0], d[1] + j[1], d[2] + j[2]};
    const std::size_t c =
        count_ray_hits(*this, a, dj, [](double t) { return 1e-6 < t && t < 0.999999; });
    odd += static_cast<int>(c & 1);
  }
  return odd >= 2;
}

Point closest_point_on_triangle(const Point& q, const Point& a, const Point& b, const Point& c) {
  const Point ab = sub(b, a);
  const Point ac = sub(c, a);
  const Point ap = sub(q, a);
  const double d1 = dot(ab, ap);
  const double d2 = dot(ac, ap);
  if (d1 <= 0.0 && d2 <= 0.0) return a;
  const Point bp = sub(q, b);
  const double d3 = dot(ab, bp);
  const double d4 = dot(ac, bp);
  if (d3 >= 0.0 && d4 <= d3) return b;
  const double vc = d1 * d4 - d3 * d2;
  if (vc <= 0.0 && d1 >= 0.0 && d3 <= 0.0) {
    const double v = d1 / (d1 - d3);
    return {a[0] + v * ab[0], a[1] + v * ab[1], a[2] + v * ab[2]};
  }
  const Point cp = sub(q, c);
  const double d5 = dot(ab, cp);
  const double d6 = dot(ac, cp);
  if (d6 >= 0.0 && d5 <= d6) return c;
  const double vb = d5 * d2 - d1 * d6;
  if (vb <= 0.0 && d2 >= 0.0 && d6 <= 0.0) {
    const double w = d2 / (d2 - d6);
    return {a[0] + w * ac[0], a[1] + w * ac[1], a[2] + w * ac[2]};
  }
  const double va = d3 * d6 - d5 * d4;
  if (va <= 0.0 && (d4 - d3) >= 0.0 && (d5 - d6) >= 0.0) {
    const double w = (d4 - d3) / ((d4 - d3) + (d5 - d6));
    const Point bc = sub(c, b);
    return {b[0] + w * bc[0], b[1] + w * bc[1], b[2] + w * bc[2]};
  }
  const double s = 1.0 / (va + vb + vc);
  const double v = vb * s;
  const double w = vc * s;
  return {a[0] + ab[0] * v + ac[0] * w, a[1] + ab[1] * v + ac[1] * w,
          a[2] + ab[2] * v + ac[2] * w};
}

void TriangleBvh::nearest_recursive(std::size_t node, const Point& q, Point& best_point,
                                    double& best_d2) const {
  for (;;) {
    const BvhNode& n = nodes[node_index(node, nodes.size())];
    if (box_d2(n, q) > best_d2) return;
    if (n.is_leaf()) {
      const std::size_t first = n.leaf.first;
      const std::size_t count = n.leaf.count;
      TW_CHECK(first <= tris.size() && count <= tris.size() - first,
               "bvh leaf range outside the triangles");
      for (std::size_t i = first; i < first + count; ++i) {
        const Triangle& t = tris[i];
        const Point c = closest_point_on_triangle(q, t[0], t[1], t[2]);
        const Point e = sub(q, c);
        const double d2 = dot(e, e);
        if (d2 < best_d2) {
          best_d2 = d2;
          best_point = c;
        }
      }
      return;
    }
    const std::size_t left = n.internal.left;
    const std::size_t right = n.internal.right;
    const double dl = box_d2(nodes[node_index(left, nodes.size())], q);
    const double dr = box_d2(nodes[node_index(right, nodes.size())], q);
    if (dr <= dl) {
      nearest_recursive(right, q, best_point, best_d2);
      node = left;
    } else {
      nearest_recursive(left, q, best_point, best_d2);
      node = right;
    }
  }
}

bool inside_by_ray_parity(const TriangleBvh& bvh, const Point& p) {
  // A majority of the three rays: when the first two agree, the third cannot
  // change the answer and is not cast.
  static_assert(PARITY_RAYS.size() == 3);
  const bool first = (bvh.ray_intersection_count(p, PARITY_RAYS[0]) & 1) != 0;
  const bool second = (bvh.ray_intersection_count(p, PARITY_RAYS[1]) & 1) != 0;
  if (first == second) return first;
  return (bvh.ray_intersection_count(p, PARITY_RAYS[2]) & 1) != 0;
}

}  // namespace tarnwick::volume::aabb_bvh
