"""Volume meshing seen from Python: argument and input errors, the result's
arrays and statistics, and the input object left as it was."""
import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import tarnwick_mesher as tm

pytestmark = pytest.mark.skipif(not hasattr(tm, "mesh_volume"), reason="mesh_volume not registered")

STAT_KEYS = {"edges_recovered", "faces_recovered", "edges_failed", "faces_failed", "tets_cut_by_boundary"}


def box(lo, hi):
    """An outward-wound box: 8 vertices, 12 triangles."""
    v = [[hi[0] if k & 1 else lo[0], hi[1] if k & 2 else lo[1], hi[2] if k & 4 else lo[2]] for k in range(8)]
    quads = [(0, 2, 3, 1), (4, 5, 7, 6), (0, 1, 5, 4), (2, 6, 7, 3), (0, 4, 6, 2), (1, 3, 7, 5)]
    t = []
    for a, b, c, d in quads:
        t += [[a, b, c], [a, c, d]]
    return v, t


def voxel_surface(cubes):
    """Outward surface of a union of unit cubes given as integer (x, y, z) corners."""
    cubes = set(cubes)
    ids, v, t = {}, [], []

    def vid(c):
        if c not in ids:
            ids[c] = len(v)
            v.append([float(x) for x in c])
        return ids[c]

    for cube in sorted(cubes):
        for axis in range(3):
            for d in (-1, 1):
                nb = list(cube)
                nb[axis] += d
                if tuple(nb) in cubes:
                    continue
                u, w = (axis + 1) % 3, (axis + 2) % 3
                base = list(cube)
                if d > 0:
                    base[axis] += 1
                corners = []
                for du, dw in ((0, 0), (1, 0), (1, 1), (0, 1)):
                    c = list(base)
                    c[u] += du
                    c[w] += dw
                    corners.append(vid(tuple(c)))
                if d < 0:
                    corners[1], corners[3] = corners[3], corners[1]
                a, b, c, e = corners
                t += [[a, b, c], [a, c, e]]
    return v, t


L_CUBES = [(x, y, z) for z in range(2) for (x, y) in ((0, 0), (1, 0), (0, 1))]


def signed_volumes(points, tets):
    p = points[tets]
    return np.einsum("ij,ij->i", p[:, 1] - p[:, 0], np.cross(p[:, 2] - p[:, 0], p[:, 3] - p[:, 0])) / 6.0


@pytest.mark.parametrize("arg", [None, [[0, 0, 0]], "VolumeInput"])
def test_non_input_argument_is_a_type_error_naming_it(arg):
    with pytest.raises(TypeError, match="^argument 'input': .* is not a VolumeInput$"):
        tm.mesh_volume(arg)


CUBE_V, CUBE_T = box([0, 0, 0], [2, 2, 2])


@pytest.mark.parametrize(
    "vertices, triangles, length, message",
    [
        (CUBE_V[:3], [], 1.0, "boundary_vertices must have at least 4 vertices, got 3"),
        (CUBE_V[:4], [], 1.0, "boundary_triangles must not be empty"),
        (CUBE_V, CUBE_T, 0.0, "target_edge_length must be positive, got 0"),
        (CUBE_V, CUBE_T, -1.5, "target_edge_length must be positive, got -1.5"),
        (CUBE_V, CUBE_T, float("nan"), "target_edge_length must be positive, got NaN"),
        (CUBE_V[:5], [[0, 1, 2], [0, 2, 3], [0, 1, 7]], 1.0,
         "boundary_triangles[2] contains index 7 but there are only 5 vertices"),
    ],
)
def test_invalid_input_is_a_value_error_with_the_exact_text(vertices, triangles, length, message):
    inp = tm.VolumeInput(vertices, triangles, length)
    with pytest.raises(ValueError) as info:
        tm.mesh_volume(inp)
    assert str(info.value) == "invalid input: " + message
    assert inp.boundary_vertices == [[float(x) for x in p] for p in vertices]
    assert inp.boundary_triangles == triangles
    assert inp.target_edge_length == length or length != length


def test_interior_point_cap_refuses_a_fine_target():
    v, t = box([0, 0, 0], [10, 10, 10])
    with pytest.raises(ValueError, match=r"^invalid input: target_edge_length 0.02 implies ~162.4M interior points"):
        tm.mesh_volume(tm.VolumeInput(v, t, 0.02))


