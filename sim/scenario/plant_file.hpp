// A plant model the simulator does not form itself (a co-simulation FMU), behind two small interfaces: the
// file, opened once when its scenario is loaded, and the instances each run steps. sim/scenario/ knows only
// these interfaces; the FMU importer above the simulator provides them (set_plant_file_opener).
#pragma once

#include <memory>
#include <string>

#include "scenario/scenario.hpp"

namespace selftune::sim {

// One instance of the plant, at a sampling instant.
class PlantInstance {
public:
    virtual ~PlantInstance() = default;
    // y at the current sampling instant; NaN once the plant has failed.
    virtual double output() const = 0;
    // Holds u over one sample period and moves to the next sampling instant. A failure of the plant does not
    // throw: it is kept in failure() and the output becomes NaN, so that the run stops with its verdict.
    virtual void advance(double u) = 0;
    // Why the plant stopped (the call, its status, the time and the plant's own message); empty while it runs.
    virtual const std::string& failure() const = 0;
};

class PlantFile {
public:
    virtual ~PlantFile() = default;
    // A fresh instance, initialised with the scenario's parameters, at time 0. Throws ScenarioError naming
    // the key when the plant cannot be set up.
    virtual std::unique_ptr<PlantInstance> instantiate(const ProcessSettings& ps, double T0) const = 0;
    // Whether instances may exist at the same time (and run on different threads).
    virtual bool concurrent_instances() const = 0;
};

// Opens the file named by ps.fmu (already an absolute path) for a scenario with sample period T0: checks it,
// fills in ps.fmu_input and ps.fmu_output when they were left out, checks ps.fmu_parameters and ps.fmu_step
// against it. Throws ScenarioError naming the key.
using PlantFileOpener = std::shared_ptr<const PlantFile> (*)(ProcessSettings& ps, double T0);

// Set once by a program that can import FMUs, before it loads a scenario; without one a scenario that names
// an FMU is refused.
void set_plant_file_opener(PlantFileOpener opener);
PlantFileOpener plant_file_opener();

} // namespace selftune::sim
