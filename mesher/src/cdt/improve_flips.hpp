// The machinery both swap passes run on: the edges used by two triangles,
// kept in key order across passes, the rows of edges at a vertex, and
// flip_passes, which makes the flips a pass's test accepts without
// rebuilding an edge map for every pass.
#pragma once

#include "cdt/improve_shared.hpp"
#include "cdt/sides.hpp"

namespace tarnwick::cdt::improve::detail {

// The edges used by exactly two triangles, ascending by (smaller, larger),
// each with its two triangles in ascending order. Built by sorting one entry
// per triangle side: the same lists as an edge map filled in triangle order.
struct SharedEdge {
  std::size_t a, b, t1, t2;
};

inline std::vector<SharedEdge> shared_edges(const std::vector<Triangle>& tris, std::size_t num_vertices,
                                     sides::SideGroups& groups) {
  sides::group_sides(tris, num_vertices, groups);
  std::vector<SharedEdge> out;
  for (std::size_t g = 0; g < groups.size(); ++g)
    if (groups.count(g) == 2) {
      const std::size_t s = groups.start[g];
      out.push_back({groups.lo(g), groups.hi(g), groups.tri(s), groups.tri(s + 1)});
    }
  return out;
}

// The flip candidate of a shared edge after the checks common to both swap
// passes; false when the edge is to be skipped.
inline bool flip_candidate(const CDTOutput& out, const SharedEdge& e, const std::vector<std::uint8_t>& seam,
                    const std::vector<std::uint8_t>& changed, std::size_t& c, std::size_t& d) {
  if (on_seam(seam, e.a, e.b)) return false;
  if (changed[e.t1] || changed[e.t2]) return false;
  const Triangle& t1 = out.triangles[e.t1];
  const Triangle& t2 = out.triangles[e.t2];
  if (!holds(t1, e.a) || !holds(t1, e.b) || !holds(t2, e.a) || !holds(t2, e.b)) return false;
  c = third_vertex(t1, e.a, e.b);
  d = third_vertex(t2, e.a, e.b);
  if (c == NONE || d == NONE) return false;
  if (c < out.num_boundary && d < out.num_boundary) return false;
  return true;
}

// Both new triangles (c, d, a) and (d, c, b) strictly counter-clockwise; a
// NaN orientation does not refuse.
inline bool flip_keeps_orientation(const CDTOutput& out, std::size_t a, std::size_t b, std::size_t c,
                            std::size_t d) {
  const auto& v = out.vertices;
  const double o1 = types::orient(v[c], v[d], v[a]);
  const double o2 = types::orient(v[d], v[c], v[b]);
  return !(o1 <= 0.0) && !(o2 <= 0.0);
}

// As flip_keeps_orientation, and neither new triangle as good as flat (see
// flat_triangle): the valence flips weigh no shape, and across a nearly
// straight pair of sides a flip makes a triangle with its corner on the
// opposite side.
inline bool flip_keeps_shape(const CDTOutput& out, std::size_t a, std::size_t b, std::size_t c,
                             std::size_t d) {
  const auto& v = out.vertices;
  return flip_keeps_orientation(out, a, b, c, d) && !flat_triangle(v[c], v[d], v[a]) &&
         !flat_triangle(v[d], v[c], v[b]);
}

// Sorts the n words at w ascending, 8 < n <= 16, none of them the largest
// word: the first eight and the rest (padded with the largest word) by the
// network of sides::sort8, then merged with no branch on the words. Runs of
// this length (the sides at a vertex whose neighbours nearly all come
// after it) make an insertion sort mispredict at nearly every step.
inline void sort_up_to_16(std::uint64_t* w, std::size_t n) {
  constexpr std::uint64_t TOP = ~std::uint64_t{0};
  std::uint64_t x[8], y[8];
  for (std::size_t j = 0; j < 8; ++j) {
    x[j] = w[j];
    y[j] = 8 + j < n ? w[8 + j] : TOP;
  }
  sides::sort8(x);
  sides::sort8(y);
  std::size_t i = 0, j = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint64_t a = i < 8 ? x[i & 7] : TOP, b = j < 8 ? y[j & 7] : TOP;
    const bool first = a < b;
    w[k] = first ? a : b;
    i += first;
    j += !first;
  }
}

