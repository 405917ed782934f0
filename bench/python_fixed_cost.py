#!/usr/bin/env python3
"""What a selftune.simulate call costs before and after its loop, and a Python loop of short runs beside
`selftune sweep -j 1` of the same runs. Median and spread of repeated measurements.

    PYTHONPATH=build/python python3 bench/python_fixed_cost.py [--build build] [--calls 300] [--runs 1000]

fixed cost: simulate() of the built-in scenario (300 steps) less its loop, taken as 300 times the cost
per step of a 10^5-step run; simulate(steps=1) as a second estimate; the same call with three keyword
changes. The loop of short runs: simulate(seed=i) for i = 1..runs against one sweep over seed=1..runs
on one thread (its process start and its files included).
"""
import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time


def timed(f, n):
    out = []
    for _ in range(n):
        t0 = time.perf_counter()
        f()
        out.append(time.perf_counter() - t0)
    return out


def show(label, seconds, unit=1e-3, unit_name="ms"):
    m = statistics.median(seconds) / unit
    print(f"{label:<44} median {m:9.4f} {unit_name}  min {min(seconds) / unit:9.4f}  max {max(seconds) / unit:9.4f}")
    return statistics.median(seconds)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build", type=pathlib.Path)
    ap.add_argument("--calls", default=300, type=int)
    ap.add_argument("--runs", default=1000, type=int)
    a = ap.parse_args()
    sys.path.insert(0, str(a.build / "python"))
    os.environ.setdefault("SELFTUNE_BLOCK_PATH", str(a.build / "bin"))
    import selftune

    selftune.simulate()  # plug-ins and caches warm
    long_run = statistics.median(timed(lambda: selftune.simulate(steps=100_000), 5))
    per_step = long_run / 100_000
    print(f"loop: {per_step * 1e9:.1f} ns per step (10^5-step run)")
    builtin = show("simulate() (300 steps)", timed(selftune.simulate, a.calls))
    print(f"{'  fixed cost (less 300 steps of loop)':<44} {(builtin - 300 * per_step) * 1e3:9.4f} ms")
    show("simulate(steps=1)", timed(lambda: selftune.simulate(steps=1), a.calls))
    show("simulate(3 keyword changes, 300 steps)",
         timed(lambda: selftune.simulate(seed=2, estimator__forgetting=0.99, steps=300), a.calls))

    t0 = time.perf_counter()
    for i in range(1, a.runs + 1):
        selftune.simulate(seed=i)
    py_loop = time.perf_counter() - t0
    with tempfile.TemporaryDirectory() as d:
        t0 = time.perf_counter()
        subprocess.run([str(a.build / "bin" / "selftune"), "sweep", "--vary", f"seed=1..{a.runs}", "-j", "1",
                        "--no-plot", "-q", "--out", d], check=True, stdout=subprocess.DEVNULL)
        sweep = time.perf_counter() - t0
    print(f"{a.runs} runs: Python loop {py_loop:.3f} s, sweep -j 1 {sweep:.3f} s, ratio {py_loop / sweep:.3f}")


if __name__ == "__main__":
    main()
