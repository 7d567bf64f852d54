/*
 * Tests for three functions: fix_normals_bfs, which reorients the triangle windings of each solid;
 * surface_enclosed_volume, which measures the volume a triangle surface encloses; and
 * tet_mesh_volume. Helpers build outward-wound boxes, rotate and offset them, and flip random
 * triangles. They group the triangles into solid and face maps and flatten those maps back in face
 * order. Each result is checked against a signed volume, a brute-force ray parity rule or plain
 * box containment, and bad vertex indices must raise tw::InternalFailure.
 */
#include "utils/winding.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

#include "base/fail.hpp"

using namespace tarnwick;
using namespace tarnwick::utils;

namespace {

// Shared vertex list plus triangles whose entries index into v.
struct Mesh {
  std::vector<Point3> v;
  std::vector<Tri> t;
};

// Appends an outward-wound box [lo, hi]^3 (8 vertices, 12 triangles).
void add_box(Mesh& m, Point3 lo, Point3 hi) {
  // Offset so that this box's corner indices follow the vertices of boxes added earlier.
  const std::size_t base = m.v.size();
  // Corner k takes hi on x when bit 0 is set, on y for bit 1 and on z for bit 2, so k = 5 is (hi
  // x, lo y, hi z).
  for (int k = 0; k < 8; ++k)
    m.v.push_back({k & 1 ? hi[0] : lo[0], k & 2 ? hi[1] : lo[1], k & 4 ? hi[2] : lo[2]});
  // Box centre, used only to decide which way each triangle must face.
  const Point3 c{(lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2, (lo[2] + hi[2]) / 2};
  for (int axis = 0; axis < 3; ++axis) {
    for (int side = 0; side < 2; ++side) {
      const int a1 = (axis + 1) % 3, a2 = (axis + 2) % 3;
      auto corner = [&](int i, int j) {
        // The side bit sits on the face's own axis, and i and j on the other two axes. For axis 0,
        // side 1, corner(1, 0) is base + (1 | 2) = base + 3, the corner (hi, hi, lo).
        return base + static_cast<std::size_t>((side << axis) | (i << a1) | (j << a2));
      };
      // The four corners go round the face in a cycle, so the triangles q0 q1 q2 and q0 q2 q3 tile
      // it without overlap.
      const std::size_t q[4] = {corner(0, 0), corner(1, 0), corner(1, 1), corner(0, 1)};
      for (Tri t : {Tri{q[0], q[1], q[2]}, Tri{q[0], q[2], q[3]}}) {
        const Point3 &p0 = m.v[t[0]], &p1 = m.v[t[1]], &p2 = m.v[t[2]];
        const double e1[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
        const double e2[3] = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
        const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                             e1[0] * e2[1] - e1[1] * e2[0]};
        // Dot product of the cross-product normal with the vector from the centre to p0. A
        // negative value means the normal points into the box, so the last two indices are
        // swapped.
        const double out = n[0] * (p0[0] - c[0]) + n[1] * (p0[1] - c[1]) + n[2] * (p0[2] - c[2]);
        if (out < 0) std::swap(t[1], t[2]);
        m.t.push_back(t);
      }
    }
  }
}

// Sums the scalar triple products p · (q × r) over triangles [b, e) and divides by 6. A closed
// shell wound outward gives its volume with a positive sign, and an inward shell gives a negative
// sign.
double signed_volume(const std::vector<Point3>& v, const std::vector<Tri>& tris, std::size_t b, std::size_t e) {
  double s = 0;
  for (std::size_t i = b; i < e; ++i) {
    const Point3 &p = v[tris[i][0]], &q = v[tris[i][1]], &r = v[tris[i][2]];
    s += p[0] * (q[1] * r[2] - q[2] * r[1]) + p[1] * (q[2] * r[0] - q[0] * r[2]) +
         p[2] * (q[0] * r[1] - q[1] * r[0]);
  }
  return s / 6;
}

// Rotates every point (an arbitrary rotation, so no face is axis-aligned).
void rotate(Mesh& m) {
  // Fixed angles: the rotation acts in the xy plane, then yz, then zx, and the result is then
  // translated.
  const double a = 0.3, b = 0.7, c = 1.1;
  for (Point3& p : m.v) {
    double x = p[0], y = p[1], z = p[2];
    double x1 = x * std::cos(a) - y * std::sin(a), y1 = x * std::sin(a) + y * std::cos(a);
    double y2 = y1 * std::cos(b) - z * std::sin(b), z2 = y1 * std::sin(b) + z * std::cos(b);
    double z3 = z2 * std::cos(c) - x1 * std::sin(c), x3 = z2 * std::sin(c) + x1 * std::cos(c);
    p = {x3 + 0.25, y2 - 0.5, z3 + 3.0};
  }
}

// Flips each triangle when the generator's low bit is set, so a given seed always gives the same
// mix.
void shuffle_windings(std::vector<Tri>& t, unsigned seed) {
  std::mt19937 rng(seed);
  for (Tri& x : t)
    if (rng() & 1) std::swap(x[1], x[2]);
}

// Puts every triangle in solid 42 with face ids counting down in chunks: 12 triangles give face
// 100 (triangles 0 to 4), 99 (5 to 9) and 98 (10 and 11).
SolidFaceTriangles one_solid(const std::vector<Tri>& t, std::size_t per_face = 5) {
  SolidFaceTriangles s;
  for (std::size_t i = 0; i < t.size(); ++i) s[42][100 - i / per_face].push_back(t[i]);
  return s;
}

// The solid's triangles in ascending face order (the order the walk sees).
std::vector<Tri> flatten(const FaceTriangles& faces) {
  std::vector<Tri> out;
  for (const auto& [f, l] : faces) out.insert(out.end(), l.begin(), l.end());
  return out;
}

}  // namespace

// Each triangle must keep its place and either stay as it is or come back with vertices 1 and 2
// swapped, and the result must equal the outward box.
TEST(FixNormalsBfs, MixedAndInsideOutCube) {
  Mesh m;
  add_box(m, {0, 0, 0}, {1, 1, 1});
  rotate(m);
  const std::vector<Tri> outward = m.t;
  for (unsigned seed : {1u, 2u, 3u}) {
    std::vector<Tri> t = outward;
    shuffle_windings(t, seed);
    const SolidFaceTriangles in = one_solid(t);
    const SolidFaceTriangles out = fix_normals_bfs(m.v, in);
    ASSERT_EQ(out.size(), 1u);
    const FaceTriangles& faces = out.at(42);
    // Face ids and the triangle count per face are kept, so only windings may change.
    ASSERT_EQ(faces.size(), in.at(42).size());
    for (const auto& [f, list] : in.at(42)) {
      ASSERT_EQ(faces.at(f).size(), list.size());
      for (std::size_t i = 0; i < list.size(); ++i) {
        const Tri& a = list[i];
        const Tri& b = faces.at(f)[i];
        EXPECT_TRUE(a == b || (a[0] == b[0] && a[1] == b[2] && a[2] == b[1]));
      }
    }
    // The face lists, re-flattened, are the outward box in face order.
    const std::vector<Tri> flat = flatten(faces);
    // The expected list passes through the same grouping, so both sides share one face order.
    const std::vector<Tri> expect_flat = flatten(one_solid(outward).at(42));
    EXPECT_EQ(flat, expect_flat);
  }
  // Entirely inside out: every triangle comes back reversed.
  std::vector<Tri> inv = outward;
  // Every triangle reversed gives a box that is inside out as a whole, not a mixed one.
  for (Tri& x : inv) std::swap(x[1], x[2]);
  EXPECT_EQ(flatten(fix_normals_bfs(m.v, one_solid(inv)).at(42)), flatten(one_solid(outward).at(42)));
}

TEST(FixNormalsBfs, NestedShellsPointInward) {
  // Outer box, a box inside it, a box inside that, and a box beside them.
  Mesh m;
  add_box(m, {0, 0, 0}, {10, 10, 10});
  add_box(m, {2, 2, 2}, {8, 8, 8});
  add_box(m, {4, 4, 4}, {6, 6, 6});
  add_box(m, {20, 0, 0}, {21, 1, 1});
  rotate(m);
  // Box 2 lies inside two boxes yet is still expected to be negative: any shell inside another
  // points inward, whatever its depth.
  const double expect_sign[4] = {1, -1, -1, 1};
  for (unsigned seed : {4u, 5u, 6u, 7u}) {
    std::vector<Tri> t = m.t;
    shuffle_windings(t, seed);
    // One face id per box.
    SolidFaceTriangles in;
    // Each box has 12 triangles, so face id i / 12 is the box index.
    for (std::size_t i = 0; i < t.size(); ++i) in[1][i / 12].push_back(t[i]);
    const SolidFaceTriangles out = fix_normals_bfs(m.v, in);
    for (std::size_t box = 0; box < 4; ++box) {
      const std::vector<Tri>& l = out.at(1).at(box);
      // A positive signed volume means the box was wound outward.
      EXPECT_GT(expect_sign[box] * signed_volume(m.v, l, 0, l.size()), 0) << "box " << box << " seed " << seed;
    }
  }
}

TEST(FixNormalsBfs, ManyShellsInOneSolid) {
  // 64 small boxes in a big one, and 64 outside it, with shuffled windings.
  Mesh m;
  add_box(m, {0, 0, 0}, {9, 9, 9});
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k) {
        // Small boxes at 1 to 7.5 on each axis lie inside the 9-unit box; those starting at x = 20
        // lie outside it.
        add_box(m, {1.0 + 2 * i, 1.0 + 2 * j, 1.0 + 2 * k}, {1.5 + 2 * i, 1.5 + 2 * j, 1.5 + 2 * k});
        add_box(m, {20.0 + 2 * i, 1.0 + 2 * j, 1.0 + 2 * k}, {20.5 + 2 * i, 1.5 + 2 * j, 1.5 + 2 * k});
      }
  rotate(m);
  shuffle_windings(m.t, 9);
  SolidFaceTriangles in;
  // Box 0 is the big box; after it, the inner and outer boxes alternate, so odd indices are the
  // inner ones.
  for (std::size_t i = 0; i < m.t.size(); ++i) in[0][i / 12].push_back(m.t[i]);
  const SolidFaceTriangles out = fix_normals_bfs(m.v, in);
  const std::size_t n_boxes = m.t.size() / 12;
  for (std::size_t box = 0; box < n_boxes; ++box) {
    const std::vector<Tri>& l = out.at(0).at(box);
    const bool inner = box > 0 && box % 2 == 1;
    EXPECT_EQ(signed_volume(m.v, l, 0, l.size()) > 0, !inner) << box;
  }
}

