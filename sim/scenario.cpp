// Reading and checking scenarios: TOML text, --set overrides, every key known, every value in range.
#include "scenario.hpp"

#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

namespace selftune::sim {

// Returns a pointer to a string literal, so it stays valid for the whole program. The text is
// ordinary scenario TOML and must keep to the keys and ranges that read() accepts. Some numbers
// belong together: den = 50, 15, 1 is (10s+1)(5s+1) multiplied out, as the description says, and
// 60 excitation steps at T0 = 1.0 last 60 s, which is also setpoint.start.
const char* default_scenario_toml() {
    return R"(# The built-in scenario: a second-order process with a self-tuning Ziegler-Nichols PID.
name = "default"
description = "Second-order process 1/((10s+1)(5s+1)), ug2_back with law_coef, square-wave set point"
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
synthesis = "ug2_back"

[output]
dir = "selftune-out"
)";
}

namespace {

// Puts the dotted key first, so a message reads "estimator.p0: must be positive and finite". Being
// noreturn, it lets the Reader methods end in a call to it without a return value.
[[noreturn]] void fail(const std::string& key, const std::string& what) {
    throw ScenarioError(key + ": " + what);
}

// Words the actual TOML type for the "expected ..., got ..." messages. The default case takes in
// the date, time and date-time nodes.
std::string type_name(const toml::node& n) {
    switch (n.type()) {
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a number";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::array: return "an array";
    case toml::node_type::table: return "a table";
    default: return "a date or time";
    }
}

// Reads the keys of one table, remembering which were read so that the rest can be reported as unknown.
class Reader {
public:
    // A null table stands for a section left out of the file: lookups then find nothing, the
    // getters give their defaults and check_unknown() passes. That is why read() needs no separate
    // path for a missing section.
    Reader(const toml::table* t, std::string prefix) : t_(t), prefix_(std::move(prefix)) {}

    // The full dotted name used in messages: "p0" under the prefix "estimator" gives
    // "estimator.p0", while the root reader has an empty prefix and adds no dot.
    std::string key(const std::string& k) const { return prefix_.empty() ? k : prefix_ + "." + k; }
    // Only looks and does not mark the key as read. A key tested with has() must still go through
    // node() or a getter, or check_unknown() will reject it.
    bool has(const std::string& k) const { return t_ && t_->contains(k); }

    // The getters fetch their value through here, which is what marks a key as known. The key is
    // recorded even when it is absent, which does no harm because check_unknown() walks the table
    // and not the set.
    const toml::node* node(const std::string& k) {
        seen_.insert(k);
        return t_ ? t_->get(k) : nullptr;
    }

