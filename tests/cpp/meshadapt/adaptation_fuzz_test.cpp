// Random small inputs for every MeshAdapt, chord and 3-D surface entry
// point: out-of-range and repeated indices, duplicate, flipped and
// non-manifold triangles, isolated vertices, NaN and infinite coordinates,
// size fields with bad values or short arrays, and hostile targets, ratios
// and counts. Each call either returns or throws tw::InternalFailure, never
// reads out of bounds (the sanitizer build runs this too), and whatever it
// returns indexes its own vertex list, unless it handed its input back as
// given.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <random>
#include <vector>

#include "base/fail.hpp"
#include "meshadapt/chord_refine.hpp"
#include "meshadapt/driver.hpp"
#include "meshadapt/offsets.hpp"
#include "mesh3d/adjacency.hpp"
#include "mesh3d/optimize.hpp"
#include "mesh3d/periodic.hpp"
#include "mesh3d/qem.hpp"
#include "mesh3d/split.hpp"

using namespace tarnwick;

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kOddValues[] = {kNan, kInf, -kInf, 0.0, 1e300, -1e300, 1e-300};

template <class F>
void survives(F&& f) {
  try {
    f();
  } catch (const tw::InternalFailure&) {
  }
}

template <class P>
bool indexes_its_vertices(const std::vector<P>& pts, const std::vector<Tri>& tris) {
  for (const Tri& t : tris)
    for (std::size_t c : t)
      if (c >= pts.size()) return false;
  return true;
}

class Inputs {
 public:
  explicit Inputs(std::uint64_t seed) : rng_(seed) {}

  double value() {
    if (rng_() % 10 == 0) return kOddValues[rng_() % std::size(kOddValues)];
    return static_cast<double>(rng_() % 9) * 0.25 - 1.0;
  }
  std::size_t index(std::size_t n) {
    switch (rng_() % 30) {
      case 0: return n;
      case 1: return SIZE_MAX;
      default: return rng_() % std::max<std::size_t>(n, 1);
    }
  }
  std::size_t below(std::size_t n) { return rng_() % n; }

  // A jittered grid surface (big enough, now and then, for the decimation to
  // run), or a small random soup, then a few hostile edits.
  void surface(std::vector<Point3>& pts, std::vector<Tri>& tris) {
    pts.clear();
    tris.clear();
    if (rng_() % 3 == 0) {
      const std::size_t nv = rng_() % 9;
      for (std::size_t i = 0; i < nv; ++i) pts.push_back({value(), value(), value()});
      for (std::size_t i = rng_() % 12; i > 0; --i) tris.push_back({index(nv), index(nv), index(nv)});
      return;
    }
    const std::size_t n = rng_() % 4 == 0 ? 11 : 2 + rng_() % 4;
    std::uniform_real_distribution<double> jitter(-0.3, 0.3);
    for (std::size_t j = 0; j <= n; ++j)
      for (std::size_t i = 0; i <= n; ++i)
        pts.push_back({static_cast<double>(i) + jitter(rng_), static_cast<double>(j) + jitter(rng_),
                       0.2 * jitter(rng_)});
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t a = j * (n + 1) + i, b = a + 1, c = a + n + 2, d = a + n + 1;
        tris.push_back({a, b, c});
        tris.push_back({a, c, d});
      }
    for (std::size_t k = rng_() % 5; k > 0; --k) {
      const std::size_t nv = pts.size();
      Tri& t = tris[rng_() % tris.size()];
      switch (rng_() % 7) {
        case 0: t[rng_() % 3] = t[rng_() % 3]; break;                   // repeated corner
        case 1: tris.push_back(t); break;                               // duplicate
        case 2: std::swap(t[0], t[1]); break;                           // flipped
        case 3: tris.push_back({t[0], t[1], rng_() % nv}); break;       // third triangle on a side
        case 4: pts[rng_() % nv][rng_() % 3] = value(); break;          // odd coordinate
        case 5: pts.push_back({value(), value(), value()}); break;      // isolated vertex
        default: t[rng_() % 3] = index(nv); break;                      // index past the end
      }
    }
  }

  size_field::SizeField field() {
    size_field::SizeField f;
    f.nu = 1 + rng_() % 3;
    f.nv = 1 + rng_() % 3;
    f.u_min = f.v_min = -2.0;
    f.u_max = f.v_max = rng_() % 8 == 0 ? value() : 12.0;
    // Now and then one node short of the grid.
    const std::size_t n = f.nu * f.nv - (rng_() % 12 == 0 ? 1 : 0);
    const double h = rng_() % 3 == 0 ? value() : 0.6;
    auto array = [&](double base) {
      std::vector<double> a(n, base);
      for (double& x : a)
        if (rng_() % 8 == 0) x = value();
      return a;
    };
    f.target_h = array(h);
    f.metric_e = array(1.0);
    f.metric_f = array(0.0);
    f.metric_g = array(1.0);
    if (rng_() % 5 == 0) {
      f.target_h1 = array(h);
      f.target_h2 = array(2.0 * h);
      f.curvature_angle = array(0.4);
    }
    return f;
  }

  std::vector<Uv> polygon() {
    std::vector<Uv> b;
    const std::size_t n = rng_() % 9;
    for (std::size_t i = 0; i < n; ++i) {
      const double a = 6.283185307179586 * static_cast<double>(i) / static_cast<double>(n);
      b.push_back({std::cos(a) * (1.0 + 0.1 * value()), std::sin(a)});
      if (rng_() % 8 == 0) b.back()[rng_() % 2] = value();
      if (rng_() % 10 == 0) b.push_back(b[rng_() % b.size()]);  // a point visited twice
    }
    return b;
  }

 private:
  std::mt19937_64 rng_;
};

}  // namespace

