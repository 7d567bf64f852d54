#include "volume/boundary_recovery/cavity_fill.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <tuple>
#include <utility>

#include "base/fail.hpp"
#include "base/hash.hpp"
#include "volume/boundary_recovery/edge_recovery.hpp"
#include "volume/boundary_recovery/face_recovery.hpp"
#include "volume/boundary_recovery/queries.hpp"
#include "volume/predicates3d.hpp"

namespace tarnwick::volume::boundary_recovery {

using delaunay3d::canonical_face;
using delaunay3d::Delaunay3D;
using delaunay3d::face_key;
using delaunay3d::NONE;
using delaunay3d::Point;
using predicates3d::orient_3d;

using Face = std::array<std::size_t, 3>;
using Quad = std::array<std::size_t, 4>;

namespace {

// Recovery passes over the required faces.
constexpr int MAX_PASSES = 4;

const Point& point_of(std::span<const Point> points, std::size_t id) {
  return points[tw::checked_index(id, points.size(), "cavity fill: vertex")];
}

// What the flip tools read of the local store besides its fixed points: the
// slots, the free list and the deletion flags.
using StoreState = LocalBuild::Slots;

void capture(const Delaunay3D& d, StoreState& s) {
  s.tets.assign(d.tets.begin(), d.tets.end());
  s.free.assign(d.free.begin(), d.free.end());
  s.deleted.assign(d.deleted.begin(), d.deleted.end());
}

void restore(Delaunay3D& d, const StoreState& s) {
  d.tets.assign(s.tets.begin(), s.tets.end());
  d.free.assign(s.free.begin(), s.free.end());
  d.deleted.assign(s.deleted.begin(), s.deleted.end());
}

bool unchanged(const Delaunay3D& d, const StoreState& s) {
  static_assert(sizeof(delaunay3d::Tet) == 8 * sizeof(std::size_t), "a slot has no padding");
  return d.tets.size() == s.tets.size() && d.free == s.free && d.deleted == s.deleted &&
         (d.tets.empty() ||
          std::memcmp(d.tets.data(), s.tets.data(), d.tets.size() * sizeof(delaunay3d::Tet)) == 0);
}

// One turn of the flip tools at a missing required face: its missing edges
// by budgeted edge recovery, then the face itself. `at_vertex`, when set,
// answers for the store as it is; the turn drops it once it flips. The budget
// each edge recovery leaves is appended to `budgets_left`.
void take_turn(Delaunay3D& local, const Face& f, std::optional<SlotsAtVertex>& at_vertex,
               std::vector<std::uint32_t>& budgets_left) {
  // The local mesh protects nothing: every one of its faces may be flipped.
  static const EdgeSet no_edges;
  static const FaceSet no_faces;
  const std::pair<std::size_t, std::size_t> edges[3] = {{f[0], f[1]}, {f[1], f[2]}, {f[2], f[0]}};
  for (const auto& [u, w] : edges) {
    if (at_vertex ? at_vertex->has_edge(local, u, w) : edge_exists_in_tets(local, u, w)) continue;
    at_vertex.reset();
    std::uint32_t budget = FLIP_BUDGET_START;
    recover_edge_by_flips_budgeted(local, u, w, no_edges, no_faces, budget);
    note_flip_budget_used(budget);
    budgets_left.push_back(budget);
  }
  at_vertex.reset();
  if (!recover_face_by_diagonal_swap(local, f[0], f[1], f[2], true))
    recover_face_by_edge_flips(local, f[0], f[1], f[2]);
}

// Stores of remembered turns kept per built store, and the bytes of their
// slots; past either, a fill flips without looking its turns up. (A cavity
// of many thousand tets has stores of megabytes.)
constexpr std::size_t MAX_REMEMBERED_STORES = 64;
constexpr std::size_t MAX_REMEMBERED_BYTES = std::size_t{32} << 20;

// One pass of the flip tools over every required face of the local mesh;
// true when every face was already there at its turn. With `memo`, `at`
// names the store `local` holds (NONE: a store not remembered) and follows
// it through the pass.
bool recovery_pass(Delaunay3D& local, std::span<const Face> required, LocalBuild* memo,
                   std::size_t& at) {
  bool all_present = true;
  std::vector<std::uint32_t> budgets_left;
  // Most required faces are present: they are looked up in the slots at
  // their first corner, taken afresh after any tool may have flipped.
  std::optional<SlotsAtVertex> at_vertex;
  for (const Face& f : required) {
    if (!at_vertex) at_vertex.emplace(local);
    if (at_vertex->has_face(local, f[0], f[1], f[2])) continue;
    all_present = false;
    const bool remembering = memo != nullptr && at != NONE;
    if (remembering) {
      const auto seen = std::ranges::find_if(
          memo->turns, [&](const LocalBuild::Turn& t) { return t.from == at && t.face == f; });
      if (seen != memo->turns.end()) {
        // The same store at the same face: the tools would do it all again.
        restore(local, memo->reached[seen->to - 1]);
        for (const std::uint32_t left : seen->budgets_left) note_flip_budget_used(left);
        at = seen->to;
        at_vertex.reset();
        continue;
      }
    }
    budgets_left.clear();
    take_turn(local, f, at_vertex, budgets_left);
    if (!remembering) continue;
    const std::size_t bytes = local.tets.size() * sizeof(delaunay3d::Tet) +
                              local.free.size() * sizeof(std::size_t) + local.deleted.size();
    if (memo->reached.size() >= MAX_REMEMBERED_STORES ||
        memo->remembered_bytes + bytes > MAX_REMEMBERED_BYTES) {
      at = NONE;
      continue;
    }
    memo->remembered_bytes += bytes;
    capture(local, memo->reached.emplace_back());
    memo->turns.push_back({at, f, memo->reached.size(), budgets_left});
    at = memo->reached.size();
  }
  return all_present;
}

// Sorted face keys, for membership tests.
bool holds_key(std::span<const Face> sorted_keys, const Face& key) {
  return std::binary_search(sorted_keys.begin(), sorted_keys.end(), key);
}

// One face of a tet (the face opposite corner k), with its key.
struct FaceEntry {
  Face key;
  std::size_t tet;
  std::size_t k;
};

// Every face of every tet, sorted by key, then tet, then k.
std::vector<FaceEntry> sorted_faces(std::span<const Quad> tets) {
  std::vector<FaceEntry> faces;
  faces.reserve(tets.size() * 4);
  for (std::size_t i = 0; i < tets.size(); ++i)
    for (std::size_t k = 0; k < 4; ++k)
      faces.push_back({face_key(canonical_face(tets[i], static_cast<int>(k))), i, k});
  std::sort(faces.begin(), faces.end(), [](const FaceEntry& x, const FaceEntry& y) {
    return std::tie(x.key, x.tet, x.k) < std::tie(y.key, y.tet, y.k);
  });
  return faces;
}

bool has_face_key(std::span<const FaceEntry> faces, const Face& key) {
  return std::ranges::binary_search(faces, key, {}, &FaceEntry::key);
}

// Tets meet only through a shared face key, so the pairs are looked for
// within each run of one key of the sorted faces; a face (i, k) belongs to
// one key only, so the runs touch disjoint links, and within a run the pairs
// are applied in pair order.
std::vector<Quad> links_of_sorted(std::span<const FaceEntry> faces, std::size_t tet_count) {
  std::vector<Quad> nbr(tet_count, Quad{NONE, NONE, NONE, NONE});
  std::vector<std::pair<FaceEntry, FaceEntry>> pairs;
  for (std::size_t lo = 0, hi = 0; lo < faces.size(); lo = hi) {
    hi = lo + 1;
    while (hi < faces.size() && faces[hi].key == faces[lo].key) ++hi;
    if (hi - lo < 2) continue;
    pairs.clear();
    for (std::size_t x = lo; x < hi; ++x)
      for (std::size_t y = lo; y < hi; ++y)
        if (faces[x].tet < faces[y].tet) pairs.push_back({faces[x], faces[y]});
    std::sort(pairs.begin(), pairs.end(), [](const auto& p, const auto& q) {
      return std::tie(p.first.tet, p.second.tet, p.first.k, p.second.k) <
             std::tie(q.first.tet, q.second.tet, q.first.k, q.second.k);
    });
    for (const auto& [x, y] : pairs) {
      nbr[x.tet][x.k] = y.tet;
      nbr[y.tet][y.k] = x.tet;
    }
  }
  return nbr;
}

// The faces of the real tets of `local` decide the fill before the tets are
// extracted: NONE when there is no real tet (nothing to extract), the index
// of the first required face (shell faces, then the facet, in local ids) that
// no real tet has, and nothing when every one is there. Also nothing when an
// id is not a vertex of `local`; the caller's full check then decides.
//
// The real tets are listed at their corners once; a face is looked for among
// the tets at its first corner.
std::optional<std::size_t> first_required_lacking(const Delaunay3D& local,
                                                  std::span<const Face> required) {
  const std::size_t n = local.verts.size();
  for (const Face& f : required)
    if (f[0] >= n || f[1] >= n || f[2] >= n) return std::nullopt;
  std::vector<std::size_t> start(n + 1, 0);
  bool any_real = false;
  for (std::size_t s = 0; s < local.tets.size(); ++s) {
    if (local.is_deleted(s)) continue;
    const Quad& v = local.tets[s].v;
    if (v[3] == NONE) continue;
    if (v[0] >= n || v[1] >= n || v[2] >= n || v[3] >= n) return std::nullopt;
    any_real = true;
    for (std::size_t x : v) ++start[x + 1];
  }
  if (!any_real) return NONE;
  for (std::size_t x = 0; x < n; ++x) start[x + 1] += start[x];
  std::vector<std::size_t> at(start[n]);
  std::vector<std::size_t> fill(start.begin(), start.end() - 1);
  for (std::size_t s = 0; s < local.tets.size(); ++s) {
    if (local.is_deleted(s)) continue;
    const Quad& v = local.tets[s].v;
    if (v[3] == NONE) continue;
    for (std::size_t x : v) at[fill[x]++] = s;
  }

  auto has = [&](const Face& f) {
    const std::span<const std::size_t> slots(at.data() + start[f[0]], start[f[0] + 1] - start[f[0]]);
    if (f[0] != f[1] && f[1] != f[2] && f[0] != f[2]) {
      // A tet holding three distinct ids has them as the face opposite its
      // fourth corner.
      for (std::size_t s : slots) {
        const Quad& v = local.tets[s].v;
        const bool h1 = v[0] == f[1] || v[1] == f[1] || v[2] == f[1] || v[3] == f[1];
        const bool h2 = v[0] == f[2] || v[1] == f[2] || v[2] == f[2] || v[3] == f[2];
        if (h1 && h2) return true;
      }
      return false;
    }
    const Face key = face_key(f);
    for (std::size_t s : slots)
      for (int k = 0; k < 4; ++k)
        if (face_key(canonical_face(local.tets[s].v, k)) == key) return true;
    return false;
  };
  for (std::size_t i = 0; i < required.size(); ++i)
    if (!has(required[i])) return i;
  return std::nullopt;
}

// Local numbers for global vertex ids, given in order of first appearance:
// the list local -> global and a table global -> local.
class LocalNumbers {
 public:
  explicit LocalNumbers(std::size_t expected) : table_(expected) {}

