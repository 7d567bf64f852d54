#include "cdt/triangulation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string>

#include "base/fail.hpp"
#include "base/fmt.hpp"
#include "cdt/sides.hpp"

namespace tarnwick::cdt::triangulation {

using types::Point;

namespace {

// Coordinates of magnitude below 2^-142 (but not zero) are refused by the
// triangulation; they are flushed to +0.0 first.
constexpr double TINY = 0x1p-142;

double flush(double x) { return (x != 0.0 && std::fabs(x) < TINY) ? 0.0 : x; }

bool toggles(const Point& g, const Point& qj, const Point& qi) {
  if ((g[1] < qj[1]) != (g[1] < qi[1])) {
    const double x = (qj[0] - qi[0]) * ((g[1] - qi[1]) / (qj[1] - qi[1])) + qi[0];
    return x > g[0];
  }
  return false;
}

// Every face's canonical corners, in ascending order (the triangle order),
// as the rows of `rows` (Corners, or the export's triangles): a counting
// sort by the first (smallest) corner, then each bucket (the few faces
// whose smallest corner it is) sorted on its own. Faces are distinct, so the order is the same as a plain sort's.
// With `wires`, the counting sweep also collects every constraint edge
// once, as the key (smaller, larger), ascending: each lies on one face or
// two, so the keys of the faces' constraint edges, sorted and without
// repeats, are all of them. Without faces (all vertices on a line) the
// triangulation keeps them apart, and they are asked for there. With
// `keep` (a flag per face slot) only the faces flagged are listed.
template <class Row>
void sorted_faces(const cdt2::Cdt& tri, std::vector<Row>& rows, std::vector<EdgeKey>* wires = nullptr,
                  const std::vector<std::uint8_t>* keep = nullptr) {
  const std::size_t nv = tri.vertex_count();
  const std::uint8_t* const kept = keep != nullptr ? keep->data() : nullptr;
  std::vector<std::uint32_t> start(nv + 1, 0);
  if (wires == nullptr) {
    tri.for_each_face_slot([&](cdt2::Cdt::FaceSlot t, Handle a, Handle b, Handle c) {
      if (kept == nullptr || kept[t] != 0) ++start[std::min({a, b, c}) + std::size_t{1}];
    });
  } else {
    wires->clear();
    tri.for_each_face_slot([&](cdt2::Cdt::FaceSlot t, Handle a, Handle b, Handle c) {
      if (kept == nullptr || kept[t] != 0) ++start[std::min({a, b, c}) + std::size_t{1}];
      // The edge facing each corner.
      if (tri.constrained_in_slot(t, 0)) wires->push_back(tw::edge_key(b, c));
      if (tri.constrained_in_slot(t, 1)) wires->push_back(tw::edge_key(c, a));
      if (tri.constrained_in_slot(t, 2)) wires->push_back(tw::edge_key(a, b));
    });
    if (tri.face_count() == 0) {
      for (const cdt2::Edge& e : tri.constrained_edges()) wires->push_back(tw::edge_key(e.a, e.b));
    } else {
      std::sort(wires->begin(), wires->end());
      wires->erase(std::unique(wires->begin(), wires->end()), wires->end());
    }
  }
  for (std::size_t v = 0; v < nv; ++v) start[v + 1] += start[v];
  rows.resize(start[nv]);
  Row* const out = rows.data();
  tri.for_each_face_slot([&](cdt2::Cdt::FaceSlot s, Handle a, Handle b, Handle c) {
    if (kept != nullptr && kept[s] == 0) return;
    const Corners t = canonical_masked(a, b, c);
    out[start[t[0]]++] = {t[0], t[1], t[2]};
  });
  // The fill moved every bucket start to the next one's. A bucket's faces
  // share their first corner, so the other two, packed into one word,
  // order them.
  auto key = [](const Row& t) { return (static_cast<std::uint64_t>(t[1]) << 32) | t[2]; };
  std::size_t lo = 0;
  for (std::size_t v = 0; v < nv; ++v) {
    const std::size_t hi = start[v];
    if (hi - lo == 2) {
      // Two faces (the common case) are ordered by selection rather than
      // by a branch.
      const Row x = out[lo], y = out[lo + 1];
      const bool swap = key(x) > key(y);
      out[lo] = swap ? y : x;
      out[lo + 1] = swap ? x : y;
    } else if (hi - lo > 2 && hi - lo <= 8) {
      // A few more: their words sorted at a fixed width, padded with the
      // largest word, by a network that does not branch on them.
      std::uint64_t w[8];
      for (std::size_t j = 0; j < 8; ++j) w[j] = lo + j < hi ? key(out[lo + j]) : ~std::uint64_t{0};
      sides::sort8(w);
      using C = typename Row::value_type;
      for (std::size_t j = 0; lo + j < hi; ++j)
        out[lo + j] = {static_cast<C>(v), static_cast<C>(w[j] >> 32), static_cast<C>(w[j] & 0xFFFFFFFFu)};
    } else if (hi - lo > 8) {
      std::sort(out + lo, out + hi);
    }
    lo = hi;
  }
}

// How far a computed crossing of an edge whose u-range is [lo, hi] can
// stray from that range: x = (q[j].u − q[i].u)·f + q[i].u with f in [0, 1]
// (the straddle makes |g.v − q[i].v| <= |q[j].v − q[i].v|) strays by a few
// ulps of the largest |u| at most; where the arithmetic is subnormal it is
// exact. The margin is far wider than either.
double crossing_margin(double lo, double hi) { return 1e-12 * std::max(std::fabs(lo), std::fabs(hi)) + 0x1p-1022; }

}  // namespace

// Edge i runs from q[i - 1] (cyclically) to q[i].
template <class F>
void CrossingTest::for_each_edge(F&& f) const {
  const std::size_t n = q_.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Point& a = q_[i == 0 ? n - 1 : i - 1];
    const Point& c = q_[i];
    if (std::isnan(a[0]) || std::isnan(a[1]) || std::isnan(c[0]) || std::isnan(c[1])) continue;
    if (a[1] == c[1]) continue;
    f(i, band(std::min(a[1], c[1])), band(std::max(a[1], c[1])));
  }
}