// Solid 3 has only empty faces and must come back with no faces; solid 5 keeps its empty face 0
// beside face 2.
TEST(FixNormalsBfs, EmptyFacesAndBadIndex) {
  SolidFaceTriangles in;
  in[3][0] = {};
  in[3][1] = {};
  in[5][0] = {};
  in[5][2] = {{0, 1, 2}};
  const std::vector<Point3> v = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  const SolidFaceTriangles out = fix_normals_bfs(v, in);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out.at(3).empty());
  ASSERT_EQ(out.at(5).size(), 2u);
  EXPECT_TRUE(out.at(5).at(0).empty());
  EXPECT_EQ(out.at(5).at(2).size(), 1u);

  // Vertex 3 lies past the three vertices, so the build must fail.
  in[5][2] = {{0, 1, 3}};
  EXPECT_THROW(fix_normals_bfs(v, in), tw::InternalFailure);
}

TEST(SurfaceEnclosedVolume, Table) {
  auto boxes = [](std::vector<std::pair<Point3, Point3>> bs, unsigned seed) {
    Mesh m;
    for (auto& [lo, hi] : bs) add_box(m, lo, hi);
    shuffle_windings(m.t, seed);
    return m;
  };
  // No vertices and no triangles measure exactly zero.
  EXPECT_EQ(surface_enclosed_volume({}, {}), 0.0);
  for (unsigned seed : {1u, 2u, 3u}) {
    Mesh a = boxes({{{0, 0, 0}, {2, 2, 2}}}, seed);
    EXPECT_DOUBLE_EQ(surface_enclosed_volume(a.v, a.t), 8.0);
    Mesh b = boxes({{{0, 0, 0}, {2, 2, 2}}, {{0.5, 0.5, 0.5}, {1.5, 1.5, 1.5}}}, seed);
    // 8 minus the unit inner box gives 7.
    EXPECT_DOUBLE_EQ(surface_enclosed_volume(b.v, b.t), 7.0);
    Mesh c = boxes({{{0, 0, 0}, {1, 1, 1}}, {{3, 0, 0}, {4, 1, 1}}}, seed);
    EXPECT_DOUBLE_EQ(surface_enclosed_volume(c.v, c.t), 2.0);
    // Identical boxes do not contain each other: both are added.
    Mesh d = boxes({{{0, 0, 0}, {2, 2, 2}}, {{0, 0, 0}, {2, 2, 2}}}, seed);
    EXPECT_DOUBLE_EQ(surface_enclosed_volume(d.v, d.t), 16.0);
    // Three levels: the innermost lies in two boxes and is added again.
    Mesh e = boxes({{{0, 0, 0}, {4, 4, 4}}, {{1, 1, 1}, {3, 3, 3}}, {{1.5, 1.5, 1.5}, {2.5, 2.5, 2.5}}}, seed);
    // 64 - 8 + 1: the volume alternates with depth here, unlike the windings from fix_normals_bfs.
    EXPECT_DOUBLE_EQ(surface_enclosed_volume(e.v, e.t), 64.0 - 8.0 + 1.0);
  }
  // Many components: 1000 unit boxes in a 40^3 box.
  std::vector<std::pair<Point3, Point3>> many{{{0, 0, 0}, {40, 40, 40}}};
  for (int i = 0; i < 10; ++i)
    for (int j = 0; j < 10; ++j)
      for (int k = 0; k < 10; ++k)
        many.push_back({{1.0 + 3 * i, 1.0 + 3 * j, 1.0 + 3 * k}, {2.0 + 3 * i, 2.0 + 3 * j, 2.0 + 3 * k}});
  Mesh f = boxes(many, 11);
  // Each 1-unit box sits at a 3-unit pitch inside [1, 30], fully within the 40-unit box, so each
  // subtracts 1.
  EXPECT_DOUBLE_EQ(surface_enclosed_volume(f.v, f.t), 64000.0 - 1000.0);

  Mesh g = boxes({{{0, 0, 0}, {1, 1, 1}}}, 1);
  // A box has vertices 0 to 7 only, so 8 is out of range.
  g.t[5][2] = 8;
  EXPECT_THROW(surface_enclosed_volume(g.v, g.t), tw::InternalFailure);
}

