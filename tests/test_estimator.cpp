// The estimator: convergence on an excited process, a gain change followed, the covariance bound, and the
// same bits as the textbook recursive least squares in every case.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <unistd.h>

#include "estimator_settings.hpp"
#include "loop/estimator.hpp"
#include "sim_support.hpp"

using namespace selftune;
using namespace selftune::sim;
using namespace selftune::test;

// Each process must be expressible in the order its synthesis block works with, so that a true
// parameter vector exists for the final estimate to be held against element by element. Without
// noise the remaining error comes from the starting values and rounding, which is why the
// tolerances can be tight.
TEST(SimEstimator, ConvergesOnANoiseFreeExcitedProcess) {
    struct Case {
        const char* process;
        const char* block;
    };
    const Case cases[] = {
        {"a = [-1.5, 0.56]\nb = [0.05, 0.04]", "ug2_back"},
        {"a = [-2.0, 1.31, -0.28]\nb = [0.02, 0.03, 0.01]", "ug3_back"},
        // A first-order lag with half a sample of dead time: a1, b1, b2 of a second-order model.
        {"num = [2.0]\nden = [5.0, 1.0]\ndead_time = 0.5", "ug2_back"},
        {"a = [-0.9]\nb = [0.1]\ndelay = 1", "ug2_back"},
    };
    for (const Case& c : cases) {
        for (const char* directional : {"false", "true"}) {
            const std::string toml = std::string("T0 = 1.0\nsteps = 600\n[process]\n") + c.process +
                                     "\n[excitation]\nsteps = 600\nhold = 1\n[estimator]\nforgetting = 0.98\n"
                                     "p0 = 1e6\ntrace_max = 1e9\n"
                                     "directional = " + directional + "\n[controller]\nsynthesis = \"" + c.block + "\"\n";
            const Trace t = run(toml);
            ASSERT_EQ(t.truth.size(), t.final_theta.size()) << c.process;
            // Exponential forgetting scales the weight of old data by 0.98 a step, about 5e-6
            // after 600 steps. Directional forgetting discards only along the current regressor,
            // and its result is held to the looser 1e-4.
            for (size_t i = 0; i < t.truth.size(); ++i)
                EXPECT_NEAR(t.final_theta[i], t.truth[i], directional[0] == 't' ? 1e-4 : 1e-6) << c.process << " element " << i << " directional " << directional;
        }
    }
}

TEST(SimEstimator, FollowsAGainChange) {
    const Trace t = run(R"(
T0 = 1.0
steps = 600
[process]
a = [-1.5, 0.56]
b = [0.05, 0.04]
[[process.change]]
at = 300.0
gain = 2.0
[excitation]
steps = 600
[estimator]
forgetting = 0.97
)");
    ASSERT_EQ(t.truth.size(), 4u);
    // Elements run a1, b1, a2, b2, so the gain of 2 doubles elements 1 and 3: 0.05 to 0.1 and 0.04
    // to 0.08.
    EXPECT_DOUBLE_EQ(t.truth[1], 0.1);
    EXPECT_DOUBLE_EQ(t.truth[3], 0.08);
    // With T0 = 1, step 299 is the last before the change at 300. Afterwards 300 steps remain, in
    // which the weight of the old data falls to 0.97^300, about 1e-4.
    EXPECT_NEAR(t.theta[299][1], 0.05, 1e-6);
    EXPECT_NEAR(t.final_theta[1], 0.1, 1e-4);
    EXPECT_NEAR(t.final_theta[3], 0.08, 1e-4);
}

TEST(SimEstimator, CovarianceBoundHoldsWithoutExcitation) {
    // The initial trace would be 4 * 100 = 400, so the bound of 50 must act from the first update.
    // Later the regressor stays at (-1, 1, -1, 1), and the three directions across it grow by
    // 1/0.9 a step, a factor near 6e45 over 1000 steps if nothing held them.
    Estimator e(2, selftune::test::estimator(0.9, false, 100.0, 50.0), {});
    for (int k = 0; k < 1000; ++k) {
        e.shift(1.0, 1.0); // constant regressor: no information in most directions
        e.update(1.0);
        EXPECT_LE(e.trace(), 50.0 * (1 + 1e-12));
        EXPECT_TRUE(std::isfinite(e.trace()));
    }
}

