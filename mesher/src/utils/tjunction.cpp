#include "utils/tjunction.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <utility>

#include "base/fail.hpp"
#include "base/hash.hpp"
#include "base/nan.hpp"
#include "base/pool.hpp"
#include "utils/dedup.hpp"
#include "utils/weld.hpp"

namespace tarnwick::utils {
namespace {

// How far off a line a point may lie and still count as on it: a share of
// the line's length, but never less than a distance (finalization's weld
// distance; none for the plain repairs).
struct Tolerance {
  double rel;
  double abs = 0.0;
  double at(double length) const {
    // A share that is NaN (or negative, from a plain repair's eps_rel) is
    // kept: nothing lies within it.
    const double t = length * rel;
    return abs > 0.0 && t < abs ? abs : t;
  }
};

using u32 = std::uint32_t;
using LTri = std::array<u32, 3>;
constexpr u32 kNone = std::numeric_limits<u32>::max();
constexpr int kMaxPasses = 5;
constexpr int kMaxOuterPasses = 12;

// The mesh a repair works on, over the vertices its triangles use only:
// local vertex ids are the ranks of the used global indices, so every
// ascending order of local ids (edge keys, candidates) is the ascending
// order of the global ones.
struct LocalMesh {
  std::vector<Point3> pts;
  std::vector<std::size_t> global;  // local id -> global vertex index
  std::vector<LTri> tris;
};

// A map from global vertex index to local id. Indices are below the vertex
// count, so the largest value marks a free slot.
inline std::uint64_t rank_hash(std::size_t g) { return (g * 0x9e3779b97f4a7c15ull) >> 20; }
struct GlobalRankTraits {
  using Slot = std::pair<std::size_t, u32>;
  static constexpr std::size_t kFree = std::numeric_limits<std::size_t>::max();
  static Slot empty() { return {kFree, 0}; }
  static bool is_empty(const Slot& s) { return s.first == kFree; }
  static std::uint64_t hash(const Slot& s) { return rank_hash(s.first); }
};
using GlobalRanks = OpenTable<GlobalRankTraits::Slot, GlobalRankTraits>;

LocalMesh localize(std::span<const Point3> vertices, std::span<const Tri> triangles) {
  LocalMesh m;
  const std::size_t nv = vertices.size();
  std::vector<std::size_t> used;
  std::size_t lo = std::numeric_limits<std::size_t>::max(), hi = 0;
  for (const Tri& t : triangles)
    for (std::size_t c : t) {
      checked_index(c, nv, "triangle index");
      lo = std::min(lo, c);
      hi = std::max(hi, c);
    }
  // The triangles of one solid or face usually name a narrow band of the
  // vertex list: then the used vertices and their ranks come from marking
  // the band, without sorting or hashing.
  if (!triangles.empty() && hi - lo < 4 * 3 * triangles.size()) {
    std::vector<u32> rank(hi - lo + 1, kNone);
    for (const Tri& t : triangles)
      for (std::size_t c : t) rank[c - lo] = 0;
    for (std::size_t i = 0; i < rank.size(); ++i)
      if (rank[i] != kNone) {
        rank[i] = static_cast<u32>(used.size());
        used.push_back(lo + i);
      }
    TW_CHECK(used.size() < kNone, "T-junction repair: too many vertices");
    m.pts.reserve(used.size());
    for (std::size_t g : used) m.pts.push_back(vertices[g]);
    m.tris.reserve(triangles.size());
    for (const Tri& t : triangles) m.tris.push_back(LTri{rank[t[0] - lo], rank[t[1] - lo], rank[t[2] - lo]});
    m.global = std::move(used);
    return m;
  }
  used.reserve(triangles.size() * 3);
  for (const Tri& t : triangles)
    for (std::size_t c : t) used.push_back(c);
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());
  TW_CHECK(used.size() < kNone, "T-junction repair: too many vertices");
  m.pts.reserve(used.size());
  for (std::size_t g : used) m.pts.push_back(vertices[g]);
  // Global index -> rank (every index looked up is in the table).
  GlobalRanks ranks(used.size());
  for (std::size_t r = 0; r < used.size(); ++r)
    ranks.insert_new(rank_hash(used[r]), {used[r], static_cast<u32>(r)});
  auto rank_of = [&ranks](std::size_t g) {
    const auto same = [g](const GlobalRankTraits::Slot& s) { return s.first == g; };
    return ranks[ranks.find(rank_hash(g), same)].second;
  };
  m.tris.reserve(triangles.size());
  for (const Tri& t : triangles) m.tris.push_back(LTri{rank_of(t[0]), rank_of(t[1]), rank_of(t[2])});
  m.global = std::move(used);
  return m;
}

std::vector<Tri> globalize(const LocalMesh& m, const std::vector<LTri>& tris) {
  std::vector<Tri> out;
  out.reserve(tris.size());
  for (const LTri& t : tris) out.push_back(Tri{m.global[t[0]], m.global[t[1]], m.global[t[2]]});
  return out;
}

// The point of candidate c qualifies for splitting edge (a, b).
inline bool splits_at(const Point3& A, const Point3& B, const Point3& C, double L2, double tolerance) {
  const double abx = B[0] - A[0], aby = B[1] - A[1], abz = B[2] - A[2];
  const double acx = C[0] - A[0], acy = C[1] - A[1], acz = C[2] - A[2];
  const double t = ((acx * abx + acy * aby) + acz * abz) / L2;
  if (!(t > 1e-6 && t < 0.999999)) return false;
  const double fx = C[0] - (A[0] + t * abx);
  const double fy = C[1] - (A[1] + t * aby);
  const double fz = C[2] - (A[2] + t * abz);
  const double dist = std::sqrt((fx * fx + fy * fy) + fz * fz);
  return dist <= tolerance;
}

// Whether a triangle is flat at the repair's tolerance: a repeated corner,
// a longest side shorter than the test's 1e-15, or the corner facing the
// longest side within the tolerance (at that side's length) of its line (the
// distance at which a vertex counts as lying on an edge). Splitting a flat
// triangle only makes more flat triangles, and their pieces, lying on one
// another, come out as repeats of each other. A NaN makes no triangle flat.
bool flat_at(const std::vector<Point3>& pts, const LTri& t, Tolerance tol) {
  if (t[0] == t[1] || t[1] == t[2] || t[0] == t[2]) return true;
  const Point3* c[3] = {&pts[t[0]], &pts[t[1]], &pts[t[2]]};
  double l2[3];
  for (int i = 0; i < 3; ++i) {
    const Point3& p = *c[i];
    const Point3& q = *c[(i + 1) % 3];
    const double dx = q[0] - p[0], dy = q[1] - p[1], dz = q[2] - p[2];
    l2[i] = (dx * dx + dy * dy) + dz * dz;
  }
  int k = 0;
  for (int i = 1; i < 3; ++i)
    if (l2[i] > l2[k]) k = i;
  if (l2[k] < 1e-30) return true;
  const Point3& A = *c[k];
  const Point3& B = *c[(k + 1) % 3];
  const Point3& C = *c[(k + 2) % 3];
  const double abx = B[0] - A[0], aby = B[1] - A[1], abz = B[2] - A[2];
  const double acx = C[0] - A[0], acy = C[1] - A[1], acz = C[2] - A[2];
  const double t_ = ((acx * abx + acy * aby) + acz * abz) / l2[k];
  const double fx = acx - t_ * abx, fy = acy - t_ * aby, fz = acz - t_ * abz;
  return std::sqrt((fx * fx + fy * fy) + fz * fz) <= tol.at(std::sqrt(l2[k]));
}

std::uint64_t key_of(u32 x, u32 y) {
  return x < y ? (std::uint64_t{x} << 32) | y : (std::uint64_t{y} << 32) | x;
}

// Working buffers of one repair, reused from pass to pass.
struct PassBuffers {
  std::vector<u32> side_lo, side_hi, count, order1, order2, edge_of, edge_lo, edge_hi, edge_uses, split;
  std::vector<u32> nbr_start, nbr;
  std::vector<std::uint64_t> edge_key;
};

// The triangles that the repairs of one call may add, shared by the solids
// that finalize_surface_buckets repairs in parallel. Lists only grow, so
// whether the additions of a call pass the limit does not depend on the
// order in which its repairs take their share.
class GrowthBudget {
 public:
  // For repairs of `input` triangles in all.
  explicit GrowthBudget(std::size_t input)
      : limit_(std::max(MAX_REPAIRED_TRIANGLES, nan::sat_mul(4, input))),
        allowed_(limit_ - std::min(input, limit_)) {}