CrossingTest::CrossingTest(std::vector<Point> q) : q_(std::move(q)) {
  const std::size_t n = q_.size();
  if (n > 0) {
    double ulo = q_[0][0], uhi = ulo, vlo = q_[0][1], vhi = vlo;
    bool finite = true;
    for (const Point& p : q_) {
      finite = finite && std::isfinite(p[0]) && std::isfinite(p[1]);
      ulo = std::min(ulo, p[0]);
      uhi = std::max(uhi, p[0]);
      vlo = std::min(vlo, p[1]);
      vhi = std::max(vhi, p[1]);
    }
    // x = (q[j].u − q[i].u)·f + q[i].u with f in [0, 1] lies within a few
    // ulps of the largest |u| of the edge's range; 1e-12 of it is far more.
    const double margin = 1e-12 * std::max(std::fabs(ulo), std::fabs(uhi));
    if (finite && std::isfinite(margin)) {
      boxed_ = true;
      u_lo_ = ulo - margin;
      u_hi_ = uhi + margin;
      v_lo_ = vlo;
      v_hi_ = vhi;
    }
  }
  if (n < 16) return;
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (const Point& p : q_) {
    if (std::isnan(p[1])) continue;
    lo = std::min(lo, p[1]);
    hi = std::max(hi, p[1]);
  }
  if (!std::isfinite(lo) || !std::isfinite(hi) || !(hi > lo)) return;
  v0_ = lo;
  // Narrow bands hold few edges each; where the edges would fill them too
  // often, wider ones are tried. The fill is counted before it is made.
  std::size_t total = 0;
  for (const std::size_t bands : {2 * n, n / 2}) {
    bands_ = bands;
    scale_ = static_cast<double>(bands_) / (hi - lo);
    if (!std::isfinite(scale_)) return;
    total = 0;
    for_each_edge([&](std::size_t, std::size_t b0, std::size_t b1) { total += b1 - b0 + 1; });
    if (total <= 16 * n) break;
  }
  if (total > 16 * n) return;
  std::vector<std::uint32_t> count(bands_ + 1, 0);
  for_each_edge([&](std::size_t, std::size_t b0, std::size_t b1) {
    for (std::size_t b = b0; b <= b1; ++b) ++count[b + 1];
  });
  for (std::size_t b = 0; b < bands_; ++b) count[b + 1] += count[b];
  start_ = count;
  edges_.resize(total);
  const double inf = std::numeric_limits<double>::infinity();
  for_each_edge([&](std::size_t e, std::size_t b0, std::size_t b1) {
    const Point& a = q_[e == 0 ? n - 1 : e - 1];
    const Point& c = q_[e];
    BandEdge r{std::min(a[1], c[1]), std::max(a[1], c[1]), -inf, inf, static_cast<std::uint32_t>(e)};
    const double u_lo = std::min(a[0], c[0]), u_hi = std::max(a[0], c[0]);
    const double margin = crossing_margin(u_lo, u_hi);
    if (std::isfinite(u_lo) && std::isfinite(u_hi) && std::isfinite(margin)) {
      r.u_left = u_lo - margin;
      r.u_right = u_hi + margin;
    }
    for (std::size_t b = b0; b <= b1; ++b) edges_[count[b]++] = r;
  });
  indexed_ = true;
}

