// What the simulator's tests share: a scenario run step by step through the plug-ins with its signals
// kept, the message a scenario is refused with, and the scenarios several tests start from (the built-in
// one also as the base of a study).
#pragma once

#include <string>
#include <vector>

#include "loop/loop.hpp"
#include "loop/setpoint.hpp"
#include "loop/wiring.hpp"
#include "scenario/scenario.hpp"
#include "studies/study.hpp"
#include "support.hpp"

namespace selftune::test {

using namespace selftune::sim;

// The built-in scenario with `overrides`, as a compare or sweep starts from it.
inline StudyBase built_in_study(std::vector<std::string> overrides = {}) {
    StudyBase b;
    b.text = default_scenario_toml();
    b.source = "(built-in scenario)";
    b.overrides = std::move(overrides);
    return b;
}

struct Trace {
    std::vector<double> w, y, u;
    std::vector<std::vector<double>> coef, theta;
    std::vector<double> final_theta, truth;
    Wiring wiring;
};

inline Trace run(const std::string& toml, const std::vector<std::string>& overrides = {}) {
    const Scenario s = load_scenario(toml, "test", overrides);
    Setpoint sp(s.setpoint);
    Trace t;
    t.wiring = resolve_wiring(s, sp);
    PluginBlocks blocks(t.wiring, SearchPath{});
    Loop loop(s, t.wiring, blocks);
    for (long long k = 0; k < s.steps; ++k) {
        const StepRecord& r = loop.step();
        t.w.push_back(r.w);
        t.y.push_back(r.y);
        t.u.push_back(r.u);
        t.coef.emplace_back(r.coef.begin(), r.coef.end());
        t.theta.emplace_back(r.theta.begin(), r.theta.end());
    }
    t.final_theta.assign(loop.estimator().theta(), loop.estimator().theta() + loop.estimator().size());
    if (loop.true_theta()) t.truth = *loop.true_theta();
    return t;
}

inline std::string run_error(const std::string& toml, const std::vector<std::string>& overrides) {
    try {
        run(toml, overrides);
    } catch (const ScenarioError& e) {
        return e.what();
    }
    return "";
}

// The built-in scenario with the textbook Ziegler-Nichols block and no tuning inputs, then `more`: the
// base of the tests that swap the synthesis block or misconfigure it.
inline std::vector<std::string> on_ug2_back(std::vector<std::string> more) {
    std::vector<std::string> o = {"controller.synthesis=\"ug2_back\"", "controller.tuning={}"};
    o.insert(o.end(), more.begin(), more.end());
    return o;
}

// A frozen estimator that holds the true second-order model; a step of w at 10 s.
inline const std::string kFrozenTrue2 = std::string("T0 = 1.0\nsteps = 60\n") + kFrozenTrue2Tables + R"(
[setpoint]
kind = "steps"
times = [10.0]
values = [1.0]
)";

} // namespace selftune::test
