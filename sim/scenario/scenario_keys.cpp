// The scenario keys, one row each; a row binds its key to the Scenario member it fills.
#include "scenario/scenario_keys.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "scenario/scenario_reader.hpp"

namespace selftune::sim {

using json = nlohmann::json;

// Splits at the first dot: process.delay gives process. A key without a dot, such as T0, gives the
// empty string, and that is the section name of the top-level keys throughout this code.
std::string KeyRow::section() const {
    const size_t dot = key.find('.');
    return dot == std::string::npos ? std::string() : key.substr(0, dot);
}

// The counterpart of section(): process.delay gives delay, and T0 stays T0. This short name is the
// one looked up inside the section's table when the row is read.
std::string KeyRow::name() const {
    const size_t dot = key.find('.');
    return dot == std::string::npos ? key : key.substr(dot + 1);
}

// Three filters, and a row must pass them all: its bit mask holds the scenario's set-point kind,
// it is not a realtime row in a scenario that is not realtime, and its process kind, if it has
// one, is the scenario's. So process.a is left out for a continuous process, while process.gain,
// built without a process kind, passes the last test for each of them.
bool KeyRow::printed_for(const Scenario& s) const {
    if (!(setpoint_kinds & setpoint_bit(s.setpoint.kind))) return false;
    if (realtime_only && !s.realtime) return false;
    return !process_kind || *process_kind == s.process.kind;
}

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
// The most columns a data file may have (as the CSV reader allows).
constexpr size_t kCsvMaxColumnsForKeys = 10000;

// The shortest text that reads back as v, with a plain exponent: 0.5, 1e6, 1e-6.
std::string shortest(double v) {
    // Infinities are spelled here because C lets printf write either inf or infinity, and the
    // pages and messages need one fixed form.
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char b[40];
    // Tries ever more significant digits until the text reads back as the same double; 17 are
    // enough for every finite one. 0.7 stops at p = 1, 1.25 at p = 3. A NaN equals nothing, itself
    // included, so it runs through all 17 and keeps the last text.
    for (int p = 1; p <= 17; ++p) {
        std::snprintf(b, sizeof b, "%.*g", p, v);
        if (std::strtod(b, nullptr) == v) break;
    }
    std::string s = b;
    const size_t e = s.find('e');
    // %g writes an exponent with a sign and at least two digits. For 1e-06 the mantissa is 1 and
    // the exponent -06: the sign is taken off, the leading zero removed, and the result is 1e-6.
    // With 1e+06 the plus is dropped, which gives 1e6. The zero stripping leaves at least one
    // digit.
    if (e != std::string::npos) {
        std::string mant = s.substr(0, e), ex = s.substr(e + 1);
        const bool neg = ex[0] == '-';
        ex = ex.substr(1);
        while (ex.size() > 1 && ex[0] == '0') ex.erase(0, 1);
        s = mant + "e" + (neg ? "-" : "") + ex;
    }
    return s;
}

// A default as a TOML value: 1.0, 1000.0, 1e6, -inf.
std::string toml_number(double v) {
    // TOML tells integers from floats by how they are written, so a whole value needs a decimal
    // point or an exponent to read as a float. 1000 becomes 1000.0 here; 1e6 is past the limit and
    // gets its exponent from shortest(). Fractions and infinities go to shortest() too.
    if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e6) {
        char b[40];
        std::snprintf(b, sizeof b, "%.1f", v);
        return b;
    }
    return shortest(v);
}

std::string code(const std::string& s) { return "`" + s + "`"; }

// The values a number key accepts, as an interval.
struct Range {
    // The defaults are closed ends at infinity, so Range{} refuses no number, infinities included.
    // Whether an infinity may be given at all is decided apart from the range, by the allow_inf
    // flag of the row builders. A pair such as {0, 1} sets just the ends and leaves both closed.
    double lo = -inf, hi = inf;
    bool lo_open = false, hi_open = false;

    // A NaN makes each comparison false, so it lies in no range, not even in Range{}.
    bool contains(double v) const {
        return (lo_open ? v > lo : v >= lo) && (hi_open ? v < hi : v <= hi);
    }
    bool any_finite() const { return lo == -inf && hi == inf; }
    // inf_ok: an infinite end is itself accepted (a limit that is not there).
    std::string text(bool inf_ok = false) const {
        // An unlimited range gives no text, which leaves the page's Range cell blank. If
        // infinities are accepted, that is worth telling the reader, and the text is [-inf, inf].
        if (any_finite() && !inf_ok) return "";
        // An infinite end gets a round bracket unless infinity itself is accepted. {0, inf} reads
        // [0, inf) for an ordinary number, and [0, inf] with inf_ok. An end marked open is round
        // in either case, so Range{0, inf, true, false} with inf_ok reads (0, inf].
        return std::string(lo_open || (lo == -inf && !inf_ok) ? "(" : "[") + shortest(lo) + ", " + shortest(hi) +
               (hi_open || (hi == inf && !inf_ok) ? ")" : "]");
    }
};

// The values a whole-number key accepts.
struct IntRange {
    // The extremes of long long stand for no limit. text() tests for them so that an unlimited key
    // shows a blank cell and not two 19-digit numbers.
    long long lo = std::numeric_limits<long long>::min(), hi = std::numeric_limits<long long>::max();
    bool any() const {
        return lo == std::numeric_limits<long long>::min() && hi == std::numeric_limits<long long>::max();
    }
    std::string text() const { return any() ? "" : std::to_string(lo) + " to " + std::to_string(hi); }
};

// Builds rows; the field accessor is a generic lambda that gives the member for a Scenario, const or not.
#define FIELD(member) [](auto& sc) -> auto& { return sc.member; }

// The builders below share one pattern. They fill in the texts for the page and two closures: read
// takes a key from the file, checks it and stores it through field; print writes the member back
// as JSON. The closures hold copies of the default and the range, so changing the row's texts
// later does not change what is accepted.
template <class F>
KeyRow number(std::string key, double def, Range range, std::string meaning, F field, bool allow_inf = false) {
    KeyRow r;
    r.key = std::move(key);
    r.type = "number";
    r.default_text = code(toml_number(def));
    r.range_text = range.text(allow_inf);
    r.meaning = std::move(meaning);
    r.read = [def, range, allow_inf, field](Reader& in, const std::string& n, Scenario& s) {
        // The default is handed to the reader and then goes through the same range check as a
        // value from the file, so a row's default has to lie inside its own range.
        const double v = in.number(n, def, allow_inf);
        if (!range.contains(v)) fail(in.key(n), "must be in " + range.text(allow_inf) + ", got " + shortest(v));
        field(s) = v;
    };
    r.print = [field, allow_inf](const Scenario& s, json& out) {
        const double v = field(s);
        // JSON has no number for infinity, so a row that accepts one prints it as the text inf or
        // -inf. Finite values stay numbers.
        out = !allow_inf || std::isfinite(v) ? json(v) : json(v > 0 ? "inf" : "-inf");
    };
    return r;
}

