// `selftune identify` on data the simulator made: the true model back from noise-free data, an honest fit on
// noisy data, the ultimate point and a block's design from the model, the recursive estimate over time, and
// the exit status of each kind of error.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <complex>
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

    // The ultimate point is that of the model with its delay, z^-2 B/A: the first frequency where the phase
    // reaches -180° on a dense grid, Ku = 1/|G| there. The delay-free model's (the routine's) is further out.
    double Ku = NAN, Tu = NAN;
    const int n = 1 << 18;
    std::complex<double> prev;
    for (int i = 1; i <= n && std::isnan(Ku); ++i) {
        const double t = M_PI * i / n;
        const std::complex<double> zi = std::exp(std::complex<double>(0.0, -t));
        const std::complex<double> g = std::pow(zi, 2) * (theta[1] * zi + theta[3] * zi * zi) /
                                       (1.0 + theta[0] * zi + theta[2] * zi * zi);
        if (i > 1 && (prev.imag() < 0) != (g.imag() < 0) && g.real() < 0) {
            Ku = 1.0 / std::abs(g);
            Tu = 2.0 * M_PI / (t / 0.1);
        }
        prev = g;
    }
    EXPECT_NEAR(j["ultimate"]["Ku"].get<double>(), Ku, 1e-4 * Ku);
    EXPECT_NEAR(j["ultimate"]["Tu"].get<double>(), Tu, 1e-4 * Tu);
    EXPECT_EQ(j["ultimate"]["delay"], 2);
    EXPECT_FALSE(j["ultimate"]["fallback"].get<bool>());
    double Ku0 = 0, Tu0 = 0;
    ASSERT_EQ(selftune::ultimate_point2({theta[0], theta[1], theta[2], theta[3]}, 0.1, &Ku0, &Tu0), 0);
    EXPECT_LT(Ku, Ku0);
    EXPECT_GT(Tu, Tu0);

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
    EXPECT_NE(text.out.find("(of the model with its delay of 2 samples)"), std::string::npos) << text.out;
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

