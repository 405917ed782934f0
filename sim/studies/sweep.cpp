// A sweep: one scenario run for every combination of the values of its axes, on a pool of threads, in
// shards that run anywhere and merge back into the table one process would have made.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>

#include "studies/study.hpp"
#include "studies/study_format.hpp"
#include "loop/wiring.hpp"

namespace selftune::sim {

namespace {

constexpr size_t kMaxRuns = 100'000'000;

[[noreturn]] void bad_vary(const std::string& text, const std::string& why) {
    throw ScenarioError("--vary " + text + ": " + why);
}

std::string trim(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return "";
    const size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
        const size_t at = s.find(sep, from);
        parts.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) return parts;
        from = at + 1;
    }
}

std::optional<double> finite_number(const std::string& t) {
    if (t.empty()) return std::nullopt;
    double v = 0.0;
    const auto res = std::from_chars(t.data(), t.data() + t.size(), v);
    if (res.ec != std::errc() || res.ptr != t.data() + t.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::optional<long long> whole_number(const std::string& t) {
    if (t.empty()) return std::nullopt;
    long long v = 0;
    const auto res = std::from_chars(t.data(), t.data() + t.size(), v);
    if (res.ec != std::errc() || res.ptr != t.data() + t.size()) return std::nullopt;
    return v;
}

// Decimal places a number is written with: "0.01" 2, "1e-3" 3, "2.5e-2" 3, "10" 0.
int decimals_of(const std::string& t) {
    const size_t e = t.find_first_of("eE");
    const std::string mantissa = t.substr(0, e);
    const size_t dot = mantissa.find('.');
    int d = dot == std::string::npos ? 0 : static_cast<int>(mantissa.size() - dot - 1);
    if (e != std::string::npos) d -= std::atoi(t.c_str() + e + 1);
    return std::max(d, 0);
}

// The shortest text that reads back as v, always as a TOML float ("1.0", not the integer "1").
std::string float_text(double v) {
    std::string t = study_format::number(v);
    if (t.find_first_of(".eE") == std::string::npos) t += ".0";
    return t;
}

std::vector<std::string> number_range(const std::string& text, const std::vector<std::string>& parts, size_t at_most,
                                      size_t& count) {
    const auto start = finite_number(parts[0]), stop = finite_number(parts[1]), step = finite_number(parts[2]);
    if (!start || !stop || !step) bad_vary(text, "a range is start:stop:step, three finite numbers");
    if (*step == 0.0) bad_vary(text, "the step must not be 0");
    if ((*stop - *start) / *step < 0.0) bad_vary(text, "the step goes away from the end of the range");
    // Values are start + i·step, each computed afresh (no accumulated error) and rounded to the decimal
    // places of start and step, so 0.95:1.0:0.01 ends on 1.0 exactly; the end counts when reached to
    // within a millionth of a step.
    const double span = (*stop - *start) / *step;
    if (span > static_cast<double>(kMaxRuns)) bad_vary(text, "more than 100000000 values");
    const size_t n = static_cast<size_t>(std::floor(span + 1e-6)) + 1;
    if (n > kMaxRuns) bad_vary(text, "more than 100000000 values");
    count = n;
    const int places = std::max(decimals_of(parts[0]), decimals_of(parts[2]));
    std::vector<std::string> values;
    values.reserve(std::min(n, at_most));
    for (size_t i = 0; i < std::min(n, at_most); ++i) {
        double v = *start + static_cast<double>(i) * *step;
        if (places <= 17) {
            char b[512];
            std::snprintf(b, sizeof b, "%.*f", places, v);
            v = std::strtod(b, nullptr);
        }
        values.push_back(float_text(v));
    }
    return values;
}

std::vector<std::string> whole_range(const std::string& text, const std::string& list, size_t dots, size_t at_most,
                                     size_t& count) {
    const auto first = whole_number(list.substr(0, dots)), last = whole_number(list.substr(dots + 2));
    if (!first || !last) bad_vary(text, "a whole-number range is first..last, two integers");
    if (*last < *first) bad_vary(text, "the range ends before it starts");
    if (static_cast<unsigned long long>(*last) - static_cast<unsigned long long>(*first) >= kMaxRuns)
        bad_vary(text, "more than 100000000 values");
    count = static_cast<size_t>(*last - *first) + 1;
    std::vector<std::string> values;
    for (long long v = *first; values.size() < std::min(count, at_most); ++v) values.push_back(std::to_string(v));
    return values;
}

// KEY=LIST with at most `at_most` of its values generated; `count` is the number of all of them.
SweepAxis parse_axis(const std::string& text, size_t at_most, size_t& count) {
    const size_t eq = text.find('=');
    if (eq == std::string::npos) bad_vary(text, "expected KEY=LIST");
    SweepAxis axis;
    axis.key = trim(text.substr(0, eq));
    const std::string list = trim(text.substr(eq + 1));
    if (axis.key.empty()) bad_vary(text, "the key is empty");
    if (axis.key.find_first_of(" \t=") != std::string::npos) bad_vary(text, "the key '" + axis.key + "' has a blank");
    if (list.empty()) bad_vary(text, "no values");
    const std::vector<std::string> colon = split(list, ':');
    const size_t dots = list.find("..");
    if (list.find(',') != std::string::npos || (colon.size() == 1 && dots == std::string::npos)) {
        for (const std::string& item : split(list, ',')) {
            const std::string v = trim(item);
            if (v.empty()) bad_vary(text, "an empty value in the list");
            axis.values.push_back(v);
        }
        count = axis.values.size();
    } else if (colon.size() == 3) {
        axis.values = number_range(text, colon, at_most, count);
    } else if (colon.size() == 1 && dots != std::string::npos) {
        axis.values = whole_range(text, list, dots, at_most, count);
    } else {
        bad_vary(text, "expected a list a,b,c, a range start:stop:step or first..last");
    }
    return axis;
}

void put_back_row(std::vector<std::optional<SweepRow>>& slots, SweepRow row, const std::string& source,
                  std::vector<std::string>& owner) {
    if (row.run >= slots.size())
        throw ScenarioError(source + ": run " + std::to_string(row.run) + " is beyond the sweep's " +
                            std::to_string(slots.size()) + " runs");
    if (slots[row.run])
        throw ScenarioError(source + ": run " + std::to_string(row.run) + " is also in " + owner[row.run]);
    owner[row.run] = source;
    slots[row.run] = std::move(row);
}

std::string fnv1a_hex(const std::string& text) {
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char b[17];
    std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(h));
    return b;
}

std::string describe_run(const std::vector<SweepAxis>& axes, size_t run) {
    std::string d = "run " + std::to_string(run) + " (";
    const std::vector<std::string> v = sweep_values(axes, run);
    for (size_t a = 0; a < axes.size(); ++a) d += (a ? ", " : "") + axes[a].key + "=" + v[a];
    return d + ")";
}

} // namespace