def test_cube_fills_with_positive_tetrahedra(capfd):
    inp = tm.VolumeInput(CUBE_V, CUBE_T, 0.5)
    before = (inp.boundary_vertices, inp.boundary_triangles, inp.target_edge_length)
    out = tm.mesh_volume(input=inp)
    err = capfd.readouterr().err
    assert "[vol] exactness: 0 tet(s) cut by the boundary" in err
    tets = out.tetrahedra
    assert tets.dtype == np.int64 and tets.ndim == 2 and tets.shape[1] == 4 and len(tets) == out.num_tetrahedra
    points = np.vstack([np.array(CUBE_V, dtype=float), out.interior_vertices.reshape(-1, 3)])
    assert tets.min() >= 0 and tets.max() < len(points)
    assert set(range(8)) <= set(tets.ravel().tolist())
    vols = signed_volumes(points, tets)
    assert (vols > 0).all()
    assert abs(vols.sum() - 8.0) < 1e-9
    stats = out.boundary_recovery_stats
    assert set(stats) == STAT_KEYS and all(type(x) is int for x in stats.values())
    assert stats["edges_recovered"] == 0 and stats["edges_failed"] == 0
    # The input object is only read, and can be meshed again to the same result.
    assert (inp.boundary_vertices, inp.boundary_triangles, inp.target_edge_length) == before
    again = tm.mesh_volume(inp)
    assert np.array_equal(again.tetrahedra, tets)
    assert np.array_equal(again.interior_vertices, out.interior_vertices)


def test_l_shaped_solid_fills_exactly_its_volume(capfd):
    v, t = voxel_surface(L_CUBES)
    out = tm.mesh_volume(tm.VolumeInput(v, t, 0.4))
    capfd.readouterr()
    points = np.vstack([np.array(v), out.interior_vertices.reshape(-1, 3)])
    vols = signed_volumes(points, out.tetrahedra)
    assert (vols > 0).all()
    assert abs(vols.sum() - 6.0) < 1e-9


DETERMINISM_SCRIPT = textwrap.dedent(
    """
    import hashlib, sys
    import tarnwick_mesher as tm
    sys.path.insert(0, sys.argv[2])
    from test_volume import box, voxel_surface, L_CUBES
    tm.set_thread_count(int(sys.argv[1]))
    h = hashlib.sha256()
    # The L-shape takes the carve; the cube stays on the Delaunay road, whose
    # filters run on the pool above 1000 tetrahedra.
    for (v, t), length in ((voxel_surface(L_CUBES), 0.25), (box([0, 0, 0], [2, 2, 2]), 0.2)):
        out = tm.mesh_volume(tm.VolumeInput(v, t, length))
        assert out.num_tetrahedra > 2000, out.num_tetrahedra
        h.update(out.tetrahedra.tobytes())
        h.update(out.interior_vertices.tobytes())
        h.update(repr(sorted(out.boundary_recovery_stats.items())).encode())
    print(h.hexdigest())
    """
)


def test_same_mesh_at_every_thread_count():
    here = os.path.dirname(os.path.abspath(__file__))
    digests = set()
    for n in (1, 2, os.cpu_count() or 4):
        run = subprocess.run(
            [sys.executable, "-c", DETERMINISM_SCRIPT, str(n), here], capture_output=True, text=True, timeout=300
        )
        assert run.returncode == 0, run.stderr[-2000:]
        digests.add(run.stdout.strip())
    assert len(digests) == 1


def mesh_with_volume(v, t, length):
    """Meshes (v, t) and returns (output, all points, summed signed volume)."""
    v = np.asarray(v, dtype=float)
    out = tm.mesh_volume(tm.VolumeInput(v.tolist(), np.asarray(t).tolist(), length))
    points = np.vstack([v, out.interior_vertices.reshape(-1, 3)])
    vols = signed_volumes(points, out.tetrahedra)
    assert (vols > 0).all()
    return out, points, vols.sum()


