// What the studies share: a run summed up as one row, the base scenario with a run's overrides, the
// number and text formats of the study tables.
#include "studies/study.hpp"

#include <cmath>

#include "results/metric_table.hpp"
#include "studies/study_format.hpp"

namespace selftune::sim {

namespace {

// The rows of the metrics table that are study columns, in order.
const std::vector<const MetricRow*>& study_rows() {
    static const std::vector<const MetricRow*> rows = [] {
        std::vector<const MetricRow*> out;
        for (const MetricRow& r : metric_table())
            if (r.shown_in(kInStudies)) out.push_back(&r);
        return out;
    }();
    return rows;
}

} // namespace

RunSummary::RunSummary() {
    for (const MetricRow* r : study_rows()) values.push_back(r->kind == MetricKind::Count ? 0.0 : NAN);
}

double RunSummary::value(std::string_view column) const {
    const std::vector<std::string>& names = summary_columns();
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == column) return values[i];
    throw std::out_of_range("study row: no column '" + std::string(column) + "'");
}

RunSummary summarize(const PreparedRun&, const Metrics& m) {
    RunSummary s;
    for (size_t i = 0; i < study_rows().size(); ++i) s.values[i] = metric_value(*study_rows()[i], m);
    // The run's verdict: ok, or its findings in order of gravity (diverged;held, ...).
    const std::vector<std::string> findings = m.verdict.findings();
    for (const std::string& f : findings) s.verdict += (s.verdict.empty() ? "" : ";") + f;
    if (s.verdict.empty()) s.verdict = "ok";
    s.failed = m.verdict.failed();
    s.verdict_text = m.verdict.text();
    return s;
}

const std::vector<std::string>& summary_columns() {
    static const std::vector<std::string> columns = [] {
        std::vector<std::string> out;
        for (const MetricRow* r : study_rows()) out.push_back(r->column());
        return out;
    }();
    return columns;
}

std::vector<double> summary_values(const RunSummary& s) { return s.values; }

void StudyBase::parse() { parsed = std::make_shared<const ParsedScenario>(text, source, overrides, base_dir); }

Scenario StudyBase::scenario(const std::vector<std::string>& extra) const {
    Scenario s = parsed ? parsed->load(extra) : [&] {
        std::vector<std::string> all = overrides;
        all.insert(all.end(), extra.begin(), extra.end());
        return load_scenario(text, source, all, base_dir);
    }();
    if (adjust) adjust(s);
    return s;
}

namespace study_format {

std::string number(double v) {
    if (!std::isfinite(v)) return "";
    char b[32];
    auto res = std::to_chars(b, b + sizeof b, v);
    return std::string(b, res.ptr);
}

std::string cell(const std::string& text) {
    if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
    std::string q = "\"";
    for (char c : text) {
        if (c == '"') q += '"';
        q += c;
    }
    return q + "\"";
}

nlohmann::json summary_json(const RunSummary& s) {
    nlohmann::json j = nlohmann::json::object();
    for (size_t i = 0; i < study_rows().size(); ++i)
        j[study_rows()[i]->column()] = metric_json(*study_rows()[i], s.values[i]);
    j["verdict"] = s.verdict;
    j["verdict_text"] = s.verdict_text;
    return j;
}

RunSummary summary_from_json(const nlohmann::json& j) {
    RunSummary s;
    for (size_t i = 0; i < study_rows().size(); ++i) {
        const MetricRow& row = *study_rows()[i];
        const nlohmann::json& v = j.at(row.column());
        if (row.kind == MetricKind::Count) s.values[i] = static_cast<double>(v.get<long long>());
        else s.values[i] = v.is_null() ? NAN : v.get<double>();
    }
    s.verdict = j.at("verdict").get<std::string>();
    s.verdict_text = j.at("verdict_text").get<std::string>();
    s.failed = s.verdict.rfind("diverged", 0) == 0;
    return s;
}

void append_summary_cells(std::string& line, const RunSummary& s) {
    for (size_t i = 0; i < study_rows().size(); ++i) {
        line += ',';
        line += study_rows()[i]->kind == MetricKind::Count ? std::to_string(static_cast<long long>(s.values[i]))
                                                          : number(s.values[i]);
    }
    line += ',';
    line += cell(s.verdict);
}

} // namespace study_format

} // namespace selftune::sim
