#include "volume/volume.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fail.hpp"
#include "base/fmt.hpp"
#include "base/hash.hpp"
#include "base/nan.hpp"
#include "base/knobs.hpp"
#include "base/pool.hpp"
#include "utils/dedup.hpp"
#include "utils/winding.hpp"
#include "volume/aabb_bvh.hpp"
#include "volume/bcc.hpp"
#include "volume/boundary_recovery/legacy.hpp"
#include "volume/clip_filter.hpp"
#include "volume/conforming.hpp"
#include "volume/delaunay3d.hpp"
#include "volume/filters.hpp"
#include "volume/mesh_improve.hpp"
#include "volume/predicates3d.hpp"
#include "volume/tri_grid.hpp"

namespace tarnwick::volume {

using types::VolumeInputView;
using types::VolumeOutput;

double tet_abs_volume(std::span<const Point3> points, const Tet& t) {
  const std::size_t n = points.size();
  const Point3& a = points[checked_index(t[0], n, "tet vertex id")];
  const Point3& b = points[checked_index(t[1], n, "tet vertex id")];
  const Point3& c = points[checked_index(t[2], n, "tet vertex id")];
  const Point3& d = points[checked_index(t[3], n, "tet vertex id")];
  return std::abs(predicates3d::orient_3d(a, b, c, d)) / 6.0;
}

namespace {

constexpr double SQRT3 = 1.7320508075688772;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The volume the boundary encloses, as the enclosed-volume measure defines it.
double enclosed_volume(const VolumeInputView& input) {
  const std::vector<Point3> vertices(input.boundary_vertices.begin(),
                                     input.boundary_vertices.end());
  const std::vector<Tri> triangles(input.boundary_triangles.begin(),
                                   input.boundary_triangles.end());
  return utils::surface_enclosed_volume(vertices, triangles);
}

double sum_abs_volume(std::span<const Point3> points, std::span<const Tet> tets) {
  double sum = 0.0;
  for (const Tet& t : tets) sum += tet_abs_volume(points, t);
  return sum;
}

// Road choice and the lines printed between the stages, for one call.
class DelaunayRoad {
 public:
  explicit DelaunayRoad(const VolumeInputView& input) : in_(input), n_b_(input.boundary_vertices.size()) {}

  VolumeOutput run();

 private:
  // The road whose mesh the trigger measures: the Delaunay mesh of the
  // boundary and lattice points ("legacy" in the lines), or the mesh of the
  // boundary vertices alone.
  enum class Road { legacy, boundary_only };
  // The automatic trigger: the conforming carve is tried when the volume of
  // `tets` misses the enclosed volume by more than KORV_CONFORMING_TRIGGER
  // (relative), or whatever the volume when `holed` (the degenerate drop
  // left holes inside the mesh, or its outer surface has an edge on more
  // than two faces). Returns the carve's output when it was tried and
  // succeeded.
  // With `fired`, stores there whether the carve was tried.
  std::optional<VolumeOutput> trigger(Road from, std::span<const Point3> pts, std::span<const Tet> tets,
                                      bool holed = false, bool* fired = nullptr);
  VolumeOutput boundary_only_branch();
  // The refined carve from the store as built (or built again when it was
  // not kept); the store is given up.
  std::optional<VolumeOutput> refined();
  double enclosed() {
    if (!enclosed_) enclosed_ = enclosed_volume(in_);
    return *enclosed_;
  }

