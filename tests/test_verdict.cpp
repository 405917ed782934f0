// The verdict of a run and the whole-run metrics: small failing loops get the finding that names their
// fault and stop where they diverged; the estimator's constant term and its covariance guard; step and
// tracking metrics against figures worked out by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "loop/estimator.hpp"
#include "results/results.hpp"
#include "results/prepared_run.hpp"
#include "verdict_support.hpp"
#include "scenario/scenario.hpp"
#include "estimator_settings.hpp"
#include "support.hpp"

using namespace selftune;
using namespace selftune::sim;
using selftune::test::has;
using selftune::test::run_text;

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
        // Without the performance figures the verdict is the same, and the figures are none, not zero.
        std::vector<std::string> verdict_only = c.overrides;
        verdict_only.push_back("metrics.performance=false");
        const Metrics q = run_text(default_scenario_toml(), verdict_only);
        EXPECT_EQ(q.verdict.text(), v.text());
        EXPECT_EQ(q.steps_run, m.steps_run);
        EXPECT_EQ(q.controlled_steps, m.controlled_steps);
        EXPECT_TRUE(std::isnan(q.iae) && std::isnan(q.max_abs_u) && std::isnan(q.estimate_time_to_5_percent));
        EXPECT_EQ(q.steps_total, 0);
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

// A process with an exact common factor, (z - 0.5) in A and B, identified under excitation all along: the
// estimate's pole and zero end 1e-5..2e-4 apart and pole placement cancels them with coefficients in the
// thousands. The scale-free resultant alone (above 1e-5) would not tell; what the design does with it does.
TEST(Verdict, DesignCancellingAnUnresolvedCommonFactorIsNearDegenerate) {
    for (const char* steps : {"100", "1000"}) {
        SCOPED_TRACE(steps);
        const Metrics m = run_text("name = \"common factor\"\n",
                                   {"process.a=[-1.3, 0.4]", "process.b=[0.1, -0.05]", "controller.synthesis=pole2_dual",
                                    "controller.tuning={}", "estimator.forgetting=1", std::string("steps=") + steps,
                                    std::string("excitation.steps=") + steps});
        EXPECT_TRUE(has(m.verdict.findings(), "design")) << m.verdict.text();
        ASSERT_EQ(m.verdict.design.warnings.size(), 1u) << m.verdict.text();
        EXPECT_EQ(m.verdict.design.warnings[0].rfind("final near-degenerate design: ", 0), 0u)
            << m.verdict.design.warnings[0];
        EXPECT_GT(m.verdict.design.resultant_measure, 1e-5);
        EXPECT_GE(m.verdict.design.cancellation, sim::kNearDegenerateCancellation);
    }
}

TEST(EstimatorGuard, CovarianceStaysPositiveDefiniteWithoutBoundOrExcitation) {
    // Exponential forgetting, no trace bound, a regressor that never changes: P grows as lambda^-k in
    // every direction but one, until its update loses definiteness; the guard restarts it from p0·I.
    // The UD factors stay definite: only the overflow of D (1000·0.9^-k > 2^1024 from k = 6671) resets them.
    // (P multiplied out from them is past the digits of a double as well, so only the trace is checked.)
    for (const bool ud : {false, true})
    for (const bool offset : {false, true}) {
        SCOPED_TRACE(ud ? "ud" : "rls");
        EstimatorSettings o = selftune::test::estimator(0.9, false, 1000.0, INFINITY, ud);
        o.offset = offset;
        o.information_min = 1e-4;
        Estimator e(2, o, {});
        for (int k = 0; k < 20000; ++k) {
            e.shift(1.0, 1.0);
            e.update(1.0);
            ASSERT_TRUE(std::isfinite(e.trace())) << "step " << k;
            if (ud) continue;
            double P[Estimator::kMaxParams * Estimator::kMaxParams];
            for (int i = 0; i < e.parameters(); ++i)
                for (int j = 0; j < e.parameters(); ++j) P[i * Estimator::kMaxParams + j] = e.covariance(i, j);
            ASSERT_TRUE(positive_definite(P, e.parameters(), Estimator::kMaxParams)) << "step " << k;
        }
        EXPECT_GE(e.covariance_resets(), 1) << "offset " << offset;
        EXPECT_GE(e.first_reset(), 10);
        if (ud) {
            EXPECT_GE(e.first_reset(), 6600);
        } else {
            EXPECT_LT(e.first_reset(), 1000);
        }
    }
    // The reproducer in a loop: trace_max = inf, constant set point, no noise.
    const Metrics m = run_text(default_scenario_toml(),
                               {"estimator.trace_max=inf", "setpoint.kind=\"constant\"", "process.noise=0.0",
                                "steps=40000"});
    EXPECT_FALSE(m.verdict.failed()) << m.verdict.text();
    for (double t : m.final_theta) EXPECT_TRUE(std::isfinite(t));
}

