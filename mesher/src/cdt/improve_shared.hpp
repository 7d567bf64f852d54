// What the face-improvement passes (improve_swap.cpp, improve_valence.cpp,
// improve_split.cpp, improve_collapse.cpp) share: small tests on triangles,
// the triangles around each vertex, the edges of two triangles that one
// pass leaves to the next, and the passes' entry points on those lists.
// Internal to the passes; callers use cdt/improve.hpp.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <queue>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/fail.hpp"
#include "cdt/improve.hpp"
#include "cdt/types.hpp"
#include "size_field.hpp"

namespace tarnwick::cdt::improve::detail {

using size_field::SizeField;
using types::CDTOutput;
using types::EdgeKey;
using types::Point;
using types::Triangle;

inline constexpr std::size_t NONE = static_cast<std::size_t>(-1);

inline bool holds(const Triangle& t, std::size_t v) { return t[0] == v || t[1] == v || t[2] == v; }

// First vertex of t, in slot order, that is neither a nor b; NONE if all are.
inline std::size_t third_vertex(const Triangle& t, std::size_t a, std::size_t b) {
  for (std::size_t v : t)
    if (v != a && v != b) return v;
  return NONE;
}

// Per-vertex box sides of a seam set; empty when the set is absent or empty
// (then nothing is excluded).
inline std::vector<std::uint8_t> seam_flags(const SeamSet* seam, std::size_t n) {
  std::vector<std::uint8_t> flags;
  if (seam == nullptr || seam->empty()) return flags;
  flags.assign(n, 0);
  for (const auto& [v, sides] : *seam)
    if (v < n) flags[v] = sides;
  return flags;
}

// Whether the edge (a, b) runs along one side of the box: its two ends lie on
// a common side.
inline bool on_seam(const std::vector<std::uint8_t>& flags, std::size_t a, std::size_t b) {
  return !flags.empty() && a < flags.size() && b < flags.size() && (flags[a] & flags[b]) != 0;
}

// A triangle whose smallest angle is below 1e-3 degrees is as good as flat:
// its area is a rounding of its corners' positions away from zero (a corner
// on the opposite side, or nearly), and lifted to 3-D it is a sliver that
// welding cannot tell from an overlap. The passes make none; the only such
// triangles left are those the wires themselves form.
inline constexpr double FLAT_SINE = 1.7453292519057202e-05;  // sin(1e-3 degrees)

// The sine of the angle at x of the triangle (x, p, q), from its orient.
inline bool angle_below(double orient_abs, const Point& x, const Point& p, const Point& q) {
  return orient_abs < FLAT_SINE * types::euclidean_length(x, p) * types::euclidean_length(x, q);
}

// Whether the triangle (a, b, c) has an angle below 1e-3 degrees (or one
// within that of 180, which leaves the other two below it). NaN positions
// are not flat.
inline bool flat_triangle(const Point& a, const Point& b, const Point& c) {
  const double o = std::fabs(types::orient(a, b, c));
  return angle_below(o, a, b, c) || angle_below(o, b, c, a) || angle_below(o, c, a, b);
}

// The square of the sine of the triangle's smallest angle: twice its area
// over the product of the two sides at that corner, the two longest (their
// squares' product is the largest of the three pairwise ones). NaN for a
// triangle without sides.
inline double smallest_sine_squared(const Point& a, const Point& b, const Point& c) {
  auto squared = [](const Point& p, const Point& q) {
    const double du = q[0] - p[0], dv = q[1] - p[1];
    return du * du + dv * dv;
  };
  const double o = types::orient(a, b, c);
  const double ab2 = squared(a, b), bc2 = squared(b, c), ca2 = squared(c, a);
  const double two_longest = std::max(std::max(ab2 * bc2, bc2 * ca2), ca2 * ab2);
  return o * o / two_longest;
}

// sin(10 degrees)²: a triangle with a smaller angle is a needle.
inline constexpr double NEEDLE_SINE_SQUARED = 0.030153689607045803;

// Whether moving a triangle from the corners (a, b, c) to (x, y, z) makes
// it a needle, or a sharper one than it was. Merges of short edges around
// a wire divided far finer than the target (round a small hole) would
// otherwise fan the few vertices they leave out to the wire's short
// segments in triangles of a few degrees, or less. NaN corners never
// refuse.
inline bool sharpens(const Point& a, const Point& b, const Point& c, const Point& x, const Point& y,
                     const Point& z) {
  const double now = smallest_sine_squared(x, y, z);
  return now < NEEDLE_SINE_SQUARED && now < smallest_sine_squared(a, b, c);
}

// The square of the sine of the smallest angle of a triangle whose sides
// are a, b and c long: the angle faces the shortest side, and four times
// the area over the product of the other two (the area by Heron's formula
// in the order that keeps a needle's digits: W. Kahan, "Miscalculating
// area and angles of a needle-like triangle"). 0 for sides that close no
// triangle; NaN for a NaN side.
inline double smallest_sine_squared_of_sides(double a, double b, double c) {
  if (a < b) std::swap(a, b);
  if (b < c) std::swap(b, c);
  if (a < b) std::swap(a, b);
  const double k = c - (a - b);
  if (!(k > 0.0)) return k <= 0.0 ? 0.0 : k;
  const double sixteen_area2 = (a + (b + c)) * k * (c + (a - b)) * (a + (b - c));
  return sixteen_area2 / (4.0 * (a * a) * (b * b));
}

// smallest_sine_squared of the triangle as the size field's metric sees
// it: from its sides' lengths in the metric, each taken at its midpoint
// as the other tests of length take it.
inline double metric_smallest_sine_squared(const SizeField& field, const Point& a, const Point& b, const Point& c) {
  return smallest_sine_squared_of_sides(types::metric_length(field, a, b), types::metric_length(field, b, c),
                                        types::metric_length(field, c, a));
}

// Whether splitting the side (a, b) of the triangle (a, b, c) at its
// midpoint m makes a new angle below 1e-3 degrees: the two at m, and the two
// parts of the angle at c (the children keep the parent's angles at a and
// b). o1 and o2 are the orients of (a, m, c) and (m, b, c).
inline bool split_makes_flat(const Point& a, const Point& b, const Point& m, const Point& c, double o1,
                             double o2) {
  const double s1 = std::fabs(o1), s2 = std::fabs(o2);
  return angle_below(s1, m, a, c) || angle_below(s1, c, a, m) || angle_below(s2, m, b, c) ||
         angle_below(s2, c, b, m);
}

// Room for `more` entries past v's size, taken at once where growing by
// doubling would copy v more than once; otherwise left to that growth,
// which needs no copy at all when v's spare room is enough (an estimate
// can be high).
template <class T>
inline void reserve_more(std::vector<T>& v, std::size_t more) {
  if (v.size() + more > 2 * v.capacity()) v.reserve(v.size() + more);
}

// Triangles around each vertex, kept up to date under flips. The lists share
// one array, each with a little room to grow; a list that outgrows its room
// moves to the end. Their order carries no meaning.
class Incidence {
 public:
  Incidence(const std::vector<Triangle>& tris, std::size_t nv) {
    // Room for the vertices that splits add, as for the list entries below.
    const std::size_t room = nv + nv / 64 + 16;
    start_.reserve(room);
    count_.reserve(room);
    cap_.reserve(room);
    start_.resize(nv);
    count_.resize(nv, 0);
    cap_.resize(nv);
    for (const Triangle& t : tris)
      for (std::size_t x : t) ++count_[x];
    std::size_t total = 0;
    for (std::size_t v = 0; v < nv; ++v) {
      start_[v] = total;
      cap_[v] = count_[v] + 2;
      total += cap_[v];
      count_[v] = 0;
    }
    // Room for the lists that splits and merges add or move to the end:
    // growing the array would copy all of it into fresh memory, while room
    // never used costs nothing.
    ids_.reserve(total + total / 4);
    ids_.resize(total);
    for (std::size_t t = 0; t < tris.size(); ++t)
      for (std::size_t x : tris[t]) ids_[start_[x] + count_[x]++] = static_cast<std::uint32_t>(t);
  }
  // Valid until the next add.
  std::span<const std::uint32_t> of(std::size_t v) const { return {ids_.data() + start_[v], count_[v]}; }
  // Starts fetching where v's list lies.
  void prefetch(std::size_t v) const {
    __builtin_prefetch(start_.data() + v);
    __builtin_prefetch(count_.data() + v);
  }
  std::span<std::uint32_t> of(std::size_t v) { return {ids_.data() + start_[v], count_[v]}; }
  // Room for about `vertices` more vertices and `ids` more list entries,
  // as reserve_more takes it.
  void reserve(std::size_t vertices, std::size_t ids) {
    reserve_more(start_, vertices);
    reserve_more(count_, vertices);
    reserve_more(cap_, vertices);
    reserve_more(ids_, ids);
  }
  // Keeps the first n entries of v's list.
  void truncate(std::size_t v, std::size_t n) { count_[v] = static_cast<std::uint32_t>(n); }
  std::size_t valence(std::size_t v) const { return count_[v]; }
  // A new vertex with no triangles. Its list gets room on its first add,
  // for eight: a vertex that a split makes gets four triangles at once and
  // most gain one or two more later, so that room for four would leave
  // most of these lists to move once.
  void add_vertex() {
    start_.push_back(ids_.size());
    count_.push_back(0);
    cap_.push_back(0);
  }
  void add(std::size_t v, std::size_t t) {
    if (count_[v] == cap_[v]) {
      const std::size_t at = ids_.size();
      cap_[v] = cap_[v] == 0 ? 8 : 2 * cap_[v] + 4;
      ids_.resize(at + cap_[v]);
      std::copy_n(ids_.begin() + static_cast<std::ptrdiff_t>(start_[v]), count_[v],
                  ids_.begin() + static_cast<std::ptrdiff_t>(at));
      start_[v] = at;
    }
    ids_[start_[v] + count_[v]++] = static_cast<std::uint32_t>(t);
  }
  void remove(std::size_t v, std::size_t t) {
    std::uint32_t* list = ids_.data() + start_[v];
    for (std::uint32_t i = 0; i < count_[v]; ++i)
      if (list[i] == t) {
        list[i] = list[--count_[v]];
        return;
      }
    TW_CHECK(false, "triangle missing from its vertex");
  }

