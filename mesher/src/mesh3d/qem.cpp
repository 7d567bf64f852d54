#include "mesh3d/qem.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/fail.hpp"
#include "base/sort.hpp"
#include "base/nan.hpp"
#include "base/vec3.hpp"
#include "mesh3d/eigen3.hpp"

namespace tarnwick::mesh3d {

using vec3::distance;
using vec3::dot;
using vec3::normal;

namespace {

constexpr std::size_t kMaxPasses = 50;
constexpr std::size_t kMinTriangles = 201;  // below this a mesh is left alone
// The most a collapse may turn a surviving triangle: 60 degrees.
constexpr double kCosMaxTurn = 0.5;
// Twice a triangle's area over the square on its longest side below which it
// counts as flat (about 0.87 for an equilateral triangle).
constexpr double kFlatArea = 1e-6;
constexpr std::size_t kSampleTarget = 500;  // the stride keeps the sample under 1,000 triangles

// Upper triangle of a symmetric 4x4 matrix in row order:
// xx, xy, xz, xw, yy, yz, yw, zz, zw, ww.
using Quadric = std::array<double, 10>;

// Stable merge sort under `<`, which calls a NaN equal to everything. Not a
// strict weak order, so no library sort may be given it; a merge only ever
// picks the smaller head and stays within bounds whatever the comparison says.
void stable_sort_nan_equal(std::vector<double>& v) {
  const std::size_t n = v.size();
  std::vector<double> buf(n);
  for (std::size_t width = 1; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
      std::size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) buf[k++] = v[j] < v[i] ? v[j++] : v[i++];
      while (i < mid) buf[k++] = v[i++];
      while (j < hi) buf[k++] = v[j++];
    }
    v.swap(buf);
  }
}

// Median of the side lengths of every stride-th triangle (the element at
// index count / 2 once sorted).
double sampled_median(const std::vector<Point3>& pts, const std::vector<Tri>& tris) {
  const std::size_t n = tris.size();
  const std::size_t stride = std::max<std::size_t>(1, n / kSampleTarget);
  std::vector<double> lengths;
  lengths.reserve(3 * (n / stride + 1));
  bool any_nan = false;
  for (std::size_t t = 0; t < n; t += stride) {
    const Point3& p0 = tw::at(pts, tris[t][0]);
    const Point3& p1 = tw::at(pts, tris[t][1]);
    const Point3& p2 = tw::at(pts, tris[t][2]);
    for (double len : {distance(p0, p1), distance(p1, p2), distance(p0, p2)}) {
      any_nan |= std::isnan(len);
      lengths.push_back(len);
    }
  }
  const std::size_t mid = lengths.size() / 2;
  if (any_nan) {
    stable_sort_nan_equal(lengths);
  } else {
    // Without NaN every sort puts the same value at the middle.
    std::nth_element(lengths.begin(), lengths.begin() + static_cast<std::ptrdiff_t>(mid), lengths.end());
  }
  return lengths[mid];
}

// One plane per triangle of nonzero area, added unweighted to each corner.
void vertex_quadrics(const std::vector<Point3>& pts, const std::vector<Tri>& tris, std::vector<Quadric>& q) {
  q.assign(pts.size(), Quadric{});
  for (const Tri& c : tris) {
    const Point3& p0 = pts[c[0]];
    const Point3 nrm = normal(p0, pts[c[1]], pts[c[2]]);
    const double len = std::sqrt(dot(nrm, nrm));
    if (len < 1e-30) continue;  // a NaN length is kept: it poisons the corners' quadrics
    const double nx = nrm[0] / len, ny = nrm[1] / len, nz = nrm[2] / len;
    const double d = -(nx * p0[0] + ny * p0[1] + nz * p0[2]);
    const Quadric plane = {nx * nx, nx * ny, nx * nz, nx * d, ny * ny, ny * nz, ny * d, nz * nz, nz * d, d * d};
    for (std::size_t corner : c)
      for (std::size_t k = 0; k < 10; ++k) q[corner][k] += plane[k];
  }
}

double det3(double m00, double m01, double m02, double m10, double m11, double m12, double m20, double m21,
            double m22) {
  return m00 * (m11 * m22 - m12 * m21) - m01 * (m10 * m22 - m12 * m20) + m02 * (m10 * m21 - m11 * m20);
}

struct Placement {
  Point3 target;
  double cost;
};

