#include "cdt/improve.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <cstring>
#include <limits>
#include <queue>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/fail.hpp"
#include "base/nan.hpp"
#include "cdt/score_queue.hpp"
#include "cdt/sides.hpp"

namespace tarnwick::cdt::improve {

using size_field::SizeField;
using types::CDTOutput;
using types::EdgeKey;
using types::Point;
using types::Triangle;

namespace {

constexpr std::size_t NONE = static_cast<std::size_t>(-1);



bool holds(const Triangle& t, std::size_t v) { return t[0] == v || t[1] == v || t[2] == v; }

// First vertex of t, in slot order, that is neither a nor b; NONE if all are.
std::size_t third_vertex(const Triangle& t, std::size_t a, std::size_t b) {
  for (std::size_t v : t)
    if (v != a && v != b) return v;
  return NONE;
}

// Per-vertex box sides of a seam set; empty when the set is absent or empty
// (then nothing is excluded).
std::vector<std::uint8_t> seam_flags(const SeamSet* seam, std::size_t n) {
  std::vector<std::uint8_t> flags;
  if (seam == nullptr || seam->empty()) return flags;
  flags.assign(n, 0);
  for (const auto& [v, sides] : *seam)
    if (v < n) flags[v] = sides;
  return flags;
}

// Whether the edge (a, b) runs along one side of the box: its two ends lie on
// a common side.
bool on_seam(const std::vector<std::uint8_t>& flags, std::size_t a, std::size_t b) {
  return !flags.empty() && a < flags.size() && b < flags.size() && (flags[a] & flags[b]) != 0;
}

// A triangle whose smallest angle is below 1e-3 degrees is as good as flat:
// its area is a rounding of its corners' positions away from zero (a corner
// on the opposite side, or nearly), and lifted to 3-D it is a sliver that
// welding cannot tell from an overlap. The passes make none; the only such
// triangles left are those the wires themselves form.
constexpr double FLAT_SINE = 1.7453292519057202e-05;  // sin(1e-3 degrees)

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

// Whether splitting the side (a, b) of the triangle (a, b, c) at its
// midpoint m makes a new angle below 1e-3 degrees: the two at m, and the two
// parts of the angle at c (the children keep the parent's angles at a and
// b). o1 and o2 are the orients of (a, m, c) and (m, b, c).
inline bool split_makes_flat(const Point& a, const Point& b, const Point& m, const Point& c, double o1, double o2) {
  const double s1 = std::fabs(o1), s2 = std::fabs(o2);
  return angle_below(s1, m, a, c) || angle_below(s1, c, a, m) || angle_below(s2, m, b, c) ||
         angle_below(s2, c, b, m);
}

// The edges used by exactly two triangles, ascending by (smaller, larger),
// each with its two triangles in ascending order. Built by sorting one entry
// per triangle side: the same lists as an edge map filled in triangle order.
struct SharedEdge {
  std::size_t a, b, t1, t2;
};

std::vector<SharedEdge> shared_edges(const std::vector<Triangle>& tris, std::size_t num_vertices,
                                     sides::SideGroups& groups) {
  sides::group_sides(tris, num_vertices, groups);
  std::vector<SharedEdge> out;
  for (std::size_t g = 0; g < groups.size(); ++g)
    if (groups.count(g) == 2) {
      const std::size_t s = groups.start[g];
      out.push_back({groups.lo(g), groups.hi(g), groups.tri(s), groups.tri(s + 1)});
    }
  return out;
}

// The flip candidate of a shared edge after the checks common to both swap
// passes; false when the edge is to be skipped.
bool flip_candidate(const CDTOutput& out, const SharedEdge& e, const std::vector<std::uint8_t>& seam,
                    const std::vector<std::uint8_t>& changed, std::size_t& c, std::size_t& d) {
  if (on_seam(seam, e.a, e.b)) return false;
  if (changed[e.t1] || changed[e.t2]) return false;
  const Triangle& t1 = out.triangles[e.t1];
  const Triangle& t2 = out.triangles[e.t2];
  if (!holds(t1, e.a) || !holds(t1, e.b) || !holds(t2, e.a) || !holds(t2, e.b)) return false;
  c = third_vertex(t1, e.a, e.b);
  d = third_vertex(t2, e.a, e.b);
  if (c == NONE || d == NONE) return false;
  if (c < out.num_boundary && d < out.num_boundary) return false;
  return true;
}

// Both new triangles (c, d, a) and (d, c, b) strictly counter-clockwise; a
// NaN orientation does not refuse.
bool flip_keeps_orientation(const CDTOutput& out, std::size_t a, std::size_t b, std::size_t c,
                            std::size_t d) {
  const auto& v = out.vertices;
  const double o1 = types::orient(v[c], v[d], v[a]);
  const double o2 = types::orient(v[d], v[c], v[b]);
  return !(o1 <= 0.0) && !(o2 <= 0.0);
}

// As flip_keeps_orientation, and neither new triangle as good as flat (see
// flat_triangle): the valence flips weigh no shape, and across a nearly
// straight pair of sides a flip makes a triangle with its corner on the
// opposite side.
bool flip_keeps_shape(const CDTOutput& out, std::size_t a, std::size_t b, std::size_t c, std::size_t d) {
  const auto& v = out.vertices;
  return flip_keeps_orientation(out, a, b, c, d) && !flat_triangle(v[c], v[d], v[a]) &&
         !flat_triangle(v[d], v[c], v[b]);
}

}  // namespace

namespace {

// Quality from the three side lengths (see triangle_quality_metric).
inline double quality_from_lengths(double lab, double lbc, double lca) {
  const double s2 = lab * lab + lbc * lbc + lca * lca;
  if (1e-30 > s2) return 0.0;
  const double s = (lab + lbc + lca) * 0.5;
  double radicand = s * (s - lab) * (s - lbc) * (s - lca);
  if (!(radicand > 0.0)) radicand = 0.0;
  const double area = std::sqrt(radicand);
  return 6.928203230275509 * area / s2;
}

// A side's length, Euclidean or in the field's metric. Both are symmetric
// to the last bit (swapping the ends negates du and dv exactly and leaves
// the midpoint as it is), so a length serves every triangle on the side.
double side_length(const SizeField* size_field, const Point& p, const Point& q) {
  return size_field != nullptr ? types::metric_length(*size_field, p, q) : types::euclidean_length(p, q);
}

// The quality flip test of swap_edges on the quadrilateral a c b d: the
// smaller quality of (c, d, a) and (d, c, b) against that of (a, b, c) and
// (a, b, d), each side measured once.
bool quality_gain(const SizeField* size_field, const std::vector<Point>& v, std::size_t a, std::size_t b,
                  std::size_t c, std::size_t d) {
  const double lab = side_length(size_field, v[a], v[b]);
  const double lbc = side_length(size_field, v[b], v[c]);
  const double lca = side_length(size_field, v[c], v[a]);
  const double lbd = side_length(size_field, v[b], v[d]);
  const double lda = side_length(size_field, v[d], v[a]);
  const double lcd = side_length(size_field, v[c], v[d]);
  const double old_q = tw::nan::min_pass(quality_from_lengths(lab, lbc, lca), quality_from_lengths(lab, lbd, lda));
  // The smaller new quality is at most the first one (which it is when the
  // second is NaN), so a first one that is a number and no gain settles it.
  const double new_first = quality_from_lengths(lcd, lda, lca);
  if (!std::isnan(new_first) && 1.01 * old_q >= new_first) return false;
  const double new_q = tw::nan::min_pass(new_first, quality_from_lengths(lcd, lbc, lbd));
  return !(1.01 * old_q >= new_q);
}

#if defined(__SSE2__)
// quality_from_lengths on two triangles at once, lane by lane: the same
// operations in the same order, each rounded as its scalar twin.
inline __m128d quality_from_lengths2(__m128d x, __m128d y, __m128d z) {
  const __m128d s2 = _mm_add_pd(_mm_add_pd(_mm_mul_pd(x, x), _mm_mul_pd(y, y)), _mm_mul_pd(z, z));
  const __m128d s = _mm_mul_pd(_mm_add_pd(_mm_add_pd(x, y), z), _mm_set1_pd(0.5));
  __m128d radicand = _mm_mul_pd(_mm_mul_pd(_mm_mul_pd(s, _mm_sub_pd(s, x)), _mm_sub_pd(s, y)), _mm_sub_pd(s, z));
  radicand = _mm_and_pd(radicand, _mm_cmpgt_pd(radicand, _mm_setzero_pd()));  // +0 unless > 0 (NaN too)
  const __m128d q = _mm_div_pd(_mm_mul_pd(_mm_set1_pd(6.928203230275509), _mm_sqrt_pd(radicand)), s2);
  return _mm_andnot_pd(_mm_cmpgt_pd(_mm_set1_pd(1e-30), s2), q);  // +0 where 1e-30 > s2
}

// The six sides of the quadrilateral a c b d, from their values in pairs
// (ab, bc), (ca, bd), (da, cd), laid out for the two triangles before the
// flip, (a, b, c) and (a, b, d), and the two after it, (c, d, a) and
// (d, c, b): one triangle per lane.
struct QuadSides {
  __m128d old_x, old_y, old_z, new_x, new_y, new_z;
};
inline QuadSides quad_sides(__m128d ab_bc, __m128d ca_bd, __m128d da_cd) {
  const __m128d ab = _mm_unpacklo_pd(ab_bc, ab_bc), bc = _mm_unpackhi_pd(ab_bc, ab_bc);
  const __m128d ca = _mm_unpacklo_pd(ca_bd, ca_bd), bd = _mm_unpackhi_pd(ca_bd, ca_bd);
  const __m128d da = _mm_unpacklo_pd(da_cd, da_cd), cd = _mm_unpackhi_pd(da_cd, da_cd);
  return {ab, _mm_unpacklo_pd(bc, bd), _mm_unpacklo_pd(ca, da), cd, _mm_unpacklo_pd(da, bc), _mm_unpacklo_pd(ca, bd)};
}

// True when the quality test of the quadrilateral a c b d is sure to refuse
// the flip, found without a square root: most edges of a good mesh are far
// from a gain.
//
// The qualities are taken from twice the area, |orient|, over the sum of
// squared sides, q = 2·√3·|orient|/Σ: within a few units of 1e-15 of the
// exact quality (an orient of sides l1, l2 is off by about 4 ulps of
// l1·l2 <= Σ/2). The test's own qualities come from Heron's formula on
// rounded lengths: each factor of s·(s − x)·(s − y)·(s − z) is off by at
// most about 11 ulps of s, so the radicand by about 45 ulps of s^4 <=
// 5.07·Σ² (s <= 1.5 times the longest side), and as |√r' − √r| <= √|r' − r|
// the quality 4·√3·√r/Σ is off by less than 2.3e-6 (quality is at most 1).
// With every sum of squares between 1e-28 (clear of the test's 1e-30 floor)
// and 1e140 (nothing overflows, and what underflows is absolutely far below
// these bounds), qualities E = 1e-5 apart keep their order in both: so when
// 1.01 × (the smaller old quality − E) reaches a new quality + E, the test
// finds 1.01 × its old quality at least its new one, and refuses.
// `sq` holds the squared sides, `ab` .. `cd` the sides as differences of
// their ends' (u, v) (ab = b − a, ca = a − c and so on).
inline bool clearly_no_gain(__m128d ab, __m128d ca, __m128d bd, __m128d da, __m128d cd, const QuadSides& sq) {
  const __m128d sum_old = _mm_add_pd(_mm_add_pd(sq.old_x, sq.old_y), sq.old_z);
  const __m128d sum_new = _mm_add_pd(_mm_add_pd(sq.new_x, sq.new_y), sq.new_z);
  const __m128d lo = _mm_set1_pd(1e-28), hi = _mm_set1_pd(1e140);
  const __m128d in = _mm_and_pd(_mm_and_pd(_mm_cmpge_pd(sum_old, lo), _mm_cmple_pd(sum_old, hi)),
                                _mm_and_pd(_mm_cmpge_pd(sum_new, lo), _mm_cmple_pd(sum_new, hi)));
  if (_mm_movemask_pd(in) != 3) return false;
  // |e × f| for the sides f and g in the two lanes: with the sides as
  // rounded once (and a − c exactly the negation of c − a), |orient| of
  // (a, b, c) is |ab × ca|, of (a, b, d) |ab × da|, of (c, d, a) |cd × ca|
  // and of (d, c, b) |cd × bd|, the values orient takes.
  const auto area2 = [](__m128d e, __m128d f, __m128d g) {
    const __m128d x = _mm_sub_pd(_mm_mul_pd(_mm_unpacklo_pd(e, e), _mm_unpackhi_pd(f, g)),
                                 _mm_mul_pd(_mm_unpackhi_pd(e, e), _mm_unpacklo_pd(f, g)));
    return _mm_andnot_pd(_mm_set1_pd(-0.0), x);
  };
  const __m128d area_old = area2(ab, ca, da);
  const __m128d area_new = area2(cd, ca, bd);
  const __m128d k = _mm_set1_pd(3.4641016151377544);  // 2·√3
  double o[2], n[2];
  _mm_storeu_pd(o, _mm_div_pd(_mm_mul_pd(k, area_old), sum_old));
  _mm_storeu_pd(n, _mm_div_pd(_mm_mul_pd(k, area_new), sum_new));
  constexpr double E = 1e-5;
  const double low = 1.01 * (std::min(o[0], o[1]) - E);
  return low >= n[0] + E || low >= n[1] + E;
}

// Squared Euclidean lengths of the sides x and y (differences of (u, v)),
// one per lane: u² + v² (their roots are the lengths).
inline __m128d squares_of(__m128d x, __m128d y) {
  const __m128d xx = _mm_mul_pd(x, x), yy = _mm_mul_pd(y, y);
  return _mm_add_pd(_mm_unpacklo_pd(xx, yy), _mm_unpackhi_pd(xx, yy));
}

// quality_gain without a size field, two lengths and two qualities at a
// time: the same values, so the same answer.
bool quality_gain_euclidean(const std::vector<Point>& v, std::size_t a, std::size_t b, std::size_t c, std::size_t d) {
  const __m128d pa = _mm_loadu_pd(v[a].data()), pb = _mm_loadu_pd(v[b].data());
  const __m128d pc = _mm_loadu_pd(v[c].data()), pd = _mm_loadu_pd(v[d].data());
  const __m128d ab = _mm_sub_pd(pb, pa), bc = _mm_sub_pd(pc, pb), ca = _mm_sub_pd(pa, pc);
  const __m128d bd = _mm_sub_pd(pd, pb), da = _mm_sub_pd(pa, pd), cd = _mm_sub_pd(pd, pc);
  const __m128d ab_bc = squares_of(ab, bc);
  const __m128d ca_bd = squares_of(ca, bd);
  const __m128d da_cd = squares_of(da, cd);
  if (clearly_no_gain(ab, ca, bd, da, cd, quad_sides(ab_bc, ca_bd, da_cd))) return false;
  const QuadSides l = quad_sides(_mm_sqrt_pd(ab_bc), _mm_sqrt_pd(ca_bd), _mm_sqrt_pd(da_cd));
  const __m128d old2 = quality_from_lengths2(l.old_x, l.old_y, l.old_z);
  const __m128d new2 = quality_from_lengths2(l.new_x, l.new_y, l.new_z);
  double o[2], n[2];
  _mm_storeu_pd(o, old2);
  _mm_storeu_pd(n, new2);
  const double old_q = tw::nan::min_pass(o[0], o[1]);
  const double new_q = tw::nan::min_pass(n[0], n[1]);
  return !(1.01 * old_q >= new_q);
}
#else
bool quality_gain_euclidean(const std::vector<Point>& v, std::size_t a, std::size_t b, std::size_t c, std::size_t d) {
  return quality_gain(nullptr, v, a, b, c, d);
}
#endif

// The valence flip test of swap_for_valence: the squared deviations of the
// four valences from their targets (4 on a wire, 6 elsewhere) shrink. With
// e(x) = valence(x) − target(x), the sum after the flip less the sum before
// is (−2·e(a) + 1) + (−2·e(b) + 1) + (2·e(c) + 1) + (2·e(d) + 1), term by
// term (also where two of the four are one vertex), so it shrinks exactly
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
  bool lengthens(const std::vector<Point>& v, std::size_t a, std::size_t b, std::size_t c, std::size_t d) const {
    if (field != nullptr) {
      const double made = ratio(v[c], v[d]);
      return made > 1.0 && made > ratio(v[a], v[b]);
    }
    if (!target.has_value()) return false;
    const double made = types::euclidean_length(v[c], v[d]);
    return made > *target && made > types::euclidean_length(v[a], v[b]);
  }
};

template <class Valence>
inline bool valence_gain(const Valence& valence, std::size_t nb, std::size_t a, std::size_t b, std::size_t c,
                         std::size_t d) {
  auto excess = [&](std::size_t x) {
    return static_cast<std::int64_t>(valence(x)) - (x < nb ? 4 : 6);
  };
  return excess(a) + excess(b) - excess(c) - excess(d) > 2;
}

// The swap passes with one edge map per pass, built from scratch: exact in
// every case, and the fallback of the incremental passes below.
void swap_edges_rebuilt(CDTOutput& output, const SizeField* size_field, const std::vector<std::uint8_t>& seam_f,
                        const LengthGuard& guard) {
  std::vector<std::uint8_t> changed;
  sides::SideGroups groups;
  auto& tris = output.triangles;
  const auto& v = output.vertices;
  for (int pass = 0; pass < 10; ++pass) {
    const std::vector<SharedEdge> edges = shared_edges(tris, output.vertices.size(), groups);
    changed.assign(tris.size(), 0);
    bool flipped = false;
    for (const SharedEdge& e : edges) {
      std::size_t c, d;
      if (!flip_candidate(output, e, seam_f, changed, c, d)) continue;
      if (!flip_keeps_orientation(output, e.a, e.b, c, d)) continue;
      if (!quality_gain(size_field, v, e.a, e.b, c, d)) continue;
      if (guard.active() && guard.lengthens(v, e.a, e.b, c, d)) continue;
      tris[e.t1] = {c, d, e.a};
      tris[e.t2] = {d, c, e.b};
      changed[e.t1] = changed[e.t2] = 1;
      flipped = true;
    }
    if (!flipped) break;
  }
}

void swap_for_valence_rebuilt(CDTOutput& output, const std::vector<std::uint8_t>& seam_f, const LengthGuard& guard) {
  std::vector<std::uint8_t> changed;
  std::vector<std::size_t> valence;
  sides::SideGroups groups;
  auto& tris = output.triangles;
  const std::size_t nb = output.num_boundary;
  for (int pass = 0; pass < 5; ++pass) {
    valence.assign(output.vertices.size(), 0);
    for (const Triangle& t : tris)
      for (std::size_t x : t) ++valence[x];
    const std::vector<SharedEdge> edges = shared_edges(tris, output.vertices.size(), groups);
    changed.assign(tris.size(), 0);
    bool flipped = false;
    for (const SharedEdge& e : edges) {
      std::size_t c, d;
      if (!flip_candidate(output, e, seam_f, changed, c, d)) continue;
      const std::size_t a = e.a, b = e.b;
      if (!valence_gain([&](std::size_t x) { return valence[x]; }, nb, a, b, c, d)) continue;
      if (!flip_keeps_shape(output, a, b, c, d)) continue;
      if (guard.active() && guard.lengthens(output.vertices, a, b, c, d)) continue;
      tris[e.t1] = {c, d, a};
      tris[e.t2] = {d, c, b};
      changed[e.t1] = changed[e.t2] = 1;
      --valence[a];
      --valence[b];
      ++valence[c];
      ++valence[d];
      flipped = true;
    }
    if (!flipped) break;
  }
}

// Room for `more` entries past v's size, taken at once where growing by
// doubling would copy v more than once; otherwise left to that growth,
// which needs no copy at all when v's spare room is enough (an estimate
// can be high).
template <class T>
void reserve_more(std::vector<T>& v, std::size_t more) {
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
bool qualifies_for_lists(const std::vector<Triangle>& tris, std::size_t nv) {
  if (3 * tris.size() >= 0xFFFFFFFFu || nv >= 0xFFFFFFFFu) return false;
  for (const Triangle& t : tris)
    if (t[0] == t[1] || t[1] == t[2] || t[0] == t[2]) return false;
  return true;
}

// The corner of t that is neither a nor b, for a triangle with three
// distinct corners that holds both.
std::size_t other_corner(const Triangle& t, std::size_t a, std::size_t b) { return t[0] + t[1] + t[2] - a - b; }

// Sorts the n words at w ascending, 8 < n <= 16, none of them the largest
// word: the first eight and the rest (padded with the largest word) by the
// network of sides::sort8, then merged with no branch on the words. Runs of
// this length (the sides at a vertex whose neighbours nearly all come
// after it) make an insertion sort mispredict at nearly every step.
inline void sort_up_to_16(std::uint64_t* w, std::size_t n) {
  constexpr std::uint64_t TOP = ~std::uint64_t{0};
  std::uint64_t x[8], y[8];
  for (std::size_t j = 0; j < 8; ++j) {
    x[j] = w[j];
    y[j] = 8 + j < n ? w[8 + j] : TOP;
  }
  sides::sort8(x);
  sides::sort8(y);
  std::size_t i = 0, j = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint64_t a = i < 8 ? x[i & 7] : TOP, b = j < 8 ? y[j & 7] : TOP;
    const bool first = a < b;
    w[k] = first ? a : b;
    i += first;
    j += !first;
  }
}

// A side in a row (see row_entries): larger end << 32 | triangle, and the
// triangle's corner off the side.
struct RowEntry {
  std::uint64_t key;
  std::uint32_t corner;
  bool operator<(const RowEntry& o) const { return key < o.key; }
};

// The edges whose smaller end is x, one entry per triangle on the edge,
// ascending: by edge key, then by triangle. They are the first entries of
// `row`, as many as returned (row only grows, so that its entries are not
// cleared for every row).
std::size_t row_entries(const Incidence& inc, const std::vector<Triangle>& tris, std::size_t x,
                        std::vector<RowEntry>& row) {
  // Both sides at x of every triangle are written, and a side kept by
  // moving past it when its far end is the larger: which sides are kept
  // follows no pattern, so nothing branches on it. Which corner x is, and
  // the corners after it, are picked without branching either.
  const std::span<const std::uint32_t> list = inc.of(x);
  if (row.size() < 2 * list.size()) row.resize(2 * list.size());
  std::size_t n = 0;
  for (const std::uint32_t t : list) {
    const Triangle& tr = tris[t];
    const unsigned s = unsigned{tr[1] == x} + 2 * unsigned{tr[2] == x};
    const std::size_t y = tr[(0x021u >> (4 * s)) & 3], z = tr[(0x102u >> (4 * s)) & 3];
    row[n] = {(static_cast<std::uint64_t>(y) << 32) | t, static_cast<std::uint32_t>(z)};
    n += y > x;
    row[n] = {(static_cast<std::uint64_t>(z) << 32) | t, static_cast<std::uint32_t>(y)};
    n += z > x;
  }
  if (n > 16) {
    sides::sort_run(row, 0, n);
    return n;
  }
  // Most rows are this short: their keys (no two alike, as no triangle
  // repeats a corner) sorted at a fixed width, padded with the largest key,
  // by networks that do not branch on them; each side's far corner is then
  // read off its triangle again. A row of more than eight (a vertex whose
  // neighbours nearly all come after it) would make an insertion sort
  // mispredict at nearly every step.
  const auto read_back = [&](const std::uint64_t* k) {
    for (std::size_t j = 0; j < n; ++j)
      row[j] = {k[j], static_cast<std::uint32_t>(other_corner(tris[k[j] & 0xFFFFFFFFu], x, k[j] >> 32))};
  };
  if (n <= 8) {
    std::uint64_t k[8];
    for (std::size_t j = 0; j < 8; ++j) k[j] = j < n ? row[j].key : ~std::uint64_t{0};
    sides::sort8(k);
    read_back(k);
  } else {
    std::uint64_t k[16];
    for (std::size_t j = 0; j < n; ++j) k[j] = row[j].key;
    sort_up_to_16(k, n);
    read_back(k);
  }
  return n;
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

// Calls f(entry) for the edges of two triangles of `lists`, ascending by
// key, while it returns true.
template <class F>
void for_each_pair(const Lists& lists, F&& f) {
  const std::vector<PairEntry>& pairs = lists.pairs;
  if (lists.stale.empty()) {
    for (const PairEntry& e : pairs)
      if (!f(e)) return;
    return;
  }
  const std::vector<std::uint8_t>& stale = lists.stale;
  const std::vector<PairEntry>& fresh = lists.fresh;
  std::size_t i = 0, j = 0;
  for (;;) {
    while (i < pairs.size() && (stale[pairs[i].t1] || stale[pairs[i].t2])) ++i;
    if (i < pairs.size() && (j == fresh.size() || pairs[i].key < fresh[j].key)) {
      if (!f(pairs[i++])) return;
    } else if (j < fresh.size()) {
      if (!f(fresh[j++])) return;
    } else {
      return;
    }
  }
}

// The edges used by exactly two triangles, in key order, into `pairs`;
// false when an edge is used by more. The side groups of
// sides::group_sides, without keeping the groups.
bool edges_of_two(const std::vector<Triangle>& tris, std::size_t nv, std::vector<PairEntry>& pairs) {
  // Larger end << 32 | triangle, bucketed by the smaller end (each bucket
  // is sorted below). With its corners sorted, s0 < s1 < s2, a triangle
  // has two sides at s0 and one at s1.
  std::vector<std::uint32_t> bucket;
  std::vector<std::uint64_t> entry;
  sides::deal_sides(tris, nv, bucket, entry, [](std::size_t end, std::size_t, std::size_t t) {
    return (static_cast<std::uint64_t>(end) << 32) | t;
  });
  pairs.clear();
  pairs.reserve(entry.size() / 2);
  std::size_t lo = 0;
  for (std::size_t a = 0; a < nv; ++a) {
    const std::size_t hi = bucket[a];
    if (hi - lo <= 8) {
      // Most buckets are this short: sorted at a fixed width, padded with
      // the largest word, by a network that does not branch on the words.
      std::uint64_t w[8];
      for (std::size_t j = 0; j < 8; ++j) w[j] = lo + j < hi ? entry[lo + j] : ~std::uint64_t{0};
      sides::sort8(w);
      for (std::size_t j = 0; lo + j < hi; ++j) entry[lo + j] = w[j];
    } else if (hi - lo <= 16) {
      sort_up_to_16(entry.data() + lo, hi - lo);
    } else {
      sides::sort_run(entry, lo, hi);
    }
    for (std::size_t i = lo; i < hi;) {
      std::size_t j = i + 1;
      while (j < hi && (entry[j] >> 32) == (entry[i] >> 32)) ++j;
      if (j - i > 2) return false;
      if (j - i == 2) {
        const std::size_t b = entry[i] >> 32;
        const auto t1 = static_cast<std::uint32_t>(entry[i] & 0xFFFFFFFFu);
        const auto t2 = static_cast<std::uint32_t>(entry[i + 1] & 0xFFFFFFFFu);
        // Filled field by field: an entry built whole and copied in is
        // read back in pieces its stores cannot be forwarded to.
        PairEntry& p = pairs.emplace_back();
        p.key = (static_cast<std::uint64_t>(a) << 32) | b;
        p.t1 = t1;
        p.t2 = t2;
        p.c = static_cast<std::uint32_t>(other_corner(tris[t1], a, b));
        p.d = static_cast<std::uint32_t>(other_corner(tris[t2], a, b));
      }
      i = j;
    }
    lo = hi;
  }
  return true;
}

// The entries of the edges of two triangles with a side on a triangle
// flagged in `touched` (and listed, each once, in `touched_list`), looked
// up afresh: each edge once (from the first of its triangles that is
// touched), ascending.
std::vector<PairEntry> fresh_pairs(const Incidence& inc, const std::vector<Triangle>& tris,
                                   const std::vector<std::uint8_t>& touched, std::vector<std::uint32_t>& touched_list) {
  std::vector<PairEntry> fresh;
  fresh.reserve(3 * touched_list.size());
  std::sort(touched_list.begin(), touched_list.end());
  for (const std::uint32_t t : touched_list) {
    const Triangle& tr = tris[t];
    for (int s = 0; s < 3; ++s) {
      const std::size_t lo = std::min(tr[s], tr[(s + 1) % 3]), hi = std::max(tr[s], tr[(s + 1) % 3]);
      std::uint32_t pair[2];
      std::size_t n = 0;
      for (std::uint32_t u : inc.of(lo))
        if (holds(tris[u], hi)) {
          if (n < 2) pair[n] = u;
          ++n;
        }
      if (n != 2) continue;
      const std::uint32_t t1 = std::min(pair[0], pair[1]), t2 = std::max(pair[0], pair[1]);
      if (t == t2 && touched[t1]) continue;
      fresh.push_back({(static_cast<std::uint64_t>(lo) << 32) | hi, t1, t2,
                       static_cast<std::uint32_t>(other_corner(tris[t1], lo, hi)),
                       static_cast<std::uint32_t>(other_corner(tris[t2], lo, hi))});
    }
  }
  std::sort(fresh.begin(), fresh.end(), [](const PairEntry& x, const PairEntry& y) { return x.key < y.key; });
  return fresh;
}

// Merges the fresh entries of `lists` into its pairs, in key order (the
// flips noted are then in them, and forgotten).
void merge_fresh(Lists& lists) {
  if (!lists.stale.empty()) {
    auto& pairs = lists.pairs;
    const auto& stale = lists.stale;
    const auto& fresh = lists.fresh;
    std::size_t w = 0;
    for (const PairEntry& e : pairs)
      if (!stale[e.t1] && !stale[e.t2]) pairs[w++] = e;
    // Merge from the back, in place (the keys of the two lists differ).
    pairs.resize(w + fresh.size());
    std::size_t i = w, j = fresh.size(), k = pairs.size();
    while (j > 0) {
      if (i > 0 && pairs[i - 1].key > fresh[j - 1].key)
        pairs[--k] = pairs[--i];
      else
        pairs[--k] = fresh[--j];
    }
  }
  lists.stale.clear();
  lists.fresh.clear();
  lists.gone.clear();
  lists.made.clear();
}

// Brings the keys of `pairs` (in key order, each edge once) up to date
// after flips, the i-th of which took out the edge gone[i] and made the
// entry made[i]; the other edges of two triangles stay such under a flip
// (each side of the four around the flipped edge keeps its other
// triangle). So an edge's last flip says whether it is in use, and the
// list needs no look-up: entries of edges that no flip touched stay as
// they are (the triangles and corners of those around a flip may be out of
// date), then the edges made last are appended with their entries as made.
void replace_flipped(std::vector<PairEntry>& pairs, const std::vector<std::uint64_t>& gone,
                     const std::vector<PairEntry>& made) {
  // (key, 2 * flip + 1 if made): sorted, an edge's last word is its last flip.
  std::vector<std::pair<std::uint64_t, std::size_t>> events;
  events.reserve(2 * gone.size());
  for (std::size_t i = 0; i < gone.size(); ++i) {
    events.push_back({gone[i], 2 * i});
    events.push_back({made[i].key, 2 * i + 1});
  }
  std::sort(events.begin(), events.end());
  std::size_t w = 0, e = 0;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    while (e < events.size() && events[e].first < pairs[i].key) ++e;
    if (e < events.size() && events[e].first == pairs[i].key) continue;
    pairs[w++] = pairs[i];
  }
  pairs.resize(w);
  for (std::size_t i = 0; i < events.size(); ++i)
    if ((i + 1 == events.size() || events[i + 1].first != events[i].first) && events[i].second % 2 == 1)
      pairs.push_back(made[events[i].second / 2]);
}

// What the swap passes leave for the pass after them: no lists, or the
// lists with the edges of two triangles in key order (as Lists holds them),
// or merged in any order with only their keys sure to be current (see
// replace_flipped).
enum class Keep { nothing, pairs_in_order, pairs_any_order };

// Both swap passes, without rebuilding the edge map for every pass.
//
// A pass visits the edges used by exactly two triangles in key order and
// flips some of them; an edge whose triangles, opposite vertices and (for
// the valence test) four valences are the same as when the flip test last
// refused it would be refused again. So after the first pass only the edges
// that a flip may have changed are looked at again: the sides of the two
// flipped triangles, and for the valence test every side of every triangle
// around the four vertices whose valences moved (those after the flipped
// edge in the same pass, the others in the next). They are found by rows
// (all edges whose smaller end is one vertex), a row being visited whole.
//
// In later passes an edge is looked at with its triangles as they are at
// the start of its row rather than of the pass. That gives the same answer
// as long as no edge is ever used by more than two triangles: its two
// triangles then differ from those at the start of the pass only when one
// of them has been changed in this pass, which refuses the flip either way.
// The mesh is checked for this at the start (with three distinct corners to
// every triangle); if a flip would create an edge that is already used, the
// flips made are undone and the passes start over, rebuilding the edge map
// for every pass.
//
// `gain(a, b, c, d, incidence)` is the pass's flip test after the checks
// common to both; with `mark_around` it reads valences, which flips change,
// and otherwise only positions. `lists` is empty or holds the lists of a mesh known to
// qualify; on success it holds, as `keep` asks, nothing or the lists of the
// result. Returns false (with `lists` empty) when the mesh does not
// qualify, with the triangles as they were.
template <class Gain>
bool flip_passes(CDTOutput& output, std::optional<Lists>& lists, int max_passes,
                 const std::vector<std::uint8_t>& seam_f, bool mark_around, Keep keep, Gain&& gain) {
  auto& tris = output.triangles;
  const std::size_t nv = output.vertices.size();
  const std::size_t nt = tris.size();
  if (!lists.has_value()) {
    if (!qualifies_for_lists(tris, nv)) return false;
    std::vector<PairEntry> pairs;
    if (!edges_of_two(tris, nv, pairs)) return false;
    lists.emplace(Lists{Incidence(tris, nv), std::move(pairs), {}, {}, {}, {}});
  }
  // Only the valence test's first pass takes the edges as they come.
  if (!mark_around) merge_fresh(*lists);
  Incidence* inc = &lists->inc;
  std::vector<std::uint8_t> touched(nt, 0);
  std::vector<std::uint32_t> touched_list;
  // Every flip's two triangles as they were, to undo them all.
  std::vector<std::pair<std::size_t, Triangle>> undo;
  // Every flip's edge taken out and the entry of the edge it made.
  std::vector<std::uint64_t> gone;
  std::vector<PairEntry> made;
  // The row marks have eight zero bytes past the last vertex, so that they
  // are scanned eight at a time (next_row).
  std::vector<std::uint8_t> changed(nt, 0), cur(nv + 8, 0), next(nv + 8, 0);
  const std::size_t nb = output.num_boundary;

  auto pack = [](std::size_t x, std::size_t y) {
    return x < y ? (static_cast<std::uint64_t>(x) << 32) | y : (static_cast<std::uint64_t>(y) << 32) | x;
  };
  // Marks the row of key k for the next pass, or for this one when it comes
  // after the flipped edge p.
  auto mark = [&](std::uint64_t k, std::uint64_t p) {
    (k < p ? next : cur)[k >> 32] = 1;
  };
  bool broken = false;
  // Tests and makes the flip of (a, b) between t1 < t2, which hold both and
  // whose other corners are c and d; true when flipped.
  // With `gain_known` the flip test is known to pass.
  // The flip itself, once the tests passed: out of line, as few edges get
  // here, so that the tests stay inline in the loops over edges.
  auto flip_across = [&](std::size_t a, std::size_t b, std::size_t t1, std::size_t t2, std::size_t c,
                         std::size_t d) __attribute__((noinline)) {
    // The new edge must not be in use already (only possible where
    // triangles overlap).
    for (std::uint32_t t : inc->of(c))
      if (holds(tris[t], d)) {
        broken = true;
        return false;
      }
    undo.push_back({t1, tris[t1]});
    undo.push_back({t2, tris[t2]});
    gone.push_back(pack(a, b));
    made.push_back({pack(c, d), static_cast<std::uint32_t>(t1), static_cast<std::uint32_t>(t2),
                    static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)});
    tris[t1] = {c, d, a};
    tris[t2] = {d, c, b};
    changed[t1] = changed[t2] = 1;
    for (const std::size_t t : {t1, t2})
      if (!touched[t]) {
        touched[t] = 1;
        touched_list.push_back(static_cast<std::uint32_t>(t));
      }
    inc->remove(b, t1);
    inc->add(d, t1);
    inc->remove(a, t2);
    inc->add(c, t2);
    const std::uint64_t p = pack(a, b);
    for (std::uint64_t k : {pack(c, d), pack(a, c), pack(b, c), pack(a, d), pack(b, d)}) next[k >> 32] = 1;
    if (mark_around) {
      // An edge whose own triangles stay is refused again unless its
      // valence sum (its ends' excess over their targets less that of its
      // opposite corners) grows: the flip raises it only for the edges at c
      // or d and those opposite a or b, that is, the sides at c or d of the
      // triangles around them and the far sides of those around a and b.
      for (std::size_t x : {c, d})
        for (std::uint32_t t : inc->of(x)) {
          const Triangle& tr = tris[t];
          for (std::size_t y : tr)
            if (y != x) mark(pack(x, y), p);
        }
      for (std::size_t x : {a, b})
        for (std::uint32_t t : inc->of(x)) {
          const Triangle& tr = tris[t];
          const std::size_t s = tr[0] == x ? 1 : tr[1] == x ? 2 : 0;
          mark(pack(tr[s], tr[(s + 1) % 3]), p);
        }
    }
    return true;
  };
  auto attempt_across = [&](std::size_t a, std::size_t b, std::size_t t1, std::size_t t2, std::size_t c,
                            std::size_t d, bool gain_known = false) __attribute__((always_inline)) {
    if (on_seam(seam_f, a, b)) return false;
    if (changed[t1] || changed[t2]) return false;
    if (c < nb && d < nb) return false;
    if (!gain_known && !gain(a, b, c, d, *inc)) return false;
    return flip_across(a, b, t1, t2, c, d);
  };
  std::vector<RowEntry> row;
  std::vector<std::size_t> wins;
  for (int pass = 0; pass < max_passes; ++pass) {
    bool flipped = false;
    if (pass == 0 && !mark_around) {
      // A flip test that reads only positions (which no flip moves) gives
      // every edge of the pass-start map the answer it gives when the edge's
      // turn comes, if its triangles are unchanged by then: it is taken for
      // all of them first, in a loop free of the flips, and the flips follow
      // in order.
      const std::vector<PairEntry>& pairs = lists->pairs;
      // The corners of an edge are far apart in memory: they are fetched a
      // few edges ahead.
      constexpr std::size_t AHEAD = 8;
      const Point* v = output.vertices.data();
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i + AHEAD < pairs.size()) {
          const PairEntry& f = pairs[i + AHEAD];
          __builtin_prefetch(v + (f.key & 0xFFFFFFFFu));
          __builtin_prefetch(v + f.c);
          __builtin_prefetch(v + f.d);
        }
        const PairEntry& e = pairs[i];
        const std::size_t a = e.key >> 32, b = e.key & 0xFFFFFFFFu;
        if (!on_seam(seam_f, a, b) && !(e.c < nb && e.d < nb) && gain(a, b, e.c, e.d, *inc))
          wins.push_back(i);
      }
      for (std::size_t k = 0; k < wins.size() && !broken; ++k) {
        const PairEntry e = pairs[wins[k]];
        flipped |= attempt_across(e.key >> 32, e.key & 0xFFFFFFFFu, e.t1, e.t2, e.c, e.d, true);
      }
    } else if (pass == 0) {
      // Every shared edge, with its triangles as at the start of the pass
      // (a triangle changed since is flagged).
      for_each_pair(*lists, [&](const PairEntry& e) {
        flipped |= attempt_across(e.key >> 32, e.key & 0xFFFFFFFFu, e.t1, e.t2, e.c, e.d);
        return !broken;
      });
    } else {
      std::swap(cur, next);
      std::fill(next.begin(), next.end(), 0);
      std::fill(changed.begin(), changed.end(), 0);
      // Each row with its triangles as at the row's start; a flip within the
      // row changes only triangles that the later edges then find flagged
      // (so one not flagged still holds the edge and the corner listed).
      // The first row at or after x marked in cur (nv when none), found
      // eight marks at a time: the marks are sparse and follow no pattern.
      const auto next_row = [&](std::size_t x) {
        for (; x < nv; x += 8) {
          std::uint64_t w;
          std::memcpy(&w, cur.data() + x, 8);
          if constexpr (std::endian::native == std::endian::little) {
            if (w != 0) return x + static_cast<std::size_t>(std::countr_zero(w) >> 3);
          } else {
            for (std::size_t k = 0; k < 8; ++k)
              if (cur[x + k]) return x + k;
          }
        }
        return nv;
      };
      for (std::size_t x = next_row(0); x < nv && !broken; x = next_row(x + 1)) {
        // The triangles of the next row marked so far are fetched while this
        // one is worked on (a flip here may mark another row before it, or
        // change its triangles: the fetch is no more than a hint).
        if (const std::size_t y = next_row(x + 1); y < nv)
          for (const std::uint32_t t : std::as_const(*inc).of(y)) __builtin_prefetch(tris.data() + t);
        const std::size_t n = row_entries(*inc, tris, x, row);
        for (std::size_t i = 0; i < n && !broken;) {
          std::size_t j = i + 1;
          while (j < n && (row[j].key >> 32) == (row[i].key >> 32)) ++j;
          if (j - i == 2)
            flipped |= attempt_across(x, row[i].key >> 32, row[i].key & 0xFFFFFFFFu, row[i + 1].key & 0xFFFFFFFFu,
                                      row[i].corner, row[i + 1].corner);
          i = j;
        }
      }
    }
    if (broken) {
      for (std::size_t i = undo.size(); i-- > 0;) tris[undo[i].first] = undo[i].second;
      lists.reset();
      return false;
    }
    if (!flipped) break;
  }
  if (keep == Keep::nothing) {
    lists.reset();
  } else if (keep == Keep::pairs_any_order) {
    lists->gone.insert(lists->gone.end(), gone.begin(), gone.end());
    lists->made.insert(lists->made.end(), made.begin(), made.end());
    replace_flipped(lists->pairs, lists->gone, lists->made);
    lists->stale.clear();
    lists->fresh.clear();
    lists->gone.clear();
    lists->made.clear();
  } else if (!touched_list.empty()) {
    merge_fresh(*lists);
    lists->fresh = fresh_pairs(lists->inc, tris, touched, touched_list);
    lists->stale = std::move(touched);
    lists->gone = std::move(gone);
    lists->made = std::move(made);
  }
  return true;
}

}  // namespace

