// `selftune identify` on data the simulator made: the true model back from noise-free data, an honest fit on
// noisy data, the ultimate point and a block's design from the model, the recursive estimate over time, and
// the exit status of each kind of error.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "scenario/csv_data.hpp"
#include "support.hpp"
#include "ultimate_point.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Result {
    int status;
    std::string out, err;
};

std::string slurp(const fs::path& p) {
    std::ifstream f(p);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A folder of this test process's own (CTest runs the tests in parallel processes).
fs::path work_dir() {
    static const fs::path dir = [] {
        fs::path d = fs::path(::testing::TempDir()) / ("selftune_identify_" + std::to_string(::getpid()));
        fs::remove_all(d);
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

// The folder goes once every test has run.
class RemoveWorkDir : public ::testing::Environment {
public:
    void TearDown() override { fs::remove_all(work_dir()); }
};
const auto* const kRemoveWorkDir = ::testing::AddGlobalTestEnvironment(new RemoveWorkDir);

Result run(const std::string& args) {
    static int calls = 0;
    const fs::path base = work_dir() / ("call" + std::to_string(++calls));
    const std::string cmd = std::string(SELFTUNE_EXE) + " " + args + " >" + base.string() + ".out 2>" + base.string() + ".err";
    const int raw = std::system(cmd.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(base.string() + ".out"), slurp(base.string() + ".err")};
}

// Simulates a scenario (TOML text) and returns the folder holding its result.csv.
fs::path simulate(const std::string& name, const std::string& toml) {
    const fs::path scenario = work_dir() / (name + ".toml");
    std::ofstream(scenario) << toml;
    const fs::path out = work_dir() / name;
    const Result r = run("simulate '" + scenario.string() + "' -q --no-plot --out '" + out.string() + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
}

// A discrete process driven open loop by a PRBS all the run: u excites every parameter, no noise.
const std::string kDiscrete = R"(steps = 400
T0 = 0.1
[process]
a = [-1.5, 0.7]
b = [1.0, 0.5]
delay = 2
[excitation]
steps = 400
hold = 3
[setpoint]
kind = "constant"
)";

TEST(IdentifyCommand, NoiseFreeSimulatedDataGiveTheTrueModelItsUltimatePointAndTheBlocksDesign) {
    const fs::path dir = simulate("discrete", kDiscrete);
    const Result r = run("identify '" + (dir / "result.csv").string() + "' --u u --y y --delay 2 --design ug2_back --json");
    ASSERT_EQ(r.status, 0) << r.err;
    const json j = json::parse(r.out);
    const std::vector<double> truth = {-1.5, 1.0, 0.7, 0.5};
    const std::vector<double> theta = j["model"]["theta"];
    ASSERT_EQ(theta.size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(theta[i], truth[i], 1e-9) << "parameter " << i;
    EXPECT_EQ(j["model"]["delay"], 2);
    EXPECT_LT(j["fit"]["residual_std"].get<double>(), 1e-9);
    EXPECT_GT(j["fit"]["fit_percent"].get<double>(), 100.0 - 1e-6);
    // T0 is the time column's spacing, 0.1 itself although the times are k * 0.1.
    EXPECT_EQ(j["T0"]["value"].get<double>(), 0.1);
    EXPECT_EQ(j["T0"]["source"], "the spacing of column time");

    // The ultimate point is the routine's for the identified model and T0.
    double Ku = 0, Tu = 0;
    ASSERT_EQ(selftune::ultimate_point2({theta[0], theta[1], theta[2], theta[3]}, 0.1, &Ku, &Tu), 0);
    EXPECT_EQ(j["ultimate"]["Ku"].get<double>(), Ku);
    EXPECT_EQ(j["ultimate"]["Tu"].get<double>(), Tu);
    EXPECT_FALSE(j["ultimate"]["fallback"].get<bool>());

    // The design through the plug-in is the block's own design routine on the model and T0, bit for bit.
    const std::vector<double> outputs = j["design"]["outputs"];
    const std::vector<double> expected = selftune::test::design("ug2_back", {theta[0], theta[1], theta[2], theta[3], 0.1});
    EXPECT_TRUE(selftune::test::same_bits(outputs, expected));
    EXPECT_EQ(j["design"]["law"], "law_coef");
    EXPECT_EQ(j["design"]["output_names"], json({"q0", "q1", "q2", "p1", "p2"}));

    // The text report names where T0 came from; --T0 wins over the time column.
    const Result text = run("identify '" + (dir / "result.csv").string() + "' --u 4 --y 3 --delay 2 --T0 0.5");
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("T0        0.5 s (from --T0)"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("\n  a1 = "), std::string::npos) << text.out;
}

TEST(IdentifyCommand, AContinuousProcessComesBackWithoutNoiseAndIsReportedHonestlyWithIt) {
    // 1/((10s+1)(5s+1)) sampled at T0 = 1 s lies in the second-order class: result.csv carries its
    // zero-order-hold model as a1_true ... b2_true.
    auto toml = [](const std::string& noise) {
        return R"(steps = 1500
[process]
num = [1.0]
den = [50.0, 15.0, 1.0]
noise = )" + noise + R"(
[excitation]
steps = 1500
hold = 10
[setpoint]
kind = "constant"
)";
    };
    const fs::path clean = simulate("continuous", toml("0"));
    const Result r = run("identify '" + (clean / "result.csv").string() + "' --u u --y y --json");
    ASSERT_EQ(r.status, 0) << r.err;
    const json j = json::parse(r.out);
    const std::vector<double> theta = j["model"]["theta"];
    const auto truth = selftune::sim::read_csv_columns((clean / "result.csv").string(),
                                                       {std::string("a1_true"), std::string("b1_true"),
                                                        std::string("a2_true"), std::string("b2_true")});
    for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(theta[i], truth.columns[i][0], 1e-9) << "parameter " << i;
    EXPECT_GT(j["fit"]["fit_percent"].get<double>(), 100.0 - 1e-6);

    // With measurement noise the model is still fitted, and its fit says how well it explains y: below 100,
    // with an equation error of at least the noise.
    const double sigma = 0.01;
    const fs::path noisy = simulate("continuous_noisy", toml("0.01"));
    const Result n = run("identify '" + (noisy / "result.csv").string() + "' --u u --y y --json");
    ASSERT_EQ(n.status, 0) << n.err;
    const json nj = json::parse(n.out);
    const double fit = nj["fit"]["fit_percent"], residual = nj["fit"]["residual_std"];
    EXPECT_LT(fit, 99.0);
    EXPECT_GT(fit, 50.0);
    EXPECT_GT(residual, sigma);
    EXPECT_LT(residual, 5 * sigma);
    const Result text = run("identify '" + (noisy / "result.csv").string() + "' --u u --y y");
    char line[80];
    std::snprintf(line, sizeof line, "fit %.6g %%", fit);
    EXPECT_NE(text.out.find(line), std::string::npos) << text.out;
}

TEST(IdentifyCommand, RecursiveEstimateOverTimeGoesToACsvFile) {
    const fs::path dir = simulate("recursive", kDiscrete);
    const fs::path out = work_dir() / "estimates";
    fs::create_directories(out);
    const Result r = run("identify '" + (dir / "result.csv").string() +
                         "' --u u --y y --delay 2 --recursive --forgetting 0.99 --p0 1e6 --out '" + out.string() + "' --json");
    ASSERT_EQ(r.status, 0) << r.err;
    const json j = json::parse(r.out);
    EXPECT_EQ(j["model"]["method"], "recursive");
    EXPECT_EQ(j["recursive"]["file"], (out / "estimate.csv").string());
    const auto cols = selftune::sim::read_csv_columns((out / "estimate.csv").string(), {std::string("time"), std::string("a1"),
                                                      std::string("b1"), std::string("a2"), std::string("b2"),
                                                      std::string("trace_P")});
    ASSERT_EQ(cols.rows(), 400u);
    EXPECT_EQ(cols.columns[0][399], 399 * 0.1); // the data's own times, k * T0
    // The last row is the estimate the command reports, and it has found the process.
    const std::vector<double> theta = j["model"]["theta"];
    const std::vector<double> truth = {-1.5, 1.0, 0.7, 0.5};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(cols.columns[i + 1].back(), theta[i]);
        EXPECT_NEAR(theta[i], truth[i], 1e-3);
    }
    for (const auto& e : fs::directory_iterator(out)) EXPECT_NE(e.path().extension(), ".part");

    // Links planted under the file's name and under the temporary name it once had are replaced or left
    // alone, never written through.
    const fs::path victim = work_dir() / "victim";
    std::ofstream(victim) << "precious\n";
    const fs::path file = work_dir() / "linked.csv";
    fs::create_symlink(victim, file.string() + ".part");
    fs::create_symlink(victim, file);
    const Result linked = run("identify '" + (dir / "result.csv").string() + "' --u u --y y --recursive --out '" +
                              file.string() + "'");
    ASSERT_EQ(linked.status, 0) << linked.err;
    EXPECT_TRUE(slurp(victim) == "precious\n") << "written through the link";
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_EQ(slurp(file).rfind("time,a1,", 0), 0u);
}

TEST(IdentifyCommand, TheShippedStepTestGivesWhatTheDocsShow) {
    // README and docs/identify.md show this run's lines; the numbers are the same on every machine.
    const Result r = run("identify '" SELFTUNE_SOURCE_DIR "/examples/data/step_test.csv' --u u --y y --design ug2_back");
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* line : {"  a1 = -1.6644057717072211\n",
                             "fit       residual std 0.0103534, fit 92.4406 % (the model's simulated output against y)\n",
                             "T0        1 s (from the spacing of column time)\n",
                             "ultimate  Ku = 28.024993294316737, Tu = 8.1451324747462355 s\n",
                             "design    ug2_back (for law_coef): q0 = 38.063887502626983 q1 = -51.055088424502749 "
                             "q2 = 17.120046223956354 p1 = -1 p2 = 0\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
}

TEST(IdentifyCommand, ErrorsNameWhatIsWrongWithTheirExitStatus) {
    const fs::path dir = simulate("errors", kDiscrete);
    const std::string csv = "'" + (dir / "result.csv").string() + "'";
    const fs::path bad = work_dir() / "bad.csv";
    std::ofstream(bad) << "u,y\n1,2\n3,x\n";
    const fs::path flat = work_dir() / "flat.csv";
    {
        std::ofstream f(flat);
        f << "u,y\n";
        for (int k = 0; k < 50; ++k) f << "1," << k << "\n";
    }
    const fs::path uneven = work_dir() / "uneven.csv";
    {
        std::ofstream f(uneven);
        f << "time,u,y\n";
        for (int k = 0; k < 50; ++k) f << (k < 30 ? k : k + 0.5) << "," << (k % 3 == 0) << "," << k * k % 7 << "\n";
    }
    struct Case {
        std::string args;
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {csv + " --u u --y nosuch", 2, "nosuch"},
        {"/nonexistent/data.csv --u u --y y", 1, "/nonexistent/data.csv"},
        {"'" + bad.string() + "' --u u --y y", 2, ":3:"},
        {"'" + flat.string() + "' --u u --y y", 2, "excite"},
        {"'" + uneven.string() + "' --u u --y y", 2, "line 32"}, // the first uneven step, 29 to 30.5
        {csv + " --u u --y y --order 4", 2, "--order"},
        {csv + " --u u --y y --T0 -1", 2, "--T0"},
        {csv + " --u u --y y --out x.csv", 2, "--recursive"},
        {csv + " --u u --y y --design nosuch", 2, "nosuch"},
        {csv + " --u u --y y --design law_coef", 2, "control law"},
        {csv + " --u u --y y --design ug3_back", 2, "--order 3"},
        {csv + " --u u --y y --design pole2_k_v1", 2, "xi, omega"},
        {csv + " --u u --y y --design ug2_back --tune N=3", 2, "--tune N"},
        // The recursive estimator's options are the scenario's keys, with their ranges, named as options.
        {csv + " --u u --y y --recursive --forgetting 0", 2, "--forgetting: must be in [0.5, 1], got 0"},
        {csv + " --u u --y y --recursive --forgetting 0.3", 2, "--forgetting: must be in [0.5, 1], got 0.3"},
        {csv + " --u u --y y --recursive --p0 1e13", 2, "--p0: must be in [1e-6, 1e12]"},
        {csv + " --u u --y y --recursive --trace-max 0", 2, "--trace-max: "},
        {csv + " --u u --y y --forgetting 0.9", 2, "add --recursive"},
    };
    for (const Case& c : cases) {
        const Result r = run("identify " + c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        EXPECT_EQ(r.err.rfind("selftune: identify: ", 0), 0u) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_TRUE(r.out.empty()) << c.args << "\n" << r.out;
    }
}

} // namespace
