// The rows of the metrics table, and the reference pages' tables made from them.
#include "results/metric_table.hpp"

#include <array>
#include <cmath>
#include <set>
#include <sstream>

#include "results/results.hpp"
#include "scenario/doc_tables.hpp"

namespace selftune::sim {

namespace {

// The masks are MetricShown bits joined with OR. A row with kRun goes to summary.json and
// result.mat but gets no study column, so the markdown for "studies" skips it.
constexpr unsigned kRun = kInSummary | kInMat;
// Equals kRun plus the study bit, that is 1 | 2 | 4 = 7. Rows that need another mix, such as
// kInMat | kInStudies, spell it out in the table.
constexpr unsigned kEverywhere = kInSummary | kInMat | kInStudies;

// Lets a counter fit the row's value signature, which returns double. Whole numbers stay exact in
// a double up to 2^53, so metric_json can turn the value back into the same integer.
double count(long long v) { return static_cast<double>(v); }
// The pointer to member selects which figure of the step is read, so one helper serves overshoot
// and settling time alike. The empty test must come first because front() on an empty container is
// undefined; a run without set-point steps gives NaN, which metric_json writes as null.
double first_step(const Metrics& m, double StepMetrics::*f) { return m.steps.empty() ? NAN : m.steps.front().*f; }
// Reads the separately kept last_step rather than the end of m.steps, since only the first 1000
// steps are measured one by one: in a run with 1500 steps the end of that list would not be the
// last step. The guard is therefore steps_total, not whether the list is empty.
double last_step(const Metrics& m, double StepMetrics::*f) { return m.steps_total > 0 ? m.last_step.*f : NAN; }
// A sum over the controlled steps per second of controlled time, so that runs of different lengths compare.
double per_second(const Metrics& m, double total) {
    // The divisor is controlled time in seconds: 200 controlled steps at T0 = 0.1 make 20 s, so an
    // IAE of 5 becomes 0.25. As the sums already carry a factor T0, the result is the mean per
    // step of the summed quantity. Without controlled steps the answer is NaN instead of a
    // division by zero.
    return m.controlled_steps > 0 ? total / (static_cast<double>(m.controlled_steps) * m.T0()) : NAN;
}

// In the order of the study tables' columns (compare.csv, sweep.csv), the other metrics between them.
const std::array kRows{
    MetricRow{"controlled_steps", MetricKind::Count, kRun, [](const Metrics& m) { return count(m.controlled_steps); },
              "steps driven by the controller, after the start-up excitation: every sum and largest value is over these"},
    MetricRow{"IAE", MetricKind::Figure, kEverywhere, [](const Metrics& m) { return m.iae; }, "Σ|e|·T0, e = w - y", nullptr,
              "IAE {}", false, "IAE", 10},
    MetricRow{"ISE", MetricKind::Figure, kEverywhere, [](const Metrics& m) { return m.ise; }, "Σe²·T0", nullptr,
              "ISE {}", false, "ISE", 10},
    MetricRow{"overshoot_first", MetricKind::Figure, kInStudies,
              [](const Metrics& m) { return first_step(m, &StepMetrics::overshoot); },
              "overshoot in percent of the first set-point step; none when the set point has no steps", nullptr,
              nullptr, false, "os_first", 9},
    MetricRow{"overshoot_last", MetricKind::Figure, kInStudies,
              [](const Metrics& m) { return last_step(m, &StepMetrics::overshoot); },
              "overshoot in percent of the last set-point step", nullptr, nullptr, false, "os_last", 9},
    MetricRow{"settling_first", MetricKind::Figure, kInStudies,
              [](const Metrics& m) { return first_step(m, &StepMetrics::settling_time); },
              "settling time of the first set-point step into the band metrics.settling_band (2 % by default), "
              "seconds; none when it did not settle before the next step",
              nullptr, nullptr, false, "set_first", 9},
    MetricRow{"settling_last", MetricKind::Figure, kInStudies,
              [](const Metrics& m) { return last_step(m, &StepMetrics::settling_time); },
              "settling time of the last set-point step, seconds", nullptr, nullptr, false, "set_last", 9},
    MetricRow{"control_effort", MetricKind::Figure, kEverywhere, [](const Metrics& m) { return m.effort; }, "Σu²·T0",
              nullptr, "control effort {}", false, "effort", 10},
    MetricRow{"control_variation", MetricKind::Figure, kRun, [](const Metrics& m) { return m.variation; },
              "Σ|u(k) - u(k-1)|"},
    MetricRow{"max_abs_u", MetricKind::Figure, kEverywhere, [](const Metrics& m) { return m.max_abs_u; },
              "largest |u|", nullptr, nullptr, false, "max|u|", 9},
    MetricRow{"max_abs_y", MetricKind::Figure, kRun, [](const Metrics& m) { return m.max_abs_y; }, "largest |y|"},
    MetricRow{"max_abs_error", MetricKind::Figure, kRun, [](const Metrics& m) { return m.max_abs_e; },
              "largest |e| = |w - y|"},
    MetricRow{"limited_steps", MetricKind::Count, kEverywhere, [](const Metrics& m) { return count(m.verdict.limited); },
              "steps at an actuator limit", nullptr, "limited {} steps", true},
    MetricRow{"nonfinite_u_held", MetricKind::Count, kEverywhere, [](const Metrics& m) { return count(m.verdict.held); },
              "non-finite law outputs replaced by the previous u", nullptr, "non-finite u held {}", true},
    MetricRow{"setpoint_steps", MetricKind::Count, kRun, [](const Metrics& m) { return count(m.steps_total); },
              "set-point steps seen (the first 1000 are measured one by one)"},
    MetricRow{"estimate_error_norm", MetricKind::Figure, kInMat | kInStudies,
              [](const Metrics& m) { return m.in_class ? m.final_error : NAN; },
              "norm of the final estimate minus the true model (summary.json: `estimate.error_norm`); none when "
              "the process is outside the model class",
              "estimate_error"},
    MetricRow{"estimate_headline_error", MetricKind::Figure, kInMat | kInStudies,
              [](const Metrics& m) { return m.estimate_figures.headline(); },
              "the largest of the three relative estimate errors below (summary.json: `estimate.headline_error`); "
              "none outside the model class"},
    MetricRow{"estimate_worst_parameter_error", MetricKind::Figure, kInMat | kInStudies,
              [](const Metrics& m) { return m.estimate_figures.worst_parameter; },
              "largest relative error of a single parameter of the final estimate (summary.json: "
              "`estimate.worst_parameter_error`, with `worst_parameter` naming it)"},
    MetricRow{"static_gain_error", MetricKind::Figure, kInMat | kInStudies,
              [](const Metrics& m) { return m.estimate_figures.static_gain; },
              "relative error of the estimate's static gain B(1)/A(1); none for an integrating process"},
    MetricRow{"frequency_response_error", MetricKind::Figure, kInMat | kInStudies,
              [](const Metrics& m) { return m.estimate_figures.frequency_response; },
              "largest |G/G* - 1| of the estimate's frequency response over 0 .. `estimate.frequency_band` "
              "(twice the actual loop's gain crossover, at most π/T0)"},
    // The robustness of the final loop (summary.json's design_health.margins has the crossovers too).
    MetricRow{"gain_margin_designed", MetricKind::Figure, kEverywhere,
              [](const Metrics& m) { return m.verdict.design.designed_margins.gain_margin; },
              "gain margin of the final controller with the final estimate, as a factor; none when the phase "
              "never crosses -180° (infinite) or there is no finite design"},
    MetricRow{"phase_margin_designed", MetricKind::Figure, kEverywhere,
              [](const Metrics& m) { return m.verdict.design.designed_margins.phase_margin; },
              "phase margin of the same loop in degrees; none when |L| never crosses 1"},
    MetricRow{"ms_designed", MetricKind::Figure, kEverywhere,
              [](const Metrics& m) { return m.verdict.design.designed_margins.ms; },
              "sensitivity peak max |1/(1 + L)| of the same loop over the unit circle"},
    MetricRow{"mt_designed", MetricKind::Figure, kEverywhere,
              [](const Metrics& m) { return m.verdict.design.designed_margins.mt; },
              "complementary sensitivity peak max |L/(1 + L)| of the same loop"},
    MetricRow{"gain_margin_actual", MetricKind::Figure, kEverywhere,
              [](const Metrics& m) { return m.verdict.design.actual_margins.gain_margin; },
              "gain margin of the final controller with the process (its true model, or outside the model "
              "class its sampled model with the dead time)"},
    MetricRow{"phase_margin_actual", MetricKind::Figure, kEverywhere,
              [](const Metrics& m) { return m.verdict.design.actual_margins.phase_margin; },
              "phase margin of the final controller with the process, degrees"},
    MetricRow{"ms_actual", MetricKind::Figure, kEverywhere,
              [](const Metrics& m) { return m.verdict.design.actual_margins.ms; },
              "sensitivity peak of the final controller with the process", nullptr, nullptr, false, "Ms", 7},
    MetricRow{"mt_actual", MetricKind::Figure, kEverywhere,
              [](const Metrics& m) { return m.verdict.design.actual_margins.mt; },
              "complementary sensitivity peak of the final controller with the process"},
    // Added after the columns scripts already read by position.
    MetricRow{"steady_error_last", MetricKind::Figure, kInStudies,
              [](const Metrics& m) { return last_step(m, &StepMetrics::steady_error); },
              "mean |w - y| over the last 5 samples of the last set-point step's response, in percent of the step: "
              "the error a response that never settles leaves",
              nullptr, nullptr, false, "ss_err", 8},
    MetricRow{"IAE_per_s", MetricKind::Figure, kInStudies,
              [](const Metrics& m) { return per_second(m, m.iae); },
              "IAE over the controlled time (IAE / (controlled_steps·T0)): runs of different lengths compare"},
    MetricRow{"ISE_per_s", MetricKind::Figure, kInStudies,
              [](const Metrics& m) { return per_second(m, m.ise); },
              "ISE over the controlled time: the mean squared control error"},
    MetricRow{"control_effort_per_s", MetricKind::Figure, kInStudies,
              [](const Metrics& m) { return per_second(m, m.effort); },
              "control effort over the controlled time: the mean of u²"},
};

} // namespace

// The span refers to the static array itself, so it stays valid for the whole program and nothing
// is copied. Its order is the order of the rows above, which the generated tables follow too.
std::span<const MetricRow> metric_table() { return kRows; }

// Searches in table order and returns the first row whose name or study column matches exactly,
// including case. Both "estimate_error_norm" and "estimate_error" lead to the same row. Where a
// metric is shown plays no part, so a caller that wants only study columns must also ask
// shown_in(kInStudies). The pointer refers into the static table and must not be freed.
const MetricRow* find_metric(std::string_view name) {
    // A new row's name or study column must not repeat one used by an earlier row, or the later
    // row can't be reached by it. The null test on study_column has to precede the comparison,
    // because a string_view can't be compared with a null pointer.
    for (const MetricRow& r : kRows)
        if (name == r.name || (r.study_column && name == r.study_column)) return &r;
    return nullptr;
}

// Folds infinities into NaN so that later code has a single "no value" case. A gain margin that
// stays infinite because the phase never crosses -180° comes out as NaN here and as null from
// metric_json. Counts are always finite and pass unchanged.
double metric_value(const MetricRow& row, const Metrics& m) {
    const double v = row.value(m);
    return std::isfinite(v) ? v : NAN;
}

// The kind of the row, not the value, decides the JSON type: 12.0 is stored as the integer 12 for
// limited_steps but as a floating-point number for IAE.
nlohmann::json metric_json(const MetricRow& row, double v) {
    // The cast needs a finite v within the range of long long, which values made by count()
    // satisfy.
    if (row.kind == MetricKind::Count) return static_cast<long long>(v);
    // Both branches are wrapped in json because a double and nullptr have no common type for the
    // conditional. The finite test is repeated here so that a figure not taken through
    // metric_value is handled as well.
    return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr);
}