  // Takes n more triangles, or throws SizeCapExceeded when the call's
  // triangles would then number more than the limit.
  void take(std::size_t n) {
    if (used_.fetch_add(n, std::memory_order_relaxed) + n > allowed_)
      throw SizeCapExceeded("T-junction repair would grow past the limit of " + std::to_string(limit_) +
                            " triangles");
  }

 private:
  std::size_t limit_, allowed_;
  std::atomic<std::size_t> used_{0};
};

// The edge map of one pass into b: side e = 3 * t + s of triangle t with
// its key (side_lo, side_hi), the distinct edges in ascending key order
// (edge_lo, edge_hi) with their use counts (edge_uses), and each side's
// edge (edge_of). Needs 3 * nt to fit in 32 bits; returns the number of
// edges.
std::size_t build_edge_map(const std::vector<LTri>& tris, std::size_t nv, PassBuffers& b) {
  const std::size_t nt = tris.size();
  const u32 ne = static_cast<u32>(3 * nt);
  // Side e = 3 * t + s of triangle t: s = 0 is (t0, t1), 1 is (t1, t2), 2 is
  // (t0, t2); its key (lo, hi).
  b.side_lo.resize(ne);
  b.side_hi.resize(ne);
  for (std::size_t i = 0; i < nt; ++i) {
    const LTri& t = tris[i];
    const u32 e = static_cast<u32>(3 * i);
    b.side_lo[e] = std::min(t[0], t[1]);
    b.side_hi[e] = std::max(t[0], t[1]);
    b.side_lo[e + 1] = std::min(t[1], t[2]);
    b.side_hi[e + 1] = std::max(t[1], t[2]);
    b.side_lo[e + 2] = std::min(t[0], t[2]);
    b.side_hi[e + 2] = std::max(t[0], t[2]);
  }

  // Sides sorted by edge key (lo, hi), ties in side order, by two stable
  // counting sorts: this is the ordered edge map with its ascending lists.
  b.count.assign(nv + 1, 0);
  for (u32 e = 0; e < ne; ++e) ++b.count[b.side_hi[e] + 1];
  for (std::size_t v = 0; v < nv; ++v) b.count[v + 1] += b.count[v];
  b.order1.resize(ne);
  for (u32 e = 0; e < ne; ++e) b.order1[b.count[b.side_hi[e]]++] = e;
  b.count.assign(nv + 1, 0);
  for (u32 e = 0; e < ne; ++e) ++b.count[b.side_lo[e] + 1];
  for (std::size_t v = 0; v < nv; ++v) b.count[v + 1] += b.count[v];
  b.order2.resize(ne);
  for (u32 e : b.order1) b.order2[b.count[b.side_lo[e]]++] = e;

  // Distinct edges in ascending key order, with their use counts.
  b.edge_of.resize(ne);
  b.edge_lo.clear();
  b.edge_hi.clear();
  b.edge_uses.clear();
  for (u32 e : b.order2) {
    const u32 lo = b.side_lo[e], hi = b.side_hi[e];
    if (b.edge_lo.empty() || b.edge_lo.back() != lo || b.edge_hi.back() != hi) {
      b.edge_lo.push_back(lo);
      b.edge_hi.push_back(hi);
      b.edge_uses.push_back(0);
    }
    ++b.edge_uses.back();
    b.edge_of[e] = static_cast<u32>(b.edge_lo.size() - 1);
  }
  const std::size_t n_edges = b.edge_lo.size();
  return n_edges;
}

// Every vertex's neighbours, ascending, into b.nbr (from b.nbr_start[v]),
// from the edges of build_edge_map.
void build_neighbours(std::size_t nv, std::size_t n_edges, PassBuffers& b) {
  // Vertex edge lists: walking the keys in ascending order and appending the
  // other endpoint to both ends' lists leaves every list ascending (keys
  // (x, v) with x < v come before keys (v, y) with y > v).
  b.nbr_start.assign(nv + 1, 0);
  for (std::size_t g = 0; g < n_edges; ++g) {
    ++b.nbr_start[b.edge_lo[g] + 1];
    ++b.nbr_start[b.edge_hi[g] + 1];
  }
  for (std::size_t v = 0; v < nv; ++v) b.nbr_start[v + 1] += b.nbr_start[v];
  b.nbr.resize(2 * n_edges);
  b.count.assign(b.nbr_start.begin(), b.nbr_start.end() - 1);
  for (std::size_t g = 0; g < n_edges; ++g) {
    b.nbr[b.count[b.edge_lo[g]]++] = b.edge_hi[g];
    b.nbr[b.count[b.edge_hi[g]]++] = b.edge_lo[g];
  }
}

// The split vertex of every edge not used exactly twice (b.split, kNone
// where there is none): the first neighbour of either end, ascending, that
// lies on the edge within the tolerance at its length. True when any edge splits.
bool find_split_vertices(const LocalMesh& m, std::size_t n_edges, Tolerance tol, PassBuffers& b) {
  b.split.assign(n_edges, kNone);
  bool any = false;
  for (std::size_t g = 0; g < n_edges; ++g) {
    if (b.edge_uses[g] == 2) continue;
    const u32 a = b.edge_lo[g], c_b = b.edge_hi[g];
    const Point3& A = m.pts[a];
    const Point3& B = m.pts[c_b];
    const double abx = B[0] - A[0], aby = B[1] - A[1], abz = B[2] - A[2];
    const double L2 = (abx * abx + aby * aby) + abz * abz;
    if (L2 < 1e-30) continue;
    const double tolerance = tol.at(std::sqrt(L2));
    // Candidates: the union of both ascending neighbour lists, ascending,
    // without a and b.
    const u32* p = b.nbr.data() + b.nbr_start[a];
    const u32* pe = b.nbr.data() + b.nbr_start[a + 1];
    const u32* q = b.nbr.data() + b.nbr_start[c_b];
    const u32* qe = b.nbr.data() + b.nbr_start[c_b + 1];
    u32 last = kNone;
    while (p != pe || q != qe) {
      u32 c;
      if (q == qe || (p != pe && *p <= *q))
        c = *p++;
      else
        c = *q++;
      if (c == last || c == a || c == c_b) continue;
      last = c;
      if (splits_at(A, B, m.pts[c], L2, tolerance)) {
        b.split[g] = c;
        any = true;
        break;
      }
    }
  }
  return any;
}

// The side every triangle is cut at (3: none) into `cut`, as below; returns
// the number of triangles after the cuts.
std::size_t decide_cuts(const LocalMesh& m, const std::vector<LTri>& tris, std::size_t n_edges,
                        Tolerance tol, PassBuffers& b, std::vector<std::uint8_t>& cut) {
  const std::size_t nt = tris.size();
  // The decision of every triangle: the slot of its first split side, or 3
  // when it stays whole. A repair must never leave the surface worse than
  // it found it, so a triangle also stays whole when it or one of its
  // pieces is flat (see flat_at), or when its pieces would bring an edge to
  // more than two triangles: counting the uses as the triangles before it
  // in this pass left them, a side of a piece that two triangles already
  // use is a repeat of a triangle there, or a fin (and a piece repeating
  // any triangle shares the new inner side with it). Each triangle decides
  // in list order, so the result depends on the triangles alone.
  b.edge_key.resize(n_edges);
  for (std::size_t g = 0; g < n_edges; ++g) b.edge_key[g] = key_of(b.edge_lo[g], b.edge_hi[g]);
  tw::HashMap<std::uint64_t, int> changed;  // uses added (or taken) by this pass's cuts
  auto uses = [&](u32 x, u32 y) {
    const std::uint64_t k = key_of(x, y);
    int n = 0;
    const auto it = std::lower_bound(b.edge_key.begin(), b.edge_key.end(), k);
    if (it != b.edge_key.end() && *it == k) n = static_cast<int>(b.edge_uses[it - b.edge_key.begin()]);
    const auto d = changed.find(k);
    return d == changed.end() ? n : n + d->second;
  };
  cut.assign(nt, 3);
  std::size_t next_count = nt;
  for (std::size_t i = 0; i < nt; ++i) {
    const LTri& t = tris[i];
    for (std::uint8_t s = 0; s < 3; ++s) {
      const u32 c = b.split[b.edge_of[3 * i + s]];
      if (c == kNone) continue;
      if (c != t[0] && c != t[1] && c != t[2] && !flat_at(m.pts, t, tol)) {
        // The split side (p, q) and the corner d facing it.
        const u32 p = s == 2 ? t[0] : t[s], q = s == 2 ? t[2] : t[s + 1], d = t[(s + 2) % 3];
        if (uses(p, c) + 1 <= 2 && uses(c, q) + 1 <= 2 && uses(c, d) + 2 <= 2 &&
            !flat_at(m.pts, LTri{p, c, d}, tol) && !flat_at(m.pts, LTri{c, q, d}, tol)) {
          ++changed[key_of(p, c)];
          ++changed[key_of(c, q)];
          changed[key_of(c, d)] += 2;
          --changed[key_of(p, q)];
          cut[i] = s;
          ++next_count;
        }
      }
      break;
    }
  }
  return next_count;
}

// The triangles and parents after the cuts: a triangle cut at its side s
// becomes two at that side's split vertex, in its place in the list, both
// with its parent.
void cut_triangles(std::vector<LTri>& tris, std::vector<std::size_t>& parents,
                   const std::vector<std::uint8_t>& cut, const PassBuffers& b) {
  const std::size_t nt = tris.size();
  std::vector<LTri> out;
  std::vector<std::size_t> out_parents;
  out.reserve(2 * nt);
  out_parents.reserve(2 * nt);
  for (std::size_t i = 0; i < nt; ++i) {
    const LTri t = tris[i];
    const int s = cut[i];
    if (s == 3) {
      out.push_back(t);
      out_parents.push_back(parents[i]);
      continue;
    }
    const u32 c = b.split[b.edge_of[3 * i + s]];
    if (s == 0) {
      out.push_back({t[0], c, t[2]});
      out.push_back({c, t[1], t[2]});
    } else if (s == 1) {
      out.push_back({t[1], c, t[0]});
      out.push_back({c, t[2], t[0]});
    } else {
      out.push_back({t[2], c, t[1]});
      out.push_back({c, t[0], t[1]});
    }
    out_parents.push_back(parents[i]);
    out_parents.push_back(parents[i]);
  }
  tris = std::move(out);
  parents = std::move(out_parents);
}

// One pass over the current triangles: finds the split vertex of every edge
// not used exactly twice and rebuilds the triangle and parent lists. Returns
// false (and leaves the lists alone) when no edge splits. A rebuild takes
// the triangles it adds from the budget first.
bool split_pass(const LocalMesh& m, std::vector<LTri>& tris, std::vector<std::size_t>& parents, Tolerance tol,
                GrowthBudget& budget, PassBuffers& b) {
  const std::size_t nv = m.pts.size();
  const std::size_t nt = tris.size();
  // Sides (3 per triangle) and neighbour entries (2 per edge, at most 6 per
  // triangle) are counted in 32 bits.
  TW_CHECK(nt <= (std::size_t{kNone} - 1) / 6, "T-junction repair: too many triangles");
  const std::size_t n_edges = build_edge_map(tris, nv, b);
  // A closed surface, as a repair usually leaves it, has no edge to examine:
  // then the neighbour lists are not needed either.
  if (std::all_of(b.edge_uses.begin(), b.edge_uses.end(), [](u32 uses) { return uses == 2; }))
    return false;
  build_neighbours(nv, n_edges, b);
  if (!find_split_vertices(m, n_edges, tol, b)) return false;
  std::vector<std::uint8_t> cut;
  const std::size_t next_count = decide_cuts(m, tris, n_edges, tol, b, cut);
  // Nothing to split after all: the triangles are final.
  if (next_count == nt) return false;
  budget.take(next_count - nt);
  cut_triangles(tris, parents, cut, b);
  return true;
}

// Up to kMaxPasses splitting passes; parents start as the identity. Returns
// true when a pass found nothing to split (the triangles are then final:
// another pass over them would find nothing again), false when the passes
// ran out.
bool tracked_local(const LocalMesh& m, std::vector<LTri>& tris, std::vector<std::size_t>& parents,
                   Tolerance tol, GrowthBudget& budget, PassBuffers& b) {
  parents.resize(tris.size());
  std::iota(parents.begin(), parents.end(), std::size_t{0});
  if (tris.empty()) return true;
  for (int pass = 0; pass < kMaxPasses; ++pass)
    if (!split_pass(m, tris, parents, tol, budget, b)) return true;
  return false;
}

// The outer loop: repeat the tracked repair until a call leaves the count
// unchanged (then no triangle was split in it), composing the parents.
void fixpoint_local(const LocalMesh& m, std::vector<LTri>& tris, std::vector<std::size_t>& parents,
                    Tolerance tol, GrowthBudget& budget) {
  PassBuffers b;
  parents.resize(tris.size());
  std::iota(parents.begin(), parents.end(), std::size_t{0});
  std::vector<LTri> next;
  std::vector<std::size_t> p;
  for (int outer = 0; outer < kMaxOuterPasses; ++outer) {
    next = tris;
    const bool settled = tracked_local(m, next, p, tol, budget, b);
    if (next.size() == tris.size()) return;
    for (std::size_t& q : p) q = parents[q];
    parents.swap(p);
    tris.swap(next);
    // The next call would start with the pass that just found nothing to
    // split, on the same triangles, and leave the count unchanged.
    if (settled) return;
  }
}

}  // namespace

