// The local topological operators of MeshAdapt on a BDSMesh (edge split,
// edge collapse, edge swap) and the editing primitives they are built from.
//
// Each operator is all or nothing: it makes every test before its first
// change, and a refusal (absent or false) leaves the mesh exactly as it was.
// Edits follow one pattern: soft-delete the faces being replaced, append the
// new faces, link the new half-edges with each other and with the twins the
// old faces had across the border of the changed region, and reset the he of
// every vertex involved. An index out of range is an internal failure.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "meshadapt/bds.hpp"
#include "size_field.hpp"

namespace tarnwick::meshadapt::ops {

// Splits the interior edge of half-edge e at its metric midpoint: the two
// faces beside it become four around a new vertex. Returns the new vertex, or
// nothing when e has no twin (a boundary edge or an edge of a deleted face).
std::optional<std::size_t> split_edge_metric(bds::BDSMesh& mesh, std::size_t e,
                                             const size_field::SizeField& field);

// Removes v_rm, an endpoint of e, by merging it into the other endpoint,
// which does not move. Refused for boundary edges and vertices, when the two
// endpoints share a neighbour other than the corners opposite the edge, and
// when a surviving face would nearly vanish or fold over its neighbours.
bool collapse_edge(bds::BDSMesh& mesh, std::size_t e, std::size_t v_rm);

// Replaces the edge of e by the other diagonal of the quad around it when
// that quad is strictly convex, the new faces' normals agree, the diagonal
// is not already an edge, and the worse of the two triangles gets better.
bool swap_edge_with_sf(bds::BDSMesh& mesh, std::size_t e, const size_field::SizeField& field);

// Appends the face (a, b, c) with three twinless half-edges; a corner whose
// he is NONE takes the new half-edge leaving it. Returns the face and its
// half-edges a->b, b->c, c->a.
std::pair<std::size_t, std::array<std::size_t, 3>> add_triangle(bds::BDSMesh& mesh, std::size_t a,
                                                                std::size_t b, std::size_t c);

// Marks face f deleted and unlinks its half-edges from their twins. The he
// of its corners is left for the caller to reset.
void soft_delete_face(bds::BDSMesh& mesh, std::size_t f);

void link_twins(std::vector<bds::BDSHalfEdge>& half_edges, std::size_t h, std::size_t g);

// For each listed vertex, picks among the listed half-edges leaving it the
// last twinless one, else the last one, as its he; a vertex none of them
// leaves keeps its he.
void fix_vertex_he(bds::BDSMesh& mesh, std::span<const std::size_t> vertices,
                   std::span<const std::size_t> half_edges);

}  // namespace tarnwick::meshadapt::ops

namespace tw = tarnwick;