// A side in a row (see row_entries): larger end << 32 | triangle, and the
// triangle's corner off the side.
struct RowEntry {
  std::uint64_t key;
  std::uint32_t corner;
  bool operator<(const RowEntry& o) const { return key < o.key; }
};

// The edges whose smaller end is x, one entry per triangle on the edge,
// ascending: by edge key, then by triangle. They are the first entries of
// `row`, as many as returned (row only grows, so that its entries are not
// cleared for every row).
inline std::size_t row_entries(const Incidence& inc, const std::vector<Triangle>& tris, std::size_t x,
                        std::vector<RowEntry>& row) {
  // Both sides at x of every triangle are written, and a side kept by
  // moving past it when its far end is the larger: which sides are kept
  // follows no pattern, so nothing branches on it. Which corner x is, and
  // the corners after it, are picked without branching either.
  const std::span<const std::uint32_t> list = inc.of(x);
  if (row.size() < 2 * list.size()) row.resize(2 * list.size());
  std::size_t n = 0;
  for (const std::uint32_t t : list) {
    const Triangle& tr = tris[t];
    const unsigned s = unsigned{tr[1] == x} + 2 * unsigned{tr[2] == x};
    const std::size_t y = tr[(0x021u >> (4 * s)) & 3], z = tr[(0x102u >> (4 * s)) & 3];
    row[n] = {(static_cast<std::uint64_t>(y) << 32) | t, static_cast<std::uint32_t>(z)};
    n += y > x;
    row[n] = {(static_cast<std::uint64_t>(z) << 32) | t, static_cast<std::uint32_t>(y)};
    n += z > x;
  }
  if (n > 16) {
    sides::sort_run(row, 0, n);
    return n;
  }
  // Most rows are this short: their keys (no two alike, as no triangle
  // repeats a corner) sorted at a fixed width, padded with the largest key,
  // by networks that do not branch on them; each side's far corner is then
  // read off its triangle again. A row of more than eight (a vertex whose
  // neighbours nearly all come after it) would make an insertion sort
  // mispredict at nearly every step.
  const auto read_back = [&](const std::uint64_t* k) {
    for (std::size_t j = 0; j < n; ++j)
      row[j] = {k[j], static_cast<std::uint32_t>(other_corner(tris[k[j] & 0xFFFFFFFFu], x, k[j] >> 32))};
  };
  if (n <= 8) {
    std::uint64_t k[8];
    for (std::size_t j = 0; j < 8; ++j) k[j] = j < n ? row[j].key : ~std::uint64_t{0};
    sides::sort8(k);
    read_back(k);
  } else {
    std::uint64_t k[16];
    for (std::size_t j = 0; j < n; ++j) k[j] = row[j].key;
    sort_up_to_16(k, n);
    read_back(k);
  }
  return n;
}

// Calls f(entry) for the edges of two triangles of `lists`, ascending by
// key, while it returns true.
template <class F>
void for_each_pair(const Lists& lists, F&& f) {
  const std::vector<PairEntry>& pairs = lists.pairs;
  if (lists.stale.empty()) {
    for (const PairEntry& e : pairs)
      if (!f(e)) return;
    return;
  }
  const std::vector<std::uint8_t>& stale = lists.stale;
  const std::vector<PairEntry>& fresh = lists.fresh;
  std::size_t i = 0, j = 0;
  for (;;) {
    while (i < pairs.size() && (stale[pairs[i].t1] || stale[pairs[i].t2])) ++i;
    if (i < pairs.size() && (j == fresh.size() || pairs[i].key < fresh[j].key)) {
      if (!f(pairs[i++])) return;
    } else if (j < fresh.size()) {
      if (!f(fresh[j++])) return;
    } else {
      return;
    }
  }
}

