// `selftune compare` and `selftune sweep` (with `sweep merge`): the studies of selftune/studies.hpp run from
// the command line; the commands parse, call the library with its files asked for, and print its table.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "simulate_command.hpp"

namespace selftune::app {

struct CompareOptions {
    SimulateOptions base;             // scenario, --set, --steps, --out, --block-path, --no-plot, -q
    std::string designs;              // comma-separated; empty: every block of the scenario's model order
    bool all = false;
    unsigned jobs = 0;                // 0: one per hardware thread
    std::string sort;                 // a study column; empty: the designs in the order given
};

struct SweepOptions {
    SimulateOptions base;
    std::vector<std::string> vary;
    std::string shard;                // I/N; empty: from SLURM_ARRAY_TASK_ID/COUNT, else the whole sweep
    unsigned jobs = 0;
    bool keep_runs = false;
    std::string group_by;             // comma-separated axes; empty: no sweep_summary.csv
    std::string plot_metrics;         // the metrics sweep.svg shows; empty: the default set
    bool merge_no_plot = false;       // sweep merge: no sweep.svg
    // sweep merge
    std::vector<std::string> merge_dirs;
    std::string merge_out;
};

CLI::App* add_compare_command(CLI::App& app, CompareOptions& opts);
int run_compare_command(const CompareOptions& opts);

// Adds `sweep` and its `merge`; returns both.
std::pair<CLI::App*, CLI::App*> add_sweep_command(CLI::App& app, SweepOptions& opts);
int run_sweep_command(const SweepOptions& opts);
int run_sweep_merge_command(const SweepOptions& opts);

} // namespace selftune::app
