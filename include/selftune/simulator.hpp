// The closed-loop simulator as a library: a scenario from TOML text, a file or the built-in one, changed
// key by key through the same table of keys and checks as `selftune simulate --set`; a run of it with every
// step streamed to a callback or every column collected in memory (named as the columns of result.csv);
// the metrics and the summary that summary.json holds. Part of the public API (library selftune_sim,
// CMake target selftune::sim). A run writes no file.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "selftune/block.hpp"
#include "selftune/errors.hpp"
#include "selftune/export.hpp"
#include "selftune/limits.hpp"

namespace selftune {

// One row of the scenario key table (docs/scenario.md lists the same).
struct ScenarioKey {
    std::string key;           // dotted: "estimator.forgetting"
    std::string type;
    std::string default_value; // as the reference page shows it; empty: no default
    std::string range;         // the values accepted; empty: any of the type
    std::string meaning;
};

// A key set under another name: a command-line option or a keyword argument that stands for the key
// (--steps for steps, --out for output.dir). The value has the key's type; the key's row checks it, and
// its messages name shown_as ("--steps: must be a whole number from 1 to ...").
struct KeySetting {
    std::string key; // dotted: "estimator.forgetting"
    std::variant<bool, long long, double, std::string> value;
    std::string shown_as; // empty: the key
};

// A scenario, resolved and checked: every key has its value (defaults filled in). Each change re-reads
// the scenario with the change applied and checks it all again; a refused change throws ScenarioError
// naming the key and the value, and leaves the scenario as it was.
class SELFTUNE_API Scenario {
public:
    Scenario(); // the built-in scenario (what `selftune simulate` runs without a file)
    static Scenario builtin();
    // `source` names the text in messages ("my.toml: estimator.forgetting: ...").
    // `changes` as set(changes) takes them, read with the text.
    static Scenario from_toml(std::string_view text, std::string_view source = "(scenario text)",
                              const std::vector<std::string>& changes = {});
    // The file's data files (setpoint.file, process.load_file) are relative to the file's folder.
    static Scenario from_file(const std::string& path, const std::vector<std::string>& changes = {});

    // key = value, as --set KEY=VALUE: the value in TOML syntax, a bare word taken as a string
    // ("0.98", "[1, 0.5]", "pole2_r", "true").
    Scenario& set(std::string_view key, std::string_view value);
    Scenario& set(std::string_view key, const char* value) { return set(key, std::string_view(value)); }
    Scenario& set(std::string_view key, double value); // written with 17 significant digits
    Scenario& set(std::string_view key, long long value);
    Scenario& set(std::string_view key, int value) { return set(key, static_cast<long long>(value)); }
    Scenario& set(std::string_view key, bool value);
    // Several changes read together, as several --set options: checked once all are applied, so a change
    // may rely on another (a synthesis block and a parameter only it has).
    Scenario& set(const std::vector<std::string>& changes);
    // A key set under another name (KeySetting), applied after every set() change and after the changes a
    // study makes for each of its runs: what the command line sets beside the keys.
    Scenario& set_as(const KeySetting& setting);
    // The changes made with set, in order, as "key=value".
    const std::vector<std::string>& changes() const;

    // The resolved scenario as JSON, as `selftune simulate --print-scenario` prints it.
    std::string to_json(int indent = 2) const;
    std::string name() const;
    long long steps() const;
    double sample_period() const; // T0 in seconds
    std::string synthesis() const;
    std::string law() const; // empty: the law the synthesis output is laid out for

    // Every key of the table, in the order they are read and listed.
    static std::vector<ScenarioKey> keys();

