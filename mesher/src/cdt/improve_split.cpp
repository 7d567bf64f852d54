// The split pass: midpoint splits of edges long against their target,
// longest first (see improve.hpp).
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <queue>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/nan.hpp"
#include "cdt/improve_shared.hpp"
#include "cdt/score_queue.hpp"
#include "cdt/sides.hpp"

namespace tarnwick::cdt::improve {

using namespace detail;

namespace {

// Edge → triangles that use it (one entry per triangle side, so a list holds
// a triangle twice when two of its sides share the key), kept in ascending
// triangle order. Triangles live in an append-only array with tombstones, so
// the live ones stay in the order a list with removals and appends would have.
//
// A tw::OpenTable on the packed key (smaller << 32 | larger); up to two
// triangles (nearly every edge) are held in the slot itself, longer lists in
// a side pool.
class EdgeTriangles {
 public:
  // Room for `expected` edges and a few more before the table first grows.
  explicit EdgeTriangles(std::size_t expected) : table_(expected + 8) {}
  void add(const Triangle& t, std::size_t id) {
    add_side(pack(t[0], t[1]), id);
    add_side(pack(t[1], t[2]), id);
    add_side(pack(t[2], t[0]), id);
  }
  void remove(const Triangle& t, std::size_t id) {
    remove_side(pack(t[0], t[1]), id);
    remove_side(pack(t[1], t[2]), id);
    remove_side(pack(t[2], t[0]), id);
  }
  // The list of the edge (empty when no triangle uses it).
  std::span<const std::size_t> find(std::size_t a, std::size_t b) const {
    const std::size_t i = locate(pack(a, b));
    return i == NONE ? std::span<const std::size_t>{} : list_at(i);
  }
  // The slot of a used edge, NONE otherwise; valid until the next change.
  std::size_t slot(std::size_t a, std::size_t b) const { return locate(pack(a, b)); }
  std::span<const std::size_t> list_at(std::size_t i) const {
    const Slot& s = table_[i];
    if (s.n <= 2) return {s.ids, s.n};
    return pool_[s.extra];
  }
  // A mark the caller keeps per edge while it is used (dropped with it).
  bool queued(std::size_t i) const { return table_[i].queued != 0; }
  void set_queued(std::size_t i, bool on) { table_[i].queued = on ? 1 : 0; }
  // Vertex indices must stay below this for keys to pack.
  static constexpr std::size_t MAX_VERTICES = 0xFFFFFFFFu;

