#include "volume/mesh_improve.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/fail.hpp"
#include "base/fmt.hpp"
#include "base/hash.hpp"
#include "base/knobs.hpp"
#include "base/nan.hpp"
#include "utils/refine_edges.hpp"  // SizeCapExceeded
#include "volume/optimize.hpp"
#include "volume/predicates3d.hpp"
#include "volume/sliver_removal.hpp"

namespace tarnwick::volume::mesh_improve {

namespace {

using predicates3d::orient_3d;
using EdgeKey = std::pair<std::size_t, std::size_t>;

inline FaceKey sorted3(std::size_t a, std::size_t b, std::size_t c) {
  if (a > b) std::swap(a, b);
  if (b > c) std::swap(b, c);
  if (a > b) std::swap(a, b);
  return {a, b, c};
}

inline bool same_face(const std::array<std::uint32_t, 3>& x, const std::array<std::uint32_t, 3>& y) {
  return x[0] == y[0] && x[1] == y[1] && x[2] == y[2];
}

inline bool holds(const Tet& t, std::size_t v) {
  return t[0] == v || t[1] == v || t[2] == v || t[3] == v;
}

inline double orient_of(const std::vector<Point>& p, const Tet& t) {
  return orient_3d(p[t[0]], p[t[1]], p[t[2]], p[t[3]]);
}

inline double squared_length(const Point& a, const Point& b) {
  const double dx = b[0] - a[0], dy = b[1] - a[1], dz = b[2] - a[2];
  return dx * dx + dy * dy + dz * dz;
}

// A tetrahedron counts as flat when its volume is at most FLAT_VOLUME (the
// mesh being at unit size), or when a corner lies within rounding of the
// plane of its opposite face: within ROUNDING_ULPS units in the last place of
// the largest coordinate of the mesh. The second matters on a solid far from
// the origin (an assembly part a million sizes out): its coordinates carry
// rounding many times larger than 1e-12 allows, so four points of a planar
// face, a lattice quad or a midpoint of a face's edge stand off their plane
// by that much, and the tetrahedra they span have volumes well above
// FLAT_VOLUME while being as flat as the coordinates can say. Near the
// origin the second test never adds to the first.
constexpr double FLAT_VOLUME = 1e-12;
constexpr double ROUNDING_ULPS = 64.0;

// Twice the largest face area of the tetrahedron (a, b, c, d).
double largest_twice_area(const Point& a, const Point& b, const Point& c, const Point& d) {
  auto twice_area = [](const Point& x, const Point& y, const Point& z) {
    const double ux = y[0] - x[0], uy = y[1] - x[1], uz = y[2] - x[2];
    const double vx = z[0] - x[0], vy = z[1] - x[1], vz = z[2] - x[2];
    const double nx = uy * vz - uz * vy, ny = uz * vx - ux * vz, nz = ux * vy - uy * vx;
    return std::sqrt(nx * nx + ny * ny + nz * nz);
  };
  return std::max({twice_area(b, c, d), twice_area(a, c, d), twice_area(a, b, d), twice_area(a, b, c)});
}

// Is the tetrahedron (a, b, c, d) of orientation o flat (see FLAT_VOLUME)?
// Its smallest height is |o| over twice its largest face area.
bool is_flat(const Point& a, const Point& b, const Point& c, const Point& d, double o, double round_h) {
  if (!(std::fabs(o) / 6.0 > FLAT_VOLUME)) return true;  // NaN too
  return within_rounding(a, b, c, d, o, round_h);
}

// A midpoint is not added closer than this many target lengths to another
// vertex (see split_phase).
constexpr double SPLIT_SPACING = 0.7;
// Nor closer than this share of the spacing to any vertex, one its edge's
// tetrahedra hold included (see split_phase).
constexpr double SPLIT_CLOSE = 0.25;
// An edge of the outer surface whose triangles there have no angle below
// this is split unless a vertex of the surface crowds its midpoint (see
// split_phase).
constexpr double WELL_SHAPED_DEGREES = 15.0;
// A triangle is well shaped only when its angles clear the limit by this
// much (degrees): every fan triangle of a circle sampled in 24 sections has
// an angle of 15 degrees but for rounding, and rounding alone would
// otherwise judge it, otherwise in other units (such a rod at scales 1e-4
// to 1e4 spread by 7 % in tetrahedra).
constexpr double WELL_SHAPED_MARGIN = 1e-6;

struct SplitCandidate {
  std::size_t a;
  std::size_t b;
  double len2;
};

// The points of the mesh on a hash grid of cells of side `radius`, for
// asking whether a place already has a vertex nearby.
class PointGrid {
 public:
  // An empty grid; `add` fills it.
  explicit PointGrid(double radius) : r2_(radius * radius), inv_(1.0 / radius) {}
  PointGrid(const std::vector<Point>& points, double radius) : PointGrid(radius) {
    cells_.reserve(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) add(i, points[i]);
  }
  void add(std::size_t id, const Point& p) { cells_[key(p)].push_back(id); }
  // Is some point of the grid other than a and b closer to p than the
  // radius, and either held by none of the tetrahedra `ring` names or closer
  // than `close` (a ring vertex that near would be joined to p by an edge
  // too short to keep)?
  bool crowded(const std::vector<Point>& points, const Point& p, std::size_t a, std::size_t b,
               const std::vector<std::size_t>& ring, const std::vector<Tet>& tets, double close) const {
    auto in_ring = [&](std::size_t v) {
      for (std::size_t t : ring)
        if (holds(tets[t], v)) return true;
      return false;
    };
    const double close2 = close * close;
    return any_near(points, p, a, b, [&](std::size_t v, double d2) { return d2 < close2 || !in_ring(v); });
  }
  // Is some point of the grid other than a and b closer to p than `close`
  // (at most the radius)?
  bool near(const std::vector<Point>& points, const Point& p, std::size_t a, std::size_t b,
            double close) const {
    const double close2 = close * close;
    return any_near(points, p, a, b, [&](std::size_t, double d2) { return d2 < close2; });
  }

 private:
  using Key = std::array<std::int64_t, 3>;
  // Does `counts` hold for some point other than a and b closer to p than
  // the radius (given its id and squared distance)?
  template <class Counts>
  bool any_near(const std::vector<Point>& points, const Point& p, std::size_t a, std::size_t b,
                Counts counts) const {
    const Key k = key(p);
    for (std::int64_t dx = -1; dx <= 1; ++dx)
      for (std::int64_t dy = -1; dy <= 1; ++dy)
        for (std::int64_t dz = -1; dz <= 1; ++dz) {
          // Wrapping sums: a saturated key's neighbour is simply not found.
          const auto it = cells_.find(Key{wrap_add(k[0], dx), wrap_add(k[1], dy), wrap_add(k[2], dz)});
          if (it == cells_.end()) continue;
          for (const std::size_t v : it->second) {
            if (v == a || v == b) continue;
            const double d2 = squared_length(points[v], p);
            if (d2 < r2_ && counts(v, d2)) return true;
          }
        }
    return false;
  }
  static std::int64_t wrap_add(std::int64_t x, std::int64_t d) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(x) + static_cast<std::uint64_t>(d));
  }
  Key key(const Point& p) const {
    Key k;
    for (int i = 0; i < 3; ++i) k[i] = tw::nan::sat_i64(std::floor(p[i] * inv_));
    return k;
  }
  double r2_, inv_;
  tw::HashMap<Key, std::vector<std::size_t>> cells_;
};

// The limit on what the improvement may grow the mesh to: the interior-point
// cap of the entry (KORV_MAX_INTERIOR_PTS, but never below a million, since
// that cap judges an estimate of the lattice and small caps are set to
// refuse fine lattices, not small meshes) for the points beyond the
// boundary, and eight tetrahedra per such point. The spacing of the split
// points bounds the growth already; this stops a mesh that would not fit in
// memory with MemoryError instead of letting the process be killed.
struct GrowthCap {
  std::size_t n_boundary = 0;
  double max_points = 2e7;

  void check(std::size_t points, std::size_t tets) const {
    const double added = static_cast<double>(points - std::min(points, n_boundary));
    const double limit =
        std::isnan(max_points) ? std::numeric_limits<double>::infinity() : std::max(max_points, 1e6);
    if (added > limit || static_cast<double>(tets) > 8.0 * limit)
      throw utils::SizeCapExceeded(
          "mesh_volume: improving the mesh would grow it past " + std::to_string(points) + " points and " +
          std::to_string(tets) + " tetrahedra, beyond the interior-point cap of " + tw::fmt::num(limit) +
          " (KORV_MAX_INTERIOR_PTS); use a coarser target_edge_length or raise the cap");
  }
};

// Is no angle of the triangle (a, b, c) below the one whose cosine is
// `cos_limit`? A triangle with a corner on another has no angle to judge
// and is not.
bool well_shaped(const Point& a, const Point& b, const Point& c, double cos_limit) {
  const Point* q[3] = {&a, &b, &c};
  for (int i = 0; i < 3; ++i) {
    const Point& o = *q[i];
    const Point& u = *q[(i + 1) % 3];
    const Point& w = *q[(i + 2) % 3];
    const double ux = u[0] - o[0], uy = u[1] - o[1], uz = u[2] - o[2];
    const double wx = w[0] - o[0], wy = w[1] - o[1], wz = w[2] - o[2];
    const double lengths = std::sqrt((ux * ux + uy * uy + uz * uz) * (wx * wx + wy * wy + wz * wz));
    if (!(lengths > 0.0) || !((ux * wx + uy * wy + uz * wz) <= cos_limit * lengths)) return false;  // NaN too
  }
  return true;
}

// Calls fn with each face of the mesh's outer surface (a face one
// tetrahedron holds), as the face map stores it. The face map must be fresh.
template <class Fn>
void for_each_outer_face(const TetMesh& m, Fn&& fn) {
  const std::vector<FaceRef>& fm = m.face_map;
  for (std::size_t run = 0, next = 0; run < fm.size(); run = next) {
    next = run + 1;
    while (next < fm.size() && same_face(fm[next].face, fm[run].face)) ++next;
    if (next - run == 1) fn(fm[run].face);
  }
}

// How the split pass treats an edge of the outer surface (faces one
// tetrahedron uses): FREE when every surface triangle at it is well shaped,
// SURFACE otherwise; edges not listed are inside the solid. Reads the face
// map, which must be fresh.
enum class EdgeKind : std::uint8_t { SURFACE = 1, FREE = 2 };

