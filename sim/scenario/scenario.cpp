// Reading and checking scenarios: TOML text, --set overrides, every key known, every value in range.
#include "scenario/scenario.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include "scenario/scenario_keys.hpp"
#include "scenario/scenario_reader.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "scenario/csv_data.hpp"
#include "scenario/plant_file.hpp"

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

namespace selftune::sim {

// The constructor of ParsedScenario parses this text when a scenario has no key at all, so an edit
// here changes what an empty scenario runs. The times fit together: 60 excitation steps at T0 =
// 1.0 end at 60 s, where the square wave starts, and the remaining 400 steps hold four periods of
// 100 s.
const char* default_scenario_toml() {
    return R"(# The built-in scenario: a second-order process with a self-tuning pole-placement PID (pole2_m_v1,
# damping 0.8 at 0.2 rad/s, set point weighted by r0 so a set-point step gives no derivative kick), u
# limited to [-3, 3]; a PRBS start-up fits the model before the controller takes over.
name = "default"
description = "Second-order process 1/((10s+1)(5s+1)), pole2_m_v1 (xi = 0.8, omega = 0.2) with law_threepoly, u in [-3, 3], square-wave set point"
T0 = 1.0
steps = 460
seed = 1

[process]
num = [1.0]
den = [50.0, 15.0, 1.0]
noise = 0.002

[estimator]
forgetting = 0.995
p0 = 1000.0

[excitation]
steps = 60
amplitude = 0.5
hold = 5

[setpoint]
kind = "square"
amplitude = 1.0
period = 100.0
start = 60.0

[controller]
synthesis = "pole2_m_v1"
tuning = { xi = 0.8, omega = 0.2 }

[actuator]
umin = -3.0
umax = 3.0

[output]
dir = "selftune-out"
)";
}

