#!/usr/bin/env bash
# How much faster `selftune sweep --keep-runs` makes N runs than N separate `selftune simulate` processes
# writing the same files (result.csv, summary.json, plot.svg), both on the same cores: the sweep on one
# thread per core, the processes as many at a time as there are cores. Prints each repetition, then the
# median and [min-max] of both wall times and of their ratio.
#
#   bench/kept_runs_ratio.sh [SELFTUNE] [CORES] [RUNS] [REPEATS] [-- EXTRA SWEEP/SIMULATE OPTIONS]
#   e.g. bench/kept_runs_ratio.sh build-rel/bin/selftune 9,10 100 5
set -euo pipefail
exe=${1:-build/bin/selftune}
cores=${2:-0}
runs=${3:-100}
repeats=${4:-5}
shift $(($# < 4 ? $# : 4))
[ "${1:-}" = "--" ] && shift
extra=("$@")
exe=$(realpath "$exe")
# Cores as taskset takes them ("9,10", "2-5"): their count is the number of threads and of processes.
jobs=$(taskset -c "$cores" nproc)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
stats() { # median [min-max] of the numbers on standard input
    sort -g | awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
                                        printf "%.3f [%.3f-%.3f]", m, v[1], v[NR] }'
}

echo "runs=$runs cores=$cores (jobs=$jobs) repeats=$repeats selftune=$exe ${extra[*]:-}"
: >"$work/sweep" && : >"$work/separate" && : >"$work/ratio"
for ((rep = 1; rep <= repeats; rep++)); do
    rm -rf "$work/out"
    t0=$(now)
    taskset -c "$cores" "$exe" sweep --vary "seed=1..$runs" --keep-runs -j "$jobs" -q --out "$work/out" \
        ${extra[@]+"${extra[@]}"} >/dev/null
    t1=$(now)
    rm -rf "$work/out"
    mkdir -p "$work/out"
    seq 1 "$runs" | taskset -c "$cores" xargs -P "$jobs" -I{} "$exe" simulate --set seed={} -q --out "$work/out/{}" \
        ${extra[@]+"${extra[@]}"} >/dev/null
    t2=$(now)
    sweep=$(seconds "$t0" "$t1")
    separate=$(seconds "$t1" "$t2")
    ratio=$(awk -v a="$separate" -v b="$sweep" 'BEGIN { printf "%.2f", a / b }')
    echo "  repeat $rep: sweep --keep-runs ${sweep} s, separate processes ${separate} s, ratio ${ratio}x"
    echo "$sweep" >>"$work/sweep"
    echo "$separate" >>"$work/separate"
    echo "$ratio" >>"$work/ratio"
done
echo "sweep --keep-runs -j$jobs:    $(stats <"$work/sweep") s"
echo "separate processes ($jobs at a time): $(stats <"$work/separate") s"
echo "ratio:                     $(stats <"$work/ratio") x"
