import warnings

import numpy as np
import pytest

import tarnwick_mesher as tm

SF = dict(nu=2, nv=3, u_min=0.0, u_max=2.0, v_min=-1.0, v_max=1.0,
          target_h=[0.5] * 6, metric_e=[1.0] * 6, metric_f=[0.0] * 6, metric_g=[2.0] * 6)
SF_DESC = ("adaptive", 2, 3, [0.0, 2.0, -1.0, 1.0], [0.5] * 6, [1.0] * 6, [0.0] * 6, [2.0] * 6, None, None, None)
DEFAULT = ("adaptive", 2, 2, [0.0, 1.0, 0.0, 1.0], [1.0] * 4, [1.0] * 4, [0.0] * 4, [1.0] * 4, None, None, None)
EDGE = tm.EdgeInput(1, [[0.0, 0.0], [1.0, 0.0]])


class Unrepresentable:
    def __repr__(self):
        raise RuntimeError("no repr")


def message(description):
    return f'tarnwick-mesher: unrecognized mesh mode ({description}), falling back to "coarse"'


# value, what `mode` reads back, the core mode, the warning's description (None: no warning)
MODE_TABLE = [
    ("coarse", "coarse", ("coarse",), None),
    ("fine", ("fine", 1.0), ("fine", 1.0), None),
    (("fine", 2.5), ("fine", 2.5), ("fine", 2.5), None),
    (("fine", 2), ("fine", 2.0), ("fine", 2.0), None),
    (("fine", np.float32(0.5)), ("fine", 0.5), ("fine", 0.5), None),
    ("adaptive", "adaptive", DEFAULT, None),
    (("adaptive", 3.0), "adaptive", DEFAULT, None),
    (("adaptive", SF), "adaptive", SF_DESC, None),
    ("medium", "coarse", ("coarse",), None),
    ("Fine", "coarse", ("coarse",), None),
    (("medium", 3), "coarse", ("coarse",), None),
    (("fine", "2"), "coarse", ("coarse",), 'tuple ("fine", ...)'),
    (("fine", None), "coarse", ("coarse",), 'tuple ("fine", ...)'),
    (("adaptive", dict(SF, nu="x")), "coarse", ("coarse",), 'tuple ("adaptive", ...)'),
    (("adaptive", dict(SF, target_h="abc")), "coarse", ("coarse",), 'tuple ("adaptive", ...)'),
    (("adaptive", [1, 2]), "coarse", ("coarse",), 'tuple ("adaptive", ...)'),
    (("medium", SF), "coarse", ("coarse",), 'tuple ("medium", ...)'),
    (("a\"b\\c\td\re\nf\x00g\x7fh'i\u00e9\u200bj", 1j), "coarse", ("coarse",),
     'tuple ("a\\"b\\\\c\\td\\re\\nf\\0g\\u{7f}h\'i\u00e9\\u{200b}j", ...)'),
    (42, "coarse", ("coarse",), "'42'"),
    (["fine", 2.0], "coarse", ("coarse",), repr(repr(["fine", 2.0]))),
    (("fine", 2.0, 1), "coarse", ("coarse",), repr(repr(("fine", 2.0, 1)))),
    ((1, 2.0), "coarse", ("coarse",), repr(repr((1, 2.0)))),
    ("", "coarse", ("coarse",), None),
]


def core_mode(face):
    copied, moved = tm._face_to_core(face)
    assert copied == moved
    return copied[4]


@pytest.mark.parametrize("value, readback, core, description", MODE_TABLE)
def test_mode_read_back_core_mode_and_warning(value, readback, core, description):
    expected = [] if description is None else [message(description)]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        f = tm.FaceInput(1, [EDGE], mode=value)
        g = tm.FaceInput(2, [EDGE])
        g.mode = value
    assert [str(w.message) for w in caught] == expected * 2
    assert all(w.category is UserWarning and w.filename == __file__ for w in caught)
    assert f.mode == readback and g.mode == readback
    assert type(f.mode) is type(readback)
    assert core_mode(f) == core and core_mode(g) == core
    # Reading the mode or handing the face to the core changes nothing.
    assert f.mode == readback and core_mode(f) == core


def test_none_warns_only_through_the_setter():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        f = tm.FaceInput(1, [EDGE], mode=None)
        assert caught == []
        f.mode = ("fine", 3.0)
        f.mode = None
    assert [str(w.message) for w in caught] == [message("'None'")]
    assert f.mode == "coarse"


def test_failing_repr_still_warns_and_gives_coarse():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        f = tm.FaceInput(1, [EDGE], mode=Unrepresentable())
    assert len(caught) == 1 and str(caught[0].message).startswith("tarnwick-mesher: unrecognized mesh mode (")
    assert f.mode == "coarse"


def test_warnings_as_errors_never_raise():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        f = tm.FaceInput(1, [EDGE], mode=42)
        f.mode = ("fine", "x")
    assert f.mode == "coarse"


def test_interrupt_from_the_warning_machinery_propagates_and_leaves_the_face():
    f = tm.FaceInput(1, [EDGE], mode=("fine", 2.0))

    def interrupt(*args, **kwargs):
        raise KeyboardInterrupt

    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = interrupt
        with pytest.raises(KeyboardInterrupt):
            f.mode = 42
        with pytest.raises(KeyboardInterrupt):
            tm.FaceInput(1, [EDGE], mode=42)
    assert f.mode == ("fine", 2.0)


