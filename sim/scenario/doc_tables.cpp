// Regenerating the marked tables of a reference page.
#include "scenario/doc_tables.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "scenario/scenario.hpp"

namespace selftune::sim {

// The search resumes at i + 2, past the backslash and the bar just written; from i + 1 it would
// find the same bar again and never end. For "a|b" the bar at 1 becomes two characters and the
// next search starts at 3.
std::string markdown_cell(std::string s) {
    for (size_t i = s.find('|'); i != std::string::npos; i = s.find('|', i + 2)) s.replace(i, 1, "\\|");
    return s;
}

std::string update_marked_tables(const std::string& page, const MarkedTables& t, std::set<std::string>& seen) {
    const std::string open = "<!-- " + t.tag + ": ", close = "<!-- /" + t.tag + " -->";
    std::istringstream in(page);
    std::ostringstream out;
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
        const std::string at = "line " + std::to_string(line_no) + ": ";
        if (line.rfind(open, 0) == 0) {
            const size_t end = line.find(" -->", open.size());
            // The 4 is the length of " -->", so the marker must end the line; trailing text after
            // it is refused.
            if (end == std::string::npos || end + 4 != line.size())
                throw ScenarioError(at + "expected " + open + t.placeholder + " -->");
            inside = line.substr(open.size(), end - open.size());
            std::string table;
            try {
                table = t.table(inside);
            } catch (const ScenarioError& e) {
                throw ScenarioError(at + e.what());
            }
            // Names that an earlier call left in the same set count as duplicates too.
            if (!seen.insert(inside).second) throw ScenarioError(at + t.what + " of '" + inside + "' appear twice");
            // The closing marker is written straight after this text, so the generator must end
            // its table with a newline.
            out << table;
            in_table = true;
        } else if (line == close) {
            throw ScenarioError(at + close + " without its opening marker");
        }
    }
    if (in_table) throw ScenarioError(t.what + " of '" + inside + "' are not closed by " + close);
    std::string result = out.str();
    // The loop ends every line with a newline, even a last line that had none. Page "a" gives
    // "a\n", cut back to "a" here; otherwise --check would report a difference in an up-to-date
    // page.
    if (!page.empty() && page.back() != '\n') result.pop_back();
    return result;
}

int run_page_tool(const char* tool, int argc, char** argv, const std::function<std::string(const std::string&)>& update) {
    const std::string first = argc > 1 ? argv[1] : "";
    const bool check = first == "--check";
    if (argc != (check ? 3 : 2) || (!check && first.rfind("--", 0) == 0)) {
        std::fprintf(stderr, "usage: %s [--check] PAGE\n", tool);
        return 2;
    }
    const std::string path = argv[check ? 2 : 1];
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "%s: %s: cannot read\n", tool, path.c_str());
        return 1;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    std::string updated;
    try {
        updated = update(ss.str());
    } catch (const ScenarioError& e) {
        std::fprintf(stderr, "%s: %s: %s\n", tool, path.c_str(), e.what());
        return 2;
    }
    if (updated == ss.str()) return 0;
    if (check) {
        std::fprintf(stderr, "%s: %s: tables are out of date; run scripts/update-docs.sh\n", tool, path.c_str());
        return 1;
    }
    // The text goes to a neighbouring file first and is renamed over the page, so a failed write
    // leaves the old page whole.
    const std::string tmp = path + ".part";
    std::ofstream out(tmp, std::ios::binary);
    out << updated;
    out.close();
    // Closing flushes the buffer, so fail() is tested after it to catch late write errors; the
    // rename runs only if the write succeeded.
    if (out.fail() || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        std::fprintf(stderr, "%s: %s: cannot write\n", tool, path.c_str());
        return 1;
    }
    std::printf("%s: %s: tables updated\n", tool, path.c_str());
    return 0;
}

} // namespace selftune::sim
