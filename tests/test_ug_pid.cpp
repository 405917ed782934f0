// The discretised Ziegler–Nichols PID blocks (backward, forward, trapezoidal integral): identities on random
// models and the sign of a negative ultimate gain. Their worked examples, third-order twins and NaN paths are
// in the tables of test_ug_variants.cpp, with the other rules of the family.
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

TEST(UgPid, NegativeUltimateGainGivesNegativeGains) {
    // b2 = 0 leaves only the real candidate Kr = -1.
    const auto q = design("ug2_back", {1.5, 0.5, 0.0, 0.0, 1.0});
    EXPECT_LT(q[0], 0.0);
    EXPECT_GT(q[1], 0.0);
    EXPECT_LT(q[2], 0.0);
}

} // namespace