  const VolumeInputView& in_;
  std::size_t n_b_;
  std::vector<Point3> points_;  // boundary vertices, interior points, added points
  std::size_t n_bcc_ = 0;       // lattice points after the boundary vertices
  std::optional<double> enclosed_;
  // The store as built from the boundary vertices and lattice points, before
  // face recovery changed it: the carve that the trigger, or the clip
  // filter's points, may start builds that very store, so it takes this one
  // instead. Given up once neither can start it.
  std::optional<delaunay3d::Delaunay3D> built_;
  bool refined_tried_ = false;
};

// Largest store kept for the carve (bytes of its slots): beyond it the carve
// builds its own, which costs time but no second copy in memory.
constexpr std::size_t KEEP_STORE_BYTES = std::size_t{256} << 20;

std::optional<VolumeOutput> DelaunayRoad::trigger(Road from, std::span<const Point3> pts,
                                                  std::span<const Tet> tets, bool holed, bool* fired) {
  if (knobs::flag(knobs::name::NO_CONFORMING)) return std::nullopt;
  // With KORV_CONFORMING on the carve has already had its chance first.
  if (knobs::flag(knobs::name::CONFORMING)) return std::nullopt;
  const double sum = sum_abs_volume(pts, tets);
  const double v = enclosed();
  const double thr = knobs::float_or(knobs::name::CONFORMING_TRIGGER, 1e-8);
  // Not firing, the store stays kept for the refined road's carve.
  if (!(v > 0.0 && (holed || std::abs(sum - v) > thr * v))) return std::nullopt;
  if (fired != nullptr) *fired = true;
  std::optional<delaunay3d::Delaunay3D> built = std::move(built_);
  built_.reset();
  const std::string_view road = from == Road::legacy ? "legacy" : "boundary-only";
  eprint("  [vol] " + std::string(road) + " tet-sum " + fmt::fixed(sum, 4) + " vs boundary " +
         fmt::fixed(v, 4) + " (" + fmt::plus_fixed((sum - v) / v * 100.0, 2) +
         "%) \u2014 attempting conforming carve");
  // The carve starts from the boundary vertices and lattice points only.
  const std::span<const Point3> start = std::span<const Point3>(points_).first(n_b_ + n_bcc_);
  std::optional<VolumeOutput> carved =
      built ? mesh_volume_conforming(in_, *built, n_b_) : mesh_volume_conforming(in_, start, n_b_);
  // The Steiner carve gave up: the refined carve still gives a conforming mesh.
  if (!carved) {
    carved = mesh_volume_refined(in_, built ? std::move(*built) : delaunay3d::Delaunay3D(start), n_b_);
    refined_tried_ = true;
  }
  if (!carved)
    eprint("  [vol] conforming carve fell back \u2014 keeping " + std::string(road) + " mesh");
  return carved;
}

std::optional<VolumeOutput> DelaunayRoad::refined() {
  if (refined_tried_) return std::nullopt;
  refined_tried_ = true;
  std::optional<delaunay3d::Delaunay3D> built = std::move(built_);
  built_.reset();
  const std::span<const Point3> start = std::span<const Point3>(points_).first(n_b_ + n_bcc_);
  // Here the trigger has not run the Steiner carve (the legacy mesh had the
  // right volume, or the carve ran first under KORV_CONFORMING): it comes
  // before the refined carve as it does there.
  if (!knobs::flag(knobs::name::CONFORMING)) {
    std::optional<VolumeOutput> carved =
        built ? mesh_volume_conforming(in_, *built, n_b_) : mesh_volume_conforming(in_, start, n_b_);
    if (carved) return carved;
  }
  if (built) return mesh_volume_refined(in_, std::move(*built), n_b_);
  return mesh_volume_refined(in_, delaunay3d::Delaunay3D(start), n_b_);
}

VolumeOutput DelaunayRoad::boundary_only_branch() {
  // A flat tet shut in by others that the degenerate drop took leaves a flat
  // hole (four boundary corners of a planar face coplanar but for rounding,
  // spanning a tet with neighbours on both sides): its volume is nothing, so
  // only the holes tell that this mesh does not meet face to face.
  std::size_t holes = 0;
  std::vector<Tet> tets = boundary_only_tets(in_);
  // The improvement keeps the ground its tetrahedra cover, so a mesh whose
  // volume misses the enclosed one before it (faces of the surface that
  // the Delaunay tetrahedra of its vertices do not hold: a wire or tube
  // sampled finely along its length) goes to the carve as it is; improved
  // first, it was improved for nothing (half the time of a spring). When
  // the carve gives up, the mesh is improved and kept. So does a mesh whose
  // outer surface has an edge on more than two faces: where the surface's
  // vertices lie on one sphere (a rounded corner's patch, finely sampled)
  // the Delaunay tetrahedra may join them across the surface, some standing
  // out of it and some in, and their volumes can cancel.
  if (!tets.empty()) {
    bool fired = false;
    const bool across = outer_edge_over_shared(tets);
    if (auto carved = trigger(Road::boundary_only, in_.boundary_vertices, tets, across, &fired))
      return std::move(*carved);
    if (fired) return finish_boundary_only(in_, std::move(tets));
  }
  VolumeOutput out = finish_boundary_only(in_, std::move(tets), &holes);
  if (out.tetrahedra.empty()) return out;
  std::vector<Point3> pts(in_.boundary_vertices.begin(), in_.boundary_vertices.end());
  pts.insert(pts.end(), out.interior_vertices.begin(), out.interior_vertices.end());
  const bool holed = holes != 0 || outer_edge_over_shared(out.tetrahedra);
  if (auto carved = trigger(Road::boundary_only, pts, out.tetrahedra, holed)) return std::move(*carved);
  return out;
}

VolumeOutput DelaunayRoad::run() {
  const double L = in_.target_edge_length;
  const auto t0 = Clock::now();

  // Stage 1: interior points on the lattice, appended after the boundary.
  points_.assign(in_.boundary_vertices.begin(), in_.boundary_vertices.end());
  {
    std::vector<Point3> interior =
        bcc::generate_bcc_interior_points(in_.boundary_vertices, in_.boundary_triangles, L);
    n_bcc_ = interior.size();
    points_.insert(points_.end(), interior.begin(), interior.end());
  }

  // Stage 2: the conforming carve first, when asked for.
  if (knobs::flag(knobs::name::CONFORMING) && !knobs::flag(knobs::name::NO_CONFORMING)) {
    if (auto carved = mesh_volume_conforming(in_, points_, n_b_)) return std::move(*carved);
  }

  // Stage 3: nothing inside the lattice reaches: mesh from the boundary alone.
  if (n_bcc_ == 0) return boundary_only_branch();

  // Stages 4-5: Delaunay build, face recovery.
  const double bcc_secs = seconds_since(t0);
  types::BoundaryRecoveryStats stats;
  std::vector<Tet> raw;
  double delaunay_secs = 0.0, recovery_secs = 0.0;
  auto filter_clock = Clock::now();
  {
    const auto c = Clock::now();
    delaunay3d::Delaunay3D dt(points_);
    // Kept for the trigger's carve only when the trigger may start it.
    if (!knobs::flag(knobs::name::NO_CONFORMING) && !knobs::flag(knobs::name::CONFORMING) &&
        dt.tets.size() <= KEEP_STORE_BYTES / sizeof(delaunay3d::Tet))
      built_ = dt;
    dt.build_vert_tets();
    delaunay_secs = seconds_since(c);
    if (knobs::flag(knobs::name::TIME_DBG))
      eprint("    [time] legacy delaunay(" + fmt::num(points_.size()) +
             " pts)=" + fmt::fixed(delaunay_secs, 2) + "s");

    const auto rc = Clock::now();
    boundary_recovery::RecoverFacesResult rec =
        boundary_recovery::recover_faces(dt, in_.boundary_triangles);
    recovery_secs = seconds_since(rc);
    stats.faces_recovered = rec.recovered;
    stats.faces_failed = rec.failed;
    stats.failed_faces = std::move(rec.failed_faces);

    // Stage 6: extraction; the tetrahedralization is released with this scope.
    filter_clock = Clock::now();
    raw = dt.extract_tets();
  }
  const std::vector<TrianglePoints> tri_geom = triangle_points(points_, in_.boundary_triangles);
  // The grid over the boundary triangles, built when first asked for: the
  // clip filter and the exactness count share it.
  std::optional<BoundaryTriGrid> tri_grid_built;
  auto tri_grid = [&]() -> const BoundaryTriGrid& {
    if (!tri_grid_built) tri_grid_built.emplace(tri_geom);
    return *tri_grid_built;
  };
  const aabb_bvh::TriangleBvh bvh(tri_geom);
  eprint("    [vol] extracted " + fmt::num(raw.size()) + " raw tets, building BVH over " +
         fmt::num(in_.boundary_triangles.size()) + " boundary tris");

  // Stage 7: centroid inside filter; the clip filter asks the same of every
  // raw tetrahedron that meets no boundary triangle, and reads the answers.
  std::vector<Tet> kept;
  std::vector<std::uint8_t> raw_inside;
  // The centroids' own answers, before the flat tetrahedra are settled.
  std::vector<std::uint8_t> centroid_parity;
  {
    const auto c = Clock::now();
    raw_inside = centroid_inside_flags(raw, points_, bvh);
    centroid_parity = raw_inside;
    settle_flat_tets(raw, points_, in_.boundary_triangles, raw_inside);
    kept.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i)
      if (raw_inside[i] != 0) kept.push_back(raw[i]);
    eprint("    [vol] centroid filter: " + fmt::num(raw.size()) + " -> " + fmt::num(kept.size()) +
           " tets in " + fmt::fixed(seconds_since(c), 1) + "s");
  }

