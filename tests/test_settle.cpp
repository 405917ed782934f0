// Finite-settling designs: the listed examples, A P + B Q = 1 (dead-beat) or B/(b1 z^-1) (one step) on
// random models, the closed loop with law_threepoly settling after a set-point step, degenerate models.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "support.hpp"
#include "settle/settle_family.hpp"

namespace selftune {
namespace {

using test::Poly;
using Vec = std::vector<double>;

Vec design(DesignFn f, const Vec& in) {
    Vec out(6, 12345.0);
    f(in.data(), out.data(), nullptr);
    return out;
}

// Model [a1, b1, a2, b2 (, a3, b3)] as A and B.
Poly model_A(const Vec& m) { return m.size() == 6 ? Poly{1.0, m[0], m[2], m[4]} : Poly{1.0, m[0], m[2]}; }
Poly model_B(const Vec& m) { return m.size() == 6 ? Poly{0.0, m[1], m[3], m[5]} : Poly{0.0, m[1], m[3]}; }

// A P + B Q from the layout r0 q0 q1 q2 p1 p2.
Poly closed_loop(const Vec& m, const Vec& c) {
    return test::poly_add(test::poly_mul(model_A(m), {1.0, c[4], c[5]}),
                          test::poly_mul(model_B(m), {c[1], c[2], c[3]}));
}

double gain(const Poly& p) {
    double s = 0.0;
    for (double c : p) s += c;
    return s;
}

TEST(Settle, ListedExamplesThroughThePlugins) {
    struct Case {
        const char* block;
        Vec in, out;
    };
    const Case cases[] = {
        {"fset2_a", {-1.5, 1.0, 0.5, 0.5}, {2.0 / 3, 13.0 / 12, -5.0 / 12, 0.0, 5.0 / 12, 0.0}},
        {"fset2_a", {-1.5, 0.0, 0.5, 0.5}, {2.0, 3.5, -1.5, 0.0, 1.5, 0.0}},
        {"fset2_b", {-1.5, 1.0, 0.5, 0.5}, {1.0, 1.5, -0.5, 0.0, 0.5, 0.0}},
        {"fset3_a", {-2.0, 1.0, 1.25, 0.5, -0.25, 0.25}, {4.0 / 7, 61.0 / 42, -47.0 / 42, 5.0 / 21, 23.0 / 42, 5.0 / 21}},
        {"fset3_b", {-2.0, 1.0, 1.25, 0.5, -0.25, 0.25}, {1.0, 2.0, -1.25, 0.25, 0.5, 0.25}},
        // A second-order model given to the third-order one-step block.
        {"fset3_b", {-1.5, 1.0, 0.5, 0.5, 0.0, 0.0}, {1.0, 1.5, -0.5, 0.0, 0.5, 0.0}},
    };
    for (const Case& c : cases) {
        const Vec out = test::run_block(c.block, c.in);
        ASSERT_EQ(out.size(), 6u);
        for (int i = 0; i < 6; ++i) EXPECT_NEAR(out[i], c.out[i], 4e-16 * (1.0 + std::fabs(c.out[i]))) << c.block << " " << i;
    }
    // The second-order model leaves Delta3 and every numerator zero.
    const Vec out = test::run_block("fset3_a", {-1.5, 1.0, 0.5, 0.5, 0.0, 0.0});
    EXPECT_EQ(out[0], 1.0 / 1.5);
    for (int i = 1; i < 6; ++i) EXPECT_TRUE(std::isnan(out[i])) << i;
}

// Random models of both orders whose divisors stay well away from zero.
std::vector<Vec> regular_models(int order, int n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.5, 1.5);
    std::vector<Vec> out;
    while (static_cast<int>(out.size()) < n) {
        Vec m(order == 2 ? 4 : 6);
        for (double& x : m) x = u(rng);
        const double B1 = gain(model_B(m));
        const double delta = order == 2 ? resultant2(m[0], m[1], m[2], m[3])
                                        : resultant3(m[0], m[1], m[2], m[3], m[4], m[5]);
        if (std::fabs(delta) < 0.05 || std::fabs(B1) < 0.1 || std::fabs(m[1]) < 0.1) continue;
        out.push_back(m);
    }
    return out;
}

double largest(const Vec& v) {
    double s = 1.0;
    for (double x : v) s = std::max(s, std::fabs(x));
    return s;
}

TEST(Settle, DesignIdentitiesOnRandomModels) {
    for (int order : {2, 3}) {
        const DesignFn dead_beat = order == 2 ? fset2_a_design : fset3_a_design;
        const DesignFn one_step = order == 2 ? fset2_b_design : fset3_b_design;
        for (const Vec& m : regular_models(order, 300, 99 + order)) {
            const Vec a = design(dead_beat, m), b = design(one_step, m);
            EXPECT_LT(test::poly_distance(closed_loop(m, a), {1.0}), 1e-12 * largest(a));
            EXPECT_NEAR(a[0] * gain(model_B(m)), 1.0, 1e-15 * largest(a));
            // B/(b1 z^-1) = 1 + (b2/b1) z^-1 + (b3/b1) z^-2.
            const Poly target = order == 2 ? Poly{1.0, m[3] / m[1]} : Poly{1.0, m[3] / m[1], m[5] / m[1]};
            EXPECT_LT(test::poly_distance(closed_loop(m, b), target), 1e-13 * largest(b));
            EXPECT_NEAR(b[0] * m[1], 1.0, 1e-15);
            if (order == 2) {
                for (const Vec* v : {&a, &b}) {
                    EXPECT_EQ((*v)[3], 0.0);
                    EXPECT_EQ((*v)[5], 0.0);
                }
            }
        }
    }
}

// The process (the true model) under law_threepoly with the block's coefficients, driven by a unit
// set-point step at k = 0; returns y(k) and u(k).
struct LoopRun {
    Vec y, u;
};
LoopRun closed_loop_run(const std::string& block, const Vec& m, int steps) {
    const Vec c = test::run_block(block, m);
    const Poly A = model_A(m), B = model_B(m);
    Block law("law_threepoly", {{1.0}});
    law.negotiate();
    law.start();
    law.initialize();
    LoopRun r;
    for (int k = 0; k < steps; ++k) {
        double y = 0.0;
        for (size_t i = 1; i < A.size(); ++i) {
            if (k - static_cast<int>(i) < 0) continue;
            y += -A[i] * r.y[k - i] + B[i] * r.u[k - i];
        }
        const Vec in{1.0, y, c[0], c[1], c[2], c[3], c[4], c[5], k > 0 ? r.u[k - 1] : 0.0};
        std::copy(in.begin(), in.end(), law.input().begin());
        law.outputs();
        r.y.push_back(y);
        r.u.push_back(law.output()[0]);
        law.update();
    }
    return r;
}

// Dead-beat: y reaches the set point at step n (the model order) and y and u stay constant from there
// on, u at A(1)/B(1).
TEST(Settle, DeadBeatLoopSettlesInOrderSteps) {
    for (int order : {2, 3}) {
        const std::string block = order == 2 ? "fset2_a" : "fset3_a";
        for (const Vec& m : regular_models(order, 20, 5 + order)) {
            const LoopRun r = closed_loop_run(block, m, 12);
            const double u_end = gain(model_A(m)) / gain(model_B(m));
            const double tol = 1e-11 * largest(r.u);
            for (int k = order; k < 12; ++k) {
                EXPECT_NEAR(r.y[k], 1.0, tol) << block << " k=" << k;
                EXPECT_NEAR(r.u[k], u_end, tol) << block << " k=" << k;
            }
        }
    }
    // Not earlier: one step before, this model is still on its way.
    const LoopRun r = closed_loop_run("fset3_a", {-2.0, 1.0, 1.25, 0.5, -0.25, 0.25}, 6);
    EXPECT_GT(std::fabs(r.y[2] - 1.0), 0.1);
    EXPECT_NEAR(r.y[3], 1.0, 1e-14);
}

// One step: y(k) = w(k - 1) for a process with its zeros inside the unit circle.
TEST(Settle, OneStepLoopFollowsTheSetPointOneStepLate) {
    const struct {
        const char* block;
        Vec model;
    } cases[] = {{"fset2_b", {-1.5, 1.0, 0.5, 0.5}}, {"fset3_b", {-2.0, 1.0, 1.25, 0.5, -0.25, 0.25}}};
    for (const auto& c : cases) {
        const LoopRun r = closed_loop_run(c.block, c.model, 30);
        EXPECT_EQ(r.y[0], 0.0);
        for (int k = 1; k < 30; ++k) EXPECT_NEAR(r.y[k], 1.0, 1e-13) << c.block << " k=" << k;
    }
}

// Which elements a degenerate model leaves non-finite: 'x' infinite or NaN, 'i' infinite, '0' exactly
// zero, '.' finite.
TEST(Settle, DegenerateModels) {
    struct Case {
        const char* what;
        DesignFn f;
        Vec model;
        const char* pattern;
    };
    const Case cases[] = {
        // A = (1 - 0.5 z^-1)(1 - 0.25 z^-1), B = z^-1 (1 - 0.5 z^-1).
        {"Delta2 = 0", fset2_a_design, {-0.75, 1.0, 0.125, -0.5}, ".xx0x0"},
        // A = (1 - 0.5 z^-1)(1 + 0.25 z^-1 - 0.125 z^-2), B = z^-1 (1 - 0.5 z^-1)(1 + 0.5 z^-1).
        {"Delta3 = 0", fset3_a_design, {-0.25, 1.0, -0.25, 0.0, 0.0625, -0.25}, ".xxxxx"},
        {"a3 = b3 = 0", fset3_a_design, {-1.5, 1.0, 0.5, 0.5, 0.0, 0.0}, ".xxxxx"},
        {"B(1) = 0", fset2_a_design, {-1.5, 1.0, 0.6, -1.0}, "i..0.0"},
        {"B(1) = 0", fset3_a_design, {-1.5, 1.0, 0.6, -0.5, 0.1, -0.5}, "i....."},
        {"b1 = 0", fset2_b_design, {-1.5, 0.0, 0.5, 0.5}, "xxx0x0"},
        {"b1 = 0", fset3_b_design, {0.0, 0.0, 0.5, 0.5, -0.2, 0.0}, "xxxxxx"},
    };
    // The shared roots are dyadic, so the resultants vanish exactly in floating point.
    ASSERT_EQ(resultant2(-0.75, 1.0, 0.125, -0.5), 0.0);
    ASSERT_EQ(resultant3(-0.25, 1.0, -0.25, 0.0, 0.0625, -0.25), 0.0);
    for (const Case& c : cases) {
        const Vec out = design(c.f, c.model);
        const std::string pattern = c.pattern;
        for (size_t i = 0; i < 6; ++i) {
            const double v = out[i];
            switch (pattern[i]) {
            case 'x': EXPECT_FALSE(std::isfinite(v)) << c.what << " " << i << " " << v; break;
            case 'i': EXPECT_TRUE(std::isinf(v)) << c.what << " " << i << " " << v; break;
            case '0': EXPECT_EQ(v, 0.0) << c.what << " " << i; break;
            default: EXPECT_TRUE(std::isfinite(v)) << c.what << " " << i << " " << v;
            }
        }
    }
}

} // namespace
} // namespace selftune
