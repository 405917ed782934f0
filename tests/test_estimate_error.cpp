// The estimate's figures against the true model: per parameter, static gain and frequency response, on
// models whose errors are known by construction, and on the built-in loop whose vector norm hides them.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "results/estimate_error.hpp"
#include "results/prepared_run.hpp"
#include "scenario/scenario.hpp"

using namespace selftune;
using namespace selftune::sim;

TEST(EstimateError, FiguresOfModelsWithKnownErrors) {
    using Vec = std::vector<double>;
    const Vec truth = {-1.5, 0.2, 0.56, 0.1}; // A = 1 - 1.5 z^-1 + 0.56 z^-2, B = 0.2 z^-1 + 0.1 z^-2
    struct Case {
        const char* what;
        Vec truth, estimate;
        double worst;
        size_t worst_index;
        double static_gain, frequency_response; // NaN: not checked beyond being finite
    };
    const Case cases[] = {
        {"exact", truth, truth, 0.0, 0, 0.0, 0.0},
        // B 10 % high everywhere: G is 10 % high at every frequency.
        {"gain 10 % high", truth, {-1.5, 0.22, 0.56, 0.11}, 0.1, 1, 0.1, 0.1},
        // b1 up and b2 down by the same amount: B(1), so the static gain, unchanged; b2 is 20 % off.
        // G/G* - 1 = 0.02 (1 - z^-1) / (0.2 + 0.1 z^-1), largest at z = -1: 0.04 / 0.1.
        {"numerator tilted", truth, {-1.5, 0.22, 0.56, 0.08}, 0.2, 3, 0.0, 0.4},
        // A true third coefficient of 0 is measured against the largest true a.
        {"a3 where there is none", {-1.5, 0.2, 0.56, 0.1, 0.0, 0.0}, {-1.5, 0.2, 0.56, 0.1, 0.075, 0.0}, 0.05, 4, NAN,
         NAN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const EstimateError e = estimate_error(c.estimate, c.truth, 1.0, estimate_band(NAN, 1.0));
        ASSERT_TRUE(e.available);
        EXPECT_NEAR(e.worst_parameter, c.worst, 1e-12);
        EXPECT_EQ(e.worst_index, c.worst_index);
        EXPECT_DOUBLE_EQ(e.band, M_PI);
        if (std::isnan(c.static_gain)) {
            EXPECT_TRUE(std::isfinite(e.static_gain));
        } else {
            EXPECT_NEAR(e.static_gain, c.static_gain, 1e-12);
        }
        if (std::isnan(c.frequency_response)) {
            EXPECT_GT(e.frequency_response, 0.0);
        } else {
            EXPECT_NEAR(e.frequency_response, c.frequency_response, 1e-12);
        }
        EXPECT_GE(e.headline(), e.worst_parameter);
    }
    // The band: twice the gain crossover, at most the Nyquist frequency.
    EXPECT_DOUBLE_EQ(estimate_band(0.1, 2.0), 0.2);
    EXPECT_DOUBLE_EQ(estimate_band(1.0, 2.0), M_PI / 2.0);
}

TEST(EstimateError, BuiltInLoopLeadsWithItsWorstParameter) {
    // Its vector error is under 2 %, dominated by the a's; b1 is far further off.
    PreparedRun r(load_scenario(default_scenario_toml(), "test", {}), SearchPath{});
    const Metrics m = run_loop(r);
    ASSERT_TRUE(m.in_class);
    EXPECT_LT(m.final_relative_error, 0.02);
    const EstimateError& e = m.estimate_figures;
    EXPECT_EQ(e.worst_index, 1u); // b1
    EXPECT_GT(e.worst_parameter, 0.4);
    EXPECT_DOUBLE_EQ(e.headline(), std::max({e.worst_parameter, e.static_gain, e.frequency_response}));
    const double b1 = m.final_theta[1], b1_true = m.final_true[1];
    EXPECT_DOUBLE_EQ(e.worst_parameter, std::fabs(b1 - b1_true) / std::fabs(b1_true));
    EXPECT_DOUBLE_EQ(e.band, 2.0 * m.verdict.design.actual_margins.gain_crossover);
}
