"""The process as a whole: exit while daemon threads are inside the module,
fork while another thread runs parallel work, and the size of the worker pool.

Each case runs in fresh interpreters (the pool is process-wide and a crash at
exit only shows in the exit status). Several interpreters run at once to keep
the wall time small.
"""
import os
import signal
import subprocess
import sys
import time

import pytest

# Realistic inputs for the functions that release the interpreter lock:
# curved geometry sampled by parameter, enough work per call that a call often
# ends while the interpreter shuts down.
PRELUDE = r"""
import math, os, sys, threading, time
import tarnwick_mesher as tm

# A small pool: these cases are about the process, not the pool's width, and
# several interpreters share the machine at once.
tm.set_thread_count(2)

FRAME = ([0.1, -0.2, 3.0], [0.6, 0.8, 0.0], [-0.8, 0.6, 0.0], [0.0, 0.0, 1.0])
SURFACES = [("sphere", *FRAME, [2.5], None), ("cylinder", *FRAME, [0.75], None),
            ("torus", *FRAME, [3.0, 0.4], None)] * 6
UVS = [[[0.01 * i, 0.003 * i - 0.2] for i in range(300)] for _ in SURFACES]
CIRCLE2 = ("circle", [0.5, 0.5], [1.0, 0.0], [0.0, 1.0], [0.3])
CIRCLE3 = ("circle", [0.0, 0.0, 7.0], [0.6, 0.8, 0.0], [-0.8, 0.6, 0.0], [12.5])
ELLIPSE3 = ("ellipse", [1.0, 2.0, 3.0], [0.0, 0.6, 0.8], [1.0, 0.0, 0.0], [4.0, 0.25])


def strip(n):
    # A strip of triangles whose two long sides are split differently: every
    # vertex of one side is a T-junction on the other.
    v = [[i / n, 0.0, 0.0] for i in range(n + 1)] + [[i / (n - 1), 1.0, 0.0] for i in range(n)]
    t = [[i, i + 1, n + 1 + min(i, n - 1)] for i in range(n)]
    t += [[i + 1, n + 2 + i, n + 1 + i] for i in range(n - 1)]
    return v, t


STRIP_V, STRIP_T = strip(60)


def square_face(fid, x0):
    sq = [[x0, 0.0], [x0 + 1.0, 0.0], [x0 + 1.0, 1.0], [x0, 1.0]]
    wire = [(-1, 4 * fid + k, False, None, [sq[k], sq[(k + 1) % 4]]) for k in range(4)]
    return (fid, wire, [], True, ("fine", 0.05), [], [])


class Points:
    # A sequence implemented in Python: reading it runs bytecode, during
    # which the interpreter may hand the lock to another thread.
    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n

    def __getitem__(self, i):
        if i >= self.n:
            raise IndexError(i)
        return [math.cos(i), math.sin(i), 0.001 * i]


CALLS = {
    "eval_surfaces_batch": lambda: tm.eval_surfaces_batch(SURFACES, UVS),
    "eval_pcurves_batch": lambda: tm.eval_pcurves_batch(
        [CIRCLE2] * 16, [[0.002 * i for i in range(400)]] * 16),
    "discretize_curves_batch": lambda: tm.discretize_curves_batch(
        [CIRCLE3, ELLIPSE3] * 8, [(0.1, 6.0), (-1.0, 2.5)] * 8, 1e-4, 0.05),
    "size_field_from_surface": lambda: tm.size_field_from_surface(
        SURFACES[2], 0.0, 2 * math.pi, 0.0, 2 * math.pi, 24, 24, 16.0, 0.01, 1.0, 1e-3),
    "repair_t_junctions_to_fixpoint": lambda: tm.repair_t_junctions_to_fixpoint(STRIP_V, STRIP_T, 1e-3),
    "finalize_surface_buckets": lambda: tm.finalize_surface_buckets(
        STRIP_V * 4, [[[a + 121 * s, b + 121 * s, c + 121 * s] for a, b, c in STRIP_T] for s in range(4)],
        [[0, 1], [2], [3]]),
    "mesh_faces_scene": lambda: tm.mesh_faces_scene(
        [], [], [square_face(k, 1.5 * k) for k in range(4)], 0.01, 0.1),
    "bbox_diagonal": lambda: tm.bbox_diagonal(Points(2000)),
}
"""

# Thread counts are read from /proc, and the address-space limit that makes a
# thread start fail is Linux's.
linux_only = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")

LOCK_RELEASING = ["eval_surfaces_batch", "eval_pcurves_batch", "discretize_curves_batch",
                  "size_field_from_surface", "repair_t_junctions_to_fixpoint", "finalize_surface_buckets",
                  "mesh_faces_scene"]


