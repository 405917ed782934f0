// A shard's sweep.json held against itself before it is merged: every field must be what the sweep it
// names would have written, so that a damaged or forged shard is refused before it costs anything.
#include "studies/sweep_merge.hpp"

#include <cmath>
#include <limits>

#include "results/metric_table.hpp"
#include "selftune/version.hpp"
#include "studies/sweep_stream.hpp"

namespace selftune::sim {

namespace {

// A key as --vary takes it: text without blanks or '=' (and so one a sweep could have varied).
bool vary_key(const std::string& k) { return !k.empty() && k.find_first_of(" \t=,") == std::string::npos; }

// A value as --vary gives it: neither empty nor blank at its ends, and without a comma (a list item).
bool vary_value(const std::string& v) {
    // The empty test has to come first, since front() and back() may not be called on an empty
    // string.
    return !v.empty() && v.find(',') == std::string::npos && v.front() != ' ' && v.front() != '\t' &&
           v.back() != ' ' && v.back() != '\t';
}

// "ok", or findings joined by ';': each a word of lower-case letters and hyphens, starting with a letter.
bool verdict_text(const std::string& v) {
    if (v.empty()) return false;
    // True while a word still has to begin: at the start of the text and after each ';'. A ';' met
    // in that state means an empty finding, so ";ok" and "a;;b" are refused.
    bool word_start = true;
    for (char c : v) {
        if (c == ';') {
            if (word_start) return false;
            word_start = true;
            continue;
        }
        const bool letter = c >= 'a' && c <= 'z';
        if (!letter && (word_start || c != '-')) return false;
        word_start = false;
    }
    // Text that ends on a ';' leaves word_start set, so "ok;" is refused here although each of its
    // characters passed.
    return !word_start;
}

} // namespace

namespace {

// Does not return, so each check in the callers may rely on the ones before it having held.
[[noreturn]] void refuse_shard(const std::string& source, const std::string& field, const std::string& why) {
    throw ScenarioError(source + ": " + field + ": " + why);
}

} // namespace

// Stops at the first field that disagrees. The order matters: the run count is multiplied from
// axes already found non-empty, and the run range is worked out from a total and a shard already
// checked.
void check_shard_fields(const nlohmann::json& j, const SweepTable& t, const std::string& source) {
    auto refuse = [&](const std::string& field, const std::string& why) { refuse_shard(source, field, why); };
    // Goes first because the checks below recompute the id and the run range with this build's own
    // functions, and compare the shard with the results.
    if (t.version != SELFTUNE_VERSION_STRING)
        refuse("selftune_version", t.version.empty() ? std::string("missing: written by an older selftune, this is ") +
                                                           SELFTUNE_VERSION_STRING
                                                     : "written by selftune " + t.version + ", this is " +
                                                           SELFTUNE_VERSION_STRING);
    if (t.blocks.empty()) refuse("blocks", "missing");
    if (!t.base.is_object()) refuse("scenario", "not a scenario object");
    if (t.axes.empty()) refuse("axes", "no varied key");
    size_t runs = 1;
    for (size_t a = 0; a < t.axes.size(); ++a) {
        const SweepAxis& axis = t.axes[a];
        if (!vary_key(axis.key)) refuse("axes", "'" + axis.key + "' is not a key a sweep varies");
        for (size_t b = 0; b < a; ++b)
            if (t.axes[b].key == axis.key) refuse("axes", axis.key + " is varied twice");
        if (axis.values.empty()) refuse("axes", axis.key + " has no values");
        for (const std::string& v : axis.values)
            if (!vary_value(v)) refuse("axes", axis.key + ": '" + v + "' is not a value --vary gives");
        // Dividing before multiplying keeps the product from ever overflowing, and needs the empty
        // test above to avoid a zero divisor. With runs at 20000, an axis of 5000 values passes
        // (exactly 100000000), while one of 6000 is refused, as 20000 > 16666.
        if (runs > 100'000'000 / axis.values.size()) refuse("axes", "more than 100000000 runs in all");
        runs *= axis.values.size();
    }
    if (t.total_runs != runs)
        refuse("runs", j.at("runs").dump() + ", but the axes make " + std::to_string(runs));
    // Finds what the count cannot: swapping one axis value for another leaves the number of runs
    // as it was but changes the hash.
    if (const std::string id = sweep_id(t.base, t.axes); id != t.id)
        refuse("sweep_id", t.id + " is not the id of the scenario and axes it records (" + id + ")");
    // Indexes count from 0, so a count of 4 allows 0 to 3. This must hold before shard_runs is
    // asked for the range.
    if (t.shard.count < 1 || t.shard.index >= t.shard.count)
        refuse("shard", j.at("shard").at("index").dump() + "/" + j.at("shard").at("count").dump() + " is not a shard");
    // The range is half-open: end is one past the last run, which makes end - first the number of
    // rows expected below.
    const auto [first, end] = shard_runs(t.total_runs, t.shard);
    const nlohmann::json& shard = j.at("shard");
    if (shard.at("first_run").get<size_t>() != first || shard.at("end_run").get<size_t>() != end)
        refuse("shard", "runs " + shard.at("first_run").dump() + " to " + shard.at("end_run").dump() +
                            " are not the runs of shard " + std::to_string(t.shard.index) + "/" +
                            std::to_string(t.shard.count) + " of " + std::to_string(t.total_runs) + " (" +
                            std::to_string(first) + " to " + std::to_string(end) + ")");
    if (j.at("rows").size() != end - first)
        refuse("rows", std::to_string(j.at("rows").size()) + " rows, but the shard has " +
                           std::to_string(end - first) + " runs");
}

// Expects check_shard_fields to have passed: the number of rows is compared only there, and a
// table cut short at its end would raise nothing in this loop.
void check_shard_rows(const nlohmann::json& j, const SweepTable& t, const std::string& source) {
    auto refuse = [&](const std::string& field, const std::string& why) { refuse_shard(source, field, why); };
    const auto [first, end] = shard_runs(t.total_runs, t.shard);
    const std::vector<std::string>& columns = summary_columns();
    for (size_t k = 0; k < t.rows.size(); ++k) {
        const SweepRow& r = t.rows[k];
        const std::string at = "rows[" + std::to_string(k) + "]";
        // Position alone fixes the run: in a shard that starts at run 50, rows[3] must be run 53.
        // A row left out, repeated or swapped therefore shows at the first place it disturbs.
        if (r.run != first + k)
            refuse(at + ".run", std::to_string(r.run) + ", but the shard's rows are runs " + std::to_string(first) +
                                    " to " + std::to_string(end) + " in order");
        const std::vector<std::string> values = sweep_values(t.axes, r.run);
        for (size_t a = 0; a < values.size(); ++a)
            if (r.values[a] != values[a])
                refuse(at + ".values." + t.axes[a].key, "'" + r.values[a] + "', but run " + std::to_string(r.run) +
                                                            " has " + values[a]);
        // The loop above goes by the axes and would not notice an additional key, but the size of
        // the JSON object does.
        if (j.at("rows").at(k).at("values").size() != t.axes.size())
            refuse(at + ".values", "holds other keys than the axes");
        if (!verdict_text(r.summary.verdict))
            refuse(at + ".metrics.verdict", "'" + r.summary.verdict + "' is not a verdict");
        // The figures are judged in the JSON itself, where a null, a whole number and a fraction
        // can still be told apart.
        const nlohmann::json& written = j.at("rows").at(k).at("metrics");
        for (size_t c = 0; c < columns.size(); ++c) {
            // A column that find_metric does not know is checked as a figure. For a count, 3
            // passes while -1, 3.0 and null are refused; for a figure, null and 0.25 both pass.
            const MetricRow* m = find_metric(columns[c]);
            const nlohmann::json& v = written.at(columns[c]);
            // Counts are whole numbers from 0; figures finite, or null where not measured.
            const bool fits = m && m->kind == MetricKind::Count
                                  ? v.is_number_unsigned() || (v.is_number_integer() && v.get<long long>() >= 0)
                                  : v.is_null() || (v.is_number() && std::isfinite(v.get<double>()));
            if (!fits) refuse(at + ".metrics." + columns[c], v.dump() + " is not a value a run has");
        }
    }
}

} // namespace selftune::sim
