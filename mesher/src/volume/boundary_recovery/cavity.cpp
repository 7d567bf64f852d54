#include "volume/boundary_recovery/cavity.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/fail.hpp"
#include "base/fmt.hpp"
#include "base/hash.hpp"
#include "base/knobs.hpp"
#include "base/nan.hpp"
#include "base/vec3.hpp"
#include "volume/boundary_recovery/cavity_fill.hpp"
#include "volume/boundary_recovery/queries.hpp"
#include "volume/predicates3d.hpp"

namespace tarnwick::volume::boundary_recovery {

using delaunay3d::canonical_face;
using delaunay3d::Delaunay3D;
using delaunay3d::face_key;
using delaunay3d::NONE;
using delaunay3d::Point;
using delaunay3d::Tet;
using predicates3d::orient_3d;

using Face = std::array<std::size_t, 3>;
using Quad = std::array<std::size_t, 4>;
using SlotSet = tw::HashSet<std::size_t>;

namespace {

// Beyond this many candidates the local flood costs more than a plain scan.
constexpr std::size_t FLOOD_LIMIT = 50'000;
constexpr int MAX_ROUNDS = 50;
constexpr std::size_t MIN_CAP = 20;
// Orientation magnitude below which a vertex counts as on the facet's plane.
constexpr double SIDE_EPS = 1e-14;

bool has_none(const Quad& v) {
  return v[0] == NONE || v[1] == NONE || v[2] == NONE || v[3] == NONE;
}
bool has_none(const Face& f) { return f[0] == NONE || f[1] == NONE || f[2] == NONE; }
bool holds(const Quad& v, std::size_t x) {
  return v[0] == x || v[1] == x || v[2] == x || v[3] == x;
}

using vec3::sub;
using vec3::cross;
using vec3::dot;

// The box of the points with NaN coordinates passed over.
Box box_of(std::span<const Point* const> pts) {
  Box b{};
  for (int d = 0; d < 3; ++d) {
    double lo = (*pts[0])[d], hi = (*pts[0])[d];
    for (std::size_t k = 1; k < pts.size(); ++k) {
      lo = tw::nan::min_pass(lo, (*pts[k])[d]);
      hi = tw::nan::max_pass(hi, (*pts[k])[d]);
    }
    b.lo[d] = lo;
    b.hi[d] = hi;
  }
  return b;
}

// Segment pu -> pw through triangle (pa, pb, pc), by the Moller-Trumbore test
// with small tolerances on the barycentric coordinates and the segment's
// open parameter range; a NaN anywhere fails.
bool segment_hits_facet(const Point& pu, const Point& pw, const Point& pa, const Point& pb,
                        const Point& pc) {
  const Point e1 = sub(pb, pa);
  const Point e2 = sub(pc, pa);
  const Point dir = sub(pw, pu);
  const Point h = cross(dir, e2);
  const double det = dot(e1, h);
  if (!(std::fabs(det) >= 1e-14)) return false;
  const double inv = 1.0 / det;
  const Point s = sub(pu, pa);
  const double u = inv * dot(s, h);
  if (!(u >= -1e-10 && u <= 1.0000000001)) return false;
  const Point q = cross(s, e1);
  const double v = inv * dot(dir, q);
  if (!(v >= -1e-10)) return false;
  if (!(u + v <= 1.0000000001)) return false;
  const double t = inv * dot(e2, q);
  return t > 1e-6 && t < 0.999999;
}

std::string face_list(const Face& f) {
  const Face k = face_key(f);
  return "[" + tw::fmt::num(k[0]) + ", " + tw::fmt::num(k[1]) + ", " + tw::fmt::num(k[2]) + "]";
}

// A set of slot ids for one flood: open addressing, so that marking a slot
// allocates nothing (the flood marks thousands per facet).
class SlotMarks {
 public:
  // True when s was not marked yet; marks it.
  bool insert(std::size_t s) {
    return table_.insert(tw::mix64(s), [s](std::size_t k) { return k == s; }, [s] { return s; }).second;
  }
  bool contains(std::size_t s) const {
    return table_.contains(tw::mix64(s), [s](std::size_t k) { return k == s; });
  }

