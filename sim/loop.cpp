// One step of the self-tuning loop, in the order a sampled loop runs: measure, control, apply.
#include "loop.hpp"

namespace selftune::sim {

Loop::Loop(const Scenario& s, const Wiring& w, ControllerBlocks& blocks)
    : plant_(s, w.order), controller_(s, w, blocks), setpoint_(s.setpoint) {}

const StepRecord& Loop::step() {
    const double y = plant_.measure();
    const double w = setpoint_.at(controller_.time());
    const double u = controller_.step(y, w);
    rec_ = controller_.record();
    rec_.true_theta = plant_.true_theta();
    plant_.apply(u);
    rec_.between = plant_.between();
    return rec_;
}

} // namespace selftune::sim
