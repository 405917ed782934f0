// Tests of law_ahead: sizes from the truncated degrees, refused degrees, the output equation and the
// histories after an update, and agreement with law_threepoly.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "block.hpp"
#include "catalogue.hpp"
#include "support.hpp"
#include "laws/law_ahead.hpp"
#include "registry.hpp"

namespace {

using namespace selftune;
using Vec = std::vector<double>;

using test::step;

// law_ahead with the degrees of R, Q and P, ready for its first step.
Block make_law(double nR, double nQ, double nP, double T0 = 0.1) {
    return test::started("law_ahead", {{T0}, {nR}, {nQ}, {nP}});
}

TEST(LawAhead, SizesAndNamesFollowTheTruncatedDegrees) {
    struct Case {
        double nR, nQ, nP;
        int nIn, nX;
        const char* names;
    };
    const Case cases[] = {
        {0, 0, 1, 7, 0, "w y r0 q0 p0 p1 u_prev"},
        {1, 1, 1, 9, 2, "w y r0 r1 q0 q1 p0 p1 u_prev"},
        {0, 2, 2, 10, 3, "w y r0 q0 q1 q2 p0 p1 p2 u_prev"},
        {2, 1, 3, 12, 5, "w y r0 r1 r2 q0 q1 p0 p1 p2 p3 u_prev"},
        {2.9, 1.2, 2.5, 11, 4, "w y r0 r1 r2 q0 q1 p0 p1 p2 u_prev"},
        {-0.3, 0, 1.9, 7, 0, "w y r0 q0 p0 p1 u_prev"},
    };
    const BlockDescriptor* d = find_block("law_ahead");
    ASSERT_NE(d, nullptr);
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.nR) + ", " + std::to_string(c.nQ) + ", " + std::to_string(c.nP);
        const Block b = make_law(c.nR, c.nQ, c.nP, 0.25);
        const BlockInfo& i = b.info();
        EXPECT_EQ(i.dialog_parameters, 4) << what;
        EXPECT_EQ(i.input_width, c.nIn) << what;
        EXPECT_EQ(i.discrete_states, c.nX) << what;
        EXPECT_EQ(i.output_width, 1) << what;
        EXPECT_EQ(i.sample_period, 0.25) << what;
        EXPECT_EQ(i.tunable, (std::vector<bool>{false, false, false, false})) << what; // the period and the sizes
        std::string names;
        for (const std::string& n : input_names(*d, first_elements(*d, {{0.25}, {c.nR}, {c.nQ}, {c.nP}})))
            names += (names.empty() ? "" : " ") + n;
        EXPECT_EQ(names, c.names) << what;
    }
    // The largest accepted degree still sizes.
    EXPECT_EQ(make_law(kAheadMaxDegree, 0, 1).info().input_width, kAheadMaxDegree + 7);
}

