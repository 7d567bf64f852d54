#include "volume/sliver_removal.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <ranges>
#include <span>
#include <utility>

#include "base/fail.hpp"
#include "base/hash.hpp"
#include "base/vec3.hpp"
#include "volume/mesh_improve.hpp"
#include "volume/optimize.hpp"
#include "volume/predicates3d.hpp"

namespace tarnwick::volume::mesh_improve {

namespace {

using predicates3d::orient_3d;
using optimize::dihedral_sine;
using optimize::plain_volume;

// Tetrahedra whose smallest dihedral sine is below this (15 degrees) are
// worked on, a new point included; the margin above the 10 degrees that
// count as bad leaves room for the operations to trade among neighbours.
constexpr double BAD_SINE = 0.25881904510252074;
// Flips also work on the tetrahedra below this (30 degrees) that an
// operation made or that lie next to one: flips cost no tetrahedra, and a
// neighbour raised leaves the next flip or point room to mend a worse one,
// while the points are held to a budget (on the turned, two-surface and
// CAD solids 0.1-1 point fewer tetrahedra below 10 degrees, the CAD cone
// 3.7 -> 2.6 %). The mesh as given is not swept for them: on a large mesh
// that took half as long again for the same result.
constexpr double FLIP_SINE = 0.5;
// The ring of an edge larger than this is not triangulated anew: such
// edges are rare and the tetrahedra around them seldom slivers.
constexpr std::size_t MAX_RING = 7;
// An operation must raise the local smallest sine by at least this much,
// so that every accepted one is real progress and the work ends.
constexpr double MIN_GAIN = 1e-4;
// A tetrahedron no operation improved is queued again when something near
// it changes, at most this many times.
constexpr std::uint8_t MAX_TRIES = 3;
// Steps of a walk from the bad tetrahedron to the one holding a new point.
constexpr int MAX_WALK = 32;
// A point is inserted only when the tetrahedra it makes all have smallest
// dihedral sines above this (about 5.7 degrees): a point that leaves a
// sliver next to it costs tetrahedra and buys little.
constexpr double MIN_INSERTED = 0.1;
// A tetrahedron is flat to rounding when a corner lies within the rounding
// of the coordinates of its opposite face's plane (within_rounding): its
// corners lie in one plane but for the last bits of their coordinates (a
// lattice plane, or points of one face or one segment of the surface, through
// which the Delaunay tetrahedralization had to choose). Its volume is of the
// order of that rounding, so that a caller's own volume formula may give it
// zero or the wrong sign, and it cannot stay: operations on it need only
// leave it better than flat (see must_beat), and a point for it is not held
// to the budget. Only a tetrahedron whose smallest sine is below this is
// asked, the coordinates' rounding being far below this share of any
// tetrahedron's size even a million sizes from the origin.
constexpr double FLAT_GATE = 1e-4;
// An operation that takes a flat tetrahedron away need only leave sines
// above this, and no tetrahedron flat to rounding: low enough to be reached
// among the other near-flat ones such places have (three recovery points on
// one segment, a thousandth of the target length apart, beside a fourth).
// What it leaves badly shaped is worked on like any other sliver.
constexpr double UNFLATTENED = 1e-10;

// What an operation on tetrahedra whose smallest sine is `old_min`, a flat
// one among them or not, must raise it above.
inline double must_beat(double old_min, bool flat) { return flat ? UNFLATTENED : old_min + MIN_GAIN; }

// Of two places for a point whose worst new sines are this close, the one
// making fewer tetrahedra is taken.
constexpr double NEAR_SINE = 0.03;
// Steps of a greedy cavity growth.
constexpr std::size_t MAX_GREEDY = 12;

inline bool holds(const Tet& t, std::size_t v) { return t[0] == v || t[1] == v || t[2] == v || t[3] == v; }

constexpr std::uint32_t NONE = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t MANY = NONE - 1;
constexpr std::uint32_t UNKNOWN = NONE - 2;
constexpr std::size_t NO_EDGE = std::numeric_limits<std::size_t>::max();

// The sine of half the dihedral angle of the tetrahedron (a, b, x, y) at
// its edge (x, y), or 1 when that edge or a face on it is degenerate: the
// angle between the normals of its faces (x, y, a) and (x, y, b) about the
// edge, by half the chord between the unit normals (stable for small angles).
inline double half_dihedral_sine(const Point3& a, const Point3& b, const Point3& x, const Point3& y) {
  const Point3 e = vec3::sub(y, x);
  const Point3 na = vec3::cross(e, vec3::sub(a, x)), nb = vec3::cross(e, vec3::sub(b, x));
  const double la = std::sqrt(vec3::dot(na, na)), lb = std::sqrt(vec3::dot(nb, nb));
  if (!(la > 0.0 && lb > 0.0) || !std::isfinite(la) || !std::isfinite(lb)) return 1.0;
  const Point3 d{na[0] / la - nb[0] / lb, na[1] / la - nb[1] / lb, na[2] / la - nb[2] / lb};
  return 0.5 * std::sqrt(vec3::dot(d, d));
}

struct Plan {
  std::vector<std::size_t> remove;
  std::vector<Tet> add;  // an insertion's new point has the next free id
  double gain_to = -std::numeric_limits<double>::infinity();  // smallest sine of `add`
  enum Kind { EDGE, FACE, INSERT } kind = FACE;
  Point3 at{};  // the new point of an insertion
};

using vec3::dot;

// The unit direction of the point nearest the origin in the convex hull of
// `g` (at most four vectors), or nothing when that point is the origin (or
// too near it to give a direction).
std::optional<Point3> ascent_direction(const std::vector<Point3>& g) {
  const std::size_t k = g.size();
  if (k == 0) return std::nullopt;
  std::optional<Point3> best;
  double best_n2 = std::numeric_limits<double>::infinity();
  auto offer = [&](const Point3& c) {
    const double n2 = dot(c, c);
    if (n2 < best_n2) {
      best_n2 = n2;
      best = c;
    }
  };
  for (std::size_t i = 0; i < k; ++i) offer(g[i]);
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = i + 1; j < k; ++j) {
      const Point3 d = vec3::sub(g[j], g[i]);
      const double dd = dot(d, d);
      if (!(dd > 0.0)) continue;
      const double t = -dot(g[i], d) / dd;
      if (t > 0.0 && t < 1.0) offer({g[i][0] + t * d[0], g[i][1] + t * d[1], g[i][2] + t * d[2]});
    }
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = i + 1; j < k; ++j)
      for (std::size_t l = j + 1; l < k; ++l) {
        // The origin projected on the plane of the triangle, when inside it.
        const Point3 e1 = vec3::sub(g[j], g[i]);
        const Point3 e2 = vec3::sub(g[l], g[i]);
        const double a = dot(e1, e1), b = dot(e1, e2), c = dot(e2, e2);
        const double r1 = -dot(g[i], e1), r2 = -dot(g[i], e2);
        const double det = a * c - b * b;
        if (!(det > 1e-12 * a * c)) continue;
        const double s = (r1 * c - r2 * b) / det, t = (a * r2 - b * r1) / det;
        if (s > 0.0 && t > 0.0 && s + t < 1.0)
          offer({g[i][0] + s * e1[0] + t * e2[0], g[i][1] + s * e1[1] + t * e2[1], g[i][2] + s * e1[2] + t * e2[2]});
      }
  if (!best) return std::nullopt;
  // The nearest point c rises every active sine (g . c >= |c|^2) unless the
  // hull holds the origin, where no candidate passes.
  const Point3 c = *best;
  for (const Point3& x : g)
    if (!(dot(x, c) >= (1.0 - 1e-9) * best_n2)) return std::nullopt;
  const double n = std::sqrt(best_n2);
  if (!(n > 0.0) || !std::isfinite(n)) return std::nullopt;
  return Point3{c[0] / n, c[1] / n, c[2] / n};
}

// What edge_removal found, by the edge as asked and the ring it found.
struct EdgeMemo {
  std::array<std::uint32_t, MAX_RING> ring{};
  std::uint32_t made = 0;  // how many tetrahedra had been made when it was found
  std::uint8_t size = 0;
  std::optional<Plan> plan;
};
class Work {
 public:
  Work(std::vector<Point3>& points, std::vector<Tet>& tets, std::size_t max_tets,
       const std::vector<std::uint8_t>* protect)
      : p_(points), round_h_(rounding_height(points)), protect_(protect), n_input_(points.size()), max_tets_(max_tets), live_(tets.size()) {
    TW_CHECK(p_.size() < UNKNOWN && tets.size() < UNKNOWN, "sliver removal: mesh too large");
    tets_.reserve(tets.size() + tets.size() / 8);
    q_.reserve(tets_.capacity());
    // Vertex-to-tetrahedron lists of the input as one flat table (a counting
    // sort); tetrahedra made later go to per-vertex lists of their own.
    std::vector<std::uint32_t> count(p_.size() + 1, 0);
    for (Tet t : tets) {
      for (std::size_t v : t) ++count[tw::checked_index(v, p_.size(), "sliver removal: vertex id") + 1];
      const double o = orient_3d(p_[t[0]], p_[t[1]], p_[t[2]], p_[t[3]]);
      if (o < 0.0) std::swap(t[2], t[3]);
      tets_.push_back(t);
      q_.push_back(quality(t));
    }
    for (std::size_t v = 0; v < p_.size(); ++v) count[v + 1] += count[v];
    start_ = count;
    end_.assign(count.begin() + 1, count.end());
    first_.resize(count.back());
    for (std::size_t i = 0; i < tets_.size(); ++i)
      for (std::size_t v : tets_[i]) first_[count[v]++] = static_cast<std::uint32_t>(i);
    later_.resize(p_.size());
    dead_.assign(tets_.size(), 0);
    tries_.assign(tets_.size(), 0);
    queued_.assign(tets_.size(), 0);
    near_.assign(tets_.size(), {UNKNOWN, UNKNOWN, UNKNOWN, UNKNOWN});
    refused_.assign(tets_.size(), {NONE, NONE, NONE, NONE});
  }