// Two checks guard the range because a value may come as a float node. The first catches whole
// floats beyond the range: steps = 1e30 is reported as 1e30. A float with a fraction, such as 2.5,
// is passed over there and left to in.integer. The second check covers ordinary integers, such as
// steps = 0.
template <class F>
KeyRow integer(std::string key, long long def, IntRange range, std::string meaning, F field) {
    KeyRow r;
    r.key = std::move(key);
    r.type = "integer";
    r.default_text = code(std::to_string(def));
    r.range_text = range.text();
    r.meaning = std::move(meaning);
    r.read = [def, range, field](Reader& in, const std::string& n, Scenario& s) {
        // A whole number too large for an integer (1e30, or a literal past 64 bits) is out of range, as
        // the number it is.
        if (in.has(n))
            if (const auto d = in.node(n)->value_exact<double>(); d && std::isfinite(*d) && *d == std::trunc(*d) &&
                                                                   (*d < static_cast<double>(range.lo) ||
                                                                    *d > static_cast<double>(range.hi)))
                fail(in.key(n), "must be a whole number from " + std::to_string(range.lo) + " to " +
                                    std::to_string(range.hi) + ", got " + shortest(*d));
        // By now a whole float outside the range has been refused with its own value in the
        // message, so the reader does not have to convert a number that long long cannot hold.
        const long long v = in.integer(n, def);
        // Checked before the value is narrowed to the member's type.
        if (v < range.lo || v > range.hi)
            fail(in.key(n), "must be a whole number from " + std::to_string(range.lo) + " to " +
                                std::to_string(range.hi) + ", got " + std::to_string(v));
        using T = std::remove_reference_t<decltype(field(s))>;
        // The member may be of a narrower type than long long. The cast is explicit for that
        // reason, and the range in the row has to fit the member's type, since nothing after this
        // point notices a value that was cut.
        field(s) = static_cast<T>(v);
    };
    r.print = [field](const Scenario& s, json& out) { out = field(s); };
    return r;
}

template <class F>
KeyRow boolean(std::string key, bool def, std::string meaning, F field) {
    KeyRow r;
    r.key = std::move(key);
    r.type = "boolean";
    r.default_text = code(def ? "true" : "false");
    r.meaning = std::move(meaning);
    r.read = [def, field](Reader& in, const std::string& n, Scenario& s) { field(s) = in.boolean(n, def); };
    r.print = [field](const Scenario& s, json& out) { out = field(s); };
    return r;
}

