// The public API: a block's step against its calls one by one, the catalogue against loaded blocks, scenario
// changes through the key table (a refused one leaves the scenario as it was), streamed against collected runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <thread>

#include "selftune/selftune.hpp"
#include "support.hpp"

using namespace selftune;

TEST(PublicBlock, StepEqualsOutputsThenUpdateAndRestartRepeatsTheRun) {
    Block a = Block::open("law_coef", {{1.0}});
    Block b = Block::open("law_coef", {{1.0}});
    const std::vector<std::vector<double>> inputs = {{1, 1.5, -1, 0.25, -1, 0, 0}, {0.5, 1.5, -1, 0.25, -1, 0, 1.5}};
    std::vector<double> first;
    for (const auto& in : inputs) {
        std::copy(in.begin(), in.end(), b.input().begin());
        b.outputs();
        const double ref = b.output()[0];
        b.update();
        EXPECT_EQ(a.step(in)[0], ref);
        first.push_back(ref);
    }
    a.restart();
    for (size_t k = 0; k < inputs.size(); ++k) EXPECT_EQ(a.step(inputs[k])[0], first[k]);
    EXPECT_THROW(a.step(std::vector<double>(3, 0.0)), HostError);
    EXPECT_THROW(Block("law_coef", {{1.0}}).outputs(), HostError); // not started: out of order
}

TEST(PublicCatalogue, EveryEntryMatchesWhatItsLoadedBlockDeclares) {
    ASSERT_EQ(catalogue::entries().size(), 36u);
    for (const catalogue::Entry& e : catalogue::entries()) {
        std::vector<ParamValue> params;
        std::vector<double> first;
        for (const catalogue::Parameter& p : e.parameters) {
            const double v = p.kind == catalogue::ParameterKind::Count ? std::max(p.min, 1) : 1.0;
            params.push_back({v});
            first.push_back(v);
        }
        Block b = Block::open(e.name, params);
        EXPECT_EQ(e.input_width_for(first), b.info().input_width) << e.name;
        EXPECT_EQ(e.output_width, b.info().output_width) << e.name;
        EXPECT_EQ(e.discrete_states_for(first), b.info().discrete_states) << e.name;
        EXPECT_EQ(e.input_names_for(first), catalogue::input_names(b)) << e.name;
        EXPECT_EQ(e.is_law, b.info().has_state) << e.name;
        EXPECT_EQ(e.law.has_value(), !e.is_law) << e.name;
    }
    EXPECT_EQ(catalogue::find("no_such_block"), nullptr);
    EXPECT_THROW(catalogue::find("pole2_r")->input_names_for({std::nan("")}), HostError);
}

// Each default names what its block has: an input element, or a dialog parameter when it sets one (a
// misspelt name would silently never be applied). Frequencies follow the sample period.
TEST(PublicCatalogue, TuningDefaultsNameTheBlocksOwnInputsAndParameters) {
    size_t with_defaults = 0;
    for (const catalogue::Entry& e : catalogue::entries()) {
        const std::vector<catalogue::TuningDefault> defaults = catalogue::tuning_defaults(e.name, 1.0);
        with_defaults += !defaults.empty();
        // Counts as large as the list, so that a port sized by nD holds every coefficient it names.
        std::vector<double> first;
        for (const catalogue::Parameter& p : e.parameters)
            first.push_back(p.kind == catalogue::ParameterKind::Count ? std::max<double>(p.min, defaults.size()) : 1.0);
        const std::vector<std::string> inputs = e.input_names_for(first);
        for (const catalogue::TuningDefault& t : defaults) {
            SCOPED_TRACE(e.name + ": " + t.name);
            if (t.parameter)
                EXPECT_TRUE(std::any_of(e.parameters.begin(), e.parameters.end(),
                                        [&](const catalogue::Parameter& p) { return p.name == t.name; }));
            else
                EXPECT_NE(std::find(inputs.begin(), inputs.end(), t.name), inputs.end());
        }
    }
    EXPECT_EQ(with_defaults, 12u); // a family that drops them loses some
    const auto at = [](const char* block, double T0, const char* name) {
        for (const catalogue::TuningDefault& t : catalogue::tuning_defaults(block, T0))
            if (t.name == name) return t.value;
        return std::nan("");
    };
    EXPECT_EQ(at("pole2_dual", 0.5, "omega"), 0.2 / 0.5);
    EXPECT_EQ(at("pole2_dual", 0.5, "xi"), 0.7);
    EXPECT_THROW(catalogue::tuning_defaults("no_such_block", 1.0), std::invalid_argument);
}