def test_same_tetrahedra_at_every_unit_scale(capfd):
    """A solid meshes alike in metres and in micrometres: the whole volume at
    every scale, and exactly the same tetrahedra, scaled, when the scales
    differ by a power of two."""
    trimesh = pytest.importorskip("trimesh")
    cube = trimesh.creation.box(extents=[1, 1, 1])
    # A cylinder as a CAD kernel samples it: slanted facets, corners off the lattice.
    rod = trimesh.creation.cylinder(radius=0.3, height=1.0, sections=24)
    for shape, rel_length in ((cube, 0.2), (rod, 0.15)):
        v0, t = np.asarray(shape.vertices), np.asarray(shape.faces)
        ref, _, ref_volume = mesh_with_volume(v0, t, rel_length)
        for scale in (1e-4, 1e-2, 1e2, 1e4):
            out, _, volume = mesh_with_volume(v0 * scale, t, rel_length * scale)
            assert volume == pytest.approx(ref_volume * scale**3, rel=1e-9)
            assert len(out.tetrahedra) == pytest.approx(len(ref.tetrahedra), rel=0.02)
        # Down to sizes whose volumes no double holds (2^-1500).
        for k in (-500, -13, -7, 7, 13, 300):
            s = 2.0**k
            out = tm.mesh_volume(tm.VolumeInput((v0 * s).tolist(), t.tolist(), rel_length * s))
            assert np.array_equal(out.tetrahedra, ref.tetrahedra)
            assert np.array_equal(out.interior_vertices, ref.interior_vertices * s)
    capfd.readouterr()


def _cube12(side=2.0):
    return box([0, 0, 0], [side] * 3)


