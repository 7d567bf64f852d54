#include "volume/boundary_recovery/segment_recovery.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/fail.hpp"
#include "base/fmt.hpp"
#include "base/hash.hpp"
#include "base/knobs.hpp"
#include "base/nan.hpp"
#include "base/types.hpp"
#include "volume/boundary_recovery/edge_recovery.hpp"
#include "volume/boundary_recovery/lawson.hpp"
#include "volume/boundary_recovery/queries.hpp"
#include "volume/boundary_recovery/segment_diagnostics.hpp"
#include "volume/boundary_recovery/steiner_placement.hpp"
#include "volume/coplanar.hpp"
#include "volume/predicates3d.hpp"

namespace tarnwick::volume::boundary_recovery {

std::atomic<std::size_t> FALLBACK_FSCP{0};
std::atomic<std::size_t> FALLBACK_FSCP_INCL{0};
std::atomic<std::size_t> FINDDIR_BOUNDARY{0};

namespace {

using delaunay3d::Delaunay3D;
using Facets = std::vector<std::array<std::size_t, 3>>;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kFlipBudget = 256;

// Do the segment (a, b) and the triangle (p, q, r) lie in one plane but for
// rounding (each end's distance from the triangle's plane under 1e-10 of
// the lengths involved)? Then the segment crosses the triangle only by that
// rounding. Exact coplanarity is the coplanar-region step's case.
bool nearly_in_plane(const Point& a, const Point& b, const Point& p, const Point& q, const Point& r) {
  auto len = [](const Point& x, const Point& y) {
    return std::sqrt((x[0] - y[0]) * (x[0] - y[0]) + (x[1] - y[1]) * (x[1] - y[1]) + (x[2] - y[2]) * (x[2] - y[2]));
  };
  const double lpq = len(p, q), lpr = len(p, r);
  for (const Point* x : {&a, &b}) {
    const double o = predicates3d::orient_3d(p, q, r, *x);
    if (!(std::fabs(o) <= 1e-10 * lpq * lpr * len(p, *x))) return false;
  }
  return true;
}

double distance(const Point& x, const Point& y) {
  return std::sqrt((x[0] - y[0]) * (x[0] - y[0]) + (x[1] - y[1]) * (x[1] - y[1]) + (x[2] - y[2]) * (x[2] - y[2]));
}

std::string seg_text(std::size_t a, std::size_t b) {
  return "(" + tw::fmt::num(a) + "," + tw::fmt::num(b) + ")";
}

using tw::nan::sat_add;
using tw::nan::sat_mul;

// Elapsed seconds of one stage, added to its accumulator when `on`.
class StageTimer {
 public:
  StageTimer(bool on, double& acc) : on_(on), acc_(acc) {
    if (on_) start_ = Clock::now();
  }
  ~StageTimer() {
    if (on_) acc_ += std::chrono::duration<double>(Clock::now() - start_).count();
  }
  StageTimer(const StageTimer&) = delete;
  StageTimer& operator=(const StageTimer&) = delete;

 private:
  bool on_;
  double& acc_;
  Clock::time_point start_{};
};

// One run of the driver: its knobs, counters and working sets.
struct Run {
  Delaunay3D& dt;
  Facets& facets;

  bool at_midpoints = false;
  // Facets of one plane to single rounding may take the diagonal the tets hold.
  bool rounded_diagonals_allowed = false;
  // Restoration after a Steiner point makes no tet flat to rounding.
  bool no_flat_flips = false;
  // The run ended on the no-progress cap or the depth cap.
  bool stalled = false;

  // knobs
  bool carve_dbg = false, volcheck = false, seg_prof = false, no_copl_region = false;
  std::size_t max_splits = 0, max_unproductive = 0, max_work = 0, heartbeat = 0, max_queue = 0,
              trace_every = 0;
  std::uint32_t max_depth = 0;

  std::size_t n0 = 0, t0 = 1;
  // The missing segments' total length over the mean edge length of the
  // tets (counted for the run at midpoints only).
  double missing_spacings = 0.0;
  SegmentQueue queue;
  ProtectedSets ps;
  tw::HashSet<std::size_t> failed_vertices;
  double vol_ref = 0.0;

  // counters
  std::size_t iter = 0, splits = 0, probes = 0, flip_ok = 0, already = 0, copl_ok = 0, grazed = 0,
              no_cross = 0, midpoint = 0, inplane_found = 0, inplane_ok = 0, inplane_none = 0,
              refpt_found = 0, refpt_ok = 0, rounded_diagonals = 0,
              apex_splits = 0;

  // stage timers, in report order
  double t_flips = 0, t_crossing = 0, t_fallback = 0, t_insert = 0, t_split_faces = 0,
         t_protected = 0, t_lawson = 0, t_children = 0;

  Run(Delaunay3D& d, Facets& f) : dt(d), facets(f) {}

  std::size_t unproductive() const { return sat_add(sat_add(grazed, midpoint), no_cross); }
  std::size_t work() const { return sat_mul(sat_add(probes, splits), t0); }
  const Point& P(std::size_t v) const {
    return dt.verts[tw::checked_index(v, dt.verts.size(), "segment recovery: vertex")];
  }

  void rebuild_protected() {
    StageTimer tm(seg_prof, t_protected);
    ps = protected_sets_from_faces(facets);
  }

  void volume_check(const char* step, std::size_t a, std::size_t b) {
    if (!volcheck) return;
    const double w = live_real_volume(dt);
    if (std::fabs(w - vol_ref) > 1e-9)
      tw::eprint("    [VOLCHECK] \u0394=" + tw::fmt::plus_fixed(w - vol_ref, 6) + " at " + step +
                 " seg" + seg_text(a, b));
    vol_ref = w;
  }

