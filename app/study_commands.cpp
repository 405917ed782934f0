// `selftune compare` and `selftune sweep`: the scenario from the command line, the study from the
// library, the table on standard output and in files.
#include "study_commands.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <csignal>
#include <signal.h>
#include <unistd.h>

#include "exit_status.hpp"
#include "output/mat_file.hpp"
#include "output/plot.hpp"
#include "output/plot_overlay.hpp"
#include "results/metric_table.hpp"
#include "studies/sweep_plot.hpp"
#include "progress.hpp"
#include "study_files.hpp"

namespace selftune::app {

using namespace selftune::sim;

namespace {

std::string fmt(double v) {
    if (!std::isfinite(v)) return "-";
    char b[64];
    std::snprintf(b, sizeof b, "%.4g", v);
    return b;
}

// Right-aligned in a column of that width, as printf's %*s.
std::string pad(const std::string& text, int width) {
    const size_t w = static_cast<size_t>(width);
    return text.size() < w ? std::string(w - text.size(), ' ') + text : text;
}

void add_scenario_options(CLI::App* sub, SimulateOptions& o) {
    sub->add_option("scenario", o.scenario, "Scenario file (TOML); without one the built-in scenario, - reads standard input");
    sub->add_option("--set", o.set, "Override a scenario key for every run, e.g. --set estimator.forgetting=0.98 (repeatable)")
        ->allow_extra_args(false);
    sub->add_option("--steps", o.steps, "Number of steps of every run (overrides the scenario's steps)");
    sub->add_option("--out", o.out, "Output folder (overrides output.dir)");
    sub->add_option("--block-path", o.block_path,
                    "Folder to load plug-ins from (repeatable); default $SELFTUNE_BLOCK_PATH, else next to selftune")
        ->allow_extra_args(false);
    sub->add_flag("--no-plot", o.no_plot, "Do not draw plots");
    sub->add_flag("-q,--quiet", o.quiet, "No table on standard output, no progress bar");
}

std::vector<std::string> split_names(const std::string& list) {
    std::vector<std::string> out;
    std::stringstream ss(list);
    std::string item;
    while (std::getline(ss, item, ',')) {
        const size_t a = item.find_first_not_of(" \t"), b = item.find_last_not_of(" \t");
        if (a == std::string::npos) throw UsageError("--designs: an empty block name in '" + list + "'");
        out.push_back(item.substr(a, b - a + 1));
    }
    if (out.empty()) throw UsageError("--designs: no block names");
    return out;
}

// A --sort that names no column is refused before any design runs.
void sort_designs_check(const std::string& metric) {
    CompareTable empty;
    sort_designs(empty, metric);
}

void print_compare_table(const CompareTable& t, const std::string& sort, const std::vector<std::string>& files) {
    std::printf("%s: %zu design%s, %lld steps of %g s\n", terminal_text(t.base.name).c_str(), t.rows.size(),
                t.rows.size() == 1 ? "" : "s", t.base.steps, t.base.T0);
    // The columns of the metrics table that compare prints, with their headings and widths; the best
    // value of each column (smallest, among the designs whose loop did not fail) is marked with *.
    const std::vector<std::string>& columns = summary_columns();
    const std::vector<long> best = best_rows(t);
    const std::string against = sort.empty() ? "IAE" : sort;
    const std::vector<double> relative = relative_to_best(t, against);
    std::string head;
    for (const std::string& c : columns)
        if (const MetricRow* m = find_metric(c); m->heading) head += " " + pad(m->heading, m->width) + " ";
    std::printf("%-12s %-14s%s %8s  %s\n", "design", "law", head.c_str(), "x_best", "verdict");
    for (size_t row = 0; row < t.rows.size(); ++row) {
        const CompareRow& r = t.rows[row];
        if (!r.ran) {
            std::printf("%-12s %-14s %s: %s\n", r.design.c_str(), "-", r.summary.verdict.c_str(), r.note.c_str());
            continue;
        }
        std::string cells;
        for (size_t i = 0; i < columns.size(); ++i)
            if (const MetricRow* m = find_metric(columns[i]); m->heading)
                cells += " " + pad(fmt(r.summary.values[i]), m->width) + (best[i] == static_cast<long>(row) ? "*" : " ");
        std::printf("%-12s %-14s%s %8s  %s\n", r.design.c_str(), r.law.c_str(), cells.c_str(),
                    fmt(relative[row]).c_str(), r.summary.verdict.c_str());
    }
    std::printf("  overshoot in %%, settling in s, of the first and the last set-point step; ss_err in %% of the "
                "last step; * the best of a column (of the designs whose loop did not fail); x_best the design's "
                "%s over the best%s\n  results in %s:",
                against.c_str(), sort.empty() ? "" : ", the rows in its order", t.base.output.dir.c_str());
    for (const std::string& f : files) std::printf(" %s", std::filesystem::path(f).filename().string().c_str());
    std::printf("\n");
}

// The shard of this process: --shard, else the task of a Slurm job array, else the whole sweep. The array
// must number its tasks consecutively (--array=1-4, any first id): task id - first id is the shard.
Shard shard_of(const std::string& option) {
    if (!option.empty()) return parse_shard(option);
    const char* id = std::getenv("SLURM_ARRAY_TASK_ID");
    const char* count = std::getenv("SLURM_ARRAY_TASK_COUNT");
    if (!id || !*id || !count || !*count) return Shard{};
    std::string given;
    for (const char* name : {"SLURM_ARRAY_TASK_ID", "SLURM_ARRAY_TASK_COUNT", "SLURM_ARRAY_TASK_MIN", "SLURM_ARRAY_TASK_MAX"})
        if (const char* v = std::getenv(name); v && *v) given += std::string(given.empty() ? "" : ", ") + name + "=" + v;
    auto refuse = [&](const std::string& why) -> ScenarioError {
        return ScenarioError(given + ": " + why + " (use --shard I/N)");
    };
    auto whole = [&](const char* name) -> std::optional<long long> {
        const char* v = std::getenv(name);
        if (!v || !*v) return std::nullopt;
        long long n = 0;
        const auto r = std::from_chars(v, v + std::strlen(v), n);
        if (r.ec != std::errc() || *r.ptr != '\0' || n < 0) throw refuse(std::string(name) + " is not a task number");
        return n;
    };
    const long long task = *whole("SLURM_ARRAY_TASK_ID"), tasks = *whole("SLURM_ARRAY_TASK_COUNT");
    const std::optional<long long> min = whole("SLURM_ARRAY_TASK_MIN"), max = whole("SLURM_ARRAY_TASK_MAX");
    const long long first = min.value_or(0);
    if (max && (*max < first || *max - first + 1 != tasks))
        throw refuse("the array's task ids are not consecutive, so they do not number its shards");
    if (tasks < 1 || task < first || task - first >= tasks) throw refuse("the task is not one of the array's");
    return Shard{static_cast<size_t>(task - first), static_cast<size_t>(tasks)};
}

// Each run's own result files, as `selftune simulate` writes them, into its folder NNNN inside the sweep's
// temporary runs folder, which becomes DIR/runs with the tables (all of it or nothing). The runs publish on
// their own threads: each writes only inside its own new folder.
struct KeptRun final : StudyHooks::RunSink {
    KeptRun(const PreparedRun& r, int runs_fd, std::string folder)
        : out(std::make_unique<RunOutput>(r, Publisher::Inside{runs_fd, std::move(folder), r.scenario.output.dir})) {}
    void step(const StepRecord& rec) override {
        if (out->csv) out->csv->add(rec);
        if (plot) out->plot.add(rec);
    }
    void finish(const PreparedRun& r, const Metrics& m) override {
        out->metrics = m;
        publish_run(r, *out);
    }
    std::unique_ptr<RunOutput> out;
    bool plot = false;
};

std::string run_folder(size_t run, size_t total) {
    size_t digits = 4;
    for (size_t t = total > 0 ? total - 1 : 0; t >= 10000; t /= 10) ++digits;
    std::string n = std::to_string(run);
    return std::string(digits > n.size() ? digits - n.size() : 0, '0') + n;
}

nlohmann::json read_json_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(path.string() + ": cannot read");
    try {
        return nlohmann::json::parse(in);
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error(path.string() + ": not JSON (" + e.what() + ")");
    }
}

// The axes of --group-by KEY,KEY,...; empty when not given. Checked against the sweep's axes before any
// run starts.
std::vector<std::string> group_axes(const std::string& option, const std::vector<SweepAxis>& axes) {
    if (option.empty()) return {};
    std::vector<std::string> keys;
    std::stringstream ss(option);
    for (std::string k; std::getline(ss, k, ',');) {
        const size_t a = k.find_first_not_of(" \t"), b = k.find_last_not_of(" \t");
        if (a == std::string::npos) throw UsageError("--group-by: an empty key in '" + option + "'");
        keys.push_back(k.substr(a, b - a + 1));
    }
    SweepTable probe;
    probe.axes = axes;
    sweep_summary_csv(probe, keys);
    return keys;
}

// What sweep.svg shows: the metrics of --plot-metrics (the default set leaves out Ms where no run has
// margins), checked before any run starts.
struct SweepPlotRequest {
    bool draw = false;
    std::string format, title;
    std::vector<std::string> metrics, optional;
};

SweepPlotRequest sweep_plot_request(const std::string& option, bool draw, const std::string& format,
                                    const std::string& title) {
    SweepPlotRequest r;
    r.draw = draw;
    r.format = format;
    r.title = title;
    r.metrics = plot_metric_columns(option.empty() ? kDefaultPlotMetrics : option);
    if (option.empty()) r.optional = {"ms_actual"};
    if (draw) check_plot_format(format);
    return r;
}

std::vector<std::string> write_sweep(StudyFiles& files, const SweepTable& t, const std::vector<std::string>& group_by,
                                     const SweepPlotRequest& plot) {
    files.text("sweep.csv", sweep_csv(t));
    if (!group_by.empty()) files.text("sweep_summary.csv", sweep_summary_csv(t, group_by));
    files.text("sweep.json", sweep_json(t).dump(2) + "\n");
    if (plot.draw) {
        SweepPlotAggregate aggregate(plot.title, t.axes, plot.metrics, plot.optional);
        for (const SweepRow& r : t.rows) aggregate.add(r.run, r.summary);
        const SweepPlotData data = aggregate.data();
        files.drawn("sweep." + plot.format, [&](std::FILE* f) { write_sweep_plot(f, plot.format, data); });
    }
    // A summary or a plot left by an earlier sweep would sit beside a table it does not sum up.
    return files.publish({"sweep_summary.csv", "sweep.svg", "sweep.png", "sweep.pdf"});
}

} // namespace