 private:
  std::vector<std::size_t> start_;
  std::vector<std::uint32_t> count_, cap_;
  std::vector<std::uint32_t> ids_;
};

// Whether per-vertex triangle lists can stand in for an edge map: every
// triangle has three distinct corners (so an edge's triangles are those
// around one end that hold the other) and the indices fit the lists.
inline bool qualifies_for_lists(const std::vector<Triangle>& tris, std::size_t nv) {
  if (3 * tris.size() >= 0xFFFFFFFFu || nv >= 0xFFFFFFFFu) return false;
  for (const Triangle& t : tris)
    if (t[0] == t[1] || t[1] == t[2] || t[0] == t[2]) return false;
  return true;
}

// The corner of t that is neither a nor b, for a triangle with three
// distinct corners that holds both.
inline std::size_t other_corner(const Triangle& t, std::size_t a, std::size_t b) {
  return t[0] + t[1] + t[2] - a - b;
}

// An edge used by exactly two triangles: key (smaller << 32 | larger), its
// triangles, ascending, and their corners off the edge (c in t1, d in t2).
struct PairEntry {
  std::uint64_t key;
  std::uint32_t t1, t2;
  std::uint32_t c, d;
};

// What one pass leaves for the next, on a mesh where no triangle repeats a
// corner and no edge is used by more than two triangles: the triangles
// around each vertex, and the edges used by two triangles in key order (or
// as the swap passes leave them for the splits, see Keep).
//
// The swap passes leave the edges in key order as `pairs` less the entries
// on a triangle flagged in `stale`, and the entries of `fresh` (ascending)
// in their place (see for_each_pair): after a few flips, that takes far
// less than merging them into `pairs`. They also note the flips made since
// `pairs` was made, as replace_flipped takes them.
struct Lists {
  Incidence inc;
  std::vector<PairEntry> pairs;
  std::vector<std::uint8_t> stale;  // empty when nothing is
  std::vector<PairEntry> fresh;
  std::vector<std::uint64_t> gone;
  std::vector<PairEntry> made;
};

// What split_incident hands on to the merges: the triangles around each
// vertex and the number of live ones.
struct SplitHandOver {
  Incidence inc;
  std::size_t live;
};

// when e(a) + e(b) − e(c) − e(d) > 2: no squares, which could overflow.
// Whether the flip of (a, b) to (c, d) makes an edge longer than both the
// edge it takes away and the target (ratios to the local size with a
// field; without a field or a target length nothing is too long). Neither
// swap pass weighs length: next to a wire much coarser than the target a
// flip could otherwise swap in a diagonal longer than that wire's
// segments, which no later split takes back (a split next to such a
// segment cannot bring its triangles down to the target). A NaN length
// refuses nothing.
struct LengthGuard {
  const SizeField* field = nullptr;
  std::optional<double> target;