namespace {

// Which controller keys the scenario's own text wrote, and which of them the overrides set again. When the
// overrides name another synthesis block, the text's keys that no override set were written for the text's
// block (see ControllerSettings::tuning_written_for); every key an override sets, in whatever order, is
// meant for the block the run names.
struct TuningOrigin {
    // The block named by the text, or the key's default. It stays as it is through all overrides,
    // and note_origin compares it with the block finally read.
    std::string written_for;
    // These start as every name the text wrote in the three tables and only shrink: track_origin
    // removes a name once an override sets it.
    std::set<std::string> tuning, parameters, law_parameters;
    bool law = false;
};

// Null stands both for a missing [controller] and for a `controller` that is not a table, so the
// callers below treat the two alike, as a text that wrote no controller keys.
const toml::table* controller_table(const toml::table& root) {
    const toml::node* c = root.get("controller");
    return c ? c->as_table() : nullptr;
}

// The synthesis block the tree names, or the key's default when it names none.
std::string synthesis_of(const toml::table& root) {
    // A `synthesis` that is not a string falls through to the default as well; this function only
    // looks and reports nothing.
    if (const toml::table* c = controller_table(root))
        if (const toml::node* n = c->get("synthesis"))
            if (const auto* v = n->as_string()) return v->get();
    // The default is found by running the key's own row on an empty table, so it is written down
    // only in the key table and cannot drift from it. It is worked out on the first call that
    // needs it and kept.
    static const std::string plain = [] {
        for (const KeyRow& row : scenario_keys())
            if (row.key == "controller.synthesis") {
                Scenario d;
                toml::table empty;
                Reader r(&empty, "controller");
                row.read(r, "synthesis", d);
                return d.controller.synthesis;
            }
        return std::string();
    }();
    return plain;
}

// Collects the names directly under controller.<table>, whatever their values. A missing table, or
// one that is something else, gives the empty set.
std::set<std::string> keys_of(const toml::table& root, const char* table) {
    std::set<std::string> out;
    if (const toml::table* c = controller_table(root))
        if (const toml::node* n = c->get(table))
            if (const toml::table* t = n->as_table())
                for (const auto& [k, v] : *t) out.insert(std::string(k.str()));
    return out;
}

// Must run on the tree before any override goes in. Afterwards the names set by overrides could no
// longer be told from those the text wrote.
TuningOrigin origin_of(const toml::table& text_root) {
    TuningOrigin o;
    o.written_for = synthesis_of(text_root);
    o.tuning = keys_of(text_root, "tuning");
    o.parameters = keys_of(text_root, "parameters");
    o.law_parameters = keys_of(text_root, "law_parameters");
    const toml::table* c = controller_table(text_root);
    o.law = c && c->get("law");
    return o;
}

// An override on `path` makes what it sets the run's own.
void track_origin(TuningOrigin& o, const std::vector<std::string>& path) {
    if (path.empty() || path[0] != "controller") return;
    // `controller={...}` replaces the whole table, so nothing the text wrote there is left to
    // carry. written_for stays, as it still names the text's block.
    if (path.size() == 1) {
        o.tuning.clear();
        o.parameters.clear();
        o.law_parameters.clear();
        o.law = false;
        return;
    }
    const std::string& table = path[1];
    std::set<std::string>* keys = table == "tuning"           ? &o.tuning
                                  : table == "parameters"     ? &o.parameters
                                  : table == "law_parameters" ? &o.law_parameters
                                                              : nullptr;
    // `controller.tuning={...}` replaces that table and clears its set, while
    // `controller.tuning.xi=0.9` takes out xi alone: of a text with xi and omega, omega stays
    // carried. The else branch has at least three parts, so path[2] exists.
    if (keys) {
        if (path.size() == 2) keys->clear();
        else keys->erase(path[2]);
    } else if (table == "law") {
        o.law = false;
    }
}

// Runs after read, once the final block is known. If the text names pole2_m_v1 with xi and omega,
// and overrides name another block and set tuning.xi, carried_tuning ends as {omega}. When the
// block is unchanged the fields stay empty, which means that every key is meant for it.
void note_origin(Scenario& s, const TuningOrigin& o) {
    ControllerSettings& c = s.controller;
    if (o.written_for == c.synthesis) return;
    c.tuning_written_for = o.written_for;
    c.carried_tuning = o.tuning;
    c.carried_parameters = o.parameters;
    c.carried_law_parameters = o.law_parameters;
    c.carried_law = o.law;
}

// Puts one key=value override into the table, creating the tables on its dotted path.
void apply_override(toml::table& root, const std::string& text, TuningOrigin& origin) {
    // Only the first '=' splits, so a value may hold more of them, as the inline table in
    // process.fmu_parameters={k=2} does. A key made of blanks passes this test and is refused as
    // an empty part further down.
    const size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0)
        throw ScenarioError("--set " + text + ": expected key=value, e.g. estimator.forgetting=0.98");
    auto trim = [](std::string s) {
        const size_t b = s.find_first_not_of(" \t\r\n\v\f");
        const size_t e = s.find_last_not_of(" \t\r\n\v\f");
        return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    };
    const std::string path = trim(text.substr(0, eq));
    const std::string value = trim(text.substr(eq + 1));
    // Every part of the dotted key must name something: "steps.", ".steps", "a..b" and "a. .b" are refused
    // (a trailing dot would otherwise vanish in the split). Blanks around a part go, as in a TOML dotted key.
    std::vector<std::string> parts;
    // The exit sits after the push, so the last part is checked like the others. For
    // "estimator.forgetting" the dot is at 9: the first pass takes "estimator" and moves to 10,
    // the second finds no dot, takes the rest and stops. parts therefore holds at least one entry.
    for (size_t from = 0;;) {
        const size_t dot = path.find('.', from);
        const std::string part = trim(path.substr(from, dot == std::string::npos ? std::string::npos : dot - from));
        if (part.empty()) throw ScenarioError("--set " + text + ": empty part in key '" + path + "'");
        parts.push_back(part);
        if (dot == std::string::npos) break;
        from = dot + 1;
    }
    toml::table* t = &root;
    std::string so_far;
    // Walks every part but the last, which is the key to set in the table reached. A key without a
    // dot skips the loop and goes into the root.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        // Holds the path walked up to here, so that the message names the part in the way:
        // `steps.x=1` on a scenario with a number for steps reports "steps".
        so_far += (i ? "." : "") + parts[i];
        toml::node* n = t->get(parts[i]);
        if (!n) {
            // A section the text never wrote is created here; the node is then fetched again
            // because the tree owns its own copy.
            t->insert(parts[i], toml::table{});
            n = t->get(parts[i]);
        }
        if (!n->as_table()) throw ScenarioError(so_far + ": is not a table, so --set " + path + " cannot go into it");
        t = n->as_table();
    }
    toml::table parsed;
    try {
        // Wrapping the value as a one-key document lets the TOML parser choose its type: 0.98
        // becomes a float, true a boolean, [1, 2] an array. A bare word such as pole2_m_v1 is a
        // parse error and ends as a string below, and so does an empty value.
        parsed = toml::parse("v = " + value);
    } catch (const toml::parse_error&) {
        parsed = toml::table{};
        // A decimal integer past 64 bits stays the number it is (refused by its key's range); any other
        // text TOML does not read is a bare word: a string.
        const size_t from = !value.empty() && (value[0] == '+' || value[0] == '-') ? 1 : 0;
        // One optional sign, then digits and underscores with at least one digit, so a lone "-" or
        // "_" stays a string. Numbers with leading zeros arrive here too, since TOML refuses them:
        // 007 becomes the floating-point 7.
        const bool digits = value.size() > from && value.find_first_not_of("0123456789_", from) == std::string::npos &&
                            value.find_first_of("0123456789") != std::string::npos;
        if (digits) {
            // strtod would stop at the first underscore, so they are taken out first:
            // 99_999_999_999_999_999_999 becomes 1e20.
            std::string plain;
            for (char c : value)
                if (c != '_') plain += c;
            parsed.insert("v", std::strtod(plain.c_str(), nullptr));
        } else {
            parsed.insert("v", value);
        }
    }
    // Both branches above leave a "v", so the pointer is never null. Assigning replaces whatever
    // the key held, a whole table included; nothing is merged.
    t->insert_or_assign(parts.back(), std::move(*parsed.get("v")));
    track_origin(origin, parts);
}

