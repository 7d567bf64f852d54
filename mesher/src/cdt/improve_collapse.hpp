// The collapse pass of the face improvement as a type with named steps
// (ShortEdgeCollapse), with the candidate lists it sorts. Internal to the
// passes: improve_collapse.cpp runs it; the tests also run its plain form.
#pragma once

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
#include "cdt/improve_shared.hpp"
#include "cdt/sides.hpp"

#include "cdt/improve_shared.hpp"
#include "cdt/sides.hpp"

namespace tarnwick::cdt::improve::detail {

using Triple = std::array<std::size_t, 3>;

// A map from packed keys to numbers. A key and its number share a slot, so
// that a look-up touches one place.
class KeyTimes {
 public:
  // The number stored for k, or `none`.
  std::uint64_t find(std::uint64_t k, std::uint64_t none) const {
    const std::size_t i = table_.find(tw::mix64(k), same(k));
    return i == Table::npos ? none : table_[i].val;
  }
  void set(std::uint64_t k, std::uint64_t v) {
    table_[table_.insert(tw::mix64(k), same(k), [k] { return Slot{k, 0}; }).first].val = v;
  }

 private:
  static constexpr std::uint64_t EMPTY = ~std::uint64_t{0};
  struct Slot {
    std::uint64_t key, val;
  };
  struct Same {
    std::uint64_t k;
    bool operator()(const Slot& s) const { return s.key == k; }
  };
  static Same same(std::uint64_t k) { return {k}; }
  struct Traits {
    static constexpr std::size_t min_capacity = 64;
    static Slot empty() { return Slot{EMPTY, 0}; }
    static bool is_empty(const Slot& s) { return s.key == EMPTY; }
    static std::uint64_t hash(const Slot& s) { return tw::mix64(s.key); }
  };
  using Table = tw::OpenTable<Slot, Traits>;
  Table table_;
};

// Vertex indices below 2^32 (checked where the candidates are taken). Left
// unset when made by default: a list is grown to its largest size before it
// is written.
struct CollapseCandidate {
  CollapseCandidate() {}
  CollapseCandidate(std::size_t p_, std::size_t q_, double len)
      : p(static_cast<std::uint32_t>(p_)), q(static_cast<std::uint32_t>(q_)), length(len) {}
  std::uint32_t p, q;
  double length;
};

// Compares a Euclidean length √(du² + dv²) with a limit, taking the square
// root only where the squared length lies within 2^-40 of the squared limit:
// farther off, rounding cannot bring the root across the limit, so the
// answer is that of the root. NaN and limits whose square is not a normal
// number take the root always.
class LengthLimit {
 public:
  explicit LengthLimit(double limit) : limit_(limit) {
    const double l2 = limit * limit;
    usable_ = limit > 0.0 && std::isfinite(l2) && l2 > 1e-200;
    lo2_ = l2 * (1.0 - 0x1p-40);
    hi2_ = l2 * (1.0 + 0x1p-40);
    sure_hi2_ = usable_ ? hi2_ : std::numeric_limits<double>::infinity();
  }
  static double squared(const Point& p, const Point& q) {
    const double du = q[0] - p[0], dv = q[1] - p[1];
    return du * du + dv * dv;
  }
  // √x2 > limit.
  bool above(double x2) const {
    if (usable_) {
      if (x2 > hi2_) return true;
      if (x2 < lo2_) return false;
    }
    return std::sqrt(x2) > limit_;
  }
  // √x2 < limit.
  bool below(double x2) const {
    if (usable_) {
      if (x2 < lo2_) return true;
      if (x2 > hi2_) return false;
    }
    return std::sqrt(x2) < limit_;
  }
  // False only where below(x2) is false, told without a branch.
  bool maybe_below(double x2) const { return x2 <= sure_hi2_; }

