// Tests of the studies: compare (rows, skipped designs, files), sweep values, a sweep's runs against the
// same runs made alone, shards merged back into the whole, and merges that must be refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "studies/compare.hpp"
#include "studies/sweep.hpp"
#include "studies/study_format.hpp"
#include "sim_support.hpp"
#include "support.hpp"

namespace {

using namespace selftune::sim;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

fs::path fresh_dir(const std::string& name) {
    const fs::path d = fs::path(::testing::TempDir()) / ("selftune_study_" + std::to_string(::getpid()) + "_" + name);
    fs::remove_all(d);
    return d;
}

int run_selftune(const std::string& args) {
    const int raw = std::system((std::string(SELFTUNE_EXE) + " " + args + " >/dev/null 2>&1").c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

StudyBase built_in(std::vector<std::string> overrides) { return selftune::test::built_in_study(std::move(overrides)); }

selftune::SearchPath plugins() {
    selftune::SearchPath p;
    p.dirs = {fs::path(SELFTUNE_EXE).parent_path().string()};
    return p;
}

struct VaryCase {
    const char* text;
    std::string key;
    std::vector<std::string> values; // empty: refused
    const char* message = "";         // part of the refusal
};

class Vary : public ::testing::TestWithParam<VaryCase> {};

TEST_P(Vary, ParsesOrRefuses) {
    const VaryCase& c = GetParam();
    if (c.values.empty()) {
        try {
            parse_vary(c.text);
            FAIL() << c.text << " was accepted";
        } catch (const ScenarioError& e) {
            EXPECT_NE(std::string(e.what()).find(std::string("--vary ") + c.text), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        return;
    }
    const SweepAxis a = parse_vary(c.text);
    EXPECT_EQ(a.key, c.key);
    EXPECT_EQ(a.values, c.values);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Vary,
    ::testing::Values(
        // The end of a decimal range is reached exactly, not missed by 0.95 + 5·0.01 = 1.0000000000000002.
        VaryCase{"estimator.forgetting=0.95:1.0:0.01", "estimator.forgetting",
                 {"0.95", "0.96", "0.97", "0.98", "0.99", "1.0"}},
        VaryCase{"x=0:1:0.1", "x", {"0.0", "0.1", "0.2", "0.3", "0.4", "0.5", "0.6", "0.7", "0.8", "0.9", "1.0"}},
        VaryCase{"x=1:0:-0.25", "x", {"1.0", "0.75", "0.5", "0.25", "0.0"}},
        VaryCase{"x=0:1:0.3", "x", {"0.0", "0.3", "0.6", "0.9"}},
        VaryCase{"x=1e-3:3e-3:1e-3", "x", {"0.001", "0.002", "0.003"}},
        VaryCase{"seed=1..4", "seed", {"1", "2", "3", "4"}},
        VaryCase{"seed=-1..1", "seed", {"-1", "0", "1"}},
        VaryCase{"controller.synthesis=ug2_back, pole2_dual", "controller.synthesis", {"ug2_back", "pole2_dual"}},
        VaryCase{" steps = 50", "steps", {"50"}},
        VaryCase{"forgetting", "", {}, "expected KEY=LIST"},
        VaryCase{"=1,2", "", {}, "the key is empty"},
        VaryCase{"x=", "", {}, "no values"},
        VaryCase{"x=1,,2", "", {}, "an empty value"},
        VaryCase{"x=0:1:0", "", {}, "must not be 0"},
        VaryCase{"x=0:1:-0.1", "", {}, "away from the end"},
        VaryCase{"x=0:1", "", {}, "expected a list"},
        VaryCase{"x=a:1:0.1", "", {}, "three finite numbers"},
        VaryCase{"x=0:1:1e-12", "", {}, "more than 100000000"},
        // 10^8 + 1 values: refused before any is generated.
        VaryCase{"estimator.forgetting=0.9:1:1e-9", "", {}, "more than 100000000"},
        VaryCase{"seed=5..1", "", {}, "ends before it starts"},
        VaryCase{"seed=1.5..3", "", {}, "two integers"}));

// A text cell a spreadsheet would evaluate as a formula is written as text; numbers, signed ones too, stay.
TEST(StudyFormat, CellsThatSpreadsheetsWouldEvaluateAreWrittenAsText) {
    const std::pair<std::string, std::string> cases[] = {
        {"=1+2", "\"'=1+2\""},           {"+cmd|' /C calc'!A0", "\"'+cmd|' /C calc'!A0\""},
        {"@SUM(A1:A2)", "\"'@SUM(A1:A2)\""}, {"-x", "\"'-x\""},
        {"=a,b", "\"'=a,b\""},           {"-0.5", "-0.5"},
        {"+1e3", "+1e3"},                {"-inf", "-inf"},
        {"ug2_back", "ug2_back"},        {"a,b", "\"a,b\""},
    };
    for (const auto& [text, written] : cases) EXPECT_EQ(study_format::cell(text), written) << text;
}

// An unknown key or too many runs is refused before the values of any range are generated, whatever
// the ranges name (90 million values here).
TEST(Sweep, KeysAndCountsAreCheckedFirst) {
    const fs::path dir = fresh_dir("checked_first");
    for (const char* vary : {"--vary nosuchkey=1..90000000", "--vary seed=1..90000000 --vary estimator.forgetting=0.9,1"})
        EXPECT_EQ(run_selftune(std::string("sweep -q ") + vary + " --out " + dir.string()), 2) << vary;
    EXPECT_FALSE(fs::exists(dir));
}

TEST(Shards, SliceTheRunsContiguouslyAndEqually) {
    for (size_t total : {0u, 1u, 7u, 9u, 1000u})
        for (size_t count : {1u, 2u, 4u, 7u, 16u}) {
            size_t next = 0;
            for (size_t i = 0; i < count; ++i) {
                const auto [first, end] = shard_runs(total, Shard{i, count});
                EXPECT_EQ(first, next) << total << " " << i << "/" << count;
                EXPECT_LE(end - first, total / count + 1);
                EXPECT_GE(end - first, total / count);
                next = end;
            }
            EXPECT_EQ(next, total);
        }
    for (const char* bad : {"4/4", "-1/4", "1/0", "1", "a/b", "1/4x"}) EXPECT_THROW(parse_shard(bad), ScenarioError) << bad;
    EXPECT_EQ(parse_shard("3/4").index, 3u);
}

// Each run of a sweep on many threads is the same run made alone, to the last bit of every metric.
TEST(Sweep, EveryRunEqualsTheSameRunMadeAlone) {
    // The built-in loop with a block that takes no tuning, so that the synthesis can vary.
    const StudyBase base = built_in({"steps=300", "controller.synthesis=ug2_back", "controller.tuning={}"});
    const std::vector<SweepAxis> axes = {parse_vary("estimator.forgetting=0.97,1.0"), parse_vary("seed=1..3"),
                                         parse_vary("controller.synthesis=ug2_back,fset2_a")};
    const SweepTable t = run_sweep(base, axes, Shard{}, plugins(), 8);
    ASSERT_EQ(t.rows.size(), 12u);
    for (const SweepRow& row : t.rows) {
        std::vector<std::string> o = base.overrides;
        const std::vector<std::string> extra = sweep_overrides(axes, row.run);
        o.insert(o.end(), extra.begin(), extra.end());
        PreparedRun alone(load_scenario(default_scenario_toml(), "(built-in scenario)", o), plugins());
        const RunSummary s = summarize(alone, run_loop(alone));
        EXPECT_TRUE(selftune::test::same_bits(summary_values(row.summary), summary_values(s))) << "run " << row.run;
        EXPECT_EQ(row.summary.verdict, s.verdict);
    }
    // Different seeds are different runs: the table does not repeat one run.
    EXPECT_NE(t.rows[0].summary.value("IAE"), t.rows[2].summary.value("IAE"));
}

// The kept files of a sweep run are byte for byte those of `selftune simulate` with the same values.
TEST(Sweep, KeptRunFilesEqualSimulate) {
    const fs::path dir = fresh_dir("keep");
    ASSERT_EQ(run_selftune("sweep --steps 200 --no-plot --vary seed=1..3 --vary estimator.forgetting=0.98,1.0 "
                           "--keep-runs -q --out " + dir.string()),
              0);
    ASSERT_EQ(run_selftune("simulate --steps 200 --no-plot -q --set seed=2 --set estimator.forgetting=1.0 --out " +
                           (dir / "alone").string()),
              0);
    const fs::path kept = dir / "runs" / "0003";
    ASSERT_TRUE(fs::exists(kept / "result.csv"));
    EXPECT_EQ(slurp(kept / "result.csv"), slurp(dir / "alone" / "result.csv"));
    const std::string csv = slurp(dir / "sweep.csv");
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 7); // header and six runs
    EXPECT_NE(csv.find("\n3,2,1.0,"), std::string::npos) << csv;
}

// Every entry under a folder, hidden ones included: a file's content, a link's target, "<dir>" for a folder.
std::map<std::string, std::string> tree(const fs::path& dir) {
    std::map<std::string, std::string> m;
    if (!fs::exists(fs::symlink_status(dir))) return m;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = fs::relative(it->path(), dir).string();
        if (it->is_symlink()) m[name] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory()) m[name] = "<dir>";
        else m[name] = slurp(it->path());
    }
    return m;
}

// A sweep that keeps its runs publishes them with its tables: exactly its own runs, nothing through a link
// planted where they go, and nothing at all when it fails, whatever the earlier sweep in the folder left.
TEST(Sweep, KeptRunsArePublishedWithTheTablesAllOrNone) {
    const fs::path base = fresh_dir("kept_runs");
    const fs::path dir = base / "out", outside = base / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "precious") << "the user's\n";
    const std::string sweep = "sweep --no-plot -q --keep-runs --out " + dir.string() + " --vary seed=1..";
    auto runs_in = [&] {
        std::vector<std::string> r;
        for (const auto& e : fs::directory_iterator(dir / "runs")) r.push_back(e.path().filename().string());
        std::sort(r.begin(), r.end());
        return r;
    };

    // An earlier, larger sweep's runs do not survive beside a smaller one's.
    ASSERT_EQ(run_selftune(sweep + "5"), 0);
    ASSERT_EQ(run_selftune(sweep + "3"), 0);
    EXPECT_EQ(runs_in(), (std::vector<std::string>{"0000", "0001", "0002"}));
    EXPECT_TRUE(fs::is_regular_file(dir / "runs" / "0002" / "result.csv"));

    // Links planted as runs/ or as one run's folder are replaced, never written through.
    fs::remove(dir / "runs" / "0001" / "result.csv");
    fs::remove_all(dir / "runs" / "0001");
    fs::create_directory_symlink(outside, dir / "runs" / "0001");
    ASSERT_EQ(run_selftune(sweep + "3"), 0);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir / "runs" / "0001")));
    fs::remove_all(dir / "runs");
    fs::create_directory_symlink(outside, dir / "runs");
    ASSERT_EQ(run_selftune(sweep + "2"), 0);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir / "runs")));
    EXPECT_EQ(runs_in(), (std::vector<std::string>{"0000", "0001"}));
    EXPECT_EQ(tree(outside), (std::map<std::string, std::string>{{"precious", "the user's\n"}}));

    // A sweep that fails while writing its runs (a file size limit) leaves the earlier sweep whole.
    const auto before = tree(dir);
    const int raw = std::system(("(ulimit -f 4; " + std::string(SELFTUNE_EXE) + " " + sweep + "4) 2>/dev/null").c_str());
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 1) << raw;
    const auto after = tree(dir);
    EXPECT_TRUE(after == before) << "the earlier sweep's folder changed: " << before.size() << " entries before, "
                                 << after.size() << " after";

    // While another sweep holds the folder, a second one is refused and changes nothing.
    const int held = ::open((dir / ".selftune.lock").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const fs::path err = base / "second.err";
    const int second = std::system((std::string(SELFTUNE_EXE) + " " + sweep + "2 2>" + err.string()).c_str());
    EXPECT_TRUE(WIFEXITED(second) && WEXITSTATUS(second) == 1) << second;
    EXPECT_NE(slurp(err).find("another sweep is writing into " + dir.string()), std::string::npos) << slurp(err);
    ::close(held);
    fs::remove(dir / ".selftune.lock");
    EXPECT_TRUE(tree(dir) == before) << "the refused sweep changed the folder";
    fs::remove_all(base);
}

