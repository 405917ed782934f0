// What the studies share: a run summed up as one row, the base scenario with a run's overrides.
#include "studies/study.hpp"

#include <cmath>
#include <string_view>

#include "results/metric_table.hpp"
#include "scenario/plant_file.hpp"

namespace selftune::sim {

// Built on the first call and kept. The entries point into the metric table, whose rows must stay
// in place. This order is also that of summary_columns() and RunSummary::values, so one index
// means the same column in all three.
const std::vector<const MetricRow*>& study_metric_rows() {
    static const std::vector<const MetricRow*> rows = [] {
        std::vector<const MetricRow*> out;
        for (const MetricRow& r : metric_table())
            if (r.shown_in(kInStudies)) out.push_back(&r);
        return out;
    }();
    return rows;
}

// This also gives values its full length, which summarize relies on when it assigns by index.
RunSummary::RunSummary() {
    for (const MetricRow* r : study_metric_rows()) values.push_back(r->kind == MetricKind::Count ? 0.0 : NAN);
}

double RunSummary::value(std::string_view column) const {
    const std::vector<std::string>& names = summary_columns();
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == column) return values[i];
    throw std::out_of_range("study row: no column '" + std::string(column) + "'");
}

RunSummary summarize(const PreparedRun&, const Metrics& m) {
    RunSummary s;
    for (size_t i = 0; i < study_metric_rows().size(); ++i) s.values[i] = metric_value(*study_metric_rows()[i], m);
    // The run's verdict: ok, or its findings in order of gravity (diverged;held, ...).
    const std::vector<std::string> findings = m.verdict.findings();
    // The separator goes in only once there is text, so diverged and held give "diverged;held" and
    // no findings leave it empty for "ok".
    for (const std::string& f : findings) s.verdict += (s.verdict.empty() ? "" : ";") + f;
    if (s.verdict.empty()) s.verdict = "ok";
    s.failed = m.verdict.failed();
    s.verdict_text = m.verdict.text();
    return s;
}

const std::vector<std::string>& summary_columns() {
    static const std::vector<std::string> columns = [] {
        std::vector<std::string> out;
        for (const MetricRow* r : study_metric_rows()) out.push_back(r->column());
        return out;
    }();
    return columns;
}

std::vector<double> summary_values(const RunSummary& s) { return s.values; }

unsigned study_jobs(const Scenario& s, unsigned jobs) {
    // A process without an FMU has a null pointer here and keeps `jobs`.
    const PlantFile* plant = s.process.fmu_plant.get();
    return plant && !plant->concurrent_instances() ? 1u : jobs;
}

// The result reflects the fields as they are now. Since scenario() prefers it, parse again after
// changing the text or the overrides.
void StudyBase::parse() { parsed = std::make_shared<const ParsedScenario>(text, source, overrides, base_dir); }

Scenario StudyBase::scenario(const std::vector<std::string>& extra) const {
    Scenario s = parsed ? parsed->load(extra) : [&] {
        std::vector<std::string> all = overrides;
        all.insert(all.end(), extra.begin(), extra.end());
        return load_scenario(text, source, all, base_dir);
    }();
    // The adjustment comes last, so what it sets wins over both the base's and the run's
    // overrides.
    if (adjust) adjust(s);
    return s;
}



} // namespace selftune::sim
