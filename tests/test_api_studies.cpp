// The public studies API: its tables against the CSV files the same call writes, the axis columns typed by
// their values, a sweep's shards merged back into the whole, options set under their own names after the
// study's values, and identification's errors by kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "selftune/studies.hpp"

using namespace selftune;
namespace fs = std::filesystem;

namespace {

// A fresh folder of this test's own, removed at the end.
struct TempDir {
    fs::path path;
    explicit TempDir(const std::string& name)
        : path(fs::temp_directory_path() / ("selftune-api-studies-" + name + "-" + std::to_string(::getpid()))) {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The cells of a CSV line, quoted cells unquoted ("" inside is one quote).
std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> out(1);
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') out.back() += line[++i];
        else if (c == '"') quoted = !quoted;
        else if (c == ',' && !quoted) out.emplace_back();
        else out.back() += c;
    }
    return out;
}

// Every cell of the table against the CSV the same call wrote: the header is the column names, a number
// reads back to the same double (an empty cell is NaN), a text is the cell unquoted.
void expect_table_is_csv(const Table& t, const fs::path& csv) {
    std::istringstream lines(read_file(csv));
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << csv;
    EXPECT_EQ(split(line), t.names()) << csv;
    size_t row = 0;
    for (; std::getline(lines, line); ++row) {
        const std::vector<std::string> cells = split(line);
        ASSERT_EQ(cells.size(), t.columns.size()) << csv << " row " << row;
        for (size_t c = 0; c < cells.size(); ++c) {
            const TableColumn& col = t.columns[c];
            if (col.is_text) {
                EXPECT_EQ(col.texts.at(row), cells[c]) << col.name << " row " << row;
            } else if (cells[c].empty()) {
                EXPECT_TRUE(std::isnan(col.numbers.at(row))) << col.name << " row " << row;
            } else {
                EXPECT_EQ(col.numbers.at(row), std::stod(cells[c])) << col.name << " row " << row;
            }
        }
    }
    EXPECT_EQ(row, t.rows()) << csv;
}

} // namespace

TEST(PublicCompare, TableIsCompareCsvSortedAsAsked) {
    TempDir dir("compare");
    Scenario s;
    s.set("steps", 120).set("output.dir", dir.path.string()).set("output.plot", false);
    CompareOptions o;
    o.designs = {"pole2_m_v1", "ug2_back", "ug3_back"};
    o.sort = "IAE";
    o.write_files = true;
    o.jobs = 2;
    const CompareResult r = compare(s, o);
    ASSERT_EQ(r.table.rows(), 3u);
    expect_table_is_csv(r.table, dir.path / "compare.csv");
    EXPECT_EQ(r.files.size(), 2u);
    EXPECT_EQ(r.json, read_file(dir.path / "compare.json"));
    // Sorted by IAE: the first row is the best, x_best 1, and each row's x_best its IAE over the first's.
    const std::vector<double>& iae = r.table.column("IAE").numbers;
    EXPECT_TRUE(std::is_sorted(iae.begin(), iae.end()));
    for (size_t i = 0; i < iae.size(); ++i) EXPECT_EQ(r.x_best[i], iae[i] / iae[0]);
    for (const std::string& m : study_metric_columns()) EXPECT_NO_THROW(r.table.column(m)) << m;
    EXPECT_NE(r.report.find("results in " + dir.path.string()), std::string::npos) << r.report;

    // Without write_files nothing is written, and a bad name or sort is refused before any run.
    TempDir quiet("compare-quiet");
    s.set("output.dir", quiet.path.string());
    o.write_files = false;
    EXPECT_EQ(compare(s, o).files.size(), 0u);
    EXPECT_TRUE(fs::is_empty(quiet.path));
    for (const auto& [designs, sort] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"no_such_block"}, ""}, {{"law_coef"}, ""}, {{"ug2_back"}, "no_such_column"}}) {
        o.designs = designs;
        o.sort = sort;
        EXPECT_THROW(compare(s, o), ScenarioError) << designs.front() << " " << sort;
    }
}

