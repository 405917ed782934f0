"""Studies from Python: compare synthesis blocks on one loop, sweep a loop over scenario values, identify a
process model from measured data. Each runs what `selftune compare`, `selftune sweep` and `selftune
identify` run, with the same numbers bit for bit, and writes no file."""
import json as _json
import os as _os

import numpy as _np

from . import _selftune
from ._selftune import ScenarioError
from ._table import Table


def _names(value, what):
    """A list of names from a str ("a,b" as the command line takes it) or a sequence of str."""
    if value is None:
        return []
    if isinstance(value, str):
        return [v for v in value.split(",") if v] if value else []
    value = list(value)
    for v in value:
        if not isinstance(v, str):
            raise TypeError(f"{what}: expected names (str), got a {type(v).__name__}")
    return value


def _jobs(jobs):
    if isinstance(jobs, bool) or not isinstance(jobs, (int, _np.integer)) or jobs < 0:
        raise ScenarioError(f"jobs: must be a whole number, 0 for one run per hardware thread; got {jobs!r}")
    return int(jobs)


def _vary_value(key, v):
    """One value of a varied key as the command line's list writes it."""
    if isinstance(v, (bool, _np.bool_)):
        return "true" if v else "false"
    if isinstance(v, (int, _np.integer)):
        return str(int(v))
    if isinstance(v, (float, _np.floating)):
        return repr(float(v))
    if isinstance(v, str):
        if "," in v or not v.strip():
            raise ScenarioError(f"vary {key}: a value cannot be empty or hold a comma, got {v!r}")
        return v
    raise TypeError(f"sweep: vary {key}: cannot vary over a {type(v).__name__}")


def _vary(vary):
    """--vary KEY=LIST arguments from a dict {key: LIST text or values}, a "KEY=LIST" str, or a sequence of them."""
    if isinstance(vary, dict):
        out = []
        for key, values in vary.items():
            if not isinstance(key, str):
                raise TypeError(f"sweep: vary: key {key!r} is not a str")
            if isinstance(values, str):
                out.append(f"{key}={values}")
            else:
                values = list(values.tolist() if isinstance(values, _np.ndarray) else values)
                if not values:
                    raise ScenarioError(f"vary {key}: no values")
                out.append(f"{key}=" + ",".join(_vary_value(key, v) for v in values))
        return out
    return _names([vary] if isinstance(vary, str) else vary, "sweep: vary")


def _study_call(scenario, file, overrides, block_path, keys, command):
    from . import _block_dirs, _change_list, _scenario_source

    text, source, file = _scenario_source(scenario, file, command)
    return dict(text=text, source=source, file=file, changes=_change_list(overrides, keys),
                block_path=_block_dirs(block_path))


class CompareResult(Table):
    """The comparison of synthesis blocks on one loop, a table as compare.csv holds it: one row per design,
    the columns design, law, each metric (float64, NaN where not measured), verdict and note."""

    def __init__(self, d):
        super().__init__(d["columns"])
        self._x_best = d["x_best"]
        self._json = _json.loads(d["json"])
        self._report = d["report"]

    @property
    def designs(self):
        """The synthesis blocks in the table's order (its design column as a list)."""
        return self["design"].tolist()

    @property
    def x_best(self):
        """Per row the sort column (IAE without sort) over the best of the designs that ran and whose loop
        did not fail, as the printed table's x_best; NaN where there is no value."""
        return self._x_best

    @property
    def json(self):
        """compare.json as a dict: the resolved base scenario and a record per design."""
        return self._json

    @property
    def scenario(self):
        """The resolved base scenario every design ran (compare.json's "scenario")."""
        return self._json["scenario"]

    @property
    def report(self):
        """The table as `selftune compare` prints it."""
        return self._report


