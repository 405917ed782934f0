// A sweep: one scenario run for every combination of the values of its axes, on a pool of threads, in
// shards that run anywhere and merge back into the table one process would have made.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <condition_variable>
#include <map>
#include <filesystem>
#include <set>

#include "studies/sweep.hpp"
#include "studies/study_format.hpp"
#include "studies/sweep_merge.hpp"
#include "studies/sweep_stream.hpp"
#include "loop/wiring.hpp"
#include "registry.hpp"
#include "selftune/version.hpp"

namespace selftune::sim {

namespace {

// The bound holds for the values of one axis and for the product over all axes. The refusals below
// spell the number out, so a change here has to be made in their texts too.
constexpr size_t kMaxRuns = 100'000'000;

// Takes the whole KEY=LIST text so that the message quotes what was typed. Being noreturn, it lets
// the callers dereference their optionals right after the check that calls it.
[[noreturn]] void bad_vary(const std::string& text, const std::string& why) {
    throw ScenarioError("--vary " + text + ": " + why);
}

std::string trim(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return "";
    const size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

// Keeps empty pieces: "a,,b" gives three and an empty text gives one. N separators always make N+1
// parts, so parse_vary can read one part as "no colon" and three as a stepped range.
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

// The whole text must be used up, so "1.5x" and "1 " are refused. from_chars does read "inf" and
// "nan", hence the separate finite test; "1e999" is refused as out of range.
std::optional<double> finite_number(const std::string& t) {
    if (t.empty()) return std::nullopt;
    double v = 0.0;
    const auto res = std::from_chars(t.data(), t.data() + t.size(), v);
    if (res.ec != std::errc() || res.ptr != t.data() + t.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// "3.0" is refused because reading stops at the dot, and so is a number too large for long long.
std::optional<long long> whole_number(const std::string& t) {
    if (t.empty()) return std::nullopt;
    long long v = 0;
    const auto res = std::from_chars(t.data(), t.data() + t.size(), v);
    if (res.ec != std::errc() || res.ptr != t.data() + t.size()) return std::nullopt;
    return v;
}

// Decimal places a number is written with: "0.01" 2, "1e-3" 3, "2.5e-2" 3, "10" 0.
int decimals_of(const std::string& t) {
    // Without an exponent e is npos, and the mantissa is then the whole text.
    const size_t e = t.find_first_of("eE");
    const std::string mantissa = t.substr(0, e);
    const size_t dot = mantissa.find('.');
    // For "2.5e-2" the mantissa "2.5" has one place, and taking away the exponent -2 below makes
    // it 3.
    int d = dot == std::string::npos ? 0 : static_cast<int>(mantissa.size() - dot - 1);
    if (e != std::string::npos) {
        // The exponent of a number that reads as finite may still have any number of digits ("0e-99999999999"):
        // beyond ±400 it makes no difference to the places, which are capped anyway.
        long long x = 0;
        // from_chars reads a minus sign but not a plus, so the plus of "1e+3" is dropped first.
        std::string_view ex(t.c_str() + e + 1);
        if (!ex.empty() && ex[0] == '+') ex.remove_prefix(1);
        const auto r = std::from_chars(ex.data(), ex.data() + ex.size(), x);
        // from_chars leaves x as it was when the number is out of range, so the sign character
        // decides which bound stands in for it.
        if (r.ec == std::errc::result_out_of_range) x = ex[0] == '-' ? -400 : 400;
        d -= static_cast<int>(std::clamp<long long>(x, -400, 400));
    }
    // A positive exponent can take the count below zero: "1.5e3" gives 1 - 3 = -2, which means no
    // decimal places.
    return std::clamp(d, 0, 400);
}

// Needs the three pieces of start:stop:step, which parse_vary has counted. The values are not
// listed here: start, step, decimal places and count are enough to describe them.
SweepValues number_range(const std::string& text, const std::vector<std::string>& parts) {
    const auto start = finite_number(parts[0]), stop = finite_number(parts[1]), step = finite_number(parts[2]);
    if (!start || !stop || !step) bad_vary(text, "a range is start:stop:step, three finite numbers");
    if (*step == 0.0) bad_vary(text, "the step must not be 0");
    // Dividing by the step makes the test work in both directions: 1:0:-0.25 gives 4, while
    // 0:1:-0.25 gives -4 and is refused. Equal ends give 0, a range of one value.
    if ((*stop - *start) / *step < 0.0) bad_vary(text, "the step goes away from the end of the range");
    // The end counts when reached to within a millionth of a step.
    const double span = (*stop - *start) / *step;
    // This test comes before the cast below, because converting a double that size_t cannot hold
    // is undefined. It also catches a span that has overflowed to infinity.
    if (span > static_cast<double>(kMaxRuns)) bad_vary(text, "more than 100000000 values");
    // In 0:0.3:0.1 the quotient comes out just under 3 in doubles; the small addition lifts it
    // over, giving 3 + 1 = 4 values with 0.3 among them. 0:1:0.3 gives floor(3.33) + 1 = 4, ending
    // at 0.9.
    const size_t n = static_cast<size_t>(std::floor(span + 1e-6)) + 1;
    // A span of exactly 100000000 passes the first test but makes one value too many, since both
    // ends count.
    if (n > kMaxRuns) bad_vary(text, "more than 100000000 values");
    return SweepValues::number_range(*start, *step, std::max(decimals_of(parts[0]), decimals_of(parts[2])), n);
}

// dots is where the first ".." stands, so -2..3 splits into -2 and 3 and gives six values.
SweepValues whole_range(const std::string& text, const std::string& list, size_t dots) {
    const auto first = whole_number(list.substr(0, dots)), last = whole_number(list.substr(dots + 2));
    if (!first || !last) bad_vary(text, "a whole-number range is first..last, two integers");
    if (*last < *first) bad_vary(text, "the range ends before it starts");
    // The distance between two long long values may not fit in a long long; unsigned subtraction
    // gives it correctly even from the lowest to the highest. The count is the distance plus one,
    // hence >=: 0..99999999 is the longest range allowed from 0.
    if (static_cast<unsigned long long>(*last) - static_cast<unsigned long long>(*first) >= kMaxRuns)
        bad_vary(text, "more than 100000000 values");
    return SweepValues::whole_range(*first, static_cast<size_t>(*last - *first) + 1);
}

} // namespace

// Splits at the first '=', so a value may itself contain one. The shape of the list then picks the
// form: a comma wins over colons and dots, and each form yields at least one value or throws.
SweepAxis parse_vary(const std::string& text) {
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
    // A text with no comma, colon or ".." is a list of one, as in KEY=0.98. With a comma present,
    // colons and dots are just part of the items.
    if (list.find(',') != std::string::npos || (colon.size() == 1 && dots == std::string::npos)) {
        std::vector<std::string> values;
        for (const std::string& item : split(list, ',')) {
            const std::string v = trim(item);
            if (v.empty()) bad_vary(text, "an empty value in the list");
            values.push_back(v);
        }
        axis.values = std::move(values);
    } else if (colon.size() == 3) {
        axis.values = number_range(text, colon);
    } else if (colon.size() == 1 && dots != std::string::npos) {
        axis.values = whole_range(text, list, dots);
    } else {
        // Reached by a wrong number of colons, such as 1:2 or 1:2:3:4.
        bad_vary(text, "expected a list a,b,c, a range start:stop:step or first..last");
    }
    return axis;
}

namespace {

// FNV-1a over text fed in pieces: the id of a sweep whose axes name 10^8 values without their text in
// one string.
struct Fnv1a {
    // The start value and the multiplier are those of 64-bit FNV-1a. Ids are stored in sweep
    // tables and compared on merging, so a different constant would keep new shards from joining
    // older ones.
    std::uint64_t h = 14695981039346656037ull;
    // Pieces hash the same as their joined text, so callers must feed separators where the
    // boundaries matter. The bytes are taken as unsigned, since a negative char would be
    // sign-extended and change the upper bits of the hash.
    void add(std::string_view text) {
        for (unsigned char c : text) {
            h ^= c;
            h *= 1099511628211ull;
        }
    }
    std::string hex() const {
        // Sixteen hex digits, padded with zeros, and the terminator.
        char b[17];
        std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(h));
        return b;
    }
};

std::string describe_run(const std::vector<SweepAxis>& axes, size_t run) {
    std::string d = "run " + std::to_string(run) + " (";
    const std::vector<std::string> v = sweep_values(axes, run);
    for (size_t a = 0; a < axes.size(); ++a) d += (a ? ", " : "") + axes[a].key + "=" + v[a];
    return d + ")";
}

} // namespace

// front() needs a value to be there, which parse_vary guarantees.
VaryPreview preview_vary(const std::string& text) {
    const SweepAxis a = parse_vary(text);
    return VaryPreview{a.key, a.values.size(), a.values.front()};
}

Shard parse_shard(const std::string& text) {
    const size_t slash = text.find('/');
    // A missing slash leaves both numbers empty and so shares the message for text that is not a
    // number. "1/2/3" is refused as well, because "2/3" is not a whole number.
    const auto i = slash == std::string::npos ? std::nullopt : whole_number(text.substr(0, slash));
    const auto n = slash == std::string::npos ? std::nullopt : whole_number(text.substr(slash + 1));
    if (!i || !n) throw ScenarioError("--shard " + text + ": expected I/N, the shard I (from 0) of N");
    // Compared while still signed: after the cast below a negative index would be a huge one.
    if (*n < 1 || *i < 0 || *i >= *n)
        throw ScenarioError("--shard " + text + ": I must be from 0 to N-1 and N at least 1");
    return Shard{static_cast<size_t>(*i), static_cast<size_t>(*n)};
}

// Needs a count of at least 1. The end of shard k and the start of shard k+1 are the same
// expression, so the shards leave no gap and no overlap. Ten runs in 3 shards have q = 3 and r =
// 1, giving bounds 0, 3, 6, 10. With more shards than runs some are empty.
std::pair<size_t, size_t> shard_runs(size_t total, Shard shard) {
    // floor(total·k / count) without forming total·k: total = q·count + r.
    auto at = [&](size_t k) { return total / shard.count * k + total % shard.count * k / shard.count; };
    return {at(shard.index), at(shard.index + 1)};
}

// No axes at all make one run, the base scenario itself.
size_t sweep_size(const std::vector<SweepAxis>& axes) {
    size_t n = 1;
    for (const SweepAxis& a : axes) {
        if (a.values.empty()) throw ScenarioError("--vary " + a.key + ": no values");
        // Dividing the limit instead of multiplying first keeps the product from overflowing
        // before it is tested.
        if (n > kMaxRuns / a.values.size()) throw ScenarioError("--vary: more than 100000000 runs in all");
        n *= a.values.size();
    }
    return n;
}

// Reads the run number as digits, one per axis, each in the base of that axis's size. With sizes 2
// and 3, run 4 gives 4 % 3 = 1 for the last axis and 4 / 3 = 1 for the first: the second value of
// each. The number counts over the whole sweep, not the shard.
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

std::string sweep_id(const nlohmann::json& base, const std::vector<SweepAxis>& axes) {
    // The id says which sweep a shard belongs to: what is simulated and what is varied, not where the
    // files go.
    nlohmann::json identity = base;
    // Shards may write to different folders and still be the same sweep. nlohmann::json keeps
    // object keys sorted, so the dumped text does not depend on the order they were set in.
    identity.erase("output");
    Fnv1a id;
    id.add(identity.dump());
    for (const SweepAxis& a : axes) {
        id.add("\n" + a.key);
        for (const std::string& v : a.values) {
            // A zero byte before each value and a newline before each key keep "ab","c" apart from
            // "a","bc". The length is given because the text would otherwise end at the zero byte.
            id.add(std::string_view("\0", 1));
            id.add(v);
        }
    }
    return id.hex();
}

std::string block_set_digest(const SearchPath& path) {
    // Each block by the first plug-in file the search path finds for it, as the host loads it.
    Fnv1a digest;
    const std::vector<std::string> dirs = path.resolved();
    std::vector<char> buffer(1 << 16);
    for (const BlockDescriptor* b : registry()) {
        // The name goes in even when no file is found, so a block without a plug-in file still
        // leaves its mark.
        digest.add(std::string("\n") + b->name + "=");
        for (const std::string& d : dirs) {
            std::FILE* f = std::fopen((std::filesystem::path(d) / (std::string(b->name) + ".so")).c_str(), "rb");
            // A file that cannot be opened is passed over for the next folder. The contents are
            // hashed and not the path, so the same plug-ins in another folder give the same
            // digest.
            if (!f) continue;
            for (size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), f)) > 0;)
                digest.add(std::string_view(buffer.data(), got));
            std::fclose(f);
            break;
        }
    }
    return digest.hex();
}

