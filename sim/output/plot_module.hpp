// The entry points of the plot module selftune_plot: the simulator loads it (plot_loader.cpp) only when a
// plot is to be written, so that a run without a plot never loads PLplot and its many libraries.
#pragma once

#include <cstdio>
#include <exception>

#include "output/plot.hpp"
#include "output/plot_overlay.hpp"
#include "output/plot_series.hpp"
#include "output/plot_sweep.hpp"

extern "C" {
// The selftune version the module was built with: the C++ types below cross the boundary as they are, so
// the module and the simulator must come from the same build.
using SelftunePlotVersionFn = const char* (*)();
// Each returns 0 when done, 1 for a scenario error (format or driver) and 2 for any other failure, with the
// message in msg (size bytes, NUL-terminated).
using SelftunePlotCheckFn = int (*)(const char* format, char* msg, int size);
// The plot goes to the open stream `file` when it is not null (PLplot closes it), else to the file `path`.
using SelftunePlotWriteFn = int (*)(std::FILE* file, const char* path, const char* format, const char* title,
                                    const selftune::sim::PlotBuffer* buf, const selftune::sim::Wiring* w,
                                    const selftune::sim::Scenario* s, char* msg, int size);
// The overlay of several runs (plot_overlay.hpp) into the open stream `file` (PLplot closes it).
using SelftunePlotOverlayFn = int (*)(std::FILE* file, const char* format, const char* title,
                                      const selftune::sim::OverlayCurve* curves, int count, char* msg, int size);
// The plot of a sweep's aggregates (plot_sweep.hpp) into the open stream `file` (PLplot closes it).
using SelftunePlotSweepFn = int (*)(std::FILE* file, const char* format, const selftune::sim::SweepPlotData* data,
                                    char* msg, int size);
// Stacked panels of measured series (plot_series.hpp) into the open stream `file` (PLplot closes it).
using SelftunePlotSeriesFn = int (*)(std::FILE* file, const char* format, const selftune::sim::SeriesPlot* plot,
                                     char* msg, int size);
}

// The body of a drawing entry point: no exception crosses the module's boundary. Returns 0 when done, 1 for
// a scenario error (format or driver) and 2 for any other failure, with the message in msg.
template <class Draw>
int selftune_plot_call(char* msg, int size, Draw&& draw) {
    try {
        draw();
        return 0;
    } catch (const selftune::sim::ScenarioError& e) {
        std::snprintf(msg, static_cast<size_t>(size), "%s", e.what());
        return 1;
    } catch (const std::exception& e) {
        std::snprintf(msg, static_cast<size_t>(size), "%s", e.what());
        return 2;
    }
}