// An eigenvalue of the summed quadric's 3x3 part below this fraction of the
// largest one counts as zero. The part is a sum of n n^T over unit normals:
// on a flat patch, along a crease or on a cylinder one or two eigenvalues are
// zero but for rounding (about 1e-16 of the largest), and solving the full
// system there moves the point along the unresolved direction by rounding
// noise over rounding noise, far off the edge while its error stays near
// zero. Curvature keeps the eigenvalues of a meshed surface far above the
// fraction (a condition number near 1e4 on a finely meshed ellipsoid).
constexpr double kRankTolerance = 1e-8;

// The point minimizing the summed quadric of an edge's two ends and the error
// there. Where the 3x3 system is well conditioned it is solved outright.
// Otherwise the point is the minimizer nearest the edge midpoint, found with
// the eigenvalues below kRankTolerance of the largest left out (a
// pseudo-inverse about the midpoint): the midpoint itself when the quadric
// holds no plane, a point on the crease line when an edge runs from a crease
// onto a flat side, so that collapses neither cut creases nor slide along them.
Placement place(const Quadric& qa, const Quadric& qb, const Point3& pa, const Point3& pb) {
  Quadric q;
  for (std::size_t k = 0; k < 10; ++k) q[k] = qa[k] + qb[k];
  const double r0 = -q[3], r1 = -q[6], r2 = -q[8];
  const double det = det3(q[0], q[1], q[2], q[1], q[4], q[5], q[2], q[5], q[7]);
  // The diagonal is a sum of squares, so the trace bounds the largest
  // eigenvalue; det >= tol * trace^3 then bounds the smallest from below by
  // tol times the largest, and the eigenvalues need not be found.
  const double trace = q[0] + q[4] + q[7];
  const bool finite = std::isfinite(det) && std::isfinite(trace);
  Point3 x;
  if (!finite || (std::fabs(det) >= 1e-20 && det >= kRankTolerance * trace * trace * trace)) {
    // Cramer's rule; a NaN determinant lands here too and spreads to the point.
    const double inv = 1.0 / det;
    x = {det3(r0, q[1], q[2], r1, q[4], q[5], r2, q[5], q[7]) * inv,
         det3(q[0], r0, q[2], q[1], r1, q[5], q[2], r2, q[7]) * inv,
         det3(q[0], q[1], r0, q[1], q[4], r1, q[2], q[5], r2) * inv};
  } else {
    const Eigen3 e = symmetric_eigen({{{q[0], q[1], q[2]}, {q[1], q[4], q[5]}, {q[2], q[5], q[7]}}});
    const double cut = kRankTolerance * std::max(std::max(e.values[0], e.values[1]), e.values[2]);
    // The residual of the system at the midpoint, then a step along each
    // eigenvector whose eigenvalue is kept (never one of zero or less).
    x = {(pa[0] + pb[0]) * 0.5, (pa[1] + pb[1]) * 0.5, (pa[2] + pb[2]) * 0.5};
    const double g0 = r0 - (q[0] * x[0] + q[1] * x[1] + q[2] * x[2]);
    const double g1 = r1 - (q[1] * x[0] + q[4] * x[1] + q[5] * x[2]);
    const double g2 = r2 - (q[2] * x[0] + q[5] * x[1] + q[7] * x[2]);
    for (std::size_t k = 0; k < 3; ++k) {
      const double w = e.values[k];
      const Point3& d = e.vectors[k];
      if (!(w > 0.0 && w >= cut)) continue;
      const double step = (d[0] * g0 + d[1] * g1 + d[2] * g2) / w;
      for (std::size_t i = 0; i < 3; ++i) x[i] += step * d[i];
    }
  }
  const double cost = q[0] * x[0] * x[0] + 2 * q[1] * x[0] * x[1] + 2 * q[2] * x[0] * x[2] + 2 * q[3] * x[0] +
                      q[4] * x[1] * x[1] + 2 * q[5] * x[1] * x[2] + 2 * q[6] * x[1] + q[7] * x[2] * x[2] +
                      2 * q[8] * x[2] + q[9];
  // Rounding can leave a small negative error; a NaN error ranks as none.
  return {x, cost > 0.0 ? cost : 0.0};
}

// Asks for the cache line holding *p without waiting for it.
inline void prefetch(const void* p) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

bool has_corner(const Tri& t, std::size_t v) { return t[0] == v || t[1] == v || t[2] == v; }

// Whether a triangle (n its normal, as long as twice its area) is flat, by
// kFlatArea. A NaN says no.
bool flat(const Point3& p0, const Point3& p1, const Point3& p2, const Point3& n) {
  const double d01 = vec3::dist2(p0, p1), d12 = vec3::dist2(p1, p2), d20 = vec3::dist2(p2, p0);
  const double longest = std::max(std::max(d01, d12), d20);
  return std::sqrt(dot(n, n)) < kFlatArea * longest;
}