// A small closed shell far from the origin: summed about the origin, each
// term is a product of coordinates near 1e5..1e7, and their rounding alone
// was larger than the solid (a 1 cm box 1e5 away measured 0.08 instead of
// 1e-6). Open surfaces keep the origin sum as it was.
TEST(SurfaceEnclosedVolume, SmallShellsFarFromTheOrigin) {
  for (double offset : {1e5, 1e6, 1e7}) {
    SCOPED_TRACE(offset);
    Mesh m;
    add_box(m, {0, 0, 0}, {0.01, 0.01, 0.01});
    rotate(m);
    for (Point3& p : m.v)
      for (double& x : p) x += offset;
    const std::vector<Tri> outward = m.t;
    std::vector<Tri> t = outward;
    shuffle_windings(t, 5);
    // Tolerance is 1e-12 against a true volume of 1e-6.
    EXPECT_NEAR(surface_enclosed_volume(m.v, t), 1e-6, 1e-6 * 1e-6);

    // The inside-out box comes back outward.
    std::vector<Tri> inv = outward;
    for (Tri& x : inv) std::swap(x[1], x[2]);
    EXPECT_EQ(flatten(fix_normals_bfs(m.v, one_solid(inv)).at(42)), flatten(one_solid(outward).at(42)));

    // Open: the box without its last two triangles is summed about the origin.
    std::vector<Tri> open(outward.begin(), outward.end() - 2);
    // With two triangles removed the surface is open, and the result must exactly equal the
    // absolute origin-based sum.
    EXPECT_EQ(surface_enclosed_volume(m.v, open),
              std::fabs(signed_volume(m.v, open, 0, open.size())));
  }
}