  bool flips(std::size_t a, std::size_t b) {
    std::uint32_t budget = kFlipBudget;
    const bool ok = recover_edge_by_flips_budgeted(dt, a, b, ps.edges, ps.faces, budget);
    note_flip_budget_used(budget);
    return ok;
  }

  // Makes (m, x) an edge for every x by flips, queueing one level deeper the
  // ones that stay missing.
  void children(std::size_t m, std::uint32_t d, const std::vector<std::size_t>& xs) {
    for (std::size_t x : xs) {
      if (edge_exists_in_tets(dt, m, x)) continue;
      if (!flips(m, x)) queue.push_back({std::min(m, x), std::max(m, x), d + 1});
    }
  }
  static std::vector<std::size_t> with_ends(std::size_t a, std::size_t b,
                                            const std::vector<std::size_t>& ws) {
    std::vector<std::size_t> xs{a, b};
    xs.insert(xs.end(), ws.begin(), ws.end());
    return xs;
  }

  // Vertex ids from here on were made by the latest insertion.
  std::size_t first_new_vertex = 0;

  std::optional<std::size_t> insert(const Point& p) {
    StageTimer tm(seg_prof, t_insert);
    first_new_vertex = dt.verts.size();
    return dt.insert_steiner_local(p);
  }

  // Squared distance below which two points count as one: 1e-9 of the
  // points' box diagonal. Kept tight: an apex taken from farther off (1e-8)
  // starts a cascade of thin facets at a corner of a sphere minus a box that
  // the facet pass then cannot recover.
  double coincident2 = 0.0;

  // The apex w of a facet on (a, b) that lies within coincident2 of p, the
  // point about to split the segment, when the split may take w itself: the
  // facet (a, b, w) is then a sliver no wider than a rounding, and a point
  // put beside w would make two vertices one rounding apart (on the thin
  // pieces of a split single-precision facet, the segment and an inner edge
  // next to it are split at the same place, one after the other). Split at
  // w, the sliver goes and the facet across (a, b) is cut at w, which moves
  // the surface by w's distance from the segment. Only for a segment held
  // by exactly two facets, w strictly inside it, and where neither half of
  // the facet across is a facet already.
  std::optional<std::size_t> apex_at(std::size_t a, std::size_t b, const Point& p) const {
    const auto on_ab = ps.edge_faces.find(tw::edge_key(a, b));
    if (on_ab == ps.edge_faces.end() || on_ab->second.size() != 2) return std::nullopt;
    std::array<std::size_t, 2> apex{NONE, NONE};
    for (std::size_t k = 0; k < 2; ++k)
      for (std::size_t x : on_ab->second[k])
        if (x != a && x != b) apex[k] = x;
    if (apex[0] == NONE || apex[1] == NONE || apex[0] == apex[1]) return std::nullopt;
    const Point& pa = P(a);
    const Point& pb = P(b);
    const Point e{pb[0] - pa[0], pb[1] - pa[1], pb[2] - pa[2]};
    const double e2 = e[0] * e[0] + e[1] * e[1] + e[2] * e[2];
    for (std::size_t k = 0; k < 2; ++k) {
      const Point& pw = P(apex[k]);
      const double dx = pw[0] - p[0], dy = pw[1] - p[1], dz = pw[2] - p[2];
      if (!(dx * dx + dy * dy + dz * dz <= coincident2)) continue;
      const double t = ((pw[0] - pa[0]) * e[0] + (pw[1] - pa[1]) * e[1] + (pw[2] - pa[2]) * e[2]) / e2;
      if (!(0.0 < t && t < 1.0)) continue;
      const std::size_t w = apex[k], x = apex[1 - k];
      if (ps.faces.contains(delaunay3d::face_key({a, w, x})) ||
          ps.faces.contains(delaunay3d::face_key({w, b, x})))
        continue;
      return w;
    }
    return std::nullopt;
  }

  // The split point for (a, b) at p: a facet apex at p (see apex_at), else
  // p inserted.
  std::optional<std::size_t> split_point(std::size_t a, std::size_t b, const Point& p) {
    if (const auto w = apex_at(a, b, p)) {
      first_new_vertex = dt.verts.size();
      ++apex_splits;
      return w;
    }
    return insert(p);
  }

  // ---- exits --------------------------------------------------------------

  void summaries() const {
    if (!carve_dbg) return;
    tw::eprint("    [seg DBG] O(#tets) fallback fires: first_seg_crossing=" +
               tw::fmt::num(FALLBACK_FSCP.load()) + " incl_endpoints=" +
               tw::fmt::num(FALLBACK_FSCP_INCL.load()) + " | finddir_boundary_in_steiner=" +
               tw::fmt::num(FINDDIR_BOUNDARY.load()) + " | coplanar_region_ok=" + tw::fmt::num(copl_ok));
    tw::eprint("    [seg DBG] budget: splits=" + tw::fmt::num(splits) + "/" + tw::fmt::num(max_splits) +
               " queue_cap=" + tw::fmt::num(max_queue) + " unproductive=" +
               tw::fmt::num(unproductive()) + "/" + tw::fmt::num(max_unproductive) +
               " depth_cap=" + tw::fmt::num(max_depth) + " work=" + tw::fmt::num(work()) + "/" +
               tw::fmt::num(max_work) + " (probes=" + tw::fmt::num(probes) + " tets=" +
               tw::fmt::num(t0) + ") flip_marches_max=" +
               tw::fmt::num(FLIP_BUDGET_HIGH_WATER.load()) + "/" + tw::fmt::num(kFlipBudget) +
               " copl_region_max=" + tw::fmt::num(coplanar::REGION_HIGH_WATER.load()));
    if (rounded_diagonals != 0)
      tw::eprint("    [seg DBG] diagonals taken at single rounding: " + tw::fmt::num(rounded_diagonals));
    if (apex_splits != 0)
      tw::eprint("    [seg DBG] segments split at a facet apex beside them: " + tw::fmt::num(apex_splits) +
                 " (within " + tw::fmt::sci(std::sqrt(coincident2)) + ")");
    tw::eprint("    [seg DBG] no-cross fallbacks: inplane_edge found=" + tw::fmt::num(inplane_found) +
               " (insert ok=" + tw::fmt::num(inplane_ok) + ") none=" + tw::fmt::num(inplane_none) +
               " | refpt found=" + tw::fmt::num(refpt_found) + " (insert ok=" +
               tw::fmt::num(refpt_ok) + ") | midpoint=" + tw::fmt::num(midpoint) +
               " flip_ok=" + tw::fmt::num(flip_ok) + " already=" + tw::fmt::num(already) +
               " grazed=" + tw::fmt::num(grazed) + " no_cross=" + tw::fmt::num(no_cross));
  }

