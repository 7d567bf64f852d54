/*
 * Meshes a scene whose faces share edges, some of which must first be discretised. Each curve edge
 * runs as its own task and fills a per-edge parameter cell. Each face keeps an atomic count of the
 * distinct curve edges it reads, and it is queued by the task whose decrement brings that count to
 * zero, or at once when the count starts at zero. A face task evaluates its pcurves at the cell
 * parameters, snaps junctions with tiny gaps and meshes the face into its slot; after the group
 * finishes, failures and then slots are read in index order.
 */
#include "mesher/scene.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "base/fail.hpp"
#include "base/pool.hpp"
#include "mesher/face.hpp"

namespace tarnwick::mesher::scene {

// With both an edge index and a pcurve, the points are the pcurve evaluated at each parameter of
// the referenced cell, which must already be filled; otherwise the face edge's own uv_points are
// copied.
types::EdgeInput resolve_edge(const SceneFaceEdge& fe, const ParamCells& cells) {
  types::EdgeInput out;
  out.edge_id = fe.edge_id;
  out.reversed = fe.reversed;
  if (fe.edge_index && fe.pcurve) {
    const std::size_t i = checked_index(*fe.edge_index, cells.size(), "scene edge index");
    TW_CHECK(cells[i].has_value(), "scene edge parameters are not resolved");
    const auto& params = *cells[i];
    out.uv_points.reserve(params.size());
    for (double t : params) out.uv_points.push_back(fe.pcurve->value(t));
  } else {
    out.uv_points = fe.uv_points;
  }
  return out;
}

namespace {

Uv start_point(const types::EdgeInput& e) { return e.reversed ? e.uv_points.back() : e.uv_points.front(); }
Uv end_point(const types::EdgeInput& e) { return e.reversed ? e.uv_points.front() : e.uv_points.back(); }

double chord(const types::EdgeInput& e) {
  const Uv& a = e.uv_points.front();
  const Uv& b = e.uv_points.back();
  return std::hypot(b[0] - a[0], b[1] - a[1]);
}

}  // namespace

// Each flagged index i names the junction from the previous edge (taken cyclically) into edge i.
// The snap moves edge i's start onto the previous edge's end when the gap is nonzero and at most
// 0.001 times the longer chord of the two edges. For example, chords 2 and 5 allow gaps up to
// 0.005, so a gap of 0.003 snaps and a gap of 0.01 is left. A flag list of the wrong length, or
// fewer than two edges, changes nothing.
void apply_junction_snaps(std::vector<types::EdgeInput>& edges, const std::vector<bool>& snaps) {
  const std::size_t n = edges.size();
  if (snaps.size() != n || n < 2) return;
  for (std::size_t i = 0; i < n; ++i) {
    if (!snaps[i]) continue;
    const std::size_t p = (i + n - 1) % n;
    // A flagged junction needs a point on both sides of it.
    TW_CHECK(!edges[p].uv_points.empty() && !edges[i].uv_points.empty(),
             "snapped scene edge " + std::to_string(edges[p].uv_points.empty() ? p : i) + " has no points");
    const Uv prev_end = end_point(edges[p]);
    const Uv start = start_point(edges[i]);
    const double du = start[0] - prev_end[0], dv = start[1] - prev_end[1];
    if (du * du + dv * dv == 0.0) continue;
    const double ca = chord(edges[p]), cb = chord(edges[i]);
    double larger;
    // A NaN chord is replaced by the other edge's chord.
    if (std::isnan(ca))
      larger = cb;
    else if (std::isnan(cb))
      larger = ca;
    else
      larger = std::max(ca, cb);
    const double gap = std::sqrt(du * du + dv * dv);
    if (gap > 0.001 * larger) continue;
    // In traversal order, the start of a reversed edge is its last stored point.
    Uv& target = edges[i].reversed ? edges[i].uv_points.back() : edges[i].uv_points.front();
    target = prev_end;
  }
}

namespace {

struct Slot {
  std::mutex mutex;
  std::optional<std::expected<types::FaceOutput, error::MesherError>> value;
};

// State shared by every task of one call. cells holds one parameter list per edge, and dependents
// lists, for each curve edge, the faces awaiting it. waiting counts, for each face, the curve
// edges it still awaits, and slots receive the face results.
struct Shared {
  const std::vector<SceneEdge>& edges;
  const std::vector<SceneFace>& faces;
  double tolerance;
  double angular_tolerance;
  ParamCells cells;
  std::vector<std::vector<std::size_t>> dependents;
  std::unique_ptr<std::atomic<std::size_t>[]> waiting;
  std::vector<Slot> slots;
  // An internal failure of a task, held per face and per edge (each written
  // by its one task), so that the call ends with the same failure whatever
  // the order in which the tasks ran.
  std::vector<std::exception_ptr> face_failure, edge_failure;
  pool::TaskGroup group;
};

void mesh_one_face(Shared& s, std::size_t k);
void discretize_one_edge(Shared& s, std::size_t i);

void run_face(Shared& s, std::size_t k) {
  try {
    mesh_one_face(s, k);
  } catch (...) {
    s.face_failure[k] = std::current_exception();
  }
}

void run_edge(Shared& s, std::size_t i) {
  try {
    discretize_one_edge(s, i);
  } catch (...) {
    s.edge_failure[i] = std::current_exception();
  }
}

void mesh_one_face(Shared& s, std::size_t k) {
  const SceneFace& face = s.faces[k];
  types::FaceInput in;
  in.face_id = face.face_id;
  in.boundary_edges.reserve(face.boundary_edges.size());
  for (const auto& fe : face.boundary_edges) in.boundary_edges.push_back(resolve_edge(fe, s.cells));
  apply_junction_snaps(in.boundary_edges, face.snaps);
  in.holes.reserve(face.holes.size());
  for (const auto& wire : face.holes) {
    std::vector<types::EdgeInput> resolved;
    resolved.reserve(wire.size());
    for (const auto& fe : wire) resolved.push_back(resolve_edge(fe, s.cells));
    in.holes.push_back(std::move(resolved));
  }
  for (std::size_t h = 0; h < in.holes.size() && h < face.hole_snaps.size(); ++h)
    apply_junction_snaps(in.holes[h], face.hole_snaps[h]);
  in.is_planar = face.is_planar;
  in.mode = face.mode;
  auto result = face::mesh_face(in);
  std::lock_guard<std::mutex> lock(s.slots[k].mutex);
  s.slots[k].value = std::move(result);
}

void discretize_one_edge(Shared& s, std::size_t i) {
  // Only edges without Params get a task, so this holds a Curve here.
  const auto& job = std::get<SceneEdge::Curve>(s.edges[i].value);
  auto params = curves::discretize_curve3(job.curve, job.t0, job.t1, s.tolerance, s.angular_tolerance);
  // The cell is written by this task only; faces read it after their counter
  // reached zero, which the counter's sequentially consistent decrement orders
  // after this write.
  if (!s.cells[i]) s.cells[i] = std::move(params);
  // A face appears at most once in one edge's dependents, so its counter drops once per distinct
  // edge, and only the task that sees the value 1 queues it. If discretisation throws, these faces
  // are never queued; their slots stay empty, but the edge's failure is rethrown before the slots
  // are read.
  for (std::size_t k : s.dependents[i]) {
    if (s.waiting[k].fetch_sub(1, std::memory_order_seq_cst) == 1) s.group.run([&s, k] { run_face(s, k); });
  }
}

}  // namespace

dag::FacesResult mesh_faces_scene(std::vector<SceneEdge> edges, std::vector<SceneFace> faces, double tolerance,
                                  double angular_tolerance) {
  // With no faces nothing is discretised, even when edges are given.
  if (faces.empty()) return std::vector<types::FaceOutput>{};
  const std::size_t ne = edges.size(), nf = faces.size();
  Shared s{edges,
           faces,
           tolerance,
           angular_tolerance,
           ParamCells(ne),
           std::vector<std::vector<std::size_t>>(ne),
           std::make_unique<std::atomic<std::size_t>[]>(nf),
           std::vector<Slot>(nf),
           std::vector<std::exception_ptr>(nf),
           std::vector<std::exception_ptr>(ne),
           {}};

  // Only face edges that use both an index and a pcurve into a Curve edge are awaited. A Params
  // edge's cell is filled below before any task starts. Indices are checked here, on the calling
  // thread, before any task runs.
  auto awaits = [&](const SceneFaceEdge& fe, std::vector<std::size_t>& out) {
    if (!fe.edge_index || !fe.pcurve) return;
    const std::size_t i = checked_index(*fe.edge_index, ne, "scene edge index");
    if (std::holds_alternative<SceneEdge::Curve>(edges[i].value)) out.push_back(i);
  };
  for (std::size_t k = 0; k < nf; ++k) {
    std::vector<std::size_t> wanted;
    for (const auto& fe : faces[k].boundary_edges) awaits(fe, wanted);
    for (const auto& wire : faces[k].holes)
      for (const auto& fe : wire) awaits(fe, wanted);
    // Duplicates are removed so that the counter equals the number of decrements it will receive.
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    for (std::size_t i : wanted) s.dependents[i].push_back(k);
    s.waiting[k].store(wanted.size(), std::memory_order_relaxed);
  }

  std::vector<std::size_t> curve_edges;
  for (std::size_t i = 0; i < ne; ++i) {
    if (auto* p = std::get_if<SceneEdge::Params>(&edges[i].value))
      s.cells[i] = p->params;
    else
      curve_edges.push_back(i);
  }

  // Faces that need no curve edge are queued before the edge tasks, and every edge without Params
  // is discretised even when no face reads it.
  for (std::size_t k = 0; k < nf; ++k)
    if (s.waiting[k].load(std::memory_order_relaxed) == 0) s.group.run([&s, k] { run_face(s, k); });
  for (std::size_t i : curve_edges) s.group.run([&s, i] { run_edge(s, i); });
  s.group.wait();
  // The lowest face whose task failed, else the lowest edge.
  for (const std::exception_ptr& e : s.face_failure)
    if (e) std::rethrow_exception(e);
  for (const std::exception_ptr& e : s.edge_failure)
    if (e) std::rethrow_exception(e);

  std::vector<types::FaceOutput> out;
  out.reserve(nf);
  for (auto& slot : s.slots) {
    std::lock_guard<std::mutex> lock(slot.mutex);
    // An empty slot means the face never ran; the failures that can leave one empty were rethrown
    // above.
    if (!slot.value) return std::unexpected(error::MesherError::meshing_failed("scene face was not processed"));
    if (!*slot.value) return std::unexpected(std::move(slot.value->error()));
    out.push_back(std::move(**slot.value));
  }
  return out;
}

}  // namespace tarnwick::mesher::scene