// One table of the scenario as it is read: its rows in the key table's order, each with its name within
// the table, and the names known there (its rows and, at the top level, the sections).
struct TableRows {
    std::string section; // "" is the top level
    std::vector<std::pair<const KeyRow*, std::string>> rows;
    std::vector<std::string> known;
};

// The tables in the order they are read, worked out once from the key table.
const std::vector<TableRows>& table_rows() {
    static const std::vector<TableRows> tables = [] {
        std::vector<TableRows> out;
        for (const std::string& section : scenario_sections()) {
            TableRows t;
            t.section = section;
            for (const KeyRow& row : scenario_keys())
                if (row.section() == section) {
                    // Keeps the address of the row, so the key table must stay in place for as
                    // long as these lists are used.
                    t.rows.emplace_back(&row, row.name());
                    t.known.push_back(row.name());
                }
            // At the top level the section names count as known as well; without them the check
            // for unknown keys would refuse [process] itself.
            if (section.empty())
                for (const std::string& sec : scenario_sections())
                    if (!sec.empty()) t.known.push_back(sec);
            out.push_back(std::move(t));
        }
        return out;
    }();
    return tables;
}

// The rules that tie keys together, after every key has been read and range-checked on its own.
void check_across_keys(Scenario& s, const std::set<std::string>& given) {
    ProcessSettings& ps = s.process;
    // `given` holds the keys the tree really contains, not those filled from defaults. Testing the
    // values instead would take a default for the user's choice and report conflicts nobody wrote.
    const bool discrete = given.count("process.a") || given.count("process.b");
    const bool continuous = given.count("process.num") || given.count("process.den");
    require(!(discrete && continuous), "process", "give either a and b (discrete) or num and den (continuous), not both");
    if (given.count("process.fmu")) {
        require(!discrete && !continuous, "process.fmu",
                "an FMU is the whole process: give it in place of a and b or num and den, not with them");
        require(!ps.fmu.empty(), "process.fmu", "must name the FMU file");
        for (const char* key : {"process.delay", "process.dead_time", "process.gain"})
            require(!given.count(key), key,
                    "belongs to a built-in process; an FMU's own dynamics come from the FMU (its parameters go into "
                    "process.fmu_parameters)");
        require(ps.changes.empty(), "process.change",
                "changes the coefficients of a built-in process; an FMU process has none (vary "
                "process.fmu_parameters instead)");
        // The kind follows from which keys are given, and the rules further down rely on it.
        // Neither a nor b was given on this path, so what they hold came from defaults and is
        // cleared.
        ps.kind = ProcessKind::Fmu;
        ps.a.clear();
        ps.b.clear();
    } else {
        for (const char* key : {"process.fmu_input", "process.fmu_output", "process.fmu_parameters", "process.fmu_step"})
            require(!given.count(key), key, "belongs to an FMU process: give process.fmu too");
        if (continuous) {
            require(given.count("process.num") > 0, "process.num", "missing: the numerator of the transfer function");
            require(given.count("process.den") > 0, "process.den", "missing: the denominator of the transfer function");
            ps.kind = ProcessKind::Continuous;
            ps.a.clear();
            ps.b.clear();
        } else {
            // Also the case when neither pair is given: the process is then discrete, with a and b
            // as the key table left them.
            ps.kind = ProcessKind::Discrete;
        }
    }
    // Tests the value and not whether the key was given, so a continuous process may write delay =
    // 0. An FMU process may not, as any delay was refused above.
    require(ps.kind == ProcessKind::Discrete || ps.delay == 0, "process.delay",
            "belongs to a discrete process (a, b); a continuous one takes dead_time in seconds");
    // The bound depends on T0 and can only be checked once both are read: with T0 = 0.5 the limit
    // is 50 s, so 60 s is refused.
    if (ps.dead_time > 100 * s.T0) {
        std::ostringstream what;
        what << "must be from 0 to 100 sample periods (100·T0 = " << 100 * s.T0 << " s), got " << ps.dead_time;
        fail("process.dead_time", what.str());
    }
    require(ps.kind == ProcessKind::Continuous || !given.count("process.dead_time") || ps.dead_time == 0.0,
            "process.dead_time", "belongs to a continuous process (num, den); a discrete one takes delay in samples");
    // Needs ps.kind settled above. Entries are counted from 0 in the messages, and a change that
    // gives only a time and a gain suits either kind.
    for (size_t i = 0; i < ps.changes.size(); ++i) {
        const std::string key = "process.change[" + std::to_string(i) + "]";
        const ProcessChange& c = ps.changes[i];
        require(!(ps.kind == ProcessKind::Continuous && (c.a || c.b)), key,
                "a and b change a discrete process; this one is continuous");
        require(!(ps.kind == ProcessKind::Discrete && (c.num || c.den)), key,
                "num and den change a continuous process; this one is discrete");
    }

    // Zero is what a left-out order reads as; it means the model order of the synthesis block.
    const int order = s.estimator.order;
    require(order == 0 || order == 2 || order == 3, "estimator.order", "must be 2 or 3 (or left out)");

    const SetpointSettings& ws = s.setpoint;
    if (ws.kind == SetpointKind::Steps) {
        // Checked before the comparison of sizes, because two empty lists would match each other.
        // Equal neighbouring times pass: 10, 10, 20 is accepted.
        require(!ws.times.empty(), "setpoint.times", "missing: the times of the steps");
        require(ws.values.size() == ws.times.size(), "setpoint.values", "needs one value per entry of setpoint.times");
        for (size_t i = 1; i < ws.times.size(); ++i)
            require(ws.times[i] >= ws.times[i - 1], "setpoint.times", "must be in increasing order");
    }

    // Only the names are checked here; read_data_files opens the file after all the rules between
    // keys have passed.
    if (ws.kind == SetpointKind::File) {
        require(!ws.file.empty(), "setpoint.file", "missing: the CSV file that holds the set point");
        require(!ws.column.empty(), "setpoint.column", "missing: the column of the set point in setpoint.file");
    }
    if (ps.load_file.empty()) {
        for (const char* key : {"process.load_column", "process.load_time_column", "process.load_hold"})
            require(!given.count(key), key, "belongs to a recorded load: give process.load_file too");
    } else {
        require(!ps.load_column.empty(), "process.load_column", "missing: the column of the load in process.load_file");
    }

    require(s.actuator.umin < s.actuator.umax, "actuator.umax", "must be above actuator.umin");
    require(s.metrics.rise_low < s.metrics.rise_high, "metrics.rise_high", "must be above metrics.rise_low");
    // Each window is compared with the one before it, so n windows give n - 1 comparisons. With 5
    // windows, growth_windows may be 4 at most.
    require(s.verdict.growth_windows < s.verdict.windows, "verdict.growth_windows", "must be below verdict.windows");
    require(s.safety.y_min < s.safety.y_max, "safety.y_max", "must be above safety.y_min");
}

