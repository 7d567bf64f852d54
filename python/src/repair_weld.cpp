// Module functions of the weld / remap / T-junction family: welding, triangle
// remapping, T-junction repair and the fused per-solid finalization.
#include <Python.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "functions.hpp"
#include "py/args.hpp"
#include "py/gil.hpp"
#include "repair_capped.hpp"
#include "utils/tjunction.hpp"
#include "utils/weld.hpp"

namespace tarnwick::py {

namespace {

using Points = std::vector<Point3>;
using Tris = std::vector<Tri>;
using Indices = std::vector<std::size_t>;

// The vertices of argument i. A C-contiguous float64 array of shape (n, 3)
// (a sequence, as every argument must be) is read where it lies, saving a
// copy of the whole cloud; anything else is converted. Only for calls that
// keep the interpreter lock until they are done with the vertices: the
// exported buffer cannot be resized meanwhile, and no Python code can write
// into it. (Native code that writes into it from another thread without the
// lock can change the result, but the weld never indexes by a coordinate.)
class PointsArg {
 public:
  PointsArg(Args& a, std::size_t i) {
    if (PyObject* o = a.obj(i); o != nullptr && PySequence_Check(o)) {
      view_.emplace(o);
      const BufferView& b = *view_;
      if (b.ok() && b.kind() == Kind::Float && b.itemsize() == sizeof(double) && b.ndim() == 2 && b.shape(0) >= 0 &&
          b.shape(1) == 3 && b.consistent(3 * static_cast<std::size_t>(b.shape(0))) &&
          reinterpret_cast<std::uintptr_t>(b.data()) % alignof(Point3) == 0) {
        points_ = {reinterpret_cast<const Point3*>(b.data()), static_cast<std::size_t>(b.shape(0))};
        return;
      }
      view_.reset();
    }
    owned_ = a.get<Points>(i);
    points_ = owned_;
  }
  std::span<const Point3> get() const { return points_; }

 private:
  std::optional<BufferView> view_;
  Points owned_;
  std::span<const Point3> points_;
};

// The triangles of argument i. A C-contiguous int64 or uint64 array of shape
// (m, 3) without negative entries is read where it lies, saving a copy of
// every index; anything else (a negative index included, which the
// conversion refuses with its own error) is converted. Only for calls that
// keep the interpreter lock until they are done with the triangles, like
// PointsArg; the remap reads each index once and checks the value it uses,
// so even a write from native code in another thread cannot make it read
// out of bounds.
class TrisArg {
 public:
  TrisArg(Args& a, std::size_t i) {
    static_assert(sizeof(Tri) == 3 * sizeof(std::int64_t));
    if (PyObject* o = a.obj(i); o != nullptr && PySequence_Check(o)) {
      view_.emplace(o);
      const BufferView& b = *view_;
      if (b.ok() && (b.kind() == Kind::Signed || b.kind() == Kind::Unsigned) && b.itemsize() == 8 && b.ndim() == 2 &&
          b.shape(0) >= 0 && b.shape(1) == 3 && b.consistent(3 * static_cast<std::size_t>(b.shape(0))) &&
          reinterpret_cast<std::uintptr_t>(b.data()) % alignof(Tri) == 0) {
        const std::size_t m = static_cast<std::size_t>(b.shape(0));
        const auto* rows = reinterpret_cast<const Tri*>(b.data());
        if (b.kind() == Kind::Unsigned || !any_negative(rows, m)) {
          tris_ = {rows, m};
          return;
        }
      }
      view_.reset();
    }
    owned_ = a.get<Tris>(i);
    tris_ = owned_;
  }
  std::span<const Tri> get() const { return tris_; }

 private:
  // Whether any entry, read as a signed 64-bit value, is negative.
  static bool any_negative(const Tri* rows, std::size_t m) {
    std::size_t bits = 0;
    for (std::size_t k = 0; k < m; ++k) bits |= rows[k][0] | rows[k][1] | rows[k][2];
    return (bits >> 63) != 0;
  }

