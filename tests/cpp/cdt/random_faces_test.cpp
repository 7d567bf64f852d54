// Property tests of the whole face triangulator on random polygons with holes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "base/predicates.hpp"

#include "cdt/improve.hpp"
#include "cdt/improve_reference.hpp"
#include "cdt/refine.hpp"
#include "cdt/refine_reference.hpp"
#include "cdt/triangulate.hpp"
#include "cdt/triangulation.hpp"
#include "mesher/face.hpp"
#include "face_fixtures.hpp"

namespace {

using tarnwick::Uv;
using tw_test::random_field;
using tw_test::star;
using tarnwick::cdt::types::CDTInput;
using tarnwick::cdt::types::CDTOutput;
using tarnwick::mesher::types::EdgeInput;
using tarnwick::mesher::types::FaceInput;
using tarnwick::mesher::types::MeshMode;
namespace ttypes = tarnwick::cdt::types;

double polygon_area(const std::vector<Uv>& p) {
  double s = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const Uv& a = p[i];
    const Uv& b = p[(i + 1) % p.size()];
    s += a[0] * b[1] - b[0] * a[1];
  }
  return std::fabs(s) * 0.5;
}

// The polygon cut into edges of 1 to 3 sides each, some stored reversed.
std::vector<EdgeInput> as_edges(std::mt19937_64& rng, const std::vector<Uv>& p) {
  std::vector<EdgeInput> edges;
  std::uniform_int_distribution<int> sides(1, 3), coin(0, 1);
  std::size_t i = 0;
  while (i < p.size()) {
    const std::size_t n = std::min<std::size_t>(sides(rng), p.size() - i);
    EdgeInput e;
    for (std::size_t k = 0; k <= n; ++k) e.uv_points.push_back(p[(i + k) % p.size()]);
    if (coin(rng)) {
      std::reverse(e.uv_points.begin(), e.uv_points.end());
      e.reversed = true;
    }
    edges.push_back(std::move(e));
    i += n;
  }
  return edges;
}

struct RandomFace {
  FaceInput input;
  std::vector<std::vector<Uv>> wires;  // outer, then holes
  double area;
};

enum class Mode { Coarse, Fine, Adaptive };

RandomFace random_face(std::uint64_t seed, Mode mode) {
  std::mt19937_64 rng(seed);
  RandomFace f;
  std::uniform_int_distribution<int> corners(6, 24), holes(0, 2), small(3, 8);
  // Outer radii at least 0.7 with gaps below 60 degrees: the disk of radius
  // 0.6 lies inside. Holes of radius at most 0.2 centred at (±0.25, 0).
  f.wires.push_back(star(rng, {0, 0}, 0.7, 1.0, corners(rng), false));
  const int nh = holes(rng);
  for (int h = 0; h < nh; ++h)
    f.wires.push_back(star(rng, {h == 0 ? -0.25 : 0.25, 0.0}, 0.08, 0.2, small(rng), h == 1));
  f.area = polygon_area(f.wires[0]);
  for (std::size_t h = 1; h < f.wires.size(); ++h) f.area -= polygon_area(f.wires[h]);
  f.input.face_id = seed;
  f.input.boundary_edges = as_edges(rng, f.wires[0]);
  for (std::size_t h = 1; h < f.wires.size(); ++h) f.input.holes.push_back(as_edges(rng, f.wires[h]));
  if (mode == Mode::Fine) f.input.mode = MeshMode::Fine{std::uniform_real_distribution<double>(0.15, 0.5)(rng)};
  if (mode == Mode::Adaptive) f.input.mode = MeshMode::Adaptive{random_field(rng, 0.15, 0.4)};
  return f;
}

double dist_to_segment(const Uv& p, const Uv& a, const Uv& b) {
  const double du = b[0] - a[0], dv = b[1] - a[1];
  double t = ((p[0] - a[0]) * du + (p[1] - a[1]) * dv) / (du * du + dv * dv);
  t = std::clamp(t, 0.0, 1.0);
  return std::hypot(a[0] + t * du - p[0], a[1] + t * dv - p[1]);
}