double triangle_quality_metric(const SizeField* size_field, Point a, Point b, Point c) {
  return quality_from_lengths(side_length(size_field, a, b), side_length(size_field, b, c),
                              side_length(size_field, c, a));
}

namespace {

// The swap passes on the lists `inc` (see flip_passes), falling back to
// rebuilding the edge map for every pass.
void swap_edges_on(CDTOutput& output, const SizeField* size_field, const std::vector<std::uint8_t>& seam_f,
                   const LengthGuard& guard, std::optional<Lists>& inc, Keep keep) {
  const auto& v = output.vertices;
  const bool guarded = guard.active();
  const bool done = flip_passes(output, inc, 10, seam_f, false, keep,
                                [&](std::size_t a, std::size_t b, std::size_t c, std::size_t d, const Incidence&) {
                                  // Both tests read positions only, so
                                  // their order is free. Without a field
                                  // the quality test goes first: it refuses
                                  // nearly every edge of a refined mesh,
                                  // most at its first look. With one, its
                                  // look-ups cost more than the orientation.
                                  // The length test, which few flips
                                  // reach, goes last.
                                  if (size_field == nullptr)
                                    return quality_gain_euclidean(v, a, b, c, d) &&
                                           flip_keeps_orientation(output, a, b, c, d) &&
                                           !(guarded && guard.lengthens(v, a, b, c, d));
                                  return flip_keeps_orientation(output, a, b, c, d) &&
                                         quality_gain(size_field, v, a, b, c, d) &&
                                         !(guarded && guard.lengthens(v, a, b, c, d));
                                });
  if (!done) swap_edges_rebuilt(output, size_field, seam_f, guard);
}

void swap_for_valence_on(CDTOutput& output, const std::vector<std::uint8_t>& seam_f, const LengthGuard& guard,
                         std::optional<Lists>& inc, Keep keep) {
  const std::size_t nb = output.num_boundary;
  const bool guarded = guard.active();
  // The length test reads positions only, which no flip moves: an edge it
  // refuses stays refused, as the passes after the first assume of every
  // test but the valences'.
  const bool done =
      flip_passes(output, inc, 5, seam_f, true, keep,
                  [&](std::size_t a, std::size_t b, std::size_t c, std::size_t d, const Incidence& lists) {
                    return valence_gain([&](std::size_t x) { return lists.valence(x); }, nb, a, b, c, d) &&
                           flip_keeps_shape(output, a, b, c, d) &&
                           !(guarded && guard.lengthens(output.vertices, a, b, c, d));
                  });
  if (!done) swap_for_valence_rebuilt(output, seam_f, guard);
}

}  // namespace