CLI::App* add_compare_command(CLI::App& app, CompareOptions& opts) {
    auto* sub = app.add_subcommand("compare", "Run one scenario with each of several synthesis blocks and compare them: "
                                              "a table, compare.csv, compare.json and an overlay plot");
    add_scenario_options(sub, opts.base);
    auto* designs = sub->add_option("--designs", opts.designs, "Synthesis blocks to compare, comma-separated");
    sub->add_flag("--all", opts.all, "Every synthesis block of the scenario's model order (the default)")->excludes(designs);
    sub->add_option("-j,--jobs", opts.jobs, "Runs at a time (default: one per hardware thread)");
    sub->add_option("--sort", opts.sort,
                    "Order the designs by a column, smallest first (IAE, settling_last, steady_error_last, ...); "
                    "x_best is then relative to its best");
    sub->footer("Tuning inputs the scenario lacks come from per-block defaults: docs/studies.md.");
    return sub;
}

int run_compare_command(const CompareOptions& opts) {
    return with_interrupts("compare: ", [&] {
        Scenario base = resolve_scenario(opts.base);
        if (base.output.plot) check_plot_format(base.output.plot_format);
        const std::vector<std::string> designs =
            opts.designs.empty() ? designs_of_order(scenario_model_order(base)) : split_names(opts.designs);
        if (!opts.sort.empty()) sort_designs_check(opts.sort);
        CompareTable t = compare_designs(base, designs, search_path(opts.base), opts.jobs);
        if (!opts.sort.empty()) sort_designs(t, opts.sort);
        StudyFiles files(base.output.dir);
        files.text("compare.csv", compare_csv(t));
        files.text("compare.json", compare_json(t).dump(2) + "\n");
        if (base.output.plot) {
            std::vector<OverlayCurve> curves;
            for (const CompareRow& r : t.rows)
                if (r.ran)
                    curves.push_back({r.design, &r.signals, r.summary.verdict, r.summary.failed, base.actuator.umin,
                                      base.actuator.umax});
            files.drawn("compare." + base.output.plot_format, [&](std::FILE* f) {
                write_overlay_plot(f, base.output.plot_format, base.name + ": compared designs", curves);
            });
        }
        // A plot of another format left by an earlier comparison would sit beside tables it does not show.
        const std::vector<std::string> written = files.publish({"compare.svg", "compare.pdf", "compare.png"});
        if (!opts.base.quiet) print_compare_table(t, opts.sort, written);
        return int{kOk};
    });
}

