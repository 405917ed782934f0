// The sweep's plot: what it is drawn from (the runs gathered per axis value, per bin of a long axis and per
// heat-map cell, failed loops apart) and the files the command writes or leaves out.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "studies/sweep_plot.hpp"

namespace {

using namespace selftune::sim;
namespace fs = std::filesystem;

size_t column(const std::string& name) {
    const std::vector<std::string>& c = summary_columns();
    return static_cast<size_t>(std::find(c.begin(), c.end(), name) - c.begin());
}

RunSummary summary(double iae, const char* verdict = "ok", bool failed = false) {
    RunSummary s;
    s.values[column("IAE")] = iae;
    s.verdict = verdict;
    s.failed = failed;
    return s;
}

TEST(SweepPlot, EachAxisValueGathersItsRunsAndKeepsFailedLoopsApart) {
    // Two forgetting factors by three seeds; run i has forgetting i / 3 and seed i % 3.
    const std::vector<SweepAxis> axes = {{"estimator.forgetting", {"0.95", "0.99"}}, {"seed", {"1", "2", "3"}}};
    SweepPlotAggregate agg("t", axes, {"IAE", "ms_actual"}, {"ms_actual"});
    agg.add(0, summary(10.0));
    agg.add(1, summary(14.0, "limited"));
    agg.add(2, summary(1e9, "diverged;held", true));
    agg.add(3, summary(20.0));
    agg.add(4, summary(50.0, "unstable", true));
    agg.add(5, summary(22.0));
    const SweepPlotData d = agg.data();
    EXPECT_EQ(d.runs, 6);
    // Ms has no value in any run: the optional metric is left out.
    ASSERT_EQ(d.metrics.size(), 1u);
    EXPECT_EQ(d.metrics[0].column, "IAE");
    ASSERT_EQ(d.axes.size(), 2u);
    struct Expect {
        size_t axis, point;
        long long runs, diverged, unstable, kept;
        double mean, min, max;
    };
    const Expect cases[] = {
        {0, 0, 3, 1, 0, 2, 12.0, 10.0, 14.0}, // the diverged run counted, never averaged in
        {0, 1, 3, 0, 1, 2, 21.0, 20.0, 22.0}, // the unstable one apart
        {1, 0, 2, 0, 0, 2, 15.0, 10.0, 20.0},
        {1, 1, 2, 0, 1, 1, 14.0, 14.0, 14.0},
        {1, 2, 2, 1, 0, 1, 22.0, 22.0, 22.0},
    };
    for (const Expect& e : cases) {
        const SweepPlotPoint& p = d.axes[e.axis].points[e.point];
        SCOPED_TRACE(d.axes[e.axis].key + "=" + p.label);
        EXPECT_EQ(p.runs, e.runs);
        EXPECT_EQ(p.diverged, e.diverged);
        EXPECT_EQ(p.unstable, e.unstable);
        EXPECT_EQ(p.kept[0].n, e.kept);
        EXPECT_EQ(p.kept[0].mean(), e.mean);
        EXPECT_EQ(p.kept[0].min, e.min);
        EXPECT_EQ(p.kept[0].max, e.max);
    }
    EXPECT_EQ(d.axes[0].points[1].unstable_values[0].mean(), 50.0);
    EXPECT_TRUE(d.axes[0].numeric);
    EXPECT_DOUBLE_EQ(d.axes[0].points[1].x, 0.99);
    // The seeds spread the runs; they are no dimension of a heat map.
    EXPECT_FALSE(d.heat.has_value());
}

TEST(SweepPlot, ALongAxisSharesBinsAndTwoNumericAxesMakeAHeatMap) {
    // 1000 values of omega by 3 of xi: omega's values fall into bins of eight or nine, every run in one.
    std::vector<std::string> values;
    for (int i = 0; i < 1000; ++i) values.push_back(std::to_string(0.1 + 0.001 * i));
    const SweepAxis omega{"controller.tuning.omega", SweepValues(values)};
    const std::vector<SweepAxis> axes = {omega, {"controller.tuning.xi", {"0.6", "0.8", "1.0"}}};
    SweepPlotAggregate agg("t", axes, {"IAE"});
    for (size_t run = 0; run < 3000; ++run) agg.add(run, summary(static_cast<double>(run / 3)));
    const SweepPlotData d = agg.data();
    const SweepPlotAxis& a = d.axes[0];
    ASSERT_EQ(a.points.size(), kSweepPlotPoints);
    EXPECT_EQ(a.values, 1000u);
    long long runs = 0;
    for (const SweepPlotPoint& p : a.points) {
        runs += p.runs;
        EXPECT_TRUE(p.runs == 24 || p.runs == 27) << p.label;
    }
    EXPECT_EQ(runs, 3000);
    // The first bin holds omega's first nine values (runs 0 to 26), the last its last eight.
    EXPECT_EQ(a.points.front().label, omega.values[0] + " .. " + omega.values[8]);
    EXPECT_EQ(a.points.front().kept[0].max, 8.0);
    EXPECT_EQ(a.points.back().kept[0].min, 992.0);
    ASSERT_TRUE(d.heat.has_value());
    EXPECT_EQ(d.heat->x.size(), kSweepHeatCells);
    EXPECT_EQ(d.heat->y.size(), 3u);
    ASSERT_EQ(d.heat->cells.size(), kSweepHeatCells * 3);
    // Cell (omega bin 0, xi 1.0) holds runs 2, 5, .., 74: omega's first 25 values.
    const SweepPlotPoint& c = d.heat->cells[2 * kSweepHeatCells + 0];
    EXPECT_EQ(c.runs, 25);
    EXPECT_EQ(c.kept[0].min, 0.0);
    EXPECT_EQ(c.kept[0].max, 24.0);
}

TEST(SweepPlot, MetricNamesAreColumnsOrTheirShortNames) {
    EXPECT_EQ(plot_metric_columns(kDefaultPlotMetrics),
              (std::vector<std::string>{"IAE", "overshoot_last", "settling_last", "ms_actual"}));
    EXPECT_EQ(plot_metric_columns(" IAE_per_s , overshoot,IAE_per_s"),
              (std::vector<std::string>{"IAE_per_s", "overshoot_last"}));
    for (const char* bad : {"IAE,nosuch", "", "IAE,,ISE"}) EXPECT_THROW(plot_metric_columns(bad), ScenarioError) << bad;
    try {
        plot_metric_columns("overshot");
        FAIL();
    } catch (const ScenarioError& e) {
        EXPECT_NE(std::string(e.what()).find("--plot-metrics overshot: not a metric of the sweep (overshoot, "), std::string::npos)
            << e.what();
    }
}

int run_selftune(const std::string& args) {
    const int raw = std::system((std::string(SELFTUNE_EXE) + " " + args + " >/dev/null 2>&1").c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

TEST(SweepPlot, TheSweepDrawsItsPlotUnlessToldNot) {
    const fs::path dir = fs::path(::testing::TempDir()) / ("selftune_sweep_plot_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    const std::string sweep = "sweep --steps 150 --vary controller.tuning.xi=0.6,0.9 --vary seed=1..2 -q --out " + dir.string();
    ASSERT_EQ(run_selftune(sweep), 0);
    ASSERT_TRUE(fs::exists(dir / "sweep.svg"));
    std::ifstream f(dir / "sweep.svg");
    const std::string svg((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_NE(svg.rfind("</svg>"), std::string::npos);
    // Runs that measure no performance: its panels say why they are empty (the SVG driver writes each
    // character as a reference).
    std::string why;
    for (const char c : std::string("no run has a value; metrics.performance = false")) {
        char ref[16];
        std::snprintf(ref, sizeof ref, "&#x%x;", static_cast<unsigned>(c));
        why += ref;
    }
    EXPECT_EQ(svg.find(why), std::string::npos);
    ASSERT_EQ(run_selftune(sweep + " --set metrics.performance=false"), 0);
    std::ifstream g(dir / "sweep.svg");
    const std::string empty((std::istreambuf_iterator<char>(g)), std::istreambuf_iterator<char>());
    EXPECT_NE(empty.find(why), std::string::npos);
    // --no-plot leaves no plot, not even the one an earlier sweep drew there.
    ASSERT_EQ(run_selftune(sweep + " --no-plot"), 0);
    EXPECT_FALSE(fs::exists(dir / "sweep.svg"));
    EXPECT_TRUE(fs::exists(dir / "sweep.csv"));
    // A metric that is none is refused before any run, and nothing is written.
    fs::remove_all(dir);
    EXPECT_EQ(run_selftune(sweep + " --plot-metrics IAE,nosuch"), 2);
    EXPECT_FALSE(fs::exists(dir / "sweep.csv"));
    fs::remove_all(dir);
}

} // namespace
