#!/usr/bin/env bash
# Checks the cluster tests' sweep: every shard wrote its table, each table holds the runs of its own slice,
# `selftune sweep merge` joins them (given in reverse order) into a table byte for byte the one the same
# sweep writes in one process, and the merge refuses a shard of another sweep.
# Usage: sweep_check.sh SELFTUNE WORK COUNT
set -euo pipefail
selftune=$1 work=$2 count=$3
# shellcheck source=tests/cluster/sweep_args.sh
source "$(dirname "${BASH_SOURCE[0]}")/sweep_args.sh"
status=0
shards=()
for ((i = count - 1; i >= 0; i--)); do
    for f in sweep.csv sweep.json; do
        if [ ! -s "$work/shard$i/$f" ]; then
            echo "sweep_check: shard $i wrote no $f in $work/shard$i" >&2
            status=1
        fi
    done
    { grep -qx " *\"index\": $i" "$work/shard$i/sweep.json" && grep -qx " *\"count\": $count," "$work/shard$i/sweep.json"; } 2>/dev/null ||
        { echo "sweep_check: shard $i's sweep.json is not shard $i of $count" >&2; status=1; }
    shards+=("$work/shard$i")
done
((status == 0)) || exit "$status"
"$selftune" sweep merge "${shards[@]}" --out "$work/merged" || { echo "sweep_check: the merge failed" >&2; exit 1; }
"$selftune" sweep "${SWEEP_ARGS[@]}" -q --out "$work/whole"
for f in sweep.csv sweep.json; do
    if ! cmp "$work/merged/$f" "$work/whole/$f"; then
        echo "sweep_check: the merged $f differs from the one-process sweep's" >&2
        status=1
    fi
done
rows=$(($(wc -l <"$work/whole/sweep.csv") - 1))
((rows == 12)) || { echo "sweep_check: the sweep has $rows runs, not 12" >&2; status=1; }
# A shard of a sweep over other values is refused, with status 2 and nothing merged.
"$selftune" sweep --steps 200 --no-plot --vary seed=1..3 -q --out "$work/foreign"
if "$selftune" sweep merge "${shards[0]}" "$work/foreign" --out "$work/mixed" 2>"$work/mixed.err"; then
    echo "sweep_check: a shard of another sweep was merged" >&2
    status=1
elif [ -e "$work/mixed/sweep.csv" ] || ! grep -q 'a shard of sweep' "$work/mixed.err"; then
    echo "sweep_check: the refused merge wrote a table or did not say why: $(cat "$work/mixed.err")" >&2
    status=1
fi
exit "$status"
