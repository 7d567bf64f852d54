// Delaunay3D: the tetrahedral store of the volume side.
//
// One slot per tetrahedron with its four corners and four neighbours, ghost
// tetrahedra (v[3] == NONE) closing the convex hull, recycled slots, optional
// per-vertex incident lists, point location, the Bowyer-Watson construction,
// and the local edits (face split, edge splits, Steiner insertion) that
// boundary recovery uses.
//
// Conventions:
// - n[i] is the neighbour across the face opposite v[i] (face i).
// - Face i as an ordered triple (canonical face order):
//     0: (v1, v2, v3)   1: (v0, v3, v2)   2: (v0, v1, v3)   3: (v0, v2, v1)
//   For a positively oriented tet, orient_3d(face i, v[i]) < 0, so a point
//   strictly beyond face i gives orient_3d(face i, p) > 0.
// - A ghost holds hull face (v0, v1, v2) with `interior` on its non-positive
//   side; n[3] is the real tet inside, n[0..2] the neighbouring ghosts.
// - A slot is live when it is below tets.size() and not flagged in `deleted`
//   (a slot at or past the end of `deleted` counts as live).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/hash.hpp"
#include "volume/predicates3d.hpp"

namespace tarnwick::volume::delaunay3d {

using Point = predicates3d::Point;

// No neighbour; as v[3], the ghost vertex at infinity.
inline constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();

// One cache line per slot: aligned to 64 bytes (the size of the record), so
// that reading a tet never touches two lines.
struct alignas(64) Tet {
  std::array<std::size_t, 4> v;
  std::array<std::size_t, 4> n;
};

// Answers of the exact in-sphere test for the questions its filters leave
// open, kept by the five points' coordinates in argument order. Builds of
// overlapping point sets ask many of the same questions: boundary recovery
// rebuilds one growing cavity dozens of times, and lattice points that lie
// exactly on one sphere send nearly every such question to the slow test.
// An answer is a pure function of the coordinates, so a build that reads the
// memo makes exactly the store it would make without it.
class InSphereMemo {
 public:
  // detail::in_sphere_slow(a, b, c, d, e), looked up or computed and kept.
  double in_sphere_slow(const Point& a, const Point& b, const Point& c, const Point& d,
                        const Point& e);
  std::size_t answers_kept() const { return answers_.size(); }

 private:
  using Key = std::array<std::uint64_t, 15>;
  // Past this many answers new ones are computed without being kept.
  static constexpr std::size_t MAX_ANSWERS = std::size_t{1} << 16;
  tw::HashMap<Key, double> answers_;
};

// One planned tet of a local split: its corners, the face of the replaced tet
// it keeps, and the replaced tet's neighbour across that face (or NONE).
struct Child {
  std::array<std::size_t, 4> tet;
  std::array<std::size_t, 3> outer_face;
  std::size_t outer_neighbour;
};

// A tet that a local split replaced: its slot and its record from before the
// split (the slot itself may already hold one of the new tets).
struct Replaced {
  std::size_t slot;
  Tet tet;
};

struct Delaunay3D {
  std::vector<Point> verts;
  std::vector<Tet> tets;
  std::vector<std::size_t> free;       // LIFO of freed slots; may hold stale entries
  std::vector<std::uint8_t> deleted;   // may be shorter than tets (missing = live)
  std::vector<std::vector<std::uint32_t>> vert_tets;  // empty = not built
  Point interior{0.0, 0.0, 0.0};
  std::size_t last = 0;  // walk hint

  Delaunay3D() = default;
  // Delaunay tetrahedralization of `points` (vertex k = points[k]), closed by
  // ghosts. Points that cannot be inserted (duplicates, ...) keep their id and
  // lie in no tet.
  explicit Delaunay3D(std::span<const Point> points);
  // The same store, with the slow in-sphere answers read from and added to
  // `memo` (none when null).
  Delaunay3D(std::span<const Point> points, InSphereMemo* memo);

  // --- slots and vertices ---
  std::size_t push_vertex(const Point& p);
  std::size_t alloc_tet(const Tet& tet);
  void free_tet(std::size_t t);
  void build_vert_tets();
  std::vector<std::array<std::size_t, 4>> extract_tets() const;
  std::array<std::size_t, 4> oriented_hull_tet(std::size_t a, std::size_t b, std::size_t c) const;
  std::array<std::size_t, 4> oriented_hull_tet_pt(std::size_t a, std::size_t b, std::size_t c,
                                                  const Point& p) const;

  bool is_live(std::size_t t) const {
    return t < tets.size() && (t >= deleted.size() || deleted[t] == 0);
  }
  bool is_deleted(std::size_t t) const { return t < deleted.size() && deleted[t] != 0; }

  // --- conflict test and location ---
  bool tet_conflicts(std::size_t t, const Point& p) const;
  std::optional<std::size_t> find_containing_tet(const Point& p) const;