tw::HashMap<EdgeKey, EdgeKind> surface_edges(const TetMesh& m, std::vector<std::uint8_t>& surface_vertex) {
  const double cos_limit = std::cos((WELL_SHAPED_DEGREES + WELL_SHAPED_MARGIN) * 3.14159265358979323846 / 180.0);
  tw::HashMap<EdgeKey, EdgeKind> kinds;
  surface_vertex.assign(m.points.size(), 0);
  for_each_outer_face(m, [&](const auto& f) {
    for (const std::uint32_t v : f) surface_vertex[v] = 1;
    const EdgeKind k = well_shaped(m.points[f[0]], m.points[f[1]], m.points[f[2]], cos_limit)
                           ? EdgeKind::FREE
                           : EdgeKind::SURFACE;
    for (const EdgeKey& e : {EdgeKey{f[0], f[1]}, EdgeKey{f[0], f[2]}, EdgeKey{f[1], f[2]}}) {
      const auto [it, fresh] = kinds.try_emplace(e, k);
      if (!fresh && k == EdgeKind::SURFACE) it->second = EdgeKind::SURFACE;
    }
  });
  return kinds;
}

bool coplanar_pair(const std::vector<Point>& p, std::size_t a, std::size_t b, std::size_t z, std::size_t w,
                   double round_h);

// An edge of the outer surface between triangles whose planes turn by less
// than this lies in a gently curved surface (the facets of a finely sampled
// cylinder or cone turn by a few degrees), where the split pass judges it by
// the surface's vertices (see SplitStage).
constexpr double GENTLE_TURN_DEGREES = 20.0;

// The edges of the outer surface with exactly two triangles there, each with
// the far corners of its two triangles. Reads the face map, which must be
// fresh.
tw::HashMap<EdgeKey, std::array<std::size_t, 2>> surface_pairs(const TetMesh& m) {
  constexpr std::size_t NO_APEX = std::numeric_limits<std::size_t>::max();
  tw::HashMap<EdgeKey, std::array<std::size_t, 2>> apexes;
  for_each_outer_face(m, [&](const auto& f) {
    for (int k = 0; k < 3; ++k) {
      const EdgeKey e = tw::edge_key(f[(k + 1) % 3], f[(k + 2) % 3]);
      const auto [it, fresh] = apexes.try_emplace(e, std::array<std::size_t, 2>{f[k], NO_APEX});
      if (!fresh) it->second[1] = it->second[1] == NO_APEX ? f[k] : NO_APEX - 1;
    }
  });
  std::erase_if(apexes, [](const auto& kv) { return kv.second[1] >= NO_APEX - 1; });
  return apexes;
}

// Edges of the outer surface between two triangles there, sorted by how
// the split pass treats them (see SplitStage), from one walk of the
// surface's pairs.
struct SurfacePairs {
  // The two triangles lie in one plane (see coplanar_pair) and one of them
  // is not well shaped.
  tw::HashSet<EdgeKey> needle;
  // They are not in one plane but turn by less than GENTLE_TURN_DEGREES.
  tw::HashSet<EdgeKey> gently_bent;
};

// How the split pass treats an edge of the outer surface between the two
// triangles (a, b, x[0]) and (b, a, x[1]) there, e = (a, b).
enum class PairKind : std::uint8_t { OTHER, NEEDLE, GENTLY_BENT };

PairKind pair_kind(const std::vector<Point>& p, const EdgeKey& e, const std::array<std::size_t, 2>& x,
                   double round_h) {
  static const double cos_limit =
      std::cos((WELL_SHAPED_DEGREES + WELL_SHAPED_MARGIN) * 3.14159265358979323846 / 180.0);
  static const double cos_turn = std::cos(GENTLE_TURN_DEGREES * 3.14159265358979323846 / 180.0);
  auto normal = [&](std::size_t u, std::size_t v, std::size_t w) {
    const double ux = p[v][0] - p[u][0], uy = p[v][1] - p[u][1], uz = p[v][2] - p[u][2];
    const double wx = p[w][0] - p[u][0], wy = p[w][1] - p[u][1], wz = p[w][2] - p[u][2];
    return Point{uy * wz - uz * wy, uz * wx - ux * wz, ux * wy - uy * wx};
  };
  if (coplanar_pair(p, e.first, e.second, x[0], x[1], round_h))
    return !well_shaped(p[e.first], p[e.second], p[x[0]], cos_limit) ||
                   !well_shaped(p[e.first], p[e.second], p[x[1]], cos_limit)
               ? PairKind::NEEDLE
               : PairKind::OTHER;
  // (a, b, z) and (b, a, w) wind alike on a closed surface.
  const Point n1 = normal(e.first, e.second, x[0]), n2 = normal(e.second, e.first, x[1]);
  const double d = (n1[0] * n2[0] + n1[1] * n2[1]) + n1[2] * n2[2];
  const double l = std::sqrt(((n1[0] * n1[0] + n1[1] * n1[1]) + n1[2] * n1[2]) *
                             ((n2[0] * n2[0] + n2[1] * n2[1]) + n2[2] * n2[2]));
  return l > 0.0 && d >= cos_turn * l ? PairKind::GENTLY_BENT : PairKind::OTHER;  // NaN fails
}

SurfacePairs surface_pair_kinds(const TetMesh& m, double round_h) {
  SurfacePairs out;
  for (const auto& [e, x] : surface_pairs(m)) {
    const PairKind k = pair_kind(m.points, e, x, round_h);
    if (k == PairKind::NEEDLE) out.needle.insert(e);
    else if (k == PairKind::GENTLY_BENT) out.gently_bent.insert(e);
  }
  return out;
}

// surface_pair_kinds' verdict on the edge e alone, from `shared`, every
// live tetrahedron at it, on the mesh the kinds would be built from: a
// face of the surface on the edge is one of theirs that no other of them
// holds, and surface_pairs takes the two faces in the face map's order.
PairKind pair_kind_at(const TetMesh& m, const EdgeKey& e, const std::vector<std::size_t>& shared, double round_h) {
  std::array<std::size_t, 2> x{};
  std::size_t n_outer = 0;
  for (const std::size_t t : shared)
    for (const std::size_t v : m.tets[t]) {
      if (v == e.first || v == e.second) continue;
      std::size_t uses = 0;
      for (const std::size_t u : shared) uses += holds(m.tets[u], v) ? 1 : 0;
      if (uses != 1) continue;
      if (n_outer == 2) return PairKind::OTHER;
      x[n_outer++] = v;
    }
  if (n_outer != 2) return PairKind::OTHER;
  if (sorted3(e.first, e.second, x[1]) < sorted3(e.first, e.second, x[0])) std::swap(x[0], x[1]);
  return pair_kind(m.points, e, x, round_h);
}

// How a split pass treats the outer surface. PLAIN: as its triangles are.
// The other two are for a surface that is flipped toward Delaunay within its
// planes after the pass (see surface_flip_phase): CREASES_FIRST leaves the
// edges between two triangles of one plane with a needle among them for a
// second call, THEN_THE_REST, which takes only those that the flips between
// the two left (so that a pass still splits each edge it finds once). Both
// split a long edge of a gently curved surface (see GENTLE_TURN_DEGREES)
// whatever vertices lie near its midpoint, short of one closer than the
// close limit: the lattice under such a surface stops short of it by its own
// depth as under a plane, so a lattice point near a cylinder's long side
// edge kept it whole, and so did the midpoint of the next side edge, a facet
// width away (a hole of 24 facets of 0.52 in a mesh of target 2), or a
// vertex across a narrow hole; every triangle on such a side stayed a
// needle that no flip within a plane can mend. The facets are the sampling
// of the surface, not crowding: their edges split to the target length make
// rows of triangles as wide as the facets (cylinder: 2.2 % of the tets below
// 10 degrees judged by every vertex, 1.7 % by the surface's, 0.85 % so; a box
// minus five such holes 2.9 % and 1.8 %). A sharper crease keeps the rule of
// the inside: split as freely, the creases of a thin rod of a few wide
// facets add tetrahedra its shape does not gain from.
enum class SplitStage : std::uint8_t { PLAIN, CREASES_FIRST, THEN_THE_REST };

