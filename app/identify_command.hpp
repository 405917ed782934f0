// `selftune identify`: the process model from measured u and y in a CSV file (batch least squares, or the
// loop's recursive estimator), its fit, its ultimate point and, on request, what a synthesis block designs
// from it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace selftune::app {

struct IdentifyOptions {
    std::string data;                     // the CSV file
    std::string u, y;                     // column selectors: a header name, or a 1-based number
    std::optional<std::string> time;      // the time column; left out, a column named "time" if there is one
    int order = 2;
    int delay = 0;
    std::optional<double> T0;             // the sample period; left out, the time column's spacing
    bool recursive = false;               // the loop's RLS instead of batch least squares
    // The recursive estimator's settings: the scenario's estimator keys; left out, their defaults.
    std::optional<double> forgetting;
    bool directional = false;
    std::optional<double> p0;
    std::optional<double> trace_max;
    std::optional<std::string> out;       // --recursive: the estimate over time, a CSV file or a folder
    std::optional<std::string> design;    // a synthesis block to run on the identified model
    std::vector<std::string> params;      // its dialog parameters (-p), as eval takes them
    std::vector<std::string> tune;        // its tuning inputs, NAME=VALUE
    std::vector<std::string> block_path;
    std::optional<std::string> validate;  // a second data file the model is judged on
    std::optional<std::string> scenario;  // write the identified loop as a scenario file
    std::optional<std::string> plot;      // measured y against the model's output (.svg, .png, .pdf)
    bool json = false;
};

CLI::App* add_identify_command(CLI::App& app, IdentifyOptions& opts);

// Runs the command; returns its exit status (errors reported on standard error as "selftune: identify: ...").
int run_identify_command(const IdentifyOptions& opts);

} // namespace selftune::app