TEST(IdentifyCommand, TheShippedStepTestsFitIsItsDefinition) {
    // The shipped open-loop test of 1/((10s+1)(5s+1)) with measurement noise: every figure identify prints
    // is worked out here from the data and the model it reports. Least squares leaves residuals
    // ε(k) = y(k) - φ(k)ᵀθ orthogonal to every regressor; the residual std is sqrt(Σ ε² / (rows - 4)); the
    // fit compares y with the model's own output ŷ, started from the first two measured samples and driven
    // by u alone: 100 (1 - ‖y - ŷ‖ / ‖y - mean y‖) over the rows from the third sample on.
    const std::string csv = SELFTUNE_SOURCE_DIR "/examples/data/step_test.csv";
    const Result r = run("identify '" + csv + "' --u u --y y --design ug2_back --json");
    ASSERT_EQ(r.status, 0) << r.err;
    const json j = json::parse(r.out);
    const std::vector<double> th = j["model"]["theta"];
    ASSERT_EQ(th.size(), 4u);
    const auto data = selftune::sim::read_csv_columns(csv, {std::string("u"), std::string("y")});
    const std::vector<double>&u = data.columns[0], &y = data.columns[1];
    ASSERT_EQ(y.size(), 300u);
    double ssr = 0, orthogonality[4] = {}, scale[4] = {};
    std::vector<double> ys(y.begin(), y.begin() + 2);
    double mean = 0;
    for (size_t k = 2; k < y.size(); ++k) mean += y[k];
    mean /= static_cast<double>(y.size() - 2);
    double err2 = 0, dev2 = 0;
    for (size_t k = 2; k < y.size(); ++k) {
        const double phi[4] = {-y[k - 1], u[k - 1], -y[k - 2], u[k - 2]};
        const double e = y[k] - (th[0] * phi[0] + th[1] * phi[1] + th[2] * phi[2] + th[3] * phi[3]);
        ssr += e * e;
        for (int i = 0; i < 4; ++i) {
            orthogonality[i] += phi[i] * e;
            scale[i] += std::fabs(phi[i] * e);
        }
        ys.push_back(-th[0] * ys[k - 1] + th[1] * u[k - 1] - th[2] * ys[k - 2] + th[3] * u[k - 2]);
        err2 += (y[k] - ys[k]) * (y[k] - ys[k]);
        dev2 += (y[k] - mean) * (y[k] - mean);
    }
    for (int i = 0; i < 4; ++i) EXPECT_LT(std::fabs(orthogonality[i]), 1e-9 * scale[i]) << "regressor " << i;
    const double residual_std = std::sqrt(ssr / (298 - 4)), fit = 100.0 * (1.0 - std::sqrt(err2 / dev2));
    EXPECT_EQ(j["fit"]["regression_rows"], 298);
    EXPECT_NEAR(j["fit"]["residual_std"].get<double>(), residual_std, 1e-12 * residual_std);
    EXPECT_NEAR(j["fit"]["fit_percent"].get<double>(), fit, 1e-9);
    // A fit of a noisy test: good, not perfect; the equation error exceeds the noise (0.005).
    EXPECT_GT(fit, 85.0);
    EXPECT_LT(fit, 99.0);
    EXPECT_GT(residual_std, 0.005);

    // The text report prints the same figures: the model in full, the fit to six digits, the ultimate
    // point of the model and the block's design from it (through its plug-in: the design routine's bits).
    const Result text = run("identify '" + csv + "' --u u --y y --design ug2_back");
    ASSERT_EQ(text.status, 0) << text.err;
    char line[400];
    std::vector<std::string> lines;
    const char* const names[] = {"a1", "b1", "a2", "b2"};
    for (int i = 0; i < 4; ++i) {
        std::snprintf(line, sizeof line, "  %s = %.17g\n", names[i], th[i]);
        lines.push_back(line);
    }
    std::snprintf(line, sizeof line, "fit       residual std %.6g, fit %.6g %% (the model's simulated output against y)\n",
                  j["fit"]["residual_std"].get<double>(), j["fit"]["fit_percent"].get<double>());
    lines.push_back(line);
    lines.push_back("T0        1 s (from the spacing of column time)\n");
    double Ku = 0, Tu = 0;
    ASSERT_EQ(selftune::ultimate_point2({th[0], th[1], th[2], th[3]}, 1.0, &Ku, &Tu), 0);
    std::snprintf(line, sizeof line, "ultimate  Ku = %.17g, Tu = %.17g s\n", Ku, Tu);
    lines.push_back(line);
    const std::vector<double> q = selftune::test::design("ug2_back", {th[0], th[1], th[2], th[3], 1.0});
    std::snprintf(line, sizeof line, "design    ug2_back (for law_coef): q0 = %.17g q1 = %.17g q2 = %.17g p1 = %.17g p2 = %.17g\n",
                  q[0], q[1], q[2], q[3], q[4]);
    lines.push_back(line);
    for (const std::string& l : lines) EXPECT_NE(text.out.find(l), std::string::npos) << l << "\n" << text.out;
}

// The discrete process of kDiscrete with other coefficients, noise, seed or sample period.
std::string discrete(const std::string& a, double noise, int seed, double T0 = 0.1) {
    return "steps = 400\nT0 = " + std::to_string(T0) + "\nseed = " + std::to_string(seed) + "\n[process]\na = " + a +
           "\nb = [1.0, 0.5]\ndelay = 2\nnoise = " + std::to_string(noise) +
           "\n[excitation]\nsteps = 400\nhold = 3\n[setpoint]\nkind = \"constant\"\n";
}

TEST(IdentifyCommand, TheModelsPolesZerosGainAndTimeConstants) {
    // A(z) = z^2 - 1.5 z + 0.7: poles 0.75 ± j sqrt(0.1375), |p| = sqrt(0.7); B: zero at -0.5; gain 1.5/0.2.
    const fs::path dir = simulate("properties", kDiscrete);
    const Result r = run("identify '" + (dir / "result.csv").string() + "' --u u --y y --delay 2 --json");
    ASSERT_EQ(r.status, 0) << r.err;
    const json p = json::parse(r.out)["properties"];
    ASSERT_EQ(p["poles"].size(), 2u);
    EXPECT_NEAR(p["poles"][0][0].get<double>(), 0.75, 1e-9);
    EXPECT_NEAR(std::fabs(p["poles"][0][1].get<double>()), std::sqrt(0.1375), 1e-9);
    EXPECT_NEAR(p["poles"][0][1].get<double>(), -p["poles"][1][1].get<double>(), 1e-12);
    ASSERT_EQ(p["zeros"].size(), 1u);
    EXPECT_NEAR(p["zeros"][0][0].get<double>(), -0.5, 1e-9);
    EXPECT_NEAR(p["static_gain"].get<double>(), 7.5, 1e-7);
    // One time constant for the complex pair, in seconds: -T0 / ln|p|.
    ASSERT_EQ(p["time_constants"].size(), 1u);
    EXPECT_NEAR(p["time_constants"][0].get<double>(), -0.1 / std::log(std::sqrt(0.7)), 1e-9);
    EXPECT_EQ(p["time_constant_unit"], "s");
    const Result text = run("identify '" + (dir / "result.csv").string() + "' --u u --y y --delay 2");
    EXPECT_NE(text.out.find("\npoles     0.75 ± 0.37081j\nzeros     -0.5\ngain      7.5 (static"), std::string::npos)
        << text.out;
}