std::size_t CrossingTest::band(double v) const {
  const double t = (v - v0_) * scale_;
  if (!(t > 0.0)) return 0;
  if (t >= static_cast<double>(bands_ - 1)) return bands_ - 1;
  return static_cast<std::size_t>(t);
}

bool CrossingTest::inside_plain(const Point& g, const std::vector<Point>& q) {
  bool in = false;
  const std::size_t n = q.size();
  std::size_t j = n - 1;
  for (std::size_t i = 0; i < n; ++i) {
    if (toggles(g, q[j], q[i])) in = !in;
    j = i;
  }
  return in;
}

bool CrossingTest::inside(const Point& g) const {
  if (boxed_ && (!(g[1] >= v_lo_) || g[1] >= v_hi_ || g[0] > u_hi_ || g[0] < u_lo_)) return false;
  if (!indexed_) return inside_plain(g, q_);
  // Below every vertex (or NaN): no edge straddles g's height.
  if (!(g[1] >= v0_)) return false;
  bool in = false;
  const std::size_t b = band(g[1]);
  const double gu = g[0], gv = g[1];
  // Usually every straddling edge lies clear of g to one side: the parity
  // is then counted without a branch per edge, and only otherwise are the
  // edges gone through again with the crossings computed.
  bool unsure = false;
  for (std::size_t k = start_[b]; k < start_[b + 1]; ++k) {
    const BandEdge& e = edges_[k];
    const bool straddles = (e.v_lower <= gv) & (gv < e.v_upper);
    const bool left = gu < e.u_left;
    in ^= straddles & left;
    unsure |= straddles & !left & !(gu > e.u_right);
  }
  if (!unsure) return in;
  in = false;
  for (std::size_t k = start_[b]; k < start_[b + 1]; ++k) {
    const BandEdge& e = edges_[k];
    if (!(e.v_lower <= gv) || !(gv < e.v_upper)) continue;
    if (gu < e.u_left) {
      in = !in;
    } else if (!(gu > e.u_right)) {
      const std::size_t i = e.i;
      const std::size_t j = i == 0 ? q_.size() - 1 : i - 1;
      if (toggles(g, q_[j], q_[i])) in = !in;
    }
  }
  return in;
}

bool Region::contains_by_edges(const Point& g) const {
  if (polygons_.empty()) return true;
  if (polygons_[0].size() < 3) return false;
  if (!polygons_[0].inside(g)) return false;
  for (std::size_t h = 1; h < polygons_.size(); ++h) {
    if (polygons_[h].size() < 3) continue;
    if (polygons_[h].inside(g)) return false;
  }
  return true;
}