 private:
  double limit_, lo2_ = 0.0, hi2_ = 0.0, sure_hi2_ = 0.0;
  bool usable_ = false;
};


// Keeps the first entry of every edge in a list sorted by length. The two
// entries of one edge (one per triangle side) have the same length to the
// bit, so they sit in the same run of equal lengths.
void keep_first_of_each_edge(std::vector<CollapseCandidate>& v,
                             std::vector<std::pair<EdgeKey, std::size_t>>& scratch);

// Stable sort by length, shortest first, keeping the first entry of every
// edge: what a stable comparison sort and keep_first_of_each_edge give.
// For lengths that are all +0 or positive numbers (no NaN, no sign bit),
// one stable pass deals the entries into buckets, each holding one stretch
// of the range of lengths, the buckets in order. Both entries of an edge
// have the same length, so they share a bucket, where the first of them
// comes first; a short bucket is cut to the first entry of each edge and
// sorted by insertion as it is cut, so that the later one is never moved.
// `range`, when given, is the smallest and largest length, all lengths being
// known to be +0 or positive numbers.
void sort_by_length_first_of_each_edge(std::vector<CollapseCandidate>& v, std::vector<CollapseCandidate>& tmp,
                                       std::vector<std::uint32_t>& count,
                                       std::vector<std::pair<EdgeKey, std::size_t>>& scratch,
                                       std::optional<std::pair<double, double>> range = std::nullopt);

// Meshes from this many triangles on outgrow the cache, so that fetching
// ahead pays.
inline constexpr std::size_t FETCH_AHEAD_TRIANGLES = 1 << 16;
// The merges of a sweep jump about more than a walk of the mesh: theirs
// pays from this many triangles on.
inline constexpr std::size_t FETCH_AHEAD_MERGES = 1 << 14;

// The collapse pass: merges the ends of edges short against their target,
// shortest first, in sweeps until a sweep merges nothing. This is the
// collapse step of the remeshing loop of Botsch and Kobbelt ("A remeshing
// approach to multiresolution modeling", SGP 2004: split edges above 4/3 of
// the target, collapse those below 4/5, flip towards valence 6), itself the
// edge collapse of Hoppe et al. ("Mesh optimization", SIGGRAPH 1993) with
// the refusals a plane mesh needs: a merge of q into p is refused when a
// triangle it moves would fold, flatten (an angle below 1e-3 degrees),
// repeat another triangle or get an edge too long, or (with a size field)
// when the area of the moved triangles changes more than threefold or a
// moved triangle would become the sharpest needle around q in the field's
// metric (see sharpest_needle), or (without one) when a moved triangle
// would become a needle or a sharper one (see sharpens).
//
// In the merge of q into p, R is the triangles that hold both (they die)
// and C the other live triangles around q (they move to p); the other live
// triangles around p must not repeat a moved one.
//
// Needs: triangle indices already checked (or made by the splits), and a
// size field or a target length. Leaves: the triangles that remain, in
// their order, with no dead ones; vertices are never moved nor renumbered
// (a vertex merged away is simply no longer used).
//
// `PlainForm` (`with_set`): candidates deduplicated with a set of edge
// keys as they are met and sorted by a comparison sort, every sweep's
// candidates taken from every triangle, and every candidate examined in
// full, instead of sorted by lengths, taken again only around the vertices
// that changed, and refusals remembered. Only the tests make this form, to
// hold the pass to it (the library's pass is ShortEdgeCollapse<false>).
//
// `handed`: the triangles around each vertex as split_incident hands them
// on, for triangles that may hold DEAD_TRIANGLE in place of dead ones.
template <bool PlainForm>
class ShortEdgeCollapse {
 public:
  ShortEdgeCollapse(CDTOutput& output, const SizeField* field, std::optional<double> target_edge_length,
                    std::optional<SplitHandOver> handed)
      : size_field(field),
        verts(output.vertices),
        nv(verts.size()),
        nb(output.num_boundary),
        tris(output.triangles),
        live(handed.has_value() ? handed->live : tris.size()),
        around(incidence(tris, nv, handed)),
        repeats(!handed.has_value() && has_repeats(tris)),
        stamp(repeats ? tris.size() : 0, 0),
        corner_mark(nv, 0),
        longest(1.5 * target_edge_length.value_or(0.0)),
        shortest(0.7 * target_edge_length.value_or(0.0)),
        fixed(nv, 0),
        hot(nv),
        touched(nv, 0),
        removed(nv, 0),
        full_scan(PlainForm || repeats),
        plain(field == nullptr && !repeats && !PlainForm) {
    const std::vector<std::uint8_t> on_wire = types::wire_edge_vertex_flags(output);
    for (std::size_t x = 0; x < nv; ++x) fixed[x] = x < nb || on_wire[x];
    for (std::size_t x = 0; x < nv; ++x) hot[x] = static_cast<std::uint8_t>(fixed[x] << 1 | 1);
  }

  // The sweeps, then the dead triangles squeezed out.
  void run() {
    for (bool first_sweep = true;; first_sweep = false) {
      // A walk around every changed vertex costs more than a look at every
      // triangle unless few changed.
      if (first_sweep || full_scan || 32 * mark_changed() > live) {
        scan_all();
      } else {
        next_candidates();
      }
      if (!sweep(first_sweep)) break;
    }
    squeeze_dead();
  }

 private:
  // A deleted triangle has every corner set to DEAD: it then holds no
  // vertex, so the walks around a vertex pass it over like any other
  // triangle that does not hold the vertex.
  static constexpr std::size_t DEAD = NONE;
  static constexpr std::size_t NEXT[3] = {1, 2, 0};

  // Triangles around each vertex: they answer R and C, and "already in S"
  // (a moved triangle holds p, so any live triangle it could repeat lies
  // around p), without walking the whole list. The lists are appended to
  // only: an entry whose triangle has died or no longer holds the vertex is
  // passed over when read (removing it at once would cost the length of the
  // list, and the vertices around a long wire edge can hold thousands). A
  // triangle with a repeated corner is listed twice there, which the stamps
  // below pass over like any repeat; a merge that would make such a
  // triangle is refused, so without them in the input no walk needs stamps.
  static Incidence incidence(const std::vector<Triangle>& tris, std::size_t nv,
                             std::optional<SplitHandOver>& handed) {
    TW_CHECK(tris.size() < 0xFFFFFFFFu && nv < 0xFFFFFFFFu, "too many triangles for edge collapsing");
    return handed.has_value() ? std::move(handed->inc) : Incidence(tris, nv);
  }
  // Split hands on triangles with three distinct corners only; others may
  // repeat one.
  static bool has_repeats(const std::vector<Triangle>& tris) {
    bool any = false;
    for (const Triangle& t : tris) any = any || t[0] == t[1] || t[1] == t[2] || t[0] == t[2];
    return any;
  }

  bool alive(std::size_t t) const { return tris[t][0] != DEAD; }
  bool first_visit(std::size_t t) {
    if (!repeats) return true;
    if (stamp[t] == visit) return false;
    stamp[t] = visit;
    return true;
  }

  // euclidean_length(x, y) > 1.5 T and < 0.7 T. With a field, `len` gets
  // the edge's length in its metric.
  bool too_long(const Point& x, const Point& y, double& len) {
    if (size_field != nullptr) {
      const Point m = types::midpoint(x, y);
      const double h = size_field->interp(size_field->target_h, m[0], m[1]);
      len = types::metric_length(*size_field, x, y);
      return len > 1.2 * h;
    }
    return longest.above(LengthLimit::squared(x, y));
  }
  // The length of the edge from p to q when it is short enough to merge.
  // Whether an edge qualifies, and its length, do not depend on its
  // direction (to the bit).
  bool short_length(std::size_t p, std::size_t q, double& len) {
    if (size_field != nullptr) {
      len = types::metric_length(*size_field, verts[p], verts[q]);
      const Point m = types::midpoint(verts[p], verts[q]);
      const double h = size_field->interp(size_field->target_h, m[0], m[1]);
      return len < 0.3 * h;
    }
    const double x2 = LengthLimit::squared(verts[p], verts[q]);
    if (!shortest.below(x2)) return false;
    len = std::sqrt(x2);  // euclidean_length(p, q)
    return true;
  }

