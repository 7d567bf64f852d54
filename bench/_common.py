"""Helpers shared by the benchmark scripts."""

import subprocess
import sys
import time


def ensure(module, package):
    """Imports `module`, installing the peer `package` into this environment first when missing."""
    try:
        __import__(module)
    except ImportError:
        subprocess.check_call([sys.executable, "-m", "pip", "install", "-q", package])


def best_of(fn, repeat):
    """(best wall time in seconds over `repeat` calls, result of the last call)."""
    best, out = float("inf"), None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out
