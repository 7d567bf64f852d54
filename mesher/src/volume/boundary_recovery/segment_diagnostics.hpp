// Reports of the segment recovery driver on standard error, and the small
// computations behind them. None of them changes the mesh or the facets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "volume/boundary_recovery/steiner_placement.hpp"
#include "volume/delaunay3d.hpp"

namespace tarnwick::volume::boundary_recovery {

// One entry of the segment queue: a < b, and how many splits deep it is.
struct SegmentEntry {
  std::size_t a;
  std::size_t b;
  std::uint32_t depth;
};
using SegmentQueue = std::deque<SegmentEntry>;

// "min=.. p1=.. p50=.. max=.." of the values (stable ascending sort; a NaN is
// an internal failure); "n/a" for no values.
std::string quantile_summary(std::vector<double> values);

// Queue entries whose segment is not an edge of the mesh.
std::size_t count_missing_in_queue(const Delaunay3D& dt, const SegmentQueue& queue);

// "[x, y, z]" with each coordinate in its shortest round-trip form.
std::string point_text(const Point& p);

// Before the loop: the census of the distinct segments (how the missing ones
// are obstructed) and the length and angle quality of the input facets.
void report_census(const Delaunay3D& dt, const std::vector<std::pair<std::size_t, std::size_t>>& segments);
void report_input_quality(const Delaunay3D& dt,
                          const std::vector<std::array<std::size_t, 3>>& facets);

// The detailed look at an unproductive Steiner step of segment (a, b).
void report_unproductive(const Delaunay3D& dt, std::size_t a, std::size_t b, std::uint32_t depth,
                         bool grazed, const EdgeSet& protected_edges);

}  // namespace tarnwick::volume::boundary_recovery
