// The supervisor: each fault latches at the period it shows, the output stays finite and within the
// limits, each safe action does what it says, and a fault clears only by a reset or after reset_after.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "supervisor.hpp"

using namespace selftune::control;

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

selftune::sim::SafetySettings settings(std::string action = "hold") {
    selftune::sim::SafetySettings s;
    s.watchdog_periods = 3;
    s.y_min = -10;
    s.y_max = 10;
    s.covariance_resets = 2;
    s.action = std::move(action);
    s.safe_u = 0.5;
    s.ramp_rate = 1.0;
    s.reset_after = kInf;
    s.on_miss = "skip";
    s.max_misses = 10;
    return s;
}

Observation healthy(double u) {
    Observation o;
    o.y = 1.0;
    o.controlled = true;
    o.u = u;
    return o;
}

} // namespace

// One fault per row: three healthy periods with u = 1, 2, 3, then the faulty observation; the fault latches
// in that period with its cause and the output holds u = 3, the last good one.
TEST(Supervisor, EachFaultLatchesInThePeriodItShowsAndHolds) {
    struct Case {
        const char* what;
        Observation o;
        FaultCause cause;
    };
    auto with = [](auto edit) {
        Observation o = healthy(4.0);
        edit(o);
        return o;
    };
    const std::vector<Case> cases = {
        {"stale", with([](Observation& o) { o.age = 4; }), FaultCause::StaleMeasurement},
        {"y nan", with([](Observation& o) { o.y = kNan; }), FaultCause::NonfiniteMeasurement},
        {"y -inf", with([](Observation& o) { o.y = -kInf; }), FaultCause::NonfiniteMeasurement},
        {"y above", with([](Observation& o) { o.y = 10.5; }), FaultCause::MeasurementRange},
        {"y below", with([](Observation& o) { o.y = -10.5; }), FaultCause::MeasurementRange},
        {"design nan", with([](Observation& o) { o.design_finite = false; }), FaultCause::NonfiniteDesign},
        {"u nan", with([](Observation& o) { o.u = kNan; }), FaultCause::NonfiniteDesign},
        {"u nan in the excitation", with([](Observation& o) { o.u = kNan, o.controlled = false; }),
         FaultCause::NonfiniteDesign},
        {"guard resets", with([](Observation& o) { o.covariance_resets = 2; }), FaultCause::CovarianceResets},
        {"unstable", with([](Observation& o) { o.unstable = true; }), FaultCause::Instability},
    };
    for (const Case& c : cases) {
        Supervisor sup(settings(), 0.1, -5, 5);
        for (double u : {1.0, 2.0, 3.0}) {
            const Decision d = sup.step(healthy(u));
            ASSERT_FALSE(d.latched) << c.what;
            EXPECT_EQ(d.u, u) << c.what;
        }
        const Decision d = sup.step(c.o);
        EXPECT_TRUE(d.latched) << c.what;
        EXPECT_EQ(d.latched_now, c.cause) << c.what;
        EXPECT_EQ(d.u, 3.0) << c.what;
        // Latched: the cause gone, the output still holds.
        const Decision after = sup.step(healthy(4.0));
        EXPECT_TRUE(after.latched) << c.what;
        EXPECT_EQ(after.latched_now, FaultCause::None) << c.what;
        EXPECT_EQ(after.u, 3.0) << c.what;
        EXPECT_EQ(sup.cause(), c.cause) << c.what;
    }
}

TEST(Supervisor, NoFaultAtTheEdges) {
    struct Case {
        const char* what;
        Observation o;
    };
    Observation edge_age = healthy(1), edge_y = healthy(1), excitation = healthy(1), resets = healthy(1);
    edge_age.age = 3;           // watchdog_periods exactly
    edge_y.y = 10.0;            // y_max exactly
    excitation.controlled = false;
    excitation.design_finite = false; // the excitation drives u: the design is not used
    resets.covariance_resets = 1;
    for (const Case& c : std::vector<Case>{{"age", edge_age}, {"y", edge_y}, {"excitation", excitation},
                                           {"resets", resets}}) {
        Supervisor sup(settings(), 0.1, -5, 5);
        EXPECT_FALSE(sup.step(c.o).latched) << c.what;
    }
}

TEST(Supervisor, OutputIsAlwaysWithinTheLimits) {
    Supervisor sup(settings(), 0.1, -2, 2);
    EXPECT_EQ(sup.step(healthy(7)).u, 2.0);
    EXPECT_EQ(sup.step(healthy(-7)).u, -2.0);
    Observation bad = healthy(kInf);
    const Decision d = sup.step(bad);
    EXPECT_TRUE(d.latched);
    EXPECT_EQ(d.u, -2.0);
}

