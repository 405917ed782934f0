"""selftune from Python: the 36 self-tuning controller blocks, the closed-loop simulator and its studies.

    import selftune
    selftune.blocks()                                   # the catalogue, as `selftune blocks --json`
    b = selftune.Block("law_coef", params=[0.1])
    U = b.run(X)                                        # one row of X per step, as `selftune run`
    r = selftune.simulate("examples/ramp_tracking.toml", estimator__forgetting=0.98)
    r["y"], r.summary["metrics"]["IAE"], list(r)       # a column, the summary, every column's name
    c = selftune.compare(designs="ug2_back,pole2_k_v1", sort="IAE")   # as `selftune compare`
    c["design"], c["IAE"], c.to_pandas()
    s = selftune.sweep(vary={"estimator.forgetting": [0.97, 0.99], "seed": "1..5"}, group_by="estimator.forgetting")
    m = selftune.identify("examples/data/step_test.csv", u="u", y="y", design="pole2_m_v1")
    m.parameters, m.fit_percent, m.design.outputs

Errors are selftune.BlockError, selftune.ScenarioError and selftune.DataError (each a selftune.Error and a
ValueError), with the messages the command line prints; a file that cannot be read raises OSError.
"""
import json as _json
import math as _math
import os as _os
import re as _re

import numpy as _np

from ._selftune import Block, BlockError, DataError, Error, ScenarioError, blocks, scenario_keys, version
from . import _selftune
from ._table import Table

try:  # the build tree knows where its plug-ins are; an installation finds them beside the libraries
    from ._build_tree import BLOCK_DIRS as _BUILD_BLOCK_DIRS

    _selftune._set_default_block_path(list(_BUILD_BLOCK_DIRS))
except ImportError:
    pass

__all__ = ["Block", "BlockError", "CompareResult", "DataError", "Error", "IdentifiedDesign", "IdentifyResult", "Result",
           "ScenarioError", "SweepResult", "Table", "blocks", "compare", "identify", "scenario_keys", "simulate",
           "sweep", "sweep_merge", "version"]
__version__ = version()


class Result(Table):
    """One simulated run, a mapping of column names to columns: every column of result.csv by name (1-D
    float64 arrays, NaN where result.csv leaves a field empty; iterating gives the names in the header's
    order, len() their number) and the summary that summary.json holds (its "files" list empty: nothing
    is written)."""

    def __init__(self, names, arrays, pending_summary, synthesis, law):
        # The columns come as float64 arrays, each its own: nothing for Table's conversion to do.
        self._columns = dict(zip(names, arrays))
        self._names = list(self._columns)
        # Worked out at the first look (the end-of-run analyses and summary.json's text): a loop of runs may
        # never need it.
        self._pending_summary = pending_summary
        self._summary = None
        self._synthesis = synthesis
        self._law = law

    @property
    def summary(self):
        """summary.json of the run as a dict: the resolved scenario, the blocks, the metrics, the verdict."""
        if self._summary is None:
            self._summary = _json.loads(self._pending_summary.json())
        return self._summary

    def __getstate__(self):
        # A copy or a pickle holds the summary itself: the run it is worked out from stays with this one.
        state = dict(self.__dict__)
        state["_summary"], state["_pending_summary"] = self.summary, None
        return state

    @property
    def synthesis(self):
        """The synthesis block the run used."""
        return self._synthesis

    @property
    def law(self):
        """The control law the run used."""
        return self._law

    @property
    def steps(self):
        """The number of steps the run kept, the length of every column."""
        return self.rows

    def __eq__(self, other):
        same = super().__eq__(other)
        return same if same is NotImplemented else same and self.summary == other.summary

    __hash__ = None

    def __repr__(self):
        return f"selftune.Result({self.synthesis} + {self.law}, {self.steps} steps, columns {self.names})"


_BARE_KEY = _re.compile(r"^[A-Za-z0-9_-]+$")


def _toml_key(k):
    if not isinstance(k, str):
        raise TypeError(f"scenario: key {k!r} is not a string")
    return k if _BARE_KEY.match(k) else _json.dumps(k, ensure_ascii=False)


def _toml_value(v, where):
    """A Python value as TOML text: numbers with every digit (repr is the shortest round trip), strings
    quoted, sequences as arrays, dicts as inline tables."""
    if isinstance(v, (bool, _np.bool_)):
        return "true" if v else "false"
    if isinstance(v, (int, _np.integer)):
        return str(int(v))
    if isinstance(v, (float, _np.floating)):
        f = float(v)
        if _math.isnan(f):
            return "nan"
        if _math.isinf(f):
            return "inf" if f > 0 else "-inf"
        return repr(f)
    if isinstance(v, str):
        return _json.dumps(v, ensure_ascii=False)
    if isinstance(v, dict):
        return "{ " + ", ".join(f"{_toml_key(k)} = {_toml_value(x, f'{where}.{k}')}" for k, x in v.items()) + " }"
    if isinstance(v, (list, tuple, _np.ndarray)):
        return "[" + ", ".join(_toml_value(x, where) for x in (v.tolist() if isinstance(v, _np.ndarray) else v)) + "]"
    raise TypeError(f"scenario: {where}: cannot write a {type(v).__name__} as a scenario value")