// One pass of long-edge splitting; returns the number of splits.
//
// `last_start` holds the phase at which the previous call for this stage
// started, and is set to this one's. An edge all of whose tetrahedra are
// older than that previous call was weighed by it (an edge's stage, like
// all that decides its split, depends only on its tetrahedra: the surface
// triangles at it are their faces) and refused, else its tetrahedra would
// be gone; the points near its midpoint, and the surface's, have only grown
// since. It is refused again without weighing: on a mesh that has settled
// most long edges are crowded, and each pass went through them all. The
// surface and the point grids are only built once an edge needs them.
std::size_t split_phase(TetMesh& m, double thr, double spacing, double round_h, const GrowthCap& growth,
                        SplitStage stage, std::uint32_t& last_start) {
  const std::uint32_t previous = last_start;
  last_start = ++m.phase;
  // The long edges are weighed longest first; lengths here are never NaN,
  // so the comparison is a total order.
  auto before = [](const SplitCandidate& x, const SplitCandidate& y) {
    if (x.len2 != y.len2) return x.len2 > y.len2;
    if (x.a != y.a) return x.a < y.a;
    return x.b < y.b;
  };
  // Every long edge of a tetrahedron new since the previous call once, from
  // the tetrahedra at its smaller end (the incidence lists are fresh): the
  // others are refused unweighed (see above), unless a split here renews
  // their tetrahedra first (see `renewed`).
  std::vector<SplitCandidate> cands;
  std::vector<std::size_t> seen;
  for (std::size_t a = 0; a < m.vert_tets.size(); ++a) {
    seen.clear();
    for (const std::size_t t : m.vert_tets[a]) {
      if (m.dead[t] || m.born[t] < previous) continue;
      for (const std::size_t b : m.tets[t]) {
        if (b <= a) continue;
        const double l2 = squared_length(m.points[a], m.points[b]);
        if (!(l2 > thr) || std::find(seen.begin(), seen.end(), b) != seen.end()) continue;  // NaN never qualifies
        seen.push_back(b);
        cands.push_back({a, b, l2});
      }
    }
  }
  std::sort(cands.begin(), cands.end(), before);
  // The long edges between vertices older than this call that a split here
  // gave new tetrahedra, not among `cands`, yet to come in the order: a
  // heap, the next one first. Edges made by a split (at its midpoint) wait
  // for the next call.
  const std::size_t n_old = m.points.size();
  std::vector<SplitCandidate> renewed;
  tw::HashSet<EdgeKey> in_renewed;
  auto after = [&](const SplitCandidate& x, const SplitCandidate& y) { return before(y, x); };
  std::size_t next_cand = 0;

  std::size_t splits = 0;
  std::vector<std::size_t> shared;
  std::vector<Tet> children;
  // A long edge is split only where the mesh is sparser than the target:
  // when a vertex that none of the edge's tetrahedra holds lies closer to
  // its midpoint than `spacing`, the place already has its vertex, and the
  // midpoint would only crowd it. Without this, the many long edges that fan
  // out from a coarse boundary triangle to the lattice points under it were
  // each split next to those points, pass after pass, and a thin rod or a
  // cube of twelve triangles grew to tens of times the tetrahedra its volume
  // needs. (The vertices of the edge's own tetrahedra are joined to the
  // midpoint by the split; they are the shape being refined, not crowding.)
  //
  // An edge of the outer surface whose triangles are well shaped is judged
  // by the vertices of the surface alone. The lattice stops short of the
  // surface by its own depth, which varies with where the surface cuts it
  // (a face slanted to the lattice axes meets the lattice at every depth):
  // a lattice point under a long surface edge crowded its midpoint, the
  // surface stayed in triangles several target lengths across, and every
  // tetrahedron standing on one was flat. Its triangles stay well shaped
  // when halved, so such an edge is split as a surface of its own. Halving
  // a needle triangle of the surface makes needles again (around a vertex
  // that many needles share, always), so its edges keep the rule above:
  // split freely they cost tetrahedra and shape (a cylinder's sides and
  // caps: 3.3 % below 10 degrees became 5.5 %). A long edge of a gently
  // curved surface is split unless a vertex is closer than the limit below
  // (see SplitStage).
  //
  // Whatever the edge, no midpoint comes closer than SPLIT_CLOSE of the
  // spacing to any vertex: two edges that cross inside a flat tetrahedron
  // would otherwise each be split, the second one's ring holding the first
  // one's midpoint, at two places a rounding apart.
  //
  // The edges a stage takes, the surface's kinds of edges and the grids
  // are those of the mesh as the phase found it: each is built before the
  // first split.
  std::optional<SurfacePairs> pairs;
  std::optional<PointGrid> grid, surface_grid;
  tw::HashMap<EdgeKey, EdgeKind> kinds;
  bool grids_built = false;
  const double close = SPLIT_CLOSE * spacing;
  for (;;) {
    SplitCandidate c;
    if (!renewed.empty() && (next_cand == cands.size() || before(renewed.front(), cands[next_cand]))) {
      std::pop_heap(renewed.begin(), renewed.end(), after);
      c = renewed.back();
      renewed.pop_back();
    } else if (next_cand < cands.size()) {
      c = cands[next_cand++];
    } else {
      break;
    }
    const std::size_t a = c.a, b = c.b;
    if (a >= m.vert_tets.size()) continue;
    const bool creases_first = stage == SplitStage::CREASES_FIRST;
    if (pairs && pairs->needle.contains(EdgeKey{a, b}) == creases_first) continue;  // another stage's
    shared.clear();
    bool changed = false;
    for (std::size_t t : m.vert_tets[a]) {
      if (m.dead[t]) continue;
      if (holds(m.tets[t], b)) {
        shared.push_back(t);
        changed = changed || m.born[t] >= previous;
      }
    }
    if (shared.empty() || !changed) continue;
    // Until the phase's first split the mesh is the one the surface's kinds
    // are of, and an edge is judged by its own tetrahedra: a phase that
    // refuses every edge it weighs never walks the whole surface.
    PairKind pair = PairKind::OTHER;
    if (stage != SplitStage::PLAIN) {
      pair = !pairs                                       ? pair_kind_at(m, EdgeKey{a, b}, shared, round_h)
             : pairs->needle.contains(EdgeKey{a, b})      ? PairKind::NEEDLE
             : pairs->gently_bent.contains(EdgeKey{a, b}) ? PairKind::GENTLY_BENT
                                                          : PairKind::OTHER;
      if ((pair == PairKind::NEEDLE) == creases_first) continue;
    }
    if (!grids_built && spacing > 0.0) {
      grid.emplace(m.points, spacing);
      std::vector<std::uint8_t> surface_vertex;
      kinds = surface_edges(m, surface_vertex);
      surface_grid.emplace(spacing);
      for (std::size_t v = 0; v < surface_vertex.size(); ++v)
        if (surface_vertex[v] != 0) surface_grid->add(v, m.points[v]);
    }
    grids_built = true;

    const Point& pa = m.points[a];
    const Point& pb = m.points[b];
    const Point pm = {(pa[0] + pb[0]) * 0.5, (pa[1] + pb[1]) * 0.5, (pa[2] + pb[2]) * 0.5};
    const auto kind = kinds.find(EdgeKey{a, b});
    const bool on_surface = kind != kinds.end();
    if (grid) {
      const bool bent = on_surface && pair == PairKind::GENTLY_BENT;
      const bool free = on_surface && kind->second == EdgeKind::FREE;
      if (bent) {
        if (grid->near(m.points, pm, a, b, close)) continue;
      } else if (free ? surface_grid->crowded(m.points, pm, a, b, shared, m.tets, close) ||
                     grid->near(m.points, pm, a, b, close)
               : grid->crowded(m.points, pm, a, b, shared, m.tets, close))
        continue;
    }
    const std::size_t mid = m.points.size();
    children.clear();
    bool ok = true;
    for (std::size_t t : shared) {
      const Tet& tv = m.tets[t];
      std::size_t other[2];
      int n_other = 0;
      for (std::size_t v : tv) {
        if (v == a || v == b) continue;
        if (n_other == 2) {
          n_other = 3;
          break;
        }
        other[n_other++] = v;
      }
      if (n_other != 2) {
        ok = false;
        break;
      }
      const std::size_t cv = other[0], dv = other[1];
      const Point& pc = m.points[cv];
      const Point& pd = m.points[dv];
      // Child (x, y, c, d), swapped to (x, y, d, c) when negative; too flat
      // (|orientation| below 1e-15, or flat as is_flat says, either sign)
      // abandons the split, and so does a child
      // whose sign differs from the parent's in the same order: the rounded
      // midpoint lies beyond a face there, and the child would overlap its
      // neighbour.
      const double parent = orient_3d(pa, pb, pc, pd);
      auto child = [&](std::size_t x, std::size_t y, const Point& px, const Point& py, double o) {
        if ((o < 0.0) != (parent < 0.0)) return false;
        if (!(std::fabs(o) >= 1e-15)) return false;  // NaN too
        if (is_flat(px, py, pc, pd, o, round_h)) return false;
        if (o < 0.0) children.push_back({x, y, dv, cv});
        else children.push_back({x, y, cv, dv});
        return true;
      };
      if (!child(a, mid, pa, pm, orient_3d(pa, pm, pc, pd)) || !child(mid, b, pm, pb, orient_3d(pm, pb, pc, pd))) {
        ok = false;
        break;
      }
    }
    if (!ok) continue;  // abandoned whole: nothing was added yet
    if (stage != SplitStage::PLAIN && !pairs) pairs = surface_pair_kinds(m, round_h);  // before the mesh changes

    growth.check(m.points.size() + 1, m.tets.size() + children.size() / 2);
    const bool lock = m.is_locked(a) && m.is_locked(b);
    m.points.push_back(pm);
    m.locked.push_back(lock ? 1 : 0);
    for (std::size_t t : shared) m.dead[t] = 1;
    for (const Tet& ch : children) {
      m.push_tet(ch);
      for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j) {
          const EdgeKey e = tw::edge_key(ch[i], ch[j]);
          if (e.second >= n_old) continue;
          const SplitCandidate r{e.first, e.second, squared_length(m.points[e.first], m.points[e.second])};
          if (!(r.len2 > thr) || !before(c, r) ||
              std::binary_search(cands.begin() + static_cast<std::ptrdiff_t>(next_cand), cands.end(), r, before) ||
              !in_renewed.insert(e).second)
            continue;
          renewed.push_back(r);
          std::push_heap(renewed.begin(), renewed.end(), after);
        }
    }
    if (grid) grid->add(mid, pm);
    if (on_surface && surface_grid) surface_grid->add(mid, pm);
    ++splits;
  }
  if (splits > 0) m.compact();
  return splits;
}

// Does the corner k of the flat tet t lie on the plane of its opposite
// face, but for rounding (within 1e-9 of that face's longest edge, or
// within the rounding height round_h of the coordinates)? Only then do the
// tet's other faces take that face's place within rounding.
// A face that is itself a needle spans no plane of its own, and the tet
// flat across it stands away from it by up to its own size.
bool lies_on(const std::vector<Point>& p, const Tet& t, int k, double round_h) {
  const Point &a = p[t[(k + 1) % 4]], &b = p[t[(k + 2) % 4]], &c = p[t[(k + 3) % 4]];
  const double ux = b[0] - a[0], uy = b[1] - a[1], uz = b[2] - a[2];
  const double vx = c[0] - a[0], vy = c[1] - a[1], vz = c[2] - a[2];
  const double nx = uy * vz - uz * vy, ny = uz * vx - ux * vz, nz = ux * vy - uy * vx;
  const double twice_area = std::sqrt(nx * nx + ny * ny + nz * nz);
  double longest = 0.0;
  for (const auto& [x, y] : {std::pair{&a, &b}, std::pair{&b, &c}, std::pair{&c, &a}}) {
    const double dx = (*x)[0] - (*y)[0], dy = (*x)[1] - (*y)[1], dz = (*x)[2] - (*y)[2];
    longest = std::max(longest, std::sqrt(dx * dx + dy * dy + dz * dz));
  }
  const double o = std::fabs(orient_of(p, t));
  return o <= std::max(1e-9 * longest, round_h) * twice_area;
}

