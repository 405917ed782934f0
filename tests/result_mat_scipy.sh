#!/usr/bin/env bash
# result.mat read by scipy.io.loadmat: every column equals result.csv's numbers exactly and the summary struct
# equals summary.json's metrics. Exit 77 (skipped) when no python3 has SciPy (Debian: python3-scipy) installed;
# a SciPy that is installed but fails to import is a failure, with Python's message.
set -euo pipefail
selftune="$1"
dir="$2"
python=""
for p in python3 /usr/bin/python3; do
    if command -v "$p" >/dev/null 2>&1 &&
        "$p" -c 'import importlib.util, sys; sys.exit(importlib.util.find_spec("scipy") is None)' >/dev/null 2>&1; then
        python="$p"
        break
    fi
done
if [ -z "$python" ]; then
    echo "skipped: no python3 with SciPy (Debian package python3-scipy); result.mat is checked through matio only"
    exit 77
fi
rm -rf "$dir"
"$selftune" simulate --steps 150 --set output.mat=true --set output.every=2 --no-plot -q --out "$dir"
"$python" - "$dir" <<'PY'
import csv, json, math, sys
import scipy.io
d = sys.argv[1]
m = scipy.io.loadmat(d + "/result.mat")
with open(d + "/result.csv") as f:
    rows = list(csv.reader(f))
header, rows = rows[0], rows[1:]
assert len(rows) == 75, len(rows)
names = [str(c[0]) for c in m["columns"][0]]
assert names == header, (names, header)
variables = [str(c[0]) for c in m["variables"][0]]
for i, (name, var) in enumerate(zip(header, variables)):
    col = m[var]
    assert col.shape == (len(rows), 1), (name, col.shape)
    for k, row in enumerate(rows):
        want = float(row[i]) if row[i] != "" else math.nan
        got = float(col[k, 0])
        assert (math.isnan(want) and math.isnan(got)) or want == got, (name, k, row[i], got)
metrics = json.load(open(d + "/summary.json"))["metrics"]
s = m["summary"][0, 0]
# Every number among summary.json's metrics is in the struct with the same value, and so is every field
# of the struct that summary.json has (null there: NaN here).
numbers = [f for f, v in metrics.items() if isinstance(v, (int, float))]
assert len(numbers) >= 9, numbers
for f in numbers + [f for f in s.dtype.names if f in metrics]:
    got = float(s[f][0, 0])
    assert (metrics[f] is None and math.isnan(got)) or got == float(metrics[f]), (f, s[f], metrics[f])
print("result.mat read by scipy", scipy.__version__ if hasattr(scipy, "__version__") else "", "matches result.csv and summary.json")
PY
rm -rf "$dir"
