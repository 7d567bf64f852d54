// Shape measure of a tetrahedron, shared by the mesh improver.
#pragma once

#include <cmath>
#include <limits>

#include "base/types.hpp"
#include "volume/predicates3d.hpp"

namespace tarnwick::volume::optimize {

// |volume| over the volume of the regular tetrahedron whose edge is the RMS
// edge length, clamped to [0, 1]. Orientation is ignored: a mirrored tet
// scores as well as the original. Degenerate (tiny) tets score 0.
double tet_quality(const Point3& a, const Point3& b, const Point3& c, const Point3& d);

// The smallest sine of the six dihedral angles of (a, b, c, d), signed by the
// orientation: positive for a positively oriented tetrahedron (up to 1 for
// the best shapes), negative for an inverted one, 0 for a flat one or one
// with a degenerate face. Small values mark both very small and very large
// dihedral angles (slivers, caps, needles and wedges alike). The sign is the
// exact orientation sign; the magnitude is plain floating point.
double min_dihedral_sine(const Point3& a, const Point3& b, const Point3& c, const Point3& d);

namespace detail {

struct V {
  double x, y, z;
};
inline V sub(const Point3& p, const Point3& q) { return V{p[0] - q[0], p[1] - q[1], p[2] - q[2]}; }

// The part of the smallest dihedral sine that does not hang on the volume,
// from the edges from a (e01, e02, e03) and the other three: the sine at
// edge (i, j) is 6 V |e_ij| / (4 A_k A_l), A_k and A_l the areas of the
// faces opposite the other two corners, and `worst2` is the smallest
// |e_ij|^2 / (4 A_k^2 4 A_l^2). False when a face has no area (or NaN).
// The two sides of a face from its first corner are edges of the
// tetrahedron, some reversed, and a reversed difference (or both factors
// of a cross product reversed) leaves every square below bit for bit as it
// was.
inline bool sine_over_volume2(const V& e01, const V& e02, const V& e03, const V& e12, const V& e13, const V& e23,
                              double& worst2) {
  // Two at a time in vector lanes, each lane the same operations in the same
  // order as one scalar evaluation (no contraction into fused operations is
  // allowed in this build), so every value is the scalar one bit for bit.
  typedef double D2 __attribute__((vector_size(16)));
  auto lanes = [](double a, double b) { return D2{a, b}; };
  // Four times the squared area of a face, from two of its sides, for the
  // faces opposite corners 0 and 1, then 2 and 3.
  auto area2 = [&](const V& u0, const V& w0, const V& u1, const V& w1) {
    const D2 ux = lanes(u0.x, u1.x), uy = lanes(u0.y, u1.y), uz = lanes(u0.z, u1.z);
    const D2 wx = lanes(w0.x, w1.x), wy = lanes(w0.y, w1.y), wz = lanes(w0.z, w1.z);
    const D2 n0 = uy * wz - uz * wy, m1 = uz * wx - ux * wz, m2 = ux * wy - uy * wx;
    return n0 * n0 + m1 * m1 + m2 * m2;
  };
  const D2 n01 = area2(e12, e13, e23, e02), n23 = area2(e03, e13, e01, e02);
  const double n2[4] = {n01[0], n01[1], n23[0], n23[1]};
  if (!(n2[0] > 0.0) || !(n2[1] > 0.0) || !(n2[2] > 0.0) || !(n2[3] > 0.0)) return false;
  // Compared squared, one root at the end.
  auto len2 = [&](const V& a, const V& b) {
    const D2 x = lanes(a.x, b.x), y = lanes(a.y, b.y), z = lanes(a.z, b.z);
    return x * x + y * y + z * z;
  };
  const D2 ra = len2(e01, e02) / lanes(n2[2], n2[1]) / lanes(n2[3], n2[3]);
  const D2 rb = len2(e03, e12) / lanes(n2[1], n2[0]) / lanes(n2[2], n2[3]);
  const D2 rc = len2(e13, e23) / lanes(n2[0], n2[0]) / lanes(n2[2], n2[1]);
  const double r[6] = {ra[0], ra[1], rb[0], rb[1], rc[0], rc[1]};
  worst2 = std::numeric_limits<double>::infinity();
  for (const double x : r)
    if (x < worst2) worst2 = x;
  return true;
}

// The sine from six times the signed volume and sine_over_volume2's value.
inline double sine_from(double v6, double worst2) {
  const double worst = std::abs(v6) * std::sqrt(worst2);
  if (std::isnan(worst)) return 0.0;
  return v6 > 0.0 ? worst : -worst;
}

}  // namespace detail

// The smallest dihedral sine of (a, b, c, d) given six times its signed
// volume `v6`, signed like it. Inline so that it inlines into the loops that
// weigh thousands of tetrahedra per operation, and so that a caller which
// already holds the exact orientation does not compute it again.
inline double sine_with_volume(const Point3& a, const Point3& b, const Point3& c, const Point3& d, double v6) {
  if (!(v6 != 0.0)) return 0.0;  // flat, or NaN
  using detail::sub;
  double worst2 = 0.0;
  if (!detail::sine_over_volume2(sub(b, a), sub(c, a), sub(d, a), sub(c, b), sub(d, b), sub(d, c), worst2)) return 0.0;
  return detail::sine_from(v6, worst2);
}

// A tetrahedron's plain volume (see plain_volume), and its smallest
// dihedral sine given a volume, from one set of edge vectors: a caller that
// needs the sine once the volume's sign is settled saves the edges from a.
class Shape {
 public:
  Shape(const Point3& a, const Point3& b, const Point3& c, const Point3& d)
      : b_(b), c_(c), d_(d), u_(detail::sub(b, a)), v_(detail::sub(c, a)), w_(detail::sub(d, a)) {
    const detail::V &u = u_, &v = v_, &w = w_;
    // plain_volume, operation for operation.
    v6 = u.x * (v.y * w.z - v.z * w.y) + u.y * (v.z * w.x - v.x * w.z) + u.z * (v.x * w.y - v.y * w.x);
    const double nu = u.x * u.x + u.y * u.y + u.z * u.z, nv = v.x * v.x + v.y * v.y + v.z * v.z,
                 nw = w.x * w.x + w.y * w.y + w.z * w.z;
    trusted = v6 * v6 > 1e-20 * (nu * nv * nw);
  }