// Do the faces of the flat tet t that the outer surface uses (outer[k] for
// the face opposite corner k) hold one whole side of it? The faces of a flat
// tet cover its outline twice, once facing each way: peeling it puts the
// faces it does not have on the surface in the place of those it has, which
// keeps the surface's area when those are one side, and takes off a part the
// surface covered twice when they are more. With less than a side outer
// (one face of a side on the surface and its partner inside) the peel would
// fold the outer surface over itself there: still closed and manifold, but
// covering part of the boundary twice. A face too thin to face either way
// (a needle, its corners in a line) belongs to neither side.
bool outer_faces_hold_a_side(const std::vector<Point>& p, const Tet& t, const std::array<bool, 4>& outer) {
  static constexpr int FACE[4][3] = {{1, 2, 3}, {0, 3, 2}, {0, 1, 3}, {0, 2, 1}};  // outward when positive
  std::array<Point, 4> n;
  int big = 0;
  double big2 = -1.0;
  for (int k = 0; k < 4; ++k) {
    const Point &a = p[t[FACE[k][0]]], &b = p[t[FACE[k][1]]], &c = p[t[FACE[k][2]]];
    const double ux = b[0] - a[0], uy = b[1] - a[1], uz = b[2] - a[2];
    const double vx = c[0] - a[0], vy = c[1] - a[1], vz = c[2] - a[2];
    n[k] = {uy * vz - uz * vy, uz * vx - ux * vz, ux * vy - uy * vx};
    const double l2 = (n[k][0] * n[k][0] + n[k][1] * n[k][1]) + n[k][2] * n[k][2];
    if (l2 > big2) {
      big2 = l2;
      big = k;
    }
  }
  if (!(big2 > 0.0)) return false;
  // Whether every face facing the largest one's way, and every face facing
  // against it, is on the surface.
  bool with_all = true, against_all = true;
  for (int k = 0; k < 4; ++k) {
    const double dot = (n[k][0] * n[big][0] + n[k][1] * n[big][1]) + n[k][2] * n[big][2];
    if (!(std::fabs(dot) > 1e-6 * big2)) continue;  // a needle, or NaN
    if (dot > 0.0) with_all = with_all && outer[k];
    else against_all = against_all && outer[k];
  }
  return with_all || against_all;
}

// One pass of 2-3 face swaps; returns the number of swaps.
//
// `last_start` as for split_phase: a face between two tetrahedra older than
// the previous call was weighed by it on the same two and refused (the
// decision is theirs alone), and is passed over. A face shared by more
// than two (a mesh that does not meet face to face) is never weighed;
// its tetrahedra count as new, so that a face of theirs left to two later
// is weighed then.
std::size_t swap_phase(TetMesh& m, double round_h, std::uint32_t& last_start) {
  const std::uint32_t previous = last_start;
  last_start = ++m.phase;
  std::size_t swaps = 0;
  const double big = std::numeric_limits<double>::max();
  const std::vector<FaceRef>& fm = m.face_map;
  // A tet meets up to four faces: its quality is taken once and kept until
  // a swap rewrites it (the map names only tets that existed before).
  std::vector<double> quality(m.tets.size());
  std::vector<std::uint8_t> known(m.tets.size(), 0);
  auto quality_of = [&](std::size_t t) {
    if (known[t] == 0) {
      const Tet& v = m.tets[t];
      const auto& p = m.points;
      quality[t] = optimize::tet_quality(p[v[0]], p[v[1]], p[v[2]], p[v[3]]);
      known[t] = 1;
    }
    return quality[t];
  };
  for (std::size_t run = 0, next = 0; run < fm.size(); run = next) {
    next = run + 1;
    while (next < fm.size() && same_face(fm[next].face, fm[run].face)) ++next;
    if (next - run > 2)
      for (std::size_t i = run; i < next; ++i) m.born[fm[i].tet] = m.phase;
    if (next - run != 2) continue;
    const auto& f = fm[run].face;
    const std::size_t t1 = fm[run].tet, t2 = fm[run + 1].tet;
    if (m.dead[t1] || m.dead[t2]) continue;
    if (m.born[t1] < previous && m.born[t2] < previous) continue;
    const std::size_t x = f[0], y = f[1], z = f[2];
    const Tet& v1 = m.tets[t1];
    const Tet& v2 = m.tets[t2];
    if (!(holds(v1, x) && holds(v1, y) && holds(v1, z))) continue;
    if (!(holds(v2, x) && holds(v2, y) && holds(v2, z))) continue;
    auto apex = [&](const Tet& t) {
      for (std::size_t v : t)
        if (v != x && v != y && v != z) return v;
      return std::numeric_limits<std::size_t>::max();
    };
    const std::size_t a1 = apex(v1), a2 = apex(v2);
    if (a1 == std::numeric_limits<std::size_t>::max() ||
        a2 == std::numeric_limits<std::size_t>::max())
      continue;
    if (m.is_locked(x) && m.is_locked(y) && m.is_locked(z)) continue;

    const auto& p = m.points;
    // The swap must be valid before the qualities matter (all of them are
    // pure functions of the corners, so the order of asking changes nothing).
    const Tet repl[3] = {{x, y, a1, a2}, {y, z, a1, a2}, {z, x, a1, a2}};
    bool valid = true;
    for (const Tet& r : repl) {
      // Flat by volume when the most the exact orientation can be is (the
      // apexes of two tetrahedra on a lattice plane often lie in it).
      double o = 0.0, bound = 0.0;
      if (!optimize::plain_orient_3d(p[r[0]], p[r[1]], p[r[2]], p[r[3]], o, bound)) {
        if (optimize::ORIENT_SLACK * bound / 6.0 <= FLAT_VOLUME) {
          valid = false;
          break;
        }
        o = orient_of(p, r);
      }
      if (!(o > 1e-14) || is_flat(p[r[0]], p[r[1]], p[r[2]], p[r[3]], o, round_h)) {  // NaN fails too
        valid = false;
        break;
      }
    }
    if (!valid) continue;
    const double q_old = tw::nan::min_pass(quality_of(t1), quality_of(t2));
    double q_new = big;
    for (const Tet& r : repl)
      q_new = tw::nan::min_pass(q_new, optimize::tet_quality(p[r[0]], p[r[1]], p[r[2]], p[r[3]]));
    if (!(std::isnan(q_old) || q_new > 1.05 * q_old)) continue;

    m.tets[t1] = repl[0];
    m.tets[t2] = repl[1];
    m.born[t1] = m.born[t2] = m.phase;
    known[t1] = known[t2] = 0;
    m.push_tet(repl[2]);
    ++swaps;
  }
  if (swaps > 0) m.compact();
  return swaps;
}

// The outer surface made Delaunay within its planes. Halving a long edge of
// a surface triangle joins the midpoint to the triangle's far corner: a long
// side rectangle of a sampled cylinder, split along its diagonal and its
// sides, becomes a fan of needles (median smallest angle 3-6 degrees), and
// every tetrahedron standing on a needle is a sliver the later stages cannot
// mend without moving the surface. An edge of the surface whose two
// triangles lie in one plane is flipped to the quadrilateral's other
// diagonal when that makes the pair Delaunay in the plane (the two angles
// facing the edge add up to more than a straight angle), carried out in the
// tetrahedra: the ring of tetrahedra around the edge, which runs from one
// surface triangle to the other, is replaced by the best triangulation of
// the ring's polygon coned to the edge's two ends (as in the open-ring edge
// removal of the sliver stage). The surface keeps its place and its area.
//
// An edge whose triangles bend (a crease, or the edge between two facets of
// a curved surface) is never flipped; an edge of the input between two of
// its triangles of one plane may be (a side rectangle's diagonal is what
// makes the needles). A flip is carried out only when every tetrahedron made
// is positive by the exact orientation, not flat, and has a smallest
// dihedral angle no worse than the worst of those it replaces.

// A ring larger than this is not triangulated anew.
constexpr std::size_t MAX_FLIP_RING = 8;
// The two angles facing an edge must exceed a straight angle by this much
// (radians) for a flip: a pair on one circle stays as it is, so no two flips
// undo each other.
constexpr double DELAUNAY_SLACK = 1e-9;

// The angle at o of the triangle (o, u, w); NaN for a corner on another.
double angle_at(const Point& o, const Point& u, const Point& w) {
  const double ux = u[0] - o[0], uy = u[1] - o[1], uz = u[2] - o[2];
  const double wx = w[0] - o[0], wy = w[1] - o[1], wz = w[2] - o[2];
  const double cx = uy * wz - uz * wy, cy = uz * wx - ux * wz, cz = ux * wy - uy * wx;
  const double s = std::sqrt(cx * cx + cy * cy + cz * cz), c = ux * wx + uy * wy + uz * wz;
  if (!(s > 0.0)) return std::numeric_limits<double>::quiet_NaN();
  return std::atan2(s, c);
}

// Do the triangles (a, b, z) and (a, b, w) lie in one plane, to within
// 1e-12 of the longest distance among the four points or the rounding
// height round_h of the coordinates, whichever is larger? A point the splits
// added lies off its triangle's plane by rounding, and a CAD kernel's planar
// facet is planar only to rounding, which for a solid placed far from the
// origin is many times 1e-12 of its triangles' size: its planar faces were
// judged bent and none of their needles flipped away (a cylinder 1e5 sizes
// out: 3.7 % of the tets below 10 degrees against 1.7 % at the origin; now
// 1.9 %).
bool coplanar_pair(const std::vector<Point>& p, std::size_t a, std::size_t b, std::size_t z, std::size_t w,
                   double round_h) {
  auto twice_area = [&](std::size_t x) {
    const Point &u = p[a], &v = p[b], &q = p[x];
    const double ux = v[0] - u[0], uy = v[1] - u[1], uz = v[2] - u[2];
    const double wx = q[0] - u[0], wy = q[1] - u[1], wz = q[2] - u[2];
    const double cx = uy * wz - uz * wy, cy = uz * wx - ux * wz, cz = ux * wy - uy * wx;
    return std::sqrt(cx * cx + cy * cy + cz * cz);
  };
  double longest2 = 0.0;
  const std::size_t q[4] = {a, b, z, w};
  for (int i = 0; i < 4; ++i)
    for (int j = i + 1; j < 4; ++j) longest2 = tw::nan::max_pass(longest2, squared_length(p[q[i]], p[q[j]]));
  const double tol = tw::nan::max_pass(1e-12 * std::sqrt(longest2), round_h);
  const double limit_z = tol * twice_area(z), limit_w = tol * twice_area(w);
  // The pairs asked about mostly lie in one plane exactly (the faces of a
  // box, a lattice plane), where the exact orientation runs to its last
  // stage: when the most it can be passes both limits, it is not needed.
  double o = 0.0, bound = 0.0;
  if (!optimize::plain_orient_3d(p[a], p[b], p[z], p[w], o, bound)) {
    const double most = optimize::ORIENT_SLACK * bound;
    if (most <= limit_z && most <= limit_w) return true;
    o = orient_3d(p[a], p[b], p[z], p[w]);
  }
  if (o == 0.0) return true;
  return std::fabs(o) <= limit_z && std::fabs(o) <= limit_w;  // NaN fails
}

