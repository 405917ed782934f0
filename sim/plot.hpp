// The plot of a run: stacked panels on one time axis, drawn with PLplot.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "results.hpp"

namespace selftune::sim {

// Refuses (ScenarioError) a plot format whose PLplot driver is not installed; checked before a run starts.
void check_plot_format(const std::string& format);

// Writes the plot to path in format svg (PLplot's SVG driver), pdf or png (its cairo drivers). Panels:
// w and y; u with its limits; the estimate with the true parameters dashed; the controller coefficients.
// Throws ScenarioError when the driver is missing.
void write_plot(const std::string& path, const std::string& format, const std::string& title, const PlotBuffer& buf,
                const Wiring& w, const Scenario& s);
// The same into an open stream (a publisher's temporary file); PLplot closes it when the plot is done,
// except when there is nothing to draw.
void write_plot(std::FILE* file, const std::string& format, const std::string& title, const PlotBuffer& buf,
                const Wiring& w, const Scenario& s);

// Values in one row of the plot buffer for this wiring: t, w, y, u, the estimate, the coefficients and the
// true parameters.
size_t plot_row_width(const Wiring& w);

// File name of the plot for a format, and the file names of every format (a run removes those it did not
// write, left from an earlier run).
std::string plot_file_name(const std::string& format);
std::vector<std::string> plot_file_names();

} // namespace selftune::sim
