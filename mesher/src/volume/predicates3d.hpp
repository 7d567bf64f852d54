// Exact 3-D geometric tests of the volume side.
//
// Orientation convention of the whole system: orient_3d(a, b, c, d) is
// det[b-a; c-a; d-a] = six times the signed volume of (a, b, c, d), positive
// when d lies on the side toward which (b-a)x(c-a) points. That is the
// negation of Shewchuk's orient3d; in_sphere is likewise his insphere negated,
// so it is > 0 when e lies strictly inside the sphere of a positively oriented
// (a, b, c, d).
//
// orient_3d and in_sphere are inlined with the plain floating-point stage
// (the common case in every hot loop); only calls whose determinant is close to
// zero go out of line to the adaptive stages. in_sphere's plain stage repeats
// the adaptive routine's own first stage operation for operation (filter
// included), so the value is the same whichever path answers.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/predicates.hpp"

namespace tarnwick::volume::predicates3d {

using Point = std::array<double, 3>;

namespace detail {
// Static error bound of the in-sphere first stage, (16 + 224e)e, e = 2^-53.
inline constexpr double ISP_ERRBOUND_A = tw::predicates::detail::ISP_BOUND_A;
static_assert(ISP_ERRBOUND_A == 1.7763568394002532e-15);
// Factor of the in-sphere pre-test bound on m^5 (m the largest difference).
inline constexpr double ISP_STATIC_FACTOR = ISP_ERRBOUND_A * 73.0;
inline double max_abs(double x, double y, double z) {
  return std::max(std::max(std::fabs(x), std::fabs(y)), std::fabs(z));
}
// The full adaptive in-sphere test, negated (out of line).
double in_sphere_slow(const Point& a, const Point& b, const Point& c, const Point& d,
                      const Point& e);
}  // namespace detail

// Exact sign of det[b-a; c-a; d-a]; in the common case its magnitude is the
// plain evaluation, i.e. six times the volume. Zero exactly when coplanar.
inline double orient_3d(const Point& a, const Point& b, const Point& c, const Point& d) {
  return -tw::predicates::orient3d(a.data(), b.data(), c.data(), d.data());
}

namespace detail {

// True when x is an integer of magnitude at most 512 (false for NaN).
inline bool small_integer(double x) {
  return std::fabs(x) <= 512.0 && static_cast<double>(static_cast<int>(x)) == x;
}

// True when every coordinate of p is an integer (false for NaN).
inline bool integral(const Point& p) {
  return std::trunc(p[0]) == p[0] && std::trunc(p[1]) == p[1] && std::trunc(p[2]) == p[2];
}

// The in-sphere determinant, negated. With SIGN_ONLY, only the sign of the
// result is meant: when every coordinate is an integer and every difference
// to e an integer of magnitude at most 512, the differences are exact and
// each product and sum of the plain evaluation is an integer below
// 72 * 512^5 < 2^53, so that evaluation is exact and answers without the
// adaptive stages (lattice inputs, where near-zero determinants are common).
// Integer coordinates are needed: a difference can round to a small integer
// without being one (512 - 2^-60 rounds to 512).
#if defined(__SSE2__)
// The plain evaluation of in_sphere_eval below with its cheap pre-test, two
// lanes at a time: lane 0 and lane 1 carry the same operations, operand for
// operand, as the scalar expressions (a - b computed as a + (-b) where a lane
// pairs a difference with a sum, which IEEE arithmetic makes the same), so
// the determinant is bit for bit the scalar one. True, with `out` = the
// negated determinant, when the pre-test accepts it.
[[gnu::always_inline]] inline bool in_sphere_pretest_sse2(const Point& pa, const Point& pb,
                                                          const Point& pc, const Point& pd,
                                                          const Point& pe, double& out) {
  const __m128d ex = _mm_set1_pd(pe[0]), ey = _mm_set1_pd(pe[1]), ez = _mm_set1_pd(pe[2]);
  // Lanes (a, c) and (b, d) of the differences to e.
  const __m128d x_ac = _mm_sub_pd(_mm_set_pd(pc[0], pa[0]), ex);
  const __m128d x_bd = _mm_sub_pd(_mm_set_pd(pd[0], pb[0]), ex);
  const __m128d y_ac = _mm_sub_pd(_mm_set_pd(pc[1], pa[1]), ey);
  const __m128d y_bd = _mm_sub_pd(_mm_set_pd(pd[1], pb[1]), ey);
  const __m128d z_ac = _mm_sub_pd(_mm_set_pd(pc[2], pa[2]), ez);
  const __m128d z_bd = _mm_sub_pd(_mm_set_pd(pd[2], pb[2]), ez);
  auto swap = [](__m128d v) { return _mm_shuffle_pd(v, v, 1); };
  // (ab, cd), (bc, da), (ac, bd): the 2x2 minors of the x and y columns.
  const __m128d ab_cd = _mm_sub_pd(_mm_mul_pd(x_ac, y_bd), _mm_mul_pd(x_bd, y_ac));
  const __m128d bc_da = _mm_sub_pd(_mm_mul_pd(x_bd, swap(y_ac)), _mm_mul_pd(swap(x_ac), y_bd));
  const __m128d x_ab = _mm_unpacklo_pd(x_ac, x_bd), x_cd = _mm_unpackhi_pd(x_ac, x_bd);
  const __m128d y_ab = _mm_unpacklo_pd(y_ac, y_bd), y_cd = _mm_unpackhi_pd(y_ac, y_bd);
  const __m128d ac_bd = _mm_sub_pd(_mm_mul_pd(x_ab, y_cd), _mm_mul_pd(x_cd, y_ab));
  const __m128d neg_lo = _mm_set_pd(0.0, -0.0);
  // (abc, cda) = ((aez bc - bez ac) + cez ab, (cez da + dez ac) + aez cd).
  const __m128d ac_ac = _mm_unpacklo_pd(ac_bd, ac_bd), bd_bd = _mm_unpackhi_pd(ac_bd, ac_bd);
  const __m128d abc_cda = _mm_add_pd(
      _mm_add_pd(_mm_mul_pd(z_ac, bc_da), _mm_xor_pd(_mm_mul_pd(z_bd, ac_ac), neg_lo)),
      _mm_mul_pd(swap(z_ac), ab_cd));
  // (bcd, dab) = ((bez cd - cez bd) + dez bc, (dez ab + aez bd) + bez da).
  const __m128d bcd_dab = _mm_add_pd(
      _mm_add_pd(_mm_mul_pd(z_bd, swap(ab_cd)), _mm_xor_pd(_mm_mul_pd(swap(z_ac), bd_bd), neg_lo)),
      _mm_mul_pd(swap(z_bd), bc_da));
  const __m128d lift_ac =
      _mm_add_pd(_mm_add_pd(_mm_mul_pd(x_ac, x_ac), _mm_mul_pd(y_ac, y_ac)), _mm_mul_pd(z_ac, z_ac));
  const __m128d lift_bd =
      _mm_add_pd(_mm_add_pd(_mm_mul_pd(x_bd, x_bd), _mm_mul_pd(y_bd, y_bd)), _mm_mul_pd(z_bd, z_bd));
  // (dlift abc - clift dab, blift cda - alift bcd), summed.
  const __m128d halves = _mm_sub_pd(_mm_mul_pd(swap(lift_bd), abc_cda),
                                    _mm_mul_pd(swap(lift_ac), swap(bcd_dab)));
  const double det = _mm_cvtsd_f64(_mm_add_sd(halves, swap(halves)));

  // The largest difference magnitude (a NaN difference makes det NaN, which
  // no bound accepts, whatever m comes out as).
  const __m128d abs_mask = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
  const __m128d mx = _mm_max_pd(_mm_max_pd(_mm_and_pd(x_ac, abs_mask), _mm_and_pd(x_bd, abs_mask)),
                                _mm_max_pd(_mm_and_pd(y_ac, abs_mask), _mm_and_pd(y_bd, abs_mask)));
  const __m128d mz = _mm_max_pd(_mm_and_pd(z_ac, abs_mask), _mm_and_pd(z_bd, abs_mask));
  const __m128d mm = _mm_max_pd(mx, mz);
  const double m = _mm_cvtsd_f64(_mm_max_sd(mm, swap(mm)));
  const double m2 = m * m;
  const double bound = ISP_STATIC_FACTOR * ((m2 * m2) * m);
  out = -det;
  return m >= 0x1p-100 && (det > bound || -det > bound);
}
#endif

// `slow(pa, pb, pc, pd, pe)` answers what the filters leave open: it must
// return in_sphere_slow's value for those points (or one of its sign, with
// SIGN_ONLY), e.g. from a memo of earlier answers.
template <bool SIGN_ONLY, class Slow>
[[gnu::always_inline]] inline double in_sphere_eval(const Point& pa, const Point& pb,
                                                    const Point& pc, const Point& pd,
                                                    const Point& pe, Slow&& slow) {
#if defined(__SSE2__)
  {
    double fast;
    if (in_sphere_pretest_sse2(pa, pb, pc, pd, pe, fast)) return fast;
  }
#endif
  const double aex = pa[0] - pe[0], bex = pb[0] - pe[0], cex = pc[0] - pe[0], dex = pd[0] - pe[0];
  const double aey = pa[1] - pe[1], bey = pb[1] - pe[1], cey = pc[1] - pe[1], dey = pd[1] - pe[1];
  const double aez = pa[2] - pe[2], bez = pb[2] - pe[2], cez = pc[2] - pe[2], dez = pd[2] - pe[2];

  const double aexbey = aex * bey, bexaey = bex * aey, ab = aexbey - bexaey;
  const double bexcey = bex * cey, cexbey = cex * bey, bc = bexcey - cexbey;
  const double cexdey = cex * dey, dexcey = dex * cey, cd = cexdey - dexcey;
  const double dexaey = dex * aey, aexdey = aex * dey, da = dexaey - aexdey;
  const double aexcey = aex * cey, cexaey = cex * aey, ac = aexcey - cexaey;
  const double bexdey = bex * dey, dexbey = dex * bey, bd = bexdey - dexbey;

  const double abc = aez * bc - bez * ac + cez * ab;
  const double bcd = bez * cd - cez * bd + dez * bc;
  const double cda = cez * da + dez * ac + aez * cd;
  const double dab = dez * ab + aez * bd + bez * da;

  const double alift = aex * aex + aey * aey + aez * aez;
  const double blift = bex * bex + bey * bey + bez * bez;
  const double clift = cex * cex + cey * cey + cez * cez;
  const double dlift = dex * dex + dey * dey + dez * dez;

  const double det = (dlift * abc - clift * dab) + (blift * cda - alift * bcd);

  // Cheap pre-test: with m the largest difference magnitude, every product
  // pair is at most 2m^2, every lift 3m^2, so the permanent below is at most
  // 72 m^5 (times a few roundings, covered by taking 73). A determinant clear
  // of that bound is clear of the exact bound too, and the value returned is
  // the same. Below 2^-100 (where roundings could underflow) or with a NaN,
  // the full bound decides. (With SSE2 the same test on the same values has
  // already been made above.)
#if !defined(__SSE2__)
  {
    const double m01 = detail::max_abs(aex, aey, aez), m23 = detail::max_abs(bex, bey, bez);
    const double m45 = detail::max_abs(cex, cey, cez), m67 = detail::max_abs(dex, dey, dez);
    const double m = std::max(std::max(m01, m23), std::max(m45, m67));
    const double m2 = m * m;
    const double bound = detail::ISP_STATIC_FACTOR * ((m2 * m2) * m);
    if (m >= 0x1p-100 && (det > bound || -det > bound)) return -det;
  }
#endif

  const double p_ab = std::fabs(aexbey) + std::fabs(bexaey);
  const double p_bc = std::fabs(bexcey) + std::fabs(cexbey);
  const double p_cd = std::fabs(cexdey) + std::fabs(dexcey);
  const double p_da = std::fabs(dexaey) + std::fabs(aexdey);
  const double p_ac = std::fabs(aexcey) + std::fabs(cexaey);
  const double p_bd = std::fabs(bexdey) + std::fabs(dexbey);
  const double aezp = std::fabs(aez), bezp = std::fabs(bez), cezp = std::fabs(cez),
               dezp = std::fabs(dez);
  const double permanent = ((p_cd * bezp + p_bd * cezp + p_bc * dezp) * alift +
                            (p_da * cezp + p_ac * dezp + p_cd * aezp) * blift) +
                           ((p_ab * dezp + p_bd * aezp + p_da * bezp) * clift +
                            (p_bc * aezp + p_ac * bezp + p_ab * cezp) * dlift);
  const double errbound = detail::ISP_ERRBOUND_A * permanent;
  if (det > errbound || -det > errbound) return -det;
  if constexpr (SIGN_ONLY) {
    if (small_integer(aex) && small_integer(aey) && small_integer(aez) && small_integer(bex) &&
        small_integer(bey) && small_integer(bez) && small_integer(cex) && small_integer(cey) &&
        small_integer(cez) && small_integer(dex) && small_integer(dey) && small_integer(dez) &&
        integral(pa) && integral(pb) && integral(pc) && integral(pd) && integral(pe))
      return -det;
  }
  return slow(pa, pb, pc, pd, pe);
}

template <bool SIGN_ONLY>
[[gnu::always_inline]] inline double in_sphere_eval(const Point& pa, const Point& pb,
                                                    const Point& pc, const Point& pd,
                                                    const Point& pe) {
  return in_sphere_eval<SIGN_ONLY>(pa, pb, pc, pd, pe, in_sphere_slow);
}

}  // namespace detail

// Exact sign: > 0 when e is strictly inside the sphere through a, b, c, d and
// orient_3d(a, b, c, d) > 0; reversed for a negatively oriented (a, b, c, d).
[[gnu::always_inline]] inline double in_sphere(const Point& pa, const Point& pb, const Point& pc,
                                               const Point& pd, const Point& pe) {
  return detail::in_sphere_eval<false>(pa, pb, pc, pd, pe);
}

// The sign of in_sphere (the magnitude may differ).
[[gnu::always_inline]] inline double in_sphere_sign(const Point& pa, const Point& pb,
                                                    const Point& pc, const Point& pd,
                                                    const Point& pe) {
  return detail::in_sphere_eval<true>(pa, pb, pc, pd, pe);
}

// in_sphere_sign with the undecided cases answered by `slow` (see
// detail::in_sphere_eval).
template <class Slow>
[[gnu::always_inline]] inline double in_sphere_sign_with(const Point& pa, const Point& pb,
                                                         const Point& pc, const Point& pd,
                                                         const Point& pe, Slow&& slow) {
  return detail::in_sphere_eval<true>(pa, pb, pc, pd, pe, slow);
}

// Orientation that is never zero for four points not on one line: an exact
// zero is broken by a symbolic perturbation ordered by the vertex ids.
// Throws InternalFailure when all twelve projected orientations vanish.
double orient_3d_sos(const Point& a, std::size_t ia, const Point& b, std::size_t ib,
                     const Point& c, std::size_t ic, const Point& d, std::size_t id);

// True when the open triangle and the open tetrahedron overlap beyond a
// tolerance of 1e-12 times the largest coordinate magnitude (separating axes);
// touching counts as separate; any NaN gives false.
bool tri_tet_interiors_overlap(const std::array<Point, 3>& tri, const std::array<Point, 4>& tet);

// The tetrahedron's side of that test, worked out once for a tetrahedron
// tested against many triangles: its face normals with their lengths and the
// tetrahedron's extent along them, its edges, its largest coordinate
// magnitude. The test with it gives the very answer of the plain one.
struct TetAxes {
  std::array<Point, 4> tet;
  std::array<Point, 4> face;          // the four face normals, in test order
  std::array<bool, 4> face_usable{};  // false when face[k] has zero length: no axis
  std::array<double, 4> face_inv{};   // 1 / length of face[k]
  std::array<double, 4> face_lo{}, face_hi{};  // the tetrahedron's extent along face[k]
  std::array<Point, 6> edge;          // tet[b] - tet[a] for the pairs (a, b) in test order
  double largest = 0.0;               // largest coordinate magnitude (NaN passed over)
};
TetAxes tet_axes(const std::array<Point, 4>& tet);

// The triangle's side, likewise, for a triangle tested against many
// tetrahedra: its normal, with its length and the triangle's extent along it,
// and its largest coordinate magnitude.
struct TriAxis {
  Point normal;
  bool usable = false;  // false when the normal has zero length: no axis
  double inv = 0.0;     // 1 / length of the normal
  double lo = 0.0, hi = 0.0;  // the triangle's extent along the normal
  double largest = 0.0;       // largest coordinate magnitude (NaN passed over)
};
TriAxis tri_axis(const std::array<Point, 3>& tri);

// The test with both sides worked out beforehand; `side` must be
// tri_axis(tri).
bool tri_tet_interiors_overlap_with(const std::array<Point, 3>& tri, const TriAxis& side, const TetAxes& axes);

}  // namespace tarnwick::volume::predicates3d
