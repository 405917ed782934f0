// The verdict of a run: divergence bounds and the watch on every step, the findings in words, and the
// design health of the final loop.
#include "results/verdict.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "results/design_health.hpp"
#include "loop/loop.hpp"

namespace selftune::sim {

namespace {


// Condenses a run into one Verdict and words it. During the run, DivergenceWatch records the first
// departure from bounds scaled to the set point. At the end, finish_verdict copies the counters of
// the estimator and controller into the same Verdict, decides whether the loop ever acted,
// compares the designed closed loop with the actual one where the process is known, and assesses
// instability last. findings(), explanations() and text() only read the Verdict, so they are
// complete only after finish_verdict.
std::string step_at(long long k) { return "step " + std::to_string(k); }

// The largest |w| of the set point over the run's steps.
double largest_setpoint(const Scenario& s) {
    // Every case takes absolute values, since a set point of -5 needs the same room as +5. The
    // result may exceed what the run really reaches, but it is not meant to fall below it.
    const SetpointSettings& w = s.setpoint;
    switch (w.kind) {
    case SetpointKind::Constant: return std::fabs(w.value);
    case SetpointKind::Steps: {
        double m = 0.0;
        // Every listed value counts, including one whose step time lies beyond the end of the run.
        for (double v : w.values) m = std::max(m, std::fabs(v));
        return m;
    }
    // The wave has two levels, offset and offset + amplitude, and either can be the larger: offset
    // -3 with amplitude 2 gives levels -3 and -1, so 3.
    case SetpointKind::Square: return std::max(std::fabs(w.offset), std::fabs(w.offset + w.amplitude));
    case SetpointKind::Ramp: {
        const double end = static_cast<double>(s.steps) * s.T0;
        // A straight line has its largest magnitude at one of its ends. With offset 1, slope 0.5,
        // start 2 s and 100 steps of 0.1 s, the far end is 1 + 0.5 * 8 = 5. The inner max keeps a
        // ramp that starts after the run's end at its offset.
        return std::max(std::fabs(w.offset), std::fabs(w.offset + w.slope * std::max(0.0, end - w.start)));
    }
    // An upper bound, used even when the run is too short for the sine to reach its peak.
    case SetpointKind::Sine: return std::fabs(w.offset) + std::fabs(w.amplitude);
    case SetpointKind::File: {
        // A replayed record, interpolated or held, never leaves the range of its samples.
        double m = 0.0;
        if (w.recorded)
            for (double v : w.recorded->value) m = std::max(m, std::fabs(v));
        return m;
    }
    }
    return 0.0;
}

} // namespace

// The floor of 1 keeps the derived bounds away from zero when the set point is zero or tiny.
double setpoint_scale(const Scenario& s) { return std::max(1.0, largest_setpoint(s)); }

// A positive y_max or u_max in the scenario wins; zero or less selects the scaled default. A
// largest set point of 5 gives 5000 for y and 5e6 for u, a zero set point 1000 and 1e6.
DivergenceBounds divergence_bounds(const Scenario& s) {
    const double W = setpoint_scale(s);
    return {s.verdict.y_max > 0.0 ? s.verdict.y_max : 1e3 * W, s.verdict.u_max > 0.0 ? s.verdict.u_max : 1e6 * W};
}

DivergenceWatch::DivergenceWatch(const Scenario& s) : b_(divergence_bounds(s)) {}

// Only the first divergence is kept; later calls leave the verdict alone. When y is not ok it is
// named as the signal, whatever u did.
void DivergenceWatch::diverged(const StepRecord& r, Verdict& v, bool y_ok) const {
    if (!v.diverged) {
        v.diverged = true;
        v.diverged_step = r.k;
        v.diverged_time = r.t;
        v.diverged_signal = y_ok ? "u" : "y";
        v.diverged_value = y_ok ? r.u : r.y;
    }
}

// Short labels, in the same order as explanations(). The two lists can differ in length:
// estimator-failed is one label but may need two sentences, and each design warning gets its own.
// An empty list means nothing to report.
std::vector<std::string> Verdict::findings() const {
    std::vector<std::string> f;
    if (!plant_failure.empty()) f.push_back("plant-failed");
    if (diverged) f.push_back("diverged");
    if (unstable()) f.push_back("unstable");
    if (never_acted) f.push_back("never-acted");
    if (estimator_failed()) f.push_back("estimator-failed");
    if (held > 0) f.push_back("held");
    if (limited_reported()) f.push_back("limited");
    if (!design.warnings.empty()) f.push_back("design");
    return f;
}

std::vector<std::string> Verdict::explanations() const {
    std::vector<std::string> out;
    if (!plant_failure.empty()) out.push_back("plant-failed: " + plant_failure);
    if (diverged) {
        const double bound = diverged_signal == "y" ? y_max : u_max;
        std::string what = diverged_signal + " = " + finding_number(diverged_value);
        // A NaN or infinite value is reported as not finite, without a bound to compare it with.
        what += std::isfinite(diverged_value) ? " beyond " + diverged_signal + "_max " + finding_number(bound) : " (not finite)";
        out.push_back("diverged at " + step_at(diverged_step) + " (t = " + finding_number(diverged_time) + " s): " + what +
                      "; the run stopped there");
    }
    if (unstable()) {
        std::string what;
        // Joins the evidence as prose: two items give "a and b", three give "a, b and c".
        for (size_t i = 0; i < instability.evidence.size(); ++i)
            what += (i ? (i + 1 == instability.evidence.size() ? " and " : ", ") : "") + instability.evidence[i];
        out.push_back("unstable from " + step_at(instability.from_step) + " (t = " + finding_number(instability.from_time) +
                      " s): " + what);
    }
    if (never_acted) out.push_back("never acted: " + never_acted_reason);
    if (covariance_resets > 0)
        out.push_back("estimator-failed from " + step_at(first_covariance_reset) +
                      ": the covariance lost positive definiteness or finiteness " + std::to_string(covariance_resets) +
                      (covariance_resets == 1 ? " time" : " times") + " (reset to p0·I)");
    if (estimate_failures > 0)
        out.push_back("estimator-failed from " + step_at(first_estimate_failure) + ": the estimate became non-finite " +
                      std::to_string(estimate_failures) + (estimate_failures == 1 ? " time" : " times") +
                      " (the previous estimate was kept)");
    if (held > 0)
        out.push_back("held " + std::to_string(held) + " non-finite law output" + (held == 1 ? "" : "s") + " from " +
                      step_at(first_held));
    if (limited_reported())
        out.push_back("limited " + finding_number(100.0 * limited_share()) + " % of the steps at the actuator limits (" +
                      std::to_string(limited) + " from " + step_at(first_limited) + ")");
    for (const std::string& w : design.warnings) out.push_back("design: " + w);
    return out;
}

// "ok" appears exactly when explanations() is empty; otherwise its sentences are joined with
// semicolons.
std::string Verdict::text() const {
    const std::vector<std::string> e = explanations();
    if (e.empty()) return "ok";
    std::string s;
    for (size_t i = 0; i < e.size(); ++i) s += (i ? "; " : "") + e[i];
    return s;
}

namespace {

// Why a loop never acted, in words a newcomer can act on.
std::string never_acted_reason(const Scenario& s, const Wiring& w, long long controlled, bool no_design) {
    // An empty theta0 also counts as a zero start, because all_of is true on an empty range.
    const bool zero_start = std::all_of(s.estimator.theta0.begin(), s.estimator.theta0.end(),
                                        [](double x) { return x == 0.0; });
    const std::string n = std::to_string(controlled) + " step" + (controlled == 1 ? "" : "s");
    // All three conditions must hold before the advice to set an excitation or a start estimate
    // fits; a run without a design that had either one gets the next message.
    if (no_design && s.excitation.steps == 0 && zero_start)
        return "no excitation and a zero initial estimate, so " + w.synthesis +
               " had no model to design from and u stayed at 0 on all " + n +
               "; set [excitation] (for example excitation.steps = 60) or estimator.theta0";
    if (no_design)
        return w.synthesis + " gave no finite design at any step, so u was held on all " + n +
               " after the excitation; the estimate never became a model it can design for (check [excitation] "
               "and estimator.theta0)";
    // Reached when the coefficients were finite on at least one step, yet every step after the
    // excitation was held.
    return "the output of " + w.law + " was not finite on any of the " + n +
           " after the excitation, so u was held throughout";
}

} // namespace

void finish_verdict(Verdict& v, const Loop& loop, long long steps_run, long long nonfinite_steps,
                    long long first_nonfinite, const EnvelopeWatch& envelope) {
    finish_verdict(v, loop.controller(), loop.true_theta(), loop.sampled_process(), steps_run, nonfinite_steps,
                   first_nonfinite, envelope);
    note_plant(v, loop.plant().process());
}

// A process that is not a plant leaves the verdict untouched. An empty plant_failure means no
// failure, so findings() stays silent about it.
void note_plant(Verdict& v, const Process& process) {
    if (!process.is_plant()) return;
    v.plant_failure = process.plant_failure();
    v.design.actual_unknown_reason = "the process is an FMU, whose model the simulator does not know";
}

// Call it once per verdict: design warnings are appended, so a second call would repeat them.
// true_theta and process may both be null, and the actual loop then stays unknown.
void finish_verdict(Verdict& v, const ControllerSide& loop, const std::vector<double>* true_theta,
                    const DiscreteModel* process, long long steps_run, long long nonfinite_steps,
                    long long first_nonfinite, const EnvelopeWatch& envelope) {
    const Estimator& e = loop.estimator();
    v.covariance_resets = e.covariance_resets();
    v.first_covariance_reset = e.first_reset();
    v.estimate_failures = e.estimate_failures();
    v.first_estimate_failure = e.first_estimate_failure();
    v.updates = e.updates();
    v.uninformative = e.uninformative();
    v.skipped_dead_zone = e.skipped_dead_zone();
    v.skipped_uninformative = e.skipped_uninformative();
    v.information_min = loop.scenario().estimator.information_min;
    v.held = loop.held_nonfinite();
    v.first_held = loop.first_held();
    v.limited = loop.limited();
    v.first_limited = loop.first_limited();
    v.steps_run = steps_run;
    v.limited_share_max = loop.scenario().verdict.limited_share;
    // A diverged verdict keeps the bounds it already holds.
    if (!v.diverged) {
        const DivergenceBounds b = divergence_bounds(loop.scenario());
        v.y_max = b.y_max;
        v.u_max = b.u_max;
    }

    const Scenario& s = loop.scenario();
    // The steps left after the excitation, never negative: 100 steps run with 60 of excitation
    // give 40, and a run stopped at step 50 gives 0, which rules out never-acted below.
    const long long controlled = steps_run - std::min<long long>(steps_run, s.excitation.steps);
    const bool no_design = steps_run > 0 && nonfinite_steps == steps_run;
    if (controlled > 0 && (no_design || v.held == controlled)) {
        v.never_acted = true;
        v.never_acted_reason = never_acted_reason(s, loop.wiring(), controlled, no_design);
    }

    DesignSummary& d = v.design;
    d.nonfinite_coefficient_steps = nonfinite_steps;
    d.first_nonfinite_coefficient_step = first_nonfinite;
    // Non-finite coefficients on the way are counted, not a finding of their own: where they reached the
    // process, the held u says so.
    const Wiring& w = loop.wiring();
    // One number per law parameter, its first; an empty one becomes NaN rather than being dropped,
    // so the positions still match the wiring's list.
    std::vector<double> law_params;
    for (const ParamValue& p : w.law_params) law_params.push_back(p.empty() ? NAN : p[0]);
    std::optional<ProcessPolynomials> truth;
    // Outside the model class the actual loop is still known: the process as sampled, its delay in B.
    if (true_theta) truth = model_polynomials(*true_theta);
    else if (process) truth = model_polynomials(*process);
    d.actual_in_class = true_theta != nullptr;
    // An invalid_argument from the design calculation becomes a warning, so the instability
    // assessment below still runs.
    try {
        const DesignHealth h = design_health(std::span<const double>(e.theta(), static_cast<size_t>(e.size())), w.law,
                                             law_params, loop.coefficients(), truth);
        if (h.designed) {
            d.available = true;
            d.designed_poly = h.designed->poly;
            d.designed_roots = h.designed->roots;
            d.designed_max_modulus = h.designed->max_modulus;
            d.designed_unstable = !h.designed_stable;
            d.cancellation = h.cancellation;
            d.resultant_measure = h.resultant_measure;
            if (std::isfinite(h.nearest.distance)) d.nearest = h.nearest;
        }
        // Both margins use the same law; the first pairs it with the estimated model, the second
        // with the true process, so they differ only through the model error.
        if (h.designed) d.designed_margins = loop_margins(h.model.A, h.model.B, h.law, loop.scenario().T0);
        if (h.actual && truth) d.actual_margins = loop_margins(truth->A, truth->B, h.law, loop.scenario().T0);
        if (h.actual) {
            d.actual_known = true;
            d.actual_poly = h.actual->poly;
            d.actual_roots = h.actual->roots;
            d.actual_max_modulus = h.actual->max_modulus;
        }
        for (const std::string& s : health_warnings(h)) d.warnings.push_back("final " + s);
    } catch (const std::invalid_argument& ex) {
        d.warnings.push_back(std::string("no design health: ") + ex.what());
    }
    // Without any control action the error envelope says nothing about the closed loop, so the
    // instability result keeps its initial state.
    if (!v.never_acted)
        v.instability = assess_instability(envelope.windows(), envelope.steps_per_window(), s.verdict,
                                           setpoint_scale(s), w.law, law_params, s.T0);
}

} // namespace selftune::sim
