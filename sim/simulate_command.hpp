// The `selftune simulate` subcommand: run a self-tuning loop from a scenario and write its results.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace selftune::sim {

struct SimulateOptions {
    std::string scenario;               // empty: the built-in scenario
    std::vector<std::string> set;       // key=value overrides
    std::optional<long long> steps;
    std::optional<std::string> out;
    std::vector<std::string> block_path;
    bool no_plot = false;
    bool quiet = false;
    bool print_scenario = false;        // print the resolved scenario and stop
};

CLI::App* add_simulate_command(CLI::App& app, SimulateOptions& opts);

// Runs the scenario; returns the exit status (0, 2 for a scenario or block error, 1 for a failure on the way).
int run_simulate_command(const SimulateOptions& opts);

} // namespace selftune::sim
