// The run metrics of summary.json against figures worked out by hand on loops whose response is known
// exactly: dead-beat control of a frozen true third-order model, where the closed loop is y = B/B(1) w
// (the output follows the normalised numerator's step response and is at the set point after three
// samples) and u = A/B(1) w; on a ramp and a sine the same two formulas give every sample.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "selftune/simulator.hpp"

namespace {

using nlohmann::json;

// A frozen true model A = 1 - 0.5 z^-1, B = b1 z^-1 + b2 z^-2 + b3 z^-3 under fset3_a at T0 = 0.5 s;
// set-point steps 0 -> 1 at 2 s (step 4) and 1 -> -1 at 6 s (step 12), 20 steps.
std::string dead_beat(const std::string& b) {
    return "T0 = 0.5\nsteps = 20\n[process]\na = [-0.5]\nb = " + b +
           "\n[estimator]\norder = 3\ntheta0 = \"true\"\nfrozen = true\n"
           "[setpoint]\nkind = \"steps\"\ntimes = [2.0, 6.0]\nvalues = [1.0, -1.0]\n"
           "[controller]\nsynthesis = \"fset3_a\"\n[output]\nplot = false\n";
}

json metrics_of(const std::string& toml, const std::vector<std::pair<std::string, std::string>>& set = {}) {
    selftune::Scenario s = selftune::Scenario::from_toml(toml, "metrics fixture");
    for (const auto& [key, value] : set) s.set(key, value);
    return json::parse(selftune::simulate_collect(s).summary.json)["metrics"];
}

// Hand figures of one set-point step's response.
struct StepFigures {
    double overshoot, undershoot, rise_time, settling_time;
};

void expect_step(const json& st, const StepFigures& f, double peak_time) {
    EXPECT_NEAR(st["overshoot_percent"].get<double>(), f.overshoot, 1e-9) << st;
    EXPECT_NEAR(st["undershoot_percent"].get<double>(), f.undershoot, 1e-9) << st;
    EXPECT_EQ(st["rise_time"].get<double>(), f.rise_time) << st;
    EXPECT_EQ(st["settling_time"].get<double>(), f.settling_time) << st;
    if (!std::isnan(peak_time)) {
        EXPECT_EQ(st["peak_time"].get<double>(), peak_time) << st;
    }
}

} // namespace

TEST(RunMetrics, StepResponsesOfADeadBeatLoopMatchTheHandFigures) {
    // B/B(1) = (0.2, 1.2, -0.4): after each step y moves 20 %, then 140 % (the peak, two samples in),
    // then 100 % of the step. The step down (1 -> -1, twice as large) must give the same relative
    // figures. w, e = w - y and u = 2 (w(k) - 0.5 w(k-1)), sample by sample from step 4 on:
    //   e: 1, 0.8, -0.4, 0 ...   then from step 12: -2, -1.6, 0.8, 0 ...
    //   u: 2, then 1 ...         then from step 12: -3, then -1 ...
    // IAE = 0.5 (1 + 0.8 + 0.4 + 2 + 1.6 + 0.8) = 3.3 (the signed sum would be -0.7),
    // ISE = 0.5 (1 + 0.64 + 0.16 + 4 + 2.56 + 0.64) = 4.5, effort = 0.5 (4 + 7 + 9 + 7) = 13.5,
    // variation = |2| + |1 - 2| + |-3 - 1| + |-1 + 3| = 9.
    // Rise from 10 % (first sample after the step) to 90 % (second): 0.5 s; outside the 2 % band up to the
    // second sample: settled 1.5 s after the step; peak two samples in: 1 s.
    const json m = metrics_of(dead_beat("[0.1, 0.6, -0.2]"));
    EXPECT_EQ(m["controlled_steps"], 20);
    EXPECT_NEAR(m["IAE"].get<double>(), 3.3, 1e-12);
    EXPECT_NEAR(m["ISE"].get<double>(), 4.5, 1e-12);
    EXPECT_NEAR(m["control_effort"].get<double>(), 13.5, 1e-12);
    EXPECT_NEAR(m["control_variation"].get<double>(), 9.0, 1e-12);
    EXPECT_NEAR(m["max_abs_u"].get<double>(), 3.0, 1e-12);
    EXPECT_NEAR(m["max_abs_y"].get<double>(), 1.8, 1e-12);
    EXPECT_NEAR(m["max_abs_error"].get<double>(), 2.0, 1e-12);
    ASSERT_EQ(m["setpoint_steps"], 2);
    ASSERT_EQ(m["steps"].size(), 2u);
    const StepFigures f{40.0, 0.0, 0.5, 1.5};
    EXPECT_EQ(m["steps"][0]["at"], 2.0);
    EXPECT_EQ(m["steps"][1]["at"], 6.0);
    EXPECT_EQ(m["steps"][1]["from"], 1.0);
    EXPECT_EQ(m["steps"][1]["to"], -1.0);
    for (const json& st : m["steps"]) expect_step(st, f, 1.0);
    expect_step(m["last_step"], f, 1.0);
    for (const char* figure : {"overshoot_percent", "rise_time", "settling_time", "peak_time"})
        EXPECT_EQ(m["step_summary"][figure]["measured_steps"], 2) << figure;
    EXPECT_EQ(m["step_summary"]["peak_time"]["median"], 1.0);

    // Levels of the scenario's own: 30 % and 95 % are both first reached at the peak (rise time 0), and
    // y is within a band of 50 % from the second sample after the step on (settled after 1 s).
    const json lv = metrics_of(dead_beat("[0.1, 0.6, -0.2]"),
                               {{"metrics.rise_high", "0.95"}, {"metrics.rise_low", "0.3"},
                                {"metrics.settling_band", "0.5"}});
    EXPECT_EQ(lv["steps"][0]["rise_time"], 0.0);
    EXPECT_EQ(lv["steps"][0]["settling_time"], 1.0);
}