struct LinkScratch {
  std::vector<std::size_t> near_a, near_b, across;
};

// Whether merging b into a keeps a closed manifold surface one: every vertex
// joined to both a and b must be the third corner of a triangle on the edge
// itself (otherwise two sides a-u would be laid on top of each other, and a
// vertex of valence three between them would be left on two coincident
// triangles), and a must keep at least three triangles (which refuses the
// collapse of a closed tetrahedron into two coincident triangles). `around`
// holds the live triangles at a (the first `from_a`) and then those at b
// without a, with their current corners.
bool link_holds(const std::vector<Tri>& tris, const std::vector<std::size_t>& around, std::size_t from_a,
                std::size_t a, std::size_t b, LinkScratch& s) {
  if (a == b) return true;  // a side with a repeated corner: nothing is merged
  s.near_a.clear();
  s.near_b.clear();
  s.across.clear();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < around.size(); ++i) {
    const Tri& c = tris[around[i]];
    const bool edge = i < from_a && has_corner(c, b);
    kept += edge ? 0 : 1;
    std::vector<std::size_t>& out = edge ? s.across : i < from_a ? s.near_a : s.near_b;
    for (std::size_t u : c)
      if (u != a && u != b) out.push_back(u);
  }
  if (kept < 3) return false;
  auto has = [](const std::vector<std::size_t>& v, std::size_t u) { return std::find(v.begin(), v.end(), u) != v.end(); };
  for (std::size_t u : s.near_b)
    if (has(s.near_a, u) && !has(s.across, u)) return false;
  return true;
}

// A candidate collapse in the ranking: the bits of its cost (never negative,
// never NaN, so they order as the costs do, and equal costs have equal bits)
// and its edge key (a, b): b merges into a. Index is the narrowest type that
// holds every vertex number, so that sorting the ranking moves few bytes.
template <class Index>
struct RankedEdge {
  std::uint64_t cost_bits;
  Index a, b;
};

// The links of the current triangles that a pass reads, rebuilt each pass
// into the same storage. The triangles at vertex v (each once, ascending)
// are tris_at(v); the edges (v, w) with w >= v are the w in
// far[edge_start[v] .. edge_start[v + 1]) (ascending), so going through v
// ascending gives every edge key once, in ascending order.
struct SurfaceLinks {
  std::vector<std::size_t> vert_start, vert_tris, edge_start, far, fill, pending;
  std::vector<char> open;  // an end of an edge that is the side of one triangle only

  std::span<const std::size_t> tris_at(std::size_t v) const {
    return {vert_tris.data() + vert_start[v], vert_start[v + 1] - vert_start[v]};
  }

  // Every corner must be below nv.
  void rebuild(std::size_t nv, const std::vector<Tri>& tris) {
    const std::size_t m = tris.size();
    auto corners = [](const Tri& c, auto&& f) {
      f(c[0]);
      if (c[1] != c[0]) f(c[1]);
      if (c[2] != c[0] && c[2] != c[1]) f(c[2]);
    };
    vert_start.assign(nv + 1, 0);
    for (const Tri& c : tris) corners(c, [&](std::size_t v) { ++vert_start[v + 1]; });
    for (std::size_t v = 0; v < nv; ++v) vert_start[v + 1] += vert_start[v];
    vert_tris.resize(vert_start[nv]);
    fill.assign(vert_start.begin(), vert_start.end() - 1);
    for (std::size_t t = 0; t < m; ++t) corners(tris[t], [&](std::size_t v) { vert_tris[fill[v]++] = t; });

    // The sides whose smaller end is v are all on triangles at v; a side is
    // counted once per triangle that has it, so (a, a, b) has (a, b) twice.
    edge_start.assign(nv + 1, 0);
    far.clear();
    far.reserve(3 * m);  // at most one edge per side; pages never written cost nothing
    open.assign(nv, 0);
    for (std::size_t v = 0; v < nv; ++v) {
      pending.clear();
      for (std::size_t t : tris_at(v)) {
        const Tri& c = tris[t];
        for (std::size_t k = 0; k < 3; ++k) {
          const std::size_t x = c[k], y = c[k == 2 ? 0 : k + 1];
          if (std::min(x, y) == v) pending.push_back(std::max(x, y));
        }
      }
      std::sort(pending.begin(), pending.end());
      for (std::size_t i = 0; i < pending.size();) {
        std::size_t j = i + 1;
        while (j < pending.size() && pending[j] == pending[i]) ++j;
        far.push_back(pending[i]);
        if (j - i == 1) open[v] = open[pending[i]] = 1;
        i = j;
      }
      edge_start[v + 1] = far.size();
    }
  }
};

