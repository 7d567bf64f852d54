"""Adaptive meshes of curved faces, with the size field laid over the face's
own (u, v) box as a caller naturally builds it (size_field_from_surface on
that box): the mesh reaches its field right up to the box's border, keeps the
wire exactly as given there (so both sides of a periodic seam weld), and
faces with a pole or an apex assemble closed."""

import math

import numpy as np
import pytest

import tarnwick_mesher as tm

PI = math.pi
TWO_PI = 2.0 * math.pi
H = 0.15


def _side(p, q, n):
    """n pieces from p to q, sampled by parameter as a CAD kernel does."""
    return [[p[0] + (q[0] - p[0]) * k / n, p[1] + (q[1] - p[1]) * k / n] for k in range(n + 1)]


def _box_wire(u0, u1, v0, v1, nu, nv, nu_top=None):
    """The four sides of the parameter box, counter-clockwise; `nu_top` pieces
    on the top side (a pole or apex side needs only one)."""
    return [_side((u0, v0), (u1, v0), nu), _side((u1, v0), (u1, v1), nv),
            _side((u1, v1), (u0, v1), nu if nu_top is None else nu_top), _side((u0, v1), (u0, v0), nv)]


def _bspline_bump():
    """A bicubic patch over [0, 1]^2 of side 3 with a bump in the middle."""
    poles = []
    for i in range(4):
        for j in range(4):
            z = 0.8 if i in (1, 2) and j in (1, 2) else 0.0
            poles += [3.0 * i / 3, 3.0 * j / 3, z]
    knots = [0.0] * 4 + [1.0] * 4
    return ("bspline", [3, 3, 4, 4], knots, knots, poles, [], None)


def _grid_area(surface, u0, u1, v0, v1, n=400):
    """The surface's area from a fine grid of its own points (midpoint-free
    quadrature by the areas of the grid's triangles): independent of the mesher."""
    us, vs = np.linspace(u0, u1, n + 1), np.linspace(v0, v1, n + 1)
    uu, vv = np.meshgrid(us, vs, indexing="ij")
    pts = np.asarray(tm.eval_surfaces_batch([surface], [np.column_stack([uu.ravel(), vv.ravel()])])[0])
    p = pts.reshape(n + 1, n + 1, 3)
    a, b, c, d = p[:-1, :-1], p[1:, :-1], p[1:, 1:], p[:-1, 1:]
    return 0.5 * (np.linalg.norm(np.cross(b - a, c - a), axis=-1).sum()
                  + np.linalg.norm(np.cross(c - a, d - a), axis=-1).sum())


ANGLE = 0.4  # the cone's half angle; radius 1 at v = 0, apex at v = -1/sin(angle)
V_APEX = -1.0 / math.sin(ANGLE)

# name, surface, (u0, u1, v0, v1), wire, exact area (None: by quadrature)
FACES = [
    ("torus", ("torus", [0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1], [2.0, 0.5], None),
     (0.0, TWO_PI, 0.0, TWO_PI), _box_wire(0.0, TWO_PI, 0.0, TWO_PI, 84, 21), 4.0 * PI * PI * 2.0 * 0.5),
    ("sphere with poles", ("sphere", [0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1], [1.0], None),
     (0.0, TWO_PI, -PI / 2, PI / 2),
     [_side((0.0, -PI / 2), (TWO_PI, -PI / 2), 1), _side((TWO_PI, -PI / 2), (TWO_PI, PI / 2), 21),
      _side((TWO_PI, PI / 2), (0.0, PI / 2), 1), _side((0.0, PI / 2), (0.0, -PI / 2), 21)], 4.0 * PI),
    ("cone with apex", ("cone", [0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1], [1.0, ANGLE], None),
     (0.0, TWO_PI, V_APEX, 0.0), _box_wire(0.0, TWO_PI, V_APEX, 0.0, 1, 16, nu_top=42), PI * abs(V_APEX)),
    ("cylinder of radius 3", ("cylinder", [0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1], [3.0], None),
     (0.0, TWO_PI, 0.0, 1.0), _box_wire(0.0, TWO_PI, 0.0, 1.0, 126, 7), TWO_PI * 3.0),
    ("bspline patch", _bspline_bump(), (0.0, 1.0, 0.0, 1.0), _box_wire(0.0, 1.0, 0.0, 1.0, 24, 24), None),
]


