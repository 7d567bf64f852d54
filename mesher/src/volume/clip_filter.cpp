/*
 * Decides, for each raw tetrahedron, whether to keep it, drop it or replace it by clipped pieces.
 * Tetrahedra the grid finds no boundary triangle near are judged by whether their centroid is
 * inside. The rest are cut by the plane of each distinct overlapping triangle, and every piece
 * whose vertex mean is inside is split into tetrahedra. clip_outcomes works out outcomes ahead of
 * time and can stop once a piece needs a new point. clip_filter finishes any outcomes still
 * missing, merges piece points by exact bits, rewrites the tetrahedron list and logs volumes.
 * clip_audit replays the census and the cutting only to print statistics, including the
 * process-wide crossing counters.
 */
#include "volume/clip_filter.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include "base/fail.hpp"
#include "base/fmt.hpp"
#include "base/hash.hpp"
#include "base/nan.hpp"
#include "base/pool.hpp"
#include "utils/winding.hpp"
#include "volume/clip.hpp"
#include "volume/predicates3d.hpp"
#include "volume/volume.hpp"

namespace tarnwick::volume {

namespace {

using aabb_bvh::inside_by_ray_parity;
using clip::ConvexCell;
using predicates3d::orient_3d;
using TetPoints = BoundaryTriGrid::TetPoints;

// Up to this many tetrahedra the per-tetrahedron passes run on the calling
// thread; above it on the pool (same results either way).
constexpr std::size_t SEQUENTIAL_MAX = 1000;
// The audit stops cutting a tetrahedron once it has more cells than this.
constexpr std::size_t AUDIT_CELL_CAP = 4096;
// The relative volume tolerance handed to split_conserving for every cut.
constexpr double VOL_TOL = 1e-9;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// out[i] = f(i) in index order, on the pool only for large n.
template <class F>
auto map_tets(std::size_t n, F&& f) {
  // Both branches must give the same type for auto deduction, so parallel_map yields this same
  // vector of results in index order.
  if (n > SEQUENTIAL_MAX) return tw::pool::parallel_map(n, f);
  std::vector<std::invoke_result_t<F&, std::size_t>> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(f(i));
  return out;
}

TetPoints tet_points(const Tet& t, std::span<const Point3> points) {
  TetPoints q;
  for (int k = 0; k < 4; ++k) q[k] = points[checked_index(t[k], points.size(), "clip: tet vertex")];
  return q;
}

Point3 centroid(const TetPoints& q) {
  Point3 c;
  for (int k = 0; k < 3; ++k) c[k] = (((q[0][k] + q[1][k]) + q[2][k]) + q[3][k]) * 0.25;
  return c;
}

// For a convex cell the vertex mean lies inside it, so it serves as the cell's point for the
// inside test.
Point3 vertex_mean(const ConvexCell& cell) {
  Point3 c{0.0, 0.0, 0.0};
  for (const Point3& p : cell.vertices)
    for (int k = 0; k < 3; ++k) c[k] += p[k];
  for (int k = 0; k < 3; ++k) c[k] /= static_cast<double>(cell.vertices.size());
  return c;
}

// Only an exactly zero cross product counts, so nearly flat triangles still cut.
bool zero_normal(const TrianglePoints& t) {
  const Point3 u{t[1][0] - t[0][0], t[1][1] - t[0][1], t[1][2] - t[0][2]};
  const Point3 v{t[2][0] - t[0][0], t[2][1] - t[0][1], t[2][2] - t[0][2]};
  return u[1] * v[2] - u[2] * v[1] == 0.0 && u[2] * v[0] - u[0] * v[2] == 0.0 &&
         u[0] * v[1] - u[1] * v[0] == 0.0;
}

// The overlapping triangles (ascending ids) whose planes cut: triangles with a
// zero normal, and triangles lying exactly in the plane of one taken before,
// add no cut.
std::vector<const TrianglePoints*> cutting_planes(std::span<const std::uint32_t> ids,
                                                  std::span<const TrianglePoints> triangles) {
  // The pointers point into `triangles` and stay valid only while that storage lives.
  std::vector<const TrianglePoints*> taken;
  for (std::uint32_t id : ids) {
    const TrianglePoints& t = triangles[checked_index(id, triangles.size(), "clip: triangle")];
    if (zero_normal(t)) continue;
    bool repeated = false;
    for (const TrianglePoints* e : taken) {
      const TrianglePoints& s = *e;
      // Exact coplanarity with an earlier plane: cutting again by the same plane would leave every
      // cell whole, so the triangle is skipped. A triangle only nearly coplanar still cuts.
      if (orient_3d(s[0], s[1], s[2], t[0]) == 0.0 && orient_3d(s[0], s[1], s[2], t[1]) == 0.0 &&
          orient_3d(s[0], s[1], s[2], t[2]) == 0.0) {
        repeated = true;
        break;
      }
    }
    if (!repeated) taken.push_back(&t);
  }
  return taken;
}

// Replaces every cell by the pieces the plane of `tri` cuts it into; returns
// the number of refused splits.
std::size_t cut_cells(std::vector<ConvexCell>& cells, const TrianglePoints& tri) {
  std::vector<ConvexCell> next;
  // Each cell yields at most two pieces.
  next.reserve(cells.size() * 2);
  std::size_t rejected = 0;
  for (const ConvexCell& c : cells) {
    clip::SplitResult r = clip::split_conserving(c, tri, VOL_TOL);
    // A refused split still returns the cell whole in r.cells, so it carries on uncut into the
    // next plane.
    if (r.rejected) ++rejected;
    for (ConvexCell& piece : r.cells) next.push_back(std::move(piece));
  }
  cells = std::move(next);
  return rejected;
}

// Bit patterns give exact keys: +0.0 and -0.0 differ, and values differing in any last bit never
// merge.
std::array<std::uint64_t, 3> bits_of(const Point3& p) {
  return {std::bit_cast<std::uint64_t>(p[0]), std::bit_cast<std::uint64_t>(p[1]),
          std::bit_cast<std::uint64_t>(p[2])};
}

// The spans are copied into vectors for the utils call.
double enclosed_volume(std::span<const Point3> vertices, std::span<const Tri> triangles) {
  return utils::surface_enclosed_volume(std::vector<Point3>(vertices.begin(), vertices.end()),
                                        std::vector<Tri>(triangles.begin(), triangles.end()));
}

enum class TetClass : std::uint8_t { Inside, Outside, Cut };

struct ClassRecord {
  TetClass cls;
  double volume;
};

// Per-tetrahedron counts from the audit replay: distinct cutting planes, grid candidates, refused
// splits, cells after cutting, relative volume error and tetrahedra from the inside cells.
struct CellRecord {
  std::size_t planes = 0;
  std::size_t overlapping = 0;
  std::size_t rejections = 0;
  std::size_t cells = 0;
  double rel_error = 0.0;
  std::size_t inside_tets = 0;
};

}  // namespace

Outcome clip_outcome(const Tet& tet, std::span<const Point3> points,
                     std::span<const TrianglePoints> triangles, const BoundaryTriGrid& grid,
                     const aabb_bvh::TriangleBvh& bvh, std::optional<bool> centroid_inside) {
  const TetPoints q = tet_points(tet, points);
  const std::vector<std::uint32_t> ids = grid.overlapping(triangles, q);
  if (ids.empty()) {
    // A precomputed centroid flag replaces the ray cast; without one, parity is cast from the
    // centroid.
    if (centroid_inside ? *centroid_inside : inside_by_ray_parity(bvh, centroid(q))) return {Outcome::Keep{}};
    return {Outcome::Drop{}};
  }
  std::vector<ConvexCell> cells{ConvexCell::from_tet(q[0], q[1], q[2], q[3])};
  // Refused splits are not counted here; they leave cells whole, and those cells go on to the
  // inside test.
  for (const TrianglePoints* t : cutting_planes(ids, triangles)) cut_cells(cells, *t);

  Outcome::Clip clip;
  for (const ConvexCell& c : cells) {
    if (!inside_by_ray_parity(bvh, vertex_mean(c))) continue;
    // Pieces append their own copies of shared vertices; clip_filter merges them later by exact
    // bits, so local ids only need the base offset.
    const std::size_t base = clip.points.size();
    clip.points.insert(clip.points.end(), c.vertices.begin(), c.vertices.end());
    c.tetrahedralise(base, clip.tets);
  }
  // When no piece is inside, or all inside pieces gave only flat tetrahedra, the tetrahedron is
  // dropped.
  if (clip.tets.empty()) return {Outcome::Drop{}};
  return {std::move(clip)};
}

namespace {

// The first stretch of raw tetrahedra worked out by clip_outcomes; each next
// one is twice as long, so a list where nothing is added costs a handful of
// waits on the pool more than one pass, and one whose first added point
// comes early is stopped after a small part of it.
constexpr std::size_t FIRST_STRETCH = 8192;

using PointBits = std::array<std::uint64_t, 3>;

void check_lengths(std::span<const Tet> raw, std::span<const std::uint8_t> raw_centroid_inside,
                   const ClipOutcomes& work) {
  // The centroid flags are either absent or one per raw tetrahedron; outcomes may cover only a
  // leading part of raw.
  TW_CHECK(raw_centroid_inside.empty() || raw_centroid_inside.size() == raw.size(),
           "clip filter: centroid flags not one per raw tetrahedron");
  TW_CHECK(work.outcomes.size() <= raw.size(), "clip filter: more outcomes than raw tetrahedra");
}

// Works out the outcomes of raw[work.outcomes.size() ..] into `work`, in
// stretches. With `known_points` (the bits of every point) it notes when a
// piece has a corner that is none of them, and with `stop_when_adding` it
// stops at the end of that stretch.
void work_out(ClipOutcomes& work, std::span<const Tet> raw, std::span<const Point3> points,
              std::span<const TrianglePoints> triangles, const BoundaryTriGrid& grid,
              const aabb_bvh::TriangleBvh& bvh, std::span<const std::uint8_t> raw_centroid_inside,
              const tw::HashSet<PointBits>* known_points, bool stop_when_adding) {
  const auto t0 = std::chrono::steady_clock::now();
  const bool known = !raw_centroid_inside.empty();
  // Stretches double: for 100000 raw tetrahedra with nothing added, they are 8192, 16384, 32768
  // and then the remaining 42656, making four passes.
  for (std::size_t stretch = FIRST_STRETCH; work.outcomes.size() < raw.size(); stretch *= 2) {
    // The test is made before a stretch, so the stretch that found a new point is finished, and
    // outcomes always stay a prefix of raw.
    if (stop_when_adding && work.adds_points) break;
    const std::size_t start = work.outcomes.size();
    const std::size_t n = std::min(stretch, raw.size() - start);
    std::vector<Outcome> got = map_tets(n, [&](std::size_t k) {
      const std::size_t i = start + k;
      return clip_outcome(raw[i], points, triangles, grid, bvh,
                          known ? std::optional<bool>(raw_centroid_inside[i] != 0) : std::nullopt);
    });
    for (Outcome& o : got) {
      // Once a new point has been seen, later outcomes are no longer scanned.
      if (known_points != nullptr && !work.adds_points)
        if (const auto* c = std::get_if<Outcome::Clip>(&o.value))
          for (const Point3& p : c->points)
            if (!known_points->contains(bits_of(p))) {
              work.adds_points = true;
              // This leaves only the point loop; the outcome is still stored.
              break;
            }
      work.outcomes.push_back(std::move(o));
    }
  }
  // Adds to seconds, so time from clip_outcomes' setup and from a later clip_filter call builds up
  // in one total.
  work.seconds += seconds_since(t0);
}

}  // namespace

ClipOutcomes clip_outcomes(std::span<const Tet> raw, std::span<const Point3> points,
                           std::span<const TrianglePoints> triangles, const aabb_bvh::TriangleBvh& bvh,
                           std::span<const std::uint8_t> raw_centroid_inside, bool stop_when_adding,
                           const BoundaryTriGrid* grid) {
  const auto t0 = std::chrono::steady_clock::now();
  ClipOutcomes work;
  check_lengths(raw, raw_centroid_inside, work);
  TW_CHECK(grid == nullptr || grid->built_on(triangles), "clip filter: grid of other triangles");
  tw::HashSet<PointBits> known_points;
  // Every existing point's bits, so a piece corner is new only if it matches no point's exact
  // bits.
  known_points.reserve(points.size());
  for (const Point3& p : points) known_points.insert(bits_of(p));
  std::optional<BoundaryTriGrid> own;
  // The grid built here lives in `own` on this frame, and is used only before returning.
  if (grid == nullptr) grid = &own.emplace(triangles);
  work.seconds = seconds_since(t0);
  work_out(work, raw, points, triangles, *grid, bvh, raw_centroid_inside, &known_points, stop_when_adding);
  return work;
}

std::vector<bool> clip_filter(std::span<const Tet> raw, std::vector<Point3>& points,
                              std::vector<Tet>& kept, std::span<const TrianglePoints> triangles,
                              const aabb_bvh::TriangleBvh& bvh,
                              std::span<const Point3> boundary_vertices,
                              std::span<const Tri> boundary_triangles,
                              std::span<const std::uint8_t> raw_centroid_inside, ClipOutcomes ahead,
                              const BoundaryTriGrid* grid) {
  const auto t0 = std::chrono::steady_clock::now();
  const std::size_t p0 = points.size();
  const double earlier = ahead.seconds;
  // `ahead` may hold a prefix from clip_outcomes; only the rest is worked out below, with no point
  // scan and no early stop.
  ClipOutcomes work = std::move(ahead);
  check_lengths(raw, raw_centroid_inside, work);
  TW_CHECK(grid == nullptr || grid->built_on(triangles), "clip filter: grid of other triangles");
  // The grid is built only when outcomes remain to be worked out.
  if (work.outcomes.size() < raw.size()) {
    std::optional<BoundaryTriGrid> own;
    if (grid == nullptr) grid = &own.emplace(triangles);
    // Points are passed only up to p0, the points as they stood before any were added.
    work_out(work, raw, std::span<const Point3>(points.data(), p0), triangles, *grid, bvh,
             raw_centroid_inside, nullptr, false);
  }
  const std::vector<Outcome>& outcomes = work.outcomes;

  // Points of the pieces are merged with existing points by exact bits only;
  // on repeated positions the lowest id answers.
  tw::HashMap<std::array<std::uint64_t, 3>, std::size_t> merge;
  merge.reserve(p0);
  for (std::size_t i = 0; i < p0; ++i) merge.emplace(bits_of(points[i]), i);

  std::vector<Tet> out;
  out.reserve(raw.size());
  std::size_t n_keep = 0, n_drop = 0, n_clip = 0;
  std::vector<std::size_t> ids;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (std::holds_alternative<Outcome::Keep>(outcomes[i].value)) {
      out.push_back(raw[i]);
      ++n_keep;
    } else if (std::holds_alternative<Outcome::Drop>(outcomes[i].value)) {
      ++n_drop;
    } else {
      const Outcome::Clip& c = std::get<Outcome::Clip>(outcomes[i].value);
      ++n_clip;
      ids.clear();
      for (const Point3& p : c.points) {
        // A position seen for the first time takes the next id and is appended. Later corners with
        // the same bits, from this or any later raw tetrahedron, reuse that id.
        auto [it, added] = merge.emplace(bits_of(p), points.size());
        if (added) points.push_back(p);
        ids.push_back(it->second);
      }
      for (const Tet& t : c.tets) {
        Tet m;
        // Piece-local indices go through ids to become global point ids.
        for (int k = 0; k < 4; ++k) m[k] = ids[checked_index(t[k], ids.size(), "clip: piece vertex")];
        out.push_back(m);
      }
    }
  }
  // Kept tetrahedra and clip replacements come out in raw order.
  kept = std::move(out);

