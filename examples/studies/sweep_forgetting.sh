#!/usr/bin/env bash
# Sweeps the built-in loop over the estimator's forgetting factor and 20 noise seeds (6 x 20 = 120 runs on
# all cores), then the same sweep in four shards merged back, and checks that the two tables are equal.
# Usage: sweep_forgetting.sh [SELFTUNE]   (default build/bin/selftune)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
selftune=${1:-$here/../../build/bin/selftune}
vary=(--vary estimator.forgetting=0.95:1.0:0.01 --vary seed=1..20)
out="selftune-out/sweep_forgetting"
"$selftune" sweep "${vary[@]}" --out "$out/whole"
for i in 0 1 2 3; do "$selftune" sweep "${vary[@]}" --shard "$i/4" -q --out "$out/shard$i"; done
"$selftune" sweep merge "$out"/shard* --out "$out/merged"
cmp "$out/whole/sweep.csv" "$out/merged/sweep.csv" && echo "the merged shards equal the whole sweep"
