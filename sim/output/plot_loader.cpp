// check_plot_format and write_plot for the simulator: they load the plot module selftune_plot (PLplot and
// its drivers) on first use, found relative to the file that holds this code (the selftune executable, a
// program linking the simulator, or libselftune_sim.so), so that runs without a plot never load it.
#include <filesystem>
#include <string>
#include <vector>

#include "output/plot.hpp"
#include "output/module_loader.hpp"
#include "output/plot_module.hpp"

namespace selftune::sim {

namespace {

// Forwards drawing requests through function pointers taken from a shared library and turns the
// status codes that come back into exceptions. Each writer takes the same path: check_plot_format
// loads the library on first use and tests the format, then the writer locks plplot_mutex again
// and calls its own entry point. A PlotModule holds either all five pointers and an empty problem,
// or null pointers and a reason, so testing check alone tells whether it is usable.
struct PlotModule {
    SelftunePlotCheckFn check = nullptr;
    SelftunePlotWriteFn write = nullptr;
    SelftunePlotOverlayFn overlay = nullptr;
    SelftunePlotSweepFn sweep = nullptr;
    SelftunePlotSeriesFn series = nullptr;
    std::string problem; // why it could not be loaded
};

PlotModule load_plot_module() {
    PlotModule m;
    const LoadedModule lib = load_module("selftune_plot.so", "plot", "selftune_plot_version");
    m.problem = lib.problem;
    if (!m.problem.empty()) return m;
    // The casts are unchecked: a signature changed in plot_module.hpp must change in the module's
    // definition too, or the call is undefined.
    m.check = reinterpret_cast<SelftunePlotCheckFn>(lib.symbol("selftune_plot_check"));
    m.write = reinterpret_cast<SelftunePlotWriteFn>(lib.symbol("selftune_plot_write"));
    m.overlay = reinterpret_cast<SelftunePlotOverlayFn>(lib.symbol("selftune_plot_overlay"));
    m.sweep = reinterpret_cast<SelftunePlotSweepFn>(lib.symbol("selftune_plot_sweep"));
    m.series = reinterpret_cast<SelftunePlotSeriesFn>(lib.symbol("selftune_plot_series"));
    // All or nothing: a single missing symbol clears every pointer, so the writers need not test
    // their own.
    if (!m.check || !m.write || !m.overlay || !m.sweep || !m.series) {
        m.problem = "the plot module " + lib.path + " is not selftune's plot module";
        m.check = nullptr, m.write = nullptr, m.overlay = nullptr, m.sweep = nullptr, m.series = nullptr;
    }
    return m;
}

const PlotModule& plot_module() {
    // Initialised once, even with several threads. A failed load is kept as well, so later calls
    // report the same problem without trying again.
    static const PlotModule m = load_plot_module();
    return m;
}

// Reverses the module's status codes: 1 becomes ScenarioError again, any other value
// runtime_error. It never returns, so call it only for a nonzero status.
void raise(int status, const char* msg) {
    if (status == 1) throw ScenarioError(msg);
    throw std::runtime_error(msg);
}

} // namespace

std::mutex& plplot_mutex() {
    static std::mutex m;
    return m;
}

void check_plot_format(const std::string& format) {
    // Taken before plot_module(), so the first load also happens under the lock.
    std::lock_guard<std::mutex> lock(plplot_mutex());
    const PlotModule& m = plot_module();
    if (!m.check)
        throw ScenarioError("output.plot: " + m.problem + "; run without a plot (--no-plot or --set output.plot=false)");
    char msg[1024] = "";
    if (int status = m.check(format.c_str(), msg, sizeof msg)) raise(status, msg);
}

namespace {
void write_through_module(std::FILE* file, const std::string& path, const std::string& format,
                          const std::string& title, const PlotBuffer& buf, const Wiring& w, const Scenario& s) {
    // Must come before the lock below: it takes the same mutex, which is not recursive, and
    // releases it on return. It also throws when the module is not loaded, so the write pointer is
    // not null afterwards.
    check_plot_format(format);
    std::lock_guard<std::mutex> lock(plplot_mutex());
    char msg[1024] = "";
    if (int status = plot_module().write(file, path.c_str(), format.c_str(), title.c_str(), &buf, &w, &s, msg,
                                         sizeof msg))
        raise(status, msg);
}
} // namespace

void write_plot(const std::string& path, const std::string& format, const std::string& title, const PlotBuffer& buf,
                const Wiring& w, const Scenario& s) {
    // The null stream makes the module write to path.
    write_through_module(nullptr, path, format, title, buf, w, s);
}

void write_plot(std::FILE* file, const std::string& format, const std::string& title, const PlotBuffer& buf,
                const Wiring& w, const Scenario& s) {
    // With a non-null stream the module does not look at the path, so an empty one will do.
    write_through_module(file, "", format, title, buf, w, s);
}

void write_overlay_plot(std::FILE* file, const std::string& format, const std::string& title,
                        const std::vector<OverlayCurve>& curves) {
    check_plot_format(format);
    std::lock_guard<std::mutex> lock(plplot_mutex());
    char msg[1024] = "";
    // The vector crosses as pointer and count; the entry point copies the curves into a vector of
    // its own.
    if (int status = plot_module().overlay(file, format.c_str(), title.c_str(), curves.data(),
                                           static_cast<int>(curves.size()), msg, sizeof msg))
        raise(status, msg);
}

void write_sweep_plot(std::FILE* file, const std::string& format, const SweepPlotData& data) {
    // Checked ahead of the lock for the same reason as in write_through_module.
    check_plot_format(format);
    std::lock_guard<std::mutex> lock(plplot_mutex());
    char msg[1024] = "";
    if (int status = plot_module().sweep(file, format.c_str(), &data, msg, sizeof msg)) raise(status, msg);
}

void write_series_plot(std::FILE* file, const std::string& format, const SeriesPlot& plot) {
    check_plot_format(format);
    std::lock_guard<std::mutex> lock(plplot_mutex());
    char msg[1024] = "";
    if (int status = plot_module().series(file, format.c_str(), &plot, msg, sizeof msg)) raise(status, msg);
}

} // namespace selftune::sim
