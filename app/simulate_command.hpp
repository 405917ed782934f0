// `selftune simulate`: a self-tuning loop from a scenario, in four stages: resolve (everything that can
// refuse the run), run (the loop, with the results streamed or kept on the way), publish (the result
// files, all or none) and report (the printed summary).
#pragma once

#include <signal.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "exit_status.hpp"
#include "loop/loop.hpp"
#include "output/publisher.hpp"
#include "output/run_files.hpp"
#include "results/results.hpp"
#include "results/prepared_run.hpp"
#include "scenario/scenario.hpp"
#include "studies/study.hpp"
#include "loop/wiring.hpp"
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

// Runs a command that writes result files as run_command does, with InterruptHandlers installed: SIGINT
// and SIGTERM stop it and remove its temporary files. SIGXFSZ is ignored meanwhile, so that a file size
// limit (ulimit -f) is a write error to report, not a signal that kills the run with its temporary files
// left behind.
template <class Command>
int with_interrupts(const char* context, Command&& command) {
    sim::InterruptHandlers interrupts;
    struct sigaction ignore {}, saved_xfsz {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &saved_xfsz);
    const int status = run_command(context, std::forward<Command>(command));
    sigaction(SIGXFSZ, &saved_xfsz, nullptr);
    return status;
}

// The scenario with the command line's overrides applied; throws ScenarioError naming the key or option.
sim::Scenario resolve_scenario(const SimulateOptions& opts);

// The scenario text the options name (a file, standard input or the built-in one), with the --set
// overrides and what --steps, --out and --no-plot set: the start of every study, and of simulate itself.
sim::StudyBase study_base(const SimulateOptions& opts);

// The same scenario through the public API: the text, the --set changes read with it, and --steps, --out
// and --no-plot as the keys they stand for, set after everything else (also after a sweep's values).
selftune::Scenario public_scenario(const SimulateOptions& opts);

// The search path for the plug-ins that --block-path gives.
SearchPath search_path(const SimulateOptions& opts);

// Runs every step into a new RunOutput; a progress bar on a terminal unless quiet. Stops with
// PublishError at the first write that fails, with Interrupted at SIGINT or SIGTERM (InterruptHandlers).
std::unique_ptr<sim::RunOutput> run(sim::PreparedRun& r, bool quiet, sim::FaultHook fault = {});

// The summary printed after a run: blocks, metrics, the final estimate, the files written.
void report(const sim::PreparedRun& r, const sim::RunOutput& out, const std::vector<std::string>& files);

} // namespace selftune::app
