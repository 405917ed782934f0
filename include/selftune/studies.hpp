// Studies over many runs of one scenario, and the process model identified from measured data, as library
// calls: compare (one scenario with each of several synthesis blocks), sweep (one scenario for every
// combination of varied key values, in shards that merge back), identify (least squares over a CSV file).
// They are what `selftune compare`, `selftune sweep` and `selftune identify` run: the same tables, the same
// files, the same printed lines. Part of the public API (library selftune_sim, CMake target selftune::sim);
// docs/api.md and docs/studies.md describe them.
//
// Tables come back column by column, under the names of the header of the CSV file the command writes
// (compare.csv, sweep.csv, sweep_summary.csv) and in its order: a numeric column as doubles (counts exact,
// NaN where the CSV cell is empty), a text column (block names, verdicts, notes) as strings. A swept key is a
// numeric column when every one of its values is a number, text otherwise ("ug2_back", "true").
//
// Nothing is written unless write_files asks for it: then the study's files go to the scenario's output.dir
// through the result publisher (exclusive temporary files, every write checked, all put in place together or
// none) and their paths come back in `files`. Errors: ScenarioError for a scenario, an option or a
// combination that cannot run (the message names it), HostError for a plug-in, DataError for data that
// cannot be identified from, OutputError for a file that cannot be read or written.
#pragma once

#include <cstddef>
#include <complex>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "selftune/block.hpp"
#include "selftune/errors.hpp"
#include "selftune/export.hpp"
#include "selftune/simulator.hpp"

