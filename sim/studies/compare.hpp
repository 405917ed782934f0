// A comparison of synthesis blocks on one loop: each design run once with the law it is meant for, the
// tuning the scenario lacks taken from the block's defaults; the table (compare.csv, compare.json), the
// overlay plot and the printed table.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "studies/study.hpp"

namespace selftune::sim {

struct CompareRow {
    std::string design, law;
    bool ran = false;
    RunSummary summary;
    std::string note;            // for a skipped design the reason; otherwise the tuning taken from the defaults
    PlotBuffer signals{4000, 4}; // t, w, y, u of the run, thinned as for a plot
};

struct CompareTable {
    Scenario base;
    std::vector<CompareRow> rows;
};

// The scenario's model order (estimator.order, else its synthesis block's), and the synthesis blocks of
// that order in catalogue order.
int scenario_model_order(const Scenario& s);
std::vector<std::string> designs_of_order(int order);

// The scenario as it is run with `design` and the law meant for it; `note` receives the tuning taken
// from the defaults. Throws ScenarioError when the block is not a synthesis block.
Scenario scenario_for_design(const Scenario& base, const std::string& design, std::string* note = nullptr);

// Runs the base scenario once with each design (jobs threads); a design that cannot run this scenario is
// a row marked skipped with the reason. A name that is not a synthesis block throws ScenarioError.
CompareTable compare_designs(const Scenario& base, const std::vector<std::string>& designs, const SearchPath& path,
                             unsigned jobs);

// Designs that count for the best of a column: they ran, and their loop did not fail.
bool ranks(const CompareRow& r);

// Orders the rows by the study column `metric` (summary_columns()), smallest first; designs that do not
// rank, and those without a value, after the others in their order. Throws ScenarioError naming --sort and
// the column list for a name that is not a column.
void sort_designs(CompareTable& t, const std::string& metric);

// For each study column, the index of the row with the smallest value among the designs that rank (the
// first of equals); -1 where none has a value.
std::vector<long> best_rows(const CompareTable& t);

// Each row's value of `metric` over the best (smallest) among the designs that rank; NaN for a row
// without a value, or when the best is not a positive number.
std::vector<double> relative_to_best(const CompareTable& t, const std::string& metric);

// compare.csv's table: design, law, the study columns, verdict, note.
void compare_rows(const CompareTable& t, study_format::TableSink& sink);
std::string compare_csv(const CompareTable& t);
nlohmann::json compare_json(const CompareTable& t);

// A comparison as `selftune compare` makes it: the designs (empty: every synthesis block of the scenario's
// model order), the rows in the order of a study column (sort) or as given, the files and the printed table.
struct CompareRequest {
    std::vector<std::string> designs;
    std::string sort;
    unsigned jobs = 0;
    SearchPath path;
    bool write_files = false; // compare.csv, compare.json, the overlay plot (output.plot) into output.dir
};
struct CompareOutcome {
    CompareTable table;
    std::vector<double> x_best;     // each row's sort column (IAE without one) over the best
    std::vector<std::string> files; // the paths written
    std::string report;             // the printed table
};
// Refuses a missing plot driver, a name that is no synthesis block and a sort that is no column before
// any design runs.
CompareOutcome run_compare(const Scenario& base, const CompareRequest& request);

} // namespace selftune::sim