// With "limited {} steps" and the value "12" this gives "limited 12 steps". The caller formats the
// number and applies unless_zero; neither is looked at here.
std::string printed_label(const MetricRow& row, const std::string& value) {
    // A row that isn't printed has a null label, from which a std::string must not be built, so it
    // yields an empty text.
    std::string out = row.printed ? row.printed : "";
    const size_t at = out.find("{}");
    // Without this test a label lacking {} would make replace throw, as npos lies beyond the end.
    // Only the first {} is filled.
    if (at != std::string::npos) out.replace(at, 2, value);
    return out;
}

// Both tables are written straight from kRows, so a new row appears in the pages without a change
// here.
std::string metrics_markdown(const std::string& which) {
    std::ostringstream out;
    if (which == "all") {
        out << "| Metric | summary.json | result.mat | study column | Meaning |\n|---|---|---|---|---|\n";
        // An unset bit gives an empty cell, which keeps the number of cells equal in every line.
        auto mark = [](const MetricRow& r, MetricShown where) { return r.shown_in(where) ? "yes" : ""; };
        // The meanings hold | characters, as in Σ|e|·T0, which Markdown reads as cell borders, so
        // they go through markdown_cell. Names and columns are written as they are and must stay
        // free of that character.
        for (const MetricRow& r : kRows)
            out << "| `" << r.name << "` | " << mark(r, kInSummary) << " | " << mark(r, kInMat) << " | "
                << (r.shown_in(kInStudies) ? "`" + r.column() + "`" : "") << " | " << markdown_cell(r.meaning) << " |\n";
        return out.str();
    }
    if (which == "studies") {
        out << "| Column | Meaning |\n|---|---|\n";
        // column() prints the name used in the study files, so estimate_error_norm is listed as
        // estimate_error.
        for (const MetricRow& r : kRows)
            if (r.shown_in(kInStudies)) out << "| `" << r.column() << "` | " << markdown_cell(r.meaning) << " |\n";
        return out.str();
    }
    // Reached for any other selector, an empty one included. The names in this message, the
    // branches above and the "all|studies" list in update_metric_tables have to change together.
    throw ScenarioError("no metrics table '" + which + "' (all, studies)");
}

// Hands metrics_markdown over as the function that produces a table's text for a given selector.
// The signature, page text in and page text out, is what metric_doc's main passes to
// run_page_tool.
std::string update_metric_tables(const std::string& page) {
    // The set is local, so what is recorded for one page doesn't carry over to the next call.
    std::set<std::string> seen;
    return update_marked_tables(page, {"metrics", "all|studies", metrics_markdown, "the metrics"}, seen);
}

} // namespace selftune::sim