// Reads a recorded signal: the column (and the time column) of a CSV file, every value a finite number within
// the signal levels, the times increasing. Any fault is the scenario's, named by its key.
std::shared_ptr<const RecordedSignal> read_recorded(const std::string& section, const std::string& prefix,
                                                    const std::string& file, const std::string& column,
                                                    const std::string& time_column, const std::string& hold,
                                                    double T0, const std::string& base_dir) {
    // Rebuilds the full key names for the messages: "process" and "load_" give process.load_file,
    // "setpoint" and an empty prefix give setpoint.file.
    const std::string file_key = section + "." + prefix + "file";
    const std::string time_key = section + "." + prefix + "time_column";
    std::filesystem::path path(file);
    if (path.is_relative() && !base_dir.empty()) path = std::filesystem::path(base_dir) / path;
    auto signal = std::make_shared<RecordedSignal>();
    signal->path = path.string();
    // The optional is dereferenced without a test, so `hold` must already be one of the names in
    // hold_kind_names when this is called.
    signal->hold = *kind_from_name(hold_kind_names, hold);
    // The order of the selectors fixes the order of the result: index 0 of data.columns and
    // data.names is the signal, index 1 the time, which exists only when a time column is named.
    std::vector<ColumnSelector> sel = {parse_column_selector(column)};
    if (!time_column.empty()) sel.push_back(parse_column_selector(time_column));
    CsvColumns data;
    try {
        data = read_csv_columns(signal->path, sel);
    } catch (const CsvError& e) {
        // A file that cannot be read is an input/output failure, named by its key; one whose text is not
        // the data asked for is the scenario's.
        if (e.kind() == CsvError::Kind::io) throw OutputError(file_key + ": " + e.what(), {file_key, "", ""});
        fail(file_key, e.what());
    }
    if (data.rows() == 0) fail(file_key, signal->path + ": no rows of data below the header");
    signal->value = std::move(data.columns[0]);
    for (size_t i = 0; i < signal->value.size(); ++i)
        if (std::fabs(signal->value[i]) > limits::level) {
            // The range in the message is written out by hand, so it has to change together with
            // limits::level. The line number comes from data.lines, which ties a row to its place
            // in the file.
            std::ostringstream what;
            what << signal->path << ":" << data.lines[i] << ": " << data.names[0] << ": " << signal->value[i]
                 << " is outside the signal levels [-1e9, 1e9]";
            fail(file_key, what.str());
        }
    // Without a time column, sample i lies at i·T0: 0, 0.5, 1.0 for T0 = 0.5. Multiplying instead
    // of adding T0 each time keeps rounding errors from piling up.
    if (time_column.empty()) {
        signal->time.resize(signal->value.size());
        for (size_t i = 0; i < signal->time.size(); ++i) signal->time[i] = static_cast<double>(i) * T0;
    } else {
        signal->time = std::move(data.columns[1]);
        // Written as a negated "greater than", so that equal times are refused too: no two samples
        // may share a time.
        for (size_t i = 1; i < signal->time.size(); ++i)
            if (!(signal->time[i] > signal->time[i - 1])) {
                std::ostringstream what;
                // With the default six digits, 1000000.2 and 1000000.1 would both print as 1e+06
                // and hide the fault; 17 digits tell any two doubles apart.
                what.precision(17);
                what << signal->path << ":" << data.lines[i] << ": " << data.names[1] << ": the times must increase, got "
                     << signal->time[i - 1] << " then " << signal->time[i];
                fail(time_key, what.str());
            }
    }
    return signal;
}

