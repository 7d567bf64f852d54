#include "cdt/refine.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <queue>
#include <vector>

#include "base/fail.hpp"
#include "base/nan.hpp"

namespace tarnwick::cdt::refine {

using size_field::SizeField;
using triangulation::CDT;
using triangulation::Handle;
using types::Point;

namespace {

// 1000 times the double-precision machine epsilon.
constexpr double DEGENERATE_D = 2.220446049250313e-13;

Point centroid(const Point& a, const Point& b, const Point& c) {
  return {(a[0] + b[0] + c[0]) / 3.0, (a[1] + b[1] + c[1]) / 3.0};
}

// Circumcenter by the formula relative to c; the centroid when the doubled
// determinant is (strictly) below the threshold. A NaN determinant goes on
// to the formula.
Point circumcenter(const Point& a, const Point& b, const Point& c) {
  const double au = a[0] - c[0], av = a[1] - c[1];
  const double bu = b[0] - c[0], bv = b[1] - c[1];
  const double d = 2.0 * (au * bv - bu * av);
  if (std::fabs(d) < DEGENERATE_D) return centroid(a, b, c);
  const double a2 = au * au + av * av;
  const double b2 = bu * bu + bv * bv;
  return {c[0] + (a2 * bv - b2 * av) / d, c[1] + (b2 * au - a2 * bu) / d};
}

bool in_box(const Settings& s, const Point& p) {
  return s.u_lo <= p[0] && p[0] <= s.u_hi && s.v_lo <= p[1] && p[1] <= s.v_hi;
}

double clamp_cos(double c) {
  if (c < -1.0) return -1.0;
  if (c > 1.0) return 1.0;
  return c;  // NaN stays NaN
}

}  // namespace

Point steiner_point(Point a, Point b, Point c, const SizeField* size_field) {
  if (size_field == nullptr) return circumcenter(a, b, c);
  // Stretch the metric at the centroid into the Euclidean frame
  // (r·u, k·u + s·v), take the circumcenter there and map it back.
  const Point g = centroid(a, b, c);
  const double e = size_field->interp(size_field->metric_e, g[0], g[1]);
  const double f = size_field->interp(size_field->metric_f, g[0], g[1]);
  const double gg = size_field->interp(size_field->metric_g, g[0], g[1]);
  const double ep = tw::nan::max_pass(e, 1e-15);
  const double q = gg - f * f / ep;
  const double s = q > 1e-15 ? std::sqrt(q) : 1e-8;
  const double r = std::sqrt(ep);
  const double k = f / r;
  auto map = [&](const Point& p) { return Point{r * p[0], k * p[0] + s * p[1]}; };
  const Point m = circumcenter(map(a), map(b), map(c));
  const double u = m[0] / r;
  return {u, (m[1] - k * m[0] / r) / s};
}

Settings settings_of(const types::CDTInput& input) {
  Settings s;
  s.h = input.target_edge_length.value_or(std::numeric_limits<double>::max());
  s.min_angle = input.min_angle_deg.has_value() ? *input.min_angle_deg * std::numbers::pi / 180.0
                                                : 20.0 * std::numbers::pi / 180.0;
  s.size_field = input.size_field ? &*input.size_field : nullptr;
  const double big = std::numeric_limits<double>::max();
  s.u_lo = s.v_lo = big;
  s.u_hi = s.v_hi = -big;
  for (const Point& p : input.points) {
    s.u_lo = tw::nan::min_pass(s.u_lo, p[0]);
    s.u_hi = tw::nan::max_pass(s.u_hi, p[0]);
    s.v_lo = tw::nan::min_pass(s.v_lo, p[1]);
    s.v_hi = tw::nan::max_pass(s.v_hi, p[1]);
  }
  return s;
}

std::optional<Offer> rate_triangle(const Settings& s, Point a, Point b, Point c) {
  const Point g = centroid(a, b, c);
  if (g[0] < s.u_lo || g[0] > s.u_hi || g[1] < s.v_lo || g[1] > s.v_hi) return std::nullopt;
  double longest, size;
  if (s.size_field != nullptr) {
    const double lab = types::metric_length(*s.size_field, a, b);
    const double lbc = types::metric_length(*s.size_field, b, c);
    const double lca = types::metric_length(*s.size_field, c, a);
    longest = tw::nan::max_pass(tw::nan::max_pass(lab, lbc), lca);
    size = s.size_field->interp(s.size_field->target_h, g[0], g[1]);
  } else {
    auto sq = [](const Point& p, const Point& q) {
      const double du = q[0] - p[0], dv = q[1] - p[1];
      return du * du + dv * dv;
    };
    longest = std::sqrt(tw::nan::max_pass(tw::nan::max_pass(sq(a, b), sq(b, c)), sq(c, a)));
    size = s.h;
  }
  if (!(longest > size)) {
    // Not too long: a candidate only when too sharp (Euclidean angles).
    const double lab = types::euclidean_length(a, b);
    const double lbc = types::euclidean_length(b, c);
    const double lca = types::euclidean_length(c, a);
    const double cos_a = clamp_cos((lab * lab + lca * lca - lbc * lbc) / (2.0 * lab * lca));
    const double cos_b = clamp_cos((lab * lab + lbc * lbc - lca * lca) / (2.0 * lab * lbc));
    const double angle_a = std::acos(cos_a);
    const double angle_b = std::acos(cos_b);
    double angle_c = std::numbers::pi - angle_a - angle_b;
    if (!(angle_c >= 0.0)) angle_c = 0.0;
    const double m = tw::nan::min_pass(angle_a, angle_b);
    const double smallest = m < angle_c ? m : angle_c;
    if (!(s.min_angle > smallest)) return std::nullopt;
  }
  const double score = longest / size;
  // Only a positive score can win a round (the best starts at 0); NaN never.
  if (!(score > 0.0)) return std::nullopt;
  const Point p = steiner_point(a, b, c, s.size_field);
  if (!in_box(s, p)) return std::nullopt;
  return Offer{score, p};
}

}  // namespace tarnwick::cdt::refine

