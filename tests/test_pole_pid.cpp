// PID-structure pole placement: the worked example, the Diophantine identity A P + B Q = D on random
// models, the set-point gain, and the NaN and infinity patterns of degenerate models.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

#include "pole/pid_placement_rules.hpp"
#include "support.hpp"

namespace selftune {
namespace {

using test::Poly;
using Vec = std::vector<double>;

Vec design(DesignFn f, const Vec& in, int width) {
    Vec out(width, 12345.0);
    f(in.data(), out.data(), nullptr);
    return out;
}

// A P + B Q for P = 1 + p1 z^-1 + p2 z^-2 (the k layout q0 q1 q2 p1 p2 from element `at` on).
Poly closed_loop(const Vec& in, const Vec& out, int at) {
    const Poly A{1.0, in[0], in[2]}, B{0.0, in[1], in[3]};
    const Poly Q{out[at], out[at + 1], out[at + 2]}, P{1.0, out[at + 3], out[at + 4]};
    return test::poly_add(test::poly_mul(A, P), test::poly_mul(B, Q));
}

Poly damping_poly(const Vec& in) {
    const pole::DampingTarget D = pole::damping_target(in[4], in[5], in[6]);
    return {1.0, D.d1, D.d2};
}

Poly position_poly(const Vec& in) {
    const double beta = in[4], alpha = in[5];
    return test::poly_mul(test::poly_mul({1.0, -2.0 * alpha, alpha * alpha + beta * beta}, {1.0, -alpha}),
                          {1.0, -alpha});
}

double sum(const Poly& p) {
    double s = 0.0;
    for (double c : p) s += c;
    return s;
}

TEST(PolePid, WorkedExampleThroughThePlugins) {
    const Vec in{-1.5, 0.1, 0.6, 0.05, 0.5, 0.7, 2.0};
    const pole::DampingTarget D = pole::damping_target(0.5, 0.7, 2.0);
    EXPECT_NEAR(D.d1, -0.750, 0.0005);
    EXPECT_NEAR(D.d2, 0.247, 0.0005);
    const Vec k = test::run_block("pole2_k_v1", in);
    const Vec expected{13.4, -15.0, 4.91, -0.591, -0.409};
    ASSERT_EQ(k.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(k[i], expected[i], 0.005 * std::fabs(expected[i])) << i;
    EXPECT_NEAR(-k[4], 0.409, 0.0005); // g
    const Vec m = test::run_block("pole2_m_v1", in);
    ASSERT_EQ(m.size(), 6u);
    EXPECT_NEAR(m[0], 3.31, 0.005);
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(m[i + 1], k[i], 1e-12 * (1.0 + std::fabs(k[i]))) << i;
    // The plug-ins run exactly the design routines.
    EXPECT_EQ(k, design(pole2_k_v1_design, in, 5));
    EXPECT_EQ(m, design(pole2_m_v1_design, in, 6));
    const Vec in2{-1.2, 0.3, 0.4, 0.2, 0.3, 0.5};
    EXPECT_EQ(test::run_block("pole2_k_v2", in2), design(pole2_k_v2_design, in2, 5));
    EXPECT_EQ(test::run_block("pole2_m_v2", in2), design(pole2_m_v2_design, in2, 6));
}

// The desired polynomial of the damping-ratio blocks against the discrete images exp(s T0) of the
// continuous poles, for complex, double and real pole pairs.
TEST(PolePid, DampingTargetIsTheImageOfTheContinuousPoles) {
    for (double xi : {0.0, 0.3, 0.7, 1.0, 1.5, 3.0}) {
        const double omega = 1.7, T0 = 0.4;
        const std::complex<double> root = std::sqrt(std::complex<double>(xi * xi - 1.0, 0.0));
        const std::complex<double> z1 = std::exp((-xi * omega + omega * root) * T0);
        const std::complex<double> z2 = std::exp((-xi * omega - omega * root) * T0);
        const pole::DampingTarget D = pole::damping_target(T0, xi, omega);
        EXPECT_NEAR(D.d1, -(z1 + z2).real(), 1e-14) << xi;
        EXPECT_NEAR(D.d2, (z1 * z2).real(), 1e-14) << xi;
    }
}

// xi = 1 is the cosine of 0; just above 1 the hyperbolic branch (the cosine one would take the square
// root of a negative number) continues it.
TEST(PolePid, CriticalDampingAndJustAbove) {
    const Vec in{-1.5, 0.1, 0.6, 0.05, 0.5, 1.0, 2.0};
    const pole::DampingTarget D = pole::damping_target(0.5, 1.0, 2.0);
    EXPECT_EQ(D.d1, -2.0 * std::exp(-1.0));
    EXPECT_EQ(D.d2, std::exp(-2.0));
    for (DesignFn f : {pole2_k_v1_design, pole2_m_v1_design}) {
        const int w = f == pole2_k_v1_design ? 5 : 6;
        const Vec at = design(f, in, w);
        for (double eps : {1e-12, 1e-9, 1e-6}) {
            Vec above = in, below = in;
            above[5] = 1.0 + eps;
            below[5] = 1.0 - eps;
            const Vec a = design(f, above, w), b = design(f, below, w);
            for (int i = 0; i < w; ++i) {
                ASSERT_TRUE(std::isfinite(a[i]));
                const double tol = 1e3 * eps * (1.0 + std::fabs(at[i]));
                EXPECT_NEAR(a[i], at[i], tol) << eps << " " << i;
                EXPECT_NEAR(b[i], at[i], tol) << eps << " " << i;
            }
        }
    }
}

struct RandomModel {
    double a1, b1, a2, b2;
};

// Models with every divisor of the four closed forms well away from zero.
std::vector<RandomModel> regular_models(int n) {
    std::mt19937_64 rng(20240611);
    std::uniform_real_distribution<double> u(-1.5, 1.5);
    std::vector<RandomModel> out;
    while (static_cast<int>(out.size()) < n) {
        const RandomModel m{u(rng), u(rng), u(rng), u(rng)};
        const double delta2 = m.b2 * m.b2 - m.a1 * m.b1 * m.b2 + m.a2 * m.b1 * m.b1;
        if (std::fabs(delta2) < 0.05 || std::fabs(m.b1 + m.b2) < 0.1) continue;
        if (std::fabs(m.a2) < 0.1 || std::fabs(m.b1) < 0.1 || std::fabs(m.b2) < 0.1) continue;
        out.push_back(m);
    }
    return out;
}

// A P + B Q = D, P(1) = 0, and for the m blocks r0 = Q(1) = D(1)/B(1) with the k block's five numbers
// behind it.
TEST(PolePid, DiophantineIdentityOnRandomModels) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> xi_d(0.0, 2.5), w_d(0.1, 3.0), pole_d(-0.9, 0.9);
    int checked = 0;
    for (const RandomModel& m : regular_models(300)) {
        const Vec v1{m.a1, m.b1, m.a2, m.b2, 0.5, xi_d(rng), w_d(rng)};
        const Vec v2{m.a1, m.b1, m.a2, m.b2, pole_d(rng), pole_d(rng)};
        struct Pair {
            DesignFn k, m;
            const Vec& in;
            Poly D;
        };
        const Pair pairs[] = {{pole2_k_v1_design, pole2_m_v1_design, v1, damping_poly(v1)},
                              {pole2_k_v2_design, pole2_m_v2_design, v2, position_poly(v2)}};
        for (const Pair& p : pairs) {
            const Vec k = design(p.k, p.in, 5), mm = design(p.m, p.in, 6);
            double scale = 1.0;
            for (double c : k) scale = std::max(scale, std::fabs(c));
            const double tol = 1e-12 * scale;
            EXPECT_LT(test::poly_distance(closed_loop(p.in, k, 0), p.D), tol);
            EXPECT_LT(test::poly_distance(closed_loop(p.in, mm, 1), p.D), tol);
            EXPECT_EQ(k[3], -k[4] - 1.0); // P = (1 - z^-1)(1 + g z^-1) holds the integrator
            for (int i = 0; i < 5; ++i) EXPECT_NEAR(mm[i + 1], k[i], tol) << i;
            EXPECT_NEAR(mm[0], (mm[1] + mm[2]) + mm[3], tol);
            EXPECT_NEAR(mm[0], sum(p.D) / (p.in[1] + p.in[3]), tol);
            ++checked;
        }
    }
    EXPECT_EQ(checked, 600);
}

// D = (1 - z^-1)^2 when T0 = 0 or omega = 0 (no static gain asked of D, so r0 = 0), and D = 1 for all
// poles at the origin.
TEST(PolePid, LimitingDesiredPolynomials) {
    for (const Vec& in : {Vec{-1.5, 0.1, 0.6, 0.05, 0.0, 0.7, 2.0}, Vec{-1.5, 0.1, 0.6, 0.05, 0.5, 0.7, 0.0}}) {
        const Vec k = design(pole2_k_v1_design, in, 5), m = design(pole2_m_v1_design, in, 6);
        EXPECT_LT(test::poly_distance(closed_loop(in, k, 0), {1.0, -2.0, 1.0}), 1e-12);
        EXPECT_NEAR(m[0], 0.0, 1e-12);
    }
    const Vec in{-1.5, 0.1, 0.6, 0.05, 0.0, 0.0};
    const Vec k = design(pole2_k_v2_design, in, 5), m = design(pole2_m_v2_design, in, 6);
    EXPECT_LT(test::poly_distance(closed_loop(in, k, 0), {1.0}), 1e-11);
    EXPECT_LT(test::poly_distance(closed_loop(in, m, 1), {1.0}), 1e-11);
    EXPECT_NEAR(m[0], 1.0 / (0.1 + 0.05), 1e-13); // D(1)/B(1) with D = 1
}

// Which elements a degenerate model leaves non-finite, block by block: 'n' NaN, 'x' infinite or NaN,
// '0' exactly zero, '.' finite.
TEST(PolePid, DegenerateModels) {
    struct Case {
        const char* what;
        Vec model; // a1, b1, a2, b2
        const char* k_v1;
        const char* m_v1;
        const char* k_v2;
        const char* m_v2;
    };
    // A = (1 - 0.5 z^-1)(1 - 0.25 z^-1) and B = z^-1 (1 - 0.5 z^-1) share the root 0.5: Delta2 = 0 exactly.
    const Case cases[] = {
        {"Delta2 = 0", {-0.75, 1.0, 0.125, -0.5}, "xxxxx", "xxxxxx", "xxxxx", ".xxxxx"},
        {"B(1) = 0", {-1.5, 1.0, 0.6, -1.0}, "xxxxx", "xxxxxx", "xxxxx", "xxxxxx"},
        {"a2 = 0", {-1.5, 0.1, 0.0, 0.05}, "nn0nn", "nnn0nn", ".....", "......"},
        {"b1 = 0", {-1.5, 0.0, 0.6, 0.05}, "x....", "xx....", ".....", "......"},
        {"b2 = 0", {-1.5, 0.1, 0.6, 0.0}, ".x...", "xxx...", "..x..", "......"},
    };
    for (const Case& c : cases) {
        const Vec& a = c.model;
        const Vec v1{a[0], a[1], a[2], a[3], 0.5, 0.7, 2.0};
        const Vec v2{a[0], a[1], a[2], a[3], 0.3, 0.5};
        const struct {
            DesignFn f;
            const Vec& in;
            const char* pattern;
        } blocks[] = {{pole2_k_v1_design, v1, c.k_v1},
                      {pole2_m_v1_design, v1, c.m_v1},
                      {pole2_k_v2_design, v2, c.k_v2},
                      {pole2_m_v2_design, v2, c.m_v2}};
        for (const auto& b : blocks) {
            const std::string pattern = b.pattern;
            const Vec out = design(b.f, b.in, static_cast<int>(pattern.size()));
            for (size_t i = 0; i < pattern.size(); ++i) {
                const double v = out[i];
                switch (pattern[i]) {
                case 'n': EXPECT_TRUE(std::isnan(v)) << c.what << " " << pattern << " " << i << " " << v; break;
                case 'x': EXPECT_FALSE(std::isfinite(v)) << c.what << " " << pattern << " " << i << " " << v; break;
                case '0': EXPECT_EQ(v, 0.0) << c.what << " " << pattern << " " << i; break;
                default: EXPECT_TRUE(std::isfinite(v)) << c.what << " " << pattern << " " << i << " " << v;
                }
            }
        }
    }
}

// xi < -1 takes the square root of a negative number: every element NaN.
TEST(PolePid, DampingBelowMinusOneGivesNaN) {
    const Vec in{-1.5, 0.1, 0.6, 0.05, 0.5, -1.5, 2.0};
    for (double v : design(pole2_k_v1_design, in, 5)) EXPECT_TRUE(std::isnan(v));
    for (double v : design(pole2_m_v1_design, in, 6)) EXPECT_TRUE(std::isnan(v));
}

} // namespace
} // namespace selftune
