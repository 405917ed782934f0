# The README's Python examples run as written, from the clone's folder, against this build.
import re

from conftest import SOURCE_DIR


def readme_python_blocks():
    """The ```python blocks of the README's From Python section, in order."""
    text = (SOURCE_DIR / "README.md").read_text()
    section = text.split("\n## From Python\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```python\n(.*?)```", section, re.S)


def test_the_readme_python_examples_run(monkeypatch):
    blocks = readme_python_blocks()
    assert blocks
    monkeypatch.chdir(SOURCE_DIR)
    for code in blocks:
        exec(compile(code, "README.md (From Python)", "exec"), {})