  tw::eprint("    [vol] clip filter: " + fmt::num(raw.size()) + " raw = " + fmt::num(n_keep) +
             " kept + " + fmt::num(n_drop) + " dropped + " + fmt::num(n_clip) + " clipped -> " +
             fmt::num(kept.size()) + " tets (" + fmt::num(points.size() - p0) + " verts added) in " +
             fmt::fixed(earlier + seconds_since(t0), 1) + "s");

  double sum = 0.0;
  for (const Tet& t : kept) sum += tet_abs_volume(points, t);
  const double b = enclosed_volume(boundary_vertices, boundary_triangles);
  // Relative error of the kept volume against the boundary's enclosed volume; a non-positive
  // boundary volume reports 0.
  const double err = b > 0.0 ? sum / b - 1.0 : 0.0;
  tw::eprint("    [vol] clip filter: post-clip tet-sum " + fmt::fixed(sum, 6) + " vs boundary " +
             fmt::fixed(b, 6) + " (err " + fmt::plus_sci(err, 3) + ")");

  // Only points added by clipping, those at index p0 and above, are marked true.
  std::vector<bool> mask(points.size(), false);
  for (std::size_t i = p0; i < points.size(); ++i) mask[i] = true;
  return mask;
}

void clip_audit(std::span<const Tet> raw, std::span<const Tet> kept,
                std::span<const Point3> points, std::span<const TrianglePoints> triangles,
                const aabb_bvh::TriangleBvh& bvh, std::span<const Point3> boundary_vertices,
                std::span<const Tri> boundary_triangles) {
  const auto t0 = std::chrono::steady_clock::now();
  // The audit builds its own grid and ignores clip_filter's outcomes, recomputing everything from
  // raw.
  const BoundaryTriGrid grid(triangles);

  // Census: cut when some candidate triangle overlaps, else by the centroid.
  const std::vector<ClassRecord> classes = map_tets(raw.size(), [&](std::size_t i) {
    const TetPoints q = tet_points(raw[i], points);
    const double v = tet_abs_volume(points, raw[i]);
    // Unlike clip_outcome, any overlap alone counts as cut here, without checking that a distinct
    // plane remains.
    if (grid.any_overlapping(triangles, q)) return ClassRecord{TetClass::Cut, v};
    return ClassRecord{inside_by_ray_parity(bvh, centroid(q)) ? TetClass::Inside : TetClass::Outside, v};
  });
  std::size_t n_in = 0, n_out = 0, n_cut = 0;
  double v_in = 0.0, v_out = 0.0, v_cut = 0.0;
  for (const ClassRecord& r : classes) {
    switch (r.cls) {
      case TetClass::Inside: ++n_in; v_in += r.volume; break;
      case TetClass::Outside: ++n_out; v_out += r.volume; break;
      case TetClass::Cut: ++n_cut; v_cut += r.volume; break;
    }
  }

  // Replay of the cutting, counting instead of keeping.
  const std::vector<CellRecord> cells = map_tets(raw.size(), [&](std::size_t i) {
    CellRecord rec;
    const TetPoints q = tet_points(raw[i], points);
    const std::vector<std::uint32_t> ids = grid.overlapping(triangles, q);
    if (ids.empty()) return rec;
    rec.overlapping = ids.size();
    const auto planes = cutting_planes(ids, triangles);
    rec.planes = planes.size();
    std::vector<ConvexCell> cs{ConvexCell::from_tet(q[0], q[1], q[2], q[3])};
    for (const TrianglePoints* t : planes) {
      rec.rejections += cut_cells(cs, *t);
      // The cap is checked after each plane, so a tetrahedron can exceed AUDIT_CELL_CAP by the
      // pieces of one cut.
      if (cs.size() > AUDIT_CELL_CAP) break;
    }
    rec.cells = cs.size();
    double total = 0.0;
    std::vector<Tet> scratch;
    for (const ConvexCell& c : cs) {
      // All cells, inside and outside, are summed, so rel_error measures volume the cutting itself
      // lost or gained.
      total += c.volume();
      if (!inside_by_ray_parity(bvh, vertex_mean(c))) continue;
      scratch.clear();
      c.tetrahedralise(0, scratch);
      rec.inside_tets += scratch.size();
    }
    const double v = tet_abs_volume(points, raw[i]);
    // A zero-volume raw tetrahedron reports no error.
    rec.rel_error = v > 0.0 ? std::fabs(total - v) / v : 0.0;
    return rec;
  });

  std::map<std::size_t, std::size_t> histogram;
  std::size_t cut = 0, max_overlapping = 0, rejections = 0, max_cells = 0, total_cells = 0,
              inside_tets = 0;
  double worst_error = 0.0;
  for (const CellRecord& r : cells) {
    // Only tetrahedra with grid candidates enter the histogram and cut totals.
    if (r.overlapping == 0) continue;
    ++histogram[r.planes];
    ++cut;
    max_overlapping = std::max(max_overlapping, r.overlapping);
    rejections += r.rejections;
    max_cells = std::max(max_cells, r.cells);
    total_cells += r.cells;
    inside_tets += r.inside_tets;
    worst_error = nan::max_pass(worst_error, r.rel_error);
  }
  std::size_t degenerate = 0;
  for (const TrianglePoints& t : triangles)
    if (zero_normal(t)) ++degenerate;

  std::string hist;
  for (const auto& [k, n] : histogram) {
    if (!hist.empty()) hist += ' ';
    hist += "k=" + fmt::num(k) + ":" + fmt::num(n);
  }
  if (hist.empty()) hist = "none";
  tw::eprint("    [clip] planes per cut tet: " + hist + " | cut=" + fmt::num(cut) +
             " max-overlapping-tris=" + fmt::num(max_overlapping) + " split-rejections=" +
             fmt::num(rejections) + " degenerate-boundary-tris=" + fmt::num(degenerate));

  const std::size_t worst_k = histogram.empty() ? 0 : histogram.rbegin()->first;
  // Each plane can at most double the cells, hence 2^k for the largest plane count k; for example
  // k = 5 gives 32, and k of 32 or more reports the largest uint64.
  const std::uint64_t bound =
      worst_k < 32 ? (std::uint64_t{1} << worst_k) : std::numeric_limits<std::uint64_t>::max();
  tw::eprint("    [clip] worst k=" + fmt::num(worst_k) + " => crude 2^k bound " + fmt::num(bound) +
             " cells");

  // The counters are process-wide and never reset, so they include every crossing made so far, not
  // only this audit's. The largest value means none yet and prints as NaN.
  const std::uint64_t min_e9 = clip::CROSSING_MIN_T_E9.load(std::memory_order_relaxed);
  const double smallest = min_e9 == std::numeric_limits<std::uint64_t>::max()
                              ? std::numeric_limits<double>::quiet_NaN()
                              : static_cast<double>(min_e9) / 1e9;
  tw::eprint("    [clip] crossings: " + fmt::num(clip::CROSSING_TOTAL.load(std::memory_order_relaxed)) +
             " | min(t,1-t): smallest=" + fmt::sci(smallest, 3) +
             " under-1e-3=" + fmt::num(clip::CROSSING_NEAR[0].load(std::memory_order_relaxed)) +
             " under-1e-6=" + fmt::num(clip::CROSSING_NEAR[1].load(std::memory_order_relaxed)) +
             " under-1e-9=" + fmt::num(clip::CROSSING_NEAR[2].load(std::memory_order_relaxed)));

  const double mean = cut > 0 ? static_cast<double>(total_cells) / static_cast<double>(cut) : 0.0;
  tw::eprint("    [clip] ACTUAL cells: max=" + fmt::num(max_cells) + " total=" + fmt::num(total_cells) +
             " mean=" + fmt::fixed(mean, 1) + " per cut tet | inside cells -> " +
             fmt::num(inside_tets) + " tets (replacing " + fmt::num(cut) +
             ") | worst split volume error=" + fmt::sci(worst_error, 3));

  const double share_cut =
      100.0 * static_cast<double>(n_cut) / static_cast<double>(std::max<std::size_t>(raw.size(), 1));
  tw::eprint("    [clip] tets: " + fmt::num(raw.size()) + " total = " + fmt::num(n_in) + " inside + " +
             fmt::num(n_out) + " outside + " + fmt::num(n_cut) + " genuinely cut (" +
             fmt::fixed(share_cut, 1) + "% need a clip) in " + fmt::fixed(seconds_since(t0), 1) + "s");
  tw::eprint("    [clip] volume: inside=" + fmt::fixed(v_in, 6) + " cut=" + fmt::fixed(v_cut, 6) +
             " outside=" + fmt::fixed(v_out, 6));

  const double b = enclosed_volume(boundary_vertices, boundary_triangles);
  double k_sum = 0.0;
  for (const Tet& t : kept) k_sum += tet_abs_volume(points, t);
  tw::eprint("    [clip] boundary=" + fmt::fixed(b, 6) + " centroid-filter kept=" + fmt::fixed(k_sum, 6) +
             " (err " + fmt::plus_sci(k_sum / b - 1.0, 3) + ")");

  // The boundary volume should lie between the volume of the fully inside tetrahedra and that
  // volume plus the cut ones. The factors allow about 1e-9 relative slack, so v_in = 10 gives a
  // lower bound of 9.99999999.
  const bool brackets = v_in * 0.999999999 <= b && b <= (v_in + v_cut) * 1.000000001;
  // The part of the cut volume the boundary needs beyond the inside volume; b = 10.5, v_in = 10
  // and v_cut = 2 give 0.25.
  const double interior_share =
      v_cut > 0.0 ? (b - v_in) / v_cut : std::numeric_limits<double>::quiet_NaN();
  tw::eprint("    [clip] clip bracket=[" + fmt::fixed(v_in, 6) + ", " + fmt::fixed(v_in + v_cut, 6) +
             "] contains boundary: " + fmt::num(brackets) + " | interior share of cut = " +
             fmt::fixed(interior_share, 4));
}

}  // namespace tarnwick::volume
