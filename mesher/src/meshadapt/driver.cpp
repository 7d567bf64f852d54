#include "meshadapt/driver.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/cdt2/cdt.hpp"
#include "base/fail.hpp"
#include "base/nan.hpp"
#include "base/pool.hpp"
#include "meshadapt/metric.hpp"
#include "meshadapt/ops.hpp"

namespace tarnwick::meshadapt::driver {
namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// Quality below which a triangle is improved by the clean-up rounds.
constexpr double kPoorQuality = 0.2;
// Collapse threshold of the final sweep, stricter than the configured one so
// that only clearly short edges go once the step budget is spent.
constexpr double kFinalCollapseRatio = 0.45;
constexpr int kCleanupRounds = 5;

// Whether half-edge h lies in a live face.
bool in_live_face(const bds::BDSMesh& mesh, std::size_t h) {
  if (h >= mesh.half_edges.size()) return false;
  const std::size_t f = mesh.half_edges[h].face;
  return f != kNone && f < mesh.faces.size() && !mesh.faces[f].deleted;
}

struct Candidate {
  std::size_t he;
  double ratio;
  bool boundary;  // listed without a twin (split pass only; never used)
};

// Every edge of the live mesh once, through its lower-indexed half-edge in a
// live face, in ascending half-edge order. Edges on the mesh boundary are
// listed only `with_boundary`, marked; they are never changed, but the split
// pass measures them with the rest.
void list_candidates(const bds::BDSMesh& mesh, PassFlags& flags, bool with_boundary, std::vector<Candidate>& out) {
  const std::size_t n = mesh.half_edges.size();
  flags.assign(n, 0);
  out.clear();
  for (std::size_t h = 0; h < n; ++h) {
    if (flags[h] != 0 || !in_live_face(mesh, h)) continue;
    const std::size_t twin = mesh.half_edges[h].twin;
    if (twin == kNone) {
      if (!with_boundary) continue;
      out.push_back({h, 0.0, true});
      flags[h] = 1;
      continue;
    }
    out.push_back({h, 0.0, false});
    flags[h] = 1;
    flags[checked_index(twin, n, "half-edge")] = 1;
  }
}

// Whether a listed half-edge may still be used: it lies in a live face and
// has a twin (a face replaced earlier in the pass drops its half-edges).
bool still_valid(const bds::BDSMesh& mesh, std::size_t h) {
  return in_live_face(mesh, h) && mesh.half_edges[h].twin != kNone;
}

std::size_t destination(const bds::BDSMesh& mesh, std::size_t h) {
  return tw::at(mesh.half_edges, tw::at(mesh.half_edges, h).next).origin;
}

bool is_free(const bds::BDSVertex& v) { return v.he != kNone && !v.boundary; }

void smoothing_sweep(bds::BDSMesh& mesh, const size_field::SizeField& field) {
  const std::size_t n = mesh.vertices.size();
  for (std::size_t v = 0; v < n; ++v) {
    if (!is_free(mesh.vertices[v])) continue;
    if (!ops::smooth_vertex_metric(mesh, v, field)) ops::smooth_vertex(mesh, v);
  }
}

bool step_with(bds::BDSMesh& mesh, const size_field::SizeField& field, const MeshAdaptConfig& config,
               PassFlags& flags) {
  bool changed = split_pass(mesh, field, flags, config.split_ratio);
  smoothing_sweep(mesh, field);
  changed = swap_pass(mesh, field, flags) || changed;
  smoothing_sweep(mesh, field);
  changed = collapse_pass(mesh, field, flags, config.collapse_ratio) || changed;
  smoothing_sweep(mesh, field);
  changed = swap_pass(mesh, field, flags) || changed;
  smoothing_sweep(mesh, field);
  return changed;
}

double face_quality(const bds::BDSMesh& mesh, const size_field::SizeField& field, const bds::BDSFace& face) {
  const bds::BDSHalfEdge& h0 = tw::at(mesh.half_edges, face.he);
  const bds::BDSHalfEdge& h1 = tw::at(mesh.half_edges, h0.next);
  const bds::BDSHalfEdge& h2 = tw::at(mesh.half_edges, h1.next);
  return ops::triangle_quality(mesh.vertices, h0.origin, h1.origin, h2.origin, field);
}

// The three half-edges of face f in loop order, read before any of them is
// changed.
std::array<std::size_t, 3> face_half_edges(const bds::BDSMesh& mesh, std::size_t f) {
  const std::size_t h0 = mesh.faces[f].he;
  const std::size_t h1 = tw::at(mesh.half_edges, h0).next;
  return {h0, h1, tw::at(mesh.half_edges, h1).next};
}

// Swaps and metric moves around the triangles that are still poor, for a
// few rounds or until a round changes nothing.
void cleanup(bds::BDSMesh& mesh, const size_field::SizeField& field) {
  std::vector<std::size_t> poor;
  for (int round = 0; round < kCleanupRounds; ++round) {
    poor.clear();
    for (std::size_t f = 0; f < mesh.faces.size(); ++f) {
      const bds::BDSFace& face = mesh.faces[f];
      if (!face.deleted && face_quality(mesh, field, face) < kPoorQuality) poor.push_back(f);
    }
    if (poor.empty()) return;

    bool progress = false;
    for (const std::size_t f : poor) {
      if (mesh.faces[f].deleted) continue;
      for (const std::size_t h : face_half_edges(mesh, f)) {
        if (tw::at(mesh.half_edges, h).twin == kNone) continue;
        if (ops::swap_edge_with_sf(mesh, h, field)) {
          progress = true;
          break;
        }
      }
    }
    for (const std::size_t f : poor) {
      if (mesh.faces[f].deleted) continue;
      for (const std::size_t h : face_half_edges(mesh, f)) {
        const std::size_t v = mesh.half_edges[h].origin;
        if (is_free(tw::at(mesh.vertices, v)) && ops::smooth_vertex_metric(mesh, v, field)) progress = true;
      }
    }
    if (!progress) return;
  }
}

// The even-odd rule over the polygon's points (a NaN coordinate makes its
// comparisons false, so such a point simply takes part as written).
bool inside_polygon(std::span<const Uv> poly, double cu, double cv) {
  bool inside = false;
  const std::size_t n = poly.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t j = i == 0 ? n - 1 : i - 1;
    const double ui = poly[i][0], vi = poly[i][1], uj = poly[j][0], vj = poly[j][1];
    if ((cv < vi) != (cv < vj) && cu < ui + (cv - vi) * (uj - ui) / (vj - vi)) inside = !inside;
  }
  return inside;
}

}  // namespace

