#!/usr/bin/env python3
"""What a selftune.simulate call costs before and after its loop, and a Python loop of short runs beside
`selftune sweep -j 1` of the same runs. Median and spread of repeated measurements.

    PYTHONPATH=build/python python3 bench/python_fixed_cost.py [--build build] [--calls 300] [--runs 1000]

fixed cost: simulate() of the built-in scenario (460 steps) and simulate(steps=300) less their loops,
each taken as its steps times the cost per step (a 600-step run less a 300-step one); simulate(steps=1) as a second
estimate; the 300-step call with three keyword changes. A result's summary is worked out at its first
look (r.summary): timed apart, on results not looked at before. The loop of short runs: simulate(seed=i)
for i = 1..runs against one sweep over seed=1..runs on one thread (its process start and its files
included).
"""
import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time


def timed(fs, n):
    """Each call of fs timed n times, the calls taken in turn, so that a machine whose speed drifts (other
    work on it) weighs on each of them alike."""
    out = [[] for _ in fs]
    for _ in range(n):
        for f, times in zip(fs, out):
            t0 = time.perf_counter()
            f()
            times.append(time.perf_counter() - t0)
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
    steps = selftune.simulate().steps
    fresh = iter([selftune.simulate() for _ in range(a.calls)])
    calls = {
        f"simulate() ({steps} steps)": selftune.simulate,
        "simulate(steps=300)": lambda: selftune.simulate(steps=300),
        "simulate(steps=600)": lambda: selftune.simulate(steps=600),
        "simulate(steps=1)": lambda: selftune.simulate(steps=1),
        "simulate(3 keyword changes, 300 steps)": lambda: selftune.simulate(seed=2, estimator__forgetting=0.99,
                                                                          steps=300),
        f"r.summary, its first look ({steps} steps)": lambda: next(fresh).summary,
    }
    medians = dict(zip(calls, (show(label, t) for label, t in zip(calls, timed(list(calls.values()), a.calls)))))
    # The loop's cost per step: the difference of two runs that differ in their steps only, so that
    # whatever a call costs around its loop cancels out; both short, as the runs it is taken off are (a
    # long run's columns outgrow the caches and cost more per step).
    per_step = (medians["simulate(steps=600)"] - medians["simulate(steps=300)"]) / 300
    print(f"loop: {per_step * 1e9:.1f} ns per step (600 less 300 steps)")
    for label, n in ((f"simulate() ({steps} steps)", steps), ("simulate(steps=300)", 300)):
        print(f"{f'fixed cost of {label}':<44} {(medians[label] - n * per_step) * 1e3:9.4f} ms")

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