// The distance from p to the nearest wire segment of the input.
double dist_to_wires(const CDTInput& in, const Uv& p) {
  double d = INFINITY;
  for (const auto& sg : in.segments) {
    const Uv& a = in.points[sg[0]];
    const Uv& b = in.points[sg[1]];
    d = std::min(d, a == b ? std::hypot(p[0] - a[0], p[1] - a[1]) : dist_to_segment(p, a, b));
  }
  return d;
}

// The wire segment (a, b) is covered by a chain of output edges through
// vertices lying on it.
bool segment_covered(const std::vector<Uv>& verts, const std::vector<tarnwick::Tri>& tris,
                     std::size_t a, std::size_t b) {
  const Uv pa = verts[a], pb = verts[b];
  std::vector<std::uint8_t> on(verts.size(), 0);
  for (std::size_t i = 0; i < verts.size(); ++i) on[i] = dist_to_segment(verts[i], pa, pb) < 1e-12;
  std::vector<std::vector<std::size_t>> adj(verts.size());
  for (const auto& t : tris)
    for (int k = 0; k < 3; ++k) {
      const std::size_t x = t[k], y = t[(k + 1) % 3];
      if (on[x] && on[y]) {
        adj[x].push_back(y);
        adj[y].push_back(x);
      }
    }
  std::vector<std::uint8_t> seen(verts.size(), 0);
  std::vector<std::size_t> stack{a};
  seen[a] = 1;
  while (!stack.empty()) {
    const std::size_t x = stack.back();
    stack.pop_back();
    if (x == b) return true;
    for (std::size_t y : adj[x])
      if (!seen[y]) {
        seen[y] = 1;
        stack.push_back(y);
      }
  }
  return false;
}

void check_face(const RandomFace& f, const char* mode_name, std::uint64_t seed) {
  SCOPED_TRACE(testing::Message() << mode_name << " seed " << seed);
  auto r = tarnwick::mesher::face::mesh_face(f.input);
  ASSERT_TRUE(r.has_value());
  std::vector<Uv> verts = r->boundary_uv_vertices;
  verts.insert(verts.end(), r->interior_uv_vertices.begin(), r->interior_uv_vertices.end());
  // Leading vertices are the collected wire vertices in order.
  std::vector<Uv> collected;
  auto outer = tarnwick::mesher::face::collect_wire_vertices(f.input.boundary_edges);
  collected = outer.points;
  for (const auto& h : f.input.holes) {
    auto w = tarnwick::mesher::face::collect_wire_vertices(h);
    collected.insert(collected.end(), w.points.begin(), w.points.end());
  }
  ASSERT_EQ(r->num_boundary_vertices, collected.size());
  EXPECT_EQ(r->boundary_uv_vertices, collected);
  // Counter-clockwise, and no overlaps: the areas sum to the polygon's.
  double area = 0;
  for (const auto& t : r->triangles) {
    for (std::size_t x : t) ASSERT_LT(x, verts.size());
    const double a = ttypes::orient(verts[t[0]], verts[t[1]], verts[t[2]]);
    EXPECT_GT(a, 0.0);
    area += 0.5 * a;
  }
  EXPECT_NEAR(area, f.area, 1e-9 * f.area);
  // Every wire segment is covered by triangle edges.
  std::size_t base = 0;
  for (const auto& w : f.wires) {
    for (std::size_t i = 0; i < w.size(); ++i)
      EXPECT_TRUE(segment_covered(verts, r->triangles, base + i, base + (i + 1) % w.size()))
          << "segment " << base + i;
    base += w.size();
  }
}

TEST(RandomFaces, CoarseFineAdaptiveProperties) {
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    check_face(random_face(seed, Mode::Coarse), "coarse", seed);
    check_face(random_face(seed, Mode::Fine), "fine", seed);
    check_face(random_face(seed, Mode::Adaptive), "adaptive", seed);
  }
}