double edge_length_ratio(const bds::BDSMesh& mesh, const size_field::SizeField& field, std::size_t e) {
  const bds::BDSHalfEdge& h = tw::at(mesh.half_edges, e);
  const Uv p0 = tw::at(mesh.vertices, h.origin).uv;
  const Uv p1 = tw::at(mesh.vertices, destination(mesh, e)).uv;
  if (const auto pair = field.edge_length_anisotropic(p0, p1)) return nan::max_pass(pair->first, pair->second);
  const double mu = (p0[0] + p1[0]) * 0.5, mv = (p0[1] + p1[1]) * 0.5;
  const size_field::SizeField::Spot spot = field.locate(mu, mv);
  const double big_e = field.interp_at(spot, field.metric_e);
  const double big_f = field.interp_at(spot, field.metric_f);
  const double big_g = field.interp_at(spot, field.metric_g);
  const double target = field.interp_at(spot, field.target_h);
  if (!(target > 1e-30)) return std::numeric_limits<double>::max();
  const double du = p1[0] - p0[0], dv = p1[1] - p0[1];
  const double q = big_e * du * du + 2.0 * big_f * du * dv + big_g * dv * dv;
  const double len = q > 0.0 ? std::sqrt(q) : 0.0;
  return len / target;
}

namespace {

// The pass's candidates, each rated by its metric length ratio and put in the
// order `first` gives ratios; the sort is stable, so equal ratios keep
// half-edge order. `first` must be a strict weak order on every double, NaN
// included.
std::vector<Candidate> rated_candidates(const bds::BDSMesh& mesh, const size_field::SizeField& field,
                                        PassFlags& flags, bool with_boundary, bool (*first)(double, double)) {
  std::vector<Candidate> list;
  list_candidates(mesh, flags, with_boundary, list);
  for (Candidate& c : list) c.ratio = edge_length_ratio(mesh, field, c.he);
  std::stable_sort(list.begin(), list.end(),
                   [first](const Candidate& x, const Candidate& y) { return first(x.ratio, y.ratio); });
  return list;
}

}  // namespace