void swap_edges(CDTOutput& output, const SizeField* size_field, const SeamSet* seam,
                std::optional<double> target_edge_length) {
  types::check_triangle_indices(output);
  std::optional<Lists> inc;
  swap_edges_on(output, size_field, seam_flags(seam, output.vertices.size()),
                LengthGuard{size_field, target_edge_length}, inc, Keep::nothing);
}

void swap_for_valence(CDTOutput& output, const SeamSet* seam, const size_field::SizeField* size_field,
                      std::optional<double> target_edge_length) {
  types::check_triangle_indices(output);
  std::optional<Lists> inc;
  swap_for_valence_on(output, seam_flags(seam, output.vertices.size()), LengthGuard{size_field, target_edge_length},
                      inc, Keep::nothing);
}

namespace {

// Edge → triangles that use it (one entry per triangle side, so a list holds
// a triangle twice when two of its sides share the key), kept in ascending
// triangle order. Triangles live in an append-only array with tombstones, so
// the live ones stay in the order a list with removals and appends would have.
//
// Open addressing on the packed key (smaller << 32 | larger) with linear
// probing and backward-shift deletion; up to two triangles (nearly every
// edge) are held in the slot itself, longer lists in a side pool.
class EdgeTriangles {
 public:
  explicit EdgeTriangles(std::size_t expected) {
    std::size_t cap = 64;
    while (cap < 2 * expected + 16) cap *= 2;
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
  }
  void add(const Triangle& t, std::size_t id) {
    add_side(pack(t[0], t[1]), id);
    add_side(pack(t[1], t[2]), id);
    add_side(pack(t[2], t[0]), id);
  }
  void remove(const Triangle& t, std::size_t id) {
    remove_side(pack(t[0], t[1]), id);
    remove_side(pack(t[1], t[2]), id);
    remove_side(pack(t[2], t[0]), id);
  }
  // The list of the edge (empty when no triangle uses it).
  std::span<const std::size_t> find(std::size_t a, std::size_t b) const {
    const std::size_t i = locate(pack(a, b));
    return i == NONE ? std::span<const std::size_t>{} : list_at(i);
  }
  // The slot of a used edge, NONE otherwise; valid until the next change.
  std::size_t slot(std::size_t a, std::size_t b) const { return locate(pack(a, b)); }
  std::span<const std::size_t> list_at(std::size_t i) const {
    const Slot& s = slots_[i];
    if (s.n <= 2) return {s.ids, s.n};
    return pool_[s.extra];
  }
  // A mark the caller keeps per edge while it is used (dropped with it).
  bool queued(std::size_t i) const { return slots_[i].queued != 0; }
  void set_queued(std::size_t i, bool on) { slots_[i].queued = on ? 1 : 0; }
  // Vertex indices must stay below this for keys to pack.
  static constexpr std::size_t MAX_VERTICES = 0xFFFFFFFFu;

