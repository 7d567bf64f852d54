// Exact adaptive-precision geometric predicates (orientation and in-circle /
// in-sphere tests) after Shewchuk's adaptive-precision floating-point method.
//
// Every predicate first evaluates its determinant in plain floating point and
// accepts the result when its magnitude exceeds a static error bound times the
// permanent (the same expression with every term made nonnegative). Only when
// that filter fails does it go on to the adaptive stages: (B) the exact value
// of the determinant built from the rounded coordinate differences, (C) the
// same corrected by the first-order terms of the differences' rounding errors,
// and (D) the exact value of the determinant from the input coordinates.
//
// Return value: the value computed by the stage that settled the sign. In the
// common case that is the plain floating-point determinant, so callers may use
// its magnitude as a measure (twice the triangle area, six times the
// tetrahedron volume, ...). The exact stage returns the most significant
// component of the exact expansion, which carries the exact sign.
//
// Signs are exact for every finite input whose intermediate products neither
// overflow nor underflow the exponent range. A NaN coordinate gives NaN; an
// infinite determinant is returned as computed. A zero result may carry
// either sign bit: compare it numerically with 0.
//
// Sign conventions (the standard ones of the method):
//   orient2d(a, b, c)       = det[a-c; b-c] (2x2, the differences as rows)
//                           > 0 when a, b, c run counter-clockwise.
//   orient3d(a, b, c, d)    = det[a-d; b-d; c-d]
//                           > 0 when d lies below the plane through a, b, c,
//                             "below" meaning that a, b, c run
//                             counter-clockwise when seen from above (from the
//                             side opposite d). Equivalently orient3d(a,b,c,d) =
//                             -det[b-a; c-a; d-a]: the unit tetrahedron
//                             (0,0,0),(1,0,0),(0,1,0),(0,0,1) gives -1.
//   incircle(a, b, c, d)    > 0 when d lies strictly inside the circle through
//                             a, b, c and a, b, c run counter-clockwise
//                             (orient2d(a,b,c) > 0); the sign is reversed when
//                             they run clockwise; 0 when the four are
//                             cocircular.
//   insphere(a, b, c, d, e) > 0 when e lies strictly inside the sphere through
//                             a, b, c, d and orient3d(a,b,c,d) > 0; the sign is
//                             reversed when orient3d(a,b,c,d) < 0; 0 when the
//                             five are cospherical.
//
// Points are passed as pointers to 2 (orient2d, incircle) or 3 (orient3d,
// insphere) doubles. All functions are pure, allocate nothing and are safe to
// call from any number of threads. The floating-point evaluation order is
// fixed (the build disables contraction into fused multiply-adds), which the
// error bounds rely on.
#pragma once

#include <cmath>

