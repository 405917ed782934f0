// `selftune simulate`: scenario in, loop run through the plug-ins, result.csv, summary.json and a plot out.
#include "simulate_command.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "exit_status.hpp"
#include "output/mat_file.hpp"
#include "output/plot.hpp"
#include "results/metric_table.hpp"
#include "scenario/scenario_keys.hpp"
#include "progress.hpp"

namespace selftune::app {

using namespace selftune::sim;
using sim::Metrics;  // this file means the simulator's own; the public ones are named in full
using sim::Scenario;

namespace {

// The bar of a run's steps, shown once the run has taken a second.
class Progress {
public:
    Progress(long long total, bool enabled) : total_(total), bar_(enabled, 70), start_(clock::now()) {}
    void tick(long long done) {
        if (!bar_.enabled() || (done & 4095) != 0) return;
        const double elapsed = std::chrono::duration<double>(clock::now() - start_).count();
        if (elapsed < 1.0) return;
        char rate[48];
        std::snprintf(rate, sizeof rate, "%.3g steps/s", static_cast<double>(done) / elapsed);
        bar_.draw(static_cast<double>(done) / static_cast<double>(total_), rate);
    }

private:
    using clock = std::chrono::steady_clock;
    long long total_;
    ProgressBar bar_;
    clock::time_point start_;
};

std::string fmt(double v, const char* unit = "") {
    if (!std::isfinite(v)) return "-";
    char b[64];
    std::snprintf(b, sizeof b, "%.4g%s", v, unit);
    return b;
}

// The scenario text read from standard input, for `selftune simulate -`.
std::string read_standard_input() {
    std::string text;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) text.append(buf, n);
    if (std::ferror(stdin)) {
        const int e = errno;
        check_interrupt();
        throw std::runtime_error(std::string("(standard input): cannot read the scenario: ") + std::strerror(e));
    }
    return text;
}

} // namespace

SearchPath search_path(const SimulateOptions& opts) {
    SearchPath path;
    path.dirs = opts.block_path;
    return path;
}

sim::StudyBase study_base(const SimulateOptions& opts) {
    StudyBase b;
    if (opts.scenario.empty()) {
        b.text = default_scenario_toml();
        b.source = "(built-in scenario)";
    } else if (opts.scenario == "-") {
        b.text = read_standard_input();
        b.source = "(standard input)";
    } else {
        b.text = read_scenario_text(opts.scenario);
        b.source = opts.scenario;
        // The scenario's data files sit beside it, wherever it is run from.
        b.base_dir = std::filesystem::path(opts.scenario).parent_path().string();
    }
    b.overrides = opts.set;
    // --steps, --out and --no-plot are the keys steps, output.dir and output.plot, set after everything else.
    b.adjust = [steps = opts.steps, out = opts.out, no_plot = opts.no_plot](Scenario& s) {
        if (steps) set_key_as(s, "steps", *steps, "--steps");
        if (out) set_key_as(s, "output.dir", *out, "--out");
        if (no_plot) set_key_as(s, "output.plot", false, "--no-plot");
    };
    return b;
}

Scenario resolve_scenario(const SimulateOptions& opts) { return study_base(opts).scenario(); }

selftune::Scenario public_scenario(const SimulateOptions& opts) {
    selftune::Scenario s = opts.scenario.empty()   ? selftune::Scenario::from_toml(default_scenario_toml(), "(built-in scenario)", opts.set)
                           : opts.scenario == "-" ? selftune::Scenario::from_toml(read_standard_input(), "(standard input)", opts.set)
                                                  : selftune::Scenario::from_file(opts.scenario, opts.set);
    if (opts.steps) s.set_as({"steps", *opts.steps, "--steps"});
    if (opts.out) s.set_as({"output.dir", *opts.out, "--out"});
    if (opts.no_plot) s.set_as({"output.plot", false, "--no-plot"});
    return s;
}

std::unique_ptr<RunOutput> run(PreparedRun& r, bool quiet, FaultHook fault) {
    Progress progress(r.scenario.steps, !quiet);
    return run_to_files(r, [&](long long done) { progress.tick(done); }, std::move(fault));
}