  // 1. Candidates in triangle order, one entry per side met; each edge
  // keeps its first after the sort (2).
  void scan_all() {
    cands.clear();
    seen.clear();
    std::optional<std::pair<double, double>> range;
    if (size_field == nullptr && !with_set) {
      // Every side is written and kept only if it qualifies, without a
      // branch on the outcome (up to half the sides qualify, at random;
      // in later sweeps, after many merges, most triangles have a hot
      // corner). The list grows as it fills: on large meshes few sides
      // qualify.
      cands.resize(std::min(3 * tris.size(), std::max<std::size_t>(tris.size(), 4096)));
      std::size_t n = 0;
      // Triangles that splits made lie in no order in space: in a mesh
      // too large for the cache the corners of those further on are
      // fetched ahead.
      constexpr std::size_t AHEAD = 16;
      const bool fetch_ahead = tris.size() >= FETCH_AHEAD_TRIANGLES;
      for (std::size_t t = 0; t < tris.size(); ++t) {
        if (fetch_ahead && t + AHEAD < tris.size()) {
          const Triangle& ah = tris[t + AHEAD];
          if (ah[0] != DEAD) {
            __builtin_prefetch(verts.data() + ah[0]);
            __builtin_prefetch(verts.data() + ah[1]);
            __builtin_prefetch(verts.data() + ah[2]);
          }
        }
        if (!alive(t)) continue;
        if (n + 3 > cands.size()) cands.resize(2 * cands.size() + 3);
        // The corners read once (a store to the list could otherwise be
        // taken to change them).
        const Triangle tr = tris[t];
        const Point at[3] = {verts[tr[0]], verts[tr[1]], verts[tr[2]]};
        // An end may move only when not fixed, and the side is looked at
        // only when hot: neither end fixed and one hot.
        const std::uint8_t ht[3] = {hot[tr[0]], hot[tr[1]], hot[tr[2]]};
        // The squared length for now: the roots are taken below, for the
        // sides kept only.
        auto side = [&](int s, int e) {
          const double x2 = LengthLimit::squared(at[s], at[e]);
          const bool take = ((ht[s] | ht[e]) == 1) & shortest.maybe_below(x2);
          cands[n] = CollapseCandidate(tr[s], tr[e], x2);
          n += take;
        };
        side(0, 1);
        side(1, 2);
        side(2, 0);
      }
      // The sides kept that are not short after all (a few within rounding
      // of the limit) go here. The roots of squared lengths are +0 or
      // positive, and none of those kept is NaN: their range is taken here
      // for the sort.
      std::size_t w = 0;
      double lo = std::numeric_limits<double>::infinity(), hi = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        const CollapseCandidate c = cands[i];
        const double len = std::sqrt(c.length);  // euclidean_length(p, q)
        const bool keep = shortest.below(c.length);
        cands[w] = CollapseCandidate(c.p, c.q, len);
        w += keep;
        lo = std::min(lo, keep ? len : lo);
        hi = std::max(hi, keep ? len : hi);
      }
      cands.resize(w);
      range = {lo, hi};
    } else {
      for (std::size_t t = 0; t < tris.size(); ++t) {
        if (!alive(t)) continue;
        const Triangle& tr = tris[t];
        // Later sweeps: few vertices are hot.
        if (((hot[tr[0]] | hot[tr[1]] | hot[tr[2]]) & 1) == 0) continue;
        for (int s = 0; s < 3; ++s) {
          const std::size_t p = tr[s], q = tr[(s + 1) % 3];
          if ((fixed[p] | fixed[q]) || !((hot[p] | hot[q]) & 1)) continue;
          double len;
          if (!short_length(p, q, len)) continue;
          if (!with_set || seen.insert(tw::edge_key(p, q))) cands.emplace_back(p, q, len);
        }
      }
    }
    // 2. Shortest first, equal lengths in the order met; every recorded
    // length passed a `<` test, so none is NaN and the order is total. An
    // edge met again later is dropped (its first entry comes before).
    if (with_set) {
      std::stable_sort(
          cands.begin(), cands.end(),
          [](const CollapseCandidate& x, const CollapseCandidate& y) { return x.length < y.length; });
    } else {
      sort_by_length_first_of_each_edge(cands, sort_scratch, sort_count, run_scratch, range);
    }
  }