    // A finite number; allow_inf admits +-inf too (a limit or a bound that is not there).
    double number(const std::string& k, double def, bool allow_inf = false) {
        const toml::node* n = node(k);
        if (!n) return def;
        // value_exact matches the TOML type without converting, so a quoted "1.0" is refused. NaN
        // is refused even with allow_inf, which lets callers compare the result without a NaN
        // case.
        if (auto v = n->value_exact<double>()) {
            if (std::isnan(*v) || (!allow_inf && std::isinf(*v)))
                fail(key(k), "expected a finite number, got " + std::to_string(*v));
            return *v;
        }
        // TOML keeps integers and floats apart, so without this step T0 = 1 would be an error
        // where T0 = 1.0 is not.
        if (auto v = n->value_exact<int64_t>()) return static_cast<double>(*v);
        fail(key(k), "expected a number, got " + type_name(*n));
    }
    // Keeps "not given" apart from any given number, for settings where no default could mean
    // "leave as it is".
    std::optional<double> opt_number(const std::string& k) {
        if (!has(k)) {
            seen_.insert(k);
            return std::nullopt;
        }
        // The key is known to exist here, so the 0.0 default is never what comes back.
        return number(k, 0.0);
    }
    long long integer(const std::string& k, long long def) {
        const toml::node* n = node(k);
        if (!n) return def;
        if (auto v = n->value_exact<int64_t>()) return *v;
        if (auto v = n->value_exact<double>()) {
            // Accepts a float that is whole, such as 460.0 or 1e3, and refuses 2.5. The bound of
            // 9e15 lies just under 2^53 (about 9.007e15), so the double still holds whole numbers
            // exactly and the cast to long long cannot overflow.
            if (std::isfinite(*v) && *v == std::trunc(*v) && std::fabs(*v) < 9e15) return static_cast<long long>(*v);
            fail(key(k), "expected a whole number, got " + std::to_string(*v));
        }
        fail(key(k), "expected a whole number, got " + type_name(*n));
    }
    // A whole number within [lo, hi], checked before it is narrowed to an int.
    int integer_in(const std::string& k, long long def, long long lo, long long hi) {
        // The range test has to run on the long long. Narrowed first, 4294967297 would become 1 in
        // a 32-bit int and pass as a valid value. The default goes through the same test.
        const long long v = integer(k, def);
        if (v < lo || v > hi)
            fail(key(k), "must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) + ", got " +
                             std::to_string(v));
        return static_cast<int>(v);
    }
    bool boolean(const std::string& k, bool def) {
        const toml::node* n = node(k);
        if (!n) return def;
        if (auto v = n->value_exact<bool>()) return *v;
        fail(key(k), "expected true or false, got " + type_name(*n));
    }
    std::string string(const std::string& k, const std::string& def) {
        const toml::node* n = node(k);
        if (!n) return def;
        if (auto v = n->value_exact<std::string>()) return *v;
        fail(key(k), "expected a string, got " + type_name(*n));
    }
    // Returns nullopt for a missing key but an empty vector for an empty array, so callers can
    // tell the two apart. Integers and floats may be mixed in one array, and an error names the
    // element, as in process.num[1].
    std::optional<std::vector<double>> numbers(const std::string& k) {
        const toml::node* n = node(k);
        if (!n) return std::nullopt;
        const toml::array* a = n->as_array();
        if (!a) fail(key(k), "expected an array of numbers, got " + type_name(*n));
        std::vector<double> out;
        for (size_t i = 0; i < a->size(); ++i) {
            const toml::node& e = *a->get(i);
            if (auto v = e.value_exact<double>()) {
                if (!std::isfinite(*v))
                    fail(key(k) + "[" + std::to_string(i) + "]", "expected a finite number, got " + std::to_string(*v));
                out.push_back(*v);
            }
            else if (auto w = e.value_exact<int64_t>()) out.push_back(static_cast<double>(*w));
            else fail(key(k) + "[" + std::to_string(i) + "]", "expected a number, got " + type_name(e));
        }
        return out;
    }
    // A table of name = number pairs (tuning inputs, dialog parameters).
    std::map<std::string, double> number_table(const std::string& k) {
        const toml::node* n = node(k);
        std::map<std::string, double> out;
        if (!n) return out;
        const toml::table* t = n->as_table();
        if (!t) fail(key(k), "expected a table of name = number, got " + type_name(*n));
        // The sub-reader serves number() and its error messages, which then carry the full dotted
        // key. It has no check_unknown() call because the names in such a table are free: each one
        // found is taken into the map.
        Reader sub(t, key(k));
        for (auto&& [name, value] : *t) {
            (void)value;
            out[std::string(name.str())] = sub.number(std::string(name.str()), 0.0);
        }
        return out;
    }
    // The result points into the parsed tree and is not owned by the caller. Null means the
    // section is absent, which the Reader constructor accepts; a key of another type is an error,
    // not an absence.
    const toml::table* table(const std::string& k) {
        const toml::node* n = node(k);
        if (!n) return nullptr;
        if (!n->as_table()) fail(key(k), "expected a table, got " + type_name(*n));
        return n->as_table();
    }

