// The scenario of a real-time run, read as simulate reads it, with the options of the command.
#include "control_setup.hpp"

#include <cmath>
#include <string>

namespace selftune::control {

namespace {

// %g keeps messages short, so 0.5 prints as 0.5 rather than 0.500000.
std::string number_text(double v) {
    char b[40];
    std::snprintf(b, sizeof b, "%g", v);
    return b;
}

} // namespace

sim::Scenario control_scenario(const ControlOptions& o) {
    sim::Scenario s = o.scenario.empty() ? sim::load_scenario(sim::default_scenario_toml(), "(built-in scenario)", o.set)
                                         : sim::load_scenario_file(o.scenario, o.set);
    // Set after loading, so it holds whatever the scenario or its overrides say.
    s.realtime = true;
    if (o.duration) {
        const double d = *o.duration;
        if (!std::isfinite(d) || d <= 0)
            throw ScenarioError("--duration: must be a positive number of seconds, got " + number_text(d));
        // A last partial period counts as a whole one. The 1e-9 absorbs rounding noise in the
        // division: a quotient of 10.0000000001 gives 10 steps, while 10.2 gives 11.
        const double steps = std::ceil(d / s.T0 - 1e-9);
        // Compared as a double before the cast below, because converting a value beyond the range
        // of long long is undefined.
        if (steps > static_cast<double>(sim::limits::steps))
            throw ScenarioError("--duration: " + number_text(d) + " s is more than " +
                                std::to_string(sim::limits::steps) + " periods of " + number_text(s.T0) + " s");
        s.steps = static_cast<long long>(steps);
    }
    if (o.out) {
        if (o.out->empty()) throw ScenarioError("--out: must not be empty");
        s.output.dir = *o.out;
    }
    // Checked once the overrides are in, so it covers the values the run will use. A safe_u equal
    // to either limit passes.
    if (s.safety.safe_u < s.actuator.umin || s.safety.safe_u > s.actuator.umax)
        throw ScenarioError("safety.safe_u: must be within actuator.umin and actuator.umax ([" +
                            number_text(s.actuator.umin) + ", " + number_text(s.actuator.umax) + "]), got " +
                            number_text(s.safety.safe_u));
    return s;
}

SearchPath search_path(const ControlOptions& o) {
    SearchPath p;
    p.dirs = o.block_path;
    return p;
}

} // namespace selftune::control
