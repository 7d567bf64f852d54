#include "mesh3d/periodic.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numeric>

#include "base/fail.hpp"
#include "base/nan.hpp"
#include "base/vec3.hpp"

namespace tarnwick::mesh3d {

using vec3::distance;
using vec3::dot;
using vec3::normal;

namespace {

using Points = std::vector<Point3>;
using Tris = std::vector<Tri>;

// The most a collapse may turn a triangle that stays: 60 degrees. Only
// refusing a turn past 90 degrees let a triangle next to a crease swing onto
// the other face and lie over its neighbour there.
constexpr double kCosMaxTurn = 0.5;
// Rounding room for a fold test: two faces of a box meet at a cosine of
// about zero, either side of it.
constexpr double kFoldSlack = 1e-9;

// The distinct edges of a triangle list in ascending (lo, hi) order, with the
// number of triangle sides on each. A triangle with a repeated corner gives
// an edge (x, x).
struct Edges {
  std::vector<std::size_t> lo, hi, uses;
};

Edges collect_edges(std::size_t n_verts, const Tris& tris) {
  // Bucket the sides by their smaller vertex, then sort each (short) bucket.
  std::vector<std::size_t> start(n_verts + 1, 0);
  for (const Tri& t : tris)
    for (std::size_t c : t) checked_index(c, n_verts, "triangle corner");
  for (const Tri& t : tris) {
    ++start[std::min(t[0], t[1]) + 1];
    ++start[std::min(t[1], t[2]) + 1];
    ++start[std::min(t[0], t[2]) + 1];
  }
  std::partial_sum(start.begin(), start.end(), start.begin());
  std::vector<std::size_t> fill(start.begin(), start.end() - 1);
  std::vector<std::size_t> other(start.back());
  auto put = [&](std::size_t x, std::size_t y) {
    if (x > y) std::swap(x, y);
    other[fill[x]++] = y;
  };
  for (const Tri& t : tris) {
    put(t[0], t[1]);
    put(t[1], t[2]);
    put(t[0], t[2]);
  }
  Edges e;
  e.lo.reserve(other.size() / 2 + 1);
  e.hi.reserve(other.size() / 2 + 1);
  e.uses.reserve(other.size() / 2 + 1);
  for (std::size_t v = 0; v < n_verts; ++v) {
    auto first = other.begin() + static_cast<std::ptrdiff_t>(start[v]);
    auto last = other.begin() + static_cast<std::ptrdiff_t>(start[v + 1]);
    std::sort(first, last);
    for (auto it = first; it != last;) {
      auto run = it;
      while (run != last && *run == *it) ++run;
      e.lo.push_back(v);
      e.hi.push_back(*it);
      e.uses.push_back(static_cast<std::size_t>(run - it));
      it = run;
    }
  }
  return e;
}

// One pass over a fixed mesh: the edge table, the locks, the incident
// triangles, and the merges accepted so far. Vertex and triangle indices are
// those of the mesh the pass started with.
class Pass {
 public:
  Pass(const Points& verts, const Tris& tris) : verts_(verts), tris_(tris) {}

  // Scans the candidates and accepts every collapse that passes; returns
  // whether any was accepted.
  bool scan(double collapse_ratio);

  // The triangles that survive the pass, re-pointed to representatives in
  // their corner order, without the removed and the degenerate ones.
  Tris rebuild();

 private:
  struct Around {
    std::size_t tri;
    Tri cur;  // current corners
  };

  std::size_t find(std::size_t v) {
    // Path halving; representatives are the same as with a plain walk.
    while (parent_[v] != v) {
      parent_[v] = parent_[parent_[v]];
      v = parent_[v];
    }
    return v;
  }
  void next_stamp() {
    if (stamp_ == kRemoved - 1) {  // wrapped: forget every old stamp
      for (std::uint32_t& m : tri_mark_)
        if (m != kRemoved) m = 0;
      std::fill(in_link_a_.begin(), in_link_a_.end(), 0);
      std::fill(in_apex_.begin(), in_apex_.end(), 0);
      stamp_ = 0;
    }
    ++stamp_;
  }
  void gather(std::size_t root);
  bool collapse_ok(std::size_t a, std::size_t b);
  double sharpest_fold_at(std::size_t c, std::vector<Tri>& tris);
  double fold_beyond(const Tri& t, std::size_t a, std::size_t b);
  void accept(std::size_t a, std::size_t b);

