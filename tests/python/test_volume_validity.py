"""Every closed solid fills with a valid conforming tetrahedral mesh: all
tetrahedra positive, no two vertices at one place, every inner face shared by
exactly two tetrahedra, the faces used once forming a closed manifold surface
that lies on the input surface and has its area, and the tetrahedra adding up
to the enclosed volume. The solids are built as a user builds them, with
trimesh.creation and manifold3d."""
import numpy as np
import pytest

import tarnwick_mesher as tm
from closed_solids import check_mesh, share_below_10_degrees, solid

pytest.importorskip("trimesh")
pytest.importorskip("manifold3d")

CASES = [
    ("box", 1.5, None),
    ("icosphere", 1.0, None),
    ("capsule", 0.8, None),
    ("cylinder", 1.0, None),
    ("annulus", 0.8, None),
    # Lattice points in planes that hold only to rounding: nearly flat tets
    # shut in by others.
    ("cone", 0.05 * 12**0.5, None),
    # Turned: planar faces and lattice planes hold only to rounding.
    ("turned_box", 1.5, None),
    ("turned_cone", 0.05 * 12**0.5, None),
    ("turned_cylinder", 1.0, None),
    ("turned_annulus", 0.8, None),
    ("turned_box_with_void", 1.0, None),
    ("turned_box_minus_cylinders", 2.0, None),
    ("turned_union_of_boxes", 1.0, None),
    ("turned_nested_shells", 1.0, None),
    # Faces a rounding off one plane: two edges crossing inside a flat tet
    # must not both be split, a rounding apart.
    ("turned_bumpy_box", 0.5, None),
    # Flat tets on the box's faces, some with one face on the surface and
    # their partner inside.
    ("turned_sphere_minus_box", 1.7, None),
    # Needle triangles along the seams of boolean operations: recovering
    # their segments takes hundreds of splits, and four recovery points
    # nearly on one line can span a tet flat to rounding.
    ("sphere_minus_box", 0.05 * 300**0.5, None),
    # Three recovery points on one seam segment and a fourth off it: a tet
    # flat to rounding, its edge joining the outer two of the three.
    ("tenthousandfold_sphere_minus_box", 8660.254037844386, None),
    # Segments from one recovery point, which lies a rounding off the face
    # they cross, split ever nearer to it: two points a rounding apart.
    ("spun3_sphere_minus_box", 1.7280756173349994, None),
    ("cylinder_union", 0.82, None),
    # A segment across a round cap that the tets on both sides triangulate
    # alike: the flips there and back bring back facets of the cap, which a
    # stack of flat tets would hold twice.
    ("cylinder_union", 1.3, None),
    # A fan of needle segments from one cap vertex crosses one face: their
    # crossing points lie in its plane only to rounding, and flips among
    # them stack flat tets there that the next segments cannot pass.
    ("cylinder_union", 0.75, None),
    ("cylinder_union", 0.76, None),
    ("cylinder_union", 0.78, None),
    # Turned, its planar caps lie on the hull only to rounding: points on
    # their segments fall outside it, beyond faces of tets flat to rounding.
    ("spun1_cylinder_union", 1.62, None),
    ("spun2_cylinder_union", 0.8330652359427401, None),
    # Segments of needle triangles along the seams that crossing points
    # cannot recover: halving them takes more than sixteen levels.
    ("hundredth_cylinder_union_in_one", 0.008171238670916762, None),
    # A tet flat to rounding on a planar cap, one face on the surface, beside
    # a cap tet whose apex lies a hair above the plane where a seam bends it:
    # its inner diagonal has the other two corners in its plane, so no flip
    # takes it away, and the layer under it is too thin for points over it.
    ("spun3_cylinder_union_in_one", 1.7205013140913092, None),
    # A tet flat to rounding on one cylinder's side, one face on the surface
    # and its partner under a sliver: the ring of its inner diagonal is too
    # large to triangulate anew, and the two tets under it are a thousandth
    # of that diagonal deep.
    ("spun3_cylinder_union_in_one", 0.8602506570456546, None),
    ("box_minus_cylinders", 2.0, None),
    ("union_of_boxes", 1.0, None),
    ("box_with_void", 1.0, None),
    # Lattice points in the plane through an edge of the void, with its
    # corner: several tets flat to rounding next to each other, none of
    # which a flip can take away, left when the point budget is spent.
    ("box_with_void", 0.05 * 192**0.5, None),
    ("nested_shells", 1.0, None),
    ("thin_plate", 0.5, None),
    ("bumpy_box", 0.5, None),
]


