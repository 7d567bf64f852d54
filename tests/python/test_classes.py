import gc

import numpy as np
import pytest

import tarnwick_mesher as tm

SQUARE = [[0.0, 0.0], [1.0, 0.0]]
CLASSES = [tm.EdgeInput, tm.FaceInput, tm.FaceOutput, tm.VolumeInput, tm.VolumeOutput]


def edge(i=1, pts=SQUARE, rev=False):
    return tm.EdgeInput(i, pts, rev)


# ---- shared conversion rules, through several entry points ----------------


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class Floaty:
    def __float__(self):
        return 0.25


# (value, expected stored value or exception type) for an unsigned target.
UNSIGNED_CASES = [
    (5, 5),
    (np.int64(7), 7),
    (np.uint64(2**64 - 1), 2**64 - 1),
    (Index(9), 9),
    (2**64 - 1, 2**64 - 1),
    (-1, OverflowError),
    (2**64, OverflowError),
    (1.0, TypeError),
    (np.float64(2.0), TypeError),
    ("1", TypeError),
    (None, TypeError),
]


@pytest.mark.parametrize("value, expected", UNSIGNED_CASES)
def test_unsigned_rule(value, expected):
    # Constructor argument, property setter and an index inside a list.
    if isinstance(expected, type):
        with pytest.raises(expected, match="edge_id"):
            tm.EdgeInput(value, SQUARE)
        e = edge(3)
        with pytest.raises(expected, match="edge_id"):
            e.edge_id = value
        assert e.edge_id == 3
        with pytest.raises(expected, match="boundary_triangles"):
            tm.VolumeInput([], [[0, 1, value]], 1.0)
    else:
        assert tm.EdgeInput(value, SQUARE).edge_id == expected
        e = edge()
        e.edge_id = value
        assert e.edge_id == expected
        assert tm.VolumeInput([], [[0, 1, value]], 1.0).boundary_triangles == [[0, 1, expected]]


FLOAT_CASES = [
    (2, 2.0),
    (0.5, 0.5),
    (np.float32(0.5), 0.5),
    (np.int32(-3), -3.0),
    (Floaty(), 0.25),
    (Index(4), 4.0),
    (True, 1.0),
    ("1.0", TypeError),
    (None, TypeError),
    ([1.0], TypeError),
]


@pytest.mark.parametrize("value, expected", FLOAT_CASES)
def test_float_rule(value, expected):
    if isinstance(expected, type):
        with pytest.raises(expected, match="target_edge_length"):
            tm.VolumeInput([], [], value)
        with pytest.raises(expected, match="uv_points"):
            tm.EdgeInput(1, [[0.0, value]])
        with pytest.raises(expected, match="vertices"):
            tm.bbox_diagonal([[0, 0, value]])
    else:
        assert tm.VolumeInput([], [], value).target_edge_length == expected
        assert tm.EdgeInput(1, [[0.0, value]]).uv_points == [[0.0, expected]]
        assert tm.bbox_diagonal([[0, 0, 0], [0, 0, value]]) == abs(expected)


@pytest.mark.parametrize(
    "value, expected",
    [(True, True), (False, False), (np.bool_(True), True), (np.True_, True), (np.False_, False),
     (1, TypeError), (0, TypeError), (None, TypeError), ("True", TypeError), (np.int64(1), TypeError)],
)
def test_bool_rule(value, expected):
    if isinstance(expected, type):
        with pytest.raises(expected, match="reversed"):
            tm.EdgeInput(1, SQUARE, value)
        e = edge()
        with pytest.raises(expected, match="reversed"):
            e.reversed = value
        assert e.reversed is False
        with pytest.raises(expected, match="is_planar"):
            tm.FaceInput(1, [], is_planar=value)
    else:
        assert tm.EdgeInput(1, SQUARE, value).reversed is expected
        assert tm.FaceInput(1, [], is_planar=value).is_planar is expected


POINTS = [[0.0, 1.0, 2.0], [3.0, 4.0, 5.0]]


