// Compiled into each program that imports FMUs (the command, the shared simulator library, tests): its
// scenarios may name an FMU as their process from the start.
#include "fmu_plant.hpp"

namespace {
const bool fmu_plants_enabled = (selftune::fmi::enable_fmu_plants(), true);
} // namespace
