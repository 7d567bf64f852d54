// Times the 2-D constrained Delaunay triangulation on points (and optional
// constraint segments) read from raw files, for bench/cdt2d.py.
//   cdt2d_bench POINTS.f64 [SEGMENTS.i64|-] REPEATS
// POINTS: n x 2 float64 (u, v); SEGMENTS: m x 2 int64 point indices.
// Prints "<best seconds> <vertices> <faces>".
#include <chrono>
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
  double best = 1e300;
  std::size_t nv = 0, nf = 0;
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
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    nv = cdt.vertex_count();
    nf = cdt.face_count();
  }
  std::printf("%.6f %zu %zu\n", best, nv, nf);
  return 0;
}
