#include "volume/coplanar.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/fail.hpp"
#include "base/fmt.hpp"
#include "base/knobs.hpp"
#include "base/predicates.hpp"
#include "utils/dedup.hpp"
#include "volume/cdt2d.hpp"
#include "volume/predicates3d.hpp"

namespace tarnwick::volume::coplanar {

std::atomic<std::size_t> REGION_HIGH_WATER{0};

std::size_t region_cap() {
  static const std::size_t cap = static_cast<std::size_t>(
      knobs::unsigned_or(knobs::name::COPL_REGION_CAP, 4096, std::numeric_limits<std::size_t>::max()));
  return cap;
}

namespace {

using boundary_recovery::edge_exists_in_tets;
using boundary_recovery::edge_key;
using delaunay3d::NONE;
using delaunay3d::Point;
using delaunay3d::Tet;
using FaceKey = std::array<std::size_t, 3>;
using Facets = std::vector<std::array<std::size_t, 3>>;

// A face seen from one tet: the tet and the slot of the vertex opposite it.
struct Owner {
  std::size_t tet;
  std::size_t slot;
  bool operator==(const Owner&) const = default;
};

// A required edge: local ids for the 2-D mesh, global ids for messages.
struct Required {
  std::uint32_t lu;
  std::uint32_t lw;
  std::size_t u;
  std::size_t w;
};

void raise_high_water(std::size_t n) {
  std::size_t cur = REGION_HIGH_WATER.load(std::memory_order_relaxed);
  while (n > cur &&
         !REGION_HIGH_WATER.compare_exchange_weak(cur, n, std::memory_order_relaxed)) {
  }
}

std::string points_list(const std::vector<cdt2d::Point2>& pts) {
  std::string s = "[";
  for (std::size_t i = 0; i < pts.size(); ++i) {
    if (i) s += ", ";
    s += "[" + fmt::num(pts[i][0]) + ", " + fmt::num(pts[i][1]) + "]";
  }
  return s + "]";
}

std::string triangles_list(std::vector<std::array<std::uint32_t, 3>> tris) {
  for (auto& t : tris) std::sort(t.begin(), t.end());
  std::sort(tris.begin(), tris.end());
  std::string s = "[";
  for (std::size_t i = 0; i < tris.size(); ++i) {
    if (i) s += ", ";
    s += "[" + fmt::num(tris[i][0]) + ", " + fmt::num(tris[i][1]) + ", " + fmt::num(tris[i][2]) + "]";
  }
  return s + "]";
}

// The vertex ids of a sheet, sorted without repeats, and its open edges
// (edges of one face only), sorted, with (NONE, NONE) appended when some edge
// is held by more than two faces.
struct Signature {
  std::vector<std::size_t> verts;
  std::vector<EdgeKey> open;
  bool operator==(const Signature&) const = default;
};

Signature signature(const std::vector<std::pair<FaceKey, Owner>>& sheet) {
  Signature sig;
  HashMap<EdgeKey, std::size_t> counts;
  counts.reserve(sheet.size() * 3);
  for (const auto& [k, owner] : sheet) {
    sig.verts.insert(sig.verts.end(), k.begin(), k.end());
    ++counts[{k[0], k[1]}];
    ++counts[{k[1], k[2]}];
    ++counts[{k[0], k[2]}];
  }
  std::sort(sig.verts.begin(), sig.verts.end());
  sig.verts.erase(std::unique(sig.verts.begin(), sig.verts.end()), sig.verts.end());
  sig.open = utils::open_edge_keys(counts);
  for (const auto& [e, c] : counts)
    if (c > 2) {
      sig.open.push_back({NONE, NONE});
      break;
    }
  std::sort(sig.open.begin(), sig.open.end());
  return sig;
}

class RegionRecovery {
 public:
  RegionRecovery(Delaunay3D& dt, std::size_t a, std::size_t b, HashSet<std::size_t>& failed)
      : dt_(dt), a_(a), b_(b), failed_(failed) {}

  RegionOutcome run(const HashMap<EdgeKey, Facets>& edge_faces, const EdgeSet& edges);

 private:
  // Where vertex v lies against the anchor plane: 1 above, -1 below, 0 in it,
  // 2 for a NaN orientation (neither side, not in the plane). Cached.
  int plane_code(std::size_t v) {
    const auto [it, fresh] = plane_codes_.try_emplace(v, 0);
    if (fresh) {
      const double o = predicates3d::orient_3d(p0_, p1_, p2_, tw::at(dt_.verts, v));
      it->second = o > 0.0 ? 1 : o < 0.0 ? -1 : o == 0.0 ? 0 : 2;
    }
    return it->second;
  }
  bool in_plane(std::size_t v) { return plane_code(v) == 0; }