 private:
  static constexpr std::uint64_t EMPTY = ~std::uint64_t{0};
  struct Slot {
    std::uint64_t key = EMPTY;
    std::size_t ids[2] = {0, 0};
    std::uint32_t n : 31 = 0;
    std::uint32_t queued : 1 = 0;
    std::uint32_t extra = 0;
  };
  static std::uint64_t pack(std::size_t a, std::size_t b) {
    if (b < a) std::swap(a, b);
    return (static_cast<std::uint64_t>(a) << 32) | static_cast<std::uint64_t>(b);
  }
  std::size_t home(std::uint64_t k) const { return static_cast<std::size_t>(tw::mix64(k)) & mask_; }
  std::size_t locate(std::uint64_t k) const {
    for (std::size_t i = home(k);; i = (i + 1) & mask_) {
      if (slots_[i].key == k) return i;
      if (slots_[i].key == EMPTY) return NONE;
    }
  }
  void add_side(std::uint64_t k, std::size_t id) {
    if (2 * (size_ + 1) > slots_.size()) grow();
    std::size_t i = home(k);
    for (; slots_[i].key != EMPTY && slots_[i].key != k; i = (i + 1) & mask_) {
    }
    Slot& s = slots_[i];
    if (s.key == EMPTY) {
      s = Slot{};
      s.key = k;
      ++size_;
    }
    // New triangles always carry the largest id, so appending keeps the order.
    if (s.n < 2) {
      s.ids[s.n++] = id;
      return;
    }
    if (s.n == 2) {
      std::uint32_t e;
      if (!free_.empty()) {
        e = free_.back();
        free_.pop_back();
      } else {
        e = static_cast<std::uint32_t>(pool_.size());
        pool_.emplace_back();
      }
      pool_[e].assign({s.ids[0], s.ids[1]});
      s.extra = e;
    }
    pool_[s.extra].push_back(id);
    ++s.n;
  }
  void remove_side(std::uint64_t k, std::size_t id) {
    const std::size_t i = locate(k);
    if (i == NONE) return;
    Slot& s = slots_[i];
    if (s.n <= 2) {
      std::uint32_t j = 0;
      while (j < s.n && s.ids[j] != id) ++j;
      if (j == s.n) return;
      for (; j + 1 < s.n; ++j) s.ids[j] = s.ids[j + 1];
      --s.n;
      if (s.n == 0) erase_slot(i);
      return;
    }
    auto& list = pool_[s.extra];
    auto pos = std::find(list.begin(), list.end(), id);
    if (pos == list.end()) return;
    list.erase(pos);
    --s.n;
    if (s.n == 2) {
      s.ids[0] = list[0];
      s.ids[1] = list[1];
      list.clear();
      free_.push_back(s.extra);
    }
  }
  void erase_slot(std::size_t i) {
    // Shift back every later entry of the run that may live at i.
    std::size_t j = i;
    while (true) {
      j = (j + 1) & mask_;
      if (slots_[j].key == EMPTY) break;
      const std::size_t h = home(slots_[j].key);
      const bool stays = i <= j ? (h > i && h <= j) : (h > i || h <= j);
      if (stays) continue;
      slots_[i] = slots_[j];
      i = j;
    }
    slots_[i] = Slot{};
    --size_;
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.size() * 2, Slot{});
    mask_ = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.key == EMPTY) continue;
      std::size_t i = home(s.key);
      while (slots_[i].key != EMPTY) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }
  std::vector<Slot> slots_;
  std::size_t mask_ = 0, size_ = 0;
  std::vector<std::vector<std::size_t>> pool_;
  std::vector<std::uint32_t> free_;
};

struct SplitCandidate {
  double ratio;
  std::size_t a, b;
};
// Largest ratio first; among equal ratios the smaller edge key.
struct SplitOrder {
  bool operator()(const SplitCandidate& x, const SplitCandidate& y) const {
    if (x.ratio != y.ratio) return x.ratio < y.ratio;
    if (x.a != y.a) return x.a > y.a;
    return x.b > y.b;
  }
};

}  // namespace

namespace {

// A triangle that `finish_splits` leaves in place of a dead one: it holds
// no vertex.
constexpr Triangle DEAD_TRIANGLE = {NONE, NONE, NONE};

// Hands the live triangles (nonzero `alive`), in order, and the wire edges
// (sorted, when splitting changed them) back to the output. The dead ones
// are squeezed out in place: a new array would cost as many fresh pages as
// the mesh has triangles. With `keep_dead` they are left where they are as
// DEAD_TRIANGLE instead, for a caller that goes on with the same triangle
// numbers and squeezes them out itself (the order of the live ones is the
// same either way). `dead`, when given, lists every dead triangle once, so
// that they are found without a look at every `alive` entry (they lie in
// no pattern a branch could follow). `wire_split` false tells that no wire
// edge was split: the wire edges are then those handed in, unless some
// were repeated. A null `wire` stands for the set of the wire edges handed
// in (a caller that split none need not build it).
void finish_splits(CDTOutput& output, std::vector<Triangle>&& tris, const std::vector<std::uint8_t>& alive,
                   const tw::HashSet<EdgeKey>* wire, std::size_t splits, bool keep_dead = false,
                   const std::vector<std::size_t>* dead = nullptr, bool wire_split = true) {
  if (keep_dead && dead != nullptr) {
    for (std::size_t t : *dead) tris[t] = DEAD_TRIANGLE;
  } else if (keep_dead) {
    for (std::size_t t = 0; t < tris.size(); ++t)
      if (!alive[t]) tris[t] = DEAD_TRIANGLE;
  } else {
    std::size_t kept = 0;
    for (std::size_t t = 0; t < tris.size(); ++t)
      if (alive[t]) tris[kept++] = tris[t];
    tris.resize(kept);
  }
  output.triangles = std::move(tris);
  if (wire == nullptr) {
    // The set would hold the edges handed in without repeats; it differs
    // in size from them exactly when some are repeated.
    std::vector<EdgeKey>& w = output.wire_edges;
    if (std::is_sorted(w.begin(), w.end())) {
      w.erase(std::unique(w.begin(), w.end()), w.end());
    } else {
      std::vector<EdgeKey> s = w;
      std::sort(s.begin(), s.end());
      s.erase(std::unique(s.begin(), s.end()), s.end());
      if (s.size() != w.size() || splits > 0) w = std::move(s);
    }
  } else if (wire->size() != output.wire_edges.size() || (splits > 0 && wire_split)) {
    output.wire_edges.assign(wire->begin(), wire->end());
    std::sort(output.wire_edges.begin(), output.wire_edges.end());
  } else if (splits > 0 && !std::is_sorted(output.wire_edges.begin(), output.wire_edges.end())) {
    // The same edges as the set, none twice: sorted, as the set would be.
    std::sort(output.wire_edges.begin(), output.wire_edges.end());
  }
}

// An edge's length over its target: metric length over the local size
// (both at the edge's midpoint) with a size field, Euclidean length over
// the target length without one.
double split_ratio(const std::vector<Point>& verts, const SizeField* size_field,
                   std::optional<double> target_edge_length, std::size_t a, std::size_t b) {
  if (size_field != nullptr) {
    const Point m = types::midpoint(verts[a], verts[b]);
    const double h = size_field->interp(size_field->target_h, m[0], m[1]);
    return types::metric_length(*size_field, verts[a], verts[b]) / h;
  }
  return types::euclidean_length(verts[a], verts[b]) / *target_edge_length;
}

// Whether splitting a triangle's side so that its new vertex m faces the
// boundary side (x, y) only thins the triangle on (x, y): that side is
// longer than twice the split ratio, and the child (x, m, y) keeps one of
// its other two sides above the ratio, as they add up to about the long
// side. Measured at each side's own midpoint, a field's lengths need not
// add up: along a pole or an apex (long in (u, v), all but zero in 3-D) the
// side measures long where the field's grid does not sample the pole
// exactly, while the sides that leave it shrink as they are split; there
// the child's sides fall well short of the long side and the split is made.
bool thins_for_good(const std::vector<Point>& verts, const SizeField* size_field,
                    std::optional<double> target_edge_length, std::size_t x, std::size_t y, const Point& m) {
  const EdgeKey k = tw::edge_key(x, y);
  const double r = split_ratio(verts, size_field, target_edge_length, k.first, k.second);
  if (!(r > 2.8)) return false;
  if (size_field == nullptr) return true;
  auto ratio = [&](const Point& p, const Point& q) {
    const Point mid = types::midpoint(p, q);
    return types::metric_length(*size_field, p, q) / size_field->interp(size_field->target_h, mid[0], mid[1]);
  };
  return ratio(verts[x], m) + ratio(m, verts[y]) >= 0.9 * r;
}

// The refusal of a mesh past MAX_SPLIT_TRIANGLES.
[[noreturn]] void refuse_growth() {
  throw tw::SizeCapExceeded("face meshing would grow past the limit of " + std::to_string(MAX_SPLIT_TRIANGLES) +
                            " triangles");
}

// Whether a size field holds, at some node of its grid, a target size that
// is not positive and finite: next to it the sizes looked up fall to zero
// (or the ratios are infinite), and splitting there never ends.
bool sizes_unbounded(const SizeField* size_field) {
  if (size_field == nullptr) return false;
  const std::size_t n = std::min(tw::nan::sat_mul(size_field->nu, size_field->nv), size_field->target_h.size());
  for (std::size_t i = 0; i < n; ++i) {
    const double h = size_field->target_h[i];
    if (!(h > 0.0) || !(h <= std::numeric_limits<double>::max())) return true;
  }
  return false;
}

// Refuses, before any split, a face whose area at the target length needs
// more than MAX_SPLIT_TRIANGLES triangles once no shared edge is above 1.4
// times the target: such a triangle has at most the area of the equilateral
// one of side l = 1.4·target, apart from those on a wire edge (never split),
// which lie within l of it. Without a size field and with a positive
// target only; otherwise the splits stop at the limit instead.
void refuse_hopeless_target(const CDTOutput& output, const SizeField* size_field,
                            std::optional<double> target_edge_length) {
  // A zero or negative target (or NaN) is left to the split guards.
  if (size_field != nullptr || !target_edge_length.has_value() || !(*target_edge_length > 0.0)) return;
  const auto& verts = output.vertices;
  double area = 0.0, wire = 0.0;
  for (const Triangle& t : output.triangles)
    area += std::fabs(types::orient(verts[t[0]], verts[t[1]], verts[t[2]])) * 0.5;
  for (const EdgeKey& k : output.wire_edges)
    if (k.first < verts.size() && k.second < verts.size()) wire += types::euclidean_length(verts[k.first], verts[k.second]);
  const double l = 1.4 * *target_edge_length;
  const double needed = (area - 2.0 * wire * l) / (0.4330127018922193 * l * l);
  if (needed > static_cast<double>(MAX_SPLIT_TRIANGLES)) refuse_growth();
}

// Where the guards of MAX_EDGE_SPLITS and MAX_SPLIT_TRIANGLES stand.
struct SplitBudget {
  std::size_t triangles;  // in the mesh (dead ones not counted)
  // MAX_EDGE_SPLITS applies: with a size field that holds a size that is not
  // positive and finite, or without a rounding distance, always;
  // otherwise once an edge with an infinite ratio has been queued.
  bool capped;
  std::size_t splits = 0;
  bool spent() const { return capped && splits >= MAX_EDGE_SPLITS; }
  // A ratio about to be queued.
  void note(double r) { capped = capped || r == std::numeric_limits<double>::infinity(); }
  // A split whose edge had `parents` triangles, each replaced by two;
  // refused when the mesh would then pass MAX_SPLIT_TRIANGLES.
  void split(std::size_t parents) {
    if (parents > MAX_SPLIT_TRIANGLES - std::min(triangles, MAX_SPLIT_TRIANGLES)) refuse_growth();
    ++splits;
    triangles += parents;
  }
};

// The splits with an edge map from each edge to the sides that use it (a
// triangle with a repeated corner is listed once per side it has on the
// edge).
void split_mapped(CDTOutput& output, const SizeField* size_field, std::optional<double> target_edge_length,
                  const std::vector<std::uint8_t>& seam_f) {
  auto& verts = output.vertices;

  // Length over target; it depends only on the two endpoints, which never
  // move here, so a queued ratio stays true while its edge lives.
  auto ratio_of = [&](std::size_t a, std::size_t b) {
    return split_ratio(verts, size_field, target_edge_length, a, b);
  };

  // A new vertex closer than this to a side of the triangles it splits
  // would sit within rounding distance of that side (a wire segment, or an
  // edge that one could be flipped onto): the face would get a sliver that
  // welding and T-junction repair in 3-D cannot tell from an overlap.
  const double near = types::rounding_distance(output);

  std::vector<Triangle> tris = std::move(output.triangles);
  std::vector<std::uint8_t> alive(tris.size(), 1);
  // Packed edge keys need every vertex index below 2^32 - 1.
  // Each split adds a vertex and at least two triangles, and none is made
  // once there are MAX_SPLIT_TRIANGLES.
  TW_CHECK(verts.size() + MAX_SPLIT_TRIANGLES < EdgeTriangles::MAX_VERTICES, "too many vertices for edge splitting");
  EdgeTriangles edges(3 * tris.size());
  for (std::size_t t = 0; t < tris.size(); ++t) edges.add(tris[t], t);

  tw::HashSet<EdgeKey> wire;
  for (const EdgeKey& k : output.wire_edges) wire.insert(k);

  std::priority_queue<SplitCandidate, std::vector<SplitCandidate>, SplitOrder> queue;
  SplitBudget budget{tris.size(), sizes_unbounded(size_field) || !(near > 0.0)};
  // An edge is queued at most once at a time: its ratio never changes, so a
  // second entry would pop right after the first and find nothing to do.
  // The mark is cleared when the entry pops, so an edge refused then (a
  // flat child) can be queued again once a neighbouring split changes its
  // triangles.
  auto consider = [&](std::size_t x, std::size_t y) {
    const EdgeKey k = tw::edge_key(x, y);
    if (on_seam(seam_f, k.first, k.second)) return;
    const std::size_t i = edges.slot(k.first, k.second);
    if (i == NONE || edges.list_at(i).size() < 2 || edges.queued(i)) return;
    const double r = ratio_of(k.first, k.second);
    if (r > 1.4) {
      queue.push({r, k.first, k.second});
      edges.set_queued(i, true);
      budget.note(r);
    }
  };
  {
    // Every edge once, ascending by key.
    sides::SideGroups groups;
    sides::group_sides(tris, verts.size(), groups);
    for (std::size_t g = 0; g < groups.size(); ++g) consider(groups.lo(g), groups.hi(g));
  }

  std::vector<Triangle> children;
  std::vector<std::size_t> parents;
  while (!queue.empty() && !budget.spent()) {
    const SplitCandidate cand = queue.top();
    queue.pop();
    const std::size_t a = cand.a, b = cand.b;
    const std::size_t slot = edges.slot(a, b);
    if (slot == NONE) continue;  // gone since it was queued
    edges.set_queued(slot, false);
    const auto list = edges.list_at(slot);
    if (list.size() < 2) continue;

    const Point m = types::midpoint(verts[a], verts[b]);
    const std::size_t mi = verts.size();
    children.clear();
    parents.clear();
    // A side of the face's boundary (used by one triangle, so never split)
    // longer than twice the split ratio: a triangle on it always keeps one
    // of its other two sides above the ratio (the two add up to at least
    // the long side; in a field's metric nearly so), and both stay
    // candidates (the seam set keeps only edges that run along a side of the
    // box, and these two leave the side). So splitting them never settles:
    // it only thins the triangle on the long side (each split
    // halves its apex's distance from that side) until the apex lies within
    // rounding of the side or of one of its ends. Such a split is not made;
    // the triangles along that side stay as long as it is. In a field's
    // metric only where the lengths do add up (see thins_for_good).
    auto hopeless = [&](std::size_t x, std::size_t y) {
      if (edges.find(x, y).size() >= 2) return false;
      return thins_for_good(verts, size_field, target_edge_length, x, y, m);
    };
    bool flat = false;
    std::size_t last = NONE;
    for (std::size_t t : list) {
      if (t == last) continue;  // a triangle listed twice is split once
      last = t;
      const std::size_t c = third_vertex(tris[t], a, b);
      if (c == NONE) continue;
      const double o1 = types::orient(verts[a], m, verts[c]);
      const double o2 = types::orient(m, verts[b], verts[c]);
      // The midpoint must fall strictly on the parent's side pattern for
      // both children to keep its winding with a nonzero area.
      if (!((o1 > 0.0 && o2 > 0.0) || (o1 < 0.0 && o2 < 0.0))) {
        flat = true;
        break;
      }
      // Nor may it fall within rounding distance of the parent's other
      // sides (|orient| / length is its distance from their lines).
      if (std::fabs(o1) < near * types::euclidean_length(verts[a], verts[c]) ||
          std::fabs(o2) < near * types::euclidean_length(verts[b], verts[c]) ||
          split_makes_flat(verts[a], verts[b], m, verts[c], o1, o2) || hopeless(a, c) || hopeless(c, b)) {
        flat = true;
        break;
      }
      children.push_back(o1 > 0.0 ? Triangle{a, mi, c} : Triangle{a, c, mi});
      children.push_back(o2 > 0.0 ? Triangle{mi, b, c} : Triangle{mi, c, b});
      parents.push_back(t);
    }
    if (flat) continue;

    verts.push_back(m);
    budget.split(parents.size());
    for (std::size_t t : parents) {
      edges.remove(tris[t], t);
      alive[t] = 0;
    }
    const std::size_t first_child = tris.size();
    for (const Triangle& ch : children) {
      const std::size_t id = tris.size();
      tris.push_back(ch);
      alive.push_back(1);
      edges.add(ch, id);
    }
    if (wire.erase({a, b}) != 0) {
      wire.insert(tw::edge_key(a, mi));
      wire.insert(tw::edge_key(mi, b));
    }
    for (std::size_t id = first_child; id < tris.size(); ++id) {
      const Triangle& ch = tris[id];
      consider(ch[0], ch[1]);
      consider(ch[1], ch[2]);
      consider(ch[2], ch[0]);
    }
  }

  finish_splits(output, std::move(tris), alive, &wire, budget.splits);
}

// A set of packed edge keys (open addressing, linear probing, backward-shift
// deletion).
class KeySet {
 public:
  KeySet() : slots_(64, EMPTY), mask_(63) {}
  bool empty() const { return size_ == 0; }
  bool contains(std::uint64_t k) const {
    for (std::size_t i = home(k);; i = (i + 1) & mask_) {
      if (slots_[i] == k) return true;
      if (slots_[i] == EMPTY) return false;
    }
  }
  void insert(std::uint64_t k) {
    if (2 * (size_ + 1) > slots_.size()) grow();
    std::size_t i = home(k);
    for (; slots_[i] != EMPTY; i = (i + 1) & mask_)
      if (slots_[i] == k) return;
    slots_[i] = k;
    ++size_;
  }
  void erase(std::uint64_t k) {
    std::size_t i = home(k);
    for (;; i = (i + 1) & mask_) {
      if (slots_[i] == EMPTY) return;
      if (slots_[i] == k) break;
    }
    for (std::size_t j = i;;) {
      j = (j + 1) & mask_;
      if (slots_[j] == EMPTY) break;
      const std::size_t h = home(slots_[j]);
      const bool stays = i <= j ? (h > i && h <= j) : (h > i || h <= j);
      if (stays) continue;
      slots_[i] = slots_[j];
      i = j;
    }
    slots_[i] = EMPTY;
    --size_;
  }

