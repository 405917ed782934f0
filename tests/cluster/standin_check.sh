#!/usr/bin/env bash
# Checks the stand-in shards' outputs: each shard wrote result.csv and summary.json, its result.csv is
# byte for byte the one the same simulation writes here in one process, and no two shards ran the same
# seed. Usage: standin_check.sh SELFTUNE WORK COUNT
set -euo pipefail
selftune=$1 work=$2 count=$3
status=0
for ((i = 0; i < count; i++)); do
    shard=$work/shard$i
    for f in result.csv summary.json; do
        if [ ! -s "$shard/$f" ]; then
            echo "standin_check: shard $i wrote no $f in $shard" >&2
            status=1
        fi
    done
    [ -s "$shard/result.csv" ] || continue
    "$selftune" simulate --steps 200 --set "seed=$((i + 1))" --no-plot -q --out "$work/local$i"
    if ! cmp -s "$shard/result.csv" "$work/local$i/result.csv"; then
        echo "standin_check: shard $i's result.csv differs from the same run made in one process" >&2
        status=1
    fi
    if ((i > 0)) && cmp -s "$shard/result.csv" "$work/shard0/result.csv"; then
        echo "standin_check: shard $i's result.csv is shard 0's: the shards did not get their own seed" >&2
        status=1
    fi
done
exit "$status"