 private:
  static constexpr std::uint64_t EMPTY = ~std::uint64_t{0};
  struct Slot {
    std::uint64_t key = EMPTY;
    std::size_t ids[2] = {0, 0};
    std::uint32_t n : 31 = 0;
    std::uint32_t queued : 1 = 0;
    std::uint32_t extra = 0;
  };
  struct Traits {
    static constexpr std::size_t min_capacity = 64;
    static Slot empty() { return Slot{}; }
    static bool is_empty(const Slot& s) { return s.key == EMPTY; }
    static std::uint64_t hash(const Slot& s) { return tw::mix64(s.key); }
  };
  static std::uint64_t pack(std::size_t a, std::size_t b) {
    if (b < a) std::swap(a, b);
    return (static_cast<std::uint64_t>(a) << 32) | static_cast<std::uint64_t>(b);
  }
  std::size_t locate(std::uint64_t k) const {
    return table_.find(tw::mix64(k), [k](const Slot& s) { return s.key == k; });
  }
  void add_side(std::uint64_t k, std::size_t id) {
    const std::size_t i =
        table_.insert(tw::mix64(k), [k](const Slot& s) { return s.key == k; }, [k] {
          Slot s;
          s.key = k;
          return s;
        }).first;
    Slot& s = table_[i];
    // New triangles always carry the largest id, so appending keeps the order.
    if (s.n < 2) {
      s.ids[s.n++] = id;
      return;
    }
    if (s.n == 2) {
      std::uint32_t e;
      if (!free_.empty()) {
        e = free_.back();
        free_.pop_back();
      } else {
        e = static_cast<std::uint32_t>(pool_.size());
        pool_.emplace_back();
      }
      pool_[e].assign({s.ids[0], s.ids[1]});
      s.extra = e;
    }
    pool_[s.extra].push_back(id);
    ++s.n;
  }
  void remove_side(std::uint64_t k, std::size_t id) {
    const std::size_t i = locate(k);
    if (i == NONE) return;
    Slot& s = table_[i];
    if (s.n <= 2) {
      std::uint32_t j = 0;
      while (j < s.n && s.ids[j] != id) ++j;
      if (j == s.n) return;
      for (; j + 1 < s.n; ++j) s.ids[j] = s.ids[j + 1];
      --s.n;
      if (s.n == 0) table_.erase_at(i);
      return;
    }
    auto& list = pool_[s.extra];
    auto pos = std::find(list.begin(), list.end(), id);
    if (pos == list.end()) return;
    list.erase(pos);
    --s.n;
    if (s.n == 2) {
      s.ids[0] = list[0];
      s.ids[1] = list[1];
      list.clear();
      free_.push_back(s.extra);
    }
  }
  tw::OpenTable<Slot, Traits> table_;
  std::vector<std::vector<std::size_t>> pool_;
  std::vector<std::uint32_t> free_;
};

struct SplitCandidate {
  double ratio;
  std::size_t a, b;
};
// Largest ratio first; among equal ratios the smaller edge key.
struct SplitOrder {
  bool operator()(const SplitCandidate& x, const SplitCandidate& y) const {
    if (x.ratio != y.ratio) return x.ratio < y.ratio;
    if (x.a != y.a) return x.a > y.a;
    return x.b > y.b;
  }
};

// A triangle that `finish_splits` leaves in place of a dead one: it holds
// no vertex.
constexpr Triangle DEAD_TRIANGLE = {NONE, NONE, NONE};

// Hands the live triangles (nonzero `alive`), in order, and the wire edges
// (sorted, when splitting changed them) back to the output. The dead ones
// are squeezed out in place: a new array would cost as many fresh pages as
// the mesh has triangles. With `keep_dead` they are left where they are as
// DEAD_TRIANGLE instead, for a caller that goes on with the same triangle
// numbers and squeezes them out itself (the order of the live ones is the
// same either way). `dead`, when given, lists every dead triangle once, so
// that they are found without a look at every `alive` entry (they lie in
// no pattern a branch could follow). `wire_split` false tells that no wire
// edge was split: the wire edges are then those handed in, unless some
// were repeated. A null `wire` stands for the set of the wire edges handed
// in (a caller that split none need not build it).
void finish_splits(CDTOutput& output, std::vector<Triangle>&& tris, const std::vector<std::uint8_t>& alive,
                   const tw::HashSet<EdgeKey>* wire, std::size_t splits, bool keep_dead = false,
                   const std::vector<std::size_t>* dead = nullptr, bool wire_split = true) {
  if (keep_dead && dead != nullptr) {
    for (std::size_t t : *dead) tris[t] = DEAD_TRIANGLE;
  } else if (keep_dead) {
    for (std::size_t t = 0; t < tris.size(); ++t)
      if (!alive[t]) tris[t] = DEAD_TRIANGLE;
  } else {
    std::size_t kept = 0;
    for (std::size_t t = 0; t < tris.size(); ++t)
      if (alive[t]) tris[kept++] = tris[t];
    tris.resize(kept);
  }
  output.triangles = std::move(tris);
  if (wire == nullptr) {
    // The set would hold the edges handed in without repeats; it differs
    // in size from them exactly when some are repeated.
    std::vector<EdgeKey>& w = output.wire_edges;
    if (std::is_sorted(w.begin(), w.end())) {
      w.erase(std::unique(w.begin(), w.end()), w.end());
    } else {
      std::vector<EdgeKey> s = w;
      std::sort(s.begin(), s.end());
      s.erase(std::unique(s.begin(), s.end()), s.end());
      if (s.size() != w.size() || splits > 0) w = std::move(s);
    }
  } else if (wire->size() != output.wire_edges.size() || (splits > 0 && wire_split)) {
    output.wire_edges.assign(wire->begin(), wire->end());
    std::sort(output.wire_edges.begin(), output.wire_edges.end());
  } else if (splits > 0 && !std::is_sorted(output.wire_edges.begin(), output.wire_edges.end())) {
    // The same edges as the set, none twice: sorted, as the set would be.
    std::sort(output.wire_edges.begin(), output.wire_edges.end());
  }
}

// An edge's length over its target: metric length over the local size
// (both at the edge's midpoint) with a size field, Euclidean length over
// the target length without one.
double split_ratio(const std::vector<Point>& verts, const SizeField* size_field,
                   std::optional<double> target_edge_length, std::size_t a, std::size_t b) {
  if (size_field != nullptr) {
    const Point m = types::midpoint(verts[a], verts[b]);
    const double h = size_field->interp(size_field->target_h, m[0], m[1]);
    return types::metric_length(*size_field, verts[a], verts[b]) / h;
  }
  return types::euclidean_length(verts[a], verts[b]) / *target_edge_length;
}

// Whether splitting a triangle's side so that its new vertex m faces the
// boundary side (x, y) only thins the triangle on (x, y): that side is
// longer than twice the split ratio, and the child (x, m, y) keeps one of
// its other two sides above the ratio, as they add up to about the long
// side. Measured at each side's own midpoint, a field's lengths need not
// add up: along a pole or an apex (long in (u, v), all but zero in 3-D) the
// side measures long where the field's grid does not sample the pole
// exactly, while the sides that leave it shrink as they are split; there
// the child's sides fall well short of the long side and the split is made.
bool thins_for_good(const std::vector<Point>& verts, const SizeField* size_field,
                    std::optional<double> target_edge_length, std::size_t x, std::size_t y, const Point& m) {
  const EdgeKey k = tw::edge_key(x, y);
  const double r = split_ratio(verts, size_field, target_edge_length, k.first, k.second);
  if (!(r > 2.8)) return false;
  if (size_field == nullptr) return true;
  auto ratio = [&](const Point& p, const Point& q) {
    const Point mid = types::midpoint(p, q);
    return types::metric_length(*size_field, p, q) / size_field->interp(size_field->target_h, mid[0], mid[1]);
  };
  return ratio(verts[x], m) + ratio(m, verts[y]) >= 0.9 * r;
}

// The refusal of a mesh past MAX_SPLIT_TRIANGLES.
[[noreturn]] void refuse_growth() {
  throw tw::SizeCapExceeded("face meshing would grow past the limit of " +
                            std::to_string(MAX_SPLIT_TRIANGLES) + " triangles");
}

// Whether a size field holds, at some node of its grid, a target size that
// is not positive and finite: next to it the sizes looked up fall to zero
// (or the ratios are infinite), and splitting there never ends.
bool sizes_unbounded(const SizeField* size_field) {
  if (size_field == nullptr) return false;
  const std::size_t n =
      std::min(tw::nan::sat_mul(size_field->nu, size_field->nv), size_field->target_h.size());
  for (std::size_t i = 0; i < n; ++i) {
    const double h = size_field->target_h[i];
    if (!(h > 0.0) || !(h <= std::numeric_limits<double>::max())) return true;
  }
  return false;
}

}  // namespace

// Refuses, before any split, a face whose area at the target length needs
// more than MAX_SPLIT_TRIANGLES triangles once no shared edge is above 1.4
// times the target: such a triangle has at most the area of the equilateral
// one of side l = 1.4·target, apart from those on a wire edge (never split),
// which lie within l of it. Without a size field and with a positive
// target only; otherwise the splits stop at the limit instead.
void detail::refuse_hopeless_target(const CDTOutput& output, const SizeField* size_field,
                            std::optional<double> target_edge_length) {
  // A zero or negative target (or NaN) is left to the split guards.
  if (size_field != nullptr || !target_edge_length.has_value() || !(*target_edge_length > 0.0)) return;
  const auto& verts = output.vertices;
  double area = 0.0, wire = 0.0;
  for (const Triangle& t : output.triangles)
    area += std::fabs(types::orient(verts[t[0]], verts[t[1]], verts[t[2]])) * 0.5;
  for (const EdgeKey& k : output.wire_edges)
    if (k.first < verts.size() && k.second < verts.size())
      wire += types::euclidean_length(verts[k.first], verts[k.second]);
  const double l = 1.4 * *target_edge_length;
  const double needed = (area - 2.0 * wire * l) / (0.4330127018922193 * l * l);
  if (needed > static_cast<double>(MAX_SPLIT_TRIANGLES)) refuse_growth();
}

namespace {

// Where the guards of MAX_EDGE_SPLITS and MAX_SPLIT_TRIANGLES stand.
struct SplitBudget {
  std::size_t triangles;  // in the mesh (dead ones not counted)
  // MAX_EDGE_SPLITS applies: with a size field that holds a size that is not
  // positive and finite, or without a rounding distance, always;
  // otherwise once an edge with an infinite ratio has been queued.
  bool capped;
  std::size_t splits = 0;
  bool spent() const { return capped && splits >= MAX_EDGE_SPLITS; }
  // A ratio about to be queued.
  void note(double r) { capped = capped || r == std::numeric_limits<double>::infinity(); }
  // A split whose edge had `parents` triangles, each replaced by two;
  // refused when the mesh would then pass MAX_SPLIT_TRIANGLES.
  void split(std::size_t parents) {
    if (parents > MAX_SPLIT_TRIANGLES - std::min(triangles, MAX_SPLIT_TRIANGLES)) refuse_growth();
    ++splits;
    triangles += parents;
  }
};

}  // namespace

// The splits with an edge map from each edge to the sides that use it (a
// triangle with a repeated corner is listed once per side it has on the
// edge).
void detail::split_mapped(CDTOutput& output, const SizeField* size_field,
                          std::optional<double> target_edge_length, const std::vector<std::uint8_t>& seam_f) {
  auto& verts = output.vertices;

  // Length over target; it depends only on the two endpoints, which never
  // move here, so a queued ratio stays true while its edge lives.
  auto ratio_of = [&](std::size_t a, std::size_t b) {
    return split_ratio(verts, size_field, target_edge_length, a, b);
  };

  // A new vertex closer than this to a side of the triangles it splits
  // would sit within rounding distance of that side (a wire segment, or an
  // edge that one could be flipped onto): the face would get a sliver that
  // welding and T-junction repair in 3-D cannot tell from an overlap.
  const double near = types::rounding_distance(output);

  std::vector<Triangle> tris = std::move(output.triangles);
  std::vector<std::uint8_t> alive(tris.size(), 1);
  // Packed edge keys need every vertex index below 2^32 - 1.
  // Each split adds a vertex and at least two triangles, and none is made
  // once there are MAX_SPLIT_TRIANGLES.
  TW_CHECK(verts.size() + MAX_SPLIT_TRIANGLES < EdgeTriangles::MAX_VERTICES,
           "too many vertices for edge splitting");
  EdgeTriangles edges(3 * tris.size());
  for (std::size_t t = 0; t < tris.size(); ++t) edges.add(tris[t], t);

  tw::HashSet<EdgeKey> wire;
  for (const EdgeKey& k : output.wire_edges) wire.insert(k);

  std::priority_queue<SplitCandidate, std::vector<SplitCandidate>, SplitOrder> queue;
  SplitBudget budget{tris.size(), sizes_unbounded(size_field) || !(near > 0.0)};
  // An edge is queued at most once at a time: its ratio never changes, so a
  // second entry would pop right after the first and find nothing to do.
  // The mark is cleared when the entry pops, so an edge refused then (a
  // flat child) can be queued again once a neighbouring split changes its
  // triangles.
  auto consider = [&](std::size_t x, std::size_t y) {
    const EdgeKey k = tw::edge_key(x, y);
    if (on_seam(seam_f, k.first, k.second)) return;
    const std::size_t i = edges.slot(k.first, k.second);
    if (i == NONE || edges.list_at(i).size() < 2 || edges.queued(i)) return;
    const double r = ratio_of(k.first, k.second);
    if (r > 1.4) {
      queue.push({r, k.first, k.second});
      edges.set_queued(i, true);
      budget.note(r);
    }
  };
  {
    // Every edge once, ascending by key.
    sides::SideGroups groups;
    sides::group_sides(tris, verts.size(), groups);
    for (std::size_t g = 0; g < groups.size(); ++g) consider(groups.lo(g), groups.hi(g));
  }

  std::vector<Triangle> children;
  std::vector<std::size_t> parents;
  while (!queue.empty() && !budget.spent()) {
    const SplitCandidate cand = queue.top();
    queue.pop();
    const std::size_t a = cand.a, b = cand.b;
    const std::size_t slot = edges.slot(a, b);
    if (slot == NONE) continue;  // gone since it was queued
    edges.set_queued(slot, false);
    const auto list = edges.list_at(slot);
    if (list.size() < 2) continue;

    const Point m = types::midpoint(verts[a], verts[b]);
    const std::size_t mi = verts.size();
    children.clear();
    parents.clear();
    // A side of the face's boundary (used by one triangle, so never split)
    // longer than twice the split ratio: a triangle on it always keeps one
    // of its other two sides above the ratio (the two add up to at least
    // the long side; in a field's metric nearly so), and both stay
    // candidates (the seam set keeps only edges that run along a side of the
    // box, and these two leave the side). So splitting them never settles:
    // it only thins the triangle on the long side (each split
    // halves its apex's distance from that side) until the apex lies within
    // rounding of the side or of one of its ends. Such a split is not made;
    // the triangles along that side stay as long as it is. In a field's
    // metric only where the lengths do add up (see thins_for_good).
    auto hopeless = [&](std::size_t x, std::size_t y) {
      if (edges.find(x, y).size() >= 2) return false;
      return thins_for_good(verts, size_field, target_edge_length, x, y, m);
    };
    bool flat = false;
    std::size_t last = NONE;
    for (std::size_t t : list) {
      if (t == last) continue;  // a triangle listed twice is split once
      last = t;
      const std::size_t c = third_vertex(tris[t], a, b);
      if (c == NONE) continue;
      const double o1 = types::orient(verts[a], m, verts[c]);
      const double o2 = types::orient(m, verts[b], verts[c]);
      // The midpoint must fall strictly on the parent's side pattern for
      // both children to keep its winding with a nonzero area.
      if (!((o1 > 0.0 && o2 > 0.0) || (o1 < 0.0 && o2 < 0.0))) {
        flat = true;
        break;
      }
      // Nor may it fall within rounding distance of the parent's other
      // sides (|orient| / length is its distance from their lines).
      if (std::fabs(o1) < near * types::euclidean_length(verts[a], verts[c]) ||
          std::fabs(o2) < near * types::euclidean_length(verts[b], verts[c]) ||
          split_makes_flat(verts[a], verts[b], m, verts[c], o1, o2) || hopeless(a, c) || hopeless(c, b)) {
        flat = true;
        break;
      }
      children.push_back(o1 > 0.0 ? Triangle{a, mi, c} : Triangle{a, c, mi});
      children.push_back(o2 > 0.0 ? Triangle{mi, b, c} : Triangle{mi, c, b});
      parents.push_back(t);
    }
    if (flat) continue;

    verts.push_back(m);
    budget.split(parents.size());
    for (std::size_t t : parents) {
      edges.remove(tris[t], t);
      alive[t] = 0;
    }
    const std::size_t first_child = tris.size();
    for (const Triangle& ch : children) {
      const std::size_t id = tris.size();
      tris.push_back(ch);
      alive.push_back(1);
      edges.add(ch, id);
    }
    if (wire.erase({a, b}) != 0) {
      wire.insert(tw::edge_key(a, mi));
      wire.insert(tw::edge_key(mi, b));
    }
    for (std::size_t id = first_child; id < tris.size(); ++id) {
      const Triangle& ch = tris[id];
      consider(ch[0], ch[1]);
      consider(ch[1], ch[2]);
      consider(ch[2], ch[0]);
    }
  }

  finish_splits(output, std::move(tris), alive, &wire, budget.splits);
}

namespace {

// A set of packed edge keys.
class KeySet {
 public:
  bool empty() const { return table_.empty(); }
  bool contains(std::uint64_t k) const { return table_.contains(tw::mix64(k), same(k)); }
  void insert(std::uint64_t k) {
    table_.insert(tw::mix64(k), same(k), [k] { return k; });
  }
  void erase(std::uint64_t k) { table_.erase(tw::mix64(k), same(k)); }

