// The model-description half of `fmu check`, on its own: the rules a modelDescription.xml must follow.
#pragma once

#include <string>
#include <vector>

namespace selftune::fmi {

class Fmu;

// Every rule the document breaks, one line each; empty when it follows them all.
std::vector<std::string> check_model_description(const std::string& xml);

// `fmu check` in two halves, on an FMU already unpacked: first the archive's and the model description's
// rules (nothing of the binary is loaded), then the binary's (it loads, exports every function, reports
// its version, and runs a few steps). An importer runs the second only when the first found nothing.
std::vector<std::string> check_fmu_description(const Fmu& fmu);
std::vector<std::string> check_fmu_binary(Fmu& fmu);

} // namespace selftune::fmi
