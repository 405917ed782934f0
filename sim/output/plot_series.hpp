// A plot of measured series in stacked panels on one shared axis (identify's measured output against
// its model's): lines given as x and y arrays, drawn with PLplot in the plot module.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace selftune::sim {

struct SeriesLine {
    std::string label;
    int colour = 0;      // 0 ink, 1 blue, 2 red, 3 green, 4 orange, 5 grey
    bool dashed = false;
    std::vector<double> x, y; // of equal length; a value that is not finite breaks the line
};

struct SeriesPanel {
    std::string ylabel;
    std::vector<SeriesLine> lines;
    std::string note; // a line of text in the panel's corner (a fit figure)
};

struct SeriesPlot {
    std::string title, xlabel;
    std::vector<SeriesPanel> panels;
};

// Draws the panels in format svg, pdf or png into an open stream (a publisher's temporary file), which
// PLplot closes when done. Throws ScenarioError when the driver is missing.
void write_series_plot(std::FILE* file, const std::string& format, const SeriesPlot& plot);

} // namespace selftune::sim
