// The plot of a sweep: each chosen metric against each varied axis, with its spread over the other axes,
// and a heat map over two numeric axes. It is drawn from aggregates (per axis value, per heat-map cell),
// never from the runs' rows, so its size does not grow with the number of runs.
#pragma once

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace selftune::sim {

// Count, sum and range of the finite values of one metric.
struct SweepSpread {
    long long n = 0;
    double sum = 0.0, min = INFINITY, max = -INFINITY;
    void add(double v) {
        if (!std::isfinite(v)) return;
        ++n;
        sum += v;
        if (v < min) min = v;
        if (v > max) max = v;
    }
    double mean() const { return n > 0 ? sum / static_cast<double>(n) : NAN; }
};

// Runs that share a place on the plot (one value of an axis, or a bin of neighbouring values, or one
// heat-map cell). The spread is over the runs whose loop neither diverged nor was found unstable; an
// unstable run still has figures, kept apart; a diverged one has none worth showing, it is counted.
struct SweepPlotPoint {
    std::string label;   // the value ("0.98", "ug2_back"), or the first and last of a bin ("1 .. 50")
    double x = NAN;      // a numeric axis: the mean of the values it holds
    long long runs = 0, diverged = 0, unstable = 0;
    std::vector<SweepSpread> kept;     // per metric
    std::vector<SweepSpread> unstable_values; // per metric
};

struct SweepPlotAxis {
    std::string key;
    bool numeric = false;  // every value a finite number: the points are placed at their values
    size_t values = 0;     // the axis's number of values (more than points when neighbours share a bin)
    std::vector<SweepPlotPoint> points;
};

// Cells over two numeric axes, x the faster index: cells[iy * x.size() + ix].
struct SweepHeatMap {
    size_t x_axis = 0, y_axis = 0; // indices into SweepPlotData::axes
    std::vector<std::string> x, y; // the cells' labels along each side
    std::vector<SweepPlotPoint> cells;
};

struct SweepPlotMetric {
    std::string column; // the study column ("IAE", "ms_actual")
    std::string label;  // with its unit where it has one ("overshoot_last [%]")
};

struct SweepPlotData {
    std::string title;
    std::string no_value = "no run has a value"; // what a panel without a single value says
    long long runs = 0;
    std::vector<SweepPlotMetric> metrics;
    std::vector<SweepPlotAxis> axes;
    std::optional<SweepHeatMap> heat;
};

// Draws the plot in format svg, pdf or png into an open stream (a publisher's temporary file), which
// PLplot closes when done. Throws ScenarioError when the driver is missing.
void write_sweep_plot(std::FILE* file, const std::string& format, const SweepPlotData& data);

} // namespace selftune::sim