 private:
  static constexpr std::uint64_t EMPTY = ~std::uint64_t{0};
  std::size_t home(std::uint64_t k) const { return static_cast<std::size_t>(tw::mix64(k)) & mask_; }
  void grow() {
    std::vector<std::uint64_t> old = std::move(slots_);
    slots_.assign(2 * old.size(), EMPTY);
    mask_ = slots_.size() - 1;
    size_ = 0;
    for (std::uint64_t k : old)
      if (k != EMPTY) insert(k);
  }
  std::vector<std::uint64_t> slots_;
  std::size_t mask_, size_ = 0;
};

// A map from packed keys to numbers (open addressing, linear probing). A
// key and its number share a slot, so that a look-up touches one place.
class KeyTimes {
 public:
  KeyTimes() : slots_(64, Slot{EMPTY, 0}), mask_(63) {}
  // The number stored for k, or `none`.
  std::uint64_t find(std::uint64_t k, std::uint64_t none) const {
    for (std::size_t i = home(k);; i = (i + 1) & mask_) {
      if (slots_[i].key == k) return slots_[i].val;
      if (slots_[i].key == EMPTY) return none;
    }
  }
  void set(std::uint64_t k, std::uint64_t v) {
    if (2 * (size_ + 1) > slots_.size()) grow();
    std::size_t i = home(k);
    for (; slots_[i].key != EMPTY && slots_[i].key != k; i = (i + 1) & mask_) {
    }
    if (slots_[i].key == EMPTY) ++size_;
    slots_[i] = Slot{k, v};
  }

 private:
  static constexpr std::uint64_t EMPTY = ~std::uint64_t{0};
  struct Slot {
    std::uint64_t key, val;
  };
  std::size_t home(std::uint64_t k) const { return static_cast<std::size_t>(tw::mix64(k)) & mask_; }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(2 * old.size(), Slot{EMPTY, 0});
    mask_ = slots_.size() - 1;
    size_ = 0;
    for (const Slot& x : old)
      if (x.key != EMPTY) set(x.key, x.val);
  }
  std::vector<Slot> slots_;
  std::size_t mask_, size_ = 0;
};

// A split candidate in the order of SplitOrder: the ratio's bits (ratios
// queued are above 1.4, so their bits order like them) and the packed edge
// key, complemented so that the smaller key ranks first. Nearly every edge a
// split offers is shorter than the one split, which the score queue's radix
// heap is made for.
struct SplitItem {
  std::uint64_t score_bits, rank;
  static SplitItem of(double ratio, std::uint64_t edge) { return {std::bit_cast<std::uint64_t>(ratio), ~edge}; }
  std::uint64_t key() const { return rank; }
  std::uint64_t edge() const { return ~rank; }
};
using SplitQueue = ScoreQueue<SplitItem>;

// The slot i of t's side (t[i], t[(i + 1) % 3]) that joins its corners x and y.
int side_of(const Triangle& t, std::size_t x, std::size_t y) {
  const int ix = t[0] == x ? 0 : t[1] == x ? 1 : 2;
  return t[(ix + 1) % 3] == y ? ix : (ix + 2) % 3;
}

// The same splits as split_mapped, for triangles with three distinct
// corners: an edge's triangles are then those around its smaller end that
// hold its larger one, found in the (short) list of that vertex instead of
// a map over every edge. Returns false, changing nothing, for other meshes.
//
// A split leaves the number of triangles on every other edge as it was
// (each parent on (a, c) gives one child on it) and makes edges of two or
// more: so whether a side is shared by two or more triangles is kept per
// triangle side once known, and inherited by the children (it is looked up
// only for the few triangles split, in a mesh where most need none). Hence
// also an edge that can be queued is queued from the start (or from when it
// is made) until it is taken out, and then split (and gone for good: every
// new edge holds the new vertex) or refused. Only a refused edge can be
// queued again, when a split of a neighbour changes its triangles; those
// are kept in a set. A second entry of one edge (the lists handed in may
// list an edge twice) pops right after the first, and finds it gone or
// refuses it again.
//
// With `hand_on`, the dead triangles are left in the output as
// DEAD_TRIANGLE and the triangles around each vertex (exact: every live
// triangle once in the list of each corner) are handed on in it, with the
// number of live triangles.
bool split_incident(CDTOutput& output, const SizeField* size_field, std::optional<double> target_edge_length,
                    const std::vector<std::uint8_t>& seam_f, std::optional<Lists>& lists,
                    std::optional<SplitHandOver>* hand_on = nullptr) {
  auto& verts = output.vertices;
  if (!lists.has_value() && !qualifies_for_lists(output.triangles, verts.size())) return false;
  // Each split adds a vertex and at least two triangles, and none is made
  // once there are MAX_SPLIT_TRIANGLES.
  TW_CHECK(verts.size() + MAX_SPLIT_TRIANGLES < EdgeTriangles::MAX_VERTICES, "too many vertices for edge splitting");

  auto ratio_of = [&](std::size_t a, std::size_t b) {
    return split_ratio(verts, size_field, target_edge_length, a, b);
  };
  const double near = types::rounding_distance(output);

  std::vector<Triangle> tris = std::move(output.triangles);
  // Per triangle: bit i, side i is used by two or more triangles; bit
  // i + 3, that bit is known; bit 7, the triangle lives (a dead one is 0).
  constexpr unsigned ALIVE = 0x80u, ALL_KNOWN = 0x38u;
  std::vector<std::uint8_t> state(tris.size(), ALIVE);
  Incidence inc = lists.has_value() ? std::move(lists->inc) : Incidence(tris, verts.size());
  auto pack = [](std::size_t x, std::size_t y) { return (static_cast<std::uint64_t>(x) << 32) | y; };
  // The live triangles on edge (x, y), ascending, into `out`, looked up
  // around the end with fewer triangles (repeated splits next to one vertex
  // can give it thousands).
  auto on_edge = [&](std::size_t x, std::size_t y, std::vector<std::size_t>& out) {
    if (inc.valence(y) < inc.valence(x)) std::swap(x, y);
    out.clear();
    for (std::uint32_t t : inc.of(x))
      if (holds(tris[t], y)) out.push_back(t);
    sides::sort_run(out, 0, out.size());
  };
  auto replace = [&](std::size_t v, std::size_t from, std::size_t to) {
    for (std::uint32_t& u : inc.of(v))
      if (u == from) {
        u = static_cast<std::uint32_t>(to);
        return;
      }
    TW_CHECK(false, "triangle missing from its vertex");
  };
  auto side_shared = [&](std::size_t t, std::size_t x, std::size_t y) {
    const int i = side_of(tris[t], x, y);
    if (((state[t] >> (i + 3)) & 1u) == 0) {
      if (inc.valence(y) < inc.valence(x)) std::swap(x, y);
      std::size_t n = 0;
      for (std::uint32_t u : inc.of(x)) n += holds(tris[u], y) ? 1 : 0;
      state[t] |= static_cast<std::uint8_t>((8u | (n >= 2 ? 1u : 0u)) << i);
    }
    return ((state[t] >> i) & 1u) != 0;
  };

  // The wire edges as a set, built from the ones handed in (which stay as
  // they are until finish_splits) when an edge between two wire vertices is
  // first split: most meshes split none.
  std::optional<tw::HashSet<EdgeKey>> wire;
  // Vertices on a wire edge: only an edge between two of them can be one.
  std::vector<std::uint8_t> on_wire(verts.size(), 0);
  for (const EdgeKey& k : output.wire_edges) {
    if (k.first < on_wire.size() && k.second < on_wire.size()) on_wire[k.first] = on_wire[k.second] = 1;
  }

  SplitQueue queue;
  SplitBudget budget{tris.size(), sizes_unbounded(size_field) || !(near > 0.0)};
  KeySet refused;
  // The squared ratios of the edges first queued: splitting an edge r times
  // its target length ends in about r^2 times as many triangles around it.
  double offered_sq = 0.0;
  // Without a size field nearly every edge of a refined mesh is well below
  // the ratio: a squared length up to `below`, a little under the square
  // of 1.4 times the target, puts it below without a root and a division
  // (the margin covers their rounding, and that of `below`, many times).
  double below = 0.0;
  if (size_field == nullptr) {
    const double l = 1.4 * *target_edge_length;
    if (const double b = l * l * (1.0 - 1e-6); std::isnormal(b)) below = b;
  }
  // A new edge (lo < hi) of two or more triangles.
  auto offer = [&](std::size_t lo, std::size_t hi) {
    if (on_seam(seam_f, lo, hi)) return;
    if (below > 0.0) {
      const Point &p = verts[lo], &q = verts[hi];
      const double du = q[0] - p[0], dv = q[1] - p[1];
      if (du * du + dv * dv <= below) return;
    }
    const double r = ratio_of(lo, hi);
    if (r > 1.4) {
      queue.put(SplitItem::of(r, pack(lo, hi)));
      budget.note(r);
      offered_sq += r * r;
    }
  };
  // An edge whose triangles a split changed: queued again if it was refused
  // (its ratio was noted when it was first queued).
  auto offer_again = [&](std::size_t x, std::size_t y, bool is_shared) {
    if (!is_shared || refused.empty()) return;
    const std::uint64_t k = pack(std::min(x, y), std::max(x, y));
    if (!refused.contains(k)) return;
    refused.erase(k);
    queue.put(SplitItem::of(ratio_of(std::min(x, y), std::max(x, y)), k));
  };
  {
    // Every edge of two or more triangles.
    if (lists.has_value()) {
      // In key order the smaller ends come in order, the larger ones
      // anywhere: those further on are fetched ahead.
      constexpr std::size_t AHEAD = 16;
      const std::vector<PairEntry>& pairs = lists->pairs;
      // Nearly every edge is below `below` when there is one, which is told
      // here without a call (offer tells it again for the others).
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i + AHEAD < pairs.size()) __builtin_prefetch(verts.data() + (pairs[i + AHEAD].key & 0xFFFFFFFFu));
        const std::size_t lo = pairs[i].key >> 32, hi = pairs[i].key & 0xFFFFFFFFu;
        const Point &p = verts[lo], &q = verts[hi];
        const double du = q[0] - p[0], dv = q[1] - p[1];
        if (below > 0.0 && du * du + dv * dv <= below) continue;
        offer(lo, hi);
      }
      lists.reset();
    } else if (below > 0.0) {
      // The few sides longer than `below` are found without grouping the
      // sides by edge; an edge is offered from the first of its triangles.
      for (std::size_t t = 0; t < tris.size(); ++t)
        for (int i = 0; i < 3; ++i) {
          std::size_t x = tris[t][i], y = tris[t][(i + 1) % 3];
          const double du = verts[y][0] - verts[x][0], dv = verts[y][1] - verts[x][1];
          if (du * du + dv * dv <= below) continue;
          if (inc.valence(y) < inc.valence(x)) std::swap(x, y);
          std::size_t n = 0, first = t;
          for (std::uint32_t u : inc.of(x))
            if (holds(tris[u], y)) {
              ++n;
              first = std::min<std::size_t>(first, u);
            }
          if (n >= 2 && first == t) offer(std::min(x, y), std::max(x, y));
        }
    } else {
      sides::SideGroups groups;
      sides::group_sides(tris, verts.size(), groups);
      for (std::size_t g = 0; g < groups.size(); ++g)
        if (groups.count(g) >= 2) offer(groups.lo(g), groups.hi(g));
    }
  }

  {
    // Room for what the splits will add, taken once: grown by doubling, the
    // arrays of a mesh that splitting makes many times larger would be
    // copied into fresh memory over and over (room never used costs
    // nothing). In meshes of all sizes the splits add about 1.6 to 1.8
    // triangle slots (dead ones included), 0.4 to 0.45 vertices and 3 to 5
    // list entries per unit of `offered_sq`.
    const double cap = budget.capped ? 8.0 * static_cast<double>(MAX_EDGE_SPLITS)
                                     : static_cast<double>(MAX_SPLIT_TRIANGLES);
    const std::size_t slots = tw::nan::sat_usize(std::min(2.0 * offered_sq, cap));
    reserve_more(tris, slots);
    reserve_more(state, slots);
    reserve_more(verts, slots / 4);
    reserve_more(on_wire, slots / 4);
    inc.reserve(slots / 4, 3 * slots);
  }
  std::vector<Triangle> children;
  std::vector<std::uint8_t> child_state;
  std::vector<std::size_t> parents, list;
  // The triangles split, and whether a wire edge was, for finish_splits.
  std::vector<std::size_t> dead;
  bool wire_split = false;
  // Per parent: its third vertex and whether its sides (a, c) and (c, b)
  // are shared.
  struct Apex {
    std::size_t c;
    bool s_ac, s_cb;
  };
  std::vector<Apex> apexes;
  // The candidates come in no order in space, so in a large mesh nearly
  // every look-up misses the cache, one after the other: where an end's
  // list lies, the list, its triangles, their third corners. So the next
  // candidates are taken out ahead, into `ahead` (best first), and their
  // look-ups are started while this one is worked on: for the next one
  // its ends and their lists, and its triangles at the end; in a mesh far
  // larger than the cache, a step further for each one nearer, for the
  // next four. A candidate is taken from `ahead` only while no item that
  // a split has queued since ranks before it: the order is the queue's.
  constexpr std::size_t AHEAD = 4;
  constexpr std::size_t DEEP_TRIANGLES = std::size_t{1} << 18;
  SplitItem ahead[AHEAD];
  std::size_t n_ahead = 0;
  // x ranks before y in the queue's order (higher score; among equal
  // scores the larger key).
  auto before = [](const SplitItem& x, const SplitItem& y) {
    return x.score_bits != y.score_bits ? x.score_bits > y.score_bits : x.key() > y.key();
  };
  auto take = [&](std::size_t want) {
    SplitItem x;
    if (n_ahead > 0 && (queue.empty() || !before(queue.top(), ahead[0]))) {
      x = ahead[0];
      std::copy(ahead + 1, ahead + n_ahead, ahead);
      --n_ahead;
    } else {
      x = queue.top();
      queue.pop();
    }
    for (; n_ahead < want && !queue.empty(); ++n_ahead) {
      const SplitItem y = queue.top();
      queue.pop();
      std::size_t i = n_ahead;
      for (; i > 0 && before(y, ahead[i - 1]); --i) ahead[i] = ahead[i - 1];
      ahead[i] = y;
    }
    return x.edge();
  };
  // The third corners of the next one's triangles, in a large mesh.
  constexpr std::size_t NEXT_C = 4;
  std::size_t next_c[NEXT_C];
  std::size_t n_next_c = 0;
  auto ends = [](const SplitItem& x, std::size_t& lo, std::size_t& hi) {
    lo = x.edge() >> 32;
    hi = x.edge() & 0xFFFFFFFFu;
  };
  // Starts fetching the triangles around the end of x's edge with the
  // shorter list (those on the edge among them) and their states.
  auto fetch_triangles = [&](const SplitItem& x) {
    std::size_t lo, hi;
    ends(x, lo, hi);
    if (inc.valence(hi) < inc.valence(lo)) std::swap(lo, hi);
    for (std::uint32_t t : inc.of(lo)) {
      __builtin_prefetch(&tris[t]);
      __builtin_prefetch(&state[t]);
    }
  };
  while ((n_ahead > 0 || !queue.empty()) && !budget.spent()) {
    const bool deep = tris.size() >= DEEP_TRIANGLES;
    const std::uint64_t edge = take(deep ? AHEAD : 1);
    const std::size_t a = edge >> 32, b = edge & 0xFFFFFFFFu;
    n_next_c = 0;
    if (n_ahead > 3) {
      std::size_t x, y;
      ends(ahead[3], x, y);
      inc.prefetch(x);
      inc.prefetch(y);
    }
    if (n_ahead > 2 || (!deep && n_ahead > 0)) {
      std::size_t x, y;
      ends(ahead[deep ? 2 : 0], x, y);
      __builtin_prefetch(&verts[x]);
      __builtin_prefetch(&verts[y]);
      __builtin_prefetch(inc.of(x).data());
      __builtin_prefetch(inc.of(y).data());
    }
    if (deep && n_ahead > 1) fetch_triangles(ahead[1]);
    if (deep && n_ahead > 0) {
      std::size_t x, y;
      ends(ahead[0], x, y);
      if (inc.valence(y) < inc.valence(x)) std::swap(x, y);
      for (std::uint32_t t : inc.of(x))
        if (const Triangle& tr = tris[t]; holds(tr, y) && n_next_c < NEXT_C) {
          const std::size_t c = third_vertex(tr, x, y);
          next_c[n_next_c++] = c;
          __builtin_prefetch(&verts[c]);
          inc.prefetch(c);
        }
    }
    on_edge(a, b, list);
    if (list.size() < 2) continue;  // gone since it was queued
    for (std::size_t t : list) {
      const std::size_t c = third_vertex(tris[t], a, b);
      __builtin_prefetch(&verts[c]);
      __builtin_prefetch(inc.of(c).data());
    }

    const Point m = types::midpoint(verts[a], verts[b]);
    const std::size_t mi = verts.size();
    children.clear();
    child_state.clear();
    parents.clear();
    apexes.clear();
    // See split_mapped.
    auto hopeless = [&](std::size_t x, std::size_t y, bool is_shared) {
      if (is_shared) return false;
      return thins_for_good(verts, size_field, target_edge_length, x, y, m);
    };
    bool flat = false;
    for (std::size_t t : list) {
      const std::size_t c = third_vertex(tris[t], a, b);
      const double o1 = types::orient(verts[a], m, verts[c]);
      const double o2 = types::orient(m, verts[b], verts[c]);
      if (!((o1 > 0.0 && o2 > 0.0) || (o1 < 0.0 && o2 < 0.0))) {
        flat = true;
        break;
      }
      if (std::fabs(o1) < near * types::euclidean_length(verts[a], verts[c]) ||
          std::fabs(o2) < near * types::euclidean_length(verts[b], verts[c]) ||
          split_makes_flat(verts[a], verts[b], m, verts[c], o1, o2)) {
        flat = true;
        break;
      }
      const bool s_ac = side_shared(t, a, c);
      const bool s_cb = side_shared(t, c, b);
      if (hopeless(a, c, s_ac) || hopeless(c, b, s_cb)) {
        flat = true;
        break;
      }
      // Sides: both halves of (a, b) and (c, m) are shared; (a, c) and
      // (c, b) as in the parent.
      if (o1 > 0.0) {
        children.push_back(Triangle{a, mi, c});
        child_state.push_back(static_cast<std::uint8_t>(ALIVE | ALL_KNOWN | 3u | (s_ac ? 4u : 0u)));
      } else {
        children.push_back(Triangle{a, c, mi});
        child_state.push_back(static_cast<std::uint8_t>(ALIVE | ALL_KNOWN | 6u | (s_ac ? 1u : 0u)));
      }
      children.push_back(o2 > 0.0 ? Triangle{mi, b, c} : Triangle{mi, c, b});
      child_state.push_back(static_cast<std::uint8_t>(ALIVE | ALL_KNOWN | 5u | (s_cb ? 2u : 0u)));
      parents.push_back(t);
      apexes.push_back({c, s_ac, s_cb});
    }
    if (flat) {
      refused.insert(edge);
      continue;
    }

    verts.push_back(m);
    inc.add_vertex();
    budget.split(parents.size());
    TW_CHECK(tris.size() + children.size() < 0xFFFFFFFFu, "too many triangles for edge splitting");
    // Parent i gives children first + 2i (on a) and first + 2i + 1 (on b),
    // which take its place in the lists of a, b and c.
    const std::size_t first = tris.size();
    for (std::size_t i = 0; i < children.size(); ++i) {
      tris.push_back(children[i]);
      state.push_back(child_state[i]);
    }
    for (std::size_t i = 0; i < parents.size(); ++i) {
      const std::size_t t = parents[i], c1 = first + 2 * i, c2 = c1 + 1;
      state[t] = 0;
      dead.push_back(t);
      replace(a, t, c1);
      replace(b, t, c2);
      replace(apexes[i].c, t, c1);
      inc.add(apexes[i].c, c2);
      inc.add(mi, c1);
      inc.add(mi, c2);
    }
    on_wire.push_back(0);
    if (on_wire[a] && on_wire[b]) {
      if (!wire.has_value()) wire.emplace(output.wire_edges.begin(), output.wire_edges.end());
      if (wire->erase({a, b}) != 0) {
        wire->insert(tw::edge_key(a, mi));
        wire->insert(tw::edge_key(mi, b));
        on_wire[mi] = 1;
        wire_split = true;
      }
    }
    // The new edges, and the old sides of the parents. The queue orders by
    // ratio and key alone, so the order in which they are offered does not
    // matter.
    offer(a, mi);
    offer(b, mi);
    for (std::size_t i = 0; i < apexes.size(); ++i) {
      const Apex& x = apexes[i];
      bool first_with_c = true;
      for (std::size_t j = 0; j < i; ++j) first_with_c = first_with_c && apexes[j].c != x.c;
      if (first_with_c) offer(x.c, mi);
      offer_again(a, x.c, x.s_ac);
      offer_again(x.c, b, x.s_cb);
    }
    // The next one's triangles, or in a large mesh the lists of their
    // third corners (where those lie fetched since this one started).
    if (deep) {
      for (std::size_t i = 0; i < n_next_c; ++i) __builtin_prefetch(inc.of(next_c[i]).data());
    } else if (n_ahead > 0) {
      fetch_triangles(ahead[0]);
    }
  }

  finish_splits(output, std::move(tris), state, wire.has_value() ? &*wire : nullptr, budget.splits,
                hand_on != nullptr, &dead, wire_split);
  if (hand_on != nullptr) hand_on->emplace(SplitHandOver{std::move(inc), budget.triangles});
  return true;
}

}  // namespace

