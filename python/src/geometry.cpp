// Geometry tuple parsing and the geometry batch functions: bulk evaluation of
// pcurves and surfaces, bulk curve discretization, and curvature size fields.
// Each function converts and parses everything with the interpreter lock
// held, runs the core without it (the list functions as a parallel map over
// their items, one item per task), and builds fresh results afterwards.
#include "geometry.hpp"

#include <Python.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <utility>

#include "base/fail.hpp"
#include "base/nan.hpp"
#include "base/pool.hpp"
#include "functions.hpp"
#include "py/args.hpp"
#include "py/build.hpp"
#include "py/gil.hpp"
#include "py/numpy.hpp"

namespace tarnwick::py {

namespace {

using Vec = std::vector<double>;

// Radius, degree and grid-size slots are read without a length test of their
// own: a caller that hands over a shorter list breaks the tuple format, which
// ends the call as an internal failure rather than as a parse error.
void require_slot(const Vec& slot, std::size_t n, const char* what) {
  // For example, a circle whose d slot is empty fails with "circle radius slot holds 0 numbers,
  // needs at least 1".
  TW_CHECK(slot.size() >= n, std::string(what) + " slot holds " + std::to_string(slot.size()) +
                                 " numbers, needs at least " + std::to_string(n));
}

// Copies only the first D numbers; every caller checks first that the vector holds exactly D.
template <std::size_t D>
typename curves::Curve<D>::Point point(const Vec& v) {
  typename curves::Curve<D>::Point p;
  std::copy_n(v.begin(), D, p.begin());
  return p;
}

template <std::size_t D>
std::vector<typename curves::Curve<D>::Point> points(const Vec& flat) {
  // The point count is flat.size() / D, so six numbers with D = 3 give two points; callers reject
  // lengths that are not a multiple of D before calling.
  std::vector<typename curves::Curve<D>::Point> out(flat.size() / D);
  for (std::size_t i = 0; i < out.size(); ++i) std::copy_n(flat.begin() + i * D, D, out[i].begin());
  return out;
}

// An empty weight list means no weights; a non-empty one is kept as given, and its length is not
// checked against the poles here.
std::optional<Vec> weights_of(const Vec& w) {
  if (w.empty()) return std::nullopt;
  return w;
}

template <std::size_t D>
std::expected<curves::Curve<D>, std::string> parse_curve(std::string_view kind, const Vec& a, const Vec& b,
                                                         const Vec& c, const Vec& d) {
  using C = curves::Curve<D>;
  const char* components = D == 2 ? "expected 2 components" : "expected 3 components";
  if (kind == "line") {
    // A line uses only a and b, each with exactly D numbers; c and d are ignored.
    if (a.size() != D || b.size() != D) return std::unexpected(components);
    return C{typename C::Line{point<D>(a), point<D>(b)}};
  }
  if (kind == "circle" || kind == "ellipse") {
    // Circle and ellipse share the check on the three D-sized points in a, b and c before their
    // radii are read from d.
    if (a.size() != D || b.size() != D || c.size() != D) return std::unexpected(components);
    if (kind == "circle") {
      require_slot(d, 1, "circle radius");
      return C{typename C::Circle{point<D>(a), point<D>(b), point<D>(c), d[0]}};
    }
    require_slot(d, 2, "ellipse radii");
    return C{typename C::Ellipse{point<D>(a), point<D>(b), point<D>(c), d[0], d[1]}};
  }
  if (kind == "bspline") {
    // The pole length is checked before the degree slot, so a bad pole count is reported as a
    // ValueError even when a is empty.
    if (c.size() % D != 0)
      return std::unexpected(D == 2 ? "poles_flat length must be 2n" : "poles_flat length must be 3n");
    require_slot(a, 1, "B-spline degree");
    typename C::BSpline s;
    // The degree arrives as a double and is converted to a size through nan::sat_usize; b is taken
    // as the knot vector unchecked.
    s.degree = nan::sat_usize(a[0]);
    s.knots = b;
    s.poles = points<D>(c);
    s.weights = weights_of(d);
    return C{std::move(s)};
  }
  // The kind text is echoed into the message, and raise_value_error later decodes it with
  // surrogatepass.
  return std::unexpected("unknown curve kind " + std::string(kind));
}

}  // namespace

std::expected<curves::Curve2, std::string> parse_curve2(std::string_view kind, const Vec& a, const Vec& b,
                                                        const Vec& c, const Vec& d) {
  // Public 2D entry point; the shared template does the work.
  return parse_curve<2>(kind, a, b, c, d);
}

std::expected<curves::Curve3, std::string> parse_curve3(std::string_view kind, const Vec& a, const Vec& b,
                                                        const Vec& c, const Vec& d) {
  // Public 3D entry point, also used for the basis curve of extrude and revolve surfaces.
  return parse_curve<3>(kind, a, b, c, d);
}

std::expected<surfaces::Surface3, std::string> parse_surface3(const SurfaceTuple& t) {
  using S = surfaces::Surface3;
  const auto& [kind, a, b, c, d, e, basis] = t;
  const char* components = "expected 3 components";
  if (kind == "plane" || kind == "cylinder" || kind == "cone" || kind == "sphere" || kind == "torus") {
    // All five analytic kinds need four 3-number slots a..d to build the Frame; a plane ignores e.
    if (a.size() != 3 || b.size() != 3 || c.size() != 3 || d.size() != 3) return std::unexpected(components);
    const surfaces::Frame f{point<3>(a), point<3>(b), point<3>(c), point<3>(d)};
    if (kind == "plane") return S{S::Plane{f}};
    const bool two = kind == "cone" || kind == "torus";
    // Cone and torus read two numbers from e, while cylinder and sphere read one.
    require_slot(e, two ? 2 : 1, two ? "surface radii" : "surface radius");
    if (kind == "cylinder") return S{S::Cylinder{f, e[0]}};
    if (kind == "sphere") return S{S::Sphere{f, e[0]}};
    if (kind == "cone") return S{S::Cone{f, e[0], e[1]}};
    return S{S::Torus{f, e[0], e[1]}};
  }
  if (kind == "bspline") {
    // Slot layout: a holds u degree, v degree, nu and nv; b and c are the u and v knots; d holds
    // the flat poles; e holds the weights.
    if (d.size() % 3 != 0) return std::unexpected("poles_flat length must be 3n");
    require_slot(a, 4, "B-spline surface degree and grid");
    S::BSpline s;
    s.u_degree = nan::sat_usize(a[0]);
    s.v_degree = nan::sat_usize(a[1]);
    s.nu = nan::sat_usize(a[2]);
    s.nv = nan::sat_usize(a[3]);
    s.u_knots = b;
    s.v_knots = c;
    s.poles = points<3>(d);
    s.weights = weights_of(e);
    return S{std::move(s)};
  }
  if (kind == "extrude" || kind == "revolve") {
    // The basis comes first, so its error wins over the surface's own slots.
    if (!basis) return std::unexpected("missing basis curve");
    auto curve = parse_curve3(*basis);
    if (!curve) return std::unexpected(std::move(curve.error()));
    // The parsed basis is boxed so that the surface owns it.
    auto boxed = std::make_unique<curves::Curve3>(std::move(*curve));
    // Extrude needs only a; revolve also needs b, each with exactly 3 numbers.
    if (a.size() != 3) return std::unexpected(components);
    if (kind == "extrude") return S{S::Extrude{std::move(boxed), point<3>(a)}};
    if (b.size() != 3) return std::unexpected(components);
    return S{S::Revolve{std::move(boxed), point<3>(a), point<3>(b)}};
  }
  return std::unexpected("unknown surface kind " + kind);
}

void raise_value_error(const std::string& text) {
  // The kind text came from a str with surrogatepass; decode it the same way
  // so that the message carries exactly what the caller passed.
  Ref msg = Ref::checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass"));
  PyErr_SetObject(PyExc_ValueError, msg.get());
  // Throwing py::Error carries the pending ValueError out to the calling module function.
  throw_error();
}

namespace {

using UvList = std::vector<std::array<double, 2>>;

PyObject* eval_pcurves_batch(Args& a) {
  auto curve_tuples = a.get<std::vector<CurveTuple>>(0);
  auto params = a.get<std::vector<Vec>>(1);
  // The length mismatch is reported before any curve is parsed, and a bad curve raises before any
  // evaluation starts.
  if (curve_tuples.size() != params.size()) raise_value_error("curves/params length mismatch");
  std::vector<curves::Curve2> parsed;
  parsed.reserve(curve_tuples.size());
  for (const auto& t : curve_tuples) parsed.push_back(or_raise(parse_curve2(t)));
  // The tuples are freed before the parallel phase; only `parsed` and `params` are read there.
  curve_tuples.clear();

  auto out = without_gil([&] {
    // Each task reads only its own parsed[k] and params[k], so tasks share no writable state.
    return pool::parallel_map(parsed.size(), [&](std::size_t k) {
      UvList pts;
      pts.reserve(params[k].size());
      for (double t : params[k]) pts.push_back(parsed[k].value(t));
      return pts;
    });
  });
  // A GcPause is held while result converts the nested lists.
  GcPause pause;
  return result(out);
}

PyObject* eval_surfaces_batch(Args& a) {
  auto surface_tuples = a.get<std::vector<SurfaceTuple>>(0);
  auto uvs = a.get<std::vector<UvList>>(1);
  if (surface_tuples.size() != uvs.size()) raise_value_error("surfaces/uvs length mismatch");
  std::vector<surfaces::Surface3> parsed;
  parsed.reserve(surface_tuples.size());
  for (const auto& t : surface_tuples) parsed.push_back(or_raise(parse_surface3(t)));
  surface_tuples.clear();

  auto out = without_gil([&] {
    // Each face's surface is evaluated at its whole (u, v) list in one values call.
    return pool::parallel_map(parsed.size(), [&](std::size_t k) { return parsed[k].values(uvs[k]); });
  });
  // Each result becomes its own numpy array through numpy_points, one per face.
  return build_list(out.size(), [&](std::size_t k) { return numpy_points(out[k]); }).release();
}

PyObject* discretize_curves_batch(Args& a) {
  auto curve_tuples = a.get<std::vector<CurveTuple>>(0);
  auto ranges = a.get<std::vector<std::pair<double, double>>>(1);
  const double tolerance = a.get<double>(2);
  const double angular_tolerance = a.get<double>(3);
  if (curve_tuples.size() != ranges.size()) raise_value_error("curves/ranges length mismatch");
  std::vector<curves::Curve3> parsed;
  parsed.reserve(curve_tuples.size());
  for (const auto& t : curve_tuples) parsed.push_back(or_raise(parse_curve3(t)));
  curve_tuples.clear();

  auto out = without_gil([&] {
    return pool::parallel_map(parsed.size(), [&](std::size_t k) {
      // Every curve shares the two tolerances, and ranges[k] gives its first and second parameter
      // bounds.
      return curves::discretize_curve3(parsed[k], ranges[k].first, ranges[k].second, tolerance, angular_tolerance);
    });
  });
  GcPause pause;
  return result(out);
}

PyObject* size_field_from_surface(Args& a) {
  auto surface_tuple = a.get<SurfaceTuple>(0);
  const double u0 = a.get<double>(1), u1 = a.get<double>(2);
  const double v0 = a.get<double>(3), v1 = a.get<double>(4);
  const auto nu = a.get<std::size_t>(5);
  const auto nv = a.get<std::size_t>(6);
  const double elements_per_2pi = a.get<double>(7);
  const double min_h = a.get<double>(8);
  // max_h and chordal_tolerance default to None, which arrives as nullopt.
  const auto max_h = a.get<std::optional<double>>(9, std::nullopt);
  const auto chordal_tolerance = a.get<std::optional<double>>(10, std::nullopt);
  // The surface is parsed only after all eleven arguments have converted, so argument errors are
  // reported before surface errors.
  const surfaces::Surface3 surface = or_raise(parse_surface3(surface_tuple));

  auto arrays = without_gil([&] {
    // A single surface, so no pool map here; the lock is still released for the computation.
    return surfaces::size_field_from_surface(surface, u0, u1, v0, v1, nu, nv, elements_per_2pi, min_h, max_h,
                                             chordal_tolerance);
  });
  // The seven arrays are returned in the tuple order the docstring lists.
  return tuple_of(to_py(arrays.target_h), to_py(arrays.e), to_py(arrays.f), to_py(arrays.g), to_py(arrays.h1),
                  to_py(arrays.h2), to_py(arrays.angle))
      .release();
}

}  // namespace

extern const FunctionDef eval_surfaces_batch_def = function<eval_surfaces_batch>(
    "eval_surfaces_batch(surfaces, uvs)\n--\n\n"
    "Evaluate many faces' surfaces at their (u, v) point lists in one call.\n\n"
    "Returns one (n, 3) float64 numpy array per face, row k holding the point of\n"
    "the k-th (u, v) of that face.");

extern const FunctionDef size_field_from_surface_def = function<size_field_from_surface>(
    "size_field_from_surface(surface, u0, u1, v0, v1, nu, nv, elements_per_2pi, min_h, max_h=None, "
    "chordal_tolerance=None)\n--\n\n"
    "Curvature-adaptive size-field arrays on an (nu x nv) (u, v) grid.\n\n"
    "Computed from a serialized surface by finite differences on the exact\n"
    "evaluator; returned as (target_h, e, f, g, h1, h2, angle), node (i, j) at\n"
    "index j * nu + i.");

extern const FunctionDef discretize_curves_batch_def = function<discretize_curves_batch>(
    "discretize_curves_batch(curves, ranges, tolerance, angular_tolerance)\n--\n\n"
    "Discretize many 3D curves in parallel within chordal and angular tolerance bounds.\n\n"
    "Returns one parameter list per curve, endpoints included.");

extern const FunctionDef eval_pcurves_batch_def = function<eval_pcurves_batch>(
    "eval_pcurves_batch(curves, params)\n--\n\n"
    "Evaluate many pcurves at their per-edge parameter lists in one call.\n\n"
    "Replaces per-point evaluation calls into the CAD library when cached edge\n"
    "parameters are mapped to a face's (u, v) space. Returns one list of [u, v]\n"
    "per curve.");

}  // namespace tarnwick::py