  // Later sweeps' candidates from this one's, when few vertices changed.
  // An edge keeps its triangles, and so its first side in triangle order,
  // unless a merge gave an end of it away (the edge is gone) or kept an end
  // of it (the kept vertex gained and lost triangles). So the next list is
  // this one without the edges at kept and removed vertices, merged by
  // (length, first side) with the short edges around the kept vertices,
  // each taken at its first side. Needs three distinct corners in every
  // triangle: two sides of a triangle then touch a vertex.
  std::size_t first_side(std::size_t a, std::size_t b) {
    if (around.valence(b) < around.valence(a)) std::swap(a, b);
    std::size_t best = NONE;
    for (std::uint32_t t : around.of(a)) {
      const Triangle& tr = tris[t];
      for (std::size_t k = 0; k < 3; ++k) {
        const std::size_t x = tr[k], y = tr[(k + 1) % 3];
        if ((x == a && y == b) || (x == b && y == a)) best = std::min(best, 3 * std::size_t{t} + k);
      }
    }
    return best;
  }
  // Marks the kept and removed vertices; the number of distinct kept ones
  // still in use.
  std::size_t mark_changed() {
    if (changed.empty()) changed.assign(nv, 0);
    // Marks from earlier sweeps only need to be below this one's.
    if (change_mark == 0x7FFFFFFFu) {
      std::fill(changed.begin(), changed.end(), 0);
      change_mark = 0;
    }
    ++change_mark;
    const std::uint32_t mark = 2 * change_mark;
    for (std::size_t v : removed_list) changed[v] = mark;
    std::size_t n = 0;
    for (std::size_t v : kept_list)
      if (changed[v] != mark) {
        changed[v] = mark;
        n += !removed[v];
      }
    return n;
  }
  // The next sweep's candidates from this one's (see above).
  void next_candidates() {
    // 2·change_mark: kept or removed in the last sweep; one more: a kept
    // vertex whose edges are taken.
    const std::uint32_t mark = 2 * change_mark;
    if (side_mark.empty()) {
      side_mark.assign(nv, 0);
      side_slot.assign(nv, 0);
    }
    fresh.clear();
    // As in the sweep: the kept vertices come in no order in space.
    const bool fetch_ahead = tris.size() >= FETCH_AHEAD_TRIANGLES;
    for (std::size_t ki = 0; ki < kept_list.size(); ++ki) {
      if (fetch_ahead && ki + 3 < kept_list.size()) around.prefetch(kept_list[ki + 3]);
      if (fetch_ahead && ki + 2 < kept_list.size()) __builtin_prefetch(around.of(kept_list[ki + 2]).data());
      if (fetch_ahead && ki + 1 < kept_list.size())
        for (std::uint32_t t : around.of(kept_list[ki + 1])) __builtin_prefetch(tris.data() + t);
      const std::size_t p = kept_list[ki];
      if (changed[p] != mark || removed[p]) continue;
      changed[p] = mark + 1;
      if (++side_visit == 0) {
        std::fill(side_mark.begin(), side_mark.end(), 0);
        side_visit = 1;
      }
      local.clear();
      const auto list = around.of(p);
      std::size_t w = 0;
      for (std::size_t r = 0; r < list.size(); ++r) {
        const std::uint32_t t = list[r];
        const Triangle& tr = tris[t];
        const std::size_t i = tr[0] == p ? 0 : tr[1] == p ? 1 : tr[2] == p ? 2 : 3;
        if (i == 3) continue;
        list[w++] = t;
        // The two sides at p: (p, next) at slot i, (previous, p) at i + 2.
        const std::size_t nx = tr[(i + 1) % 3], pv = tr[(i + 2) % 3];
        const Side at_p[2] = {{CollapseCandidate(p, nx, 0.0), 3 * std::size_t{t} + i},
                              {CollapseCandidate(pv, p, 0.0), 3 * std::size_t{t} + (i + 2) % 3}};
        for (const Side& s : at_p) {
          const std::size_t x = s.c.p == p ? s.c.q : s.c.p;
          // An edge between two kept vertices is taken from its smaller end.
          if (fixed[x] || (changed[x] >= mark && x < p)) continue;
          if (side_mark[x] != side_visit) {
            side_mark[x] = side_visit;
            side_slot[x] = static_cast<std::uint32_t>(local.size());
            local.push_back(s);
          } else if (s.pos < local[side_slot[x]].pos) {
            local[side_slot[x]] = s;
          }
        }
      }
      around.truncate(p, w);
      for (Side& s : local)
        if (short_length(s.c.p, s.c.q, s.c.length)) fresh.push_back(s);
    }
    std::sort(fresh.begin(), fresh.end(), [](const Side& x, const Side& y) {
      return x.c.length != y.c.length ? x.c.length < y.c.length : x.pos < y.pos;
    });
    std::size_t n = 0;
    for (const CollapseCandidate& c : cands)
      if (changed[c.p] < mark && changed[c.q] < mark) cands[n++] = c;
    cands.resize(n);
    sort_scratch.clear();
    std::size_t i = 0, j = 0;
    while (i < cands.size() && j < fresh.size()) {
      const CollapseCandidate& c = cands[i];
      const Side& f = fresh[j];
      if (c.length < f.c.length || (c.length == f.c.length && first_side(c.p, c.q) < f.pos)) {
        sort_scratch.push_back(c);
        ++i;
      } else {
        sort_scratch.push_back(f.c);
        ++j;
      }
    }
    sort_scratch.insert(sort_scratch.end(), cands.begin() + static_cast<std::ptrdiff_t>(i), cands.end());
    for (; j < fresh.size(); ++j) sort_scratch.push_back(fresh[j].c);
    cands.swap(sort_scratch);
  }

