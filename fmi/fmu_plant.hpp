// A co-simulation FMU as the process of a simulated loop: opened and checked once per file, one instance per
// run, u held over each sample period and y read at the sampling instants.
#pragma once

#include <memory>

#include "scenario/plant_file.hpp"

namespace selftune::fmi {

// Opens process.fmu for a scenario (sim::PlantFileOpener): the archive unpacked safely, `fmu check`'s rules
// on the archive and the model description before the binary is loaded, then the binary's; the input and
// output resolved, the parameters and the step checked against the model description. A file already open
// (the same path, size and modification time) is shared. Throws ScenarioError naming the key.
std::shared_ptr<const sim::PlantFile> open_fmu_plant(sim::ProcessSettings& ps, double T0);

// Lets this program's scenarios name an FMU as their process (sim::set_plant_file_opener).
void enable_fmu_plants();

} // namespace selftune::fmi