bool split_pass(bds::BDSMesh& mesh, const size_field::SizeField& field, PassFlags& flags, double split_ratio) {
  // Nothing moves during the pass and a listed half-edge in a live face still
  // joins the same two vertices, so the ratio at sorting time is the ratio
  // when its turn comes. Longest first; a NaN ratio goes last.
  const std::vector<Candidate> list = rated_candidates(mesh, field, flags, true, nan::greater_nan_low);
  bool any = false;
  for (const Candidate& c : list) {
    if (c.boundary || !still_valid(mesh, c.he)) continue;
    if (c.ratio > split_ratio && ops::split_edge_metric(mesh, c.he, field).has_value()) any = true;
  }
  return any;
}

bool collapse_pass(bds::BDSMesh& mesh, const size_field::SizeField& field, PassFlags& flags, double threshold) {
  // A collapse moves no vertex and a surviving face keeps its corners, so
  // each ratio stays what it was at sorting time. Shortest first; a NaN ratio
  // goes last.
  const std::vector<Candidate> list = rated_candidates(mesh, field, flags, false, nan::less_total);
  bool any = false;
  for (const Candidate& c : list) {
    if (!still_valid(mesh, c.he)) continue;
    if (!(threshold > c.ratio)) continue;
    const std::size_t origin = mesh.half_edges[c.he].origin;
    const std::size_t v_rm = tw::at(mesh.vertices, origin).boundary ? destination(mesh, c.he) : origin;
    if (ops::collapse_edge(mesh, c.he, v_rm)) any = true;
  }
  return any;
}

bool swap_pass(bds::BDSMesh& mesh, const size_field::SizeField& field, PassFlags& flags) {
  std::vector<Candidate> list;
  list_candidates(mesh, flags, false, list);
  bool any = false;
  for (const Candidate& c : list) {
    if (!still_valid(mesh, c.he)) continue;
    if (ops::swap_edge_with_sf(mesh, c.he, field)) any = true;
  }
  return any;
}

bool meshadapt_step(bds::BDSMesh& mesh, const size_field::SizeField& field, const MeshAdaptConfig& config) {
  PassFlags flags;
  return step_with(mesh, field, config, flags);
}

namespace {

// Steps that may pass without the misfit falling by kStallGain before the
// adaptation counts as stalled.
constexpr std::size_t kStallSteps = 5;
constexpr double kStallGain = 0.99;

std::uint64_t mix(std::uint64_t h, std::uint64_t x) {
  h ^= x + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h * 0x100000001b3ULL;
}

// Watches the steps of one adaptation for progress. Splits and collapses on
// a mesh that is about as close to the field as it gets can trade edges back
// and forth without end (a unit square under a uniform size 0.05 swings
// between about 860 and 980 triangles for as long as it is let), so the
// loop also ends when a step brings back an earlier mesh, or when the misfit
// (the mean over interior edges of how far their length ratio lies outside
// [collapse_ratio, split_ratio], on a log scale) has not fallen by 1 % in
// kStallSteps steps.
class ProgressWatch {
 public:
  bool stalled(const bds::BDSMesh& mesh, const size_field::SizeField& field, const MeshAdaptConfig& config) {
    const std::uint64_t key = state_key(mesh);
    if (std::find(seen_.begin(), seen_.end(), key) != seen_.end()) return true;
    seen_.push_back(key);
    const double m = misfit(mesh, field, config);
    if (m < best_ * kStallGain || (best_ == kUnset && !std::isnan(m))) {
      best_ = m;
      since_best_ = 0;
      return false;
    }
    return ++since_best_ >= kStallSteps;
  }

 private:
  static constexpr double kUnset = -1.0;