  // Stage 8: the clip audit only prints.
  if (knobs::flag(knobs::name::CLIP_AUDIT))
    clip_audit(raw, kept, points_, tri_geom, bvh, in_.boundary_vertices, in_.boundary_triangles);

  // Stage 9: zero-volume audits (the switch is read once per call).
  const bool zv = knobs::flag(knobs::name::ZEROVOL_AUDIT);
  zero_volume_audit(zv, points_, raw, "post-extract (raw)");
  zero_volume_audit(zv, points_, kept, "post-filter");

  // Stage 10: hollow recovery.
  {
    const auto c = Clock::now();
    if (const std::optional<std::size_t> added =
            recover_hollow_tets(raw, kept, n_b_, points_, bvh, centroid_parity)) {
      zero_volume_audit(zv, points_, kept, "post-hollow-recovery");
      eprint("    [vol] boundary recovery: +" + fmt::num(*added) + " tets in " +
             fmt::fixed(seconds_since(c), 1) + "s (parallel)");
    } else {
      eprint("    [vol] boundary recovery: skipped (non-hollow geometry) in " +
             fmt::fixed(seconds_since(c), 1) + "s");
    }
  }

  // Stage 11: nothing left inside.
  if (kept.empty()) return mesh_boundary_only(in_);

  // Stage 12: overlap removal, only where face recovery changed the mesh.
  const double filter_secs = seconds_since(filter_clock);
  const auto overlap_clock = Clock::now();
  if (stats.faces_recovered != 0) {
    remove_overlapping_tets(kept, points_);
    zero_volume_audit(zv, points_, kept, "post-overlap");
  }

