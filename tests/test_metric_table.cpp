// The metrics table: every row reaches each place it is shown (summary.json, result.mat's summary, the
// study row, the public Metrics) with the same value, its names can be keys everywhere, and the reference
// pages' metrics tables are the table.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "results/metric_table.hpp"
#include "results/prepared_run.hpp"
#include "scenario/scenario.hpp"
#include "selftune/simulator.hpp"
#include "studies/study.hpp"
#include "support.hpp"

using namespace selftune::sim;
using nlohmann::json;
using selftune::test::same_bits;

namespace {

selftune::SearchPath plugins() {
    selftune::SearchPath p;
    p.dirs = {std::filesystem::path(SELFTUNE_EXE).parent_path().string()};
    return p;
}

std::string page(const char* name) {
    std::ifstream in(std::string(SELFTUNE_SOURCE_DIR) + "/docs/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A number of a JSON file as the table's value: null is NaN.
double from_json(const json& v) { return v.is_null() ? NAN : v.get<double>(); }

} // namespace

// Runs with steps, with the actuator at its limits and with u held, so that counts are not all zero and
// figures not all measured alike.
TEST(MetricTable, EveryRowReachesEveryPlaceItIsShownWithTheSameValue) {
    const std::vector<std::vector<std::string>> runs = {
        {"steps=400"},
        {"steps=400", "actuator.umin=-0.3", "actuator.umax=0.3"},
        {"steps=200", "setpoint.kind=sine", "setpoint.period=50.0"},
    };
    for (const std::vector<std::string>& overrides : runs) {
        const Scenario s = load_scenario(default_scenario_toml(), "(built-in scenario)", overrides);
        PreparedRun r(s, plugins());
        const Metrics m = run_loop(r);
        const json summary = json::parse(summary_json(r.scenario, r.wiring, m, {}))["metrics"];
        const std::vector<std::pair<std::string, double>> mat = metric_scalars(m);
        const RunSummary row = summarize(r, m);

        selftune::Scenario pub = selftune::Scenario::builtin();
        for (const std::string& o : overrides) {
            const size_t eq = o.find('=');
            pub.set(o.substr(0, eq), std::string_view(o).substr(eq + 1));
        }
        const selftune::Summary api = selftune::simulate(pub, {}, plugins());

        for (const MetricRow& metric : metric_table()) {
            const double want = metric_value(metric, m);
            SCOPED_TRACE(std::string(metric.name) + " with " + overrides.back());
            if (metric.shown_in(kInSummary)) {
                ASSERT_TRUE(summary.contains(metric.name));
                const json& v = summary.at(metric.name);
                EXPECT_EQ(metric.kind == MetricKind::Count, v.is_number_integer());
                EXPECT_TRUE(same_bits(from_json(v), want));
            } else {
                EXPECT_FALSE(summary.contains(metric.name));
            }
            size_t in_mat = 0;
            for (const auto& [name, v] : mat)
                if (name == metric.name) in_mat += same_bits(v, want) ? 1 : 100;
            EXPECT_EQ(in_mat, metric.shown_in(kInMat) ? 1u : 0u);
            if (metric.shown_in(kInStudies)) {
                EXPECT_TRUE(same_bits(row.value(metric.column()), want));
            }
            EXPECT_TRUE(same_bits(api.metrics.value(metric.name), want));
        }
        EXPECT_EQ(api.metrics.values.size(), metric_table().size());
    }
}

TEST(MetricTable, NamesAreIdentifiersUniqueAcrossEveryPlace) {
    const std::regex identifier("[A-Za-z][A-Za-z0-9_]*");
    std::set<std::string> names, columns, headings;
    for (const MetricRow& m : metric_table()) {
        EXPECT_TRUE(std::regex_match(m.name, identifier)) << m.name;
        EXPECT_TRUE(names.insert(m.name).second) << m.name << " twice";
        if (m.shown_in(kInStudies)) {
            EXPECT_TRUE(std::regex_match(m.column(), identifier)) << m.column();
            EXPECT_TRUE(columns.insert(m.column()).second) << m.column() << " twice";
        }
        if (m.heading) {
            EXPECT_TRUE(m.shown_in(kInStudies)) << m.name << ": compare prints only study columns";
            EXPECT_TRUE(headings.insert(m.heading).second) << m.heading << " twice";
        }
        if (m.printed) {
            EXPECT_NE(std::string(m.printed).find("{}"), std::string::npos) << m.name;
        }
        EXPECT_NE(std::string(m.meaning), "") << m.name;
    }
    // The keys summary.json's metrics hold beside the table's rows.
    for (const char* structured : {"steps", "step_levels", "step_summary", "last_step", "tracking_error", "estimate"})
        EXPECT_FALSE(names.count(structured)) << structured;
    // A study column that is not a row, and a row looked up by its study column.
    EXPECT_THROW(RunSummary().value("IAE_total"), std::out_of_range);
    ASSERT_NE(find_metric("estimate_error"), nullptr);
    EXPECT_STREQ(find_metric("estimate_error")->name, "estimate_error_norm");
}

TEST(MetricTable, ReferencePagesShowTheTable) {
    for (const char* name : {"scenario.md", "studies.md"}) {
        const std::string p = page(name);
        ASSERT_NE(p.find("<!-- metrics: "), std::string::npos) << name;
        EXPECT_TRUE(update_metric_tables(p) == p) << "docs/" << name << " is behind the metrics table: run scripts/update-docs.sh";
    }
    // A row edited by hand is put back; a table the metrics table does not have is refused, naming it.
    const std::string p = page("studies.md");
    std::string edited = p;
    edited.replace(edited.find("| `ISE` |"), 9, "| `ISE2` |");
    EXPECT_TRUE(update_metric_tables(edited) == p);
    std::string unknown = p;
    unknown.replace(unknown.find("<!-- metrics: studies -->"), 25, "<!-- metrics: study -->");
    try {
        update_metric_tables(unknown);
        ADD_FAILURE() << "an unknown metrics table was accepted";
    } catch (const ScenarioError& e) {
        EXPECT_NE(std::string(e.what()).find("'study'"), std::string::npos) << e.what();
    }
}