 private:
  static constexpr std::uint64_t EMPTY = ~std::uint64_t{0};
  struct Same {
    std::uint64_t k;
    bool operator()(std::uint64_t s) const { return s == k; }
  };
  static Same same(std::uint64_t k) { return {k}; }
  struct Traits {
    static constexpr std::size_t min_capacity = 64;
    static std::uint64_t empty() { return EMPTY; }
    static bool is_empty(std::uint64_t s) { return s == EMPTY; }
    static std::uint64_t hash(std::uint64_t s) { return tw::mix64(s); }
  };
  tw::OpenTable<std::uint64_t, Traits> table_;
};

// A split candidate in the order of SplitOrder: the ratio's bits (ratios
// queued are above 1.4, so their bits order like them) and the packed edge
// key, complemented so that the smaller key ranks first. Nearly every edge a
// split offers is shorter than the one split, which the score queue's radix
// heap is made for.
struct SplitItem {
  std::uint64_t score_bits, rank;
  static SplitItem of(double ratio, std::uint64_t edge) {
    return {std::bit_cast<std::uint64_t>(ratio), ~edge};
  }
  std::uint64_t key() const { return rank; }
  std::uint64_t edge() const { return ~rank; }
};
using SplitQueue = ScoreQueue<SplitItem>;

// The slot i of t's side (t[i], t[(i + 1) % 3]) that joins its corners x and y.
int side_of(const Triangle& t, std::size_t x, std::size_t y) {
  const int ix = t[0] == x ? 0 : t[1] == x ? 1 : 2;
  return t[(ix + 1) % 3] == y ? ix : (ix + 2) % 3;
}


// The same splits as split_mapped, for triangles with three distinct
// corners: an edge's triangles are then those around its smaller end that
// hold its larger one, found in the (short) list of that vertex instead of
// a map over every edge.
//
// A split leaves the number of triangles on every other edge as it was
// (each parent on (a, c) gives one child on it) and makes edges of two or
// more: so whether a side is shared by two or more triangles is kept per
// triangle side once known, and inherited by the children (it is looked up
// only for the few triangles split, in a mesh where most need none). Hence
// also an edge that can be queued is queued from the start (or from when it
// is made) until it is taken out, and then split (and gone for good: every
// new edge holds the new vertex) or refused. Only a refused edge can be
// queued again, when a split of a neighbour changes its triangles; those
// are kept in a set. A second entry of one edge (the lists handed in may
// list an edge twice) pops right after the first, and finds it gone or
// refuses it again.
//
// This is the split step of the remeshing loop of Botsch and Kobbelt ("A
// remeshing approach to multiresolution modeling", SGP 2004), longest edge
// first as in Rivara's longest-edge bisection ("Mesh refinement processes
// based on the generalized bisection of simplices", SIAM J. Numer. Anal.
// 21, 1984), with the refusals a plane mesh needs.
//
// Needs: a mesh whose triangles have three distinct corners (or the lists
// the swap passes leave), vertex indices below 2^32. Steps, in order:
// offer_all, reserve_room, run, finish.
class IncidentSplit {
 public:
  IncidentSplit(CDTOutput& out, const SizeField* field, std::optional<double> target,
                const std::vector<std::uint8_t>& seam, std::optional<Lists>& lists)
      : output(out),
        size_field(field),
        target_edge_length(target),
        seam_f(seam),
        verts(out.vertices),
        near(types::rounding_distance(out)),
        tris(std::move(out.triangles)),
        state(tris.size(), ALIVE),
        inc(lists.has_value() ? std::move(lists->inc) : Incidence(tris, verts.size())),
        on_wire(verts.size(), 0),
        budget{tris.size(), sizes_unbounded(field) || !(near > 0.0)} {
    for (const EdgeKey& k : output.wire_edges) {
      if (k.first < on_wire.size() && k.second < on_wire.size()) on_wire[k.first] = on_wire[k.second] = 1;
    }
    if (size_field == nullptr) {
      const double l = 1.4 * *target_edge_length;
      if (const double b = l * l * (1.0 - 1e-6); std::isnormal(b)) below = b;
    }
  }