// The estimator in its textbook form: full update of P, then P made symmetric by averaging, then the
// trace bound, then the guard (a P that is not finite and positive definite, or a non-finite estimate,
// starts again from p0·I with the estimate before the update). The simulator's estimator must give the
// same bits in every case.
struct TextbookRls {
    int n;
    double lambda, trace_max;
    bool directional;
    double p0;
    // Six elements suffice for order 3. P starts at zero, so the caller must put p0 on its
    // diagonal before the first update.
    double theta[6] = {}, phi[6] = {}, P[6][6] = {};
    double trace() const {
        double t = 0.0;
        for (int i = 0; i < n; ++i) t += P[i][i];
        return t;
    }
    // A non-finite y leaves theta and P untouched. A NaN input arrives instead through phi, where
    // it stays for as many steps as the order; each of those updates makes theta NaN, so theta is
    // restored and P restarts.
    void update(double y) {
        if (!std::isfinite(y)) return;
        double before[6];
        std::copy(theta, theta + 6, before);
        plain_update(y);
        bool ok = true;
        for (int i = 0; i < n; ++i) ok = ok && std::isfinite(theta[i]);
        if (!ok) std::copy(before, before + 6, theta);
        // The old theta returns only when the new one is not finite. If P alone fails, theta keeps
        // this step's correction.
        if (!ok || !positive_definite(&P[0][0], n, 6))
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j) P[i][j] = i == j ? p0 : 0.0;
    }
    // Pphi, r and err are all taken from the old P and theta before either changes, so the loops
    // below can update in place.
    void plain_update(double y) {
        double Pphi[6] = {};
        for (int i = 0; i < n; ++i) {
            double s = 0.0;
            for (int j = 0; j < n; ++j) s += P[i][j] * phi[j];
            Pphi[i] = s;
        }
        double r = 0.0;
        for (int i = 0; i < n; ++i) r += phi[i] * Pphi[i];
        double err = y;
        for (int i = 0; i < n; ++i) err -= phi[i] * theta[i];
        if (directional) {
            for (int i = 0; i < n; ++i) theta[i] += Pphi[i] / (1.0 + r) * err;
            if (r > 1e-12) {
                // The sign of eps decides whether P shrinks or grows along the regressor. With
                // lambda = 0.98, r = 1 gives eps = 0.96 and den = 2.04, so P shrinks; r = 0.01
                // gives eps = -1.02 and den = -0.97, so P grows. The threshold on r avoids
                // dividing by almost nothing, and also skips a NaN r.
                const double eps = lambda - (1.0 - lambda) / r;
                const double den = 1.0 / eps + r;
                for (int i = 0; i < n; ++i)
                    for (int j = 0; j < n; ++j) P[i][j] -= Pphi[i] * Pphi[j] / den;
            }
        } else {
            const double den = lambda + r;
            for (int i = 0; i < n; ++i) theta[i] += Pphi[i] / den * err;
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j) P[i][j] = (P[i][j] - Pphi[i] * Pphi[j] / den) / lambda;
        }
        for (int i = 0; i < n; ++i)
            for (int j = i + 1; j < n; ++j) P[i][j] = P[j][i] = 0.5 * (P[i][j] + P[j][i]);
        const double t = trace();
        // An infinite trace_max switches the bound off even when the trace overflows, since
        // infinity is not greater than infinity; P is then left to the guard in update.
        if (t > trace_max)
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j) P[i][j] *= trace_max / t;
    }
    void shift(double y, double u) {
        // Going from the top down moves each pair to the next lag before it is overwritten.
        // Storing -y makes phi * theta the prediction -a1 y + b1 u and so on.
        for (int i = n - 1; i >= 2; --i) phi[i] = phi[i - 2];
        phi[0] = -y;
        phi[1] = u;
    }
};


