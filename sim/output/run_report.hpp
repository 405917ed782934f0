// The summary printed after a run, as text.
#pragma once

#include <string>
#include <vector>

#include "output/run_files.hpp"

namespace selftune::sim {

// The lines `selftune simulate` prints for the run, its output and the files written (names as the last
// part of each path).
std::string run_report(const PreparedRun& r, const RunOutput& run, const std::vector<std::string>& files);

} // namespace selftune::sim