  const Points& verts_;
  const Tris& tris_;
  std::vector<std::uint8_t> locked_;
  std::vector<std::size_t> inc_start_, inc_;  // triangles per stored corner (CSR)
  std::vector<std::size_t> parent_;           // merge table; a root is its own parent
  // The vertices sharing a representative form a ring, so the triangles of a
  // representative (its own and those of every vertex merged into it) are
  // walked without copying any list when vertices merge.
  std::vector<std::size_t> ring_next_;
  // Per triangle: kRemoved, or the stamp of the last candidate that gathered
  // it. One small array, because the candidates visit the mesh in no order.
  static constexpr std::uint32_t kRemoved = UINT32_MAX;
  std::vector<std::uint32_t> tri_mark_;
  // Per-candidate vertex marks, reset by bumping the stamp.
  std::uint32_t stamp_ = 0;
  std::vector<std::uint32_t> in_link_a_, in_apex_;
  std::vector<Around> around_;
  std::vector<Tri> new_triples_;
  std::vector<Tri> star_old_, star_new_;
  struct SideAt {
    std::size_t other;  // the far end of a side at the centre
    bool outgoing;      // the triangle runs centre -> other along it
    Point3 unit_normal;
    auto operator<(const SideAt& s) const { return other < s.other || (other == s.other && outgoing < s.outgoing); }
  };
  std::vector<SideAt> sides_at_;
};

bool Pass::scan(double collapse_ratio) {
  const std::size_t nv = verts_.size();
  const std::size_t nt = tris_.size();
  const Edges edges = collect_edges(nv, tris_);
  const std::size_t ne = edges.lo.size();

  std::vector<double> len(ne);
  for (std::size_t e = 0; e < ne; ++e) len[e] = distance(verts_[edges.lo[e]], verts_[edges.hi[e]]);

  // Median: the upper middle value for an even count. NaN lengths sort last.
  double median;
  {
    std::vector<double> sorted = len;
    auto mid = sorted.begin() + static_cast<std::ptrdiff_t>(ne / 2);
    std::nth_element(sorted.begin(), mid, sorted.end(), nan::less_total);
    median = *mid;
  }
  const double threshold = collapse_ratio * median;

  locked_.assign(nv, 0);
  for (std::size_t e = 0; e < ne; ++e)
    if (edges.uses[e] != 2) locked_[edges.lo[e]] = locked_[edges.hi[e]] = 1;

  inc_start_.assign(nv + 1, 0);
  for (const Tri& t : tris_) {
    ++inc_start_[t[0] + 1];
    if (t[1] != t[0]) ++inc_start_[t[1] + 1];
    if (t[2] != t[0] && t[2] != t[1]) ++inc_start_[t[2] + 1];
  }
  std::partial_sum(inc_start_.begin(), inc_start_.end(), inc_start_.begin());
  inc_.resize(inc_start_.back());
  {
    std::vector<std::size_t> fill(inc_start_.begin(), inc_start_.end() - 1);
    for (std::size_t i = 0; i < nt; ++i) {
      const Tri& t = tris_[i];
      inc_[fill[t[0]]++] = i;
      if (t[1] != t[0]) inc_[fill[t[1]]++] = i;
      if (t[2] != t[0] && t[2] != t[1]) inc_[fill[t[2]]++] = i;
    }
  }

  // Candidates in the order of the scan: ascending length, equal lengths in
  // ascending edge key (the edge table's order). The scan stops at the first
  // length above the threshold, so only what comes before it is kept: every
  // length not above it, and NaN lengths (which sort last) only when no
  // length is above it.
  // The endpoints travel with each candidate: the scan visits them in
  // length order, which is no order at all in the edge table.
  struct Candidate {
    std::uint64_t length_key;
    std::size_t lo, hi;
    auto operator<=>(const Candidate&) const = default;
  };
  std::vector<Candidate> cand;
  bool any_above = false;
  for (std::size_t e = 0; e < ne; ++e) {
    if (len[e] > threshold)
      any_above = true;
    else
      cand.push_back({nan::total_key_eq(len[e]), edges.lo[e], edges.hi[e]});
  }
  if (any_above) std::erase_if(cand, [](const Candidate& c) { return c.length_key == nan::total_key_eq(NAN); });
  std::sort(cand.begin(), cand.end());

  parent_.resize(nv);
  std::iota(parent_.begin(), parent_.end(), std::size_t{0});
  ring_next_ = parent_;
  tri_mark_.assign(nt, 0);
  in_link_a_.assign(nv, 0);
  in_apex_.assign(nv, 0);
  stamp_ = 0;

  bool collapsed = false;
  for (const Candidate& c : cand) {
    const std::size_t a = find(c.lo);
    const std::size_t b = find(c.hi);
    if (a == b || locked_[a] || locked_[b]) continue;
    if (!collapse_ok(a, b)) continue;
    accept(a, b);
    collapsed = true;
  }
  return collapsed;
}

// Collects the live triangles of a representative once each, with their
// current corners.
void Pass::gather(std::size_t root) {
  std::size_t x = root;
  do {
    for (std::size_t i = inc_start_[x]; i < inc_start_[x + 1]; ++i) {
      const std::size_t t = inc_[i];
      if (tri_mark_[t] == kRemoved || tri_mark_[t] == stamp_) continue;
      tri_mark_[t] = stamp_;
      const Tri& s = tris_[t];
      around_.push_back({t, {find(s[0]), find(s[1]), find(s[2])}});
    }
    x = ring_next_[x];
  } while (x != root);
}

// Whether merging representative b into representative a keeps the surface
// sound. Every live triangle with a current corner a (or b) is among a's (or
// b's) triangles, so the gathered triangles are exactly those around a or b.
bool Pass::collapse_ok(std::size_t a, std::size_t b) {
  next_stamp();
  around_.clear();
  gather(a);
  gather(b);

  auto has = [](const Tri& t, std::size_t v) { return t[0] == v || t[1] == v || t[2] == v; };

  // Link test: the neighbours a and b share must be exactly the far corners
  // of the triangles on the edge. Those corners are always shared, so it is
  // enough that every shared neighbour is one of them.
  for (const Around& r : around_) {
    const bool with_a = has(r.cur, a), with_b = has(r.cur, b);
    for (std::size_t v : r.cur) {
      if (v == a || v == b) continue;
      if (with_a) in_link_a_[v] = stamp_;
      if (with_a && with_b) in_apex_[v] = stamp_;
    }
  }
  for (const Around& r : around_) {
    if (!has(r.cur, b)) continue;
    for (std::size_t v : r.cur)
      if (v != a && v != b && in_link_a_[v] == stamp_ && in_apex_[v] != stamp_) return false;
  }

  // The triangles that stay: none may degenerate, duplicate another, flip or
  // become a sliver. Their new corners all include a, and a triangle outside
  // the gathered ones has no corner a, so a duplicate can only be among them.
  new_triples_.clear();
  for (const Around& r : around_) {
    const bool with_a = has(r.cur, a), with_b = has(r.cur, b);
    if (with_a && with_b) continue;
    Tri nw = r.cur;
    for (std::size_t& v : nw)
      if (v == b) v = a;
    if (nw[0] == nw[1] || nw[1] == nw[2] || nw[0] == nw[2]) return false;
    Tri sorted = nw;
    std::sort(sorted.begin(), sorted.end());
    new_triples_.push_back(sorted);

    const Point3& q0 = verts_[nw[0]];
    const Point3& q1 = verts_[nw[1]];
    const Point3& q2 = verts_[nw[2]];
    const Point3 n_new = normal(q0, q1, q2);
    const Point3 n_old = normal(verts_[r.cur[0]], verts_[r.cur[1]], verts_[r.cur[2]]);
    const double turn = dot(n_old, n_new);  // a NaN product passes
    // The two lengths apart: their squares' product overflows on large coordinates.
    const double lengths = std::sqrt(dot(n_old, n_old)) * std::sqrt(dot(n_new, n_new));
    if (turn <= 0.0 || turn < kCosMaxTurn * lengths) return false;
    const double longest = nan::max_pass(nan::max_pass(distance(q0, q1), distance(q1, q2)), distance(q0, q2));
    if (!(longest > 0.0)) return false;
    const double area2 = dot(n_new, n_new);
    if (!(area2 > 0.0)) return false;
    if (std::sqrt(area2) / (longest * longest) < 0.02) return false;  // a NaN quotient passes
  }
  std::sort(new_triples_.begin(), new_triples_.end());
  if (std::adjacent_find(new_triples_.begin(), new_triples_.end()) != new_triples_.end()) return false;

  // Each triangle may turn only a little, yet two of them can still end up
  // folded onto each other: two that become neighbours where the triangles
  // on the edge go, two at a whose shared side now ends at a, or a
  // re-pointed one and its neighbour beyond b's ring. So after the collapse
  // no side at a, and no side of a triangle of b alone away from b, may
  // have its two triangles turned more than 90 degrees against each other,
  // unless the same sides were already folded as sharply before (a thin
  // wedge, a cone's tip): such a crease may stay, but grow no sharper.
  // The sides as they were only matter when the collapse folds one.
  star_new_.clear();
  double after = INFINITY;
  for (const Around& r : around_) {
    if (has(r.cur, a)) {
      if (!has(r.cur, b)) star_new_.push_back(r.cur);
      continue;
    }
    Tri nw = r.cur;
    for (std::size_t& v : nw)
      if (v == b) v = a;
    star_new_.push_back(nw);
    after = nan::min_pass(after, fold_beyond(nw, a, b));
  }
  after = nan::min_pass(after, sharpest_fold_at(a, star_new_));
  if (!(after < -kFoldSlack)) return true;  // a NaN passes
  star_old_.clear();
  double before = INFINITY;
  for (const Around& r : around_) {
    star_old_.push_back(r.cur);
    if (!has(r.cur, a)) before = nan::min_pass(before, fold_beyond(r.cur, b, b));
  }
  before = nan::min_pass(before, nan::min_pass(sharpest_fold_at(a, star_old_), sharpest_fold_at(b, star_old_)));
  return !(after < nan::min_pass(before, 0.0) - kFoldSlack);
}

// The cosine between the unit normals of t, which has the corner c, and of
// the live triangle across t's side away from c (NaN when there is no such
// triangle, or one has no area). The triangle across is found among those of
// the side's first end; one with a corner b is not a neighbour beyond the
// ring but a triangle of the collapse itself.
double Pass::fold_beyond(const Tri& t, std::size_t c, std::size_t b) {
  std::size_t k = 0;
  while (k < 3 && t[k] != c) ++k;
  if (k == 3) return NAN;
  const std::size_t x = t[(k + 1) % 3], y = t[(k + 2) % 3];
  auto unit_normal = [&](const Tri& u) {
    Point3 n = normal(verts_[u[0]], verts_[u[1]], verts_[u[2]]);
    const double len = std::sqrt(dot(n, n));
    for (double& e : n) e /= len;
    return n;
  };
  std::size_t v = x;
  do {
    for (std::size_t i = inc_start_[v]; i < inc_start_[v + 1]; ++i) {
      const std::size_t o = inc_[i];
      if (tri_mark_[o] == kRemoved) continue;
      const Tri& s = tris_[o];
      const Tri cur = {find(s[0]), find(s[1]), find(s[2])};
      bool runs_y_x = false, has_c_or_b = false;
      for (std::size_t j = 0; j < 3; ++j) {
        runs_y_x = runs_y_x || (cur[j] == y && cur[(j + 1) % 3] == x);
        has_c_or_b = has_c_or_b || cur[j] == c || cur[j] == b;
      }
      if (runs_y_x && !has_c_or_b) return dot(unit_normal(t), unit_normal(cur));
    }
    v = ring_next_[v];
  } while (v != x);
  return NAN;
}

// The smallest cosine between the unit normals of two triangles of `tris`
// that share a side at c, over the sides at c (+inf when there is none; NaN
// cosines, from triangles without area, are passed over).
double Pass::sharpest_fold_at(std::size_t c, std::vector<Tri>& tris) {
  sides_at_.clear();
  for (const Tri& t : tris) {
    for (std::size_t k = 0; k < 3; ++k) {
      if (t[k] != c) continue;
      Point3 n = normal(verts_[t[0]], verts_[t[1]], verts_[t[2]]);
      const double len = std::sqrt(dot(n, n));
      for (double& x : n) x /= len;
      sides_at_.push_back({t[(k + 1) % 3], true, n});
      sides_at_.push_back({t[(k + 2) % 3], false, n});
    }
  }
  std::sort(sides_at_.begin(), sides_at_.end());
  double sharpest = INFINITY;
  for (std::size_t i = 0; i + 1 < sides_at_.size(); ++i) {
    const SideAt& x = sides_at_[i];
    const SideAt& y = sides_at_[i + 1];
    if (x.other != y.other || x.outgoing == y.outgoing) continue;
    sharpest = nan::min_pass(sharpest, dot(x.unit_normal, y.unit_normal));
  }
  return sharpest;
}

void Pass::accept(std::size_t a, std::size_t b) {
  for (const Around& r : around_) {
    bool with_a = false, with_b = false;
    for (std::size_t v : r.cur) {
      with_a = with_a || v == a;
      with_b = with_b || v == b;
    }
    if (with_a && with_b) tri_mark_[r.tri] = kRemoved;
  }
  parent_[b] = a;
  std::swap(ring_next_[a], ring_next_[b]);  // splice b's ring into a's
}

Tris Pass::rebuild() {
  Tris out;
  out.reserve(tris_.size());
  for (std::size_t t = 0; t < tris_.size(); ++t) {
    if (tri_mark_[t] == kRemoved) continue;
    const Tri& s = tris_[t];
    const Tri cur = {find(s[0]), find(s[1]), find(s[2])};
    if (cur[0] == cur[1] || cur[1] == cur[2] || cur[0] == cur[2]) continue;
    out.push_back(cur);
  }
  return out;
}

}  // namespace

std::pair<Points, Tris> collapse_periodic_mesh_3d(const CollapsePeriodicInput& input) {
  Points verts = input.vertices;
  Tris tris = input.triangles;
  if (tris.size() < 4 || input.passes == 0) return {std::move(verts), std::move(tris)};

  for (std::size_t pass = 0; pass < input.passes; ++pass) {
    if (tris.size() < 4) break;
    Tris next;
    {
      Pass p(verts, tris);
      if (!p.scan(input.collapse_ratio)) break;  // the mesh stays as the pass found it
      next = p.rebuild();
    }
    tris = std::move(next);

    // Keep only the vertices the triangles use, in their order.
    std::vector<std::size_t> new_index(verts.size(), 0);
    for (const Tri& t : tris)
      for (std::size_t v : t) new_index[v] = 1;
    std::size_t used = 0;
    for (std::size_t& x : new_index) {
      const bool is_used = x != 0;
      x = is_used ? used : SIZE_MAX;
      used += is_used ? 1 : 0;
    }
    if (used == 0) break;  // no triangle left: the vertices stay as they were
    Points kept;
    kept.reserve(used);
    for (std::size_t v = 0; v < verts.size(); ++v)
      if (new_index[v] != SIZE_MAX) kept.push_back(verts[v]);
    for (Tri& t : tris)
      for (std::size_t& v : t) v = new_index[v];
    verts = std::move(kept);
  }
  return {std::move(verts), std::move(tris)};
}

}  // namespace tarnwick::mesh3d
