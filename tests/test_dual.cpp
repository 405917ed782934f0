// Tests of pole2_dual and pole3_dual: worked examples, the Diophantine identity on random models,
// degenerate models, the port negotiation, and a closed loop with law_ahead.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "block.hpp"
#include "dual/dual_family.hpp"
#include "selftune/sfunction.h"
#include "support.hpp"

namespace {

using namespace selftune;
using Vec = std::vector<double>;

using test::run_block;

// The product of two polynomials in z^-1, of absolute values: the size of the terms that rounding works on.
Vec mul_abs(const Vec& a, const Vec& b) {
    Vec c(a.size() + b.size() - 1, 0.0);
    for (size_t i = 0; i < a.size(); ++i)
        for (size_t j = 0; j < b.size(); ++j) c[i + j] += std::fabs(a[i] * b[j]);
    return c;
}

// v rounds to e at three significant digits.
bool near3(double v, double e) {
    const double unit = std::pow(10.0, std::floor(std::log10(std::fabs(e))) - 2.0);
    return std::fabs(v - e) <= 0.5 * unit * (1.0 + 1e-9);
}

// The desired polynomial, computed here independently of the blocks.
Vec desired(double T0, double xi, double omega) {
    const double wt = omega * T0;
    const double c = xi > 1.0 ? std::cosh(wt * std::sqrt(xi * xi - 1.0)) : std::cos(wt * std::sqrt(1.0 - xi * xi));
    return {1.0, -2.0 * std::exp(-xi * wt) * c, std::exp(-2.0 * xi * wt)};
}

// Model and controller of a design: A, B, and from the output r0, Q, P.
struct Design {
    Vec A, B, Q, P;
    double r0;
};

Design split(int order, const Vec& in, const Vec& out) {
    Design d;
    if (order == 2) {
        d.A = {1.0, in[0], in[2]};
        d.B = {0.0, in[1], in[3]};
        d.Q = {out[1], out[2], out[3]};
        d.P = {out[4], out[5], out[6]};
    } else {
        d.A = {1.0, in[0], in[2], in[4]};
        d.B = {0.0, in[1], in[3], in[5]};
        d.Q = {out[1], out[2], out[3], out[4]};
        d.P = {out[5], out[6], out[7], out[8]};
    }
    d.r0 = out[0];
    return d;
}

// A P + B Q = D coefficient by coefficient, P(1) = 0 and r0 = Q(1), each to rounding.
void expect_identities(int order, const Vec& in, const Vec& out, const Vec& D, const std::string& what) {
    const Design d = split(order, in, out);
    const Vec AP = test::poly_mul(d.A, d.P), BQ = test::poly_mul(d.B, d.Q);
    const Vec size = mul_abs(d.A, d.P), size_bq = mul_abs(d.B, d.Q);
    for (size_t i = 0; i < AP.size(); ++i) {
        const double want = i < D.size() ? D[i] : 0.0;
        const double tol = 1e-10 * (size[i] + size_bq[i] + 1.0);
        EXPECT_NEAR(AP[i] + BQ[i], want, tol) << what << ": coefficient of z^-" << i;
    }
    double p1 = 0.0, p_size = 0.0, q1 = 0.0, q_size = 0.0;
    for (double p : d.P) p1 += p, p_size += std::fabs(p);
    for (double q : d.Q) q1 += q, q_size += std::fabs(q);
    EXPECT_NEAR(p1, 0.0, 1e-14 * p_size) << what << ": P(1)";
    EXPECT_NEAR(d.r0, q1, 1e-10 * (q_size + 1.0)) << what << ": r0 against Q(1)";
    EXPECT_EQ(d.P[0], 1.0) << what;
}

TEST(Dual, WorkedExamplesThroughThePlugins) {
    struct Case {
        const char* block;
        Vec in, expected;
    };
    const Case cases[] = {
        {"pole2_dual", {-1.5, 0.1, 0.6, 0.05, 0.5, 0.7, 2.0}, {3.31, 13.4, -15.0, 4.91, 1, -0.591, -0.409}},
        // Two real poles: the hyperbolic branch.
        {"pole2_dual", {-1.5, 0.1, 0.6, 0.05, 0.5, 2.0, 2.0}, {1.53, 12.8, -16.4, 5.17, 1, -0.569, -0.431}},
        // No direct term in B: nothing divides by b1.
        {"pole2_dual", {-1.5, 0.0, 0.6, 0.05, 0.5, 0.7, 2.0}, {9.92, 50.4, -61.5, 21.0, 1, 0.750, -1.75}},
        {"pole3_dual",
         {-2.0, 0.1, 1.25, 0.05, -0.25, 0.02, 0.5, 0.7, 1.0},
         {1.04, 11.8, -20.1, 11.4, -2.08, 1, -0.500, -0.334, -0.166}},
    };
    for (const Case& c : cases) {
        const Vec out = run_block(c.block, c.in);
        ASSERT_EQ(out.size(), c.expected.size());
        for (size_t k = 0; k < out.size(); ++k)
            EXPECT_TRUE(near3(out[k], c.expected[k])) << c.block << " element " << k << ": " << out[k];
        EXPECT_EQ(out[c.block[4] == '2' ? 4 : 5], 1.0);
        const int order = c.block[4] == '2' ? 2 : 3;
        const Vec& x = c.in;
        expect_identities(order, x, out, order == 2 ? desired(x[4], x[5], x[6]) : desired(x[6], x[7], x[8]), c.block);
    }
}

TEST(Dual, DiophantineIdentityOnRandomModels) {
    std::mt19937 gen(20240611);
    std::uniform_real_distribution<double> coef(-1.5, 1.5), gain(-1.0, 1.0), period(0.05, 1.0), damping(0.1, 3.0),
        freq(0.2, 6.0);
    int checked[2] = {0, 0};
    for (int trial = 0; trial < 800; ++trial) {
        const int order = trial % 2 == 0 ? 2 : 3;
        Vec in;
        double B1, Delta;
        const double T0 = period(gen), xi = damping(gen), omega = freq(gen);
        if (order == 2) {
            const double a1 = coef(gen), b1 = gain(gen), a2 = coef(gen), b2 = gain(gen);
            in = {a1, b1, a2, b2, T0, xi, omega};
            B1 = b1 + b2;
            Delta = b2 * b2 - a1 * b1 * b2 + a2 * b1 * b1;
        } else {
            const double a1 = coef(gen), b1 = gain(gen), a2 = coef(gen), b2 = gain(gen), a3 = coef(gen), b3 = gain(gen);
            in = {a1, b1, a2, b2, a3, b3, T0, xi, omega};
            B1 = b1 + b2 + b3;
            // The resultant of A and B, as the Sylvester determinant would give it (checked against
            // the design's own form only through the identity below).
            Delta = b3 * b3 * b3 - a1 * b2 * b3 * b3 - 2 * a2 * b1 * b3 * b3 + a2 * b2 * b2 * b3 +
                    3 * a3 * b1 * b2 * b3 - a3 * b2 * b2 * b2 + a1 * a1 * b1 * b3 * b3 - a1 * a2 * b1 * b2 * b3 -
                    2 * a1 * a3 * b1 * b1 * b3 + a1 * a3 * b1 * b2 * b2 + a2 * a2 * b1 * b1 * b3 -
                    a2 * a3 * b1 * b1 * b2 + a3 * a3 * b1 * b1 * b1;
        }
        // Nearly singular designs have huge coefficients; the identity holds there too, but only to
        // a rounding that grows with them.
        if (std::fabs(B1) < 0.05 || std::fabs(Delta) < 1e-3) continue;
        Vec out(in.size());
        (order == 2 ? pole2_dual_design : pole3_dual_design)(in.data(), out.data(), nullptr);
        const Vec D = order == 2 ? desired(in[4], in[5], in[6]) : desired(in[6], in[7], in[8]);
        expect_identities(order, in, out, D,
                          (order == 2 ? "pole2_dual trial " : "pole3_dual trial ") + std::to_string(trial));
        // r0 = D(1)/B(1): unit static gain.
        EXPECT_NEAR(out[0] * B1, (D[0] + D[1]) + D[2], 1e-12 * (std::fabs(out[0] * B1) + 1.0));
        ++checked[order - 2];
    }
    EXPECT_GT(checked[0], 250);
    EXPECT_GT(checked[1], 250);
}

// What each element must be: 'f' finite, 'x' infinite or NaN, 'n' NaN, '1' exactly 1.0.
TEST(Dual, DegenerateModelsGiveTheNamedNonFiniteElements) {
    struct Case {
        const char* what;
        const char* block;
        Vec in;
        const char* pattern;
    };
    const Case cases[] = {
        {"B(1) = 0", "pole2_dual", {-1.5, 0.25, 0.6, -0.25, 0.5, 0.7, 2.0}, "xxxx1xx"},
        {"B(1) = 0", "pole3_dual", {-2.0, 0.25, 1.25, 0.125, -0.25, -0.375, 0.5, 0.7, 1.0}, "xxxxx1xxx"},
        // A = (1 - 0.5 z^-1)(1 - 0.25 z^-1), B = z^-1 (1 - 0.5 z^-1): a common root.
        {"Delta2 = 0", "pole2_dual", {-0.75, 1.0, 0.125, -0.5, 0.5, 0.7, 2.0}, "fxxx1xx"},
        // A = (1 - 0.5 z^-1)(1 - 0.5 z^-1 + 0.25 z^-2), B = z^-1 (1 - 0.5 z^-1)(1 - 0.25 z^-1).
        {"Delta3 = 0", "pole3_dual", {-1.0, 1.0, 0.5, -0.75, -0.125, 0.125, 0.5, 0.7, 1.0}, "fxxxx1xxx"},
        {"xi < -1", "pole2_dual", {-1.5, 0.1, 0.6, 0.05, 0.5, -1.5, 2.0}, "nnnn1nn"},
        {"xi < -1", "pole3_dual", {-2.0, 0.1, 1.25, 0.05, -0.25, 0.02, 0.5, -1.5, 1.0}, "nnnnn1nnn"},
        // A second-order model: Delta3 = 0 and every Cramer numerator an exact 0.
        {"a3 = b3 = 0", "pole3_dual", {-2.0, 0.1, 1.25, 0.05, 0.0, 0.0, 0.5, 0.7, 1.0}, "fnnnn1nnn"},
        // Regular, though b1 = 0 or a2 = 0: nothing divides by a single coefficient.
        {"b1 = 0", "pole2_dual", {-1.5, 0.0, 0.6, 0.05, 0.5, 0.7, 2.0}, "ffff1ff"},
        {"a2 = 0", "pole2_dual", {-1.5, 0.1, 0.0, 0.05, 0.5, 0.7, 2.0}, "ffff1ff"},
        {"b1 = b2 = 0", "pole3_dual", {-2.0, 0.0, 1.25, 0.0, -0.25, 0.02, 0.5, 0.7, 1.0}, "fffff1fff"},
    };
    for (const Case& c : cases) {
        const Vec out = run_block(c.block, c.in);
        ASSERT_EQ(out.size(), std::string(c.pattern).size()) << c.what;
        for (size_t k = 0; k < out.size(); ++k) {
            const double v = out[k];
            switch (c.pattern[k]) {
            case 'f':
                EXPECT_TRUE(std::isfinite(v)) << c.block << ", " << c.what << ", element " << k << ": " << v;
                break;
            case 'x':
                EXPECT_FALSE(std::isfinite(v)) << c.block << ", " << c.what << ", element " << k << ": " << v;
                break;
            case 'n': EXPECT_TRUE(std::isnan(v)) << c.block << ", " << c.what << ", element " << k << ": " << v; break;
            case '1': EXPECT_EQ(v, 1.0) << c.block << ", " << c.what << ", element " << k; break;
            }
        }
    }
    // The second-order model given to pole3_dual still has its set-point gain D(1)/B(1).
    EXPECT_TRUE(near3(run_block("pole3_dual", {-2.0, 0.1, 1.25, 0.05, 0.0, 0.0, 0.5, 0.7, 1.0})[0], 1.17));
}

TEST(Dual, NoFrequencyAsksForADoubleIntegratorPolynomial) {
    // omega = 0 or T0 = 0: D = (1 - z^-1)^2, so D(1) = 0 and r0 = 0.
    const Vec D = {1.0, -2.0, 1.0};
    const Vec in2[] = {{-1.5, 0.1, 0.6, 0.05, 0.5, 0.7, 0.0}, {-1.5, 0.1, 0.6, 0.05, 0.0, 0.7, 2.0}};
    for (const Vec& in : in2) {
        Vec out(7);
        pole2_dual_design(in.data(), out.data(), nullptr);
        EXPECT_EQ(out[0], 0.0);
        expect_identities(2, in, out, D, "pole2_dual, omega T0 = 0");
    }
    const Vec in3 = {-2.0, 0.1, 1.25, 0.05, -0.25, 0.02, 0.5, 2.5, 0.0};
    Vec out3(9);
    pole3_dual_design(in3.data(), out3.data(), nullptr);
    EXPECT_EQ(out3[0], 0.0);
    expect_identities(3, in3, out3, D, "pole3_dual, omega = 0");
}

TEST(Dual, CriticalDampingJoinsBothBranches) {
    for (const Vec& base :
         {Vec{-1.5, 0.1, 0.6, 0.05, 0.5, 1.0, 2.0}, Vec{-2.0, 0.1, 1.25, 0.05, -0.25, 0.02, 0.5, 1.0, 1.0}}) {
        const size_t xi = base.size() - 2;
        Vec at = base, above = base, out_at(base.size()), out_above(base.size());
        above[xi] = 1.0 + 1e-9;
        const DesignFn f = base.size() == 7 ? pole2_dual_design : pole3_dual_design;
        f(at.data(), out_at.data(), nullptr);
        f(above.data(), out_above.data(), nullptr);
        for (size_t k = 0; k < out_at.size(); ++k)
            EXPECT_NEAR(out_above[k], out_at[k], 1e-6 * (1.0 + std::fabs(out_at[k])));
    }
    // xi = 1 takes the cosine branch with argument 0: a double pole at exp(-omega T0).
    const dual::Desired d = dual::desired(0.5, 1.0, 2.0);
    EXPECT_EQ(d.d1, std::exp(-1.0) * -2.0);
    EXPECT_EQ(d.d2, std::exp(-2.0));
}

TEST(Dual, PortNegotiationHandsProposalsThrough) {
    for (const char* name : {"pole2_dual", "pole3_dual"}) {
        Block b(name, {});
        const BlockInfo& i = b.info();
        const int w = name[4] == '2' ? 7 : 9;
        EXPECT_EQ(i.input_width, w);
        EXPECT_EQ(i.output_width, w);
        EXPECT_STREQ(port_form_name(i.port_form), "dimensions-double");
        EXPECT_EQ(i.options, 0x20080002u);
        EXPECT_TRUE(i.negotiates_ports);
        EXPECT_EQ(i.input.frame, ST_FRAME_NO);
        EXPECT_EQ(i.output.frame, ST_FRAME_NO);
        EXPECT_EQ(i.input.data_type, ST_TYPE_DOUBLE);
        EXPECT_EQ(i.output.data_type, ST_TYPE_DOUBLE);
        EXPECT_EQ(i.input.complexity, ST_COMPLEX_NO);
        EXPECT_EQ(i.input.num_dims, -1);

        b.propose_input_dims({w, 1});
        EXPECT_EQ(b.info().input.num_dims, 2);
        EXPECT_EQ(b.info().input.dims, (std::vector<int>{w, 1}));
        b.propose_output_dims({1, w});
        EXPECT_EQ(b.info().output.dims, (std::vector<int>{1, w}));
        EXPECT_EQ(b.info().output.width, w);

        // Inherited stays inherited; any other proposal counts by its lowest bit.
        const int frames[][2] = {{-1, -1}, {0, 0}, {1, 1}, {2, 0}, {3, 1}};
        for (const auto& f : frames) {
            b.propose_input_frame(f[0]);
            EXPECT_EQ(b.info().input.frame, f[1]) << name << " frame proposal " << f[0];
        }
        b.propose_input_type(ST_TYPE_DOUBLE);
        b.propose_output_type(ST_TYPE_DOUBLE);
        b.set_default_types();
        EXPECT_EQ(b.info().input.data_type, ST_TYPE_DOUBLE);
        EXPECT_EQ(b.info().output.data_type, ST_TYPE_DOUBLE);

        // After negotiation the block runs as before.
        b.start();
        EXPECT_EQ(b.info().sample_period, -1.0);
        b.initialize();
        const Vec in =
            w == 7 ? Vec{-1.5, 0.1, 0.6, 0.05, 0.5, 0.7, 2.0} : Vec{-2.0, 0.1, 1.25, 0.05, -0.25, 0.02, 0.5, 0.7, 1.0};
        std::copy(in.begin(), in.end(), b.input().begin());
        b.outputs();
        EXPECT_TRUE(near3(b.output()[0], w == 7 ? 3.31 : 1.04));
    }
    // Blocks without the negotiation methods are not asked.
    Block plain("ug2_back", {});
    EXPECT_THROW(plain.propose_input_frame(1), HostError);
}

// pole2_dual designs for the true model of a simulated process, law_ahead (degrees 0, 2, 2) applies
// the design: the loop must follow y = r0 B/D w, and so settle at the set point.
TEST(Dual, ClosedLoopWithLawAheadHasTheDesignedDynamics) {
    const double a1 = -1.5, b1 = 0.1, a2 = 0.6, b2 = 0.05, T0 = 0.5, xi = 0.7, omega = 2.0;
    Block design("pole2_dual", {});
    design.negotiate();
    design.start();
    design.initialize();
    Block law("law_ahead", {{T0}, {0.0}, {2.0}, {2.0}});
    law.start();
    law.initialize();
    ASSERT_EQ(law.input().size(), 10u);

    const Vec model = {a1, b1, a2, b2, T0, xi, omega};
    const int n = 80;
    Vec w(n), y(n, 0.0), u(n, 0.0), y_ref(n, 0.0);
    for (int k = 0; k < n; ++k) w[k] = k < 40 ? 1.0 : -0.5;
    auto at = [](const Vec& v, int k) { return k >= 0 ? v[k] : 0.0; };
    Vec coef;
    for (int k = 0; k < n; ++k) {
        y[k] = -a1 * at(y, k - 1) - a2 * at(y, k - 2) + b1 * at(u, k - 1) + b2 * at(u, k - 2);
        std::copy(model.begin(), model.end(), design.input().begin());
        design.outputs();
        coef.assign(design.output().begin(), design.output().end());
        auto in = law.input();
        in[0] = w[k];
        in[1] = y[k];
        std::copy(coef.begin(), coef.end(), in.begin() + 2);
        in[9] = at(u, k - 1);
        law.outputs();
        u[k] = law.output()[0];
        law.update();
    }
    const double d1 = (std::exp(-(omega * xi * T0)) * -2.0) * std::cos(std::sqrt(1 - xi * xi) * omega * T0);
    const double d2 = std::exp(-2.0 * xi * omega * T0);
    const double r0 = coef[0];
    for (int k = 0; k < n; ++k) {
        y_ref[k] = -d1 * at(y_ref, k - 1) - d2 * at(y_ref, k - 2) + r0 * (b1 * at(w, k - 1) + b2 * at(w, k - 2));
        EXPECT_NEAR(y[k], y_ref[k], 1e-9) << "step " << k;
    }
    EXPECT_NEAR(y[39], 1.0, 1e-3);
    EXPECT_NEAR(y[n - 1], -0.5, 1e-3);
}

} // namespace