// Are v and w joined by an edge of a live tetrahedron?
bool joined(const TetMesh& m, std::size_t v, std::size_t w) {
  for (const std::size_t t : m.vert_tets[v])
    if (m.dead[t] == 0 && holds(m.tets[t], w)) return true;
  return false;
}

// The flip of the surface edge (a, b), when it is due and can be made: the
// tetrahedra to replace (`ring_tets`) and those to put in their place
// (`made`), and the far corners of the two surface triangles (`far`); false
// otherwise. Reads the incidence lists.
//
// All that decides the flip is the edge's tetrahedra but for one thing, the
// quadrilateral's other diagonal being an edge elsewhere (`joined`): an edge
// whose tetrahedra are all older than `previous` (the start of the previous
// flip phase) was weighed then on them and refused, and unless `joined`
// refused it (it is in `joined_before`) it is refused again without
// weighing. `by_joined` tells whether that refused it now.
bool plan_surface_flip(const TetMesh& m, std::size_t a, std::size_t b, double round_h, std::uint32_t previous,
                       const tw::HashSet<EdgeKey>& joined_before, bool& by_joined, std::vector<std::size_t>& ring_tets,
                       std::vector<Tet>& made, std::array<std::size_t, 2>& far) {
  const auto& p = m.points;
  by_joined = false;
  ring_tets.clear();
  bool changed = false;
  for (const std::size_t t : m.vert_tets[a])
    if (m.dead[t] == 0 && holds(m.tets[t], b)) {
      ring_tets.push_back(t);
      changed = changed || m.born[t] >= previous;
    }
  const std::size_t n_tets = ring_tets.size();
  if (n_tets == 0 || n_tets > MAX_FLIP_RING) return false;
  if (!changed && !joined_before.contains(EdgeKey{a, b})) return false;
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  double old_min = std::numeric_limits<double>::infinity();
  for (const std::size_t t : ring_tets) {
    std::size_t o[2], k = 0;
    for (const std::size_t v : m.tets[t])
      if (v != a && v != b && k < 2) o[k++] = v;
    if (k != 2) return false;
    pairs.push_back({o[0], o[1]});
    const Tet& c = m.tets[t];
    old_min = tw::nan::min_pass(old_min, std::fabs(optimize::dihedral_sine(p[c[0]], p[c[1]], p[c[2]], p[c[3]])));
  }
  if (!(old_min >= 0.0)) return false;  // NaN
  std::vector<std::size_t> ring;
  // An open chain around a surface edge: one vertex more than pairs.
  if (!ring_around_edge<MAX_FLIP_RING>(pairs, ring) || ring.size() != pairs.size() + 1) return false;
  const std::size_t z = ring.front(), w = ring.back();
  far = {z, w};
  if (!coplanar_pair(p, a, b, z, w, round_h)) return false;
  const double facing = angle_at(p[z], p[a], p[b]) + angle_at(p[w], p[a], p[b]);
  if (!(facing > 3.14159265358979323846 + DELAUNAY_SLACK)) return false;  // NaN too
  // The new surface edge must not exist already (the surface would meet
  // itself along it).
  if (joined(m, z, w)) {
    by_joined = true;
    return false;
  }

  // Wound so that (a, b, r0, r1) is positive: then for i < k < j the
  // tetrahedra (ri, rj, rk, a) and (ri, rk, rj, b) are positive when they
  // fill the ring.
  if (!(orient_3d(p[a], p[b], p[ring[0]], p[ring[1]]) > 0.0)) std::swap(a, b);
  auto sine = [&](const Tet& t) {
    const double o = orient_of(p, t);
    if (!(o > 0.0) || is_flat(p[t[0]], p[t[1]], p[t[2]], p[t[3]], o, round_h))
      return -std::numeric_limits<double>::infinity();
    return optimize::sine_with_volume(p[t[0]], p[t[1]], p[t[2]], p[t[3]], o);
  };
  made.clear();
  const double got = best_ring_fill<MAX_FLIP_RING + 1>(ring, a, b, sine, [&](double v) { return v >= old_min; }, made);
  if (!(got > 0.0)) {
    made.clear();
    return false;
  }
  return true;
}

// Flips the surface toward Delaunay within its planes (see above); returns
// the number of flips. Needs fresh incidence lists and face map; leaves both
// stale when it flips. `last_start` as for split_phase; `joined_refused`
// holds the edges whose last weighing `joined` refused (see
// plan_surface_flip), and is kept up to date.
std::size_t surface_flip_phase(TetMesh& m, double round_h, std::uint32_t& last_start,
                               tw::HashSet<EdgeKey>& joined_refused) {
  const std::uint32_t previous = last_start;
  last_start = ++m.phase;
  const tw::HashSet<EdgeKey> joined_before = std::move(joined_refused);
  joined_refused.clear();
  // The edges of the surface, each once, in ascending order.
  std::vector<EdgeKey> queue;
  for_each_outer_face(m, [&](const auto& f) {
    for (const EdgeKey& e : {EdgeKey{f[0], f[1]}, EdgeKey{f[0], f[2]}, EdgeKey{f[1], f[2]}}) queue.push_back(e);
  });
  std::sort(queue.begin(), queue.end());
  queue.erase(std::unique(queue.begin(), queue.end()), queue.end());
  tw::HashSet<EdgeKey> queued(queue.begin(), queue.end());
  // Each flip makes the surface strictly more Delaunay within a plane, so
  // the work ends; the cap only bounds it should rounding say otherwise.
  const std::size_t cap = 4 * queue.size() + 16;
  std::size_t flips = 0;
  std::vector<std::size_t> ring_tets;
  std::vector<Tet> made;
  std::array<std::size_t, 2> far{};
  for (std::size_t head = 0; head < queue.size() && flips < cap; ++head) {
    const auto [a, b] = queue[head];
    queued.erase(queue[head]);
    bool by_joined = false;
    const bool flip = plan_surface_flip(m, a, b, round_h, previous, joined_before, by_joined, ring_tets, made, far);
    if (by_joined) joined_refused.insert(queue[head]);
    else joined_refused.erase(queue[head]);
    if (!flip) continue;
    for (const std::size_t t : ring_tets) m.dead[t] = 1;
    for (const Tet& t : made) m.push_tet(t);
    ++flips;
    // The sides of the quadrilateral may have stopped being Delaunay.
    for (const std::size_t x : far)
      for (const std::size_t y : {a, b}) {
        const EdgeKey e = tw::edge_key(x, y);
        if (queued.insert(e).second) queue.push_back(e);
      }
  }
  if (flips > 0) m.compact();
  return flips;
}


// A tetrahedron whose four corners lie on the outer surface and whose
// circumradius exceeds this many times its shortest edge gets a point at
// its circumcentre before the sliver stage (see refine_circumcentres). The
// slivers across a wire or a cone's narrow end lie far beyond it (4.5 to
// 18); the flat tetrahedra of a slab as thin as half the target (about 2)
// are left to the sliver stage, whose flips within the slab's faces mend
// its surface triangles better without a point in the way.
constexpr double RADIUS_EDGE_BOUND = 3.0;
// A cavity of more tetrahedra than this is not cleared for one point.
constexpr std::size_t MAX_CAVITY = 1024;
// Steps of the walk from a tetrahedron to the one holding its circumcentre.
constexpr int MAX_LOCATE = 64;
// A circumcentre closer than this share of the circumradius to a corner of
// its cavity is not inserted: the mesh there is far from Delaunay, and the
// point would make the short edges it was meant to take away.
constexpr double CLOSEST_SHARE = 0.5;
// Every tetrahedron a point makes must have a smallest dihedral sine above
// this (about 0.06 degrees): a side that sees the point only edge-on is
// left out of the cavity instead.
constexpr double MIN_MADE_SINE = 1e-3;
// The points may add at most this share to the tetrahedra.
constexpr double REFINE_GROWTH = 0.3;

struct Sphere {
  Point centre;
  double r2 = 0.0;
};

// The circumsphere of (a, b, c, d); none for a flat tetrahedron.
std::optional<Sphere> circumsphere(const Point& a, const Point& b, const Point& c, const Point& d) {
  const double ux = b[0] - a[0], uy = b[1] - a[1], uz = b[2] - a[2];
  const double vx = c[0] - a[0], vy = c[1] - a[1], vz = c[2] - a[2];
  const double wx = d[0] - a[0], wy = d[1] - a[1], wz = d[2] - a[2];
  const double vw[3] = {vy * wz - vz * wy, vz * wx - vx * wz, vx * wy - vy * wx};
  const double wu[3] = {wy * uz - wz * uy, wz * ux - wx * uz, wx * uy - wy * ux};
  const double uv[3] = {uy * vz - uz * vy, uz * vx - ux * vz, ux * vy - uy * vx};
  const double det = 2.0 * (ux * vw[0] + uy * vw[1] + uz * vw[2]);
  const double nu = ux * ux + uy * uy + uz * uz, nv = vx * vx + vy * vy + vz * vz, nw = wx * wx + wy * wy + wz * wz;
  Sphere s;
  for (int k = 0; k < 3; ++k) {
    const double o = (nu * vw[k] + nv * wu[k] + nw * uv[k]) / det;
    s.centre[k] = a[k] + o;
    s.r2 += o * o;
  }
  if (!std::isfinite(s.r2) || !std::isfinite(s.centre[0]) || !std::isfinite(s.centre[1]) ||
      !std::isfinite(s.centre[2]))
    return std::nullopt;
  return s;
}