  // Queues every edge of two or more triangles above the ratio (from the
  // pairs of `lists` when it holds them, which it then lets go).
  void offer_all(std::optional<Lists>& lists) {
    if (lists.has_value()) {
      // In key order the smaller ends come in order, the larger ones
      // anywhere: those further on are fetched ahead.
      constexpr std::size_t PAIRS_AHEAD = 16;
      const std::vector<PairEntry>& pairs = lists->pairs;
      // Nearly every edge is below `below` when there is one, which is told
      // here without a call (offer tells it again for the others).
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i + PAIRS_AHEAD < pairs.size())
          __builtin_prefetch(verts.data() + (pairs[i + PAIRS_AHEAD].key & 0xFFFFFFFFu));
        const std::size_t lo = pairs[i].key >> 32, hi = pairs[i].key & 0xFFFFFFFFu;
        const Point &p = verts[lo], &q = verts[hi];
        const double du = q[0] - p[0], dv = q[1] - p[1];
        if (below > 0.0 && du * du + dv * dv <= below) continue;
        offer(lo, hi);
      }
      lists.reset();
    } else if (below > 0.0) {
      // The few sides longer than `below` are found without grouping the
      // sides by edge; an edge is offered from the first of its triangles.
      for (std::size_t t = 0; t < tris.size(); ++t)
        for (int i = 0; i < 3; ++i) {
          std::size_t x = tris[t][i], y = tris[t][(i + 1) % 3];
          const double du = verts[y][0] - verts[x][0], dv = verts[y][1] - verts[x][1];
          if (du * du + dv * dv <= below) continue;
          if (inc.valence(y) < inc.valence(x)) std::swap(x, y);
          std::size_t n = 0, first = t;
          for (std::uint32_t u : inc.of(x))
            if (holds(tris[u], y)) {
              ++n;
              first = std::min<std::size_t>(first, u);
            }
          if (n >= 2 && first == t) offer(std::min(x, y), std::max(x, y));
        }
    } else {
      sides::SideGroups groups;
      sides::group_sides(tris, verts.size(), groups);
      for (std::size_t g = 0; g < groups.size(); ++g)
        if (groups.count(g) >= 2) offer(groups.lo(g), groups.hi(g));
    }
  }