TEST(TetMeshVolume, SumsAbsoluteVolumes) {
  const std::vector<Point3> v = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  const double none = tet_mesh_volume(v, {});
  EXPECT_EQ(none, 0.0);
  // Summing nothing must give negative zero, so the sign bit is checked as well as the value.
  EXPECT_TRUE(std::signbit(none));
  EXPECT_DOUBLE_EQ(tet_mesh_volume(v, {{0, 1, 2, 3}}), 1.0 / 6.0);
  // Swapping two vertices flips the tetrahedron's orientation, but the absolute volume is
  // unchanged.
  EXPECT_EQ(tet_mesh_volume(v, {{0, 2, 1, 3}}), tet_mesh_volume(v, {{0, 1, 2, 3}}));
  EXPECT_DOUBLE_EQ(tet_mesh_volume(v, {{0, 1, 2, 3}, {1, 0, 2, 3}}), 2.0 / 6.0);
  // Index 4 is past the four vertices.
  EXPECT_THROW(tet_mesh_volume(v, {{0, 1, 2, 4}}), tw::InternalFailure);
}

namespace {

// The plain nesting rule, one ray against every triangle of every other shell.
bool ray_hits(const Point3& o, const Point3& p0, const Point3& p1, const Point3& p2) {
  // Ray-triangle test along one fixed direction d from o, with the direction a little off the x
  // axis.
  const Point3 d{1, 0.00013, 0.00017};
  auto sub = [](const Point3& a, const Point3& b) { return Point3{a[0] - b[0], a[1] - b[1], a[2] - b[2]}; };
  auto cross = [](const Point3& a, const Point3& b) {
    return Point3{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
  };
  auto dot = [](const Point3& a, const Point3& b) { return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]; };
  const Point3 e1 = sub(p1, p0), e2 = sub(p2, p0), h = cross(d, e2);
  const double a = dot(e1, h);
  // A near-zero determinant means the ray is parallel to the triangle's plane, so there is no hit.
  if (std::fabs(a) < 1e-14) return false;
  const double f = 1 / a;
  const Point3 s = sub(o, p0);
  const double u = f * dot(s, h);
  // u outside [0, 1] puts the crossing outside the triangle.
  if (u < 0 || u > 1) return false;
  const Point3 q = cross(s, e1);
  const double v = f * dot(d, q);
  if (v < 0 || u + v > 1) return false;
  // Only hits beyond a tiny distance count, so a triangle through o itself does not.
  return f * dot(e2, q) > 1e-14;
}

}  // namespace

