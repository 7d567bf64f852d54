/*
 * Formats doubles as text and writes lines to standard error. Each formatter first maps NaN to
 * "NaN" and infinities to "inf" or "-inf" through special(), then uses std::to_chars in fixed or
 * scientific form. The scientific results pass through tidy_exponent, and the plus_ variants put a
 * '+' in front of non-negative values.
 */
#include "base/fmt.hpp"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstring>

namespace tarnwick::fmt {
namespace {

// Sets out and returns true only for NaN or an infinity, which callers return unchanged.
bool special(double x, std::string& out) {
  if (std::isnan(x)) {
    out = "NaN";
    return true;
  }
  if (std::isinf(x)) {
    out = x < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

// Rewrites a to_chars exponent "e+07" / "e-07" as "e7" / "e-7".
std::string tidy_exponent(std::string_view s) {
  auto e = s.find('e');
  if (e == std::string_view::npos) return std::string(s);
  std::string out(s.substr(0, e + 1));
  std::size_t i = e + 1;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    if (s[i] == '-') out += '-';
    ++i;
  }
  while (i + 1 < s.size() && s[i] == '0') ++i;
  out.append(s.substr(i));
  return out;
}

}  // namespace

std::string num(double x) {
  std::string out;
  if (special(x, out)) return out;
  char buf[400];
  // Fixed format without a precision gives the shortest digits that round-trip, and 400 characters
  // hold any finite double written out in full.
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string fixed(double x, int decimals) {
  std::string out;
  if (special(x, out)) return out;
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, decimals);
  // If a requested precision does not fit the buffer, to_chars reports an error and the shortest
  // round-trip form is returned instead.
  if (r.ec != std::errc()) return num(x);
  return std::string(buf, r.ptr);
}

std::string plus_fixed(double x, int decimals) {
  std::string s = fixed(x, decimals);
  // Zero and "inf" also get the '+', while NaN does not.
  if (!s.empty() && s[0] != '-' && !std::isnan(x)) s.insert(s.begin(), '+');
  return s;
}

std::string sci(double x) {
  std::string out;
  if (special(x, out)) return out;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  return tidy_exponent(std::string_view(buf, r.ptr - buf));
}

std::string sci(double x, int decimals) {
  std::string out;
  if (special(x, out)) return out;
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, decimals);
  return tidy_exponent(std::string_view(buf, r.ptr - buf));
}

std::string plus_sci(double x, int decimals) {
  std::string s = sci(x, decimals);
  if (!s.empty() && s[0] != '-' && !std::isnan(x)) s.insert(s.begin(), '+');
  return s;
}

}  // namespace tarnwick::fmt

namespace tarnwick {

void eprint(std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  const char* p = buf.data();
  std::size_t left = buf.size();
  while (left > 0) {
    // Partial writes advance and loop, EINTR retries, and any other error drops the rest of the
    // line.
    ssize_t n = ::write(2, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace tarnwick
