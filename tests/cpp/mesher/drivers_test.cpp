#include <gtest/gtest.h>

#include "mesher/batch.hpp"
#include "mesher/dag.hpp"

using namespace tw::mesher;
using types::EdgeInput;
using types::FaceInput;
using types::MeshMode;

namespace {

EdgeInput edge(std::vector<tw::Uv> pts) { return EdgeInput{0, std::move(pts), false}; }

// A rectangle [0,w]x[0,h] as four edges.
FaceInput rect(std::uint64_t id, double w, double h, MeshMode mode = {}) {
  FaceInput f;
  f.face_id = id;
  f.boundary_edges = {edge({{0, 0}, {w, 0}}), edge({{w, 0}, {w, h}}), edge({{w, h}, {0, h}}),
                      edge({{0, h}, {0, 0}})};
  f.mode = std::move(mode);
  return f;
}

// Fails validation with a message naming its point count.
FaceInput bad_points(std::size_t extra_edges) {
  FaceInput f;
  for (std::size_t i = 0; i < extra_edges; ++i) f.boundary_edges.push_back(edge({{0, 0}, {1, 0}, {1, 1}}));
  f.boundary_edges.push_back(edge({{0, 0}}));
  return f;
}

}  // namespace

TEST(Drivers, EstimateCost) {
  FaceInput f = rect(0, 1, 1);
  EXPECT_EQ(dag::estimate_cost(f), 8.0);
  f.mode = MeshMode::Fine{0.1};
  EXPECT_EQ(dag::estimate_cost(f), 80.0);
  FaceInput h;
  h.boundary_edges = {edge(std::vector<tw::Uv>(10, tw::Uv{0, 0}))};
  h.holes = {{edge(std::vector<tw::Uv>(50, tw::Uv{0, 0}))}};
  EXPECT_EQ(dag::estimate_cost(h), 60.0);
}

TEST(Drivers, EmptyAndSingle) {
  EXPECT_TRUE(batch::mesh_faces_parallel({})->empty());
  EXPECT_TRUE(dag::mesh_faces_dag({})->empty());
  std::vector<FaceInput> one = {bad_points(0)};
  auto b = batch::mesh_faces_parallel(one);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().display(), "invalid input: boundary_edges[0] must have at least 2 uv_points, got 1");
  auto d = dag::mesh_faces_dag(one);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), b.error());
}

TEST(Drivers, OutputsInInputOrder) {
  std::vector<FaceInput> faces;
  for (std::uint64_t k = 0; k < 40; ++k)
    faces.push_back(rect(k, 1.0 + k % 7, 1.0, k % 3 == 0 ? MeshMode(MeshMode::Fine{0.8}) : MeshMode()));
  auto b = batch::mesh_faces_parallel(faces);
  auto d = dag::mesh_faces_dag(faces);
  ASSERT_TRUE(b);
  ASSERT_TRUE(d);
  ASSERT_EQ(b->size(), faces.size());
  for (std::size_t k = 0; k < faces.size(); ++k) {
    EXPECT_EQ((*b)[k].face_id, k);
    EXPECT_EQ((*d)[k].face_id, k);
    EXPECT_EQ((*b)[k].triangles, (*d)[k].triangles);
    EXPECT_EQ((*b)[k].interior_uv_vertices, (*d)[k].interior_uv_vertices);
  }
}

TEST(Drivers, ErrorSelection) {
  // Face 1 fails cheaply (cost 1 + 3*0 ...), face 3 fails at a higher cost.
  std::vector<FaceInput> faces = {rect(0, 1, 1), bad_points(0), rect(2, 1, 1), bad_points(4), rect(4, 2, 2)};
  auto b = batch::mesh_faces_parallel(faces);
  ASSERT_FALSE(b);
  // The batch reports the most expensive failing face: bad_points(4), whose
  // short edge is boundary_edges[4].
  EXPECT_EQ(b.error().message, "boundary_edges[4] must have at least 2 uv_points, got 1");
  auto d = dag::mesh_faces_dag(faces);
  ASSERT_FALSE(d);
  // The priority-queue driver reports the first failing face in input order.
  EXPECT_EQ(d.error().message, "boundary_edges[0] must have at least 2 uv_points, got 1");

  // Equal costs: the earliest in the input wins in the batch.
  FaceInput neg1 = rect(0, 1, 1, MeshMode::Fine{-1.0});
  FaceInput neg2 = rect(1, 1, 1, MeshMode::Fine{-2.0});
  std::vector<FaceInput> tie = {rect(9, 1, 1), neg1, neg2};
  auto t = batch::mesh_faces_parallel(tie);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message, "target_edge_length must be positive, got -1");
}