// Storage that one pass leaves behind for the next to reuse.
struct PassScratch {
  SurfaceLinks links;
  std::vector<Quadric> quadric;
  std::vector<RankedEdge<std::uint32_t>> queue32, queue32_buf;
  std::vector<RankedEdge<std::size_t>> queue64, queue64_buf;
  std::vector<char> touched, removed, used;
  std::vector<std::size_t> around, renumber;
  LinkScratch link;
  std::vector<Tri> kept;
  std::vector<Point3> compact;
};

// One pass: gathers and ranks the candidates, collapses up to the budget and
// compacts. Returns false when the call is over (nothing collapsed, or
// nothing left to compact).
bool run_pass(std::vector<Point3>& pts, std::vector<Tri>& tris, std::size_t num_boundary, PassScratch& s) {
  const std::size_t nv = pts.size(), n = tris.size();
  // Every corner is checked once here, so the loops below index freely.
  for (const Tri& c : tris)
    for (std::size_t v : c) tw::checked_index(v, nv, "triangle corner");
  SurfaceLinks& adj = s.links;
  adj.rebuild(nv, tris);
  std::vector<char>& locked = adj.open;
  for (std::size_t v = 0; v < std::min(num_boundary, nv); ++v) locked[v] = 1;

  const std::vector<Quadric>& quadric = s.quadric;
  vertex_quadrics(pts, tris, s.quadric);

  const std::size_t budget = std::max<std::size_t>(n / 3, 100);
  std::vector<char>& touched = s.touched;
  std::vector<char>& removed = s.removed;
  touched.assign(nv, 0);
  removed.assign(n, 0);
  // Least cost first; equal costs by ascending (a, b): the keys come in
  // ascending and the sort is stable.
  auto collapse_in_order = [&]<class Index>(std::vector<RankedEdge<Index>>& queue,
                                            std::vector<RankedEdge<Index>>& queue_buf) -> std::size_t {
    queue.clear();
    queue.reserve(adj.far.size());
    for (std::size_t a = 0; a < nv; ++a) {
      if (locked[a]) continue;
      for (std::size_t e = adj.edge_start[a]; e < adj.edge_start[a + 1]; ++e) {
        const std::size_t b = adj.far[e];
        if (locked[b]) continue;
        queue.push_back({std::bit_cast<std::uint64_t>(place(quadric[a], quadric[b], pts[a], pts[b]).cost),
                         static_cast<Index>(a), static_cast<Index>(b)});
      }
    }
    // Stable: candidates of equal cost keep the order they came in.
    tw::radix_sort_stable(queue, queue_buf, [](const auto& r) { return r.cost_bits; });

    std::vector<std::size_t>& around = s.around;  // the live triangles at a or b
    std::size_t accepted = 0;
    constexpr std::size_t kLookAhead = 16;
    for (std::size_t i = 0; i < queue.size(); ++i) {
      const RankedEdge<Index>& cand = queue[i];
      if (accepted >= budget) break;
      const std::size_t a = cand.a, b = cand.b;
      // Candidates a little further down whose ends are still free will
      // probably be tried; their quadrics and triangle lists lie anywhere in
      // memory, so ask for them now. Only a hint: it changes no result.
      if (i + kLookAhead < queue.size()) {
        const RankedEdge<Index>& later = queue[i + kLookAhead];
        if (!touched[later.a] && !touched[later.b]) {
          prefetch(&quadric[later.a]);
          prefetch(&quadric[later.b]);
          prefetch(&adj.vert_start[later.a]);
          prefetch(&adj.vert_start[later.b]);
        }
      }
      if (touched[a] || touched[b]) continue;
      const Point3 x = place(quadric[a], quadric[b], pts[a], pts[b]).target;

      // Neither end has been touched this pass, so the triangles that have a
      // (or b) as a corner now are exactly those listed for it at the start.
      around.clear();
      for (std::size_t t : adj.tris_at(a))
        if (!removed[t]) around.push_back(t);
      const std::size_t from_a = around.size();
      if (b != a)
        for (std::size_t t : adj.tris_at(b))
          if (!removed[t] && !has_corner(tris[t], a)) around.push_back(t);

      auto on_edge = [&](std::size_t t) { return has_corner(tris[t], a) && has_corner(tris[t], b); };
      if (!link_holds(tris, around, from_a, a, b, s.link)) continue;
      bool ok = true;
      for (std::size_t t : around) {
        if (on_edge(t)) continue;
        Tri r = tris[t];
        for (std::size_t& v : r)
          if (v == b) v = a;
        if (r[0] == r[1] || r[1] == r[2] || r[0] == r[2]) {
          ok = false;
          break;
        }
        const Point3 before = normal(pts[r[0]], pts[r[1]], pts[r[2]]);
        const Point3& p0 = r[0] == a ? x : pts[r[0]];
        const Point3& p1 = r[1] == a ? x : pts[r[1]];
        const Point3& p2 = r[2] == a ? x : pts[r[2]];
        const Point3 after = normal(p0, p1, p2);
        if (dot(before, after) <= 0.0) {  // a NaN product does not refuse
          ok = false;
          break;
        }
        // The comparison above measures a triangle of b with a's position in
        // b's place, which can already face the other way when b's ring
        // reaches past a: both shapes then agree and the fold goes through.
        // So the triangle as it stands is compared too, and it may turn by
        // at most 60 degrees: a vertex sliding along a crease (where its
        // quadric costs nothing) otherwise pulls its triangles across the
        // solid, from one face of a box to the opposite one.
        const Tri& c = tris[t];
        const Point3 now = normal(pts[c[0]], pts[c[1]], pts[c[2]]);
        const double turn = dot(now, after);
        // The two lengths apart: their squares' product overflows on large coordinates.
        const double lengths = std::sqrt(dot(now, now)) * std::sqrt(dot(after, after));
        if (turn <= 0.0 || turn < kCosMaxTurn * lengths) {
          ok = false;  // NaN products refuse nothing, as above
          break;
        }
        // Nor may it leave the triangle flat. Where three faces meet, the
        // least-error point of several edges is the same corner, so a
        // collapse can land on a neighbouring vertex (or on the line through
        // two corners): the triangle keeps no area, and the tests above read
        // a normal that is only rounding.
        if (flat(p0, p1, p2, after) && !flat(pts[c[0]], pts[c[1]], pts[c[2]], now)) {
          ok = false;
          break;
        }
      }
      if (!ok) continue;

      pts[a] = x;
      for (std::size_t t : around) {
        if (on_edge(t)) {
          removed[t] = 1;
          continue;
        }
        for (std::size_t& v : tris[t])
          if (v == b) v = a;
      }
      touched[a] = touched[b] = 1;
      ++accepted;
    }
    return accepted;
  };
  const std::size_t accepted = nv <= UINT32_MAX ? collapse_in_order(s.queue32, s.queue32_buf)
                                                : collapse_in_order(s.queue64, s.queue64_buf);
  if (accepted == 0) return false;

  std::vector<Tri>& kept = s.kept;
  kept.clear();
  kept.reserve(n);
  for (std::size_t t = 0; t < n; ++t) {
    const Tri& c = tris[t];
    if (!removed[t] && c[0] != c[1] && c[1] != c[2] && c[0] != c[2]) kept.push_back(c);
  }
  tris.swap(kept);
  if (tris.empty()) return false;

  // Used vertices keep their order; the others disappear.
  std::vector<std::size_t>& renumber = s.renumber;
  std::vector<char>& used = s.used;
  renumber.assign(nv, 0);
  used.assign(nv, 0);
  for (const Tri& c : tris)
    for (std::size_t v : c) used[v] = 1;
  // Locked vertices stay, used or not, so that their indices hold for the
  // caller whatever the collapses did around them.
  std::fill(used.begin(), used.begin() + static_cast<std::ptrdiff_t>(std::min(num_boundary, nv)), 1);
  std::vector<Point3>& compact = s.compact;
  compact.clear();
  compact.reserve(nv);
  for (std::size_t v = 0; v < nv; ++v)
    if (used[v]) {
      renumber[v] = compact.size();
      compact.push_back(pts[v]);
    }
  for (Tri& c : tris)
    for (std::size_t& v : c) v = renumber[v];
  pts.swap(compact);
  return true;
}

}  // namespace

void decimate_qem(std::vector<Point3>& vertices, std::vector<Tri>& triangles, double target_h,
                  std::size_t num_boundary) {
  const double half = 0.5 * target_h;
  PassScratch scratch;
  for (std::size_t pass = 1; pass <= kMaxPasses; ++pass) {
    if (triangles.size() < 4) return;
    // A NaN median (or target) does not stop here.
    if (sampled_median(vertices, triangles) >= half) return;
    if (triangles.size() < kMinTriangles) return;
    if (!run_pass(vertices, triangles, num_boundary, scratch)) return;
  }
}

}  // namespace tarnwick::mesh3d