void Region::add_cells(std::size_t cells) {
  cells_.clear();
  cols_ = rows_ = 0;
  if (polygons_.empty() || polygons_[0].size() < 3 || cells == 0) return;
  for (const CrossingTest& p : polygons_)
    if (p.size() >= 3)
      for (const Point& q : p.points())
        if (!std::isfinite(q[0]) || !std::isfinite(q[1])) return;
  const std::vector<Point>& outer = polygons_[0].points();
  double ulo = outer[0][0], uhi = ulo, vlo = outer[0][1], vhi = vlo;
  for (const Point& q : outer) {
    ulo = std::min(ulo, q[0]);
    uhi = std::max(uhi, q[0]);
    vlo = std::min(vlo, q[1]);
    vhi = std::max(vhi, q[1]);
  }
  const double w = uhi - ulo, h = vhi - vlo;
  if (!(w > 0.0) || !(h > 0.0) || !std::isfinite(w * h)) return;
  const double want = static_cast<double>(cells);
  const double side = std::sqrt(w * h / want);
  const double cols = std::clamp(std::ceil(w / side), 1.0, want), rows = std::clamp(std::ceil(h / side), 1.0, want);
  if (!(cols * rows <= 2.0 * want)) return;
  const double su = cols / w, sv = rows / h;
  if (!std::isfinite(su) || !std::isfinite(sv)) return;

  // The cells that a closed range [lo, hi] of one axis meets once each cell
  // is widened by 1/128 of a cell to either side: those within 1/64 of a
  // cell of it, which leaves room for the rounding of the scaled values
  // (far below 1/128 of a cell). Ranges beyond the grid are cut to it; a
  // range whose ends do not scale to numbers (not met with finite
  // coordinates, but then no cells are laid) covers the whole axis.
  bool scaled = true;
  auto reach = [&](double lo, double hi, double origin, double scale, double count) {
    const double a = std::floor((lo - origin) * scale - 1.0 / 64);
    const double b = std::floor((hi - origin) * scale + 1.0 / 64);
    if (std::isnan(a) || std::isnan(b)) {
      scaled = false;
      return std::pair<std::size_t, std::size_t>{0, static_cast<std::size_t>(count) - 1};
    }
    return std::pair<std::size_t, std::size_t>{static_cast<std::size_t>(std::clamp(a, 0.0, count - 1.0)),
                                               static_cast<std::size_t>(std::clamp(b, 0.0, count - 1.0))};
  };
  // Every edge's box, flat and zero-length edges too (they are part of the
  // outline even where no crossing is counted on them), its u-range
  // widened as the crossing test widens it.
  struct Box {
    std::size_t i0, i1, j0, j1;
  };
  std::vector<Box> boxes;
  double covered = 0.0, edges = 0.0;
  for (const CrossingTest& p : polygons_) {
    if (p.size() < 3) continue;
    const std::vector<Point>& q = p.points();
    const std::size_t n = q.size();
    edges += static_cast<double>(n);
    for (std::size_t e = 0; e < n; ++e) {
      const Point& a = q[e == 0 ? n - 1 : e - 1];
      const Point& c = q[e];
      const double lo = std::min(a[0], c[0]), hi = std::max(a[0], c[0]);
      const double margin = crossing_margin(lo, hi);
      const auto [i0, i1] = reach(lo - margin, hi + margin, ulo, su, cols);
      const auto [j0, j1] = reach(std::min(a[1], c[1]), std::max(a[1], c[1]), vlo, sv, rows);
      boxes.push_back({i0, i1, j0, j1});
      covered += static_cast<double>(i1 - i0 + 1) * static_cast<double>(j1 - j0 + 1);
    }
  }
  // Long slanted edges cover many cells with their boxes; there the cells
  // would cost more than they save.
  if (!scaled || covered > 4.0 * cols * rows + 64.0 * edges) return;
  cols_ = static_cast<std::size_t>(cols);
  rows_ = static_cast<std::size_t>(rows);
  u0_ = ulo;
  v0_ = vlo;
  su_ = su;
  sv_ = sv;
  cells_.assign(cols_ * rows_, 0);
  for (const Box& b : boxes)
    for (std::size_t j = b.j0; j <= b.j1; ++j)
      std::fill(cells_.begin() + static_cast<std::ptrdiff_t>(j * cols_ + b.i0),
                cells_.begin() + static_cast<std::ptrdiff_t>(j * cols_ + b.i1 + 1), NEAR);
  for (std::size_t j = 0; j < rows_; ++j) {
    std::uint8_t* row = cells_.data() + j * cols_;
    const double v = v0_ + (static_cast<double>(j) + 0.5) / sv_;
    std::uint8_t answer = 0;
    for (std::size_t i = 0; i < cols_; ++i) {
      if (row[i] == NEAR) continue;
      if (i == 0 || row[i - 1] == NEAR)
        answer = contains_by_edges({u0_ + (static_cast<double>(i) + 0.5) / su_, v}) ? 1 : 0;
      row[i] = answer;
    }
  }
}