void split_long_edges(CDTOutput& output, const SizeField* size_field,
                      std::optional<double> target_edge_length, const SeamSet* seam) {
  types::check_triangle_indices(output);
  if (size_field == nullptr && !target_edge_length.has_value()) return;
  const std::vector<std::uint8_t> seam_f = seam_flags(seam, output.vertices.size());
  refuse_hopeless_target(output, size_field, target_edge_length);
  std::optional<Lists> lists;
  if (!split_incident(output, size_field, target_edge_length, seam_f, lists))
    split_mapped(output, size_field, target_edge_length, seam_f);
}

namespace {

using Triple = std::array<std::size_t, 3>;


// Vertex indices below 2^32 (checked where the candidates are taken). Left
// unset when made by default: a list is grown to its largest size before it
// is written.
struct CollapseCandidate {
  CollapseCandidate() {}
  CollapseCandidate(std::size_t p_, std::size_t q_, double len)
      : p(static_cast<std::uint32_t>(p_)), q(static_cast<std::uint32_t>(q_)), length(len) {}
  std::uint32_t p, q;
  double length;
};

// Compares a Euclidean length √(du² + dv²) with a limit, taking the square
// root only where the squared length lies within 2^-40 of the squared limit:
// farther off, rounding cannot bring the root across the limit, so the
// answer is that of the root. NaN and limits whose square is not a normal
// number take the root always.
class LengthLimit {
 public:
  explicit LengthLimit(double limit) : limit_(limit) {
    const double l2 = limit * limit;
    usable_ = limit > 0.0 && std::isfinite(l2) && l2 > 1e-200;
    lo2_ = l2 * (1.0 - 0x1p-40);
    hi2_ = l2 * (1.0 + 0x1p-40);
    sure_hi2_ = usable_ ? hi2_ : std::numeric_limits<double>::infinity();
  }
  static double squared(const Point& p, const Point& q) {
    const double du = q[0] - p[0], dv = q[1] - p[1];
    return du * du + dv * dv;
  }
  // √x2 > limit.
  bool above(double x2) const {
    if (usable_) {
      if (x2 > hi2_) return true;
      if (x2 < lo2_) return false;
    }
    return std::sqrt(x2) > limit_;
  }
  // √x2 < limit.
  bool below(double x2) const {
    if (usable_) {
      if (x2 < lo2_) return true;
      if (x2 > hi2_) return false;
    }
    return std::sqrt(x2) < limit_;
  }
  // False only where below(x2) is false, told without a branch.
  bool maybe_below(double x2) const { return x2 <= sure_hi2_; }

 private:
  double limit_, lo2_ = 0.0, hi2_ = 0.0, sure_hi2_ = 0.0;
  bool usable_ = false;
};


// Keeps the first entry of every edge in a list sorted by length. The two
// entries of one edge (one per triangle side) have the same length to the
// bit, so they sit in the same run of equal lengths.
void keep_first_of_each_edge(std::vector<CollapseCandidate>& v, std::vector<std::pair<EdgeKey, std::size_t>>& scratch) {
  std::size_t w = 0;
  for (std::size_t i = 0; i < v.size();) {
    std::size_t j = i + 1;
    while (j < v.size() && v[j].length == v[i].length) ++j;
    if (j - i <= 16) {
      // Compared with the entries kept from this run, which sit at
      // [run_start, w): the compaction may already have written over the
      // run's own first entries.
      const std::size_t run_start = w;
      for (std::size_t k = i; k < j; ++k) {
        const EdgeKey key = tw::edge_key(v[k].p, v[k].q);
        bool seen = false;
        for (std::size_t m = run_start; m < w && !seen; ++m) seen = tw::edge_key(v[m].p, v[m].q) == key;
        if (!seen) v[w++] = v[k];
      }
    } else {
      scratch.clear();
      for (std::size_t k = i; k < j; ++k) scratch.push_back({tw::edge_key(v[k].p, v[k].q), k});
      std::sort(scratch.begin(), scratch.end());
      std::vector<std::uint8_t> first(j - i, 0);
      for (std::size_t k = 0; k < scratch.size(); ++k)
        if (k == 0 || scratch[k].first != scratch[k - 1].first) first[scratch[k].second - i] = 1;
      for (std::size_t k = i; k < j; ++k)
        if (first[k - i]) v[w++] = v[k];
    }
    i = j;
  }
  v.resize(w);
}

// Stable sort by length, shortest first, keeping the first entry of every
// edge: what a stable comparison sort and keep_first_of_each_edge give.
// For lengths that are all +0 or positive numbers (no NaN, no sign bit),
// one stable pass deals the entries into buckets, each holding one stretch
// of the range of lengths, the buckets in order. Both entries of an edge
// have the same length, so they share a bucket, where the first of them
// comes first; a short bucket is cut to the first entry of each edge and
// sorted by insertion as it is cut, so that the later one is never moved.
// `range`, when given, is the smallest and largest length, all lengths being
// known to be +0 or positive numbers.
void sort_by_length_first_of_each_edge(std::vector<CollapseCandidate>& v, std::vector<CollapseCandidate>& tmp,
                                       std::vector<std::uint32_t>& count,
                                       std::vector<std::pair<EdgeKey, std::size_t>>& scratch,
                                       std::optional<std::pair<double, double>> range = std::nullopt) {
  auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
  auto shorter = [](const CollapseCandidate& x, const CollapseCandidate& y) { return x.length < y.length; };
  auto by_comparison = [&] {
    std::stable_sort(v.begin(), v.end(), shorter);
    keep_first_of_each_edge(v, scratch);
  };
  // The bucket counts are kept in 32 bits.
  if (v.size() < 256 || v.size() >= 0xFFFFFFFFu) return by_comparison();
  double lo, hi;
  if (range.has_value()) {
    std::tie(lo, hi) = *range;
  } else {
    // No sign bit and no NaN, without a branch per entry.
    std::uint64_t signs = 0;
    bool numbers = true;
    for (const CollapseCandidate& c : v) {
      signs |= bits(c.length);
      numbers &= c.length == c.length;
    }
    if ((signs >> 63) != 0 || !numbers) return by_comparison();
    lo = hi = v[0].length;
    for (const CollapseCandidate& c : v) {
      lo = std::min(lo, c.length);
      hi = std::max(hi, c.length);
    }
  }
  // About two entries to a bucket when the lengths spread evenly. The
  // buckets split the range of values evenly: rounding keeps
  // (x - lo) * scale non-decreasing in x, so they are in order.
  const std::size_t buckets = std::bit_ceil(v.size() / 2);
  const double scale = static_cast<double>(buckets) / (hi - lo);
  if (!(hi > lo) || !std::isfinite(scale)) return by_comparison();
  auto bucket_of = [&](double x) { return std::min(static_cast<std::size_t>((x - lo) * scale), buckets - 1); };
  count.assign(buckets + 1, 0);
  for (const CollapseCandidate& c : v) ++count[bucket_of(c.length) + 1];
  for (std::size_t b = 0; b < buckets; ++b) count[b + 1] += count[b];
  tmp.resize(v.size());
  for (const CollapseCandidate& c : v) tmp[count[bucket_of(c.length)]++] = c;
  auto ends = [](const CollapseCandidate& c) { return (std::uint64_t{c.p} << 32) | c.q; };
  // The deal moved every bucket start to the next one's. Most buckets
  // are empty, in no pattern: the ends of the others are gathered first,
  // without a branch.
  std::size_t filled = 0;
  for (std::size_t b = 0, last = 0; b < buckets; ++b) {
    const std::uint32_t end = count[b];
    count[filled] = end;
    filled += end != last;
    last = end;
  }
  // The kept entries go back to v.
  std::size_t begin = 0, w = 0;
  std::vector<CollapseCandidate> long_bucket;
  for (std::size_t b = 0; b < filled; ++b) {
    const std::size_t end = count[b];
    if (end - begin > 32) {
      long_bucket.assign(tmp.begin() + static_cast<std::ptrdiff_t>(begin), tmp.begin() + static_cast<std::ptrdiff_t>(end));
      std::stable_sort(long_bucket.begin(), long_bucket.end(), shorter);
      keep_first_of_each_edge(long_bucket, scratch);
      std::copy(long_bucket.begin(), long_bucket.end(), v.begin() + static_cast<std::ptrdiff_t>(w));
      w += long_bucket.size();
    } else {
      const std::size_t first = w;
      for (std::size_t i = begin; i < end; ++i) {
        const CollapseCandidate e = tmp[i];
        // The same edge either way round.
        const std::uint64_t along = ends(e), against = (std::uint64_t{e.q} << 32) | e.p;
        bool seen = false;
        for (std::size_t m = first; m < w; ++m) {
          const std::uint64_t x = ends(v[m]);
          seen |= (x == along) | (x == against);
        }
        // Half the entries are seen, in no pattern: one seen is written
        // past the kept ones (v holds more entries than are kept) and not
        // counted.
        std::size_t j = w;
        for (; !seen && j > first && v[j - 1].length > e.length; --j) v[j] = v[j - 1];
        v[j] = e;
        w += !seen;
      }
    }
    begin = end;
  }
  v.resize(w);
}

}  // namespace

