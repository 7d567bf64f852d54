// Times Delaunay3D construction on a point file for bench/delaunay3d.py.
//
//   delaunay3d_bench POINTS.bin [REPEAT]
//
// POINTS.bin holds n x 3 little-endian float64 values. Prints one line:
// "<best seconds> <real tets> <points without a tet> <slot-layout fingerprint>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "volume/delaunay3d.hpp"

namespace d3 = tarnwick::volume::delaunay3d;


int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s POINTS.bin [REPEAT]\n", argv[0]);
    return 2;
  }
  const int repeat = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
  if (!in) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 2;
  }
  const auto bytes = static_cast<std::size_t>(in.tellg());
  std::vector<d3::Point> pts(bytes / sizeof(d3::Point));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(pts.data()), static_cast<std::streamsize>(pts.size() * sizeof(d3::Point)));

  double best = 1e300;
  std::size_t tets = 0, unused = 0;
  std::uint64_t fingerprint = 0;
  for (int r = 0; r < repeat; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    d3::Delaunay3D d(pts);
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    std::vector<char> used(pts.size(), 0);
    tets = 0;
    for (std::size_t s = 0; s < d.tets.size(); ++s) {
      if (!d.is_live(s) || d.tets[s].v[3] == d3::NONE) continue;
      ++tets;
      for (std::size_t v : d.tets[s].v) used[v] = 1;
    }
    unused = static_cast<std::size_t>(std::count(used.begin(), used.end(), 0));
    // Fingerprint of the whole slot layout, to compare builds.
    std::uint64_t h = 1469598103934665603ULL;
    auto mix = [&h](std::uint64_t x) { h = (h ^ x) * 1099511628211ULL; };
    for (const auto& t : d.tets) {
      for (auto x : t.v) mix(x);
      for (auto x : t.n) mix(x);
    }
    for (auto x : d.free) mix(x);
    for (auto x : d.deleted) mix(x);
    fingerprint = h;
  }
  std::printf("%.6f %zu %zu %016llx\n", best, tets, unused, static_cast<unsigned long long>(fingerprint));


  return 0;
}