// Null until a program registers an opener; scenarios without an FMU load all the same. It is a
// plain pointer without a lock, so it must be set before several threads load scenarios.
PlantFileOpener g_plant_file_opener = nullptr;

// Opens the FMU of an FMU process: its path joined to the scenario's folder and made absolute, so that the
// printed scenario runs from anywhere.
void open_plant_file(Scenario& s, const std::string& base_dir) {
    ProcessSettings& ps = s.process;
    ps.fmu_plant.reset();
    if (ps.kind != ProcessKind::Fmu) return;
    std::filesystem::path path(ps.fmu);
    if (path.is_relative() && !base_dir.empty()) path = std::filesystem::path(base_dir) / path;
    std::error_code ec;
    // The error_code form does not throw; if the absolute path cannot be formed, the joined path
    // is used. lexically_normal then tidies the text without touching the disk:
    // /runs/a/../plant.fmu becomes /runs/plant.fmu.
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    ps.fmu = (ec ? path : absolute).lexically_normal().string();
    require(g_plant_file_opener != nullptr, "process.fmu", "this program cannot import FMUs");
    // The opener receives the whole settings, so ps.fmu must already hold the resolved path and T0
    // must have been read.
    ps.fmu_plant = g_plant_file_opener(ps, s.T0);
}

