// Cells of the study tables: numbers as the shortest text that reads back as the same double (empty when
// not finite), CSV quoting, a run summary as JSON and back. Shared by compare and sweep only.
#pragma once

#include <charconv>
#include <string>

#include <nlohmann/json.hpp>

#include "studies/study.hpp"

namespace selftune::sim::study_format {

std::string number(double v);
std::string cell(const std::string& text);
nlohmann::json summary_json(const RunSummary& s);
RunSummary summary_from_json(const nlohmann::json& j);
// ",IAE,...,verdict" cells of one row.
void append_summary_cells(std::string& line, const RunSummary& s);

} // namespace selftune::sim::study_format