  // Stage 13: orientation fix; a flat tetrahedron keeps its order.
  for (Tet& t : kept) {
    const std::size_t n = points_.size();
    const double o = predicates3d::orient_3d(
        points_[checked_index(t[0], n, "tet vertex id")], points_[checked_index(t[1], n, "tet vertex id")],
        points_[checked_index(t[2], n, "tet vertex id")], points_[checked_index(t[3], n, "tet vertex id")]);
    if (o < 0.0) std::swap(t[2], t[3]);
  }
  const double overlap_secs = seconds_since(overlap_clock);

  // Stage 14: automatic trigger on the volume of this road's mesh.
  if (auto carved = trigger(Road::legacy, points_, kept)) return std::move(*carved);

  // Stage 15: the clip filter rebuilds the list from every raw tetrahedron:
  // inside ones kept, crossing ones replaced by their clipped inside pieces,
  // whose new points the improver must not move.
  std::vector<bool> clip_mask;
  const std::vector<bool>* mask = nullptr;
  if (!knobs::flag(knobs::name::NO_CLIP_FILTER)) {
    // Each clipped tetrahedron is cut on its own, so its cut faces need not
    // match its neighbours' where points are added: the refined carve fills
    // the solid conformingly instead, and the clipped mesh stays only when
    // that carve gives up. So the carve goes first as soon as the outcomes
    // show a point to add, and the rest of the list is cut only if it fails.
    const bool carve_on_points = !knobs::flag(knobs::name::NO_CONFORMING) && !refined_tried_;
    ClipOutcomes ahead = clip_outcomes(raw, points_, tri_geom, bvh, raw_inside, carve_on_points, &tri_grid());
    if (ahead.adds_points && carve_on_points)
      if (auto carved = refined()) return std::move(*carved);
    clip_mask = clip_filter(raw, points_, kept, tri_geom, bvh, in_.boundary_vertices,
                            in_.boundary_triangles, raw_inside, std::move(ahead), &tri_grid());
    mask = &clip_mask;
  }
  built_.reset();

  // Stage 16: improvement and the degenerate drop.
  const auto improve_clock = Clock::now();
  zero_volume_audit(zv, points_, kept, "pre-improve");
  mesh_improve::improve_mesh(L, points_, kept, n_b_, 10, mask);
  zero_volume_audit(zv, points_, kept, "post-improve");
  const std::size_t holes = drop_degenerate_tets(kept, points_, "delaunay");
  const double improve_secs = seconds_since(improve_clock);
  // The drop left flat holes inside: a carve meets face to face where it
  // succeeds (the first points are still the boundary and the lattice).
  if (holes != 0 && !knobs::flag(knobs::name::NO_CONFORMING))
    if (auto carved = refined()) return std::move(*carved);

  // Stage 17: timing.
  eprint("  [vol] Timing: BCC=" + fmt::fixed(bcc_secs, 1) + "s Delaunay=" +
         fmt::fixed(delaunay_secs, 1) + "s Recovery=" + fmt::fixed(recovery_secs, 1) +
         "s Filter=" + fmt::fixed(filter_secs, 1) + "s Overlap=" + fmt::fixed(overlap_secs, 1) +
         "s Improve=" + fmt::fixed(improve_secs, 1) + "s Total=" + fmt::fixed(seconds_since(t0), 1) +
         "s (" + fmt::num(kept.size()) + " tets)");

  // Stage 18: exactness count.
  {
    const auto c = Clock::now();
    stats.tets_cut_by_boundary = count_tets_cut_by_boundary(kept, points_, tri_geom, &tri_grid());
    eprint("    [vol] exactness: " + fmt::num(stats.tets_cut_by_boundary) +
           " tet(s) cut by the boundary in " + fmt::fixed(seconds_since(c), 1) + "s");
  }

