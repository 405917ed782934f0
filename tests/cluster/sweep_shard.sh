#!/usr/bin/env bash
# One shard of the cluster tests' sweep into WORK/shardINDEX. Inside a Slurm job array the shard comes from
# SLURM_ARRAY_TASK_ID and SLURM_ARRAY_TASK_COUNT (so the array exercises them); elsewhere from --shard.
# Usage: sweep_shard.sh SELFTUNE WORK INDEX COUNT
set -euo pipefail
selftune=$1 work=$2 index=$3 count=$4
# shellcheck source=tests/cluster/sweep_args.sh
source "$(dirname "${BASH_SOURCE[0]}")/sweep_args.sh"
shard=()
[ -n "${SLURM_ARRAY_TASK_ID:-}" ] || shard=(--shard "$index/$count")
exec "$selftune" sweep "${SWEEP_ARGS[@]}" "${shard[@]}" -q --out "$work/shard$index"