// Fills in everything but the rows, which run_sweep_rows produces from this head.
SweepTable prepare_sweep(const StudyBase& base, const std::vector<SweepAxis>& axes, Shard shard, const SearchPath& path) {
    std::set<std::string> keys;
    for (const SweepAxis& a : axes)
        if (!keys.insert(a.key).second) throw ScenarioError("--vary " + a.key + ": the key is varied twice");
    SweepTable t;
    t.axes = axes;
    t.total_runs = sweep_size(axes);
    t.shard = shard;
    const Scenario s0 = base.scenario();
    t.base = scenario_to_json(s0);
    t.base["output"].erase("dir");
    t.id = sweep_id(t.base, axes);
    t.version = SELFTUNE_VERSION_STRING;
    t.blocks = block_set_digest(path);
    return t;
}

// Each run goes through scenario, preparation, loop and summary on a pool thread, and its row is
// then handed on in run order. row and hooks.progress are called with the order lock held, one
// call at a time, so they need no lock of their own, but a slow one holds up the other threads.
void run_sweep_rows(const StudyBase& given, const SweepTable& head, const SearchPath& path, unsigned jobs,
                    const StudyHooks& hooks, const std::function<void(const SweepRow&)>& row) {
    // Parsing changes the base, so it is done on a copy and before the threads start sharing it.
    StudyBase base = given;
    if (!base.parsed) base.parse();
    // The base scenario held for the whole sweep: an FMU process stays open (unpacked once) for every run.
    const Scenario s0 = base.scenario();
    jobs = study_jobs(s0, jobs);
    const std::vector<SweepAxis>& axes = head.axes;
    // Plain variables, not a structured binding: the lambdas below capture `first`, which clang before 16
    // cannot do with a binding.
    const std::pair<size_t, size_t> slice = shard_runs(head.total_runs, head.shard);
    const size_t first = slice.first, end = slice.second;
    const size_t n = end - first;
    // A refused combination stops the sweep before its table is written. Runs that keep files of their
    // own would have written some by then: for them every combination is read and wired first.
    auto refused = [&](size_t run, const ScenarioError& e) {
        return ScenarioError(describe_run(axes, run) + ": " + e.what());
    };
    // i counts within the shard; first + i is the run's number in the whole sweep.
    if (hooks.sink) parallel_for(n, jobs, [&](size_t i) {
        try {
            const Scenario s = base.scenario(sweep_overrides(axes, first + i));
            // The result is dropped: the call is made for the ScenarioError it may throw.
            resolve_wiring(s, Setpoint(s.setpoint));
        } catch (const ScenarioError& e) {
            throw refused(first + i, e);
        }
    });
    // Finished rows wait here for the earlier runs still going; a run more than `window` ahead of the first
    // row not yet handed on waits to start, so at most `window` rows are held whatever the number of runs.
    // The run of that first row has always started (it was handed out earlier and is not itself waiting),
    // so the rows keep flowing.
    const size_t window = std::max<size_t>(1024, 4 * std::max(1u, std::thread::hardware_concurrency()));
    std::mutex order_mutex;
    std::condition_variable order_changed;
    // Keyed by the position within the shard, so begin() is the earliest finished row not yet
    // handed on.
    std::map<size_t, SweepRow> waiting;
    size_t handed_on = 0;
    bool stopped = false;
    parallel_for(n, jobs, [&](size_t i) {
        {
            std::unique_lock<std::mutex> lock(order_mutex);
            // With a window of 1024 and nothing handed on, run 1024 waits here until row 0 has
            // gone out. A stop must end the wait too, since handed_on may not move again.
            order_changed.wait(lock, [&] { return stopped || i < handed_on + window; });
            if (stopped) return;
        }
        try {
            const size_t run = first + i;
            // Held in an optional so that it can be built inside the inner try and used after it.
            // That try covers reading and preparing alone: an error from the loop itself keeps its
            // own message.
            std::optional<PreparedRun> prepared;
            try {
                Scenario s = base.scenario(sweep_overrides(axes, run));
                // Comes before the scenario is moved into the prepared run, so what the hook
                // changes takes effect.
                if (hooks.prepare) hooks.prepare(run, s);
                prepared.emplace(std::move(s), path);
            } catch (const ScenarioError& e) {
                throw refused(run, e);
            }
            PreparedRun& r = *prepared;
            std::unique_ptr<StudyHooks::RunSink> sink = hooks.sink ? hooks.sink(run, r) : nullptr;
            const Metrics m = sink ? run_loop(r, [&](const StepRecord& rec) { sink->step(rec); }) : run_loop(r);
            if (sink) sink->finish(r, m);
            SweepRow done;
            done.run = run;
            done.values = sweep_values(axes, run);
            done.summary = summarize(r, m);
            std::lock_guard<std::mutex> lock(order_mutex);
            waiting.emplace(i, std::move(done));
            // Hands on the unbroken stretch from the front. If rows 1 and 2 finish while 0 is
            // still running, they stay in the map, and the thread that finishes 0 passes on all
            // three.
            for (auto next = waiting.begin(); next != waiting.end() && next->first == handed_on;
                 next = waiting.erase(next)) {
                row(next->second);
                ++handed_on;
                if (hooks.progress) hooks.progress(handed_on, n);
            }
        } catch (...) {
            {
                // Can be locked here even when row or progress threw, because unwinding has
                // already released the lock taken in the try block.
                std::lock_guard<std::mutex> lock(order_mutex);
                stopped = true;
            }
            // Without this, runs waiting for the window would sleep forever: the failed run's row
            // will not come, so handed_on cannot pass it.
            order_changed.notify_all();
            throw;
        }
        // Wakes all waiting runs, since one batch of rows may have opened the window for several.
        order_changed.notify_all();
    });
}