 private:
  struct Traits {
    static constexpr std::size_t min_capacity = 64;
    static std::size_t empty() { return static_cast<std::size_t>(-1); }
    static bool is_empty(std::size_t k) { return k == static_cast<std::size_t>(-1); }
    static std::uint64_t hash(std::size_t k) { return tw::mix64(k); }
  };
  tw::OpenTable<std::size_t, Traits> table_;
};

struct Call {
  Delaunay3D& dt;
  std::size_t a, b, c;
  Face key;  // the facet, sorted
  const FaceSet& walls;
  std::size_t slot_count;
  Point pa, pb, pc, g;

  const Point& P(std::size_t x) const { return tw::at(dt.verts, x); }
  bool is_facet(const Face& f) const { return face_key(f) == key; }

  // Slots near the facet: a flood from the tets at its corners through real
  // neighbours whose box meets the facet's slightly grown box. Without
  // incident lists, or when the flood grows too large, every slot.
  //
  // The flood does not step through ghosts. Only real tets cut by the facet
  // are taken from the candidates, and those all meet the facet's triangle
  // (grown by the crossing test's tolerance, which the box's growth covers):
  // the tets meeting that convex patch are joined through faces of tets
  // meeting it, so the real tets at the corners reach all of them. Stepping
  // through ghosts would only add the hull's whole ghost layer to every
  // facet's flood, which on a large hull passes the flood limit and turns
  // each facet's search into a scan of every slot.
  std::vector<std::size_t> gather_candidates() const {
    std::vector<std::size_t> all;
    auto every_slot = [&] {
      all.resize(slot_count);
      for (std::size_t s = 0; s < slot_count; ++s) all[s] = s;
      return all;
    };
    if (dt.vert_tets.empty()) return every_slot();

    const Point* corners[3] = {&pa, &pb, &pc};
    Box fbox = box_of(corners);
    for (int d = 0; d < 3; ++d) {
      const double grow = 1e-6 * tw::nan::max_pass(fbox.hi[d] - fbox.lo[d], 1e-12);
      fbox.lo[d] -= grow;
      fbox.hi[d] += grow;
    }

    SlotMarks visited;
    std::vector<std::size_t> stack;
    for (std::size_t x : {a, b, c}) {
      if (x >= dt.vert_tets.size()) continue;
      for (std::uint32_t s32 : dt.vert_tets[x]) {
        const std::size_t s = s32;
        if (s >= slot_count || !dt.is_live(s) || !visited.insert(s)) continue;
        stack.push_back(s);
      }
    }
    std::vector<std::size_t> out;
    while (!stack.empty()) {
      const std::size_t s = stack.back();
      stack.pop_back();
      out.push_back(s);
      if (out.size() > FLOOD_LIMIT) return every_slot();
      for (std::size_t nb : dt.tets[s].n) {
        if (nb == NONE || nb >= slot_count || !dt.is_live(nb)) continue;
        const Quad& v = dt.tets[nb].v;
        if (has_none(v) || visited.contains(nb)) continue;
        const Point* pts[4] = {&P(v[0]), &P(v[1]), &P(v[2]), &P(v[3])};
        if (!boxes_meet(box_of(pts), fbox)) continue;
        visited.insert(nb);
        stack.push_back(nb);
      }
    }
    return out;
  }

