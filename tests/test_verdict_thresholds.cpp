// The verdict's thresholds on loops small enough to count by hand: the automatic divergence bounds
// 10^3·max(1, W) on |y| and 10^6·max(1, W) on |u| (W the largest |w| of the set point over the run, for
// every kind of set point), the share of steps at an actuator limit above which the verdict reports the
// limits, and the u that replaces a law output that is not finite.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "selftune/simulator.hpp"

namespace {

using nlohmann::json;

struct Outcome {
    json summary;
    std::vector<double> u;
};

Outcome run(const std::string& toml, const std::vector<std::pair<std::string, std::string>>& set = {}) {
    selftune::Scenario s = selftune::Scenario::from_toml(toml, "verdict fixture");
    for (const auto& [key, value] : set) s.set(key, value);
    const selftune::Results r = selftune::simulate_collect(s);
    return {json::parse(r.summary.json), r.column("u")};
}

bool has_finding(const json& summary, const std::string& f) {
    for (const json& x : summary["verdict"]["findings"])
        if (x == f) return true;
    return false;
}

std::string g17(double v) {
    char b[40];
    std::snprintf(b, sizeof b, "%.17g", v);
    return b;
}

} // namespace

TEST(VerdictThresholds, AutomaticDivergenceBoundsScaleWithTheLargestSetPoint) {
    // The loop is open during the excitation: the process y(k) = b1 u(k-1) gets u = ±amplitude, so |u| is
    // the amplitude from step 0 and |y| = b1·amplitude from step 1. An amplitude 0.1 % below a bound keeps
    // the run going to its end, 0.1 % above stops it at the first step the signal gets there.
    const std::string recorded = (std::filesystem::path(::testing::TempDir()) /
                                  ("selftune_w_" + std::to_string(::getpid()) + ".csv")).string();
    {
        std::ofstream f(recorded);
        f << "w\n0.5\n-6\n2\n";
    }
    struct Case {
        std::string setpoint; // the [setpoint] table
        double W_low, W_high; // largest |w| over the 10 s run, by hand (an interval for the ramp)
    };
    const Case cases[] = {
        {"{kind = \"constant\", value = -4.0}", 4.0, 4.0},
        {"{kind = \"constant\", value = 0.5}", 0.5, 0.5}, // below 1: the bounds stay at 10^3 and 10^6
        {"{kind = \"steps\", times = [1.0, 2.0, 3.0], values = [0.5, -7.0, 2.0]}", 7.0, 7.0},
        {"{kind = \"square\", offset = -1.0, amplitude = 6.0}", 5.0, 5.0}, // the high level
        {"{kind = \"square\", offset = -3.0, amplitude = 1.0}", 3.0, 3.0}, // the low level
        {"{kind = \"sine\", offset = 1.0, amplitude = -2.0}", 3.0, 3.0},   // the mean plus the amplitude's size
        // w = 2 - t is -7 at the last step (9 s) and would be -8 at the end of the run (10 s).
        {"{kind = \"ramp\", offset = 2.0, slope = -1.0}", 7.0, 8.0},
        {"{kind = \"file\", file = \"" + recorded + "\", column = \"w\"}", 6.0, 6.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setpoint);
        const double low = std::max(1.0, c.W_low), high = std::max(1.0, c.W_high);
        for (const bool on_u : {false, true}) {
            const double unit = on_u ? 1e6 : 1e3;
            for (const double amplitude : {0.999 * unit * low, 1.001 * unit * high}) {
                const bool beyond = amplitude > unit * high;
                SCOPED_TRACE(testing::Message() << (on_u ? "u" : "y") << (beyond ? " beyond" : " within") << " its bound");
                // With b1 = 1e-6 the output stays far inside its bound while u nears its own.
                const Outcome r = run("T0 = 1.0\nsteps = 10\n[process]\na = [0.0]\nb = [" + std::string(on_u ? "1e-6" : "1.0") +
                                  "]\n[excitation]\nsteps = 10\namplitude = " + g17(amplitude) +
                                  "\n[output]\nplot = false\n",
                                  {{"setpoint", c.setpoint}});
                const json& v = r.summary["verdict"];
                EXPECT_GE(v["bounds"]["y_max"].get<double>(), 1e3 * low);
                EXPECT_LE(v["bounds"]["y_max"].get<double>(), 1e3 * high);
                EXPECT_EQ(v["bounds"]["u_max"].get<double>(), v["bounds"]["y_max"].get<double>() * 1e3);
                if (!beyond) {
                    EXPECT_TRUE(v["diverged"].is_null()) << v["diverged"];
                    EXPECT_EQ(v["steps_run"], 10);
                } else {
                    ASSERT_FALSE(v["diverged"].is_null());
                    EXPECT_EQ(v["diverged"]["signal"], on_u ? "u" : "y");
                    EXPECT_EQ(v["diverged"]["step"], on_u ? 0 : 1);
                    EXPECT_EQ(v["failed"], true);
                }
            }
        }
    }
    std::filesystem::remove(recorded);
}