TEST(Supervisor, RampMovesToTheSafeValueAtItsRate) {
    Supervisor sup(settings("ramp"), 0.1, -5, 5); // 1 per second: 0.1 per period, to 0.5
    sup.step(healthy(0.8));
    Observation stale = healthy(0.8);
    stale.age = 4;
    std::vector<double> got;
    for (int i = 0; i < 5; ++i) got.push_back(sup.step(stale).u);
    const std::vector<double> want = {0.8 - 0.1, 0.8 - 0.1 - 0.1, 0.8 - 0.1 - 0.1 - 0.1, 0.5, 0.5};
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_DOUBLE_EQ(got[i], want[i]) << i;
    EXPECT_EQ(got.back(), 0.5);

    selftune::sim::SafetySettings at_once = settings("ramp");
    at_once.ramp_rate = kInf;
    Supervisor jump(at_once, 0.1, -5, 5);
    jump.step(healthy(3));
    EXPECT_EQ(jump.step(stale).u, 0.5);
}

TEST(Supervisor, FrozenFollowsTheFrozenLawExceptOnAMeasurementFault) {
    Supervisor sup(settings("frozen"), 0.1, -5, 5);
    sup.step(healthy(1.0));
    Observation bad = healthy(kNan);
    bad.design_finite = false;
    bad.u_frozen = 9.0; // not computed yet in the period the fault shows
    Decision d = sup.step(bad);
    EXPECT_TRUE(d.frozen);
    EXPECT_EQ(d.u, 1.0);
    bad.u_frozen = 1.25;
    d = sup.step(bad);
    EXPECT_TRUE(d.frozen);
    EXPECT_EQ(d.u, 1.25);
    bad.u_frozen = 7.0; // limited like any u
    EXPECT_EQ(sup.step(bad).u, 5.0);

    Supervisor stale_sup(settings("frozen"), 0.1, -5, 5);
    stale_sup.step(healthy(1.0));
    Observation stale = healthy(2.0);
    stale.age = 9;
    stale.u_frozen = 3.0;
    for (int i = 0; i < 3; ++i) {
        d = stale_sup.step(stale);
        EXPECT_FALSE(d.frozen);
        EXPECT_EQ(d.u, 1.0);
    }
}

TEST(Supervisor, AFaultClearsOnlyByAResetOrAfterResetAfter) {
    Observation bad = healthy(2.0);
    bad.y = 20;
    {
        Supervisor sup(settings(), 0.1, -5, 5);
        sup.step(healthy(1.0));
        sup.step(bad);
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(sup.step(healthy(2.0)).latched);
        sup.request_reset();
        const Decision d = sup.step(healthy(2.0));
        EXPECT_TRUE(d.cleared);
        EXPECT_FALSE(d.latched);
        EXPECT_EQ(d.u, 2.0);
    }
    {
        // A reset while the cause is still there: cleared and latched again in the same period.
        Supervisor sup(settings(), 0.1, -5, 5);
        sup.step(bad);
        sup.request_reset();
        const Decision d = sup.step(bad);
        EXPECT_TRUE(d.cleared);
        EXPECT_EQ(d.latched_now, FaultCause::MeasurementRange);
        EXPECT_TRUE(d.latched);
    }
    {
        selftune::sim::SafetySettings s = settings();
        s.reset_after = 0.3; // three clean periods of 0.1 s
        Supervisor sup(s, 0.1, -5, 5);
        sup.step(bad);
        sup.step(healthy(2.0));
        sup.step(healthy(2.0));
        sup.step(bad); // the cause back: the count starts again
        EXPECT_TRUE(sup.step(healthy(2.0)).latched);
        EXPECT_TRUE(sup.step(healthy(2.0)).latched);
        const Decision d = sup.step(healthy(2.0));
        EXPECT_TRUE(d.cleared);
        EXPECT_FALSE(d.latched);
    }
}

TEST(Supervisor, GuardResetsCountFromTheLastClearedFault) {
    Supervisor sup(settings(), 0.1, -5, 5);
    Observation o = healthy(1.0);
    o.covariance_resets = 2;
    EXPECT_EQ(sup.step(o).latched_now, FaultCause::CovarianceResets);
    sup.request_reset();
    EXPECT_FALSE(sup.step(o).latched); // the same two resets do not count again
    o.covariance_resets = 3;
    EXPECT_FALSE(sup.step(o).latched);
    o.covariance_resets = 4;
    EXPECT_TRUE(sup.step(o).latched);
}
