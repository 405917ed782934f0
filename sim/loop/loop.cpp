// The closed loop's setup: the plant side, then the controller side, over the same scenario.
#include "loop/loop.hpp"

namespace selftune::sim {

Loop::Loop(const Scenario& s, const Wiring& w, ControllerBlocks& blocks)
    : plant_(s, w.order), controller_(s, w, blocks), setpoint_(s.setpoint) {}

} // namespace selftune::sim
