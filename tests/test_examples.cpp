// Every scenario in examples/ runs: the selftune command loads it, runs a few hundred steps of the loop and
// writes its results (the table, the summary and the plot) into a folder of the test's own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "xml_check.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kSteps = 300;

// The example files, as the build found them in examples/ (a comma-separated list of file names).
std::vector<std::string> example_files() {
    std::vector<std::string> files;
    std::stringstream list(SELFTUNE_EXAMPLES);
    for (std::string name; std::getline(list, name, ',');)
        if (!name.empty()) files.push_back(name);
    return files;
}

std::string slurp(const fs::path& p) {
    std::ifstream f(p);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

class Example : public ::testing::TestWithParam<std::string> {};

TEST_P(Example, RunsAndWritesItsResults) {
    const fs::path scenario = fs::path(SELFTUNE_EXAMPLES_DIR) / GetParam();
    ASSERT_TRUE(fs::is_regular_file(scenario)) << scenario;
    // CTest runs the examples in parallel processes: each gets a folder of its own.
    const fs::path dir = fs::path(::testing::TempDir()) /
                         ("selftune_example_" + scenario.stem().string() + "_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    const std::string log = dir.string() + ".log";
    const std::string cmd = std::string(SELFTUNE_EXE) + " simulate '" + scenario.string() + "' --steps " +
                            std::to_string(kSteps) + " --out '" + dir.string() + "' -q >'" + log + "' 2>&1";
    const int raw = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << cmd << "\n" << slurp(log);

    for (const char* file : {"result.csv", "summary.json"}) {
        std::error_code ec;
        EXPECT_GT(fs::file_size(dir / file, ec), 0u) << file << (ec ? ": " + ec.message() : " is empty");
    }
    // A header line and one line per step.
    const std::string table = slurp(dir / "result.csv");
    EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), kSteps + 1);
    // The plot, in whatever format the scenario asks for.
    bool plot = false;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().stem() == "plot" && entry.is_regular_file() && entry.file_size() > 0) {
            plot = true;
            if (entry.path().extension() == ".svg") {
                EXPECT_EQ(selftune::test::xml_problem(entry.path().string()), "") << entry.path();
            }
        }
    EXPECT_TRUE(plot) << "no plot in " << dir;

    fs::remove_all(dir);
    fs::remove(log);
}

// One test per example, named after its file.
INSTANTIATE_TEST_SUITE_P(Examples, Example, ::testing::ValuesIn(example_files()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return fs::path(info.param).stem().string();
                         });

} // namespace
