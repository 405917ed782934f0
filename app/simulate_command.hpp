// `selftune simulate`: a self-tuning loop from a scenario, run to its result files by the public API
// (simulate_to_files) with a progress bar, its summary printed; and the scenario and search path that every
// command taking a scenario reads from its options.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "exit_status.hpp"
#include "selftune/interrupts.hpp"
#include "selftune/simulator.hpp"

namespace selftune::app {

struct SimulateOptions {
    std::string scenario;               // empty: the built-in scenario; "-": read from standard input
    std::vector<std::string> set;       // key=value overrides
    std::optional<long long> steps;
    std::optional<std::string> out;
    std::vector<std::string> block_path;
    bool no_plot = false;
    bool quiet = false;
    bool print_scenario = false;        // print the resolved scenario and stop
};

CLI::App* add_simulate_command(CLI::App& app, SimulateOptions& opts);

// Runs the command; returns its exit status (errors reported on standard error as "selftune: simulate: ...").
int run_simulate_command(const SimulateOptions& opts);

// Runs a command that writes result files as run_command does, stopping on SIGINT and SIGTERM with its
// temporary files removed (StopOnSignals).
template <class Command>
int with_interrupts(const char* context, Command&& command) {
    StopOnSignals stop;
    return run_command(context, std::forward<Command>(command));
}

// The scenario the options name (a file, standard input or the built-in one), the --set changes read with
// it, and --steps, --out and --no-plot as the keys they stand for, set after everything else (also after a
// sweep's values): the start of every study, and of simulate itself.
Scenario scenario_of(const SimulateOptions& opts);

// The search path for the plug-ins that --block-path gives.
SearchPath search_path(const SimulateOptions& opts);

} // namespace selftune::app
