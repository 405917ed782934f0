// The table of scenario keys: one row per key with its dotted name, type, default, range and meaning.
// Reading, checking, the printed scenario and the key tables of docs/scenario.md all come from it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "scenario/scenario.hpp"

namespace selftune::sim {

class Reader;

// The set-point kinds a key applies to, one bit per SetpointKind.
using SetpointKinds = unsigned;
constexpr SetpointKinds setpoint_bit(SetpointKind k) { return 1u << static_cast<unsigned>(k); }
inline constexpr SetpointKinds all_setpoint_kinds = (1u << setpoint_kind_names.size()) - 1;

struct KeyRow {
    std::string key;            // dotted: "estimator.forgetting"; the part before the first dot is the section
    std::string type;           // as the reference page shows it
    std::string default_text;   // as the page shows it; empty: no default
    std::string range_text;     // the values accepted, as the page shows them; empty: any of the type
    std::string meaning;        // one line
    SetpointKinds setpoint_kinds = all_setpoint_kinds; // printed only for these set points
    std::optional<ProcessKind> process_kind;            // printed only for this kind of process
    bool realtime_only = false;                         // printed only for a run against a plant
    // Reads the key (named by its part after the section) from its section's table, or applies the default,
    // and checks its range.
    std::function<void(Reader&, const std::string& name, Scenario&)> read;
    // Its value in the printed scenario.
    std::function<void(const Scenario&, nlohmann::json& out)> print;

    std::string section() const;
    std::string name() const; // the key within its section
    bool printed_for(const Scenario& s) const;
};

// Every key, in the order they are read and listed.
const std::vector<KeyRow>& scenario_keys();

// One key set in a scenario through its row, for a command-line option that is an alias of the key
// (--steps for steps, --out for output.dir, identify's --forgetting for estimator.forgetting): the row's
// type and range checks, with messages that name the option ("--steps: must be a whole number from 1 to
// ..."). Throws ScenarioError; std::logic_error for a key the table does not have.
using KeyValue = std::variant<bool, long long, double, std::string>;
void set_key_as(Scenario& s, const std::string& key, const KeyValue& value, const std::string& option);
// The sections in the order they are read: "" is the top level.
const std::vector<std::string>& scenario_sections();

// A field of one [[process.change]] entry (read by the process.change row, listed on the reference page).
struct ChangeField {
    std::string key, type, range, meaning;
};
const std::vector<ChangeField>& process_change_fields();

// The reference page's key table of one section ("" top level, "process.change" the fields of a change)
// as Markdown.
std::string scenario_keys_markdown(const std::string& section);

// The page with the lines between each `<!-- keys: SECTION -->` and the next `<!-- /keys -->` replaced by
// that section's generated table. Throws ScenarioError for a marker of an unknown section, a section
// without its marker or with two, and a marker left open.
std::string update_key_tables(const std::string& page);

} // namespace selftune::sim