namespace {

// The size of the numbers in the wire points: the larger extent of their
// box or largest magnitude, over finite coordinates; 0 when there are none.
double wire_scale(const std::vector<Point>& points) {
  double ulo = 0.0, uhi = 0.0, vlo = 0.0, vhi = 0.0, mag = 0.0;
  bool any = false;
  for (const Point& p : points) {
    if (!std::isfinite(p[0]) || !std::isfinite(p[1])) continue;
    if (!any) {
      ulo = uhi = p[0];
      vlo = vhi = p[1];
      any = true;
    }
    ulo = std::min(ulo, p[0]);
    uhi = std::max(uhi, p[0]);
    vlo = std::min(vlo, p[1]);
    vhi = std::max(vhi, p[1]);
    mag = std::max({mag, std::fabs(p[0]), std::fabs(p[1])});
  }
  const double s = std::max({uhi - ulo, vhi - vlo, mag});
  return std::isfinite(s) ? s : 0.0;
}

}  // namespace

namespace {

constexpr std::uint32_t NO_FACE = 0xFFFFFFFFu;

// keep_regions on any store of faces. `Faces` numbers its faces below
// count() (a number there may hold no face: is_face) and gives for face f
// its corners (the order its area and centroid are computed in), and for
// each of its three sides k whether it is a wire segment (wire) and the
// face across it (across; NO_FACE on the hull of the triangulation);
// before(f, g) orders faces of equal fatness, the earlier one being the
// region's fattest.
template <class Faces>
std::vector<std::uint8_t> decide_regions(const Faces& faces, const std::vector<Point>& at, const Region& region,
                                         double scale) {
  const std::size_t nf = faces.count();
  std::vector<std::uint8_t> keep(nf, 0);

  // Regions by a walk over the sides that are no wire segment. A region
  // with such a side on the hull of the triangulation is outside every
  // wire: from there the plane beyond the hull is reached without crossing
  // one.
  constexpr std::uint32_t NONE = 0xFFFFFFFFu;
  std::vector<std::uint32_t> region_of(nf, NONE);
  std::vector<std::uint8_t> on_hull;
  std::vector<std::uint32_t> stack;
  for (std::size_t f0 = 0; f0 < nf; ++f0) {
    if (region_of[f0] != NONE || !faces.is_face(f0)) continue;
    const std::uint32_t r = static_cast<std::uint32_t>(on_hull.size());
    on_hull.push_back(0);
    region_of[f0] = r;
    stack.push_back(static_cast<std::uint32_t>(f0));
    while (!stack.empty()) {
      const std::uint32_t f = stack.back();
      stack.pop_back();
      for (int k = 0; k < 3; ++k) {
        if (faces.wire(f, k)) continue;
        const std::uint32_t g = faces.across(f, k);
        if (g == NO_FACE) {
          on_hull[r] = 1;
        } else if (region_of[g] == NONE) {
          region_of[g] = r;
          stack.push_back(g);
        }
      }
    }
  }

  // Within a region every point lies on the same side of every wire, so
  // the crossing test gives one answer for all of it, where it can be
  // trusted: at the centroid of a face whose sides all lie farther from it
  // than the rounding of the wires' numbers (a third of the face's smallest
  // height is the centroid's distance from its nearest side). Each such
  // face votes; where none does, the region's fattest face decides. The
  // answers can only differ where a wire segment was left without its
  // constraint (the triangulation gives up on dozens of segments crossing
  // within a hair of each other): such a region is not one piece of the
  // face, and there every face is decided by its own centroid.
  const std::size_t nr = on_hull.size();
  const double tol = 3e-9 * scale;
  std::vector<std::uint32_t> votes_in(nr, 0), votes_out(nr, 0), fattest(nr, NONE);
  std::vector<double> best(nr, -1.0);
  auto centroid = [&](std::size_t f) {
    const auto t = faces.corners(f);
    return types::centroid(at[t[0]], at[t[1]], at[t[2]]);
  };
  for (std::size_t f = 0; f < nf; ++f) {
    if (region_of[f] == NONE) continue;
    const auto t = faces.corners(f);
    const Point& a = at[t[0]];
    const Point& b = at[t[1]];
    const Point& c = at[t[2]];
    const double cross = std::fabs(types::orient(a, b, c));
    auto sq = [](const Point& p, const Point& q) {
      const double du = q[0] - p[0], dv = q[1] - p[1];
      return du * du + dv * dv;
    };
    const double longest = std::sqrt(std::max({sq(a, b), sq(b, c), sq(c, a)}));
    const double h = longest > 0.0 ? cross / longest : 0.0;  // NaN stays NaN
    const std::uint32_t r = region_of[f];
    if (h > best[r] || (h == best[r] && faces.before(f, fattest[r]))) {
      best[r] = h;
      fattest[r] = static_cast<std::uint32_t>(f);
    }
    if (h > tol) {
      if (region.contains(types::centroid(a, b, c)))
        ++votes_in[r];
      else
        ++votes_out[r];
    }
  }
  for (std::size_t f = 0; f < nf; ++f) {
    const std::uint32_t r = region_of[f];
    if (r == NONE) continue;
    const bool out_known = votes_out[r] != 0 || on_hull[r] != 0;
    bool in;
    if (votes_in[r] != 0 && out_known)
      in = region.contains(centroid(f));
    else if (votes_in[r] != 0)
      in = true;
    else if (out_known)
      in = false;
    else
      in = region.contains(centroid(fattest[r] != NONE ? fattest[r] : f));
    keep[f] = in ? 1 : 0;
  }
  return keep;
}

// A list of faces, the sides of each found through the sides that start at
// each vertex (side k of face f runs from corner k to corner k + 1,
// counter-clockwise: the side across (a, b) is the side (b, a) among those
// that start at b), the wire segments by a search in their sorted keys.
struct ListedFaces {
  const std::vector<types::Triangle>& faces;
  const std::vector<EdgeKey>& wire_edges;
  struct Side {
    std::uint32_t to;    // the side's second corner
    std::uint32_t face;  // the face it belongs to
  };
  std::vector<std::uint32_t> start;
  std::vector<Side> sides;
  std::vector<std::uint8_t> wire_end;  // only a side between two ends of wire segments can be one