namespace {

// Meshes from this many triangles on outgrow the cache, so that fetching
// ahead pays.
constexpr std::size_t FETCH_AHEAD_TRIANGLES = 1 << 16;
// The merges of a sweep jump about more than a walk of the mesh: theirs
// pays from this many triangles on.
constexpr std::size_t FETCH_AHEAD_MERGES = 1 << 14;

// `with_set`: candidates deduplicated with a set of edge keys as they are
// met and sorted by a comparison sort, every sweep's candidates taken from
// every triangle, and every candidate examined in full (as first written),
// instead of sorted by lengths, taken again only around the vertices that
// changed, and refusals remembered.
//
// `handed`: the triangles around each vertex as split_incident hands them
// on, for triangles that may hold DEAD_TRIANGLE in place of dead ones.
void collapse_impl(CDTOutput& output, const SizeField* size_field, std::optional<double> target_edge_length,
                   bool with_set, std::optional<SplitHandOver> handed = std::nullopt) {
  if (size_field == nullptr && !target_edge_length.has_value()) return;
  const auto& verts = output.vertices;
  const std::size_t nv = verts.size();
  const std::size_t nb = output.num_boundary;
  const std::vector<std::uint8_t> on_wire = types::wire_edge_vertex_flags(output);
  const double limit_t = target_edge_length.value_or(0.0);

  std::vector<Triangle>& tris = output.triangles;
  // A deleted triangle has every corner set to DEAD: it then holds no
  // vertex, so the walks around a vertex pass it over like any other
  // triangle that does not hold the vertex.
  constexpr std::size_t DEAD = NONE;
  auto alive = [&](std::size_t t) { return tris[t][0] != DEAD; };
  std::size_t live = handed.has_value() ? handed->live : tris.size();

  // Triangles around each vertex: they answer R and C, and "already in S"
  // (a moved triangle holds p, so any live triangle it could repeat lies
  // around p), without walking the whole list. The lists are appended to
  // only: an entry whose triangle has died or no longer holds the vertex is
  // passed over when read (removing it at once would cost the length of the
  // list, and the vertices around a long wire edge can hold thousands). A
  // triangle with a repeated corner is listed twice there, which the stamps
  // below pass over like any repeat; a merge that would make such a
  // triangle is refused, so without them in the input no walk needs stamps.
  TW_CHECK(tris.size() < 0xFFFFFFFFu && nv < 0xFFFFFFFFu, "too many triangles for edge collapsing");
  Incidence around = handed.has_value() ? std::move(handed->inc) : Incidence(tris, nv);
  // Split hands on triangles with three distinct corners only.
  bool repeats = false;
  if (!handed.has_value())
    for (const Triangle& t : tris) repeats = repeats || t[0] == t[1] || t[1] == t[2] || t[0] == t[2];
  std::vector<std::size_t> stamp(repeats ? tris.size() : 0, 0);
  std::size_t visit = 0;
  auto first_visit = [&](std::size_t t) {
    if (!repeats) return true;
    if (stamp[t] == visit) return false;
    stamp[t] = visit;
    return true;
  };
  std::vector<std::uint32_t> corner_mark(nv, 0);
  std::uint32_t corner_visit = 0;

  // euclidean_length(x, y) > 1.5 T and < 0.7 T.
  const LengthLimit longest(1.5 * limit_t), shortest(0.7 * limit_t);
  auto too_long = [&](const Point& x, const Point& y) {
    if (size_field != nullptr) {
      const Point m = types::midpoint(x, y);
      const double h = size_field->interp(size_field->target_h, m[0], m[1]);
      return types::metric_length(*size_field, x, y) > 1.2 * h;
    }
    return longest.above(LengthLimit::squared(x, y));
  };
  // The length of the edge from p to q when it is short enough to merge.
  // Whether an edge qualifies, and its length, do not depend on its
  // direction (to the bit).
  auto short_length = [&](std::size_t p, std::size_t q, double& len) {
    if (size_field != nullptr) {
      len = types::metric_length(*size_field, verts[p], verts[q]);
      const Point m = types::midpoint(verts[p], verts[q]);
      const double h = size_field->interp(size_field->target_h, m[0], m[1]);
      return len < 0.3 * h;
    }
    const double x2 = LengthLimit::squared(verts[p], verts[q]);
    if (!shortest.below(x2)) return false;
    len = std::sqrt(x2);  // euclidean_length(p, q)
    return true;
  };

  // Vertices that no merge may touch: wire vertices and the ends of wire
  // edges.
  std::vector<std::uint8_t> fixed(nv, 0);
  for (std::size_t x = 0; x < nv; ++x) fixed[x] = x < nb || on_wire[x];
  // An edge is a candidate by its two ends alone, so a candidate of the
  // next sweep is either a candidate of this one or an edge that a merge
  // gave to its kept vertex: one of its ends is marked hot here (bit 0;
  // bit 1 repeats `fixed`, so that one look tells both). The first sweep
  // looks at every edge.
  std::vector<std::uint8_t> hot(nv);
  for (std::size_t x = 0; x < nv; ++x) hot[x] = static_cast<std::uint8_t>(fixed[x] << 1 | 1);

  // A merge of q into p reads only the live triangles around p and q. So a
  // merge refused once is refused again as long as no accepted merge has
  // changed or removed a triangle around p or q since: `touched` holds, per
  // vertex, the count of accepted merges when one last changed a triangle
  // of it, `refused` the count when a merge (p << 32 | q) was refused (low
  // 32 bits) and the moved triangle that refused it, if the walk names one
  // (high 32 bits, all ones otherwise). Every accepted merge takes a vertex
  // out of use, so the count stays below the number of vertices.
  std::uint32_t accepted = 0;
  std::vector<std::uint32_t> touched(nv, 0);
  KeyTimes refused;
  std::vector<CollapseCandidate> cands, sort_scratch;
  std::vector<std::uint32_t> sort_count;
  std::vector<std::pair<EdgeKey, std::size_t>> run_scratch;
  sides::EdgeSet seen;
  std::vector<std::uint8_t> removed(nv, 0);
  std::vector<std::size_t> in_use;  // where a sweep's candidates with both ends in use lie
  std::vector<std::size_t> removed_list, kept_list;
  std::vector<std::size_t> ring_r, ring_c;
  std::vector<Triple> added;

  // 1. Candidates in triangle order, one entry per side met; each edge
  // keeps its first after the sort.
  auto scan_all = [&]() {
    cands.clear();
    seen.clear();
    std::optional<std::pair<double, double>> range;
    if (size_field == nullptr && !with_set) {
      // Every side is written and kept only if it qualifies, without a
      // branch on the outcome (up to half the sides qualify, at random;
      // in later sweeps, after many merges, most triangles have a hot
      // corner). The list grows as it fills: on large meshes few sides
      // qualify.
      cands.resize(std::min(3 * tris.size(), std::max<std::size_t>(tris.size(), 4096)));
      std::size_t n = 0;
      // Triangles that splits made lie in no order in space: in a mesh
      // too large for the cache the corners of those further on are
      // fetched ahead.
      constexpr std::size_t AHEAD = 16;
      const bool fetch_ahead = tris.size() >= FETCH_AHEAD_TRIANGLES;
      for (std::size_t t = 0; t < tris.size(); ++t) {
        if (fetch_ahead && t + AHEAD < tris.size()) {
          const Triangle& ah = tris[t + AHEAD];
          if (ah[0] != DEAD) {
            __builtin_prefetch(verts.data() + ah[0]);
            __builtin_prefetch(verts.data() + ah[1]);
            __builtin_prefetch(verts.data() + ah[2]);
          }
        }
        if (!alive(t)) continue;
        if (n + 3 > cands.size()) cands.resize(2 * cands.size() + 3);
        // The corners read once (a store to the list could otherwise be
        // taken to change them).
        const Triangle tr = tris[t];
        const Point at[3] = {verts[tr[0]], verts[tr[1]], verts[tr[2]]};
        // An end may move only when not fixed, and the side is looked at
        // only when hot: neither end fixed and one hot.
        const std::uint8_t ht[3] = {hot[tr[0]], hot[tr[1]], hot[tr[2]]};
        // The squared length for now: the roots are taken below, for the
        // sides kept only.
        auto side = [&](int s, int e) {
          const double x2 = LengthLimit::squared(at[s], at[e]);
          const bool take = ((ht[s] | ht[e]) == 1) & shortest.maybe_below(x2);
          cands[n] = CollapseCandidate(tr[s], tr[e], x2);
          n += take;
        };
        side(0, 1);
        side(1, 2);
        side(2, 0);
      }
      // The sides kept that are not short after all (a few within rounding
      // of the limit) go here. The roots of squared lengths are +0 or
      // positive, and none of those kept is NaN: their range is taken here
      // for the sort.
      std::size_t w = 0;
      double lo = std::numeric_limits<double>::infinity(), hi = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        const CollapseCandidate c = cands[i];
        const double len = std::sqrt(c.length);  // euclidean_length(p, q)
        const bool keep = shortest.below(c.length);
        cands[w] = CollapseCandidate(c.p, c.q, len);
        w += keep;
        lo = std::min(lo, keep ? len : lo);
        hi = std::max(hi, keep ? len : hi);
      }
      cands.resize(w);
      range = {lo, hi};
    } else {
      for (std::size_t t = 0; t < tris.size(); ++t) {
        if (!alive(t)) continue;
        const Triangle& tr = tris[t];
        // Later sweeps: few vertices are hot.
        if (((hot[tr[0]] | hot[tr[1]] | hot[tr[2]]) & 1) == 0) continue;
        for (int s = 0; s < 3; ++s) {
          const std::size_t p = tr[s], q = tr[(s + 1) % 3];
          if ((fixed[p] | fixed[q]) || !((hot[p] | hot[q]) & 1)) continue;
          double len;
          if (!short_length(p, q, len)) continue;
          if (!with_set || seen.insert(tw::edge_key(p, q))) cands.emplace_back(p, q, len);
        }
      }
    }
    // 2. Shortest first, equal lengths in the order met; every recorded
    // length passed a `<` test, so none is NaN and the order is total. An
    // edge met again later is dropped (its first entry comes before).
    if (with_set) {
      std::stable_sort(cands.begin(), cands.end(),
                       [](const CollapseCandidate& x, const CollapseCandidate& y) { return x.length < y.length; });
    } else {
      sort_by_length_first_of_each_edge(cands, sort_scratch, sort_count, run_scratch, range);
    }
  };

  // Later sweeps' candidates from this one's, when few vertices changed.
  // An edge keeps its triangles, and so its first side in triangle order,
  // unless a merge gave an end of it away (the edge is gone) or kept an end
  // of it (the kept vertex gained and lost triangles). So the next list is
  // this one without the edges at kept and removed vertices, merged by
  // (length, first side) with the short edges around the kept vertices,
  // each taken at its first side. Needs three distinct corners in every
  // triangle: two sides of a triangle then touch a vertex.
  const bool full_scan = with_set || repeats;
  // A side met around a kept vertex: the edge in the side's direction (its
  // length set once the edge qualifies), and where the side lies.
  struct Side {
    CollapseCandidate c;
    std::size_t pos;  // 3 · triangle + slot of the side's start
  };
  // Made at their first use.
  std::vector<std::uint32_t> changed, side_mark;
  std::vector<std::uint32_t> side_slot;
  std::uint32_t change_mark = 0, side_visit = 0;
  std::vector<Side> local, fresh;
  // The first side, in triangle order, of the edge {a, b}, which a live
  // triangle holds.
  auto first_side = [&](std::size_t a, std::size_t b) {
    if (around.valence(b) < around.valence(a)) std::swap(a, b);
    std::size_t best = NONE;
    for (std::uint32_t t : around.of(a)) {
      const Triangle& tr = tris[t];
      for (std::size_t k = 0; k < 3; ++k) {
        const std::size_t x = tr[k], y = tr[(k + 1) % 3];
        if ((x == a && y == b) || (x == b && y == a)) best = std::min(best, 3 * std::size_t{t} + k);
      }
    }
    return best;
  };
  // Marks the kept and removed vertices; the number of distinct kept ones
  // still in use.
  auto mark_changed = [&]() {
    if (changed.empty()) changed.assign(nv, 0);
    // Marks from earlier sweeps only need to be below this one's.
    if (change_mark == 0x7FFFFFFFu) {
      std::fill(changed.begin(), changed.end(), 0);
      change_mark = 0;
    }
    ++change_mark;
    const std::uint32_t mark = 2 * change_mark;
    for (std::size_t v : removed_list) changed[v] = mark;
    std::size_t n = 0;
    for (std::size_t v : kept_list)
      if (changed[v] != mark) {
        changed[v] = mark;
        n += !removed[v];
      }
    return n;
  };
  auto next_candidates = [&]() {
    // 2·change_mark: kept or removed in the last sweep; one more: a kept
    // vertex whose edges are taken.
    const std::uint32_t mark = 2 * change_mark;
    if (side_mark.empty()) {
      side_mark.assign(nv, 0);
      side_slot.assign(nv, 0);
    }
    fresh.clear();
    // As in the sweep: the kept vertices come in no order in space.
    const bool fetch_ahead = tris.size() >= FETCH_AHEAD_TRIANGLES;
    for (std::size_t ki = 0; ki < kept_list.size(); ++ki) {
      if (fetch_ahead && ki + 3 < kept_list.size()) around.prefetch(kept_list[ki + 3]);
      if (fetch_ahead && ki + 2 < kept_list.size()) __builtin_prefetch(around.of(kept_list[ki + 2]).data());
      if (fetch_ahead && ki + 1 < kept_list.size())
        for (std::uint32_t t : around.of(kept_list[ki + 1])) __builtin_prefetch(tris.data() + t);
      const std::size_t p = kept_list[ki];
      if (changed[p] != mark || removed[p]) continue;
      changed[p] = mark + 1;
      if (++side_visit == 0) {
        std::fill(side_mark.begin(), side_mark.end(), 0);
        side_visit = 1;
      }
      local.clear();
      const auto list = around.of(p);
      std::size_t w = 0;
      for (std::size_t r = 0; r < list.size(); ++r) {
        const std::uint32_t t = list[r];
        const Triangle& tr = tris[t];
        const std::size_t i = tr[0] == p ? 0 : tr[1] == p ? 1 : tr[2] == p ? 2 : 3;
        if (i == 3) continue;
        list[w++] = t;
        // The two sides at p: (p, next) at slot i, (previous, p) at i + 2.
        const std::size_t nx = tr[(i + 1) % 3], pv = tr[(i + 2) % 3];
        const Side at_p[2] = {{CollapseCandidate(p, nx, 0.0), 3 * std::size_t{t} + i},
                              {CollapseCandidate(pv, p, 0.0), 3 * std::size_t{t} + (i + 2) % 3}};
        for (const Side& s : at_p) {
          const std::size_t x = s.c.p == p ? s.c.q : s.c.p;
          // An edge between two kept vertices is taken from its smaller end.
          if (fixed[x] || (changed[x] >= mark && x < p)) continue;
          if (side_mark[x] != side_visit) {
            side_mark[x] = side_visit;
            side_slot[x] = static_cast<std::uint32_t>(local.size());
            local.push_back(s);
          } else if (s.pos < local[side_slot[x]].pos) {
            local[side_slot[x]] = s;
          }
        }
      }
      around.truncate(p, w);
      for (Side& s : local)
        if (short_length(s.c.p, s.c.q, s.c.length)) fresh.push_back(s);
    }
    std::sort(fresh.begin(), fresh.end(), [](const Side& x, const Side& y) {
      return x.c.length != y.c.length ? x.c.length < y.c.length : x.pos < y.pos;
    });
    std::size_t n = 0;
    for (const CollapseCandidate& c : cands)
      if (changed[c.p] < mark && changed[c.q] < mark) cands[n++] = c;
    cands.resize(n);
    sort_scratch.clear();
    std::size_t i = 0, j = 0;
    while (i < cands.size() && j < fresh.size()) {
      const CollapseCandidate& c = cands[i];
      const Side& f = fresh[j];
      if (c.length < f.c.length || (c.length == f.c.length && first_side(c.p, c.q) < f.pos)) {
        sort_scratch.push_back(c);
        ++i;
      } else {
        sort_scratch.push_back(f.c);
        ++j;
      }
    }
    sort_scratch.insert(sort_scratch.end(), cands.begin() + static_cast<std::ptrdiff_t>(i), cands.end());
    for (; j < fresh.size(); ++j) sort_scratch.push_back(fresh[j].c);
    cands.swap(sort_scratch);
  };

