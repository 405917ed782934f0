// Instability and loops that never act: the envelope rule on hand-made windows, frozen loops on both sides
// of the unit circle (large overshoot is not instability), adaptive runs that drift unstable, and a loop
// without a model to design from.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "results/instability.hpp"
#include "results/results.hpp"
#include "results/prepared_run.hpp"
#include "verdict_support.hpp"
#include "scenario/scenario.hpp"

using namespace selftune;
using namespace selftune::sim;
using selftune::test::has;
using selftune::test::run_text;

namespace {

// The built-in loop with the estimator frozen at the true model from the first step: the design never
// changes, so stability is that of one linear loop.
std::vector<std::string> frozen(std::vector<std::string> o) {
    o.insert(o.begin(), {"excitation.steps=0", "estimator.theta0=\"true\"", "estimator.frozen=true"});
    return o;
}

} // namespace

TEST(InstabilityEvidence, EnvelopeGrowthAndFarOscillationOfTheLastWindows) {
    struct Case {
        const char* what;
        std::vector<double> envelope; // peak |e| per window, W = 1
        bool growing, oscillating;
        int from_window; // -1: nothing found
    };
    const Case cases[] = {
        {"set-point steps come and go", {1, 2, 1, 2, 1, 2, 0.3, 2, 2, 2}, false, false, -1},
        {"growth below the floor of 2 max(1, W)", {0.05, 0.1, 0.2, 0.4, 0.8, 1.2, 1.8}, false, false, -1},
        {"growth still on at the end", {1, 1, 1, 1, 1, 1, 3, 4, 6, 9}, true, false, 6},
        {"grew once, then a limit cycle far out", {1, 1, 1, 3, 6, 12, 24, 24, 24, 24}, false, true, 6},
        {"far out in two windows only", {1, 1, 1, 1, 1, 1, 1, 1, 30, 30}, false, false, -1},
        {"growth of two windows only", {1, 1, 1, 1, 1, 1, 1, 1, 3, 4}, false, false, -1},
        {"both, to a non-finite error", {1, 1, 1, 1, 1, 1, 30, 60, 120, INFINITY}, true, true, 6},
    };
    VerdictSettings vs;
    vs.windows = 10;
    vs.growth = 1.3;
    vs.growth_windows = 3;
    vs.envelope_floor = 2.0;
    vs.oscillation = 20.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<EnvelopeWindow> w;
        for (size_t i = 0; i < c.envelope.size(); ++i) {
            EnvelopeWindow x;
            x.first_step = static_cast<long long>(10 * i);
            x.steps = 10;
            x.peak_error = c.envelope[i];
            w.push_back(x); // no design: no pole evidence
        }
        const Instability in = assess_instability(w, 10, vs, 1.0, "law_coef", std::vector<double>{1.0}, 0.5);
        EXPECT_FALSE(in.poles_outside);
        EXPECT_EQ(in.growing, c.growing);
        EXPECT_EQ(in.oscillating, c.oscillating);
        EXPECT_EQ(in.found, c.from_window >= 0);
        EXPECT_EQ(in.from_step, c.from_window >= 0 ? 10 * c.from_window : -1);
        if (in.found) {
            EXPECT_DOUBLE_EQ(in.from_time, 5.0 * c.from_window);
        }
    }
}