  // Without a size field and with three distinct corners in every
  // triangle, no refusal depends on the order in which the triangles are
  // met (no area is summed and no triangle is met twice), and every moved
  // triangle holds p once with two corners other than p and q, its link
  // (kept as smaller << 32 | larger). So the walk around q tests each
  // triangle of C as it meets it and stops at the first refusal; two moved
  // triangles repeat each other when their links are equal; and a live
  // triangle around p repeats a moved one when its two corners other than
  // p are a link, which a triangle of R never passes: q is no link's
  // corner. The slot of a corner and whether a triangle is in R or C are
  // taken without a branch (they follow no pattern). Both walks drop the
  // stale entries they pass, and the walk around p notes where R's
  // entries lie in p's list, for the merge to drop them.
  // Whether the triangle tr, with q in slot i moved to p (at at_p), would get
  // an edge longer than the limit, lose its winding or become a needle: the
  // plain walk's test of a triangle of C.
  bool misfits(const Triangle& tr, std::size_t i, const Point& at_p) {
    const std::size_t ia = NEXT[i], ib = NEXT[ia];
    // The moved triangle's corners in their slots (orient's rounding
    // depends on their order); a squared length is the same to the bit
    // either way round.
    Point at[3];
    at[i] = at_p;
    at[ia] = verts[tr[ia]];
    at[ib] = verts[tr[ib]];
    const bool fits = !longest.above(LengthLimit::squared(at[0], at[1])) &
                      !longest.above(LengthLimit::squared(at[1], at[2])) &
                      !longest.above(LengthLimit::squared(at[2], at[0])) &
                      !(types::orient(at[0], at[1], at[2]) <= 0.0) &  // refused at <= 0 only: NaN passes
                      !flat_triangle(at[0], at[1], at[2]);
    return !fits || sharpens(verts[tr[0]], verts[tr[1]], verts[tr[2]], at[0], at[1], at[2]);
  }
  // Keeps the first w entries of v's list and those from r + 1 on.
  void keep_rest(std::span<std::uint32_t> list, std::size_t v, std::size_t w, std::size_t r) {
    if (w != r + 1)
      std::copy(list.begin() + static_cast<std::ptrdiff_t>(r + 1), list.end(),
                list.begin() + static_cast<std::ptrdiff_t>(w));
    around.truncate(v, w + (list.size() - r - 1));
  }
  // The plain walks around q and p for the merge of q into p: false when
  // the merge is refused.
  bool examine_plain(std::size_t p, std::size_t q) {
    refuser = NONE;
    const Point at_p = verts[p];
    std::size_t nc = 0;
    {
      const auto list = around.of(q);
      const std::size_t n = list.size();
      if (ring_r.size() < n) {
        ring_r.resize(n);
        ring_c.resize(n);
        link.resize(n);
      }
      std::size_t w = 0, nr = 0;
      for (std::size_t r = 0; r < n; ++r) {
        const std::uint32_t t = list[r];
        const Triangle tr = tris[t];
        const bool m1 = tr[1] == q, m2 = tr[2] == q;
        if (!((tr[0] == q) | m1 | m2)) continue;
        list[w++] = t;
        const std::size_t i = std::size_t{m1} + 2 * std::size_t{m2}, ia = NEXT[i], ib = NEXT[ia];
        const std::size_t a = tr[ia], b = tr[ib];
        const bool in_r = (a == p) | (b == p);
        // One branch, taken at a refusal only: whether the triangle is in
        // R follows no pattern.
        if (!in_r & misfits(tr, i, at_p)) {
          keep_rest(list, q, w, r);
          refuser = t;
          return false;
        }
        ring_r[nr] = t;
        nr += in_r;
        ring_c[nc] = t;
        link[nc] = (std::uint64_t{std::min(a, b)} << 32) | std::max(a, b);
        nc += !in_r;
      }
      around.truncate(q, w);
      plain_r = nr;
      plain_c = nc;
    }
    sides::sort_run(link, 0, nc);
    for (std::size_t k = 1; k < nc; ++k)
      if (link[k] == link[k - 1]) return false;
    if (++corner_visit == 0) {
      std::fill(corner_mark.begin(), corner_mark.end(), 0);
      corner_visit = 1;
    }
    for (std::size_t k = 0; k < nc; ++k)
      corner_mark[link[k] >> 32] = corner_mark[link[k] & 0xFFFFFFFFu] = corner_visit;
    const auto list = around.of(p);
    const std::size_t n = list.size();
    if (r_at.size() < n) r_at.resize(n);
    std::size_t w = 0, nr = 0;
    for (std::size_t r = 0; r < n; ++r) {
      const std::uint32_t t = list[r];
      const Triangle tr = tris[t];
      const bool m1 = tr[1] == p, m2 = tr[2] == p;
      if (!((tr[0] == p) | m1 | m2)) continue;
      r_at[nr] = w;
      nr += (tr[0] == q) | (tr[1] == q) | (tr[2] == q);
      list[w++] = t;
      const std::size_t i = std::size_t{m1} + 2 * std::size_t{m2};
      const std::size_t x = tr[NEXT[i]], y = tr[NEXT[NEXT[i]]];
      // Both corners marked, told by one test: usually one is and the
      // other is not, in no pattern.
      if (((corner_mark[x] ^ corner_visit) | (corner_mark[y] ^ corner_visit)) == 0 &&
          std::binary_search(link.begin(), link.begin() + static_cast<std::ptrdiff_t>(nc),
                             x < y ? (std::uint64_t{x} << 32) | y : (std::uint64_t{y} << 32) | x)) {
        keep_rest(list, p, w, r);
        return false;
      }
    }
    around.truncate(p, w);
    plain_r_at = nr;
    return true;
  }

  // Whether the merge of q into p (key `merge`) can be passed over as
  // refused again: refused before, and nothing around p or q changed since,
  // or the triangle that refused it still does (its refusal time is then
  // brought up to date).
  bool refused_again(std::size_t p, std::size_t q, std::uint64_t merge, bool first_sweep) {
    // A merge appears once in a sweep's list: the first sweep finds none
    // refused before.
    const std::uint64_t last = first_sweep ? ~std::uint64_t{0} : refused.find(merge, ~std::uint64_t{0});
    if (!with_set && last != ~std::uint64_t{0}) {
      const std::uint32_t when = static_cast<std::uint32_t>(last);
      if (touched[p] <= when && touched[q] <= when) return true;
      // The triangle that refused the merge is looked at alone first:
      // while it holds q and not p it is still in C, and if it still
      // fails its test the merge is refused again without the walks. That
      // settles most merges refused before around which something changed
      // since.
      const std::size_t t = last >> 32;
      if (plain && t != 0xFFFFFFFFu) {
        const Triangle tr = tris[t];
        const bool m1 = tr[1] == q, m2 = tr[2] == q;
        if (((tr[0] == q) | m1 | m2) && !holds(tr, p) &&
            misfits(tr, std::size_t{m1} + 2 * std::size_t{m2}, verts[p])) {
          refused.set(merge, (last & ~std::uint64_t{0xFFFFFFFFu}) | accepted);
          return true;
        }
      }
    }
    return false;
  }

