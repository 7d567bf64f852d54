// Serialized geometry: curve tuples (kind, a, b, c, d) and surface tuples
// (kind, a, b, c, d, e, basis) turned into the core's evaluable curves and
// surfaces. The parsers raise no Python error: they return the ValueError
// text, and the calling module function raises it (`or_raise`). A radius,
// degree or grid slot shorter than the format needs is an internal failure.
#pragma once

#include <expected>
#include <utility>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "curves.hpp"
#include "surfaces.hpp"

namespace tarnwick::py {

// The converted forms of the tuples (kind text and number lists, all copied).
using CurveTuple =
    std::tuple<std::string, std::vector<double>, std::vector<double>, std::vector<double>, std::vector<double>>;
using SurfaceTuple = std::tuple<std::string, std::vector<double>, std::vector<double>, std::vector<double>,
                                std::vector<double>, std::vector<double>, std::optional<CurveTuple>>;

std::expected<curves::Curve2, std::string> parse_curve2(std::string_view kind, const std::vector<double>& a,
                                                        const std::vector<double>& b, const std::vector<double>& c,
                                                        const std::vector<double>& d);
std::expected<curves::Curve3, std::string> parse_curve3(std::string_view kind, const std::vector<double>& a,
                                                        const std::vector<double>& b, const std::vector<double>& c,
                                                        const std::vector<double>& d);
std::expected<surfaces::Surface3, std::string> parse_surface3(const SurfaceTuple& t);

inline std::expected<curves::Curve2, std::string> parse_curve2(const CurveTuple& t) {
  return parse_curve2(std::get<0>(t), std::get<1>(t), std::get<2>(t), std::get<3>(t), std::get<4>(t));
}
inline std::expected<curves::Curve3, std::string> parse_curve3(const CurveTuple& t) {
  return parse_curve3(std::get<0>(t), std::get<1>(t), std::get<2>(t), std::get<3>(t), std::get<4>(t));
}

// Sets ValueError with `text` (kept byte for byte, also a kind text that is
// not valid UTF-8 on its own) and throws py::Error.
[[noreturn]] void raise_value_error(const std::string& text);

// The parsed value, or a raised ValueError with the parser's text.
template <class T>
T or_raise(std::expected<T, std::string>&& parsed) {
  if (!parsed) raise_value_error(parsed.error());
  return std::move(*parsed);
}

}  // namespace tarnwick::py
