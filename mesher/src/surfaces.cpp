#include "surfaces.hpp"

#include <cmath>
#include <numbers>
#include <string>

#include "base/fail.hpp"
#include "base/nan.hpp"

namespace tarnwick::surfaces {

namespace {

using curves::detail::clamp_keep_nan;
using curves::detail::de_boor_alpha_count;
using curves::detail::de_boor_alphas;
using curves::detail::de_boor_apply;

inline Point3 add(const Point3& a, const Point3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
inline Point3 sub(const Point3& a, const Point3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline Point3 scale(const Point3& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
inline double dot(const Point3& a, const Point3& b) { return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]; }
inline double norm(const Point3& a) { return std::sqrt(dot(a, a)); }
inline Point3 cross(const Point3& a, const Point3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// origin + a * x_dir + b * y_dir + c * z_dir, summed left to right.
inline Point3 frame_map(const Frame& f, double a, double b, double c) {
  Point3 out;
  for (int i = 0; i < 3; ++i) out[i] = ((f.origin[i] + a * f.x_dir[i]) + b * f.y_dir[i]) + c * f.z_dir[i];
  return out;
}

// The working points of both directions live on the stack up to this degree.
constexpr std::size_t INLINE_DEGREE = 15;

// K = 4 runs the recurrence on homogeneous points (rational surfaces); K = 3
// on the plain coordinates, which gives the same coordinates bit for bit since
// a unit weight multiplies exactly and the weight is never divided by.
template <std::size_t K>
Point3 eval_bspline_k(const Surface3::BSpline& s, std::size_t ku, std::size_t kv, double uc, double vc) {
  using Pt = std::array<double, K>;
  const std::size_t p = s.u_degree, q = s.v_degree;
  // Both degrees are below half their knot counts (checked by the caller), so
  // these buffers are bounded by the input.
  // Every row keeps its own column of working points, so a reduced row is not
  // read back right after its last write (a store-forwarding stall). Past the
  // inline degrees one heap column is reused, keeping memory linear in the
  // degrees (both below half their knot counts, so bounded by the input).
  constexpr std::size_t INLINE_POINTS = (INLINE_DEGREE + 1) * (INLINE_DEGREE + 1);
  std::array<Pt, INLINE_POINTS> cols_inline;
  std::array<Pt, INLINE_DEGREE + 1> row_inline;
  std::array<double, de_boor_alpha_count(INLINE_DEGREE)> ua_inline, va_inline;
  std::vector<Pt> cols_heap, row_heap;
  std::vector<double> ua_heap, va_heap;
  Pt* cols = cols_inline.data();
  std::size_t col_stride = p + 1;
  Pt* rows = row_inline.data();
  double* ua = ua_inline.data();
  double* va = va_inline.data();
  if (p > INLINE_DEGREE || q > INLINE_DEGREE) {
    cols_heap.resize(p + 1);
    cols = cols_heap.data();
    col_stride = 0;
  }
  if (p > INLINE_DEGREE) {
    ua_heap.resize(de_boor_alpha_count(p));
    ua = ua_heap.data();
  }
  if (q > INLINE_DEGREE) {
    row_heap.resize(q + 1);
    va_heap.resize(de_boor_alpha_count(q));
    rows = row_heap.data();
    va = va_heap.data();
  }
  // The u factors are the same for every row: compute them once.
  de_boor_alphas(ua, p, s.u_knots.data(), ku, uc);
  de_boor_alphas(va, q, s.v_knots.data(), kv, vc);

  // The largest pole index this evaluation reads is ku * nv + kv (row ku,
  // column kv); all others are smaller. Checking it once, with a stride taken
  // from input that must not wrap, covers every read below.
  std::size_t last;
  const bool wrapped = __builtin_mul_overflow(ku, s.nv, &last) || __builtin_add_overflow(last, kv, &last);
  TW_CHECK(!wrapped, "B-spline surface pole index overflows (nv = " + std::to_string(s.nv) + ")");
  const double* weights = nullptr;
  if constexpr (K == 4) {
    checked_index(last, s.weights->size(), "B-spline surface weight index");
    weights = s.weights->data();
  }
  checked_index(last, s.poles.size(), "B-spline surface pole index");
  const Point3* poles = s.poles.data();

  for (std::size_t jv = 0; jv <= q; ++jv) {
    const std::size_t cv = kv - q + jv;
    Pt* col = cols + jv * col_stride;
    std::size_t i = (ku - p) * s.nv + cv;
    for (std::size_t ju = 0; ju <= p; ++ju, i += s.nv) {
      const Point3& pole = poles[i];
      if constexpr (K == 4) {
        const double wi = weights[i];
        col[ju] = {wi * pole[0], wi * pole[1], wi * pole[2], wi};
      } else {
        col[ju] = pole;
      }
    }
    de_boor_apply<K>(col, p, ua);
    if (col_stride == 0) rows[jv] = col[p];
  }
  if (col_stride != 0)
    for (std::size_t jv = 0; jv <= q; ++jv) rows[jv] = cols[jv * col_stride + p];
  de_boor_apply<K>(rows, q, va);

  const Pt& r = rows[q];
  if constexpr (K == 4) {
    if (std::abs(r[3]) > 1e-300) return {r[0] / r[3], r[1] / r[3], r[2] / r[3]};
  }
  return {r[0], r[1], r[2]};
}

Point3 eval_bspline(const Surface3::BSpline& s, double u, double v) {
  const std::size_t p = s.u_degree, q = s.v_degree;
  const auto [ulo, uhi] = curves::checked_knot_range(p, s.u_knots);
  const auto [vlo, vhi] = curves::checked_knot_range(q, s.v_knots);
  const double uc = clamp_keep_nan(u, ulo, uhi);
  const double vc = clamp_keep_nan(v, vlo, vhi);
  const std::size_t ku = curves::detail::span_in_range(p, s.u_knots, uc, uhi);
  const std::size_t kv = curves::detail::span_in_range(q, s.v_knots, vc, vhi);
  if (s.weights) return eval_bspline_k<4>(s, ku, kv, uc, vc);
  return eval_bspline_k<3>(s, ku, kv, uc, vc);
}

}  // namespace

Point3 Surface3::value(double u, double v) const {
  return std::visit(
      [u, v](const auto& s) -> Point3 {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Plane>) {
          return frame_map(s.frame, u, v, 0.0);
        } else if constexpr (std::is_same_v<T, Cylinder>) {
          return frame_map(s.frame, s.radius * std::cos(u), s.radius * std::sin(u), v);
        } else if constexpr (std::is_same_v<T, Cone>) {
          const double r = s.radius + v * std::sin(s.semi_angle);
          return frame_map(s.frame, r * std::cos(u), r * std::sin(u), v * std::cos(s.semi_angle));
        } else if constexpr (std::is_same_v<T, Sphere>) {
          const double cv = s.radius * std::cos(v);
          return frame_map(s.frame, cv * std::cos(u), cv * std::sin(u), s.radius * std::sin(v));
        } else if constexpr (std::is_same_v<T, Torus>) {
          const double ring = s.major_radius + s.minor_radius * std::cos(v);
          return frame_map(s.frame, ring * std::cos(u), ring * std::sin(u), s.minor_radius * std::sin(v));
        } else if constexpr (std::is_same_v<T, BSpline>) {
          return eval_bspline(s, u, v);
        } else if constexpr (std::is_same_v<T, Extrude>) {
          TW_CHECK(s.basis != nullptr, "extrusion without a basis curve");
          const Point3 c = s.basis->value(u);
          return add(c, scale(s.direction, v));
        } else {
          TW_CHECK(s.basis != nullptr, "revolution without a basis curve");
          const Point3 c = s.basis->value(v);
          const Point3 p = sub(c, s.axis_origin);
          const Point3& k = s.axis_dir;
          const double cu = std::cos(u), su = std::sin(u);
          const Point3 kxp = cross(k, p);
          const double kp = dot(k, p);
          Point3 out;
          for (int i = 0; i < 3; ++i) out[i] = ((s.axis_origin[i] + p[i] * cu) + kxp[i] * su) + k[i] * kp * (1.0 - cu);
          return out;
        }
      },
      kind);
}

std::vector<Point3> Surface3::values(std::span<const std::array<double, 2>> uvs) const {
  std::vector<Point3> out;
  out.reserve(uvs.size());
  for (const auto& uv : uvs) out.push_back(value(uv[0], uv[1]));
  return out;
}

using nan::max_pass;
using nan::min_pass;

SizeFieldArrays size_field_from_surface(const Surface3& surface, double u0, double u1, double v0, double v1,
                                        std::size_t nu, std::size_t nv, double elements_per_2pi, double min_h,
                                        std::optional<double> max_h, std::optional<double> chordal_tolerance) {
  const auto node_count = nan::checked_mul(nu, nv);
  const std::size_t count = node_count.value_or(0);
  // Each array holds count 8-byte values and must stay below 2^63 bytes.
  TW_CHECK(node_count && count < (std::size_t{1} << 60),
           "size field grid " + std::to_string(nu) + " x " + std::to_string(nv) + " is too large");
  SizeFieldArrays out;
  out.target_h.reserve(count);
  out.e.reserve(count);
  out.f.reserve(count);
  out.g.reserve(count);
  out.h1.reserve(count);
  out.h2.reserve(count);
  out.angle.reserve(count);
  if (count == 0) return out;

  const double hu = max_pass(std::abs(u1 - u0) * 1e-5, 1e-9);
  const double hv = max_pass(std::abs(v1 - v0) * 1e-5, 1e-9);
  const double flat_size = max_h ? *max_h : 1e6;

  // Kinds whose parameters are bounded keep the whole stencil inside the range.
  const bool clamp_stencil = std::holds_alternative<Surface3::BSpline>(surface.kind) ||
                             std::holds_alternative<Surface3::Extrude>(surface.kind) ||
                             std::holds_alternative<Surface3::Revolve>(surface.kind);
  const double ulo = min_pass(u0, u1) + hu, uhi = max_pass(u0, u1) - hu;
  const double vlo = min_pass(v0, v1) + hv, vhi = max_pass(v0, v1) - hv;
  if (clamp_stencil) {
    TW_CHECK(!std::isnan(ulo) && !std::isnan(uhi) && ulo <= uhi,
             "u range is too short (or NaN) for the finite-difference stencil");
    TW_CHECK(!std::isnan(vlo) && !std::isnan(vhi) && vlo <= vhi,
             "v range is too short (or NaN) for the finite-difference stencil");
  }

  const double su_div = static_cast<double>((nu < 2 ? 2 : nu) - 1);
  const double sv_div = static_cast<double>((nv < 2 ? 2 : nv) - 1);
  const double inv_2hu = 0.5 / hu, inv_2hv = 0.5 / hv;
  const double inv_hu2 = 1.0 / (hu * hu), inv_hv2 = 1.0 / (hv * hv);
  const double inv_4huhv = 0.25 / (hu * hv);

  // The tests below for a flat node, a degenerate normal and a direction too
  // short to measure compare lengths, areas and curvatures: they are taken
  // against the patch's own extent (the spread of a 3 x 3 sample over the
  // box), so a part drawn a million times smaller meets them alike. Against
  // fixed floors its curvature terms fell below them and every node of a
  // curved face counted as flat.
  double extent = 0.0;
  {
    Point3 lo{}, hi{};
    for (int j = 0; j < 3; ++j)
      for (int i = 0; i < 3; ++i) {
        const Point3 p = surface.value(u0 + 0.5 * i * (u1 - u0), v0 + 0.5 * j * (v1 - v0));
        for (int c = 0; c < 3; ++c) {
          lo[c] = i + j == 0 ? p[c] : min_pass(lo[c], p[c]);
          hi[c] = i + j == 0 ? p[c] : max_pass(hi[c], p[c]);
        }
      }
    extent = norm(sub(hi, lo));
  }
  const double len = std::isfinite(extent) && extent > 0.0 ? extent : 1.0;
  const double len2 = len * len;

  auto size_of = [&](double k) {
    double s;
    if (k > 1e-12 / len) {
      s = 2.0 * std::numbers::pi / (elements_per_2pi * k);
      if (chordal_tolerance) s = min_pass(s, std::sqrt(8.0 * *chordal_tolerance / k));
    } else {
      s = flat_size;
    }
    s = max_pass(s, min_h);
    if (max_h) s = min_pass(s, *max_h);
    return s;
  };

  for (std::size_t j = 0; j < nv; ++j) {
    double v = (static_cast<double>(j) * (v1 - v0)) / sv_div + v0;
    if (clamp_stencil) v = clamp_keep_nan(v, vlo, vhi);
    for (std::size_t i = 0; i < nu; ++i) {
      double u = (static_cast<double>(i) * (u1 - u0)) / su_div + u0;
      if (clamp_stencil) u = clamp_keep_nan(u, ulo, uhi);

      const Point3 s00 = surface.value(u, v);
      const Point3 sp0 = surface.value(u + hu, v);
      const Point3 sm0 = surface.value(u - hu, v);
      const Point3 s0p = surface.value(u, v + hv);
      const Point3 s0m = surface.value(u, v - hv);
      const Point3 spp = surface.value(u + hu, v + hv);
      const Point3 spm = surface.value(u + hu, v - hv);
      const Point3 smp = surface.value(u - hu, v + hv);
      const Point3 smm = surface.value(u - hu, v - hv);

      Point3 su, sv, suu, svv, suv;
      for (int c = 0; c < 3; ++c) {
        su[c] = (sp0[c] - sm0[c]) * inv_2hu;
        sv[c] = (s0p[c] - s0m[c]) * inv_2hv;
        suu[c] = (sp0[c] - 2.0 * s00[c] + sm0[c]) * inv_hu2;
        svv[c] = (s0p[c] - 2.0 * s00[c] + s0m[c]) * inv_hv2;
        suv[c] = (spp[c] - spm[c] - smp[c] + smm[c]) * inv_4huhv;
      }

      const double e = dot(su, su), f = dot(su, sv), g = dot(sv, sv);
      out.e.push_back(e);
      out.f.push_back(f);
      out.g.push_back(g);

      const Point3 normal = cross(su, sv);
      const double nlen = norm(normal);
      const double det = e * g - f * f;
      double k1 = 0.0, k2 = 0.0;
      Point3 t = su;
      // NaN fails both comparisons and so counts as flat.
      if (nlen > 1e-14 * len2 && std::abs(det) > 1e-20 * (len2 * len2)) {
        const Point3 n = {normal[0] / nlen, normal[1] / nlen, normal[2] / nlen};
        const double l = dot(suu, n), m = dot(suv, n), nn = dot(svv, n);
        const double a = (g * l - f * m) / det;
        const double b = (g * m - f * nn) / det;
        const double c = (e * m - f * l) / det;
        const double d = (e * nn - f * m) / det;
        const double h = (a + d) / 2.0;
        const double disc = std::sqrt(max_pass((a + d) * (a + d) * 0.25 + (b * c - a * d), 0.0));
        k1 = h + disc;
        k2 = h - disc;
        double du = 1.0, dv = 0.0;
        if (std::abs(b) > 1e-14 / len) {
          du = b;
          dv = k1 - a;
        } else if (std::abs(c) > 1e-14 / len) {
          du = k1 - d;
          dv = c;
        }
        t = add(scale(su, du), scale(sv, dv));
      }

      const double ak1 = std::abs(k1), ak2 = std::abs(k2);
      out.target_h.push_back(size_of(max_pass(ak1, ak2)));
      out.h1.push_back(size_of(ak1));
      out.h2.push_back(size_of(ak2));

      const double lu = norm(su), lv = norm(sv);
      out.angle.push_back(lu > 1e-12 * len && lv > 1e-12 * len ? std::atan2(dot(sv, t) / lv, dot(su, t) / lu) : 0.0);
    }
  }
  return out;
}

}  // namespace tarnwick::surfaces