SweepTable run_sweep(const StudyBase& given, const std::vector<SweepAxis>& axes, Shard shard, const SearchPath& path,
                     unsigned jobs, const StudyHooks& hooks) {
    StudyBase base = given;
    if (!base.parsed) base.parse();
    SweepTable t = prepare_sweep(base, axes, shard, path);
    // The plain push_back is enough because rows arrive one at a time and in run order.
    run_sweep_rows(base, t, path, jobs, hooks, [&](const SweepRow& r) { t.rows.push_back(r); });
    return t;
}

// The order must match sweep_row_cells: run, axes, metrics, verdict.
std::vector<std::string> sweep_header_names(const std::vector<SweepAxis>& axes) {
    std::vector<std::string> names = {"run"};
    for (const SweepAxis& a : axes) names.push_back(a.key);
    for (const std::string& c : summary_columns()) names.push_back(c);
    names.push_back("verdict");
    return names;
}

// Clears the row first so that a caller can reuse one vector for the whole table. Swept values go
// in as text and keep the form they were given in.
void sweep_row_cells(const SweepRow& r, std::vector<study_format::Cell>& row) {
    using study_format::Cell;
    row.clear();
    row.push_back(Cell::of_count(static_cast<long long>(r.run)));
    for (const std::string& v : r.values) row.push_back(Cell::of_text(v));
    study_format::append_summary_cells(row, r.summary);
}

