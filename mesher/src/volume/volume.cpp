#include "volume/volume.hpp"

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
#include "base/knobs.hpp"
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
  // The automatic trigger: the conforming carve is tried when the volume of
  // `tets` misses the enclosed volume by more than KORV_CONFORMING_TRIGGER
  // (relative). Returns the carve's output when it was tried and succeeded.
  std::optional<VolumeOutput> trigger(bool legacy, std::span<const Point3> pts,
                                      std::span<const Tet> tets);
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
  // face recovery changed it: the carve the trigger may start builds that
  // very store, so it takes this one instead.
  std::optional<delaunay3d::Delaunay3D> built_;
  bool refined_tried_ = false;
};

// Largest store kept for the carve (bytes of its slots): beyond it the carve
// builds its own, which costs time but no second copy in memory.
constexpr std::size_t KEEP_STORE_BYTES = std::size_t{256} << 20;

std::optional<VolumeOutput> DelaunayRoad::trigger(bool legacy, std::span<const Point3> pts,
                                                  std::span<const Tet> tets) {
  if (knobs::flag("KORV_NO_CONFORMING")) return std::nullopt;
  // With KORV_CONFORMING on the carve has already had its chance first.
  if (knobs::flag("KORV_CONFORMING")) return std::nullopt;
  const double sum = sum_abs_volume(pts, tets);
  const double v = enclosed();
  const double thr = knobs::float_or("KORV_CONFORMING_TRIGGER", 1e-8);
  std::optional<delaunay3d::Delaunay3D> built = std::move(built_);
  built_.reset();
  if (!(v > 0.0 && std::abs(sum - v) > thr * v)) return std::nullopt;
  const std::string_view road = legacy ? "legacy" : "boundary-only";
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
  if (built) return mesh_volume_refined(in_, std::move(*built), n_b_);
  return mesh_volume_refined(
      in_, delaunay3d::Delaunay3D(std::span<const Point3>(points_).first(n_b_ + n_bcc_)), n_b_);
}