CDTInput cdt_input_of(const FaceInput& face) {
  CDTInput in;
  auto add = [&](const std::vector<EdgeInput>& edges) {
    auto w = tarnwick::mesher::face::collect_wire_vertices(edges);
    const std::size_t off = in.points.size(), start = in.segments.size();
    for (const auto& s : w.segments) in.segments.push_back({s[0] + off, s[1] + off});
    in.points.insert(in.points.end(), w.points.begin(), w.points.end());
    in.wires.push_back({start, start + w.segment_count});
  };
  add(face.boundary_edges);
  for (const auto& h : face.holes) add(h);
  if (const auto* fine = face.mode.fine()) {
    in.target_edge_length = fine->target_edge_length;
    in.min_angle_deg = 20.0;
  } else if (const auto* ad = face.mode.adaptive()) {
    in.min_angle_deg = 20.0;
    in.size_field = ad->size_field;
  }
  return in;
}

// The random face of `seed`, every other one four times finer, for longer
// runs of refinement and of the passes after it.
CDTInput long_run_input(std::uint64_t seed, Mode mode) {
  CDTInput in = cdt_input_of(random_face(seed, mode).input);
  if (seed % 2 == 1) {
    if (in.target_edge_length) *in.target_edge_length *= 0.25;
    if (in.size_field)
      for (double& h : in.size_field->target_h) h *= 0.25;
  }
  return in;
}

// Runs `check(seed, mode)` on the random faces of seeds 1 to `seeds` in fine
// and in adaptive mode, each under a trace that names the face.
template <class F>
void for_fine_and_adaptive_faces(std::uint64_t seeds, F&& check) {
  for (std::uint64_t seed = 1; seed <= seeds; ++seed) {
    for (Mode mode : {Mode::Fine, Mode::Adaptive}) {
      SCOPED_TRACE(testing::Message() << (mode == Mode::Fine ? "fine" : "adaptive") << " seed " << seed);
      check(seed, mode);
    }
  }
}

// The constrained triangulation of `in`, built and not yet refined.
tarnwick::cdt::triangulation::CDT built(const CDTInput& in) {
  auto cdt = tarnwick::cdt::triangulation::CDT::create(in);
  cdt.build(in);
  return cdt;
}

// Refines `in` by the score queue, by the wide queue and by rescanning every
// triangle each round, expects the three outputs to agree, and returns the
// number of vertices they hold.
std::size_t expect_refinements_agree(const CDTInput& in) {
  auto queue = built(in), wide = built(in), rescan = built(in);
  tarnwick::cdt::refine::refine(queue, in);
  tarnwick::cdt::refine::refine_in(wide, in, tarnwick::cdt::refine::Width::wide);
  tarnwick::cdt::refine::refine_rescan(rescan, in);
  const CDTOutput a = std::move(queue).into_output(in);
  const CDTOutput w = std::move(wide).into_output(in);
  const CDTOutput b = std::move(rescan).into_output(in);
  EXPECT_EQ(a.vertices, b.vertices);
  EXPECT_EQ(a.triangles, b.triangles);
  EXPECT_EQ(w.vertices, b.vertices);
  EXPECT_EQ(w.triangles, b.triangles);
  return a.vertices.size();
}

TEST(RandomFaces, QueueRefinementEqualsRescan) {
  for_fine_and_adaptive_faces(30, [](std::uint64_t seed, Mode mode) {
    const CDTInput in = long_run_input(seed, mode);
    EXPECT_GT(expect_refinements_agree(in), in.points.size());
  });
}

