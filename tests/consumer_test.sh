#!/usr/bin/env bash
# Installs the build into a temporary prefix, moves the installation elsewhere, builds tests/consumer out of
# tree against it (with find_package, then with pkg-config), runs it from another folder and compares what
# it computed through the installed libraries with the installed `selftune eval` and `selftune simulate`.
# Arguments: BUILD_DIR SOURCE_DIR WORK_DIR
set -euo pipefail
build=$1 src=$2 work=$3
steps=60
rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$work/staged" >/dev/null
# An installation finds its plug-ins, its plot module and its libraries relative to itself.
mv "$work/staged" "$work/prefix"
prefix=$work/prefix
bash "$src/tests/run_paths_test.sh" "$prefix" >/dev/null || { bash "$src/tests/run_paths_test.sh" "$prefix"; exit 1; }
libdir=$(cd "$prefix" && ls -d lib*/pkgconfig | head -1 | xargs dirname)

fail() { echo "consumer test: $*" >&2; exit 1; }

# The installed command, run from an unrelated folder, as the reference.
mkdir -p "$work/ref"
cd "$work/ref"
env -u SELFTUNE_BLOCK_PATH "$prefix/bin/selftune" eval ug2_back -- -1.25 0.25 0.5 0.125 1 >eval.txt
env -u SELFTUNE_BLOCK_PATH "$prefix/bin/selftune" simulate --steps $steps --out sim -q
[ -s sim/plot.svg ] || fail "the installed command wrote no plot"
"$prefix/bin/selftune" --version | grep -qx "selftune $(sed -n 's/.*"selftune_version": "\(.*\)".*/\1/p' sim/summary.json)" ||
    fail "selftune --version and summary.json's selftune_version differ"

# With find_package.
cmake -S "$src/tests/consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/cmake-build" >/dev/null
# With pkg-config.
PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config --exists selftune || fail "pkg-config does not find selftune"
# shellcheck disable=SC2046
c++ -O2 $(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config --cflags selftune) "$src/tests/consumer/consumer.cpp" \
    $(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config --libs selftune) -o "$work/pc-consumer"

for kind in cmake pc; do
    exe=$work/cmake-build/consumer
    [ $kind = pc ] && exe=$work/pc-consumer
    mkdir -p "$work/run-$kind"
    cd "$work/run-$kind"
    env -u SELFTUNE_BLOCK_PATH "$exe" . $steps || fail "$kind consumer failed"
    cmp eval.txt "$work/ref/eval.txt" || fail "$kind consumer: the block's output differs from selftune eval"
    cmp result.csv "$work/ref/sim/result.csv" || fail "$kind consumer: the columns differ from result.csv"
    python3 - "$work/ref/sim/summary.json" summary.json metrics.txt <<'PY' || fail "$kind consumer: the summary differs"
import json, sys
ref, got = json.load(open(sys.argv[1])), json.load(open(sys.argv[2]))
ref.pop("files"); got.pop("files")
assert ref == got, "summary.json differs"
m = dict(l.split() for l in open(sys.argv[3]))
for k in ("IAE", "ISE", "control_effort"):
    assert float(m[k]) == ref["metrics"][k], k

PY
done
# The Python package, where the installation put it, finds the installed libraries and plug-ins.
pydir=$prefix/lib/python3/dist-packages
if [ -d "$pydir/selftune" ]; then
    mkdir -p "$work/run-python"
    cd "$work/run-python"
    env -u SELFTUNE_BLOCK_PATH PYTHONPATH="$pydir" /usr/bin/python3 - "$work/ref" $steps <<'PY' ||
import csv, sys
import selftune
ref, steps = sys.argv[1], int(sys.argv[2])
assert "/dist-packages/selftune/" in selftune.__file__, selftune.__file__
y = selftune.Block("ug2_back").eval([-1.25, 0.25, 0.5, 0.125, 1])
assert " ".join("%.17g" % v for v in y) == open(ref + "/eval.txt").read().strip(), "eval differs"
rows = list(csv.reader(open(ref + "/sim/result.csv")))
r = selftune.simulate(steps=steps)
assert r.names == rows[0], "columns differ"
assert [float(row[2]) for row in rows[1:]] == r["y"].tolist(), "y differs"
PY
        fail "the installed Python package disagrees with selftune eval and simulate"
fi
echo "consumer test: find_package and pkg-config consumers (and the Python package) agree with selftune eval and simulate"