TEST(IdentifyCommand, ValidationJudgesTheModelOnOtherData) {
    const fs::path a = simulate("fit_a", discrete("[-1.5, 0.7]", 0.01, 1));
    const fs::path b = simulate("fit_b", discrete("[-1.5, 0.7]", 0.01, 2));
    const fs::path other = simulate("fit_other", discrete("[-1.2, 0.5]", 0.01, 3));
    auto fit = [&](const fs::path& data, const fs::path& validate) {
        const Result r = run("identify '" + (data / "result.csv").string() + "' --u u --y y --delay 2 --validate '" +
                             (validate / "result.csv").string() + "' --json");
        EXPECT_EQ(r.status, 0) << r.err;
        return json::parse(r.out);
    };
    // On its own data the validation is the fit itself, bit for bit.
    const json self = fit(a, a);
    EXPECT_EQ(self["validation"]["fit_percent"].get<double>(), self["fit"]["fit_percent"].get<double>());
    EXPECT_EQ(self["validation"]["residual_std"].get<double>(), self["fit"]["residual_std"].get<double>());
    EXPECT_EQ(self["validation"]["samples"], 400);
    // New data of the same process fit about as well; data of another process do not.
    const json same = fit(a, b), wrong = fit(a, other);
    EXPECT_GT(same["validation"]["fit_percent"].get<double>(), self["fit"]["fit_percent"].get<double>() - 5.0);
    EXPECT_LT(wrong["validation"]["fit_percent"].get<double>(), same["validation"]["fit_percent"].get<double>() - 20.0);
    // The printed line does not call the fit's own data a validation.
    auto line = [&](const fs::path& validate) {
        return run("identify '" + (a / "result.csv").string() + "' --u u --y y --delay 2 --validate '" +
                   (validate / "result.csv").string() + "'")
            .out;
    };
    EXPECT_NE(line(a).find("(the data of the fit itself, so not a validation)"), std::string::npos) << line(a);
    EXPECT_NE(line(b).find("(data not used for the fit)"), std::string::npos) << line(b);
    // Data sampled at another period are refused.
    const fs::path slow = simulate("fit_slow", discrete("[-1.5, 0.7]", 0.01, 1, 0.2));
    const Result refused = run("identify '" + (a / "result.csv").string() + "' --u u --y y --validate '" +
                               (slow / "result.csv").string() + "'");
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("--validate " + (slow / "result.csv").string() + ": sampled every 0.2 s, the model every 0.1 s"),
              std::string::npos)
        << refused.err;
}

// discrete() without the input delay.
std::string undelayed(double noise) {
    std::string t = discrete("[-1.5, 0.7]", noise, 1);
    t.replace(t.find("delay = 2"), 9, "delay = 0");
    return t;
}