// Characters of UTF-8 text (its bytes other than continuation bytes).
size_t characters(const std::string& s) {
    size_t n = 0;
    // In UTF-8 a continuation byte has the top bits 10, which is what the mask tests. Δy is three
    // bytes, of which one is a continuation byte, so it counts as 2. What is counted is code
    // points: a combining accent counts by itself.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// A string of at most max_chars characters; non_empty refuses "".
template <class F>
KeyRow string(std::string key, std::string def, size_t max_chars, std::string meaning, F field, bool non_empty = false) {
    KeyRow r;
    r.key = std::move(key);
    r.type = "string";
    r.default_text = code("\"" + def + "\"");
    // The wording follows non_empty, as read does below: a string that may be empty has just an
    // upper limit, while one that may not starts at 1.
    r.range_text = (non_empty ? "1 to " : "at most ") + std::to_string(max_chars) + " characters";
    r.meaning = std::move(meaning);
    r.read = [def, non_empty, max_chars, field](Reader& in, const std::string& n, Scenario& s) {
        std::string v = in.string(n, def);
        require(!non_empty || !v.empty(), in.key(n), "must not be empty");
        // The limit is in characters and not in bytes, so a name with accents or Greek letters may
        // take more bytes than max_chars. The count is taken while v still holds its text, before
        // it is moved into the scenario.
        const size_t chars = characters(v);
        require(chars <= max_chars, in.key(n),
                "must be at most " + std::to_string(max_chars) + " characters, got " + std::to_string(chars));
        field(s) = std::move(v);
    };
    r.print = [field](const Scenario& s, json& out) { out = field(s); };
    return r;
}

std::string join(const std::vector<std::string>& names, const std::string& sep, bool as_code) {
    std::string out;
    // The separator goes in front of each name but the first, so an empty list gives an empty
    // string. The page asks for backquotes around the names; the error messages take them plain.
    for (size_t i = 0; i < names.size(); ++i) out += (i ? sep : "") + (as_code ? code(names[i]) : names[i]);
    return out;
}

// A string that is one of a few names.
template <class F>
KeyRow choice(std::string key, std::string def, std::vector<std::string> names, std::string meaning, F field) {
    KeyRow r;
    r.key = std::move(key);
    r.type = "string";
    r.default_text = code("\"" + def + "\"");
    r.range_text = join(names, ", ", true);
    r.meaning = std::move(meaning);
    // The default is looked up in names like a value from the file, so a def that is missing from
    // the list would make each scenario without the key fail. The comparison is exact: upper and
    // lower case differ.
    r.read = [def, names, field](Reader& in, const std::string& n, Scenario& s) {
        std::string v = in.string(n, def);
        bool known = false;
        for (const std::string& k : names) known = known || k == v;
        require(known, in.key(n), "'" + v + "' is none of " + join(names, ", ", false));
        field(s) = std::move(v);
    };
    r.print = [field](const Scenario& s, json& out) { out = field(s); };
    return r;
}

// An array of numbers.
template <class F>
KeyRow numbers(std::string key, std::vector<double> def, std::string meaning, F field) {
    KeyRow r;
    r.key = std::move(key);
    r.type = "array of numbers";
    // An empty default leaves default_text empty, and the page's cell blank, where [] would
    // otherwise stand. process.b, with 1.0 and 0.5, shows [1.0, 0.5].
    if (!def.empty()) {
        std::vector<std::string> v;
        for (double d : def) v.push_back(toml_number(d));
        r.default_text = code("[" + join(v, ", ", false) + "]");
    }
    r.meaning = std::move(meaning);
    r.read = [def, field](Reader& in, const std::string& n, Scenario& s) {
        auto v = in.numbers(n);
        // Here the reader takes no default and returns an optional, so the default is put in at
        // this point. The row checks neither the length nor the size of the numbers; limits such
        // as 1 to 3 coefficients appear just in its meaning text.
        field(s) = v ? *v : def;
    };
    r.print = [field](const Scenario& s, json& out) { out = field(s); };
    return r;
}

// A table of name = number (tuning inputs, dialog parameters), empty by default.
template <class F>
KeyRow number_table(std::string key, std::string meaning, F field) {
    KeyRow r;
    r.key = std::move(key);
    r.type = "table of name = number";
    r.default_text = "`{}`";
    r.meaning = std::move(meaning);
    // The row has no list of accepted names to compare with, because they depend on the block, the
    // law or the FMU that the scenario picks. Each read replaces the whole table; it does not
    // merge into the old one.
    r.read = [field](Reader& in, const std::string& n, Scenario& s) { field(s) = in.number_table(n); };
    r.print = [field](const Scenario& s, json& out) { out = field(s); };
    return r;
}

// A column of a data file: a header name (a string), or a 1-based column number (an integer, or a string of
// digits as the command line takes it).
template <class F>
KeyRow column(std::string key, std::string meaning, F field) {
    KeyRow r;
    r.key = std::move(key);
    r.type = "string or integer";
    r.range_text = "a header name, or 1 to " + std::to_string(kCsvMaxColumnsForKeys);
    r.meaning = std::move(meaning);
    r.read = [field](Reader& in, const std::string& n, Scenario& s) {
        // The node's type decides, so this test must come before in.string. An integer is checked
        // against the column limit and stored as text, so 3 and "3" end up as the same string in
        // the scenario.
        if (in.has(n) && in.node(n)->is_integer()) {
            const long long v = in.integer(n, 0);
            if (v < 1 || v > static_cast<long long>(kCsvMaxColumnsForKeys))
                fail(in.key(n), "a column number must be from 1 to " + std::to_string(kCsvMaxColumnsForKeys) + ", got " +
                                    std::to_string(v));
            field(s) = std::to_string(v);
            return;
        }
        // A string is checked for its length alone at this point, digits or not. A missing key
        // gives the empty string, which passes.
        std::string v = in.string(n, "");
        require(characters(v) <= limits::name_chars, in.key(n),
                "must be at most " + std::to_string(limits::name_chars) + " characters, got " +
                    std::to_string(characters(v)));
        field(s) = std::move(v);
    };
    r.print = [field](const Scenario& s, json& out) { out = field(s); };
    return r;
}

// The mask is cleared first, so the kinds listed replace whatever the builder left and are not
// added to it. The mask drives both the page's Used by column and printed_for(); the read closure
// does not look at it.
KeyRow with_setpoints(KeyRow r, std::initializer_list<SetpointKind> kinds) {
    r.setpoint_kinds = 0;
    for (SetpointKind k : kinds) r.setpoint_kinds |= setpoint_bit(k);
    return r;
}

// Sets what printed_for() compares, and nothing else. A key that belongs to another process kind
// is still read and checked by its row when it is given.
KeyRow for_process(KeyRow r, ProcessKind k) {
    r.process_kind = k;
    return r;
}

// Replaces the text on the page while the value in the read closure stays. For
// process.load_time_column the page shows i·T0, yet a scenario without the key still gets the
// empty string. If the real default changes, this text must be changed by hand.
KeyRow shown_default(KeyRow r, std::string text) {
    r.default_text = std::move(text);
    return r;
}

// As with shown_default, just the page changes: read goes on checking the range that was given to
// the builder. A narrower text here adds no check.
KeyRow shown_range(KeyRow r, std::string text) {
    r.range_text = std::move(text);
    return r;
}

// Reads one table of the process.change array. prefix carries the index, for example
// process.change[0], so that a message points at the entry concerned.
ProcessChange read_change(const toml::table& t, const std::string& prefix) {
    Reader r(&t, prefix);
    ProcessChange c;
    // The one key a change must have. After this test the 0.0 passed as the default below is never
    // used.
    require(r.has("at"), prefix + ".at", "missing: the time of the change, in seconds");
    c.at = r.number("at", 0.0);
    require(c.at >= 0.0, prefix + ".at", "must be 0 or later");
    // The rest are optionals, and one that is not given stays empty. That keeps "not changed"
    // apart from a value of zero, and the row's print relies on it to leave such keys out.
    c.a = r.numbers("a");
    c.b = r.numbers("b");
    c.num = r.numbers("num");
    c.den = r.numbers("den");
    c.gain = r.opt_number("gain");
    const Range gain{-limits::gain, limits::gain};
    if (c.gain && !gain.contains(*c.gain))
        fail(prefix + ".gain", "must be in " + gain.text() + ", got " + shortest(*c.gain));
    std::vector<std::string> known;
    // The accepted names come from the same list as the reference page's table. A new field
    // therefore needs an entry there as well as a read here and a line in the row's print; without
    // the entry it would be refused as unknown.
    for (const ChangeField& f : process_change_fields()) known.push_back(f.key);
    r.check_unknown(known);
    return c;
}

KeyRow process_change_row() {
    KeyRow r;
    r.key = "process.change";
    r.type = "array of tables";
    r.default_text = "none";
    r.meaning = "Changes of the process in time (`[[process.change]]`, below)";
    r.read = [](Reader& in, const std::string& n, Scenario& s) {
        // Cleared before anything is read, because the scenario may already hold changes. Without
        // it a second read of the key would append to the first. A scenario without the key
        // returns just below with the list empty.
        s.process.changes.clear();
        const toml::node* ch = in.node(n);
        if (!ch) return;
        // as_array gives null for a node of another type. That is the case for a single-bracket
        // [process.change], which TOML reads as a table, and the message therefore shows the
        // double brackets.
        const toml::array* arr = ch->as_array();
        require(arr != nullptr, "process.change", "expected an array of tables ([[process.change]])");
        for (size_t i = 0; i < arr->size(); ++i) {
            const std::string key = "process.change[" + std::to_string(i) + "]";
            const toml::table* t = arr->get(i)->as_table();
            require(t != nullptr, key, "expected a table with at and the new values");
            s.process.changes.push_back(read_change(*t, key));
        }
    };
    r.print = [](const Scenario& s, json& out) {
        // Set to an array first so that a process without changes prints as []; a json value that
        // was never assigned would print as null.
        out = json::array();
        for (const ProcessChange& c : s.process.changes) {
            json cj;
            cj["at"] = c.at;
            if (c.a) cj["a"] = *c.a;
            if (c.b) cj["b"] = *c.b;
            if (c.num) cj["num"] = *c.num;
            if (c.den) cj["den"] = *c.den;
            if (c.gain) cj["gain"] = *c.gain;
            out.push_back(cj);
        }
    };
    return r;
}

KeyRow theta0_row() {
    KeyRow r;
    r.key = "estimator.theta0";
    r.type = "array of numbers, or `\"true\"`";
    r.default_text = "zeros";
    r.meaning = "Initial parameters a1, b1, a2, b2 [, a3, b3]; `\"true\"` starts from the true process model "
                "(the process must lie in the model class)";
    r.read = [](Reader& in, const std::string& n, Scenario& s) {
        EstimatorSettings& es = s.estimator;
        // Both members are reset first, so at most one of the two forms is in force after a read:
        // a list of numbers, or the flag. With the key left out the list stays empty and the flag
        // false, the case the page calls zeros.
        es.theta0.clear();
        es.theta0_true = false;
        if (in.has(n) && in.node(n)->is_string()) {
            // The one string accepted is true in quotes. A bare true is a TOML boolean and not a
            // string, so it goes on to the branch for arrays.
            require(in.string(n, "") == "true", in.key(n), "expected an array of numbers or \"true\"");
            es.theta0_true = true;
        } else if (auto t = in.numbers(n)) {
            es.theta0 = *t;
        }
    };
    r.print = [](const Scenario& s, json& out) {
        if (s.estimator.theta0_true) out = "true";
        else out = s.estimator.theta0;
    };
    return r;
}

KeyRow setpoint_kind_row() {
    // The names on the page, in the check and in the error message all come from
    // setpoint_kind_names, so a kind added there appears in all three without a change here.
    std::vector<std::string> names;
    for (const auto& [kind, name] : setpoint_kind_names) names.emplace_back(name);
    KeyRow r;
    r.key = "setpoint.kind";
    r.type = "string";
    r.default_text = "`\"square\"`";
    r.range_text = join(names, ", ", true);
    r.meaning = "The signal; the keys below apply to the kinds named beside them";
    r.read = [names](Reader& in, const std::string& n, Scenario& s) {
        const std::string v = in.string(n, "square");
        // The default square takes this lookup too, so it has to remain a name in the table. The
        // scenario keeps the enum value, and print turns it back into the name.
        const auto kind = kind_from_name(setpoint_kind_names, v);
        require(kind.has_value(), in.key(n), "'" + v + "' is none of " + join(names, ", ", false));
        s.setpoint.kind = *kind;
    };
    r.print = [](const Scenario& s, json& out) { out = std::string(kind_name(setpoint_kind_names, s.setpoint.kind)); };
    return r;
}

// A bound that is positive (inf: none), or "auto", stored as 0, for one derived from the scenario.
template <class F>
KeyRow auto_bound(std::string key, std::string shown, std::string meaning, F field) {
    KeyRow r;
    r.key = std::move(key);
    r.type = "number, or `\"auto\"`";
    r.default_text = "`\"auto\"`: " + shown;
    r.range_text = "(0, inf]";
    r.meaning = std::move(meaning);
    r.read = [field](Reader& in, const std::string& n, Scenario& s) {
        if (in.has(n) && in.node(n)->is_string()) {
            require(in.string(n, "") == "auto", in.key(n), "expected a positive number, inf or \"auto\"");
            // 0 can stand for auto because the check below refuses a 0 written in the file: the
            // two cannot be confused. print maps 0.0 back to auto.
            field(s) = 0.0;
            return;
        }
        const double v = in.number(n, 0.0, true);
        // A missing key gives 0.0, that is auto, and has(n) lets it pass. Written as !(v > 0.0),
        // the test refuses a NaN along with 0 and negative numbers; v <= 0.0 would let the NaN
        // through.
        if (in.has(n) && !(v > 0.0)) fail(in.key(n), "must be positive (or inf, or \"auto\"), got " + shortest(v));
        field(s) = v;
    };
    r.print = [field](const Scenario& s, json& out) {
        const double v = field(s);
        if (v == 0.0) out = "auto";
        else if (std::isinf(v)) out = "inf";
        else out = v;
    };
    return r;
}

std::vector<std::string> hold_names() {
    std::vector<std::string> names;
    for (const auto& [kind, name] : hold_kind_names) names.emplace_back(name);
    return names;
}

// The order of the rows is visible: scenario_sections() lists sections by their first row, and the
// tables of the reference page follow the rows within a section. Keys must be unique, as
// set_key_as takes the first match.
std::vector<KeyRow> make_keys() {
    using SK = SetpointKind;
    using PK = ProcessKind;
    const Range level{-limits::level, limits::level};
    const Range gain{-limits::gain, limits::gain};
    const Range time{-limits::time, limits::time};
    std::vector<KeyRow> k;
    k.push_back(string("name", "scenario", limits::name_chars, "Name shown in the summary and the plot title", FIELD(name)));
    k.push_back(string("description", "", limits::description_chars, "Free text, copied into summary.json",
                       FIELD(description)));
    // The bounds are written once and serve both the check and the Range cell, so the two cannot
    // drift apart.
    k.push_back(number("T0", 1.0, {limits::T0_min, limits::T0_max},
                       "Sample period of the loop (the estimator, the blocks, the law's T0 parameter), seconds",
                       FIELD(T0)));
    k.push_back(integer("steps", 100, {1, limits::steps}, "Number of steps to run", FIELD(steps)));
    // An empty IntRange accepts each 64-bit integer and has no text of its own, so the words for
    // the page are given by hand.
    k.push_back(shown_range(
        integer("seed", 1, {}, "Seed of the measurement noise and of the excitation sequence; a run is the same for the same seed",
                FIELD(seed)),
        "any (taken modulo 2^64)"));

    k.push_back(for_process(numbers("process.a", {-1.5, 0.7},
                                    "a1 … an of A(z^-1) = 1 + a1 z^-1 + … : y(k) = -a1 y(k-1) - … + b1 u(k-1-delay) + … "
                                    "(1 to 3 coefficients)",
                                    FIELD(process.a)),
                            PK::Discrete));
    k.push_back(for_process(numbers("process.b", {1.0, 0.5}, "b1 … bm of B(z^-1) = b1 z^-1 + … (1 to 3 coefficients)",
                                    FIELD(process.b)),
                            PK::Discrete));
    k.push_back(for_process(integer("process.delay", 0, {0, 100},
                                    "Input delay of the discrete process in whole samples (leading zeros of B)",
                                    FIELD(process.delay)),
                            PK::Discrete));
    k.push_back(for_process(numbers("process.num", {},
                                    "Numerator of G(s), descending powers of s; the transfer function must be strictly proper",
                                    FIELD(process.num)),
                            PK::Continuous));
    k.push_back(for_process(numbers("process.den", {}, "Denominator of G(s), descending powers of s, degree 1 to 6",
                                    FIELD(process.den)),
                            PK::Continuous));
    // The row checks against 100 times the largest T0 allowed, a constant known when the table is
    // built. The page states the limit by the scenario's own T0, which a range fixed in the row
    // cannot express: for T0 = 0.5 it stands for 50 seconds.
    k.push_back(for_process(
        shown_range(number("process.dead_time", 0.0, {0, 100 * limits::T0_max},
                           "Dead time of the continuous process in seconds: the whole samples become leading zeros of B, "
                           "the fraction one more B coefficient",
                           FIELD(process.dead_time)),
                    "0 to 100·T0"),
        PK::Continuous));
    k.push_back(number("process.gain", 1.0, gain, "Factor on the numerator (b or num)", FIELD(process.gain)));
    k.push_back(number("process.noise", 0.0, {0, limits::level},
                       "Standard deviation of the Gaussian noise added to the measured output y (not fed back into the process)",
                       FIELD(process.noise)));
    k.push_back(number("process.load", 0.0, level, "Constant load added to the process input …", FIELD(process.load)));
    k.push_back(number("process.load_at", 0.0, time, "… from this time on (seconds)", FIELD(process.load_at)));
    // The builder would show a pair of quotes as the default. The empty text blanks the cell
    // instead, and the meaning says what leaving the key out does.
    k.push_back(shown_default(
        string("process.load_file", "", limits::path_chars,
               "CSV file of a recorded load, added to the process input (with `load`); relative to the scenario "
               "file's folder; left out, none",
               FIELD(process.load_file)),
        ""));
    k.push_back(column("process.load_column", "The load's column: a header name, or a 1-based number (needs `load_file`)",
                       FIELD(process.load_column)));
    k.push_back(shown_default(column("process.load_time_column",
                                     "The column of the load's sample times in seconds, increasing; left out, row i is at "
                                     "i·T0",
                                     FIELD(process.load_time_column)),
                              "i·T0"));
    k.push_back(choice("process.load_hold", "zero-order", hold_names(),
                       "Between the load's samples: held (`zero-order`) or interpolated (`linear`)", FIELD(process.load_hold)));
    k.push_back(process_change_row());
    k.push_back(for_process(
        shown_default(string("process.fmu", "", limits::path_chars,
                             "A co-simulation FMU (FMI 3.0 or 2.0) as the process, in place of `a`/`b` or `num`/`den`; "
                             "relative to the scenario file's folder. Checked as `selftune fmu check` checks it before "
                             "its binary is loaded",
                             FIELD(process.fmu)),
                      ""),
        PK::Fmu));
    k.push_back(for_process(
        shown_default(string("process.fmu_input", "", limits::name_chars,
                             "The FMU's Float64 input that gets u (held over each sample period)", FIELD(process.fmu_input)),
                      "its only Float64 input"),
        PK::Fmu));
    k.push_back(for_process(
        shown_default(string("process.fmu_output", "", limits::name_chars,
                             "The FMU's Float64 output read as y at the sampling instants", FIELD(process.fmu_output)),
                      "its only Float64 output"),
        PK::Fmu));
    k.push_back(for_process(number_table("process.fmu_parameters",
                                         "Start values of the FMU's Float64 parameters, set before its initialisation "
                                         "and checked against their causality, type, min and max",
                                         FIELD(process.fmu_parameters)),
                            PK::Fmu));
    k.push_back(for_process(integer("process.fmu_step", 1, {1, 1000000},
                                    "Communication steps of the FMU per sample period (each T0/fmu_step long)",
                                    FIELD(process.fmu_step)),
                            PK::Fmu));

    // The builder's range is the interval 0 to 3, as a range cannot leave out a value in the
    // middle. The page's text names the single orders. 0 is the stored form of "take the synthesis
    // block's order", and the shown default says so in words.
    k.push_back(shown_default(shown_range(integer("estimator.order", 0, {0, 3},
                                      "Model order, 2 or 3; it must match the model the synthesis block reads (its inputs "
                                      "a1 … a3); 0 or left out: the synthesis block's",
                                      FIELD(estimator.order)),
                                          "0, 2 or 3"),
                              "the synthesis block's"));
    // By the rule in the text, a factor of 0.98 lets the estimate rest on about 1 / 0.02 = 50
    // samples, and 0.9 on about 10.
    k.push_back(number("estimator.forgetting", 1.0, {limits::forgetting_min, 1},
                       "Forgetting factor; 1 is no forgetting; the estimate rests on about 1/(1 - forgetting) samples",
                       FIELD(estimator.forgetting)));
    k.push_back(boolean("estimator.directional", false,
                        "Directional forgetting (information is forgotten only along the newest regressor) instead of "
                        "exponential forgetting",
                        FIELD(estimator.directional)));
    k.push_back(number("estimator.p0", 1000.0, {limits::covariance_min, limits::covariance_max},
                       "Initial covariance P = p0·I", FIELD(estimator.p0)));
    // inf is no bound; a finite bound lies in the same range as p0.
    KeyRow trace_max = number("estimator.trace_max", 1e6, {limits::covariance_min, inf},
                              "Bound on trace(P): P is scaled down when its trace exceeds it (against covariance windup)",
                              FIELD(estimator.trace_max), true);
    trace_max.range_text = Range{limits::covariance_min, limits::covariance_max}.text() + ", or `inf`";
    // The builder's read is replaced because the accepted values are an interval plus one lone
    // point. A single Range from covariance_min to inf would also let through finite values above
    // covariance_max. The builder's print stays, and it writes an infinite bound as inf.
    trace_max.read = [](Reader& in, const std::string& n, Scenario& s) {
        // This 1e6 is the default that takes effect, while the page shows the one given to
        // number() above. The two must be changed together.
        const double v = in.number(n, 1e6, true);
        const Range r{limits::covariance_min, limits::covariance_max};
        if (!(r.contains(v) || v == inf)) fail(in.key(n), "must be in " + r.text() + " or inf, got " + shortest(v));
        s.estimator.trace_max = v;
    };
    k.push_back(trace_max);
    k.push_back(theta0_row());
    k.push_back(boolean("estimator.frozen", false, "Keep the initial parameters; no estimation", FIELD(estimator.frozen)));
    k.push_back(boolean("estimator.offset", false,
                        "Estimate a constant term c as well: A y = B u + c, regressor extended by 1 (a constant load on "
                        "the process, an operating point); the design still gets a1 b1 a2 b2 [a3 b3]",
                        FIELD(estimator.offset)));
    k.push_back(boolean("estimator.differenced", false,
                        "Estimate from the increments Δy(k) = y(k) - y(k-1) and Δu(k): constant loads and offsets drop "
                        "out of the data (noise is amplified)",
                        FIELD(estimator.differenced)));
    // With λ = 1 and φᵀPφ = 1 the ratio is 0.5. With φᵀPφ = 0.00001 it is about 0.00001, below the
    // default threshold, and the update counts as uninformative.
    k.push_back(number("estimator.information_min", 1e-4, {0, 1},
                       "An update whose information ratio φᵀPφ / (λ + φᵀPφ) is below this counts as uninformative "
                       "(reported; skipped with `skip_uninformative`)",
                       FIELD(estimator.information_min)));
    k.push_back(choice("estimator.method", "rls", {"rls", "ud"},
                       "`rls`: the covariance P itself; `ud`: P carried as U D Uᵀ (U unit upper triangular, D "
                       "diagonal) with Bierman's update, positive definite by construction; the same forgetting, "
                       "trace bound and options",
                       FIELD(estimator.method)));
    // The upper end is infinite, but allow_inf is left off, so the page reads [0, inf): no upper
    // limit on the number, though infinity is not offered as a value.
    k.push_back(number("estimator.dead_zone", 0.0, {0, inf},
                       "Skip the update (θ and P stay) when the prediction error |y - φᵀθ| is at most this, "
                       "in units of y; 0: never (a bound on the noise and the model error, e.g. 2 to 3 times "
                       "`process.noise`)",
                       FIELD(estimator.dead_zone)));
    k.push_back(boolean("estimator.skip_uninformative", false,
                        "Skip the update (θ and P stay) when its information ratio is below `information_min`",
                        FIELD(estimator.skip_uninformative)));

    k.push_back(integer("excitation.steps", 0, {0, limits::steps}, "Length of the excitation phase in steps",
                        FIELD(excitation.steps)));
    k.push_back(number("excitation.amplitude", 1.0, level, "u = offset ± amplitude", FIELD(excitation.amplitude)));
    k.push_back(number("excitation.offset", 0.0, level, "Mean of the excitation", FIELD(excitation.offset)));
    k.push_back(integer("excitation.hold", 1, {1, limits::steps},
                        "Samples per bit of the sequence (longer holds excite lower frequencies)", FIELD(excitation.hold)));

    k.push_back(setpoint_kind_row());
    k.push_back(with_setpoints(number("setpoint.value", 1.0, level, "w = value", FIELD(setpoint.value)), {SK::Constant}));
    k.push_back(with_setpoints(numbers("setpoint.times", {}, "Times of the steps, increasing", FIELD(setpoint.times)),
                               {SK::Steps}));
    // With times 0 and 10 and values 1 and 2, w is 0 before time 0, then 1 up to 10 s, and 2 from
    // there on. The two lists belong together by index, yet each row sees just its own, so their
    // lengths are not compared here.
    k.push_back(with_setpoints(
        numbers("setpoint.values", {}, "w from `times[i]` on; before the first time w = 0", FIELD(setpoint.values)),
        {SK::Steps}));
    k.push_back(with_setpoints(number("setpoint.amplitude", 1.0, level,
                                      "Height of the square wave above `offset`; amplitude of the sinusoid",
                                      FIELD(setpoint.amplitude)),
                               {SK::Square, SK::Sine}));
    k.push_back(with_setpoints(number("setpoint.offset", 0.0, level,
                                      "w before `start`; low level of the square wave; the value the ramp starts from; "
                                      "mean of the sinusoid",
                                      FIELD(setpoint.offset)),
                               {SK::Square, SK::Ramp, SK::Sine}));
    // The lower limit keeps the period above zero. With period 20, start 0, offset 1 and amplitude
    // 2, the square wave is at 3 for the first 10 seconds and at 1 for the next 10.
    k.push_back(with_setpoints(number("setpoint.period", 20.0, {limits::T0_min, limits::time},
                                      "Period in seconds (the square wave is high for its first half)",
                                      FIELD(setpoint.period)),
                               {SK::Square, SK::Sine}));
    k.push_back(with_setpoints(number("setpoint.start", 0.0, time, "Time the signal starts", FIELD(setpoint.start)),
                               {SK::Square, SK::Ramp, SK::Sine}));
    k.push_back(with_setpoints(number("setpoint.slope", 0.1, level, "Slope per second", FIELD(setpoint.slope)), {SK::Ramp}));
    k.push_back(with_setpoints(shown_default(string("setpoint.file", "", limits::path_chars,
                                                    "CSV file holding w, one row per sample; relative to the scenario "
                                                    "file's folder",
                                                    FIELD(setpoint.file)),
                                             ""),
                               {SK::File}));
    k.push_back(with_setpoints(column("setpoint.column", "The column of w: a header name, or a 1-based number",
                                      FIELD(setpoint.column)),
                               {SK::File}));
    k.push_back(with_setpoints(shown_default(column("setpoint.time_column",
                                                    "The column of the sample times in seconds, increasing; left out, "
                                                    "row i is at i·T0",
                                                    FIELD(setpoint.time_column)),
                                             "i·T0"),
                               {SK::File}));
    // Takes the names from hold_names(), as process.load_hold does, so the load and the set point
    // offer the same choices.
    k.push_back(with_setpoints(choice("setpoint.hold", "zero-order", hold_names(),
                                      "Between samples: each value held until the next (`zero-order`), or a straight "
                                      "line to it (`linear`); before the first and after the last sample the nearest "
                                      "value",
                                      FIELD(setpoint.hold)),
                               {SK::File}));

    k.push_back(string("controller.synthesis", "ug2_back", limits::name_chars, "The synthesis block (see `selftune blocks`)",
                       FIELD(controller.synthesis)));
    k.push_back(shown_default(
        string("controller.law", "", limits::name_chars,
               "The control law; left out, the law the synthesis output is laid out for (see Wiring below)",
               FIELD(controller.law)),
        "chosen"));
    k.push_back(number_table("controller.tuning",
                             "Values of the synthesis block's tuning inputs, by element name: `N`, `xi`, `omega`, `alpha`, "
                             "`beta`, `kind`, `f1`, `f2`, `kappa`, `d0` … `d5`",
                             FIELD(controller.tuning)));
    k.push_back(number_table("controller.parameters",
                             "Dialog parameters of the synthesis block, by name (e.g. `nD` of `pole2_r`, `pole3_r`)",
                             FIELD(controller.parameters)));
    k.push_back(number_table("controller.law_parameters",
                             "Dialog parameters of the law other than T0 and the degrees, by name (e.g. `N`, `beta` of "
                             "`law_params`)",
                             FIELD(controller.law_parameters)));

    // allow_inf is set because an infinite limit means no limit, and that is the default. Each row
    // checks its own value alone; that umin lies below umax concerns two keys and is not tested in
    // either row.
    k.push_back(number("actuator.umin", -inf, {}, "Lower limit of u", FIELD(actuator.umin), true));
    k.push_back(number("actuator.umax", inf, {}, "Upper limit of u (above `umin`)", FIELD(actuator.umax), true));
    k.push_back(boolean("actuator.hold_nonfinite", true,
                        "A NaN or infinite law output (for example from a model for which the design is singular, as "
                        "often at the very start) keeps the previous u; counted in summary.json",
                        FIELD(actuator.hold_nonfinite)));

    // The factor max(1, W) keeps the bound from shrinking with small set points. For W = 0.5 it is
    // 1000, and for W = 2000 it is 2000000. The text describes the derived bound; the row itself
    // stores just the 0 that stands for auto.
    k.push_back(auto_bound("verdict.y_max", "1e3·max(1, W)",
                           "The run has diverged, and stops, when |y| exceeds this (or y is not finite); W is the "
                           "largest |w| of the set point over the run",
                           FIELD(verdict.y_max)));
    k.push_back(auto_bound("verdict.u_max", "1e6·max(1, W)",
                           "The run has diverged, and stops, when |u| exceeds this (or u is not finite)",
                           FIELD(verdict.u_max)));
    k.push_back(number("verdict.limited_share", 0.1, {0, 1},
                       "The verdict reports the actuator limits when a larger share of the steps run had u at a limit",
                       FIELD(verdict.limited_share)));
    k.push_back(integer("verdict.windows", 10, {3, 1000},
                        "For the instability finding the steps after the excitation are cut into this many windows, "
                        "and the peak |e| of each is its error envelope",
                        FIELD(verdict.windows)));
    // The lower end is open: at a factor of exactly 1 an envelope that merely stays level would
    // count as growing. With 1.3, a window with peak error 2 has to be followed by one of at least
    // 2.6.
    k.push_back(number("verdict.growth", 1.3, {Range{1, inf, true, false}},
                       "A window whose envelope is at least this many times the previous one's grew",
                       FIELD(verdict.growth)));
    k.push_back(integer("verdict.growth_windows", 3, {1, 100},
                        "The loop is unstable when the envelope grew in each of the last this many windows (above "
                        "`envelope_floor`), or stayed beyond `oscillation` in each of them (below `windows`)",
                        FIELD(verdict.growth_windows)));
    k.push_back(number("verdict.envelope_floor", 2.0, {Range{0, inf, true, false}},
                       "Growth counts only once the envelope exceeds this many times max(1, W)",
                       FIELD(verdict.envelope_floor)));
    // Unlike growth, this range includes 1, so the threshold may be set to max(1, W) itself but
    // not below it.
    k.push_back(number("verdict.oscillation", 20.0, {Range{1, inf, false, false}},
                       "An envelope beyond this many times max(1, W) is a sustained oscillation far outside the "
                       "set-point range",
                       FIELD(verdict.oscillation)));

    k.push_back(number("metrics.rise_low", 0.1, {0, 1}, "Rise time from this fraction of a set-point step …",
                       FIELD(metrics.rise_low)));
    k.push_back(number("metrics.rise_high", 0.9, {0, 1}, "… to this one (above `rise_low`)", FIELD(metrics.rise_high)));
    // 0 is excluded, since a band of no width would ask y to meet the set point exactly. For a
    // step from 0 to 5 the default of 0.02 allows a deviation of 0.1.
    k.push_back(number("metrics.settling_band", 0.02, {Range{0, 1, true, false}},
                       "Settled once y stays within this fraction of the step from the new set point",
                       FIELD(metrics.settling_band)));
    k.push_back(integer("metrics.tail_steps", 50, {1, limits::steps},
                        "A ramp's steady-state tracking error is taken over its last this many controlled samples",
                        FIELD(metrics.tail_steps)));
    k.push_back(boolean("metrics.performance", true,
                        "Measure the loop's performance step by step: IAE, ISE, control effort and variation, the "
                        "largest |u|, |y| and |e|, the set-point step responses (and their count), a ramp's or "
                        "sine's tracking error, and when the estimate came within 5 %; false: only what the verdict "
                        "needs, for sweeps that want nothing else (those figures are then none)",
                        FIELD(metrics.performance)));

    // The last argument refuses the empty string, and the page's range then starts at 1 character.
    // The folder has a real default, so here the empty string does not serve as "left out".
    k.push_back(string("output.dir", "selftune-out", limits::path_chars,
                       "Output folder (created); relative to the current folder",
                       FIELD(output.dir), true));
    k.push_back(boolean("output.csv", true, "Write result.csv", FIELD(output.csv)));
    k.push_back(boolean("output.mat", false,
                        "Write result.mat (MATLAB level 5: the columns of result.csv and a `summary` struct of the "
                        "metrics; MATLAB, Octave, scipy.io.loadmat)",
                        FIELD(output.mat)));
    k.push_back(integer("output.every", 1, {1, limits::steps},
                        "Keep every N-th step (steps 0, N, 2N, …) in result.csv and result.mat; the metrics and the "
                        "plot still see every step",
                        FIELD(output.every)));
    k.push_back(boolean("output.plot", true, "Write the plot", FIELD(output.plot)));
    k.push_back(choice("output.plot_format", "svg", {"svg", "pdf", "png"},
                       "`svg` (PLplot's SVG driver), `pdf` or `png` (PLplot's cairo drivers, package plplot-driver-cairo)",
                       FIELD(output.plot_format)));
    k.push_back(integer("output.plot_points", 4000, {10, 10000000},
                        "Columns of the plot's time axis, at most 2048 (about three per pixel): a run with more "
                        "steps is drawn as the smallest and largest value of each column, so memory and file size "
                        "stay bounded however long the run",
                        FIELD(output.plot_points)));
    k.push_back(integer("output.plot_between", 8, {0, 64},
                        "Points per sample interval at which the plot draws the output of a continuous process "
                        "between the samples (inter-sample ripple); 0 or 1: the samples only. Computed only for the "
                        "plot; the sampled values are the same either way",
                        FIELD(output.plot_between)));

    // The supervisor of `selftune control` (docs/control.md).
    const auto safety = [&k](KeyRow r) {
        // Marks each row that goes through the helper, so printed_for() leaves the safety keys out
        // of a scenario that is not realtime. A safety row pushed directly into k would miss the
        // mark. The mark does not affect reading.
        r.realtime_only = true;
        k.push_back(std::move(r));
    };
    safety(integer("safety.watchdog_periods", 3, {1, 1000000},
                   "A fault when the newest measurement is older than this many periods",
                   FIELD(safety.watchdog_periods)));
    safety(number("safety.y_min", -inf, {}, "A fault when a measurement y is below this", FIELD(safety.y_min), true));
    safety(number("safety.y_max", inf, {}, "A fault when a measurement y is above this (above `y_min`)",
                  FIELD(safety.y_max), true));
    safety(integer("safety.covariance_resets", 3, {0, limits::steps},
                   "A fault when the estimator's guard has reset its covariance this many times since the start or "
                   "the last cleared fault; 0: never",
                   FIELD(safety.covariance_resets)));
    safety(choice("safety.action", "hold", {"hold", "ramp", "frozen"},
                  "What the output does during a fault: `hold` the last good u, `ramp` to `safe_u`, or `frozen`: the "
                  "law goes on with the last good design, the estimator stopped (a fault of the measurement itself "
                  "holds)",
                  FIELD(safety.action)));
    // The limits are other keys of the same scenario and unknown when the table is built. The
    // builder therefore gets an unlimited range, and the page names the two keys.
    safety(shown_range(number("safety.safe_u", 0.0, {}, "The value `ramp` goes to, and the output written on exit",
                              FIELD(safety.safe_u)),
                       "within [`actuator.umin`, `actuator.umax`]"));
    // The lower end is open because a ramp of speed 0 would never arrive. At the default of 1.0 an
    // output of 5 takes five seconds to reach a safe_u of 0. Infinity is accepted, so the range
    // reads (0, inf].
    safety(number("safety.ramp_rate", 1.0, {Range{0, inf, true, false}},
                  "Speed of the ramp to `safe_u`, units of u per second; inf: at once", FIELD(safety.ramp_rate),
                  true));
    // Here 0 is allowed and clears a fault as soon as its cause has gone. The default inf makes
    // the clearing a deliberate act.
    safety(number("safety.reset_after", inf, {Range{0, inf, false, false}},
                  "A fault clears itself this many seconds after its cause has gone; inf: only SIGUSR1 or a "
                  "measurement flagged reset clears it",
                  FIELD(safety.reset_after), true));
    safety(choice("safety.on_miss", "skip", {"skip", "stop"},
                  "A missed deadline: `skip` the missed periods and go on, or `stop` the run after `max_misses` of "
                  "them",
                  FIELD(safety.on_miss)));
    safety(integer("safety.max_misses", 10, {1, limits::steps},
                   "With `on_miss = \"stop\"`: the missed deadlines the run stops at", FIELD(safety.max_misses)));
    return k;
}

#undef FIELD

} // namespace