def run_many(scripts, timeout=60):
    """Runs the scripts in parallel interpreters; returns (returncode, stdout,
    stderr) per script. A script still running at the timeout is killed with
    every process it started (a hung child of a fork among them) and reported
    with returncode None."""
    procs = [subprocess.Popen([sys.executable, "-c", s, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, start_new_session=True) for s, args in scripts]
    deadline = time.monotonic() + timeout
    out = []
    for p in procs:
        try:
            so, se = p.communicate(timeout=max(0.1, deadline - time.monotonic()))
            out.append((p.returncode, so, se))
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            so, se = p.communicate()
            out.append((None, so, se))
    return out


def test_the_calls_of_the_exit_test_do_real_work():
    # The exit test below only means something if its calls succeed.
    (rc, out, err), = run_many([(PRELUDE + "for f in CALLS.values(): f()\nprint('ok')\n", [])])
    assert (rc, out.strip()) == (0, "ok"), err


EXIT_SCRIPT = PRELUDE + r"""
call = CALLS[sys.argv[1]]


def loop():
    while True:
        call()


for _ in range(3):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(float(sys.argv[2]))
"""


@pytest.mark.parametrize("name", LOCK_RELEASING + ["bbox_diagonal"])
def test_exit_with_daemon_threads_inside_a_call(name):
    # The main thread returns while three daemon threads loop on the call:
    # calls end (and ask for the interpreter lock back) at every moment of
    # the shutdown. The process must end normally every time. The last case
    # holds the lock throughout but runs Python code from inside the call.
    runs = run_many([(EXIT_SCRIPT, [name, str(0.02 + 0.02 * k)]) for k in range(4)])
    for rc, _, err in runs:
        assert rc == 0 and err == "", (rc, err)


FORK_SCRIPT = PRELUDE + r"""
import multiprocessing

call = CALLS["discretize_curves_batch"]
want = call()
want_points = tm.eval_surfaces_batch(SURFACES[:2], UVS[:2])[1].tolist()


def child_work(_):
    # Another parallel function than the one in flight at the fork.
    return tm.eval_surfaces_batch(SURFACES[:2], UVS[:2])[1].tolist() == want_points and call() == want


stop = threading.Event()


def loop():
    while not stop.is_set():
        call()


busy = threading.Thread(target=loop)
busy.start()
time.sleep(0.02)
kids = []
for k in range(4):
    time.sleep(0.003 * k)
    pid = os.fork()
    if pid == 0:
        ok = child_work(0)
        if k % 2:
            os._exit(0 if ok else 3)
        sys.exit(0 if ok else 3)  # a normal interpreter exit in the child
    kids.append(pid)
# multiprocessing forks its workers while the busy thread runs, as users meet it.
with multiprocessing.get_context("fork").Pool(2) as mp:
    mp_ok = all(mp.map(child_work, range(4)))
stop.set()
busy.join()
codes = {}
deadline = time.monotonic() + 20
while kids and time.monotonic() < deadline:
    for pid in list(kids):
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            codes[pid] = os.waitstatus_to_exitcode(status)
            kids.remove(pid)
    time.sleep(0.01)
for pid in kids:  # hung: fail, and leave nothing behind
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    codes[pid] = "hang"
print(sorted(codes.values(), key=str), mp_ok, call() == want)
"""


def test_fork_while_another_thread_runs_parallel_work():
    # Children forked (by os.fork and by multiprocessing) while a thread of
    # the parent is inside a parallel call get the right results at once,
    # exit normally, and the parent's pool goes on working.
    runs = run_many([(FORK_SCRIPT, []) for _ in range(2)], timeout=30)
    for rc, out, err in runs:
        assert rc == 0, err
        assert out.strip() == "[0, 0, 0, 0] True True", err


def thread_count_script(n, body=""):
    return r"""
import os
import tarnwick_mesher as tm

def threads():
    return len(os.listdir("/proc/self/task"))

before = threads()
""" + body + f"""
try:
    tm.set_thread_count({n})
    print("started", threads() - before)
except RuntimeError as e:
    print("RuntimeError", e, threads() - before)
"""


@linux_only
@pytest.mark.parametrize("n", [1, 3, 2 * os.cpu_count(), 0])
def test_set_thread_count_returns_with_every_worker_started(n):
    # Also more threads than cores: the pool has exactly the threads asked for.
    # Many small calls in a row: work ending while the next arrives once made
    # the scheduler start threads beyond the pool's size.
    work = ("most = 0\n"
            "for _ in range(2000):\n"
            "    tm.eval_pcurves_batch([('line', [0, 0], [1, 0], [], [])] * 64, [[0.5]] * 64)\n"
            "    most = max(most, threads() - before)\n")
    runs = run_many([(thread_count_script(n) + work + "print(most)\n", []) for _ in range(4)])
    want = n or os.cpu_count()
    for rc, out, err in runs:
        assert rc == 0, err
        # Parallel work afterwards runs on those threads: none is added.
        assert out.split() == ["started", str(want), str(want)]


@linux_only
@pytest.mark.parametrize("n", [2**64 - 1, 2**63, 10**9])
def test_set_thread_count_refuses_counts_the_system_cannot_start(n):
    (rc, out, err), = run_many([(thread_count_script(n), [])])
    assert rc == 0, err
    assert out.strip() == f"RuntimeError cannot start {n} worker threads: Resource temporarily unavailable 0"


@linux_only
def test_set_thread_count_reports_a_thread_start_failure_and_leaves_no_pool():
    # An address-space limit that leaves room for a few threads' stacks but
    # not for a thousand: the system refuses a thread, the call says why,
    # starts nothing, and a smaller pool can still be made.
    limit = r"""
import resource
with open("/proc/self/status") as f:
    vm = next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) * 1024
resource.setrlimit(resource.RLIMIT_AS, (vm + (512 << 20), resource.RLIM_INFINITY))
"""
    script = thread_count_script(1000, limit) + thread_count_script(4).split("before = threads()")[1]
    (rc, out, err), = run_many([(script, [])])
    assert rc == 0, err
    first, second = out.strip().splitlines()
    assert first.startswith("RuntimeError cannot start 1000 worker threads: ") and first.endswith(" 0"), first
    assert second == "started 4"
