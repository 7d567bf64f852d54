/*
 * Meshes a vector of faces across the pool using one shared max-heap of face indices keyed by
 * estimated cost. Every pool thread runs a worker that pops the costliest remaining face, meshes
 * it and stores the output or error in that face's own slot. Once all workers return, an exception
 * is rethrown for the lowest face that threw. Otherwise the slots are read in input order, and the
 * first error by input position is returned.
 */
#include "mesher/dag.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <queue>
#include <thread>
#include <variant>

#include "base/pool.hpp"
#include "mesher/face.hpp"

namespace tarnwick::mesher::dag {

// Points are counted per edge as given, so a point shared by two edges counts twice; for example,
// three edges of 10 points give 30 on a coarse face and 300 otherwise.
double estimate_cost(const types::FaceInput& face) {
  std::size_t points = 0;
  for (const auto& e : face.boundary_edges) points += e.uv_points.size();
  for (const auto& wire : face.holes)
    for (const auto& e : wire) points += e.uv_points.size();
  double cost = static_cast<double>(points);
  return face.mode.is_coarse() ? cost : cost * 10.0;
}

namespace {

// With this comparator the priority_queue's top is the largest cost.
struct ByCost {
  // Costs are point counts (never NaN), so plain < is a strict weak order.
  bool operator()(const PrioritizedFace& a, const PrioritizedFace& b) const { return a.cost < b.cost; }
};

using SlotValue = std::variant<std::monostate, types::FaceOutput, error::MesherError>;

struct Slot {
  std::mutex mutex;
  SlotValue value;
};

}  // namespace

// costs must hold one entry per face, since it is indexed by face position.
FacesResult MeshDag::execute() const {
  const std::size_t n = faces.size();
  std::mutex heap_mutex;
  std::priority_queue<PrioritizedFace, std::vector<PrioritizedFace>, ByCost> heap;
  {
    std::lock_guard<std::mutex> lock(heap_mutex);
    for (std::size_t k = 0; k < n; ++k) heap.push({k, costs[k]});
  }
  std::vector<Slot> slots(n);
  // An internal failure of a face's meshing, held per face (each written by
  // the one worker that took the face), so that the call ends with the
  // lowest face's failure whatever the order the workers met them in.
  std::vector<std::exception_ptr> failure(n);
  std::atomic<std::size_t> completed{0};

  auto pop = [&]() -> std::optional<PrioritizedFace> {
    std::lock_guard<std::mutex> lock(heap_mutex);
    if (heap.empty()) return std::nullopt;
    PrioritizedFace top = heap.top();
    heap.pop();
    return top;
  };
  auto worker = [&] {
    for (;;) {
      if (auto entry = pop()) {
        try {
          auto result = face::mesh_face(faces[entry->index]);
          std::lock_guard<std::mutex> lock(slots[entry->index].mutex);
          if (result)
            slots[entry->index].value = std::move(*result);
          else
            slots[entry->index].value = std::move(result.error());
        } catch (...) {
          failure[entry->index] = std::current_exception();
        }
        completed.fetch_add(1, std::memory_order_seq_cst);
        continue;
      }
      // Nothing is pushed after the workers start, so a failed pop means every face has already
      // been taken. A worker can leave while others are still meshing because group.wait below
      // covers them.
      if (completed.load(std::memory_order_seq_cst) >= n) return;
      std::this_thread::yield();
      bool empty;
      {
        std::lock_guard<std::mutex> lock(heap_mutex);
        empty = heap.empty();
      }
      if (empty) return;
    }
  };

  {
    pool::TaskGroup group;
    const std::size_t workers = pool::num_threads();
    for (std::size_t w = 0; w < workers; ++w) group.run(worker);
    group.wait();
  }
  for (const std::exception_ptr& e : failure)
    if (e) std::rethrow_exception(e);

  std::vector<types::FaceOutput> out;
  out.reserve(n);
  for (auto& slot : slots) {
    std::lock_guard<std::mutex> lock(slot.mutex);
    // An empty slot means no worker wrote it; a face whose meshing threw has already been rethrown
    // above.
    if (std::holds_alternative<std::monostate>(slot.value))
      return std::unexpected(error::MesherError::meshing_failed("face was not processed by any worker"));
    if (auto* err = std::get_if<error::MesherError>(&slot.value)) return std::unexpected(std::move(*err));
    out.push_back(std::move(std::get<types::FaceOutput>(slot.value)));
  }
  return out;
}

FacesResult mesh_faces_dag(std::vector<types::FaceInput> faces) {
  MeshDag dag;
  // costs is filled before faces is moved in, because the loop reads the caller's vector. Zero
  // faces give an empty vector, and a single face is meshed inline without starting workers.
  dag.costs.reserve(faces.size());
  for (const auto& f : faces) dag.costs.push_back(estimate_cost(f));
  dag.faces = std::move(faces);
  if (dag.faces.empty()) return std::vector<types::FaceOutput>{};
  if (dag.faces.size() == 1) {
    auto r = face::mesh_face(dag.faces[0]);
    if (!r) return std::unexpected(std::move(r.error()));
    std::vector<types::FaceOutput> out;
    out.push_back(std::move(*r));
    return out;
  }
  return dag.execute();
}

}  // namespace tarnwick::mesher::dag