  void prof() const {
    if (!seg_prof) return;
    auto s = [](double x) { return tw::fmt::fixed(x, 2) + "s"; };
    tw::eprint("    [seg PROF] splits=" + tw::fmt::num(splits) + " flips=" + s(t_flips) +
               " crossing(finddir)=" + s(t_crossing) + " fallback(O#tets)=" + s(t_fallback) +
               " insert=" + s(t_insert) + " split_faces=" + s(t_split_faces) +
               " protected_sets=" + s(t_protected) + " lawson=" + s(t_lawson) +
               " children=" + s(t_children));
  }

  // Prints the exit's own report (under KORV_CARVE_DBG), the summaries and
  // the timings; the caller returns false.
  bool bail(const std::string& report) {
    if (carve_dbg) tw::eprint(report);
    summaries();
    prof();
    return false;
  }

  // ---- the loop -------------------------------------------------------------

  bool vertex_on_edge(std::size_t a, std::size_t b, std::uint32_t d, std::size_t u, std::size_t v);
  // The last resort for a missing segment: a Steiner point on it. These two
  // return false when the call must end (a failed insertion).
  bool steiner_step(std::size_t a, std::size_t b, std::uint32_t d);
  bool finish_insert(std::size_t a, std::size_t b, std::uint32_t d, std::optional<std::size_t> s);
  bool take_planar_diagonal(std::size_t a, std::size_t b, std::uint32_t d, bool single_rounding = false);
  std::size_t queue_segments();
  void read_caps(std::size_t m0);
  bool within_caps();
  bool recover(const SegmentEntry& entry);
  bool all_recovered();
  bool run();
};

// An endpoint of (a, b) lying inside the obstructing edge (u, v): split that
// edge there. True when it split (the entry is requeued and done).
bool Run::vertex_on_edge(std::size_t a, std::size_t b, std::uint32_t d, std::size_t u,
                         std::size_t v) {
  const bool prot = ps.edges.contains(tw::edge_key(u, v));
  if (carve_dbg && prot)
    tw::eprint("    [voe DBG] " + seg_text(a, b) + ": obstruction edge " + seg_text(u, v) +
               " is PROTECTED");
  if (prot) return false;
  const Point& pu = P(u);
  const Point& pv = P(v);
  const Point e{pv[0] - pu[0], pv[1] - pu[1], pv[2] - pu[2]};
  const double e2 = e[0] * e[0] + e[1] * e[1] + e[2] * e[2];
  if (!(e2 > 0.0)) return false;
  for (std::size_t x : {a, b}) {
    const Point& px = P(x);
    const double t =
        ((px[0] - pu[0]) * e[0] + (px[1] - pu[1]) * e[1] + (px[2] - pu[2]) * e[2]) / e2;
    if (!(1e-6 < t && t < 0.999999)) continue;
    const double fx = px[0] - (pu[0] + t * e[0]), fy = px[1] - (pu[1] + t * e[1]),
                 fz = px[2] - (pu[2] + t * e[2]);
    const double dist2 = fx * fx + fy * fy + fz * fz;
    if (dist2 <= 1e-24 * e2) {
      const bool ok = dt.split_edge_at_vertex(u, v, x);
      if (carve_dbg)
        tw::eprint("    [voe DBG] " + seg_text(a, b) + ": endpoint " + tw::fmt::num(x) +
                   " ON edge " + seg_text(u, v) + " t=" + tw::fmt::fixed(t, 4) + " -> split " +
                   (ok ? "OK" : "REJECTED"));
      if (ok) {
        queue.push_back({a, b, d});
        volume_check("vertex-on-edge", a, b);
        return true;
      }
    } else if (carve_dbg && dist2 <= 1e-12 * e2) {
      tw::eprint("    [voe DBG] " + seg_text(a, b) + ": endpoint " + tw::fmt::num(x) +
                 " NEAR edge " + seg_text(u, v) + " dist2=" + tw::fmt::sci(dist2) + " (tol " +
                 tw::fmt::sci(1e-24 * e2) + ")");
    }
  }
  return false;
}

// A segment shared by two facets of one plane is only their choice of
// diagonal for the quadrilateral they make, not an edge of the surface.
// Where the tetrahedra join the other two corners (cocircular corners leave
// them the choice), or the other diagonal is the Delaunay one in the plane
// (which a tetrahedralization of the plane's points tends to hold), the
// facets take the other diagonal: the same piece of the plane, and no
// flips or Steiner points spent on a segment the surface does not need. A
// new diagonal the tetrahedra lack is queued at the same depth; an in-plane
// Delaunay flip is never undone, so this ends.
//
// With `single_rounding`, two facets that are one plane only as well as
// single-precision coordinates hold it count too, but only where the
// tetrahedra already join the other two corners: that diagonal passes a
// rounding away from the segment, so no flip takes it away without a tet
// flat to rounding, and every point put on the segment leaves a piece
// straddling it. Taking it moves the surface by no more than that rounding.
bool Run::take_planar_diagonal(std::size_t a, std::size_t b, std::uint32_t d, bool single_rounding) {
  // The protected sets answer at once for most segments (no two facets,
  // or not in one plane); only a planar pair is looked up in the list.
  const auto on_ab = ps.edge_faces.find(tw::edge_key(a, b));
  if (on_ab == ps.edge_faces.end() || on_ab->second.size() != 2) return false;
  std::array<std::size_t, 2> apex{NONE, NONE};
  for (std::size_t k = 0; k < 2; ++k)
    for (std::size_t x : on_ab->second[k])
      if (x != a && x != b) apex[k] = x;
  if (apex[0] == NONE || apex[1] == NONE) return false;
  if (single_rounding ? !in_one_plane_to_single_rounding(P(a), P(b), P(apex[0]), P(apex[1]))
                      : !in_one_plane(P(a), P(b), P(apex[0]), P(apex[1])))
    return false;
  const auto pair = planar_pair_on_edge(facets, dt.verts, a, b, single_rounding);
  if (!pair || !pair->convex || ps.edges.contains(tw::edge_key(pair->p, pair->q))) return false;
  const bool held = edge_exists_in_tets(dt, pair->p, pair->q);
  if (single_rounding && !held) return false;
  if (!held && !in_planar_circle(P(a), P(b), P(pair->p), P(pair->q))) return false;
  flip_planar_pair(facets, a, b, *pair);
  bool updated;
  {
    StageTimer tm(seg_prof, t_protected);
    updated = flip_protected_sets(ps, facets, a, b, pair->p, pair->q);
  }
  if (!updated) rebuild_protected();
  if (!held) queue.push_back({std::min(pair->p, pair->q), std::max(pair->p, pair->q), d});
  return true;
}

bool Run::finish_insert(std::size_t a, std::size_t b, std::uint32_t d,
                        std::optional<std::size_t> s) {
  if (!s) {
    if (tw::knobs::flag(tw::knobs::name::CARVE_DBG))
      tw::eprint("    [seg DBG] insert failed for segment " + seg_text(a, b) + " after " +
                 tw::fmt::num(splits) + " splits");
    summaries();
    prof();
    return false;
  }
  if (*s == a || *s == b) {
    // Snapped onto an endpoint: nothing changed; try again one level deeper.
    ++midpoint;
    queue.push_back({a, b, d + 1});
    return true;
  }
  const std::size_t m = *s;
  ++splits;
  if (carve_dbg && splits % trace_every == 0) {
    const Point& pa = P(a);
    const Point& pb = P(b);
    const double len = std::sqrt((pb[0] - pa[0]) * (pb[0] - pa[0]) + (pb[1] - pa[1]) * (pb[1] - pa[1]) +
                                 (pb[2] - pa[2]) * (pb[2] - pa[2]));
    tw::eprint("    [seg TRACE] splits=" + tw::fmt::num(splits) + " queue=" +
               tw::fmt::num(queue.size()) + " missing-in-queue=" +
               tw::fmt::num(count_missing_in_queue(dt, queue)) + " seg=" + seg_text(a, b) +
               " len=" + tw::fmt::sci(len, 2) + " depth=" + tw::fmt::num(d));
  }
  volume_check("insert", a, b);
  std::vector<std::size_t> ws;
  {
    StageTimer tm(seg_prof, t_split_faces);
    ws = split_incident_faces_on_edge(facets, a, b, m);
  }
  // A fresh vertex lies on no facet yet, so only the facets on (a, b)
  // change their protected entries; the full rebuild reads every facet.
  bool updated = false;
  if (m >= first_new_vertex) {
    StageTimer tm(seg_prof, t_protected);
    updated = split_protected_sets(ps, a, b, m);
  }
  if (!updated) rebuild_protected();
  {
    StageTimer tm(seg_prof, t_lawson);
    FlipGuard guard{0, {NONE, NONE, NONE}, &ps.edges, &ps.faces};
    guard.refuse_flat = no_flat_flips;
    lawson_restore(dt, m, guard);
  }
  volume_check("lawson", a, b);
  {
    StageTimer tm(seg_prof, t_children);
    children(m, d, with_ends(a, b, ws));
  }
  volume_check("children", a, b);
  return true;
}

bool Run::steiner_step(std::size_t a, std::size_t b, std::uint32_t d) {
  const Point pa = P(a);
  const Point pb = P(b);
  const Point dir{pb[0] - pa[0], pb[1] - pa[1], pb[2] - pa[2]};
  const double l2 = dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2];
  auto d2 = [](const Point& x, const Point& y) {
    const double dx = x[0] - y[0], dy = x[1] - y[1], dz = x[2] - y[2];
    return dx * dx + dy * dy + dz * dz;
  };
  auto clear_of_ends = [&](const Point& p, double frac) {
    const double lim = l2 * frac * frac;
    return d2(p, pa) > lim && d2(p, pb) > lim;
  };