// The excitation holds u at offset 1 above umax = 0.5 for its steps; after it a frozen zero estimate gives
// fset2_b (which divides by b1) no finite design, so every later law output is replaced by the u before
// it, 0.5, which is not beyond the limit. Of the 100 steps, exactly the excitation's are limited.
const char* const kLimitedThenHeld = R"(
T0 = 1.0
steps = 100
[process]
a = [-0.5]
b = [1.0]
[excitation]
amplitude = 0.0
offset = 1.0
[estimator]
theta0 = [0.0, 0.0, 0.0, 0.0]
frozen = true
[controller]
synthesis = "fset2_b"
tuning = {}
[actuator]
umax = 0.5
[setpoint]
kind = "constant"
value = 1.0
[output]
plot = false
)";

TEST(VerdictThresholds, LimitsAreReportedOnlyAboveTheirShareOfTheSteps) {
    struct Case {
        const char* excitation_steps; // = steps at the limit, of 100
        const char* share;            // verdict.limited_share; empty: the default 0.1
        bool reported;
    };
    const Case cases[] = {
        {"10", "", false}, {"11", "", true},                             // 10 % is not above 10 %
        {"11", "0.11", false}, {"11", "0.105", true}, {"30", "0.25", true},
        {"1", "0", true},  {"0", "0", false},                            // share 0: any limited step
        {"100", "1", false},                                             // every step: not above 100 %
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.excitation_steps << " limited steps, share " << c.share);
        std::vector<std::pair<std::string, std::string>> set = {{"excitation.steps", c.excitation_steps}};
        if (*c.share) set.emplace_back("verdict.limited_share", c.share);
        const Outcome r = run(kLimitedThenHeld, set);
        const json& lim = r.summary["verdict"]["limited"];
        EXPECT_EQ(lim["count"], std::stoll(c.excitation_steps));
        EXPECT_EQ(lim["share"].get<double>(), std::stod(c.excitation_steps) / 100.0);
        EXPECT_EQ(has_finding(r.summary, "limited"), c.reported) << r.summary["verdict"]["text"];
    }
}

TEST(VerdictThresholds, ANonFiniteLawOutputIsReplacedByThePreviousU) {
    // The held value is u(k-1) as the process got it: the limited 0.5 after a limited excitation, the last
    // excitation value (offset 0.25 plus a ±1 bit of the sequence) without limits.
    struct Case {
        std::vector<std::pair<std::string, std::string>> set;
        const char* what;
    };
    const Case cases[] = {
        {{{"excitation.steps", "10"}}, "after a limited excitation"},
        {{{"excitation.steps", "10"}, {"excitation.amplitude", "1.0"}, {"excitation.offset", "0.25"},
          {"actuator.umax", "inf"}}, "after the sequence"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome r = run(kLimitedThenHeld, c.set);
        ASSERT_EQ(r.u.size(), 100u);
        const double last = r.u[9];
        EXPECT_NE(last, 0.0);
        EXPECT_EQ(r.summary["verdict"]["held"]["count"], 90);
        EXPECT_EQ(r.summary["verdict"]["held"]["first"], 10);
        for (size_t k = 10; k < r.u.size(); ++k) ASSERT_EQ(r.u[k], last) << "step " << k;
    }
}