  // A real tet the facet passes through: vertices strictly on both sides and
  // an edge off the facet that crosses the facet's triangle.
  bool cut_by_facet(const Quad& v) const {
    double o[4];
    bool above = false, below = false;
    for (int k = 0; k < 4; ++k) {
      if (v[k] == a || v[k] == b || v[k] == c) continue;
      o[k] = orient_3d(pa, pb, pc, P(v[k]));
      above |= o[k] > SIDE_EPS;
      below |= o[k] < -SIDE_EPS;
    }
    if (!above || !below) return false;
    static constexpr int pairs[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
    for (const auto& [i, j] : pairs) {
      const std::size_t u = v[i], w = v[j];
      if (u == a || u == b || u == c || w == a || w == b || w == c) continue;
      if (o[i] * o[j] >= 0.0) continue;  // a NaN product passes on to the segment test
      if (segment_hits_facet(P(u), P(w), pa, pb, pc)) return true;
    }
    return false;
  }

  // A tet at a facet edge whose dihedral wedge, or at a facet corner whose
  // corner cone, holds the facet's centroid strictly inside.
  bool touches_facet(const Quad& v) const {
    std::size_t s[3], o[4];
    int ns = 0, no = 0;
    for (std::size_t x : {a, b, c})
      if (holds(v, x)) s[ns++] = x;
    for (std::size_t x : v)
      if (x != a && x != b && x != c) o[no++] = x;
    if (ns == 2 && no >= 2) {
      const Point &s0 = P(s[0]), &s1 = P(s[1]), &o0 = P(o[0]), &o1 = P(o[1]);
      return orient_3d(s0, s1, o0, o1) * orient_3d(s0, s1, o0, g) > 0.0 &&
             orient_3d(s0, s1, o1, o0) * orient_3d(s0, s1, o1, g) > 0.0;
    }
    if (ns == 1 && no >= 3) {
      const Point &sp = P(s[0]), &o0 = P(o[0]), &o1 = P(o[1]), &o2 = P(o[2]);
      return orient_3d(sp, o0, o1, o2) * orient_3d(sp, o0, o1, g) > 0.0 &&
             orient_3d(sp, o1, o2, o0) * orient_3d(sp, o1, o2, g) > 0.0 &&
             orient_3d(sp, o2, o0, o1) * orient_3d(sp, o2, o0, g) > 0.0;
    }
    return false;
  }

  bool live_real(std::size_t s) const {
    return s < slot_count && dt.is_live(s) && !has_none(dt.tets[s].v);
  }

  SlotSet seed() const {
    SlotSet cavity;
    for (std::size_t s : gather_candidates()) {
      if (!live_real(s)) continue;
      const Quad& v = dt.tets[s].v;
      if (holds(v, a) && holds(v, b) && holds(v, c)) continue;
      if (cut_by_facet(v)) cavity.insert(s);
    }

    std::vector<std::size_t> list;
    if (dt.vert_tets.empty()) {
      list.resize(slot_count);
      for (std::size_t s = 0; s < slot_count; ++s) list[s] = s;
    } else {
      for (std::size_t x : {a, b, c})
        if (x < dt.vert_tets.size())
          list.insert(list.end(), dt.vert_tets[x].begin(), dt.vert_tets[x].end());
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
    }
    for (std::size_t s : list) {
      if (!live_real(s) || cavity.contains(s)) continue;
      if (touches_facet(dt.tets[s].v)) cavity.insert(s);
    }
    return cavity;
  }

  // Drops one of every two cavity tets that a protected face separates: the
  // one on the far side from the facet's centroid. The walk goes over the
  // cavity in ascending slot order.
  void prune(SlotSet& cavity) const {
    if (walls.empty()) return;
    std::vector<std::size_t> snapshot(cavity.begin(), cavity.end());
    std::sort(snapshot.begin(), snapshot.end());
    for (std::size_t t : snapshot) {
      if (!cavity.contains(t)) continue;
      const Tet& tet = dt.tets[t];
      for (int i = 0; i < 4; ++i) {
        const Face f = canonical_face(tet.v, i);
        if (has_none(f) || is_facet(f) || !walls.contains(face_key(f))) continue;
        const std::size_t nb = tet.n[static_cast<std::size_t>(i)];
        if (nb == NONE || !cavity.contains(nb)) continue;
        const double o1 = orient_3d(P(f[0]), P(f[1]), P(f[2]), g);
        const double o2 = orient_3d(P(f[0]), P(f[1]), P(f[2]), P(tet.v[static_cast<std::size_t>(i)]));
        if (o1 * o2 > 0.0)
          cavity.erase(nb);
        else
          cavity.erase(t);
      }
    }
  }

  // May slot u join the cavity through one of its faces?
  bool may_enter(std::size_t u, const SlotSet& cavity) const {
    const Tet& tet = dt.tets[u];
    for (int i = 0; i < 4; ++i) {
      const std::size_t nb = tet.n[static_cast<std::size_t>(i)];
      if (nb == NONE || !cavity.contains(nb)) continue;
      const Face f = canonical_face(tet.v, i);
      if (is_facet(f) || walls.empty() || !walls.contains(face_key(f))) return true;
    }
    return false;
  }

  // Grows the cavity by one slot after the fill missed face m; false when
  // no slot may join.
  bool grow(SlotSet& cavity, const std::vector<ShellFace>& shell, const Face& m, bool wall) const {
    const Face mkey = face_key(m);
    if (!wall) {
      for (const ShellFace& sf : shell) {
        if (face_key(sf.face) != mkey) continue;
        const std::size_t o = sf.outside;
        if (o == NONE || !live_real(o) || cavity.contains(o)) continue;
        if (blocked_by_protected_face(dt, key, walls, cavity, o)) continue;
        cavity.insert(o);
        return true;
      }
    }
    std::size_t fallback = NONE;
    std::vector<std::size_t> holders;
    for (std::size_t x : {a, b, c}) {
      // The slots holding x in ascending order: its incident list when the
      // lists are built (each lists every live tet holding the vertex), else
      // every slot.
      holders.clear();
      if (x < dt.vert_tets.size()) {
        holders.assign(dt.vert_tets[x].begin(), dt.vert_tets[x].end());
        std::sort(holders.begin(), holders.end());
        holders.erase(std::unique(holders.begin(), holders.end()), holders.end());
      } else {
        holders.resize(slot_count);
        for (std::size_t u = 0; u < slot_count; ++u) holders[u] = u;
      }
      for (std::size_t u : holders) {
        if (!live_real(u)) continue;
        const Quad& v = dt.tets[u].v;
        if (!holds(v, x) || cavity.contains(u) || !may_enter(u, cavity)) continue;
        if (blocked_by_protected_face(dt, key, walls, cavity, u)) continue;
        if (fallback == NONE) fallback = u;
        if (holds(v, m[0]) || holds(v, m[1]) || holds(v, m[2])) {
          cavity.insert(u);
          return true;
        }
      }
    }
    if (fallback == NONE) return false;
    cavity.insert(fallback);
    return true;
  }

  // Swaps the cavity's tets for the kept ones and links them to each other
  // and to the live tets around the shell, both ways.
  void commit(std::span<const std::size_t> cavity_list, std::span<const ShellFace> shell,
              std::span<const Quad> kept) {
    for (std::size_t s : cavity_list) dt.free_tet(s);
    std::vector<std::size_t> slots;
    slots.reserve(kept.size());
    for (const Quad& t : kept) slots.push_back(dt.alloc_tet(Tet{t, {NONE, NONE, NONE, NONE}}));

    // Pairs of new tets sharing a face key, linked in allocation-pair order.
    tw::HashMap<Face, std::vector<std::size_t>> by_face;
    by_face.reserve(kept.size() * 4);
    for (std::size_t i = 0; i < kept.size(); ++i)
      for (int k = 0; k < 4; ++k) {
        auto& list = by_face[face_key(canonical_face(kept[i], k))];
        if (list.empty() || list.back() != i) list.push_back(i);
      }
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    for (const auto& [f, list] : by_face)
      for (std::size_t x = 0; x < list.size(); ++x)
        for (std::size_t y = x + 1; y < list.size(); ++y) pairs.push_back({list[x], list[y]});
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    for (const auto& [i, j] : pairs) {
      const auto sf = delaunay3d::shared_face_indices(dt.tets[slots[i]].v, dt.tets[slots[j]].v);
      if (!sf) continue;
      dt.tets[slots[i]].n[sf->first] = slots[j];
      dt.tets[slots[j]].n[sf->second] = slots[i];
    }

    for (const ShellFace& sf : shell) {
      const std::size_t o = sf.outside;
      if (o == NONE || o >= slot_count || !dt.is_live(o)) continue;
      const Face fkey = face_key(sf.face);
      for (std::size_t t : slots) {
        int k = 0;
        while (k < 4 && face_key(canonical_face(dt.tets[t].v, k)) != fkey) ++k;
        if (k == 4) continue;
        dt.tets[t].n[static_cast<std::size_t>(k)] = o;
        int k2 = 0;
        while (k2 < 4 && face_key(canonical_face(dt.tets[o].v, k2)) != fkey) ++k2;
        if (k2 < 4) dt.tets[o].n[static_cast<std::size_t>(k2)] = t;
      }
    }
  }
};

// Does the fill meet the store exactly at the cavity's shell? Each shell face
// must be a face of one new tet, and every other face of a new tet must be
// shared by two of them. A fill of the right volume can still miss this (a
// shell face left out and an overlap elsewhere), and linking it would leave
// a neighbour pointing at a tet that lacks the face between them.
bool fill_closes_shell(std::span<const ShellFace> shell, std::span<const Quad> kept) {
  tw::HashMap<Face, std::uint32_t> uses;
  uses.reserve(kept.size() * 4);
  for (const Quad& t : kept)
    for (int k = 0; k < 4; ++k) ++uses[face_key(canonical_face(t, k))];
  tw::HashSet<Face> outer;
  outer.reserve(shell.size());
  for (const ShellFace& sf : shell) {
    const Face k = face_key(sf.face);
    if (!outer.insert(k).second) return false;
    const auto it = uses.find(k);
    if (it == uses.end() || it->second != 1) return false;
  }
  for (const auto& [f, n] : uses)
    if (n != 2 && !(n == 1 && outer.contains(f))) return false;
  return true;
}

double abs_volume_sum(const Delaunay3D& dt, std::span<const Quad> tets) {
  double sum = 0.0;
  for (const Quad& t : tets)
    sum += std::fabs(orient_3d(tw::at(dt.verts, t[0]), tw::at(dt.verts, t[1]),
                               tw::at(dt.verts, t[2]), tw::at(dt.verts, t[3]))) /
           6.0;
  return sum;
}

}  // namespace

bool blocked_by_protected_face(const Delaunay3D& dt, const Face& facet_key, const FaceSet& protected_faces,
                               const SlotSet& cavity, std::size_t t) {
  const Tet& tet = tw::at(dt.tets, t);
  for (int i = 0; i < 4; ++i) {
    const Face f = canonical_face(tet.v, i);
    if (has_none(f)) continue;
    const Face k = face_key(f);
    if (k == facet_key || !protected_faces.contains(k)) continue;
    const std::size_t nb = tet.n[static_cast<std::size_t>(i)];
    if (nb != NONE && cavity.contains(nb)) return true;
  }
  return false;
}

bool recover_face_by_cavity(Delaunay3D& dt, std::size_t a, std::size_t b, std::size_t c,
                            const FaceSet& protected_faces, delaunay3d::InSphereMemo* memo) {
  const std::size_t nv = dt.verts.size();
  const Point pa = dt.verts[tw::checked_index(a, nv, "recover_face_by_cavity: vertex")];
  const Point pb = dt.verts[tw::checked_index(b, nv, "recover_face_by_cavity: vertex")];
  const Point pc = dt.verts[tw::checked_index(c, nv, "recover_face_by_cavity: vertex")];
  Point g{};
  for (int d = 0; d < 3; ++d) g[d] = (pa[d] + pb[d] + pc[d]) / 3.0;

  Call call{dt, a, b, c, face_key({a, b, c}), protected_faces, dt.tets.size(), pa, pb, pc, g};
  const std::size_t cap = std::max(MIN_CAP, call.slot_count / 4);

  SlotSet cavity = call.seed();
  call.prune(cavity);

  const bool dbg = tw::knobs::flag(tw::knobs::name::CAVITY_DBG);
  const std::string abc = "(" + tw::fmt::num(a) + "," + tw::fmt::num(b) + "," + tw::fmt::num(c) + ")";
  if (cavity.empty()) {
    if (dbg) tw::eprint("    [CAVITY] " + abc + " empty seed \u2014 bail");
    return false;
  }
  if (dbg)
    tw::eprint("    [CAVITY] " + abc + " seed=" + tw::fmt::num(cavity.size()) +
               " walls=" + tw::fmt::num(protected_faces.size()));

  std::vector<std::size_t> cavity_list;
  std::vector<ShellFace> shell;
  std::vector<Quad> old_tets;
  delaunay3d::InSphereMemo own_memo;
  LocalBuild last_build;
  last_build.in_sphere = memo != nullptr ? memo : &own_memo;
  for (int round = 0; round < MAX_ROUNDS; ++round) {
    if (cavity.size() > cap) {
      if (dbg) tw::eprint("    [CAVITY] too big " + tw::fmt::num(cavity.size()) + " \u2014 bail");
      return false;
    }
    cavity_list.assign(cavity.begin(), cavity.end());
    std::sort(cavity_list.begin(), cavity_list.end());
    shell.clear();
    old_tets.clear();
    for (std::size_t s : cavity_list) {
      const Tet& tet = dt.tets[s];
      old_tets.push_back(tet.v);
      for (int i = 0; i < 4; ++i) {
        const std::size_t nb = tet.n[static_cast<std::size_t>(i)];
        if (nb != NONE && cavity.contains(nb)) continue;
        const Face f = canonical_face(tet.v, i);
        if (has_none(f)) continue;
        shell.push_back({nb, f});
      }
    }

    const CavityFill fill = delaunize_cavity(dt, a, b, c, cavity_list, shell, &last_build);
    if (const auto* kept = std::get_if<CavityTets>(&fill)) {
      const double old_vol = abs_volume_sum(dt, old_tets);
      const double new_vol = abs_volume_sum(dt, kept->tets);
      if (old_vol > 1e-15) {
        const double tol = std::max(1e-9 * old_vol, 1e-14);
        if (std::fabs(new_vol - old_vol) > tol) {
          if (dbg)
            tw::eprint("    [CAVITY] volume reject old=" + tw::fmt::fixed(old_vol, 6) +
                       " new=" + tw::fmt::fixed(new_vol, 6));
          return false;
        }
      }
      if (!fill_closes_shell(shell, kept->tets)) {
        if (dbg) tw::eprint("    [CAVITY] fill does not close the shell \u2014 bail");
        return false;
      }
      call.commit(cavity_list, shell, kept->tets);
      return face_exists_in_tets(dt, a, b, c);
    }

    const Face m = std::get<MissingFace>(fill).face;
    const Face mkey = face_key(m);
    const bool wall = mkey != call.key && !protected_faces.empty() && protected_faces.contains(mkey);
    if (dbg)
      tw::eprint("    [CAVITY] enl=" + tw::fmt::num(round) + " cav=" + tw::fmt::num(cavity.size()) +
                 " missing-required=" + face_list(m) + " wall=" + tw::fmt::num(wall));
    if (!call.grow(cavity, shell, m, wall)) return false;
  }
  return false;
}

}  // namespace tarnwick::volume::boundary_recovery