namespace tarnwick::cdt::refine {

namespace {

// Which triangles one insertion created and destroyed. The triangulation
// lists its faces in storage order, where a surviving face keeps its place,
// and every face an insertion creates holds the new vertex; so walking the
// new listing against the previous one tells both apart with plain
// comparisons. Should the storage order of survivors ever change, the walk
// falls back to matching by corners.
class FaceTracker {
 public:
  struct Created {
    std::uint32_t id;
    triangulation::Corners corners;  // canonical
  };

  explicit FaceTracker(const CDT& cdt) {
    cdt.raw().for_each_face([&](Handle a, Handle b, Handle c) {
      faces_.push_back({a, b, c});
      ids_.push_back(next_id());
    });
  }

  // Every face now, with its id.
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < faces_.size(); ++i)
      f(ids_[i], triangulation::canonical(faces_[i][0], faces_[i][1], faces_[i][2]));
  }

  bool alive(std::uint32_t id) const { return alive_[id] != 0; }

  // After vertex v was inserted: marks the destroyed faces dead and lists
  // the created ones.
  void update(const CDT& cdt, Handle v, std::vector<Created>& created) {
    created.clear();
    next_faces_.clear();
    next_ids_.clear();
    std::size_t i = 0;
    bool in_order = true;
    cdt.raw().for_each_face([&](Handle a, Handle b, Handle c) {
      const Face f{a, b, c};
      next_faces_.push_back(f);
      if (a == v || b == v || c == v) {
        next_ids_.push_back(next_id());
        created.push_back({next_ids_.back(), triangulation::canonical(a, b, c)});
        return;
      }
      if (!in_order) {
        next_ids_.push_back(0);
        return;
      }
      while (i < faces_.size() && faces_[i] != f) alive_[ids_[i++]] = 0;
      if (i == faces_.size()) {
        in_order = false;
        next_ids_.push_back(0);
        return;
      }
      next_ids_.push_back(ids_[i++]);
    });
    if (in_order) {
      while (i < faces_.size()) alive_[ids_[i++]] = 0;
    } else {
      rematch(created);
    }
    faces_.swap(next_faces_);
    ids_.swap(next_ids_);
  }