    // Must come after the last read of this table, since a key not yet read counts as unknown. It
    // covers one level only, so nested tables need their own Reader and their own call. This is
    // what turns a misspelt key into an error instead of a silently used default.
    void check_unknown() const {
        if (!t_) return;
        for (auto&& [name, value] : *t_) {
            (void)value;
            if (!seen_.count(std::string(name.str())))
                fail(key(std::string(name.str())), "unknown key");
        }
    }

private:
    // Borrowed: the parsed table must outlive the Reader.
    const toml::table* t_;
    std::string prefix_;
    std::set<std::string> seen_;
};

// An ordinary function, so the arguments are evaluated even when ok is true. A message must not
// use anything that is valid only when the check fails, or only when it holds.
void require(bool ok, const std::string& key, const std::string& what) {
    if (!ok) fail(key, what);
}

// Puts one key=value override into the table, creating the tables on its dotted path.
void apply_override(toml::table& root, const std::string& text) {
    // Splits at the first '=', so the value may itself contain that sign.
    const size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0)
        throw ScenarioError("--set " + text + ": expected key=value, e.g. estimator.forgetting=0.98");
    // Allows blanks around both halves, so "T0 = 2" works like "T0=2".
    auto trim = [](std::string s) {
        const size_t b = s.find_first_not_of(" \t");
        const size_t e = s.find_last_not_of(" \t");
        return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    };
    const std::string path = trim(text.substr(0, eq));
    const std::string value = trim(text.substr(eq + 1));
    std::vector<std::string> parts;
    // Every dot separates, so a key whose own name contains a dot cannot be reached by an
    // override.
    std::stringstream ss(path);
    for (std::string p; std::getline(ss, p, '.');) {
        if (p.empty()) throw ScenarioError("--set " + text + ": empty part in key '" + path + "'");
        parts.push_back(p);
    }
    toml::table* t = &root;
    std::string so_far;
    // Walks all parts but the last, which names the value itself. For estimator.forgetting it
    // steps into estimator; for a top-level key such as steps the loop does not run and t stays at
    // the root. A misspelt section is created here without complaint and then rejected by read()
    // as an unknown key.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        so_far += (i ? "." : "") + parts[i];
        toml::node* n = t->get(parts[i]);
        if (!n) {
            t->insert(parts[i], toml::table{});
            // Looked up again because the walk must go on in the table stored in the tree, not in
            // the temporary that was inserted.
            n = t->get(parts[i]);
        }
        if (!n->as_table()) throw ScenarioError(so_far + ": is not a table, so --set " + path + " cannot go into it");
        t = n->as_table();
    }
    toml::table parsed;
    try {
        // Lets the TOML parser decide the type by wrapping the value in a one-key document: 0.98
        // becomes a float, true a boolean, [1.0, 0.5] an array. A word such as ug2_back is not a
        // TOML value, so it throws and is stored as a string below, which spares the user quoting
        // it in the shell.
        parsed = toml::parse("v = " + value);
    } catch (const toml::parse_error&) {
        parsed = toml::table{};
        parsed.insert("v", value); // a bare word: a string
    }
    // Replaces a value already in the file. Its type is not compared with the old one; read()
    // checks it like any value from the file.
    t->insert_or_assign(parts.back(), std::move(*parsed.get("v")));
}

// Reads one change entry. Only "at" is required, and the other fields stay nullopt when not given.
// Whether a, b or num, den suit the process is left to the caller, which knows if it is discrete
// or continuous.
ProcessChange read_change(const toml::table& t, const std::string& prefix) {
    Reader r(&t, prefix);
    ProcessChange c;
    require(r.has("at"), prefix + ".at", "missing: the time of the change, in seconds");
    c.at = r.number("at", 0.0);
    require(c.at >= 0.0, prefix + ".at", "must be 0 or later");
    c.a = r.numbers("a");
    c.b = r.numbers("b");
    c.num = r.numbers("num");
    c.den = r.numbers("den");
    c.gain = r.opt_number("gain");
    r.check_unknown();
    return c;
}

