// The supervisor's checks in their order of precedence, the latch, and the safe actions.
#include "supervisor.hpp"

#include <cmath>

namespace selftune::control {

// Turns one period's observation into one actuator value. step() first has check() name the
// earliest failing test, then clears or latches a fault, and finally passes the limited control
// value through or applies the safe action. The latched cause, the last value sent while
// unlatched, the ramp position and the count of fault-free periods carry over between calls, and
// durations are counted in calls, so step() must run exactly once per period.
const char* fault_cause_name(FaultCause c) {
    switch (c) {
    case FaultCause::None: return "none";
    case FaultCause::StaleMeasurement: return "stale_measurement";
    case FaultCause::NonfiniteMeasurement: return "nonfinite_measurement";
    case FaultCause::MeasurementRange: return "measurement_range";
    case FaultCause::NonfiniteDesign: return "nonfinite_design";
    case FaultCause::CovarianceResets: return "covariance_resets";
    case FaultCause::Instability: return "instability";
    }
    return "?";
}

Supervisor::Supervisor(const sim::SafetySettings& s, double T0, double umin, double umax)
    : s_(s),
      action_(s.action == "ramp" ? SafeAction::Ramp : s.action == "frozen" ? SafeAction::Frozen : SafeAction::Hold),
      T0_(T0), umin_(umin), umax_(umax), safe_u_(s.safe_u) {
    // The small subtraction absorbs rounding: a quotient of 3.0000000000000004 gives 3 periods,
    // not 4, while 0.25 s at T0 = 0.1 s still rounds up to 3.
    if (std::isfinite(s.reset_after)) clear_after_ = static_cast<long long>(std::ceil(s.reset_after / T0 - 1e-9));
    last_good_ = ramp_ = limit(0.0);
}

FaultCause Supervisor::check(const Observation& o) const {
    if (o.age > s_.watchdog_periods) return FaultCause::StaleMeasurement;
    // Must precede the range test, whose comparisons are both false for NaN.
    if (!std::isfinite(o.y)) return FaultCause::NonfiniteMeasurement;
    if (o.y < s_.y_min || o.y > s_.y_max) return FaultCause::MeasurementRange;
    // u is tested even when the controller is not driving, because limit() would let a NaN
    // through.
    if ((o.controlled && !o.design_finite) || !std::isfinite(o.u)) return FaultCause::NonfiniteDesign;
    if (s_.covariance_resets > 0 && o.covariance_resets - resets_at_clear_ >= s_.covariance_resets)
        return FaultCause::CovarianceResets;
    if (o.unstable) return FaultCause::Instability;
    return FaultCause::None;
}

Decision Supervisor::step(const Observation& o) {
    Decision d;
    FaultCause now = check(o);
    if (latched()) {
        clear_periods_ = now == FaultCause::None ? clear_periods_ + 1 : 0;
        if (reset_requested_ || (clear_after_ >= 0 && clear_periods_ >= clear_after_ && now == FaultCause::None)) {
            cause_ = FaultCause::None;
            d.cleared = true;
            // The guard's resets that led here are not counted again.
            resets_at_clear_ = o.covariance_resets;
            // now was computed against the old baseline, so without this the resets just forgiven
            // would latch again at once.
            if (now == FaultCause::CovarianceResets) now = FaultCause::None;
        }
    }
    // A request made while nothing is latched is dropped, not saved for a later fault.
    reset_requested_ = false;
    if (!latched() && now != FaultCause::None) {
        cause_ = now;
        d.latched_now = now;
        ++faults_;
        ramp_ = last_good_;
        clear_periods_ = 0;
    }
    d.latched = latched();
    if (!latched()) {
        d.u = last_good_ = limit(o.u);
        return d;
    }
    // A fault of the measurement itself leaves nothing for a controller to act on: hold.
    const bool measurement_fault = cause_ == FaultCause::StaleMeasurement ||
                                   cause_ == FaultCause::NonfiniteMeasurement;
    switch (action_) {
    case SafeAction::Hold: d.u = last_good_; break;
    case SafeAction::Ramp: {
        // A rate of 2 per second at T0 = 0.1 s moves 0.2 per period; the last partial step lands
        // on safe_u_ instead of overshooting.
        const double step = s_.ramp_rate * T0_;
        if (std::isinf(step) || std::fabs(safe_u_ - ramp_) <= step) ramp_ = safe_u_;
        else ramp_ += safe_u_ > ramp_ ? step : -step;
        d.u = ramp_;
        break;
    }
    case SafeAction::Frozen:
        // Already set in the latching period, which itself still outputs last_good_.
        d.frozen = !measurement_fault;
        // The frozen controller's u is only there from the period after the fault latched.
        d.u = d.frozen && d.latched_now == FaultCause::None && std::isfinite(o.u_frozen) ? limit(o.u_frozen) : last_good_;
        break;
    }
    return d;
}

} // namespace selftune::control
