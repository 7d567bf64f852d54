#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/fail.hpp"
#include "mesher/scene.hpp"

using namespace tw::mesher;
using types::EdgeInput;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

EdgeInput edge(std::vector<tw::Uv> pts, bool reversed = false) { return EdgeInput{0, std::move(pts), reversed}; }

}  // namespace

TEST(JunctionSnaps, ReversedEdgesAndTheWrapAround) {
  // e1 is walked backwards (its start is its last point, its end its first);
  // e0's previous edge is e2.
  std::vector<EdgeInput> w = {edge({{0, 0}, {1, 0}}), edge({{0.5, 1}, {1.0004, 0}}, true),
                              edge({{0.5, 1.0003}, {0, 0.0002}})};
  scene::apply_junction_snaps(w, {true, true, true});
  EXPECT_EQ(w[0].uv_points, (std::vector<tw::Uv>{{0, 0.0002}, {1, 0}}));
  EXPECT_EQ(w[1].uv_points, (std::vector<tw::Uv>{{0.5, 1}, {1, 0}}));
  EXPECT_EQ(w[2].uv_points, (std::vector<tw::Uv>{{0.5, 1}, {0, 0.0002}}));
}

TEST(JunctionSnaps, EachEdgeSeesTheEarlierSnaps) {
  // e1 is a single point: snapping its start moves its end, and e2 then
  // snaps onto the moved point.
  std::vector<EdgeInput> w = {edge({{0, 0}, {1, 0}}), edge({{1.0002, 0}}), edge({{1.0004, 0}, {0, 0}})};
  scene::apply_junction_snaps(w, {false, true, true});
  EXPECT_EQ(w[1].uv_points, (std::vector<tw::Uv>{{1, 0}}));
  EXPECT_EQ(w[2].uv_points.front(), (tw::Uv{1, 0}));
}

TEST(JunctionSnaps, GapLimitAndFlagsThatDoNotApply) {
  struct Case {
    std::vector<EdgeInput> wire;
    std::vector<bool> snaps;
    tw::Uv want_start_of_1;
  };
  const std::vector<Case> cases = {
      // Larger chord 1.0: 0.0005 is closed, 0.002 stays.
      {{edge({{0, 0}, {1, 0}}), edge({{1.0005, 0}, {1, 1}})}, {false, true}, {1, 0}},
      {{edge({{0, 0}, {1, 0}}), edge({{1.002, 0}, {1, 1}})}, {false, true}, {1.002, 0}},
      // A chord that is not a number gives way to the other one.
      {{edge({{0, 0}, {1, 0}}), edge({{1.002, 0}, {NaN, 1}})}, {false, true}, {1.002, 0}},
      // Flag lists of another length snap nothing.
      {{edge({{0, 0}, {1, 0}}), edge({{1.0005, 0}, {1, 1}})}, {true}, {1.0005, 0}},
      {{edge({{0, 0}, {1, 0}}), edge({{1.0005, 0}, {1, 1}})}, {false, true, true}, {1.0005, 0}},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    auto w = cases[k].wire;
    scene::apply_junction_snaps(w, cases[k].snaps);
    EXPECT_EQ(w[1].uv_points.front(), cases[k].want_start_of_1) << k;
  }
  // A one-edge wire has no junction.
  std::vector<EdgeInput> one = {edge({{0, 0}, {1, 0}, {0.0005, 0}})};
  scene::apply_junction_snaps(one, {true});
  EXPECT_EQ(one[0].uv_points.front(), (tw::Uv{0, 0}));
}

TEST(JunctionSnaps, FlaggedJunctionOnAnEmptyEdgeIsAnInternalFailure) {
  const std::vector<EdgeInput> w = {edge({{0, 0}, {1, 0}}), edge({}), edge({{0.5, 1}, {0, 0}})};
  for (const std::vector<bool>& snaps : {std::vector<bool>{false, true, false}, std::vector<bool>{false, false, true}}) {
    auto copy = w;
    EXPECT_THROW(scene::apply_junction_snaps(copy, snaps), tw::InternalFailure);
  }
  // Unflagged junctions never look at the empty edge.
  auto copy = w;
  EXPECT_NO_THROW(scene::apply_junction_snaps(copy, {true, false, false}));
}

TEST(Scene, PcurveThroughAMissingEdgeIsAnInternalFailure) {
  scene::SceneFaceEdge fe;
  fe.edge_index = 1;
  fe.pcurve = tw::curves::Curve2{tw::curves::Curve2::Line{{0, 0}, {1, 0}}};
  fe.uv_points = {{0, 0}, {1, 0}};
  scene::SceneFace face;
  face.boundary_edges = {fe};
  std::vector<scene::SceneEdge> edges = {{scene::SceneEdge::Params{{0.0, 1.0}}}};
  EXPECT_THROW(scene::mesh_faces_scene(edges, {face}, 0.1, 0.1), tw::InternalFailure);
  // Without a pcurve the index is never looked at.
  face.boundary_edges[0].pcurve.reset();
  const auto r = scene::resolve_edge(face.boundary_edges[0], {});
  EXPECT_EQ(r.uv_points, fe.uv_points);
}