@pytest.mark.parametrize(
    "value",
    [
        POINTS,
        tuple(tuple(p) for p in POINTS),
        np.array(POINTS),
        np.array(POINTS, dtype=np.float32),
        np.array(POINTS, dtype=np.int64),
        np.array(POINTS, dtype=np.uint8),
        np.asfortranarray(np.array(POINTS)),  # not C-contiguous: sequence path
        np.array([[9, 9, 9, 9], [0, 1, 2, 0], [3, 4, 5, 0]], dtype=float)[1:, :3],  # a strided view
        [np.array(p) for p in POINTS],
        np.array(POINTS, dtype=object),
    ],
)
def test_point_lists_accept_sequences_and_arrays_alike(value):
    v = tm.VolumeInput(value, [], 1.0)
    assert v.boundary_vertices == POINTS
    assert all(type(c) is float for p in v.boundary_vertices for c in p)
    assert tm.bbox_diagonal(value) == pytest.approx(np.sqrt(27.0))


TRIS = [[0, 1, 2], [2, 3, 0]]


@pytest.mark.parametrize(
    "value",
    [TRIS, np.array(TRIS), np.array(TRIS, dtype=np.int32), np.array(TRIS, dtype=np.uint64),
     np.array(TRIS, dtype=np.int16).T.copy().T, [np.array(t) for t in TRIS], ((0, 1, 2), (2, 3, 0))],
)
def test_index_lists_accept_sequences_and_arrays_alike(value):
    assert tm.VolumeInput([], value, 1.0).boundary_triangles == TRIS


# Bad list-shaped values: the same exception (and message start) from the
# sequence path and from the array fast path.
@pytest.mark.parametrize(
    "triangles, error, start",
    [
        ([[0, 1, 2, 3]], ValueError, "expected a sequence of length 3"),
        (np.array([[0, 1, 2, 3]]), ValueError, "expected a sequence of length 3"),
        ([[0, 1]], ValueError, "expected a sequence of length 3"),
        (np.array([[0, 1]], dtype=np.int32), ValueError, "expected a sequence of length 3"),
        ([[0, -1, 2]], OverflowError, "argument 'boundary_triangles'"),
        (np.array([[0, -1, 2]]), OverflowError, "argument 'boundary_triangles'"),
        (np.array([[0, -1, 2]], dtype=np.int8), OverflowError, "argument 'boundary_triangles'"),
        ([[0.0, 1.0, 2.0]], TypeError, "argument 'boundary_triangles'"),
        (np.array([[0.0, 1.0, 2.0]]), TypeError, "argument 'boundary_triangles'"),
        (np.array([0, 1, 2]), TypeError, "argument 'boundary_triangles'"),
        ("abc", TypeError, "argument 'boundary_triangles'"),
        (["abc"], TypeError, "argument 'boundary_triangles'"),
        (7, TypeError, "argument 'boundary_triangles'"),
        ({0: [0, 1, 2]}, TypeError, "argument 'boundary_triangles'"),
        ((t for t in TRIS), TypeError, "argument 'boundary_triangles'"),
    ],
)
def test_bad_lists_raise_the_same_error_either_way(triangles, error, start):
    with pytest.raises(error) as info:
        tm.VolumeInput([], triangles, 1.0)
    assert str(info.value).startswith(start)


def test_wrong_point_width_from_array_and_list_alike():
    for value in ([[0.0, 1.0]], np.zeros((1, 2)), np.zeros((2, 4))):
        with pytest.raises(ValueError, match="^expected a sequence of length 3"):
            tm.VolumeInput(value, [], 1.0)
    for value in ([[0.0, 1.0, 2.0]], np.zeros((1, 3))):
        with pytest.raises(ValueError, match="^expected a sequence of length 2"):
            tm.EdgeInput(1, value)


def test_items_stay_alive_while_the_container_is_mutated():
    points = []

    class Shrinker:
        def __float__(self):
            points.clear()
            gc.collect()
            return 5.0

    points.extend([[Shrinker(), 0.0], [1.0, 1.0]])
    e = tm.EdgeInput(1, points)
    # The list shrank while it was read: the walk ends at its new end.
    assert e.uv_points == [[5.0, 0.0]]


# ---- class shape -----------------------------------------------------------


@pytest.mark.parametrize("cls", CLASSES)
def test_classes_are_final_builtins_types_without_dict(cls):
    assert cls.__module__ == "builtins"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert "__dict__" not in dir(cls)
    assert "__weakref__" not in dir(cls)


@pytest.mark.parametrize("cls", [tm.FaceOutput, tm.VolumeOutput])
def test_output_classes_are_not_callable(cls):
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        cls.__new__(cls)


