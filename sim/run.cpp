// One run of a scenario as a library call: resolving it to blocks and a loop.
#include "run.hpp"

#include "setpoint.hpp"

namespace selftune::sim {

PreparedRun::PreparedRun(Scenario s, const SearchPath& path)
    : scenario(std::move(s)), wiring(resolve_wiring(scenario, Setpoint(scenario.setpoint))), blocks(wiring, path),
      loop(scenario, wiring, blocks) {}

Metrics metrics_for(const Scenario& s) {
    return Metrics(s.T0, s.setpoint.kind == SetpointKind::Steps || s.setpoint.kind == SetpointKind::Square);
}

} // namespace selftune::sim