// Refinement puts its points in the face only: after refinement and
// smoothing every vertex lies in an exported triangle, and none lies within
// rounding of a wire segment unless it is a wire vertex.
TEST(RandomFaces, EverySteinerPointIsUsedAndOffTheWires) {
  for_fine_and_adaptive_faces(30, [](std::uint64_t seed, Mode mode) {
    const CDTInput in = cdt_input_of(random_face(seed, mode).input);
    auto cdt = built(in);
    tarnwick::cdt::refine::refine(cdt, in);
    tarnwick::cdt::refine::smooth(cdt, in, 5);
    const auto on_wire = cdt.wire_edge_vertex_flags();
    const auto guard = tarnwick::cdt::refine::settings_of(in).wires;
    const CDTOutput out = std::move(cdt).into_output(in);
    std::vector<std::uint8_t> used(out.vertices.size(), 0);
    for (const auto& t : out.triangles)
      for (auto v : t) used[v] = 1;
    std::size_t steiner = 0;
    for (std::size_t v = out.num_boundary; v < out.vertices.size(); ++v) {
      if (on_wire[v]) continue;  // made where wires cross
      ++steiner;
      EXPECT_TRUE(used[v]) << "vertex " << v;
      EXPECT_GT(dist_to_wires(in, out.vertices[v]), guard->near()) << "vertex " << v;
    }
    EXPECT_GT(steiner, 0u);
  });
}

// Collapsing a refined and split face, where merges go on over several
// sweeps and a vertex kept by one merge is often merged away by a later one,
// gives what it gives with every sweep's candidates taken afresh from every
// triangle.
TEST(RandomFaces, CollapseEqualsEdgeSetCollapse) {
  namespace improve = tarnwick::cdt::improve;
  std::size_t merged = 0;
  for_fine_and_adaptive_faces(24, [&](std::uint64_t seed, Mode mode) {
    const CDTInput in = long_run_input(seed, mode);
    auto cdt = built(in);
    tarnwick::cdt::refine::refine(cdt, in);
    tarnwick::cdt::refine::smooth(cdt, in, 5);
    CDTOutput out = std::move(cdt).into_output(in);
    const tarnwick::size_field::SizeField* field = in.size_field ? &*in.size_field : nullptr;
    improve::split_long_edges(out, field, in.target_edge_length, nullptr);
    CDTOutput a = out, b = out;
    improve::collapse_short_edges(a, field, in.target_edge_length);
    improve::with_edge_map::collapse_short_edges(b, field, in.target_edge_length);
    ASSERT_EQ(a.triangles, b.triangles);
    merged += out.triangles.size() - a.triangles.size();
  });
  EXPECT_GT(merged, 1000u);
}

// Smoothing never folds a triangle of the triangulation, and never moves a
// vertex on a wire.
TEST(RandomFaces, SmoothingKeepsEveryTrianglePositive) {
  for_fine_and_adaptive_faces(30, [](std::uint64_t seed, Mode mode) {
    const CDTInput in = cdt_input_of(random_face(seed, mode).input);
    auto cdt = built(in);
    tarnwick::cdt::refine::refine(cdt, in);
    const auto wire = cdt.wire_edge_vertex_flags();
    std::vector<Uv> before;
    for (std::size_t v = 0; v < cdt.num_vertices(); ++v) before.push_back(cdt.position(static_cast<std::uint32_t>(v)));
    tarnwick::cdt::refine::smooth(cdt, in, 5);
    for (std::size_t v = 0; v < cdt.num_vertices(); ++v) {
      if (wire[v]) {
        EXPECT_EQ(cdt.position(static_cast<std::uint32_t>(v)), before[v]);
      }
    }
    for (const auto& t : cdt.get_triangle_positions()) EXPECT_GT(ttypes::orient(t[0], t[1], t[2]), 0.0);
  });
}

// Smoothing as its rule reads, one vertex at a time from the adjacency lists
// and the triangle list: every round, each free vertex's target from the
// positions at the round's start; then, in handle order, the move is kept
// when the target is a position the triangulation accepts and every
// triangle around the vertex stays positive at the positions of that moment
// and keeps its angles at 1e-3 degrees or more (area squared against
// sin^2(1e-3 degrees) times the product of its two longest sides squared).
struct PlainSmoothing {
  std::vector<Uv> positions;
  std::size_t refused = 0;  // moves undone because a triangle would fold
  std::size_t flat = 0;     // moves undone because a triangle would be as good as flat
  std::size_t many = 0;     // free vertices with more than eight neighbours
  std::size_t hull = 0;     // free vertices with more neighbours than triangles
};

