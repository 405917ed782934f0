// Cells of the study tables: numbers as the shortest text that reads back as the same double (empty when
// not finite), CSV quoting, a run summary as JSON and back. Each study gives its table once, as a header
// and rows of typed cells handed to a TableSink: the CSV text is one sink, the public API's columns another.
#pragma once

#include <charconv>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "output/print_text.hpp"
#include "studies/study.hpp"

namespace selftune::sim::study_format {

std::string number(double v);
using sim::appendf;
std::string cell(const std::string& text);
nlohmann::json summary_json(const RunSummary& s);
RunSummary summary_from_json(const nlohmann::json& j);

// One cell of a study table: text (a name, a verdict, a swept value), a figure (NaN where not measured) or
// a count.
struct Cell {
    enum class Kind { Text, Number, Count };
    Kind kind = Kind::Text;
    std::string text;
    double value = 0.0;
    static Cell of_text(std::string t) { return {Kind::Text, std::move(t), 0.0}; }
    static Cell of_number(double v) { return {Kind::Number, {}, v}; }
    static Cell of_count(long long n) { return {Kind::Count, {}, static_cast<double>(n)}; }
};

// Where a study puts its table: the header once, then each row in order.
struct TableSink {
    virtual ~TableSink() = default;
    virtual void header(const std::vector<std::string>& names) = 0;
    virtual void row(const std::vector<Cell>& cells) = 0;
};

// The table as CSV text: names and text cells quoted where they need it, figures as number() writes them,
// counts as whole numbers.
class CsvText final : public TableSink {
public:
    void header(const std::vector<std::string>& names) override;
    void row(const std::vector<Cell>& cells) override;
    std::string& text() { return text_; }

private:
    std::string text_;
};

// The metric columns of a run summary and then its verdict, appended to a row.
void append_summary_cells(std::vector<Cell>& row, const RunSummary& s);

} // namespace selftune::sim::study_format
