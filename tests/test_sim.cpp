// The simulator: closed loops through the plug-ins whose outcome theory fixes, the estimator, exact
// sampling of continuous processes, wiring by element names, scenario errors, determinism.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <unistd.h>

#include "loop/estimator.hpp"
#include "loop/loop.hpp"
#include "loop/process.hpp"
#include "results/results.hpp"
#include "scenario/scenario.hpp"
#include "estimator_settings.hpp"
#include "support.hpp"
#include "loop/wiring.hpp"

using namespace selftune;
using namespace selftune::sim;

namespace {

// What one run leaves behind: one entry per step in w, y, u, coef and theta, and the state after
// the last step in final_theta and truth. truth stays empty when the loop reports no true
// parameters, so a test that compares against it must check its size first.
struct Trace {
    std::vector<double> w, y, u;
    std::vector<std::vector<double>> coef, theta;
    std::vector<double> final_theta, truth;
    Wiring wiring;
};

// Runs a scenario from text to trace. The order is fixed by what each stage needs: the set point
// comes from the scenario, the wiring from both, the blocks from the wiring, and the loop from all
// but the set point. A ScenarioError from a stage passes through to the caller, which is what
// error_of relies on.
Trace run(const std::string& toml, const std::vector<std::string>& overrides = {}) {
    const Scenario s = load_scenario(toml, "test", overrides);
    Setpoint sp(s.setpoint);
    Trace t;
    t.wiring = resolve_wiring(s, sp);
    PluginBlocks blocks(t.wiring, SearchPath{});
    Loop loop(s, t.wiring, blocks);
    for (long long k = 0; k < s.steps; ++k) {
        const StepRecord& r = loop.step();
        t.w.push_back(r.w);
        t.y.push_back(r.y);
        t.u.push_back(r.u);
        // Copied element by element: r refers to the loop's own record, so the trace must not
        // depend on it once the next step is taken.
        t.coef.emplace_back(r.coef.begin(), r.coef.end());
        t.theta.emplace_back(r.theta.begin(), r.theta.end());
    }
    t.final_theta.assign(loop.estimator().theta(), loop.estimator().theta() + loop.estimator().size());
    if (loop.true_theta()) t.truth = *loop.true_theta();
    return t;
}

// Returns the message of the ScenarioError that run throws, or an empty string when the run
// succeeds. Other exceptions are not caught and fail the test that called it.
std::string error_of(const std::string& toml, const std::vector<std::string>& overrides) {
    try {
        run(toml, overrides);
    } catch (const ScenarioError& e) {
        return e.what();
    }
    return "";
}

// The built-in scenario with the textbook Ziegler-Nichols block and no tuning inputs, then `more`: the
// base of the tests that swap the synthesis block or misconfigure it.
std::vector<std::string> on_ug2_back(std::vector<std::string> more) {
    // The order matters: `more` comes last so that a second controller.synthesis in it replaces
    // ug2_back, and so that its tuning entries are added to a table that has just been emptied.
    std::vector<std::string> o = {"controller.synthesis=\"ug2_back\"", "controller.tuning={}"};
    o.insert(o.end(), more.begin(), more.end());
    return o;
}

// A frozen estimator that holds the true second-order model; a step of w at 10 s.
const std::string kFrozenTrue2 = std::string("T0 = 1.0\nsteps = 60\n") + test::kFrozenTrue2Tables + R"(
[setpoint]
kind = "steps"
times = [10.0]
values = [1.0]
)";

} // namespace

TEST(SimLoop, DeadBeatSettlesInModelOrderSteps) {
    struct Case {
        const char* block;
        const char* process;
        int n;
    };
    // Both models have their poles inside the unit circle: 1 - 1.5 z^-1 + 0.56 z^-2 = (1 - 0.7
    // z^-1)(1 - 0.8 z^-1), and the third-order one is the same product times (1 - 0.5 z^-1).
    const Case cases[] = {
        {"fset2_a", "a = [-1.5, 0.56]\nb = [0.05, 0.04]", 2},
        {"fset3_a", "a = [-2.0, 1.31, -0.28]\nb = [0.02, 0.03, 0.01]", 3},
    };
    for (const Case& c : cases) {
        // The estimator starts at the true parameters and is frozen, so the design sees the exact
        // model from the first step. Dead-beat settling in n steps is a property of the exact
        // model and would be lost while estimates were still moving.
        const std::string toml = std::string("T0 = 1.0\nsteps = 40\n[process]\n") + c.process +
                                 "\n[estimator]\ntheta0 = \"true\"\nfrozen = true\n[setpoint]\nkind = \"steps\"\n"
                                 "times = [10.0]\nvalues = [1.0]\n[controller]\nsynthesis = \"" + c.block + "\"\n";
        const Trace t = run(toml);
        EXPECT_EQ(t.wiring.law, "law_threepoly");
        // Exact zero is expected here, not a tolerance: with the set point at zero and no earlier
        // samples, there is nothing for rounding to act on.
        for (int k = 0; k < 10; ++k) EXPECT_EQ(t.y[k], 0.0) << c.block;
        // The step arrives at k = 10, so n = 2 must be settled from k = 12 and n = 3 from k = 13;
        // this looks at k = 11 and k = 12.
        EXPECT_NE(t.y[10 + c.n - 1], 1.0) << c.block << ": not settled one step early";
        for (int k = 10 + c.n; k < 40; ++k) {
            EXPECT_NEAR(t.y[k], 1.0, 1e-12) << c.block << " k=" << k;
            // A settled y alone could hide a control signal that still swings between samples, so
            // u must be constant too. It rests at A(1)/B(1): 0.06 / 0.09 = 2/3 for the
            // second-order model and 0.03 / 0.06 = 0.5 for the third-order one.
            EXPECT_NEAR(t.u[k], t.u[10 + c.n], 1e-12) << c.block << " k=" << k;
        }
    }
}

