// Number formatting for diagnostic lines and messages, and whole-line writes
// to standard error.
//   num(x)           "{}":     shortest round-trip digits in fixed notation
//                              (never an exponent): 0.02, 20, -1.5, NaN, inf
//   fixed(x, n)      "{:.n}":  fixed notation with n decimals
//   plus_fixed(x, n) "{:+.n}": the same, always with a sign
//   sci(x)           "{:e}":   shortest mantissa, exponent without plus sign
//                              or leading zeros: 2.5e-7, 1e3, 0e0
//   sci(x, n)        "{:.ne}": n mantissa decimals: 1.000e3, 1.235e-4
//   plus_sci(x, n)   "{:+.ne}"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace tarnwick::fmt {

std::string num(double x);
template <class T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
std::string num(T x) {
  return std::to_string(x);
}
inline std::string num(bool b) { return b ? "true" : "false"; }
std::string fixed(double x, int decimals);
std::string plus_fixed(double x, int decimals);
std::string sci(double x);
std::string sci(double x, int decimals);
std::string plus_sci(double x, int decimals);

}  // namespace tarnwick::fmt

namespace tarnwick {
// Writes `line` followed by a newline to standard error in one write, so that
// lines from concurrent threads never interleave.
void eprint(std::string_view line);
}  // namespace tarnwick

namespace tw = tarnwick;
