// One run of a scenario as a library call: resolving it to blocks and a loop.
#include "results/prepared_run.hpp"

#include <algorithm>
#include <cmath>

#include "loop/setpoint.hpp"

namespace selftune::sim {

SettledScenario::SettledScenario(Scenario s)
    : scenario(std::move(s)), wiring(resolve_wiring(scenario, Setpoint(scenario.setpoint))) {
    settle_controller(scenario, wiring);
}

PreparedRun::PreparedRun(Scenario s, const SearchPath& path) : PreparedRun(SettledScenario(std::move(s)), path) {}

PreparedRun::PreparedRun(SettledScenario s, const SearchPath& path)
    : scenario(std::move(s.scenario)), wiring(std::move(s.wiring)), blocks(wiring, path),
      loop(scenario, wiring, blocks) {}

Metrics metrics_for(const Scenario& s) {
    // The steady-state tracking error: a sine's last period, a ramp's last metrics.tail_steps samples (the
    // window capped at 10^6 samples, which bounds the memory of a very slow sine).
    long long window = 0;
    if (s.setpoint.kind == SetpointKind::Ramp) window = s.metrics.tail_steps;
    if (s.setpoint.kind == SetpointKind::Sine)
        window = std::clamp(static_cast<long long>(std::llround(s.setpoint.period / s.T0)), 1LL, 1'000'000LL);
    Metrics m(s.T0, s.setpoint.kind == SetpointKind::Steps || s.setpoint.kind == SetpointKind::Square, s.metrics,
              window);
    m.envelope = EnvelopeWatch(s);
    return m;
}

} // namespace selftune::sim