@pytest.mark.parametrize(
    "name, target",
    [
        pytest.param(name, target, id=f"{name}-{target:.3g}", marks=[pytest.mark.xfail(strict=True, reason=why)] if why else [])
        for name, target, why in CASES
    ],
)
def test_closed_solid_fills_with_a_conforming_mesh(name, target, capfd):
    v, t = solid(name)
    out = tm.mesh_volume(tm.VolumeInput(v.tolist(), t.tolist(), target))
    err = capfd.readouterr().err
    assert out.num_tetrahedra > 0
    faults = check_mesh(v, t, out)
    assert faults == {k: 0 for k in faults}
    # Where the carve is tried, recovering the boundary with Steiner points
    # succeeds on solids this plain: no road after it is needed.
    if "attempting conforming carve" in err:
        for fallback in ("did not fully conform", "refined carve", "fell back"):
            assert fallback not in err


def test_same_solid_far_from_unit_scale_conforms_the_same(capfd):
    # A CAD model in metres: the annulus at a thousandth of its size.
    v, t = solid("annulus")
    v = v * 1e-3
    out = tm.mesh_volume(tm.VolumeInput(v.tolist(), t.tolist(), 0.8e-3))
    capfd.readouterr()
    faults = check_mesh(v, t, out)
    assert faults == {k: 0 for k in faults}


# A part as an assembly places it: turned, at a unit scale far from 1, and
# moved out by 1e3 to 1e6 times its size. Four points of a planar face, a
# lattice quad, or a midpoint of an edge then lie in one plane only to the
# rounding of large coordinates, and the tetrahedra they span are flat to
# that rounding while their volumes are far above what counts as flat at
# the origin.
@pytest.mark.parametrize("name, scale, offset, fraction", [
    ("turned_box", 1e-4, 1e5, 1 / 20),
    ("turned_box", 1e4, 1e6, 1 / 20),
    ("turned_capsule", 1.0, 1e6, 1 / 10),
    ("turned_annulus", 1.0, 1e5, 1 / 20),
    ("turned_cylinder", 1e4, 1e6, 1 / 10),
    ("turned_cone", 1e4, 1e6, 1 / 10),
    ("turned_thin_plate", 1e-2, 1e6, 1 / 20),
    ("turned_bumpy_box", 1e-2, 1e6, 1 / 20),
    ("turned_sphere_minus_box", 1e-4, 1e5, 1 / 20),
    # Meshed from its boundary vertices alone: four corners of a wall span a
    # flat tet with neighbours on both sides.
    ("turned_thin_box_shell", 1e-4, 1e5, 1 / 20),
    # Ten thousand times its size: four recovery points on one seam segment
    # span a tet whose faces are all triangles without area.
    ("sphere_minus_box", 1e4, 0.0, 0.05),
])
def test_solid_placed_far_from_the_origin_conforms(name, scale, offset, fraction, capfd):
    v, t = solid(name)
    size = float(np.linalg.norm(v.max(axis=0) - v.min(axis=0)))
    direction = np.array([1.0, 0.6180339887, 0.4142135623])
    v = v * scale + offset * size * scale * direction / np.linalg.norm(direction)
    # The target a caller takes from the surface it holds.
    target = fraction * float(np.linalg.norm(v.max(axis=0) - v.min(axis=0)))
    out = tm.mesh_volume(tm.VolumeInput(v.tolist(), t.tolist(), target))
    capfd.readouterr()
    faults = check_mesh(v, t, out)
    assert faults == {k: 0 for k in faults}


def _hull_minus_slanted_cylinder():
    """The hull of 60 scattered points with a slanted cylinder cut through it,
    in the single-precision coordinates manifold3d keeps."""
    import manifold3d as m3
    points = np.random.default_rng(5).normal(size=(60, 3)) * [3.0, 2.0, 1.5]
    hull = m3.Manifold.hull_points(points.tolist())
    cut = (hull - m3.Manifold.cylinder(10.0, 0.5, 0.5, 48, True).rotate([30.0, 40.0, 0.0])).to_mesh()
    return np.asarray(cut.vert_properties[:, :3], float), np.asarray(cut.tri_verts, np.int64)


def _turned(v, seed):
    """v turned by the rotation of a seeded random unit quaternion."""
    w, x, y, z = (q := np.random.default_rng(seed).normal(size=4)) / np.linalg.norm(q)
    r = np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                  [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                  [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])
    return v @ r.T


