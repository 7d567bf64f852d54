// Times the 2-D constrained Delaunay triangulation on points (and optional
// constraint segments) read from raw files, for bench/cdt2d.py.
//   cdt2d_bench POINTS.f64 [SEGMENTS.i64|-] REPEATS
// POINTS: n x 2 float64 (u, v); SEGMENTS: m x 2 int64 point indices.
// Prints "<best build seconds> <best build + export seconds> <vertices> <faces>":
// the build is the triangulation alone; the export then copies the vertex
// list and the triangle list out into flat arrays, the result a caller
// (Triangle's Python call, for one) hands back.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/cdt2/cdt.hpp"

namespace {

template <class T>
std::vector<T> read_raw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<T> out(bytes.size() / sizeof(T));
  std::copy(bytes.begin(), bytes.begin() + out.size() * sizeof(T), reinterpret_cast<char*>(out.data()));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: cdt2d_bench POINTS.f64 SEGMENTS.i64|- REPEATS\n");
    return 2;
  }
  const auto pts = read_raw<double>(argv[1]);
  std::vector<long long> segs;
  if (std::string(argv[2]) != "-") segs = read_raw<long long>(argv[2]);
  const int repeats = std::atoi(argv[3]);
  double best = 1e300, best_export = 1e300;
  std::size_t nv = 0, nf = 0;
  std::uint64_t sink = 0;
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    tw::cdt2::Cdt cdt;
    const auto res = cdt.insert_batch(pts);
    for (std::size_t s = 0; s + 1 < segs.size(); s += 2) {
      const auto a = res[segs[s]].handle, b = res[segs[s + 1]].handle;
      if (cdt.can_add_constraint(a, b))
        cdt.add_constraint(a, b);
      else
        cdt.add_constraint_split_crossings(a, b);
    }
    const auto t1 = std::chrono::steady_clock::now();
    const auto xy = cdt.positions();
    std::vector<double> vertices(xy.begin(), xy.end());
    std::vector<std::int32_t> triangles;
    triangles.reserve(3 * cdt.face_count());
    cdt.for_each_face([&](auto a, auto b, auto c) {
      triangles.push_back(static_cast<std::int32_t>(a));
      triangles.push_back(static_cast<std::int32_t>(b));
      triangles.push_back(static_cast<std::int32_t>(c));
    });
    const auto t2 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    best_export = std::min(best_export, std::chrono::duration<double>(t2 - t0).count());
    sink += triangles.size() + vertices.size();  // keeps the copies from being dropped
    nv = cdt.vertex_count();
    nf = cdt.face_count();
  }
  if (sink == 0 && nf != 0) return 1;
  std::printf("%.6f %.6f %zu %zu\n", best, best_export, nv, nf);
  return 0;
}