void sweep_rows(const SweepTable& t, study_format::TableSink& sink) {
    sink.header(sweep_header_names(t.axes));
    std::vector<study_format::Cell> row;
    for (const SweepRow& r : t.rows) {
        sweep_row_cells(r, row);
        sink.row(row);
    }
}

std::string sweep_csv(const SweepTable& t) {
    study_format::CsvText csv;
    sweep_rows(t, csv);
    // text() returns a reference, so without the move the whole table would be copied.
    return std::move(csv.text());
}

nlohmann::json sweep_fields_json(const SweepTable& t) {
    nlohmann::json j = nlohmann::json::object();
    j["sweep_id"] = t.id;
    j["scenario"] = t.base;
    j["selftune_version"] = t.version;
    j["blocks"] = t.blocks;
    j["runs"] = t.total_runs;
    const auto [first, end] = shard_runs(t.total_runs, t.shard);
    // The run bounds follow from index and count, which are what sweep_from_json fills the shard
    // from.
    j["shard"] = {{"index", t.shard.index}, {"count", t.shard.count}, {"first_run", first}, {"end_run", end}};
    return j;
}

nlohmann::json sweep_row_json(const SweepTable& t, const SweepRow& r) {
    nlohmann::json row = nlohmann::json::object();
    row["run"] = r.run;
    nlohmann::json values = nlohmann::json::object();
    // Relies on the row holding its values in the order of the axes.
    for (size_t a = 0; a < t.axes.size(); ++a) values[t.axes[a].key] = r.values[a];
    row["values"] = values;
    row["metrics"] = study_format::summary_json(r.summary);
    return row;
}

