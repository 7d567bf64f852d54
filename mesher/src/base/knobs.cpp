/*
 * Reads environment variables as knobs. value() fetches a variable and drops it unless its bytes
 * are well-formed UTF-8; flag, unsigned_or, u32_or and float_or build on it. The last three fall
 * back to the caller's default when the variable is absent or its text does not parse. The parsers
 * are strict: parse_unsigned takes only an optional plus and decimal digits, and parse_float
 * checks the whole syntax itself before from_chars converts it.
 */
#include "base/knobs.hpp"

#include <charconv>
#include <cstdlib>
#include <limits>
#include <string>

namespace tarnwick::knobs {
namespace {

// Walks one sequence at a time: the lead byte gives the count n of continuation bytes and their
// starting payload bits, and each continuation byte shifts in six more. Example: C3 A9 gives n=1
// and cp=0x3, then (0x3<<6)|0x29 = 0xE9, which is at least 0x80, so it is accepted.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      n = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The continuation bytes sit at i+1..i+n, so a sequence cut off by the end of the text fails
    // here.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;
    if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

// Folds only a's ASCII capitals, so b must already be lowercase, as every literal passed here is.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string_view s(v);
  if (!valid_utf8(s)) return std::nullopt;
  return s;
}

bool flag(const char* name) { return value(name).has_value(); }

std::optional<std::uint64_t> parse_unsigned(std::string_view t, std::uint64_t max_value) {
  // Example: "+42" with max 100 gives 42, while "+", "-1", " 7" and "101" give nullopt.
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    // Either builtin reports a wrap past 2^64-1, so "18446744073709551616" fails rather than
    // wrapping to 0.
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, unsigned(c - '0'), &v))
      return std::nullopt;
  }
  if (v > max_value) return std::nullopt;
  return v;
}

std::optional<double> parse_float(std::string_view t) {
  bool neg = false;
  std::string_view body = t;
  // The sign is taken off here so that from_chars only sees an unsigned body, and "-inf" or "-nan"
  // get their sign from neg.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  if (ieq(body, "inf") || ieq(body, "infinity")) {
    double v = std::numeric_limits<double>::infinity();
    return neg ? -v : v;
  }
  if (ieq(body, "nan")) {
    double v = std::numeric_limits<double>::quiet_NaN();
    return neg ? -v : v;
  }
  // digits [ "." digits ] [ (e|E) [sign] digits ], at least one mantissa digit
  std::size_t i = 0, mant = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mant;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mant;
  }
  if (mant == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  // Trailing text such as "1.5x" or a blank is refused before any conversion.
  if (i != body.size()) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (r.ptr != body.data() + body.size()) {
    // from_chars reports out-of-range values; they round to 0 or infinity.
    if (r.ec == std::errc::result_out_of_range) {
      // strtod needs a terminated string, which a string_view passed in by a caller need not be.
      std::string copy(body);
      v = std::strtod(copy.c_str(), nullptr);
    } else {
      return std::nullopt;
    }
  } else if (r.ec == std::errc::result_out_of_range) {
    std::string copy(body);
    v = std::strtod(copy.c_str(), nullptr);
  }
  return neg ? -v : v;
}

std::uint64_t unsigned_or(const char* name, std::uint64_t dflt, std::uint64_t max_value) {
  auto v = value(name);
  if (!v) return dflt;
  auto p = parse_unsigned(*v, max_value);
  return p ? *p : dflt;
}

std::uint32_t u32_or(const char* name, std::uint32_t dflt) {
  // Capping at 0xffffffff keeps the result within 32 bits, so the cast never truncates.
  return static_cast<std::uint32_t>(unsigned_or(name, dflt, 0xffffffffull));
}

double float_or(const char* name, double dflt) {
  auto v = value(name);
  if (!v) return dflt;
  auto p = parse_float(*v);
  return p ? *p : dflt;
}

}  // namespace tarnwick::knobs
