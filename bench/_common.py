"""Helpers shared by the benchmark scripts."""

import os
import subprocess
import sys
import time

VENV = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".venv"))


def ensure(module, package):
    """Imports `module`, installing the peer `package` (an exact pinned requirement) first
    when it is missing. Installs go only into the repository's .venv; any other interpreter
    is left as it is and the run stops with the command to install the peer by hand."""
    try:
        __import__(module)
    except ImportError:
        if os.path.realpath(sys.prefix) != VENV:
            sys.exit(f"{module} is missing: run the benchmarks with the repository's .venv/bin/python, "
                     f"or install it with: {sys.executable} -m pip install '{package}'")
        subprocess.check_call([sys.executable, "-m", "pip", "install", "-q", package])


def best_of(fn, repeat):
    """(best wall time in seconds over `repeat` calls, result of the last call)."""
    best, out = float("inf"), None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out
