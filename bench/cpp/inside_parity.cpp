// Benchmark driver: classifies points against a closed triangle surface with
// the three-ray parity test.
//
//   inside_parity TRIS.bin POINTS.bin OUT.bin
//
// TRIS.bin holds n x 9 float64 (three corners per triangle), POINTS.bin m x 3
// float64. OUT.bin receives m bytes (1 = inside). Prints one line of timings:
// hierarchy build, classification on one thread, and on the worker pool.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <vector>

#include "base/pool.hpp"
#include "volume/aabb_bvh.hpp"

namespace bvh = tw::volume::aabb_bvh;

template <class T>
static std::vector<T> read_all(const char* path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) {
    std::cerr << "cannot read " << path << "\n";
    std::exit(2);
  }
  const auto bytes = static_cast<std::size_t>(f.tellg());
  std::vector<T> out(bytes / sizeof(T));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size() * sizeof(T)));
  return out;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: inside_parity TRIS.bin POINTS.bin OUT.bin\n";
    return 2;
  }
  const auto tris = read_all<bvh::Triangle>(argv[1]);
  const auto pts = read_all<bvh::Point>(argv[2]);
  using Clock = std::chrono::steady_clock;
  auto secs = [](Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); };

  auto t0 = Clock::now();
  const bvh::TriangleBvh tree(tris);
  const double build = secs(t0);

  std::vector<unsigned char> seq(pts.size()), par(pts.size());
  t0 = Clock::now();
  for (std::size_t i = 0; i < pts.size(); ++i) seq[i] = bvh::inside_by_ray_parity(tree, pts[i]) ? 1 : 0;
  const double one_thread = secs(t0);

  const std::size_t threads = tw::pool::num_threads();
  t0 = Clock::now();
  tw::pool::parallel_for_chunks(pts.size(), 4096, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) par[i] = bvh::inside_by_ray_parity(tree, pts[i]) ? 1 : 0;
  });
  const double pool = secs(t0);
  if (par != seq) {
    std::cerr << "parallel and sequential answers differ\n";
    return 1;
  }
  std::ofstream(argv[3], std::ios::binary)
      .write(reinterpret_cast<const char*>(seq.data()), static_cast<std::streamsize>(seq.size()));
  std::printf("build_s=%.6f seq_s=%.6f pool_s=%.6f threads=%zu\n", build, one_thread, pool, threads);
  return 0;
}