  // Stage 19: output; ids at or above n_b name the added points in order.
  VolumeOutput out;
  out.interior_vertices.assign(points_.begin() + static_cast<std::ptrdiff_t>(n_b_), points_.end());
  if (out.interior_vertices.capacity() > 2 * out.interior_vertices.size())
    out.interior_vertices.shrink_to_fit();
  out.tetrahedra = std::move(kept);
  out.boundary_recovery_stats = std::move(stats);
  return out;
}

}  // namespace

VolumeOutput mesh_volume_delaunay(const VolumeInputView& input) {
  DelaunayRoad road(input);
  return road.run();
}

namespace {

// The first boundary vertex with a coordinate that is NaN or infinite: such a
// point has no place inside or outside the surface, and it would reach the
// volumes, the lattice and the orderings of the pipeline.
std::optional<std::size_t> first_non_finite(std::span<const Point3> vertices) {
  for (std::size_t i = 0; i < vertices.size(); ++i)
    for (const double c : vertices[i])
      if (!std::isfinite(c)) return i;
  return std::nullopt;
}

// Edges of the boundary that are not shared by exactly two triangles, with
// the first of them (smallest pair) for the message. Vertices closer than
// 1e-8 of the box diagonal (the weld tolerance of the repair functions, here
// without a floor so that it scales with the solid) count as one vertex, and
// a triangle listed again (in any winding) counts once, so a surface closed
// in space is closed here whatever its vertex and triangle lists repeat,
// also when the faces of a CAD model meet at corners one ulp apart;
// triangles with two corners welded together have no edges to share.
struct EdgeDefects {
  std::size_t open = 0;
  std::size_t non_manifold = 0;
  std::pair<std::size_t, std::size_t> first{0, 0};
};

// Each vertex's representative: the first vertex, in id order, that it lies
// within `tol` of (itself when none), found on a hash grid of cells of side
// `tol`. The coordinates are finite here.
std::vector<std::size_t> weld_representatives(std::span<const Point3> vertices, double tol) {
  const std::size_t n = vertices.size();
  std::vector<std::size_t> rep(n);
  if (!(tol > 0.0)) {
    // No extent: every vertex is at one position.
    for (std::size_t i = 0; i < n; ++i) rep[i] = 0;
    return rep;
  }
  using Key = std::array<std::int64_t, 3>;
  const double inv = 1.0 / tol;
  auto key = [&](const Point3& p) {
    return Key{tw::nan::sat_i64(std::floor(p[0] * inv)), tw::nan::sat_i64(std::floor(p[1] * inv)),
               tw::nan::sat_i64(std::floor(p[2] * inv))};
  };
  auto wrap_add = [](std::int64_t x, std::int64_t d) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(x) + static_cast<std::uint64_t>(d));
  };
  tw::HashMap<Key, std::vector<std::size_t>> kept;
  kept.reserve(n);
  const double tol2 = tol * tol;
  for (std::size_t i = 0; i < n; ++i) {
    const Point3& p = vertices[i];
    const Key k = key(p);
    std::size_t found = i;
    for (std::int64_t dx = -1; dx <= 1 && found == i; ++dx)
      for (std::int64_t dy = -1; dy <= 1 && found == i; ++dy)
        for (std::int64_t dz = -1; dz <= 1 && found == i; ++dz) {
          const auto it = kept.find(Key{wrap_add(k[0], dx), wrap_add(k[1], dy), wrap_add(k[2], dz)});
          if (it == kept.end()) continue;
          for (const std::size_t j : it->second) {
            const Point3& q = vertices[j];
            const double ex = p[0] - q[0], ey = p[1] - q[1], ez = p[2] - q[2];
            if ((ex * ex + ey * ey) + ez * ez <= tol2) {
              found = j;
              break;
            }
          }
        }
    rep[i] = found;
    if (found == i) kept[k].push_back(i);
  }
  return rep;
}

// The representatives for the checks: the weld at 1e-8 of the box diagonal.
std::vector<std::size_t> check_representatives(std::span<const Point3> vertices) {
  Point3 lo = vertices[0], hi = vertices[0];
  for (const Point3& p : vertices)
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], p[k]);
      hi[k] = std::max(hi[k], p[k]);
    }
  // Halves first: the diagonal of a box near the largest floats overflows.
  double d2 = 0.0;
  for (int k = 0; k < 3; ++k) d2 += (0.5 * hi[k] - 0.5 * lo[k]) * (0.5 * hi[k] - 0.5 * lo[k]);
  return weld_representatives(vertices, 2e-8 * std::sqrt(d2));
}