  SideKind side_of(const Owner& o) {
    const std::size_t v = dt_.tets[o.tet].v[o.slot];
    if (v == NONE) return SideKind::Hull;
    switch (plane_code(v)) {
      case 1: return SideKind::Above;
      case -1: return SideKind::Below;
      default: return SideKind::Flat;
    }
  }

  // The phases of run(), in order; each gives the outcome when it ends the
  // attempt, nothing when the next phase is to go on.
  std::optional<RegionOutcome> enter(const HashMap<EdgeKey, Facets>& edge_faces);
  std::optional<RegionOutcome> grow_region();
  std::optional<RegionOutcome> find_hull_side();
  std::optional<RegionOutcome> split_sheets();
  std::optional<RegionOutcome> project_sheets();
  std::optional<RegionOutcome> gather_constraints(const EdgeSet& edges);
  std::optional<RegionOutcome> flip_to_constraints();
  std::optional<RegionOutcome> flip_to_top();
  std::optional<RegionOutcome> replay_flips(const HashMap<EdgeKey, Facets>& edge_faces);
  RegionOutcome commit();

  void visit(std::size_t t);
  std::uint32_t local(std::size_t v) const {
    const auto it = local_.find(v);
    TW_CHECK(it != local_.end(), "coplanar region: vertex " + std::to_string(v) + " has no local id");
    return it->second;
  }
  std::size_t global(std::uint32_t l) const { return tw::at(region_verts_, l); }
  bool holds(std::size_t t, std::size_t v) const {
    const auto& tv = dt_.tets[t].v;
    return tv[0] == v || tv[1] == v || tv[2] == v || tv[3] == v;
  }
  bool on_pair(std::uint32_t u, std::uint32_t w, std::uint32_t r) const;

  std::string dbg_prefix() const {
    return "    [copl DBG] (" + fmt::num(a_) + "," + fmt::num(b_) + "): ";
  }
  std::string counts_text() const {
    return " (region: " + fmt::num(face_order_.size()) + " faces, " + fmt::num(flat_.size()) +
           " flat, " + fmt::num(region_verts_.size()) + " verts)";
  }
  // A failure after the region was grown: the line, and every region vertex
  // into the negative cache.
  RegionOutcome bail(const char* reason) {
    if (dbg_) eprint(dbg_prefix() + "bail \u2014 " + reason + counts_text());
    failed_.insert(region_verts_.begin(), region_verts_.end());
    return RegionOutcome::NotApplicable{};
  }

  Delaunay3D& dt_;
  std::size_t a_, b_;
  HashSet<std::size_t>& failed_;
  bool dbg_ = false;
  Point p0_{}, p1_{}, p2_{};
  HashMap<std::size_t, int> plane_codes_;

  // Region: face key -> owners, each listed once in the order first met;
  // face_order_ holds the keys in the order first met.
  HashMap<FaceKey, std::vector<Owner>> owners_;
  std::vector<FaceKey> face_order_;
  HashSet<std::size_t> flat_;
  HashSet<EdgeKey> seen_;
  std::deque<EdgeKey> queue_;

  std::vector<std::size_t> region_verts_;
  HashMap<std::size_t, std::uint32_t> local_;
  std::vector<cdt2d::Point2> pts2_;

