// What a sweep's plot shows, gathered run by run: per value of each axis (neighbouring values sharing a
// bin once an axis has many) and per cell of a heat map over two numeric axes, the spread of each chosen
// metric. Its size is bounded by the bins, whatever the number of runs.
#pragma once

#include <string>
#include <vector>

#include "output/plot_sweep.hpp"
#include "studies/sweep.hpp"

namespace selftune::sim {

// The metrics a sweep plots when --plot-metrics is not given: IAE, the last step's overshoot and settling
// time, and Ms when the runs have margins.
extern const char* const kDefaultPlotMetrics;

// The study columns of a --plot-metrics list: column names (summary_columns()) or the short names IAE,
// overshoot, settling and Ms (the last set-point step's overshoot and settling time, ms_actual). Throws
// ScenarioError naming --plot-metrics, the name and the columns there are.
std::vector<std::string> plot_metric_columns(const std::string& list);

// At most this many points along an axis, and cells along a side of the heat map; an axis with more values
// puts neighbouring values into one bin.
constexpr size_t kSweepPlotPoints = 120, kSweepHeatCells = 40;

class SweepPlotAggregate {
public:
    // `metrics`: study columns; `optional`: metrics left out of the plot when no run has a value for them
    // (a default's Ms when there are no margins), the others shown as without values.
    SweepPlotAggregate(std::string title, const std::vector<SweepAxis>& axes, const std::vector<std::string>& metrics,
                       const std::vector<std::string>& optional = {});
    // One run, by its index in the whole sweep (its axis values follow from it). Not thread-safe: one call
    // at a time.
    void add(size_t run, const RunSummary& s);
    SweepPlotData data() const;

private:
    struct Binned {
        size_t values = 0, bins = 0;
        size_t bin(size_t value) const { return value * bins / values; }
    };
    void add_to(SweepPlotPoint& p, const RunSummary& s, bool diverged, bool failed) const;

    SweepPlotData data_;
    std::vector<size_t> metric_index_; // into summary_columns()
    std::vector<bool> optional_;
    std::vector<Binned> binned_;       // per axis
    Binned heat_x_, heat_y_;
};

} // namespace selftune::sim
