// The verdict of a run and the whole-run metrics: small failing loops get the finding that names their
// fault and stop where they diverged; the estimator's constant term and its covariance guard; step and
// tracking metrics against figures worked out by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "estimator.hpp"
#include "results.hpp"
#include "run.hpp"
#include "scenario.hpp"
#include "support.hpp"

using namespace selftune;
using namespace selftune::sim;

namespace {

Metrics run_text(const std::string& toml, const std::vector<std::string>& overrides = {}) {
    PreparedRun r(load_scenario(toml, "test", overrides), SearchPath{});
    return run_loop(r);
}

bool has(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

} // namespace

TEST(Verdict, NamesWhatWentWrongAndStopsADivergedRun) {
    struct Case {
        const char* what;
        std::vector<std::string> overrides; // on the built-in scenario
        const char* finding;                // expected first finding, "" for ok
        bool failed;
    };
    const Case cases[] = {
        {"the built-in loop", {}, "", false},
        // Ziegler-Nichols PI on this process with the trapezoidal integral: unstable.
        {"ug2_integ", {"controller.synthesis=\"ug2_integ\"", "controller.tuning={}", "actuator.umin=-inf",
                       "actuator.umax=inf"}, "diverged", true},
        // An unstable process the loop cannot hold with u in [-3, 3].
        {"unstable process", {"process={a = [-3.0], b = [1.0]}", "steps=300"}, "diverged", true},
        // A bound of the scenario's own: the square wave's overshoot crosses it.
        {"own bound", {"verdict.y_max=1.001"}, "diverged", true},
        // hold_nonfinite off: the law's NaN at the start reaches u.
        {"u not finite", {"controller.synthesis=\"fset2_b\"", "controller.tuning={}", "actuator.hold_nonfinite=false",
                          "excitation.steps=0", "estimator.theta0=[0.0, 0.0, 0.0, 0.0]"}, "diverged", true},
        {"limits most of the time", {"actuator.umin=-0.2", "actuator.umax=0.2"}, "limited", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Metrics m = run_text(default_scenario_toml(), c.overrides);
        const Verdict& v = m.verdict;
        EXPECT_EQ(v.failed(), c.failed) << v.text();
        if (!*c.finding) {
            EXPECT_TRUE(v.ok()) << v.text();
            EXPECT_EQ(v.text(), "ok");
            continue;
        }
        ASSERT_FALSE(v.findings().empty());
        EXPECT_EQ(v.findings().front(), c.finding) << v.text();
        if (c.failed) {
            // The run stopped at the diverged step, which was the last one run.
            EXPECT_EQ(m.steps_run, v.diverged_step + 1);
            EXPECT_LT(m.steps_run, load_scenario(default_scenario_toml(), "test", c.overrides).steps);
            EXPECT_EQ(v.text().rfind("diverged at step " + std::to_string(v.diverged_step), 0), 0u) << v.text();
        }
    }
}

TEST(Verdict, HeldOutputsAreCountedFromTheirFirstStep) {
    // fset2_b divides by b1: from a zero estimate without excitation its first design is not finite.
    const Metrics m = run_text(default_scenario_toml(),
                               {"controller.synthesis=\"fset2_b\"", "controller.tuning={}", "excitation.steps=0",
                                "estimator.theta0=[0.0, 0.0, 0.0, 0.0]", "steps=50"});
    ASSERT_TRUE(has(m.verdict.findings(), "held")) << m.verdict.text();
    EXPECT_EQ(m.verdict.first_held, 0);
    EXPECT_GE(m.verdict.held, 1);
    EXPECT_GE(m.verdict.design.nonfinite_coefficient_steps, m.verdict.held);
}

TEST(Verdict, DesignHealthOfTheFinalLoop) {
    const Metrics ok = run_text(default_scenario_toml());
    ASSERT_TRUE(ok.verdict.design.available);
    ASSERT_TRUE(ok.verdict.design.actual_known);
    EXPECT_LT(ok.verdict.design.designed_max_modulus, 1.0);
    EXPECT_LT(ok.verdict.design.actual_max_modulus, 1.0);
    // A frozen estimate with half the true gain: the design is stable for the model, the true loop is not.
    const Metrics bad = run_text(default_scenario_toml(),
                                 {"process={a = [-1.5, 0.56], b = [0.05, 0.04]}", "estimator.frozen=true",
                                  "estimator.theta0=[-1.5, 0.01, 0.56, 0.008]", "excitation.steps=0",
                                  "controller.synthesis=\"fset2_a\"", "controller.tuning={}", "actuator.umin=-inf",
                                  "actuator.umax=inf", "steps=40", "verdict.y_max=inf", "verdict.u_max=inf"});
    EXPECT_TRUE(has(bad.verdict.findings(), "design")) << bad.verdict.text();
    EXPECT_GE(bad.verdict.design.actual_max_modulus, 1.0);
}

TEST(EstimatorGuard, CovarianceStaysPositiveDefiniteWithoutBoundOrExcitation) {
    // Exponential forgetting, no trace bound, a regressor that never changes: P grows as lambda^-k in
    // every direction but one, until its update loses definiteness; the guard restarts it from p0·I.
    for (const bool offset : {false, true}) {
        Estimator e(2, 0.9, false, 1000.0, INFINITY, {}, false, EstimatorOptions{offset, false, 1e-4});
        for (int k = 0; k < 20000; ++k) {
            e.shift(1.0, 1.0);
            e.update(1.0);
            ASSERT_TRUE(std::isfinite(e.trace())) << "step " << k;
            double P[Estimator::kMaxParams * Estimator::kMaxParams];
            for (int i = 0; i < e.parameters(); ++i)
                for (int j = 0; j < e.parameters(); ++j) P[i * Estimator::kMaxParams + j] = e.covariance(i, j);
            ASSERT_TRUE(positive_definite(P, e.parameters(), Estimator::kMaxParams)) << "step " << k;
        }
        EXPECT_GE(e.covariance_resets(), 1) << "offset " << offset;
        EXPECT_GE(e.first_reset(), 10);
    }
    // The reproducer in a loop: trace_max = inf, constant set point, no noise.
    const Metrics m = run_text(default_scenario_toml(),
                               {"estimator.trace_max=inf", "setpoint.kind=\"constant\"", "process.noise=0.0",
                                "steps=40000"});
    EXPECT_FALSE(m.verdict.failed()) << m.verdict.text();
    for (double t : m.final_theta) EXPECT_TRUE(std::isfinite(t));
}

TEST(EstimatorOffset, RecoversAProcessUnderAConstantLoad) {
    // y(k) = 1.5 y(k-1) - 0.56 y(k-2) + 0.05 (u(k-1) + L) + 0.04 (u(k-2) + L): the constant term is
    // B(1)·L = 0.09 L. Open loop, white input; with the offset the model is exact.
    const double L = 0.3;
    for (const bool differenced : {false, true}) {
        Estimator e(2, 1.0, false, 1e6, 1e9, {}, false, EstimatorOptions{!differenced, differenced, 0.0});
        std::mt19937_64 rng(3);
        std::normal_distribution<double> g(0.0, 1.0);
        double y1 = 0, y2 = 0, u1 = 0, u2 = 0;
        for (int k = 0; k < 2000; ++k) {
            const double y = 1.5 * y1 - 0.56 * y2 + 0.05 * (u1 + L) + 0.04 * (u2 + L);
            e.update(y);
            const double u = g(rng);
            e.shift(y, u);
            y2 = y1;
            y1 = y;
            u2 = u1;
            u1 = u;
        }
        const double truth[] = {-1.5, 0.05, 0.56, 0.04};
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(e.theta()[i], truth[i], 1e-6) << "differenced " << differenced << " " << i;
        if (!differenced) {
            EXPECT_NEAR(e.offset(), 0.09 * L, 1e-6);
        }
    }
    // Without either, the load biases the estimate.
    Estimator plain(2, 1.0, false, 1e6, 1e9, {}, false);
    double y1 = 0, y2 = 0, u1 = 0, u2 = 0;
    std::mt19937_64 rng(3);
    std::normal_distribution<double> g(0.0, 1.0);
    for (int k = 0; k < 2000; ++k) {
        const double y = 1.5 * y1 - 0.56 * y2 + 0.05 * (u1 + L) + 0.04 * (u2 + L);
        plain.update(y);
        const double u = g(rng);
        plain.shift(y, u);
        y2 = y1, y1 = y, u2 = u1, u1 = u;
    }
    EXPECT_GT(std::fabs(plain.theta()[0] + 1.5) + std::fabs(plain.theta()[2] - 0.56), 1e-3);
}

TEST(WholeRunMetrics, StepAndTrackingFiguresMatchAHandComputation) {
    // Dead-beat control (fset2_a) of the frozen true model B/A, B = 0.05 z^-1 + 0.04 z^-2: the closed loop
    // is y = B/B(1) w, so after a set-point step y moves 5/9 of the way in one sample and the rest in the
    // next. Square wave of period 8 s from 0 s at T0 = 1: steps at 4 (1 -> 0), 8 (0 -> 1), 12 and 16 s.
    const std::string base = std::string("T0 = 1.0\nsteps = 20\n") + test::kFrozenTrue2Tables + R"(
[setpoint]
kind = "square"
period = 8.0
[controller]
synthesis = "fset2_a"
[output]
plot = false
)";
    const Metrics m = run_text(base);
    ASSERT_EQ(m.steps_total, 4);
    for (const StepMetrics& s : m.steps) {
        EXPECT_NEAR(s.overshoot, 0.0, 1e-9);
        EXPECT_NEAR(s.undershoot, 0.0, 1e-9);
        EXPECT_EQ(s.rise_time, 1.0);     // 10 % at the first sample (5/9), 90 % at the second
        EXPECT_EQ(s.settling_time, 2.0); // outside the 2 % band at the first sample only
        EXPECT_GE(s.peak_time, 2.0);
    }
    EXPECT_EQ(m.steps.front().at, 4.0);
    EXPECT_EQ(m.last_step.at, 16.0);
    EXPECT_TRUE(m.last_step.ended_by_run);
    EXPECT_EQ(m.rise_time.first, 1.0);
    EXPECT_EQ(m.rise_time.last, 1.0);
    EXPECT_EQ(m.settling_time.median, 2.0);
    EXPECT_EQ(m.settling_time.measured, 4);
    // Levels of the scenario's own: 60 % is not reached at the first sample (5/9 = 55.6 %), so the rise
    // from 10 % to 60 % takes one sample as well; with a band of 50 % the first sample is already inside.
    const Metrics lv = run_text(base, {"metrics.rise_low=0.56", "metrics.rise_high=0.6", "metrics.settling_band=0.5"});
    EXPECT_EQ(lv.steps.front().rise_time, 0.0); // both levels crossed at the second sample
    EXPECT_EQ(lv.steps.front().settling_time, 1.0);

    // A ramp of slope 0.1: e = w - B/B(1) w = 0.1 (b1 + 2 b2)/(b1 + b2) = 0.1·13/9 once the start is over.
    const Metrics r = run_text(base, {"setpoint.kind=\"ramp\"", "metrics.tail_steps=5"});
    ASSERT_TRUE(r.tracking.applies);
    EXPECT_EQ(r.tracking.samples, 5);
    EXPECT_NEAR(r.tracking.rms, 0.1 * 13.0 / 9.0, 1e-12);
    EXPECT_NEAR(r.tracking.max_abs, 0.1 * 13.0 / 9.0, 1e-12);
    // A sine of period 10 s: the error is a sinusoid of amplitude |E|, E = 1 - (b1 e^-jω + b2 e^-2jω)/B(1),
    // ω = 2π/10; over a whole period of samples its RMS is |E|/√2 exactly, its largest sample at most |E|.
    const Metrics sn = run_text(base, {"setpoint.kind=\"sine\"", "setpoint.period=10.0"});
    const double w = 2.0 * M_PI / 10.0;
    const double re = 1.0 - (0.05 * std::cos(w) + 0.04 * std::cos(2 * w)) / 0.09;
    const double im = (0.05 * std::sin(w) + 0.04 * std::sin(2 * w)) / 0.09;
    const double E = std::hypot(re, im);
    EXPECT_EQ(sn.tracking.samples, 10);
    EXPECT_NEAR(sn.tracking.rms, E / std::sqrt(2.0), 1e-12);
    EXPECT_LE(sn.tracking.max_abs, E + 1e-12);
    EXPECT_GE(sn.tracking.max_abs, E * std::cos(M_PI / 10));
    // The frozen true estimate is exact from the start.
    EXPECT_EQ(m.estimate_time_to_5_percent, 0.0);
    EXPECT_EQ(m.final_relative_error, 0.0);
}