  // Room for what the splits will add, taken once: grown by doubling, the
  // arrays of a mesh that splitting makes many times larger would be
  // copied into fresh memory over and over (room never used costs
  // nothing). In meshes of all sizes the splits add about 1.6 to 1.8
  // triangle slots (dead ones included), 0.4 to 0.45 vertices and 3 to 5
  // list entries per unit of `offered_sq`.
  void reserve_room() {
    const double cap =
        budget.capped ? 8.0 * static_cast<double>(MAX_EDGE_SPLITS) : static_cast<double>(MAX_SPLIT_TRIANGLES);
    const std::size_t slots = tw::nan::sat_usize(std::min(2.0 * offered_sq, cap));
    reserve_more(tris, slots);
    reserve_more(state, slots);
    reserve_more(verts, slots / 4);
    reserve_more(on_wire, slots / 4);
    inc.reserve(slots / 4, 3 * slots);
  }

  // The splits, best candidate first, until none is left or the budget is
  // spent.
  void run() {
    while ((n_ahead > 0 || !queue.empty()) && !budget.spent()) {
      const bool deep = tris.size() >= DEEP_TRIANGLES;
      const std::uint64_t edge = take(deep ? AHEAD : 1);
      const std::size_t a = edge >> 32, b = edge & 0xFFFFFFFFu;
      fetch_ahead(deep);
      on_edge(a, b, list);
      if (list.size() < 2) continue;  // gone since it was queued
      for (std::size_t t : list) {
        const std::size_t c = third_vertex(tris[t], a, b);
        __builtin_prefetch(&verts[c]);
        __builtin_prefetch(inc.of(c).data());
      }

      const Point m = types::midpoint(verts[a], verts[b]);
      const std::size_t mi = verts.size();
      children.clear();
      child_state.clear();
      parents.clear();
      apexes.clear();
      if (!make_children(a, b, m, mi)) {
        refused.insert(edge);
        continue;
      }
      apply_split(a, b, m, mi);
      // The next one's triangles, or in a large mesh the lists of their
      // third corners (where those lie fetched since this one started).
      if (deep) {
        for (std::size_t i = 0; i < n_next_c; ++i) __builtin_prefetch(inc.of(next_c[i]).data());
      } else if (n_ahead > 0) {
        fetch_triangles(ahead[0]);
      }
    }
  }

