// The half-edge triangle mesh that MeshAdapt works on, in the (u, v) parameter
// plane of one face. Nothing is ever removed: a deleted face keeps its slot
// with a flag, a removed vertex stays in place detached (he == NONE), and new
// records are appended, so an index handed out once stays valid for the life
// of the mesh.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/types.hpp"

namespace tarnwick::meshadapt::bds {

// The reserved index value: a missing vertex, half-edge or face.
inline constexpr std::size_t NONE = SIZE_MAX;

// A short list that keeps its first N entries in place and only allocates
// past them; ring queries return these so that the common case allocates
// nothing.
template <class T, std::size_t N>
class SmallVec {
 public:
  SmallVec() = default;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() { return size_ > N ? heap_.data() : inline_.data(); }
  const T* data() const { return size_ > N ? heap_.data() : inline_.data(); }
  T* begin() { return data(); }
  T* end() { return data() + size_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }
  T& operator[](std::size_t i) { return data()[i]; }
  const T& operator[](std::size_t i) const { return data()[i]; }
  T& back() { return data()[size_ - 1]; }
  const T& back() const { return data()[size_ - 1]; }

  void push_back(const T& x) {
    if (size_ < N) {
      inline_[size_] = x;
    } else {
      if (size_ == N) {
        heap_.clear();
        heap_.reserve(2 * N);
        heap_.assign(inline_.begin(), inline_.end());
      }
      heap_.push_back(x);
    }
    ++size_;
  }
  void clear() {
    size_ = 0;
    heap_.clear();
  }
  bool contains(const T& x) const {
    for (const T& y : *this)
      if (y == x) return true;
    return false;
  }

 private:
  std::array<T, N> inline_{};
  std::vector<T> heap_;  // holds every entry once there are more than N
  std::size_t size_ = 0;
};

using Ring = SmallVec<std::size_t, 8>;

struct BDSVertex {
  std::size_t id = NONE;
  Uv uv{};
  Point3 xyz{};
  std::size_t he = NONE;  // a half-edge leaving this vertex in a live face
  bool boundary = false;  // on the mesh boundary when the mesh was built
};

struct BDSHalfEdge {
  std::size_t id = NONE;
  std::size_t origin = NONE;
  std::size_t face = NONE;
  std::size_t twin = NONE;
  std::size_t next = NONE;
  std::size_t prev = NONE;
};

struct BDSFace {
  std::size_t id = NONE;
  std::size_t he = NONE;
  bool deleted = false;
};

struct BDSMesh {
  std::vector<BDSVertex> vertices;
  std::vector<BDSHalfEdge> half_edges;
  std::vector<BDSFace> faces;

  // One vertex per point (xyz = (u, v, 0)) and one face per triangle; edges
  // with a single triangle mark their endpoints as boundary. A corner index
  // not below the number of points is an internal failure.
  static BDSMesh from_triangles(std::span<const Uv> uv, std::span<const Tri> triangles);

  // The live faces in face order over the vertices they use, renumbered in
  // ascending old index.
  std::pair<std::vector<Uv>, std::vector<Tri>> to_triangles() const;

  // Ring of v: the half-edges leaving it, counter-clockwise from its he to the
  // boundary, then clockwise from he to the other boundary side. Empty for a
  // vertex whose he is NONE.
  Ring vertex_half_edges(std::size_t v) const;
  // The vertices joined to v by an edge, in the same ring order.
  Ring vertex_neighbors(std::size_t v) const;
  // The distinct live faces around v, in the same ring order.
  Ring vertex_faces(std::size_t v) const;

  // Range-checked record access; an index out of range is an internal failure.
  const BDSVertex& vertex(std::size_t v) const;
  const BDSHalfEdge& half_edge(std::size_t h) const;
  const BDSFace& face(std::size_t f) const;
  // origin(next(h)).
  std::size_t destination(std::size_t h) const;
};

}  // namespace tarnwick::meshadapt::bds

namespace tw = tarnwick;
