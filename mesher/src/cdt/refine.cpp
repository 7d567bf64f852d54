#include "cdt/refine.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <queue>
#include <set>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/fail.hpp"
#include "base/nan.hpp"
#include "base/predicates.hpp"
#include "cdt/score_queue.hpp"
#include "cdt/sides.hpp"

namespace tarnwick::cdt::refine {

using size_field::SizeField;
using triangulation::CDT;
using triangulation::Handle;
using types::Point;

namespace {

// A Steiner point from which a wire segment is seen under 160 degrees or
// more lies in the segment's lens (cos² 160° = 0.8830222). The segment would
// be split there in a refinement free to split wires; a face that must keep
// its wires as given leaves such points out instead: a vertex that close to
// a long wire makes slivers along it, whose Steiner points fall closer
// still, down to rounding distance. The lens lies within
// tan(10°) / 2 = 0.0882 of the segment's length from the segment.
constexpr double LENS_COS2 = 0.8830222215594891;
constexpr double LENS_REACH = 0.0885;

// 1000 times the double-precision machine epsilon.
constexpr double DEGENERATE_D = 2.220446049250313e-13;

// Circumcenter by the formula relative to c; the centroid when the doubled
// determinant is (strictly) below the threshold, which is set for a face of
// unit size and taken for the face's size squared (`unit`) on a smaller one.
// Against a unit area alone it called every triangle of a face a few
// millionths across degenerate: centroids went in where circumcentres
// belonged, improved nothing, and refinement ran on to its point budget.
// A NaN determinant goes on to the formula.
Point circumcenter(const Point& a, const Point& b, const Point& c, double unit = 1.0) {
  const double au = a[0] - c[0], av = a[1] - c[1];
  const double bu = b[0] - c[0], bv = b[1] - c[1];
  const double d = 2.0 * (au * bv - bu * av);
  if (std::fabs(d) < DEGENERATE_D * std::min(1.0, unit * unit)) return types::centroid(a, b, c);
  const double a2 = au * au + av * av;
  const double b2 = bu * bu + bv * bv;
  return {c[0] + (a2 * bv - b2 * av) / d, c[1] + (b2 * au - a2 * bu) / d};
}

// The face's size for the degenerate-triangle test: the larger side of the
// box of its points (1 when that box is unknown).
double face_unit(const Settings& s) {
  const double w = std::max(s.u_hi - s.u_lo, s.v_hi - s.v_lo);
  return std::isfinite(w) && w > 0.0 ? w : 1.0;
}

bool in_box(const Settings& s, const Point& p) {
  return s.u_lo <= p[0] && p[0] <= s.u_hi && s.v_lo <= p[1] && p[1] <= s.v_hi;
}

double clamp_cos(double c) {
  if (c < -1.0) return -1.0;
  if (c > 1.0) return 1.0;
  return c;  // NaN stays NaN
}

}  // namespace

Point steiner_point(Point a, Point b, Point c, const SizeField* size_field, double unit) {
  if (size_field == nullptr) return circumcenter(a, b, c, unit);
  // Stretch the metric at the centroid into the Euclidean frame
  // (r·u, k·u + s·v), take the circumcenter there and map it back.
  const Point g = types::centroid(a, b, c);
  const double e = size_field->interp(size_field->metric_e, g[0], g[1]);
  const double f = size_field->interp(size_field->metric_f, g[0], g[1]);
  const double gg = size_field->interp(size_field->metric_g, g[0], g[1]);
  const double ep = tw::nan::max_pass(e, 1e-15);
  const double q = gg - f * f / ep;
  const double s = q > 1e-15 ? std::sqrt(q) : 1e-8;
  const double r = std::sqrt(ep);
  const double k = f / r;
  auto map = [&](const Point& p) { return Point{r * p[0], k * p[0] + s * p[1]}; };
  const Point m = circumcenter(map(a), map(b), map(c), unit * std::max(r, s));
  const double u = m[0] / r;
  return {u, (m[1] - k * m[0] / r) / s};
}

WireGuard::WireGuard(const types::CDTInput& input, double u_lo, double u_hi, double v_lo, double v_hi) {
  const double extent = std::max(u_hi - u_lo, v_hi - v_lo);
  if (!(u_lo <= u_hi) || !(v_lo <= v_hi) || !std::isfinite(extent) || !(extent > 0.0)) return;
  near_ = 1e-9 * extent;
  pts_ = input.points;
  if (input.size_field) field_ = &*input.size_field;
  double widest = near_;
  for (const types::Segment& sg : input.segments) {
    if (sg[0] >= pts_.size() || sg[1] >= pts_.size()) continue;
    const Point& a = pts_[sg[0]];
    const Point& b = pts_[sg[1]];
    if (!std::isfinite(a[0]) || !std::isfinite(a[1]) || !std::isfinite(b[0]) || !std::isfinite(b[1])) continue;
    const double length = std::hypot(b[0] - a[0], b[1] - a[1]);
    const double band = std::max(near_, 1e-6 * length);
    if (!std::isfinite(band)) continue;
    segs_.push_back(sg);
    band_.push_back(band);
    // The lens lies within length / (2·√3) of the segment.
    const double reach = std::max(band, LENS_REACH * length);
    widest = std::max(widest, reach);
    // The segment's box widened by its band and a few ulps of rounding: no
    // point beyond it is within the band of the segment.
    const double scale = std::max({std::fabs(a[0]), std::fabs(a[1]), std::fabs(b[0]), std::fabs(b[1])});
    const double m = 2.0 * reach + 0x1p-48 * scale;
    boxes_.push_back({std::min(a[0], b[0]) - m, std::max(a[0], b[0]) + m, std::min(a[1], b[1]) - m,
                      std::max(a[1], b[1]) + m});
  }
  // A grid of about one cell per segment; each segment is listed in every
  // cell that its band touches, row by row.
  const std::size_t side = std::max<std::size_t>(1, static_cast<std::size_t>(std::sqrt(double(segs_.size()))));
  const double cell = extent / static_cast<double>(side);
  u0_ = u_lo - 4 * widest;
  v0_ = v_lo - 4 * widest;
  inv_ = 1.0 / cell;
  nu_ = static_cast<std::size_t>((u_hi + 4 * widest - u0_) * inv_) + 2;
  nv_ = static_cast<std::size_t>((v_hi + 4 * widest - v0_) * inv_) + 2;
  auto col = [&](double u) { return std::min(nu_ - 1, static_cast<std::size_t>(std::max(0.0, (u - u0_) * inv_))); };
  auto row = [&](double v) { return std::min(nv_ - 1, static_cast<std::size_t>(std::max(0.0, (v - v0_) * inv_))); };
  std::vector<std::uint32_t> count(nu_ * nv_ + 1, 0);
  auto each_cell = [&](std::size_t i, auto&& f) {
    const Point& a = pts_[segs_[i][0]];
    const Point& b = pts_[segs_[i][1]];
    const double w = 2.0 * std::max(band_[i], LENS_REACH * std::hypot(b[0] - a[0], b[1] - a[1]));
    const std::size_t r0 = row(std::min(a[1], b[1]) - w), r1 = row(std::max(a[1], b[1]) + w);
    for (std::size_t r = r0; r <= r1; ++r) {
      // The segment's u-range within this row's v-span (widened by the band).
      const double y0 = v0_ + static_cast<double>(r) / inv_ - w, y1 = y0 + 1.0 / inv_ + 2 * w;
      double lo = std::min(a[0], b[0]), hi = std::max(a[0], b[0]);
      if (a[1] != b[1]) {
        const double t0 = std::clamp((y0 - a[1]) / (b[1] - a[1]), 0.0, 1.0);
        const double t1 = std::clamp((y1 - a[1]) / (b[1] - a[1]), 0.0, 1.0);
        const double x0 = a[0] + (b[0] - a[0]) * t0, x1 = a[0] + (b[0] - a[0]) * t1;
        lo = std::max(lo, std::min(x0, x1) - 1.0 / inv_ * 1e-6);
        hi = std::min(hi, std::max(x0, x1) + 1.0 / inv_ * 1e-6);
      }
      for (std::size_t c = col(lo - w), c1 = col(hi + w); c <= c1; ++c) f(r * nu_ + c);
    }
  };
  for (std::size_t i = 0; i < segs_.size(); ++i) each_cell(i, [&](std::size_t k) { ++count[k + 1]; });
  for (std::size_t k = 0; k + 1 < count.size(); ++k) count[k + 1] += count[k];
  start_ = count;
  items_.resize(count.back());
  for (std::size_t i = 0; i < segs_.size(); ++i)
    each_cell(i, [&](std::size_t k) { items_[count[k]++] = static_cast<std::uint32_t>(i); });
}

bool WireGuard::close(Point p) const {
  if (items_.empty() || !std::isfinite(p[0]) || !std::isfinite(p[1])) return false;
  const double fu = (p[0] - u0_) * inv_, fv = (p[1] - v0_) * inv_;
  if (!(fu >= 0.0) || !(fv >= 0.0)) return false;
  const std::size_t c = static_cast<std::size_t>(fu), r = static_cast<std::size_t>(fv);
  if (c >= nu_ || r >= nv_) return false;
  const std::size_t k = r * nu_ + c;
  for (std::uint32_t k2 = start_[k]; k2 < start_[k + 1]; ++k2) {
    const std::uint32_t i = items_[k2];
    const std::array<double, 4>& box = boxes_[i];
    if (p[0] < box[0] || p[0] > box[1] || p[1] < box[2] || p[1] > box[3]) continue;
    const Point& a = pts_[segs_[i][0]];
    const Point& b = pts_[segs_[i][1]];
    // Exactly on the segment's line and within its box: on it, whatever the
    // band (the band may be below the rounding of the distance below).
    if (predicates::orient2d(a.data(), b.data(), p.data()) == 0.0) return true;
    // The distance to the nearest point of the segment.
    const double du = b[0] - a[0], dv = b[1] - a[1];
    const double l2 = du * du + dv * dv;
    double t = l2 > 0.0 ? ((p[0] - a[0]) * du + (p[1] - a[1]) * dv) / l2 : 0.0;
    t = std::clamp(t, 0.0, 1.0);
    if (std::hypot(p[0] - (a[0] + t * du), p[1] - (a[1] + t * dv)) <= band_[i]) return true;
    // In the segment's lens: the segment subtends an angle of 160 degrees or
    // more at p, measured in the size field's metric at p when there is one
    // (the shape of the triangles that matters is theirs in that metric: a
    // wire side at a pole or an apex, long in (u, v), is seen under a small
    // angle where the metric shrinks it to nothing).
    const double pa_u = a[0] - p[0], pa_v = a[1] - p[1], pb_u = b[0] - p[0], pb_v = b[1] - p[1];
    double e = 1.0, f = 0.0, g = 1.0;
    if (field_ != nullptr) {
      e = field_->interp(field_->metric_e, p[0], p[1]);
      f = field_->interp(field_->metric_f, p[0], p[1]);
      g = field_->interp(field_->metric_g, p[0], p[1]);
    }
    const double dot = (e * pa_u * pb_u + f * (pa_u * pb_v + pa_v * pb_u)) + g * pa_v * pb_v;
    const double aa = (e * pa_u * pa_u + 2.0 * f * pa_u * pa_v) + g * pa_v * pa_v;
    const double bb = (e * pb_u * pb_u + 2.0 * f * pb_u * pb_v) + g * pb_v * pb_v;
    if (dot < 0.0 && dot * dot >= LENS_COS2 * aa * bb) return true;
  }
  return false;
}

namespace {

// Steps from x towards +inf (up) or -inf, at most 64 times, while keep(next)
// holds; nullopt when a step leaves the finite numbers.
template <class Keep>
std::optional<double> slide(double x, bool up, Keep&& keep) {
  for (int i = 0; i < 64; ++i) {
    const double y = std::nextafter(x, up ? INFINITY : -INFINITY);
    if (!std::isfinite(y)) return std::nullopt;
    if (!keep(y)) return x;
    x = y;
  }
  return std::nullopt;
}

// The smallest sum x with x / 3 >= lo (rounded as the centroid is): since
// the rounded quotient never decreases as x grows, (x / 3 < lo) == (x <
// that sum) for every x but NaN, for which both are false.
std::optional<double> lowest_third_at_least(double lo) {
  auto ok = [lo](double x) { return x / 3.0 >= lo; };
  double x = 3.0 * lo;
  if (!std::isfinite(x)) return std::nullopt;
  for (int i = 0; i < 64 && !ok(x); ++i) x = std::nextafter(x, INFINITY);
  if (!std::isfinite(x) || !ok(x)) return std::nullopt;
  return slide(x, false, ok);
}

// The largest square m with root(m) <= h (rounded as std::sqrt rounds):
// root never decreases either, so (root(m) > h) == (m > that square) for
// every m but NaN, for which both are false.
std::optional<double> largest_square_within(double h) {
  if (!(h > 0.0) || !std::isfinite(h)) return std::nullopt;
  auto ok = [h](double m) { return std::sqrt(m) <= h; };
  double x = std::min(h * h, std::numeric_limits<double>::max());
  for (int i = 0; i < 64 && !ok(x); ++i) x = std::nextafter(x, -INFINITY);
  if (!ok(x)) return std::nullopt;
  if (x == std::numeric_limits<double>::max()) return x;
  return slide(x, true, ok);
}

}  // namespace

Settings settings_of(const types::CDTInput& input) {
  Settings s;
  s.h = input.target_edge_length.value_or(std::numeric_limits<double>::max());
  s.min_angle = input.min_angle_deg.has_value() ? *input.min_angle_deg * std::numbers::pi / 180.0
                                                : 20.0 * std::numbers::pi / 180.0;
  s.size_field = input.size_field ? &*input.size_field : nullptr;
  const double big = std::numeric_limits<double>::max();
  s.u_lo = s.v_lo = big;
  s.u_hi = s.v_hi = -big;
  for (const Point& p : input.points) {
    s.u_lo = tw::nan::min_pass(s.u_lo, p[0]);
    s.u_hi = tw::nan::max_pass(s.u_hi, p[0]);
    s.v_lo = tw::nan::min_pass(s.v_lo, p[1]);
    s.v_hi = tw::nan::max_pass(s.v_hi, p[1]);
  }
  s.wires = std::make_shared<const WireGuard>(input, s.u_lo, s.u_hi, s.v_lo, s.v_hi);
  if (!input.wires.empty()) {
    // The face as the export sees it.
    auto region = std::make_shared<triangulation::Region>(triangulation::wire_polygons(input));
    if (input.points.size() >= 64) region->add_cells(4 * input.points.size());
    s.region = std::move(region);
  }
  // A margin of 1e-7 in the cosine is some 1e-7 radians in the angle, far
  // above the rounding of either test for the triangles it passes.
  if (s.min_angle >= 0.0 && s.min_angle < 1.5) s.wide_cos = std::cos(s.min_angle) - 1e-7;
  // The largest sum with x / 3 <= hi is the negated smallest with x / 3 >=
  // -hi (rounding to nearest is symmetric).
  const auto u_lo = lowest_third_at_least(s.u_lo), u_hi = lowest_third_at_least(-s.u_hi);
  const auto v_lo = lowest_third_at_least(s.v_lo), v_hi = lowest_third_at_least(-s.v_hi);
  const auto long_sq = largest_square_within(s.h);
  if (u_lo && u_hi && v_lo && v_hi && long_sq) {
    s.cuts = true;
    s.sum_u_lo = *u_lo;
    s.sum_u_hi = -*u_hi;
    s.sum_v_lo = *v_lo;
    s.sum_v_hi = -*v_hi;
    s.long_sq = *long_sq;
  }
  return s;
}

namespace {

double squared_length(const Point& p, const Point& q) {
  const double du = q[0] - p[0], dv = q[1] - p[1];
  return du * du + dv * dv;
}

// Whether every angle of a triangle with squared side lengths ab, bc, ca
// certainly has a cosine below k (> 0): a test on squared lengths, without
// square roots or arc cosines, that is inconclusive (false) for degenerate,
// non-finite or extreme triangles. With x, y the squared lengths of an
// angle's sides and z that of the side facing it, cos = (x + y − z) / (2·√(x·y)).
bool clearly_wide(double ab, double bc, double ca, double k) {
  for (const double x : {ab, bc, ca})
    if (!(x >= 1e-140 && x <= 1e140)) return false;
  auto wide = [k](double x, double y, double z) {
    const double num = x + y - z;
    return num <= 0.0 || num * num <= 4.0 * k * k * x * y;
  };
  return wide(ab, ca, bc) && wide(ab, bc, ca) && wide(bc, ca, ab);
}

// The square root of a number that is not negative (or NaN), correctly
// rounded as std::sqrt gives it; with SSE2 the instruction itself, where the
// compiler may otherwise call the library's sqrt (for errno) even though
// the argument is never negative.
inline double root(double x) {
#if defined(__SSE2__)
  return _mm_cvtsd_f64(_mm_sqrt_sd(_mm_setzero_pd(), _mm_set_sd(x)));
#else
  return std::sqrt(x);
#endif
}

// Whether the smallest angle of a triangle with squared side lengths ab,
// bc, ca (Euclidean) is below min_angle.
[[gnu::always_inline]] inline bool too_sharp(const Settings& s, double ab, double bc, double ca) {
  if (s.wide_cos > 0.0 && clearly_wide(ab, bc, ca, s.wide_cos)) return false;
  // The Euclidean lengths (types::euclidean_length's very operations).
  const double lab = root(ab), lbc = root(bc), lca = root(ca);
  const double cos_a = clamp_cos((lab * lab + lca * lca - lbc * lbc) / (2.0 * lab * lca));
  const double cos_b = clamp_cos((lab * lab + lbc * lbc - lca * lca) / (2.0 * lab * lbc));
  const double angle_a = std::acos(cos_a);
  const double angle_b = std::acos(cos_b);
  double angle_c = std::numbers::pi - angle_a - angle_b;
  if (!(angle_c >= 0.0)) angle_c = 0.0;
  const double m = tw::nan::min_pass(angle_a, angle_b);
  const double smallest = m < angle_c ? m : angle_c;
  return s.min_angle > smallest;
}

// rate_score's result with the settings' cuts and no size field, as the bits
// of the score (0: none): the tests below with the box and h as bounds on
// the centroid's sums and on the squared lengths, which decide the same and
// give the same score.
[[gnu::always_inline]] inline std::uint64_t score_bits_cut(const Settings& s, Point a, Point b, Point c) {
  const double su = a[0] + b[0] + c[0], sv = a[1] + b[1] + c[1];
  if (su < s.sum_u_lo || su > s.sum_u_hi || sv < s.sum_v_lo || sv > s.sum_v_hi) return 0;
  const double ab = squared_length(a, b), bc = squared_length(b, c), ca = squared_length(c, a);
  const double m = tw::nan::max_pass(tw::nan::max_pass(ab, bc), ca);
  if (!(m > s.long_sq) && !too_sharp(s, ab, bc, ca)) return 0;
  const double score = root(m) / s.h;
  // Only a positive score can win a round (the best starts at 0); NaN never.
  if (!(score > 0.0)) return 0;
  return std::bit_cast<std::uint64_t>(score);
}

// The score of rate_triangle, before the Steiner point is computed (and
// checked against the box and placed on a wire). Inlined: it runs for every
// triangle refinement makes.
[[gnu::always_inline]] inline std::optional<double> rate_score(const Settings& s, Point a, Point b,
                                                               Point c) {
  if (s.cuts && s.size_field == nullptr) {
    const std::uint64_t bits = score_bits_cut(s, a, b, c);
    if (bits == 0) return std::nullopt;
    return std::bit_cast<double>(bits);
  }
  const Point g = types::centroid(a, b, c);
  if (g[0] < s.u_lo || g[0] > s.u_hi || g[1] < s.v_lo || g[1] > s.v_hi) return std::nullopt;
  double longest, size;
  double ab = 0.0, bc = 0.0, ca = 0.0;  // squared lengths, without a size field
  if (s.size_field != nullptr) {
    const double lab = types::metric_length(*s.size_field, a, b);
    const double lbc = types::metric_length(*s.size_field, b, c);
    const double lca = types::metric_length(*s.size_field, c, a);
    longest = tw::nan::max_pass(tw::nan::max_pass(lab, lbc), lca);
    size = s.size_field->interp(s.size_field->target_h, g[0], g[1]);
  } else {
    ab = squared_length(a, b);
    bc = squared_length(b, c);
    ca = squared_length(c, a);
    longest = root(tw::nan::max_pass(tw::nan::max_pass(ab, bc), ca));
    size = s.h;
  }
  if (!(longest > size)) {
    // Not too long: a candidate only when too sharp (Euclidean angles).
    if (s.size_field != nullptr) {
      ab = squared_length(a, b);
      bc = squared_length(b, c);
      ca = squared_length(c, a);
    }
    if (!too_sharp(s, ab, bc, ca)) return std::nullopt;
  }
  const double score = longest / size;
  // Only a positive score can win a round (the best starts at 0); NaN never.
  if (!(score > 0.0)) return std::nullopt;
  return score;
}

// Whether refinement may insert p: in the box and in the face, and not on
// a wire or within rounding of one.
bool insertable(const Settings& s, const Point& p) {
  if (!in_box(s, p) || !triangulation::point_accepted(p)) return false;
  if (s.region && !s.region->contains(p)) return false;
  return !(s.wires && s.wires->close(p));
}

// The apex that the wire segment (a, b) of the triangle (a, b, c) would
// have in a triangle with 120 degrees there (30 at a and b): on the
// segment's perpendicular bisector, on c's side, (√3 / 6)·|ab| from its
// midpoint, in the size field's metric at that midpoint when there is one.
// It depends on the segment and the side alone, so every triangle on that
// side of the segment offers the very same point. None unless c sees the
// segment under clearly less than 120 degrees (in the same metric) and the
// point lies strictly inside the triangle's circumcircle: otherwise the
// triangle is as flat as that apex would make it, and inserting the point
// would leave it in place.
std::optional<Point> wire_apex(const Settings& s, const Point& a, const Point& b, const Point& c) {
  double r = 1.0, k = 0.0, sv = 1.0;
  if (s.size_field != nullptr) {
    const Point mid = types::midpoint(a, b);
    const double e = s.size_field->interp(s.size_field->metric_e, mid[0], mid[1]);
    const double f = s.size_field->interp(s.size_field->metric_f, mid[0], mid[1]);
    const double gg = s.size_field->interp(s.size_field->metric_g, mid[0], mid[1]);
    const double ep = tw::nan::max_pass(e, 1e-15);
    const double q = gg - f * f / ep;
    sv = q > 1e-15 ? std::sqrt(q) : 1e-8;
    r = std::sqrt(ep);
    k = f / r;
  }
  const double side = predicates::orient2d(a.data(), b.data(), c.data());
  if (side == 0.0 || std::isnan(side)) return std::nullopt;
  // In the metric's frame (r·u, k·u + sv·v), which keeps orientations.
  auto map = [&](const Point& p) { return Point{r * p[0], k * p[0] + sv * p[1]}; };
  const Point ma = map(a), mb = map(b), mc = map(c);
  const double au = ma[0] - mc[0], av = ma[1] - mc[1], bu = mb[0] - mc[0], bv = mb[1] - mc[1];
  // cos of the angle at c above cos 119.9 degrees.
  const double dot = au * bu + av * bv;
  if (!(dot > -0.4984877397538302 * std::sqrt((au * au + av * av) * (bu * bu + bv * bv)))) return std::nullopt;
  const double du = mb[0] - ma[0], dv = mb[1] - ma[1];
  constexpr double HEIGHT = 0.28867513459481287;  // √3 / 6
  const double t = side > 0.0 ? HEIGHT : -HEIGHT;
  const Point m{(ma[0] + mb[0]) * 0.5 - t * dv, (ma[1] + mb[1]) * 0.5 + t * du};
  const Point p{m[0] / r, (m[1] - k * m[0] / r) / sv};
  const double in = predicates::incircle(a.data(), b.data(), c.data(), p.data());
  if (!(side > 0.0 ? in > 0.0 : in < 0.0)) return std::nullopt;
  return p;
}

// The point a triangle with a score offers (see rate_triangle); wire_sides()
// gives its wire mask, asked for only when the circumcenter does not do.
template <class Sides>
std::optional<Point> place(const Settings& s, const Point& a, const Point& b, const Point& c, Sides&& wire_sides) {
  const Point g = types::centroid(a, b, c);
  if (s.region && !s.region->contains(g)) return std::nullopt;
  Point p = steiner_point(a, b, c, s.size_field, face_unit(s));
  if (s.size_field != nullptr) {
    // The triangulation is Delaunay in (u, v): a point outside the
    // triangle's own circumcircle there leaves the triangle in place, while
    // the triangles it makes nearby can be sharper still, and refinement
    // chases them down to rounding size. Where the metric's circumcenter is
    // such a point and the metric at the centroid stretches lengths by at
    // most 4 between its principal directions (eigenvalues within 16, from
    // trace and determinant), the plain circumcenter, which always removes
    // the triangle, is close enough to the metric's to take instead. Farther
    // from isotropic it can lie far off in the metric, and the metric's
    // stays.
    const double o = predicates::orient2d(a.data(), b.data(), c.data());
    const double in = o > 0.0   ? predicates::incircle(a.data(), b.data(), c.data(), p.data())
                      : o < 0.0 ? predicates::incircle(a.data(), c.data(), b.data(), p.data())
                                : 1.0;
    if (!(in > 0.0)) {
      const double e = s.size_field->interp(s.size_field->metric_e, g[0], g[1]);
      const double f = s.size_field->interp(s.size_field->metric_f, g[0], g[1]);
      const double gg = s.size_field->interp(s.size_field->metric_g, g[0], g[1]);
      const double trace = e + gg, det = e * gg - f * f;
      // ratio <= 16  <=>  trace² <= det · (1 + 16)² / 16
      if (det > 0.0 && trace * trace <= det * (289.0 / 16.0)) p = circumcenter(a, b, c, face_unit(s));
    }
  }
  if (insertable(s, p)) return p;
  // The circumcenter lies beyond a wire, on one or in a wire's lens.
  // Splitting the wire is no choice (the neighbouring face shares it as it
  // is); the triangle's longest side is split instead when it is too long
  // and no wire. When the longest side is a wire, its triangle can only be
  // made flatter: when another of its sides is far too long, it gets the
  // apex of 120 degrees over that side (see wire_apex) when its own apex
  // is sharper, which leaves the triangle on
  // the wire with sides of 0.58 times the wire's segment and the rest of the
  // face to refinement (a face whose sides are single segments would
  // otherwise stay a fan of a few large triangles). Anything flatter (its
  // centroid, or a midpoint of its other sides) would only start slivers
  // along the wire, which the passes after refinement turn into long thin
  // triangles.
  double lengths[3];
  double size;
  const Point* corner[3] = {&a, &b, &c};
  if (s.size_field != nullptr) {
    for (int i = 0; i < 3; ++i) lengths[i] = types::metric_length(*s.size_field, *corner[i], *corner[(i + 1) % 3]);
    size = s.size_field->interp(s.size_field->target_h, g[0], g[1]);
  } else {
    for (int i = 0; i < 3; ++i) lengths[i] = root(squared_length(*corner[i], *corner[(i + 1) % 3]));
    size = s.h;
  }
  int pick = 0;
  for (int i = 1; i < 3; ++i)
    if (lengths[i] > lengths[pick]) pick = i;
  if (!(lengths[pick] > size)) return std::nullopt;
  if (((wire_sides() >> pick) & 1u) != 0) {
    // Only where one of its other sides is too long by the bound that the
    // wires at the target keep (1.5 times the size): over a segment not far
    // above the target, the triangle that refinement leaves is better than
    // the flatter one the apex would make.
    if (!(std::max(lengths[(pick + 1) % 3], lengths[(pick + 2) % 3]) > 1.5 * size)) return std::nullopt;
    const std::optional<Point> apex = wire_apex(s, *corner[pick], *corner[(pick + 1) % 3], *corner[(pick + 2) % 3]);
    if (apex && insertable(s, *apex)) return apex;
    return std::nullopt;
  }
  const Point m = types::midpoint(*corner[pick], *corner[(pick + 1) % 3]);
  if (insertable(s, m)) return m;
  return std::nullopt;
}

}  // namespace

std::optional<Offer> rate_triangle(const Settings& s, Point a, Point b, Point c, unsigned wire_sides) {
  const std::optional<double> score = rate_score(s, a, b, c);
  if (!score) return std::nullopt;
  const std::optional<Point> p = place(s, a, b, c, [wire_sides] { return wire_sides; });
  if (!p) return std::nullopt;
  return Offer{*score, *p};
}

namespace {

// The corners in one word, for hashing: each shifted by a multiple of 21
// bits (wider handles overlap, which a hash does not mind).
std::uint64_t corner_word(const triangulation::Corners& t) {
  return (std::uint64_t{t[0]} << 42) ^ (std::uint64_t{t[1]} << 21) ^ t[2];
}

// An offer as the queue keeps it: the order's key as two integers, the
// score's bits (positive doubles order as their bits) and the first two
// corners, complemented so that the earlier triangle has the larger key.
// The third corner is not part of it: a directed edge has one triangle on
// its left, so of the offers that tie on the first two corners at most one
// is alive; the others are dead and skipped wherever they stand among them.
struct WideItem {
  std::uint64_t score_bits, first_two;
  Handle third;
  cdt2::Cdt::FaceSlot slot;  // where the triangle was stored when rated

