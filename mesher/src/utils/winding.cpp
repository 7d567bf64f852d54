#include "utils/winding.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "base/fail.hpp"

namespace tarnwick::utils {
namespace {

using Key = EdgeKey;

inline Point3 sub(const Point3& a, const Point3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline double dot(const Point3& a, const Point3& b) { return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]; }
inline Point3 cross(const Point3& a, const Point3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline bool finite3(const Point3& p) {
  return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

// ---------------------------------------------------------------------------
// Orientation walk

// Components of triangles connected through shared edge keys, each given one
// orientation by propagation from its lowest-indexed triangle.
struct Walk {
  std::vector<std::uint8_t> flip;       // per triangle: second and third corners exchanged
  std::vector<std::size_t> component;   // per triangle
  std::vector<std::size_t> order;       // triangles grouped by component, in reach order
  std::vector<std::size_t> comp_begin;  // offsets into `order`, one past the end last
  // Per component: every edge is shared by exactly two of its triangles,
  // which run it in opposite directions once the flips are applied. Only
  // such a shell encloses a volume that does not depend on where it is
  // measured from.
  std::vector<std::uint8_t> closed;
  std::size_t n_components() const { return comp_begin.size() - 1; }
};

// Breadth first (a queue; a triangle's edges in its current corner order) or
// depth first (a stack; edges in input corner order). The first triangle to
// reach another decides its flip: flipped when both run the shared edge the
// same way.
Walk orientation_walk(const std::vector<Tri>& tris, bool breadth_first) {
  const std::size_t n = tris.size();
  // Directed sides grouped by edge key; inside a group ascending triangle
  // then side order. Side k of (a, b, c) runs a->b, b->c, c->a for k = 0, 1, 2.
  std::vector<std::pair<Key, std::size_t>> sides;
  sides.reserve(n * 3);
  for (std::size_t t = 0; t < n; ++t)
    for (std::size_t k = 0; k < 3; ++k) sides.emplace_back(edge_key(tris[t][k], tris[t][(k + 1) % 3]), t * 3 + k);
  std::sort(sides.begin(), sides.end());
  std::vector<std::size_t> group_begin, side_group(n * 3), members(sides.size());
  for (std::size_t i = 0; i < sides.size(); ++i) {
    if (i == 0 || sides[i].first != sides[i - 1].first) group_begin.push_back(i);
    members[i] = sides[i].second;
    side_group[sides[i].second] = group_begin.size() - 1;
  }
  group_begin.push_back(sides.size());

  Walk w;
  w.flip.assign(n, 0);
  w.component.assign(n, 0);
  w.order.reserve(n);
  std::vector<std::uint8_t> visited(n, 0);
  std::vector<std::size_t> stack;

  auto reach = [&](std::size_t t, std::size_t k) {
    std::size_t from = tris[t][k], to = tris[t][(k + 1) % 3];
    if (w.flip[t]) std::swap(from, to);
    const std::size_t g = side_group[t * 3 + k];
    for (std::size_t e = group_begin[g]; e < group_begin[g + 1]; ++e) {
      const std::size_t t2 = members[e] / 3, k2 = members[e] % 3;
      if (visited[t2]) continue;
      visited[t2] = 1;
      w.flip[t2] = tris[t2][k2] == from && tris[t2][(k2 + 1) % 3] == to;
      w.component[t2] = w.comp_begin.size() - 1;
      w.order.push_back(t2);
      if (!breadth_first) stack.push_back(t2);
    }
  };

  for (std::size_t s = 0; s < n; ++s) {
    if (visited[s]) continue;
    visited[s] = 1;
    w.comp_begin.push_back(w.order.size());
    w.component[s] = w.comp_begin.size() - 1;
    w.order.push_back(s);
    if (breadth_first) {
      // `order` doubles as the queue: everything after `head` waits.
      for (std::size_t head = w.comp_begin.back(); head < w.order.size(); ++head) {
        const std::size_t t = w.order[head];
        if (!w.flip[t]) {
          for (std::size_t k = 0; k < 3; ++k) reach(t, k);
        } else {
          // Current corners (a, c, b): edges a->c, c->b, b->a are sides 2, 1, 0 reversed.
          for (std::size_t k = 3; k-- > 0;) reach(t, k);
        }
      }
    } else {
      stack.assign({s});
      while (!stack.empty()) {
        const std::size_t t = stack.back();
        stack.pop_back();
        for (std::size_t k = 0; k < 3; ++k) reach(t, k);
      }
    }
  }
  w.comp_begin.push_back(w.order.size());

  w.closed.assign(w.n_components(), 1);
  auto runs = [&](std::size_t side) {
    const std::size_t t = side / 3, k = side % 3;
    std::pair<std::size_t, std::size_t> d{tris[t][k], tris[t][(k + 1) % 3]};
    if (w.flip[t]) std::swap(d.first, d.second);
    return d;
  };
  for (std::size_t g = 0; g + 1 < group_begin.size(); ++g) {
    const std::size_t b = group_begin[g], e = group_begin[g + 1];
    const std::size_t comp = w.component[members[b] / 3];
    if (e - b != 2) {
      w.closed[comp] = 0;
      continue;
    }
    const auto d0 = runs(members[b]), d1 = runs(members[b + 1]);
    if (d0.first != d1.second || d0.second != d1.first || d0.first == d0.second) w.closed[comp] = 0;
  }
  return w;
}

// The signed volume sum of one component's triangles, each term
// p0 . (p1 x p2). A closed shell is measured from its first corner instead
// of the origin: the sum is the same, but far from the origin the terms
// would be products of large coordinates whose rounding swamps a small
// solid's volume. An open surface keeps the origin, where its sum is defined.
Point3 volume_origin(const Walk& w, const std::vector<Tri>& tris, const std::vector<Point3>& vertices,
                     std::size_t comp) {
  if (!w.closed[comp]) return {0.0, 0.0, 0.0};
  return tw::at(vertices, tris[w.order[w.comp_begin[comp]]][0]);
}

// ---------------------------------------------------------------------------
// Box tree: a bounding-volume hierarchy over axis-aligned boxes. A node's box
// is the union of its items' boxes, so a query that prunes nodes by a test
// that any item passing it would also make its node pass visits every item
// that can match.

struct Box {
  double lo[3];
  double hi[3];
};

class BoxTree {
 public:
  explicit BoxTree(std::vector<Box> boxes) : boxes_(std::move(boxes)) {
    const std::size_t n = boxes_.size();
    items_.resize(n);
    for (std::size_t i = 0; i < n; ++i) items_[i] = i;
    if (n == 0) return;
    struct Range {
      std::size_t node, begin, end;
    };
    nodes_.push_back({});
    std::vector<Range> todo{{0, 0, n}};
    while (!todo.empty()) {
      const Range r = todo.back();
      todo.pop_back();
      Box b = boxes_[items_[r.begin]];
      double kmin[3], kmax[3];
      for (int a = 0; a < 3; ++a) kmin[a] = kmax[a] = key(items_[r.begin], a);
      for (std::size_t i = r.begin + 1; i < r.end; ++i) {
        const Box& x = boxes_[items_[i]];
        for (int a = 0; a < 3; ++a) {
          b.lo[a] = std::min(b.lo[a], x.lo[a]);
          b.hi[a] = std::max(b.hi[a], x.hi[a]);
          const double k = key(items_[i], a);
          kmin[a] = std::min(kmin[a], k);
          kmax[a] = std::max(kmax[a], k);
        }
      }
      nodes_[r.node].box = b;
      if (r.end - r.begin <= kLeafSize) {
        nodes_[r.node].first = r.begin;
        nodes_[r.node].count = r.end - r.begin;
        continue;
      }
      int axis = 0;
      double spread = -1.0;
      for (int a = 0; a < 3; ++a) {
        const double s = kmax[a] - kmin[a];
        if (s > spread) {
          spread = s;
          axis = a;
        }
      }
      const std::size_t mid = r.begin + (r.end - r.begin) / 2;
      std::nth_element(items_.begin() + static_cast<std::ptrdiff_t>(r.begin),
                       items_.begin() + static_cast<std::ptrdiff_t>(mid),
                       items_.begin() + static_cast<std::ptrdiff_t>(r.end),
                       [&](std::size_t x, std::size_t y) { return key(x, axis) < key(y, axis); });
      const std::size_t left = nodes_.size();
      nodes_.push_back({});
      nodes_.push_back({});
      nodes_[r.node].left = left;
      nodes_[r.node].count = 0;
      todo.push_back({left, r.begin, mid});
      todo.push_back({left + 1, mid, r.end});
    }
  }

  const Box& box(std::size_t item) const { return boxes_[item]; }

  // Calls fn(item) for every item in a node whose box passes `test`.
  template <class Test, class Fn>
  void visit(Test&& test, Fn&& fn) const {
    if (nodes_.empty()) return;
    std::vector<std::size_t> stack{0};
    while (!stack.empty()) {
      const Node& nd = nodes_[stack.back()];
      stack.pop_back();
      if (!test(nd.box)) continue;
      if (nd.count > 0) {
        for (std::size_t i = nd.first; i < nd.first + nd.count; ++i) fn(items_[i]);
      } else {
        stack.push_back(nd.left);
        stack.push_back(nd.left + 1);
      }
    }
  }

 private:
  static constexpr std::size_t kLeafSize = 4;
  struct Node {
    Box box{};
    std::size_t first = 0, count = 0, left = 0;
  };
  // Split key: the doubled box centre, NaN-free (an infinite or empty side gives 0).
  double key(std::size_t item, int axis) const {
    const double k = boxes_[item].lo[axis] + boxes_[item].hi[axis];
    return std::isnan(k) ? 0.0 : k;
  }
  std::vector<Box> boxes_;
  std::vector<std::size_t> items_;
  std::vector<Node> nodes_;
};

// ---------------------------------------------------------------------------
// Nesting rays

constexpr Point3 kRayDir{1.0, 0.00013, 0.00017};

// Moeller-Trumbore: does the ray from o along kRayDir hit the triangle beyond 1e-14?
bool ray_hits(const Point3& o, const Point3& p0, const Point3& p1, const Point3& p2) {
  const Point3 e1 = sub(p1, p0), e2 = sub(p2, p0);
  const Point3 h = cross(kRayDir, e2);
  const double a = dot(e1, h);
  if (std::fabs(a) < 1e-14) return false;
  const double f = 1.0 / a;
  const Point3 s = sub(o, p0);
  const double u = f * dot(s, h);
  if (u < 0.0 || u > 1.0) return false;
  const Point3 q = cross(s, e1);
  const double v = f * dot(kRayDir, q);
  if (v < 0.0 || u + v > 1.0) return false;
  const double t = f * dot(e2, q);
  return t > 1e-14;
}

// For every component: does the ray from corner 0 of its first triangle hit
// some other single component an odd number of times?
//
// Instead of testing every triangle of every other component, the triangles
// go into a box tree and each ray visits only the boxes along its path. A box
// is widened by 1e-6 of the largest coordinate magnitude, which is far more
// than the displacement rounding can give a hit point of a triangle whose
// ray determinant is at least 1e-6 of |e1||e2|; the few triangles nearly
// parallel to the ray (or with non-finite corners) and rays from a
// non-finite origin are tested directly, so every triangle the plain test
// would report is still tested and the answers are the same.
std::vector<std::uint8_t> nested_components(const std::vector<Point3>& vertices, const std::vector<Tri>& tris,
                                            const Walk& walk) {
  const std::size_t nc = walk.n_components();
  auto P = [&](std::size_t v) -> const Point3& { return vertices[v]; };  // indices checked by the caller

  double scale = 0.0;
  for (const Tri& t : tris)
    for (std::size_t v : t)
      for (double x : P(v))
        if (std::isfinite(x)) scale = std::max(scale, std::fabs(x));
  const double pad = 1e-6 * scale;

  std::vector<Box> boxes;
  std::vector<std::size_t> boxed, direct;
  for (std::size_t i = 0; i < tris.size(); ++i) {
    const Point3 &p0 = P(tris[i][0]), &p1 = P(tris[i][1]), &p2 = P(tris[i][2]);
    if (!finite3(p0) || !finite3(p1) || !finite3(p2)) {
      direct.push_back(i);
      continue;
    }
    const Point3 e1 = sub(p1, p0), e2 = sub(p2, p0);
    const double a = dot(e1, cross(kRayDir, e2));
    if (std::fabs(a) < 1e-14) continue;  // never hit
    if (!(std::fabs(a) >= 1e-6 * std::sqrt(dot(e1, e1)) * std::sqrt(dot(e2, e2)))) {
      direct.push_back(i);
      continue;
    }
    Box b;
    for (int k = 0; k < 3; ++k) {
      b.lo[k] = std::min({p0[k], p1[k], p2[k]}) - pad;
      b.hi[k] = std::max({p0[k], p1[k], p2[k]}) + pad;
    }
    boxes.push_back(b);
    boxed.push_back(i);
  }
  const BoxTree tree(std::move(boxes));

  std::vector<std::uint8_t> nested(nc, 0), parity(nc, 0);
  std::vector<std::size_t> touched;
  for (std::size_t c = 0; c < nc; ++c) {
    const Point3 o = P(tris[walk.order[walk.comp_begin[c]]][0]);
    touched.clear();
    auto test_tri = [&](std::size_t i) {
      const std::size_t cj = walk.component[i];
      if (cj == c) return;
      if (!ray_hits(o, P(tris[i][0]), P(tris[i][1]), P(tris[i][2]))) return;
      if (parity[cj] == 0 && std::find(touched.begin(), touched.end(), cj) == touched.end())
        touched.push_back(cj);
      parity[cj] ^= 1;
    };
    if (!finite3(o)) {
      for (std::size_t i = 0; i < tris.size(); ++i) test_tri(i);
    } else {
      for (std::size_t i : direct) test_tri(i);
      tree.visit(
          [&](const Box& b) {
            double tmin = 0.0, tmax = std::numeric_limits<double>::infinity();
            for (int k = 0; k < 3; ++k) {
              tmin = std::max(tmin, (b.lo[k] - o[k]) / kRayDir[k]);
              tmax = std::min(tmax, (b.hi[k] - o[k]) / kRayDir[k]);
            }
            return tmin <= tmax;
          },
          [&](std::size_t item) { test_tri(boxed[item]); });
    }
    for (std::size_t cj : touched) {
      if (parity[cj]) nested[c] = 1;
      parity[cj] = 0;
    }
  }
  return nested;
}

}  // namespace

SolidFaceTriangles fix_normals_bfs(const std::vector<Point3>& vertices,
                                   const SolidFaceTriangles& triangles_by_solid_by_face) {
  SolidFaceTriangles result;
  std::vector<Tri> tris;
  for (const auto& [solid, faces] : triangles_by_solid_by_face) {
    tris.clear();
    for (const auto& [face, list] : faces) tris.insert(tris.end(), list.begin(), list.end());
    FaceTriangles& out = result[solid];
    if (tris.empty()) continue;

    const Walk walk = orientation_walk(tris, /*breadth_first=*/true);
    for (std::size_t i = 0; i < tris.size(); ++i)
      if (walk.flip[i]) std::swap(tris[i][1], tris[i][2]);

    const std::size_t nc = walk.n_components();
    std::vector<double> volume(nc, 0.0);
    for (std::size_t c = 0; c < nc; ++c) {
      double v = 0.0;
      const Point3 o = volume_origin(walk, tris, vertices, c);
      for (std::size_t k = walk.comp_begin[c]; k < walk.comp_begin[c + 1]; ++k) {
        const Tri& t = tris[walk.order[k]];
        const Point3 p0 = sub(tw::at(vertices, t[0]), o);
        const Point3 p1 = sub(tw::at(vertices, t[1]), o);
        const Point3 p2 = sub(tw::at(vertices, t[2]), o);
        v += dot(p0, cross(p1, p2)) / 6.0;
      }
      volume[c] = v;
    }

    std::vector<std::uint8_t> reverse(nc, 0);
    if (nc == 1) {
      reverse[0] = volume[0] < 0.0;
    } else {
      const std::vector<std::uint8_t> nested = nested_components(vertices, tris, walk);
      for (std::size_t c = 0; c < nc; ++c)
        reverse[c] = nested[c] ? volume[c] > 0.0 : volume[c] < 0.0;
    }
    for (std::size_t i = 0; i < tris.size(); ++i)
      if (reverse[walk.component[i]]) std::swap(tris[i][1], tris[i][2]);

    std::size_t begin = 0;
    for (const auto& [face, list] : faces) {
      out[face].assign(tris.begin() + static_cast<std::ptrdiff_t>(begin),
                       tris.begin() + static_cast<std::ptrdiff_t>(begin + list.size()));
      begin += list.size();
    }
  }
  return result;
}

double surface_enclosed_volume(const std::vector<Point3>& vertices, const std::vector<Tri>& triangles) {
  if (triangles.empty()) return 0.0;
  const Walk walk = orientation_walk(triangles, /*breadth_first=*/false);
  const std::size_t nc = walk.n_components();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> raw(nc, 0.0);
  std::vector<Box> boxes(nc, Box{{inf, inf, inf}, {-inf, -inf, -inf}});
  std::vector<Point3> origin(nc);
  for (std::size_t c = 0; c < nc; ++c) origin[c] = volume_origin(walk, triangles, vertices, c);
  for (std::size_t i = 0; i < triangles.size(); ++i) {
    const Tri& t = triangles[i];
    const Point3& a = tw::at(vertices, t[0]);
    const Point3* b = &tw::at(vertices, t[1]);
    const Point3* c = &tw::at(vertices, t[2]);
    if (walk.flip[i]) std::swap(b, c);
    const std::size_t comp = walk.component[i];
    const Point3& o = origin[comp];
    raw[comp] += dot(sub(a, o), cross(sub(*b, o), sub(*c, o)));
    Box& bx = boxes[comp];
    for (const Point3* p : {&a, b, c})
      for (int k = 0; k < 3; ++k) {
        if ((*p)[k] < bx.lo[k]) bx.lo[k] = (*p)[k];
        if ((*p)[k] > bx.hi[k]) bx.hi[k] = (*p)[k];
      }
  }

  // Counting the boxes that strictly contain each box through a box tree:
  // a node whose union box does not strictly contain the query cannot hold
  // an item that does.
  auto strictly_contains = [](const Box& outer, const Box& inner) {
    for (int k = 0; k < 3; ++k)
      if (!(inner.lo[k] > outer.lo[k] && inner.hi[k] < outer.hi[k])) return false;
    return true;
  };
  const BoxTree tree(boxes);
  double total = 0.0;
  for (std::size_t c = 0; c < nc; ++c) {
    std::size_t count = 0;
    tree.visit([&](const Box& nb) { return strictly_contains(nb, boxes[c]); },
               [&](std::size_t o) {
                 if (o != c && strictly_contains(boxes[o], boxes[c])) ++count;
               });
    const double v = raw[c] / 6.0;
    total += (count % 2 == 1) ? -std::fabs(v) : std::fabs(v);
  }
  return std::fabs(total);
}

double tet_mesh_volume(const std::vector<Point3>& vertices, const std::vector<Tet>& tetrahedra) {
  double sum = -0.0;
  for (const Tet& t : tetrahedra) {
    const Point3& a = tw::at(vertices, t[0]);
    const Point3& b = tw::at(vertices, t[1]);
    const Point3& c = tw::at(vertices, t[2]);
    const Point3& d = tw::at(vertices, t[3]);
    sum += std::fabs(dot(sub(b, a), cross(sub(c, a), sub(d, a)))) / 6.0;
  }
  return sum;
}

}  // namespace tarnwick::utils