  // Needles in the size field's metric. Round a small hole the merges
  // would fan the few vertices they leave out to the hole's short chords,
  // in triangles of a degree or less on the surface. So a merge of q into
  // p is refused when a moved triangle becomes a needle (in the metric)
  // sharper than every triangle around q was before (R and C), unless the
  // merge leaves fewer needles than it takes: a merge that takes away the
  // needles at its short edge still goes ahead (refused, it would leave
  // them there, next to a wire with edges far shorter than the target,
  // where they are the wire's to shape).
  //
  // The metric's angles are only taken for the surface's where it is near
  // round in (u, v): by at most 1.6 between its principal lengths at the
  // triangle's centroid. Scaling u by a power of two (see triangulate)
  // makes it so on a face of even parameters; where it stretches more it
  // is seldom the surface's own (next to a pole or apex it is kept from
  // collapsing, where a fillet is curved more tightly than the smallest
  // size it is stretched further), and the grid's look-ups between nodes,
  // where it changes by orders of magnitude within a cell, misjudge
  // shapes: judged there, the refusals left more needles on the surface
  // than they spared.
  //
  // Whether the moved triangle (x, y, z), the square of the sine of its
  // smallest angle in the metric `now`, is a needle sharper than every
  // triangle around q before the merge, where the metric is near round.
  // NaN refuses nothing.
  bool sharpest_needle(const Point& x, const Point& y, const Point& z, double now) {
    if (!(now < NEEDLE_SINE_SQUARED)) return false;
    const double gu = (x[0] + y[0] + z[0]) / 3.0, gv = (x[1] + y[1] + z[1]) / 3.0;
    const double e = size_field->interp(size_field->metric_e, gu, gv);
    const double f = size_field->interp(size_field->metric_f, gu, gv);
    const double g = size_field->interp(size_field->metric_g, gu, gv);
    // (E + G)² / (EG − F²) = (1 + r)² / r for the ratio r of the metric's
    // eigenvalues: at most 5 for r up to 2.6 (lengths 1.6).
    if (!((e + g) * (e + g) <= 5.0 * (e * g - f * f))) return false;
    if (worst_before < 0.0) {
      worst_before = std::numeric_limits<double>::infinity();
      needles_before = 0;
      for (const std::vector<std::size_t>* ring : {&ring_r, &ring_c})
        for (std::size_t t : *ring) {
          const double s = metric_sine_squared(tris[t]);
          worst_before = std::fmin(worst_before, s);
          needles_before += s < NEEDLE_SINE_SQUARED;
        }
    }
    return now < worst_before;
  }
  double metric_sine_squared(const Triangle& t) const {
    return metric_smallest_sine_squared(*size_field, verts[t[0]], verts[t[1]], verts[t[2]]);
  }
  // Whether the merge of q into p leaves fewer needles in the metric among
  // the moved triangles than there are around q before it (taken with
  // worst_before).
  bool spares_needles(std::size_t p, std::size_t q) const {
    std::size_t after = 0;
    for (std::size_t t : ring_c) {
      Triangle moved = tris[t];
      for (std::size_t& x : moved) x = x == q ? p : x;
      after += metric_sine_squared(moved) < NEEDLE_SINE_SQUARED;
      if (after >= needles_before) return false;
    }
    return after < needles_before;
  }

