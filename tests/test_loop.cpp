// The closed loop through the plug-ins, in loops whose outcome theory fixes: dead-beat settling, the desired
// closed-loop polynomial, the dual design against the three-polynomial law, tracking of ramps and sines,
// integral action, actuator limits without windup.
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

#include "sim_support.hpp"

using namespace selftune;
using namespace selftune::sim;
using namespace selftune::test;

TEST(SimLoop, DeadBeatSettlesInModelOrderSteps) {
    struct Case {
        const char* block;
        const char* process;
        int n;
    };
    const Case cases[] = {
        {"fset2_a", "a = [-1.5, 0.56]\nb = [0.05, 0.04]", 2},
        {"fset3_a", "a = [-2.0, 1.31, -0.28]\nb = [0.02, 0.03, 0.01]", 3},
    };
    for (const Case& c : cases) {
        const std::string toml = std::string("T0 = 1.0\nsteps = 40\n[process]\n") + c.process +
                                 "\n[estimator]\ntheta0 = \"true\"\nfrozen = true\n[setpoint]\nkind = \"steps\"\n"
                                 "times = [10.0]\nvalues = [1.0]\n[controller]\nsynthesis = \"" + c.block + "\"\n";
        const Trace t = run(toml);
        EXPECT_EQ(t.wiring.law, "law_threepoly");
        for (int k = 0; k < 10; ++k) EXPECT_EQ(t.y[k], 0.0) << c.block;
        EXPECT_NE(t.y[10 + c.n - 1], 1.0) << c.block << ": not settled one step early";
        for (int k = 10 + c.n; k < 40; ++k) {
            EXPECT_NEAR(t.y[k], 1.0, 1e-12) << c.block << " k=" << k;
            EXPECT_NEAR(t.u[k], t.u[10 + c.n], 1e-12) << c.block << " k=" << k;
        }
    }
}

TEST(SimLoop, PolePlacementResponseFollowsTheDesiredPolynomial) {
    // With the true model, y = r0 B / D w, D = 1 + d1 z^-1 + d2 z^-2 the image of s^2 + 2 xi omega s + omega^2.
    const double xi = 0.7, omega = 0.4, T0 = 1.0;
    const Trace t = run(kFrozenTrue2, {"controller.synthesis=\"pole2_m_v1\"", "controller.tuning.xi=0.7",
                                       "controller.tuning.omega=0.4", "steps=120"});
    const double d2 = std::exp(-2.0 * omega * xi * T0);
    const double d1 = -2.0 * std::exp(-omega * xi * T0) * std::cos(omega * T0 * std::sqrt(1 - xi * xi));
    const double r0 = t.coef.back()[0];
    std::vector<double> ref(t.y.size(), 0.0);
    for (size_t k = 0; k < ref.size(); ++k) {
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
        for (size_t k = 0; k < 20; ++k) worst_start = std::max(worst_start, std::fabs(t.w[k] - t.y[k]));
        for (size_t k = 250; k < 300; ++k) worst_end = std::max(worst_end, std::fabs(t.w[k] - t.y[k]));
        EXPECT_GT(worst_start, 1e-3) << c.block << " " << c.set[1];
        EXPECT_LT(worst_end, 1e-8) << c.block << " " << c.set[1];
    }
}

TEST(SimLoop, IncrementalPidRemovesTheStaticError) {
    // Integral action: any stable loop with p1 = -1, p2 = 0 ends at the set point, with a load as well.
    for (const char* block : {"ug2_back", "ug2_bilin", "ug2_fore"}) {
        const Trace t = run(kFrozenTrue2, {std::string("controller.synthesis=\"") + block + "\"", "steps=400",
                                           "process.load=0.2", "process.load_at=150.0"});
        EXPECT_EQ(t.wiring.law, "law_coef");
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
    for (double u : t.u) {
        EXPECT_GE(u, -0.5);
        EXPECT_LE(u, 2.0);
        limited += (u == 2.0 || u == -0.5);
    }
    EXPECT_GT(limited, 0);
    // The law continued from the limited value: the loop still settles (a wound-up law would keep u at
    // the limit long after the output has passed the set point).
    EXPECT_NEAR(t.y.back(), 1.5, 1e-6);
    EXPECT_LT(*std::max_element(t.y.begin(), t.y.end()), 1.5 * 1.5);
}