namespace {

// A figure, or why there is none.
std::string fmt_or(double v, const char* unit, const std::string& why) { return std::isfinite(v) ? fmt(v, unit) : why; }

// A total that is not finite came from a diverged loop.
std::string total(double v, const Verdict& verdict) {
    if (std::isfinite(v)) return fmt(v);
    return std::string(std::isnan(v) ? "nan" : "inf") + (verdict.diverged ? " (diverged)" : "");
}

std::string modulus(double m) { return std::isfinite(m) ? fmt(m) : "inf"; }

// GM (dB) at its frequency, PM at its, Ms, Mt; "no crossover" where the loop has none.
std::string margins_text(const Margins& m) {
    if (!m.available) return "none";
    std::string s = "GM ";
    if (std::isinf(m.gain_margin)) s += "inf (no phase crossover)";
    else s += fmt(m.gain_margin) + " (" + fmt(m.gain_margin_db(), " dB") + ") at " + fmt(m.phase_crossover, " rad/s");
    s += ", PM ";
    if (std::isinf(m.phase_margin)) s += "inf (no gain crossover)";
    else s += fmt(m.phase_margin, " deg") + " at " + fmt(m.gain_crossover, " rad/s");
    return s + ", Ms " + fmt(m.ms) + ", Mt " + fmt(m.mt);
}

void print_step(const char* which, const StepMetrics& st, long long steps_total, bool with_count) {
    std::printf("  %s step at %g s (%g -> %g): overshoot %s, rise %s, settling %s", which, st.at, st.from, st.to,
                fmt_or(st.overshoot, " %", "not measured").c_str(), fmt_or(st.rise_time, " s", rise_missing(st)).c_str(),
                fmt_or(st.settling_time, " s", settling_missing(st)).c_str());
    if (with_count) std::printf("; %lld steps in all", steps_total);
    std::printf("\n");
}

} // namespace

void report(const PreparedRun& r, const RunOutput& out, const std::vector<std::string>& files) {
    const Scenario& s = r.scenario;
    const Wiring& wiring = r.wiring;
    const Metrics& metrics = out.metrics;
    const Verdict& verdict = metrics.verdict;
    std::printf("%s: %s + %s, %lld steps of %g s\n", terminal_text(s.name).c_str(), wiring.synthesis.c_str(), wiring.law.c_str(),
                s.steps, s.T0);
    if (const std::string note = tuning_note(wiring); !note.empty())
        std::printf("  tuning for %s: %s\n", wiring.synthesis.c_str(), note.c_str());
    for (const MetricRow& row : metric_table()) {
        if (!row.printed) continue;
        const double v = row.value(metrics);
        if (row.unless_zero && v == 0) continue;
        const std::string text =
            row.kind == MetricKind::Count ? std::to_string(static_cast<long long>(v)) : total(v, verdict);
        std::printf("  %s", printed_label(row, text).c_str());
    }
    std::printf("\n");
    if (!metrics.steps.empty()) {
        print_step("first", metrics.steps.front(), metrics.steps_total, true);
        if (metrics.steps_total > 1) {
            print_step("last", metrics.last_step, metrics.steps_total, false);
            std::printf("  median over %s: overshoot %s, rise %s, settling %s\n",
                        metrics.steps_total > static_cast<long long>(Metrics::kMaxSteps) ? "the first 1000 steps"
                                                                                         : "the steps",
                        fmt_or(metrics.overshoot.median, " %", "not measured").c_str(),
                        fmt_or(metrics.rise_time.median, " s", "not reached in any step").c_str(),
                        fmt_or(metrics.settling_time.median, " s", "not settled in any step").c_str());
        }
    }
    if (metrics.tracking.applies) {
        if (metrics.tracking.samples > 0)
            std::printf("  tracking error over the %s (%lld samples): RMS %s, max |e| %s\n",
                        s.setpoint.kind == SetpointKind::Sine ? "last period" : "last samples", metrics.tracking.samples,
                        total(metrics.tracking.rms, verdict).c_str(), total(metrics.tracking.max_abs, verdict).c_str());
        else
            std::printf("  tracking error: not measured, no controlled step\n");
    }
    std::printf("  estimate");
    const std::vector<std::string> names = model_names(wiring.order);
    for (size_t i = 0; i < metrics.final_theta.size(); ++i) std::printf(" %s=%.4g", names[i].c_str(), metrics.final_theta[i]);
    if (metrics.has_offset) std::printf(" c=%.4g", metrics.final_offset);
    if (metrics.in_class) {
        const EstimateError& f = metrics.estimate_figures;
        std::printf("  (");
        if (std::isfinite(f.headline())) {
            // The worst of the figures first: the vector norm is dominated by the largest coefficients.
            std::printf("off by up to %.3g %%: %s %.3g %%", 100.0 * f.headline(), names[f.worst_index].c_str(),
                        100.0 * f.worst_parameter);
            std::printf(", static gain %s", fmt_or(100.0 * f.static_gain, " %", "-").c_str());
            std::printf(", frequency response %s up to %s; ", fmt_or(100.0 * f.frequency_response, " %", "-").c_str(),
                        fmt(f.band, " rad/s").c_str());
        }
        std::printf("vector error %.3g", metrics.final_error);
        if (std::isfinite(metrics.final_relative_error)) {
            std::printf(", %.3g %% relative, ", 100.0 * metrics.final_relative_error);
            if (std::isfinite(metrics.estimate_time_to_5_percent))
                std::printf("below 5 %% from %g s)", metrics.estimate_time_to_5_percent);
            else
                std::printf("not below 5 %% at the end)");
        } else {
            std::printf(")");
        }
    } else if (!verdict.design.actual_unknown_reason.empty()) {
        std::printf("  (no true model to compare with: %s)", verdict.design.actual_unknown_reason.c_str());
    } else {
        std::printf("  (process outside the model class)");
    }
    std::printf("\n");
    const DesignSummary& d = verdict.design;
    std::printf("  design: ");
    if (d.available) std::printf("designed poles |z| <= %s", modulus(d.designed_max_modulus).c_str());
    else std::printf("no designed poles (non-finite final coefficients)");
    if (d.actual_known)
        std::printf(", actual %s%s", modulus(d.actual_max_modulus).c_str(),
                    d.actual_in_class ? "" : " (the process as sampled, outside the model class)");
    else if (!d.actual_unknown_reason.empty()) std::printf(", actual unknown (%s)", d.actual_unknown_reason.c_str());
    else std::printf(", actual unknown");
    if (d.nonfinite_coefficient_steps)
        std::printf("; non-finite coefficients in %lld steps", d.nonfinite_coefficient_steps);
    std::printf("%s\n", d.warnings.empty() ? "" : "; see the verdict");
    if (d.available)
        std::printf("  margins: designed %s; actual %s\n", margins_text(d.designed_margins).c_str(),
                    d.actual_known ? margins_text(d.actual_margins).c_str()
                    : d.actual_unknown_reason.empty() ? "unknown" : "unknown (no model of the FMU)");
    std::printf("  verdict: %s\n", verdict.text().c_str());
    std::printf("  results in %s:", out.dir.string().c_str());
    for (const std::string& f : files) std::printf(" %s", std::filesystem::path(f).filename().string().c_str());
    std::printf("\n");
}

