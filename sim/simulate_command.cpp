// `selftune simulate`: scenario in, loop run through the plug-ins, result.csv, summary.json and a plot out.
#include "simulate_command.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "loop.hpp"
#include "plot.hpp"
#include "results.hpp"

namespace selftune::sim {

namespace {

// Exit status for input the run refuses, kept apart from 1, which stands for a failure on the way.
constexpr int kUsageError = 2;

// A bar on standard error, only on a terminal and only once the run has taken a second.
class Progress {
public:
    // Descriptor 2 is standard error, so the bar stays off when that is redirected to a file or
    // pipe, even if the caller enabled it.
    Progress(long long total, bool enabled) : total_(total), enabled_(enabled && isatty(2)), start_(clock::now()) {}
    void tick(long long done) {
        // The clock is read only when the count is a multiple of 4096, which keeps the cost of a
        // tick in the step loop to a test and a mask.
        if (!enabled_ || (done & 4095) != 0) return;
        const auto now = clock::now();
        const double elapsed = std::chrono::duration<double>(now - start_).count();
        if (elapsed < 1.0 || std::chrono::duration<double>(now - last_).count() < 0.1) return;
        last_ = now;
        shown_ = true;
        const int width = 40;
        const double f = static_cast<double>(done) / static_cast<double>(total_);
        // The precision cuts the string of 40 signs to the filled part and the empty string is
        // padded for the rest: at 4096 of 16384 steps f is 0.25, giving 10 signs, 30 blanks and
        // 25.0%.
        const int filled = static_cast<int>(f * width);
        std::fprintf(stderr, "\r[%.*s%*s] %5.1f%%  %.3g steps/s", filled, "========================================",
                     width - filled, "", 100.0 * f, static_cast<double>(done) / elapsed);
        std::fflush(stderr);
    }
    void done() {
        // Blanks out the bar and returns to the start of the line. A full bar with a rate such as
        // 1.23e+06 takes 67 characters, so 70 cover it; a longer bar format needs a larger number
        // here.
        if (shown_) std::fprintf(stderr, "\r%*s\r", 70, "");
    }

private:
    using clock = std::chrono::steady_clock;
    long long total_;
    bool enabled_;
    bool shown_ = false;
    clock::time_point start_, last_{};
};

// Writes text under a temporary name, checked to the last byte; the caller renames it into place.
std::string write_part(const std::filesystem::path& path, const std::string& text) {
    const std::string tmp = path.string() + ".part";
    std::ofstream out(tmp, std::ios::binary);
    out << text;
    // Closing flushes the buffer, so an error such as a full disk may show only now; the state has
    // to be tested after this call, not before.
    out.close();
    if (out.fail()) {
        std::error_code ec;
        // The error_code form does not throw on a failed removal, so the write error below is the
        // one reported.
        std::filesystem::remove(tmp, ec);
        throw std::runtime_error(path.string() + ": cannot write");
    }
    return tmp;
}

// The result files of a run appear together or not at all: each is written under a temporary name and
// renamed only once all are complete; on any failure the temporary files go.
class ResultFiles {
public:
    void add(const std::string& tmp, const std::string& final_path) { files_.push_back({tmp, final_path}); }
    void publish() {
        // The temporary name lies in the same folder as the final one, so the rename stays within
        // one file system and replaces an earlier result of that name.
        for (const auto& [tmp, path] : files_) std::filesystem::rename(tmp, path);
        files_.clear();
    }
    // Acts only on what publish() has not cleared. Removing a name that does not exist is no
    // error, so a file may be registered before it is created.
    ~ResultFiles() {
        std::error_code ec;
        for (const auto& f : files_) std::filesystem::remove(f.first, ec);
    }

private:
    std::vector<std::pair<std::string, std::string>> files_;
};

// Four significant digits with the unit appended: 12.3456 and " %" give "12.35 %". NaN and
// infinity become a bare "-" without the unit.
std::string fmt(double v, const char* unit = "") {
    if (!std::isfinite(v)) return "-";
    char b[64];
    std::snprintf(b, sizeof b, "%.4g%s", v, unit);
    return b;
}

int run(const SimulateOptions& opts) {
    Scenario s = opts.scenario.empty() ? load_scenario(default_scenario_toml(), "(built-in scenario)", opts.set)
                                       : load_scenario_file(opts.scenario, opts.set);
    // Tests presence, not value, so an explicit 0 reaches the range check. Applied after loading,
    // the option wins over both the scenario and --set.
    if (opts.steps) {
        if (*opts.steps < 1) throw ScenarioError("--steps: must be at least 1");
        s.steps = *opts.steps;
    }
    if (opts.out) {
        if (opts.out->empty()) throw ScenarioError("--out: must not be empty");
        s.output.dir = *opts.out;
    }
    if (opts.no_plot) s.output.plot = false;
    // Comes after the overrides, so the JSON shows the values a run would use, and before the
    // output folder is created.
    if (opts.print_scenario) {
        std::printf("%s\n", scenario_json(s, 2).c_str());
        return 0;
    }

    // Everything that can refuse the scenario happens before a file is touched.
    if (s.output.plot) check_plot_format(s.output.plot_format);
    Setpoint setpoint(s.setpoint);
    const Wiring wiring = resolve_wiring(s, setpoint);
    SearchPath path;
    path.dirs = opts.block_path;
    PluginBlocks blocks(wiring, path);
    Loop loop(s, wiring, blocks);

    const std::filesystem::path dir(s.output.dir);
    std::filesystem::create_directories(dir);
    const bool with_truth = loop.true_theta() != nullptr;
    std::optional<CsvWriter> csv;
    if (s.output.csv) csv.emplace((dir / "result.csv").string(), csv_header(wiring, with_truth));
    Metrics metrics(s.T0, s.setpoint.kind == "steps" || s.setpoint.kind == "square");
    // Width of a plot row; order 2 with three synthesis outputs gives 4 + 8 + 3 = 15.
    const size_t width = 4 + 2 * static_cast<size_t>(2 * wiring.order) + wiring.synthesis_outputs.size();
    PlotBuffer plot(static_cast<size_t>(s.output.plot_points), width);

    Progress progress(s.steps, !opts.quiet);
    for (long long k = 0; k < s.steps; ++k) {
        const StepRecord& r = loop.step();
        if (csv) csv->add(r);
        metrics.add(r);
        if (s.output.plot) plot.add(r);
        progress.tick(k + 1);
    }
    progress.done();
    // An error a block reports at its end fails the run before any result is written.
    blocks.terminate();
    metrics.finish(loop);

    // Final paths, for the summary and the printed list; results pairs the same paths with their
    // temporary names.
    std::vector<std::string> files;
    ResultFiles results;
    if (csv) {
        files.push_back((dir / "result.csv").string());
        results.add(csv->close(), files.back());
    }
    if (s.output.plot) {
        const std::string plot_path = (dir / plot_file_name(s.output.plot_format)).string();
        const std::string tmp = plot_path + ".part";
        // Registered before drawing, so a plot that fails halfway is still removed when results
        // goes out of scope.
        results.add(tmp, plot_path);
        write_plot(tmp, s.output.plot_format, s.name, plot, wiring, s);
        std::error_code ec;
        // An empty file counts as a failed plot. For a missing file file_size sets ec and returns
        // a nonzero value, hence the second test.
        if (std::filesystem::file_size(tmp, ec) == 0 || ec) throw std::runtime_error(plot_path + ": cannot write the plot");
        files.push_back(plot_path);
    }
    // Added before the summary is composed, so summary.json lists itself too.
    files.push_back((dir / "summary.json").string());
    results.add(write_part(dir / "summary.json",
                           summary_json(s, wiring, metrics, loop.held_nonfinite(), loop.limited(), files)),
                files.back());
    // Result files of an earlier run into the same folder that this run does not write would sit beside
    // a summary that does not list them.
    for (const std::string name : {"result.csv", "plot.svg", "plot.pdf", "plot.png"}) {
        // Built the same way as the entries of files, since the search below compares plain
        // strings.
        const std::string p = (dir / name).string();
        if (std::find(files.begin(), files.end(), p) == files.end()) {
            std::error_code ec;
            std::filesystem::remove(p, ec);
        }
    }
    results.publish();

    if (!opts.quiet) {
        std::printf("%s: %s + %s, %lld steps of %g s\n", s.name.c_str(), wiring.synthesis.c_str(), wiring.law.c_str(),
                    s.steps, s.T0);
        std::printf("  IAE %s  ISE %s  control effort %s", fmt(metrics.iae).c_str(), fmt(metrics.ise).c_str(),
                    fmt(metrics.effort).c_str());
        if (loop.limited()) std::printf("  limited %lld steps", loop.limited());
        if (loop.held_nonfinite()) std::printf("  non-finite u held %lld", loop.held_nonfinite());
        std::printf("\n");
        if (!metrics.steps.empty()) {
            // Only the first set-point step is detailed; the line ends with the total count.
            const StepMetrics& st = metrics.steps.front();
            std::printf("  first step at %g s (%g -> %g): overshoot %s, rise %s, settling %s; %lld steps in all\n", st.at,
                        st.from, st.to, fmt(st.overshoot, " %").c_str(), fmt(st.rise_time, " s").c_str(),
                        fmt(st.settling_time, " s").c_str(), metrics.steps_total);
        }
        std::printf("  estimate");
        const std::vector<std::string> names = model_names(wiring.order);
        for (size_t i = 0; i < metrics.final_theta.size(); ++i) std::printf(" %s=%.4g", names[i].c_str(), metrics.final_theta[i]);
        if (metrics.in_class) std::printf("  (error to the true model %.3g)", metrics.final_error);
        else std::printf("  (process outside the model class)");
        std::printf("\n  results in %s:", dir.string().c_str());
        for (const std::string& f : files) std::printf(" %s", std::filesystem::path(f).filename().string().c_str());
        std::printf("\n");
    }
    return 0;
}

} // namespace

// The options are bound to the fields of opts by reference, so opts must outlive the parsing of
// app.
CLI::App* add_simulate_command(CLI::App& app, SimulateOptions& opts) {
    auto* sub = app.add_subcommand("simulate", "Run a closed self-tuning loop (estimator, synthesis block, law, process) "
                                               "and write result.csv, summary.json and a plot");
    sub->add_option("scenario", opts.scenario, "Scenario file (TOML); without one the built-in scenario runs");
    // One value per --set: in "--set a=1 file.toml" the second word remains the scenario instead
    // of being taken as another override.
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

// Turns every std::exception into a message and a status. The general handler stands last because
// it would also catch types derived from it. Standard output is flushed first so that text already
// printed comes before the message.
int run_simulate_command(const SimulateOptions& opts) {
    try {
        return run(opts);
    } catch (const ScenarioError& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "selftune: simulate: %s\n", e.what());
        return kUsageError;
    } catch (const HostError& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "selftune: simulate: %s\n", e.what());
        return kUsageError;
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "selftune: simulate: %s\n", e.what());
        return 1;
    }
}

} // namespace selftune::sim
