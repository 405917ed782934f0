"""selftune from Python: the 36 self-tuning controller blocks and the closed-loop simulator.

    import selftune
    selftune.blocks()                                   # the catalogue, as `selftune blocks --json`
    b = selftune.Block("law_coef", params=[0.1])
    U = b.run(X)                                        # one row of X per step, as `selftune run`
    r = selftune.simulate("examples/ramp_tracking.toml", estimator__forgetting=0.98)
    r["y"], r.summary["metrics"]["IAE"]

Errors are selftune.BlockError and selftune.ScenarioError (both selftune.Error and ValueError), with the
messages the command line prints.
"""
import json as _json
import math as _math
import os as _os
import re as _re

import numpy as _np

from ._selftune import Block, BlockError, Error, ScenarioError, blocks, scenario_keys, version
from . import _selftune

try:  # the build tree knows where its plug-ins are; an installation finds them beside the libraries
    from ._build_tree import BLOCK_DIRS as _BUILD_BLOCK_DIRS

    _selftune._set_default_block_path(list(_BUILD_BLOCK_DIRS))
except ImportError:
    pass

__all__ = ["Block", "BlockError", "Error", "Result", "ScenarioError", "blocks", "scenario_keys", "simulate",
           "version"]
__version__ = version()


class Result:
    """One simulated run: every column of result.csv by name (1-D float64 arrays, NaN where result.csv
    leaves a field empty) and the summary that summary.json holds (its "files" list empty: nothing is
    written)."""

    def __init__(self, names, arrays, summary_json, synthesis, law):
        self._names = list(names)
        self._columns = dict(zip(self._names, arrays))
        self._summary = _json.loads(summary_json)
        self._synthesis = synthesis
        self._law = law

    @property
    def names(self):
        """The column names in the order of result.csv's header."""
        return self._names

    @property
    def columns(self):
        """Every column by name, each a 1-D float64 array with one value per step."""
        return self._columns

    @property
    def summary(self):
        """summary.json of the run as a dict: the resolved scenario, the blocks, the metrics, the verdict."""
        return self._summary

    @property
    def synthesis(self):
        """The synthesis block the run used."""
        return self._synthesis

    @property
    def law(self):
        """The control law the run used."""
        return self._law

    def __getitem__(self, name):
        return self.columns[name]

    def __contains__(self, name):
        return name in self.columns

    def __len__(self):
        return len(next(iter(self.columns.values()))) if self.columns else 0

    def __repr__(self):
        return f"selftune.Result({self.synthesis} + {self.law}, {len(self)} steps, columns {self.names})"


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
    """--set changes from a value; a dict sets each of its keys below `prefix`."""
    if isinstance(value, dict):
        for k, v in value.items():
            _changes(f"{prefix}.{k}", v, out)
    elif isinstance(value, (bool, _np.bool_)):
        out.append((prefix, bool(value)))
    elif isinstance(value, (int, _np.integer)):
        out.append((prefix, int(value)))
    elif isinstance(value, (float, _np.floating)):
        out.append((prefix, float(value)))
    elif isinstance(value, str):
        out.append((prefix, value))  # --set's text: TOML syntax, a bare word taken as a string
    elif isinstance(value, (list, tuple, _np.ndarray)):
        out.append((prefix, _toml_value(value, prefix)))
    else:
        raise TypeError(f"simulate: {prefix}: cannot set a {type(value).__name__}")


def simulate(scenario=None, file=None, *, overrides=None, block_path=None, **keys):
    """Run a self-tuning loop, as `selftune simulate` does, and return a Result (columns and summary).

    scenario: None (the built-in scenario), TOML text, or a dict of keys and sections (nested dicts),
        read as the scenario file with that content would be.
    file: a scenario file (TOML).
    overrides: a dict of dotted keys, as --set KEY=VALUE: {"estimator.forgetting": 0.98}.
    keys: the same as keyword arguments, a double underscore for each dot: estimator__forgetting=0.98,
        steps=1000; a dict value sets each of its keys: controller={"synthesis": "pole2_r"}.
    block_path: folders to load the plug-ins from (default: SELFTUNE_BLOCK_PATH, else the installed ones).

    Overrides apply in order (overrides first, then keyword arguments), each checked as --set checks it.
    Nothing is written to disk.
    """
    if scenario is not None and file is not None:
        raise TypeError("simulate: give a scenario or a file, not both")
    text, source = None, "(scenario text)"
    if isinstance(scenario, dict):
        text, source = scenario_toml(scenario), "(scenario dict)"
    elif isinstance(scenario, str):
        text = scenario
    elif isinstance(scenario, _os.PathLike):
        file = scenario
    elif scenario is not None:
        raise TypeError("simulate: scenario must be a dict, TOML text or None")
    if file is not None:
        file = _os.fspath(file)
    changes = []
    for k, v in (overrides or {}).items():
        _changes(k, v, changes)
    for k, v in keys.items():
        _changes(k.replace("__", "."), v, changes)
    if block_path is not None:
        block_path = [_os.fspath(d) for d in ([block_path] if isinstance(block_path, (str, _os.PathLike)) else block_path)]
    return Result(*_selftune._simulate(text, source, file, changes, block_path))
