// The collapse pass: merges of the ends of edges short against their
// target, shortest first (see improve.hpp).
#include "cdt/improve_collapse.hpp"

namespace tarnwick::cdt::improve {

using namespace detail;

void detail::keep_first_of_each_edge(std::vector<CollapseCandidate>& v,
                                     std::vector<std::pair<EdgeKey, std::size_t>>& scratch) {
  std::size_t w = 0;
  for (std::size_t i = 0; i < v.size();) {
    std::size_t j = i + 1;
    while (j < v.size() && v[j].length == v[i].length) ++j;
    if (j - i <= 16) {
      // Compared with the entries kept from this run, which sit at
      // [run_start, w): the compaction may already have written over the
      // run's own first entries.
      const std::size_t run_start = w;
      for (std::size_t k = i; k < j; ++k) {
        const EdgeKey key = tw::edge_key(v[k].p, v[k].q);
        bool seen = false;
        for (std::size_t m = run_start; m < w && !seen; ++m) seen = tw::edge_key(v[m].p, v[m].q) == key;
        if (!seen) v[w++] = v[k];
      }
    } else {
      scratch.clear();
      for (std::size_t k = i; k < j; ++k) scratch.push_back({tw::edge_key(v[k].p, v[k].q), k});
      std::sort(scratch.begin(), scratch.end());
      std::vector<std::uint8_t> first(j - i, 0);
      for (std::size_t k = 0; k < scratch.size(); ++k)
        if (k == 0 || scratch[k].first != scratch[k - 1].first) first[scratch[k].second - i] = 1;
      for (std::size_t k = i; k < j; ++k)
        if (first[k - i]) v[w++] = v[k];
    }
    i = j;
  }
  v.resize(w);
}

void detail::sort_by_length_first_of_each_edge(std::vector<CollapseCandidate>& v,
                                               std::vector<CollapseCandidate>& tmp,
                                               std::vector<std::uint32_t>& count,
                                               std::vector<std::pair<EdgeKey, std::size_t>>& scratch,
                                               std::optional<std::pair<double, double>> range) {
  auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
  auto shorter = [](const CollapseCandidate& x, const CollapseCandidate& y) { return x.length < y.length; };
  auto by_comparison = [&] {
    std::stable_sort(v.begin(), v.end(), shorter);
    keep_first_of_each_edge(v, scratch);
  };
  // The bucket counts are kept in 32 bits.
  if (v.size() < 256 || v.size() >= 0xFFFFFFFFu) return by_comparison();
  double lo, hi;
  if (range.has_value()) {
    std::tie(lo, hi) = *range;
  } else {
    // No sign bit and no NaN, without a branch per entry.
    std::uint64_t signs = 0;
    bool numbers = true;
    for (const CollapseCandidate& c : v) {
      signs |= bits(c.length);
      numbers &= c.length == c.length;
    }
    if ((signs >> 63) != 0 || !numbers) return by_comparison();
    lo = hi = v[0].length;
    for (const CollapseCandidate& c : v) {
      lo = std::min(lo, c.length);
      hi = std::max(hi, c.length);
    }
  }
  // About two entries to a bucket when the lengths spread evenly. The
  // buckets split the range of values evenly: rounding keeps
  // (x - lo) * scale non-decreasing in x, so they are in order.
  const std::size_t buckets = std::bit_ceil(v.size() / 2);
  const double scale = static_cast<double>(buckets) / (hi - lo);
  if (!(hi > lo) || !std::isfinite(scale)) return by_comparison();
  auto bucket_of = [&](double x) {
    return std::min(static_cast<std::size_t>((x - lo) * scale), buckets - 1);
  };
  count.assign(buckets + 1, 0);
  for (const CollapseCandidate& c : v) ++count[bucket_of(c.length) + 1];
  for (std::size_t b = 0; b < buckets; ++b) count[b + 1] += count[b];
  tmp.resize(v.size());
  for (const CollapseCandidate& c : v) tmp[count[bucket_of(c.length)]++] = c;
  auto ends = [](const CollapseCandidate& c) { return (std::uint64_t{c.p} << 32) | c.q; };
  // The deal moved every bucket start to the next one's. Most buckets
  // are empty, in no pattern: the ends of the others are gathered first,
  // without a branch.
  std::size_t filled = 0;
  for (std::size_t b = 0, last = 0; b < buckets; ++b) {
    const std::uint32_t end = count[b];
    count[filled] = end;
    filled += end != last;
    last = end;
  }
  // The kept entries go back to v.
  std::size_t begin = 0, w = 0;
  std::vector<CollapseCandidate> long_bucket;
  for (std::size_t b = 0; b < filled; ++b) {
    const std::size_t end = count[b];
    if (end - begin > 32) {
      long_bucket.assign(tmp.begin() + static_cast<std::ptrdiff_t>(begin),
                         tmp.begin() + static_cast<std::ptrdiff_t>(end));
      std::stable_sort(long_bucket.begin(), long_bucket.end(), shorter);
      keep_first_of_each_edge(long_bucket, scratch);
      std::copy(long_bucket.begin(), long_bucket.end(), v.begin() + static_cast<std::ptrdiff_t>(w));
      w += long_bucket.size();
    } else {
      const std::size_t first = w;
      for (std::size_t i = begin; i < end; ++i) {
        const CollapseCandidate e = tmp[i];
        // The same edge either way round.
        const std::uint64_t along = ends(e), against = (std::uint64_t{e.q} << 32) | e.p;
        bool seen = false;
        for (std::size_t m = first; m < w; ++m) {
          const std::uint64_t x = ends(v[m]);
          seen |= (x == along) | (x == against);
        }
        // Half the entries are seen, in no pattern: one seen is written
        // past the kept ones (v holds more entries than are kept) and not
        // counted.
        std::size_t j = w;
        for (; !seen && j > first && v[j - 1].length > e.length; --j) v[j] = v[j - 1];
        v[j] = e;
        w += !seen;
      }
    }
    begin = end;
  }
  v.resize(w);
}

void detail::collapse_impl(CDTOutput& output, const SizeField* size_field,
                           std::optional<double> target_edge_length, std::optional<SplitHandOver> handed) {
  if (size_field == nullptr && !target_edge_length.has_value()) return;
  ShortEdgeCollapse<false>(output, size_field, target_edge_length, std::move(handed)).run();
}

void collapse_short_edges(CDTOutput& output, const SizeField* size_field,
                          std::optional<double> target_edge_length) {
  types::check_triangle_indices(output);
  collapse_impl(output, size_field, target_edge_length);
}

}  // namespace tarnwick::cdt::improve