// The edges used by exactly two triangles, in key order, into `pairs`;
// false when an edge is used by more.
bool edges_of_two(const std::vector<Triangle>& tris, std::size_t nv, std::vector<PairEntry>& pairs);
// The entries of the edges of two triangles with a side on a triangle
// flagged in `touched`, looked up afresh, ascending.
std::vector<PairEntry> fresh_pairs(const Incidence& inc, const std::vector<Triangle>& tris,
                                   const std::vector<std::uint8_t>& touched,
                                   std::vector<std::uint32_t>& touched_list);
// Merges the fresh entries of `lists` into its pairs, in key order.
void merge_fresh(Lists& lists);
// Brings the keys of `pairs` up to date after flips (see improve_flips.cpp).
void replace_flipped(std::vector<PairEntry>& pairs, const std::vector<std::uint64_t>& gone,
                     const std::vector<PairEntry>& made);

// The lists of `tris` into `lists` (empty before): the incidence and the
// edges of two triangles. False, with `lists` left empty, when the mesh
// does not qualify (see qualifies_for_lists) or an edge is used by more
// than two triangles.
inline bool make_lists(const std::vector<Triangle>& tris, std::size_t nv, std::optional<Lists>& lists) {
  if (!qualifies_for_lists(tris, nv)) return false;
  std::vector<PairEntry> pairs;
  if (!edges_of_two(tris, nv, pairs)) return false;
  lists.emplace(Lists{Incidence(tris, nv), std::move(pairs), {}, {}, {}, {}});
  return true;
}

// The first row at or after x marked in `marks` (nv when none), found
// eight marks at a time: the marks are sparse and follow no pattern. Needs
// eight zero bytes past the last vertex's mark.
inline std::size_t next_marked_row(const std::vector<std::uint8_t>& marks, std::size_t nv, std::size_t x) {
  for (; x < nv; x += 8) {
    std::uint64_t w;
    std::memcpy(&w, marks.data() + x, 8);
    if constexpr (std::endian::native == std::endian::little) {
      if (w != 0) return x + static_cast<std::size_t>(std::countr_zero(w) >> 3);
    } else {
      for (std::size_t k = 0; k < 8; ++k)
        if (marks[x + k]) return x + k;
    }
  }
  return nv;
}

// What flip_passes leaves in `lists` once its passes succeeded, as `keep`
// asks (see Keep): nothing; for pairs_any_order, the pairs with their keys
// brought up to date (replace_flipped); for pairs_in_order, the pairs as
// they were with the triangles flagged in `touched` (listed in
// `touched_list`, which it may reorder) marked stale, their edges looked up
// afresh, and the edges taken out (`gone`) and made (`made`), for the next
// pass to merge when it needs them.
inline void hand_back_lists(std::optional<Lists>& lists, Keep keep, const std::vector<Triangle>& tris,
                            std::vector<std::uint8_t>&& touched, std::vector<std::uint32_t>& touched_list,
                            std::vector<std::uint64_t>&& gone, std::vector<PairEntry>&& made) {
  if (keep == Keep::nothing) {
    lists.reset();
  } else if (keep == Keep::pairs_any_order) {
    lists->gone.insert(lists->gone.end(), gone.begin(), gone.end());
    lists->made.insert(lists->made.end(), made.begin(), made.end());
    replace_flipped(lists->pairs, lists->gone, lists->made);
    lists->stale.clear();
    lists->fresh.clear();
    lists->gone.clear();
    lists->made.clear();
  } else if (!touched_list.empty()) {
    merge_fresh(*lists);
    lists->fresh = fresh_pairs(lists->inc, tris, touched, touched_list);
    lists->stale = std::move(touched);
    lists->gone = std::move(gone);
    lists->made = std::move(made);
  }
}

