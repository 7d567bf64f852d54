/*
 * Meshes a span of faces and returns their outputs in input order. With two or more faces, the
 * pool's parallel map takes them sorted by estimated cost, and each result is moved back to the
 * input position it came from.
 */
#include "mesher/batch.hpp"

#include <algorithm>
#include <numeric>

#include "base/pool.hpp"
#include "mesher/face.hpp"

namespace tarnwick::mesher::batch {

dag::FacesResult mesh_faces_parallel(std::span<const types::FaceInput> faces) {
  const std::size_t n = faces.size();
  std::vector<types::FaceOutput> outputs;
  // Zero or one face is meshed on the calling thread; an empty span yields an empty vector.
  if (n < 2) {
    for (const auto& f : faces) {
      auto r = face::mesh_face(f);
      if (!r) return std::unexpected(std::move(r.error()));
      outputs.push_back(std::move(*r));
    }
    return outputs;
  }

  // Most expensive first; equal costs keep input order. Costs are computed
  // once here (they are pure functions of the face).
  std::vector<double> cost(n);
  for (std::size_t k = 0; k < n; ++k) cost[k] = dag::estimate_cost(faces[k]);
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return cost[a] > cost[b]; });

  // Position s of results holds the result for face order[s].
  auto results = pool::parallel_map(n, [&](std::size_t s) { return face::mesh_face(faces[order[s]]); });

  for (auto& r : results)
    if (!r) return std::unexpected(std::move(r.error()));
  outputs.resize(n);
  for (std::size_t s = 0; s < n; ++s) outputs[order[s]] = std::move(*results[s]);
  return outputs;
}

}  // namespace tarnwick::mesher::batch