  std::optional<BufferView> view_;
  Tris owned_;
  std::span<const Tri> tris_;
};

// Python floats for coordinates, shared between equal values (same bits) met
// close together: a welded mesh of a grid or of extruded or axis-aligned
// parts repeats few distinct coordinate values, and a float object per
// coordinate would cost most of the vertex list. A direct-mapped table of
// recent values keeps the lookup a hash and one compare; a miss simply makes
// a new float. Floats are immutable, so the sharing cannot be seen.
class CoordFloats {
 public:
  CoordFloats() : slots_(kSlots) {}
  ~CoordFloats() {
    if (interpreter_ending()) return;
    for (const Slot& s : slots_) Py_XDECREF(s.obj);
  }
  CoordFloats(const CoordFloats&) = delete;
  CoordFloats& operator=(const CoordFloats&) = delete;

  // A new reference to the float v.
  PyObject* get(double v) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
    std::uint64_t h = bits * 0x9e3779b97f4a7c15ull;
    h ^= h >> 29;
    Slot& s = slots_[static_cast<std::size_t>(h >> (64 - kBits))];
    if (s.obj != nullptr && s.bits == bits) return Py_NewRef(s.obj);
    PyObject* f = Ref::checked(PyFloat_FromDouble(v)).release();
    Py_XDECREF(s.obj);
    s.bits = bits;
    s.obj = Py_NewRef(f);
    return f;
  }

 private:
  static constexpr unsigned kBits = 12;
  static constexpr std::size_t kSlots = std::size_t{1} << kBits;
  struct Slot {
    std::uint64_t bits = 0;
    PyObject* obj = nullptr;
  };
  std::vector<Slot> slots_;
};

// [[x, y, z], ...] with shared coordinate floats.
Ref to_py_points(const Points& pts) {
  CoordFloats floats;
  Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(pts.size())));
  for (std::size_t i = 0; i < pts.size(); ++i) {
    Ref row = Ref::checked(PyList_New(3));
    for (Py_ssize_t k = 0; k < 3; ++k) PyList_SetItem(row.get(), k, floats.get(pts[i][static_cast<std::size_t>(k)]));
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), row.release());
  }
  return list;
}

Ref to_py_indices(const Indices& v, IndexInts& ints) {
  Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(v.size())));
  for (std::size_t i = 0; i < v.size(); ++i) PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), ints.get(v[i]));
  return list;
}

// Result parts: points share their floats; triangle lists and index lists
// share their ints.
struct Parts {
  explicit Parts(std::size_t bound) : ints(bound) {}
  IndexInts ints;
  Ref operator()(const Points& v) { return to_py_points(v); }
  Ref operator()(const Tris& t) { return index_rows(t, ints); }
  Ref operator()(const Indices& v) { return to_py_indices(v, ints); }
  Ref operator()(const std::vector<Tris>& buckets) {
    return build_list(buckets.size(), [&](std::size_t k) { return (*this)(buckets[k]); });
  }
  Ref operator()(const std::vector<std::vector<Tris>>& solids) {
    return build_list(solids.size(), [&](std::size_t s) { return (*this)(solids[s]); });
  }
};

// Builds the tuple of `parts` (or the single part) with the collector paused
// and ints below `bound` shared.
template <class... T>
PyObject* result_tuple(std::size_t bound, const T&... parts) {
  GcPause pause;
  Parts build(bound);
  return tuple_of(build(parts)...).release();
}

template <class T>
PyObject* result_one(std::size_t bound, const T& part) {
  GcPause pause;
  Parts build(bound);
  return build(part).release();
}

PyObject* tracked_result(const utils::TrackedTriangles& t) {
  const std::size_t m = std::max(max_index(t.triangles), t.triangles.size());
  return result_tuple(share_bound(m, 4 * t.triangles.size()), t.triangles, t.parents);
}

PyObject* weld_result(const utils::WeldResult& w) {
  return result_tuple(share_bound(w.vertices.size(), w.remap.size()), w.vertices, w.remap);
}