  bool active() const { return field != nullptr || target.has_value(); }
  double ratio(const Point& p, const Point& q) const {
    const Point m = types::midpoint(p, q);
    return types::metric_length(*field, p, q) / field->interp(field->target_h, m[0], m[1]);
  }
  bool lengthens(const std::vector<Point>& v, std::size_t a, std::size_t b, std::size_t c,
                 std::size_t d) const {
    if (field != nullptr) {
      const double made = ratio(v[c], v[d]);
      return made > 1.0 && made > ratio(v[a], v[b]);
    }
    if (!target.has_value()) return false;
    const double made = types::euclidean_length(v[c], v[d]);
    return made > *target && made > types::euclidean_length(v[a], v[b]);
  }
};

// What the swap passes leave for the pass after them: no lists, or the
// lists with the edges of two triangles in key order (as Lists holds them),
// or merged in any order with only their keys sure to be current (see
// replace_flipped).
enum class Keep { nothing, pairs_in_order, pairs_any_order };

// The swap passes on the lists `lists` (see flip_passes in
// improve_flips.hpp), falling back to rebuilding the edge map for every
// pass; `keep` says what they leave in `lists`.
void swap_edges_on(CDTOutput& output, const SizeField* size_field, const std::vector<std::uint8_t>& seam_f,
                   const LengthGuard& guard, std::optional<Lists>& lists, Keep keep);
void swap_for_valence_on(CDTOutput& output, const std::vector<std::uint8_t>& seam_f, const LengthGuard& guard,
                         std::optional<Lists>& lists, Keep keep);

// The swap passes with one edge map per pass, built from scratch: exact in
// every case, and the fallback of the passes on lists.
void swap_edges_rebuilt(CDTOutput& output, const SizeField* size_field,
                        const std::vector<std::uint8_t>& seam_f, const LengthGuard& guard);
void swap_for_valence_rebuilt(CDTOutput& output, const std::vector<std::uint8_t>& seam_f,
                              const LengthGuard& guard);

// See improve_split.cpp.
void refuse_hopeless_target(const CDTOutput& output, const SizeField* size_field,
                            std::optional<double> target_edge_length);
bool split_incident(CDTOutput& output, const SizeField* size_field, std::optional<double> target_edge_length,
                    const std::vector<std::uint8_t>& seam_f, std::optional<Lists>& lists,
                    std::optional<SplitHandOver>* hand_on = nullptr);
void split_mapped(CDTOutput& output, const SizeField* size_field, std::optional<double> target_edge_length,
                  const std::vector<std::uint8_t>& seam_f);

// See improve_collapse.cpp.
void collapse_impl(CDTOutput& output, const SizeField* size_field, std::optional<double> target_edge_length,
                   std::optional<SplitHandOver> handed = std::nullopt);

}  // namespace tarnwick::cdt::improve::detail
