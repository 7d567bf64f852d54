#include "volume/clip_filter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/fail.hpp"
#include "base/fmt.hpp"
#include "utils/winding.hpp"
#include "volume/clip.hpp"
#include "volume/delaunay3d.hpp"
#include "volume/filters.hpp"
#include "volume/mesh_fixtures.hpp"
#include "volume/predicates3d.hpp"

namespace {

namespace vol = tw::volume;
using tw::Point3;
using tw::Tet;
using tw::Tri;
using vol::Outcome;
using vol::TrianglePoints;
using vol::predicates3d::orient_3d;

// A boundary and the indexes the filter's callers hold over it.
struct Boundary {
  std::vector<Point3> vertices;
  std::vector<Tri> triangles;
  std::vector<TrianglePoints> soup;
  vol::aabb_bvh::TriangleBvh bvh;
  vol::BoundaryTriGrid grid;

  explicit Boundary(const tw_test::IndexedMesh& m)
      : vertices(m.vertices),
        triangles(m.triangles.begin(), m.triangles.end()),
        soup(m.soup()),
        bvh(soup),
        grid(soup) {}
};

double signed_volume(std::span<const Point3> p, const Tet& t) {
  return orient_3d(p[t[0]], p[t[1]], p[t[2]], p[t[3]]) / 6.0;
}

// Positive order of four points, as the raw list holds them.
Tet positive(std::vector<Point3>& pts, Point3 a, Point3 b, Point3 c, Point3 d) {
  const std::size_t base = pts.size();
  pts.insert(pts.end(), {a, b, c, d});
  Tet t{base, base + 1, base + 2, base + 3};
  if (signed_volume(pts, t) < 0) std::swap(t[2], t[3]);
  return t;
}

std::string capture_stderr(auto&& f) {
  ::testing::internal::CaptureStderr();
  f();
  return ::testing::internal::GetCapturedStderr();
}

// The unit cube; a tetrahedron straddling its face x = 1 with one corner,
// B, outside. The face's two triangles both overlap the tetrahedron.
struct StraddleCase {
  Boundary cube{tw_test::unit_cube()};
  std::vector<Point3> points = tw_test::unit_cube().vertices;
  Tet inside, outside, straddle;
  StraddleCase() {
    inside = positive(points, {0.1, 0.1, 0.1}, {0.5, 0.1, 0.1}, {0.1, 0.5, 0.1}, {0.1, 0.1, 0.5});
    outside = positive(points, {2.1, 0.1, 0.1}, {2.5, 0.1, 0.1}, {2.1, 0.5, 0.1}, {2.1, 0.1, 0.5});
    straddle = positive(points, {0.8, 0.2, 0.2}, {1.2, 0.3, 0.25}, {0.9, 0.7, 0.3}, {0.9, 0.3, 0.7});
  }
};

TEST(ClipFilter, OutcomesOfInsideOutsideAndStraddlingTets) {
  StraddleCase s;
  auto outcome = [&](const Tet& t) {
    return vol::clip_outcome(t, s.points, s.cube.soup, s.cube.grid, s.cube.bvh);
  };
  EXPECT_TRUE(std::holds_alternative<Outcome::Keep>(outcome(s.inside).value));
  EXPECT_TRUE(std::holds_alternative<Outcome::Drop>(outcome(s.outside).value));

  const Outcome o = outcome(s.straddle);
  ASSERT_TRUE(std::holds_alternative<Outcome::Clip>(o.value));
  const auto& c = std::get<Outcome::Clip>(o.value);
  // The corner beyond x = 1 cuts off at 1/2, 2/3 and 2/3 of its edges: the
  // inside piece is 1 - 2/9 of the tetrahedron.
  double sum = 0.0;
  for (const Tet& t : c.tets) {
    for (std::size_t id : t) ASSERT_LT(id, c.points.size());
    EXPECT_GT(signed_volume(c.points, t), 0.0);
    sum += signed_volume(c.points, t);
  }
  EXPECT_NEAR(sum, 7.0 / 9.0 * signed_volume(s.points, s.straddle), 1e-15);
  for (const Point3& p : c.points) EXPECT_LE(p[0], 1.0);
  // Bad ids end the call as an internal failure.
  EXPECT_THROW(outcome(Tet{0, 1, 2, 99}), tw::InternalFailure);
}

TEST(ClipFilter, RebuildsTheListInRawOrderAndMarksAddedPoints) {
  StraddleCase s;
  const std::vector<Tet> raw{s.inside, s.straddle, s.outside, s.inside};
  std::vector<Point3> points = s.points;
  const std::size_t p0 = points.size();
  std::vector<Tet> kept{s.outside};  // whatever was kept before is replaced
  std::vector<bool> mask;
  const std::string err = capture_stderr([&] {
    mask = vol::clip_filter(raw, points, kept, s.cube.soup, s.cube.bvh, s.cube.vertices,
                            s.cube.triangles);
  });
  // The three crossing points on x = 1 are new; the straddling tet's inside
  // corners map back to their own ids.
  ASSERT_EQ(points.size(), p0 + 3);
  for (std::size_t i = p0; i < points.size(); ++i) EXPECT_EQ(points[i][0], 1.0);
  EXPECT_EQ(mask.size(), points.size());
  for (std::size_t i = 0; i < mask.size(); ++i) EXPECT_EQ(mask[i], i >= p0) << i;

  ASSERT_GE(kept.size(), 4u);
  EXPECT_EQ(kept.front(), s.inside);
  EXPECT_EQ(kept.back(), s.inside);
  const std::size_t n_pieces = kept.size() - 2;
  double sum = 0.0;
  for (std::size_t i = 1; i + 1 < kept.size(); ++i) {
    for (std::size_t id : kept[i]) {
      const bool corner = id == s.straddle[0] || id == s.straddle[2] || id == s.straddle[3];
      EXPECT_TRUE(corner || id >= p0) << id;
      EXPECT_NE(id, s.straddle[1]);
    }
    sum += signed_volume(points, kept[i]);
  }
  EXPECT_NEAR(sum, 7.0 / 9.0 * signed_volume(points, s.straddle), 1e-15);

  const std::string line1 = "    [vol] clip filter: 4 raw = 2 kept + 1 dropped + 1 clipped -> " +
                            std::to_string(n_pieces + 2) + " tets (3 verts added) in ";
  EXPECT_EQ(err.substr(0, line1.size()), line1) << err;
  EXPECT_NE(err.find("s\n    [vol] clip filter: post-clip tet-sum "), std::string::npos) << err;
  EXPECT_NE(err.find(" vs boundary 1.000000 (err "), std::string::npos) << err;
}

// Two tetrahedra sharing the face (A, B, C), each clipped on its own: the
// crossing on edge A-B comes out bit-identical from both (x = 1 is halfway),
// so it is one point; no appended point repeats another.
TEST(ClipFilter, SharedCrossingsMergeOnlyByExactBits) {
  Boundary cube{tw_test::unit_cube()};
  std::vector<Point3> points = cube.vertices;
  const std::size_t A = points.size();
  points.insert(points.end(), {{0.5, 0.3, 0.3}, {1.5, 0.3, 0.3}, {0.8, 0.6, 0.3}, {0.8, 0.4, 0.7},
                               {0.8, 0.35, 0.05}});
  const std::size_t B = A + 1, C = A + 2, D = A + 3, E = A + 4;
  Tet t1{A, B, C, D}, t2{B, A, C, E};
  if (signed_volume(points, t1) < 0) std::swap(t1[2], t1[3]);
  if (signed_volume(points, t2) < 0) std::swap(t2[2], t2[3]);
  ASSERT_LT(orient_3d(points[A], points[B], points[C], points[D]) *
                orient_3d(points[A], points[B], points[C], points[E]),
            0.0);  // D and E on opposite sides of the shared face
  const std::size_t p0 = points.size();
  std::vector<Tet> kept;
  capture_stderr([&] {
    vol::clip_filter(std::vector<Tet>{t1, t2}, points, kept, cube.soup, cube.bvh, cube.vertices,
                     cube.triangles);
  });
  ASSERT_GT(points.size(), p0);
  EXPECT_EQ(std::count(points.begin(), points.end(), Point3{1.0, 0.3, 0.3}), 1);
  for (std::size_t i = p0; i < points.size(); ++i)
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(points[i], points[j]) << i << " " << j;
  for (const Tet& t : kept)
    for (std::size_t id : t) EXPECT_NE(id, B);
}

TEST(ClipFilter, PlanesWithoutACutAndPlanesCutOnce) {
  Boundary cube{tw_test::unit_cube()};
  std::vector<Point3> pts = cube.vertices;
  // A tetrahedron that a zero-normal triangle pierces and nothing else
  // overlaps: it is not cut, and being inside it comes back fanned whole.
  const Tet t = positive(pts, {0.2, 0.2, 0.2}, {0.6, 0.2, 0.2}, {0.2, 0.6, 0.2}, {0.2, 0.2, 0.6});
  tw_test::IndexedMesh sliver = tw_test::unit_cube();
  const std::size_t a = sliver.vertices.size();
  sliver.vertices.insert(sliver.vertices.end(), {{0.25, 0.25, 0.0}, {0.25, 0.25, 0.5}, {0.25, 0.25, 1.0}});
  sliver.triangles.push_back({a, a + 1, a + 2});
  Boundary b{sliver};
  const std::uint64_t crossings = vol::clip::CROSSING_TOTAL.load();
  const Outcome o = vol::clip_outcome(t, pts, b.soup, b.grid, b.bvh);
  EXPECT_EQ(vol::clip::CROSSING_TOTAL.load(), crossings);
  if (b.grid.overlapping(b.soup, {pts[t[0]], pts[t[1]], pts[t[2]], pts[t[3]]}).empty()) {
    EXPECT_TRUE(std::holds_alternative<Outcome::Keep>(o.value));
  } else {
    ASSERT_TRUE(std::holds_alternative<Outcome::Clip>(o.value));
    const auto& c = std::get<Outcome::Clip>(o.value);
    ASSERT_EQ(c.tets.size(), 1u);
    EXPECT_NEAR(signed_volume(c.points, c.tets[0]), signed_volume(pts, t), 1e-15);
  }

  // The straddling tetrahedron meets both triangles of the face x = 1, which
  // lie in one plane: one cut (3 crossings on each side), not two.
  StraddleCase s;
  const std::uint64_t before = vol::clip::CROSSING_TOTAL.load();
  (void)vol::clip_outcome(s.straddle, s.points, s.cube.soup, s.cube.grid, s.cube.bvh);
  EXPECT_EQ(vol::clip::CROSSING_TOTAL.load() - before, 6u);
}

// Clipping every tetrahedron of a Delaunay tetrahedralization that covers a
// convex boundary leaves exactly the enclosed volume, in positive
// tetrahedra; the pooled run (over 1000 tetrahedra) matches the same list
// filtered in sequential chunks.
TEST(ClipFilter, ClippedMeshFillsAConvexBoundaryExactly) {
  const tw_test::IndexedMesh ball = tw_test::bumpy_sphere(1, 0.0, 7);
  Boundary b{ball};
  std::vector<Point3> points = ball.vertices;
  for (const auto& p : tw_test::random_points(400, {-1.3, -1.3, -1.3}, {1.3, 1.3, 1.3}, 11))
    points.push_back(p);
  const vol::delaunay3d::Delaunay3D dt(points);
  const std::vector<Tet> raw = dt.extract_tets();
  ASSERT_GT(raw.size(), 1000u);

  std::vector<Point3> pooled_pts = points;
  std::vector<Tet> pooled;
  std::vector<bool> mask;
  const std::string err = capture_stderr([&] {
    mask = vol::clip_filter(raw, pooled_pts, pooled, b.soup, b.bvh, b.vertices, b.triangles);
  });
  const double enclosed = tw::utils::surface_enclosed_volume(b.vertices, b.triangles);
  double sum = 0.0;
  for (const Tet& t : pooled) {
    const double v = signed_volume(pooled_pts, t);
    EXPECT_GT(v, 0.0);
    sum += v;
  }
  EXPECT_NEAR(sum / enclosed, 1.0, 1e-9);
  EXPECT_GT(pooled_pts.size(), points.size());
  EXPECT_EQ(std::count(mask.begin(), mask.end(), true), long(pooled_pts.size() - points.size()));

  std::vector<Point3> seq_pts = points;
  std::vector<Tet> seq;
  capture_stderr([&] {
    for (std::size_t i = 0; i < raw.size(); i += 1000) {
      const std::size_t n = std::min<std::size_t>(1000, raw.size() - i);
      std::vector<Tet> part;
      vol::clip_filter(std::span<const Tet>(raw).subspan(i, n), seq_pts, part, b.soup, b.bvh,
                       b.vertices, b.triangles);
      seq.insert(seq.end(), part.begin(), part.end());
    }
  });
  EXPECT_EQ(seq, pooled);
  EXPECT_EQ(seq_pts, pooled_pts);

  // Given the centroid answers of the raw tetrahedra, the filter reads them
  // instead of casting rays and builds the same list; flags not one per raw
  // tetrahedron are refused.
  const std::vector<std::uint8_t> flags = vol::centroid_inside_flags(raw, points, b.bvh);
  std::vector<Point3> known_pts = points;
  std::vector<Tet> known;
  std::vector<bool> known_mask;
  capture_stderr([&] {
    known_mask = vol::clip_filter(raw, known_pts, known, b.soup, b.bvh, b.vertices, b.triangles, flags);
  });
  EXPECT_EQ(known, pooled);
  EXPECT_EQ(known_pts, pooled_pts);
  EXPECT_EQ(known_mask, mask);
  std::vector<Point3> short_pts = points;
  std::vector<Tet> short_kept;
  const std::vector<std::uint8_t> short_flags(flags.begin(), flags.end() - 1);
  capture_stderr([&] {
    EXPECT_THROW(vol::clip_filter(raw, short_pts, short_kept, b.soup, b.bvh, b.vertices, b.triangles,
                                  short_flags),
                 tw::InternalFailure);
  });
  EXPECT_EQ(short_pts, points);
}

// Outcomes worked out ahead, for a caller that gives up the clipped mesh as
// soon as it knows points are added: the work stops after the stretch that
// shows it, and the filter finishes from there with the list it would have
// built in one go. A crossing that lands bit for bit on an existing point
// adds nothing, so it does not stop the work.
TEST(ClipFilter, OutcomesAheadStopAtAnAddedPointAndFinishTheSameList) {
  StraddleCase s;
  // The crossing tet well past the first stretches, and more after it.
  std::vector<Tet> raw(30000, s.inside);
  const std::size_t at = 20000;
  raw[at] = s.straddle;
  raw[at + 1] = s.outside;
  raw.back() = s.outside;
  const std::vector<std::uint8_t> flags = vol::centroid_inside_flags(raw, s.points, s.cube.bvh);

  std::vector<Point3> whole_pts = s.points;
  std::vector<Tet> whole;
  std::vector<bool> whole_mask;
  const std::string whole_err = capture_stderr([&] {
    whole_mask = vol::clip_filter(raw, whole_pts, whole, s.cube.soup, s.cube.bvh, s.cube.vertices,
                                  s.cube.triangles, flags);
  });
  ASSERT_GT(whole_pts.size(), s.points.size());

  for (const bool stop : {true, false}) {
    vol::ClipOutcomes ahead = vol::clip_outcomes(raw, s.points, s.cube.soup, s.cube.bvh, flags, stop);
    EXPECT_TRUE(ahead.adds_points) << stop;
    EXPECT_GT(ahead.outcomes.size(), at) << stop;
    if (stop) EXPECT_LT(ahead.outcomes.size(), raw.size());
    else EXPECT_EQ(ahead.outcomes.size(), raw.size());
    EXPECT_TRUE(std::holds_alternative<Outcome::Clip>(ahead.outcomes[at].value));
    EXPECT_TRUE(std::holds_alternative<Outcome::Drop>(ahead.outcomes[at + 1].value));
    EXPECT_TRUE(std::holds_alternative<Outcome::Keep>(ahead.outcomes[0].value));

    std::vector<Point3> pts = s.points;
    std::vector<Tet> kept;
    std::vector<bool> mask;
    const std::string err = capture_stderr([&] {
      mask = vol::clip_filter(raw, pts, kept, s.cube.soup, s.cube.bvh, s.cube.vertices, s.cube.triangles,
                              flags, std::move(ahead));
    });
    EXPECT_EQ(pts, whole_pts) << stop;
    EXPECT_EQ(kept, whole);
    EXPECT_EQ(mask, whole_mask);
    // The same census line, but for the seconds.
    EXPECT_EQ(err.substr(0, err.find(" in ")), whole_err.substr(0, whole_err.find(" in "))) << err;

    // Handed the caller's grid over the same triangles, both answer alike.
    vol::ClipOutcomes on_grid = vol::clip_outcomes(raw, s.points, s.cube.soup, s.cube.bvh, flags, stop, &s.cube.grid);
    EXPECT_TRUE(on_grid.adds_points) << stop;
    EXPECT_GT(on_grid.outcomes.size(), at) << stop;
    pts = s.points;
    kept.clear();
    capture_stderr([&] {
      mask = vol::clip_filter(raw, pts, kept, s.cube.soup, s.cube.bvh, s.cube.vertices, s.cube.triangles, flags,
                              std::move(on_grid), &s.cube.grid);
    });
    EXPECT_EQ(pts, whole_pts) << stop;
    EXPECT_EQ(kept, whole);
    EXPECT_EQ(mask, whole_mask);
  }
  // A grid over another list of triangles (here a copy of the same) is refused.
  const std::vector<vol::TrianglePoints> copy = s.cube.soup;
  capture_stderr([&] {
    EXPECT_THROW(vol::clip_outcomes(raw, s.points, copy, s.cube.bvh, flags, false, &s.cube.grid), tw::InternalFailure);
    std::vector<Point3> unchanged = s.points;
    std::vector<Tet> none_kept;
    EXPECT_THROW(vol::clip_filter(raw, unchanged, none_kept, copy, s.cube.bvh, s.cube.vertices, s.cube.triangles, flags,
                                  {}, &s.cube.grid),
                 tw::InternalFailure);
    EXPECT_EQ(unchanged, s.points);
  });

  // The straddling tet's pieces over points that already hold its crossings.
  const Outcome o = vol::clip_outcome(s.straddle, s.points, s.cube.soup, s.cube.grid, s.cube.bvh);
  ASSERT_TRUE(std::holds_alternative<Outcome::Clip>(o.value));
  std::vector<Point3> with_crossings = s.points;
  for (const Point3& p : std::get<Outcome::Clip>(o.value).points) with_crossings.push_back(p);
  const vol::ClipOutcomes none = vol::clip_outcomes(raw, with_crossings, s.cube.soup, s.cube.bvh, flags, true);
  EXPECT_FALSE(none.adds_points);
  EXPECT_EQ(none.outcomes.size(), raw.size());
  std::vector<Point3> pts = with_crossings;
  std::vector<Tet> kept;
  capture_stderr([&] {
    vol::clip_filter(raw, pts, kept, s.cube.soup, s.cube.bvh, s.cube.vertices, s.cube.triangles, flags,
                     none);
  });
  EXPECT_EQ(pts, with_crossings);

  // Outcomes for another list, or flags not one per tet, are refused before
  // anything changes.
  vol::ClipOutcomes too_many = vol::clip_outcomes(raw, s.points, s.cube.soup, s.cube.bvh, flags, false);
  const std::vector<Tet> shorter(raw.begin(), raw.begin() + 10);
  pts = s.points;
  capture_stderr([&] {
    EXPECT_THROW(vol::clip_filter(shorter, pts, kept, s.cube.soup, s.cube.bvh, s.cube.vertices,
                                  s.cube.triangles, {}, std::move(too_many)),
                 tw::InternalFailure);
    EXPECT_THROW(vol::clip_outcomes(shorter, s.points, s.cube.soup, s.cube.bvh, flags, true),
                 tw::InternalFailure);
  });
  EXPECT_EQ(pts, s.points);
}

TEST(ClipAudit, EightLinesOnAnUncutList) {
  StraddleCase s;
  const std::vector<Tet> raw{s.inside, s.outside};
  const std::vector<Tet> kept{s.inside};
  const std::string err = capture_stderr([&] {
    vol::clip_audit(raw, kept, s.points, s.cube.soup, s.cube.bvh, s.cube.vertices, s.cube.triangles);
  });
  const double v = signed_volume(s.points, s.inside);
  const std::string vin = tw::fmt::fixed(v, 6);
  const std::vector<std::string> expect_prefix{
      "    [clip] planes per cut tet: none | cut=0 max-overlapping-tris=0 split-rejections=0 "
      "degenerate-boundary-tris=0\n",
      "    [clip] worst k=0 => crude 2^k bound 1 cells\n",
      "    [clip] crossings: ",
      "    [clip] ACTUAL cells: max=0 total=0 mean=0.0 per cut tet | inside cells -> 0 tets "
      "(replacing 0) | worst split volume error=0.000e0\n",
      "    [clip] tets: 2 total = 1 inside + 1 outside + 0 genuinely cut (0.0% need a clip) in ",
      "    [clip] volume: inside=" + vin + " cut=0.000000 outside=" + vin + "\n",
      "    [clip] boundary=1.000000 centroid-filter kept=" + vin + " (err ",
      "    [clip] clip bracket=[" + vin + ", " + vin + "] contains boundary: false | interior "
      "share of cut = NaN\n"};
  std::vector<std::string> lines;
  for (std::size_t p = 0; p < err.size();) {
    const std::size_t e = err.find('\n', p);
    lines.push_back(err.substr(p, e - p + 1));
    p = e + 1;
  }
  ASSERT_EQ(lines.size(), 8u) << err;
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(lines[i].substr(0, expect_prefix[i].size()), expect_prefix[i]);
}

TEST(ClipAudit, CountsPlanesCellsAndTheBracket) {
  StraddleCase s;
  const std::vector<Tet> raw{s.inside, s.straddle, s.outside};
  const std::vector<Tet> kept{s.inside, s.straddle};
  const std::string err = capture_stderr([&] {
    vol::clip_audit(raw, kept, s.points, s.cube.soup, s.cube.bvh, s.cube.vertices, s.cube.triangles);
  });
  // Two overlapping triangles in one plane: one plane, two cells, the inside
  // one a wedge of three tetrahedra.
  EXPECT_NE(err.find("    [clip] planes per cut tet: k=1:1 | cut=1 max-overlapping-tris=2 "
                     "split-rejections=0 degenerate-boundary-tris=0\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("    [clip] worst k=1 => crude 2^k bound 2 cells\n"), std::string::npos) << err;
  EXPECT_NE(err.find("    [clip] ACTUAL cells: max=2 total=2 mean=2.0 per cut tet | inside cells -> 3 "
                     "tets (replacing 1) | worst split volume error="),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("1 inside + 1 outside + 1 genuinely cut (33.3% need a clip)"), std::string::npos)
      << err;
  EXPECT_NE(err.find("contains boundary: false | interior share of cut = "), std::string::npos) << err;
}

// Before any cut in the process the smallest crossing reads NaN; this needs
// a process of its own.
TEST(ClipAuditDeathTest, NoCrossingYetPrintsNaN) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  StraddleCase s;
  const std::vector<Tet> raw{s.inside};
  EXPECT_EXIT(
      {
        vol::clip_audit(raw, raw, s.points, s.cube.soup, s.cube.bvh, s.cube.vertices,
                        s.cube.triangles);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "crossings: 0 \\| min\\(t,1-t\\): smallest=NaN under-1e-3=0 under-1e-6=0 under-1e-9=0");
}

}  // namespace
