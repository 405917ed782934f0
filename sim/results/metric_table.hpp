// The one table of a run's scalar metrics. A metric is one row: its name, how it is read from the metrics
// of a run, where it is shown and what it means. summary.json's "metrics", result.mat's summary struct,
// the printed summary, the public Metrics, the study tables and the reference pages all read this table;
// adding a metric is adding a row to metric_table.cpp.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace selftune::sim {

class Metrics;

// A count is an integer in every file; a figure is a double, null in JSON, an empty cell in CSV and NaN
// in result.mat when it is not finite (not measured, or a diverged run).
enum class MetricKind { Count, Figure };

// Where a metric is shown. The public Metrics holds every row.
enum MetricShown : unsigned {
    kInSummary = 1u << 0, // summary.json's "metrics" object
    kInMat = 1u << 1,     // result.mat's summary struct
    kInStudies = 1u << 2, // a column of the study tables (compare and sweep, CSV and JSON)
};

struct MetricRow {
    const char* name; // the key in summary.json, the field of result.mat, the name in the public Metrics
    MetricKind kind;
    unsigned shown;   // MetricShown bits
    double (*value)(const Metrics&);
    const char* meaning; // the reference pages' text (Markdown)
    // The column in the study tables, where it differs from the name.
    const char* study_column = nullptr;
    // The printed summary's line of totals: the label, with {} where the value goes ("limited {} steps");
    // shown only when the value is not zero where `unless_zero`. Null: not printed.
    const char* printed = nullptr;
    bool unless_zero = false;
    // compare's printed table: the column's heading and width. Null: not in it.
    const char* heading = nullptr;
    int width = 0;

    std::string column() const { return study_column ? study_column : name; }
    bool shown_in(MetricShown where) const { return (shown & where) != 0; }
};

std::span<const MetricRow> metric_table();

// The row of that name (or study column); null when there is none.
const MetricRow* find_metric(std::string_view name);

// The value of a row for a run: a count exactly, a figure NaN where it is not finite.
double metric_value(const MetricRow& row, const Metrics& m);

// The value as JSON: a count as an integer, a figure as a number or null.
nlohmann::json metric_json(const MetricRow& row, double v);

// The row's label with the value's text in place of {}.
std::string printed_label(const MetricRow& row, const std::string& value);

// The reference pages' table of the metrics shown in `where` ("all": every row, with where each is shown;
// "studies": the study columns); the page's tables between <!-- metrics: WHICH --> and <!-- /metrics -->
// regenerated from the table.
std::string metrics_markdown(const std::string& which);
std::string update_metric_tables(const std::string& page);

} // namespace selftune::sim