TEST(SimLoop, PolePlacementResponseFollowsTheDesiredPolynomial) {
    // With the true model, y = r0 B / D w, D = 1 + d1 z^-1 + d2 z^-2 the image of s^2 + 2 xi omega s + omega^2.
    const double xi = 0.7, omega = 0.4, T0 = 1.0;
    const Trace t = run(kFrozenTrue2, {"controller.synthesis=\"pole2_m_v1\"", "controller.tuning.xi=0.7",
                                       "controller.tuning.omega=0.4", "steps=120"});
    // The poles s = -xi omega ± j omega sqrt(1 - xi^2) map to z = exp(s T0). Their product gives
    // d2 = exp(-0.56) ≈ 0.571 and minus their sum gives d1 = -2 exp(-0.28) cos(0.2857) ≈ -1.450.
    const double d2 = std::exp(-2.0 * omega * xi * T0);
    const double d1 = -2.0 * std::exp(-omega * xi * T0) * std::cos(omega * T0 * std::sqrt(1 - xi * xi));
    // The estimator is frozen, so the coefficients of the last step are those of the whole run.
    // The reference takes r0 from the block itself, and the loop below therefore cannot reveal a
    // wrong r0; the check of the final value against 1 does that.
    const double r0 = t.coef.back()[0];
    std::vector<double> ref(t.y.size(), 0.0);
    for (size_t k = 0; k < ref.size(); ++k) {
        // Samples before k = 0 count as zero, the same rest state the loop starts from. ref is
        // only read at least one step back, where it is already filled in.
        const auto at = [&](const std::vector<double>& v, size_t back) { return k >= back ? v[k - back] : 0.0; };
        ref[k] = -d1 * at(ref, 1) - d2 * at(ref, 2) + r0 * (0.05 * at(t.w, 1) + 0.04 * at(t.w, 2));
        EXPECT_NEAR(t.y[k], ref[k], 1e-12) << "k=" << k;
    }
    EXPECT_NEAR(t.y.back(), 1.0, 1e-6);
}

TEST(SimLoop, DualPolePlacementThroughLawAheadMatchesThreePolyLaw) {
    // pole2_dual designs the controller of pole2_m_v1; law_ahead with degrees 0, 2, 2 and p0 = 1 is
    // law_threepoly. The two loops must give the same response.
    const std::vector<std::string> tuning = {"controller.tuning={xi = 0.7, omega = 0.4}", "steps=80"};
    // The two override lists differ only in the synthesis block; the law that goes with it is
    // picked by the wiring. Any difference between the responses thus comes from the block and its
    // law together.
    std::vector<std::string> a = tuning, b = tuning;
    a.push_back("controller.synthesis=\"pole2_dual\"");
    b.push_back("controller.synthesis=\"pole2_m_v1\"");
    const Trace ta = run(kFrozenTrue2, a), tb = run(kFrozenTrue2, b);
    EXPECT_EQ(ta.wiring.law, "law_ahead");
    for (size_t k = 0; k < ta.y.size(); ++k) EXPECT_NEAR(ta.y[k], tb.y[k], 1e-10) << "k=" << k;
}

