// Every scenario in examples/ runs: the selftune command loads it, runs a few hundred steps of the loop and
// writes its results (the table, the summary and the plot) into a folder of the test's own; run at its own
// length, each does what the README's table of examples says it shows.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

using nlohmann::json;

// result.csv by column name (NaN where a cell is empty or not a number).
struct Table {
    std::map<std::string, std::vector<double>> columns;
    const std::vector<double>& operator[](const std::string& name) const { return columns.at(name); }
};

Table read_table(const fs::path& p) {
    std::ifstream f(p);
    std::string line;
    std::vector<std::string> names;
    Table t;
    auto cells = [](const std::string& l) {
        std::vector<std::string> c;
        std::stringstream ss(l);
        for (std::string x; std::getline(ss, x, ',');) c.push_back(x);
        if (!l.empty() && l.back() == ',') c.emplace_back();
        return c;
    };
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (names.empty()) {
            names = cells(line);
            continue;
        }
        const std::vector<std::string> c = cells(line);
        for (size_t i = 0; i < names.size(); ++i)
            t.columns[names[i]].push_back(i < c.size() && !c[i].empty() ? std::strtod(c[i].c_str(), nullptr) : NAN);
    }
    return t;
}

struct Outcome {
    json summary;
    Table table;
    const json& metrics() const { return summary["metrics"]; }
    const json& blocks() const { return summary["blocks"]; }
};

void expect_blocks(const Outcome& o, const char* synthesis, const char* law) {
    EXPECT_EQ(o.blocks()["synthesis"], synthesis);
    EXPECT_EQ(o.blocks()["law"], law);
}

// The steady-state tracking error of a ramp or sine example: well below the set point's change per sample.
void expect_tracked(const Outcome& o, double bound) {
    ASSERT_FALSE(o.metrics()["tracking_error"].is_null());
    EXPECT_LT(o.metrics()["tracking_error"]["max_abs"].get<double>(), bound) << o.metrics()["tracking_error"];
}