TEST(AdaptationFuzz, NoCrashOnRandomInput) {
  for (std::uint64_t seed = 0; seed < 400; ++seed) {
    SCOPED_TRACE(seed);
    Inputs in(seed);
    std::vector<Point3> pts;
    std::vector<Tri> tris;
    in.surface(pts, tris);
    std::vector<Uv> uv;
    for (const Point3& p : pts) uv.push_back({p[0], p[1]});

    // The 3-D surface passes.
    {
      mesh3d::Mesh3DOptInput opt;
      opt.vertices = pts;
      opt.triangles = tris;
      opt.target_h.assign(pts.size(), 0.6);
      for (double& h : opt.target_h)
        if (in.below(8) == 0) h = in.value();
      opt.num_boundary_vertices = in.below(4) == 0 ? SIZE_MAX : in.below(4);
      opt.passes = in.below(4);
      opt.collapse_ratio = in.below(4) == 0 ? in.value() : 0.3;
      survives([&] {
        const auto [v, t] = mesh3d::optimize_mesh_3d(opt);
        EXPECT_TRUE(t == tris || indexes_its_vertices(v, t));
      });
    }
    {
      std::vector<Point3> v = pts;
      std::vector<Tri> t = tris;
      std::vector<double> h(v.size(), in.below(3) == 0 ? in.value() : 0.4);
      survives([&] {
        mesh3d::split_long_edges_3d(v, t, h, in.below(3), 1.4);
        EXPECT_EQ(h.size(), v.size());
      });
    }
    {
      std::vector<Point3> v = pts;
      std::vector<Tri> t = tris;
      const double target = in.below(3) == 0 ? in.value() : 8.0;
      survives([&] {
        mesh3d::decimate_qem(v, t, target, in.below(3) == 0 ? SIZE_MAX : in.below(3));
        EXPECT_TRUE(t == tris || indexes_its_vertices(v, t));
      });
    }
    {
      const mesh3d::CollapsePeriodicInput per{pts, tris, in.below(4), in.below(3) == 0 ? in.value() : 0.7};
      survives([&] {
        const auto [v, t] = mesh3d::collapse_periodic_mesh_3d(per);
        EXPECT_TRUE(t == tris || indexes_its_vertices(v, t));
      });
    }

    // Chord refinement and the offset helpers.
    {
      using namespace meshadapt::chord_refine;
      std::vector<EdgePair> keys;
      survives([&] { keys = chord_refine_edges_skip_boundary(uv, tris, in.below(4)).keys; });
      if (in.below(3) == 0) keys.push_back({in.index(pts.size()), in.index(pts.size())});
      if (in.below(4) == 0 && !keys.empty()) keys.push_back({keys[0][1], keys[0][0]});
      // Now and then one surface point short of the keys.
      std::vector<Point3> surface(keys.size() - (in.below(6) == 0 && !keys.empty() ? 1 : 0));
      for (Point3& s : surface) s = {in.value(), in.value(), in.value()};
      std::vector<Uv> short_uv = uv;
      if (in.below(5) == 0 && !short_uv.empty()) short_uv.pop_back();
      survives([&] { chord_refine_split(short_uv, pts, tris, keys, surface, in.below(2) == 0 ? in.value() : 0.01); });
      std::vector<double> offsets(in.below(12));
      for (double& o : offsets) o = in.value();
      std::vector<Point3> normals(in.below(12));
      for (Point3& n : normals) n = {in.value(), in.value(), in.value()};
      EXPECT_EQ(meshadapt::offsets::apply_chordal_offsets(pts, offsets, normals).size(), pts.size());
      survives([&] {
        const auto c = meshadapt::offsets::compact_mesh(pts, tris);
        EXPECT_TRUE(indexes_its_vertices(c.vertices, c.triangles));
      });
    }

    // MeshAdapt: whole faces and single steps on the surface's (u, v) shadow.
    {
      namespace md = meshadapt::driver;
      const size_field::SizeField field = in.field();
      const md::MeshAdaptConfig config{in.below(3), 0.7, 1.4};
      const std::vector<Uv> boundary = in.polygon();
      survives([&] {
        const md::UvMesh m = md::mesh_face_meshadapt(boundary, field, config);
        EXPECT_TRUE(indexes_its_vertices(m.first, m.second));
      });
      survives([&] {
        const md::UvMesh m = md::meshadapt_init(boundary, field);
        EXPECT_TRUE(indexes_its_vertices(m.first, m.second));
      });
      survives([&] {
        const md::StepResult m = md::meshadapt_face_step(uv, tris, field, config);
        EXPECT_TRUE(indexes_its_vertices(m.vertices, m.triangles));
      });
    }
  }
}