# A surface in single precision: the cut splits planar hull faces into thin
# triangles that hold their plane only to float rounding, and the tets join
# the other diagonal of pairs of them, an edge the segment they share passes
# a rounding away from. No flip takes that edge away, every point put on the
# segment leaves a piece straddling it, and the recovery gave up for the
# clipped mesh (184,000 coincident vertex pairs at unit scale). At a coarser
# target the pieces of one such thin facet were split next to its edge, and
# then the edge beside them at the same place: two vertices 1e-9 of the
# solid apart. At a finer target the halving of its long cylinder sides
# needs more splits than four per missing segment (1,404 for 110 here),
# and turned otherwise, more probes than the 64,000 that end a run short of
# its split cap (62,500 for 1,500 splits, then one more round of them);
# finer still, the halves waiting in the queue outgrew a cap that did not
# grow with the splits allowed (870 entries after 610 splits).
@pytest.mark.parametrize("seed, scale, fraction", [
    (0, 1e-6, 0.05), (0, 1.0, 0.05), (2, 1e6, 0.05), (0, 1.0, 0.133), (1, 1.0, 0.133), (6, 1e-6, 1 / 28),
    (18, 1.0, 1 / 40), (0, 1.0, 1 / 45)])
def test_surface_in_single_precision_conforms(seed, scale, fraction, capfd):
    v, t = _hull_minus_slanted_cylinder()
    if seed:
        v = _turned(v, seed)
    v = v * scale
    target = fraction * float(np.linalg.norm(v.max(axis=0) - v.min(axis=0)))
    out = tm.mesh_volume(tm.VolumeInput(v.tolist(), t.tolist(), target))
    assert "fell back" not in capfd.readouterr().err
    faults = check_mesh(v, t, out)
    assert faults == {k: 0 for k in faults}


# A solid an assembly places far from the origin carries rounding in its
# coordinates many times larger than a solid at the origin does, and a planar
# face holds only to that rounding: its triangles must still count as lying
# in one plane, or none of its needles are flipped away (a cylinder 1e5 sizes
# out had twice the share of tets below 10 degrees it has at the origin).
@pytest.mark.parametrize("offset", [1e5, 1e6])
def test_planar_faces_far_from_the_origin_are_improved_as_at_the_origin(offset, capfd):
    v, t = solid("cylinder")
    size = float(np.linalg.norm(v.max(axis=0) - v.min(axis=0)))
    direction = np.array([1.0, 0.6180339887, 0.4142135623])
    shares = []
    for shift in (0.0, offset * size):
        w = v + shift * direction / np.linalg.norm(direction)
        out = tm.mesh_volume(tm.VolumeInput(w.tolist(), t.tolist(), 1.0))
        points = np.vstack([w, np.asarray(out.interior_vertices, dtype=float).reshape(-1, 3)]) - w.min(axis=0)
        shares.append(share_below_10_degrees(points, np.asarray(out.tetrahedra, dtype=np.int64)))
    capfd.readouterr()
    assert shares[1] <= shares[0] + 0.005


# Solids whose surfaces have no needle triangles: the improvement should leave
# few tetrahedra with a dihedral angle below 10 degrees (the long-edge splits
# alone leave 0.5-31 % of them slivers), also when the solid is turned so that
# no face is parallel to the axes of the interior lattice (a lattice point then
# lies at any depth under a face, and a face made of a few large triangles
# must be refined past the points under it). The cylinder's sides are long
# rectangles of two needles each: halved along their diagonals they made a
# fan of needles, each under a sliver (3 % of the tets). The holes of the box
# minus cylinders are sides of 24 facets 0.52 wide at a target of 2: where a
# side edge's split was held back by the next one's midpoint, a facet away,
# every triangle on the holes stayed a needle (2.9 % of the tets).
@pytest.mark.parametrize("name, target", [
    (prefix + name, target)
    for name, target in (("box", 1.5), ("icosphere", 1.0), ("union_of_boxes", 1.0),
                         ("box_with_void", 1.0), ("nested_shells", 1.0))
    for prefix in ("", "turned_")
] + [("cylinder", 1.0), ("box_minus_cylinders", 2.0)])
def test_tetrahedra_of_clean_solids_have_few_small_dihedral_angles(name, target, capfd):
    v, t = solid(name)
    out = tm.mesh_volume(tm.VolumeInput(v.tolist(), t.tolist(), target))
    capfd.readouterr()
    points = np.vstack([v, np.asarray(out.interior_vertices, dtype=float).reshape(-1, 3)])
    assert share_below_10_degrees(points, np.asarray(out.tetrahedra, dtype=np.int64)) <= 0.02


