// Set-point signals.
#include "setpoint.hpp"

#include <cmath>
#include <numbers>

namespace selftune::sim {

double Setpoint::at(double t) {
    const SetpointSettings& s = s_;
    switch (s.kind) {
    case SetpointKind::Constant: return s.value;
    case SetpointKind::Steps: {
        // The times increase, so the steps reached by t are a prefix of them: reached_ counts it, moving
        // forward as the loop's time does (and back, should t ever go back).
        const std::vector<double>& times = s.times;
        while (reached_ < times.size() && t >= times[reached_] - 1e-9) ++reached_;
        while (reached_ > 0 && !(t >= times[reached_ - 1] - 1e-9)) --reached_;
        return reached_ == 0 ? 0.0 : s.values[reached_ - 1];
    }
    case SetpointKind::File:
        if (!recorded_) recorded_.emplace(held_signal(*s.recorded));
        return recorded_->at(t);
    default: break;
    }
    if (t < s.start - 1e-9) return s.offset;
    const double tau = t - s.start;
    switch (s.kind) {
    case SetpointKind::Square: {
        // High for the first half of each period, low (the offset) for the second.
        const double phase = std::fmod(tau + 1e-9, s.period);
        return phase < 0.5 * s.period ? s.offset + s.amplitude : s.offset;
    }
    case SetpointKind::Ramp: return s.offset + s.slope * tau;
    case SetpointKind::Sine: return s.offset + s.amplitude * std::sin(2.0 * std::numbers::pi * tau / s.period);
    default: return s.offset;
    }
}

HeldSignal held_signal(const RecordedSignal& r) {
    return HeldSignal(r.time, r.value, r.hold == HoldKind::Linear ? Interpolation::linear : Interpolation::zero_order_hold);
}

int Setpoint::design_kind() const {
    switch (s_.kind) {
    case SetpointKind::Ramp: return 2;
    case SetpointKind::Sine: return 3;
    default: return 1;
    }
}

} // namespace selftune::sim