std::pair<CLI::App*, CLI::App*> add_sweep_command(CLI::App& app, SweepOptions& opts) {
    auto* sub = app.add_subcommand("sweep", "Run one scenario for every combination of varied values, on all cores: "
                                            "sweep.csv and sweep.json (one row per run) and the plot sweep.svg");
    auto* merge = sub->add_subcommand("merge", "Join the tables of a sweep's shards into the whole sweep's table");
    merge->add_option("dirs", opts.merge_dirs, "The shards' output folders")->required();
    merge->add_option("--out", opts.merge_out, "Folder for the merged sweep.csv and sweep.json")->required();
    merge->add_option("--group-by", opts.group_by, "Also write sweep_summary.csv grouped by these axes (KEY,KEY,...)");
    merge->add_option("--plot-metrics", opts.plot_metrics, "The metrics sweep.svg shows (default IAE,overshoot,settling,Ms)");
    merge->add_flag("--no-plot", opts.merge_no_plot, "Do not draw sweep.svg");
    add_scenario_options(sub, opts.base);
    sub->add_option("--vary", opts.vary,
                    "KEY=LIST: a,b,c or start:stop:step (end included) or first..last (repeatable; the runs are "
                    "every combination)")
        ->allow_extra_args(false);
    sub->add_option("--shard", opts.shard, "Run only shard I (from 0) of N equal slices of the runs: I/N");
    sub->add_option("-j,--jobs", opts.jobs, "Runs at a time (default: one per hardware thread)");
    sub->add_flag("--keep-runs", opts.keep_runs, "Also write each run's own result files into DIR/runs/NNNN/");
    sub->add_option("--group-by", opts.group_by,
                    "Also write sweep_summary.csv: the runs grouped by these axes (KEY,KEY,...), per group the "
                    "verdict counts and each metric's mean, sd, min and max");
    sub->add_option("--plot-metrics", opts.plot_metrics,
                    "The metrics sweep.svg draws against each varied key, comma-separated: study columns or IAE, "
                    "overshoot, settling, Ms (default IAE,overshoot,settling,Ms; Ms where the runs have margins)");
    sub->footer("Inside a Slurm job array the shard is the array task unless --shard is given. docs/studies.md, docs/cluster.md.");
    return {sub, merge};
}