PlainSmoothing smoothed_plainly(const tarnwick::cdt::triangulation::CDT& cdt, std::size_t iterations) {
  const std::size_t n = cdt.num_vertices();
  const auto adj = cdt.vertex_adjacency();
  const auto tris = cdt.triangles();  // corners from the smallest handle
  std::vector<std::uint8_t> fixed = cdt.wire_edge_vertex_flags();
  for (auto h : cdt.handles()) fixed[h] = 1;
  std::vector<std::vector<std::size_t>> around(n);
  for (std::size_t t = 0; t < tris.size(); ++t)
    for (auto v : tris[t])
      if (!fixed[v]) around[v].push_back(t);
  PlainSmoothing r;
  for (std::size_t v = 0; v < n; ++v) {
    r.positions.push_back(cdt.position(static_cast<std::uint32_t>(v)));
    if (around[v].empty()) continue;
    r.many += adj[v].size() > 8;
    r.hull += adj[v].size() > around[v].size();
  }
  for (std::size_t it = 0; it < iterations; ++it) {
    const std::vector<Uv> start = r.positions;
    for (std::size_t v = 0; v < n; ++v) {
      if (around[v].empty()) continue;
      double su = 0, sv = 0;
      for (auto w : adj[v]) {
        su += start[w][0];
        sv += start[w][1];
      }
      const double k = static_cast<double>(adj[v].size());
      const Uv p = start[v];
      const Uv to{p[0] + (su / k - p[0]) * 0.5, p[1] + (sv / k - p[1]) * 0.5};
      if (tarnwick::cdt2::check_point(to[0], to[1]) != tarnwick::cdt2::InsertStatus::inserted) continue;
      r.positions[v] = to;
      for (auto t : around[v]) {
        const Uv a = r.positions[tris[t][0]], b = r.positions[tris[t][1]], c = r.positions[tris[t][2]];
        const double area = ttypes::orient(a, b, c);
        auto sq = [](const Uv& x, const Uv& y) { return (y[0] - x[0]) * (y[0] - x[0]) + (y[1] - x[1]) * (y[1] - x[1]); };
        std::array<double, 3> side{sq(a, b), sq(b, c), sq(c, a)};
        std::sort(side.begin(), side.end());
        const bool folds = !(area > 0.0);
        if (folds || area * area < 3.046174197557781e-10 * (side[1] * side[2])) {
          r.positions[v] = p;
          ++(folds ? r.refused : r.flat);
          break;
        }
      }
    }
  }
  return r;
}

