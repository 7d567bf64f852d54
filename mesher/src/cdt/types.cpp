#include "cdt/types.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>

#include "base/fail.hpp"
#include "base/nan.hpp"
#include "cdt/sides.hpp"

namespace tarnwick::cdt::types {

tw::HashMap<std::size_t, std::uint8_t> CDTOutput::seam_sides(const size_field::SizeField& field) const {
  const double tol_u = (field.u_max - field.u_min) * 1e-6;
  const double tol_v = (field.v_max - field.v_min) * 1e-6;
  tw::HashMap<std::size_t, std::uint8_t> seam;
  // Merged input points (repeated positions, refused points) can leave fewer
  // vertices than input points; only the vertices that exist are looked at.
  const std::size_t n = std::min(num_boundary, vertices.size());
  for (std::size_t i = 0; i < n; ++i) {
    const double u = vertices[i][0], v = vertices[i][1];
    const std::uint8_t sides = static_cast<std::uint8_t>(
        (std::fabs(u - field.u_min) < tol_u ? 1 : 0) | (std::fabs(u - field.u_max) < tol_u ? 2 : 0) |
        (std::fabs(v - field.v_min) < tol_v ? 4 : 0) | (std::fabs(v - field.v_max) < tol_v ? 8 : 0));
    if (sides != 0) seam.emplace(i, sides);
  }
  return seam;
}

tw::HashSet<std::size_t> CDTOutput::seam_vertices(const size_field::SizeField& field) const {
  tw::HashSet<std::size_t> seam;
  for (const auto& [i, sides] : seam_sides(field)) seam.insert(i);
  return seam;
}

namespace {

// Keeps the first triangle of each sorted index triple, with its own corner
// order, in order (the result of utils::dedup_unordered_triangles), by
// bucketing the triangles on their smallest index instead of hashing.
// Every index must be below `nv`.
void dedup_keep_first(std::vector<Triangle>& tris, std::size_t nv) {
  const std::size_t n = tris.size();
  TW_CHECK(nv < (std::size_t{1} << 32) && n < (std::size_t{1} << 32), "triangle list too large to deduplicate");
  // Per triangle: its smallest index, and its other two packed into a word.
  std::vector<std::uint32_t> lowest(n);
  std::vector<std::uint64_t> rest(n);
  std::vector<std::uint32_t> start(nv + 1, 0);
  for (std::size_t t = 0; t < n; ++t) {
    const auto s = sides::sorted_corners(tris[t]);
    lowest[t] = static_cast<std::uint32_t>(s[0]);
    rest[t] = (static_cast<std::uint64_t>(s[1]) << 32) | s[2];
    ++start[s[0] + 1];
  }
  for (std::size_t v = 0; v < nv; ++v) start[v + 1] += start[v];
  std::vector<std::uint32_t> order(n);
  for (std::size_t t = 0; t < n; ++t) order[start[lowest[t]]++] = static_cast<std::uint32_t>(t);
  // Within a bucket the triangles are in index order; a triangle is a repeat
  // when an earlier one of its bucket has the same other two indices.
  std::vector<std::uint8_t> repeat(n, 0);
  bool any = false;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> big;
  std::size_t lo = 0;
  for (std::size_t v = 0; v < nv; ++v) {
    const std::size_t hi = start[v];
    if (hi - lo <= 24) {
      for (std::size_t i = lo + 1; i < hi; ++i) {
        const std::uint64_t ri = rest[order[i]];
        for (std::size_t j = lo; j < i; ++j)
          if (rest[order[j]] == ri) {
            repeat[order[i]] = 1;
            any = true;
            break;
          }
      }
    } else {
      big.clear();
      for (std::size_t i = lo; i < hi; ++i) big.push_back({rest[order[i]], order[i]});
      std::sort(big.begin(), big.end());
      for (std::size_t i = 1; i < big.size(); ++i)
        if (big[i].first == big[i - 1].first) {
          repeat[big[i].second] = 1;
          any = true;
        }
    }
    lo = hi;
  }
  if (!any) return;
  std::size_t w = 0;
  for (std::size_t t = 0; t < n; ++t)
    if (!repeat[t]) tris[w++] = tris[t];
  tris.resize(w);
}

// True when sanitizing has nothing to remove: no edge is used by three or
// more triangle sides, and no two sides on one edge have the same opposite
// corner. Two triangles with the same corners both have a side on the edge
// of their two smallest corners, opposite the third, so a mesh that passes
// has no repeats. (A triangle with a repeated corner can fail the test on
// its own; then the full cleaning runs, which is always right.) Every index
// must be below `nv`.
bool nothing_to_remove(const std::vector<Triangle>& tris, std::size_t nv) {
  const std::size_t n = tris.size();
  if (nv >= (std::size_t{1} << 32) - 1 || 3 * n >= (std::size_t{1} << 32)) return false;
  // Sides bucketed by their smaller end, each as larger end << 32 | opposite
  // corner (the order within a bucket does not matter here). With its
  // corners sorted, s0 <= s1 <= s2, a triangle has the sides (s0, s1) and
  // (s0, s2) in bucket s0 and (s1, s2) in bucket s1. The buckets are
  // counted without sorting (sides::count_smaller_ends); the fill sorts the
  // corners by minimum and maximum picked by masks: the triangles come from
  // the passes that move and merge them, in no corner order, so a branch on
  // it would mispredict every few triangles.
  const auto sorted = [&tris](std::size_t t) {
    const std::size_t a = tris[t][0], b = tris[t][1], c = tris[t][2];
    // Selections by masks, which the compiler cannot turn into branches.
    const auto pick = [](bool first, std::size_t x, std::size_t y) {
      const std::size_t m = std::size_t{0} - static_cast<std::size_t>(first);
      return (x & m) | (y & ~m);
    };
    const std::size_t ab_lo = pick(a < b, a, b), ab_hi = pick(a < b, b, a);
    const std::size_t lo = pick(c < ab_lo, c, ab_lo), hi = pick(ab_hi < c, c, ab_hi);
    const std::size_t mid = a + b + c - lo - hi;  // modulo 2^64: exact
    return std::array<std::uint32_t, 3>{static_cast<std::uint32_t>(lo), static_cast<std::uint32_t>(mid),
                                        static_cast<std::uint32_t>(hi)};
  };
  std::vector<std::uint32_t> start(nv + 1, 0);
  for (const Triangle& t : tris) sides::count_smaller_ends(t, start.data());
  for (std::size_t v = 0; v < nv; ++v) start[v + 1] += start[v];
  // Beside each side, its bucket (its smaller end).
  const auto side = std::make_unique_for_overwrite<std::uint64_t[]>(3 * n);
  const auto bucket = std::make_unique_for_overwrite<std::uint32_t[]>(3 * n);
  const auto word = [](std::uint32_t end, std::uint32_t opposite) {
    return (static_cast<std::uint64_t>(end) << 32) | opposite;
  };
  for (std::size_t t = 0; t < n; ++t) {
    const auto [s0, s1, s2] = sorted(t);
    const std::size_t at = start[s0];
    start[s0] += 2;
    side[at] = word(s1, s2);
    side[at + 1] = word(s2, s1);
    bucket[at] = bucket[at + 1] = s0;
    const std::size_t at1 = start[s1]++;
    side[at1] = word(s2, s0);
    bucket[at1] = s1;
  }
  // Per larger end: the bucket it was last met in, and the opposite corner
  // of its first side there, or TWICE once a second side came (no vertex
  // has that index).
  constexpr std::uint32_t NONE = 0xFFFFFFFFu, TWICE = 0xFFFFFFFFu;
  struct Seen {
    std::uint32_t bucket, opposite;
  };
  std::vector<Seen> seen(nv, Seen{NONE, 0});
  // Whether a side is the first on its edge follows no pattern (nearly
  // every edge has two), so each side is taken without a branch on it; the
  // buckets (of a few sides each) are gone through as one run, each side
  // with its own bucket.
  bool bad = false;
  for (std::size_t i = 0; i < 3 * n; ++i) {
    Seen& s = seen[static_cast<std::size_t>(side[i] >> 32)];
    const auto z = static_cast<std::uint32_t>(side[i] & 0xFFFFFFFFu);
    const bool first = s.bucket != bucket[i];
    bad |= (!first) & ((s.opposite == TWICE) | (s.opposite == z));
    s.bucket = bucket[i];
    // z, or TWICE (all ones) for a side after the first.
    s.opposite = z | (std::uint32_t{0} - static_cast<std::uint32_t>(!first));
  }
  return !bad;
}

}  // namespace

void check_triangle_indices(const CDTOutput& out) {
  // The largest index first (one branch-free sweep); only when it is out of
  // range are the indices checked one by one, to report the first bad one.
  const std::size_t n = out.vertices.size();
  std::size_t top = 0;
  for (const Triangle& t : out.triangles) top = std::max({top, t[0], t[1], t[2]});
  if (out.triangles.empty() || top < n) return;
  for (const Triangle& t : out.triangles)
    for (std::size_t v : t) tw::checked_index(v, n, "triangle vertex index");
}

void CDTOutput::sanitize() {
  // Indices are checked first: the removal of repeats below needs them in
  // range (a repeat never hides a bad index: the first occurrence stays).
  // Nothing below changes an index, so they stay checked.
  check_triangle_indices(*this);
  if (nothing_to_remove(triangles, vertices.size())) return;
  dedup_keep_first(triangles, vertices.size());
  struct Ranked {
    double k;
    std::size_t t;
  };
  sides::SideGroups groups;
  std::vector<Ranked> ranked;
  std::vector<std::uint8_t> marked;
  for (int pass = 0; pass < 5; ++pass) {
    if (triangles.empty()) return;
    sides::group_sides(triangles, vertices.size(), groups);
    marked.assign(triangles.size(), 0);
    bool any = false;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      if (groups.count(g) >= 3) {
        ranked.clear();
        for (std::size_t s = groups.start[g]; s < groups.start[g + 1]; ++s) {
          const std::size_t t = groups.tri(s);
          const Triangle& tr = triangles[t];
          const Point& a = vertices[tr[0]];
          const Point& b = vertices[tr[1]];
          const Point& c = vertices[tr[2]];
          const double k =
              std::fabs((b[0] - a[0]) * (c[1] - a[1]) - (c[0] - a[0]) * (b[1] - a[1]));
          ranked.push_back({k, t});
        }
        // Largest doubled area first, ties in triangle order. A NaN area
        // ranks after every number (a total order; NaN triangles are the
        // first to go).
        std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& x, const Ranked& y) {
          if (std::isnan(x.k)) return false;
          if (std::isnan(y.k)) return true;
          return x.k > y.k;
        });
        for (std::size_t r = 2; r < ranked.size(); ++r) {
          marked[ranked[r].t] = 1;
          any = true;
        }
      }
    }
    if (!any) return;
    std::size_t w = 0;
    for (std::size_t t = 0; t < triangles.size(); ++t)
      if (!marked[t]) triangles[w++] = triangles[t];
    triangles.resize(w);
  }
}

