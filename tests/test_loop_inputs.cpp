// What the loop feeds the process, seen in result.csv's columns on an open loop (the excitation phase):
// the excitation sequence (its seed, hold, amplitude and offset) and a load, constant from its time or
// replayed from a record, arriving at the step it is due.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "selftune/simulator.hpp"

namespace {

selftune::Results collect(const std::string& toml, const std::vector<std::pair<std::string, std::string>>& set = {}) {
    selftune::Scenario s = selftune::Scenario::from_toml(toml, "loop inputs fixture");
    for (const auto& [key, value] : set) s.set(key, value);
    return selftune::simulate_collect(s);
}

// The excitation runs for the whole run, so u is the sequence alone.
std::string excited(int steps, const std::string& excitation) {
    return "T0 = 1.0\nsteps = " + std::to_string(steps) + "\n[process]\na = [-0.5]\nb = [0.1]\n[excitation]\nsteps = " +
           std::to_string(steps) + "\n" + excitation + "\n[output]\nplot = false\n";
}

std::string temp_file(const std::string& name, const std::string& text) {
    const std::filesystem::path p =
        std::filesystem::path(::testing::TempDir()) / ("selftune_" + name + "_" + std::to_string(::getpid()) + ".csv");
    std::ofstream(p) << text;
    return p.string();
}

} // namespace

TEST(LoopInputs, ExcitationIsAMaximalLengthSequenceAroundItsOffsetThatFollowsTheSeed) {
    // offset ± amplitude, each bit held `hold` samples; a maximal-length sequence of a 10-bit register
    // repeats after 1023 bits and holds 512 bits of one sign and 511 of the other in each period.
    struct Case {
        int hold;
        double offset, amplitude;
    };
    const Case cases[] = {{1, 0.0, 1.0}, {1, 0.75, 0.5}, {3, -2.0, -1.5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "hold " << c.hold << ", offset " << c.offset << ", amplitude " << c.amplitude);
        const int period = 1023 * c.hold;
        const auto u = collect(excited(period + 50, "hold = " + std::to_string(c.hold) + "\noffset = " +
                                                        std::to_string(c.offset) + "\namplitude = " +
                                                        std::to_string(c.amplitude)))
                           .column("u");
        const double hi = c.offset + c.amplitude, lo = c.offset - c.amplitude;
        long long high = 0;
        for (int k = 0; k < period; ++k) {
            ASSERT_TRUE(u[k] == hi || u[k] == lo) << "step " << k << ": " << u[k];
            if (k % c.hold) {
                ASSERT_EQ(u[k], u[k - 1]) << "step " << k << " inside a held bit";
            }
            high += u[k] == hi;
        }
        EXPECT_TRUE(high == 512LL * c.hold || high == 511LL * c.hold) << high;
        for (int k = period; k < period + 50; ++k) ASSERT_EQ(u[k], u[k - period]) << "step " << k;
    }
    // Runs with the same seed excite the process alike; other seeds, with another sequence.
    std::set<std::vector<double>> seen;
    for (const char* seed : {"1", "2", "3", "77", "123456789"}) {
        auto u = collect(excited(60, ""), {{"seed", seed}}).column("u");
        EXPECT_EQ(collect(excited(60, ""), {{"seed", seed}}).column("u"), u) << "seed " << seed;
        EXPECT_TRUE(seen.insert(u).second) << "seed " << seed << " repeats another seed's sequence";
    }
}

TEST(LoopInputs, ALoadReachesTheProcessAtItsStep) {
    // The open loop y(k) = u(k-1) + load(k-1) with u = 0: y shows the load one sample after the step at
    // which it is due (the first sample at or after its time), neither earlier nor later.
    const std::string held = temp_file("load_held", "time,load\n0,0\n3,2\n6,-1\n");
    const std::string ramp = temp_file("load_linear", "time,load\n0,0\n4,2\n");
    const std::string rows = temp_file("load_rows", "load\n0\n0\n0\n0\n0\n5\n");
    auto file = [](const std::string& path, const char* more) {
        return "load_file = \"" + path + "\"\nload_column = \"load\"\n" + more;
    };
    struct Case {
        const char* what;
        std::string process; // load keys of [process]
        double T0;
        std::vector<double> load; // load(k), by hand, for the steps of the run
    };
    const Case cases[] = {
        {"constant from a sample time", "load = 2.0\nload_at = 3.0", 1.0, {0, 0, 0, 2, 2, 2, 2, 2}},
        {"constant from between two samples", "load = 2.0\nload_at = 2.4", 1.0, {0, 0, 0, 2, 2, 2, 2, 2}},
        {"constant at a shorter period", "load = -1.0\nload_at = 1.5", 0.5, {0, 0, 0, -1, -1, -1, -1, -1}},
        {"constant from the start", "load = 0.5", 1.0, {0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5}},
        {"recorded, held", file(held, "load_time_column = \"time\""), 1.0, {0, 0, 0, 2, 2, 2, -1, -1}},
        {"recorded, interpolated", file(ramp, "load_time_column = \"time\"\nload_hold = \"linear\""), 1.0,
         {0, 0.5, 1, 1.5, 2, 2, 2, 2}},
        {"recorded rows at i·T0", file(rows, ""), 1.0, {0, 0, 0, 0, 0, 5, 5, 5}},
        {"recorded on top of a constant", file(held, "load_time_column = \"time\"\nload = 1.0\nload_at = 5.0"), 1.0,
         {0, 0, 0, 2, 2, 3, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int steps = static_cast<int>(c.load.size()) + 1;
        const auto y = collect("T0 = " + std::to_string(c.T0) + "\nsteps = " + std::to_string(steps) +
                               "\n[process]\na = [0.0]\nb = [1.0]\n" + c.process + "\n[excitation]\nsteps = " +
                               std::to_string(steps) + "\namplitude = 0.0\n[output]\nplot = false\n")
                           .column("y");
        ASSERT_EQ(y.size(), c.load.size() + 1);
        EXPECT_EQ(y[0], 0.0);
        for (size_t k = 0; k < c.load.size(); ++k) EXPECT_DOUBLE_EQ(y[k + 1], c.load[k]) << "load at step " << k;
    }
    for (const std::string& f : {held, ramp, rows}) std::filesystem::remove(f);
}
