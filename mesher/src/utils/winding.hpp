// Shells of a triangle surface: consistent winding per connected component,
// outward outer shells and inward nested ones; the enclosed volume; and the
// volume of a tetrahedral mesh.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <vector>

#include "base/types.hpp"

namespace tarnwick::utils {

// face id -> triangles of that face; solid id -> its faces. Ordered maps, so
// results list solids and faces in ascending id order.
using FaceTriangles = std::map<std::size_t, std::vector<Tri>>;
using SolidFaceTriangles = std::map<std::size_t, FaceTriangles>;

// Per solid: propagates one orientation across shared edges (breadth first,
// from the lowest triangle of each component), then reverses every component
// whose signed volume has the wrong sign: positive for outer shells, negative
// for shells nested in another shell of the same solid (a ray from the shell
// crosses another component an odd number of times). Only the second and
// third corners of triangles are exchanged; a solid without triangles maps to
// an empty face map. An index past `vertices` throws InternalFailure.
SolidFaceTriangles fix_normals_bfs(const std::vector<Point3>& vertices,
                                   const SolidFaceTriangles& triangles_by_solid_by_face);

// Volume enclosed by a surface whatever its winding: the absolute volume of
// every component, subtracted when its bounding box lies strictly inside an
// odd number of other components' boxes. Never negative unless NaN.
double surface_enclosed_volume(const std::vector<Point3>& vertices, const std::vector<Tri>& triangles);

// Sum of the absolute tetrahedron volumes; -0.0 for no tetrahedra.
double tet_mesh_volume(const std::vector<Point3>& vertices, const std::vector<Tet>& tetrahedra);

}  // namespace tarnwick::utils