CLI::App* add_simulate_command(CLI::App& app, SimulateOptions& opts) {
    auto* sub = app.add_subcommand("simulate", "Run a closed self-tuning loop (estimator, synthesis block, law, process) "
                                               "and write result.csv, summary.json and a plot");
    sub->add_option("scenario", opts.scenario, "Scenario file (TOML); without one the built-in scenario runs");
    sub->add_option("--set", opts.set, "Override a scenario key, e.g. --set estimator.forgetting=0.98 (repeatable)")
        ->allow_extra_args(false);
    sub->add_option("--steps", opts.steps, "Number of steps (overrides the scenario's steps)");
    sub->add_option("--out", opts.out, "Output folder (overrides output.dir)");
    sub->add_option("--block-path", opts.block_path,
                    "Folder to load plug-ins from (repeatable); default $SELFTUNE_BLOCK_PATH, else next to selftune")
        ->allow_extra_args(false);
    sub->add_flag("--no-plot", opts.no_plot, "Do not draw the plot");
    sub->add_flag("-q,--quiet", opts.quiet, "No summary on standard output, no progress bar");
    sub->add_flag("--print-scenario", opts.print_scenario, "Print the resolved scenario as JSON and stop");
    sub->footer("Scenario keys: docs/scenario.md. Results go to output.dir (default selftune-out/).");
    return sub;
}

int run_simulate_command(const SimulateOptions& opts) {
    return with_interrupts("simulate: ", [&] {
        Scenario s = resolve_scenario(opts);
        if (opts.print_scenario) {
            std::printf("%s\n", scenario_json(s, 2).c_str());
            return int{kOk};
        }
        // A missing plot driver or .mat module refuses the run before any block is loaded or file touched.
        if (s.output.plot) check_plot_format(s.output.plot_format);
        if (s.output.mat) check_mat_output();
        PreparedRun resolved(std::move(s), search_path(opts));
        std::unique_ptr<RunOutput> out = run(resolved, opts.quiet);
        const std::vector<std::string> files = publish_run(resolved, *out);
        if (!opts.quiet) report(resolved, *out, files);
        // The result files hold the run up to the step that failed; the status says it failed.
        const Verdict& verdict = out->metrics.verdict;
        if (verdict.failed()) {
            std::fflush(stdout);
            std::fprintf(stderr, "selftune: simulate: the loop failed: %s\n", verdict.text().c_str());
            return int{kLoopFailed};
        }
        return int{kOk};
    });
}

} // namespace selftune::app