  // --- local edits (all or nothing) ---
  std::optional<std::size_t> split_face_on_constraint(std::size_t a, std::size_t b, std::size_t c,
                                                      const Point& p);
  bool split_edge_at_vertex(std::size_t a, std::size_t b, std::size_t w);
  std::optional<std::size_t> insert_steiner_local(const Point& p);
  std::optional<std::size_t> classify_and_split(std::size_t t, const std::array<double, 4>& o,
                                                double tol, const Point& p);
  std::optional<std::size_t> classify_and_split_within(std::size_t t, const std::array<double, 4>& o,
                                                       double tol, const Point& p);
  std::optional<std::size_t> split_edge_on_constraint(std::size_t ea, std::size_t eb,
                                                      const Point& p);

  // Links freshly allocated slots to each other and, through the children's
  // outer faces, to the surrounding tets (both directions). `replaced` lists
  // the tets the split removed and `parent[k]` indexes the one that child k
  // was cut from; they settle faces that more than two new tets hold.
  void link_new_slots(std::span<const std::size_t> slots, std::span<const Child> children,
                      std::span<const Replaced> replaced, std::span<const std::size_t> parent);

 private:
  std::optional<std::size_t> split_1_to_4(std::size_t t, const Point& p);
};

// Face indices (i, j) such that t1 without t1[i] and t2 without t2[j] hold
// the same three ids; NONE takes part like any id.
std::optional<std::pair<std::size_t, std::size_t>> shared_face_indices(
    const std::array<std::size_t, 4>& t1, const std::array<std::size_t, 4>& t2);

// True when x and y hold the same ids with the same multiplicities.
bool faces_match(const std::array<std::size_t, 3>& x, const std::array<std::size_t, 3>& y);

// Indices 0..n-1 sorted stably by 63-bit Morton key over the points' box.
std::vector<std::size_t> morton_order(std::span<const Point> points);

namespace detail {

// The three corners of face i of the corner array `v` in canonical order, for
// any id type (the construction also works on 32-bit ids).
template <class Id>
inline std::array<Id, 3> canonical_triple(const Id* v, int i) {
  switch (i) {
    case 0: return {v[1], v[2], v[3]};
    case 1: return {v[0], v[3], v[2]};
    case 2: return {v[0], v[1], v[3]};
    default: return {v[0], v[2], v[1]};
  }
}

// Three ids sorted ascending, for any id type.
template <class Id>
inline std::array<Id, 3> sorted_triple(std::array<Id, 3> f) {
  if (f[0] > f[1]) std::swap(f[0], f[1]);
  if (f[1] > f[2]) std::swap(f[1], f[2]);
  if (f[0] > f[1]) std::swap(f[0], f[1]);
  return f;
}

}  // namespace detail

// Face i of `t` in canonical order.
inline std::array<std::size_t, 3> canonical_face(const std::array<std::size_t, 4>& v, int i) {
  return detail::canonical_triple(v.data(), i);
}

// The three ids of a face sorted ascending (NONE sorts last).
inline std::array<std::size_t, 3> face_key(std::array<std::size_t, 3> f) { return detail::sorted_triple(f); }

namespace detail {

[[noreturn, gnu::cold, gnu::noinline]] void index_failure(const char* what, std::size_t i, std::size_t n);

// Checked index for the hot loops: the failure path stays out of line.
inline std::size_t idx(std::size_t i, std::size_t n, const char* what) {
  if (i >= n) [[unlikely]]
    index_failure(what, i, n);
  return i;
}

inline bool same_key(const std::array<std::size_t, 3>& x, const std::array<std::size_t, 3>& y) {
  return x[0] == y[0] && x[1] == y[1] && x[2] == y[2];
}

// First face index j of `v` (the face opposite v[j]) whose ids, sorted,
// equal the sorted `key`; -1 when there is none.
inline int face_with_key(const std::array<std::size_t, 4>& v, const std::array<std::size_t, 3>& key) {
  const bool distinct_v = v[0] != v[1] && v[0] != v[2] && v[0] != v[3] && v[1] != v[2] &&
                          v[1] != v[3] && v[2] != v[3];
  if (distinct_v && key[0] != key[1] && key[1] != key[2]) {
    // Distinct ids on both sides: the face matches exactly when the other
    // three corners all lie in the key, i.e. only v[j] is missing from it.
    int missing = -1, count = 0;
    for (int k = 0; k < 4; ++k) {
      if (v[k] == key[0] || v[k] == key[1] || v[k] == key[2]) ++count;
      else missing = k;
    }
    return count == 3 ? missing : -1;
  }
  for (int j = 0; j < 4; ++j) {
    std::array<std::size_t, 3> f{};
    int k = 0;
    for (int i = 0; i < 4; ++i)
      if (i != j) f[k++] = v[i];
    if (same_key(face_key(f), key)) return j;
  }
  return -1;
}

}  // namespace detail

// Store validity: neighbour links symmetric over live slots; every face in at
// most two live tets; every real tet positively oriented; NONE only in a
// ghost's v[3]; incident lists (when built) equal to a rebuild; the real tets'
// summed volume equal to the hull's volume. Returns the first problem found.
std::optional<std::string> check_store(const Delaunay3D& d);

}  // namespace tarnwick::volume::delaunay3d
