#!/usr/bin/env bash
# Runs the shards as a real Slurm job array on a private one-node cluster started for the test.
# Usage: slurm_array_test.sh SELFTUNE WORK_DIR   (SHARD_SCRIPT, CHECK_SCRIPT, SHARDS: see common.sh)
#
# It starts the cluster (scripts/slurm/one_node.sh), submits `sbatch --array=0-3 --wait`, checks that every
# task completed with exit code 0 and ran as its own array task, checks the outputs, and stops the
# cluster whatever happens. Before that it submits a small array with one task that fails on purpose and
# checks that the failure is seen, so a broken check cannot pass the real array. Exits 77 (skipped) when
# Slurm cannot be started on this machine, with the reason.
set -euo pipefail
TEST_NAME=slurm_array_test
# shellcheck source=tests/cluster/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cluster_args "$@"
ONE_NODE="$CLUSTER_DIR/../../scripts/slurm/one_node.sh"

CLUSTER=""
cleanup() {
    if [ -n "$CLUSTER" ]; then bash "$ONE_NODE" stop "$CLUSTER" || true; fi
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

status=0
CLUSTER=$(bash "$ONE_NODE" start --owner $$ 2> >(tee "$WORK/one_node.log" >&2)) || status=$?
if ((status == SKIP)); then
    CLUSTER=""
    skip "$(sed -n 's/^one_node: cannot start Slurm here: /Slurm cannot be started here: /p' "$WORK/one_node.log" | tail -n 1)"
fi
((status == 0)) || { CLUSTER=""; fail "one_node.sh start exited with status $status"; }
export SLURM_CONF="$CLUSTER/slurm.conf"
mkdir -p "$WORK/logs"

# submit_array NAME SHARD_SCRIPT TASKS: submits and waits; sets JOB and SUBMIT_STATUS.
submit_array() {
    local name=$1 shard=$2 tasks=$3
    SUBMIT_STATUS=0
    JOB=$(SHARD_SCRIPT="$shard" timeout 300 sbatch --parsable --wait --array="0-$((tasks - 1))" \
        --job-name="$name" --chdir="$WORK" --output="$WORK/logs/$name-%a.out" --time=10 --ntasks=1 \
        --cpus-per-task=1 --export=ALL "$CLUSTER_DIR/array_job.sh") || SUBMIT_STATUS=$?
    JOB=${JOB%%;*}
    [ -n "$JOB" ] || fail "sbatch submitted no job for $name (status $SUBMIT_STATUS)"
}

# task_states JOB: one line per array task, "INDEX STATE EXITCODE", sorted by index.
task_states() {
    scontrol -o show job "$1" | sed -n 's/.*ArrayTaskId=\([0-9]*\) .*JobState=\([A-Z_]*\) .*ExitCode=\([0-9:]*\).*/\1 \2 \3/p' |
        sort -n
}

# The harness sees a failing task: task 1 of 3 exits 3.
cat >"$WORK/failing_shard.sh" <<'SHARD'
#!/usr/bin/env bash
[ "$3" != 1 ] || exit 3
SHARD
chmod +x "$WORK/failing_shard.sh"
submit_array failcheck "$WORK/failing_shard.sh" 3
((SUBMIT_STATUS != 0)) || fail "sbatch --wait reported success for an array with a failing task"
expected=$'0 COMPLETED 0:0\n1 FAILED 3:0\n2 COMPLETED 0:0'
got=$(task_states "$JOB")
[ "$got" = "$expected" ] || fail "the failing array's tasks are reported as"$'\n'"$got"$'\n'"instead of"$'\n'"$expected"
say "a failing task is seen (array job $JOB)"

submit_array shards "$SHARD_SCRIPT" "$SHARDS"
got=$(task_states "$JOB")
say "array job $JOB: $(tr '\n' ';' <<<"$got")"
if ((SUBMIT_STATUS != 0)); then
    for f in "$WORK"/logs/shards-*.out; do [ -s "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }; done
    fail "sbatch --wait exited with status $SUBMIT_STATUS"
fi
expected=$(for ((i = 0; i < SHARDS; i++)); do echo "$i COMPLETED 0:0"; done)
[ "$got" = "$expected" ] || fail "the tasks are reported as"$'\n'"$got"$'\n'"instead of"$'\n'"$expected"
for ((i = 0; i < SHARDS; i++)); do
    grep -qsx "slurm_job=$JOB slurm_task=$i slurm_count=$SHARDS" "$WORK/logs/shards-$i.task" ||
        fail "shard $i did not run as task $i of $SHARDS of array job $JOB: $(cat "$WORK/logs/shards-$i.task" 2>&1)"
done
"$CHECK_SCRIPT" "$SELFTUNE" "$WORK" "$SHARDS" || fail "the shards' outputs are wrong (see above)"
say "$SHARDS array tasks ran and their outputs check"
