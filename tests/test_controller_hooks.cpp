// What the supervisor asks of the controller side: a u the actuator got instead of the step's enters the
// estimator's regressor exactly as if the step had given it, and a controller frozen at a design computes
// what the law gives with that design.
#include <gtest/gtest.h>

#include <vector>

#include "estimator_settings.hpp"
#include "loop/controller_side.hpp"
#include "loop/estimator.hpp"
#include "loop/setpoint.hpp"
#include "loop/wiring.hpp"
#include "scenario/scenario.hpp"
#include "support.hpp"

using namespace selftune;
using namespace selftune::sim;
using selftune::test::same_bits;

TEST(ControllerHooks, AReplacedInputIsTheInputShifted) {
    for (const bool differenced : {false, true}) {
        SCOPED_TRACE(differenced ? "differenced" : "plain");
        EstimatorSettings o = selftune::test::estimator(0.98, false, 100.0, 1e6);
        o.differenced = differenced;
        Estimator replaced(2, o, {}), direct(2, o, {});
        const double ys[] = {0.0, 0.3, 0.5, 0.45, 0.2, -0.1, 0.05, 0.4};
        const double us[] = {1.0, -1.0, 0.5, 0.25, -0.75, 1.5, -0.2, 0.1};
        for (size_t k = 0; k < 8; ++k) {
            replaced.update(ys[k]);
            direct.update(ys[k]);
            // Every other step the actuator took 0.3 less than the controller asked.
            const double applied = k % 2 ? us[k] - 0.3 : us[k];
            replaced.shift(ys[k], us[k]);
            if (k % 2) replaced.replace_input(applied);
            direct.shift(ys[k], applied);
        }
        for (int i = 0; i < replaced.size(); ++i) EXPECT_TRUE(same_bits(replaced.theta()[i], direct.theta()[i])) << i;
    }
}

TEST(ControllerHooks, FrozenAtTheDesignOfAFrozenEstimateGivesTheSameU) {
    // With the estimate frozen at the true model every step designs the same coefficients: a controller
    // frozen at them must give the law's u of the running controller, step for step, as must one told
    // every u it already gave.
    const std::vector<std::string> set = {"estimator.theta0=\"true\"", "estimator.frozen=true", "excitation.steps=0"};
    const Scenario s = load_scenario(default_scenario_toml(), "test", set);
    const Wiring w = resolve_wiring(s, Setpoint(s.setpoint));
    PluginBlocks running_blocks(w, SearchPath{}), frozen_blocks(w, SearchPath{});
    ControllerSide running(s, w, running_blocks), frozen(s, w, frozen_blocks);
    Setpoint sp(s.setpoint);
    double y = 0.0;
    std::vector<double> design;
    for (int k = 0; k < 200; ++k) {
        const double t = k * s.T0;
        const double wk = sp.at(t);
        const double u = running.step(y, wk);
        if (design.empty()) {
            const std::span<const double> c = running.record().coef;
            design.assign(c.begin(), c.end());
        }
        const double uf = frozen.step_frozen(y, wk, design);
        ASSERT_TRUE(same_bits(u, uf)) << "step " << k;
        running.applied(u);
        y = 0.8 * y + 0.3 * u; // a stand-in plant: only the two controllers' agreement is asked
    }
}
