// The supervisor of a loop run against a plant: each period it looks at the measurement, the design and
// the estimator, and decides what goes to the actuator. A fault latches (the output then follows the
// configured safe action) until it is reset; every change of state is reported to the caller, which logs
// it. Pure: no clock, no I/O, no allocation.
#pragma once

#include <cstdint>

#include "scenario/scenario.hpp"

namespace selftune::control {

enum class FaultCause : std::uint8_t {
    None,
    StaleMeasurement,     // no measurement for more than watchdog_periods
    NonfiniteMeasurement, // y is NaN or infinite
    MeasurementRange,     // y outside [y_min, y_max]
    NonfiniteDesign,      // the synthesis output or the law's u is not finite
    CovarianceResets,     // the estimator's guard reset its covariance covariance_resets times
    Instability,          // the loop shows evidence of instability
};
const char* fault_cause_name(FaultCause c);

enum class SafeAction : std::uint8_t { Hold, Ramp, Frozen };

// What one period shows the supervisor.
struct Observation {
    long long age = 0;          // periods since the newest measurement arrived (0: in this period)
    double y = 0.0;             // the newest measurement
    bool controlled = false;    // the controller drives u (not the start-up excitation)
    bool design_finite = true;  // every element of this period's design is finite
    long long covariance_resets = 0; // the estimator guard's resets so far
    bool unstable = false;      // instability evidence
    double u = 0.0;             // what the controller computed this period (held when no measurement came)
    double u_frozen = 0.0;      // with the frozen action: what the law gives with the last good design
};

struct Decision {
    double u = 0.0;        // to write; always finite and within the actuator limits
    bool latched = false;  // a fault is in force
    bool frozen = false;   // the frozen controller drives u (the runner computes u_frozen next period)
    bool cleared = false;  // a latched fault was cleared in this period (before any new one latched)
    FaultCause latched_now = FaultCause::None; // a fault latched in this period: its cause
};

class Supervisor {
public:
    Supervisor(const sim::SafetySettings& s, double T0, double umin, double umax);

    Decision step(const Observation& o);
    // Clears a latched fault at the next step (SIGUSR1, a measurement flagged reset); a cause still present
    // latches it again at once.
    void request_reset() { reset_requested_ = true; }

    bool latched() const { return cause_ != FaultCause::None; }
    FaultCause cause() const { return cause_; }
    double last_good_u() const { return last_good_; }
    // What the actuator gets when the run ends.
    double exit_u() const { return safe_u_; }
    long long faults() const { return faults_; }

private:
    FaultCause check(const Observation& o) const;
    double limit(double u) const { return u < umin_ ? umin_ : (u > umax_ ? umax_ : u); }

    sim::SafetySettings s_;
    SafeAction action_;
    double T0_, umin_, umax_, safe_u_;
    FaultCause cause_ = FaultCause::None;
    bool reset_requested_ = false;
    double last_good_ = 0.0, ramp_ = 0.0;
    long long resets_at_clear_ = 0; // the guard's count when the supervisor last started afresh
    long long clear_periods_ = 0;   // periods the latched fault's cause has been gone
    long long clear_after_ = -1;    // periods for reset_after; -1: never by itself
    long long faults_ = 0;
};

} // namespace selftune::control