// The squared radius of the circle through a, b, c, and the squared
// distance from p to its centre (in the triangle's plane); NaN for a
// triangle without area.
std::pair<double, double> circle_and_distance(const Point& a, const Point& b, const Point& c, const Point& p) {
  const double ux = b[0] - a[0], uy = b[1] - a[1], uz = b[2] - a[2];
  const double vx = c[0] - a[0], vy = c[1] - a[1], vz = c[2] - a[2];
  const double n[3] = {uy * vz - uz * vy, uz * vx - ux * vz, ux * vy - uy * vx};
  const double nn = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
  const double uu = ux * ux + uy * uy + uz * uz, vv = vx * vx + vy * vy + vz * vz;
  // centre = a + (uu (v x n) + vv (n x u)) / (2 nn)
  const double vxn[3] = {vy * n[2] - vz * n[1], vz * n[0] - vx * n[2], vx * n[1] - vy * n[0]};
  const double nxu[3] = {n[1] * uz - n[2] * uy, n[2] * ux - n[0] * uz, n[0] * uy - n[1] * ux};
  double r2 = 0.0, d2 = 0.0;
  for (int k = 0; k < 3; ++k) {
    const double o = (uu * vxn[k] + vv * nxu[k]) / (2.0 * nn);
    r2 += o * o;
    const double dk = p[k] - (a[k] + o);
    d2 += dk * dk;
  }
  return {r2, d2};
}

// Delaunay refinement of the tetrahedra that span the solid from surface to
// surface: a tetrahedron with its four corners on the outer surface (locked)
// whose radius-edge ratio exceeds RADIUS_EDGE_BOUND gets a point at its
// circumcentre, worst ratio first, when that lies in the mesh: the
// tetrahedra whose circumspheres hold it are cleared (never across a face of
// the outer surface, which stays as it is) and the point is joined to the
// faces of that cavity; a cavity whose faces do not all see the point well
// is shrunk until they do, and the point goes in only when the worst
// tetrahedron it makes beats the worst one it clears. A solid thinner than
// the lattice (a wire, a tube, a cone's narrow end) is filled from its
// surface vertices alone, and its tetrahedra, wide and flat across it
// between points of a finely sampled surface, are nearly all slivers whose
// circumspheres are the solid's own cross-section: one point on its axis
// clears dozens of them, where the sliver stage would trade them away one
// point and many tetrahedra at a time (a spring of 0.4 wire radius: 3.7 %
// of the tetrahedra below 10 degrees and 121,000 tetrahedra, 0.6 % and
// 81,000 so; a cone's narrow end 5.1 % and 1.0 %). Tetrahedra among
// the lattice's points are left to the sliver stage: refined so, the layer
// between the lattice and the surface gained points without gaining shape.
// A circumcentre beyond the outer surface, within the circle of a surface
// triangle its cavity reaches (the surface is not split here), or near a
// corner of its cavity is left out. Stops once the tetrahedra number
// `max_tets`. Returns the points inserted.
std::size_t refine_circumcentres(TetMesh& m, const GrowthCap& growth, double round_h, std::size_t max_tets) {
  struct Candidate {
    double ratio2;
    std::size_t tet;
    Sphere sphere;
  };
  std::vector<Candidate> cands;
  for (std::size_t i = 0; i < m.tets.size(); ++i) {
    const Tet& t = m.tets[i];
    if (m.dead[i] || !m.is_locked(t[0]) || !m.is_locked(t[1]) || !m.is_locked(t[2]) || !m.is_locked(t[3]))
      continue;
    const std::optional<Sphere> s = circumsphere(m.points[t[0]], m.points[t[1]], m.points[t[2]], m.points[t[3]]);
    if (!s) continue;
    double e2 = std::numeric_limits<double>::infinity();
    for (int a = 0; a < 4; ++a)
      for (int b = a + 1; b < 4; ++b) e2 = std::min(e2, squared_length(m.points[t[a]], m.points[t[b]]));
    const double ratio2 = s->r2 / e2;
    if (std::isfinite(ratio2) && ratio2 > RADIUS_EDGE_BOUND * RADIUS_EDGE_BOUND) cands.push_back({ratio2, i, *s});
  }
  if (cands.empty()) return 0;
  // Worst first, ties by index; the ratios are finite.
  std::sort(cands.begin(), cands.end(), [](const Candidate& x, const Candidate& y) {
    if (x.ratio2 != y.ratio2) return x.ratio2 > y.ratio2;
    return x.tet < y.tet;
  });

  // The tetrahedron across each face of each tetrahedron (by the corner
  // opposite it; NO_TET on the outer surface), by 32-bit index as in the
  // face map. Kept up to date as points go in: the candidates' walks and
  // cavities ask it for every face they cross, most of them for points that
  // end up refused, and a table lookup of the face cost more than the rest
  // of that work.
  constexpr std::uint32_t NO_TET = std::numeric_limits<std::uint32_t>::max();
  if (max_tets + 4 * MAX_CAVITY >= NO_TET) return 0;
  auto faces_of = [](const Tet& t) {
    return std::array<FaceKey, 4>{sorted3(t[1], t[2], t[3]), sorted3(t[0], t[2], t[3]),
                                  sorted3(t[0], t[1], t[3]), sorted3(t[0], t[1], t[2])};
  };
  std::vector<std::array<std::uint32_t, 4>> nb(m.tets.size(), {NO_TET, NO_TET, NO_TET, NO_TET});
  {
    // Every live tetrahedron's faces sorted by face, then tetrahedron: a
    // face's tetrahedra are one run. A face held by more than two (never so
    // in a valid mesh) links its first and last, the others to the first.
    struct Listed {
      FaceKey face;
      std::uint32_t tet;
      std::uint8_t k;
    };
    std::vector<Listed> listed;
    listed.reserve(4 * m.tets.size());
    for (std::size_t i = 0; i < m.tets.size(); ++i) {
      if (m.dead[i]) continue;
      const auto fs = faces_of(m.tets[i]);
      for (std::uint8_t k = 0; k < 4; ++k) listed.push_back({fs[k], static_cast<std::uint32_t>(i), k});
    }
    // Three stable counting sorts, by the largest id, the middle and the
    // smallest, as in rebuild_face_map: the tetrahedron order stays within
    // a face.
    {
      std::vector<Listed> other(listed.size());
      std::vector<std::size_t> start(m.points.size() + 1);
      auto by_id = [&](int slot, const std::vector<Listed>& from, std::vector<Listed>& to) {
        std::fill(start.begin(), start.end(), 0);
        for (const Listed& r : from) ++start[r.face[slot] + 1];
        for (std::size_t v = 0; v + 1 < start.size(); ++v) start[v + 1] += start[v];
        for (const Listed& r : from) to[start[r.face[slot]]++] = r;
      };
      by_id(2, listed, other);
      by_id(1, other, listed);
      by_id(0, listed, other);
      listed.swap(other);
    }
    for (std::size_t s = 0; s < listed.size();) {
      std::size_t e = s + 1;
      while (e < listed.size() && listed[e].face == listed[s].face) ++e;
      if (e - s >= 2) {
        nb[listed[s].tet][listed[s].k] = listed[e - 1].tet;
        for (std::size_t j = s + 1; j < e; ++j) nb[listed[j].tet][listed[j].k] = listed[s].tet;
      }
      s = e;
    }
  }
  auto across = [&](std::size_t i, std::size_t k) -> std::uint32_t { return nb[i][k]; };
  // Each tetrahedron's orientation sign, found when first needed: 1, -1, or
  // 2 for a flat one (never entered).
  std::vector<std::int8_t> sign(m.tets.size(), 0);
  auto orient_sign = [&](std::size_t i) {
    if (sign[i] == 0) {
      const double o = orient_of(m.points, m.tets[i]);
      sign[i] = o > 0.0 ? 1 : o < 0.0 ? -1 : 2;
    }
    return sign[i];
  };

  struct Side {
    FaceKey face;
    Tet made;
    std::uint32_t beyond;  // the tetrahedron across it, NO_TET on the outer surface
    double sine;           // the smallest dihedral sine of `made`
  };
  std::size_t inserted = 0;
  std::vector<std::uint32_t> cavity, blind;
  std::vector<std::uint8_t> in_cavity(m.tets.size(), 0);
  std::vector<Side> sides;
  // A new tetrahedron's face through p, by its other two corners.
  struct Rim {
    std::size_t a, b;
    std::uint32_t tet;
    std::uint8_t k;
  };
  std::vector<Rim> rims;
  std::vector<std::array<double, 4>> side_sine;
  for (const Candidate& cand : cands) {
    if (m.tets.size() >= max_tets) break;
    if (m.dead[cand.tet]) continue;
    const Point& p = cand.sphere.centre;
    // The walk to the tetrahedron holding p: across a face that p lies
    // beyond, never across the outer surface.
    std::uint32_t at = static_cast<std::uint32_t>(cand.tet);
    bool found = false;
    for (int step = 0; step < MAX_LOCATE && at != NO_TET && !found; ++step) {
      const std::int8_t sg = orient_sign(at);
      if (sg == 2) break;
      const Tet& t = m.tets[at];
      int beyond = -1;
      for (int k = 0; k < 4 && beyond < 0; ++k) {
        std::array<const Point*, 4> q{&m.points[t[0]], &m.points[t[1]], &m.points[t[2]], &m.points[t[3]]};
        q[static_cast<std::size_t>(k)] = &p;
        if (orient_3d(*q[0], *q[1], *q[2], *q[3]) * sg < 0.0) beyond = k;
      }
      if (beyond < 0) found = true;
      else at = across(at, static_cast<std::size_t>(beyond));
    }
    if (!found) continue;
    // The cavity: the tetrahedra whose circumspheres hold p, grown from
    // the one holding it.
    cavity.assign(1, at);
    in_cavity[at] = 1;
    bool ok = true;
    for (std::size_t h = 0; h < cavity.size() && ok; ++h) {
      for (std::size_t k = 0; k < 4; ++k) {
        const std::uint32_t n = across(cavity[h], k);
        if (n == NO_TET || in_cavity[n] != 0) continue;
        const std::int8_t sg = orient_sign(n);
        if (sg == 2) continue;
        const Tet& u = m.tets[n];
        if (!(predicates3d::in_sphere_sign(m.points[u[0]], m.points[u[1]], m.points[u[2]], m.points[u[3]], p) * sg >
              0.0))
          continue;
        if (cavity.size() == MAX_CAVITY) {
          ok = false;
          break;
        }
        in_cavity[n] = 1;
        cavity.push_back(n);
      }
    }
    // Shrink until every side sees p: each round takes out every
    // tetrahedron with a side that does not (the one holding p ends it).
    // A side that sees p well in one round does so in the next, if it is
    // still a side (the tetrahedron p makes with it is the same): its sine
    // is kept, by the side's place in `cavity` and its corner.
    side_sine.resize(cavity.size());
    for (auto& q : side_sine) q.fill(0.0);
    while (ok) {
      sides.clear();
      blind.clear();
      for (std::size_t h = 0; h < cavity.size(); ++h) {
        const std::uint32_t c = cavity[h];
        if (in_cavity[c] == 0) continue;
        const Tet& t = m.tets[c];
        const std::int8_t sg = orient_sign(c);
        for (std::size_t k = 0; k < 4; ++k) {
          const std::uint32_t n = across(c, k);
          if (n != NO_TET && in_cavity[n] != 0) continue;
          // t with p for its corner k, positively oriented.
          Tet made = t;
          made[k] = m.points.size();
          if (sg < 0) std::swap(made[0], made[1]);
          double& sine = side_sine[h][k];  // 0 until seen well
          if (!(sine > 0.0)) {
            std::array<const Point*, 4> q{&m.points[t[0]], &m.points[t[1]], &m.points[t[2]], &m.points[t[3]]};
            q[k] = &p;
            if (sg < 0) std::swap(q[0], q[1]);
            const double o = orient_3d(*q[0], *q[1], *q[2], *q[3]);
            const double s = optimize::sine_with_volume(*q[0], *q[1], *q[2], *q[3], o);
            if (!(s > MIN_MADE_SINE) || within_rounding(*q[0], *q[1], *q[2], *q[3], o, round_h)) {
              blind.push_back(c);
              break;
            }
            sine = s;
          }
          sides.push_back({sorted3(t[(k + 1) % 4], t[(k + 2) % 4], t[(k + 3) % 4]), made, n, sine});
        }
      }
      if (blind.empty()) break;
      for (const std::uint32_t c : blind) {
        ok = ok && c != at;
        in_cavity[c] = 0;
      }
    }
    // p keeps its distance from the cavity's corners, and stays out of the
    // circle of every surface triangle the cavity reaches.
    const double close2 = CLOSEST_SHARE * CLOSEST_SHARE * cand.sphere.r2;
    for (std::size_t i = 0; i < sides.size() && ok; ++i) {
      const FaceKey& f = sides[i].face;
      for (const std::size_t v : f) ok = ok && squared_length(m.points[v], p) >= close2;  // NaN fails
      if (ok && sides[i].beyond == NO_TET) {
        const auto [r2, d2] = circle_and_distance(m.points[f[0]], m.points[f[1]], m.points[f[2]], p);
        ok = d2 > r2;  // NaN fails
      }
    }
    // The worst tetrahedron made must beat the worst one cleared.
    if (ok) {
      double made = std::numeric_limits<double>::infinity(), cleared = made;
      for (const Side& sd : sides) made = std::min(made, sd.sine);
      for (const std::uint32_t c : cavity)
        if (in_cavity[c] != 0) {
          const Tet& t = m.tets[c];
          cleared = std::min(cleared, std::fabs(optimize::dihedral_sine(m.points[t[0]], m.points[t[1]],
                                                                        m.points[t[2]], m.points[t[3]])));
        }
      ok = made > cleared;
    }
    if (!ok) {
      for (const std::uint32_t c : cavity) in_cavity[c] = 0;
      continue;
    }
    std::size_t cleared = 0;
    for (const std::uint32_t c : cavity) cleared += in_cavity[c];
    growth.check(m.points.size() + 1, m.tets.size() + sides.size() - cleared);
    m.points.push_back(p);
    m.locked.push_back(0);
    for (const std::uint32_t c : cavity) {
      if (in_cavity[c] == 0) continue;
      in_cavity[c] = 0;
      m.dead[c] = 1;
    }
    // Each new tetrahedron's face opposite p is its side's, which the
    // tetrahedron beyond now shares with it; its faces through p are shared
    // with the new ones on the side's edges, paired by sorting (see nb).
    const std::size_t id = m.points.size() - 1;
    rims.clear();
    for (const Side& sd : sides) {
      const auto idx = static_cast<std::uint32_t>(m.tets.size());
      m.push_tet(sd.made);
      sign.push_back(1);
      in_cavity.push_back(0);
      nb.push_back({NO_TET, NO_TET, NO_TET, NO_TET});
      const Tet& t = m.tets[idx];
      for (std::uint8_t k = 0; k < 4; ++k) {
        if (t[k] == id) {
          nb[idx][k] = sd.beyond;
          if (sd.beyond == NO_TET) continue;
          const Tet& u = m.tets[sd.beyond];
          for (std::size_t j = 0; j < 4; ++j)
            if (!holds(t, u[j])) nb[sd.beyond][j] = idx;
        } else {
          const std::size_t x = t[(k + 1) % 4] == id ? t[(k + 3) % 4] : t[(k + 1) % 4];
          const std::size_t y = t[(k + 2) % 4] == id ? t[(k + 3) % 4] : t[(k + 2) % 4];
          rims.push_back({std::min(x, y), std::max(x, y), idx, k});
        }
      }
    }
    std::sort(rims.begin(), rims.end(), [](const Rim& x, const Rim& y) {
      if (x.a != y.a) return x.a < y.a;
      if (x.b != y.b) return x.b < y.b;
      return x.tet < y.tet;
    });
    for (std::size_t s = 0; s < rims.size();) {
      std::size_t e = s + 1;
      while (e < rims.size() && rims[e].a == rims[s].a && rims[e].b == rims[s].b) ++e;
      if (e - s >= 2) {
        nb[rims[s].tet][rims[s].k] = rims[e - 1].tet;
        for (std::size_t j = s + 1; j < e; ++j) nb[rims[j].tet][rims[j].k] = rims[s].tet;
      }
      s = e;
    }
    ++inserted;
  }
  m.compact();
  return inserted;
}

}  // namespace