TEST(RandomFaces, SmoothingEqualsPlainSmoothing) {
  std::size_t refused = 0, flat = 0, many = 0, hull = 0;
  for_fine_and_adaptive_faces(24, [&](std::uint64_t seed, Mode mode) {
    const CDTInput in = long_run_input(seed, mode);
    auto cdt = built(in);
    tarnwick::cdt::refine::refine(cdt, in);
    const PlainSmoothing want = smoothed_plainly(cdt, 5);
    auto wide = cdt;
    tarnwick::cdt::refine::smooth(cdt, in, 5);
    tarnwick::cdt::refine::smooth_in(wide, 5, tarnwick::cdt::refine::Width::wide);
    for (std::size_t v = 0; v < cdt.num_vertices(); ++v) {
      ASSERT_EQ(cdt.position(static_cast<std::uint32_t>(v)), want.positions[v]) << "vertex " << v;
      ASSERT_EQ(wide.position(static_cast<std::uint32_t>(v)), want.positions[v]) << "vertex " << v << ", wide";
    }
    refused += want.refused;
    flat += want.flat;
    many += want.many;
    hull += want.hull;
  });
  // Refinement keeps its points in the face, so free vertices on the hull
  // of the triangulation come from points put there by hand.
  for (const Uv far : {Uv{1.7, 0.4}, Uv{-0.6, -0.5}}) {
    CDTInput in;
    in.points = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    in.segments = {{0, 1}, {1, 2}, {2, 3}, {3, 0}};
    in.wires = {{0, 4}};
    in.target_edge_length = 0.3;
    auto cdt = built(in);
    tarnwick::cdt::refine::refine(cdt, in);
    cdt.insert_point(far);
    cdt.insert_point({far[0] + 0.1, far[1] + 0.3});
    const PlainSmoothing want = smoothed_plainly(cdt, 5);
    tarnwick::cdt::refine::smooth(cdt, in, 5);
    for (std::size_t v = 0; v < cdt.num_vertices(); ++v)
      ASSERT_EQ(cdt.position(static_cast<std::uint32_t>(v)), want.positions[v]) << "vertex " << v;
    hull += want.hull;
  }
  // A free vertex fanned out to a row of wire points (fixed) packed 1e-4
  // apart near the row's ends, with one more point above: the triangles at
  // the row's ends have angles of about 1.1e-3 degrees at the free vertex,
  // and its move, down towards the row or up away from it, would take them
  // below 1e-3 degrees. Turned by quarter turns, so that they come at other
  // places in the vertex's list.
  for (const double above : {10.0, 1000.0})
    for (int turn = 0; turn < 4; ++turn) {
      auto place = [turn](Uv p) {
        for (int q = 0; q < turn; ++q) p = {-p[1], p[0]};
        return p;
      };
      CDTInput in;
      for (int k = -19; k <= 19; ++k) in.points.push_back(place({0.1 * k, 0.0}));
      for (int k = 0; k <= 20; ++k) {
        in.points.push_back(place({2.0 - 1e-4 * k, 0.0}));
        in.points.push_back(place({-2.0 + 1e-4 * k, 0.0}));
      }
      in.points.push_back(place({0.0, above}));
      auto cdt = built(in);
      cdt.insert_point(place({0.0, 1.0}));
      ASSERT_EQ(cdt.vertex_adjacency()[in.points.size()].size(), in.points.size());
      const PlainSmoothing want = smoothed_plainly(cdt, 1);
      tarnwick::cdt::refine::smooth(cdt, in, 1);
      for (std::size_t h = 0; h < cdt.num_vertices(); ++h)
        ASSERT_EQ(cdt.position(static_cast<std::uint32_t>(h)), want.positions[h]) << "vertex " << h << ", turn " << turn;
      EXPECT_EQ(want.flat, 1u) << "above " << above << ", turn " << turn;
      EXPECT_EQ(want.refused, 0u) << "above " << above << ", turn " << turn;
      flat += want.flat;
    }
  // The faces reach the cases that take their own paths.
  EXPECT_GT(refused, 0u);
  EXPECT_GT(flat, 0u);
  EXPECT_GT(many, 0u);
  EXPECT_GT(hull, 0u);
}

// Refinement points that would land on wires (the square's midpoints),
// beyond the hull of the wire points (a convex polygon's box corners), and
// at wire crossings (the figure-eight): the queue still follows the full
// scan.
TEST(RandomFaces, QueueRefinementEqualsRescanOnSpecialFaces) {
  std::vector<std::pair<std::vector<Uv>, double>> faces;
  faces.push_back({{{0, 0}, {1, 0}, {1, 1}, {0, 1}}, 0.3});
  faces.push_back({{{0, 0}, {1, 1}, {1, 0}, {0, 1}}, 0.2});
  std::vector<Uv> disk;
  for (int i = 0; i < 40; ++i) disk.push_back({std::cos(i * std::numbers::pi / 20), std::sin(i * std::numbers::pi / 20)});
  faces.push_back({disk, 0.1});
  // A far hole: the box of the points reaches well beyond their hull.
  faces.push_back({{{0, 0}, {1, 0}, {1, 1}, {0, 1}, {12, 11}, {12.5, 11}, {12, 11.5}}, 0.5});
  for (const auto& [pts, target] : faces) {
    CDTInput in;
    in.points = pts;
    const std::size_t outer = pts.size() > 4 && pts[4][0] == 12 ? 4 : pts.size();
    for (std::size_t i = 0; i < outer; ++i) in.segments.push_back({i, (i + 1) % outer});
    in.wires = {{0, outer}};
    if (outer < pts.size()) {
      for (std::size_t i = outer; i < pts.size(); ++i)
        in.segments.push_back({i, i + 1 < pts.size() ? i + 1 : outer});
      in.wires.push_back({outer, pts.size()});
    }
    in.target_edge_length = target;
    in.min_angle_deg = 20.0;
    testing::internal::CaptureStderr();
    const std::size_t vertices = expect_refinements_agree(in);
    testing::internal::GetCapturedStderr();
    // The square's sides (and the disk's) are too long for the target: the
    // wires stay whole, and the triangles along them as long as they are.
    EXPECT_GT(vertices, pts.size());
  }
}

}  // namespace

