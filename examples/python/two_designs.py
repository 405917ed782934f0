#!/usr/bin/env python3
"""Two self-tuning designs on the same process: Ziegler-Nichols PID from the ultimate point (ug2_back)
against PID-structure pole placement (pole2_k_v1, damping 0.7, frequency 0.3 rad/s), both with law_coef,
on the process 1/((10s+1)(5s+1)) of examples/ziegler_nichols.toml with the same noise, excitation and
set point.

With matplotlib, plots y (with the set point) and u of both runs into two_designs.png (or the file given);
without it, prints a table of every 20th step and the metrics.

    PYTHONPATH=build/python python3 examples/python/two_designs.py [FIGURE.png]
"""
import pathlib
import sys

import selftune

SCENARIO = pathlib.Path(__file__).resolve().parent.parent / "ziegler_nichols.toml"
STEPS = 400
designs = {
    "ug2_back (Ziegler-Nichols)": dict(controller={"synthesis": "ug2_back"}),
    "pole2_k_v1 (pole placement)": dict(controller={"synthesis": "pole2_k_v1", "tuning": {"xi": 0.7, "omega": 0.3}}),
}
runs = {label: selftune.simulate(file=str(SCENARIO), steps=STEPS, **changes) for label, changes in designs.items()}

for label, r in runs.items():
    m = r.summary["metrics"]
    print(f"{label:<30} IAE {m['IAE']:.4g}  ISE {m['ISE']:.4g}  control effort {m['control_effort']:.4g}")

try:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
except ImportError:
    plt = None

if plt is None:
    labels = list(runs)
    print(f"\n{'t':>6} {'w':>8}" + "".join(f" {'y ' + l.split()[0]:>16} {'u ' + l.split()[0]:>16}" for l in labels))
    first = runs[labels[0]]
    for k in range(0, STEPS, 20):
        print(f"{first['time'][k]:>6g} {first['w'][k]:>8.4g}" +
              "".join(f" {runs[l]['y'][k]:>16.6g} {runs[l]['u'][k]:>16.6g}" for l in labels))
else:
    fig, (ay, au) = plt.subplots(2, 1, sharex=True, figsize=(9, 6))
    first = next(iter(runs.values()))
    ay.step(first["time"], first["w"], where="post", color="black", linewidth=0.8, label="w (set point)")
    for label, r in runs.items():
        ay.plot(r["time"], r["y"], label=label)
        au.step(r["time"], r["u"], where="post", label=label)
    ay.set_ylabel("y")
    au.set_ylabel("u")
    au.set_xlabel("time [s]")
    ay.legend(loc="lower right")
    ay.set_title("Two self-tuning designs on 1/((10s+1)(5s+1)), T0 = 1 s")
    out = sys.argv[1] if len(sys.argv) > 1 else "two_designs.png"
    fig.tight_layout()
    fig.savefig(out)
    print(f"plot in {out}")
