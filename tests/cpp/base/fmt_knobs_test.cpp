/*
 * Checks number formatting, strict parsing of unsigned and floating text, environment lookups with
 * fallbacks, and NaN-aware helpers, each against a table of exact cases.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "base/fmt.hpp"
#include "base/knobs.hpp"
#include "base/nan.hpp"

namespace fmt = tw::fmt;

// fmt::num never uses exponent form (1e21 prints all its digits) and keeps as many digits as 0.1 +
// 0.2 needs to differ from 0.3.
TEST(Fmt, Placeholders) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string got, want;
  } cases[] = {
      {fmt::num(0.0), "0"},
      {fmt::num(-1.5), "-1.5"},
      {fmt::num(0.0000001), "0.0000001"},
      {fmt::num(0.02), "0.02"},
      {fmt::num(20.0), "20"},
      {fmt::num(1e21), "1000000000000000000000"},
      {fmt::num(0.1 + 0.2), "0.30000000000000004"},
      {fmt::num(nan), "NaN"},
      {fmt::num(inf), "inf"},
      {fmt::num(-inf), "-inf"},
      {fmt::num(std::size_t{42}), "42"},
      {fmt::num(-7), "-7"},
      {fmt::num(true), "true"},
      {fmt::fixed(1.0 / 3.0, 3), "0.333"},
      {fmt::fixed(2.0, 2), "2.00"},
      {fmt::fixed(nan, 2), "NaN"},
      {fmt::plus_fixed(1.25, 2), "+1.25"},
      {fmt::plus_fixed(-1.25, 1), "-1.2"},
      {fmt::sci(2.5e-7), "2.5e-7"},
      {fmt::sci(1000.0), "1e3"},
      {fmt::sci(0.0), "0e0"},
      {fmt::sci(-1.5e300), "-1.5e300"},
      {fmt::sci(1000.0, 3), "1.000e3"},
      {fmt::sci(3.0, 3), "3.000e0"},
      {fmt::sci(0.00012345, 3), "1.234e-4"},  // round-half-even on the binary value
      {fmt::sci(0.000123456, 3), "1.235e-4"},
      {fmt::plus_sci(3.0, 3), "+3.000e0"},
      {fmt::sci(inf), "inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Only an optional plus sign and digits pass; 4294967296 is one past 0xffffffff, so it is refused
// under that cap.
TEST(Knobs, UnsignedParsing) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"12", 12},   {"+12", 12},  {"12x", {}}, {"", {}},  {"+", {}},  {"-3", {}},
      {" 1", {}},   {"0", 0},     {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(tw::knobs::parse_unsigned(c.text, UINT64_MAX), c.want) << c.text;
  EXPECT_EQ(tw::knobs::parse_unsigned("4294967296", 0xffffffffull), std::nullopt);
}

// Hex, spaces and incomplete exponents are refused, but an overflowing exponent such as 1e999
// yields infinity.
TEST(Knobs, FloatParsing) {
  struct Case {
    const char* text;
    std::optional<double> want;
  } cases[] = {
      {"1.5", 1.5},  {"-2", -2.0}, {"+.5", 0.5}, {"5.", 5.0},  {"1e-3", 1e-3}, {"2E+2", 200.0},
      {"inf", INFINITY}, {"-Infinity", -INFINITY}, {"INF", INFINITY},
      {" 1", {}},    {"1 ", {}},   {"0x10", {}}, {"", {}},     {"e5", {}},     {"1e", {}},
      {".", {}},     {"1.2.3", {}}, {"nanx", {}}, {"1e999", INFINITY},
  };
  for (const auto& c : cases) EXPECT_EQ(tw::knobs::parse_float(c.text), c.want) << c.text;
  // NaN never compares equal, so it is checked with isnan outside the table.
  auto n = tw::knobs::parse_float("NaN");
  ASSERT_TRUE(n.has_value());
  EXPECT_TRUE(std::isnan(*n));
  EXPECT_TRUE(std::isnan(*tw::knobs::parse_float("nan")));
}

// The variable is read at each call, so setting or unsetting it changes the next answer; an unset
// variable gives the default.
TEST(Knobs, Environment) {
  ::setenv("KORV_TEST_KNOB", "", 1);
  EXPECT_TRUE(tw::knobs::flag("KORV_TEST_KNOB"));
  EXPECT_EQ(tw::knobs::unsigned_or("KORV_TEST_KNOB", 7), 7u);
  ::setenv("KORV_TEST_KNOB", "\xff\xfe", 1);
  EXPECT_FALSE(tw::knobs::flag("KORV_TEST_KNOB"));
  ::setenv("KORV_TEST_KNOB", "+9", 1);
  EXPECT_EQ(tw::knobs::unsigned_or("KORV_TEST_KNOB", 7), 9u);
  EXPECT_EQ(tw::knobs::float_or("KORV_TEST_KNOB", 1.0), 9.0);
  ::unsetenv("KORV_TEST_KNOB");
  EXPECT_FALSE(tw::knobs::flag("KORV_TEST_KNOB"));
  EXPECT_EQ(tw::knobs::float_or("KORV_TEST_KNOB", 1.5), 1.5);
}

// The _pass variants drop a NaN operand; max_keep returns it; less_total puts NaN last and treats
// -0.0 and 0.0 as equal.
TEST(Nan, OrdersAndSaturation) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(tw::nan::max_pass(nan, 2.0), 2.0);
  EXPECT_EQ(tw::nan::min_pass(3.0, nan), 3.0);
  EXPECT_TRUE(std::isnan(tw::nan::max_keep(1.0, nan)));
  EXPECT_TRUE(tw::nan::less_total(1.0, nan));
  EXPECT_FALSE(tw::nan::less_total(nan, nan));
  EXPECT_FALSE(tw::nan::less_total(-0.0, 0.0));
  EXPECT_TRUE(tw::nan::less_total(-INFINITY, -1.0));
  // NaN and negatives clamp to 0, huge values to the limits, and 2.9 truncates to 2; checked_mul
  // reports overflow, mul_or_fail throws.
  EXPECT_EQ(tw::nan::sat_u64(nan), 0u);
  EXPECT_EQ(tw::nan::sat_u64(-5.0), 0u);
  EXPECT_EQ(tw::nan::sat_u64(1e300), UINT64_MAX);
  EXPECT_EQ(tw::nan::sat_i64(-1e300), INT64_MIN);
  EXPECT_EQ(tw::nan::sat_i64(2.9), 2);
  EXPECT_FALSE(tw::nan::checked_mul(SIZE_MAX, 2).has_value());
  EXPECT_THROW(tw::nan::mul_or_fail(SIZE_MAX, 3, "x"), tw::InternalFailure);
}
