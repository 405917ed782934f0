// Set-point signals.
#include "loop/setpoint.hpp"

#include <cmath>
#include <numbers>

namespace selftune::sim {

double Setpoint::at_any(double t) {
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
    case SetpointKind::Square: return square(tau + 1e-9);
    case SetpointKind::Ramp: return s.offset + s.slope * tau;
    case SetpointKind::Sine: return s.offset + s.amplitude * std::sin(2.0 * std::numbers::pi * tau / s.period);
    default: return s.offset;
    }
}

// High for the first half of each period, low (the offset) for the second: high when fmod(x, period) <
// period / 2. fmod is exact, so that is x - n period < period / 2 for the whole number n of periods in x,
// and the value holds from x to the next half-period boundary x + (period / 2 - fmod) (or x + (period -
// fmod) in the low half). The loop's x grows by T0 a step, so fmod runs once a half period: up to a bound
// that stays below that boundary (by more than the rounding of the two additions that form it), the
// value is the one found last (at() returns it without coming here); at or past the bound, or below the x it
// was found at, it is found again.
double Setpoint::square(double x) {
    const SetpointSettings& s = s_;
    const double phase = std::fmod(x, s.period);
    const bool high = phase < 0.5 * s.period;
    known_value_ = high ? s.offset + s.amplitude : s.offset;
    if (x >= 0.0 && s.period > 0.0 && std::isfinite(s.period) && std::isfinite(x)) {
        const double left = (high ? 0.5 * s.period : s.period) - phase; // to the boundary, > 0
        const double bound = x + left;
        known_from_ = x;
        known_to_ = bound - 0x1p-50 * (x + left);
    } else {
        known_from_ = INFINITY;
        known_to_ = -INFINITY;
    }
    return known_value_;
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