EdgeDefects edge_defects(std::span<const std::size_t> rep, std::span<const Tri> triangles) {
  std::vector<Tri> tris;
  tris.reserve(triangles.size());
  for (const Tri& t : triangles) {
    Tri r{rep[t[0]], rep[t[1]], rep[t[2]]};
    std::sort(r.begin(), r.end());
    if (r[0] != r[1] && r[1] != r[2]) tris.push_back(r);
  }
  std::sort(tris.begin(), tris.end());
  tris.erase(std::unique(tris.begin(), tris.end()), tris.end());

  std::vector<std::pair<std::size_t, std::size_t>> edges;
  edges.reserve(3 * tris.size());
  for (const Tri& t : tris) {
    edges.emplace_back(t[0], t[1]);
    edges.emplace_back(t[1], t[2]);
    edges.emplace_back(t[0], t[2]);
  }
  std::sort(edges.begin(), edges.end());
  EdgeDefects d;
  for (std::size_t i = 0, j = 0; i < edges.size(); i = j) {
    while (j < edges.size() && edges[j] == edges[i]) ++j;
    const std::size_t uses = j - i;
    if (uses == 2) continue;
    if (d.open + d.non_manifold == 0) d.first = edges[i];
    if (uses == 1) ++d.open;
    else ++d.non_manifold;
  }
  return d;
}

// Do the interiors of triangles t and u cross (each has corners strictly on
// both sides of the other's plane, and an edge of one passes strictly through
// the inside of the other)? Exact signs only: triangles that share a corner
// or an edge, touch, or lie in one plane do not cross.
bool triangles_cross(const std::array<Point3, 3>& t, const std::array<Point3, 3>& u) {
  using predicates3d::orient_3d;
  // A corner one triangle shares with the other lies in the other's plane:
  // its orientation is zero without asking. Sharing two, a triangle has one
  // corner left off the other's plane and cannot straddle it (neighbours
  // along an edge, the most common pair by far).
  std::array<bool, 3> t_shared{}, u_shared{};
  int shared = 0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      if (t[i] == u[j]) {
        t_shared[i] = u_shared[j] = true;
        ++shared;
      }
  if (shared >= 2) return false;
  // Both in one plane square to an axis (the flat faces of most parts): every
  // orientation is zero, and the exact stage would take long to say so.
  for (int k = 0; k < 3; ++k) {
    const double c = t[0][k];
    if (t[1][k] == c && t[2][k] == c && u[0][k] == c && u[1][k] == c && u[2][k] == c) return false;
  }
  auto straddles = [](const std::array<Point3, 3>& plane, const std::array<Point3, 3>& other,
                      const std::array<bool, 3>& on_plane) {
    // Stops as soon as the corners left cannot bring both signs: in one
    // plane (neighbours within a flat face) every orientation is an exact
    // zero, the dearest answer.
    int left = 3 - static_cast<int>(on_plane[0]) - static_cast<int>(on_plane[1]) - static_cast<int>(on_plane[2]);
    bool pos = false, neg = false;
    for (int k = 0; k < 3; ++k) {
      if (on_plane[k]) continue;
      if (static_cast<int>(!pos) + static_cast<int>(!neg) > left) return false;
      const double o = orient_3d(plane[0], plane[1], plane[2], other[k]);
      pos = pos || o > 0.0;
      neg = neg || o < 0.0;
      --left;
    }
    return pos && neg;
  };
  if (!straddles(t, u, u_shared) || !straddles(u, t, t_shared)) return false;
  auto edge_through = [](const Point3& p, const Point3& q, const std::array<Point3, 3>& tri) {
    const double sp = orient_3d(tri[0], tri[1], tri[2], p);
    const double sq = orient_3d(tri[0], tri[1], tri[2], q);
    if (!((sp > 0.0 && sq < 0.0) || (sp < 0.0 && sq > 0.0))) return false;
    const double s1 = orient_3d(p, q, tri[0], tri[1]);
    const double s2 = orient_3d(p, q, tri[1], tri[2]);
    const double s3 = orient_3d(p, q, tri[2], tri[0]);
    return (s1 > 0.0 && s2 > 0.0 && s3 > 0.0) || (s1 < 0.0 && s2 < 0.0 && s3 < 0.0);
  };
  for (int k = 0; k < 3; ++k) {
    if (edge_through(t[k], t[(k + 1) % 3], u)) return true;
    if (edge_through(u[k], u[(k + 1) % 3], t)) return true;
  }
  return false;
}

// Pairs of boundary triangles whose interiors cross (a surface folded
// through itself has no consistent inside: the ray-parity inside tests and
// the enclosed volume disagree), and the first triangle in list order that
// crosses another.
struct SelfCrossings {
  std::size_t pairs = 0;
  std::size_t first = 0;
};

