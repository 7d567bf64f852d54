// Environment knobs (KORV_*). A switch is on when the variable is present and
// its value is valid UTF-8 (the empty text included). An unsigned knob is an
// optional "+" then decimal digits; anything else, or an overflow of its
// width, gives the default. A float knob takes the standard floating-point
// syntax (sign, digits, fraction, exponent, or inf / infinity / nan in any
// letter case, no blanks); unset or unparsable gives the default.
// Knobs read once per process are cached by the caller in a function-local
// static: `static const bool on = tw::knobs::flag(tw::knobs::name::X);`.
// Every knob the library reads is named in the table below, and read by
// that name only.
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

// The knobs: environment variable names, and what each one sets.
namespace name {
// -- Worker pool
// Threads of the pool (unsigned, at most 4096; 0: one per processor).
inline constexpr const char* NUM_THREADS = "KORV_NUM_THREADS";

// -- Volume meshing: which path runs, and its caps
// Try the conforming carve before the Delaunay path.
inline constexpr const char* CONFORMING = "KORV_CONFORMING";
// Never run the conforming carve.
inline constexpr const char* NO_CONFORMING = "KORV_NO_CONFORMING";
// Relative volume gap that sends the Delaunay result to the carve (float).
inline constexpr const char* CONFORMING_TRIGGER = "KORV_CONFORMING_TRIGGER";
// Skip the clip filter of the extracted tetrahedra.
inline constexpr const char* NO_CLIP_FILTER = "KORV_NO_CLIP_FILTER";
// Relative snap distance of the clipper (float, read once).
inline constexpr const char* CLIP_SNAP = "KORV_CLIP_SNAP";
// Cap on the interior points generated (float).
inline constexpr const char* MAX_INTERIOR_PTS = "KORV_MAX_INTERIOR_PTS";

// -- Boundary recovery: switches and caps
// Skip the coplanar-region step of segment recovery.
inline constexpr const char* NO_COPL_REGION = "KORV_NO_COPL_REGION";
// Face cap of a coplanar region (unsigned, read once).
inline constexpr const char* COPL_REGION_CAP = "KORV_COPL_REGION_CAP";
// Segment recovery: cap on Steiner splits.
inline constexpr const char* MAX_SPLITS = "KORV_MAX_SPLITS";
// Segment recovery: cap on unproductive attempts.
inline constexpr const char* MAX_UNPRODUCTIVE = "KORV_MAX_UNPRODUCTIVE";
// Segment recovery: cap on the subdivision depth (32-bit).
inline constexpr const char* MAX_DEPTH = "KORV_MAX_DEPTH";
// Segment recovery: cap on the work estimate.
inline constexpr const char* MAX_WORK = "KORV_MAX_WORK";
// Segment recovery: cap on the queue length.
inline constexpr const char* MAX_QUEUE = "KORV_MAX_QUEUE";
// Segment recovery: period of the BEAT report.
inline constexpr const char* HEARTBEAT = "KORV_HEARTBEAT";
// Segment recovery: period of the TRACE report, in splits.
inline constexpr const char* TRACE_EVERY = "KORV_TRACE_EVERY";

// -- Diagnostics: lines on standard error only, never a change of result
// (CARVE_DBG also splits one failure count in two)
// Stage timings of the volume mesher.
inline constexpr const char* TIME_DBG = "KORV_TIME_DBG";
// Refused local Steiner insertions.
inline constexpr const char* INS_DBG = "KORV_INS_DBG";
// Refused edge splits at a vertex.
inline constexpr const char* SEV_DBG = "KORV_SEV_DBG";
// Cavity retriangulation outcomes.
inline constexpr const char* CAVITY_DBG = "KORV_CAVITY_DBG";
// Faces left non-Delaunay by the Lawson flips.
inline constexpr const char* LAWSON_DBG = "KORV_LAWSON_DBG";
// Refused escape points of Steiner placement.
inline constexpr const char* ESC_DBG = "KORV_ESC_DBG";
// Volume change of every guarded flip (read once).
inline constexpr const char* FLIPVOL = "KORV_FLIPVOL";
// Coplanar-region recovery outcomes.
inline constexpr const char* COPL_DBG = "KORV_COPL_DBG";
// With COPL_DBG: the region's points and triangles.
inline constexpr const char* COPL_DUMP = "KORV_COPL_DUMP";
// Segment recovery: census and input-quality reports.
inline constexpr const char* SEG_DBG = "KORV_SEG_DBG";
// Segment recovery and carve: in-loop reports and summaries.
inline constexpr const char* CARVE_DBG = "KORV_CARVE_DBG";
// Segment recovery: the WALK report of an unproductive step.
inline constexpr const char* SEG_WALK = "KORV_SEG_WALK";
// Segment recovery: stage timers.
inline constexpr const char* SEG_PROF = "KORV_SEG_PROF";
// Volume checks after every recovery and carve step.
inline constexpr const char* VOLCHECK = "KORV_VOLCHECK";
// Edge-use audit of the facets the carve separates.
inline constexpr const char* SEP_AUDIT = "KORV_SEP_AUDIT";
// Audit of the clipped tetrahedra.
inline constexpr const char* CLIP_AUDIT = "KORV_CLIP_AUDIT";
// Zero-volume tetrahedra after extraction and filtering.
inline constexpr const char* ZEROVOL_AUDIT = "KORV_ZEROVOL_AUDIT";
}  // namespace name

}  // namespace tarnwick::knobs

namespace tw = tarnwick;
