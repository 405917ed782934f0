// The discretised Ziegler–Nichols PID blocks (backward, forward, trapezoidal integral) of both model orders.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "block.hpp"
#include "support.hpp"
#include "ultimate_point.hpp"

using namespace selftune;

namespace {

using test::design;

void expect_near_all(const std::vector<double>& got, const std::vector<double>& want, double tol,
                     const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << what << " element " << i;
}

struct Example {
    const char* block;
    std::vector<double> want;
};

TEST(UgPid, ExamplesOfTheKu4Model) {
    // a1 = -1.25, b1 = 0.25, a2 = 0.5, b2 = 0.125, T0 = 1: Ku = 4, Tu = 4.35; values to 3 digits.
    const std::vector<double> in = {-1.25, 0.25, 0.5, 0.125, 1.0};
    const Example cases[] = {
        {"ug2_back", {4.81, -5.01, 1.30, -1, 0}},
        {"ug2_fore", {3.70, -3.90, 1.30, -1, 0}},
        {"ug2_bilin", {4.26, -4.46, 1.30, -1, 0}},
    };
    for (const auto& c : cases) {
        const auto got = test::run_block(c.block, in);
        expect_near_all(got, c.want, 0.006, c.block);
        EXPECT_EQ(got, design(c.block, in)) << c.block << ": plug-in and design function differ";
    }
}

TEST(UgPid, ExamplesOfTheFallback) {
    // No numerator: Ku = 1, Tu = 2 T0, so KP = 0.6, TI = 1, TD = 0.25 with T0 = 1.
    const std::vector<double> in = {0.3, 0.0, -0.2, 0.0, 1.0};
    const Example cases[] = {
        {"ug2_back", {1.35, -0.9, 0.15, -1, 0}},
        {"ug2_fore", {0.75, -0.3, 0.15, -1, 0}},
        {"ug2_bilin", {1.05, -0.6, 0.15, -1, 0}},
    };
    for (const auto& c : cases) expect_near_all(test::run_block(c.block, in), c.want, 1e-15, c.block);
}

TEST(UgPid, IntegralGainPerSampleAndConstantDenominatorOnRandomModels) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(-1.5, 1.5), t(0.01, 2.0);
    for (int n = 0; n < 500; ++n) {
        const std::vector<double> in = {u(rng), u(rng), u(rng), u(rng), t(rng)};
        double Ku, Tu;
        ultimate_point2({in[0], in[1], in[2], in[3]}, in[4], &Ku, &Tu);
        for (const char* name : {"ug2_back", "ug2_fore", "ug2_bilin"}) {
            const auto q = design(name, in);
            // q0 + q1 + q2 = KP*T0/TI = 1.2*Ku*T0/Tu
            EXPECT_NEAR(q[0] + q[1] + q[2], 1.2 * Ku * in[4] / Tu, 1e-9 * (1 + std::abs(q[0]))) << name << " " << n;
            EXPECT_EQ(q[3], -1.0);
            EXPECT_EQ(q[4], 0.0);
        }
    }
}

TEST(UgPid, ThirdOrderTwinWithoutThirdCoefficientsMatchesOnAPositiveComplexPoint) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-1.5, 1.5), t(0.01, 2.0);
    int compared = 0;
    for (int n = 0; n < 500; ++n) {
        const double a1 = u(rng), b1 = u(rng), a2 = u(rng), b2 = u(rng), T0 = t(rng);
        // The second-order routine takes a positive complex-pair candidate when (1 - a2)/b2 > 0 passes
        // its window and wins the ladder; compare only then.
        double Ku, Tu;
        if (ultimate_point2({a1, b1, a2, b2}, T0, &Ku, &Tu) != 0 || !(Ku > 0) || Tu == 2.0 * T0) continue;
        ++compared;
        for (const char* pair : {"back", "fore", "bilin"}) {
            const auto two = design(("ug2_" + std::string(pair)).c_str(), {a1, b1, a2, b2, T0});
            const auto three = design(("ug3_" + std::string(pair)).c_str(), {a1, b1, a2, b2, 0.0, 0.0, T0});
            expect_near_all(three, two, 1e-12 * (1 + std::abs(two[0])), pair);
        }
    }
    EXPECT_GT(compared, 50);
}

TEST(UgPid, ZeroSamplePeriodGivesNanGainsAndTheConstantDenominator) {
    for (const char* name : {"ug2_back", "ug2_fore", "ug2_bilin"}) {
        const auto q = design(name, {-1.25, 0.25, 0.5, 0.125, 0.0});
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::isnan(q[i])) << name << " " << i;
        EXPECT_EQ(q[3], -1.0);
        EXPECT_EQ(q[4], 0.0);
    }
    for (const char* name : {"ug3_back", "ug3_fore", "ug3_bilin"}) {
        const auto q = design(name, {0, 0.5, 1, 0, 0.5, -0.5, 0.0});
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::isnan(q[i])) << name << " " << i;
    }
}

TEST(UgPid, NegativeUltimateGainGivesNegativeGains) {
    // b2 = 0 leaves only the real candidate Kr = -1.
    const auto q = design("ug2_back", {1.5, 0.5, 0.0, 0.0, 1.0});
    EXPECT_LT(q[0], 0.0);
    EXPECT_GT(q[1], 0.0);
    EXPECT_LT(q[2], 0.0);
}

} // namespace