def scenario_toml(scenario):
    """A scenario given as a dict (sections as nested dicts) as the TOML text of a scenario file."""
    top, sections = [], []
    for k, v in scenario.items():
        if isinstance(v, dict):
            sections.append(f"\n[{_toml_key(k)}]")
            sections += [f"{_toml_key(sk)} = {_toml_value(sv, f'{k}.{sk}')}" for sk, sv in v.items()]
        else:
            top.append(f"{_toml_key(k)} = {_toml_value(v, k)}")
    return "\n".join(top + sections) + "\n"


def _changes(prefix, value, out):
    """--set KEY=VALUE changes from a value; a dict sets each of its keys below `prefix`, an empty dict makes
    the table at `prefix` empty (as --set KEY={} does)."""
    if isinstance(value, dict):
        if not value:
            out.append(f"{prefix}={{}}")
        for k, v in value.items():
            _changes(f"{prefix}.{k}", v, out)
    elif isinstance(value, str):
        out.append(f"{prefix}={value}")  # --set's text: TOML syntax, a bare word taken as a string
    elif isinstance(value, (bool, int, float, list, tuple, _np.bool_, _np.integer, _np.floating, _np.ndarray)):
        out.append(f"{prefix}={_toml_value(value, prefix)}")
    else:
        raise TypeError(f"{prefix}: cannot set a {type(value).__name__}")


def _names_a_file(text):
    """Whether a str given as the scenario is a file's name rather than TOML text: it names an existing
    file, or it has neither an "=" nor a line break (which every TOML scenario setting has; an empty or
    blank str is the empty scenario)."""
    try:
        if _os.path.isfile(text):
            return True
    except ValueError:  # a NUL byte: no file's name
        return False
    return bool(text.strip()) and "=" not in text and "\n" not in text


def _scenario_source(scenario, file, command):
    """(TOML text, its name in messages, file) from simulate's scenario and file arguments."""
    if scenario is not None and file is not None:
        raise TypeError(f"{command}: give a scenario or a file, not both")
    text, source = None, "(scenario text)"
    if isinstance(scenario, dict):
        text, source = scenario_toml(scenario), "(scenario dict)"
    elif isinstance(scenario, str):
        if _names_a_file(scenario):
            if not _os.path.exists(scenario):
                # The command line's message, and why a str was taken for a file's name.
                raise ScenarioError(f"{scenario}: cannot read the scenario file: No such file or directory "
                                    f"(a str with neither \"=\" nor a line break is a file's name; "
                                    f"scenario text holds key = value lines)")
            file = scenario
        else:
            text = scenario
    elif isinstance(scenario, _os.PathLike):
        file = scenario
    elif scenario is not None:
        raise TypeError(f"{command}: scenario must be a dict, TOML text, a file's name or path, or None; "
                        f"got a {type(scenario).__name__}")
    if file is not None:
        file = _os.fspath(file)
    return text, source, file


def _change_list(overrides, keys):
    """The --set changes of overrides (dotted keys) and then of keyword arguments (__ for each dot)."""
    changes = []
    for k, v in (overrides or {}).items():
        _changes(k, v, changes)
    for k, v in keys.items():
        _changes(k.replace("__", "."), v, changes)
    return changes


def _block_dirs(block_path):
    if block_path is None:
        return None
    return [_os.fspath(d) for d in ([block_path] if isinstance(block_path, (str, _os.PathLike)) else block_path)]


def simulate(scenario=None, file=None, *, overrides=None, block_path=None, **keys):
    """Run a self-tuning loop, as `selftune simulate` does, and return a Result (columns and summary).

    scenario: None (the built-in scenario); a dict of keys and sections (nested dicts), read as the
        scenario file with that content would be; a pathlib.Path or other path object, read as a file;
        or a str, which is a file's name when it names an existing file or holds neither an "=" nor a
        line break (simulate("examples/ramp_tracking.toml")), and TOML text otherwise
        (simulate("steps = 300")). A file that cannot be read is refused with its name and the reason.
    file: a scenario file (TOML), by name or path, whatever the name looks like.
    overrides: a dict of dotted keys, as --set KEY=VALUE: {"estimator.forgetting": 0.98}.
    keys: the same as keyword arguments, a double underscore for each dot: estimator__forgetting=0.98,
        steps=1000; a dict value sets each of its keys and leaves the table's others as they are:
        controller={"synthesis": "pole2_r"}; an empty dict empties the table:
        controller={"synthesis": "ug2_back", "tuning": {}}.
    block_path: folders to load the plug-ins from (default: SELFTUNE_BLOCK_PATH, else the installed ones).

    The changes (overrides first, then keyword arguments, later ones winning) are read together and checked
    once all are applied, as several --set options are: a change may rely on another (setpoint={"kind":
    "file", "file": ..., "column": "w"}). Nothing is written to disk.
    """
    text, source, file = _scenario_source(scenario, file, "simulate")
    changes = _change_list(overrides, keys)
    return Result(*_selftune._simulate(text, source, file, changes, _block_dirs(block_path)))


# The studies use simulate's handling of scenarios and changes above.
from .studies import (CompareResult, IdentifiedDesign, IdentifyResult, SweepResult, compare, identify,  # noqa: E402
                      sweep, sweep_merge)
