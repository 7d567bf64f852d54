// The records that travel along the road of one face, from its description in
// parameter space to its triangle mesh.
#pragma once

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "base/types.hpp"
#include "size_field.hpp"

namespace tarnwick::mesher::types {

// Holds one of three meshing choices, and a default-built mode is Coarse. fine() and adaptive()
// point into the variant, or return null when another choice is held.
struct MeshMode {
  struct Coarse {};
  struct Fine {
    double target_edge_length;
  };
  struct Adaptive {
    size_field::SizeField size_field;
  };
  std::variant<Coarse, Fine, Adaptive> value{Coarse{}};

  MeshMode() = default;
  MeshMode(Coarse c) : value(c) {}
  MeshMode(Fine f) : value(f) {}
  // The Adaptive alternative carries a SizeField with several per-node vectors, so it is moved
  // into place.
  MeshMode(Adaptive a) : value(std::move(a)) {}

  bool is_coarse() const { return std::holds_alternative<Coarse>(value); }
  const Fine* fine() const { return std::get_if<Fine>(&value); }
  const Adaptive* adaptive() const { return std::get_if<Adaptive>(&value); }
};

struct EdgeInput {
  std::uint64_t edge_id = 0;
  std::vector<Uv> uv_points;
  bool reversed = false;
};

struct FaceInput {
  std::uint64_t face_id = 0;
  std::vector<EdgeInput> boundary_edges;
  std::vector<std::vector<EdgeInput>> holes;
  bool is_planar = false;
  MeshMode mode;
};

struct FaceOutput {
  std::uint64_t face_id = 0;
  std::vector<Uv> interior_uv_vertices;
  std::vector<Tri> triangles;  // indices into boundary_uv_vertices ++ interior_uv_vertices
  std::size_t num_boundary_vertices = 0;
  std::vector<Uv> boundary_uv_vertices;
};

}  // namespace tarnwick::mesher::types

namespace tw = tarnwick;
