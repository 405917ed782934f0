// The loop's two sides run alone: the controller fed the measured y and the set point of a recorded run
// gives that run's u, the plant fed its u gives its y, bit for bit, so either side can stand in for the
// loop against a real plant or a real controller.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>
#include <unistd.h>

#include "loop/controller_side.hpp"
#include "loop/plant_side.hpp"
#include "loop/setpoint.hpp"
#include "loop/wiring.hpp"
#include "results/prepared_run.hpp"
#include "results/results.hpp"
#include "scenario/csv_data.hpp"
#include "scenario/scenario.hpp"
#include "support.hpp"

using namespace selftune;
using namespace selftune::sim;

namespace {

namespace fs = std::filesystem;

struct Case {
    const char* label;
    const char* example;
    std::vector<std::string> overrides;
};

const Case kCases[] = {
    {"discrete process with noise", "pole_placement.toml", {}},
    {"continuous process with a fractional dead time, u limited", "actuator_limits.toml", {"process.dead_time=1.5"}},
    {"continuous process whose gain changes", "gain_change.toml", {}},
    {"discrete process with a load step", "load_disturbance.toml", {}},
    {"recorded set point and recorded load", "replay_setpoint.toml", {}},
};

// A recorded run: the scenario and its wiring, and the w, y, u columns of the result table it wrote.
struct Recorded {
    Scenario scenario;
    Wiring wiring;
    std::vector<double> w, y, u;
};

Recorded record(const Case& c) {
    std::vector<std::string> overrides = c.overrides;
    overrides.push_back("steps=400");
    PreparedRun run(load_scenario_file(fs::path(SELFTUNE_EXAMPLES_DIR) / c.example, overrides), SearchPath{});
    const fs::path csv = fs::path(::testing::TempDir()) /
                         ("selftune_loop_sides_" + std::to_string(::getpid()) + "_" + fs::path(c.example).stem().string() + ".csv");
    std::FILE* f = std::fopen(csv.c_str(), "w");
    if (!f) throw std::runtime_error("cannot write " + csv.string());
    {
        CsvWriter writer(f, csv_header(run.wiring, run.loop.true_theta() != nullptr));
        const Metrics m = run_loop(run, [&](const StepRecord& r) { writer.add(r); });
        if (m.verdict.failed()) throw std::runtime_error(std::string(c.label) + ": the recorded run failed");
        writer.flush();
    }
    std::fclose(f);
    CsvColumns cols = read_csv_columns(csv.string(), {std::string("w"), std::string("y"), std::string("u")});
    fs::remove(csv);
    return {run.scenario, run.wiring, std::move(cols.columns[0]), std::move(cols.columns[1]),
            std::move(cols.columns[2])};
}

class LoopSides : public ::testing::TestWithParam<Case> {};

TEST_P(LoopSides, ControllerFedTheRecordedYAndWGivesTheRecordedU) {
    const Recorded rec = record(GetParam());
    ASSERT_EQ(rec.u.size(), 400u);
    PluginBlocks blocks(rec.wiring, SearchPath{});
    ControllerSide controller(rec.scenario, rec.wiring, blocks);
    for (size_t k = 0; k < rec.u.size(); ++k) {
        const double u = controller.step(rec.y[k], rec.w[k]);
        ASSERT_TRUE(test::same_bits(u, rec.u[k])) << "step " << k << ": u " << u << ", recorded " << rec.u[k];
    }
    blocks.terminate();
}

TEST_P(LoopSides, PlantFedTheRecordedUGivesTheRecordedY) {
    const Recorded rec = record(GetParam());
    ASSERT_EQ(rec.y.size(), 400u);
    PlantSide plant(rec.scenario, rec.wiring.order);
    for (size_t k = 0; k < rec.y.size(); ++k) {
        const double y = plant.measure();
        ASSERT_TRUE(test::same_bits(y, rec.y[k])) << "step " << k << ": y " << y << ", recorded " << rec.y[k];
        plant.apply(rec.u[k]);
    }
}

INSTANTIATE_TEST_SUITE_P(Examples, LoopSides, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) {
                             return fs::path(i.param.example).stem().string();
                         });

// A plant whose y is read twice in some steps and not at all in others still gives every step the noise
// the loop's run drew for it: the noise stream moves one number per step, not per read.
TEST(LoopSidesPlant, NoiseFollowsTheStepsNotTheReads) {
    const Recorded rec = record(kCases[0]);
    ASSERT_GT(rec.scenario.process.noise, 0.0);
    PlantSide plant(rec.scenario, rec.wiring.order);
    for (size_t k = 0; k < rec.y.size(); ++k) {
        for (size_t read = 0; read < k % 3; ++read)
            ASSERT_TRUE(test::same_bits(plant.measure(), rec.y[k])) << "step " << k << ", read " << read;
        plant.apply(rec.u[k]);
    }
}

} // namespace