// Turns the merged tree into a checked Scenario. Each section has its own Reader in its own block,
// closed by check_unknown(), and most defaults are the values a fresh Scenario already holds. The
// first fault found throws, so no partly filled Scenario is returned. T0 has to be read before the
// process section, which uses it for the dead_time limit.
Scenario read(const toml::table& root) {
    Scenario s;
    Reader r(&root, "");
    s.name = r.string("name", s.name);
    s.description = r.string("description", "");
    s.T0 = r.number("T0", s.T0);
    require(std::isfinite(s.T0) && s.T0 > 0, "T0", "the sample period must be positive and finite");
    s.steps = r.integer("steps", s.steps);
    require(s.steps >= 1, "steps", "must be at least 1");
    const long long seed = r.integer("seed", 1);
    s.seed = static_cast<unsigned long long>(seed);

    {
        Reader p(r.table("process"), "process");
        ProcessSettings& ps = s.process;
        auto a = p.numbers("a"), b = p.numbers("b"), num = p.numbers("num"), den = p.numbers("den");
        // Tests whether the arrays were given, not what they hold. One of the pair is enough to
        // choose the form; with none of the four the process is discrete.
        const bool discrete = a || b;
        const bool continuous = num || den;
        require(!(discrete && continuous), "process", "give either a and b (discrete) or num and den (continuous), not both");
        if (continuous) {
            require(num.has_value(), "process.num", "missing: the numerator of the transfer function");
            require(den.has_value(), "process.den", "missing: the denominator of the transfer function");
            ps.continuous = true;
            ps.num = *num;
            ps.den = *den;
        } else {
            // Each array falls back on its own, so giving only b keeps the default a.
            ps.a = a ? *a : std::vector<double>{-1.5, 0.7};
            ps.b = b ? *b : std::vector<double>{1.0, 0.5};
        }
        ps.delay = p.integer_in("delay", 0, 0, 100);
        require(ps.delay >= 0 && ps.delay <= 100, "process.delay", "must be a whole number of samples from 0 to 100");
        // Goes by the value, so an explicit delay = 0 is accepted with a continuous process.
        require(!ps.continuous || ps.delay == 0, "process.delay",
                "belongs to a discrete process (a, b); a continuous one takes dead_time in seconds");
        ps.dead_time = p.number("dead_time", 0.0);
        // The limit scales with the sample period: at T0 = 1.0 it is 100 s, at T0 = 0.1 it is 10
        // s.
        require(std::isfinite(ps.dead_time) && ps.dead_time >= 0 && ps.dead_time <= 100 * s.T0, "process.dead_time",
                "must be from 0 to 100 sample periods");
        require(ps.continuous || !p.has("dead_time") || ps.dead_time == 0.0, "process.dead_time",
                "belongs to a continuous process (num, den); a discrete one takes delay in samples");
        ps.gain = p.number("gain", 1.0);
        require(std::isfinite(ps.gain), "process.gain", "must be finite");
        ps.noise = p.number("noise", 0.0);
        require(std::isfinite(ps.noise) && ps.noise >= 0, "process.noise", "must be 0 or more");
        ps.load = p.number("load", 0.0);
        require(std::isfinite(ps.load), "process.load", "must be finite");
        ps.load_at = p.number("load_at", 0.0);
        // Fetched with node(), which also marks "change" as read; the array is then taken apart by
        // hand because its entries are tables.
        if (const toml::node* ch = p.node("change")) {
            const toml::array* arr = ch->as_array();
            require(arr != nullptr, "process.change", "expected an array of tables ([[process.change]])");
            for (size_t i = 0; i < arr->size(); ++i) {
                // The index counts from 0 and becomes the prefix of the entry's Reader, giving
                // messages such as "process.change[0].at: must be 0 or later".
                const std::string key = "process.change[" + std::to_string(i) + "]";
                const toml::table* t = arr->get(i)->as_table();
                require(t != nullptr, key, "expected a table with at and the new values");
                ps.changes.push_back(read_change(*t, key));
                const ProcessChange& c = ps.changes.back();
                // A change must use the same form as the process it alters, since the process
                // settings are filled for one form only. A gain is allowed with either.
                require(!(ps.continuous && (c.a || c.b)), key, "a and b change a discrete process; this one is continuous");
                require(!(!ps.continuous && (c.num || c.den)), key, "num and den change a continuous process; this one is discrete");
            }
        }
        p.check_unknown();
    }
    {
        Reader e(r.table("estimator"), "estimator");
        EstimatorSettings& es = s.estimator;
        es.order = e.integer_in("order", 0, 0, 3);
        // 0 is the value of a missing order and passes; the range above still admits 1, which is
        // refused here.
        require(es.order == 0 || es.order == 2 || es.order == 3, "estimator.order", "must be 2 or 3 (or left out)");
        es.forgetting = e.number("forgetting", es.forgetting);
        require(es.forgetting > 0 && es.forgetting <= 1, "estimator.forgetting", "must be in (0, 1]");
        es.directional = e.boolean("directional", false);
        es.p0 = e.number("p0", es.p0);
        require(std::isfinite(es.p0) && es.p0 > 0, "estimator.p0", "must be positive and finite");
        // Infinity is admitted and means no limit on the trace.
        es.trace_max = e.number("trace_max", es.trace_max, true);
        require(es.trace_max > 0, "estimator.trace_max", "must be positive");
        // theta0 has two forms, an array of numbers or the string "true". The TOML boolean true is
        // neither and ends in the error from numbers(). The has() test comes first because node()
        // returns null for a missing key.
        if (e.has("theta0") && e.node("theta0")->is_string()) {
            require(e.string("theta0", "") == "true", "estimator.theta0", "expected an array of numbers or \"true\"");
            es.theta0_true = true;
        } else if (auto t = e.numbers("theta0")) {
            es.theta0 = *t;
        }
        es.frozen = e.boolean("frozen", false);
        e.check_unknown();
    }
    {
        Reader x(r.table("excitation"), "excitation");
        ExcitationSettings& xs = s.excitation;
        xs.steps = x.integer_in("steps", 0, 0, 2147483647);
        require(xs.steps >= 0, "excitation.steps", "must be 0 or more");
        xs.amplitude = x.number("amplitude", xs.amplitude);
        xs.offset = x.number("offset", xs.offset);
        // The upper end is the largest 32-bit int, the most that integer_in() can hand back
        // without loss.
        xs.hold = x.integer_in("hold", 1, 1, 2147483647);
        require(xs.hold >= 1, "excitation.hold", "must be at least 1");
        x.check_unknown();
    }
    {
        Reader w(r.table("setpoint"), "setpoint");
        SetpointSettings& ws = s.setpoint;
        ws.kind = w.string("kind", ws.kind);
        static const std::set<std::string> kinds = {"constant", "steps", "square", "ramp", "sine"};
        require(kinds.count(ws.kind) > 0, "setpoint.kind", "'" + ws.kind + "' is none of constant, steps, square, ramp, sine");
        ws.value = w.number("value", ws.value);
        ws.amplitude = w.number("amplitude", ws.amplitude);
        ws.offset = w.number("offset", ws.offset);
        ws.period = w.number("period", ws.period);
        require(std::isfinite(ws.period) && ws.period > 0, "setpoint.period", "must be positive");
        ws.start = w.number("start", ws.start);
        ws.slope = w.number("slope", ws.slope);
        if (auto t = w.numbers("times")) ws.times = *t;
        if (auto v = w.numbers("values")) ws.values = *v;
        // Times and values are checked for this kind only. With another kind they are still read,
        // so their presence is not reported as unknown.
        if (ws.kind == "steps") {
            require(!ws.times.empty(), "setpoint.times", "missing: the times of the steps");
            require(ws.values.size() == ws.times.size(), "setpoint.values", "needs one value per entry of setpoint.times");
            // Equal neighbours pass and only a step back in time is refused: 10, 10, 20 is
            // accepted, 10, 5 is not. Starting at 1 leaves a single step with nothing to compare.
            for (size_t i = 1; i < ws.times.size(); ++i)
                require(ws.times[i] >= ws.times[i - 1], "setpoint.times", "must be in increasing order");
        }
        w.check_unknown();
    }
    {
        Reader c(r.table("controller"), "controller");
        ControllerSettings& cs = s.controller;
        cs.synthesis = c.string("synthesis", cs.synthesis);
        cs.law = c.string("law", "");
        cs.tuning = c.number_table("tuning");
        cs.parameters = c.number_table("parameters");
        cs.law_parameters = c.number_table("law_parameters");
        c.check_unknown();
    }
    {
        Reader a(r.table("actuator"), "actuator");
        ActuatorSettings& as = s.actuator;
        // Either limit may be infinite, which leaves that side open. The strict comparison below
        // also refuses umin equal to umax, where u could take one value only.
        as.umin = a.number("umin", as.umin, true);
        as.umax = a.number("umax", as.umax, true);
        require(!std::isnan(as.umin), "actuator.umin", "must be a number");
        require(!std::isnan(as.umax), "actuator.umax", "must be a number");
        require(as.umin < as.umax, "actuator.umax", "must be above actuator.umin");
        as.hold_nonfinite = a.boolean("hold_nonfinite", true);
        a.check_unknown();
    }
    {
        Reader o(r.table("output"), "output");
        OutputSettings& os = s.output;
        os.dir = o.string("dir", os.dir);
        require(!os.dir.empty(), "output.dir", "must not be empty");
        os.csv = o.boolean("csv", true);
        os.plot = o.boolean("plot", true);
        os.plot_format = o.string("plot_format", os.plot_format);
        require(os.plot_format == "svg" || os.plot_format == "pdf" || os.plot_format == "png", "output.plot_format",
                "'" + os.plot_format + "' is none of svg, pdf, png");
        os.plot_points = o.integer_in("plot_points", os.plot_points, 10, 10000000);
        require(os.plot_points >= 10, "output.plot_points", "must be at least 10");
        o.check_unknown();
    }
    // Runs last, once each section has been requested through r.table(), since that is what marks
    // the section names as known.
    r.check_unknown();
    return s;
}

} // namespace