def _bad_surfaces():
    v, t = _cube12()
    nan_corner = [list(p) for p in v]
    nan_corner[5][2] = float("nan")
    inf_corner = [list(p) for p in v]
    inf_corner[2][0] = float("inf")
    # Two cubes sharing an edge, given as one boundary.
    v2, t2 = box([2, 2, 0], [4, 4, 2])
    return [
        ("NaN corner", nan_corner, t, r"boundary_vertices\[5\] is not a finite point: \(2, 0, NaN\)"),
        ("infinite corner", inf_corner, t, r"boundary_vertices\[2\] is not a finite point: \(inf, 2, 0\)"),
        ("one triangle missing", v, t[:-1],
         r"boundary_triangles do not form a closed surface: 3 open and 0 non-manifold edges"),
        ("touching along an edge", v + v2, t + [[i + 8 for i in tri] for tri in t2],
         r"boundary_triangles do not form a closed surface: 0 open and 1 non-manifold edges"),
        ("flat pillow", [[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], [[0, 1, 2], [0, 2, 3], [0, 3, 1], [1, 3, 2]],
         r"boundary_triangles enclose no volume"),
        # Corner (2, 2, 2) pulled through the faces at x = 0: closed and
        # manifold, but folded through itself.
        ("folded", v[:7] + [[-1, 1, 1]], t, r"boundary_triangles cross each other: \d+ pairs of triangles cross"),
    ]


@pytest.mark.parametrize("name, vertices, triangles, message", _bad_surfaces(), ids=lambda x: x if isinstance(x, str) else "")
def test_surface_without_an_inside_is_a_value_error(name, vertices, triangles, message):
    inp = tm.VolumeInput(vertices, triangles, 0.5)
    before = (inp.boundary_vertices, inp.boundary_triangles)
    with pytest.raises(ValueError, match="^invalid input: " + message):
        tm.mesh_volume(inp)
    assert repr((inp.boundary_vertices, inp.boundary_triangles)) == repr(before)


def _crossing_surfaces():
    cube_v, cube_t = _cube12()
    # A bar through the cube's face at x = 2: its four long sides cross the
    # face's two triangles, ten pairs in all (counted by exact arithmetic).
    bar_v, bar_t = box([1, 0.4, 0.7], [3, 1.4, 1.2])

    def after(t, shift):
        return [[i + shift for i in tri] for tri in t]

    def turned(p):  # the same solids turned off the axes: no face is square to one
        a, b = 0.3, 0.7
        x, y, z = p
        x, y = x * math.cos(a) - y * math.sin(a), x * math.sin(a) + y * math.cos(a)
        y, z = y * math.cos(b) - z * math.sin(b), y * math.sin(b) + z * math.cos(b)
        return [x, y, z]

    return [
        ("cube, then bar", cube_v + bar_v, cube_t + after(bar_t, 8), 10, 10),
        ("bar, then cube", bar_v + cube_v, bar_t + after(cube_t, 8), 10, 0),
        ("turned off the axes", [turned(p) for p in cube_v + bar_v], cube_t + after(bar_t, 8), 10, 10),
        # Corner (2, 2, 2) pulled through the faces at x = 0: crossing
        # triangles share corners with the ones they cross.
        ("folded corner", cube_v[:7] + [[-1, 1, 1]], cube_t, 4, 2),
    ]


@pytest.mark.parametrize("name, vertices, triangles, pairs, first", _crossing_surfaces(),
                         ids=lambda x: x if isinstance(x, str) else "")
def test_crossing_triangles_are_counted_once_and_the_first_named(name, vertices, triangles, pairs, first):
    with pytest.raises(ValueError, match=rf"cross each other: {pairs} pairs of triangles cross \(the first "
                                         rf"triangle that crosses another is boundary_triangles\[{first}\]\)"):
        tm.mesh_volume(tm.VolumeInput(vertices, triangles, 0.5))


def _closed_variants():
    v, t = _cube12()
    unwelded_v, unwelded_t = [], []
    for tri in t:
        unwelded_t.append([len(unwelded_v), len(unwelded_v) + 1, len(unwelded_v) + 2])
        unwelded_v += [v[i] for i in tri]
    # Faces of a CAD model meet at corners a few ulps apart: every triangle on
    # its own corner copies, each coordinate nudged by up to two ulps.
    rng = np.random.default_rng(5)
    nudged = np.array(unwelded_v, dtype=float)
    nudged += rng.integers(-2, 3, nudged.shape) * np.spacing(np.abs(nudged) + 1.0)
    return [
        ("inverted", v, [tri[::-1] for tri in t]),
        ("corners a few ulps apart", nudged.tolist(), unwelded_t),
        ("mixed windings", v, [tri[::-1] if i % 3 == 0 else tri for i, tri in enumerate(t)]),
        ("repeated triangles", v, t + [t[4], t[7][::-1]]),
        ("repeated vertices", unwelded_v, unwelded_t),
    ]


@pytest.mark.parametrize("name, vertices, triangles", _closed_variants(), ids=lambda x: x if isinstance(x, str) else "")
def test_closed_surface_with_repeats_or_turned_windings_still_meshes(name, vertices, triangles, capfd):
    _, _, volume = mesh_with_volume(vertices, triangles, 0.5)
    capfd.readouterr()
    assert volume == pytest.approx(8.0, rel=1e-12)


def _rod(length, sections=16):
    manifold3d = pytest.importorskip("manifold3d")
    m = manifold3d.Manifold.cylinder(length, 0.5, 0.5, sections).to_mesh()
    return np.asarray(m.vert_properties)[:, :3].astype(float), np.asarray(m.tri_verts).astype(np.int64)


def _cube_12_triangles():
    trimesh = pytest.importorskip("trimesh")
    cube = trimesh.creation.box(extents=[1, 1, 1])
    return np.asarray(cube.vertices), np.asarray(cube.faces)


@pytest.mark.parametrize(
    "name, solid, length",
    [
        # A rod 10 long and 1 across, its side made of 32 triangles as long as
        # the rod: before, 80 times the tetrahedra its volume needs.
        ("rod", lambda: _rod(10.0), 0.4),
        # A cube given as its 12 triangles: before, 8 times.
        ("cube", _cube_12_triangles, 0.05),
    ],
    ids=lambda x: x if isinstance(x, str) else "",
)
def test_coarse_boundary_meshes_to_about_the_tetrahedra_its_volume_needs(name, solid, length, capfd):
    v, t = solid()
    out, _, volume = mesh_with_volume(v, t, length)
    capfd.readouterr()
    enclosed = tm.surface_enclosed_volume(v.tolist(), t.tolist())
    assert volume == pytest.approx(enclosed, rel=1e-9)
    # A regular tetrahedron of edge L holds L^3 / 8.485.
    needed = enclosed / (length**3 / 8.485)
    assert len(out.tetrahedra) < 3 * needed