SelfCrossings self_crossings(std::span<const Point3> vertices, std::span<const std::size_t> rep,
                             std::span<const Tri> triangles) {
  // On the welded corners: faces that meet one ulp apart share exact corners
  // there, so their meeting is no crossing.
  std::vector<TrianglePoints> geom;
  geom.reserve(triangles.size());
  for (const Tri& t : triangles) geom.push_back({vertices[rep[t[0]]], vertices[rep[t[1]]], vertices[rep[t[2]]]});
  const aabb_bvh::TriangleBvh bvh(geom);
  // Per triangle, how many triangles it crosses; with `both`, every crossing
  // pair is met from both of its triangles, else only from the one whose
  // corners come first in coordinate order (the test is symmetric, and a
  // triangle never crosses its own copy, so each pair is met once).
  auto crossings = [&](bool both) {
    return pool::parallel_map(geom.size(), [&](std::size_t i) {
      const TrianglePoints& t = geom[i];
      Point3 lo = t[0], hi = t[0];
      for (const Point3& p : t)
        for (int k = 0; k < 3; ++k) {
          lo[k] = std::min(lo[k], p[k]);
          hi[k] = std::max(hi[k], p[k]);
        }
      std::size_t n = 0;
      bvh.for_each_in_box(lo, hi, [&](const auto& other) {
        if ((both || t < other) && triangles_cross(t, other)) ++n;
      });
      return n;
    });
  };
  SelfCrossings c;
  for (const std::size_t n : crossings(false)) c.pairs += n;
  if (c.pairs == 0) return c;
  // A refused surface: the first triangle that crosses any other.
  const std::vector<std::size_t> per = crossings(true);
  while (per[c.first] == 0) ++c.first;
  return c;
}

// The power of two e for which the solid's extent (the largest side of the
// box around its vertices) divided by 2^e lies in [1, 2); 0 for a solid
// without extent. The pipeline's tolerances (flat tetrahedra, orientation
// margins, snapping) are absolute lengths and volumes meant for a solid of
// about unit size: meshing the solid scaled by 2^-e, which is exact, makes
// them tolerances relative to the solid's own size, so that a part modelled
// in metres and one in micrometres mesh alike and a solid scaled by a power
// of two meshes to the same tetrahedra, scaled.
int unit_exponent(std::span<const Point3> vertices) {
  double half_extent = 0.0;
  for (int k = 0; k < 3; ++k) {
    double lo = vertices[0][k], hi = vertices[0][k];
    for (const Point3& p : vertices) {
      lo = std::min(lo, p[k]);
      hi = std::max(hi, p[k]);
    }
    // Halves first: the full side of a box near the largest floats overflows.
    half_extent = std::max(half_extent, 0.5 * hi - 0.5 * lo);
  }
  if (!(half_extent > 0.0)) return 0;
  int e = 0;
  std::frexp(half_extent, &e);  // half_extent = f * 2^e, f in [0.5, 1)
  return e;
}

}  // namespace

