// Tests of a sweep as a stream: values of a range made one at a time, rows handed on in run order however
// the runs finish, the tables written row by row equal to the tables of the whole; and a shard merged only
// when every field holds what its sweep wrote.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "results/metric_table.hpp"
#include "studies/sweep.hpp"
#include "studies/sweep_stream.hpp"
#include "scenario/scenario.hpp"
#include "sim_support.hpp"

namespace {

using namespace selftune::sim;

using selftune::test::built_in_study;

// The plug-ins beside the test, as the command finds them.
selftune::SearchPath plugins() { return {}; }

// The longest ranges there may be give their values by index, without making the others.
TEST(SweepValues, TheLongestRangesGiveAnyValueByIndex) {
    const SweepAxis seeds = parse_vary("seed=1..100000000");
    ASSERT_EQ(seeds.values.size(), 100'000'000u);
    EXPECT_EQ(seeds.values[99'999'999], "100000000");
    const SweepAxis f = parse_vary("estimator.forgetting=0.9:1:1e-8"); // 10^7 + 1 values
    ASSERT_EQ(f.values.size(), 10'000'001u);
    EXPECT_EQ(f.values[0], "0.9");
    EXPECT_EQ(f.values[5'000'000], "0.95");
    EXPECT_EQ(f.values[10'000'000], "1.0");
    EXPECT_EQ(sweep_values({seeds, parse_vary("x=a,b")}, 2 * 99'999'999 + 1),
              (std::vector<std::string>{"100000000", "b"}));
}

// Runs of very different lengths finish out of order on many threads; the rows still come in run order,
// each once, and the streamed tables are the text of the whole table.
TEST(SweepStream, RowsComeInRunOrderAndTheStreamedTablesAreTheWholeTables) {
    const StudyBase base = built_in_study({});
    const std::vector<SweepAxis> axes = {parse_vary("steps=400,5,5,5,200,5"), parse_vary("seed=1..3")};
    struct Case {
        Shard shard;
        std::vector<std::string> group_by;
    };
    for (const Case& c : {Case{Shard{}, {}}, Case{Shard{1, 3}, {"steps"}}, Case{Shard{0, 40}, {"seed"}}}) {
        const SweepTable head = prepare_sweep(base, axes, c.shard, plugins());
        SweepTable whole = head;
        std::string csv, json;
        SweepWriter writer(head, [&](std::string_view t) { csv += t; }, [&](std::string_view t) { json += t; },
                           c.group_by);
        std::vector<size_t> order;
        run_sweep_rows(base, head, plugins(), 6, {}, [&](const SweepRow& r) {
            order.push_back(r.run);
            whole.rows.push_back(r);
            writer.add(r);
        });
        writer.finish();
        const auto [first, end] = shard_runs(head.total_runs, c.shard);
        std::vector<size_t> expected;
        for (size_t run = first; run < end; ++run) expected.push_back(run);
        EXPECT_EQ(order, expected) << c.shard.index << "/" << c.shard.count;
        EXPECT_EQ(csv, sweep_csv(whole));
        EXPECT_EQ(json, sweep_json(whole).dump(2) + "\n");
        if (!c.group_by.empty()) {
            EXPECT_EQ(writer.summary_csv(), sweep_summary_csv(whole, c.group_by));
        }
    }
}

// A shard whose fields disagree with its own content, or hold what no sweep writes, is refused naming the
// shard and the field, before anything is sized by what it claims.
TEST(SweepMerge, ShardsThatContradictThemselvesAreRefused) {
    const StudyBase base = built_in_study({"steps=30"});
    const std::vector<SweepAxis> axes = {parse_vary("seed=1..5")};
    const nlohmann::json shard = sweep_json(run_sweep(base, axes, Shard{1, 2}, plugins(), 2));
    ASSERT_NO_THROW(sweep_from_json(shard, "shard"));
    std::string count_column;
    for (const std::string& c : summary_columns())
        if (find_metric(c)->kind == MetricKind::Count && count_column.empty()) count_column = c;
    ASSERT_FALSE(count_column.empty());
    struct Case {
        std::string pointer;
        nlohmann::json value; // null with remove: the field taken away
        std::string field;    // named in the refusal
        bool remove = false;
    };
    const Case cases[] = {
        {"/runs", 100000000, "runs"},
        {"/runs", -1, "runs"},
        {"/sweep_id", "0123456789abcdef", "sweep_id"},
        {"/scenario/steps", 31, "sweep_id"},
        {"/axes/0/values/1", "=1+2", "sweep_id"},
        {"/axes/0/values/1", "2,3", "axes"},
        {"/axes/0/key", "=seed", "axes"},
        {"/shard/index", 2, "shard"},
        {"/shard/first_run", 0, "shard"},
        {"/rows/0", nullptr, "rows", true},
        {"/rows/0/run", 4, "rows[0].run"},
        {"/rows/1/values/seed", "9", "rows[1].values.seed"},
        {"/rows/0/metrics/verdict", "=HYPERLINK(\"http://x\")", "rows[0].metrics.verdict"},
        {"/rows/0/metrics/verdict", "ok;", "rows[0].metrics.verdict"},
        {"/rows/0/metrics/" + count_column, 1.5, "rows[0].metrics." + count_column},
        {"/rows/0/metrics/IAE", 1e308 * 10, "rows[0].metrics.IAE"},
        {"/selftune_version", "0.0.1", "selftune_version"},
        {"/blocks", nullptr, "blocks", true},
    };
    for (const Case& c : cases) {
        nlohmann::json forged = shard;
        const nlohmann::json::json_pointer at(c.pointer);
        if (c.remove) {
            forged[at.parent_pointer()].erase(forged[at.parent_pointer()].is_array()
                                                  ? forged[at.parent_pointer()].begin()
                                                  : forged[at.parent_pointer()].find(c.pointer.substr(1)));
        } else {
            forged[at] = c.value;
        }
        try {
            sweep_from_json(forged, "shard1/sweep.json");
            ADD_FAILURE() << c.pointer << " = " << c.value.dump() << " was taken";
        } catch (const ScenarioError& e) {
            EXPECT_NE(std::string(e.what()).find("shard1/sweep.json: " + c.field + ":"), std::string::npos)
                << c.pointer << ": " << e.what();
        }
    }
    // Shards of one sweep run with other plug-ins are not merged.
    SweepTable a = sweep_from_json(sweep_json(run_sweep(base, axes, Shard{0, 2}, plugins(), 2)), "a");
    SweepTable b = sweep_from_json(shard, "b");
    b.blocks = "0000000000000000";
    EXPECT_THROW(merge_sweeps({a, b}, {"a", "b"}), ScenarioError);
}

} // namespace