TEST(RunMetrics, InverseResponseCountsAsUndershootNotOvershoot) {
    // B/B(1) = (-0.25, 0.5, 0.75): y first moves a quarter of the step the wrong way, then 25 %, then 100 %:
    // undershoot 25 %, no overshoot; 10 % and 90 % reached at the second and third sample (rise 0.5 s);
    // outside the band up to the second sample (settled 1.5 s after the step).
    // e: 1, 1.25, 0.75, then from step 12: -2, -2.5, -1.5: IAE = 0.5 · 9 = 4.5.
    const json m = metrics_of(dead_beat("[-0.125, 0.25, 0.375]"));
    ASSERT_EQ(m["steps"].size(), 2u);
    for (const json& st : m["steps"]) expect_step(st, {0.0, 25.0, 0.5, 1.5}, NAN);
    EXPECT_NEAR(m["IAE"].get<double>(), 4.5, 1e-12);
    EXPECT_NEAR(m["max_abs_y"].get<double>(), 1.5, 1e-12);
}

TEST(RunMetrics, RampAndSineIntegralsMatchTheClosedLoopWorkedByHand) {
    // The same dead-beat loop on a falling ramp and on a sine: y(k) = 0.2 w(k-1) + 1.2 w(k-2) - 0.4 w(k-3)
    // and u(k) = 2 (w(k) - 0.5 w(k-1)) sample by sample, from rest. IAE and ISE sum |e| and e², the effort
    // u², the variation |u(k) - u(k-1)|; the ramp's error is negative throughout (y lags a falling ramp), the
    // sine's changes sign.
    const double T0 = 0.5, pi = std::acos(-1.0);
    struct Case {
        const char* setpoint;
        std::function<double(double)> w; // of t >= 0
    };
    const Case cases[] = {
        {"{kind = \"ramp\", slope = -0.2}", [](double t) { return -0.2 * t; }},
        {"{kind = \"sine\", amplitude = 1.5, period = 5.0}", [pi](double t) { return 1.5 * std::sin(2 * pi * t / 5.0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setpoint);
        const json m = metrics_of(dead_beat("[0.1, 0.6, -0.2]"), {{"setpoint", c.setpoint}});
        auto w = [&](int k) { return k < 0 ? 0.0 : c.w(T0 * k); };
        double iae = 0, ise = 0, effort = 0, variation = 0, u_prev = 0, max_e = 0, signed_sum = 0;
        for (int k = 0; k < 20; ++k) {
            const double y = 0.2 * w(k - 1) + 1.2 * w(k - 2) - 0.4 * w(k - 3);
            const double e = w(k) - y, u = 2.0 * (w(k) - 0.5 * w(k - 1));
            iae += std::fabs(e) * T0;
            ise += e * e * T0;
            signed_sum += e * T0;
            effort += u * u * T0;
            if (k > 0) variation += std::fabs(u - u_prev);
            u_prev = u;
            max_e = std::max(max_e, std::fabs(e));
        }
        EXPECT_EQ(m["setpoint_steps"], 0);
        EXPECT_NEAR(m["IAE"].get<double>(), iae, 1e-12);
        EXPECT_NEAR(m["ISE"].get<double>(), ise, 1e-12);
        EXPECT_NEAR(m["control_effort"].get<double>(), effort, 1e-12);
        EXPECT_NEAR(m["control_variation"].get<double>(), variation, 1e-12);
        EXPECT_NEAR(m["max_abs_error"].get<double>(), max_e, 1e-12);
        EXPECT_GT(iae - signed_sum, 0.1) << "the fixture must tell |e| from e";
    }
    // The ramp by hand: e = -0.1 and -0.18 at the first two samples, then the ramp's step times the
    // numerator's mean delay, 0.1 · 1.4 = 0.14, for the other 17.
    const json ramp = metrics_of(dead_beat("[0.1, 0.6, -0.2]"), {{"setpoint", cases[0].setpoint}});
    EXPECT_NEAR(ramp["tracking_error"]["max_abs"].get<double>(), 0.18, 1e-12);
    EXPECT_NEAR(ramp["IAE"].get<double>(), 0.5 * (0.1 + 0.18 + 17 * 0.14), 1e-12);
}