  // The walks around q and p for the merge of q into p in full, for a mesh
  // with a size field or with triangles that repeat a corner (or in the
  // plain form): R and C into ring_r and ring_c, the moved triangles into
  // `added`, and with a size field the areas of C before and after the
  // move, summed in triangle order. False when the merge is refused.
  bool examine_full(std::size_t p, std::size_t q, double& old_area, double& new_area) {
    ring_r.clear();
    ring_c.clear();
    added.clear();
    ++visit;
    {
      // A dead triangle never revives and a triangle gives up a vertex
      // only when that vertex is merged away, so an entry found stale here
      // stays stale: drop it while passing.
      const auto list = around.of(q);
      std::size_t w = 0;
      for (std::size_t r = 0; r < list.size(); ++r) {
        const std::size_t t = list[r];
        if (!holds(tris[t], q)) continue;
        list[w++] = static_cast<std::uint32_t>(t);
        if (!first_visit(t)) continue;
        (holds(tris[t], p) ? ring_r : ring_c).push_back(t);
      }
      around.truncate(q, w);
    }
    // The areas are summed in triangle order.
    if (size_field != nullptr) sides::sort_run(ring_c, 0, ring_c.size());
    worst_before = -1.0;
    bool needles_weighed = false;

    for (std::size_t t : ring_c) {
      const Triangle& tr = tris[t];
      if (size_field != nullptr)
        old_area += std::fabs(types::orient(verts[tr[0]], verts[tr[1]], verts[tr[2]])) * 0.5;
      Triangle nt = tr;
      for (std::size_t& x : nt)
        if (x == q) x = p;
      if (nt[0] == nt[1] || nt[1] == nt[2] || nt[0] == nt[2]) return false;
      const double o = types::orient(verts[nt[0]], verts[nt[1]], verts[nt[2]]);
      if (o <= 0.0 || flat_triangle(verts[nt[0]], verts[nt[1]], verts[nt[2]])) return false;
      // Needles are (u, v) ones only without a field: with one, lengths
      // and angles are the metric's.
      if (size_field == nullptr && sharpens(verts[tr[0]], verts[tr[1]], verts[tr[2]], verts[nt[0]], verts[nt[1]],
                                            verts[nt[2]]))
        return false;
      if (size_field != nullptr) new_area += std::fabs(o) * 0.5;
      double la = 0.0, lb = 0.0, lc = 0.0;
      if (too_long(verts[nt[0]], verts[nt[1]], la) || too_long(verts[nt[1]], verts[nt[2]], lb) ||
          too_long(verts[nt[2]], verts[nt[0]], lc))
        return false;
      if (size_field != nullptr && !needles_weighed &&
          sharpest_needle(verts[nt[0]], verts[nt[1]], verts[nt[2]], smallest_sine_squared_of_sides(la, lb, lc))) {
        if (!spares_needles(p, q)) return false;
        // The merge leaves fewer needles than it takes: no moved triangle
        // refuses it on that count.
        needles_weighed = true;
      }
      added.push_back(sides::sorted_corners(nt));
    }
    // No moved triangle may repeat another triangle: one of the others
    // (the live triangles around p that do not hold q; R and C all hold
    // q), or another moved one. Tested after the cheaper refusals; any
    // refusal refuses the whole merge.
    sides::sort_run(added, 0, added.size());
    if (std::adjacent_find(added.begin(), added.end()) != added.end()) return false;
    // A triangle that repeats a moved one has all its corners in it: the
    // corners of the moved triangles are marked, and only a triangle with
    // three marked corners is looked up.
    if (++corner_visit == 0) {
      std::fill(corner_mark.begin(), corner_mark.end(), 0);
      corner_visit = 1;
    }
    for (const Triple& a : added)
      for (std::size_t x : a) corner_mark[x] = corner_visit;
    ++visit;
    for (std::size_t t : around.of(p)) {
      if (!holds(tris[t], p) || holds(tris[t], q) || !first_visit(t)) continue;
      const Triangle& tr = tris[t];
      if ((corner_mark[tr[0]] != corner_visit) | (corner_mark[tr[1]] != corner_visit) |
          (corner_mark[tr[2]] != corner_visit))
        continue;
      if (std::binary_search(added.begin(), added.end(), sides::sorted_corners(tr))) return false;
    }
    return true;
  }

  // Makes the merge of q into p that the walks accepted: R dies, C moves
  // to p, and the vertices of both are marked touched at this merge.
  void accept(std::size_t p, std::size_t q) {
    ++accepted;
    const std::span<const std::size_t> in_r(ring_r.data(), plain ? plain_r : ring_r.size()),
        in_c(ring_c.data(), plain ? plain_c : ring_c.size());
    for (std::size_t t : in_r) {
      for (std::size_t x : tris[t]) touched[x] = accepted;
      tris[t] = {DEAD, DEAD, DEAD};
      --live;
    }
    // p's list loses R here: dropping those entries (and any other stale
    // ones) leaves room for C in place, where growing the list would move
    // it to the end of the shared array, and so grow that array.
    if (plain) {
      // The walk around p dropped the stale entries and noted R's; each
      // is overwritten by the last entry, from the last one back.
      const auto list = around.of(p);
      std::size_t n = list.size();
      for (std::size_t i = plain_r_at; i-- > 0;) list[r_at[i]] = list[--n];
      around.truncate(p, n);
    } else {
      const auto list = around.of(p);
      std::size_t w = 0;
      for (std::size_t r = 0; r < list.size(); ++r)
        if (holds(tris[list[r]], p)) list[w++] = list[r];
      around.truncate(p, w);
    }
    for (std::size_t t : in_c) {
      Triangle& tr = tris[t];
      // q's slot follows no pattern: the corners are chosen, not
      // branched on.
      for (std::size_t& x : tr) {
        touched[x] = accepted;
        x = x == q ? p : x;
      }
      touched[p] = accepted;
      around.add(p, t);  // its other corners already list it
    }
    removed[q] = 1;
    removed_list.push_back(q);
    kept_list.push_back(p);
    hot[p] |= 1;
  }

