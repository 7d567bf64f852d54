// Making every boundary facet a face of the tetrahedralization, splitting
// facets at their centroids where flips and cavity re-tetrahedralization
// cannot: the facet stage of the conforming path, run once every facet edge
// is a mesh edge. A facet missing an edge is put back in the queue while
// other facets still make progress, since the fills of later facets often
// bring the edge.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "volume/delaunay3d.hpp"

namespace tarnwick::volume::boundary_recovery {

// Recovers `facets` in `dt` (edited in place) and replaces the list by the
// facets as now settled: present ones, split facets' parts (a, b, s),
// (b, c, s), (c, a, s), and given-up facets unchanged, in settle order.
// True when nothing was given up and every facet of the new list is a face.
bool recover_facets_with_steiner(delaunay3d::Delaunay3D& dt,
                                 std::vector<std::array<std::size_t, 3>>& facets);

}  // namespace tarnwick::volume::boundary_recovery

namespace tw = tarnwick;