  double v6 = 0.0;       // plain_volume's value
  bool trusted = false;  // and whether it may be trusted

  // sine_with_volume(a, b, c, d, v).
  double sine(double v) const {
    if (!(v != 0.0)) return 0.0;
    using detail::sub;
    double worst2 = 0.0;
    if (!detail::sine_over_volume2(u_, v_, w_, sub(c_, b_), sub(d_, b_), sub(d_, c_), worst2)) return 0.0;
    return detail::sine_from(v, worst2);
  }

 private:
  const Point3 &b_, &c_, &d_;
  detail::V u_, v_, w_;
};

// Six times the signed volume of (a, b, c, d) in plain floating point, and
// whether that value is far enough from zero to be trusted (1e-10 of the
// product of the edge lengths from a, far above its rounding); when it is
// not, the exact orientation decides.
inline double plain_volume(const Point3& a, const Point3& b, const Point3& c, const Point3& d, bool& trusted) {
  const double u0 = b[0] - a[0], u1 = b[1] - a[1], u2 = b[2] - a[2];
  const double v0 = c[0] - a[0], v1 = c[1] - a[1], v2 = c[2] - a[2];
  const double w0 = d[0] - a[0], w1 = d[1] - a[1], w2 = d[2] - a[2];
  const double v6 = u0 * (v1 * w2 - v2 * w1) + u1 * (v2 * w0 - v0 * w2) + u2 * (v0 * w1 - v1 * w0);
  const double nu = u0 * u0 + u1 * u1 + u2 * u2, nv = v0 * v0 + v1 * v1 + v2 * v2, nw = w0 * w0 + w1 * w1 + w2 * w2;
  trusted = v6 * v6 > 1e-20 * (nu * nv * nw);
  return v6;
}

// How far from zero orient_3d's answer can lie when plain_orient_3d leaves
// it unsettled, in units of the bound it gives.
inline constexpr double ORIENT_SLACK = 8.0;

// The first stage of the exact orientation orient_3d(a, b, c, d), without
// the later ones: the same plain evaluation and error bound, operation for
// operation. True when that settles it; `value` is then what orient_3d
// returns. Otherwise orient_3d would go on to its exact stages, and its
// answer (like the exact value) is at most ORIENT_SLACK * `bound` in
// magnitude: a caller that only asks whether the orientation is below a
// limit well above that has its answer without them. Points of one plane,
// and tetrahedra flat to rounding, are common in a mesh of planar faces
// and lattice points, and the exact stages cost as much as a hundred plain
// evaluations.
inline bool plain_orient_3d(const Point3& a, const Point3& b, const Point3& c, const Point3& d, double& value,
                            double& bound) {
  double det = 0.0, permanent = 0.0;
  const bool settled = ::tarnwick::predicates::detail::orient3d_plain(a.data(), b.data(), c.data(), d.data(), det,
                                                                       permanent);
  bound = ::tarnwick::predicates::detail::O3D_BOUND_A * permanent;
  // orient_3d is the negated determinant of the differences to d.
  value = -det;
  return settled;
}

// min_dihedral_sine, inlined.
inline double dihedral_sine(const Point3& a, const Point3& b, const Point3& c, const Point3& d) {
  const Shape s(a, b, c, d);
  return s.sine(s.trusted ? s.v6 : predicates3d::orient_3d(a, b, c, d));
}

}  // namespace tarnwick::volume::optimize

namespace tw = tarnwick;