TEST(IdentifyCommand, TheIdentifiedScenarioRunsTheModelWithItsNoiseAndTheDesign) {
    const double sigma = 0.01;
    struct Case {
        std::string data;
        int delay;
    };
    // The blocks design from the delay-free model: the loop on the delayed process is written as identified
    // (and fails, as that design would); the one without a delay runs.
    const Case cases[] = {{undelayed(sigma), 0}, {discrete("[-1.5, 0.7]", sigma, 1), 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE("delay " + std::to_string(c.delay));
        const fs::path dir = simulate("loop_data" + std::to_string(c.delay), c.data);
        const fs::path scenario = work_dir() / ("identified" + std::to_string(c.delay) + ".toml");
        const Result r = run("identify '" + (dir / "result.csv").string() + "' --u u --y y --delay " +
                             std::to_string(c.delay) + " --design pole2_m_v1 --tune xi=0.8 --tune omega=1.5 --scenario '" +
                             scenario.string() + "' --json");
        ASSERT_EQ(r.status, 0) << r.err;
        const json j = json::parse(r.out);
        EXPECT_EQ(j["scenario"], scenario.string());
        const std::vector<double> theta = j["model"]["theta"];
        const Result printed = run("simulate '" + scenario.string() + "' --print-scenario");
        ASSERT_EQ(printed.status, 0) << printed.err;
        const json s = json::parse(printed.out);
        EXPECT_EQ(s["process"]["a"], json({theta[0], theta[2]}));
        EXPECT_EQ(s["process"]["b"], json({theta[1], theta[3]}));
        EXPECT_EQ(s["process"]["delay"], c.delay);
        EXPECT_EQ(s["T0"], 0.1);
        EXPECT_EQ(s["estimator"]["theta0"], json(theta));
        EXPECT_EQ(s["controller"]["synthesis"], "pole2_m_v1");
        EXPECT_EQ(s["controller"]["tuning"], json({{"omega", 1.5}, {"xi", 0.8}}));
        // The measurement noise the data were made with, not the residual's std (which holds it as
        // A(z^-1) v, about twice as large here).
        EXPECT_NEAR(s["process"]["noise"].get<double>(), sigma, 0.15 * sigma);
        const fs::path out = work_dir() / ("identified_run" + std::to_string(c.delay));
        const Result ran = run("simulate '" + scenario.string() + "' -q --no-plot --out '" + out.string() + "'");
        EXPECT_EQ(ran.status, c.delay == 0 ? 0 : 3) << ran.err;
        EXPECT_TRUE(fs::exists(out / "summary.json"));
    }
}

TEST(IdentifyCommand, ThePlotShowsTheFitAndTheValidation) {
    const fs::path dir = simulate("plot_data", discrete("[-1.5, 0.7]", 0.01, 1));
    const fs::path plot = work_dir() / "fit.svg";
    const std::string csv = "'" + (dir / "result.csv").string() + "'";
    const Result r = run("identify " + csv + " --u u --y y --delay 2 --validate " + csv + " --plot '" + plot.string() + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("plot      " + plot.string() + "\n"), std::string::npos) << r.out;
    const std::string svg = slurp(plot);
    EXPECT_NE(svg.rfind("</svg>"), std::string::npos);
    // PLplot writes each character of a text as an entity: the validation's panel is there.
    std::string encoded;
    for (unsigned char c : std::string("validation y")) {
        char b[16];
        std::snprintf(b, sizeof b, "&#x%x;", c);
        encoded += b;
    }
    EXPECT_NE(svg.find(encoded), std::string::npos);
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
    // Evenly sampled data whose period lies outside the blocks' range, below it and above it.
    auto sampled_at = [](const std::string& name, double T0) {
        const fs::path p = work_dir() / name;
        std::ofstream f(p);
        f << "time,u,y\n";
        for (int k = 0; k < 50; ++k) f << k * T0 << "," << (k % 3 == 0) << "," << k * k % 7 << "\n";
        return "'" + p.string() + "'";
    };
    const std::string too_fast = sampled_at("too_fast.csv", 1e-7), too_slow = sampled_at("too_slow.csv", 1e7);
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
        {csv + " --u u --y y --T0 1e-320", 2, "--T0: must be from 1e-06 to 1e+06 seconds"},
        {csv + " --u u --y y --T0 1e300", 2, "--T0: must be from"},
        {too_fast + " --u u --y y", 2, "time column time: a sample period of 1e-07 s is outside the blocks' range"},
        {too_slow + " --u u --y y", 2, "time column time: a sample period of 1e+07 s is outside the blocks' range"},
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
        {csv + " --u u --y y --scenario x.toml", 2, "--scenario: the scenario's controller is the --design block"},
        {csv + " --u u --y y --plot fit.txt", 2, "--plot fit.txt: the file name must end in .svg, .png or .pdf"},
        {csv + " --u u --y y --validate /nonexistent/v.csv", 1, "/nonexistent/v.csv"},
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