namespace tarnwick::predicates {

// Which stage settled the sign (for tests and diagnostics).
enum class Stage : unsigned char {
  fast = 0,   // plain floating-point evaluation passed the static filter
  b = 1,      // exact value with rounded differences (or exact because the
              // differences were exact)
  c = 2,      // first-order corrected estimate
  exact = 3,  // exact evaluation from the input coordinates
};

namespace detail {

inline constexpr double EPS = 0x1p-53;  // half an ulp of 1.0

inline constexpr double CCW_BOUND_A = (3.0 + 16.0 * EPS) * EPS;
inline constexpr double O3D_BOUND_A = (7.0 + 56.0 * EPS) * EPS;
inline constexpr double ICC_BOUND_A = (10.0 + 96.0 * EPS) * EPS;
inline constexpr double ISP_BOUND_A = (16.0 + 224.0 * EPS) * EPS;

// The adaptive stages; `stage` (may be null) receives the settling stage.
double orient2d_adapt(const double* a, const double* b, const double* c, double detsum,
                      Stage* stage);
double orient3d_adapt(const double* a, const double* b, const double* c, const double* d,
                      double permanent, Stage* stage);
double incircle_adapt(const double* a, const double* b, const double* c, const double* d,
                      double permanent, Stage* stage);
double insphere_adapt(const double* a, const double* b, const double* c, const double* d,
                      const double* e, double permanent, Stage* stage);

// Plain floating-point evaluations with their filters, shared by the public
// inline functions and the stage-reporting variants.
inline double orient2d_impl(const double* a, const double* b, const double* c, Stage* stage) {
  const double detleft = (a[0] - c[0]) * (b[1] - c[1]);
  const double detright = (a[1] - c[1]) * (b[0] - c[0]);
  const double det = detleft - detright;
  double detsum;
  if (detleft > 0.0) {
    if (detright <= 0.0) goto settled;
    detsum = detleft + detright;
  } else if (detleft < 0.0) {
    if (detright >= 0.0) goto settled;
    detsum = -detleft - detright;
  } else {
    // detleft is zero (the determinant is -detright, exactly) or NaN.
    goto settled;
  }
  {
    const double bound = CCW_BOUND_A * detsum;
    // A NaN or infinite determinant (from infinite input) is returned as is.
    if (det >= bound || -det >= bound || !(std::fabs(det) <= 0x1.fffffffffffffp+1023))
      goto settled;
    return orient2d_adapt(a, b, c, detsum, stage);
  }
settled:
  if (stage) *stage = Stage::fast;
  return det;
}

// The plain stage of orient3d: the determinant of the differences to d in
// floating point, and the permanent its error bound is taken from
// (O3D_BOUND_A times it). True when that settles the sign, as the exact
// stages would give it.
inline bool orient3d_plain(const double* a, const double* b, const double* c, const double* d, double& det,
                           double& permanent) {
  const double adx = a[0] - d[0], bdx = b[0] - d[0], cdx = c[0] - d[0];
  const double ady = a[1] - d[1], bdy = b[1] - d[1], cdy = c[1] - d[1];
  const double adz = a[2] - d[2], bdz = b[2] - d[2], cdz = c[2] - d[2];
  const double bdxcdy = bdx * cdy, cdxbdy = cdx * bdy;
  const double cdxady = cdx * ady, adxcdy = adx * cdy;
  const double adxbdy = adx * bdy, bdxady = bdx * ady;
  det = adz * (bdxcdy - cdxbdy) + bdz * (cdxady - adxcdy) + cdz * (adxbdy - bdxady);
  permanent = (std::fabs(bdxcdy) + std::fabs(cdxbdy)) * std::fabs(adz) +
              (std::fabs(cdxady) + std::fabs(adxcdy)) * std::fabs(bdz) +
              (std::fabs(adxbdy) + std::fabs(bdxady)) * std::fabs(cdz);
  const double bound = O3D_BOUND_A * permanent;
  return det > bound || -det > bound || !(std::fabs(det) <= 0x1.fffffffffffffp+1023);
}

inline double orient3d_impl(const double* a, const double* b, const double* c, const double* d,
                            Stage* stage) {
  double det = 0.0, permanent = 0.0;
  if (orient3d_plain(a, b, c, d, det, permanent)) {
    if (stage) *stage = Stage::fast;
    return det;
  }
  return orient3d_adapt(a, b, c, d, permanent, stage);
}

inline double incircle_impl(const double* a, const double* b, const double* c, const double* d,
                            Stage* stage) {
  const double adx = a[0] - d[0], bdx = b[0] - d[0], cdx = c[0] - d[0];
  const double ady = a[1] - d[1], bdy = b[1] - d[1], cdy = c[1] - d[1];
  const double bdxcdy = bdx * cdy, cdxbdy = cdx * bdy;
  const double alift = adx * adx + ady * ady;
  const double cdxady = cdx * ady, adxcdy = adx * cdy;
  const double blift = bdx * bdx + bdy * bdy;
  const double adxbdy = adx * bdy, bdxady = bdx * ady;
  const double clift = cdx * cdx + cdy * cdy;
  const double det =
      alift * (bdxcdy - cdxbdy) + blift * (cdxady - adxcdy) + clift * (adxbdy - bdxady);
  const double permanent = (std::fabs(bdxcdy) + std::fabs(cdxbdy)) * alift +
                           (std::fabs(cdxady) + std::fabs(adxcdy)) * blift +
                           (std::fabs(adxbdy) + std::fabs(bdxady)) * clift;
  const double bound = ICC_BOUND_A * permanent;
  if (det > bound || -det > bound || !(std::fabs(det) <= 0x1.fffffffffffffp+1023)) {
    if (stage) *stage = Stage::fast;
    return det;
  }
  return incircle_adapt(a, b, c, d, permanent, stage);
}

double insphere_impl(const double* a, const double* b, const double* c, const double* d,
                     const double* e, Stage* stage);

}  // namespace detail

inline double orient2d(const double* a, const double* b, const double* c) {
  return detail::orient2d_impl(a, b, c, nullptr);
}
inline double orient3d(const double* a, const double* b, const double* c, const double* d) {
  return detail::orient3d_impl(a, b, c, d, nullptr);
}
inline double incircle(const double* a, const double* b, const double* c, const double* d) {
  return detail::incircle_impl(a, b, c, d, nullptr);
}
inline double insphere(const double* a, const double* b, const double* c, const double* d,
                       const double* e) {
  return detail::insphere_impl(a, b, c, d, e, nullptr);
}

// The same predicates, also reporting which stage settled the sign.
inline double orient2d(const double* a, const double* b, const double* c, Stage& stage) {
  return detail::orient2d_impl(a, b, c, &stage);
}
inline double orient3d(const double* a, const double* b, const double* c, const double* d,
                       Stage& stage) {
  return detail::orient3d_impl(a, b, c, d, &stage);
}
inline double incircle(const double* a, const double* b, const double* c, const double* d,
                       Stage& stage) {
  return detail::incircle_impl(a, b, c, d, &stage);
}
inline double insphere(const double* a, const double* b, const double* c, const double* d,
                       const double* e, Stage& stage) {
  return detail::insphere_impl(a, b, c, d, e, &stage);
}

}  // namespace tarnwick::predicates

namespace tw = tarnwick;
