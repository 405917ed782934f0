# Scenario runs from Python against `selftune simulate` of the same build: every column of result.csv and
# summary.json, the ways a scenario and its changes are given, and the errors with their messages.
import collections.abc
import csv
import importlib.util
import json
import math
import os
import tomllib

import numpy as np
import pytest

import selftune


def read_result(folder):
    """result.csv as names and float64 columns (an empty field is NaN), and summary.json without "files"."""
    with open(folder / "result.csv", newline="") as f:
        rows = list(csv.reader(f))
    names = rows[0]
    cols = np.array([[float(v) if v else math.nan for v in row] for row in rows[1:]]).T
    summary = json.load(open(folder / "summary.json"))
    summary.pop("files")
    return names, cols, summary


def assert_same_run(result, folder):
    names, cols, summary = read_result(folder)
    assert result.names == names
    for name, col in zip(names, cols):
        got = result[name]
        assert got.dtype == np.float64 and got.ndim == 1 and got.flags.c_contiguous and len(got) == len(col)
        # Bit for bit, NaN where result.csv leaves the field empty.
        assert np.array_equal(np.isnan(got), np.isnan(col)), name
        assert np.array_equal(got[~np.isnan(got)].view(np.uint64), col[~np.isnan(col)].view(np.uint64)), name
    got_summary = dict(result.summary)
    assert got_summary.pop("files") == []
    # The command line was sent to a folder of its own, without a plot; the library writes no output.
    for s in (got_summary, summary):
        s["scenario"] = {k: v for k, v in s["scenario"].items() if k != "output"}
    assert got_summary == summary


# (command-line arguments after "simulate", simulate's arguments): the built-in scenario, files, the three
# ways of giving changes, and a scenario as a dict.
def cases(examples):
    ramp = examples / "ramp_tracking.toml"
    pid = tomllib.load(open(examples / "pid_parameters.toml", "rb"))
    return {
        "builtin": ([], {}),
        "builtin_changed": (["--set", "estimator.forgetting=0.98", "--set", "setpoint.period=80", "--steps", "300"],
                            dict(estimator__forgetting=0.98, setpoint__period=80, steps=300)),
        "file": ([ramp], dict(file=ramp)),
        "file_overrides": ([ramp, "--set", "estimator.forgetting=0.97", "--set", "controller.tuning.d1=-1.4"],
                           dict(file=str(ramp), overrides={"estimator.forgetting": 0.97},
                                controller={"tuning": {"d1": -1.4}})),
        "gain_change": ([examples / "gain_change.toml"], dict(file=examples / "gain_change.toml")),
        "third_order_text": ([examples / "third_order.toml", "--set", "process.noise=0.01"],
                             dict(scenario=(examples / "third_order.toml").read_text(), process__noise=0.01)),
        "pid_as_dict": ([examples / "pid_parameters.toml"], dict(scenario=pid)),
        "load_disturbance": ([examples / "load_disturbance.toml"], dict(file=examples / "load_disturbance.toml")),
        # A file's name or path as the scenario itself.
        "name_as_scenario": ([ramp], dict(scenario=str(ramp))),
        "path_as_scenario": ([ramp, "--steps", "300"], dict(scenario=ramp, steps=300)),
        # Changes read together: a set point from a file needs its kind, file and column at once.
        "setpoint_from_file": (["--set", "setpoint.kind=file", "--set", f"setpoint.file={examples}/data/plant_record.csv",
                                "--set", "setpoint.column=w", "--steps", "200"],
                               dict(setpoint={"kind": "file", "file": str(examples / "data" / "plant_record.csv"),
                                              "column": "w"}, steps=200)),
        # An empty dict empties the table: the file's tuning goes, the block's defaults come in.
        "empty_tuning": ([examples / "pole_placement.toml", "--set", "controller.tuning={}"],
                         dict(file=examples / "pole_placement.toml", controller={"tuning": {}})),
        "other_block_no_tuning": (["--set", "controller.synthesis=ug2_back", "--set", "controller.tuning={}"],
                                  dict(controller={"synthesis": "ug2_back", "tuning": {}})),
    }


@pytest.mark.parametrize("case", ["builtin", "builtin_changed", "file", "file_overrides", "gain_change",
                                  "third_order_text", "pid_as_dict", "load_disturbance", "name_as_scenario",
                                  "path_as_scenario", "setpoint_from_file", "empty_tuning",
                                  "other_block_no_tuning"])