nlohmann::json sweep_json(const SweepTable& t) {
    nlohmann::json j = sweep_fields_json(t);
    nlohmann::json axes = nlohmann::json::array();
    for (const SweepAxis& a : t.axes) axes.push_back({{"key", a.key}, {"values", a.values}});
    j["axes"] = axes;
    nlohmann::json rows = nlohmann::json::array();
    for (const SweepRow& r : t.rows) rows.push_back(sweep_row_json(t, r));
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
        // Version and block digest may be absent and then read as empty; the other fields throw
        // when missing.
        t.version = j.value("selftune_version", std::string());
        t.blocks = j.value("blocks", std::string());
        check_shard_fields(j, t, source);
        for (const nlohmann::json& r : j.at("rows")) {
            SweepRow row;
            row.run = r.at("run").get<size_t>();
            // Goes by the table's axes and not by the order in the JSON object, whose keys are
            // sorted, so each value lands at its axis's position.
            for (const SweepAxis& a : t.axes) row.values.push_back(r.at("values").at(a.key).get<std::string>());
            row.summary = study_format::summary_from_json(r.at("metrics"));
            t.rows.push_back(std::move(row));
        }
        check_shard_rows(j, t, source);
        return t;
    } catch (const nlohmann::json::exception& e) {
        // Covers missing keys and wrong types alike; errors that are not JSON exceptions pass
        // through as they are.
        throw DataError(source + ": not a sweep table (" + e.what() + ")");
    }
}