double rounding_height(const std::vector<Point>& points) {
  double largest = 0.0;
  for (const Point& q : points)
    for (const double c : q) largest = tw::nan::max_pass(largest, std::fabs(c));
  return ROUNDING_ULPS * std::numeric_limits<double>::epsilon() * largest;
}

bool within_rounding(const Point& a, const Point& b, const Point& c, const Point& d, double o, double round_h) {
  return std::fabs(o) <= round_h * largest_twice_area(a, b, c, d);
}

void TetMesh::rebuild_vert_tets() {
  for (auto& list : vert_tets) list.clear();
  vert_tets.resize(points.size());
  for (std::size_t i = 0; i < tets.size(); ++i) {
    if (dead[i]) continue;
    for (std::size_t v : tets[i])
      if (v < vert_tets.size()) vert_tets[v].push_back(i);
  }
}

void TetMesh::rebuild_face_map() {
  // Sorted by (smallest id, middle id, largest id, tetrahedron): the faces
  // listed in tetrahedron order, then three stable counting sorts, by the
  // largest id, the middle and the smallest (a sort per small bucket cost
  // twice as much, the map being rebuilt after every pass).
  auto faces_of = [](const Tet& t) {
    return std::array<FaceKey, 4>{sorted3(t[1], t[2], t[3]), sorted3(t[0], t[2], t[3]),
                                  sorted3(t[0], t[1], t[3]), sorted3(t[0], t[1], t[2])};
  };
  const std::size_t n_ids = points.size();
  constexpr std::size_t NARROW = std::numeric_limits<std::uint32_t>::max();
  TW_CHECK(tets.size() <= NARROW, "improve: too many tetrahedra for the face map");
  std::vector<FaceRef> listed;
  listed.reserve(4 * tets.size());
  for (std::size_t i = 0; i < tets.size(); ++i) {
    if (dead[i]) continue;
    for (const FaceKey& f : faces_of(tets[i])) {
      tw::checked_index(f[2], n_ids, "face vertex id");  // the largest
      TW_CHECK(f[2] <= NARROW, "improve: vertex id too large for the face map");
      listed.push_back({{static_cast<std::uint32_t>(f[0]), static_cast<std::uint32_t>(f[1]),
                         static_cast<std::uint32_t>(f[2])},
                        static_cast<std::uint32_t>(i)});
    }
  }
  std::vector<FaceRef> other(listed.size());
  std::vector<std::size_t> start(n_ids + 1);
  auto by_id = [&](int slot, const std::vector<FaceRef>& from, std::vector<FaceRef>& to) {
    std::fill(start.begin(), start.end(), 0);
    for (const FaceRef& r : from) ++start[r.face[slot] + 1];
    for (std::size_t v = 0; v < n_ids; ++v) start[v + 1] += start[v];
    for (const FaceRef& r : from) to[start[r.face[slot]]++] = r;
  };
  by_id(2, listed, other);
  by_id(1, other, listed);
  face_map.resize(listed.size());
  by_id(0, listed, face_map);
}

void TetMesh::compact() {
  if (std::find(dead.begin(), dead.end(), std::uint8_t{1}) != dead.end()) {
    std::size_t w = 0;
    for (std::size_t i = 0; i < tets.size(); ++i)
      if (!dead[i]) {
        tets[w] = tets[i];
        born[w++] = born[i];
      }
    tets.resize(w);
    born.resize(w);
    dead.assign(w, 0);
  }
}

void TetMesh::push_tet(const Tet& t) {
  const std::size_t idx = tets.size();
  tets.push_back(t);
  born.push_back(phase);
  dead.push_back(0);
  if (vert_tets.size() < points.size()) vert_tets.resize(points.size());
  for (std::size_t v : t)
    if (v < vert_tets.size()) vert_tets[v].push_back(idx);
}