 private:
  using Face = std::array<Handle, 3>;

  std::uint32_t next_id() {
    TW_CHECK(alive_.size() < 0xFFFFFFFFu, "too many triangles");
    alive_.push_back(1);
    return static_cast<std::uint32_t>(alive_.size() - 1);
  }

  // Matching by corners: every face of the new listing keeps the id of the
  // old face with the same corners; the rest are new.
  void rematch(std::vector<Created>& created) {
    // The ordered walk may have marked survivors dead before it gave up.
    tw::HashMap<Face, std::uint32_t> old;
    for (std::size_t k = 0; k < faces_.size(); ++k) {
      old.emplace(faces_[k], ids_[k]);
      alive_[ids_[k]] = 1;
    }
    tw::HashSet<std::uint32_t> kept;
    tw::HashSet<std::uint32_t> listed;
    for (const Created& c : created) listed.insert(c.id);
    for (std::size_t k = 0; k < next_faces_.size(); ++k) {
      if (listed.contains(next_ids_[k])) continue;
      auto it = old.find(next_faces_[k]);
      if (it != old.end()) {
        next_ids_[k] = it->second;
        kept.insert(it->second);
      } else {
        next_ids_[k] = next_id();
        const Face& f = next_faces_[k];
        created.push_back({next_ids_[k], triangulation::canonical(f[0], f[1], f[2])});
      }
    }
    for (std::uint32_t id : ids_)
      if (!kept.contains(id)) alive_[id] = 0;
  }

  std::vector<Face> faces_, next_faces_;
  std::vector<std::uint32_t> ids_, next_ids_;
  std::vector<std::uint8_t> alive_;
};

struct Entry {
  double score;
  triangulation::Corners corners;
  std::uint32_t id;
  Point point;
};
// Highest score first; among equal scores the first triangle in order.
// Scores are positive numbers (never NaN), so the order is total.
struct EntryOrder {
  bool operator()(const Entry& x, const Entry& y) const {
    if (x.score != y.score) return x.score < y.score;
    return x.corners > y.corners;
  }
};

bool box_empty(const Settings& s) { return !(s.u_lo <= s.u_hi) || !(s.v_lo <= s.v_hi); }

// Inserts p; true when a new vertex was created.
bool insert_steiner(CDT& cdt, const Point& p, Handle& created) {
  const std::size_t before = cdt.num_vertices();
  const cdt2::InsertResult r = cdt.insert_point(p);
  if (r.status != cdt2::InsertStatus::inserted || cdt.num_vertices() == before) return false;
  created = r.handle;
  return true;
}

}  // namespace

void refine(CDT& cdt, const types::CDTInput& input) {
  const Settings s = settings_of(input);
  if (box_empty(s)) return;
  FaceTracker tracker(cdt);
  std::priority_queue<Entry, std::vector<Entry>, EntryOrder> queue;
  auto offer = [&](std::uint32_t id, const triangulation::Corners& t) {
    const auto o = rate_triangle(s, cdt.position(t[0]), cdt.position(t[1]), cdt.position(t[2]));
    if (o) queue.push({o->score, t, id, o->point});
  };
  tracker.for_each(offer);
  std::vector<FaceTracker::Created> created;
  for (std::size_t round = 0; round < MAX_REFINE_ROUNDS; ++round) {
    while (!queue.empty() && !tracker.alive(queue.top().id)) queue.pop();
    if (queue.empty()) return;
    // The winner stays queued: its Steiner point may lie beyond a wire, out
    // of its reach, so that it survives the insertion.
    Handle v;
    if (!insert_steiner(cdt, queue.top().point, v)) return;
    tracker.update(cdt, v, created);
    for (const auto& c : created) offer(c.id, c.corners);
  }
}

