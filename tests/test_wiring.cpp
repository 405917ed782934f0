// Wiring by element names: the law is chosen by the synthesis block's output layout.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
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

TEST(SimWiring, AnotherSynthesisBlockKeepsWhatMeansTheSameAndDefaultsTheRest) {
    // The built-in scenario's tuning is written for pole2_m_v1 (xi 0.8, omega 0.2); each case names another
    // block, and the law file's law_params when the layout needs it.
    const std::string pid_file = R"(
[controller]
synthesis = "ug2_params"
law = "law_params"
law_parameters = { N = 5.0, beta = 0.5 }
)";
    struct Case {
        std::string text;
        std::vector<std::string> set;
        std::vector<std::pair<std::string, double>> defaulted;
        std::vector<std::string> set_aside;
        std::map<std::string, double> tuning; // what the run's controller settles to
    };
    const Case cases[] = {
        {default_scenario_toml(), {"controller.synthesis=ug2_back"}, {}, {"tuning.omega", "tuning.xi"}, {}},
        {default_scenario_toml(), {"controller.synthesis=pole2_dual"}, {}, {}, {{"omega", 0.2}, {"xi", 0.8}}},
        {default_scenario_toml(),
         {"controller.synthesis=pole2_dual", "controller.tuning={}"},
         {{"tuning.xi", 0.7}, {"tuning.omega", 0.2}},
         {},
         {{"omega", 0.2}, {"xi", 0.7}}},
        // Set before or after the block, an override is meant for the run's block.
        {default_scenario_toml(),
         {"controller.tuning.xi=0.9", "controller.synthesis=pole2_k_v1"},
         {},
         {},
         {{"omega", 0.2}, {"xi", 0.9}}},
        // omega is per sample period: the default at T0 = 2 s is 0.1 rad/s.
        {default_scenario_toml(),
         {"T0=2", "controller.synthesis=pole2_dual", "controller.tuning={}"},
         {{"tuning.xi", 0.7}, {"tuning.omega", 0.1}},
         {},
         {{"omega", 0.1}, {"xi", 0.7}}},
        {default_scenario_toml(),
         {"controller.synthesis=pole2_r"},
         {{"tuning.d0", 1.0}, {"tuning.d1", -1.5}, {"tuning.d2", 0.75}, {"tuning.d3", -0.125}},
         {"tuning.omega", "tuning.xi"},
         {{"d0", 1.0}, {"d1", -1.5}, {"d2", 0.75}, {"d3", -0.125}}},
        // The D of pole3_r is meant for its degrees, never taken by pole2_r.
        {"[controller]\nsynthesis = \"pole3_r\"\ntuning = { d0 = 1.0, d1 = -0.5, d2 = 0.0625, d3 = 0.0, d4 = 0.0, d5 = 0.0 }\n",
         {"controller.synthesis=pole2_r"},
         {{"tuning.d0", 1.0}, {"tuning.d1", -1.5}, {"tuning.d2", 0.75}, {"tuning.d3", -0.125}},
         {"tuning.d0", "tuning.d1", "tuning.d2", "tuning.d3", "tuning.d4", "tuning.d5"},
         {{"d0", 1.0}, {"d1", -1.5}, {"d2", 0.75}, {"d3", -0.125}}},
        // A law named for the file's block that cannot take the new block's output gives way; its
        // parameters go with it.
        {pid_file, {"controller.synthesis=ug2_back"}, {}, {"law", "law_parameters.N", "law_parameters.beta"}, {}},
        {"[controller]\nsynthesis = \"ug2_params\"\n", {}, {{"law_parameters.N", 10.0}, {"law_parameters.beta", 1.0}}, {}, {}},
    };
    for (const Case& c : cases) {
        const std::string what = c.set.empty() ? c.text.substr(0, 40) : c.set.back();
        Scenario s = load_scenario(c.text, "test", c.set);
        const Wiring w = resolve_wiring(s, Setpoint(s.setpoint));
        EXPECT_EQ(w.defaulted, c.defaulted) << what;
        EXPECT_EQ(w.set_aside, c.set_aside) << what;
        settle_controller(s, w);
        EXPECT_EQ(s.controller.tuning, c.tuning) << what;
        // The settled controller runs the same blocks with the same values and nothing left to settle.
        const Wiring again = resolve_wiring(s, Setpoint(s.setpoint));
        EXPECT_TRUE(again.set_aside.empty()) << what;
        EXPECT_EQ(again.law, w.law) << what;
        ASSERT_EQ(again.synthesis_wires.size(), w.synthesis_wires.size()) << what;
        for (size_t i = 0; i < w.synthesis_wires.size(); ++i)
            EXPECT_EQ(again.synthesis_wires[i].value, w.synthesis_wires[i].value) << what << " " << w.synthesis_inputs[i];
        ASSERT_EQ(again.law_params.size(), w.law_params.size()) << what;
        for (size_t i = 0; i < w.law_params.size(); ++i) EXPECT_EQ(again.law_params[i], w.law_params[i]) << what;
    }
}

TEST(SimWiring, AKeyNoBlockOfTheRunReadsIsAnError) {
    struct Case {
        std::vector<std::string> set;
        const char* message;
    };
    const Case cases[] = {
        // Set for the run's block, whichever order: not set aside.
        {{"controller.tuning.kappa=0.1", "controller.synthesis=ug2_back"},
         "controller.tuning.kappa: ug2_back has no input named kappa (its inputs: a1 b1 a2 b2 T0)"},
        {{"controller.synthesis=ug2_back", "controller.tuning.omgea=0.1"},
         "controller.tuning.omgea: ug2_back has no input named omgea (its inputs: a1 b1 a2 b2 T0); did you mean omega?"},
        // Written for the scenario's block, but no block has such an input: misspelt, not set aside.
        {{"controller.tuning={xi = 0.8, omgea = 0.2}", "controller.synthesis=pole2_m_v1", "controller.parameters={}"},
         "controller.tuning.omgea: pole2_m_v1 has no input named omgea"},
    };
    for (const Case& c : cases) {
        const std::string msg = run_error(default_scenario_toml(), c.set);
        EXPECT_EQ(msg.rfind(c.message, 0), 0u) << msg;
    }
    // In a file whose own block is another, the misspelt key is found among every block's inputs.
    const std::string file = "[controller]\nsynthesis = \"pole2_m_v1\"\ntuning = { xi = 0.8, omgea = 0.2 }\n";
    const std::string msg = run_error(file, {"controller.synthesis=pole2_k_v1"});
    EXPECT_NE(msg.find("controller.tuning.omgea: pole2_k_v1 has no input named omgea"), std::string::npos) << msg;
    EXPECT_NE(msg.find("did you mean omega?"), std::string::npos) << msg;
}