// What the README's table of examples says each one shows, checked on its own run.
const std::map<std::string, std::function<void(const Outcome&)>>& claims() {
    static const std::map<std::string, std::function<void(const Outcome&)>> c = {
        {"ziegler_nichols", [](const Outcome& o) {
             expect_blocks(o, "ug2_back", "law_coef");
             ASSERT_GE(o.metrics()["steps"].size(), 4u);
             for (const json& st : o.metrics()["steps"]) {
                 EXPECT_GE(st["overshoot_percent"].get<double>(), 65.0) << st;
                 EXPECT_LE(st["overshoot_percent"].get<double>(), 78.0) << st;
             }
             EXPECT_GT(o.metrics()["max_abs_u"].get<double>(), 40.0);
             EXPECT_LT(o.metrics()["max_abs_u"].get<double>(), 44.0);
         }},
        {"third_order", [](const Outcome& o) {
             expect_blocks(o, "ug3_filt", "law_coef");
             EXPECT_EQ(o.blocks()["model_order"], 3);
             EXPECT_LT(o.metrics()["estimate"]["relative_error"].get<double>(), 0.1);
         }},
        {"pid_parameters", [](const Outcome& o) {
             expect_blocks(o, "ug2_params", "law_params");
             EXPECT_EQ(o.blocks()["law_parameters"], json({1.0, 10.0, 0.5})); // T0, N, beta
         }},
        {"fmu_plant", [](const Outcome& o) {
             expect_blocks(o, "pole2_m_v1", "law_threepoly");
             // The plant is an FMU: no true model in the table, and the actual loop says why it is unknown.
             EXPECT_EQ(o.table.columns.count("a1_true"), 0u);
             EXPECT_TRUE(o.summary["design_health"]["actual"].is_null());
             EXPECT_NE(o.summary["design_health"]["actual_unknown"].get<std::string>().find("FMU"), std::string::npos);
             EXPECT_LT(o.metrics()["step_summary"]["overshoot_percent"]["median"].get<double>(), 10.0);
         }},
        {"pole_placement", [](const Outcome& o) {
             expect_blocks(o, "pole2_m_v1", "law_threepoly");
             EXPECT_LT(o.metrics()["step_summary"]["overshoot_percent"]["last"].get<double>(), 5.0);
         }},
        {"gain_change", [](const Outcome& o) {
             expect_blocks(o, "pole2_k_v1", "law_coef");
             const std::vector<double>& b1 = o.table["b1_true"];
             EXPECT_NEAR(b1.back(), 3.0 * b1.front(), 1e-12 * b1.front()) << "the gain triples";
             EXPECT_LT(o.metrics()["estimate"]["relative_error"].get<double>(), 0.01) << "the estimator follows";
         }},
        {"load_disturbance", [](const Outcome& o) {
             expect_blocks(o, "pole2_k_v2", "law_coef");
             EXPECT_LT(o.metrics()["estimate"]["relative_error"].get<double>(), 0.1);
             EXPECT_LT(o.metrics()["last_step"]["overshoot_percent"].get<double>(), 10.0);
         }},
        {"deadbeat", [](const Outcome& o) {
             expect_blocks(o, "fset2_a", "law_threepoly");
             const double T0 = o.summary["scenario"]["T0"];
             EXPECT_EQ(o.metrics()["step_summary"]["settling_time"]["last"].get<double>(), 2 * T0) << "two samples";
         }},
        {"actuator_limits", [](const Outcome& o) {
             expect_blocks(o, "ug2_bilin", "law_coef");
             const std::vector<double>& u = o.table["u"];
             EXPECT_EQ(*std::min_element(u.begin(), u.end()), -1.5);
             EXPECT_EQ(*std::max_element(u.begin(), u.end()), 1.5);
             EXPECT_GT(o.metrics()["limited_steps"].get<long long>(), 0);
             // No windup: with u at its limits the responses still settle without a large overshoot.
             for (const json& st : o.metrics()["steps"]) {
                 EXPECT_LT(st["overshoot_percent"].get<double>(), 5.0) << st;
                 if (st.contains("unmeasured")) continue;
                 EXPECT_FALSE(st["settling_time"].is_null()) << st;
             }
             EXPECT_FALSE(o.metrics()["step_summary"]["settling_time"]["median"].is_null());
         }},
        {"dual_pole", [](const Outcome& o) {
             expect_blocks(o, "pole2_dual", "law_ahead");
             EXPECT_EQ(o.blocks()["law_parameters"], json({1.0, 0.0, 2.0, 2.0})); // T0, nR, nQ, nP
         }},
        {"ramp_tracking", [](const Outcome& o) {
             expect_blocks(o, "pole2_r", "law_ahead");
             expect_tracked(o, 0.01); // the ramp rises 0.01 per sample
         }},
        {"sine_tracking", [](const Outcome& o) {
             expect_blocks(o, "pole2_s", "law_ahead");
             EXPECT_EQ(o.metrics()["tracking_error"]["window"], "last period");
             expect_tracked(o, 0.01);
         }},
        {"third_order_ramp", [](const Outcome& o) {
             expect_blocks(o, "pole3_r", "law_ahead");
             EXPECT_EQ(o.blocks()["law_parameters"], json({1.0, 1.0, 2.0, 2.0}));
             expect_tracked(o, 0.01);
         }},
        {"replay_setpoint", [](const Outcome& o) {
             expect_blocks(o, "ug2_back", "law_coef");
             // w passes through every recorded sample of the run.
             const Table rec = read_table(fs::path(SELFTUNE_EXAMPLES_DIR) / "data" / "plant_record.csv");
             const std::vector<double>& t = o.table["time"];
             const std::vector<double>& w = o.table["w"];
             int seen = 0;
             for (size_t i = 0; i < rec["time"].size(); ++i) {
                 const auto at = std::find(t.begin(), t.end(), rec["time"][i]);
                 if (at == t.end()) continue;
                 EXPECT_EQ(w[at - t.begin()], rec["w"][i]) << "t = " << *at;
                 ++seen;
             }
             EXPECT_GT(seen, 10);
         }},
    };
    return c;
}

TEST_P(Example, DoesWhatTheReadmeTableSays) {
    const fs::path scenario = fs::path(SELFTUNE_EXAMPLES_DIR) / GetParam();
    const auto claim = claims().find(scenario.stem().string());
    ASSERT_NE(claim, claims().end()) << scenario.stem() << ": no claim checked for this example (README's table)";
    const fs::path dir = fs::path(::testing::TempDir()) /
                         ("selftune_claim_" + scenario.stem().string() + "_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    const std::string log = dir.string() + ".log";
    const std::string cmd = std::string(SELFTUNE_EXE) + " simulate '" + scenario.string() + "' --no-plot --out '" +
                            dir.string() + "' -q >'" + log + "' 2>&1";
    const int raw = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << cmd << "\n" << slurp(log);
    Outcome o{json::parse(slurp(dir / "summary.json")), read_table(dir / "result.csv")};
    EXPECT_TRUE(o.summary["verdict"]["failed"] == false) << o.summary["verdict"]["text"];
    // A working example's final design is well posed: nothing near a degenerate design.
    for (const json& w : o.summary["design_health"]["warnings"])
        EXPECT_EQ(w.get<std::string>().find("near-degenerate"), std::string::npos) << w;
    claim->second(o);
    fs::remove_all(dir);
    fs::remove(log);
}

// One test per example, named after its file.
INSTANTIATE_TEST_SUITE_P(Examples, Example, ::testing::ValuesIn(example_files()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return fs::path(info.param).stem().string();
                         });

} // namespace
