// The closed self-tuning loop: the plant side and the controller side stepped together, with the set point,
// every block driven through the host.
//
// sim/loop/ is the wing that runs the loop, above sim/scenario/ and below everything else: the simulated
// process and its plant side (with the load and the measurement noise), the set point, the estimator, the
// wiring of blocks by element names (wiring), the controller side, and the loop itself (this file). It reads
// a Scenario and yields one StepRecord per step; metrics, verdicts and files are the business of the wings
// above it.
#pragma once

#include <span>
#include <vector>

#include "loop/controller_side.hpp"
#include "loop/estimator.hpp"
#include "loop/plant_side.hpp"
#include "scenario/scenario.hpp"
#include "loop/setpoint.hpp"
#include "loop/wiring.hpp"

namespace selftune::sim {

// Each step: the plant's measured y(k), the set point w(k), the controller's u(k) from them, then u(k)
// applied to the plant. The controller side and the plant side share nothing else (the excitation and the
// noise are separate seeded streams), so either one run alone on the other's recorded signals reproduces
// the loop's run.
class Loop {
public:
    Loop(const Scenario& s, const Wiring& w, ControllerBlocks& blocks);
    // One step k; returns what it did (valid until the next step).
    const StepRecord& step() {
        const double y = plant_.measure();
        const double w = setpoint_.at(controller_.time());
        const double u = controller_.step(y, w);
        plant_.apply(u);
        // The true model of step k: the plant brings it up to date at the next measure(), not at apply().
        controller_.add_process(plant_.true_theta(), plant_.between(), plant_.sampled_model());
        return controller_.record();
    }
    long long k() const { return controller_.k(); }
    long long held_nonfinite() const { return controller_.held_nonfinite(); }
    long long limited() const { return controller_.limited(); }
    // Steps of the first held and the first limited u; -1 when there was none.
    long long first_held() const { return controller_.first_held(); }
    long long first_limited() const { return controller_.first_limited(); }
    const Wiring& wiring() const { return controller_.wiring(); }
    const Scenario& scenario() const { return controller_.scenario(); }
    // The synthesis block's output of the latest step.
    std::span<const double> coefficients() const { return controller_.coefficients(); }
    int order() const { return controller_.order(); }
    const Estimator& estimator() const { return controller_.estimator(); }
    // The true model in the estimator's layout for the current process, when it lies in the class.
    const std::vector<double>* true_theta() const { return plant_.true_theta(); }
    // The process as sampled at T0 now, whether or not it lies in the model class.
    const DiscreteModel& process_model() const { return plant_.process().model(); }
    // The same, or null when no model of the process is known (an FMU).
    const DiscreteModel* sampled_process() const { return plant_.sampled_model(); }
    const ControllerSide& controller() const { return controller_; }
    const PlantSide& plant() const { return plant_; }

private:
    PlantSide plant_; // first: a process that cannot be formed is the error reported before the estimator's
    ControllerSide controller_;
    Setpoint setpoint_;
};

} // namespace selftune::sim