# The types cannot be changed from Python: with a replaceable __new__,
# object.__new__ made instances whose native data was never constructed
# (even of the output classes, which cannot be called).
@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize(
    "change",
    [
        lambda cls: setattr(cls, "__new__", lambda c, *a, **k: object.__new__(c)),
        lambda cls: setattr(cls, "extra", 1),
        lambda cls: delattr(cls, "__new__"),
        lambda cls: delattr(cls, next(n for n in dir(cls) if not n.startswith("_"))),
    ],
)
def test_classes_cannot_be_changed(cls, change):
    before = dict(vars(cls))
    with pytest.raises(TypeError):
        change(cls)
    assert dict(vars(cls)) == before
    with pytest.raises(TypeError):
        object.__new__(cls)


@pytest.mark.parametrize(
    "obj, writable",
    [
        (tm.EdgeInput(1, SQUARE), ["edge_id", "uv_points", "reversed"]),
        (tm.FaceInput(1, []), ["face_id", "boundary_edges", "holes", "is_planar", "mode"]),
        (tm.VolumeInput([], [], 1.0), ["boundary_vertices", "boundary_triangles", "target_edge_length"]),
    ],
)
def test_input_objects_take_no_new_attributes_and_keep_their_properties(obj, writable):
    with pytest.raises(AttributeError):
        obj.extra = 1
    for name in writable:
        with pytest.raises(AttributeError, match="^property has no deleter$"):
            delattr(obj, name)


def test_docstrings():
    assert tm.EdgeInput.__doc__ == "A boundary edge with its UV polyline."
    assert tm.FaceInput.__doc__ == (
        "Input for meshing a single face.\n\n`mode` accepts:\n"
        "  - `\"coarse\"` \u2014 minimal triangles, no refinement\n"
        "  - `(\"fine\", 2.0)` \u2014 refine to target edge length"
    )
    assert tm.FaceOutput.__doc__ == "Output from meshing a single face."
    assert tm.VolumeInput.__doc__ == "Input for volume (tetrahedral) meshing."
    assert tm.VolumeOutput.__doc__ == "Output from volume meshing."
    assert tm.FaceOutput.boundary_uv_vertices.__doc__ == "Boundary UVs the CDT used (indices 0..num_boundary_vertices)."
    assert tm.VolumeOutput.interior_vertices.__doc__.startswith(
        "Interior (Steiner) vertices as an (n, 3) float64 numpy array.\n\n"
    )
    assert tm.VolumeOutput.tetrahedra.__doc__ == "Tetrahedra as an (m, 4) int64 numpy array of vertex indices."
    assert tm.VolumeOutput.num_tetrahedra.__doc__ == "Tet count without materializing the connectivity array."


def face_output():
    return tm._face_output(3, [[0.5, 0.25]], [[0, 1, 2], [2, 1, 0]], 2, [[0.0, 0.0], [1.0, 0.0]])


def volume_output(tets=((0, 1, 2, 3), (1, 2, 3, 4))):
    return tm._volume_output([[0.1, 0.2, 0.3]], [list(t) for t in tets], (1, 2, 3, 4, 5))


def test_output_properties_are_read_only():
    for obj, names in [
        (face_output(), ["face_id", "interior_uv_vertices", "triangles", "num_boundary_vertices", "boundary_uv_vertices"]),
        (volume_output(), ["boundary_recovery_stats", "interior_vertices", "tetrahedra", "num_tetrahedra"]),
    ]:
        for name in names:
            with pytest.raises(AttributeError):
                setattr(obj, name, getattr(obj, name))
            with pytest.raises(AttributeError):
                delattr(obj, name)
        with pytest.raises(AttributeError):
            obj.extra = 1


def test_face_output_properties_from_the_core_record():
    o = face_output()
    assert (o.face_id, o.interior_uv_vertices, o.triangles, o.num_boundary_vertices, o.boundary_uv_vertices) == (
        3, [[0.5, 0.25]], [[0, 1, 2], [2, 1, 0]], 2, [[0.0, 0.0], [1.0, 0.0]])
    tris = o.triangles
    tris[0][0] = 7
    assert o.triangles[0] == [0, 1, 2]