const std::vector<KeyRow>& scenario_keys() {
    // A local static is built once, at the first call, and C++ makes that safe across threads. The
    // vector is const and lives until the program ends, so references to its rows stay good.
    static const std::vector<KeyRow> keys = make_keys();
    return keys;
}

// Sets one key from a value that does not come from a file, by wrapping it in a table with that
// single entry and running the row's own read. It thus gets the same checks and conversions as a
// key in the file.
void set_key_as(Scenario& s, const std::string& key, const KeyValue& value, const std::string& option) {
    const auto& keys = scenario_keys();
    const auto row = std::find_if(keys.begin(), keys.end(), [&](const KeyRow& r) { return r.key == key; });
    // A logic_error and not a scenario error: the key is expected to be one the program knows, so
    // a miss is a mistake of the calling code and not of its input.
    if (row == keys.end()) throw std::logic_error("set_key_as: no scenario key '" + key + "'");
    toml::table t;
    // The visit inserts the value with its own type, so the TOML node becomes an integer, a string
    // and so on as the caller gave it. Rows such as column() and auto_bound() branch on that type.
    // The entry has the short name, because the reader is set up for the section.
    std::visit([&](const auto& v) { t.insert(row->name(), v); }, value);
    Reader r(&t, row->section());
    // Must come before read, since read is where a bad value raises its message. The reader holds
    // the address of t, so the table has to outlive it, as it does within this function.
    r.show_as(option);
    row->read(r, row->name(), s);
}

