// Scenarios: the key table drives reading, printing and the reference page; unknown keys get the nearest
// known one; every key reads back what it prints.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "scenario/scenario.hpp"
#include "scenario/scenario_keys.hpp"
#include "results/prepared_run.hpp"
#include "loop/setpoint.hpp"
#include "sim_support.hpp"
#include "support.hpp"

using namespace selftune::sim;
using nlohmann::json;

namespace {

// Returns the text of the ScenarioError that loading throws, or an empty string when the scenario
// is accepted, so a table row with an empty message stands for "accepted". Another exception type,
// such as OutputError, passes through and fails the test.
std::string error_of(const std::string& toml, const std::vector<std::string>& overrides) {
    try {
        load_scenario(toml, "test", overrides);
    } catch (const ScenarioError& e) {
        return e.what();
    }
    return "";
}

// Read in binary so that the page can be compared byte for byte with what update_key_tables
// returns. A file that cannot be opened gives an empty string, so a test that relies on the text
// has to check for that first.
std::string reference_page() {
    std::ifstream in(std::string(SELFTUNE_SOURCE_DIR) + "/docs/scenario.md", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Loads the built-in scenario with the overrides and parses its printed form, so tests can compare
// values by key instead of by text. A refused override leaves as a ScenarioError, which
// EveryNumberKeyReadsBackWhatItPrints relies on to try its next candidate.
json printed(const std::vector<std::string>& overrides) {
    return json::parse(scenario_json(load_scenario(default_scenario_toml(), "test", overrides), -1));
}

} // namespace

TEST(ScenarioKeys, ReferencePageTablesAreTheKeyTable) {
    const std::string page = reference_page();
    ASSERT_FALSE(page.empty());
    EXPECT_EQ(update_key_tables(page), page) << "docs/scenario.md is behind the key table: run scripts/update-docs.sh";
    // Every key appears in its section's table on the page.
    for (const KeyRow& row : scenario_keys()) {
        // Keys outside any section have an empty section name; their table on the page is marked
        // "top".
        const std::string marker = "<!-- keys: " + (row.section().empty() ? std::string("top") : row.section()) + " -->";
        const size_t at = page.find(marker);
        ASSERT_NE(at, std::string::npos) << marker;
        const size_t end = page.find("<!-- /keys -->", at);
        // The search stays between the two markers, so a key of the same name in another section
        // cannot satisfy it. The backticks and bars make the whole cell match, not just the start
        // of a longer key name.
        EXPECT_NE(page.substr(at, end - at).find("| `" + row.name() + "` |"), std::string::npos) << row.key;
    }
}

// Damages a copy of the page in memory and expects update_key_tables to give back the original
// exactly, then hands it pages whose markers it has to refuse. The file on disk is only read.
TEST(ScenarioKeys, KeyTablesOfAPageAreCheckedAndRegenerated) {
    const std::string page = reference_page();
    const std::string row = "| `forgetting` |";
    // A table edited by hand (a key dropped, a key that does not exist) is put back.
    std::string dropped = page;
    const size_t at = dropped.find(row);
    ASSERT_NE(at, std::string::npos);
    // Removes the whole table row with its newline: from the row's first bar up to and including
    // the next line end. A blank line left behind would be a second difference from the page.
    dropped.erase(at, dropped.find('\n', at) + 1 - at);
    EXPECT_EQ(update_key_tables(dropped), page);
    std::string invented = page;
    invented.insert(invented.find(row), "| `forgetting_rate` | number | | | invented |\n");
    EXPECT_EQ(update_key_tables(invented), page);
    // Markers that cannot be honoured are refused.
    auto refused = [](const std::string& p) {
        try {
            update_key_tables(p);
        } catch (const ScenarioError& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    std::string unknown = page;
    // 21 is the length of the marker being replaced, so the new text takes the place of exactly
    // that marker and the rest of the page stays as it was.
    unknown.replace(unknown.find("<!-- keys: output -->"), 21, "<!-- keys: outputs -->");
    EXPECT_NE(refused(unknown).find("'outputs'"), std::string::npos) << refused(unknown);
    // Cuts the page just before the closing marker of the output table. The inner search starts
    // the outer one at that table's opening marker, so the closing markers of earlier tables are
    // passed over.
    std::string open = page.substr(0, page.find("<!-- /keys -->", page.find("<!-- keys: output -->")));
    EXPECT_NE(refused(open).find("not closed"), std::string::npos) << refused(open);
    // The page already has an estimator table, so the appended pair of markers is well formed and
    // wrong only by being the second one.
    EXPECT_NE(refused(page + "\n<!-- keys: estimator -->\n<!-- /keys -->\n").find("twice"), std::string::npos);
    EXPECT_NE(refused("# no tables\n").find("no table"), std::string::npos);
}

TEST(ScenarioKeys, UnknownKeysSuggestTheNearestKnownOne) {
    struct Case {
        std::string toml;
        std::vector<std::string> overrides;
        std::string message;
    };
    // The misspelt key sits in an array of tables, appended as TOML text, to show that both the
    // complaint and the suggestion carry the element's index, process.change[0].
    const std::string change = std::string(default_scenario_toml()) + "\n[[process.change]]\nat = 5\ngian = 2\n";
    // The guesses cover a missing letter (forgeting), two neighbouring letters swapped
    // (fogretting), one wrong letter (noice) and a wrong capital (Period). An unknown section is
    // reported by itself: estimater.forgetting is answered with estimator, without the key below
    // it.
    const Case cases[] = {
        {default_scenario_toml(), {"estimator.forgeting=0.9"},
         "estimator.forgeting: unknown key; did you mean estimator.forgetting?"},
        {default_scenario_toml(), {"estimator.fogretting=0.9"},
         "estimator.fogretting: unknown key; did you mean estimator.forgetting?"},
        {default_scenario_toml(), {"process.noice=0.1"}, "process.noice: unknown key; did you mean process.noise?"},
        {default_scenario_toml(), {"setpoint.Period=10"}, "setpoint.Period: unknown key; did you mean setpoint.period?"},
        {default_scenario_toml(), {"estimater.forgetting=0.9"}, "estimater: unknown key; did you mean estimator?"},
        {default_scenario_toml(), {"sed=2"}, "sed: unknown key; did you mean seed?"},
        {change, {}, "process.change[0].gian: unknown key; did you mean process.change[0].gain?"},
        // Three edits away, or too short a name for a guess: no suggestion.
        {default_scenario_toml(), {"estimator.forgetfulness=0.9"}, "estimator.forgetfulness: unknown key"},
        {default_scenario_toml(), {"process.x=1"}, "process.x: unknown key"},
        {default_scenario_toml(), {"extra=1"}, "extra: unknown key"},
    };
    // The whole message is compared, so the rows without a suggestion also fail if one is offered.
    for (const Case& c : cases) EXPECT_EQ(error_of(c.toml, c.overrides), c.message);
}

TEST(ScenarioKeys, EveryNumberKeyReadsBackWhatItPrints) {
    // Each number or whole-number key set to a value other than its default shows that value under its own
    // name, and no other key changes: a row bound to the wrong member fails here.
    const std::vector<std::vector<std::string>> bases = {
        {}, {"setpoint.kind=\"constant\""}, {"setpoint.kind=\"ramp\""}, {"process={a = [-1.2, 0.4], b = [0.3], delay = 1}"}};
    // Tried in order until one differs from the present value and is in range. Whole-number keys
    // can use only 3, 12 and 2. For estimator.forgetting, with its range [0.5, 1], only 0.75 can
    // serve; the others are refused.
    const double candidates[] = {0.75, 3.0, 12.0, 0.25, 2.0};
    size_t checked = 0;
    for (const auto& base : bases) {
        const Scenario s = load_scenario(default_scenario_toml(), "test", base);
        const json before = json::parse(scenario_json(s, -1));
        for (const KeyRow& row : scenario_keys()) {
            // A key that this scenario does not print has no value to compare. The bases above
            // switch the set point kind and the form of the process so that keys hidden under one
            // base get their turn under another.
            if ((row.type != "number" && row.type != "integer") || !row.printed_for(s)) continue;
            // Builds the key's path in the printed JSON, such as /estimator/forgetting, or /steps
            // for a key outside any section.
            const json::json_pointer at("/" + (row.section().empty() ? "" : row.section() + "/") + row.name());
            bool done = false;
            for (double v : candidates) {
                if (row.type == "integer" && v != std::trunc(v)) continue;
                // The JSON type matters for the override text as well: a whole number is dumped as
                // 3, whereas the double would be dumped as 3.0.
                const json want = row.type == "integer" ? json(static_cast<long long>(v)) : json(v);
                // Setting a key to the value it already has would prove nothing, because an
                // override that was lost would look the same.
                if (before.at(at) == want) continue;
                // The base overrides come along, so the scenario keeps the kind for which this key
                // is printed and the rest can be compared with before.
                std::vector<std::string> o = base;
                o.push_back(row.key + "=" + want.dump());
                json after;
                try {
                    after = printed(o);
                } catch (const ScenarioError&) {
                    continue; // out of this key's range
                }
                EXPECT_EQ(after.at(at), want) << row.key;
                // With the old value put back under this key, the two documents must be equal as a
                // whole. A row that wrote to a second member as well would leave a difference
                // here.
                after[at] = before.at(at);
                EXPECT_EQ(after, before) << row.key << " changed another key";
                done = true;
                break;
            }
            // Fails when each candidate was skipped or refused, so a key cannot drop out of the
            // check unnoticed.
            EXPECT_TRUE(done) << row.key << ": no value to try";
            ++checked;
        }
    }
    // Guards against a loop that checks next to nothing, for instance if printed_for turned false
    // for most keys. A key counts once for each base under which it is tried.
    EXPECT_GT(checked, 25u);
}

TEST(ScenarioKeys, KindsHaveOneNameEach) {
    for (const auto& [kind, name] : setpoint_kind_names) {
        // The lookup must lead back to the kind it came from. If two kinds shared a name, it could
        // return only one of them and the other would fail here.
        EXPECT_EQ(kind_from_name(setpoint_kind_names, name), kind);
        // Each kind with what it needs: the steps' times and values, a recorded set point's file and column.
        EXPECT_EQ(printed({"setpoint.kind=\"" + std::string(name) + "\"", "setpoint.times=[1]", "setpoint.values=[1]",
                           "setpoint.file=\"" SELFTUNE_SOURCE_DIR "/examples/data/plant_record.csv\"",
                           "setpoint.column=\"w\""})
                      .at("setpoint")
                      .at("kind"),
                  name);
    }
    EXPECT_FALSE(kind_from_name(setpoint_kind_names, "triangle"));
    // The kind of process is not set by a key of its own here: the built-in scenario gives a
    // continuous one, and a process table with a and b gives a discrete one.
    EXPECT_EQ(load_scenario(default_scenario_toml(), "test", {}).process.kind, ProcessKind::Continuous);
    EXPECT_EQ(load_scenario(default_scenario_toml(), "test", {"process={a = [0.5], b = [1.0]}"}).process.kind,
              ProcessKind::Discrete);
}

// One set of overrides and the answer expected for it. The ScenarioRefusals tests compare the
// message whole, while the data file test looks for it as a part of the full text.
struct Refusal {
    std::vector<std::string> overrides;
    std::string message; // empty: accepted
};

TEST(ScenarioRefusals, NulCharactersAndEmptyKeyPartsAreRefused) {
    const Refusal cases[] = {
        // A NUL anywhere in a string value (or in a name of a name = number table).
        {{"output.dir=\"a\\u0000/../x\""}, "output.dir: must not contain a NUL character (\\u0000), at character 2"},
        {{"controller.synthesis=\"ug2_back\\u0000x\""},
         "controller.synthesis: must not contain a NUL character (\\u0000), at character 9"},
        {{"setpoint.kind=\"sine\\u0000\""}, "setpoint.kind: must not contain a NUL character (\\u0000), at character 5"},
        {{"controller.tuning={\"x\\u0000\" = 1}"}, "controller.tuning: a name must not contain a NUL character (\\u0000)"},
        // Dotted keys of --set with a part that names nothing.
        {{"steps.=1"}, "--set steps.=1: empty part in key 'steps.'"},
        {{".steps=1"}, "--set .steps=1: empty part in key '.steps'"},
        {{"estimator..forgetting=1"}, "--set estimator..forgetting=1: empty part in key 'estimator..forgetting'"},
        {{"estimator. \t.forgetting=1"}, "--set estimator. \t.forgetting=1: empty part in key 'estimator. \t.forgetting'"},
        {{" =1"}, "--set  =1: empty part in key ''"},
        {{"estimator . forgetting = 0.9"}, ""},
    };
    for (const Refusal& c : cases) EXPECT_EQ(error_of(default_scenario_toml(), c.overrides), c.message) << c.overrides[0];
    // A blank-padded dotted key lands on the key itself.
    EXPECT_EQ(printed({"estimator . forgetting = 0.9"}).at("estimator").at("forgetting"), 0.9);
}

TEST(ScenarioRefusals, NumbersOutsideTheirRangesAndLongTextsAreRefused) {
    // Bounds are accepted, values beyond them refused; text lengths count characters, not bytes.
    std::string e_acute;
    // Each of these letters takes two bytes in UTF-8, so the text has 2000 characters in 4000
    // bytes. It is exactly at the limit for a description and would be refused if bytes were
    // counted.
    for (int i = 0; i < 2000; ++i) e_acute += "\u00e9";
    // Some rows need a second override because limits depend on each other. The dead time may be
    // at most 100 sample periods, so T0 = 1e-6 lowers that limit to 1e-4 s and the row sets the
    // dead time to 0 to test T0 alone.
    const Refusal cases[] = {
        {{"estimator.forgetting=0.5"}, ""},
        {{"estimator.forgetting=0.49"}, "estimator.forgetting: must be in [0.5, 1], got 0.49"},
        {{"estimator.forgetting=1.5"}, "estimator.forgetting: must be in [0.5, 1], got 1.5"},
        {{"T0=1e-6", "process.dead_time=0"}, ""},
        {{"T0=5e-324"}, "T0: must be in [1e-6, 1e6], got 5e-324"},
        {{"T0=2e6"}, "T0: must be in [1e-6, 1e6], got 2e6"},
        {{"steps=1000000000"}, ""},
        {{"steps=1000000001"}, "steps: must be a whole number from 1 to 1000000000, got 1000000001"},
        {{"steps=0"}, "steps: must be a whole number from 1 to 1000000000, got 0"},
        {{"estimator.p0=1e12"}, ""},
        {{"estimator.p0=1e13"}, "estimator.p0: must be in [1e-6, 1e12], got 1e13"},
        {{"estimator.trace_max=inf"}, ""},
        {{"estimator.trace_max=1e-7"}, "estimator.trace_max: must be in [1e-6, 1e12] or inf, got 1e-7"},
        {{"process.noise=-0.1"}, "process.noise: must be in [0, 1e9], got -0.1"},
        {{"process.gain=1e7"}, "process.gain: must be in [-1e6, 1e6], got 1e7"},
        {{"setpoint.period=0"}, "setpoint.period: must be in [1e-6, 1e15], got 0"},
        {{"process.dead_time=150"}, "process.dead_time: must be from 0 to 100 sample periods (100·T0 = 100 s), got 150"},
        {{"actuator.umin=-inf", "actuator.umax=1e300"}, ""},
        {{"excitation.hold=0"}, "excitation.hold: must be a whole number from 1 to 1000000000, got 0"},
        {{"name=\"" + std::string(200, 'n') + "\""}, ""},
        {{"name=\"" + std::string(201, 'n') + "\""}, "name: must be at most 200 characters, got 201"},
        {{"description=\"" + e_acute + "\""}, ""},
        {{"description=\"" + std::string(2001, 'd') + "\""}, "description: must be at most 2000 characters, got 2001"},
    };
    // Comparing the whole message also fixes how numbers are written in it: 2e6 has to come back
    // as 2e6, not as 2000000.
    for (const Refusal& c : cases) EXPECT_EQ(error_of(default_scenario_toml(), c.overrides), c.message) << c.overrides[0];
}

TEST(ScenarioRefusals, EveryNumberKeyHasARangeThatNamesItself) {
    // Each number and whole-number key documents its range, and a value far outside it is refused with a
    // message giving the key, the range and the value.
    size_t refused = 0;
    for (const KeyRow& row : scenario_keys()) {
        if (row.type != "number" && row.type != "integer") continue;
        EXPECT_FALSE(row.range_text.empty()) << row.key;
        // Whole-number keys get plain digits, 2e12, which is beyond the 1000000000 that bounds
        // keys like steps and too large for 32 bits, so the message must show the value without it
        // having wrapped.
        const std::string huge = row.type == "number" ? "1e300" : "2000000000000";
        // Without the built-in actuator limits, which a huge umin or umax would cross.
        const std::string msg =
            error_of(default_scenario_toml(), {"actuator.umin=-inf", "actuator.umax=inf", row.key + "=" + huge});
        if (msg.empty()) continue; // the key accepts any value (seed, actuator limits)
        // rfind with position 0 tests for a prefix: the message has to begin with the key itself.
        EXPECT_EQ(msg.rfind(row.key + ": must be ", 0), 0u) << msg;
        EXPECT_NE(msg.find("got " + huge), std::string::npos) << msg;
        ++refused;
    }
    // Accepted keys are skipped above, so without a lower bound the test would still pass if range
    // checks stopped working altogether.
    EXPECT_GE(refused, 20u);
}

TEST(ScenarioSetpoint, StepsFollowTheirTimesForwardAndBack) {
    // The set point of a steps scenario equals a scan of all its times at every time, also when the time
    // goes back and when times repeat.
    const Scenario s = load_scenario(default_scenario_toml(), "test",
                                     {"setpoint.kind=\"steps\"", "setpoint.times=[2, 5, 5, 9.5, 40]",
                                      "setpoint.values=[1, -2, 3, 4, 0.5]"});
    // The plain reference: it goes through the whole list and the last time reached wins, so of
    // the two entries at 5 the second one, 3, holds. Before the first time the set point is 0. A
    // time counts as reached from 1e-9 before it.
    auto scan = [&](double t) {
        double w = 0.0;
        for (size_t i = 0; i < s.setpoint.times.size(); ++i)
            if (t >= s.setpoint.times[i] - 1e-9) w = s.setpoint.values[i];
        return w;
    };
    // One object answers the whole sequence of times, so whatever it remembers from one call is
    // put to the test by the next, including calls that go back.
    Setpoint sp(s.setpoint);
    std::vector<double> ts;
    for (int k = 0; k <= 50; ++k) ts.push_back(k * 0.5);
    // The grid above ends at 25; these jump about and probe the tolerance. 5 - 1e-9 already counts
    // as 5 and gives 3, 5 - 2e-9 does not and gives 1, 40 - 5e-10 gives 0.5, and 39 goes back to
    // 4.
    for (double t : {5.0 - 1e-9, 5.0 - 2e-9, 2.0, 100.0, 0.0, 9.5, -1.0, 40.0 - 5e-10, 39.0})
        ts.push_back(t);
    for (double t : ts) EXPECT_EQ(sp.at(t), scan(t)) << "t = " << t;
}

// Whatever --print-scenario shows for the built-in scenario and every example is a key of the reference page.
TEST(ScenarioKeys, EveryPrintedKeyOfEveryExampleIsOnThePage) {
    const std::string page = reference_page();
    std::vector<std::pair<std::string, std::string>> scenarios = {{"(built-in)", default_scenario_toml()}};
    for (const auto& f : std::filesystem::directory_iterator(std::string(SELFTUNE_SOURCE_DIR) + "/examples")) {
        if (f.path().extension() != ".toml") continue;
        std::ifstream in(f.path());
        std::stringstream ss;
        ss << in.rdbuf();
        scenarios.emplace_back(f.path().filename().string(), ss.str());
    }
    // The built-in scenario is one entry, so more than one means that at least one example was
    // found; a wrong folder would otherwise pass quietly.
    ASSERT_GT(scenarios.size(), 1u);
    for (const auto& [name, text] : scenarios) {
        SCOPED_TRACE(name);
        // Data files of an example are beside it.
        const json j =
            json::parse(scenario_json(load_scenario(text, name, {}, std::string(SELFTUNE_SOURCE_DIR) + "/examples"), -1));
        for (const auto& [key, value] : j.items()) {
            // A JSON object is a section with a table of its own on the page; anything else,
            // arrays included, is looked up as a key of the top table.
            const bool section = value.is_object();
            const std::string marker = "<!-- keys: " + (section ? key : std::string("top")) + " -->";
            const size_t at = page.find(marker);
            ASSERT_NE(at, std::string::npos) << marker;
            const std::string table = page.substr(at, page.find("<!-- /keys -->", at) - at);
            if (!section) {
                EXPECT_NE(table.find("| `" + key + "` |"), std::string::npos) << key;
                continue;
            }
            // Only the names directly inside a section are checked. Values nested deeper, such as
            // the entries of an array, are not opened.
            for (const auto& [sub, v] : value.items()) {
                (void)v;
                EXPECT_NE(table.find("| `" + sub + "` |"), std::string::npos) << key << "." << sub;
            }
        }
    }
}

namespace {

// A scenario file and its data in a folder of the test's own.
struct DataFolder {
    // The process id in the folder's name keeps test processes running at the same time out of
    // each other's files. The folder lives as long as the object, so a test has to keep the object
    // until it has finished with the files.
    std::filesystem::path dir;
    explicit DataFolder(const std::string& name)
        : dir(std::filesystem::path(::testing::TempDir()) / (name + "_" + std::to_string(::getpid()))) {
        // Clears what an earlier process with the same id may have left, so a test sees only the
        // files it wrote itself.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir / "data");
    }
    ~DataFolder() { std::filesystem::remove_all(dir); }
    // Takes a path relative to the folder and returns the full one. Only the data subfolder exists
    // beforehand. The temporary stream closes at the end of its statement, so the text is on file
    // before a caller gets the path.
    std::string write(const std::string& file, const std::string& text) const {
        std::ofstream(dir / file) << text;
        return (dir / file).string();
    }
};

// The measured y of every step of a run.
std::vector<double> run_y(const Scenario& s) {
    PreparedRun r(s, {});
    std::vector<double> y;
    run_loop(r, [&](const StepRecord& rec) { y.push_back(rec.y); });
    return y;
}

} // namespace

TEST(ScenarioData, ARecordedSetPointIsReadBesideItsScenarioAndReplayed) {
    const DataFolder f("selftune_setpoint_file");
    // The leading comment line has to be skipped, and the column of x entries has to do no harm,
    // since it is not one of the columns asked for.
    f.write("data/w.csv", "# recorded\ntime,w,other\n0,0,x\n10,1,x\n20,3,x\n");
    f.write("data/w_rows.csv", "w\n0\n1\n3\n");
    const std::string toml = "T0 = 5.0\n[setpoint]\nkind = \"file\"\nfile = \"data/w.csv\"\ncolumn = \"w\"\n"
                             "time_column = \"time\"\n";
    const std::string path = f.write("replay.toml", toml);
    // Read from a folder other than the scenario's: the path is the scenario folder's.
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(std::filesystem::temp_directory_path());
    const Scenario zoh = load_scenario_file(path, {});
    const Scenario lin = load_scenario_file(path, {"setpoint.hold=linear"});
    // This variant picks its column by number, counted from 1, and has no times, so the samples
    // are spaced by the scenario's T0 of 5 s.
    const Scenario rows = load_scenario_file(path, {"setpoint.file=\"data/w_rows.csv\"", "setpoint.column=1",
                                                    "setpoint.time_column=\"\""});
    // Restored before the next ASSERT, which would leave the test at once if it failed and would
    // keep later tests in the wrong folder.
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(zoh.setpoint.recorded);
    EXPECT_EQ(zoh.setpoint.recorded->path, (f.dir / "data/w.csv").string());
    struct At {
        double t, zoh, linear, rows; // rows: sample i at i·T0 = 5 i
    };
    // At t = 15, between the samples 1 at 10 s and 3 at 20 s, holding gives 1 and interpolation 1
    // + (3 - 1)·5/10 = 2. The file without times has its last sample at 2·5 = 10 s, so it gives 3
    // already. Outside the record the first or the last value holds.
    const At table[] = {{-5, 0, 0, 0}, {0, 0, 0, 0}, {5, 0, 0.5, 1}, {10, 1, 1, 3}, {15, 1, 2, 3}, {20, 3, 3, 3}, {100, 3, 3, 3}};
    Setpoint a(zoh.setpoint), b(lin.setpoint), c(rows.setpoint);
    for (const At& x : table) {
        EXPECT_EQ(a.at(x.t), x.zoh) << x.t;
        EXPECT_EQ(b.at(x.t), x.linear) << x.t;
        EXPECT_EQ(c.at(x.t), x.rows) << x.t;
    }
    // Printed as given; only the file kind prints its keys.
    const json j = json::parse(scenario_json(zoh, -1));
    EXPECT_EQ(j["setpoint"]["file"], "data/w.csv");
    EXPECT_EQ(j["setpoint"]["hold"], "zero-order");
    EXPECT_FALSE(json::parse(scenario_json(load_scenario(default_scenario_toml(), "t", {}), -1))["setpoint"].contains("file"));
}

TEST(ScenarioData, ReplayedSignalsDriveTheLoopAsTheirBuiltInTwins) {
    const DataFolder f("selftune_replay_twins");
    // A set point of steps and a constant load, as recorded samples at T0 = 1 s.
    std::string w = "time,w,load\n";
    // One row for each of the 200 steps: the set point is 0 up to row 29, 1 from 30 to 119 and
    // -0.5 from 120, with the load in the third column.
    for (int k = 0; k < 200; ++k) w += std::to_string(k) + "," + (k < 30 ? "0" : k < 120 ? "1" : "-0.5") + ",0.25\n";
    const std::string csv = f.write("data/rec.csv", w);
    const std::vector<std::string> base = {"steps=200", "excitation.steps=20"};
    // Puts the common overrides in front of the given ones, so both runs share their length and
    // excitation and differ only in where the signals come from.
    auto with = [&](std::vector<std::string> o) {
        o.insert(o.begin(), base.begin(), base.end());
        return load_scenario(default_scenario_toml(), "test", o);
    };
    // The twin from built-in parts: nothing is listed before time 30 because a steps set point is
    // 0 until its first time, which matches the zeros at the start of the record.
    const auto steps = run_y(with({"setpoint.kind=steps", "setpoint.times=[30, 120]", "setpoint.values=[1, -0.5]",
                                   "process.load=0.25"}));
    const auto file = run_y(with({"setpoint.kind=file", "setpoint.file=\"" + csv + "\"", "setpoint.column=w",
                                  "setpoint.time_column=time", "process.load_file=\"" + csv + "\"",
                                  "process.load_column=3"}));
    ASSERT_EQ(steps.size(), 200u);
    // Equality to the bit is a fair demand here: 0.25 and -0.5 are exact in binary, so reading
    // them from text yields the same doubles as the overrides do.
    EXPECT_TRUE(selftune::test::same_bits(steps, file));
}

TEST(ScenarioData, DataFileFaultsAreScenarioErrorsNamingTheKey) {
    const DataFolder f("selftune_data_faults");
    const std::string good = f.write("data/good.csv", "time,w\n0,1\n1,2\n");
    const std::string back = f.write("data/back.csv", "time,w\n0,1\n2,2\n1,3\n");
    const std::string loud = f.write("data/loud.csv", "w\n1\n2e9\n");
    const std::string empty = f.write("data/empty.csv", "w\n");
    const std::string file = "setpoint.kind=file";
    const Refusal cases[] = {
        {{file, "setpoint.column=w"}, "setpoint.file: missing"},
        {{file, "setpoint.file=\"" + good + "\""}, "setpoint.column: missing"},
        // A file that cannot be read is an input/output failure, still named by its key.
        {{file, "setpoint.file=\"" + f.dir.string() + "/nosuch.csv\"", "setpoint.column=w"},
         "cannot read or write: setpoint.file: " + f.dir.string() + "/nosuch.csv: cannot open: No such file"},
        {{file, "setpoint.file=\"" + good + "\"", "setpoint.column=v"}, "no column 'v'"},
        {{file, "setpoint.file=\"" + good + "\"", "setpoint.column=3"}, "no column 3"},
        {{file, "setpoint.file=\"" + good + "\"", "setpoint.column=0"}, "setpoint.column: a column number must be from 1"},
        {{file, "setpoint.file=\"" + back + "\"", "setpoint.column=w", "setpoint.time_column=time"},
         "setpoint.time_column: " + back + ":4: time: the times must increase"},
        {{file, "setpoint.file=\"" + loud + "\"", "setpoint.column=w"}, loud + ":3: w: 2e+09 is outside"},
        {{file, "setpoint.file=\"" + empty + "\"", "setpoint.column=w"}, "no rows"},
        {{file, "setpoint.file=\"" + good + "\"", "setpoint.column=w", "setpoint.hold=cubic"}, "setpoint.hold: 'cubic'"},
        {{"process.load_column=w"}, "process.load_column: belongs to a recorded load"},
        {{"process.load_file=\"" + good + "\""}, "process.load_column: missing"},
        {{"process.load_file=\"" + good + "\"", "process.load_column=w"}, ""},
    };
    // error_of would let an OutputError escape, so this loop catches both types itself. The prefix
    // added to the second one lets the table tell an unreadable file from a faulty scenario.
    for (const Refusal& c : cases) {
        std::string message;
        try {
            load_scenario(default_scenario_toml(), "test", c.overrides);
        } catch (const ScenarioError& e) {
            message = e.what();
        } catch (const selftune::OutputError& e) {
            message = std::string("cannot read or write: ") + e.what();
        }
        // An empty text is found in any string, so the accepted case needs an exact comparison of
        // its own.
        if (c.message.empty()) {
            EXPECT_EQ(message, "") << c.overrides.back();
            continue;
        }
        EXPECT_NE(message.find(c.message), std::string::npos) << c.overrides.back() << "\n" << message;
        // A fault inside the file is named by the key that names the file.
        if (c.message.rfind("no column", 0) == 0) {
            // The column key was given, but the fault lies in what the file contains, so the
            // message has to start with setpoint.file rather than setpoint.column.
            EXPECT_EQ(message.rfind("setpoint.file: ", 0), 0u) << message;
        }
    }
}

// Through the whole run (the blocks resolved as well), an error names the key it is about.
TEST(SimScenario, ErrorsNameTheKey) {
    struct Case {
        std::vector<std::string> overrides;
        const char* starts;
    };
    // The two huge whole numbers are chosen to look valid if cut to 32 bits: 4294967297 is 2^32 +
    // 1 and would become a delay of 1, and 4294967306 is 2^32 + 10 and would become 10, the least
    // plot_points allowed.
    const Case cases[] = {
        {{"estimator.forgeting=0.9"}, "estimator.forgeting: unknown key"},
        {{"estimator.forgetting=1.5"}, "estimator.forgetting:"},
        {{"estimator.forgetting=0"}, "estimator.forgetting:"},
        {{"estimator.order=3"}, "estimator.order:"},
        {{"estimator.theta0=[1.0, 2.0]"}, "estimator.theta0:"},
        {{"T0=-1"}, "T0:"},
        {{"steps=0"}, "steps:"},
        {{"setpoint.kind=\"triangle\""}, "setpoint.kind:"},
        {{"setpoint.kind=\"steps\""}, "setpoint.times:"},
        {{"controller.synthesis=\"nothing\""}, "controller.synthesis:"},
        {{"controller.synthesis=\"law_coef\""}, "controller.synthesis:"},
        {{"controller.synthesis=\"pole2_k_v1\"", "controller.tuning.omgea=0.2"},
         "controller.tuning.omgea: pole2_k_v1 has no input named omgea (its inputs: a1 b1 a2 b2 T0 xi omega); did you mean omega?"},
        {{"controller.tuning.xi=0.7"}, "controller.tuning.xi:"},
        {{"controller.law=\"law_four\""}, "controller.law: law_four cannot take the output of ug2_back"},
        {{"controller.law=\"ug2_back\""}, "controller.law:"},
        {{"controller.synthesis=\"ug2_params\"", "controller.law_parameters.NN=3"},
         "controller.law_parameters.NN: law_params has no dialog parameter named NN"},
        {{"actuator.umin=2", "actuator.umax=1"}, "actuator.umax:"},
        {{"process.num=[1.0, 0.0, 0.0]"}, "process.num:"},
        {{"process.a=[0.5]"}, "process:"},
        {{"process.dead_time=-1"}, "process.dead_time:"},
        {{"output.plot_format=\"gif\""}, "output.plot_format:"},
        {{"process.noise=\"loud\""}, "process.noise: expected a number"},
        {{"controller.synthesis=\"pole2_r\"", "controller.parameters.nD=1e30"},
         "controller.parameters: pole2_r: parameter 1 (nD) must be at most 65536, got 1e+30"},
        {{"excitation.amplitude=nan"}, "excitation.amplitude: expected a finite number"},
        {{"setpoint.amplitude=inf"}, "setpoint.amplitude: expected a finite number"},
        {{"process.delay=4294967297"}, "process.delay: must be a whole number from 0 to 100"},
        {{"output.plot_points=4294967306"}, "output.plot_points: must be a whole number from 10 to 10000000"},
        {{"controller.tuning.T0=1"}, "controller.tuning.T0: the sample period is the scenario's T0"},
        {{"extra=1"}, "extra: unknown key"},
        {{"nonsense"}, "--set nonsense:"},
    };
    for (const Case& c : cases) {
        const std::string msg = selftune::test::run_error(default_scenario_toml(), selftune::test::on_ug2_back(c.overrides));
        // Only the start is compared, which is enough to fix the key named. A run that raises no
        // error gives a text without that start and fails too.
        EXPECT_EQ(msg.rfind(c.starts, 0), 0u) << "got '" << msg << "', expected it to start with '" << c.starts << "'";
    }
    // The array is never closed, so the text fails as TOML before any key is looked at. The
    // message then starts with the source name and the line instead of a key.
    const std::string bad_toml = selftune::test::run_error("steps = [", {});
    EXPECT_EQ(bad_toml.rfind("test:1:", 0), 0u) << bad_toml;
}