  static WideItem of(std::uint64_t bits, const triangulation::Corners& t, cdt2::Cdt::FaceSlot slot) {
    return {bits, ~((std::uint64_t{t[0]} << 32) | t[1]), t[2], slot};
  }
  std::uint64_t key() const { return first_two; }
  triangulation::Corners corners() const {
    return {static_cast<Handle>(~first_two >> 32), static_cast<Handle>(~first_two & 0xFFFFFFFFu), third};
  }
  std::uint64_t corner_word() const { return refine::corner_word(corners()); }
};

// The same in 20 bytes, for triangulations whose handles fit in 21 bits:
// the three corners in one word. Most offers sit in the queue's buckets
// and are moved a few times, so the smaller item is worth a second kind.
struct [[gnu::packed, gnu::aligned(4)]] NarrowItem {
  static constexpr unsigned BITS = 21;
  static constexpr std::uint64_t MASK = (std::uint64_t{1} << BITS) - 1;
  static constexpr std::size_t HANDLES = std::size_t{1} << BITS;
  std::uint64_t score_bits;
  std::uint64_t packed;  // ~(t0 << 42 | t1 << 21 | t2)
  cdt2::Cdt::FaceSlot slot;

  static NarrowItem of(std::uint64_t bits, const triangulation::Corners& t, cdt2::Cdt::FaceSlot slot) {
    TW_CHECK((t[0] | t[1] | t[2]) <= MASK, "refinement queue: handle beyond its packed width");
    return {bits, ~((std::uint64_t{t[0]} << (2 * BITS)) | (std::uint64_t{t[1]} << BITS) | t[2]), slot};
  }
  // The complemented first two corners, in the same order as WideItem's.
  std::uint64_t key() const { return packed >> BITS; }
  // corner_word of the corners: the packed ones themselves.
  std::uint64_t corner_word() const { return ~packed; }
  triangulation::Corners corners() const {
    const std::uint64_t c = ~packed;
    return {static_cast<Handle>((c >> (2 * BITS)) & MASK), static_cast<Handle>((c >> BITS) & MASK),
            static_cast<Handle>(c & MASK)};
  }
};
static_assert(sizeof(NarrowItem) == 20);

// Bit i set when side i of the corners (t0-t1, t1-t2, t2-t0) is a wire
// segment.
unsigned wire_sides(const cdt2::Cdt& tri, const triangulation::Corners& t) {
  unsigned m = 0;
  for (unsigned i = 0; i < 3; ++i)
    if (tri.is_constrained(t[i], t[(i + 1) % 3])) m |= 1u << i;
  return m;
}

bool box_empty(const Settings& s) { return !(s.u_lo <= s.u_hi) || !(s.v_lo <= s.v_hi); }

// Inserts p, starting the search at the triangle that offered it (usually
// close by); true when a new vertex was created.
bool insert_steiner(CDT& cdt, const Point& p, cdt2::Cdt::FaceSlot near, Handle& created) {
  const std::size_t before = cdt.num_vertices();
  const cdt2::InsertResult r = cdt.insert_point_from_face(p, near);
  if (r.status != cdt2::InsertStatus::inserted || cdt.num_vertices() == before) return false;
  created = r.handle;
  return true;
}

// Refinement rounds with the queue keeping its offers as Item.
template <class Item>
void refine_with(CDT& cdt, const Settings& s) {
  const cdt2::Cdt& tri = cdt.raw();
  ScoreQueue<Item> queue;
  // Positions read in place (the handles come from the triangulation; the
  // array may move when a vertex is added, so it is looked up each time).
  auto at = [&tri](Handle h) {
    const double* xy = tri.positions().data() + 2 * std::size_t{h};
    return Point{xy[0], xy[1]};
  };
  // A byte per slot: a hash of the corners of the triangle last rated there.
  // A queued triangle whose hash its slot no longer holds has left the slot
  // (a triangle rated later took it), which settles most stale offers from
  // this small array instead of the triangle store; an equal hash is checked
  // against the store.
  std::vector<std::uint8_t> rated;
  auto corner_hash = [](std::uint64_t word) {
    return static_cast<std::uint8_t>((word * 0x9E3779B97F4A7C15ull) >> 56);
  };
  auto note = [&](cdt2::Cdt::FaceSlot slot, const triangulation::Corners& t) {
    if (slot >= rated.size()) rated.resize(std::max<std::size_t>(2 * rated.size(), std::size_t{slot} + 1));
    rated[slot] = corner_hash(corner_word(t));
  };
  // The Steiner point and its tests against the box, the face and the
  // wires are left until its triangle wins a round: a triangle that then
  // offers no point is dropped, which is the same as never having queued it
  // (a triangle's offer never changes while it lives).
  auto offer = [&](cdt2::Cdt::FaceSlot slot, Handle a, Handle b, Handle c) {
    const triangulation::Corners t = triangulation::canonical(a, b, c);
    note(slot, t);
    const auto score = rate_score(s, at(t[0]), at(t[1]), at(t[2]));
    if (!score) return;
    std::uint64_t bits;
    std::memcpy(&bits, &*score, sizeof bits);
    queue.put(Item::of(bits, t, slot));
  };
  tri.for_each_face_slot(offer);
  // A triangle stays in its slot until it is destroyed, so a queued triangle
  // lives while its slot still holds it. Once an insertion has flipped
  // edges, a triangle may also have been destroyed and made again elsewhere
  // without holding the new vertex; from then on a triangle missing from its
  // slot is looked up in the triangulation.
  bool flipped = false;
  auto alive = [&](const Item& r) {
    const triangulation::Corners t = r.corners();
    if (rated[r.slot] == corner_hash(r.corner_word()) && tri.slot_holds(r.slot, t[0], t[1], t[2]))
      return true;
    return flipped && tri.has_face(t[0], t[1], t[2]);
  };
  // Certainly dead, from the hash alone: the slot took a triangle rated
  // later, and without flips no triangle is ever made again.
  auto gone = [&](const Item& r) { return !flipped && rated[r.slot] != corner_hash(r.corner_word()); };
  struct Made {
    cdt2::Cdt::FaceSlot slot;
    triangulation::Corners t;
    std::uint64_t bits;
  };
  std::vector<Made> made;
  // The rating's lean form applies (see score_bits_cut).
  const bool cut = s.cuts && s.size_field == nullptr;
  std::set<triangulation::Corners> spent;
  for (std::size_t round = 0; round < MAX_REFINE_ROUNDS; ++round) {
    Point p;
    cdt2::Cdt::FaceSlot near = 0;
    triangulation::Corners winner{};
    for (;; queue.pop()) {
      const Item* top = queue.top_or_null(gone);
      if (top == nullptr) return;
      const Item& r = *top;
      if (!alive(r)) continue;
      // The point goes in next to this triangle: its neighbours' records are
      // fetched while the point is worked out, their far corners after.
      tri.prefetch_neighbours(r.slot);
      const triangulation::Corners t = r.corners();
      if (!spent.empty() && spent.contains(t)) continue;
      const std::optional<Point> placed = place(s, at(t[0]), at(t[1]), at(t[2]), [&] { return wire_sides(tri, t); });
      if (!placed) continue;
      p = *placed;
      // A triangle found alive at a slot is there; one found elsewhere (after
      // flips) gives a start that may be farther away, which is still valid.
      near = r.slot;
      winner = t;
      break;
    }
    // The winner stays queued: its Steiner point may lie beyond a wire (in
    // another part of the face), out of its reach, so that it survives the
    // insertion.
    tri.prefetch_far_corners(near);
    const std::uint64_t flips = tri.flip_count();
    Handle v;
    if (!insert_steiner(cdt, p, near, v)) {
      // The point is there already: the triangle has nothing to offer (nor
      // has it when flips make it again), and the next best has its turn.
      spent.insert(winner);
      queue.pop();
      continue;
    }
    // The triangles the insertion made are those around the new vertex:
    // without flips, the fan it filled its cavity with. (The order offers
    // come in is of no account: the queue orders them by score and corners.)
    if (tri.flip_count() == flips) {
      // Rated first and queued after: the ratings' square roots and
      // divisions then overlap instead of each waiting for the queue.
      made.clear();
      tri.for_each_face_made([&](cdt2::Cdt::FaceSlot slot, Handle a, Handle b, Handle c) {
        const triangulation::Corners t = triangulation::canonical(a, b, c);
        note(slot, t);
        std::uint64_t bits = 0;  // none
        if (cut) {
          bits = score_bits_cut(s, at(t[0]), at(t[1]), at(t[2]));
        } else if (const auto score = rate_score(s, at(t[0]), at(t[1]), at(t[2]))) {
          bits = std::bit_cast<std::uint64_t>(*score);
        }
        made.push_back({slot, t, bits});
      });
      for (const Made& m : made)
        if (m.bits != 0) queue.put(Item::of(m.bits, m.t, m.slot));
      // The next refill reads the best bucket: fetch its items meanwhile.
      queue.prefetch_best();
    } else {
      flipped = true;
      tri.for_each_face_around(v, offer);
    }
  }
}

}  // namespace

void refine_in(CDT& cdt, const types::CDTInput& input, Width width) {
  const Settings s = settings_of(input);
  if (box_empty(s)) return;
  {
    // Room for the Steiner points a uniform target length asks for (box
    // area over an equilateral triangle's, about half as many vertices as
    // triangles), so that the arrays do not grow step by step; unused room
    // is never touched.
    const double tris = (s.u_hi - s.u_lo) * (s.v_hi - s.v_lo) / (0.4330127018922193 * s.h * s.h);
    if (s.size_field == nullptr && std::isfinite(tris) && tris > 0.0) {
      const std::size_t n = cdt.num_vertices();
      const std::size_t extra = std::min(MAX_REFINE_ROUNDS, tw::nan::sat_usize(0.55 * tris));
      if (n <= std::size_t{1} << 28) cdt.reserve(n + extra);
    }
  }
  // Handles are below the vertex count, which each round raises by one at
  // most.
  if (width == Width::narrow_when_fits && cdt.num_vertices() <= NarrowItem::HANDLES - MAX_REFINE_ROUNDS)
    refine_with<NarrowItem>(cdt, s);
  else
    refine_with<WideItem>(cdt, s);
}

void refine(CDT& cdt, const types::CDTInput& input) { refine_in(cdt, input, Width::narrow_when_fits); }

namespace {

// Whether a triangle whose corner smoothing moves keeps a positive area
// (types::orient's, the same differences and products) and no angle below
// 1e-3 degrees: the sine of the angle between its two longest sides, area
// over their product, at least sin(1e-3 degrees), squared, without roots.
// The product of the two longest sides' squares is the largest of the three
// pairwise products (rounding keeps the order of products with a common
// factor), taken without a branch on which side is shortest.
constexpr double FLAT_SINE_SQUARED = 3.046174197557781e-10;
inline bool keeps_shape(const double* a, const double* b, const double* c) {
  const double bu = b[0] - a[0], bv = b[1] - a[1], cu = c[0] - a[0], cv = c[1] - a[1];
  const double area = bu * cv - bv * cu;
  const double ab2 = bu * bu + bv * bv;
  const double bc2 = (c[0] - b[0]) * (c[0] - b[0]) + (c[1] - b[1]) * (c[1] - b[1]);
  const double ca2 = cu * cu + cv * cv;  // (a − c)² term by term
  const double p0 = ab2 * bc2, p1 = bc2 * ca2, p2 = ca2 * ab2;
  const double p01 = p0 > p1 ? p0 : p1;
  const double two_longest = p01 > p2 ? p01 : p2;
  return area > 0.0 && !(area * area < FLAT_SINE_SQUARED * two_longest);
}

#if defined(__SSE2__)
// keeps_shape of the triangles (a, b, c) and (d, e, f) at once, one per
// lane: the same operations in the same order, so the same answers.
inline bool both_keep_shape(const double* a, const double* b, const double* c, const double* d, const double* e,
                            const double* f) {
  const __m128d x = _mm_loadu_pd(a), y = _mm_loadu_pd(d);
  const __m128d au = _mm_unpacklo_pd(x, y), av = _mm_unpackhi_pd(x, y);
  const __m128d x1 = _mm_loadu_pd(b), y1 = _mm_loadu_pd(e);
  const __m128d bu_ = _mm_unpacklo_pd(x1, y1), bv_ = _mm_unpackhi_pd(x1, y1);
  const __m128d x2 = _mm_loadu_pd(c), y2 = _mm_loadu_pd(f);
  const __m128d cu_ = _mm_unpacklo_pd(x2, y2), cv_ = _mm_unpackhi_pd(x2, y2);
  const __m128d bu = _mm_sub_pd(bu_, au), bv = _mm_sub_pd(bv_, av);
  const __m128d cu = _mm_sub_pd(cu_, au), cv = _mm_sub_pd(cv_, av);
  const __m128d area = _mm_sub_pd(_mm_mul_pd(bu, cv), _mm_mul_pd(bv, cu));
  const __m128d ab2 = _mm_add_pd(_mm_mul_pd(bu, bu), _mm_mul_pd(bv, bv));
  const __m128d du = _mm_sub_pd(cu_, bu_), dv = _mm_sub_pd(cv_, bv_);
  const __m128d bc2 = _mm_add_pd(_mm_mul_pd(du, du), _mm_mul_pd(dv, dv));
  const __m128d ca2 = _mm_add_pd(_mm_mul_pd(cu, cu), _mm_mul_pd(cv, cv));
  // max_pd(x, y) is x > y ? x : y, lane by lane.
  const __m128d two_longest =
      _mm_max_pd(_mm_max_pd(_mm_mul_pd(ab2, bc2), _mm_mul_pd(bc2, ca2)), _mm_mul_pd(ca2, ab2));
  const __m128d flat = _mm_cmplt_pd(_mm_mul_pd(area, area), _mm_mul_pd(_mm_set1_pd(FLAT_SINE_SQUARED), two_longest));
  const __m128d good = _mm_andnot_pd(flat, _mm_cmpgt_pd(area, _mm_setzero_pd()));
  return _mm_movemask_pd(good) == 3;
}
#endif

// What smoothing reads at every iteration, gathered once: moving vertices
// never changes the triangulation. The handles in the triangle and
// neighbour lists are multiplied by D: with D = 2 a list entry is the index
// of the first coordinate in the interleaved positions, so that finding a
// position takes no multiplication (a vertex's position is two doubles,
// beyond the scale an address takes); D = 1 is for vertex counts whose
// doubled handles would not fit 32 bits.
template <Handle D>
struct SmoothLists {
  static_assert(D == 1 || D == 2);
  // Neighbour lists are padded to a multiple of PAD entries, and as many
  // entries follow the last triangle (read, and ignored, by the
  // fixed-width neighbour sort).
  static constexpr std::size_t PAD = 8;
  // The position of the vertex whose list entry is e.
  static const double* place(const double* xy, Handle e) { return xy + (2 / D) * std::size_t{e}; }