TrackedTriangles repair_t_junctions_tracked(std::span<const Point3> vertices, std::span<const Tri> triangles,
                                            double eps_rel) {
  LocalMesh m = localize(vertices, triangles);
  std::vector<LTri> tris = std::move(m.tris);
  TrackedTriangles out;
  PassBuffers b;
  GrowthBudget budget(tris.size());
  tracked_local(m, tris, out.parents, Tolerance{eps_rel}, budget, b);
  out.triangles = globalize(m, tris);
  return out;
}

std::vector<Tri> repair_t_junctions(std::span<const Point3> vertices, std::span<const Tri> triangles,
                                    double eps_rel) {
  return repair_t_junctions_tracked(vertices, triangles, eps_rel).triangles;
}

TrackedTriangles repair_t_junctions_to_fixpoint(std::span<const Point3> vertices, std::span<const Tri> triangles,
                                                double eps_rel) {
  LocalMesh m = localize(vertices, triangles);
  std::vector<LTri> tris = std::move(m.tris);
  TrackedTriangles out;
  GrowthBudget budget(tris.size());
  fixpoint_local(m, tris, out.parents, Tolerance{eps_rel}, budget);
  out.triangles = globalize(m, tris);
  return out;
}

FinalizedSurfaces finalize_surface_buckets(std::span<const Point3> vertices,
                                           std::span<const std::vector<Tri>> buckets,
                                           std::span<const std::vector<std::size_t>> solids,
                                           std::optional<double> merge_tol) {
  // The default tolerance, when it is needed, takes a pass over every
  // vertex: it is found once, for the weld and for the repair.
  const double t = merge_tol ? nan::max_pass(*merge_tol, 0.0) : default_weld_tolerance(vertices);
  WeldResult w = merge_vertices_with_remap(vertices, merge_tol ? merge_tol : std::optional<double>(t));
  // Buckets are remapped independently, so in parallel; a failing bucket is
  // reported as the serial walk would report it (the pool reports the
  // failure of the lowest index): the first one in order. A face whose
  // triangle lifts onto the mirror image of another of its own (both sides
  // of a seam fanning out to a pole) loses both before repeats are dropped.
  const std::vector<std::vector<Tri>> remapped = pool::parallel_map(buckets.size(), [&](std::size_t k) {
    std::vector<Tri> tris = remap_tris(buckets[k], w.remap, false, false);
    drop_folded_pairs(tris);
    dedup_unordered_triangles(tris);
    return tris;
  });
  // A vertex of the neighbouring face lies within the weld distance of the
  // edge it belongs on, whatever the edge's length: the test takes that
  // distance, or 1e-6 of the edge's length where that is more. (Taken as a
  // share of the length, the distance grew with the unit: a part a million
  // units across called triangles of one part in a hundred flat and left
  // their T-junctions open.)
  const Tolerance tol{1e-6, t};
  const std::span<const Point3> welded = w.vertices;
  // A bucket index past the end is refused here, the first in solid order,
  // before any solid is repaired. The solids share one budget: together they
  // hold this many triangles before repair.
  std::size_t concatenated = 0;
  for (const std::vector<std::size_t>& slots : solids)
    for (std::size_t bucket : slots) {
      const std::size_t k = checked_index(bucket, remapped.size(), "bucket index");
      concatenated = nan::sat_add(concatenated, remapped[k].size());
    }
  GrowthBudget budget(concatenated);

  FinalizedSurfaces out;
  out.solids = pool::parallel_map(solids.size(), [&](std::size_t s) {
    const std::vector<std::size_t>& slots = solids[s];
    std::size_t total = 0;
    for (std::size_t bucket : slots) total += remapped[bucket].size();  // checked above
    std::vector<std::vector<Tri>> result(slots.size());
    if (total <= 3) {
      for (std::size_t k = 0; k < slots.size(); ++k) result[k] = remapped[slots[k]];
      return result;
    }
    std::vector<Tri> concat;
    std::vector<std::size_t> slot_of;
    concat.reserve(total);
    slot_of.reserve(total);
    for (std::size_t k = 0; k < slots.size(); ++k) {
      const std::vector<Tri>& bt = remapped[slots[k]];
      concat.insert(concat.end(), bt.begin(), bt.end());
      slot_of.insert(slot_of.end(), bt.size(), k);
    }
    LocalMesh m = localize(welded, concat);
    std::vector<LTri> tris = std::move(m.tris);
    std::vector<std::size_t> parents;
    fixpoint_local(m, tris, parents, tol, budget);
    // Each slot's list is sized before it is filled: the solids allocate
    // side by side on every worker, and growing lists would reallocate them
    // again and again.
    std::vector<std::size_t> slot_size(slots.size(), 0);
    for (std::size_t p : parents) ++slot_size[slot_of[p]];
    for (std::size_t k = 0; k < slots.size(); ++k) result[k].reserve(slot_size[k]);
    for (std::size_t j = 0; j < tris.size(); ++j) {
      const LTri& l = tris[j];
      result[slot_of[parents[j]]].push_back(Tri{m.global[l[0]], m.global[l[1]], m.global[l[2]]});
    }
    return result;
  });
  out.vertices = std::move(w.vertices);
  return out;
}

}  // namespace tarnwick::utils