def test_columns_and_summary_bit_equal_to_command_line(cli, examples, tmp_path, monkeypatch, case):
    args, kwargs = cases(examples)[case]
    status, _, err = cli("simulate", *args, "--out", tmp_path / "cli", "--no-plot", "-q")
    assert status == 0, err
    monkeypatch.chdir(tmp_path)
    result = selftune.simulate(**kwargs)
    assert_same_run(result, tmp_path / "cli")
    assert os.listdir(tmp_path) == ["cli"]  # the library run wrote nothing


def test_a_loop_that_diverged_ends_where_the_command_line_stops_it(cli, tmp_path):
    # y crosses verdict.y_max early in the first set-point step: the run stops there, result.csv ends with
    # that step and the command exits with 3; the library's run is the same run, not an error.
    status, _, err = cli("simulate", "--set", "verdict.y_max=0.5", "--steps", "300", "--out", tmp_path / "cli",
                         "--no-plot", "-q")
    assert status == 3, err
    r = selftune.simulate(verdict__y_max=0.5, steps=300)
    assert_same_run(r, tmp_path / "cli")
    assert r.summary["verdict"]["failed"] and r.summary["verdict"]["diverged"]["step"] == r.steps - 1 < 299


def test_a_str_is_a_file_name_or_scenario_text(examples, tmp_path, monkeypatch):
    # A name relative to the current folder, and an existing file whose name holds an "=", are files; a str
    # with a line break or an "=" that names no file, and a blank one, are text.
    (tmp_path / "steps=40.toml").write_text("steps = 120\n")
    (tmp_path / "short.toml").write_text("steps = 90\n")
    monkeypatch.chdir(tmp_path)
    builtin = selftune.simulate().steps
    for scenario, steps in [("short.toml", 90), ("steps=40.toml", 120), (str(tmp_path / "short.toml"), 90),
                            ("steps=40", 40), ("steps = 70\n", 70), ("", builtin), ("  \n", builtin)]:
        assert selftune.simulate(scenario).steps == steps, scenario
    with pytest.raises(selftune.ScenarioError) as e:
        selftune.simulate("nosuch.toml")
    assert str(e.value).startswith("nosuch.toml: cannot read the scenario file: No such file or directory")
    assert "neither \"=\" nor a line break is a file's name" in str(e.value)
    # A str that is not TOML is still reported as text when it cannot be a file's name.
    with pytest.raises(selftune.ScenarioError, match=r"^\(scenario text\)"):
        selftune.simulate("[process\nsteps = 1")


def test_a_result_is_a_mapping_of_its_columns():
    r = selftune.simulate(steps=50)
    assert isinstance(r, collections.abc.Mapping)
    assert list(r) == r.names and len(r) == len(r.names) and list(r.keys()) == r.names
    assert all(v is r[n] for n, v in r.items()) and dict(r).keys() == r.columns.keys()
    assert "y" in r and "nosuch" not in r and r.get("nosuch") is None and r.steps == 50
    with pytest.raises(KeyError, match="no column 'nosuch'; the columns are time, w, y"):
        r["nosuch"]
    # Equal runs are equal results; one changed value is not.
    assert r == selftune.simulate(steps=50) and r != selftune.simulate(steps=50, seed=2)


@pytest.mark.skipif(importlib.util.find_spec("pandas") is None,
                    reason="pandas is not installed (Debian: python3-pandas)")
def test_a_result_as_a_data_frame():
    r = selftune.simulate(steps=50)
    df = r.to_pandas()
    assert list(df.columns) == r.names and len(df) == 50
    assert all(np.array_equal(df[n].to_numpy(), r[n], equal_nan=True) for n in r)


def test_the_forms_of_a_change_agree():
    base = selftune.simulate(steps=150, estimator__forgetting=0.97, controller__synthesis="pole2_k_v1")
    for other in (
        selftune.simulate(overrides={"steps": 150, "estimator.forgetting": 0.97, "controller.synthesis": "pole2_k_v1"}),
        selftune.simulate(steps=150, estimator={"forgetting": 0.97}, controller={"synthesis": "pole2_k_v1"}),
        selftune.simulate(overrides={"estimator.forgetting": "0.97"}, steps=np.int64(150),
                          controller__synthesis="pole2_k_v1"),
    ):
        assert other.names == base.names and other.synthesis == "pole2_k_v1" and other.law == "law_coef"
        for n in base.names:
            assert np.array_equal(other[n], base[n], equal_nan=True), n
        assert other.summary == base.summary
    assert base.steps == 150 and base.summary["metrics"]["IAE"] > 0