  // Hands the result back to the output (see finish_splits); with
  // `hand_on`, the triangles around each vertex go on in it.
  void finish(std::optional<SplitHandOver>* hand_on) {
    finish_splits(output, std::move(tris), state, wire.has_value() ? &*wire : nullptr, budget.splits,
                  hand_on != nullptr, &dead, wire_split);
    if (hand_on != nullptr) hand_on->emplace(SplitHandOver{std::move(inc), budget.triangles});
  }

 private:
  // Per triangle: bit i, side i is used by two or more triangles; bit
  // i + 3, that bit is known; bit 7, the triangle lives (a dead one is 0).
  static constexpr unsigned ALIVE = 0x80u, ALL_KNOWN = 0x38u;
  double ratio_of(std::size_t a, std::size_t b) const {
    return split_ratio(verts, size_field, target_edge_length, a, b);
  }
  static std::uint64_t pack(std::size_t x, std::size_t y) {
    return (static_cast<std::uint64_t>(x) << 32) | y;
  }
  // The live triangles on edge (x, y), ascending, into `out`, looked up
  // around the end with fewer triangles (repeated splits next to one vertex
  // can give it thousands).
  void on_edge(std::size_t x, std::size_t y, std::vector<std::size_t>& out) {
    if (inc.valence(y) < inc.valence(x)) std::swap(x, y);
    out.clear();
    for (std::uint32_t t : inc.of(x))
      if (holds(tris[t], y)) out.push_back(t);
    sides::sort_run(out, 0, out.size());
  }
  void replace(std::size_t v, std::size_t from, std::size_t to) {
    for (std::uint32_t& u : inc.of(v))
      if (u == from) {
        u = static_cast<std::uint32_t>(to);
        return;
      }
    TW_CHECK(false, "triangle missing from its vertex");
  }
  bool side_shared(std::size_t t, std::size_t x, std::size_t y) {
    const int i = side_of(tris[t], x, y);
    if (((state[t] >> (i + 3)) & 1u) == 0) {
      if (inc.valence(y) < inc.valence(x)) std::swap(x, y);
      std::size_t n = 0;
      for (std::uint32_t u : inc.of(x)) n += holds(tris[u], y) ? 1 : 0;
      state[t] |= static_cast<std::uint8_t>((8u | (n >= 2 ? 1u : 0u)) << i);
    }
    return ((state[t] >> i) & 1u) != 0;
  }
  // A new edge (lo < hi) of two or more triangles.
  void offer(std::size_t lo, std::size_t hi) {
    if (on_seam(seam_f, lo, hi)) return;
    if (below > 0.0) {
      const Point &p = verts[lo], &q = verts[hi];
      const double du = q[0] - p[0], dv = q[1] - p[1];
      if (du * du + dv * dv <= below) return;
    }
    const double r = ratio_of(lo, hi);
    if (r > 1.4) {
      queue.put(SplitItem::of(r, pack(lo, hi)));
      budget.note(r);
      offered_sq += r * r;
    }
  }
  // An edge whose triangles a split changed: queued again if it was refused
  // (its ratio was noted when it was first queued).
  void offer_again(std::size_t x, std::size_t y, bool is_shared) {
    if (!is_shared || refused.empty()) return;
    const std::uint64_t k = pack(std::min(x, y), std::max(x, y));
    if (!refused.contains(k)) return;
    refused.erase(k);
    queue.put(SplitItem::of(ratio_of(std::min(x, y), std::max(x, y)), k));
  }

  // x ranks before y in the queue's order (higher score; among equal
  // scores the larger key).
  static bool before(const SplitItem& x, const SplitItem& y) {
    return x.score_bits != y.score_bits ? x.score_bits > y.score_bits : x.key() > y.key();
  }
  std::uint64_t take(std::size_t want) {
    SplitItem x;
    if (n_ahead > 0 && (queue.empty() || !before(queue.top(), ahead[0]))) {
      x = ahead[0];
      std::copy(ahead + 1, ahead + n_ahead, ahead);
      --n_ahead;
    } else {
      x = queue.top();
      queue.pop();
    }
    for (; n_ahead < want && !queue.empty(); ++n_ahead) {
      const SplitItem y = queue.top();
      queue.pop();
      std::size_t i = n_ahead;
      for (; i > 0 && before(y, ahead[i - 1]); --i) ahead[i] = ahead[i - 1];
      ahead[i] = y;
    }
    return x.edge();
  }
  static void ends(const SplitItem& x, std::size_t& lo, std::size_t& hi) {
    lo = x.edge() >> 32;
    hi = x.edge() & 0xFFFFFFFFu;
  }
  // Starts fetching the triangles around the end of x's edge with the
  // shorter list (those on the edge among them) and their states.
  void fetch_triangles(const SplitItem& x) {
    std::size_t lo, hi;
    ends(x, lo, hi);
    if (inc.valence(hi) < inc.valence(lo)) std::swap(lo, hi);
    for (std::uint32_t t : inc.of(lo)) {
      __builtin_prefetch(&tris[t]);
      __builtin_prefetch(&state[t]);
    }
  }

