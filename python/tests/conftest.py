# What the Python tests share: the selftune command of the same build, run as a user would.
import os
import pathlib
import subprocess

import pytest

EXE = os.environ.get("SELFTUNE_EXE", "selftune")
SOURCE_DIR = pathlib.Path(os.environ.get("SELFTUNE_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))


def run_cli(*args, stdin=None, cwd=None):
    """The command's exit status, standard output and standard error."""
    p = subprocess.run([EXE, *map(str, args)], input=stdin, capture_output=True, text=True, cwd=cwd)
    return p.returncode, p.stdout, p.stderr


@pytest.fixture
def cli():
    return run_cli


@pytest.fixture
def examples():
    return SOURCE_DIR / "examples"