// Overrides go into the parsed tree before read(), so they meet the same checks as the file, and a
// value the file lacks may come from an override. They are applied in order, so the last one for a
// key wins. The source serves only to locate syntax errors, as source:line:column.
Scenario load_scenario(const std::string& toml_text, const std::string& source,
                       const std::vector<std::string>& overrides) {
    toml::table root;
    try {
        root = toml::parse(toml_text, source);
    } catch (const toml::parse_error& e) {
        std::ostringstream msg;
        msg << source << ":" << e.source().begin.line << ":" << e.source().begin.column << ": " << e.description();
        throw ScenarioError(msg.str());
    }
    for (const std::string& o : overrides) apply_override(root, o);
    return read(root);
}

// Reads the whole file as it is, without newline translation, and passes the path on as the
// source, so syntax errors name the file.
Scenario load_scenario_file(const std::string& path, const std::vector<std::string>& overrides) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ScenarioError(path + ": cannot read the scenario file");
    std::stringstream ss;
    ss << in.rdbuf();
    return load_scenario(ss.str(), path, overrides);
}

// The indent goes straight to the JSON library's dump(), where a negative value gives a single
// line.
std::string scenario_json(const Scenario& s, int indent) { return scenario_to_json(s).dump(indent); }

// Writes the settings as resolved, with defaults and overrides filled in, not the text that was
// read. A new setting has to be added here as well as in read(), or it will not show in the
// output.
nlohmann::json scenario_to_json(const Scenario& s) {
    using nlohmann::json;
    // JSON has no infinity or NaN, and the library would write null for them. Used for trace_max,
    // umin and umax, the settings the reader allows to be infinite.
    auto num = [](double v) -> json { return std::isfinite(v) ? json(v) : json(v > 0 ? "inf" : (v < 0 ? "-inf" : "nan")); };
    json j;
    j["name"] = s.name;
    j["description"] = s.description;
    j["T0"] = s.T0;
    j["steps"] = s.steps;
    j["seed"] = s.seed;
    json p;
    // Only the form in use is written, so the output never shows both delay and dead_time.
    if (s.process.continuous) {
        p["num"] = s.process.num;
        p["den"] = s.process.den;
        p["dead_time"] = s.process.dead_time;
    } else {
        p["a"] = s.process.a;
        p["b"] = s.process.b;
        p["delay"] = s.process.delay;
    }
    p["gain"] = s.process.gain;
    p["noise"] = s.process.noise;
    p["load"] = s.process.load;
    p["load_at"] = s.process.load_at;
    // Set before the loop so that a process without changes gives an empty array and not a missing
    // key.
    p["change"] = json::array();
    for (const ProcessChange& c : s.process.changes) {
        json cj;
        cj["at"] = c.at;
        // Only the values the change sets are written; a field left out here was not given.
        if (c.a) cj["a"] = *c.a;
        if (c.b) cj["b"] = *c.b;
        if (c.num) cj["num"] = *c.num;
        if (c.den) cj["den"] = *c.den;
        if (c.gain) cj["gain"] = *c.gain;
        p["change"].push_back(cj);
    }
    j["process"] = p;
    json e;
    e["order"] = s.estimator.order;
    e["forgetting"] = s.estimator.forgetting;
    e["directional"] = s.estimator.directional;
    e["p0"] = s.estimator.p0;
    e["trace_max"] = num(s.estimator.trace_max);
    // Keeps the two forms the reader accepts: the string "true" or the array of numbers.
    if (s.estimator.theta0_true) e["theta0"] = "true";
    else e["theta0"] = s.estimator.theta0;
    e["frozen"] = s.estimator.frozen;
    j["estimator"] = e;
    j["excitation"] = {{"steps", s.excitation.steps},
                       {"amplitude", s.excitation.amplitude},
                       {"offset", s.excitation.offset},
                       {"hold", s.excitation.hold}};
    const SetpointSettings& w = s.setpoint;
    // The double braces matter: a list of pairs that start with a string becomes a JSON object.
    // From here on only the keys belonging to the kind are added, so a square wave gets amplitude,
    // period, offset and start, while a value given for another kind is dropped from the output.
    json wj = {{"kind", w.kind}};
    if (w.kind == "constant") wj["value"] = w.value;
    if (w.kind == "steps") {
        wj["times"] = w.times;
        wj["values"] = w.values;
    }
    if (w.kind == "square" || w.kind == "sine") {
        wj["amplitude"] = w.amplitude;
        wj["period"] = w.period;
    }
    if (w.kind == "ramp") wj["slope"] = w.slope;
    if (w.kind == "square" || w.kind == "sine" || w.kind == "ramp") {
        wj["offset"] = w.offset;
        wj["start"] = w.start;
    }
    j["setpoint"] = wj;
    j["controller"] = {{"synthesis", s.controller.synthesis},
                       {"law", s.controller.law},
                       {"tuning", s.controller.tuning},
                       {"parameters", s.controller.parameters},
                       {"law_parameters", s.controller.law_parameters}};
    j["actuator"] = {{"umin", num(s.actuator.umin)}, {"umax", num(s.actuator.umax)}, {"hold_nonfinite", s.actuator.hold_nonfinite}};
    j["output"] = {{"dir", s.output.dir},
                   {"csv", s.output.csv},
                   {"plot", s.output.plot},
                   {"plot_format", s.output.plot_format},
                   {"plot_points", s.output.plot_points}};
    return j;
}

} // namespace selftune::sim