@pytest.mark.parametrize("rows", [
    [[0, 1, 2], [2, 1, 0], [1, 1, 1]],          # dense: ints shared between rows
    [[5, 6000, 2**40], [2**64 - 1, 2**63, 0]],   # sparse, up to the largest index
    [[300, 301, 302]] * 3000,                    # enough rows to build with the collector paused
])
def test_face_output_rows_read_back_exactly(rows):
    o = tm._face_output(1, [[0.5, -0.0]] * 3, rows, 0, [[float("inf"), 1e-300]])
    for _ in range(2):
        got = o.triangles
        assert got == rows
        assert all(type(r) is list and len(r) == 3 and all(type(i) is int for i in r) for r in got)
        assert len({id(r) for r in got}) == len(got)
    got[0][0] = -1
    assert o.triangles[0] == rows[0]
    uv = o.interior_uv_vertices
    assert uv == [[0.5, -0.0]] * 3 and all(type(p) is list and type(p[1]) is float for p in uv)
    assert str(uv[0][1]) == "-0.0" and uv[0] is not uv[1]
    assert o.boundary_uv_vertices == [[float("inf"), 1e-300]]


def test_volume_output_arrays_are_fresh_copies():
    v = volume_output()
    a, b = v.tetrahedra, v.tetrahedra
    assert a is not b
    assert a.dtype == np.int64 and a.shape == (2, 4)
    assert a.tolist() == [[0, 1, 2, 3], [1, 2, 3, 4]]
    a[0, 0] = 99
    assert v.tetrahedra[0, 0] == 0
    p = v.interior_vertices
    assert p.dtype == np.float64 and p.shape == (1, 3) and p.flags.c_contiguous
    assert p.tolist() == [[0.1, 0.2, 0.3]]
    assert v.interior_vertices is not p
    assert v.num_tetrahedra == 2
    stats = v.boundary_recovery_stats
    assert stats == {"edges_recovered": 1, "faces_recovered": 2, "edges_failed": 3, "faces_failed": 4,
                     "tets_cut_by_boundary": 5}
    assert all(type(x) is int for x in stats.values())
    stats.clear()
    assert len(v.boundary_recovery_stats) == 5
    assert list(v.boundary_recovery_stats) == list(v.boundary_recovery_stats)


def test_empty_volume_output():
    v = tm._volume_output([], [], (0, 0, 0, 0, 0))
    assert v.tetrahedra.shape == (0, 4) and v.tetrahedra.dtype == np.int64
    assert v.interior_vertices.shape == (0, 3) and v.interior_vertices.dtype == np.float64
    assert v.num_tetrahedra == 0


def test_large_indices_survive_the_int64_array():
    v = tm._volume_output([], [[0, 2**40, 2**62, 5]], (0, 0, 0, 0, 0))
    assert v.tetrahedra.tolist() == [[0, 2**40, 2**62, 5]]


# ---- constructors and copy semantics --------------------------------------


def test_edge_input_defaults_and_errors():
    e = tm.EdgeInput(7, SQUARE)
    assert (e.edge_id, e.uv_points, e.reversed) == (7, SQUARE, False)
    e = tm.EdgeInput(uv_points=SQUARE, edge_id=2, reversed=True)
    assert (e.edge_id, e.reversed) == (2, True)
    with pytest.raises(ValueError, match="^expected a sequence of length 2"):
        tm.EdgeInput(1, [[0, 0, 0]])
    with pytest.raises(OverflowError):
        tm.EdgeInput(-1, SQUARE)
    with pytest.raises(TypeError, match="uv_points"):
        tm.EdgeInput(1, "ab")
    with pytest.raises(TypeError, match="reversed"):
        tm.EdgeInput(1, SQUARE, 1)


def test_face_input_defaults_and_copies_its_edges():
    edges = [edge(1), edge(2), edge(3)]
    f = tm.FaceInput(4, edges)
    assert (f.face_id, f.holes, f.is_planar, f.mode) == (4, [], True, "coarse")
    edges[0].reversed = True
    edges[1].uv_points = []
    assert [x.reversed for x in f.boundary_edges] == [False, False, False]
    assert f.boundary_edges[1].uv_points == SQUARE
    first = f.boundary_edges[0]
    first.reversed = True
    assert f.boundary_edges[0].reversed is False
    assert f.boundary_edges[0] is not f.boundary_edges[0]
    f.boundary_edges.append(edge(9))
    assert len(f.boundary_edges) == 3