namespace selftune {

// One column of a study table.
struct TableColumn {
    std::string name;
    bool is_text = false;
    std::vector<double> numbers;    // one per row, when !is_text
    std::vector<std::string> texts; // one per row, when is_text
    size_t size() const { return is_text ? texts.size() : numbers.size(); }
};

struct Table {
    std::vector<TableColumn> columns;
    size_t rows() const { return columns.empty() ? 0 : columns.front().size(); }
    // The column of that name; throws std::out_of_range naming it when there is none.
    SELFTUNE_API const TableColumn& column(std::string_view name) const;
    SELFTUNE_API std::vector<std::string> names() const;
};

// The metric columns of every study table, in order (IAE, ISE, ..., as Metrics::values names them).
SELFTUNE_API std::vector<std::string> study_metric_columns();

// ---- compare ----

struct CompareOptions {
    // Synthesis blocks, one row each in this order; empty: every synthesis block of the scenario's model
    // order (estimator.order, else its synthesis block's), in catalogue order. Each runs with the law it is
    // meant for; the tuning inputs the scenario does not give come from the block's defaults.
    std::vector<std::string> designs;
    // A metric column to order the rows by, smallest first; designs that did not run, whose loop failed or
    // that have no value come last in their order. Empty: the rows in the order of designs.
    std::string sort;
    unsigned jobs = 0; // runs at a time; 0: one per hardware thread
    SearchPath path;
    // compare.csv, compare.json and, when output.plot is set, the overlay plot compare.<output.plot_format>.
    bool write_files = false;
};

struct CompareResult {
    // compare.csv's columns: design, law, the metric columns, verdict, note. A design that cannot run this
    // scenario is a row with verdict "skipped", an empty law, counts 0 and NaN figures, the reason in note;
    // the note of one that ran names the tuning it took from its defaults.
    Table table;
    // Per row the sort column (IAE without sort) over the best (smallest) of the designs that ran and whose
    // loop did not fail; NaN without a value or when the best is not positive.
    std::vector<double> x_best;
    std::string json;               // compare.json's text
    std::vector<std::string> files; // the paths written (write_files)
    std::string report;             // the table as `selftune compare` prints it
};

// Refuses (ScenarioError) a name that is not a synthesis block and a sort that is not a metric column
// before any run starts; a design that cannot run the scenario is a finding (its row), not an error.
SELFTUNE_API CompareResult compare(const Scenario& s, const CompareOptions& o = {});

// ---- sweep ----

struct SweepOptions {
    // KEY=LIST, one axis each: a list "a,b,c", a number range "start:stop:step" (stop included when reached
    // within rounding) or a whole-number range "first..last". The runs are every combination, the last
    // axis varying fastest; each run is the scenario with its values set after the scenario's own changes.
    std::vector<std::string> vary;
    std::string shard; // "I/N": only shard I (from 0) of N equal contiguous slices of the runs; empty: all
    unsigned jobs = 0; // runs at a time; 0: one per hardware thread
    SearchPath path;
    // Varied keys to group the runs by for the summary table (sweep_summary.csv); empty: no summary.
    std::vector<std::string> group_by;
    // sweep.csv, sweep.json, with group_by sweep_summary.csv and, when the scenario draws plots
    // (output.plot), sweep.svg (output.plot_format); the folder is locked against another sweep while this
    // one runs.
    bool write_files = false;
    bool keep_runs = false; // with write_files: each run's own result files in output.dir/runs/NNNN/
    // With write_files and the scenario's output.plot: the metrics the plot sweep.svg draws against each
    // varied key, comma-separated: metric columns or IAE, overshoot, settling, Ms; empty: those four (Ms
    // where the runs have margins).
    std::string plot_metrics;
    // The rows in the result (table, summary, json). Without, with write_files, they go to the files as the
    // runs finish and the sweep's memory stays the same for any number of runs; the result then holds the
    // id, the counts and the report only.
    bool table = true;
    // After each run, from its thread, one call at a time.
    std::function<void(size_t done, size_t total)> progress;
};

struct SweepResult {
    std::string id;           // what is simulated and what is varied; the shards of one sweep share it
    size_t total_runs = 0;    // of the whole sweep
    size_t shard_index = 0, shard_count = 1;
    size_t first_run = 0, end_run = 0; // the runs [first_run, end_run) of this shard
    long long steps = 0;      // of each run
    Table table;   // sweep.csv's columns: run, each varied key, the metric columns, verdict
    // sweep_summary.csv's columns (with group_by): the grouping keys, runs, verdict_<verdict> counts, and
    // <metric>_mean, _sd, _min, _max over the finite values of the runs whose loop did not fail.
    Table summary;
    std::string json;               // sweep.json's text
    std::vector<std::string> files; // the paths written (write_files)
    double seconds = 0;             // wall time of the runs
    std::string report;             // the lines `selftune sweep` prints
};

SELFTUNE_API SweepResult sweep(const Scenario& s, const SweepOptions& o);

// The whole sweep from the sweep.json files in its shards' output folders; written into `out` when
// write_files, with sweep.svg when `plot` and the shards' scenario draws plots (plot_metrics as in
// SweepOptions). A shard of another sweep, a run missing or given twice refuse the merge (ScenarioError).
SELFTUNE_API SweepResult sweep_merge(const std::vector<std::string>& folders, const std::string& out,
                                     const std::vector<std::string>& group_by = {}, bool write_files = true,
                                     bool plot = true, const std::string& plot_metrics = "");

// ---- identify ----

struct IdentifyOptions {
    std::string data;                // CSV file with a header line (a result.csv of a run, for example)
    std::string u, y;                // columns: a header name or a 1-based number
    std::optional<std::string> time; // left out: a column named "time", if there is one
    int order = 2;                   // 2 or 3
    int delay = 0;                   // input delay d in samples: b1 multiplies u(k-1-d)
    std::optional<double> T0;        // left out: the time column's spacing
    bool recursive = false;          // the simulator's recursive least squares instead of the batch fit
    // recursive: the estimator's settings as changes of the scenario's estimator keys ("estimator.p0"),
    // with their ranges; the others at their defaults.
    std::vector<KeySetting> estimator;
    std::optional<std::string> out;  // recursive: the estimate over time, a CSV file or estimate.csv in a folder
    // A synthesis block to run once on the identified model: its dialog parameters and tuning inputs.
    std::optional<std::string> design;
    std::vector<ParamValue> params;
    std::map<std::string, double> tuning;
    SearchPath path;
    std::optional<std::string> validate; // a second data file (the same columns) the model is judged on
    std::optional<std::string> scenario; // a scenario file to write: the identified process in a loop with design
    std::optional<std::string> plot;     // measured y against the model's output and the residuals (.svg, .png, .pdf)
};

struct IdentifyDesign {
    std::string block, law; // law: the one the block is meant for; empty when none
    std::vector<std::string> input_names, output_names;
    std::vector<double> inputs, outputs;
    std::vector<std::string> derived; // inputs or parameters not given but derived, as NAME=VALUE
};

struct IdentifyResult {
    size_t samples = 0;
    std::vector<std::string> columns; // the names of u, y and, when there is one, the time column
    bool has_time = false;
    std::vector<std::string> names;   // a1 b1 a2 b2 [a3 b3]
    std::vector<double> theta;
    size_t regression_rows = 0;
    // sqrt(sum e^2 / (rows - params)) of the one-step residual; 100 (1 - |y - ys| / |y - mean y|) with ys
    // the model's own simulated output (ys for every sample, the measured y before the first regressor).
    double residual_std = 0, fit_percent = 0;
    std::vector<double> simulated;
    std::optional<double> T0;
    std::string T0_source; // "--T0" or "the spacing of column NAME"; empty when T0 is unknown
    // The ultimate point of the model (with its delay): Ku, Tu in samples and, with T0, in seconds;
    // fallback when no crossing was found (Ku = 1, Tu = 2 T0).
    double Ku = 0, Tu_samples = 0;
    std::optional<double> Tu;
    bool ultimate_fallback = false;
    // recursive: the settings used, trace(P) at the end, the estimate file when asked.
    double forgetting = 1, p0 = 0, trace_max = 0;
    bool directional = false;
    std::optional<double> final_trace_P;
    std::optional<std::string> estimate_file;
    std::optional<IdentifyDesign> design;
    // The model as z^-d B/A: poles (roots of z^n A), zeros (of b1 z^(n-1) + .. + bn), B(1)/A(1), and
    // -T/ln|p| of each stable pole once per complex pair, slowest first (T: T0 in seconds when known, else
    // one sample); unstable_poles counts those on or outside the unit circle.
    std::vector<std::complex<double>> poles, zeros;
    double static_gain = 0;
    std::vector<double> time_constants;
    bool time_constants_in_seconds = false;
    int unstable_poles = 0;
    // validate: the model's figures on that data (as residual_std and fit_percent above).
    struct Validation {
        size_t samples = 0;
        double residual_std = 0, fit_percent = 0;
    };
    std::optional<Validation> validation;
    std::optional<std::string> scenario_file, plot_file; // the paths written
};

SELFTUNE_API IdentifyResult identify(const IdentifyOptions& o);

} // namespace selftune