std::expected<VolumeOutput, error::MesherError> mesh_volume_ref(const VolumeInputView& input) {
  using error::MesherError;
  const std::size_t n = input.boundary_vertices.size();
  if (n < 4)
    return std::unexpected(MesherError::invalid_input(
        "boundary_vertices must have at least 4 vertices, got " + fmt::num(n)));
  if (input.boundary_triangles.empty())
    return std::unexpected(MesherError::invalid_input("boundary_triangles must not be empty"));
  const double L = input.target_edge_length;
  if (!(L > 0.0))
    return std::unexpected(MesherError::invalid_input("target_edge_length must be positive, got " +
                                                      fmt::num(L)));
  for (std::size_t i = 0; i < input.boundary_triangles.size(); ++i)
    for (const std::size_t id : input.boundary_triangles[i])
      if (id >= n)
        return std::unexpected(MesherError::invalid_input(
            "boundary_triangles[" + fmt::num(i) + "] contains index " + fmt::num(id) +
            " but there are only " + fmt::num(n) + " vertices"));
  if (const auto bad = first_non_finite(input.boundary_vertices)) {
    const Point3& p = input.boundary_vertices[*bad];
    return std::unexpected(MesherError::invalid_input(
        "boundary_vertices[" + fmt::num(*bad) + "] is not a finite point: (" + fmt::num(p[0]) + ", " +
        fmt::num(p[1]) + ", " + fmt::num(p[2]) + ")"));
  }
  // The inside of a surface with open or over-shared edges is not defined:
  // the inside tests would decide it differently along different rays.
  const std::vector<std::size_t> rep = check_representatives(input.boundary_vertices);
  if (const EdgeDefects d = edge_defects(rep, input.boundary_triangles); d.open + d.non_manifold > 0)
    return std::unexpected(MesherError::invalid_input(
        "boundary_triangles do not form a closed surface: " + fmt::num(d.open) + " open and " +
        fmt::num(d.non_manifold) +
        " non-manifold edges (every edge must be shared by exactly two triangles; the first is "
        "between vertices " +
        fmt::num(d.first.first) + " and " + fmt::num(d.first.second) + ")"));

  // A triangle listed again, in either winding, is one triangle of the surface:
  // counted twice it would flip the parity of every ray through it.
  std::vector<Tri> unique_tris(input.boundary_triangles.begin(), input.boundary_triangles.end());
  utils::dedup_unordered_triangles(unique_tris);
  VolumeInputView in = input;
  if (unique_tris.size() < input.boundary_triangles.size()) in.boundary_triangles = unique_tris;

  if (const SelfCrossings c = self_crossings(input.boundary_vertices, rep, input.boundary_triangles); c.pairs > 0)
    return std::unexpected(MesherError::invalid_input(
        "boundary_triangles cross each other: " + fmt::num(c.pairs) +
        " pairs of triangles cross (the first triangle that crosses another is " +
        "boundary_triangles[" + fmt::num(c.first) + "]), so the surface has no consistent inside"));

  // From here on the solid is handled at unit size (see unit_exponent):
  // scaling by a power of two is exact both ways, also for the volumes and
  // the orientation signs, which at the caller's scale could leave the range
  // of doubles for a very small or very large solid.
  const int e = unit_exponent(input.boundary_vertices);
  std::vector<Point3> unit_vertices;
  VolumeInputView unit = in;
  if (e != 0) {
    unit_vertices.assign(input.boundary_vertices.begin(), input.boundary_vertices.end());
    for (Point3& p : unit_vertices)
      for (double& c : p) c = std::ldexp(c, -e);
    unit.boundary_vertices = unit_vertices;
    unit.target_edge_length = std::ldexp(L, -e);
  }
  const double v_unit = enclosed_volume(unit);
  const double v = std::ldexp(v_unit, 3 * e);
  // A closed surface whose sides cancel (a sheet folded onto itself) holds
  // nothing to fill; measured against the cube of the solid's size.
  if (!(v_unit > 1e-12))
    return std::unexpected(MesherError::invalid_input(
        "boundary_triangles enclose no volume (enclosed volume " + fmt::sci(v, 3) + ")"));

  // Refuse requests whose lattice would hold more points than can be built:
  // the lattice has two points per cubic cell of side 2L/sqrt(3).
  const double h = 2.0 * unit.target_edge_length / SQRT3;
  const double estimate = 2.0 * v_unit / (h * h * h);
  const double cap = knobs::float_or(knobs::name::MAX_INTERIOR_PTS, 2e7);
  if (estimate > cap) {
    const double suggested = std::cbrt(2.0 * v / 1e6) * SQRT3 * 0.5;
    return std::unexpected(MesherError::invalid_input(
        "target_edge_length " + fmt::num(L) + " implies ~" + fmt::fixed(estimate / 1e6, 1) +
        "M interior points for this solid (enclosed volume " + fmt::sci(v, 3) +
        ") \u2014 beyond the " + fmt::num(cap / 1e6) +
        "M-point cap; the mesh would be infeasible to build. Use a coarser target (>= ~" +
        fmt::fixed(suggested, 1) + " for ~1M points) or raise KORV_MAX_INTERIOR_PTS to override."));
  }

  VolumeOutput out = mesh_volume_delaunay(unit);
  if (auto refusal = orientation_refusal(out, unit.boundary_vertices))
    return std::unexpected(std::move(*refusal));
  for (Point3& p : out.interior_vertices)
    for (double& c : p) c = std::ldexp(c, e);
  return out;
}

std::optional<error::MesherError> orientation_refusal(const VolumeOutput& out,
                                                      std::span<const Point3> boundary_vertices) {
  const auto bad = out.first_non_positive_tet(boundary_vertices);
  if (!bad) return std::nullopt;
  return error::MesherError::meshing_failed(
      "tet " + fmt::num(bad->first) + " of " + fmt::num(out.tetrahedra.size()) +
      " is not positively oriented (signed volume " + fmt::sci(bad->second) +
      "). Every tet this mesher emits must have positive signed volume: consumers read tet "
      "face normals off a fixed face table that only points outward for positively oriented "
      "tets, so an inverted tet is read inside out and fails silently. This is a mesher bug");
}

}  // namespace tarnwick::volume
