# shellcheck shell=bash
# Shared by the cluster tests: their arguments, the per-shard command and the check of the shards' outputs.
# Sourced, not run.
#
# A cluster test runs COUNT shards of one job, each shard as
#     "$SHARD_SCRIPT" SELFTUNE WORK INDEX COUNT
# (INDEX 0..COUNT-1; under Slurm the shard also sees SLURM_ARRAY_TASK_ID and SLURM_ARRAY_TASK_COUNT), then
# checks everything the shards left in WORK with
#     "$CHECK_SCRIPT" SELFTUNE WORK COUNT
# The defaults are a stand-in (four independent `selftune simulate` runs with different seeds, each
# compared with the same run made here in one process). A sweep that is split into shards plugs in by
# setting SHARD_SCRIPT and CHECK_SCRIPT to its own two scripts.

readonly SKIP=77
CLUSTER_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
SHARD_SCRIPT="${SHARD_SCRIPT:-$CLUSTER_DIR/standin_shard.sh}"
CHECK_SCRIPT="${CHECK_SCRIPT:-$CLUSTER_DIR/standin_check.sh}"
SHARDS="${SHARDS:-4}"

say() { echo "${TEST_NAME}: $*" >&2; }
fail() { say "FAILED: $*"; exit 1; }
# A skip is never a pass: the reason is printed and ctest reports the test as skipped. With
# SELFTUNE_REQUIRE_CLUSTER=1 (a machine where the cluster is known to work) a skip is a failure.
skip() {
    if [ "${SELFTUNE_REQUIRE_CLUSTER:-0}" = 1 ]; then
        fail "$* (and SELFTUNE_REQUIRE_CLUSTER=1 forbids skipping)"
    fi
    say "SKIPPED: $*"
    exit "$SKIP"
}

# cluster_args SELFTUNE WORK: checks them and sets SELFTUNE and WORK (absolute; WORK emptied).
cluster_args() {
    (($# == 2)) || { echo "usage: $TEST_NAME SELFTUNE WORK_DIR" >&2; exit 2; }
    [ -x "$1" ] || fail "no selftune executable at $1"
    SELFTUNE="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
    rm -rf "$2"
    mkdir -p "$2"
    WORK="$(cd "$2" && pwd)"
    [ -x "$SHARD_SCRIPT" ] || fail "the shard command $SHARD_SCRIPT is not an executable"
    [ -x "$CHECK_SCRIPT" ] || fail "the check $CHECK_SCRIPT is not an executable"
    export SELFTUNE WORK
}
