// Running a scenario's controller against a real plant, and serving a scenario's process as a plant: the
// `selftune control` and `selftune plant` commands as library calls. The wire formats and the [safety]
// keys are described in docs/control.md.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace selftune {

// A link that cannot be opened or used (an address that cannot be bound, a device that is not there).
class LinkFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ControlOptions {
    std::string scenario;               // a TOML file; empty: the built-in scenario
    std::vector<std::string> set;       // KEY=VALUE overrides, as simulate --set
    std::string io = "stdio";           // udp:HOST:PORT, serial:DEVICE:BAUD or stdio
    bool lockstep = false;              // no clock: each measurement is answered at once
    std::optional<double> duration;     // seconds; default the scenario's steps
    std::optional<std::string> out;     // output folder; default the scenario's output.dir
    std::vector<std::string> block_path;
    bool quiet = false;                 // no summary
};

// Runs the controller side of the scenario against the link until its duration is up, the plant ends, a
// missed-deadline stop or SIGINT/SIGTERM; writes the safe output, publishes result.csv and summary.json
// and prints the summary (on standard error when the link is stdio). Returns 0, or 3 when a fault was
// still latched at the end or the loop failed; throws ScenarioError (usage), LinkFailure, HostError and the
// publisher's errors. A run stopped by a signal returns after publishing; the caller then ends by it.
int run_control(const ControlOptions& o);

// Serves the scenario's process (noise, model changes, load) over UDP: real time at T0, or in lockstep
// with the controller. Returns 0 when the controller or the duration ended it.
int run_plant(const ControlOptions& o);

} // namespace selftune