class SweepResult(Table):
    """A sweep over the combinations of varied values, a table as sweep.csv holds it: one row per run, the
    columns run, each varied key (float64 when all its values are numbers, else str), each metric and
    verdict."""

    def __init__(self, d):
        super().__init__(d["columns"])
        self._grouped = None if d["summary"] is None else Table(d["summary"])
        self._id = d["id"]
        self._total_runs = d["total_runs"]
        self._shard = tuple(d["shard"])
        self._runs = range(*d["runs"])
        self._steps = d["steps"]
        self._json = _json.loads(d["json"])
        self._report = d["report"]

    @property
    def grouped(self):
        """With group_by, the runs grouped as sweep_summary.csv holds them (a Table: the grouping keys, runs,
        the verdict counts and each metric's mean, sd, min and max); None without."""
        return self._grouped

    @property
    def id(self):
        """What is simulated and what is varied: the shards of one sweep share it."""
        return self._id

    @property
    def total_runs(self):
        """The number of runs of the whole sweep (of every shard)."""
        return self._total_runs

    @property
    def shard(self):
        """(index, count): this is shard index of count equal slices of the runs; (0, 1) for the whole sweep."""
        return self._shard

    @property
    def runs(self):
        """The run numbers of this shard, a range."""
        return self._runs

    @property
    def steps(self):
        """The number of steps of each run."""
        return self._steps

    @property
    def json(self):
        """sweep.json as a dict: the id, the resolved base scenario, the axes, the shard and the runs."""
        return self._json

    @property
    def report(self):
        """The lines `selftune sweep` prints for the sweep."""
        return self._report


def compare(scenario=None, file=None, *, designs=None, sort=None, jobs=0, overrides=None, block_path=None, **keys):
    """Run one scenario once with each of several synthesis blocks, as `selftune compare` does, and return a
    CompareResult (compare.csv's table, compare.json, the printed table). Nothing is written.

    scenario, file, overrides, keys, block_path: the scenario and its changes, as simulate takes them.
    designs: the synthesis blocks ("ug2_back,pole2_k_v1" or a list of names); None: every synthesis block
        of the scenario's model order. Each runs with the law it is meant for; the tuning inputs the scenario
        lacks come from the block's defaults (the row's note names them).
    sort: a metric column ("IAE", "settling_last", ...) to order the rows by, smallest first; the designs
        that did not run or whose loop failed last.
    jobs: runs at a time; 0, one per hardware thread.

    A design that cannot run the scenario is a row with verdict "skipped" and the reason in note; a name that
    is no synthesis block, or a sort that is no metric column, raises ScenarioError.
    """
    call = _study_call(scenario, file, overrides, block_path, keys, "compare")
    if sort is not None and not isinstance(sort, str):
        raise TypeError(f"compare: sort must be a metric column's name, got a {type(sort).__name__}")
    return CompareResult(_selftune._compare(designs=_names(designs, "compare: designs"), sort=sort or "",
                                            jobs=_jobs(jobs), **call))


def sweep(scenario=None, file=None, *, vary, shard=None, group_by=None, jobs=0, overrides=None, block_path=None,
          **keys):
    """Run one scenario for every combination of varied key values, as `selftune sweep` does, and return a
    SweepResult (sweep.csv's table, sweep_summary.csv's with group_by, sweep.json, the printed lines).
    Nothing is written.

    scenario, file, overrides, keys, block_path: the base scenario and its changes, as simulate takes them.
    vary: the axes, in order (the last varies fastest): a dict of key to values, either a sequence
        ({"estimator.forgetting": [0.97, 0.99], "controller.synthesis": ["ug2_back", "pole2_dual"]}; a str
        is written as on the command line, a bare word a string) or the command line's list text
        ({"seed": "1..20", "estimator.forgetting": "0.95:1.0:0.01"}); or "KEY=LIST" strings as --vary takes.
    shard: "I/N" or (I, N): only shard I (from 0) of N equal slices of the runs.
    group_by: varied keys ("seed" or a list) to group the runs by in the grouped table.
    jobs: runs at a time; 0, one per hardware thread.

    Every run equals the same run made alone (simulate with the base's changes and then the run's values).
    A combination that cannot run raises ScenarioError naming the run and its values, before any run starts.
    """
    call = _study_call(scenario, file, overrides, block_path, keys, "sweep")
    if isinstance(shard, tuple):
        shard = "/".join(str(int(v)) for v in shard)
    elif shard is not None and not isinstance(shard, str):
        raise TypeError(f"sweep: shard must be \"I/N\" or (I, N), got a {type(shard).__name__}")
    return SweepResult(_selftune._sweep(vary=_vary(vary), shard=shard or "",
                                        group_by=_names(group_by, "sweep: group_by"), jobs=_jobs(jobs),
                                        **call))