PyObject* remap_tris(Args& a) {
  auto triangles = a.get<Tris>(0);
  auto remap = a.get<Indices>(1);
  const bool dedup = a.get<bool>(2, false);
  const bool flip = a.get<bool>(3, false);
  auto out = utils::remap_tris(triangles, remap, dedup, flip);
  return result_one(share_bound(max_index(out), 3 * out.size()), out);
}

PyObject* remap_tris_many(Args& a) {
  auto buckets = a.get<std::vector<Tris>>(0);
  auto remap = a.get<Indices>(1);
  const bool dedup = a.get<bool>(2, false);
  const bool flip = a.get<bool>(3, false);
  auto out = utils::remap_tris_many(buckets, remap, dedup, flip);
  std::size_t m = 0, count = 0;
  for (const Tris& b : out) {
    m = std::max(m, max_index(b));
    count += 3 * b.size();
  }
  return result_one(share_bound(m, count), out);
}

PyObject* finalize_surface_buckets(Args& a) {
  auto vertices = a.get<Points>(0);
  auto buckets = a.get<std::vector<Tris>>(1);
  auto solids = a.get<std::vector<Indices>>(2);
  const auto merge_tol = a.get<std::optional<double>>(3, std::nullopt);
  auto out = capped([&] {
    return without_gil([&] { return utils::finalize_surface_buckets(vertices, buckets, solids, merge_tol); });
  });
  std::size_t count = 0;
  for (const auto& solid : out.solids)
    for (const Tris& b : solid) count += 3 * b.size();
  return result_tuple(share_bound(out.vertices.size(), count), out.vertices, out.solids);
}

PyObject* repair_t_junctions_to_fixpoint(Args& a) {
  auto vertices = a.get<Points>(0);
  auto triangles = a.get<Tris>(1);
  const double eps_rel = a.get<double>(2);
  auto out = capped(
      [&] { return without_gil([&] { return utils::repair_t_junctions_to_fixpoint(vertices, triangles, eps_rel); }); });
  return tracked_result(out);
}

PyObject* merge_vertices_with_remap(Args& a) {
  const PointsArg vertices(a, 0);
  const auto tol = a.get<std::optional<double>>(1, std::nullopt);
  return weld_result(utils::merge_vertices_with_remap(vertices.get(), tol));
}

PyObject* merge_vertices_between_faces(Args& a) {
  const PointsArg vertices(a, 0);
  auto face_ranges = a.get<std::vector<std::pair<std::size_t, std::size_t>>>(1);
  const auto tol = a.get<std::optional<double>>(2, std::nullopt);
  return weld_result(utils::merge_vertices_between_faces(vertices.get(), face_ranges, tol));
}

PyObject* merge_vertices(Args& a) {
  const PointsArg vertices(a, 0);
  const TrisArg triangles(a, 1);
  const auto tol = a.get<std::optional<double>>(2, std::nullopt);
  auto [v, t] = utils::merge_vertices(vertices.get(), triangles.get(), tol);
  return result_tuple(share_bound(v.size(), 3 * t.size()), v, t);
}

PyObject* repair_t_junctions(Args& a) {
  auto vertices = a.get<Points>(0);
  auto triangles = a.get<Tris>(1);
  const double eps_rel = a.get<double>(2, 1e-3);
  auto out = capped([&] { return utils::repair_t_junctions(vertices, triangles, eps_rel); });
  return result_one(share_bound(max_index(out), 3 * out.size()), out);
}

PyObject* repair_t_junctions_tracked(Args& a) {
  auto vertices = a.get<Points>(0);
  auto triangles = a.get<Tris>(1);
  const double eps_rel = a.get<double>(2, 1e-3);
  auto out = capped([&] { return utils::repair_t_junctions_tracked(vertices, triangles, eps_rel); });
  return tracked_result(out);
}

PyObject* merge_boundary_only_3d(Args& a) {
  auto vertices = a.get<Points>(0);
  const auto n_boundary = a.get<std::size_t>(1);
  return weld_result(utils::merge_boundary_only_3d(vertices, n_boundary));
}

}  // namespace

