// A sweep's runs aggregated by the values of chosen axes: per group the count, the verdicts, and each
// metric's mean, standard deviation, minimum and maximum over the runs whose loop did not fail.
#include <algorithm>
#include <cmath>
#include <map>

#include "studies/study.hpp"
#include "studies/study_format.hpp"

namespace selftune::sim {

namespace {

// Running figures of one metric in one group, over finite values only.
struct Spread {
    long long n = 0;
    double sum = 0.0, min = INFINITY, max = -INFINITY;
    std::vector<double> values; // for the standard deviation about the mean, taken in a second pass

    void add(double v) {
        if (!std::isfinite(v)) return;
        ++n;
        sum += v;
        min = std::min(min, v);
        max = std::max(max, v);
        values.push_back(v);
    }
    double mean() const { return n > 0 ? sum / static_cast<double>(n) : NAN; }
    // The sample standard deviation (n - 1); NaN below two values.
    double sd() const {
        if (n < 2) return NAN;
        const double m = mean();
        double ss = 0.0;
        for (double v : values) ss += (v - m) * (v - m);
        return std::sqrt(ss / static_cast<double>(n - 1));
    }
};

struct Group {
    long long runs = 0;
    std::map<std::string, long long> verdicts;
    std::vector<Spread> metrics;
};

} // namespace

void sweep_summary_rows(const SweepTable& t, const std::vector<std::string>& group_by, study_format::TableSink& sink) {
    using study_format::Cell;
    std::vector<size_t> axes;
    for (const std::string& key : group_by) {
        size_t i = 0;
        while (i < t.axes.size() && t.axes[i].key != key) ++i;
        if (i == t.axes.size()) {
            std::string list;
            for (const SweepAxis& a : t.axes) list += (list.empty() ? "" : ", ") + a.key;
            throw ScenarioError("--group-by " + key + ": not a varied key of this sweep (" + list + ")");
        }
        if (std::find(axes.begin(), axes.end(), i) != axes.end())
            throw ScenarioError("--group-by " + key + ": given twice");
        axes.push_back(i);
    }
    const std::vector<std::string>& columns = summary_columns();
    // Groups in the order their first run comes; the verdicts as columns in the order first seen.
    std::vector<std::vector<std::string>> keys;
    std::map<std::vector<std::string>, Group> groups;
    std::vector<std::string> verdicts;
    for (const SweepRow& r : t.rows) {
        std::vector<std::string> key;
        for (size_t a : axes) key.push_back(r.values[a]);
        auto [it, fresh] = groups.try_emplace(key);
        Group& g = it->second;
        if (fresh) {
            keys.push_back(key);
            g.metrics.resize(columns.size());
        }
        ++g.runs;
        ++g.verdicts[r.summary.verdict];
        if (std::find(verdicts.begin(), verdicts.end(), r.summary.verdict) == verdicts.end())
            verdicts.push_back(r.summary.verdict);
        // A run whose loop failed is counted by its verdict, never averaged in.
        if (r.summary.failed) continue;
        for (size_t c = 0; c < columns.size(); ++c) g.metrics[c].add(r.summary.values[c]);
    }
    std::vector<std::string> names;
    for (size_t a : axes) names.push_back(t.axes[a].key);
    names.push_back("runs");
    for (const std::string& v : verdicts) names.push_back("verdict_" + v);
    for (const std::string& c : columns)
        for (const char* s : {"_mean", "_sd", "_min", "_max"}) names.push_back(c + s);
    sink.header(names);
    std::vector<Cell> row;
    for (const std::vector<std::string>& key : keys) {
        const Group& g = groups.at(key);
        row.clear();
        for (const std::string& v : key) row.push_back(Cell::of_text(v));
        row.push_back(Cell::of_count(g.runs));
        for (const std::string& v : verdicts) {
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

std::string sweep_summary_csv(const SweepTable& t, const std::vector<std::string>& group_by) {
    study_format::CsvText csv;
    sweep_summary_rows(t, group_by, csv);
    return std::move(csv.text());
}

} // namespace selftune::sim
