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
#include "output/plot_process.hpp"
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
    // The same in a new folder inside an open one (a sweep's kept run), shown as the run's output.dir.
    RunOutput(const PreparedRun& r, const Publisher::Inside& at);
    std::filesystem::path dir;
    Publisher files;
    OutputFile* csv_file = nullptr;
    std::optional<CsvWriter> csv;
    OutputFile* mat_file = nullptr;
    std::optional<MatWriter> mat; // writes into mat_file's temporary file
    size_t ntrue = 0;                   // true-parameter columns of the result table
    Metrics metrics;
    PlotBuffer plot;
    // Apart when other threads publish runs at the same time (a sweep's kept runs on many threads).
    PlotPlace plot_place = PlotPlace::Here;

private:
    void open_files(const PreparedRun& r);
};

// matio's messages name the temporary file it writes, by its path through the open folder; the user
// knows the file as result.mat in the output folder.
template <class Write>
void naming_result_mat(const Publisher& files, const OutputFile* mat_file, Write&& write) {
    try {
        write();
    } catch (const MatFileError& e) {
        std::string m = e.what();
        const std::string temp = mat_file ? files.temp_path(*mat_file) : std::string();
        if (!temp.empty())
            for (size_t at; (at = m.find(temp)) != std::string::npos;) m.replace(at, temp.size(), files.path_of("result.mat"));
        throw MatFileError(m);
    }
}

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
    naming_result_mat(out->files, out->mat_file, [&] { out->metrics = run_loop(r, [&](const StepRecord& rec) {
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
    }); });
    return out;
}

// Writes the plot and summary.json, then puts every result file in place together, removing the result
// files of an earlier run that this one does not write; on a failure the folder stays as it was.
// Returns the paths written.
std::vector<std::string> publish_run(const PreparedRun& r, RunOutput& out);

} // namespace selftune::sim