def test_face_input_holes_copy_semantics():
    hole = [edge(5), edge(6)]
    f = tm.FaceInput(1, [edge()], holes=[hole])
    hole[0].edge_id = 50
    got = f.holes
    assert [[e.edge_id for e in h] for h in got] == [[5, 6]]
    got[0][0].edge_id = 99
    got[0].append(edge(7))
    assert [[e.edge_id for e in h] for h in f.holes] == [[5, 6]]
    f.holes = [[edge(8)], []]
    assert [[e.edge_id for e in h] for h in f.holes] == [[8], []]
    with pytest.raises(TypeError, match="holes"):
        tm.FaceInput(1, [], holes=None)
    with pytest.raises(TypeError, match="holes"):
        f.holes = [edge()]
    assert [[e.edge_id for e in h] for h in f.holes] == [[8], []]


def test_face_input_refuses_non_edges():
    with pytest.raises(TypeError, match="boundary_edges"):
        tm.FaceInput(1, [[0.0, 0.0]])
    with pytest.raises(TypeError, match="boundary_edges"):
        tm.FaceInput(1, [tm.FaceInput(2, [])])
    f = tm.FaceInput(1, [edge(3)])
    with pytest.raises(TypeError, match="boundary_edges"):
        f.boundary_edges = [edge(4), "edge"]
    assert [e.edge_id for e in f.boundary_edges] == [3]


def test_list_properties_return_fresh_lists():
    e = edge()
    pts = e.uv_points
    pts[0][0] = 42.0
    pts.append([5.0, 5.0])
    assert e.uv_points == SQUARE
    v = tm.VolumeInput(POINTS, TRIS, 2.5)
    v.boundary_vertices[0][0] = -1.0
    v.boundary_triangles.clear()
    assert (v.boundary_vertices, v.boundary_triangles) == (POINTS, TRIS)
    v.boundary_triangles = np.array([[1, 2, 3]])
    assert v.boundary_triangles == [[1, 2, 3]]


def test_failed_setter_leaves_the_object_unchanged():
    v = tm.VolumeInput(POINTS, TRIS, 2.5)
    with pytest.raises(ValueError):
        v.boundary_vertices = [[0, 0, 0], [1, 1]]
    with pytest.raises(TypeError, match="target_edge_length"):
        v.target_edge_length = "x"
    assert (v.boundary_vertices, v.boundary_triangles, v.target_edge_length) == (POINTS, TRIS, 2.5)


def test_constructor_argument_errors_name_the_argument():
    with pytest.raises(TypeError, match="missing required argument 'target_edge_length'"):
        tm.VolumeInput([], [])
    with pytest.raises(TypeError, match="unexpected keyword argument 'bogus'"):
        tm.EdgeInput(1, SQUARE, bogus=1)
    with pytest.raises(TypeError, match="multiple values for argument 'edge_id'"):
        tm.EdgeInput(1, SQUARE, edge_id=2)
    with pytest.raises(TypeError, match="positional arguments but 4 were given"):
        tm.EdgeInput(1, SQUARE, False, 3)


def test_setter_meeting_a_read_in_progress_is_refused():
    # A finalizer run by the garbage collector while a property read builds
    # its list tries to replace the list being read. The list is short
    # enough that the collector is not paused while it is built.
    e = tm.EdgeInput(1, [[i, i] for i in range(100)])
    errors = []

    class Bomb:
        def __init__(self):
            self.me = self

        def __del__(self):
            try:
                e.uv_points = []
            except RuntimeError as x:
                errors.append(str(x))

    gc.collect()
    gc.disable()
    Bomb()
    gc.enable()
    old = gc.get_threshold()
    gc.set_threshold(5)
    try:
        got = e.uv_points
    finally:
        gc.set_threshold(*old)
    gc.collect()
    assert errors == ["Already borrowed"]
    assert got == e.uv_points and len(got) == 100


# ---- every argument form, sequence path and array fast path ---------------

