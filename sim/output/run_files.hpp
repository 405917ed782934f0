// The result files of one run (result.csv, result.mat, the plot, summary.json), as `selftune simulate`
// writes them: the tables streamed into temporary files in the output folder as the run goes, then
// everything put in place together through the one publisher. The commands and a study's kept runs use it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "output/mat_file.hpp"
#include "output/publisher.hpp"
#include "results/prepared_run.hpp"
#include "results/results.hpp"

namespace selftune::sim {

// What the loop left: result.csv and result.mat under their temporary names in the output folder (every
// output.every-th step), the metrics, the signals kept for the plot.
struct RunOutput {
    // Opens (creating) the output folder and the temporary files of result.csv and result.mat; refuses
    // result names that a folder stands in the way of before the run starts. `fault` reaches the publisher
    // (tests).
    explicit RunOutput(const PreparedRun& r, FaultHook fault = {});
    std::filesystem::path dir;
    Publisher files;
    OutputFile* csv_file = nullptr;
    std::optional<CsvWriter> csv;
    OutputFile* mat_file = nullptr;
    std::optional<MatWriter> mat; // writes into mat_file's temporary file
    size_t ntrue = 0;                   // true-parameter columns of the result table
    Metrics metrics;
    PlotBuffer plot;
};

// Steps the run into a new RunOutput, every output.every-th step into the tables, every step into the
// plot's copy; tick(steps done) after each step (a progress bar). Stops with PublishError at the first
// write that fails, with Interrupted at SIGINT or SIGTERM (InterruptHandlers).
template <class Tick>
std::unique_ptr<RunOutput> run_to_files(PreparedRun& r, Tick&& tick, FaultHook fault = {}) {
    auto out = std::make_unique<RunOutput>(r, std::move(fault));
    const bool plot = r.scenario.output.plot;
    long long done = 0;
    const long long every = r.scenario.output.every;
    std::vector<double> row;
    out->metrics = run_loop(r, [&](const StepRecord& rec) {
        if (interrupt_signal()) check_interrupt();
        if (every == 1 || rec.k % every == 0) {
            if (out->csv) {
                // A full disk stops the run at once rather than after all its steps.
                if (out->csv_file->error()) out->files.check(*out->csv_file);
                out->csv->add(rec);
            }
            if (out->mat) {
                result_row(rec, out->ntrue, row);
                out->mat->append(row);
            }
        }
        if (plot) out->plot.add(rec);
        tick(++done);
    });
    return out;
}

// Writes the plot and summary.json, then puts every result file in place together, removing the result
// files of an earlier run that this one does not write; on a failure the folder stays as it was.
// Returns the paths written.
std::vector<std::string> publish_run(const PreparedRun& r, RunOutput& out);

} // namespace selftune::sim