  ListedFaces(const std::vector<types::Triangle>& faces_in, const std::vector<EdgeKey>& wires, std::size_t nv)
      : faces(faces_in), wire_edges(wires), start(nv + 1, 0), wire_end(nv, 0) {
    for (const types::Triangle& t : faces)
      for (int k = 0; k < 3; ++k) ++start[tw::checked_index(t[k], nv, "face corner") + 1];
    for (std::size_t v = 0; v < nv; ++v) start[v + 1] += start[v];
    sides.resize(start[nv]);
    std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
    for (std::size_t f = 0; f < faces.size(); ++f)
      for (int k = 0; k < 3; ++k)
        sides[fill[faces[f][k]]++] = {static_cast<std::uint32_t>(faces[f][(k + 1) % 3]), static_cast<std::uint32_t>(f)};
    for (const EdgeKey& k : wire_edges)
      if (k.first < nv && k.second < nv) wire_end[k.first] = wire_end[k.second] = 1;
  }
  std::size_t count() const { return faces.size(); }
  bool is_face(std::size_t) const { return true; }
  const types::Triangle& corners(std::size_t f) const { return faces[f]; }
  bool wire(std::size_t f, int k) const {
    const std::size_t a = faces[f][k], b = faces[f][(k + 1) % 3];
    return (wire_end[a] & wire_end[b]) != 0 &&
           std::binary_search(wire_edges.begin(), wire_edges.end(), tw::edge_key(a, b));
  }
  std::uint32_t across(std::size_t f, int k) const {
    const std::size_t a = faces[f][k], b = faces[f][(k + 1) % 3];
    for (std::uint32_t i = start[b]; i < start[b + 1]; ++i)
      if (sides[i].to == a) return sides[i].face;
    return NO_FACE;
  }
  // Faces are visited in list order, so an earlier one is already the
  // fattest when a later one equals it.
  bool before(std::size_t, std::uint32_t) const { return false; }
};

// The triangulation's own faces by storage slot, with its own links to the
// faces across and its constraint flags; corners in the triangle order's
// rotation (smallest handle first), and the order among equally fat faces
// that of the triangle order.
struct SlotFaces {
  const cdt2::Cdt& tri;
  std::size_t count() const { return tri.slot_count(); }
  bool is_face(std::size_t t) const { return tri.face_in_slot(static_cast<cdt2::Cdt::FaceSlot>(t)); }
  Corners corners(std::size_t t) const {
    const cdt2::Face f = tri.corners_in_slot(static_cast<cdt2::Cdt::FaceSlot>(t));
    return canonical_masked(f[0], f[1], f[2]);
  }
  bool wire(std::size_t t, int k) const { return tri.constrained_in_slot(static_cast<cdt2::Cdt::FaceSlot>(t), k); }
  std::uint32_t across(std::size_t t, int k) const {
    const cdt2::Cdt::FaceSlot g = tri.slot_across(static_cast<cdt2::Cdt::FaceSlot>(t), k);
    return g < tri.slot_count() && tri.face_in_slot(g) ? g : NO_FACE;
  }
  bool before(std::size_t t, std::uint32_t u) const { return u != NO_FACE && corners(t) < corners(u); }
};

}  // namespace

