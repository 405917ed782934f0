// The public studies API (include/selftune/studies.hpp): compare and sweep over sim/studies' runs, identify
// over its identification, each table handed over column by column as the study gives it to its CSV file.
#include "selftune/studies.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "api/scenario_access.hpp"
#include "studies/identify_data.hpp"
#include "studies/identify_loop.hpp"
#include "studies/compare.hpp"
#include "studies/sweep.hpp"
#include "studies/study_format.hpp"

namespace selftune {

namespace {

using sim::study_format::Cell;

// The cells of a study table gathered into columns: text cells into texts, figures and counts into numbers.
class Columns final : public sim::study_format::TableSink {
public:
    // Keeps a reference to the table, which must outlive the sink. header has to come before the
    // first row, because row indexes the columns it made. A table that gets no row keeps its
    // columns marked numeric and empty.
    explicit Columns(Table& t) : t_(t) {}
    void header(const std::vector<std::string>& names) override {
        t_.columns.clear();
        for (const std::string& n : names) t_.columns.push_back(TableColumn{n, false, {}, {}});
        kinds_known_ = false;
    }
    void row(const std::vector<Cell>& cells) override {
        // The first row settles each column's kind. A text cell under a numeric column is stored
        // as NAN, so the columns stay equally long: 0.5 followed by a text cell gives 0.5, NAN.
        if (!kinds_known_) {
            for (size_t i = 0; i < cells.size(); ++i) t_.columns[i].is_text = cells[i].kind == Cell::Kind::Text;
            kinds_known_ = true;
        }
        for (size_t i = 0; i < cells.size(); ++i) {
            TableColumn& c = t_.columns[i];
            if (c.is_text) c.texts.push_back(cells[i].text);
            else c.numbers.push_back(cells[i].kind == Cell::Kind::Text ? NAN : cells[i].value);
        }
    }

private:
    Table& t_;
    bool kinds_known_ = false;
};

std::optional<double> number_of(const std::string& text) {
    std::string_view t = text;
    // from_chars takes no leading plus, so it is dropped first. The whole text has to be consumed
    // and the value finite: +2 gives 2, while 1.5s, inf and an empty text give nothing.
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    double v = 0.0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// A text column whose every value is a number becomes a numeric column (the values of a swept key).
void numbers_where_all_are(TableColumn& c) {
    if (!c.is_text || c.texts.empty()) return;
    // Converted aside and stored only if each text passes: 1, 2, x leaves the column as text, with
    // its spelling untouched.
    std::vector<double> v;
    v.reserve(c.texts.size());
    for (const std::string& t : c.texts) {
        const std::optional<double> n = number_of(t);
        if (!n) return;
        v.push_back(*n);
    }
    c.numbers = std::move(v);
    c.texts.clear();
    c.is_text = false;
}

// What a sweep's result says without its rows.
SweepResult sweep_head(const sim::SweepTable& t) {
    SweepResult r;
    r.id = t.id;
    r.total_runs = t.total_runs;
    r.shard_index = t.shard.index;
    r.shard_count = t.shard.count;
    std::tie(r.first_run, r.end_run) = sim::shard_runs(t.total_runs, t.shard);
    return r;
}

// Both tables are filled by streaming the study's rows through a Columns sink, and only then are
// columns converted, because the sink stores by the kind the first row set. The summary table
// stays empty without group_by.
SweepResult sweep_result(const sim::SweepTable& t, const std::vector<std::string>& group_by) {
    SweepResult r = sweep_head(t);
    Columns rows(r.table);
    sim::sweep_rows(t, rows);
    // The axis columns follow "run".
    for (size_t a = 0; a < t.axes.size() && a + 1 < r.table.columns.size(); ++a)
        numbers_where_all_are(r.table.columns[a + 1]);
    if (!group_by.empty()) {
        Columns summary(r.summary);
        sim::sweep_summary_rows(t, group_by, summary);
        // Here the grouped keys lead the table with no run column before them, so the index is not
        // shifted.
        for (size_t a = 0; a < group_by.size() && a < r.summary.columns.size(); ++a)
            numbers_where_all_are(r.summary.columns[a]);
    }
    r.json = sim::sweep_json(t).dump(2) + "\n";
    return r;
}

} // namespace

const TableColumn& Table::column(std::string_view name) const {
    for (const TableColumn& c : columns)
        if (c.name == name) return c;
    throw std::out_of_range("table: no column '" + std::string(name) + "'");
}

std::vector<std::string> Table::names() const {
    std::vector<std::string> out;
    for (const TableColumn& c : columns) out.push_back(c.name);
    return out;
}

std::vector<std::string> study_metric_columns() { return sim::summary_columns(); }

// The study gets the resolved scenario, late settings included, where sweep hands over the text
// with its changes. The outcome's table is turned into columns and JSON; x_best, files and report
// are moved out.
CompareResult compare(const Scenario& s, const CompareOptions& o) {
    sim::CompareRequest req;
    req.designs = o.designs;
    req.sort = o.sort;
    req.jobs = o.jobs;
    req.path = o.path;
    req.write_files = o.write_files;
    sim::CompareOutcome out = sim::run_compare(ScenarioAccess::resolved(s), req);
    CompareResult r;
    Columns columns(r.table);
    sim::compare_rows(out.table, columns);
    r.x_best = std::move(out.x_best);
    r.json = sim::compare_json(out.table).dump(2) + "\n";
    r.files = std::move(out.files);
    r.report = std::move(out.report);
    return r;
}

SweepResult sweep(const Scenario& s, const SweepOptions& o) {
    sim::SweepRequest req;
    req.vary = o.vary;
    req.shard = o.shard;
    req.jobs = o.jobs;
    req.path = o.path;
    req.group_by = o.group_by;
    req.write_files = o.write_files;
    req.keep_runs = o.keep_runs;
    req.plot_metrics = o.plot_metrics;
    req.progress = o.progress;
    req.keep_table = o.table;
    // Each run is resolved from the base text again with its own varied keys, and the base's
    // adjust puts the late settings on top.
    sim::SweepOutcome out = sim::run_sweep_study(ScenarioAccess::study_base(s), req);
    // Without o.table the study was told not to keep its table, so only the head is read; table,
    // summary and json stay empty.
    SweepResult r = o.table ? sweep_result(out.table, o.group_by) : sweep_head(out.table);
    r.steps = out.steps;
    r.seconds = out.seconds;
    r.files = std::move(out.files);
    r.report = std::move(out.report);
    return r;
}

SweepResult sweep_merge(const std::vector<std::string>& folders, const std::string& out_dir,
                        const std::vector<std::string>& group_by, bool write_files, bool plot,
                        const std::string& plot_metrics) {
    sim::SweepOutcome out = sim::merge_sweep_study(folders, out_dir, group_by, write_files, plot, plot_metrics);
    SweepResult r = sweep_result(out.table, group_by);
    // Steps come from the base scenario stored with the merged table; 0 means it has none. seconds
    // keeps its initial value here.
    r.steps = out.table.base.contains("steps") ? out.table.base["steps"].get<long long>() : 0;
    r.files = std::move(out.files);
    r.report = std::move(out.report);
    return r;
}

// Translates the options into a request, runs the identification, and hands its outcome over as
// the public result. The design and validation parts of the result are set only where the
// identification gives them.
IdentifyResult identify(const IdentifyOptions& o) {
    sim::IdentifyRequest req;
    req.data = o.data;
    req.u = o.u;
    req.y = o.y;
    req.time = o.time;
    req.model = {o.order, o.delay};
    req.T0 = o.T0;
    req.recursive = o.recursive;
    // The recursive estimator's settings are the scenario's estimator keys, with their defaults and ranges.
    sim::Scenario keys = sim::scenario_defaults();
    // A scratch scenario of defaults lets the settings pass through the same key rows as a
    // simulation's; an unknown key throws here, before identify_data is called. Only its estimator
    // part goes into the request.
    ScenarioAccess::apply(keys, o.estimator);
    req.estimator = keys.estimator;
    req.out = o.out;
    // params, tuning and path matter only with a design; without one they are not passed on.
    if (o.design) {
        sim::DesignRequest d;
        d.block = *o.design;
        d.params = o.params;
        d.tuning = o.tuning;
        d.path = o.path;
        req.design = std::move(d);
    }
    req.validate = o.validate;
    req.scenario = o.scenario;
    req.plot = o.plot;
    sim::IdentifyResult got;
    try {
        // Only CsvError is translated; other exceptions pass through unchanged.
        got = sim::identify_data(req);
    } catch (const sim::CsvError& e) {
        // A file that cannot be read is an input/output failure; one whose text is not the data, the data's.
        if (e.kind() == sim::CsvError::Kind::io) throw OutputError(e.what());
        throw DataError(e.what());
    }
    IdentifyResult r;
    r.samples = got.samples;
    r.columns = got.columns;
    r.has_time = got.has_time;
    r.names = got.names;
    r.theta = got.theta;
    r.regression_rows = got.regression_rows;
    r.residual_std = got.quality.residual_std;
    r.fit_percent = got.quality.fit_percent;
    r.simulated = std::move(got.quality.simulated);
    r.T0 = got.T0.value;
    r.T0_source = got.T0.source;
    r.Ku = got.ultimate.Ku;
    r.Tu_samples = got.ultimate.Tu_samples;
    r.Tu = got.ultimate.Tu;
    r.ultimate_fallback = got.ultimate.fallback;
    // These four repeat the settings of the request, whether or not the recursive estimator was
    // asked for; final_trace_P is what the identification returned.
    r.forgetting = req.estimator.forgetting;
    r.directional = req.estimator.directional;
    r.p0 = req.estimator.p0;
    r.trace_max = req.estimator.trace_max;
    r.final_trace_P = got.final_trace_P;
    r.estimate_file = got.estimate_file;
    if (got.design) {
        const sim::Design& d = *got.design;
        r.design = IdentifyDesign{d.block, d.law, d.input_names, d.output_names, d.inputs, d.outputs, d.derived};
    }
    // Poles, gain and time constants are worked out here from the returned theta, not taken from
    // identify_data's result. time_constants_in_seconds tells their unit, so the two have to be
    // read together.
    const sim::ModelProperties props = sim::model_properties(got.theta, got.T0);
    r.poles = props.poles;
    r.zeros = props.zeros;
    r.static_gain = props.static_gain;
    r.time_constants = props.time_constants;
    r.time_constants_in_seconds = props.in_seconds;
    r.unstable_poles = props.unstable;
    if (got.validation)
        r.validation = IdentifyResult::Validation{got.validation->samples, got.validation->quality.residual_std,
                                                  got.validation->quality.fit_percent};
    r.scenario_file = got.scenario_file;
    r.plot_file = got.plot_file;
    return r;
}

} // namespace selftune