namespace {

// Where a used vertex of the face mesh lies within rounding distance (1e-9
// of the wires' extent) of a wire segment without lying exactly on it (exact
// orientation test), or of another used vertex: such a vertex makes a sliver
// that lifting and welding in 3-D turn into overlapping triangles. Empty
// when the mesh is clear.
std::vector<std::string> clearance_faults(const tarnwick::mesher::types::FaceOutput& out) {
  std::vector<Uv> verts = out.boundary_uv_vertices;
  verts.insert(verts.end(), out.interior_uv_vertices.begin(), out.interior_uv_vertices.end());
  const std::size_t nb = out.num_boundary_vertices;
  double lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
  for (std::size_t i = 0; i < nb; ++i)
    for (int k = 0; k < 2; ++k) {
      lo[k] = std::min(lo[k], verts[i][k]);
      hi[k] = std::max(hi[k], verts[i][k]);
    }
  const double near = 1e-9 * std::max(hi[0] - lo[0], hi[1] - lo[1]);
  // The face's boundary: the sides used by one triangle; each runs along a
  // wire segment (and is one, or a piece of one split at a wire vertex).
  std::map<std::pair<std::size_t, std::size_t>, int> uses;
  std::vector<std::uint8_t> used(verts.size(), 0);
  for (const auto& t : out.triangles)
    for (int k = 0; k < 3; ++k) {
      used[t[k]] = 1;
      ++uses[std::minmax(t[k], t[(k + 1) % 3])];
    }
  std::vector<std::string> faults;
  for (const auto& [e, n] : uses) {
    if (n != 1) continue;
    const Uv a = verts[e.first], b = verts[e.second];
    for (std::size_t v = 0; v < verts.size(); ++v) {
      if (!used[v] || v == e.first || v == e.second) continue;
      if (dist_to_segment(verts[v], a, b) >= near) continue;
      if (tarnwick::predicates::orient2d(a.data(), b.data(), verts[v].data()) == 0.0) continue;
      faults.push_back("vertex " + std::to_string(v) + " near boundary side " + std::to_string(e.first) + "-" +
                       std::to_string(e.second));
    }
  }
  std::vector<std::size_t> order;
  for (std::size_t v = 0; v < verts.size(); ++v)
    if (used[v]) order.push_back(v);
  std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return verts[x][0] < verts[y][0]; });
  for (std::size_t i = 0; i < order.size(); ++i)
    for (std::size_t j = i + 1; j < order.size() && verts[order[j]][0] - verts[order[i]][0] < near; ++j)
      if (std::hypot(verts[order[j]][0] - verts[order[i]][0], verts[order[j]][1] - verts[order[i]][1]) < near)
        faults.push_back("vertices " + std::to_string(order[i]) + " and " + std::to_string(order[j]) + " coincide");
  return faults;
}

EdgeInput straight(Uv a, Uv b, int pieces) {
  EdgeInput e;
  for (int k = 0; k <= pieces; ++k)
    e.uv_points.push_back({a[0] + (b[0] - a[0]) * k / pieces, a[1] + (b[1] - a[1]) * k / pieces});
  return e;
}

}  // namespace

