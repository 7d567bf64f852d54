// Environment knobs (KORV_*). A switch is on when the variable is present and
// its value is valid UTF-8 (the empty text included). An unsigned knob is an
// optional "+" then decimal digits; anything else, or an overflow of its
// width, gives the default. A float knob takes the standard floating-point
// syntax (sign, digits, fraction, exponent, or inf / infinity / nan in any
// letter case, no blanks); unset or unparsable gives the default.
// Knobs read once per process are cached by the caller in a function-local
// static: `static const bool on = tw::knobs::flag("KORV_X");`.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnwick::knobs {

// The raw value of an environment variable when it is present and valid UTF-8.
std::optional<std::string_view> value(const char* name);

bool flag(const char* name);

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max_value);
std::optional<double> parse_float(std::string_view text);

std::uint64_t unsigned_or(const char* name, std::uint64_t dflt,
                          std::uint64_t max_value = UINT64_MAX);
std::uint32_t u32_or(const char* name, std::uint32_t dflt);
double float_or(const char* name, double dflt);

}  // namespace tarnwick::knobs

namespace tw = tarnwick;
