# Studies from Python against `selftune compare`, `sweep` and `identify` of the same build: every cell of the
# tables they write, their JSON, the printed table, the ways the arguments are given, and the errors.
import csv
import importlib.util
import json
import math

import numpy as np
import pytest

import selftune


def read_cells(path):
    """A CSV table as {name: list of cells}."""
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    return {name: [r[i] for r in rows[1:]] for i, name in enumerate(rows[0])}


def assert_same_table(table, path):
    """Every cell: a numeric column bit for bit (the CSV writes the shortest text that reads back as the same
    double; NaN where the cell is empty), a text column as written."""
    want = read_cells(path)
    assert table.names == list(want)
    for name, cells in want.items():
        got = table[name]
        if got.dtype.kind == "f":
            col = np.array([float(c) if c else math.nan for c in cells])
            assert got.shape == col.shape and np.array_equal(got.view(np.uint64), col.view(np.uint64)), name
        else:
            assert got.dtype.kind == "U" and got.tolist() == cells, name


def without_output(study_json):
    """A study's JSON without the output settings: the command line wrote to a folder of its own."""
    j = json.loads(json.dumps(study_json))
    for scenario in (j.get("scenario"), j.get("base")):
        if isinstance(scenario, dict):
            scenario.pop("output", None)
    return j


def cli_study(cli, tmp_path, *args):
    out = tmp_path / "cli"
    status, stdout, err = cli(*args, "--out", out, "--no-plot", "-j", "2")
    assert status == 0, err
    return out, stdout


# (command-line arguments after "compare", compare's arguments): the README's compare, every design of a
# file's order sorted by a column, a design that cannot run the scenario.
def compare_cases(examples):
    pp = examples / "pole_placement.toml"
    return {
        "readme": (["--designs", "ug2_back,pole2_k_v1,fset2_a", "--steps", "300"],
                   dict(designs="ug2_back,pole2_k_v1,fset2_a", steps=300)),
        "all_sorted": ([pp, "--sort", "settling_last", "--set", "steps=400"],
                       dict(scenario=pp, sort="settling_last", overrides={"steps": 400})),
        "skipped": (["--designs", "pole3_dual,pole2_dual", "--steps", "200"],
                    dict(designs=["pole3_dual", "pole2_dual"], steps=200)),
    }


@pytest.mark.parametrize("case", ["readme", "all_sorted", "skipped"])
def test_compare_is_the_command_lines(cli, examples, tmp_path, case):
    args, kwargs = compare_cases(examples)[case]
    out, stdout = cli_study(cli, tmp_path, "compare", *args)
    c = selftune.compare(jobs=2, **kwargs)
    assert isinstance(c, selftune.CompareResult) and c.designs == c["design"].tolist()
    assert_same_table(c, out / "compare.csv")
    assert without_output(c.json) == without_output(json.load(open(out / "compare.json")))
    assert c.report and stdout.startswith(c.report)
    assert len(c.x_best) == c.rows and np.nanmin(c.x_best) == 1


def sweep_cases(examples):
    return {
        # The README's design sweep: a text axis, each block on its own tuning defaults.
        "designs": (["--vary", "controller.synthesis=ug2_back,pole2_dual", "--steps", "200"],
                    dict(vary={"controller.synthesis": ["ug2_back", "pole2_dual"]}, steps=200)),
        "grouped": ([examples / "pole_placement.toml", "--vary", "estimator.forgetting=0.97,0.99",
                     "--vary", "seed=1..4", "--group-by", "estimator.forgetting", "--steps", "200"],
                    dict(file=examples / "pole_placement.toml", vary=["estimator.forgetting=0.97,0.99", "seed=1..4"],
                         group_by="estimator.forgetting", steps=200)),
        "shard": (["--vary", "controller.tuning.xi=0.5:0.9:0.1", "--shard", "1/3", "--steps", "150"],
                  dict(vary={"controller.tuning.xi": "0.5:0.9:0.1"}, shard=(1, 3), steps=150)),
    }


@pytest.mark.parametrize("case", ["designs", "grouped", "shard"])
def test_sweep_is_the_command_lines(cli, examples, tmp_path, case):
    args, kwargs = sweep_cases(examples)[case]
    out, stdout = cli_study(cli, tmp_path, "sweep", *args, "-q")
    s = selftune.sweep(jobs=2, **kwargs)
    assert isinstance(s, selftune.SweepResult)
    assert_same_table(s, out / "sweep.csv")
    want = json.load(open(out / "sweep.json"))
    assert without_output(s.json) == without_output(want) and s.id == want["sweep_id"]
    assert s.total_runs == want["runs"] and s.shard == (want["shard"]["index"], want["shard"]["count"])
    assert list(s.runs) == s["run"].astype(int).tolist() == [r["run"] for r in want["rows"]]
    if "group_by" in kwargs:
        assert_same_table(s.grouped, out / "sweep_summary.csv")
    else:
        assert s.grouped is None


