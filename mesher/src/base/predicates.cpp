// Adaptive stages of the exact predicates (see predicates.hpp).
//
// Expansion arithmetic: a value is held exactly as an "expansion", a sum of
// doubles stored in order of increasing magnitude whose binary digits do not
// overlap. Two-sum and two-product give the exact rounding error of one
// addition or multiplication as a second double; expansion sums merge two
// expansions; scale-expansion multiplies an expansion by one double. Every
// routine drops zero components on the way out (keeping at least one), which
// keeps the expansions short; a NaN component is never equal to zero and so
// stays. The exactness arguments assume IEEE binary64 arithmetic with
// round-to-nearest-even and no contraction into fused multiply-adds.
//
// The adaptive stages of every predicate follow the same plan:
//   B  the determinant is evaluated exactly from the rounded coordinate
//      differences and its estimate is accepted against a tighter bound;
//   -  if the differences were computed exactly (all rounding tails zero),
//      that exact value is final;
//   C  the first-order terms of the differences' tails are added to the
//      estimate and accepted against a bound that also covers the
//      second-order terms;
//   D  the determinant is evaluated exactly from the input coordinates, as a
//      cofactor expansion of the (lifted) matrix with a column of ones.
#include "base/predicates.hpp"

namespace tarnwick::predicates::detail {
namespace {

constexpr double SPLITTER = 134217729.0;  // 2^27 + 1: splits a double into two 26-bit halves
constexpr double RESULT_BOUND = (3.0 + 8.0 * EPS) * EPS;
constexpr double CCW_BOUND_B = (2.0 + 12.0 * EPS) * EPS;
constexpr double CCW_BOUND_C = (9.0 + 64.0 * EPS) * EPS * EPS;
constexpr double O3D_BOUND_B = (3.0 + 28.0 * EPS) * EPS;
constexpr double O3D_BOUND_C = (26.0 + 288.0 * EPS) * EPS * EPS;
constexpr double ICC_BOUND_B = (4.0 + 48.0 * EPS) * EPS;
constexpr double ICC_BOUND_C = (44.0 + 576.0 * EPS) * EPS * EPS;
constexpr double ISP_BOUND_B = (5.0 + 72.0 * EPS) * EPS;
constexpr double ISP_BOUND_C = (71.0 + 1408.0 * EPS) * EPS * EPS;

// ---------------------------------------------------------------------------
// Error-free transformations of one operation.

// x + y = a + b exactly, x = fl(a + b); requires |a| >= |b| (or a == 0).
inline void fast_two_sum(double a, double b, double& x, double& y) {
  x = a + b;
  const double b_virtual = x - a;
  y = b - b_virtual;
}

// x + y = a + b exactly, x = fl(a + b), for any a and b.
inline void two_sum(double a, double b, double& x, double& y) {
  x = a + b;
  const double b_virtual = x - a;
  const double a_virtual = x - b_virtual;
  const double b_round = b - b_virtual;
  const double a_round = a - a_virtual;
  y = a_round + b_round;
}

// The rounding error of x = fl(a - b): a - b = x + tail exactly.
inline double two_diff_tail(double a, double b, double x) {
  const double b_virtual = a - x;
  const double a_virtual = x + b_virtual;
  const double b_round = b_virtual - b;
  const double a_round = a - a_virtual;
  return a_round + b_round;
}

inline void two_diff(double a, double b, double& x, double& y) {
  x = a - b;
  y = two_diff_tail(a, b, x);
}

// a = hi + lo with both halves holding at most 26 significant bits.
inline void split(double a, double& hi, double& lo) {
  const double c = SPLITTER * a;
  const double a_big = c - a;
  hi = c - a_big;
  lo = a - hi;
}

// x + y = a * b exactly, x = fl(a * b); b given already split.
inline void two_product_presplit(double a, double b, double b_hi, double b_lo, double& x,
                                 double& y) {
  x = a * b;
  double a_hi, a_lo;
  split(a, a_hi, a_lo);
  const double err1 = x - a_hi * b_hi;
  const double err2 = err1 - a_lo * b_hi;
  const double err3 = err2 - a_hi * b_lo;
  y = a_lo * b_lo - err3;
}

inline void two_product(double a, double b, double& x, double& y) {
  double b_hi, b_lo;
  split(b, b_hi, b_lo);
  two_product_presplit(a, b, b_hi, b_lo, x, y);
}

// (a1 + a0) - b as a three-component expansion x2 > x1 > x0 (by magnitude).
inline void two_one_diff(double a1, double a0, double b, double& x2, double& x1, double& x0) {
  double i;
  two_diff(a0, b, i, x0);
  two_sum(a1, i, x2, x1);
}

// (a1 + a0) - (b1 + b0) as a four-component expansion h[0..3], increasing.
inline void two_two_diff(double a1, double a0, double b1, double b0, double* h) {
  double j, k;
  two_one_diff(a1, a0, b0, j, k, h[0]);
  two_one_diff(j, k, b1, h[3], h[2], h[1]);
}

// a*b - c*d exactly, as a four-component expansion.
inline void product_diff(double a, double b, double c, double d, double* h) {
  double s1, s0, t1, t0;
  two_product(a, b, s1, s0);
  two_product(c, d, t1, t0);
  two_two_diff(s1, s0, t1, t0, h);
}

// ---------------------------------------------------------------------------
// Expansion arithmetic.

// h = e + f, zero components removed; h must not alias e or f. |h| <= elen + flen.
int sum(int elen, const double* e, int flen, const double* f, double* h) {
  int i = 0, j = 0, k = 0;
  // Merge the two expansions by increasing magnitude.
  auto next = [&]() -> double {
    if (j >= flen || (i < elen && std::fabs(e[i]) < std::fabs(f[j]))) return e[i++];
    return f[j++];
  };
  const int n = elen + flen;
  double q = next();
  double hh;
  if (n >= 2) {
    double qnew;
    fast_two_sum(next(), q, qnew, hh);
    q = qnew;
    if (hh != 0.0) h[k++] = hh;
    for (int m = 2; m < n; ++m) {
      two_sum(q, next(), qnew, hh);
      q = qnew;
      if (hh != 0.0) h[k++] = hh;
    }
  }
  if (q != 0.0 || k == 0) h[k++] = q;
  return k;
}

// h = e * b, zero components removed; h must not alias e. |h| <= 2 * elen.
int scale(int elen, const double* e, double b, double* h) {
  double b_hi, b_lo;
  split(b, b_hi, b_lo);
  double q, hh;
  int k = 0;
  two_product_presplit(e[0], b, b_hi, b_lo, q, hh);
  if (hh != 0.0) h[k++] = hh;
  for (int i = 1; i < elen; ++i) {
    double p1, p0, s;
    two_product_presplit(e[i], b, b_hi, b_lo, p1, p0);
    two_sum(q, p0, s, hh);
    if (hh != 0.0) h[k++] = hh;
    fast_two_sum(p1, s, q, hh);
    if (hh != 0.0) h[k++] = hh;
  }
  if (q != 0.0 || k == 0) h[k++] = q;
  return k;
}

void negate(int elen, double* e) {
  for (int i = 0; i < elen; ++i) e[i] = -e[i];
}

double estimate(int elen, const double* e) {
  double q = e[0];
  for (int i = 1; i < elen; ++i) q += e[i];
  return q;
}

// h = e * f for a short f (<= 8 components); |h| <= 2 * elen * flen.
// work needs room for 2 * elen + 2 * elen * flen doubles.
int product(int elen, const double* e, int flen, const double* f, double* h, double* work) {
  double* part = work;
  double* acc = work + 2 * elen;
  int n = scale(elen, e, f[0], (flen & 1) ? h : acc);
  // Ping-pong between h and acc so that the final sum lands in h.
  double* cur = (flen & 1) ? h : acc;
  double* other = (flen & 1) ? acc : h;
  for (int i = 1; i < flen; ++i) {
    const int np = scale(elen, e, f[i], part);
    n = sum(n, cur, np, part, other);
    std::swap(cur, other);
  }
  return n;
}

// a*a + b*b + c*c exactly (c may be omitted by passing 0.0 with three = false).
int lift(double x, double y, double z, bool three, double* h) {
  double x2[2], y2[2], z2[2], xy[4];
  two_product(x, x, x2[1], x2[0]);
  two_product(y, y, y2[1], y2[0]);
  const int n = sum(2, x2, 2, y2, xy);
  if (!three) {
    for (int i = 0; i < n; ++i) h[i] = xy[i];
    return n;
  }
  two_product(z, z, z2[1], z2[0]);
  return sum(n, xy, 2, z2, h);
}

// The xy minor of two input points: p.x * q.y - q.x * p.y (4 components).
inline void xy_minor(const double* p, const double* q, double* h) {
  product_diff(p[0], q[1], q[0], p[1], h);
}

// s1 + s2 + s3 of three 4-component expansions, with signs (12 components).
int sum3(const double* m1, bool neg1, const double* m2, bool neg2, const double* m3, bool neg3,
         double* h) {
  double a[4], b[4], c[4], ab[8];
  for (int i = 0; i < 4; ++i) {
    a[i] = neg1 ? -m1[i] : m1[i];
    b[i] = neg2 ? -m2[i] : m2[i];
    c[i] = neg3 ? -m3[i] : m3[i];
  }
  const int n = sum(4, a, 4, b, ab);
  return sum(n, ab, 4, c, h);
}

// det[[p 1]; [q 1]; [r 1]; [s 1]] (4x4, the points' x, y, z and a column of
// ones) from the six xy minors of the pairs, as at most 96 components:
//   pz (qr - qs + rs) + qz (ps - pr - rs) + rz (pq - ps + qs) + sz (pr - pq - qr).
int det4_ones(const double* p, const double* q, const double* r, const double* s,
              const double* pq, const double* pr, const double* ps, const double* qr,
              const double* qs, const double* rs, double* h) {
  double m[12], t[4][24], u[48], v[48];
  int n = sum3(qr, false, qs, true, rs, false, m);
  const int n0 = scale(n, m, p[2], t[0]);
  n = sum3(ps, false, pr, true, rs, true, m);
  const int n1 = scale(n, m, q[2], t[1]);
  n = sum3(pq, false, ps, true, qs, false, m);
  const int n2 = scale(n, m, r[2], t[2]);
  n = sum3(pr, false, pq, true, qr, true, m);
  const int n3 = scale(n, m, s[2], t[3]);
  const int nu = sum(n0, t[0], n1, t[1], u);
  const int nv = sum(n2, t[2], n3, t[3], v);
  return sum(nu, u, nv, v, h);
}

void report(Stage* stage, Stage s) {
  if (stage) *stage = s;
}

// ---------------------------------------------------------------------------
// Exact evaluations from the input coordinates.

[[gnu::noinline]] double orient2d_exact(const double* a, const double* b, const double* c) {
  double ab[4], bc[4], ca[4], h[12];
  xy_minor(a, b, ab);
  xy_minor(b, c, bc);
  xy_minor(c, a, ca);
  const int n = sum3(ab, false, bc, false, ca, false, h);
  return h[n - 1];
}

[[gnu::noinline]] double orient3d_exact(const double* a, const double* b, const double* c,
                                        const double* d) {
  double ab[4], ac[4], ad[4], bc[4], bd[4], cd[4], h[96];
  xy_minor(a, b, ab);
  xy_minor(a, c, ac);
  xy_minor(a, d, ad);
  xy_minor(b, c, bc);
  xy_minor(b, d, bd);
  xy_minor(c, d, cd);
  const int n = det4_ones(a, b, c, d, ab, ac, ad, bc, bd, cd, h);
  return h[n - 1];
}

// det[[x y x²+y² 1]] over a, b, c, d, expanded along the lifted column:
//   la M(b,c,d) - lb M(a,c,d) + lc M(a,b,d) - ld M(a,b,c),
// where M(p,q,r) = pq + qr + rp is the 3x3 determinant with a column of ones.
[[gnu::noinline]] double incircle_exact(const double* a, const double* b, const double* c,
                                        const double* d) {
  double ab[4], ac[4], ad[4], bc[4], bd[4], cd[4];
  xy_minor(a, b, ab);
  xy_minor(a, c, ac);
  xy_minor(a, d, ad);
  xy_minor(b, c, bc);
  xy_minor(b, d, bd);
  xy_minor(c, d, cd);
  double m[12], l[4], t[4][96], work[24 + 96], u[192], v[192], h[384];
  int nl, n;
  // M(b,c,d) = bc + cd - bd
  n = sum3(bc, false, cd, false, bd, true, m);
  nl = lift(a[0], a[1], 0.0, false, l);
  const int n0 = product(n, m, nl, l, t[0], work);
  // -M(a,c,d) = -(ac + cd - ad)
  n = sum3(ac, true, cd, true, ad, false, m);
  nl = lift(b[0], b[1], 0.0, false, l);
  const int n1 = product(n, m, nl, l, t[1], work);
  // M(a,b,d) = ab + bd - ad
  n = sum3(ab, false, bd, false, ad, true, m);
  nl = lift(c[0], c[1], 0.0, false, l);
  const int n2 = product(n, m, nl, l, t[2], work);
  // -M(a,b,c) = -(ab + bc - ac)
  n = sum3(ab, true, bc, true, ac, false, m);
  nl = lift(d[0], d[1], 0.0, false, l);
  const int n3 = product(n, m, nl, l, t[3], work);
  const int nu = sum(n0, t[0], n1, t[1], u);
  const int nv = sum(n2, t[2], n3, t[3], v);
  const int nh = sum(nu, u, nv, v, h);
  return h[nh - 1];
}

// det[[x y z x²+y²+z² 1]] over a..e, expanded along the lifted column:
//   -la N(b,c,d,e) + lb N(a,c,d,e) - lc N(a,b,d,e) + ld N(a,b,c,e) - le N(a,b,c,d),
// where N is the 4x4 determinant with a column of ones (det4_ones).
[[gnu::noinline]] double insphere_exact(const double* a, const double* b, const double* c,
                                        const double* d, const double* e) {
  double ab[4], ac[4], ad[4], ae[4], bc[4], bd[4], be[4], cd[4], ce[4], de[4];
  xy_minor(a, b, ab);
  xy_minor(a, c, ac);
  xy_minor(a, d, ad);
  xy_minor(a, e, ae);
  xy_minor(b, c, bc);
  xy_minor(b, d, bd);
  xy_minor(b, e, be);
  xy_minor(c, d, cd);
  xy_minor(c, e, ce);
  xy_minor(d, e, de);
  // Accumulate the five terms one after another, ping-ponging between two
  // buffers sized for the partial sums (1152 components per term).
  double nm[96], l[6], work[192 + 1152], t[1152];
  double acc_a[5760], acc_b[4608];
  int nl, nn, nt, nacc;
  // -la N(b,c,d,e)
  nn = det4_ones(b, c, d, e, bc, bd, be, cd, ce, de, nm);
  negate(nn, nm);
  nl = lift(a[0], a[1], a[2], true, l);
  nacc = product(nn, nm, nl, l, acc_a, work);
  // + lb N(a,c,d,e)
  nn = det4_ones(a, c, d, e, ac, ad, ae, cd, ce, de, nm);
  nl = lift(b[0], b[1], b[2], true, l);
  nt = product(nn, nm, nl, l, t, work);
  nacc = sum(nacc, acc_a, nt, t, acc_b);
  // - lc N(a,b,d,e)
  nn = det4_ones(a, b, d, e, ab, ad, ae, bd, be, de, nm);
  negate(nn, nm);
  nl = lift(c[0], c[1], c[2], true, l);
  nt = product(nn, nm, nl, l, t, work);
  nacc = sum(nacc, acc_b, nt, t, acc_a);
  // + ld N(a,b,c,e)
  nn = det4_ones(a, b, c, e, ab, ac, ae, bc, be, ce, nm);
  nl = lift(d[0], d[1], d[2], true, l);
  nt = product(nn, nm, nl, l, t, work);
  nacc = sum(nacc, acc_a, nt, t, acc_b);
  // - le N(a,b,c,d)
  nn = det4_ones(a, b, c, d, ab, ac, ad, bc, bd, cd, nm);
  negate(nn, nm);
  nl = lift(e[0], e[1], e[2], true, l);
  nt = product(nn, nm, nl, l, t, work);
  nacc = sum(nacc, acc_b, nt, t, acc_a);
  return acc_a[nacc - 1];
}

}  // namespace

// ---------------------------------------------------------------------------
// Adaptive stages.

double orient2d_adapt(const double* a, const double* b, const double* c, double detsum,
                      Stage* stage) {
  const double acx = a[0] - c[0], bcx = b[0] - c[0];
  const double acy = a[1] - c[1], bcy = b[1] - c[1];

  double bexp[4];
  product_diff(acx, bcy, acy, bcx, bexp);
  double det = estimate(4, bexp);
  double bound = CCW_BOUND_B * detsum;
  if (det >= bound || -det >= bound) {
    report(stage, Stage::b);
    return det;
  }

  const double acxt = two_diff_tail(a[0], c[0], acx);
  const double bcxt = two_diff_tail(b[0], c[0], bcx);
  const double acyt = two_diff_tail(a[1], c[1], acy);
  const double bcyt = two_diff_tail(b[1], c[1], bcy);
  if (acxt == 0.0 && acyt == 0.0 && bcxt == 0.0 && bcyt == 0.0) {
    report(stage, Stage::b);
    return det;
  }

  bound = CCW_BOUND_C * detsum + RESULT_BOUND * std::fabs(det);
  det += (acx * bcyt + bcy * acxt) - (acy * bcxt + bcx * acyt);
  if (det >= bound || -det >= bound) {
    report(stage, Stage::c);
    return det;
  }
  report(stage, Stage::exact);
  return orient2d_exact(a, b, c);
}

double orient3d_adapt(const double* a, const double* b, const double* c, const double* d,
                      double permanent, Stage* stage) {
  const double adx = a[0] - d[0], bdx = b[0] - d[0], cdx = c[0] - d[0];
  const double ady = a[1] - d[1], bdy = b[1] - d[1], cdy = c[1] - d[1];
  const double adz = a[2] - d[2], bdz = b[2] - d[2], cdz = c[2] - d[2];

  double bc[4], ca[4], ab[4], adet[8], bdet[8], cdet[8], abdet[16], fin[24];
  product_diff(bdx, cdy, cdx, bdy, bc);
  product_diff(cdx, ady, adx, cdy, ca);
  product_diff(adx, bdy, bdx, ady, ab);
  const int na = scale(4, bc, adz, adet);
  const int nb = scale(4, ca, bdz, bdet);
  const int nc = scale(4, ab, cdz, cdet);
  const int nab = sum(na, adet, nb, bdet, abdet);
  const int nfin = sum(nab, abdet, nc, cdet, fin);
  double det = estimate(nfin, fin);
  double bound = O3D_BOUND_B * permanent;
  if (det >= bound || -det >= bound) {
    report(stage, Stage::b);
    return det;
  }

  const double adxt = two_diff_tail(a[0], d[0], adx);
  const double bdxt = two_diff_tail(b[0], d[0], bdx);
  const double cdxt = two_diff_tail(c[0], d[0], cdx);
  const double adyt = two_diff_tail(a[1], d[1], ady);
  const double bdyt = two_diff_tail(b[1], d[1], bdy);
  const double cdyt = two_diff_tail(c[1], d[1], cdy);
  const double adzt = two_diff_tail(a[2], d[2], adz);
  const double bdzt = two_diff_tail(b[2], d[2], bdz);
  const double cdzt = two_diff_tail(c[2], d[2], cdz);
  if (adxt == 0.0 && bdxt == 0.0 && cdxt == 0.0 && adyt == 0.0 && bdyt == 0.0 && cdyt == 0.0 &&
      adzt == 0.0 && bdzt == 0.0 && cdzt == 0.0) {
    report(stage, Stage::b);
    return det;
  }

  bound = O3D_BOUND_C * permanent + RESULT_BOUND * std::fabs(det);
  // First-order terms: the derivative of the determinant along the tails.
  det += (adz * ((bdx * cdyt + cdy * bdxt) - (bdy * cdxt + cdx * bdyt)) +
          adzt * (bdx * cdy - bdy * cdx)) +
         (bdz * ((cdx * adyt + ady * cdxt) - (cdy * adxt + adx * cdyt)) +
          bdzt * (cdx * ady - cdy * adx)) +
         (cdz * ((adx * bdyt + bdy * adxt) - (ady * bdxt + bdx * adyt)) +
          cdzt * (adx * bdy - ady * bdx));
  if (det >= bound || -det >= bound) {
    report(stage, Stage::c);
    return det;
  }
  report(stage, Stage::exact);
  return orient3d_exact(a, b, c, d);
}

double incircle_adapt(const double* a, const double* b, const double* c, const double* d,
                      double permanent, Stage* stage) {
  const double adx = a[0] - d[0], bdx = b[0] - d[0], cdx = c[0] - d[0];
  const double ady = a[1] - d[1], bdy = b[1] - d[1], cdy = c[1] - d[1];

  // (x² + y²) * minor for each of a, b, c: x*(x*m) + y*(y*m), 32 components.
  auto lifted = [](double x, double y, const double* m, double* h) {
    double t8[8], xx[16], yy[16];
    int n = scale(4, m, x, t8);
    const int nx = scale(n, t8, x, xx);
    n = scale(4, m, y, t8);
    const int ny = scale(n, t8, y, yy);
    return sum(nx, xx, ny, yy, h);
  };
  double bc[4], ca[4], ab[4], adet[32], bdet[32], cdet[32], abdet[64], fin[96];
  product_diff(bdx, cdy, cdx, bdy, bc);
  product_diff(cdx, ady, adx, cdy, ca);
  product_diff(adx, bdy, bdx, ady, ab);
  const int na = lifted(adx, ady, bc, adet);
  const int nb = lifted(bdx, bdy, ca, bdet);
  const int nc = lifted(cdx, cdy, ab, cdet);
  const int nab = sum(na, adet, nb, bdet, abdet);
  const int nfin = sum(nab, abdet, nc, cdet, fin);
  double det = estimate(nfin, fin);
  double bound = ICC_BOUND_B * permanent;
  if (det >= bound || -det >= bound) {
    report(stage, Stage::b);
    return det;
  }

  const double adxt = two_diff_tail(a[0], d[0], adx);
  const double adyt = two_diff_tail(a[1], d[1], ady);
  const double bdxt = two_diff_tail(b[0], d[0], bdx);
  const double bdyt = two_diff_tail(b[1], d[1], bdy);
  const double cdxt = two_diff_tail(c[0], d[0], cdx);
  const double cdyt = two_diff_tail(c[1], d[1], cdy);
  if (adxt == 0.0 && bdxt == 0.0 && cdxt == 0.0 && adyt == 0.0 && bdyt == 0.0 && cdyt == 0.0) {
    report(stage, Stage::b);
    return det;
  }

  bound = ICC_BOUND_C * permanent + RESULT_BOUND * std::fabs(det);
  // First-order terms: d(lift) * minor + lift * d(minor) for each row.
  det += ((adx * adx + ady * ady) * ((bdx * cdyt + cdy * bdxt) - (bdy * cdxt + cdx * bdyt)) +
          2.0 * (adx * adxt + ady * adyt) * (bdx * cdy - bdy * cdx)) +
         ((bdx * bdx + bdy * bdy) * ((cdx * adyt + ady * cdxt) - (cdy * adxt + adx * cdyt)) +
          2.0 * (bdx * bdxt + bdy * bdyt) * (cdx * ady - cdy * adx)) +
         ((cdx * cdx + cdy * cdy) * ((adx * bdyt + bdy * adxt) - (ady * bdxt + bdx * adyt)) +
          2.0 * (cdx * cdxt + cdy * cdyt) * (adx * bdy - ady * bdx));
  if (det >= bound || -det >= bound) {
    report(stage, Stage::c);
    return det;
  }
  report(stage, Stage::exact);
  return incircle_exact(a, b, c, d);
}

double insphere_adapt(const double* a, const double* b, const double* c, const double* d,
                      const double* e, double permanent, Stage* stage) {
  const double aex = a[0] - e[0], bex = b[0] - e[0], cex = c[0] - e[0], dex = d[0] - e[0];
  const double aey = a[1] - e[1], bey = b[1] - e[1], cey = c[1] - e[1], dey = d[1] - e[1];
  const double aez = a[2] - e[2], bez = b[2] - e[2], cez = c[2] - e[2], dez = d[2] - e[2];

  double ab[4], bc[4], cd[4], da[4], ac[4], bd[4];
  product_diff(aex, bey, bex, aey, ab);
  product_diff(bex, cey, cex, bey, bc);
  product_diff(cex, dey, dex, cey, cd);
  product_diff(dex, aey, aex, dey, da);
  product_diff(aex, cey, cex, aey, ac);
  product_diff(bex, dey, dex, bey, bd);

  // z1*m1 + z2*m2 + z3*m3 (24 components); a coefficient's sign is applied
  // by negating the scalar, which is exact.
  auto triple = [](double z1, const double* m1, double z2, const double* m2, double z3,
                   const double* m3, double* h) {
    double t1[8], t2[8], t3[8], t12[16];
    const int n1 = scale(4, m1, z1, t1);
    const int n2 = scale(4, m2, z2, t2);
    const int n3 = scale(4, m3, z3, t3);
    const int n12 = sum(n1, t1, n2, t2, t12);
    return sum(n12, t12, n3, t3, h);
  };
  // (x² + y² + z²) * m = x*(x*m) + y*(y*m) + z*(z*m), at most 288 components.
  auto lifted = [](double x, double y, double z, int nm, const double* m, double* h) {
    double t48[48], xx[96], yy[96], zz[96], xy[192];
    int n = scale(nm, m, x, t48);
    const int nx = scale(n, t48, x, xx);
    n = scale(nm, m, y, t48);
    const int ny = scale(n, t48, y, yy);
    n = scale(nm, m, z, t48);
    const int nz = scale(n, t48, z, zz);
    const int nxy = sum(nx, xx, ny, yy, xy);
    return sum(nxy, xy, nz, zz, h);
  };
  double abc[24], bcd[24], cda[24], dab[24];
  const int nabc = triple(aez, bc, -bez, ac, cez, ab, abc);
  const int nbcd = triple(bez, cd, -cez, bd, dez, bc, bcd);
  const int ncda = triple(cez, da, dez, ac, aez, cd, cda);
  const int ndab = triple(dez, ab, aez, bd, bez, da, dab);
  // det = (dlift*abc - clift*dab) + (blift*cda - alift*bcd)
  double dt[288], ct[288], bt[288], at[288], dc[576], ba[576], fin[1152];
  const int nd = lifted(dex, dey, dez, nabc, abc, dt);
  const int nc = lifted(cex, cey, cez, ndab, dab, ct);
  const int nb = lifted(bex, bey, bez, ncda, cda, bt);
  const int na = lifted(aex, aey, aez, nbcd, bcd, at);
  negate(nc, ct);
  negate(na, at);
  const int ndc = sum(nd, dt, nc, ct, dc);
  const int nba = sum(nb, bt, na, at, ba);
  const int nfin = sum(ndc, dc, nba, ba, fin);
  double det = estimate(nfin, fin);
  double bound = ISP_BOUND_B * permanent;
  if (det >= bound || -det >= bound) {
    report(stage, Stage::b);
    return det;
  }

  const double aext = two_diff_tail(a[0], e[0], aex), aeyt = two_diff_tail(a[1], e[1], aey),
               aezt = two_diff_tail(a[2], e[2], aez);
  const double bext = two_diff_tail(b[0], e[0], bex), beyt = two_diff_tail(b[1], e[1], bey),
               bezt = two_diff_tail(b[2], e[2], bez);
  const double cext = two_diff_tail(c[0], e[0], cex), ceyt = two_diff_tail(c[1], e[1], cey),
               cezt = two_diff_tail(c[2], e[2], cez);
  const double dext = two_diff_tail(d[0], e[0], dex), deyt = two_diff_tail(d[1], e[1], dey),
               dezt = two_diff_tail(d[2], e[2], dez);
  if (aext == 0.0 && aeyt == 0.0 && aezt == 0.0 && bext == 0.0 && beyt == 0.0 && bezt == 0.0 &&
      cext == 0.0 && ceyt == 0.0 && cezt == 0.0 && dext == 0.0 && deyt == 0.0 && dezt == 0.0) {
    report(stage, Stage::b);
    return det;
  }

  bound = ISP_BOUND_C * permanent + RESULT_BOUND * std::fabs(det);
  // Rounded values of the minors and their first-order variations.
  const double abr = aex * bey - bex * aey, bcr = bex * cey - cex * bey;
  const double cdr = cex * dey - dex * cey, dar = dex * aey - aex * dey;
  const double acr = aex * cey - cex * aey, bdr = bex * dey - dex * bey;
  const double abe = (aex * beyt + bey * aext) - (aey * bext + bex * aeyt);
  const double bce = (bex * ceyt + cey * bext) - (bey * cext + cex * beyt);
  const double cde = (cex * deyt + dey * cext) - (cey * dext + dex * ceyt);
  const double dae = (dex * aeyt + aey * dext) - (dey * aext + aex * deyt);
  const double ace = (aex * ceyt + cey * aext) - (aey * cext + cex * aeyt);
  const double bde = (bex * deyt + dey * bext) - (bey * dext + dex * beyt);
  // The 3x3 minors and their variations.
  const double abcr = aez * bcr - bez * acr + cez * abr;
  const double bcdr = bez * cdr - cez * bdr + dez * bcr;
  const double cdar = cez * dar + dez * acr + aez * cdr;
  const double dabr = dez * abr + aez * bdr + bez * dar;
  const double abce = (aez * bce - bez * ace + cez * abe) + (aezt * bcr - bezt * acr + cezt * abr);
  const double bcde = (bez * cde - cez * bde + dez * bce) + (bezt * cdr - cezt * bdr + dezt * bcr);
  const double cdae = (cez * dae + dez * ace + aez * cde) + (cezt * dar + dezt * acr + aezt * cdr);
  const double dabe = (dez * abe + aez * bde + bez * dae) + (dezt * abr + aezt * bdr + bezt * dar);
  // Lifts and their variations (halved).
  const double al = aex * aex + aey * aey + aez * aez;
  const double bl = bex * bex + bey * bey + bez * bez;
  const double cl = cex * cex + cey * cey + cez * cez;
  const double dl = dex * dex + dey * dey + dez * dez;
  const double ale = aex * aext + aey * aeyt + aez * aezt;
  const double ble = bex * bext + bey * beyt + bez * bezt;
  const double cle = cex * cext + cey * ceyt + cez * cezt;
  const double dle = dex * dext + dey * deyt + dez * dezt;
  det += ((dl * abce - cl * dabe) + (bl * cdae - al * bcde)) +
         2.0 * ((dle * abcr - cle * dabr) + (ble * cdar - ale * bcdr));
  if (det >= bound || -det >= bound) {
    report(stage, Stage::c);
    return det;
  }
  report(stage, Stage::exact);
  return insphere_exact(a, b, c, d, e);
}

double insphere_impl(const double* a, const double* b, const double* c, const double* d,
                     const double* e, Stage* stage) {
  const double aex = a[0] - e[0], bex = b[0] - e[0], cex = c[0] - e[0], dex = d[0] - e[0];
  const double aey = a[1] - e[1], bey = b[1] - e[1], cey = c[1] - e[1], dey = d[1] - e[1];
  const double aez = a[2] - e[2], bez = b[2] - e[2], cez = c[2] - e[2], dez = d[2] - e[2];

  const double aexbey = aex * bey, bexaey = bex * aey;
  const double bexcey = bex * cey, cexbey = cex * bey;
  const double cexdey = cex * dey, dexcey = dex * cey;
  const double dexaey = dex * aey, aexdey = aex * dey;
  const double aexcey = aex * cey, cexaey = cex * aey;
  const double bexdey = bex * dey, dexbey = dex * bey;
  const double ab = aexbey - bexaey, bc = bexcey - cexbey, cd = cexdey - dexcey;
  const double da = dexaey - aexdey, ac = aexcey - cexaey, bd = bexdey - dexbey;

  const double abc = aez * bc - bez * ac + cez * ab;
  const double bcd = bez * cd - cez * bd + dez * bc;
  const double cda = cez * da + dez * ac + aez * cd;
  const double dab = dez * ab + aez * bd + bez * da;

  const double alift = aex * aex + aey * aey + aez * aez;
  const double blift = bex * bex + bey * bey + bez * bez;
  const double clift = cex * cex + cey * cey + cez * cez;
  const double dlift = dex * dex + dey * dey + dez * dez;

  const double det = (dlift * abc - clift * dab) + (blift * cda - alift * bcd);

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
  const double bound = ISP_BOUND_A * permanent;
  if (det > bound || -det > bound || !(std::fabs(det) <= 0x1.fffffffffffffp+1023)) {
    report(stage, Stage::fast);
    return det;
  }
  return insphere_adapt(a, b, c, d, e, permanent, stage);
}

}  // namespace tarnwick::predicates::detail