# (command-line arguments, simulate's arguments): a bad key, values out of range, a bad block, a bad
# file, a bad key in a file.
def error_cases(examples, tmp_path):
    bad = tmp_path / "bad.toml"
    bad.write_text('steps = 10\n[estimator]\nforgeting = 0.9\n')
    return [
        (["--set", "estimator.forgeting=0.9"], dict(estimator__forgeting=0.9)),
        (["--set", "estimator.forgetting=0.1"], dict(overrides={"estimator.forgetting": 0.1})),
        (["--set", "controller.synthesis=nosuch"], dict(controller={"synthesis": "nosuch"})),
        (["--set", "steps=0"], dict(steps=0)),
        (["--set", f"steps={10**30}"], dict(steps=10**30)),  # past 64 bits: still the number it is
        ([tmp_path / "none.toml"], dict(file=tmp_path / "none.toml")),
        ([bad], dict(file=bad)),
        ([examples / "ramp_tracking.toml", "--set", "controller.tuning.d9=1"],
         dict(file=examples / "ramp_tracking.toml", controller__tuning__d9=1)),
    ]


@pytest.mark.parametrize("index", range(8))
def test_errors_carry_the_command_line_message(cli, examples, tmp_path, index):
    args, kwargs = error_cases(examples, tmp_path)[index]
    status, _, err = cli("simulate", *args, "--out", tmp_path / "cli", "-q")
    assert status == 2
    with pytest.raises(selftune.Error) as e:
        selftune.simulate(**kwargs)
    assert isinstance(e.value, (selftune.ScenarioError, selftune.BlockError)) and isinstance(e.value, ValueError)
    assert err == f"selftune: simulate: {e.value}\n"


def test_python_values_a_scenario_cannot_hold():
    with pytest.raises(TypeError):
        selftune.simulate({"process": {"a": object()}})
    with pytest.raises(TypeError):
        selftune.simulate(estimator__forgetting=None)
    with pytest.raises(TypeError):
        selftune.simulate("steps = 10", file="x.toml")


@pytest.mark.parametrize("what", ["folder", "special"])
def test_a_scenario_file_that_cannot_be_read_fails_with_the_reason(cli, tmp_path, what):
    # Never the built-in scenario in its place.
    path = tmp_path if what == "folder" else "/proc/self/mem"
    reason = "Is a directory" if what == "folder" else "Input/output error"
    for command in (["simulate"], ["compare"], ["sweep", "--vary", "seed=1,2"]):
        status, out, err = cli(*command, path, "--out", tmp_path / "cli", "-q")
        assert (status, out) == (1, ""), (command, err)
        assert err == f"selftune: {command[0]}: {path}: cannot read the scenario file: {reason}\n"
    with pytest.raises(OSError, match="cannot read the scenario file"):
        selftune.simulate(file=path)


def test_an_fmu_process_from_python(cli, examples, tmp_path, monkeypatch):
    """process={"fmu": ...} runs the process FMU selftune exports from a scenario, relative to the current
    folder, and gives that scenario's loop bit for bit; a plant parameter goes in as fmu_parameters."""
    monkeypatch.chdir(tmp_path)
    base = examples / "pole_placement.toml"
    status, _, err = cli("fmu", "export", "--process", base, "--out", "plant.fmu")
    assert status == 0, err
    built_in = selftune.simulate(file=base, steps=120)
    with_fmu = selftune.simulate(scenario_for_fmu(base), steps=120, process={"fmu": "plant.fmu"})
    assert with_fmu.summary["scenario"]["process"]["fmu"] == str(tmp_path / "plant.fmu")
    for name in ("y", "u"):
        assert np.array_equal(built_in[name], with_fmu[name]), name
    assert "a1_true" not in with_fmu.columns
    reseeded = selftune.simulate(scenario_for_fmu(base), steps=120,
                                 process={"fmu": "plant.fmu", "fmu_parameters": {"seed": 9}})
    assert not np.array_equal(reseeded["y"], with_fmu["y"])  # the FMU's own noise, from another seed
    with pytest.raises(selftune.ScenarioError, match="process.fmu_parameters.nope: .* has no variable named 'nope'"):
        selftune.simulate(scenario_for_fmu(base), steps=5, process={"fmu": "plant.fmu", "fmu_parameters": {"nope": 1}})


def scenario_for_fmu(path):
    """The scenario of a file as a dict, its process table emptied (the FMU carries the process)."""
    with open(path, "rb") as f:
        s = tomllib.load(f)
    s["process"] = {}
    return s
