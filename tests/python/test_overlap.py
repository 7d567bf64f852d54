"""The solid overlap check, seen from Python."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import tarnwick_mesher as tm


def box(lo, hi, base=0):
    """An outward-wound box: 8 vertices, 12 triangles (indices from `base`)."""
    v = [[hi[0] if k & 1 else lo[0], hi[1] if k & 2 else lo[1], hi[2] if k & 4 else lo[2]] for k in range(8)]
    quads = [(0, 2, 3, 1), (4, 5, 7, 6), (0, 1, 5, 4), (2, 6, 7, 3), (0, 4, 6, 2), (1, 3, 7, 5)]
    t = []
    for a, b, c, d in quads:
        t += [[base + a, base + b, base + c], [base + a, base + c, base + d]]
    return v, t


def assembly(*boxes):
    """(vertices, solids) of boxes given as (solid_id, lo, hi)."""
    vertices, solids = [], []
    for sid, lo, hi in boxes:
        v, t = box(lo, hi, len(vertices))
        vertices += v
        solids.append((sid, t))
    return vertices, solids


def raises_internal(fn, *args):
    with pytest.raises(BaseException) as info:
        fn(*args)
    assert not isinstance(info.value, Exception), repr(info.value)


def test_two_overlapping_cubes_give_one_typed_tuple():
    v, s = assembly((10, [0, 0, 0], [1, 1, 1]), (20, [0.5, 0.5, 0.5], [1.5, 1.5, 1.5]))
    out = tm.find_solid_overlaps(v, s, [], 1e-9)
    assert isinstance(out, list) and len(out) == 1
    row = out[0]
    assert isinstance(row, tuple) and len(row) == 8
    assert [type(x) for x in row] == [int, int, float, int, int, int, float, float]
    a, b, depth, verts, edges, faces, lens, exposure = row
    assert (a, b, verts, edges, faces) == (10, 20, 2, 12, 0)
    assert depth == pytest.approx(0.5)
    assert lens == pytest.approx(2.0)
    assert exposure == pytest.approx(2.0 / 13.5)
    # Keywords, tuples and arrays are accepted alike.
    again = tm.find_solid_overlaps(
        depth_eps=1e-9,
        shared_vertices=np.array([], dtype=np.int64),
        solids=[(sid, np.array(t, dtype=np.int64)) for sid, t in s],
        vertices=np.array(v),
    )
    assert again == out


def test_nothing_to_report():
    v, s = assembly((1, [0, 0, 0], [1, 1, 1]), (2, [0.5, 0.5, 0.5], [1.5, 1.5, 1.5]))
    assert tm.find_solid_overlaps(v, s[:1], [], 0.0) == []
    assert tm.find_solid_overlaps([], s, [], 0.0) == []
    far_v, far_s = assembly((1, [0, 0, 0], [1, 1, 1]), (2, [3, 0, 0], [4, 1, 1]))
    assert tm.find_solid_overlaps(far_v, far_s, [], 1e-9) == []
    # Touching along a face whose vertices are listed as shared.
    tv, ts = assembly((1, [0, 0, 0], [1, 1, 1]))
    bv, bt = box([1, 0, 0], [2, 1, 1], 8)
    tv += bv
    to_a = {8: 1, 10: 3, 12: 5, 14: 7}  # B's x-low corners are A's x-high ones
    ts.append((2, [[to_a.get(i, i) for i in tri] for tri in bt]))
    assert tm.find_solid_overlaps(tv, ts, [1, 3, 5, 7], 1e-9) == []


def test_argument_errors_name_the_argument():
    v, s = assembly((1, [0, 0, 0], [1, 1, 1]), (2, [0.5, 0.5, 0.5], [1.5, 1.5, 1.5]))
    cases = [
        (TypeError, "solids", (v, [list(x) for x in s], [], 0.0)),  # solids must be tuples
        (OverflowError, "solids", (v, [(-1, s[0][1]), s[1]], [], 0.0)),
        (TypeError, "vertices", (None, s, [], 0.0)),
        (OverflowError, "shared_vertices", (v, s, [-1], 0.0)),
        (TypeError, "depth_eps", (v, s, [], "0")),
    ]
    for exc, name, args in cases:
        with pytest.raises(exc, match=name):
            tm.find_solid_overlaps(*args)


def test_triangle_index_out_of_range_is_an_internal_failure():
    v, s = assembly((1, [0, 0, 0], [1, 1, 1]), (2, [0.5, 0.5, 0.5], [1.5, 1.5, 1.5]))
    s[1][1][3] = [8, 9, len(v)]
    raises_internal(tm.find_solid_overlaps, v, s, [], 0.0)


DETERMINISM_SCRIPT = textwrap.dedent(
    """
    import hashlib, pickle, sys
    import numpy as np
    import tarnwick_mesher as tm
    sys.path.insert(0, sys.argv[2])
    from test_overlap import assembly
    tm.set_thread_count(int(sys.argv[1]))
    rng = np.random.default_rng(7)
    boxes = []
    for i in range(60):
        lo = rng.uniform(0, 10, 3)
        boxes.append((int(rng.integers(0, 20)), lo.tolist(), (lo + rng.uniform(0.5, 3, 3)).tolist()))
    v, s = assembly(*boxes)
    out = tm.find_solid_overlaps(v, s, [], 1e-9)
    assert len(out) > 20, len(out)
    print(hashlib.sha256(pickle.dumps(out)).hexdigest())
    """
)


def test_results_identical_at_every_thread_count():
    here = os.path.dirname(os.path.abspath(__file__))
    digests = set()
    for n in (1, 2, os.cpu_count() or 4):
        run = subprocess.run(
            [sys.executable, "-c", DETERMINISM_SCRIPT, str(n), here], capture_output=True, text=True, timeout=300
        )
        assert run.returncode == 0, run.stderr
        digests.add(run.stdout.strip())
    assert len(digests) == 1


def test_solids_crossed_like_a_plus_sign_are_reported():
    """No corner and no face centroid of either bar lies in the other: the
    overlap shows only through edges that pass through the other bar."""
    v, s = assembly((1, [-5, -0.5, 0], [5, 0.5, 1]), (2, [-0.5, -5, 0.1], [0.5, 5, 0.9]))
    (row,) = tm.find_solid_overlaps(v, s, [], 1e-9)
    a, b, depth, verts, edges, faces, lens, exposure = row
    assert (a, b, verts, faces) == (1, 2, 0, 0)
    assert edges > 0 and depth > 0.09
    # Touching the same way (the second bar lying on the first) is contact.
    v, s = assembly((1, [-5, -0.5, 0], [5, 0.5, 1]), (2, [-0.5, -5, 1], [0.5, 5, 2]))
    assert tm.find_solid_overlaps(v, s, [], 1e-9) == []


def test_crossed_cylinders_from_a_modeller_are_reported():
    """Two round bars as a modeller samples them, crossed at right angles:
    their facets are long and thin, so hardly a corner lands in the other."""
    manifold3d = pytest.importorskip("manifold3d")
    vertices, solids = [], []
    for sid, rot in ((1, (0, 90, 0)), (2, (90, 0, 0))):
        m = manifold3d.Manifold.cylinder(10, 0.5, 0.5, 24, True).rotate(rot).to_mesh()
        base = len(vertices)
        vertices += np.asarray(m.vert_properties)[:, :3].tolist()
        solids.append((sid, (np.asarray(m.tri_verts) + base).tolist()))
    (row,) = tm.find_solid_overlaps(vertices, solids, [], 1e-9)
    assert row[:2] == (1, 2) and row[2] > 0.1
