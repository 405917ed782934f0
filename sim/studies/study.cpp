// What the studies share: a run summed up as one row, the base scenario with a run's overrides, the
// number and text formats of the study tables.
#include "studies/study.hpp"
#include <string_view>
#include <cstring>
#include <charconv>

#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "results/metric_table.hpp"
#include "scenario/plant_file.hpp"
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

unsigned study_jobs(const Scenario& s, unsigned jobs) {
    const PlantFile* plant = s.process.fmu_plant.get();
    return plant && !plant->concurrent_instances() ? 1u : jobs;
}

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

void appendf(std::string& out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (n > 0) {
        const size_t at = out.size();
        out.resize(at + static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data() + at, static_cast<size_t>(n) + 1, format, again);
        out.resize(at + static_cast<size_t>(n));
    }
    va_end(again);
}

// A number as the table writes numbers (finite or not): "-0.5", "+1e3", "-inf".
bool is_number_text(const std::string& text) {
    std::string_view t = text;
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    double v = 0.0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    return !t.empty() && r.ec == std::errc() && r.ptr == t.data() + t.size();
}

std::string cell(const std::string& text) {
    // A spreadsheet evaluates a cell that starts with =, +, - or @ (or a tab or carriage return) as a
    // formula: such a cell that is not a number is written with a leading apostrophe, which spreadsheets
    // take as "text" and do not show.
    const bool formula = !text.empty() && std::string_view("=+-@\t\r").find(text[0]) != std::string_view::npos && !is_number_text(text);
    if (!formula && text.find_first_of(",\"\n\r") == std::string::npos) return text;
    std::string q = formula ? "\"'" : "\"";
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

void append_summary_cells(std::vector<Cell>& row, const RunSummary& s) {
    for (size_t i = 0; i < study_rows().size(); ++i)
        row.push_back(study_rows()[i]->kind == MetricKind::Count ? Cell::of_count(static_cast<long long>(s.values[i]))
                                                                : Cell::of_number(s.values[i]));
    row.push_back(Cell::of_text(s.verdict));
}

void CsvText::header(const std::vector<std::string>& names) {
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) text_ += ',';
        text_ += cell(names[i]);
    }
    text_ += '\n';
}

void CsvText::row(const std::vector<Cell>& cells) {
    for (size_t i = 0; i < cells.size(); ++i) {
        if (i) text_ += ',';
        const Cell& c = cells[i];
        switch (c.kind) {
        case Cell::Kind::Text: text_ += cell(c.text); break;
        case Cell::Kind::Number: text_ += number(c.value); break;
        case Cell::Kind::Count: text_ += std::to_string(static_cast<long long>(c.value)); break;
        }
    }
    text_ += '\n';
}

} // namespace study_format

} // namespace selftune::sim
