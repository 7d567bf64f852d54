/*
 * Prints diagnostics of segment recovery to standard error and holds the small geometric helpers
 * behind them, taking the mesh only by const reference. report_census sorts each missing segment
 * by what obstructs it, walking from either end. report_input_quality condenses facet edge lengths
 * and smallest angles through quantile_summary. report_unproductive examines one stuck segment:
 * the vertices nearest its line, the mesh edges passing closest to it, an optional point-in-tet
 * walk along it, and the faces blocking it from each end.
 */
#include "volume/boundary_recovery/segment_diagnostics.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <variant>

#include "base/fail.hpp"
#include "base/fmt.hpp"
#include "base/hash.hpp"
#include "base/knobs.hpp"
#include "base/nan.hpp"
#include "base/types.hpp"
#include "base/vec3.hpp"
#include "volume/boundary_recovery/edge_recovery.hpp"
#include "volume/boundary_recovery/queries.hpp"
#include "volume/predicates3d.hpp"

namespace tarnwick::volume::boundary_recovery {

using delaunay3d::NONE;
using predicates3d::orient_3d;

namespace {

using vec3::sub;
using vec3::dot;
using vec3::dist2;
// The point x + t·d, so t = 0.5 with d = b − a gives the midpoint of a and b.
inline Point along(const Point& x, double t, const Point& d) {
  return {x[0] + t * d[0], x[1] + t * d[1], x[2] + t * d[2]};
}
// A bounds-checked vertex lookup, so an index past the vertex store fails inside checked_index
// instead of reading out of range.
inline const Point& vert(const Delaunay3D& dt, std::size_t i) {
  return dt.verts[tw::checked_index(i, dt.verts.size(), "segment report: vertex")];
}
// True only for a live slot whose four vertices are all real, so tets holding the NONE vertex are
// skipped.
inline bool live_real(const Delaunay3D& dt, std::size_t s) {
  if (!dt.is_live(s)) return false;
  for (std::size_t x : dt.tets[s].v)
    if (x == NONE) return false;
  return true;
}
inline double tet_orient(const Delaunay3D& dt, const std::array<std::size_t, 4>& v) {
  return orient_3d(vert(dt, v[0]), vert(dt, v[1]), vert(dt, v[2]), vert(dt, v[3]));
}
std::string pair_text(std::size_t a, std::size_t b) {
  return "(" + tw::fmt::num(a) + "," + tw::fmt::num(b) + ")";
}

// Stable ascending order of records by their first field; a NaN there cannot
// be ordered and ends the call.
template <class Rec>
void sort_by_dist(std::vector<Rec>& recs, const char* what) {
  // NaN must be rejected first because it breaks the strict weak ordering that std::stable_sort
  // needs from <.
  for (const Rec& r : recs) TW_CHECK(!std::isnan(std::get<0>(r)), what);
  std::stable_sort(recs.begin(), recs.end(),
                   [](const Rec& x, const Rec& y) { return std::get<0>(x) < std::get<0>(y); });
}

// The smallest angle of triangle (p, q, r) in degrees.
double min_angle_deg(const Point& p, const Point& q, const Point& r) {
  const double pq2 = dist2(p, q), pr2 = dist2(p, r), qr2 = dist2(q, r);
  const double pq = std::sqrt(pq2), pr = std::sqrt(pr2), qr = std::sqrt(qr2);
  auto angle = [](double s1_2, double s2_2, double opp_2, double s1, double s2) {
    // A side of zero length makes the angle 0, so a collapsed triangle reports a smallest angle of
    // zero instead of dividing by zero.
    if (s1_2 == 0.0 || s2_2 == 0.0) return 0.0;
    const double c = (s1_2 + s2_2 - opp_2) / (2.0 * s1 * s2);
    // Rounding can push the cosine just past ±1, for example 1.0000000000000002, where acos would
    // return NaN; clamping maps it to 1 and so 0 degrees, while a NaN already present passes
    // through.
    const double cc = std::isnan(c) ? c : std::clamp(c, -1.0, 1.0);
    // 57.2957… is 180/π, converting radians to degrees.
    return std::acos(cc) * 57.29577951308232;
  };
  const double at_p = angle(pr2, pq2, qr2, pr, pq);
  const double at_q = angle(pq2, qr2, pr2, pq, qr);
  const double at_r = angle(pr2, qr2, pq2, pr, qr);
  return tw::nan::min_pass(tw::nan::min_pass(at_p, at_q), at_r);
}

}  // namespace

// Takes the values by value, so sorting leaves the caller's vector untouched.
std::string quantile_summary(std::vector<double> values) {
  if (values.empty()) return "n/a";
  for (double x : values) TW_CHECK(!std::isnan(x), "quantile_summary: NaN value");
  std::stable_sort(values.begin(), values.end());
  const std::size_t n = values.size();
  // These are nearest-lower ranks with no interpolation: n = 201 gives i1 = 2 and i50 = 100, while
  // n = 100 gives i1 = 0 and i50 = 49. n − 1 cannot wrap because an empty input returned earlier.
  const auto i1 = static_cast<std::size_t>(std::trunc(0.01 * static_cast<double>(n - 1)));
  const auto i50 = static_cast<std::size_t>(std::trunc(0.5 * static_cast<double>(n - 1)));
  return "min=" + tw::fmt::sci(values[0], 3) + " p1=" + tw::fmt::sci(values[i1], 3) +
         " p50=" + tw::fmt::sci(values[i50], 3) + " max=" + tw::fmt::sci(values[n - 1], 3);
}

std::size_t count_missing_in_queue(const Delaunay3D& dt, const SegmentQueue& queue) {
  std::size_t n = 0;
  for (const SegmentEntry& e : queue)
    if (!edge_exists_in_tets(dt, e.a, e.b)) ++n;
  return n;
}

std::string point_text(const Point& p) {
  return "[" + tw::fmt::num(p[0]) + ", " + tw::fmt::num(p[1]) + ", " + tw::fmt::num(p[2]) + "]";
}

void report_census(const Delaunay3D& dt,
                   const std::vector<std::pair<std::size_t, std::size_t>>& segments) {
  std::size_t missing = 0, vertex_on = 0, face_cross = 0, edge_cross = 0, none = 0;
  for (const auto& [a, b] : segments) {
    // Segments that are already tet edges are not part of the census.
    if (edge_exists_in_tets(dt, a, b)) continue;
    ++missing;
    Obstruction o = finddirection(dt, a, b);
    // A walk from a that only reaches the boundary is retried from b; when both walks reach it,
    // the segment counts under none.
    if (std::holds_alternative<Boundary>(o)) o = finddirection(dt, b, a);
    if (std::holds_alternative<AcrossVert>(o)) ++vertex_on;
    else if (std::holds_alternative<AcrossFace>(o)) ++face_cross;
    else if (std::holds_alternative<AcrossEdge>(o)) ++edge_cross;
    else if (std::holds_alternative<Boundary>(o)) ++none;
  }
  tw::eprint("    [seg DBG] segments=" + tw::fmt::num(segments.size()) +
             " missing=" + tw::fmt::num(missing) + " | vertex_on=" + tw::fmt::num(vertex_on) +
             " face_cross=" + tw::fmt::num(face_cross) + " edge_cross=" + tw::fmt::num(edge_cross) +
             " none=" + tw::fmt::num(none));
}

void report_input_quality(const Delaunay3D& dt,
                          const std::vector<std::array<std::size_t, 3>>& facets) {
  // A segment shared by two facets is measured once for each facet, so both vectors may hold
  // duplicate lengths.
  std::vector<double> all_seg, missing, angles;
  all_seg.reserve(facets.size() * 3);
  angles.reserve(facets.size());
  for (const auto& f : facets) {
    const Point& p = vert(dt, f[0]);
    const Point& q = vert(dt, f[1]);
    const Point& r = vert(dt, f[2]);
    // edges[k] and ends[k] describe the same side of the facet, so a side's length goes with its
    // own membership test.
    const std::pair<std::size_t, std::size_t> edges[3] = {{f[0], f[1]}, {f[1], f[2]}, {f[2], f[0]}};
    const Point* ends[3][2] = {{&p, &q}, {&q, &r}, {&r, &p}};
    for (int k = 0; k < 3; ++k) {
      const double len = std::sqrt(dist2(*ends[k][0], *ends[k][1]));
      all_seg.push_back(len);
      if (!edge_exists_in_tets(dt, edges[k].first, edges[k].second)) missing.push_back(len);
    }
    angles.push_back(min_angle_deg(p, q, r));
  }
  std::size_t under1 = 0, under5 = 0;
  for (double x : angles) {
    // An angle below 1 degree is counted in both tallies.
    if (x < 1.0) ++under1;
    if (x < 5.0) ++under5;
  }
  tw::eprint("    [seg DBG] input quality: all-seg " + quantile_summary(std::move(all_seg)));
  tw::eprint("    [seg DBG] input quality: missing  " + quantile_summary(std::move(missing)));
  tw::eprint("    [seg DBG] input quality: tri min-angle(deg) " + quantile_summary(angles) +
             " | tris=" + tw::fmt::num(facets.size()) + " under-1deg=" + tw::fmt::num(under1) +
             " under-5deg=" + tw::fmt::num(under5));
}

void report_unproductive(const Delaunay3D& dt, std::size_t a, std::size_t b, std::uint32_t depth,
                         bool grazed, const EdgeSet& protected_edges) {
  const Point& pa = vert(dt, a);
  const Point& pb = vert(dt, b);
  const Point d = sub(pb, pa);
  const double A = dot(d, d);
  const double len = std::sqrt(A);
  const Obstruction ab = finddirection(dt, a, b);
  const Obstruction ba = finddirection(dt, b, a);
  tw::eprint("    [seg DBG] UNPRODUCTIVE " + pair_text(a, b) + " len=" + tw::fmt::fixed(len, 4) +
             " grazed=" + tw::fmt::num(grazed) + " depth=" + tw::fmt::num(depth) +
             " obs(a->b)=" + to_string(ab) + " obs(b->a)=" + to_string(ba) +
             " pa=" + point_text(pa) + " pb=" + point_text(pb));

  // The vertices nearest to the segment's line, within its 1%..99% window.
  std::vector<std::tuple<double, std::size_t, double>> near;
  for (std::size_t i = 0; i < dt.verts.size(); ++i) {
    if (i == a || i == b) continue;
    // t is the projection of vertex i onto the segment's line, as a fraction of its length; on a
    // segment from (0,0,0) to (10,0,0), a vertex at x = 5 gives t = 0.5.
    const double t = dot(sub(dt.verts[i], pa), d) / A;
    // The window drops vertices that project near either end, and because the test is negated it
    // also drops a NaN t.
    if (!(0.01 <= t && t <= 0.99)) continue;
    near.emplace_back(dist2(dt.verts[i], along(pa, t, d)), i, t);
  }
  // Sorting ascending by squared distance puts the three closest vertices first for printing.
  sort_by_dist(near, "segment report: NaN vertex distance");
  for (std::size_t k = 0; k < near.size() && k < 3; ++k) {
    const auto& [dd, i, t] = near[k];
    // rel is the distance as a fraction of the segment's length, so it can be compared across
    // segments of any size.
    const double dist = std::sqrt(dd);
    tw::eprint("    [seg DBG]   near-vert " + tw::fmt::num(i) + " dist=" + tw::fmt::sci(dist, 3) +
               " t=" + tw::fmt::fixed(t, 3) + " (rel " + tw::fmt::sci(dist / len, 3) + ")");
  }

  // The mesh edges passing closest to the segment.
  std::vector<std::tuple<double, double, double, std::size_t, std::size_t, bool>> xedges;
  for_each_edge_avoiding(dt, a, b, [&](std::size_t u, std::size_t w) {
    const Point& pu = vert(dt, u);
    // Only pairs whose closest points fall within both the segment (t) and the edge (s) are kept;
    // ap->e is the edge direction used to rebuild the edge's closest point.
    const auto ap = line_approach(pa, d, A, pu, vert(dt, w));
    if (!ap) return false;
    const double t = ap->t, sp = ap->s;
    if (!(0.0 <= t && t <= 1.0 && 0.0 <= sp && sp <= 1.0)) return false;
    xedges.emplace_back(dist2(along(pa, t, d), along(pu, sp, ap->e)), t, sp, u, w,
                        protected_edges.contains(edge_key(u, w)));
    return false;
  });
  sort_by_dist(xedges, "segment report: NaN edge distance");
  // Each printed squared distance is shown against 1e-24 of the squared length, the same relative
  // factor the driver uses to treat an endpoint as lying on an edge.
  const double thresh = 1e-24 * A;
  for (std::size_t k = 0; k < xedges.size() && k < 3; ++k) {
    const auto& [dd, t, sp, u, w, prot] = xedges[k];
    tw::eprint("    [seg DBG]   xedge " + pair_text(u, w) + " dist2=" + tw::fmt::sci(dd, 3) +
               " (thresh " + tw::fmt::sci(thresh, 3) + ") t=" + tw::fmt::fixed(t, 3) +
               " s=" + tw::fmt::fixed(sp, 3) + " protected=" + tw::fmt::num(prot));
  }

  // Which tet holds each of fifteen points along the segment.
  if (tw::knobs::flag(tw::knobs::name::SEG_WALK)) {
    std::string samples;
    for (int k = 1; k <= 15; ++k) {
      // t runs from 1/16 to 15/16, so the samples never fall on either endpoint.
      const double t = k * 0.0625;
      const Point q = along(pa, t, d);
      std::string piece = "NONE";
      // Every tet is scanned for every sample, and the first tet that contains the point is
      // reported.
      for (std::size_t s = 0; s < dt.tets.size(); ++s) {
        if (!live_real(dt, s)) continue;
        const auto tv = dt.tets[s].v;
        const double vol = tet_orient(dt, tv);
        // Flat and inverted tets are skipped, and so is a NaN volume, because the negated test
        // rejects it.
        if (!(vol > 0.0)) continue;
        int zeros = 0;
        bool outside = false;
        // Replacing vertex i by q leaves the orientation nonnegative for all four faces only when
        // q lies inside or on the tet; zeros counts the faces q lies on, so 1 means on a face, 2
        // on an edge and 3 at a vertex.
        for (int i = 0; i < 4; ++i) {
          // The corners are rebuilt on each pass because the previous pass overwrote one of them
          // with q.
          std::array<Point, 4> c = {vert(dt, tv[0]), vert(dt, tv[1]), vert(dt, tv[2]), vert(dt, tv[3])};
          c[i] = q;
          const double o = orient_3d(c[0], c[1], c[2], c[3]);
          if (o < 0.0) outside = true;
          if (o == 0.0) ++zeros;
        }
        if (outside) continue;
        piece = tw::fmt::num(s) + "(z" + tw::fmt::num(zeros) + ",v" + tw::fmt::sci(vol, 1) + ")";
        break;
      }
      if (k > 1) samples += ' ';
      samples += "t=" + tw::fmt::fixed(t, 2) + ":" + piece;
    }
    tw::eprint("    [seg WALK] " + pair_text(a, b) + ": " + samples);
  }

  // The obstructing faces seen from either end.
  for (const Obstruction* o : {&ab, &ba}) {
    const auto* across = std::get_if<AcrossFace>(o);
    if (across == nullptr) continue;
    // The slot index is checked against the tet store before the tet is read.
    const std::size_t ti = tw::checked_index(across->ti, dt.tets.size(), "segment report: slot");
    const auto& f = across->face;
    const Point& p = vert(dt, f[0]);
    const Point& q = vert(dt, f[1]);
    const Point& r = vert(dt, f[2]);
    const auto tv = dt.tets[ti].v;
    const double vol_ti = tet_orient(dt, tv);
    std::size_t apex_ti = NONE, apex_nb = NONE;
    // NaN marks that no live, real neighbour lies across the face, and it is printed that way.
    double vol_nb = std::nan("");
    const auto key = delaunay3d::face_key(f);
    // The code reads tv[k] as the apex, so face k is treated as the face opposite vertex k; only
    // the first face whose key matches is used.
    for (int k = 0; k < 4; ++k) {
      if (delaunay3d::face_key(delaunay3d::canonical_face(tv, k)) != key) continue;
      apex_ti = tv[k];
      const std::size_t nb = dt.tets[ti].n[k];
      // n[k] is the neighbour across that same face, and its apex is its one vertex not on the
      // face.
      if (nb != NONE && live_real(dt, nb)) {
        const auto nv = dt.tets[nb].v;
        vol_nb = tet_orient(dt, nv);
        for (std::size_t x : nv)
          if (x != f[0] && x != f[1] && x != f[2]) {
            apex_nb = x;
            break;
          }
      }
      break;
    }
    // oa and ob give the side of the face plane on which each endpoint lies; opposite signs mean
    // the segment passes through the plane.
    tw::eprint("    [seg DBG]   obs-face [" + tw::fmt::num(f[0]) + ", " + tw::fmt::num(f[1]) + ", " +
               tw::fmt::num(f[2]) + "] edges=(" + tw::fmt::fixed(std::sqrt(dist2(q, p)), 3) + "," +
               tw::fmt::fixed(std::sqrt(dist2(r, q)), 3) + "," +
               tw::fmt::fixed(std::sqrt(dist2(p, r)), 3) + ") oa=" +
               tw::fmt::plus_sci(orient_3d(p, q, r, pa), 3) +
               " ob=" + tw::fmt::plus_sci(orient_3d(p, q, r, pb), 3) +
               " vol(ti)=" + tw::fmt::plus_sci(vol_ti, 3) + " vol(nb)=" + tw::fmt::plus_sci(vol_nb, 3) +
               " apexes=(" + tw::fmt::num(apex_ti) + ", " + tw::fmt::num(apex_nb) + ")");
  }
}

}  // namespace tarnwick::volume::boundary_recovery
