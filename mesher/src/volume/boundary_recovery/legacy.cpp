#include "volume/boundary_recovery/legacy.hpp"

#include <cstdint>
#include <vector>

#include "base/fmt.hpp"
#include "base/hash.hpp"
#include "base/knobs.hpp"
#include "volume/boundary_recovery/cavity.hpp"
#include "volume/boundary_recovery/face_recovery.hpp"
#include "volume/boundary_recovery/queries.hpp"

namespace tarnwick::volume::boundary_recovery {

using delaunay3d::canonical_face;
using delaunay3d::Delaunay3D;
using delaunay3d::face_key;

using Face = std::array<std::size_t, 3>;

namespace {

// Give up when at least this many triangles are missing and they are more
// than a tenth of all triangles, or when at least GIVE_UP_MOST are missing
// and they are most of the triangles. A surface of few large triangles (a
// box with a box-shaped void: 18 of 24 missing) leaves most of them to the
// cavity fill, which spent a third of the whole call failing on most of
// them, after which the volume check sent the solid to the carve, which
// starts from the store as built.
constexpr std::size_t GIVE_UP_MISSING = 21;
constexpr std::size_t GIVE_UP_MOST = 10;

}  // namespace

RecoverFacesResult recover_faces(Delaunay3D& dt, std::span<const Face> faces) {
  RecoverFacesResult result;
  std::size_t missing = 0;
  {
    // Which boundary faces some live tet has: the tets' faces are looked up
    // among the boundary's, a far smaller set than the tets' own faces.
    // A face can be a boundary face only when its three ids are boundary
    // vertices, which most tets' faces are not: those are passed over
    // without a lookup.
    tw::HashMap<Face, char> found;
    found.reserve(faces.size());
    std::vector<std::uint8_t> on_boundary(dt.verts.size(), 0);
    for (const Face& f : faces) {
      found.emplace(face_key(f), 0);
      for (const std::size_t x : f)
        if (x < on_boundary.size()) on_boundary[x] = 1;
    }
    auto boundary_vertex = [&](std::size_t x) { return x < on_boundary.size() && on_boundary[x] != 0; };
    for (std::size_t s = 0; s < dt.tets.size(); ++s) {
      const auto& v = dt.tets[s].v;
      const int on = int{boundary_vertex(v[0])} + int{boundary_vertex(v[1])} +
                     int{boundary_vertex(v[2])} + int{boundary_vertex(v[3])};
      if (on < 3 || !dt.is_live(s)) continue;
      for (int k = 0; k < 4; ++k) {
        const auto it = found.find(face_key(canonical_face(dt.tets[s].v, k)));
        if (it != found.end()) it->second = 1;
      }
    }
    auto existing = [&](const Face& f) { return found.find(face_key(f))->second != 0; };
    for (const Face& f : faces)
      if (!existing(f)) ++missing;

    if (tw::knobs::flag(tw::knobs::name::TIME_DBG))
      tw::eprint("    [time] legacy recover_faces: " + tw::fmt::num(missing) + " of " +
                 tw::fmt::num(faces.size()) + " boundary faces missing");

    if ((missing >= GIVE_UP_MISSING && missing > faces.size() / 10) ||
        (missing >= GIVE_UP_MOST && missing > faces.size() / 2)) {
      result.failed = missing;
      for (const Face& f : faces)
        if (!existing(f)) result.failed_faces.push_back(f);
      return result;
    }
  }

  tw::HashSet<Face> protected_faces;
  protected_faces.reserve(faces.size());
  for (const Face& f : faces) protected_faces.insert(face_key(f));

  // Neighbouring facets' cavities share their points.
  delaunay3d::InSphereMemo memo;
  for (const Face& f : faces) {
    const auto [a, b, c] = f;
    if (face_exists_in_tets(dt, a, b, c)) continue;
    if (recover_face_by_diagonal_swap(dt, a, b, c, false) ||
        recover_face_by_cavity(dt, a, b, c, protected_faces, &memo)) {
      ++result.recovered;
    } else {
      ++result.failed;
      result.failed_faces.push_back(f);
    }
  }
  return result;
}

}  // namespace tarnwick::volume::boundary_recovery