  // The live triangles and the positions of their corners.
  static std::uint64_t state_key(const bds::BDSMesh& mesh) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (const bds::BDSFace& face : mesh.faces) {
      if (face.deleted) continue;
      std::size_t e = face.he;
      for (int k = 0; k < 3; ++k) {
        const bds::BDSHalfEdge& he = tw::at(mesh.half_edges, e);
        const Uv& uv = tw::at(mesh.vertices, he.origin).uv;
        h = mix(h, he.origin);
        h = mix(h, std::bit_cast<std::uint64_t>(uv[0]));
        h = mix(h, std::bit_cast<std::uint64_t>(uv[1]));
        e = he.next;
      }
    }
    return h;
  }

  static double misfit(const bds::BDSMesh& mesh, const size_field::SizeField& field,
                       const MeshAdaptConfig& config) {
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t h = 0; h < mesh.half_edges.size(); ++h) {
      const std::size_t twin = mesh.half_edges[h].twin;
      if (twin == kNone || twin < h || !in_live_face(mesh, h)) continue;
      const double r = edge_length_ratio(mesh, field, h);
      if (std::isnan(r)) continue;
      ++count;
      if (r > config.split_ratio) sum += std::log(r / config.split_ratio);
      else if (r < config.collapse_ratio) sum += r > 0.0 ? std::log(config.collapse_ratio / r) : 50.0;
    }
    return count == 0 ? 0.0 : sum / static_cast<double>(count);
  }

  std::vector<std::uint64_t> seen_;
  double best_ = kUnset;
  std::size_t since_best_ = 0;
};

}  // namespace

void meshadapt(bds::BDSMesh& mesh, const size_field::SizeField& field, const MeshAdaptConfig& config) {
  PassFlags flags;
  ProgressWatch watch;
  for (std::size_t i = 0; i < config.max_iterations; ++i) {
    if (!step_with(mesh, field, config, flags)) break;
    // A stall ends the steps as the step cap does, with the final sweep.
    if (i + 1 == config.max_iterations || watch.stalled(mesh, field, config)) {
      collapse_pass(mesh, field, flags, kFinalCollapseRatio);
      smoothing_sweep(mesh, field);
      swap_pass(mesh, field, flags);
      smoothing_sweep(mesh, field);
      break;
    }
  }
  cleanup(mesh, field);
}

UvMesh build_initial_cdt(std::span<const Uv> boundary) {
  const std::size_t n = boundary.size();
  cdt2::Cdt tri;
  tri.reserve(n);
  // A refused point (NaN or out-of-range coordinate) stands on its
  // predecessor's vertex, so the polygon's sides stay aligned with their
  // points; a refused first point has nothing to stand on and is caught
  // below when its side is looked up.
  std::vector<cdt2::VertexHandle> handles;
  handles.reserve(n);
  bool every_side = true;  // each point its own vertex, each side a constraint
  for (const Uv& p : boundary) {
    const cdt2::InsertResult r = tri.insert(p[0], p[1]);
    every_side = every_side && r.status == cdt2::InsertStatus::inserted;
    if (r.ok())
      handles.push_back(r.handle);
    else if (!handles.empty())
      handles.push_back(handles.back());
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t j = i + 1 == n ? 0 : i + 1;
    const cdt2::VertexHandle a = tw::at(handles, i), b = tw::at(handles, j);
    if (a != b && tri.can_add_constraint(a, b))
      tri.add_constraint(a, b);
    else
      every_side = false;
  }

  UvMesh out;
  const std::span<const double> xy = tri.positions();
  out.first.reserve(tri.vertex_count());
  for (std::size_t k = 0; k < tri.vertex_count(); ++k) out.first.push_back({xy[2 * k], xy[2 * k + 1]});
  out.second.reserve(tri.face_count());
  if (every_side) {
    // The sides enclose the triangles whose walk from outside the hull
    // crosses an odd number of them. Unlike a point-in-polygon test of the
    // centroid, this holds for a sliver between points of one side that are
    // collinear up to rounding: dropping it would leave its middle point out
    // of the mesh. The faces come counter-clockwise, decided exactly.
    const std::size_t ns = tri.slot_count();
    std::vector<std::int8_t> inside(ns, -1);
    std::vector<cdt2::Cdt::FaceSlot> stack;
    auto real = [&](cdt2::Cdt::FaceSlot t) { return t < ns && tri.face_in_slot(t); };
    tri.for_each_face_slot([&](cdt2::Cdt::FaceSlot t, cdt2::VertexHandle, cdt2::VertexHandle, cdt2::VertexHandle) {
      for (int i = 0; i < 3; ++i) {
        if (real(tri.slot_across(t, i)) || inside[t] >= 0) continue;
        inside[t] = tri.constrained_in_slot(t, i) ? 1 : 0;
        stack.push_back(t);
      }
    });
    while (!stack.empty()) {
      const cdt2::Cdt::FaceSlot t = stack.back();
      stack.pop_back();
      for (int i = 0; i < 3; ++i) {
        const cdt2::Cdt::FaceSlot u = tri.slot_across(t, i);
        if (!real(u) || inside[u] >= 0) continue;
        inside[u] = static_cast<std::int8_t>(inside[t] ^ (tri.constrained_in_slot(t, i) ? 1 : 0));
        stack.push_back(u);
      }
    }
    tri.for_each_face_slot([&](cdt2::Cdt::FaceSlot t, cdt2::VertexHandle a, cdt2::VertexHandle b,
                               cdt2::VertexHandle c) {
      if (inside[t] == 1) out.second.push_back({a, b, c});
    });
    return out;
  }
  tri.for_each_face([&](cdt2::VertexHandle a, cdt2::VertexHandle b, cdt2::VertexHandle c) {
    const Uv& pa = out.first[a];
    const Uv& pb = out.first[b];
    const Uv& pc = out.first[c];
    const double cu = (pa[0] + pb[0] + pc[0]) / 3.0, cv = (pa[1] + pb[1] + pc[1]) / 3.0;
    if (!inside_polygon(boundary, cu, cv)) return;
    const double cross = (pb[0] - pa[0]) * (pc[1] - pa[1]) - (pb[1] - pa[1]) * (pc[0] - pa[0]);
    if (cross > 0.0)
      out.second.push_back({a, b, c});
    else if (cross < 0.0)
      out.second.push_back({a, c, b});
  });
  return out;
}

