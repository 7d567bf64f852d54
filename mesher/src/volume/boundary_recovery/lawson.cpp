#include "volume/boundary_recovery/lawson.hpp"

#include <algorithm>
#include <string>

#include "base/fail.hpp"
#include "base/fmt.hpp"
#include "base/knobs.hpp"
#include "volume/boundary_recovery/flips.hpp"
#include "volume/predicates3d.hpp"

namespace tarnwick::volume::boundary_recovery {

namespace p3 = volume::predicates3d;
using delaunay3d::face_key;

namespace {

bool is_real(const Tet& t) {
  return t.v[0] != NONE && t.v[1] != NONE && t.v[2] != NONE && t.v[3] != NONE;
}

// Position of m in t, or -1.
int position_of(const Tet& t, std::size_t m) {
  for (int i = 0; i < 4; ++i)
    if (t.v[i] == m) return i;
  return -1;
}

FaceKey link_face(const Tet& t, int i) {
  std::array<std::size_t, 3> f{};
  int k = 0;
  for (int j = 0; j < 4; ++j)
    if (j != i) f[k++] = t.v[j];
  return face_key(f);
}

const Point& pt(const Delaunay3D& dt, std::size_t i) {
  return dt.verts[tw::checked_index(i, dt.verts.size(), "lawson_restore: vertex")];
}

void collect_link_faces(const Delaunay3D& dt, std::size_t m, std::deque<FaceKey>& queue) {
  push_new_link_faces(dt, incident_candidates(dt, m), m, queue);
}

// The tet across the face of t opposite m and its far apex, when that tet is
// live and real and the apex is not NONE.
struct Across {
  std::size_t nb;
  std::size_t e;
};
std::optional<Across> across_link_face(const Delaunay3D& dt, const Tet& t, int i) {
  const std::size_t nb = t.n[i];
  if (!dt.is_live(nb) || !is_real(dt.tets[nb])) return std::nullopt;
  const auto shared = delaunay3d::shared_face_indices(t.v, dt.tets[nb].v);
  if (!shared) return std::nullopt;
  TW_CHECK(shared->second <= 3, "lawson_restore: face index above 3");
  const std::size_t e = dt.tets[nb].v[shared->second];
  if (e == NONE) return std::nullopt;
  return Across{nb, e};
}

// in_sphere of the apex e against t, with t taken in positive orientation
// (swapping its first two corners unless orient_3d(t) > 0).
double insphere_of(const Delaunay3D& dt, const Tet& t, std::size_t e, double o) {
  const std::size_t a = o > 0.0 ? t.v[0] : t.v[1];
  const std::size_t b = o > 0.0 ? t.v[1] : t.v[0];
  return p3::in_sphere(pt(dt, a), pt(dt, b), pt(dt, t.v[2]), pt(dt, t.v[3]), pt(dt, e));
}

double orient_tet(const Delaunay3D& dt, const Tet& t) {
  return p3::orient_3d(pt(dt, t.v[0]), pt(dt, t.v[1]), pt(dt, t.v[2]), pt(dt, t.v[3]));
}

// The first live real slot holding m whose link face is `f`; NONE if none.
std::size_t find_link_tet(const Delaunay3D& dt, std::size_t m, const FaceKey& f) {
  auto matches = [&](std::size_t s) {
    if (!dt.is_live(s)) return false;
    const Tet& t = dt.tets[s];
    if (!is_real(t)) return false;
    const int i = position_of(t, m);
    return i >= 0 && link_face(t, i) == f;
  };
  if (!dt.vert_tets.empty()) {
    if (m >= dt.vert_tets.size()) return NONE;
    for (std::uint32_t s : dt.vert_tets[m])
      if (matches(s)) return s;
    return NONE;
  }
  for (std::size_t s = 0; s < dt.tets.size(); ++s)
    if (matches(s)) return s;
  return NONE;
}

}  // namespace

std::vector<std::size_t> incident_candidates(const Delaunay3D& dt, std::size_t m) {
  std::vector<std::size_t> out;
  if (!dt.vert_tets.empty()) {
    if (m >= dt.vert_tets.size()) return out;
    out.assign(dt.vert_tets[m].begin(), dt.vert_tets[m].end());
    std::sort(out.begin(), out.end());
    return out;
  }
  out.resize(dt.tets.size());
  for (std::size_t s = 0; s < out.size(); ++s) out[s] = s;
  return out;
}

void push_new_link_faces(const Delaunay3D& dt, std::span<const std::size_t> slots, std::size_t m,
                         std::deque<FaceKey>& queue) {
  for (std::size_t s : slots) {
    if (!dt.is_live(s)) continue;
    const Tet& t = dt.tets[s];
    if (!is_real(t)) continue;
    const int i = position_of(t, m);
    if (i >= 0) queue.push_back(link_face(t, i));
  }
}

std::size_t lawson_restore(Delaunay3D& dt, std::size_t m, const FlipGuard& guard) {
  TW_CHECK(guard.protected_edges != nullptr && guard.protected_faces != nullptr,
           "lawson_restore: guard without protected sets");
  std::deque<FaceKey> queue;
  collect_link_faces(dt, m, queue);
  const std::size_t n_slots = dt.tets.size();
  const std::size_t flip_cap = std::min<std::size_t>(std::max<std::size_t>(n_slots, 256), 20000);
  const std::size_t pop_cap = std::max<std::size_t>(4096, 8 * flip_cap);
  std::size_t flips = 0, pops = 0;

  for (std::size_t pass = 0;; ++pass) {
    if (queue.empty()) break;
    const std::size_t flips_at_start = flips;
    while (!queue.empty()) {
      const FaceKey f = queue.front();
      queue.pop_front();
      ++pops;
      if (pops > pop_cap || flips > flip_cap) return flips;

      const std::size_t ts = find_link_tet(dt, m, f);
      if (ts == NONE) continue;
      const Tet t = dt.tets[ts];
      const auto across = across_link_face(dt, t, position_of(t, m));
      if (!across) continue;
      const double o = orient_tet(dt, t);
      if (o == 0.0) continue;
      const double s = insphere_of(dt, t, across->e, o);
      if (s <= 0.0) continue;  // locally Delaunay (a NaN counts as a violation)

      const std::size_t e = across->e;
      const double oa = p3::orient_3d(pt(dt, f[0]), pt(dt, f[1]), pt(dt, m), pt(dt, e));
      const double ob = p3::orient_3d(pt(dt, f[1]), pt(dt, f[2]), pt(dt, m), pt(dt, e));
      const double oc = p3::orient_3d(pt(dt, f[2]), pt(dt, f[0]), pt(dt, m), pt(dt, e));
      if ((oa > 0 && ob > 0 && oc > 0) || (oa < 0 && ob < 0 && oc < 0)) {
        // The segment m-e crosses the link face inside: a 2-to-3 flip.
        if (flip23_destroys_protected(dt.tets, ts, across->nb, *guard.protected_faces)) continue;
        const auto fresh = flip_2_to_3(dt, ts, across->nb, guard);
        if (!fresh) continue;
        push_new_link_faces(dt, *fresh, m, queue);
        ++flips;
        continue;
      }
      // Otherwise remove a face edge that m-e passes outside of. The face is
      // a sorted triple, so its winding is arbitrary: a crossing segment gives
      // all three orientations the sign of orient_3d(f0, f1, f2, e), and an
      // edge is passed on the outside when its orientation does not have that
      // sign. (Taking the first non-positive orientation regardless of the
      // winding picks an edge the segment passes inside half of the time, and
      // the neighbourhood is then often left non-Delaunay.)
      const double side = p3::orient_3d(pt(dt, f[0]), pt(dt, f[1]), pt(dt, f[2]), pt(dt, e));
      const double sig = side < 0.0 ? -1.0 : 1.0;
      std::size_t u, v;
      if (oa * sig <= 0.0) {
        u = f[0], v = f[1];
      } else if (ob * sig <= 0.0) {
        u = f[1], v = f[2];
      } else if (oc * sig <= 0.0) {
        u = f[2], v = f[0];
      } else {
        continue;
      }
      if (ring_flip_destroys_protected(dt, u, v, guard)) continue;
      const auto fresh = flip_nm(dt, u, v, guard);
      if (!fresh) continue;
      push_new_link_faces(dt, *fresh, m, queue);
      ++flips;
    }
    if (flips == flips_at_start) break;
    collect_link_faces(dt, m, queue);
    if (pass >= 63) {
      queue.clear();
      break;
    }
  }

  if (tw::knobs::flag(tw::knobs::name::LAWSON_DBG)) {
    std::size_t bad = 0;
    for (std::size_t s : incident_candidates(dt, m)) {
      if (!dt.is_live(s)) continue;
      const Tet& t = dt.tets[s];
      if (!is_real(t)) continue;
      const int i = position_of(t, m);
      if (i < 0) continue;
      const auto across = across_link_face(dt, t, i);
      if (!across) continue;
      if (insphere_of(dt, t, across->e, orient_tet(dt, t)) > 0.0) ++bad;
    }
    if (bad != 0)
      tw::eprint("    [lawson DBG] m=" + std::to_string(m) + ": " + std::to_string(bad) +
                 " link faces still non-Delaunay after " + std::to_string(flips) + " flips");
  }
  return flips;
}

}  // namespace tarnwick::volume::boundary_recovery
