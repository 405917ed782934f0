// `selftune simulate`: scenario in, loop run through the plug-ins, result.csv, summary.json and a plot out.
#include "simulate_command.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "exit_status.hpp"
#include "progress.hpp"

namespace selftune::app {

namespace {

// The bar of a run's steps, shown once the run has taken a second.
class Progress {
public:
    // The 70 is the number of columns the bar blanks when it goes; the bar also stays off when
    // standard error is not a terminal, whatever enabled says.
    Progress(long long total, bool enabled) : total_(total), bar_(enabled, 70), start_(clock::now()) {}
    void tick(long long done) {
        // The mask lets through multiples of 4096 only (4096, 8192, ...), so most steps cost no
        // clock reading; a run of fewer than 4096 steps never draws a bar.
        if (!bar_.enabled() || (done & 4095) != 0) return;
        const double elapsed = std::chrono::duration<double>(clock::now() - start_).count();
        // Besides sparing short runs the bar, this keeps the division for the rate below away from
        // an elapsed time near zero.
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

// The scenario text read from standard input, for `selftune simulate -`.
std::string read_standard_input() {
    std::string text;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) text.append(buf, n);
    // fread gives 0 both at the end of the input and on a failure; without this test a scenario
    // cut short by a read error would be parsed as if whole.
    if (std::ferror(stdin)) {
        // Copied at once, because the calls that follow may change errno before the message is
        // built.
        const int e = errno;
        check_interrupt();
        throw OutputError(std::string("(standard input): cannot read the scenario: ") + std::strerror(e));
    }
    return text;
}

} // namespace

SearchPath search_path(const SimulateOptions& opts) {
    SearchPath path;
    path.dirs = opts.block_path;
    return path;
}

Scenario scenario_of(const SimulateOptions& opts) {
    // The text and file readers take the --set changes along with the scenario; the built-in one
    // takes none, so they are applied to it just below.
    Scenario s = opts.scenario == "-" ? Scenario::from_toml(read_standard_input(), "(standard input)", opts.set)
                 : !opts.scenario.empty() ? Scenario::from_file(opts.scenario, opts.set)
                                          : Scenario::builtin();
    if (opts.scenario.empty() && !opts.set.empty()) s.set(opts.set);
    // These come after --set so that the dedicated option wins: with --set steps=100 --steps 500
    // the run has 500 steps. An option not given leaves its key alone.
    if (opts.steps) s.set_as({"steps", *opts.steps, "--steps"});
    if (opts.out) s.set_as({"output.dir", *opts.out, "--out"});
    if (opts.no_plot) s.set_as({"output.plot", false, "--no-plot"});
    return s;
}

CLI::App* add_simulate_command(CLI::App& app, SimulateOptions& opts) {
    auto* sub = app.add_subcommand("simulate", "Run a closed self-tuning loop (estimator, synthesis block, law, process) "
                                               "and write result.csv, summary.json and a plot");
    sub->add_option("scenario", opts.scenario, "Scenario file (TOML); without one the built-in scenario runs");
    // One value per --set, so that in "--set steps=100 loop.toml" the last word is still the
    // scenario file.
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
        // Read inside the guarded call, so that a bad scenario is reported and given a status like
        // a failure of the run itself.
        const Scenario s = scenario_of(opts);
        if (opts.print_scenario) {
            std::printf("%s\n", s.to_json(2).c_str());
            return int{kOk};
        }
        Progress progress(s.steps(), !opts.quiet);
        const FileRun run = simulate_to_files(s, search_path(opts), [&](long long done, long long) { progress.tick(done); });
        if (!opts.quiet) std::fputs(terminal_text(run.report).c_str(), stdout);
        // The result files hold the run up to the step that failed; the status says it failed.
        if (run.failed) {
            // Flushed first, so that the report precedes the error when both streams go to the
            // same place.
            std::fflush(stdout);
            std::fprintf(stderr, "selftune: simulate: the loop failed: %s\n", run.verdict.c_str());
            return int{kLoopFailed};
        }
        return int{kOk};
    });
}

} // namespace selftune::app
