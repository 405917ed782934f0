// A sweep's runs aggregated by the values of chosen axes, run by run: per group the count, the verdicts, and
// each metric's mean, standard deviation, minimum and maximum over the runs whose loop did not fail.
#include <algorithm>
#include <cmath>
#include <map>

#include "studies/sweep.hpp"
#include "studies/study_format.hpp"
#include "studies/sweep_stream.hpp"

namespace selftune::sim {

namespace {

// Running figures of one metric in one group, over finite values only: the mean as the sum over the count,
// the spread about it by Welford's update, so that a group's figures take the same room for any number of
// runs.
struct Spread {
    long long n = 0;
    double sum = 0.0, min = INFINITY, max = -INFINITY;
    double running_mean = 0.0, squares = 0.0; // Welford: the mean so far and the sum of squared deviations

    void add(double v) {
        if (!std::isfinite(v)) return;
        ++n;
        sum += v;
        min = std::min(min, v);
        max = std::max(max, v);
        const double d = v - running_mean;
        running_mean += d / static_cast<double>(n);
        squares += d * (v - running_mean);
    }
    double mean() const { return n > 0 ? sum / static_cast<double>(n) : NAN; }
    // The sample standard deviation (n - 1); NaN below two values.
    double sd() const { return n < 2 ? NAN : std::sqrt(squares / static_cast<double>(n - 1)); }
};

} // namespace

struct SweepSummary::Group {
    long long runs = 0;
    std::map<std::string, long long> verdicts;
    std::vector<Spread> metrics;
};

SweepSummary::SweepSummary(const std::vector<SweepAxis>& axes, const std::vector<std::string>& group_by) {
    for (const std::string& key : group_by) {
        size_t i = 0;
        while (i < axes.size() && axes[i].key != key) ++i;
        if (i == axes.size()) {
            std::string list;
            for (const SweepAxis& a : axes) list += (list.empty() ? "" : ", ") + a.key;
            throw ScenarioError("--group-by " + key + ": not a varied key of this sweep (" + list + ")");
        }
        if (std::find(axes_.begin(), axes_.end(), i) != axes_.end())
            throw ScenarioError("--group-by " + key + ": given twice");
        axes_.push_back(i);
        keys_.push_back(key);
    }
}

SweepSummary::~SweepSummary() = default;

void SweepSummary::add(const SweepRow& r) {
    const std::vector<std::string>& columns = summary_columns();
    std::vector<std::string> key;
    for (size_t a : axes_) key.push_back(r.values[a]);
    auto [it, fresh] = groups_.try_emplace(key);
    if (fresh) {
        it->second = std::make_unique<Group>();
        order_.push_back(key);
        it->second->metrics.resize(columns.size());
    }
    Group& g = *it->second;
    ++g.runs;
    ++g.verdicts[r.summary.verdict];
    if (std::find(verdicts_.begin(), verdicts_.end(), r.summary.verdict) == verdicts_.end())
        verdicts_.push_back(r.summary.verdict);
    // A run whose loop failed is counted by its verdict, never averaged in.
    if (r.summary.failed) return;
    for (size_t c = 0; c < columns.size(); ++c) g.metrics[c].add(r.summary.values[c]);
}

void SweepSummary::rows(study_format::TableSink& sink) const {
    using study_format::Cell;
    const std::vector<std::string>& columns = summary_columns();
    std::vector<std::string> names = keys_;
    names.push_back("runs");
    for (const std::string& v : verdicts_) names.push_back("verdict_" + v);
    for (const std::string& c : columns)
        for (const char* s : {"_mean", "_sd", "_min", "_max"}) names.push_back(c + s);
    sink.header(names);
    std::vector<Cell> row;
    for (const std::vector<std::string>& key : order_) {
        const Group& g = *groups_.at(key);
        row.clear();
        for (const std::string& v : key) row.push_back(Cell::of_text(v));
        row.push_back(Cell::of_count(g.runs));
        for (const std::string& v : verdicts_) {
            auto n = g.verdicts.find(v);
            row.push_back(Cell::of_count(n == g.verdicts.end() ? 0 : n->second));
        }
        for (const Spread& m : g.metrics) {
            row.push_back(Cell::of_number(m.mean()));
            row.push_back(Cell::of_number(m.sd()));
            row.push_back(Cell::of_number(m.n ? m.min : NAN));
            row.push_back(Cell::of_number(m.n ? m.max : NAN));
        }
        sink.row(row);
    }
}

std::string SweepSummary::csv() const {
    study_format::CsvText csv;
    rows(csv);
    return std::move(csv.text());
}

void sweep_summary_rows(const SweepTable& t, const std::vector<std::string>& group_by, study_format::TableSink& sink) {
    SweepSummary s(t.axes, group_by);
    for (const SweepRow& r : t.rows) s.add(r);
    s.rows(sink);
}

std::string sweep_summary_csv(const SweepTable& t, const std::vector<std::string>& group_by) {
    study_format::CsvText csv;
    sweep_summary_rows(t, group_by, csv);
    return std::move(csv.text());
}

} // namespace selftune::sim
