// The verdict of a run: whether the loop did what a self-tuning loop should, or what went wrong and from
// which step, with the health of the design it ended with. Filled by the run; summary.json, the printed
// summary and the study commands all read it from here.
#pragma once

#include <cmath>
#include <complex>
#include <optional>
#include <string>
#include <vector>

#include "results/design_health.hpp"
#include "results/instability.hpp"
#include "results/margins.hpp"
#include "loop/loop.hpp"
#include "scenario/scenario.hpp"

namespace selftune::sim {

class Loop;

// The closed loop the run ended with: the design made for the final estimate, and the same controller
// on the true process when that lies in the model class.
struct DesignSummary {
    bool available = false;        // the law has a polynomial form and the final coefficients were finite
    std::vector<double> designed_poly;
    std::vector<std::complex<double>> designed_roots;
    double designed_max_modulus = NAN;
    bool designed_unstable = false; // unstable for the very estimate it was made from
    bool actual_known = false;     // the same controller with the process (coefficients finite)
    bool actual_in_class = false;  // that process lies in the model class (else its sampled model, delay and all)
    std::string actual_unknown_reason; // why the actual loop is not known although the design is (an FMU process)
    std::vector<double> actual_poly;
    std::vector<std::complex<double>> actual_roots;
    double actual_max_modulus = NAN;
    Margins designed_margins;      // of the final controller against the final estimate
    Margins actual_margins;        // against the process (as for the actual poles)
    // How near the final design is to degenerate (design_health.hpp): the cancellation ratio, the
    // scale-free resultant and the estimate's nearest pole and zero; NaN and empty without a finite design.
    double cancellation = NAN;
    double resultant_measure = NAN;
    std::optional<NearestPoleZero> nearest;
    std::vector<std::string> warnings; // model mismatch, near-degenerate design, non-finite coefficients
    long long nonfinite_coefficient_steps = 0;
    long long first_nonfinite_coefficient_step = -1;
};

struct Verdict {
    // Divergence: the run stopped at this step.
    bool diverged = false;
    long long diverged_step = -1;
    double diverged_time = NAN;
    std::string diverged_signal;   // "y" or "u"
    double diverged_value = NAN;   // the value that crossed the bound (or was not finite)
    double y_max = 0.0, u_max = 0.0; // the bounds in force

    // Instability seen before (or without) the bounds being crossed; not judged once the run diverged.
    Instability instability;
    bool unstable() const { return instability.found && !diverged; }

    // The plant (an FMU process) failed: the call, its status, the time and the plant's own message. The run
    // stops at the next step, whose y is NaN.
    std::string plant_failure;

    // The loop never acted: u held at every controlled step, or no finite design at any step.
    bool never_acted = false;
    std::string never_acted_reason;

    // The estimator's guard (see Estimator).
    long long covariance_resets = 0, first_covariance_reset = -1;
    long long estimate_failures = 0, first_estimate_failure = -1;
    long long updates = 0, uninformative = 0; // updates whose information ratio was below information_min
    double information_min = 0.0;
    // Updates skipped (estimator.dead_zone, estimator.skip_uninformative); not a finding.
    long long skipped_dead_zone = 0, skipped_uninformative = 0;

    // The actuator: non-finite law outputs held, steps at a limit.
    long long held = 0, first_held = -1;
    long long limited = 0, first_limited = -1;
    long long steps_run = 0;
    double limited_share_max = 0.0;

    DesignSummary design;

    double limited_share() const { return steps_run ? static_cast<double>(limited) / static_cast<double>(steps_run) : 0.0; }
    double uninformative_share() const {
        return updates ? static_cast<double>(uninformative) / static_cast<double>(updates) : 0.0;
    }
    bool estimator_failed() const { return covariance_resets > 0 || estimate_failures > 0; }
    bool limited_reported() const { return limited > 0 && limited_share() > limited_share_max; }
    // The run failed: the simulated loop diverged, was unstable or never acted (the command exits with
    // status 3).
    bool failed() const { return !plant_failure.empty() || diverged || unstable() || never_acted; }
    // The kinds found, in order of gravity: plant-failed, diverged, unstable, never-acted, estimator-failed,
    // held, limited, design.
    std::vector<std::string> findings() const;
    bool ok() const { return findings().empty(); }
    // One sentence per finding ("diverged at step 1403 (t = 1403 s): y = -inf"); none when ok.
    std::vector<std::string> explanations() const;
    // "ok", or the explanations joined by "; ".
    std::string text() const;
};

// The divergence bounds of a scenario: verdict.y_max and verdict.u_max, or, left "auto", 1e3 and 1e6 times
// max(1, W) with W the largest |w| the set point takes over the run.
struct DivergenceBounds {
    double y_max, u_max;
};
DivergenceBounds divergence_bounds(const Scenario& s);
// max(1, W): the size the set point gives the loop's signals.
double setpoint_scale(const Scenario& s);

// Watches every step for divergence.
class DivergenceWatch {
public:
    explicit DivergenceWatch(const Scenario& s);
    // Whether this step diverged; the first such step is recorded into the verdict.
    bool check(const StepRecord& r, Verdict& v) const {
        // Written so that NaN fails both tests.
        const bool y_ok = std::fabs(r.y) <= b_.y_max && std::isfinite(r.y);
        const bool u_ok = std::fabs(r.u) <= b_.u_max && std::isfinite(r.u);
        v.y_max = b_.y_max;
        v.u_max = b_.u_max;
        if (y_ok && u_ok) [[likely]]
            return false;
        diverged(r, v, y_ok);
        return true;
    }

private:
    void diverged(const StepRecord& r, Verdict& v, bool y_ok) const;
    DivergenceBounds b_;
};

// Fills the verdict's counts from the finished loop and the design health from its final estimate and
// coefficients, and the instability finding from the envelope windows. nonfinite_steps / first_nonfinite:
// steps whose coefficients were not finite.
void finish_verdict(Verdict& v, const Loop& loop, long long steps_run, long long nonfinite_steps,
                    long long first_nonfinite, const EnvelopeWatch& envelope = EnvelopeWatch());
// The same for a controller run without its process (against a plant): true_theta, when known, is the
// process's model in the estimator's layout, process the process as sampled (null when not known).
void finish_verdict(Verdict& v, const ControllerSide& controller, const std::vector<double>* true_theta,
                    const DiscreteModel* process, long long steps_run, long long nonfinite_steps,
                    long long first_nonfinite, const EnvelopeWatch& envelope = EnvelopeWatch());
// What a plant of its own (an FMU) adds to the verdict: its failure, and why the actual loop is not known.
void note_plant(Verdict& v, const Process& process);

} // namespace selftune::sim