TEST(SimLoop, TrackingDesignsFollowRampAndSineWithoutSteadyError) {
    // With the true model, the set-point polynomial of a ramp or sinusoid design removes the steady
    // tracking error; kind, f1 and f2 come from the set point.
    struct Case {
        const char* block;
        std::vector<std::string> set;
    };
    // Read as polynomials in z^-1, the first tuning is (1 - 0.6 z^-1)^2 (1 - 0.3 z^-1) and the
    // last is (1 - 0.6 z^-1)^2. A transient that decays like 0.6^k is far below the 1e-8 bound by
    // step 250. Each set point is given as a whole table, in place of the step of the base
    // scenario.
    const Case cases[] = {
        {"pole2_r", {"controller.tuning={d0 = 1.0, d1 = -1.5, d2 = 0.72, d3 = -0.108}", "setpoint={kind = \"ramp\", slope = 0.02}"}},
        {"pole2_s", {"controller.tuning.kappa=0.1", "setpoint={kind = \"ramp\", slope = 0.02}"}},
        {"pole2_s", {"controller.tuning.kappa=0.1", "setpoint={kind = \"sine\", period = 25.0, amplitude = 1.0}"}},
        {"pole2_r", {"controller.tuning={d0 = 1.0, d1 = -1.2, d2 = 0.36}", "setpoint={kind = \"sine\", period = 40.0, amplitude = 1.0}"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> o = c.set;
        o.push_back(std::string("controller.synthesis=\"") + c.block + "\"");
        o.push_back("steps=300");
        const Trace t = run(kFrozenTrue2, o);
        EXPECT_EQ(t.wiring.law, "law_ahead");
        double worst_start = 0.0, worst_end = 0.0;
        // The early error has to be visible. Without this check, a run in which w and y both
        // stayed at zero would pass the test of the final error.
        for (size_t k = 0; k < 20; ++k) worst_start = std::max(worst_start, std::fabs(t.w[k] - t.y[k]));
        // Fifty samples hold two full periods of the 25 s sine and more than one of the 40 s sine,
        // so the largest error of a steady oscillation cannot slip between the ends of the window.
        for (size_t k = 250; k < 300; ++k) worst_end = std::max(worst_end, std::fabs(t.w[k] - t.y[k]));
        EXPECT_GT(worst_start, 1e-3) << c.block << " " << c.set[1];
        EXPECT_LT(worst_end, 1e-8) << c.block << " " << c.set[1];
    }
}

TEST(SimLoop, IncrementalPidRemovesTheStaticError) {
    // Integral action: any stable loop with p1 = -1, p2 = 0 ends at the set point, with a load as well.
    for (const char* block : {"ug2_back", "ug2_bilin", "ug2_fore"}) {
        // The load comes on at 150 s, so sample 149 is the last one free of it. Sample 160 shows
        // the disturbed output and the last sample, 399, leaves the loop nearly 250 steps to
        // remove the error.
        const Trace t = run(kFrozenTrue2, {std::string("controller.synthesis=\"") + block + "\"", "steps=400",
                                           "process.load=0.2", "process.load_at=150.0"});
        EXPECT_EQ(t.wiring.law, "law_coef");
        // p1 must be exactly -1, not close to it: only a controller pole at exactly z = 1
        // integrates, and one slightly inside the unit circle would leave a small static error.
        EXPECT_EQ(t.coef.back()[3], -1.0);
        EXPECT_NEAR(t.y[149], 1.0, 1e-6) << block;
        EXPECT_GT(std::fabs(t.y[160] - 1.0), 1e-3) << block << ": the load must show";
        EXPECT_NEAR(t.y.back(), 1.0, 1e-6) << block;
    }
}

TEST(SimLoop, ActuatorLimitsBoundUAndTheLawDoesNotWindUp) {
    const Trace t = run(kFrozenTrue2, {"steps=300", "actuator.umin=-0.5", "actuator.umax=2.0",
                                       "setpoint.values=[1.5]"});
    int limited = 0;
    // A limited u is compared with the limits by ==, because limiting is expected to return the
    // limit itself. The count proves that the limits took effect; if it were zero, the rest of the
    // test would say nothing about wind-up.
    for (double u : t.u) {
        EXPECT_GE(u, -0.5);
        EXPECT_LE(u, 2.0);
        limited += (u == 2.0 || u == -0.5);
    }
    EXPECT_GT(limited, 0);
    // The law continued from the limited value: the loop still settles (a wound-up law would keep u at
    // the limit long after the output has passed the set point).
    EXPECT_NEAR(t.y.back(), 1.5, 1e-6);
    // The peak may pass the set point by at most half of it, 2.25 for a set point of 1.5.
    EXPECT_LT(*std::max_element(t.y.begin(), t.y.end()), 1.5 * 1.5);
}

TEST(SimEstimator, ConvergesOnANoiseFreeExcitedProcess) {
    struct Case {
        const char* process;
        const char* block;
    };
    // The last two models fill a second-order parameter vector with zeros. With exp(-0.1) ≈ 0.9048
    // and exp(-0.2) ≈ 0.8187, the lag has a1 ≈ -0.8187, b1 = 2 (1 - 0.9048) ≈ 0.190, a2 = 0 and b2
    // = 2 (0.9048 - 0.8187) ≈ 0.172. The delayed one has a1 = -0.9 and its single b moves to b2 =
    // 0.1.
    const Case cases[] = {
        {"a = [-1.5, 0.56]\nb = [0.05, 0.04]", "ug2_back"},
        {"a = [-2.0, 1.31, -0.28]\nb = [0.02, 0.03, 0.01]", "ug3_back"},
        // A first-order lag with half a sample of dead time: a1, b1, b2 of a second-order model.
        {"num = [2.0]\nden = [5.0, 1.0]\ndead_time = 0.5", "ug2_back"},
        {"a = [-0.9]\nb = [0.1]\ndelay = 1", "ug2_back"},
    };
    for (const Case& c : cases) {
        for (const char* directional : {"false", "true"}) {
            // Excitation lasts as long as the run. Feedback alone on a settled loop gives too
            // little variation to tell the parameters apart.
            const std::string toml = std::string("T0 = 1.0\nsteps = 600\n[process]\n") + c.process +
                                     "\n[excitation]\nsteps = 600\nhold = 1\n[estimator]\nforgetting = 0.98\n"
                                     "p0 = 1e6\ntrace_max = 1e9\n"
                                     "directional = " + directional + "\n[controller]\nsynthesis = \"" + c.block + "\"\n";
            const Trace t = run(toml);
            ASSERT_EQ(t.truth.size(), t.final_theta.size()) << c.process;
            // The flag is a string because it is pasted into the TOML text, so its first letter
            // selects the tolerance. Directional forgetting is given the wider one, 1e-4.
            for (size_t i = 0; i < t.truth.size(); ++i)
                EXPECT_NEAR(t.final_theta[i], t.truth[i], directional[0] == 't' ? 1e-4 : 1e-6) << c.process << " element " << i << " directional " << directional;
        }
    }
}

TEST(SimEstimator, FollowsAGainChange) {
    // The change doubles b from 0.05 and 0.04 to 0.1 and 0.08 halfway. By the end, data from
    // before it carry a weight of at most about 0.97^300 ≈ 1e-4, which is why the estimate can
    // leave the old values behind.
    const Trace t = run(R"(
T0 = 1.0
steps = 600
[process]
a = [-1.5, 0.56]
b = [0.05, 0.04]
[[process.change]]
at = 300.0
gain = 2.0
[excitation]
steps = 600
[estimator]
forgetting = 0.97
)");
    // truth is read after the last step and so describes the changed process. The layout is a1,
    // b1, a2, b2, which puts the b values at 1 and 3; theta[299] is the last record before the
    // change.
    ASSERT_EQ(t.truth.size(), 4u);
    EXPECT_DOUBLE_EQ(t.truth[1], 0.1);
    EXPECT_DOUBLE_EQ(t.truth[3], 0.08);
    EXPECT_NEAR(t.theta[299][1], 0.05, 1e-6);
    EXPECT_NEAR(t.final_theta[1], 0.1, 1e-4);
    EXPECT_NEAR(t.final_theta[3], 0.08, 1e-4);
}

TEST(SimEstimator, CovarianceBoundHoldsWithoutExcitation) {
    // P starts at 100 on a diagonal of four, a trace of 400, so the bound of 50 already has to act
    // in the first update. Without it, dividing by 0.9 at each step would let P grow without limit
    // in the directions the regressor never reaches.
    Estimator e(2, selftune::test::estimator(0.9, false, 100.0, 50.0), {});
    for (int k = 0; k < 1000; ++k) {
        e.shift(1.0, 1.0); // constant regressor: no information in most directions
        e.update(1.0);
        EXPECT_LE(e.trace(), 50.0 * (1 + 1e-12));
        EXPECT_TRUE(std::isfinite(e.trace()));
    }
}

// The estimator in its textbook form: full update of P, then P made symmetric by averaging, then the
// trace bound, then the guard (a P that is not finite and positive definite, or a non-finite estimate,
// starts again from p0·I with the estimate before the update). The simulator's estimator must give the
// same bits in every case.
struct TextbookRls {
    // n is the number of parameters, twice the model order and at most 6, the size of the arrays.
    // The first five members are set by position in an aggregate initialiser, so their order must
    // not change; P starts at zero and the caller puts p0 on its diagonal.
    int n;
    double lambda, trace_max;
    bool directional;
    double p0;
    double theta[6] = {}, phi[6] = {}, P[6][6] = {};
    double trace() const {
        double t = 0.0;
        for (int i = 0; i < n; ++i) t += P[i][i];
        return t;
    }
    // A y that is not finite changes nothing. A NaN in phi does get through plain_update and
    // spoils theta; theta is then put back and P starts again. When theta is finite and only P
    // fails the check, P alone is reset and the new estimate stays.
    void update(double y) {
        if (!std::isfinite(y)) return;
        double before[6];
        std::copy(theta, theta + 6, before);
        plain_update(y);
        bool ok = true;
        for (int i = 0; i < n; ++i) ok = ok && std::isfinite(theta[i]);
        if (!ok) std::copy(before, before + 6, theta);
        if (!ok || !positive_definite(&P[0][0], n, 6))
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j) P[i][j] = i == j ? p0 : 0.0;
    }
    // Pphi, r and err are all formed from the old P and theta before either is written. The order
    // of the sums is part of the contract: err subtracts term by term from y, because summing
    // phi·theta first could round differently and break the comparison of bits.
    void plain_update(double y) {
        double Pphi[6] = {};
        for (int i = 0; i < n; ++i) {
            double s = 0.0;
            for (int j = 0; j < n; ++j) s += P[i][j] * phi[j];
            Pphi[i] = s;
        }
        double r = 0.0;
        for (int i = 0; i < n; ++i) r += phi[i] * Pphi[i];
        double err = y;
        for (int i = 0; i < n; ++i) err -= phi[i] * theta[i];
        if (directional) {
            // The estimate moves as if nothing were forgotten, with a gain of Pphi / (1 + r);
            // lambda enters only through the update of P below.
            for (int i = 0; i < n; ++i) theta[i] += Pphi[i] / (1.0 + r) * err;
            // With r near zero the regressor carries no information and P stays as it is, which
            // also avoids the division by r.
            if (r > 1e-12) {
                // Only the direction of phi is forgotten. For lambda = 0.98 and r = 1, eps = 0.96
                // and den ≈ 2.042, so phi'P phi falls from 1 to about 0.510. For r = 0.01, eps =
                // -1.02 and the same quantity grows slightly, to about 0.0101.
                const double eps = lambda - (1.0 - lambda) / r;
                const double den = 1.0 / eps + r;
                for (int i = 0; i < n; ++i)
                    for (int j = 0; j < n; ++j) P[i][j] -= Pphi[i] * Pphi[j] / den;
            }
        } else {
            // Plain forgetting divides the whole of P by lambda, including directions phi says
            // nothing about; the trace bound further down is what holds that growth back.
            const double den = lambda + r;
            for (int i = 0; i < n; ++i) theta[i] += Pphi[i] / den * err;
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j) P[i][j] = (P[i][j] - Pphi[i] * Pphi[j] / den) / lambda;
        }
        // Averaging before the trace is taken keeps P symmetric despite rounding. The sum is
        // formed before it is halved, so two elements near the top of the double range can
        // overflow here, and update then resets P.
        for (int i = 0; i < n; ++i)
            for (int j = i + 1; j < n; ++j) P[i][j] = P[j][i] = 0.5 * (P[i][j] + P[j][i]);
        // Scaling all of P by one factor keeps it symmetric. With trace_max = INFINITY the
        // comparison is false even for an infinite trace, so nothing is scaled.
        const double t = trace();
        if (t > trace_max)
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j) P[i][j] *= trace_max / t;
    }
    // Works from the oldest pair down so that no sample is overwritten before it has moved. phi
    // becomes -y(k-1), u(k-1), -y(k-2), u(k-2) and so on, matching theta as a1, b1, a2, b2, so
    // that phi·theta is the predicted output.
    void shift(double y, double u) {
        for (int i = n - 1; i >= 2; --i) phi[i] = phi[i - 2];
        phi[0] = -y;
        phi[1] = u;
    }
};

