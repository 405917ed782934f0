// The covariance guard's test of positive definiteness: its fast forms for four and six parameters decide
// as the pivot-by-pivot factorisation does, on random matrices near and far from the boundary and on every
// covariance of two long loops that lose definiteness hundreds of times.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "loop/estimator.hpp"
#include "loop/loop.hpp"
#include "scenario/scenario.hpp"
#include "sim_support.hpp"

using namespace selftune::sim;

namespace {

constexpr int S = Estimator::kMaxParams;

// P = B diag(s) Bᵀ for a random B, with the smallest weight `smallest` (negative: indefinite) relative to
// the largest and the whole scaled by `scale`: near the boundary of definiteness when |smallest| is near
// the rounding of a double, where the factorisation's decision turns on the last bits.
void random_covariance(std::mt19937_64& rng, int n, double smallest, double scale, double* P) {
    std::normal_distribution<double> g;
    double B[S][S];
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) B[i][j] = g(rng);
    double s[S];
    for (int k = 0; k < n; ++k) s[k] = std::exp(g(rng));
    s[std::uniform_int_distribution<int>(0, n - 1)(rng)] = smallest;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) {
            double v = 0.0;
            for (int k = 0; k < n; ++k) v += B[i][k] * s[k] * B[j][k];
            P[i * S + j] = P[j * S + i] = v * scale;
        }
}

TEST(CovarianceGuard, DecidesAsTheStepwiseFactorisationOnRandomMatrices) {
    struct Kind {
        const char* what;
        double smallest; // relative weight of the weakest direction
        double scale;
        int poison;      // 0 none, 1 an infinite element, 2 a NaN
    };
    const Kind kinds[] = {
        {"well conditioned", 0.5, 1.0, 0},
        {"near singular", 1e-14, 1.0, 0},
        {"at the rounding", 1e-16, 1.0, 0},
        {"below the rounding", 1e-18, 1.0, 0},
        {"barely indefinite", -1e-16, 1.0, 0},
        {"indefinite", -0.3, 1.0, 0},
        {"large", 1e-15, 1e300, 0},
        {"tiny", 1e-15, 1e-300, 0},
        {"an infinity", 0.5, 1.0, 1},
        {"a NaN", 0.5, 1.0, 2},
    };
    std::mt19937_64 rng(20240601);
    for (const int n : {4, 6}) {
        long long passed = 0, failed = 0;
        for (const Kind& kind : kinds) {
            SCOPED_TRACE(std::string(kind.what) + ", n = " + std::to_string(n));
            for (int trial = 0; trial < 4000; ++trial) {
                double P[S * S] = {};
                random_covariance(rng, n, kind.smallest, kind.scale, P);
                if (kind.poison) {
                    const int i = static_cast<int>(rng() % n), j = static_cast<int>(rng() % n);
                    P[i * S + j] = P[j * S + i] = kind.poison == 1 ? -INFINITY : NAN;
                }
                const bool expected = positive_definite_stepwise(P, n, S);
                ASSERT_EQ(positive_definite(P, n, S), expected) << "trial " << trial;
                (expected ? passed : failed) += 1;
            }
        }
        // Both decisions are well represented, so the comparison covers the boundary.
        EXPECT_GT(passed, 10000) << "n = " << n;
        EXPECT_GT(failed, 10000) << "n = " << n;
    }
}

// The ramp examples run long with the covariance itself: it loses definiteness to rounding again and again
// (766 and 2977 resets in a million steps). Every covariance the guard let through passes the stepwise
// test, and the guard turned down exactly as many as the stepwise test did.
TEST(CovarianceGuard, KeepsItsDecisionsOverLongLoops) {
    struct Case {
        const char* example;
        long long resets;
    };
    const Case cases[] = {{"ramp_tracking.toml", 766}, {"third_order_ramp.toml", 2977}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.example);
        Scenario s = load_scenario_file(std::string(SELFTUNE_EXAMPLES_DIR "/") + c.example,
                                        {"steps=1000000", "estimator.method=\"rls\""});
        s.output.plot = false;
        Setpoint sp(s.setpoint);
        const Wiring w = resolve_wiring(s, sp);
        PluginBlocks blocks(w, selftune::SearchPath{});
        Loop loop(s, w, blocks);
        const Estimator& e = loop.estimator();
        const int n = e.parameters();
        double P[S * S] = {};
        for (long long k = 0; k < s.steps; ++k) {
            loop.step();
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j) P[i * S + j] = e.covariance(i, j);
            ASSERT_TRUE(positive_definite_stepwise(P, n, S)) << "step " << k;
        }
        EXPECT_EQ(e.covariance_resets(), c.resets);
    }
}

} // namespace
