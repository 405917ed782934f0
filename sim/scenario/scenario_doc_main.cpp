// scenario_doc: the key tables of docs/scenario.md from the scenario key table.
//   scenario_doc PAGE          rewrites the tables between the page's key markers
//   scenario_doc --check PAGE  exits 1 when the page's tables differ from the key table
//   scenario_doc               prints every table with its markers
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "scenario/scenario_keys.hpp"

using namespace selftune::sim;

int main(int argc, char** argv) {
    const std::string first = argc > 1 ? argv[1] : "";
    const bool check = first == "--check";
    if (argc == 1) {
        for (const std::string& s : scenario_sections()) {
            std::cout << "<!-- keys: " << (s.empty() ? "top" : s) << " -->\n" << scenario_keys_markdown(s) << "<!-- /keys -->\n\n";
            if (s == "process")
                std::cout << "<!-- keys: process.change -->\n" << scenario_keys_markdown("process.change") << "<!-- /keys -->\n\n";
        }
        return 0;
    }
    if (argc != (check ? 3 : 2) || (!check && first.rfind("--", 0) == 0)) {
        std::fprintf(stderr, "usage: scenario_doc [--check] PAGE\n");
        return 2;
    }
    const std::string path = argv[check ? 2 : 1];
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "scenario_doc: %s: cannot read\n", path.c_str());
        return 1;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    std::string updated;
    try {
        updated = update_key_tables(ss.str());
    } catch (const ScenarioError& e) {
        std::fprintf(stderr, "scenario_doc: %s: %s\n", path.c_str(), e.what());
        return 2;
    }
    if (updated == ss.str()) return 0;
    if (check) {
        std::fprintf(stderr, "scenario_doc: %s: key tables are out of date; run scripts/update-docs.sh\n", path.c_str());
        return 1;
    }
    const std::string tmp = path + ".part";
    std::ofstream out(tmp, std::ios::binary);
    out << updated;
    out.close();
    if (out.fail() || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        std::fprintf(stderr, "scenario_doc: %s: cannot write\n", path.c_str());
        return 1;
    }
    std::printf("scenario_doc: %s: key tables updated\n", path.c_str());
    return 0;
}