// Inside a Slurm job array the task is the shard, when its numbers make one; anything else is refused, never
// run as some other shard.
TEST(Sweep, ASlurmArrayTaskIsTheShardOnlyWhenItNumbersOne) {
    const fs::path dir = fresh_dir("slurm");
    struct Case {
        const char* env;
        int status;
    };
    const Case cases[] = {
        {"SLURM_ARRAY_TASK_ID=abc SLURM_ARRAY_TASK_COUNT=2", 2},
        {"SLURM_ARRAY_TASK_ID=-1 SLURM_ARRAY_TASK_COUNT=2", 2},
        {"SLURM_ARRAY_TASK_ID=2 SLURM_ARRAY_TASK_COUNT=2", 2}, // beyond the array
        {"SLURM_ARRAY_TASK_ID=4 SLURM_ARRAY_TASK_COUNT=2 SLURM_ARRAY_TASK_MIN=0 SLURM_ARRAY_TASK_MAX=4", 2}, // 0-4:4
        {"SLURM_ARRAY_TASK_ID=2 SLURM_ARRAY_TASK_COUNT=2 SLURM_ARRAY_TASK_MIN=1 SLURM_ARRAY_TASK_MAX=2", 0},
    };
    for (const Case& c : cases) {
        fs::remove_all(dir);
        const std::string cmd = std::string("env ") + c.env + " " + SELFTUNE_EXE +
                                " sweep --steps 20 --no-plot -q --vary seed=1..4 --out " + dir.string() + " >/dev/null 2>&1";
        const int raw = std::system(cmd.c_str());
        EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == c.status) << c.env << ": " << raw;
        EXPECT_EQ(fs::exists(dir / "sweep.json"), c.status == 0) << c.env;
    }
    const nlohmann::json j = nlohmann::json::parse(slurp(dir / "sweep.json"));
    EXPECT_EQ(j["shard"]["index"], 1);
    EXPECT_EQ(j["shard"]["count"], 2);
    fs::remove_all(dir);
}

