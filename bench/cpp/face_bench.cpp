// Times the fine-mode face mesher on rectangles and rectangles with a hole,
// or on a face written by `bench/face.py --dump`, for profiling (build with
// symbols, run under perf).
//   face_bench W H TARGET [HOLES] [REPEATS] [WIRE_STEP] [TURN]
//   face_bench -f FILE [REPEATS]
// With FACE_PHASES=N set, the steps are first timed one by one, N times.
// The rectangle [0, W] x [0, H] with its sides discretized to WIRE_STEP
// (default TARGET; 0 keeps every side whole); HOLES
// square holes of side H/4 in a row along the middle; the whole face turned
// by TURN degrees about the origin (default 0). Prints
// "<best seconds> <vertices> <triangles> <checksum>".
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cdt/improve.hpp"
#include "cdt/refine.hpp"
#include "cdt/triangulation.hpp"
#include "mesher/face.hpp"

namespace {

using tw::mesher::types::EdgeInput;
using tw::mesher::types::FaceInput;

// One closed wire through the corners, each side split into pieces of at
// most `t`; one edge per side.
std::vector<EdgeInput> wire(std::vector<tw::Uv> corners, double t, double turn_deg) {
  const double c = std::cos(turn_deg * M_PI / 180.0), s = std::sin(turn_deg * M_PI / 180.0);
  for (tw::Uv& p : corners) p = {c * p[0] - s * p[1], s * p[0] + c * p[1]};
  std::vector<EdgeInput> edges;
  for (std::size_t i = 0; i < corners.size(); ++i) {
    const tw::Uv a = corners[i], b = corners[(i + 1) % corners.size()];
    const double len = std::hypot(b[0] - a[0], b[1] - a[1]);
    const std::size_t n =
        t > 0 ? std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(len / t))) : 1;
    EdgeInput e;
    e.edge_id = i;
    for (std::size_t k = 0; k <= n; ++k) {
      const double f = static_cast<double>(k) / static_cast<double>(n);
      e.uv_points.push_back({a[0] + (b[0] - a[0]) * f, a[1] + (b[1] - a[1]) * f});
    }
    edges.push_back(std::move(e));
  }
  return edges;
}

// A face from `bench/face.py --dump`: a line with the target length, then
// per wire (the outer one first) a line "wire", and per edge a line "edge N"
// followed by N lines "u v".
bool read_face(const char* path, FaceInput& face, double& t) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return false;
  t = std::strtod(line.c_str(), nullptr);
  std::vector<std::vector<EdgeInput>> wires;
  while (std::getline(in, line)) {
    if (line == "wire") {
      wires.emplace_back();
    } else if (line.rfind("edge ", 0) == 0 && !wires.empty()) {
      EdgeInput e;
      e.edge_id = wires.back().size();
      for (long n = std::strtol(line.c_str() + 5, nullptr, 10); n > 0 && std::getline(in, line); --n) {
        std::istringstream xy(line);
        std::string u, v;
        xy >> u >> v;
        e.uv_points.push_back({std::strtod(u.c_str(), nullptr), std::strtod(v.c_str(), nullptr)});
      }
      wires.back().push_back(std::move(e));
    }
  }
  if (wires.empty()) return false;
  face.boundary_edges = std::move(wires[0]);
  for (std::size_t i = 1; i < wires.size(); ++i) face.holes.push_back(std::move(wires[i]));
  return true;
}

