// What the controller and the plant commands share: the scenario as a real-time run reads it, and where
// the blocks are loaded from.
#pragma once

#include "block.hpp"
#include "scenario/scenario.hpp"
#include "selftune/control.hpp"

namespace selftune::control {

// The scenario file (or the built-in one) with the --set overrides; --duration gives its steps and --out
// its folder. Throws ScenarioError naming the option or key.
sim::Scenario control_scenario(const ControlOptions& o);
SearchPath search_path(const ControlOptions& o);

} // namespace selftune::control
