#!/usr/bin/env bash
# Runs the shards with GNU parallel, four at a time, and checks them as the Slurm test does.
# Usage: parallel_test.sh SELFTUNE WORK_DIR   (SHARD_SCRIPT, CHECK_SCRIPT, SHARDS: see common.sh)
# Exits 77 (skipped) when GNU parallel is not installed (scripts/setup.sh installs it).
set -euo pipefail
TEST_NAME=parallel_test
# shellcheck source=tests/cluster/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cluster_args "$@"

command -v parallel >/dev/null 2>&1 || skip "GNU parallel is not installed (scripts/setup.sh installs Debian's parallel)"
parallel --version 2>/dev/null | grep -q '^GNU parallel' ||
    skip "$(command -v parallel) is not GNU parallel (moreutils has a parallel of its own)"

# A shard takes its index from the command line here, never from a Slurm job this test may run inside.
unset SLURM_ARRAY_TASK_ID SLURM_ARRAY_TASK_COUNT SLURM_ARRAY_JOB_ID
status=0
timeout 300 parallel --will-cite -j4 --joblog "$WORK/joblog" "$SHARD_SCRIPT" "$SELFTUNE" "$WORK" '{}' "$SHARDS" \
    ::: $(seq 0 $((SHARDS - 1))) || status=$?
cat "$WORK/joblog" >&2
((status == 0)) || fail "parallel exited with status $status ($status shards failed, or above 100: parallel itself failed)"
# The job log: one line per shard, exit value (column 7) 0 and no signal (column 8); the command ends
# with the shard index and count.
got=$(awk 'NR > 1 && $7 == 0 && $8 == 0 { print $(NF - 1) }' "$WORK/joblog" | sort -n | tr '\n' ' ')
expected=$(seq 0 $((SHARDS - 1)) | tr '\n' ' ')
[ "$got" = "$expected" ] || fail "the job log shows shards '$got' succeeded, not '$expected'"
"$CHECK_SCRIPT" "$SELFTUNE" "$WORK" "$SHARDS" || fail "the shards' outputs are wrong (see above)"
say "$SHARDS shards ran under GNU parallel and their outputs check"
