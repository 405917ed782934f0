// The plot: the process output between the samples, the bounded plot buffer, text handed to PLplot, the
// completeness check of a written plot, and well-formed SVG for names that are hard on text routines.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "output/plot.hpp"
#include "loop/process.hpp"
#include "results/results.hpp"
#include "results/prepared_run.hpp"
#include "scenario/scenario.hpp"
#include "support.hpp"
#include "xml_check.hpp"

namespace {

using namespace selftune::sim;
using selftune::test::same_bits;
using selftune::test::xml_problem;
namespace fs = std::filesystem;

ProcessSettings continuous(std::vector<double> num, std::vector<double> den, double dead_time) {
    ProcessSettings p;
    p.kind = ProcessKind::Continuous;
    p.num = std::move(num);
    p.den = std::move(den);
    p.dead_time = dead_time;
    // With a gain of 1 the process is num over den as given, which the closed-form check of the
    // first-order step below relies on.
    p.gain = 1.0;
    return p;
}

// T0 is the sampling period in seconds. The name also becomes the last part of the test's name, so
// it must be unique among the cases and hold only letters, digits and underscores.
struct BetweenCase {
    const char* name;
    std::vector<double> num, den;
    double dead_time, T0;
};

// How a failing case names itself: the process and its sampling, not the bytes of the struct.
void PrintTo(const BetweenCase& c, std::ostream* os) {
    auto list = [os](const std::vector<double>& v) {
        *os << "[";
        for (size_t i = 0; i < v.size(); ++i) *os << (i ? ", " : "") << v[i];
        *os << "]";
    };
    *os << c.name << ": num ";
    list(c.num);
    *os << ", den ";
    list(c.den);
    *os << ", dead time " << c.dead_time << " s, T0 " << c.T0 << " s";
}

class Between : public ::testing::TestWithParam<BetweenCase> {};

// The points between the samples are the same process sampled n times as fast under the same held
// input; the samples themselves do not move by a bit.
TEST_P(Between, IsTheProcessSampledFasterAndLeavesTheSamplesAlone) {
    const BetweenCase& c = GetParam();
    constexpr int n = 8;
    const ProcessSettings ps = continuous(c.num, c.den, c.dead_time);
    // The first copy never computes points between samples, the second does, and the third runs at
    // T0 / n as the reference. A dead time of 2.35 s with T0 = 1 is 2.35 steps for the first two
    // and 18.8 steps of 0.125 s for the third, so neither grid hits it exactly.
    Process plain(ps, c.T0), with(ps, c.T0), fine(ps, c.T0 / n);
    ASSERT_TRUE(with.enable_between(n));
    std::mt19937_64 rng(7);
    std::vector<double> between(n);
    // Starting scale just above zero keeps the bound at the end positive, so the strict comparison
    // would still hold for outputs that are all zero.
    double worst = 0.0, scale = 1e-300;
    for (int k = 0; k < 300; ++k) {
        const double u = selftune::test::uniform(rng, -1.0, 1.0);
        ASSERT_TRUE(same_bits(plain.output(), with.output())) << "step " << k;
        // The points belong to the interval that starts at the current sample, so this has to come
        // before advance(u). Element j lies at (k + j / n) T0, which makes element 0 the sample
        // itself.
        with.between(u, between);
        ASSERT_TRUE(same_bits(between[0], with.output()));
        for (int j = 0; j < n; ++j) {
            // The fine process is read before it moves: j = 0 compares the sample instant, and
            // after n moves it stands at the next sample, level with the other two.
            worst = std::max(worst, std::fabs(between[j] - fine.output()));
            scale = std::max(scale, std::fabs(fine.output()));
            fine.advance(u);
        }
        plain.advance(u);
        with.advance(u);
    }
    // The bound is relative to the largest output of the whole run, so one tolerance serves
    // processes of different size.
    EXPECT_LT(worst, 1e-9 * scale) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Processes, Between,
                         ::testing::Values(BetweenCase{"first_order", {1.0}, {1.0, 1.0}, 0.0, 1.0},
                                           BetweenCase{"second_order", {1.0}, {24.0, 11.0, 1.0}, 0.0, 1.0},
                                           BetweenCase{"oscillating", {0.5, 1.0}, {1.0, 0.4, 1.0}, 0.0, 0.7},
                                           BetweenCase{"third_order", {1.0}, {64.0, 48.0, 12.0, 1.0}, 0.0, 2.0},
                                           BetweenCase{"dead_time_fraction", {1.0}, {10.0, 7.0, 1.0}, 2.35, 1.0}),
                         [](const ::testing::TestParamInfo<BetweenCase>& i) { return std::string(i.param.name); });

// A unit step into a first-order lag with time constant 1 s has the exact answer 1 - exp(-t), so
// this test needs no second simulation as reference.
TEST(Between, FirstOrderStepFollowsTheExponentialAcrossAChangeOfGain) {
    ProcessSettings ps = continuous({1.0}, {1.0, 1.0}, 0.0);
    ProcessChange change;
    change.at = 5.0;
    change.gain = 3.0;
    // The change falls on the sample at 5 s, so the five steps of the loop below still run with
    // gain 1 and the next call to between is the first to see gain 3.
    ps.changes.push_back(change);
    Process p(ps, 1.0);
    ASSERT_TRUE(p.enable_between(4));
    std::vector<double> b(4);
    for (int k = 0; k < 5; ++k) {
        p.between(1.0, b);
        // Point j of step k is at k + j / 4 seconds: k = 1, j = 2 is 1.5 s, where the output is 1
        // - exp(-1.5), about 0.777.
        for (int j = 0; j < 4; ++j) EXPECT_NEAR(b[j], 1.0 - std::exp(-(k + j / 4.0)), 1e-12) << k << " " << j;
        p.advance(1.0);
    }
    // From 5 s on the gain is 3: y(t) heads for 3 from where it was.
    const double y5 = p.output();
    p.between(1.0, b);
    // At j = 0 the formula gives y5 itself, so the output must not jump with the gain. With y5
    // about 0.993, j = 2 gives about 1.783.
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(b[j], 3.0 - (3.0 - y5) * std::exp(-j / 4.0), 1e-9) << j;
}

TEST(Between, DiscreteProcessHasNone) {
    ProcessSettings ps;
    ps.kind = ProcessKind::Discrete;
    ps.a = {-1.5, 0.7};
    ps.b = {1.0, 0.5};
    ps.gain = 1.0;
    Process p(ps, 1.0);
    // The refusal is a false return, not an exception, so a caller has to look at the result
    // before asking for points.
    EXPECT_FALSE(p.enable_between(8));
}

// Builds a step with a period of 1 s, so time equals k, and with u fixed at half of y so that
// tests can predict it. The spans and truth refer to the caller's storage, which must outlive the
// record; a null truth means the true parameters are unknown.
StepRecord record(long long k, double w, double y, std::span<const double> theta, std::span<const double> coef,
                  const std::vector<double>* truth, std::span<const double> between = {}) {
    return StepRecord{k, static_cast<double>(k), w, y, 0.5 * y, theta, coef, 0.0, truth, true, between};
}

TEST(PlotBuffer, KeepsEverySampleWhileTheRunFits) {
    // The order in a row is the order named here: 4 and 5 are the estimates, 6 the coefficient, 7
    // and 8 the true values.
    PlotBuffer buf(100, 4 + 2 * 2 + 1); // w y u e, two estimates, one coefficient, two true values
    const std::vector<double> theta = {0.25, -0.5}, coef = {2.0}, truth = {0.3, -0.4};
    const double between[3] = {1.0, 2.0, 3.0};
    for (long long k = 0; k < 100; ++k) {
        const double y = std::sin(0.1 * static_cast<double>(k));
        // Steps 0 to 49 carry no true values. Their columns must then fail min <= max, which is
        // how a reader of the buffer tells a missing value from a real one.
        buf.add(record(k, 1.0, y, theta, coef, k < 50 ? nullptr : &truth, between));
    }
    ASSERT_EQ(buf.rows(), 100u);
    EXPECT_EQ(buf.steps_per_column(), 1);
    for (size_t c = 0; c < buf.rows(); ++c) {
        const double y = std::sin(0.1 * static_cast<double>(c));
        // With one step per column, first, min and max are all that step's value, so the three
        // must agree to the bit.
        EXPECT_TRUE(same_bits(buf.first(c, PlotBuffer::kY), y));
        EXPECT_TRUE(same_bits(buf.min(c, PlotBuffer::kY), y));
        EXPECT_TRUE(same_bits(buf.max(c, PlotBuffer::kY), y));
        // The record is not given an error of its own; the buffer's e is set point minus output,
        // here with w = 1.
        EXPECT_TRUE(same_bits(buf.first(c, PlotBuffer::kE), 1.0 - y));
        EXPECT_EQ(buf.first(c, PlotBuffer::kU), 0.5 * y);
        EXPECT_EQ(buf.first(c, 4 + 2), 2.0); // the coefficient
        // The true parameters: none known before step 50.
        EXPECT_EQ(buf.min(c, 4 + 3) <= buf.max(c, 4 + 3), c >= 50) << c;
        ASSERT_NE(buf.between(c), nullptr);
        EXPECT_EQ(buf.between(c)[2], 3.0);
    }
}

TEST(PlotBuffer, LongRunKeepsTheEnvelopeInBoundedColumns) {
    // However many columns are asked for, no more than kMaxColumns are kept.
    PlotBuffer buf(10000000, 4 + 2 * 2 + 1);
    const std::vector<double> theta = {0.0, 0.0}, coef = {0.0};
    const double between[2] = {0.0, 0.0};
    constexpr long long n = 1000003;
    double ymin = INFINITY, ymax = -INFINITY;
    for (long long k = 0; k < n; ++k) {
        // A slow sine with one spike in the middle of a column: the envelope must keep it.
        double y = std::sin(1e-4 * static_cast<double>(k));
        if (k == 654321) y = 7.5;
        ymin = std::min(ymin, y);
        ymax = std::max(ymax, y);
        // The dip to -9 is put in the second point between samples and not in y, so it has to show
        // up in between_min while the minimum of kY stays that of the samples. The array lives for
        // one pass of the loop, so add must take what it needs at once.
        const double b[2] = {y, k == 123457 ? -9.0 : y};
        buf.add(record(k, 0.0, y, theta, coef, nullptr, k == 0 ? std::span<const double>(between) : b));
        // Checked after each add: the buffer has to make room within the call, not some steps
        // later.
        ASSERT_LE(buf.rows(), PlotBuffer::kMaxColumns);
    }
    // The upper limit alone would also pass if columns were merged far too coarsely; this asks
    // that more than half of them stay in use.
    EXPECT_GT(buf.rows(), PlotBuffer::kMaxColumns / 2);
    EXPECT_GT(buf.steps_per_column(), 1);
    EXPECT_EQ(buf.time(0), 0.0);
    // The last column must end at the last step, 1000002, even if it is not full.
    EXPECT_EQ(buf.last_time(buf.rows() - 1), static_cast<double>(n - 1));
    double lo = INFINITY, hi = -INFINITY, blo = INFINITY;
    for (size_t c = 0; c < buf.rows(); ++c) {
        lo = std::min(lo, buf.min(c, PlotBuffer::kY));
        hi = std::max(hi, buf.max(c, PlotBuffer::kY));
        blo = std::min(blo, buf.between_min(c));
        // Once a column covers several steps the points of a single step are no longer available,
        // and only their extremes remain.
        EXPECT_EQ(buf.between(c), nullptr);
        if (c + 1 < buf.rows()) {
            EXPECT_EQ(buf.last_time(c) + 1.0, buf.time(c + 1)); // columns tile the run
        }
    }
    EXPECT_EQ(lo, ymin);
    EXPECT_EQ(hi, 7.5);
    EXPECT_EQ(blo, -9.0);
}

TEST(PlotText, ShowsTextLiterallyAndWithinLimits) {
    struct Case {
        std::string in;
        // The limit counts characters of the input before # is doubled. Ten # with a limit of 5
        // keep two, written as four, plus the three dots; a text exactly at the limit stays whole.
        size_t max;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"plain", 200, "plain"},
        {"#[0xD800]", 200, "##[0xD800]"},
        {"a#d#u", 200, "a##d##u"},
        {"<&>\"'", 200, "<&>\"'"},
        {"Gr\xc3\xb6\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x98\x80", 200, "Gr\xc3\xb6\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"bad \xff\xfe end", 200, "bad ?? end"},
        {"\xed\xa0\x80 surrogate", 200, "??? surrogate"}, // U+D800 in UTF-8: not a character
        {"\xc0\xaf overlong", 200, "?? overlong"},
        {"tab\tnew\nline\x7f", 200, "tab?new?line?"},
        {"abcdefghij", 10, "abcdefghij"},
        {"abcdefghijk", 10, "abcdefg..."},
        {"##########", 5, "####..."},
        {std::string(9120, 'x'), 120, std::string(117, 'x') + "..."},
    };
    for (const Case& c : cases) EXPECT_EQ(plot_text(c.in, c.max), c.out) << c.in.substr(0, 40);
}

// Reads bytes unchanged, since the cuts below are counted in bytes. A file that cannot be opened
// gives an empty string, not an error.
std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Opening truncates the file, so a shorter text leaves no tail of the earlier one, and the stream
// is closed on return, before the file is checked.
void write_file(const fs::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary);
    f << text;
}

