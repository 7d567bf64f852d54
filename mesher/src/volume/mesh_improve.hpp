// Tetrahedral mesh improvement: the last shaping step of every road that
// produces a tetrahedral mesh.
//
// In up to `max_passes` passes, edges longer than 1.4 times the target length
// are split at their midpoints (unless a vertex that the edge's tetrahedra
// do not hold lies within 0.7 target lengths of the midpoint: the mesh is
// dense enough there, and splitting would only crowd it), and pairs of tetrahedra sharing a face are
// replaced by the three tetrahedra around the edge joining their apexes (a 2-3
// swap) when that raises the worse quality of the pair by more than 5 %.
// Between the splits, an edge of the outer surface between two triangles of
// one plane is flipped when that makes the pair Delaunay in the plane, the
// tetrahedra around it retriangulated (not on a mesh the clip filter cut).
// After the passes, tetrahedra with four corners on the outer surface that
// are far from well shaped (radius-edge ratio above 3) get points at their
// circumcentres (Delaunay refinement where the lattice did not reach), and
// then the worst tetrahedra are worked on by edge removal, face removal and
// point insertion (sliver_removal.hpp). No vertex ever moves.
// Afterwards every tetrahedron is oriented positively and those with volume
// not above 1e-12 are dropped.
//
// Locked vertices (the boundary vertices, and optionally those of a mask)
// protect faces: a face of three locked vertices is never swapped away (the
// surface flips change the outer surface's triangles only within a plane).
// Splits ignore locks; a midpoint is locked when both ends of its edge are,
// so the boundary surface gains vertices on its edges but keeps its shape.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "base/types.hpp"

namespace tarnwick::volume::mesh_improve {

using Point = tw::Point3;
using Tet = tw::Tet;
using FaceKey = std::array<std::size_t, 3>;

// One (face, tetrahedron) registration of the face map.
// Ids and tetrahedron indices are kept in 32 bits (the rebuild checks that
// they fit): the map is walked whole by every rebuild and swap phase, and
// half-size records halve that traffic.
struct FaceRef {
  std::array<std::uint32_t, 3> face;  // the three vertex ids, ascending
  std::uint32_t tet;
};

// The working mesh of one improve_mesh call. `vert_tets` and `face_map` may
// hold stale entries (dead tetrahedra, tetrahedra overwritten by a swap) until
// the next rebuild. Each is rebuilt only when a phase is about to read it:
// splits read both (the face map tells them the outer surface), swaps the face map.
//
// The face map is flat: every (face, tetrahedron) registration sorted by face,
// then by tetrahedron, so a face's tetrahedra are one run in ascending order
// and the swap phase walks the faces in ascending order without a lookup.
struct TetMesh {
  std::vector<Point> points;
  std::vector<Tet> tets;
  std::vector<std::uint8_t> locked;
  std::vector<std::vector<std::size_t>> vert_tets;
  std::vector<std::uint8_t> dead;
  std::vector<FaceRef> face_map;
  std::size_t n_locked = 0;
  // Per tetrahedron, the phase that made it (or last rewrote it in place),
  // counted by `phase`: what a phase refused on tetrahedra older than its
  // previous run it refuses again (see split_phase and swap_phase).
  std::vector<std::uint32_t> born;
  std::uint32_t phase = 0;

  // A vertex beyond `locked` is locked when it is below n_locked.
  bool is_locked(std::size_t v) const { return v < locked.size() ? locked[v] != 0 : v < n_locked; }

