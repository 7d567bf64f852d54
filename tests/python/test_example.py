import os
import subprocess
import sys

import pytest

import tarnwick_mesher as tm

EXAMPLES = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "examples"))
sys.path.insert(0, EXAMPLES)
import block_with_hole as block  # noqa: E402


# The hole's wall is made of flat triangles between points on the cylinder.
# At a target of 0.3 in its parameters (0.3 rad at radius 0.75) they cut into
# the hole by up to 0.75 * (1 - cos 0.15), about 8e-3, and the solid comes out
# about 2e-3 too large; at 0.1, and in the other modes, well within 1e-3.
@pytest.mark.parametrize("mode, size, rel_volume", [("coarse", None, 1e-3), ("fine", 0.3, 3e-3), ("fine", 0.1, 1e-3),
                                                    ("adaptive", 0.3, 1e-3)])
def test_block_with_hole_closes_with_the_analytic_volume(mode, size, rel_volume):
    r = block.mesh_solid(tm, mode, size)
    assert r["faces"] == 7
    assert r["open_edges"] == 0
    assert r["nonmanifold_edges"] == 0
    exact = block.analytic_volume()
    assert abs(r["volume"] - exact) <= rel_volume * exact
    # Every triangle has three distinct corners after assembly.
    assert all(len(set(t)) == 3 for t in r["triangles"])


def test_example_script_writes_a_readable_obj(tmp_path):
    obj = tmp_path / "block.obj"
    out = subprocess.run([sys.executable, os.path.join(EXAMPLES, "block_with_hole.py"), "--mode", "coarse",
                          "--obj", str(obj)], capture_output=True, text=True)
    assert out.returncode == 0, out.stdout + out.stderr
    assert "open edges:         0" in out.stdout
    lines = obj.read_text().splitlines()
    n_v = sum(1 for l in lines if l.startswith("v "))
    faces = [list(map(int, l.split()[1:])) for l in lines if l.startswith("f ")]
    assert faces and all(1 <= i <= n_v for f in faces for i in f)