  // Without a size field and with three distinct corners in every
  // triangle, no refusal depends on the order in which the triangles are
  // met (no area is summed and no triangle is met twice), and every moved
  // triangle holds p once with two corners other than p and q, its link
  // (kept as smaller << 32 | larger). So the walk around q tests each
  // triangle of C as it meets it and stops at the first refusal; two moved
  // triangles repeat each other when their links are equal; and a live
  // triangle around p repeats a moved one when its two corners other than
  // p are a link, which a triangle of R never passes: q is no link's
  // corner. The slot of a corner and whether a triangle is in R or C are
  // taken without a branch (they follow no pattern). Both walks drop the
  // stale entries they pass, and the walk around p notes where R's
  // entries lie in p's list, for the merge to drop them.
  const bool plain = size_field == nullptr && !repeats && !with_set;
  std::vector<std::uint64_t> link;
  std::vector<std::size_t> r_at;  // where R's entries lie in p's list
  // The plain walks' lists are grown only; these many entries are in use.
  std::size_t plain_r = 0, plain_c = 0, plain_r_at = 0;
  static constexpr std::size_t NEXT[3] = {1, 2, 0};
  // Whether the triangle tr, with q in slot i moved to p (at at_p), would get
  // an edge longer than the limit or lose its winding: the plain walk's test
  // of a triangle of C.
  auto misfits = [&](const Triangle& tr, std::size_t i, const Point& at_p) {
    const std::size_t ia = NEXT[i], ib = NEXT[ia];
    // The moved triangle's corners in their slots (orient's rounding
    // depends on their order); a squared length is the same to the bit
    // either way round.
    Point at[3];
    at[i] = at_p;
    at[ia] = verts[tr[ia]];
    at[ib] = verts[tr[ib]];
    const bool fits = !longest.above(LengthLimit::squared(at[0], at[1])) &
                      !longest.above(LengthLimit::squared(at[1], at[2])) &
                      !longest.above(LengthLimit::squared(at[2], at[0])) &
                      !(types::orient(at[0], at[1], at[2]) <= 0.0) &  // refused at <= 0 only: NaN passes
                      !flat_triangle(at[0], at[1], at[2]);
    return !fits;
  };
  // The triangle of C whose test refused the last merge the plain walk
  // refused, or NONE when another test did.
  std::size_t refuser = NONE;
  // Keeps the first w entries of v's list and those from r + 1 on.
  auto keep_rest = [&](std::span<std::uint32_t> list, std::size_t v, std::size_t w, std::size_t r) {
    if (w != r + 1)
      std::copy(list.begin() + static_cast<std::ptrdiff_t>(r + 1), list.end(),
                list.begin() + static_cast<std::ptrdiff_t>(w));
    around.truncate(v, w + (list.size() - r - 1));
  };
  auto examine_plain = [&](std::size_t p, std::size_t q) {
    refuser = NONE;
    const Point at_p = verts[p];
    std::size_t nc = 0;
    {
      const auto list = around.of(q);
      const std::size_t n = list.size();
      if (ring_r.size() < n) {
        ring_r.resize(n);
        ring_c.resize(n);
        link.resize(n);
      }
      std::size_t w = 0, nr = 0;
      for (std::size_t r = 0; r < n; ++r) {
        const std::uint32_t t = list[r];
        const Triangle tr = tris[t];
        const bool m1 = tr[1] == q, m2 = tr[2] == q;
        if (!((tr[0] == q) | m1 | m2)) continue;
        list[w++] = t;
        const std::size_t i = std::size_t{m1} + 2 * std::size_t{m2}, ia = NEXT[i], ib = NEXT[ia];
        const std::size_t a = tr[ia], b = tr[ib];
        const bool in_r = (a == p) | (b == p);
        // One branch, taken at a refusal only: whether the triangle is in
        // R follows no pattern.
        if (!in_r & misfits(tr, i, at_p)) {
          keep_rest(list, q, w, r);
          refuser = t;
          return false;
        }
        ring_r[nr] = t;
        nr += in_r;
        ring_c[nc] = t;
        link[nc] = (std::uint64_t{std::min(a, b)} << 32) | std::max(a, b);
        nc += !in_r;
      }
      around.truncate(q, w);
      plain_r = nr;
      plain_c = nc;
    }
    sides::sort_run(link, 0, nc);
    for (std::size_t k = 1; k < nc; ++k)
      if (link[k] == link[k - 1]) return false;
    if (++corner_visit == 0) {
      std::fill(corner_mark.begin(), corner_mark.end(), 0);
      corner_visit = 1;
    }
    for (std::size_t k = 0; k < nc; ++k) corner_mark[link[k] >> 32] = corner_mark[link[k] & 0xFFFFFFFFu] = corner_visit;
    const auto list = around.of(p);
    const std::size_t n = list.size();
    if (r_at.size() < n) r_at.resize(n);
    std::size_t w = 0, nr = 0;
    for (std::size_t r = 0; r < n; ++r) {
      const std::uint32_t t = list[r];
      const Triangle tr = tris[t];
      const bool m1 = tr[1] == p, m2 = tr[2] == p;
      if (!((tr[0] == p) | m1 | m2)) continue;
      r_at[nr] = w;
      nr += (tr[0] == q) | (tr[1] == q) | (tr[2] == q);
      list[w++] = t;
      const std::size_t i = std::size_t{m1} + 2 * std::size_t{m2};
      const std::size_t x = tr[NEXT[i]], y = tr[NEXT[NEXT[i]]];
      // Both corners marked, told by one test: usually one is and the
      // other is not, in no pattern.
      if (((corner_mark[x] ^ corner_visit) | (corner_mark[y] ^ corner_visit)) == 0 &&
          std::binary_search(link.begin(), link.begin() + static_cast<std::ptrdiff_t>(nc),
                             x < y ? (std::uint64_t{x} << 32) | y : (std::uint64_t{y} << 32) | x)) {
        keep_rest(list, p, w, r);
        return false;
      }
    }
    around.truncate(p, w);
    plain_r_at = nr;
    return true;
  };

  for (bool first_sweep = true;; first_sweep = false) {
    // A walk around every changed vertex costs more than a look at every
    // triangle unless few changed.
    if (first_sweep || full_scan || 32 * mark_changed() > live) {
      scan_all();
    } else {
      next_candidates();
    }
    for (std::uint8_t& h : hot) h &= 2;
    for (const CollapseCandidate& c : cands) hot[c.p] |= 1, hot[c.q] |= 1;
    // 3. One sweep.
    for (std::size_t v : removed_list) removed[v] = 0;
    removed_list.clear();
    kept_list.clear();
    bool collapsed = false;
    // The candidates come in no order in space: in a mesh too large for the
    // cache, where the lists of the third one on lie, the lists of the one
    // after next, and the triangles and ends of the next, are fetched while
    // this one is worked on. Not in later sweeps, where most candidates are
    // passed over as refused before.
    const bool fetch_ahead = first_sweep && tris.size() >= FETCH_AHEAD_MERGES;
    // In a first sweep about half the candidates have lost an end to an
    // earlier merge, in no pattern. The others are gathered a batch ahead
    // of the one worked on, without a branch on each; an end merged away
    // stays so for the sweep, so only ends lost since the gathering are
    // looked at again below. The fetches ahead then go to candidates that
    // are worked on.
    std::size_t scout = 0, gathered = 0;
    if (in_use.size() < cands.size()) in_use.resize(cands.size());
    auto gather = [&] {
      const std::size_t upto = std::min(cands.size(), scout + 64);
      for (; scout < upto; ++scout) {
        in_use[gathered] = scout;
        gathered += (removed[cands[scout].p] | removed[cands[scout].q]) == 0;
      }
    };
    for (std::size_t k = 0;; ++k) {
      while (k + 4 > gathered && scout < cands.size()) gather();
      if (k >= gathered) break;
      if (fetch_ahead && k + 3 < gathered) {
        around.prefetch(cands[in_use[k + 3]].p);
        around.prefetch(cands[in_use[k + 3]].q);
      }
      if (fetch_ahead && k + 2 < gathered) {
        __builtin_prefetch(around.of(cands[in_use[k + 2]].p).data());
        __builtin_prefetch(around.of(cands[in_use[k + 2]].q).data());
      }
      if (fetch_ahead && k + 1 < gathered) {
        const CollapseCandidate& next = cands[in_use[k + 1]];
        __builtin_prefetch(verts.data() + next.p);
        __builtin_prefetch(verts.data() + next.q);
        for (std::uint32_t t : around.of(next.q)) __builtin_prefetch(tris.data() + t);
        for (std::uint32_t t : around.of(next.p)) __builtin_prefetch(tris.data() + t);
      }
      const CollapseCandidate& cand = cands[in_use[k]];
      const std::size_t p = cand.p, q = cand.q;
      if (removed[p] | removed[q]) continue;
      const std::uint64_t merge = (static_cast<std::uint64_t>(p) << 32) | q;
      // A merge appears once in a sweep's list: the first sweep finds none
      // refused before.
      const std::uint64_t last = first_sweep ? ~std::uint64_t{0} : refused.find(merge, ~std::uint64_t{0});
      if (!with_set && last != ~std::uint64_t{0}) {
        const std::uint32_t when = static_cast<std::uint32_t>(last);
        if (touched[p] <= when && touched[q] <= when) continue;
        // The triangle that refused the merge is looked at alone first:
        // while it holds q and not p it is still in C, and if it still
        // fails its test the merge is refused again without the walks. That
        // settles most merges refused before around which something changed
        // since.
        const std::size_t t = last >> 32;
        if (plain && t != 0xFFFFFFFFu) {
          const Triangle tr = tris[t];
          const bool m1 = tr[1] == q, m2 = tr[2] == q;
          if (((tr[0] == q) | m1 | m2) && !holds(tr, p) &&
              misfits(tr, std::size_t{m1} + 2 * std::size_t{m2}, verts[p])) {
            refused.set(merge, (last & ~std::uint64_t{0xFFFFFFFFu}) | accepted);
            continue;
          }
        }
      }
      bool ok = true;
      double old_area = 0.0, new_area = 0.0;
      if (plain) {
        ok = examine_plain(p, q);
      } else {
        ring_r.clear();
        ring_c.clear();
        added.clear();
        ++visit;
        {
          // A dead triangle never revives and a triangle gives up a vertex
          // only when that vertex is merged away, so an entry found stale here
          // stays stale: drop it while passing.
          const auto list = around.of(q);
          std::size_t w = 0;
          for (std::size_t r = 0; r < list.size(); ++r) {
            const std::size_t t = list[r];
            if (!holds(tris[t], q)) continue;
            list[w++] = static_cast<std::uint32_t>(t);
            if (!first_visit(t)) continue;
            (holds(tris[t], p) ? ring_r : ring_c).push_back(t);
          }
          around.truncate(q, w);
        }
        // The areas are summed in triangle order.
        if (size_field != nullptr) sides::sort_run(ring_c, 0, ring_c.size());

        for (std::size_t t : ring_c) {
          const Triangle& tr = tris[t];
          if (size_field != nullptr)
            old_area += std::fabs(types::orient(verts[tr[0]], verts[tr[1]], verts[tr[2]])) * 0.5;
          Triangle nt = tr;
          for (std::size_t& x : nt)
            if (x == q) x = p;
          if (nt[0] == nt[1] || nt[1] == nt[2] || nt[0] == nt[2]) {
            ok = false;
            break;
          }
          const double o = types::orient(verts[nt[0]], verts[nt[1]], verts[nt[2]]);
          if (o <= 0.0 || flat_triangle(verts[nt[0]], verts[nt[1]], verts[nt[2]])) {
            ok = false;
            break;
          }
          if (size_field != nullptr) new_area += std::fabs(o) * 0.5;
          if (too_long(verts[nt[0]], verts[nt[1]]) || too_long(verts[nt[1]], verts[nt[2]]) ||
              too_long(verts[nt[2]], verts[nt[0]])) {
            ok = false;
            break;
          }
          added.push_back(sides::sorted_corners(nt));
        }
        // No moved triangle may repeat another triangle: one of the others
        // (the live triangles around p that do not hold q; R and C all hold
        // q), or another moved one. Tested after the cheaper refusals; any
        // refusal refuses the whole merge.
        if (ok) {
          sides::sort_run(added, 0, added.size());
          if (std::adjacent_find(added.begin(), added.end()) != added.end()) ok = false;
        }
        if (ok) {
          // A triangle that repeats a moved one has all its corners in it:
          // the corners of the moved triangles are marked, and only a
          // triangle with three marked corners is looked up.
          if (++corner_visit == 0) {
            std::fill(corner_mark.begin(), corner_mark.end(), 0);
            corner_visit = 1;
          }
          for (const Triple& a : added)
            for (std::size_t x : a) corner_mark[x] = corner_visit;
          ++visit;
          for (std::size_t t : around.of(p)) {
            if (!holds(tris[t], p) || holds(tris[t], q) || !first_visit(t)) continue;
            const Triangle& tr = tris[t];
            if ((corner_mark[tr[0]] != corner_visit) | (corner_mark[tr[1]] != corner_visit) |
                (corner_mark[tr[2]] != corner_visit))
              continue;
            if (std::binary_search(added.begin(), added.end(), sides::sorted_corners(tr))) {
              ok = false;
              break;
            }
          }
        }
      }
      if (ok && size_field != nullptr && old_area > 0.0) {
        const double ratio = new_area / old_area;
        ok = ratio >= 0.3 && ratio <= 3.0;
      }
      if (!ok) {
        const std::uint64_t by = refuser == NONE ? 0xFFFFFFFFu : refuser;
        refused.set(merge, (by << 32) | accepted);
        continue;
      }
      // Accept: q merges into p.
      ++accepted;
      const std::span<const std::size_t> in_r(ring_r.data(), plain ? plain_r : ring_r.size()),
          in_c(ring_c.data(), plain ? plain_c : ring_c.size());
      for (std::size_t t : in_r) {
        for (std::size_t x : tris[t]) touched[x] = accepted;
        tris[t] = {DEAD, DEAD, DEAD};
        --live;
      }
      // p's list loses R here: dropping those entries (and any other stale
      // ones) leaves room for C in place, where growing the list would move
      // it to the end of the shared array, and so grow that array.
      if (plain) {
        // The walk around p dropped the stale entries and noted R's; each
        // is overwritten by the last entry, from the last one back.
        const auto list = around.of(p);
        std::size_t n = list.size();
        for (std::size_t i = plain_r_at; i-- > 0;) list[r_at[i]] = list[--n];
        around.truncate(p, n);
      } else {
        const auto list = around.of(p);
        std::size_t w = 0;
        for (std::size_t r = 0; r < list.size(); ++r)
          if (holds(tris[list[r]], p)) list[w++] = list[r];
        around.truncate(p, w);
      }
      for (std::size_t t : in_c) {
        Triangle& tr = tris[t];
        // q's slot follows no pattern: the corners are chosen, not
        // branched on.
        for (std::size_t& x : tr) {
          touched[x] = accepted;
          x = x == q ? p : x;
        }
        touched[p] = accepted;
        around.add(p, t);  // its other corners already list it
      }
      removed[q] = 1;
      removed_list.push_back(q);
      kept_list.push_back(p);
      hot[p] |= 1;
      collapsed = true;
    }
    if (!collapsed) break;
  }

  // Every triangle is written, the dead ones over by the next: they lie
  // in no pattern a branch could follow.
  std::size_t w = 0;
  for (std::size_t t = 0; t < tris.size(); ++t) {
    const Triangle tr = tris[t];
    tris[w] = tr;
    w += tr[0] != DEAD;
  }
  tris.resize(w);
}

}  // namespace

void collapse_short_edges(CDTOutput& output, const SizeField* size_field,
                          std::optional<double> target_edge_length) {
  types::check_triangle_indices(output);
  collapse_impl(output, size_field, target_edge_length, false);
}

void improve_all(CDTOutput& output, const SizeField* size_field, std::optional<double> target_edge_length,
                 const SeamSet* seam) {
  types::check_triangle_indices(output);
  const std::vector<std::uint8_t> seam_f = seam_flags(seam, output.vertices.size());
  // The lists that one pass leaves hold for the next one's start.
  std::optional<Lists> lists;
  const bool splits = size_field != nullptr || target_edge_length.has_value();
  swap_edges_on(output, size_field, seam_f, LengthGuard{size_field, target_edge_length}, lists,
                Keep::pairs_in_order);
  swap_for_valence_on(output, seam_f, LengthGuard{size_field, target_edge_length}, lists,
                      splits ? Keep::pairs_any_order : Keep::nothing);
  if (!splits) return;
  // Splitting by vertex lists leaves them, and the triangle numbers they
  // use, to the merges.
  refuse_hopeless_target(output, size_field, target_edge_length);
  std::optional<SplitHandOver> around;
  if (!split_incident(output, size_field, target_edge_length, seam_f, lists, &around))
    split_mapped(output, size_field, target_edge_length, seam_f);
  // Indices checked above; splitting makes only valid ones.
  collapse_impl(output, size_field, target_edge_length, false, std::move(around));
}

namespace with_edge_map {

void swap_edges(CDTOutput& output, const SizeField* size_field, const SeamSet* seam,
                std::optional<double> target_edge_length) {
  types::check_triangle_indices(output);
  swap_edges_rebuilt(output, size_field, seam_flags(seam, output.vertices.size()),
                     LengthGuard{size_field, target_edge_length});
}

void swap_for_valence(CDTOutput& output, const SeamSet* seam, const size_field::SizeField* size_field,
                      std::optional<double> target_edge_length) {
  types::check_triangle_indices(output);
  swap_for_valence_rebuilt(output, seam_flags(seam, output.vertices.size()),
                           LengthGuard{size_field, target_edge_length});
}

void split_long_edges(CDTOutput& output, const SizeField* size_field, std::optional<double> target_edge_length,
                      const SeamSet* seam) {
  types::check_triangle_indices(output);
  if (size_field == nullptr && !target_edge_length.has_value()) return;
  refuse_hopeless_target(output, size_field, target_edge_length);
  split_mapped(output, size_field, target_edge_length, seam_flags(seam, output.vertices.size()));
}

void collapse_short_edges(CDTOutput& output, const SizeField* size_field, std::optional<double> target_edge_length) {
  types::check_triangle_indices(output);
  collapse_impl(output, size_field, target_edge_length, true);
}

}  // namespace with_edge_map

}  // namespace tarnwick::cdt::improve
