// The summary `selftune simulate` prints after a run: the blocks, the metrics the table marks as printed,
// the set-point steps, the final estimate against the true model, the design health and margins, the
// verdict and the files written.
#include "output/run_report.hpp"

#include <cmath>
#include <cstdio>
#include <filesystem>

#include "output/print_text.hpp"
#include "results/metric_table.hpp"

namespace selftune::sim {

namespace {

// Four significant digits with the unit appended as given, so callers put the space into the unit:
// 0.123456 with " s" gives "0.1235 s". A NaN or infinite value becomes "-" and drops its unit, so
// a caller that must give a reason tests the value itself or goes through fmt_or.
std::string fmt(double v, const char* unit = "") {
    if (!std::isfinite(v)) return "-";
    char b[64];
    std::snprintf(b, sizeof b, "%.4g%s", v, unit);
    return b;
}

// A figure, or why there is none.
std::string fmt_or(double v, const char* unit, const std::string& why) { return std::isfinite(v) ? fmt(v, unit) : why; }

// A total that is not finite came from a diverged loop.
std::string total(double v, const Verdict& verdict) {
    // The non-finite case is spelled out here because fmt would reduce it to "-", and a diverged
    // loop would then look like a figure that was not measured.
    if (std::isfinite(v)) return fmt(v);
    return std::string(std::isnan(v) ? "nan" : "inf") + (verdict.diverged ? " (diverged)" : "");
}

// fmt alone would show "-" for a modulus that is not finite; "inf" still reads sensibly after "|z|
// <=".
std::string modulus(double m) { return std::isfinite(m) ? fmt(m) : "inf"; }

// GM (dB) at its frequency, PM at its, Ms, Mt; "no crossover" where the loop has none.
std::string margins_text(const Margins& m) {
    if (!m.available) return "none";
    std::string s = "GM ";
    // An infinite margin means the crossover does not exist, so its frequency is left out too. A
    // NaN margin is not infinite: it takes the other branch and fmt shows it as "-".
    if (std::isinf(m.gain_margin)) s += "inf (no phase crossover)";
    else s += fmt(m.gain_margin) + " (" + fmt(m.gain_margin_db(), " dB") + ") at " + fmt(m.phase_crossover, " rad/s");
    s += ", PM ";
    if (std::isinf(m.phase_margin)) s += "inf (no gain crossover)";
    else s += fmt(m.phase_margin, " deg") + " at " + fmt(m.gain_crossover, " rad/s");
    return s + ", Ms " + fmt(m.ms) + ", Mt " + fmt(m.mt);
}

void print_step(std::string& out, const char* which, const StepMetrics& st, long long steps_total, bool with_count) {
    // The temporary strings behind the c_str() calls live until the end of this full expression,
    // so the pointers stay valid while appendf runs. Storing such a pointer in a variable first
    // would leave it dangling.
    appendf(out, "  %s step at %g s (%g -> %g): overshoot %s, rise %s, settling %s", which, st.at, st.from, st.to,
                fmt_or(st.overshoot, " %", "not measured").c_str(), fmt_or(st.rise_time, " s", rise_missing(st)).c_str(),
                fmt_or(st.settling_time, " s", settling_missing(st)).c_str());
    if (with_count) appendf(out, "; %lld steps in all", steps_total);
    out += '\n';
}

} // namespace

// Builds the whole report in one string and prints nothing itself. Many lines are assembled from
// several appends, so each branch must leave the line open for the next append, and the newline is
// added once at the end.
std::string run_report(const PreparedRun& r, const RunOutput& run, const std::vector<std::string>& files) {
    std::string out;
    const Scenario& s = r.scenario;
    const Wiring& wiring = r.wiring;
    const Metrics& metrics = run.metrics;
    const Verdict& verdict = metrics.verdict;
    appendf(out, "%s: %s + %s, %lld steps of %g s\n", s.name.c_str(), wiring.synthesis.c_str(), wiring.law.c_str(),
                s.steps, s.T0);
    if (const std::string note = tuning_note(wiring); !note.empty())
        appendf(out, "  tuning for %s: %s\n", wiring.synthesis.c_str(), note.c_str());
    // With performance metrics off, rows of kind Figure are skipped, while the other printed rows,
    // such as counts, still appear.
    const bool measured = s.metrics.performance;
    for (const MetricRow& row : metric_table()) {
        if (!row.printed || (!measured && row.kind == MetricKind::Figure)) continue;
        const double v = row.value(metrics);
        // A NaN compares unequal to 0, so such a row is still printed.
        if (row.unless_zero && v == 0) continue;
        // Counts are turned into integers because four significant digits would spoil them: 123456
        // would read 1.235e+05.
        const std::string text =
            row.kind == MetricKind::Count ? std::to_string(static_cast<long long>(v)) : total(v, verdict);
        appendf(out, "  %s", printed_label(row, text).c_str());
    }
    if (!measured) appendf(out, "  performance not measured (metrics.performance = false)");
    out += '\n';
    if (!metrics.steps.empty()) {
        print_step(out, "first", metrics.steps.front(), metrics.steps_total, true);
        // With a single step, the last step and the medians would only repeat the first line.
        if (metrics.steps_total > 1) {
            print_step(out, "last", metrics.last_step, metrics.steps_total, false);
            // The text spells out 1000 while the test uses Metrics::kMaxSteps, so the two must be
            // changed together.
            appendf(out, "  median over %s: overshoot %s, rise %s, settling %s\n",
                        metrics.steps_total > static_cast<long long>(Metrics::kMaxSteps) ? "the first 1000 steps"
                                                                                         : "the steps",
                        fmt_or(metrics.overshoot.median, " %", "not measured").c_str(),
                        fmt_or(metrics.rise_time.median, " s", "not reached in any step").c_str(),
                        fmt_or(metrics.settling_time.median, " s", "not settled in any step").c_str());
        }
    }
    if (metrics.tracking.applies) {
        if (metrics.tracking.samples > 0)
            appendf(out, "  tracking error over the %s (%lld samples): RMS %s, max |e| %s\n",
                        s.setpoint.kind == SetpointKind::Sine ? "last period" : "last samples", metrics.tracking.samples,
                        total(metrics.tracking.rms, verdict).c_str(), total(metrics.tracking.max_abs, verdict).c_str());
        else
            appendf(out, "  tracking error: not measured, no controlled step\n");
    }
    appendf(out, "  estimate");
    const std::vector<std::string> names = model_names(wiring.order);
    // names is indexed by position in final_theta, so model_names must return at least as many
    // names, in the same order as the coefficients.
    for (size_t i = 0; i < metrics.final_theta.size(); ++i) appendf(out, " %s=%.4g", names[i].c_str(), metrics.final_theta[i]);
    if (metrics.has_offset) appendf(out, " c=%.4g", metrics.final_offset);
    if (metrics.in_class) {
        const EstimateError& f = metrics.estimate_figures;
        appendf(out, "  (");
        if (std::isfinite(f.headline())) {
            // The worst of the figures first: the vector norm is dominated by the largest coefficients.
            appendf(out, "off by up to %.3g %%: %s %.3g %%", 100.0 * f.headline(), names[f.worst_index].c_str(),
                        100.0 * f.worst_parameter);
            // These errors are stored as fractions and shown as percentages: 0.034 gives "3.4 %".
            // Scaling a NaN leaves it NaN, so fmt_or still falls back to "-".
            appendf(out, ", static gain %s", fmt_or(100.0 * f.static_gain, " %", "-").c_str());
            appendf(out, ", frequency response %s up to %s; ", fmt_or(100.0 * f.frequency_response, " %", "-").c_str(),
                        fmt(f.band, " rad/s").c_str());
        }
        appendf(out, "vector error %.3g", metrics.final_error);
        // The bracket opened before the figures is closed in each of the branches below; a new
        // branch has to close it as well.
        if (std::isfinite(metrics.final_relative_error)) {
            appendf(out, ", %.3g %% relative, ", 100.0 * metrics.final_relative_error);
            // A time that is not finite has two meanings, and measured tells them apart:
            // performance metrics were off, or the error was not below 5 % at the end.
            if (std::isfinite(metrics.estimate_time_to_5_percent))
                appendf(out, "below 5 %% from %g s)", metrics.estimate_time_to_5_percent);
            else if (!measured)
                appendf(out, "time to 5 %% not measured)");
            else
                appendf(out, "not below 5 %% at the end)");
        } else {
            appendf(out, ")");
        }
    } else if (!verdict.design.actual_unknown_reason.empty()) {
        appendf(out, "  (no true model to compare with: %s)", verdict.design.actual_unknown_reason.c_str());
    } else {
        appendf(out, "  (process outside the model class)");
    }
    out += '\n';
    const DesignSummary& d = verdict.design;
    appendf(out, "  design: ");
    if (d.available) appendf(out, "designed poles |z| <= %s", modulus(d.designed_max_modulus).c_str());
    else appendf(out, "no designed poles (non-finite final coefficients)");
    // The actual poles may be known even for a process outside the model class; the note then says
    // they belong to the process as sampled.
    if (d.actual_known)
        appendf(out, ", actual %s%s", modulus(d.actual_max_modulus).c_str(),
                    d.actual_in_class ? "" : " (the process as sampled, outside the model class)");
    else if (!d.actual_unknown_reason.empty()) appendf(out, ", actual unknown (%s)", d.actual_unknown_reason.c_str());
    else appendf(out, ", actual unknown");
    if (d.nonfinite_coefficient_steps)
        appendf(out, "; non-finite coefficients in %lld steps", d.nonfinite_coefficient_steps);
    appendf(out, "%s\n", d.warnings.empty() ? "" : "; see the verdict");
    // Without designed poles the whole margins line is dropped, the actual margins included.
    if (d.available)
        appendf(out, "  margins: designed %s; actual %s\n", margins_text(d.designed_margins).c_str(),
                    d.actual_known ? margins_text(d.actual_margins).c_str()
                    : d.actual_unknown_reason.empty() ? "unknown" : "unknown (no model of the FMU)");
    appendf(out, "  verdict: %s\n", verdict.text().c_str());
    appendf(out, "  results in %s:", run.dir.string().c_str());
    // The folder is already named on this line, so each path is cut to its file name.
    for (const std::string& f : files) appendf(out, " %s", std::filesystem::path(f).filename().string().c_str());
    out += '\n';
    return out;
}

} // namespace selftune::sim