def _field(surface, box, pad):
    u0, u1, v0, v1 = box
    du, dv = (u1 - u0) * pad, (v1 - v0) * pad
    u0, u1, v0, v1 = u0 - du, u1 + du, v0 - dv, v1 + dv
    n = 17
    th, e, f, g, _, _, _ = tm.size_field_from_surface(surface, u0, u1, v0, v1, n, n, 24.0, 0.999 * H, H, None)
    return {"nu": n, "nv": n, "u_min": u0, "u_max": u1, "v_min": v0, "v_max": v1,
            "target_h": th, "metric_e": e, "metric_f": f, "metric_g": g}


def _mesh(surface, box, wire, pad):
    face = tm.FaceInput(0, [tm.EdgeInput(i, pts) for i, pts in enumerate(wire)], [], False,
                        ("adaptive", _field(surface, box, pad)))
    out = tm.mesh_face(face)
    uv = np.asarray(list(out.boundary_uv_vertices) + list(out.interior_uv_vertices), dtype=float)
    return out, uv, np.asarray(out.triangles, dtype=np.int64)


def _closed_assembly(surface, uv, tris):
    """Lifts the face to 3-D, welds it and returns (open, non-manifold) edge counts."""
    pts = np.asarray(tm.eval_surfaces_batch([surface], [uv])[0])
    _, per_solid = tm.finalize_surface_buckets(pts.tolist(), [tris.tolist()], [[0]], 1e-9)
    welded = [t for bucket in per_solid[0] for t in bucket]
    uses = {}
    for t in welded:
        for k in range(3):
            e = (min(t[k], t[(k + 1) % 3]), max(t[k], t[(k + 1) % 3]))
            uses[e] = uses.get(e, 0) + 1
    return sum(1 for n in uses.values() if n == 1), sum(1 for n in uses.values() if n > 2)


@pytest.mark.parametrize("pad", [0.0, 0.02], ids=["field on the face box", "field padded by 2%"])
@pytest.mark.parametrize("name,surface,box,wire,exact", FACES, ids=[f[0] for f in FACES])
def test_adaptive_face_reaches_its_field_up_to_the_border(name, surface, box, wire, exact, pad):
    out, uv, tris = _mesh(surface, box, wire, pad)
    pts = np.asarray(tm.eval_surfaces_batch([surface], [uv])[0])

    # No interior edge (two triangles) longer than twice the field's size in 3-D.
    sides = np.sort(np.concatenate([tris[:, [0, 1]], tris[:, [1, 2]], tris[:, [2, 0]]]), axis=1)
    keys, counts = np.unique(sides, axis=0, return_counts=True)
    inner = keys[counts == 2]
    longest = np.linalg.norm(pts[inner[:, 0]] - pts[inner[:, 1]], axis=1).max()
    assert longest <= 2.0 * H, (name, longest)

    # The lifted area is the surface's.
    area = 0.5 * np.linalg.norm(np.cross(pts[tris[:, 1]] - pts[tris[:, 0]], pts[tris[:, 2]] - pts[tris[:, 0]]),
                                axis=1).sum()
    if exact is None:
        exact = _grid_area(surface, *box)
    assert abs(area - exact) <= 0.01 * exact, (name, area, exact)

    # The wire comes back exactly as given, and no vertex is added on the
    # box's border: the seam matches the face across it point for point.
    # (Near a pole, splits may leave vertices within rounding of it; they
    # are not on it.)
    collected = []
    for side in wire:
        collected += side[:-1]
    assert out.num_boundary_vertices == len(collected)
    assert np.array_equal(np.asarray(out.boundary_uv_vertices), np.asarray(collected))
    u0, u1, v0, v1 = box
    inner_uv = uv[out.num_boundary_vertices:]
    on_border = ((inner_uv[:, 0] == u0) | (inner_uv[:, 0] == u1) | (inner_uv[:, 1] == v0) | (inner_uv[:, 1] == v1))
    used = np.zeros(len(uv), dtype=bool)
    used[tris.ravel()] = True
    assert not (on_border & used[out.num_boundary_vertices:]).any(), name


@pytest.mark.parametrize("pad", [0.0, 0.02], ids=["field on the face box", "field padded by 2%"])
@pytest.mark.parametrize("name,open_edges", [("sphere with poles", 0), ("cone with apex", 42)])
def test_faces_with_a_pole_or_apex_assemble_without_gaps(name, open_edges, pad):
    # The sphere closes on itself across its seam and poles; the cone stays
    # open only along its base circle (42 pieces).
    _, surface, box, wire, _ = next(f for f in FACES if f[0] == name)
    _, uv, tris = _mesh(surface, box, wire, pad)
    assert _closed_assembly(surface, uv, tris) == (open_edges, 0)