FORM_CASES = [
    ("integer", 3, 3),
    ("integer", True, 1),
    ("integer", -1, OverflowError),
    ("integer", 2**64, OverflowError),
    ("integer", 3.0, TypeError),
    ("signed", -5, -5),
    ("signed", 2**63, OverflowError),
    ("signed", 1.5, TypeError),
    ("number", 3, 3.0),
    ("number", "3", TypeError),
    ("boolean", np.True_, True),
    ("boolean", 1, TypeError),
    ("string", "fine", "fine"),
    ("string", b"fine", TypeError),
    ("optional number", None, None),
    ("optional number", 2, 2.0),
    ("optional number", "x", TypeError),
    ("index list", [0, 5, 2**64 - 1], [0, 5, 2**64 - 1]),
    ("index list", [0, -5], OverflowError),
    ("index list", [0.0], TypeError),
    ("index list", "012", TypeError),
    ("signed list", [-1, 2], [-1, 2]),
    ("float list", [1, 2.5], [1.0, 2.5]),
    ("float list", [[1.0]], TypeError),
    ("flag list", [True, False], [True, False]),
    ("flag list", [1, 0], TypeError),
    ("2-D point list", [[0, 1], (2, 3)], [[0.0, 1.0], [2.0, 3.0]]),
    ("2-D point list", [[0, 1, 2]], ValueError),
    ("3-D point list", [[0, 1, 2]], [[0.0, 1.0, 2.0]]),
    ("3-D point list", ["xyz"], TypeError),
    # Plain rows of plain numbers take a shortcut; mixed rows must agree.
    ("3-D point list", [[0.5, 1, 2.5], (1.5, True, -0.0)], [[0.5, 1.0, 2.5], [1.5, 1.0, -0.0]]),
    ("3-D point list", [[0.5, 2**2000, 1.0]], OverflowError),
    ("3-D point list", [(0.5, 1.0, "2")], TypeError),
    ("triangle list", [[0, 1, 2]], [[0, 1, 2]]),
    ("triangle list", [(0, True, 2**64 - 1)], [[0, 1, 2**64 - 1]]),
    ("triangle list", [[0, 1, -2]], OverflowError),
    ("triangle list", [(0, 1, 2**64)], OverflowError),
    ("triangle list", [[0, 1.0, 2]], TypeError),
    ("triangle list", [[0, 1, 2, 3]], ValueError),
    ("tetrahedron list", [[0, 1, 2, 3]], [[0, 1, 2, 3]]),
    ("tetrahedron list", [[0, 1, 2]], ValueError),
    ("edge-pair list", [[5, 2], (2, 5)], [[5, 2], [2, 5]]),
    ("bucket list", [[[0, 1, 2]], []], [[[0, 1, 2]], []]),
    ("range list", [(0, 4), (4, 9)], [(0, 4), (4, 9)]),
    ("range list", [[0, 4]], TypeError),
    ("range list", [(0, 4, 5)], ValueError),
    ("range list", [(0, -4)], OverflowError),
    ("boundary row", [(0.5, 3)], [(0.5, 3)]),
    ("boundary row", [[0.5, 3]], TypeError),
    ("boundary row", [(0.5, 3.0)], TypeError),
    ("float lists", [[1, 2], [], (3,)], [[1.0, 2.0], [], [3.0]]),
]


@pytest.mark.parametrize("form, value, expected", FORM_CASES)
def test_argument_forms(form, value, expected):
    if isinstance(expected, type):
        with pytest.raises(expected) as info:
            tm._convert(form, value)
        if expected is ValueError:
            assert str(info.value).startswith(("expected a sequence of length ", "expected tuple of length "))
        else:
            assert "argument 'value'" in str(info.value)
    else:
        got = tm._convert(form, value)
        assert got == expected
        assert [type(x) for x in np.ravel(np.array(got, dtype=object))] == [
            type(x) for x in np.ravel(np.array(expected, dtype=object))]


ARRAY_FORMS = ["index list", "signed list", "float list", "flag list", "2-D point list", "3-D point list",
               "triangle list", "tetrahedron list", "edge-pair list", "float lists"]
ARRAY_VALUES = [
    [0, 1, 2], [[0, 1], [2, 3]], [[0, 1, 2], [3, 4, 5]], [[0, 1, 2, 3]], [[-1, 2, 3]], [-4, 5],
    [[0.5, 1.0, 2.0]], [True, False], [[True, False]], [], [[2**63, 1, 2]],
]
DTYPES = [np.int64, np.int32, np.int8, np.uint64, np.uint16, np.float64, np.float32, np.bool_, ">i8", "<f8", object]


def outcome(form, value):
    try:
        return ("ok", tm._convert(form, value))
    except Exception as e:  # noqa: BLE001 - the comparison is the point
        first = str(e).split(":")[0] if isinstance(e, ValueError) else ""
        return (type(e), first)


