// `selftune fmu export|check|info`: co-simulation FMUs of the blocks, checked and described.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace selftune::app {

struct FmuOptions {
    CLI::App* export_cmd = nullptr;
    CLI::App* check_cmd = nullptr;
    CLI::App* info_cmd = nullptr;
    std::string block;
    std::string controller_scenario, process_scenario;
    std::vector<std::string> param_texts;
    std::vector<std::string> block_path;
    std::string out;
    int fmi_version = 3;
    std::string file;
    bool json = false;
};

CLI::App* add_fmu_command(CLI::App& app, FmuOptions& o);
int run_fmu_command(const FmuOptions& o);

} // namespace selftune::app