SweepAxis parse_vary(const std::string& text) {
    size_t count = 0;
    return parse_axis(text, std::numeric_limits<size_t>::max(), count);
}

VaryPreview preview_vary(const std::string& text) {
    VaryPreview p;
    const SweepAxis first = parse_axis(text, 1, p.count);
    p.key = first.key;
    p.first = first.values.front();
    return p;
}

Shard parse_shard(const std::string& text) {
    const size_t slash = text.find('/');
    const auto i = slash == std::string::npos ? std::nullopt : whole_number(text.substr(0, slash));
    const auto n = slash == std::string::npos ? std::nullopt : whole_number(text.substr(slash + 1));
    if (!i || !n) throw ScenarioError("--shard " + text + ": expected I/N, the shard I (from 0) of N");
    if (*n < 1 || *i < 0 || *i >= *n)
        throw ScenarioError("--shard " + text + ": I must be from 0 to N-1 and N at least 1");
    return Shard{static_cast<size_t>(*i), static_cast<size_t>(*n)};
}

std::pair<size_t, size_t> shard_runs(size_t total, Shard shard) {
    // floor(total·k / count) without forming total·k: total = q·count + r.
    auto at = [&](size_t k) { return total / shard.count * k + total % shard.count * k / shard.count; };
    return {at(shard.index), at(shard.index + 1)};
}

size_t sweep_size(const std::vector<SweepAxis>& axes) {
    size_t n = 1;
    for (const SweepAxis& a : axes) {
        if (a.values.empty()) throw ScenarioError("--vary " + a.key + ": no values");
        if (n > kMaxRuns / a.values.size()) throw ScenarioError("--vary: more than 100000000 runs in all");
        n *= a.values.size();
    }
    return n;
}

