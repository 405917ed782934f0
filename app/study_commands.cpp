// `selftune compare` and `selftune sweep`: the scenario from the command line, the study from the
// library, the table on standard output and in files.
#include "study_commands.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>

#include "exit_status.hpp"
#include "progress.hpp"
#include "selftune/studies.hpp"

namespace selftune::app {

namespace {

// Binds the command-line options of compare, sweep and sweep merge to option structs, and turns
// those structs into calls of the study library. The add functions only register options; CLI11
// keeps references to the struct fields and fills them while parsing, so the structs must outlive
// the parse. The run functions then split the comma-separated lists, settle the shard, load the
// scenario, call the library and print its report unless quiet. Splitting and checking thus happen
// when a command runs, not while it is parsed.
void add_scenario_options(CLI::App* sub, SimulateOptions& o) {
    sub->add_option("scenario", o.scenario, "Scenario file (TOML); without one the built-in scenario, - reads standard input");
    // One value per --set: a list option would otherwise go on taking words, and in `--set a=1
    // loop.toml` the scenario file would be swallowed as a second override. --block-path and
    // --vary are limited for the same reason.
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

// Splits at commas and trims blanks and tabs, keeping order and duplicates: "a, b" gives "a" and
// "b". A blank item, as in "a,,b", throws, while a comma at the very end adds no item.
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

// The shard of this process: --shard, else the task of a Slurm job array, else the whole sweep. The array
// must number its tasks consecutively (--array=1-4, any first id): task id - first id is the shard.
std::string shard_of(const std::string& option) {
    if (!option.empty()) return option;
    const char* id = std::getenv("SLURM_ARRAY_TASK_ID");
    const char* count = std::getenv("SLURM_ARRAY_TASK_COUNT");
    // Both variables are needed to number a shard; if either is unset or empty, the result is the
    // empty string, which stands for the whole sweep.
    if (!id || !*id || !count || !*count) return "";
    std::string given;
    // Collects the array variables that are set, so that a refusal quotes the values it was judged
    // by.
    for (const char* name : {"SLURM_ARRAY_TASK_ID", "SLURM_ARRAY_TASK_COUNT", "SLURM_ARRAY_TASK_MIN", "SLURM_ARRAY_TASK_MAX"})
        if (const char* v = std::getenv(name); v && *v) given += std::string(given.empty() ? "" : ", ") + name + "=" + v;
    auto refuse = [&](const std::string& why) -> ScenarioError {
        return ScenarioError(given + ": " + why + " (use --shard I/N)");
    };
    // Reads a variable as a whole number from 0 up; unset or empty gives nullopt, anything else
    // that is not such a number throws.
    auto whole = [&](const char* name) -> std::optional<long long> {
        const char* v = std::getenv(name);
        if (!v || !*v) return std::nullopt;
        long long n = 0;
        const auto r = std::from_chars(v, v + std::strlen(v), n);
        // from_chars stops at the first character that is no digit, so "3x" is caught by the test
        // for the terminating zero; a value too large for long long is caught by ec.
        if (r.ec != std::errc() || *r.ptr != '\0' || n < 0) throw refuse(std::string(name) + " is not a task number");
        return n;
    };
    // Dereferencing is sound here because both variables were found non-empty above, and a
    // malformed value throws instead of giving nullopt.
    const long long task = *whole("SLURM_ARRAY_TASK_ID"), tasks = *whole("SLURM_ARRAY_TASK_COUNT");
    const std::optional<long long> min = whole("SLURM_ARRAY_TASK_MIN"), max = whole("SLURM_ARRAY_TASK_MAX");
    // Without a first id the ids are taken to start at 0, so the task id itself is the shard.
    const long long first = min.value_or(0);
    // Consecutive ids span exactly as many numbers as there are tasks. With --array=1-7:2 the ids
    // 1, 3, 5, 7 make 4 tasks but span 7, so the array is refused: task 7 would become shard 6 of
    // 4. The test needs the last id and is skipped without it.
    if (max && (*max < first || *max - first + 1 != tasks))
        throw refuse("the array's task ids are not consecutive, so they do not number its shards");
    // Keeps the shard within 0 to tasks - 1, also when the last id is unknown.
    if (tasks < 1 || task < first || task - first >= tasks) throw refuse("the task is not one of the array's");
    // Task 3 of --array=1-4 gives 3 - 1 = 2, hence "2/4", the third of four slices.
    return std::to_string(task - first) + "/" + std::to_string(tasks);
}

// The keys of --group-by KEY,KEY,...; empty when not given. The sweep checks them against its axes before
// any run starts.
std::vector<std::string> group_keys(const std::string& option) {
    // Unlike split_names, an empty option is no error here: it means no grouping.
    if (option.empty()) return {};
    std::vector<std::string> keys;
    std::stringstream ss(option);
    for (std::string k; std::getline(ss, k, ',');) {
        const size_t a = k.find_first_not_of(" \t"), b = k.find_last_not_of(" \t");
        if (a == std::string::npos) throw UsageError("--group-by: an empty key in '" + option + "'");
        keys.push_back(k.substr(a, b - a + 1));
    }
    return keys;
}

} // namespace

CLI::App* add_compare_command(CLI::App& app, CompareOptions& opts) {
    auto* sub = app.add_subcommand("compare", "Run one scenario with each of several synthesis blocks and compare them: "
                                              "a table, compare.csv, compare.json and an overlay plot");
    add_scenario_options(sub, opts.base);
    auto* designs = sub->add_option("--designs", opts.designs, "Synthesis blocks to compare, comma-separated");
    // Giving both options is a parse error. The flag merely spells out the default:
    // run_compare_command goes by whether designs is empty.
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
        const Scenario base = scenario_of(opts.base);
        // Qualified because the plain name means the command-line struct of this namespace, not
        // the library's options.
        selftune::CompareOptions o;
        // An empty list must not reach split_names, which would throw; o.designs is left as it is,
        // and the library takes the scenario's whole model order.
        if (!opts.designs.empty()) o.designs = split_names(opts.designs);
        o.sort = opts.sort;
        o.jobs = opts.jobs;
        o.path = search_path(opts.base);
        o.write_files = true;
        const selftune::CompareResult r = selftune::compare(base, o);
        if (!opts.base.quiet) std::fputs(terminal_text(r.report).c_str(), stdout);
        return int{kOk};
    });
}