@pytest.mark.parametrize("form", ARRAY_FORMS)
def test_arrays_convert_exactly_like_nested_lists(form):
    for value in ARRAY_VALUES:
        for dtype in DTYPES:
            try:
                arr = np.array(value, dtype=dtype)
            except (OverflowError, ValueError):
                continue
            as_lists = arr.tolist()  # the same items as Python scalars
            if dtype is not object:
                # NumPy scalars, not Python ones: the sequence path sees what the array holds.
                as_lists = [list(row) if np.ndim(row) else row for row in arr]
            assert outcome(form, arr) == outcome(form, as_lists), (form, value, dtype)
            if arr.ndim == 2:
                fortran = np.asfortranarray(arr)
                assert outcome(form, fortran) == outcome(form, as_lists), (form, value, dtype, "F")


def test_a_sequence_that_ends_before_its_announced_length():
    class Liar:
        def __len__(self):
            return 10**15

        def __getitem__(self, i):
            if i >= 2:
                raise IndexError(i)
            return [float(i), 0.0, 0.0]

    assert tm._convert("3-D point list", Liar()) == [[0.0, 0.0, 0.0], [1.0, 0.0, 0.0]]
    assert tm.bbox_diagonal(Liar()) == 1.0

    class Broken(Liar):
        def __getitem__(self, i):
            raise KeyError(i)

    with pytest.raises(KeyError):
        tm.bbox_diagonal(Broken())


def shrinking_row():
    row = []

    class Shrinker:
        def __float__(self):
            row.clear()
            return 1.0

    row.extend([Shrinker(), 0.0, 0.0])
    return row


class ShortRow:
    """Claims three items but its __getitem__ stops after one."""

    def __len__(self):
        return 3

    def __getitem__(self, i):
        if i >= 1:
            raise IndexError(i)
        return 1.0


# A point row that turns out shorter than it said while it is read is a row
# of the wrong length (it used to leak an IndexError).
@pytest.mark.parametrize(
    "row, got",
    [(shrinking_row, 0), (ShortRow, 1)],
)
def test_a_row_that_ends_early_is_a_row_of_the_wrong_length(row, got):
    for call in (lambda: tm.bbox_diagonal([row()]), lambda: tm.VolumeInput([row()], [], 1.0)):
        with pytest.raises(ValueError, match=f"^expected a sequence of length 3 \\(got {got}\\)$"):
            call()


def lying_len(base, claimed):
    class Lying(base):
        def __len__(self):
            return claimed

    return Lying


# Lists and tuples, subclasses included, are read from their own storage, so
# a __len__ that claims another size changes nothing: claiming more used to
# reserve room for items that are not there (a MemoryError, or a C++ length
# error reported as an internal failure, for a two-item list), claiming fewer
# dropped items.
@pytest.mark.parametrize("base", [list, tuple])
@pytest.mark.parametrize("claimed", [0, 1, 3, 2**40, 2**62])
def test_list_and_tuple_subclasses_are_read_whatever_their_len_says(base, claimed):
    lie = lying_len(base, claimed)
    rows = [[0.0, 0.0, 0.0], [3.0, 4.0, 0.0]]
    tris = [[0, 1, 2], [1, 2, 3]]
    assert tm.bbox_diagonal(lie(lie(r) for r in rows)) == tm.bbox_diagonal(rows) == 5.0
    assert tm.boundary_census(lie(lie(t) for t in tris)) == tm.boundary_census(tris)
    assert tm.remap_tris(lie(tris), lie([3, 2, 1, 0])) == tm.remap_tris(tris, [3, 2, 1, 0])
    assert tm.EdgeInput(1, lie(lie(r[:2]) for r in rows)).uv_points == [r[:2] for r in rows]
    assert tm.collect_wire_uv(lie([[(0, 0), (1, 0)]]), lie([True])) == tm.collect_wire_uv([[(0, 0), (1, 0)]], [True])
    corners = [[0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0]]
    square = lie(tm.EdgeInput(k, [corners[k], corners[(k + 1) % 4]]) for k in range(4))
    faces = lie(tm.FaceInput(k, square) for k in range(2))
    assert [o.face_id for o in tm.mesh_faces_parallel(faces)] == [0, 1]