  // Starts fetching what the candidates taken out ahead will need: for the
  // next one its ends and their lists, and its triangles at the end; in a
  // mesh far larger than the cache, a step further for each one nearer, for
  // the next four.
  void fetch_ahead(bool deep) {
    n_next_c = 0;
    if (n_ahead > 3) {
      std::size_t x, y;
      ends(ahead[3], x, y);
      inc.prefetch(x);
      inc.prefetch(y);
    }
    if (n_ahead > 2 || (!deep && n_ahead > 0)) {
      std::size_t x, y;
      ends(ahead[deep ? 2 : 0], x, y);
      __builtin_prefetch(&verts[x]);
      __builtin_prefetch(&verts[y]);
      __builtin_prefetch(inc.of(x).data());
      __builtin_prefetch(inc.of(y).data());
    }
    if (deep && n_ahead > 1) fetch_triangles(ahead[1]);
    if (deep && n_ahead > 0) {
      std::size_t x, y;
      ends(ahead[0], x, y);
      if (inc.valence(y) < inc.valence(x)) std::swap(x, y);
      for (std::uint32_t t : inc.of(x))
        if (const Triangle& tr = tris[t]; holds(tr, y) && n_next_c < NEXT_C) {
          const std::size_t c = third_vertex(tr, x, y);
          next_c[n_next_c++] = c;
          __builtin_prefetch(&verts[c]);
          inc.prefetch(c);
        }
    }
  }

  // See split_mapped.
  bool hopeless(std::size_t x, std::size_t y, bool is_shared, const Point& m) const {
    if (is_shared) return false;
    return thins_for_good(verts, size_field, target_edge_length, x, y, m);
  }

  // The children of the triangles on the edge (a, b) (in `list`) split at
  // its midpoint m, which becomes vertex mi: into children, child_state,
  // parents and apexes. False when a child would be flat, get an angle
  // below 1e-3 degrees or have the new vertex within rounding distance of
  // a side, or a parent lies on a hopeless boundary side.
  bool make_children(std::size_t a, std::size_t b, const Point& m, std::size_t mi) {
    for (std::size_t t : list) {
      const std::size_t c = third_vertex(tris[t], a, b);
      const double o1 = types::orient(verts[a], m, verts[c]);
      const double o2 = types::orient(m, verts[b], verts[c]);
      if (!((o1 > 0.0 && o2 > 0.0) || (o1 < 0.0 && o2 < 0.0))) return false;
      if (std::fabs(o1) < near * types::euclidean_length(verts[a], verts[c]) ||
          std::fabs(o2) < near * types::euclidean_length(verts[b], verts[c]) ||
          split_makes_flat(verts[a], verts[b], m, verts[c], o1, o2))
        return false;
      const bool s_ac = side_shared(t, a, c);
      const bool s_cb = side_shared(t, c, b);
      if (hopeless(a, c, s_ac, m) || hopeless(c, b, s_cb, m)) return false;
      // Sides: both halves of (a, b) and (c, m) are shared; (a, c) and
      // (c, b) as in the parent.
      if (o1 > 0.0) {
        children.push_back(Triangle{a, mi, c});
        child_state.push_back(static_cast<std::uint8_t>(ALIVE | ALL_KNOWN | 3u | (s_ac ? 4u : 0u)));
      } else {
        children.push_back(Triangle{a, c, mi});
        child_state.push_back(static_cast<std::uint8_t>(ALIVE | ALL_KNOWN | 6u | (s_ac ? 1u : 0u)));
      }
      children.push_back(o2 > 0.0 ? Triangle{mi, b, c} : Triangle{mi, c, b});
      child_state.push_back(static_cast<std::uint8_t>(ALIVE | ALL_KNOWN | 5u | (s_cb ? 2u : 0u)));
      parents.push_back(t);
      apexes.push_back({c, s_ac, s_cb});
    }
    return true;
  }

  // Makes the split that make_children prepared: the new vertex, the
  // children in place of the parents (in the triangle lists too), the wire
  // edges, and the offers of the new edges and of the parents' other sides.
  void apply_split(std::size_t a, std::size_t b, const Point& m, std::size_t mi) {
    verts.push_back(m);
    inc.add_vertex();
    budget.split(parents.size());
    TW_CHECK(tris.size() + children.size() < 0xFFFFFFFFu, "too many triangles for edge splitting");
    // Parent i gives children first + 2i (on a) and first + 2i + 1 (on b),
    // which take its place in the lists of a, b and c.
    const std::size_t first = tris.size();
    for (std::size_t i = 0; i < children.size(); ++i) {
      tris.push_back(children[i]);
      state.push_back(child_state[i]);
    }
    for (std::size_t i = 0; i < parents.size(); ++i) {
      const std::size_t t = parents[i], c1 = first + 2 * i, c2 = c1 + 1;
      state[t] = 0;
      dead.push_back(t);
      replace(a, t, c1);
      replace(b, t, c2);
      replace(apexes[i].c, t, c1);
      inc.add(apexes[i].c, c2);
      inc.add(mi, c1);
      inc.add(mi, c2);
    }
    on_wire.push_back(0);
    if (on_wire[a] && on_wire[b]) {
      if (!wire.has_value()) wire.emplace(output.wire_edges.begin(), output.wire_edges.end());
      if (wire->erase({a, b}) != 0) {
        wire->insert(tw::edge_key(a, mi));
        wire->insert(tw::edge_key(mi, b));
        on_wire[mi] = 1;
        wire_split = true;
      }
    }
    // The new edges, and the old sides of the parents. The queue orders by
    // ratio and key alone, so the order in which they are offered does not
    // matter.
    offer(a, mi);
    offer(b, mi);
    for (std::size_t i = 0; i < apexes.size(); ++i) {
      const Apex& x = apexes[i];
      bool first_with_c = true;
      for (std::size_t j = 0; j < i; ++j) first_with_c = first_with_c && apexes[j].c != x.c;
      if (first_with_c) offer(x.c, mi);
      offer_again(a, x.c, x.s_ac);
      offer_again(x.c, b, x.s_cb);
    }
  }

