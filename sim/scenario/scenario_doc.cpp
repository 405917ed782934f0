// The key tables of the scenario reference page, generated from the key table.
#include <set>
#include <sstream>

#include "scenario/scenario_keys.hpp"

namespace selftune::sim {

namespace {

std::string cell(std::string s) {
    for (size_t i = s.find('|'); i != std::string::npos; i = s.find('|', i + 2)) s.replace(i, 1, "\\|");
    return s;
}

std::string used_by(const KeyRow& row) {
    if (row.setpoint_kinds == all_setpoint_kinds) return "";
    std::string out;
    for (const auto& [kind, name] : setpoint_kind_names)
        if (row.setpoint_kinds & setpoint_bit(kind)) out += (out.empty() ? "" : ", ") + std::string(name);
    return out;
}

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
            out << "| `" << f.key << "` | " << cell(f.type) << " | " << cell(f.range) << " | " << cell(f.meaning) << " |\n";
        return out.str();
    }
    const bool setpoint = section == "setpoint";
    out << "| Key | Type | Range | Default |" << (setpoint ? " Used by |" : "") << " Meaning |\n";
    out << "|---|---|---|---|" << (setpoint ? "---|" : "") << "---|\n";
    for (const KeyRow& row : scenario_keys()) {
        if (row.section() != section) continue;
        out << "| `" << row.name() << "` | " << cell(row.type) << " | " << cell(row.range_text) << " | "
            << cell(row.default_text) << " |";
        if (setpoint) out << " " << used_by(row) << " |";
        out << " " << cell(row.meaning) << " |\n";
    }
    return out.str();
}

std::string update_key_tables(const std::string& page) {
    static const std::string open = "<!-- keys: ", close = "<!-- /keys -->";
    std::istringstream in(page);
    std::ostringstream out;
    std::set<std::string> done;
    std::string line, inside;
    bool in_table = false;
    size_t line_no = 0;
    while (std::getline(in, line)) {
        ++line_no;
        if (in_table) {
            if (line == close) {
                out << line << "\n";
                in_table = false;
            }
            continue;
        }
        out << line << "\n";
        if (line.rfind(open, 0) == 0) {
            const size_t end = line.find(" -->", open.size());
            if (end == std::string::npos || end + 4 != line.size())
                throw ScenarioError("line " + std::to_string(line_no) + ": expected <!-- keys: SECTION -->");
            inside = line.substr(open.size(), end - open.size());
            const std::string section = inside == "top" ? "" : inside;
            if (!known_section(section))
                throw ScenarioError("line " + std::to_string(line_no) + ": no scenario section '" + inside + "'");
            if (!done.insert(section).second)
                throw ScenarioError("line " + std::to_string(line_no) + ": the keys of '" + inside + "' appear twice");
            out << scenario_keys_markdown(section);
            in_table = true;
        } else if (line == close) {
            throw ScenarioError("line " + std::to_string(line_no) + ": " + close + " without its opening marker");
        }
    }
    if (in_table) throw ScenarioError("the keys of '" + inside + "' are not closed by " + close);
    std::vector<std::string> wanted = scenario_sections();
    wanted.push_back("process.change");
    for (const std::string& s : wanted)
        if (!done.count(s)) throw ScenarioError("no table of the keys of '" + (s.empty() ? "top" : s) + "'");
    std::string result = out.str();
    if (!page.empty() && page.back() != '\n') result.pop_back();
    return result;
}

} // namespace selftune::sim