  // 1. The crossing with what finddirection sees first.
  std::optional<Point> cross;
  {
    Obstruction o;
    {
      StageTimer tm(seg_prof, t_crossing);
      o = finddirection(dt, a, b);
      if (std::holds_alternative<Boundary>(o)) {
        FINDDIR_BOUNDARY.fetch_add(1);
        Obstruction o2 = finddirection(dt, b, a);
        if (!std::holds_alternative<Boundary>(o2)) o = o2;
      }
    }
    if (const auto* f = std::get_if<AcrossFace>(&o)) {
      // A face in the segment's plane but for rounding (a planar face read
      // back from a file) is crossed only by that rounding: the crossing
      // point falls anywhere, often next to a vertex, and the halves cross
      // the next such face the same way, shrinking by a little each level.
      // The midpoint halves the segment instead, so its pieces soon get
      // shorter than their distance to the vertices in the way and become
      // edges by flips.
      if (at_midpoints || nearly_in_plane(pa, pb, P(f->face[0]), P(f->face[1]), P(f->face[2])))
        cross = Point{pa[0] + 0.5 * dir[0], pa[1] + 0.5 * dir[1], pa[2] + 0.5 * dir[2]};
      else
        cross = face_segment_crossing_point(pa, pb, P(f->face[0]), P(f->face[1]), P(f->face[2]));
    } else if (const auto* e = std::get_if<AcrossEdge>(&o)) {
      cross = edge_segment_crossing_point(dt.verts, a, b, e->u, e->v);
      if (!cross) cross = edge_segment_crossing_point(dt.verts, b, a, e->u, e->v);
      if (!cross && vertex_on_edge(a, b, d, e->u, e->v)) return true;
    }
  }
  const bool primary_found = cross.has_value();