// Parsing `sweep merge` marks sweep as parsed too, so a caller that goes by parsed() must test
// merge first. Both commands write to the same group_by and plot_metrics, whereas the output
// folder and --no-plot have separate fields for merge.
std::pair<CLI::App*, CLI::App*> add_sweep_command(CLI::App& app, SweepOptions& opts) {
    auto* sub = app.add_subcommand("sweep", "Run one scenario for every combination of varied values, on all cores: "
                                            "sweep.csv and sweep.json (one row per run) and the plot sweep.svg");
    auto* merge = sub->add_subcommand("merge", "Join the tables of a sweep's shards into the whole sweep's table");
    merge->add_option("dirs", opts.merge_dirs, "The shards' output folders")->required();
    // Required only when merge itself is given; a plain sweep is not asked for it.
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

int run_sweep_command(const SweepOptions& opts) {
    return with_interrupts("sweep: ", [&] {
        selftune::SweepOptions o;
        // Settled before the scenario is loaded, so a job array that cannot be numbered is refused
        // without reading standard input or a file.
        o.shard = shard_of(opts.shard);
        const Scenario base = scenario_of(opts.base);
        o.vary = opts.vary;
        o.jobs = opts.jobs;
        o.path = search_path(opts.base);
        o.group_by = group_keys(opts.group_by);
        o.write_files = true;
        o.keep_runs = opts.keep_runs;
        o.plot_metrics = opts.plot_metrics;
        o.table = false; // the rows only into the files: the command's memory does not grow with the runs
        // The callback below holds this bar by reference, so it has to live until the sweep
        // returns.
        ProgressBar progress(!opts.base.quiet, 75);
        o.progress = [&](size_t done, size_t total) {
            if (!progress.enabled()) return;
            // The casts keep the fraction from integer division, which would give 0 until the end:
            // 30 of 120 runs draws 0.25 with "30/120 runs".
            progress.draw(static_cast<double>(done) / static_cast<double>(total),
                          std::to_string(done) + "/" + std::to_string(total) + " runs", done == total);
        };
        const selftune::SweepResult r = selftune::sweep(base, o);
        // Takes the bar off the terminal before the table is printed.
        progress.clear();
        if (!opts.base.quiet) std::fputs(terminal_text(r.report).c_str(), stdout);
        return int{kOk};
    });
}

// Needs no scenario and no shard: it works from the folders alone. Quiet comes from sweep's own
// -q, as in `sweep -q merge`, since merge defines no such flag.
int run_sweep_merge_command(const SweepOptions& opts) {
    return with_interrupts("sweep merge: ", [&] {
        const selftune::SweepResult r = selftune::sweep_merge(opts.merge_dirs, opts.merge_out, group_keys(opts.group_by),
                                                             true, !opts.merge_no_plot, opts.plot_metrics);
        if (!opts.base.quiet) std::fputs(terminal_text(r.report).c_str(), stdout);
        return int{kOk};
    });
}

} // namespace selftune::app
