// The simulated process: exact zero-order-hold sampling of a continuous process, and the output against
// its difference equation through delays, changes and copies.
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

#include "loop/process.hpp"
#include "sim_support.hpp"

using namespace selftune;
using namespace selftune::sim;
using namespace selftune::test;

TEST(SimProcess, ZeroOrderHoldIsExact) {
    // First-order lag K/(tau s + 1), dead time 1.4 T0: one whole sample and a fraction 0.4.
    const double K = 2.0, tau = 5.0, T0 = 1.0;
    const DiscreteModel m = zoh_discretise({K}, {tau, 1.0}, 1.4, T0);
    ASSERT_EQ(m.a.size(), 1u);
    ASSERT_EQ(m.b.size(), 3u);
    const double E = std::exp(-T0 / tau), Ep = std::exp(-(T0 - 0.4) / tau);
    EXPECT_NEAR(m.a[0], -E, 1e-14);
    EXPECT_EQ(m.b[0], 0.0);
    EXPECT_NEAR(m.b[1], K * (1.0 - Ep), 1e-14);
    EXPECT_NEAR(m.b[2], K * (Ep - E), 1e-14);

    // Second order 1/((10s+1)(5s+1)): poles exp(-T0/10), exp(-T0/5); static gain kept.
    const DiscreteModel m2 = zoh_discretise({1.0}, {50.0, 15.0, 1.0}, 0.0, T0);
    const double p1 = std::exp(-0.1), p2 = std::exp(-0.2);
    EXPECT_NEAR(m2.a[0], -(p1 + p2), 1e-13);
    EXPECT_NEAR(m2.a[1], p1 * p2, 1e-13);
    EXPECT_NEAR((m2.b[0] + m2.b[1]) / (1.0 + m2.a[0] + m2.a[1]), 1.0, 1e-11);

    // Whole samples only: leading zeros of B.
    const DiscreteModel m3 = zoh_discretise({1.0}, {50.0, 15.0, 1.0}, 2.0, T0);
    ASSERT_EQ(m3.b.size(), 4u);
    EXPECT_EQ(m3.b[0], 0.0);
    EXPECT_EQ(m3.b[1], 0.0);
    EXPECT_NEAR(m3.b[2], m2.b[0], 1e-15);
    EXPECT_FALSE(interleaved(m3, 3).has_value());
    EXPECT_TRUE(interleaved(m2, 2).has_value());

    EXPECT_THROW(zoh_discretise({1.0, 0.0}, {1.0, 1.0}, 0.0, T0), ScenarioError); // not strictly proper
}


// The process output against its difference equation written out, through a dead time longer than the
// model, a change of model, and a copy made in the middle of the run that goes on by itself.
TEST(SimProcess, OutputIsTheDifferenceEquationThroughDelaysChangesAndCopies) {
    ProcessSettings ps;
    ps.kind = ProcessKind::Discrete;
    ps.a = {-1.2, 0.35};
    ps.b = {0.5, 0.25};
    ps.delay = 7;
    ps.gain = 1.0;
    ProcessChange change;
    change.at = 300.0;
    change.a = std::vector<double>{-0.6};
    change.b = std::vector<double>{1.0, -0.2, 0.1};
    ps.changes.push_back(change);
    auto u_at = [](long long k) { return std::sin(0.37 * static_cast<double>(k)) + (k % 17 == 0 ? 1.0 : 0.0); };
    std::vector<double> ys, us;
    auto reference = [&](long long k) {
        const bool late = k >= 300;
        const std::vector<double> a = late ? *change.a : ps.a;
        std::vector<double> b(7, 0.0);
        for (double v : late ? *change.b : ps.b) b.push_back(v);
        double y = 0.0;
        for (size_t i = 0; i < a.size(); ++i) y -= a[i] * (k - 1 - static_cast<long long>(i) >= 0 ? ys[k - 1 - i] : 0.0);
        for (size_t j = 0; j < b.size(); ++j) y += b[j] * (k - 1 - static_cast<long long>(j) >= 0 ? us[k - 1 - j] : 0.0);
        return y;
    };
    auto p = std::make_unique<Process>(ps, 1.0);
    std::optional<Process> copy;
    long long wrong = 0;
    for (long long k = 0; k < 600; ++k) {
        ys.push_back(reference(k));
        us.push_back(u_at(k));
        wrong += p->output() != ys.back();
        if (copy) wrong += copy->output() != ys.back();
        p->advance(us.back());
        if (copy) copy->advance(us.back());
        if (k == 250) {
            copy = *p;
            p.reset(); // the copy reads nothing of the original
            p = std::make_unique<Process>(*copy);
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(copy->model_index(), 1u);
}