  std::size_t n = 0;  // vertices; the entry D * n is a zero position past the last one
  // A free vertex v's triangles are around[start[v] .. start[v + 1]) (a
  // fixed vertex has none): corners counter-clockwise from the smallest
  // handle, a copy of each triangle per free corner, so that a vertex's
  // triangles are read in one run.
  std::vector<std::uint32_t> start;
  std::unique_ptr<triangulation::Corners[]> around;
  // The m moving vertices in handle order, and the i-th one's count[i]
  // neighbours (ascending, no repeats) in nbr, one list after the other,
  // each followed by as many entries of the zero position as make its
  // length a multiple of PAD: summing a list in steps of PAD then branches
  // the same way for nearly every vertex, and adding +0.0 after the
  // neighbours leaves the sum as it is (a sum that starts at +0.0 is never
  // -0.0).
  std::size_t m = 0;
  std::unique_ptr<Handle[]> movers;
  std::unique_ptr<std::uint32_t[]> count;
  std::unique_ptr<Handle[]> nbr;
};

// Marks the vertices smoothing must not move and counts the others'
// triangles. Fixed: the input points' vertices and every vertex on a wire
// edge (made where wires cross, or a Steiner point that landed on a wire):
// moving one would pull the face away from its neighbours along that wire.
// Once there are triangles every wire edge lies on one (and before, nothing
// moves), so one sweep over the triangles finds them. Leaves start[v + 1]
// as the free vertices' triangle counts summed up to v (a fixed vertex
// counts none); returns the fixed marks.
std::vector<std::uint8_t> fix_and_count(const CDT& cdt, std::vector<std::uint32_t>& start) {
  const std::size_t n = cdt.num_vertices();
  start.assign(n + 1, 0);
  std::vector<std::uint8_t> fixed(n, 0);
  cdt.raw().for_each_face_constraints([&](Handle a, Handle b, Handle c, unsigned wire) {
    ++start[a + std::size_t{1}];
    ++start[b + std::size_t{1}];
    ++start[c + std::size_t{1}];
    // Bit i: the edge facing corner i, which the other two corners end.
    fixed[a] |= static_cast<std::uint8_t>((wire & 6u) != 0);
    fixed[b] |= static_cast<std::uint8_t>((wire & 5u) != 0);
    fixed[c] |= static_cast<std::uint8_t>((wire & 3u) != 0);
  });
  for (Handle h : cdt.handles()) fixed[h] = 1;
  for (std::size_t v = 0; v < n; ++v) start[v + 1] = start[v] + (fixed[v] != 0 ? 0u : start[v + 1]);
  return fixed;
}

// Copies every triangle to the run of each of its free corners. Needs
// l.start as fix_and_count leaves it; leaves l.around filled (and its PAD
// trailing entries zero) and l.start[v] as the beginning of v's run.
template <Handle D>
void gather_triangles(const cdt2::Cdt& tri, const std::vector<std::uint8_t>& fixed, SmoothLists<D>& l) {
  constexpr std::size_t PAD = SmoothLists<D>::PAD;
  const std::size_t n = l.n;
  std::vector<std::uint32_t>& start = l.start;
  l.around = std::make_unique_for_overwrite<triangulation::Corners[]>(std::size_t{start[n]} + PAD);
  triangulation::Corners* const around = l.around.get();
  for (std::size_t k = 0; k < PAD; ++k) around[start[n] + k] = {0, 0, 0};
  // The fill cursors reuse start, shifted by one slot: afterwards
  // start[v + 1] is the end of v's entries and the beginning of v + 1's.
  std::uint32_t* fill = start.data();
  tri.for_each_face([&](Handle a, Handle b, Handle c) {
    const triangulation::Corners h = triangulation::canonical_masked(a, b, c);
    const triangulation::Corners t{D * h[0], D * h[1], D * h[2]};
    if (!fixed[h[0]]) around[fill[h[0]]++] = t;
    if (!fixed[h[1]]) around[fill[h[1]]++] = t;
    if (!fixed[h[2]]) around[fill[h[2]]++] = t;
  });
  for (std::size_t v = n; v > 0; --v) start[v] = start[v - 1];
  start[0] = 0;
}

// Lists the moving vertices (those with triangles) and their neighbours
// from their triangles. Needs l.start and l.around from gather_triangles;
// leaves l.m, l.movers, l.count and l.nbr. A vertex on the hull has one
// neighbour more than triangles, any other as many, so the padded lists
// never need more than the triangle entries plus PAD per vertex; the hull
// case first writes both corners of every triangle, up to twice the
// entries.
template <Handle D>
void gather_neighbours(SmoothLists<D>& l) {
  constexpr std::size_t PAD = SmoothLists<D>::PAD;
  const std::size_t n = l.n;
  const std::vector<std::uint32_t>& start = l.start;
  const triangulation::Corners* const around = l.around.get();
  l.movers = std::make_unique_for_overwrite<Handle[]>(n);
  l.count = std::make_unique_for_overwrite<std::uint32_t[]>(n);
  l.nbr = std::make_unique_for_overwrite<Handle[]>(2 * std::size_t{start[n]} + PAD * (n + 1));
  Handle* const movers = l.movers.get();
  std::uint32_t* const count = l.count.get();
  const Handle zero = static_cast<Handle>(D * n);
  std::size_t m = 0, e = 0;
  for (std::size_t v = 0; v < n; ++v) {
    const std::uint32_t k0 = start[v], k1 = start[v + 1];
    if (k1 == k0) continue;
    const std::size_t d = k1 - k0;
    movers[m] = static_cast<Handle>(v);
    const Handle self_entry = static_cast<Handle>(D * v);
    Handle* const out = l.nbr.get() + e;
    // Each triangle (v, x, y) gives its corner x after v: inside the hull
    // the triangles around v make a closed fan and these are all of v's
    // neighbours, once each. On the hull the fan is open and the corner y
    // of its last triangle is missing; then, and only then, the sums of the
    // corners after and before v differ. Which corner v is, and the corners
    // after and before it, are picked without branching on it.
    // The common case at a fixed width W (six, or PAD), so that nothing
    // branches on the count: the slots past v's triangles hold the largest
    // handle, and a sorting network puts the neighbours first, ascending.
    // False for a vertex on the hull.
    const auto closed_fan = [&]<std::size_t W>() {
      Handle x[W];
      std::uint64_t after = 0, before = 0;
      for (std::size_t j = 0; j < W; ++j) {
        const triangulation::Corners& t = around[k0 + j];
        const std::size_t self = std::size_t{t[1] == self_entry} + 2 * std::size_t{t[2] == self_entry};
        const Handle xj = t[(0x0021u >> (4 * self)) & 3];  // 1, 2, 0
        const Handle yj = t[(0x0102u >> (4 * self)) & 3];  // 2, 0, 1
        const bool in = j < d;
        after += in ? xj : 0u;
        before += in ? yj : 0u;
        x[j] = in ? xj : cdt2::NO_VERTEX;
      }
      if (after != before) return false;
      if constexpr (W == 6)
        sides::sort6(x);
      else
        sides::sort8(x);
      for (std::size_t j = 0; j < PAD; ++j) out[j] = j < d ? x[j < W ? j : 0] : zero;
      count[m++] = static_cast<std::uint32_t>(d);
      e += PAD;
      return true;
    };
    if (d <= 6 ? closed_fan.template operator()<6>() : d <= PAD && closed_fan.template operator()<PAD>()) continue;
    std::uint64_t after = 0, before = 0;
    for (std::uint32_t k = k0; k < k1; ++k) {
      const triangulation::Corners& t = around[k];
      const std::size_t self = std::size_t{t[1] == self_entry} + 2 * std::size_t{t[2] == self_entry};
      const Handle x = t[(0x0021u >> (4 * self)) & 3];
      const Handle y = t[(0x0102u >> (4 * self)) & 3];
      after += x;
      before += y;
      out[k - k0] = x;
      out[d + (k - k0)] = y;
    }
    const std::size_t c = after == before ? d : 2 * d;
    std::sort(out, out + c);
    std::size_t u = static_cast<std::size_t>(std::unique(out, out + c) - out);
    count[m++] = static_cast<std::uint32_t>(u);
    for (; u % PAD != 0; ++u) out[u] = zero;
    e += u;
  }
  l.m = m;
}

// Sets target[i] to halfway from mover i towards the mean of its
// neighbours at the positions xy (with the zero position after the last
// vertex). The movers do not wait for one another here: every target
// depends on the positions given alone.
template <Handle D>
void aim(const SmoothLists<D>& l, const double* xy, Point* target) {
  constexpr std::size_t PAD = SmoothLists<D>::PAD;
  const Handle* const nbr = l.nbr.get();
  for (std::size_t i = 0, k1 = 0; i < l.m; ++i) {
    double su = 0.0, sv = 0.0;
    const std::size_t k0 = k1;
    k1 += (l.count[i] + (PAD - 1)) & ~(PAD - 1);
    for (std::size_t k = k0; k < k1; k += PAD) {
      for (std::size_t j = 0; j < PAD; ++j) {
        const double* q = SmoothLists<D>::place(xy, nbr[k + j]);
        su += q[0];
        sv += q[1];
      }
    }
    const double k = static_cast<double>(l.count[i]);
    const double* p = xy + 2 * std::size_t{l.movers[i]};
    const Point mean{su / k, sv / k};
    target[i] = {p[0] + (mean[0] - p[0]) * 0.5, p[1] + (mean[1] - p[1]) * 0.5};
  }
}

// Moves the movers to their targets one at a time in handle order, each
// only when its target is a position the triangulation accepts and every
// triangle around it keeps its shape (keeps_shape) at the positions of that
// moment, so that no triangle ever folds over. Works on xy; sets moved[i]
// for every mover that moved.
template <Handle D>
void move_where_shape_holds(const SmoothLists<D>& l, double* xy, const Point* target, std::uint8_t* moved) {
  const auto place = [xy](Handle e) { return SmoothLists<D>::place(xy, e); };
  const triangulation::Corners* const around = l.around.get();
  for (std::size_t i = 0; i < l.m; ++i) {
    const Point to = target[i];
    // A position the triangulation would refuse is not taken.
    if (!triangulation::point_accepted(to)) continue;
    const Handle v = l.movers[i];
    double* p = xy + 2 * std::size_t{v};
    const double pu = p[0], pv = p[1];
    p[0] = to[0];
    p[1] = to[1];
    // Triangles two at a time, one per lane, and an odd last one alone.
    bool ok = true;
    std::uint32_t j = l.start[v];
    const std::uint32_t end = l.start[v + 1];
#if defined(__SSE2__)
    for (; ok && j + 1 < end; j += 2) {
      const triangulation::Corners& s = around[j];
      const triangulation::Corners& t = around[j + 1];
      ok = both_keep_shape(place(s[0]), place(s[1]), place(s[2]), place(t[0]), place(t[1]), place(t[2]));
    }
#endif
    for (; ok && j < end; ++j) {
      const triangulation::Corners& t = around[j];
      ok = keeps_shape(place(t[0]), place(t[1]), place(t[2]));
    }
    if (ok) {
      moved[i] = 1;
    } else {
      p[0] = pu;
      p[1] = pv;
    }
  }
}

// smooth with the lists of SmoothLists<D>. Each iteration computes every
// mover's target from the positions at its start (aim), then moves the
// vertices where their triangles keep their shape (move_where_shape_holds);
// the positions are worked on in a copy and written back once at the end.
template <Handle D>
void smooth_as(CDT& cdt, std::size_t iterations) {
  const std::size_t n = cdt.num_vertices();
  if (iterations == 0) return;
  SmoothLists<D> l;
  l.n = n;
  {
    const std::vector<std::uint8_t> fixed = fix_and_count(cdt, l.start);
    gather_triangles(cdt.raw(), fixed, l);
  }
  gather_neighbours(l);
  if (l.m == 0) return;
  std::vector<double> at(2 * n + 2, 0.0);
  std::copy_n(cdt.raw().positions().data(), 2 * n, at.data());
  double* const xy = at.data();
  const auto target = std::make_unique_for_overwrite<Point[]>(l.m);
  std::vector<std::uint8_t> moved(l.m, 0);
  for (std::size_t it = 0; it < iterations; ++it) {
    aim(l, xy, target.get());
    move_where_shape_holds(l, xy, target.get(), moved.data());
  }
  for (std::size_t i = 0; i < l.m; ++i)
    if (moved[i]) {
      const std::size_t v = l.movers[i];
      cdt.move_vertex(static_cast<Handle>(v), {xy[2 * v], xy[2 * v + 1]});
    }
}

}  // namespace

void smooth_in(CDT& cdt, std::size_t iterations, Width width) {
  if (width == Width::wide || cdt.num_vertices() >= (std::size_t{1} << 31))
    smooth_as<1>(cdt, iterations);
  else
    smooth_as<2>(cdt, iterations);
}

void smooth(CDT& cdt, const types::CDTInput& /*input*/, std::size_t iterations) {
  smooth_in(cdt, iterations, Width::narrow_when_fits);
}

}  // namespace tarnwick::cdt::refine