def test_a_ring_thinner_than_the_lattice_has_few_small_dihedral_angles(capfd):
    """A ring of wire radius 0.4 at a target of 0.65, its surface sampled
    finely (edges about 0.125): no lattice point lies inside, so the mesh
    starts from the surface vertices alone, and its tetrahedra span the wire
    as flat slivers around its axis. Mended one point at a time by the sliver
    stage, 2.7 % of the tetrahedra stayed below 10 degrees."""
    import trimesh.creation as tc

    m = tc.torus(major_radius=3.0, minor_radius=0.4, major_sections=150, minor_sections=20)
    v, t = m.vertices.astype(float), m.faces.astype(np.int64)
    out = tm.mesh_volume(tm.VolumeInput(v.tolist(), t.tolist(), 0.65))
    capfd.readouterr()
    faults = check_mesh(v, t, out)
    assert faults == {k: 0 for k in faults}
    points = np.vstack([v, np.asarray(out.interior_vertices, dtype=float).reshape(-1, 3)])
    assert share_below_10_degrees(points, np.asarray(out.tetrahedra, dtype=np.int64)) <= 0.02


@pytest.mark.parametrize("turned", [False, True])
def test_long_side_rectangles_end_as_well_shaped_surface_triangles(turned, capfd):
    """A slab whose four sides are rectangles 4 to 16 times as long as they
    are wide, each of two needle triangles: refined to the target length, the
    surface must not keep (or multiply) the needles, since every tetrahedron
    standing on one is a sliver. Turned, its faces are planar only to
    rounding. Before the surface was flipped within its planes, half of its
    triangles had a smallest angle below 9.3 (turned: 13.9) degrees; now
    below 22.9 (16.8)."""
    import trimesh.creation as tc
    from closed_solids import _turned

    box = tc.box(extents=(8.0, 2.0, 0.5))
    v, t = np.asarray(box.vertices, dtype=float), np.asarray(box.faces, dtype=np.int64)
    if turned:
        v = _turned(v)
    out = tm.mesh_volume(tm.VolumeInput(v.tolist(), t.tolist(), 1.0))
    capfd.readouterr()
    faults = check_mesh(v, t, out)
    assert faults == {k: 0 for k in faults}
    points = np.vstack([v, np.asarray(out.interior_vertices, dtype=float).reshape(-1, 3)])
    tets = np.asarray(out.tetrahedra, dtype=np.int64).reshape(-1, 4)
    faces = np.sort(tets[:, [[1, 2, 3], [0, 2, 3], [0, 1, 3], [0, 1, 2]]].reshape(-1, 3), axis=1)
    unique, uses = np.unique(faces, axis=0, return_counts=True)
    q = points[unique[uses == 1]]
    smallest = np.full(len(q), 180.0)
    for k in range(3):
        a, b = q[:, (k + 1) % 3] - q[:, k], q[:, (k + 2) % 3] - q[:, k]
        cos = np.einsum("ij,ij->i", a, b) / np.linalg.norm(a, axis=1) / np.linalg.norm(b, axis=1)
        smallest = np.minimum(smallest, np.degrees(np.arccos(np.clip(cos, -1.0, 1.0))))
    assert np.median(smallest) >= 15.0


@pytest.mark.parametrize("name, target", [("annulus", 0.8), ("box_minus_cylinders", 2.0)])
def test_clipped_tetrahedra_are_never_stacked_on_a_face(name, target, monkeypatch, capfd):
    """Where the tetrahedra are clipped at the boundary instead of carved
    (forced here), cut tetrahedra meet at points of their own, and faces used
    once lie inside the solid as well as on its surface. The improvement must
    not flip through them: no face ends on three tetrahedra, every one stays
    positive and they fill the solid."""
    monkeypatch.setenv("KORV_NO_CONFORMING", "1")
    v, t = solid(name)
    out = tm.mesh_volume(tm.VolumeInput(v.tolist(), t.tolist(), target))
    capfd.readouterr()
    assert len(out.interior_vertices) > 0
    points = np.vstack([v, np.asarray(out.interior_vertices, dtype=float).reshape(-1, 3)])
    tets = np.asarray(out.tetrahedra, dtype=np.int64).reshape(-1, 4)
    faces = np.sort(np.concatenate([tets[:, [1, 2, 3]], tets[:, [0, 2, 3]], tets[:, [0, 1, 3]], tets[:, [0, 1, 2]]]), axis=1)
    _, uses = np.unique(faces, axis=0, return_counts=True)
    assert uses.max() <= 2
    p = points[tets]
    six_v = np.einsum("ij,ij->i", np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0]), p[:, 3] - p[:, 0])
    assert (six_v > 0).all()
    assert six_v.sum() / 6 == pytest.approx(tm.surface_enclosed_volume(v.tolist(), t.tolist()), rel=1e-9)