  // 2. The O(#tets) scans when the rule gave nothing.
  ++probes;
  if (!cross) {
    StageTimer tm(seg_prof, t_fallback);
    FALLBACK_FSCP.fetch_add(1);
    cross = first_segment_crossing_point_impl(dt, a, b, true, 1e-9);
    if (!cross) {
      FALLBACK_FSCP_INCL.fetch_add(1);
      cross = first_segment_crossing_point_impl(dt, a, b, false, 1e-9);
    }
  }

  // 3.-5. A crossing clear of both ends, else one with a 1 % margin, else
  // any crossing not on top of an end.
  if (cross && clear_of_ends(*cross, 0.01)) return finish_insert(a, b, d, split_point(a, b, *cross));
  std::optional<Point> wide;
  {
    StageTimer tm(seg_prof, t_fallback);
    wide = first_segment_crossing_point_impl(dt, a, b, false, 0.01);
  }
  if (wide) return finish_insert(a, b, d, split_point(a, b, *wide));
  if (cross && clear_of_ends(*cross, 1e-6)) return finish_insert(a, b, d, split_point(a, b, *cross));

  // 6. A mesh edge through an endpoint: split it there and try again.
  std::optional<EdgeThroughEndpoint> h;
  {
    StageTimer tm(seg_prof, t_fallback);
    h = edge_through_endpoint(dt, a, b, ps.edges);
  }
  if (h && dt.split_edge_at_vertex(h->u, h->w, h->e)) {
    if (carve_dbg)
      tw::eprint("    [seg DBG] edge-through-endpoint: split " + seg_text(h->u, h->w) + " at " +
                 tw::fmt::num(h->e) + " for " + seg_text(a, b));
    queue.push_back({a, b, d});
    volume_check("edge-through-endpoint", a, b);
    return true;
  }

  // 7. Unproductive: nothing usable crosses the segment.
  bool counted_grazed = false;
  if (!carve_dbg) {
    ++no_cross;
  } else if (primary_found) {
    ++grazed;
    counted_grazed = true;
  } else {
    FALLBACK_FSCP.fetch_add(1);
    if (first_segment_crossing_point_impl(dt, a, b, true, 1e-9)) {
      ++grazed;
      counted_grazed = true;
    } else {
      ++no_cross;
    }
  }
  if (carve_dbg && grazed + no_cross < 9) report_unproductive(dt, a, b, d, counted_grazed, ps.edges);

  std::optional<std::size_t> s;
  std::optional<Point> r;
  {
    StageTimer tm(seg_prof, t_fallback);
    r = nearest_inplane_edge_crossing(dt, a, b, ps.edges);
  }
  const bool show = carve_dbg && (inplane_found + inplane_none + (r ? 1 : 0)) < 9;
  if (r) {
    ++inplane_found;
    s = split_point(a, b, *r);
    if (s) ++inplane_ok;
  }
  if (show)
    tw::eprint("    [seg DBG] no-cross fallback " + seg_text(a, b) + ": inplane_edge=" +
               (r ? "FOUND" : "none") + " insert=" + (s ? "Some(" + tw::fmt::num(*s) + ")" : "None"));
  if (!r) ++inplane_none;