// Faces whose wire has sides far longer than the target: the triangles on
// such a side can never be split short enough, and splitting their other
// sides only drove new vertices towards the side, down to within rounding of
// it (denormal distances on a cylinder's seam).
TEST(WireClearance, LongWireSidesMakeNoSlivers) {
  const double two_pi = 2 * std::numbers::pi;
  struct Fixture {
    const char* name;
    std::vector<EdgeInput> wire;
    double target;
  };
  std::vector<Fixture> fixtures;
  // A cylinder's parameter rectangle: the circles in 64 pieces, the seam
  // (u = 0 and u = 2pi) one segment each.
  for (double t : {0.3, 0.1})
    fixtures.push_back({"cylinder rectangle",
                        {straight({0, 0}, {two_pi, 0}, 64), straight({two_pi, 0}, {two_pi, 2}, 1),
                         straight({two_pi, 2}, {0, 2}, 64), straight({0, 2}, {0, 0}, 1)},
                        t});
  fixtures.push_back({"rectangle 7 x 1, whole sides",
                      {straight({0, 0}, {7, 0}, 1), straight({7, 0}, {7, 1}, 1), straight({7, 1}, {0, 1}, 1),
                       straight({0, 1}, {0, 0}, 1)},
                      0.5});
  fixtures.push_back({"rectangle 1 x 1/3, long side in three",
                      {straight({0, 0}, {1, 0}, 3), straight({1, 0}, {1, 1.0 / 3}, 1),
                       straight({1, 1.0 / 3}, {0, 1.0 / 3}, 1), straight({0, 1.0 / 3}, {0, 0}, 1)},
                      0.05});
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(testing::Message() << f.name << " at " << f.target);
    FaceInput face;
    face.boundary_edges = f.wire;
    face.mode = MeshMode::Fine{f.target};
    const auto r = tarnwick::mesher::face::mesh_face(face);
    ASSERT_TRUE(r.has_value());
    const auto faults = clearance_faults(*r);
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, first: " << faults.front();
    std::vector<Uv> verts = r->boundary_uv_vertices;
    verts.insert(verts.end(), r->interior_uv_vertices.begin(), r->interior_uv_vertices.end());
    std::vector<Uv> corners;
    for (const auto& e : f.wire) corners.push_back(e.uv_points.front());
    double area = 0;
    for (const auto& t : r->triangles) {
      const double a = ttypes::orient(verts[t[0]], verts[t[1]], verts[t[2]]);
      EXPECT_GT(a, 0.0);
      area += 0.5 * a;
    }
    EXPECT_NEAR(area, polygon_area(corners), 1e-12 * polygon_area(corners));
  }
}

// No used vertex of any mode's mesh lies within rounding distance of a wire
// segment it is not exactly on, nor of another used vertex. The random
// faces' wires are their polygons' whole sides, often several times the
// target; every third face also gets much finer targets.
TEST(WireClearance, RandomFacesKeepVerticesOffTheWires) {
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    for (Mode mode : {Mode::Coarse, Mode::Fine, Mode::Adaptive}) {
      RandomFace f = random_face(seed, mode);
      if (seed % 3 == 0) {
        if (auto* fine = std::get_if<MeshMode::Fine>(&f.input.mode.value)) fine->target_edge_length *= 0.3;
        if (auto* ad = std::get_if<MeshMode::Adaptive>(&f.input.mode.value))
          for (double& h : ad->size_field.target_h) h *= 0.3;
      }
      SCOPED_TRACE(testing::Message() << static_cast<int>(mode) << " seed " << seed);
      const auto r = tarnwick::mesher::face::mesh_face(f.input);
      ASSERT_TRUE(r.has_value());
      const auto faults = clearance_faults(*r);
      EXPECT_TRUE(faults.empty()) << faults.size() << " faults, first: " << faults.front();
    }
  }
}