TEST(SimEstimator, SameBitsAsTheTextbookForm) {
    struct Case {
        int order;
        double lambda;
        bool directional;
        double p0, trace_max;
        double u_scale; // inputs up to this size; huge values drive P towards overflow
        int nan_every;  // a NaN input every so many steps (0: never)
    };
    const Case cases[] = {
        {2, 0.995, false, 1000.0, 1e10, 1.0, 0},  {3, 0.998, false, 1e6, 1e7, 1.0, 0},
        {2, 0.98, true, 100.0, 1e10, 1.0, 0},     {3, 0.99, true, 1e4, 1e10, 1.0, 0},
        {2, 0.9, false, 1e300, INFINITY, 1e-160, 0}, {3, 0.5, false, 1e307, INFINITY, 1e-200, 0},
        {2, 0.995, false, 1000.0, 1e10, 1.0, 97}, {3, 0.98, true, 1e3, 1e10, 1.0, 53},
    };
    std::mt19937_64 rng(7);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "order " << c.order << " lambda " << c.lambda << " p0 " << c.p0);
        Estimator e(c.order, selftune::test::estimator(c.lambda, c.directional, c.p0, c.trace_max), {});
        // Here trace_max comes before directional and p0, unlike in the settings helper above.
        TextbookRls t{2 * c.order, c.lambda, c.trace_max, c.directional, c.p0};
        for (int i = 0; i < t.n; ++i) t.P[i][i] = c.p0;
        std::normal_distribution<double> g(0.0, 1.0);
        double y = 0.0;
        for (int k = 0; k < 3000; ++k) {
            const double u = (c.nan_every && k % c.nan_every == 0) ? NAN : c.u_scale * g(rng);
            // Updating before shifting pairs y with the outputs and inputs of earlier steps only.
            e.update(y);
            t.update(y);
            ASSERT_TRUE(same_bits(e.trace(), t.trace())) << "step " << k << ": " << e.trace() << " vs " << t.trace();
            for (int i = 0; i < t.n; ++i) {
                ASSERT_TRUE(same_bits(e.theta()[i], t.theta[i])) << "step " << k << ", element " << i;
                for (int j = 0; j < t.n; ++j)
                    ASSERT_TRUE(same_bits(e.covariance(i, j), t.P[i][j])) << "step " << k << ", P(" << i << ", " << j << ")";
            }
            e.shift(y, u);
            t.shift(y, u);
            // A NaN input counts as 0 in the process, so y stays finite and the NaN reaches the
            // estimators through the regressor alone.
            y = 0.6 * y + (std::isnan(u) ? 0.0 : u) + 0.01 * g(rng);
        }
    }
    // A regressor that drives P(0, 1) to about -9.3e307: finite, but its doubling overflows.
    for (const bool directional : {false, true}) {
        Estimator e(2, selftune::test::estimator(0.5, directional, 1.7e308, INFINITY), {});
        TextbookRls t{4, 0.5, INFINITY, directional, 1.7e308};
        for (int i = 0; i < 4; ++i) t.P[i][i] = 1.7e308;
        for (int k = 0; k < 3; ++k) {
            // In the first exponential step Pphi is 7.14e153 and r is 0.6, so P(0, 1) =
            // -(7.14e153)^2 / 1.1 / 0.5, about -9.3e307.
            e.shift(-4.2e-155, 4.2e-155);
            t.shift(-4.2e-155, 4.2e-155);
            e.update(1.0);
            t.update(1.0);
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 4; ++j)
                    ASSERT_TRUE(same_bits(e.covariance(i, j), t.P[i][j]))
                        << "step " << k << ", P(" << i << ", " << j << ") " << e.covariance(i, j) << " vs " << t.P[i][j];
        }
    }
}
