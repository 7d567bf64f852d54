#include "cdt/improve_flips.hpp"

namespace tarnwick::cdt::improve::detail {

// The edges used by exactly two triangles, in key order, into `pairs`;
// false when an edge is used by more. The side groups of
// sides::group_sides, without keeping the groups.
bool edges_of_two(const std::vector<Triangle>& tris, std::size_t nv, std::vector<PairEntry>& pairs) {
  // Larger end << 32 | triangle, bucketed by the smaller end (each bucket
  // is sorted below). With its corners sorted, s0 < s1 < s2, a triangle
  // has two sides at s0 and one at s1.
  std::vector<std::uint32_t> bucket;
  std::vector<std::uint64_t> entry;
  sides::deal_sides(tris, nv, bucket, entry, [](std::size_t end, std::size_t, std::size_t t) {
    return (static_cast<std::uint64_t>(end) << 32) | t;
  });
  pairs.clear();
  pairs.reserve(entry.size() / 2);
  std::size_t lo = 0;
  for (std::size_t a = 0; a < nv; ++a) {
    const std::size_t hi = bucket[a];
    if (hi - lo <= 8) {
      // Most buckets are this short: sorted at a fixed width, padded with
      // the largest word, by a network that does not branch on the words.
      std::uint64_t w[8];
      for (std::size_t j = 0; j < 8; ++j) w[j] = lo + j < hi ? entry[lo + j] : ~std::uint64_t{0};
      sides::sort8(w);
      for (std::size_t j = 0; lo + j < hi; ++j) entry[lo + j] = w[j];
    } else if (hi - lo <= 16) {
      sort_up_to_16(entry.data() + lo, hi - lo);
    } else {
      sides::sort_run(entry, lo, hi);
    }
    for (std::size_t i = lo; i < hi;) {
      std::size_t j = i + 1;
      while (j < hi && (entry[j] >> 32) == (entry[i] >> 32)) ++j;
      if (j - i > 2) return false;
      if (j - i == 2) {
        const std::size_t b = entry[i] >> 32;
        const auto t1 = static_cast<std::uint32_t>(entry[i] & 0xFFFFFFFFu);
        const auto t2 = static_cast<std::uint32_t>(entry[i + 1] & 0xFFFFFFFFu);
        // Filled field by field: an entry built whole and copied in is
        // read back in pieces its stores cannot be forwarded to.
        PairEntry& p = pairs.emplace_back();
        p.key = (static_cast<std::uint64_t>(a) << 32) | b;
        p.t1 = t1;
        p.t2 = t2;
        p.c = static_cast<std::uint32_t>(other_corner(tris[t1], a, b));
        p.d = static_cast<std::uint32_t>(other_corner(tris[t2], a, b));
      }
      i = j;
    }
    lo = hi;
  }
  return true;
}

// The entries of the edges of two triangles with a side on a triangle
// flagged in `touched` (and listed, each once, in `touched_list`), looked
// up afresh: each edge once (from the first of its triangles that is
// touched), ascending.
std::vector<PairEntry> fresh_pairs(const Incidence& inc, const std::vector<Triangle>& tris,
                                   const std::vector<std::uint8_t>& touched,
                                   std::vector<std::uint32_t>& touched_list) {
  std::vector<PairEntry> fresh;
  fresh.reserve(3 * touched_list.size());
  std::sort(touched_list.begin(), touched_list.end());
  for (const std::uint32_t t : touched_list) {
    const Triangle& tr = tris[t];
    for (int s = 0; s < 3; ++s) {
      const std::size_t lo = std::min(tr[s], tr[(s + 1) % 3]), hi = std::max(tr[s], tr[(s + 1) % 3]);
      std::uint32_t pair[2];
      std::size_t n = 0;
      for (std::uint32_t u : inc.of(lo))
        if (holds(tris[u], hi)) {
          if (n < 2) pair[n] = u;
          ++n;
        }
      if (n != 2) continue;
      const std::uint32_t t1 = std::min(pair[0], pair[1]), t2 = std::max(pair[0], pair[1]);
      if (t == t2 && touched[t1]) continue;
      fresh.push_back({(static_cast<std::uint64_t>(lo) << 32) | hi, t1, t2,
                       static_cast<std::uint32_t>(other_corner(tris[t1], lo, hi)),
                       static_cast<std::uint32_t>(other_corner(tris[t2], lo, hi))});
    }
  }
  std::sort(fresh.begin(), fresh.end(), [](const PairEntry& x, const PairEntry& y) { return x.key < y.key; });
  return fresh;
}

// Merges the fresh entries of `lists` into its pairs, in key order (the
// flips noted are then in them, and forgotten).
void merge_fresh(Lists& lists) {
  if (!lists.stale.empty()) {
    auto& pairs = lists.pairs;
    const auto& stale = lists.stale;
    const auto& fresh = lists.fresh;
    std::size_t w = 0;
    for (const PairEntry& e : pairs)
      if (!stale[e.t1] && !stale[e.t2]) pairs[w++] = e;
    // Merge from the back, in place (the keys of the two lists differ).
    pairs.resize(w + fresh.size());
    std::size_t i = w, j = fresh.size(), k = pairs.size();
    while (j > 0) {
      if (i > 0 && pairs[i - 1].key > fresh[j - 1].key)
        pairs[--k] = pairs[--i];
      else
        pairs[--k] = fresh[--j];
    }
  }
  lists.stale.clear();
  lists.fresh.clear();
  lists.gone.clear();
  lists.made.clear();
}

// Brings the keys of `pairs` (in key order, each edge once) up to date
// after flips, the i-th of which took out the edge gone[i] and made the
// entry made[i]; the other edges of two triangles stay such under a flip
// (each side of the four around the flipped edge keeps its other
// triangle). So an edge's last flip says whether it is in use, and the
// list needs no look-up: entries of edges that no flip touched stay as
// they are (the triangles and corners of those around a flip may be out of
// date), then the edges made last are appended with their entries as made.
void replace_flipped(std::vector<PairEntry>& pairs, const std::vector<std::uint64_t>& gone,
                     const std::vector<PairEntry>& made) {
  // (key, 2 * flip + 1 if made): sorted, an edge's last word is its last flip.
  std::vector<std::pair<std::uint64_t, std::size_t>> events;
  events.reserve(2 * gone.size());
  for (std::size_t i = 0; i < gone.size(); ++i) {
    events.push_back({gone[i], 2 * i});
    events.push_back({made[i].key, 2 * i + 1});
  }
  std::sort(events.begin(), events.end());
  std::size_t w = 0, e = 0;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    while (e < events.size() && events[e].first < pairs[i].key) ++e;
    if (e < events.size() && events[e].first == pairs[i].key) continue;
    pairs[w++] = pairs[i];
  }
  pairs.resize(w);
  for (std::size_t i = 0; i < events.size(); ++i)
    if ((i + 1 == events.size() || events[i + 1].first != events[i].first) && events[i].second % 2 == 1)
      pairs.push_back(made[events[i].second / 2]);
}

}  // namespace tarnwick::cdt::improve::detail