TEST(EstimatorUd, SameEstimateAsTheCovarianceUpdate) {
    // Open loop, white input, a little noise: the UD factors carry the same P, so both give the same
    // estimate and covariance to rounding, step by step, in every option the update has.
    struct Case {
        const char* what;
        int order;
        double lambda;
        bool directional, offset, differenced;
        double trace_max, amplitude;
    };
    const Case cases[] = {
        {"order 2, no forgetting", 2, 1.0, false, false, false, 1e6, 1.0},
        {"order 3, exponential", 3, 0.98, false, false, false, 1e6, 1.0},
        {"trace bound in force", 2, 0.95, false, false, false, 50.0, 1.0},
        {"offset", 2, 0.99, false, true, false, 1e6, 1.0},
        {"differenced", 3, 0.99, false, false, true, 1e6, 1.0},
        {"directional", 2, 0.98, true, true, false, 1e6, 1.0},
        // A small input and short memory: φᵀPφ < (1 - λ)/λ at times, directional forgetting then adds to P.
        {"directional, small regressors", 3, 0.9, true, false, false, 1e6, 0.05},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EstimatorSettings o = selftune::test::estimator(c.lambda, c.directional, 1000.0, c.trace_max);
        o.offset = c.offset;
        o.differenced = c.differenced;
        Estimator rls(c.order, o, {});
        o.method = "ud";
        Estimator ud(c.order, o, {});
        std::mt19937_64 rng(11);
        std::normal_distribution<double> g(0.0, 1.0);
        const double a[] = {-1.5, 0.7, -0.1}, b[] = {0.05, 0.04, 0.01};
        double y[3] = {}, u[3] = {};
        int increasing = 0;
        double theta_err = 0.0, p_err = 0.0;
        for (int k = 0; k < 600; ++k) {
            double yk = 0.2 + 0.001 * g(rng);
            for (int i = 0; i < c.order; ++i) yk += -a[i] * y[i] + b[i] * u[i];
            if (c.directional && !c.differenced) {
                // φᵀPφ before this update, from the regressor the estimator holds.
                double phi[Estimator::kMaxParams] = {};
                for (int i = 0; i < c.order; ++i) {
                    phi[2 * i] = -y[i];
                    phi[2 * i + 1] = u[i];
                }
                if (c.offset) phi[2 * c.order] = 1.0;
                double r = 0.0;
                for (int i = 0; i < rls.parameters(); ++i)
                    for (int j = 0; j < rls.parameters(); ++j) r += phi[i] * rls.covariance(i, j) * phi[j];
                increasing += r > 1e-12 && r < (1.0 - c.lambda) / c.lambda;
            }
            rls.update(yk);
            ud.update(yk);
            double norm = 0.0;
            for (int i = 0; i < rls.parameters(); ++i) norm = std::max(norm, std::fabs(rls.theta()[i]));
            const double* t = rls.theta();
            for (int i = 0; i < rls.size(); ++i)
                theta_err = std::max(theta_err, std::fabs(ud.theta()[i] - t[i]) / std::max(norm, 1e-3));
            theta_err = std::max(theta_err, std::fabs(ud.offset() - rls.offset()) / std::max(norm, 1e-3));
            for (int i = 0; i < rls.parameters(); ++i)
                for (int j = 0; j < rls.parameters(); ++j)
                    p_err = std::max(p_err, std::fabs(ud.covariance(i, j) - rls.covariance(i, j)) / rls.trace());
            p_err = std::max(p_err, std::fabs(ud.trace() - rls.trace()) / rls.trace());
            const double uk = c.amplitude * g(rng);
            rls.shift(yk, uk);
            ud.shift(yk, uk);
            for (int i = 2; i > 0; --i) y[i] = y[i - 1], u[i] = u[i - 1];
            y[0] = yk;
            u[0] = uk;
        }
        EXPECT_LT(theta_err, 1e-10);
        EXPECT_LT(p_err, 1e-10);
        EXPECT_EQ(rls.covariance_resets() + ud.covariance_resets(), 0);
        if (c.amplitude < 1.0) {
            EXPECT_GT(increasing, 0);
        }
    }
}

