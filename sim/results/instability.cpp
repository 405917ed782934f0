// Instability from the run's own evidence: the error envelope window by window, and the closed-loop
// poles of the design held at the end of each window.
#include "results/instability.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "results/design_health.hpp"

namespace selftune::sim {

std::string finding_number(double v) {
    char b[40];
    std::snprintf(b, sizeof b, "%.4g", v);
    return b;
}

namespace {


bool all_finite(std::span<const double> v) {
    return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

// The largest closed-loop pole of the window's loop, with the process as sampled (delay and all); NaN when the
// design or the estimate is not finite or the law has no polynomial form.
double window_modulus(const EnvelopeWindow& w, std::string_view law, std::span<const double> law_params) {
    if (!all_finite(w.theta) || !all_finite(w.coef)) return NAN;
    try {
        const LawPolynomials lp = law_polynomials(law, law_params, w.coef);
        if (!all_finite(lp.P) || !all_finite(lp.Q)) return NAN;
        const ProcessPolynomials m = w.process ? model_polynomials(*w.process) : model_polynomials(w.theta);
        return closed_loop(m.A, m.B, lp).max_modulus;
    } catch (const std::invalid_argument&) {
        return NAN;
    }
}

// Index of the first window of the trailing run of windows for which holds(i) is true; n when the last
// window does not satisfy it.
template <class Holds>
size_t trailing_run(size_t n, Holds&& holds) {
    size_t i = n;
    while (i > 0 && holds(i - 1)) --i;
    return i;
}

} // namespace

EnvelopeWatch::EnvelopeWatch(const Scenario& s) {
    const long long controlled = std::max<long long>(0, s.steps - s.excitation.steps);
    if (controlled == 0) return;
    count_ = static_cast<size_t>(std::min(s.verdict.windows, controlled));
    per_window_ = controlled / static_cast<long long>(count_);
    windows_.reserve(count_);
}

void EnvelopeWatch::open(long long k) {
    cur_ = EnvelopeWindow{};
    cur_.first_step = k;
    open_ = true;
}

void EnvelopeWatch::close(std::span<const double> theta, std::span<const double> coef,
                          const DiscreteModel* process) {
    cur_.theta.assign(theta.begin(), theta.end());
    cur_.coef.assign(coef.begin(), coef.end());
    if (process) cur_.process = *process;
    windows_.push_back(std::move(cur_));
    open_ = false;
}

void EnvelopeWatch::finish(const ControllerSide& controller, const DiscreteModel* process) {
    if (!open_) return;
    const Estimator& e = controller.estimator();
    close(std::span<const double>(e.theta(), static_cast<size_t>(e.size())), controller.coefficients(), process);
}

Instability assess_instability(const std::vector<EnvelopeWindow>& windows, long long window_steps,
                               const VerdictSettings& vs, double scale, std::string_view law,
                               std::span<const double> law_params, double T0) {
    Instability in;
    in.window_steps = window_steps;
    in.scale = scale;
    const size_t n = windows.size();
    for (const EnvelopeWindow& w : windows) in.envelope.push_back(w.peak_error);
    if (n == 0) return in;
    long long from = -1;
    auto hold_from = [&](size_t i) {
        const long long k = windows[i].first_step;
        if (from < 0 || k < from) from = k;
    };

    // The poles of the loop at the end of each window.
    std::vector<double> modulus(n);
    for (size_t i = 0; i < n; ++i) modulus[i] = window_modulus(windows[i], law, law_params);
    in.final_max_modulus = modulus[n - 1];
    in.poles_of_process = windows[n - 1].process.has_value();
    if (modulus[n - 1] >= 1.0) {
        in.poles_outside = true;
        const size_t i = trailing_run(n, [&](size_t j) { return modulus[j] >= 1.0; });
        hold_from(i);
        in.evidence.push_back(std::string("the closed-loop poles with ") +
                              (in.poles_of_process ? "the process" : "the estimate") + " reach |z| = " +
                              finding_number(modulus[n - 1]) + " (at or outside the unit circle from step " +
                              std::to_string(windows[i].first_step) + " on)");
    }

    // An envelope that still grows at the end, window after window, beyond what a set-point step gives.
    const double floor = vs.envelope_floor * scale;
    const size_t m = static_cast<size_t>(vs.growth_windows);
    const size_t grow = trailing_run(n, [&](size_t j) {
        return j > 0 && windows[j].peak_error > floor && windows[j].peak_error >= vs.growth * windows[j - 1].peak_error;
    });
    if (n - grow >= m && n > m) {
        in.growing = true;
        hold_from(grow);
        const double first = windows[grow - 1].peak_error, last = windows[n - 1].peak_error;
        const double per = std::pow(last / first, 1.0 / static_cast<double>(n - grow));
        in.evidence.push_back("the error envelope (peak |e| per window of " + std::to_string(window_steps) +
                              " steps) grew " + finding_number(per) + " times per window over the last " +
                              std::to_string(n - grow) + " windows, to " + finding_number(last));
    }

    // An oscillation that stays far outside the set-point range.
    const double far = vs.oscillation * scale;
    const size_t osc = trailing_run(n, [&](size_t j) { return windows[j].peak_error > far; });
    if (n - osc >= m) {
        in.oscillating = true;
        hold_from(osc);
        double peak = 0.0;
        for (size_t j = osc; j < n; ++j) peak = std::max(peak, windows[j].peak_error);
        in.evidence.push_back("|e| stayed beyond " + finding_number(vs.oscillation) + "·max(1, W) = " + finding_number(far) + " in the last " +
                              std::to_string(n - osc) + " windows (peak " + finding_number(peak) + ")");
    }

    in.found = !in.evidence.empty();
    if (in.found) {
        in.from_step = from;
        in.from_time = static_cast<double>(from) * T0;
    }
    return in;
}

} // namespace selftune::sim
