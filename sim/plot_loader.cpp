// check_plot_format and write_plot for the simulator: they load the plot module selftune_plot (PLplot and
// its drivers) on first use, found relative to the file that holds this code (the selftune executable, a
// program linking the simulator, or libselftune_sim.so), so that runs without a plot never load it.
#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <vector>

#include "plot.hpp"
#include "plot_module.hpp"
#include "selftune/version.hpp"

namespace selftune::sim {

namespace {

struct PlotModule {
    SelftunePlotCheckFn check = nullptr;
    SelftunePlotWriteFn write = nullptr;
    SelftunePlotOverlayFn overlay = nullptr;
    std::string problem; // why it could not be loaded
};

// Where the module can be: next to this file (the build tree), in the package folder beside the library
// folder (installed library), or in it seen from the program folder (installed command).
std::vector<std::filesystem::path> module_candidates() {
    Dl_info info{};
    std::filesystem::path here = ".";
    if (dladdr(reinterpret_cast<void*>(&module_candidates), &info) != 0 && info.dli_fname) {
        std::error_code ec;
        const auto file = std::filesystem::canonical(info.dli_fname, ec);
        if (!ec) here = file.parent_path();
    }
    const char* name = "selftune_plot.so";
    return {here / name, here / "selftune" / name,
            (here / SELFTUNE_LIBDIR_FROM_BINDIR / "selftune" / name).lexically_normal()};
}

PlotModule load_module() {
    PlotModule m;
    std::string looked;
    for (const auto& path : module_candidates()) {
        std::error_code ec;
        looked += (looked.empty() ? "" : ", ") + path.string();
        if (!std::filesystem::is_regular_file(path, ec)) continue;
        void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            const char* why = dlerror();
            m.problem = "the plot module " + path.string() + " cannot be loaded: " + (why ? why : "unknown reason");
            return m;
        }
        auto version = reinterpret_cast<SelftunePlotVersionFn>(dlsym(h, "selftune_plot_version"));
        m.check = reinterpret_cast<SelftunePlotCheckFn>(dlsym(h, "selftune_plot_check"));
        m.write = reinterpret_cast<SelftunePlotWriteFn>(dlsym(h, "selftune_plot_write"));
        m.overlay = reinterpret_cast<SelftunePlotOverlayFn>(dlsym(h, "selftune_plot_overlay"));
        if (!version || !m.check || !m.write || !m.overlay) {
            m.problem = "the plot module " + path.string() + " is not selftune's plot module";
        } else if (std::string(version()) != SELFTUNE_VERSION_STRING) {
            m.problem = "the plot module " + path.string() + " belongs to selftune " + version() + ", not " +
                        SELFTUNE_VERSION_STRING;
        }
        if (!m.problem.empty()) m.check = nullptr, m.write = nullptr, m.overlay = nullptr;
        return m; // kept loaded for the life of the process
    }
    m.problem = "the plot module selftune_plot.so is not installed (looked in " + looked + ")";
    return m;
}

const PlotModule& plot_module() {
    static const PlotModule m = load_module();
    return m;
}

void raise(int status, const char* msg) {
    if (status == 1) throw ScenarioError(msg);
    throw std::runtime_error(msg);
}

} // namespace

void check_plot_format(const std::string& format) {
    const PlotModule& m = plot_module();
    if (!m.check)
        throw ScenarioError("output.plot: " + m.problem + "; run without a plot (--no-plot or --set output.plot=false)");
    char msg[1024] = "";
    if (int status = m.check(format.c_str(), msg, sizeof msg)) raise(status, msg);
}

namespace {
void write_through_module(std::FILE* file, const std::string& path, const std::string& format,
                          const std::string& title, const PlotBuffer& buf, const Wiring& w, const Scenario& s) {
    check_plot_format(format);
    char msg[1024] = "";
    if (int status = plot_module().write(file, path.c_str(), format.c_str(), title.c_str(), &buf, &w, &s, msg,
                                         sizeof msg))
        raise(status, msg);
}
} // namespace

void write_plot(const std::string& path, const std::string& format, const std::string& title, const PlotBuffer& buf,
                const Wiring& w, const Scenario& s) {
    write_through_module(nullptr, path, format, title, buf, w, s);
}

void write_plot(std::FILE* file, const std::string& format, const std::string& title, const PlotBuffer& buf,
                const Wiring& w, const Scenario& s) {
    write_through_module(file, "", format, title, buf, w, s);
}

void write_overlay_plot(std::FILE* file, const std::string& format, const std::string& title,
                        const std::vector<OverlayCurve>& curves) {
    check_plot_format(format);
    char msg[1024] = "";
    if (int status = plot_module().overlay(file, format.c_str(), title.c_str(), curves.data(),
                                           static_cast<int>(curves.size()), msg, sizeof msg))
        raise(status, msg);
}

} // namespace selftune::sim