namespace {

// How many runs of the table came to each verdict, by verdict.
std::map<std::string, size_t> verdict_counts(const SweepTable& t) {
    std::map<std::string, size_t> verdicts;
    for (const SweepRow& r : t.rows) ++verdicts[r.summary.verdict];
    return verdicts;
}

} // namespace

int run_sweep_command(const SweepOptions& opts) {
    return with_interrupts("sweep: ", [&] {
        if (opts.vary.empty()) throw UsageError("--vary KEY=LIST: give at least one key to vary");
        // Counts and keys first (each key with its first value), before any range is generated.
        size_t runs = 1;
        std::vector<std::string> firsts;
        for (const std::string& v : opts.vary) {
            const VaryPreview p = preview_vary(v);
            if (runs > 100'000'000 / p.count) throw ScenarioError("--vary: more than 100000000 runs in all");
            runs *= p.count;
            firsts.push_back(p.key + "=" + p.first);
        }
        const Shard shard = shard_of(opts.shard);
        const StudyBase base = study_base(opts.base);
        base.scenario(firsts);
        std::vector<SweepAxis> axes;
        for (const std::string& v : opts.vary) axes.push_back(parse_vary(v));
        const std::vector<std::string> group_by = group_axes(opts.group_by, axes);
        const Scenario s0 = base.scenario();
        const SweepPlotRequest plot =
            sweep_plot_request(opts.plot_metrics, s0.output.plot, s0.output.plot_format, s0.name);
        if (opts.keep_runs && s0.output.mat) check_mat_output();
        const std::filesystem::path dir = s0.output.dir;
        // The sweep owns its folder from here until it has published: another sweep into it is refused.
        StudyFiles files(dir);
        files.lock("sweep");
        StudyHooks hooks;
        ProgressBar progress(!opts.base.quiet, 75);
        hooks.progress = [&](size_t done, size_t total) {
            if (!progress.enabled()) return;
            progress.draw(static_cast<double>(done) / static_cast<double>(total),
                          std::to_string(done) + "/" + std::to_string(total) + " runs", done == total);
        };
        // SIGINT or SIGTERM stops the sweep before its next run; nothing of it is published.
        hooks.prepare = [](size_t, Scenario&) { check_interrupt(); };
        if (opts.keep_runs) {
            const size_t total = sweep_size(axes);
            const int runs_fd = files.folder("runs");
            hooks.prepare = [&dir, total](size_t run, Scenario& s) {
                check_interrupt();
                s.output.dir = (dir / "runs" / run_folder(run, total)).string();
            };
            hooks.sink = [runs_fd, total](size_t run, const PreparedRun& r) -> std::unique_ptr<StudyHooks::RunSink> {
                auto k = std::make_unique<KeptRun>(r, runs_fd, run_folder(run, total));
                k->plot = r.scenario.output.plot;
                return k;
            };
        }
        const auto start = std::chrono::steady_clock::now();
        const SweepTable t = run_sweep(base, axes, shard, search_path(opts.base), opts.jobs, hooks);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        progress.clear();
        const std::vector<std::string> written = write_sweep(files, t, group_by, plot);
        if (!opts.base.quiet) {
            const std::map<std::string, size_t> verdicts = verdict_counts(t);
            const auto [first, end] = shard_runs(t.total_runs, t.shard);
            std::printf("sweep %s: %zu run%s", t.id.c_str(), t.rows.size(), t.rows.size() == 1 ? "" : "s");
            if (t.shard.count > 1) std::printf(" (shard %zu/%zu: runs %zu to %zu of %zu)", t.shard.index, t.shard.count, first,
                                               end == first ? first : end - 1, t.total_runs);
            std::printf(" of %lld steps in %.3g s (%.3g steps/s);", s0.steps, seconds,
                        static_cast<double>(t.rows.size()) * static_cast<double>(s0.steps) / std::max(seconds, 1e-9));
            for (const auto& [v, n] : verdicts) std::printf(" %s %zu", v.c_str(), n);
            std::printf("\n  results in %s:", dir.string().c_str());
            for (const std::string& f : written) std::printf(" %s", std::filesystem::path(f).filename().string().c_str());
            if (opts.keep_runs) std::printf(" runs/");
            std::printf("\n");
        }
        return int{kOk};
    });
}

