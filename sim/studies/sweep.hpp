// A sweep: one scenario run for every combination of the values of its axes, in shards that run anywhere
// and merge back; the table (sweep.csv, sweep.json), its grouped summary (sweep_summary.csv) and the
// printed lines.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "studies/study.hpp"
#include "studies/sweep_values.hpp"

namespace selftune::sim {

// One varied key and its values, each as the TOML value text an override takes ("0.98", "ug2_back"),
// produced one at a time (sweep_values.hpp).
struct SweepAxis {
    std::string key;
    SweepValues values;
};

// Parses KEY=LIST: a comma list "a,b,c", a number range "start:stop:step" (stop included when reached
// within rounding; each value start + i·step, rounded to the decimals of start and step), or a whole-number
// range "first..last". Throws ScenarioError naming --vary and the text.
SweepAxis parse_vary(const std::string& text);

// The key, the number of values and the first, with parse_vary's refusals: what checking keys and counts
// before a sweep needs.
struct VaryPreview {
    std::string key;
    size_t count = 0;
    std::string first;
};
VaryPreview preview_vary(const std::string& text);

struct Shard {
    size_t index = 0, count = 1;
};
// "I/N" with 0 <= I < N; throws ScenarioError naming --shard.
Shard parse_shard(const std::string& text);
// The runs [first, end) of a shard: contiguous, equal to within one.
std::pair<size_t, size_t> shard_runs(size_t total, Shard shard);

struct SweepRow {
    size_t run = 0;
    std::vector<std::string> values; // one per axis
    RunSummary summary;
};

struct SweepTable {
    std::string id;                  // hash of the base scenario (without output.dir) and the axes
    nlohmann::json base;             // the resolved base scenario, output.dir left out
    std::vector<SweepAxis> axes;
    size_t total_runs = 0;
    Shard shard;
    std::vector<SweepRow> rows;      // in run order
    std::string version;             // of the selftune that ran it
    std::string blocks;              // block_set_digest of the plug-ins it ran with
};

size_t sweep_size(const std::vector<SweepAxis>& axes); // the number of runs; throws ScenarioError above 10^8
// The axis values of run i: the last axis varies fastest.
std::vector<std::string> sweep_values(const std::vector<SweepAxis>& axes, size_t run);
std::vector<std::string> sweep_overrides(const std::vector<SweepAxis>& axes, size_t run);

// Runs the shard's runs of the sweep on `jobs` threads. A combination that cannot run refuses the sweep
// (ScenarioError naming the run and its values); with a sink, before any run starts.
SweepTable run_sweep(const StudyBase& base, const std::vector<SweepAxis>& axes, Shard shard, const SearchPath& path,
                     unsigned jobs, const StudyHooks& hooks = {});

// sweep.csv's table: run, each axis, the study columns, verdict.
void sweep_rows(const SweepTable& t, study_format::TableSink& sink);
std::string sweep_csv(const SweepTable& t);
// The runs grouped by the values of the axes `group_by` (none: one group of every run), a line per group
// in the order of its first run: the axis values, the number of runs, the count of each verdict, and per
// metric column its mean, sample standard deviation, minimum and maximum over the finite values of the
// runs whose loop did not fail (empty where there is none; sd needs two). Throws ScenarioError naming
// --group-by for a key that is not an axis, or one given twice.
void sweep_summary_rows(const SweepTable& t, const std::vector<std::string>& group_by, study_format::TableSink& sink);
std::string sweep_summary_csv(const SweepTable& t, const std::vector<std::string>& group_by);
nlohmann::json sweep_json(const SweepTable& t);
// A table read back from its sweep.json; throws std::runtime_error naming `source` when it is not one.
SweepTable sweep_from_json(const nlohmann::json& j, const std::string& source);
// Joins shards of one sweep into the whole table; throws ScenarioError for shards of different sweeps,
// a run missing or given twice.
SweepTable merge_sweeps(const std::vector<SweepTable>& shards, const std::vector<std::string>& sources);

// A sweep as `selftune sweep` makes it: the axes (KEY=LIST each), the shard ("I/N", empty: every run), the
// grouping of sweep_summary.csv (checked against the axes before any run), the files and the printed lines.
struct SweepRequest {
    std::vector<std::string> vary;
    std::string shard;
    unsigned jobs = 0;
    SearchPath path;
    std::vector<std::string> group_by;
    bool write_files = false; // sweep.csv, sweep.json, sweep_summary.csv (group_by) into output.dir, locked
    bool keep_runs = false;   // with write_files: each run's files in output.dir/runs/NNNN/
    // The rows also in the outcome's table; without, they go only to the files as they come, and the
    // sweep's memory does not grow with its number of runs.
    bool keep_table = true;
    // With write_files and output.plot: the metrics sweep.svg shows (plot_metric_columns' names); empty:
    // the default set.
    std::string plot_metrics;
    std::function<void(size_t done, size_t total)> progress;
};
struct SweepOutcome {
    SweepTable table;
    long long steps = 0;            // of each run
    double seconds = 0;             // the runs' wall time
    std::vector<std::string> files; // the paths written
    std::string report;             // the printed lines
};
SweepOutcome run_sweep_study(const StudyBase& base, const SweepRequest& request);
// The shards' sweep.json in `folders` joined, written into `out` (write_files).
// With write_files and `plot`, the plot as the shards' scenario asks for it (output.plot, plot_format).
SweepOutcome merge_sweep_study(const std::vector<std::string>& folders, const std::string& out,
                               const std::vector<std::string>& group_by, bool write_files, bool plot = true,
                               const std::string& plot_metrics = "");

} // namespace selftune::sim
