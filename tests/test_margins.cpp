// Robustness margins against an independent evaluation: a sampled integrator whose margins are known in
// closed form, and loops of the laws' polynomial forms checked against a dense frequency grid evaluated
// here from the polynomials' coefficients.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "results/margins.hpp"

using namespace selftune;
using namespace selftune::sim;

namespace {

using Vec = std::vector<double>;
using Complex = std::complex<double>;
constexpr double kPi = std::numbers::pi;

Complex eval(const Vec& p, Complex zi) {
    Complex v = 0.0, x = 1.0;
    for (double c : p) {
        v += c * x;
        x *= zi;
    }
    return v;
}

Vec conv(const Vec& a, const Vec& b) {
    Vec c(a.size() + b.size() - 1, 0.0);
    for (size_t i = 0; i < a.size(); ++i)
        for (size_t j = 0; j < b.size(); ++j) c[i + j] += a[i] * b[j];
    return c;
}

// The margins read off a grid of 2^18 intervals, crossings placed by linear interpolation.
Margins dense_grid(const Vec& A, const Vec& B, const LawPolynomials& law, double T0) {
    const Vec num = conv(B, law.Q), den = conv(A, law.P);
    const int n = 1 << 18;
    Margins m;
    m.available = true;
    double best_gm = INFINITY, best_pm = INFINITY;
    Complex prev_l;
    double prev_t = 0.0;
    for (int i = 0; i <= n; ++i) {
        const double t = kPi * i / n;
        const Complex zi = std::exp(Complex(0.0, -t));
        const Complex N = eval(num, zi), D = eval(den, zi);
        const double s = std::abs(D / (D + N)), c = std::abs(N / (D + N));
        if (!(s <= m.ms)) m.ms = s;
        if (!(c <= m.mt)) m.mt = c;
        const Complex l = N / D;
        if (i > 0 && std::isfinite(prev_l.real())) {
            const double g0 = std::abs(prev_l) - 1.0, g1 = std::abs(l) - 1.0;
            if ((g0 < 0) != (g1 < 0)) {
                const double tc = prev_t + (t - prev_t) * g0 / (g0 - g1);
                const Complex lc = eval(num, std::exp(Complex(0.0, -tc))) / eval(den, std::exp(Complex(0.0, -tc)));
                double pm = std::arg(lc) * 180.0 / kPi + 180.0;
                if (pm > 180.0) pm -= 360.0;
                if (std::fabs(pm) < std::fabs(best_pm)) best_pm = pm, m.gain_crossover = tc / T0;
            }
            const double i0 = prev_l.imag(), i1 = i == n ? 0.0 : l.imag();
            if (((i0 < 0) != (i1 < 0) || i1 == 0.0) && l.real() < 0.0) {
                const double tp = i1 == 0.0 ? t : prev_t + (t - prev_t) * i0 / (i0 - i1);
                const Complex lp = eval(num, std::exp(Complex(0.0, -tp))) / eval(den, std::exp(Complex(0.0, -tp)));
                const double gm = 1.0 / std::abs(lp);
                if (std::fabs(std::log(gm)) < std::fabs(std::log(best_gm))) best_gm = gm, m.phase_crossover = tp / T0;
            }
        }
        prev_l = l;
        prev_t = t;
    }
    m.gain_margin = best_gm;
    m.phase_margin = best_pm;
    return m;
}

} // namespace

TEST(Margins, SampledIntegratorInClosedForm) {
    // L = K z^-1 / (1 - z^-1): |L| = K / (2 sin(θ/2)), arg L = -90° - θ/2, so the gain crosses 1 at
    // θc = 2 asin(K/2), the phase reaches -180° only at θ = π, where |L| = K/2.
    for (double K : {0.25, 0.5, 1.0, 1.5}) {
        SCOPED_TRACE(K);
        const double T0 = 0.5;
        const Margins m = loop_margins({1.0, -1.0}, {0.0, K}, LawPolynomials{{1.0}, {1.0}, {1.0}}, T0);
        ASSERT_TRUE(m.available);
        const double tc = 2.0 * std::asin(K / 2.0);
        EXPECT_NEAR(m.gain_crossover, tc / T0, 1e-12);
        EXPECT_NEAR(m.phase_margin, 90.0 - tc / 2.0 * 180.0 / kPi, 1e-9);
        EXPECT_NEAR(m.gain_margin, 2.0 / K, 1e-12);
        EXPECT_NEAR(m.phase_crossover, kPi / T0, 1e-12);
        // |S| = |1 - z^-1| / |1 - (1 - K) z^-1|, largest at θ = π; |T| = K / |1 - (1 - K) z^-1|.
        EXPECT_NEAR(m.ms, 2.0 / (2.0 - K), 1e-12);
        EXPECT_NEAR(m.mt, K < 1.0 ? 1.0 : K / (2.0 - K), 1e-12);
    }
}

