// The result files of a run: result.mat holds the numbers of result.csv bit for bit and the metrics of
// summary.json; output.every thins both tables and nothing else.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <matio.h>
#include <nlohmann/json.hpp>

#include "scenario/csv_data.hpp"
#include "simulate_command.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using selftune::app::run_simulate_command;
using selftune::app::SimulateOptions;

std::string slurp(const fs::path& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool same(double a, double b) { return std::isnan(a) ? std::isnan(b) : std::memcmp(&a, &b, sizeof a) == 0; }

fs::path run_to(const std::string& name, std::vector<std::string> set) {
    const fs::path dir = fs::path(::testing::TempDir()) / ("selftune_results_" + name + "_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    SimulateOptions o;
    o.out = dir.string();
    o.quiet = true;
    o.no_plot = true;
    o.steps = 200;
    // A change puts the process outside the second-order class for a while: empty cells in result.csv.
    set.insert(set.begin(), {"process={a = [-1.5, 0.7], b = [1.0, 0.5], change = [{at = 120.0, b = [1.0, 0.5, 0.2]}]}",
                             "excitation.steps=40"});
    o.set = set;
    EXPECT_EQ(run_simulate_command(o), 0);
    return dir;
}

// Every column of a .mat file's table, by the names result.csv gives them (valid MATLAB names already).
std::vector<double> mat_column(mat_t* mat, const std::string& name) {
    matvar_t* v = Mat_VarRead(mat, name.c_str());
    if (!v) return {};
    std::vector<double> out;
    if (v->class_type == MAT_C_DOUBLE && v->rank == 2 && v->dims[1] == 1) {
        const double* d = static_cast<const double*>(v->data);
        out.assign(d, d + v->dims[0]);
    }
    Mat_VarFree(v);
    return out;
}

TEST(ResultFiles, TheMatFileHoldsTheCsvNumbersAndTheMetrics) {
    const fs::path dir = run_to("mat", {"output.mat=true", "output.every=3"});
    const selftune::sim::CsvColumns head = selftune::sim::read_csv_columns((dir / "result.csv").string(), {});
    std::vector<selftune::sim::ColumnSelector> all;
    for (const std::string& h : head.header) all.emplace_back(h);
    selftune::sim::CsvOptions options;
    options.allow_nonfinite = true;
    const auto csv = selftune::sim::read_csv_columns((dir / "result.csv").string(), all, options);
    ASSERT_EQ(csv.rows(), 67u); // steps 0, 3, ..., 198

    mat_t* mat = Mat_Open((dir / "result.mat").string().c_str(), MAT_ACC_RDONLY);
    ASSERT_NE(mat, nullptr);
    EXPECT_EQ(Mat_GetVersion(mat), MAT_FT_MAT5);
    size_t empty_cells = 0;
    for (size_t c = 0; c < head.header.size(); ++c) {
        const std::vector<double> col = mat_column(mat, head.header[c]);
        ASSERT_EQ(col.size(), csv.rows()) << head.header[c];
        for (size_t k = 0; k < col.size(); ++k) {
            // The CSV's shortest round-trip text parses back to the very double the .mat file holds.
            ASSERT_TRUE(same(csv.columns[c][k], col[k])) << head.header[c] << " row " << k;
            empty_cells += std::isnan(col[k]);
        }
    }
    EXPECT_GT(empty_cells, 0u) << "no row outside the model class: the empty cells went untested";

    const json summary = json::parse(slurp(dir / "summary.json"));
    matvar_t* s = Mat_VarRead(mat, "summary");
    ASSERT_NE(s, nullptr);
    for (const char* name : {"controlled_steps", "IAE", "ISE", "control_effort", "control_variation", "max_abs_u",
                             "nonfinite_u_held", "limited_steps", "setpoint_steps"}) {
        matvar_t* f = Mat_VarGetStructFieldByName(s, name, 0);
        ASSERT_NE(f, nullptr) << name;
        EXPECT_TRUE(same(*static_cast<const double*>(f->data), summary["metrics"][name].get<double>())) << name;
    }
    Mat_VarFree(s);
    Mat_Close(mat);
    EXPECT_NE(slurp(dir / "summary.json").find("result.mat"), std::string::npos);
    fs::remove_all(dir);
}

TEST(ResultFiles, EveryNthStepThinsTheTablesButNotTheMetrics) {
    const fs::path full = run_to("every1", {});
    const fs::path thin = run_to("every4", {"output.every=4", "output.mat=true"});
    std::istringstream a(slurp(full / "result.csv")), b(slurp(thin / "result.csv"));
    std::string la, lb;
    std::getline(a, la);
    std::getline(b, lb);
    EXPECT_EQ(la, lb); // the same header
    size_t kept = 0;
    for (long long k = 0; std::getline(a, la); ++k) {
        if (k % 4 != 0) continue;
        ASSERT_TRUE(std::getline(b, lb)) << "step " << k;
        EXPECT_EQ(la, lb) << "step " << k;
        ++kept;
    }
    EXPECT_FALSE(std::getline(b, lb)) << "a row too many: " << lb;
    EXPECT_EQ(kept, 50u);
    EXPECT_EQ(json::parse(slurp(full / "summary.json"))["metrics"], json::parse(slurp(thin / "summary.json"))["metrics"]);

    // A later run without the .mat file takes the earlier one away: the folder matches its summary.
    ASSERT_TRUE(fs::exists(thin / "result.mat"));
    SimulateOptions o;
    o.out = thin.string();
    o.quiet = true;
    o.no_plot = true;
    o.steps = 20;
    ASSERT_EQ(run_simulate_command(o), 0);
    EXPECT_FALSE(fs::exists(thin / "result.mat"));
    for (const auto& e : fs::directory_iterator(thin)) EXPECT_NE(e.path().extension(), ".part") << e.path();
    fs::remove_all(full);
    fs::remove_all(thin);
}

} // namespace
