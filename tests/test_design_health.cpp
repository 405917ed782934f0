// Design health: the laws as polynomials P u = R w - Q y against the laws themselves, closed-loop poles of
// designed and true loops against independently computed roots, resultants, flags, refused inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "results/design_health.hpp"
#include "registry.hpp"
#include "resultants.hpp"

namespace selftune {
namespace {

using sim::Polynomial;
using sim::ProcessPolynomials;
using Vec = std::vector<double>;
using Root = std::complex<double>;

// Looks a block up by name and throws when the registry has none, so a misspelt name fails the
// test with that name instead of dereferencing null.
const BlockDescriptor& descriptor(const char* name) {
    const BlockDescriptor* d = find_block(name);
    if (!d) throw std::runtime_error(std::string("no block ") + name);
    return *d;
}

// Calls a block's design function directly. The third argument is null, so this serves only blocks
// whose design reads nothing through it.
Vec design(const char* block, const Vec& in) {
    const BlockDescriptor& d = descriptor(block);
    // A slot the design leaves unwritten keeps 12345, which would throw the poles far off, where a
    // zero might pass for a real coefficient.
    Vec out(static_cast<size_t>(d.output_width), 12345.0);
    d.design(in.data(), out.data(), nullptr);
    return out;
}

// The laws' polynomials reproduce the laws: the law run through its descriptor functions, with its output
// fed back as u(k-1), against R, Q, P filtering the same random w and y from rest.
TEST(DesignHealth, LawPolynomialsReproduceTheLaws) {
    struct Case {
        const char* law;
        Vec params, coef;
    };
    // For law_ahead the parameters after the first are the degrees of R, Q and P, and the
    // coefficients follow in that order. Degrees 0 2 2 take 1 + 3 + 3 = 7 of them; 2.9, 1.2 and
    // 3.5 are cut to 2 1 3 and take 3 + 2 + 4 = 9.
    const Case cases[] = {
        {"law_coef", {1.0}, {1.7, -2.1, 0.6, -1.0, 0.0}},
        {"law_coef", {1.0}, {0.9, 0.3, -0.4, -0.6, 0.2}},
        {"law_four", {1.0}, {3.72, -1.97, -1.30, 0.43, 0.22}},
        {"law_threepoly", {0.5}, {0.8, 1.5, -0.9, 0.2, 0.4, -0.1}},
        {"law_ahead", {1.0, 0.0, 2.0, 2.0}, {0.47, 2.40, -3.25, 1.32, 1.0, -0.67, -0.33}},
        {"law_ahead", {1.0, 2.9, 1.2, 3.5}, {0.5, -0.2, 0.1, 1.1, -0.7, 2.0, 0.6, -0.3, 0.1}}, // p0 = 2, degrees 2 1 3
        {"law_params", {1.0, 10.0, 0.5}, {2.4, 2.1734079041462837, 0.54335197603657093}},
        {"law_params", {0.2, 8.0, 0.0}, {1.3, 0.7, 0.3}},
        {"law_params", {0.5, 0.0, 1.0}, {0.8, 1.9, 0.4}}, // N = 0: aD = 1, no derivative action
        {"law_params", {0.5, 5.0, 0.3}, {0.8, 1.9, 0.0}}, // TD = 0: aD = 0
    };
    // Every law of the registry is among the cases.
    for (const BlockDescriptor* b : registry()) {
        // Blocks without state are passed over. A stateful block added to the registry fails here
        // until it gets a case above.
        if (!b->stateful()) continue;
        EXPECT_TRUE(std::any_of(std::begin(cases), std::end(cases), [&](const Case& c) { return c.law == std::string(b->name); }))
            << b->name << " has no case";
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.law);
        const BlockDescriptor& d = descriptor(c.law);
        const sim::LawPolynomials lp = sim::law_polynomials(c.law, c.params, c.coef);
        // These two laws see only the error w - y, so w and y must pass through the same
        // polynomial, which the check of R against Q requires exactly.
        const bool error_driven = std::string(c.law) == "law_coef" || std::string(c.law) == "law_four";
        // law_params is the one law here that is not handed u(k-1) as an input.
        const bool takes_u_prev = std::string(c.law) != "law_params";
        if (error_driven) {
            EXPECT_EQ(lp.R, lp.Q);
        }
        // Some laws size their state by their parameters and then supply a function for it; the
        // fixed count applies only when there is none.
        const int nx = d.num_states_fn ? d.num_states_fn(c.params.data()) : d.num_states;
        Vec x(static_cast<size_t>(nx), 0.0);
        std::mt19937_64 rng(11);
        std::uniform_real_distribution<double> sig(-2.0, 2.0);
        Vec w, y, u;
        for (int k = 0; k < 150; ++k) {
            w.push_back(sig(rng));
            y.push_back(sig(rng));
            // The input vector is laid out as the signals first, then the coefficients, then
            // u(k-1) where the law takes it. At the first step u(k-1) is 0, the value of a loop at
            // rest.
            Vec in = error_driven ? Vec{w[k] - y[k]} : Vec{w[k], y[k]};
            in.insert(in.end(), c.coef.begin(), c.coef.end());
            if (takes_u_prev) in.push_back(k > 0 ? u[k - 1] : 0.0);
            // The law reads through a bare pointer, so a wrong width has to stop the test before
            // the call.
            ASSERT_EQ(in.size(), static_cast<size_t>(d.input_width_fn ? d.input_width_fn(c.params.data()) : d.input_width));
            // The output is taken from the state left by step k-1, and only then does the update
            // move the state on. Swapped, the output would already have this step's sample in its
            // state.
            const double law_u = d.law_output(in.data(), x.data(), c.params.data());
            d.law_update(in.data(), x.data(), c.params.data());
            double s = 0.0;
            // Solves P u = R w - Q y for u(k): the sums take R and Q from lag 0, P from lag 1, and
            // the division by P[0] comes last. The bound i <= k leaves out samples before the
            // start, which matches the zero state above.
            for (size_t i = 0; i < lp.R.size() && i <= static_cast<size_t>(k); ++i) s += lp.R[i] * w[k - i];
            for (size_t i = 0; i < lp.Q.size() && i <= static_cast<size_t>(k); ++i) s -= lp.Q[i] * y[k - i];
            for (size_t i = 1; i < lp.P.size() && i <= static_cast<size_t>(k); ++i) s -= lp.P[i] * u[k - i];
            const double filtered = s / lp.P[0];
            ASSERT_NEAR(law_u, filtered, 1e-11 * (1.0 + std::fabs(filtered))) << "step " << k;
            // The law's own u goes into the history, so both sides work from the same past and
            // each step's difference is judged by itself instead of building up.
            u.push_back(law_u);
        }
    }
}

// Compares roots as sets: each expected root takes the nearest computed one not yet used, so order
// does not matter and a double root needs two computed ones. Expected roots must lie further apart
// than the tolerance.
void expect_roots(const std::vector<Root>& got, const std::vector<Root>& want, double tol) {
    ASSERT_EQ(got.size(), want.size());
    std::vector<bool> used(got.size(), false);
    for (const Root& r : want) {
        size_t best = 0;
        // A computed NaN is never nearer than infinity, so dist stays infinite and the check below
        // fails instead of passing by accident.
        double dist = std::numeric_limits<double>::infinity();
        for (size_t i = 0; i < got.size(); ++i)
            if (!used[i] && std::abs(got[i] - r) < dist) dist = std::abs(got[i] - r), best = i;
        used[best] = true;
        EXPECT_LT(dist, tol) << "root " << r;
    }
}

// Characteristic polynomials, roots and largest moduli below were computed with Octave: C = conv(A, P) +
// conv(B, Q) from the stated model and coefficients, then roots(C) (C's coefficients in ascending powers of
// z^-1 are those of z^n C(z^-1) in descending powers of z).
TEST(DesignHealth, ClosedLoopPolesAsComputedIndependently) {
    // The model is interleaved a1 b1 a2 b2: A = 1 - 1.25 z^-1 + 0.5 z^-2 and B = 0.25 z^-1 + 0.125
    // z^-2.
    const Vec model2 = {-1.25, 0.25, 0.5, 0.125};
    // Ordered q0 q1 q2 p1 p2, so P = 1 - z^-1. With model2 the z^-1 coefficient of C is -1.25 - 1
    // + 0.25 * 4.8083 = -1.0479, the second number of the first case's polynomial.
    const Vec ug2_back = {4.8083013320683268, -5.0080894849755406, 1.3040447424877701, -1, 0};
    struct Case {
        const char* what;
        Vec estimate;
        const char* law;
        Vec params, coef;
        std::optional<ProcessPolynomials> truth;
        Polynomial poly; // of the loop that `roots` belong to: the true one when given
        std::vector<Root> roots;
        double max_modulus;
        // actual_stable is false when no true process is given, so false there does not mean an
        // unstable loop. A mismatch is a loop stable for the estimate and unstable for the true
        // process.
        bool designed_stable, actual_stable, mismatch;
    };
    // In the second case the true B starts one sample later, so B Q adds nothing at z^-1 and that
    // coefficient stays at -1.25 - 1 = -2.25. In the pole2_dual case the true B is 2.5 times the
    // estimate's: 0.25 becomes 0.625 and 0.125 becomes 0.3125.
    const Case cases[] = {
        {"ug2_back, law_coef", model2, "law_coef", {1.0}, ug2_back, std::nullopt,
         {1, -1.0479246669829183, 1.0990152952646557, -0.80000000000000004, 0.16300559281097127},
         {{0.043812014421552525, 0.90160909969992853}, {0.043812014421552525, -0.90160909969992853},
          {0.65477249899583734, 0}, {0.30552813914397597, 0}},
         0.90267295366006728, true, false, false},
        {"ug2_back, true process one sample slower", model2, "law_coef", {1.0}, ug2_back,
         sim::model_polynomials(sim::DiscreteModel{{-1.25, 0.5}, {0.0, 0.25, 0.125}}),
         {1, -2.25, 2.9520753330170817, -1.1509847047353443, -0.30000000000000004, 0.16300559281097127},
         {{0.77438453590935707, 1.163518497842478}, {0.77438453590935707, -1.163518497842478},
          {0.62953740843057404, 0}, {0.40168126870234178, 0}, {-0.32998774895162897, 0}},
         1.3976575776194851, true, false, true},
        {"ug2_four, law_four: unstable as designed", model2, "law_four", {1.0},
         {3.7215973799951847, -1.9653184191707433, -1.3040447424877701, 0.43468158082925673, 0.21734079041462837},
         std::nullopt,
         {1, -1.3196006550012038, 1.7238700677067123, -1.0716759880182853, -0.054335197603657084,
          0.10867039520731418, 0.027167598801828546},
         {{0.22814404810042319, 1.1417153185041504}, {0.22814404810042319, -1.1417153185041504},
          {0.62136337641633621, 0.095331195900150725}, {0.62136337641633621, -0.095331195900150725},
          {-0.18970709701615729, 0.12135136110311399}, {-0.18970709701615729, -0.12135136110311399}},
         1.1642867237887247, false, false, false},
        {"ug2_params, law_params T0 = 1, N = 10, beta = 0.5", model2, "law_params", {1.0, 10.0, 0.5},
         {2.3999999999999999, 2.1734079041462837, 0.54335197603657093}, std::nullopt,
         {1, -1.2542927688802334, 1.2711521418718581, -0.81637998969945236, 0.19227637600893635},
         {{0.13152495556196406, 0.85954035895808834}, {0.13152495556196406, -0.85954035895808834},
          {0.49562142887815258, 0.093041672707647446}, {0.49562142887815258, -0.093041672707647446}},
         0.86954496296245432, true, false, false},
        {"pole2_dual, law_ahead 0 2 2, true gain 2.5 times the estimate", model2, "law_ahead", {1.0, 0.0, 2.0, 2.0},
         {0.46961672429047879, 2.4001807536374251, -3.2484671469796016, 1.317903117632655, 1, -0.67052422059183625,
          -0.32947577940816375},
         ProcessPolynomials{{1.0, -1.25, 0.5}, {0.0, 0.625, 0.3125}},
         {1, -0.42041124956844556, -0.27155598501892375, -0.11487392094642945, 0.24710683455612281},
         {{0.6781161413383523, 0.28346287886116939}, {0.6781161413383523, -0.28346287886116939},
          {-0.46791051655412963, 0.48836641423477611}, {-0.46791051655412963, -0.48836641423477611}},
         0.73497803017224816, true, true, false},
        {"fset2_a dead-beat, true process one sample slower", {-1.5, 1.0, 0.5, 0.5}, "law_threepoly", {1.0},
         {0.66666666666666663, 1.0833333333333333, -0.41666666666666669, 0, 0.41666666666666669, 0},
         sim::model_polynomials(Vec{-1.5, 1.0, 0.5, 0.5}, 1),
         {1, -1.0833333333333333, 0.95833333333333326, 0.33333333333333326, -0.20833333333333334, 0},
         {{0.59564496355761554, 0.94783501100133605}, {0.59564496355761554, -0.94783501100133605},
          {-0.46526512035521328, 0}, {0.3573085265733168, 0}, {0, 0}},
         1.1194570696062693, true, false, true},
        {"ug3_back, law_coef", {-1.8, 0.05, 1.07, 0.1, -0.2, 0.02}, "law_coef", {1.0},
         {2.5865760689399977, -3.5977056812991903, 1.2510250833795147, -1, 0}, std::nullopt,
         {1, -2.6706711965530001, 2.9487723228290403, -1.5154877925821433, 0.25314839471196771,
          0.025020501667590293},
         {{0.6799395220951856, 0.57489549582889288}, {0.6799395220951856, -0.57489549582889288},
          {0.78064117278015299, 0}, {0.59777917030791838, 0}, {-0.067628190725441101, 0}},
         0.89040585399657945, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const sim::DesignHealth h = sim::design_health(c.estimate, c.law, c.params, c.coef, c.truth);
        ASSERT_FALSE(h.non_finite);
        ASSERT_TRUE(h.designed.has_value());
        // The loop with the true process exists exactly when a true process was given.
        ASSERT_EQ(h.actual.has_value(), c.truth.has_value());
        // The expected polynomial, roots and modulus belong to the true loop when there is one;
        // the designed loop of those cases is checked through its flags alone.
        const sim::ClosedLoop& loop = c.truth ? *h.actual : *h.designed;
        ASSERT_EQ(loop.poly.size(), c.poly.size());
        for (size_t i = 0; i < c.poly.size(); ++i) EXPECT_NEAR(loop.poly[i], c.poly[i], 1e-14) << "coefficient " << i;
        expect_roots(loop.roots, c.roots, 1e-12);
        EXPECT_NEAR(loop.max_modulus, c.max_modulus, 1e-12);
        // Roots come in order of falling modulus, so the first one decides stability. Equality is
        // allowed for conjugate pairs.
        for (size_t i = 1; i < loop.roots.size(); ++i) EXPECT_GE(std::abs(loop.roots[i - 1]), std::abs(loop.roots[i]));
        EXPECT_EQ(h.designed_stable, c.designed_stable);
        EXPECT_EQ(h.actual_stable, c.actual_stable);
        EXPECT_EQ(h.model_mismatch, c.mismatch);
        EXPECT_FALSE(h.near_degenerate);
        const std::vector<std::string> warn = sim::health_warnings(h);
        // A design unstable for its own estimate says so first; a mismatch is the opposite case.
        ASSERT_EQ(warn.size(), (c.mismatch ? 1u : 0u) + (c.designed_stable ? 0u : 1u));
        if (!c.designed_stable) {
            // rfind with start position 0 can match only at the beginning, so a result of 0 means
            // the warning has this prefix.
            EXPECT_EQ(warn[0].rfind("unstable design: ", 0), 0u) << warn[0];
        }
        if (c.mismatch) {
            EXPECT_EQ(warn[0].rfind("model mismatch: ", 0), 0u) << warn[0];
        }
    }
}

// The dead-beat designs place every pole of the designed loop at the origin, on random models; the true
// loop with the same process is the designed one.
TEST(DesignHealth, DeadBeatPolesAtTheOrigin) {
    std::mt19937_64 rng(5);
    // The roots stay within 0.9 of the origin, so the process itself is stable, and b1 is at least
    // 0.2, so the input acts on the output after one sample.
    std::uniform_real_distribution<double> coef(-0.9, 0.9), gain(0.2, 2.0);
    for (const char* block : {"fset2_a", "fset3_a"}) {
        const bool third = std::string(block) == "fset3_a";
        for (int trial = 0; trial < 20; ++trial) {
            // Stable real poles and a numerator with gain bounded away from 0.
            Vec m = third ? Vec{0, gain(rng), 0, coef(rng), 0, coef(rng) * 0.3} : Vec{0, gain(rng), 0, coef(rng)};
            const double r1 = coef(rng), r2 = coef(rng), r3 = third ? coef(rng) : 0.0;
            // Builds A from its roots by the sums of their products, in the slots of a1, a2 and
            // a3. Roots 0.5 and 0.8 would give a1 = -1.3 and a2 = 0.4; for second order r3 is 0
            // and drops out.
            m[0] = -(r1 + r2 + r3);
            m[2] = r1 * r2 + r1 * r3 + r2 * r3;
            if (third) m[4] = -r1 * r2 * r3;
            const Vec c = design(block, m);
            const ProcessPolynomials truth = sim::model_polynomials(m);
            const sim::DesignHealth h = sim::design_health(m, "law_threepoly", Vec{1.0}, c, truth);
            // With a nearly shared root the design divides by a resultant near zero, and rounding
            // then moves the polynomial by more than the tolerances below. Such a trial is left
            // out.
            if (h.near_degenerate) continue; // a random zero close to a random pole
            ASSERT_TRUE(h.designed && h.actual) << block;
            EXPECT_NEAR(h.designed->poly[0], 1.0, 1e-12);
            // All poles at the origin means C = 1, with every later coefficient zero. The
            // coefficients are held tightly because the roots themselves are far more sensitive to
            // rounding.
            for (size_t i = 1; i < h.designed->poly.size(); ++i) EXPECT_NEAR(h.designed->poly[i], 0.0, 1e-12) << block;
            // A pole of multiplicity n at 0 moves by about (rounding)^(1/n).
            EXPECT_LT(h.designed->max_modulus, 1e-2) << block;
            EXPECT_TRUE(h.designed_stable && h.actual_stable && !h.model_mismatch);
            // Exact equality holds because the true process is built from the very coefficients of
            // the estimate, so both loops go through the same arithmetic.
            EXPECT_EQ(h.actual->poly, h.designed->poly);
        }
    }
}

// The Sylvester determinant is the resultant the designs divide by; its measure ignores the process gain
// and flags shared and nearly shared roots of A and B.
TEST(DesignHealth, ResultantAndItsMeasure) {
    std::mt19937_64 rng(9);
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    for (int trial = 0; trial < 50; ++trial) {
        // These models are unrestricted, unstable ones included: the resultant is a plain function
        // of the coefficients and needs no closed loop.
        const Vec m2 = {u(rng), u(rng), u(rng), u(rng)};
        const Vec m3 = {u(rng), u(rng), u(rng), u(rng), u(rng), u(rng)};
        const double d2 = resultant2(m2[0], m2[1], m2[2], m2[3]);
        const double d3 = resultant3(m3[0], m3[1], m3[2], m3[3], m3[4], m3[5]);
        EXPECT_NEAR(sim::model_resultant(sim::model_polynomials(m2)), d2, 1e-12 * (1.0 + std::fabs(d2)));
        // The tolerance grows with the resultant and is ten times wider than for second order,
        // since the larger determinant gathers more rounding.
        EXPECT_NEAR(sim::model_resultant(sim::model_polynomials(m3)), d3, 1e-11 * (1.0 + std::fabs(d3)));
    }
    struct Case {
        const char* what;
        Vec model;
        bool degenerate;
    };
    // A = (1 - 0.5 z^-1)(1 - 0.8 z^-1); B = 0.2 z^-1 (1 - z0 z^-1) with the zero z0 near the pole 0.5.
    const auto near_pole = [](double z0, double k) { return Vec{-1.3, 0.2 * k, 0.4, -0.2 * z0 * k}; };
    // For second order the resultant scales with k squared, so k = 1e-6 makes it 1e12 times
    // smaller though no root has moved; a fixed threshold on the resultant would flag that case.
    // With a3 = b3 = 0 both third-order polynomials have a root at z = 0 and so share it.
    const Case cases[] = {
        {"separate roots", near_pole(-0.5, 1.0), false},
        {"separate roots, gain 1e-6", near_pole(-0.5, 1e-6), false},
        {"zero 1e-3 from a pole", near_pole(0.501, 1.0), false},
        {"zero 1e-8 from a pole", near_pole(0.5 + 1e-8, 1.0), true},
        {"zero on a pole", near_pole(0.5, 1.0), true},
        {"zero on a pole, gain 1e-6", near_pole(0.5, 1e-6), true},
        {"third-order model that is second-order", {-1.25, 0.25, 0.5, 0.125, 0.0, 0.0}, true},
        {"no input at all", {-1.25, 0.0, 0.5, 0.0}, true},
    };
    for (const Case& c : cases) {
        // The law's coefficients are the same for all cases and designed for none of them, so
        // other warnings, such as one of an unstable loop, may appear as well.
        const sim::DesignHealth h = sim::design_health(c.model, "law_coef", Vec{1.0}, Vec{1.0, -0.5, 0.1, -1.0, 0.0});
        EXPECT_EQ(h.near_degenerate, c.degenerate) << c.what << ": measure " << h.resultant_measure;
        const std::vector<std::string> warn = sim::health_warnings(h);
        // The near-degeneracy warning comes last when there are several, so back() is enough; the
        // empty list has to be ruled out first.
        const bool warned = !warn.empty() && warn.back().rfind("near-degenerate design: ", 0) == 0;
        EXPECT_EQ(warned, c.degenerate) << c.what;
    }
    // The measure is unchanged when B is scaled: Res scales with sB^n.
    const double m1 = sim::resultant_measure(sim::model_polynomials(near_pole(-0.5, 1.0)));
    const double m2 = sim::resultant_measure(sim::model_polynomials(near_pole(-0.5, 1e-6)));
    EXPECT_NEAR(m1, m2, 1e-12 * m1);
}

// Near-degeneracy is judged by what the design does with a nearly shared root. A = (1 - 0.5 z^-1)(1 - 0.8 z^-1),
// B = k 0.2 z^-1 (1 - z0 z^-1) with the zero z0 = 0.5 - d a distance d from the pole 0.5: pole placement must cancel
// it and grows A P and B Q as 1/d; Ziegler-Nichols tuning never divides by the resultant and stays well
// posed until the roots coincide to rounding. The process gain k changes nothing.
TEST(DesignHealth, NearDegeneracyScaledToWhatTheDesignDoes) {
    struct Design {
        const char* block;
        const char* law;
        Vec law_params;
        // Appended to the model to form the block's full input.
        Vec tuning; // after a1 b1 a2 b2
    };
    const Design dual{"pole2_dual", "law_ahead", {1.0, 0.0, 2.0, 2.0}, {1.0, 0.7, 0.3}};
    const Design pid_pp{"pole2_m_v1", "law_threepoly", {1.0}, {1.0, 0.8, 0.2}};
    const Design zn{"ug2_back", "law_coef", {1.0}, {1.0}};
    struct Case {
        // Points to one of the three designs above, which outlive the loop.
        const Design* design;
        double distance;
        bool degenerate;
    };
    // For both pole placements the flag turns on between distances 1e-2 and 1e-4, while ug2_back
    // is still unflagged at 1e-5. The limit thus depends on the design as well as on the distance.
    const Case cases[] = {
        {&dual, 0.3, false},   {&dual, 1e-2, false},   {&dual, 1e-4, true},   {&dual, 1e-7, true},
        {&pid_pp, 0.3, false}, {&pid_pp, 1e-2, false}, {&pid_pp, 1e-4, true}, {&zn, 0.3, false},
        {&zn, 1e-4, false},    {&zn, 1e-5, false},     {&zn, 1e-12, true},
    };
    for (const Case& c : cases) {
        for (double k : {1.0, 1e-6}) {
            SCOPED_TRACE(testing::Message() << c.design->block << ", zero " << c.distance << " from the pole, gain " << k);
            const double z0 = 0.5 - c.distance;
            Vec in = {-1.3, 0.2 * k, 0.4, -0.2 * z0 * k};
            // Copied before the tuning values are appended: the block's design reads model and
            // tuning together, while design_health accepts only the 4 or 6 model coefficients.
            const Vec model = in;
            in.insert(in.end(), c.design->tuning.begin(), c.design->tuning.end());
            const Vec coef = design(c.design->block, in);
            const sim::DesignHealth h = sim::design_health(model, c.design->law, c.design->law_params, coef);
            ASSERT_FALSE(h.non_finite);
            EXPECT_EQ(h.near_degenerate, c.degenerate) << "cancellation " << h.cancellation << ", measure "
                                                       << h.resultant_measure;
            // The absolute part of the tolerance covers distances too small for computed roots to
            // resolve: at 1e-12 anything up to about 1e-9 passes, while at 0.3 the relative part
            // dominates with 3e-7.
            EXPECT_NEAR(h.nearest.distance, c.distance, 1e-9 + 1e-6 * c.distance);
            // The other pole, 0.8, is always 0.3 further from the zero than the pole 0.5, so it
            // must never be reported as the nearest.
            EXPECT_NEAR(h.nearest.pole.real(), 0.5, 1e-6);
            const std::vector<std::string> warn = sim::health_warnings(h);
            // Searches the whole list, since the number and order of the other warnings do not
            // matter here.
            const bool warned = std::any_of(warn.begin(), warn.end(), [](const std::string& w) {
                return w.rfind("near-degenerate design: ", 0) == 0;
            });
            EXPECT_EQ(warned, c.degenerate);
        }
    }
}

// A NaN or an infinity anywhere in the estimate or the law leaves the design without poles; a zero p0 puts
// a pole at infinity.
TEST(DesignHealth, NonFiniteAndImproperDesigns) {
    const Vec model2 = {-1.25, 0.25, 0.5, 0.125};
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        Vec estimate;
        const char* law;
        Vec params, coef;
    };
    // The last case gets its coefficients from fset3_a itself: with a3 = b3 = 0 the resultant it
    // divides by is zero, so they are already non-finite when design_health receives them.
    const Case cases[] = {
        {"TI = 0 makes the integral factor infinite", model2, "law_params", {1.0, 10.0, 0.5}, {2.4, 0.0, 0.5}},
        {"TD = 0 and T0 N = 0 make the filter coefficient NaN", model2, "law_params", {1.0, 0.0, 0.5}, {2.4, 2.0, 0.0}},
        {"NaN in the estimate", {-1.25, nan, 0.5, 0.125}, "law_coef", {1.0}, {1.0, -0.5, 0.1, -1.0, 0.0}},
        {"infinite coefficient", model2, "law_four", {1.0}, {1.0, inf, 0.1, 0.0, 0.0}},
        {"fset3_a on a second-order model", {-1.5, 1.0, 0.5, 0.5, 0.0, 0.0}, "law_threepoly", {1.0},
         design("fset3_a", {-1.5, 1.0, 0.5, 0.5, 0.0, 0.0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A finite true process is passed on purpose: the missing true loop below is then due to
        // the non-finite numbers and not to a missing process.
        const sim::DesignHealth h = sim::design_health(c.estimate, c.law, c.params, c.coef, sim::model_polynomials(model2));
        EXPECT_TRUE(h.non_finite);
        EXPECT_FALSE(h.designed.has_value());
        EXPECT_FALSE(h.actual.has_value());
        // Every flag is false because nothing was judged. A caller must look at non_finite before
        // reading designed_stable as a verdict.
        EXPECT_FALSE(h.designed_stable || h.actual_stable || h.model_mismatch || h.near_degenerate);
        const std::vector<std::string> warn = sim::health_warnings(h);
        // No other warning accompanies this one, as no loop exists to warn about.
        ASSERT_EQ(warn.size(), 1u);
        EXPECT_EQ(warn[0].rfind("non-finite coefficients: ", 0), 0u) << warn[0];
    }
    // law_ahead with p0 = 0 divides by zero: A P + B Q loses its leading term.
    const sim::DesignHealth h =
        sim::design_health(model2, "law_ahead", Vec{1.0, 1.0, 1.0, 1.0}, Vec{1.0, 0.0, 2.0, -1.0, 0.0, 0.5});
    ASSERT_TRUE(h.designed.has_value());
    // Degrees 1 1 1 split the coefficients into R = 1, Q = 2 - z^-1 and P = 0.5 z^-1. B Q starts
    // at z^-1, so the leading coefficient of C is p0 alone, here 0, and the next is 0.5 + 0.25 * 2
    // = 1.
    EXPECT_EQ(h.designed->poly[0], 0.0);
    // The loop is still reported, with an infinite modulus, because every coefficient is finite;
    // non_finite is for coefficients that are not.
    EXPECT_EQ(h.designed->max_modulus, inf);
    EXPECT_FALSE(h.designed_stable);
}

TEST(DesignHealth, CountsNonFiniteSteps) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    sim::NonFiniteSteps count;
    // -1 stands for no non-finite step so far; steps are numbered from 0, so 0 could not serve.
    EXPECT_EQ(count.first(), -1);
    // One NaN or infinity is enough to mark a step, and an empty step counts as a finite one.
    const std::vector<Vec> steps = {{1, 2}, {1, nan}, {1, 2}, {-std::numeric_limits<double>::infinity(), 0}, {}};
    const bool want[] = {false, true, false, true, false};
    for (size_t k = 0; k < steps.size(); ++k) EXPECT_EQ(count.record(steps[k]), want[k]) << k;
    EXPECT_EQ(count.steps(), 5);
    EXPECT_EQ(count.non_finite(), 2);
    // The infinity at step 3 raises the count but leaves the first step where it was.
    EXPECT_EQ(count.first(), 1);
}

TEST(DesignHealth, RefusesWhatItCannotRead) {
    const Vec model2 = {-1.25, 0.25, 0.5, 0.125};
    struct Case {
        const char* law;
        Vec estimate, params, coef;
        const char* message;
    };
    // The message has to name the law, what it takes and what it got. In the two law_ahead cases a
    // degree of 0.5 for P is below the minimum of 1, and degrees 1 1 1 need 2 + 2 + 2 = 6
    // coefficients where 5 are given.
    const Case cases[] = {
        {"law_pid", model2, {1.0}, {1, 2, 3, 4, 5}, "law_polynomials: unknown law 'law_pid' (law_params, law_coef, law_four, law_threepoly, law_ahead)"},
        {"law_coef", model2, {1.0}, {1, 2, 3, 4}, "law_polynomials: law_coef takes 5 coefficients (q0 q1 q2 p1 p2), got 4"},
        {"law_params", model2, {1.0}, {1, 2, 3}, "law_polynomials: law_params takes 3 dialog parameters (T0 N beta), got 1"},
        {"law_ahead", model2, {1.0, 1.0, 1.0, 0.5}, {1, 2, 3, 4, 5, 6},
         "law_polynomials: law_ahead parameter 3 (nP) must be at least 1, got 0.5"},
        {"law_ahead", model2, {1.0, 1.0, 1.0, 1.0}, {1, 2, 3, 4, 5},
         "law_polynomials: law_ahead with degrees 1 1 1 takes 6 coefficients (r0.. q0.. p0..), got 5"},
        {"law_coef", {-1.25, 0.25, 0.5}, {1.0}, {1, 2, 3, 4, 5},
         "model_polynomials: the model takes 4 or 6 interleaved coefficients (a1 b1 a2 b2 [a3 b3]), got 3"},
    };
    for (const Case& c : cases) {
        try {
            sim::design_health(c.estimate, c.law, c.params, c.coef);
            // Records the failure and goes on, so one accepted case does not hide the results of
            // those after it. An exception of another type is not caught here and ends the test as
            // failed.
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

} // namespace
} // namespace selftune
