#include "curves.hpp"

#include <cmath>
#include <numbers>
#include <string>
#include <utility>

#include "base/fail.hpp"

namespace tarnwick::curves {

namespace {

// De Boor working points live on the stack up to this degree; higher degrees
// (rare, and bounded by half the knot count) fall back to the heap.
constexpr std::size_t INLINE_DEGREE = 15;

// K = D + 1 runs the recurrence on homogeneous points (rational curves);
// K = D on the plain coordinates, which gives the same coordinates bit for bit
// since a unit weight multiplies exactly and the weight is never divided by.
template <std::size_t D, std::size_t K>
typename Curve<D>::Point eval_bspline_k(const typename Curve<D>::BSpline& s, std::size_t p, std::size_t k,
                                        double tc) {
  std::array<std::array<double, K>, INLINE_DEGREE + 1> inline_pts;
  std::array<double, detail::de_boor_alpha_count(INLINE_DEGREE)> inline_alpha;
  std::vector<std::array<double, K>> heap_pts;
  std::vector<double> heap_alpha;
  std::array<double, K>* d = inline_pts.data();
  double* alpha = inline_alpha.data();
  if (p > INLINE_DEGREE) {
    // p < knots.size() / 2 (checked by the caller), so these are bounded by the input.
    heap_pts.resize(p + 1);
    heap_alpha.resize(detail::de_boor_alpha_count(p));
    d = heap_pts.data();
    alpha = heap_alpha.data();
  }
  // The span reads poles (and weights) k - p .. k: checking k covers them all,
  // the weights first.
  const double* w = nullptr;
  if constexpr (K == D + 1) {
    checked_index(k, s.weights->size(), "B-spline weight index");
    w = s.weights->data();
  }
  checked_index(k, s.poles.size(), "B-spline pole index");
  for (std::size_t j = 0; j <= p; ++j) {
    const std::size_t i = k - p + j;
    const auto& pole = s.poles[i];
    if constexpr (K == D + 1) {
      const double wi = w[i];
      for (std::size_t c = 0; c < D; ++c) d[j][c] = wi * pole[c];
      d[j][D] = wi;
    } else {
      for (std::size_t c = 0; c < D; ++c) d[j][c] = pole[c];
    }
  }
  detail::de_boor_alphas(alpha, p, s.knots.data(), k, tc);
  detail::de_boor_apply<K>(d, p, alpha);

  typename Curve<D>::Point out;
  for (std::size_t c = 0; c < D; ++c) out[c] = d[p][c];
  if constexpr (K == D + 1) {
    const double wr = d[p][D];
    if (std::abs(wr) > 1e-300)
      for (std::size_t c = 0; c < D; ++c) out[c] = d[p][c] / wr;
  }
  return out;
}

template <std::size_t D>
typename Curve<D>::Point eval_bspline(const typename Curve<D>::BSpline& s, double t) {
  const std::size_t p = s.degree;
  const auto [lo, hi] = checked_knot_range(p, s.knots);
  const double tc = detail::clamp_keep_nan(t, lo, hi);
  const std::size_t k = detail::span_in_range(p, s.knots, tc, hi);
  if (s.weights) return eval_bspline_k<D, D + 1>(s, p, k, tc);
  return eval_bspline_k<D, D>(s, p, k, tc);
}

}  // namespace

std::array<double, 2> checked_knot_range(std::size_t p, std::span<const double> knots) {
  const std::size_t m = knots.size();
  // m >= 2p + 2 written without forming 2p + 2, which wraps for a saturated degree.
  TW_CHECK(p < m && m - p - 1 > p,
           "B-spline of degree " + std::to_string(p) + " needs at least 2p + 2 knots, got " + std::to_string(m));
  const double lo = knots[p];
  const double hi = knots[m - p - 1];
  TW_CHECK(!std::isnan(lo) && !std::isnan(hi) && !(hi < lo), "B-spline knot range is inverted or NaN");
  return {lo, hi};
}

std::size_t find_span(std::size_t p, std::span<const double> knots, double t) {
  const auto [lo, hi] = checked_knot_range(p, knots);
  return detail::span_in_range(p, knots, detail::clamp_keep_nan(t, lo, hi), hi);
}

template <std::size_t D>
typename Curve<D>::Point Curve<D>::value(double t) const {
  return std::visit(
      [t](const auto& c) -> Point {
        using T = std::decay_t<decltype(c)>;
        Point out;
        if constexpr (std::is_same_v<T, Line>) {
          for (std::size_t i = 0; i < D; ++i) out[i] = c.origin[i] + t * c.direction[i];
        } else if constexpr (std::is_same_v<T, Circle>) {
          const double ct = std::cos(t), st = std::sin(t);
          for (std::size_t i = 0; i < D; ++i) out[i] = c.center[i] + c.radius * (ct * c.x_axis[i] + st * c.y_axis[i]);
        } else if constexpr (std::is_same_v<T, Ellipse>) {
          const double a = c.major_radius * std::cos(t), b = c.minor_radius * std::sin(t);
          for (std::size_t i = 0; i < D; ++i) out[i] = c.center[i] + a * c.x_axis[i] + b * c.y_axis[i];
        } else {
          out = eval_bspline<D>(c, t);
        }
        return out;
      },
      kind);
}

template struct Curve<2>;
template struct Curve<3>;

namespace {

using P3 = Curve3::Point;

inline P3 sub(const P3& a, const P3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline double dot(const P3& a, const P3& b) { return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]; }
inline double norm(const P3& a) { return std::sqrt(dot(a, a)); }
inline P3 cross(const P3& a, const P3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// Seeds of a circle or ellipse: one interval per started quarter turn. A range
// whose seed list could not stay within the discretization's output cap
// (including an infinite one) is refused rather than allocated.
std::vector<double> conic_seeds(double t0, double t1) {
  const double q = std::ceil((t1 - t0) / (std::numbers::pi / 2));
  const double nf = std::isnan(q) ? 1.0 : (q < 1.0 ? 1.0 : q);
  TW_CHECK(std::isfinite(nf), "circle or ellipse parameter range is infinite");
  TW_CHECK(nf <= static_cast<double>(MAX_DISCRETIZATION_PARAMS),
           "circle or ellipse parameter range is too long to discretize: it spans more than " +
               std::to_string(MAX_DISCRETIZATION_PARAMS) + " quarter turns");
  const auto n = static_cast<std::size_t>(nf);
  std::vector<double> seeds;
  seeds.reserve(n + 1);
  const double span = t1 - t0;
  for (std::size_t i = 0; i <= n; ++i) seeds.push_back((static_cast<double>(i) * span) / static_cast<double>(n) + t0);
  return seeds;
}

std::vector<double> bspline_seeds(const Curve3::BSpline& s, double t0, double t1) {
  const std::size_t p = s.degree;
  const std::size_t m = s.knots.size();
  // m < 2p, written so that a saturated degree cannot wrap.
  TW_CHECK(p <= m / 2, "B-spline of degree " + std::to_string(p) + " has too few knots (" + std::to_string(m) + ")");
  std::vector<double> seeds{t0};
  // Knots p .. m-p-1 inclusive; empty when m < p + 1.
  for (std::size_t i = p; i + p + 1 <= m; ++i) {
    const double knot = s.knots[i];
    if (t0 + 1e-12 < knot && knot < t1 - 1e-12 && std::abs(knot - seeds.back()) > 1e-12) seeds.push_back(knot);
  }
  seeds.push_back(t1);
  return seeds;
}

}  // namespace

std::vector<double> discretize_curve3(const Curve3& curve, double t0, double t1, double tolerance,
                                      double angular_tolerance) {
  if (std::holds_alternative<Curve3::Line>(curve.kind)) return {t0, t1};

  std::vector<double> seeds;
  if (const auto* bs = std::get_if<Curve3::BSpline>(&curve.kind)) {
    seeds = bspline_seeds(*bs, t0, t1);
  } else {
    seeds = conic_seeds(t0, t1);
  }

  std::vector<double> out{t0};
  std::vector<std::pair<double, double>> stack;
  stack.reserve(seeds.size() + 64);
  for (std::size_t i = seeds.size() - 1; i > 0; --i) stack.emplace_back(seeds[i - 1], seeds[i]);

  while (!stack.empty()) {
    const auto [a, b] = stack.back();
    stack.pop_back();
    const double mid = (a + b) * 0.5;
    const P3 pa = curve.value(a);
    const P3 pb = curve.value(b);
    const P3 pm = curve.value(mid);

    const P3 ab = sub(pb, pa);
    const double len = norm(ab);
    const double deviation = len < 1e-300 ? norm(sub(pa, pm)) : norm(cross(ab, sub(pm, pa))) / len;

    const P3 d1 = sub(pm, pa);
    const P3 d2 = sub(pb, pm);
    const double n1 = norm(d1), n2 = norm(d2);
    double angle = 0.0;
    if (n1 > 1e-300 && n2 > 1e-300) angle = std::acos(detail::clamp_keep_nan(dot(d1, d2) / (n1 * n2), -1.0, 1.0));

    const bool split = b > mid && b - a > 1e-9 && mid > a && (deviation > tolerance || angle > angular_tolerance) &&
                       out.size() < MAX_DISCRETIZATION_PARAMS;
    if (split) {
      stack.emplace_back(mid, b);
      stack.emplace_back(a, mid);
    } else {
      out.push_back(b);
    }
  }
  return out;
}

}  // namespace tarnwick::curves
