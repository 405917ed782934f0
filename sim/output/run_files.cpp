// The result files of one run: opening them before the run, putting them in place after it.
#include "output/run_files.hpp"

#include <algorithm>

#include "output/plot.hpp"
#include "output/plot_process.hpp"

namespace selftune::sim {

RunOutput::RunOutput(const PreparedRun& r, FaultHook fault)
    : dir(r.scenario.output.dir),
      files(dir, std::move(fault)),
      metrics(metrics_for(r.scenario)),
      plot(static_cast<size_t>(r.scenario.output.plot_points), plot_row_width(r.wiring)) {
    open_files(r);
}

RunOutput::RunOutput(const PreparedRun& r, const Publisher::Inside& at)
    : dir(at.shown),
      files(at),
      metrics(metrics_for(r.scenario)),
      plot(static_cast<size_t>(r.scenario.output.plot_points), plot_row_width(r.wiring)) {
    open_files(r);
}

void RunOutput::open_files(const PreparedRun& r) {
    const Scenario& s = r.scenario;
    std::vector<std::string> names;
    if (s.output.csv) names.push_back("result.csv");
    if (s.output.mat) names.push_back("result.mat");
    if (s.output.plot) names.push_back(plot_file_name(s.output.plot_format));
    names.push_back("summary.json");
    files.check_targets(names);
    const std::vector<std::string> header = csv_header(r.wiring, r.loop.true_theta() != nullptr);
    if (s.output.csv) {
        csv_file = &files.create("result.csv", size_t{1} << 20);
        csv.emplace(csv_file->stream(), header);
    }
    ntrue = r.loop.true_theta() ? static_cast<size_t>(2 * r.wiring.order) : 0;
    if (s.output.mat) {
        const long long rows = (s.steps - 1) / s.output.every + 1;
        if (static_cast<unsigned long long>(rows) > kMatMaxRows)
            throw ScenarioError("output.mat: " + std::to_string(rows) + " rows (steps / output.every) are more than a " +
                                "level-5 .mat column holds (" + std::to_string(kMatMaxRows) +
                                ", 4 GiB); raise output.every or set output.mat = false");
        // matio writes the file itself, by name: into the publisher's exclusive temporary file, reached
        // through the file created (never resolved again, so no link swapped in meanwhile is followed),
        // which the publisher then puts in place with the others (or removes).
        mat_file = &files.create("result.mat", 512);
        MatOptions options;
        options.scratch_dir = files.folder_path();
        naming_result_mat(files, mat_file, [&] { mat.emplace(files.temp_path(*mat_file), header, options); });
    }
}

std::vector<std::string> publish_run(const PreparedRun& r, RunOutput& out) {
    const Scenario& s = r.scenario;
    Publisher& p = out.files;
    std::vector<std::string> files;
    if (out.csv) {
        out.csv->flush();
        p.finish(*out.csv_file);
        files.push_back(p.path_of("result.csv"));
    }
    if (out.mat) {
        naming_result_mat(p, out.mat_file, [&] { out.mat->finish(metric_scalars(out.metrics)); });
        p.finish(*out.mat_file);
        files.push_back(p.path_of("result.mat"));
    }
    if (s.output.plot) {
        const std::string name = plot_file_name(s.output.plot_format);
        OutputFile& f = p.create(name);
        draw_run_plot(p, f, r, out.plot, out.plot_place);
        p.finish(f);
        // PLplot may stop short without a write error reaching the stream: the file must be complete.
        verify_plot_file(p.temp_path(f), s.output.plot_format, p.path_of(name));
        files.push_back(p.path_of(name));
    }
    files.push_back(p.path_of("summary.json"));
    OutputFile& summary = p.create("summary.json");
    p.write(summary, summary_json(s, r.wiring, out.metrics, files));
    p.finish(summary);
    // Result files of an earlier run into the same folder that this run does not write would sit beside
    // a summary that does not list them.
    std::vector<std::string> stale = plot_file_names();
    stale.insert(stale.begin(), {"result.csv", "result.mat"});
    std::erase_if(stale, [&](const std::string& name) {
        return std::find(files.begin(), files.end(), p.path_of(name)) != files.end();
    });
    p.publish(stale);
    return files;
}

} // namespace selftune::sim