TEST(LawAhead, UnsupportedDegreesAreRefusedAtSizing) {
    struct Case {
        double nR, nQ, nP;
        const char* message;
    };
    const double inf = INFINITY, nan = NAN;
    const Case cases[] = {
        {-1, 0, 1, "law_ahead: parameter 2 (nR) must be at least 0, got -1"},
        {0, -1.5, 1, "law_ahead: parameter 3 (nQ) must be at least 0, got -1.5"},
        {0, 0, 0, "law_ahead: parameter 4 (nP) must be at least 1, got 0"},
        {0, 0, 0.5, "law_ahead: parameter 4 (nP) must be at least 1, got 0.5"},
        {0, 0, -2, "law_ahead: parameter 4 (nP) must be at least 1, got -2"},
        {inf, 0, 1, "law_ahead: parameter 2 (nR) must be a finite count, got inf"},
        {0, nan, 1, "law_ahead: parameter 3 (nQ) must be a finite count, got nan"},
        {0, 0, -inf, "law_ahead: parameter 4 (nP) must be a finite count, got -inf"},
        {65537, 0, 1, "law_ahead: parameter 2 (nR) must be at most 65536, got 65537"},
        {0, 0, 4e9, "law_ahead: parameter 4 (nP) must be at most 65536, got 4000000000"},
    };
    for (const Case& c : cases) {
        try {
            Block b("law_ahead", {{0.1}, {c.nR}, {c.nQ}, {c.nP}});
            ADD_FAILURE() << "accepted " << c.nR << ", " << c.nQ << ", " << c.nP;
        } catch (const HostError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // A degree cannot change under a sized block, nor the sample period it runs at.
    Block b = make_law(0, 2, 2);
    EXPECT_THROW(b.set_param(2, {3.0}), HostError);
    EXPECT_THROW(b.set_param(0, {0.2}), HostError);
}

TEST(LawAhead, StaticLawWithoutHistory) {
    Block b = make_law(0, 0, 1);
    EXPECT_TRUE(b.states().empty());
    // w, y, r0, q0, p0, p1, u_prev.
    const Vec in = {1.0, 2.0, 3.0, 4.0, 2.0, 0.5, 7.0};
    EXPECT_EQ(step(b, in), 0.5 * ((3.0 - 8.0) - 3.5));
    EXPECT_EQ(step(b, in), 0.5 * ((3.0 - 8.0) - 3.5));
}

TEST(LawAhead, UpdateKeepsTheHistoriesItHasSegmentsFor) {
    // Step k feeds w = 10 + k, y = 20 + k, u_prev = 30 + k; the states after each update.
    struct Case {
        int nR, nQ, nP;
        std::vector<Vec> after; // states after steps 0, 1, 2
    };
    const Case cases[] = {
        {1, 1, 1, {{10, 20}, {11, 21}, {12, 22}}},
        {0, 2, 2, {{20, 0, 30}, {21, 20, 31}, {22, 21, 32}}},
        {2, 1, 3, {{10, 0, 20, 30, 0}, {11, 10, 21, 31, 30}, {12, 11, 22, 32, 31}}},
        {0, 0, 3, {{30, 0}, {31, 30}, {32, 31}}},
        {3, 0, 1, {{10, 0, 0}, {11, 10, 0}, {12, 11, 10}}},
    };
    for (const Case& c : cases) {
        Block b = make_law(c.nR, c.nQ, c.nP);
        const int width = c.nR + c.nQ + c.nP + 6;
        for (int k = 0; k < 3; ++k) {
            Vec in(width, 0.5);
            in[0] = 10 + k;
            in[1] = 20 + k;
            in[width - 1] = 30 + k;
            step(b, in);
            const Vec x(b.states().begin(), b.states().end());
            EXPECT_EQ(x, c.after[k]) << c.nR << ", " << c.nQ << ", " << c.nP << " after step " << k;
        }
    }
}

// The output against P u = R w - Q y written out over histories the test keeps itself, with new
// coefficients at every step.
TEST(LawAhead, OutputIsTheDifferenceEquation) {
    std::mt19937 gen(7311);
    std::uniform_real_distribution<double> val(-2.0, 2.0), lead(0.5, 2.0);
    const int degrees[][3] = {{2, 1, 3}, {0, 3, 3}, {1, 2, 2}, {3, 0, 1}, {1, 1, 1}};
    for (const auto& dg : degrees) {
        const int nR = dg[0], nQ = dg[1], nP = dg[2];
        Block b = make_law(nR, nQ, nP);
        Vec w, y, u; // newest last; u holds the u_prev inputs
        for (int k = 0; k < 30; ++k) {
            w.push_back(val(gen));
            y.push_back(val(gen));
            u.push_back(val(gen));
            Vec r(nR + 1), q(nQ + 1), p(nP + 1);
            for (double& v : r) v = val(gen);
            for (double& v : q) v = val(gen);
            for (double& v : p) v = val(gen);
            p[0] = lead(gen);
            Vec in = {w.back(), y.back()};
            in.insert(in.end(), r.begin(), r.end());
            in.insert(in.end(), q.begin(), q.end());
            in.insert(in.end(), p.begin(), p.end());
            in.push_back(u.back());
            auto past = [k](const Vec& v, int i) { return k - i >= 0 ? v[k - i] : 0.0; };
            double sR = 0, sQ = 0, sP = 0, size = 0;
            for (int i = 0; i <= nR; ++i) sR += r[i] * past(w, i), size += std::fabs(r[i] * past(w, i));
            for (int i = 0; i <= nQ; ++i) sQ += q[i] * past(y, i), size += std::fabs(q[i] * past(y, i));
            // u(k-m) for m >= 1 is the u_prev input of step k-m+1.
            for (int m = 1; m <= nP; ++m) sP += p[m] * past(u, m - 1), size += std::fabs(p[m] * past(u, m - 1));
            const double want = (sR - sQ - sP) / p[0];
            EXPECT_NEAR(step(b, in), want, 1e-13 * size / p[0]) << nR << ", " << nQ << ", " << nP << " step " << k;
        }
    }
}

TEST(LawAhead, DividesByTheLeadingCoefficient) {
    // p0 = 2 with every other coefficient doubled is the same law as p0 = 1.
    std::mt19937 gen(99);
    std::uniform_real_distribution<double> val(-3.0, 3.0);
    Block once = make_law(1, 2, 2), twice = make_law(1, 2, 2);
    for (int k = 0; k < 20; ++k) {
        Vec in(11);
        for (double& v : in) v = val(gen);
        in[6] = 1.0; // p0
        Vec doubled = in;
        for (int i = 2; i <= 9; ++i) doubled[i] *= 2.0;
        EXPECT_EQ(step(twice, doubled), step(once, in)) << "step " << k;
    }
    // p0 = 0 gives an infinite control value; only signals are stored, so the next step is finite.
    Block b = make_law(0, 0, 1);
    EXPECT_TRUE(std::isinf(step(b, {1.0, 0.5, 2.0, 1.0, 0.0, 0.3, 0.2})));
    EXPECT_TRUE(std::isnan(step(b, {1.0, 1.0, 1.0, 1.0, 0.0, 0.0, 0.0})));
    EXPECT_EQ(step(b, {1.0, 0.5, 2.0, 1.0, 1.0, 0.3, 0.2}), (2.0 - 0.5) - 0.3 * 0.2);
}

TEST(LawAhead, DegreesZeroTwoTwoAreLawThreepoly) {
    std::mt19937 gen(4242);
    std::uniform_real_distribution<double> val(-2.0, 2.0);
    Block ahead = make_law(0, 2, 2);
    Block three("law_threepoly", {{0.1}});
    three.start();
    three.initialize();
    for (int k = 0; k < 60; ++k) {
        // w, y, r0, q0, q1, q2, p1, p2, u_prev for law_threepoly; law_ahead also carries p0 = 1.
        Vec in3(9);
        for (double& v : in3) v = val(gen);
        Vec in = {in3[0], in3[1], in3[2], in3[3], in3[4], in3[5], 1.0, in3[6], in3[7], in3[8]};
        const double u3 = step(three, in3);
        const double u = step(ahead, in);
        double size = 0;
        for (double v : in3) size += std::fabs(v);
        EXPECT_NEAR(u, u3, 1e-14 * size * size) << "step " << k;
        // The same stored values: y(k), y(k-1) and the u_prev input.
        EXPECT_EQ(Vec(ahead.states().begin(), ahead.states().end()), Vec(three.states().begin(), three.states().end()));
    }
}

} // namespace