const std::vector<std::string>& scenario_sections() {
    static const std::vector<std::string> sections = [] {
        std::vector<std::string> out;
        for (const KeyRow& r : scenario_keys()) {
            bool known = false;
            // A section is added when its first row is met, so the result has no duplicates and
            // keeps the order of the table. The first row is the top-level key name, which puts
            // the empty section at the front.
            for (const std::string& s : out) known = known || s == r.section();
            if (!known) out.push_back(r.section());
        }
        return out;
    }();
    return sections;
}

// This list serves twice: as the process.change table of the reference page and as the names
// read_change accepts. The range of at is plain text and has to be kept in step with the check
// there; that of gain is made from the same limits as its check.
const std::vector<ChangeField>& process_change_fields() {
    static const std::vector<ChangeField> fields = {
        {"at", "number, required", "[0, inf)", "Time of the change in seconds (rounded to the nearest step)"},
        {"a", "array of numbers", "", "New coefficients a1 … (discrete process)"},
        {"b", "array of numbers", "", "New coefficients b1 … (discrete process)"},
        {"num", "array of numbers", "", "New numerator (continuous process)"},
        {"den", "array of numbers", "", "New denominator (continuous process)"},
        {"gain", "number", Range{-limits::gain, limits::gain}.text(),
         "New factor on the original numerator (absolute, not relative to the last change)"},
    };
    return fields;
}

