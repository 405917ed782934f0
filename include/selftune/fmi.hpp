// FMI co-simulation FMUs of selftune's blocks and of a scenario's controller and process: exporting them, checking any FMU against the format's rules,
// and describing an FMU's variables. Used by the `selftune fmu` commands.
#pragma once

#include <string>
#include <vector>

#include "selftune/block.hpp"

namespace selftune::fmi {

struct BlockExport {
    std::string block;
    std::vector<ParamValue> params; // the block's dialog parameters, each a single number
    int fmi_version = 3;            // 3 or 2
    SearchPath path;                // where the block's plug-in is looked for
};

// Writes the block's co-simulation FMU to `out` (replaced as a whole). A block that cannot be sized with
// the parameters throws HostError with the block's message; a file that cannot be read or written,
// std::runtime_error.
void export_block(const BlockExport& e, const std::string& out);

struct ScenarioExport {
    std::string scenario_file; // a scenario as `selftune simulate` reads it
    int fmi_version = 3;
    SearchPath path; // where the controller's plug-ins are looked for
};

// The whole self-tuning controller of the scenario (estimator, synthesis block, law, actuator limits,
// start-up excitation, u(k-1)) as one co-simulation FMU: inputs w and y, outputs u, the estimate, the
// controller coefficients, trace(P) and a status code; the controller's scenario keys are its parameters.
// A scenario that cannot be read throws ScenarioError naming the file and the key.
void export_controller(const ScenarioExport& e, const std::string& out);
// The scenario's process (with its noise and seed, model changes and load) as a co-simulation FMU:
// input u, output y; the process keys are its parameters.
void export_process(const ScenarioExport& e, const std::string& out);

// Everything in the FMU at `path` that breaks the rules importers check, one line each: the archive, the
// model description, the binary's exported functions, and a short run (instantiate, initialize, a few
// steps, terminate). Empty when there is nothing to report.
std::vector<std::string> check_fmu(const std::string& path);

// The FMU's model, its variables with causality, variability and start values: as lines of text, or as
// one JSON object.
std::string describe_fmu(const std::string& path, bool json);

} // namespace selftune::fmi