TEST(InstabilityVerdict, FrozenLoopsOnBothSidesOfTheUnitCircle) {
    struct Case {
        const char* what;
        std::vector<std::string> overrides;
        bool unstable;
        bool designed_unstable; // the design is unstable for its own (frozen) estimate
    };
    const Case cases[] = {
        {"pole placement", frozen({}), false, false},
        {"damping 0.15: 57 % overshoot, stable", frozen({"controller.tuning.xi=0.15"}), false, false},
        {"Ziegler-Nichols, 65-78 % overshoot", frozen({"controller.synthesis=\"ug2_back\"", "controller.tuning={}"}),
         false, false},
        // Ziegler-Nichols PI with the trapezoidal integral: the limits hold it in a limit cycle inside the bounds.
        {"unstable PI held by the limits", frozen({"controller.synthesis=\"ug2_integ\"", "controller.tuning={}"}), true,
         true},
        // Without limits or bounds it grows without end, and never reaches a bound.
        {"unstable PI, no limits, no bounds",
         frozen({"controller.synthesis=\"ug2_integ\"", "controller.tuning={}", "actuator.umin=-inf",
                 "actuator.umax=inf", "verdict.y_max=inf", "verdict.u_max=inf", "steps=300"}),
         true, true},
        // A design made for a model it is unstable with, on a process it is barely unstable with.
        {"unstable for its own model",
         {"steps=60", "controller.synthesis=\"ug2_back\"", "controller.tuning={}", "estimator.frozen=true",
          "estimator.theta0=[-2.1,0.009,1.15,0.008]", "excitation.steps=0", "actuator.umin=-inf", "actuator.umax=inf"},
         true, true},
        // Outside the model class (a fractional dead time) the loop is judged with the sampled process.
        {"dead time the design does not know",
         {"excitation.steps=0", "estimator.frozen=true", "controller.synthesis=\"ug2_back\"", "controller.tuning={}",
          "estimator.theta0=[-1.7235681711139414, 0.009055917006062715, 0.740818220681718, 0.008194132561713724]",
          "process.dead_time=2.5"},
         true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Metrics m = run_text(default_scenario_toml(), c.overrides);
        const Verdict& v = m.verdict;
        EXPECT_FALSE(v.diverged) << v.text();
        EXPECT_EQ(v.unstable(), c.unstable) << v.text();
        EXPECT_EQ(v.failed(), c.unstable) << v.text();
        EXPECT_EQ(has(v.findings(), "unstable"), c.unstable) << v.text();
        EXPECT_EQ(v.design.designed_unstable, c.designed_unstable) << v.text();
        EXPECT_EQ(has(v.findings(), "design"), c.designed_unstable || c.unstable) << v.text();
        if (c.unstable) {
            EXPECT_TRUE(v.instability.poles_outside) << v.text();
            EXPECT_GE(v.design.actual_max_modulus, 1.0);
            // Frozen from the first step: unstable from the first controlled step.
            EXPECT_EQ(v.instability.from_step, 0) << v.text();
            EXPECT_EQ(v.text().rfind("unstable from step 0 (t = 0 s): ", 0), 0u) << v.text();
        } else {
            EXPECT_LT(v.design.actual_max_modulus, 1.0);
            EXPECT_TRUE(v.ok()) << v.text();
        }
    }
}

TEST(InstabilityVerdict, AdaptiveLoopsThatDriftUnstableInsideTheBounds) {
    struct Case {
        const char* what;
        std::string toml;
        std::vector<std::string> overrides;
        bool growing;
    };
    const std::string third_order = std::string(SELFTUNE_EXAMPLES_DIR) + "/third_order.toml";
    const Case cases[] = {
        {"ug3_integ on the third-order lag", "", {"controller.tuning={}", "controller.synthesis=\"ug3_integ\""}, true},
        {"ug2_bilin on a process with a zero outside the unit circle",
         "name = \"b\"\n",
         {"steps=500", "controller.synthesis=\"ug2_bilin\"", "controller.tuning={}", "T0=0.5",
          "process.a=[-1.6614518381968546, 1.0987731685448676]", "process.b=[0.7041199193845475, -0.8538794233508389]",
          "estimator.forgetting=0.95", "excitation.steps=20", "excitation.amplitude=0.3", "excitation.hold=2",
          "setpoint.kind=\"steps\"", "setpoint.times=[10.0, 60.0]", "setpoint.values=[1.0, -0.5]", "seed=59"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string toml = c.toml;
        if (toml.empty()) {
            std::ifstream f(third_order);
            toml.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        }
        const Metrics m = run_text(toml, c.overrides);
        const Verdict& v = m.verdict;
        EXPECT_FALSE(v.diverged);
        EXPECT_TRUE(v.failed()) << v.text();
        ASSERT_FALSE(v.findings().empty());
        EXPECT_EQ(v.findings().front(), "unstable") << v.text();
        EXPECT_EQ(v.instability.growing, c.growing) << v.text();
        EXPECT_GE(v.instability.from_step, m.steps_run - m.controlled_steps);
    }
}

TEST(NeverActed, NoModelToDesignFromIsAFailedRunWithoutStepFigures) {
    // A scenario of a few keys: no excitation and a zero initial estimate.
    const std::string toml = "steps = 300\n[process]\na = [-1.5, 0.56]\nb = [0.05, 0.04]\n[controller]\n"
                             "synthesis = \"pole2_m_v1\"\ntuning = {xi = 0.7, omega = 0.3}\n";
    const Metrics m = run_text(toml);
    const Verdict& v = m.verdict;
    EXPECT_TRUE(v.failed());
    EXPECT_TRUE(v.never_acted);
    ASSERT_FALSE(v.findings().empty());
    EXPECT_EQ(v.findings().front(), "never-acted");
    EXPECT_NE(v.never_acted_reason.find("no excitation and a zero initial estimate"), std::string::npos)
        << v.never_acted_reason;
    EXPECT_NE(v.never_acted_reason.find("estimator.theta0"), std::string::npos);
    // y never moved: no step has a rise or a settling time, in the text or in the JSON.
    ASSERT_GT(m.steps_total, 2);
    for (const StepMetrics& st : m.steps) {
        EXPECT_TRUE(std::isnan(st.rise_time)) << st.at;
        EXPECT_TRUE(std::isnan(st.settling_time)) << st.at;
    }
    EXPECT_EQ(rise_missing(m.steps.front()), "not reached: y did not follow the step");
    PreparedRun r(load_scenario(toml, "test", {}), SearchPath{});
    const Metrics again = run_loop(r);
    const nlohmann::json j = nlohmann::json::parse(summary_json(r.scenario, r.wiring, again, {}));
    EXPECT_TRUE(j["metrics"]["steps"][0]["settling_time"].is_null());
    EXPECT_TRUE(j["metrics"]["steps"][0]["rise_time"].is_null());
    EXPECT_EQ(j["verdict"]["never_acted"]["reason"], v.never_acted_reason);

    // With an excitation the same loop learns its model and acts.
    const Metrics live = run_text(toml, {"excitation.steps=60", "excitation.amplitude=0.5"});
    EXPECT_FALSE(live.verdict.never_acted) << live.verdict.text();
    EXPECT_FALSE(live.verdict.failed()) << live.verdict.text();
}
