#!/usr/bin/env python3
"""The Python module's cost per step beside the public C++ API's, for the same work:
a block run over N input rows (Block.run against Block::step in a C++ loop) and a simulation of N steps
with every column collected (selftune.simulate against simulate_collect). Best of 5 each.

    PYTHONPATH=build/python python3 bench/python_vs_cpp.py [--build build] [--steps 1000000]
"""
import argparse
import math
import os
import pathlib
import subprocess
import sys
import time

import numpy as np

REPEATS = 5
BLOCKS = [("law_coef", [1.0]), ("law_ahead", [1.0, 1.0, 2.0, 2.0]), ("ug2_back", [])]


def rows(n, width):
    """Row r, column i: ((7 r + 3 i) mod 17) / 8 - 1, as api_steps builds them."""
    r = np.arange(n, dtype=np.int64)[:, None]
    i = np.arange(width, dtype=np.int64)[None, :]
    return ((7 * r + 3 * i) % 17).astype(np.float64) / 8.0 - 1.0


def best_of(f):
    best, value = math.inf, None
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        value = f()
        best = min(best, time.perf_counter() - t0)
    return best, value


def cpp(build, *args):
    out = subprocess.run([str(build / "bin" / "api_steps"), *map(str, args)], capture_output=True, text=True,
                         check=True).stdout
    fields = dict(line.split() for line in out.splitlines())
    return float(fields["ns_per_step"]), float(fields["last"])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build", type=pathlib.Path)
    ap.add_argument("--steps", default=1_000_000, type=int)
    a = ap.parse_args()
    sys.path.insert(0, str(a.build / "python"))
    os.environ.setdefault("SELFTUNE_BLOCK_PATH", str(a.build / "bin"))
    import selftune

    n = a.steps
    print(f"{'work':<28} {'Python ns/step':>15} {'C++ ns/step':>12} {'Python/C++':>11}")
    worst = 0.0
    for name, params in BLOCKS:
        b = selftune.Block(name, params=params)
        X = rows(n, b.input_width)
        t, Y = best_of(lambda: b.run(X))
        c, last = cpp(a.build, "block", name, n, *params)
        assert Y[-1, -1] == last, f"{name}: Python and C++ differ"
        py_ns = t * 1e9 / n
        worst = max(worst, py_ns / c)
        print(f"{'Block.run ' + name:<28} {py_ns:>15.2f} {c:>12.2f} {py_ns / c:>11.3f}")
    t, r = best_of(lambda: selftune.simulate(steps=n))
    c, last = cpp(a.build, "simulate", n)
    assert r["y"][-1] == last, "different results"
    py_ns = t * 1e9 / n
    worst = max(worst, py_ns / c)
    print(f"{'simulate (built-in)':<28} {py_ns:>15.2f} {c:>12.2f} {py_ns / c:>11.3f}")
    print(f"steps: {n}; worst Python/C++: {worst:.3f}")


if __name__ == "__main__":
    main()