// Both swap passes with one edge map per pass, built from scratch: exact in
// every case, and the fallback of flip_passes below. A pass visits the edges
// used by exactly two triangles in key order, with the triangles of the
// pass's start, and flips those that pass the common checks and
// `test(a, b, c, d, valence)`; with `count_valence`, `valence` holds every
// vertex's valence as the pass's flips so far leave it (it is empty
// otherwise). Stops after `max_passes` passes or a pass without a flip.
template <class Test>
void flip_passes_rebuilt(CDTOutput& output, int max_passes, const std::vector<std::uint8_t>& seam_f,
                         bool count_valence, Test&& test) {
  std::vector<std::uint8_t> changed;
  std::vector<std::size_t> valence;
  sides::SideGroups groups;
  auto& tris = output.triangles;
  for (int pass = 0; pass < max_passes; ++pass) {
    if (count_valence) {
      valence.assign(output.vertices.size(), 0);
      for (const Triangle& t : tris)
        for (std::size_t x : t) ++valence[x];
    }
    const std::vector<SharedEdge> edges = shared_edges(tris, output.vertices.size(), groups);
    changed.assign(tris.size(), 0);
    bool flipped = false;
    for (const SharedEdge& e : edges) {
      std::size_t c, d;
      if (!flip_candidate(output, e, seam_f, changed, c, d)) continue;
      const std::size_t a = e.a, b = e.b;
      if (!test(a, b, c, d, std::as_const(valence))) continue;
      tris[e.t1] = {c, d, a};
      tris[e.t2] = {d, c, b};
      changed[e.t1] = changed[e.t2] = 1;
      if (count_valence) {
        --valence[a];
        --valence[b];
        ++valence[c];
        ++valence[d];
      }
      flipped = true;
    }
    if (!flipped) break;
  }
}