// The set point's file is read only when the kind is `file`; a name given under another kind is
// not opened. A load file is read whenever one is named.
void read_data_files(Scenario& s, const std::string& base_dir) {
    SetpointSettings& ws = s.setpoint;
    ws.recorded.reset();
    if (ws.kind == SetpointKind::File)
        ws.recorded = read_recorded("setpoint", "", ws.file, ws.column, ws.time_column, ws.hold, s.T0, base_dir);
    ProcessSettings& ps = s.process;
    ps.load_recorded.reset();
    if (!ps.load_file.empty())
        ps.load_recorded = read_recorded("process", "load_", ps.load_file, ps.load_column, ps.load_time_column,
                                         ps.load_hold, s.T0, base_dir);
}

// Turns a tree into a Scenario: each table's rows fill their fields and note which keys were
// given, then the rules between keys run, and only then are files opened. That order matters,
// because check_across_keys settles the process kind that open_plant_file tests and makes sure the
// needed columns are named.
Scenario read(const toml::table& root, const std::string& base_dir) {
    Scenario s;
    Reader top(&root, "");
    std::set<std::string> given;
    // Static, so that top_known always points at something that outlives the loop, as do the lists
    // of table_rows it is set to later.
    static const std::vector<std::string> no_names;
    const std::vector<std::string>* top_known = &no_names;
    for (const TableRows& table : table_rows()) {
        // Empty for the top level, whose keys go through `top` itself; every other section gets a
        // reader of its own table.
        std::optional<Reader> own;
        if (!table.section.empty()) own.emplace(top.table(table.section), table.section);
        Reader& r = own ? *own : top;
        for (const auto& [row, name] : table.rows) {
            if (r.has(name)) given.insert(row->key);
            row->read(r, name, s);
        }
        if (own) own->check_unknown(table.known);
        else top_known = &table.known;
    }
    // Comes after the loop, so the keys inside the sections are checked ahead of stray names at
    // the top level.
    top.check_unknown(*top_known);
    check_across_keys(s, given);
    read_data_files(s, base_dir);
    open_plant_file(s, base_dir);
    return s;
}

} // namespace

// Defined here so that the header needs no TOML types. The constructor fills it once; afterwards
// it is reached only through a pointer to const, which lets copies and threads share it.
struct ParsedScenario::Tree {
    toml::table root;
    std::string base_dir;
    TuningOrigin origin;
};

ParsedScenario::ParsedScenario(const std::string& toml_text, const std::string& source,
                               const std::vector<std::string>& overrides, const std::string& base_dir) {
    auto tree = std::make_shared<Tree>();
    tree->base_dir = base_dir;
    try {
        tree->root = toml::parse(toml_text, source);
    } catch (const toml::parse_error& e) {
        // Gives the message the form source:line:column: description, with the position at which
        // the parser stopped.
        std::ostringstream msg;
        msg << source << ":" << e.source().begin.line << ":" << e.source().begin.column << ": " << e.description();
        throw ScenarioError(msg.str());
    }
    // A scenario without a single key is the built-in one (the table's defaults make a different, plainer
    // loop; a file that sets any key starts from them).
    if (tree->root.empty())
        tree->root = toml::parse(std::string_view(default_scenario_toml()), std::string_view("(built-in scenario)"));
    // Sits between the built-in text and the overrides on purpose: the built-in keys count as the
    // text's own, the overridden ones do not. As emptiness was tested before any override, an
    // empty text with `T0=0.5` is the built-in scenario with another sample period.
    tree->origin = origin_of(tree->root);
    // Applied in order, so a later override of the same key wins.
    for (const std::string& o : overrides) apply_override(tree->root, o, tree->origin);
    tree_ = std::move(tree);
}

