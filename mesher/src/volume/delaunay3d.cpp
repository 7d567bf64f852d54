#include "volume/delaunay3d.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <tuple>

#include "base/fail.hpp"
#include "base/sort.hpp"
#include "base/vec3.hpp"

namespace tarnwick::volume::delaunay3d {

void detail::index_failure(const char* what, std::size_t i, std::size_t n) {
  tw::fail(std::string(what) + " out of range: " + std::to_string(i) + " >= " + std::to_string(n));
}

using predicates3d::in_sphere;
using predicates3d::in_sphere_sign;
using predicates3d::in_sphere_sign_with;
using predicates3d::orient_3d;

namespace {

constexpr std::size_t MAX_U32 = std::numeric_limits<std::uint32_t>::max();

// The three ids of `v` other than v[skip], sorted ascending.
inline std::array<std::size_t, 3> other_three_sorted(const std::array<std::size_t, 4>& v, int skip) {
  std::array<std::size_t, 3> f{};
  int k = 0;
  for (int i = 0; i < 4; ++i)
    if (i != skip) f[k++] = v[i];
  return face_key(f);
}

using detail::face_with_key;
using detail::idx;

inline std::size_t open_edge_hash(std::size_t lo, std::size_t hi) {
  std::uint64_t x = static_cast<std::uint64_t>(lo) * 0x9E3779B97F4A7C15ULL ^
                    static_cast<std::uint64_t>(hi) * 0xC2B2AE3D27D4EB4FULL;
  x ^= x >> 29;
  return static_cast<std::size_t>(x);
}

// Moves to the next pair of stamp values (epoch, epoch + 1), all above every
// stamp in use; on wrap-around the stamps are cleared.
inline void advance_epoch(std::uint32_t& epoch, std::vector<std::uint32_t>& stamps) {
  if (epoch >= std::numeric_limits<std::uint32_t>::max() - 3) {
    std::fill(stamps.begin(), stamps.end(), 0u);
    epoch = 2;
  } else {
    epoch += 2;
  }
}

using vec3::dist2;
using vec3::sub;
using vec3::cross;

inline double norm2(const Point& u) { return (u[0] * u[0] + u[1] * u[1]) + u[2] * u[2]; }

// The face a walk leaves a tet through, given the orientations of the point
// against its four faces: the most negative one (the first among equals),
// NaN passed over; face 3 when all four are NaN.
inline int exit_face(const double (&o)[4]) {
  int best = 3;
  double m = 0.0;
  bool have = false;
  for (int k = 0; k < 4; ++k) {
    if (std::isnan(o[k])) continue;
    if (!have || o[k] < m) {
      m = o[k];
      best = k;
      have = true;
    }
  }
  return best;
}

// Whether p lies strictly inside the circumsphere of the real tet (a, b, c,
// d), whichever its orientation; a flat (or NaN) tet is always in conflict.
inline bool real_tet_conflicts(const Point& a, const Point& b, const Point& c, const Point& d,
                               const Point& p) {
  const double o = orient_3d(a, b, c, d);
  if (o > 0.0) return in_sphere(a, b, c, d, p) > 0.0;
  if (o < 0.0) return in_sphere(a, c, b, d, p) > 0.0;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Slots and vertices

std::size_t Delaunay3D::push_vertex(const Point& p) {
  const std::size_t id = verts.size();
  verts.push_back(p);
  if (!vert_tets.empty()) vert_tets.emplace_back();
  return id;
}

std::size_t Delaunay3D::alloc_tet(const Tet& tet) {
  std::size_t s = NONE;
  while (!free.empty()) {
    const std::size_t top = free.back();
    free.pop_back();
    TW_CHECK(top < deleted.size(), "alloc_tet: free slot beyond the deleted flags");
    if (deleted[top] != 0) {
      tw::checked_index(top, tets.size(), "alloc_tet: free slot");
      deleted[top] = 0;
      tets[top] = tet;
      s = top;
      break;
    }
  }
  if (s == NONE) {
    tets.push_back(tet);
    s = tets.size() - 1;
  }
  if (!vert_tets.empty()) {
    TW_CHECK(s <= MAX_U32, "alloc_tet: slot id beyond the 32-bit incident lists");
    for (std::size_t c : tet.v)
      if (c != NONE) tw::at(vert_tets, c).push_back(static_cast<std::uint32_t>(s));
  }
  return s;
}

void Delaunay3D::free_tet(std::size_t t) {
  // Always checked: a slot id past the end would poison the free stack.
  tw::checked_index(t, tets.size(), "free_tet: slot");
  if (!vert_tets.empty()) {
    for (std::size_t c : tets[t].v) {
      if (c == NONE) continue;
      auto& list = tw::at(vert_tets, c);
      const auto key = static_cast<std::uint32_t>(t);
      for (std::size_t k = 0; k < list.size(); ++k) {
        if (list[k] == key) {
          list[k] = list.back();
          list.pop_back();
          break;
        }
      }
    }
  }
  if (deleted.size() < t + 1) deleted.resize(t + 1, 0);
  if (deleted[t] != 0) return;
  deleted[t] = 1;
  free.push_back(t);
}

void Delaunay3D::build_vert_tets() {
  TW_CHECK(tets.size() <= MAX_U32 + 1, "build_vert_tets: too many slots for 32-bit incident lists");
  std::vector<std::vector<std::uint32_t>> lists(verts.size());
  for (std::size_t s = 0; s < tets.size(); ++s) {
    if (is_deleted(s)) continue;
    for (std::size_t c : tets[s].v) {
      if (c == NONE) continue;
      tw::checked_index(c, verts.size(), "build_vert_tets: vertex");
      lists[c].push_back(static_cast<std::uint32_t>(s));
    }
  }
  vert_tets = std::move(lists);
}

std::vector<std::array<std::size_t, 4>> Delaunay3D::extract_tets() const {
  std::vector<std::array<std::size_t, 4>> out;
  const std::size_t nt = tets.size();
  if (nt > free.size()) out.reserve(nt - free.size());

  // The first live real slot of each vertex set is kept. Duplicate sets can
  // only share their smallest id, so slots are bucketed by it (counting sort,
  // ascending slot order inside a bucket) and compared only within a bucket.
  std::vector<std::size_t> slots;
  std::vector<std::array<std::size_t, 4>> keys;
  slots.reserve(out.capacity());
  keys.reserve(out.capacity());
  std::size_t max_min = 0;
  for (std::size_t s = 0; s < nt; ++s) {
    if (is_deleted(s) || tets[s].v[3] == NONE) continue;
    auto k = tets[s].v;
    std::sort(k.begin(), k.end());
    slots.push_back(s);
    keys.push_back(k);
    max_min = std::max(max_min, k[0]);
  }
  if (slots.empty()) return out;
  // Bucket by the smallest id; ids are bounded by the vertex count in a sound
  // store, but any id works here because only the sorted order matters.
  std::vector<std::size_t> order(slots.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  if (max_min < verts.size() + 1) {
    std::vector<std::size_t> start(max_min + 2, 0);
    for (const auto& k : keys) ++start[k[0] + 1];
    for (std::size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
    std::vector<std::size_t> pos(start.begin(), start.end() - 1);
    for (std::size_t k = 0; k < keys.size(); ++k) order[pos[keys[k][0]]++] = k;
  } else {
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t x, std::size_t y) { return keys[x][0] < keys[y][0]; });
  }
  std::vector<std::uint8_t> dup(slots.size(), 0);
  for (std::size_t lo = 0; lo < order.size();) {
    std::size_t hi = lo + 1;
    while (hi < order.size() && keys[order[hi]][0] == keys[order[lo]][0]) ++hi;
    if (hi - lo > 1) {
      // Entries are in ascending slot order; sorting stably by key puts the
      // first slot of each set first.
      std::stable_sort(order.begin() + static_cast<std::ptrdiff_t>(lo),
                       order.begin() + static_cast<std::ptrdiff_t>(hi),
                       [&](std::size_t x, std::size_t y) { return keys[x] < keys[y]; });
      for (std::size_t k = lo + 1; k < hi; ++k)
        if (keys[order[k]] == keys[order[k - 1]]) dup[order[k]] = 1;
    }
    lo = hi;
  }
  for (std::size_t k = 0; k < slots.size(); ++k)
    if (dup[k] == 0) out.push_back(tets[slots[k]].v);
  return out;
}

std::array<std::size_t, 4> Delaunay3D::oriented_hull_tet(std::size_t a, std::size_t b,
                                                         std::size_t c) const {
  const std::size_t nv = verts.size();
  tw::checked_index(a, nv, "oriented_hull_tet: vertex");
  tw::checked_index(b, nv, "oriented_hull_tet: vertex");
  tw::checked_index(c, nv, "oriented_hull_tet: vertex");
  const double o = orient_3d(verts[a], verts[b], verts[c], interior);
  if (o > 0.0) return {b, a, c, NONE};
  return {a, b, c, NONE};
}

std::array<std::size_t, 4> Delaunay3D::oriented_hull_tet_pt(std::size_t a, std::size_t b,
                                                            std::size_t c, const Point& p) const {
  const std::size_t nv = verts.size();
  auto pos = [&](std::size_t id) -> const Point& {
    if (id == nv) return p;
    return verts[tw::checked_index(id, nv, "oriented_hull_tet_pt: vertex")];
  };
  const double w = orient_3d(pos(a), pos(b), pos(c), interior);
  if (w > 0.0) return {b, a, c, NONE};
  return {a, b, c, NONE};
}

std::optional<std::pair<std::size_t, std::size_t>> shared_face_indices(
    const std::array<std::size_t, 4>& t1, const std::array<std::size_t, 4>& t2) {
  std::array<std::array<std::size_t, 3>, 4> f2;
  for (int j = 0; j < 4; ++j) f2[static_cast<std::size_t>(j)] = other_three_sorted(t2, j);
  for (int i = 0; i < 4; ++i) {
    const auto f1 = other_three_sorted(t1, i);
    for (int j = 0; j < 4; ++j)
      if (f1 == f2[static_cast<std::size_t>(j)])
        return std::pair<std::size_t, std::size_t>{static_cast<std::size_t>(i), static_cast<std::size_t>(j)};
  }
  return std::nullopt;
}

bool faces_match(const std::array<std::size_t, 3>& x, const std::array<std::size_t, 3>& y) {
  return face_key(x) == face_key(y);
}

// ---------------------------------------------------------------------------
// Conflict test and point location

bool Delaunay3D::tet_conflicts(std::size_t t, const Point& p) const {
  const Tet& tet = tets[idx(t, tets.size(), "tet_conflicts: slot")];
  const std::size_t nv = verts.size();
  if (tet.v[3] == NONE) {
    const Point& a = verts[idx(tet.v[0], nv, "tet_conflicts: vertex")];
    const Point& b = verts[idx(tet.v[1], nv, "tet_conflicts: vertex")];
    const Point& c = verts[idx(tet.v[2], nv, "tet_conflicts: vertex")];
    return orient_3d(a, b, c, p) > 0.0;
  }
  const Point& a = verts[idx(tet.v[0], nv, "tet_conflicts: vertex")];
  const Point& b = verts[idx(tet.v[1], nv, "tet_conflicts: vertex")];
  const Point& c = verts[idx(tet.v[2], nv, "tet_conflicts: vertex")];
  const Point& d = verts[idx(tet.v[3], nv, "tet_conflicts: vertex")];
  return real_tet_conflicts(a, b, c, d, p);
}

std::optional<std::size_t> Delaunay3D::find_containing_tet(const Point& p) const {
  const std::size_t nt = tets.size();
  const std::size_t nv = verts.size();
  auto live_real = [&](std::size_t s) { return is_live(s) && tets[s].v[3] != NONE; };
  auto corners = [&](const Tet& t, const Point*& a, const Point*& b, const Point*& c,
                     const Point*& d) {
    a = &verts[idx(t.v[0], nv, "find_containing_tet: vertex")];
    b = &verts[idx(t.v[1], nv, "find_containing_tet: vertex")];
    c = &verts[idx(t.v[2], nv, "find_containing_tet: vertex")];
    d = &verts[idx(t.v[3], nv, "find_containing_tet: vertex")];
  };

  std::size_t s = NONE;
  if (last < nt && live_real(last)) {
    s = last;
  } else {
    for (std::size_t k = 0; k < nt; ++k)
      if (live_real(k)) {
        s = k;
        break;
      }
    if (s == NONE) {
      for (std::size_t k = 0; k < nt; ++k)
        if (is_live(k)) return k;
      return std::nullopt;
    }
  }

  // Visibility walk. The next slot depends on the current one alone, so a
  // slot seen twice means the walk would circle until its budget ran out:
  // Brent's cycle test sends it to the scans at once instead.
  std::size_t budget = 2 * nt;
  std::size_t saved = s, power = 1, lam = 0;
  for (;;) {
    std::size_t next = NONE;
    if (is_deleted(s)) {
      for (std::size_t u : tets[s].n)
        if (u != NONE && is_live(u)) {
          next = u;
          break;
        }
      // A freed slot with no live neighbour left: the scans still find p.
      if (next == NONE) break;
    } else {
      const Tet& t = tets[s];
      if (t.v[3] == NONE) return s;
      const Point *a, *b, *c, *d;
      corners(t, a, b, c, d);
      const double o[4] = {orient_3d(p, *b, *c, *d), orient_3d(*a, p, *c, *d),
                           orient_3d(*a, *b, p, *d), orient_3d(*a, *b, *c, p)};
      if (o[0] >= 0.0 && o[1] >= 0.0 && o[2] >= 0.0 && o[3] >= 0.0) return s;
      next = t.n[exit_face(o)];
      if (next == NONE || next == s) break;
      idx(next, nt, "find_containing_tet: neighbour");
    }
    if (--budget == 0) break;
    s = next;
    if (s == saved) break;
    if (++lam == power) {
      saved = s;
      power <<= 1;
      lam = 0;
    }
  }

  for (std::size_t k = 0; k < nt; ++k) {
    if (!live_real(k)) continue;
    const Point *a, *b, *c, *d;
    corners(tets[k], a, b, c, d);
    if (orient_3d(p, *b, *c, *d) >= 0.0 && orient_3d(*a, p, *c, *d) >= 0.0 &&
        orient_3d(*a, *b, p, *d) >= 0.0 && orient_3d(*a, *b, *c, p) >= 0.0)
      return k;
  }
  for (std::size_t k = 0; k < nt; ++k)
    if (is_live(k) && tets[k].v[3] == NONE && tet_conflicts(k, p)) return k;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Construction

std::vector<std::size_t> morton_order(std::span<const Point> points) {
  const std::size_t n = points.size();
  constexpr double INF = std::numeric_limits<double>::infinity();
  double lo[3] = {INF, INF, INF}, hi[3] = {-INF, -INF, -INF};
  for (const Point& p : points)
    for (int k = 0; k < 3; ++k) {
      if (p[k] < lo[k]) lo[k] = p[k];
      if (p[k] > hi[k]) hi[k] = p[k];
    }
  constexpr std::uint64_t QMAX = 2097151;  // 2^21 - 1
  double scale[3];
  for (int k = 0; k < 3; ++k) {
    const double ext = hi[k] - lo[k];
    scale[k] = ext > 0.0 ? 2097151.0 / ext : 0.0;
  }
  // Spread the 21 low bits of x so that bit i lands at bit 3i.
  auto spread = [](std::uint64_t x) {
    x &= 0x1fffff;
    x = (x | x << 32) & 0x1f00000000ffffULL;
    x = (x | x << 16) & 0x1f0000ff0000ffULL;
    x = (x | x << 8) & 0x100f00f00f00f00fULL;
    x = (x | x << 4) & 0x10c30c30c30c30c3ULL;
    x = (x | x << 2) & 0x1249249249249249ULL;
    return x;
  };
  std::vector<std::pair<std::uint64_t, std::size_t>> keyed(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t key = 0;
    for (int k = 0; k < 3; ++k) {
      const double q = (points[i][k] - lo[k]) * scale[k];
      std::uint64_t u;
      if (!(q > 0.0)) u = 0;  // negative and NaN
      else if (q >= 18446744073709551616.0) u = std::numeric_limits<std::uint64_t>::max();
      else u = static_cast<std::uint64_t>(q);
      if (u > QMAX) u = QMAX;
      key |= spread(u) << k;
    }
    keyed[i] = {key, i};
  }
  if (n < 1024) {
    // (key, index) pairs are distinct, so a plain sort is the stable order.
    std::sort(keyed.begin(), keyed.end());
  } else {
    // Stable by the key, so equal keys keep ascending index order.
    std::vector<std::pair<std::uint64_t, std::size_t>> other;
    tw::radix_sort_stable(keyed, other, [](const auto& kv) { return kv.first; });
  }
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = keyed[i].second;
  return order;
}

namespace {

// Bowyer-Watson construction (A. Bowyer, Computing Dirichlet tessellations,
// and D. F. Watson, Computing the n-dimensional Delaunay tessellation with
// application to Voronoi polytopes, both The Computer Journal 24(2), 1981).
//
// The construction runs on its own records, expanded into the store at the
// end: vertex ids, and neighbour links that name the face as well (slot * 4 +
// the index of the neighbour's face that leads back). Following a link then
// tells on which face one arrives, which spares the searches for the matching
// face when tets are linked and lets the walk skip the orientation of the
// face it came through. With 32-bit ids a record is half the size of a Tet;
// 64-bit ids serve inputs whose slots would not fit.

// What the construction may assume about its signs.
enum class Signs {
  // Every real tet is positively oriented and every sign is exact (see the
  // constructor): the conflict test asks in_sphere alone, and orientations
  // that the store's Delaunay property decides are not evaluated.
  Exact,
  // Nothing of the kind: every test is evaluated in full, as the public
  // queries of the store do, and a tet beyond the cavity is relinked through
  // the face holding the cavity face's ids.
  General,
};

template <class Id>
struct BuildTet {
  Id v[4];
  Id n[4];  // slot * 4 + face of the neighbour's face, or the builder's NIL
};
static_assert(sizeof(BuildTet<std::uint32_t>) == 32);
static_assert(sizeof(BuildTet<std::uint64_t>) == 64);

using detail::canonical_triple;
using detail::sorted_triple;

// For a new tet whose face `kept` lies on the cavity boundary, the two
// corners other than those of faces f and kept: the ids that, with the new
// point, make up face f.
constexpr int OTHER_PAIR[4][4][2] = {
    {{0, 0}, {2, 3}, {1, 3}, {1, 2}},
    {{2, 3}, {0, 0}, {0, 3}, {0, 2}},
    {{1, 3}, {0, 3}, {0, 0}, {0, 1}},
    {{1, 2}, {0, 2}, {0, 1}, {0, 0}},
};

// Incremental Delaunay tetrahedralization of `points` from an initial tet and
// its four ghosts. insert(i) adds vertex i, which must be inside the records'
// id range; it needs a sound store (links symmetric, and with Signs::Exact
// every real tet positively oriented and the store Delaunay), keeps the store
// sound and Delaunay, and leaves a point it cannot insert (a duplicate, a
// point whose cavity faces do not all see it strictly) in no tet, the store
// unchanged. finish() writes the result into a Delaunay3D.
template <class Id, Signs S>
class Builder {
 public:
  static constexpr bool kExact = S == Signs::Exact;
  static constexpr Id NIL = std::numeric_limits<Id>::max();
  // A matched open-edge entry; every link slot * 4 + face stays below it.
  static constexpr Id CLOSED_LINK = NIL - 1;
  // The largest slot count: with 32-bit ids every link stays below CLOSED_LINK.
  static constexpr std::size_t MAX_SLOTS =
      sizeof(Id) < sizeof(std::size_t) ? (std::size_t{1} << (8 * sizeof(Id) - 2)) - 1
                                       : std::numeric_limits<std::size_t>::max() / 8;
  // The general road relinks by the store's own face search, which speaks
  // the store's ids.
  static_assert(kExact || sizeof(Id) == sizeof(std::size_t));
  using Rec = BuildTet<Id>;

  Builder(const std::vector<Point>& pts, const Point& interior, InSphereMemo* memo)
      : pts_(pts), interior_(interior), memo_(memo), vlocal_(kExact ? pts.size() + 1 : 0, ~std::uint64_t{0}) {}

  // Slots 0..4: the initial tet and its ghosts, linked as in `init`.
  void seed(const std::vector<Tet>& init);
  // Inserts vertex i; false when the slot ids outgrow the records (the
  // caller then builds with wider ones).
  bool insert(Id i);
  void finish(Delaunay3D& d, const std::vector<std::size_t>& old_of) const;

 private:
  // A cavity face: the link of the tet beyond it (or NIL), the cavity tet
  // it belongs to, its canonical triple and the new point's orientation
  // against it.
  struct CavityFace {
    Id out;
    Id inside;
    Id v[3];
    double o;
  };
  // Open faces of the new tets through the point, keyed by their other two
  // ids; tag NIL = empty, CLOSED_LINK = matched.
  struct OpenEdge {
    Id lo, hi;
    Id tag;
  };
  // Other open faces of the new tets; tag NIL once matched.
  struct OpenFace {
    std::array<Id, 3> key;
    Id tag;
  };
  // The direct sibling table: per directed edge (local numbers of its ends)
  // the face through the point that holds it, and the point whose fill wrote
  // the entry.
  struct EdgeSlot {
    Id tag;
    Id mark;
  };
  static constexpr std::uint32_t EDGE_LOCALS = 64;

  bool live(std::size_t s) const { return del_[s] == 0; }
  bool real_contains(const Rec& t, const Point& p) const {
    const Point &a = pts_[t.v[0]], &b = pts_[t.v[1]], &c = pts_[t.v[2]], &d = pts_[t.v[3]];
    return orient_3d(p, b, c, d) >= 0.0 && orient_3d(a, p, c, d) >= 0.0 &&
           orient_3d(a, b, p, d) >= 0.0 && orient_3d(a, b, c, p) >= 0.0;
  }
  [[gnu::always_inline]] bool conflicts(const Rec& t, const Point& p) const {
    const Point &a = pts_[t.v[0]], &b = pts_[t.v[1]], &c = pts_[t.v[2]];
    if (t.v[3] == NIL) return orient_3d(a, b, c, p) > 0.0;
    if constexpr (kExact)
      return in_sphere_sign_with(a, b, c, pts_[t.v[3]], p,
                                 [this](const Point& q0, const Point& q1, const Point& q2,
                                        const Point& q3, const Point& q4) {
                                   return memo_ != nullptr
                                              ? memo_->in_sphere_slow(q0, q1, q2, q3, q4)
                                              : predicates3d::detail::in_sphere_slow(q0, q1, q2, q3, q4);
                                 }) > 0.0;
    else return real_tet_conflicts(a, b, c, pts_[t.v[3]], p);
  }
  bool in_cavity(Id h, std::uint32_t ce) const { return h != NIL && stamp_[h >> 2] == ce; }

  // The walk's orientations are inlined: a call each would cost it about 2 %.
  [[gnu::flatten]] Id locate(const Point& p) const;
  // The phases of an insertion, kept in one body as one routine would be.
  [[gnu::always_inline]] inline void grow_cavity(Id located, const Point& p);
  [[gnu::always_inline]] inline std::size_t scan_cavity_faces(const Point& p, bool& sound);
  [[gnu::always_inline]] inline void free_cavity();
  [[gnu::always_inline]] inline bool fill(Id i, std::size_t nb);
  Id alloc_slot(const Rec& rec, bool& fits);
  void link_outward(Id ns, int kept, const CavityFace& bf);
  void record_edges(Id i, Id ns, bool ghost, std::uint32_t& n_local, std::size_t& n_es, bool& direct);
  bool pair_by_edges(Id i, std::size_t n_es);
  void open_search(std::size_t n);
  void link_by_search(Id ns);
  void close_search();

  const std::vector<Point>& pts_;
  Point interior_;
  InSphereMemo* memo_;
  std::vector<Rec> tets_;
  std::vector<std::uint8_t> del_;  // one flag per slot
  std::size_t del_len_ = 0;        // the length the store's `deleted` has
  std::vector<Id> free_;
  // One stamp per slot for both marks of an insertion: below `epoch_` = not
  // seen by the current point, `epoch_` = visited and not in conflict,
  // `epoch_ + 1` = in the cavity.
  std::vector<std::uint32_t> stamp_;
  std::uint32_t epoch_ = 0;
  Id last_ = 0;  // walk hint
  // The cavity and the search stack are written through counters into
  // buffers grown on demand, which keeps their stores inline.
  std::vector<Id> cavity_, stack_;
  std::size_t n_cav_ = 0, n_found_ = 0;
  std::vector<CavityFace> faces_;
  std::vector<OpenEdge> open_edges_;
  std::size_t open_mask_ = 0;
  std::vector<std::size_t> touched_;
  std::vector<OpenFace> open_faces_;
  // The point's new slots, one mark per vertex (point id << 8 | local
  // number; the last entry stands for the ghost vertex), the edge table and,
  // per face through the point, its link and the table index of its
  // reversed edge.
  std::vector<Id> new_;
  std::size_t n_new_ = 0;
  std::vector<std::uint64_t> vlocal_;
  std::vector<EdgeSlot> edge_table_ =
      kExact ? std::vector<EdgeSlot>(EDGE_LOCALS * EDGE_LOCALS, EdgeSlot{NIL, NIL}) : std::vector<EdgeSlot>();
  std::vector<std::pair<Id, std::uint32_t>> edge_slots_;
};

template <class Id, Signs S>
void Builder<Id, S>::seed(const std::vector<Tet>& init) {
  const std::size_t n = pts_.size();
  if (n < MAX_SLOTS / 8) {
    // About 6.7 tets per point in 3-D (plus ghosts and transient slots):
    // reserving up front spares the copies and page faults of regrowth.
    const std::size_t expect = 7 * n + 64;
    tets_.reserve(expect);
    del_.reserve(expect);
    stamp_.reserve(expect);
  }
  for (const Tet& t : init) {
    Rec c{};
    for (int k = 0; k < 4; ++k) c.v[k] = t.v[k] == NONE ? NIL : static_cast<Id>(t.v[k]);
    for (int k = 0; k < 4; ++k) {
      const std::size_t u = t.n[k];
      if (u == NONE) {
        c.n[k] = NIL;
        continue;
      }
      int back = -1;
      for (int j = 0; j < 4; ++j)
        if (init[u].n[j] == static_cast<std::size_t>(&t - init.data())) back = j;
      // The general road reads only the slot of a link.
      if constexpr (kExact) TW_CHECK(back >= 0, "construction: initial links not symmetric");
      c.n[k] = static_cast<Id>(u * 4 + static_cast<std::size_t>(std::max(back, 0)));
    }
    tets_.push_back(c);
    del_.push_back(0);
    stamp_.push_back(0);
  }
}

template <class Id, Signs S>
void Builder<Id, S>::finish(Delaunay3D& d, const std::vector<std::size_t>& old_of) const {
  d.tets.clear();
  d.tets.reserve(tets_.size());
  for (const Rec& c : tets_) {
    Tet t;
    for (int k = 0; k < 4; ++k) t.v[k] = c.v[k] == NIL ? NONE : old_of[c.v[k]];
    for (int k = 0; k < 4; ++k) t.n[k] = c.n[k] == NIL ? NONE : static_cast<std::size_t>(c.n[k] >> 2);
    d.tets.push_back(t);
  }
  d.deleted.assign(del_.begin(), del_.begin() + static_cast<std::ptrdiff_t>(del_len_));
  d.free.assign(free_.begin(), free_.end());
  d.last = static_cast<std::size_t>(last_);
}

// Visibility walk from `last_`, with the fallbacks of find_containing_tet.
// With exact signs every real tet is positively oriented and links are
// symmetric, so the face through which the walk enters a tet is known to
// have the point strictly on its far side: its orientation is positive and
// is neither the smallest nor able to stop the walk, so it is not evaluated.
template <class Id, Signs S>
Id Builder<Id, S>::locate(const Point& p) const {
  const std::size_t nt = tets_.size();
  std::size_t s = NIL;
  if (last_ < nt && live(last_) && tets_[last_].v[3] != NIL) {
    s = last_;
  } else {
    for (std::size_t k = 0; k < nt; ++k)
      if (live(k) && tets_[k].v[3] != NIL) {
        s = k;
        break;
      }
    if (s == NIL) {
      for (std::size_t k = 0; k < nt; ++k)
        if (live(k)) return static_cast<Id>(k);
      return NIL;
    }
  }

  // The next slot depends on the current one alone, so a slot seen twice
  // means the walk would circle until its budget ran out: Brent's cycle test
  // sends it to the scans at once instead.
  std::size_t budget = 2 * nt;
  std::size_t saved = s, power = 1, lam = 0;
  int came = -1;
  for (;;) {
    std::size_t next = NIL;
    int next_came = -1;
    if (!live(s)) {
      for (Id u : tets_[s].n)
        if (u != NIL && live(u >> 2)) {
          next = u >> 2;
          break;
        }
      // A freed slot with no live neighbour left: the scans still find p.
      if (next == NIL) break;
    } else {
      const Rec& t = tets_[s];
      if (t.v[3] == NIL) return static_cast<Id>(s);
      const Point &a = pts_[t.v[0]], &b = pts_[t.v[1]], &c = pts_[t.v[2]], &d = pts_[t.v[3]];
      double o[4];
      if constexpr (kExact) {
        o[0] = came == 0 ? 1.0 : orient_3d(p, b, c, d);
        o[1] = came == 1 ? 1.0 : orient_3d(a, p, c, d);
        o[2] = came == 2 ? 1.0 : orient_3d(a, b, p, d);
        o[3] = came == 3 ? 1.0 : orient_3d(a, b, c, p);
      } else {
        o[0] = orient_3d(p, b, c, d);
        o[1] = orient_3d(a, p, c, d);
        o[2] = orient_3d(a, b, p, d);
        o[3] = orient_3d(a, b, c, p);
      }
      if (o[0] >= 0.0 && o[1] >= 0.0 && o[2] >= 0.0 && o[3] >= 0.0) return static_cast<Id>(s);
      const Id h = t.n[exit_face(o)];
      if (h == NIL || (h >> 2) == s) break;
      next = h >> 2;
      next_came = static_cast<int>(h & 3);
    }
    if (--budget == 0) break;
    s = next;
    came = next_came;
    if (s == saved) break;
    if (++lam == power) {
      saved = s;
      power <<= 1;
      lam = 0;
    }
  }

  for (std::size_t k = 0; k < nt; ++k)
    if (live(k) && tets_[k].v[3] != NIL && real_contains(tets_[k], p)) return static_cast<Id>(k);
  for (std::size_t k = 0; k < nt; ++k)
    if (live(k) && tets_[k].v[3] == NIL && conflicts(tets_[k], p)) return static_cast<Id>(k);
  return NIL;
}

// Conflict search: depth first from the located tet over the tets whose
// circumsphere (hull half-space, for ghosts) strictly contains the point.
// Leaves the cavity in cavity_[0, n_cav_) and its stamps at epoch_ + 1, the
// other tets visited at epoch_.
template <class Id, Signs S>
void Builder<Id, S>::grow_cavity(Id located, const Point& p) {
  advance_epoch(epoch_, stamp_);
  const std::uint32_t ve = epoch_, ce = epoch_ + 1;
  std::size_t n_cav = 0;
  if (stack_.size() < 64) stack_.resize(64);
  if (cavity_.size() < 64) cavity_.resize(64);
  std::size_t top = 0;
  stack_[top++] = located;
  while (top > 0) {
    const Id s = stack_[--top];
    if (stamp_[s] >= ve) continue;
    stamp_[s] = ve;
    const Rec& ts = tets_[s];
    if (!conflicts(ts, p)) continue;
    stamp_[s] = ce;
    cavity_[n_cav++] = s;
    if (top + 4 > stack_.size()) stack_.resize(2 * stack_.size());
    if (n_cav == cavity_.size()) cavity_.resize(2 * n_cav);
    // Only neighbours not visited yet go on the stack (a slot can still be
    // pushed twice before it is visited, hence the check when popping). The
    // push is written unconditionally and kept by advancing the top, which
    // spares a hard-to-predict branch per neighbour.
    for (Id h : ts.n)
      if (h != NIL) {
        const Id u = h >> 2;
        __builtin_prefetch(&tets_[u]);
        stack_[top] = u;
        top += stamp_[u] < ve ? 1 : 0;
      }
  }
  n_cav_ = n_found_ = n_cav;
}

// Star repair and boundary in one pass over the growing cavity: a tet across
// a cavity face whose plane holds the point joins the cavity. Rescanning from
// the start after each addition, as a plain description would, finds nothing
// new before the face that triggered it (orientations and the deleted flags
// do not change, membership only grows), so one pass over the growing list
// is the same. Returns the number of boundary faces left in faces_ (those
// whose far tet stayed outside), and whether every real one sees the point
// strictly from the cavity side (otherwise its new tet would overlap the
// outside or leave a hole).
//
// With exact signs, the orientation of a face between a real tet s found by
// the search (the point strictly inside its circumsphere) and a real tet u
// the search tested and left out (the point not strictly inside u's) is
// known without evaluating it: the two spheres pass through the face's
// circle, and as long as u's far corner is not strictly inside s's sphere,
// which holds in a Delaunay tetrahedralization, the part of s's ball outside
// u's ball lies strictly on s's side of the face's plane. So the point sees
// the face strictly from s's side: its orientation is negative. The store
// stays Delaunay from insertion to insertion (every new tet's ball lies in
// the union of the balls of the two tets at its cavity face, or beyond the
// hull), so the shortcut holds throughout; only the sign of the orientation
// is used.
template <class Id, Signs S>
std::size_t Builder<Id, S>::scan_cavity_faces(const Point& p, bool& sound) {
  const std::uint32_t ve = epoch_, ce = epoch_ + 1;
  std::size_t nf = 0, n_cav = n_cav_;
  const std::size_t n_found = n_found_;
  // One face, in full: its orientation, a repair when the point lies in its
  // plane, else its record.
  bool repaired = false, seen_not_strictly = false;
  auto scan_face = [&](Id s, const Rec& t, int f) {
    const Id h = t.n[f];
    if (in_cavity(h, ce)) return;
    const auto tri = canonical_triple(t.v, f);
    if (tri[0] == NIL || tri[1] == NIL || tri[2] == NIL) {
      faces_[nf++] = CavityFace{h, s, {tri[0], tri[1], tri[2]}, 0.0};
      return;
    }
    const double o = orient_3d(pts_[tri[0]], pts_[tri[1]], pts_[tri[2]], p);
    if (h != NIL && o == 0.0 && live(h >> 2)) {
      stamp_[h >> 2] = ce;
      if (n_cav == cavity_.size()) cavity_.resize(2 * n_cav);
      cavity_[n_cav++] = h >> 2;
      repaired = true;
      return;
    }
    if (o >= 0.0) seen_not_strictly = true;
    faces_[nf++] = CavityFace{h, s, {tri[0], tri[1], tri[2]}, o};
  };
  for (std::size_t ci = 0; ci < n_cav; ++ci) {
    const Id s = cavity_[ci];
    const Rec& t = tets_[s];
    if (faces_.size() < nf + 4) faces_.resize(2 * (nf + 4));
    if (kExact && ci < n_found && t.v[3] != NIL) {
      // A real tet the search found: a face whose far tet is a real one the
      // search tested and left out takes the known negative sign. Its
      // record is written ahead and kept by advancing the count, which
      // spares a hard-to-predict branch on whether the face is a boundary
      // face; the rare others (a ghost beyond, no link) are scanned in full.
      for (int f = 0; f < 4; ++f) {
        const Id h = t.n[f];
        if (h == NIL) [[unlikely]] {
          scan_face(s, t, f);
          continue;
        }
        const Id u = h >> 2;
        const std::uint32_t st = stamp_[u];
        if (st != ce && (st != ve || tets_[u].v[3] == NIL)) [[unlikely]] {
          scan_face(s, t, f);
          continue;
        }
        const auto tri = canonical_triple(t.v, f);
        faces_[nf] = CavityFace{h, s, {tri[0], tri[1], tri[2]}, -1.0};
        nf += st != ce ? 1 : 0;
      }
    } else {
      for (int f = 0; f < 4; ++f) scan_face(s, t, f);
    }
  }

  n_cav_ = n_cav;
  // Without a repair every face recorded is still a boundary face, and the
  // flag kept while scanning tells whether a real one fails to see the point
  // strictly (faces given the known sign see it strictly).
  sound = !seen_not_strictly;
  if (!repaired) return nf;
  std::size_t nb = 0;
  sound = true;
  for (std::size_t k = 0; k < nf; ++k) {
    const CavityFace& sf = faces_[k];
    if (in_cavity(sf.out, ce)) continue;
    if (sf.v[0] != NIL && sf.v[1] != NIL && sf.v[2] != NIL && sf.o >= 0.0) sound = false;
    faces_[nb++] = sf;
  }
  return nb;
}

template <class Id, Signs S>
void Builder<Id, S>::free_cavity() {
  for (std::size_t ci = 0; ci < n_cav_; ++ci) {
    const Id s = cavity_[ci];
    if (del_len_ < std::size_t{s} + 1) del_len_ = std::size_t{s} + 1;
    if (del_[s] == 0) {
      del_[s] = 1;
      free_.push_back(s);
    }
  }
}

// A slot for a new tet: the last freed one still free, else a new one;
// `fits` turns false when the ids run out.
template <class Id, Signs S>
Id Builder<Id, S>::alloc_slot(const Rec& rec, bool& fits) {
  while (!free_.empty()) {
    const Id s = free_.back();
    free_.pop_back();
    TW_CHECK(s < del_len_, "construction: free slot beyond the deleted flags");
    if (del_[s] != 0) {
      del_[s] = 0;
      tets_[s] = rec;
      return s;
    }
  }
  if (tets_.size() >= MAX_SLOTS) {
    fits = false;
    return NIL;
  }
  tets_.push_back(rec);
  del_.push_back(0);
  stamp_.push_back(0);
  return static_cast<Id>(tets_.size() - 1);
}

// Links new tet ns through its kept face to the tet beyond cavity face bf
// (both directions). With exact signs the cavity face's link names the face
// that leads back. On the general road the face of the tet beyond is the
// first whose ids are those of the cavity face: in a sound store the one whose
// link points back into the cavity, and when the tet's corners are distinct
// that face is the only candidate, so checking it is enough; otherwise a
// search. A tet beyond holding no such face stays unlinked.
template <class Id, Signs S>
void Builder<Id, S>::link_outward(Id ns, int kept, const CavityFace& bf) {
  const Id u = bf.out >> 2;
  if constexpr (kExact) {
    const Id j = bf.out & 3;
    TW_CHECK(tets_[u].n[j] >> 2 == bf.inside, "construction: cavity link not symmetric");
    tets_[u].n[j] = ns * 4 + static_cast<Id>(kept);
    tets_[ns].n[kept] = bf.out;
  } else {
    Rec& ut = tets_[u];
    const std::array<std::size_t, 4> uv{ut.v[0], ut.v[1], ut.v[2], ut.v[3]};
    const std::array<std::size_t, 3> fv{bf.v[0], bf.v[1], bf.v[2]};
    const std::size_t x = fv[0], y = fv[1], z = fv[2];
    const bool distinct = uv[0] != uv[1] && uv[0] != uv[2] && uv[0] != uv[3] && uv[1] != uv[2] &&
                          uv[1] != uv[3] && uv[2] != uv[3];
    int back = -1;
    for (int k = 0; k < 4; ++k)
      if (ut.n[k] != NIL && (ut.n[k] >> 2) == bf.inside) {
        back = k;
        break;
      }
    int j = -1;
    if (distinct && back >= 0) {
      bool same = true;
      for (int k = 0; k < 4; ++k)
        if (k != back && uv[k] != x && uv[k] != y && uv[k] != z) same = false;
      // Distinct corners: three of them inside {x, y, z} are exactly it when
      // x, y, z are distinct too.
      if (same && x != y && y != z && x != z) j = back;
      else j = face_with_key(uv, face_key(fv));
    } else {
      j = face_with_key(uv, face_key(fv));
    }
    if (j >= 0) {
      ut.n[j] = ns * 4 + static_cast<Id>(kept);
      tets_[ns].n[kept] = u * 4 + static_cast<Id>(j);
    }
  }
}

// Sibling links by directed edges. The faces of the new tets through the
// point are matched by their two other ids. Read with the point last, each
// such face names a directed edge of the cavity boundary; where that boundary
// is a closed surface oriented throughout (the usual case), every directed
// edge occurs once and its reverse once, and the face with the reverse edge
// is the partner a search for the first unmatched face with the same ids
// would find. So the edges go into a table indexed by the small local numbers
// of their ends, and each face then reads its partner at the reversed index,
// without a search and without a branch on the outcome. record_edges turns
// `direct` false on an edge met twice in one direction or too many boundary
// vertices; pair_by_edges is false when some edge has no reverse, and then
// leaves the faces unlinked.
template <class Id, Signs S>
void Builder<Id, S>::record_edges(Id i, Id ns, bool ghost, std::uint32_t& n_local, std::size_t& n_es,
                                  bool& direct) {
  const std::uint64_t vmark = std::uint64_t{i} << 8;
  auto local_of = [&](Id v) -> std::uint32_t {
    std::uint64_t& tag = vlocal_[v == NIL ? vlocal_.size() - 1 : v];
    const bool seen = (tag >> 8) == i;
    const std::uint32_t l = seen ? static_cast<std::uint32_t>(tag & 0xff) : n_local;
    n_local += seen ? 0 : 1;
    tag = vmark | l;
    return l;
  };
  // Faces through the point with their directed edges (corner indices, read
  // from the canonical triple turned so that the point comes last).
  static constexpr int EDGE[2][3][3] = {
      {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}},  // real (y, x, z, i): faces 0, 1, 2
      {{0, 3, 1}, {1, 0, 3}, {3, 1, 0}},  // ghost (g, h, i, none): faces 0, 1, 3
  };
  const Rec& nt = tets_[ns];
  const auto& E = EDGE[ghost ? 1 : 0];
  std::uint32_t l[4];
  l[0] = local_of(nt.v[0]);
  l[1] = local_of(nt.v[1]);
  l[ghost ? 3 : 2] = local_of(nt.v[ghost ? 3 : 2]);
  if (n_local > EDGE_LOCALS) {
    direct = false;
    return;
  }
  for (const auto& e : E) {
    const std::uint32_t fwd = l[e[1]] * EDGE_LOCALS + l[e[2]];
    const std::uint32_t rev = l[e[2]] * EDGE_LOCALS + l[e[1]];
    EdgeSlot& slot = edge_table_[fwd];
    if (slot.mark == i) direct = false;
    slot = EdgeSlot{ns * 4 + static_cast<Id>(e[0]), i};
    edge_slots_[n_es++] = {ns * 4 + static_cast<Id>(e[0]), rev};
  }
}

template <class Id, Signs S>
bool Builder<Id, S>::pair_by_edges(Id i, std::size_t n_es) {
  bool paired = true;
  for (std::size_t k = 0; k < n_es; ++k) {
    const auto [tag, rev] = edge_slots_[k];
    const EdgeSlot& partner = edge_table_[rev];
    paired &= partner.mark == i;
    tets_[tag >> 2].n[tag & 3] = partner.tag;
  }
  if (!paired)
    for (std::size_t k = 0; k < n_es; ++k) tets_[edge_slots_[k].first >> 2].n[edge_slots_[k].first & 3] = NIL;
  return paired;
}

// Sibling links by search, for up to n new tets: each open face of a new tet
// is matched with the first open face that has the same ids. A face key is
// added only when no open entry holds it and leaves when its partner comes,
// so at most one entry per key is ever open. Faces through the point (all but
// the kept face of each new tet, whose link outward is nearly always made)
// are keyed by their other two ids and kept in a small open-addressing table
// (linear probing; matched entries stay as CLOSED_LINK markers until the
// point is done), which finds exactly the entry a scan of a list would.
// Faces without the point never share a key with those, so the rest are
// simply scanned as a list.
template <class Id, Signs S>
void Builder<Id, S>::open_search(std::size_t n) {
  std::size_t cap = 16;
  while (cap < 8 * n) cap <<= 1;
  if (open_edges_.size() < cap) open_edges_.assign(cap, OpenEdge{0, 0, NIL});
  open_mask_ = cap - 1;
  open_faces_.clear();
}

template <class Id, Signs S>
void Builder<Id, S>::link_by_search(Id ns) {
  Rec& nt = tets_[ns];
  const int kept = nt.v[3] == NIL ? 2 : 3;
  for (int f = 0; f < 4; ++f) {
    if (nt.n[f] != NIL) continue;
    const Id tag = ns * 4 + static_cast<Id>(f);
    if (f != kept) {
      const Id e0 = nt.v[OTHER_PAIR[kept][f][0]], e1 = nt.v[OTHER_PAIR[kept][f][1]];
      const Id lo = std::min(e0, e1), hi = std::max(e0, e1);
      std::size_t h = open_edge_hash(lo, hi) & open_mask_;
      for (;;) {
        OpenEdge& e = open_edges_[h];
        if (e.tag == NIL) {
          e = OpenEdge{lo, hi, tag};
          touched_.push_back(h);
          break;
        }
        if (e.tag != CLOSED_LINK && e.lo == lo && e.hi == hi) {
          nt.n[f] = e.tag;
          tets_[e.tag >> 2].n[e.tag & 3] = tag;
          e.tag = CLOSED_LINK;
          break;
        }
        h = (h + 1) & open_mask_;
      }
    } else {
      const auto key = sorted_triple(canonical_triple(nt.v, f));
      bool matched = false;
      for (OpenFace& e : open_faces_)
        if (e.tag != NIL && e.key == key) {
          nt.n[f] = e.tag;
          tets_[e.tag >> 2].n[e.tag & 3] = tag;
          e.tag = NIL;
          matched = true;
          break;
        }
      if (!matched) open_faces_.push_back(OpenFace{key, tag});
    }
  }
}

template <class Id, Signs S>
void Builder<Id, S>::close_search() {
  for (std::size_t h : touched_) open_edges_[h].tag = NIL;
  touched_.clear();
}

// Fill: one tet per boundary face, linked outward at once and to its siblings
// by directed edges (exact signs) or by search, tet by tet (general road).
// The kept face of each new tet is the one opposite i: face 3 of a real tet
// (y, x, z, i), face 2 of a ghost (g, h, i, NIL); its other faces hold i,
// which no face of the old store holds. False when the ids run out.
template <class Id, Signs S>
bool Builder<Id, S>::fill(Id i, std::size_t nb) {
  const Point& pi = pts_[i];
  // The point's new slots and the faces through it are written through
  // counters into buffers sized up front (a tet per boundary face, three
  // such faces per tet), which keeps the stores inline.
  if (new_.size() < nb) new_.resize(nb);
  if constexpr (kExact) {
    if (edge_slots_.size() < 3 * nb) edge_slots_.resize(3 * nb);
  } else {
    open_search(nb);
  }
  n_new_ = 0;
  std::uint32_t n_local = 0;  // boundary vertices numbered so far
  std::size_t n_es = 0;
  // The direct sibling table needs every new tet linked outward.
  bool direct = kExact;
  bool fits = true;
  Id first_real = NIL;
  for (std::size_t k = 0; k < nb; ++k) {
    const CavityFace& bf = faces_[k];
    const Id x = bf.v[0], y = bf.v[1], z = bf.v[2];
    const int nones = (x == NIL) + (y == NIL) + (z == NIL);
    Rec rec;
    if (nones == 0) {
      if (bf.o < 0.0) rec = Rec{{y, x, z, i}, {NIL, NIL, NIL, NIL}};
      else if (bf.o == 0.0) continue;
      else rec = Rec{{x, y, z, i}, {NIL, NIL, NIL, NIL}};
    } else if (nones == 1) {
      const Id g = x != NIL ? x : y;
      const Id h = z != NIL ? z : y;
      const double o = orient_3d(pts_[g], pts_[h], pi, interior_);
      rec = o > 0.0 ? Rec{{h, g, i, NIL}, {NIL, NIL, NIL, NIL}} : Rec{{g, h, i, NIL}, {NIL, NIL, NIL, NIL}};
    } else {
      continue;
    }
    const Id ns = alloc_slot(rec, fits);
    if (!fits) return false;
    const bool ghost = rec.v[3] == NIL;
    if (first_real == NIL && !ghost) first_real = ns;
    new_[n_new_++] = ns;

    if (bf.out != NIL) link_outward(ns, ghost ? 2 : 3, bf);
    else direct = false;
    if constexpr (kExact) {
      if (direct) record_edges(i, ns, ghost, n_local, n_es, direct);
    } else {
      link_by_search(ns);
    }
  }
  if constexpr (kExact) {
    if (!direct || !pair_by_edges(i, n_es)) {
      open_search(n_new_);
      for (std::size_t k = 0; k < n_new_; ++k) link_by_search(new_[k]);
      close_search();
    }
  } else {
    close_search();
  }
  if (first_real != NIL) last_ = first_real;
  return true;
}

template <class Id, Signs S>
bool Builder<Id, S>::insert(Id i) {
  const Point pi = pts_[i];
  if (del_len_ < tets_.size()) del_len_ = tets_.size();
  const Id located = locate(pi);
  if (located == NIL) return true;
  grow_cavity(located, pi);
  if (n_cav_ == 0) return true;
  bool sound = true;
  const std::size_t nb = scan_cavity_faces(pi, sound);
  if (nb == 0 || !sound) return true;
  free_cavity();
  return fill(i, nb);
}

// Builds the store of `d` (its initial tets in place, its vertices renumbered
// in insertion order) by inserting vertices first..n-1; false, with `d`
// unchanged, when the slot ids outgrow Id.
template <class Id, Signs S>
bool build_store(Delaunay3D& d, std::size_t first, const std::vector<std::size_t>& old_of,
                 InSphereMemo* memo) {
  Builder<Id, S> b(d.verts, d.interior, memo);
  b.seed(d.tets);
  for (std::size_t i = first; i < d.verts.size(); ++i)
    if (!b.insert(static_cast<Id>(i))) return false;
  b.finish(d, old_of);
  return true;
}

// The best pair so far: the largest squared distance, ties to the first pair
// in (i, j) order; (0, 1) at distance 0 when no pair is farther apart.
struct BestPair {
  std::size_t i = 0, j = 1;
  double d2 = 0.0;

  void offer(const std::vector<Point>& P, std::size_t a, std::size_t b) {
    if (b < a) std::swap(a, b);
    const double e2 = dist2(P[a], P[b]);
    if (e2 > d2 || (e2 == d2 && d2 > 0.0 && (a < i || (a == i && b < j)))) {
      d2 = e2;
      i = a;
      j = b;
    }
  }
  std::pair<std::size_t, std::size_t> pair() const { return {i, j}; }
};

std::pair<std::size_t, std::size_t> farthest_pair_plain(const std::vector<Point>& P) {
  const std::size_t n = P.size();
  BestPair best;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) {
      const double d2 = dist2(P[i], P[j]);
      if (d2 > best.d2) best = BestPair{i, j, d2};
    }
  return best.pair();
}

// The largest squared distance from p to a point of the box [lo, hi]
// (its farthest corner), not yet rounded up.
inline double far_corner2(const Point& p, const Point& lo, const Point& hi) {
  double s = 0.0;
  for (int ax = 0; ax < 3; ++ax) {
    const double d = std::max(std::fabs(p[ax] - lo[ax]), std::fabs(hi[ax] - p[ax]));
    s += d * d;
  }
  return s;
}

// Drops the points that no point of the set can be far enough from to beat
// `best`: the distance to the box's farthest corner bounds every distance from
// a point, and so does, by the triangle inequality, the point's distance from
// the box centre plus the largest such distance (margins for the roundings
// of the square roots).
void prune_near_points(const std::vector<Point>& P, std::vector<std::uint32_t>& ids, double best) {
  Point lo = P[ids[0]], hi = lo;
  for (std::uint32_t i : ids)
    for (int ax = 0; ax < 3; ++ax) {
      lo[ax] = std::min(lo[ax], P[i][ax]);
      hi[ax] = std::max(hi[ax], P[i][ax]);
    }
  const Point ctr = {(lo[0] + hi[0]) * 0.5, (lo[1] + hi[1]) * 0.5, (lo[2] + hi[2]) * 0.5};
  double reach = 0.0;
  for (std::uint32_t i : ids) reach = std::max(reach, dist2(P[i], ctr));
  reach = std::sqrt(reach) * (1.0 + 1e-12);
  std::erase_if(ids, [&](std::uint32_t i) {
    if (far_corner2(P[i], lo, hi) * (1.0 + 1e-12) < best) return true;
    const double r = std::sqrt(dist2(P[i], ctr)) * (1.0 + 1e-12) + reach;
    return r * r * (1.0 + 1e-12) < best;
  });
}

// k-d tree over ids: median splits on the widest axis, leaves of at most 8
// points; every node keeps the tight box of its points.
struct FarNode {
  Point lo, hi;
  std::size_t begin, end;
  std::size_t left = NONE, right = NONE;
};

std::vector<FarNode> build_far_tree(const std::vector<Point>& P, std::vector<std::uint32_t>& ids) {
  std::vector<FarNode> nodes;
  nodes.reserve(2 * (ids.size() / 8 + 1));
  auto build = [&](auto& self, std::size_t begin, std::size_t end) -> std::size_t {
    FarNode nd;
    nd.begin = begin;
    nd.end = end;
    nd.lo = P[ids[begin]];
    nd.hi = nd.lo;
    for (std::size_t k = begin + 1; k < end; ++k)
      for (int ax = 0; ax < 3; ++ax) {
        nd.lo[ax] = std::min(nd.lo[ax], P[ids[k]][ax]);
        nd.hi[ax] = std::max(nd.hi[ax], P[ids[k]][ax]);
      }
    const std::size_t at = nodes.size();
    nodes.push_back(nd);
    if (end - begin > 8) {
      int ax = 0;
      for (int k = 1; k < 3; ++k)
        if (nd.hi[k] - nd.lo[k] > nd.hi[ax] - nd.lo[ax]) ax = k;
      const std::size_t mid = begin + (end - begin) / 2;
      std::nth_element(ids.begin() + static_cast<std::ptrdiff_t>(begin),
                       ids.begin() + static_cast<std::ptrdiff_t>(mid),
                       ids.begin() + static_cast<std::ptrdiff_t>(end),
                       [&](std::uint32_t x, std::uint32_t y) { return P[x][ax] < P[y][ax]; });
      const std::size_t l = self(self, begin, mid);
      const std::size_t r = self(self, mid, end);
      nodes[at].left = l;
      nodes[at].right = r;
    }
    return at;
  };
  build(build, 0, ids.size());
  return nodes;
}

// The search over pairs of tree nodes: a pair of boxes is skipped when even
// their farthest corners are nearer than the best pair found so far.
void search_far_pairs(const std::vector<Point>& P, const std::vector<std::uint32_t>& ids,
                      const std::vector<FarNode>& nodes, BestPair& best) {
  // The largest squared distance between points of two boxes, rounded up.
  auto far_bound = [&](const FarNode& x, const FarNode& y) {
    double s = 0.0;
    for (int ax = 0; ax < 3; ++ax) {
      const double d = std::max(std::fabs(x.hi[ax] - y.lo[ax]), std::fabs(y.hi[ax] - x.lo[ax]));
      s += d * d;
    }
    return s * (1.0 + 1e-12);
  };
  std::vector<std::pair<std::size_t, std::size_t>> stack{{0, 0}};
  while (!stack.empty()) {
    const auto [x, y] = stack.back();
    stack.pop_back();
    const FarNode& nx = nodes[x];
    const FarNode& ny = nodes[y];
    if (far_bound(nx, ny) < best.d2) continue;
    const bool leaf_x = nx.left == NONE, leaf_y = ny.left == NONE;
    if (leaf_x && leaf_y) {
      for (std::size_t p = nx.begin; p < nx.end; ++p) {
        if (far_corner2(P[ids[p]], ny.lo, ny.hi) * (1.0 + 1e-12) < best.d2) continue;
        for (std::size_t q = (x == y ? p + 1 : ny.begin); q < ny.end; ++q) best.offer(P, ids[p], ids[q]);
      }
    } else if (x == y) {
      stack.push_back({nx.left, nx.left});
      stack.push_back({nx.right, nx.right});
      stack.push_back({nx.left, nx.right});
    } else if (!leaf_x && (leaf_y || nx.end - nx.begin >= ny.end - ny.begin)) {
      stack.push_back({nx.left, y});
      stack.push_back({nx.right, y});
    } else {
      stack.push_back({x, ny.left});
      stack.push_back({x, ny.right});
    }
  }
}

// The first pair (i, j), i < j, in ascending order of i and then j, whose
// squared distance dist2 is the largest; (0, 1) when no pair is farther
// apart than 0 (a NaN distance never wins).
//
// Small inputs are searched pair by pair. Larger ones go through a k-d tree
// of the points and a search over pairs of its nodes that skips a pair of
// boxes when even their farthest corners are nearer than the best pair found
// so far. The bound carries a relative margin that covers the rounding of
// both the bound and the pair distances, so no pair that could equal or beat
// the best is skipped, and ties are settled by the pair order as in the
// plain search: the answer is the same pair. Points with a NaN coordinate
// are left out (their distances are NaN); infinite or huge coordinates
// (squared distances could overflow) and point sets that all but coincide
// (they could underflow) take the plain search.
std::pair<std::size_t, std::size_t> farthest_pair(const std::vector<Point>& P) {
  const std::size_t n = P.size();
  constexpr std::size_t PLAIN_MAX = 1024;
  if (n <= PLAIN_MAX) return farthest_pair_plain(P);

  if (n > std::numeric_limits<std::uint32_t>::max()) return farthest_pair_plain(P);
  std::vector<std::uint32_t> ids;
  ids.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Point& p = P[i];
    if (std::isnan(p[0]) || std::isnan(p[1]) || std::isnan(p[2])) continue;
    // Up to 1e150 no squared distance overflows.
    for (double x : p)
      if (!(std::fabs(x) <= 1e150)) return farthest_pair_plain(P);
    ids.push_back(static_cast<std::uint32_t>(i));
  }
  if (ids.size() < 2) return {0, 1};

  // A good pair first (farthest from the first point, then farthest from
  // that one), so that the search prunes from the start.
  BestPair best;
  {
    std::size_t f0 = ids[0];
    double d0 = -1.0;
    for (std::uint32_t i : ids)
      if (const double d2 = dist2(P[i], P[ids[0]]); d2 > d0) {
        d0 = d2;
        f0 = i;
      }
    std::size_t f1 = f0;
    double d1 = -1.0;
    for (std::uint32_t i : ids)
      if (const double d2 = dist2(P[i], P[f0]); d2 > d1) {
        d1 = d2;
        f1 = i;
      }
    if (f1 != f0) best.offer(P, f0, f1);
    // Nothing farther than 0 from the first point: all points coincide.
    if (best.d2 == 0.0) return {0, 1};
    // Distances this small are rounded in absolute terms (underflow), which
    // the relative margins below do not cover.
    if (!(best.d2 >= 1e-250)) return farthest_pair_plain(P);
  }

  prune_near_points(P, ids, best.d2);
  if (ids.size() < 2) return best.pair();
  search_far_pairs(P, ids, build_far_tree(P, ids), best);
  return best.pair();
}

// The corners of the initial tet: the farthest pair (a, b) (the first pair,
// in ascending order of (i, j), at the largest squared distance), then the
// point farthest from their line (c) and the one farthest from the plane of
// the three (d); the first such point on ties, id 0 when none is off them.
std::array<std::size_t, 4> initial_corners(const std::vector<Point>& P) {
  const std::size_t n = P.size();
  const auto [a, b] = farthest_pair(P);
  std::size_t c = 0;
  const Point ab = sub(P[b], P[a]);
  const double ab2 = norm2(ab);
  if (!(ab2 < 1e-30)) {
    double best = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      if (i == a || i == b) continue;
      const double v = norm2(cross(sub(P[i], P[a]), ab)) / ab2;
      if (v > best) {
        best = v;
        c = i;
      }
    }
  }
  std::size_t d = 0;
  const Point nrm = cross(ab, sub(P[c], P[a]));
  double best = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i == a || i == b || i == c) continue;
    const Point q = sub(P[i], P[a]);
    const double v = std::fabs(q[0] * nrm[0] + q[1] * nrm[1] + q[2] * nrm[2]);
    if (v > best) {
      best = v;
      d = i;
    }
  }
  return {a, b, c, d};
}

}  // namespace

