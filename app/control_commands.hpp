// `selftune control` and `selftune plant`: a scenario's controller run against a plant at its sample
// rate, and its process served as a plant; the command line over include/selftune/control.hpp.
#pragma once

#include <utility>

#include <CLI/CLI.hpp>

#include "selftune/control.hpp"

namespace selftune::app {

struct ControlCommandOptions {
    ControlOptions control, plant;
};

// Adds both commands; returns them.
std::pair<CLI::App*, CLI::App*> add_control_commands(CLI::App& app, ControlCommandOptions& opts);
int run_control_command(const ControlOptions& opts);
int run_plant_command(const ControlOptions& opts);

} // namespace selftune::app
