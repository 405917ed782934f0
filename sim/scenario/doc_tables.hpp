// Tables of a reference page generated from the code's own tables: each between an opening marker
// <!-- TAG: NAME --> and <!-- /TAG -->, rewritten from the generator, so that the page cannot drift from
// the table it documents (the scenario keys, the metrics).
#pragma once

#include <functional>
#include <set>
#include <string>

namespace selftune::sim {

struct MarkedTables {
    std::string tag;         // "keys": the markers <!-- keys: NAME --> and <!-- /keys -->
    std::string placeholder; // what NAME stands for in messages ("SECTION")
    // The table of a name; throws ScenarioError (message without a line number) for a name it has none of.
    std::function<std::string(const std::string& name)> table;
    std::string what = "the tables"; // "the keys": "the keys of 'NAME' appear twice"
};

// A Markdown table cell: its bars escaped.
std::string markdown_cell(std::string s);

// The page with every marked table regenerated; `seen` gets the names it had. Throws ScenarioError
// naming the line for a malformed or unknown marker, a table twice or one not closed.
std::string update_marked_tables(const std::string& page, const MarkedTables& t, std::set<std::string>& seen);

// The command line of a page tool (scenario_doc, metric_doc): `TOOL PAGE` rewrites the page's tables with
// `update`, `TOOL --check PAGE` exits 1 when they differ from it. Returns the exit status (2: usage or a
// marker refused, 1: the page could not be read or written, or is behind with --check).
int run_page_tool(const char* tool, int argc, char** argv, const std::function<std::string(const std::string&)>& update);

} // namespace selftune::sim