void refine_rescan(CDT& cdt, const types::CDTInput& input) {
  const Settings s = settings_of(input);
  if (box_empty(s)) return;
  for (std::size_t round = 0; round < MAX_REFINE_ROUNDS; ++round) {
    const auto tris = cdt.get_triangle_positions();
    if (tris.empty()) return;
    std::optional<Point> best;
    double best_score = 0.0;
    for (const auto& t : tris) {
      const auto o = rate_triangle(s, t[0], t[1], t[2]);
      if (o && o->score > best_score) {
        best = o->point;
        best_score = o->score;
      }
    }
    if (!best) return;
    Handle v;
    if (!insert_steiner(cdt, *best, v)) return;
  }
}

void smooth(CDT& cdt, const types::CDTInput& input, std::size_t iterations) {
  const std::size_t n = cdt.num_vertices();
  // Fixed: the input points' vertices and every vertex on a wire edge (made
  // where wires cross, or a Steiner point that landed on a wire): moving one
  // would pull the face away from its neighbours along that wire.
  std::vector<std::uint8_t> fixed = cdt.wire_edge_vertex_flags();
  for (Handle h : cdt.handles()) fixed[h] = 1;
  std::vector<Point> target(n);
  std::vector<std::uint8_t> moves(n);
  // Triangles around each vertex (CSR), for the fold check.
  std::vector<std::uint32_t> start(n + 1);
  std::vector<triangulation::Corners> around;
  for (std::size_t it = 0; it < iterations; ++it) {
    const auto adjacency = cdt.vertex_adjacency();
    std::fill(moves.begin(), moves.end(), 0);
    bool any = false;
    for (std::size_t v = 0; v < n; ++v) {
      if (fixed[v] || adjacency[v].empty()) continue;
      double su = 0.0, sv = 0.0;
      for (Handle w : adjacency[v]) {
        const Point q = cdt.position(w);
        su += q[0];
        sv += q[1];
      }
      const double k = static_cast<double>(adjacency[v].size());
      const Point p = cdt.position(static_cast<Handle>(v));
      const Point mean{su / k, sv / k};
      target[v] = {p[0] + (mean[0] - p[0]) * 0.5, p[1] + (mean[1] - p[1]) * 0.5};
      moves[v] = 1;
      any = true;
    }
    if (!any) return;
    const auto tris = cdt.triangles();
    std::fill(start.begin(), start.end(), 0);
    for (const auto& t : tris)
      for (Handle x : t) ++start[x + 1];
    for (std::size_t v = 0; v < n; ++v) start[v + 1] += start[v];
    around.resize(start[n]);
    {
      std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
      for (const auto& t : tris)
        for (Handle x : t) around[fill[x]++] = t;
    }
    // Moves are made one vertex at a time in handle order, each only when
    // every triangle around the vertex keeps a positive area at the
    // positions of that moment; so no triangle ever folds over.
    for (std::size_t v = 0; v < n; ++v) {
      if (!moves[v]) continue;
      const Point to = target[v];
      bool ok = true;
      for (std::uint32_t k = start[v]; k < start[v + 1] && ok; ++k) {
        const auto& t = around[k];
        Point c[3];
        for (int j = 0; j < 3; ++j) c[j] = t[j] == v ? to : cdt.position(t[j]);
        ok = types::orient(c[0], c[1], c[2]) > 0.0;
      }
      if (ok) cdt.move_vertex(static_cast<Handle>(v), to);
    }
  }
}

}  // namespace tarnwick::cdt::refine