// Stricter than == for zeros, since 0.0 and -0.0 differ, and looser for NaN, since a NaN equals
// one with the same bits.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(SimEstimator, SameBitsAsTheTextbookForm) {
    struct Case {
        int order;
        double lambda;
        bool directional;
        double p0, trace_max;
        double u_scale; // inputs up to this size; huge values drive P towards overflow
        int nan_every;  // a NaN input every so many steps (0: never)
    };
    // In the two cases with a huge p0, u is so small that it brings almost no information, and
    // forgetting multiplies P in those directions at each step. By 1/0.9, 1e300 would pass the
    // largest double in about 180 steps; by 2, 1e307 would do so in five. The last two cases lead
    // to resets through NaN inputs.
    const Case cases[] = {
        {2, 0.995, false, 1000.0, 1e10, 1.0, 0},  {3, 0.998, false, 1e6, 1e7, 1.0, 0},
        {2, 0.98, true, 100.0, 1e10, 1.0, 0},     {3, 0.99, true, 1e4, 1e10, 1.0, 0},
        {2, 0.9, false, 1e300, INFINITY, 1e-160, 0}, {3, 0.5, false, 1e307, INFINITY, 1e-200, 0},
        {2, 0.995, false, 1000.0, 1e10, 1.0, 97}, {3, 0.98, true, 1e3, 1e10, 1.0, 53},
    };
    std::mt19937_64 rng(7);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "order " << c.order << " lambda " << c.lambda << " p0 " << c.p0);
        Estimator e(c.order, selftune::test::estimator(c.lambda, c.directional, c.p0, c.trace_max), {});
        TextbookRls t{2 * c.order, c.lambda, c.trace_max, c.directional, c.p0};
        for (int i = 0; i < t.n; ++i) t.P[i][i] = c.p0;
        std::normal_distribution<double> g(0.0, 1.0);
        double y = 0.0;
        for (int k = 0; k < 3000; ++k) {
            // The NaN enters at k = 0 as well. After the shift it stays in phi for as many updates
            // as the model order, moving from phi[1] to phi[3] and, for order 3, phi[5].
            const double u = (c.nan_every && k % c.nan_every == 0) ? NAN : c.u_scale * g(rng);
            // Update comes before shift: y belongs to the present step and is compared with a
            // regressor that still holds only earlier samples.
            e.update(y);
            t.update(y);
            ASSERT_TRUE(same_bits(e.trace(), t.trace())) << "step " << k << ": " << e.trace() << " vs " << t.trace();
            for (int i = 0; i < t.n; ++i) {
                ASSERT_TRUE(same_bits(e.theta()[i], t.theta[i])) << "step " << k << ", element " << i;
                for (int j = 0; j < t.n; ++j)
                    ASSERT_TRUE(same_bits(e.covariance(i, j), t.P[i][j])) << "step " << k << ", P(" << i << ", " << j << ")";
            }
            e.shift(y, u);
            t.shift(y, u);
            // A NaN input counts as zero in the process. Otherwise y would stay NaN for good, both
            // estimators would ignore it from then on, and the remaining steps would compare
            // nothing.
            y = 0.6 * y + (std::isnan(u) ? 0.0 : u) + 0.01 * g(rng);
        }
    }
    // A regressor that drives P(0, 1) to about -9.3e307: finite, but its doubling overflows.
    for (const bool directional : {false, true}) {
        // With plain forgetting, the first update has r = 2 · 1.7e308 · (4.2e-155)^2 ≈ 0.60 and
        // den ≈ 1.10. Both elements of Pphi are about 7.14e153, so P(0, 1) ≈ -(5.1e307 / 1.10) /
        // 0.5 ≈ -9.3e307, and adding it to its mirror element exceeds the double range.
        Estimator e(2, selftune::test::estimator(0.5, directional, 1.7e308, INFINITY), {});
        TextbookRls t{4, 0.5, INFINITY, directional, 1.7e308};
        for (int i = 0; i < 4; ++i) t.P[i][i] = 1.7e308;
        for (int k = 0; k < 3; ++k) {
            e.shift(-4.2e-155, 4.2e-155);
            t.shift(-4.2e-155, 4.2e-155);
            e.update(1.0);
            t.update(1.0);
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 4; ++j)
                    ASSERT_TRUE(same_bits(e.covariance(i, j), t.P[i][j]))
                        << "step " << k << ", P(" << i << ", " << j << ") " << e.covariance(i, j) << " vs " << t.P[i][j];
        }
    }
}