Scenario ParsedScenario::load(const std::vector<std::string>& extra) const {
    // Without further overrides the shared tree can be read directly, which saves copying it. Data
    // files are still read again on each load.
    if (extra.empty()) {
        Scenario s = read(tree_->root, tree_->base_dir);
        note_origin(s, tree_->origin);
        return s;
    }
    // Overrides write into the tree, so they get a copy of it and of the origin. This keeps one
    // run's keys out of the next and lets several threads load at once.
    toml::table root = tree_->root;
    TuningOrigin origin = tree_->origin;
    for (const std::string& o : extra) apply_override(root, o, origin);
    Scenario s = read(root, tree_->base_dir);
    note_origin(s, origin);
    return s;
}

Scenario load_scenario(const std::string& toml_text, const std::string& source,
                       const std::vector<std::string>& overrides, const std::string& base_dir) {
    return ParsedScenario(toml_text, source, overrides, base_dir).load({});
}

std::string read_scenario_text(const std::string& path) {
    // Opening a folder for reading succeeds; the failure comes from the first read and leaves as a
    // system_error. O_CLOEXEC keeps the descriptor from passing to a program started meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw ScenarioError(path + ": cannot read the scenario file: " + std::strerror(errno));
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal may interrupt a read before any data arrives; that is no failure, so the read
        // is repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because close may overwrite errno before the exception is built.
            const int e = errno;
            ::close(fd);
            throw std::system_error(e, std::generic_category(), path + ": cannot read the scenario file");
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        // Checked after every block, so an endless source such as /dev/zero stops soon after
        // 67,108,864 bytes, at most one buffer beyond. A text of exactly that size is accepted.
        if (text.size() > (size_t{64} << 20)) {
            ::close(fd);
            throw ScenarioError(path + ": more than 64 MiB, not a scenario file");
        }
    }
    ::close(fd);
    return text;
}

void set_plant_file_opener(PlantFileOpener opener) { g_plant_file_opener = opener; }
PlantFileOpener plant_file_opener() { return g_plant_file_opener; }

const Scenario& scenario_defaults() {
    // Calls read directly, because load_scenario would take a text without keys for the built-in
    // scenario. The key table's defaults must therefore pass the rules between keys by themselves,
    // or the first call throws.
    static const Scenario defaults = read(toml::table{}, "");
    return defaults;
}

Scenario load_scenario_file(const std::string& path, const std::vector<std::string>& overrides) {
    // The scenario's data files sit beside it, wherever it is run from.
    std::string base = std::filesystem::path(path).parent_path().string();
    // For runs/a.toml the base folder is "runs"; a bare a.toml has an empty parent, which leaves
    // relative data paths to the current folder.
    return load_scenario(read_scenario_text(path), path, overrides, base);
}

nlohmann::json scenario_to_json(const Scenario& s) {
    nlohmann::json j = nlohmann::json::object();
    for (const KeyRow& row : scenario_keys()) {
        if (!row.printed_for(s)) continue;
        // Indexing creates the section's object the first time a row needs it, so a section with
        // no printed row does not appear. The JSON object sorts its names, so the output is
        // alphabetical and not in the key table's order.
        nlohmann::json& slot = row.section().empty() ? j[row.key] : j[row.section()][row.name()];
        row.print(s, slot);
    }
    return j;
}

// A negative indent puts everything on one line. dump throws if a string in the scenario is not
// valid UTF-8.
std::string scenario_json(const Scenario& s, int indent) { return scenario_to_json(s).dump(indent); }

} // namespace selftune::sim