double InSphereMemo::in_sphere_slow(const Point& a, const Point& b, const Point& c, const Point& d,
                                    const Point& e) {
  Key key;
  std::size_t k = 0;
  for (const Point* q : {&a, &b, &c, &d, &e})
    for (const double x : *q) key[k++] = std::bit_cast<std::uint64_t>(x);
  if (const auto it = answers_.find(key); it != answers_.end()) return it->second;
  const double r = predicates3d::detail::in_sphere_slow(a, b, c, d, e);
  if (answers_.size() < MAX_ANSWERS) answers_.emplace(key, r);
  return r;
}

Delaunay3D::Delaunay3D(std::span<const Point> points) : Delaunay3D(points, nullptr) {}

Delaunay3D::Delaunay3D(std::span<const Point> points, InSphereMemo* memo) {
  verts.assign(points.begin(), points.end());
  const std::size_t n = verts.size();
  if (n < 4) return;
  const auto& P = verts;

  const auto [a, b, c, d] = initial_corners(P);
  const double o = orient_3d(P[a], P[b], P[c], P[d]);
  const std::array<std::size_t, 4> t_init =
      o < 0.0 ? std::array<std::size_t, 4>{a, b, d, c} : std::array<std::size_t, 4>{a, b, c, d};
  for (int k = 0; k < 3; ++k) interior[k] = (((P[a][k] + P[b][k]) + P[c][k]) + P[d][k]) * 0.25;
  last = 0;

  // The construction runs on vertices renumbered in insertion order (the
  // initial corners first, then the Morton order), with their coordinates
  // copied into that order: neighbouring tets then have neighbouring
  // coordinates in memory. Nothing in the construction depends on the order
  // of the ids, only on their equality and on the positions, so renaming the
  // ids back at the end gives exactly the store built on the input ids.
  const std::vector<std::size_t> order = morton_order(verts);
  std::vector<std::size_t> old_of;
  old_of.reserve(n);
  std::vector<std::size_t> new_of(n, NONE);
  for (std::size_t id : {a, b, c, d})
    if (new_of[id] == NONE) {
      new_of[id] = old_of.size();
      old_of.push_back(id);
    }
  const std::size_t first_inserted = old_of.size();
  for (std::size_t id : order)
    if (new_of[id] == NONE) {
      new_of[id] = old_of.size();
      old_of.push_back(id);
    }
  std::vector<Point> input = std::move(verts);
  verts.resize(n);
  for (std::size_t k = 0; k < n; ++k) verts[k] = input[old_of[k]];

  const std::array<std::size_t, 4> t0{new_of[t_init[0]], new_of[t_init[1]], new_of[t_init[2]],
                                      new_of[t_init[3]]};
  const auto& Q = verts;
  tets.push_back(Tet{t0, {NONE, NONE, NONE, NONE}});
  for (int k = 0; k < 4; ++k) {
    auto f = canonical_face(t0, k);
    if (orient_3d(Q[f[0]], Q[f[1]], Q[f[2]], Q[t0[k]]) > 0.0) std::swap(f[0], f[1]);
    tets.push_back(Tet{{f[0], f[1], f[2], NONE}, {NONE, NONE, NONE, NONE}});
  }
  for (std::size_t i = 0; i < 5; ++i)
    for (std::size_t j = i + 1; j < 5; ++j)
      if (auto sf = shared_face_indices(tets[i].v, tets[j].v)) {
        tets[i].n[sf->first] = j;
        tets[j].n[sf->second] = i;
      }

  // Every real tet made by the fill is positively oriented: it is (y, x, z, i)
  // for a cavity face with orient_3d(x, y, z, i) < 0 (faces that do not see
  // the point strictly make the point be skipped). With signs exact, which
  // they are while no product over- or underflows, and a positively
  // oriented initial tet, the construction may rely on that (Signs::Exact).
  bool moderate = true;
  for (const Point& p : verts)
    for (double x : p) {
      const double ax = std::fabs(x);
      if (!(ax == 0.0 || (ax >= 1e-50 && ax <= 1e50))) moderate = false;
    }
  const bool exact = moderate && o != 0.0;
  // 32-bit records where the slots fit them; when they outgrow them, the
  // store still holds the initial tets alone and the wide build starts over.
  using Compact = Builder<std::uint32_t, Signs::Exact>;
  const bool built = exact && n < Compact::MAX_SLOTS / 8 &&
                     build_store<std::uint32_t, Signs::Exact>(*this, first_inserted, old_of, memo);
  if (!built) {
    if (exact) build_store<std::uint64_t, Signs::Exact>(*this, first_inserted, old_of, memo);
    else build_store<std::uint64_t, Signs::General>(*this, first_inserted, old_of, memo);
  }
  verts = std::move(input);
}