    Scenario(const Scenario&);
    Scenario(Scenario&&) noexcept;
    Scenario& operator=(const Scenario&);
    Scenario& operator=(Scenario&&) noexcept;
    ~Scenario();

private:
    friend class Simulation;
    friend struct ScenarioAccess; // the studies' runs re-read the scenario with their own changes
    struct Impl;
    explicit Scenario(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// What one step of the loop did. The views are valid during the callback only.
struct Step {
    long long k = 0;
    double t = 0, w = 0, y = 0, u = 0;
    std::span<const double> estimate;        // a1 b1 a2 b2 [a3 b3]
    std::span<const double> coefficients;    // the synthesis block's outputs
    double trace_p = 0;
    std::span<const double> true_parameters; // empty when the process is outside the model class
    bool controlled = false;                 // the controller, not the start-up excitation, drives u
    // The step's values in the order of Simulation::columns() (a line of result.csv; NaN where the line
    // leaves a true parameter empty).
    std::span<const double> row;
};

// Response to one set-point step (times in seconds from the step; NaN when not reached or not settled).
struct StepResponse {
    double at = 0, from = 0, to = 0;
    double overshoot = 0; // percent of the step
    double rise_time = 0, settling_time = 0;
};

// The metrics of summary.json's "metrics" object, under the same names where they can be.
struct Metrics {
    long long controlled_steps = 0;
    double IAE = 0, ISE = 0, control_effort = 0, control_variation = 0, max_abs_u = 0;
    long long nonfinite_u_held = 0, limited_steps = 0;
    long long setpoint_steps = 0;       // set-point steps seen (the first 1000 are in steps)
    std::vector<StepResponse> steps;
    std::vector<std::string> estimate_names;
    std::vector<double> final_estimate, final_true; // final_true empty outside the model class
    bool in_class = false;
    double final_error = 0;             // norm of estimate minus true parameters; NaN outside the class
    // Every scalar metric of the run by name, in the order of the simulator's metrics table: the names of
    // summary.json's "metrics", result.mat's summary struct and the study tables' columns (the estimate's
    // error as estimate_error_norm), counts as exact doubles, NaN where not finite.
    std::vector<std::pair<std::string, double>> values;
    // The value of that name; throws std::out_of_range naming it when there is none.
    SELFTUNE_API double value(std::string_view name) const;
};

// What summary.json holds after a run.
struct Summary {
    std::string synthesis, law;
    Metrics metrics;
    // summary.json's text for this run ("files" empty: the library writes none), with "selftune_version".
    std::string json;
};

// Every column of a run, in memory.
struct Results {
    std::vector<std::string> names; // the header of result.csv
    std::vector<std::vector<double>> columns;
    Summary summary;
    size_t rows() const { return columns.empty() ? 0 : columns.front().size(); }
    // The column of that name; throws std::out_of_range naming it when there is none.
    SELFTUNE_API const std::vector<double>& column(std::string_view name) const;
};

// One run of a scenario: constructing it resolves the scenario to loaded blocks and a loop (the last point
// where the run can be refused: ScenarioError, HostError); run() or collect() steps it to the end, once.
// Instances are independent: several may run on different threads.
class SELFTUNE_API Simulation {
public:
    explicit Simulation(const Scenario& s, const SearchPath& path = {});
    Simulation(Simulation&&) noexcept;
    Simulation& operator=(Simulation&&) noexcept;
    ~Simulation();

    const std::vector<std::string>& columns() const; // the names of Step::row, as result.csv's header
    std::string synthesis() const;
    std::string law() const; // as wired (the one chosen when the scenario names none)
    long long steps() const;

    // Runs every step, calling on_step (may be empty) after each; returns the summary. A second run
    // throws std::logic_error.
    Summary run(const std::function<void(const Step&)>& on_step = {});
    // Runs every step as run() does, refused or failing as run() is, and leaves the summary to summary():
    // the end-of-run analyses (the final loop's design health and robustness margins, the estimate's error
    // figures) and summary.json's text cost more than the steps of a short run, and a caller running many
    // runs may look at few of them.
    void run_steps(const std::function<void(const Step&)>& on_step = {});
    // The summary of the run, the one run() returns: worked out at the first call and kept. Several threads
    // may call it at once. Before the run has been made it throws std::logic_error.
    const Summary& summary() const;
    // Runs every step and keeps every column.
    Results collect();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The same in one call.
SELFTUNE_API Summary simulate(const Scenario& s, const std::function<void(const Step&)>& on_step = {},
                              const SearchPath& path = {});
SELFTUNE_API Results simulate_collect(const Scenario& s, const SearchPath& path = {});

// A run written to its result files as `selftune simulate` writes them: result.csv (and result.mat, the
// plot) streamed into temporary files in output.dir as the run goes, then with summary.json put in place
// together, or none of them. A missing plot driver or .mat module refuses the run before any block is
// loaded or file touched (ScenarioError); a write that fails stops it (OutputError).
struct FileRun {
    Summary summary;                // summary.json's text in summary.json, here without its "files"
    std::vector<std::string> files; // the paths written
    bool failed = false;            // the loop failed (diverged): the files hold the run up to that step
    std::string verdict;            // the verdict's text ("ok", or what failed and when)
    std::string report;             // the summary `selftune simulate` prints
};
// progress(done, total) after every step.
SELFTUNE_API FileRun simulate_to_files(const Scenario& s, const SearchPath& path = {},
                                       const std::function<void(long long done, long long total)>& progress = {});

} // namespace selftune