// result.csv row by row as std::to_chars writes each number, across many chunks, with the numbers that
// test the formatting (signed zero, infinities, NaN, subnormals, the longest forms) and rows with and
// without the true parameters.
TEST(SimResults, CsvRowsAreEveryNumberInItsShortestForm) {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's files.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("selftune-test-csv-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "result.csv").string();
    const std::vector<std::string> header = {"time", "w", "y", "u", "a1", "b1", "a2", "b2", "q0", "q1",
                                             "trace_P", "a1_true", "b1_true", "a2_true", "b2_true"};
    // pick draws indices 0 to 13, so its range has to follow the length of this list.
    const double special[] = {0.0, -0.0, INFINITY, -INFINITY, NAN, 5e-324, -2.2250738585072014e-308,
                              1.7976931348623157e308, 0.1, 1e21, 123456789012345680.0, 1e-7, 100000.0, 1.5};
    std::mt19937_64 rng(11);
    std::uniform_int_distribution<int> pick(0, 13);
    std::uniform_real_distribution<double> real(-1e3, 1e3);
    std::string expected;
    for (size_t i = 0; i < header.size(); ++i) expected += (i ? "," : "") + header[i];
    expected += "\n";
    {
        std::FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        CsvWriter csv(file, header);
        const std::vector<double> truth = {-1.5, 0.1, 0.6, 0.05};
        for (long long k = 0; k < 7000; ++k) {
            double v[10];
            // About a quarter of the numbers are special, a quarter are the repeated 1.25 and half
            // are random.
            for (double& x : v) x = (rng() % 4 == 0) ? special[pick(rng)] : (rng() % 3 == 0 ? 1.25 : real(rng));
            const double theta[4] = {v[4], v[5], v[6], v[7]}, coef[2] = {v[8], v[9]};
            // The true parameters come and go in blocks of 500 rows. v[3] is trace_P, which the
            // file places after the coefficients rather than in the order of v.
            StepRecord r{k, static_cast<double>(k), v[0], v[1], v[2], theta, coef, v[3],
                         k % 1000 < 500 ? &truth : nullptr, true};
            csv.add(r);
            auto num = [&](double x) {
                char b[32];
                // to_chars writes no terminating zero, so the end comes from the returned pointer.
                // The longest shortest form of a double has 24 characters, such as
                // -2.2250738585072014e-308, and fits in the 32 bytes.
                expected.append(b, std::to_chars(b, b + sizeof b, x).ptr);
            };
            num(r.t);
            for (double x : {r.w, r.y, r.u, theta[0], theta[1], theta[2], theta[3], coef[0], coef[1], r.trace_p}) {
                expected += ',';
                num(x);
            }
            for (double x : truth) {
                expected += ',';
                // Without true parameters the commas remain and the fields are empty, so that each
                // row keeps its 15 columns.
                if (r.true_theta) num(x);
            }
            expected += '\n';
        }
        // The rows still held by the writer must reach the file before it is closed and read back.
        csv.flush();
        EXPECT_EQ(std::fclose(file), 0);
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream got;
    got << in.rdbuf();
    // EXPECT_TRUE on the comparison, not EXPECT_EQ, keeps a failure from printing two texts of
    // 7001 lines each.
    EXPECT_TRUE(got.str() == expected) << "result.csv differs from the number-by-number form";
    std::filesystem::remove_all(dir);
}

TEST(SimProcess, ZeroOrderHoldIsExact) {
    // First-order lag K/(tau s + 1), dead time 1.4 T0: one whole sample and a fraction 0.4.
    const double K = 2.0, tau = 5.0, T0 = 1.0;
    const DiscreteModel m = zoh_discretise({K}, {tau, 1.0}, 1.4, T0);
    ASSERT_EQ(m.a.size(), 1u);
    ASSERT_EQ(m.b.size(), 3u);
    // The held input reaches the lag 0.4 into the sample, so it acts for 0.6 of the first sample
    // and the remaining 0.4 falls into the next. With E ≈ 0.8187 and Ep ≈ 0.8869, b is 0, 0.2262,
    // 0.1364, and B(1)/A(1) = 0.3625 / 0.1813 gives back K = 2.
    const double E = std::exp(-T0 / tau), Ep = std::exp(-(T0 - 0.4) / tau);
    EXPECT_NEAR(m.a[0], -E, 1e-14);
    EXPECT_EQ(m.b[0], 0.0);
    EXPECT_NEAR(m.b[1], K * (1.0 - Ep), 1e-14);
    EXPECT_NEAR(m.b[2], K * (Ep - E), 1e-14);

    // Second order 1/((10s+1)(5s+1)): poles exp(-T0/10), exp(-T0/5); static gain kept.
    const DiscreteModel m2 = zoh_discretise({1.0}, {50.0, 15.0, 1.0}, 0.0, T0);
    const double p1 = std::exp(-0.1), p2 = std::exp(-0.2);
    EXPECT_NEAR(m2.a[0], -(p1 + p2), 1e-13);
    EXPECT_NEAR(m2.a[1], p1 * p2, 1e-13);
    // The tolerance is wider because A(1) = (1 - p1)(1 - p2) ≈ 0.017 is a small difference of
    // larger numbers, and dividing by it magnifies rounding errors.
    EXPECT_NEAR((m2.b[0] + m2.b[1]) / (1.0 + m2.a[0] + m2.a[1]), 1.0, 1e-11);

    // Whole samples only: leading zeros of B.
    const DiscreteModel m3 = zoh_discretise({1.0}, {50.0, 15.0, 1.0}, 2.0, T0);
    ASSERT_EQ(m3.b.size(), 4u);
    EXPECT_EQ(m3.b[0], 0.0);
    EXPECT_EQ(m3.b[1], 0.0);
    EXPECT_NEAR(m3.b[2], m2.b[0], 1e-15);
    // Two samples of delay push b to four coefficients, more than a third-order parameter vector
    // has room for; without the delay the two coefficients fit order 2.
    EXPECT_FALSE(interleaved(m3, 3).has_value());
    EXPECT_TRUE(interleaved(m2, 2).has_value());

    // s / (s + 1) passes a jump of the input straight to the output, while b starts at z^-1 and
    // has no place for such a term.
    EXPECT_THROW(zoh_discretise({1.0, 0.0}, {1.0, 1.0}, 0.0, T0), ScenarioError); // not strictly proper
}

TEST(SimWiring, TheLawIsChosenByTheOutputLayout) {
    struct Case {
        const char* synthesis;
        const char* law;
        const char* extra;
    };
    const Case cases[] = {
        {"ug2_back", "law_coef", ""},
        {"ug3_bilin", "law_coef", ""},
        {"ug2_four", "law_four", ""},
        {"ug2_kmod", "law_threepoly", ""},
        {"ug2_filt", "law_coef", "controller.tuning.N=10"},
        {"ug2_params", "law_params", "controller.law_parameters={N = 10, beta = 1}"},
        {"pole2_k_v1", "law_coef", "controller.tuning={xi = 0.7, omega = 0.3}"},
        {"fset2_b", "law_threepoly", ""},
        {"pole2_dual", "law_ahead", "controller.tuning={xi = 0.7, omega = 0.3}"},
        {"pole3_dual", "law_ahead", "controller.tuning={xi = 0.7, omega = 0.3}"},
        {"pole2_s", "law_ahead", "controller.tuning.kappa=0.1"},
        {"pole2_r", "law_ahead", "controller.tuning={d0 = 1.0, d1 = -0.5}"},
        {"pole3_r", "law_ahead", "controller.tuning={d0 = 1.0}"},
    };
    for (const Case& c : cases) {
        // The block under test comes after the ug2_back that on_ug2_back places first, and so
        // replaces it.
        std::vector<std::string> o = {std::string("controller.synthesis=\"") + c.synthesis + "\""};
        if (*c.extra) o.push_back(c.extra);
        const Scenario s = load_scenario(default_scenario_toml(), "test", on_ug2_back(o));
        const Wiring w = resolve_wiring(s, Setpoint(s.setpoint));
        EXPECT_EQ(w.law, c.law) << c.synthesis;
        // No law is named in the overrides, so it must be marked as chosen by the wiring.
        EXPECT_TRUE(w.law_chosen);
        // Every coefficient the law reads comes from the synthesis output of the same name.
        for (size_t i = 0; i < w.law_wires.size(); ++i) {
            if (w.law_wires[i].kind == Wire::Coefficient) {
                // Comparing names rather than positions catches two coefficients that have been
                // swapped, which a check of the counts would miss.
                EXPECT_EQ(w.synthesis_outputs[w.law_wires[i].index], w.law_inputs[i]) << c.synthesis;
            }
        }
    }
    // law_ahead takes its degrees from the layout.
    const Scenario s = load_scenario(default_scenario_toml(), "test",
                                     {"controller.synthesis=\"pole2_dual\"", "controller.tuning={xi = 0.7, omega = 0.3}"});
    const Wiring w = resolve_wiring(s, Setpoint(s.setpoint));
    // The size is asserted first because the lines below index up to 3. The degrees 0, 2 and 2 are
    // the ones for which law_ahead acts as law_threepoly in the pole placement test above.
    ASSERT_EQ(w.law_params.size(), 4u);
    EXPECT_EQ(w.law_params[1][0], 0.0);
    EXPECT_EQ(w.law_params[2][0], 2.0);
    EXPECT_EQ(w.law_params[3][0], 2.0);
}

TEST(SimScenario, ErrorsNameTheKey) {
    struct Case {
        std::vector<std::string> overrides;
        const char* starts;
    };
    // The two whole numbers beyond 32 bits are 2^32 + 1 and 2^32 + 10. Cut to 32 bits they would
    // become 1 and 10, both within the permitted ranges, so these cases fail if the range is
    // checked only after narrowing.
    const Case cases[] = {
        {{"estimator.forgeting=0.9"}, "estimator.forgeting: unknown key"},
        {{"estimator.forgetting=1.5"}, "estimator.forgetting:"},
        {{"estimator.forgetting=0"}, "estimator.forgetting:"},
        {{"estimator.order=3"}, "estimator.order:"},
        {{"estimator.theta0=[1.0, 2.0]"}, "estimator.theta0:"},
        {{"T0=-1"}, "T0:"},
        {{"steps=0"}, "steps:"},
        {{"setpoint.kind=\"triangle\""}, "setpoint.kind:"},
        {{"setpoint.kind=\"steps\""}, "setpoint.times:"},
        {{"controller.synthesis=\"nothing\""}, "controller.synthesis:"},
        {{"controller.synthesis=\"law_coef\""}, "controller.synthesis:"},
        {{"controller.synthesis=\"pole2_k_v1\"", "controller.tuning.xi=0.7"}, "controller.tuning.omega: missing"},
        {{"controller.tuning.xi=0.7"}, "controller.tuning.xi:"},
        {{"controller.law=\"law_four\""}, "controller.law: law_four cannot take the output of ug2_back"},
        {{"controller.law=\"ug2_back\""}, "controller.law:"},
        {{"controller.synthesis=\"ug2_params\""}, "controller.law_parameters.N: missing"},
        {{"actuator.umin=2", "actuator.umax=1"}, "actuator.umax:"},
        {{"process.num=[1.0, 0.0, 0.0]"}, "process.num:"},
        {{"process.a=[0.5]"}, "process:"},
        {{"process.dead_time=-1"}, "process.dead_time:"},
        {{"output.plot_format=\"gif\""}, "output.plot_format:"},
        {{"process.noise=\"loud\""}, "process.noise: expected a number"},
        {{"controller.synthesis=\"pole2_r\"", "controller.parameters.nD=1e30"},
         "controller.parameters: pole2_r: parameter 1 (nD) must be at most 65536, got 1e+30"},
        {{"excitation.amplitude=nan"}, "excitation.amplitude: expected a finite number"},
        {{"setpoint.amplitude=inf"}, "setpoint.amplitude: expected a finite number"},
        {{"process.delay=4294967297"}, "process.delay: must be a whole number from 0 to 100"},
        {{"output.plot_points=4294967306"}, "output.plot_points: must be a whole number from 10 to 10000000"},
        {{"controller.tuning.T0=1"}, "controller.tuning.T0: the sample period is the scenario's T0"},
        {{"extra=1"}, "extra: unknown key"},
        {{"nonsense"}, "--set nonsense:"},
    };
    for (const Case& c : cases) {
        const std::string msg = error_of(default_scenario_toml(), on_ug2_back(c.overrides));
        // rfind with position 0 tests for a prefix. A scenario that is wrongly accepted gives an
        // empty message, which has none of these prefixes and fails as well.
        EXPECT_EQ(msg.rfind(c.starts, 0), 0u) << "got '" << msg << "', expected it to start with '" << c.starts << "'";
    }
    // Text that does not parse has no key to name, so the message starts with the source name
    // passed to load_scenario and the line, here 1.
    const std::string bad_toml = error_of("steps = [", {});
    EXPECT_EQ(bad_toml.rfind("test:1:", 0), 0u) << bad_toml;
}

TEST(SimResults, PlotBufferStaysBoundedOverALongRun) {
    PlotBuffer buf(100, 4 + 4 + 4 + 2);
    std::vector<double> theta(4, 0.0), coef(2, 0.0);
    for (long long k = 0; k < 100000; ++k) {
        StepRecord r{k, static_cast<double>(k), 0.0, 0.0, 0.0, theta, coef, 0.0, nullptr, true, {}};
        buf.add(r);
        // Checked after each add, since a buffer that outgrew its limit for a while and was
        // thinned out later would pass a check made only at the end.
        ASSERT_LE(buf.rows(), 100u);
    }
    // Staying small is not enough: the buffer must keep at least half its capacity in use and
    // still hold the very first sample, so it has to thin the rows out rather than drop the
    // oldest.
    EXPECT_GE(buf.rows(), 50u);
    EXPECT_EQ(buf.time(0), 0.0);
    EXPECT_GT(buf.time(buf.rows() - 1), 90000.0); // it still covers the whole run
}

// The square wave is read as fmod(t - start + 1e-9, period) < period / 2 at every t, whichever way t moves:
// forward by T0 as the loop goes (periods that T0 divides and ones it does not, long runs where t is large
// beside the period), then back and at the half-period boundaries themselves and one ulp either side.
TEST(SimSetpoint, SquareWaveIsItsDefinitionAtEveryTime) {
    struct Case {
        double T0, period, start;
        long long steps;
    };
    // 0.1 goes into 7.3 exactly 73 times in decimal but not in binary, and 0.01 does not divide
    // 1/3 at all. With 0.05 and 0.1 each half period is a single sample, so the wave switches at
    // each step.
    const Case cases[] = {
        {1.0, 100.0, 60.0, 20000}, {0.1, 7.3, 0.0, 200000}, {0.01, 1.0 / 3.0, 0.25, 100000},
        {1.0, 3.0, 0.0, 10000},    {0.05, 0.1, 2.0, 50000}, {1.0, 100.0, 60.0, 30'000'000},
    };
    for (const Case& c : cases) {
        SetpointSettings s;
        s.kind = SetpointKind::Square;
        s.offset = 0.5;
        s.amplitude = 2.0;
        s.period = c.period;
        s.start = c.start;
        auto expected = [&](double t) {
            // The same 1e-9 appears in both lines, which keeps the argument of fmod from being
            // clearly negative. fmod keeps the sign of its argument, so a time before the start
            // would otherwise count as the first half and read high.
            if (t < s.start - 1e-9) return s.offset;
            return std::fmod(t - s.start + 1e-9, s.period) < 0.5 * s.period ? s.offset + s.amplitude : s.offset;
        };
        // One object serves the forward, backward and boundary passes, so anything it carries over
        // from one reading to the next is put to the test when t reverses or jumps.
        Setpoint sp(s);
        long long wrong = 0;
        // The longest case only near its end: t large beside the period.
        const long long from = c.steps > 1'000'000 ? c.steps - 100000 : 0;
        for (long long k = from; k < c.steps; ++k) {
            const double t = static_cast<double>(k) * c.T0;
            // Both sides form the same two values, offset and offset + amplitude, so exact
            // comparison is right. Mismatches are counted to give one message per case instead of
            // one per sample.
            wrong += sp.at(t) != expected(t);
        }
        // The decrement happens within the test, so the body starts at steps - 1 and goes back
        // over 999 samples.
        for (long long k = c.steps; k-- > from && k > c.steps - 1000;) {
            const double t = static_cast<double>(k) * c.T0;
            wrong += sp.at(t) != expected(t);
        }
        for (int n = 0; n < 50; ++n)
            for (double half : {0.0, 0.5}) {
                // These are the times at which t - start + 1e-9 is a multiple of half a period.
                // For start 60 and period 100 the wave rises just before 60 and falls just before
                // 110.
                const double edge = c.start - 1e-9 + (n + half) * c.period;
                for (double t : {std::nextafter(edge, -INFINITY), edge, std::nextafter(edge, INFINITY)})
                    wrong += sp.at(t) != expected(t);
            }
        EXPECT_EQ(wrong, 0) << "T0 " << c.T0 << ", period " << c.period << ", start " << c.start;
    }
}

// The process output against its difference equation written out, through a dead time longer than the
// model, a change of model, and a copy made in the middle of the run that goes on by itself.
TEST(SimProcess, OutputIsTheDifferenceEquationThroughDelaysChangesAndCopies) {
    ProcessSettings ps;
    ps.kind = ProcessKind::Discrete;
    ps.a = {-1.2, 0.35};
    ps.b = {0.5, 0.25};
    ps.delay = 7;
    ps.gain = 1.0;
    // The change alters both orders, from two a and two b to one a and three b, so the process
    // must keep enough past samples for either model.
    ProcessChange change;
    change.at = 300.0;
    change.a = std::vector<double>{-0.6};
    change.b = std::vector<double>{1.0, -0.2, 0.1};
    ps.changes.push_back(change);
    auto u_at = [](long long k) { return std::sin(0.37 * static_cast<double>(k)) + (k % 17 == 0 ? 1.0 : 0.0); };
    std::vector<double> ys, us;
    // y(k) from the stored samples alone, with zeros before k = 0. The delay becomes seven leading
    // zeros in b, so 0.5 multiplies u(k - 8). After the change the new coefficients act on the old
    // samples. The terms are added in a fixed order because the result is compared exactly.
    auto reference = [&](long long k) {
        const bool late = k >= 300;
        const std::vector<double> a = late ? *change.a : ps.a;
        std::vector<double> b(7, 0.0);
        for (double v : late ? *change.b : ps.b) b.push_back(v);
        double y = 0.0;
        for (size_t i = 0; i < a.size(); ++i) y -= a[i] * (k - 1 - static_cast<long long>(i) >= 0 ? ys[k - 1 - i] : 0.0);
        for (size_t j = 0; j < b.size(); ++j) y += b[j] * (k - 1 - static_cast<long long>(j) >= 0 ? us[k - 1 - j] : 0.0);
        return y;
    };
    auto p = std::make_unique<Process>(ps, 1.0);
    std::optional<Process> copy;
    long long wrong = 0;
    for (long long k = 0; k < 600; ++k) {
        // reference reads samples up to k - 1, and the output is read before advance because u(k)
        // can affect y(k + 1) at the earliest.
        ys.push_back(reference(k));
        us.push_back(u_at(k));
        wrong += p->output() != ys.back();
        if (copy) wrong += copy->output() != ys.back();
        p->advance(us.back());
        if (copy) copy->advance(us.back());
        // At this point the inputs u(243) to u(250) have not yet reached the output and the change
        // is still ahead, so the copy has to carry both the delayed samples and the pending
        // change. The original is then rebuilt from the copy, which tests copying in both
        // directions.
        if (k == 250) {
            copy = *p;
            p.reset(); // the copy reads nothing of the original
            p = std::make_unique<Process>(*copy);
        }
    }
    EXPECT_EQ(wrong, 0);
    // The copy was made 50 steps before the change, so index 1 shows that it switched models by
    // itself.
    EXPECT_EQ(copy->model_index(), 1u);
}