void improve_mesh(double target_edge_length, std::vector<Point>& points, std::vector<Tet>& tets,
                  std::size_t n_boundary, std::size_t max_passes, const std::vector<bool>* mask) {
  // Every id is checked before the caller's vectors are taken over, so a bad
  // id leaves them as they were.
  const std::size_t n_points = points.size();
  for (const Tet& t : tets)
    for (std::size_t v : t) tw::checked_index(v, n_points, "improve_mesh: vertex id");

  TetMesh m;
  m.locked.resize(n_points);
  for (std::size_t i = 0; i < n_points; ++i)
    m.locked[i] = (i < n_boundary || (mask != nullptr && i < mask->size() && (*mask)[i])) ? 1 : 0;
  m.points = std::move(points);
  m.tets = std::move(tets);
  m.dead.assign(m.tets.size(), 0);
  m.born.assign(m.tets.size(), 0);
  m.n_locked = n_boundary;

  GrowthCap growth{n_boundary, tw::knobs::float_or(tw::knobs::name::MAX_INTERIOR_PTS, 2e7)};
  // Points are only ever added inside the mesh, so the largest coordinate,
  // and with it the rounding height, stays what it is now.
  const double round_h = rounding_height(m.points);
  // A mesh the clip filter added points to may have cracks: faces used
  // once inside the solid where two cut tets meet at points of their own.
  const bool cut = mask != nullptr && std::find(mask->begin(), mask->end(), true) != mask->end();
  if (max_passes > 0) {
    const double thr = (1.4 * target_edge_length) * (1.4 * target_edge_length);
    const double spacing = SPLIT_SPACING * target_edge_length;
    // Which of the two structures holds the mesh as it is now: a phase that
    // changes the mesh compacts it and leaves both stale, and each phase
    // rebuilds the one it reads, so neither is built for a phase that never
    // comes.
    bool lists_fresh = false, faces_fresh = false;
    // Where the previous phase of each kind started (see split_phase).
    std::array<std::uint32_t, 3> split_started{};
    std::uint32_t swap_started = 0, flip_started = 0;
    tw::HashSet<EdgeKey> joined_refused;
    for (std::size_t pass = 1;; ++pass) {
      // A pass splits the creases and the inside first, then flips the
      // surface toward Delaunay in its planes, then splits what is left and
      // flips again: a needle pair of one plane (a long side rectangle's two
      // triangles) is flipped once its long sides are split, instead of
      // being halved along its diagonal into a fan of needles. A cut mesh
      // is split as it is and never flipped.
      std::size_t splits = 0, flips = 0;
      auto refresh = [&] {
        if (!lists_fresh) m.rebuild_vert_tets();
        if (!faces_fresh) m.rebuild_face_map();
        lists_fresh = faces_fresh = true;
      };
      static constexpr std::array<SplitStage, 2> SHAPED = {SplitStage::CREASES_FIRST, SplitStage::THEN_THE_REST};
      static constexpr std::array<SplitStage, 1> AS_IS = {SplitStage::PLAIN};
      for (const SplitStage stage : cut ? std::span<const SplitStage>(AS_IS) : std::span<const SplitStage>(SHAPED)) {
        refresh();
        const std::size_t n = split_phase(m, thr, spacing, round_h, growth, stage,
                                          split_started[static_cast<std::size_t>(stage)]);
        splits += n;
        if (n == 0) continue;
        lists_fresh = faces_fresh = false;
        if (cut) continue;
        refresh();
        const std::size_t f = surface_flip_phase(m, round_h, flip_started, joined_refused);
        if (f > 0) lists_fresh = faces_fresh = false;
        flips += f;
      }
      if (flips > 0) tw::eprint("    [improve] pass " + tw::fmt::num(pass) + ": " + tw::fmt::num(flips) + " surface flips");
      if (!faces_fresh) m.rebuild_face_map();
      faces_fresh = true;
      const std::size_t swaps = swap_phase(m, round_h, swap_started);
      if (swaps > 0) lists_fresh = faces_fresh = false;
      tw::eprint("    [improve] pass " + tw::fmt::num(pass) + "/" + tw::fmt::num(max_passes) + ": " +
                 tw::fmt::num(splits) + " splits, " + tw::fmt::num(swaps) + " swaps, " +
                 tw::fmt::num(m.tets.size()) + " tets");
      if (splits == 0 && swaps == 0) break;
      if ((splits + swaps) * 10000 < m.tets.size()) {
        tw::eprint("    [improve] converged (< 0.01% tets modified)");
        break;
      }
      if (pass == max_passes) break;
    }
    // The worst tetrahedra left get the flips the passes lack and, where no
    // flip helps, a new point; nothing moves.
    const auto t0 = std::chrono::steady_clock::now();
    // Inserted points may add at most 60 % to the tetrahedra: where they
    // cannot mend the shape (a thin solid between needle triangles of the
    // surface) they would otherwise go on trading slivers for tetrahedra.
    const std::size_t max_tets = m.tets.size() + m.tets.size() / 10 * 6;
    // A cut mesh's surface may have cracks inside the solid: its faces used
    // once are not all the solid's boundary, so no cavity may stop at them.
    if (!cut) {
      const std::size_t n = refine_circumcentres(
          m, growth, round_h, m.tets.size() + static_cast<std::size_t>(REFINE_GROWTH * static_cast<double>(m.tets.size())));
      if (n > 0)
        tw::eprint("    [improve] circumcentres: " + tw::fmt::num(n) + " points inserted, " + tw::fmt::num(m.tets.size()) +
                   " tets");
    }
    // A cut mesh's faces of three locked vertices (boundary and cut points)
    // stay, as in the swaps: a flip through them could stack tets across a
    // crack.
    const SliverCounts c = remove_slivers(m.points, m.tets, max_tets, cut ? &m.locked : nullptr);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (c.edge_removals + c.face_removals + c.insertions > 0)
      tw::eprint("    [improve] slivers: " + tw::fmt::num(c.edge_removals) + " edge removals, " +
                 tw::fmt::num(c.face_removals) + " face removals, " + tw::fmt::num(c.insertions) +
                 " points inserted, " + tw::fmt::num(m.tets.size()) + " tets in " + tw::fmt::fixed(secs, 2) + "s");
  }

  // Final stage: positive orientation, then drop the flat ones. A tet that
  // is flat to rounding (see is_flat) is positive by the exact sign alone: a caller's own volume formula can
  // give it zero or a negative sign. Such a tet goes where it touches the
  // outer surface (a face no other tet uses): its other faces take its place
  // there, within rounding of the same plane, and the mesh still meets face
  // to face. Peeling one can bare the next. A flat-to-rounding tet inside the
  // solid stays: dropping it would leave faces used by one tet there.
  std::vector<Tet> oriented;
  std::vector<std::uint8_t> thin;
  oriented.reserve(m.tets.size());
  thin.reserve(m.tets.size());
  for (Tet t : m.tets) {
    const double o = orient_of(m.points, t);
    if (o / 6.0 < 0.0) std::swap(t[2], t[3]);
    if (!(std::fabs(o) > 0.0)) continue;  // NaN is dropped
    oriented.push_back(t);
    const Point &a = m.points[t[0]], &b = m.points[t[1]], &c = m.points[t[2]], &d = m.points[t[3]];
    thin.push_back(is_flat(a, b, c, d, o, round_h) ? 1 : 0);
  }
  auto faces_of = [](const Tet& t) {
    return std::array<FaceKey, 4>{sorted3(t[1], t[2], t[3]), sorted3(t[0], t[2], t[3]),
                                  sorted3(t[0], t[1], t[3]), sorted3(t[0], t[1], t[2])};
  };
  if (std::find(thin.begin(), thin.end(), std::uint8_t{1}) != thin.end()) {
    // A peel can leave an edge of the outer surface on four faces (a sliver
    // whose far corner already lies on the surface), which a later peel may
    // or may not mend. Then the first peel in order on such an edge is kept
    // from peeling and the peeling starts over: each round keeps one more
    // tet, and keeping them all gives the mesh as it was, which was manifold.
    // Only a mesh whose outer surface is manifold before the peeling is kept
    // so: one that does not meet face to face is peeled as it comes.
    const std::vector<std::uint8_t> start = thin;
    std::vector<std::uint8_t> kept_back(thin.size(), 0);
    auto outer_edge_uses = [](const tw::HashMap<FaceKey, std::uint32_t>& uses) {
      tw::HashMap<EdgeKey, std::uint32_t> on_edge;
      for (const auto& [f, n] : uses)
        if (n == 1)
          for (const EdgeKey& e : {EdgeKey{f[0], f[1]}, EdgeKey{f[0], f[2]}, EdgeKey{f[1], f[2]}}) ++on_edge[e];
      return on_edge;
    };
    tw::HashMap<FaceKey, std::uint32_t> uses_before;
    uses_before.reserve(oriented.size() * 3);
    for (const Tet& t : oriented)
      for (const FaceKey& f : faces_of(t)) ++uses_before[f];
    const tw::HashMap<EdgeKey, std::uint32_t> before = outer_edge_uses(uses_before);
    bool guard = true;
    for (const auto& [e, n] : before) guard = guard && n == 2;
    for (;;) {
      thin = start;
      tw::HashMap<FaceKey, std::uint32_t> uses = uses_before;
      std::vector<std::size_t> order;
      for (bool peeled = true; peeled;) {
        peeled = false;
        for (std::size_t i = 0; i < oriented.size(); ++i) {
          if (thin[i] != 1 || kept_back[i] != 0) continue;
          const auto fs = faces_of(oriented[i]);
          bool outer = false;
          std::array<bool, 4> on_outer{};
          for (int k = 0; k < 4; ++k) {
            on_outer[k] = uses[fs[k]] == 1;
            outer = outer || (on_outer[k] && lies_on(m.points, oriented[i], k, round_h));
          }
          if (!outer || !outer_faces_hold_a_side(m.points, oriented[i], on_outer)) continue;
          for (const FaceKey& f : fs) --uses[f];
          thin[i] = 2;
          order.push_back(i);
          peeled = true;
        }
      }
      if (order.empty() || !guard) break;
      const tw::HashMap<EdgeKey, std::uint32_t> after = outer_edge_uses(uses);
      auto spoiled = [&](const EdgeKey& e) {
        const auto a = after.find(e);
        return a != after.end() && a->second != 2;
      };
      std::size_t culprit = oriented.size();
      for (std::size_t i : order) {
        const Tet& t = oriented[i];
        for (int x = 0; x < 4 && culprit == oriented.size(); ++x)
          for (int y = x + 1; y < 4 && culprit == oriented.size(); ++y)
            if (spoiled(EdgeKey{std::min(t[x], t[y]), std::max(t[x], t[y])})) culprit = i;
        if (culprit != oriented.size()) break;
      }
      if (culprit == oriented.size()) break;
      kept_back[culprit] = 1;
    }
  }
  std::vector<Tet> out;
  out.reserve(oriented.size());
  for (std::size_t i = 0; i < oriented.size(); ++i)
    if (thin[i] != 2) out.push_back(oriented[i]);
  points = std::move(m.points);
  tets = std::move(out);
}

}  // namespace tarnwick::volume::mesh_improve
