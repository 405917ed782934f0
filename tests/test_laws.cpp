// The fixed-order coefficient laws through their plug-ins: output equations, delay lines, restart,
// coefficient changes and non-finite signals.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "support.hpp"

using namespace selftune;

namespace {

using test::step;

// A law with T0 = 0.1, ready for its first step.
Block started(const char* name) { return test::started(name, {{0.1}}); }

TEST(Laws, FirstStepSeesZeroHistory) {
    Block coef = started("law_coef");
    EXPECT_EQ(step(coef, {2, 1.5, 7, 9, -0.5, 11, 3}), 1.5 * 2 - (-0.5) * 3);
    Block four = started("law_four");
    EXPECT_EQ(step(four, {2, 1.5, 7, 9, 13, 17, 3}), 1.5 * 2 + 3);
    Block three = started("law_threepoly");
    EXPECT_EQ(step(three, {4, 2, 0.5, 1.5, 7, 9, -0.5, 11, 3}), 0.5 * 4 - 1.5 * 2 - (-0.5) * 3);
}

TEST(Laws, MatchTheirDifferenceEquationsOnRandomSequences) {
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(-2, 2);
    Block coef = started("law_coef"), four = started("law_four"), three = started("law_threepoly");
    std::vector<double> e, w, y, uin;
    for (int k = 0; k < 60; ++k) {
        e.push_back(u(rng));
        w.push_back(u(rng));
        y.push_back(u(rng));
        uin.push_back(u(rng));
        // Coefficients change at every step; each takes effect in the step it arrives.
        const double c[6] = {u(rng), u(rng), u(rng), u(rng), u(rng), u(rng)};
        auto E = [&](int j) { return k >= j ? e[k - j] : 0.0; };
        auto Y = [&](int j) { return k >= j ? y[k - j] : 0.0; };
        auto Uprev2 = [&]() { return k >= 1 ? uin[k - 1] : 0.0; }; // u(k-2) is the u(k-1) input of the last step
        const double want_coef = (((c[2] * E(2) + c[0] * E(0)) + c[1] * E(1)) - c[3] * uin[k]) - c[4] * Uprev2();
        const double want_four =
            ((((c[4] * E(4) + c[3] * E(3)) + c[2] * E(2)) + c[0] * E(0)) + c[1] * E(1)) + uin[k];
        const double want_three =
            ((((c[0] * w[k] - c[1] * Y(0)) - c[2] * Y(1)) - c[3] * Y(2)) - c[4] * uin[k]) - c[5] * Uprev2();
        EXPECT_EQ(step(coef, {e[k], c[0], c[1], c[2], c[3], c[4], uin[k]}), want_coef) << k;
        EXPECT_EQ(step(four, {e[k], c[0], c[1], c[2], c[3], c[4], uin[k]}), want_four) << k;
        EXPECT_EQ(step(three, {w[k], y[k], c[0], c[1], c[2], c[3], c[4], c[5], uin[k]}), want_three) << k;
    }
}

TEST(Laws, OutputsTwiceWithoutUpdateAgree) {
    Block coef = started("law_coef");
    step(coef, {1, 2, 3, 4, 5, 6, 7});
    const double a = step(coef, {0.5, 2, 3, 4, 5, 6, 7}, false);
    const double b = step(coef, {0.5, 2, 3, 4, 5, 6, 7}, false);
    EXPECT_EQ(a, b);
}

TEST(Laws, ThreePolyHoldsItsControlWhenTheOutputSitsAtTheSetPoint) {
    // r0 = q0 + q1 + q2 with an integrator: once y is constant at w, u(k) = u(k-1).
    Block three = started("law_threepoly");
    const double q0 = 2.5, q1 = -3.0, q2 = 1.0, r0 = q0 + q1 + q2, w = 1.25;
    double u = 0.4;
    for (int k = 0; k < 5; ++k) {
        const double next = step(three, {w, w, r0, q0, q1, q2, -1.0, 0.0, u});
        if (k >= 2) {
            EXPECT_NEAR(next, u, 1e-15) << k;
        }
        u = next;
    }
}

TEST(Laws, NonFiniteSignalsStayInTheDelayLineForItsLength) {
    struct Case {
        const char* name;
        int width;
        int signal; // input element carrying e or y
        int memory; // steps the value stays in the delay line
    };
    for (const Case& c : {Case{"law_coef", 7, 0, 2}, Case{"law_four", 7, 0, 4}, Case{"law_threepoly", 9, 1, 2}}) {
        Block b = started(c.name);
        std::vector<double> in(static_cast<size_t>(c.width), 0.5);
        in.back() = 0.0; // u(k-1)
        in[static_cast<size_t>(c.signal)] = NAN;
        EXPECT_TRUE(std::isnan(step(b, in))) << c.name;
        in[static_cast<size_t>(c.signal)] = 1.0;
        for (int k = 1; k <= c.memory; ++k) EXPECT_TRUE(std::isnan(step(b, in))) << c.name << " " << k;
        EXPECT_TRUE(std::isfinite(step(b, in))) << c.name;
    }
    // A non-finite u(k-1) reaches law_coef's output in its own step and through state 2 in the next.
    Block coef = started("law_coef");
    EXPECT_TRUE(std::isinf(step(coef, {0, 1, 1, 1, 1, 1, INFINITY})));
    EXPECT_TRUE(std::isinf(step(coef, {0, 1, 1, 1, 1, 1, 0.0})));
    EXPECT_TRUE(std::isfinite(step(coef, {0, 1, 1, 1, 1, 1, 0.0})));
}

} // namespace