TEST(PublicScenario, ChangesGoThroughTheKeyTableAndARefusedOneChangesNothing) {
    Scenario s;
    s.set("estimator.forgetting", 0.98).set("steps", 40).set("controller.synthesis", "pole2_k_v1");
    EXPECT_EQ(s.steps(), 40);
    EXPECT_EQ(s.synthesis(), "pole2_k_v1");
    const std::string before = s.to_json();
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"estimator.forgetting", "0.1"}, {"estimator.forgeting", "0.9"}, {"steps", "0"}}) {
        try {
            s.set(key, std::string_view(value));
            ADD_FAILURE() << key << "=" << value << " accepted";
        } catch (const ScenarioError& e) {
            EXPECT_NE(std::string(e.what()).find(key.substr(0, 8)), std::string::npos) << e.what();
        }
        EXPECT_EQ(s.to_json(), before);
    }
    EXPECT_EQ(s.changes().size(), 3u);
    EXPECT_FALSE(Scenario::keys().empty());
}

TEST(PublicSimulation, StreamedRowsEqualCollectedColumnsAndSummaries) {
    Scenario s;
    s.set("steps", 80);
    std::vector<std::vector<double>> rows;
    Simulation streamed(s);
    const Summary a = streamed.run([&](const Step& st) {
        rows.emplace_back(st.row.begin(), st.row.end());
        EXPECT_EQ(st.row[2], st.y);
    });
    EXPECT_THROW(streamed.run(), std::logic_error);
    const Results r = simulate_collect(s);
    ASSERT_EQ(r.rows(), 80u);
    ASSERT_EQ(rows.size(), 80u);
    for (size_t k = 0; k < rows.size(); ++k)
        for (size_t i = 0; i < r.names.size(); ++i) EXPECT_TRUE(selftune::test::same_bits(rows[k][i], r.columns[i][k])) << r.names[i] << " at step " << k;
    EXPECT_EQ(a.json, r.summary.json);
    EXPECT_EQ(a.metrics.IAE, r.summary.metrics.IAE);
    EXPECT_NE(a.json.find("\"selftune_version\": \"" SELFTUNE_VERSION_STRING "\""), std::string::npos);
    EXPECT_THROW(r.column("no_such_column"), std::out_of_range);
}

// The runs of a scenario and of its copies share the wiring the first of them worked out, until a change: a
// run after the change is the run of the changed scenario, as one made from a scenario never run before.
TEST(PublicScenario, ARunAfterAChangeIsTheRunOfTheChangedScenario) {
    Scenario base;
    base.set("steps", 60);
    const std::string base_json = Simulation(base).run().json;
    for (const char* change : {"controller.synthesis=ug2_back", "controller.tuning.xi=0.5", "T0=0.5",
                               "setpoint.kind=ramp", "controller.synthesis=pole2_r"}) {
        SCOPED_TRACE(change);
        Scenario changed = base;
        changed.set(std::vector<std::string>{change});
        const Summary fresh = Simulation(Scenario::from_toml("", "(built-in scenario)", {"steps=60", change})).run();
        const Simulation run(changed);
        EXPECT_EQ(run.synthesis(), fresh.synthesis);
        EXPECT_EQ(run.law(), fresh.law);
        Simulation again(changed);
        EXPECT_EQ(again.run().json, fresh.json);
        EXPECT_EQ(Simulation(base).run().json, base_json);
    }
}

