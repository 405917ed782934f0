// Evidence that a closed loop is unstable, whether or not it has reached the divergence bounds: the
// error envelope over successive windows of the controlled run, and the closed-loop poles of the design
// the loop held at the end of each window.
#pragma once

#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "loop/loop.hpp"
#include "loop/process.hpp"
#include "scenario/scenario.hpp"

namespace selftune::sim {

// A figure as the verdict's findings quote it: four significant digits.
std::string finding_number(double v);

// One window of controlled steps: its error envelope, and the loop as it stood at its last step.
struct EnvelopeWindow {
    long long first_step = 0;
    long long steps = 0;
    double peak_error = 0.0; // max |e| over the window; infinite once e was not finite
    std::vector<double> theta, coef;
    std::optional<DiscreteModel> process; // the process as sampled then, in or outside the model class
};

// Cuts the steps after the excitation into verdict.windows windows (the last one takes the remainder)
// and keeps each one's envelope and final state. Memory is a fixed number of windows however long the run.
class EnvelopeWatch {
public:
    EnvelopeWatch() = default; // watches nothing
    explicit EnvelopeWatch(const Scenario& s);
    void add(const StepRecord& r) {
        if (!r.controlled || per_window_ == 0) return;
        if (!open_) open(r.k);
        const double e = std::fabs(r.w - r.y);
        // A NaN error is as bad as an infinite one.
        cur_.peak_error = e <= cur_.peak_error ? cur_.peak_error : std::isnan(e) ? INFINITY : e;
        if (++cur_.steps == per_window_ && windows_.size() + 1 < count_) close(r.theta, r.coef, r.process);
    }
    // Closes the window in progress with the loop's final state; the windows are complete after this.
    void finish(const ControllerSide& controller, const DiscreteModel* process);
    const std::vector<EnvelopeWindow>& windows() const { return windows_; }
    long long steps_per_window() const { return per_window_; }

private:
    void open(long long k);
    void close(std::span<const double> theta, std::span<const double> coef, const DiscreteModel* process);
    long long per_window_ = 0;
    size_t count_ = 0;
    bool open_ = false;
    EnvelopeWindow cur_;
    std::vector<EnvelopeWindow> windows_;
};

// What the windows show. Each kind of evidence holds from the first step of the trailing run of
// windows that show it.
struct Instability {
    bool found = false;
    long long from_step = -1;
    double from_time = NAN;
    std::vector<std::string> evidence; // one phrase per kind of evidence
    std::vector<double> envelope;      // peak |e| per window
    long long window_steps = 0;
    double scale = 1.0;                // max(1, W)
    bool poles_outside = false, growing = false, oscillating = false;
    double final_max_modulus = NAN;    // the largest closed-loop pole at the end, of the loop judged
    bool poles_of_process = false;     // judged with the process itself (else with the estimate)
};

// The judgement of the windows against the scenario's verdict settings; `law` and `law_params` form the
// controller's polynomials for the pole evidence, `T0` turns steps into time.
Instability assess_instability(const std::vector<EnvelopeWindow>& windows, long long window_steps,
                               const VerdictSettings& settings, double scale, std::string_view law,
                               std::span<const double> law_params, double T0);

} // namespace selftune::sim
