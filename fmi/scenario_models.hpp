// The two halves of a scenario's self-tuning loop as FMU models: the controller (estimator, synthesis
// block, law, actuator limits, start-up excitation, u(k-1)) with w and y in and u out, and the plant
// (process, measurement noise, model changes, load) with u in and y out. Each runs the simulator's own
// controller or plant side, so a co-simulation of the two in the loop's order is the simulated loop.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fmu_model.hpp"

namespace selftune::fmi {

enum class LoopHalf { Controller, Plant };

// The scenario keys that become the FMU's parameters (every number of the half's sections, under its
// dotted name), with the scenario's values as start values and the key table's meaning and range as
// description. Throws ScenarioError for a scenario that cannot be loaded.
std::vector<ModelParameter> scenario_parameters(LoopHalf half, const std::string& toml_text);

// The model of a half, its scenario the text given, its plug-ins looked for in block_dir.
std::unique_ptr<Model> make_scenario_model(LoopHalf half, const std::string& toml_text,
                                           const std::vector<std::string>& param_names,
                                           const std::vector<double>& params, const std::string& block_dir);

} // namespace selftune::fmi
