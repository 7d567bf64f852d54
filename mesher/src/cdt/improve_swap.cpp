// The quality swap pass: flips of the diagonal of two triangles that raise
// the smaller of their shape qualities (see improve.hpp). Edge flipping
// after Lawson ("Software for C1 surface interpolation", 1977), with the
// shape measure in place of the empty-circle test.
#include <cmath>
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/nan.hpp"
#include "cdt/improve_flips.hpp"

namespace tarnwick::cdt::improve {

using namespace detail;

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
  const double old_q =
      tw::nan::min_pass(quality_from_lengths(lab, lbc, lca), quality_from_lengths(lab, lbd, lda));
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
  __m128d radicand =
      _mm_mul_pd(_mm_mul_pd(_mm_mul_pd(s, _mm_sub_pd(s, x)), _mm_sub_pd(s, y)), _mm_sub_pd(s, z));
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
  return {ab, _mm_unpacklo_pd(bc, bd), _mm_unpacklo_pd(ca, da),
          cd, _mm_unpacklo_pd(da, bc), _mm_unpacklo_pd(ca, bd)};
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
bool quality_gain_euclidean(const std::vector<Point>& v, std::size_t a, std::size_t b, std::size_t c,
                            std::size_t d) {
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
bool quality_gain_euclidean(const std::vector<Point>& v, std::size_t a, std::size_t b, std::size_t c,
                            std::size_t d) {
  return quality_gain(nullptr, v, a, b, c, d);
}
#endif

}  // namespace

double triangle_quality_metric(const SizeField* size_field, Point a, Point b, Point c) {
  return quality_from_lengths(side_length(size_field, a, b), side_length(size_field, b, c),
                              side_length(size_field, c, a));
}

namespace detail {

// The swap passes with one edge map per pass (see flip_passes_rebuilt).
void swap_edges_rebuilt(CDTOutput& output, const SizeField* size_field,
                        const std::vector<std::uint8_t>& seam_f, const LengthGuard& guard) {
  const auto& v = output.vertices;
  flip_passes_rebuilt(output, 10, seam_f, false,
                      [&](std::size_t a, std::size_t b, std::size_t c, std::size_t d,
                          const std::vector<std::size_t>&) {
                        return flip_keeps_orientation(output, a, b, c, d) &&
                               quality_gain(size_field, v, a, b, c, d) &&
                               !(guard.active() && guard.lengthens(v, a, b, c, d));
                      });
}

// The swap passes on the lists `inc` (see flip_passes), falling back to
// rebuilding the edge map for every pass.
void swap_edges_on(CDTOutput& output, const SizeField* size_field, const std::vector<std::uint8_t>& seam_f,
                   const LengthGuard& guard, std::optional<Lists>& inc, Keep keep) {
  const auto& v = output.vertices;
  const bool guarded = guard.active();
  const bool done = flip_passes(output, inc, 10, seam_f, false, keep,
                                [&](std::size_t a, std::size_t b, std::size_t c, std::size_t d,
                                    const Incidence&) {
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

}  // namespace detail

void swap_edges(CDTOutput& output, const SizeField* size_field, const SeamSet* seam,
                std::optional<double> target_edge_length) {
  types::check_triangle_indices(output);
  std::optional<Lists> inc;
  swap_edges_on(output, size_field, seam_flags(seam, output.vertices.size()),
                LengthGuard{size_field, target_edge_length}, inc, Keep::nothing);
}

}  // namespace tarnwick::cdt::improve
