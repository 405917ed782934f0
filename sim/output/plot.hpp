// The plot of a run: stacked panels on one time axis, drawn with PLplot.
#pragma once

#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "results/results.hpp"

namespace selftune::sim {

// PLplot keeps its streams and drivers in process-wide state: every call into the plot module holds this
// lock, and a process forked to draw a plot (plot_process) is forked under it, never in the middle of a plot.
std::mutex& plplot_mutex();

// Refuses (ScenarioError) a plot format whose PLplot driver is not installed; checked before a run starts.
void check_plot_format(const std::string& format);

// Writes the plot to path in format svg (PLplot's SVG driver), pdf or png (its cairo drivers). Panels on
// one time axis: w and y (with the output between the samples of a continuous process); e = w - y for ramp
// and sine set points; u with its limits; the a and the b estimates, each with the true values dashed; the
// controller coefficients. Discrete signals are stairs (min/max envelopes once a run has more steps than
// columns); dotted vertical markers at the end of the excitation, at each process change and at the load.
// Throws ScenarioError when the driver is missing, std::runtime_error when the file cannot be created.
void write_plot(const std::string& path, const std::string& format, const std::string& title, const PlotBuffer& buf,
                const Wiring& w, const Scenario& s);
// The same into an open stream (a publisher's temporary file); PLplot closes it when the plot is done,
// except when there is nothing to draw.
void write_plot(std::FILE* file, const std::string& format, const std::string& title, const PlotBuffer& buf,
                const Wiring& w, const Scenario& s);

// Checks that the plot PLplot wrote to path is complete (PLplot does not report its write errors): an SVG
// ends with </svg>, a PDF with its %%EOF trailer, a PNG with its IEND chunk. Otherwise throws
// std::runtime_error "cannot write NAME: REASON", NAME being shown_as (the published name) or else path,
// and REASON the system's (the file size limit, a full disk) where it can be told.
void verify_plot_file(const std::string& path, const std::string& format, const std::string& shown_as = {});

// Text as the plot shows it, literally and safely: PLplot's escape character '#' doubled, malformed UTF-8,
// control characters and code points XML cannot carry replaced by '?', at most max_chars characters (a
// longer text ends in "...").
std::string plot_text(std::string_view text, size_t max_chars);

// Channels the plot keeps per step for this wiring (the PlotBuffer's width): w, y, u, e, the estimate,
// the coefficients and the true parameters.
size_t plot_row_width(const Wiring& w);

// File name of the plot for a format, and the file names of every format (a run removes those it did not
// write, left from an earlier run).
std::string plot_file_name(const std::string& format);
std::vector<std::string> plot_file_names();

} // namespace selftune::sim
