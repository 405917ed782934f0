// The cells of the study tables written as CSV text, numbers and run summaries as the tables give them.
#include "studies/study_format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "results/metric_table.hpp"

namespace selftune::sim {

namespace study_format {

std::string number(double v) {
    if (!std::isfinite(v)) return "";
    char b[32];
    auto res = std::to_chars(b, b + sizeof b, v);
    return std::string(b, res.ptr);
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
    for (size_t i = 0; i < study_metric_rows().size(); ++i)
        j[study_metric_rows()[i]->column()] = metric_json(*study_metric_rows()[i], s.values[i]);
    j["verdict"] = s.verdict;
    j["verdict_text"] = s.verdict_text;
    return j;
}

RunSummary summary_from_json(const nlohmann::json& j) {
    RunSummary s;
    for (size_t i = 0; i < study_metric_rows().size(); ++i) {
        const MetricRow& row = *study_metric_rows()[i];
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
    for (size_t i = 0; i < study_metric_rows().size(); ++i)
        row.push_back(study_metric_rows()[i]->kind == MetricKind::Count ? Cell::of_count(static_cast<long long>(s.values[i]))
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