def sweep_merge(folders, *, group_by=None):
    """The whole sweep from the output folders of its shards (each holding the sweep.json a shard wrote), as
    `selftune sweep merge` joins them, as a SweepResult; nothing is written.

    folders: the shards' folders (names or paths), in any order.
    group_by: varied keys ("seed" or a list) to group the runs by in the grouped table.

    Shards of different sweeps, a run missing or given twice raise ScenarioError; a folder without a
    readable sweep.json raises OSError.
    """
    if isinstance(folders, (str, _os.PathLike)):
        folders = [folders]
    return SweepResult(_selftune._sweep_merge(folders=[_os.fspath(f) for f in folders],
                                              group_by=_names(group_by, "sweep_merge: group_by")))


class IdentifiedDesign:
    """What a synthesis block designed, run once on the identified model."""

    def __init__(self, d):
        self._d = d

    @property
    def block(self):
        """The synthesis block."""
        return self._d["block"]

    @property
    def law(self):
        """The control law its output is laid out for (None when it has none)."""
        return self._d["law"]

    @property
    def inputs(self):
        """The block's inputs by element name, in order: the model, T0, the tuning inputs."""
        return dict(zip(self._d["input_names"], self._d["inputs"].tolist()))

    @property
    def outputs(self):
        """The coefficients it wrote, by element name in order (q0, q1, ... as the law reads them)."""
        return dict(zip(self._d["output_names"], self._d["outputs"].tolist()))

    @property
    def derived(self):
        """The inputs and parameters not given but derived, as "NAME=VALUE" texts."""
        return list(self._d["derived"])

    def __repr__(self):
        return f"selftune.IdentifiedDesign({self.block}: {self.outputs})"


class IdentifyResult:
    """A process model identified from measured data, its fit, its ultimate point and, when asked, what a
    synthesis block designs from it: what `selftune identify --json` prints."""

    def __init__(self, d, order, delay):
        self._d = d
        self._order = order
        self._delay = delay
        self._design = None if d["design"] is None else IdentifiedDesign(d["design"])

    @property
    def samples(self):
        """The number of samples read."""
        return self._d["samples"]

    @property
    def data_columns(self):
        """The names of the u, y and (when there is one) time columns read."""
        return list(self._d["columns"])

    @property
    def order(self):
        """The model order, 2 or 3."""
        return self._order

    @property
    def delay(self):
        """The input delay d in samples: b1 multiplies u(k-1-d)."""
        return self._delay

    @property
    def names(self):
        """The parameter names, interleaved as the synthesis blocks read them: a1 b1 a2 b2 [a3 b3]."""
        return list(self._d["names"])

    @property
    def theta(self):
        """The parameters in the order of names, a float64 array."""
        return self._d["theta"]

    @property
    def parameters(self):
        """The parameters by name."""
        return dict(zip(self._d["names"], self._d["theta"].tolist()))

    @property
    def process(self):
        """The model as a scenario's process table, {"a": [a1, ...], "b": [b1, ...], "delay": d}:
        simulate({"T0": r.T0, "process": r.process}) runs a loop on it."""
        theta = self._d["theta"].tolist()
        return {"a": theta[0::2], "b": theta[1::2], "delay": self._delay}

    @property
    def regression_rows(self):
        """The number of samples the fit ran over (those whose regressor lies inside the data)."""
        return self._d["regression_rows"]

    @property
    def residual_std(self):
        """sqrt(sum e^2 / (rows - parameters)) of the one-step residual e(k) = y(k) - phi(k)' theta."""
        return self._d["residual_std"]

    @property
    def fit_percent(self):
        """100 (1 - |y - ys| / |y - mean y|), ys the model's own simulated output: 100 is a perfect fit."""
        return self._d["fit_percent"]

    @property
    def simulated(self):
        """ys, the model's simulated output for every sample (the measured y before the first regressor)."""
        return self._d["simulated"]

    @property
    def T0(self):
        """The sample period in seconds; None when neither given nor found in a time column."""
        return self._d["T0"]

    @property
    def T0_source(self):
        """Where T0 came from: "--T0" (given) or "the spacing of column NAME"; empty when unknown."""
        return self._d["T0_source"]

    @property
    def Ku(self):
        """The ultimate gain of the model (with its delay)."""
        return self._d["Ku"]

    @property
    def Tu(self):
        """The ultimate period in seconds; None without T0."""
        return self._d["Tu"]

    @property
    def Tu_samples(self):
        """The ultimate period in samples."""
        return self._d["Tu_samples"]

    @property
    def ultimate_fallback(self):
        """Whether no crossing was found and the ultimate point is the fallback Ku = 1, Tu = 2 T0."""
        return self._d["ultimate_fallback"]

    @property
    def estimator(self):
        """recursive: the estimator's settings used (forgetting, directional, p0, trace_max); None for the
        batch fit."""
        if "forgetting" not in self._d:
            return None
        return {k: self._d[k] for k in ("forgetting", "directional", "p0", "trace_max")}

    @property
    def final_trace_P(self):
        """recursive: trace(P) after the last sample; None for the batch fit."""
        return self._d.get("final_trace_P")

    @property
    def design(self):
        """What the design block made of the model (an IdentifiedDesign); None without design."""
        return self._design

    def __repr__(self):
        return f"selftune.IdentifyResult({self.parameters}, fit {self.fit_percent:.4g} %)"