TEST(Margins, LawLoopsAgreeWithADenseFrequencyGrid) {
    struct Case {
        const char* what;
        Vec A, B;
        LawPolynomials law;
    };
    // 1/((10s+1)(5s+1)) at T0 = 1 s and a third-order lag.
    const Vec A2 = {1.0, -1.7235681711139414, 0.740818220681718}, B2 = {0.0, 0.009055917006062715, 0.008194132561713724};
    const Vec A3 = {1.0, -1.8, 1.07, -0.2}, B3 = {0.0, 0.05, 0.1, 0.02};
    // law_params with T0 = 1, N = 10, KP TI TD = 2.4 2.1734 0.5434: Q = KP [(1 + cI) + (cI - 1) z^-1] (1 - aD z^-1)
    // + KP N aD (1 - z^-1)^2.
    const double aD = 0.54335197603657093 / (10.0 + 0.54335197603657093), cI = 1.0 / (2.0 * 2.1734079041462837);
    Vec pid_q = conv(Vec{2.4 * (1.0 + cI), 2.4 * (cI - 1.0)}, Vec{1.0, -aD});
    for (size_t i = 0; i < 3; ++i) pid_q[i] += 2.4 * 10.0 * aD * Vec{1.0, -2.0, 1.0}[i];
    const Case cases[] = {
        {"Ziegler-Nichols PID, law_coef", A3, B3,
         {{2.5865760689399977, -3.5977056812991903, 1.2510250833795147},
          {2.5865760689399977, -3.5977056812991903, 1.2510250833795147},
          {1.0, -1.0, 0.0}}},
        {"PID-structure pole placement, derivative on y (law_threepoly)", A2, B2,
         {{2.0}, {18.2, -29.0, 11.8}, {1.0, -0.6, -0.4}}},
        {"filtered PID, law_params", {1.0, -1.25, 0.5}, {0.0, 0.25, 0.125}, {{}, pid_q, conv(Vec{1.0, -1.0}, Vec{1.0, -aD})}},
        {"two-degree-of-freedom, law_ahead", {1.0, -1.25, 0.5}, {0.0, 0.25, 0.125},
         {{0.46961672429047879}, {2.4001807536374251, -3.2484671469796016, 1.317903117632655},
          {1, -0.67052422059183625, -0.32947577940816375}}},
        {"a loop the controller makes unstable", A2, B2, {{40.0}, {40.0, -30.0}, {1.0, -1.0}}},
        {"dead-beat with a delay of one sample", {1.0, -1.5, 0.5}, {0.0, 0.0, 1.0, 0.5},
         {{0.6666666666666666}, {1.0833333333333333, -0.41666666666666669, 0.0}, {1.0, 0.41666666666666669, 0.0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const double T0 = 2.0;
        const Margins m = loop_margins(c.A, c.B, c.law, T0);
        const Margins g = dense_grid(c.A, c.B, c.law, T0);
        ASSERT_TRUE(m.available);
        EXPECT_NEAR(m.ms, g.ms, 1e-7 * g.ms);
        EXPECT_NEAR(m.mt, g.mt, 1e-7 * g.mt);
        EXPECT_GE(m.ms, g.ms * (1.0 - 1e-15)); // refined, never below the grid's
        ASSERT_EQ(std::isinf(m.gain_margin), std::isinf(g.gain_margin));
        if (std::isfinite(g.gain_margin)) {
            EXPECT_NEAR(m.gain_margin, g.gain_margin, 1e-6 * g.gain_margin);
            EXPECT_NEAR(m.phase_crossover, g.phase_crossover, 1e-6);
        }
        ASSERT_EQ(std::isinf(m.phase_margin), std::isinf(g.phase_margin));
        if (std::isfinite(g.phase_margin)) {
            EXPECT_NEAR(m.phase_margin, g.phase_margin, 1e-6);
            EXPECT_NEAR(m.gain_crossover, g.gain_crossover, 1e-6);
        }
    }
}

TEST(Margins, NoMarginsForNonFiniteLoops) {
    const Margins m = loop_margins({1.0, NAN}, {0.0, 1.0}, LawPolynomials{{1.0}, {1.0}, {1.0}}, 1.0);
    EXPECT_FALSE(m.available);
    // A P + B Q = 0 on the unit circle: a pole on it, no finite sensitivity.
    const Margins on = loop_margins({1.0}, {0.0, 1.0}, LawPolynomials{{1.0}, {1.0}, {1.0}}, 1.0);
    EXPECT_FALSE(on.available);
}