std::vector<std::uint8_t> keep_regions(const std::vector<types::Triangle>& faces,
                                       const std::vector<EdgeKey>& wire_edges, const std::vector<Point>& at,
                                       const Region& region, double scale) {
  if (faces.empty()) return {};
  return decide_regions(ListedFaces(faces, wire_edges, at.size()), at, region, scale);
}

std::vector<std::uint8_t> keep_regions(const cdt2::Cdt& tri, const std::vector<Point>& at, const Region& region,
                                       double scale) {
  TW_CHECK(tri.vertex_count() <= at.size(), "face corner out of range");
  return decide_regions(SlotFaces{tri}, at, region, scale);
}


CDT CDT::create(const types::CDTInput& input) {
  CDT cdt;
  cdt.handles_.reserve(input.points.size());
  cdt.tri_.reserve(input.points.size());
  return cdt;
}

void CDT::build(const types::CDTInput& input) {
  const std::size_t n = input.points.size();
  // The points go in as one batch, in a spatially coherent order: taken in
  // wire order, each point of a long straight run would see every thin
  // triangle fanned from the run so far in its cavity, a cost that grows
  // with the square of the wire's length. The handles are those that
  // insertion one by one in input order gives (a new position gets the next
  // handle, a repeated one its first occurrence's). When the first point is
  // refused, the origin takes its place before any later point is inserted,
  // so that case goes one by one.
  std::vector<cdt2::InsertResult> results;
  if (n != 0 && cdt2::check_point(flush(input.points[0][0]), flush(input.points[0][1])) ==
                    cdt2::InsertStatus::inserted) {
    std::vector<double> uv(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
      uv[2 * i] = flush(input.points[i][0]);
      uv[2 * i + 1] = flush(input.points[i][1]);
    }
    results = tri_.insert_batch(uv);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const Point& p = input.points[i];
    const cdt2::InsertResult r = results.empty() ? tri_.insert(flush(p[0]), flush(p[1])) : results[i];
    if (r.ok()) {
      handles_.push_back(r.handle);
      continue;
    }
    if (handles_.empty()) {
      const cdt2::InsertResult origin = tri_.insert(0.0, 0.0);
      TW_CHECK(origin.ok(), "the origin could not be inserted");
      handles_.push_back(origin.handle);
      continue;
    }
    // The nearest vertex pushed so far (to the point before flushing); a
    // later one wins only when strictly nearer. A NaN or infinite coordinate
    // makes every distance NaN or infinite, so such a point maps to the
    // first vertex without a scan (many of them must not cost a scan each).
    Handle best = handles_[0];
    if (!std::isfinite(p[0]) || !std::isfinite(p[1])) {
      handles_.push_back(best);
      continue;
    }
    double best_d = 0.0;
    for (std::size_t k = 0; k < handles_.size(); ++k) {
      const Point q = tri_.position(handles_[k]);
      const double du = q[0] - p[0], dv = q[1] - p[1];
      const double d = du * du + dv * dv;
      if (k == 0 || d < best_d) {
        best = handles_[k];
        best_d = d;
      }
    }
    handles_.push_back(best);
  }

  std::size_t split = 0;
  for (const types::Segment& s : input.segments) {
    const Handle a = handles_[tw::checked_index(s[0], handles_.size(), "segment point index")];
    const Handle b = handles_[tw::checked_index(s[1], handles_.size(), "segment point index")];
    // add_constraint changes nothing when the segment would cross a
    // constraint; then the crossings are split.
    if (!tri_.add_constraint(a, b)) {
      ++split;
      tri_.add_constraint_split_crossings(a, b);
    }
  }
  if (split != 0)
    tw::eprint("    [cdt] split " + fmt::num(split) + "/" + fmt::num(input.segments.size()) +
               " self-intersecting constraint edges (self-touching face boundary)");
}