  if (!s) {
    std::optional<Point> ref;
    {
      StageTimer tm(seg_prof, t_fallback);
      ref = reference_point_on_segment(dt.verts, a, b);
    }
    if (ref) {
      ++refpt_found;
      s = split_point(a, b, *ref);
      if (s) ++refpt_ok;
    }
  }
  if (!s) {
    ++midpoint;
    for (double t : {0.5, 0.2, 0.8}) {
      s = split_point(a, b, {pa[0] + t * dir[0], pa[1] + t * dir[1], pa[2] + t * dir[2]});
      if (s) break;
    }
  }
  return finish_insert(a, b, d, s);
}

// Queues the distinct segments of the facets, sorted (each facet vertex
// checked against the vertex count), at depth 0. Leaves n0 as their number;
// returns how many of them are not yet edges of the tetrahedra.
std::size_t Run::queue_segments() {
  const std::size_t nv = dt.verts.size();
  tw::HashSet<std::pair<std::size_t, std::size_t>> seg_set;
  for (const auto& f : facets) {
    for (std::size_t x : f) tw::checked_index(x, nv, "segment recovery: facet vertex");
    seg_set.insert(tw::edge_key(f[0], f[1]));
    seg_set.insert(tw::edge_key(f[1], f[2]));
    seg_set.insert(tw::edge_key(f[2], f[0]));
  }
  n0 = seg_set.size();
  std::vector<std::pair<std::size_t, std::size_t>> segs(seg_set.begin(), seg_set.end());
  std::sort(segs.begin(), segs.end());
  if (tw::knobs::flag(tw::knobs::name::SEG_DBG)) {
    report_census(dt, segs);
    report_input_quality(dt, facets);
  }
  std::size_t m0 = 0;
  double missing_length = 0.0;
  for (const auto& [a, b] : segs) {
    queue.push_back({a, b, 0});
    if (edge_exists_in_tets(dt, a, b)) continue;
    ++m0;
    if (at_midpoints) missing_length += distance(P(a), P(b));
  }
  if (at_midpoints) {
    double edge_length = 0.0;
    std::size_t edges = 0;
    for (std::size_t s = 0; s < dt.tets.size(); ++s) {
      if (!dt.is_live(s)) continue;
      const auto tv = dt.tets[s].v;
      if (tv[0] == NONE || tv[1] == NONE || tv[2] == NONE || tv[3] == NONE) continue;
      for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j) {
          edge_length += distance(P(tv[i]), P(tv[j]));
          ++edges;
        }
    }
    if (edges != 0 && edge_length > 0.0) missing_spacings = missing_length / (edge_length / double(edges));
  }
  return m0;
}

// Reads the knobs and sets the caps from the work's scale (n0 segments, m0
// of them missing, the store's tetrahedra), and the protected sets from the
// facets.
void Run::read_caps(std::size_t m0) {
  carve_dbg = tw::knobs::flag(tw::knobs::name::CARVE_DBG);
  volcheck = tw::knobs::flag(tw::knobs::name::VOLCHECK);
  seg_prof = tw::knobs::flag(tw::knobs::name::SEG_PROF);
  no_copl_region = tw::knobs::flag(tw::knobs::name::NO_COPL_REGION);
  // At least 1024 splits: the surfaces of boolean operations (a sphere with
  // a box corner cut off, unions of slanted cylinders) have needle triangles
  // whose segments need 400-1400 splits however few of them are missing at
  // first (83 of 1740 ask for 488), and a recovery that stops short of them
  // leaves the solid to the clipped mesh, which does not meet face to face.
  //
  // Halving a segment ends once its pieces are about as short as the tets'
  // edges around it, so the run at midpoints needs about one split per such
  // length of missing segment, whatever their number (the tets' mean edge
  // stands for the edges around each): it gets twice that
  // (the long sides of a slanted cylinder cut from a hull, 110 segments
  // missing, 820 mean edges long, are recovered with 1,040-1,400 splits).
  std::size_t by_length = 0;
  if (std::isfinite(missing_spacings) && missing_spacings < 1e6)
    by_length = static_cast<std::size_t>(2.0 * missing_spacings);
  max_splits = tw::knobs::unsigned_or(
      tw::knobs::name::MAX_SPLITS,
      std::clamp<std::size_t>(std::max({sat_mul(4, m0), n0 / 8, by_length}), 1024, 8192));
  max_unproductive =
      tw::knobs::unsigned_or(tw::knobs::name::MAX_UNPRODUCTIVE, std::clamp<std::size_t>(n0 / 256, 32, 96));
  // Halving reaches pieces short enough for flips in more levels than
  // crossing points do: a needle triangle's segments along the seams of a
  // boolean union need up to 24 (2^-24 of a segment still lies well apart
  // from its ends).
  max_depth = tw::knobs::u32_or(tw::knobs::name::MAX_DEPTH, at_midpoints ? 24 : 16);
  // Work is charged as probes and splits times the store's size, so the cap
  // is 64,000 of them or 4 per segment (at least 5e7 visits). A missing segment costs
  // about 33 (a ring attempt is charged 32), and recoveries that succeed on
  // CAD solids take up to 24,000 (a revolved B-spline of 11,670 triangles,
  // 725 splits, 0.1 s) and on unions of slanted cylinders up to 46,000
  // (1,357 splits, 1 s), while one that wanders (a torus of 9,302: 70,000
  // probes, 6 s) ends in another bail anyway. No ceiling on the visits: most
  // probes walk only the tets around the segment, and a ceiling leaves a
  // large store fewer probes than a small one (a CAD cylinder of 41,000
  // needle triangles, 220,000 tets, needs 19,000 probes, 0.4 s). Nor is the
  // count of probes fixed: a surface of many segments has that many more to
  // recover, so it gets 4 per segment where that is more (a thin-walled cup
  // of 29,000 segments, all needles, recovers in 69,500, 1.3 s). Nor below
  // 64 per missing segment: where many are missing, the split cap (4 per
  // missing one) is the budget meant to end the run, and each split costs
  // about 33 probes, so 4 per segment ended the run first (an adaptive
  // ellipsoid of needles folded against their neighbours, 12,682 triangles,
  // 1,655 of 19,023 segments missing, needs 2,274 splits and 77,000 probes
  // and splits with 76,000 allowed: 1.4 splits per missing segment).
  //
  // The run at midpoints sizes its split cap from the length it has to
  // halve, and there each split costs more probes (every half and every
  // new inner edge tries the ring before it is split in turn): the long
  // sides of a slanted cylinder cut from a hull and turned need 1,500
  // splits at 42 probes each, and 64,000 probes ended the run a few probes
  // before its depth cap would have sent it round again without flat tets,
  // which recovers the surface. So the run at midpoints gets 64 probes per
  // split it may make, and its split cap stays the budget that ends it.
  std::size_t probes_cap = std::max({std::size_t{64000}, sat_mul(4, n0), sat_mul(64, m0)});
  if (at_midpoints) probes_cap = std::max(probes_cap, sat_mul(64, max_splits));
  max_work = tw::knobs::unsigned_or(
      tw::knobs::name::MAX_WORK,
      std::max<std::size_t>(sat_mul(probes_cap, std::max<std::size_t>(dt.tets.size(), 1)), 50000000ull));
  heartbeat = tw::knobs::unsigned_or(tw::knobs::name::HEARTBEAT, 5000);
  if (heartbeat == 0) heartbeat = 5000;
  // The queue starts with all N0 segments, so the cap counts the growth past
  // them: a cap of N0 itself ends a recovery whose first splits queue their
  // halves before the first segments have been popped (a revolved B-spline's
  // after 2 splits). The run at midpoints halves long segments level by
  // level, and the halves of one level wait in the queue while it is worked,
  // so its growth follows the splits it may make: a hull cut by a slanted
  // cylinder at 1/50 of its size (357 segments) held 870 entries after 627
  // of its 3,307 allowed splits and recovers in 1,484.
  std::size_t growth = std::max<std::size_t>(512, n0);
  if (at_midpoints) growth = std::max(growth, max_splits);
  max_queue = tw::knobs::unsigned_or(tw::knobs::name::MAX_QUEUE, sat_add(n0, growth));
  trace_every = tw::knobs::unsigned_or(tw::knobs::name::TRACE_EVERY, 500);
  if (trace_every == 0) trace_every = 500;
  t0 = std::max<std::size_t>(dt.tets.size(), 1);
  if (volcheck) vol_ref = live_real_volume(dt);

  ps = protected_sets_from_faces(facets);

  Point lo = dt.verts.empty() ? Point{0.0, 0.0, 0.0} : dt.verts[0], hi = lo;
  for (const Point& q : dt.verts)
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], q[k]);
      hi[k] = std::max(hi[k], q[k]);
    }
  const double diag2 = (hi[0] - lo[0]) * (hi[0] - lo[0]) + (hi[1] - lo[1]) * (hi[1] - lo[1]) +
                       (hi[2] - lo[2]) * (hi[2] - lo[2]);
  coincident2 = 1e-18 * diag2;
}

