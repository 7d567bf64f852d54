/*
 * Computes metric lengths and triangle quality from the size field's E, F and G, and moves single
 * interior vertices with two smoothers. Every measure goes through metric_at, which locates the
 * grid spot once and interpolates all three arrays there, then through quad_form and root_or_zero.
 * Both smoothers write the candidate position into the vertex first, because ring_faces_ccw reads
 * positions from the mesh. On refusal they put back the saved uv and xyz.
 */
#include "meshadapt/metric.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/fail.hpp"
#include "base/nan.hpp"

namespace tarnwick::meshadapt::ops {
namespace {

// A vertex whose outgoing half-edge is kNone is detached, and both smoothers refuse it.
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

struct Metric {
  double e, f, g;
};

// E, F and G at (u, v): the three arrays share one grid location, which the
// metric-heavy loops here would otherwise compute three times. Node indices
// are checked per array in the order E, F, G, as three look-ups would.
Metric metric_at(const size_field::SizeField& field, double u, double v) {
  const size_field::SizeField::Spot spot = field.locate(u, v);
  const double e = field.interp_at(spot, field.metric_e);
  const double f = field.interp_at(spot, field.metric_f);
  const double g = field.interp_at(spot, field.metric_g);
  return {e, f, g};
}

// With E = 1, F = 0, G = 4 and (du, dv) = (1, 0.5), Q = 1 + 0 + 4 * 0.25 = 2, a length of sqrt(2).
double quad_form(const Metric& m, double du, double dv) {
  return m.e * du * du + 2.0 * m.f * du * dv + m.g * dv * dv;
}

// sqrt(q) for a positive q, else 0 (a NaN q is not positive).
double root_or_zero(double q) { return q > 0.0 ? std::sqrt(q) : 0.0; }

// Metric length of p -> q with the metric read at its midpoint.
double midpoint_length(const size_field::SizeField& field, const Uv& p, const Uv& q) {
  const Metric m = metric_at(field, (p[0] + q[0]) * 0.5, (p[1] + q[1]) * 0.5);
  return root_or_zero(quad_form(m, q[0] - p[0], q[1] - p[1]));
}

double uv_cross(const Uv& a, const Uv& b, const Uv& c) {
  return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
}

// The floor used on the metric's diagonal; a NaN takes the floor.
double floor_tiny(double x) { return x > 1e-30 ? x : 1e-30; }

// Whether every live face around v still turns counter-clockwise (a NaN
// cross product is let through). Reads the faces' corners in face order.
bool ring_faces_ccw(const bds::BDSMesh& mesh, std::size_t v) {
  for (const std::size_t f : mesh.vertex_faces(v)) {
    const bds::BDSFace& face = tw::at(mesh.faces, f);
    if (face.deleted) continue;
    const bds::BDSHalfEdge& h0 = tw::at(mesh.half_edges, face.he);
    const bds::BDSHalfEdge& h1 = tw::at(mesh.half_edges, h0.next);
    const bds::BDSHalfEdge& h2 = tw::at(mesh.half_edges, h1.next);
    const double cross = uv_cross(tw::at(mesh.vertices, h0.origin).uv, tw::at(mesh.vertices, h1.origin).uv,
                                  tw::at(mesh.vertices, h2.origin).uv);
    if (cross <= 0.0) return false;
  }
  return true;
}

}  // namespace

double arc_length_simpson(const size_field::SizeField& field, Uv p0, Uv p1, double t) {
  const double du = p1[0] - p0[0], dv = p1[1] - p0[1];
  // Eight sub-intervals of width t / 8, whose nine nodes get the Simpson weights 1, 4, 2, 4, 2, 4,
  // 2, 4, 1 times h / 3. With a unit metric and a unit segment at t = 1 every value is 1, the
  // weighted sum is 24, and 0.125 * 24 / 3 gives 1.
  const double h = t * 0.125;
  auto value_at = [&](double s) {
    const Metric m = metric_at(field, p0[0] + s * du, p0[1] + s * dv);
    return root_or_zero(quad_form(m, du, dv));
  };
  double sum = value_at(t) + value_at(0.0);
  for (int k = 1; k <= 7; ++k) {
    const double s = static_cast<double>(k) * h;
    // Odd interior nodes weigh 4 and even ones weigh 2.
    sum += value_at(s) * ((k & 1) != 0 ? 4.0 : 2.0);
  }
  return h * sum / 3.0;
}

double triangle_quality(std::span<const bds::BDSVertex> vertices, std::size_t a, std::size_t b,
                        std::size_t c, const size_field::SizeField& field) {
  const std::size_t n = vertices.size();
  const Uv& pa = vertices[checked_index(a, n, "vertex")].uv;
  const Uv& pb = vertices[checked_index(b, n, "vertex")].uv;
  const Uv& pc = vertices[checked_index(c, n, "vertex")].uv;
  const double lab = midpoint_length(field, pa, pb);
  const double lbc = midpoint_length(field, pb, pc);
  const double lca = midpoint_length(field, pc, pa);
  const double s = lab * lab + lbc * lbc + lca * lca;
  // When every side has near-zero metric length, the quality is 0 rather than a division by almost
  // nothing.
  if (s < 1e-30) return 0.0;
  const Metric mc = metric_at(field, (pa[0] + pb[0] + pc[0]) / 3.0, (pa[1] + pb[1] + pc[1]) / 3.0);
  const double area = std::fabs(uv_cross(pa, pb, pc)) * 0.5;
  // The floors keep E and G positive. A determinant that is not positive, NaN included, counts as
  // zero and gives quality 0.
  double det = floor_tiny(mc.e) * floor_tiny(mc.g) - mc.f * mc.f;
  if (!(det > 0.0)) det = 0.0;
  // For an equilateral unit triangle in the identity metric, area sqrt(3)/4 and s = 3 give
  // (sqrt(3)/4) * 4 sqrt(3) / 3 = 1.
  const double q = area * std::sqrt(det) * 6.928203230275509 / s;
  // A NaN quality counts as the best value, 1.
  if (std::isnan(q)) return 1.0;
  return q < 1.0 ? q : 1.0;
}

bool smooth_vertex(bds::BDSMesh& mesh, std::size_t v) {
  bds::BDSVertex& vert = tw::at(mesh.vertices, v);
  // Boundary vertices keep the face's outline fixed.
  if (vert.boundary || vert.he == kNone) return false;
  const auto ring = mesh.vertex_neighbors(v);
  if (ring.empty()) return false;
  double su = 0.0, sv = 0.0, sx = 0.0, sy = 0.0, sz = 0.0;
  for (const std::size_t q : ring) {
    const bds::BDSVertex& nb = tw::at(mesh.vertices, q);
    su += nb.uv[0];
    sv += nb.uv[1];
    sx += nb.xyz[0];
    sy += nb.xyz[1];
    sz += nb.xyz[2];
  }
  const double n = static_cast<double>(ring.size());
  // This is the same element as vert. The ring was gathered before the move, so it lists the old
  // neighbours.
  bds::BDSVertex& moved = mesh.vertices[v];
  const Uv old_uv = moved.uv;
  const Point3 old_xyz = moved.xyz;
  moved.uv = {su / n, sv / n};
  moved.xyz = {sx / n, sy / n, sz / n};
  if (!ring_faces_ccw(mesh, v)) {
    mesh.vertices[v].uv = old_uv;
    mesh.vertices[v].xyz = old_xyz;
    return false;
  }
  return true;
}

bool smooth_vertex_metric(bds::BDSMesh& mesh, std::size_t v, const size_field::SizeField& field) {
  {
    const bds::BDSVertex& vert = tw::at(mesh.vertices, v);
    if (vert.boundary || vert.he == kNone) return false;
  }
  // p is copied because moved.uv is overwritten below, and both the step and the energy comparison
  // need the old position.
  const Uv p = mesh.vertices[v].uv;
  const auto ring = mesh.vertex_neighbors(v);
  double w_sum = 0.0, wu = 0.0, wv = 0.0, e_old = 0.0;
  for (const std::size_t qi : ring) {
    const Uv& q = tw::at(mesh.vertices, qi).uv;
    const Metric m = metric_at(field, (p[0] + q[0]) * 0.5, (p[1] + q[1]) * 0.5);
    const double quad = quad_form(m, q[0] - p[0], q[1] - p[1]);
    // The weight's length is also the old energy's term for this neighbour.
    const double len = root_or_zero(quad);
    e_old += len * len;
    // The floor keeps a neighbour at zero metric distance in the weighted mean with a tiny weight.
    const double w = len > 1e-12 ? len : 1e-12;
    w_sum += w;
    wu += w * q[0];
    wv += w * q[1];
  }
  const double tu = wu / w_sum, tv = wv / w_sum;
  // Only half the way to the target: from p = (0, 0) towards (1, 0) the vertex goes to (0.5, 0).
  const double nu = (tu - p[0]) * 0.5 + p[0];
  const double nv = (tv - p[1]) * 0.5 + p[1];

  bds::BDSVertex& moved = mesh.vertices[v];
  const Uv old_uv = moved.uv;
  const Point3 old_xyz = moved.xyz;
  moved.uv = {nu, nv};
  // xyz moves by the uv displacement in x and y only. z stays as it was.
  moved.xyz[0] += nu - p[0];
  moved.xyz[1] += nv - p[1];
  auto restore = [&] {
    mesh.vertices[v].uv = old_uv;
    mesh.vertices[v].xyz = old_xyz;
  };
  if (!ring_faces_ccw(mesh, v)) {
    restore();
    return false;
  }
  const Uv np{nu, nv};
  double e_new = 0.0;
  for (const std::size_t qi : ring) {
    const Uv& q = mesh.vertices[qi].uv;
    const double ln = midpoint_length(field, np, q);
    e_new += ln * ln;
  }
  // An energy that does not strictly fall, NaN included, undoes the move.
  if (!(e_new < e_old)) {
    restore();
    return false;
  }
  return true;
}

}  // namespace tarnwick::meshadapt::ops
