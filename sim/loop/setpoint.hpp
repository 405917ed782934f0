// Set-point signals: constant, steps at given times, square wave, ramp, sinusoid, a recorded signal replayed.
#pragma once

#include <cmath>
#include <optional>

#include "scenario/csv_data.hpp"
#include "scenario/scenario.hpp"

namespace selftune::sim {

class Setpoint {
public:
    explicit Setpoint(const SetpointSettings& settings) : s_(settings) {}
    // w at time t (seconds); the cost per call does not grow with the number of set-point steps when t moves
    // forward.
    double at(double t) {
        // A square wave within the half period found last: the common case of a loop's step, inline.
        if (s_.kind == SetpointKind::Square && t >= s_.start - 1e-9) {
            const double x = (t - s_.start) + 1e-9;
            if (x >= known_from_ && x < known_to_) return known_value_;
        }
        return at_any(t);
    }
    // The set-point kind that a tracking design is for: 1 step, 2 ramp, 3 sinusoid.
    int design_kind() const;

private:
    double at_any(double t);
    double square(double x);

    SetpointSettings s_;
    size_t reached_ = 0; // steps: how many of the times t has reached
    // Square wave: every x = t - start + 1e-9 in [known_from_, known_to_) lies in the same half period, the
    // one whose value is known_value_ (an empty range until the first call).
    double known_from_ = INFINITY, known_to_ = -INFINITY, known_value_ = 0.0;
    std::optional<HeldSignal> recorded_; // file: made at the first read, so a Setpoint asked only for its kind copies no data
};

// A recorded signal as read at the loop's times.
HeldSignal held_signal(const RecordedSignal& r);

} // namespace selftune::sim