TEST(PublicSweep, TablesAreTheirCsvFilesAndShardsMergeIntoTheWhole) {
    TempDir dir("sweep");
    Scenario s;
    s.set("steps", 100).set("output.plot", false);
    SweepOptions o;
    o.vary = {"estimator.forgetting=0.98,1.0", "controller.synthesis=pole2_m_v1,pole2_m_v2"};
    o.group_by = {"controller.synthesis"};
    o.write_files = true;
    o.jobs = 2;
    size_t calls = 0;
    o.progress = [&](size_t done, size_t total) {
        ++calls;
        EXPECT_LE(done, total);
    };
    Scenario whole_s = s;
    whole_s.set("output.dir", (dir.path / "whole").string());
    const SweepResult whole = sweep(whole_s, o);
    EXPECT_EQ(calls, 4u);
    ASSERT_EQ(whole.table.rows(), 4u);
    EXPECT_EQ(whole.total_runs, 4u);
    EXPECT_EQ(whole.steps, 100);
    expect_table_is_csv(whole.table, dir.path / "whole" / "sweep.csv");
    expect_table_is_csv(whole.summary, dir.path / "whole" / "sweep_summary.csv");
    EXPECT_EQ(whole.json, read_file(dir.path / "whole" / "sweep.json"));
    // A swept key is numeric when all its values are numbers, text otherwise.
    EXPECT_FALSE(whole.table.column("estimator.forgetting").is_text);
    EXPECT_EQ(whole.table.column("estimator.forgetting").numbers, (std::vector<double>{0.98, 0.98, 1.0, 1.0}));
    EXPECT_TRUE(whole.table.column("controller.synthesis").is_text);
    EXPECT_TRUE(whole.summary.column("controller.synthesis").is_text);
    EXPECT_EQ(whole.summary.column("runs").numbers, (std::vector<double>{2, 2}));

    // Two shards in folders of their own, merged: the whole sweep's table, row for row.
    std::vector<std::string> folders;
    for (const char* shard : {"0/2", "1/2"}) {
        Scenario part = s;
        const std::string folder = (dir.path / ("shard" + std::string(1, shard[0]))).string();
        part.set("output.dir", folder);
        SweepOptions po = o;
        po.shard = shard;
        po.progress = {};
        const SweepResult r = sweep(part, po);
        EXPECT_EQ(r.id, whole.id);
        EXPECT_EQ(r.table.rows(), 2u);
        EXPECT_EQ(r.first_run, shard[0] == '0' ? 0u : 2u);
        folders.push_back(folder);
    }
    const SweepResult merged = sweep_merge(folders, (dir.path / "merged").string(), o.group_by);
    EXPECT_EQ(read_file(dir.path / "merged" / "sweep.csv"), read_file(dir.path / "whole" / "sweep.csv"));
    EXPECT_EQ(merged.table.column("IAE").numbers, whole.table.column("IAE").numbers);
    EXPECT_EQ(merged.steps, 100);
    EXPECT_THROW(sweep_merge({folders[0]}, (dir.path / "half").string()), ScenarioError); // runs missing
    // A shard whose sweep.json cannot be read is refused with the system's reason.
    std::filesystem::create_directories(dir.path / "odd" / "sweep.json");
    for (const auto& [folder, reason] : {std::pair{dir.path / "no_such", "No such file or directory"},
                                         std::pair{dir.path / "odd", "Is a directory"}}) {
        try {
            sweep_merge({folders[0], folder.string()}, (dir.path / "unread").string());
            ADD_FAILURE() << folder << ": merged";
        } catch (const OutputError& e) {
            EXPECT_EQ(std::string(e.what()), (folder / "sweep.json").string() + ": cannot read: " + reason);
        }
    }
}