TEST(EstimatorUd, RampExamplesRunWithoutACovarianceReset) {
    // A ramp set point: φ grows with the ramp while P, after the forgetting, is far beyond 1/|φ|² in the
    // directions the ramp does not excite; the covariance update of P loses definiteness, the UD factors
    // do not.
    struct Case {
        const char* example;
        long long steps;
    };
    for (const Case& c : {Case{"ramp_tracking.toml", 100000}, Case{"third_order_ramp.toml", 30000}}) {
        SCOPED_TRACE(c.example);
        for (const char* method : {"rls", "ud"}) {
            const Scenario s = load_scenario_file(std::string(SELFTUNE_EXAMPLES_DIR "/") + c.example,
                                                  {"steps=" + std::to_string(c.steps), "output.plot=false",
                                                   std::string("estimator.method=\"") + method + "\""});
            PreparedRun r(s, SearchPath{});
            const Metrics m = run_loop(r);
            if (std::string(method) == "rls") {
                EXPECT_GT(m.verdict.covariance_resets, 0);
            } else {
                EXPECT_EQ(m.verdict.covariance_resets, 0) << m.verdict.text();
                EXPECT_TRUE(m.verdict.ok()) << m.verdict.text();
            }
        }
    }
}

// third_order_ramp as shipped holds its loop over a long run: with the plain covariance update its verdict
// is estimator-failed long before 10^6 steps, and it diverges later.
TEST(EstimatorUd, TheThirdOrderRampExampleHoldsItsLoop) {
    const Scenario s = load_scenario_file(SELFTUNE_EXAMPLES_DIR "/third_order_ramp.toml",
                                          {"steps=1000000", "output.plot=false"});
    PreparedRun r(s, SearchPath{});
    const Metrics m = run_loop(r);
    EXPECT_EQ(m.verdict.covariance_resets, 0);
    EXPECT_TRUE(m.verdict.ok()) << m.verdict.text();
}

TEST(EstimatorSkip, UpdatesWithoutInformationLeaveEstimateAndCovariance) {
    struct Case {
        const char* what;
        double dead_zone;
        bool skip_uninformative;
        bool constant_regressor; // else: white input, white equation error of 0.03, from the true model
    };
    const Case cases[] = {
        // Skipped exactly when |y - φᵀθ| <= 0.05 (most steps: the error is 0.03 and the estimate good).
        {"dead zone", 0.05, false, false},
        // A regressor that never changes: φᵀPφ / (1 + φᵀPφ) falls as 1/k and below 10^-2 for good.
        {"uninformative", 0.0, true, true},
    };
    for (const bool ud : {false, true})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (ud ? ", ud" : ", rls"));
            EstimatorSettings o = selftune::test::estimator(1.0, false, 1000.0, 1e6, ud);
            o.information_min = 1e-2;
            o.dead_zone = c.dead_zone;
            o.skip_uninformative = c.skip_uninformative;
            const std::vector<double> truth{-1.5, 0.05, 0.56, 0.04};
            Estimator e(2, o, c.constant_regressor ? std::vector<double>{} : truth);
            std::mt19937_64 rng(5);
            std::normal_distribution<double> g(0.0, 1.0);
            double y1 = 0, y2 = 0, u1 = 0, u2 = 0;
            long long skipped_before = 0, in_zone = 0;
            for (int k = 0; k < 1000; ++k) {
                const double y =
                    c.constant_regressor ? 1.0 : 1.5 * y1 - 0.56 * y2 + 0.05 * u1 + 0.04 * u2 + 0.03 * g(rng);
                const double* t = e.theta();
                const std::array<double, 4> theta{t[0], t[1], t[2], t[3]};
                const double err = y - (-y1 * t[0] + u1 * t[1] - y2 * t[2] + u2 * t[3]);
                in_zone += std::fabs(err) <= c.dead_zone;
                const double p00 = e.covariance(0, 0), trace = e.trace();
                e.update(y);
                const long long skipped = e.skipped_dead_zone() + e.skipped_uninformative();
                const bool same = e.theta()[0] == theta[0] && e.theta()[1] == theta[1] && e.theta()[2] == theta[2] &&
                                  e.theta()[3] == theta[3] && e.covariance(0, 0) == p00 && e.trace() == trace;
                ASSERT_EQ(same, skipped > skipped_before) << "step " << k;
                skipped_before = skipped;
                const double u = c.constant_regressor ? 1.0 : g(rng);
                e.shift(y, u);
                y2 = y1, y1 = y, u2 = u1, u1 = u;
            }
            if (c.dead_zone > 0.0) {
                EXPECT_EQ(e.skipped_dead_zone(), in_zone);
                EXPECT_GT(in_zone, 800);
                EXPECT_EQ(e.skipped_uninformative(), 0);
            } else {
                // Once below the floor, φ and P no longer change: every later update is skipped.
                EXPECT_GT(e.skipped_uninformative(), 800);
                EXPECT_LT(e.skipped_uninformative(), 1000);
                EXPECT_EQ(e.uninformative(), e.skipped_uninformative());
                EXPECT_EQ(e.skipped_dead_zone(), 0);
            }
        }
}