  CDTOutput& output;
  const SizeField* size_field;
  std::optional<double> target_edge_length;
  const std::vector<std::uint8_t>& seam_f;
  std::vector<Point>& verts;
  // A new vertex closer than this to a side of the triangles it splits
  // would sit within rounding distance of that side (see split_mapped).
  const double near;
  std::vector<Triangle> tris;
  std::vector<std::uint8_t> state;  // see ALIVE
  Incidence inc;

  // The wire edges as a set, built from the ones handed in (which stay as
  // they are until finish_splits) when an edge between two wire vertices is
  // first split: most meshes split none.
  std::optional<tw::HashSet<EdgeKey>> wire;
  // Vertices on a wire edge: only an edge between two of them can be one.
  std::vector<std::uint8_t> on_wire;
  SplitQueue queue;
  SplitBudget budget;
  KeySet refused;
  // The squared ratios of the edges first queued: splitting an edge r times
  // its target length ends in about r^2 times as many triangles around it.
  double offered_sq = 0.0;
  // Without a size field nearly every edge of a refined mesh is well below
  // the ratio: a squared length up to `below`, a little under the square
  // of 1.4 times the target, puts it below without a root and a division
  // (the margin covers their rounding, and that of `below`, many times).
  double below = 0.0;
  std::vector<Triangle> children;
  std::vector<std::uint8_t> child_state;
  std::vector<std::size_t> parents, list;
  // The triangles split, and whether a wire edge was, for finish_splits.
  std::vector<std::size_t> dead;
  bool wire_split = false;
  // Per parent: its third vertex and whether its sides (a, c) and (c, b)
  // are shared.
  struct Apex {
    std::size_t c;
    bool s_ac, s_cb;
  };
  std::vector<Apex> apexes;
  // The candidates come in no order in space, so in a large mesh nearly
  // every look-up misses the cache, one after the other: where an end's
  // list lies, the list, its triangles, their third corners. So the next
  // candidates are taken out ahead, into `ahead` (best first), and their
  // look-ups are started while this one is worked on: for the next one
  // its ends and their lists, and its triangles at the end; in a mesh far
  // larger than the cache, a step further for each one nearer, for the
  // next four. A candidate is taken from `ahead` only while no item that
  // a split has queued since ranks before it: the order is the queue's.
  static constexpr std::size_t AHEAD = 4;
  static constexpr std::size_t DEEP_TRIANGLES = std::size_t{1} << 18;
  SplitItem ahead[AHEAD];
  std::size_t n_ahead = 0;
  // The third corners of the next one's triangles, in a large mesh.
  static constexpr std::size_t NEXT_C = 4;
  std::size_t next_c[NEXT_C];
  std::size_t n_next_c = 0;
};

}  // namespace

// The splits of IncidentSplit. Returns false, changing nothing, for a mesh
// with a triangle that repeats a corner (split_mapped takes those).
//
// With `hand_on`, the dead triangles are left in the output as
// DEAD_TRIANGLE and the triangles around each vertex (exact: every live
// triangle once in the list of each corner) are handed on in it, with the
// number of live triangles.
bool detail::split_incident(CDTOutput& output, const SizeField* size_field,
                            std::optional<double> target_edge_length, const std::vector<std::uint8_t>& seam_f,
                            std::optional<Lists>& lists, std::optional<SplitHandOver>* hand_on) {
  if (!lists.has_value() && !qualifies_for_lists(output.triangles, output.vertices.size())) return false;
  // Each split adds a vertex and at least two triangles, and none is made
  // once there are MAX_SPLIT_TRIANGLES.
  TW_CHECK(output.vertices.size() + MAX_SPLIT_TRIANGLES < EdgeTriangles::MAX_VERTICES,
           "too many vertices for edge splitting");
  IncidentSplit split(output, size_field, target_edge_length, seam_f, lists);
  split.offer_all(lists);
  split.reserve_room();
  split.run();
  split.finish(hand_on);
  return true;
}

void split_long_edges(CDTOutput& output, const SizeField* size_field,
                      std::optional<double> target_edge_length, const SeamSet* seam) {
  types::check_triangle_indices(output);
  if (size_field == nullptr && !target_edge_length.has_value()) return;
  const std::vector<std::uint8_t> seam_f = seam_flags(seam, output.vertices.size());
  refuse_hopeless_target(output, size_field, target_edge_length);
  std::optional<Lists> lists;
  if (!split_incident(output, size_field, target_edge_length, seam_f, lists))
    split_mapped(output, size_field, target_edge_length, seam_f);
}

}  // namespace tarnwick::cdt::improve