  // Gives x the next local number unless it has one.
  void add(std::size_t x) {
    table_.insert(
        tw::mix64(x), [x](const Entry& e) { return e.global == x; },
        [&] {
          to_global.push_back(x);
          return Entry{x, to_global.size() - 1};
        });
  }
  // x's local number; NONE when it has none.
  std::size_t local_of(std::size_t x) const {
    const std::size_t pos = table_.find(tw::mix64(x), [x](const Entry& e) { return e.global == x; });
    return pos == Table::npos ? NONE : table_[pos].local;
  }
  std::size_t count() const { return to_global.size(); }

  std::vector<std::size_t> to_global;

 private:
  struct Entry {
    std::size_t global, local;
  };
  struct Traits {
    static Entry empty() { return {NONE, NONE}; }
    static bool is_empty(const Entry& e) { return e.local == NONE; }
    static std::uint64_t hash(const Entry& e) { return tw::mix64(e.global); }
  };
  using Table = tw::OpenTable<Entry, Traits>;
  Table table_;
};

}  // namespace

std::vector<Quad> link_new_tets(std::span<const Quad> tets) {
  return links_of_sorted(sorted_faces(tets), tets.size());
}

Point tet_centroid(const Point& p0, const Point& p1, const Point& p2, const Point& p3) {
  Point c{};
  for (int d = 0; d < 3; ++d) c[d] = (((p0[d] + p1[d]) + p2[d]) + p3[d]) * 0.25;
  return c;
}

bool point_in_any_tet(std::span<const Point> points, std::span<const Quad> quads, const Point& q) {
  for (const Quad& t : quads) {
    const Point& p0 = point_of(points, t[0]);
    const Point& p1 = point_of(points, t[1]);
    const Point& p2 = point_of(points, t[2]);
    const Point& p3 = point_of(points, t[3]);
    const double o = orient_3d(p0, p1, p2, p3);
    if (o == 0.0) continue;
    // A NaN sign makes every product NaN, and NaN >= 0 is false.
    const double s = o > 0.0 ? 1.0 : (o < 0.0 ? -1.0 : std::numeric_limits<double>::quiet_NaN());
    if (orient_3d(q, p1, p2, p3) * s >= 0.0 && orient_3d(p0, q, p2, p3) * s >= 0.0 &&
        orient_3d(p0, p1, q, p3) * s >= 0.0 && orient_3d(p0, p1, p2, q) * s >= 0.0)
      return true;
  }
  return false;
}

CavityFill delaunize_cavity(const Delaunay3D& dt, std::size_t a, std::size_t b, std::size_t c,
                            std::span<const std::size_t> cavity, std::span<const ShellFace> shell,
                            LocalBuild* reuse) {
  const Face facet{a, b, c};
  const MissingFace facet_missing{facet};
  const std::span<const Point> verts(dt.verts);

  // Old tets, and the cavity's own vertices in order of first appearance.
  std::vector<Quad> old_tets;
  old_tets.reserve(cavity.size());
  LocalNumbers numbers(cavity.size() + 8);
  for (std::size_t x : facet) numbers.add(x);
  for (std::size_t s : cavity) {
    const Quad& v = tw::at(dt.tets, s).v;
    old_tets.push_back(v);
    for (std::size_t x : v)
      if (x != NONE) numbers.add(x);
  }
  const std::vector<std::size_t>& to_global = numbers.to_global;
  if (numbers.count() == 3) return facet_missing;
  for (const ShellFace& sf : shell)
    for (std::size_t x : sf.face) numbers.add(x);

  std::vector<Point> local_points;
  local_points.reserve(to_global.size());
  for (std::size_t g : to_global) local_points.push_back(point_of(verts, g));
  if (local_points.size() < 4) return facet_missing;

  // The construction reads only the points, in local order: the same
  // vertex list gives the same store.
  const bool same_list = reuse != nullptr && reuse->to_global == to_global;
  Delaunay3D local = same_list        ? reuse->store
                     : reuse != nullptr ? Delaunay3D(local_points, reuse->in_sphere)
                                        : Delaunay3D(local_points);
  if (reuse != nullptr && !same_list) {
    reuse->to_global = to_global;
    reuse->store = local;
    reuse->turns.clear();
    reuse->reached.clear();
    reuse->remembered_bytes = 0;
  }

  // Required faces: the shell, then the facet, in local ids.
  std::vector<Face> required;
  required.reserve(shell.size() + 1);
  for (const ShellFace& sf : shell) {
    Face f{};
    for (int k = 0; k < 3; ++k) {
      f[k] = numbers.local_of(sf.face[k]);
      TW_CHECK(f[k] != NONE, "delaunize_cavity: shell vertex without a local number");
    }
    required.push_back(f);
  }
  required.push_back({0, 1, 2});

  // A pass that leaves the store as it found it would be repeated exactly by
  // every pass after it (the tools read nothing else that changes), so the
  // passes stop there.
  //
  // A remembered turn does not print the flips' volume diagnostics again, so
  // with them on every turn flips.
  StoreState before;
  std::size_t at = 0;
  LocalBuild* const memo = flipvol_enabled() ? nullptr : reuse;
  for (int pass = 0; pass < MAX_PASSES; ++pass) {
    const bool more = pass + 1 < MAX_PASSES;
    if (more) capture(local, before);
    if (recovery_pass(local, required, memo, at)) break;
    if (more && unchanged(local, before)) break;
  }

  // Most fills end here with a required face missing: that face is found
  // from the local real tets' faces, in local ids, before the new tets are
  // extracted, renumbered and linked. (Local ids name distinct global ones
  // when the facet's corners differ, so a face is there in one numbering
  // exactly when it is there in the other.)
  const bool distinct_facet = a != b && b != c && a != c;
  if (const std::optional<std::size_t> lacking =
          distinct_facet ? first_required_lacking(local, required) : std::nullopt) {
    if (*lacking == NONE) return facet_missing;
    return *lacking < shell.size() ? CavityFill{MissingFace{shell[*lacking].face}} : facet_missing;
  }

  std::vector<Quad> fresh = local.extract_tets();
  if (fresh.empty()) return facet_missing;
  for (Quad& t : fresh)
    for (std::size_t& x : t) x = tw::at(to_global, x);

  // Every required face must be a face of some new tet.
  const std::vector<FaceEntry> fresh_faces = sorted_faces(fresh);
  for (const ShellFace& sf : shell)
    if (!has_face_key(fresh_faces, face_key(sf.face))) return MissingFace{sf.face};
  if (!has_face_key(fresh_faces, face_key(facet))) return facet_missing;

  const std::vector<Quad> nbr = links_of_sorted(fresh_faces, fresh.size());

  // The flood start and the keep test ask this of the same tets: each new
  // tet is tested once.
  std::vector<signed char> inside_old(fresh.size(), -1);
  auto centroid_inside_old = [&](std::size_t i) {
    if (inside_old[i] < 0) {
      const Quad& t = fresh[i];
      const Point g = tet_centroid(point_of(verts, t[0]), point_of(verts, t[1]),
                                   point_of(verts, t[2]), point_of(verts, t[3]));
      inside_old[i] = point_in_any_tet(verts, old_tets, g) ? 1 : 0;
    }
    return inside_old[i] == 1;
  };

  const Face facet_key = face_key(facet);
  std::size_t start = NONE;
  for (std::size_t i = 0; i < fresh.size() && start == NONE; ++i) {
    bool on_facet = false;
    for (int k = 0; k < 4; ++k) on_facet |= face_key(canonical_face(fresh[i], k)) == facet_key;
    if (on_facet && centroid_inside_old(i)) start = i;
  }
  if (start == NONE) return facet_missing;

  // Flood from the start, stopped by the shell; the facet is crossed freely.
  std::vector<Face> barrier;
  barrier.reserve(shell.size());
  for (const ShellFace& sf : shell) barrier.push_back(face_key(sf.face));
  std::sort(barrier.begin(), barrier.end());
  std::vector<char> visited(fresh.size(), 0);
  std::vector<std::size_t> visit_order;
  std::vector<std::size_t> stack{start};
  while (!stack.empty()) {
    const std::size_t i = stack.back();
    stack.pop_back();
    if (visited[i] != 0) continue;
    visited[i] = 1;
    visit_order.push_back(i);
    for (int k = 0; k < 4; ++k) {
      const std::size_t j = nbr[i][static_cast<std::size_t>(k)];
      if (j == NONE) continue;
      if (holds_key(barrier, face_key(canonical_face(fresh[i], k)))) continue;
      stack.push_back(j);
    }
  }

  // The kept list follows the order in which the flood reached the tets.
  CavityTets kept;
  kept.tets.reserve(visit_order.size());
  for (std::size_t i : visit_order) {
    if (!centroid_inside_old(i)) continue;
    Quad t = fresh[i];
    const double o = orient_3d(point_of(verts, t[0]), point_of(verts, t[1]),
                               point_of(verts, t[2]), point_of(verts, t[3]));
    if (o < 0.0) std::swap(t[0], t[1]);
    kept.tets.push_back(t);
  }
  return kept;
}

}  // namespace tarnwick::volume::boundary_recovery