// The triangulator's steps one by one, each timed, on stderr.
void phases(const FaceInput& face, double t) {
  namespace cd = tw::cdt;
  cd::types::CDTInput cin;
  auto add = [&](const std::vector<EdgeInput>& edges) {
    auto w = tw::mesher::face::collect_wire_vertices(edges);
    const std::size_t off = cin.points.size(), start = cin.segments.size();
    for (auto s : w.segments) cin.segments.push_back({s[0] + off, s[1] + off});
    cin.points.insert(cin.points.end(), w.points.begin(), w.points.end());
    cin.wires.push_back({start, start + w.segment_count});
  };
  add(face.boundary_edges);
  for (const auto& h : face.holes) add(h);
  cin.target_edge_length = t;
  cin.min_angle_deg = 20.0;
  auto t0 = std::chrono::steady_clock::now();
  auto lap = [&](const char* what, std::size_t n) {
    const auto t1 = std::chrono::steady_clock::now();
    std::fprintf(stderr, "  %-18s %9.6f s  %zu\n", what, std::chrono::duration<double>(t1 - t0).count(), n);
    t0 = t1;
  };
  // As in the triangulator, the triangulation is gone (its memory free)
  // before the passes on the output.
  auto out = [&] {
    auto cdt = cd::triangulation::CDT::create(cin);
    cdt.build(cin);
    lap("build", cdt.num_vertices());
    cd::refine::refine(cdt, cin);
    lap("refine", cdt.num_vertices());
    cd::refine::smooth(cdt, cin, 5);
    lap("smooth", cdt.num_vertices());
    return std::move(cdt).into_output(cin);
  }();
  lap("into_output", out.triangles.size());
  cd::improve::swap_edges(out, nullptr, nullptr);
  lap("swap_edges", out.triangles.size());
  cd::improve::swap_for_valence(out, nullptr);
  lap("swap_for_valence", out.triangles.size());
  cd::improve::split_long_edges(out, nullptr, t, nullptr);
  lap("split_long_edges", out.triangles.size());
  cd::improve::collapse_short_edges(out, nullptr, t);
  lap("collapse", out.triangles.size());
  out.sanitize();
  lap("sanitize", out.triangles.size());
}


int run(const FaceInput& face, double t, int repeats) {
  if (const char* n = std::getenv("FACE_PHASES"))
    for (int k = std::max(1, std::atoi(n)); k > 0; --k) phases(face, t);
  double best = 1e300;
  std::size_t nv = 0, nt = 0;
  std::uint64_t sum = 0;
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    auto out = tw::mesher::face::mesh_face(face);
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    if (!out) return 1;
    nv = out->boundary_uv_vertices.size() + out->interior_uv_vertices.size();
    nt = out->triangles.size();
    // A digest of the whole output, to compare runs before and after a change.
    sum = 1469598103934665603ull;
    auto mix = [&](std::uint64_t x) { sum = (sum ^ x) * 1099511628211ull; };
    for (const auto* list : {&out->boundary_uv_vertices, &out->interior_uv_vertices})
      for (const auto& p : *list)
        for (double c : p) {
          std::uint64_t b;
          std::memcpy(&b, &c, 8);
          mix(b);
        }
    for (const auto& tr : out->triangles)
      for (auto x : tr) mix(static_cast<std::uint64_t>(x));
  }
  std::printf("%.6f %zu %zu %016llx\n", best, nv, nt, static_cast<unsigned long long>(sum));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "-f") == 0) {
    FaceInput face;
    double t = 0.0;
    if (!read_face(argv[2], face, t)) {
      std::fprintf(stderr, "cannot read a face from %s\n", argv[2]);
      return 2;
    }
    face.mode = tw::mesher::types::MeshMode::Fine{t};
    return run(face, t, argc > 3 ? std::atoi(argv[3]) : 1);
  }
  if (argc < 4) {
    std::fprintf(stderr, "usage: face_bench W H TARGET [HOLES] [REPEATS] [WIRE_STEP] [TURN]\n"
                         "       face_bench -f FILE [REPEATS]\n");
    return 2;
  }
  const double w = std::atof(argv[1]), h = std::atof(argv[2]), t = std::atof(argv[3]);
  const int holes = argc > 4 ? std::atoi(argv[4]) : 0;
  const int repeats = argc > 5 ? std::atoi(argv[5]) : 1;
  const double step = argc > 6 ? std::atof(argv[6]) : t;
  const double turn = argc > 7 ? std::atof(argv[7]) : 0.0;
  FaceInput face;
  face.boundary_edges = wire({{0, 0}, {w, 0}, {w, h}, {0, h}}, step, turn);
  const double side = h / 4;
  for (int k = 0; k < holes; ++k) {
    const double cx = w * (k + 1) / (holes + 1), cy = h / 2;
    // Clockwise, as a hole runs.
    face.holes.push_back(wire({{cx - side / 2, cy - side / 2},
                               {cx - side / 2, cy + side / 2},
                               {cx + side / 2, cy + side / 2},
                               {cx + side / 2, cy - side / 2}},
                              step, turn));
  }
  face.mode = tw::mesher::types::MeshMode::Fine{t};
  return run(face, t, repeats);
}