std::vector<Corners> CDT::triangles() const {
  std::vector<Corners> out;
  sorted_faces(tri_, out);
  return out;
}

std::vector<std::array<Point, 3>> CDT::get_triangle_positions() const {
  std::vector<std::array<Point, 3>> out;
  for (const Corners& t : triangles())
    out.push_back({tri_.position(t[0]), tri_.position(t[1]), tri_.position(t[2])});
  return out;
}

tw::HashSet<Handle> CDT::boundary_handles() const {
  return tw::HashSet<Handle>(handles_.begin(), handles_.end());
}

std::vector<std::vector<Handle>> CDT::vertex_adjacency() const {
  std::vector<std::vector<Handle>> adj(num_vertices());
  tri_.for_each_face([&](Handle a, Handle b, Handle c) {
    const Handle w[3] = {a, b, c};
    for (int k = 0; k < 3; ++k) {
      const Handle x = w[k], y = w[(k + 1) % 3];
      adj[x].push_back(y);
      adj[y].push_back(x);
    }
  });
  for (auto& list : adj) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  return adj;
}

std::vector<std::uint8_t> CDT::wire_edge_vertex_flags() const {
  std::vector<std::uint8_t> flags(num_vertices(), 0);
  for (const cdt2::Edge& e : tri_.constrained_edges()) {
    flags[tw::checked_index(e.a, flags.size(), "constraint vertex")] = 1;
    flags[tw::checked_index(e.b, flags.size(), "constraint vertex")] = 1;
  }
  return flags;
}

types::CDTOutput CDT::into_output(const types::CDTInput& input) && {
  types::CDTOutput out;
  const std::size_t nv = num_vertices();
  // Room for the vertices that edge splitting adds later (a few per
  // thousand in a refined mesh): growing a full array there would copy all
  // of it into fresh memory, while room never used costs nothing.
  out.vertices.reserve(nv + nv / 64 + 16);
  out.vertices.resize(nv);
  const std::span<const double> xy = tri_.positions();
  Point* const at_h = out.vertices.data();
  for (std::size_t h = 0; h < nv; ++h) at_h[h] = {xy[2 * h], xy[2 * h + 1]};

  // Which faces are kept is decided by the wire segments (the constraint
  // edges): they cut the triangulation into regions, faces that reach each
  // other without crossing a wire segment, and a region is kept or dropped
  // whole (see keep_regions). Kept faces are turned counter-clockwise by
  // their corners' positions as exported; a face flat at those positions is
  // left out. Without wires every face is in.
  const bool classify = !input.wires.empty();
  Region region(classify ? wire_polygons(input) : std::vector<CrossingTest>{});
  // With many faces, cells holding two faces each on average.
  if (classify && tri_.face_count() >= 1024) region.add_cells(tri_.face_count() / 2);
  // The regions are found on the triangulation's own links between faces,
  // and only the kept faces are sorted into the triangle list; those flat
  // at their exported positions are then filtered out where they lie (a
  // kept face never moves up).
  std::vector<std::uint8_t> keep;
  if (classify) keep = keep_regions(tri_, out.vertices, region, wire_scale(input.points));
  sorted_faces(tri_, out.triangles, &out.wire_edges, classify ? &keep : nullptr);
  const std::size_t count = out.triangles.size();
  const std::vector<Point>& at = out.vertices;
  types::Triangle* const faces = out.triangles.data();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const types::Triangle t = faces[i];
    const Point& a = at[t[0]];
    const Point& b = at[t[1]];
    const Point& c = at[t[2]];
    const double cross = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
    if (cross > 0.0)
      faces[kept++] = t;
    else if (cross < 0.0)
      faces[kept++] = {t[0], t[2], t[1]};
  }
  out.triangles.resize(kept);
  out.num_boundary = input.points.size();
  return out;
}

std::vector<CrossingTest> wire_polygons(const types::CDTInput& input) {
  std::vector<CrossingTest> polygons;
  const std::size_t nseg = input.segments.size();
  for (const types::Segment& w : input.wires) {
    std::vector<Point> poly;
    for (std::size_t s = w[0]; s < w[1] && s < nseg; ++s)
      poly.push_back(input.points[tw::checked_index(input.segments[s][0], input.points.size(), "segment point index")]);
    if (!poly.empty()) polygons.emplace_back(std::move(poly));
  }
  return polygons;
}

}  // namespace tarnwick::cdt::triangulation