TEST(Sweep, ShardsMergeIntoTheWholeAndForeignShardsAreRefused) {
    const StudyBase base = built_in({"steps=120"});
    const std::vector<SweepAxis> axes = {parse_vary("seed=1..7")};
    const SweepTable whole = run_sweep(base, axes, Shard{}, plugins(), 3);
    std::vector<SweepTable> shards;
    std::vector<std::string> names;
    for (size_t i : {2u, 0u, 1u}) { // any order
        shards.push_back(sweep_from_json(nlohmann::json::parse(sweep_json(run_sweep(base, axes, Shard{i, 3}, plugins(), 2)).dump()),
                                         "shard" + std::to_string(i)));
        names.push_back("shard" + std::to_string(i));
    }
    const SweepTable merged = merge_sweeps(shards, names);
    EXPECT_EQ(sweep_csv(merged), sweep_csv(whole));
    EXPECT_EQ(sweep_json(merged).dump(2), sweep_json(whole).dump(2));

    auto refused = [&](std::vector<SweepTable> s, const std::string& part) {
        try {
            merge_sweeps(s, std::vector<std::string>(s.size(), "a shard"));
            ADD_FAILURE() << "merged, expected a refusal with '" << part << "'";
        } catch (const ScenarioError& e) {
            EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
        }
    };
    // Another scenario (a different number of steps) is another sweep, and so are other values.
    SweepTable foreign = run_sweep(built_in({"steps=121"}), axes, Shard{1, 3}, plugins(), 2);
    refused({shards[0], shards[1], foreign}, "a shard of sweep");
    refused({shards[0], shards[1], run_sweep(base, {parse_vary("seed=1..8")}, Shard{1, 3}, plugins(), 2)},
            "a shard of sweep");
    refused({shards[0], shards[1]}, "in none of the shards");
    refused({shards[0], shards[1], shards[2], shards[1]}, "is also in");
    EXPECT_EQ(whole.id, shards[0].id);
    EXPECT_NE(whole.id, foreign.id);
}

