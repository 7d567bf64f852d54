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
// zero go out of line to the adaptive stages. The plain stage is evaluated in
// exactly the order of the adaptive routine's own first stage, so the value is
// the same whichever path answers.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>

namespace tarnwick::volume::predicates3d {

using Point = std::array<double, 3>;

namespace detail {
// Static error bounds of the first stages, (7 + 56e)e and (16 + 224e)e, e = 2^-53.
inline constexpr double O3D_ERRBOUND_A = 7.771561172376103e-16;
inline constexpr double ISP_ERRBOUND_A = 1.7763568394002532e-15;

// Adaptive continuations (out of line): the full adaptive routines, negated.
double orient_3d_slow(const Point& a, const Point& b, const Point& c, const Point& d);
double in_sphere_slow(const Point& a, const Point& b, const Point& c, const Point& d,
                      const Point& e);
}  // namespace detail

// Exact sign of det[b-a; c-a; d-a]; in the common case its magnitude is the
// plain evaluation, i.e. six times the volume. Zero exactly when coplanar.
inline double orient_3d(const Point& pa, const Point& pb, const Point& pc, const Point& pd) {
  const double adx = pa[0] - pd[0], bdx = pb[0] - pd[0], cdx = pc[0] - pd[0];
  const double ady = pa[1] - pd[1], bdy = pb[1] - pd[1], cdy = pc[1] - pd[1];
  const double adz = pa[2] - pd[2], bdz = pb[2] - pd[2], cdz = pc[2] - pd[2];
  const double bdxcdy = bdx * cdy, cdxbdy = cdx * bdy;
  const double cdxady = cdx * ady, adxcdy = adx * cdy;
  const double adxbdy = adx * bdy, bdxady = bdx * ady;
  const double det = adz * (bdxcdy - cdxbdy) + bdz * (cdxady - adxcdy) + cdz * (adxbdy - bdxady);
  const double permanent = (std::fabs(bdxcdy) + std::fabs(cdxbdy)) * std::fabs(adz) +
                           (std::fabs(cdxady) + std::fabs(adxcdy)) * std::fabs(bdz) +
                           (std::fabs(adxbdy) + std::fabs(bdxady)) * std::fabs(cdz);
  const double errbound = detail::O3D_ERRBOUND_A * permanent;
  if (det > errbound || -det > errbound) return -det;
  return detail::orient_3d_slow(pa, pb, pc, pd);
}

// Exact sign: > 0 when e is strictly inside the sphere through a, b, c, d and
// orient_3d(a, b, c, d) > 0; reversed for a negatively oriented (a, b, c, d).
inline double in_sphere(const Point& pa, const Point& pb, const Point& pc, const Point& pd,
                        const Point& pe) {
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

  const double aezplus = std::fabs(aez), bezplus = std::fabs(bez);
  const double cezplus = std::fabs(cez), dezplus = std::fabs(dez);
  const double aexbeyplus = std::fabs(aexbey), bexaeyplus = std::fabs(bexaey);
  const double bexceyplus = std::fabs(bexcey), cexbeyplus = std::fabs(cexbey);
  const double cexdeyplus = std::fabs(cexdey), dexceyplus = std::fabs(dexcey);
  const double dexaeyplus = std::fabs(dexaey), aexdeyplus = std::fabs(aexdey);
  const double aexceyplus = std::fabs(aexcey), cexaeyplus = std::fabs(cexaey);
  const double bexdeyplus = std::fabs(bexdey), dexbeyplus = std::fabs(dexbey);
  const double permanent =
      ((cexdeyplus + dexceyplus) * bezplus + (dexbeyplus + bexdeyplus) * cezplus +
       (bexceyplus + cexbeyplus) * dezplus) * alift +
      ((dexaeyplus + aexdeyplus) * cezplus + (aexceyplus + cexaeyplus) * dezplus +
       (cexdeyplus + dexceyplus) * aezplus) * blift +
      ((aexbeyplus + bexaeyplus) * dezplus + (bexdeyplus + dexbeyplus) * aezplus +
       (dexaeyplus + aexdeyplus) * bezplus) * clift +
      ((bexceyplus + cexbeyplus) * aezplus + (cexaeyplus + aexceyplus) * bezplus +
       (aexbeyplus + bexaeyplus) * cezplus) * dlift;
  const double errbound = detail::ISP_ERRBOUND_A * permanent;
  if (det > errbound || -det > errbound) return -det;
  return detail::in_sphere_slow(pa, pb, pc, pd, pe);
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

}  // namespace tarnwick::volume::predicates3d