  // Exact incidence lists and face map over the live tetrahedra, each list in
  // ascending tetrahedron order.
  void rebuild_vert_tets();
  void rebuild_face_map();
  // Drops the dead tetrahedra (keeping the order of the rest, and their
  // `born`); both the incidence lists and the face map are stale afterwards.
  void compact();
  // Appends t, born in the current phase, and registers it with its
  // vertices (not with face_map).
  void push_tet(const Tet& t);
};

// Improves `tets` over `points` in place; points may be appended, never moved
// or removed. Growth past the interior-point cap (KORV_MAX_INTERIOR_PTS, at
// least a million points beyond the boundary, eight tetrahedra per point)
// throws utils::SizeCapExceeded. Ids below n_boundary are locked, and so is every id i with
// (*mask)[i] true when a mask is given. A vertex id out of range of `points`
// is an internal failure, raised before anything is changed.
void improve_mesh(double target_edge_length, std::vector<Point>& points, std::vector<Tet>& tets,
                  std::size_t n_boundary, std::size_t max_passes,
                  const std::vector<bool>* mask = nullptr);

// The height below which a corner lies within rounding of a plane through
// points of this mesh: 64 units in the last place of its largest absolute
// coordinate. Points are only ever added inside a mesh, so it holds for the
// mesh's life.
double rounding_height(const std::vector<Point>& points);

// Does a corner of the tetrahedron (a, b, c, d), of exact orientation o, lie
// within `round_h` of the plane of its opposite face? Its smallest height
// is |o| over twice its largest face area. Such a tetrahedron is flat as
// far as its coordinates can say: a caller's own volume formula may give it
// zero or the wrong sign.
bool within_rounding(const Point& a, const Point& b, const Point& c, const Point& d, double o, double round_h);

// The vertices around an edge in order, from each of its tetrahedra's two
// corners off the edge (at most N pairs): a closed cycle (an edge inside the
// mesh; as many vertices as pairs, starting at the smallest end) or an open
// chain (an edge of the surface; one more, from its smaller end); false when
// the pairs branch, repeat a vertex or are more than N.
template <std::size_t N>
bool ring_around_edge(const std::vector<std::pair<std::size_t, std::size_t>>& pairs, std::vector<std::size_t>& ring) {
  const std::size_t n = pairs.size();
  if (n == 0 || n > N) return false;
  // The distinct vertices, how many pairs use each, and those pairs (at
  // most two: a vertex used more often fails the ring). Run for every edge
  // weighed, so kept to small arrays.
  std::array<std::size_t, 2 * N> vid{};
  std::array<std::uint8_t, 2 * N> uses{};
  std::array<std::array<std::uint8_t, 2>, 2 * N> at{};
  std::size_t n_vid = 0;
  for (std::size_t i = 0; i < n; ++i)
    for (const std::size_t v : {pairs[i].first, pairs[i].second}) {
      std::size_t k = 0;
      while (k < n_vid && vid[k] != v) ++k;
      if (k == n_vid) vid[n_vid++] = v;
      if (uses[k] == 2) return false;
      at[k][uses[k]++] = static_cast<std::uint8_t>(i);
    }
  // An end of a chain: a vertex in one pair only; the smallest starts it.
  std::size_t start = pairs[0].first;
  std::size_t ends = 0;
  for (std::size_t k = 0; k < n_vid; ++k)
    if (uses[k] == 1) {
      if (ends == 0 || vid[k] < start) start = vid[k];
      ++ends;
    }
  if (ends != 0 && ends != 2) return false;
  // The walk takes, from each vertex, its first pair (by index) not yet
  // taken.
  std::array<std::size_t, N + 1> r{};
  std::array<std::uint8_t, N> used{};
  r[0] = start;
  for (std::size_t step = 0; step < n; ++step) {
    const std::size_t last = r[step];
    std::size_t k = 0;
    while (vid[k] != last) ++k;  // every vertex walked to is listed
    std::size_t found = n;
    for (std::size_t j = 0; j < uses[k]; ++j)
      if (used[at[k][j]] == 0 && at[k][j] < found) found = at[k][j];
    if (found == n) return false;
    used[found] = 1;
    r[step + 1] = pairs[found].first == last ? pairs[found].second : pairs[found].first;
  }
  std::size_t len = n + 1;
  if (ends == 0) {
    // Closed: the walk came back to its start.
    if (r[n] != r[0]) return false;
    --len;
  }
  for (std::size_t i = 0; i < len; ++i)
    for (std::size_t j = i + 1; j < len; ++j)
      if (r[i] == r[j]) return false;
  ring.assign(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(len));
  return true;
}

// The best fill of the ring of an edge (a, b) on the outer surface: the ring
// (ring[0..n), n at most N, an open chain from one surface triangle's far
// corner to the other's, wound so that (a, b, ring[0], ring[1]) is positive)
// triangulated and each triangle (ri, rj, rk), i < k < j, coned to a and b.
// Of the triangulations whose every tetrahedron's `sine` passes `keeps`, the
// one with the largest smallest sine is appended to `made` and that sine
// returned; -infinity (and nothing appended) when none passes.
template <std::size_t N, class Sine, class Keeps>
double best_ring_fill(const std::vector<std::size_t>& ring, std::size_t a, std::size_t b, Sine&& sine, Keeps&& keeps,
                      std::vector<Tet>& made) {
  const std::size_t n = ring.size();
  const double inf = std::numeric_limits<double>::infinity();
  if (n < 2 || n > N) return -inf;
  // best[i][j]: the largest smallest sine over triangulations of the polygon
  // ring[i..j]; choice[i][j]: the apex of the triangle on (i, j).
  double best[N][N];
  std::size_t choice[N][N];
  for (std::size_t i = 0; i + 1 < n; ++i) best[i][i + 1] = inf;
  for (std::size_t span = 2; span < n; ++span)
    for (std::size_t i = 0; i + span < n; ++i) {
      const std::size_t j = i + span;
      best[i][j] = -inf;
      choice[i][j] = i + 1;
      for (std::size_t k = i + 1; k < j; ++k) {
        double v = std::min(best[i][k], best[k][j]);
        if (!(keeps(v) && v > best[i][j])) continue;
        // The second tetrahedron only matters when the first leaves room.
        v = std::min(v, sine(Tet{ring[i], ring[j], ring[k], a}));
        if (!(keeps(v) && v > best[i][j])) continue;
        v = std::min(v, sine(Tet{ring[i], ring[k], ring[j], b}));
        if (v > best[i][j]) {
          best[i][j] = v;
          choice[i][j] = k;
        }
      }
    }
  const double got = best[0][n - 1];
  if (!keeps(got)) return -inf;
  // The spans still to emit: each taken one of two or more sides leaves
  // two, and they number fewer than the ring's vertices.
  made.reserve(made.size() + 2 * (n - 2));
  std::array<std::pair<std::size_t, std::size_t>, 2 * N> stack;
  std::size_t top = 0;
  stack[top++] = {0, n - 1};
  while (top > 0) {
    const auto [i, j] = stack[--top];
    if (j < i + 2) continue;
    const std::size_t k = choice[i][j];
    made.push_back({ring[i], ring[k], ring[j], b});
    made.push_back({ring[i], ring[j], ring[k], a});
    stack[top++] = {i, k};
    stack[top++] = {k, j};
  }
  return got;
}

}  // namespace tarnwick::volume::mesh_improve
