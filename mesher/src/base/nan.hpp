// Helpers for comparisons that may meet NaN, saturating float -> integer
// conversions and checked size arithmetic. Never give std::sort a comparator
// that NaN can break: sort by `total_key` (or use `less_total`) instead.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "base/fail.hpp"

namespace tarnwick::nan {

// min/max where a NaN argument is passed over (the other one wins; NaN only
// if both are NaN).
inline double min_pass(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return b < a ? b : a;
}
inline double max_pass(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return b > a ? b : a;
}
// min/max where a NaN argument makes the result NaN.
inline double min_keep(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  return b < a ? b : a;
}
inline double max_keep(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  return b > a ? b : a;
}

// A key whose unsigned order is a total order on doubles: -inf < ... < -0 <
// +0 < ... < +inf < NaN (every NaN maps to one key, so all NaNs compare equal).
inline std::uint64_t total_key(double x) {
  if (std::isnan(x)) return std::numeric_limits<std::uint64_t>::max();
  std::uint64_t b = std::bit_cast<std::uint64_t>(x);
  return (b & 0x8000000000000000ull) ? ~b : (b | 0x8000000000000000ull);
}
// The same order with -0 and +0 equal (values that compare equal are equal).
inline std::uint64_t total_key_eq(double x) { return total_key(x == 0.0 ? 0.0 : x); }

inline bool less_total(double a, double b) { return total_key_eq(a) < total_key_eq(b); }
// A descending strict weak order in which NaN is never greater than
// anything, so NaN sorts last. Used where "NaN is never greater" must hold in
// a descending sort.
inline bool greater_nan_low(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

// Saturating conversions: NaN -> 0, values beyond the range clamp to it,
// fractions truncate toward zero.
inline std::int64_t sat_i64(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}
inline std::uint64_t sat_u64(double x) {
  if (std::isnan(x) || x <= 0.0) return 0;
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}
inline std::size_t sat_usize(double x) { return static_cast<std::size_t>(sat_u64(x)); }

inline std::optional<std::size_t> checked_mul(std::size_t a, std::size_t b) {
  std::size_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}
inline std::optional<std::size_t> checked_add(std::size_t a, std::size_t b) {
  std::size_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
// Saturating size arithmetic: a result past the range is the largest value.
inline std::size_t sat_add(std::size_t a, std::size_t b) { return checked_add(a, b).value_or(SIZE_MAX); }
inline std::size_t sat_mul(std::size_t a, std::size_t b) { return checked_mul(a, b).value_or(SIZE_MAX); }
inline std::size_t mul_or_fail(std::size_t a, std::size_t b, const char* what) {
  auto r = checked_mul(a, b);
  if (!r) fail(std::string(what) + ": size overflow");
  return *r;
}

}  // namespace tarnwick::nan