std::vector<std::string> sweep_values(const std::vector<SweepAxis>& axes, size_t run) {
    std::vector<std::string> v(axes.size());
    for (size_t a = axes.size(); a-- > 0;) {
        v[a] = axes[a].values[run % axes[a].values.size()];
        run /= axes[a].values.size();
    }
    return v;
}

std::vector<std::string> sweep_overrides(const std::vector<SweepAxis>& axes, size_t run) {
    std::vector<std::string> o = sweep_values(axes, run);
    for (size_t a = 0; a < axes.size(); ++a) o[a] = axes[a].key + "=" + o[a];
    return o;
}

SweepTable run_sweep(const StudyBase& given, const std::vector<SweepAxis>& axes, Shard shard, const SearchPath& path,
                     unsigned jobs, const StudyHooks& hooks) {
    StudyBase base = given;
    if (!base.parsed) base.parse();
    std::set<std::string> keys;
    for (const SweepAxis& a : axes)
        if (!keys.insert(a.key).second) throw ScenarioError("--vary " + a.key + ": the key is varied twice");
    SweepTable t;
    t.axes = axes;
    t.total_runs = sweep_size(axes);
    t.shard = shard;
    const Scenario s0 = base.scenario();
    jobs = study_jobs(s0, jobs);
    t.base = scenario_to_json(s0);
    t.base["output"].erase("dir");
    // The id says which sweep a shard belongs to: what is simulated and what is varied, not where the
    // files go.
    nlohmann::json identity = t.base;
    identity.erase("output");
    std::string id_text = identity.dump();
    for (const SweepAxis& a : axes) {
        id_text += '\n' + a.key;
        for (const std::string& v : a.values) id_text += '\0' + v;
    }
    t.id = fnv1a_hex(id_text);

    // Plain variables, not a structured binding: the lambdas below capture `first`, which clang before 16
    // cannot do with a binding.
    const std::pair<size_t, size_t> slice = shard_runs(t.total_runs, shard);
    const size_t first = slice.first, end = slice.second;
    const size_t n = end - first;
    // A refused combination stops the sweep before its table is written. Runs that keep files of their
    // own would have written some by then: for them every combination is read and wired first.
    auto refused = [&](size_t run, const ScenarioError& e) {
        return ScenarioError(describe_run(axes, run) + ": " + e.what());
    };
    if (hooks.sink) parallel_for(n, jobs, [&](size_t i) {
        try {
            const Scenario s = base.scenario(sweep_overrides(axes, first + i));
            resolve_wiring(s, Setpoint(s.setpoint));
        } catch (const ScenarioError& e) {
            throw refused(first + i, e);
        }
    });
    t.rows.resize(n);
    std::mutex progress_mutex;
    size_t done = 0;
    parallel_for(n, jobs, [&](size_t i) {
        const size_t run = first + i;
        std::optional<PreparedRun> prepared;
        try {
            Scenario s = base.scenario(sweep_overrides(axes, run));
            if (hooks.prepare) hooks.prepare(run, s);
            prepared.emplace(std::move(s), path);
        } catch (const ScenarioError& e) {
            throw refused(run, e);
        }
        PreparedRun& r = *prepared;
        std::unique_ptr<StudyHooks::RunSink> sink = hooks.sink ? hooks.sink(run, r) : nullptr;
        const Metrics m = sink ? run_loop(r, [&](const StepRecord& rec) { sink->step(rec); }) : run_loop(r);
        if (sink) sink->finish(r, m);
        SweepRow& row = t.rows[i];
        row.run = run;
        row.values = sweep_values(axes, run);
        row.summary = summarize(r, m);
        if (hooks.progress) {
            std::lock_guard<std::mutex> lock(progress_mutex);
            hooks.progress(++done, n);
        }
    });
    return t;
}

