// Set-point signals.
#include "setpoint.hpp"

#include <cmath>
#include <numbers>

namespace selftune::sim {

double Setpoint::at(double t) const {
    const SetpointSettings& s = s_;
    if (s.kind == "constant") return s.value;
    if (s.kind == "steps") {
        double w = 0.0;
        for (size_t i = 0; i < s.times.size(); ++i)
            if (t >= s.times[i] - 1e-9) w = s.values[i];
        return w;
    }
    if (t < s.start - 1e-9) return s.offset;
    const double tau = t - s.start;
    if (s.kind == "square") {
        // High for the first half of each period, low (the offset) for the second.
        const double phase = std::fmod(tau + 1e-9, s.period);
        return phase < 0.5 * s.period ? s.offset + s.amplitude : s.offset;
    }
    if (s.kind == "ramp") return s.offset + s.slope * tau;
    // sine
    return s.offset + s.amplitude * std::sin(2.0 * std::numbers::pi * tau / s.period);
}

int Setpoint::design_kind() const {
    if (s_.kind == "ramp") return 2;
    if (s_.kind == "sine") return 3;
    return 1;
}

} // namespace selftune::sim