// What the command line sets beside the keys (--steps) is set after everything, a sweep's values included,
// and is named as the option in messages.
TEST(PublicScenario, SetAsComesLastAndNamesItsOption) {
    Scenario s;
    s.set_as({"steps", 120LL, "--steps"});
    s.set("steps", 400);
    EXPECT_EQ(s.steps(), 120);
    SweepOptions o;
    o.vary = {"steps=150,200"};
    const SweepResult r = sweep(s, o);
    // Both runs have 120 steps: the same run.
    EXPECT_GT(r.table.column("IAE").numbers[0], 0.0);
    EXPECT_EQ(r.table.column("IAE").numbers[0], r.table.column("IAE").numbers[1]);
    const std::string before = s.to_json();
    for (const KeySetting& bad : std::vector<KeySetting>{{"steps", 0LL, "--steps"},
                                                         {"output.plot", std::string("maybe"), "--no-plot"},
                                                         {"no.such", 1.0, "--nothing"}}) {
        try {
            s.set_as(bad);
            ADD_FAILURE() << bad.key << " accepted";
        } catch (const ScenarioError& e) {
            const std::string named = bad.key == "no.such" ? "no.such" : bad.shown_as;
            EXPECT_EQ(std::string(e.what()).rfind(named + ":", 0), 0u) << e.what();
        }
        EXPECT_EQ(s.to_json(), before);
    }
}

// A scenario file's data files are found beside it, wherever the program runs from.
TEST(PublicScenario, FromFileReadsDataFilesBesideTheFile) {
    TempDir dir("from-file");
    {
        std::ofstream(dir.path / "sp.csv") << "t,w\n0,0\n10,1\n20,0.5\n";
        std::ofstream(dir.path / "s.toml") << "steps = 30\n[setpoint]\nkind = \"file\"\nfile = \"sp.csv\"\ncolumn = \"w\"\ntime_column = \"t\"\n";
    }
    const Scenario s = Scenario::from_file((dir.path / "s.toml").string(), {"steps=25"});
    EXPECT_EQ(s.steps(), 25);
    EXPECT_EQ(simulate_collect(s).column("w")[15], 1.0);
}

TEST(PublicIdentify, RecoversTheModelOfARunAndReportsErrorsByKind) {
    TempDir dir("identify");
    Scenario s;
    s.set("steps", 600).set("process.noise", 0.0).set("output.plot", false);
    const Results run = simulate_collect(s);
    {
        std::ofstream out(dir.path / "data.csv");
        out << "time,u,y\n";
        out.precision(17);
        for (size_t k = 0; k < run.rows(); ++k)
            out << run.column("time")[k] << "," << run.column("u")[k] << "," << run.column("y")[k] << "\n";
    }
    IdentifyOptions o;
    o.data = (dir.path / "data.csv").string();
    o.u = "u";
    o.y = "y";
    o.design = "ug2_back";
    const IdentifyResult r = identify(o);
    ASSERT_EQ(r.theta.size(), 4u);
    const std::vector<double>& truth = run.summary.metrics.final_true;
    for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(r.theta[i], truth[i], 1e-6) << r.names[i];
    EXPECT_EQ(r.T0, 1.0);
    EXPECT_EQ(r.simulated.size(), run.rows());
    ASSERT_TRUE(r.design);
    EXPECT_EQ(r.design->law, "law_coef");

    // The recursive estimator's settings go through the estimator keys, named as given.
    o.recursive = true;
    o.estimator = {{"estimator.forgetting", 0.3, "forgetting"}};
    try {
        identify(o);
        ADD_FAILURE() << "forgetting 0.3 accepted";
    } catch (const ScenarioError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("forgetting:", 0), 0u) << e.what();
    }
    o.estimator = {{"estimator.forgetting", 0.99, ""}};
    EXPECT_EQ(identify(o).forgetting, 0.99);

    o = IdentifyOptions{};
    o.u = "u";
    o.y = "y";
    o.data = (dir.path / "missing.csv").string();
    EXPECT_THROW(identify(o), OutputError);
    std::ofstream(dir.path / "words.csv") << "u,y\na,b\n";
    o.data = (dir.path / "words.csv").string();
    EXPECT_THROW(identify(o), DataError);
}
