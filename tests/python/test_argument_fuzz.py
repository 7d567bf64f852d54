"""Random argument mutations over every module function and constructor.

Each entry starts from a call that succeeds; one argument, or one item deep
inside it, is replaced by a value of the wrong type, length, sign or size, by
a sequence whose __len__ lies or whose items raise, by a NumPy array of
another dtype or layout, or by a NaN. Whatever happens, the call returns or
raises one of the documented exceptions (or the exception raised by the
hostile object itself), and the caller's arguments are left exactly as they
were. A crash takes the test run down with it.
"""
import array
import math
import random

import numpy as np
import pytest

import tarnwick_mesher as tm


# Unreadable mesh modes warn and mesh coarse by design, and NumPy warns when
# the mutations cast NaN arrays to integers.
pytestmark = pytest.mark.filterwarnings("ignore::UserWarning", "ignore::RuntimeWarning")


class Hostile(Exception):
    """Raised on purpose by the hostile objects below."""


class LyingSeq:
    def __init__(self, data, claimed):
        self.data, self.claimed = list(data), claimed

    def __len__(self):
        return self.claimed

    def __getitem__(self, i):
        return self.data[i]


class RaisingSeq:
    def __init__(self, data, at):
        self.data, self.at = list(data), at

    def __len__(self):
        return len(self.data)

    def __getitem__(self, i):
        if i == self.at:
            raise Hostile(i)
        return self.data[i]


class RaisingLen:
    def __len__(self):
        raise Hostile("len")

    def __getitem__(self, i):
        raise IndexError(i)


class BadFloat:
    def __float__(self):
        raise Hostile("float")


class BadIndex:
    def __index__(self):
        raise Hostile("index")


def lying_list(data, claimed):
    class Lying(list):
        def __len__(self):
            return claimed

    return Lying(data)


def rect_edges(w=1.0, h=1.0, x0=0.0, y0=0.0):
    c = [[x0, y0], [x0 + w, y0], [x0 + w, y0 + h], [x0, y0 + h]]
    return [tm.EdgeInput(k, [c[k], c[(k + 1) % 4]], False) for k in range(4)]


def field(h):
    return dict(nu=2, nv=2, u_min=-1.0, u_max=3.0, v_min=-1.0, v_max=3.0, target_h=[h] * 4,
                metric_e=[1.0] * 4, metric_f=[0.0] * 4, metric_g=[1.0] * 4)


def box(lo, hi, base=0):
    v = [[hi[0] if k & 1 else lo[0], hi[1] if k & 2 else lo[1], hi[2] if k & 4 else lo[2]] for k in range(8)]
    t = []
    for a, b, c, d in [(0, 2, 3, 1), (4, 5, 7, 6), (0, 1, 5, 4), (2, 6, 7, 3), (0, 4, 6, 2), (1, 3, 7, 5)]:
        t += [[base + a, base + b, base + c], [base + a, base + c, base + d]]
    return v, t