  // 3. One sweep over the candidates, shortest first; true when it merged
  // an edge.
  bool sweep(bool first_sweep) {
    for (std::uint8_t& h : hot) h &= 2;
    for (const CollapseCandidate& c : cands) hot[c.p] |= 1, hot[c.q] |= 1;
    for (std::size_t v : removed_list) removed[v] = 0;
    removed_list.clear();
    kept_list.clear();
    bool collapsed = false;
    // The candidates come in no order in space: in a mesh too large for the
    // cache, where the lists of the third one on lie, the lists of the one
    // after next, and the triangles and ends of the next, are fetched while
    // this one is worked on. Not in later sweeps, where most candidates are
    // passed over as refused before.
    const bool fetch_ahead = first_sweep && tris.size() >= FETCH_AHEAD_MERGES;
    // In a first sweep about half the candidates have lost an end to an
    // earlier merge, in no pattern. The others are gathered a batch ahead
    // of the one worked on, without a branch on each; an end merged away
    // stays so for the sweep, so only ends lost since the gathering are
    // looked at again below. The fetches ahead then go to candidates that
    // are worked on.
    std::size_t scout = 0, gathered = 0;
    if (in_use.size() < cands.size()) in_use.resize(cands.size());
    auto gather = [&] {
      const std::size_t upto = std::min(cands.size(), scout + 64);
      for (; scout < upto; ++scout) {
        in_use[gathered] = scout;
        gathered += (removed[cands[scout].p] | removed[cands[scout].q]) == 0;
      }
    };
    for (std::size_t k = 0;; ++k) {
      while (k + 4 > gathered && scout < cands.size()) gather();
      if (k >= gathered) break;
      if (fetch_ahead && k + 3 < gathered) {
        around.prefetch(cands[in_use[k + 3]].p);
        around.prefetch(cands[in_use[k + 3]].q);
      }
      if (fetch_ahead && k + 2 < gathered) {
        __builtin_prefetch(around.of(cands[in_use[k + 2]].p).data());
        __builtin_prefetch(around.of(cands[in_use[k + 2]].q).data());
      }
      if (fetch_ahead && k + 1 < gathered) {
        const CollapseCandidate& next = cands[in_use[k + 1]];
        __builtin_prefetch(verts.data() + next.p);
        __builtin_prefetch(verts.data() + next.q);
        for (std::uint32_t t : around.of(next.q)) __builtin_prefetch(tris.data() + t);
        for (std::uint32_t t : around.of(next.p)) __builtin_prefetch(tris.data() + t);
      }
      const CollapseCandidate& cand = cands[in_use[k]];
      const std::size_t p = cand.p, q = cand.q;
      if (removed[p] | removed[q]) continue;
      const std::uint64_t merge = (static_cast<std::uint64_t>(p) << 32) | q;
      if (refused_again(p, q, merge, first_sweep)) continue;
      bool ok = true;
      double old_area = 0.0, new_area = 0.0;
      if (plain) {
        ok = examine_plain(p, q);
      } else {
        ok = examine_full(p, q, old_area, new_area);
      }
      if (ok && size_field != nullptr && old_area > 0.0) {
        const double ratio = new_area / old_area;
        ok = ratio >= 0.3 && ratio <= 3.0;
      }
      if (!ok) {
        const std::uint64_t by = refuser == NONE ? 0xFFFFFFFFu : refuser;
        refused.set(merge, (by << 32) | accepted);
        continue;
      }
      // Accept: q merges into p.
      accept(p, q);
      collapsed = true;
    }
    return collapsed;
  }

  // Every triangle is written, the dead ones over by the next: they lie
  // in no pattern a branch could follow.
  void squeeze_dead() {
    std::size_t w = 0;
    for (std::size_t t = 0; t < tris.size(); ++t) {
      const Triangle tr = tris[t];
      tris[w] = tr;
      w += tr[0] != DEAD;
    }
    tris.resize(w);
  }

  const SizeField* size_field;
  static constexpr bool with_set = PlainForm;
  const std::vector<Point>& verts;
  const std::size_t nv, nb;
  std::vector<Triangle>& tris;
  std::size_t live;  // live triangles
  Incidence around;
  const bool repeats;
  std::vector<std::size_t> stamp;
  std::size_t visit = 0;
  std::vector<std::uint32_t> corner_mark;
  std::uint32_t corner_visit = 0;
  // euclidean_length(x, y) > 1.5 T and < 0.7 T.
  const LengthLimit longest, shortest;

  // Vertices that no merge may touch: wire vertices and the ends of wire
  // edges.
  std::vector<std::uint8_t> fixed;
  // An edge is a candidate by its two ends alone, so a candidate of the
  // next sweep is either a candidate of this one or an edge that a merge
  // gave to its kept vertex: one of its ends is marked hot here (bit 0;
  // bit 1 repeats `fixed`, so that one look tells both). The first sweep
  // looks at every edge.
  std::vector<std::uint8_t> hot;

  // A merge of q into p reads only the live triangles around p and q. So a
  // merge refused once is refused again as long as no accepted merge has
  // changed or removed a triangle around p or q since: `touched` holds, per
  // vertex, the count of accepted merges when one last changed a triangle
  // of it, `refused` the count when a merge (p << 32 | q) was refused (low
  // 32 bits) and the moved triangle that refused it, if the walk names one
  // (high 32 bits, all ones otherwise). Every accepted merge takes a vertex
  // out of use, so the count stays below the number of vertices.
  std::uint32_t accepted = 0;
  std::vector<std::uint32_t> touched;
  KeyTimes refused;
  std::vector<CollapseCandidate> cands, sort_scratch;
  std::vector<std::uint32_t> sort_count;
  std::vector<std::pair<EdgeKey, std::size_t>> run_scratch;
  sides::EdgeSet seen;
  std::vector<std::uint8_t> removed;
  std::vector<std::size_t> in_use;  // where a sweep's candidates with both ends in use lie
  std::vector<std::size_t> removed_list, kept_list;
  std::vector<std::size_t> ring_r, ring_c;
  // The smallest sine squared of R and C in the metric and the number of
  // needles among them, taken at the first needle a merge makes;
  // worst_before is negative until then.
  double worst_before = -1.0;
  std::size_t needles_before = 0;
  std::vector<Triple> added;
  // Whether every sweep takes its candidates from every triangle (see
  // next_candidates).
  const bool full_scan;
  // A side met around a kept vertex: the edge in the side's direction (its
  // length set once the edge qualifies), and where the side lies.
  struct Side {
    CollapseCandidate c;
    std::size_t pos;  // 3 · triangle + slot of the side's start
  };
  // Made at their first use.
  std::vector<std::uint32_t> changed, side_mark;
  std::vector<std::uint32_t> side_slot;
  std::uint32_t change_mark = 0, side_visit = 0;
  std::vector<Side> local, fresh;
  // The first side, in triangle order, of the edge {a, b}, which a live
  // triangle holds.
  // Whether the merges are examined by the plain walks (examine_plain).
  const bool plain;
  std::vector<std::uint64_t> link;
  std::vector<std::size_t> r_at;  // where R's entries lie in p's list
  // The plain walks' lists are grown only; these many entries are in use.
  std::size_t plain_r = 0, plain_c = 0, plain_r_at = 0;
  // The triangle of C whose test refused the last merge the plain walk
  // refused, or NONE when another test did.
  std::size_t refuser = NONE;
};

}  // namespace tarnwick::cdt::improve::detail
