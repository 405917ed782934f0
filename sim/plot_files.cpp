// The plot's file names and row layout: what the simulator needs of the plot without loading PLplot.
#include "plot.hpp"

namespace selftune::sim {

namespace {
constexpr const char* kFormats[] = {"svg", "pdf", "png"};
} // namespace

std::string plot_file_name(const std::string& format) { return "plot." + format; }

std::vector<std::string> plot_file_names() {
    std::vector<std::string> names;
    for (const char* f : kFormats) names.push_back(plot_file_name(f));
    return names;
}

size_t plot_row_width(const Wiring& w) {
    return 4 + 2 * static_cast<size_t>(2 * w.order) + w.synthesis_outputs.size();
}

} // namespace selftune::sim
