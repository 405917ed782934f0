// The plot of a run: stacked panels on one time axis, drawn with PLplot.
#pragma once

#include <string>

#include "results.hpp"

namespace selftune::sim {

// Writes the plot to path in format svg (PLplot's SVG driver), pdf or png (its cairo drivers). Panels:
// w and y; u with its limits; the estimate with the true parameters dashed; the controller coefficients.
// Throws std::runtime_error when the driver is missing.
// Refuses a plot format whose PLplot driver is not installed (checked before a run starts).
void check_plot_format(const std::string& format);

void write_plot(const std::string& path, const std::string& format, const std::string& title, const PlotBuffer& buf,
                const Wiring& w, const Scenario& s);

// File name of the plot for a format.
std::string plot_file_name(const std::string& format);

} // namespace selftune::sim