double rounding_distance(const std::vector<Point>& points, std::size_t count) {
  const double big = std::numeric_limits<double>::infinity();
  double u_lo = big, u_hi = -big, v_lo = big, v_hi = -big;
  for (std::size_t i = 0; i < count && i < points.size(); ++i) {
    u_lo = tw::nan::min_pass(u_lo, points[i][0]);
    u_hi = tw::nan::max_pass(u_hi, points[i][0]);
    v_lo = tw::nan::min_pass(v_lo, points[i][1]);
    v_hi = tw::nan::max_pass(v_hi, points[i][1]);
  }
  const double extent = std::max(u_hi - u_lo, v_hi - v_lo);
  if (!(u_lo <= u_hi) || !(v_lo <= v_hi) || !std::isfinite(extent)) return 0.0;
  return 1e-9 * extent;
}

double rounding_distance(const CDTOutput& out) { return rounding_distance(out.vertices, out.num_boundary); }

std::vector<std::uint8_t> wire_edge_vertex_flags(const CDTOutput& out) {
  std::vector<std::uint8_t> flags(out.vertices.size(), 0);
  for (const EdgeKey& k : out.wire_edges) {
    flags[tw::checked_index(k.first, flags.size(), "wire edge vertex")] = 1;
    flags[tw::checked_index(k.second, flags.size(), "wire edge vertex")] = 1;
  }
  return flags;
}

}  // namespace tarnwick::cdt::types
