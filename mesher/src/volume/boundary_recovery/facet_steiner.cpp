#include "volume/boundary_recovery/facet_steiner.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <string>

#include "base/fail.hpp"
#include "base/fmt.hpp"
#include "base/knobs.hpp"
#include "volume/boundary_recovery/cavity.hpp"
#include "volume/boundary_recovery/face_recovery.hpp"
#include "volume/boundary_recovery/lawson.hpp"
#include "volume/boundary_recovery/queries.hpp"

namespace tarnwick::volume::boundary_recovery {

namespace {

using Facet = std::array<std::size_t, 3>;

FaceKey sorted(const Facet& f) {
  FaceKey k = f;
  std::sort(k.begin(), k.end());
  return k;
}

// How often a facet missing an edge goes back to the queue before it is
// given up.
constexpr int MAX_PUT_BACK = 3;

std::string facet_text(const Facet& f) {
  return "(" + fmt::num(f[0]) + "," + fmt::num(f[1]) + "," + fmt::num(f[2]) + ")";
}

void punt_line(const std::string& tail) {
  if (tw::knobs::flag(tw::knobs::name::CARVE_DBG)) tw::eprint("    [facet DBG] punt " + tail);
}

}  // namespace

bool recover_facets_with_steiner(Delaunay3D& dt, std::vector<Facet>& facets) {
  std::deque<Facet> queue(facets.begin(), facets.end());
  std::vector<Facet> settled;
  settled.reserve(facets.size());
  const std::size_t budget = std::min<std::size_t>(std::max<std::size_t>(facets.size() / 4, 64), 800);
  std::size_t splits = 0;
  bool punted = false;
  // Facets settled present or split so far, and for each facet put back
  // for a missing edge, that count when it was last put back and how often
  // it was.
  struct PutBack {
    std::size_t at = NONE;
    int times = 0;
  };
  std::size_t progress = 0;
  tw::HashMap<FaceKey, PutBack> put_back;

  // The facets, queued or settled, as walls no cavity may take: kept as
  // the list changes instead of gathered for each cavity, which made the
  // recovery quadratic in the facets (15 s for 3,000 cavities among 42,000
  // facets). A facet's own key leaves the walls while its cavity is cut.
  tw::HashMap<FaceKey, std::size_t> copies;
  FaceSet walls;
  copies.reserve(facets.size());
  walls.reserve(facets.size());
  auto add_wall = [&](const Facet& g) {
    const FaceKey k = sorted(g);
    if (copies[k]++ == 0) walls.insert(k);
  };
  for (const Facet& g : facets) add_wall(g);

  // Neighbouring facets' cavities share their points.
  delaunay3d::InSphereMemo memo;
  while (!queue.empty()) {
    const Facet f = queue.front();
    queue.pop_front();
    const auto [a, b, c] = f;

    if (face_exists_in_tets(dt, a, b, c)) {
      settled.push_back(f);
      ++progress;
      continue;
    }
    const bool flipped = recover_face_by_diagonal_swap(dt, a, b, c, true) ||
                         recover_face_by_edge_flips(dt, a, b, c);
    if (flipped && face_exists_in_tets(dt, a, b, c)) {
      settled.push_back(f);
      ++progress;
      continue;
    }
    {
      // Every other facet, queued or settled, must survive the cavity.
      const FaceKey own = sorted(f);
      walls.erase(own);
      const bool cut = recover_face_by_cavity(dt, a, b, c, walls, &memo);
      walls.insert(own);
      if (cut && face_exists_in_tets(dt, a, b, c)) {
        settled.push_back(f);
        ++progress;
        continue;
      }
    }

    // Split at the centroid: only across existing edges, and within budget.
    const bool ab = edge_exists_in_tets(dt, a, b);
    const bool bc = edge_exists_in_tets(dt, b, c);
    const bool ca = edge_exists_in_tets(dt, c, a);
    std::optional<std::string> punt;
    if (!(ab && bc && ca)) {
      // A part of a split facet often lacks its edge to the new point until
      // a later facet's fill (a sibling part's, as a rule) brings it: it is
      // tried again after the rest of the queue when something was settled
      // or split since it was last put back. A few rounds bound the cost
      // where the edge never comes (each retry runs the flips and the
      // cavity again); where it comes, it mostly does by the first retry.
      PutBack& last = put_back[sorted(f)];
      if (last.at != progress && last.times < MAX_PUT_BACK) {
        last.at = progress;
        ++last.times;
        queue.push_back(f);
        continue;
      }
    }
    if (!(ab && bc && ca) || splits >= budget) {
      punt = facet_text(f) + ": edges=(" + fmt::num(ab) + "," + fmt::num(bc) + "," + fmt::num(ca) +
             ") splits=" + fmt::num(splits) + "/" + fmt::num(budget);
    } else {
      const Point& pa = tw::at(dt.verts, a);
      const Point& pb = tw::at(dt.verts, b);
      const Point& pc = tw::at(dt.verts, c);
      Point centroid;
      for (int k = 0; k < 3; ++k) centroid[k] = ((pa[k] + pb[k]) + pc[k]) / 3.0;
      const std::optional<std::size_t> s = dt.insert_steiner_local(centroid);
      if (!s) {
        punt = facet_text(f) + ": barycenter insert failed";
      } else if (*s == a || *s == b || *s == c) {
        punt = facet_text(f) + ": barycenter hit a corner";
      } else {
        ++splits;
        ++progress;
        const Facet parts[3] = {{a, b, *s}, {b, c, *s}, {c, a, *s}};
        {
          std::vector<Facet> all;
          all.reserve(settled.size() + queue.size() + 3);
          all.insert(all.end(), settled.begin(), settled.end());
          all.insert(all.end(), queue.begin(), queue.end());
          all.insert(all.end(), std::begin(parts), std::end(parts));
          const ProtectedSets prot = protected_sets_from_faces(all);
          FlipGuard guard;
          guard.protected_edges = &prot.edges;
          guard.protected_faces = &prot.faces;
          lawson_restore(dt, *s, guard);
        }
        queue.insert(queue.end(), std::begin(parts), std::end(parts));
        if (const auto it = copies.find(sorted(f)); it != copies.end() && --it->second == 0) {
          copies.erase(it);
          walls.erase(sorted(f));
        }
        for (const Facet& g : parts) add_wall(g);
        continue;
      }
    }
    punt_line(*punt);
    settled.push_back(f);
    punted = true;
  }

  facets = std::move(settled);
  if (punted) return false;
  for (const Facet& f : facets)
    if (!face_exists_in_tets(dt, f[0], f[1], f[2])) return false;
  return true;
}

}  // namespace tarnwick::volume::boundary_recovery
