// Studies over many runs of one scenario: a comparison of synthesis blocks on the same loop, and a sweep
// over the cartesian product of scenario values. Each is a library function returning a table; the
// commands only print and write the tables. Every run is an independent PreparedRun with its own block
// instances, so the runs go to a pool of threads and each equals the same run made alone.
//
// sim/studies/ sits above the loop, the results and the output and reuses the same prepared run, never a
// copy of it: compare and sweep (this file, compare.cpp, sweep.cpp, their table cells in study_format.hpp)
// and identification of a process model from measured data (identify).
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "results/results.hpp"
#include "results/prepared_run.hpp"
#include "scenario/scenario.hpp"
#include "studies/sweep_values.hpp"

namespace selftune::sim {

namespace study_format {
struct TableSink;
}

// ---- What one run is summed up as, a row of every study table ----

struct RunSummary {
    RunSummary(); // nothing measured: every count 0, every figure NaN
    // The metrics of the study columns (summary_columns()), in their order; NaN where not measured.
    std::vector<double> values;
    double value(std::string_view column) const; // throws std::out_of_range naming a column there is not
    std::string verdict;                                // "ok", or the verdict's findings joined by ';' ("diverged;held")
    std::string verdict_text;                           // the verdict's explanation ("diverged at step 140 ...")
    bool failed = false;                                // the loop diverged (the run stopped there)
};

RunSummary summarize(const PreparedRun& r, const Metrics& m);

// The metric columns of the study tables, in order, as named in the CSV header and the JSON rows: the
// rows of the metrics table shown in the studies (results/metric_table.hpp).
const std::vector<std::string>& summary_columns();
std::vector<double> summary_values(const RunSummary& s); // the numbers in summary_columns() order (not the verdict)

// ---- Running many independent things at once ----

// Calls f(i) for every i in [0, n) on `jobs` threads (0: one per hardware thread); indices are handed out
// in order. An exception stops handing out more; once every thread has finished, the exception of the
// lowest index that failed is rethrown. Every index below it was handed out before it, so that is the
// same failure however the threads were scheduled (a sweep names the same run in its message each time).
template <class F>
void parallel_for(size_t n, unsigned jobs, F&& f) {
    if (jobs == 0) jobs = std::max(1u, std::thread::hardware_concurrency());
    jobs = static_cast<unsigned>(std::min<size_t>(jobs, std::max<size_t>(n, 1)));
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::exception_ptr error;
    size_t error_index = 0;
    std::mutex error_mutex;
    auto worker = [&] {
        for (;;) {
            if (stop.load(std::memory_order_relaxed)) return;
            const size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= n) return;
            try {
                f(i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(error_mutex);
                if (!error || i < error_index) {
                    error = std::current_exception();
                    error_index = i;
                }
                stop = true;
            }
        }
    };
    if (jobs == 1) {
        worker();
    } else {
        std::vector<std::thread> threads;
        threads.reserve(jobs);
        for (unsigned t = 0; t < jobs; ++t) threads.emplace_back(worker);
        for (std::thread& t : threads) t.join();
    }
    if (error) std::rethrow_exception(error);
}

// ---- The scenario a study starts from ----

// The base scenario as text with its overrides; `adjust` applies what the command line sets beside the
// keys (--steps, --out, --no-plot), exactly as `selftune simulate` does. A run's scenario is the base
// with the run's own overrides applied after the base's.
struct StudyBase {
    std::string text, source;
    std::string base_dir; // the folder the scenario's data files are relative to (a file's own folder)
    std::vector<std::string> overrides;
    std::function<void(Scenario&)> adjust;
    // The text parsed once with the base's overrides (set by parse(); scenario() uses it when there).
    std::shared_ptr<const ParsedScenario> parsed;

