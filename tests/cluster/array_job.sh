#!/usr/bin/env bash
#SBATCH --job-name=selftune-shards
# One task of a job array: records which task it is, then runs the shard command for this task.
# SHARD_SCRIPT, SELFTUNE and WORK come from the submitting environment (sbatch exports it); the index
# and count from Slurm.
set -euo pipefail
echo "slurm_job=$SLURM_ARRAY_JOB_ID slurm_task=$SLURM_ARRAY_TASK_ID slurm_count=$SLURM_ARRAY_TASK_COUNT" \
    >"$WORK/logs/$SLURM_JOB_NAME-$SLURM_ARRAY_TASK_ID.task"
exec "$SHARD_SCRIPT" "$SELFTUNE" "$WORK" "$SLURM_ARRAY_TASK_ID" "$SLURM_ARRAY_TASK_COUNT"
