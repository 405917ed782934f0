#!/usr/bin/env bash
# Stand-in for one shard of a sweep: shard INDEX simulates the built-in loop with seed INDEX+1 into
# WORK/shardINDEX. Usage: standin_shard.sh SELFTUNE WORK INDEX COUNT
set -euo pipefail
selftune=$1 work=$2 index=$3
exec "$selftune" simulate --steps 200 --set "seed=$((index + 1))" --no-plot -q --out "$work/shard$index"