VolumeOutput DelaunayRoad::boundary_only_branch() {
  VolumeOutput out = mesh_boundary_only(in_);
  if (out.tetrahedra.empty()) return out;
  std::vector<Point3> pts(in_.boundary_vertices.begin(), in_.boundary_vertices.end());
  pts.insert(pts.end(), out.interior_vertices.begin(), out.interior_vertices.end());
  if (auto carved = trigger(false, pts, out.tetrahedra)) return std::move(*carved);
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
  if (knobs::flag("KORV_CONFORMING") && !knobs::flag("KORV_NO_CONFORMING")) {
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
    if (!knobs::flag("KORV_NO_CONFORMING") && !knobs::flag("KORV_CONFORMING") &&
        dt.tets.size() <= KEEP_STORE_BYTES / sizeof(delaunay3d::Tet))
      built_ = dt;
    dt.build_vert_tets();
    delaunay_secs = seconds_since(c);
    if (knobs::flag("KORV_TIME_DBG"))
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
  const aabb_bvh::TriangleBvh bvh(tri_geom);
  eprint("    [vol] extracted " + fmt::num(raw.size()) + " raw tets, building BVH over " +
         fmt::num(in_.boundary_triangles.size()) + " boundary tris");

  // Stage 7: centroid inside filter; the clip filter asks the same of every
  // raw tetrahedron that meets no boundary triangle, and reads the answers.
  std::vector<Tet> kept;
  std::vector<std::uint8_t> raw_inside;
  {
    const auto c = Clock::now();
    raw_inside = centroid_inside_flags(raw, points_, bvh);
    kept.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i)
      if (raw_inside[i] != 0) kept.push_back(raw[i]);
    eprint("    [vol] centroid filter: " + fmt::num(raw.size()) + " -> " + fmt::num(kept.size()) +
           " tets in " + fmt::fixed(seconds_since(c), 1) + "s");
  }

  // Stage 8: the clip audit only prints.
  if (knobs::flag("KORV_CLIP_AUDIT"))
    clip_audit(raw, kept, points_, tri_geom, bvh, in_.boundary_vertices, in_.boundary_triangles);

  // Stage 9: zero-volume audits (the switch is read once per call).
  const bool zv = knobs::flag("KORV_ZEROVOL_AUDIT");
  zero_volume_audit(zv, points_, raw, "post-extract (raw)");
  zero_volume_audit(zv, points_, kept, "post-filter");

  // Stage 10: hollow recovery.
  {
    const auto c = Clock::now();
    if (const std::optional<std::size_t> added =
            recover_hollow_tets(raw, kept, n_b_, points_, bvh)) {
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
  if (auto carved = trigger(true, points_, kept)) return std::move(*carved);

  // Stage 15: the clip filter rebuilds the list from every raw tetrahedron:
  // inside ones kept, crossing ones replaced by their clipped inside pieces,
  // whose new points the improver must not move.
  std::vector<bool> clip_mask;
  const std::vector<bool>* mask = nullptr;
  if (!knobs::flag("KORV_NO_CLIP_FILTER")) {
    const std::size_t before_clip = points_.size();
    clip_mask = clip_filter(raw, points_, kept, tri_geom, bvh, in_.boundary_vertices,
                            in_.boundary_triangles, raw_inside);
    mask = &clip_mask;
    // Each clipped tetrahedron is cut on its own, so its cut faces need not
    // match its neighbours': the refined carve fills the solid conformingly
    // instead, and the clipped mesh stays only when that carve gives up.
    if (points_.size() != before_clip && !knobs::flag("KORV_NO_CONFORMING"))
      if (auto carved = refined()) return std::move(*carved);
  }

  // Stage 16: improvement and the degenerate drop.
  const auto improve_clock = Clock::now();
  zero_volume_audit(zv, points_, kept, "pre-improve");
  mesh_improve::improve_mesh(L, points_, kept, n_b_, 10, mask);
  zero_volume_audit(zv, points_, kept, "post-improve");
  drop_degenerate_tets(kept, points_, "delaunay");
  const double improve_secs = seconds_since(improve_clock);

  // Stage 17: timing.
  eprint("  [vol] Timing: BCC=" + fmt::fixed(bcc_secs, 1) + "s Delaunay=" +
         fmt::fixed(delaunay_secs, 1) + "s Recovery=" + fmt::fixed(recovery_secs, 1) +
         "s Filter=" + fmt::fixed(filter_secs, 1) + "s Overlap=" + fmt::fixed(overlap_secs, 1) +
         "s Improve=" + fmt::fixed(improve_secs, 1) + "s Total=" + fmt::fixed(seconds_since(t0), 1) +
         "s (" + fmt::num(kept.size()) + " tets)");

  // Stage 18: exactness count.
  {
    const auto c = Clock::now();
    stats.tets_cut_by_boundary = count_tets_cut_by_boundary(kept, points_, tri_geom);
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

  // Refuse requests whose lattice would hold more points than can be built:
  // the lattice has two points per cubic cell of side 2L/sqrt(3).
  const double h = 2.0 * L / SQRT3;
  const double v = enclosed_volume(input);
  const double estimate = 2.0 * v / (h * h * h);
  const double cap = knobs::float_or("KORV_MAX_INTERIOR_PTS", 2e7);
  if (estimate > cap) {
    const double suggested = std::cbrt(2.0 * v / 1e6) * SQRT3 * 0.5;
    return std::unexpected(MesherError::invalid_input(
        "target_edge_length " + fmt::num(L) + " implies ~" + fmt::fixed(estimate / 1e6, 1) +
        "M interior points for this solid (enclosed volume " + fmt::sci(v, 3) +
        ") \u2014 beyond the " + fmt::num(cap / 1e6) +
        "M-point cap; the mesh would be infeasible to build. Use a coarser target (>= ~" +
        fmt::fixed(suggested, 1) + " for ~1M points) or raise KORV_MAX_INTERIOR_PTS to override."));
  }

  VolumeOutput out = mesh_volume_delaunay(input);
  if (auto refusal = orientation_refusal(out, input.boundary_vertices))
    return std::unexpected(std::move(*refusal));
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