// Whether the recovery may go on: false (after bail's reports) once it has
// been unproductive, has worked or has queued more than its caps allow.
bool Run::within_caps() {
  if (unproductive() > max_unproductive) {
    stalled = true;
    return bail("    [seg DBG] no-progress bail: " + tw::fmt::num(unproductive()) +
                " unproductive > cap " + tw::fmt::num(max_unproductive) +
                " (splits=" + tw::fmt::num(splits) + ")");
  }
  if (work() > max_work)
    return bail("    [seg DBG] work bail: " + tw::fmt::num(work()) + " tet-visits > cap " +
                tw::fmt::num(max_work) + " (splits=" + tw::fmt::num(splits) +
                " probes=" + tw::fmt::num(probes) + " tets=" + tw::fmt::num(t0) + ")");
  if (queue.size() > max_queue)
    return bail("    [seg DBG] divergence bail: queue " + tw::fmt::num(queue.size()) +
                " > cap " + tw::fmt::num(max_queue) + " (initial segments " + tw::fmt::num(n0) +
                ", splits=" + tw::fmt::num(splits) + ")");
  return true;
}

// Works on one queued segment: done when it is an edge already or the
// facets of its plane can take their other diagonal, else by budgeted
// flips, the coplanar ring, the other diagonal of facets of one plane to
// single rounding, a vertex found on it, the coplanar region and at last
// a Steiner point, each step's children or requeued halves going to
// the queue. False when the recovery gives up (a cap, the
// depth cap or a Steiner step that failed), after bail's reports.
bool Run::recover(const SegmentEntry& entry) {
  const std::size_t a = entry.a, b = entry.b;
  const std::uint32_t d = entry.depth;
  ++iter;
  if (carve_dbg && iter % heartbeat == 0)
    tw::eprint("    [seg BEAT] iter=" + tw::fmt::num(iter) + " queue=" + tw::fmt::num(queue.size()) +
               " splits=" + tw::fmt::num(splits) + " probes=" + tw::fmt::num(probes) +
               " flip_ok=" + tw::fmt::num(flip_ok) + " already=" + tw::fmt::num(already) +
               " copl_ok=" + tw::fmt::num(copl_ok) + " seg=" + seg_text(a, b));

  // Caps, before any work for the entry.
  if (!within_caps()) return false;

  if (edge_exists_in_tets(dt, a, b)) {
    ++already;
    return true;
  }
  if (take_planar_diagonal(a, b, d)) return true;
  if (d >= max_depth) {
    stalled = true;
    return bail("    [seg DBG] segment " + seg_text(a, b) + " exceeded depth " +
                tw::fmt::num(max_depth) + " \u2014 bail");
  }

  // Step 1: budgeted flips.
  bool ok;
  {
    StageTimer tm(seg_prof, t_flips);
    ok = flips(a, b);
  }
  volume_check("flip-recover", a, b);
  if (ok) {
    ++flip_ok;
    return true;
  }

  // Step 2: the coplanar ring.
  probes = sat_add(probes, 32);
  {
    StageTimer tm(seg_prof, t_flips);
    ok = recover_segment_coplanar_ring(dt, a, b, ps.edges, ps.faces);
  }
  volume_check("coplanar", a, b);
  if (ok) {
    ++flip_ok;
    return true;
  }

  // Step 3: facets of one plane to single-precision rounding whose other
  // diagonal the tets hold.
  if (rounded_diagonals_allowed && take_planar_diagonal(a, b, d, true)) {
    ++rounded_diagonals;
    return true;
  }

  // Step 4: a vertex already lying on the segment.
  {
    Obstruction o = finddirection(dt, a, b);
    if (std::holds_alternative<Boundary>(o)) o = finddirection(dt, b, a);
    if (const auto* on = std::get_if<AcrossVert>(&o)) {
      const std::size_t v = on->v;
      const auto ws = split_incident_faces_on_edge(facets, a, b, v);
      rebuild_protected();
      children(v, d, with_ends(a, b, ws));
      volume_check("acrossvert", a, b);
      return true;
    }
  }

  // Step 5: the coplanar region.
  if (!no_copl_region) {
    const auto r = coplanar::recover_segment_coplanar_region(dt, a, b, ps.edge_faces, ps.edges,
                                                             failed_vertices);
    if (r.is_recovered()) {
      ++copl_ok;
      volume_check("coplanar-region", a, b);
      return true;
    }
    if (const auto* sp = r.split()) {
      const auto ws = split_incident_faces_on_edge(facets, sp->u, sp->w, sp->v);
      rebuild_protected();
      children(sp->v, d, with_ends(sp->u, sp->w, ws));
      if (tw::edge_key(sp->u, sp->w) != std::pair{a, b}) queue.push_back({a, b, d});
      volume_check("coplanar-split", a, b);
      return true;
    }
  }

  // Step 6: the split cap.
  if (splits >= max_splits) {
    const Point& pa = P(a);
    const Point& pb = P(b);
    const double len = std::sqrt((pb[0] - pa[0]) * (pb[0] - pa[0]) +
                                 (pb[1] - pa[1]) * (pb[1] - pa[1]) +
                                 (pb[2] - pa[2]) * (pb[2] - pa[2]));
    return bail("    [seg DBG] max_splits=" + tw::fmt::num(max_splits) + " hit; seg " +
                seg_text(a, b) + " len=" + tw::fmt::fixed(len, 5) + " queue~" +
                tw::fmt::num(queue.size()) + " flip_ok=" + tw::fmt::num(flip_ok) +
                " already=" + tw::fmt::num(already) + " midpoint=" + tw::fmt::num(midpoint) +
                " grazed=" + tw::fmt::num(grazed) + " no_cross=" + tw::fmt::num(no_cross) +
                " splits=" + tw::fmt::num(splits));
  }

  // Step 7: a Steiner point on the segment.
  return steiner_step(a, b, d);
}