void sweep_rows(const SweepTable& t, study_format::TableSink& sink) {
    using study_format::Cell;
    std::vector<std::string> names = {"run"};
    for (const SweepAxis& a : t.axes) names.push_back(a.key);
    for (const std::string& c : summary_columns()) names.push_back(c);
    names.push_back("verdict");
    sink.header(names);
    std::vector<Cell> row;
    for (const SweepRow& r : t.rows) {
        row.clear();
        row.push_back(Cell::of_count(static_cast<long long>(r.run)));
        for (const std::string& v : r.values) row.push_back(Cell::of_text(v));
        study_format::append_summary_cells(row, r.summary);
        sink.row(row);
    }
}

std::string sweep_csv(const SweepTable& t) {
    study_format::CsvText csv;
    sweep_rows(t, csv);
    return std::move(csv.text());
}

nlohmann::json sweep_json(const SweepTable& t) {
    nlohmann::json j = nlohmann::json::object();
    j["sweep_id"] = t.id;
    j["scenario"] = t.base;
    nlohmann::json axes = nlohmann::json::array();
    for (const SweepAxis& a : t.axes) axes.push_back({{"key", a.key}, {"values", a.values}});
    j["axes"] = axes;
    j["runs"] = t.total_runs;
    const auto [first, end] = shard_runs(t.total_runs, t.shard);
    j["shard"] = {{"index", t.shard.index}, {"count", t.shard.count}, {"first_run", first}, {"end_run", end}};
    nlohmann::json rows = nlohmann::json::array();
    for (const SweepRow& r : t.rows) {
        nlohmann::json row = nlohmann::json::object();
        row["run"] = r.run;
        nlohmann::json values = nlohmann::json::object();
        for (size_t a = 0; a < t.axes.size(); ++a) values[t.axes[a].key] = r.values[a];
        row["values"] = values;
        row["metrics"] = study_format::summary_json(r.summary);
        rows.push_back(row);
    }
    j["rows"] = rows;
    return j;
}

SweepTable sweep_from_json(const nlohmann::json& j, const std::string& source) {
    try {
        SweepTable t;
        t.id = j.at("sweep_id").get<std::string>();
        t.base = j.at("scenario");
        for (const nlohmann::json& a : j.at("axes"))
            t.axes.push_back({a.at("key").get<std::string>(), a.at("values").get<std::vector<std::string>>()});
        t.total_runs = j.at("runs").get<size_t>();
        t.shard.index = j.at("shard").at("index").get<size_t>();
        t.shard.count = j.at("shard").at("count").get<size_t>();
        for (const nlohmann::json& r : j.at("rows")) {
            SweepRow row;
            row.run = r.at("run").get<size_t>();
            for (const SweepAxis& a : t.axes) row.values.push_back(r.at("values").at(a.key).get<std::string>());
            row.summary = study_format::summary_from_json(r.at("metrics"));
            t.rows.push_back(std::move(row));
        }
        return t;
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error(source + ": not a sweep table (" + e.what() + ")");
    }
}

SweepTable merge_sweeps(const std::vector<SweepTable>& shards, const std::vector<std::string>& sources) {
    if (shards.empty()) throw ScenarioError("no shards to merge");
    const SweepTable& lead = shards.front();
    for (size_t i = 1; i < shards.size(); ++i)
        if (shards[i].id != lead.id)
            throw ScenarioError(sources[i] + ": a shard of sweep " + shards[i].id + ", not of sweep " + lead.id +
                                " (" + sources[0] + ")");
    std::vector<std::optional<SweepRow>> slots(lead.total_runs);
    std::vector<std::string> owner(lead.total_runs);
    for (size_t i = 0; i < shards.size(); ++i)
        for (const SweepRow& row : shards[i].rows) put_back_row(slots, row, sources[i], owner);
    SweepTable whole;
    whole.id = lead.id;
    whole.base = lead.base;
    whole.axes = lead.axes;
    whole.total_runs = lead.total_runs;
    whole.shard = Shard{0, 1};
    size_t missing = 0;
    std::string first_missing;
    for (size_t run = 0; run < slots.size(); ++run) {
        if (!slots[run]) {
            if (missing++ == 0) first_missing = std::to_string(run);
            continue;
        }
        whole.rows.push_back(std::move(*slots[run]));
    }
    if (missing)
        throw ScenarioError(std::to_string(missing) + " of the sweep's " + std::to_string(lead.total_runs) +
                            " runs are in none of the shards, the first run " + first_missing);
    return whole;
}

} // namespace selftune::sim