TEST(FixNormalsBfs, NestingMatchesPlainRayRule) {
  // Random boxes, overlapping and nested at random, rotated: each shell's
  // final sign must be what the plain rule (one ray against every triangle
  // of every other shell) says.
  std::mt19937 rng(123);
  std::uniform_real_distribution<double> pos(0, 10), size(0.3, 6);
  Mesh m;
  const int n_boxes = 80;
  for (int i = 0; i < n_boxes; ++i) {
    const Point3 lo{pos(rng), pos(rng), pos(rng)};
    const double s = size(rng);
    // Unequal side factors make the boxes non-cubic, and random positions let them overlap or
    // nest.
    add_box(m, lo, {lo[0] + s, lo[1] + s * 0.7, lo[2] + s * 1.3});
  }
  rotate(m);
  shuffle_windings(m.t, 77);
  SolidFaceTriangles in;
  for (std::size_t i = 0; i < m.t.size(); ++i) in[0][i / 12].push_back(m.t[i]);
  const SolidFaceTriangles out = fix_normals_bfs(m.v, in);
  const std::vector<Tri> flat = flatten(out.at(0));
  int nested_count = 0;
  for (int i = 0; i < n_boxes; ++i) {
    // Face id equals box index, so flat entries 12i to 12i + 11 are box i, and its first vertex
    // serves as the ray origin.
    const Point3 o = m.v[flat[12 * i][0]];
    bool nested = false;
    for (int j = 0; j < n_boxes && !nested; ++j) {
      if (j == i) continue;
      int hits = 0;
      for (int k = 12 * j; k < 12 * j + 12; ++k)
        hits += ray_hits(o, m.v[flat[k][0]], m.v[flat[k][1]], m.v[flat[k][2]]);
      // An odd number of crossings puts o inside box j; the loop stops at the first box containing
      // it.
      nested = hits % 2 == 1;
    }
    nested_count += nested;
    EXPECT_EQ(signed_volume(m.v, flat, 12 * i, 12 * i + 12) > 0, !nested) << i;
  }
  // Guards against a random layout with almost no nesting, which would make the test trivial.
  EXPECT_GT(nested_count, 5);  // the layout does exercise nesting
}

TEST(SurfaceEnclosedVolume, MatchesPlainBoxContainment) {
  std::mt19937 rng(321);
  std::uniform_real_distribution<double> pos(0, 10), size(0.2, 8);
  Mesh m;
  std::vector<std::pair<Point3, Point3>> bs;
  for (int i = 0; i < 150; ++i) {
    const Point3 lo{pos(rng), pos(rng), pos(rng)};
    const Point3 hi{lo[0] + size(rng), lo[1] + size(rng), lo[2] + size(rng)};
    bs.push_back({lo, hi});
    add_box(m, lo, hi);
  }
  shuffle_windings(m.t, 5);
  double total = 0;
  int contained = 0;
  for (std::size_t c = 0; c < bs.size(); ++c) {
    int count = 0;
    for (std::size_t o = 0; o < bs.size(); ++o) {
      // Box c counts as contained in a different box o only when it lies strictly inside it on all
      // three axes.
      bool in = o != c;
      for (int k = 0; k < 3; ++k)
        in = in && bs[c].first[k] > bs[o].first[k] && bs[c].second[k] < bs[o].second[k];
      count += in;
    }
    contained += count > 0;
    const double v = (bs[c].second[0] - bs[c].first[0]) * (bs[c].second[1] - bs[c].first[1]) *
                     (bs[c].second[2] - bs[c].first[2]);
    // Boxes inside an odd number of others are subtracted, following the same parity as the nested
    // table case.
    total += count % 2 ? -v : v;
  }
  EXPECT_GT(contained, 5);
  // Relative tolerance of 1e-9 of the expected total.
  EXPECT_NEAR(surface_enclosed_volume(m.v, m.t), std::fabs(total), 1e-9 * std::fabs(total));
}
