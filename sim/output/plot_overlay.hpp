// One plot of several runs of the same scenario on one time axis: the set point and each run's output
// above, each run's control signal below, one colour per run. Drawn with PLplot.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "results/results.hpp"

namespace selftune::sim {

struct OverlayCurve {
    std::string label;
    const PlotBuffer* signals; // rows start t, w, y, u
    std::string verdict = "ok"; // shown beside the label when not ok
    bool stopped = false;       // the loop failed and the run stopped: drawn up to its stop, which is marked
    double umin = -INFINITY, umax = INFINITY; // the actuator's limits, drawn in the u panel where finite
};

// Up to this many runs share one pair of panels; more get a pair of their own each (small multiples on
// shared axes), which stay readable where overlaid curves would not.
constexpr size_t kOverlayMaxCurves = 6;

// Draws the overlay in format svg, pdf or png into an open stream (a publisher's temporary file), which
// PLplot closes when done; curves without rows are left out. Throws ScenarioError when the driver is missing.
void write_overlay_plot(std::FILE* file, const std::string& format, const std::string& title,
                        const std::vector<OverlayCurve>& curves);

} // namespace selftune::sim
