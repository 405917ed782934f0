// A sweep as `selftune sweep` makes it: the axes checked before any run, the folder locked, each run's own
// files kept on request, the tables published together, the printed lines; and the merge of its shards.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "output/mat_file.hpp"
#include "output/plot.hpp"
#include "output/run_files.hpp"
#include "output/study_files.hpp"
#include "studies/shard_file.hpp"
#include "studies/sweep.hpp"
#include "studies/study_format.hpp"
#include "studies/sweep_plot.hpp"
#include "studies/sweep_stream.hpp"

namespace selftune::sim {

namespace {

using study_format::appendf;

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

// What sweep.svg shows: the metrics of --plot-metrics (the default set leaves out Ms where no run has
// margins), checked before any run starts.
struct SweepPlotRequest {
    bool draw = false;
    std::string format, title, no_value;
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

// The sweep's files, written as the rows come (sweep.csv, sweep.json; sweep_summary.csv from the rows'
// figures at the end) and published together; without files, only the counts the report needs. With
// `keep`, the rows are also collected into `table` for the caller.
class SweepOutput {
public:
    SweepOutput(StudyFiles* files, SweepTable& table, const std::vector<std::string>& group_by, bool keep,
                const SweepPlotRequest& plot)
        : files_(files), table_(table), keep_(keep), plot_(plot) {
        // The plot's figures are gathered per axis value as the rows come, never from a table of them.
        if (files_ && plot_.draw) aggregate_.emplace(plot_.title, table_.axes, plot_.metrics, plot_.optional);
        if (files_) {
            csv_ = &files_->open("sweep.csv");
            if (!group_by.empty()) summary_ = &files_->open("sweep_summary.csv");
            json_ = &files_->open("sweep.json");
        }
        auto to = [this](OutputFile* f) -> SweepWriter::Text {
            if (!f) return [](std::string_view) {};
            return [this, f](std::string_view t) { files_->append(*f, t); };
        };
        writer_.emplace(table_, to(csv_), to(json_), files_ ? group_by : std::vector<std::string>{});
    }
    void add(const SweepRow& r) {
        writer_->add(r);
        if (aggregate_) aggregate_->add(r.run, r.summary);
        if (keep_) table_.rows.push_back(r);
    }
    size_t rows() const { return writer_->rows(); }
    const std::map<std::string, size_t>& verdicts() const { return writer_->verdicts(); }
    // Puts the files in place; returns the paths written (none without files).
    std::vector<std::string> publish() {
        if (!files_) return {};
        writer_->finish();
        files_->close(*csv_);
        files_->close(*json_);
        if (summary_) {
            files_->append(*summary_, writer_->summary_csv());
            files_->close(*summary_);
        }
        if (aggregate_) {
            SweepPlotData data = aggregate_->data();
            if (!plot_.no_value.empty()) data.no_value = plot_.no_value;
            files_->drawn("sweep." + plot_.format, [&](std::FILE* f) { write_sweep_plot(f, plot_.format, data); });
        }
        // A summary or a plot left by an earlier sweep would sit beside a table it does not sum up.
        return files_->publish({"sweep_summary.csv", "sweep.svg", "sweep.png", "sweep.pdf"});
    }

private:
    StudyFiles* files_;
    SweepTable& table_;
    bool keep_;
    SweepPlotRequest plot_;
    OutputFile *csv_ = nullptr, *summary_ = nullptr, *json_ = nullptr;
    std::optional<SweepWriter> writer_;
    std::optional<SweepPlotAggregate> aggregate_;
};

void append_files(std::string& out, const std::string& dir, const std::vector<std::string>& files) {
    appendf(out, "\n  results in %s:", dir.c_str());
    for (const std::string& f : files) appendf(out, " %s", std::filesystem::path(f).filename().string().c_str());
}

} // namespace

SweepOutcome run_sweep_study(const StudyBase& base, const SweepRequest& request) {
    if (request.vary.empty()) throw ScenarioError("--vary KEY=LIST: give at least one key to vary");
    // Counts and keys first (each key with its first value), before any run's scenario is read.
    size_t runs = 1;
    std::vector<std::string> firsts;
    for (const std::string& v : request.vary) {
        const VaryPreview p = preview_vary(v);
        if (runs > 100'000'000 / p.count) throw ScenarioError("--vary: more than 100000000 runs in all");
        runs *= p.count;
        firsts.push_back(p.key + "=" + p.first);
    }
    const Shard shard = request.shard.empty() ? Shard{} : parse_shard(request.shard);
    base.scenario(firsts);
    std::vector<SweepAxis> axes;
    for (const std::string& v : request.vary) axes.push_back(parse_vary(v));
    const SweepSummary checked(axes, request.group_by);
    const Scenario s0 = base.scenario();
    const bool keep = request.write_files && request.keep_runs;
    SweepPlotRequest plot = sweep_plot_request(request.plot_metrics, request.write_files && s0.output.plot,
                                               s0.output.plot_format, s0.name);
    // Runs that measure no performance leave those panels empty: the panel says why.
    if (!s0.metrics.performance) plot.no_value = "no run has a value; metrics.performance = false";
    if (keep && s0.output.mat) check_mat_output();
    const std::filesystem::path dir = s0.output.dir;
    // The sweep owns its folder from here until it has published: another sweep into it is refused.
    std::optional<StudyFiles> files;
    if (request.write_files) {
        files.emplace(dir);
        files->lock("sweep");
    }
    StudyHooks hooks;
    hooks.progress = request.progress;
    // SIGINT or SIGTERM stops the sweep before its next run; nothing of it is published.
    hooks.prepare = [](size_t, Scenario&) { check_interrupt(); };
    if (keep) {
        const size_t total = sweep_size(axes);
        const int runs_fd = files->folder("runs");
        hooks.prepare = [&dir, total](size_t run, Scenario& s) {
            check_interrupt();
            s.output.dir = (dir / "runs" / run_folder(run, total)).string();
        };
        // Runs on several threads draw their plots in processes of their own, all at once.
        unsigned threads = study_jobs(s0, request.jobs);
        if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
        const PlotPlace place = threads > 1 && total > 1 ? PlotPlace::Apart : PlotPlace::Here;
        hooks.sink = [runs_fd, total, place](size_t run, const PreparedRun& r) -> std::unique_ptr<StudyHooks::RunSink> {
            auto k = std::make_unique<KeptRun>(r, runs_fd, run_folder(run, total));
            k->plot = r.scenario.output.plot;
            k->out->plot_place = place;
            return k;
        };
    }
    SweepOutcome out;
    const auto start = std::chrono::steady_clock::now();
    out.table = prepare_sweep(base, axes, shard, request.path);
    SweepOutput rows(files ? &*files : nullptr, out.table, request.group_by, request.keep_table, plot);
    run_sweep_rows(base, out.table, request.path, request.jobs, hooks, [&](const SweepRow& r) { rows.add(r); });
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    out.steps = s0.steps;
    const SweepTable& t = out.table;
    out.files = rows.publish();

    const auto [first, end] = shard_runs(t.total_runs, t.shard);
    appendf(out.report, "sweep %s: %zu run%s", t.id.c_str(), rows.rows(), rows.rows() == 1 ? "" : "s");
    if (t.shard.count > 1)
        appendf(out.report, " (shard %zu/%zu: runs %zu to %zu of %zu)", t.shard.index, t.shard.count, first,
                end == first ? first : end - 1, t.total_runs);
    appendf(out.report, " of %lld steps in %.3g s (%.3g steps/s);", s0.steps, out.seconds,
            static_cast<double>(rows.rows()) * static_cast<double>(s0.steps) / std::max(out.seconds, 1e-9));
    for (const auto& [v, n] : rows.verdicts()) appendf(out.report, " %s %zu", v.c_str(), n);
    if (files) {
        append_files(out.report, dir.string(), out.files);
        if (keep) out.report += " runs/";
    }
    out.report += "\n";
    return out;
}

SweepOutcome merge_sweep_study(const std::vector<std::string>& folders, const std::string& out_dir,
                               const std::vector<std::string>& group_by, bool write_files, bool draw,
                               const std::string& plot_metrics) {
    std::vector<SweepTable> shards;
    std::vector<std::string> sources;
    for (const std::string& d : folders) {
        const std::filesystem::path p = std::filesystem::path(d) / "sweep.json";
        shards.push_back(sweep_from_json(read_shard_json(p), p.string()));
        sources.push_back(p.string());
    }
    SweepOutcome out;
    out.table = merge_sweeps(shards, sources);
    const SweepTable& whole = out.table;
    const SweepSummary checked(whole.axes, group_by);
    const nlohmann::json output = whole.base.value("output", nlohmann::json::object());
    const SweepPlotRequest plot =
        sweep_plot_request(plot_metrics, write_files && draw && output.value("plot", true),
                           output.value("plot_format", std::string("svg")), whole.base.value("name", std::string()));
    std::optional<StudyFiles> files;
    if (write_files) {
        files.emplace(out_dir);
        files->lock("sweep");
    }
    SweepOutput rows(files ? &*files : nullptr, out.table, group_by, false, plot);
    for (const SweepRow& r : whole.rows) rows.add(r);
    out.files = rows.publish();
    appendf(out.report, "sweep %s: merged %zu run%s from %zu shard%s;", whole.id.c_str(), whole.rows.size(),
            whole.rows.size() == 1 ? "" : "s", shards.size(), shards.size() == 1 ? "" : "s");
    for (const auto& [v, n] : rows.verdicts()) appendf(out.report, " %s %zu", v.c_str(), n);
    if (write_files) append_files(out.report, out_dir, out.files);
    out.report += "\n";
    return out;
}

} // namespace selftune::sim
