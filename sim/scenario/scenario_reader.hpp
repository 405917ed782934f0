// Reading the keys of one TOML table of a scenario: typed values, messages that name the dotted key, and
// unknown keys reported with the nearest known one.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "scenario/scenario.hpp"
#include "scenario/utf8.hpp"

namespace selftune::sim {

[[noreturn]] inline void fail(const std::string& key, const std::string& what) {
    throw ScenarioError(key + ": " + what, ErrorSite{key, {}, {}});
}

inline void require(bool ok, const std::string& key, const std::string& what) {
    if (!ok) fail(key, what);
}

inline std::string type_name(const toml::node& n) {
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

// Edit distance with adjacent transpositions (optimal string alignment): "forgeting" is one from
// "forgetting", "fogretting" one as well.
size_t edit_distance(const std::string& a, const std::string& b);

// The known name nearest to an unknown one, when it is one or two edits away (and the unknown name is long
// enough for that to mean something: a one-letter name gets no guess).
std::optional<std::string> nearest_name(const std::string& unknown, const std::vector<std::string>& known);

// Reads the keys of one table, remembering which were read so that the rest can be reported as unknown.
class Reader {
public:
    Reader(const toml::table* t, std::string prefix) : t_(t), prefix_(std::move(prefix)) {}

    std::string key(const std::string& k) const {
        if (!shown_as_.empty()) return shown_as_;
        return prefix_.empty() ? k : prefix_ + "." + k;
    }
    // Messages name this instead of the dotted key (a command-line option that stands for the key).
    void show_as(std::string name) { shown_as_ = std::move(name); }
    bool has(const std::string& k) const { return t_ && t_->contains(k); }

    const toml::node* node(const std::string& k) {
        seen_.insert(k);
        return t_ ? t_->get(k) : nullptr;
    }

    // A finite number; allow_inf admits +-inf too (a limit or a bound that is not there).
    double number(const std::string& k, double def, bool allow_inf = false) {
        const toml::node* n = node(k);
        if (!n) return def;
        if (auto v = n->value_exact<double>()) {
            if (std::isnan(*v) || (!allow_inf && std::isinf(*v)))
                fail(key(k), "expected a finite number, got " + std::to_string(*v));
            return *v;
        }
        if (auto v = n->value_exact<int64_t>()) return static_cast<double>(*v);
        fail(key(k), "expected a number, got " + type_name(*n));
    }
    std::optional<double> opt_number(const std::string& k) {
        if (!has(k)) {
            seen_.insert(k);
            return std::nullopt;
        }
        return number(k, 0.0);
    }
    long long integer(const std::string& k, long long def) {
        const toml::node* n = node(k);
        if (!n) return def;
        if (auto v = n->value_exact<int64_t>()) return *v;
        if (auto v = n->value_exact<double>()) {
            if (std::isfinite(*v) && *v == std::trunc(*v) && std::fabs(*v) < 9e15) return static_cast<long long>(*v);
            fail(key(k), "expected a whole number, got " + std::to_string(*v));
        }
        fail(key(k), "expected a whole number, got " + type_name(*n));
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
        if (auto v = n->value_exact<std::string>()) {
            // A NUL would cut the text short wherever it becomes a C string: a path, a block name.
            if (v->find('\0') != std::string::npos)
                fail(key(k), "must not contain a NUL character (\\u0000), at character " +
                                 std::to_string(v->find('\0') + 1));
            // Text goes into summary.json, the tables and the plot as it is: it must be UTF-8.
            if (const auto bad = invalid_utf8_at(*v)) {
                char byte[8];
                std::snprintf(byte, sizeof byte, "0x%02X", static_cast<unsigned char>((*v)[*bad]));
                fail(key(k), std::string("is not UTF-8 text: byte ") + byte + " at byte " + std::to_string(*bad + 1) +
                                 " starts no character");
            }
            return *v;
        }
        fail(key(k), "expected a string, got " + type_name(*n));
    }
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
        Reader sub(t, key(k));
        for (auto&& [name, value] : *t) {
            (void)value;
            const std::string n(name.str());
            if (n.find('\0') != std::string::npos) fail(key(k), "a name must not contain a NUL character (\\u0000)");
            out[n] = sub.number(n, 0.0);
        }
        return out;
    }
    const toml::table* table(const std::string& k) {
        const toml::node* n = node(k);
        if (!n) return nullptr;
        if (!n->as_table()) fail(key(k), "expected a table, got " + type_name(*n));
        return n->as_table();
    }

    // Every key of the table that was not read is unknown; the message suggests the nearest of known.
    void check_unknown(const std::vector<std::string>& known) const {
        if (!t_) return;
        for (auto&& [name, value] : *t_) {
            (void)value;
            const std::string n(name.str());
            if (seen_.count(n)) continue;
            std::string what = "unknown key";
            if (auto near = nearest_name(n, known)) what += "; did you mean " + key(*near) + "?";
            std::string shown = key(n);
            for (size_t i = shown.find('\0'); i != std::string::npos; i = shown.find('\0', i))
                shown.replace(i, 1, "\\u0000");
            fail(shown, what);
        }
    }

private:
    const toml::table* t_;
    std::string prefix_;
    std::string shown_as_;
    std::set<std::string> seen_;
};

} // namespace selftune::sim