extern const FunctionDef remap_tris_def = function<remap_tris>(
    "remap_tris(triangles, remap, dedup=False, flip=False)\n--\n\n"
    "Rewrite triangle vertex indices through a remap table.\n\n"
    "Triangles whose remapped corners repeat are dropped; with dedup, later\n"
    "triangles over the same three vertices (any winding) are dropped too;\n"
    "flip reverses the winding of every emitted triangle.");

extern const FunctionDef remap_tris_many_def = function<remap_tris_many>(
    "remap_tris_many(buckets, remap, dedup=False, flip=False)\n--\n\n"
    "remap_tris over many triangle lists against one remap table.\n\n"
    "Returns one list per bucket, in bucket order; dedup works per bucket.");

extern const FunctionDef finalize_surface_buckets_def = function<finalize_surface_buckets>(
    "finalize_surface_buckets(vertices, buckets, solids, merge_tol=None)\n--\n\n"
    "Weld, remap, repair and re-bucket per-face triangle lists into solids.\n\n"
    "Welds all vertices, remaps and de-duplicates every bucket, repairs the\n"
    "T-junctions of each solid (the buckets listed in solids[s]) in parallel\n"
    "and returns (merged vertices, per-solid lists of triangle lists), entry\n"
    "[s][k] holding the triangles that come from bucket solids[s][k].\n"
    "Other Python threads run meanwhile.");

extern const FunctionDef repair_t_junctions_to_fixpoint_def = function<repair_t_junctions_to_fixpoint>(
    "repair_t_junctions_to_fixpoint(vertices, triangles, eps_rel)\n--\n\n"
    "Repeat T-junction repair until the triangle count stops changing.\n\n"
    "Returns (triangles, parents): parents[j] is the index of the input\n"
    "triangle that output triangle j descends from. Other Python threads run\n"
    "meanwhile.");

extern const FunctionDef merge_vertices_with_remap_def = function<merge_vertices_with_remap>(
    "merge_vertices_with_remap(vertices, tol=None)\n--\n\n"
    "Weld vertices closer than tol and return (new vertices, remap).\n\n"
    "Without tol, 1e-8 of the bounding-box diagonal (at least 1e-10) is used.\n"
    "remap[i] is the new index of input vertex i.");

extern const FunctionDef merge_vertices_between_faces_def = function<merge_vertices_between_faces>(
    "merge_vertices_between_faces(vertices, face_ranges, tol=None)\n--\n\n"
    "Weld vertices of different faces only and return (new vertices, remap).\n\n"
    "face_ranges holds (start, end) tuples naming each face's vertices.");

extern const FunctionDef merge_vertices_def = function<merge_vertices>(
    "merge_vertices(vertices, triangles, tol=None)\n--\n\n"
    "Weld vertices and remap triangles; returns (new vertices, new triangles).\n\n"
    "Triangles that become degenerate are dropped; repeated ones are kept.");

extern const FunctionDef repair_t_junctions_def = function<repair_t_junctions>(
    "repair_t_junctions(vertices, triangles, eps_rel=1e-3)\n--\n\n"
    "Split triangles at vertices lying inside their open edges (T-junctions).");

extern const FunctionDef repair_t_junctions_tracked_def = function<repair_t_junctions_tracked>(
    "repair_t_junctions_tracked(vertices, triangles, eps_rel=1e-3)\n--\n\n"
    "repair_t_junctions that also returns the parent input triangle of each\n"
    "output triangle: (triangles, parents).");

extern const FunctionDef merge_boundary_only_3d_def = function<merge_boundary_only_3d>(
    "merge_boundary_only_3d(vertices, n_boundary)\n--\n\n"
    "Weld only the first n_boundary vertices (within 1e-6 of their extent).\n\n"
    "The remaining vertices are appended unwelded; returns (new vertices, remap).");

}  // namespace tarnwick::py