TEST(Sweep, RefusedCombinationNamesTheRunAndWritesNothing) {
    const fs::path dir = fresh_dir("refused");
    try {
        run_sweep(built_in({"steps=50"}), {parse_vary("seed=1,2"), parse_vary("estimator.forgetting=0.9,0.3")},
                  Shard{}, plugins(), 2);
        FAIL() << "a forgetting factor of 0.3 was run";
    } catch (const ScenarioError& e) {
        EXPECT_NE(std::string(e.what()).find("estimator.forgetting=0.3"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("must be in [0.5, 1]"), std::string::npos) << e.what();
    }
    EXPECT_EQ(run_selftune("sweep --vary estimator.forgetting=0.9,0.3 --keep-runs -q --out " + dir.string()), 2);
    EXPECT_FALSE(fs::exists(dir / "sweep.csv"));
    EXPECT_FALSE(fs::exists(dir / "runs"));
}

TEST(Compare, RowsPerDesignWithDefaultsAndSkippedReasons) {
    Scenario base = load_scenario(default_scenario_toml(), "(built-in scenario)",
                                  {"steps=300", "estimator.order=2", "controller.synthesis=ug2_back", "controller.tuning={}"});
    const CompareTable t = compare_designs(base, {"ug2_back", "pole2_k_v1", "pole2_r", "ug3_back"}, plugins(), 4);
    ASSERT_EQ(t.rows.size(), 4u);
    EXPECT_TRUE(t.rows[0].ran);
    EXPECT_EQ(t.rows[0].law, "law_coef");
    EXPECT_EQ(t.rows[0].note, ""); // the scenario's own block needs no defaults
    EXPECT_TRUE(t.rows[1].ran);
    EXPECT_EQ(t.rows[1].note, "defaults: xi=0.7 omega=0.2");
    EXPECT_TRUE(t.rows[2].ran);
    EXPECT_EQ(t.rows[2].law, "law_ahead");
    EXPECT_EQ(t.rows[2].note, "defaults: d0=1 d1=-1.5 d2=0.75 d3=-0.125");
    EXPECT_FALSE(t.rows[3].ran);
    EXPECT_EQ(t.rows[3].summary.verdict, "skipped");
    EXPECT_NE(t.rows[3].note.find("estimator.order"), std::string::npos) << t.rows[3].note;
    EXPECT_THROW(compare_designs(base, {"ug2_back", "law_coef"}, plugins(), 1), ScenarioError);
    EXPECT_THROW(compare_designs(base, {"nosuchblock"}, plugins(), 1), ScenarioError);
    // A compared design is the same run as the scenario made with that block and its defaults.
    PreparedRun alone(scenario_for_design(base, "pole2_k_v1"), plugins());
    EXPECT_TRUE(selftune::test::same_bits(summary_values(summarize(alone, run_loop(alone))),
                                          summary_values(t.rows[1].summary)));
    // Every synthesis block of the model order runs on the built-in scenario with the defaults.
    // None of them is near-degenerate on this well-posed process.
    for (const std::string& d : designs_of_order(2)) {
        PreparedRun r(scenario_for_design(base, d), plugins());
        const Metrics m = run_loop(r);
        EXPECT_GT(m.controlled_steps, 0) << d;
        for (const std::string& w : m.verdict.design.warnings)
            EXPECT_EQ(w.find("near-degenerate"), std::string::npos) << d << ": " << w;
    }
    EXPECT_EQ(designs_of_order(3).size(), 13u);
}

TEST(Compare, RanksTheDesignsThatRanByAColumn) {
    // Rows as a comparison leaves them: a design whose loop failed and one that was skipped never rank;
    // a value not measured sorts after the measured ones.
    CompareTable t;
    const std::vector<std::string>& columns = summary_columns();
    const size_t iae = static_cast<size_t>(std::find(columns.begin(), columns.end(), "IAE") - columns.begin());
    const size_t settle =
        static_cast<size_t>(std::find(columns.begin(), columns.end(), "settling_last") - columns.begin());
    auto row = [&](const char* name, double i, double s, bool ran, bool failed) {
        CompareRow r;
        r.design = name;
        r.ran = ran;
        r.summary.values[iae] = i;
        r.summary.values[settle] = s;
        r.summary.failed = failed;
        return r;
    };
    t.rows.push_back(row("slow", 40.0, 30.0, true, false));
    t.rows.push_back(row("diverged", 1.0, 1.0, true, true));
    t.rows.push_back(row("unsettled", 20.0, NAN, true, false));
    t.rows.push_back(row("skipped", NAN, NAN, false, false));
    t.rows.push_back(row("fast", 10.0, 35.0, true, false));
    const std::vector<long> best = best_rows(t);
    EXPECT_EQ(best[iae], 4);    // fast, not the diverged run's smaller IAE
    EXPECT_EQ(best[settle], 0); // slow: the only one that settled and ranks
    const std::vector<double> rel = relative_to_best(t, "IAE");
    EXPECT_EQ(rel[0], 4.0);
    EXPECT_EQ(rel[1], 0.1); // shown against the best, though it does not rank itself
    EXPECT_TRUE(std::isnan(rel[3]));
    auto order = [](const CompareTable& x) {
        std::vector<std::string> names;
        for (const CompareRow& r : x.rows) names.push_back(r.design);
        return names;
    };
    CompareTable by_iae = t;
    sort_designs(by_iae, "IAE");
    EXPECT_EQ(order(by_iae), (std::vector<std::string>{"fast", "unsettled", "slow", "diverged", "skipped"}));
    CompareTable by_settling = t;
    sort_designs(by_settling, "settling_last");
    EXPECT_EQ(order(by_settling), (std::vector<std::string>{"slow", "fast", "diverged", "unsettled", "skipped"}));
    EXPECT_THROW(sort_designs(t, "IEA"), ScenarioError);
}

TEST(Sweep, SummaryGroupsTheRunsAndLeavesFailedLoopsOutOfTheFigures) {
    SweepTable t;
    t.axes = {{"estimator.forgetting", {"0.95", "0.99"}}, {"seed", {"1", "2", "3"}}};
    const std::vector<std::string>& columns = summary_columns();
    const size_t iae = static_cast<size_t>(std::find(columns.begin(), columns.end(), "IAE") - columns.begin());
    auto row = [&](const char* f, const char* seed, double v, const char* verdict, bool failed) {
        SweepRow r;
        r.values = {f, seed};
        r.summary.values[iae] = v;
        r.summary.verdict = verdict;
        r.summary.failed = failed;
        return r;
    };
    t.rows = {row("0.95", "1", 10.0, "ok", false), row("0.95", "2", 14.0, "limited", false),
              row("0.95", "3", 1e9, "diverged", true), row("0.99", "1", 20.0, "ok", false),
              row("0.99", "2", NAN, "ok", false),     row("0.99", "3", 22.0, "ok", false)};
    std::istringstream lines(sweep_summary_csv(t, {"estimator.forgetting"}));
    std::string header, a, b, rest;
    std::getline(lines, header);
    std::getline(lines, a);
    std::getline(lines, b);
    EXPECT_FALSE(std::getline(lines, rest));
    EXPECT_EQ(header.rfind("estimator.forgetting,runs,verdict_ok,verdict_limited,verdict_diverged,IAE_mean,IAE_sd,"
                           "IAE_min,IAE_max,",
                           0),
              0u)
        << header;
    // 0.95: the diverged run counted, not averaged: mean 12, sd sqrt(8); 0.99: the run without a value left out.
    EXPECT_EQ(a.rfind("0.95,3,1,1,1,12," + study_format::number(std::sqrt(8.0)) + ",10,14,", 0), 0u) << a;
    EXPECT_EQ(b.rfind("0.99,3,3,0,0,21," + study_format::number(std::sqrt(2.0)) + ",20,22,", 0), 0u) << b;
    // Without axes, one group of every run.
    std::istringstream all(sweep_summary_csv(t, {}));
    std::getline(all, header);
    std::getline(all, a);
    EXPECT_EQ(a.rfind("6,4,1,1,", 0), 0u) << a;
    EXPECT_THROW(sweep_summary_csv(t, {"sed"}), ScenarioError);
    EXPECT_THROW(sweep_summary_csv(t, {"seed", "seed"}), ScenarioError);
}

// How often `text` is drawn in a PLplot SVG file, which writes each character as a numeric entity.
size_t drawn_count(const std::string& svg, const std::string& text) {
    std::string encoded;
    char b[16];
    for (unsigned char c : text) {
        std::snprintf(b, sizeof b, "&#x%x;", c);
        encoded += b;
    }
    size_t n = 0;
    for (size_t at = svg.find(encoded); at != std::string::npos; at = svg.find(encoded, at + 1)) ++n;
    return n;
}

TEST(Compare, PastAHandfulOfDesignsEachGetsItsOwnPanels) {
    // A tight bound on y makes the designs that overshoot by more than 2 % stop there: their panels say so.
    struct Case {
        const char* designs;
        size_t time_axes;  // one time axis under the overlay, one per column of the grid's bottom row
    };
    const Case cases[] = {
        {"ug2_back,pole2_k_v1,fset2_a", 1},
        {"ug2_back,ug2_fore,ug2_bilin,ug2_filt,pole2_k_v1,pole2_k_v2,pole2_m_v1,fset2_a", 4}, // 8: 4 by 2
    };
    for (const Case& c : cases) {
        const fs::path dir = fresh_dir("compare_panels");
        ASSERT_EQ(run_selftune(std::string("compare --steps 200 --designs ") + c.designs +
                               " --set verdict.y_max=1.02 -q --out " + dir.string()),
                  0);
        const std::string svg = slurp(dir / "compare.svg");
        EXPECT_EQ(drawn_count(svg, "time [s]"), c.time_axes) << c.designs;
        EXPECT_EQ(drawn_count(svg, "ug2_fore: diverged"), std::string(c.designs).find("ug2_fore") != std::string::npos ? 1u : 0u)
            << c.designs;
    }
}

TEST(Compare, WritesTableJsonAndOverlayPlot) {
    const fs::path dir = fresh_dir("compare");
    ASSERT_EQ(run_selftune("compare --steps 200 --designs ug2_back,fset2_a,ug3_back --set estimator.order=2 "
                           "--set controller.synthesis=ug2_back --set 'controller.tuning={}' -q --out " +
                           dir.string()),
              0);
    const std::string csv = slurp(dir / "compare.csv");
    std::istringstream lines(csv);
    std::string header, line;
    std::getline(lines, header);
    EXPECT_EQ(header.rfind("design,law,IAE,ISE,overshoot_first,overshoot_last,settling_first,settling_last,", 0), 0u);
    std::vector<std::string> rows;
    while (std::getline(lines, line)) rows.push_back(line);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].rfind("ug2_back,law_coef,", 0), 0u);
    EXPECT_EQ(rows[1].rfind("fset2_a,law_threepoly,", 0), 0u);
    EXPECT_NE(rows[2].find(",skipped,"), std::string::npos) << rows[2];
    const nlohmann::json j = nlohmann::json::parse(slurp(dir / "compare.json"));
    EXPECT_EQ(j.at("designs").size(), 3u);
    EXPECT_EQ(j.at("scenario").at("steps"), 200);
    EXPECT_GT(fs::file_size(dir / "compare.svg"), 1000u);
    EXPECT_EQ(run_selftune("compare --designs nosuchblock -q --out " + dir.string()), 2);
    EXPECT_EQ(run_selftune("compare --designs ug2_back --all -q --out " + dir.string()), 2);
}

} // namespace