SQ = [[0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0]]
TETRA_V = [[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]
TETRA = [[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]]
FIVE_V = [[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.5, 0.0, 0.0], [0.5, 1.0, 0.0], [0.5, -1.0, 0.0]]
FIVE_T = [[0, 1, 3], [0, 4, 2], [2, 4, 1]]
PATCH_V = [[-2, 1, 0], [-2, -1, 0], [2, -1, 0], [2, 1, 0], [-0.05, 0, 0], [0, 1, 0], [0.05, 0, 0], [0, -1, 0],
           [0, 0, 0]]
PATCH_T = [[4, 6, 5], [4, 5, 0], [4, 0, 1], [4, 1, 7], [6, 4, 7], [6, 7, 2], [6, 2, 3], [6, 3, 5]]
PLANE = ("plane", [0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0], [], None)
LINE2 = ("line", [0.0, 0.0], [1.0, 0.0], [], [])


def scene_face(fid, mode, edge_index=-1, pcurve=None):
    wire = [(edge_index if k == 0 else -1, k, False, pcurve if k == 0 else None, [SQ[k], SQ[(k + 1) % 4]])
            for k in range(4)]
    return (fid, wire, [], True, mode, [], [])


def valid_calls():
    """name -> (callable, arguments) of a call that succeeds."""
    bv, bt = box([0, 0, 0], [1, 1, 1])
    b2v, b2t = box([0.5, 0.5, 0.5], [1.5, 1.5, 1.5], 8)
    faces = [tm.FaceInput(k, rect_edges(), [], True, ("fine", 0.4) if k else "coarse") for k in range(3)]
    return {
        "EdgeInput": (tm.EdgeInput, [3, [[0.0, 0.0], [1.0, 0.0]], False]),
        "FaceInput": (tm.FaceInput, [1, rect_edges(), [rect_edges(0.2, 0.2, 0.4, 0.4)], True, ("fine", 0.4)]),
        "FaceInput adaptive": (tm.FaceInput, [1, rect_edges(), [], True, ("adaptive", field(0.3))]),
        "VolumeInput": (tm.VolumeInput, [bv, bt, 0.5]),
        "mesh_face": (tm.mesh_face, [faces[1]]),
        "mesh_faces_parallel": (tm.mesh_faces_parallel, [faces]),
        "mesh_faces_dag": (tm.mesh_faces_dag, [faces]),
        "mesh_volume": (tm.mesh_volume, [tm.VolumeInput(bv, bt, 0.5)]),
        "optimize_mesh_3d": (tm.optimize_mesh_3d, [PATCH_V, PATCH_T, [2.0] * 9, 0, 3, 0.3]),
        "decimate_qem": (tm.decimate_qem, [bv, bt, 3.0, 0]),
        "collapse_periodic_mesh_3d": (tm.collapse_periodic_mesh_3d, [PATCH_V, PATCH_T, 3, 0.7]),
        "meshadapt_face": (tm.meshadapt_face, [SQ, field(0.3), 3]),
        "meshadapt_faces_parallel": (tm.meshadapt_faces_parallel, [[(SQ, field(0.3)), (SQ, field(0.5))], 3]),
        "meshadapt_face_init": (tm.meshadapt_face_init, [SQ, field(0.3)]),
        "meshadapt_face_step_py": (tm.meshadapt_face_step_py, [SQ, [[0, 1, 2], [0, 2, 3]], field(0.3), 3]),
        "remap_tris": (tm.remap_tris, [[[0, 1, 2], [1, 2, 3]], [0, 1, 2, 1], True, True]),
        "remap_tris_many": (tm.remap_tris_many, [[[[0, 1, 2]], [[1, 2, 0], [0, 1, 2]], []], [0, 1, 2], True, False]),
        "finalize_surface_buckets": (tm.finalize_surface_buckets, [
            FIVE_V + [[0.5, 0.0, 0.0]], [[[0, 1, 3]], [[0, 4, 5], [5, 4, 1], [4, 1, 2]], [[0, 1, 4]]],
            [[0, 1], [0, 1, 1], []], 1e-6]),
        "eval_surfaces_batch": (tm.eval_surfaces_batch, [[PLANE], [[[0.0, 1.0], [0.5, 0.5]]]]),
        "repair_t_junctions_to_fixpoint": (tm.repair_t_junctions_to_fixpoint, [FIVE_V, FIVE_T, 1e-3]),
        "size_field_from_surface": (tm.size_field_from_surface, [PLANE, 0, 2, -1, 1, 4, 3, 16, 0.01, 0.25, 0.1]),
        "boundary_census": (tm.boundary_census, [TETRA[:3]]),
        "discretize_curves_batch": (tm.discretize_curves_batch, [
            [("line", [0, 0, 0], [1, 0, 0], [], []), ("circle", [0, 0, 0], [1, 0, 0], [0, 1, 0], [1.0])],
            [(0.0, 1.0), (0.0, 3.0)], 0.1, 0.1]),
        "eval_pcurves_batch": (tm.eval_pcurves_batch, [[LINE2], [[0.0, 0.5]]]),
        "mesh_faces_scene": (tm.mesh_faces_scene, [
            [("params", [0.0, 0.25, 0.5, 1.0], [], [], [])], [(5.0, -5.0)],
            [scene_face(0, "coarse", 0, LINE2), scene_face(1, ("fine", 0.3))], 0.1, 0.1]),
        "interp_grid_bilinear": (tm.interp_grid_bilinear, [
            [(0, 0), (2, 4), (1, 2), (-5, 9)], [i + 10.0 * j for j in range(3) for i in range(3)], 3, 0, 2, 0, 4]),
        "fill_missing_uvs": (tm.fill_missing_uvs, [[[0, 1, 2]], [(0, 0), (math.nan, math.nan), (2, 0)], 3]),
        "bbox_diagonal": (tm.bbox_diagonal, [[[0, 0, 0], [3, 4, 0]]]),
        "surface_enclosed_volume": (tm.surface_enclosed_volume, [bv, bt]),
        "find_solid_overlaps": (tm.find_solid_overlaps, [bv + b2v, [(10, bt), (20, b2t)], [], 1e-9]),
        "tet_mesh_volume": (tm.tet_mesh_volume, [TETRA_V, [[0, 1, 2, 3]]]),
        "collect_wire_uv": (tm.collect_wire_uv, [[[(0, 0), (1, 0)], [(1, 1), (1, 0)]], [False, True]]),
        "merge_vertices_with_remap": (tm.merge_vertices_with_remap, [FIVE_V + [[0, 0, 1e-9]], 1e-6]),
        "merge_vertices_between_faces": (tm.merge_vertices_between_faces, [
            FIVE_V + [[0, 0, 1e-9]], [(0, 3), (3, 6)], 1e-6]),
        "merge_vertices": (tm.merge_vertices, [FIVE_V + [[0, 0, 1e-9]], FIVE_T + [[5, 1, 3]], 1e-6]),
        "fix_normals_bfs": (tm.fix_normals_bfs, [TETRA_V, {0: {0: TETRA[:2], 1: TETRA[2:]}}]),
        "fill_boundary_holes": (tm.fill_boundary_holes, [TETRA_V, TETRA[:3]]),
        "close_open_edges": (tm.close_open_edges, [TETRA_V, TETRA[:3]]),
        "refine_surface_to_edge_length": (tm.refine_surface_to_edge_length, [
            [[0, 0, 0], [2, 0, 0], [0, 2, 0]], [[0, 1, 2]], 1.5]),
        "refine_surface_to_edge_length_boundary_aware": (tm.refine_surface_to_edge_length_boundary_aware, [
            [[0, 0, 0], [2, 0, 0], [0, 2, 0], [2, 2, 0]], [[0, 1, 2], [2, 1, 3]], [7, 9], 1.5, [[2, 1], (1, 2)]]),
        "repair_t_junctions": (tm.repair_t_junctions, [FIVE_V, FIVE_T, 1e-3]),
        "repair_t_junctions_tracked": (tm.repair_t_junctions_tracked, [FIVE_V, FIVE_T, 1e-3]),
        "merge_boundary_only_3d": (tm.merge_boundary_only_3d, [[[0, 0, 0], [1, 0, 0], [0, 0, 0], [1e-12, 0, 0]], 3]),
        "cleanup_non_manifold": (tm.cleanup_non_manifold, [TETRA_V + [[1, 1, 1]], TETRA + [[0, 1, 4]]]),
        "stitch_non_manifold_seams": (tm.stitch_non_manifold_seams, [TETRA_V + [[0, 0, 0]], TETRA[:3] + [[4, 2, 3]]]),
        "add_multi_ring_pole_fan": (tm.add_multi_ring_pole_fan, [
            [[0.0, 0.0]], [[0, 0, 0]], [(0.0, 100), (0.5, 101), (1.0, 102)], 0.0, 1.0, 1.0, 0.0, True]),
        "chord_refine_edges": (tm.chord_refine_edges, [
            [[0.0, 0.0], [2.0, 0.0], [0.0, 2.0], [2.0, 2.0]], [[0, 1, 2], [2, 1, 3]], 1]),
        "chord_refine_split": (tm.chord_refine_split, [
            [[0.0, 0.0], [4.0, 0.0], [0.0, 4.0]], [[0.0, 0.0, 0.0], [4.0, 0.0, 0.0], [0.0, 4.0, 0.0]], [[0, 1, 2]],
            [[0, 1], [1, 2], [0, 2]], [[2.0, 0.0, 1.0], [2.0, 2.0, 1.0], [0.0, 2.0, 1.0]], 0.5]),
        "apply_chordal_offsets": (tm.apply_chordal_offsets, [
            [[0.0, 0, 0], [1.0, 0, 0]], [2.0, -1.0], [[0.0, 0.5, 1.0], [1.0, 0, 0]]]),
        "compact_mesh": (tm.compact_mesh, [[[float(i), 0.0, 0.0] for i in range(10)], [[7, 2, 9]]]),
    }


# Amounts of work the caller asks for (passes, steps, grid nodes): a huge value
# is a legitimate request for a very long run, not a bad argument.
WORK_COUNTS = {("optimize_mesh_3d", 4), ("collapse_periodic_mesh_3d", 2), ("meshadapt_face", 2),
               ("meshadapt_faces_parallel", 1), ("meshadapt_face_step_py", 3), ("size_field_from_surface", 5),
               ("size_field_from_surface", 6)}

HUGE_INTS = [-1, 2**31, 2**32, 2**63 - 1, 2**63, 2**64 - 1, 2**64, -2**63 - 1, 10**30]
GENERIC = [None, "abc", b"ab", {}, 1.5, 7, -1, 2**64, math.nan, object(), [], ()]


def mutations(value, huge_ok):
    """Candidate replacements for `value`."""
    out = list(GENERIC)
    if isinstance(value, bool):
        out += [1, 0, np.bool_(value)]
    elif isinstance(value, int):
        out += [1.0, np.int64(value), BadIndex(), math.inf, True]
        if huge_ok:
            out += HUGE_INTS + [np.uint64(2**63)]
    elif isinstance(value, float):
        out += [math.nan, math.inf, -math.inf, 1e308, -1e308, 0.0, -0.0, 10**400, "1.0", BadFloat(),
                np.float32(value), np.array(value), 1j]
    elif isinstance(value, str):
        out += ["", value + "\x00", "\udcff", value.encode(), value.upper()]
    elif isinstance(value, dict):
        out += [{k: v for k, v in value.items() if k != drop} for drop in value] + [dict(value, extra=None)]
    elif isinstance(value, (list, tuple)):
        items = list(value)
        n = len(items)
        out += [tuple(items), items[:1], items[:-1], items + items[:1], [None] * max(n, 1),
                LyingSeq(items, 10**12), LyingSeq(items, 0), RaisingSeq(items, max(n - 1, 0)), RaisingLen(),
                lying_list(items, 2**62), lying_list(items, 0), iter(items), array.array("d", [1.0, 2.0]),
                memoryview(b"abcdef"), range(n)]
        try:
            arr = np.array(items)
        except ValueError:
            arr = None
        if arr is not None and arr.dtype.kind in "biuf":
            out += [arr, arr.astype(np.float32), arr.astype(np.int32), arr.astype(np.uint64), arr.astype(">f8"),
                    arr.astype(object), np.asfortranarray(arr), arr[::-1], np.array(5.0), arr[None],
                    np.full(arr.shape, np.nan), np.full(arr.shape, 2**64 - 1, dtype=np.uint64),
                    np.full(arr.shape, -1, dtype=np.int64)]
            if arr.ndim == 2:
                wide = np.zeros((arr.shape[0], 2 * arr.shape[1]), dtype=arr.dtype)
                wide[:, ::2] = arr
                out += [wide[:, ::2], arr.T]
    return out


def children(value):
    if isinstance(value, (list, tuple)) and value:
        return sorted({0, len(value) - 1})
    if isinstance(value, dict):
        return list(value)
    return []


def replaced(value, path, new):
    if not path:
        return new
    key, rest = path[0], path[1:]
    if isinstance(value, dict):
        return {**value, key: replaced(value[key], rest, new)}
    items = list(value)
    items[key] = replaced(items[key], rest, new)
    return tuple(items) if isinstance(value, tuple) else items


def snapshot(obj, top=True):
    """A comparable image of an argument: values, types, identities of the
    caller's own containers, and array bytes and flags."""
    if isinstance(obj, (tm.EdgeInput, tm.FaceInput, tm.VolumeInput)):
        props = sorted(n for n in dir(type(obj)) if not n.startswith("_"))
        return (type(obj).__name__, id(obj) if top else 0, [(n, snapshot(getattr(obj, n), False)) for n in props])
    if isinstance(obj, np.ndarray):
        data = repr(obj.tolist()) if obj.dtype == object else obj.tobytes()
        return ("ndarray", obj.dtype.str, obj.shape, obj.strides, obj.flags.writeable, data)
    if isinstance(obj, (list, tuple)):
        return (type(obj).__name__, id(obj) if top else 0, [snapshot(x, top) for x in obj])
    if isinstance(obj, dict):
        return ("dict", id(obj) if top else 0, [(repr(k), snapshot(v, top)) for k, v in obj.items()])
    if isinstance(obj, float):
        return ("float", "nan" if math.isnan(obj) else repr(obj))
    if isinstance(obj, (LyingSeq, RaisingSeq)):
        return (type(obj).__name__, snapshot(obj.data, top))
    return (type(obj).__name__, repr(obj) if isinstance(obj, (int, str, bytes, bool, type(None))) else id(obj))


def is_internal_failure(exc):
    return isinstance(exc, BaseException) and not isinstance(exc, Exception) and \
        type(exc).__name__ == "InternalFailure"


ALLOWED = (TypeError, ValueError, OverflowError, MemoryError, Hostile)


@pytest.mark.parametrize("name", sorted(valid_calls()))
def test_mutated_arguments_never_crash_nor_touch_the_input(name):
    rng = random.Random(name)
    fn, args = valid_calls()[name]
    paths = []

    def walk(value, path, depth):
        paths.append(path)
        if depth < 4:
            for key in children(value):
                walk(value[key], path + (key,), depth + 1)

    for i, a in enumerate(args):
        walk(a, (i,), 0)
    for _ in range(60):
        fn, args = valid_calls()[name]
        path = rng.choice(paths)
        target = args
        for key in path:
            target = target[key]
        huge_ok = (name, path[0]) not in WORK_COUNTS
        new = rng.choice(mutations(target, huge_ok))
        args = replaced(args, path, new)
        before = snapshot(args)
        try:
            fn(*args)
        except ALLOWED:
            pass
        except BaseException as exc:  # noqa: B036 - the internal failure derives from BaseException
            assert is_internal_failure(exc), (name, path, repr(new), repr(exc))
            # Our own broken-invariant reports, never a C++ library exception's
            # text such as "vector::reserve".
            assert "::" not in str(exc), (name, path, repr(new), repr(exc))
        assert snapshot(args) == before, (name, path, repr(new))
