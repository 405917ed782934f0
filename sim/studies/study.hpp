// What the studies over many runs of one scenario share: a run summed up as a row of their tables, a pool
// of threads for the runs, the scenario a study starts from and what its runs may do beside. Every run is an
// independent PreparedRun with its own block instances, so the runs go to the pool and each equals the same
// run made alone.
//
// sim/studies/ sits above the loop, the results and the output and reuses the same prepared run, never a
// copy of it. Each study is a library function returning a table, with its table format beside it:
// compare.hpp (synthesis blocks compared on the same loop), sweep.hpp (the cartesian product of scenario
// values, in shards that merge), identify.hpp and identify_data.hpp (a process model from measured data);
// study_format.hpp holds the cells all tables are written with. The commands only print what they return.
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
struct MetricRow;
const std::vector<const MetricRow*>& study_metric_rows(); // the same rows of the metrics table
std::vector<double> summary_values(const RunSummary& s); // the numbers in summary_columns() order (not the verdict)

// ---- Running many independent things at once ----

// The threads a study of this scenario may use: one when its process is an FMU that may be instantiated
// only once per process (its runs then go one at a time), else `jobs`.
unsigned study_jobs(const Scenario& s, unsigned jobs);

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

} // namespace selftune::sim
