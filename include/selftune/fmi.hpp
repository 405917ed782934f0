// FMI co-simulation FMUs of selftune's blocks: exporting one, checking any FMU against the format's rules,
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

// Everything in the FMU at `path` that breaks the rules importers check, one line each: the archive, the
// model description, the binary's exported functions, and a short run (instantiate, initialize, a few
// steps, terminate). Empty when there is nothing to report.
std::vector<std::string> check_fmu(const std::string& path);

// The FMU's model, its variables with causality, variability and start values: as lines of text, or as
// one JSON object.
std::string describe_fmu(const std::string& path, bool json);

} // namespace selftune::fmi
