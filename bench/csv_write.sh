#!/usr/bin/env bash
# result.csv against the disk: the whole run of a long simulation writing result.csv (about 600 MB), the same
# run with result.csv off, and the same bytes written with one write(2) per large buffer into the same
# folder (write_yardstick); each repeated, median [min-max] in seconds. Every run goes into a new folder, so
# that none pays for removing an earlier run's file, and starts with the dirty pages written back (sync).
# Usage: bench/csv_write.sh BUILD_DIR [REPEATS] [STEPS] [FOLDER]; pin it with taskset as the figures need.
set -euo pipefail
build=${1:?usage: csv_write.sh BUILD_DIR [REPEATS] [STEPS] [FOLDER]}
reps=${2:-5}
steps=${3:-2100000}
made=""
if [ -n "${4:-}" ]; then dir=$4; else dir=$(mktemp -d "${TMPDIR:-/tmp}/selftune-csv-write.XXXXXX"); made=1; fi
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
scenario="$root/examples/ziegler_nichols.toml"
mkdir -p "$dir"

seconds() { local t0 t1; t0=$(date +%s%N); "$@" >/dev/null; t1=$(date +%s%N); awk "BEGIN {print ($t1 - $t0) / 1e9}"; }
summary() { sort -g | awk '{v[NR]=$1} END {printf "median %.3f s [%.3f-%.3f] over %d runs\n", (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2), v[1], v[NR], NR}'; }

csv=() nocsv=() plain=()
for ((i = 0; i < reps; ++i)); do
    rm -rf "$dir/run"; sync
    csv+=("$(seconds "$build/bin/selftune" simulate "$scenario" --steps "$steps" --no-plot --out "$dir/run")")
    sync
    plain+=("$("$build/bin/write_yardstick" "$dir/run/result.csv" | awk '{print $4}')")
    rm -rf "$dir/run"; sync
    nocsv+=("$(seconds "$build/bin/selftune" simulate "$scenario" --steps "$steps" --no-plot --set output.csv=false --out "$dir/run")")
done
echo "selftune simulate, $steps steps, result.csv:   $(printf '%s\n' "${csv[@]}" | summary)"
echo "the same with output.csv = false:          $(printf '%s\n' "${nocsv[@]}" | summary)"
echo "its bytes, one write(2) per 1 MiB buffer:  $(printf '%s\n' "${plain[@]}" | summary)"
rm -rf "$dir/run"
if [ -n "$made" ]; then rmdir "$dir"; fi
