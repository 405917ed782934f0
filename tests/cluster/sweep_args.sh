# shellcheck shell=bash
# The sweep that the cluster tests split into shards: 3 forgetting factors x 2 syntheses (blocks without
# tuning inputs) x 2 seeds = 12 runs of 200 steps of the built-in loop. Sourced by sweep_shard.sh and sweep_check.sh, so both run the same sweep.
# shellcheck disable=SC2034,SC2054 # used by the scripts that source this; the commas are in the values
SWEEP_ARGS=(--steps 200 --no-plot --set controller.synthesis=ug2_back --set "controller.tuning={}"
    --vary estimator.forgetting=0.97:0.99:0.01
    --vary controller.synthesis=ug2_back,fset2_a
    --vary seed=1..2)