    void parse();
    Scenario scenario(const std::vector<std::string>& extra = {}) const;
};

// What a study's runs may do beside being summed up: keep each run's own result files, show progress.
struct StudyHooks {
    // Called on the run's thread with the run's scenario before its blocks are loaded (for example to
    // give it an output folder of its own).
    std::function<void(size_t index, Scenario& s)> prepare;
    // Called on the run's thread before it starts; what it returns sees every step and then the end of
    // the run. Null: nothing kept.
    struct RunSink {
        virtual ~RunSink() = default;
        virtual void step(const StepRecord& r) = 0;
        virtual void finish(const PreparedRun& r, const Metrics& m) = 0;
    };
    std::function<std::unique_ptr<RunSink>(size_t index, const PreparedRun& r)> sink;
    std::function<void(size_t done, size_t total)> progress; // after each run, from its thread, one call at a time
};

// ---- compare ----

struct CompareRow {
    std::string design, law;
    bool ran = false;
    RunSummary summary;
    std::string note;            // for a skipped design the reason; otherwise the tuning taken from the defaults
    PlotBuffer signals{4000, 4}; // t, w, y, u of the run, thinned as for a plot
};

struct CompareTable {
    Scenario base;
    std::vector<CompareRow> rows;
};

// The scenario's model order (estimator.order, else its synthesis block's), and the synthesis blocks of
// that order in catalogue order.
int scenario_model_order(const Scenario& s);
std::vector<std::string> designs_of_order(int order);

// The scenario as it is run with `design` and the law meant for it; `note` receives the tuning taken
// from the defaults. Throws ScenarioError when the block is not a synthesis block.
Scenario scenario_for_design(const Scenario& base, const std::string& design, std::string* note = nullptr);

// Runs the base scenario once with each design (jobs threads); a design that cannot run this scenario is
// a row marked skipped with the reason. A name that is not a synthesis block throws ScenarioError.
CompareTable compare_designs(const Scenario& base, const std::vector<std::string>& designs, const SearchPath& path,
                             unsigned jobs);

// Designs that count for the best of a column: they ran, and their loop did not fail.
bool ranks(const CompareRow& r);

// Orders the rows by the study column `metric` (summary_columns()), smallest first; designs that do not
// rank, and those without a value, after the others in their order. Throws ScenarioError naming --sort and
// the column list for a name that is not a column.
void sort_designs(CompareTable& t, const std::string& metric);

// For each study column, the index of the row with the smallest value among the designs that rank (the
// first of equals); -1 where none has a value.
std::vector<long> best_rows(const CompareTable& t);

// Each row's value of `metric` over the best (smallest) among the designs that rank; NaN for a row
// without a value, or when the best is not a positive number.
std::vector<double> relative_to_best(const CompareTable& t, const std::string& metric);

// compare.csv's table: design, law, the study columns, verdict, note.
void compare_rows(const CompareTable& t, study_format::TableSink& sink);
std::string compare_csv(const CompareTable& t);
nlohmann::json compare_json(const CompareTable& t);

// A comparison as `selftune compare` makes it: the designs (empty: every synthesis block of the scenario's
// model order), the rows in the order of a study column (sort) or as given, the files and the printed table.
struct CompareRequest {
    std::vector<std::string> designs;
    std::string sort;
    unsigned jobs = 0;
    SearchPath path;
    bool write_files = false; // compare.csv, compare.json, the overlay plot (output.plot) into output.dir
};
struct CompareOutcome {
    CompareTable table;
    std::vector<double> x_best;     // each row's sort column (IAE without one) over the best
    std::vector<std::string> files; // the paths written
    std::string report;             // the printed table
};
// Refuses a missing plot driver, a name that is no synthesis block and a sort that is no column before
// any design runs.
CompareOutcome run_compare(const Scenario& base, const CompareRequest& request);

// ---- sweep ----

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
SweepOutcome merge_sweep_study(const std::vector<std::string>& folders, const std::string& out,
                               const std::vector<std::string>& group_by, bool write_files);

} // namespace selftune::sim