def identify(data, u, y, *, time=None, order=2, delay=0, T0=None, recursive=False, estimator=None, design=None,
             params=None, tuning=None, block_path=None):
    """Identify the process model y(k) = -a1 y(k-1) - ... + b1 u(k-1-delay) + ... from measured data, as
    `selftune identify` does, and return an IdentifyResult. Nothing is written.

    data: a CSV file with a header line (a result.csv of a run, for example), by name or path.
    u, y: its columns of the process input and the measured output: a header name, or a 1-based number.
    time: its time column (default: a column named time, if any); T0 is its spacing unless T0 is given.
    order: 2 or 3. delay: the input delay in samples.
    recursive: the simulator's recursive least squares over the data instead of the batch fit, with
        estimator, a dict of the scenario's estimator keys ({"forgetting": 0.98, "directional": True,
        "p0": 100, "trace_max": 1e6}, checked with their ranges).
    design: a synthesis block to run once on the model, with params (its dialog parameters, in order) and
        tuning (its tuning inputs by name: {"xi": 0.7, "omega": 0.3}).
    """
    from . import _block_dirs

    if not recursive and estimator:
        raise ScenarioError("estimator: its settings are for the recursive fit (recursive=True)")
    changes = [(f"estimator.{k}", _setting(k, v)) for k, v in (estimator or {}).items()]
    params = [_np.atleast_1d(_np.asarray(p, dtype=_np.float64)).tolist() for p in (params or [])]
    return IdentifyResult(_selftune._identify(data=_os.fspath(data), u=_column("u", u), y=_column("y", y),
                                              time=None if time is None else _column("time", time), order=order,
                                              delay=delay, T0=T0, recursive=bool(recursive), estimator=changes,
                                              design=design, params=params, tuning=dict(tuning or {}),
                                              block_path=_block_dirs(block_path)), order, delay)


def _column(what, v):
    """A column selector as the command line takes it: a header name, or a 1-based number."""
    if isinstance(v, (int, _np.integer)) and not isinstance(v, bool):
        return str(int(v))
    if not isinstance(v, str):
        raise TypeError(f"identify: {what} must be a column's name or 1-based number, got a {type(v).__name__}")
    return v


def _setting(key, v):
    """An estimator setting's value as its key takes it: a bool, a whole number, a number or a str."""
    if isinstance(v, (bool, _np.bool_)):
        return bool(v)
    if isinstance(v, (int, _np.integer)):
        return int(v)
    if isinstance(v, (float, _np.floating)):
        return float(v)
    if isinstance(v, str):
        return v
    raise TypeError(f"identify: estimator {key}: cannot set a {type(v).__name__}")