// Whether every segment of the refined facets is an edge of the
// tetrahedra; the summaries and profile are reported first.
bool Run::all_recovered() {
  tw::HashSet<std::pair<std::size_t, std::size_t>> final_edges;
  for (const auto& f : facets) {
    final_edges.insert(tw::edge_key(f[0], f[1]));
    final_edges.insert(tw::edge_key(f[1], f[2]));
    final_edges.insert(tw::edge_key(f[2], f[0]));
  }
  std::size_t missing = 0;
  for (const auto& [u, v] : final_edges)
    if (!edge_exists_in_tets(dt, u, v)) ++missing;
  summaries();
  prof();
  if (missing != 0 && tw::knobs::flag(tw::knobs::name::CARVE_DBG))
    tw::eprint("    [seg DBG] after " + tw::fmt::num(splits) + " splits: " + tw::fmt::num(missing) +
               " refined segments still missing (max_splits=" + tw::fmt::num(max_splits) + ")");
  return missing == 0;
}

// Recovers the facets' segments as edges of the tetrahedra, splitting them
// (and the facets with them) where flips do not: the queue is worked until
// it runs empty or a cap ends the recovery.
bool Run::run() {
  read_caps(queue_segments());
  while (!queue.empty()) {
    const SegmentEntry entry = queue.front();
    queue.pop_front();
    if (!recover(entry)) return false;
  }
  return all_recovered();
}

}  // namespace

bool recover_segments_with_steiner(Delaunay3D& dt, Facets& facets, bool at_midpoints, bool rounded_diagonals) {
  const Delaunay3D start_dt = dt;
  const Facets start_facets = facets;
  {
    Run run(dt, facets);
    run.at_midpoints = at_midpoints;
    run.rounded_diagonals_allowed = rounded_diagonals;
    if (run.run()) return true;
    if (!run.stalled) return false;
  }
  // Steiner points where a fan of segments crosses one face lie in its plane
  // only to rounding; the restoring flips among them are decided by that
  // rounding and stack tets flat to rounding in the plane, and a segment
  // that crosses the plane there meets them at its own end, which neither
  // flips nor further points on it clear: its pieces are halved towards
  // that end until the no-progress or the depth cap ends the run. From the
  // same start, restoration then makes no flat tets (leaving those faces
  // non-Delaunay).
  if (tw::knobs::flag(tw::knobs::name::CARVE_DBG))
    tw::eprint("    [seg DBG] again from the start, restoring without flat tets");
  dt = start_dt;
  facets = start_facets;
  Run run(dt, facets);
  run.at_midpoints = at_midpoints;
  run.rounded_diagonals_allowed = rounded_diagonals;
  run.no_flat_flips = true;
  return run.run();
}

}  // namespace tarnwick::volume::boundary_recovery
