// Evaluable surface descriptions and curvature-based size-field arrays.
//
// `Surface3` is a closed set of eight kinds: five analytic ones on a frame
// (origin, x_dir, y_dir, z_dir, used exactly as given, never normalised), a
// tensor-product B-spline, and the extrusion / revolution of a 3-D curve.
// `size_field_from_surface` samples a surface on a regular (u, v) grid and turns
// its principal curvatures, estimated by central differences, into per-node
// element sizes and the first fundamental form.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "curves.hpp"

namespace tarnwick::surfaces {

using Point3 = std::array<double, 3>;

struct Frame {
  Point3 origin;
  Point3 x_dir;
  Point3 y_dir;
  Point3 z_dir;
};

struct Surface3 {
  struct Plane {
    Frame frame;
  };
  struct Cylinder {
    Frame frame;
    double radius;
  };
  struct Cone {
    Frame frame;
    double radius;      // radius at v = 0
    double semi_angle;  // radians
  };
  struct Sphere {
    Frame frame;
    double radius;
  };
  struct Torus {
    Frame frame;
    double major_radius;
    double minor_radius;
  };
  // Poles are u-major: pole (iu, iv) is poles[iu * nv + iv]; `nv` is the row
  // stride whatever the knot vectors imply. `nu` is carried, never read.
  struct BSpline {
    std::vector<double> u_knots;
    std::vector<double> v_knots;
    std::vector<Point3> poles;
    std::optional<std::vector<double>> weights;  // absent = non-rational
    std::size_t u_degree = 0;
    std::size_t v_degree = 0;
    std::size_t nu = 0;
    std::size_t nv = 0;
  };
  struct Extrude {
    std::unique_ptr<curves::Curve3> basis;
    Point3 direction;
  };
  struct Revolve {
    std::unique_ptr<curves::Curve3> basis;
    Point3 axis_origin;
    Point3 axis_dir;
  };

  std::variant<Plane, Cylinder, Cone, Sphere, Torus, BSpline, Extrude, Revolve> kind;

  Point3 value(double u, double v) const;
  // One point per (u, v) pair, in order.
  std::vector<Point3> values(std::span<const std::array<double, 2>> uvs) const;
};

// Seven per-node arrays over an nu x nv grid, node (i, j) at index j * nu + i.
struct SizeFieldArrays {
  std::vector<double> target_h;
  std::vector<double> e;
  std::vector<double> f;
  std::vector<double> g;
  std::vector<double> h1;
  std::vector<double> h2;
  std::vector<double> angle;
};

// Samples `surface` on an nu x nv grid over [u0, u1] x [v0, v1] (u fastest).
// Sizes come from 2*pi / (elements_per_2pi * k), optionally capped by the
// chordal size sqrt(8 * chordal_tolerance / k), then floored at min_h and, when
// given, capped at max_h; flat nodes get max_h (1e6 when absent). A grid whose
// arrays could not be addressed (nu * nv * 8 bytes at or above 2^63) is refused
// before anything is allocated.
SizeFieldArrays size_field_from_surface(const Surface3& surface, double u0, double u1, double v0, double v1,
                                        std::size_t nu, std::size_t nv, double elements_per_2pi, double min_h,
                                        std::optional<double> max_h, std::optional<double> chordal_tolerance);

}  // namespace tarnwick::surfaces