// A summary left for later is the one the run's summary.json holds (the plot the files have is in the
// scenario it shows), on a loop that ends as the built-in one does and on one that diverges (its verdict,
// design health and margins worked out from the loop as it ended), however many threads ask for it at once.
TEST(PublicSimulation, SummaryLeftForLaterEqualsTheOneWrittenWithTheRun) {
    for (const std::vector<std::string>& changes :
         {std::vector<std::string>{"steps=300"}, std::vector<std::string>{"steps=300", "verdict.y_max=0.5"}}) {
        SCOPED_TRACE(changes.back());
        const selftune::test::TempDir dir;
        Scenario s;
        s.set(changes).set("output.dir", std::string_view(dir.path));
        const Summary now = simulate_to_files(s).summary;
        Simulation later(s);
        EXPECT_THROW(later.summary(), std::logic_error);
        later.run_steps();
        EXPECT_THROW(later.run_steps(), std::logic_error);
        std::vector<const Summary*> seen(4);
        {
            std::vector<std::thread> threads;
            for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &later.summary(); });
            for (std::thread& t : threads) t.join();
        }
        for (const Summary* one : seen) EXPECT_EQ(one, seen[0]);
        EXPECT_EQ(seen[0]->json, now.json);
        EXPECT_TRUE(selftune::test::same_bits(seen[0]->metrics.value("ms_actual"), now.metrics.value("ms_actual")));
        EXPECT_EQ(seen[0]->metrics.values.size(), now.metrics.values.size());
    }
}

// Beside its text every error says where it was raised: the scenario key (or the option standing for it),
// the block and the host's operation on it.
TEST(PublicErrors, CarryTheKeyTheBlockAndTheCallWhereRaised) {
    struct Case {
        const char* what;
        std::function<void()> fault;
        const char *key, *block, *call;
    };
    const std::vector<Case> cases = {
        {"scenario key", [] { Scenario().set("estimator.forgetting", 0.1); }, "estimator.forgetting", "", ""},
        {"option for a key", [] { Scenario().set_as({"steps", 0LL, "--steps"}); }, "--steps", "", ""},
        {"no such plug-in", [] { Block("no_such_block", {}); }, "", "no_such_block", "loading"},
        {"refused sizing", [] { Block("pole2_r", {}); }, "", "pole2_r", "sizing"},
        {"out of order", [] { Block("law_coef", {{1.0}}).outputs(); }, "", "law_coef", "outputs"},
        {"no such synthesis block", [] { Simulation(Scenario().set("controller.synthesis", "no_such_block")); },
         "controller.synthesis", "", ""},
        {"a law as synthesis block", [] { Simulation(Scenario().set("controller.synthesis", "law_coef")); },
         "controller.synthesis", "", ""},
        {"no such law", [] { Simulation(Scenario().set("controller.law", "no_such_block")); }, "controller.law", "", ""},
        {"a synthesis block as law", [] { Simulation(Scenario().set("controller.law", "ug2_back")); },
         "controller.law", "", ""},
        {"no such design", [] { compare(Scenario(), CompareOptions{{"no_such_block"}, {}, 0, {}, false}); }, "--designs", "", ""},
        {"a law as design", [] { compare(Scenario(), CompareOptions{{"law_coef"}, {}, 0, {}, false}); }, "--designs", "", ""},
    };
    for (const Case& c : cases) {
        try {
            c.fault();
            ADD_FAILURE() << c.what << ": no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.key(), c.key) << c.what << ": " << e.what();
            EXPECT_EQ(e.block(), c.block) << c.what << ": " << e.what();
            EXPECT_EQ(e.call(), c.call) << c.what << ": " << e.what();
        }
    }
}