int run_sweep_merge_command(const SweepOptions& opts) {
    return with_interrupts("sweep merge: ", [&] {
        std::vector<SweepTable> shards;
        std::vector<std::string> sources;
        for (const std::string& d : opts.merge_dirs) {
            const std::filesystem::path p = std::filesystem::path(d) / "sweep.json";
            shards.push_back(sweep_from_json(read_json_file(p), p.string()));
            sources.push_back(p.string());
        }
        const SweepTable whole = merge_sweeps(shards, sources);
        const nlohmann::json& output = whole.base.at("output");
        const SweepPlotRequest plot =
            sweep_plot_request(opts.plot_metrics, !opts.merge_no_plot && output.value("plot", true),
                               output.value("plot_format", std::string("svg")), whole.base.value("name", std::string()));
        StudyFiles files(opts.merge_out);
        files.lock("sweep");
        const std::vector<std::string> written = write_sweep(files, whole, group_axes(opts.group_by, whole.axes), plot);
        if (!opts.base.quiet) {
            std::printf("sweep %s: merged %zu run%s from %zu shard%s;", whole.id.c_str(), whole.rows.size(),
                        whole.rows.size() == 1 ? "" : "s", shards.size(), shards.size() == 1 ? "" : "s");
            for (const auto& [v, n] : verdict_counts(whole)) std::printf(" %s %zu", v.c_str(), n);
            std::printf("\n  results in %s:", opts.merge_out.c_str());
            for (const std::string& f : written) std::printf(" %s", std::filesystem::path(f).filename().string().c_str());
            std::printf("\n");
        }
        return int{kOk};
    });
}

} // namespace selftune::app
