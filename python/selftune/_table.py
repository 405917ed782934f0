"""Named columns as NumPy arrays, the shape every selftune result takes (a run's result.csv, a study's table)."""
import collections.abc as _abc

import numpy as _np


def _same_column(a, b):
    """Equal columns: numbers bit for bit (NaN equal to NaN, -0 told from 0), text value for value."""
    if a.dtype.kind == "f" and b.dtype.kind == "f":
        return a.shape == b.shape and _np.array_equal(a.view(_np.uint64), b.view(_np.uint64))
    return a.shape == b.shape and _np.array_equal(a, b)


class Table(_abc.Mapping):
    """A table as a mapping of column names to columns, in the order of the CSV header the command line
    writes: iterating gives the names, len() their number, table[name] the column, a 1-D NumPy array with
    one value per row (float64 for numbers, NaN where the CSV cell is empty; str for text)."""

    def __init__(self, columns):
        self._columns = {}
        for name, values in columns:
            self._columns[name] = (_np.asarray(values, dtype=_np.float64) if isinstance(values, _np.ndarray)
                                   else _np.array(values, dtype=str))
        self._names = list(self._columns)

    @property
    def names(self):
        """The column names in the order of the CSV header."""
        return self._names

    @property
    def columns(self):
        """Every column by name (a dict of 1-D arrays)."""
        return self._columns

    @property
    def rows(self):
        """The number of rows, the length of every column."""
        return len(self._columns[self._names[0]]) if self._names else 0

    def __getitem__(self, name):
        try:
            return self._columns[name]
        except (KeyError, TypeError):
            raise KeyError(f"no column {name!r}; the columns are {', '.join(self._names)}") from None

    def __iter__(self):
        return iter(self._names)

    def __len__(self):
        return len(self._names)

    def __eq__(self, other):
        if type(other) is not type(self):
            return NotImplemented
        return self._names == other._names and all(_same_column(a, other._columns[n]) for n, a in self._columns.items())

    __hash__ = None

    def to_pandas(self):
        """The table as a pandas DataFrame with the same columns, one row per row (needs pandas: Debian's
        python3-pandas)."""
        try:
            import pandas
        except ImportError:
            raise ImportError("to_pandas needs pandas (Debian: apt-get install python3-pandas)") from None
        return pandas.DataFrame({n: self._columns[n] for n in self._names}, columns=list(self._names))

    def __repr__(self):
        shown = ", ".join(self._names[:6]) + (", ..." if len(self._names) > 6 else "")
        return f"selftune.{type(self).__name__}({self.rows} rows, {len(self._names)} columns: {shown})"
