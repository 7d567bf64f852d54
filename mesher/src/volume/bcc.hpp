// Interior points for a volume mesh on a body-centred-cubic lattice.
//
// Lattice points (nearest-neighbour distance h) are taken only in a band of
// coarse cells (edge 4a, a = 2h/sqrt(3)) around the boundary triangles; those
// inside the surface by the three-ray parity rule and farther than
// SURFACE_CLEARANCE * h from it are kept and returned in the order of a 3-D
// Hilbert-type curve, so that inserting them one after another walks through
// space coherently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/types.hpp"
#include "volume/aabb_bvh.hpp"

namespace tarnwick::volume::bcc {

using Point = tw::Point3;

// The whole generator: candidates, keep filter, Hilbert order. Prints the
// "[bcc]" lines on standard error (timings only with KORV_TIME_DBG).
std::vector<Point> generate_bcc_interior_points(std::span<const Point> vertices,
                                                std::span<const tw::Tri> triangles, double h);

// Reorders `points` by their Hilbert key within the box [bmin, bmax].
void hilbert_sort_3d(std::span<Point> points, const Point& bmin, const Point& bmax);

// The 48-bit Hilbert key of q within [bmin, bmax] (16 levels of 3 bits).
std::uint64_t hilbert_key(const Point& q, const Point& bmin, const Point& bmax);

// Steps of the generator, exposed for their own tests.

// Lattice points of both interleaved lattices that fall in marked cells, in
// generation order (first lattice, then second; x outermost, z innermost).
// The occupancy grid is held sparsely: only marked cells are ever visited.
// Fails (internal failure) when the grid's cell count does not fit a word.
struct LatticeCandidates {
  std::vector<Point> points;
  std::size_t nx = 0, ny = 0, nz = 0;  // the occupancy grid's size
};
LatticeCandidates lattice_candidates(std::span<const Point> vertices,
                                     std::span<const tw::Tri> triangles, double h,
                                     const Point& bmin, const Point& bmax);

// How far from the surface, in h, a lattice point must lie to be kept. The
// lattice meets a face slanted to its axes at every depth, and a point kept
// a fraction of h under the surface leaves a layer too thin for well-shaped
// tetrahedra between it and the surface: the tetrahedra there come out flat,
// and the point crowds the midpoints that would refine the surface above it.
// Kept only from 0.7 h on, every face has a layer at least that thick under
// it, which the surface's own points and the splits of the improvement fill.
// Solids thinner than 1.4 h get no lattice and are meshed from their
// boundary.
inline constexpr double SURFACE_CLEARANCE = 0.7;

// Keeps the candidates inside the surface and with squared distance to it
// above `thr`, in their order; in parallel above PARALLEL_FILTER_MIN - 1.
inline constexpr std::size_t PARALLEL_FILTER_MIN = 1001;
void filter_candidates(const aabb_bvh::TriangleBvh& bvh, std::vector<Point>& candidates, double thr);

// The generator filters the candidates in blocks of this many as the lattice
// walk makes them; the kept points are the same as filtering them all at once.
inline constexpr std::size_t CANDIDATE_BLOCK = std::size_t{1} << 16;

}  // namespace tarnwick::volume::bcc