  // Which side of the plane the hull lies on.
  enum class Finite { Undetermined, Above, Below };
  Finite finite_ = Finite::Undetermined;
  // The two sheets of region faces (face key, its owner on that side).
  using Sheet = std::vector<std::pair<FaceKey, Owner>>;
  Sheet top_, bot_;
  std::optional<cdt2d::Mesh> mesh_;  // S_bot, flipped on by the two paths
  std::vector<std::array<std::size_t, 3>> top_tris_;
  HashSet<std::array<std::uint32_t, 3>> top_set_;
  std::vector<Required> req_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> opt_;
  std::vector<cdt2d::FlipLog> log_;
  std::size_t l1_ = 0, l2_ = 0;  // flips of path 1 and of path 2
};

void RegionRecovery::visit(std::size_t t) {
  const std::array<std::size_t, 4> v = dt_.tets[t].v;
  const bool real = v[0] != NONE && v[1] != NONE && v[2] != NONE && v[3] != NONE;
  if (real && in_plane(v[0]) && in_plane(v[1]) && in_plane(v[2]) && in_plane(v[3])) flat_.insert(t);
  for (std::size_t i = 0; i < 4; ++i) {
    const auto f = delaunay3d::canonical_face(v, static_cast<int>(i));
    if (f[0] == NONE || f[1] == NONE || f[2] == NONE) continue;
    if (!in_plane(f[0]) || !in_plane(f[1]) || !in_plane(f[2])) continue;
    const FaceKey k = delaunay3d::face_key(f);
    const auto [it, fresh] = owners_.try_emplace(k);
    if (fresh) face_order_.push_back(k);
    const Owner o{t, i};
    if (std::find(it->second.begin(), it->second.end(), o) == it->second.end())
      it->second.push_back(o);
    for (const EdgeKey& e : {EdgeKey{k[0], k[1]}, EdgeKey{k[1], k[2]}, EdgeKey{k[0], k[2]}})
      if (seen_.insert(e).second) queue_.push_back(e);
  }
}

bool RegionRecovery::on_pair(std::uint32_t u, std::uint32_t w, std::uint32_t r) const {
  if (r == u || r == w) return false;
  const auto& pu = pts2_[u];
  const auto& pw = pts2_[w];
  const auto& pr = pts2_[r];
  const std::size_t c = std::fabs(pw[0] - pu[0]) < std::fabs(pw[1] - pu[1]) ? 1 : 0;
  double cu = pu[c], cw = pw[c];
  if (std::isnan(cu)) cu = cw;
  if (std::isnan(cw)) cw = cu;
  const double lo = std::min(cu, cw), hi = std::max(cu, cw);
  // The cheap range test first: most vertices lie off the pair's span.
  return lo < pr[c] && pr[c] < hi && predicates::orient2d(pu.data(), pw.data(), pr.data()) == 0.0;
}

// Entry tests: the segment's facets lie in one plane (the anchor's), and the
// store keeps incident lists.
std::optional<RegionOutcome> RegionRecovery::enter(const HashMap<EdgeKey, Facets>& edge_faces) {
  if (failed_.contains(a_) || failed_.contains(b_)) return RegionOutcome::NotApplicable{};
  dbg_ = knobs::flag(knobs::name::COPL_DBG);
  const auto ef = edge_faces.find(edge_key(a_, b_));
  if (ef == edge_faces.end() || ef->second.empty()) return RegionOutcome::NotApplicable{};
  const auto& anchor = ef->second.front();
  p0_ = tw::at(dt_.verts, anchor[0]);
  p1_ = tw::at(dt_.verts, anchor[1]);
  p2_ = tw::at(dt_.verts, anchor[2]);
  // Every facet on (a, b) must lie in the anchor's plane.
  for (const auto& f : ef->second)
    for (const std::size_t v : f)
      if (v == NONE || !in_plane(v)) return RegionOutcome::NotApplicable{};
  if (dt_.vert_tets.empty()) return RegionOutcome::NotApplicable{};
  return std::nullopt;
}

// Region growth from the tets around a and b, then along the edges of the
// in-plane faces found; the region's vertices numbered locally.
std::optional<RegionOutcome> RegionRecovery::grow_region() {
  for (const std::size_t s : {a_, b_})
    if (s < dt_.vert_tets.size())
      for (const std::uint32_t t : dt_.vert_tets[s])
        if (dt_.is_live(t)) visit(t);
  const std::size_t cap = region_cap();
  while (!queue_.empty()) {
    const auto [u, w] = queue_.front();
    queue_.pop_front();
    raise_high_water(face_order_.size());
    if (face_order_.size() > cap) {
      if (dbg_) eprint(dbg_prefix() + "region exceeds cap \u2014 bail");
      for (const FaceKey& k : face_order_) failed_.insert(k.begin(), k.end());
      return RegionOutcome::NotApplicable{};
    }
    if (u >= dt_.vert_tets.size()) continue;
    const auto& list = dt_.vert_tets[u];
    // Visiting only reads the store, so the list stays as it is.
    for (std::size_t j = 0; j < list.size(); ++j) {
      const std::size_t t = list[j];
      if (dt_.is_live(t) && holds(t, w)) visit(t);
    }
  }

  for (const FaceKey& k : face_order_) region_verts_.insert(region_verts_.end(), k.begin(), k.end());
  std::sort(region_verts_.begin(), region_verts_.end());
  region_verts_.erase(std::unique(region_verts_.begin(), region_verts_.end()), region_verts_.end());
  TW_CHECK(region_verts_.size() < cdt2d::NO_NEIGHBOUR, "coplanar region: too many vertices");
  local_.reserve(region_verts_.size());
  for (std::size_t i = 0; i < region_verts_.size(); ++i)
    local_.emplace(region_verts_[i], static_cast<std::uint32_t>(i));
  if (!local_.contains(a_) || !local_.contains(b_)) return bail("segment endpoints not in region");
  return std::nullopt;
}

// Which side of the plane the hull lies on, from the faces a ghost owns.
std::optional<RegionOutcome> RegionRecovery::find_hull_side() {
  for (const FaceKey& k : face_order_) {
    const auto& os = owners_.at(k);
    bool hull = false, below = false, above = false;
    for (const Owner& o : os) {
      const SideKind s = side_of(o);
      hull |= s == SideKind::Hull;
      below |= s == SideKind::Below;
      above |= s == SideKind::Above;
    }
    if (!hull) continue;
    if (below) {
      if (finite_ == Finite::Above) return bail("hull on both sides of the plane");
      finite_ = Finite::Below;
    }
    if (above) {
      if (finite_ == Finite::Below) return bail("hull on both sides of the plane");
      finite_ = Finite::Above;
    }
  }
  bool any_below = false, any_above = false, any_hull = false;
  for (const FaceKey& k : face_order_)
    for (const Owner& o : owners_.at(k)) {
      const SideKind s = side_of(o);
      any_below |= s == SideKind::Below;
      any_above |= s == SideKind::Above;
      any_hull |= s == SideKind::Hull;
    }
  if (finite_ == Finite::Above && any_below) return bail("finite tet below a hull-supporting plane");
  if (finite_ == Finite::Below && any_above) return bail("finite tet above a hull-supporting plane");
  if (finite_ == Finite::Undetermined && any_hull) return bail("hull side undetermined");
  return std::nullopt;
}

// The two sheets: each face goes to the side of its non-flat owners; both
// must triangulate the same region, on all of its vertices.
std::optional<RegionOutcome> RegionRecovery::split_sheets() {
  for (const FaceKey& k : face_order_) {
    std::vector<std::pair<Owner, bool>> sided;  // owner, counts as above
    for (const Owner& o : owners_.at(k)) {
      const SideKind s = side_of(o);
      if (s == SideKind::Flat) continue;
      const bool above = s == SideKind::Hull ? finite_ == Finite::Below : s == SideKind::Above;
      sided.emplace_back(o, above);
    }
    if (sided.empty()) continue;
    if (sided.size() > 2) return bail("more than two non-flat owners");
    if (sided.size() == 1) {
      (sided[0].second ? top_ : bot_).emplace_back(k, sided[0].first);
      continue;
    }
    if (sided[0].second == sided[1].second) return bail("same-side non-flat owners");
    const auto& up = sided[0].second ? sided[0] : sided[1];
    const auto& down = sided[0].second ? sided[1] : sided[0];
    top_.emplace_back(k, up.first);
    bot_.emplace_back(k, down.first);
  }
  const Signature sig_top = signature(top_);
  if (!(sig_top == signature(bot_)) || top_.size() != bot_.size())
    return bail("sheets do not triangulate the same region");
  if (sig_top.verts != region_verts_) return bail("sheet vertices != region vertices");
  return std::nullopt;
}

// Projection onto the coordinate plane the anchor's normal leans on most,
// and the sheets as 2-D triangulations (S_bot in mesh_, to be flipped).
std::optional<RegionOutcome> RegionRecovery::project_sheets() {
  const Point e1{p1_[0] - p0_[0], p1_[1] - p0_[1], p1_[2] - p0_[2]};
  const Point e2{p2_[0] - p0_[0], p2_[1] - p0_[1], p2_[2] - p0_[2]};
  const Point normal{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                     e1[0] * e2[1] - e1[1] * e2[0]};
  TW_CHECK(!std::isnan(normal[0]) && !std::isnan(normal[1]) && !std::isnan(normal[2]),
           "coplanar region: NaN normal of the anchor face");
  std::size_t k = 0;
  for (std::size_t j = 1; j < 3; ++j)
    if (std::fabs(normal[j]) >= std::fabs(normal[k])) k = j;
  if (normal[k] == 0.0) return bail("degenerate anchor face");
  pts2_.reserve(region_verts_.size());
  for (const std::size_t v : region_verts_) {
    const Point& p = dt_.verts[v];
    pts2_.push_back({p[(k + 1) % 3], p[(k + 2) % 3]});
  }

  auto by_key = [](const std::pair<FaceKey, Owner>& x, const std::pair<FaceKey, Owner>& y) {
    return x.first < y.first;
  };
  std::sort(top_.begin(), top_.end(), by_key);
  std::sort(bot_.begin(), bot_.end(), by_key);
  auto local_tris = [&](const Sheet& sheet) {
    std::vector<std::array<std::size_t, 3>> out;
    out.reserve(sheet.size());
    for (const auto& [key, owner] : sheet) out.push_back({local(key[0]), local(key[1]), local(key[2])});
    return out;
  };
  const auto bot_tris = local_tris(bot_);
  top_tris_ = local_tris(top_);
  mesh_ = cdt2d::Mesh::from_triangulation(pts2_, bot_tris);
  if (!mesh_) return bail("S_bot is not a valid 2-D triangulation");
  const auto top_mesh = cdt2d::Mesh::from_triangulation(pts2_, top_tris_);
  if (!top_mesh) return bail("S_top is not a valid 2-D triangulation");
  top_set_ = top_mesh->triangles_sorted();
  return std::nullopt;
}

// Constraints: (a, b) and the protected region edges that the commit could
// destroy (those held only by flat tets) are required; the others are
// recovered when possible so that they survive when they are edges. A region
// vertex on a required edge asks for a split there instead.
std::optional<RegionOutcome> RegionRecovery::gather_constraints(const EdgeSet& edges) {
  std::vector<EdgeKey> region_edges;
  for (const EdgeKey& e : edges)
    if (local_.contains(e.first) && local_.contains(e.second)) region_edges.push_back(e);
  std::sort(region_edges.begin(), region_edges.end());
  req_.push_back({local(a_), local(b_), a_, b_});
  const EdgeKey ab = edge_key(a_, b_);
  for (const auto& [u, w] : region_edges) {
    if (EdgeKey{u, w} == ab) continue;
    bool outside = false, in_flat = false;
    if (u < dt_.vert_tets.size())
      for (const std::uint32_t t : dt_.vert_tets[u]) {
        if (!dt_.is_live(t) || !holds(t, w)) continue;
        if (flat_.contains(t)) in_flat = true;
        else outside = true;
      }
    if (outside) continue;
    if (in_flat) req_.push_back({local(u), local(w), u, w});
    else opt_.emplace_back(local(u), local(w));
  }
  const auto nverts = static_cast<std::uint32_t>(region_verts_.size());
  for (const Required& r : req_)
    for (std::uint32_t v = 0; v < nverts; ++v)
      if (on_pair(r.lu, r.lw, v)) {
        if (dbg_)
          eprint(dbg_prefix() + "vertex " + fmt::num(global(v)) + " ON required segment (" +
                 fmt::num(r.u) + "," + fmt::num(r.w) + ") \u2014 split");
        return RegionOutcome::Split{global(v), r.u, r.w};
      }
  std::erase_if(opt_, [&](const std::pair<std::uint32_t, std::uint32_t>& e) {
    for (std::uint32_t v = 0; v < nverts; ++v)
      if (on_pair(e.first, e.second, v)) return true;
    return false;
  });
  return std::nullopt;
}

// Path 1: from S_bot to a triangulation holding the constraints.
std::optional<RegionOutcome> RegionRecovery::flip_to_constraints() {
  cdt2d::Mesh& mesh = *mesh_;
  for (int pass = 0; pass < 8; ++pass) {
    bool all_req = true, any = false;
    for (const Required& r : req_) {
      if (mesh.has_edge(r.lu, r.lw)) continue;
      if (cdt2d::recover_edge_logged(mesh, r.lu, r.lw, log_)) any = true;
      else all_req = false;
    }
    for (const auto& [u, w] : opt_) {
      if (mesh.has_edge(u, w)) continue;
      if (cdt2d::recover_edge_logged(mesh, u, w, log_)) any = true;
    }
    if (all_req || !any) break;
  }
  l1_ = log_.size();
  for (const Required& r : req_) {
    if (mesh.has_edge(r.lu, r.lw)) continue;
    if (dbg_) {
      eprint(dbg_prefix() + "required constraint (" + fmt::num(r.u) + "," + fmt::num(r.w) +
             ") not recoverable in 2-D \u2014 bail");
      if (knobs::flag(knobs::name::COPL_DUMP)) {
        eprint("    [copl DUMP] seg=(" + fmt::num(r.lu) + "," + fmt::num(r.lw) + ")");
        eprint("    [copl DUMP] pts=" + points_list(pts2_));
        eprint("    [copl DUMP] tris=" + triangles_list(mesh.tris));
      }
    }
    return RegionOutcome::NotApplicable{};
  }
  return std::nullopt;
}

// Path 2: on from there to S_top.
std::optional<RegionOutcome> RegionRecovery::flip_to_top() {
  cdt2d::Mesh& mesh = *mesh_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> targets;
  for (const auto& t : top_tris_) {
    const auto x = static_cast<std::uint32_t>(t[0]), y = static_cast<std::uint32_t>(t[1]),
               z = static_cast<std::uint32_t>(t[2]);
    targets.emplace_back(x, y);  // the triple is ascending
    targets.emplace_back(y, z);
    targets.emplace_back(x, z);
  }
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> failures;
  for (int pass = 0; pass < 8; ++pass) {
    failures.clear();
    bool progress = false;
    for (const auto& [u, w] : targets) {
      if (mesh.has_edge(u, w)) continue;
      if (cdt2d::recover_edge_logged(mesh, u, w, log_)) progress = true;
      else failures.emplace_back(u, w);
    }
    if (failures.empty() || !progress) break;
  }
  l2_ = log_.size() - l1_;
  if (mesh.triangles_sorted() != top_set_) {
    if (dbg_ && knobs::flag(knobs::name::COPL_DUMP)) {
      std::string fl = "[";
      for (std::size_t i = 0; i < failures.size(); ++i) {
        if (i) fl += ", ";
        fl += "(" + fmt::num(failures[i].first) + ", " + fmt::num(failures[i].second) + ")";
      }
      eprint("    [copl DUMP] path2 failed edges=" + fl + "]");
      eprint("    [copl DUMP] pts=" + points_list(pts2_));
      eprint("    [copl DUMP] cur_tris=" + triangles_list(mesh.tris));
      std::vector<std::array<std::uint32_t, 3>> tt;
      for (const auto& t : top_tris_)
        tt.push_back({static_cast<std::uint32_t>(t[0]), static_cast<std::uint32_t>(t[1]),
                      static_cast<std::uint32_t>(t[2])});
      eprint("    [copl DUMP] top_tris=" + triangles_list(tt));
    }
    return bail("path 2 did not reach S_top");
  }
  return std::nullopt;
}

// Replays the flips on global face keys before touching the store: they must
// take S_bot's faces to S_top's. A flip may bring back a face that an earlier
// one took away (on the way to a triangulation holding (a, b) and back to
// S_top): the stack then holds that face twice, in four slots. That does no
// harm to a face no one looks up by its corners, but a boundary facet is
// looked up so: the carve turns from outside to inside at every face whose
// corners make a facet, and on one way up through the stack it would turn
// twice there, leaving the two sides of the surface alike.
std::optional<RegionOutcome> RegionRecovery::replay_flips(const HashMap<EdgeKey, Facets>& edge_faces) {
  auto is_facet = [&](const FaceKey& k) {
    const auto it = edge_faces.find(edge_key(k[0], k[1]));
    if (it == edge_faces.end()) return false;
    for (const auto& f : it->second)
      if (delaunay3d::face_key(f) == k) return true;
    return false;
  };
  HashSet<FaceKey> faces, ever;
  faces.reserve(bot_.size() + 2 * log_.size());
  ever.reserve(bot_.size() + 2 * log_.size());
  for (const auto& [key, owner] : bot_) {
    faces.insert(key);
    ever.insert(key);
  }
  for (const cdt2d::FlipLog& rec : log_) {
    const std::size_t p = global(rec.removed[0]), q = global(rec.removed[1]);
    const std::size_t r = global(rec.created[0]), s = global(rec.created[1]);
    const FaceKey made[2] = {delaunay3d::face_key({r, s, p}), delaunay3d::face_key({r, s, q})};
    if (faces.erase(delaunay3d::face_key({p, q, r})) != 1 ||
        faces.erase(delaunay3d::face_key({p, q, s})) != 1 || !faces.insert(made[0]).second ||
        !faces.insert(made[1]).second)
      return bail("wiring simulation failed");
    for (const FaceKey& k : made)
      if (!ever.insert(k).second && is_facet(k)) return bail("a flip brings back a boundary facet");
  }
  HashSet<FaceKey> top_keys;
  for (const auto& [key, owner] : top_) top_keys.insert(key);
  if (faces != top_keys) return bail("wiring simulation does not end at S_top");
  return std::nullopt;
}

// Commit: the flat tets give way to one flat tet per flip, stacked from
// S_bot up to S_top.
RegionOutcome RegionRecovery::commit() {
  if (dbg_)
    eprint(dbg_prefix() + "COMMIT \u2014 region " + fmt::num(face_order_.size()) + " faces / " +
           fmt::num(flat_.size()) + " flat / " + fmt::num(region_verts_.size()) + " verts; req=" +
           fmt::num(req_.size()) + " opt=" + fmt::num(opt_.size()) + " |L1|=" + fmt::num(l1_) +
           " |L2|=" + fmt::num(l2_));
  std::vector<std::size_t> flat(flat_.begin(), flat_.end());
  std::sort(flat.begin(), flat.end());
  for (const std::size_t t : flat) dt_.free_tet(t);

  HashMap<FaceKey, Owner> open;
  open.reserve(bot_.size() + 2 * log_.size());
  for (const auto& [key, owner] : bot_) open.emplace(key, owner);
  auto take = [&](const FaceKey& key) {
    const auto it = open.find(key);
    TW_CHECK(it != open.end(), "coplanar region: face (" + std::to_string(key[0]) + "," +
                                   std::to_string(key[1]) + "," + std::to_string(key[2]) +
                                   ") missing from the open faces");
    const Owner o = it->second;
    open.erase(it);
    return o;
  };
  auto set_neighbour = [&](std::size_t t, std::size_t slot, std::size_t n) {
    tw::at(dt_.tets, t).n[checked_index(slot, 4, "face slot")] = n;
  };
  for (const cdt2d::FlipLog& rec : log_) {
    const std::size_t p = global(rec.removed[0]), q = global(rec.removed[1]);
    const std::size_t r = global(rec.created[0]), s = global(rec.created[1]);
    const std::size_t t = dt_.alloc_tet(Tet{{p, q, r, s}, {NONE, NONE, NONE, NONE}});
    const Owner o0 = take(delaunay3d::face_key({p, q, s}));
    set_neighbour(t, 2, o0.tet);
    set_neighbour(o0.tet, o0.slot, t);
    const Owner o1 = take(delaunay3d::face_key({p, q, r}));
    set_neighbour(t, 3, o1.tet);
    set_neighbour(o1.tet, o1.slot, t);
    open[delaunay3d::face_key({q, r, s})] = Owner{t, 0};
    open[delaunay3d::face_key({p, r, s})] = Owner{t, 1};
  }
  for (const auto& [key, up] : top_) {
    const Owner down = take(key);
    set_neighbour(up.tet, up.slot, down.tet);
    set_neighbour(down.tet, down.slot, up.tet);
  }
  if (edge_exists_in_tets(dt_, a_, b_)) return RegionOutcome::Recovered{};
  return RegionOutcome::NotApplicable{};
}

RegionOutcome RegionRecovery::run(const HashMap<EdgeKey, Facets>& edge_faces, const EdgeSet& edges) {
  if (auto out = enter(edge_faces)) return *out;
  if (auto out = grow_region()) return *out;
  if (auto out = find_hull_side()) return *out;
  if (auto out = split_sheets()) return *out;
  if (auto out = project_sheets()) return *out;
  if (auto out = gather_constraints(edges)) return *out;
  if (auto out = flip_to_constraints()) return *out;
  if (auto out = flip_to_top()) return *out;
  if (auto out = replay_flips(edge_faces)) return *out;
  return commit();
}

}  // namespace

RegionOutcome recover_segment_coplanar_region(Delaunay3D& dt, std::size_t a, std::size_t b,
                                              const HashMap<EdgeKey, Facets>& edge_faces,
                                              const EdgeSet& edges,
                                              HashSet<std::size_t>& failed_vertices) {
  RegionRecovery call(dt, a, b, failed_vertices);
  return call.run(edge_faces, edges);
}

}  // namespace tarnwick::volume::coplanar
