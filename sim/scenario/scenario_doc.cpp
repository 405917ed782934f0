// The key tables of the scenario reference page, generated from the key table.
#include <set>
#include <sstream>

#include "scenario/doc_tables.hpp"
#include "scenario/scenario_keys.hpp"

namespace selftune::sim {

namespace {

// The empty text marks a row that holds for all kinds, so its cell stays blank. Otherwise the
// names come in the order of setpoint_kind_names, whatever order the row was built with, separated
// by commas.
std::string used_by(const KeyRow& row) {
    if (row.setpoint_kinds == all_setpoint_kinds) return "";
    std::string out;
    for (const auto& [kind, name] : setpoint_kind_names)
        if (row.setpoint_kinds & setpoint_bit(kind)) out += (out.empty() ? "" : ", ") + std::string(name);
    return out;
}

// process.change needs its own test because scenario_sections() takes the part of a key before the
// first dot: the key process.change counts there as change in section process. The top-level keys
// have the empty section, which is in that list.
bool known_section(const std::string& section) {
    if (section == "process.change") return true;
    for (const std::string& s : scenario_sections())
        if (s == section) return true;
    return false;
}

} // namespace

std::string scenario_keys_markdown(const std::string& section) {
    if (!known_section(section)) throw ScenarioError("scenario_keys_markdown: no section '" + section + "'");
    std::ostringstream out;
    if (section == "process.change") {
        out << "| Key | Type | Range | Meaning |\n|---|---|---|---|\n";
        for (const ChangeField& f : process_change_fields())
            out << "| `" << f.key << "` | " << markdown_cell(f.type) << " | " << markdown_cell(f.range) << " | "
                << markdown_cell(f.meaning) << " |\n";
        return out.str();
    }
    const bool setpoint = section == "setpoint";
    out << "| Key | Type | Range | Default |" << (setpoint ? " Used by |" : "") << " Meaning |\n";
    out << "|---|---|---|---|" << (setpoint ? "---|" : "") << "---|\n";
    for (const KeyRow& row : scenario_keys()) {
        if (row.section() != section) continue;
        out << "| `" << row.name() << "` | " << markdown_cell(row.type) << " | " << markdown_cell(row.range_text)
            << " | " << markdown_cell(row.default_text) << " |";
        if (setpoint) out << " " << used_by(row) << " |";
        out << " " << markdown_cell(row.meaning) << " |\n";
    }
    return out.str();
}

std::string update_key_tables(const std::string& page) {
    MarkedTables keys{"keys", "SECTION", [](const std::string& name) {
                          // The page writes top where the code has the empty section name.
                          // scenario_keys_markdown would refuse top itself, so the name is
                          // translated before it is looked up.
                          const std::string section = name == "top" ? "" : name;
                          if (!known_section(section)) throw ScenarioError("no scenario section '" + name + "'");
                          return scenario_keys_markdown(section);
                      }, "the keys"};
    std::set<std::string> done;
    std::string result = update_marked_tables(page, keys, done);
    std::vector<std::string> wanted = scenario_sections();
    // process.change is added by hand, as it is no section of its own. The loop then demands a
    // table for each name, so a page that lacks one is an error and is not quietly accepted.
    wanted.push_back("process.change");
    for (const std::string& s : wanted)
        if (!done.count(s.empty() ? "top" : s)) throw ScenarioError("no table of the keys of '" + (s.empty() ? "top" : s) + "'");
    return result;
}

} // namespace selftune::sim
