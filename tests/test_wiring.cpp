// Wiring by element names: the law is chosen by the synthesis block's output layout.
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

#include "sim_support.hpp"

using namespace selftune;
using namespace selftune::sim;
using namespace selftune::test;

TEST(SimWiring, TheLawIsChosenByTheOutputLayout) {
    struct Case {
        const char* synthesis;
        const char* law;
        const char* extra;
    };
    const Case cases[] = {
        {"ug2_back", "law_coef", ""},
        {"ug3_bilin", "law_coef", ""},
        {"ug2_four", "law_four", ""},
        {"ug2_kmod", "law_threepoly", ""},
        {"ug2_filt", "law_coef", "controller.tuning.N=10"},
        {"ug2_params", "law_params", "controller.law_parameters={N = 10, beta = 1}"},
        {"pole2_k_v1", "law_coef", "controller.tuning={xi = 0.7, omega = 0.3}"},
        {"fset2_b", "law_threepoly", ""},
        {"pole2_dual", "law_ahead", "controller.tuning={xi = 0.7, omega = 0.3}"},
        {"pole3_dual", "law_ahead", "controller.tuning={xi = 0.7, omega = 0.3}"},
        {"pole2_s", "law_ahead", "controller.tuning.kappa=0.1"},
        {"pole2_r", "law_ahead", "controller.tuning={d0 = 1.0, d1 = -0.5}"},
        {"pole3_r", "law_ahead", "controller.tuning={d0 = 1.0}"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> o = {std::string("controller.synthesis=\"") + c.synthesis + "\""};
        if (*c.extra) o.push_back(c.extra);
        const Scenario s = load_scenario(default_scenario_toml(), "test", on_ug2_back(o));
        const Wiring w = resolve_wiring(s, Setpoint(s.setpoint));
        EXPECT_EQ(w.law, c.law) << c.synthesis;
        EXPECT_TRUE(w.law_chosen);
        // Every coefficient the law reads comes from the synthesis output of the same name.
        for (size_t i = 0; i < w.law_wires.size(); ++i) {
            if (w.law_wires[i].kind == Wire::Coefficient) {
                EXPECT_EQ(w.synthesis_outputs[w.law_wires[i].index], w.law_inputs[i]) << c.synthesis;
            }
        }
    }
    // law_ahead takes its degrees from the layout.
    const Scenario s = load_scenario(default_scenario_toml(), "test",
                                     {"controller.synthesis=\"pole2_dual\"", "controller.tuning={xi = 0.7, omega = 0.3}"});
    const Wiring w = resolve_wiring(s, Setpoint(s.setpoint));
    ASSERT_EQ(w.law_params.size(), 4u);
    EXPECT_EQ(w.law_params[1][0], 0.0);
    EXPECT_EQ(w.law_params[2][0], 2.0);
    EXPECT_EQ(w.law_params[3][0], 2.0);
}