  SliverCounts run() {
    SliverCounts counts;
    for (std::size_t i = 0; i < tets_.size(); ++i)
      if (q_[i] < BAD_SINE) enqueue(i);  // see FLIP_SINE
    // Every accepted operation raises a local smallest sine by MIN_GAIN (or
    // takes flat tetrahedra away and makes none), and
    // each queued tetrahedron is retried a bounded number of times; the
    // budget only guards against a pathological trade among neighbours.
    std::size_t budget = 16 * heap_.size() + 64;
    while (!heap_.empty() && budget > 0) {
      std::pop_heap(heap_.begin(), heap_.end(), std::greater<>{});
      const std::uint32_t t = heap_.back().second;
      heap_.pop_back();
      queued_[t] = 0;
      if (dead_[t] || !(q_[t] < FLIP_SINE)) continue;
      --budget;
      std::optional<Plan> best;
      auto consider = [&](std::optional<Plan> plan) {
        if (plan && (!best || plan->gain_to > best->gain_to)) best = std::move(plan);
      };
      const Tet tv = tets_[t];
      static constexpr int EDGES[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
      for (const auto& e : EDGES) consider(edge_removal(tv[e[0]], tv[e[1]]));
      for (int k = 0; k < 4; ++k) consider(face_removal(t, k));
      // An insertion is weighed once per tetrahedron: it is the dearest
      // operation, and what changes near a tetrahedron later is mostly what
      // the flips need.
      // A flat one gets it on each try: what changed near it may open a cavity.
      // Once the tetrahedra number max_tets_ (the point budget is spent), a
      // tetrahedron that is not flat gets none: a point makes T + 2 - 2E
      // tetrahedra of a cavity of T with E inner edges, more than it takes
      // away but for cavities crowded with inner edges, and weighing every
      // place for such a tetrahedron only to refuse the plans for the budget
      // was half the stage's cavity growth on the cylinder and the box minus
      // cylinders (where the budget is spent early).
      if (!best && (tries_[t] == 0 || flat(t)) && q_[t] < BAD_SINE && (live_ < max_tets_ || flat(t)))
        best = insertion(t);
      if (!best) {
        ++tries_[t];
        continue;
      }
      commit(*best);
      ++(best->kind == Plan::EDGE ? counts.edge_removals
         : best->kind == Plan::FACE ? counts.face_removals
                                    : counts.insertions);
    }
    return counts;
  }

  std::vector<Tet> take_tets() {
    std::vector<Tet> out;
    out.reserve(tets_.size());
    for (std::size_t i = 0; i < tets_.size(); ++i)
      if (!dead_[i]) out.push_back(tets_[i]);
    return out;
  }

 private:
  double quality(const Tet& t) const {
    return dihedral_sine(p_[t[0]], p_[t[1]], p_[t[2]], p_[t[3]]);
  }

  void enqueue(std::size_t i) {
    if (queued_[i] || dead_[i] || !(q_[i] > 0.0 && q_[i] < FLIP_SINE) || tries_[i] >= MAX_TRIES) return;
    queued_[i] = 1;
    // Ordered by the sine to within 1e-6, then by index: in a mesh of many
    // alike tetrahedra (a lattice) rounding alone would otherwise decide the
    // order, and the same solid at another scale would come out otherwise
    // (a cube at scales 1e-4 to 1e4 spread by 5 % in tetrahedra, now 1 %).
    heap_.push_back({std::floor(q_[i] * 1e6), static_cast<std::uint32_t>(i)});
    std::push_heap(heap_.begin(), heap_.end(), std::greater<>{});
  }

  void push(const Tet& t) {
    const std::size_t i = tets_.size();
    TW_CHECK(i < UNKNOWN, "sliver removal: too many tetrahedra");
    tets_.push_back(t);
    dead_.push_back(0);
    tries_.push_back(0);
    queued_.push_back(0);
    near_.push_back({UNKNOWN, UNKNOWN, UNKNOWN, UNKNOWN});
    refused_.push_back({NONE, NONE, NONE, NONE});
    q_.push_back(quality(t));
    for (std::size_t v : t) later_[v].push_back(static_cast<std::uint32_t>(i));
  }

  // Calls f on each live tetrahedron at v, the input's first. Nothing is
  // gathered: this runs for every vertex an operation weighs or touches.
  template <class F>
  void each_around(std::size_t v, F&& f) const {
    if (v < n_input_)
      for (std::size_t k = start_[v]; k < end_[v]; ++k)
        if (!dead_[first_[k]]) f(first_[k]);
    for (std::uint32_t t : later_[v])
      if (!dead_[t]) f(t);
  }

  // How many tetrahedra, live or dead, the lists at v name.
  std::size_t listed(std::size_t v) const {
    return (v < n_input_ ? end_[v] - start_[v] : 0) + later_[v].size();
  }

  // The live tetrahedron other than t on face (x, y, z): NONE when there is
  // none (a face of the surface), MANY when there are several.
  [[gnu::noinline]] std::uint32_t across(std::size_t t, std::size_t x, std::size_t y, std::size_t z) const {
    // Any corner's list holds the face's tetrahedra: the shortest is walked
    // (a new point's, or a corner of the surface's, is often long).
    const std::size_t nx = listed(x), ny = listed(y), nz = listed(z);
    if (ny < nx && ny <= nz) std::swap(x, y);
    else if (nz < nx && nz < ny) std::swap(x, z);
    std::uint32_t found = NONE;
    auto look = [&](std::uint32_t u) {
      if (u == t || dead_[u] || !holds(tets_[u], y) || !holds(tets_[u], z)) return;
      found = found == NONE ? u : MANY;
    };
    if (x < n_input_)
      for (std::size_t k = start_[x]; k < end_[x]; ++k) look(first_[k]);
    for (std::uint32_t u : later_[x]) look(u);
    return found;
  }

  // The tetrahedron across the face opposite corner k of live tetrahedron
  // t, as `across` tells, remembered: a live neighbour stays the neighbour
  // (the face stays while both live), and a face of the surface stays so
  // (nothing is made outside the tetrahedra an operation removes).
  // Inlined: it runs for every face of every cavity grown, and mostly
  // finds its answer remembered.
  [[gnu::always_inline]] std::uint32_t neighbour(std::size_t t, int k) const {
    std::uint32_t& n = near_[t][k];
    if (n == UNKNOWN || n == MANY || (n < MANY && dead_[n])) [[unlikely]] {
      const Tet& c = tets_[t];
      n = across(t, c[(k + 1) % 4], c[(k + 2) % 4], c[(k + 3) % 4]);
    }
    return n;
  }

  // A face of three protected vertices (input ones only; an id beyond the
  // flags counts as protected), when the caller protects any.
  bool face_protected(std::size_t x, std::size_t y, std::size_t z) const {
    if (protect_ == nullptr) return false;
    auto flagged = [&](std::size_t v) { return v < n_input_ && (v >= protect_->size() || (*protect_)[v] != 0); };
    return flagged(x) && flagged(y) && flagged(z);
  }

  // Do the triangles (a, b, z) and (a, b, w) lie in one plane? Exactly, or
  // to within rounding of the points' places: a midpoint of a surface edge
  // that an earlier pass split lies off its face's plane by rounding, and
  // a flip there moves the surface by no more than that (1e-12 of the
  // longest side, far above rounding and far below any modelled detail).
  bool in_one_plane(std::size_t a, std::size_t b, std::size_t z, std::size_t w) const {
    const double o = orient_3d(p_[a], p_[b], p_[z], p_[w]);
    if (o == 0.0) return true;
    const Point3 ab = vec3::sub(p_[b], p_[a]);
    // Twice the area of (a, b, x).
    auto area2 = [&](std::size_t x) {
      const Point3 n = vec3::cross(ab, vec3::sub(p_[x], p_[a]));
      return std::sqrt(dot(n, n));
    };
    const double n_z = area2(z), n_w = area2(w);
    const double longest = std::max({vec3::distance(p_[a], p_[b]), vec3::distance(p_[a], p_[z]),
                                     vec3::distance(p_[a], p_[w]), vec3::distance(p_[b], p_[z]),
                                     vec3::distance(p_[b], p_[w]), vec3::distance(p_[z], p_[w])});
    // |o| / n is the distance of the fourth point from the other three's plane.
    const double tol = 1e-12 * longest;
    return std::abs(o) <= tol * n_z && std::abs(o) <= tol * n_w;
  }

  // Does z lie on the segment (a, b), between its ends, within rounding of
  // the coordinates? Then the surface triangle (a, b, z) has no area: the
  // segment was split at z for the triangle on its other side only (the
  // surface is the same, held together by a flat tetrahedron on (a, b, z)).
  // Removing the edge (a, b) splits that other triangle at z as well, and
  // the surface keeps its place.
  bool inside_segment(std::size_t a, std::size_t b, std::size_t z) const {
    const Point3 ab = vec3::sub(p_[b], p_[a]), az = vec3::sub(p_[z], p_[a]);
    const double l2 = dot(ab, ab), s = dot(az, ab);
    if (!(s > 0.0 && s < l2)) return false;
    const Point3 n = vec3::cross(ab, az);
    // The distance |n| / |ab| from the line, squared.
    return dot(n, n) <= round_h_ * round_h_ * l2;
  }

  // Replaces the tetrahedra around the edge (a, b) by the best
  // triangulation of its ring: an inner edge, or an edge of the surface
  // between two triangles of one plane (which then take the other diagonal
  // of their quadrilateral).
  std::optional<Plan> edge_removal(std::size_t a, std::size_t b) {
    // The answer depends only on the ring's tetrahedra and their order (a
    // tetrahedron never changes while it lives, and no point moves), and
    // half the edges weighed were weighed before with the same ring: the
    // worst tetrahedra sit together and share edges. The ring is the one
    // remembered while its tetrahedra all live and none made since holds
    // the edge: those at a keep their order in its lists.
    EdgeMemo& memo = memo_of(a, b);
    if (memo.size != 0 && ring_kept(memo, a, b)) return memo.plan;
    std::vector<std::size_t>& ring_tets = ring_tets_;
    ring_tets.clear();
    each_around(a, [&](std::uint32_t t) {
      if (holds(tets_[t], b)) ring_tets.push_back(t);
    });
    const std::size_t n_tets = ring_tets.size();
    if (n_tets < 2 || n_tets > MAX_RING) {
      memo.size = 0;
      return std::nullopt;
    }
    memo.made = static_cast<std::uint32_t>(tets_.size());
    if (memo.size == n_tets && std::equal(ring_tets.begin(), ring_tets.end(), memo.ring.begin()))
      return memo.plan;
    std::ranges::copy(ring_tets, memo.ring.begin());
    memo.size = static_cast<std::uint8_t>(n_tets);
    memo.plan = ring_removal(a, b);
    return memo.plan;
  }

  // The memo of the edge (a, b), asked in that order (a new one when it
  // was never asked). Valid until the next new one.
  EdgeMemo& memo_of(std::size_t a, std::size_t b) {
    const auto x = static_cast<std::uint32_t>(a), y = static_cast<std::uint32_t>(b);
    const auto [pos, fresh] = memo_places_.insert(
        memo_hash(x, y), [&](const MemoSlot& s) { return s.a == x && s.b == y; },
        [&] { return MemoSlot{x, y, static_cast<std::uint32_t>(memos_.size())}; });
    if (fresh) memos_.emplace_back();
    return memos_[memo_places_[pos].at];
  }

  // Is the ring remembered in `memo` still that of the edge (a, b)? Every
  // live tetrahedron on the edge made before the ring was found is in it,
  // and those made since are at the end of a's list of its own, in order.
  bool ring_kept(const EdgeMemo& memo, std::size_t a, std::size_t b) const {
    for (std::size_t i = 0; i < memo.size; ++i)
      if (dead_[memo.ring[i]]) return false;
    const std::vector<std::uint32_t>& later = later_[a];
    for (auto u = later.rbegin(); u != later.rend() && *u >= memo.made; ++u)
      if (!dead_[*u] && holds(tets_[*u], b)) return false;
    return true;
  }

  // Is (a, b, x, y) positively oriented, for the corners of a tetrahedron
  // of the ring found around (a, b), all of which are positive? An even
  // permutation of a positive tetrahedron's corners is positive too.
  bool positive_order(std::size_t a, std::size_t b, std::size_t x, std::size_t y) const {
    for (std::size_t t : ring_tets_) {
      const Tet& c = tets_[t];
      if (!holds(c, x) || !holds(c, y)) continue;
      const std::size_t want[4] = {a, b, x, y};
      int at[4];
      for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 4; ++k)
          if (c[k] == want[i]) at[i] = k;
      int inversions = 0;
      for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j) inversions += at[i] > at[j] ? 1 : 0;
      return inversions % 2 == 0;
    }
    return orient_3d(p_[a], p_[b], p_[x], p_[y]) > 0.0;
  }

  // edge_removal's work on the ring of tetrahedra found around (a, b).
  std::optional<Plan> ring_removal(std::size_t a, std::size_t b) {
    const std::vector<std::size_t>& ring_tets = ring_tets_;
    const std::size_t n_tets = ring_tets.size();
    std::vector<std::pair<std::size_t, std::size_t>>& pairs = pairs_;
    pairs.clear();
    double old_min = std::numeric_limits<double>::infinity();
    bool any_flat = false;
    for (std::size_t t : ring_tets) {
      if (!(q_[t] > 0.0)) return std::nullopt;
      old_min = std::min(old_min, q_[t]);
      any_flat = any_flat || flat(t);
      std::size_t o[2], k = 0;
      // Exactly two corners off the edge, whatever a tet with a repeated
      // corner would hold.
      for (std::size_t v : tets_[t])
        if (v != a && v != b && k < 2) o[k++] = v;
      if (k != 2) return std::nullopt;
      pairs.push_back({o[0], o[1]});
    }
    // Whatever triangulation of the ring is taken, the triangle on the
    // ring's side (x, y) of each tetrahedron (a, b, x, y) makes the two
    // tetrahedra (a, x, y, z) and (b, x, y, z), which share that tetrahedron's
    // dihedral angle at (x, y) between them: one of them has at most half
    // of it there. A ring with a small angle at such an edge (the commonest
    // case: a sliver's small angle lies opposite the edge weighed) is
    // refused before the triangulations are searched. The margin covers the
    // rounding of the sines the search would compute.
    if (!any_flat) {
      const double beat = must_beat(old_min, false) - 1e-9;
      for (const auto& [x, y] : pairs)
        if (!(half_dihedral_sine(p_[a], p_[b], p_[x], p_[y]) > beat)) return std::nullopt;
    }
    std::vector<std::size_t>& ring = ring_;
    if (!mesh_improve::ring_around_edge<MAX_RING>(pairs, ring)) return std::nullopt;
    // An open ring runs from one face of the surface at the edge to the
    // other; the edge is then a surface edge, removed only where both faces
    // lie in one plane, so that the two triangles made in its place cover
    // the same piece of the plane.
    const bool open = ring.size() == n_tets + 1;
    if (protect_ != nullptr) {
      if (open) return std::nullopt;
      for (std::size_t r : ring)
        if (face_protected(a, b, r)) return std::nullopt;
    }
    if (open && !in_one_plane(a, b, ring.front(), ring.back()) && !inside_segment(a, b, ring.front()) &&
        !inside_segment(a, b, ring.back()))
      return std::nullopt;

    if (!open && n_tets < 3) return std::nullopt;
    const std::size_t n = ring.size();
    if (n > MAX_RING) return std::nullopt;
    // Wound so that (a, b, r0, r1) is positive: the ring runs counter-
    // clockwise seen from b, and a triangle (ri, rj, rk), i < j < k, has b
    // on its positive side.
    // The ring's tetrahedra are all positive (their sines are), and one of
    // them holds (a, b, r0, r1): its corners' order tells the sign without
    // asking the coordinates.
    if (!positive_order(a, b, ring[0], ring[1])) std::swap(a, b);

    Plan plan;
    plan.kind = Plan::EDGE;
    plan.gain_to = mesh_improve::best_ring_fill<MAX_RING>(
        ring, a, b, [&](const Tet& r) { return seen_sine_above(r, old_min); }, [&](double v) { return v > old_min; },
        plan.add);
    if (!(plan.gain_to > must_beat(old_min, any_flat))) return std::nullopt;
    plan.remove = ring_tets;
    if (any_flat && leaves_flat(plan)) return std::nullopt;
    return plan;
  }

  // Replaces tetrahedron t and its neighbour across the face opposite its
  // corner k by the three tetrahedra around the edge joining the apexes.
  std::optional<Plan> face_removal(std::size_t t, int k) {
    const Tet tv = tets_[t];
    const std::size_t a1 = tv[k];
    const std::size_t x = tv[(k + 1) % 4], y = tv[(k + 2) % 4], z = tv[(k + 3) % 4];
    if (face_protected(x, y, z)) return std::nullopt;
    // The answer depends only on the two tetrahedra: one refused stays so.
    // While the one refused lives it still holds the face, and is the
    // tetrahedron across it (or one of several, which refuses the face as
    // well): no need to look.
    std::uint32_t& refused = refused_[t][k];
    if (refused < MANY && !dead_[refused]) return std::nullopt;
    const std::uint32_t other = neighbour(t, k);
    if (other >= MANY) return std::nullopt;
    refused = other;
    std::size_t a2 = a1;
    for (std::size_t v : tets_[other])
      if (v != x && v != y && v != z) a2 = v;
    if (a2 == a1 || !(q_[t] > 0.0) || !(q_[other] > 0.0)) return std::nullopt;
    const double old_min = std::min(q_[t], q_[other]);
    // Weighed before a plan is built: most are refused.
    std::array<Tet, 3> add = {{{x, y, a1, a2}, {y, z, a1, a2}, {z, x, a1, a2}}};
    // The edge (a1, a2) must pass through the face: the three are positive
    // in one winding or the other.
    if (!(orient_3d(p_[x], p_[y], p_[a1], p_[a2]) > 0.0))
      for (Tet& r : add) std::swap(r[2], r[3]);
    const bool any_flat = flat(t) || flat(other);
    const double floor = must_beat(old_min, any_flat);
    double q_new = std::numeric_limits<double>::infinity();
    for (const Tet& r : add) q_new = std::min(q_new, seen_sine_above(r, floor));
    if (!(q_new > floor)) return std::nullopt;
    Plan plan;
    plan.remove = {t, other};
    plan.add.assign(add.begin(), add.end());
    if (any_flat && leaves_flat(plan)) return std::nullopt;
    refused = NONE;
    plan.gain_to = q_new;
    return plan;
  }


  // The tetrahedron holding x (on its closed hull), walking from t across
  // the faces x lies beyond; NONE when the walk leaves the mesh, meets a
  // face shared by more than two, or runs long.
  // With x placed on an edge (see greedy_plan), a face on that edge counts
  // as holding x.
  std::uint32_t locate(std::size_t t, const Point3& x, std::pair<std::size_t, std::size_t> on_edge) const {
    for (int step = 0; step < MAX_WALK; ++step) {
      const Tet& c = tets_[t];
      const bool on_c = on_edge.first != NO_EDGE && holds(c, on_edge.first) && holds(c, on_edge.second);
      int beyond = -1;
      for (int k = 0; k < 4 && beyond < 0; ++k) {
        if (on_c && c[k] != on_edge.first && c[k] != on_edge.second) continue;
        const Point3* q[4] = {&p_[c[0]], &p_[c[1]], &p_[c[2]], &p_[c[3]]};
        q[k] = &x;
        if (orient_3d(*q[0], *q[1], *q[2], *q[3]) < 0.0) beyond = k;
      }
      if (beyond < 0) return static_cast<std::uint32_t>(t);
      const std::uint32_t n =
          neighbour(t, beyond);
      if (n == NONE || n == MANY) return NONE;
      t = n;
    }
    return NONE;
  }

  // A cavity: its tetrahedra and the neighbour across each of their faces
  // (by opposite corner).
  struct Cavity {
    std::vector<std::uint32_t> tets;
    std::vector<std::array<std::uint32_t, 4>> nb;
  };

  // A face of a cavity being grown.
  struct Side {
    std::uint32_t member, beyond;  // the cavity's tetrahedron and the one across
    int k;                         // the face, by its opposite corner
    double q;                      // the sine x makes with it (lowest when unseen)
    bool can_open;                 // may the cavity grow across it?
  };

  // Cavities grown greedily from the tetrahedron holding x, or from t
  // itself when `from_t` (x then lies beyond t, and the cavity must take t
  // to mend it): each step takes the tetrahedron beyond the face whose
  // tetrahedron with x would be the worst (one x does not see first, so a
  // cavity grown from t reaches towards x), and the best valid cavity on
  // the way is the result (after Klingner and Shewchuk's cavity growth).
  // The faces of the cavity and what x makes with them are kept up to date
  // step by step. A cavity whose smallest sine would not beat `need` is of
  // no use to the caller: nothing is returned for it, and the growth stops
  // once the faces it can never take away (on the surface, or before a flat
  // tetrahedron) hold it at or below both `need` and the best met.
  // When x was placed on an edge (on_edge, both ends given), it lies in
  // the plane of every face on that edge but for rounding: such a face is
  // taken as unseen (a tetrahedron on it would be flat, far below any
  // `need` of a tetrahedron that is not flat itself), without asking the
  // exact orientation, which for such points must run to its last stage.
  std::optional<Plan> greedy_plan(std::size_t t, const Point3& x, bool from_t, double need,
                                  std::pair<std::size_t, std::size_t> on_edge = {NO_EDGE, NO_EDGE}) const {
    const std::uint32_t c0 = from_t ? static_cast<std::uint32_t>(t) : locate(t, x, on_edge);
    if (c0 == NONE || !(q_[c0] > 0.0)) return std::nullopt;
    const std::size_t id = p_.size() - 1;
    const double lowest = -std::numeric_limits<double>::infinity();
    // Scratch kept from call to call: this runs for every place weighed.
    Cavity& cav = cav_;
    std::vector<Side>& sides = sides_;
    cav.tets.clear();
    cav.nb.clear();
    sides.clear();
    // Per vertex of the cavity, how many sides hold it (marked with this
    // call's stamp), and how many of them no side holds: such a vertex
    // would be left out of the mesh.
    if (++stamp_ == 0) {
      std::fill(on_sides_.begin(), on_sides_.end(), std::pair<std::uint32_t, int>{0, 0});
      std::fill(member_.begin(), member_.end(), 0);
      stamp_ = 1;
    }
    const std::uint32_t stamp = stamp_;
    if (on_sides_.size() < p_.size()) on_sides_.resize(p_.size(), {0, 0});
    if (member_.size() < tets_.size()) {
      member_.resize(tets_.size(), 0);
      place_.resize(tets_.size(), 0);
    }
    std::size_t bare = 0;
    auto count = [&](std::size_t v, int d) {
      auto& [mark, n] = on_sides_[v];
      if (mark != stamp) {
        mark = stamp;
        n = 0;
        ++bare;
      }
      if (n == 0 && d > 0) --bare;
      n += d;
      if (n == 0 && d < 0) ++bare;
    };
    auto in_cavity = [&](std::uint32_t u) { return u < MANY && member_[u] == stamp; };
    std::size_t closed_protected = 0;  // protected faces inside
    // The smallest sine over the sides that stay sides however the cavity
    // grows: no cavity grown from here does better.
    double cap = std::numeric_limits<double>::infinity();
    auto take = [&](std::uint32_t u) {
      const Tet& c = tets_[u];
      std::array<std::uint32_t, 4> n{};
      for (int k = 0; k < 4; ++k) {
        n[k] = neighbour(u, k);
        if (n[k] == MANY) return false;
      }
      for (int k = 0; k < 4; ++k) {
        const std::size_t a = c[(k + 1) % 4], b = c[(k + 2) % 4], d = c[(k + 3) % 4];
        if (in_cavity(n[k])) {
          // The face between them goes inside.
          for (std::size_t i = 0; i < sides.size(); ++i)
            if (sides[i].member == n[k] && sides[i].beyond == u) {
              const Tet& m = tets_[sides[i].member];
              for (int j = 1; j < 4; ++j) count(m[(sides[i].k + j) % 4], -1);
              sides.erase(sides.begin() + static_cast<std::ptrdiff_t>(i));
              break;
            }
          if (face_protected(a, b, d)) ++closed_protected;
          continue;
        }
        Tet r = c;
        r[k] = id;
        const bool on_face = on_edge.first != NO_EDGE && (a == on_edge.first || b == on_edge.first || d == on_edge.first) &&
                             (a == on_edge.second || b == on_edge.second || d == on_edge.second);
        const double q = on_face ? 0.0 : seen_sine(r);
        const bool can_open = n[k] != NONE && q_[n[k]] > 0.0 && !face_protected(a, b, d);
        sides.push_back({u, n[k], k, q > 0.0 ? q : lowest, can_open});
        // Only a side into a tetrahedron that the cavity may take ever
        // leaves it (a protected face is left only by closing it inside,
        // after which no cavity counts).
        if (n[k] == NONE || !(q_[n[k]] > 0.0)) cap = std::min(cap, sides.back().q);
        count(a, 1);
        count(b, 1);
        count(d, 1);
      }
      for (std::size_t v : c) count(v, 0);
      member_[u] = stamp;
      place_[u] = static_cast<std::uint32_t>(cav.tets.size());
      cav.tets.push_back(u);
      cav.nb.push_back(n);
      return true;
    };
    if (!take(c0)) return std::nullopt;
    std::size_t best_size = 0;
    double best_q = lowest;
    for (std::size_t step = 0;; ++step) {
      // The worst side, and the worst the cavity may open.
      double worst = std::numeric_limits<double>::infinity();
      const Side* open = nullptr;
      for (const Side& sd : sides) {
        worst = std::min(worst, sd.q);
        if (sd.can_open && (open == nullptr || sd.q < open->q)) open = &sd;
      }
      const bool whole = bare == 0 && closed_protected == 0;
      if (whole && worst > best_q) {
        best_q = worst;
        best_size = cav.tets.size();
      }
      const double bar = std::max(best_q, need);
      if (step == MAX_GREEDY || !(worst < BAD_SINE) || !(cap > bar)) break;
      // A cavity that beats `bar` has none of the sides at or below it left,
      // and a step takes one tetrahedron, which closes only the sides into
      // it: with more tetrahedra beyond such sides than steps left, no
      // cavity met from here is of use.
      if (steps_short(sides, bar, MAX_GREEDY - step)) break;
      if (open == nullptr || !take(open->beyond)) break;
    }
    if (best_size == 0 || !(best_q > need)) return std::nullopt;
    cav.tets.resize(best_size);
    cav.nb.resize(best_size);
    Plan plan = plan_for(cav, x);
    // The sides of the kept cavity are the tetrahedra the plan makes, so
    // their smallest sine is the one met on the way.
    plan.gain_to = best_q;
    return plan;
  }

  // Do the sides at or below `bar` lie on more than `steps` distinct
  // tetrahedra beyond them?
  static bool steps_short(const std::vector<Side>& sides, double bar, std::size_t steps) {
    std::array<std::uint32_t, MAX_GREEDY + 1> beyond{};
    std::size_t n = 0;
    for (const Side& sd : sides) {
      if (sd.q > bar) continue;
      if (std::find(beyond.begin(), beyond.begin() + static_cast<std::ptrdiff_t>(n), sd.beyond) !=
          beyond.begin() + static_cast<std::ptrdiff_t>(n))
        continue;
      if (n == steps) return true;
      beyond[n++] = sd.beyond;
    }
    return false;
  }

  // Is tetrahedron t flat to rounding (see FLAT_GATE)?
  bool flat(std::size_t t) const {
    if (!(q_[t] < FLAT_GATE)) return false;
    const Tet& c = tets_[t];
    const Point3 &a = p_[c[0]], &b = p_[c[1]], &d = p_[c[2]], &e = p_[c[3]];
    return within_rounding(a, b, d, e, orient_3d(a, b, d, e), round_h_);
  }

  // Would `plan` (an insertion's point in the last slot) make a tetrahedron
  // flat to rounding?
  bool leaves_flat(const Plan& plan) const {
    for (const Tet& r : plan.add) {
      const Point3 &a = p_[r[0]], &b = p_[r[1]], &d = p_[r[2]], &e = p_[r[3]];
      if (within_rounding(a, b, d, e, orient_3d(a, b, d, e), round_h_)) return true;
    }
    return false;
  }

  // The smallest dihedral sine of r when it is positively oriented (by the
  // exact sign), else 0: one orientation serves both the test and the sine.
  double seen_sine(const Tet& r) const {
    const Point3 &a = p_[r[0]], &b = p_[r[1]], &c = p_[r[2]], &d = p_[r[3]];
    const optimize::Shape s(a, b, c, d);
    const double v6 = s.trusted ? s.v6 : orient_3d(a, b, c, d);
    if (!(v6 > 0.0)) return 0.0;
    return s.sine(v6);
  }

  // seen_sine(r) where that is above `floor`, else a value not above it:
  // for callers that drop every tetrahedron not above `floor` anyway. A
  // tetrahedron flat to rounding (among the ring of an edge, or across a
  // face, on a lattice plane) has a sine far below any floor, which the
  // most its exact orientation can be shows without computing it.
  double seen_sine_above(const Tet& r, double floor) const {
    const Point3 &a = p_[r[0]], &b = p_[r[1]], &c = p_[r[2]], &d = p_[r[3]];
    const optimize::Shape s(a, b, c, d);
    double v6 = s.v6;
    if (!s.trusted) {
      double bound = 0.0;
      if (!optimize::plain_orient_3d(a, b, c, d, v6, bound)) {
        if (!(s.sine(optimize::ORIENT_SLACK * bound) > floor)) return 0.0;
        v6 = orient_3d(a, b, c, d);
      }
    }
    if (!(v6 > 0.0)) return 0.0;
    return s.sine(v6);
  }

  // The plan that clears `cav` and joins x (in the slot at the end of the
  // points) to the faces around it. greedy_plan keeps a cavity only when it
  // is whole (each of its vertices on one of its faces) and x sees each of
  // its faces (their sines are all above the lowest), so neither is asked
  // again here.
  // The cavity is a leading part of the one greedy_plan last grew, whose
  // marks tell its tetrahedra.
  Plan plan_for(const Cavity& cav, const Point3& x) const {
    Plan plan;
    plan.kind = Plan::INSERT;
    plan.at = x;
    const std::size_t id = p_.size() - 1;
    auto inside = [&](std::uint32_t u) { return u < MANY && member_[u] == stamp_ && place_[u] < cav.tets.size(); };
    // The faces inside are shared by two of the cavity's tetrahedra: a
    // plan is made for every place weighed, and sized once.
    std::size_t inner = 0;
    for (const auto& nb : cav.nb)
      for (const std::uint32_t u : nb) inner += inside(u) ? 1 : 0;
    plan.add.reserve(4 * cav.tets.size() - inner);
    plan.remove.reserve(cav.tets.size());
    for (std::size_t i = 0; i < cav.tets.size(); ++i) {
      const Tet& c = tets_[cav.tets[i]];
      for (int k = 0; k < 4; ++k) {
        if (inside(cav.nb[i][k])) continue;
        Tet r = c;
        r[k] = id;
        plan.add.push_back(r);
      }
      plan.remove.push_back(cav.tets[i]);
    }
    return plan;
  }

  // The smallest sine of the tetrahedra of `plan` with the new point at x,
  // each one's sine left in q[i]; -inf as soon as one does not beat `need`.
  // They are weighed in the order `order` gives: worst first, the likeliest
  // to fail soonest (the answer is the same in any order).
  double worst_with(const Plan& plan, const Point3& x, double need,
                    const std::vector<std::pair<double, std::size_t>>& order, std::vector<double>& q) {
    p_.back() = x;
    double w = std::numeric_limits<double>::infinity();
    for (const auto& [_, i] : order) {
      q[i] = seen_sine(plan.add[i]);
      if (!(q[i] > need)) return -std::numeric_limits<double>::infinity();
      w = std::min(w, q[i]);
    }
    return w;
  }

  // Places a new point near bad tetrahedron t: the best of its
  // circumcentre, its centroid, its edges' midpoints and points off its
  // surface faces, each with its greedily grown cavity, then moved up the
  // gradient of the worst new sines within that cavity.
  std::optional<Plan> insertion(std::size_t t) {
    const Tet tv = tets_[t];
    const Point3 &a = p_[tv[0]], &b = p_[tv[1]], &c = p_[tv[2]], &d = p_[tv[3]];
    std::vector<Point3>& candidates = candidates_;
    candidates.clear();
    {
      // Circumcentre relative to a: solves 2 M x = |rows|^2 by Cramer's rule.
      const Point3 u = vec3::sub(b, a), v = vec3::sub(c, a), w = vec3::sub(d, a);
      const Point3 vw = vec3::cross(v, w), wu = vec3::cross(w, u), uv = vec3::cross(u, v);
      const double det = 2.0 * dot(u, vw);
      const double uu = dot(u, u), vv = dot(v, v), ww = dot(w, w);
      Point3 o;
      for (int k = 0; k < 3; ++k) o[k] = a[k] + (uu * vw[k] + vv * wu[k] + ww * uv[k]) / det;
      if (std::isfinite(o[0]) && std::isfinite(o[1]) && std::isfinite(o[2])) candidates.push_back(o);
    }
    candidates.push_back({(a[0] + b[0] + c[0] + d[0]) * 0.25, (a[1] + b[1] + c[1] + d[1]) * 0.25,
                          (a[2] + b[2] + c[2] + d[2]) * 0.25});
    // The midpoints of its edges, longest first: a sliver's two long edges
    // cross near its middle, and a point on one of them splits it.
    // The edge each candidate lies on, for the midpoints (see greedy_plan).
    std::vector<std::pair<std::size_t, std::size_t>>& on_edge = on_edge_;
    on_edge.assign(candidates.size(), {NO_EDGE, NO_EDGE});
    {
      const Point3* q[4] = {&a, &b, &c, &d};
      struct Mid {
        double l2;
        Point3 at;
        std::pair<std::size_t, std::size_t> edge;
      };
      std::array<Mid, 6> mid_at;
      std::size_t n_mids = 0;
      for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j) {
          const Point3& u = *q[i];
          const Point3& v = *q[j];
          const double l2 = vec3::dist2(u, v);
          if (!(l2 >= 0.0)) continue;  // NaN
          mid_at[n_mids++] = {l2, {(u[0] + v[0]) * 0.5, (u[1] + v[1]) * 0.5, (u[2] + v[2]) * 0.5}, {tv[i], tv[j]}};
        }
      const std::span<Mid> mids(mid_at.data(), n_mids);
      // No NaN lengths here: a total order; ties keep the edge order.
      std::stable_sort(mids.begin(), mids.end(), [](const Mid& x, const Mid& y) { return x.l2 > y.l2; });
      for (const Mid& m : mids) {
        candidates.push_back(m.at);
        on_edge.push_back(m.edge);
      }
    }
    const std::size_t n_plain = candidates.size();
    surface_candidates(t, candidates);
    // A flat tetrahedron's own points (centroid, midpoints, the far-off
    // circumcentre) lie in its plane, where the flat neighbours it often
    // has in that plane stay flat with them: points off the plane on either
    // side, whose cavity takes the tetrahedron and what lies on that side.
    const bool is_flat = flat(t);
    if (is_flat) off_plane_candidates(t, candidates);
    std::optional<Plan> best;
    double old_min = 0.0;
    p_.push_back(candidates.back());  // the new point's slot while plans are weighed
    auto weigh = [&](std::optional<Plan> plan) {
      // A flat tetrahedron is mended whatever the budget: it is not a
      // matter of shape.
      if (!plan || (!is_flat && live_ - plan->remove.size() + plan->add.size() > max_tets_)) return;
      double before = std::numeric_limits<double>::infinity();
      for (std::size_t u : plan->remove) before = std::min(before, q_[u]);
      auto net = [](const Plan& p) { return p.add.size() - p.remove.size(); };
      if (plan->gain_to > must_beat(before, is_flat) &&
          (!best || plan->gain_to > best->gain_to + NEAR_SINE ||
           (plan->gain_to > best->gain_to - NEAR_SINE && net(*plan) < net(*best)))) {
        best = std::move(plan);
        old_min = before;
      }
    };
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      p_.back() = candidates[i];
      // weigh takes no plan whose sine is not above this: the tetrahedra a
      // plan removes all have positive sines (before > 0), and a plan must
      // come within NEAR_SINE of the best so far.
      const double floor = is_flat ? UNFLATTENED : MIN_GAIN;
      const double need = best ? std::max(floor, best->gain_to - NEAR_SINE) : floor;
      // A flat tetrahedron's plans may hold tetrahedra near flat: every
      // face is asked there.
      const bool placed_on_edge = !is_flat && i < on_edge.size();
      weigh(greedy_plan(t, candidates[i], i >= n_plain, need,
                        placed_on_edge ? on_edge[i] : std::pair<std::size_t, std::size_t>{NO_EDGE, NO_EDGE}));
    }
    if (best) refine(*best);
    bool leaves = false;
    if (best && is_flat) {
      p_.back() = best->at;  // where refine left it
      leaves = leaves_flat(*best);
    }
    if (is_flat && (!best || leaves)) {
      // No cavity grown about the points above serves: a point beside one
      // of its edges, splitting every tetrahedron around that edge in two.
      best.reset();
      leaves = false;
      split_near_edges(t, weigh);
      if (best) {
        refine(*best);
        p_.back() = best->at;
        leaves = leaves_flat(*best);
      }
    }
    p_.pop_back();
    if (!best || leaves || !(best->gain_to > must_beat(old_min, is_flat)) ||
        !(best->gain_to > (is_flat ? UNFLATTENED : MIN_INSERTED)))
      return std::nullopt;
    return best;
  }

  // The normal n (of length len) of the largest face of the flat
  // tetrahedron t, standing for its plane's; false when it has none.
  bool plane_normal(std::size_t t, Point3& n, double& len) const {
    const Tet& tv = tets_[t];
    const Point3* q[4] = {&p_[tv[0]], &p_[tv[1]], &p_[tv[2]], &p_[tv[3]]};
    double n2 = 0.0;
    for (int k = 0; k < 4; ++k) {
      const Point3& a = *q[(k + 1) % 4];
      const Point3 m = vec3::cross(vec3::sub(*q[(k + 2) % 4], a), vec3::sub(*q[(k + 3) % 4], a));
      const double m2 = dot(m, m);
      if (m2 > n2) {
        n = m;
        n2 = m2;
      }
    }
    len = std::sqrt(n2);
    return len > 0.0 && std::isfinite(len);
  }

  // Offers to `weigh` the splits of the edges of the flat tetrahedron t at
  // points a little off their midpoints, across its plane (see edge_split).
  // A flat tetrahedron over a convex quadrilateral has two faces on each
  // side of its plane, each pair sharing one diagonal. Its diagonal inside
  // the solid cannot be flipped away when, as here, both other corners lie
  // in its plane (seen along the edge they lie straight across it, so no
  // triangulation of its ring holds the edge's line inside), and a point
  // near it sees the faces around it only from close by, under neighbours
  // that are thin themselves. Splitting that diagonal at a point just off
  // the plane, on the side its own faces face, cuts the flat tetrahedron
  // into two with height, and every other tetrahedron around the edge into
  // two as well.
  template <class Weigh>
  void split_near_edges(std::size_t t, Weigh& weigh) {
    const Tet tv = tets_[t];
    const Point3* q[4] = {&p_[tv[0]], &p_[tv[1]], &p_[tv[2]], &p_[tv[3]]};
    Point3 n{};
    double len = 0.0;
    if (!plane_normal(t, n, len)) return;
    static constexpr int EDGES[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
    for (const auto& e : EDGES) {
      const Point3& a = *q[e[0]];
      const Point3& b = *q[e[1]];
      const double l = vec3::distance(a, b);
      auto offer = [&](double f) {
        const double h = f * l / len;
        const Point3 x{(a[0] + b[0]) * 0.5 + h * n[0], (a[1] + b[1]) * 0.5 + h * n[1],
                       (a[2] + b[2]) * 0.5 + h * n[2]};
        if (!(std::isfinite(x[0]) && std::isfinite(x[1]) && std::isfinite(x[2]))) return;
        p_.back() = x;
        weigh(edge_split(tv[e[0]], tv[e[1]], x));
      };
      // Heights falling by about 4 down to a few ten-thousandths of the
      // edge: the lowest keep to the thin layers such places have under the
      // surface, and the refinement then moves the point up the sines.
      for (const double f : {0.15, -0.15, 0.04, -0.04, 0.01, -0.01, 0.003, -0.003, 1e-3, -1e-3, 3e-4, -3e-4}) offer(f);
      // A layer thinner still (tetrahedra a thousandth of the edge deep
      // under a surface the flat one lies in) is met at the heights its
      // tetrahedra allow: half the highest at which every one split stays
      // positive, on each side of the plane.
      for (const double f : split_heights(tv[e[0]], tv[e[1]], n, l / len))
        if (f != 0.0 && std::fabs(f) < 3e-4) offer(f);
    }
  }

  // For splitting the edge (a, b) at x = m + f u, m its midpoint and u the
  // step `dir` scaled by `unit` (so that f is a share of the edge's length),
  // half the largest |f| on each side of the plane for which every
  // tetrahedron edge_split would make is positive in plain floating point
  // (nothing on a side where none is). Each such tetrahedron's orientation
  // is affine in x, so it is known from its values at f = 0 and f = 1; at
  // f = 0 those of a flat tetrahedron are rounding, and its pieces ask only
  // for the side they face. The exact signs decide afterwards.
  std::array<double, 2> split_heights(std::size_t a, std::size_t b, const Point3& dir, double unit) {
    std::array<double, 2> out{0.0, 0.0};
    const Point3 m{(p_[a][0] + p_[b][0]) * 0.5, (p_[a][1] + p_[b][1]) * 0.5, (p_[a][2] + p_[b][2]) * 0.5};
    const Point3 m1{m[0] + unit * dir[0], m[1] + unit * dir[1], m[2] + unit * dir[2]};
    if (!(std::isfinite(m1[0]) && std::isfinite(m1[1]) && std::isfinite(m1[2]))) return out;
    // Per side (+1, -1): the highest share allowed, and whether a piece
    // forbids that side altogether.
    double hi[2] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
    bool none[2] = {false, false};
    std::size_t n_ring = 0;
    bool ok = true;
    each_around(a, [&](std::uint32_t u) {
      if (!ok || !holds(tets_[u], b)) return;
      if (++n_ring > 32) {
        ok = false;
        return;
      }
      const bool is_flat = flat(u);
      for (const std::size_t end : {a, b}) {
        Tet r = tets_[u];
        int slot = 0;
        for (int k = 0; k < 4; ++k)
          if (r[k] == end) slot = k;
        auto vol_at = [&](const Point3& x) {
          const Point3* c[4] = {&p_[r[0]], &p_[r[1]], &p_[r[2]], &p_[r[3]]};
          c[slot] = &x;
          bool trusted = false;
          return plain_volume(*c[0], *c[1], *c[2], *c[3], trusted);
        };
        const double o0 = is_flat ? 0.0 : vol_at(m);
        const double s = vol_at(m1) - o0;
        if (!std::isfinite(o0) || !std::isfinite(s)) {
          ok = false;
          return;
        }
        for (int side = 0; side < 2; ++side) {
          const double slope = side == 0 ? s : -s;
          if (slope >= 0.0) {
            if (!(o0 > 0.0) && !(slope > 0.0)) none[side] = true;
          } else if (!(o0 > 0.0)) {
            none[side] = true;
          } else {
            hi[side] = std::min(hi[side], o0 / -slope);
          }
        }
      }
    });
    if (!ok) return out;
    for (int side = 0; side < 2; ++side)
      if (!none[side] && std::isfinite(hi[side])) out[side] = (side == 0 ? 0.5 : -0.5) * hi[side];
    return out;
  }

  // Splits every tetrahedron around the inner edge (a, b) in two at the new
  // point x (in the slot at the end of the points): each gives the one with
  // a replaced by x and the one with b replaced by x. The faces around the
  // ring stay; valid when x sees them all, i.e. every new tetrahedron is
  // positive by the exact orientation sign.
  std::optional<Plan> edge_split(std::size_t a, std::size_t b, const Point3& x) {
    constexpr std::size_t MAX_SPLIT = 32;
    Plan plan;
    plan.kind = Plan::INSERT;
    plan.at = x;
    each_around(a, [&](std::uint32_t u) {
      if (holds(tets_[u], b) && plan.remove.size() <= MAX_SPLIT) plan.remove.push_back(u);
    });
    if (plan.remove.size() < 3 || plan.remove.size() > MAX_SPLIT) return std::nullopt;
    // An inner edge: each face on it is shared by two of its tetrahedra (a
    // face of the surface on it would be shared by one), and none is
    // protected.
    pairs_.clear();
    for (std::size_t u : plan.remove) {
      std::size_t o[2], k = 0;
      for (std::size_t v : tets_[u])
        if (v != a && v != b && k < 2) o[k++] = v;
      if (k != 2) return std::nullopt;
      pairs_.push_back({o[0], o[1]});
    }
    for (const auto& pr : pairs_)
      for (std::size_t v : {pr.first, pr.second}) {
        std::size_t uses = 0;
        for (const auto& w : pairs_) uses += (w.first == v) + (w.second == v);
        if (uses != 2 || face_protected(a, b, v)) return std::nullopt;
      }
    const std::size_t id = p_.size() - 1;
    double worst = std::numeric_limits<double>::infinity();
    for (std::size_t u : plan.remove) {
      for (const std::size_t end : {a, b}) {
        Tet r = tets_[u];
        for (std::size_t& v : r)
          if (v == end) v = id;
        const double q = seen_sine(r);
        if (!(q > 0.0)) return std::nullopt;
        worst = std::min(worst, q);
        plan.add.push_back(r);
      }
    }
    plan.gain_to = worst;
    return plan;
  }

  // Points off the surface faces of t (those no other tetrahedron uses),
  // into the solid: over each such face the apex of a regular tetrahedron
  // on it, and over the edge two such faces share, points at two heights
  // along their mean inward normal. A tetrahedron on two surface triangles
  // of a gently curved surface is flat by its corners alone (its dihedral
  // at the edge they share is the surface's, near 180 degrees): only a
  // point beyond it that takes each triangle a tetrahedron of its own mends
  // it, and none of the points inside it or on its edges does.
  void surface_candidates(std::size_t t, std::vector<Point3>& out) const {
    // Coordinates near the largest doubles can overflow on the way; such a
    // place is no candidate.
    auto offer = [&](const Point3& x) {
      if (std::isfinite(x[0]) && std::isfinite(x[1]) && std::isfinite(x[2])) out.push_back(x);
    };
    const Tet tv = tets_[t];
    int outer[4];
    int n_outer = 0;
    Point3 normal[4];
    for (int k = 0; k < 4; ++k) {
      if (neighbour(t, k) != NONE) continue;
      const Point3& a = p_[tv[(k + 1) % 4]];
      const Point3& b = p_[tv[(k + 2) % 4]];
      const Point3& c = p_[tv[(k + 3) % 4]];
      Point3 n = vec3::cross(vec3::sub(b, a), vec3::sub(c, a));
      // Towards the corner k, i.e. into the solid.
      if (dot(n, vec3::sub(p_[tv[k]], a)) < 0.0) n = {-n[0], -n[1], -n[2]};
      const double len = std::sqrt(dot(n, n));
      if (!(len > 0.0) || !std::isfinite(len)) continue;
      n = {n[0] / len, n[1] / len, n[2] / len};
      const double h = std::sqrt(2.0 / 3.0) * (vec3::distance(a, b) + vec3::distance(b, c) + vec3::distance(c, a)) / 3.0;
      offer({(a[0] + b[0] + c[0]) / 3.0 + h * n[0], (a[1] + b[1] + c[1]) / 3.0 + h * n[1],
             (a[2] + b[2] + c[2]) / 3.0 + h * n[2]});
      normal[n_outer] = n;
      outer[n_outer++] = k;
    }
    if (n_outer != 2) return;
    // The shared edge: the two corners other than the faces' opposite ones.
    std::size_t e[2], m = 0;
    for (int k = 0; k < 4; ++k)
      if (k != outer[0] && k != outer[1]) e[m++] = tv[k];
    const Point3& a = p_[e[0]];
    const Point3& b = p_[e[1]];
    const Point3 n{normal[0][0] + normal[1][0], normal[0][1] + normal[1][1], normal[0][2] + normal[1][2]};
    const double len = std::sqrt(dot(n, n));
    if (!(len > 0.0) || !std::isfinite(len)) return;
    const double l = vec3::distance(a, b);
    for (double f : {0.35, 0.7}) {
      const double h = f * l / len;
      offer({(a[0] + b[0]) * 0.5 + h * n[0], (a[1] + b[1]) * 0.5 + h * n[1], (a[2] + b[2]) * 0.5 + h * n[2]});
    }
  }

  // Points off the plane of the flat tetrahedron t, on both sides, over its
  // centroid at 0.05, 0.15 and a third of its mean edge length: the lowest
  // ones see the faces of its flat neighbours in the plane from nearby, the
  // higher ones make better tetrahedra where there is room.
  void off_plane_candidates(std::size_t t, std::vector<Point3>& out) const {
    const Tet tv = tets_[t];
    const Point3* q[4] = {&p_[tv[0]], &p_[tv[1]], &p_[tv[2]], &p_[tv[3]]};
    Point3 n{};
    double len = 0.0;
    if (!plane_normal(t, n, len)) return;
    double mean = 0.0;
    for (int i = 0; i < 4; ++i)
      for (int j = i + 1; j < 4; ++j) mean += vec3::distance(*q[i], *q[j]) / 6.0;
    const Point3 c{(q[0]->at(0) + q[1]->at(0) + q[2]->at(0) + q[3]->at(0)) * 0.25,
                   (q[0]->at(1) + q[1]->at(1) + q[2]->at(1) + q[3]->at(1)) * 0.25,
                   (q[0]->at(2) + q[1]->at(2) + q[2]->at(2) + q[3]->at(2)) * 0.25};
    for (const double f : {0.05, -0.05, 0.15, -0.15, 1.0 / 3.0, -1.0 / 3.0}) {
      const double h = f * mean / len;
      const Point3 x{c[0] + h * n[0], c[1] + h * n[1], c[2] + h * n[2]};
      if (std::isfinite(x[0]) && std::isfinite(x[1]) && std::isfinite(x[2])) out.push_back(x);
    }
  }

  // Moves the planned point up the steepest ascent of its worst new sines
  // (the point of the convex hull of their gradients nearest the origin,
  // after Freitag and Ollivier-Gooch), to the best of a few trial steps; the
  // cavity stays, and every trial keeps its tetrahedra positive.
  void refine(Plan& plan) {
    double len = 0.0;
    std::size_t n_len = 0;
    for (const Tet& r : plan.add)
      for (std::size_t v : r)
        if (v != p_.size() - 1) {
          len += vec3::distance(p_[v], plan.at);
          ++n_len;
        }
    len /= static_cast<double>(n_len);
    if (!(len > 0.0) || !std::isfinite(len)) return;
    // The sines at the point, kept from the trial that moved it there.
    std::vector<double>& at_q = at_q_;
    std::vector<double>& trial_q = trial_q_;
    at_q.assign(plan.add.size(), 0.0);
    trial_q.assign(plan.add.size(), 0.0);
    p_.back() = plan.at;
    for (std::size_t i = 0; i < plan.add.size(); ++i) at_q[i] = quality(plan.add[i]);
    std::vector<std::pair<double, std::size_t>>& qs = qs_;
    for (int iter = 0; iter < 4; ++iter) {
      const Point3 at = plan.at;
      p_.back() = at;
      qs.clear();
      for (std::size_t i = 0; i < plan.add.size(); ++i) qs.push_back({at_q[i], i});
      std::sort(qs.begin(), qs.end());
      const double f0 = qs.front().first;
      const double h = 1e-6 * len;
      std::vector<Point3>& grads = grads_;
      grads.clear();
      for (const auto& [q, i] : qs) {
        if (!(q < f0 + 1e-3) || grads.size() == 4) break;
        Point3 g{};
        for (int k = 0; k < 3; ++k) {
          p_.back()[k] = at[k] + h;
          const double up = quality(plan.add[i]);
          p_.back()[k] = at[k] - h;
          const double down = quality(plan.add[i]);
          p_.back()[k] = at[k];
          g[k] = (up - down) / (2.0 * h);
        }
        if (std::isfinite(g[0]) && std::isfinite(g[1]) && std::isfinite(g[2])) grads.push_back(g);
      }
      const std::optional<Point3> dir = ascent_direction(grads);
      if (!dir) return;
      double best = plan.gain_to + MIN_GAIN;
      std::optional<Point3> best_at;
      for (double step = 0.2 * len; step > 1e-3 * len; step *= 0.5) {
        const Point3 x{at[0] + step * (*dir)[0], at[1] + step * (*dir)[1], at[2] + step * (*dir)[2]};
        const double w = worst_with(plan, x, best, qs, trial_q);
        if (w > best) {
          best = w;
          best_at = x;
          at_q.swap(trial_q);
        }
      }
      if (!best_at) return;
      plan.at = *best_at;
      plan.gain_to = best;
    }
  }

  void commit(const Plan& plan) {
    for (std::size_t t : plan.remove) dead_[t] = 1;
    live_ = live_ - plan.remove.size() + plan.add.size();
    // Each vertex once: the removed tetrahedra share most of theirs.
    auto corners_of = [&](auto&& tets) {
      corners_.clear();
      for (const auto& t : tets)
        for (std::size_t v : t)
          if (std::find(corners_.begin(), corners_.end(), v) == corners_.end()) corners_.push_back(v);
    };
    corners_of(plan.remove | std::views::transform([&](std::size_t t) -> const Tet& { return tets_[t]; }));
    for (std::size_t v : corners_) {
      std::erase_if(later_[v], [&](std::uint32_t u) { return dead_[u] != 0; });
      if (v < n_input_) {
        // The input's list keeps its live tetrahedra in order, at its front.
        const auto from = first_.begin() + static_cast<std::ptrdiff_t>(start_[v]);
        const auto kept = std::remove_if(from, first_.begin() + static_cast<std::ptrdiff_t>(end_[v]),
                                         [&](std::uint32_t u) { return dead_[u] != 0; });
        end_[v] = static_cast<std::uint32_t>(kept - first_.begin());
      }
    }
    if (plan.kind == Plan::INSERT) {
      TW_CHECK(p_.size() + 1 < UNKNOWN, "sliver removal: too many points");
      p_.push_back(plan.at);
      later_.emplace_back();
    }
    const std::size_t first_new = tets_.size();
    for (const Tet& t : plan.add) push(t);
    link_outer_faces(plan, first_new);
    link_inner_faces(first_new);
    // The new tetrahedra, and the bad ones next to them that no operation
    // helped before, are worth a (new) try. The queue's order is that of
    // (sine, index), whatever the order of enqueueing, so each corner's
    // tetrahedra are walked once.
    for (std::size_t i = first_new; i < tets_.size(); ++i) enqueue(i);
    corners_of(plan.add);
    for (std::size_t v : corners_)
      each_around(v, [&](std::uint32_t u) {
        if (tries_[u] > 0) enqueue(u);
      });
  }

  // The faces of the tetrahedra just made (from first_new on) that were
  // faces of the ones `plan` removed keep the neighbour those had across
  // them: the region an operation fills is the one it cleared, so what lay
  // beyond its boundary still does. Both sides are linked, sparing the
  // lookups the cavities grown next to them would make. A face whose
  // neighbour was never asked (or that several shared) is left to
  // `neighbour`.
  void link_outer_faces(const Plan& plan, std::size_t first_new) {
    // The face opposite corner k of made tetrahedron i is that opposite
    // corner j of removed tetrahedron r.
    auto link = [&](std::size_t i, int k, std::size_t r, int j) {
      const std::uint32_t beyond = near_[r][j];
      if (beyond == NONE) {
        near_[i][k] = NONE;
      } else if (beyond < UNKNOWN && !dead_[beyond]) {
        near_[i][k] = beyond;
        const Tet& o = tets_[beyond];
        const Tet& c = tets_[i];
        int m = 0;
        while (m < 3 && holds(c, o[m])) ++m;
        near_[beyond][m] = static_cast<std::uint32_t>(i);
      }
    };
    if (plan.kind == Plan::INSERT) {
      // Each made tetrahedron is a removed one with a corner k replaced by
      // the new point, in the order of the removed ones: its face opposite
      // k is the removed one's, and its other faces hold the new point.
      const std::size_t id = p_.size() - 1;
      std::size_t at = 0;
      for (std::size_t i = first_new; i < tets_.size(); ++i) {
        const Tet& c = tets_[i];
        int k = 0;
        while (k < 4 && c[k] != id) ++k;
        if (k == 4) return;
        auto source = [&](const Tet& old) {
          for (int j = 0; j < 4; ++j)
            if (j != k && old[j] != c[j]) return false;
          return true;
        };
        while (at < plan.remove.size() && !source(tets_[plan.remove[at]])) ++at;
        if (at == plan.remove.size()) return;
        link(i, k, plan.remove[at], k);
      }
    } else {
    for (std::size_t i = first_new; i < tets_.size(); ++i) {
      const Tet& c = tets_[i];
      for (int k = 0; k < 4; ++k) {
        const std::size_t x = c[(k + 1) % 4], y = c[(k + 2) % 4], z = c[(k + 3) % 4];
        for (const std::size_t r : plan.remove) {
          const Tet& old = tets_[r];
          if (!holds(old, x) || !holds(old, y) || !holds(old, z)) continue;
          int j = 0;
          while (j < 3 && holds(c, old[j])) ++j;
          link(i, k, r, j);
          break;
        }
      }
    }
    }
  }

  // Links the faces the tetrahedra just made (from first_new on) share
  // among themselves: a face inside the region an operation filled lies
  // between two of them (they fill it without overlap) and no other.
  void link_inner_faces(std::size_t first_new) {
    for (std::size_t i = first_new; i < tets_.size(); ++i) {
      const Tet& c = tets_[i];
      for (int k = 0; k < 4; ++k) {
        if (near_[i][k] != UNKNOWN) continue;
        const std::size_t x = c[(k + 1) % 4], y = c[(k + 2) % 4], z = c[(k + 3) % 4];
        for (std::size_t j = i + 1; j < tets_.size(); ++j) {
          const Tet& o = tets_[j];
          if (!holds(o, x) || !holds(o, y) || !holds(o, z)) continue;
          int m = 0;
          while (m < 3 && holds(c, o[m])) ++m;
          near_[i][k] = static_cast<std::uint32_t>(j);
          near_[j][m] = static_cast<std::uint32_t>(i);
          break;
        }
      }
    }
  }

  std::vector<Point3>& p_;
  const double round_h_;  // see rounding_height
  const std::vector<std::uint8_t>* protect_;  // see remove_slivers

  // The memos, found by the edge as asked through an open table of their
  // places: tens of thousands of edges are asked, a node each was a
  // tenth of the stage's allocations.
  struct MemoSlot {
    std::uint32_t a, b, at;  // `at` NONE: an empty slot
  };
  static std::uint64_t memo_hash(std::uint32_t a, std::uint32_t b) {
    return tw::mix64((static_cast<std::uint64_t>(a) << 32) | b);
  }
  struct MemoTraits {
    static MemoSlot empty() { return {NONE, NONE, NONE}; }
    static bool is_empty(const MemoSlot& s) { return s.at == NONE; }
    static std::uint64_t hash(const MemoSlot& s) { return memo_hash(s.a, s.b); }
  };
  tw::OpenTable<MemoSlot, MemoTraits> memo_places_;
  std::vector<EdgeMemo> memos_;
  std::vector<std::size_t> ring_tets_;  // scratch of edge_removal
  std::vector<std::pair<std::size_t, std::size_t>> pairs_;  // scratch of ring_removal
  std::vector<std::size_t> ring_;                           // scratch of ring_removal
  const std::size_t n_input_;
  const std::size_t max_tets_;
  std::size_t live_;  // live tetrahedra
  std::vector<Tet> tets_;
  std::vector<std::uint8_t> dead_;
  std::vector<double> q_;
  // Tetrahedra at each vertex: those of the input in first_[start_[v] ..
  // end_[v]), those made here in later_[v]; the dead are dropped from both
  // when an operation removes them, and skipped until then.
  std::vector<std::uint32_t> start_, end_, first_;
  std::vector<std::vector<std::uint32_t>> later_;
  // The work queue: (smallest sine, tetrahedron), worst first; an entry
  // whose tetrahedron died or changed since is skipped.
  std::vector<std::pair<double, std::uint32_t>> heap_;
  std::vector<std::uint8_t> queued_, tries_;
  mutable std::vector<std::array<std::uint32_t, 4>> near_;  // see neighbour()
  // Per tetrahedron and face, the neighbour face_removal last refused to
  // swap with (NONE when none).
  std::vector<std::array<std::uint32_t, 4>> refused_;
  // Scratch marks of greedy_plan, by call stamp.
  mutable std::uint32_t stamp_ = 0;
  mutable std::vector<std::pair<std::uint32_t, int>> on_sides_;
  mutable std::vector<std::uint32_t> member_;
  mutable std::vector<std::uint32_t> place_;  // a marked member's place in the cavity
  std::vector<std::size_t> corners_;  // scratch of commit
  mutable Cavity cav_;                // scratch of greedy_plan
  // Scratch of insertion and refine.
  std::vector<Point3> candidates_;
  std::vector<std::pair<std::size_t, std::size_t>> on_edge_;
  std::vector<double> at_q_, trial_q_;
  std::vector<std::pair<double, std::size_t>> qs_;
  std::vector<Point3> grads_;
  mutable std::vector<Side> sides_;   // scratch of greedy_plan
};

}  // namespace

SliverCounts remove_slivers(std::vector<Point3>& points, std::vector<Tet>& tets, std::size_t max_tets,
                            const std::vector<std::uint8_t>* protect) {
  Work w(points, tets, max_tets, protect);
  const SliverCounts counts = w.run();
  tets = w.take_tets();
  return counts;
}

}  // namespace tarnwick::volume::mesh_improve
