// scenario_doc: the key tables of docs/scenario.md from the scenario key table.
//   scenario_doc PAGE          rewrites the tables between the page's key markers
//   scenario_doc --check PAGE  exits 1 when the page's tables differ from the key table
//   scenario_doc               prints every table with its markers
#include <iostream>
#include <string>

#include "scenario/doc_tables.hpp"
#include "scenario/scenario_keys.hpp"

using namespace selftune::sim;

int main(int argc, char** argv) {
    if (argc == 1) {
        for (const std::string& s : scenario_sections()) {
            std::cout << "<!-- keys: " << (s.empty() ? "top" : s) << " -->\n" << scenario_keys_markdown(s) << "<!-- /keys -->\n\n";
            if (s == "process")
                std::cout << "<!-- keys: process.change -->\n" << scenario_keys_markdown("process.change") << "<!-- /keys -->\n\n";
        }
        return 0;
    }
    return run_page_tool("scenario_doc", argc, argv, update_key_tables);
}
