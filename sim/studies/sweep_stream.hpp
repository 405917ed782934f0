// A sweep as a stream of rows: the runs handed on in run order as they finish, and its tables (sweep.csv,
// sweep.json, sweep_summary.csv) written row by row, so that a sweep takes the same memory for 10^4 runs
// as for 10^8.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "studies/sweep.hpp"
#include "studies/study_format.hpp"

namespace selftune::sim {

// Everything of the sweep's table but its rows: the id, the resolved base scenario, the axes, the shard.
// Refuses (ScenarioError) a key varied twice and more than 10^8 runs.
SweepTable prepare_sweep(const StudyBase& base, const std::vector<SweepAxis>& axes, Shard shard, const SearchPath& path);

// What identifies a sweep: a hash of the resolved base scenario (its output settings left out) and the axes.
std::string sweep_id(const nlohmann::json& base, const std::vector<SweepAxis>& axes);
// A hash of the plug-in file of every block as the search path finds it (none found counts too): shards run
// with other plug-ins are another sweep's.
std::string block_set_digest(const SearchPath& path);

// Runs the runs of `head`'s shard on `jobs` threads and hands each row to `row` in run order, one call at a
// time, as soon as every run before it has finished. A run waits to start while a bounded number of
// finished rows waits for an earlier one. A combination that cannot run refuses the sweep (ScenarioError
// naming the run and its values; with a sink, before any run starts); an exception from `row` stops it.
void run_sweep_rows(const StudyBase& base, const SweepTable& head, const SearchPath& path, unsigned jobs,
                    const StudyHooks& hooks, const std::function<void(const SweepRow&)>& row);

// The rows aggregated by the values of the axes `group_by` (sweep_summary.csv; see sweep_summary_csv).
// Its memory grows with the number of groups, not of runs.
class SweepSummary {
public:
    // Throws ScenarioError naming --group-by for a key that is not an axis, or one given twice.
    SweepSummary(const std::vector<SweepAxis>& axes, const std::vector<std::string>& group_by);
    ~SweepSummary();
    void add(const SweepRow& r);
    void rows(study_format::TableSink& sink) const;
    std::string csv() const;

private:
    struct Group;
    std::vector<size_t> axes_;
    std::vector<std::string> keys_;
    std::map<std::vector<std::string>, std::unique_ptr<Group>> groups_;
    std::vector<std::vector<std::string>> order_; // groups in the order of their first run
    std::vector<std::string> verdicts_;           // as columns, in the order first seen
};

// sweep.csv and sweep.json of a table, written piece by piece to `csv` and `json` as the rows come: the
// same text as sweep_csv and sweep_json(t).dump(2) with a closing newline. With group_by, the summary of
// the rows too. Not thread-safe: one call at a time.
class SweepWriter {
public:
    using Text = std::function<void(std::string_view)>;
    SweepWriter(const SweepTable& head, Text csv, Text json, const std::vector<std::string>& group_by = {});
    void add(const SweepRow& r);
    // Writes the end of sweep.json; the summary (when grouped) is summary_csv().
    void finish();
    bool grouped() const { return summary_ != nullptr; }
    std::string summary_csv() const { return summary_->csv(); }
    size_t rows() const { return rows_; }
    // How many rows came to each verdict.
    const std::map<std::string, size_t>& verdicts() const { return verdicts_; }

private:
    const SweepTable& head_;
    Text csv_, json_;
    std::unique_ptr<SweepSummary> summary_;
    nlohmann::json fields_; // sweep.json's fields but the axes and the rows
    std::vector<study_format::Cell> cells_;
    size_t rows_ = 0;
    std::map<std::string, size_t> verdicts_;
};

// The pieces both the whole table and the stream are made of.
std::vector<std::string> sweep_header_names(const std::vector<SweepAxis>& axes);
void sweep_row_cells(const SweepRow& r, std::vector<study_format::Cell>& row);
nlohmann::json sweep_fields_json(const SweepTable& t); // every field of sweep.json but "axes" and "rows"
nlohmann::json sweep_row_json(const SweepTable& t, const SweepRow& r);

} // namespace selftune::sim
