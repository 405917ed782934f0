// The aggregates a sweep's plot is drawn from, gathered run by run.
#include "studies/sweep_plot.hpp"

#include <algorithm>
#include <charconv>
#include <sstream>

namespace selftune::sim {

// Goes through plot_metric_columns like a list typed by the user, so each name must be a short
// name or a column. IAE has no entry in kShortNames and has to be a column itself.
const char* const kDefaultPlotMetrics = "IAE,overshoot,settling,Ms";

namespace {

struct ShortName {
    const char* name;
    const char* column;
};
// Serves both to translate names and to list the known ones in the error message, so an entry
// added here shows up in both.
constexpr ShortName kShortNames[] = {
    {"overshoot", "overshoot_last"}, {"settling", "settling_last"}, {"Ms", "ms_actual"}, {"Mt", "mt_actual"}};

// The axis label of a metric: its column, with the unit where it has one.
std::string metric_label(const std::string& column) {
    if (column == "ms_actual") return "Ms (actual)";
    // rfind(x, 0) == 0 tests for a prefix, so every column of a family gets the same unit:
    // "settling_last" becomes "settling_last [s]".
    if (column.rfind("overshoot", 0) == 0 || column.rfind("steady_error", 0) == 0) return column + " [%]";
    if (column.rfind("settling", 0) == 0) return column + " [s]";
    if (column == "phase_margin_designed" || column == "phase_margin_actual") return column + " [deg]";
    return column;
}

// The whole text must be a number: "10k" fails because parsing stops at the k, and "inf" parses
// but is not finite. On failure v may still have been written, so callers must go by the result.
bool finite_number(const std::string& t, double& v) {
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    return !t.empty() && r.ec == std::errc() && r.ptr == t.data() + t.size() && std::isfinite(v);
}

// Compares whole findings between the ';', so a finding whose name merely contains the one sought
// does not match.
bool has_finding(const std::string& verdict, const std::string& finding) {
    std::stringstream ss(verdict);
    for (std::string f; std::getline(ss, f, ';');)
        if (f == finding) return true;
    return false;
}

// Neighbouring values share a bin once there are more than `most`: bins of equal size to within one.
std::vector<std::pair<size_t, size_t>> bin_ranges(size_t values, size_t bins) {
    std::vector<std::pair<size_t, size_t>> out(bins);
    // Each range is half-open and starts at b * values / bins rounded up, which makes it the exact
    // inverse of Binned::bin; change both together. With 5 values in 2 bins the ranges are [0, 3)
    // and [3, 5), and bin(2) = 4 / 5 = 0 while bin(3) = 6 / 5 = 1. As long as bins does not exceed
    // values, no range is empty.
    for (size_t b = 0; b < bins; ++b) out[b] = {(b * values + bins - 1) / bins, ((b + 1) * values + bins - 1) / bins};
    return out;
}

// Needs a range of at least one value. The end is exclusive, so [0, 3) over 1,2,3,4,5 is labelled
// "1 .. 3".
std::string bin_label(const SweepAxis& a, std::pair<size_t, size_t> r) {
    if (r.second - r.first == 1) return a.values[r.first];
    return a.values[r.first] + " .. " + a.values[r.second - 1];
}

// Both vectors get one slot per metric here because add_to indexes them without growing them.
SweepPlotPoint empty_point(std::string label, size_t metrics) {
    SweepPlotPoint p;
    p.label = std::move(label);
    p.kept.resize(metrics);
    p.unstable_values.resize(metrics);
    return p;
}

} // namespace

std::vector<std::string> plot_metric_columns(const std::string& list) {
    const std::vector<std::string>& columns = summary_columns();
    std::vector<std::string> out;
    std::stringstream ss(list);
    // A blank item between commas is refused below, but a single comma at the end yields no
    // further item, so "IAE," is taken as "IAE".
    for (std::string item; std::getline(ss, item, ',');) {
        const size_t a = item.find_first_not_of(" \t"), b = item.find_last_not_of(" \t");
        if (a == std::string::npos) throw ScenarioError("--plot-metrics: an empty name in '" + list + "'");
        std::string name = item.substr(a, b - a + 1);
        for (const ShortName& s : kShortNames)
            if (name == s.name) name = s.column;
        if (std::find(columns.begin(), columns.end(), name) == columns.end()) {
            std::string known;
            for (const ShortName& s : kShortNames) known += std::string(known.empty() ? "" : ", ") + s.name;
            for (const std::string& c : columns) known += ", " + c;
            throw ScenarioError("--plot-metrics " + item.substr(a, b - a + 1) + ": not a metric of the sweep (" + known +
                                ")");
        }
        // Duplicates are dropped after translation, so "Ms,ms_actual" gives one column, at the
        // place of its first mention.
        if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    }
    // Reached with an empty list, for which the loop never runs.
    if (out.empty()) throw ScenarioError("--plot-metrics: no metric names");
    return out;
}

SweepPlotAggregate::SweepPlotAggregate(std::string title, const std::vector<SweepAxis>& axes,
                                       const std::vector<std::string>& metrics,
                                       const std::vector<std::string>& optional) {
    data_.title = std::move(title);
    const std::vector<std::string>& columns = summary_columns();
    for (const std::string& m : metrics) {
        const auto at = std::find(columns.begin(), columns.end(), m);
        if (at == columns.end()) throw ScenarioError("--plot-metrics " + m + ": not a metric of the sweep");
        metric_index_.push_back(static_cast<size_t>(at - columns.begin()));
        optional_.push_back(std::find(optional.begin(), optional.end(), m) != optional.end());
        data_.metrics.push_back({m, metric_label(m)});
    }
    const size_t nm = metrics.size();
    std::vector<size_t> heat_axes;
    for (size_t i = 0; i < axes.size(); ++i) {
        const SweepAxis& a = axes[i];
        SweepPlotAxis pa;
        pa.key = a.key;
        pa.values = a.values.size();
        // A numeric axis places each bin at the mean of its values; one pass over the values, none kept (a
        // range may hold 10^8 of them).
        pa.numeric = !a.values.empty();
        // Never more bins than values, so each bin holds at least one and the mean below has no
        // zero divisor. 1000 values make 120 bins of 8 or 9 values.
        Binned b{a.values.size(), std::min(a.values.size(), kSweepPlotPoints)};
        for (const auto& r : bin_ranges(b.values, b.bins)) {
            SweepPlotPoint p = empty_point(bin_label(a, r), nm);
            double sum = 0.0, x = 0.0;
            // The first value that is not a number ends the summing for this bin and all later
            // ones.
            for (size_t v = r.first; v < r.second && pa.numeric; ++v) {
                pa.numeric = finite_number(a.values[v], x);
                sum += x;
            }
            p.x = sum / static_cast<double>(r.second - r.first);
            pa.points.push_back(std::move(p));
        }
        // Also clears the means of bins finished before the value that was not a number turned up.
        if (!pa.numeric)
            for (SweepPlotPoint& p : pa.points) p.x = NAN;
        binned_.push_back(b);
        data_.axes.push_back(std::move(pa));
        // The seeds are what a sweep is spread over, not a dimension of the design.
        if (data_.axes.back().numeric && a.values.size() > 1 && a.key != "seed") heat_axes.push_back(i);
    }
    // The first two qualifying axes, in the order given, become x and y; further ones appear only
    // in their own panels.
    if (heat_axes.size() >= 2) {
        SweepHeatMap h;
        h.x_axis = heat_axes[0];
        h.y_axis = heat_axes[1];
        const SweepAxis& ax = axes[h.x_axis];
        const SweepAxis& ay = axes[h.y_axis];
        // The map has its own, coarser binning of the same values, so an axis point and a map
        // column need not cover the same range.
        heat_x_ = {ax.values.size(), std::min(ax.values.size(), kSweepHeatCells)};
        heat_y_ = {ay.values.size(), std::min(ay.values.size(), kSweepHeatCells)};
        for (const auto& r : bin_ranges(heat_x_.values, heat_x_.bins)) h.x.push_back(bin_label(ax, r));
        for (const auto& r : bin_ranges(heat_y_.values, heat_y_.bins)) h.y.push_back(bin_label(ay, r));
        h.cells.assign(heat_x_.bins * heat_y_.bins, empty_point("", nm));
        data_.heat = std::move(h);
    }
}

// A diverged run raises only the two counts and adds no figures; it is not counted as unstable
// either.
void SweepPlotAggregate::add_to(SweepPlotPoint& p, const RunSummary& s, bool diverged, bool failed) const {
    ++p.runs;
    if (diverged) {
        ++p.diverged;
        return;
    }
    if (failed) ++p.unstable;
    std::vector<SweepSpread>& into = failed ? p.unstable_values : p.kept;
    for (size_t m = 0; m < metric_index_.size(); ++m) into[m].add(s.values[metric_index_[m]]);
}

void SweepPlotAggregate::add(size_t run, const RunSummary& s) {
    ++data_.runs;
    // A diverged run is counted and drawn apart; an unstable one (or one that never acted) keeps its
    // figures, drawn apart from the spread of the runs that worked.
    const bool diverged = has_finding(s.verdict, "diverged");
    const bool failed = s.failed || diverged;
    std::vector<size_t> value(binned_.size());
    // Reads the run index as a number whose last axis varies fastest, dividing by the count of
    // values, not of bins. With axes of 3 and 4 values, run 7 gives 7 % 4 = 3 on the last and 7 /
    // 4 = 1 on the first.
    for (size_t a = binned_.size(); a-- > 0;) {
        value[a] = run % binned_[a].values;
        run /= binned_[a].values;
    }
    for (size_t a = 0; a < binned_.size(); ++a)
        add_to(data_.axes[a].points[binned_[a].bin(value[a])], s, diverged, failed);
    if (data_.heat) {
        const size_t ix = heat_x_.bin(value[data_.heat->x_axis]), iy = heat_y_.bin(value[data_.heat->y_axis]);
        // Cells lie row by row along x, the layout the constructor sized them for.
        add_to(data_.heat->cells[iy * heat_x_.bins + ix], s, diverged, failed);
    }
}

// Works on a copy, so the gathered figures keep all metrics and more runs may be added afterwards.
SweepPlotData SweepPlotAggregate::data() const {
    SweepPlotData d = data_;
    // An optional metric that no run has a value for is left out, with its figures in every point.
    std::vector<bool> keep(d.metrics.size(), true);
    for (size_t m = 0; m < d.metrics.size(); ++m) {
        if (!optional_[m]) continue;
        bool any = false;
        // Looking at the axes is enough, since a run added to a heat cell is also added to a point
        // of every axis. Values of unstable runs count too.
        for (const SweepPlotAxis& a : d.axes)
            for (const SweepPlotPoint& p : a.points) any = any || p.kept[m].n > 0 || p.unstable_values[m].n > 0;
        keep[m] = any;
    }
    // Must reach every point and cell, because their figures are matched to d.metrics by position
    // alone.
    auto prune = [&](SweepPlotPoint& p) {
        std::vector<SweepSpread> k, u;
        for (size_t m = 0; m < keep.size(); ++m)
            if (keep[m]) k.push_back(p.kept[m]), u.push_back(p.unstable_values[m]);
        p.kept = std::move(k);
        p.unstable_values = std::move(u);
    };
    for (SweepPlotAxis& a : d.axes)
        for (SweepPlotPoint& p : a.points) prune(p);
    if (d.heat)
        for (SweepPlotPoint& p : d.heat->cells) prune(p);
    std::vector<SweepPlotMetric> metrics;
    for (size_t m = 0; m < keep.size(); ++m)
        if (keep[m]) metrics.push_back(d.metrics[m]);
    d.metrics = std::move(metrics);
    return d;
}

} // namespace selftune::sim