TEST(EstimatorSkip, LoadDisturbanceExampleHoldsItsBoundOverALongRun) {
    // Closed loop, measurement noise, no excitation after the first 300 s: least squares settles on the
    // biased estimate of such data, whose design is nearly unstable on the true process. Skipping the
    // uninformative updates keeps the estimate the set-point steps and the load gave it. Two million steps
    // (a fraction of a second) show the mechanism; the example's stated bound is for 10^7 steps, which
    // `selftune simulate examples/load_disturbance.toml --steps 10000000` shows in under two seconds.
    const Scenario s = load_scenario_file(SELFTUNE_EXAMPLES_DIR "/load_disturbance.toml",
                                          {"steps=2000000", "output.plot=false"});
    PreparedRun r(s, SearchPath{});
    const Metrics m = run_loop(r);
    EXPECT_TRUE(m.verdict.ok()) << m.verdict.text();
    EXPECT_LT(m.final_relative_error, 0.1);
    EXPECT_LT(m.last_step.overshoot, 10.0);
    EXPECT_LT(m.verdict.design.actual_max_modulus, 0.9);
    EXPECT_GT(m.verdict.skipped_uninformative, 1'990'000);
}

TEST(EstimatorOffset, RecoversAProcessUnderAConstantLoad) {
    // y(k) = 1.5 y(k-1) - 0.56 y(k-2) + 0.05 (u(k-1) + L) + 0.04 (u(k-2) + L): the constant term is
    // B(1)·L = 0.09 L. Open loop, white input; with the offset the model is exact.
    const double L = 0.3;
    for (const bool differenced : {false, true}) {
        EstimatorSettings o = selftune::test::estimator(1.0, false, 1e6, 1e9);
        o.offset = !differenced;
        o.differenced = differenced;
        Estimator e(2, o, {});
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
    Estimator plain(2, selftune::test::estimator(1.0, false, 1e6, 1e9), {});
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
    // The error left at the end of a response, over its last 5 samples: a hold of 4 samples has e = 1 at
    // the step, 4/9 one sample on, then 0; of a hold of 6 the last 5 leave out the step's own sample; a hold
    // of 8 samples ends with 5 samples of e = 0.
    for (const auto& [period, expected] : {std::pair{8.0, 100.0 * (1.0 + 4.0 / 9.0) / 4.0},
                                           std::pair{12.0, 100.0 * (4.0 / 9.0) / 5.0}, std::pair{16.0, 0.0}}) {
        const Metrics h = run_text(base, {"setpoint.period=" + std::to_string(period), "steps=40"});
        ASSERT_GT(h.steps_total, 1) << period;
        for (const StepMetrics& s : h.steps)
            if (!s.ended_by_run) {
                EXPECT_NEAR(s.steady_error, expected, 1e-12) << period << " at " << s.at;
            }
    }
    // The frozen true estimate is exact from the start.
    EXPECT_EQ(m.estimate_time_to_5_percent, 0.0);
    EXPECT_EQ(m.final_relative_error, 0.0);
}