def test_a_warning_hook_meets_the_face_held_by_the_mode_setter():
    # The setter holds the face for writing while it parses the value, so
    # code the parse runs can neither read the face nor change it; the setter
    # itself goes on (the hook's error is the warning's, which is discarded).
    f = tm.FaceInput(1, [EDGE], mode=("fine", 2.0))
    other = tm.FaceInput(2, [EDGE], mode="fine")
    seen = []

    def attempt(action):
        try:
            action()
            seen.append("ok")
        except RuntimeError as e:
            seen.append(str(e))

    def assign_mode():
        f.mode = "adaptive"

    def assign_id():
        f.face_id = 9

    def hook(*args, **kwargs):
        for action in (lambda: f.mode, lambda: f.face_id, lambda: f.boundary_edges, lambda: tm.mesh_face(f),
                       lambda: tm.mesh_faces_parallel([f]), assign_mode, assign_id, lambda: other.mode):
            attempt(action)

    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = hook
        f.mode = 42
    assert seen == ["Already mutably borrowed"] * 5 + ["Already borrowed"] * 2 + ["ok"]
    assert (f.mode, f.face_id) == ("coarse", 1)
    # The hold ends with the setter, also when the hook itself raises.
    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = lambda *a, **k: f.face_id
        f.mode = None
    assert f.mode == "coarse"
    f.mode = ("fine", 3)
    assert (f.mode, f.face_id) == (("fine", 3.0), 1)


def internal_failure(call):
    """The call ends with the module's internal-failure exception, which
    handlers written for Exception do not catch."""
    with pytest.raises(BaseException) as info:
        call()
    assert not isinstance(info.value, Exception), repr(info.value)
    return str(info.value)


@pytest.mark.parametrize("missing", list(SF))
def test_size_field_missing_required_key_is_an_internal_failure(missing):
    incomplete = {k: v for k, v in SF.items() if k != missing}
    text = f"size field dict is missing required key '{missing}'"
    assert internal_failure(lambda: tm.FaceInput(1, [EDGE], mode=("adaptive", incomplete))) == text
    f = tm.FaceInput(1, [EDGE], mode="fine")

    def assign():
        f.mode = ("adaptive", incomplete)

    # No fallback warning is issued for it, even with warnings as errors, and
    # the face keeps its mode.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert internal_failure(assign) == text
    assert f.mode == ("fine", 1.0)


def test_empty_size_field_dict_names_nu():
    assert internal_failure(lambda: tm.FaceInput(1, [EDGE], mode=("adaptive", {}))) == (
        "size field dict is missing required key 'nu'")
    # A scene face reads its mode the same way.
    c = [[0.0, 0.0], [1.0, 0.0], [0.0, 1.0]]
    wire = [(-1, k, False, None, [c[k], c[(k + 1) % 3]]) for k in range(3)]
    scene_face = (0, wire, [], True, ("adaptive", {"nu": 2}), [], [])
    assert internal_failure(lambda: tm.mesh_faces_scene([], [], [scene_face], 0.1, 0.1)) == (
        "size field dict is missing required key 'nv'")


@pytest.mark.parametrize(
    "extra, h1, h2, angle",
    [
        ({}, None, None, None),
        ({"target_h1": [1, 2], "target_h2": (3.0,), "curvature_angle": np.array([0.5])}, [1.0, 2.0], [3.0], [0.5]),
        ({"target_h1": "abc"}, None, None, None),
        ({"target_h1": [1.0], "target_h2": [1.0, "x"], "curvature_angle": 5}, [1.0], None, None),
        ({"curvature_angle": None, "target_h2": {}}, None, None, None),
    ],
)
def test_optional_size_field_arrays_read_or_stay_absent(extra, h1, h2, angle):
    f = tm.FaceInput(1, [EDGE], mode=("adaptive", dict(SF, **extra)))
    assert core_mode(f)[8:] == (h1, h2, angle)


def test_size_field_values_take_the_shared_rules():
    class D(dict):
        pass

    sf = D(SF, nu=np.uint32(2), nv=True, u_min=1, target_h=np.array([0.5] * 6), metric_e=tuple([1.0] * 6),
           other="ignored")
    mode = core_mode(tm.FaceInput(1, [EDGE], mode=("adaptive", sf)))
    assert mode[1:5] == (2, 1, [1.0, 2.0, -1.0, 1.0], [0.5] * 6)
    for bad in ({"nu": 2.0}, {"nv": -1}, {"u_max": "1"}, {"metric_f": "abcdef"}, {"metric_g": [1, None]}):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            f = tm.FaceInput(1, [EDGE], mode=("adaptive", dict(SF, **bad)))
        assert [str(w.message) for w in caught] == [message('tuple ("adaptive", ...)')]
        assert core_mode(f) == ("coarse",)


def test_extracted_face_owns_a_copy_of_its_size_field():
    sf = {k: (list(v) if isinstance(v, list) else v) for k, v in SF.items()}
    f = tm.FaceInput(1, [EDGE], mode=("adaptive", sf))
    sf["target_h"][0] = 99.0
    sf["nu"] = 5
    assert core_mode(f) == SF_DESC