fs::path scratch(const std::string& name) {
    // The process id keeps test processes running at the same time apart; what an earlier process
    // with the same id left behind is removed first.
    const fs::path d = fs::path(::testing::TempDir()) / ("selftune_plot_" + name + "_" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// A run of the default loop with its plot written by the library, as the command writes it.
fs::path plotted_run(const fs::path& dir, const std::vector<std::string>& overrides, const std::string& format) {
    std::vector<std::string> o = overrides;
    o.push_back("steps=120");
    PreparedRun run(load_scenario(default_scenario_toml(), "test", o), selftune::SearchPath{});
    // The row width follows from the run's wiring, so the run must be prepared before the buffer
    // is made, and the loop must finish before the plot is written.
    PlotBuffer buf(static_cast<size_t>(run.scenario.output.plot_points), plot_row_width(run.wiring));
    run_loop(run, [&](const StepRecord& r) { buf.add(r); });
    const fs::path path = dir / plot_file_name(format);
    write_plot(path.string(), format, run.scenario.name, buf, run.wiring, run.scenario);
    return path;
}

TEST(VerifyPlotFile, TakesCompletePlotsAndRefusesCutOnes) {
    const fs::path dir = scratch("verify");
    for (const std::string format : {"svg", "pdf", "png"}) {
        const fs::path path = plotted_run(dir, {}, format);
        EXPECT_NO_THROW(verify_plot_file(path.string(), format)) << format;
        // Taken before the first cut, because each cut overwrites the same file.
        const std::string whole = slurp(path);
        // Cut in the middle, just before the end marker (the last 7 bytes hold it), and empty.
        for (const size_t keep : {whole.size() / 2, whole.size() - 7, size_t{0}}) {
            write_file(path, whole.substr(0, keep));
            try {
                // The third argument is the name to report in place of the path that is opened, as
                // the expected message shows.
                verify_plot_file(path.string(), format, "out/plot." + format);
                ADD_FAILURE() << format << " cut at " << keep << " bytes passed";
            } catch (const std::runtime_error& e) {
                // rfind with position 0 matches only at the start, so the message must begin with
                // this text; the reason after it is left open.
                EXPECT_EQ(std::string(e.what()).rfind("cannot write out/plot." + format + ": ", 0), 0u) << e.what();
            }
        }
    }
    EXPECT_THROW(verify_plot_file((dir / "missing.svg").string(), "svg"), std::runtime_error);
    fs::remove_all(dir);
}

// Names that PLplot would read as escape sequences, that XML must escape, that are not ASCII, or long.
TEST(PlotSvg, IsWellFormedAndShowsTheNameLiterally) {
    const fs::path dir = scratch("names");
    const std::vector<std::string> names = {"#[0xD800]", "#d#u#[0x41]", "<&>\"'", "Gr\xc3\xb6\xc3\x9f" "e \xe2\x82\xac",
                                            "x#", std::string(200, 'n')};
    for (const std::string& name : names) {
        std::string quoted;
        // The name goes into a quoted TOML string, where a double quote or backslash needs a
        // backslash before it: <&>"' becomes <&>\"'. A # inside the quotes starts no comment and
        // stays as it is.
        for (const char ch : name) quoted += ch == '"' || ch == '\\' ? std::string("\\") + ch : std::string(1, ch);
        const fs::path path = plotted_run(dir, {"name=\"" + quoted + "\""}, "svg");
        std::string text;
        EXPECT_EQ(xml_problem(path.string(), &text), "") << name;
        EXPECT_NO_THROW(verify_plot_file(path.string(), "svg"));
        // A name over 120 characters is cut to 117 and three dots, so the 200 letters n appear as
        // 120 characters. For x# the search also shows that the # does not swallow the colon after
        // it.
        const std::string shown = name.size() > 120 ? name.substr(0, 117) + "..." : name;
        EXPECT_NE(text.find(shown + ": "), std::string::npos) << name; // the title: name, then the blocks
    }
    fs::remove_all(dir);
}

} // namespace