def test_sweep_merge_is_the_command_lines(cli, tmp_path):
    # Shards run apart, joined by the command line and from Python in another order; one missing refuses.
    shards = [tmp_path / f"shard{i}" for i in range(3)]
    for i, folder in enumerate(shards):
        status, _, err = cli("sweep", "--vary", "seed=1..5", "--vary", "estimator.forgetting=0.98,1",
                             "--steps", "80", "--shard", f"{i}/3", "--out", folder, "--no-plot", "-q", "-j", "2")
        assert status == 0, err
    status, _, err = cli("sweep", "merge", *shards, "--out", tmp_path / "merged", "--group-by", "seed")
    assert status == 0, err
    m = selftune.sweep_merge(shards[::-1], group_by="seed")
    assert_same_table(m, tmp_path / "merged" / "sweep.csv")
    assert_same_table(m.grouped, tmp_path / "merged" / "sweep_summary.csv")
    assert m.json == json.load(open(tmp_path / "merged" / "sweep.json")) and m.total_runs == m.rows == 10
    status, _, err = cli("sweep", "merge", *shards[:2], "--out", tmp_path / "part")
    assert status == 2
    with pytest.raises(selftune.ScenarioError) as e:
        selftune.sweep_merge(shards[:2])
    assert err == f"selftune: sweep merge: {e.value}\n"


def test_the_forms_of_a_sweep_agree():
    # The values as Python gives them, as the command line's list text, and as --vary arguments.
    forms = [dict(vary={"estimator.forgetting": [0.98, 1.0], "seed": range(1, 4)}),
             dict(vary={"estimator.forgetting": "0.98,1.0", "seed": "1..3"}),
             dict(vary=["estimator.forgetting=0.98,1.0", "seed=1,2,3"])]
    runs = [selftune.sweep(steps=120, jobs=2, **f) for f in forms]
    assert all(r == runs[0] for r in runs[1:])
    assert runs[0]["estimator.forgetting"].dtype == np.float64 and runs[0].rows == 6


# (command-line arguments after "identify", identify's arguments): the batch fit with a design, a third-order
# model with a delay and a given T0, the recursive estimator with its settings.
def identify_cases(examples):
    data = examples / "data" / "step_test.csv"
    return {
        "batch_design": ([data, "--u", "u", "--y", "y", "--design", "pole2_m_v1", "--tune", "xi=0.7", "--tune", "omega=0.3"],
                         dict(data=data, u="u", y="y", design="pole2_m_v1", tuning={"xi": 0.7, "omega": 0.3})),
        "order3_delay": ([data, "--u", "2", "--y", "y", "--order", "3", "--delay", "1", "--T0", "0.5",
                          "--design", "ug3_filt", "--tune", "N=8"],
                         dict(data=str(data), u=2, y="y", order=3, delay=1, T0=0.5, design="ug3_filt",
                              tuning={"N": 8})),
        "recursive": ([data, "--u", "u", "--y", "y", "--recursive", "--forgetting", "0.99", "--p0", "100"],
                      dict(data=data, u="u", y="y", recursive=True, estimator={"forgetting": 0.99, "p0": 100})),
    }


def exact(a, b):
    return np.array_equal(np.asarray(a, dtype=np.float64).view(np.uint64), np.asarray(b, dtype=np.float64).view(np.uint64))


@pytest.mark.parametrize("case", ["batch_design", "order3_delay", "recursive"])
def test_identify_is_the_command_lines(cli, examples, case):
    args, kwargs = identify_cases(examples)[case]
    status, out, err = cli("identify", *args, "--json")
    assert status == 0, err
    want = json.loads(out)
    m = selftune.identify(**kwargs)
    assert m.names == want["model"]["names"] and exact(m.theta, want["model"]["theta"])
    assert (m.order, m.delay, m.samples) == (want["model"]["order"], want["model"]["delay"], want["data"]["samples"])
    assert exact([m.residual_std, m.fit_percent], [want["fit"]["residual_std"], want["fit"]["fit_percent"]])
    assert m.regression_rows == want["fit"]["regression_rows"]
    assert (m.T0, m.T0_source) == (want["T0"]["value"], want["T0"]["source"])
    assert exact([m.Ku, m.Tu_samples], [want["ultimate"]["Ku"], want["ultimate"]["Tu_samples"]])
    assert m.ultimate_fallback == want["ultimate"]["fallback"]
    assert m.process == {"a": m.theta[0::2].tolist(), "b": m.theta[1::2].tolist(), "delay": m.delay}
    if "design" in want:
        d = want["design"]
        assert (m.design.block, m.design.law, m.design.derived) == (d["block"], d["law"], d["derived"])
        assert list(m.design.inputs) == d["input_names"] and exact(list(m.design.inputs.values()), d["inputs"])
        assert list(m.design.outputs) == d["output_names"] and exact(list(m.design.outputs.values()), d["outputs"])
    else:
        assert m.design is None
    assert (m.estimator is None) == ("recursive" not in case)


