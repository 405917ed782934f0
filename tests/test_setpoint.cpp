// The set point: the square wave is its definition at every time.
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

#include "loop/setpoint.hpp"
#include "sim_support.hpp"

using namespace selftune;
using namespace selftune::sim;
using namespace selftune::test;

// The square wave is read as fmod(t - start + 1e-9, period) < period / 2 at every t, whichever way t moves:
// forward by T0 as the loop goes (periods that T0 divides and ones it does not, long runs where t is large
// beside the period), then back and at the half-period boundaries themselves and one ulp either side.
TEST(SimSetpoint, SquareWaveIsItsDefinitionAtEveryTime) {
    struct Case {
        double T0, period, start;
        long long steps;
    };
    const Case cases[] = {
        {1.0, 100.0, 60.0, 20000}, {0.1, 7.3, 0.0, 200000}, {0.01, 1.0 / 3.0, 0.25, 100000},
        {1.0, 3.0, 0.0, 10000},    {0.05, 0.1, 2.0, 50000}, {1.0, 100.0, 60.0, 30'000'000},
    };
    for (const Case& c : cases) {
        SetpointSettings s;
        s.kind = SetpointKind::Square;
        s.offset = 0.5;
        s.amplitude = 2.0;
        s.period = c.period;
        s.start = c.start;
        auto expected = [&](double t) {
            if (t < s.start - 1e-9) return s.offset;
            return std::fmod(t - s.start + 1e-9, s.period) < 0.5 * s.period ? s.offset + s.amplitude : s.offset;
        };
        Setpoint sp(s);
        long long wrong = 0;
        // The longest case only near its end: t large beside the period.
        const long long from = c.steps > 1'000'000 ? c.steps - 100000 : 0;
        for (long long k = from; k < c.steps; ++k) {
            const double t = static_cast<double>(k) * c.T0;
            wrong += sp.at(t) != expected(t);
        }
        for (long long k = c.steps; k-- > from && k > c.steps - 1000;) {
            const double t = static_cast<double>(k) * c.T0;
            wrong += sp.at(t) != expected(t);
        }
        for (int n = 0; n < 50; ++n)
            for (double half : {0.0, 0.5}) {
                const double edge = c.start - 1e-9 + (n + half) * c.period;
                for (double t : {std::nextafter(edge, -INFINITY), edge, std::nextafter(edge, INFINITY)})
                    wrong += sp.at(t) != expected(t);
            }
        EXPECT_EQ(wrong, 0) << "T0 " << c.T0 << ", period " << c.period << ", start " << c.start;
    }
}