UvMesh mesh_face_meshadapt_with_config(std::span<const Uv> boundary, const size_field::SizeField& field,
                                       const MeshAdaptConfig& config) {
  if (boundary.size() < 3) return {};
  UvMesh initial = build_initial_cdt(boundary);
  if (initial.second.empty()) return initial;
  bds::BDSMesh mesh = bds::BDSMesh::from_triangles(initial.first, initial.second);
  meshadapt(mesh, field, config);
  auto [uv, tris] = mesh.to_triangles();
  return {std::move(uv), std::move(tris)};
}

UvMesh mesh_face_meshadapt(std::span<const Uv> boundary, const size_field::SizeField& field,
                           const std::optional<MeshAdaptConfig>& config) {
  return mesh_face_meshadapt_with_config(boundary, field, config.value_or(MeshAdaptConfig{}));
}

std::vector<UvMesh> mesh_faces_meshadapt_parallel(std::span<const FaceJob> faces,
                                                  const std::optional<MeshAdaptConfig>& config) {
  const MeshAdaptConfig cfg = config.value_or(MeshAdaptConfig{});
  return pool::parallel_map(faces.size(), [&](std::size_t i) {
    return mesh_face_meshadapt_with_config(faces[i].first, faces[i].second, cfg);
  });
}

UvMesh meshadapt_init(std::span<const Uv> boundary, const size_field::SizeField& field) {
  (void)field;
  if (boundary.size() < 3) return {};
  UvMesh initial = build_initial_cdt(boundary);
  if (initial.second.empty()) return initial;
  const bds::BDSMesh mesh = bds::BDSMesh::from_triangles(initial.first, initial.second);
  auto [uv, tris] = mesh.to_triangles();
  return {std::move(uv), std::move(tris)};
}

StepResult meshadapt_face_step(std::span<const Uv> vertices, std::span<const Tri> triangles,
                               const size_field::SizeField& field, const MeshAdaptConfig& config) {
  bds::BDSMesh mesh = bds::BDSMesh::from_triangles(std::vector<Uv>(vertices.begin(), vertices.end()),
                                                   std::vector<Tri>(triangles.begin(), triangles.end()));
  const bool changed = meshadapt_step(mesh, field, config);
  auto [uv, tris] = mesh.to_triangles();
  return {std::move(uv), std::move(tris), changed};
}

}  // namespace tarnwick::meshadapt::driver