// ---------------------------------------------------------------------------
// Validity

std::optional<std::string> check_store(const Delaunay3D& d) {
  const std::size_t nt = d.tets.size();
  const std::size_t nv = d.verts.size();
  auto slot_str = [](std::size_t s) { return std::to_string(s); };
  for (std::size_t f : d.free)
    if (f >= d.deleted.size()) return "free entry " + slot_str(f) + " beyond the deleted flags";

  double real_volume = 0.0, hull_volume = 0.0;
  std::vector<std::array<std::size_t, 3>> faces;
  for (std::size_t s = 0; s < nt; ++s) {
    if (!d.is_live(s)) continue;
    const Tet& t = d.tets[s];
    const bool ghost = t.v[3] == NONE;
    for (int i = 0; i < 3; ++i)
      if (t.v[i] == NONE || t.v[i] >= nv) return "slot " + slot_str(s) + ": bad vertex id";
    if (!ghost && t.v[3] >= nv) return "slot " + slot_str(s) + ": bad vertex id";
    for (int i = 0; i < 4; ++i) {
      const std::size_t u = t.n[i];
      if (u == NONE) return "slot " + slot_str(s) + ": missing neighbour " + std::to_string(i);
      if (!d.is_live(u)) return "slot " + slot_str(s) + ": neighbour " + std::to_string(i) + " not live";
      const auto key = other_three_sorted(t.v, i);
      const int j = face_with_key(d.tets[u].v, key);
      if (j < 0 || d.tets[u].n[j] != s)
        return "slot " + slot_str(s) + ": link " + std::to_string(i) + " not symmetric";
      faces.push_back(key);
    }
    const Point& a = d.verts[t.v[0]];
    const Point& b = d.verts[t.v[1]];
    const Point& c = d.verts[t.v[2]];
    if (ghost) {
      if (d.tets[t.n[3]].v[3] == NONE) return "ghost " + slot_str(s) + ": n[3] is not a real tet";
      const double o = orient_3d(a, b, c, d.interior);
      if (!(o <= 0.0)) return "ghost " + slot_str(s) + ": interior on the positive side";
      hull_volume += -o / 6.0;
    } else {
      const double o = orient_3d(a, b, c, d.verts[t.v[3]]);
      if (!(o > 0.0)) return "slot " + slot_str(s) + ": not positively oriented";
      real_volume += o / 6.0;
    }
  }
  // Each face key appears once per live tet holding it: at most twice.
  std::sort(faces.begin(), faces.end());
  for (std::size_t k = 2; k < faces.size(); ++k)
    if (faces[k] == faces[k - 2]) return "a face is shared by more than two tets";

  const double tol = 1e-9 * std::max(std::fabs(hull_volume), 1e-300);
  if (!(std::fabs(real_volume - hull_volume) <= tol))
    return "summed volume " + std::to_string(real_volume) + " differs from hull volume " +
           std::to_string(hull_volume);

  if (!d.vert_tets.empty()) {
    if (d.vert_tets.size() != nv) return "incident lists: wrong count";
    Delaunay3D copy;
    copy.verts = d.verts;
    copy.tets = d.tets;
    copy.deleted = d.deleted;
    copy.build_vert_tets();
    for (std::size_t v = 0; v < nv; ++v) {
      auto have = d.vert_tets[v];
      std::sort(have.begin(), have.end());
      if (have != copy.vert_tets[v]) return "incident list of vertex " + std::to_string(v) + " differs";
    }
  }
  return std::nullopt;
}

}  // namespace tarnwick::volume::delaunay3d