// Both swap passes, without rebuilding the edge map for every pass.
//
// A pass visits the edges used by exactly two triangles in key order and
// flips some of them; an edge whose triangles, opposite vertices and (for
// the valence test) four valences are the same as when the flip test last
// refused it would be refused again. So after the first pass only the edges
// that a flip may have changed are looked at again: the sides of the two
// flipped triangles, and for the valence test every side of every triangle
// around the four vertices whose valences moved (those after the flipped
// edge in the same pass, the others in the next). They are found by rows
// (all edges whose smaller end is one vertex), a row being visited whole.
//
// In later passes an edge is looked at with its triangles as they are at
// the start of its row rather than of the pass. That gives the same answer
// as long as no edge is ever used by more than two triangles: its two
// triangles then differ from those at the start of the pass only when one
// of them has been changed in this pass, which refuses the flip either way.
// The mesh is checked for this at the start (with three distinct corners to
// every triangle); if a flip would create an edge that is already used, the
// flips made are undone and the passes start over, rebuilding the edge map
// for every pass.
//
// `gain(a, b, c, d, incidence)` is the pass's flip test after the checks
// common to both; with `mark_around` it reads valences, which flips change,
// and otherwise only positions. `lists` is empty or holds the lists of a mesh known to
// qualify; on success it holds, as `keep` asks, nothing or the lists of the
// result. Returns false (with `lists` empty) when the mesh does not
// qualify, with the triangles as they were.
//
// The three ways of visiting edges (the first pass with a positions-only
// test, the first pass with the valences, the later passes by rows) stay in
// one body with the flip they share: the flip and its test are lambdas over
// the pass's marks and undo lists, inlined into each loop over edges, which
// every shared edge of the mesh passes through.
template <class Gain>
bool flip_passes(CDTOutput& output, std::optional<Lists>& lists, int max_passes,
                 const std::vector<std::uint8_t>& seam_f, bool mark_around, Keep keep, Gain&& gain) {
  auto& tris = output.triangles;
  const std::size_t nv = output.vertices.size();
  const std::size_t nt = tris.size();
  if (!lists.has_value() && !make_lists(tris, nv, lists)) return false;
  // Only the valence test's first pass takes the edges as they come.
  if (!mark_around) merge_fresh(*lists);
  Incidence* inc = &lists->inc;
  std::vector<std::uint8_t> touched(nt, 0);
  std::vector<std::uint32_t> touched_list;
  // Every flip's two triangles as they were, to undo them all.
  std::vector<std::pair<std::size_t, Triangle>> undo;
  // Every flip's edge taken out and the entry of the edge it made.
  std::vector<std::uint64_t> gone;
  std::vector<PairEntry> made;
  // The row marks have eight zero bytes past the last vertex, so that they
  // are scanned eight at a time (next_row).
  std::vector<std::uint8_t> changed(nt, 0), cur(nv + 8, 0), next(nv + 8, 0);
  const std::size_t nb = output.num_boundary;

  auto pack = [](std::size_t x, std::size_t y) {
    return x < y ? (static_cast<std::uint64_t>(x) << 32) | y : (static_cast<std::uint64_t>(y) << 32) | x;
  };
  // Marks the row of key k for the next pass, or for this one when it comes
  // after the flipped edge p.
  auto mark = [&](std::uint64_t k, std::uint64_t p) {
    (k < p ? next : cur)[k >> 32] = 1;
  };
  bool broken = false;
  // Tests and makes the flip of (a, b) between t1 < t2, which hold both and
  // whose other corners are c and d; true when flipped.
  // With `gain_known` the flip test is known to pass.
  // The flip itself, once the tests passed: out of line, as few edges get
  // here, so that the tests stay inline in the loops over edges.
  auto flip_across = [&](std::size_t a, std::size_t b, std::size_t t1, std::size_t t2, std::size_t c,
                         std::size_t d) __attribute__((noinline)) {
    // The new edge must not be in use already (only possible where
    // triangles overlap).
    for (std::uint32_t t : inc->of(c))
      if (holds(tris[t], d)) {
        broken = true;
        return false;
      }
    undo.push_back({t1, tris[t1]});
    undo.push_back({t2, tris[t2]});
    gone.push_back(pack(a, b));
    made.push_back({pack(c, d), static_cast<std::uint32_t>(t1), static_cast<std::uint32_t>(t2),
                    static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)});
    tris[t1] = {c, d, a};
    tris[t2] = {d, c, b};
    changed[t1] = changed[t2] = 1;
    for (const std::size_t t : {t1, t2})
      if (!touched[t]) {
        touched[t] = 1;
        touched_list.push_back(static_cast<std::uint32_t>(t));
      }
    inc->remove(b, t1);
    inc->add(d, t1);
    inc->remove(a, t2);
    inc->add(c, t2);
    const std::uint64_t p = pack(a, b);
    for (std::uint64_t k : {pack(c, d), pack(a, c), pack(b, c), pack(a, d), pack(b, d)}) next[k >> 32] = 1;
    if (mark_around) {
      // An edge whose own triangles stay is refused again unless its
      // valence sum (its ends' excess over their targets less that of its
      // opposite corners) grows: the flip raises it only for the edges at c
      // or d and those opposite a or b, that is, the sides at c or d of the
      // triangles around them and the far sides of those around a and b.
      for (std::size_t x : {c, d})
        for (std::uint32_t t : inc->of(x)) {
          const Triangle& tr = tris[t];
          for (std::size_t y : tr)
            if (y != x) mark(pack(x, y), p);
        }
      for (std::size_t x : {a, b})
        for (std::uint32_t t : inc->of(x)) {
          const Triangle& tr = tris[t];
          const std::size_t s = tr[0] == x ? 1 : tr[1] == x ? 2 : 0;
          mark(pack(tr[s], tr[(s + 1) % 3]), p);
        }
    }
    return true;
  };
  auto attempt_across = [&](std::size_t a, std::size_t b, std::size_t t1, std::size_t t2, std::size_t c,
                            std::size_t d, bool gain_known = false) __attribute__((always_inline)) {
    if (on_seam(seam_f, a, b)) return false;
    if (changed[t1] || changed[t2]) return false;
    if (c < nb && d < nb) return false;
    if (!gain_known && !gain(a, b, c, d, *inc)) return false;
    return flip_across(a, b, t1, t2, c, d);
  };
  std::vector<RowEntry> row;
  std::vector<std::size_t> wins;
  for (int pass = 0; pass < max_passes; ++pass) {
    bool flipped = false;
    if (pass == 0 && !mark_around) {
      // A flip test that reads only positions (which no flip moves) gives
      // every edge of the pass-start map the answer it gives when the edge's
      // turn comes, if its triangles are unchanged by then: it is taken for
      // all of them first, in a loop free of the flips, and the flips follow
      // in order.
      const std::vector<PairEntry>& pairs = lists->pairs;
      // The corners of an edge are far apart in memory: they are fetched a
      // few edges ahead.
      constexpr std::size_t AHEAD = 8;
      const Point* v = output.vertices.data();
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i + AHEAD < pairs.size()) {
          const PairEntry& f = pairs[i + AHEAD];
          __builtin_prefetch(v + (f.key & 0xFFFFFFFFu));
          __builtin_prefetch(v + f.c);
          __builtin_prefetch(v + f.d);
        }
        const PairEntry& e = pairs[i];
        const std::size_t a = e.key >> 32, b = e.key & 0xFFFFFFFFu;
        if (!on_seam(seam_f, a, b) && !(e.c < nb && e.d < nb) && gain(a, b, e.c, e.d, *inc))
          wins.push_back(i);
      }
      for (std::size_t k = 0; k < wins.size() && !broken; ++k) {
        const PairEntry e = pairs[wins[k]];
        flipped |= attempt_across(e.key >> 32, e.key & 0xFFFFFFFFu, e.t1, e.t2, e.c, e.d, true);
      }
    } else if (pass == 0) {
      // Every shared edge, with its triangles as at the start of the pass
      // (a triangle changed since is flagged).
      for_each_pair(*lists, [&](const PairEntry& e) {
        flipped |= attempt_across(e.key >> 32, e.key & 0xFFFFFFFFu, e.t1, e.t2, e.c, e.d);
        return !broken;
      });
    } else {
      std::swap(cur, next);
      std::fill(next.begin(), next.end(), 0);
      std::fill(changed.begin(), changed.end(), 0);
      // Each row with its triangles as at the row's start; a flip within the
      // row changes only triangles that the later edges then find flagged
      // (so one not flagged still holds the edge and the corner listed).
      const auto next_row = [&](std::size_t x) { return next_marked_row(cur, nv, x); };
      for (std::size_t x = next_row(0); x < nv && !broken; x = next_row(x + 1)) {
        // The triangles of the next row marked so far are fetched while this
        // one is worked on (a flip here may mark another row before it, or
        // change its triangles: the fetch is no more than a hint).
        if (const std::size_t y = next_row(x + 1); y < nv)
          for (const std::uint32_t t : std::as_const(*inc).of(y)) __builtin_prefetch(tris.data() + t);
        const std::size_t n = row_entries(*inc, tris, x, row);
        for (std::size_t i = 0; i < n && !broken;) {
          std::size_t j = i + 1;
          while (j < n && (row[j].key >> 32) == (row[i].key >> 32)) ++j;
          if (j - i == 2)
            flipped |= attempt_across(x, row[i].key >> 32, row[i].key & 0xFFFFFFFFu,
                                      row[i + 1].key & 0xFFFFFFFFu, row[i].corner, row[i + 1].corner);
          i = j;
        }
      }
    }
    if (broken) {
      for (std::size_t i = undo.size(); i-- > 0;) tris[undo[i].first] = undo[i].second;
      lists.reset();
      return false;
    }
    if (!flipped) break;
  }
  hand_back_lists(lists, keep, tris, std::move(touched), touched_list, std::move(gone), std::move(made));
  return true;
}

}  // namespace tarnwick::cdt::improve::detail