def test_an_identified_model_runs_as_a_process(examples):
    m = selftune.identify(examples / "data" / "step_test.csv", u="u", y="y")
    r = selftune.simulate({"T0": m.T0, "steps": 200, "process": m.process})
    assert [r[n + "_true"][-1] for n in m.names] == m.theta.tolist()


# (command, command-line arguments, the study's call): refusals carry the command line's message.
def error_cases(examples, tmp_path):
    data = examples / "data" / "step_test.csv"
    return [
        ("compare", ["--designs", "nosuch"], lambda: selftune.compare(designs=["nosuch"])),
        ("compare", ["--sort", "nosuch"], lambda: selftune.compare(sort="nosuch")),
        ("sweep", ["--vary", "estimator.forgetting=0.98,0.1"],
         lambda: selftune.sweep(vary={"estimator.forgetting": [0.98, 0.1]})),
        ("sweep", ["--vary", "seed=1..4", "--group-by", "steps"], lambda: selftune.sweep(vary="seed=1..4", group_by="steps")),
        ("identify", [data, "--u", "nosuch", "--y", "y"], lambda: selftune.identify(data, u="nosuch", y="y")),
        ("identify", [data, "--u", "u", "--y", "y", "--order", "3", "--design", "ug3_filt"],
         lambda: selftune.identify(data, u="u", y="y", order=3, design="ug3_filt")),
        ("identify", [tmp_path / "none.csv", "--u", "u", "--y", "y"],
         lambda: selftune.identify(tmp_path / "none.csv", u="u", y="y")),
    ]


@pytest.mark.parametrize("index", range(7))
def test_study_errors_carry_the_command_line_message(cli, examples, tmp_path, index):
    command, args, call = error_cases(examples, tmp_path)[index]
    status, _, err = cli(command, *args, *([] if command == "identify" else ["--out", tmp_path / "cli", "-q"]))
    assert status in (1, 2), err
    with pytest.raises((selftune.Error, OSError)) as e:
        call()
    assert isinstance(e.value, OSError) == (status == 1)
    assert err == f"selftune: {command}: {e.value}\n"


@pytest.mark.skipif(importlib.util.find_spec("pandas") is None,
                    reason="pandas is not installed (Debian: python3-pandas)")
def test_study_tables_as_data_frames():
    s = selftune.sweep(vary={"controller.synthesis": ["ug2_back", "pole2_k_v1"], "seed": [1, 2]}, steps=100, jobs=2,
                       group_by="controller.synthesis")
    for table in (s, s.grouped):
        df = table.to_pandas()
        assert list(df.columns) == table.names and len(df) == table.rows
        for n in table:
            assert df[n].tolist() == table[n].tolist() or np.array_equal(df[n].to_numpy(), table[n], equal_nan=True), n


# (the call, the error, its message): arguments refused in Python, before anything runs.
PYTHON_REFUSALS = [
    (lambda: selftune.sweep(vary={"seed": []}), selftune.ScenarioError, "^vary seed: no values$"),
    (lambda: selftune.sweep(vary={"controller.synthesis": ["ug2_back,pole2_dual"]}), selftune.ScenarioError,
     "^vary controller.synthesis: a value cannot be empty or hold a comma"),
    (lambda: selftune.sweep(vary={"seed": [object()]}), TypeError, "cannot vary over a object"),
    (lambda: selftune.compare(jobs=-1), selftune.ScenarioError, "^jobs: must be a whole number"),
    (lambda: selftune.compare(designs=["ug2_back", 3]), TypeError, "designs: expected names"),
    (lambda: selftune.identify("x.csv", u="u", y="y", estimator={"forgetting": 0.9}), selftune.ScenarioError,
     r"^estimator: its settings are for the recursive fit \(recursive=True\)$"),
    (lambda: selftune.identify("x.csv", u=1.5, y="y"), TypeError, "u must be a column's name or 1-based number"),
]


@pytest.mark.parametrize("index", range(len(PYTHON_REFUSALS)))
def test_arguments_refused_before_a_run(index):
    call, error, message = PYTHON_REFUSALS[index]
    with pytest.raises(error, match=message):
        call()
