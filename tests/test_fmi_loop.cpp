// The controller and the process of a scenario as FMUs: the controller FMU fed a recorded run's y and w
// gives its u, and the two FMUs co-simulated in the loop's order (y from the process, u from the
// controller, then both step) give the simulated run's y and u, bit for bit, in both FMI versions.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "importer.hpp"
#include "results/prepared_run.hpp"
#include "scenario/scenario.hpp"
#include "selftune/fmi.hpp"
#include "support.hpp"

using namespace selftune;
using namespace selftune::fmi;
using selftune::test::same_bits;
namespace fs = std::filesystem;

namespace {

struct TempDir : test::TempDir {
    TempDir() : test::TempDir("selftune-test-fmi-loop") {}
};

struct Recorded {
    std::vector<double> w, y, u;
};

// The simulated run, 300 steps at most.
Recorded record(const std::string& scenario_file) {
    sim::PreparedRun run(sim::load_scenario_file(scenario_file, {"steps=300"}), SearchPath{});
    Recorded r;
    sim::run_loop(run, [&](const sim::StepRecord& s) {
        r.w.push_back(s.w);
        r.y.push_back(s.y);
        r.u.push_back(s.u);
    });
    return r;
}

struct Case {
    std::string example; // empty: the built-in scenario
    int version;
};
void PrintTo(const Case& c, std::ostream* os) { *os << (c.example.empty() ? "built-in" : c.example) << " FMI " << c.version; }
std::string case_name(const testing::TestParamInfo<Case>& i) {
    return (i.param.example.empty() ? "builtin" : fs::path(i.param.example).stem().string()) + "_fmi" +
           std::to_string(i.param.version);
}
std::vector<Case> cases() {
    std::vector<Case> out{{"", 3}, {"", 2}};
    for (const char* e : {"actuator_limits.toml", "deadbeat.toml", "dual_pole.toml", "gain_change.toml",
                          "load_disturbance.toml", "pid_parameters.toml", "pole_placement.toml", "ramp_tracking.toml",
                          "sine_tracking.toml", "third_order.toml", "third_order_ramp.toml", "ziegler_nichols.toml"})
        out.push_back({e, 3});
    return out;
}

class LoopHalves : public testing::TestWithParam<Case> {};

TEST_P(LoopHalves, ControllerGivesTheRecordedUAndWithTheProcessTheSimulatedRun) {
    const Case c = GetParam();
    TempDir tmp;
    std::string scenario = c.example.empty() ? tmp.path + "/builtin.toml" : std::string(SELFTUNE_EXAMPLES_DIR) + "/" + c.example;
    if (c.example.empty()) std::ofstream(scenario).flush();
    const Recorded rec = record(scenario);
    ASSERT_GT(rec.u.size(), 50u);

    ScenarioExport e;
    e.scenario_file = scenario;
    e.fmi_version = c.version;
    const std::string stc_path = tmp.path + "/stc.fmu", plant_path = tmp.path + "/plant.fmu";
    export_controller(e, stc_path);
    export_process(e, plant_path);
    for (const std::string& p : {stc_path, plant_path}) {
        const auto problems = check_fmu(p);
        EXPECT_TRUE(problems.empty()) << p << ": " << testing::PrintToString(problems);
    }
    Fmu stc(stc_path), plant(plant_path);
    const double T = *stc.description().step_size;
    const uint32_t w = stc.value_reference("w"), y = stc.value_reference("y"), u = stc.value_reference("u");
    const uint32_t pu = plant.value_reference("u"), py = plant.value_reference("y");

    // The controller alone, fed the recorded y and w.
    {
        FmuInstance ctl(stc, "alone");
        ctl.enter_initialization(0.0);
        ctl.exit_initialization();
        for (size_t k = 0; k < rec.u.size(); ++k) {
            ctl.set({w, y}, {rec.w[k], rec.y[k]});
            const double got = ctl.get(u);
            ASSERT_TRUE(same_bits(got, rec.u[k])) << "step " << k << ": " << got << " vs " << rec.u[k];
            ctl.do_step(static_cast<double>(k) * T, T);
        }
    }
    // Controller and process in the loop's order.
    FmuInstance ctl(stc, "controller"), proc(plant, "process");
    for (FmuInstance* i : {&ctl, &proc}) {
        i->enter_initialization(0.0);
        i->exit_initialization();
    }
    for (size_t k = 0; k < rec.u.size(); ++k) {
        const double yk = proc.get(py);
        ASSERT_TRUE(same_bits(yk, rec.y[k])) << "y at step " << k << ": " << yk << " vs " << rec.y[k];
        ctl.set({w, y}, {rec.w[k], yk});
        const double uk = ctl.get(u);
        ASSERT_TRUE(same_bits(uk, rec.u[k])) << "u at step " << k << ": " << uk << " vs " << rec.u[k];
        proc.set(pu, uk);
        const double t = static_cast<double>(k) * T;
        proc.do_step(t, T);
        ctl.do_step(t, T);
    }
}

INSTANTIATE_TEST_SUITE_P(Fmi, LoopHalves, testing::ValuesIn(cases()), case_name);

// Scenario keys set through FMI are checked as the scenario checks them; a controller whose inputs
// change after its output was read at a sample says why; a scenario with data files is not exported.
TEST(FmiLoopHalves, RefusalsNameTheKey) {
    TempDir tmp;
    const std::string scenario = tmp.path + "/builtin.toml";
    std::ofstream(scenario).flush();
    ScenarioExport e;
    e.scenario_file = scenario;
    export_controller(e, tmp.path + "/stc.fmu");
    Fmu stc(tmp.path + "/stc.fmu");
    struct Row {
        std::string key;
        double value;
        std::string message; // empty: accepted
    };
    const std::vector<Row> rows = {
        {"estimator.forgetting", 0.98, ""},
        {"estimator.forgetting", 0.2, "estimator.forgetting"},
        {"excitation.steps", 2.5, "excitation.steps"},
        {"estimator.order", 3, "estimator.order: pole2_m_v1 reads a model of order 2, not 3"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.key + " = " + std::to_string(r.value));
        FmuInstance f(stc, "params");
        const int status = f.try_set(stc.value_reference(r.key), r.value);
        if (r.message.empty()) {
            EXPECT_EQ(status, 0);
            continue;
        }
        EXPECT_EQ(status, 3);
        ASSERT_FALSE(f.messages().empty());
        EXPECT_NE(f.messages().back().find(r.message), std::string::npos) << f.messages().back();
    }
    {
        FmuInstance f(stc, "inputs");
        f.enter_initialization(0.0);
        f.exit_initialization();
        f.set(stc.value_reference("y"), 0.5);
        f.get(stc.value_reference("u"));
        f.set(stc.value_reference("y"), 0.75);
        double v = 0;
        EXPECT_EQ(f.try_get(stc.value_reference("u"), v), 3);
        ASSERT_FALSE(f.messages().empty());
        EXPECT_NE(f.messages().back().find("already ran this sample"), std::string::npos) << f.messages().back();
    }
    e.scenario_file = std::string(SELFTUNE_EXAMPLES_DIR) + "/replay_setpoint.toml";
    try {
        export_process(e, tmp.path + "/plant.fmu");
        ADD_FAILURE() << "exported";
    } catch (const ScenarioError& err) {
        EXPECT_NE(std::string(err.what()).find("data file"), std::string::npos) << err.what();
    }
}

} // namespace