// sources[i] names shards[i] in the messages, so both lists need the same length and order.
SweepTable merge_sweeps(const std::vector<SweepTable>& shards, const std::vector<std::string>& sources) {
    if (shards.empty()) throw ScenarioError("no shards to merge");
    const SweepTable& lead = shards.front();
    for (size_t i = 1; i < shards.size(); ++i) {
        if (shards[i].id != lead.id)
            throw ScenarioError(sources[i] + ": a shard of sweep " + shards[i].id + ", not of sweep " + lead.id +
                                " (" + sources[0] + ")");
        if (shards[i].blocks != lead.blocks)
            throw ScenarioError(sources[i] + ": blocks: ran with other plug-ins than " + sources[0] + " (block set " +
                                shards[i].blocks + ", not " + lead.blocks + ")");
    }
    // The shards in the order of their runs must tile the sweep's runs: each starting where the one before
    // ended. Nothing is sized by the run count a shard claims, only by the rows it holds.
    std::vector<size_t> order(shards.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    auto range = [&](size_t i) { return shard_runs(shards[i].total_runs, shards[i].shard); };
    // Sorts positions, not tables, so no rows are copied. Pairs compare by start and then by end,
    // which puts an empty shard before the one that starts at the same run.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return range(a) < range(b); });
    SweepTable whole;
    whole.id = lead.id;
    whole.base = lead.base;
    whole.axes = lead.axes;
    whole.total_runs = lead.total_runs;
    // One shard of one, for which shard_runs gives all the runs.
    whole.shard = Shard{0, 1};
    whole.version = lead.version;
    whole.blocks = lead.blocks;
    // The next run number the merged table needs; after each shard it must equal that shard's end.
    size_t next = 0;
    std::string last_source;
    for (size_t i : order) {
        const auto [first, end] = range(i);
        if (first == end) continue;
        if (first < next)
            throw ScenarioError(sources[i] + ": run " + std::to_string(first) + " is also in " + last_source);
        if (first > next)
            throw ScenarioError(std::to_string(first - next) + " of the sweep's " + std::to_string(lead.total_runs) +
                                " runs are in none of the shards, the first run " + std::to_string(next));
        for (const SweepRow& row : shards[i].rows) {
            // Catches a run that is repeated, skipped or out of order inside a shard, which the
            // ranges alone would not show.
            if (row.run != next)
                throw ScenarioError(sources[i] + ": run " + std::to_string(row.run) + " out of the shard's order");
            whole.rows.push_back(row);
            ++next;
        }
        if (next != end)
            throw ScenarioError(sources[i] + ": " + std::to_string(end - next) + " of its runs are missing");
        last_source = sources[i];
    }
    // A gap at the end has no later shard to reveal it: with 10 runs and shards 0/3 and 1/3, next
    // stops at 6 and 4 runs are reported missing.
    if (next != lead.total_runs)
        throw ScenarioError(std::to_string(lead.total_runs - next) + " of the sweep's " +
                            std::to_string(lead.total_runs) + " runs are in none of the shards, the first run " +
                            std::to_string(next));
    return whole;
}

} // namespace selftune::sim
