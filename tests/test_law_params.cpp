// The PID law on KP, TI, TD with set-point weight and derivative filter, through its plug-in: the first
// step, the accumulated parts, the limiting parameter values, and a self-tuning loop with ug2_params.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "block.hpp"

namespace selftune {
namespace {

using Vec = std::vector<double>;

struct Law {
    Block b;
    Law(double T0, double N, double beta) : b("law_params", {{T0}, {N}, {beta}}) {
        b.start();
        b.initialize();
    }
    // One sample hit: the output, then the update on the same inputs.
    double step(double w, double y, double KP, double TI, double TD) {
        const double in[] = {w, y, KP, TI, TD};
        std::copy(std::begin(in), std::end(in), b.input().begin());
        b.outputs();
        const double u = b.output()[0];
        b.update();
        return u;
    }
    double uPI() const { return b.states()[2]; }
    double uD() const { return b.states()[3]; }
};

TEST(LawParams, FirstOutputAfterInitialConditions) {
    struct Case {
        double T0, N, beta, w, y, KP, TI, TD;
    };
    const Case cases[] = {
        {1.0, 10.0, 1.0, 1.0, 0.0, 2.4, 2.17, 0.543}, {0.1, 5.0, 0.5, 2.0, 0.3, 1.5, 0.8, 0.2},
        {0.25, 0.0, 0.0, -1.0, 0.7, 3.0, 1.0, 0.5},   {2.0, 20.0, 1.0, 0.0, -1.2, -0.7, 4.0, 1.0},
        {0.5, 8.0, 0.3, 1.0, 1.0, 2.0, 0.5, 0.0},
    };
    for (const Case& c : cases) {
        Law law(c.T0, c.N, c.beta);
        const double aD = c.TD / (c.T0 * c.N + c.TD);
        const double want = c.KP * ((c.T0 / (2 * c.TI)) * (c.w - c.y) + c.beta * c.w - c.y) - aD * c.KP * c.N * c.y;
        EXPECT_NEAR(law.step(c.w, c.y, c.KP, c.TI, c.TD), want, 1e-14 * (1.0 + std::fabs(want)));
    }
}

// N and beta reach every output, so a non-finite one is refused when the block is sized, and so is a sample
// period whose step times k*T0 cannot be represented; every finite N and beta is a law, with the outcome the
// formulas give (N = 0: no derivative action, beta = 0: proportional action on -y only, N < 0 included).
TEST(LawParams, NonFiniteFactorsAndUnrepresentablePeriodsAreRefusedAtSizing) {
    const double kNaN = NAN, kInf = INFINITY;
    struct Case {
        double T0, N, beta;
        const char* message; // nullptr: accepted
    };
    const Case cases[] = {
        {0.5, kNaN, 1.0, "law_params: parameter 2 (N) must be a finite number, got nan"},
        {0.5, kInf, 1.0, "law_params: parameter 2 (N) must be a finite number, got inf"},
        {0.5, -kInf, 1.0, "law_params: parameter 2 (N) must be a finite number, got -inf"},
        {0.5, 10.0, kNaN, "law_params: parameter 3 (beta) must be a finite number, got nan"},
        {0.5, 10.0, kInf, "law_params: parameter 3 (beta) must be a finite number, got inf"},
        {0.5, 10.0, -kInf, "law_params: parameter 3 (beta) must be a finite number, got -inf"},
        {4.9406564584124654e-324, 10.0, 1.0,
         "law_params: parameter 1 (T0) must be a sample period from 1e-09 s to 1e+09 s (or -1, inherited), got "
         "4.9406564584124654e-324"},
        {1e308, 10.0, 1.0,
         "law_params: parameter 1 (T0) must be a sample period from 1e-09 s to 1e+09 s (or -1, inherited), got "
         "1e+308"},
        {std::nextafter(1e-9, 0.0), 10.0, 1.0,
         "law_params: parameter 1 (T0) must be a sample period from 1e-09 s to 1e+09 s (or -1, inherited), got "
         "9.9999999999999986e-10"},
        {std::nextafter(1e9, kInf), 10.0, 1.0,
         "law_params: parameter 1 (T0) must be a sample period from 1e-09 s to 1e+09 s (or -1, inherited), got "
         "1000000000.0000001"},
        {0.5, 0.0, 0.0, nullptr},
        {0.5, -4.0, 1.0, nullptr},
        {0.5, 1e300, -1e300, nullptr},
        {1e-9, 10.0, 0.5, nullptr},
        {1e9, 10.0, 0.5, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("T0 " + std::to_string(c.T0) + " N " + std::to_string(c.N) + " beta " + std::to_string(c.beta));
        if (c.message) {
            try {
                Block b("law_params", {{c.T0}, {c.N}, {c.beta}});
                ADD_FAILURE() << "accepted";
            } catch (const HostError& e) {
                EXPECT_EQ(std::string(e.what()), c.message);
            }
            continue;
        }
        Law law(c.T0, c.N, c.beta);
        EXPECT_EQ(law.b.info().sample_period, c.T0);
        const double w = 1.0, y = 0.25, KP = 2.0, TI = 1.5, TD = 0.5;
        const double aD = TD / (c.T0 * c.N + TD);
        const double want = KP * ((c.T0 / (2 * TI)) * (w - y) + c.beta * w - y) - aD * KP * c.N * y;
        const double got = law.step(w, y, KP, TI, TD);
        EXPECT_NEAR(got, want, 1e-14 * (1.0 + std::fabs(want)));
    }
}

// Against the law in its incremental form, over random signals and parameters that change every step.
TEST(LawParams, FollowsTheIncrementalPidOverARun) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> sig(-2.0, 2.0), gain(0.1, 3.0), time(0.2, 5.0);
    const double T0 = 0.2, N = 8.0;
    double beta = 0.6;
    Law law(T0, N, beta);
    double w1 = 0, y1 = 0, uPI = 0, uD = 0;
    for (int k = 0; k < 200; ++k) {
        if (k == 100) {
            beta = 0.2; // a tuned weight is seen by the next output and update
            law.b.set_param(2, {beta});
        }
        const double w = sig(rng), y = sig(rng), KP = gain(rng), TI = time(rng), TD = time(rng) * 0.2;
        const double aD = TD / (T0 * N + TD);
        uPI += KP * (beta * (w - w1) - (y - y1) + T0 / (2 * TI) * ((w - y) + (w1 - y1)));
        uD = aD * uD - KP * N * aD * (y - y1);
        const double u = law.step(w, y, KP, TI, TD);
        ASSERT_NEAR(u, uPI + uD, 1e-11 * (1.0 + std::fabs(uPI) + std::fabs(uD))) << "step " << k;
        // The update stores exactly the parts that made the output, by the same formulas.
        ASSERT_EQ(u, law.uD() + law.uPI()) << "step " << k;
        ASSERT_EQ(law.b.states()[0], w);
        ASSERT_EQ(law.b.states()[1], y);
        w1 = w;
        y1 = y;
    }
}

TEST(LawParams, ConstantErrorGrowsTheIntegralAndTheFilterDecays) {
    const double T0 = 0.5, N = 4.0, KP = 1.5, TI = 2.0, TD = 1.0, w = 1.0, y = 0.25;
    Law law(T0, N, 1.0);
    const double aD = TD / (T0 * N + TD), e = w - y;
    law.step(w, y, KP, TI, TD);
    double pi = law.uPI(), d = law.uD();
    EXPECT_LT(d, 0.0); // the jump of y from 0 kicks the derivative part
    for (int k = 1; k < 20; ++k) {
        law.step(w, y, KP, TI, TD);
        EXPECT_NEAR(law.uPI() - pi, KP * (T0 / TI) * e, 1e-14);
        EXPECT_NEAR(law.uD(), d * aD, 1e-15);
        pi = law.uPI();
        d = law.uD();
    }
}

TEST(LawParams, SetPointWeight) {
    // A set-point step on a constant output: beta = 0 moves u through the integral part only; beta = 1
    // adds the proportional jump KP*w and nothing else.
    const double T0 = 0.1, KP = 2.0, TI = 0.5, TD = 0.3;
    Law none(T0, 10.0, 0.0), full(T0, 10.0, 1.0);
    const double cI = T0 / (2 * TI);
    for (int k = 0; k < 10; ++k) {
        const double u0 = none.step(1.0, 0.0, KP, TI, TD), u1 = full.step(1.0, 0.0, KP, TI, TD);
        EXPECT_NEAR(u0, KP * cI * (2 * k + 1), 1e-13) << k;
        EXPECT_NEAR(u1 - u0, KP, 1e-13) << k;
    }
    // With beta = 0 a step of the output still acts proportionally, on -y.
    Law out(T0, 10.0, 0.0);
    EXPECT_NEAR(out.step(0.0, 1.0, KP, TI, 0.0), -KP * (cI + 1.0), 1e-14);
}

TEST(LawParams, LimitingFilterAndDerivativeValues) {
    const double ys[] = {0.0, 1.0, -0.5, 2.0, 0.3};
    // N = 0 with TD != 0: aD = 1 and a zero increment, so the derivative part stays 0.
    Law n0(0.5, 0.0, 1.0);
    for (double y : ys) {
        const double u = n0.step(1.0, y, 2.0, 1.0, 0.4);
        EXPECT_EQ(n0.uD(), 0.0);
        EXPECT_EQ(u, n0.uPI());
    }
    // TD = 0 with T0*N != 0: aD = 0, no derivative action.
    Law td0(0.5, 10.0, 1.0);
    for (double y : ys) {
        td0.step(1.0, y, 2.0, 1.0, 0.0);
        EXPECT_EQ(td0.uD(), 0.0);
    }
    // TD = 0 with T0*N = 0: aD = 0/0, and the derivative part stays NaN.
    Law nan(0.5, 0.0, 1.0);
    EXPECT_TRUE(std::isnan(nan.step(1.0, 0.0, 2.0, 1.0, 0.0)));
    for (double y : ys) EXPECT_TRUE(std::isnan(nan.step(1.0, y, 2.0, 1.0, 0.5)));
}

TEST(LawParams, ZeroIntegralTimeStaysNonFiniteUntilRestart) {
    Law law(0.5, 10.0, 1.0);
    EXPECT_EQ(law.step(1.0, 0.0, 2.0, 0.0, 0.2), INFINITY);
    // The accumulated part carries the infinity on, even with a usable TI again.
    for (int k = 0; k < 5; ++k) EXPECT_FALSE(std::isfinite(law.step(1.0, 0.5, 2.0, 1.0, 0.2)));
    law.b.initialize();
    EXPECT_TRUE(std::isfinite(law.step(1.0, 0.5, 2.0, 1.0, 0.2)));
}

TEST(LawParams, NewParametersChangeOnlyTheIncrements) {
    const double T0 = 0.5, w = 1.0, y = 0.2;
    Law law(T0, 10.0, 1.0);
    for (int k = 0; k < 5; ++k) law.step(w, y, 2.0, 1.0, 0.0);
    const double carried = law.uPI();
    // New gains: the step adds their increment to the carried sum, which is not rescaled.
    const double u = law.step(w, y, 0.5, 4.0, 0.0);
    EXPECT_NEAR(u, carried + 0.5 * (T0 / 4.0) * (w - y), 1e-14);
}

// The self-tuning loop with a known model: ug2_params reads the model and T0 at every step, law_params
// turns its KP, TI, TD into u, and the process y(k) = 1.25 y(k-1) - 0.5 y(k-2) + 0.25 u(k-1) + 0.125 u(k-2)
// (stable, static gain 1.5) follows a set-point step without a lasting error.
TEST(LawParams, ClosedLoopWithUg2ParamsSettlesOnASetPointStep) {
    const double a1 = -1.25, b1 = 0.25, a2 = 0.5, b2 = 0.125, T0 = 1.0;
    for (double beta : {1.0, 0.5, 0.0}) {
        Block tune("ug2_params", {});
        tune.start();
        tune.initialize();
        Block law("law_params", {{T0}, {10.0}, {beta}});
        law.start();
        law.initialize();
        double y1 = 0, y2 = 0, u1 = 0, u2 = 0, peak = 0;
        std::vector<double> ys, us;
        for (int k = 0; k < 150; ++k) {
            const double y = ((-a1 * y1 - a2 * y2) + b1 * u1) + b2 * u2;
            const double w = k < 5 ? 0.0 : 1.0;
            const double model[] = {a1, b1, a2, b2, T0};
            std::copy(std::begin(model), std::end(model), tune.input().begin());
            tune.outputs();
            const auto pid = tune.output();
            const double in[] = {w, y, pid[0], pid[1], pid[2]};
            std::copy(std::begin(in), std::end(in), law.input().begin());
            law.outputs();
            const double u = law.output()[0];
            law.update();
            if (k < 5) {
                EXPECT_EQ(u, 0.0);
            }
            peak = std::fmax(peak, y);
            ys.push_back(y);
            us.push_back(u);
            y2 = y1;
            y1 = y;
            u2 = u1;
            u1 = u;
        }
        EXPECT_EQ(tune.output()[0], 2.4);
        EXPECT_LT(peak, 1.6) << "beta " << beta;
        EXPECT_GT(peak, 1.0) << "beta " << beta;
        for (int k = 100; k < 150; ++k) {
            EXPECT_NEAR(ys[k], 1.0, 1e-4) << "beta " << beta << " step " << k;
            EXPECT_NEAR(us[k], 1.0 / 1.5, 1e-4) << "beta " << beta << " step " << k;
        }
    }
}

} // namespace
} // namespace selftune
