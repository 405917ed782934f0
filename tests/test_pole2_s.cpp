// Spectral-factor pole placement (pole2_s): the factor's identities and stable roots, its limits for
// kappa = 0 and large kappa, the design equal to pole2_r's for the same D, degenerate and invalid inputs,
// and a closed loop with law_ahead that follows a ramp.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "support.hpp"
#include "pole/given_polynomial_rules.hpp"

namespace selftune {
namespace {

using Vec = std::vector<double>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using test::same_bits;
using test::uniform;

Vec design(const Vec& in) {
    Vec out(6, 12345.0);
    pole2_s_design(in.data(), out.data(), nullptr);
    return out;
}

// Roots in z of z^2 + d1 z + d2, the closed-loop poles that D sets.
double largest_root(double d1, double d2) {
    const std::complex<double> s = std::sqrt(std::complex<double>(d1 * d1 - 4.0 * d2, 0.0));
    return std::max(std::abs((-d1 + s) * 0.5), std::abs((-d1 - s) * 0.5));
}

// Every test draws from an engine of its own, seeded alike.
constexpr unsigned kSeed = 20240612;

TEST(Pole2S, SpectralFactorIdentitiesAndStableRoots) {
    std::mt19937 rng(kSeed);
    for (int trial = 0; trial < 500; ++trial) {
        // Stable and unstable A, any B, weights from tiny to large.
        const double a1 = uniform(rng, -2.5, 2.5), a2 = uniform(rng, -1.5, 1.5);
        const double b1 = uniform(rng, -1.0, 1.0), b2 = uniform(rng, -1.0, 1.0);
        const double kappa = trial % 5 == 0 ? uniform(rng, 10.0, 1e4) : uniform(rng, 0.0, 10.0);
        const pole::SpectralFactor f = pole::spectral_factor(a1, b1, a2, b2, kappa);
        const double s0 = kappa * (1.0 + a1 * a1 + a2 * a2) + b1 * b1 + b2 * b2;
        const double s1 = kappa * a1 * (1.0 + a2) + b1 * b2;
        const double s2 = kappa * a2;
        const std::string what = "trial " + std::to_string(trial);
        EXPECT_GT(f.mu, 0.0) << what;
        EXPECT_NEAR(f.mu * (1.0 + f.d1 * f.d1 + f.d2 * f.d2), s0, 1e-12 * s0) << what;
        EXPECT_NEAR(f.mu * f.d1 * (1.0 + f.d2), s1, 1e-12 * s0) << what;
        EXPECT_NEAR(f.mu * f.d2, s2, 1e-12 * s0) << what;
        EXPECT_LT(largest_root(f.d1, f.d2), 1.0) << what;
    }
}

TEST(Pole2S, WeightZeroLeavesTheZeroOfBOrItsMirror) {
    for (auto [b1, b2] : std::initializer_list<std::pair<double, double>>{
             {1.0, 0.5}, {0.5, 1.0}, {-0.3, 0.9}, {0.2, -0.1}, {0.7, 0.7}, {0.0, 0.4}}) {
        const pole::SpectralFactor f = pole::spectral_factor(-1.3, b1, 0.4, b2, 0.0);
        EXPECT_EQ(f.d2, 0.0) << b1 << " " << b2;
        EXPECT_NEAR(f.mu, std::max(b1 * b1, b2 * b2), 1e-15) << b1 << " " << b2;
        const double expected = std::fabs(b1) >= std::fabs(b2) ? b2 / b1 : b1 / b2;
        EXPECT_NEAR(f.d1, expected, 1e-15) << b1 << " " << b2;
    }
}

TEST(Pole2S, LargeWeightKeepsThePolesOfAMirroredInside) {
    // Stable A: D tends to A.
    const pole::SpectralFactor f = pole::spectral_factor(-1.5, 0.1, 0.6, 0.05, 1e6);
    EXPECT_LT(std::fabs(f.d1 - -1.5), 1e-6);
    EXPECT_LT(std::fabs(f.d2 - 0.6), 1e-6);
    // A with roots 2 and 0.5: the root 2 comes back as 0.5, D = (1 - 0.5 z^-1)^2.
    const pole::SpectralFactor g = pole::spectral_factor(-2.5, 0.1, 1.0, 0.05, 1e8);
    EXPECT_NEAR(g.d1, -1.0, 1e-6);
    EXPECT_NEAR(g.d2, 0.25, 1e-6);
    // Complex roots of radius 1.25 come back with radius 0.8 at the same angle.
    const double r = 1.25, th = 0.7;
    const pole::SpectralFactor h = pole::spectral_factor(-2.0 * r * std::cos(th), 0.1, r * r, 0.05, 1e8);
    EXPECT_NEAR(h.d1, -2.0 * std::cos(th) / r, 1e-6);
    EXPECT_NEAR(h.d2, 1.0 / (r * r), 1e-6);
}

// The block is pole2_r fed with d0 = 1, d1, d2 of the factor and d3 = 0, bit for bit, through the plug-ins.
TEST(Pole2S, EqualsPole2RWithItsD) {
    std::mt19937 rng(kSeed);
    Block s("pole2_s", {});
    Block r("pole2_r", {{2.0}});
    for (Block* b : {&s, &r}) {
        b->negotiate();
        b->start();
        b->initialize();
    }
    for (int trial = 0; trial < 60; ++trial) {
        const Vec in{uniform(rng, -2.0, 2.0), uniform(rng, -1.0, 1.0), uniform(rng, -1.0, 1.0),
                     uniform(rng, -1.0, 1.0), static_cast<double>(1 + trial % 3), uniform(rng, 0.0, 1.0),
                     uniform(rng, 0.0, 0.5), uniform(rng, 0.0, 5.0)};
        const pole::SpectralFactor f = pole::spectral_factor(in[0], in[1], in[2], in[3], in[7]);
        std::copy(in.begin(), in.end(), s.input().begin());
        const Vec rin{in[0], in[1], in[2], in[3], in[4], in[5], in[6], 1.0, f.d1, f.d2};
        std::copy(rin.begin(), rin.end(), r.input().begin());
        s.outputs();
        r.outputs();
        const Vec so(s.output().begin(), s.output().end()), ro(r.output().begin(), r.output().end());
        EXPECT_TRUE(same_bits(so, ro)) << "trial " << trial;
        EXPECT_TRUE(same_bits(so, design(in))) << "trial " << trial;
        // And the design holds: A P + B Q = D.
        const test::Poly cl = test::poly_add(test::poly_mul({1.0, in[0], in[2]}, {so[4], so[5]}),
                                             test::poly_mul({0.0, in[1], in[3]}, {so[2], so[3]}));
        EXPECT_LT(test::poly_distance(cl, {1.0, f.d1, f.d2}), 1e-12 * (1.0 + std::fabs(so[2]) + std::fabs(so[3])));
    }
}

TEST(Pole2S, P0IsOneAndInvalidInputsGiveNaN) {
    struct Case {
        const char* what;
        Vec in;
        bool all_nan; // every element but p0 (and a step's r1) NaN
    };
    const Case cases[] = {
        // A negative weight makes the square root's argument negative.
        {"kappa -1, step", {-1.5, 0.1, 0.6, 0.05, 1, 0, 0, -1.0}, true},
        {"kappa -1, ramp", {-1.5, 0.1, 0.6, 0.05, 2, 0, 0, -1.0}, true},
        // mu = 0: no weight and no B.
        {"mu 0", {-1.5, 0.0, 0.6, 0.0, 2, 0, 0, 0.0}, true},
        {"NaN model", {kNaN, 0.1, 0.6, 0.05, 1, 0, 0, 1.0}, true},
        {"regular", {-1.5, 0.1, 0.6, 0.05, 3, 0.1, 0.5, 1.0}, false},
    };
    for (const Case& c : cases) {
        const Vec out = design(c.in);
        EXPECT_EQ(out[4], 1.0) << c.what;
        const bool step = c.in[4] == 1.0;
        for (int i : {0, 1, 2, 3, 5}) {
            if (step && i == 1) {
                EXPECT_EQ(out[1], 0.0) << c.what;
                continue;
            }
            EXPECT_EQ(std::isnan(out[i]), c.all_nan) << c.what << " element " << i;
        }
    }
}

TEST(Pole2S, DegenerateModels) {
    // Delta = 0 (b2 = a2 = 0): q0, q1, p1 non-finite, R still defined for a step.
    Vec out = design({-0.5, 1.0, 0.0, 0.0, 1, 0, 0, 1.0});
    EXPECT_FALSE(std::isfinite(out[2]) || std::isfinite(out[3]) || std::isfinite(out[5]));
    EXPECT_TRUE(std::isfinite(out[0]));
    // B(1) = 0: a ramp cannot be followed.
    out = design({-1.5, 0.5, 0.6, -0.5, 2, 0, 0, 1.0});
    EXPECT_FALSE(std::isfinite(out[0]) || std::isfinite(out[1]));
    EXPECT_TRUE(std::isfinite(out[2]) && std::isfinite(out[3]) && std::isfinite(out[5]));
    // M = 0: B vanishes at z = -1, the frequency of the set point.
    out = design({-1.5, 0.5, 0.6, 0.5, 3, 0.5, 1.0, 1.0});
    EXPECT_FALSE(std::isfinite(out[0]) || std::isfinite(out[1]));
    EXPECT_TRUE(std::isfinite(out[2]) && std::isfinite(out[3]) && std::isfinite(out[5]));
}

// pole2_s feeding law_ahead (degrees 1, 1, 1), both through their plug-ins, on a second-order process:
// the output follows a ramp (and a sinusoid) without steady-state error, also for an unstable process.
TEST(Pole2S, ClosedLoopFollowsTheSetPointWithoutSteadyStateError) {
    struct Case {
        const char* what;
        double a1, b1, a2, b2, kind, f1, f2, kappa;
    };
    const Case cases[] = {
        {"ramp, stable process", -1.5, 0.1, 0.6, 0.05, 2, 0, 0, 0.5},
        {"ramp, unstable process", -2.5, 0.1, 1.0, 0.05, 2, 0, 0, 0.1},
        {"ramp, no weight", -1.5, 0.1, 0.6, 0.05, 2, 0, 0, 0.0},
        {"sinusoid", -1.5, 0.1, 0.6, 0.05, 3, 0.1, 0.4, 0.5},
    };
    for (const Case& c : cases) {
        Block design_block("pole2_s", {});
        design_block.negotiate();
        design_block.start();
        design_block.initialize();
        Block law("law_ahead", {{0.1}, {1.0}, {1.0}, {1.0}});
        law.start();
        law.initialize();
        ASSERT_EQ(law.input().size(), 9u); // w, y, r0, r1, q0, q1, p0, p1, u(k-1)
        double y1 = 0.0, y2 = 0.0, u1 = 0.0, u2 = 0.0; // process history
        double worst_late_error = 0.0;
        const int steps = 400;
        for (int k = 0; k < steps; ++k) {
            const double y = -c.a1 * y1 - c.a2 * y2 + c.b1 * u1 + c.b2 * u2;
            const double w = c.kind == 2 ? 0.05 * k : std::sin(2.0 * std::numbers::pi * c.f1 * c.f2 * k);
            const Vec in{c.a1, c.b1, c.a2, c.b2, c.kind, c.f1, c.f2, c.kappa};
            std::copy(in.begin(), in.end(), design_block.input().begin());
            design_block.outputs();
            law.input()[0] = w;
            law.input()[1] = y;
            std::copy(design_block.output().begin(), design_block.output().end(), law.input().begin() + 2);
            law.input()[8] = u1;
            law.outputs();
            const double u = law.output()[0];
            law.update();
            y2 = y1;
            y1 = y;
            u2 = u1;
            u1 = u;
            if (k >= steps - 50) worst_late_error = std::max(worst_late_error, std::fabs(w - y));
        }
        EXPECT_LT(worst_late_error, 1e-9) << c.what;
    }
}

} // namespace
} // namespace selftune