// Fills a table in which d[i][j] is the distance between the first i bytes of a and the first j
// bytes of b. Insertion, deletion, replacement and the swap of two neighbours cost 1 each. Time
// and memory grow with the product of the lengths, which is fine for key names.
size_t edit_distance(const std::string& a, const std::string& b) {
    const size_t n = a.size(), m = b.size();
    std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1));
    // The borders: turning i bytes into nothing takes i deletions, and building j bytes from
    // nothing takes j insertions. The rest of the table starts from these.
    for (size_t i = 0; i <= n; ++i) d[i][0] = i;
    for (size_t j = 0; j <= m; ++j) d[0][j] = j;
    for (size_t i = 1; i <= n; ++i)
        for (size_t j = 1; j <= m; ++j) {
            const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Two neighbouring letters in the wrong order, a common slip, count as one edit. gian
            // against gain gives 1; with replacements alone it would be 2. The test on i and j
            // keeps the indices from going below zero.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[n][m];
}

std::optional<std::string> nearest_name(const std::string& unknown, const std::vector<std::string>& known) {
    // Short names get a smaller allowance, or nearly everything would match them: one letter
    // allows 0 edits, two or three letters 1, four or more 2.
    const size_t limit = std::min<size_t>(2, unknown.size() / 2);
    std::optional<std::string> best;
    size_t best_d = limit + 1;
    for (const std::string& k : known) {
        const size_t d = edit_distance(unknown, k);
        // best_d starts one above the limit, so the strict comparison both enforces the limit and,
        // on a tie, keeps the name that comes first in known. stpes finds steps at distance 1. If
        // nothing is near enough, the result is empty.
        if (d < best_d) {
            best_d = d;
            best = k;
        }
    }
    return best;
}

} // namespace selftune::sim
